// VIP32 public child derivation of CPubKey (declared with the key type).
#include <consensus/pubkey/pubkey.h>

#include <consensus/serialize/hash.h>
#include <crypto/memory/cleanse.h>
#include <util/base/check.h>

#include <secp256k1.h>

#include <cstring>

bool CPubKey::DeriveChild(CPubKey& child, ChainCode& cc_child, unsigned int nChild, const ChainCode& cc, uint256* tweak) const
{
    Assert(IsValid());
    Assert((nChild >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    Vip32ChildHash(cc, nChild, m_data[0], m_data.data() + 1, out);
    std::memcpy(cc_child.data(), out + 32, 32);
    if (tweak) std::memcpy(tweak->data(), out, 32);
    secp256k1_pubkey pubkey;
    bool ok = secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, data(), size()) &&
              secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &pubkey, out);
    SecureWipe(out, sizeof(out));
    if (!ok) return false;
    unsigned char bytes[COMPRESSED_SIZE];
    size_t len = sizeof(bytes);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &len, &pubkey, SECP256K1_EC_COMPRESSED);
    child.Set(std::span{bytes, len});
    return true;
}
