/*
 * Checks how command-line words become ChainstateManager options, and which error text comes back
 * when a value is refused. The fixture parses a word list into a registry, then applies that
 * registry to an options object, reducing the outcome to an error string or nothing. Two tests run
 * tables of cases through this path, one for accepted or refused values and one for the converted
 * results. The last test reuses one options object across several calls while the data directory
 * changes between them, so the order of its steps matters.
 */
#include <node/validation/chainstatemanager_args.h>

#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Passed in as the core count so that expected thread numbers don't depend on the machine running
// the test.
constexpr int CORES{8};

class ChainstateArgsTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so directories created by one test are not
    // seen by another.
    TempLogDir m_dir;

    /** An option registry that holds `words` as its command line. */
    std::unique_ptr<TestArgsManager> CommandLine(const std::vector<std::string>& words)
    {
        auto args{std::make_unique<TestArgsManager>()};
        for (const char* name : {"-recyclemode=<mode>", "-recyclecheckinterval=<n>", "-checkblockindex",
                                 "-minimumchainwork=<hex>", "-assumevalid=<hex>", "-maxtipage=<n>",
                                 "-par=<n>", "-prevoutfetchthreads=<n>", "-maxsigcachesize=<n>",
                                 "-dbbatchsize", "-dbcrashratio", "-forcecompactdb"}) {
            args->AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        std::string error;
        // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. A parse
        // failure is recorded, but the registry is still returned and the test goes on.
        EXPECT_TRUE(args->Parse(words, error)) << error;
        return args;
    }

    /** Applies the options; the error text or nothing. */
    std::optional<std::string> Apply(const ArgsManager& args, ChainstateManager::Options& opts,
                                     const fs::path& datadir = {})
    {
        // An empty `datadir` selects the fixture's temporary directory; only the forced-mode test
        // passes its own.
        const auto result{
            node::ApplyArgsManOptions(args, datadir.empty() ? fs::path{m_dir.Path()} : datadir, CORES, opts)};
        // Success maps to nullopt, so a single equality check covers both accepted and refused
        // cases.
        if (result) return std::nullopt;
        return util::ResultErrorMessage(result).untranslated;
    }
};

TEST_F(ChainstateArgsTest, ValuesAndTheirErrors)
{
    struct Case
    {
        std::vector<std::string> words;
        std::optional<std::string> error;
    };
    // Interval cases sit on both sides of each limit: 0 and 31536001 fail, 1 and 31536000 pass.
    // The `0x` prefix doesn't count towards the 64 digits, so 66 characters pass with it while 65
    // bare digits fail. "Block" shows that mode names are case-sensitive.
    const Case cases[] = {
        {{"-recyclemode=Block"}, "Invalid -recyclemode; use index or block"},
        {{"-recyclemode="}, "Invalid -recyclemode; use index or block"},
        {{"-recyclecheckinterval=0"}, "Invalid -recyclecheckinterval; use 1..31536000 seconds"},
        {{"-recyclecheckinterval=31536001"}, "Invalid -recyclecheckinterval; use 1..31536000 seconds"},
        {{"-recyclecheckinterval=1"}, std::nullopt},
        {{"-recyclecheckinterval=31536000"}, std::nullopt},
        {{"-assumevalid=0x" + std::string(64, 'a')}, std::nullopt},
        {{"-assumevalid=" + std::string(65, 'a')},
         "Invalid assumevalid block hash specified (<65 characters>), must be up to 64 hex digits (or 0 to "
         "disable)"},
        {{"-minimumchainwork=xyz"}, "Invalid minimum work specified (xyz), must be up to 64 hex digits"},
        {{"-prevoutfetchthreads=-1"},
         "-prevoutfetchthreads must be non-negative (got -1). Use 0 to disable parallel input fetching."},
    };
    for (const Case& c : cases) {
        auto args{CommandLine(c.words)};
        ChainstateManager::Options opts;
        EXPECT_EQ(Apply(*args, opts), c.error) << c.words[0];
    }
}

TEST_F(ChainstateArgsTest, DefaultsAndConversions)
{
    {
        auto args{CommandLine({})};
        ChainstateManager::Options opts;
        ASSERT_EQ(Apply(*args, opts), std::nullopt);
        EXPECT_EQ(opts.recycle_mode, RecycleMode::BLOCK);
        EXPECT_EQ(opts.recycle_check_interval.count(), 3600);
        EXPECT_FALSE(opts.check_block_index);
        // Unset is distinct from zero here: `-assumevalid=0` below yields a set, all-zero hash.
        EXPECT_FALSE(opts.minimum_chain_work);
        EXPECT_FALSE(opts.assumed_valid_block);
        EXPECT_EQ(opts.script_check_workers, CORES - 1);
        EXPECT_EQ(opts.prevout_fetch_threads, 8);
    }
    struct Case
    {
        std::vector<std::string> words;
        std::function<void(const ChainstateManager::Options&)> check;
    };
    // Out-of-range numbers can be clamped instead of refused: 100 fetch threads become 16, and a
    // cache size of -5 becomes 0. For `-par=-2`, 8 cores less 2 leaves 6 threads, and the worker
    // count is one fewer, 5.
    const Case cases[] = {
        {{"-checkblockindex"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 1); }},
        {{"-checkblockindex=0"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 0); }},
        {{"-checkblockindex=4"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 4); }},
        {{"-assumevalid=0"}, [](const auto& o) { EXPECT_EQ(o.assumed_valid_block, uint256{}); }},
        {{"-minimumchainwork=0x10"},
         [](const auto& o) { EXPECT_EQ(o.minimum_chain_work, arith_uint256{16}); }},
        {{"-par=-2"}, [](const auto& o) { EXPECT_EQ(o.script_check_workers, 5); }},
        {{"-par=1"}, [](const auto& o) { EXPECT_EQ(o.script_check_workers, 0); }},
        {{"-prevoutfetchthreads=100"}, [](const auto& o) { EXPECT_EQ(o.prevout_fetch_threads, 16); }},
        {{"-maxsigcachesize=1"},
         [](const auto& o) {
             // 1 MiB is 1048576 bytes, split evenly between the two caches.
             EXPECT_EQ(o.script_execution_cache_bytes, 524288u);
             EXPECT_EQ(o.signature_cache_bytes, 524288u);
         }},
        {{"-maxsigcachesize=-5"}, [](const auto& o) { EXPECT_EQ(o.signature_cache_bytes, 0u); }},
        {{"-maxtipage=60"}, [](const auto& o) { EXPECT_EQ(o.tip_age_limit.count(), 60); }},
        {{"-recyclemode=index"}, [](const auto& o) { EXPECT_EQ(o.recycle_mode, RecycleMode::INDEX); }},
        {{"-dbbatchsize=1000", "-dbcrashratio=7"},
         [](const auto& o) {
             EXPECT_EQ(o.coins_view.max_batch_bytes, 1000u);
             EXPECT_EQ(o.coins_view.crash_ratio, 7);
         }},
    };
    for (const Case& c : cases) {
        auto args{CommandLine(c.words)};
        ChainstateManager::Options opts;
        // ASSERT ends the whole test at the first refused case, so `check` never reads options
        // from a failed call.
        ASSERT_EQ(Apply(*args, opts), std::nullopt) << c.words[0];
        c.check(opts);
    }
}

TEST_F(ChainstateArgsTest, ForcedRecycleModeDefersToExistingChainData)
{
    // Only the path is formed here; the directory must not exist until the first Apply has run.
    const fs::path datadir{fs::path{m_dir.Path()} / "data"};
    auto args{CommandLine({})};
    // A forced value is readable as the configured mode, yet doesn't count as configured by the
    // user.
    args->ForceSetOption("-recyclemode", "index");
    EXPECT_FALSE(node::IsRecycleModeConfigured(*args));
    EXPECT_EQ(node::GetConfiguredRecycleMode(*args), "index");

    ChainstateManager::Options opts;
    ASSERT_EQ(Apply(*args, opts, datadir), std::nullopt);
    EXPECT_EQ(opts.recycle_mode, RecycleMode::INDEX) << "no chain data yet: the forced value applies";

    // An empty `blocks/index` directory is enough to count as existing chain data.
    fs::create_directories(datadir / "blocks" / "index");
    EXPECT_TRUE(node::HasExistingChainData(datadir));
    // `opts` still holds INDEX from the previous call, so this also proves that BLOCK is written
    // over it.
    ASSERT_EQ(Apply(*args, opts, datadir), std::nullopt);
    EXPECT_EQ(opts.recycle_mode, RecycleMode::BLOCK)
        << "existing data: block until the recorded mode is read";

    // A mode given on the command line wins even though chain data now exists, unlike the forced
    // one.
    auto user{CommandLine({"-recyclemode=index"})};
    EXPECT_TRUE(node::IsRecycleModeConfigured(*user));
    ASSERT_EQ(Apply(*user, opts, datadir), std::nullopt);
    EXPECT_EQ(opts.recycle_mode, RecycleMode::INDEX);
}

} // namespace
