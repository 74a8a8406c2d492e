#include <node/mempool/mempool_args.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <common/texts/messages.h>
#include <consensus/amount/moneystr.h>
#include <util/base/overflow.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/chaintype.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace {

util::Error OutOfRange(const std::string& option, int64_t value)
{
    return util::Error{
        tinyformat::FormatBilingual(TranslatableFormat{"Value of -%s is out of range: %d"}, option, value)};
}

//! The option's integer times `unit`, when it is set; an error when the
//! product does not fit in 64 bits.
util::Result<std::optional<int64_t>> ScaledOption(const ArgsManager& args, const std::string& option,
                                                  int64_t unit)
{
    const auto value{args.GetIntOptionIfSet<int64_t>("-" + option)};
    if (!value) return std::optional<int64_t>{};
    const auto scaled{CheckedMul(*value, unit)};
    if (!scaled) return OutOfRange(option, *value);
    return std::optional<int64_t>{*scaled};
}

//! Parses an amount option into a rate per 1000 vB, when it is set.
util::Result<std::optional<CFeeRate>> FeeRateOption(const ArgsManager& args, const std::string& option)
{
    const auto text{args.GetStringOptionIfSet("-" + option)};
    if (!text) return std::optional<CFeeRate>{};
    const auto amount{ParseAmount(*text)};
    if (!amount) return util::Error{InvalidAmountErrorMessage(option, *text)};
    return std::optional<CFeeRate>{CFeeRate{*amount}};
}

} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                       kernel::MemPoolOptions& opts)
{
    // The ratio is clamped to 0..1000000 by the mempool; saturating into 32
    // bits keeps a huge value huge instead of wrapping it to a small one.
    const int64_t check_ratio{args.GetInt64Option("-checkmempool", opts.consistency_check_ratio)};
    opts.consistency_check_ratio = static_cast<int32_t>(std::clamp<int64_t>(
        check_ratio, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));

    auto size_limit{ScaledOption(args, "maxmempool", 1000000)};
    if (!size_limit) return util::Error{ResultErrorMessage(size_limit)};
    if (*size_limit) opts.size_limit_bytes = **size_limit;

    auto expiry{ScaledOption(args, "mempoolexpiry", 3600)};
    if (!expiry) return util::Error{ResultErrorMessage(expiry)};
    if (*expiry) opts.expiry_seconds = **expiry;

    auto incremental{FeeRateOption(args, "incrementalrelayfee")};
    if (!incremental) return util::Error{ResultErrorMessage(incremental)};
    if (*incremental) opts.incremental_relay_fee_rate = **incremental;

    auto min_relay{FeeRateOption(args, "minrelaytxfee")};
    if (!min_relay) return util::Error{ResultErrorMessage(min_relay)};
    if (*min_relay) {
        opts.min_relay_fee_rate = **min_relay;
    } else if (opts.incremental_relay_fee_rate > opts.min_relay_fee_rate) {
        opts.min_relay_fee_rate = opts.incremental_relay_fee_rate;
        LogAtInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee\n",
                  opts.min_relay_fee_rate.FormatText(FeeRateText::PER_KVB));
    }

    auto dust{FeeRateOption(args, "dustrelayfee")};
    if (!dust) return util::Error{ResultErrorMessage(dust)};
    if (*dust) opts.dust_relay_fee_rate = **dust;

    opts.allow_bare_multisig = args.GetBoolOption("-permitbaremultisig", DEFAULT_PERMIT_BAREMULTISIG);

    if (args.GetBoolOption("-datacarrier", DEFAULT_ACCEPT_DATACARRIER)) {
        const int64_t limit{args.GetInt64Option("-datacarriersize", MAX_OP_RETURN_RELAY)};
        if (limit < 0 || limit > std::numeric_limits<uint32_t>::max())
            return OutOfRange("datacarriersize", limit);
        opts.datacarrier_limit = static_cast<uint32_t>(limit);
    } else {
        opts.datacarrier_limit = std::nullopt;
    }

    opts.standard_only = !args.GetBoolOption("-acceptnonstdtxn", DEFAULT_ACCEPT_NON_STD_TXN);
    if (chainparams.GetChainType() == ChainType::Main && !opts.standard_only) {
        const std::string text{
            tinyformat::FormatToString("acceptnonstdtxn is not currently supported for %s chain", "main")};
        return util::Error{BilingualFromText(text)};
    }

    opts.write_v1_file = args.GetBoolOption("-persistmempoolv1", opts.write_v1_file);

    // Checked over the whole given value: a count that only fits after
    // truncation to 32 bits (2^32 + 5, or -1) is refused like any other
    // count above the ceiling.
    const int64_t cluster_count{
        args.GetInt64Option("-limitclustercount", opts.cluster_limits.max_cluster_count)};
    const bool cluster_count_ok{cluster_count >= 0 && cluster_count <= DEFAULT_CLUSTER_LIMIT};
    if (cluster_count_ok) opts.cluster_limits.max_cluster_count = static_cast<uint32_t>(cluster_count);

    auto cluster_size{ScaledOption(args, "limitclustersize", 1000)};
    if (!cluster_size) return util::Error{ResultErrorMessage(cluster_size)};
    if (*cluster_size) {
        // A cluster holds at least one byte, and the mempool's memory check
        // multiplies the size by 40: a size of 0 or less would let nothing
        // in or, wrapped, everything, a larger one overflow.
        if (**cluster_size < 1000 || **cluster_size > MAX_CLUSTER_SIZE_LIMIT_KVB * 1000) {
            const std::string text{tinyformat::FormatToString(
                "limitclustersize must be at least 1 and at most %d", MAX_CLUSTER_SIZE_LIMIT_KVB)};
            return util::Error{BilingualFromText(text)};
        }
        opts.cluster_limits.max_cluster_vsize = **cluster_size;
    }

    opts.cluster_limits.max_ancestor_count =
        args.GetInt64Option("-limitancestorcount", opts.cluster_limits.max_ancestor_count);
    opts.cluster_limits.max_descendant_count =
        args.GetInt64Option("-limitdescendantcount", opts.cluster_limits.max_descendant_count);

    if (!cluster_count_ok) {
        const std::string text{tinyformat::FormatToString(
            "limitclustercount must be less than or equal to %d", DEFAULT_CLUSTER_LIMIT)};
        return util::Error{BilingualFromText(text)};
    }
    // A cluster holds its first transaction: the graph takes 1 to 64, and a
    // text that is no number reads as 0.
    if (cluster_count < 1) {
        const std::string text{tinyformat::FormatToString(
            "limitclustercount must be at least 1 and at most %d", DEFAULT_CLUSTER_LIMIT)};
        return util::Error{BilingualFromText(text)};
    }
    return {};
}
