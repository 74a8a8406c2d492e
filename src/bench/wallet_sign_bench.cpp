// Signing a 100-input transaction of wallet coins through the wallet (every
// manager asked in turn) against the signing code over one flat provider
// that holds the same keys and scripts.
#include <bench/bench_wallet.h>
#include <common/script/sign.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

using namespace wallet;

namespace {

constexpr int INPUTS = 100;

/** A descriptor wallet with its default managers and 100 confirmed coins on
 *  bech32 receiving addresses, and the transaction spending them all. */
class SigningWallet
{
public:
    SigningWallet()
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        auto* manager =
            dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->ActiveManagerFor(OutputType::BECH32, false));
        for (int i = 0; i < INPUTS; ++i) {
            const auto dest = m_wallet->NewReceiveDestination(OutputType::BECH32, "");
            if (!dest) throw std::runtime_error("no address");
            CMutableTransaction funding;
            funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)});
            funding.vout.emplace_back(10000, ScriptForDestination(*dest));
            const CTransactionRef ref = MakeTransactionRef(funding);
            m_wallet->mapWallet.try_emplace(ref->GetHash(), ref, TxStateConfirmed{uint256::ONE, 10, i + 1});
            const COutPoint outpoint{ref->GetHash(), 0};
            m_unsigned.vin.emplace_back(outpoint);
            m_coins[outpoint] = Coin{ref->vout[0], 10, false};
            LockGuard desc_lock{manager->m_desc_lock};
            m_provider.Merge(std::move(*manager->SigningProviderForScript(ref->vout[0].scriptPubKey, true)));
        }
        m_unsigned.vout.emplace_back(INPUTS * 9000, CScript{} << OP_1);
    }
    BenchWalletFile m_file{"zarnock_bench_walletsign_", INPUTS};
    CWallet* const m_wallet{&m_file.Wallet()};
    CMutableTransaction m_unsigned;
    std::map<COutPoint, Coin> m_coins;
    FlatSigningProvider m_provider;
};

SigningWallet& Shared()
{
    static SigningWallet wallet;
    return wallet;
}

void WalletSignTransaction100(benchmark::State& state)
{
    SigningWallet& b = Shared();
    LockGuard lock{b.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        CMutableTransaction tx = b.m_unsigned;
        if (!b.m_wallet->SignWalletInputs(tx)) state.SkipWithError("not completely signed");
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(WalletSignTransaction100)->Unit(benchmark::kMillisecond);

/** The anchor: the same inputs signed over the flat provider. */
void FlatProviderSign100(benchmark::State& state)
{
    SigningWallet& b = Shared();
    for (auto _ : state) {
        CMutableTransaction tx = b.m_unsigned;
        std::map<int, bilingual_str> errors;
        if (!SignTransactionInputs(tx, b.m_provider, b.m_coins, 0, errors)) state.SkipWithError("not signed");
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(FlatProviderSign100)->Unit(benchmark::kMillisecond);

} // namespace
