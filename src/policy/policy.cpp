/*
 * Computes transaction sizes from the lengths of their parts and applies the relay rules that need
 * nothing but the transaction itself. The size helpers feed the weight, the weight feeds the
 * virtual size and the size rule, and the output size feeds the dust threshold. The standardness
 * check runs last over all of these and stops at the first rule that fails, so the order of its
 * checks decides which reason a caller sees.
 */
#include <policy/policy.h>

#include <consensus/consensus.h>
#include <serialize.h>

#include <algorithm>

namespace {

/** The length of a byte string with its CompactSize prefix. */
uint64_t PrefixedLength(uint64_t n) { return CompactSizeLength(n) + n; }

/** Outpoint and sequence of an input with its scriptSig. */
uint64_t InputSizeWithoutWitness(const CTxIn& input)
{
    // 36 is the 32-byte transaction id plus the 4-byte output index; the last 4 is the sequence.
    // An empty scriptSig still costs its length byte, so the least result is 41.
    return 36 + PrefixedLength(input.scriptSig.size()) + 4;
}

// An empty stack gives 1, the byte of its item count.
uint64_t WitnessSize(const CScriptWitness& witness)
{
    uint64_t size = CompactSizeLength(witness.stack.size());
    for (const auto& item : witness.stack) size += PrefixedLength(item.size());
    return size;
}

uint64_t OutputSize(const CTxOut& output) { return 8 + PrefixedLength(output.scriptPubKey.size()); }

// The emptiness test must come first, because script[0] may not be read on an empty script.
bool IsUnspendable(const CScript& script)
{
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SPENDABLE_SCRIPT_SIZE;
}

} // namespace

uint64_t TransactionSerializeSize(const CTransaction& tx, bool with_witness)
{
    // The 4 here is the version; the 4 added after the outputs is the lock time.
    uint64_t size = 4 + CompactSizeLength(tx.vin.size());
    for (const CTxIn& input : tx.vin) size += InputSizeWithoutWitness(input);
    size += CompactSizeLength(tx.vout.size());
    for (const CTxOut& output : tx.vout) size += OutputSize(output);
    size += 4;
    if (with_witness && tx.HasWitness()) {
        size += 2;
        // Once one input has a witness, every input contributes its stack, and those without one
        // add a single zero count byte.
        for (const CTxIn& input : tx.vin) size += WitnessSize(input.scriptWitness);
    }
    return size;
}

int64_t TransactionWeight(const CTransaction& tx)
{
    // Example: 100 bytes without and 200 bytes with witness data weigh 3 x 100 + 200 = 500.
    return static_cast<int64_t>(TransactionSerializeSize(tx, false) * (WITNESS_SCALE_FACTOR - 1) +
                                TransactionSerializeSize(tx, true));
}

int64_t SigOpsAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return std::max(weight, sigop_cost * bytes_per_sigop);
}

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    // Adding the factor less one before dividing rounds up: weight 561 with no sigop cost gives
    // 564 / 4 = 141. With sigop cost 80 at 20 bytes each, 1600 replaces 561 and the result is 400.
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

int64_t InputVirtualSize(const CTxIn& input, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    const auto weight = static_cast<int64_t>(InputSizeWithoutWitness(input) * WITNESS_SCALE_FACTOR +
                                             WitnessSize(input.scriptWitness));
    return VirtualSizeFromWeight(weight, sigop_cost, bytes_per_sigop);
}

CAmount DustThreshold(const CTxOut& output, const CFeeRate& dust_relay_fee)
{
    if (IsUnspendable(output.scriptPubKey)) return 0;
    // Below 10000 script bytes the size fits 32 bits with room to spare.
    uint64_t size = OutputSize(output);
    int version;
    std::vector<unsigned char> program;
    // Example: a 22-byte witness program output takes 8 + 1 + 22 = 31 bytes, and 31 + 67 = 98. A
    // 25-byte legacy script gives 34 + 148 = 182.
    size += output.scriptPubKey.ExtractWitnessProgram(version, program) ? DUST_SPEND_SIZE_WITNESS
                                                                        : DUST_SPEND_SIZE_LEGACY;
    return dust_relay_fee.FeeForSize(static_cast<int32_t>(size));
}

bool IsDustOutput(const CTxOut& output, const CFeeRate& dust_relay_fee)
{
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
    // The kind is stored before any return, so the caller may read it after a refusal too.
    type = ClassifyScript(script, solutions);
    if (type == OutputScriptType::NONSTANDARD) return false;
    if (type == OutputScriptType::MULTISIG) {
        // For a multisig the first solution holds the required count and the last one the key
        // count: 2 of 3 passes, 1 of 4 does not.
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
    // One budget serves all data carriers: with 83 bytes, a first script of 50 leaves 33, and a
    // second of 50 is refused. Comparing before subtracting keeps the unsigned remainder from
    // wrapping.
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
            datacarrier_left -= output.scriptPubKey.size();
        } else if (type == OutputScriptType::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
    }
    // The comparison is strict, so exactly one dust output still passes.
    if (DustOutputIndices(tx, dust_relay_fee).size() > MAX_DUST_OUTPUTS_PER_TX) {
        reason = "dust";
        return false;
    }
    return true;
}
