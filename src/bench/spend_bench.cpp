// Spending from a wallet over an in-process regtest node, each beside its
// anchor:
//
// CreateWalletTransaction10000: one signed payment from a wallet of 10,000
// coins (the wallet's default partial-spend retry included; the NoRetry
// variant turns it off), beside ChooseInputs10000, the selection alone on
// the same coins gathered once.
//
// CreateFeeBumpTransaction: the unsigned replacement of an unconfirmed
// one-input payment, beside CreateReplacementSizedTransaction, a fresh
// unsigned build of the same size (same input, recipient and change).
//
// FindSpendableCoins100000: the spendable coins of a wallet of 100,000
// outputs, beside WalkOutputsSpendCheck100000, a walk of the wallet's output
// index asking only whether each output is spent.
#include <bench/bench_blockman.h>
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_mining_node.h>
#include <bench/bench_spend_node.h>
#include <common/chainparams/chainparams.h>
#include <common/keys/key_io.h>
#include <common/rpc/request.h>
#include <common/script/descriptor.h>
#include <consensus/arith/uint256.h>
#include <node/interfaces/chain.h>
#include <node/kernel/notifications.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate_load.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/feebumper/feebumper.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/spend/available.h>
#include <wallet/spend/create.h>
#include <wallet/spend/drivers.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace bench_spend;

SpendBench& Bench10000()
{
    static SpendBench bench{10000};
    return bench;
}

void CreateWalletTransactionRun(benchmark::State& state, CAmount max_aps_fee)
{
    SpendBench& bench{Bench10000()};
    bench.Wallet().m_max_aps_fee = max_aps_fee;
    const wallet::CCoinControl control{bench.Control()};
    for (auto _ : state) {
        auto created = wallet::CreateWalletTransaction(bench.Wallet(), {{bench.payee, 500000, false}},
                                                       std::nullopt, control, /*sign=*/true);
        if (!created) return state.SkipWithError(util::ResultErrorMessage(created).untranslated.c_str());
        benchmark::DoNotOptimize(created);
    }
}
void CreateWalletTransaction10000(benchmark::State& state) { CreateWalletTransactionRun(state, 0); }
void CreateWalletTransaction10000NoRetry(benchmark::State& state) { CreateWalletTransactionRun(state, -1); }
BENCHMARK(CreateWalletTransaction10000)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateWalletTransaction10000NoRetry)->Unit(benchmark::kMillisecond);

void ChooseInputs10000(benchmark::State& state) { RunPaymentSelection(state, Bench10000(), 500000); }
BENCHMARK(ChooseInputs10000)->Unit(benchmark::kMillisecond);

/** An unconfirmed one-input payment of the wallet, as the wallet records a
 *  transaction it sent to the mempool. */
Txid OldPayment(SpendBench& bench)
{
    static std::optional<Txid> txid;
    if (txid) return *txid;
    wallet::CCoinControl control{bench.Control()};
    control.AddPresetInput(bench.RealCoin(1));
    control.m_add_inputs = false;
    auto created = wallet::CreateWalletTransaction(bench.Wallet(), {{bench.payee, 50000000, false}},
                                                   std::nullopt, control, /*sign=*/true);
    if (!created) throw std::runtime_error(util::ResultErrorMessage(created).untranslated);
    LockGuard lock{bench.Wallet().m_wallet_mutex};
    bench.Insert(created->tx, wallet::TxStateInMempool{});
    txid = created->tx->GetHash();
    return *txid;
}

void CreateFeeBumpTransaction(benchmark::State& state)
{
    SpendBench& bench{Bench10000()};
    bench.Wallet().m_max_aps_fee = 0;
    const Txid old{OldPayment(bench)};
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee{0}, new_fee{0};
        CMutableTransaction mtx;
        const auto result = wallet::feebumper::CreateFeeBumpTransaction(
            bench.Wallet(), old, wallet::CCoinControl{}, errors, old_fee, new_fee, mtx, true, {});
        if (result != wallet::feebumper::Result::Ok)
            return state.SkipWithError(errors.at(0).untranslated.c_str());
        benchmark::DoNotOptimize(mtx);
    }
}
BENCHMARK(CreateFeeBumpTransaction)->Unit(benchmark::kMillisecond);

void CreateReplacementSizedTransaction(benchmark::State& state)
{
    SpendBench& bench{Bench10000()};
    bench.Wallet().m_max_aps_fee = 0;
    OldPayment(bench);
    // The same input, recipient and change as the replacement, at its rate.
    wallet::CCoinControl control{bench.Control()};
    control.AddPresetInput(bench.RealCoin(1));
    control.m_add_inputs = true;
    control.m_min_conf = 1;
    control.m_fee_rate = CFeeRate{RATE + 5001};
    for (auto _ : state) {
        auto created = wallet::CreateWalletTransaction(bench.Wallet(), {{bench.payee, 50000000, false}},
                                                       std::nullopt, control, /*sign=*/false);
        if (!created) return state.SkipWithError(util::ResultErrorMessage(created).untranslated.c_str());
        benchmark::DoNotOptimize(created);
    }
}
BENCHMARK(CreateReplacementSizedTransaction)->Unit(benchmark::kMillisecond);

SpendBench& Bench100000()
{
    static SpendBench bench{100000};
    return bench;
}

void FindSpendableCoins100000(benchmark::State& state)
{
    SpendBench& bench{Bench100000()};
    wallet::CWallet& w{bench.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    const wallet::CCoinControl control;
    for (auto _ : state) {
        auto coins = wallet::FindSpendableCoins(w, &control, CFeeRate{RATE}, {});
        benchmark::DoNotOptimize(coins);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w.m_wallet_outputs.size()));
}
BENCHMARK(FindSpendableCoins100000)->Unit(benchmark::kMillisecond);

void WalkOutputsSpendCheck100000(benchmark::State& state)
{
    SpendBench& bench{Bench100000()};
    wallet::CWallet& w{bench.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        wallet::SpendExpiryCache cache;
        size_t unspent{0};
        for (const auto& [outpoint, output] : w.m_wallet_outputs)
            unspent += w.IsOutputSpent(outpoint, &cache) ? 0 : 1;
        benchmark::DoNotOptimize(unspent);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w.m_wallet_outputs.size()));
}
BENCHMARK(WalkOutputsSpendCheck100000)->Unit(benchmark::kMillisecond);

// ---- sendtoaddress ----
//
// SendToAddress1000: sendtoaddress through its row of the wallet command
// table on a wallet of 1,000 coins (arguments, selection, signing and the
// commit into the wallet file), beside SignInputs1000, signing the inputs of
// one such transaction alone with the wallet's keys; BuildUnsigned1000 is the
// selection and build without signing and BuildSigned1000 the same signed,
// for the split.

SpendBench& Bench1000()
{
    static SpendBench bench{1000};
    return bench;
}

//! The 1,000-coin wallet, borrowed by a wallet context for the command row.
struct SendCommandBench
{
    SendCommandBench() : bench{Bench1000()}
    {
        context.chain = &bench.Chain();
        wallet::RegisterLoadedWallet(
            context, std::shared_ptr<wallet::CWallet>(&bench.Wallet(), [](wallet::CWallet*) {}));
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            if (row.name == "sendtoaddress") send = &row;
        }
        if (!send) throw std::runtime_error("no sendtoaddress row");
    }
    ~SendCommandBench()
    {
        LockGuard lock{context.loaded_wallets_mutex};
        context.loaded_wallets.clear();
    }

    SpendBench& bench;
    wallet::WalletContext context;
    const CRPCCommand* send{nullptr};
};

void SendToAddress1000(benchmark::State& state)
{
    SendCommandBench command;
    JSONRPCRequest request;
    request.method_name = "sendtoaddress";
    request.uri = "/wallet/bench";
    request.context = &command.context;
    request.params = UniValue{UniValue::JARR};
    for (UniValue value :
         {UniValue{FormatDestination(command.bench.payee)}, UniValue{"0.001"}, UniValue{}, UniValue{},
          UniValue{}, UniValue{}, UniValue{}, UniValue{}, UniValue{}, UniValue{2}}) {
        request.params.append(std::move(value));
    }
    for (auto _ : state) {
        UniValue result;
        ExecuteRPCCommand(*command.send, request, result, true);
        benchmark::DoNotOptimize(result);
        // Every payment starts from the same 1,000 confirmed coins: without
        // this, each one spends some of them, and a long run ends up paying
        // from its own unconfirmed change until the funds run out.
        state.PauseTiming();
        const auto txid{HashFromHex(result.get_str())};
        if (!txid) throw std::runtime_error("sendtoaddress returned no txid");
        wallet::CWallet& w{command.bench.Wallet()};
        LockGuard lock{w.m_wallet_mutex};
        if (!w.RemoveTxs({Txid::FromUint256(*txid)})) throw std::runtime_error("removing the payment");
        state.ResumeTiming();
    }
}
BENCHMARK(SendToAddress1000)->Unit(benchmark::kMillisecond);

//! One payment like those of SendToAddress1000, signed when `sign`.
util::Result<wallet::CreatedTransactionResult> BuildPayment(SpendBench& bench, bool sign)
{
    wallet::CCoinControl control;
    control.m_fee_rate = CFeeRate{2000};
    return wallet::CreateWalletTransaction(bench.Wallet(), {{bench.payee, 100000, false}}, std::nullopt,
                                           control, sign);
}

void BuildUnsigned1000(benchmark::State& state)
{
    SpendBench& bench{Bench1000()};
    for (auto _ : state) {
        auto built{BuildPayment(bench, /*sign=*/false)};
        if (!built) throw std::runtime_error("build");
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BuildUnsigned1000)->Unit(benchmark::kMillisecond);

//! The same build signed: against BuildUnsigned1000, what signing every
//! attempt costs.
void BuildSigned1000(benchmark::State& state)
{
    SpendBench& bench{Bench1000()};
    for (auto _ : state) {
        auto built{BuildPayment(bench, /*sign=*/true)};
        if (!built) throw std::runtime_error("build");
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BuildSigned1000)->Unit(benchmark::kMillisecond);

void SignInputs1000(benchmark::State& state)
{
    SpendBench& bench{Bench1000()};
    auto built{BuildPayment(bench, /*sign=*/false)};
    if (!built) throw std::runtime_error("build");
    const CMutableTransaction unsigned_tx{*built->tx};
    for (auto _ : state) {
        CMutableTransaction tx{unsigned_tx};
        LockGuard lock{bench.Wallet().m_wallet_mutex};
        if (!bench.Wallet().SignWalletInputs(tx)) throw std::runtime_error("sign");
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(SignInputs1000)->Unit(benchmark::kMillisecond);

} // namespace
