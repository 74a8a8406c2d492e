// Partially signed transactions of 1,000 inputs: decoding with witness
// UTXOs against reading the same transaction and outputs with the plain
// deserializer, decoding with non-witness UTXOs against hashing those
// transactions, and combining two halves against copying them.
#include <common/script/psbt_combine.h>
#include <common/script/psbt_transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

constexpr int INPUTS = 1000;

const std::vector<unsigned char> KEY{0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                                     0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                                     0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};

CScript WitnessScript(int i)
{
    return CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
}

//! The previous transaction of input i: one input, two outputs.
CMutableTransaction PreviousTx(int i)
{
    CMutableTransaction prev;
    prev.version = 2;
    prev.vin.emplace_back(
        COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i)}), static_cast<uint32_t>(i)});
    prev.vout.emplace_back(100000 + i, WitnessScript(i));
    prev.vout.emplace_back(5000, WitnessScript(i + 1));
    return prev;
}

PartiallySignedTransaction BasePsbt(std::vector<CTransactionRef>& prevs)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (int i{0}; i < INPUTS; ++i) {
        prevs.push_back(MakeTransactionRef(PreviousTx(i)));
        tx.vin.emplace_back(COutPoint{prevs.back()->GetHash(), 0});
    }
    tx.vout.emplace_back(1000, WitnessScript(0));
    return PartiallySignedTransaction{tx, 0};
}

std::vector<std::byte> Bytes(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return {s.data(), s.data() + s.size()};
}

void PSBTDecodeWitnessUtxos(benchmark::State& state)
{
    std::vector<CTransactionRef> prevs;
    PartiallySignedTransaction psbt{BasePsbt(prevs)};
    for (int i{0}; i < INPUTS; ++i)
        psbt.inputs[i].m_witness_utxo = prevs[i]->vout[0];
    const std::vector<std::byte> bytes{Bytes(psbt)};
    for (auto _ : state) {
        auto decoded{DecodePSBTFromBytes(bytes)};
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(PSBTDecodeWitnessUtxos)->Unit(benchmark::kMicrosecond);

//! The anchor: the same transaction and the same outputs read by the plain
//! deserializer.
void PSBTDecodeWitnessUtxosAnchor(benchmark::State& state)
{
    std::vector<CTransactionRef> prevs;
    const PartiallySignedTransaction psbt{BasePsbt(prevs)};
    DataStream s;
    s << TX_FORM_LEGACY(*psbt.BuildUnsignedTx());
    for (int i{0}; i < INPUTS; ++i)
        s << prevs[i]->vout[0];
    const std::vector<std::byte> bytes{s.data(), s.data() + s.size()};
    for (auto _ : state) {
        SpanReader reader{std::span{bytes}};
        CMutableTransaction tx;
        reader >> TX_FORM_LEGACY(tx);
        std::vector<CTxOut> outs(INPUTS);
        for (CTxOut& out : outs)
            reader >> out;
        benchmark::DoNotOptimize(tx);
        benchmark::DoNotOptimize(outs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(PSBTDecodeWitnessUtxosAnchor)->Unit(benchmark::kMicrosecond);

void PSBTDecodeNonWitnessUtxos(benchmark::State& state)
{
    std::vector<CTransactionRef> prevs;
    PartiallySignedTransaction psbt{BasePsbt(prevs)};
    for (int i{0}; i < INPUTS; ++i)
        psbt.inputs[i].m_non_witness_utxo = prevs[i];
    const std::vector<std::byte> bytes{Bytes(psbt)};
    for (auto _ : state) {
        auto decoded{DecodePSBTFromBytes(bytes)};
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(PSBTDecodeNonWitnessUtxos)->Unit(benchmark::kMicrosecond);

//! The previous transactions of the inputs, each in its legacy form.
std::vector<std::vector<std::byte>> SerializedPreviousTxs()
{
    std::vector<std::vector<std::byte>> serialized;
    for (int i{0}; i < INPUTS; ++i) {
        DataStream s;
        s << TX_FORM_LEGACY(PreviousTx(i));
        serialized.emplace_back(s.data(), s.data() + s.size());
    }
    return serialized;
}

//! The anchor: the txid of every previous transaction, hashed from its
//! bytes (the reader must hash each to check it against its outpoint).
void PSBTDecodeNonWitnessUtxosAnchor(benchmark::State& state)
{
    const std::vector<std::vector<std::byte>> serialized{SerializedPreviousTxs()};
    for (auto _ : state) {
        for (const std::vector<std::byte>& tx : serialized) {
            HashWriter hasher;
            hasher.write(std::span{tx});
            uint256 hash{hasher.GetHash()};
            benchmark::DoNotOptimize(hash);
        }
    }
}
BENCHMARK(PSBTDecodeNonWitnessUtxosAnchor)->Unit(benchmark::kMicrosecond);

//! The same hashing two transactions at a time, as the decoder itself now
//! hashes neighbouring inputs' transactions: the fastest way this tree has
//! of doing the anchor's work.
void PSBTDecodeNonWitnessUtxosAnchorPaired(benchmark::State& state)
{
    const std::vector<std::vector<std::byte>> serialized{SerializedPreviousTxs()};
    const auto bytes = [](const std::vector<std::byte>& tx) {
        return reinterpret_cast<const unsigned char*>(tx.data());
    };
    for (auto _ : state) {
        for (size_t i{0}; i + 1 < serialized.size(); i += 2) {
            unsigned char a[32], b[32];
            DoubleSha256Pair(bytes(serialized[i]), serialized[i].size(), a, bytes(serialized[i + 1]),
                             serialized[i + 1].size(), b);
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
        }
        if (serialized.size() % 2) {
            HashWriter hasher;
            hasher.write(std::span{serialized.back()});
            uint256 hash{hasher.GetHash()};
            benchmark::DoNotOptimize(hash);
        }
    }
}
BENCHMARK(PSBTDecodeNonWitnessUtxosAnchorPaired)->Unit(benchmark::kMicrosecond);

//! What decoding such a PSBT cannot skip, without the PSBT framing: reading
//! the unsigned transaction, and reading every previous transaction into a
//! shared transaction whose ids are hashed, two at a time, with the tree's
//! fastest in-place reader. It sits beside the anchors above to show how
//! much of the decoder's time that required work alone takes.
void PSBTDecodeNonWitnessUtxosTransactionsOnly(benchmark::State& state)
{
    std::vector<CTransactionRef> prevs;
    const PartiallySignedTransaction psbt{BasePsbt(prevs)};
    DataStream unsigned_tx;
    unsigned_tx << TX_FORM_LEGACY(*psbt.BuildUnsignedTx());
    const std::vector<std::byte> tx_bytes{unsigned_tx.data(), unsigned_tx.data() + unsigned_tx.size()};
    const std::vector<std::vector<std::byte>> serialized{SerializedPreviousTxs()};
    const auto read = [](const std::vector<std::byte>& bytes, UnhashedTransaction& tx) {
        if (ReadUnhashedTransactionInPlace(std::span{bytes}, TX_FORM_WITNESS, tx) != bytes.size())
            throw std::runtime_error("previous transaction not read in place");
    };
    // The decoder frees a block large enough to be mapped on its own (its
    // input table), which makes the allocator keep freed memory instead of
    // handing it back and faulting it in again on the next iteration. One
    // such block freed here puts this loop under the same allocator state.
    benchmark::DoNotOptimize(std::vector<unsigned char>(4 << 20).data());
    for (auto _ : state) {
        SpanReader reader{std::span{tx_bytes}};
        CMutableTransaction tx;
        reader >> TX_FORM_LEGACY(tx);
        std::vector<CTransactionRef> utxos;
        utxos.reserve(serialized.size());
        for (size_t i{0}; i + 1 < serialized.size(); i += 2) {
            UnhashedTransaction a, b;
            read(serialized[i], a);
            read(serialized[i + 1], b);
            auto [first, second]{MakeSharedTransactions(std::move(a), std::move(b))};
            utxos.push_back(std::move(first));
            utxos.push_back(std::move(second));
        }
        if (serialized.size() % 2) {
            UnhashedTransaction last;
            read(serialized.back(), last);
            utxos.push_back(MakeSharedTransaction(std::move(last)));
        }
        benchmark::DoNotOptimize(tx);
        benchmark::DoNotOptimize(utxos);
    }
}
BENCHMARK(PSBTDecodeNonWitnessUtxosTransactionsOnly)->Unit(benchmark::kMicrosecond);

//! Two halves of one PSBT: UTXOs in one, signatures and key origins in the
//! other.
std::vector<PartiallySignedTransaction> Halves()
{
    std::vector<CTransactionRef> prevs;
    PartiallySignedTransaction utxos{BasePsbt(prevs)};
    PartiallySignedTransaction sigs{utxos};
    const CPubKey key{KEY};
    for (int i{0}; i < INPUTS; ++i) {
        utxos.inputs[i].m_witness_utxo = prevs[i]->vout[0];
        sigs.inputs[i].MutableDetails().m_partial_sigs[key.ComputeKeyID()] = {
            key, std::vector<unsigned char>(72, 0x30)};
        KeyOrigin origin;
        origin.path = {0x80000054, 0x80000001, 0x80000000, 0, static_cast<uint32_t>(i)};
        sigs.inputs[i].MutableDetails().m_vip32_keypaths[key] = origin;
    }
    return {utxos, sigs};
}

void PSBTCombineHalves(benchmark::State& state)
{
    const std::vector<PartiallySignedTransaction> halves{Halves()};
    for (auto _ : state) {
        auto combined{CombinePSBTList(halves)};
        benchmark::DoNotOptimize(combined);
    }
}
BENCHMARK(PSBTCombineHalves)->Unit(benchmark::kMicrosecond);

//! The anchor: copying both halves.
void PSBTCombineHalvesAnchor(benchmark::State& state)
{
    const std::vector<PartiallySignedTransaction> halves{Halves()};
    for (auto _ : state) {
        std::vector<PartiallySignedTransaction> copies{halves};
        benchmark::DoNotOptimize(copies);
    }
}
BENCHMARK(PSBTCombineHalvesAnchor)->Unit(benchmark::kMicrosecond);

} // namespace
