/*
 * Checks partial merkle trees, which prove that chosen transactions are under a block's merkle
 * root, and the merkle block that joins such a tree to a header. The tree tests build a tree from
 * random ids and match flags, extract it again and compare the result with the root from the block
 * merkle code. The damage tests edit the tree's public fields between building and extraction. The
 * merkle block tests start from a whole block and choose matches by an id set or by a small fake
 * filter that changes as it matches. Random input comes from generators with fixed seeds, so a
 * failure repeats on the next run.
 */
#include <consensus/rules/merkle.h>
#include <consensus/chain/merkleblock.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/stream_checks.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

using test_tx::Bytes;

// The ids belong to no real transactions, since a tree works on hashes alone. They are distinct
// for all practical purposes, which the tests rely on: two equal siblings would make extraction
// fail.
std::vector<Txid> RandomTxids(std::mt19937_64& rng, size_t n)
{
    std::vector<Txid> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(Txid::FromUint256(test_tx::RandomHash(rng)));
    return ids;
}

/** The root of the full tree, from the block merkle code. */
uint256 FullRoot(const std::vector<Txid>& ids)
{
    std::vector<uint256> leaves;
    for (const Txid& id : ids) leaves.push_back(id.ToUint256());
    return ComputeMerkleRoot(leaves);
}

// Transactions at odd positions are asked to carry a witness. The merkle root is set last because
// it is computed from vtx, and the header hash in turn covers the root.
CBlock RandomBlock(std::mt19937_64& rng, size_t n)
{
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = test_tx::RandomHash(rng);
    block.nTime = 1700000000;
    block.nBits = 0x1d00ffff;
    block.nNonce = 7;
    for (size_t i = 0; i < n; ++i) block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, i % 2 == 1)));
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    return block;
}


// Gathers the returned root and the two output lists of one extraction. A null root means that the
// tree was refused.
struct Extracted {
    uint256 root;
    std::vector<Txid> matches;
    std::vector<uint32_t> positions;
};

// The tree is taken by non-const reference because extraction can change it: a refusal may set
// fMalformed, which a later call then sees.
Extracted Extract(PartialMerkleTree& tree)
{
    Extracted e;
    e.root = tree.ExtractMatches(e.matches, e.positions);
    return e;
}

TEST(FlagBitsTest, PackedLeastSignificantFirstAndUnpackedToWholeBytes)
{
    // Bits 0, 2 and 3 give 1 + 4 + 8 = 0x0d, and bits 8 and 9 land in the second byte as 1 + 2 =
    // 0x03.
    const std::vector<bool> bits{true, false, true, true, false, false, false, false, true, true};
    EXPECT_EQ(PackFlagBits(bits), (std::vector<unsigned char>{0x0d, 0x03}));
    EXPECT_TRUE(PackFlagBits({}).empty());
    // The bytes don't say how many bits were packed, so unpacking ten bits gives sixteen, the last
    // six being false.
    std::vector<bool> padded = bits;
    padded.resize(16, false);
    EXPECT_EQ(UnpackFlagBits({0x0d, 0x03}), padded);
}

TEST(PartialMerkleTreeTest, DefaultTreeIsMalformed)
{
    PartialMerkleTree tree;
    EXPECT_EQ(tree.nTotalTx, 0u);
    EXPECT_TRUE(tree.fMalformed);
    EXPECT_TRUE(Extract(tree).root.IsNull());
}

// Every size from 1 to 40 and a few larger ones, each with no match, every
// match, single matches at both ends and a random match set: the root is the
// block's and the matches are exactly the flagged ids, in order.
TEST(PartialMerkleTreeTest, ExtractionGivesTheRootAndTheMatches)
{
    std::mt19937_64 rng{11};
    std::vector<size_t> sizes;
    for (size_t n = 1; n <= 40; ++n) sizes.push_back(n);
    // These lie around a full tree of 64 leaves. With 65 the level widths are 65, 33, 17, 9, 5, 3,
    // 2 and 1, so the last node is paired with itself on six levels; with 63 that happens on the
    // leaf level alone.
    for (size_t n : {63, 64, 65, 255, 1000}) sizes.push_back(n);
    for (const size_t n : sizes) {
        const std::vector<Txid> ids = RandomTxids(rng, n);
        std::vector<std::vector<bool>> flag_sets{std::vector<bool>(n, false), std::vector<bool>(n, true)};
        flag_sets.emplace_back(n, false);
        // For a single leaf the first and the last are the same one, so this set and the next both
        // equal the all-match set.
        flag_sets.back().front() = true;
        flag_sets.emplace_back(n, false);
        flag_sets.back().back() = true;
        flag_sets.emplace_back(n);
        for (size_t i = 0; i < n; ++i) flag_sets.back()[i] = rng() % 3 == 0;

        for (const std::vector<bool>& flags : flag_sets) {
            PartialMerkleTree tree{ids, flags};
            EXPECT_FALSE(tree.fMalformed);
            // The bound matters to a receiver, because extraction refuses a tree that holds more
            // hashes than transactions.
            EXPECT_LE(tree.vHashes.size(), n);
            std::vector<Txid> expected;
            std::vector<uint32_t> expected_pos;
            for (size_t i = 0; i < n; ++i) {
                if (flags[i]) {
                    expected.push_back(ids[i]);
                    expected_pos.push_back(static_cast<uint32_t>(i));
                }
            }
            // Through the wire form, as a receiver sees it.
            PartialMerkleTree received = test_stream::ReadWhole<PartialMerkleTree>(test_stream::BytesOf(tree));
            // The received tree is not identical to the built one: its flag bits have been rounded
            // up to whole bytes. Both must still extract to the same result.
            for (PartialMerkleTree* t : {&tree, &received}) {
                const Extracted e = Extract(*t);
                EXPECT_EQ(e.root, FullRoot(ids)) << n;
                EXPECT_EQ(e.matches, expected) << n;
                EXPECT_EQ(e.positions, expected_pos) << n;
            }
        }
    }
}

// One leaf makes a tree of height 0 whose top is the leaf itself. It is stored as one bit and one
// hash whether it matches or not, so the bit alone tells the two cases apart.
TEST(PartialMerkleTreeTest, SingleTransactionIsItsOwnRoot)
{
    std::mt19937_64 rng{1};
    const std::vector<Txid> ids = RandomTxids(rng, 1);
    for (const bool match : {false, true}) {
        PartialMerkleTree tree{ids, {match}};
        EXPECT_EQ(tree.vFlagBits, std::vector<bool>{match});
        EXPECT_EQ(tree.vHashes, std::vector<uint256>{ids[0].ToUint256()});
        const Extracted e = Extract(tree);
        EXPECT_EQ(e.root, ids[0].ToUint256());
        EXPECT_EQ(e.matches.size(), match ? 1u : 0u);
    }
}

// A node with no match below it is stored as a zero bit and its hash, and the walk goes no deeper
// there. Without any match this already holds at the top, so nine leaves shrink to one bit and one
// hash.
TEST(PartialMerkleTreeTest, NoMatchIsOneBitAndTheRoot)
{
    std::mt19937_64 rng{2};
    const std::vector<Txid> ids = RandomTxids(rng, 9);
    PartialMerkleTree tree{ids, std::vector<bool>(9, false)};
    EXPECT_EQ(tree.vFlagBits, std::vector<bool>{false});
    EXPECT_EQ(tree.vHashes, std::vector<uint256>{FullRoot(ids)});
}

TEST(PartialMerkleTreeTest, ThirdOfThreeIsPairedWithItself)
{
    std::mt19937_64 rng{3};
    const std::vector<Txid> ids = RandomTxids(rng, 3);
    PartialMerkleTree tree{ids, {false, false, true}};
    // Root, left subtree (not expanded), right parent, third leaf.
    EXPECT_EQ(tree.vFlagBits, (std::vector<bool>{true, false, true, true}));
    // The two hashes are the combined hash of leaves 0 and 1, then leaf 2. The right parent has no
    // second child, so its pairing with itself is implied by the transaction count and costs
    // neither a bit nor a hash.
    EXPECT_EQ(tree.vHashes.size(), 2u);
    EXPECT_EQ(tree.vHashes[1], ids[2].ToUint256());
    const Extracted e = Extract(tree);
    EXPECT_EQ(e.root, FullRoot(ids));
    EXPECT_EQ(e.matches, std::vector<Txid>{ids[2]});
    EXPECT_EQ(e.positions, std::vector<uint32_t>{2});
}

TEST(PartialMerkleTreeTest, NodeHashOfTheTopIsTheRoot)
{
    std::mt19937_64 rng{4};
    const std::vector<Txid> ids = RandomTxids(rng, 5);
    PartialMerkleTree tree{ids, std::vector<bool>(5, false)};
    // NodeHash takes the height first and then the position: height 0 is the leaf level, and five
    // leaves put the top at height 3.
    EXPECT_EQ(tree.NodeHash(3, 0, ids), FullRoot(ids));
    EXPECT_EQ(tree.NodeHash(0, 4, ids), ids[4].ToUint256());
    // The width is the leaf count divided by two to the height, rounded up: 5, then 5/2 to 3, 5/4
    // to 2 and 5/8 to 1.
    EXPECT_EQ(tree.CalcTreeWidth(0), 5u);
    EXPECT_EQ(tree.CalcTreeWidth(1), 3u);
    EXPECT_EQ(tree.CalcTreeWidth(2), 2u);
    EXPECT_EQ(tree.CalcTreeWidth(3), 1u);
}

TEST(PartialMerkleTreeDeathTest, NodeHashOfNoTransactionsStops)
{
    const PartialMerkleTree tree;
    // The statement runs in a child process, and the pattern is a regular expression matched
    // against its error output, hence the escaped parentheses. It spells out the checked
    // condition, so renaming vTxid there breaks this test.
    EXPECT_DEATH(tree.NodeHash(0, 0, {}), "vTxid.size\\(\\) != 0");
}

// Each damage to a sound tree makes extraction give the zero hash.
struct Damage {
    // Printed on failure to tell which entry of the table went wrong.
    const char* name;
    // Edits the tree in place. A plain function pointer is enough because the lambdas in the table
    // capture nothing.
    void (*apply)(PartialMerkleTree&);
};

// The test below applies these to ten leaves with 1, 4 and 9 matched, a tree of 17 flag bits and 8
// hashes. Dropping one bit leaves 16, and the spare byte makes 24 + 8 = 32, a whole byte more than
// the padding needs. The count falls to 7 against 8 hashes, and the bits fall to 7 against the
// same 8.
const Damage DAMAGES[] = {
    {"extra hash", [](PartialMerkleTree& t) { t.vHashes.push_back(uint256::ONE); }},
    {"missing hash", [](PartialMerkleTree& t) { t.vHashes.pop_back(); }},
    {"missing flag bits", [](PartialMerkleTree& t) { t.vFlagBits.resize(t.vFlagBits.size() - 1); }},
    {"spare flag byte", [](PartialMerkleTree& t) { t.vFlagBits.resize((t.vFlagBits.size() + 7) / 8 * 8 + 8, false); }},
    {"no transactions", [](PartialMerkleTree& t) { t.nTotalTx = 0; }},
    {"more hashes than transactions", [](PartialMerkleTree& t) { t.nTotalTx = static_cast<uint32_t>(t.vHashes.size() - 1); }},
    {"fewer bits than hashes", [](PartialMerkleTree& t) { t.vFlagBits.resize(t.vHashes.size() - 1); }},
    {"too many transactions", [](PartialMerkleTree& t) { t.nTotalTx = 16667; }},
};

TEST(PartialMerkleTreeTest, DamagedTreesGiveTheZeroHash)
{
    std::mt19937_64 rng{5};
    const std::vector<Txid> ids = RandomTxids(rng, 10);
    const std::vector<bool> flags{false, true, false, false, true, false, false, false, false, true};
    for (const Damage& d : DAMAGES) {
        // The tree is rebuilt for each entry so that damages don't add up.
        PartialMerkleTree tree{ids, flags};
        // Shows that the tree was sound, so the zero hash afterwards comes from the damage. It
        // also relies on a successful extraction leaving the tree fit to be extracted again.
        ASSERT_FALSE(Extract(tree).root.IsNull());
        d.apply(tree);
        EXPECT_TRUE(Extract(tree).root.IsNull()) << d.name;
    }
}

TEST(PartialMerkleTreeTest, PaddingBitsOfTheLastByteAreAllowed)
{
    std::mt19937_64 rng{6};
    const std::vector<Txid> ids = RandomTxids(rng, 10);
    PartialMerkleTree tree{ids, {false, true, false, false, true, false, false, false, false, true}};
    const size_t used = tree.vFlagBits.size();
    // Without a partly used last byte there would be no padding to test. Here 17 bits are used,
    // which leaves 7 spare.
    ASSERT_NE(used % 8, 0u);
    // The spare bits are set to one, not zero, so this shows that their value is ignored as well
    // as their presence.
    tree.vFlagBits.resize((used + 7) / 8 * 8, true);
    const Extracted e = Extract(tree);
    EXPECT_EQ(e.root, FullRoot(ids));
    EXPECT_EQ(e.positions, (std::vector<uint32_t>{1, 4, 9}));
}

TEST(PartialMerkleTreeTest, EqualSiblingsAreMalformedAndStaySo)
{
    std::mt19937_64 rng{7};
    std::vector<Txid> ids = RandomTxids(rng, 3);
    // The list a b c c has the same root as a b c; proving the copy fails.
    ids.push_back(ids[2]);
    // Matching position 3 forces the right parent to be expanded, which brings its two equal
    // children to light.
    PartialMerkleTree tree{ids, {false, false, false, true}};
    EXPECT_EQ(tree.NodeHash(2, 0, ids), FullRoot({ids[0], ids[1], ids[2]}));
    EXPECT_TRUE(Extract(tree).root.IsNull());
    EXPECT_TRUE(tree.fMalformed);
    // The second call goes through the same object: once marked malformed, a tree keeps giving the
    // zero hash.
    EXPECT_TRUE(Extract(tree).root.IsNull());
}

TEST(PartialMerkleTreeTest, TransactionCountLimit)
{
    std::mt19937_64 rng{8};
    const std::vector<Txid> ids = RandomTxids(rng, 16667);
    const std::vector<Txid> fewer(ids.begin(), ids.end() - 1);
    std::vector<bool> flags(16666, false);
    // The match sits on the last leaf, so the largest accepted position is extracted too.
    flags[16665] = true;
    PartialMerkleTree accepted{fewer, flags};
    const Extracted e = Extract(accepted);
    EXPECT_EQ(e.root, FullRoot(fewer));
    EXPECT_EQ(e.positions, std::vector<uint32_t>{16665});

    // The flags must grow along with the ids. The tree can still be built from 16667 ids; it is
    // extraction that refuses it.
    flags.push_back(false);
    PartialMerkleTree refused{ids, flags};
    EXPECT_TRUE(Extract(refused).root.IsNull());
}

TEST(PartialMerkleTreeTest, ExtractionEmptiesTheMatchList)
{
    std::mt19937_64 rng{9};
    const std::vector<Txid> ids = RandomTxids(rng, 4);
    PartialMerkleTree tree{ids, {true, false, false, false}};
    // The list starts with two ids that are not matches. If extraction appended, three entries
    // would come out instead of one.
    std::vector<Txid> matches{ids[3], ids[2]};
    std::vector<uint32_t> positions;
    tree.ExtractMatches(matches, positions);
    EXPECT_EQ(matches, std::vector<Txid>{ids[0]});
}

TEST(MerkleBlockTest, WireFormOfOneTransaction)
{
    std::mt19937_64 rng{10};
    const CBlock block = RandomBlock(rng, 1);
    const std::set<Txid> wanted{block.vtx[0]->GetHash()};
    const MerkleBlock mb{block, nullptr, &wanted};
    Bytes expected = test_stream::BytesOf(block.GetBlockHeader());
    ASSERT_EQ(expected.size(), 80u);
    // The transaction count, 1, as four little-endian bytes, then the number of hashes, 1, as a
    // one-byte CompactSize. With the header, the id and the two flag bytes the whole form is 80 +
    // 5 + 32 + 2 = 119 bytes.
    const Bytes rest{0x01, 0x00, 0x00, 0x00, 0x01};
    expected.insert(expected.end(), rest.begin(), rest.end());
    const uint256& id = block.vtx[0]->GetHash().ToUint256();
    expected.insert(expected.end(), id.begin(), id.end());
    expected.push_back(0x01); // one flag byte
    expected.push_back(0x01); // the one bit, set
    EXPECT_EQ(test_stream::BytesOf(mb), expected);

    // The writer starts at offset 1, behind the byte already there, and grows the vector as it
    // goes. The comparison therefore skips the first byte.
    Bytes through_writer{0xaa};
    ByteVectorWriter{through_writer, 1} << mb;
    EXPECT_EQ(Bytes(through_writer.begin() + 1, through_writer.end()), expected);
}

TEST(MerkleBlockTest, SurvivesSerializationAndExtraction)
{
    std::mt19937_64 rng{12};
    const CBlock block = RandomBlock(rng, 13);
    // Position 12 is the last of thirteen, so its path runs along the right edge, where nodes are
    // paired with themselves.
    const std::set<Txid> wanted{block.vtx[2]->GetHash(), block.vtx[7]->GetHash(), block.vtx[12]->GetHash()};
    const MerkleBlock mb{block, nullptr, &wanted};
    // The list is filled by filter matches; matches from an id set show up in the tree alone.
    EXPECT_TRUE(mb.vMatchedTx.empty());

    MerkleBlock received = test_stream::ReadWhole<MerkleBlock>(test_stream::BytesOf(mb));
    EXPECT_EQ(received.header.GetHash(), block.GetHash());
    EXPECT_EQ(received.tree.nTotalTx, 13u);
    EXPECT_EQ(received.tree.vHashes, mb.tree.vHashes);
    EXPECT_FALSE(received.tree.fMalformed);
    std::vector<bool> padded = mb.tree.vFlagBits;
    padded.resize((padded.size() + 7) / 8 * 8, false);
    EXPECT_EQ(received.tree.vFlagBits, padded);

    const Extracted e = Extract(received.tree);
    // Extraction reports the root it computed and doesn't see the header. Comparing the two is the
    // caller's step, and it is what ties the matches to this block.
    EXPECT_EQ(e.root, received.header.hashMerkleRoot);
    EXPECT_EQ(e.matches, (std::vector<Txid>{block.vtx[2]->GetHash(), block.vtx[7]->GetHash(), block.vtx[12]->GetHash()}));
    EXPECT_EQ(e.positions, (std::vector<uint32_t>{2, 7, 12}));
}

TEST(MerkleBlockTest, TruncatedWireFormIsRefused)
{
    std::mt19937_64 rng{13};
    const CBlock block = RandomBlock(rng, 5);
    const std::set<Txid> wanted{block.vtx[1]->GetHash()};
    const Bytes bytes = test_stream::BytesOf(MerkleBlock{block, nullptr, &wanted});
    // The cuts leave nothing, a header one byte short, a header and transaction count (80 + 4
    // bytes) with no hash count, and a form that lacks just its last flag byte.
    for (const size_t cut : {size_t{0}, size_t{79}, size_t{84}, bytes.size() - 1}) {
        const Bytes part(bytes.begin(), bytes.begin() + cut);
        SpanReader r{std::span<const uint8_t>{part}};
        MerkleBlock mb;
        EXPECT_THROW(r >> mb, std::ios_base::failure) << cut;
    }
}

/** Matches the transactions whose first output amount is in its set; a
 *  match adds the next amount, as a filter that learns outpoints would. */
struct FakeFilter {
    std::set<CAmount> amounts;
    // Ids in the order of the calls, which lets a test see the transactions that were never
    // offered to the filter.
    std::vector<Txid> asked;
    bool MatchAndUpdate(const CTransaction& tx)
    {
        // Recorded before the amount is looked at, so calls that don't match count too.
        asked.push_back(tx.GetHash());
        if (!amounts.contains(tx.vout[0].nValue)) return false;
        amounts.insert(tx.vout[0].nValue + 1);
        return true;
    }
};

// The generator is seeded anew in each call, so equal amounts give equal blocks. An amount is set
// on the editable transaction before the shared one is made, and the root is computed once all
// transactions are in place.
CBlock BlockWithAmounts(const std::vector<CAmount>& amounts)
{
    std::mt19937_64 rng{14};
    CBlock block;
    for (const CAmount a : amounts) {
        CMutableTransaction tx = test_tx::RandomTransaction(rng, false);
        tx.vout[0].nValue = a;
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    return block;
}

TEST(MerkleBlockTest, FilterMatchesAreRecordedAndUpdateTheFilter)
{
    // The order is essential: 101 and 102 match because the amount before them has already been
    // seen. Were 101 ahead of 100, it would be asked about too early and missed.
    const CBlock block = BlockWithAmounts({5, 100, 101, 7, 102, 6});
    FakeFilter filter{.amounts = {100}, .asked = {}};
    MerkleBlock mb{block, &filter, nullptr};
    // 100 matches and teaches 101, which teaches 102.
    ASSERT_EQ(mb.vMatchedTx.size(), 3u);
    EXPECT_EQ(mb.vMatchedTx[0], std::make_pair(uint32_t{1}, block.vtx[1]->GetHash()));
    EXPECT_EQ(mb.vMatchedTx[1], std::make_pair(uint32_t{2}, block.vtx[2]->GetHash()));
    EXPECT_EQ(mb.vMatchedTx[2], std::make_pair(uint32_t{4}, block.vtx[4]->GetHash()));
    // The filter is asked once per transaction, the three that don't match included.
    EXPECT_EQ(filter.asked.size(), 6u);
    const Extracted e = Extract(mb.tree);
    EXPECT_EQ(e.root, block.hashMerkleRoot);
    EXPECT_EQ(e.positions, (std::vector<uint32_t>{1, 2, 4}));
}

TEST(MerkleBlockTest, IdSetGoesFirstAndSkipsTheFilter)
{
    const CBlock block = BlockWithAmounts({5, 100, 101, 7});
    FakeFilter filter{.amounts = {100}, .asked = {}};
    const std::set<Txid> wanted{block.vtx[1]->GetHash(), block.vtx[3]->GetHash()};
    MerkleBlock mb{block, &filter, &wanted};
    // Transaction 1 is taken from the set, so the filter never learns 101.
    EXPECT_EQ(filter.asked, (std::vector<Txid>{block.vtx[0]->GetHash(), block.vtx[2]->GetHash()}));
    EXPECT_TRUE(mb.vMatchedTx.empty());
    // Transaction 2 pays 101 and would have matched had the filter been asked about transaction 1.
    EXPECT_EQ(Extract(mb.tree).positions, (std::vector<uint32_t>{1, 3}));
}

TEST(MerkleBlockTest, NeitherFilterNorSetMatchesNothing)
{
    const CBlock block = BlockWithAmounts({1, 2, 3});
    // With both pointers null the block is still usable: the tree shrinks to its root, which must
    // agree with the header.
    MerkleBlock mb{block, nullptr, nullptr};
    EXPECT_EQ(mb.tree.vFlagBits, std::vector<bool>{false});
    EXPECT_EQ(Extract(mb.tree).root, block.hashMerkleRoot);
}

} // namespace
