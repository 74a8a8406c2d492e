// Signature hashes: the legacy serialization, the witness v0 digest and the
// taproot digest, with the per-transaction precomputation and the midstate
// cache of one checker.
#include <consensus/script/interpreter.h>
#include <consensus/script/interpreter_internal.h>

#include <consensus/serialize/hash.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/serialize.h>
#include <util/base/check.h>

#include <span>

using namespace interpreter_detail;

namespace {

// Built during static initialisation, before any script is checked, and only
// copied afterwards.
const HashWriter HASHER_TAPSIGHASH{MakeTaggedHasher("TapSighash")};

// The low five bits choose the base type, so 0x01 and 0x81 both give 1. A value such as 0x04
// equals neither SIGHASH_SINGLE nor SIGHASH_NONE, and the legacy and v0 code then treats it like
// SIGHASH_ALL.
int32_t BaseType(int32_t hash_type) { return hash_type & 0x1f; }
bool AnyoneCanPay(int32_t hash_type) { return (hash_type & SIGHASH_ANYONECANPAY) != 0; }

/** Writes the BASE script code: every OP_CODESEPARATOR is left out, and the
 *  length prefix is the script size less the separators found. A push that
 *  runs past the end stops the walk; the bytes after the parser's stop are
 *  not written although the prefix counted them. */
void WriteLegacyScriptCode(HashWriter& writer, const CScript& script_code)
{
    // The length prefix goes out before the bytes it counts, so a first walk counts separators and
    // a second one writes.
    CScript::const_iterator it = script_code.begin();
    Opcode opcode;
    unsigned int separators = 0;
    while (ReadScriptOp(it, script_code.end(), opcode, nullptr)) {
        if (opcode == OP_CODESEPARATOR) ++separators;
    }
    // A 10-byte script with two separators gets the prefix 8.
    PutCompactSize(writer, script_code.size() - separators);

    it = script_code.begin();
    // Marks the start of the bytes not yet written; each separator found flushes the stretch
    // before it and restarts it behind itself.
    CScript::const_iterator stretch = it;
    const auto write_range = [&](CScript::const_iterator from, CScript::const_iterator to) {
        const size_t offset = static_cast<size_t>(from - script_code.begin());
        const size_t length = static_cast<size_t>(to - from);
        // Two adjacent separators give an empty stretch, which writes nothing.
        if (length > 0) writer.write(std::as_bytes(std::span{script_code.data() + offset, length}));
    };
    while (ReadScriptOp(it, script_code.end(), opcode, nullptr)) {
        if (opcode == OP_CODESEPARATOR) {
            // The parser already stands behind the one-byte separator, so it - 1 is the
            // separator's own position and the range ends just before it.
            write_range(stretch, it - 1);
            stretch = it;
        }
    }
    if (stretch != script_code.end()) write_range(stretch, it);
}

/** Feeds the legacy serialization of tx, shaped by the hash type, into writer. */
template<class T>
void WriteLegacyTransaction(HashWriter& writer, const CScript& script_code, const T& tx,
                            unsigned int in_index, int32_t hash_type)
{
    const bool anyone_can_pay = AnyoneCanPay(hash_type);
    const bool hash_single = BaseType(hash_type) == SIGHASH_SINGLE;
    const bool hash_none = BaseType(hash_type) == SIGHASH_NONE;

    writer << tx.version;
    // Under SIGHASH_ANYONECANPAY the transaction is hashed as if the signed input were its only
    // one, so others can be added without changing the hash.
    const size_t input_count = anyone_can_pay ? 1 : tx.vin.size();
    PutCompactSize(writer, input_count);
    for (size_t k = 0; k < input_count; ++k) {
        // With in_index 2 and SIGHASH_ANYONECANPAY, the single round k = 0 serializes input 2.
        const unsigned int i = anyone_can_pay ? in_index : static_cast<unsigned int>(k);
        const CTxIn& in = tx.vin[i];
        writer << in.prevout;
        if (i == in_index) {
            WriteLegacyScriptCode(writer, script_code);
        } else {
            // Other inputs get an empty script, so their scriptSigs are not committed to and the
            // inputs can be signed in any order.
            PutCompactSize(writer, 0);
        }
        // Zeroing the other inputs' sequence numbers leaves them free to change under
        // SIGHASH_SINGLE and SIGHASH_NONE.
        if (i != in_index && (hash_single || hash_none)) {
            writer << uint32_t{0};
        } else {
            writer << in.nSequence;
        }
    }

    // SIGHASH_SINGLE cuts the outputs after the one at in_index: input 2 writes three outputs, the
    // first two blank. That output must exist, which ComputeSignatureHash ensures for BASE by
    // returning early otherwise.
    const size_t output_count = hash_none ? 0 : (hash_single ? in_index + 1 : tx.vout.size());
    PutCompactSize(writer, output_count);
    for (size_t i = 0; i < output_count; ++i) {
        if (hash_single && i != in_index) {
            writer << CTxOut{};
        } else {
            writer << tx.vout[i];
        }
    }
    writer << tx.nLockTime;
}

/** Feeds the witness v0 digest of tx, without the hash type, into writer. */
template<class T>
void WriteWitnessV0Digest(HashWriter& writer, const CScript& script_code, const T& tx, unsigned int in_index,
                          int32_t hash_type, const CAmount& amount,
                          const PrecomputedTransactionData* precomputed)
{
    // Data prepared without the v0 part is treated like no data: the hashes are computed here with
    // the same result, at the cost of walking the transaction again.
    const bool ready = precomputed != nullptr && precomputed->m_v0_ready;
    const int32_t base = BaseType(hash_type);
    // A part the hash type does not cover keeps its initial value but is still written below, so
    // the digest has the same layout for every type.
    uint256 prevouts_hash, sequences_hash, outputs_hash;

    if (!AnyoneCanPay(hash_type)) {
        // HashPrevouts and its siblings return a single SHA-256, the form taproot uses; v0 wants
        // the double hash, so the second round is added here.
        prevouts_hash = ready ? precomputed->m_v0_prevouts_hash : Sha256Of32Bytes(HashPrevouts(tx));
    }
    if (!AnyoneCanPay(hash_type) && base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        sequences_hash = ready ? precomputed->m_v0_sequences_hash : Sha256Of32Bytes(HashSequences(tx));
    }
    if (base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        outputs_hash = ready ? precomputed->m_v0_outputs_hash : Sha256Of32Bytes(HashOutputs(tx));
    } else if (base == SIGHASH_SINGLE && in_index < tx.vout.size()) {
        // SIGHASH_SINGLE commits to the one output at the input's own index. If there is none,
        // outputs_hash keeps its initial value and the digest is still computed, unlike the legacy
        // case.
        HashWriter single;
        single << tx.vout[in_index];
        outputs_hash = single.GetHash();
    }

    // The field order is a consensus rule. Unlike the legacy form, the script code goes in whole,
    // with any OP_CODESEPARATOR it holds.
    writer << tx.version << prevouts_hash << sequences_hash << tx.vin[in_index].prevout << script_code
           << amount << tx.vin[in_index].nSequence << outputs_hash << tx.nLockTime;
}

} // namespace

template<class T> uint256 HashPrevouts(const T& tx)
{
    HashWriter writer;
    for (const auto& in : tx.vin)
        writer << in.prevout;
    return writer.GetSingleSha256();
}

template<class T> uint256 HashSequences(const T& tx)
{
    HashWriter writer;
    for (const auto& in : tx.vin)
        writer << in.nSequence;
    return writer.GetSingleSha256();
}

template<class T> uint256 HashOutputs(const T& tx)
{
    HashWriter writer;
    for (const auto& out : tx.vout)
        writer << out;
    return writer.GetSingleSha256();
}

// Takes the outputs being spent, in the order of the inputs that spend them; another order gives
// another hash.
uint256 HashSpentAmounts(const std::vector<CTxOut>& outputs)
{
    HashWriter writer;
    for (const auto& out : outputs)
        writer << out.nValue;
    return writer.GetSingleSha256();
}

uint256 HashSpentScripts(const std::vector<CTxOut>& outputs)
{
    HashWriter writer;
    for (const auto& out : outputs)
        writer << out.scriptPubKey;
    return writer.GetSingleSha256();
}

template<class T> PrecomputedTransactionData::PrecomputedTransactionData(const T& tx)
{
    // Without spent outputs the taproot part cannot become ready, and witness inputs are all
    // counted as v0.
    Prepare(tx, {}, /*force=*/false);
}

template<class T>
void PrecomputedTransactionData::Prepare(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force)
{
    const T& tx = txTo;
    // Spent outputs can be set once. Calling this after the constructor is allowed, because the
    // constructor passes none and leaves the flag unset.
    Assert(!m_spent_outputs_ready);

    m_spent_outputs = std::move(spent_outputs);
    // A moved-from vector is valid but its content is unspecified, so it is emptied for the
    // caller.
    spent_outputs.clear();
    if (!m_spent_outputs.empty()) {
        // Outputs pair with inputs by index, and the taproot hash later reads
        // m_spent_outputs[in_pos] on that ground.
        Assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    bool need_v0 = force;
    bool need_taproot = force;
    for (size_t i = 0; i < tx.vin.size() && !(need_v0 && need_taproot); ++i) {
        if (tx.vin[i].scriptWitness.IsNull()) continue;
        // A taproot output is 34 bytes: OP_1, a push length and the 32-byte program. Any other
        // input with a witness counts as v0, including one wrapped in P2SH or one whose spent
        // output is unknown.
        if (m_spent_outputs_ready && m_spent_outputs[i].scriptPubKey.size() == 2 + TAPROOT_PROGRAM_BYTES &&
            m_spent_outputs[i].scriptPubKey[0] == OP_1) {
            need_taproot = true;
        } else {
            need_v0 = true;
        }
    }

    // Both digests build on these three single hashes, so they are computed once even when the
    // transaction mixes v0 and taproot inputs.
    if (need_v0 || need_taproot) {
        m_prevouts_sha = HashPrevouts(tx);
        m_sequences_sha = HashSequences(tx);
        m_outputs_sha = HashOutputs(tx);
    }
    if (need_v0) {
        m_v0_prevouts_hash = Sha256Of32Bytes(m_prevouts_sha);
        m_v0_sequences_hash = Sha256Of32Bytes(m_sequences_sha);
        m_v0_outputs_hash = Sha256Of32Bytes(m_outputs_sha);
        m_v0_ready = true;
    }
    // The taproot digest covers the amounts and scripts of the spent outputs. Without them
    // m_taproot_ready stays unset, even under force, and the hash function turns to
    // HandleMissingData.
    if (need_taproot && m_spent_outputs_ready) {
        m_spent_amounts_sha = HashSpentAmounts(m_spent_outputs);
        m_spent_scripts_sha = HashSpentScripts(m_spent_outputs);
        m_taproot_ready = true;
    }
}

// Maps a hash type to one of six slots: ALL 0, NONE 1, SINGLE 2, plus 3 with SIGHASH_ANYONECANPAY,
// so 0x83 gives 3 + 2 = 5. Undefined types share the slot of ALL; this is correct because their
// serialization is the same and the type itself is appended after the saved state.
size_t SighashMidstateCache::SlotIndex(int32_t hash_type)
{
    const int32_t base = BaseType(hash_type);
    return 3 * AnyoneCanPay(hash_type) + 2 * (base == SIGHASH_SINGLE) + (base == SIGHASH_NONE);
}

bool SighashMidstateCache::Restore(int32_t hash_type, const CScript& script_code, SigVersion sigversion,
                                   HashWriter& writer) const
{
    const Slot& slot = m_slots[SlotIndex(hash_type)];
    // The transaction, the input index and the amount are not part of the comparison, so one cache
    // must serve a single input of a single transaction.
    if (!slot.m_present || slot.m_sigversion != sigversion || slot.m_script_code != script_code) return false;
    // The state is copied, so appending the hash type to writer leaves the slot reusable.
    writer = slot.m_writer;
    return true;
}

void SighashMidstateCache::Save(int32_t hash_type, const CScript& script_code, SigVersion sigversion,
                                const HashWriter& writer)
{
    // A slot holds one script code; saving another under the same kind of hash type replaces it.
    Slot& slot = m_slots[SlotIndex(hash_type)];
    slot.m_present = true;
    slot.m_sigversion = sigversion;
    slot.m_script_code = script_code;
    slot.m_writer = writer;
}

template<class T>
uint256 ComputeSignatureHash(const CScript& script_code, const T& txTo, unsigned int nIn, int32_t hash_type,
                             const CAmount& amount, SigVersion sigversion,
                             const PrecomputedTransactionData* precomputed, SighashMidstateCache* cache)
{
    Assert(nIn < txTo.vin.size());

    // This has to precede the serialization, which would read vout[nIn]: input 2 of a transaction
    // with two outputs ends here.
    if (sigversion == SigVersion::BASE && BaseType(hash_type) == SIGHASH_SINGLE && nIn >= txTo.vout.size()) {
        // Not an error: signatures are checked against the number one.
        return uint256::ONE;
    }

    HashWriter writer;
    // On a miss Restore leaves writer untouched, so the serialization starts from a fresh state.
    if (cache == nullptr || !cache->Restore(hash_type, script_code, sigversion, writer)) {
        if (sigversion == SigVersion::WITNESS_V0) {
            WriteWitnessV0Digest(writer, script_code, txTo, nIn, hash_type, amount, precomputed);
        } else {
            WriteLegacyTransaction(writer, script_code, txTo, nIn, hash_type);
        }
        // Saved before the hash type goes in; saving later would tie the state to one exact type.
        if (cache != nullptr) cache->Save(hash_type, script_code, sigversion, writer);
    }
    // The type is written as a 32-bit integer, so the signature byte 0x01 becomes 01 00 00 00.
    writer << hash_type;
    return writer.GetHash();
}

template<class T>
bool ComputeTaprootSignatureHash(uint256& hash_out, ScriptExecData& execdata, const T& tx_to,
                                 unsigned int in_pos, uint8_t hash_type, SigVersion sigversion,
                                 const PrecomputedTransactionData& precomputed, MissingDataBehavior mdb)
{
    uint8_t ext_flag;
    if (sigversion == SigVersion::TAPROOT) {
        ext_flag = 0;
    } else if (sigversion == SigVersion::TAPSCRIPT) {
        ext_flag = 1;
    } else {
        Assert(false);
        return false;
    }
    Assert(in_pos < tx_to.vin.size());
    if (!precomputed.m_taproot_ready || !precomputed.m_spent_outputs_ready) return HandleMissingData(mdb);

    // Starts from a copy of the tagged state, so the shared constant is never written to.
    HashWriter writer{HASHER_TAPSIGHASH};
    writer << uint8_t{0}; // epoch

    // Accepts 0x00 to 0x03 and 0x81 to 0x83. 0x80 alone is refused, and hash_out is left unset
    // whenever false is returned.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;
    writer << hash_type;
    // The default type covers the same outputs as SIGHASH_ALL, but the raw byte was already
    // written, so 0x00 and 0x01 give different hashes.
    const uint8_t output_type = (hash_type == SIGHASH_DEFAULT) ? SIGHASH_ALL : (hash_type & 3);
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;

    writer << tx_to.version << tx_to.nLockTime;
    if (!anyone_can_pay) {
        writer << precomputed.m_prevouts_sha << precomputed.m_spent_amounts_sha
               << precomputed.m_spent_scripts_sha << precomputed.m_sequences_sha;
    }
    if (output_type == SIGHASH_ALL) writer << precomputed.m_outputs_sha;

    Assert(execdata.m_annex_init);
    // Bit 0 tells of an annex and the bits above carry ext_flag: a tapscript spend with an annex
    // gives 2 * 1 + 1 = 3, a key spend without one gives 0.
    const uint8_t spend_type = static_cast<uint8_t>(2 * ext_flag + (execdata.m_has_annex ? 1 : 0));
    writer << spend_type;
    if (anyone_can_pay) {
        // The hashes over all inputs were skipped, so this input's outpoint, spent amount, spent
        // script and sequence are written out in full instead.
        writer << tx_to.vin[in_pos].prevout << precomputed.m_spent_outputs[in_pos]
               << tx_to.vin[in_pos].nSequence;
    } else {
        writer << uint32_t{in_pos};
    }
    if (execdata.m_has_annex) writer << execdata.m_annex_digest;

    if (output_type == SIGHASH_SINGLE) {
        // Here a missing output is a failure, where the legacy hash returns one and the v0 digest
        // goes on without it.
        if (in_pos >= tx_to.vout.size()) return false;
        // The hash is kept in execdata for later signatures of the same input, so an execdata must
        // not be carried over to another input.
        if (!execdata.m_single_output_hash) {
            HashWriter single;
            single << tx_to.vout[in_pos];
            execdata.m_single_output_hash = single.GetSingleSha256();
        }
        writer << *execdata.m_single_output_hash;
    }

    if (sigversion == SigVersion::TAPSCRIPT) {
        // CheckTaprootScriptPath sets the leaf hash before the script runs; hashing without it
        // would not bind the signature to the script.
        Assert(execdata.m_tapleaf_hash_init);
        writer << execdata.m_tapleaf_hash << uint8_t{0}; // key version
        Assert(execdata.m_codeseparator_pos_init);
        // The position of the last executed OP_CODESEPARATOR is committed to, in place of cutting
        // the script as the older versions do.
        writer << execdata.m_codeseparator_pos;
    }

    hash_out = writer.GetSingleSha256();
    return true;
}

// The two transaction forms the node signs and checks.
template uint256 HashPrevouts(const CTransaction&);
template uint256 HashPrevouts(const CMutableTransaction&);
template uint256 HashSequences(const CTransaction&);
template uint256 HashSequences(const CMutableTransaction&);
template uint256 HashOutputs(const CTransaction&);
template uint256 HashOutputs(const CMutableTransaction&);
// The class itself is no template, so its constructor and Prepare are instantiated one by one for
// each transaction type.
template PrecomputedTransactionData::PrecomputedTransactionData(const CTransaction&);
template PrecomputedTransactionData::PrecomputedTransactionData(const CMutableTransaction&);
template void PrecomputedTransactionData::Prepare(const CTransaction&, std::vector<CTxOut>&&, bool);
template void PrecomputedTransactionData::Prepare(const CMutableTransaction&, std::vector<CTxOut>&&, bool);
template uint256 ComputeSignatureHash(const CScript&, const CTransaction&, unsigned int, int32_t,
                                      const CAmount&, SigVersion, const PrecomputedTransactionData*,
                                      SighashMidstateCache*);
template uint256 ComputeSignatureHash(const CScript&, const CMutableTransaction&, unsigned int, int32_t,
                                      const CAmount&, SigVersion, const PrecomputedTransactionData*,
                                      SighashMidstateCache*);
template bool ComputeTaprootSignatureHash(uint256&, ScriptExecData&, const CTransaction&, unsigned int,
                                          uint8_t, SigVersion, const PrecomputedTransactionData&,
                                          MissingDataBehavior);
template bool ComputeTaprootSignatureHash(uint256&, ScriptExecData&, const CMutableTransaction&, unsigned int,
                                          uint8_t, SigVersion, const PrecomputedTransactionData&,
                                          MissingDataBehavior);
