// The wallet's coin commands through the wallet command table, over a
// wallet of 10,000 confirmed transactions of one coin each on an in-process
// regtest node, each beside its anchor:
//
// GetBalancesRpc10000: getbalances, beside SumOwnedOutputs10000, a plain
// loop summing the values of the wallet's owned-output table.
//
// ListUnspentRpc10000: listunspent of all 10,000 coins, beside
// FindSpendableCoins10000, the coin search alone with the listing's coin
// control and filter; ListUnspentResultCopy10000 copies the listing's result,
// the JSON type's own share.
#include <bench/bench_spend_node.h>
#include <common/rpc/request.h>
#include <node/rpc/server.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend/available.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr int COINS{10000};

/** The benchmark wallet registered as the only loaded wallet of a wallet
 *  context, and its commands run as the RPC server runs them. */
class CoinsRpcBench
{
public:
    CoinsRpcBench() : m_bench{COINS, /*per_tx=*/1}
    {
        m_context.chain = &m_bench.Chain();
        // The benchmark owns the wallet; the context only points at it.
        if (!wallet::RegisterLoadedWallet(m_context,
                                          std::shared_ptr<wallet::CWallet>{&Wallet(), [](auto*) {}})) {
            throw std::runtime_error("register");
        }
    }

    wallet::CWallet& Wallet() { return m_bench.Wallet(); }
    UniValue Call(const std::string& name, UniValue params)
    {
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            if (row.name != name) continue;
            JSONRPCRequest request;
            request.method_name = name;
            request.params = std::move(params);
            request.uri = "/";
            request.context = std::any{&m_context};
            UniValue result;
            row.handler(request, result, true);
            return result;
        }
        throw std::runtime_error("no command " + name);
    }

private:
    bench_spend::SpendBench m_bench;
    wallet::WalletContext m_context;
};

CoinsRpcBench& Bench()
{
    static CoinsRpcBench bench;
    return bench;
}

void GetBalancesRpc10000(benchmark::State& state)
{
    CoinsRpcBench& bench{Bench()};
    for (auto _ : state) {
        UniValue balances{bench.Call("getbalances", UniValue{UniValue::JARR})};
        benchmark::DoNotOptimize(balances);
    }
}
BENCHMARK(GetBalancesRpc10000)->Unit(benchmark::kMillisecond);

void SumOwnedOutputs10000(benchmark::State& state)
{
    wallet::CWallet& wallet{Bench().Wallet()};
    for (auto _ : state) {
        LockGuard lock{wallet.m_wallet_mutex};
        CAmount sum{0};
        for (const auto& [outpoint, output] : wallet.m_wallet_outputs)
            sum += output.txout.get().nValue;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(SumOwnedOutputs10000)->Unit(benchmark::kMillisecond);

void ListUnspentRpc10000(benchmark::State& state)
{
    CoinsRpcBench& bench{Bench()};
    for (auto _ : state) {
        UniValue coins{bench.Call("listunspent", UniValue{UniValue::JARR})};
        if (coins.size() != COINS) return state.SkipWithError("wrong coin count");
        benchmark::DoNotOptimize(coins);
    }
}
BENCHMARK(ListUnspentRpc10000)->Unit(benchmark::kMillisecond);

//! A copy of the listing's result, made and freed each round: what the JSON
//! type alone costs for a result of this shape (the same blocks and texts,
//! with none of them worked out), the floor under ListUnspentRpc10000 beside
//! the coin search.
void ListUnspentResultCopy10000(benchmark::State& state)
{
    CoinsRpcBench& bench{Bench()};
    const UniValue listing{bench.Call("listunspent", UniValue{UniValue::JARR})};
    if (listing.size() != COINS) return state.SkipWithError("wrong coin count");
    for (auto _ : state) {
        UniValue coins{listing};
        benchmark::DoNotOptimize(coins);
    }
}
BENCHMARK(ListUnspentResultCopy10000)->Unit(benchmark::kMillisecond);

void FindSpendableCoins10000(benchmark::State& state)
{
    wallet::CWallet& wallet{Bench().Wallet()};
    // The listing's search: depths 1 to 9999999, unsafe coins too, no
    // value limits, locked coins left out.
    wallet::CCoinControl control;
    control.m_min_conf = 1;
    control.m_include_unsafe = true;
    wallet::SpendableCoinFilter filter;
    filter.min_value = 0;
    filter.enforce_truc_rules = false;
    for (auto _ : state) {
        LockGuard lock{wallet.m_wallet_mutex};
        const auto coins{wallet::FindSpendableCoins(wallet, &control, std::nullopt, filter).Flatten()};
        if (coins.size() != COINS) return state.SkipWithError("wrong coin count");
        benchmark::DoNotOptimize(coins);
    }
}
BENCHMARK(FindSpendableCoins10000)->Unit(benchmark::kMillisecond);

} // namespace
