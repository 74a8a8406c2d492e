// Descriptors against the landed operations under them: a ranged wpkh()
// expanded from a warm cache against the bare derivations and key hashes; a
// ranged tr() with eight leaves against the derivations, tagged hashes and
// tweaks it performs; parsing a 999-key multi_a() against parsing its keys
// alone; and inference of mixed scripts against classifying them.
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_cache.h>
#include <common/script/pubkey_parse.h>
#include <common/script/signingprovider.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/solver.h>
#include <consensus/serialize/hash.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <util/strings/strencodings.h>

#include <bench/bench_keys.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

// Pairs descriptor work with a hand-written anchor that performs the underlying key, hash or
// script operations on the same inputs. Keys and descriptor texts derive from the one XPUB, and
// parsing happens before the timed loop unless parsing is what is measured. The expansion
// benchmarks share ExpandFromWarmCache, and the two inference benchmarks share the scripts made by
// Mixed. Each benchmark calls SetUp before it touches a key.
constexpr int POSITIONS = 1000;

const std::string XPUB = "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD"
                         "265TMg7usUDFdp6W1EGMcet8";

using bench_keys::Child;
using bench_keys::SetUp;


/** n distinct x-only keys in hex: children of the published key. */
std::vector<std::string> XOnlyKeys(size_t n)
{
    const ExtPubKey root = ParseExtPubKey(XPUB);
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) {
        const CPubKey key = Child(root, static_cast<uint32_t>(i)).pubkey;
        // Skips the leading parity byte of the 33-byte compressed key and keeps the 32-byte x
        // coordinate, 64 hex digits.
        keys.push_back(BytesToHex(std::span<const uint8_t>{key.data() + 1, 32}));
    }
    return keys;
}

// Aborts unless the text yields exactly one descriptor: the inputs are fixed, so anything else
// means that the benchmark itself is broken.
std::unique_ptr<Descriptor> ParseOne(const std::string& text)
{
    FlatSigningProvider out;
    std::string error;
    auto descs = ParseDescriptorString(text, out, error, false);
    if (descs.size() != 1) std::abort();
    return std::move(descs[0]);
}

void ExpandFromWarmCache(benchmark::State& state, const Descriptor& desc)
{
    DescriptorCache cache;
    std::vector<CScript> scripts;
    FlatSigningProvider warm;
    if (!desc.Expand(0, EMPTY_SIGNING_PROVIDER, scripts, warm, &cache)) std::abort();
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            // Fresh outputs for each position keep scripts and keys from accumulating over the
            // 1,000 expansions.
            std::vector<CScript> out_scripts;
            FlatSigningProvider out;
            if (!desc.ExpandFromCache(pos, cache, out_scripts, out)) state.SkipWithError("expand failed");
            benchmark::DoNotOptimize(out_scripts.data());
        }
    }
}

void DescriptorExpandWpkh1000(benchmark::State& state)
{
    SetUp();
    ExpandFromWarmCache(state, *ParseOne("wpkh(" + XPUB + "/0/*)"));
}
BENCHMARK(DescriptorExpandWpkh1000)->Unit(benchmark::kMillisecond);

/** The anchor: 1,000 child derivations from the cached parent and HASH160. */
void DeriveAndHash1601000(benchmark::State& state)
{
    SetUp();
    // The /0 step is taken once outside the loop, matching what the warm cache holds for the
    // descriptor.
    const ExtPubKey parent = Child(ParseExtPubKey(XPUB), 0);
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            const ExtPubKey child = Child(parent, static_cast<uint32_t>(pos));
            benchmark::DoNotOptimize(Hash160(std::span<const unsigned char>{child.pubkey.data(), 33}));
        }
    }
}
BENCHMARK(DeriveAndHash1601000)->Unit(benchmark::kMillisecond);

//! tr() of a ranged key over a balanced tree of eight pk() leaves.
std::string EightLeafTr()
{
    const std::vector<std::string> x = XOnlyKeys(8);
    // Depth-first: {{{0,1},{2,3}},{{4,5},{6,7}}}, written by appending only.
    std::string text{"tr("};
    text += XPUB;
    text += "/0/*,{{{";
    // The separator after leaf i closes as many braces as the tree needs there: "," after 0, "},{"
    // after 1, "," after 2, "}},{{" after 3, and the same pattern again up to 6. Leaf 7 leaves the
    // loop first, since 7 % 4 is 3 and would open another pair of subtrees.
    for (int i = 0; i < 8; ++i) {
        text += "pk(";
        text += x[i];
        text += ')';
        if (i == 7) break;
        text += i % 4 == 3 ? "}},{{" : i % 2 == 1 ? "},{" : ",";
    }
    text += "}}})";
    return text;
}

// Only the internal key is ranged; the eight leaf keys are the same at each position.
void DescriptorExpandTr8Leaves1000(benchmark::State& state)
{
    SetUp();
    ExpandFromWarmCache(state, *ParseOne(EightLeafTr()));
}
BENCHMARK(DescriptorExpandTr8Leaves1000)->Unit(benchmark::kMillisecond);

/** The anchor: per position one derivation, the eight leaf and seven branch
 *  hashes, and one tweak. */
void DeriveTapHashesTweak1000(benchmark::State& state)
{
    SetUp();
    const ExtPubKey parent = Child(ParseExtPubKey(XPUB), 0);
    std::vector<std::vector<unsigned char>> leaves;
    for (const std::string& key : XOnlyKeys(8)) {
        CScript script;
        // A pk() leaf as tapscript: a one-byte push opcode, the 32-byte key and OP_CHECKSIG, 34
        // bytes in all.
        script << HexToBytes(key) << OP_CHECKSIG;
        leaves.emplace_back(script.begin(), script.end());
    }
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            const ExtPubKey child = Child(parent, static_cast<uint32_t>(pos));
            std::vector<uint256> level;
            for (const auto& leaf : leaves)
                level.push_back(TapLeafHash(TAPSCRIPT_LEAF_VERSION, leaf));
            // Hashes neighbours together until one root is left: 8, 4, 2, 1 nodes, so 4 + 2 + 1 =
            // 7 branch hashes. Reading level[i + 1] needs an even count at each level, which eight
            // leaves give.
            while (level.size() > 1) {
                std::vector<uint256> next;
                for (size_t i = 0; i < level.size(); i += 2)
                    next.push_back(TapBranchHash(level[i], level[i + 1]));
                level = std::move(next);
            }
            const XOnlyPubKey internal{std::span<const unsigned char>{child.pubkey.data() + 1, 32}};
            // level[0] is now the Merkle root, which the tweak commits to along with the internal
            // key.
            benchmark::DoNotOptimize(internal.TweakForTaproot(&level[0]));
        }
    }
}
BENCHMARK(DeriveTapHashesTweak1000)->Unit(benchmark::kMillisecond);

// A function-local static is built on the first call, which comes after SetUp; a namespace-scope
// constant would derive its keys during static initialisation. Later calls return the same vector.
const std::vector<std::string>& Keys999()
{
    static const std::vector<std::string> keys = XOnlyKeys(999);
    return keys;
}

void DescriptorParseMultiA999(benchmark::State& state)
{
    SetUp();
    // Key 0 is used twice, as the internal key and as the first of the 999 in multi_a(), so the
    // text holds 1,000 key expressions.
    std::string text = "tr(" + Keys999()[0] + ",multi_a(500";
    for (const std::string& key : Keys999())
        text += "," + key;
    text += "))";
    for (auto _ : state) {
        FlatSigningProvider out;
        std::string error;
        auto descs = ParseDescriptorString(text, out, error, false);
        if (descs.size() != 1) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(descs.data());
    }
}
BENCHMARK(DescriptorParseMultiA999)->Unit(benchmark::kMillisecond);

/** The anchor: ParsePubkey of the same 999 keys (and the internal key). */
void ParsePubkey1000XOnly(benchmark::State& state)
{
    SetUp();
    for (auto _ : state) {
        FlatSigningProvider out;
        uint32_t counter = 0;
        std::string error;
        for (size_t i = 0; i < 1000; ++i) {
            // Follows the descriptor's order of keys: i = 0 is the internal key, i = 1 is key 0
            // again as the first in multi_a(), and i = 999 is key 998.
            const std::string& key = Keys999()[i == 0 ? 0 : i - 1];
            auto parsed = ParsePubkey(counter, std::span<const char>{key.data(), key.size()}, ParseScriptContext::P2TR,
                                      out, error);
            if (parsed.size() != 1) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(parsed.data());
        }
    }
}
BENCHMARK(ParsePubkey1000XOnly)->Unit(benchmark::kMillisecond);

/** 1,000 scripts of mixed kinds with a provider that explains them. */
struct MixedScripts
{
    std::vector<CScript> scripts;
    // Collects what the expansions of all the scripts put out, so one provider answers for any of
    // them.
    FlatSigningProvider provider;
};

const MixedScripts& Mixed()
{
    static const MixedScripts mixed = [] {
        MixedScripts m;
        // Each kind ranges under its own child of XPUB, and the multi() takes two, so no two
        // scripts share a key.
        const std::vector<std::string> kinds{"pkh(" + XPUB + "/0/*)", "wpkh(" + XPUB + "/1/*)",
                                             "sh(wpkh(" + XPUB + "/2/*))", "tr(" + XPUB + "/3/*)",
                                             "wsh(multi(1," + XPUB + "/4/*," + XPUB + "/5/*))"};
        for (int i = 0; i < POSITIONS; ++i) {
            // Kinds take turns, 200 scripts of each: i = 7 gives 7 % 5 = 2, the sh(wpkh()) form,
            // expanded at position 7.
            const auto desc = ParseOne(kinds[i % kinds.size()]);
            std::vector<CScript> scripts;
            if (!desc->Expand(i, EMPTY_SIGNING_PROVIDER, scripts, m.provider)) std::abort();
            m.scripts.push_back(scripts[0]);
        }
        return m;
    }();
    return mixed;
}

void DescriptorInferMixed1000(benchmark::State& state)
{
    SetUp();
    // Fetched before the loop so that building the scripts is not timed, and after SetUp because
    // building them parses keys.
    const MixedScripts& mixed = Mixed();
    for (auto _ : state) {
        for (const CScript& script : mixed.scripts)
            benchmark::DoNotOptimize(InferDescriptorFromScript(script, mixed.provider));
    }
}
BENCHMARK(DescriptorInferMixed1000)->Unit(benchmark::kMillisecond);

/** The anchor: ClassifyScript of the same scripts. */
void ClassifyMixed1000(benchmark::State& state)
{
    SetUp();
    const MixedScripts& mixed = Mixed();
    for (auto _ : state) {
        for (const CScript& script : mixed.scripts) {
            // A new vector for each script, so its allocations count towards the anchor.
            std::vector<std::vector<unsigned char>> solutions;
            benchmark::DoNotOptimize(ClassifyScript(script, solutions));
        }
    }
}
BENCHMARK(ClassifyMixed1000)->Unit(benchmark::kMillisecond);

} // namespace
