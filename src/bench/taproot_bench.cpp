// A balanced tree of 128 leaf scripts through the taproot builder (every
// leaf added and tracked, Finish, BuildSpendData), against the work it cannot
// avoid: its 128 leaf hashes, 127 branch hashes and the tweak hash, and, as a
// second anchor, those hashes with the output-key tweak of libsecp256k1.
#include <common/script/taproot.h>
#include <consensus/script/interpreter.h>
#include <crypto/hash/sha256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The node runs with the fastest SHA-256 the processor offers.
constexpr unsigned MASK_ALL = PermitSse4 | PermitAvx2 | PermitShaExt;
constexpr int DEPTH = 7;
constexpr size_t LEAVES = size_t{1} << DEPTH;

/** Key-and-checksig sized scripts, distinct for every leaf. */
std::vector<std::vector<unsigned char>> Scripts()
{
    std::mt19937_64 rng{128};
    std::vector<std::vector<unsigned char>> scripts(LEAVES, std::vector<unsigned char>(34));
    for (auto& s : scripts) {
        for (auto& b : s)
            b = static_cast<unsigned char>(rng());
        s.front() = 0x20;
        s.back() = 0xac;
    }
    return scripts;
}

XOnlyPubKey InternalKey()
{
    // The x coordinate of the generator.
    return XOnlyPubKey{std::vector<unsigned char>{
        0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62, 0x95, 0xce, 0x87, 0x0b, 0x07,
        0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98}};
}

/** The root by the hashes alone, level by level. */
uint256 RootByHashes(const std::vector<std::vector<unsigned char>>& scripts)
{
    std::vector<uint256> row(LEAVES);
    for (size_t i = 0; i < LEAVES; ++i)
        row[i] = TapLeafHash(TAPSCRIPT_LEAF_VERSION, scripts[i]);
    for (size_t n = LEAVES; n > 1; n /= 2) {
        for (size_t i = 0; i < n / 2; ++i)
            row[i] = TapBranchHash(row[2 * i], row[2 * i + 1]);
    }
    return row[0];
}

void TaprootBuilder128Leaves(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto scripts = Scripts();
    const XOnlyPubKey internal = InternalKey();
    for (auto _ : state) {
        TaprootBuilder builder;
        for (const auto& s : scripts)
            builder.AddLeaf(DEPTH, s, TAPSCRIPT_LEAF_VERSION, true);
        builder.Finish(internal);
        TaprootSpendData spd = builder.BuildSpendData();
        benchmark::DoNotOptimize(spd);
    }
    TaprootBuilder check;
    for (const auto& s : scripts)
        check.AddLeaf(DEPTH, s, TAPSCRIPT_LEAF_VERSION, true);
    check.Finish(internal);
    if (check.BuildSpendData().merkle_root != RootByHashes(scripts)) state.SkipWithError("roots differ");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEAVES));
}
BENCHMARK(TaprootBuilder128Leaves)->Unit(benchmark::kMicrosecond);

/** The anchor: the tagged hashes alone (tweak 0), or with the output-key
 *  tweak that Finish makes (tweak 1). */
void TaprootAnchor128Leaves(benchmark::State& state)
{
    SelectSha256Implementation(MASK_ALL);
    const auto scripts = Scripts();
    const XOnlyPubKey internal = InternalKey();
    const bool tweak = state.range(0) != 0;
    for (auto _ : state) {
        const uint256 root = RootByHashes(scripts);
        if (tweak) {
            auto output = internal.TweakForTaproot(&root);
            benchmark::DoNotOptimize(output);
        } else {
            uint256 tweak_hash = internal.TapTweakHash(&root);
            benchmark::DoNotOptimize(tweak_hash);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEAVES));
}
BENCHMARK(TaprootAnchor128Leaves)->ArgName("tweak")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
