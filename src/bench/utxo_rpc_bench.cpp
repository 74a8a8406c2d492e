// The UTXO set commands' walks over a coins database of 2,000,000
// coin-shaped records with a warm cache, each beside its anchor: the
// serialized-hash statistics against a raw cursor scan with SHA-256 per
// record, the MuHash statistics against the MuHash additions alone, and the
// latest snapshot writer against a raw scan that fwrites the same bytes,
// and the rollback's copy of the set into its temporary database against
// a raw LevelDB batch write of the same coins under the same options.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/muhash.h>
#include <crypto/hash/sha256.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/coins/coinstats.h>
#include <node/coins/txdb.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/snapshot_file.h>
#include <node/rpc/snapshot_rollback.h>
#include <node/validation/chainstate.h>
#include <node/validation/script_check.h>
#include <util/json/univalue.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t COINS{2'000'000};

/** A coin as the chain holds most: a witness key hash output. */
std::pair<COutPoint, Coin> CoinRecord(size_t i)
{
    HashWriter seed;
    seed << uint64_t{i / 2};
    const CScript script{CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i))};
    return {COutPoint{Txid::FromUint256(seed.GetHash()), static_cast<uint32_t>(i % 2)},
            Coin{CTxOut{10000 + static_cast<CAmount>(i), script}, static_cast<uint32_t>(1 + i % 1000),
                 i % 9 == 0}};
}

struct CoinsNode
{
    CoinsNode()
        : params{CChainParams::MakeRegTest({})}, dir{FreshBenchDir("zarnock_utxo_rpc_bench_")},
          blockman{interrupt, BenchBlockManagerOptions(*params, dir, notifications)},
          chainman{blockman, validation_cache,
                   ChainstateManager::Options{.check_block_index = 0, .datadir = dir}}
    {
        {
            MainLock lock{cs_main};
            base = blockman.InsertBlockHeader(params->GenesisBlock(), chainman.m_best_header);
            chainstate = &chainman.InitFirstChainstate(nullptr);
        }
        // A cache larger than the database, so every walk after the first
        // reads from memory.
        db = std::make_unique<CCoinsViewDB>(DBParams{.path = dir / "coins", .cache_size = size_t{1} << 30},
                                            CoinsDBOptions{});
        CCoinsViewCache cache{db.get()};
        cache.SetBestBlockHash(base->GetBlockHash());
        for (size_t i = 0; i < COINS; ++i) {
            auto [outpoint, coin]{CoinRecord(i)};
            cache.InsertCoin(outpoint, std::move(coin), false);
            if (i % 200'000 == 0) cache.Flush();
        }
        cache.Flush();
    }
    ~CoinsNode()
    {
        db.reset();
        std::filesystem::remove_all(dir);
    }

    std::unique_ptr<const CChainParams> params;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache{1 << 20, 1 << 20};
    std::filesystem::path dir;
    node::BlockManager blockman;
    ChainstateManager chainman;
    CBlockIndex* base{nullptr};
    Chainstate* chainstate{nullptr};
    std::unique_ptr<CCoinsViewDB> db;
};

CoinsNode& Node()
{
    static CoinsNode node;
    return node;
}

void Finish(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}

void WalkStatistics(benchmark::State& state, kernel::CoinStatsHashType hash_type)
{
    CoinsNode& node{Node()};
    for (auto _ : state) {
        auto stats{kernel::ComputeUTXOStats(hash_type, node.db.get(), node.blockman)};
        benchmark::DoNotOptimize(stats);
    }
    Finish(state);
}

void UTXOStatsSerializedHash(benchmark::State& state)
{
    WalkStatistics(state, kernel::CoinStatsHashType::HASH_SERIALIZED);
}

void RawCursorSha256(benchmark::State& state)
{
    CoinsNode& node{Node()};
    for (auto _ : state) {
        auto cursor{node.db->OpenCursor()};
        unsigned char digest[32];
        for (; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            cursor->GetKey(key);
            cursor->GetValue(coin);
            DataStream record;
            record << key << coin;
            Sha256Hasher{}
                .Append(reinterpret_cast<const unsigned char*>(record.data()), record.size())
                .Digest(digest);
        }
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}

void UTXOStatsMuHash(benchmark::State& state) { WalkStatistics(state, kernel::CoinStatsHashType::MUHASH); }

void MuHashAddsAlone(benchmark::State& state)
{
    // The same records, serialized as the statistics serialize them, made
    // once; only the additions and the digest are timed.
    static const std::vector<DataStream> records{[] {
        std::vector<DataStream> out;
        out.reserve(COINS);
        for (size_t i = 0; i < COINS; ++i) {
            const auto [outpoint, coin]{CoinRecord(i)};
            DataStream s;
            s << outpoint << static_cast<uint32_t>(coin.nHeight * 2 + coin.fCoinBase) << coin.out.nValue
              << coin.out.scriptPubKey;
            out.push_back(std::move(s));
        }
        return out;
    }()};
    for (auto _ : state) {
        MuHash3072 muhash;
        for (const DataStream& record : records)
            muhash.AddElement(std::span<const std::byte>{record.data(), record.size()});
        unsigned char digest[MuHash3072::DIGEST_SIZE];
        muhash.Digest(digest);
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}

void DumpLatestSnapshot(benchmark::State& state)
{
    CoinsNode& node{Node()};
    const fs::path path{node.dir / "dump.dat"};
    for (auto _ : state) {
        // The statistics walk that fixes the count is timed apart, in the
        // serialized-hash benchmark; the chainstate only lends the
        // network magic. One path for both names: no rename follows, so
        // the writer skips the final sync, as the anchor has none.
        auto cursor{node.db->OpenCursor()};
        kernel::CCoinsStats stats;
        stats.coins_count = COINS;
        std::filesystem::remove(path);
        auto result{WriteUTXOSnapshot(*node.chainstate, cursor.get(), &stats, node.base,
                                      AutoFile{fs::OpenFile(path, "wb")}, path, path, [] {})};
        benchmark::DoNotOptimize(result);
    }
    Finish(state);
}

void RawScanFwrite(benchmark::State& state)
{
    CoinsNode& node{Node()};
    const fs::path path{node.dir / "raw.dat"};
    for (auto _ : state) {
        std::FILE* file{fs::OpenFile(path, "wb")};
        auto cursor{node.db->OpenCursor()};
        DataStream record;
        for (; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            cursor->GetKey(key);
            cursor->GetValue(coin);
            record.clear();
            record << key.hash;
            PutCompactSize(record, 1);
            PutCompactSize(record, key.n);
            record << coin;
            std::fwrite(record.data(), 1, record.size(), file);
        }
        std::fflush(file);
        std::fclose(file);
    }
    Finish(state);
}

//! The coins a rollback copies between two flushes of its copy cache.
constexpr size_t COPY_BATCH{100'000};

void RollbackCopy(benchmark::State& state)
{
    CoinsNode& node{Node()};
    const fs::path path{node.dir / "temp_utxo_copy"};
    for (auto _ : state) {
        // Opening wipes what the last round left.
        auto temp_db{OpenTemporaryUTXODatabase(path, /*in_memory=*/false)};
        auto cursor{node.db->OpenCursor()};
        const uint64_t copied{CopyCoinsInto(*cursor, *temp_db, node.base->GetBlockHash(), [] {})};
        if (copied != COINS) state.SkipWithError("short copy");
    }
    Finish(state);
    std::filesystem::remove_all(path);
}

//! The anchor: the same coin records, keyed and serialized as the coins
//! database stores them and made once, written in batches of the copy's
//! size into a fresh store with the temporary database's options.
void RawLevelDBCopyBatches(benchmark::State& state)
{
    static const std::vector<std::pair<std::string, std::string>> records{[] {
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(COINS);
        CoinsNode& node{Node()};
        for (auto cursor{node.db->OpenCursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint outpoint;
            Coin coin;
            cursor->GetKey(outpoint);
            cursor->GetValue(coin);
            DataStream key;
            key << CoinKey{coindb::DB_COIN, outpoint};
            DataStream value;
            value << coin;
            out.emplace_back(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                             std::string(reinterpret_cast<const char*>(value.data()), value.size()));
        }
        return out;
    }()};
    const std::filesystem::path path{Node().dir / "raw_copy"};
    for (auto _ : state) {
        std::filesystem::remove_all(path);
        leveldb::Options options;
        options.create_if_missing = true;
        options.paranoid_checks = true;
        options.block_cache = leveldb::NewLRUCache(0);
        options.write_buffer_size = 0;
        options.filter_policy = leveldb::NewBloomFilterPolicy(10);
        options.compression = leveldb::kNoCompression;
        options.max_file_size = 32 << 20;
        leveldb::DB* raw{nullptr};
        if (!leveldb::DB::Open(options, path.string(), &raw).ok()) {
            state.SkipWithError("open failed");
            break;
        }
        std::unique_ptr<leveldb::DB> db{raw};
        for (size_t begin = 0; begin < records.size(); begin += COPY_BATCH) {
            leveldb::WriteBatch batch;
            for (size_t i = begin; i < std::min(records.size(), begin + COPY_BATCH); ++i)
                batch.Put(records[i].first, records[i].second);
            if (!db->Write(leveldb::WriteOptions{}, &batch).ok()) state.SkipWithError("write failed");
        }
        db.reset();
        delete options.block_cache;
        delete options.filter_policy;
    }
    Finish(state);
    std::filesystem::remove_all(path);
}

} // namespace

BENCHMARK(UTXOStatsSerializedHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawCursorSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UTXOStatsMuHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MuHashAddsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DumpLatestSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawScanFwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RollbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawLevelDBCopyBatches)->Unit(benchmark::kMillisecond)->UseRealTime();
