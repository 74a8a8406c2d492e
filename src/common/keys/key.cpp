/*
 * Keeps a 32-byte secret in secure memory and does with it what libsecp256k1 offers: public keys,
 * ECDSA, recoverable and Schnorr signatures, child keys, DER records and ElligatorSwift key
 * exchange. A key without m_keydata is the invalid state; the ways in that take raw bytes check
 * the range of the secret before keeping it. Operations that multiply the generator by a secret
 * use one process-wide context, which StartSigningContext must have set up first; the others use
 * the library's static context. The signing methods verify their own result before reporting
 * success.
 */
#include <common/keys/key.h>

#include <crypto/bytes/common.h>
#include <consensus/serialize/hash.h>
#include <util/random/random.h>
#include <crypto/memory/cleanse.h>
#include <util/base/check.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>

namespace {

// Owned by StartSigningContext and StopSigningContext. It must stay set for as long as any key may
// derive a public key or sign.
secp256k1_context* secp256k1_context_sign = nullptr;

// SEC 2 domain parameters of secp256k1 as they appear in the DER record:
// field prime p, generator (compressed and uncompressed) and group order n.
constexpr unsigned char DER_PRIME[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr unsigned char DER_GX[32] = {
    0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
    0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};
constexpr unsigned char DER_GY[32] = {
    0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11, 0x08, 0xA8,
    0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8};
constexpr unsigned char DER_ORDER[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Appends bytes at *pos and advances it.
void Put(unsigned char*& pos, std::span<const unsigned char> bytes)
{
    std::memcpy(pos, bytes.data(), bytes.size());
    pos += bytes.size();
}

/** Writes the SEC 1 ECPrivateKey record with explicit curve parameters for
 *  key32 into seckey (room for *seckeylen >= CKey::SIZE bytes) and sets
 *  *seckeylen to its length; 0 and false when the public key cannot be
 *  made. */
bool EncodeSecretKeyDer(const secp256k1_context* ctx, unsigned char* seckey, size_t* seckeylen, const unsigned char* key32,
                        bool compressed)
{
    // Put checks no bounds, so the room is established here once, for the longer, uncompressed
    // layout even when the compressed one is asked for.
    Assert(*seckeylen >= CKey::SIZE);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, key32)) {
        *seckeylen = 0;
        return false;
    }
    // The two layouts differ only in their lengths and in the form of the
    // generator and of the public key.
    static constexpr unsigned char BEGIN_COMPRESSED[] = {0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20};
    // The lengths inside these headers are fixed and not computed from what follows. A change to
    // any piece must be matched in each header that encloses it.
    static constexpr unsigned char BEGIN_UNCOMPRESSED[] = {0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr unsigned char PARAMS_COMPRESSED[] = {0xA0, 0x81, 0x85, 0x30, 0x81, 0x82};
    static constexpr unsigned char PARAMS_UNCOMPRESSED[] = {0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2};
    static constexpr unsigned char FIELD[] = {0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86,
                                              0x48, 0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00};
    static constexpr unsigned char CURVE_AB[] = {0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07};
    static constexpr unsigned char GEN_COMPRESSED[] = {0x04, 0x21, 0x02};
    static constexpr unsigned char GEN_UNCOMPRESSED[] = {0x04, 0x41, 0x04};
    static constexpr unsigned char ORDER_TAG[] = {0x02, 0x21, 0x00};
    static constexpr unsigned char COFACTOR[] = {0x02, 0x01, 0x01};
    static constexpr unsigned char PUB_COMPRESSED[] = {0xA1, 0x24, 0x03, 0x22, 0x00};
    static constexpr unsigned char PUB_UNCOMPRESSED[] = {0xA1, 0x44, 0x03, 0x42, 0x00};

    unsigned char* pos = seckey;
    Put(pos, compressed ? std::span<const unsigned char>{BEGIN_COMPRESSED} : std::span<const unsigned char>{BEGIN_UNCOMPRESSED});
    Put(pos, {key32, 32});
    Put(pos, compressed ? std::span<const unsigned char>{PARAMS_COMPRESSED} : std::span<const unsigned char>{PARAMS_UNCOMPRESSED});
    Put(pos, FIELD);
    Put(pos, DER_PRIME);
    Put(pos, CURVE_AB);
    Put(pos, compressed ? std::span<const unsigned char>{GEN_COMPRESSED} : std::span<const unsigned char>{GEN_UNCOMPRESSED});
    Put(pos, DER_GX);
    // The compressed generator is its x coordinate behind a prefix byte; only the uncompressed
    // form carries y as well.
    if (!compressed) Put(pos, DER_GY);
    Put(pos, ORDER_TAG);
    Put(pos, DER_ORDER);
    Put(pos, COFACTOR);
    Put(pos, compressed ? std::span<const unsigned char>{PUB_COMPRESSED} : std::span<const unsigned char>{PUB_UNCOMPRESSED});
    // In: the room for the key. Out: the bytes written, by which pos then advances.
    size_t publen = compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pos, &publen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    pos += publen;
    *seckeylen = static_cast<size_t>(pos - seckey);
    if (compressed) {
        Assert(*seckeylen == CKey::COMPRESSED_SIZE);
    } else {
        Assert(*seckeylen == CKey::SIZE);
    }
    return true;
}

/** Reads the secret of a DER private-key record into out32: only the
 *  header and the octet string are examined. False (out32 zero) when they
 *  do not parse or the secret is out of range. */
bool DecodeSecretKeyDer(unsigned char* out32, std::span<const unsigned char> der)
{
    // Zeroing first serves two ends: every early return leaves zeros, and a secret shorter than 32
    // bytes is already padded in front.
    std::memset(out32, 0, 32);
    const unsigned char* pos = der.data();
    const unsigned char* const end = der.data() + der.size();
    if (end - pos < 2 || pos[0] != 0x30) return false;
    // Only the long form of the sequence length, with 1 or 2 length bytes.
    const size_t lenb = pos[1] & ~0x80u;
    // Clearing the top bit of the second byte gives the count of length bytes: 0x81 means one,
    // 0x82 two.
    if ((pos[1] & 0x80) == 0 || lenb < 1 || lenb > 2) return false;
    pos += 2;
    if (static_cast<size_t>(end - pos) < lenb) return false;
    // Big-endian, with the last length byte lowest. The header 0x30 0x82 0x01 0x13 gives 0x13 |
    // 0x01 << 8 = 275; with a single length byte the high part is 0.
    size_t len = pos[lenb - 1] | (lenb > 1 ? static_cast<size_t>(pos[lenb - 2]) << 8 : 0);
    pos += lenb;
    // Bytes after the record are accepted. The second test covers the three version bytes read
    // next.
    if (static_cast<size_t>(end - pos) < len || end - pos < 3) return false;
    // Version 1.
    if (pos[0] != 0x02 || pos[1] != 0x01 || pos[2] != 0x01) return false;
    pos += 3;
    if (end - pos < 2 || pos[0] != 0x04) return false;
    const size_t oslen = pos[1];
    pos += 2;
    // Because of this limit a single length byte is enough; a long-form length, with its top bit
    // set, is above 32 and fails here.
    if (oslen > 32 || static_cast<size_t>(end - pos) < oslen) return false;
    // Right-aligned, as the number is big-endian: 31 bytes go to out32 + 1 and leave out32[0]
    // zero.
    std::memcpy(out32 + (32 - oslen), pos, oslen);
    // Refuses zero and values not below the group order, then wipes what was copied.
    if (!secp256k1_ec_seckey_verify(secp256k1_context_static, out32)) {
        std::memset(out32, 0, 32);
        return false;
    }
    return true;
}

// Use this wherever a secret meets the generator; calling it before StartSigningContext trips the
// assertion.
const secp256k1_context* SignCtx() { return Assert(secp256k1_context_sign); }

} // namespace

CKey::CKey(const CKey& other) : m_compressed{other.m_compressed}
{
    // Each key owns its own buffer, so a copy gets a fresh one and the contents are copied, not
    // the pointer.
    if (other.m_keydata) {
        MakeKeyData();
        *m_keydata = *other.m_keydata;
    }
}

CKey& CKey::operator=(const CKey& other)
{
    if (this != &other) {
        // An existing buffer is reused and overwritten. Assigning from an invalid key makes this
        // one invalid too.
        if (other.m_keydata) {
            MakeKeyData();
            *m_keydata = *other.m_keydata;
        } else {
            ClearKeyData();
        }
        m_compressed = other.m_compressed;
    }
    return *this;
}

bool operator==(const CKey& a, const CKey& b)
{
    if (a.m_compressed != b.m_compressed || a.size() != b.size()) return false;
    // Two invalid keys with the same compression flag are equal; memcmp is not reached without
    // data.
    return a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

void CKey::MakeKeyData()
{
    // Allocates only when there is no buffer. It does not set the contents, so the caller must
    // fill them or clear the key again.
    if (!m_keydata) m_keydata = MakeSecureUnique<KeyType>();
}

bool CKey::CheckSecret(std::span<const unsigned char> secret)
{
    // The size is tested first because the library reads 32 bytes whatever the span holds. Zero
    // and values from the group order upward are refused.
    return secret.size() == 32 && secp256k1_ec_seckey_verify(secp256k1_context_static, secret.data());
}

void CKey::Set(std::span<const unsigned char> secret, bool compressed)
{
    if (!CheckSecret(secret)) {
        // A refused secret does not leave the previous key in place. m_compressed keeps its value
        // in that case.
        ClearKeyData();
        return;
    }
    MakeKeyData();
    std::memcpy(m_keydata->data(), secret.data(), 32);
    m_compressed = compressed;
}

CKey CKey::GenerateRandom(bool compressed)
{
    CKey key;
    key.FillRandom(compressed);
    return key;
}

void CKey::FillRandom(bool compressed)
{
    MakeKeyData();
    do {
        // Drawn straight into the secure buffer, so no copy passes through the stack. A draw out
        // of range is replaced by a whole new one rather than reduced, which would favour some
        // values.
        FillStrongRandomBytes(*m_keydata);
    } while (!CheckSecret(*m_keydata));
    m_compressed = compressed;
}

CPubKey CKey::DerivePubKey() const
{
    Assert(m_keydata);
    secp256k1_pubkey pubkey;
    // Expected to succeed, since the secret had its range checked when it was stored; a failure
    // means corrupted state and is asserted, not returned.
    const int ret = secp256k1_ec_pubkey_create(SignCtx(), &pubkey, m_keydata->data());
    Assert(ret);
    unsigned char buf[CPubKey::SIZE];
    size_t clen = sizeof(buf);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, buf, &clen, &pubkey,
                                  m_compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    CPubKey result{std::span<const unsigned char>{buf, clen}};
    Assert(result.size() == clen);
    Assert(result.IsValid());
    return result;
}

CPrivKey CKey::ExportDer() const
{
    Assert(m_keydata);
    CPrivKey seckey;
    // Sized for the longest record, then cut to the length actually written.
    seckey.resize(SIZE);
    size_t seckeylen = SIZE;
    const bool ret = EncodeSecretKeyDer(SignCtx(), seckey.data(), &seckeylen, m_keydata->data(), m_compressed);
    Assert(ret);
    seckey.resize(seckeylen);
    return seckey;
}

bool CKey::LoadFromDer(const CPrivKey& der, const CPubKey& pubkey, bool skip_check)
{
    MakeKeyData();
    if (!DecodeSecretKeyDer(m_keydata->data(), der)) {
        ClearKeyData();
        return false;
    }
    // The record's own public key is not examined, so the compression flag comes from pubkey, even
    // with skip_check. When the check below fails the key stays loaded; go by the return value.
    m_compressed = pubkey.IsCompressed();
    if (skip_check) return true;
    return CheckMatchesPubKey(pubkey);
}

bool SignatureHasLowR(const secp256k1_ecdsa_signature& sig)
{
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    // The first byte of R in big-endian order. From 0x80 upward DER puts a zero byte in front to
    // keep the number positive, which makes the signature one byte longer.
    return compact[0] < 0x80;
}

bool CKey::SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case) const
{
    if (!m_keydata) return false;
    // The longest DER form: 6 bytes of headers and two integers of 33 bytes.
    sig.resize(72);
    unsigned char extra_entropy[32] = {0};
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature signature;
    // The nonce is derived from the key and hash, so equal input gives an equal signature.
    // test_case changes it only when grind is off; with grind on, the first try uses no extra
    // entropy.
    int ret = secp256k1_ecdsa_sign(SignCtx(), &signature, hash.data(), m_keydata->data(), secp256k1_nonce_function_rfc6979,
                                   (!grind && test_case) ? extra_entropy : nullptr);
    Assert(ret);
    if (grind) {
        uint32_t counter = 0;
        // Repeating the call unchanged would return the same R, so a counter starting at 1 goes
        // into the extra entropy. About half of all tries have a low R, so few rounds are
        // expected.
        while (!SignatureHasLowR(signature)) {
            WriteLE32(extra_entropy, ++counter);
            ret = secp256k1_ecdsa_sign(SignCtx(), &signature, hash.data(), m_keydata->data(),
                                       secp256k1_nonce_function_rfc6979, extra_entropy);
            Assert(ret);
        }
    }
    size_t siglen = sig.size();
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, sig.data(), &siglen, &signature);
    sig.resize(siglen);
    // Never hand out a signature that does not verify (a fault in memory or
    // in the computation would otherwise leak information about the key).
    secp256k1_pubkey pk;
    ret = secp256k1_ec_pubkey_create(SignCtx(), &pk, m_keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &signature, hash.data(), &pk);
    Assert(ret);
    return true;
}

bool CKey::SignRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const
{
    if (!m_keydata) return false;
    sig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret = secp256k1_ecdsa_sign_recoverable(SignCtx(), &rsig, hash.data(), m_keydata->data(),
                                               secp256k1_nonce_function_rfc6979, nullptr);
    Assert(ret);
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, &sig[1], &rec, &rsig);
    Assert(ret);
    Assert(rec != -1);
    // The header byte tells a verifier which candidate key to recover and how to serialize it: rec
    // = 1 with a compressed key gives 27 + 1 + 4 = 32. The 64 bytes of R and S follow from sig[1].
    sig[0] = static_cast<unsigned char>(27 + rec + (m_compressed ? 4 : 0));
    // The recovered key must be ours.
    secp256k1_pubkey pk_ours, pk_recovered;
    ret = secp256k1_ec_pubkey_create(SignCtx(), &pk_ours, m_keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &pk_recovered, &rsig, hash.data());
    Assert(ret);
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &pk_ours, &pk_recovered);
    // Unlike the calls above, the comparison reports equality as 0.
    Assert(ret == 0);
    return true;
}

SchnorrKeyPair CKey::MakeSchnorrKeyPair(const uint256* merkle_root) const
{
    return SchnorrKeyPair{*this, merkle_root};
}

bool CKey::SignVip340(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const
{
    const SchnorrKeyPair pair = MakeSchnorrKeyPair(merkle_root);
    return pair.Sign(hash, sig, aux);
}

bool CKey::CheckMatchesPubKey(const CPubKey& pubkey) const
{
    // The same secret has two serialized public keys, so a differing form counts as a mismatch
    // before anything is signed.
    if (pubkey.IsCompressed() != m_compressed) return false;
    static constexpr char MAGIC[] = "Zarnock key verification\n";
    static_assert(sizeof(MAGIC) - 1 == 25);
    unsigned char rnd[8];
    // Fresh random bytes make the signed message differ from call to call; the fixed text in front
    // sets it apart from other hashed data.
    FillRandomBytes(rnd);
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{MAGIC, sizeof(MAGIC) - 1}));
    hasher.write(std::as_bytes(std::span{rnd}));
    const uint256 hash = hasher.GetHash();
    std::vector<unsigned char> sig;
    // Without a secret sig stays empty and is passed on as such.
    if (m_keydata) SignEcdsa(hash, sig);
    return pubkey.VerifyEcdsa(hash, sig);
}

bool CKey::DeriveChild(CKey& child, ChainCode& cc_child, unsigned int n, const ChainCode& cc) const
{
    Assert(IsValid());
    // Indexes from 0x80000000 up are hardened and hash the secret itself, so the public key is not
    // computed for them and an empty one is passed.
    return DeriveChild(child, cc_child, n, cc, (n >> 31) == 0 ? DerivePubKey() : CPubKey{});
}

bool CKey::DeriveChild(CKey& child, ChainCode& cc_child, unsigned int n, const ChainCode& cc,
                       const CPubKey& pubkey) const
{
    Assert(IsValid());
    Assert(IsCompressed());
    // Holds the tweak and the chain code. The tweak and the child together reveal the parent
    // secret, hence the secure buffer.
    const auto out = MakeSecureUnique<std::array<unsigned char, 64>>();
    if ((n >> 31) == 0) {
        // Only the size is checked; the caller must pass the public key that belongs to this
        // secret, or the children will not match those derived publicly.
        Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        Vip32ChildHash(cc, n, pubkey[0], pubkey.data() + 1, out->data());
    } else {
        Assert(size() == 32);
        // A zero byte stands where the public key's prefix byte would be, so both kinds of index
        // hash the same number of bytes.
        Vip32ChildHash(cc, n, 0, m_keydata->data(), out->data());
    }
    // Written only after the hash has read its input, so cc_child may be the same object as cc,
    // and child the same as this key. It is set even when the derivation then fails.
    std::memcpy(cc_child.data(), out->data() + 32, 32);
    child = *this;
    child.m_compressed = true;
    // Adds the left half to the secret modulo the group order. It fails if that half is not below
    // the order or the sum is zero; child is then invalid and the caller has to use another index.
    const bool ok = secp256k1_ec_seckey_tweak_add(secp256k1_context_static, child.m_keydata->data(), out->data());
    if (!ok) child.ClearKeyData();
    return ok;
}

EllSwiftPubKey CKey::CreateEllSwiftPubKey(std::span<const std::byte> ent32) const
{
    Assert(m_keydata);
    Assert(ent32.size() == 32);
    std::array<unsigned char, EllSwiftPubKey::SIZE> encoded;
    // One public key has many such encodings; ent32 goes into the choice among them, so different
    // entropy gives different bytes for the same key.
    const int success = secp256k1_ellswift_create(SignCtx(), encoded.data(), m_keydata->data(), UCharCast(ent32.data()));
    Assert(success);
    return EllSwiftPubKey{encoded};
}

ECDHSecret CKey::ComputeEllSwiftEcdhSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift,
                                           bool initiating) const
{
    Assert(m_keydata);
    ECDHSecret output;
    // Both sides must hash the encodings in the same order, so A is the initiator's on either end.
    // The party argument, 0 or 1, then says which of the two belongs to this secret.
    const auto& ell_a = initiating ? our_ellswift : their_ellswift;
    const auto& ell_b = initiating ? their_ellswift : our_ellswift;
    const int success = secp256k1_ellswift_xdh(secp256k1_context_static, UCharCast(output.data()),
                                               ell_a.data(), ell_b.data(), m_keydata->data(),
                                               initiating ? 0 : 1, secp256k1_ellswift_xdh_hash_function_bip324, nullptr);
    Assert(success);
    return output;
}

SchnorrKeyPair::SchnorrKeyPair(const CKey& key, const uint256* merkle_root)
{
    // The buffer is used as the library's opaque key pair through a cast, so the sizes must agree.
    static_assert(sizeof(KeyPairType) == sizeof(secp256k1_keypair));
    m_keypair = MakeSecureUnique<KeyPairType>();
    auto* keypair = reinterpret_cast<secp256k1_keypair*>(m_keypair->data());
    bool success = secp256k1_keypair_create(SignCtx(), keypair, UCharCast(key.data()));
    if (success && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        unsigned char pubkey_bytes[32];
        int ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair);
        Assert(ret);
        ret = secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes, &pubkey);
        Assert(ret);
        // Three cases: a null pointer leaves the key untweaked, an all-zero root tweaks it with a
        // hash of the key alone, and any other root is committed to as well.
        const uint256 tweak = XOnlyPubKey{pubkey_bytes}.TapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root);
        success = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data());
    }
    // A missing m_keypair records the failure: Sign then returns false and GetXOnlyPubKey asserts.
    if (!success) m_keypair.reset();
}

bool SchnorrKeyPair::Sign(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    Assert(sig.size() == 64);
    if (!m_keypair) return false;
    const auto* keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    // The key pair already includes the tweak, if any, so the signature is valid for the output
    // key that GetXOnlyPubKey returns.
    bool ret = secp256k1_schnorrsig_sign32(SignCtx(), sig.data(), hash.data(), keypair, aux.data());
    if (ret) {
        secp256k1_xonly_pubkey pubkey;
        ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair) &&
              secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.data(), 32, &pubkey);
    }
    // A signature that failed its own verification must not reach the caller, so the buffer is
    // wiped.
    if (!ret) SecureWipe(sig.data(), sig.size());
    return ret;
}

XOnlyPubKey SchnorrKeyPair::GetXOnlyPubKey() const
{
    Assert(m_keypair);
    const auto* keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    secp256k1_xonly_pubkey pubkey;
    unsigned char bytes[32];
    int ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair);
    Assert(ret);
    ret = secp256k1_xonly_pubkey_serialize(secp256k1_context_static, bytes, &pubkey);
    Assert(ret);
    return XOnlyPubKey{bytes};
}

void StartSigningContext()
{
    // A second start without a stop in between would lose the first context.
    Assert(secp256k1_context_sign == nullptr);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Assert(ctx != nullptr);
    {
        // Blinding of the generator multiplication against side channels.
        const auto seed = MakeSecureUnique<std::array<unsigned char, 32>>();
        FillRandomBytes(*seed);
        const int ret = secp256k1_context_randomize(ctx, seed->data());
        Assert(ret);
    }
    // Published last, so that SignCtx cannot hand out a context that has not been blinded yet.
    secp256k1_context_sign = ctx;
}

void StopSigningContext()
{
    secp256k1_context* ctx = secp256k1_context_sign;
    // Cleared before destruction, so the global does not point at freed memory. Stopping without a
    // start does nothing.
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

// Null before the start and after the stop; unlike SignCtx this does not assert.
const secp256k1_context* GetSigningContext() { return secp256k1_context_sign; }

bool KeySanityCheck()
{
    // Runs generation, derivation, signing and verification once end to end, so the signing
    // context must already be started.
    const CKey key = CKey::GenerateRandom(true);
    const CPubKey pubkey = key.DerivePubKey();
    return key.CheckMatchesPubKey(pubkey);
}
