// Reading a 1 MB block of typical transactions (every txid and wtxid is
// computed as the block is read), beside the physical limits of the same
// bytes: a memcpy and one SHA-256 pass.
#include <consensus/rules/merkle.h>
#include <crypto/hash/sha256.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr unsigned MASK_ALL = PermitSse4 | PermitAvx2 | PermitShaExt;

CScript RandomScript(std::mt19937_64& rng, size_t n)
{
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return CScript{std::span<const unsigned char>{b}};
}

std::vector<unsigned char> RandomItem(std::mt19937_64& rng, size_t n)
{
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

/** Mostly witness key-hash spends (1-2 inputs, a 72-byte signature and a
 *  33-byte key in the witness, two outputs), one in four a legacy key-hash
 *  spend (107-byte scriptSig), with key-hash and script-hash outputs. */
CMutableTransaction TypicalTransaction(std::mt19937_64& rng)
{
    CMutableTransaction tx;
    const bool legacy = rng() % 4 == 0;
    const size_t ins = 1 + rng() % 2;
    for (size_t i = 0; i < ins; ++i) {
        uint256 prev;
        for (auto& b : prev) b = static_cast<uint8_t>(rng());
        CTxIn in{Txid::FromUint256(prev), static_cast<uint32_t>(rng() % 4),
                 legacy ? RandomScript(rng, 107) : CScript{}, 0xfffffffd};
        if (!legacy) in.scriptWitness.stack = {RandomItem(rng, 72), RandomItem(rng, 33)};
        tx.vin.push_back(std::move(in));
    }
    tx.vout.emplace_back(static_cast<CAmount>(rng() % 100000000), RandomScript(rng, 22));
    tx.vout.emplace_back(static_cast<CAmount>(rng() % 100000000), RandomScript(rng, rng() % 2 ? 23 : 25));
    return tx;
}

/** The byte form of a block of about 1,000,000 bytes. */
const std::vector<std::byte>& BlockBytes()
{
    static const std::vector<std::byte> bytes = [] {
        std::mt19937_64 rng{2026};
        CBlock block;
        block.nVersion = 0x20000000;
        block.nBits = 0x1d00ffff;
        uint64_t size = 80 + 3; // header and a three-byte transaction count
        while (true) {
            CTransactionRef tx = MakeTransactionRef(TypicalTransaction(rng));
            size += tx->ComputeTotalSize();
            if (size > 1000000) break;
            block.vtx.push_back(std::move(tx));
        }
        block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
        DataStream s;
        s << TX_FORM_WITNESS(block);
        return std::vector<std::byte>(s.begin(), s.end());
    }();
    return bytes;
}

void SetBytes(benchmark::State& state, size_t n)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BlockRead(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto& bytes = BlockBytes();
    size_t txs = 0;
    for (auto _ : state) {
        SpanReader reader{bytes};
        CBlock block;
        reader >> TX_FORM_WITNESS(block);
        txs = block.vtx.size();
        benchmark::DoNotOptimize(block.vtx.data());
    }
    state.counters["txs"] = static_cast<double>(txs);
    SetBytes(state, bytes.size());
}
BENCHMARK(BlockRead)->Unit(benchmark::kMicrosecond);

/** Read, then both merkle roots, as a block check needs them. */
void BlockReadAndRoots(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto& bytes = BlockBytes();
    for (auto _ : state) {
        SpanReader reader{bytes};
        CBlock block;
        reader >> TX_FORM_WITNESS(block);
        bool mutated;
        uint256 root = ComputeBlockTxMerkleRoot(block, &mutated);
        uint256 witness_root = ComputeBlockWitnessMerkleRoot(block);
        benchmark::DoNotOptimize(root);
        benchmark::DoNotOptimize(witness_root);
    }
    SetBytes(state, bytes.size());
}
BENCHMARK(BlockReadAndRoots)->Unit(benchmark::kMicrosecond);

void BlockWrite(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto& bytes = BlockBytes();
    SpanReader reader{bytes};
    CBlock block;
    reader >> TX_FORM_WITNESS(block);
    DataStream s;
    for (auto _ : state) {
        s.clear();
        s.reserve(bytes.size());
        s << TX_FORM_WITNESS(block);
        benchmark::DoNotOptimize(s.data());
    }
    SetBytes(state, bytes.size());
}
BENCHMARK(BlockWrite)->Unit(benchmark::kMicrosecond);

void BlockBytesMemcpy(benchmark::State& state)
{
    const auto& bytes = BlockBytes();
    std::vector<std::byte> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes.size());
}
BENCHMARK(BlockBytesMemcpy)->Unit(benchmark::kMicrosecond);

void BlockBytesSha256(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto& bytes = BlockBytes();
    unsigned char out[32];
    for (auto _ : state) {
        Sha256Hasher().Append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Digest(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, bytes.size());
}
BENCHMARK(BlockBytesSha256)->Unit(benchmark::kMicrosecond);

} // namespace
