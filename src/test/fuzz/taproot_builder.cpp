// Taproot trees from untrusted shapes: after every addition the builder is
// complete exactly when ValidDepths accepts the depths so far; a complete
// tree's control blocks prove its root under its output key, its leaf tuples
// rebuild the same output key, and a tree of all-tracked leaves is
// reconstructed from its spend data with the same leaves.
//
// Input: three bytes per addition: the depth (taken modulo 131, so 129 and
// 130 stand for depths out of range), flags (bit 0 hidden node, bit 1 leave
// untracked, bit 2 reuse one script) and the leaf version (bit 0 cleared).
#include <test/fuzz/util/fuzz.h>

#include <common/script/taproot.h>
#include <common/script/taproot_tree.h>
#include <consensus/script/interpreter.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

// The x coordinate of the generator: a valid internal key.
const XOnlyPubKey INTERNAL_KEY{std::vector<unsigned char>{
    0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62, 0x95, 0xce, 0x87, 0x0b, 0x07,
    0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98}};

using Leaf = std::tuple<int, std::vector<unsigned char>, int>;

void CheckFinished(const TaprootBuilder& builder, const std::vector<Leaf>& tracked, bool plain)
{
    const TaprootSpendData spd = builder.BuildSpendData();
    FUZZ_CHECK(spd.internal_key == INTERNAL_KEY);
    const bool has_root = !spd.merkle_root.IsNull();
    FUZZ_CHECK(builder.OutputKey().IsFullyValid());

    size_t blocks = 0;
    for (const auto& [leaf, controls] : spd.scripts) {
        const uint256 leaf_hash = TapLeafHash(static_cast<unsigned char>(leaf.second), leaf.first);
        for (const auto& control : controls) {
            ++blocks;
            FUZZ_CHECK(control.size() >= TAPROOT_CONTROL_BASE_SIZE &&
                       control.size() <= TAPROOT_CONTROL_MAX_SIZE);
            FUZZ_CHECK((control[0] & TAPROOT_LEAF_MASK) == leaf.second);
            FUZZ_CHECK(TaprootMerkleRootFromPath(control, leaf_hash) == spd.merkle_root);
            FUZZ_CHECK(
                builder.OutputKey().MatchesTapTweak(INTERNAL_KEY, &spd.merkle_root, (control[0] & 1) != 0));
        }
    }
    FUZZ_CHECK(blocks <= tracked.size());

    const auto tuples = builder.ListLeafTuples();
    FUZZ_CHECK(tuples.size() == tracked.size());
    if (!plain) return;

    // Every leaf tracked, nothing hidden: the tuples rebuild the tree's
    // mirror image, with the same output key.
    TaprootBuilder again;
    for (const auto& [depth, version, script] : tuples)
        again.AddLeaf(depth, script, version, true);
    FUZZ_CHECK(again.IsComplete());
    again.Finish(INTERNAL_KEY);
    FUZZ_CHECK(again.OutputKey() == builder.OutputKey());

    const auto back = ReconstructTaprootTree(spd, builder.OutputKey());
    if (!has_root) FUZZ_CHECK(back && back->empty());
    if (!back) return;
    // Whatever comes back is a complete tree with the same root.
    TaprootBuilder rebuilt;
    std::vector<int> depths;
    for (const auto& [depth, script, version] : *back) {
        depths.push_back(depth);
        rebuilt.AddLeaf(depth, script, version, true);
    }
    FUZZ_CHECK(TaprootBuilder::ValidDepths(depths));
    FUZZ_CHECK(rebuilt.IsComplete());
    rebuilt.Finish(INTERNAL_KEY);
    FUZZ_CHECK(rebuilt.OutputKey() == builder.OutputKey());
    std::vector<Leaf> sorted_back = *back;
    std::vector<Leaf> sorted_tracked = tracked;
    std::sort(sorted_back.begin(), sorted_back.end());
    std::sort(sorted_tracked.begin(), sorted_tracked.end());
    FUZZ_CHECK(sorted_back == sorted_tracked);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    TaprootBuilder builder;
    std::vector<int> depths;
    std::vector<Leaf> tracked;
    bool plain = true; // every leaf tracked, no hidden node
    while (!in.Empty()) {
        const int depth = in.Integral<uint8_t>() % 131;
        const uint8_t flags = in.Integral<uint8_t>();
        const int version = in.Integral<uint8_t>() & TAPROOT_LEAF_MASK;
        std::vector<int> with = depths;
        with.push_back(depth);
        if (static_cast<size_t>(depth) > TAPROOT_CONTROL_MAX_NODE_COUNT) {
            // Out of range: refused by the check, and never given to a
            // builder that could still use it.
            FUZZ_CHECK(!TaprootBuilder::ValidDepths(with));
            continue;
        }
        depths = std::move(with);
        if (flags & 1) {
            uint256 hash;
            hash.data()[0] = flags;
            hash.data()[1] = static_cast<uint8_t>(depths.size());
            builder.AddHiddenNode(depth, hash);
            plain = false;
        } else {
            std::vector<unsigned char> script{0x51};
            if (!(flags & 4)) {
                script.push_back(static_cast<uint8_t>(depths.size()));
                script.push_back(static_cast<uint8_t>(depths.size() >> 8));
            }
            const bool track = !(flags & 2);
            builder.AddLeaf(depth, script, version, track);
            if (track) tracked.emplace_back(depth, script, version);
            if (!track) plain = false;
        }
        FUZZ_CHECK(builder.IsComplete() == TaprootBuilder::ValidDepths(depths));
    }
    if (builder.IsComplete()) {
        builder.Finish(INTERNAL_KEY);
        CheckFinished(builder, tracked, plain);
        // Every leaf tracked and nothing hidden: the tree is always
        // recovered, scripts reused or not.
        if (plain)
            FUZZ_CHECK(ReconstructTaprootTree(builder.BuildSpendData(), builder.OutputKey()).has_value());
    }
    return 0;
}
