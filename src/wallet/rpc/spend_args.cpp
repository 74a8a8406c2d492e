/*
 * Turns the fee and recipient arguments of the sending commands into coin control settings and
 * recipient lists. A fee is either an explicit rate or an estimate steered by target and mode, and
 * mixing the two is refused. Commands with an options object first merge their positional fee
 * arguments into it, which also checks that a target comes with a mode. Fee subtraction runs in
 * two steps: names or numbers become a set of output positions, and that set then marks the
 * recipients, so both steps must see the outputs in the same order. Bad input is reported by
 * throwing an RPC error object.
 */
#include <wallet/rpc/spend_args.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <common/texts/messages.h>
#include <node/interfaces/chain.h>
#include <node/rpc/arg_parsers.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>

namespace wallet {

namespace {

// Marked noreturn so that code after a call can rely on the refused case being gone, as with the
// position that is left unset in the branch for a wrong value type.
[[noreturn]] void ThrowInvalidParameter(const std::string& message)
{
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, message);
}

// Tells whether the key is there at all, whatever its value; the index found is not used.
bool HasKey(const UniValue& object, const std::string& key)
{
    size_t index;
    return object.find_key_index(key, index);
}

} // namespace

namespace {

/** The caller's fee rate in pellions per 1000 virtual bytes. A text that is
 *  no rate is refused naming the option and the word as typed. */
CAmount ParseFeeRateOption(const UniValue& fee_rate)
{
    // This first parse exists for its error message, and its result is dropped. Values of other
    // kinds skip it and are left to ParseRPCAmount, which also produces the returned amount.
    if (fee_rate.is_number() || fee_rate.is_string()) {
        int64_t scaled{0};
        if (!ParseScaledDecimal(fee_rate.text(), /*decimals=*/3, &scaled)) {
            throw BuildRPCErrorObject(RPC_TYPE_ERROR,
                                      "Invalid amount for fee_rate: " + QuoteWord(fee_rate.text()));
        }
    }
    return ParseRPCAmount(fee_rate, /*decimals=*/3);
}

} // namespace

void SetFeeEstimateOptions(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                           const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee)
{
    // An explicit rate settles everything and returns early, leaving target and mode untouched.
    // For example, 1.1 is read with three decimals as 1100 per 1000 virtual bytes. If all three
    // arguments are null, coin_control is not changed.
    if (!fee_rate.is_null()) {
        if (!conf_target.is_null()) {
            ThrowInvalidParameter(
                "Cannot specify both conf_target and fee_rate. Please provide either a "
                "confirmation target in blocks for automatic fee estimation, or an explicit "
                "fee rate.");
        }
        // Only the exact word may stand beside a rate: it asks for nothing.
        if (!estimate_mode.is_null() && estimate_mode.get_str() != "unset") {
            ThrowInvalidParameter("Cannot specify both estimate_mode and fee_rate");
        }
        // A rate in pel/vB with three decimals is pellions per 1000 vB.
        coin_control.m_fee_rate = CFeeRate{ParseFeeRateOption(fee_rate), 1000};
        if (override_min_fee) coin_control.m_fee_rate_forced = true;
        // An explicit rate may need raising later, which replacement allows;
        // a caller's own choice stays.
        if (!coin_control.m_replaceable) coin_control.m_replaceable = true;
        return;
    }
    // The parser writes the mode straight into coin_control and returns false for an unknown word,
    // which is quoted back to the caller.
    if (!estimate_mode.is_null() &&
        !ParseFeeEstimateMode(estimate_mode.get_str(), coin_control.m_estimate_mode)) {
        ThrowInvalidParameter(InvalidEstimateModeMessage() + ", not " + QuoteWord(estimate_mode.get_str()));
    }
    if (!conf_target.is_null()) {
        // The upper limit for the target comes from the node's fee estimator, so it is asked for
        // at the time of the call.
        coin_control.m_conf_target =
            ParseConfTargetArg(conf_target, wallet.chain().getFeeEstimateMaxTarget());
    }
}

// Merges the arguments into the options object in place, so that later code has one place to read
// from. A null argument is appended as a null value, so afterwards the object has fee_rate and at
// least one of the other two keys.
void ReadFeeEstimateInstructions(const UniValue& conf_target, const UniValue& estimate_mode,
                                 const UniValue& fee_rate, UniValue& options)
{
    // Target and mode are handled as a pair: if the options hold either, both arguments must be
    // null. Options with estimate_mode plus an argument conf_target of 6 are therefore refused,
    // not combined.
    if (HasKey(options, "conf_target") || HasKey(options, "estimate_mode")) {
        if (!conf_target.is_null() || !estimate_mode.is_null()) {
            ThrowInvalidParameter("Pass conf_target and estimate_mode either as arguments or in the options "
                                  "object, but not both");
        }
    } else {
        options.append_pair("conf_target", conf_target);
        options.append_pair("estimate_mode", estimate_mode);
    }
    if (HasKey(options, "fee_rate")) {
        if (!fee_rate.is_null()) {
            ThrowInvalidParameter(
                "Pass the fee_rate either as an argument, or in the options object, but not both");
        }
    } else {
        options.append_pair("fee_rate", fee_rate);
    }
    // Read after the merge, so one check covers both ways of passing the values. A target of 6
    // with no mode or with "unset" is refused; 6 with "economical" passes.
    const UniValue& target{options.lookup_key("conf_target")};
    const UniValue& mode{options.lookup_key("estimate_mode")};
    if (!target.is_null() && (mode.is_null() || (mode.is_string() && mode.get_str() == "unset"))) {
        ThrowInvalidParameter("Specify estimate_mode");
    }
}

// Resolves each entry to an index into destinations. With destinations A and B, ["B", 0] gives {0,
// 1}, while ["A", 0] is refused because both mean position 0. Null gives an empty set, so no
// output bears the fee.
std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions,
                                      const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (instructions.is_null()) return positions;
    for (const UniValue& element : instructions.element_values()) {
        int position;
        if (element.is_string()) {
            // The comparison is on the exact text, so an address must be written just as it is in
            // the outputs.
            const auto found{std::find(destinations.begin(), destinations.end(), element.get_str())};
            if (found == destinations.end()) {
                // The text may be a private key given where an address belongs.
                ThrowInvalidParameter(tinyformat::FormatToString(
                    "Invalid parameter 'subtract fee from output', destination %s not found in tx outputs",
                    QuoteInput(element.get_str(), InputQuotes::Bare)));
            }
            position = static_cast<int>(found - destinations.begin());
        } else if (element.is_number()) {
            position = element.read_int<int>();
        } else {
            ThrowInvalidParameter(tinyformat::FormatToString(
                "Invalid parameter 'subtract fee from output', invalid value type: %s",
                ValueTypeName(element.kind())));
        }
        if (positions.contains(position)) {
            ThrowInvalidParameter(tinyformat::FormatToString(
                "Invalid parameter 'subtract fee from output', duplicated position: %d", position));
        }
        // Must precede the range test, whose cast would turn -1 into a huge unsigned number and
        // report it as too large.
        if (position < 0) {
            ThrowInvalidParameter(tinyformat::FormatToString(
                "Invalid parameter 'subtract fee from output', negative position: %d", position));
        }
        // Positions count from 0, so with two destinations 1 is the last one accepted and 2 is
        // refused.
        if (static_cast<size_t>(position) >= destinations.size()) {
            ThrowInvalidParameter(tinyformat::FormatToString(
                "Invalid parameter 'subtract fee from output', position too large: %d", position));
        }
        positions.insert(position);
    }
    return positions;
}

// Index i in outputs is matched against the positions, so outputs must be in the order the
// positions were worked out for. A position past the end marks nothing and raises no error here;
// ParseSubtractFeeOutputs has already refused it.
std::vector<CRecipient> MakeRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                       const std::set<int>& positions)
{
    std::vector<CRecipient> recipients;
    recipients.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& [dest, amount] = outputs[i];
        recipients.push_back(CRecipient{dest, amount, positions.contains(static_cast<int>(i))});
    }
    return recipients;
}

} // namespace wallet
