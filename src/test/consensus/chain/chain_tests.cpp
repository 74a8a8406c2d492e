/*
 * Checks block index entries and the active chain built from them: ancestor lookup, locators,
 * chain work, median time, time search, status flags and header rebuilding. BlockTree creates
 * linked entries and owns them, and the tests then compare the fast lookups with the Naive
 * functions, which only follow pprev or scan upwards from the root. RandomTreeTest does this on
 * one large forked tree made from a fixed seed. The remaining tests use small trees whose expected
 * heights, times and work can be worked out by hand.
 */
#include <consensus/arith/arith_uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace {

/** Entries with stable hash storage, linked the way block storage links
 *  them: height, skip link, nTimeMax and chain work from the parent. */
class BlockTree
{
public:
    // Held through unique_ptr so that growing the vector never moves an entry; pprev, pskip and
    // the tests keep raw pointers to them. A parent sits before its children.
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    // Runs parallel to entries. Each phashBlock points at one of these allocations, so they must
    // live as long as the entries do.
    std::vector<std::unique_ptr<uint256>> hashes;

    CBlockIndex* Add(CBlockIndex* parent, uint32_t bits, uint32_t time)
    {
        CBlockHeader header;
        header.nBits = bits;
        header.nTime = time;
        header.nNonce = static_cast<uint32_t>(entries.size());
        auto entry = std::make_unique<CBlockIndex>(header);
        hashes.push_back(std::make_unique<uint256>());
        // A distinct hash per entry: its index in the first four bytes.
        const uint32_t id = static_cast<uint32_t>(entries.size()) + 1;
        // Written lowest byte first, and the id is the position plus one, so the first entry does
        // not get a null hash. The entry at position 300 has id 301 (0x12d) and starts with 2d 01
        // 00 00. This is not the hash of the header.
        for (int i = 0; i < 4; ++i) hashes.back()->data()[i] = static_cast<uint8_t>(id >> (8 * i));
        entry->phashBlock = hashes.back().get();
        entry->pprev = parent;
        entry->nHeight = parent ? parent->nHeight + 1 : 0;
        // Needs pprev and nHeight set first: the skip target is an ancestor whose height is chosen
        // from this entry's own height.
        entry->SetSkipPointer();
        // A running maximum, so it never falls from parent to child even when block times go
        // backwards.
        entry->nTimeMax = parent ? std::max(parent->nTimeMax, time) : time;
        entry->nChainWork = (parent ? parent->nChainWork : arith_uint256{}) + GetBlockWorkFromBits(bits);
        entries.push_back(std::move(entry));
        return entries.back().get();
    }

    // Adds count entries in a row after parent and returns the last one; a null parent starts a
    // new root. Times are 1000 plus the number of entries already in the tree, so they rise by one
    // per entry across all branches. The first line of 5 has heights 0 to 4 and times 1000 to
    // 1004.
    CBlockIndex* Line(CBlockIndex* parent, int count, uint32_t bits = 0x207fffff)
    {
        for (int i = 0; i < count; ++i) parent = Add(parent, bits, 1000 + static_cast<uint32_t>(entries.size()));
        return parent;
    }
};

// Reference answer for ancestor lookups. It follows pprev alone, so a wrong pskip cannot affect
// it. Heights below zero or above p give null; p itself must not be null.
const CBlockIndex* NaiveAncestor(const CBlockIndex* p, int height)
{
    if (height < 0 || height > p->nHeight) return nullptr;
    while (p->nHeight > height) p = p->pprev;
    return p;
}

// Reference answer for the fork point: collects every entry from a to its root, then climbs from
// b. The first hit is the highest shared entry, since b is walked downwards. Null means that the
// two share no root or that one of them is null.
const CBlockIndex* NaiveCommonAncestor(const CBlockIndex* a, const CBlockIndex* b)
{
    std::set<const CBlockIndex*> seen;
    for (; a; a = a->pprev) seen.insert(a);
    for (; b; b = b->pprev) {
        if (seen.count(b)) return b;
    }
    return nullptr;
}

std::vector<int> NaiveLocatorHeights(int height)
{
    std::vector<int> heights;
    int step = 1;
    while (true) {
        heights.push_back(height);
        if (height == 0) break;
        height = std::max(height - step, 0);
        // Doubling comes after the subtraction, so it first affects the next round. From height
        // 100 the eleventh entry is 90 and the twelfth still 89; then the gaps are 2, 4, 8, 16 and
        // 32, giving 87, 83, 75, 59 and 27. The next gap of 64 would pass the root and is cut to
        // 0, which ends the list.
        if (heights.size() > 10) step *= 2;
    }
    return heights;
}

// Turns locator hashes back into heights by searching the whole tree, keeping the order of the
// hashes. A hash that no entry has adds nothing, so it shows up as a missing height in the
// comparison.
std::vector<int> Heights(const std::vector<uint256>& hashes, const BlockTree& tree)
{
    std::vector<int> out;
    for (const uint256& h : hashes) {
        for (const auto& e : tree.entries) {
            if (e->GetBlockHash() == h) out.push_back(e->nHeight);
        }
    }
    return out;
}

/** A random tree: mostly extending the newest entry, sometimes forking from
 *  an older one, with block targets drawn from a few compact values. */
struct RandomTreeTest : public testing::Test {
    BlockTree tree;
    // The fixed seed makes a failure repeatable. SetUp and RandomEntry draw from the same
    // generator, so changing how the tree is built also changes which entries the tests pick.
    std::mt19937_64 rng{12345};

    void SetUp() override
    {
        const uint32_t bits[] = {0x1d00ffff, 0x207fffff, 0x1b0404cb, 0x1c7fffff};
        tree.Add(nullptr, bits[0], 100);
        for (int i = 1; i < 20000; ++i) {
            CBlockIndex* parent = tree.entries.back().get();
            // About one entry in ten takes its parent from anywhere in the tree. That yields forks
            // at many depths, and branches that later picks may extend again.
            if (rng() % 10 == 0) parent = tree.entries[rng() % tree.entries.size()].get();
            tree.Add(parent, bits[rng() % 4], static_cast<uint32_t>(100 + rng() % 100000));
        }
    }

    const CBlockIndex* RandomEntry() { return tree.entries[rng() % tree.entries.size()].get(); }
};

TEST_F(RandomTreeTest, AncestorsAgreeWithNaiveWalk)
{
    for (int i = 0; i < 20000; ++i) {
        const CBlockIndex* e = RandomEntry();
        // Reaches one height beyond the valid range on either side, where both lookups have to
        // return null.
        const int h = static_cast<int>(rng() % (e->nHeight + 3)) - 1; // -1 .. nHeight + 1
        ASSERT_EQ(e->GetAncestor(h), NaiveAncestor(e, h)) << "height " << e->nHeight << " -> " << h;
    }
    for (const auto& e : tree.entries) {
        EXPECT_EQ(e->GetAncestor(e->nHeight), e.get());
        EXPECT_EQ(e->GetAncestor(e->nHeight + 1), nullptr);
        EXPECT_EQ(e->GetAncestor(-1), nullptr);
        EXPECT_EQ(e->GetAncestor(0), tree.entries[0].get());
        if (e->pprev) {
            ASSERT_NE(e->pskip, nullptr);
            // Being lower is not enough: the skip target must lie on this entry's own branch, or a
            // lookup that jumps through it would land on another fork.
            EXPECT_EQ(e->pskip, NaiveAncestor(e.get(), e->pskip->nHeight));
            EXPECT_LT(e->pskip->nHeight, e->nHeight);
        } else {
            EXPECT_EQ(e->pskip, nullptr);
        }
    }
}

TEST_F(RandomTreeTest, CommonAncestorsAgreeWithNaiveWalk)
{
    for (int i = 0; i < 3000; ++i) {
        const CBlockIndex* a = RandomEntry();
        const CBlockIndex* b = RandomEntry();
        ASSERT_EQ(FindLastCommonAncestor(a, b), NaiveCommonAncestor(a, b));
        // The arguments are swapped because the two entries usually differ in height, and the
        // result must not depend on which one is higher.
        ASSERT_EQ(FindLastCommonAncestor(b, a), NaiveCommonAncestor(a, b));
    }
    const CBlockIndex* e = RandomEntry();
    EXPECT_EQ(FindLastCommonAncestor(e, e), e);
    // When one entry is an ancestor of the other, the lower one is itself the answer.
    EXPECT_EQ(FindLastCommonAncestor(e, e->GetAncestor(e->nHeight / 2)), e->GetAncestor(e->nHeight / 2));
}

TEST_F(RandomTreeTest, ChainWorkAndTimeMaxAgreeWithNaiveWalk)
{
    for (int i = 0; i < 200; ++i) {
        const CBlockIndex* e = RandomEntry();
        arith_uint256 work;
        uint32_t time_max = 0;
        // Starts at the entry itself and includes the root, as the stored values do.
        for (const CBlockIndex* p = e; p; p = p->pprev) {
            work += GetBlockWorkFromBits(p->nBits);
            time_max = std::max(time_max, p->nTime);
        }
        EXPECT_EQ(e->nChainWork, work);
        EXPECT_EQ(e->nTimeMax, time_max);
    }
}

TEST_F(RandomTreeTest, LocatorsAgreeWithNaiveWalk)
{
    for (int i = 0; i < 100; ++i) {
        const CBlockIndex* e = RandomEntry();
        const std::vector<uint256> hashes = CollectLocatorHashes(e);
        const std::vector<int> want = NaiveLocatorHeights(e->nHeight);
        // Must stop on a mismatch, since the loop indexes hashes by the positions in want.
        ASSERT_EQ(hashes.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(hashes[k], NaiveAncestor(e, want[k])->GetBlockHash());
        }
        EXPECT_EQ(CChain::MakeBlockLocator(e).vHave, hashes);
    }
}

TEST_F(RandomTreeTest, ChainsAgreeWithNaiveWalk)
{
    // One chain object serves all the tips on purpose: each AssignTip starts from what the
    // previous one left, so the chain has to grow, shrink and switch branches correctly.
    CChain chain;
    for (int i = 0; i < 200; ++i) {
        CBlockIndex* tip = tree.entries[rng() % tree.entries.size()].get();
        chain.AssignTip(*tip);
        ASSERT_EQ(chain.Height(), tip->nHeight);
        ASSERT_EQ(chain.Tip(), tip);
        // The stride grows with the height: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so on.
        // This checks low heights densely without walking to every height of a long chain.
        for (int h = 0; h <= tip->nHeight; h += 1 + h / 8) ASSERT_EQ(chain[h], NaiveAncestor(tip, h));
        EXPECT_EQ(chain.Genesis(), tree.entries[0].get());
        for (int k = 0; k < 20; ++k) {
            const CBlockIndex* e = RandomEntry();
            // An entry is in the chain exactly when the tip's ancestor at that height is the same
            // entry. For an entry above the tip the walk gives null, so it counts as not
            // contained.
            const bool contained = NaiveAncestor(tip, e->nHeight) == e;
            EXPECT_EQ(chain.Contains(e), contained);
            const CBlockIndex* want = NaiveCommonAncestor(tip, e);
            EXPECT_EQ(chain.FindIntersection(e), want);
            if (contained && e != tip) {
                EXPECT_EQ(chain.Next(e), NaiveAncestor(tip, e->nHeight + 1));
            }
        }
        EXPECT_EQ(chain.Next(tip), nullptr);
    }
}

TEST_F(RandomTreeTest, MedianTimeAgreesWithNaiveSort)
{
    for (int i = 0; i < 500; ++i) {
        const CBlockIndex* e = RandomEntry();
        std::vector<int64_t> times;
        // Takes the entry's own time and up to ten before it. Near the root there are fewer, and
        // for an even count size / 2 picks the upper middle value: index 2 of 4.
        for (const CBlockIndex* p = e; p && times.size() < 11; p = p->pprev) times.push_back(p->nTime);
        std::sort(times.begin(), times.end());
        EXPECT_EQ(e->MedianTimeOfLast11(), times[times.size() / 2]);
    }
}

TEST(Chain, SkipHeights)
{
    BlockTree tree;
    const CBlockIndex* tip = tree.Line(nullptr, 1100);
    // Pairs of height and skip height. An even height clears its lowest set bit: 100 is 64 + 32 +
    // 4 and goes to 96. An odd height above 1 takes height - 1, clears the two lowest set bits and
    // adds 1: 101 gives 100, then 96, then 64, so 65. Height 1 can only go to the root.
    const std::pair<int, int> table[] = {{1, 0},   {2, 0},   {3, 1},   {4, 0},  {5, 1},     {6, 4},    {7, 1},
                                         {8, 0},   {12, 8},  {13, 1},  {15, 9}, {100, 96},  {101, 65}, {1024, 0},
                                         {1025, 1}};
    for (const auto& [height, skip] : table) {
        const CBlockIndex* e = tip->GetAncestor(height);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->pskip, nullptr);
        EXPECT_EQ(e->pskip->nHeight, skip) << height;
    }
    EXPECT_EQ(tip->GetAncestor(0)->pskip, nullptr);
}

TEST(Chain, LocatorShapes)
{
    BlockTree tree;
    const CBlockIndex* tip = tree.Line(nullptr, 101);
    EXPECT_EQ(Heights(CollectLocatorHashes(tip->GetAncestor(0)), tree), (std::vector<int>{0}));
    EXPECT_EQ(Heights(CollectLocatorHashes(tip->GetAncestor(20)), tree),
              (std::vector<int>{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 7, 3, 0}));
    // The tip of 101 entries is at height 100. The list is dense near the tip, thins out towards
    // the root and must still end with height 0.
    EXPECT_EQ(Heights(CollectLocatorHashes(tip), tree),
              (std::vector<int>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}));
    EXPECT_TRUE(CollectLocatorHashes(nullptr).empty());
    EXPECT_TRUE(CChain::MakeBlockLocator(nullptr).IsNull());
}

TEST(Chain, AssignTipRewritesOnlyAboveTheFork)
{
    BlockTree tree;
    CBlockIndex* fork = tree.Line(nullptr, 10); // heights 0..9
    CBlockIndex* a = tree.Line(fork, 5);        // up to 14
    CBlockIndex* b = tree.Line(fork, 3);        // up to 12
    CChain chain;
    EXPECT_EQ(chain.Height(), -1);
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain.Genesis(), nullptr);
    EXPECT_EQ(chain.FindIntersection(a), nullptr) << "an empty chain meets nothing";
    EXPECT_EQ(chain[0], nullptr);

    chain.AssignTip(*a);
    EXPECT_EQ(chain.Height(), 14);
    EXPECT_EQ(chain.FindIntersection(a), a);
    EXPECT_EQ(chain.FindIntersection(b), fork);
    // Moves the tip down on the same branch: heights 12 to 14 must vanish, while 0 to 11 stay.
    chain.AssignTip(*a->GetAncestor(11));
    EXPECT_EQ(chain.Height(), 11) << "a lower tip truncates";
    EXPECT_EQ(chain.FindIntersection(a), a->GetAncestor(11)) << "an entry above the tip meets at the tip";
    EXPECT_EQ(chain[12], nullptr);
    EXPECT_EQ(chain[-1], nullptr);

    // Goes from branch a, cut at height 11, to branch b at 12. Heights 10 and 11 are occupied by
    // entries of a and must be replaced, not merely extended.
    chain.AssignTip(*b);
    EXPECT_EQ(chain.Height(), 12);
    for (int h = 0; h <= 9; ++h) EXPECT_EQ(chain[h], fork->GetAncestor(h));
    for (int h = 10; h <= 12; ++h) EXPECT_EQ(chain[h], b->GetAncestor(h));
    EXPECT_FALSE(chain.Contains(a->GetAncestor(10)));
    // The chain does hold an entry at height 11, but it follows b's entry at 10. Looking up height
    // + 1 without checking membership would return it.
    EXPECT_EQ(chain.Next(a->GetAncestor(10)), nullptr) << "a non-member has no successor";
}

TEST(Chain, BlockWorkFromBits)
{
    // Work is 2^256 / (target + 1), rounded down. For 0x207fffff the target is 0x7fffff * 2^232,
    // just under 2^255, so the quotient is 2. For 0x2100ffff it is 0xffff * 2^240, just under
    // 2^256, which leaves 1.
    const std::pair<uint32_t, const char*> table[] = {
        {0x1d00ffff, "0000000000000000000000000000000000000000000000000000000100010001"},
        {0x207fffff, "0000000000000000000000000000000000000000000000000000000000000002"},
        {0x1b0404cb, "00000000000000000000000000000000000000000000000000003fb3ab764c00"},
        {0x03123456, "00000e0fff97690309e2f96677e115e465ed2d49ebff2a34c636177dcdb14856"},
        {0x2100ffff, "0000000000000000000000000000000000000000000000000000000000000001"},
    };
    for (const auto& [bits, hex] : table) EXPECT_EQ(GetBlockWorkFromBits(bits).ToHex(), hex) << std::hex << bits;
    // Unusable targets give zero work. Here the mantissa 0x923456 has its sign bit 0x800000 set;
    // below, size 0xff shifts the value out of 256 bits, and size 1 shifts 0x003456 right by 16
    // bits, leaving nothing.
    EXPECT_EQ(GetBlockWorkFromBits(0x04923456), arith_uint256{0}) << "negative";
    EXPECT_EQ(GetBlockWorkFromBits(0xff123456), arith_uint256{0}) << "overflow";
    EXPECT_EQ(GetBlockWorkFromBits(0x01003456), arith_uint256{0}) << "zero target";
    EXPECT_EQ(GetBlockWorkFromBits(0), arith_uint256{0});
}

// Any type with a target_spacing member will do as the parameters of GetWorkEquivalentTime, so the
// test needs no full set of consensus parameters.
struct FakeConsensusParams {
    int64_t target_spacing;
};

TEST(Chain, WorkEquivalentTime)
{
    BlockTree tree;
    // Heights 0 to 49 with equal work. From height 10 to the tip the difference is 39 * 2 = 78;
    // divided by the tip's work of 2 and multiplied by 600 seconds it gives 23400.
    CBlockIndex* tip = tree.Line(nullptr, 50, 0x207fffff); // work 2 per block
    const CBlockIndex* low = tip->GetAncestor(10);
    const FakeConsensusParams params{600};
    // 39 blocks of work (heights 11 to 49) at the tip's difficulty.
    EXPECT_EQ(GetWorkEquivalentTime(*tip, *low, *tip, params), 39 * 600);
    // The sign follows the order of the first two arguments: less work in the first one gives a
    // negative time.
    EXPECT_EQ(GetWorkEquivalentTime(*low, *tip, *tip, params), -39 * 600);
    EXPECT_EQ(GetWorkEquivalentTime(*tip, *tip, *tip, params), 0);

    // A work difference beyond 63 bits of seconds is clamped.
    BlockTree big;
    CBlockIndex* root = big.Add(nullptr, 0x207fffff, 1);
    CBlockIndex* heavy = big.Add(root, 0x1d00ffff, 2);
    // Overwrites the value Add computed, since a real difference this large would need far too
    // many blocks.
    heavy->nChainWork = arith_uint256{1} << 200;
    EXPECT_EQ(GetWorkEquivalentTime(*heavy, *root, *root, params), std::numeric_limits<int64_t>::max());
    // The clamp is symmetric: the lower bound is the negated maximum, not the minimum of int64_t.
    EXPECT_EQ(GetWorkEquivalentTime(*root, *heavy, *root, params), -std::numeric_limits<int64_t>::max());

    // A tip whose target gives no work divides by zero.
    CBlockIndex* zero = big.Add(root, 0x01003456, 3);
    EXPECT_THROW(GetWorkEquivalentTime(*heavy, *root, *zero, params), uint_error);
}

TEST(Chain, MedianTimeNearTheRoot)
{
    BlockTree tree;
    CBlockIndex* g = tree.Add(nullptr, 0x207fffff, 500);
    EXPECT_EQ(g->MedianTimeOfLast11(), 500);
    // The child is older than its parent. Sorted, the times are 400 and 500, and index 2 / 2 = 1
    // selects 500.
    CBlockIndex* second = tree.Add(g, 0x207fffff, 400);
    EXPECT_EQ(second->MedianTimeOfLast11(), 500) << "the upper of the two middle values";
}

TEST(Chain, IndexEntryFromHeaderAndStatus)
{
    CBlockHeader header;
    header.nVersion = 4;
    header.hashMerkleRoot.data()[0] = 9;
    header.nTime = 77;
    header.nBits = 0x1d00ffff;
    header.nNonce = 5;
    CBlockIndex e{header};
    EXPECT_EQ(e.nVersion, 4);
    EXPECT_EQ(e.hashMerkleRoot, header.hashMerkleRoot);
    EXPECT_EQ(e.nTime, 77u);
    EXPECT_EQ(e.nBits, 0x1d00ffffu);
    EXPECT_EQ(e.nNonce, 5u);
    EXPECT_EQ(e.nSequenceId, SEQ_ID_INIT_FROM_DISK);
    EXPECT_EQ(e.nSequenceId, 1);
    EXPECT_EQ(e.pprev, nullptr);
    EXPECT_EQ(e.nHeight, 0);
    EXPECT_EQ(e.nStatus, 0u);
    EXPECT_EQ(e.nTx, 0u);
    // A count of zero stands for not known yet, so the answer turns true once m_chain_tx_count is
    // nonzero.
    EXPECT_FALSE(e.HaveNumChainTxs());
    e.m_chain_tx_count = 3;
    EXPECT_TRUE(e.HaveNumChainTxs());

    EXPECT_TRUE(e.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.IsValid(BLOCK_VALID_TREE));
    EXPECT_FALSE(e.IsValid(BLOCK_VALID_TRANSACTIONS));
    // The status word holds a validity level and separate flags. Raising the level must replace
    // only the level bits, so this flag has to survive the next call.
    e.nStatus |= BLOCK_HAVE_DATA;
    EXPECT_TRUE(e.RaiseValidity(BLOCK_VALID_SCRIPTS));
    EXPECT_EQ(e.nStatus, uint32_t{BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA});
    EXPECT_FALSE(e.RaiseValidity(BLOCK_VALID_TRANSACTIONS)) << "the level only rises";
    EXPECT_EQ(e.nStatus & BLOCK_VALID_MASK, uint32_t{BLOCK_VALID_SCRIPTS});
    // The failure flag overrides the level: the entry had reached BLOCK_VALID_SCRIPTS and is now
    // not valid even for the lowest level tested.
    e.nStatus |= BLOCK_FAILED_VALID;
    EXPECT_FALSE(e.IsValid(BLOCK_VALID_TREE));
    CBlockIndex failed{header};
    failed.nStatus = BLOCK_FAILED_VALID;
    // A failed entry refuses the raise, and its status word stays exactly as it was.
    EXPECT_FALSE(failed.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_EQ(failed.nStatus, uint32_t{BLOCK_FAILED_VALID});
}

TEST(Chain, IndexEntryText)
{
    BlockTree tree;
    CBlockIndex* g = tree.Add(nullptr, 0x207fffff, 1);
    CBlockIndex* e = tree.Add(g, 0x207fffff, 2);
    // Byte 31 is the first digit pair on display, so the expected text shows whether the root is
    // printed reversed.
    e->hashMerkleRoot.data()[31] = 0xab;
    std::ostringstream ptr;
    // Printed through the same stream type as a void pointer, because the text of an address
    // differs between platforms.
    ptr << static_cast<const void*>(g);
    EXPECT_EQ(e->ToString(), "CBlockIndex(pprev=" + ptr.str() + ", nHeight=1, merkle=" +
                                 e->hashMerkleRoot.ToReversedHex() + ", hashBlock=" + e->GetBlockHash().ToReversedHex() +
                                 ")");
}

TEST(Chain, ToBlockHeaderRebuildsTheHeader)
{
    CBlockHeader original;
    original.nVersion = 0x20000004;
    original.hashMerkleRoot.data()[0] = 0x5c;
    original.nTime = 1700000123;
    original.nBits = 0x1d00ffff;
    original.nNonce = 0xdeadbeef;

    BlockTree tree;
    CBlockIndex* genesis = tree.Add(nullptr, 0x207fffff, 1);
    EXPECT_TRUE(genesis->ToBlockHeader().hashPrevBlock.IsNull()) << "a root has no predecessor";

    original.hashPrevBlock = genesis->GetBlockHash();
    CBlockIndex child{original};
    // Constructing from a header leaves pprev null, so the link is made by hand. ToBlockHeader
    // takes hashPrevBlock from the hash of this predecessor.
    child.pprev = genesis;
    const CBlockHeader rebuilt = child.ToBlockHeader();
    EXPECT_EQ(rebuilt.nVersion, original.nVersion);
    EXPECT_EQ(rebuilt.hashPrevBlock, genesis->GetBlockHash());
    EXPECT_EQ(rebuilt.hashMerkleRoot, original.hashMerkleRoot);
    EXPECT_EQ(rebuilt.nTime, original.nTime);
    EXPECT_EQ(rebuilt.nBits, original.nBits);
    EXPECT_EQ(rebuilt.nNonce, original.nNonce);
    // The block hash covers all the header fields at once, so a field missed by the checks above
    // would still show here.
    EXPECT_EQ(rebuilt.GetHash(), original.GetHash());
}

/** The first entry by a walk from the root: nTimeMax >= time, height >= h. */
const CBlockIndex* NaiveFirstAtOrAfter(const CChain& chain, int64_t time, int32_t min_height)
{
    // Visits each height in turn and makes no use of nTimeMax being sorted along a chain, so it
    // can check a search that relies on it.
    for (int h = 0; h <= chain.Height(); ++h) {
        if (static_cast<int64_t>(chain[h]->nTimeMax) >= time && h >= min_height) return chain[h];
    }
    return nullptr;
}

TEST(Chain, FindFirstAtOrAfterTimeEdges)
{
    CChain empty;
    EXPECT_EQ(empty.FindFirstAtOrAfterTime(0, 0), nullptr);

    BlockTree tree;
    CBlockIndex* tip = tree.Line(nullptr, 5); // times 1000..1004
    CChain chain;
    chain.AssignTip(*tip);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(0, 0), chain.Genesis());
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(-1, -5), chain.Genesis());
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(0, 5), nullptr) << "height above the tip";
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(0, 4), tip);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(1002, 0), chain[2]);
    // Height 2 already satisfies the time, but the minimum height moves the answer up to 3: both
    // conditions must hold.
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(1002, 3), chain[3]);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(1005, 0), nullptr);
}

TEST(Chain, FindFirstAtOrAfterTimeComparesTimesInSixtyFourBits)
{
    // A time past 2^32 lies after every block; truncated to 32 bits it would
    // match the root.
    BlockTree tree;
    CBlockIndex* root = tree.Add(nullptr, 0x207fffff, 0xffffffff);
    CChain chain;
    chain.AssignTip(*root);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(0xffffffff, 0), root);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(int64_t{1} << 32, 0), nullptr);
}

TEST(Chain, FindFirstAtOrAfterTimeAgreesWithNaiveWalk)
{
    // Times jump back and forth, so nTimeMax has long flat stretches.
    std::mt19937_64 rng{777};
    for (const int length : {1, 2, 3, 7, 64, 1000}) {
        BlockTree tree;
        CBlockIndex* tip = nullptr;
        for (int i = 0; i < length; ++i) {
            tip = tree.Add(tip, 0x207fffff, static_cast<uint32_t>(5000 + rng() % 4000));
        }
        CChain chain;
        chain.AssignTip(*tip);
        for (int i = 0; i < 2000; ++i) {
            // Times run from 4990 to 9009 around block times of 5000 to 8999, so some queries lie
            // before every block and some after. The minimum height runs from -1 to length, one
            // above the tip.
            const int64_t time = 4990 + static_cast<int64_t>(rng() % 4020);
            const int32_t min_height = static_cast<int32_t>(rng() % (length + 2)) - 1;
            ASSERT_EQ(chain.FindFirstAtOrAfterTime(time, min_height), NaiveFirstAtOrAfter(chain, time, min_height))
                << "length " << length << " time " << time << " height " << min_height;
        }
    }
}

TEST(ChainDeathTest, MissingHashAborts)
{
    // A default entry has no hash attached; phashBlock stays null until the owner of the hash sets
    // it.
    const CBlockIndex e;
    EXPECT_DEATH((void)e.GetBlockHash(), "phashBlock != nullptr");
    // Rebuilding a header needs the predecessor's hash.
    CBlockIndex child;
    child.pprev = const_cast<CBlockIndex*>(&e);
    EXPECT_DEATH((void)child.ToBlockHeader(), "phashBlock != nullptr");
}

} // namespace
