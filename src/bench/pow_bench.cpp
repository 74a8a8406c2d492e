// Proof-of-work rules on the hot paths of header validation: the target
// check of every header, the ASERT target of the next block, and the
// interval retarget, beside the plain compact decoding they build on.
#include <consensus/arith/arith_uint256.h>
#include <consensus/chain/chain.h>
#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <common/pow/asert.h>
#include <consensus/primitives/block.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>

namespace {

// The benchmarks take their consensus rules from these shared parameter sets, built once before
// any timing. The simpler ones time a single check or calculation, while the next-work ones first
// build a linked chain of index entries and then repeatedly ask for the target after its tip.
const std::unique_ptr<const CChainParams> MAIN{CChainParams::MakeMain({})};
const std::unique_ptr<const CChainParams> TESTNET{CChainParams::MakeTestNet({})};

void CompactDecode(benchmark::State& state)
{
    uint32_t bits{0x1d03a112};
    for (auto _ : state) {
        arith_uint256 n;
        n.SetCompactBits(bits);
        benchmark::DoNotOptimize(n);
        // Flipping the lowest bit alternates between two encodings, so the decoding cannot be
        // reduced to one precomputed result.
        bits ^= 1;
    }
}
BENCHMARK(CompactDecode);

void CheckProofOfWorkHeader(benchmark::State& state)
{
    const Consensus::Params& params{MAIN->GetConsensus()};
    CBlockHeader header{MAIN->GenesisBlock().GetBlockHeader()};
    for (auto _ : state) {
        // A changed nonce makes every iteration hash a different header, so hashing is part of
        // this time, unlike in the hash-only benchmark.
        ++header.nNonce;
        benchmark::DoNotOptimize(CheckProofOfWork(header.GetHash(), header.nBits, params));
    }
}
BENCHMARK(CheckProofOfWorkHeader);

void CheckProofOfWorkHashOnly(benchmark::State& state)
{
    const Consensus::Params& params{MAIN->GetConsensus()};
    const uint256 hash{MAIN->GenesisBlock().GetHash()};
    for (auto _ : state)
        benchmark::DoNotOptimize(CheckProofOfWorkCore(hash, 0x1d03a112, params));
}
BENCHMARK(CheckProofOfWorkHashOnly);

void AsertTarget(benchmark::State& state)
{
    arith_uint256 ref;
    ref.SetCompactBits(0x1d03a112);
    const arith_uint256 limit{UintToArith256(MAIN->GetConsensus().pow_limit)};
    int64_t time_diff{600};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeAsertTarget(ref, 600, time_diff, 0, limit, 172800));
        // Varies the input with both signs: 600 becomes 16545 - 200000 = -183455, and the next
        // value is -271840. The remainder keeps the sign of its dividend, so values stay between
        // -599999 and 199999.
        time_diff = (time_diff * 7 + 12345) % 400000 - 200000;
    }
}
BENCHMARK(AsertTarget);

//! A chain of `length` entries 600 seconds apart with `bits`.
std::deque<CBlockIndex> MakeChain(int length, uint32_t time, uint32_t bits)
{
    // Growing a deque at its end leaves existing elements in place, so the stored pprev pointers
    // stay valid; a growing vector could move them.
    std::deque<CBlockIndex> chain;
    for (int h = 0; h < length; ++h) {
        CBlockIndex& e{chain.emplace_back()};
        e.nHeight = h;
        e.nTime = time + 600 * static_cast<uint32_t>(h);
        e.nBits = bits;
        e.pprev = h > 0 ? &chain[h - 1] : nullptr;
        // The skip pointer is found through the height and the previous entry, so both have to be
        // set first.
        e.SetSkipPointer();
    }
    return chain;
}

void NextWorkAsert(benchmark::State& state)
{
    const auto chain{MakeChain(100000, MAIN->GenesisBlock().nTime, 0x1d03a112)};
    CBlockHeader next;
    next.nTime = chain.back().nTime + 600;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeNextWorkRequired(&chain.back(), next, MAIN->GetConsensus()));
    }
}
BENCHMARK(NextWorkAsert);

void NextWorkIntervalRetarget(benchmark::State& state)
{
    // Heights run from 0 to 2015, so the block asked for has height 2016, just after a full
    // interval of 2016 blocks.
    const auto chain{MakeChain(2016, 1296688602, 0x1c0ffff0)};
    CBlockHeader next;
    next.nTime = chain.back().nTime + 600;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeNextWorkRequired(&chain.back(), next, TESTNET->GetConsensus()));
    }
}
BENCHMARK(NextWorkIntervalRetarget);

void BuildMainNetwork(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CChainParams::MakeMain({}));
}
BENCHMARK(BuildMainNetwork);

} // namespace
