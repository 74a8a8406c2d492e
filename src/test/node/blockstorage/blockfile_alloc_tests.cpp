/*
 * Tests how block and undo records are given places in numbered files, and how those files are
 * pre-allocated, finalised and flushed. Most tests ask a BlockManager for positions, change its
 * file records or cursors by hand to reach a limit cheaply, and then look at the real file sizes
 * in the blocks folder. Used size in memory and size on disk are different things here: a file is
 * larger than its used bytes until it is left. Failures are provoked by putting a folder or a hard
 * link where a file belongs, and are read back from the notifications the fixture collects.
 */
#include <node/blockstorage/blockmanager.h>

#include <node/blockstorage/disk_space_text.h>
#include <test/fixtures/blockstorage_setup.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using node::BlockfileCursor;
using node::BlockfileType;
using test_blockstorage::BlockStorageTest;

class BlockFileAllocTest : public BlockStorageTest
{
protected:
    // Gives the size on disk, pre-allocated space included, for names such as blk00000.dat.
    // std::filesystem::file_size throws when the file is missing, so a file that was never made
    // fails the test.
    uintmax_t FileSize(const char* prefix, int n) const
    {
        return std::filesystem::file_size(BlocksDir() / tinyformat::FormatToString("%s%05u.dat", prefix, n));
    }
};

TEST_F(BlockFileAllocTest, AFileIsFullWhenTheRecordWouldReachTheLimit)
{
    auto man{MakeManager()};
    // The arguments are the record size, the block height and the block time. The call reserves
    // space and updates the file's record; no block is written.
    const FlatFilePos first{man->FindNextBlockPos(1000, 0, 1000)};
    EXPECT_EQ(first, (FlatFilePos{0, 0}));
    EXPECT_EQ(FileSize("blk", 0), 0x1000000U) << "pre-allocated in one 16 MiB chunk";
    EXPECT_EQ(man->m_dirty_files, std::set<int>{0});

    // The second record starts where the first ends, at 1000, and brings the used size to 1000 +
    // 500 = 1500.
    const FlatFilePos second{man->FindNextBlockPos(500, 1, 2000)};
    EXPECT_EQ(second, (FlatFilePos{0, 1000}));
    EXPECT_EQ(man->m_blockfile_info[0].nSize, 1500U);
    EXPECT_EQ(man->m_blockfile_info[0].nBlocks, 2U);

    // 134,217,628 + 100 reaches 128 MiB exactly: the record goes to the next file.
    man->m_blockfile_info[0].nSize = 134217628;
    // The used size was raised by hand while the file still had 16 MiB on disk. Setting it to its
    // used size on leaving therefore makes this one longer, not shorter.
    const FlatFilePos third{man->FindNextBlockPos(100, 2, 3000)};
    EXPECT_EQ(third, (FlatFilePos{1, 0}));
    EXPECT_EQ(man->m_blockfile_cursors[BlockfileType::NORMAL]->file_num, 1);
    EXPECT_EQ(man->m_blockfile_info[1].nHeightFirst, 2U);
    // The file that was left is finalised: cut back to its used bytes.
    EXPECT_EQ(FileSize("blk", 0), 134217628U);
    EXPECT_TRUE(m_notifications.flush_failed.empty());
}

// With fastprune the limit is 65,536 bytes. A record of 70,000 bytes is still accepted in an empty
// file, as no file could hold it otherwise, and that file is then full for whatever comes next.
TEST_F(BlockFileAllocTest, FastpruneRollsOverSmallFiles)
{
    auto man{MakeManager(/*fastprune=*/true)};
    EXPECT_EQ(man->FindNextBlockPos(70000, 0, 1), (FlatFilePos{0, 0})) << "a large record fits an empty file";
    EXPECT_EQ(man->FindNextBlockPos(100, 1, 2), (FlatFilePos{1, 0}));
    EXPECT_EQ(FileSize("blk", 1), 0x4000U) << "16 KiB chunks";
    // 100 + 65,435 = 65,535 is one byte under the limit, so the record fits. The one-byte record
    // that follows would reach 65,536 and goes to file 2.
    EXPECT_EQ(man->FindNextBlockPos(0x10000 - 101, 2, 3), (FlatFilePos{1, 100}));
    EXPECT_EQ(man->FindNextBlockPos(1, 3, 4), (FlatFilePos{2, 0})) << "65,536 bytes are not allowed";
}

TEST_F(BlockFileAllocTest, LeavingAFileFinalisesItsUndoFileOnlyWhenUndoCaughtUp)
{
    for (const bool caught_up : {true, false}) {
        // Files left by the first round would falsify the sizes checked in the second, so the
        // folder is emptied before the new manager is made.
        fs::remove_all(BlocksDir());
        auto man{MakeManager(/*fastprune=*/true)};
        // Two records of 40,000 bytes come to 80,000, above the 65,536 limit, so the second one
        // below has to leave file 0. Height 7 becomes the last height in file 0.
        ASSERT_EQ(man->FindNextBlockPos(40000, 7, 1), (FlatFilePos{0, 0}));
        BlockValidationState state;
        FlatFilePos undo_pos;
        ASSERT_TRUE(man->FindUndoPos(state, 0, undo_pos, 300));
        EXPECT_EQ(undo_pos, (FlatFilePos{0, 0}));
        EXPECT_EQ(FileSize("rev", 0), 0x100000U) << "1 MiB undo chunks";
        // The undo file counts as complete when the cursor's undo height equals the last block
        // height in the file, here 7. With 6, the undo data of block 7 may still have to be
        // appended, so the file keeps its pre-allocated 1 MiB instead of being cut to 300 bytes.
        man->m_blockfile_cursors[BlockfileType::NORMAL]->undo_height = caught_up ? 7 : 6;

        EXPECT_EQ(man->FindNextBlockPos(40000, 8, 2), (FlatFilePos{1, 0}));
        EXPECT_EQ(FileSize("blk", 0), 40000U);
        EXPECT_EQ(FileSize("rev", 0), caught_up ? 300U : 0x100000U) << caught_up;
        // The undo height describes the file the cursor is on, so it starts again at 0 for the new
        // file.
        EXPECT_EQ(man->m_blockfile_cursors[BlockfileType::NORMAL]->undo_height, 0);
    }
}

TEST_F(BlockFileAllocTest, AssumedCursorTakesAFreshFileNumber)
{
    auto man{MakeManager()};
    ASSERT_EQ(man->FindNextBlockPos(100, 10, 1), (FlatFilePos{0, 0}));
    // From here on, heights of 100 and above go to the ASSUMED cursor, which has no file yet. It
    // takes number 1, because 0 belongs to the normal cursor.
    man->m_snapshot_height = 100;
    EXPECT_EQ(man->FindNextBlockPos(100, 150, 2), (FlatFilePos{1, 0}));
    EXPECT_EQ(man->m_blockfile_cursors[BlockfileType::ASSUMED]->file_num, 1);
    EXPECT_EQ(man->FindNextBlockPos(100, 11, 3), (FlatFilePos{0, 100}))
        << "blocks below the snapshot stay apart";

    // A full normal file continues above the highest number of either cursor.
    man->m_blockfile_info[0].nSize = 0x8000000 - 10;
    // The normal cursor leaves file 0, but number 1 is in use by the assumed cursor. The next
    // number is max(0, 1) + 1 = 2, which keeps the two height ranges in separate files.
    EXPECT_EQ(man->FindNextBlockPos(100, 12, 4), (FlatFilePos{2, 0}));
    EXPECT_EQ(man->HighestCursorFile(), 2);
    // The tip height selects the cursor: 150 lies above the snapshot height and 12 below it.
    EXPECT_TRUE(man->SyncTipBlockFile(150));
    EXPECT_TRUE(man->SyncTipBlockFile(12));
}

TEST_F(BlockFileAllocTest, RecordStoredBlockCountsWithoutAllocating)
{
    auto man{MakeManager()};
    const CBlock block{test_blockstorage::MakeBlock(*m_params, uint256{}, 3, m_rng)};
    const uint64_t size{test_blockstorage::SerializeBlock(block).size()};
    // The position is that of the block data itself, after 8 bytes at the start of the file. The
    // used size is thus the offset plus the block's size, and the file list grows to reach index
    // 2.
    man->RecordStoredBlock(block, 3, FlatFilePos{2, 8});
    EXPECT_EQ(man->m_blockfile_cursors[BlockfileType::NORMAL]->file_num, 2);
    EXPECT_EQ(man->m_blockfile_info[2].nSize, 8 + size);
    EXPECT_FALSE(std::filesystem::exists(BlocksDir() / "blk00002.dat"));

    man->m_blockfile_info[2].nSize = 5000;
    // The block ends before 5000, so the larger used size is kept. The same block is counted a
    // second time, because the count goes by calls and not by hashes, and the height range widens
    // from 3...3 to 1...3.
    man->RecordStoredBlock(block, 1, FlatFilePos{2, 1000});
    const CBlockFileInfo& info{man->m_blockfile_info[2]};
    EXPECT_EQ(info.nSize, 5000U) << "an earlier block never shrinks the used size";
    EXPECT_EQ(info.nBlocks, 2U);
    EXPECT_EQ(info.nHeightFirst, 1U);
    EXPECT_EQ(info.nHeightLast, 3U);
    // File 1 gets its record updated and becomes dirty even though the cursor stays on file 2.
    man->RecordStoredBlock(block, 4, FlatFilePos{1, 8});
    EXPECT_EQ(man->m_blockfile_cursors[BlockfileType::NORMAL]->file_num, 2) << "the cursor never moves back";
    EXPECT_EQ(man->m_dirty_files, (std::set<int>{1, 2}));
}

TEST_F(BlockFileAllocTest, SyncWithoutFilesAndFailedFlushes)
{
    auto man{MakeManager()};
    // With no file records there is nothing to flush, which counts as success.
    EXPECT_TRUE(man->SyncBlockFile(0, false, false)) << "nothing known yet";
    EXPECT_TRUE(man->SyncTipBlockFile(0));

    ASSERT_EQ(man->FindNextBlockPos(100, 0, 1), (FlatFilePos{0, 0}));
    // The undo file is not opened: a directory stands where it belongs, and
    // the text names it.
    const auto not_made = [](const std::string& what, const std::filesystem::path& file) {
        return "Flushing " + what + " file to disk failed: cannot write " + fs::PathToUtf8(file) +
               ": a file the node did not make is at that name (a folder); nothing was written to it. Move "
               "it "
               "away.";
    };
    // A folder at the undo file's name makes opening it fail, while the block file can still be
    // flushed.
    std::filesystem::create_directories(BlocksDir() / "rev00000.dat");
    EXPECT_FALSE(man->SyncBlockFile(0, false, false));
    ASSERT_EQ(m_notifications.flush_failed.size(), 1U);
    EXPECT_EQ(m_notifications.flush_failed[0], not_made("undo", BlocksDir() / "rev00000.dat"));

    // Leaving a file whose flush fails stops the allocation there.
    man->m_blockfile_info[0].nSize = 0x8000000 - 10;
    // The block file has to go first, because a folder cannot be created at a name a file still
    // holds.
    std::filesystem::remove(BlocksDir() / "blk00000.dat");
    std::filesystem::create_directories(BlocksDir() / "blk00000.dat");
    // File 0 is full, so this record needs file 1, but file 0 cannot be finalised. The null
    // position tells the caller that nothing was allocated, and the cursor stays at 0.
    EXPECT_TRUE(man->FindNextBlockPos(100, 1, 2).IsNull());
    EXPECT_EQ(man->m_blockfile_cursors[BlockfileType::NORMAL]->file_num, 0);
    EXPECT_EQ(m_notifications.flush_failed.back(), not_made("block", BlocksDir() / "blk00000.dat"));
}

} // namespace

namespace {

TEST_F(BlockFileAllocTest, TipFlushCoversEveryFileWrittenSinceTheLastFlush)
{
    auto man{MakeManager()};
    man->m_snapshot_height = 100;
    // Height 10 is below the snapshot height and 150 above it, so the two blocks land in files 0
    // and 1 of different cursors.
    ASSERT_EQ(man->WriteBlock(test_blockstorage::MakeBlock(*m_params, uint256{}, 10, m_rng), 10).nFile, 0);
    ASSERT_EQ(man->WriteBlock(test_blockstorage::MakeBlock(*m_params, uint256{}, 150, m_rng), 150).nFile, 1);

    // File 1 belongs to the other cursor; the flush for a tip at height 10
    // must still reach it (here: and fail on it).
    const fs::path file1{BlocksDir() / "blk00001.dat"};
    // The file is renamed, not deleted, so that it can be put back with its contents for the flush
    // that must succeed.
    std::filesystem::rename(file1, BlocksDir() / "moved.dat");
    std::filesystem::create_directories(file1);
    EXPECT_FALSE(man->SyncTipBlockFile(10));
    ASSERT_EQ(m_notifications.flush_failed.size(), 1U);

    std::filesystem::remove(file1);
    std::filesystem::rename(BlocksDir() / "moved.dat", file1);
    EXPECT_TRUE(man->SyncTipBlockFile(10));
    // Nothing written since: no file is opened again.
    std::filesystem::rename(file1, BlocksDir() / "moved.dat");
    std::filesystem::create_directories(file1);
    EXPECT_TRUE(man->SyncTipBlockFile(10));
    // Still the one failure from the first attempt: the flush after the file came back and the one
    // after it reported nothing.
    EXPECT_EQ(m_notifications.flush_failed.size(), 1U);
}

TEST_F(BlockFileAllocTest, TooLittleFreeSpaceIsToldOnce)
{
    auto blockman{MakeManager()};
    // The first shortage is the fatal error; the one met again (the second
    // flush on the way out) is only logged. Each fails its caller.
    for (const fs::path& folder : {BlocksDir(), fs::path{m_dir.Path()}, BlocksDir()}) {
        BlockValidationState state;
        // The call returns false so that a caller can pass it on directly as its own failure.
        EXPECT_FALSE(blockman->DiskSpaceTooLowError(state, folder));
        EXPECT_TRUE(state.IsError());
        // The reason names the folder of this call, even when the fatal notification was already
        // used up. The second round has another folder and is still not notified, so the "told"
        // state belongs to the manager and not to a folder.
        EXPECT_EQ(state.GetRejectReason(), node::DiskSpaceTooLow(folder).untranslated);
    }
    EXPECT_EQ(m_notifications.fatal,
              std::vector<std::string>{node::DiskSpaceTooLow(BlocksDir()).untranslated});
}

TEST_F(BlockFileAllocTest, TooLittleFreeSpaceToldAtStartUpIsOnlyLogged)
{
    auto blockman{MakeManager()};
    // Marks the shortage as already told, so even the first error met afterwards sends no fatal
    // notification. The state is still set to an error and the caller still fails.
    blockman->NoteDiskSpaceTooLowTold();
    BlockValidationState state;
    EXPECT_FALSE(blockman->DiskSpaceTooLowError(state, BlocksDir()));
    EXPECT_TRUE(state.IsError());
    EXPECT_TRUE(m_notifications.fatal.empty());
}

} // namespace

namespace {

// A second name of another node's file at the name of the next block file:
// the block is not written, and the fatal error, the failure handed back and
// the flush that follows name the file and why, instead of an I/O error.
TEST_F(BlockFileAllocTest, ASharedFileAtTheNextNameIsNamedInTheWriteAndFlushTexts)
{
    auto man{MakeManager()};
    // The file lies beside the blocks folder, under the same parent. A hard link needs both names
    // on one file system.
    const fs::path theirs{BlocksDir().parent_path() / "other_blk00000.dat"};
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the link is made.
        std::ofstream{theirs, std::ios::binary} << "another node's blocks";
    }
    const fs::path name{BlocksDir() / "blk00000.dat"};
    std::filesystem::create_directories(BlocksDir());
    std::filesystem::create_hard_link(theirs, name);

    std::string failure;
    EXPECT_TRUE(
        man->WriteBlock(test_blockstorage::MakeBlock(*m_params, uint256{}, 0, m_rng), 0, &failure).IsNull());
    const std::string cause{
        "cannot write " + fs::PathToUtf8(name) +
        ": it has 2 names (hard links): another node, or a copy of the folder made with its files linked (as "
        "cp -al makes), shares it, and what this node writes would change that one's file too; nothing was "
        "written to it. Copy the folder again without linking (cp -a), or remove the linked copy"};
    EXPECT_EQ(failure, "Failed to write block: " + cause);
    ASSERT_EQ(m_notifications.fatal.size(), 1U);
    EXPECT_EQ(m_notifications.fatal[0], "Failed to write block: " + cause);

    // The flush refuses the file for the same cause as the write, and its text differs in the
    // opening words and the final full stop.
    EXPECT_FALSE(man->SyncBlockFile(0, false, false));
    ASSERT_EQ(m_notifications.flush_failed.size(), 1U);
    EXPECT_EQ(m_notifications.flush_failed[0], "Flushing block file to disk failed: " + cause + ".");
    // An unchanged size shows that the shared file was neither written to nor extended by
    // pre-allocation, which would have made it far larger than this short text.
    EXPECT_EQ(std::filesystem::file_size(theirs), std::string{"another node's blocks"}.size());
}

} // namespace
