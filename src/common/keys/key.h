// Private keys: a secp256k1 secret in locked memory with the flag that says
// which public-key form it uses; DER private-key records; ECDSA (DER with
// low-R grinding, and 65-byte recoverable), VIP340 Schnorr with an optional
// taproot tweak, and the ElligatorSwift key exchange; the process-wide
// signing context.
#ifndef ZARNOCK_COMMON_KEYS_KEY_H
#define ZARNOCK_COMMON_KEYS_KEY_H

#include <consensus/pubkey/pubkey.h>
#include <crypto/memory/secure.h>
#include <consensus/arith/uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct secp256k1_context_struct;
typedef struct secp256k1_context_struct secp256k1_context;
struct secp256k1_ecdsa_signature;

/** A DER private key record (see CKey::ExportDer), kept in locked memory. */
using CPrivKey = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** The 32-byte shared secret of an ElligatorSwift key exchange. */
using ECDHSecret = std::array<std::byte, 32>;

/** Owning pointer to one object in locked memory; the object's bytes are
 *  wiped before the block returns to the pool. */
template <typename T>
struct SecureDeleter {
    void operator()(T* p) const noexcept { secure_allocator<T>{}.deallocate(p, 1); }
};
template <typename T>
using SecureUniquePtr = std::unique_ptr<T, SecureDeleter<T>>;

/** A zero-filled T in locked memory; throws std::bad_alloc when the pool is
 *  exhausted. T must be trivially copyable (raw key bytes). */
template <typename T>
SecureUniquePtr<T> MakeSecureUnique()
{
    T* p = secure_allocator<T>{}.allocate(1);
    SecureWipe(p, sizeof(T));
    return SecureUniquePtr<T>{p};
}

class SchnorrKeyPair;

class CKey
{
public:
    /** Length of the uncompressed DER private-key record. */
    static constexpr unsigned int SIZE = 279;
    /** Length of the compressed DER private-key record. */
    static constexpr unsigned int COMPRESSED_SIZE = 214;

    CKey() noexcept = default;
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;
    /** Deep copy into a new locked block. */
    CKey(const CKey& other);
    CKey& operator=(const CKey& other);

    /** Keys are equal when both flags and secrets are (two invalid keys
     *  with the same flag are equal). */
    friend bool operator==(const CKey& a, const CKey& b);

    /** A new random valid key (strong randomness). */
    static CKey GenerateRandom(bool compressed);
    /** Refills this key with a new random secret. */
    void FillRandom(bool compressed);
    /** True when the 32 bytes are a secret (1 <= s < curve order). */
    static bool CheckSecret(std::span<const unsigned char> secret);

    /** Takes 32 bytes that pass CheckSecret; anything else leaves the key
     *  invalid with its storage released. */
    void Set(std::span<const unsigned char> secret, bool compressed);
    template <typename It>
    void Set(It begin, It end, bool compressed)
    {
        Set(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(&*begin), static_cast<size_t>(end - begin)},
            compressed);
    }

    unsigned int size() const { return m_keydata ? 32 : 0; }
    const std::byte* data() const { return m_keydata ? reinterpret_cast<const std::byte*>(m_keydata->data()) : nullptr; }
    const std::byte* begin() const { return data(); }
    const std::byte* end() const { return data() + size(); }
    std::span<const unsigned char> secret() const
    {
        return m_keydata ? std::span<const unsigned char>{*m_keydata} : std::span<const unsigned char>{};
    }

    bool IsValid() const { return !!m_keydata; }
    bool IsCompressed() const { return m_compressed; }

    /** The public key, 33 or 65 bytes by the flag. The key must be valid. */
    CPubKey DerivePubKey() const;

    /** The DER record of 214 (compressed) or 279 bytes. The key must be valid. */
    CPrivKey ExportDer() const;
    /** Reads the secret from a DER record; the flag follows pubkey's form.
     *  Unless skip_check, the result is CheckMatchesPubKey(pubkey). A record
     *  that does not parse leaves the key invalid and returns false. */
    bool LoadFromDer(const CPrivKey& der, const CPubKey& pubkey, bool skip_check = false);

    /** DER ECDSA signature (RFC 6979 nonce, low S, at most 72 bytes). With
     *  grind, extra entropy is retried until r is below 2^255 (low R);
     *  without it a non-zero test_case is mixed into the nonce. False only
     *  for an invalid key (sig untouched). */
    bool SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true, uint32_t test_case = 0) const;

    /** 65-byte recoverable signature: header 27 + recovery id (+ 4 when
     *  compressed), then r and s. False only for an invalid key. */
    bool SignRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const;

    /** A VIP340 key pair; with a merkle root pointer, tweaked for taproot
     *  (an all-zero root tweaks with the key alone). The key must be valid. */
    SchnorrKeyPair MakeSchnorrKeyPair(const uint256* merkle_root) const;

    /** VIP340 signature with a pair made for this call. False (and sig
     *  wiped) when signing or its verification fails. */
    bool SignVip340(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const;

    /** True when pubkey has this key's form and verifies a fresh signature. */
    bool CheckMatchesPubKey(const CPubKey& pubkey) const;

    /** VIP32 child n of this key with chain code cc. The key must be valid
     *  and compressed. False (child cleared) when the tweak is unusable. */
    bool DeriveChild(CKey& child, ChainCode& cc_child, unsigned int n, const ChainCode& cc) const;
    /** The same with this key's public key given (compressed), so that many
     *  children of one key share its computation. */
    bool DeriveChild(CKey& child, ChainCode& cc_child, unsigned int n, const ChainCode& cc,
                     const CPubKey& own_pubkey) const;

    /** The ElligatorSwift encoding of this key's public key, randomised by
     *  32 bytes of entropy. */
    EllSwiftPubKey CreateEllSwiftPubKey(std::span<const std::byte> ent32) const;

    /** The shared secret with the other side's encoding: the VIP324 hash of
     *  the initiator's encoding, the responder's and the shared x. */
    ECDHSecret ComputeEllSwiftEcdhSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift,
                                         bool initiating) const;

private:
    using KeyType = std::array<unsigned char, 32>;

    SecureUniquePtr<KeyType> m_keydata;
    bool m_compressed{false};

    /** Storage for a new secret: the existing block, or a new zeroed one. */
    void MakeKeyData();
    void ClearKeyData() { m_keydata.reset(); }
};

/** A VIP340 key pair in locked memory, or nothing when it is invalid. */
class SchnorrKeyPair
{
public:
    SchnorrKeyPair() noexcept = default;
    SchnorrKeyPair(SchnorrKeyPair&&) noexcept = default;
    SchnorrKeyPair& operator=(SchnorrKeyPair&&) noexcept = default;
    SchnorrKeyPair(const SchnorrKeyPair&) = delete;
    SchnorrKeyPair& operator=(const SchnorrKeyPair&) = delete;

    /** Pair of key; tweaked for taproot when merkle_root is given. */
    SchnorrKeyPair(const CKey& key, const uint256* merkle_root);

    bool IsValid() const { return !!m_keypair; }

    /** VIP340 signature of the 32-byte hash into sig (exactly 64 bytes). The
     *  signature is verified before it is returned; any failure wipes sig
     *  and returns false. */
    bool Sign(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;

    /** The x-only public key of the (tweaked) pair. The pair must be valid. */
    XOnlyPubKey GetXOnlyPubKey() const;

private:
    using KeyPairType = std::array<unsigned char, 96>;
    SecureUniquePtr<KeyPairType> m_keypair;
};

/** True when the first byte of r (big-endian) is below 0x80. */
bool SignatureHasLowR(const secp256k1_ecdsa_signature& sig);

/** Creates and randomises the signing context; once, at start-up. */
void StartSigningContext();
/** Destroys the signing context; at shutdown. */
void StopSigningContext();
/** The signing context, null outside Start..Stop. Read-only in between. */
const secp256k1_context* GetSigningContext();

/** Holds the process-wide signing context for its own lifetime: starts it on
 *  construction and stops it on destruction. At most one exists at a time. */
class SigningContextScope
{
public:
    SigningContextScope() { StartSigningContext(); }
    ~SigningContextScope() { StopSigningContext(); }
    SigningContextScope(const SigningContextScope&) = delete;
    SigningContextScope& operator=(const SigningContextScope&) = delete;
};

/** A fresh key must match its own public key. */
bool KeySanityCheck();

#endif // ZARNOCK_COMMON_KEYS_KEY_H
