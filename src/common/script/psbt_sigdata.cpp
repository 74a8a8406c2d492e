// Moving data between the PSBT records and the signing record
// SignatureData, in both directions, for inputs and outputs.
#include <common/script/map_merge.h>
#include <common/script/psbt.h>
#include <common/script/psbt_output.h>
#include <common/script/sign.h>
#include <consensus/serialize/hash.h>
#include <util/base/check.h>

#include <span>
#include <vector>

namespace {

//! Preimages keyed by a fixed-size hash to preimages keyed by its bytes.
template<typename Hash>
void AddPreimagesAsBytes(std::map<std::vector<unsigned char>, std::vector<unsigned char>>& into,
                         const std::map<Hash, std::vector<unsigned char>>& from)
{
    // An entry already present under the same hash bytes is kept, because emplace does not
    // replace.
    for (const auto& [hash, preimage] : from)
        into.emplace(std::vector<unsigned char>(hash.begin(), hash.end()), preimage);
}

//! The reverse; the signing code records only hashes of the right size.
template<typename Hash>
void AddPreimagesAsHashes(std::map<Hash, std::vector<unsigned char>>& into,
                          const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& from)
{
    for (const auto& [bytes, preimage] : from) {
        // The hash constructor takes exactly Hash::size() bytes, so a key of another length is
        // passed over: a 20-byte key is skipped when Hash is a 32-byte type.
        if (bytes.size() != Hash::size()) continue;
        into.emplace(Hash{std::span<const uint8_t>{bytes}}, preimage);
    }
}

// Files the keys by key ID, the form in which a script such as pay-to-pubkey-hash names them. The
// full key stays in the value, since it cannot be got back from its hash.
void AddKnownPubkeys(SignatureData& sigdata, const std::map<CPubKey, KeyOrigin>& keypaths)
{
    for (const auto& [pubkey, origin] : keypaths)
        sigdata.m_known_pubkeys.emplace(pubkey.ComputeKeyID(), std::make_pair(pubkey, origin));
}

// The inverse of AddKnownPubkeys: the key ID is dropped, as it can be recomputed from the key. An
// origin the record already has for a key is not replaced.
void TakeKnownPubkeys(std::map<CPubKey, KeyOrigin>& keypaths, const SignatureData& sigdata)
{
    for (const auto& [key_id, pubkey_origin] : sigdata.m_known_pubkeys)
        keypaths.emplace(pubkey_origin.first, pubkey_origin.second);
}

void AddTaprootKnownPubkeys(SignatureData& sigdata,
                            const std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>>& keypaths)
{
    for (const auto& [xonly, leaves_origin] : keypaths) {
        sigdata.m_taproot_known_pubkeys.emplace(xonly, leaves_origin);
        // This ID is the Hash160 of the 32 x-only bytes, without the parity byte of a compressed
        // key, so it differs from the ID AddKnownPubkeys gives the same key. It leads from a key
        // hash in a script back to the x-only key.
        sigdata.m_taproot_pubkeys_by_id.emplace(
            CKeyID{Hash160(std::span<const unsigned char>{xonly.begin(), 32})}, xonly);
    }
}

} // namespace

// Loads the record so that a script producer can carry on from it. Final data cuts the work short:
// once either final part is present, the partial fields are not copied.
void PSBTInput::FillSignatureData(SignatureData& sigdata) const
{
    // A record without details holds no signing data and no final data.
    if (!m_details) return;
    const PSBTInputDetails& details{*m_details};
    if (!details.m_final_script_sig.empty()) {
        sigdata.m_script_sig = details.m_final_script_sig;
        sigdata.m_complete = true;
    }
    if (!details.m_final_script_witness.IsNull()) {
        sigdata.m_script_witness = details.m_final_script_witness;
        sigdata.m_complete = true;
    }
    if (sigdata.m_complete) return;

    AddEntries(sigdata.m_signatures, details.m_partial_sigs);
    if (!details.m_redeem_script.empty()) sigdata.m_redeem_script = details.m_redeem_script;
    if (!details.m_witness_script.empty()) sigdata.m_witness_script = details.m_witness_script;
    AddKnownPubkeys(sigdata, details.m_vip32_keypaths);
    if (!details.m_taproot_key_path_sig.empty())
        sigdata.m_taproot_key_path_sig = details.m_taproot_key_path_sig;
    AddEntries(sigdata.m_taproot_script_path_sigs, details.m_taproot_script_path_sigs);
    // All zero stands for an absent key, so it must not overwrite one that sigdata already has.
    if (details.m_taproot_internal_key != XOnlyPubKey{})
        sigdata.m_taproot_spend_data.internal_key = details.m_taproot_internal_key;
    if (!details.m_taproot_merkle_root.IsNull())
        sigdata.m_taproot_spend_data.merkle_root = details.m_taproot_merkle_root;
    AddEntries(sigdata.m_taproot_spend_data.scripts, details.m_taproot_leaf_scripts);
    AddTaprootKnownPubkeys(sigdata, details.m_taproot_vip32_keypaths);
    AddPreimagesAsBytes(sigdata.m_ripemd160_preimages, details.m_ripemd160_preimages);
    AddPreimagesAsBytes(sigdata.m_sha256_preimages, details.m_sha256_preimages);
    AddPreimagesAsBytes(sigdata.m_hash160_preimages, details.m_hash160_preimages);
    AddPreimagesAsBytes(sigdata.m_hash256_preimages, details.m_hash256_preimages);
    AddEntries(sigdata.m_musig2_participants, details.m_musig2_participants);
    AddNestedEntries(sigdata.m_musig2_pubnonces, details.m_musig2_pubnonces);
    AddNestedEntries(sigdata.m_musig2_partial_sigs, details.m_musig2_partial_sigs);
}

void PSBTInput::FromSignatureData(const SignatureData& sigdata)
{
    PSBTInputDetails& details{MutableDetails()};
    if (sigdata.m_complete) {
        // Once final data exists, these partial fields have served their purpose. A spend may fill
        // just one of the two final parts, for example a native witness spend that leaves
        // scriptSig empty, so an empty part does not wipe what the record holds.
        details.m_partial_sigs.clear();
        details.m_vip32_keypaths.clear();
        details.m_redeem_script.clear();
        details.m_witness_script.clear();
        if (!sigdata.m_script_sig.empty()) details.m_final_script_sig = sigdata.m_script_sig;
        if (!sigdata.m_script_witness.IsNull()) details.m_final_script_witness = sigdata.m_script_witness;
        return;
    }
    AddEntries(details.m_partial_sigs, sigdata.m_signatures);
    // Scripts fill a gap and do not replace one the record has. The taproot signature, internal
    // key and merkle root below do replace, if sigdata holds a value.
    if (details.m_redeem_script.empty()) details.m_redeem_script = sigdata.m_redeem_script;
    if (details.m_witness_script.empty()) details.m_witness_script = sigdata.m_witness_script;
    TakeKnownPubkeys(details.m_vip32_keypaths, sigdata);
    if (!sigdata.m_taproot_key_path_sig.empty())
        details.m_taproot_key_path_sig = sigdata.m_taproot_key_path_sig;
    AddEntries(details.m_taproot_script_path_sigs, sigdata.m_taproot_script_path_sigs);
    const TaprootSpendData& spend{sigdata.m_taproot_spend_data};
    if (spend.internal_key != XOnlyPubKey{}) details.m_taproot_internal_key = spend.internal_key;
    if (!spend.merkle_root.IsNull()) details.m_taproot_merkle_root = spend.merkle_root;
    AddEntries(details.m_taproot_leaf_scripts, spend.scripts);
    AddEntries(details.m_taproot_vip32_keypaths, sigdata.m_taproot_known_pubkeys);
    AddEntries(details.m_musig2_participants, sigdata.m_musig2_participants);
    AddNestedEntries(details.m_musig2_pubnonces, sigdata.m_musig2_pubnonces);
    AddNestedEntries(details.m_musig2_partial_sigs, sigdata.m_musig2_partial_sigs);
    AddPreimagesAsHashes(details.m_ripemd160_preimages, sigdata.m_ripemd160_preimages);
    AddPreimagesAsHashes(details.m_sha256_preimages, sigdata.m_sha256_preimages);
    AddPreimagesAsHashes(details.m_hash160_preimages, sigdata.m_hash160_preimages);
    AddPreimagesAsHashes(details.m_hash256_preimages, sigdata.m_hash256_preimages);
}

void PSBTOutput::FillSignatureData(SignatureData& sigdata) const
{
    if (!m_redeem_script.empty()) sigdata.m_redeem_script = m_redeem_script;
    if (!m_witness_script.empty()) sigdata.m_witness_script = m_witness_script;
    AddKnownPubkeys(sigdata, m_vip32_keypaths);
    // Without a valid internal key there is nothing to tweak into an output key, so the tree is
    // then left out of the spend data.
    if (!m_taproot_tree.empty() && m_taproot_internal_key.IsFullyValid()) {
        TaprootBuilder builder;
        // The order of the leaves matters, as the builder derives the shape of the tree from the
        // depths: 1, 2, 2 joins the two leaves at depth 2 into a branch, which then pairs with the
        // leaf at depth 1 to form the root. Tracking keeps the scripts for BuildSpendData.
        for (const auto& [depth, leaf_version, script] : m_taproot_tree)
            builder.AddLeaf(depth, script, leaf_version, /*track=*/true);
        // Whoever fills m_taproot_tree must supply a whole tree: depths 1, 2 alone leave an open
        // branch and fail here. Finish needs a single root.
        Assert(builder.IsComplete());
        builder.Finish(m_taproot_internal_key);
        sigdata.m_taproot_spend_data.internal_key = m_taproot_internal_key;
        sigdata.m_taproot_spend_data.Merge(builder.BuildSpendData());
        // Handed on so that FromSignatureData can read the leaves back from it.
        sigdata.m_taproot_builder = builder;
    }
    AddTaprootKnownPubkeys(sigdata, m_taproot_vip32_keypaths);
    AddEntries(sigdata.m_musig2_participants, m_musig2_participants);
}

void PSBTOutput::FromSignatureData(const SignatureData& sigdata)
{
    if (m_redeem_script.empty()) m_redeem_script = sigdata.m_redeem_script;
    if (m_witness_script.empty()) m_witness_script = sigdata.m_witness_script;
    TakeKnownPubkeys(m_vip32_keypaths, sigdata);
    if (sigdata.m_taproot_spend_data.internal_key != XOnlyPubKey{}) {
        m_taproot_internal_key = sigdata.m_taproot_spend_data.internal_key;
    }
    if (sigdata.m_taproot_builder) {
        auto leaves{sigdata.m_taproot_builder->ListLeafTuples()};
        // An empty list would erase a tree the record already has.
        if (!leaves.empty()) m_taproot_tree = std::move(leaves);
    }
    AddEntries(m_taproot_vip32_keypaths, sigdata.m_taproot_known_pubkeys);
    AddEntries(m_musig2_participants, sigdata.m_musig2_participants);
}
