// Key expressions of descriptors against the landed key operations under
// them: deriving a ranged extended key from a warm cache against the bare
// child derivations, parsing an extended key with a path against decoding the
// key and reading the steps alone, and a ranged musig() against the
// aggregations it performs.
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/keys/musig.h>
#include <common/script/descriptor_cache.h>
#include <common/script/pubkey_parse.h>
#include <common/script/pubkey_provider.h>
#include <common/script/signingprovider.h>
#include <crypto/hash/sha256.h>
#include <util/strings/keypath.h>
#include <util/strings/string.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int POSITIONS = 1000;

// Published extended public keys (main-network prefixes).
const std::string XPUB_A = "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8Yt"
                           "GqsefD265TMg7usUDFdp6W1EGMcet8";
const std::string XPUB_B = "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc"
                           "4a6mr8BDzTJY47LJhkJ8UB7WEGuduB";
const std::string XPUB_C = "xpub661MyMwAqRbcEZVB4dScxMAdx6d4nFc9nvyvH3v4gJL378CSRZiYmhRoP7mBy6gSPSCYk6SzXPTf3"
                           "ND1cZAceL7SfJ1Z3GC8vBgp2epUt13";

void SetUp()
{
    static const bool once = [] {
        SelectSha256Implementation(PermitSse4 | PermitAvx2 | PermitShaExt);
        if (GetSigningContext() == nullptr) StartSigningContext();
        SelectChainParams(ChainType::Main);
        return true;
    }();
    (void)once;
}

std::unique_ptr<PubkeyProvider> ParseOne(const std::string& text, ParseScriptContext ctx)
{
    uint32_t counter = 0;
    FlatSigningProvider out;
    std::string error;
    auto keys = ParsePubkey(counter, std::span<const char>{text.data(), text.size()}, ctx, out, error);
    if (keys.size() != 1) std::abort();
    return std::move(keys[0]);
}

ExtPubKey Child(const ExtPubKey& parent, uint32_t n)
{
    ExtPubKey child;
    if (!parent.DeriveChild(child, n)) std::abort();
    return child;
}

// Expands key at 1,000 positions from a cache warmed by one expansion, each
// position with a fresh out provider, as a wallet expands its descriptor.
void RunFromWarmCache(benchmark::State& state, const PubkeyProvider& key)
{
    const FlatSigningProvider nothing;
    DescriptorCache cache;
    FlatSigningProvider warm;
    if (!key.GetPubKey(0, nothing, warm, nullptr, &cache)) std::abort();
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            FlatSigningProvider out;
            benchmark::DoNotOptimize(key.GetPubKey(pos, nothing, out, &cache, nullptr));
        }
    }
}

// 1,000 positions of [fp/84h/0h/0h]xpub/0/* from a warm cache, as a wallet
// expands its descriptor; each position gets a fresh out provider.
void KeyExprGetPubKeyWarmCache(benchmark::State& state)
{
    SetUp();
    const auto key = ParseOne("[d34db33f/84h/0h/0h]" + XPUB_A + "/0/*", ParseScriptContext::P2WPKH);
    RunFromWarmCache(state, *key);
}
BENCHMARK(KeyExprGetPubKeyWarmCache)->Unit(benchmark::kMillisecond);

/** The anchor: the 1,000 child derivations from the cached parent alone. */
void ExtPubKeyDeriveChild1000(benchmark::State& state)
{
    SetUp();
    const ExtPubKey parent = Child(ParseExtPubKey(XPUB_A), 0);
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            ExtPubKey child;
            benchmark::DoNotOptimize(parent.DeriveChild(child, pos));
        }
    }
}
BENCHMARK(ExtPubKeyDeriveChild1000)->Unit(benchmark::kMillisecond);

const std::string FIVE_STEPS = XPUB_A + "/1/2h/3/4'/5";

void KeyExprParseFiveSteps(benchmark::State& state)
{
    SetUp();
    for (auto _ : state) {
        uint32_t counter = 0;
        FlatSigningProvider out;
        std::string error;
        auto keys = ParsePubkey(counter, std::span<const char>{FIVE_STEPS.data(), FIVE_STEPS.size()},
                                ParseScriptContext::TOP, out, error);
        if (keys.size() != 1) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(keys.data());
    }
}
BENCHMARK(KeyExprParseFiveSteps);

/** The anchor: decoding the extended key and reading the five steps. */
void ParseExtPubKeyAndSteps(benchmark::State& state)
{
    SetUp();
    for (auto _ : state) {
        const auto items = SplitText<std::span<const char>>(FIVE_STEPS, "/");
        const ExtPubKey xpub = ParseExtPubKey(std::string{items[0].begin(), items[0].end()});
        if (!xpub.pubkey.IsValid()) state.SkipWithError("decode failed");
        std::vector<uint32_t> path;
        for (size_t i = 1; i < items.size(); ++i) {
            const auto step = ParseKeyPathElement(items[i]);
            if (!step) state.SkipWithError("step failed");
            path.push_back(step->first | (step->second ? HARDENED_BIT : 0));
        }
        benchmark::DoNotOptimize(path.data());
        benchmark::DoNotOptimize(xpub.pubkey.data());
    }
}
BENCHMARK(ParseExtPubKeyAndSteps);

/** musig() of three ranged participants over 1,000 positions: three child
 *  derivations and one aggregation at each. */
void KeyExprMuSigRangedParticipants(benchmark::State& state)
{
    SetUp();
    const auto key =
        ParseOne("musig(" + XPUB_A + "/0/*," + XPUB_B + "/0/*," + XPUB_C + "/0/*)", ParseScriptContext::P2TR);
    const FlatSigningProvider nothing;
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            FlatSigningProvider out;
            benchmark::DoNotOptimize(key->GetPubKey(pos, nothing, out));
        }
    }
}
BENCHMARK(KeyExprMuSigRangedParticipants)->Unit(benchmark::kMillisecond);

/** The same with the participants' parents cached, as a wallet expands:
 *  one child derivation per participant and one aggregation a position. */
void KeyExprMuSigRangedParticipantsWarmCache(benchmark::State& state)
{
    SetUp();
    const auto key =
        ParseOne("musig(" + XPUB_A + "/0/*," + XPUB_B + "/0/*," + XPUB_C + "/0/*)", ParseScriptContext::P2TR);
    RunFromWarmCache(state, *key);
}
BENCHMARK(KeyExprMuSigRangedParticipantsWarmCache)->Unit(benchmark::kMillisecond);

/** The anchor: 1,000 aggregations of the same positions' keys (derived
 *  beforehand, sorted as the expression sorts them). */
void MuSigAggregate1000(benchmark::State& state)
{
    SetUp();
    std::vector<std::vector<CPubKey>> keys;
    for (int pos = 0; pos < POSITIONS; ++pos) {
        std::vector<CPubKey> at;
        for (const std::string* x : {&XPUB_A, &XPUB_B, &XPUB_C}) {
            at.push_back(Child(Child(ParseExtPubKey(*x), 0), pos).pubkey);
        }
        std::sort(at.begin(), at.end());
        keys.push_back(std::move(at));
    }
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos)
            benchmark::DoNotOptimize(AggregateMuSig2Pubkeys(keys[pos]));
    }
}
BENCHMARK(MuSigAggregate1000)->Unit(benchmark::kMillisecond);

/** musig() with a ranged derivation of the aggregate over 1,000 positions
 *  from a warm cache: the aggregate is made once, each position is one child
 *  derivation of the synthetic key. */
void KeyExprMuSigRangedAggregate(benchmark::State& state)
{
    SetUp();
    const auto key =
        ParseOne("musig(" + XPUB_A + "," + XPUB_B + "," + XPUB_C + ")/0/*", ParseScriptContext::P2TR);
    RunFromWarmCache(state, *key);
}
BENCHMARK(KeyExprMuSigRangedAggregate)->Unit(benchmark::kMillisecond);

} // namespace
