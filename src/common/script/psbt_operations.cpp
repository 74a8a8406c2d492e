// The creator and updater operations on a partially signed transaction:
// building one from a transaction, its lock time, its unsigned transaction
// and identity, appending inputs and outputs, and the input tests.
#include <common/script/psbt_transaction.h>

#include <consensus/script/interpreter.h>
#include <util/base/check.h>

#include <algorithm>
#include <utility>

// Each input takes only the outpoint and sequence from the transaction, and each output only the
// amount and script. Script signatures and witnesses in `tx` are not carried over, so a signed
// transaction yields an unsigned PSBT.
PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& tx, uint32_t version)
    : m_version{version}, m_tx_version{tx.version}, m_fallback_locktime{tx.nLockTime}
{
    Assert(version == 0 || version == 2);
    for (const CTxIn& in : tx.vin)
        inputs.emplace_back(GetVersion(), in.prevout.hash, in.prevout.n, in.nSequence);
    for (const CTxOut& out : tx.vout)
        outputs.emplace_back(GetVersion(), out.nValue, out.scriptPubKey);
}

namespace {

//! The lock-time requirements of a set of inputs: which kinds are still
//! possible and the largest value of each.
struct LockTimeRequirements
{
    bool time_possible{true};
    bool height_possible{true};
    uint32_t time{0};
    uint32_t height{0};

    //! Folds one input in; false when both kinds have become impossible.
    bool Add(const PSBTInput& input)
    {
        // An input naming just one kind rules out the other, while one naming both or neither
        // rules out nothing. For example, an input requiring only time 1700000000 clears
        // height_possible; a second requiring only height 800000 then clears time_possible, and
        // Add returns false.
        const auto& time_req{input.m_required_time_locktime};
        const auto& height_req{input.m_required_height_locktime};
        if (time_req && !height_req) height_possible = false;
        if (height_req && !time_req) time_possible = false;
        if (time_req) time = std::max(time, *time_req);
        if (height_req) height = std::max(height, *height_req);
        return time_possible || height_possible;
    }

    uint32_t Result(std::optional<uint32_t> fallback) const
    {
        // Height wins when both kinds remain possible. A maximum of zero means no input set a
        // requirement of that kind. With one input requiring time 1600000000 and height 700000 and
        // another only height 710000, time is ruled out and the result is 710000.
        if (height_possible && height != 0) return height;
        if (time_possible && time != 0) return time;
        return fallback.value_or(0);
    }
};

} // namespace

std::optional<uint32_t> PartiallySignedTransaction::ComputeTimeLock() const
{
    // Below version 2 the inputs' own requirements are not consulted, so this branch always yields
    // a value.
    if (GetVersion() < 2) return m_fallback_locktime.value_or(0);
    LockTimeRequirements requirements;
    for (const PSBTInput& input : inputs) {
        // Nullopt means that no single lock time satisfies the inputs, which callers must keep
        // apart from a valid lock time of 0.
        if (!requirements.Add(input)) return std::nullopt;
    }
    return requirements.Result(m_fallback_locktime);
}

std::optional<CMutableTransaction> PartiallySignedTransaction::BuildUnsignedTx() const
{
    const std::optional<uint32_t> locktime{ComputeTimeLock()};
    if (!locktime) return std::nullopt;
    CMutableTransaction tx;
    tx.version = m_tx_version;
    tx.nLockTime = *locktime;
    tx.vin.reserve(inputs.size());
    for (const PSBTInput& input : inputs) {
        CTxIn in{input.GetOutPoint()};
        // An input without a stated sequence counts as final.
        in.nSequence = input.m_sequence.value_or(CTxIn::SEQUENCE_FINAL);
        tx.vin.push_back(std::move(in));
    }
    tx.vout.reserve(outputs.size());
    for (const PSBTOutput& output : outputs)
        tx.vout.emplace_back(output.m_amount, output.m_script);
    return tx;
}

std::optional<Txid> PartiallySignedTransaction::GetUniqueId() const
{
    std::optional<CMutableTransaction> tx{BuildUnsignedTx()};
    if (!tx) return std::nullopt;
    // Version 2 lets sequences change while the PSBT is built.
    if (m_version && *m_version > 1) {
        // With sequences zeroed, two copies that differ only in them get the same id. The computed
        // lock time stays in the hash, so a requirement that changes it changes the id too.
        for (CTxIn& in : tx->vin)
            in.nSequence = 0;
    }
    return tx->ComputeTxid();
}

namespace {
// Scans the whole list, so joining many inputs one by one this way takes quadratic time; passing a
// PSBTInputIndex avoids that.
bool HoldsOutpoint(const std::vector<PSBTInput>& inputs, const COutPoint& outpoint)
{
    return std::any_of(inputs.begin(), inputs.end(),
                       [&](const PSBTInput& existing) { return existing.GetOutPoint() == outpoint; });
}
} // namespace

// A `joined` index must have been built from this PSBT and told of each input added since, or
// duplicates go unnoticed. The copy of the input is made only after the version and duplicate
// tests pass.
bool PartiallySignedTransaction::AppendInput(const PSBTInput& input, PSBTInputIndex* joined)
{
    if (input.m_psbt_version != GetVersion()) return false;
    const COutPoint outpoint{input.GetOutPoint()};
    if (joined ? joined->Contains(outpoint) : HoldsOutpoint(inputs, outpoint)) return false;
    if (!AppendInputByVersion(PSBTInput{input})) return false;
    if (joined) joined->AddLast();
    return true;
}

// A refused input is left intact: AppendInputByVersion receives a reference and moves from it only
// when it pushes it onto the list.
bool PartiallySignedTransaction::AppendInput(PSBTInput&& input, PSBTInputIndex* joined)
{
    if (input.m_psbt_version != GetVersion()) return false;
    const COutPoint outpoint{input.GetOutPoint()};
    if (joined ? joined->Contains(outpoint) : HoldsOutpoint(inputs, outpoint)) return false;
    if (!AppendInputByVersion(std::move(input))) return false;
    if (joined) joined->AddLast();
    return true;
}

bool PartiallySignedTransaction::AppendInputByVersion(PSBTInput&& input)
{
    if (GetVersion() < 2) {
        inputs.push_back(std::move(input));
        PSBTInput& added{inputs.back()};
        // An input without details has no signature data to clear.
        if (added.HasDetails()) {
            PSBTInputDetails& details{added.MutableDetails()};
            details.m_partial_sigs.clear();
            details.m_final_script_sig.clear();
            details.m_final_script_witness.SetNull();
        }
        return true;
    }
    // Absent modifiable flags refuse the input just as a cleared inputs bit does.
    if (!m_tx_modifiable || !(*m_tx_modifiable & PSBT_TXMOD_INPUTS)) return false;
    // An input with no requirement cannot alter the computed lock time, so the compatibility and
    // signature tests below are not needed for it.
    if (!input.m_required_time_locktime && !input.m_required_height_locktime) {
        inputs.push_back(std::move(input));
        return true;
    }
    // Existing inputs that already conflict refuse the new one. The value is also the baseline for
    // the signature test at the end.
    const std::optional<uint32_t> current{ComputeTimeLock()};
    if (!current) return false;

    // The new input's requirements are the candidates; every existing input
    // must stay compatible with one of them.
    bool time_possible{input.m_required_time_locktime.has_value()};
    bool height_possible{input.m_required_height_locktime.has_value()};
    uint32_t time{input.m_required_time_locktime.value_or(0)};
    uint32_t height{input.m_required_height_locktime.value_or(0)};
    bool signed_psbt{false};
    for (const PSBTInput& existing : inputs) {
        const auto& time_req{existing.m_required_time_locktime};
        const auto& height_req{existing.m_required_height_locktime};
        // An existing input that names both kinds fits either candidate, so it only raises the
        // maxima; one naming a single kind eliminates the other, and the append fails if that was
        // the last candidate left.
        if (time_req && height_req) {
            if (time_possible) time = std::max(time, *time_req);
            if (height_possible) height = std::max(height, *height_req);
        } else if (time_req) {
            height_possible = false;
            if (!time_possible) return false;
            time = std::max(time, *time_req);
        } else if (height_req) {
            time_possible = false;
            if (!height_possible) return false;
            height = std::max(height, *height_req);
        }
        if (PSBTInputHasSignatures(existing)) signed_psbt = true;
    }
    // Uses the same preference as LockTimeRequirements::Result, so that the comparison with
    // `current` is meaningful. If a signed PSBT stands at height 700000, a new input requiring
    // height 710000 would raise the lock time and is refused, while one requiring 690000 leaves it
    // at 700000 and is accepted.
    uint32_t new_locktime;
    if (height_possible && height != 0) {
        new_locktime = height;
    } else if (time_possible && time != 0) {
        new_locktime = time;
    } else {
        new_locktime = m_fallback_locktime.value_or(0);
    }
    // A signature commits to the lock time.
    if (signed_psbt && new_locktime != *current) return false;
    inputs.push_back(std::move(input));
    return true;
}

// Version 2 needs the flags present with the outputs bit set. There is no duplicate test, since a
// transaction may pay the same script and amount twice.
bool PartiallySignedTransaction::AcceptsOutput(const PSBTOutput& output) const
{
    if (output.m_psbt_version != GetVersion()) return false;
    return GetVersion() != 2 || (m_tx_modifiable && (*m_tx_modifiable & PSBT_TXMOD_OUTPUTS));
}

bool PartiallySignedTransaction::AppendOutput(const PSBTOutput& output)
{
    if (!AcceptsOutput(output)) return false;
    outputs.push_back(output);
    return true;
}

bool PartiallySignedTransaction::AppendOutput(PSBTOutput&& output)
{
    if (!AcceptsOutput(output)) return false;
    outputs.push_back(std::move(output));
    return true;
}

PSBTInputIndex::PSBTInputIndex(const PartiallySignedTransaction& psbt, size_t more) : m_inputs{psbt.inputs}
{
    // At most about two thirds full, so that probes stay short.
    size_t slots{16};
    while (2 * slots < 3 * (m_inputs.size() + more)) slots *= 2;
    // The size stays a power of two, which lets a mask replace the modulo when probing. For 100
    // inputs and `more` 0, the doubling stops at 256 slots, because 2 * 128 is still below 300.
    m_slots.assign(slots, EMPTY);
    for (size_t i{0}; i < m_inputs.size(); ++i)
        Place(Hash(m_inputs[i].GetOutPoint()), i);
}

// A slot keeps the upper 32 bits of the hash as a tag and the position plus one in its lower 32
// bits, so position 4 is stored as 5. The tag spares most outpoint comparisons, but only the full
// comparison decides. The probe ends because the load limit leaves empty slots.
bool PSBTInputIndex::Contains(const COutPoint& outpoint) const
{
    const size_t hash{Hash(outpoint)};
    const uint64_t tag{static_cast<uint64_t>(hash) >> 32};
    const size_t mask{m_slots.size() - 1};
    for (size_t at{hash & mask};; at = (at + 1) & mask) {
        const uint64_t slot{m_slots[at]};
        if (slot == EMPTY) return false;
        if ((slot >> 32) == tag && m_inputs[(slot & 0xffffffff) - 1].GetOutPoint() == outpoint) return true;
    }
}

// Call this after the input has been pushed, as it files the last element of the list. Growth
// comes first to keep the load limit: with 16 slots ten entries fit, and the eleventh doubles the
// table, since 33 exceeds 32.
void PSBTInputIndex::AddLast()
{
    if (3 * (m_count + 1) > 2 * m_slots.size()) Grow();
    Place(Hash(m_inputs.back().GetOutPoint()), m_inputs.size() - 1);
}

void PSBTInputIndex::Place(size_t hash, size_t position)
{
    const size_t mask{m_slots.size() - 1};
    size_t at{hash & mask};
    while (m_slots[at] != EMPTY)
        at = (at + 1) & mask;
    m_slots[at] = (static_cast<uint64_t>(hash) >> 32 << 32) | (position + 1);
    ++m_count;
}

void PSBTInputIndex::Grow()
{
    std::vector<uint64_t> old{std::move(m_slots)};
    m_slots.assign(old.size() * 2, EMPTY);
    m_count = 0;
    // A slot holds only half of the hash, so each one is recomputed from the outpoint. Place
    // counts the entries again, hence the reset of m_count.
    for (const uint64_t slot : old) {
        if (slot == EMPTY) continue;
        const size_t position{(slot & 0xffffffff) - 1};
        Place(Hash(m_inputs[position].GetOutPoint()), position);
    }
}

bool PSBTInput::GetSpentOutput(CTxOut& out) const
{
    if (m_non_witness_utxo) {
        // The hash comparison ties the transaction to the outpoint being spent, so its amount and
        // script can be relied on as that output's. A mismatch or an index out of range fails
        // without falling back to the witness UTXO, and leaves `out` unchanged.
        if (m_previous_output_index >= m_non_witness_utxo->vout.size() ||
            m_non_witness_utxo->GetHash() != m_previous_txid) {
            return false;
        }
        out = m_non_witness_utxo->vout[m_previous_output_index];
        return true;
    }
    if (m_witness_utxo.IsNull()) return false;
    out = m_witness_utxo;
    return true;
}

bool PSBTInputHasFinalData(const PSBTInput& input) { return input.IsFinalized(); }

bool PSBTInputHasSignatures(const PSBTInput& input)
{
    const PSBTInputDetails& details{input.Details()};
    return PSBTInputHasFinalData(input) || !details.m_partial_sigs.empty() ||
           !details.m_taproot_key_path_sig.empty() || !details.m_taproot_script_path_sigs.empty() ||
           !details.m_musig2_partial_sigs.empty();
}

// This is all or nothing: the first loop only collects, and any input that fails a test returns
// before a single transaction has been dropped.
void DropRedundantNonWitnessUtxos(PartiallySignedTransaction& psbt)
{
    std::vector<PSBTInput*> holders;
    for (PSBTInput& input : psbt.inputs) {
        int version;
        std::vector<unsigned char> program;
        if (input.m_witness_utxo.IsNull()) return;
        if (!input.m_witness_utxo.scriptPubKey.ExtractWitnessProgram(version, program)) return;
        // A version 0 witness signature commits to its own input's amount but not to the others',
        // so the full previous transactions still matter there. Taproot signatures commit to the
        // amounts of all inputs, unless ANYONECANPAY limits them to their own.
        if (version == 0) return;
        if (input.m_sighash_type && (*input.m_sighash_type & SIGHASH_ANYONECANPAY)) return;
        if (input.m_non_witness_utxo) holders.push_back(&input);
    }
    for (PSBTInput* input : holders)
        input->m_non_witness_utxo.reset();
}

std::string PSBTRoleToString(PSBTRole role)
{
    switch (role) {
    case PSBTRole::CREATOR:
        return "creator";
    case PSBTRole::UPDATER:
        return "updater";
    case PSBTRole::SIGNER:
        return "signer";
    case PSBTRole::FINALIZER:
        return "finalizer";
    case PSBTRole::EXTRACTOR:
        return "extractor";
    }
    Assert(false);
    return {};
}
