// getwalletinfo through its row of the wallet command table (argument
// checks, routing to the wallet, the wait for chain notifications, the
// result object) beside reading the same fields from the wallet object
// directly under its lock.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
#include <common/rpc/request.h>
#include <node/interfaces/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/server.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

/** A node without blocks beyond genesis, its chain interface, and one
 *  descriptor wallet with the eight default managers registered in a wallet
 *  context. */
class WalletRpcBench
{
public:
    WalletRpcBench() : m_dir{UniqueBenchDir("zarnock_wallet_rpc_bench_")}
    {
        bench_keys::SetUp();
        m_chain = interfaces::MakeChain(m_node.context);
        m_context.chain = m_chain.get();
        m_context.args = m_node.context.args;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::OpenSQLiteDatabase(m_dir, wallet::DatabaseOptions{}, status, error)};
        if (!db) throw std::runtime_error(error.untranslated);
        wallet.reset(new wallet::CWallet(m_chain.get(), "bench", std::move(db)),
                     wallet::ReleaseWalletInstance);
        wallet->m_keypool_size = 100;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        {
            MainLock lock{cs_main};
            const CBlockIndex* tip{m_node.context.chainman->ActiveTip()};
            wallet->SetLastBlockProcessed(tip->nHeight, tip->GetBlockHash());
        }
        wallet::RegisterLoadedWallet(m_context, wallet);
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            if (row.name == "getwalletinfo") getwalletinfo = &row;
        }
        if (!getwalletinfo) throw std::runtime_error("no getwalletinfo row");
        request.method_name = "getwalletinfo";
        request.uri = "/wallet/bench";
        request.context = &m_context;
    }
    ~WalletRpcBench()
    {
        wallet::DropLoadedWallet(m_context, wallet, std::nullopt);
        wallet::WaitUntilWalletReleased(std::move(wallet));
        m_chain.reset();
        std::filesystem::remove_all(m_dir);
    }

private:
    std::filesystem::path m_dir;
    bench_rpc::RpcBenchNode m_node{/*mine=*/false};
    std::unique_ptr<interfaces::Chain> m_chain;
    wallet::WalletContext m_context;

public:
    std::shared_ptr<wallet::CWallet> wallet;
    const CRPCCommand* getwalletinfo{nullptr};
    JSONRPCRequest request;
};

void GetWalletInfoThroughTable(benchmark::State& state)
{
    WalletRpcBench bench;
    for (auto _ : state) {
        UniValue result;
        ExecuteRPCCommand(*bench.getwalletinfo, bench.request, result, true);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(GetWalletInfoThroughTable)->Unit(benchmark::kMicrosecond);

//! What getwalletinfo reports, read straight from the wallet.
struct WalletFields
{
    std::string name;
    std::string format;
    size_t txcount;
    unsigned int keypool;
    unsigned int keypool_all;
    uint64_t flags;
    bool scanning;
    int64_t birth_time;
    uint256 last_block;
    int last_height;
};

void GetWalletInfoFieldsDirect(benchmark::State& state)
{
    WalletRpcBench bench;
    wallet::CWallet& wallet{*bench.wallet};
    for (auto _ : state) {
        std::lock_guard lock{wallet.m_wallet_mutex};
        WalletFields fields{wallet.GetName(),
                            wallet.Database().Format(),
                            wallet.mapWallet.size(),
                            wallet.ExternalUnusedAddressCount(),
                            wallet.UnusedAddressCount(),
                            wallet.GetWalletFlags(),
                            wallet.m_scanning.load(),
                            wallet.GetBirthTime(),
                            wallet.GetLastBlockHash(),
                            wallet.GetLastBlockHeight()};
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(GetWalletInfoFieldsDirect)->Unit(benchmark::kMicrosecond);

} // namespace
