// getchaintips over a block index of a million entries, beside one walk of
// the same unordered map that reads each entry's height: the command walks
// the map once under the main lock and looks every entry up in the active
// chain, so the walk is its floor.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain_commands.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

constexpr int ENTRIES{1000000};
//! One-block branches beside the active chain, every so many heights.
constexpr int FORK_SPACING{1000};

/** A regtest chainstate whose block index holds ENTRIES headers: an active
 *  chain from the genesis block and a one-block branch every FORK_SPACING
 *  heights. Only the index is built; no block data exists. */
class LargeIndexNode
{
public:
    LargeIndexNode()
    {
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_notifications));
        m_context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{.check_block_index = 0, .datadir = m_dir});
        const auto [status, message]{node::LoadChainstate(
            *m_context.chainman, kernel::CacheSizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = 1 << 20},
            node::ChainstateLoadOptions{})};
        if (status != node::ChainstateLoadStatus::OK || !m_context.chainman->LoadGenesisBlock() ||
            !m_context.chainman->ActivateEveryChainstate()) {
            throw std::runtime_error("chainstate");
        }
        MainLock lock{cs_main};
        ChainstateManager& chainman{*m_context.chainman};
        CBlockIndex* tip{chainman.CurrentChainstate().m_chain.Tip()};
        CBlockIndex* best{chainman.m_best_header};
        // The genesis block, the chain and one branch per FORK_SPACING heights.
        const int chain_length{(ENTRIES - 1) * FORK_SPACING / (FORK_SPACING + 1)};
        for (int height = 1; height <= chain_length; ++height) {
            CBlockHeader header{tip->ToBlockHeader()};
            header.hashPrevBlock = tip->GetBlockHash();
            header.nTime = tip->nTime + 1;
            if (height % FORK_SPACING == 0) {
                CBlockHeader side{header};
                side.nNonce = 1;
                m_blockman->InsertBlockHeader(side, best);
            }
            tip = m_blockman->InsertBlockHeader(header, best);
        }
        chainman.CurrentChainstate().m_chain.AssignTip(*tip);
        chainman.m_best_header = tip;
        m_blockman->m_dirty_entries.clear();
    }
    ~LargeIndexNode()
    {
        m_context.chainman.reset();
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }

    node::NodeContext& Context() { return m_context; }
    const node::BlockMap& Index() const { return m_blockman->m_block_index; }

private:
    std::filesystem::path m_dir{UniqueBenchDir("zarnock_blockchain_rpc_bench_")};
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
    node::NodeContext m_context;
};

LargeIndexNode& Node()
{
    static LargeIndexNode node;
    return node;
}

void GetChainTips1M(benchmark::State& state)
{
    LargeIndexNode& node{Node()};
    JSONRPCRequest request;
    request.context = std::any{&node.Context()};
    size_t tips{0};
    for (auto _ : state) {
        const UniValue result{getchaintips().HandleRequest(request)};
        tips = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["entries"] = static_cast<double>(node.Index().size());
    state.counters["tips"] = static_cast<double>(tips);
}

void UnorderedMapWalk1M(benchmark::State& state)
{
    LargeIndexNode& node{Node()};
    for (auto _ : state) {
        int64_t sum{0};
        for (const auto& [hash, entry] : node.Index()) {
            sum += entry.nHeight;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["entries"] = static_cast<double>(node.Index().size());
}

} // namespace

BENCHMARK(GetChainTips1M)->Unit(benchmark::kMillisecond);
BENCHMARK(UnorderedMapWalk1M)->Unit(benchmark::kMillisecond);
