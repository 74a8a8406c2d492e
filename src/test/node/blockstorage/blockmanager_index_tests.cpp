/*
 * Tests the in-memory block index: how entries are made from headers and linked, how they are
 * ordered, and how their status bits answer questions about stored and pruned data. Headers are
 * built with fixed fields and inserted through the manager, which derives height, work and the
 * skip pointer from the parent already in the index. A parent therefore has to be inserted before
 * its child. The tests then change status bits and cursors directly on the manager and its
 * entries, so later checks within a test depend on the changes made before them.
 */
#include <node/blockstorage/blockmanager.h>

#include <test/fixtures/blockstorage_setup.h>

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

namespace {

using test_blockstorage::BlockStorageTest;

class BlockIndexTest : public BlockStorageTest
{
protected:
    std::unique_ptr<node::BlockManager> m_man{MakeManager()};

    // Equal arguments give an equal header and so an equal hash, which is how a test inserts a
    // known header again. A different nonce makes a sibling with the same parent and time.
    CBlockHeader Header(const uint256& prev, uint32_t time, uint32_t nonce = 0)
    {
        CBlockHeader h;
        h.hashPrevBlock = prev;
        h.nTime = time;
        h.nBits = 0x207fffff;
        h.nNonce = nonce;
        return h;
    }

    //! A chain of `n` headers from genesis; entries returned by height.
    std::vector<CBlockIndex*> Chain(int n)
    {
        std::vector<CBlockIndex*> chain;
        CBlockIndex* best{nullptr};
        // A null previous hash makes the first header a root at height 0. Each later header takes
        // the hash of the entry just inserted, so an entry's place in the vector equals its
        // height.
        uint256 prev;
        for (int i = 0; i < n; ++i) {
            CBlockIndex* entry{m_man->InsertBlockHeader(Header(prev, 1000 + i), best)};
            chain.push_back(entry);
            prev = entry->GetBlockHash();
        }
        return chain;
    }
};

TEST_F(BlockIndexTest, InsertBlockHeaderDerivesTheEntry)
{
    CBlockIndex* best{nullptr};
    // uint256::ONE is not in the index, so the entry gets no parent and counts as a root, with its
    // own work as the whole chain work.
    CBlockIndex* root{m_man->InsertBlockHeader(Header(uint256::ONE, 5000), best)};
    EXPECT_EQ(root->pprev, nullptr) << "unknown parent";
    EXPECT_EQ(root->nHeight, 0);
    EXPECT_EQ(root->nChainWork, GetBlockWorkFromBits(0x207fffff));
    EXPECT_EQ(root->nTimeMax, 5000U);
    EXPECT_EQ(root->nStatus, uint32_t{BLOCK_VALID_TREE});
    EXPECT_EQ(root->nSequenceId, SEQ_ID_INIT_FROM_DISK);
    // Compares addresses, not values: the entry refers to the key held in the map instead of
    // keeping a copy. It must not outlive its map element.
    EXPECT_EQ(&root->GetBlockHash(), &m_man->m_block_index.find(root->GetBlockHash())->first);
    EXPECT_EQ(best, root);

    CBlockIndex* child{m_man->InsertBlockHeader(Header(root->GetBlockHash(), 4000), best)};
    EXPECT_EQ(child->pprev, root);
    EXPECT_EQ(child->nHeight, 1);
    // At height 1 the only ancestor is the root, so the skip pointer and the parent are the same
    // entry.
    EXPECT_EQ(child->pskip, root);
    EXPECT_EQ(child->nTimeMax, 5000U) << "the parent's later time stays the maximum";
    // Both headers have the same nBits and thus the same work, so the sum for two blocks is twice
    // that of one.
    EXPECT_EQ(child->nChainWork, root->nChainWork * 2);
    EXPECT_EQ(best, child);
    EXPECT_EQ(m_man->m_dirty_entries, (std::set<CBlockIndex*>{root, child}));

    // Already known: same entry, nothing else changes.
    m_man->m_dirty_entries.clear();
    // Starts from the root, which has less work than the child. Handling the known header as new
    // would move this pointer to the child.
    CBlockIndex* other_best{root};
    EXPECT_EQ(m_man->InsertBlockHeader(Header(root->GetBlockHash(), 4000), other_best), child);
    EXPECT_EQ(other_best, root);
    EXPECT_TRUE(m_man->m_dirty_entries.empty());

    // Equal work does not replace the best header.
    CBlockIndex* sibling{m_man->InsertBlockHeader(Header(root->GetBlockHash(), 4000, 1), best)};
    // The nonce of 1 gives another hash, but parent and nBits match, so both siblings have equal
    // chain work and the one seen first stays best.
    EXPECT_EQ(sibling->nChainWork, child->nChainWork);
    EXPECT_EQ(best, child);
}

TEST_F(BlockIndexTest, FindOrInsertEntry)
{
    // A null hash means "no block", as in the previous hash of a genesis block, so it yields
    // nullptr and adds no entry.
    EXPECT_EQ(m_man->FindOrInsertEntry(uint256{}), nullptr);
    EXPECT_TRUE(m_man->m_block_index.empty());
    CBlockIndex* entry{m_man->FindOrInsertEntry(uint256::ONE)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetBlockHash(), uint256::ONE);
    // The entry is a placeholder with no validity status, unlike one from InsertBlockHeader, which
    // starts as BLOCK_VALID_TREE.
    EXPECT_EQ(entry->nStatus, 0U);
    EXPECT_EQ(entry->nSequenceId, SEQ_ID_INIT_FROM_DISK);
    EXPECT_EQ(m_man->FindOrInsertEntry(uint256::ONE), entry);
    EXPECT_EQ(m_man->LookupBlockIndex(uint256::ONE), entry);
    EXPECT_EQ(m_man->ListAllBlockIndices(), std::vector<CBlockIndex*>{entry});
}

TEST_F(BlockIndexTest, CompareByWork)
{
    // Array elements have rising addresses, which makes the last tie-break, by address,
    // predictable here.
    CBlockIndex entries[3];
    for (auto& e : entries)
        e.nChainWork = 10;
    entries[0].nSequenceId = 5;
    entries[1].nSequenceId = 3;
    entries[2].nSequenceId = 3;
    // True means that the first argument sorts lower. With equal work, the larger sequence id
    // sorts lower: 5 comes before 3, so the block received earlier ranks higher.
    EXPECT_TRUE(CompareBlockIndexByWork(&entries[0], &entries[1])) << "later received first";
    EXPECT_FALSE(CompareBlockIndexByWork(&entries[1], &entries[0]));
    EXPECT_TRUE(CompareBlockIndexByWork(&entries[2], &entries[1])) << "higher address first";
    EXPECT_FALSE(CompareBlockIndexByWork(&entries[1], &entries[2]));
    // An entry never sorts before itself, as a strict ordering for sorted containers requires.
    EXPECT_FALSE(CompareBlockIndexByWork(&entries[1], &entries[1]));
    entries[1].nChainWork = 11;
    EXPECT_TRUE(CompareBlockIndexByWork(&entries[0], &entries[1])) << "less work first";
}

TEST_F(BlockIndexTest, RangeAvailabilityAndPrunedData)
{
    const auto chain{Chain(6)};
    for (CBlockIndex* e : chain)
        e->nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
    // The first entry keeps its block data but loses its undo flag, the normal state of a genesis
    // block, which spends nothing.
    chain[0]->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    constexpr uint32_t both{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};

    EXPECT_TRUE(m_man->IsRangeAvailable(*chain[5], *chain[0], both)) << "genesis needs no undo data";
    EXPECT_TRUE(m_man->IsRangeAvailable(*chain[5], *chain[2], both));
    // The walk goes down from entry 5 while both flags are set. It stops at 1 because entry 0 has
    // no undo flag; the allowance for genesis belongs to IsRangeAvailable.
    EXPECT_EQ(&m_man->FindLowestBlockWithStatus(*chain[5], both, nullptr), chain[1]);
    // Entry 3 is given as the lower bound, so the walk ends there although the blocks below it
    // also have data.
    EXPECT_EQ(&m_man->FindLowestBlockWithStatus(*chain[5], BLOCK_HAVE_DATA, chain[3]), chain[3]);

    chain[0]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    // The allowance for genesis covers undo data alone: without its block data the range is not
    // available.
    EXPECT_FALSE(m_man->IsRangeAvailable(*chain[5], *chain[0], both));
    chain[0]->nStatus |= BLOCK_HAVE_DATA;

    // A gap at height 3 breaks the range 0...5 but not 4...5, which lies wholly above it.
    chain[3]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    EXPECT_FALSE(m_man->IsRangeAvailable(*chain[5], *chain[0], both));
    EXPECT_TRUE(m_man->IsRangeAvailable(*chain[5], *chain[4], both));
    chain[5]->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    // The upper end of the range is checked as well, so the missing undo flag on entry 5 is enough
    // to fail.
    EXPECT_FALSE(m_man->IsRangeAvailable(*chain[5], *chain[4], both));

    // Entry 3 now has a transaction count but no data, which marks a block that was once stored.
    // Entry 2 lacks both, and entry 4 has its data, so neither counts as pruned even after
    // m_have_pruned is set.
    chain[3]->nTx = 1;
    chain[2]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    EXPECT_FALSE(m_man->IsBlockDataPruned(*chain[3])) << "nothing pruned yet";
    m_man->m_have_pruned = true;
    EXPECT_TRUE(m_man->IsBlockDataPruned(*chain[3]));
    EXPECT_FALSE(m_man->IsBlockDataPruned(*chain[2])) << "a header-only entry never had data";
    EXPECT_FALSE(m_man->IsBlockDataPruned(*chain[4]));
}

TEST_F(BlockIndexTest, UnlinkedBlocksCursorsAndLocks)
{
    const auto chain{Chain(3)};
    m_man->AddUnlinkedBlock(chain[2]);
    // Adding the same pair again changes nothing, which is why the size below is 2 and not 3.
    m_man->AddUnlinkedBlock(chain[2]);
    CBlockIndex other;
    // The map is keyed by parent, so sharing chain[1] puts this entry under the same key as
    // chain[2].
    other.pprev = chain[1];
    m_man->AddUnlinkedBlock(&other);
    ASSERT_EQ(m_man->m_unlinked_blocks.size(), 2U);
    EXPECT_EQ(m_man->m_unlinked_blocks.begin()->second, chain[2])
        << "a new pair goes after the existing ones";
    EXPECT_EQ(std::next(m_man->m_unlinked_blocks.begin())->second, &other);

    EXPECT_EQ(m_man->FileTypeForHeight(799999), node::BlockfileType::NORMAL);
    // The snapshot height itself belongs to the assumed side: 799,999 is still NORMAL and 800,000
    // is ASSUMED.
    m_man->m_snapshot_height = 800000;
    EXPECT_EQ(m_man->FileTypeForHeight(799999), node::BlockfileType::NORMAL);
    EXPECT_EQ(m_man->FileTypeForHeight(800000), node::BlockfileType::ASSUMED);

    m_man->m_blockfile_cursors[node::BlockfileType::NORMAL]->file_num = 4;
    // The assumed cursor is not set yet and is left out of the maximum. Once it stands at file 7,
    // it wins over 4.
    EXPECT_EQ(m_man->HighestCursorFile(), 4);
    m_man->m_blockfile_cursors[node::BlockfileType::ASSUMED] = node::BlockfileCursor{7, 0};
    EXPECT_EQ(m_man->HighestCursorFile(), 7);

    // Moving a cursor does not create file records, so even index 0 is out of range, and the
    // lookup throws instead of reading past the end.
    EXPECT_THROW(m_man->FileInfoAt(0), std::out_of_range);
    m_man->SetPruneLock("txindex", {100});
    // Setting a lock under a name in use replaces it, so 100 is gone and a single removal is
    // enough. The second removal returns false because nothing is left under that name.
    m_man->SetPruneLock("txindex", {INT_MAX});
    EXPECT_EQ(m_man->m_named_prune_locks.at("txindex").height_first, INT_MAX);
    EXPECT_TRUE(m_man->RemovePruneLock("txindex"));
    EXPECT_FALSE(m_man->RemovePruneLock("txindex"));
    EXPECT_FALSE(m_man->IsPruneMode());
}

TEST(CBlockFileInfo, AddBlockAndText)
{
    CBlockFileInfo info;
    // The first block sets both ends of the height range. Taking the minimum with the initial zero
    // would leave nHeightFirst at 0 instead of 10.
    info.AddBlock(10, 1700000000);
    EXPECT_EQ(info.nHeightFirst, 10U);
    EXPECT_EQ(info.nHeightLast, 10U);
    // Heights and times widen their ranges separately: heights 10, 5, 7 give 5...10, while the
    // earliest time comes from the block at height 7 and the latest from the one at height 5.
    info.AddBlock(5, 1800000000);
    info.AddBlock(7, 1600000000);
    info.nSize = 4096;
    EXPECT_EQ(info.nBlocks, 3U);
    EXPECT_EQ(info.ToString(),
              "CBlockFileInfo(blocks=3, size=4096, heights=5...10, time=2020-09-13...2027-01-15)");
    info.SetNull();
    EXPECT_EQ(info, CBlockFileInfo{});
}

} // namespace
