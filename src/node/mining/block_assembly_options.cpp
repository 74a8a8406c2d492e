#include <node/mining/block_assembly_options.h>

#include <common/options/args.h>
#include <common/texts/messages.h>
#include <consensus/amount/moneystr.h>
#include <consensus/rules/consensus.h>
#include <node/kernel/daemon_defaults.h>
#include <node/validation/block_checks.h>
#include <util/format/tinyformat.h>

#include <string>

namespace node {

BlockAssemblyOptions ApplyBlockCreateDefaults(BlockAssemblyOptions options)
{
    if (!options.block_min_fee_rate) options.block_min_fee_rate = CFeeRate{DEFAULT_BLOCK_MIN_TX_FEE};
    if (!options.print_modified_fee) options.print_modified_fee = DEFAULT_PRINT_MODIFIED_FEE;
    if (!options.block_reserved_weight) options.block_reserved_weight = DEFAULT_BLOCK_RESERVED_WEIGHT;
    if (!options.block_max_weight) options.block_max_weight = DEFAULT_BLOCK_MAX_WEIGHT;
    return options;
}

BlockAssemblyOptions FillUnsetAssemblyOptions(BlockAssemblyOptions options,
                                              const BlockAssemblyOptions& node_options)
{
    if (!options.block_min_fee_rate) options.block_min_fee_rate = node_options.block_min_fee_rate;
    if (!options.print_modified_fee) options.print_modified_fee = node_options.print_modified_fee;
    if (!options.block_reserved_weight) options.block_reserved_weight = node_options.block_reserved_weight;
    if (!options.block_max_weight) options.block_max_weight = node_options.block_max_weight;
    return options;
}

util::Result<void> CheckBlockAssemblyOptions(BlockAssemblyOptions& options, bool from_args)
{
    options = ApplyBlockCreateDefaults(std::move(options));
    const char* reserved_name{from_args ? "-blockreservedweight" : "block_reserved_weight"};
    const char* max_name{from_args ? "-blockmaxweight" : "block_max_weight"};
    const uint64_t reserved{*options.block_reserved_weight};
    const uint64_t max_weight{*options.block_max_weight};
    const uint64_t consensus_max_weight{MAX_BLOCK_WEIGHT};
    const auto error{[](std::string text) { return util::Error{BilingualFromText(std::move(text))}; }};

    if (reserved < MINIMUM_BLOCK_RESERVED_WEIGHT) {
        return error(tinyformat::FormatToString("%s (%d) is lower than minimum safety value of (%d)",
                                                reserved_name, reserved, MINIMUM_BLOCK_RESERVED_WEIGHT));
    }
    if (reserved > consensus_max_weight) {
        return error(tinyformat::FormatToString("%s (%d) exceeds consensus maximum block weight (%d)",
                                                reserved_name, reserved, consensus_max_weight));
    }
    if (max_weight > consensus_max_weight) {
        return error(tinyformat::FormatToString("%s (%d) exceeds consensus maximum block weight (%d)",
                                                max_name, max_weight, consensus_max_weight));
    }
    if (max_weight < reserved) {
        return error(tinyformat::FormatToString("%s (%d) exceeds %s (%d)", reserved_name, reserved, max_name,
                                                max_weight));
    }
    if (options.coinbase_output_max_additional_sigops > static_cast<uint64_t>(MAX_BLOCK_SIGOPS_COST)) {
        return error(tinyformat::FormatToString("%s (%zu) exceeds consensus maximum block sigops cost (%d)",
                                                "coinbase_output_max_additional_sigops",
                                                options.coinbase_output_max_additional_sigops,
                                                MAX_BLOCK_SIGOPS_COST));
    }
    return {};
}

util::Result<BlockAssemblyOptions> BlockAssemblyOptionsFromArgs(const ArgsManager& args)
{
    BlockAssemblyOptions options;
    if (const auto text{args.GetStringOptionIfSet("-blockmintxfee")}) {
        const std::optional<CAmount> amount{ParseAmount(*text)};
        if (!amount) return util::Error{InvalidAmountErrorMessage("blockmintxfee", *text)};
        options.block_min_fee_rate = CFeeRate{*amount, 1000};
    }
    if (const auto print{args.GetBoolOptionIfSet("-printpriority")}) options.print_modified_fee = *print;
    // A negative value wraps to a huge weight and fails the consensus limit.
    if (const auto reserved{args.GetIntOptionIfSet<int64_t>("-blockreservedweight")}) {
        options.block_reserved_weight = static_cast<uint64_t>(*reserved);
    }
    if (const auto max_weight{args.GetIntOptionIfSet<int64_t>("-blockmaxweight")}) {
        options.block_max_weight = static_cast<uint64_t>(*max_weight);
    }
    if (auto checked{CheckBlockAssemblyOptions(options, /*from_args=*/true)}; !checked) {
        return util::Error{util::ResultErrorMessage(checked)};
    }
    return options;
}

} // namespace node
