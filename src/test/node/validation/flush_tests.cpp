/*
 * Exercises how a chainstate decides when its coin cache is written to the database, how it reacts
 * to new cache sizes, and which heights it would prune. The fixture starts a fresh regtest node in
 * a temporary directory and extends its chain by three blocks, so each test begins with a loaded
 * chainstate. Tests add dirty coins to the tip cache, trigger a flush, resize or rebalance, then
 * look at both the cache and the database to tell a write from an eviction. All of this runs with
 * cs_main held by the test body.
 */
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/validation_lock.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using test_chainstate::Node;

constexpr size_t MIB{1 << 20};

class FlushTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    // Declared last, so it is destroyed before the parameters it was built from and the directory
    // that holds its files.
    std::unique_ptr<Node> m_node;

    void SetUp() override
    {
        m_node = std::make_unique<Node>(fs::path{m_dir.Path()} / "node", *m_params);
        // A fatal failure here ends SetUp and keeps the test body from running on a node that did
        // not load.
        ASSERT_EQ(std::get<0>(m_node->Load()), node::ChainstateLoadStatus::OK);
        m_node->Extend(3);
    }
    Chainstate& Cs() { return m_node->Current(); }
    /** Adds a dirty coin to the tip cache. */
    void AddCoin(uint64_t n)
    {
        Cs().CoinsTip().InsertCoin(COutPoint{coins_test::TxidOf(n), 0},
                                   Coin{CTxOut{COIN, test_chainstate::AnyoneScript()}, 1, false}, false);
    }
};

TEST_F(FlushTest, CacheSizeStateFollowsTheBudget)
{
    MainLock lock{cs_main};
    for (uint64_t n = 0; n < 50; ++n)
        AddCoin(1000 + n);
    // Taken after the last insertion: every total below is derived from this figure, so the cache
    // must not change from here on.
    const int64_t usage{static_cast<int64_t>(Cs().CoinsTip().MemoryUsage())};
    // The table of the flush decision: CRITICAL above the total, LARGE
    // above max(90 %, total - 10 MiB); unused mempool room counts.
    const auto expected{[&](int64_t total) {
        if (usage > total) return CoinsCacheSizeState::CRITICAL;
        // The two arms meet at 100 MiB. Below that 90 % is the larger one; at 450 MiB it is 405
        // MiB against 440 MiB, so the subtraction decides.
        if (usage > std::max(total * 9 / 10, total - int64_t{10 << 20})) return CoinsCacheSizeState::LARGE;
        return CoinsCacheSizeState::OK;
    }};
    std::vector<int64_t> totals;
    // Steps across both edges. With a usage of 9,000, a total of 8,999 is CRITICAL and 9,000 is
    // LARGE; 9,999 has the threshold 8,999 and is LARGE, while 10,000 has 9,000 and is OK.
    for (int64_t d = -3; d <= 3; ++d) {
        totals.push_back(usage + d);
        totals.push_back(usage * 10 / 9 + d);
    }
    totals.push_back(int64_t{450} << 20);
    int seen_large{0};
    for (const int64_t total : totals) {
        const CoinsCacheSizeState want{expected(total)};
        seen_large += want == CoinsCacheSizeState::LARGE;
        EXPECT_EQ(Cs().GetCoinsCacheSizeState(static_cast<size_t>(total), 0), want) << total;
        // The same total split between the coins budget and mempool room.
        EXPECT_EQ(Cs().GetCoinsCacheSizeState(static_cast<size_t>(total / 2),
                                              static_cast<size_t>(total - total / 2)),
                  want)
            << total;
    }
    // Guards against a loop that never reached the narrow LARGE band and so proved nothing about
    // it.
    EXPECT_GT(seen_large, 0);
    EXPECT_EQ(Cs().GetCoinsCacheSizeState(static_cast<size_t>(usage - 1), 0), CoinsCacheSizeState::CRITICAL);
    EXPECT_EQ(Cs().GetCoinsCacheSizeState(static_cast<size_t>(usage), 0), CoinsCacheSizeState::LARGE);
}

TEST_F(FlushTest, ModesDecideWhatIsWritten)
{
    MainLock lock{cs_main};
    CCoinsViewDB& db{Cs().CoinsDB()};
    const COutPoint probe{coins_test::TxidOf(77), 0};
    AddCoin(77);
    BlockValidationState state;
    // NONE and IF_NEEDED with room: nothing reaches the database.
    ASSERT_TRUE(Cs().FlushStateToDisk(state, FlushStateMode::NONE));
    ASSERT_TRUE(Cs().FlushStateToDisk(state, FlushStateMode::IF_NEEDED));
    ASSERT_TRUE(Cs().FlushStateToDisk(state, FlushStateMode::PERIODIC));
    // The coin is still only in the cache, so the later database hit can come from nothing but
    // FORCE_SYNC.
    EXPECT_FALSE(db.HaveCoin(probe));
    // FORCE_SYNC writes and keeps the cache filled.
    ASSERT_TRUE(Cs().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
    EXPECT_TRUE(db.HaveCoin(probe));
    EXPECT_TRUE(Cs().CoinsTip().IsCoinCached(probe));
    EXPECT_EQ(Cs().CoinsTip().DirtyCount(), 0u);
    // FORCE_FLUSH writes and empties it.
    AddCoin(78);
    ASSERT_TRUE(Cs().FlushStateToDisk(state, FlushStateMode::FORCE_FLUSH));
    EXPECT_TRUE(db.HaveCoin(COutPoint{coins_test::TxidOf(78), 0}));
    EXPECT_EQ(Cs().CoinsTip().CachedCoinCount(), 0u);
    EXPECT_EQ(Cs().m_last_flushed_block, m_node->Tip());
    // IF_NEEDED over budget (critical) writes and empties.
    AddCoin(79);
    // One byte is less than any cached coin takes, which makes the cache critical without filling
    // it.
    Cs().m_coins_tip_cache_bytes = 1;
    ASSERT_TRUE(Cs().FlushStateToDisk(state, FlushStateMode::IF_NEEDED));
    EXPECT_TRUE(db.HaveCoin(COutPoint{coins_test::TxidOf(79), 0}));
    EXPECT_EQ(Cs().CoinsTip().CachedCoinCount(), 0u);
}

TEST_F(FlushTest, ResizingFlushesOnceAndShrinkingEmptiesTheCache)
{
    MainLock lock{cs_main};
    LogCapture log;
    AddCoin(90);
    const size_t tip{Cs().m_coins_tip_cache_bytes};
    const size_t db{Cs().m_coins_db_cache_bytes};
    // Growing: only IF_NEEDED, the coin stays unwritten.
    ASSERT_TRUE(Cs().ResizeCoinsCaches(tip + MIB, db));
    EXPECT_FALSE(Cs().CoinsDB().HaveCoin(COutPoint{coins_test::TxidOf(90), 0}));
    // Repeating the same sizes must not log a second resize, hence the count of one after two
    // calls.
    ASSERT_TRUE(Cs().ResizeCoinsCaches(tip + MIB, db));
    const auto lines{log.Lines()};
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("resized coinstip cache") != l.npos; }),
              1);
    // Shrinking by one byte: FORCE_FLUSH.
    ASSERT_TRUE(Cs().ResizeCoinsCaches(tip + MIB - 1, db));
    EXPECT_TRUE(Cs().CoinsDB().HaveCoin(COutPoint{coins_test::TxidOf(90), 0}));
    EXPECT_EQ(Cs().CoinsTip().CachedCoinCount(), 0u);
}

TEST_F(FlushTest, RebalancingGivesAllCacheToTheOnlyChainstate)
{
    MainLock lock{cs_main};
    LogCapture log;
    m_node->chainman->m_total_coinstip_cache = 6 * MIB;
    m_node->chainman->m_total_coinsdb_cache = 3 * MIB;
    m_node->chainman->MaybeRebalanceCaches();
    EXPECT_EQ(Cs().m_coins_tip_cache_bytes, 6 * MIB);
    EXPECT_EQ(Cs().m_coins_db_cache_bytes, 3 * MIB);
    const auto lines{log.Lines()};
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("allocating all cache") != l.npos; }));
}

TEST_F(FlushTest, PruneRangeKeepsTheNewestBlocks)
{
    MainLock lock{cs_main};
    Chainstate& cs{Cs()};
    // A chain of height 300 made of index entries only.
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    CChain& chain{cs.m_chain};
    // The entries are owned by this function, so the real tip is put back before they are
    // destroyed. The checks are EXPECTs, which do not return early and skip that.
    CBlockIndex* saved_tip{chain.Tip()};
    CBlockIndex* prev{nullptr};
    for (int h = 0; h <= 300; ++h) {
        entries.push_back(std::make_unique<CBlockIndex>());
        entries.back()->nHeight = h;
        entries.back()->pprev = prev;
        prev = entries.back().get();
    }
    chain.AssignTip(*prev);
    // The newest 288 blocks are kept: 300 - 288 = 12 caps the huge request, while a request for 5
    // stays 5. At heights 288 and 0 nothing is left to prune, and the end does not go negative.
    EXPECT_EQ(cs.GetPruneRange(1000000), std::make_pair(0, 12));
    EXPECT_EQ(cs.GetPruneRange(5), std::make_pair(0, 5));
    chain.AssignTip(*entries[288]);
    EXPECT_EQ(cs.GetPruneRange(1000000), std::make_pair(0, 0));
    chain.AssignTip(*entries[0]);
    EXPECT_EQ(cs.GetPruneRange(1000000), std::make_pair(0, 0));
    chain.AssignTip(*saved_tip);
}

} // namespace
