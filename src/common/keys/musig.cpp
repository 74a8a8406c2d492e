/*
 * Carries one MuSig2 signer through two rounds and combines the participants' results into a
 * signature. Round one, GenerateMuSig2Nonce, fills a MuSig2SecNonce and yields the public nonce to
 * share; round two, ComputeMuSig2PartialSig, needs that same holder and every participant's public
 * nonce, and uses the holder up. AggregateMuSig2Signature then needs only public data. All three
 * rebuild the key aggregation cache from the participant list and refuse a list that does not give
 * the expected aggregate. The two later steps also derive the same session through ProcessSession,
 * so key order, tweaks, hash and nonces must be identical for all signers.
 */
#include <common/keys/musig.h>

#include <consensus/serialize/hash.h>
#include <util/random/random.h>
#include <consensus/serialize/serialize.h>
#include <crypto/memory/cleanse.h>
#include <util/names/shared_texts.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_musig.h>

#include <array>
#include <cstring>

// Moves through three states: storage allocated but unfilled, filled by a successful generation,
// and released by Invalidate. There is no way back from released, so another signature needs a new
// holder.
class MuSig2SecNonce::Impl
{
public:
    Impl() : m_nonce{MakeSecureUnique<secp256k1_musig_secnonce>()} {}
    secp256k1_musig_secnonce* Get() const { return m_nonce.get(); }
    void Invalidate()
    {
        m_nonce.reset();
        m_filled = false;
    }
    bool IsValid() const { return m_nonce != nullptr; }
    // Tests the pointer as well as the flag, so a released nonce reports unfilled even if
    // SetFilled(true) were called afterwards.
    bool IsFilled() const { return m_nonce != nullptr && m_filled; }
    void SetFilled(bool filled) { m_filled = filled; }

private:
    SecureUniquePtr<secp256k1_musig_secnonce> m_nonce;
    // The library stops the program when asked to sign with storage it did
    // not fill, so the holder remembers whether generation succeeded.
    bool m_filled{false};
};

MuSig2SecNonce::MuSig2SecNonce() : m_impl{std::make_unique<Impl>()} {}
// The move operations and the destructor are defaulted here, not in the header, because unique_ptr
// can only destroy Impl where its definition is complete. A move leaves m_impl null in the source,
// which is why the forwarding methods below test it first.
MuSig2SecNonce::MuSig2SecNonce(MuSig2SecNonce&&) noexcept = default;
MuSig2SecNonce& MuSig2SecNonce::operator=(MuSig2SecNonce&&) noexcept = default;
MuSig2SecNonce::~MuSig2SecNonce() = default;

secp256k1_musig_secnonce* MuSig2SecNonce::Get() const { return m_impl ? m_impl->Get() : nullptr; }
void MuSig2SecNonce::Invalidate()
{
    if (m_impl) m_impl->Invalidate();
}
bool MuSig2SecNonce::IsValid() const { return m_impl && m_impl->IsValid(); }
bool MuSig2SecNonce::IsFilled() const { return m_impl && m_impl->IsFilled(); }
void MuSig2SecNonce::SetFilled(bool filled)
{
    if (m_impl) m_impl->SetFilled(filled);
}

namespace {

bool ParsePubKey(const CPubKey& key, secp256k1_pubkey& out)
{
    // Parsing involves no secret and no generator multiplication, so the library's static context
    // is enough.
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &out, key.data(), key.size());
}

bool ApplyTweaks(secp256k1_musig_keyagg_cache& cache, const std::vector<MuSig2Tweak>& tweaks)
{
    // Tweaks act on the cache one after another, and the order counts: an x-only tweak first takes
    // the current point with even Y, a plain one adds to the point as it is. A failure midway
    // leaves the earlier tweaks in the cache, so the caller must then drop it.
    for (const auto& [tweak, xonly] : tweaks) {
        const bool ok = xonly ? secp256k1_musig_pubkey_xonly_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data())
                              : secp256k1_musig_pubkey_ec_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data());
        if (!ok) return false;
    }
    return true;
}

// Pointers to the elements, as the library's array arguments want them.
template <typename T>
std::vector<const T*> Pointers(const std::vector<T>& items)
{
    // The pointers refer into items, which must outlive the result and must not be resized while
    // it is in use.
    std::vector<const T*> ptrs;
    ptrs.reserve(items.size());
    for (const T& item : items) ptrs.push_back(&item);
    return ptrs;
}

// Aggregates the nonces, applies the tweaks and starts the session.
bool ProcessSession(secp256k1_musig_session& session, secp256k1_musig_keyagg_cache& cache,
                    const std::vector<secp256k1_musig_pubnonce>& nonces, const std::vector<MuSig2Tweak>& tweaks,
                    const uint256& sighash)
{
    secp256k1_musig_aggnonce aggnonce;
    const auto nonce_ptrs = Pointers(nonces);
    if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &aggnonce, nonce_ptrs.data(), nonce_ptrs.size())) return false;
    // Tweaking has to come before nonce processing, because the challenge computed there commits
    // to the tweaked aggregate key. The caller's cache is changed in place and is then the right
    // one for signing and verifying; a second run over it would add the tweaks twice.
    if (!ApplyTweaks(cache, tweaks)) return false;
    return secp256k1_musig_nonce_process(secp256k1_context_static, &session, &aggnonce, sighash.data(), &cache);
}

void WriteSessionKey(HashWriter& hasher, const CPubKey& key)
{
    if (!key.IsValid()) {
        // A valid key starts with its non-zero length, so a lone zero byte cannot be confused with
        // one.
        const std::byte zero{0};
        hasher.write(std::span{&zero, 1});
        return;
    }
    hasher << key;
}

} // namespace

std::optional<CPubKey> BuildMuSig2KeyAggCache(const std::vector<CPubKey>& pubkeys, secp256k1_musig_keyagg_cache& cache,
                                              const std::optional<CPubKey>& expected_aggregate)
{
    // The order of the list is part of the result: {A, B} and {B, A} give different aggregates,
    // and nothing is sorted here. Callers have to agree on the order beforehand.
    if (pubkeys.empty()) return std::nullopt;
    std::vector<secp256k1_pubkey> parsed(pubkeys.size());
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        if (!ParsePubKey(pubkeys[i], parsed[i])) return std::nullopt;
    }
    const auto ptrs = Pointers(parsed);
    if (!secp256k1_musig_pubkey_agg(secp256k1_context_static, nullptr, &cache, ptrs.data(), ptrs.size())) return std::nullopt;
    secp256k1_pubkey agg;
    if (!secp256k1_musig_pubkey_get(secp256k1_context_static, &agg, &cache)) return std::nullopt;
    unsigned char bytes[CPubKey::COMPRESSED_SIZE];
    // On input len is the capacity of the buffer, on output the number of bytes written, 33 for a
    // compressed key.
    size_t len = sizeof(bytes);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &len, &agg, SECP256K1_EC_COMPRESSED);
    const CPubKey aggregate{std::span{bytes, len}};
    // The comparison is made with the compressed form, so the expected key must be given
    // compressed too.
    if (expected_aggregate && *expected_aggregate != aggregate) return std::nullopt;
    return aggregate;
}

std::optional<CPubKey> AggregateMuSig2Pubkeys(const std::vector<CPubKey>& pubkeys)
{
    secp256k1_musig_keyagg_cache cache;
    return BuildMuSig2KeyAggCache(pubkeys, cache, std::nullopt);
}

ExtPubKey CreateMuSig2SyntheticXpub(const CPubKey& pubkey)
{
    ExtPubKey extpub;
    // An aggregate has no parent in any derivation tree, so the parent fields are zero. The chain
    // code is a fixed constant, so whoever knows the aggregate key can derive the same child keys
    // from it.
    extpub.depth = 0;
    std::memset(extpub.parent_fingerprint, 0, sizeof(extpub.parent_fingerprint));
    extpub.child_number = 0;
    std::memcpy(extpub.chaincode.data(), MUSIG_CHAINCODE.data(), MUSIG_CHAINCODE.size());
    extpub.pubkey = pubkey;
    return extpub;
}

std::vector<uint8_t> GenerateMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash, const CKey& key,
                                         const CPubKey& aggregate_pubkey, const std::vector<CPubKey>& pubkeys)
{
    // Whatever the storage held before, it is no usable nonce until this
    // generation succeeds.
    secnonce.SetFilled(false);
    secp256k1_musig_keyagg_cache cache;
    // The cache also feeds the nonce derivation below, binding the nonce to this group of keys.
    if (!BuildMuSig2KeyAggCache(pubkeys, cache, aggregate_pubkey)) return {};
    secp256k1_pubkey pubkey;
    if (!ParsePubKey(key.DerivePubKey(), pubkey)) return {};
    // The library wipes the session randomness after use; it lives in
    // locked memory until then.
    const auto rand = MakeSecureUnique<std::array<unsigned char, 32>>();
    // Each call must draw fresh randomness; the key, hash and cache passed below are only mixed in
    // on top of it.
    FillStrongRandomBytes(*rand);
    // A released or moved-from holder has no storage, and the library does not accept a null
    // pointer for it.
    if (secnonce.Get() == nullptr) return {};
    secp256k1_musig_pubnonce pubnonce;
    // Creating the public nonce multiplies secret values by the generator, which the static
    // context cannot do, hence the signing context.
    if (!secp256k1_musig_nonce_gen(GetSigningContext(), secnonce.Get(), &pubnonce, rand->data(),
                                   reinterpret_cast<const unsigned char*>(key.data()), &pubkey, sighash.data(), &cache,
                                   nullptr)) {
        return {};
    }
    std::vector<uint8_t> out(MUSIG2_PUBNONCE_SIZE);
    if (!secp256k1_musig_pubnonce_serialize(secp256k1_context_static, out.data(), &pubnonce)) return {};
    // Set only after serialisation, so a holder counts as filled only when the caller also
    // receives the public nonce to share.
    secnonce.SetFilled(true);
    return out;
}

std::optional<uint256> ComputeMuSig2PartialSig(const uint256& sighash, const CKey& key, const CPubKey& aggregate_pubkey,
                                               const std::vector<CPubKey>& pubkeys,
                                               const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                               MuSig2SecNonce& secnonce, const std::vector<MuSig2Tweak>& tweaks)
{
    // The keypair contains the secret key, so it is kept in secure memory and not on the stack.
    const auto keypair = MakeSecureUnique<secp256k1_keypair>();
    if (!secp256k1_keypair_create(GetSigningContext(), keypair.get(), reinterpret_cast<const unsigned char*>(key.data()))) {
        return std::nullopt;
    }
    secp256k1_musig_keyagg_cache cache;
    if (!BuildMuSig2KeyAggCache(pubkeys, cache, aggregate_pubkey)) return std::nullopt;
    // Together with the lookup of each participant below, this ties the map to the list. For the
    // list {A, A, B}, a map of just those keys has two entries against three and is refused.
    if (pubnonces.size() != pubkeys.size()) return std::nullopt;

    const CPubKey our_pubkey = key.DerivePubKey();
    std::optional<size_t> our_index;
    std::vector<secp256k1_pubkey> parsed_keys(pubkeys.size());
    std::vector<secp256k1_musig_pubnonce> nonces(pubkeys.size());
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        const auto it = pubnonces.find(pubkeys[i]);
        if (it == pubnonces.end() || it->second.size() != MUSIG2_PUBNONCE_SIZE) return std::nullopt;
        // The position is kept so that our own signature can be checked against our key and public
        // nonce after signing.
        if (pubkeys[i] == our_pubkey) our_index = i;
        if (!ParsePubKey(pubkeys[i], parsed_keys[i])) return std::nullopt;
        if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], it->second.data())) return std::nullopt;
    }
    if (!our_index) return std::nullopt;

    secp256k1_musig_session session;
    if (!ProcessSession(session, cache, nonces, tweaks, sighash)) return std::nullopt;

    // The returns up to here leave the secret nonce untouched, so a call that failed for a missing
    // public nonce can be repeated with the same holder once it arrives.
    if (!secnonce.IsFilled()) return std::nullopt;
    secp256k1_musig_secnonce* const nonce = secnonce.Get();
    secp256k1_musig_partial_sig psig;
    const bool signed_ok = secp256k1_musig_partial_sign(secp256k1_context_static, &psig, nonce, keypair.get(), &cache, &session);
    // A secret nonce must never sign twice: that would reveal the key. The
    // library zeroes it in every case, so the holder is done with either way.
    secnonce.Invalidate();
    if (!signed_ok) return std::nullopt;

    // Catches a public nonce listed under our key that does not belong to secnonce, such as one
    // from an earlier session. The secret nonce is already gone by now, so a failure here means
    // starting again from round one.
    if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, &psig, &nonces[*our_index],
                                            &parsed_keys[*our_index], &cache, &session)) {
        return std::nullopt;
    }
    uint256 out;
    if (!secp256k1_musig_partial_sig_serialize(secp256k1_context_static, out.data(), &psig)) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> AggregateMuSig2Signature(const std::vector<CPubKey>& pubkeys,
                                                             const CPubKey& aggregate_pubkey,
                                                             const std::vector<MuSig2Tweak>& tweaks, const uint256& sighash,
                                                             const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                                             const std::map<CPubKey, uint256>& partial_sigs)
{
    if (pubkeys.empty()) return std::nullopt;
    secp256k1_musig_keyagg_cache cache;
    if (!BuildMuSig2KeyAggCache(pubkeys, cache, aggregate_pubkey)) return std::nullopt;
    // Both maps must have one entry per participant; MuSig2 has no threshold, so two partial
    // signatures out of three give nothing.
    if (pubnonces.size() != pubkeys.size() || partial_sigs.size() != pubkeys.size()) return std::nullopt;

    std::vector<secp256k1_pubkey> parsed_keys(pubkeys.size());
    std::vector<secp256k1_musig_pubnonce> nonces(pubkeys.size());
    std::vector<secp256k1_musig_partial_sig> psigs(pubkeys.size());
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        const auto nonce_it = pubnonces.find(pubkeys[i]);
        if (nonce_it == pubnonces.end() || nonce_it->second.size() != MUSIG2_PUBNONCE_SIZE) return std::nullopt;
        const auto sig_it = partial_sigs.find(pubkeys[i]);
        if (sig_it == partial_sigs.end()) return std::nullopt;
        if (!ParsePubKey(pubkeys[i], parsed_keys[i])) return std::nullopt;
        if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], nonce_it->second.data())) {
            return std::nullopt;
        }
        if (!secp256k1_musig_partial_sig_parse(secp256k1_context_static, &psigs[i], sig_it->second.data())) {
            return std::nullopt;
        }
    }

    secp256k1_musig_session session;
    if (!ProcessSession(session, cache, nonces, tweaks, sighash)) return std::nullopt;
    // The aggregation below merely adds up the partial signatures and does not check them, so each
    // is verified first against its own key and nonce. This pass needs the cache as ProcessSession
    // tweaked it.
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, &psigs[i], &nonces[i], &parsed_keys[i], &cache,
                                                &session)) {
            return std::nullopt;
        }
    }
    // 32 bytes for the x coordinate of the final nonce and 32 for the summed scalar.
    std::vector<uint8_t> sig(64);
    const auto sig_ptrs = Pointers(psigs);
    if (!secp256k1_musig_partial_sig_agg(secp256k1_context_static, sig.data(), &session, sig_ptrs.data(), sig_ptrs.size())) {
        return std::nullopt;
    }
    return sig;
}

uint256 ComputeMuSig2SessionId(const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256& sighash,
                               const std::vector<uint8_t>& pubnonce)
{
    // With two compressed keys and a 66-byte nonce the hash covers 34 + 34 + 32 + 67 = 167 bytes.
    // The sighash has a fixed size and so goes in without a length. Including the public nonce
    // gives two attempts at signing the same hash different ids.
    HashWriter hasher;
    WriteSessionKey(hasher, script_pubkey);
    WriteSessionKey(hasher, part_pubkey);
    hasher.write(std::as_bytes(std::span{sighash.data(), sighash.size()}));
    hasher << pubnonce;
    return hasher.GetSingleSha256();
}
