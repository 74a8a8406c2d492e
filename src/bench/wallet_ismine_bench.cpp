// Ownership of a wallet's scripts through its script-to-manager cache, in a
// wallet with its eight default managers, against the lookup of the one
// manager that derived the scripts; and the cache's hash of those scripts,
// whole at once against the streaming hasher.
#include <bench/bench_wallet.h>
#include <crypto/hash/siphash.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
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

/** Sums `hash` of each script of the same window, as the cache hashes
 *  them, under one fixed key. */
template <typename Hash>
void HashWindowScripts(benchmark::State& state, Hash&& hash)
{
    BenchWallet& b = Shared();
    constexpr uint64_t K0{0x0706050403020100}, K1{0x0f0e0d0c0b0a0908};
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const CScript& script : b.m_scripts)
            sum += hash(K0, K1, std::span<const unsigned char>{script.data(), script.size()});
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.m_scripts.size()));
}

/** SipHash-2-4 of each whole script at once, as the cache computes it. */
void ScriptHashWhole(benchmark::State& state)
{
    HashWindowScripts(state, [](uint64_t k0, uint64_t k1, std::span<const unsigned char> bytes) {
        return SipHash24(k0, k1, bytes);
    });
}
BENCHMARK(ScriptHashWhole)->Unit(benchmark::kMicrosecond);

/** The same hashes through the streaming hasher, which the cache used
 *  before: bytes gathered into a pending word, digested at the end. */
void ScriptHashStreamed(benchmark::State& state)
{
    HashWindowScripts(state, [](uint64_t k0, uint64_t k1, std::span<const unsigned char> bytes) {
        return SipHasher{k0, k1}.Append(bytes).Digest();
    });
}
BENCHMARK(ScriptHashStreamed)->Unit(benchmark::kMicrosecond);

} // namespace
