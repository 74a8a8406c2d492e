// Chainstate management beside its anchors: accepting 100,000 headers (per
// header) against hashing their 80 bytes twice; a full flush of 1,000,000
// dirty coins, without and with the recycle height index, against a raw
// key-value batch of the same records; and the
// block index consistency check over 10,000 blocks (per block), with the
// whole chain connected and with the tip halfway as during a sync.
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/coins/txdb.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t HEADERS{100000};
constexpr size_t DIRTY_COINS{1000000};
constexpr size_t INDEX_BLOCKS{10000};

/** A block manager and a chainstate manager over a fresh directory. */
/** Regtest, with coin recycling when `recycle` is set. */
std::unique_ptr<const CChainParams> RegTestParams(bool recycle)
{
    CChainParams::RegTestOptions options;
    options.recycle = recycle;
    return CChainParams::MakeRegTest(options);
}

struct Managers
{
    /** `recycle`: regtest with coin recycling, so that the coins database
     *  keeps the recycle height index as the node's default mode does. */
    explicit Managers(const char* name, std::optional<int32_t> check_block_index = 0, bool recycle = false)
        : params{RegTestParams(recycle)}, dir{FreshBenchDir(name)},
          blockman{interrupt,
                   node::BlockManager::Options{
                       .chainparams = *params,
                       .blocks_path = dir / "blocks",
                       .notifications = notifications,
                       .tree_db_params = DBParams{.path = dir / "blocks" / "index", .cache_size = 1 << 20}}},
          chainman{blockman, validation_cache,
                   ChainstateManager::Options{.check_block_index = check_block_index, .datadir = dir}}
    {}
    ~Managers() { std::filesystem::remove_all(dir); }

    std::unique_ptr<const CChainParams> params;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache{1 << 20, 1 << 20};
    std::filesystem::path dir;
    node::BlockManager blockman;
    ChainstateManager chainman;
};

/** A chain of mined headers on the regtest genesis block. */
const std::vector<CBlockHeader>& Headers()
{
    static const std::vector<CBlockHeader> headers{[] {
        const auto params{CChainParams::MakeRegTest({})};
        std::vector<CBlockHeader> out;
        CBlockHeader prev{params->GenesisBlock().GetBlockHeader()};
        for (size_t i = 0; i < HEADERS; ++i) {
            CBlockHeader h;
            h.nVersion = 4;
            h.hashPrevBlock = prev.GetHash();
            h.hashMerkleRoot = uint256{static_cast<uint8_t>(i)};
            h.nTime = prev.nTime + 600;
            h.nBits = prev.nBits;
            while (!CheckProofOfWork(h.GetHash(), h.nBits, params->GetConsensus()))
                ++h.nNonce;
            out.push_back(h);
            prev = h;
        }
        return out;
    }()};
    return headers;
}

void AcceptHeaders(benchmark::State& state)
{
    const auto& headers{Headers()};
    for (auto _ : state) {
        state.PauseTiming();
        auto managers{std::make_unique<Managers>("zarnock_headers_bench_")};
        MainLock lock{cs_main};
        managers->blockman.InsertBlockHeader(managers->params->GenesisBlock(),
                                             managers->chainman.m_best_header);
        state.ResumeTiming();
        for (const CBlockHeader& header : headers) {
            BlockValidationState st;
            if (!managers->chainman.AcceptBlockHeader(header, st, nullptr, true)) {
                state.SkipWithError("a header was refused");
                break;
            }
        }
        state.PauseTiming();
        managers.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * HEADERS));
}
BENCHMARK(AcceptHeaders)->Unit(benchmark::kMillisecond);

void AcceptHeadersAnchorDoubleSha256(benchmark::State& state)
{
    const auto& headers{Headers()};
    for (auto _ : state) {
        for (const CBlockHeader& header : headers)
            benchmark::DoNotOptimize(header.GetHash());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * HEADERS));
}
BENCHMARK(AcceptHeadersAnchorDoubleSha256)->Unit(benchmark::kMillisecond);

COutPoint OutpointOf(size_t i)
{
    HashWriter seed;
    seed << uint64_t{i};
    return COutPoint{Txid::FromUint256(seed.GetHash()), static_cast<uint32_t>(i % 4)};
}

const CScript& CoinScript()
{
    static const CScript script{CScript{} << OP_0 << std::vector<unsigned char>(20, 0x11)};
    return script;
}

/** Flushes DIRTY_COINS new (FRESH) coins from the tip cache to the coins
 *  database, with or without the recycle height index. */
void FlushNewCoins(benchmark::State& state, bool recycle)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto managers{std::make_unique<Managers>("zarnock_flush_bench_", 0, recycle)};
        bool flushed{false};
        const node::ChainstateLoadOptions options{};
        const auto [status, message]{node::LoadChainstate(
            managers->chainman,
            kernel::CacheSizes{.coins_db_bytes = 8 << 20, .coins_cache_bytes = size_t{1} << 30}, options)};
        if (status != node::ChainstateLoadStatus::OK) {
            state.SkipWithError("the chainstate did not load");
            break;
        }
        {
            MainLock lock{cs_main};
            Chainstate& cs{managers->chainman.GetCurrentChainstate()};
            CCoinsViewCache& tip{cs.CoinsTip()};
            for (size_t i = 0; i < DIRTY_COINS; ++i) {
                tip.InsertCoin(OutpointOf(i),
                               Coin{CTxOut{1000 + static_cast<CAmount>(i), CoinScript()}, 1, false}, false);
            }
            tip.SetBestBlockHash(managers->params->GetConsensus().hashGenesisBlock);
            state.ResumeTiming();
            BlockValidationState st;
            flushed = cs.FlushStateToDisk(st, FlushStateMode::FORCE_FLUSH);
            state.PauseTiming();
        }
        managers.reset();
        if (!flushed) {
            // No timing calls after the error.
            state.SkipWithError("the flush failed");
            break;
        }
        state.ResumeTiming();
    }
}

void FlushDirtyCoins(benchmark::State& state) { FlushNewCoins(state, false); }
BENCHMARK(FlushDirtyCoins)->Unit(benchmark::kMillisecond)->Iterations(3);

void FlushDirtyCoinsRecycleIndex(benchmark::State& state) { FlushNewCoins(state, true); }
BENCHMARK(FlushDirtyCoinsRecycleIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void FlushDirtyCoinsAnchorRawBatch(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir{FreshBenchDir("zarnock_flush_anchor_")};
        {
            CDBWrapper db{DBParams{.path = dir / "db", .cache_size = 8 << 20, .obfuscate = true}};
            // The same coin records the coins database writes.
            std::vector<std::pair<CoinKey, Coin>> records;
            records.reserve(DIRTY_COINS);
            for (size_t i = 0; i < DIRTY_COINS; ++i) {
                records.emplace_back(CoinKey{.outpoint = OutpointOf(i)},
                                     Coin{CTxOut{1000 + static_cast<CAmount>(i), CoinScript()}, 1, false});
            }
            state.ResumeTiming();
            CDBBatch batch{db};
            for (const auto& [key, coin] : records)
                batch.Write(key, coin);
            db.WriteBatch(batch, /*sync=*/true);
            state.PauseTiming();
        }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(FlushDirtyCoinsAnchorRawBatch)->Unit(benchmark::kMillisecond)->Iterations(3);

/** Builds INDEX_BLOCKS headers on genesis; the first `with_data` of them
 *  (genesis included) get their block data, except the entry at `gap`
 *  (0 for none), whose descendants with data wait as unlinked blocks. The
 *  chain's tip is the entry at `tip_height`. */
void BuildIndex(Managers& managers, size_t with_data, size_t gap, size_t tip_height)
{
    MainLock lock{cs_main};
    ChainstateManager& chainman{managers.chainman};
    Chainstate& cs{chainman.InitFirstChainstate(nullptr)};
    CBlock body;
    body.vtx.push_back(managers.params->GenesisBlock().vtx[0]);
    CBlockHeader prev{managers.params->GenesisBlock().GetBlockHeader()};
    std::vector<CBlockIndex*> entries{managers.blockman.InsertBlockHeader(prev, chainman.m_best_header)};
    for (size_t i = 1; i < INDEX_BLOCKS; ++i) {
        CBlockHeader h;
        h.hashPrevBlock = prev.GetHash();
        h.nTime = prev.nTime + 600;
        h.nBits = prev.nBits;
        h.nNonce = static_cast<uint32_t>(i);
        entries.push_back(managers.blockman.InsertBlockHeader(h, chainman.m_best_header));
        prev = h;
    }
    for (size_t i = 0; i < with_data; ++i) {
        if (i != gap || gap == 0) chainman.ReceivedBlockTransactions(body, entries[i], FlatFilePos{0, 8 + i});
    }
    cs.m_chain.AssignTip(*entries[tip_height]);
    cs.PruneWorseCandidates();
}

void CheckBlockIndexPerBlock(benchmark::State& state)
{
    Managers managers{"zarnock_cbi_bench_", /*check_block_index=*/1};
    BuildIndex(managers, INDEX_BLOCKS, 0, INDEX_BLOCKS - 1);
    for (auto _ : state)
        managers.chainman.CheckBlockIndex();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INDEX_BLOCKS));
}
BENCHMARK(CheckBlockIndexPerBlock)->Unit(benchmark::kMillisecond);

/** The shape of the index halfway through a sync from one peer: every
 *  header known, the tip in the middle, the next block's data already
 *  there (blocks arrive in order, so none waits as unlinked). */
void CheckBlockIndexPerBlockMidSync(benchmark::State& state)
{
    Managers managers{"zarnock_cbi_sync_bench_", /*check_block_index=*/1};
    const size_t tip{INDEX_BLOCKS / 2};
    BuildIndex(managers, tip + 2, 0, tip);
    for (auto _ : state)
        managers.chainman.CheckBlockIndex();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INDEX_BLOCKS));
}
BENCHMARK(CheckBlockIndexPerBlockMidSync)->Unit(benchmark::kMillisecond);

/** Anchor of the mid-sync check: the same index, each entry read once in
 *  height order for the fields the per-entry checks look at (links, skip
 *  target height, chain work against the parent's, counts, status,
 *  sequence id), with nothing checked. It is the cost of bringing the
 *  entries in from memory, which no walk over them can go below. */
void CheckBlockIndexAnchorReadEntries(benchmark::State& state)
{
    Managers managers{"zarnock_cbi_read_bench_", /*check_block_index=*/1};
    const size_t tip{INDEX_BLOCKS / 2};
    BuildIndex(managers, tip + 2, 0, tip);
    MainLock lock{cs_main};
    CChain chain;
    chain.AssignTip(*managers.chainman.m_best_header);
    for (auto _ : state) {
        uint64_t sum{0};
        for (int height = 0; height <= chain.Height(); ++height) {
            const CBlockIndex* entry{chain[height]};
            const CBlockIndex* prev{entry->pprev ? entry->pprev : entry};
            sum += entry->nStatus + entry->nTx + entry->m_chain_tx_count +
                   static_cast<uint64_t>(entry->nSequenceId + entry->nHeight) +
                   static_cast<uint64_t>(entry->nChainWork.Compare(prev->nChainWork) + 1) +
                   static_cast<uint64_t>(entry->pskip ? entry->pskip->nHeight : 0);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INDEX_BLOCKS));
}
BENCHMARK(CheckBlockIndexAnchorReadEntries)->Unit(benchmark::kMillisecond);

} // namespace
