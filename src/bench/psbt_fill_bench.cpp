// Filling the output records of a PSBT as `utxoupdatepsbt` and the wallet's
// signer do: each output pays a key the provider knows with its origin, so
// each record gets the key's derivation. The time per output at 1,000 and
// at 10,000 outputs shows whether the work grows with the outputs alone.
#include <bench/bench_keys.h>
#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/script/signingprovider.h>

#include <benchmark/benchmark.h>

#include <array>
#include <optional>
#include <stdexcept>

namespace {

struct OutputsToOneKey {
    FlatSigningProvider provider;
    PartiallySignedTransaction psbt;
};

OutputsToOneKey MakeOutputsToOneKey(int outputs)
{
    bench_keys::SetUp();
    std::array<unsigned char, 32> secret{};
    secret[31] = 7;
    CKey key;
    key.Set(secret, true);
    const CPubKey pubkey{key.DerivePubKey()};
    KeyOrigin origin;
    origin.path = {0x80000054, 0x80000000, 0x80000000, 1, 5};

    OutputsToOneKey made;
    made.provider.pubkeys[pubkey.ComputeKeyID()] = pubkey;
    made.provider.origins[pubkey.ComputeKeyID()] = {pubkey, origin};
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    for (int i{0}; i < outputs; ++i)
        tx.vout.emplace_back(1000 + i, ScriptForDestination(WitnessV0KeyHash{pubkey}));
    made.psbt = PartiallySignedTransaction{tx, 0};
    return made;
}

void PSBTFillOutputs(benchmark::State& state)
{
    const int outputs{static_cast<int>(state.range(0))};
    const OutputsToOneKey made{MakeOutputsToOneKey(outputs)};
    for (auto _ : state) {
        PartiallySignedTransaction psbt{made.psbt};
        const std::optional<CMutableTransaction> unsigned_tx{psbt.BuildUnsignedTx()};
        if (!unsigned_tx) throw std::runtime_error{"no unsigned transaction"};
        for (int i{0}; i < outputs; ++i)
            FillPSBTOutputData(made.provider, psbt, i, &*unsigned_tx);
        if (psbt.outputs.back().m_vip32_keypaths.empty()) throw std::runtime_error{"output not filled"};
        benchmark::DoNotOptimize(psbt);
    }
    state.SetItemsProcessed(state.iterations() * outputs);
}
BENCHMARK(PSBTFillOutputs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
