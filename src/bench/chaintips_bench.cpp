// getchaintips over a block index of a million entries, beside one walk of
// the same unordered map that reads each entry's height: the command walks
// the map once under the main lock and looks every entry up in the active
// chain, so the walk is its floor.
#include <bench/bench_rpc_node.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain_commands.h>
#include <node/validation/chainstate.h>

#include <benchmark/benchmark.h>

#include <any>
#include <cstdint>
#include <memory>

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
        MainLock lock{cs_main};
        ChainstateManager& chainman{*m_node.context.chainman};
        node::BlockManager& blockman{chainman.m_blockman};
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
                blockman.InsertBlockHeader(side, best);
            }
            tip = blockman.InsertBlockHeader(header, best);
        }
        chainman.CurrentChainstate().m_chain.AssignTip(*tip);
        chainman.m_best_header = tip;
        blockman.m_dirty_entries.clear();
    }

    node::NodeContext& Context() { return m_node.context; }
    const node::BlockMap& Index() const { return m_node.context.chainman->m_blockman.m_block_index; }

private:
    //! At the genesis block: nothing mined.
    bench_rpc::RpcBenchNode m_node{/*mine=*/false};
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
