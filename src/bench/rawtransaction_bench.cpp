// The cost of building a raw transaction from RPC arguments (50 inputs, 50
// address outputs and a data output, all checks included), against the same
// transaction built by hand from the same texts with the bare parsers.
#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <consensus/arith/uint256.h>
#include <node/rpc/rawtransaction_util.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Both benchmarks draw on one set of arguments, built on first use and kept for the process, so
// neither times its preparation. One hands the JSON form to the RPC helper, the other parses the
// plain strings itself. The two loops must keep the same counts, amounts and output order, or the
// timings stop being comparable.
constexpr int COUNT{50};

struct Texts
{
    std::vector<std::string> txids;
    std::vector<std::string> addresses;
    UniValue inputs{UniValue::JARR};
    UniValue outputs{UniValue::JOBJ};
};

// The network is selected before any address is formatted, because the address text depends on it.
// This happens only on the first call.
const Texts& Arguments()
{
    static const Texts texts{[] {
        SelectChainParams(ChainType::Main);
        Texts t;
        for (int i = 0; i < COUNT; ++i) {
            // Pads to the 64 hex digits of a txid; adding one keeps the first txid from being all
            // zeros.
            t.txids.push_back(tinyformat::FormatToString("%064x", i + 1));
            uint160 hash;
            // The index makes every hash, and so every address key in the outputs object,
            // distinct; it fits one byte while COUNT is at most 256.
            hash.data()[0] = static_cast<uint8_t>(i);
            hash.data()[1] = 0x5a;
            t.addresses.push_back(FormatDestination(WitnessV0KeyHash{hash}));
            UniValue input{UniValue::JOBJ};
            input.append_pair("txid", t.txids.back());
            input.append_pair("vout", i);
            t.inputs.append(std::move(input));
            UniValue amount;
            amount.assign_number_text("0.00010000");
            t.outputs.append_pair(t.addresses.back(), std::move(amount));
        }
        t.outputs.append_pair("data", "00112233");
        return t;
    }()};
    return texts;
}

void BM_ConstructRawTransactionFromArguments(benchmark::State& state)
{
    const Texts& t{Arguments()};
    for (auto _ : state) {
        CMutableTransaction tx{ConstructRawTransaction(t.inputs, t.outputs, UniValue{0}, true, 2)};
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(BM_ConstructRawTransactionFromArguments);

void BM_ConstructRawTransactionByHand(benchmark::State& state)
{
    const Texts& t{Arguments()};
    for (auto _ : state) {
        CMutableTransaction tx;
        for (int i = 0; i < COUNT; ++i) {
            // The parsed hash is dereferenced unchecked, which relies on the txid texts being
            // well-formed.
            tx.vin.emplace_back(
                COutPoint{Txid::FromUint256(*HashFromHex(t.txids[i])), static_cast<uint32_t>(i)}, CScript{},
                MAX_REPLACEABLE_SEQUENCE);
        }
        for (int i = 0; i < COUNT; ++i) {
            int64_t amount{0};
            // With eight decimals the text becomes 10000 units.
            ParseScaledDecimal("0.00010000", 8, &amount);
            tx.vout.emplace_back(amount, ScriptForDestination(ParseDestination(t.addresses[i])));
        }
        CScript data;
        // The span views a temporary byte vector, which lives until the end of this statement; the
        // script must take the bytes here.
        data << OP_RETURN << std::span<const unsigned char>{HexToBytes("00112233")};
        tx.vout.emplace_back(0, data);
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(BM_ConstructRawTransactionByHand);

} // namespace
