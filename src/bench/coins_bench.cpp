// The UTXO set's hot paths beside their anchors: the coins database's batch
// write against a raw LevelDB WriteBatch of the same keys and values under
// the same options, the coins cache against std::unordered_map with the same
// hasher, and the prefetch of a 5,000-input block with 0 and 8 workers.
#include <node/coins/coinscache.h>
#include <node/coins/coinsviewoverlay.h>
#include <node/coins/txdb.h>

#include <consensus/serialize/streams.h>
#include <util/random/hasher.h>
#include <util/threads/threadpool.h>

#include <benchmark/benchmark.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Feeds synthetic coins through the database, the cache and the prefetching overlay. Outpoints and
// coins are computed from counters, so a benchmark and its anchor handle the same data without
// sharing state. The database pair prepares each round with the timer paused and writes keys not
// used before, while the cache pair starts each round from an empty container. Where a store is on
// disk, its directory object is declared first, so the files are removed only after the store has
// closed.
constexpr size_t COINS_PER_BATCH{20000};
constexpr size_t CACHE_BYTES{64 << 20};

/** A fresh directory removed at the end. */
class BenchDir
{
public:
    explicit BenchDir(const std::string& name)
    {
        // Shared by the whole process, so two directories made under one name in the same clock
        // tick still get different paths.
        static std::atomic<unsigned> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("zarnock_bench_" + name + "_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                  std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~BenchDir()
    {
        // The overload taking an error code does not throw on a file system error, which matters
        // in a destructor; a failed removal is ignored.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Writes tx into the first eight bytes, lowest byte first: 258 becomes 02 01 followed by six
// zeros. Different pairs of tx and n therefore give different outpoints.
COutPoint BenchOutpoint(uint64_t tx, uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 8; ++i)
        h.data()[i] = static_cast<unsigned char>(tx >> (8 * i));
    // Keeps the hash from being all zeros when tx is 0.
    h.data()[31] = 0x77;
    return COutPoint{Txid::FromUint256(h), n};
}

// Bytes 3 to 22 of the script hold the low byte of i, so scripts repeat every 256 coins while the
// amount, 1000 + i, keeps growing.
Coin BenchCoin(uint64_t i)
{
    // A pay-to-key-hash shaped script: 25 bytes.
    std::vector<unsigned char> script(25, static_cast<unsigned char>(i));
    script[0] = 0x76;
    script[1] = 0xa9;
    script[2] = 0x14;
    script[23] = 0x88;
    script[24] = 0xac;
    return Coin{CTxOut{static_cast<CAmount>(1000 + i), CScript(script.begin(), script.end())},
                static_cast<uint32_t>(i % 800000), false};
}

void CoinsDBBatchWrite(benchmark::State& state)
{
    BenchDir dir{"coinsdb"};
    CCoinsViewDB db{DBParams{.path = dir.Path() / "chainstate",
                             .cache_size = CACHE_BYTES,
                             .obfuscate = true,
                             .bloom_filter = true},
                    CoinsDBOptions{.recycle_mode = static_cast<int>(state.range(0))}};
    uint64_t round{0};
    for (auto _ : state) {
        state.PauseTiming();
        // A new cache each round, so the flush has only this round's coins to write.
        CCoinsViewCache cache{&db};
        for (size_t i = 0; i < COINS_PER_BATCH; ++i) {
            // Numbering continues across rounds: item 5 of round 2 gets 2 * 20000 + 5 = 40005. No
            // round overwrites an earlier one's coins, and the store grows as the benchmark runs.
            cache.InsertCoin(BenchOutpoint(round * COINS_PER_BATCH + i, 0), BenchCoin(i), false);
        }
        cache.SetBestBlockHash(BenchOutpoint(round + 1, 0).hash.ToUint256());
        ++round;
        // From here the timer covers the flush and also the cache's destructor at the end of the
        // loop body.
        state.ResumeTiming();
        cache.Flush();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS_PER_BATCH));
}

void RawLevelDBWriteBatch(benchmark::State& state)
{
    BenchDir dir{"rawleveldb"};
    leveldb::Options options;
    options.create_if_missing = true;
    options.paranoid_checks = true;
    // The 64 MiB budget is split into 32 MiB of block cache and 16 MiB of write buffer. The cache
    // and the filter policy below stay owned by this function, since LevelDB does not free what
    // the caller supplies.
    options.block_cache = leveldb::NewLRUCache(CACHE_BYTES / 2);
    options.write_buffer_size = CACHE_BYTES / 4;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    options.compression = leveldb::kNoCompression;
    options.max_file_size = DBWRAPPER_MAX_FILE_SIZE;
    leveldb::DB* raw{nullptr};
    if (!leveldb::DB::Open(options, dir.Path().string(), &raw).ok()) {
        state.SkipWithError("open failed");
        return;
    }
    // Open hands ownership of the store to the caller through the raw pointer.
    std::unique_ptr<leveldb::DB> db{raw};
    uint64_t round{0};
    for (auto _ : state) {
        state.PauseTiming();
        // The same keys and values the coins database writes, serialized
        // ahead: the anchor is the store's own cost.
        std::vector<std::pair<std::string, std::string>> records;
        records.reserve(COINS_PER_BATCH);
        for (size_t i = 0; i < COINS_PER_BATCH; ++i) {
            DataStream key;
            key << CoinKey{coindb::DB_COIN, BenchOutpoint(round * COINS_PER_BATCH + i, 0)};
            DataStream value;
            value << BenchCoin(i);
            records.emplace_back(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                                 std::string(reinterpret_cast<const char*>(value.data()), value.size()));
        }
        ++round;
        state.ResumeTiming();
        // Filling the batch is timed along with writing it; only the serialization above is left
        // out.
        leveldb::WriteBatch batch;
        for (const auto& [key, value] : records)
            batch.Put(key, value);
        // Default write options do not sync, so the time does not include waiting for the log to
        // reach the disk.
        if (!db->Write(leveldb::WriteOptions{}, &batch).ok()) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS_PER_BATCH));
    // The store uses its cache and filter until it closes.
    db.reset();
    delete options.block_cache;
    delete options.filter_policy;
}

constexpr size_t CACHE_OPS{50000};

void CoinsCacheInsertAndFind(benchmark::State& state)
{
    std::vector<std::pair<COutPoint, Coin>> coins;
    for (size_t i = 0; i < CACHE_OPS; ++i)
        coins.emplace_back(BenchOutpoint(i, static_cast<uint32_t>(i % 3)), BenchCoin(i));
    for (auto _ : state) {
        // The view underneath is empty, so no lookup can reach a store. Starting from a new cache
        // makes its growth part of each round.
        CCoinsViewCache cache{&CoinsViewEmpty::Instance()};
        for (const auto& [outpoint, coin] : coins)
            cache.InsertCoin(outpoint, Coin{coin}, false);
        for (const auto& [outpoint, coin] : coins)
            benchmark::DoNotOptimize(cache.GetCoinRef(outpoint).out.nValue);
    }
    // Each coin counts twice, once inserted and once found: 100,000 items a round.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CACHE_OPS * 2));
}

void UnorderedMapInsertAndFind(benchmark::State& state)
{
    std::vector<std::pair<COutPoint, Coin>> coins;
    for (size_t i = 0; i < CACHE_OPS; ++i)
        coins.emplace_back(BenchOutpoint(i, static_cast<uint32_t>(i % 3)), BenchCoin(i));
    for (auto _ : state) {
        std::unordered_map<COutPoint, Coin, SaltedCoinsCacheHasher> map;
        for (const auto& [outpoint, coin] : coins)
            map.try_emplace(outpoint, coin);
        // The result of find is used unchecked because the loop above has just inserted every one
        // of these keys.
        for (const auto& [outpoint, coin] : coins)
            benchmark::DoNotOptimize(map.find(outpoint)->second.out.nValue);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CACHE_OPS * 2));
}

constexpr size_t BLOCK_INPUTS{5000};

//! Coins of the store beside those the block spends, in the cold variant:
//! with a small store cache most reads then go to the table files.
constexpr size_t COLD_STORE_COINS{300000};

/** Arguments: workers; 1 for a large store with a 1 MiB cache (reads that
 *  miss the store's cache), 0 for a small store that its cache holds. */
void OverlayPrefetchBlock(benchmark::State& state)
{
    BenchDir dir{"overlay"};
    const bool cold{state.range(1) == 1};
    CCoinsViewDB db{DBParams{.path = dir.Path() / "chainstate",
                             .cache_size = cold ? size_t{1 << 20} : CACHE_BYTES,
                             .obfuscate = true},
                    CoinsDBOptions{}};
    if (cold) {
        CCoinsViewCache fill{&db};
        // Filler numbers start at 1,000,000, well clear of the block's own 0 to 2,499, so filler
        // never replaces a coin that the block spends.
        for (size_t i = 0; i < COLD_STORE_COINS; ++i)
            fill.InsertCoin(BenchOutpoint(1000000 + i, 0), BenchCoin(i), false);
        fill.SetBestBlockHash(BenchOutpoint(2, 2).hash.ToUint256());
        fill.Flush();
    }
    CBlock block;
    {
        // Takes index 0 in the block, the place of the coinbase, which spends no stored coin; the
        // timed loop starts at 1 to pass over it.
        CMutableTransaction coinbase;
        coinbase.vin.resize(1);
        coinbase.vout.emplace_back(50, CScript{} << OP_1);
        block.vtx.push_back(std::make_shared<const CTransaction>(coinbase));
        CCoinsViewCache fill{&db};
        // 2,500 transactions with two inputs each make up the 5,000. Both inputs name outputs 0
        // and 1 of the same made-up transaction t.
        for (size_t t = 0; t < BLOCK_INPUTS / 2; ++t) {
            CMutableTransaction tx;
            for (uint32_t n = 0; n < 2; ++n) {
                const COutPoint prevout{BenchOutpoint(t, n)};
                fill.InsertCoin(prevout, BenchCoin(t), false);
                tx.vin.emplace_back(prevout);
            }
            tx.vout.emplace_back(1, CScript{} << OP_2);
            block.vtx.push_back(std::make_shared<const CTransaction>(tx));
        }
        fill.SetBestBlockHash(BenchOutpoint(1, 1).hash.ToUint256());
        // Writes the coins down to the database. The tip cache below is created afterwards and
        // starts empty, so the first lookups have to go past it.
        fill.Flush();
    }
    CCoinsViewErrorCatcher catcher{&db};
    CCoinsViewCache tip{&catcher};
    auto pool{std::make_shared<ThreadPool>("prevout")};
    // With 0 workers the pool is handed over without being started, which gives the baseline
    // without worker threads.
    if (state.range(0) > 0) pool->Start(static_cast<int>(state.range(0)));
    CoinsViewOverlay overlay{&tip, std::move(pool)};
    for (auto _ : state) {
        // The guard needs a name: as a temporary it would be destroyed at the end of this
        // statement, before the inputs are spent.
        const auto guard{overlay.StartFetching(block)};
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            for (const CTxIn& in : block.vtx[i]->vin) {
                // A false result means that the coin was not found, which would make the round's
                // time meaningless, so the benchmark is marked as failed.
                if (!overlay.SpendCoin(in.prevout)) state.SkipWithError("missing input");
            }
        }
        // The guard throws the block away, so every round reads the store.
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BLOCK_INPUTS));
}

} // namespace

// The argument goes straight into recycle_mode, so this run and the next differ in that option
// alone.
BENCHMARK(CoinsDBBatchWrite)->Name("CoinsDB/BatchWrite/mode0")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsDBBatchWrite)->Name("CoinsDB/BatchWrite/mode1")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RawLevelDBWriteBatch)->Name("CoinsDB/RawLevelDBWriteBatch")->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsCacheInsertAndFind)
    ->Name("CoinsCache/InsertAndFind/CCoinsViewCache")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(UnorderedMapInsertAndFind)
    ->Name("CoinsCache/InsertAndFind/unordered_map")
    ->Unit(benchmark::kMillisecond);
// Each pair is workers, then cold, matching range(0) and range(1). Wall time is reported because
// the workers' reads would not show in the main thread's CPU time.
BENCHMARK(OverlayPrefetchBlock)
    ->Name("CoinsOverlay/Block5000Inputs")
    ->ArgNames({"workers", "cold"})
    ->Args({0, 0})
    ->Args({8, 0})
    ->Args({0, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
