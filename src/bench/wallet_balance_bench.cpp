// The wallet's balance over a wallet of many confirmed transactions, each
// paying one of its scripts, against summing the same output values from a
// prepared vector: with nothing changed between calls, after a move of the
// chain position, after one new transaction, and the walk over the outputs
// by itself.
#include <bench/bench_wallet.h>
#include <wallet/wallet/balances.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <vector>

using namespace wallet;

namespace {

constexpr int TIP_HEIGHT = 1000;

/** A descriptor wallet holding `count` confirmed transactions, each paying
 *  one of its receiving scripts and an outside script; and the values of the
 *  wallet's outputs, as the anchor sums them. */
struct BalanceWallet
{
    BenchWalletFile file{"zarnock_bench_balance_", 20};
    std::vector<CAmount> values;
    //! A receiving script of the wallet, for payments made during a run.
    CScript receive_script;

    explicit BalanceWallet(int count)
    {
        CWallet& wallet = file.Wallet();
        std::vector<CScript> scripts;
        for (int i = 0; i < 20; ++i)
            scripts.push_back(ScriptForDestination(*wallet.NewReceiveDestination(OutputType::BECH32, "")));
        receive_script = scripts.front();
        LockGuard lock{wallet.m_wallet_mutex};
        wallet.SetLastBlockProcessedInMemory(TIP_HEIGHT, uint256::ONE);
        wallet.mapWallet.reserve(count);
        for (int i = 0; i < count; ++i) {
            CMutableTransaction tx;
            uint256 parent;
            std::memcpy(parent.data(), &i, sizeof(i));
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 0}, CScript{}, CTxIn::SEQUENCE_FINAL);
            tx.vout.emplace_back(1000 + i, scripts[i % scripts.size()]);
            tx.vout.emplace_back(5000, CScript{} << OP_1);
            CWalletTx wtx{MakeTransactionRef(std::move(tx)),
                          TxStateConfirmed{uint256::ONE, TIP_HEIGHT - 10 - (i % 500), i % 100}};
            wtx.m_order_pos = wallet.m_next_order_pos++;
            wallet.LoadWalletTx(std::move(wtx));
            values.push_back(1000 + i);
        }
    }
};

BalanceWallet& WalletOf(int count)
{
    static std::map<int, std::unique_ptr<BalanceWallet>> wallets;
    auto& wallet = wallets[count];
    if (!wallet) wallet = std::make_unique<BalanceWallet>(count);
    return *wallet;
}

CAmount ExpectedBalance(const BalanceWallet& w)
{
    return std::accumulate(w.values.begin(), w.values.end(), CAmount{0});
}

//! Repeated calls with nothing changed between them: after the first, the
//! balance kept at the wallet's generation.
void WalletGetBalance(benchmark::State& state)
{
    BalanceWallet& w = WalletOf(static_cast<int>(state.range(0)));
    const CAmount expected = ExpectedBalance(w);
    for (auto _ : state) {
        const WalletBalance balance = ComputeWalletBalance(w.file.Wallet(), 0, false, false);
        if (balance.m_trusted != expected) state.SkipWithError("wrong balance");
        benchmark::DoNotOptimize(balance);
    }
}

//! The first call after a change: before each call the wallet's last
//! processed block moves (one block on, then back), which every depth
//! counts from, so no kept balance may be used.
void WalletGetBalanceAfterChange(benchmark::State& state)
{
    BalanceWallet& w = WalletOf(static_cast<int>(state.range(0)));
    CWallet& wallet = w.file.Wallet();
    const CAmount expected = ExpectedBalance(w);
    // The wallet's first balance sorts every output once; the rounds measure
    // the calls after that, each the first after its change.
    (void)ComputeWalletBalance(wallet, 0, false, false);
    bool ahead{false};
    for (auto _ : state) {
        ahead = !ahead;
        wallet.SetLastBlockProcessedInMemory(TIP_HEIGHT + (ahead ? 1 : 0), uint256::ONE);
        const WalletBalance balance = ComputeWalletBalance(wallet, 0, false, false);
        if (balance.m_trusted != expected) state.SkipWithError("wrong balance");
        benchmark::DoNotOptimize(balance);
    }
    wallet.SetLastBlockProcessedInMemory(TIP_HEIGHT, uint256::ONE);
}

//! The first call after one new transaction: before each call a payment to
//! the wallet enters it through AddToWallet, with its record write, as a
//! mempool sighting; after the call it is removed again, so every round sees
//! the same wallet size. Only the call is timed, by a steady clock read just
//! around it: pausing and resuming the benchmark's timer around the change
//! costs about as much as the call itself and would be counted with it.
void WalletGetBalanceAfterNewTx(benchmark::State& state)
{
    constexpr CAmount PAYMENT{777};
    BalanceWallet& w = WalletOf(static_cast<int>(state.range(0)));
    CWallet& wallet = w.file.Wallet();
    const CAmount expected = ExpectedBalance(w);
    // As above: the first balance of the wallet, before the rounds.
    (void)ComputeWalletBalance(wallet, 0, false, false);
    uint32_t round{0};
    for (auto _ : state) {
        CMutableTransaction tx;
        // Parents no setup transaction names (those use the low bytes).
        uint256 parent;
        std::memset(parent.data(), 0xbb, parent.size());
        std::memcpy(parent.data(), &round, sizeof(round));
        ++round;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 0}, CScript{}, CTxIn::SEQUENCE_FINAL);
        tx.vout.emplace_back(PAYMENT, w.receive_script);
        const CTransactionRef payment = MakeTransactionRef(std::move(tx));
        if (!wallet.AddToWallet(payment, TxStateInMempool{})) state.SkipWithError("payment not added");

        const auto start = std::chrono::steady_clock::now();
        const WalletBalance balance = ComputeWalletBalance(wallet, 0, false, false);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (balance.m_trusted != expected || balance.m_untrusted_pending != PAYMENT) {
            state.SkipWithError("wrong balance");
        }
        benchmark::DoNotOptimize(balance);

        LockGuard lock{wallet.m_wallet_mutex};
        if (!wallet.RemoveTxs({payment->GetHash()})) state.SkipWithError("payment not removed");
    }
}

//! The walk over the wallet's outputs alone, as every call made it before
//! balances were kept.
void WalletBalanceWalk(benchmark::State& state)
{
    BalanceWallet& w = WalletOf(static_cast<int>(state.range(0)));
    CWallet& wallet = w.file.Wallet();
    const CAmount expected = ExpectedBalance(w);
    LockGuard lock{wallet.m_wallet_mutex};
    const BalanceQuery query = MakeBalanceQuery(wallet, 0, false, false);
    for (auto _ : state) {
        bool asked_chain{false};
        const WalletBalance balance = WalkWalletBalance(wallet, query, asked_chain);
        if (balance.m_trusted != expected) state.SkipWithError("wrong balance");
        benchmark::DoNotOptimize(balance);
    }
}

void PreparedOutputsSum(benchmark::State& state)
{
    BalanceWallet& w = WalletOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CAmount sum{0};
        for (const CAmount value : w.values) {
            benchmark::DoNotOptimize(value);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
    }
}

//! The anchor of the balance after a new transaction, timed as that one is:
//! a steady clock read just around each sum.
void PreparedOutputsSumTimedEach(benchmark::State& state)
{
    BalanceWallet& w = WalletOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CAmount sum{0};
        for (const CAmount value : w.values) {
            benchmark::DoNotOptimize(value);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}

} // namespace

#ifdef ZARNOCK_BENCH_OPTIMISED
BENCHMARK(WalletGetBalance)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletGetBalanceAfterChange)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletGetBalanceAfterNewTx)->Arg(10000)->Arg(100000)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletBalanceWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PreparedOutputsSum)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PreparedOutputsSumTimedEach)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
#else
BENCHMARK(WalletGetBalance)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletGetBalanceAfterChange)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletGetBalanceAfterNewTx)->Arg(10000)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletBalanceWalk)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PreparedOutputsSum)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PreparedOutputsSumTimedEach)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif
