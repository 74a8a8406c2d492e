// The three MuSig2 steps of the transaction creator: a public nonce (its
// secret half kept in the provider's nonce store), a partial signature (which
// uses the secret nonce up and deletes it), and the aggregate signature.
#include <common/script/sign.h>

#include <common/keys/key.h>

#include <algorithm>
#include <cassert>

namespace {
// A null leaf_hash, meaning no script leaf, becomes a default uint256, so signatures with and
// without a leaf share maps keyed by target key and leaf.
uint256 EntryLeaf(const uint256* leaf_hash) { return leaf_hash ? *leaf_hash : uint256{}; }

/** The participant list of the aggregate, when part_pubkey is one of them. */
const std::vector<CPubKey>* ParticipantsWith(const SignatureData& sigdata, const CPubKey& aggregate_pubkey,
                                             const CPubKey& part_pubkey)
{
    // The pointer returned refers into sigdata, so it is good only while that map entry stays in
    // place. Null covers both an unknown aggregate and a part_pubkey outside its list.
    const auto it = sigdata.m_musig2_participants.find(aggregate_pubkey);
    if (it == sigdata.m_musig2_participants.end()) return nullptr;
    if (std::find(it->second.begin(), it->second.end(), part_pubkey) == it->second.end()) return nullptr;
    return &it->second;
}
} // namespace

// Returns an empty vector on failure. The secret half is stored only after every lookup and the
// generation have succeeded, so a failed call leaves nothing new in the provider's nonce store.
std::vector<uint8_t> MutableTransactionSignatureCreator::CreateMuSig2Nonce(
    const SigningProvider& provider, const CPubKey& aggregate_pubkey, const CPubKey& target_pubkey,
    const CPubKey& part_pubkey, const uint256* leaf_hash, const uint256* /*merkle_root*/,
    SigVersion sigversion, const SignatureData& sigdata) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    if (!provider.LookupKey(part_pubkey.ComputeKeyID(), key)) return {};
    const std::vector<CPubKey>* participants = ParticipantsWith(sigdata, aggregate_pubkey, part_pubkey);
    if (!participants) return {};
    const std::optional<uint256> sighash = ComputeSchnorrSighash(leaf_hash, sigversion);
    if (!sighash) return {};
    MuSig2SecNonce secnonce;
    std::vector<uint8_t> pubnonce =
        GenerateMuSig2Nonce(secnonce, *sighash, key, aggregate_pubkey, *participants);
    if (pubnonce.empty()) return {};
    // The session id binds the secret to the target key, the participant, the sighash and the
    // public nonce. CreateMuSig2PartialSig recomputes it from its own inputs, so if the
    // transaction has changed since, the sighash and with it the id differ, and this secret is not
    // found.
    provider.SetMuSig2SecNonce(ComputeMuSig2SessionId(target_pubkey, part_pubkey, *sighash, pubnonce),
                               std::move(secnonce));
    return pubnonce;
}

// Second step: needs the public nonces of all participants in sigdata and the secret stored by
// CreateMuSig2Nonce. partial_sig is written only when signing succeeds.
bool MutableTransactionSignatureCreator::CreateMuSig2PartialSig(
    const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
    const CPubKey& target_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
    const std::vector<MuSig2Tweak>& tweaks, SigVersion sigversion, const SignatureData& sigdata) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    if (!provider.LookupKey(part_pubkey.ComputeKeyID(), key)) return false;
    const std::vector<CPubKey>* participants = ParticipantsWith(sigdata, aggregate_pubkey, part_pubkey);
    if (!participants) return false;
    // A partial signature depends on the combined nonce, so one is made only when the counts
    // match: with three participants and two nonces, this returns false.
    const auto nonces = sigdata.m_musig2_pubnonces.find({target_pubkey, EntryLeaf(leaf_hash)});
    if (nonces == sigdata.m_musig2_pubnonces.end() || nonces->second.size() != participants->size())
        return false;
    const std::optional<uint256> sighash = ComputeSchnorrSighash(leaf_hash, sigversion);
    if (!sighash) return false;
    const auto own_nonce = nonces->second.find(part_pubkey);
    if (own_nonce == nonces->second.end()) return false;
    const uint256 session_id =
        ComputeMuSig2SessionId(target_pubkey, part_pubkey, *sighash, own_nonce->second);
    // The secret nonce is used through a reference into the store, not a copy, so that signing
    // invalidates the stored object itself.
    auto secnonce = provider.LookupMuSig2SecNonce(session_id);
    if (!secnonce || !secnonce->get().IsValid()) return false;
    const std::optional<uint256> sig = ComputeMuSig2PartialSig(*sighash, key, aggregate_pubkey, *participants,
                                                               nonces->second, secnonce->get(), tweaks);
    if (!sig) return false;
    partial_sig = *sig;
    // Signing must have used the nonce up. Two different signatures made with one secret nonce
    // would reveal the private key, hence the check here and the deletion that follows.
    assert(!secnonce->get().IsValid());
    provider.DeleteMuSig2SecNonce(session_id);
    return true;
}

bool MutableTransactionSignatureCreator::CreateMuSig2AggregateSig(
    const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig, const CPubKey& aggregate_pubkey,
    const CPubKey& target_pubkey, const uint256* leaf_hash, const std::vector<MuSig2Tweak>& tweaks,
    SigVersion sigversion, const SignatureData& sigdata) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    // Without this test, an empty participant list would match empty nonce and signature maps in
    // the size comparison below.
    if (participants.empty()) return false;
    // One key serves both maps, so the nonces and partial signatures come from the same target key
    // and leaf.
    const std::pair<CPubKey, uint256> entry{target_pubkey, EntryLeaf(leaf_hash)};
    const auto nonces = sigdata.m_musig2_pubnonces.find(entry);
    const auto partials = sigdata.m_musig2_partial_sigs.find(entry);
    if (nonces == sigdata.m_musig2_pubnonces.end() || partials == sigdata.m_musig2_partial_sigs.end())
        return false;
    if (nonces->second.size() != participants.size() || partials->second.size() != participants.size())
        return false;
    const std::optional<uint256> sighash = ComputeSchnorrSighash(leaf_hash, sigversion);
    if (!sighash) return false;
    std::optional<std::vector<uint8_t>> result = AggregateMuSig2Signature(
        participants, aggregate_pubkey, tweaks, *sighash, nonces->second, partials->second);
    if (!result) return false;
    sig = std::move(*result);
    // The default hash type is implied by a bare 64-byte Schnorr signature. Any other type is
    // appended as one byte, giving 65; SIGHASH_ALL, for example, adds 0x01.
    if (m_hash_type != SIGHASH_DEFAULT) sig.push_back(static_cast<uint8_t>(m_hash_type));
    return true;
}
