// Merkle blocks. Any bytes either fail to read or give a merkle block that
// writes back to the same bytes, and whose walk either fails (zero root) or
// yields one rising, in-range position per match. A tree built over distinct
// ids with any match pattern walks back to the block's merkle root and to
// exactly the matched ids.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/serialize_checks.h>

#include <consensus/chain/merkleblock.h>
#include <consensus/rules/merkle.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>

#include <vector>

namespace {

void CheckWire(std::span<const uint8_t> bytes)
{
    auto read = fuzz::ReadPrefix<MerkleBlock>(bytes, [](SpanReader& r, MerkleBlock& b) { r >> b; });
    if (!read) return;
    auto& [block, used] = *read;
    DataStream again;
    again << block;
    FUZZ_CHECK(fuzz::SameBytes(again, bytes, used));

    std::vector<Txid> matches;
    std::vector<uint32_t> positions;
    const uint256 root = block.tree.ExtractMatches(matches, positions);
    if (root.IsNull()) return;
    FUZZ_CHECK(matches.size() == positions.size());
    FUZZ_CHECK(matches.size() <= block.tree.nTotalTx);
    for (size_t i = 0; i < positions.size(); ++i) {
        FUZZ_CHECK(positions[i] < block.tree.nTotalTx);
        if (i > 0) FUZZ_CHECK(positions[i] > positions[i - 1]);
    }
}

void CheckBuilt(fuzz::Input& in)
{
    const uint32_t count = in.Range<uint32_t>(1, 300);
    const uint32_t seed = in.Integral<uint32_t>();
    std::vector<Txid> ids;
    std::vector<uint256> leaves;
    std::vector<bool> match;
    for (uint32_t i = 0; i < count; ++i) {
        HashWriter h;
        h << seed << i;
        leaves.push_back(h.GetHash());
        ids.push_back(Txid::FromUint256(leaves.back()));
        match.push_back(in.Bool());
    }
    DataStream wire;
    wire << PartialMerkleTree{ids, match};
    PartialMerkleTree tree;
    wire >> tree;
    std::vector<Txid> matches;
    std::vector<uint32_t> positions;
    FUZZ_CHECK(tree.ExtractMatches(matches, positions) == ComputeMerkleRoot(leaves));
    std::vector<Txid> expected;
    std::vector<uint32_t> expected_positions;
    for (uint32_t i = 0; i < count; ++i) {
        if (match[i]) expected.push_back(ids[i]), expected_positions.push_back(i);
    }
    FUZZ_CHECK(matches == expected);
    FUZZ_CHECK(positions == expected_positions);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckWire({data, size});
    fuzz::Input in{data, size};
    CheckBuilt(in);
    return 0;
}
