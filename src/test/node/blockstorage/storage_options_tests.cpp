/*
 * Checks how options given as strings become block storage settings and database cache sizes. Each
 * test fills an ArgsManager through MadeWith, hands it to a node function and compares the outcome
 * with worked-out byte counts or exact messages. The prune test applies the options on top of the
 * fixture's defaults, so it can also tell which fields were left alone. The cache tests pass the
 * system memory as an argument, which keeps them independent of the machine they run on.
 */
#include <node/blockstorage/storage_options.h>

#include <common/options/args.h>
#include <test/fixtures/blockstorage_setup.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_blockstorage::BlockStorageTest;

constexpr size_t MiB{size_t{1} << 20};
constexpr size_t GiB{size_t{1} << 30};

// The caller owns the result. Dereferencing the temporary inside a call is fine, as it lives until
// the full expression ends, but a reference kept longer needs the pointer held in a variable, like
// args_owner below.
std::unique_ptr<ArgsManager> MadeWith(const std::map<std::string, std::string>& values)
{
    auto args{std::make_unique<ArgsManager>()};
    for (const auto& [name, value] : values)
        args->ForceSetOption(name, value);
    return args;
}

class StorageOptionsTest : public BlockStorageTest
{
};

TEST_F(StorageOptionsTest, PruneTargets)
{
    struct Case
    {
        const char* prune;
        // Empty means the call must fail with the text in error; otherwise error is not looked at.
        std::optional<uint64_t> target;
        const char* error;
    };
    // The option counts MiB, so 550 becomes 550 * 1048576 = 576716800 bytes. The upper limit is
    // 2^44 - 1, the largest count whose shift by 20 still fits in 64 bits; 2^44 would wrap to 0.
    const Case cases[] = {
        {"1", node::MANUAL_PRUNE_TARGET, ""},
        {"549", std::nullopt, "Prune configured below the minimum of 550 MiB.  Please use a higher number."},
        {"550", 576716800, ""},
        {"0", 0, ""},
        {"-5", std::nullopt, "Prune cannot be configured with a negative value."},
        {"17592186044415", uint64_t{17592186044415} << 20, ""},
        {"17592186044416", std::nullopt, "Prune configured above the maximum of 17592186044415 MiB."},
    };
    for (const Case& c : cases) {
        auto opts{MakeOptions()};
        // Starts as the opposite of -blocksxor=0, so a change shows. The check below holds for the
        // rejected prune values too: a failed call can leave opts partly updated.
        opts.xor_blocks = true;
        const auto args_owner{MadeWith({{"-prune", c.prune}, {"-blocksxor", "0"}})};
        const ArgsManager& args{*args_owner};
        const auto result{node::ApplyArgsManOptions(args, opts)};
        EXPECT_FALSE(opts.xor_blocks) << "applied before the prune check";
        if (c.target) {
            EXPECT_TRUE(result) << c.prune;
            EXPECT_EQ(opts.prune_target_bytes, *c.target) << c.prune;
        } else {
            ASSERT_FALSE(result) << c.prune;
            EXPECT_EQ(util::ResultErrorMessage(result).untranslated, c.error);
        }
    }

    auto opts{MakeOptions()};
    ASSERT_TRUE(node::ApplyArgsManOptions(*MadeWith({{"-fastprune", "1"}, {"-forcecompactdb", "1"}}), opts));
    EXPECT_TRUE(opts.fastprune);
    EXPECT_TRUE(opts.tree_db_params.options.compact_on_open);
    EXPECT_TRUE(opts.xor_blocks) << "unset options keep their values";
    EXPECT_EQ(opts.prune_target_bytes, 0U);
}

TEST(DbCache, TotalsFromTheOption)
{
    EXPECT_EQ(node::DefaultDbCacheBytes(8 * GiB), GiB);
    EXPECT_EQ(node::DefaultDbCacheBytes(4 * GiB), GiB);
    EXPECT_EQ(node::DefaultDbCacheBytes(3 * GiB), 450 * MiB);
    EXPECT_EQ(node::DefaultDbCacheBytes(std::nullopt), 450 * MiB);

    // Zero, negative and tiny values are raised to 4 MiB. 17592186044416 MiB is 2^64 bytes, which
    // saturates at SIZE_MAX instead of wrapping.
    const std::pair<const char*, size_t> cases[] = {
        {"0", 4 * MiB}, {"-1", 4 * MiB}, {"2", 4 * MiB}, {"300", 314572800}, {"17592186044416", SIZE_MAX}};
    for (const auto& [value, bytes] : cases) {
        EXPECT_EQ(node::DbCacheBytesFromArgs(*MadeWith({{"-dbcache", value}}), 8 * GiB), bytes) << value;
    }
    EXPECT_EQ(node::DbCacheBytesFromArgs(*MadeWith({}), 8 * GiB), GiB);
}

TEST(DbCache, PlanSplitsTheTotal)
{
    const auto args_owner{MadeWith({{"-dbcache", "1000"}, {"-txindex", "1"}})};
    const ArgsManager& args{*args_owner};
    // Of 1000 MiB, txindex takes 100 and each of the two filter indexes 25, leaving 850. The block
    // index and coins databases stop at 2 and 8, so the coins cache gets 840 MiB = 880803840
    // bytes.
    const node::CachePlan plan{node::ComputeCacheSizes(args, 2, 8 * GiB)};
    EXPECT_EQ(plan.index.txindex_bytes, 104857600U);
    EXPECT_EQ(plan.index.filter_index_bytes, 26214400U);
    EXPECT_EQ(plan.index.txospender_index_bytes, 0U);
    EXPECT_EQ(plan.kernel.block_index_db_bytes, 2 * MiB);
    EXPECT_EQ(plan.kernel.coins_db_bytes, 8 * MiB);
    EXPECT_EQ(plan.kernel.coins_cache_bytes, 880803840U);

    const node::CachePlan small{
        node::ComputeCacheSizes(*MadeWith({{"-dbcache", "4"}, {"-txospenderindex", "1"}}), 0, 8 * GiB)};
    // With 4 MiB the index share rounds down to 209715 bytes, leaving 3984589. The databases now
    // get fractions, 498073 and 1743258, and the sum check proves that no rounding remainder is
    // lost.
    EXPECT_EQ(small.index.txospender_index_bytes, 4 * MiB * 5 / 100);
    EXPECT_EQ(small.index.filter_index_bytes, 0U);
    const size_t rest{4 * MiB - small.index.txospender_index_bytes};
    EXPECT_EQ(small.kernel.block_index_db_bytes, rest / 8);
    EXPECT_EQ(small.kernel.coins_db_bytes, (rest - rest / 8) / 2);
    EXPECT_EQ(small.kernel.block_index_db_bytes + small.kernel.coins_db_bytes +
                  small.kernel.coins_cache_bytes,
              rest);
}

TEST(DbCache, OversizeWarning)
{
    std::vector<std::string> warnings;
    const auto report = [&](const bilingual_str& message) { warnings.push_back(message.untranslated); };
    // All five calls share one vector, so the quiet ones are proved by their absence: 450 MiB
    // passes even with 1 GiB of memory, and an unknown memory size gives no warning.
    node::WarnIfDbCacheTooLarge(*MadeWith({{"-dbcache", "2000"}}), report, 4 * GiB);
    node::WarnIfDbCacheTooLarge(*MadeWith({{"-dbcache", "1500"}}), report, 4 * GiB);
    node::WarnIfDbCacheTooLarge(*MadeWith({{"-dbcache", "451"}}), report, 2 * GiB);
    node::WarnIfDbCacheTooLarge(*MadeWith({{"-dbcache", "450"}}), report, GiB);
    node::WarnIfDbCacheTooLarge(*MadeWith({{"-dbcache", "100000"}}), report, std::nullopt);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "A 2000 MiB dbcache may be too large for a system memory of only 4096 MiB.",
                            "A 451 MiB dbcache may be too large for a system memory of only 2048 MiB.",
                        }));
}

} // namespace
