// One large transaction on the paths every transaction takes: read from its
// bytes (with its txid and wtxid), the context-free checks, the sigop count
// of its scripts and its JSON form, beside a SHA-256 pass and a memcpy of
// the same bytes.
#include <common/chainparams/selection.h>
#include <common/textforms/core_io.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/tx_check.h>
#include <consensus/rules/validation.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>
#include <util/json/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Shared by the read and its SHA-256 anchor, so that both hash with the same implementation and
// their times can be compared.
constexpr unsigned MASK_ALL = PermitSse4 | PermitAvx2 | PermitShaExt;

// Takes one draw of the generator per byte and keeps its low 8 bits, so the order of the calls
// decides the contents.
std::vector<unsigned char> RandomBytes(std::mt19937_64& rng, size_t n)
{
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

/** 500 witness inputs (a 72-byte signature and a 33-byte key each) and 500
 *  outputs of the usual script forms: about 80 kB. */
const CTransaction& LargeTransaction()
{
    // Built once, on the first call, from a fixed seed: every benchmark works on the same
    // transaction, and so does every run. The reference stays valid until the program ends.
    static const CTransaction tx = [] {
        std::mt19937_64 rng{121};
        CMutableTransaction mtx;
        for (uint32_t i = 0; i < 500; ++i) {
            uint256 prev;
            // Random previous txids keep the 500 outpoints distinct in practice; CheckTransaction
            // refuses a transaction that spends one outpoint twice.
            for (auto& b : prev) b = static_cast<uint8_t>(rng());
            CTxIn in{Txid::FromUint256(prev), i % 3, CScript{}, 0xfffffffd};
            // Random bytes will do, since no benchmark here verifies a signature. Serialized, each
            // stack takes 1 + 1 + 72 + 1 + 33 = 108 bytes: the item count, then each item behind
            // its length.
            in.scriptWitness.stack = {RandomBytes(rng, 72), RandomBytes(rng, 33)};
            mtx.vin.push_back(std::move(in));
        }
        for (int i = 0; i < 500; ++i) {
            CScript script;
            const std::vector<unsigned char> hash = RandomBytes(rng, 20);
            // Half the outputs are 25-byte pay-to-pubkey-hash scripts, the other half 22-byte
            // version 0 witness programs.
            if (i % 2 == 0) {
                script << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG;
            } else {
                script << OP_0 << hash;
            }
            // The values run from 1000 to 1499 and add up to 624,750, far inside the money range
            // that CheckTransaction enforces.
            mtx.vout.emplace_back(static_cast<CAmount>(1000 + i), script);
        }
        return CTransaction{mtx};
    }();
    return tx;
}

const std::vector<std::byte>& LargeTransactionBytes()
{
    static const std::vector<std::byte> bytes = [] {
        DataStream s;
        // The witness form is needed here: without it the signatures and keys would be left out of
        // the bytes.
        s << TX_FORM_WITNESS(LargeTransaction());
        return std::vector<std::byte>(s.begin(), s.end());
    }();
    return bytes;
}

void SetBytes(benchmark::State& state)
{
    // Every benchmark reports the serialized size, even one that reads only part of the
    // transaction, so the rates compare directly with the memcpy.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LargeTransactionBytes().size()));
}

void LargeTxRead(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto& bytes = LargeTransactionBytes();
    for (auto _ : state) {
        // Reading uses the reader up, so each iteration needs a new one at the first byte.
        SpanReader reader{bytes};
        WithParamsStream stream{reader, TX_FORM_WITNESS};
        CTransactionRef tx = ReadSharedTransaction(stream);
        benchmark::DoNotOptimize(tx->GetWitnessHash());
    }
    SetBytes(state);
}
BENCHMARK(LargeTxRead)->Unit(benchmark::kMicrosecond);

void LargeTxCheckTransaction(benchmark::State& state)
{
    const CTransaction& tx = LargeTransaction();
    for (auto _ : state) {
        TxValidationState validation;
        if (!CheckTransaction(tx, validation)) state.SkipWithError("the transaction fails its checks");
        benchmark::DoNotOptimize(validation);
    }
    SetBytes(state);
}
BENCHMARK(LargeTxCheckTransaction)->Unit(benchmark::kMicrosecond);

/** The legacy count over every input and output script, as block checks do. */
void LargeTxSigOpCount(benchmark::State& state)
{
    const CTransaction& tx = LargeTransaction();
    for (auto _ : state) {
        unsigned int count = 0;
        // The input scripts are all empty and add nothing; their cost is the walk alone.
        for (const CTxIn& in : tx.vin) count += in.scriptSig.CountSigOps(false);
        // The count ends at 250: one OP_CHECKSIG in each even output, none in the odd ones. The
        // pushed hashes are skipped as data, whatever bytes they hold.
        for (const CTxOut& out : tx.vout) count += out.scriptPubKey.CountSigOps(false);
        benchmark::DoNotOptimize(count);
    }
    SetBytes(state);
}
BENCHMARK(LargeTxSigOpCount)->Unit(benchmark::kMicrosecond);

/** The "decoderawtransaction" form: every field, the addresses and the hex. */
void LargeTxToJson(benchmark::State& state)
{
    // Addresses are encoded with the prefixes of the selected chain, so it must be chosen before
    // TxToUniv runs.
    SelectChainParams(ChainType::Main);
    const CTransaction& tx = LargeTransaction();
    size_t size = 0;
    for (auto _ : state) {
        UniValue entry{UniValue::JOBJ};
        TxToUniv(tx, uint256{}, entry, true, nullptr, TxVerbosity::SHOW_DETAILS, {});
        // Writing the text is timed together with building the tree.
        const std::string text = entry.to_json();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["json_bytes"] = static_cast<double>(size);
    SetBytes(state);
}
BENCHMARK(LargeTxToJson)->Unit(benchmark::kMicrosecond);

void LargeTxBytesSha256(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto& bytes = LargeTransactionBytes();
    unsigned char out[32];
    for (auto _ : state) {
        Sha256Hasher().Append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Digest(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state);
}
BENCHMARK(LargeTxBytesSha256)->Unit(benchmark::kMicrosecond);

void LargeTxBytesMemcpy(benchmark::State& state)
{
    const auto& bytes = LargeTransactionBytes();
    std::vector<std::byte> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as read, so that it can't drop the repeated
        // identical copies.
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(LargeTxBytesMemcpy)->Unit(benchmark::kMicrosecond);

} // namespace
