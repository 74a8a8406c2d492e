// A wallet rescan of 1,000 regtest blocks beside its anchor, reading the
// same blocks from disk through the block manager: the scan's own cost is
// what lies above reading the blocks. And the rescan of a 125-block chain
// five of whose blocks pay a wallet 2,000 outputs, beside the same rescan
// of a wallet that receives nothing: what taking the outputs costs, its
// writes above all (their commits are counted too).
#include <bench/bench_rpc_node.h>
#include <bench/bench_wallet.h>
#include <common/keys/addresstype.h>
#include <consensus/rules/consensus.h>
#include <node/interfaces/chain.h>
#include <node/kernel/validation_lock.h>
#include <util/threads/signalinterrupt.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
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

constexpr int PAYING_CHAIN_BLOCKS{125};
constexpr int PAYING_BLOCKS{5};
constexpr int PAID_OUTPUTS{2000};
constexpr int OUTPUTS_PER_PAYING_BLOCK{PAID_OUTPUTS / PAYING_BLOCKS};
//! The wallet's window of scripts ahead, as a node keeps by default.
constexpr int64_t PAID_WALLET_WINDOW{1000};

/** The first `count` receiving scripts of the wallet file in `dir`, in the
 *  order it hands them out; taken from a copy, so that the file itself
 *  still has them all unused. */
std::vector<CScript> ReceivingScripts(const std::filesystem::path& dir, int count)
{
    BenchWalletCopy copy{dir, "zarnock_rescan_scripts_", PAID_WALLET_WINDOW, /*unsafe_sync=*/true};
    std::vector<CScript> scripts;
    LockGuard lock{copy.Wallet().m_wallet_mutex};
    for (int i = 0; i < count; ++i) {
        const auto dest = copy.Wallet().NewReceiveDestination(OutputType::BECH32, "");
        if (!dest) throw std::runtime_error("no receiving address");
        scripts.push_back(ScriptForDestination(*dest));
    }
    return scripts;
}

/** A chain of PAYING_CHAIN_BLOCKS blocks, PAYING_BLOCKS of which (among the
 *  last ones, each spending a mature coinbase) pay one wallet
 *  OUTPUTS_PER_PAYING_BLOCK outputs each, to its receiving addresses in
 *  order; and two closed wallet files, the paid one and one that nothing
 *  pays, both with the tip as their best block, so that attaching them
 *  scans nothing. */
class PayingChainBenchNode
{
    util::SignalInterrupt m_shutdown;
    bench_rpc::RpcBenchNode m_node;
    BenchWalletFile m_paid;
    BenchWalletFile m_unpaid;

public:
    PayingChainBenchNode()
        : m_node{/*mine=*/false}, m_paid{"zarnock_rescan_paid_bench_", PAID_WALLET_WINDOW},
          m_unpaid{"zarnock_rescan_unpaid_bench_", PAID_WALLET_WINDOW}
    {
        m_paid.Close();
        m_unpaid.Close();
        const std::vector<CScript> scripts{ReceivingScripts(m_paid.Dir(), PAID_OUTPUTS)};
        const int paying_every{(PAYING_CHAIN_BLOCKS - COINBASE_MATURITY) / PAYING_BLOCKS};
        int paid{0};
        for (int height = 1; height <= PAYING_CHAIN_BLOCKS; ++height) {
            const bool paying{height > COINBASE_MATURITY && (height - COINBASE_MATURITY) % paying_every == 0};
            if (paying) {
                // The k-th paying block spends the coinbase of block k.
                Pay(std::span{scripts}.subspan(OUTPUTS_PER_PAYING_BLOCK * paid, OUTPUTS_PER_PAYING_BLOCK),
                    paid + 1);
                ++paid;
            }
            m_node.MineDirect(/*use_mempool=*/paying);
        }
        m_node.context.shutdown_signal = &m_shutdown;
        chain = interfaces::MakeChain(m_node.context);
        CBlockLocator tip;
        chain->findBlock(m_node.mined.back()->GetHash(), interfaces::FoundBlock().locator(tip));
        for (const BenchWalletFile* file : {&m_paid, &m_unpaid}) {
            if (!wallet::WalletBatch{*OpenBenchWalletDatabase(file->Dir())}.WriteBestBlock(tip))
                throw std::runtime_error("the best block was not written");
        }
    }

    const std::filesystem::path& PaidDir() const { return m_paid.Dir(); }
    const std::filesystem::path& UnpaidDir() const { return m_unpaid.Dir(); }

    std::unique_ptr<interfaces::Chain> chain;

private:
    /** Puts in the mempool one transaction paying `scripts` out of the
     *  coinbase of block `coinbase_height`. */
    void Pay(std::span<const CScript> scripts, int coinbase_height)
    {
        const CTransactionRef& coinbase{m_node.mined.at(coinbase_height - 1)->vtx[0]};
        CMutableTransaction pay;
        pay.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
        pay.vin[0].scriptWitness.stack = {bench_rpc::RpcBenchNode::Witness()};
        const CAmount each{(coinbase->vout[0].nValue - 1000000) / static_cast<CAmount>(scripts.size())};
        for (const CScript& script : scripts)
            pay.vout.emplace_back(each, script);
        m_node.Accept(MakeTransactionRef(std::move(pay)));
    }
};

PayingChainBenchNode& PayingNode()
{
    static PayingChainBenchNode node;
    return node;
}

int CountCommit(void* commits)
{
    ++*static_cast<uint64_t*>(commits);
    return 0;
}

/** Each iteration rescans the whole chain into a fresh copy of the wallet
 *  file in `source`, attached to the chain outside the timing, and checks
 *  that it took `expected_txs` transactions. */
void RescanFreshCopies(benchmark::State& state, const std::filesystem::path& source, size_t expected_txs)
{
    PayingChainBenchNode& node{PayingNode()};
    uint64_t commits{0};
    for (auto _ : state) {
        state.PauseTiming();
        {
            BenchWalletCopy copy{source, "zarnock_rescan_copy_", PAID_WALLET_WINDOW};
            wallet::CWallet& wallet{copy.Wallet()};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            // The bench owns the wallet; the subscription must not.
            const std::shared_ptr<wallet::CWallet> shared{&wallet, [](wallet::CWallet*) {}};
            if (!wallet::CWallet::ConnectToChain(shared, *node.chain, false, error, warnings))
                return state.SkipWithError(error.untranslated.c_str());
            // Every commit that reaches the file, a write outside any
            // transaction included, passes the connection's commit hook.
            sqlite3_commit_hook(copy.Database().m_db, CountCommit, &commits);
            state.ResumeTiming();
            {
                wallet::WalletRescanReserver reserver{wallet};
                if (!reserver.reserve()) return state.SkipWithError("the rescan is reserved");
                const auto result = wallet.ScanForWalletTransactions(node.chain->getBlockHash(0), 0,
                                                                     std::nullopt, reserver,
                                                                     /*save_progress=*/false);
                if (result.outcome != wallet::CWallet::ScanResult::Outcome::Complete)
                    return state.SkipWithError("the rescan did not complete");
            }
            state.PauseTiming();
            sqlite3_commit_hook(copy.Database().m_db, nullptr, nullptr);
            size_t held;
            {
                LockGuard lock{wallet.m_wallet_mutex};
                held = wallet.mapWallet.size();
            }
            if (held != expected_txs) return state.SkipWithError("the rescan did not take the payments");
            wallet.StopChainNotifications();
        }
        state.ResumeTiming();
    }
    state.counters["commits"] = benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * (PAYING_CHAIN_BLOCKS + 1));
}

void WalletRescanReceivingOutputs(benchmark::State& state)
{
    RescanFreshCopies(state, PayingNode().PaidDir(), PAYING_BLOCKS);
}
BENCHMARK(WalletRescanReceivingOutputs)->Unit(benchmark::kMillisecond);

void WalletRescanReceivingNothingAnchor(benchmark::State& state)
{
    RescanFreshCopies(state, PayingNode().UnpaidDir(), 0);
}
BENCHMARK(WalletRescanReceivingNothingAnchor)->Unit(benchmark::kMillisecond);

} // namespace
