/*
 * Folds the records that several copies of one partially signed transaction have gathered into the
 * first copy. CombinePSBTList copies the first list element and passes the others to
 * PartiallySignedTransaction::Merge, which compares identity and version before it changes
 * anything, then hands inputs and outputs to their own Merge. Single values are taken only where
 * the receiver has none, while map and set entries are added record by record. Leaf scripts,
 * extended keys and the modifiable flags follow rules of their own, because a plain union would
 * put one key under two owners or restore a permission that one copy lacks.
 */
#include <common/script/psbt_combine.h>

#include <common/script/map_merge.h>
#include <common/script/psbt_map.h>
#include <util/base/check.h>

#include <set>
#include <utility>
#include <vector>

namespace {

//! Copies `from` when this record's value is absent.
template<typename T> void TakeOver(T& into, const T& from, bool into_absent)
{
    // The caller works out absence, since it differs by type: a null pointer, an empty script,
    // IsNull(). If both sides are absent, one absent value replaces another, so testing the
    // receiver alone is enough.
    if (into_absent) into = from;
}

template<typename T> void TakeOverOptional(std::optional<T>& into, const std::optional<T>& from)
{
    if (!into && from) into = from;
}

//! Adds the other's control blocks that this record holds under no leaf
//! script yet: the format keys these records by control block, so each may
//! sit under one leaf script only.
void MergeLeafScripts(decltype(PSBTInputDetails::m_taproot_leaf_scripts)& into,
                      const decltype(PSBTInputDetails::m_taproot_leaf_scripts)& from)
{
    std::set<std::vector<unsigned char>> held;
    for (const auto& [leaf, control_blocks] : into)
        held.insert(control_blocks.begin(), control_blocks.end());
    for (const auto& [leaf, control_blocks] : from) {
        for (const std::vector<unsigned char>& control_block : control_blocks) {
            // The insert both tests and records, so a control block repeated within `from` is also
            // taken once. With block C held under leaf A and offered under leaf B, this skips it
            // before `into[leaf]` could create an empty entry for B.
            if (!held.insert(control_block).second) continue;
            into[leaf].insert(control_block);
        }
    }
}

// The SIGHASH_SINGLE bit marks a condition and survives if either side has it; the other bits are
// permissions and survive only if both sides have them. If one side has just the SINGLE bit and
// the other just a permission bit, the result is the SINGLE bit alone.
std::optional<uint8_t> CombineModifiable(std::optional<uint8_t> a, std::optional<uint8_t> b)
{
    if (!a && !b) return std::nullopt;
    // An absent field counts as no permissions, so merging a permission bit with an absent field
    // gives a present 0, not nullopt.
    const uint8_t f{a.value_or(0)};
    const uint8_t g{b.value_or(0)};
    uint8_t combined = f & g & ~PSBT_TXMOD_SIGHASH_SINGLE;
    if ((f | g) & PSBT_TXMOD_SIGHASH_SINGLE) combined |= PSBT_TXMOD_SIGHASH_SINGLE;
    return combined;
}

//! The rarely held fields, merged by the same rules.
void MergeDetails(PSBTInputDetails& into, const PSBTInputDetails& other)
{
    AddCountedRecords(into.m_partial_sigs, other.m_partial_sigs);
    AddCountedRecords(into.m_ripemd160_preimages, other.m_ripemd160_preimages);
    AddCountedRecords(into.m_sha256_preimages, other.m_sha256_preimages);
    AddCountedRecords(into.m_hash160_preimages, other.m_hash160_preimages);
    AddCountedRecords(into.m_hash256_preimages, other.m_hash256_preimages);
    AddCountedRecords(into.m_vip32_keypaths, other.m_vip32_keypaths);
    AddCountedRecords(into.m_proprietary, other.m_proprietary);
    AddCountedRecords(into.m_unknown, other.m_unknown);
    AddCountedRecords(into.m_taproot_script_path_sigs, other.m_taproot_script_path_sigs);
    MergeLeafScripts(into.m_taproot_leaf_scripts, other.m_taproot_leaf_scripts);
    AddCountedRecords(into.m_taproot_vip32_keypaths, other.m_taproot_vip32_keypaths);

    TakeOver(into.m_redeem_script, other.m_redeem_script, into.m_redeem_script.empty());
    TakeOver(into.m_witness_script, other.m_witness_script, into.m_witness_script.empty());
    TakeOver(into.m_final_script_sig, other.m_final_script_sig, into.m_final_script_sig.empty());
    TakeOver(into.m_final_script_witness, other.m_final_script_witness, into.m_final_script_witness.IsNull());
    TakeOver(into.m_taproot_key_path_sig, other.m_taproot_key_path_sig, into.m_taproot_key_path_sig.empty());
    // This type's absent value is the default-constructed key, so that is what is compared.
    TakeOver(into.m_taproot_internal_key, other.m_taproot_internal_key,
             into.m_taproot_internal_key == XOnlyPubKey{});
    TakeOver(into.m_taproot_merkle_root, other.m_taproot_merkle_root, into.m_taproot_merkle_root.IsNull());

    AddCountedRecords(into.m_musig2_participants, other.m_musig2_participants);
    // These maps are nested: aggregate key and leaf hash outside, participant inside. Adding by
    // outer key alone would drop a second signer's entry whenever the group already exists.
    AddNestedEntries(into.m_musig2_pubnonces, other.m_musig2_pubnonces);
    AddNestedEntries(into.m_musig2_partial_sigs, other.m_musig2_partial_sigs);
}

} // namespace

// The previous txid, output index and version are left alone; the transaction's Merge has already
// compared ids and versions.
void PSBTInput::Merge(const PSBTInput& other)
{
    TakeOver(m_non_witness_utxo, other.m_non_witness_utxo, !m_non_witness_utxo);
    TakeOver(m_witness_utxo, other.m_witness_utxo, m_witness_utxo.IsNull());
    TakeOverOptional(m_sighash_type, other.m_sighash_type);
    TakeOverOptional(m_sequence, other.m_sequence);
    TakeOverOptional(m_required_time_locktime, other.m_required_time_locktime);
    TakeOverOptional(m_required_height_locktime, other.m_required_height_locktime);
    // Testing the other side first avoids allocating details here when there is nothing to merge.
    if (other.m_details) MergeDetails(MutableDetails(), *other.m_details);
}

void PSBTOutput::Merge(const PSBTOutput& other)
{
    AddCountedRecords(m_vip32_keypaths, other.m_vip32_keypaths);
    AddCountedRecords(m_proprietary, other.m_proprietary);
    AddCountedRecords(m_unknown, other.m_unknown);
    AddCountedRecords(m_taproot_vip32_keypaths, other.m_taproot_vip32_keypaths);

    TakeOver(m_redeem_script, other.m_redeem_script, m_redeem_script.empty());
    TakeOver(m_witness_script, other.m_witness_script, m_witness_script.empty());
    TakeOver(m_taproot_internal_key, other.m_taproot_internal_key, m_taproot_internal_key == XOnlyPubKey{});
    TakeOver(m_taproot_tree, other.m_taproot_tree, m_taproot_tree.empty());

    AddCountedRecords(m_musig2_participants, other.m_musig2_participants);
}

void PartiallySignedTransaction::MergeGlobalData(const PartiallySignedTransaction& other)
{
    // One index of every extended key held under any origin: the set order
    // (public key, then chain code) is the equality that counts, and each
    // test costs a logarithm instead of a walk over every origin.
    std::set<ExtPubKey> held;
    for (const auto& [origin, xpubs] : m_xpubs)
        held.insert(xpubs.begin(), xpubs.end());
    for (const auto& [origin, xpubs] : other.m_xpubs) {
        for (const ExtPubKey& xpub : xpubs) {
            // Counted before the duplicate test, so repeated keys also count towards the record
            // check.
            CountPSBTRecord();
            if (!held.insert(xpub).second) continue;
            m_xpubs[origin].insert(xpub);
        }
    }
}

bool PartiallySignedTransaction::Merge(const PartiallySignedTransaction& other)
{
    const std::optional<Txid> id{GetUniqueId()};
    const std::optional<Txid> other_id{other.GetUniqueId()};
    // A missing id on either side is a refusal too. Both refusals come before the first change, so
    // a false return leaves this object as it was.
    if (!id || !other_id || *id != *other_id) return false;
    if (GetVersion() != other.GetVersion()) return false;

    // The bound comes from this object but also indexes the other's vector, so the loop relies on
    // the id comparison above having established equal counts.
    for (size_t i{0}; i < inputs.size(); ++i) {
        CountPSBTRecord();
        inputs[i].Merge(other.inputs[i]);
    }
    for (size_t i{0}; i < outputs.size(); ++i) {
        CountPSBTRecord();
        outputs[i].Merge(other.outputs[i]);
    }
    MergeGlobalData(other);
    TakeOverOptional(m_fallback_locktime, other.m_fallback_locktime);
    // Assigned even when this side has a value, because the other copy can withdraw permissions.
    m_tx_modifiable = CombineModifiable(m_tx_modifiable, other.m_tx_modifiable);
    AddCountedRecords(m_proprietary, other.m_proprietary);
    AddCountedRecords(m_unknown, other.m_unknown);
    return true;
}

std::optional<PartiallySignedTransaction>
CombinePSBTList(const std::vector<PartiallySignedTransaction>& psbts)
{
    Assert(!psbts.empty());
    PartiallySignedTransaction combined{psbts.front()};
    for (size_t i{1}; i < psbts.size(); ++i) {
        // Each copy is compared with the accumulated result; the first refusal discards everything
        // merged so far.
        if (!combined.Merge(psbts[i])) return std::nullopt;
    }
    return combined;
}
