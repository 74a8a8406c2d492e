// The PSBT commands beside their anchors, each run as the RPC server runs
// it: decodepsbt of a 1,000-input version 2 PSBT against decoding it alone,
// and of 10,000 and of 100,000 unknown global entries (their time per entry
// shows whether the result grows linearly with the entries),
// and of a 1-input PSBT through a command table against a method built
// once; analyzepsbt of 100 P2WPKH inputs against two signing passes with no
// keys; utxoupdatepsbt of 1,000 inputs against one coin lookup of their
// outpoints; descriptorprocesspsbt of 100 inputs signed from a ranged
// descriptor over [0, 1000] against the expansion and signing called
// directly; joinpsbts of two 10,000-input PSBTs against copying their
// records.
#include <bench/bench_keys.h>
#include <bench/bench_rpc.h>
#include <bench/bench_rpc_node.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/script/signingprovider.h>
#include <node/rpc/coin_lookup.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/rawtransaction.h>
#include <node/rpc/scan_object.h>
#include <node/rpc/server.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

CScript KeyHashScript(uint32_t i)
{
    uint160 hash;
    hash.data()[0] = static_cast<uint8_t>(i);
    hash.data()[1] = static_cast<uint8_t>(i >> 8);
    hash.data()[2] = static_cast<uint8_t>(i >> 16);
    return ScriptForDestination(WitnessV0KeyHash{hash});
}

/** A PSBT of `version` spending output i of made-up transactions, each
 *  input with its witness UTXO (when `utxos`), paying one output. */
PartiallySignedTransaction MadeUpPsbt(uint32_t inputs, uint32_t version, uint8_t tag, bool utxos = true)
{
    CMutableTransaction tx;
    for (uint32_t i = 0; i < inputs; ++i)
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{tag}), i});
    tx.vout.emplace_back(1000, KeyHashScript(0));
    PartiallySignedTransaction psbt{tx, version};
    for (uint32_t i = 0; utxos && i < inputs; ++i)
        psbt.inputs[i].m_witness_utxo = CTxOut{100000, KeyHashScript(i)};
    return psbt;
}

//! The process set up, and the server running: the commands stop at their
//! interruption points while it is not.
void SetUpRunningServer()
{
    bench_rpc::SetUpProcessOnce();
    StartBenchRpc();
}

UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::JARR};
    for (const UniValue& value : values)
        params.append(value);
    return params;
}

void DecodePsbt1000Inputs(benchmark::State& state)
{
    SetUpRunningServer();
    const std::string text{EncodePSBTToBase64(MadeUpPsbt(1000, 2, 1))};
    node::NodeContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize(CallBenchRPC(decodepsbt, Params({text}), context));
}
BENCHMARK(DecodePsbt1000Inputs)->Unit(benchmark::kMillisecond);

void DecodePsbt1000InputsAnchor(benchmark::State& state)
{
    const std::string text{EncodePSBTToBase64(MadeUpPsbt(1000, 2, 1))};
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodePSBTFromBase64(text));
}
BENCHMARK(DecodePsbt1000InputsAnchor)->Unit(benchmark::kMillisecond);

//! What the JSON type alone costs for decodepsbt's result: a copy of the
//! command's own result made and freed, with no decoding and no document
//! building around it.
void DecodePsbt1000InputsResultCopy(benchmark::State& state)
{
    SetUpRunningServer();
    const std::string text{EncodePSBTToBase64(MadeUpPsbt(1000, 2, 1))};
    node::NodeContext context;
    const UniValue result{CallBenchRPC(decodepsbt, Params({text}), context)};
    for (auto _ : state) {
        UniValue copy{result};
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(DecodePsbt1000InputsResultCopy)->Unit(benchmark::kMillisecond);

//! A one-input PSBT whose global map holds `count` unknown entries, each
//! under a key of its own.
PartiallySignedTransaction UnknownEntriesPsbt(uint32_t count)
{
    PartiallySignedTransaction psbt{MadeUpPsbt(1, 0, 7)};
    for (uint32_t i = 0; i < count; ++i) {
        psbt.m_unknown[{0xf0, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                        static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}] = {0x01};
    }
    return psbt;
}

void DecodePsbtUnknownEntries(benchmark::State& state)
{
    SetUpRunningServer();
    const auto count{static_cast<uint32_t>(state.range(0))};
    const std::string text{EncodePSBTToBase64(UnknownEntriesPsbt(count))};
    node::NodeContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize(CallBenchRPC(decodepsbt, Params({text}), context));
    // Seconds per entry: equal for both sizes when the work is linear.
    state.counters["per_entry"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(DecodePsbtUnknownEntries)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void DecodePsbtOneInputThroughTable(benchmark::State& state)
{
    SetUpRunningServer();
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.method_name = "decodepsbt";
    request.params = Params({EncodePSBTToBase64(MadeUpPsbt(1, 2, 2))});
    for (auto _ : state)
        benchmark::DoNotOptimize(g_rpc_table.dispatchRequest(request));
}
BENCHMARK(DecodePsbtOneInputThroughTable)->Unit(benchmark::kMicrosecond);

void DecodePsbtOneInputHandlerAnchor(benchmark::State& state)
{
    SetUpRunningServer();
    RPCMethod method{decodepsbt()};
    JSONRPCRequest request;
    request.params = Params({EncodePSBTToBase64(MadeUpPsbt(1, 2, 2))});
    for (auto _ : state)
        benchmark::DoNotOptimize(method.HandleRequest(request));
}
BENCHMARK(DecodePsbtOneInputHandlerAnchor)->Unit(benchmark::kMicrosecond);

void AnalyzePsbt100WitnessInputs(benchmark::State& state)
{
    SetUpRunningServer();
    const std::string text{EncodePSBTToBase64(MadeUpPsbt(100, 2, 3))};
    node::NodeContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize(CallBenchRPC(analyzepsbt, Params({text}), context));
}
BENCHMARK(AnalyzePsbt100WitnessInputs)->Unit(benchmark::kMicrosecond);

void AnalyzePsbt100WitnessInputsAnchor(benchmark::State& state)
{
    const PartiallySignedTransaction psbt{MadeUpPsbt(100, 2, 3)};
    const common::PSBTFillOptions options{
        .sign = true, .sighash_type = std::nullopt, .finalize = true, .vip32_derivs = true};
    for (auto _ : state) {
        PartiallySignedTransaction copy{psbt};
        const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(copy)};
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < copy.inputs.size(); ++i) {
                benchmark::DoNotOptimize(SignPartiallySignedInput(EMPTY_SIGNING_PROVIDER, copy,
                                                                  static_cast<int>(i),
                                                                  pass == 0 ? &*txdata : nullptr, options));
            }
        }
    }
}
BENCHMARK(AnalyzePsbt100WitnessInputsAnchor)->Unit(benchmark::kMicrosecond);

//! A node whose UTXO set holds 3,000 fan-out outputs, and a PSBT spending
//! the first 1,000 of them.
struct UpdateNode
{
    bench_rpc::RpcBenchNode node;
    PartiallySignedTransaction psbt;
    std::map<COutPoint, Coin> outpoints;

    UpdateNode()
    {
        StartBenchRpc();
        const std::vector<CTransactionRef> fanouts{node.MineFanout(0)};
        CMutableTransaction tx;
        for (uint32_t i = 0; i < 1000; ++i) {
            tx.vin.emplace_back(COutPoint{fanouts[0]->GetHash(), i});
            outpoints.try_emplace(tx.vin.back().prevout);
        }
        tx.vout.emplace_back(1000, KeyHashScript(0));
        psbt = PartiallySignedTransaction{tx, 2};
    }
};

UpdateNode& Updating()
{
    static UpdateNode node;
    return node;
}

void UtxoUpdatePsbt1000Inputs(benchmark::State& state)
{
    UpdateNode& setup{Updating()};
    const std::string text{EncodePSBTToBase64(setup.psbt)};
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.node.Call(utxoupdatepsbt, Params({text})));
}
BENCHMARK(UtxoUpdatePsbt1000Inputs)->Unit(benchmark::kMillisecond);

void UtxoUpdatePsbt1000InputsAnchor(benchmark::State& state)
{
    UpdateNode& setup{Updating()};
    for (auto _ : state) {
        std::map<COutPoint, Coin> coins{setup.outpoints};
        node::LookupCoins(setup.node.context, coins);
        benchmark::DoNotOptimize(coins);
    }
}
BENCHMARK(UtxoUpdatePsbt1000InputsAnchor)->Unit(benchmark::kMillisecond);

//! Part of what utxoupdatepsbt must do and its anchor does not: decoding the
//! text it is given and encoding the updated PSBT it answers with, and
//! nothing else.
void UtxoUpdatePsbt1000InputsCodecOnly(benchmark::State& state)
{
    UpdateNode& setup{Updating()};
    const std::string text{EncodePSBTToBase64(setup.psbt)};
    const auto updated{DecodePSBTFromBase64(setup.node.Call(utxoupdatepsbt, Params({text})).get_str())};
    if (!updated) return state.SkipWithError("decode");
    for (auto _ : state) {
        auto decoded{DecodePSBTFromBase64(text)};
        if (!decoded) return state.SkipWithError("decode");
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(EncodePSBTToBase64(*updated));
    }
}
BENCHMARK(UtxoUpdatePsbt1000InputsCodecOnly)->Unit(benchmark::kMillisecond);

//! A ranged private descriptor and a PSBT of 100 inputs, each spending the
//! key at its own position, their witness UTXOs given.
struct ProcessSetup
{
    bench_rpc::RpcBenchNode node{/*mine=*/false};
    std::string descriptor;
    PartiallySignedTransaction psbt;

    ProcessSetup()
    {
        // The expansion stops when the server is not running.
        StartBenchRpc();
        bench_keys::SetUp();
        CExtKey master;
        const std::vector<std::byte> seed(32, std::byte{0x5c});
        master.SetSeed(seed);
        descriptor = "wpkh(" + FormatExtKey(master) + "/0/*)";
        CExtKey branch;
        master.DeriveChild(branch, 0);
        psbt = MadeUpPsbt(100, 2, 4, /*utxos=*/false);
        for (uint32_t i = 0; i < 100; ++i) {
            CExtKey child;
            branch.DeriveChild(child, i);
            psbt.inputs[i].m_witness_utxo =
                CTxOut{100000, ScriptForDestination(WitnessV0KeyHash{child.key.DerivePubKey()})};
        }
    }

    UniValue Descriptors() const
    {
        UniValue object{UniValue::JOBJ};
        object.set_member("desc", descriptor);
        object.set_member("range", Params({0, 1000}));
        return Params({object});
    }
};

ProcessSetup& Processing()
{
    static ProcessSetup setup;
    return setup;
}

void DescriptorProcessPsbt100Inputs(benchmark::State& state)
{
    ProcessSetup& setup{Processing()};
    const std::string text{EncodePSBTToBase64(setup.psbt)};
    const UniValue descriptors{setup.Descriptors()};
    for (auto _ : state) {
        try {
            const UniValue result{setup.node.Call(descriptorprocesspsbt, Params({text, descriptors}))};
            if (!result["complete"].read_bool()) state.SkipWithError("not complete");
        } catch (const UniValue& error) {
            const std::string message{error.to_json()};
            state.SkipWithError(message.c_str());
            break;
        }
    }
}
BENCHMARK(DescriptorProcessPsbt100Inputs)->Unit(benchmark::kMillisecond);

void DescriptorProcessPsbt100InputsAnchor(benchmark::State& state)
{
    ProcessSetup& setup{Processing()};
    const UniValue descriptors{setup.Descriptors()};
    const common::PSBTFillOptions options{
        .sign = true, .sighash_type = std::nullopt, .finalize = true, .vip32_derivs = true};
    for (auto _ : state) {
        FlatSigningProvider provider;
        ExpandScanObjectScripts(descriptors[0], provider, /*expand_priv=*/true, [] {});
        PartiallySignedTransaction copy{setup.psbt};
        const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(copy)};
        for (size_t i = 0; i < copy.inputs.size(); ++i)
            benchmark::DoNotOptimize(
                SignPartiallySignedInput(provider, copy, static_cast<int>(i), &*txdata, options));
    }
}
BENCHMARK(DescriptorProcessPsbt100InputsAnchor)->Unit(benchmark::kMillisecond);

void JoinPsbts10000Inputs(benchmark::State& state)
{
    SetUpRunningServer();
    const UniValue txs{
        Params({EncodePSBTToBase64(MadeUpPsbt(10000, 0, 5)), EncodePSBTToBase64(MadeUpPsbt(10000, 0, 6))})};
    node::NodeContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize(CallBenchRPC(joinpsbts, Params({txs}), context));
}
BENCHMARK(JoinPsbts10000Inputs)->Unit(benchmark::kMillisecond);

void JoinPsbts10000InputsAnchor(benchmark::State& state)
{
    const PartiallySignedTransaction a{MadeUpPsbt(10000, 0, 5)};
    const PartiallySignedTransaction b{MadeUpPsbt(10000, 0, 6)};
    for (auto _ : state) {
        std::vector<PSBTInput> inputs{a.inputs};
        inputs.insert(inputs.end(), b.inputs.begin(), b.inputs.end());
        std::vector<PSBTOutput> outputs{a.outputs};
        outputs.insert(outputs.end(), b.outputs.begin(), b.outputs.end());
        benchmark::DoNotOptimize(inputs);
        benchmark::DoNotOptimize(outputs);
    }
}
BENCHMARK(JoinPsbts10000InputsAnchor)->Unit(benchmark::kMillisecond);

//! Part of what joinpsbts must do and its anchor does not: decoding the two
//! Base64 texts it is given, and nothing else.
void JoinPsbts10000InputsDecodeOnly(benchmark::State& state)
{
    const std::string a{EncodePSBTToBase64(MadeUpPsbt(10000, 0, 5))};
    const std::string b{EncodePSBTToBase64(MadeUpPsbt(10000, 0, 6))};
    for (auto _ : state) {
        auto first{DecodePSBTFromBase64(a)};
        auto second{DecodePSBTFromBase64(b)};
        if (!first || !second) return state.SkipWithError("decode");
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
    }
}
BENCHMARK(JoinPsbts10000InputsDecodeOnly)->Unit(benchmark::kMillisecond);

} // namespace
