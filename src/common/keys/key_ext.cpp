/*
 * Packs extended keys into 74-byte bodies and back, derives children and makes master keys from
 * seeds. The private and public forms share one header codec and differ in the 33 key bytes after
 * it. Decoding returns nothing: a rejected body leaves the key member invalid while the header
 * fields stay filled, so callers must test the key. Derivation sets the child's position here and
 * leaves the arithmetic to the key classes.
 */
#include <common/keys/key_ext.h>

#include <crypto/bytes/common.h>
#include <crypto/hash/hmac_sha512.h>
#include <consensus/serialize/span.h>
#include <crypto/memory/cleanse.h>
#include <util/base/check.h>

#include <array>
#include <cstring>
#include <limits>

namespace {

// The HMAC key of master-key generation.
constexpr char MASTER_KEY_TEXT[] = "Zarnock seed";
// sizeof counts the terminating NUL, which stays out of the HMAC key; changing the text would
// change the master key of every seed.
static_assert(sizeof(MASTER_KEY_TEXT) - 1 == 12);

// The four fields before the key, common to both bodies.
void EncodeHeader(unsigned char code[VIP32_EXTKEY_SIZE], unsigned char depth, const unsigned char fingerprint[4],
                  unsigned int child_number, const ChainCode& chaincode)
{
    // Depth is byte 0, the fingerprint bytes 1-4, the big-endian child number 5-8 and the chain
    // code 9-40, so the key starts at 41 and its 33 bytes end the body at 74.
    code[0] = depth;
    std::memcpy(code + 1, fingerprint, 4);
    WriteBE32(code + 5, child_number);
    std::memcpy(code + 9, chaincode.data(), 32);
}

void DecodeHeader(const unsigned char code[VIP32_EXTKEY_SIZE], unsigned char& depth, unsigned char fingerprint[4],
                  unsigned int& child_number, ChainCode& chaincode)
{
    depth = code[0];
    std::memcpy(fingerprint, code + 1, 4);
    child_number = ReadBE32(code + 5);
    std::memcpy(chaincode.data(), code + 9, 32);
}

// A master key has no parent and no child number.
bool InconsistentMaster(unsigned char depth, const unsigned char fingerprint[4], unsigned int child_number)
{
    static constexpr unsigned char ZERO[4] = {0, 0, 0, 0};
    // Depth 0 with child number 5 is inconsistent; depth 1 with a zero fingerprint passes, since a
    // parent's hash may begin that way.
    return depth == 0 && (child_number != 0 || std::memcmp(fingerprint, ZERO, 4) != 0);
}

} // namespace

void KeyFingerprint(const CPubKey& pubkey, unsigned char out[4])
{
    const CKeyID id = pubkey.ComputeKeyID();
    std::memcpy(out, id.data(), 4);
}

void ExtPubKey::EncodeBody(unsigned char code[VIP32_EXTKEY_SIZE]) const
{
    EncodeHeader(code, depth, parent_fingerprint, child_number, chaincode);
    Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.data(), CPubKey::COMPRESSED_SIZE);
}

void ExtPubKey::DecodeBody(const unsigned char code[VIP32_EXTKEY_SIZE])
{
    DecodeHeader(code, depth, parent_fingerprint, child_number, chaincode);
    pubkey.Set(std::span{code + 41, CPubKey::COMPRESSED_SIZE});
    if (InconsistentMaster(depth, parent_fingerprint, child_number) || !pubkey.IsValidPoint()) pubkey = CPubKey{};
}

void ExtPubKey::EncodeWithPrefix(unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE]) const
{
    std::memcpy(code, version, 4);
    EncodeBody(code + 4);
}

void ExtPubKey::DecodeWithPrefix(const unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE])
{
    std::memcpy(version, code, 4);
    DecodeBody(code + 4);
}

namespace {

/** The fingerprint of the last parent this thread derived from: a wallet
 *  derives its positions one after another from one parent, and each would
 *  otherwise hash the same key again. */
struct ParentFingerprint
{
    CPubKey key;
    unsigned char fingerprint[4]{};
};

thread_local ParentFingerprint t_parent_fingerprint;

void ParentKeyFingerprint(const CPubKey& pubkey, unsigned char out[4])
{
    ParentFingerprint& memo = t_parent_fingerprint;
    // An invalid key bypasses the memo, so the starting state, an empty key with a zero
    // fingerprint, is never served as an answer. Being thread-local, the memo needs no lock.
    if (!pubkey.IsValid() || !(memo.key == pubkey)) {
        KeyFingerprint(pubkey, memo.fingerprint);
        memo.key = pubkey;
    }
    std::memcpy(out, memo.fingerprint, 4);
}

} // namespace

bool ExtPubKey::DeriveChild(ExtPubKey& out, unsigned int n, uint256* tweak) const
{
    // Depth is one byte, and 255 + 1 would wrap to 0, the mark of a master key. This refusal
    // leaves out untouched; a failure in the final call leaves its position fields already
    // overwritten.
    if (depth == std::numeric_limits<unsigned char>::max()) return false;
    out.depth = static_cast<unsigned char>(depth + 1);
    ParentKeyFingerprint(pubkey, out.parent_fingerprint);
    out.child_number = n;
    return pubkey.DeriveChild(out.pubkey, out.chaincode, n, chaincode, tweak);
}

void CExtKey::EncodeBody(unsigned char code[VIP32_EXTKEY_SIZE]) const
{
    EncodeHeader(code, depth, parent_fingerprint, child_number, chaincode);
    // The zero byte pads the 32-byte secret to the width of a compressed public key, so both
    // bodies have one length.
    code[41] = 0;
    Assert(key.size() == 32);
    std::memcpy(code + 42, key.data(), 32);
}

void CExtKey::DecodeBody(const unsigned char code[VIP32_EXTKEY_SIZE])
{
    DecodeHeader(code, depth, parent_fingerprint, child_number, chaincode);
    // The flag is fixed to compressed because child derivation requires that form.
    key.Set(std::span{code + 42, 32}, true);
    if (InconsistentMaster(depth, parent_fingerprint, child_number) || code[41] != 0) key = CKey{};
}

bool CExtKey::DeriveChild(CExtKey& out, unsigned int n) const
{
    if (depth == std::numeric_limits<unsigned char>::max()) return false;
    out.depth = static_cast<unsigned char>(depth + 1);
    KeyFingerprint(key.DerivePubKey(), out.parent_fingerprint);
    out.child_number = n;
    return key.DeriveChild(out.key, out.chaincode, n, chaincode);
}

ExtPubKey CExtKey::ToExtPubKey() const
{
    ExtPubKey ret;
    ret.depth = depth;
    std::memcpy(ret.parent_fingerprint, parent_fingerprint, 4);
    ret.child_number = child_number;
    ret.chaincode = chaincode;
    ret.pubkey = key.DerivePubKey();
    return ret;
}

void CExtKey::SetSeed(std::span<const std::byte> seed)
{
    Assert(16 <= seed.size() && seed.size() <= 64);
    // The first 32 bytes of the output become the secret and the last 32 the chain code.
    const auto out = MakeSecureUnique<std::array<unsigned char, 64>>();
    {
        HmacSha512 hmac{reinterpret_cast<const unsigned char*>(MASTER_KEY_TEXT), sizeof(MASTER_KEY_TEXT) - 1};
        hmac.Append(UCharCast(seed.data()), seed.size()).Digest(out->data());
        // The hash state depends on the seed, so it is wiped before its stack space is reused.
        SecureWipe(&hmac, sizeof(hmac));
    }
    key.Set(std::span{out->data(), 32}, true);
    std::memcpy(chaincode.data(), out->data() + 32, 32);
    depth = 0;
    child_number = 0;
    std::memset(parent_fingerprint, 0, sizeof(parent_fingerprint));
}

std::optional<std::pair<CExtKey, KeyOrigin>> DeriveExtKeyWithOrigin(const CExtKey& master,
                                                                    const std::vector<uint32_t>& path)
{
    KeyOrigin origin;
    KeyFingerprint(master.key.DerivePubKey(), origin.fingerprint);
    origin.path = path;
    CExtKey key = master;
    // An empty path returns the master itself, which must still be valid for its fingerprint to be
    // computed. The origin names the master, not the last key's immediate parent.
    for (const uint32_t n : path) {
        CExtKey child;
        if (!key.DeriveChild(child, n)) return std::nullopt;
        key = std::move(child);
    }
    return std::pair{std::move(key), std::move(origin)};
}
