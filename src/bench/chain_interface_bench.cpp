// The chain interface beside the same queries made directly on the
// chainstate: a coin lookup of 100 confirmed outpoints (the interface
// overlays the mempool; so does the first anchor, the second reads the tip
// cache alone), and findBlock of 200 blocks asking for height, time, median
// time past and active-chain membership; and a block template through the
// mining interface beside the assembler driven directly on the same tip.
#include <bench/bench_blockman.h>
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_mining_node.h>
#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/merkle.h>
#include <consensus/script/script.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/coins/coinscache.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/coins_view_mempool.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Compares calls through the node's interface objects with the same work done directly, all on one
// regtest chain. Node builds that chain on first use and the benchmarks share it, so none of them
// may move its tip. Each checks ok before it uses the node, since a failed build leaves the chain
// short and the mining interface unattached. The direct lookups take cs_main themselves, at the
// point where the matching interface call would start.
constexpr int BLOCKS{200};
// Must not exceed BLOCKS, as each block adds at most one coin. The item counts rely on exactly
// this many being collected.
constexpr int COINS{100};

/** A node context over a regtest chain of BLOCKS mined blocks, each with a
 *  coinbase only, in a fresh directory. */
class BenchNode
{
public:
    BenchNode() : m_dir{UniqueBenchDir("zarnock_chainiface_bench_")}
    {
        std::filesystem::create_directories(m_dir / "blocks");
        // The chainstate manager refers to the block manager, so this one is made first.
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_notifications));
        context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{.check_block_index = 0, .datadir = m_dir});
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // The chainstate is loaded with the mempool, which therefore has to exist by now.
        const node::ChainstateLoadOptions options{.mempool = context.mempool.get()};
        const auto [status, message]{node::LoadChainstate(
            *context.chainman, kernel::CacheSizes{.coins_db_bytes = 8 << 20, .coins_cache_bytes = 64 << 20},
            options)};
        // The order matters and the first failure ends it: load the databases, add the genesis
        // block, then activate it. MineOne needs the active tip that results.
        ok = status == node::ChainstateLoadStatus::OK && context.chainman->LoadGenesisBlock() &&
             context.chainman->ActivateEveryChainstate();
        for (int height = 1; ok && height <= BLOCKS; ++height)
            ok = MineOne(height);
        chain = interfaces::MakeChain(context);
        // Attached only over a complete chain; after a failure the benchmarks stop at ok and never
        // reach it.
        if (ok) AttachMiningInterface(context);
    }
    ~BenchNode()
    {
        // Made from the context, so it is released before the context is taken down.
        chain.reset();
        TearDownBenchNode(context, m_blockman, m_dir);
    }

    Chainstate& Current() { return context.chainman->GetCurrentChainstate(); }

    // Declared first and so destroyed last, after m_blockman, to which its chainstate manager
    // refers. The destructor therefore takes both down by hand instead of leaving it to member
    // order.
    node::NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
    // Entry i is the block at height i + 1; genesis is not included.
    std::vector<uint256> block_hashes;
    // Output 0 of the coinbases of the first COINS blocks. No block spends them, so each lookup
    // finds its coin.
    std::vector<COutPoint> coins;
    bool ok{false};

private:
    bool MineOne(int height)
    {
        const CBlockIndex* tip{context.chainman->ActiveTip()};
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back();
        coinbase.vin[0].prevout.SetNull();
        // The height makes each coinbase, and so its txid, unique. Bitcoin's rules want at least
        // two bytes here, and heights 1 to 16 are pushed as a single opcode, so OP_0 supplies the
        // second.
        coinbase.vin[0].scriptSig = CScript{}.PushNumber(height) << OP_0;
        coinbase.vout.emplace_back(COIN, CScript{} << OP_1);
        const auto block{SolvedBlockOn(*tip, std::move(coinbase), m_params->GetConsensus())};
        if (!context.chainman->ProcessNewBlock(block, true, true, nullptr)) return false;
        block_hashes.push_back(block->GetHash());
        if (static_cast<int>(coins.size()) < COINS) coins.emplace_back(block->vtx[0]->GetHash(), 0);
        // An accepted block need not have become the tip, so the tip itself is compared; the next
        // block is built on it.
        return context.chainman->ActiveTip()->GetBlockHash() == block->GetHash();
    }

    std::filesystem::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
};

BenchNode& Node()
{
    // Built by the first benchmark that asks, outside its timed loop, and destroyed when the
    // program exits.
    static BenchNode node;
    return node;
}

// The coins start out empty; a lookup fills in the values under these keys.
std::map<COutPoint, Coin> CoinMap()
{
    std::map<COutPoint, Coin> map;
    for (const COutPoint& outpoint : Node().coins)
        map.emplace(outpoint, Coin{});
    return map;
}

void ChainInterfaceLookupCoins(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    // Made once, so that iterations overwrite the values and do not build the map's nodes again.
    std::map<COutPoint, Coin> coins{CoinMap()};
    for (auto _ : state) {
        node.chain->lookupCoins(coins);
        benchmark::DoNotOptimize(coins);
    }
    state.SetItemsProcessed(state.iterations() * COINS);
}
BENCHMARK(ChainInterfaceLookupCoins);

void ChainInterfaceLookupCoinsAnchorMempoolView(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    std::map<COutPoint, Coin> coins{CoinMap()};
    for (auto _ : state) {
        MainLock main_lock{cs_main};
        // Taken after cs_main; code that needs both locks has to keep to one order, or two threads
        // can deadlock.
        LockGuard pool_lock{node.context.mempool->m_mutex};
        const CCoinsViewMemPool view{&node.Current().CoinsTip(), *node.context.mempool};
        // A coin not found is cleared, or the entry would keep the value of the previous
        // iteration.
        for (auto& [outpoint, coin] : coins) {
            if (auto found{view.GetCoin(outpoint)})
                coin = std::move(*found);
            else
                coin.Clear();
        }
        benchmark::DoNotOptimize(coins);
    }
    state.SetItemsProcessed(state.iterations() * COINS);
}
BENCHMARK(ChainInterfaceLookupCoinsAnchorMempoolView);

void ChainInterfaceLookupCoinsAnchorTipOnly(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    std::map<COutPoint, Coin> coins{CoinMap()};
    for (auto _ : state) {
        // One lock covers all 100 lookups, and the mempool's mutex is not needed.
        MainLock main_lock{cs_main};
        CCoinsViewCache& tip{node.Current().CoinsTip()};
        for (auto& [outpoint, coin] : coins) {
            if (auto found{tip.GetCoin(outpoint)})
                coin = std::move(*found);
            else
                coin.Clear();
        }
        benchmark::DoNotOptimize(coins);
    }
    state.SetItemsProcessed(state.iterations() * COINS);
}
BENCHMARK(ChainInterfaceLookupCoinsAnchorTipOnly);

void ChainInterfaceFindBlock(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    int height{0};
    int64_t time{0}, mtp{0};
    bool active{false};
    for (auto _ : state) {
        for (const uint256& hash : node.block_hashes) {
            // FoundBlock is given the local variables to fill in; their sum is then passed on so
            // that the results count as used.
            benchmark::DoNotOptimize(node.chain->findBlock(
                hash, interfaces::FoundBlock().height(height).time(time).mtpTime(mtp).inActiveChain(active)));
            benchmark::DoNotOptimize(height + time + mtp + active);
        }
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}
BENCHMARK(ChainInterfaceFindBlock);

void ChainInterfaceFindBlockAnchorDirect(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    int height{0};
    int64_t time{0}, mtp{0};
    bool active{false};
    node::BlockManager& blockman{node.context.chainman->m_blockman};
    for (auto _ : state) {
        for (const uint256& hash : node.block_hashes) {
            // Locked for each hash and not once for the pass, to match an interface that is called
            // block by block.
            MainLock lock{cs_main};
            const CBlockIndex* index{blockman.LookupBlockIndex(hash)};
            if (index == nullptr) continue;
            height = index->nHeight;
            time = index->nTime;
            // Computed from the block and its ancestors at each call, unlike the height and time,
            // which are read from the entry.
            mtp = index->MedianTimeOfLast11();
            active = node.context.chainman->CurrentChainstate().m_chain.Contains(index);
            benchmark::DoNotOptimize(height + time + mtp + active);
        }
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}
BENCHMARK(ChainInterfaceFindBlockAnchorDirect);

void MiningInterfaceMakeBlockTemplate(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    for (auto _ : state) {
        // Nothing was added to the mempool, so the template holds a coinbase only, and the time is
        // the fixed cost of making one.
        auto block_template{node.context.mining->makeBlockTemplate({}, /*cooldown=*/false)};
        if (!block_template) return state.SkipWithError("no template");
        benchmark::DoNotOptimize(block_template->getHeader());
    }
}
BENCHMARK(MiningInterfaceMakeBlockTemplate);

void MiningInterfaceMakeBlockTemplateAnchorAssembler(benchmark::State& state)
{
    BenchNode& node{Node()};
    if (!node.ok) return state.SkipWithError("the chain was not built");
    for (auto _ : state) {
        // Filling in the options is inside the loop and counts towards the time, as does building
        // a new assembler for each template.
        const BlockAssemblyOptions options{node::FillUnsetAssemblyOptions({}, node.context.mining_args)};
        auto block_template{
            node::BlockAssembler{node.Current(), node.context.mempool.get(), options}.CreateNewBlock()};
        benchmark::DoNotOptimize(block_template->block.GetBlockHeader());
    }
}
BENCHMARK(MiningInterfaceMakeBlockTemplateAnchorAssembler);

} // namespace
