// Ownership of a wallet's scripts through its script-to-manager cache, in a
// wallet with its eight default managers, against the lookup of the one
// manager that derived the scripts.
#include <bench/bench_wallet.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace wallet;

namespace {

constexpr int64_t WINDOW = 1000;

/** The scripts of the bech32 receiving window of a wallet whose eight
 *  default managers hold WINDOW scripts each. */
class BenchWallet
{
public:
    BenchWallet()
    {
        LockGuard lock{m_file.Wallet().m_wallet_mutex};
        m_manager = m_file.Wallet().ActiveManagerFor(OutputType::BECH32, false);
        for (const CScript& script : m_manager->ListScriptPubKeys())
            m_scripts.push_back(script);
    }

    BenchWalletFile m_file{"zarnock_bench_walletismine_", WINDOW};
    CWallet* const m_wallet{&m_file.Wallet()};
    ScriptPubKeyMan* m_manager{nullptr};
    std::vector<CScript> m_scripts;
};

BenchWallet& Shared()
{
    static BenchWallet wallet;
    return wallet;
}

/** IsMine of every script of the bech32 receiving window, through the wallet. */
void WalletCacheIsMine(benchmark::State& state)
{
    BenchWallet& b = Shared();
    LockGuard lock{b.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        size_t mine = 0;
        for (const CScript& script : b.m_scripts)
            mine += b.m_wallet->IsMine(script);
        if (mine != b.m_scripts.size()) state.SkipWithError("a script was not the wallet's");
        benchmark::DoNotOptimize(mine);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.m_scripts.size()));
}
BENCHMARK(WalletCacheIsMine)->Unit(benchmark::kMicrosecond);

/** The anchor: the same scripts asked of the manager that derived them. */
void ManagerOwnIsMine(benchmark::State& state)
{
    BenchWallet& b = Shared();
    for (auto _ : state) {
        size_t mine = 0;
        for (const CScript& script : b.m_scripts)
            mine += b.m_manager->IsMine(script);
        if (mine != b.m_scripts.size()) state.SkipWithError("a script was not the manager's");
        benchmark::DoNotOptimize(mine);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.m_scripts.size()));
}
BENCHMARK(ManagerOwnIsMine)->Unit(benchmark::kMicrosecond);

} // namespace
