/*
 * Exercises the coin store against real database directories: flushes through a CCoinsViewCache,
 * the stored markers, cursors, compaction, reopening, the recycle height index and its consistency
 * scan. Many tests share one pattern: a CCoinsViewDB writes coins through WriteCoins, its block
 * ends and closes the handle, a raw CDBWrapper on the same path plants or deletes records, and a
 * new CCoinsViewDB shows how they are read. The inner blocks therefore carry meaning, since they
 * hand the directory from one handle to the next. The last tests use promises and a mutex to hold
 * a scan at a known record while the database is stopped, reopened or destroyed.
 */
#include <node/coins/txdb.h>

#include <node/coins/coinscache.h>
#include <node/coins/recycle_scan.h>

#include <consensus/serialize/streams.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace coins_test;
using namespace coindb;

// Both CCoinsViewDB and the raw CDBWrapper handles open a path with these same parameters, so
// records planted by one are readable by the other. The cache size of 1 << 20 is the figure the
// reopen test compares with later.
DBParams ParamsAt(const fs::path& path)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .obfuscate = true};
}

// A tiny batch limit forces a flush or an index rebuild to be split over several database writes;
// the default is used where splitting does not matter.
CoinsDBOptions IndexMode(size_t batch = DEFAULT_DB_BATCH_SIZE)
{
    return CoinsDBOptions{.recycle_mode = RECYCLE_MODE_INDEX, .max_batch_bytes = batch};
}

/** Writes coins through a cache flush, as the chainstate does. */
void WriteCoins(CCoinsViewDB& db, const std::vector<std::pair<COutPoint, Coin>>& coins, const uint256& block,
                std::optional<CAmount> pool = std::nullopt)
{
    // The cache lives just for this call, so what a test reads afterwards through db comes from
    // the store and not from a cache entry.
    CCoinsViewCache cache{&db};
    for (const auto& [outpoint, coin] : coins)
        cache.InsertDirtyCoinUnchecked(outpoint, Coin{coin});
    // Without a pool argument the cache is never given a balance, and the stored one stays as it
    // was.
    if (pool) cache.SetRecyclePool(*pool);
    // The block hash has to be set before the flush: flushing with a null hash aborts, as
    // NullBlockHashStops shows.
    cache.SetBestBlockHash(block);
    cache.Flush();
}

// Spends coins that must already be in the store: an outpoint that cannot be spent is reported as
// a test failure here, and the remaining ones are still spent and flushed.
void SpendCoins(CCoinsViewDB& db, const std::vector<COutPoint>& outpoints, const uint256& block)
{
    CCoinsViewCache cache{&db};
    for (const auto& outpoint : outpoints)
        EXPECT_TRUE(cache.SpendCoin(outpoint));
    cache.SetBestBlockHash(block);
    cache.Flush();
}

/** A store at block 1 holding the coin (1, 0). */
void CreateWithOneCoin(const fs::path& path)
{
    CCoinsViewDB db{ParamsAt(path), IndexMode()};
    WriteCoins(db, {{OutpointOf(1, 0), MakeCoin(1, 1)}}, HashOf(1));
}

// The markers are written when the store is created and not changed by a later open. A store
// created in index mode and then opened in block mode must still hold format 5 and mode 1.
TEST(CoinsDBTest, NewStoreGetsItsMarkersOnce)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        CCoinsViewDB db{ParamsAt(path), IndexMode()};
        EXPECT_TRUE(db.IsRecycleIndexReady());
        EXPECT_FALSE(db.RecycleModeMismatch());
        EXPECT_EQ(db.GetRecyclePool(), 0);
        EXPECT_TRUE(db.GetCoinsByHeight(5).empty());
        EXPECT_TRUE(db.GetBestBlock().IsNull());
        EXPECT_TRUE(db.GetFlushHeads().empty());
        // No coins are written, so this flush changes just the best block and the pool balance,
        // the two values read back after the reopening.
        WriteCoins(db, {}, HashOf(1), CAmount{500});
    }
    {
        // Opening again with another mode writes nothing.
        CCoinsViewDB db{ParamsAt(path), CoinsDBOptions{.recycle_mode = RECYCLE_MODE_BLOCK}};
        // A mismatch does not block the open: the balance and the best block stay readable, and
        // the flag is how a caller learns of the difference.
        EXPECT_TRUE(db.RecycleModeMismatch());
        EXPECT_EQ(db.GetRecyclePool(), 500);
        EXPECT_EQ(db.GetBestBlock(), HashOf(1));
    }
    // Reads the markers below the view's own logic, which proves what is on disk rather than what
    // an open CCoinsViewDB reports.
    CDBWrapper store{ParamsAt(path)};
    int32_t format{0};
    int32_t mode{0};
    ASSERT_TRUE(store.ReadOrThrow(DB_FORMAT, format));
    ASSERT_TRUE(store.ReadOrThrow(DB_RECYCLE_MODE, mode));
    EXPECT_EQ(format, 5);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(CCoinsViewDB::ReadRecycleMode(store), 1);
}

// A store that holds records but no format marker is not taken for a new one, so opening it adds
// no markers. The pool balance and the index then stay unavailable, and the calls that depend on
// them throw.
TEST(CoinsDBTest, StoreWithRecordsButNoFormatGetsNothing)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        CDBWrapper store{ParamsAt(path)};
        // One record is enough to make the store non-empty; a best block without any format or
        // mode marker is the smallest such case.
        store.Write(DB_BEST_BLOCK, HashOf(3));
    }
    CCoinsViewDB db{ParamsAt(path), IndexMode()};
    EXPECT_TRUE(db.RecycleModeMismatch());
    EXPECT_FALSE(db.IsRecycleIndexReady());
    EXPECT_THROW(db.GetRecyclePool(), std::runtime_error);
    try {
        db.OpenCursor();
        // FAIL records the failure and returns from the test, so it is reached just when the call
        // above did not throw. The try block is used instead of EXPECT_THROW because the message
        // text is compared too.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Missing or invalid recycle pool balance");
    }
    try {
        db.GetCoinsByHeight(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Recycle height index is not ready");
    }
    // A rebuild is no way round the missing markers: it throws here, whereas an interrupted
    // rebuild reports false.
    EXPECT_THROW(db.RebuildRecycleIndex([] { return false; }), std::runtime_error);
}

TEST(CoinsDBTest, BatchWriteMarkersAndCursorOrder)
{
    TempLogDir dir;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    // An empty flush still moves the best block; no balance, no 'P' change.
    WriteCoins(db, {}, HashOf(1));
    EXPECT_EQ(db.GetBestBlock(), HashOf(1));
    EXPECT_TRUE(db.GetFlushHeads().empty());
    EXPECT_EQ(db.GetRecyclePool(), 0);

    std::vector<std::pair<COutPoint, Coin>> coins;
    // Transactions and indexes are inserted out of order on purpose, so the sorted result below
    // can come only from the key order in the store. The twelve values are tx * 10 + n, for
    // example 90 + 300 = 390 for (9, 300).
    for (const uint64_t tx : {9u, 2u, 5u}) {
        for (const uint32_t n : {300u, 1u, 0u, 128u})
            coins.emplace_back(OutpointOf(tx, n), MakeCoin(tx * 10 + n, 7));
    }
    WriteCoins(db, coins, HashOf(2), CAmount{42});
    EXPECT_EQ(db.GetRecyclePool(), 42);

    // The cursor carries the best block and pool balance along with the coins, so a reader gets
    // the three from one object.
    const auto cursor{db.OpenCursor()};
    EXPECT_EQ(cursor->GetBestBlock(), HashOf(2));
    EXPECT_EQ(cursor->GetRecyclePool(), 42);
    std::vector<COutPoint> seen;
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        ASSERT_TRUE(cursor->GetKey(key));
        ASSERT_TRUE(cursor->GetValue(coin));
        // Recomputes the amount from the key alone, which ties each value to its own key. The
        // first hash byte is the transaction number here, as 2, 5 and 9 fit in one byte.
        EXPECT_EQ(coin.out.nValue, static_cast<CAmount>(key.hash.data()[0]) * 10 + key.n);
        seen.push_back(key);
    }
    // Txid bytes first, then the index ascending, and nothing of the index.
    ASSERT_EQ(seen.size(), coins.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The twelve coins do have index entries at height 7, so the matching count above shows that
    // the cursor left them out.
    EXPECT_FALSE(db.GetCoinsByHeight(7).empty());
    COutPoint none;
    // The loop ran the cursor past its last coin, and from there GetKey reports false instead of
    // giving a key.
    EXPECT_FALSE(cursor->GetKey(none));
    // Sizes come from table files: enough records, out of the memory table.
    std::vector<std::pair<COutPoint, Coin>> more;
    for (uint32_t n = 0; n < 3000; ++n)
        more.emplace_back(OutpointOf(100 + n, 0), MakeCoin(1, 8));
    WriteCoins(db, more, HashOf(3));
    // The size estimate is read after the compaction has finished; without the wait it could be
    // taken while the records are still in memory.
    db.CompactFullAsync().wait();
    EXPECT_GT(db.EstimateDiskSize(), 0u);
}

// While a flush is under way the store has no best block but a pair of heads, the target first and
// the starting block second. Such a store accepts only a flush to that same target, which then
// restores the best block and removes the heads.
TEST(CoinsDBTest, InterruptedFlushIsFinishedOnlyToItsTarget)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    CreateWithOneCoin(path);
    {
        // What an interrupted flush from block 1 to block 2 leaves.
        CDBWrapper store{ParamsAt(path)};
        CDBBatch batch{store};
        // Both changes go in one batch, so the store never shows a best block together with the
        // heads.
        batch.Erase(DB_BEST_BLOCK);
        batch.Write(DB_HEAD_BLOCKS, std::vector<uint256>{HashOf(2), HashOf(1)});
        store.WriteBatch(batch);
    }
    CCoinsViewDB db{ParamsAt(path), IndexMode()};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetFlushHeads(), (std::vector<uint256>{HashOf(2), HashOf(1)}));
    {
        LogCapture capture;
        CCoinsViewCache cache{&db};
        cache.SetBestBlockHash(HashOf(3));
        // Block 3 is not the recorded target, block 2, so the flush aborts. The death test runs
        // the statement in a child process, which leaves this process and its open database to
        // carry on below. The backslashes keep the brackets literal in the pattern.
        EXPECT_DEATH(cache.Flush(), "old_heads\\[0\\] == block_hash");
    }
    WriteCoins(db, {{OutpointOf(2, 0), MakeCoin(2, 2)}}, HashOf(2));
    EXPECT_EQ(db.GetBestBlock(), HashOf(2));
    EXPECT_TRUE(db.GetFlushHeads().empty());
    // The coin from block 1 survives the interruption, and the finishing flush adds its own coin
    // beside it.
    EXPECT_TRUE(db.HaveCoin(OutpointOf(1, 0)));
    EXPECT_TRUE(db.HaveCoin(OutpointOf(2, 0)));
}

// The cache never gets a best block hash, so even an empty flush must stop before it writes a
// marker that names no block.
TEST(CoinsDBDeathTest, NullBlockHashStops)
{
    TempLogDir dir;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    CCoinsViewCache cache{&db};
    EXPECT_DEATH(cache.Flush(), "!block_hash.IsNull\\(\\)");
}

TEST(CoinsDBTest, PartialBatchesCarryTheMarkersFirstAndLast)
{
    TempLogDir dir;
    LogCapture capture;
    // The lines searched for below belong to this log category, so it is enabled before the flush.
    GetGlobalLogger().EnableCategory(KzLog::COINDB);
    // With a limit of one byte, one coin already exceeds the batch size. Two coins therefore give
    // two partial batches, ahead of the commit that is logged separately.
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode(/*batch=*/1)};
    WriteCoins(db, {{OutpointOf(1, 0), MakeCoin(1, 1)}, {OutpointOf(1, 1), MakeCoin(1, 1)}}, HashOf(1));
    size_t partial{0};
    for (const auto& line : capture.Lines())
        partial += line.find("Writing partial batch of ") != std::string::npos;
    EXPECT_EQ(partial, 2u);
    bool committed{false};
    for (const auto& line : capture.Lines()) {
        committed |= line.find("Committed 2 changed transaction outputs (out of 2) to coin database...") !=
                     std::string::npos;
    }
    EXPECT_TRUE(committed);
    EXPECT_EQ(db.GetBestBlock(), HashOf(1));
}

// Damaged records are reported differently by the different readers: HaveCoin still says the coin
// exists, GetCoin throws, the cursor's GetValue returns false, and unreadable heads read as an
// empty list.
TEST(CoinsDBTest, BadCoinRecords)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    CreateWithOneCoin(path);
    {
        CDBWrapper store{ParamsAt(path)};
        // A truncated record: the code and half an amount.
        store.Write(CoinKey{DB_COIN, OutpointOf(1, 0)}, std::vector<uint8_t>{0x02, 0x80});
        // Undecodable best block and heads count as absent.
        store.Write(DB_HEAD_BLOCKS, uint8_t{7});
    }
    CCoinsViewDB db{ParamsAt(path), IndexMode()};
    EXPECT_TRUE(db.HaveCoin(OutpointOf(1, 0)));
    try {
        db.GetCoin(OutpointOf(1, 0));
        FAIL();
    } catch (const dbwrapper_error& e) {
        // Searching backwards from position 0 can match just at the start, so this tests the
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(std::string{e.what()}.rfind("Coin deserialization failure: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(db.GetFlushHeads().empty());
    const auto cursor{db.OpenCursor()};
    // The damaged record still counts as a position of the cursor; only decoding its value fails.
    ASSERT_TRUE(cursor->Valid());
    Coin coin;
    EXPECT_FALSE(cursor->GetValue(coin));
}

TEST(CoinsDBTest, CompactionRunsOnItsOwnNamedThread)
{
    TempLogDir dir;
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::COINDB);
    // Puts the thread name into the log lines, which is how the test can tell where the compaction
    // ran.
    GetGlobalLogger().m_thread_names = true;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    WriteCoins(db, {{OutpointOf(1, 0), MakeCoin(1, 1)}}, HashOf(1));
    std::shared_future<void> first{db.CompactFullAsync()};
    // Asks again without waiting for the first request, so the two may overlap. Both futures must
    // become ready either way.
    std::shared_future<void> second{db.CompactFullAsync()};
    first.wait();
    second.wait();
    bool named{false};
    for (const auto& line : capture.Lines()) {
        // The thread name and the finish message have to be in the same line; found in separate
        // lines they would not show which thread did the work.
        named |= line.find("[utxocompact]") != std::string::npos &&
                 line.find("Finished chainstate compaction of ") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(db.HaveCoin(OutpointOf(1, 0)));
    // A request made after earlier ones have finished must complete as well.
    db.CompactFullAsync().wait();
}

TEST(CoinsDBTest, CoinsAreReadAtIndexesOfEveryKeyLength)
{
    // The output index ends the key as a variable-length number of one to
    // five bytes; a coin at either end of each length reads back with its
    // own value, and its neighbouring indexes read as absent.
    TempLogDir dir;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    // The lengths change at 128, 16512, 2113664 and 270549120, because a longer form starts
    // counting where the shorter one ends: 128 + 128 * 128 = 16512. The list has the last index of
    // one length next to the first of the following one, and ends at the largest 32-bit value.
    const std::vector<uint32_t> indexes{0,       127,       128,        16511,     16512,
                                        2113663, 2113664,   270549119,  270549120, 0xfffffffe,
                                        0xffffffff};
    std::vector<std::pair<COutPoint, Coin>> coins;
    // The amount is the list position plus one, so the eleven coins differ and a lookup that lands
    // on a neighbour shows up as a wrong amount.
    for (size_t i = 0; i < indexes.size(); ++i)
        coins.emplace_back(OutpointOf(3, indexes[i]), MakeCoin(static_cast<CAmount>(i + 1), 5));
    WriteCoins(db, coins, HashOf(1));
    for (size_t i = 0; i < indexes.size(); ++i) {
        const std::optional<Coin> coin{db.GetCoin(OutpointOf(3, indexes[i]))};
        ASSERT_TRUE(coin) << indexes[i];
        EXPECT_EQ(coin->out.nValue, static_cast<CAmount>(i + 1)) << indexes[i];
        EXPECT_EQ(coin->nHeight, 5u) << indexes[i];
        // The same index under another transaction must not be found, so the index part of the key
        // alone is not enough for a match.
        EXPECT_FALSE(db.GetCoin(OutpointOf(4, indexes[i]))) << indexes[i];
    }
    // These lie next to stored indexes, for example 129 beside 128 and 16510 beside 16511, so a
    // lookup that settles for the nearest key would be caught.
    for (const uint32_t absent : {1u, 126u, 129u, 16510u, 2113665u, 0xfffffffdu})
        EXPECT_FALSE(db.GetCoin(OutpointOf(3, absent))) << absent;
}

TEST(CoinsDBTest, ReopenKeepsTheCoins)
{
    TempLogDir dir;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    WriteCoins(db, {{OutpointOf(1, 0), MakeCoin(1, 1)}}, HashOf(1));
    // The future is dropped on purpose of the sequence: the reopen that follows may meet a
    // compaction still running, and the coin must be there afterwards.
    db.CompactFullAsync();
    db.ReopenWithCacheSize(4 << 20);
    EXPECT_EQ(db.Params().cache_size, size_t{4 << 20});
    EXPECT_TRUE(db.HaveCoin(OutpointOf(1, 0)));

    // A memory-only store has no files to load its coins from again. The request for 8 << 20
    // therefore leaves the cache size at 1 << 20 and the coin in place.
    DBParams mem{ParamsAt(dir.Path() / "mem")};
    mem.memory_only = true;
    CCoinsViewDB in_memory{mem, IndexMode()};
    WriteCoins(in_memory, {{OutpointOf(2, 0), MakeCoin(1, 1)}}, HashOf(1));
    in_memory.ReopenWithCacheSize(8 << 20);
    EXPECT_EQ(in_memory.Params().cache_size, size_t{1 << 20});
    EXPECT_TRUE(in_memory.HaveCoin(OutpointOf(2, 0)));
}

TEST(CoinsDBTest, FirstUnspentCoinReadsAsGetCoinRefInOrder)
{
    // Over a real store: a coin only in the store (tx 1), one only in the
    // cache (tx 2), one spent in the cache but unspent in the store (tx 3),
    // and outpoints found nowhere (tx 9). Each list is answered by one cache
    // with FirstUnspentCoin and by a second, identical cache reading
    // GetCoinRef one outpoint after the other until the first unspent
    // coin: both give the same position and end up holding the same
    // entries, so nothing past the position was loaded.
    TempLogDir dir;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    WriteCoins(db, {{OutpointOf(1, 0), MakeCoin(10, 3)}, {OutpointOf(3, 0), MakeCoin(30, 3)}}, HashOf(1));
    // Builds a fresh cache for each use, so what one case loads cannot help the next. The caches
    // are never flushed, which keeps the store the same for the whole table.
    const auto make_cache{[&] {
        auto cache{std::make_unique<CCoinsViewCache>(&db)};
        cache->InsertCoin(OutpointOf(2, 0), MakeCoin(20, 4), false);
        EXPECT_TRUE(cache->SpendCoin(OutpointOf(3, 0)));
        return cache;
    }};
    // Outpoints found nowhere, more than one group of searches long.
    std::vector<COutPoint> absent;
    for (uint32_t n = 0; n < 150; ++n)
        absent.push_back(OutpointOf(9, n));
    // Takes the list by value and returns a changed copy, so absent itself stays intact for the
    // other cases. Inserting moves the later outpoints up by one.
    const auto with{[&](std::vector<COutPoint> head, size_t at, const COutPoint& outpoint) {
        head.insert(head.begin() + static_cast<std::ptrdiff_t>(at), outpoint);
        return head;
    }};
    // Pairs a list with the position of its first unspent coin, or with no value when it has none.
    struct Case
    {
        std::vector<COutPoint> outpoints;
        std::optional<size_t> first;
    };
    // Positions 63 and 64 sit on the two sides of a boundary of 64 outpoints. In the last case the
    // coin goes in at 140, and the spent outpoint inserted at 100 then pushes it to 141; being
    // spent, that one must be passed over.
    const Case cases[]{
        {{}, std::nullopt},
        {absent, std::nullopt},
        {{OutpointOf(3, 0)}, std::nullopt},
        {{OutpointOf(1, 0)}, 0},
        {{OutpointOf(2, 0)}, 0},
        {{OutpointOf(3, 0), OutpointOf(9, 0), OutpointOf(1, 0), OutpointOf(2, 0)}, 2},
        {{OutpointOf(9, 0), OutpointOf(2, 0), OutpointOf(1, 0)}, 1},
        // The same outpoint twice, found nowhere, then a coin.
        {{OutpointOf(9, 4), OutpointOf(9, 4), OutpointOf(1, 0)}, 2},
        // Past the first group of searches, and right at its end.
        {with(absent, 70, OutpointOf(1, 0)), 70},
        {with(absent, 63, OutpointOf(2, 0)), 63},
        {with(absent, 64, OutpointOf(1, 0)), 64},
        {with(with(absent, 140, OutpointOf(1, 0)), 100, OutpointOf(3, 0)), 141},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c{cases[i]};
        const auto batched{make_cache()};
        const auto one_by_one{make_cache()};
        EXPECT_EQ(batched->FirstUnspentCoin(c.outpoints), c.first) << i;
        std::optional<size_t> first;
        for (size_t k = 0; k < c.outpoints.size() && !first; ++k) {
            // An outpoint found nowhere reads as spent too, so the walk goes on past it just as it
            // does past (3, 0).
            if (!one_by_one->GetCoinRef(c.outpoints[k]).IsSpent()) first = k;
        }
        EXPECT_EQ(first, c.first) << i;
        // Equal counts and equal memory use together stand for equal contents, so the batched
        // search must not leave extra entries behind for outpoints after the answer.
        EXPECT_EQ(batched->CachedCoinCount(), one_by_one->CachedCoinCount()) << i;
        EXPECT_EQ(batched->MemoryUsage(), one_by_one->MemoryUsage()) << i;
        // A coin the walk loaded from the store is in the cache, clean.
        EXPECT_EQ(batched->IsCoinCached(OutpointOf(1, 0)), first && c.outpoints[*first] == OutpointOf(1, 0)) << i;
        // Loading a coin must not mark it as changed. The dirty entries should be those that
        // make_cache created, the same in both caches.
        EXPECT_EQ(batched->DirtyCount(), one_by_one->DirtyCount()) << i;
        batched->SanityCheck();
    }
}

// The recycle height index.

TEST(RecycleIndexTest, BatchWriteKeepsTheIndex)
{
    // Flushes keep the index in step with the coins: an unspendable output is stored but gets no
    // entry, a changed height moves the entry, and a spend removes it.
    TempLogDir dir;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    const Coin unspendable{CTxOut{5, CScript{} << OP_RETURN}, 4, false};
    WriteCoins(db,
               {{OutpointOf(1, 0), MakeCoin(1, 4)},
                {OutpointOf(1, 1), unspendable},
                {OutpointOf(1, 2), MakeCoin(1, 260)}},
               HashOf(1));
    EXPECT_TRUE(db.HaveCoin(OutpointOf(1, 1)));
    EXPECT_EQ(db.GetCoinsByHeight(4), std::set<COutPoint>{OutpointOf(1, 0)});
    // 260 = 4 + 256: its entries sort right after those of 4, and stay apart.
    EXPECT_EQ(db.GetCoinsByHeight(260), std::set<COutPoint>{OutpointOf(1, 2)});
    // A new height for the same outpoint moves its entry.
    {
        CCoinsViewCache cache{&db};
        // The last argument permits overwriting, needed because the store already holds this
        // outpoint unspent at height 4.
        cache.InsertCoin(OutpointOf(1, 0), MakeCoin(1, 9), true);
        cache.SetBestBlockHash(HashOf(2));
        cache.Flush();
    }
    EXPECT_TRUE(db.GetCoinsByHeight(4).empty());
    EXPECT_EQ(db.GetCoinsByHeight(9), std::set<COutPoint>{OutpointOf(1, 0)});
    SpendCoins(db, {OutpointOf(1, 0)}, HashOf(3));
    EXPECT_TRUE(db.GetCoinsByHeight(9).empty());
    auto scan{db.StartRecycleIndexScan()};
    ASSERT_TRUE(scan);
    const RecycleIndexCheckResult result{
        scan->Check([](const std::string&, const RecycleIndexCheckResult&) { return true; })};
    EXPECT_TRUE(result.IsClean());
    // Two coins remain, (1, 1) and (1, 2). The first is unspendable, so one indexed coin and one
    // index entry are the right totals.
    EXPECT_EQ(result.coins_scanned, 2u);
    EXPECT_EQ(result.indexed_coins, 1u);
    EXPECT_EQ(result.index_entries, 1u);
}

// The balance is checked when it is read, not when the store is opened. The range includes its
// upper end: MAX_MONEY is accepted, while MAX_MONEY + 1 and -1 throw.
TEST(RecycleIndexTest, PoolBalanceRange)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        // Opening once creates the markers, so that a failure below comes from the planted balance
        // and not from a store without a format.
        CCoinsViewDB db{ParamsAt(path), IndexMode()};
    }
    for (const int64_t stored : {int64_t{-1}, MAX_MONEY + 1, MAX_MONEY}) {
        {
            CDBWrapper store{ParamsAt(path)};
            store.Write(DB_RECYCLE_POOL, stored);
        }
        CCoinsViewDB db{ParamsAt(path), IndexMode()};
        if (stored == MAX_MONEY) {
            EXPECT_EQ(db.GetRecyclePool(), MAX_MONEY);
        } else {
            EXPECT_THROW(db.GetRecyclePool(), std::runtime_error) << stored;
        }
    }
}

// ReadRecycleMode gives a value just for a mode it knows: 2 is returned, 3 is not. A single record
// under the older key prefix hides even a valid mode.
TEST(RecycleIndexTest, ModeMarkers)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        CCoinsViewDB db{ParamsAt(path), IndexMode()};
    }
    {
        CDBWrapper store{ParamsAt(path)};
        store.Write(DB_RECYCLE_MODE, int32_t{3});
        EXPECT_EQ(CCoinsViewDB::ReadRecycleMode(store), std::nullopt);
        store.Write(DB_RECYCLE_MODE, int32_t{2});
        EXPECT_EQ(CCoinsViewDB::ReadRecycleMode(store), 2);
        // A key of the older layout makes the mode unreadable.
        std::vector<std::byte> legacy(33, std::byte{0x11});
        legacy[0] = std::byte{DB_LEGACY_COINS};
        CDBBatch batch{store};
        DataStream value;
        value << uint8_t{0};
        batch.PutSerialized(legacy, value);
        store.WriteBatch(batch);
        EXPECT_EQ(CCoinsViewDB::ReadRecycleMode(store), std::nullopt);
    }
    CCoinsViewDB db{ParamsAt(path), CoinsDBOptions{.recycle_mode = RECYCLE_MODE_BLOCK}};
    EXPECT_TRUE(db.RecycleModeMismatch());
    // Outside index mode there is nothing to rebuild, and no scan.
    EXPECT_TRUE(db.RebuildRecycleIndex([] { return true; }));
    EXPECT_THROW(db.StartRecycleIndexScan(), std::runtime_error);
}

/** Writes a raw record with the store's obfuscation. */
void PutRaw(CDBWrapper& store, const std::vector<std::byte>& key, const std::vector<uint8_t>& value)
{
    // The value goes into the stream as bare bytes. Writing the vector as an object would put its
    // length in front, and the stored record would no longer be the exact bytes a test wants.
    CDBBatch batch{store};
    DataStream stream;
    stream.write(std::as_bytes(std::span{value}));
    batch.PutSerialized(key, stream);
    store.WriteBatch(batch);
}

// A rebuild must drop entries without a coin, drop malformed keys and add missing entries. If it
// is stopped, the not-ready state outlives the handle, so the next open knows it has to be run
// again.
TEST(RecycleIndexTest, RebuildReplacesStaleEntriesAndResumesAfterInterruption)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        CCoinsViewDB db{ParamsAt(path), IndexMode(/*batch=*/200)};
        std::vector<std::pair<COutPoint, Coin>> coins;
        for (uint32_t n = 0; n < 50; ++n)
            coins.emplace_back(OutpointOf(1, n), MakeCoin(1, n % 5));
        WriteCoins(db, coins, HashOf(1));
    }
    {
        CDBWrapper store{ParamsAt(path)};
        PutRaw(store, RecycleIndexKey(77, OutpointOf(9, 9)), {0});
        auto longer{RecycleIndexKey(3, OutpointOf(8, 8))};
        longer.push_back(std::byte{1});
        PutRaw(store, longer, {0});
        // And one entry the index lacks.
        CDBBatch batch{store};
        // The coin (1, 2) was written at height 2 % 5 = 2, so this removes its real entry and
        // leaves nine at that height.
        batch.DeleteSerialized(RecycleIndexKey(2, OutpointOf(1, 2)));
        store.WriteBatch(batch);
    }
    {
        CCoinsViewDB db{ParamsAt(path), IndexMode(/*batch=*/200)};
        int calls{0};
        // The callback answers true on its 61st call, which makes the rebuild give up partway and
        // return false. The small batch limit spreads the work over several writes.
        EXPECT_FALSE(db.RebuildRecycleIndex([&] { return ++calls > 60; }));
        EXPECT_FALSE(db.IsRecycleIndexReady());
    }
    // The next open finishes it, as chainstate loading does.
    CCoinsViewDB db{ParamsAt(path), IndexMode(/*batch=*/200)};
    ASSERT_FALSE(db.IsRecycleIndexReady());
    LogCapture capture;
    EXPECT_TRUE(db.RebuildRecycleIndex([] { return false; }));
    EXPECT_TRUE(db.IsRecycleIndexReady());
    bool logged{false};
    for (const auto& line : capture.Lines())
        logged |= line.find("Rebuilt recycle height index from current UTXOs") == 0;
    EXPECT_TRUE(logged);
    EXPECT_EQ(db.GetCoinsByHeight(77), std::set<COutPoint>{});
    // Ten again, so the deleted entry is back; the empty set at 77 shows that the stale one is
    // gone.
    EXPECT_EQ(db.GetCoinsByHeight(2).size(), 10u);
    auto scan{db.StartRecycleIndexScan()};
    ASSERT_TRUE(scan);
    const auto result{scan->Check([](const std::string&, const RecycleIndexCheckResult&) { return true; })};
    EXPECT_TRUE(result.IsClean()) << result.orphaned << " " << result.malformed_index_entries;
    // One entry for each of the 50 coins; the two planted entries would have raised this total.
    EXPECT_EQ(result.index_entries, 50u);
}

// The consistency scan.

const RecycleIndexScan::Progress ALWAYS{
    [](const std::string&, const RecycleIndexCheckResult&) { return true; }};

// Plants a known number of defects of different kinds and expects the scan to count them by kind,
// without stopping at the first one.
TEST(RecycleScanTest, CountsEveryKindOfProblem)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        CCoinsViewDB db{ParamsAt(path), IndexMode()};
        std::vector<std::pair<COutPoint, Coin>> coins;
        for (uint32_t n = 0; n < 10; ++n)
            coins.emplace_back(OutpointOf(1, n), MakeCoin(1, 5));
        WriteCoins(db, coins, HashOf(1));
    }
    {
        CDBWrapper store{ParamsAt(path)};
        // The 25 entries name a transaction that has no coins in the store, so they are orphans.
        // Their number alone exceeds the 20 issues that are kept.
        for (uint32_t n = 0; n < 25; ++n)
            PutRaw(store, RecycleIndexKey(5, OutpointOf(50, n)), {0});
        // Missing: the entry of (1, 0) goes; mismatch: (1, 1) indexed at 6.
        CDBBatch batch{store};
        batch.DeleteSerialized(RecycleIndexKey(5, OutpointOf(1, 0)));
        batch.DeleteSerialized(RecycleIndexKey(5, OutpointOf(1, 1)));
        store.WriteBatch(batch);
        PutRaw(store, RecycleIndexKey(6, OutpointOf(1, 1)), {0});
        // Malformed entries: a value of 0x01 and a 42-byte key.
        PutRaw(store, RecycleIndexKey(5, OutpointOf(1, 2)), {1});
        auto longer{RecycleIndexKey(5, OutpointOf(1, 3))};
        longer.push_back(std::byte{0});
        PutRaw(store, longer, {0});
        // Unexpected: an unspendable coin with an entry.
        store.Write(CoinKey{DB_COIN, OutpointOf(2, 0)}, Coin{CTxOut{1, CScript{} << OP_RETURN}, 5, false});
        // The coin was written through the raw handle, which keeps no index, so its entry has to
        // be planted by hand.
        PutRaw(store, RecycleIndexKey(5, OutpointOf(2, 0)), {0});
        // A malformed coin: trailing bytes after the record.
        PutRaw(store,
               [] {
                   DataStream s;
                   s << CoinKey{DB_COIN, OutpointOf(3, 0)};
                   return std::vector<std::byte>{s.begin(), s.end()};
               }(),
               {0x0a, 0x01, 0x06, 0x00});
    }
    CCoinsViewDB db{ParamsAt(path), IndexMode()};
    auto scan{db.StartRecycleIndexScan()};
    ASSERT_TRUE(scan);
    // While one scan handle is alive, a second request gives null rather than an exception.
    EXPECT_EQ(db.StartRecycleIndexScan(), nullptr);
    EXPECT_EQ(scan->ReadBestBlock(), HashOf(1));
    std::vector<std::string> stages;
    const auto result{scan->Check([&](const std::string& stage, const RecycleIndexCheckResult&) {
        stages.push_back(stage);
        return true;
    })};
    EXPECT_TRUE(result.complete);
    EXPECT_FALSE(result.IsClean());
    // The ten original coins plus the unspendable and the malformed one: a record that fails to
    // decode is still counted as scanned.
    EXPECT_EQ(result.coins_scanned, 12u);
    EXPECT_EQ(result.missing, 2u);
    EXPECT_EQ(result.orphaned, 25u);
    EXPECT_EQ(result.height_mismatches, 1u);
    EXPECT_EQ(result.unexpected, 1u);
    EXPECT_EQ(result.malformed_coins, 1u);
    EXPECT_EQ(result.malformed_index_entries, 2u);
    // The counters add up to 2 + 25 + 1 + 1 + 1 + 2 = 32 problems, but the list of details stops
    // at 20. Totals must therefore be taken from the counters.
    EXPECT_EQ(result.issues.size(), 20u);
    // Both passes have fewer than 256 records, so progress is reported once at the start of each
    // and once at the end.
    EXPECT_EQ(stages, (std::vector<std::string>{"coins", "index", "complete"}));
    scan.reset();
    EXPECT_NE(db.StartRecycleIndexScan(), nullptr);
}

// A scan needs a best block, no unfinished flush and no unfinished rebuild; otherwise starting it
// throws. On a consistent store it comes back clean, provided that the caller lets it run to the
// end.
TEST(RecycleScanTest, CleanStoreAndRefusals)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        CCoinsViewDB db{ParamsAt(path), IndexMode()};
        // No best block yet.
        try {
            db.StartRecycleIndexScan();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unreadable chainstate best block");
        }
        std::vector<std::pair<COutPoint, Coin>> coins;
        for (uint32_t n = 0; n < 600; ++n)
            coins.emplace_back(OutpointOf(n, 0), MakeCoin(1, n % 9));
        WriteCoins(db, coins, HashOf(1));
        auto scan{db.StartRecycleIndexScan()};
        ASSERT_TRUE(scan);
        size_t calls{0};
        const auto result{scan->Check([&](const std::string&, const RecycleIndexCheckResult&) {
            ++calls;
            return true;
        })};
        EXPECT_TRUE(result.IsClean());
        EXPECT_EQ(result.coins_scanned, 600u);
        EXPECT_EQ(result.indexed_coins, result.index_entries);
        // Records 0, 256 and 512 of each pass, then the end.
        EXPECT_EQ(calls, 7u);
        // Refusing just the final report is enough to make the result incomplete, and an
        // incomplete result is not clean even though no problem was found. The same handle can run
        // a second check.
        const auto refused{scan->Check(
            [](const std::string& stage, const RecycleIndexCheckResult&) { return stage != "complete"; })};
        EXPECT_FALSE(refused.complete);
        EXPECT_FALSE(refused.IsClean());
    }
    // The two markers are tried one at a time. The second round erases the heads first, so its
    // refusal can come only from the rebuild marker.
    for (const uint8_t marker : {DB_HEAD_BLOCKS, DB_RECYCLE_INDEX_REBUILD}) {
        {
            CDBWrapper store{ParamsAt(path)};
            if (marker == DB_HEAD_BLOCKS) {
                store.Write(marker, std::vector<uint256>{HashOf(2), HashOf(1)});
            } else {
                store.Erase(DB_HEAD_BLOCKS);
                store.Write(marker, uint8_t{1});
            }
        }
        CCoinsViewDB db{ParamsAt(path), IndexMode()};
        try {
            db.StartRecycleIndexScan();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Recycle index check requires a ready, fully flushed chainstate");
        }
    }
}

// Stopping the scan must not wait for its progress callback to return. The callback here waits for
// a mutex that the stopping thread holds, so a stop that waited would deadlock.
TEST(RecycleScanTest, StopNeverWaitsForTheScansHolder)
{
    TempLogDir dir;
    CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
    std::vector<std::pair<COutPoint, Coin>> coins;
    for (uint32_t n = 0; n < 1000; ++n)
        coins.emplace_back(OutpointOf(n, 0), MakeCoin(1, 2));
    WriteCoins(db, coins, HashOf(1));
    std::shared_ptr<RecycleIndexScan> scan{db.StartRecycleIndexScan()};
    ASSERT_TRUE(scan);

    // The holder's progress takes a lock that the stopping thread holds, as
    // a check that reports under the validation lock would.
    std::mutex node_lock;
    std::promise<void> in_progress;
    std::unique_lock held{node_lock};
    auto checked{std::async(std::launch::async, [&] {
        bool first{true};
        return scan->Check([&](const std::string& stage, const RecycleIndexCheckResult&) {
            // Lets the report at record 0 pass and blocks in the next one, at record 256. The
            // promise can be set just once, so any further report after the stop would throw and
            // surface through checked.get().
            if (first && stage == "coins") {
                first = false;
                return true;
            }
            in_progress.set_value();
            const std::lock_guard lock{node_lock};
            return true;
        });
    })};
    // Waits until the scan is inside its callback, so that the stop really meets a scan in
    // progress.
    in_progress.get_future().wait();
    // Under the lock the scan waits for: the stop and a reopen both return.
    db.StopRecycleIndexScan();
    db.ReopenWithCacheSize(2 << 20);
    held.unlock();
    // Collected after the mutex is released, since the callback could not return before that. The
    // count stays at 256: the scan sees the stop and reads no more records.
    const RecycleIndexCheckResult result{checked.get()};
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.coins_scanned, 256u);
    // A stopped handle refuses further reads, even though the database itself has been reopened
    // and answers normally.
    EXPECT_THROW(scan->ReadBestBlock(), std::runtime_error);
    EXPECT_TRUE(db.HaveCoin(OutpointOf(5, 0)));
    // While the old handle lives no second scan starts; after it, one does.
    EXPECT_EQ(db.StartRecycleIndexScan(), nullptr);
    scan.reset();
    EXPECT_NE(db.StartRecycleIndexScan(), nullptr);
}

// The destructor of the database must return while a scan is held in its callback, and the scan
// must then end early without the database. The handle, promises and future are declared outside
// the block so that they outlive it.
TEST(RecycleScanTest, DestroyingTheDatabaseInterruptsTheScan)
{
    TempLogDir dir;
    std::unique_ptr<RecycleIndexScan> scan;
    std::promise<void> started;
    std::promise<void> go_on;
    std::future<RecycleIndexCheckResult> checked;
    {
        CCoinsViewDB db{ParamsAt(dir.Path() / "chainstate"), IndexMode()};
        std::vector<std::pair<COutPoint, Coin>> coins;
        for (uint32_t n = 0; n < 600; ++n)
            coins.emplace_back(OutpointOf(n, 0), MakeCoin(1, 2));
        WriteCoins(db, coins, HashOf(1));
        scan = db.StartRecycleIndexScan();
        checked = std::async(std::launch::async, [&] {
            return scan->Check([&](const std::string& stage, const RecycleIndexCheckResult& r) {
                // Picks out the report at record 256; the one at record 0 passes with a count of
                // 0.
                if (stage == "coins" && r.coins_scanned == 256) {
                    started.set_value();
                    go_on.get_future().wait();
                }
                return true;
            });
        });
        started.get_future().wait();
        // The scan sits in its progress call while the database goes.
    }
    // Released after the database is gone, so the scan's next step has to notice that. The result
    // is incomplete and keeps the 256 coins counted before.
    go_on.set_value();
    const auto result{checked.get()};
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.coins_scanned, 256u);
}

} // namespace
