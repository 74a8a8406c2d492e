#include <node/blockstorage/blockmanager.h>

#include <node/kernel/validation_lock.h>
#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using node::BlockfileType;
using test_blockstorage::BlockStorageTest;
using test_blockstorage::MakeBlock;
using test_blockstorage::Mine;

class LoadIndexTest : public BlockStorageTest
{
protected:
    std::unique_ptr<node::BlockManager> m_man{MakeManager(/*fastprune=*/true)};

    void Restart()
    {
        m_man.reset();
        m_man = MakeManager(/*fastprune=*/true);
    }

    bool Load(std::optional<uint256> snapshot = std::nullopt)
    {
        MainLockForTest lock;
        return m_man->LoadBlockIndexDB(snapshot);
    }

    //! Stores a header-only entry record directly (height as given).
    uint256 PutEntry(const uint256& prev, int height, uint32_t status = BLOCK_VALID_TREE, uint32_t nonce = 0,
                     bool mine = true)
    {
        CDiskBlockIndex disk;
        disk.hashPrev = prev;
        disk.nHeight = height;
        disk.nStatus = status;
        disk.nBits = 0x207fffff;
        disk.nTime = 1000 + static_cast<uint32_t>(height);
        disk.nNonce = nonce;
        CBlockHeader header;
        header.hashPrevBlock = prev;
        header.nTime = disk.nTime;
        header.nBits = disk.nBits;
        header.nNonce = nonce;
        if (mine) {
            Mine(header, m_params->GetConsensus());
        } else {
            while (CheckProofOfWork(header.GetHash(), header.nBits, m_params->GetConsensus()))
                ++header.nNonce;
        }
        disk.nNonce = header.nNonce;
        m_man->m_tree_db->Write(std::make_pair(uint8_t{'b'}, header.GetHash()), disk);
        return header.GetHash();
    }

    struct MainLockForTest
    {
        MainLock lock{cs_main};
    };
};

TEST_F(LoadIndexTest, EmptyDatabase)
{
    ASSERT_TRUE(Load());
    EXPECT_TRUE(m_man->m_block_index.empty());
    ASSERT_EQ(m_man->m_blockfile_info.size(), 1U);
    EXPECT_EQ(m_man->m_blockfile_info[0], CBlockFileInfo{});
    ASSERT_TRUE(m_man->m_blockfile_cursors[BlockfileType::NORMAL]);
    EXPECT_EQ(m_man->m_blockfile_cursors[BlockfileType::NORMAL]->file_num, 0);
    EXPECT_FALSE(m_man->m_blockfile_cursors[BlockfileType::ASSUMED]);
    EXPECT_FALSE(m_man->m_have_pruned);
    EXPECT_TRUE(m_man->m_files_indexed);
}

TEST_F(LoadIndexTest, StoredChainReloadsWithEveryDerivedField)
{
    // Blocks with data and undo, some headers only, across several files.
    std::vector<CBlockIndex*> chain;
    CBlockIndex* best{nullptr};
    for (int h = 0; h < 12; ++h) {
        const CBlock block{MakeBlock(*m_params, chain.empty() ? uint256{} : chain.back()->GetBlockHash(), h,
                                     m_rng, 1, 20000)};
        CBlockIndex* entry{m_man->InsertBlockHeader(block, best)};
        if (h < 9) {
            const FlatFilePos pos{m_man->WriteBlock(block, h)};
            entry->nFile = pos.nFile;
            entry->nDataPos = pos.nPos;
            entry->nTx = static_cast<uint32_t>(block.vtx.size());
            entry->m_chain_tx_count = (entry->pprev ? entry->pprev->m_chain_tx_count : 0) + entry->nTx;
            entry->nStatus |= BLOCK_HAVE_DATA;
            entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
            if (h > 0) {
                BlockValidationState state;
                ASSERT_TRUE(m_man->WriteBlockUndo(CBlockUndo{}, state, *entry));
            }
        }
        chain.push_back(entry);
    }
    ASSERT_GE(m_man->HighestCursorFile(), 2);
    ASSERT_TRUE(m_man->SyncTipBlockFile(8));
    m_man->m_tree_db->WriteFlagValue("prunedblockfiles", true);
    {
        MainLock lock{cs_main};
        m_man->WriteBlockIndexDB();
    }
    struct Saved
    {
        uint256 hash;
        int height;
        arith_uint256 work;
        uint32_t time_max, status, tx;
        uint64_t chain_tx, data_pos, undo_pos;
        int file;
        int skip_height;
    };
    std::vector<Saved> saved;
    for (const CBlockIndex* e : chain) {
        saved.push_back({e->GetBlockHash(), e->nHeight, e->nChainWork, e->nTimeMax, e->nStatus, e->nTx,
                         e->m_chain_tx_count, e->nDataPos, e->nUndoPos, e->nFile,
                         e->pskip ? e->pskip->nHeight : -1});
    }
    const std::vector<CBlockFileInfo> infos{m_man->m_blockfile_info};
    const node::BlockfileCursor cursor{*m_man->m_blockfile_cursors[BlockfileType::NORMAL]};

    Restart();
    ASSERT_TRUE(Load());
    EXPECT_EQ(m_man->m_block_index.size(), chain.size());
    for (const Saved& s : saved) {
        const CBlockIndex* e{m_man->LookupBlockIndex(s.hash)};
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->nHeight, s.height);
        EXPECT_EQ(e->nChainWork, s.work);
        EXPECT_EQ(e->nTimeMax, s.time_max);
        EXPECT_EQ(e->nStatus, s.status);
        EXPECT_EQ(e->nTx, s.tx);
        EXPECT_EQ(e->m_chain_tx_count, s.chain_tx) << s.height;
        EXPECT_EQ(e->nDataPos, s.data_pos);
        EXPECT_EQ(e->nUndoPos, s.undo_pos);
        if (s.status & BLOCK_HAVE_DATA) {
            EXPECT_EQ(e->nFile, s.file);
        }
        EXPECT_EQ(e->pskip ? e->pskip->nHeight : -1, s.skip_height);
        EXPECT_EQ(e->nSequenceId, SEQ_ID_INIT_FROM_DISK);
    }
    EXPECT_EQ(m_man->m_blockfile_info, infos);
    EXPECT_EQ(m_man->m_blockfile_cursors[BlockfileType::NORMAL]->file_num, cursor.file_num);
    EXPECT_TRUE(m_man->m_have_pruned);
    EXPECT_TRUE(m_man->m_unlinked_blocks.empty());

    // What was read back is what was written.
    for (const Saved& s : saved) {
        const CBlockIndex* e{m_man->LookupBlockIndex(s.hash)};
        if (!(e->nStatus & BLOCK_HAVE_DATA)) continue;
        CBlock block;
        EXPECT_TRUE(m_man->ReadBlock(block, *e)) << s.height;
        CBlockUndo undo;
        EXPECT_EQ(m_man->ReadBlockUndo(undo, *e), s.height > 0) << s.height;
    }
}

TEST_F(LoadIndexTest, HeightGapAndParentHeightAreRefused)
{
    const uint256 g{PutEntry(uint256{}, 0)};
    const uint256 a{PutEntry(g, 1)};
    PutEntry(a, 3);
    LogCapture log;
    EXPECT_FALSE(Load());
    EXPECT_EQ(log.Lines().back(),
              "[error] LoadBlockIndex: block index is non-contiguous, index of height 2 missing\n");

    fs::remove_all(BlocksDir());
    Restart();
    const uint256 g2{PutEntry(uint256{}, 0)};
    const uint256 b{PutEntry(g2, 1)};
    PutEntry(b, 1, BLOCK_VALID_TREE, 77);
    log.Clear();
    EXPECT_FALSE(Load());
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_NE(log.Lines().back().find("does not follow its parent at height 1"), std::string::npos);
}

TEST_F(LoadIndexTest, ProofOfWorkOfStoredEntries)
{
    PutEntry(uint256{}, 0, BLOCK_VALID_TREE, 0, /*mine=*/false);
    LogCapture log;
    EXPECT_FALSE(Load());
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_TRUE(
        log.Lines().back().starts_with("[error] LoadBlockIndexGuts: CheckProofOfWork failed: CBlockIndex("));
}

TEST_F(LoadIndexTest, UndecodableEntryStopsTheLoad)
{
    m_man->m_tree_db->Write(std::make_pair(uint8_t{'b'}, uint256::ONE), uint8_t{1});
    LogCapture log;
    EXPECT_FALSE(Load());
    EXPECT_EQ(log.Lines().back(), "[error] LoadBlockIndexGuts: failed to read value\n");
}

TEST_F(LoadIndexTest, FailuresAndUnlinkedBlocks)
{
    constexpr uint32_t FAILED_DESCENDANT{64};
    const uint256 g{PutEntry(uint256{}, 0, BLOCK_VALID_TREE | FAILED_DESCENDANT)};
    const uint256 a{PutEntry(g, 1)};
    const uint256 b{PutEntry(a, 2)};
    ASSERT_TRUE(Load());
    for (const uint256& h : {g, a, b}) {
        const CBlockIndex* e{m_man->LookupBlockIndex(h)};
        EXPECT_EQ(e->nStatus & (BLOCK_FAILED_VALID | FAILED_DESCENDANT), uint32_t{BLOCK_FAILED_VALID})
            << e->nHeight;
        EXPECT_TRUE(m_man->m_dirty_entries.contains(m_man->LookupBlockIndex(h)))
            << "written back at the next flush";
    }

    fs::remove_all(BlocksDir());
    Restart();
    // Block 1 has no transaction count; block 2 has data, block 2' has none.
    CDiskBlockIndex disk;
    const uint256 g2{PutEntry(uint256{}, 0)};
    const uint256 one{PutEntry(g2, 1)};
    const uint256 with_data{PutEntry(one, 2, BLOCK_VALID_TREE | BLOCK_HAVE_DATA, 0)};
    const uint256 without{PutEntry(one, 2, BLOCK_VALID_TREE, 9)};
    for (const uint256& h : {with_data, without}) {
        ASSERT_TRUE(m_man->m_tree_db->ReadOrThrow(std::make_pair(uint8_t{'b'}, h), disk));
        disk.nTx = 3;
        m_man->m_tree_db->Write(std::make_pair(uint8_t{'b'}, h), disk);
    }
    std::ofstream{BlocksDir() / "blk00000.dat"};
    ASSERT_TRUE(Load());
    EXPECT_EQ(m_man->LookupBlockIndex(with_data)->m_chain_tx_count, 0U);
    EXPECT_EQ(m_man->LookupBlockIndex(without)->m_chain_tx_count, 0U);
    ASSERT_EQ(m_man->m_unlinked_blocks.size(), 1U);
    EXPECT_EQ(m_man->m_unlinked_blocks.begin()->first, m_man->LookupBlockIndex(one));
    EXPECT_EQ(m_man->m_unlinked_blocks.begin()->second, m_man->LookupBlockIndex(with_data));
}

// An index that records no block file (wiped by a rebuild that was stopped
// before it wrote anything, its marker removed), beside block files the
// blocks folder's record says an index recorded, tells none of them from
// another node's: the load refuses, names the way out and moves nothing,
// where it used to move every file aside and leave the node's chain where no
// rebuild reads it. The genesis block alone is what a first start stopped
// before its index's first write stored, and so are blocks no index was
// ever written on: they are moved aside, and named by the load.
TEST_F(LoadIndexTest, AnIndexThatRecordsNoBlockMovesNoBlocksAsideThatAnIndexRecorded)
{
    const CBlock genesis{MakeBlock(*m_params, uint256{}, 0, m_rng)};
    const CBlock next{MakeBlock(*m_params, genesis.GetHash(), 1, m_rng)};
    const fs::path first{BlocksDir() / "blk00000.dat"};
    const fs::path aside{BlocksDir() / "blk00000.dat.unrecorded"};
    struct Row
    {
        const char* name;
        bool only_genesis;
        bool indexed_before;
    };
    for (const Row row :
         {Row{"a wiped index's chain", false, true}, Row{"a wiped index's genesis block", true, true},
          Row{"a chain no index was written on", false, false}}) {
        SCOPED_TRACE(row.name);
        m_man.reset();
        fs::remove_all(BlocksDir());
        m_man = MakeManager(/*fastprune=*/true);
        {
            MainLockForTest lock;
            ASSERT_FALSE(m_man->WriteBlock(genesis, 0).IsNull());
            if (!row.only_genesis) {
                ASSERT_FALSE(m_man->WriteBlock(next, 1).IsNull());
            }
            ASSERT_TRUE(m_man->SyncBlockFile(0, /*finalize=*/false, /*finalize_undo=*/false));
        }
        // Stopped before the index was written.
        m_man.reset();
        node::BlockManager::Options options{MakeOptions(/*fastprune=*/true)};
        options.blocks_indexed_before = row.indexed_before;
        m_man = std::make_unique<node::BlockManager>(m_interrupt, std::move(options));
        const std::string before{ReadFileText(first)};
        if (row.only_genesis || !row.indexed_before) {
            ASSERT_TRUE(Load()) << m_man->m_load_failure;
            EXPECT_EQ(ReadFileText(aside), before);
            MainLockForTest lock;
            EXPECT_EQ(m_man->m_set_aside_at_load, (std::vector<std::pair<std::string, std::string>>{
                                                      {fs::PathToUtf8(first), fs::PathToUtf8(aside)}}));
            EXPECT_FALSE(m_man->m_blocks_unindexed);
            continue;
        }
        EXPECT_FALSE(Load());
        EXPECT_EQ(ReadFileText(first), before);
        EXPECT_FALSE(fs::exists(aside));
        MainLockForTest lock;
        EXPECT_TRUE(m_man->m_set_aside_at_load.empty());
        EXPECT_TRUE(m_man->m_blocks_unindexed);
        EXPECT_EQ(
            m_man->m_load_failure,
            "this node's block index '" + fs::PathToUtf8(BlocksDir() / "index") +
                "' records no block, while the blocks folder '" + fs::PathToUtf8(BlocksDir()) +
                "' holds block files ('blk00000.dat', ...); nothing was moved or written there. A rebuild "
                "of the block index (-reindex) stopped after it wiped the index leaves it so, once the "
                "marker of that rebuild is removed. Start with -reindex to rebuild the block index from "
                "these files, where they are. If they are another node's, move them out of that folder "
                "and start again: the node then downloads its chain");
    }
}

// The same for a pruned node's files, which do not start at the first one:
// no index can be rebuilt from them, and the way out says so.
TEST_F(LoadIndexTest, AnIndexThatRecordsNoBlockMovesNoPrunedNodesBlocksAside)
{
    {
        MainLockForTest lock;
        ASSERT_FALSE(m_man->WriteBlock(MakeBlock(*m_params, uint256{}, 0, m_rng), 0).IsNull());
        ASSERT_TRUE(m_man->SyncBlockFile(0, /*finalize=*/false, /*finalize_undo=*/false));
    }
    m_man.reset();
    const fs::path later{BlocksDir() / "blk00003.dat"};
    fs::rename(BlocksDir() / "blk00000.dat", later);
    const std::string before{ReadFileText(later)};
    node::BlockManager::Options options{MakeOptions(/*fastprune=*/true)};
    options.blocks_indexed_before = true;
    m_man = std::make_unique<node::BlockManager>(m_interrupt, std::move(options));
    EXPECT_FALSE(Load());
    EXPECT_EQ(ReadFileText(later), before);
    MainLockForTest lock;
    EXPECT_TRUE(m_man->m_blocks_unindexed);
    EXPECT_NE(
        m_man->m_load_failure.find("holds block files ('blk00003.dat', ...); nothing was moved or written "
                                   "there"),
        std::string::npos)
        << m_man->m_load_failure;
    EXPECT_NE(
        m_man->m_load_failure.find("No block index can be rebuilt from these files (they do not start at "
                                   "'blk00000.dat', as a pruned node's do)"),
        std::string::npos)
        << m_man->m_load_failure;
}

TEST_F(LoadIndexTest, FileRecordsAndTheLastFileNumber)
{
    for (int n = 0; n < 8; ++n) {
        CBlockFileInfo info;
        info.nBlocks = static_cast<uint32_t>(n + 1);
        if (n != 6) m_man->m_tree_db->Write(std::make_pair(uint8_t{'f'}, n), info);
    }
    m_man->m_tree_db->Write(uint8_t{'l'}, 5);
    ASSERT_TRUE(Load());
    EXPECT_EQ(m_man->m_blockfile_info.size(), 6U) << "the records after 5 are read up to the gap at 6";

    m_man->m_tree_db->Write(std::make_pair(uint8_t{'f'}, 6), CBlockFileInfo{});
    Restart();
    ASSERT_TRUE(Load());
    EXPECT_EQ(m_man->m_blockfile_info.size(), 8U);
    EXPECT_EQ(m_man->m_blockfile_info[7].nBlocks, 8U);

    // A last file number far beyond the records is damage, not a size.
    for (const int last : {9, 0x7fffffff, -1}) {
        m_man->m_tree_db->Write(uint8_t{'l'}, last);
        Restart();
        LogCapture log;
        EXPECT_FALSE(Load()) << last;
        EXPECT_NE(log.Lines().back().find("does not match the 8 block file records"), std::string::npos);
    }
    m_man->m_tree_db->Write(uint8_t{'l'}, 8);
    Restart();
    EXPECT_TRUE(Load()) << "a cursor may name the file after the records";
    EXPECT_EQ(m_man->m_blockfile_info.size(), 9U);
}

TEST_F(LoadIndexTest, EntriesMustFindTheirBlockFiles)
{
    PutEntry(uint256{}, 0, BLOCK_VALID_TREE | BLOCK_HAVE_DATA);
    LogCapture log;
    EXPECT_FALSE(Load()) << "block file 0 is missing";
    EXPECT_EQ(log.Lines().back(),
              "[error] Unable to open file " + fs::PathToUtf8(BlocksDir() / "blk00000.dat") + "\n");

    CDiskBlockIndex disk;
    fs::remove_all(BlocksDir());
    Restart();
    const uint256 g{PutEntry(uint256{}, 0, BLOCK_VALID_TREE | BLOCK_HAVE_DATA)};
    ASSERT_TRUE(m_man->m_tree_db->ReadOrThrow(std::make_pair(uint8_t{'b'}, g), disk));
    disk.nFile = 3;
    m_man->m_tree_db->Write(std::make_pair(uint8_t{'b'}, g), disk);
    std::ofstream{BlocksDir() / "blk00003.dat"};
    log.Clear();
    EXPECT_FALSE(Load());
    EXPECT_NE(log.Lines().back().find("refers to block file 3 beyond the block file records"),
              std::string::npos);
}

TEST_F(LoadIndexTest, CursorsFollowTheSnapshotHeight)
{
    const uint32_t last_heights[] = {100, 250, 90};
    for (int n = 0; n < 3; ++n) {
        CBlockFileInfo info;
        info.nHeightLast = last_heights[n];
        m_man->m_tree_db->Write(std::make_pair(uint8_t{'f'}, n), info);
    }
    m_man->m_tree_db->Write(uint8_t{'l'}, 2);
    const AssumeutxoEntry snapshot{*m_params->SnapshotEntryForHeight(200)};
    {
        MainLock lock{cs_main};
        // The snapshot's base header; its record is not needed for the cursors.
        m_man->FindOrInsertEntry(snapshot.blockhash);
    }
    ASSERT_TRUE(Load(snapshot.blockhash));
    EXPECT_EQ(m_man->m_snapshot_height, 200);
    EXPECT_EQ(m_man->LookupBlockIndex(snapshot.blockhash)->m_chain_tx_count, snapshot.chain_tx_count);
    EXPECT_EQ(m_man->m_blockfile_cursors[BlockfileType::NORMAL]->file_num, 2);
    EXPECT_EQ(m_man->m_blockfile_cursors[BlockfileType::ASSUMED]->file_num, 1);
}

TEST_F(LoadIndexTest, SnapshotHashes)
{
    LogCapture log;
    EXPECT_FALSE(Load(uint256::ONE));
    ASSERT_EQ(m_notifications.fatal.size(), 1U);
    EXPECT_EQ(m_notifications.fatal[0],
              "Assumeutxo data not found for the given blockhash '" + uint256::ONE.ToReversedHex() + "'.");
    const AssumeutxoEntry snapshot{*m_params->SnapshotEntryForHeight(110)};
    EXPECT_FALSE(Load(snapshot.blockhash)) << "the base header is not in the index";
    EXPECT_EQ(m_notifications.fatal.size(), 1U);
}

TEST_F(LoadIndexTest, InterruptEndsTheLoad)
{
    PutEntry(uint256{}, 0);
    m_interrupt.Raise();
    EXPECT_FALSE(Load());
    m_interrupt.Reset();
    EXPECT_TRUE(Load());
}

TEST_F(LoadIndexTest, ReindexInPruneModeCleansTheBlocksDirectory)
{
    m_man.reset();
    for (const char* name : {"blk00000.dat", "blk00001.dat", "blk00003.dat", "rev00000.dat", "blk0002.dat"}) {
        std::ofstream{BlocksDir() / name} << "x";
    }
    m_man = std::make_unique<node::BlockManager>(
        m_interrupt, MakeOptions(false, true, /*wipe=*/true, /*prune_target=*/600ULL << 20));
    EXPECT_FALSE(m_man->m_files_indexed);
    EXPECT_TRUE(m_man->m_tree_db->ReadReindexing());
    for (const char* name : {"blk00000.dat", "blk00001.dat", "blk0002.dat"}) {
        EXPECT_TRUE(fs::exists(BlocksDir() / name)) << name;
    }
    for (const char* name : {"blk00003.dat", "rev00000.dat"})
        EXPECT_FALSE(fs::exists(BlocksDir() / name)) << name;

    m_man.reset();
    fs::remove(BlocksDir() / "blk00000.dat");
    m_man = std::make_unique<node::BlockManager>(
        m_interrupt, MakeOptions(false, true, /*wipe=*/true, /*prune_target=*/600ULL << 20));
    EXPECT_FALSE(fs::exists(BlocksDir() / "blk00001.dat")) << "everything after the gap goes";

    // The reindexing record makes a later load treat the files as not indexed.
    m_man.reset();
    m_man = MakeManager();
    EXPECT_TRUE(m_man->m_files_indexed);
    ASSERT_TRUE(Load());
    EXPECT_FALSE(m_man->m_files_indexed);
}

// The index wiped by a -reindex recorded undo data in file 0 only; file 1
// held blocks and no undo data (the node stopped before it wrote any). An
// undo file moved in at number 1 is not the node's: the rebuild, pruned or
// not, keeps it aside byte for byte, and leaves (unpruned) or removes
// (pruned) the node's own at number 0.
TEST_F(LoadIndexTest, ReindexKeepsAsideAnUndoFileWhereTheWipedIndexRecordedNoUndoData)
{
    for (const bool pruned : {false, true}) {
        SCOPED_TRACE(pruned ? "pruned" : "unpruned");
        m_man.reset();
        fs::remove_all(BlocksDir());
        m_man = MakeManager();
        std::vector<CBlockFileInfo> infos(2);
        for (auto& info : infos) {
            info.nBlocks = 1;
            info.nSize = 1;
        }
        infos[0].nUndoSize = 1;
        m_man->m_tree_db->WriteIndexBatch({{0, &infos[0]}, {1, &infos[1]}}, 1, {});
        m_man.reset();
        for (const char* name : {"blk00000.dat", "blk00001.dat", "rev00000.dat"}) {
            std::ofstream{BlocksDir() / name} << "own";
        }
        std::ofstream{BlocksDir() / "rev00001.dat"} << "another node's";

        m_man = std::make_unique<node::BlockManager>(
            m_interrupt, MakeOptions(false, true, /*wipe=*/true, /*prune_target=*/pruned ? 600ULL << 20 : 0));
        if (!pruned) {
            // The rebuilt index records both block files and no undo data.
            MainLockForTest lock;
            m_man->m_blockfile_info = infos;
            m_man->m_blockfile_info[0].nUndoSize = 0;
            m_man->m_blockfile_cursors[BlockfileType::NORMAL] = node::BlockfileCursor{1, 0};
            ASSERT_TRUE(m_man->SetAsideUnrecordedFiles(/*after_reindex=*/true)) << m_man->m_load_failure;
        }
        EXPECT_EQ(fs::exists(BlocksDir() / "rev00000.dat"), !pruned);
        EXPECT_FALSE(fs::exists(BlocksDir() / "rev00000.dat.unrecorded"));
        EXPECT_FALSE(fs::exists(BlocksDir() / "rev00001.dat"));
        EXPECT_EQ(ReadFileText(BlocksDir() / "rev00001.dat.unrecorded"), "another node's");
    }
}

// A complete index recorded blocks and undo data in files 0 and 1. A
// -reindex wipes it and is killed while it reads; another node's block and
// undo files are then moved in at the next number. However the rebuild is
// resumed (a plain start, or -reindex again), the record of the wiped index
// kept beside the rebuild tells the other node's files: they are kept aside
// before anything reads them, the node's own stay, and after the rebuild the
// node's own undo files are not taken for unrecorded ones. The record goes
// when the rebuilt index is written whole.
TEST_F(LoadIndexTest, AResumedRebuildKeepsAsideWhatTheIndexItWipedDidNotRecord)
{
    for (const bool plain_start : {true, false}) {
        SCOPED_TRACE(plain_start ? "resumed by a plain start" : "resumed by -reindex");
        m_man.reset();
        fs::remove_all(BlocksDir());
        m_man = MakeManager();
        std::vector<CBlockFileInfo> infos(2);
        for (auto& info : infos) {
            info.nBlocks = 1;
            info.nSize = 3;
            info.nUndoSize = 3;
        }
        m_man->m_tree_db->WriteIndexBatch({{0, &infos[0]}, {1, &infos[1]}}, 1, {});
        m_man.reset();
        for (const char* name : {"blk00000.dat", "blk00001.dat", "rev00000.dat", "rev00001.dat"}) {
            std::ofstream{BlocksDir() / name} << "own";
        }
        // The -reindex wipes the index and stops before it finishes.
        m_man = std::make_unique<node::BlockManager>(m_interrupt, MakeOptions(false, true, /*wipe=*/true));
        m_man.reset();
        for (const char* name : {"blk00002.dat", "rev00002.dat"}) {
            std::ofstream{BlocksDir() / name} << "another node's";
        }

        if (plain_start) {
            m_man = MakeManager();
            ASSERT_TRUE(Load()) << m_man->m_load_failure;
        } else {
            m_man =
                std::make_unique<node::BlockManager>(m_interrupt, MakeOptions(false, true, /*wipe=*/true));
        }
        EXPECT_FALSE(m_man->m_files_indexed);
        for (const char* name : {"blk00002.dat", "rev00002.dat"}) {
            EXPECT_FALSE(fs::exists(BlocksDir() / name)) << name;
            EXPECT_EQ(ReadFileText(BlocksDir() / (std::string{name} + ".unrecorded")), "another node's")
                << name;
        }
        for (const char* name : {"blk00000.dat", "blk00001.dat", "rev00000.dat", "rev00001.dat"}) {
            EXPECT_EQ(ReadFileText(BlocksDir() / name), "own") << name;
        }

        // The rebuilt index records both block files and no undo data yet.
        MainLockForTest lock;
        m_man->m_blockfile_info = infos;
        for (auto& info : m_man->m_blockfile_info)
            info.nUndoSize = 0;
        m_man->m_blockfile_cursors[BlockfileType::NORMAL] = node::BlockfileCursor{1, 0};
        m_man->m_dirty_files = {0, 1};
        m_man->WriteBlockIndexDB(/*finish_reindex=*/true);
        ASSERT_TRUE(m_man->SetAsideUnrecordedFiles(/*after_reindex=*/true)) << m_man->m_load_failure;
        for (const char* name : {"rev00000.dat", "rev00001.dat"}) {
            EXPECT_EQ(ReadFileText(BlocksDir() / name), "own") << name;
            EXPECT_FALSE(fs::exists(BlocksDir() / (std::string{name} + ".unrecorded"))) << name;
        }
        EXPECT_FALSE(m_man->m_tree_db->ReadReindexing());
        EXPECT_FALSE(m_man->m_tree_db->ReadWipedIndexRecord()) << "the record goes with the finished rebuild";
    }
}

// A pruned node's index recorded no blocks in file 0 (pruned) and blocks in
// files 1 and 2; another node's block and undo files were moved in at number
// 0. The way back to unpruned mode, -prune=0 -reindex, keeps them aside: the
// rebuild would read them as the node's first file. The node's own files
// stay, also after the gap a pruned rebuild removes them past.
TEST_F(LoadIndexTest, UnprunedReindexKeepsAsideAFileAtANumberThePrunedIndexPruned)
{
    std::vector<CBlockFileInfo> infos(3);
    for (size_t n{1}; n < infos.size(); ++n) {
        infos[n].nBlocks = 1;
        infos[n].nSize = 3;
        infos[n].nUndoSize = 3;
    }
    m_man->m_tree_db->WriteIndexBatch({{0, &infos[0]}, {1, &infos[1]}, {2, &infos[2]}}, 2, {});
    m_man.reset();
    for (const char* name : {"blk00001.dat", "blk00002.dat", "rev00001.dat", "rev00002.dat"}) {
        std::ofstream{BlocksDir() / name} << "own";
    }
    // Shorter than a record header: any key reads it.
    for (const char* name : {"blk00000.dat", "rev00000.dat"}) {
        std::ofstream{BlocksDir() / name} << "oth";
    }

    m_man = std::make_unique<node::BlockManager>(m_interrupt, MakeOptions(false, true, /*wipe=*/true));
    for (const char* name : {"blk00000.dat", "rev00000.dat"}) {
        EXPECT_FALSE(fs::exists(BlocksDir() / name)) << name;
        EXPECT_EQ(ReadFileText(BlocksDir() / (std::string{name} + ".unrecorded")), "oth") << name;
    }
    for (const char* name : {"blk00001.dat", "blk00002.dat", "rev00001.dat", "rev00002.dat"}) {
        EXPECT_EQ(ReadFileText(BlocksDir() / name), "own") << name;
    }
}

// A pruned node's index recorded no blocks in file 0 (pruned) and blocks in
// files 1 and 2. Its -reindex -prune wiped the index and stopped before its
// cleanup reached the file at number 0, another node's: begun again (the
// rebuild is still pending), the rebuild keeps that file aside instead of
// reading it as the node's first.
TEST_F(LoadIndexTest, APrunedRebuildBegunAgainKeepsAsideAFileAtANumberTheWipedIndexPruned)
{
    std::vector<CBlockFileInfo> infos(3);
    for (size_t n{1}; n < infos.size(); ++n) {
        infos[n].nBlocks = 1;
        infos[n].nSize = 3;
        infos[n].nUndoSize = 3;
    }
    m_man->m_tree_db->WriteIndexBatch({{0, &infos[0]}, {1, &infos[1]}, {2, &infos[2]}}, 2, {});
    m_man.reset();
    const auto prune_reindex{[&] {
        m_man = std::make_unique<node::BlockManager>(
            m_interrupt, MakeOptions(false, true, /*wipe=*/true, /*prune_target=*/600ULL << 20));
        m_man.reset();
    }};
    prune_reindex();
    // Shorter than a record header: any key reads it.
    std::ofstream{BlocksDir() / "blk00000.dat"} << "oth";

    prune_reindex();
    EXPECT_FALSE(fs::exists(BlocksDir() / "blk00000.dat"));
    EXPECT_EQ(ReadFileText(BlocksDir() / "blk00000.dat.unrecorded"), "oth");
}

// The blocks folder this process locked is renamed while a -reindex -prune
// start runs, and another node's blocks folder is put at the old name: the
// cleanup lists and removes the files of the locked folder only, names that
// folder where it lies now, and leaves the other node's files as they were.
TEST_F(LoadIndexTest, ReindexInPruneModeCleansOnlyTheLockedFolderWhateverIsPutAtItsName)
{
    const fs::path moved{fs::path{m_dir.Path()} / "moved_blocks"};
    const fs::path other{fs::path{m_dir.Path()} / "other_blocks"};
    // Three bytes that tell the owner and the file apart: shorter than a
    // record header, so that any key reads them (nothing written yet).
    const auto Content{[](char owner, const std::string& name) {
        return std::string{owner, name[0], name[7]};
    }};
    struct Case
    {
        const char* name;
        std::vector<std::string> other_files; //!< the other node's block and undo files
    };
    for (const Case& c :
         {Case{"pruned node", {"blk00001.dat", "blk00002.dat", "rev00001.dat", "rev00002.dat"}},
          Case{"unpruned node", {"blk00000.dat", "blk00001.dat", "rev00000.dat"}}}) {
        SCOPED_TRACE(c.name);
        m_man.reset();
        for (const fs::path& dir : {BlocksDir(), moved, other})
            fs::remove_all(dir);
        fs::create_directories(BlocksDir());
        ASSERT_EQ(util::LockDirectory(BlocksDir(), ".lock", /*probe_only=*/false, /*lock_folder=*/true),
                  util::LockResult::Success);
        for (const std::string name : {"blk00000.dat", "blk00002.dat", "rev00000.dat"})
            std::ofstream{BlocksDir() / name} << Content('o', name);
        fs::create_directories(other);
        for (const std::string& name : c.other_files)
            std::ofstream{other / name} << Content('t', name);
        fs::rename(BlocksDir(), moved);
        fs::rename(other, BlocksDir());

        LogCapture log;
        node::BlockManager::Options opts{
            MakeOptions(false, true, /*wipe=*/true, /*prune_target=*/600ULL << 20)};
        opts.tree_db_params.locked_folder = BlocksDir();
        try {
            m_man = std::make_unique<node::BlockManager>(m_interrupt, std::move(opts));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        m_man.reset();
        util::ReleaseDirectoryLock(BlocksDir(), ".lock");

        // The locked folder was cleaned: its first block file stays, the one
        // after the gap and the undo file are gone.
        EXPECT_EQ(ReadFileText(moved / "blk00000.dat"), Content('o', "blk00000.dat"));
        EXPECT_FALSE(fs::exists(moved / "blk00002.dat"));
        EXPECT_FALSE(fs::exists(moved / "rev00000.dat"));
        EXPECT_TRUE(
            HasLineContaining(log.Lines(), "Removing unusable blk?????.dat and rev?????.dat files for "
                                           "-reindex with -prune in " +
                                               fs::PathToUtf8(moved)));
        // The other node's block and undo files, each unchanged.
        for (const std::string& name : c.other_files)
            EXPECT_EQ(ReadFileText(BlocksDir() / name), Content('t', name)) << name;
    }
}

} // namespace
