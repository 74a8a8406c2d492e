// The mempool notice of a transaction that is not the wallet's, on a new
// descriptor wallet with the default window of 1,000 scripts per manager,
// against the ownership check that any notice makes of it: whether one of
// its outputs pays the wallet. The notice's grouped writes must not cost a
// copy of every manager's key cache when the notice changes none of them.
#include <bench/bench_rpc_wallet.h>
#include <common/keys/key.h>
#include <consensus/primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

RpcWalletBench& NoticeWallet()
{
    static RpcWalletBench bench{"zarnock_bench_notice_", RpcWalletBench::Options{.keypool = 1000}};
    return bench;
}

//! One input and two outputs paying keys that are not the wallet's.
CTransactionRef ForeignTransaction()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    for (int i = 0; i < 2; ++i) {
        const CKey key{CKey::GenerateRandom(true)};
        tx.vout.emplace_back(50000, ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()}));
    }
    return MakeTransactionRef(std::move(tx));
}

void MempoolNoticeForeign(benchmark::State& state)
{
    wallet::CWallet& wallet{*NoticeWallet().wallet};
    const CTransactionRef tx{ForeignTransaction()};
    for (auto _ : state) {
        wallet.transactionAddedToMempool(tx);
    }
    LockGuard lock{wallet.m_wallet_mutex};
    if (wallet.mapWallet.contains(tx->GetHash())) throw std::runtime_error("foreign transaction stored");
}
BENCHMARK(MempoolNoticeForeign)->Unit(benchmark::kMicrosecond);

void OwnershipCheckForeign(benchmark::State& state)
{
    wallet::CWallet& wallet{*NoticeWallet().wallet};
    const CTransactionRef tx{ForeignTransaction()};
    for (auto _ : state) {
        LockGuard lock{wallet.m_wallet_mutex};
        if (wallet.IsMineTransaction(*tx)) throw std::runtime_error("foreign transaction is the wallet's");
    }
}
BENCHMARK(OwnershipCheckForeign)->Unit(benchmark::kMicrosecond);

} // namespace
