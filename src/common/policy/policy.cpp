/*
 * Measures transactions and applies the relay rules that decide whether one is standard. Sizes are
 * added up field by field without serializing anything; they give the weight, the weight gives the
 * virtual size, and the size of an output gives its dust limit. Some checks need only the
 * transaction, while others look up each spent output through the caller's SpentOutputLookup. For
 * a P2SH input the scriptSig is run on an empty stack to obtain the redeem script, which is then
 * judged like an output script. Failures come back as a false result, a reason string or a
 * TxValidationState, and the first broken rule wins.
 */
#include <common/policy/policy.h>

#include <consensus/rules/consensus.h>
#include <consensus/script/script_error.h>
#include <consensus/serialize/serialize.h>
#include <util/format/tinyformat.h>
#include <util/base/check.h>

#include <algorithm>

namespace {

/** The length of a byte string with its CompactSize prefix. */
uint64_t PrefixedLength(uint64_t n) { return CompactSizeLength(n) + n; }

/** Outpoint and sequence of an input with its scriptSig. */
uint64_t InputSizeWithoutWitness(const CTxIn& input)
{
    // The 36 bytes are a 32-byte txid and a 4-byte output index; the last 4 are the sequence. An
    // empty scriptSig still costs its length byte, so no input is smaller than 41 bytes.
    return 36 + PrefixedLength(input.scriptSig.size()) + 4;
}

// An empty stack still takes one byte, its item count. Items of 72 and 33 bytes give 1 + 73 + 34 =
// 108.
uint64_t WitnessSize(const CScriptWitness& witness)
{
    uint64_t size = CompactSizeLength(witness.stack.size());
    for (const auto& item : witness.stack) size += PrefixedLength(item.size());
    return size;
}

// The amount takes 8 bytes, so an output with a 22-byte script takes 8 + 1 + 22 = 31.
uint64_t OutputSize(const CTxOut& output) { return 8 + PrefixedLength(output.scriptPubKey.size()); }

using Stack = std::vector<std::vector<unsigned char>>;

/** Runs a scriptSig on an empty stack the way a P2SH spend is prepared, but
 *  with no flags and a checker under which every signature check fails: the
 *  top of the resulting stack is the redeem script. */
bool EvaluateScriptSig(const CScript& script_sig, Stack& stack, ScriptError_t* error = nullptr)
{
    return EvaluateScript(stack, script_sig, SCRIPT_VERIFY_NONE, BaseSignatureChecker{}, SigVersion::BASE, error);
}

// The reject reason is the same for every input failure; only the debug message tells them apart.
// Callers drop the returned bool and return the state itself.
bool NonstandardInput(TxValidationState& state, const std::string& debug_message)
{
    return state.Invalid(TxValidationResult::TX_NONSTANDARD_INPUTS, "bad-txns-nonstandard-inputs", debug_message);
}

/** The P2WSH rules for a witness stack whose last item is the script. */
bool IsStandardP2wshStack(const Stack& stack)
{
    // Needs a non-empty stack; IsStandardWitness skips inputs without a witness before it gets
    // here.
    if (stack.back().size() > MAX_STANDARD_P2WSH_SCRIPT_SIZE) return false;
    if (stack.size() - 1 > MAX_STANDARD_P2WSH_STACK_ITEMS) return false;
    return std::all_of(stack.begin(), stack.end() - 1, [](const auto& item) {
        return item.size() <= MAX_STANDARD_P2WSH_STACK_ITEM_SIZE;
    });
}

/** The taproot rules for a witness stack; one item is a key-path spend. */
bool IsStandardTaprootStack(const Stack& stack)
{
    if (stack.size() < 2) return true;
    const auto& control = stack.back();
    // An empty control block must be refused before its first byte is read. A last item that
    // starts with the annex byte is an annex, which is not standard.
    if (control.empty() || control[0] == ANNEX_FIRST_BYTE) return false;
    // The mask drops the parity bit, leaving the leaf version. Leaves of other versions have no
    // item size limit here.
    if ((control[0] & TAPROOT_LEAF_MASK) != TAPSCRIPT_LEAF_VERSION) return true;
    // Everything before the script and the control block.
    return std::all_of(stack.begin(), stack.end() - 2, [](const auto& item) {
        return item.size() <= MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE;
    });
}

bool IsUnspendable(const CScript& script)
{
    // The empty test guards the index; an empty script counts as spendable.
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SPENDABLE_SCRIPT_SIZE;
}

} // namespace

// One input with an empty scriptSig and one output with a 22-byte script take 4 + 1 + 41 + 1 + 31
// + 4 = 82 bytes. A 108-byte witness stack raises that to 82 + 2 + 108 = 192.
uint64_t TransactionSerializeSize(const CTransaction& tx, bool with_witness)
{
    uint64_t size = 4 + CompactSizeLength(tx.vin.size());
    for (const CTxIn& input : tx.vin) size += InputSizeWithoutWitness(input);
    size += CompactSizeLength(tx.vout.size());
    for (const CTxOut& output : tx.vout) size += OutputSize(output);
    size += 4;
    if (with_witness && tx.HasWitness()) {
        // The marker and flag bytes. Once any input has a witness, every input writes its stack,
        // empty ones included.
        size += 2;
        for (const CTxIn& input : tx.vin) size += WitnessSize(input.scriptWitness);
    }
    return size;
}

int64_t TransactionWeight(const CTransaction& tx)
{
    // Bytes outside the witness count four times and witness bytes once: 82 bytes without and 192
    // with the witness weigh 82 * 3 + 192 = 438.
    return static_cast<int64_t>(TransactionSerializeSize(tx, false) * (WITNESS_SCALE_FACTOR - 1) +
                                TransactionSerializeSize(tx, true));
}

uint32_t g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};

int64_t SigOpsAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    // The larger of the two counts, not their sum. A sigop cost of 80 at 20 bytes each gives 1600,
    // which replaces a weight of 400 but leaves one of 2000 alone.
    return std::max(weight, sigop_cost * bytes_per_sigop);
}

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    // Adding 3 before dividing by 4 rounds up: a weight of 438 gives 441 / 4 = 110.
    return (SigOpsAdjustedWeight(weight, sigop_cost, bytes_per_sigop) + WITNESS_SCALE_FACTOR - 1) /
           WITNESS_SCALE_FACTOR;
}

int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    // The weight is a 32-bit quantity: no transaction that deserializes
    // comes near 2^31 weight units.
    const auto weight = static_cast<int32_t>(TransactionWeight(tx));
    return VirtualSizeFromWeight(weight, sigop_cost, bytes_per_sigop);
}

// The input's share on its own, with the witness item count included even for an empty stack. An
// empty scriptSig and a 108-byte witness weigh 41 * 4 + 108 = 272, or 68 virtual bytes.
int64_t InputVirtualSize(const CTxIn& input, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    const auto weight = static_cast<int64_t>(InputSizeWithoutWitness(input) * WITNESS_SCALE_FACTOR +
                                             WitnessSize(input.scriptWitness));
    return VirtualSizeFromWeight(weight, sigop_cost, bytes_per_sigop);
}

CAmount DustThreshold(const CTxOut& output, const CFeeRate& dust_relay_fee)
{
    // A threshold of 0 means that a data output of value 0 is not dust.
    if (IsUnspendable(output.scriptPubKey)) return 0;
    // Below 10000 script bytes the size fits 32 bits with room to spare.
    uint64_t size = OutputSize(output);
    int version;
    std::vector<unsigned char> program;
    // Only whether the script is a witness program matters here; the version and program are
    // discarded. The size charged is that of the output plus that of an input spending it later.
    size += output.scriptPubKey.ExtractWitnessProgram(version, program) ? DUST_SPEND_SIZE_WITNESS
                                                                        : DUST_SPEND_SIZE_LEGACY;
    return dust_relay_fee.FeeForSize(static_cast<int32_t>(size));
}

bool IsDustOutput(const CTxOut& output, const CFeeRate& dust_relay_fee)
{
    // An output worth exactly the threshold is not dust.
    return output.nValue < DustThreshold(output, dust_relay_fee);
}

std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_relay_fee)
{
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsDustOutput(tx.vout[i], dust_relay_fee)) indices.push_back(i);
    }
    return indices;
}

bool IsStandardOutputScript(const CScript& script, OutputScriptType& type)
{
    std::vector<std::vector<unsigned char>> solutions;
    type = ClassifyScript(script, solutions);
    if (type == OutputScriptType::NONSTANDARD) return false;
    if (type == OutputScriptType::MULTISIG) {
        // For a multisig script the first solution holds the number of signatures required and the
        // last the number of keys, each in one byte.
        const unsigned int required = solutions.front()[0];
        const unsigned int keys = solutions.back()[0];
        if (keys < 1 || keys > MAX_STANDARD_BARE_MULTISIG_KEYS) return false;
        if (required < 1 || required > keys) return false;
    }
    return true;
}

bool IsStandardTransaction(const CTransaction& tx, const std::optional<unsigned int>& max_datacarrier_bytes,
                           bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason)
{
    if (tx.version < TX_MIN_STANDARD_VERSION || tx.version > TX_MAX_STANDARD_VERSION) {
        reason = "version";
        return false;
    }
    // The weight is compared before the loops below, so they run only on transactions of bounded
    // size.
    if (static_cast<uint32_t>(TransactionWeight(tx)) > static_cast<uint32_t>(MAX_STANDARD_TX_WEIGHT)) {
        reason = "tx-size";
        return false;
    }
    for (const CTxIn& input : tx.vin) {
        if (input.scriptSig.size() > MAX_STANDARD_SCRIPTSIG_SIZE) {
            reason = "scriptsig-size";
            return false;
        }
        if (!input.scriptSig.HasOnlyPushes()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
    }
    // One budget shared by all data outputs. With a limit of 100, scripts of 60 and 50 bytes fail,
    // as only 40 are left for the second. No limit given means 0, which refuses every data output.
    unsigned int datacarrier_left = max_datacarrier_bytes.value_or(0);
    for (const CTxOut& output : tx.vout) {
        OutputScriptType type;
        if (!IsStandardOutputScript(output.scriptPubKey, type)) {
            reason = "scriptpubkey";
            return false;
        }
        if (type == OutputScriptType::NULLDATA) {
            if (output.scriptPubKey.size() > datacarrier_left) {
                reason = "datacarrier";
                return false;
            }
            // Cannot wrap below zero, because the size was compared with what is left just above.
            datacarrier_left -= output.scriptPubKey.size();
        } else if (type == OutputScriptType::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
    }
    if (DustOutputIndices(tx, dust_relay_fee).size() > MAX_DUST_OUTPUTS_PER_TX) {
        reason = "dust";
        return false;
    }
    return true;
}

bool CheckSigopsVIP54(const CTransaction& tx, const SpentOutputLookup& spent_output)
{
    // A coinbase input spends no real output, so there is nothing to look up; callers must rule it
    // out first, as CheckInputStandardness does.
    Assert(!tx.IsCoinBase());
    uint32_t count = 0;
    for (const CTxIn& input : tx.vin) {
        const CTxOut& prev = spent_output(input.prevout);
        count += input.scriptSig.CountSigOps(true);
        // The scriptSig is passed along because the operations of a P2SH output sit in the redeem
        // script that the scriptSig pushes.
        count += prev.scriptPubKey.CountSigOps(input.scriptSig);
        // The count runs over all inputs together; reaching the limit exactly still passes.
        if (count > MAX_TX_LEGACY_SIGOPS) return false;
    }
    return true;
}

TxValidationState CheckInputStandardness(const CTransaction& tx, const SpentOutputLookup& spent_output)
{
    TxValidationState state;
    // A state never marked invalid is the success result, here and at the end.
    if (tx.IsCoinBase()) return state;
    if (!CheckSigopsVIP54(tx, spent_output)) {
        NonstandardInput(state, "non-witness sigops exceed vip54 limit");
        return state;
    }
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CScript& prev_script = spent_output(tx.vin[i].prevout).scriptPubKey;
        std::vector<std::vector<unsigned char>> solutions;
        switch (ClassifyScript(prev_script, solutions)) {
        case OutputScriptType::NONSTANDARD:
            NonstandardInput(state, tinyformat::FormatToString("input %u script unknown", i));
            return state;
        case OutputScriptType::WITNESS_UNKNOWN:
            NonstandardInput(state, tinyformat::FormatToString("input %u witness program is undefined", i));
            return state;
        case OutputScriptType::SCRIPTHASH: {
            Stack stack;
            ScriptError_t error{SERR_UNKNOWN};
            if (!EvaluateScriptSig(tx.vin[i].scriptSig, stack, &error)) {
                NonstandardInput(state, tinyformat::FormatToString("p2sh scriptsig malformed (input %u: %s)", i,
                                                                   ScriptErrorMessage(error)));
                return state;
            }
            // An empty scriptSig runs without error yet leaves nothing on the stack, so this needs
            // its own test before back() is called.
            if (stack.empty()) {
                NonstandardInput(state, tinyformat::FormatToString("input %u P2SH redeemscript missing", i));
                return state;
            }
            const unsigned int sigops = CScript(stack.back()).CountSigOps(true);
            if (sigops > MAX_P2SH_SIGOPS) {
                NonstandardInput(state, tinyformat::FormatToString(
                                            "p2sh redeemscript sigops exceed limit (input %u: %u > %u)", i, sigops,
                                            MAX_P2SH_SIGOPS));
                return state;
            }
            break;
        }
        default:
            break;
        }
    }
    return state;
}

bool IsStandardWitness(const CTransaction& tx, const SpentOutputLookup& spent_output)
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& input : tx.vin) {
        const Stack& witness = input.scriptWitness.stack;
        if (witness.empty()) continue;
        // A copy, since for P2SH it is replaced below by the redeem script.
        CScript script = spent_output(input.prevout).scriptPubKey;
        // An anchor output is spent without a witness, so one that carries data is refused.
        if (script.IsAnchorOutput()) return false;
        bool p2sh = false;
        if (script.IsScriptHashOutput()) {
            Stack stack;
            if (!EvaluateScriptSig(input.scriptSig, stack) || stack.empty()) return false;
            script = CScript(stack.back());
            p2sh = true;
        }
        int version;
        std::vector<unsigned char> program;
        // A witness on an input that spends no witness program is refused.
        if (!script.ExtractWitnessProgram(version, program)) return false;
        if (version == 0 && program.size() == V0_SCRIPT_PROGRAM_BYTES) {
            // Programs that match neither branch, such as a version 0 key hash, pass without
            // limits on their stack. So does a version 1 program inside P2SH, to which the taproot
            // rules do not apply.
            if (!IsStandardP2wshStack(witness)) return false;
        } else if (version == 1 && program.size() == TAPROOT_PROGRAM_BYTES && !p2sh) {
            if (!IsStandardTaprootStack(witness)) return false;
        }
    }
    return true;
}

bool SpendsWitnessProgram(const CTransaction& tx, const SpentOutputLookup& spent_output)
{
    if (tx.IsCoinBase()) return false;
    for (const CTxIn& input : tx.vin) {
        const CScript& script = spent_output(input.prevout).scriptPubKey;
        int version;
        std::vector<unsigned char> program;
        if (script.ExtractWitnessProgram(version, program)) {
            // An anchor spend does not count by itself; the search goes on with the next input.
            if (!IsAnchorProgram(version, program)) return true;
        } else if (script.IsScriptHashOutput()) {
            Stack stack;
            // A scriptSig that fails to run or leaves an empty stack is no error here; the input
            // just does not count.
            if (EvaluateScriptSig(input.scriptSig, stack) && !stack.empty() &&
                CScript(stack.back()).ExtractWitnessProgram(version, program)) {
                return true;
            }
        }
    }
    return false;
}
