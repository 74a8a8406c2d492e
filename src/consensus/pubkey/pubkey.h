// Public keys and the signature checks made with them: CPubKey (33- or
// 65-byte ECDSA keys), XOnlyPubKey (32-byte Schnorr keys with the taproot
// tweak) and EllSwiftPubKey (the 64-byte encoding of the v2 transport).
//
// Every curve operation goes to libsecp256k1 with its static context; none
// needs a signing context. All operations are pure and thread-safe.
// Malformed keys and signatures never throw: they give false or an invalid
// or empty result. Only broken preconditions (wrong span sizes) stop the
// program.
#ifndef ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_H
#define ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_H

#include <consensus/serialize/serialize.h>
#include <consensus/arith/uint256.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct secp256k1_ecdsa_signature;

/** The 20-byte id of a public key: RIPEMD-160 of the SHA-256 of its bytes. */
class CKeyID : public uint160
{
public:
    constexpr CKeyID() = default;
    explicit CKeyID(const uint160& hash) : uint160{hash} {}
};

/** The 32-byte chain code of hierarchical key derivation (VIP32). */
using ChainCode = uint256;

/** An ECDSA public key in its serialized form. Byte 0, the header, fixes the
 *  length: 2 or 3 compressed (33 bytes), 4, 6 or 7 uncompressed (65 bytes),
 *  anything else invalid (length 0). An invalid key holds header 0xff. */
class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

    /** The length a header implies: 33, 65 or 0. */
    static constexpr unsigned int LengthOfHeader(unsigned char header)
    {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }

    /** Invalid. */
    CPubKey() { Invalidate(); }
    /** The bytes when their length is the one their first byte implies;
     *  invalid otherwise. */
    explicit CPubKey(std::span<const unsigned char> bytes) { Set(bytes); }

    void Set(std::span<const unsigned char> bytes)
    {
        const unsigned int len = bytes.empty() ? 0 : LengthOfHeader(bytes[0]);
        if (len != 0 && len == bytes.size()) {
            std::memcpy(m_data.data(), bytes.data(), len);
        } else {
            Invalidate();
        }
    }

    unsigned int size() const { return LengthOfHeader(m_data[0]); }
    const unsigned char* data() const { return m_data.data(); }
    const unsigned char* begin() const { return m_data.data(); }
    const unsigned char* end() const { return m_data.data() + size(); }
    const unsigned char& operator[](unsigned int pos) const { return m_data[pos]; }

    /** The header gives a length (the bytes may still be no curve point). */
    bool IsValid() const { return size() > 0; }
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }
    /** The header gives a length and the library parses that many bytes as
     *  a point. */
    bool IsValidPoint() const;

    /** Hash-160 of the size() bytes (of no bytes for an invalid key). */
    CKeyID ComputeKeyID() const;

    /** ECDSA check of a DER signature (without hash type) over hash. The
     *  signature is parsed laxly and its S normalised, so a high S verifies;
     *  rejecting it is the caller's policy (IsLowS). */
    bool VerifyEcdsa(const uint256& hash, std::span<const unsigned char> sig) const;
    /** The laxly parsed DER signature has a low S already. False for bytes
     *  the lax parser rejects. */
    static bool IsLowS(std::span<const unsigned char> sig);

    /** Sets this key from a 65-byte compact signature (header byte: recovery
     *  id and compression flag, then r and s) over hash. */
    bool RecoverFromCompact(const uint256& hash, std::span<const unsigned char> sig);

    /** Rewrites a valid key in its 65-byte uncompressed form (header 4). */
    bool Expand();

    /** VIP32 public child n (not hardened) of this valid compressed key with
     *  chain code cc; tweak, when given, receives the scalar added. False
     *  when the tweak is unusable. */
    bool DeriveChild(CPubKey& child, ChainCode& cc_child, unsigned int n, const ChainCode& cc,
                     uint256* tweak = nullptr) const;

    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.m_data[0] == b.m_data[0] && std::memcmp(a.m_data.data(), b.m_data.data(), a.size()) == 0;
    }
    /** By header byte, then the bytes of the length the header gives. */
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        if (a.m_data[0] != b.m_data[0]) return a.m_data[0] < b.m_data[0];
        return std::memcmp(a.m_data.data(), b.m_data.data(), a.size()) < 0;
    }

    /** CompactSize length and the bytes; an invalid key throws
     *  std::ios_base::failure "Invalid CPubKey being serialized". */
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        if (!IsValid()) throw std::ios_base::failure("Invalid CPubKey being serialized");
        PutCompactSize(s, size());
        s.write(std::as_bytes(std::span{m_data.data(), size()}));
    }
    /** Reads a length and that many bytes; a length no header gives (0, or
     *  over 65) is skipped and leaves the key invalid. */
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        const uint64_t len = ReadCompactSize(s);
        if (len > SIZE) {
            s.ignore(len);
            Invalidate();
            return;
        }
        std::array<unsigned char, SIZE> buf;
        s.read(std::as_writable_bytes(std::span{buf.data(), static_cast<size_t>(len)}));
        Set(std::span<const unsigned char>{buf.data(), static_cast<size_t>(len)});
    }

private:
    void Invalidate() { m_data[0] = 0xff; }

    std::array<unsigned char, SIZE> m_data;
};

/** A 32-byte x-only public key (the x coordinate of a point with even y). */
class XOnlyPubKey
{
public:
    static constexpr size_t SIZE = 32;

    /** All zero (not a valid key). */
    XOnlyPubKey() = default;
    /** Exactly 32 bytes; any other size ends the process. */
    explicit XOnlyPubKey(std::span<const unsigned char> bytes);

    /** The library parses the bytes as an x-only key. */
    bool IsFullyValid() const;

    /** Schnorr check of a 64-byte signature (any other size ends the
     *  process; callers check it first) over a 32-byte message. */
    bool VerifySchnorrSig(const uint256& msg, std::span<const unsigned char> sigbytes) const;

    /** The tagged "TapTweak" hash of this key and, when given, the merkle
     *  root. A null root and an all-zero root differ. */
    uint256 TapTweakHash(const uint256* merkle_root) const;
    /** This key is the output key of internal tweaked by merkle_root, with
     *  y parity parity (true: odd). */
    bool MatchesTapTweak(const XOnlyPubKey& internal, const uint256* merkle_root, bool parity) const;
    /** The output key of this internal key and merkle_root and its y parity
     *  (true: odd); nothing when the key or the tweak fails. */
    std::optional<std::pair<XOnlyPubKey, bool>> TweakForTaproot(const uint256* merkle_root) const;

    /** 02 followed by the 32 bytes. */
    CPubKey ToEvenCompressedKey() const;
    /** The keys 02 || x and 03 || x, in this order. */
    std::vector<CPubKey> CandidatePubKeys() const;
    /** Their key ids, in the same order. */
    std::vector<CKeyID> CandidateKeyIDs() const;

    const unsigned char* data() const { return m_keydata.data(); }
    static constexpr size_t size() { return SIZE; }
    const unsigned char* begin() const { return m_keydata.data(); }
    const unsigned char* end() const { return m_keydata.data() + SIZE; }

    friend bool operator==(const XOnlyPubKey& a, const XOnlyPubKey& b) { return a.m_keydata == b.m_keydata; }
    friend std::strong_ordering operator<=>(const XOnlyPubKey& a, const XOnlyPubKey& b)
    {
        return a.m_keydata <=> b.m_keydata;
    }

private:
    uint256 m_keydata;
};

/** A 64-byte ElligatorSwift encoding of a public key. */
class EllSwiftPubKey
{
public:
    static constexpr size_t SIZE = 64;

    EllSwiftPubKey() = default;
    /** Exactly 64 bytes; any other size ends the process. */
    explicit EllSwiftPubKey(std::span<const unsigned char> ellswift);

    /** The point the encoding stands for (every 64-byte string decodes), as
     *  a compressed key. */
    CPubKey ToPubKey() const;

    const unsigned char* data() const { return m_pubkey.data(); }
    static constexpr size_t size() { return SIZE; }

private:
    std::array<unsigned char, SIZE> m_pubkey{};
};

/** Lax DER reading of an ECDSA signature, as old chain data needs it: any
 *  sequence length, long-form lengths, superfluous zeros, negative
 *  integers and trailing bytes are accepted. False only when the tags and
 *  lengths cannot be followed. An R or S that is too long or not below the
 *  group order gives the zero signature (r = s = 0), which never verifies,
 *  and still true. */
bool ParseDerSignatureLax(secp256k1_ecdsa_signature& sig, std::span<const unsigned char> input);

#endif // ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_H
