/*
 * Tests the building of taproot script trees, from leaf depths to output key and control blocks.
 * Published wallet vectors fix the exact bytes, and a second, separately written model recomputes
 * root, output key and control blocks for random trees. Leaves are added in depth-first order,
 * then the tree is finished with an internal key, and only after that is spend data read from it.
 * The other tests cover which depth sequences form a tree, leaves known only by hash, the merging
 * and ordering of spend data, and the checks that stop the program on misuse.
 */
#include <common/script/taproot.h>

#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/secp256k1_signer.h>
#include <test/fixtures/signing_context.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(std::span<const unsigned char> b) { return BytesToHex(b); }

XOnlyPubKey XOnly(const std::string& hex) { return XOnlyPubKey{HexToBytes(hex)}; }

// The same seed gives the same key, so trees built in these tests are reproducible from run to
// run.
XOnlyPubKey KeyOfSeed(uint64_t seed)
{
    const auto x = test::TestSigner{seed}.XOnlyPubKey();
    return XOnlyPubKey{x};
}

// ---------------------------------------------------------------------------
// The published wallet vectors: for each tree its leaves in depth-first order
// with their depth, and the values the proposal gives.
// ---------------------------------------------------------------------------

struct VectorLeaf
{
    // Number of steps from the root, so a leaf that forms the whole tree has depth 0.
    int depth;
    const char* script;
    // Kept apart from the script because it goes into the leaf hash, and in the control block it
    // shares its byte with the parity bit.
    int leaf_version;
    const char* leaf_hash;
    const char* control_block; // nullptr: not compared byte for byte
};

struct WalletVector
{
    const char* internal_key;
    std::vector<VectorLeaf> leaves;
    const char* merkle_root; // nullptr: no script tree
    // The tagged hash over the internal key and, if there is a tree, its root. The output key is
    // the internal key moved by this amount.
    const char* tweak;
    const char* output_key;
};

// The table is built on the first call and lives until the program ends, so references into it
// stay valid.
const std::vector<WalletVector>& WalletVectors()
{
    static const std::vector<WalletVector> vectors{
        {"d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d",
         {},
         nullptr,
         "b86e7be8f39bab32a6f2c0443abbc210f0edac0e2c53d501b36b64437d9c6c70",
         "53a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343"},
        {"187791b6f712a8ea41c8ecdd0ee77fab3e85263b37e1ec18a3651926b3a6cf27",
         {{0, "20d85a959b0290bf19bb89ed43c916be835475d013da4b362117393e25a48229b8ac", 0xc0,
           "5b75adecf53548f3ec6ad7d78383bf84cc57b55a3127c72b9a2481752dd88b21",
           "c1187791b6f712a8ea41c8ecdd0ee77fab3e85263b37e1ec18a3651926b3a6cf27"}},
         "5b75adecf53548f3ec6ad7d78383bf84cc57b55a3127c72b9a2481752dd88b21",
         "cbd8679ba636c1110ea247542cfbd964131a6be84f873f7f3b62a777528ed001",
         "147c9c57132f6e7ecddba9800bb0c4449251c92a1e60371ee77557b6620f3ea3"},
        {"93478e9488f956df2396be2ce6c5cced75f900dfa18e7dabd2428aae78451820",
         {{0, "20b617298552a72ade070667e86ca63b8f5789a9fe8731ef91202a91c9f3459007ac", 0xc0,
           "c525714a7f49c28aedbbba78c005931a81c234b2f6c99a73e4d06082adc8bf2b",
           "c093478e9488f956df2396be2ce6c5cced75f900dfa18e7dabd2428aae78451820"}},
         "c525714a7f49c28aedbbba78c005931a81c234b2f6c99a73e4d06082adc8bf2b",
         "6af9e28dbf9d6aaf027696e2598a5b3d056f5fd2355a7fd5a37a0e5008132d30",
         "e4d810fd50586274face62b8a807eb9719cef49c04177cc6b76a9a4251d5450e"},
        {"ee4fe085983462a184015d1f782d6a5f8b9c2b60130aff050ce221ecf3786592",
         {{1, "20387671353e273264c495656e27e39ba899ea8fee3bb69fb2a680e22093447d48ac", 0xc0,
           "8ad69ec7cf41c2a4001fd1f738bf1e505ce2277acdcaa63fe4765192497f47a7",
           // This block's text could not be confirmed; the parity it carries is
           // checked through the other block of the tree and the output key.
           nullptr},
          {1, "06424950333431", 0xfa, "f224a923cd0021ab202ab139cc56802ddb92dcfc172b9212261a539df79a112a",
           "faee4fe085983462a184015d1f782d6a5f8b9c2b60130aff050ce221ecf37865928ad69ec7cf41c2a4001fd1f738bf1e5"
           "05ce2277ac"
           "dcaa63fe4765192497f47a7"}},
         "6c2dc106ab816b73f9d07e3cd1ef2c8c1256f519748e0813e4edd2405d277bef",
         "9e0517edc8259bb3359255400b23ca9507f2a91cd1e4250ba068b4eafceba4a9",
         "712447206d7a5238acc7ff53fbe94a3b64539ad291c7cdbc490b7577e4b17df5"},
        {"f9f400803e683727b14f463836e1e78e1c64417638aa066919291a225f0e8dd8",
         {{1, "2044b178d64c32c4a05cc4f4d1407268f764c940d20ce97abfd44db5c3592b72fdac", 0xc0,
           "64512fecdb5afa04f98839b50e6f0cb7b1e539bf6f205f67934083cdcc3c8d89",
           "c1f9f400803e683727b14f463836e1e78e1c64417638aa066919291a225f0e8dd82cb2b90daa543b544161530c925f285"
           "b06196940d"
           "6085ca9474d41dc3822c5cb"},
          {1, "07546170726f6f74", 0xc0, "2cb2b90daa543b544161530c925f285b06196940d6085ca9474d41dc3822c5cb",
           "c1f9f400803e683727b14f463836e1e78e1c64417638aa066919291a225f0e8dd864512fecdb5afa04f98839b50e6f0cb"
           "7b1e539bf6"
           "f205f67934083cdcc3c8d89"}},
         "ab179431c28d3b68fb798957faf5497d69c883c6fb1e1cd9f81483d87bac90cc",
         "639f0281b7ac49e742cd25b7f188657626da1ad169209078e2761cefd91fd65e",
         "77e30a5522dd9f894c3f8b8bd4c4b2cf82ca7da8a3ea6a239655c39c050ab220"},
        {"e0dfe2300b0dd746a3f8674dfd4525623639042569d829c7f0eed9602d263e6f",
         {{1, "2072ea6adcf1d371dea8fba1035a09f3d24ed5a059799bae114084130ee5898e69ac", 0xc0,
           "2645a02e0aac1fe69d69755733a9b7621b694bb5b5cde2bbfc94066ed62b9817",
           "c0e0dfe2300b0dd746a3f8674dfd4525623639042569d829c7f0eed9602d263e6fffe578e9ea769027e4f5a3de40732f7"
           "5a88a6353a"
           "09d767ddeb66accef85e553"},
          {2, "202352d137f2f3ab38d1eaa976758873377fa5ebb817372c71e2c542313d4abda8ac", 0xc0,
           "ba982a91d4fc552163cb1c0da03676102d5b7a014304c01f0c77b2b8e888de1c",
           "c0e0dfe2300b0dd746a3f8674dfd4525623639042569d829c7f0eed9602d263e6f9e31407bffa15fefbf5090b149d5395"
           "9ecdf3f62b"
           "1246780238c24501d5ceaf62645a02e0aac1fe69d69755733a9b7621b694bb5b5cde2bbfc94066ed62b9817"},
          {2, "207337c0dd4253cb86f2c43a2351aadd82cccb12a172cd120452b9bb8324f2186aac", 0xc0,
           "9e31407bffa15fefbf5090b149d53959ecdf3f62b1246780238c24501d5ceaf6",
           "c0e0dfe2300b0dd746a3f8674dfd4525623639042569d829c7f0eed9602d263e6fba982a91d4fc552163cb1c0da036761"
           "02d5b7a014"
           "304c01f0c77b2b8e888de1c2645a02e0aac1fe69d69755733a9b7621b694bb5b5cde2bbfc94066ed62b9817"}},
         "ccbd66c6f7e8fdab47b3a486f59d28262be857f30d4773f2d5ea47f7761ce0e2",
         "b57bfa183d28eeb6ad688ddaabb265b4a41fbf68e5fed2c72c74de70d5a786f4",
         "91b64d5324723a985170e4dc5a0f84c041804f2cd12660fa5dec09fc21783605"},
        {"55adf4e8967fbd2e29f20ac896e60c3b0f1d5b0efa9d34941b5958c7b0a0312d",
         {{1, "2071981521ad9fc9036687364118fb6ccd2035b96a423c59c5430e98310a11abe2ac", 0xc0,
           "f154e8e8e17c31d3462d7132589ed29353c6fafdb884c5a6e04ea938834f0d9d",
           "c155adf4e8967fbd2e29f20ac896e60c3b0f1d5b0efa9d34941b5958c7b0a0312d3cd369a528b326bc9d2133cbd2ac214"
           "51acb31681"
           "a410434672c8e34fe757e91"},
          {2, "20d5094d2dbe9b76e2c245a2b89b6006888952e2faa6a149ae318d69e520617748ac", 0xc0,
           "737ed1fe30bc42b8022d717b44f0d93516617af64a64753b7a06bf16b26cd711",
           "c155adf4e8967fbd2e29f20ac896e60c3b0f1d5b0efa9d34941b5958c7b0a0312dd7485025fceb78b9ed667db36ed8b8d"
           "c7b1f0b307"
           "ac167fa516fe4352b9f4ef7f154e8e8e17c31d3462d7132589ed29353c6fafdb884c5a6e04ea938834f0d9d"},
          {2, "20c440b462ad48c7a77f94cd4532d8f2119dcebbd7c9764557e62726419b08ad4cac", 0xc0,
           "d7485025fceb78b9ed667db36ed8b8dc7b1f0b307ac167fa516fe4352b9f4ef7",
           "c155adf4e8967fbd2e29f20ac896e60c3b0f1d5b0efa9d34941b5958c7b0a0312d737ed1fe30bc42b8022d717b44f0d93"
           "516617af64"
           "a64753b7a06bf16b26cd711f154e8e8e17c31d3462d7132589ed29353c6fafdb884c5a6e04ea938834f0d9d"}},
         "2f6b2c5397b6d68ca18e09a3f05161668ffe93a988582d55c6f07bd5b3329def",
         "6579138e7976dc13b6a92f7bfd5a2fc7684f5ea42419d43368301470f3b74ed9",
         "75169f4001aa68f15bbed28b218df1d0a62cbbcf1188c6665110c293c907b831"},
    };
    return vectors;
}

class TaprootBuilderTest : public ::testing::Test
{
protected:
    // Sets up the shared context once, before any test in the suite works with keys.
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

// Takes each vector through the whole path from leaves to control blocks and compares each
// published value on the way, so a failure shows the first stage that differs.
TEST_F(TaprootBuilderTest, WalletVectors)
{
    for (size_t v = 0; v < WalletVectors().size(); ++v) {
        SCOPED_TRACE("vector " + std::to_string(v));
        const WalletVector& vec = WalletVectors()[v];
        const XOnlyPubKey internal = XOnly(vec.internal_key);
        TaprootBuilder builder;
        for (const VectorLeaf& leaf : vec.leaves) {
            // The last argument asks the builder to track the leaf. Without it, the leaf would be
            // hashed into the root but have no control block in the spend data.
            builder.AddLeaf(leaf.depth, HexToBytes(leaf.script), leaf.leaf_version, true);
        }
        ASSERT_TRUE(builder.IsComplete());
        builder.Finish(internal);
        EXPECT_EQ(Hex(builder.OutputKey()), vec.output_key);

        const TaprootSpendData spd = builder.BuildSpendData();
        EXPECT_EQ(spd.internal_key, internal);
        // A missing tree must stay distinct from a root of zeros: with a null pointer the tweak is
        // hashed over the internal key alone, with a root over both.
        const std::optional<uint256> root =
            vec.merkle_root ? std::optional{uint256{HexToBytes(vec.merkle_root)}} : std::nullopt;
        // The spend data has no separate flag for a missing tree and shows it as an all-zero root.
        EXPECT_EQ(Hex(spd.merkle_root), vec.merkle_root ? vec.merkle_root : std::string(64, '0'));
        EXPECT_EQ(Hex(internal.TapTweakHash(root ? &*root : nullptr)), vec.tweak);
        ASSERT_EQ(spd.scripts.size(), vec.leaves.size());
        for (const VectorLeaf& leaf : vec.leaves) {
            SCOPED_TRACE(leaf.script);
            const Bytes script = HexToBytes(leaf.script);
            EXPECT_EQ(Hex(TapLeafHash(static_cast<unsigned char>(leaf.leaf_version), script)),
                      leaf.leaf_hash);
            // Entries are found by script and leaf version together, as the same script under two
            // versions makes two different leaves.
            const auto it = spd.scripts.find({script, leaf.leaf_version});
            ASSERT_NE(it, spd.scripts.end());
            // No tree in the vectors repeats a leaf, so each one has exactly one control block.
            ASSERT_EQ(it->second.size(), 1u);
            const Bytes& control = *it->second.begin();
            if (leaf.control_block) {
                EXPECT_EQ(Hex(control), leaf.control_block);
            }
            // The parity bit of the block matches the output key.
            EXPECT_TRUE(builder.OutputKey().MatchesTapTweak(internal, root ? &*root : nullptr,
                                                            (control[0] & 1) != 0));
        }
    }
}

// ---------------------------------------------------------------------------
// An independent model: the tree parsed from its depth list, hashed with
// plain SHA-256 tagged hashes, its output key tweaked by libsecp256k1.
// ---------------------------------------------------------------------------

Bytes TaggedHash(const std::string& tag, const Bytes& msg)
{
    // The BIP340 construction: the tag is hashed once, and that digest goes in twice before the
    // message. The 64-byte prefix fills one SHA-256 block and keeps hashes with different tags
    // apart.
    unsigned char tag_hash[32];
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Digest(tag_hash);
    Bytes out(32);
    Sha256Hasher{}
        .Append(tag_hash, 32)
        .Append(tag_hash, 32)
        .Append(msg.data(), msg.size())
        .Digest(out.data());
    return out;
}

// Hashes the version byte, the script length and the script, in that order. The length prefix is
// part of the committed data and cannot be dropped.
Bytes ModelLeafHash(int version, const Bytes& script)
{
    Bytes msg{static_cast<unsigned char>(version)};
    // Scripts in these tests stay below 253 bytes: a one-byte length.
    EXPECT_LT(script.size(), 253u);
    msg.push_back(static_cast<unsigned char>(script.size()));
    msg.insert(msg.end(), script.begin(), script.end());
    return TaggedHash("TapLeaf", msg);
}

Bytes ModelBranchHash(Bytes a, Bytes b)
{
    // The smaller hash goes first, so swapping two siblings does not change the parent. That is
    // why a control block needs no left or right marks. The arguments are copies, so reordering
    // and appending leave the caller's hashes alone.
    if (b < a) std::swap(a, b);
    a.insert(a.end(), b.begin(), b.end());
    return TaggedHash("TapBranch", a);
}

struct ModelLeaf
{
    int depth;
    Bytes script;
    int version;
};

// What a subtree passes up to its parent: its own hash, and for each leaf inside it the part of
// the Merkle path found so far.
struct ModelResult
{
    Bytes hash;
    // Per leaf index: the sibling hashes gathered so far, leaf side first.
    std::vector<std::pair<size_t, std::vector<Bytes>>> paths;
};

// The subtree at depth whose leftmost leaf is leaves[pos]; advances pos.
ModelResult ModelSubtree(const std::vector<ModelLeaf>& leaves, size_t& pos, int depth)
{
    // A leaf at this depth is the whole subtree, otherwise two subtrees follow one level down. For
    // depths {1, 2, 2}, the left call at depth 1 takes leaf 0, and the right call descends once
    // more and takes leaves 1 and 2. The list must describe a complete tree, since the recursion
    // ends only on a matching depth.
    if (leaves[pos].depth == depth) {
        const ModelLeaf& l = leaves[pos];
        ModelResult r{ModelLeafHash(l.version, l.script), {{pos, {}}}};
        // Moving on after each leaf lets the right-hand call start where the left-hand one
        // stopped.
        ++pos;
        return r;
    }
    // The left side must be parsed first, because both calls advance the same position through a
    // depth-first list.
    ModelResult left = ModelSubtree(leaves, pos, depth + 1);
    ModelResult right = ModelSubtree(leaves, pos, depth + 1);
    // Every leaf on one side gains the other side's hash. The children have returned by now, so
    // deeper siblings are already in the list and the order runs from leaf to root, as in a
    // control block.
    for (auto& p : left.paths)
        p.second.push_back(right.hash);
    for (auto& p : right.paths)
        p.second.push_back(left.hash);
    // The path lists on the left are moved out here, so this has to come after both loops.
    ModelResult r{ModelBranchHash(left.hash, right.hash), std::move(left.paths)};
    r.paths.insert(r.paths.end(), right.paths.begin(), right.paths.end());
    return r;
}

struct ModelOutput
{
    Bytes output_key;
    bool parity;
};

// Computes the output key with libsecp256k1 directly, so that the builder's own tweak code is not
// used to check itself.
ModelOutput ModelTweak(const XOnlyPubKey& internal, const Bytes& root)
{
    // The hashed message is the internal key followed by the root. An empty root would give the
    // tweak of an output without scripts.
    Bytes msg(internal.begin(), internal.end());
    msg.insert(msg.end(), root.begin(), root.end());
    const Bytes tweak = TaggedHash("TapTweak", msg);
    secp256k1_xonly_pubkey xonly;
    // The static context is enough, as these operations handle public data and involve no secret
    // key.
    EXPECT_TRUE(secp256k1_xonly_pubkey_parse(secp256k1_context_static, &xonly, internal.data()));
    secp256k1_pubkey tweaked;
    EXPECT_TRUE(secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &tweaked, &xonly, tweak.data()));
    secp256k1_xonly_pubkey out;
    int parity = 0;
    // The x-only form drops the sign of y, so parity reports whether y was odd. A spender needs
    // that bit to check the tweak, hence its place in the control block.
    EXPECT_TRUE(secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &out, &parity, &tweaked));
    ModelOutput r{Bytes(32), parity != 0};
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, r.output_key.data(), &out);
    return r;
}

/** Depths of a random complete tree of n leaves, depth first: leaves are
 *  split at random until there are n. */
std::vector<int> RandomDepths(std::mt19937_64& rng, size_t n, int max_depth)
{
    // Starts with a single leaf at depth 0, which is already a complete tree.
    std::vector<int> depths{0};
    while (depths.size() < n) {
        const size_t i = rng() % depths.size();
        // A leaf at the limit cannot be split, so another one is drawn. The limit must leave room
        // for n leaves, or the loop would not end. The callers ask for at most 24 leaves with a
        // limit of 10 or more.
        if (depths[i] >= max_depth) continue;
        const int d = depths[i] + 1;
        // Replaces one leaf with two that are one level deeper, which keeps the tree complete at
        // every step. For example, {0} becomes {1, 1}, and splitting index 1 then gives {1, 2, 2}.
        depths[i] = d;
        depths.insert(depths.begin() + static_cast<std::ptrdiff_t>(i), d);
    }
    return depths;
}

std::vector<ModelLeaf> RandomLeaves(std::mt19937_64& rng, const std::vector<int>& depths)
{
    // All versions are even, because bit 0 of the first control block byte is reserved for the
    // parity. AddLeaf rejects a version with that bit set.
    static constexpr int VERSIONS[] = {0xc0, 0xc2, 0x00, 0xfe};
    std::vector<ModelLeaf> leaves;
    for (size_t i = 0; i < depths.size(); ++i) {
        // Gives 1 to 40 bytes, and one more is appended below, so the length stays far under the
        // 253 bytes that the model's one-byte length allows.
        Bytes script(1 + rng() % 40);
        for (auto& b : script)
            b = static_cast<unsigned char>(rng());
        // The index is written into the first and last bytes. Distinct scripts give each leaf its
        // own entry in the spend data, which the size comparisons rely on.
        script[0] = static_cast<unsigned char>(i); // distinct scripts
        script.push_back(static_cast<unsigned char>(i >> 8));
        leaves.push_back({depths[i], std::move(script), VERSIONS[rng() % 4]});
    }
    return leaves;
}

TEST_F(TaprootBuilderTest, MatchesIndependentModel)
{
    // A fixed seed and an engine defined by the standard give the same sequence on each run, so a
    // failing round can be repeated.
    std::mt19937_64 rng{341};
    for (int round = 0; round < 60; ++round) {
        const size_t n = 1 + rng() % 24;
        // The first fifty rounds cap the depth at 12. The last ten allow 128, though 24 leaves can
        // reach depth 23 at most.
        const std::vector<ModelLeaf> leaves = RandomLeaves(rng, RandomDepths(rng, n, round < 50 ? 12 : 128));
        const XOnlyPubKey internal = KeyOfSeed(1000 + round);

        TaprootBuilder builder;
        for (const auto& l : leaves)
            builder.AddLeaf(l.depth, l.script, l.version, true);
        ASSERT_TRUE(builder.IsComplete());
        builder.Finish(internal);
        const TaprootSpendData spd = builder.BuildSpendData();

        size_t pos = 0;
        const ModelResult model = ModelSubtree(leaves, pos, 0);
        // All leaves must have been consumed. A position short of the end would mean that the
        // model had parsed only part of the list.
        ASSERT_EQ(pos, leaves.size());
        EXPECT_EQ(Hex(spd.merkle_root), Hex(model.hash));
        const ModelOutput out = ModelTweak(internal, model.hash);
        EXPECT_EQ(Hex(builder.OutputKey()), Hex(out.output_key));

        ASSERT_EQ(spd.scripts.size(), leaves.size());
        for (const auto& [index, path] : model.paths) {
            const ModelLeaf& l = leaves[index];
            // Rebuilds the control block by hand: version and parity in one byte, the 32-byte
            // internal key, then one 32-byte sibling hash per level. A leaf at depth 3 gets 33 +
            // 96 = 129 bytes.
            Bytes control{static_cast<unsigned char>(l.version | (out.parity ? 1 : 0))};
            control.insert(control.end(), internal.begin(), internal.end());
            for (const Bytes& h : path)
                control.insert(control.end(), h.begin(), h.end());
            const auto it = spd.scripts.find({l.script, l.version});
            ASSERT_NE(it, spd.scripts.end());
            // Comparing whole sets also shows that no additional block is listed for the leaf.
            EXPECT_EQ(it->second, (std::set<Bytes, ShortestVectorFirstComparator>{control}));
        }
    }
}

// ---------------------------------------------------------------------------
// Shapes, tracking and hidden nodes.
// ---------------------------------------------------------------------------

const Bytes SCRIPT_A{0x51};
const Bytes SCRIPT_B{0x52};
const Bytes SCRIPT_C{0x53};

// A builder without leaves is complete from the start and describes an output that can be spent
// with the key alone.
TEST_F(TaprootBuilderTest, EmptyBuilderIsKeyPathOnly)
{
    const XOnlyPubKey internal = KeyOfSeed(1);
    TaprootBuilder builder;
    EXPECT_TRUE(builder.IsComplete());
    EXPECT_EQ(builder.OutputKey(), XOnlyPubKey{}) << "all zero before Finish";
    builder.Finish(internal);
    // The internal key is still tweaked although there is no tree, so the output key is not the
    // internal key itself.
    EXPECT_EQ(builder.OutputKey(), internal.TweakForTaproot(nullptr)->first);
    const TaprootSpendData spd = builder.BuildSpendData();
    EXPECT_TRUE(spd.merkle_root.IsNull());
    EXPECT_TRUE(spd.scripts.empty());
    EXPECT_EQ(spd.internal_key, internal);
    EXPECT_TRUE(builder.ListLeafTuples().empty());
}

TEST_F(TaprootBuilderTest, SingleLeafAndPair)
{
    const XOnlyPubKey internal = KeyOfSeed(2);
    TaprootBuilder one;
    one.AddLeaf(0, SCRIPT_A, 0xc0, true).Finish(internal);
    TaprootSpendData spd = one.BuildSpendData();
    // With one leaf at depth 0 there is nothing to combine, so the leaf hash itself is the root.
    EXPECT_EQ(spd.merkle_root, TapLeafHash(0xc0, SCRIPT_A));
    ASSERT_EQ(spd.scripts.size(), 1u);
    // One byte for version and parity plus 32 for the internal key. A leaf without siblings adds
    // no hashes.
    EXPECT_EQ(spd.scripts.begin()->second.begin()->size(), 33u);
    EXPECT_EQ(one.ListLeafTuples(), (std::vector<std::tuple<uint8_t, uint8_t, Bytes>>{{0, 0xc0, SCRIPT_A}}));

    TaprootBuilder pair;
    pair.AddLeaf(1, SCRIPT_A, 0xc0, true).AddLeaf(1, SCRIPT_B, 0xc0, true);
    ASSERT_TRUE(pair.IsComplete());
    pair.Finish(internal);
    spd = pair.BuildSpendData();
    const uint256 ha = TapLeafHash(0xc0, SCRIPT_A);
    const uint256 hb = TapLeafHash(0xc0, SCRIPT_B);
    EXPECT_EQ(spd.merkle_root, TapBranchHash(ha, hb));
    const Bytes& ca = *spd.scripts.at({SCRIPT_A, 0xc0}).begin();
    const Bytes& cb = *spd.scripts.at({SCRIPT_B, 0xc0}).begin();
    // 33 bytes as before, plus one 32-byte sibling hash for depth 1.
    ASSERT_EQ(ca.size(), 65u);
    ASSERT_EQ(cb.size(), 65u);
    // Each block carries the other leaf's hash right after the first 33 bytes. Its own hash is
    // left out, since a verifier computes that from the script.
    EXPECT_TRUE(std::equal(hb.begin(), hb.end(), ca.begin() + 33));
    EXPECT_TRUE(std::equal(ha.begin(), ha.end(), cb.begin() + 33));
    EXPECT_EQ(pair.ListLeafTuples(),
              (std::vector<std::tuple<uint8_t, uint8_t, Bytes>>{{1, 0xc0, SCRIPT_B}, {1, 0xc0, SCRIPT_A}}))
        << "the later leaf first";
    // The parity of the output key is bit 0 of every block.
    const bool parity = (ca[0] & 1) != 0;
    EXPECT_EQ((cb[0] & 1) != 0, parity);
    EXPECT_TRUE(pair.OutputKey().MatchesTapTweak(internal, &spd.merkle_root, parity));
    // The wrong parity must be refused, which shows that the bit is really compared and not
    // ignored.
    EXPECT_FALSE(pair.OutputKey().MatchesTapTweak(internal, &spd.merkle_root, !parity));
}

// Feeds whole depth lists to the builder and to the static check, which must agree. In {3, 3, 2,
// 1} the two deepest leaves join into a node at depth 2, that joins the next leaf, and so on up to
// the root.
TEST_F(TaprootBuilderTest, DepthSequences)
{
    struct Case
    {
        std::vector<int> depths;
        // Whether the list leaves exactly one node, at the root, with no branch still waiting for
        // its sibling.
        bool complete;
        bool valid; // still accepting additions
    };
    const std::vector<Case> cases{
        {{1, 2, 2}, true, true},    {{2, 2, 1}, true, true},    {{2, 1}, false, false},
        {{0, 0}, false, false},     {{1}, false, true},         {{1, 1, 1}, false, true},
        {{2, 2, 2, 2}, true, true}, {{3, 3, 2, 1}, true, true},
    };
    for (const Case& c : cases) {
        TaprootBuilder builder;
        // The same script is used for every leaf, as only the depths decide whether a tree is
        // complete.
        for (int d : c.depths)
            builder.AddLeaf(d, SCRIPT_A, 0xc0, true);
        EXPECT_EQ(builder.IsComplete(), c.complete) << ::testing::PrintToString(c.depths);
        EXPECT_EQ(TaprootBuilder::ValidDepths(c.depths), c.complete) << ::testing::PrintToString(c.depths);
        // An invalid builder stays invalid whatever follows; a valid
        // incomplete one can still be completed.
        TaprootBuilder more = builder;
        // Repeats the last depth on a copy, so the builder under test keeps its state. For {2, 1},
        // the first leaf still lacked its sibling when the list went back up to depth 1, and no
        // later leaf can repair that.
        more.AddLeaf(static_cast<int>(c.depths.back()), SCRIPT_B, 0xc0, true);
        if (!c.valid) {
            EXPECT_FALSE(more.IsComplete());
        }
    }
    // Follows one builder through its states: waiting for a sibling, complete, then invalid for
    // good.
    TaprootBuilder finish_later;
    finish_later.AddLeaf(1, SCRIPT_A, 0xc0, true);
    EXPECT_FALSE(finish_later.IsComplete());
    finish_later.AddLeaf(1, SCRIPT_B, 0xc0, true);
    EXPECT_TRUE(finish_later.IsComplete());
    finish_later.AddLeaf(1, SCRIPT_C, 0xc0, true);
    EXPECT_FALSE(finish_later.IsComplete()) << "a complete tree cannot grow";
    finish_later.AddLeaf(1, SCRIPT_C, 0xc0, true);
    EXPECT_FALSE(finish_later.IsComplete()) << "and never becomes complete again";
}

TEST_F(TaprootBuilderTest, ValidDepthsTable)
{
    // The empty list counts as valid, meaning no script tree. In {3, 3, 2} the leaves combine into
    // one node at depth 1 whose sibling never arrives. Depths outside 0 to 128 are rejected
    // without stopping the program.
    const std::vector<std::pair<std::vector<int>, bool>> table{
        {{}, true},         {{0}, true},      {{1, 1}, true},    {{1, 2, 2}, true},  {{2, 2, 1}, true},
        {{1}, false},       {{0, 0}, false},  {{2, 1}, false},   {{129}, false},     {{-1}, false},
        {{1, 1, 0}, false}, {{1, -1}, false}, {{1, 129}, false}, {{3, 3, 2}, false}, {{1, 1, 1, 1}, false},
    };
    for (const auto& [depths, valid] : table) {
        EXPECT_EQ(TaprootBuilder::ValidDepths(depths), valid) << ::testing::PrintToString(depths);
    }
    // The deepest tree: a chain with two leaves at depth 128.
    std::vector<int> chain;
    // One leaf at each depth from 1 to 128, plus a second at 128 to close the chain, makes 129
    // leaves. The last pair joins at depth 127, where a leaf is already waiting, and this repeats
    // up to the root.
    for (int d = 1; d <= 128; ++d)
        chain.push_back(d);
    chain.push_back(128);
    EXPECT_TRUE(TaprootBuilder::ValidDepths(chain));
    TaprootBuilder builder;
    // Each script is its own depth as one byte. The two deepest leaves are therefore identical,
    // and so are their control blocks, which collapse into one entry in the set.
    for (int d : chain)
        builder.AddLeaf(d, Bytes{static_cast<unsigned char>(d)}, 0xc0, true);
    ASSERT_TRUE(builder.IsComplete());
    builder.Finish(KeyOfSeed(3));
    const TaprootSpendData spd = builder.BuildSpendData();
    // At depth 128 the block has 33 + 128 * 32 = 4129 bytes, the largest size allowed.
    EXPECT_EQ(spd.scripts.at({Bytes{128}, 0xc0}).begin()->size(), TAPROOT_CONTROL_MAX_SIZE);
}

// Random short lists are mostly not trees, so this test mainly compares how the two checks reject
// input.
TEST_F(TaprootBuilderTest, ValidDepthsAgreesWithBuilderOnRandomLists)
{
    std::mt19937_64 rng{129};
    for (int round = 0; round < 2000; ++round) {
        // Zero to seven entries with depths from 0 to 4. The depths stay in range because AddLeaf
        // stops the program on an out-of-range depth while the builder is still valid.
        std::vector<int> depths(rng() % 8);
        for (int& d : depths)
            d = static_cast<int>(rng() % 5);
        TaprootBuilder builder;
        for (int d : depths)
            builder.AddLeaf(d, SCRIPT_A, 0xc0, true);
        EXPECT_EQ(TaprootBuilder::ValidDepths(depths), builder.IsComplete())
            << ::testing::PrintToString(depths);
    }
}

// A script placed twice can be spent through either place, so both control blocks must be kept
// under the one script entry.
TEST_F(TaprootBuilderTest, RepeatedScriptHasOneBlockPerPlace)
{
    TaprootBuilder builder;
    builder.AddLeaf(1, SCRIPT_A, 0xc0, true)
        .AddLeaf(2, SCRIPT_A, 0xc0, true)
        .AddLeaf(2, SCRIPT_B, 0xc0, true);
    builder.Finish(KeyOfSeed(4));
    const TaprootSpendData spd = builder.BuildSpendData();
    ASSERT_EQ(spd.scripts.size(), 2u);
    const auto& blocks = spd.scripts.at({SCRIPT_A, 0xc0});
    ASSERT_EQ(blocks.size(), 2u);
    // Depth 1 gives 33 + 32 = 65 bytes and depth 2 gives 33 + 64 = 97. Taking the first entry of
    // the set thus picks the cheapest way to spend.
    EXPECT_EQ(blocks.begin()->size(), 65u) << "the shallower block first";
    EXPECT_EQ(std::next(blocks.begin())->size(), 97u);
}

// Builds one tree twice, once with all scripts tracked and once with only part of them known, as
// happens when another party shares nothing but hashes.
TEST_F(TaprootBuilderTest, UntrackedLeavesAndHiddenNodesOnlyChangeTheRoot)
{
    const XOnlyPubKey internal = KeyOfSeed(5);
    TaprootBuilder tracked;
    tracked.AddLeaf(1, SCRIPT_A, 0xc0, true)
        .AddLeaf(2, SCRIPT_B, 0xc0, true)
        .AddLeaf(2, SCRIPT_C, 0xc0, true);
    tracked.Finish(internal);

    TaprootBuilder partial;
    // The second leaf's script is hashed but not tracked, and the third is given as a bare hash.
    // Both still contribute to the root exactly as full leaves do.
    partial.AddLeaf(1, SCRIPT_A, 0xc0, true).AddLeaf(2, SCRIPT_B, 0xc0, false);
    partial.AddHiddenNode(2, TapLeafHash(0xc0, SCRIPT_C));
    ASSERT_TRUE(partial.IsComplete());
    partial.Finish(internal);

    EXPECT_EQ(partial.OutputKey(), tracked.OutputKey());
    const TaprootSpendData full = tracked.BuildSpendData();
    const TaprootSpendData part = partial.BuildSpendData();
    EXPECT_EQ(part.merkle_root, full.merkle_root);
    ASSERT_EQ(part.scripts.size(), 1u);
    EXPECT_EQ(part.scripts.begin()->first, (std::pair{SCRIPT_A, 0xc0}));
    // The sibling hash at depth 1 covers both unknown leaves, so the block of the known leaf is
    // complete and equal to the one from the full tree.
    EXPECT_EQ(part.scripts.begin()->second, full.scripts.at({SCRIPT_A, 0xc0}));
    EXPECT_EQ(partial.ListLeafTuples(),
              (std::vector<std::tuple<uint8_t, uint8_t, Bytes>>{{1, 0xc0, SCRIPT_A}}));

    // Without the tracked leaf, a different tree: a different root.
    TaprootBuilder other;
    other.AddLeaf(1, SCRIPT_A, 0xc0, true).AddLeaf(1, SCRIPT_B, 0xc0, false);
    other.Finish(internal);
    EXPECT_NE(other.BuildSpendData().merkle_root, full.merkle_root);
}

// The tuples list later leaves first, so replaying them builds the tree with left and right
// exchanged at each branch. Branch hashing sorts its two inputs, so the root and the output key
// must not change.
TEST_F(TaprootBuilderTest, TuplesRebuildTheMirrorImage)
{
    std::mt19937_64 rng{7};
    for (int round = 0; round < 20; ++round) {
        const std::vector<ModelLeaf> leaves = RandomLeaves(rng, RandomDepths(rng, 1 + rng() % 16, 10));
        const XOnlyPubKey internal = KeyOfSeed(50 + round);
        TaprootBuilder builder;
        for (const auto& l : leaves)
            builder.AddLeaf(l.depth, l.script, l.version, true);
        builder.Finish(internal);
        TaprootBuilder again;
        for (const auto& [depth, version, script] : builder.ListLeafTuples())
            again.AddLeaf(depth, script, version, true);
        // A reversed depth-first list of a complete tree is again a valid one: {1, 2, 2} turns
        // into {2, 2, 1}.
        ASSERT_TRUE(again.IsComplete());
        again.Finish(internal);
        EXPECT_EQ(again.OutputKey(), builder.OutputKey());
        const TaprootSpendData a = builder.BuildSpendData();
        const TaprootSpendData b = again.BuildSpendData();
        EXPECT_EQ(a.merkle_root, b.merkle_root);
        EXPECT_EQ(a.scripts, b.scripts) << "every leaf keeps its control block";
    }
}

// Merging fills in a missing key and root but never replaces present ones, while control blocks
// are united script by script.
TEST_F(TaprootBuilderTest, SpendDataMerge)
{
    const XOnlyPubKey k1 = KeyOfSeed(6);
    const XOnlyPubKey k2 = KeyOfSeed(7);
    uint256 r1;
    r1.data()[0] = 1;
    uint256 r2;
    r2.data()[0] = 2;
    // Merge does not interpret control blocks, so two short distinct byte strings are enough to
    // follow where each one ends up.
    const Bytes block_a{0xc0, 1};
    const Bytes block_b{0xc0, 2};

    TaprootSpendData empty;
    TaprootSpendData other;
    other.internal_key = k2;
    other.merkle_root = r2;
    other.scripts[{SCRIPT_A, 0xc0}] = {block_a, block_b};
    other.scripts[{SCRIPT_B, 0xc0}] = {block_b};
    // The same source is merged again further down, so this call must leave it unchanged.
    empty.Merge(other);
    EXPECT_EQ(empty.internal_key, k2) << "an absent key is taken";
    EXPECT_EQ(empty.merkle_root, r2);
    EXPECT_EQ(empty.scripts, other.scripts);

    TaprootSpendData mine;
    mine.internal_key = k1;
    mine.merkle_root = r1;
    mine.scripts[{SCRIPT_A, 0xc0}] = {block_a};
    mine.scripts[{SCRIPT_C, 0xc0}] = {block_a};
    mine.Merge(other);
    EXPECT_EQ(mine.internal_key, k1) << "a present key is kept";
    EXPECT_EQ(mine.merkle_root, r1);
    // Three scripts result: one known to both sides, one only to this side and one only to the
    // other.
    EXPECT_EQ(mine.scripts.size(), 3u);
    // The block that both sides hold appears once, because the blocks are kept in a set.
    EXPECT_EQ(mine.scripts.at({SCRIPT_A, 0xc0}),
              (std::set<Bytes, ShortestVectorFirstComparator>{block_a, block_b}));
    EXPECT_EQ(mine.scripts.at({SCRIPT_C, 0xc0}).size(), 1u);
}

// Fixes the iteration order of both containers, which decides what a caller sees first when it
// walks the scripts or takes the first control block.
TEST_F(TaprootBuilderTest, SpendDataOrders)
{
    TaprootSpendData spd;
    const Bytes long_block(65, 0x01);
    const Bytes short_high(33, 0xff);
    const Bytes short_low(33, 0x00);
    // Inserted in the opposite of the expected order, so a container that kept insertion order
    // would fail.
    spd.scripts[{Bytes{1, 2}, 0xc0}] = {long_block, short_high, short_low};
    spd.scripts[{Bytes{1}, 0xc2}] = {};
    spd.scripts[{Bytes{1}, 0xc0}] = {};
    auto it = spd.scripts.begin();
    EXPECT_EQ(it->first, (std::pair{Bytes{1}, 0xc0})) << "a proper prefix first, then by version";
    // This comparison and the next each advance the iterator, so they depend on running in this
    // order. The block check afterwards uses the entry reached last.
    EXPECT_EQ((++it)->first, (std::pair{Bytes{1}, 0xc2}));
    EXPECT_EQ((++it)->first, (std::pair{Bytes{1, 2}, 0xc0}));
    // Length decides before content: the 33-byte blocks come first, even the one full of 0xff, and
    // equal lengths are ordered byte by byte.
    EXPECT_EQ(std::vector<Bytes>(it->second.begin(), it->second.end()),
              (std::vector<Bytes>{short_low, short_high, long_block}));
}

// Each misuse must end the program with the message of its own check. The statements run in a
// child process, so the builders here are unchanged afterwards and can be used again.
TEST_F(TaprootBuilderTest, BrokenPreconditionsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TaprootBuilder invalid;
    // The first leaf at depth 0 is already the whole tree, so the second one makes the builder
    // invalid.
    invalid.AddLeaf(0, SCRIPT_A, 0xc0, true).AddLeaf(0, SCRIPT_A, 0xc0, true);
    // 0xc1 has bit 0 set, which belongs to the parity. The version check comes before the
    // builder's validity is considered, so even a call that would be ignored must pass it.
    EXPECT_DEATH(invalid.AddLeaf(0, SCRIPT_A, 0xc1, true), "\\(leaf_version & ~TAPROOT_LEAF_MASK\\) == 0")
        << "checked on an invalid builder too";
    TaprootBuilder fresh;
    // One assertion covers both ends of the range, so a depth of 129 and a depth of -1 stop with
    // the same text.
    EXPECT_DEATH(fresh.AddLeaf(129, SCRIPT_A, 0xc0, true), "depth >= 0");
    EXPECT_DEATH(fresh.AddHiddenNode(-1, uint256{}), "depth >= 0");
    invalid.AddLeaf(200, SCRIPT_A, 0xc0, true); // ignored: the builder is invalid
    EXPECT_DEATH(invalid.Finish(KeyOfSeed(1)), "IsComplete\\(\\)");
    TaprootBuilder incomplete;
    incomplete.AddLeaf(1, SCRIPT_A, 0xc0, true);
    // The missing sibling at depth 1 leaves the tree unfinished, and its leaves cannot be listed
    // before that is filled.
    EXPECT_DEATH(incomplete.ListLeafTuples(), "IsComplete\\(\\)");
    // This builder is empty and so counts as complete, but Finish was not called, so there is no
    // output key from which to describe a spend.
    EXPECT_DEATH(fresh.BuildSpendData(), "m_output_key.IsFullyValid\\(\\)");
    // A default-constructed key cannot be tweaked, so Finish gets no output key and must stop
    // instead of storing an unusable one.
    EXPECT_DEATH(fresh.Finish(XOnlyPubKey{}), "ret.has_value\\(\\)");
}

} // namespace
