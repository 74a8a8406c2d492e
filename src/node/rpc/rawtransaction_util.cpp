/*
 * Builds an unsigned transaction from the JSON arguments of an RPC call and refuses bad values
 * with an RPC error. The lock time is set before the inputs because an input's default sequence
 * depends on it; outputs follow, and a last check compares the finished sequences with the
 * replaceable option. Outputs may arrive as one object or as an array of single-key objects, and
 * both are brought to the first form before parsing. The steps that add inputs and outputs append
 * to the transaction they are given.
 */
#include <node/rpc/rawtransaction_util.h>

#include <common/keys/key_io.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <util/format/tinyformat.h>

#include <limits>
#include <set>
#include <string>

namespace {
[[noreturn]] void Fail(const std::string& message)
{
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, message);
}

//! Whether `value` fits a 32-bit unsigned field (lock time, sequence).
bool FitsUint32(int64_t value)
{
    // The value is still 64 bits wide here, so 4294967296 is seen as too large instead of wrapping
    // to 0; 4294967295 is the last that fits.
    return value >= 0 && value <= int64_t{std::numeric_limits<uint32_t>::max()};
}

uint32_t DefaultSequence(const CMutableTransaction& tx, std::optional<bool> rbf)
{
    // An unset option counts as replaceable, the same as true; only an explicit false goes on.
    if (!rbf.has_value() || *rbf) return MAX_REPLACEABLE_SEQUENCE;
    // A lock time is ignored when every input has the final sequence, so a nonzero one gets
    // 0xfffffffe: not final, yet above the replaceable range.
    return tx.nLockTime != 0 ? CTxIn::SEQUENCE_FINAL - 1 : CTxIn::SEQUENCE_FINAL;
}

//! The "data" member: an OP_RETURN output of its hex bytes. The value's text
//! is read whatever its kind, so a number such as 1234 is hex too.
std::pair<CTxDestination, CAmount> DataOutput(const UniValue& value)
{
    // Wrapping the text in a new string value lets the hex parser take numbers too: 1234 becomes
    // the bytes 0x12 0x34.
    const std::vector<unsigned char> data{ParseHexParam(UniValue{value.text()}, "Data")};
    CScript script;
    script << OP_RETURN << std::span<const unsigned char>{data};
    // The script travels as a CNoDestination, so data outputs share the list with addresses; the
    // amount is zero.
    return {CNoDestination{script}, 0};
}
} // namespace

// Arguments are checked in the order they are used, so the first bad one decides the error. A null
// lock time keeps the transaction's default.
CMutableTransaction ConstructRawTransaction(const UniValue& inputs_in, const UniValue& outputs_in,
                                            const UniValue& locktime, std::optional<bool> rbf,
                                            uint32_t version, const std::function<void()>& interruption_point)
{
    CMutableTransaction tx;
    if (!locktime.is_null()) {
        const int64_t lock_time{locktime.read_int<int64_t>()};
        if (!FitsUint32(lock_time)) Fail("Invalid parameter, locktime out of range");
        tx.nLockTime = static_cast<uint32_t>(lock_time);
    }
    if (version < RAW_TX_MIN_VERSION || version > RAW_TX_MAX_VERSION) {
        Fail(tinyformat::FormatToString("Invalid parameter, version out of range(%d~%d)", RAW_TX_MIN_VERSION,
                                        RAW_TX_MAX_VERSION));
    }
    tx.version = version;

    AddRawInputs(tx, inputs_in, rbf, interruption_point);
    AddRawOutputs(tx, outputs_in, interruption_point);

    // Only an explicit true is checked. With it, a lone input whose given sequence is 4294967295
    // is refused, while a transaction without inputs has nothing to contradict and passes.
    if (rbf.value_or(false) && !tx.vin.empty() && !InputsSignalReplaceable(CTransaction{tx})) {
        Fail("Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

// The lock time must already be set in `tx`, as DefaultSequence reads it. Null inputs add nothing,
// and inputs already present stay.
void AddRawInputs(CMutableTransaction& tx, const UniValue& inputs_in, std::optional<bool> rbf,
                  const std::function<void()>& interruption_point)
{
    if (inputs_in.is_null()) return;
    for (const UniValue& input : inputs_in.as_array().element_values()) {
        // The callback is optional, and calling an empty std::function would throw.
        if (interruption_point) interruption_point();
        const UniValue& o{input.as_object()};
        const Txid txid{Txid::FromUint256(ParseHashField(o, "txid"))};

        const UniValue& vout_v{o.lookup_key("vout")};
        if (!vout_v.is_number()) Fail("Invalid parameter, missing vout key");
        const int vout{vout_v.read_int<int>()};
        // Checked before the cast below, which would turn -1 into 4294967295.
        if (vout < 0) Fail("Invalid parameter, vout cannot be negative");

        uint32_t sequence{DefaultSequence(tx, rbf)};
        // Only a number replaces the default; a sequence of another kind is
        // ignored.
        const UniValue& sequence_v{o.lookup_key("sequence")};
        if (sequence_v.is_number()) {
            const int64_t seq{sequence_v.read_int<int64_t>()};
            if (!FitsUint32(seq)) Fail("Invalid parameter, sequence number is out of range");
            sequence = static_cast<uint32_t>(seq);
        }
        tx.vin.emplace_back(COutPoint{txid, static_cast<uint32_t>(vout)}, CScript{}, sequence);
    }
}

void AddRawOutputs(CMutableTransaction& tx, const UniValue& outputs_in,
                   const std::function<void()>& interruption_point)
{
    // Everything is parsed before the first output is appended, so a bad entry leaves `tx.vout` as
    // it was.
    const std::vector<std::pair<CTxDestination, CAmount>> outputs{
        ParseRawOutputs(NormalizeOutputsArg(outputs_in), interruption_point)};
    for (const auto& [dest, amount] : outputs)
        tx.vout.emplace_back(amount, ScriptForDestination(dest));
}

// An object is returned unchanged. An array such as [{"a":1},{"b":2}] becomes {"a":1,"b":2}, in
// the same order, which is then the order of the transaction's outputs.
UniValue NormalizeOutputsArg(const UniValue& outputs_in)
{
    if (outputs_in.is_null()) Fail("Invalid parameter, output argument must be non-null");
    if (outputs_in.is_object()) return outputs_in;

    UniValue outputs{UniValue::JOBJ};
    for (const UniValue& output : outputs_in.as_array().element_values()) {
        if (!output.is_object()) Fail("Invalid parameter, key-value pair not an object as expected");
        if (output.size() != 1) Fail("Invalid parameter, key-value pair must contain exactly one key");
        // Repeated keys are kept here; ParseRawOutputs refuses them.
        outputs.append_pair(output.member_names().front(), output[0]);
    }
    return outputs;
}

// Expects the object form made by NormalizeOutputsArg. Keys and values are paired by position,
// because a lookup by name could not tell repeated keys apart.
std::vector<std::pair<CTxDestination, CAmount>>
ParseRawOutputs(const UniValue& outputs, const std::function<void()>& interruption_point)
{
    std::vector<std::pair<CTxDestination, CAmount>> parsed;
    bool has_data{false};
    std::set<CTxDestination> destinations;
    const UniValue::EntryList<std::string> keys{outputs.member_names()};
    for (size_t i = 0; i < keys.size(); ++i) {
        if (interruption_point) interruption_point();
        const std::string& key{keys[i]};
        const UniValue& value{outputs[i]};
        if (key == "data") {
            // Data outputs never enter `destinations`, so their limit of one is kept by this flag.
            if (has_data) Fail("Invalid parameter, duplicate key: data");
            parsed.push_back(DataOutput(value));
            has_data = true;
            continue;
        }
        // An unparsable key does not stop here; its validity is judged after the amount, so an
        // entry with both wrong reports the amount.
        const CTxDestination dest{ParseDestination(key)};
        // The amount is checked before the address.
        const CAmount amount{ParseRPCAmount(value, 8)};
        if (!IsValidDestination(dest)) {
            // The key may be a private key given where its address belongs.
            throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                      "Invalid Zarnock address: " + QuoteInput(key, InputQuotes::Bare));
        }
        // Destinations are compared, not texts, so two spellings that decode to one address count
        // as duplicates.
        if (!destinations.insert(dest).second) Fail("Invalid parameter, duplicated address: " + key);
        parsed.emplace_back(dest, amount);
    }
    return parsed;
}
