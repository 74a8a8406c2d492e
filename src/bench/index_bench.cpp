// The optional indexes over a mined regtest chain: building the basic block
// filter index from scratch (per block), beside building the same filters
// in memory from the block and undo files without storing them; and
// transaction index lookups (per lookup), beside a plain LevelDB read of a
// key per txid from a store of the same size.
#include <bench/bench_blockman.h>
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <common/blockfilter/blockfilter.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/pow/pow.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/merkle.h>
#include <consensus/script/script.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/blockstorage/undo_data.h>
#include <node/index/blockfilterindex.h>
#include <node/index/txindex.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/files/fs.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Mines one regtest chain of 300 blocks and times index work on it. Node() builds the chain on
// first use and the benchmarks share it, so its cost falls outside their timed loops. The filter
// benchmarks walk the chain including genesis, 301 blocks, while the lookup benchmarks cycle
// through the coinbase ids that mining recorded. SyncedTxIndex and the plain LevelDB store are
// also built once and kept, and both rely on the node's directory outliving them.
constexpr int BLOCKS{300};
//! Outputs of each coinbase, each with its own script: the filter elements.
constexpr int OUTPUTS{40};

// Owns the temporary directory, the block manager and the chainstate manager. ok tells whether the
// whole chain was built; the benchmarks test it before they use anything else.
class BenchNode
{
public:
    BenchNode() : m_dir{UniqueBenchDir("zarnock_index_bench_")}
    {
        std::filesystem::create_directories(m_dir / "blocks");
        SelectChainParams(ChainType::Regtest);
        UseBenchDataDir(m_dir / "data");

        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_notifications));
        context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{.check_block_index = 0, .datadir = m_dir});
        const auto [status, message]{node::LoadChainstate(
            *context.chainman, kernel::CacheSizes{.coins_db_bytes = 8 << 20, .coins_cache_bytes = 64 << 20},
            {})};
        ok = status == node::ChainstateLoadStatus::OK && context.chainman->LoadGenesisBlock() &&
             context.chainman->ActivateEveryChainstate();
        // Stops at the first block that fails and leaves ok false.
        for (int height = 1; ok && height <= BLOCKS; ++height)
            ok = MineOne(height);
        if (ok) {
            MainLock lock{cs_main};
            context.chainman->GetCurrentChainstate().ForceFlushStateToDisk();
        }
    }
    // The chainstate manager was built on a reference to the block manager, so it is destroyed
    // first. Leaving this to the members would do the reverse, since m_blockman is declared after
    // context. The directory goes last, when neither has files open in it.
    ~BenchNode()
    {
        {
            // The inner scope releases cs_main before the managers are torn down.
            MainLock lock{cs_main};
            context.chainman->GetCurrentChainstate().ForceFlushStateToDisk();
        }
        context.chainman.reset();
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }

    std::unique_ptr<interfaces::Chain> NewChain() { return interfaces::MakeChain(context); }
    node::BlockManager& BlockMan() { return *m_blockman; }
    // Position h holds the block of height h, starting with genesis. cs_main is held so that the
    // chain cannot change during the copy.
    std::vector<const CBlockIndex*> Entries()
    {
        MainLock lock{cs_main};
        const CChain& chain{context.chainman->GetCurrentChainstate().m_chain};
        std::vector<const CBlockIndex*> entries;
        for (int h = 0; h <= chain.Height(); ++h)
            entries.push_back(chain[h]);
        return entries;
    }
    fs::path Dir() const { return m_dir; }

    node::NodeContext context;
    // Coinbase ids in mining order: position 0 belongs to height 1, as genesis is not recorded.
    std::vector<Txid> txids;
    bool ok{false};

private:
    bool MineOne(int height)
    {
        const CBlockIndex* tip{context.chainman->ActiveTip()};
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back();
        coinbase.vin[0].prevout.SetNull();
        // The height makes the coinbase, and so its txid, differ from block to block. OP_0 adds a
        // byte because a coinbase script must have at least two and a low height may take only
        // one.
        coinbase.vin[0].scriptSig = CScript{}.PushNumber(height) << OP_0;
        for (int i = 0; i < OUTPUTS; ++i) {
            // Output number and height together make every script distinct. At height 300, which
            // is 0x012c, the hash starts with 2c 01 and the other 18 bytes equal i.
            std::vector<unsigned char> key_hash(20, static_cast<unsigned char>(i));
            key_hash[0] = static_cast<unsigned char>(height);
            key_hash[1] = static_cast<unsigned char>(height >> 8);
            coinbase.vout.emplace_back(COIN / OUTPUTS, CScript{} << OP_DUP << OP_HASH160 << key_hash
                                                                 << OP_EQUALVERIFY << OP_CHECKSIG);
        }
        const auto block{SolvedBlockOn(*tip, std::move(coinbase), m_params->GetConsensus())};
        if (!context.chainman->ProcessNewBlock(block, true, true, nullptr)) return false;
        txids.push_back(block->vtx[0]->GetHash());
        // An accepted block need not become the tip, so this checks that the chain really grew by
        // it.
        return context.chainman->ActiveTip()->GetBlockHash() == block->GetHash();
    }

    std::filesystem::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
};

// The static node is created by the first caller and lives until the program exits.
BenchNode& Node()
{
    static BenchNode node;
    return node;
}

// Polls until the index reports that it is synced, and gives up with false after five minutes. The
// 200 microsecond pause can add about that much to a measured build, under one microsecond per
// block when spread over 301 blocks.
bool WaitSynced(BaseIndex& index)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{5}};
    while (!index.GetSyncSummary().synced) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

void BlockFilterIndexBuild(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    for (auto _ : state) {
        // Wiping makes each iteration build from nothing; otherwise later ones would find the
        // finished index on disk. The index is also destroyed inside the timed loop.
        BlockFilterIndex index{node.NewChain(), BlockFilterType::Basic, 1 << 20, /*f_memory=*/false,
                               /*f_wipe=*/true};
        if (!index.Initialize() || !index.StartBackgroundSync() || !WaitSynced(index)) {
            return state.SkipWithError("the index did not sync");
        }
    }
    // Genesis is indexed too, hence the extra one.
    state.SetItemsProcessed(state.iterations() * (BLOCKS + 1));
}
// The work runs on the sync thread: wall time is what counts.
BENCHMARK(BlockFilterIndexBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BlockFilterIndexBuildAnchorFiltersInMemory(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    const std::vector<const CBlockIndex*> entries{node.Entries()};
    for (auto _ : state) {
        // Starts afresh for each pass; every filter's header is then chained onto the one before,
        // so the blocks must be visited in height order.
        uint256 header;
        for (const CBlockIndex* entry : entries) {
            CBlock block;
            CBlockUndo undo;
            // Genesis has no undo data, so at height 0 only the block is read and the filter gets
            // an empty undo list.
            if (!node.BlockMan().ReadBlock(block, *entry) ||
                (entry->nHeight > 0 && !node.BlockMan().ReadBlockUndo(undo, *entry))) {
                return state.SkipWithError("a block could not be read");
            }
            const BlockFilter filter{BlockFilterType::Basic, block, undo.tx_undos};
            header = filter.ChainHeader(header);
        }
        benchmark::DoNotOptimize(header);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
}
BENCHMARK(BlockFilterIndexBuildAnchorFiltersInMemory)->Unit(benchmark::kMillisecond);

// The index is built and synced once, on the first call. That call runs Node() before the static
// is complete, so at exit the index is destroyed before the node whose chain it uses.
TxIndex& SyncedTxIndex()
{
    static std::unique_ptr<TxIndex> index{[] {
        auto made{std::make_unique<TxIndex>(Node().NewChain(), 8 << 20, /*f_memory=*/false, /*f_wipe=*/true)};
        if (!made->Initialize() || !made->StartBackgroundSync() || !WaitSynced(*made)) made.reset();
        return made;
    }()};
    return *index;
}

void TxIndexFindTx(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    // Fetched before the loop, so that building the index is not timed.
    const TxIndex& index{SyncedTxIndex()};
    size_t i{0};
    for (auto _ : state) {
        auto found{index.FindTx(node.txids[i])};
        if (!found) return state.SkipWithError("a transaction was not found");
        benchmark::DoNotOptimize(found);
        // Cycles through the 300 ids in order, so lookups are spread over the whole chain.
        i = (i + 1) % node.txids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TxIndexFindTx);

void TxIndexFindTxAnchorRawLevelDBGet(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    // Uses the same 8 MiB cache size as the transaction index. It is static and created after the
    // node, so it closes before the node removes the directory.
    static CDBWrapper db{
        DBParams{.path = node.Dir() / "anchor", .cache_size = 8 << 20, .wipe_existing = true}};
    // The library may call this function several times while it settles on an iteration count; the
    // static makes sure the store is filled only once.
    static const bool filled{[&] {
        CDBBatch batch{db};
        for (const Txid& txid : node.txids)
            batch.Write(txid.ToUint256(), uint64_t{42});
        db.WriteBatch(batch);
        return true;
    }()};
    benchmark::DoNotOptimize(filled);
    size_t i{0};
    for (auto _ : state) {
        uint64_t value{0};
        // The value is decoded but not compared; only a missing key ends the run with an error.
        if (!db.ReadOrThrow(node.txids[i].ToUint256(), value))
            return state.SkipWithError("a key was not found");
        benchmark::DoNotOptimize(value);
        i = (i + 1) % node.txids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TxIndexFindTxAnchorRawLevelDBGet);

} // namespace
