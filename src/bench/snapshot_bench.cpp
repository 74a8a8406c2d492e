// Loading a UTXO snapshot (reading the file, filling the coins cache, writing
// the coins database and hashing it to check the known value), in coins per
// second, beside its anchor: a raw key-value batch of the same coin records.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/coins/coinstats.h>
#include <node/coins/txdb.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <node/validation/script_check.h>
#include <node/validation/snapshot_file.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Times the load of a generated UTXO snapshot and, for comparison, a plain database write of the
// same coins. The first call for the fixture fills a coins database, hashes it and dumps it to a
// file, then keeps the matching chain parameter entry. Each load iteration builds a new node that
// knows this entry, reads the metadata and times only the populate and validate call. Coins and
// base header are computed without randomness, so the file, the entry and every later node agree.
constexpr size_t SNAPSHOT_COINS{200000};

/** The block on the regtest genesis block that the snapshot is based on. */
CBlockHeader BaseHeader(const CChainParams& params)
{
    // Every field comes from the chain parameters or a constant, so each node arrives at the same
    // block hash, the one stored in the snapshot file.
    CBlockHeader header;
    header.nVersion = 4;
    header.hashPrevBlock = params.GenesisBlock().GetHash();
    header.hashMerkleRoot = uint256::ONE;
    header.nTime = params.GenesisBlock().nTime + 600;
    header.nBits = params.GenesisBlock().nBits;
    // Tries nonces from the header's initial value upwards until the hash meets the target in
    // nBits; regtest's target is so easy that this takes few attempts.
    while (!CheckProofOfWork(header.GetHash(), header.nBits, params.GetConsensus()))
        ++header.nNonce;
    return header;
}

// Derives a coin from its index alone. The txid is the hash of the index, which keeps outpoints
// distinct although the script's fill byte repeats after 256 coins. Index 7 gives output 1, amount
// 5007 and, as a multiple of 7, a coinbase coin; index 8 gives output 2, amount 5008 and no
// coinbase.
std::pair<COutPoint, Coin> SnapshotCoin(size_t i)
{
    HashWriter seed;
    seed << uint64_t{i};
    const CScript script{CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i))};
    return {COutPoint{Txid::FromUint256(seed.GetHash()), static_cast<uint32_t>(i % 3)},
            Coin{CTxOut{5000 + static_cast<CAmount>(i), script}, 1, i % 7 == 0}};
}

/** A block manager holding the genesis and the base header, and a chainstate
 *  manager over a scratch directory. */
struct SnapshotNode
{
    explicit SnapshotNode(std::unique_ptr<const CChainParams> chain_params)
        : params{std::move(chain_params)}, dir{FreshBenchDir("zarnock_snapshot_bench_")},
          blockman{interrupt, BenchBlockManagerOptions(*params, dir, notifications)},
          chainman{blockman, validation_cache,
                   ChainstateManager::Options{.check_block_index = 0, .datadir = dir}}
    {
        // Genesis goes in first because the base header names it as its parent.
        MainLock lock{cs_main};
        blockman.InsertBlockHeader(params->GenesisBlock(), chainman.m_best_header);
        base = blockman.InsertBlockHeader(BaseHeader(*params), chainman.m_best_header);
    }
    ~SnapshotNode() { std::filesystem::remove_all(dir); }

    // Declaration order matters: members are constructed from top to bottom and destroyed in
    // reverse. The block manager is built from the parameters, notifications, interrupt and
    // directory, and the chainstate manager from the block manager and validation cache, so those
    // must stand above them.
    std::unique_ptr<const CChainParams> params;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache{1 << 20, 1 << 20};
    std::filesystem::path dir;
    node::BlockManager blockman;
    ChainstateManager chainman;
    CBlockIndex* base{nullptr};
};

/** The snapshot file and the known entry that matches it, made once. */
struct SnapshotFixture
{
    std::filesystem::path file;
    AssumeutxoEntry entry;
};

const SnapshotFixture& Fixture()
{
    static const SnapshotFixture fixture{[] {
        // The file needs a directory of its own, since the source node deletes its directory when
        // this lambda returns.
        static const auto keep_dir{FreshBenchDir("zarnock_snapshot_file_")};
        SnapshotNode source{CChainParams::MakeRegTest({})};
        CCoinsViewDB db{DBParams{.path = source.dir / "coins", .cache_size = 8 << 20, .obfuscate = true},
                        CoinsDBOptions{}};
        {
            CCoinsViewCache cache{&db};
            for (size_t i = 0; i < SNAPSHOT_COINS; ++i) {
                auto [outpoint, coin]{SnapshotCoin(i)};
                cache.InsertCoin(outpoint, std::move(coin), false);
            }
            // Set before the flush so that the best block reaches the database together with the
            // coins. The hash and the cursor below read the database, not this cache.
            cache.SetBestBlockHash(source.base->GetBlockHash());
            cache.Flush();
        }
        const auto stats{
            kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, source.blockman)};
        SnapshotFixture out{keep_dir / "snapshot.dat", AssumeutxoEntry{1, stats ? stats->set_hash : uint256{},
                                                                       2, source.base->GetBlockHash()}};
        // Metadata first, then the coins: the load benchmark reads them back in this order. The
        // coin count in the metadata must equal the number inserted above.
        AutoFile file{fs::OpenFile(out.file, "wb")};
        node::SnapshotMetadata{source.params->MessageStart(), source.base->GetBlockHash(), SNAPSHOT_COINS, 0}
            .Write(file);
        auto cursor{db.OpenCursor()};
        node::WriteSnapshotCoins(file, *cursor);
        // Closed before the fixture is handed out, so the loads open a finished file.
        file.Close();
        return out;
    }()};
    return fixture;
}

void SnapshotLoad(benchmark::State& state)
{
    const SnapshotFixture& fixture{Fixture()};
    CChainParams::RegTestOptions options;
    options.assumeutxo_entries = std::vector<AssumeutxoEntry>{fixture.entry};
    for (auto _ : state) {
        state.PauseTiming();
        // A load fills the chainstate, so each iteration needs an untouched node; building it
        // stays outside the measured time.
        auto node{std::make_unique<SnapshotNode>(CChainParams::MakeRegTest(options))};
        std::unique_ptr<Chainstate> snapshot;
        {
            // The lock covers only the chainstate setup and is released before the timed call.
            MainLock lock{cs_main};
            node->chainman.InitFirstChainstate(nullptr);
            snapshot = std::make_unique<Chainstate>(nullptr, node->blockman, node->chainman,
                                                    node->base->GetBlockHash());
            snapshot->OpenCoinsDatabase(8 << 20, /*in_memory=*/false, /*wipe=*/false);
            snapshot->SetUpCoinsCache(size_t{1} << 30);
        }
        AutoFile file{fs::OpenFile(fixture.file, "rb")};
        node::SnapshotMetadata metadata{node->params->MessageStart()};
        // Leaves the file positioned at the first coin, where the timed call takes over.
        metadata.Read(file);
        state.ResumeTiming();
        const auto loaded{node->chainman.PopulateAndValidateSnapshot(*snapshot, file, metadata)};
        state.PauseTiming();
        // A failed load is reported as a benchmark error, and the teardown below still runs.
        if (!loaded) state.SkipWithError(util::ResultErrorMessage(loaded).untranslated.c_str());
        // The chainstate was built on the node's block and chainstate managers, so it has to go
        // before the node.
        snapshot.reset();
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SNAPSHOT_COINS));
}
BENCHMARK(SnapshotLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void SnapshotLoadAnchorRawWrite(benchmark::State& state)
{
    // Built once ahead of the loop, so making the coins is not part of the measured write.
    std::vector<std::pair<CoinKey, Coin>> records;
    records.reserve(SNAPSHOT_COINS);
    for (size_t i = 0; i < SNAPSHOT_COINS; ++i) {
        auto [outpoint, coin]{SnapshotCoin(i)};
        records.emplace_back(CoinKey{.outpoint = outpoint}, std::move(coin));
    }
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir{FreshBenchDir("zarnock_snapshot_anchor_")};
        {
            CDBWrapper db{DBParams{.path = dir / "db", .cache_size = 8 << 20, .obfuscate = true}};
            // Opening the database is left out of the time; filling the batch and the synced write
            // are counted.
            state.ResumeTiming();
            CDBBatch batch{db};
            for (const auto& [key, coin] : records)
                batch.Write(key, coin);
            db.WriteBatch(batch, /*sync=*/true);
            // Paused inside the scope so that closing the database is not measured. The scope's
            // end closes it before its directory is removed.
            state.PauseTiming();
        }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    // Three iterations of 200,000 coins count as 600,000 items, the same as for the snapshot load,
    // so the two rates compare directly.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SNAPSHOT_COINS));
}
BENCHMARK(SnapshotLoadAnchorRawWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
