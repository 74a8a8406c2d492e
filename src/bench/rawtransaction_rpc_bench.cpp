// Raw-transaction commands beside their anchors: decoderawtransaction of an
// 80 kB transaction against TransactionFromHex plus TxToUniv of the same
// text, and verifymessage against CheckSignedMessage of the same address,
// signature and message. Each command runs through its factory and
// RPCMethod::HandleRequest, as the RPC server calls it.
#include <bench/bench_keys.h>
#include <bench/bench_rpc.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/keys/signmessage.h>
#include <common/rpc/request.h>
#include <common/textforms/core_io.h>
#include <node/rpc/rawtransaction.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// Two pairs of benchmarks share this helper, which packs its values into a positional parameter
// array and runs the command in process. The inputs, a large transaction's hex and a signed
// message, are built once on first use and fetched before the timed loops. Failed checks abort the
// run, so a broken command cannot pass for a fast one.
UniValue Call(RPCMethod (*factory)(), std::initializer_list<UniValue> values)
{
    JSONRPCRequest request;
    request.params = UniValue{UniValue::JARR};
    for (const UniValue& value : values)
        request.params.append(value);
    // The factory runs on every call, so building the method object is part of the measured cost.
    return factory().HandleRequest(request);
}

//! A transaction of one input and P2WPKH outputs, about 80 kB serialized.
const std::string& LargeTransactionHex()
{
    static const std::string hex{[] {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
        // Each output takes 31 bytes: 8 for the amount, 1 for the script length and 22 for the
        // script. 2,580 of them give 79,980 bytes, and the remaining fields add 53.
        for (uint32_t i = 0; i < 2580; ++i) {
            uint160 hash;
            // The low and high bytes of the index keep the hashes distinct beyond 256 outputs;
            // index 2579 is stored as 0x13, 0x0a.
            hash.data()[0] = static_cast<uint8_t>(i);
            hash.data()[1] = static_cast<uint8_t>(i >> 8);
            mtx.vout.emplace_back(1000 + i, ScriptForDestination(WitnessV0KeyHash{hash}));
        }
        return TransactionToHex(CTransaction{mtx});
    }()};
    return hex;
}

struct SignedMessage
{
    std::string address;
    std::string signature;
    std::string message{"a message of the benchmark"};
};

const SignedMessage& Message()
{
    static const SignedMessage signed_message{[] {
        bench_keys::SetUp();
        SignedMessage s;
        const CKey key{CKey::GenerateRandom(/*compressed=*/true)};
        s.address = FormatDestination(PKHash{key.DerivePubKey()});
        // The message already holds its default text here, and the signature is written into the
        // same object, so the three fields belong together.
        if (!SignMessageCompact(key, s.message, s.signature)) std::abort();
        return s;
    }()};
    return signed_message;
}

void DecodeRawTransaction80k(benchmark::State& state)
{
    SelectChainParams(ChainType::Regtest);
    // The command stops at its interruption points while no server runs.
    StartBenchRpc();
    const std::string& hex{LargeTransactionHex()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Call(decoderawtransaction, {hex}));
    }
    // Two hex digits encode one byte, so half the text length is the serialized size.
    state.counters["bytes"] = static_cast<double>(hex.size() / 2);
}

void DecodeTransactionDirect80k(benchmark::State& state)
{
    SelectChainParams(ChainType::Regtest);
    const std::string& hex{LargeTransactionHex()};
    for (auto _ : state) {
        // A fresh transaction is needed in each iteration, because its contents are moved away
        // when the JSON is built.
        CMutableTransaction mtx;
        if (!TransactionFromHex(mtx, hex, true, true)) std::abort();
        UniValue result{UniValue::JOBJ};
        TxToUniv(CTransaction{std::move(mtx)}, uint256{}, result, false, nullptr, TxVerbosity::SHOW_DETAILS,
                 nullptr);
        benchmark::DoNotOptimize(result);
    }
}

void VerifyMessage(benchmark::State& state)
{
    const SignedMessage& s{Message()};
    SelectChainParams(ChainType::Main);
    for (auto _ : state) {
        // A false result aborts, so only successful verifications are timed. The JSON arguments
        // are rebuilt in each iteration and count towards the command's cost.
        if (!Call(verifymessage, {s.address, s.signature, s.message}).read_bool()) std::abort();
    }
}

void CheckSignedMessageDirect(benchmark::State& state)
{
    const SignedMessage& s{Message()};
    SelectChainParams(ChainType::Main);
    for (auto _ : state) {
        // The strings are passed directly, without JSON, so the gap to the command's time shows
        // the overhead of the RPC layer.
        if (CheckSignedMessage(s.address, s.signature, s.message, GetChainParams().Prefixes()) !=
            MessageCheckResult::OK) {
            std::abort();
        }
    }
}

} // namespace

BENCHMARK(DecodeRawTransaction80k)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeTransactionDirect80k)->Unit(benchmark::kMillisecond);
BENCHMARK(VerifyMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckSignedMessageDirect)->Unit(benchmark::kMicrosecond);
