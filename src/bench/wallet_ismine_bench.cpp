// Ownership of a wallet's scripts through its script-to-manager cache, in a
// wallet with its eight default managers, against the lookup of the one
// manager that derived the scripts.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace wallet;

namespace {

constexpr int64_t WINDOW = 1000;

/** A descriptor wallet over a real SQLite file with its default managers,
 *  each with a window of WINDOW scripts. */
class BenchWallet
{
public:
    BenchWallet()
    {
        bench_keys::SetUp();
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(m_dir, DatabaseOptions{}, status, error);
        if (!db) throw std::runtime_error(error.untranslated);
        m_wallet = std::make_unique<CWallet>(nullptr, "bench", std::move(db));
        m_wallet->m_keypool_size = WINDOW;
        m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_manager = m_wallet->ActiveManagerFor(OutputType::BECH32, false);
        for (const CScript& script : m_manager->ListScriptPubKeys())
            m_scripts.push_back(script);
    }
    ~BenchWallet()
    {
        m_wallet.reset();
        std::filesystem::remove_all(m_dir);
    }

    std::filesystem::path m_dir{UniqueBenchDir("zarnock_bench_walletismine_")};
    std::unique_ptr<CWallet> m_wallet;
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
    std::lock_guard lock{b.m_wallet->m_wallet_mutex};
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
