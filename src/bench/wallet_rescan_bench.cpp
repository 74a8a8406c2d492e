// A wallet rescan of 1,000 regtest blocks beside its anchor, reading the
// same blocks from disk through the block manager: the scan's own cost is
// what lies above reading the blocks.
#include <bench/bench_rpc_node.h>
#include <bench/bench_wallet.h>
#include <node/interfaces/chain.h>
#include <node/kernel/validation_lock.h>
#include <util/threads/signalinterrupt.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int RESCAN_BLOCKS{1000};

/** The chain of RESCAN_BLOCKS blocks and a descriptor wallet attached to it. */
class RescanBenchNode
{
    // Declared first: the chain interface and the wallet's subscription
    // refer to the node, so it goes last.
    util::SignalInterrupt m_shutdown;
    bench_rpc::RpcBenchNode m_node;
    BenchWalletFile m_wallet;

public:
    RescanBenchNode() : m_node{/*mine=*/false}, m_wallet{"zarnock_rescan_bench_", 100}
    {
        for (int i = 0; i < RESCAN_BLOCKS; ++i)
            m_node.MineDirect();
        // The scan asks the node whether a shutdown was requested.
        m_node.context.shutdown_signal = &m_shutdown;
        chain = interfaces::MakeChain(m_node.context);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // The bench owns the wallet; the subscription must not.
        const std::shared_ptr<wallet::CWallet> shared{&Wallet(), [](wallet::CWallet*) {}};
        if (!wallet::CWallet::ConnectToChain(shared, *chain, false, error, warnings)) {
            throw std::runtime_error(error.untranslated);
        }
        MainLock lock{cs_main};
        const CChain& active{m_node.context.chainman->GetCurrentChainstate().m_chain};
        for (int h = 0; h <= active.Height(); ++h)
            entries.push_back(active[h]);
    }
    ~RescanBenchNode()
    {
        Wallet().StopChainNotifications();
        chain.reset();
    }

    wallet::CWallet& Wallet() { return m_wallet.Wallet(); }
    node::BlockManager& BlockMan() { return m_node.context.chainman->m_blockman; }

    std::unique_ptr<interfaces::Chain> chain;
    std::vector<const CBlockIndex*> entries;
};

RescanBenchNode& Node()
{
    static RescanBenchNode node;
    return node;
}

void WalletRescanBlocks(benchmark::State& state)
{
    RescanBenchNode& node{Node()};
    wallet::CWallet& wallet{node.Wallet()};
    for (auto _ : state) {
        wallet::WalletRescanReserver reserver{wallet};
        if (!reserver.reserve()) return state.SkipWithError("the rescan is reserved");
        const auto result =
            wallet.ScanForWalletTransactions(node.chain->getBlockHash(0), 0, std::nullopt, reserver,
                                             /*save_progress=*/false);
        if (result.outcome != wallet::CWallet::ScanResult::Outcome::Complete) {
            return state.SkipWithError("the rescan did not complete");
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(node.entries.size()));
}
BENCHMARK(WalletRescanBlocks)->Unit(benchmark::kMillisecond);

void WalletRescanReadBlocksAnchor(benchmark::State& state)
{
    RescanBenchNode& node{Node()};
    for (auto _ : state) {
        for (const CBlockIndex* entry : node.entries) {
            CBlock block;
            if (!node.BlockMan().ReadBlock(block, *entry))
                return state.SkipWithError("a block could not be read");
            benchmark::DoNotOptimize(block);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(node.entries.size()));
}
BENCHMARK(WalletRescanReadBlocksAnchor)->Unit(benchmark::kMillisecond);

} // namespace
