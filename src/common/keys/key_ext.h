// Hierarchical deterministic keys (VIP32): extended private and public keys,
// their 74-byte bodies and the 78-byte prefixed public form, child
// derivation, master keys from seeds and derivation along a key path.
#ifndef ZARNOCK_COMMON_KEYS_KEY_EXT_H
#define ZARNOCK_COMMON_KEYS_KEY_EXT_H

#include <common/keys/key.h>
#include <consensus/pubkey/pubkey.h>
#include <common/script/keyorigin.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** Length of an extended key body without version bytes. */
constexpr unsigned int VIP32_EXTKEY_SIZE = 74;
/** Length of the body with its 4 version bytes. */
constexpr unsigned int VIP32_EXTKEY_WITH_VERSION_SIZE = 78;

struct ExtPubKey {
    unsigned char version[4]{}; //!< only read and written by the 78-byte form
    unsigned char depth{0};
    unsigned char parent_fingerprint[4]{};
    unsigned int child_number{0};
    ChainCode chaincode;
    CPubKey pubkey;

    friend bool operator==(const ExtPubKey& a, const ExtPubKey& b)
    {
        return a.depth == b.depth && std::memcmp(a.parent_fingerprint, b.parent_fingerprint, 4) == 0 &&
               a.child_number == b.child_number && a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }
    /** By public key, then by chain code. */
    friend bool operator<(const ExtPubKey& a, const ExtPubKey& b)
    {
        if (a.pubkey < b.pubkey) return true;
        if (b.pubkey < a.pubkey) return false;
        return a.chaincode < b.chaincode;
    }

    /** The body; the key must be compressed. */
    void EncodeBody(unsigned char code[VIP32_EXTKEY_SIZE]) const;
    /** Reads a body; pubkey ends up invalid when the key is not a compressed
     *  curve point or a depth-0 body names a parent or child number. */
    void DecodeBody(const unsigned char code[VIP32_EXTKEY_SIZE]);
    void EncodeWithPrefix(unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE]) const;
    void DecodeWithPrefix(const unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE]);

    /** Non-hardened child n (a hardened n stops the program). tweak, when
     *  given, receives the scalar added to the parent key. False at depth
     *  255 or when the tweak is unusable. */
    bool DeriveChild(ExtPubKey& out, unsigned int n, uint256* tweak = nullptr) const;
};

struct CExtKey {
    unsigned char depth{0};
    unsigned char parent_fingerprint[4]{};
    unsigned int child_number{0};
    ChainCode chaincode;
    CKey key;

    friend bool operator==(const CExtKey& a, const CExtKey& b)
    {
        return a.depth == b.depth && std::memcmp(a.parent_fingerprint, b.parent_fingerprint, 4) == 0 &&
               a.child_number == b.child_number && a.chaincode == b.chaincode && a.key == b.key;
    }

    /** The body; the key must be valid. */
    void EncodeBody(unsigned char code[VIP32_EXTKEY_SIZE]) const;
    /** Reads a body; key ends up invalid when the secret is out of range,
     *  byte 41 is not 0, or a depth-0 body names a parent or child number. */
    void DecodeBody(const unsigned char code[VIP32_EXTKEY_SIZE]);

    /** Child n, hardened when bit 31 is set. False at depth 255 or when the
     *  tweak is unusable. */
    bool DeriveChild(CExtKey& out, unsigned int n) const;
    ExtPubKey ToExtPubKey() const;
    /** The master key of a 16- to 64-byte seed (other sizes stop the
     *  program). The key is invalid in the rare case the seed gives no
     *  valid secret. */
    void SetSeed(std::span<const std::byte> seed);
};

/** The first 4 bytes of the key id of a public key. */
void KeyFingerprint(const CPubKey& pubkey, unsigned char out[4]);

/** The key at path below master, with its origin (master fingerprint and
 *  path); nothing when a step fails. */
std::optional<std::pair<CExtKey, KeyOrigin>> DeriveExtKeyWithOrigin(const CExtKey& master,
                                                                    const std::vector<uint32_t>& path);

#endif // ZARNOCK_COMMON_KEYS_KEY_EXT_H
