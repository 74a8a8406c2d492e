// Miniscript from outside input: decoding a full-size P2WSH script and a
// 100,000-byte tapscript, beside splitting the same bytes into operations
// (which decoding starts with); and satisfying multi_a(500 of 999) and
// thresh(500) over 999 children with every signature at hand, beside
// copying the chosen witness elements once.
#include <common/script/miniscript.h>
#include <common/script/miniscript_decode.h>
#include <common/script/miniscript_satisfy.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using miniscript::Availability;
using miniscript::Fragment;
using miniscript::MiniscriptContext;

/** Distinct keys from their index: 02 || index || filler (P2WSH) or the 32
 *  bytes alone (tapscript). Decoding does not check the points. */
Bytes KeyBytesOf(size_t i, bool tapscript)
{
    Bytes key(32, 0x5c);
    // Only the low 16 bits of the index are stored, low byte first: 999 (0x03e7) gives e7 03.
    // Indices from 65,536 up would repeat earlier keys.
    key[0] = static_cast<unsigned char>(i);
    key[1] = static_cast<unsigned char>(i >> 8);
    if (!tapscript) key.insert(key.begin(), 0x02);
    return key;
}

template<typename KeyT> struct BenchContext
{
    using Key = KeyT;
    // The key type alone picks the context: x-only keys mean tapscript, any other key type P2WSH.
    // MsContext and the key length that KeyFromBytes accepts both follow from it.
    static constexpr bool TAP = std::is_same_v<Key, XOnlyPubKey>;
    std::map<Key, Bytes> sigs;

    MiniscriptContext MsContext() const
    {
        return TAP ? MiniscriptContext::TAPSCRIPT : MiniscriptContext::P2WSH;
    }
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        // Checked before the key is built, so bytes of the wrong length make the conversion fail
        // instead of giving a key of the other kind.
        if (bytes.size() != (TAP ? 32u : 33u)) return std::nullopt;
        return Key{bytes};
    }
    // No hash can be traced back to a key here. The scripts built below carry their keys in full,
    // so none of them depends on this lookup.
    std::optional<Key> KeyFromKeyHash(std::span<const unsigned char>) const { return std::nullopt; }
    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }
    Bytes KeyBytes(const Key& key) const { return Bytes(key.begin(), key.end()); }
    Bytes KeyHash(const Key&) const { return Bytes(20, 0); }

    Availability Sign(const Key& key, Bytes& sig) const
    {
        // With no signature stored for the key, the answer is NO and sig is left as the caller
        // passed it.
        const auto it = sigs.find(key);
        if (it == sigs.end()) return Availability::NO;
        sig = it->second;
        return Availability::YES;
    }
    bool CheckOlder(uint32_t) const { return true; }
    bool CheckAfter(uint32_t) const { return true; }
    Availability LookupSha256Preimage(const Bytes&, Bytes& p) const
    {
        // The same 32 bytes answer every hash, without any comparison. The two satisfaction
        // benchmarks hold only key checks, so no result rests on this value.
        p = Bytes(32, 1);
        return Availability::YES;
    }
    Availability LookupHash256Preimage(const Bytes&, Bytes&) const { return Availability::NO; }
    Availability LookupRipemd160Preimage(const Bytes&, Bytes&) const { return Availability::NO; }
    Availability LookupHash160Preimage(const Bytes&, Bytes&) const { return Availability::NO; }
};

template<typename Key> using NodeT = miniscript::Node<Key>;

template<typename Key> NodeT<Key> Wrap(Fragment f, NodeT<Key> x)
{
    constexpr auto ctx = BenchContext<Key>::TAP ? MiniscriptContext::TAPSCRIPT : MiniscriptContext::P2WSH;
    std::vector<NodeT<Key>> subs;
    // The child is moved in with push_back because a braced initializer list would copy it, and
    // with it the whole subtree.
    subs.push_back(std::move(x));
    return NodeT<Key>(ctx, f, std::move(subs));
}

/** and_v(and_v(...,v:X),pk(last)) over a cycle of v:pk, v:sha256 and
 *  v:older parts, as long as fits in max_size. */
template<typename Key> CScript MixedScript(size_t max_size)
{
    constexpr bool tap = BenchContext<Key>::TAP;
    constexpr auto ctx = tap ? MiniscriptContext::TAPSCRIPT : MiniscriptContext::P2WSH;
    const auto pk = [&](size_t i) {
        return Wrap<Key>(Fragment::WRAP_C,
                         NodeT<Key>(ctx, Fragment::PK_K, std::vector<Key>{Key{KeyBytesOf(i, tap)}}));
    };
    const auto part = [&](size_t i) {
        // Every part is wrapped in v: because the left side of and_v must leave nothing on the
        // stack. For example i = 4 gives 4 % 3 = 1, a sha256 of 32 bytes 0x04, and i = 5 gives
        // older(1005).
        switch (i % 3) {
        case 0:
            return Wrap<Key>(Fragment::WRAP_V, pk(i));
        case 1:
            return Wrap<Key>(Fragment::WRAP_V,
                             NodeT<Key>(ctx, Fragment::SHA256, Bytes(32, static_cast<unsigned char>(i))));
        default:
            return Wrap<Key>(Fragment::WRAP_V,
                             NodeT<Key>(ctx, Fragment::OLDER, static_cast<uint32_t>(1000 + i)));
        }
    };
    NodeT<Key> spine = part(0);
    size_t i = 1;
    // The longest part, v:sha256, takes 39 bytes and the closing pk at most 35; and_v itself adds
    // none. The sum therefore leaves room for both: with max_size 3600 the last pass starts at
    // 3525 bytes or fewer, ends at 3564 or fewer, and the closing pk brings the script to at most
    // 3599.
    while (spine.ScriptSize() + 40 + 35 <= max_size) {
        std::vector<NodeT<Key>> subs;
        subs.push_back(std::move(spine));
        subs.push_back(part(i++));
        // The spine was moved from above and must be assigned again before the loop condition
        // reads its size. Each pass puts the old spine on the left, so the tree grows one level
        // deeper per part.
        spine = NodeT<Key>(ctx, Fragment::AND_V, std::move(subs));
    }
    std::vector<NodeT<Key>> subs;
    subs.push_back(std::move(spine));
    // The closing pk has no v: wrapper, since a complete script must leave its result on the
    // stack. Its index is the first one that no part has used.
    subs.push_back(pk(i));
    const NodeT<Key> root(ctx, Fragment::AND_V, std::move(subs));
    const BenchContext<Key> bctx;
    CScript script = root.ToScript(bctx);
    // One trial decode here means that the timed loops, which don't look at their result, can't
    // end up measuring an early failure.
    if (!miniscript::internal::NodeFromScript(script, bctx)) std::abort();
    return script;
}

template<typename Key> void DecodeScript(benchmark::State& state, size_t max_size)
{
    const CScript script = MixedScript<Key>(max_size);
    const BenchContext<Key> ctx;
    for (auto _ : state) {
        auto node = miniscript::internal::NodeFromScript(script, ctx);
        benchmark::DoNotOptimize(node);
    }
    // The real length is reported because the script usually ends somewhat short of max_size.
    state.counters["bytes"] = static_cast<double>(script.size());
}

template<typename Key> void SplitScript(benchmark::State& state, size_t max_size)
{
    // Building is deterministic, so the same key type and max_size give the very bytes that
    // DecodeScript times, and the two figures can be compared directly.
    const CScript script = MixedScript<Key>(max_size);
    for (auto _ : state) {
        auto ops = miniscript::internal::SplitScriptOpcodes(script);
        benchmark::DoNotOptimize(ops);
    }
    state.counters["bytes"] = static_cast<double>(script.size());
}

void DecodeP2wsh3600(benchmark::State& state) { DecodeScript<CPubKey>(state, 3600); }
void SplitP2wsh3600(benchmark::State& state) { SplitScript<CPubKey>(state, 3600); }
void DecodeTapscript100k(benchmark::State& state) { DecodeScript<XOnlyPubKey>(state, 100000); }
void SplitTapscript100k(benchmark::State& state) { SplitScript<XOnlyPubKey>(state, 100000); }
BENCHMARK(DecodeP2wsh3600);
BENCHMARK(SplitP2wsh3600);
BENCHMARK(DecodeTapscript100k);
BENCHMARK(SplitTapscript100k);

/** n tapscript keys, each with a 64-byte signature at hand. */
struct Signers
{
    std::vector<XOnlyPubKey> keys;
    BenchContext<XOnlyPubKey> ctx;
    explicit Signers(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            keys.emplace_back(KeyBytesOf(i, true));
            // The fill byte wraps after 255, so signatures repeat among the keys. That does no
            // harm, as they are only looked up and copied here.
            ctx.sigs[keys.back()] = Bytes(64, static_cast<unsigned char>(i));
        }
    }
};

constexpr size_t N = 999;
constexpr uint32_t K = 500;

void SatisfyMultiA(benchmark::State& state)
{
    const Signers signers{N};
    const NodeT<XOnlyPubKey> node(MiniscriptContext::TAPSCRIPT, Fragment::MULTI_A, signers.keys, K);
    for (auto _ : state) {
        const auto result = node.ProduceInput(signers.ctx);
        auto witness = result.sat.stack.ToVector();
        // Each key takes one witness element, a signature or an empty one, so the count is N = 999
        // and not K = 500.
        if (witness.size() != N) std::abort();
        benchmark::DoNotOptimize(witness);
    }
}
BENCHMARK(SatisfyMultiA)->Unit(benchmark::kMillisecond);

void SatisfyThresh(benchmark::State& state)
{
    const Signers signers{N};
    std::vector<NodeT<XOnlyPubKey>> subs;
    for (size_t i = 0; i < N; ++i) {
        auto pk = Wrap<XOnlyPubKey>(Fragment::WRAP_C,
                                    NodeT<XOnlyPubKey>(MiniscriptContext::TAPSCRIPT, Fragment::PK_K,
                                                       std::vector<XOnlyPubKey>{signers.keys[i]}));
        // The first child runs on its own, while each later one finds the running count above its
        // signature. The s: wrapper swaps the two, so every child but the first needs it.
        subs.push_back(i == 0 ? std::move(pk) : Wrap<XOnlyPubKey>(Fragment::WRAP_S, std::move(pk)));
    }
    const NodeT<XOnlyPubKey> node(MiniscriptContext::TAPSCRIPT, Fragment::THRESH, std::move(subs), K);
    for (auto _ : state) {
        const auto result = node.ProduceInput(signers.ctx);
        auto witness = result.sat.stack.ToVector();
        // The size alone would not show that the threshold can be met, so availability is checked
        // as well.
        if (witness.size() != N || result.sat.available != Availability::YES) std::abort();
        benchmark::DoNotOptimize(witness);
    }
}
BENCHMARK(SatisfyThresh)->Unit(benchmark::kMillisecond);

/** The floor of both: the chosen witness (500 signatures, 499 empty
 *  elements) copied once. */
void CopyChosenWitness(benchmark::State& state)
{
    std::vector<Bytes> chosen;
    for (size_t i = 0; i < N; ++i)
        chosen.push_back(i < K ? Bytes(64, static_cast<unsigned char>(i)) : Bytes{});
    for (auto _ : state) {
        std::vector<Bytes> copy = chosen;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(CopyChosenWitness)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

/** thresh(1,0,a:0,...,a:0) with n children, 4 bytes a child: its figures
 *  take tables quadratic in n to compute when it is decoded. */
void DecodeWideThresh(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    CScript script;
    // This is the first child, which has neither a: wrapper nor OP_ADD; the loop therefore starts
    // at 1. The script comes to 4n - 1 bytes: n = 3 gives 1 + 2 * 4 + 2 = 11.
    script << OP_0;
    for (size_t i = 1; i < n; ++i)
        script << OP_TOALTSTACK << OP_0 << OP_FROMALTSTACK << OP_ADD;
    script << OP_1 << OP_EQUAL;
    // Tapscript is needed for the size: even n = 1000 makes 3,999 bytes, more than the 3,600 used
    // for P2WSH above.
    const BenchContext<XOnlyPubKey> ctx;
    for (auto _ : state) {
        auto node = miniscript::internal::NodeFromScript(script, ctx);
        if (!node) std::abort();
        benchmark::DoNotOptimize(node);
    }
    state.counters["bytes"] = static_cast<double>(script.size());
}
// Going from 10,000 to 80,000 children makes the script 8 times longer but a quadratic table 64
// times larger, so the steps show which cost dominates.
BENCHMARK(DecodeWideThresh)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

} // namespace
