/*
 * Runs ApplyArgsManOptions on command-line words and compares the resulting mempool options or
 * error text. Apply does the work for the tests here: it parses the words into a fresh args
 * manager, applies them for a chain (regtest unless told otherwise) to default options, and
 * returns options and error together. The cases cover defaults, unit scaling, limits on both sides
 * of each boundary, 64-bit overflow, and options that influence one another. Two tests also
 * capture the log, since raising the minimum relay fee is reported there.
 */
#include <node/mempool/mempool_args.h>

#include <node/mempool/txmempool.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Option names that Args registers before parsing. A test that uses another mempool option needs
// its name added here.
const char* const MEMPOOL_OPTIONS[]{"-checkmempool",        "-maxmempool",         "-mempoolexpiry",
                                    "-incrementalrelayfee", "-minrelaytxfee",      "-dustrelayfee",
                                    "-permitbaremultisig",  "-datacarrier",        "-datacarriersize",
                                    "-acceptnonstdtxn",     "-persistmempoolv1",   "-limitclustercount",
                                    "-limitclustersize",    "-limitancestorcount", "-limitdescendantcount"};

std::unique_ptr<TestArgsManager> Args(const std::vector<std::string>& words)
{
    auto args{std::make_unique<TestArgsManager>()};
    for (const char* name : MEMPOOL_OPTIONS)
        args->AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    std::string error;
    // The function returns a value, so a fatal ASSERT cannot be used. A parse error marks the test
    // as failed and the manager is still returned.
    EXPECT_TRUE(args->Parse(words, error)) << error;
    return args;
}

const CChainParams& RegTest()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for later callers.
    static const auto params{CChainParams::MakeRegTest({})};
    return *params;
}

const CChainParams& Main()
{
    static const auto params{CChainParams::MakeMain({})};
    return *params;
}

// Outcome of one run. The options are filled in even when there is an error, so tests can see what
// was written before the failure.
struct Applied
{
    kernel::MemPoolOptions opts;
    std::string error; // empty on success
};

Applied Apply(const std::vector<std::string>& words, const CChainParams& params = RegTest())
{
    Applied out;
    // The temporary args manager lives until the end of this statement, which covers the whole
    // call.
    const auto result{ApplyArgsManOptions(*Args(words), params, out.opts)};
    if (!result) out.error = ResultErrorMessage(result).untranslated;
    return out;
}

TEST(MempoolArgs, DefaultsStayWithoutOptions)
{
    const Applied a{Apply({})};
    ASSERT_EQ(a.error, "");
    // The expected defaults are plain numbers, so a changed default constant shows up as a failure
    // here. The expiry of 1209600 seconds is 336 hours, or 14 days.
    EXPECT_EQ(a.opts.size_limit_bytes, 300000000);
    EXPECT_EQ(a.opts.expiry_seconds, 1209600);
    EXPECT_EQ(a.opts.min_relay_fee_rate.GetFee(), 100);
    EXPECT_EQ(a.opts.incremental_relay_fee_rate.GetFee(), 100);
    EXPECT_EQ(a.opts.dust_relay_fee_rate.GetFee(), 3000);
    EXPECT_EQ(a.opts.datacarrier_limit, 100000u);
    EXPECT_TRUE(a.opts.allow_bare_multisig);
    EXPECT_TRUE(a.opts.standard_only);
    EXPECT_FALSE(a.opts.write_v1_file);
    EXPECT_EQ(a.opts.cluster_limits.max_cluster_count, 64u);
    EXPECT_EQ(a.opts.cluster_limits.max_cluster_vsize, 101000);
    EXPECT_EQ(a.opts.cluster_limits.max_ancestor_count, 25);
    EXPECT_EQ(a.opts.cluster_limits.max_descendant_count, 25);
}

TEST(MempoolArgs, ScaledValues)
{
    // Three options are given in larger units than they are stored in: 5 megabytes become 5 *
    // 1000000 bytes, 1 hour becomes 3600 seconds and 50 kvB become 50 * 1000 vbytes. The counts
    // and the check ratio are taken as they are.
    const Applied a{Apply({"-maxmempool=5", "-mempoolexpiry=1", "-limitclustersize=50", "-checkmempool=7",
                           "-limitancestorcount=3", "-limitdescendantcount=4", "-persistmempoolv1=1"})};
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.opts.size_limit_bytes, 5000000);
    EXPECT_EQ(a.opts.expiry_seconds, 3600);
    EXPECT_EQ(a.opts.cluster_limits.max_cluster_vsize, 50000);
    EXPECT_EQ(a.opts.consistency_check_ratio, 7);
    EXPECT_EQ(a.opts.cluster_limits.max_ancestor_count, 3);
    EXPECT_EQ(a.opts.cluster_limits.max_descendant_count, 4);
    EXPECT_TRUE(a.opts.write_v1_file);
}

struct ErrorCase
{
    // Becomes the test name suffix through the lambda at the end of the list, so it must be unique
    // and hold only characters googletest accepts in names.
    const char* name;
    std::vector<std::string> words;
    std::string error;
};

class MempoolArgsErrors : public testing::TestWithParam<ErrorCase>
{
};

// The whole message is compared. Words that are wrongly accepted leave the error empty and fail as
// well.
TEST_P(MempoolArgsErrors, Refused) { EXPECT_EQ(Apply(GetParam().words).error, GetParam().error); }

// The large numbers sit just past a limit. 4294967301 is 2^32 + 5 and would pass as 5 if it were
// cut to 32 bits before the comparison. 9223372036855 * 1000000 and 2562047788015216 * 3600 exceed
// the signed 64-bit maximum of 9223372036854775807, and -9223372036854776 * 1000 falls below the
// minimum. For the cluster size, 230584300921370 * 40000 is 9223372036854800000, too large, while
// one less gives 9223372036854760000 and fits. 4294967296 is one more than an unsigned 32-bit
// value can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, MempoolArgsErrors,
    testing::Values(
        ErrorCase{"BadIncremental",
                  {"-incrementalrelayfee=abc"},
                  "Invalid amount for -incrementalrelayfee=<amount>: 'abc'"},
        ErrorCase{"BadMinRelay", {"-minrelaytxfee=1x"}, "Invalid amount for -minrelaytxfee=<amount>: '1x'"},
        ErrorCase{"BadDust", {"-dustrelayfee=-1"}, "Invalid amount for -dustrelayfee=<amount>: '-1'"},
        ErrorCase{"ClusterCount65",
                  {"-limitclustercount=65"},
                  "limitclustercount must be less than or equal to 64"},
        ErrorCase{"ClusterCountNegative",
                  {"-limitclustercount=-1"},
                  "limitclustercount must be less than or equal to 64"},
        // The graph holds at least one transaction a cluster; a text that is
        // no number reads as 0.
        ErrorCase{"ClusterCountZero",
                  {"-limitclustercount=0"},
                  "limitclustercount must be at least 1 and at most 64"},
        ErrorCase{"ClusterCountNotANumber",
                  {"-limitclustercount=abc"},
                  "limitclustercount must be at least 1 and at most 64"},
        ErrorCase{"ClusterCountWrapsTo5",
                  {"-limitclustercount=4294967301"},
                  "limitclustercount must be less than or equal to 64"},
        ErrorCase{"MaxMempoolOverflow",
                  {"-maxmempool=9223372036855"},
                  "Value of -maxmempool is out of range: 9223372036855"},
        ErrorCase{"ExpiryOverflow",
                  {"-mempoolexpiry=2562047788015216"},
                  "Value of -mempoolexpiry is out of range: 2562047788015216"},
        ErrorCase{"ClusterSizeOverflow",
                  {"-limitclustersize=-9223372036854776"},
                  "Value of -limitclustersize is out of range: -9223372036854776"},
        // The mempool's memory check multiplies the size by 40 000.
        ErrorCase{"ClusterSizeZero",
                  {"-limitclustersize=0"},
                  "limitclustersize must be at least 1 and at most 230584300921369"},
        ErrorCase{"ClusterSizeNegative",
                  {"-limitclustersize=-1"},
                  "limitclustersize must be at least 1 and at most 230584300921369"},
        ErrorCase{"ClusterSizeNotANumber",
                  {"-limitclustersize=abc"},
                  "limitclustersize must be at least 1 and at most 230584300921369"},
        ErrorCase{"ClusterSizeAboveItsMemoryCheck",
                  {"-limitclustersize=230584300921370"},
                  "limitclustersize must be at least 1 and at most 230584300921369"},
        ErrorCase{"DatacarrierTooLarge",
                  {"-datacarriersize=4294967296"},
                  "Value of -datacarriersize is out of range: 4294967296"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string{info.param.name}; });

TEST(MempoolArgs, LargestScaledValuesStillFit)
{
    // The last megabyte and hour counts whose products fit 64 bits.
    const Applied a{Apply({"-maxmempool=9223372036854", "-mempoolexpiry=2562047788015215"})};
    ASSERT_EQ(a.error, "");
    // 775807 below the signed 64-bit maximum, so one more megabyte would not fit.
    EXPECT_EQ(a.opts.size_limit_bytes, 9223372036854000000);
    // 1807 below the maximum, less than the 3600 that one more hour adds.
    EXPECT_EQ(a.opts.expiry_seconds, 9223372036854774000);
}

// Options are written one after another and not rolled back. The size limit is stored before the
// bad dust fee is met, while the cluster size of 9 comes after it and keeps its default. A caller
// must not take the options as unchanged after an error.
TEST(MempoolArgs, EarlierFieldsStayUpdatedOnError)
{
    const Applied a{Apply({"-maxmempool=7", "-dustrelayfee=bad", "-limitclustersize=9"})};
    EXPECT_EQ(a.error, "Invalid amount for -dustrelayfee=<amount>: 'bad'");
    EXPECT_EQ(a.opts.size_limit_bytes, 7000000);
    EXPECT_EQ(a.opts.cluster_limits.max_cluster_vsize, 101000);
}

TEST(MempoolArgs, ClusterCountBoundaryAccepted)
{
    const Applied a{Apply({"-limitclustercount=64"})};
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.opts.cluster_limits.max_cluster_count, 64u);
    // Largest cluster size that is accepted, stored as 230584300921369 * 1000 vbytes. The size
    // limit of 0 is accepted along with it.
    const Applied largest{Apply({"-limitclustersize=230584300921369", "-maxmempool=0"})};
    EXPECT_EQ(largest.error, "");
    EXPECT_EQ(largest.opts.cluster_limits.max_cluster_vsize, 230584300921369000);
    // The mempool takes it: its memory check fits.
    bilingual_str mempool_error;
    // The constructor reports trouble through its second argument, so an empty text means it
    // accepted the options.
    CTxMemPool mempool{largest.opts, mempool_error};
    EXPECT_EQ(mempool_error.untranslated, "");
    const Applied one{Apply({"-limitclustercount=1"})};
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.opts.cluster_limits.max_cluster_count, 1u);
}

TEST(MempoolArgs, IncrementalRaisesUnsetMinimumAndLogs)
{
    LogCapture capture;
    // An incremental fee of 200 is above the default minimum of 100, and the minimum was not set
    // by the user, so it is lifted to 200. The capture has to exist before this call to see the
    // message.
    const Applied a{Apply({"-incrementalrelayfee=0.00000200"})};
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.opts.min_relay_fee_rate.GetFee(), 200);
    EXPECT_EQ(a.opts.min_relay_fee_rate.GetSize(), 1000);
    const auto lines{capture.Lines()};
    // Exactly one line: nothing else is logged while the options are applied.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Increasing minrelaytxfee to 0.00000200 KZQ/kvB to match incrementalrelayfee"),
              std::string::npos);
}

TEST(MempoolArgs, SetOrEqualMinimumIsNotRaised)
{
    LogCapture capture;
    // A minimum given explicitly stays at 50, even though the incremental fee of 200 is higher.
    const Applied set{Apply({"-incrementalrelayfee=0.00000200", "-minrelaytxfee=0.00000050"})};
    EXPECT_EQ(set.opts.min_relay_fee_rate.GetFee(), 50);
    // 100 equals the default minimum. Only a strictly higher incremental fee raises it, so nothing
    // changes and nothing is logged.
    const Applied equal{Apply({"-incrementalrelayfee=0.00000100"})};
    EXPECT_EQ(equal.opts.min_relay_fee_rate.GetFee(), 100);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(MempoolArgs, NonStandardRefusedOnMainOnly)
{
    EXPECT_EQ(Apply({"-acceptnonstdtxn=1"}, Main()).error,
              "acceptnonstdtxn is not currently supported for main chain");
    const Applied regtest{Apply({"-acceptnonstdtxn=1"})};
    EXPECT_EQ(regtest.error, "");
    EXPECT_FALSE(regtest.opts.standard_only);
    // The braced list lives as long as the loop, so each set of parameters is still there when
    // Apply uses it.
    for (const auto& params :
         {CChainParams::MakeTestNet({}), CChainParams::MakeTestNet4({}), CChainParams::MakeSigNet({})}) {
        EXPECT_EQ(Apply({"-acceptnonstdtxn=1"}, *params).error, "");
    }
    EXPECT_EQ(Apply({}, Main()).error, "");
}

TEST(MempoolArgs, DatacarrierOffRemovesTheLimit)
{
    // Switching data carriers off wins over an explicit size: the limit becomes nullopt, not 5 and
    // not 0.
    EXPECT_EQ(Apply({"-datacarrier=0", "-datacarriersize=5"}).opts.datacarrier_limit, std::nullopt);
    EXPECT_EQ(Apply({"-datacarriersize=5"}).opts.datacarrier_limit, 5u);
}

// The inputs are 2^32 and -2^32, whose low 32 bits are zero. Plain truncation would turn both into
// 0; instead they stop at the largest and smallest 32-bit values.
TEST(MempoolArgs, CheckRatioSaturatesInto32Bits)
{
    EXPECT_EQ(Apply({"-checkmempool=4294967296"}).opts.consistency_check_ratio, 2147483647);
    EXPECT_EQ(Apply({"-checkmempool=-4294967296"}).opts.consistency_check_ratio, -2147483648);
}

} // namespace
