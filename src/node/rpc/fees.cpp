// The fee estimation commands: estimatesmartfee answers from either fee
// estimator or both, never below the mempool's floors; estimaterawfee shows
// the block-policy estimator's raw answer on each horizon.
#include <node/rpc/fees.h>

#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <common/texts/messages.h>
#include <node/fees/block_policy_estimator.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/fees/mempool_policy_estimator.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/signals.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/result_helpers.h>
#include <node/rpc/server.h>
#include <util/fees/fees.h>
#include <util/names/shared_texts.h>

#include <cmath>
#include <string>

namespace {

using Type = RPCResult::Type;

// Builds the two fee-estimation methods, each a descriptor holding help text, argument and result
// declarations and a handler, and registers them with the command table. Both handlers take the
// estimator manager from the request context, wait for queued validation events to be processed,
// and parse the target against the estimator's own maximum before asking for anything. One then
// asks for a single estimate, lifts it to the mempool's floors and reports failures inside a
// normal result. The other walks the three horizons and prints the raw rate with the bucket ranges
// behind it, applying no floor.
const std::string CONF_TARGET_HELP{"Confirmation target in blocks (1 - 1008)"};

//! The highest of the estimate and the mempool's two floors; an earlier
//! one wins a tie.
CFeeRate RaiseToFloors(CFeeRate rate, const CTxMemPool& mempool)
{
    // The rolling minimum is computed for a given size limit, so the mempool's configured limit is
    // passed, cast to the unsigned type the call takes.
    const CFeeRate mempool_min{
        mempool.RollingMinimumFeeRate(static_cast<uint64_t>(mempool.Options().size_limit_bytes))};
    // Strict comparisons replace the rate only when a floor is really higher. With an estimate of
    // 1000, a rolling minimum of 3000 and a relay minimum of 2000, this line gives 3000 and the
    // next leaves it alone.
    if (rate < mempool_min) rate = mempool_min;
    // Compares against the rate as already raised above, which is what makes the result the
    // maximum of all three values.
    if (rate < mempool.Options().min_relay_fee_rate) rate = mempool.Options().min_relay_fee_rate;
    return rate;
}

} // namespace

// The handler reads its arguments by position (0 target, 1 mode, 2 options), so the order of the
// argument declarations must stay in step with it. Bad arguments throw an RPC error, while an
// estimator that has no answer yields an ordinary result with "errors".
RPCMethod estimatesmartfee()
{
    // Keys the handler leaves out in some cases are declared optional below; "blocks" is not,
    // because both the success and the failure branch append it.
    return RPCMethod{
        "estimatesmartfee",
        "Estimates the approximate fee per kilobyte needed for a transaction to begin\nconfirmation within "
        "conf_target blocks if possible and return the number of blocks\nfor which the estimate is valid. "
        "Uses "
        "virtual transaction size as defined\nin VIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, CONF_TARGET_HELP},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + DescribeFeeEstimateModes("default mode will be used")},
            {"options",
             RPCArg::Type::OBJ,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"fee_rate_estimator", RPCArg::Type::STR, RPCArg::Default{"auto"},
                  "Selects which fee rate estimator to use.\n\"auto\" (the default) combines both "
                  "estimators, "
                  "returning the lower of the block policy and\nmempool fee rate estimates. If the mempool "
                  "fee "
                  "rate estimator cannot produce an estimate, the\nblock policy fee rate estimate is "
                  "returned "
                  "instead. An error is returned only if the block\npolicy fee rate estimate is "
                  "unavailable.\n\"block_policy\" uses only the block policy fee rate estimator.\n"
                  "\"mempool_policy\" uses only the mempool fee rate estimator."},
                 {"verbosity", RPCArg::Type::NUM, RPCArg::Default{1},
                  "1 returns feerate or errors. 2 also returns \"mempool_health_statistics\"."},
             }},
        },
        RPCResult{
            Type::OBJ,
            "",
            "",
            {
                {Type::NUM, "feerate", /*optional=*/true,
                 "estimate fee rate in " + CURRENCY_UNIT +
                     "/kvB (only present if no errors were encountered)"},
                {Type::STR, "estimator", /*optional=*/true,
                 "the fee estimator used to produce the result (only present for successful estimates when "
                 "fee_rate_estimator is \"auto\")"},
                {Type::ARR,
                 "errors",
                 /*optional=*/true,
                 "Errors encountered during processing (if there are any)",
                 {{Type::STR, "", "error"}}},
                {Type::NUM, "blocks",
                 "the confirmation target in blocks for the returned fee rate estimate.\nFor the block "
                 "policy fee "
                 "rate estimator, this is the target the estimate was found at, clamped to at\nleast 2 and "
                 "at "
                 "most the estimator's maximum usable target. For the mempool fee rate\nestimator, it is "
                 "always "
                 "2."},
                {Type::ARR,
                 "mempool_health_statistics",
                 /*optional=*/true,
                 "Health statistics for the most recently mined blocks tracked by the mempool fee rate "
                 "estimator "
                 "(only present when verbosity >= 2)",
                 {{Type::OBJ,
                   "",
                   "",
                   {
                       {Type::NUM, "block_height", "Block height"},
                       {Type::NUM, "block_weight", "Total weight of non-coinbase transactions in the block"},
                       {Type::NUM, "mempool_txs_weight",
                        "Total weight of transactions removed from the mempool for this block"},
                   }}}},
            }},
        RPCExamples{HelpExampleCommandLine("estimatesmartfee", "6") +
                    HelpExampleJsonRpc("estimatesmartfee", "6")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const FeeRateEstimatorManager& estimator{EnsureAnyFeeEstimator(request.context)};
            const CTxMemPool& mempool{EnsureMempool(EnsureAnyNodeContext(request.context))};
            // Blocks until the validation callbacks queued so far have run, so the answer reflects
            // blocks and transactions already accepted. It comes before any estimator query and
            // must not be called with cs_main held, since the callbacks may need that lock. A null
            // signals pointer raises an error here instead of being dereferenced.
            CHECK_NONFATAL(mempool.Options().signals)->SyncWithValidationInterfaceQueue();
            const unsigned int max_target{estimator.GetMaxTarget()};
            // The upper bound comes from the running estimator, not from the help text. The cast
            // gives the signed type the estimate call is handed.
            const int conf_target{static_cast<int>(ParseConfTargetArg(request.params[0], max_target))};
            FeeEstimateMode mode;
            // An omitted mode takes the default declared above, "economical". The variable mode
            // has no initial value, so nothing may read it before this parse has succeeded; the
            // throw ensures that.
            if (!ParseFeeEstimateMode(std::string{self.ArgValue<std::string_view>(1)}, mode)) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, InvalidEstimateModeMessage());
            }
            // A missing options argument becomes an empty object, so the key lookups below yield
            // null and fall to their defaults without a separate branch.
            const UniValue options{request.params[2].is_null() ? UniValue{UniValue::JOBJ}
                                                               : request.params[2]};
            // Null is allowed because both keys are optional; strict checking refuses keys that
            // are not in this list, so a misspelt option is reported and not silently ignored. A
            // new option must be added here as well as in the declaration.
            CheckObjectFieldTypes(options,
                                  {{"fee_rate_estimator", UniValue::JSTR}, {"verbosity", UniValue::JNUM}},
                                  /*allow_null=*/true, /*strict=*/true);
            // This reference points into options or at a shared null value, so options has to stay
            // alive and unchanged while it is used.
            const UniValue& source_text{options["fee_rate_estimator"]};
            // The default of a nested option is applied by hand here, so "auto" must match the
            // default in the declaration above.
            const std::optional<FeeSource> source{
                FeeSourceFromString(source_text.is_null() ? "auto" : source_text.get_str())};
            // An unknown name gives an empty optional. The check has to come before the
            // dereferences of source further down.
            if (!source) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Invalid fee_rate_estimator parameter, must be one of: \"auto\", "
                                          "\"block_policy\", \"mempool_policy\"");
            }
            // Booleans are refused, so true cannot stand in for level 1. A missing value means 1,
            // the same as the declared default.
            const int verbosity{
                ParseVerbosityArg(options["verbosity"], /*default_verbosity=*/1, /*allow_bool=*/false)};
            // The estimator takes a plain flag: conservative mode sets it, and every other mode
            // that parses counts as not conservative.
            const bool conservative{mode == FeeEstimateMode::Conservative};

            // Holds either an estimate or an error, and both carry a target. That is why "blocks"
            // can be filled in whichever way the call ends.
            const auto estimate{estimator.GetFeeRateEstimateBySource(*source, conf_target, conservative)};
            UniValue result{UniValue::JOBJ};
            if (estimate) {
                // Floors are applied to the reported rate only. The target and the estimator name
                // below still describe the estimate as it was before raising.
                result.append_pair("feerate",
                                   AmountToUniValue(RaiseToFloors(estimate->feerate, mempool).FeePerKvb()));
                // Under "auto" the caller cannot know which estimator supplied the rate, so it is
                // named from the estimate itself. With an explicit choice the key is left out.
                if (*source == FeeSource::Auto) {
                    result.append_pair("estimator", std::string{FeeSourceToString(estimate->source)});
                }
                result.append_pair("blocks", estimate->target);
            } else {
                // Lack of an estimate is not thrown as an RPC error: the caller gets a successful
                // response with no "feerate" and a one-element message array.
                UniValue errors{UniValue::JARR};
                errors.append(estimate.error().message);
                result.append_pair("errors", std::move(errors));
                result.append_pair("blocks", estimate.error().target);
            }
            // Sits outside the branch above, so the statistics are returned even when no estimate
            // could be made.
            if (verbosity >= 2) {
                const std::vector<MinedBlockStats> stats{estimator.GetMinedBlockStats()};
                UniValue health{UniValue::JARR};
                // Walks the list backwards, so the entry stored last is shown first: stored blocks
                // A, B, C come out as C, B, A.
                for (auto it = stats.rbegin(); it != stats.rend(); ++it) {
                    UniValue block{UniValue::JOBJ};
                    block.append_pair("block_height", it->block_height);
                    block.append_pair("block_weight", it->block_weight);
                    block.append_pair("mempool_txs_weight", it->mempool_txs_weight);
                    health.append(std::move(block));
                }
                result.append_pair("mempool_health_statistics", std::move(health));
            }
            return result;
        }};
}

namespace {

// These six names must match the keys that DescribeBucket writes. The elided form serves places
// where the same fields have already been documented in full, as "fail" directly after "pass".
std::vector<RPCResult> RawFeeBucketDoc(bool elided)
{
    const std::vector<RPCResult> doc{
        {Type::NUM, "startrange", "start of feerate range"},
        {Type::NUM, "endrange", "end of feerate range"},
        {Type::NUM, "withintarget",
         "number of txs over history horizon in the feerate range that were confirmed within target"},
        {Type::NUM, "totalconfirmed",
         "number of txs over history horizon in the feerate range that were confirmed at any point"},
        {Type::NUM, "inmempool",
         "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
        {Type::NUM, "leftmempool",
         "number of txs over history horizon in the feerate range that left mempool unconfirmed after "
         "target"},
    };
    return elided ? ElideResultsWithSummary(doc, "") : doc;
}

// Documents one horizon object. It is used in full for "short" and elided for "medium" and "long",
// which have the same shape. The rate, "pass", "fail" and "errors" are optional because the
// handler writes them depending on whether a rate was found.
std::vector<RPCResult> RawFeeHorizonDoc(bool elided)
{
    const std::vector<RPCResult> doc{
        {Type::NUM, "feerate", /*optional=*/true, "estimate fee rate in " + CURRENCY_UNIT + "/kvB"},
        {Type::NUM, "decay",
         "exponential decay (per block) for historical moving average of confirmation data"},
        {Type::NUM, "scale", "The resolution of confirmation targets at this time horizon"},
        {Type::OBJ, "pass", /*optional=*/true,
         "information about the lowest range of feerates to succeed in meeting the threshold",
         RawFeeBucketDoc(false)},
        {Type::OBJ, "fail", /*optional=*/true,
         "information about the highest range of feerates to fail to meet the threshold",
         RawFeeBucketDoc(true)},
        {Type::ARR,
         "errors",
         /*optional=*/true,
         "Errors encountered during processing (if there are any)",
         {{Type::STR, "", "error"}}},
    };
    return elided ? ElideResultsWithSummary(doc, "") : doc;
}

//! A count to two decimals, halves away from zero.
double RoundCount(double count) { return std::round(count * 100) / 100; }

// Turns one range of the estimator's detail into JSON. The counts are decayed averages and
// therefore fractional, so they are cut to two decimals: 7.128 becomes 712.8, rounds to 713 and is
// shown as 7.13.
UniValue DescribeBucket(const BucketRangeStats& bucket)
{
    UniValue object{UniValue::JOBJ};
    // Range bounds are rounded to whole numbers, so 1234.6 is shown as 1235. A start of -1 stays
    // -1, which leaves the "no range" marker recognisable in the output.
    object.append_pair("startrange", std::round(bucket.rangeStart));
    object.append_pair("endrange", std::round(bucket.rangeEnd));
    object.append_pair("withintarget", RoundCount(bucket.confirmedInTarget));
    object.append_pair("totalconfirmed", RoundCount(bucket.confirmedTotal));
    object.append_pair("inmempool", RoundCount(bucket.stillPending));
    object.append_pair("leftmempool", RoundCount(bucket.leftUnconfirmed));
    return object;
}

} // namespace

// Asks the estimator once per horizon, with the caller's threshold. The rates are returned without
// the mempool floors, so they can be lower than what estimatesmartfee reports for the same target.
RPCMethod estimaterawfee()
{
    return RPCMethod{
        "estimaterawfee",
        "WARNING: This interface is unstable and may disappear or change!\n\nWARNING: This is an advanced "
        "API "
        "call that is tightly coupled to the specific\nimplementation of fee estimation. The parameters it "
        "can "
        "be called with\nand the results it returns will change if the internal implementation changes.\n\n"
        "Estimates the approximate fee per kilobyte needed for a transaction to begin\nconfirmation within "
        "conf_target blocks if possible. Uses virtual transaction size as\ndefined in VIP 141 (witness data "
        "is "
        "discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, CONF_TARGET_HELP},
            {"threshold", RPCArg::Type::NUM, RPCArg::Default{0.95},
             "The proportion of transactions in a given feerate range that must have been\nconfirmed within "
             "conf_target in order to consider those feerates as high enough and proceed to check\nlower "
             "buckets."},
        },
        RPCResult{Type::OBJ,
                  "",
                  "Results are returned for any horizon which tracks blocks up to the confirmation target",
                  {
                      {Type::OBJ, "short", /*optional=*/true, "estimate for short time horizon",
                       RawFeeHorizonDoc(false)},
                      {Type::OBJ, "medium", /*optional=*/true, "estimate for medium time horizon",
                       RawFeeHorizonDoc(true)},
                      {Type::OBJ, "long", /*optional=*/true, "estimate for long time horizon",
                       RawFeeHorizonDoc(true)},
                  }},
        RPCExamples{HelpExampleCommandLine("estimaterawfee", "6 0.9")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const FeeRateEstimatorManager& estimator{EnsureAnyFeeEstimator(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The same wait for queued callbacks as in estimatesmartfee, but the signals come
            // straight from the node context, so this handler needs no mempool.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            const int conf_target{
                static_cast<int>(ParseConfTargetArg(request.params[0], estimator.GetMaxTarget()))};
            // Repeats the 0.95 from the argument declaration; the two must be changed together.
            const double threshold{request.params[1].is_null() ? 0.95 : request.params[1].read_double()};
            // The threshold is a proportion and both ends are accepted. 0.9 passes, while 90,
            // meant as a percentage, is rejected.
            if (threshold < 0 || threshold > 1)
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid threshold");

            UniValue result{UniValue::JOBJ};
            // The order of this list is also the order of the keys in the result, since a JSON
            // object here keeps its insertion order.
            for (const EstimateHorizon horizon :
                 {EstimateHorizon::SHORT, EstimateHorizon::MEDIUM, EstimateHorizon::LONG}) {
                // A horizon that does not reach the target is left out of the result without an
                // error. If a horizon tracked 12 blocks, a target of 12 would be answered and 13
                // skipped. The cast keeps the comparison between unsigned values.
                if (estimator.MaxTrackedTarget(horizon) < static_cast<unsigned int>(conf_target)) continue;
                // Declared inside the loop so that each horizon starts with fresh detail and
                // cannot show ranges left over from the previous one.
                EstimationResult detail;
                // The call returns the rate and also fills detail through the pointer, so detail
                // may only be read after it.
                const CFeeRate feerate{estimator.EstimateRawFee(conf_target, threshold, horizon, &detail)};
                const UniValue pass{DescribeBucket(detail.passRange)};
                const UniValue fail{DescribeBucket(detail.failRange)};
                UniValue object{UniValue::JOBJ};
                // A zero fee is the sign that no range met the threshold. It decides between a
                // rate with its passing range and an error with the failing one.
                if (feerate.GetFee() != 0) {
                    object.append_pair("feerate", AmountToUniValue(feerate.FeePerKvb()));
                    object.append_pair("decay", detail.decayFactor);
                    object.append_pair("scale", static_cast<uint64_t>(detail.scale));
                    object.append_pair("pass", pass);
                    // A start of -1 marks that no range failed, for instance when every range
                    // checked met the threshold; the key is then left out. The test reads the raw
                    // detail, not the rounded JSON value.
                    if (detail.failRange.rangeStart != -1) object.append_pair("fail", fail);
                } else {
                    // Decay and scale describe the horizon itself, so they are reported without a
                    // rate too. There is no "pass" here, and the failing range is always included.
                    object.append_pair("decay", detail.decayFactor);
                    object.append_pair("scale", static_cast<uint64_t>(detail.scale));
                    object.append_pair("fail", fail);
                    UniValue errors{UniValue::JARR};
                    errors.append("Insufficient data or no feerate found which meets threshold");
                    object.append_pair("errors", std::move(errors));
                }
                result.append_pair(HorizonName(horizon), std::move(object));
            }
            return result;
        }};
}

// Calling it again hands the table the same static entries, because the array is built only once.
void AppendFeeRPCCommands(CRPCTable& table)
{
    // Built once, on the first call; the table keeps pointers to it.
    static const CRPCCommand commands[]{
        {"util", &estimatesmartfee},
        {"hidden", &estimaterawfee},
    };
    // Iterates by reference on purpose: the address passed on must be that of the static array
    // element, as the address of a loop copy would dangle after each round.
    for (const CRPCCommand& command : commands) {
        table.appendCommand(command.name, &command);
    }
}
