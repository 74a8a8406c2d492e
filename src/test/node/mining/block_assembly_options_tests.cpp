/*
 * Checks how block assembly options are read, range-checked and completed with defaults.
 * Command-line cases go through FromCommandLine, which parses the words on a fresh registry and
 * hands it to the reader under test; the other cases fill the record in code and call the check,
 * the fill and the defaults step directly. An unset optional field means that a later step may
 * supply the value, so several tests look at whether a field is set and not just at what it holds.
 */
#include <node/mining/block_assembly_options.h>

#include <common/options/args.h>
#include <node/init/daemon_options.h>
#include <test/fixtures/args_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

//! The node's options read from `words` on a registry of the daemon's options.
util::Result<BlockAssemblyOptions> FromCommandLine(const std::vector<std::string>& words)
{
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    std::string error;
    // Malformed values such as -blockmintxfee=abc must pass this step, as their errors are
    // expected from the reader below. EXPECT is used because gtest's ASSERT macros need a function
    // returning void.
    EXPECT_TRUE(args.Parse(words, error)) << error;
    return node::BlockAssemblyOptionsFromArgs(args);
}

// A result that holds a value is recorded as a failure, and the test goes on with its empty
// message.
std::string ErrorOf(const util::Result<BlockAssemblyOptions>& result)
{
    EXPECT_FALSE(result);
    return util::ResultErrorMessage(result).untranslated;
}

TEST(BlockAssemblyOptions, NoOptionGivesTheCompletedDefaults)
{
    const auto options{FromCommandLine({})};
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->use_mempool);
    ASSERT_TRUE(options->block_min_fee_rate);
    EXPECT_EQ(options->block_min_fee_rate->GetFee(), 1);
    EXPECT_EQ(options->block_min_fee_rate->GetSize(), 1000);
    // Comparing with false also proves that the field is set: an empty optional does not equal
    // false.
    EXPECT_EQ(options->print_modified_fee, false);
    EXPECT_EQ(options->block_reserved_weight, 8000u);
    EXPECT_EQ(options->block_max_weight, 4000000u);
    EXPECT_EQ(options->coinbase_output_max_additional_sigops, 400u);
    EXPECT_EQ(options->coinbase_output_script, CScript{} << OP_1);
    EXPECT_TRUE(options->test_block_validity);
}

TEST(BlockAssemblyOptions, CommandLineValuesAreReadAndKept)
{
    const auto options{FromCommandLine(
        {"-blockmintxfee=0.00002", "-printpriority", "-blockreservedweight=3000", "-blockmaxweight=3000"})};
    ASSERT_TRUE(options) << util::ResultErrorMessage(options).untranslated;
    // 0.00002 * 100,000,000 = 2000, charged per 1000 virtual bytes.
    EXPECT_EQ(options->block_min_fee_rate->GetFee(), 2000);
    EXPECT_EQ(options->block_min_fee_rate->GetSize(), 1000);
    EXPECT_EQ(options->print_modified_fee, true);
    EXPECT_EQ(options->block_reserved_weight, 3000u);
    EXPECT_EQ(options->block_max_weight, 3000u);

    // An explicit zero counts as given, so the default of 1 must not replace it.
    const auto zero{FromCommandLine({"-blockmintxfee=0"})};
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->block_min_fee_rate->GetFee(), 0);
}

struct BadCase
{
    std::vector<std::string> words;
    std::string message;
};

TEST(BlockAssemblyOptions, BadCommandLineValuesGiveTheirMessages)
{
    // Each row expects the message of the first check that fails. A reserved weight of 4000001 is
    // also above the default maximum of 4000000, yet the consensus message is expected, so that
    // check comes before the two weights are compared. -1 ends up as the unsigned 64-bit value
    // 2^64 - 1, which the upper bound refuses.
    const std::vector<BadCase> cases{
        {{"-blockreservedweight=1999"},
         "-blockreservedweight (1999) is lower than minimum safety value of (2000)"},
        {{"-blockreservedweight=4000001"},
         "-blockreservedweight (4000001) exceeds consensus maximum block weight (4000000)"},
        {{"-blockmaxweight=4000001"},
         "-blockmaxweight (4000001) exceeds consensus maximum block weight (4000000)"},
        {{"-blockreservedweight=5000", "-blockmaxweight=4000"},
         "-blockreservedweight (5000) exceeds -blockmaxweight (4000)"},
        {{"-blockmaxweight=-1"},
         "-blockmaxweight (18446744073709551615) exceeds consensus maximum block weight (4000000)"},
        {{"-blockmintxfee=abc"}, "Invalid amount for -blockmintxfee=<amount>: 'abc'"},
        // A bad fee stops the reading before the weights are looked at.
        {{"-blockmintxfee=abc", "-blockmaxweight=4000001"},
         "Invalid amount for -blockmintxfee=<amount>: 'abc'"},
    };
    for (const BadCase& c : cases) {
        EXPECT_EQ(ErrorOf(FromCommandLine(c.words)), c.message) << c.words[0];
    }
    EXPECT_TRUE(FromCommandLine({"-blockreservedweight=2000"}));
    EXPECT_TRUE(FromCommandLine({"-blockmaxweight=4000000"}));
    EXPECT_TRUE(FromCommandLine({"-blockreservedweight=4000", "-blockmaxweight=4000"}));
}

TEST(BlockAssemblyOptions, ValuesGivenInCodeAreNamedByField)
{
    struct CodeCase
    {
        uint64_t reserved;
        uint64_t max_weight;
        uint64_t sigops;
        std::string message;
    };
    // The last row sits exactly on the sigops limit; its empty message stands for success.
    const std::vector<CodeCase> cases{
        {1999, 4000000, 400, "block_reserved_weight (1999) is lower than minimum safety value of (2000)"},
        {8000, 4000001, 400, "block_max_weight (4000001) exceeds consensus maximum block weight (4000000)"},
        {5000, 4000, 400, "block_reserved_weight (5000) exceeds block_max_weight (4000)"},
        {8000, 4000000, 80001,
         "coinbase_output_max_additional_sigops (80001) exceeds consensus maximum block sigops cost (80000)"},
        {8000, 4000000, 80000, ""},
    };
    for (const CodeCase& c : cases) {
        BlockAssemblyOptions options;
        options.block_reserved_weight = c.reserved;
        options.block_max_weight = c.max_weight;
        options.coinbase_output_max_additional_sigops = c.sigops;
        const auto checked{node::CheckBlockAssemblyOptions(options, /*from_args=*/false)};
        EXPECT_EQ(util::ResultErrorMessage(checked).untranslated, c.message);
        EXPECT_EQ(static_cast<bool>(checked), c.message.empty());
        // The check completes the record whatever its outcome.
        EXPECT_TRUE(options.block_min_fee_rate && options.print_modified_fee);
    }
}

TEST(BlockAssemblyOptions, FillTakesOnlyUnsetOptionalFieldsFromTheNode)
{
    BlockAssemblyOptions node_options;
    node_options.block_reserved_weight = 3000;
    node_options.block_max_weight = 2000000;
    node_options.print_modified_fee = true;
    node_options.use_mempool = false;
    node_options.test_block_validity = false;

    // use_mempool and test_block_validity have no unset state, so the node's false must not reach
    // the result, although the client never assigned them.
    BlockAssemblyOptions client;
    client.block_max_weight = 1000000;
    client.coinbase_output_script = CScript{} << OP_2;
    const BlockAssemblyOptions filled{node::FillUnsetAssemblyOptions(client, node_options)};
    EXPECT_EQ(filled.block_max_weight, 1000000u);
    EXPECT_EQ(filled.block_reserved_weight, 3000u);
    EXPECT_EQ(filled.print_modified_fee, true);
    EXPECT_FALSE(filled.block_min_fee_rate); // unset in both
    EXPECT_TRUE(filled.use_mempool);
    EXPECT_TRUE(filled.test_block_validity);
    EXPECT_EQ(filled.coinbase_output_script, CScript{} << OP_2);

    // Defaults come after the fill. In the other order the client's reserved weight would already
    // be 8000, and the node's 3000 could no longer get in.
    const BlockAssemblyOptions completed{node::ApplyBlockCreateDefaults(filled)};
    EXPECT_EQ(completed.block_min_fee_rate->GetFee(), 1);
    EXPECT_EQ(completed.block_max_weight, 1000000u);
    EXPECT_EQ(completed.block_reserved_weight, 3000u);
}

} // namespace
