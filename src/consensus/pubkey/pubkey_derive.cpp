// VIP32 public child derivation of CPubKey (declared with the key type).
#include <consensus/pubkey/pubkey.h>

#include <consensus/pubkey/pubkey_tweak.h>
#include <consensus/serialize/hash.h>
#include <crypto/memory/cleanse.h>
#include <util/base/check.h>

#include <secp256k1.h>

#include <array>
#include <cstring>

namespace {

/** The last parent key this thread parsed. A wallet derives its positions
 *  one after another from one parent, and parsing the compressed key costs
 *  a square root: the point is kept and reused while the parent's bytes
 *  stay the same. Header 0 is no compressed key, so the empty memo never
 *  matches. */
struct ParsedParent
{
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> bytes{};
    secp256k1_pubkey point;
};

thread_local ParsedParent t_parent;

bool LoadParent(const CPubKey& key, secp256k1_pubkey& out)
{
    if (std::memcmp(t_parent.bytes.data(), key.data(), CPubKey::COMPRESSED_SIZE) != 0) {
        secp256k1_pubkey parsed;
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed, key.data(),
                                       CPubKey::COMPRESSED_SIZE)) {
            return false;
        }
        t_parent.point = parsed;
        std::memcpy(t_parent.bytes.data(), key.data(), CPubKey::COMPRESSED_SIZE);
    }
    out = t_parent.point;
    return true;
}

} // namespace

bool CPubKey::DeriveChild(CPubKey& child, ChainCode& cc_child, unsigned int nChild, const ChainCode& cc,
                          uint256* tweak) const
{
    Assert(IsValid());
    Assert((nChild >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    Vip32ChildHash(cc, nChild, m_data[0], m_data.data() + 1, out);
    std::memcpy(cc_child.data(), out + 32, 32);
    if (tweak) std::memcpy(tweak->data(), out, 32);
    secp256k1_pubkey pubkey;
    const bool ok = LoadParent(*this, pubkey) && AddTweakTimesGenerator(pubkey, out);
    SecureWipe(out, sizeof(out));
    if (!ok) return false;
    unsigned char bytes[COMPRESSED_SIZE];
    size_t len = sizeof(bytes);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &len, &pubkey, SECP256K1_EC_COMPRESSED);
    child.Set(std::span{bytes, len});
    RememberDerivedPoint(bytes, pubkey);
    return true;
}
