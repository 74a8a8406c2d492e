// Signing whole transactions beside the key operations they are made of,
// and extraction of signature data, which must grow linearly with the
// number of inputs (the transaction-wide hashes are prepared once).
#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/script/sign.h>
#include <common/script/taproot.h>
#include <consensus/arith/uint256.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

namespace {

void EnsureContext()
{
    if (GetSigningContext() == nullptr) StartSigningContext();
}

CKey FixedKey()
{
    std::array<unsigned char, 32> secret{};
    secret[31] = 7;
    CKey key;
    key.Set(secret, true);
    return key;
}

/** A provider holding the fixed key. */
FlatSigningProvider ProviderOf(const CKey& key)
{
    FlatSigningProvider provider;
    provider.keys[key.DerivePubKey().ComputeKeyID()] = key;
    provider.pubkeys[key.DerivePubKey().ComputeKeyID()] = key.DerivePubKey();
    return provider;
}

/** Signs a copy of the transaction once per iteration. */
void SignCopies(benchmark::State& state, const CMutableTransaction& unsigned_tx,
                const SigningProvider& provider, const std::map<COutPoint, Coin>& coins)
{
    for (auto _ : state) {
        CMutableTransaction tx = unsigned_tx;
        std::map<int, bilingual_str> errors;
        benchmark::DoNotOptimize(SignTransactionInputs(tx, provider, coins, SIGHASH_DEFAULT, errors));
    }
}

uint256 Message(uint64_t i)
{
    uint256 h;
    std::memcpy(h.data(), &i, sizeof(i));
    h.data()[31] = 0x5a;
    return h;
}

/** n inputs all paying script, one output each. */
CMutableTransaction Spending(size_t n, const CScript& script, std::map<COutPoint, Coin>& coins)
{
    CMutableTransaction tx;
    tx.version = 2;
    const Txid prev = Txid::FromUint256(uint256{0x33});
    for (uint32_t i = 0; i < n; ++i) {
        tx.vin.emplace_back(COutPoint{prev, i});
        coins[tx.vin.back().prevout] = Coin{CTxOut{10000, script}, 1, false};
        tx.vout.emplace_back(9000, CScript{} << OP_1);
    }
    return tx;
}

constexpr size_t INPUTS = 1000;

void SignTransactionInputsP2wpkh(benchmark::State& state)
{
    EnsureContext();
    const CKey key = FixedKey();
    const FlatSigningProvider provider = ProviderOf(key);
    std::map<COutPoint, Coin> coins;
    const CMutableTransaction unsigned_tx =
        Spending(INPUTS, ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()}), coins);
    SignCopies(state, unsigned_tx, provider, coins);
}

// The anchor: what the signing loop cannot avoid, one ECDSA signature with
// grinding and one verification per input.
void EcdsaSignAndVerify1000(benchmark::State& state)
{
    EnsureContext();
    const CKey key = FixedKey();
    const CPubKey pub = key.DerivePubKey();
    std::vector<unsigned char> sig;
    for (auto _ : state) {
        for (size_t i = 0; i < INPUTS; ++i) {
            const uint256 msg = Message(i);
            key.SignEcdsa(msg, sig, /*grind=*/true);
            benchmark::DoNotOptimize(pub.VerifyEcdsa(msg, sig));
        }
    }
}

void SignTransactionInputsTaprootKeyPath(benchmark::State& state)
{
    EnsureContext();
    const CKey key = FixedKey();
    FlatSigningProvider provider = ProviderOf(key);
    TaprootBuilder builder;
    builder.Finish(XOnlyPubKey{std::span{key.DerivePubKey().begin() + 1, 32}});
    provider.taproot_builders[builder.OutputKey()] = builder;
    std::map<COutPoint, Coin> coins;
    const CMutableTransaction unsigned_tx =
        Spending(INPUTS, ScriptForDestination(WitnessV1Taproot{builder.OutputKey()}), coins);
    SignCopies(state, unsigned_tx, provider, coins);
}

// The anchor: one tweaked Schnorr signature and its verification per input.
void SchnorrSignAndVerify1000(benchmark::State& state)
{
    EnsureContext();
    const CKey key = FixedKey();
    const uint256 root{};
    const auto output = XOnlyPubKey{std::span{key.DerivePubKey().begin() + 1, 32}}.TweakForTaproot(&root);
    std::array<unsigned char, 64> sig{};
    for (auto _ : state) {
        for (size_t i = 0; i < INPUTS; ++i) {
            const uint256 msg = Message(i);
            key.SignVip340(msg, sig, &root, uint256{});
            benchmark::DoNotOptimize(output->first.VerifySchnorrSig(msg, sig));
        }
    }
}

// Extraction of every input of a signed transaction, with the data prepared
// once as the signing loop does; run at 10,000 and 20,000 inputs.
void ExtractSignatureDataAllInputs(benchmark::State& state)
{
    EnsureContext();
    const CKey key = FixedKey();
    const FlatSigningProvider provider = ProviderOf(key);
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = Spending(static_cast<size_t>(state.range(0)),
                                      ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()}), coins);
    std::map<int, bilingual_str> errors;
    SignTransactionInputs(tx, provider, coins, SIGHASH_DEFAULT, errors);
    for (auto _ : state) {
        PrecomputedTransactionData txdata;
        std::vector<CTxOut> spent;
        for (const CTxIn& in : tx.vin)
            spent.push_back(coins.at(in.prevout).out);
        txdata.Prepare(tx, std::move(spent), true);
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            benchmark::DoNotOptimize(ExtractSignatureData(tx, i, coins.at(tx.vin[i].prevout).out, txdata));
        }
    }
}

} // namespace

BENCHMARK(SignTransactionInputsP2wpkh)->Unit(benchmark::kMillisecond);
BENCHMARK(EcdsaSignAndVerify1000)->Unit(benchmark::kMillisecond);
BENCHMARK(SignTransactionInputsTaprootKeyPath)->Unit(benchmark::kMillisecond);
BENCHMARK(SchnorrSignAndVerify1000)->Unit(benchmark::kMillisecond);
BENCHMARK(ExtractSignatureDataAllInputs)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
