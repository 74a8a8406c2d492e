// A writer process is killed with SIGKILL while it stores blocks, undo data
// and index batches; after every kill the stored state must load, every
// entry that claims data or undo data must read back intact, and no byte
// below a size recorded before the kill may have changed.
#include <node/blockstorage/blockmanager.h>

#include <compat/module_path.h>
#include <compat/spawn.h>
#include <node/kernel/validation_lock.h>
#include <test/fixtures/blockstorage_setup.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

using test_blockstorage::BlockStorageTest;
using test_blockstorage::MakeBlock;

// Carries the parent's directory to the child through the environment, since the child is started
// by a gtest filter and takes no arguments of its own.
constexpr const char* DIR_VARIABLE{"ZARNOCK_BLOCKSTORAGE_CRASH_DIR"};
constexpr const char* FLUSH_MARK{"#FLUSHED#"};

//! The undo data the writer stores for a block at `height`.
CBlockUndo UndoFor(int height)
{
    // The coin's value equals the height, so the parent can tell from nValue alone that an entry
    // got its own undo data back.
    CBlockUndo undo;
    undo.tx_undos.resize(1);
    undo.tx_undos[0].spent_coins.emplace_back(CTxOut{height, CScript{} << OP_1},
                                              static_cast<uint32_t>(height), false);
    return undo;
}

// Derives from the fixture to reuse its parameters and notifications outside a running test. The
// empty TestBody makes the class concrete, so DISABLED_WriterLoop can create one directly.
class CrashWriter : public BlockStorageTest
{
public:
    void TestBody() override {}

    //! Loads what earlier writers stored, then extends the chain from its
    //! highest stored block without end, flushing every few blocks.
    void Run(const fs::path& dir)
    {
        // Run ends in _Exit or a kill, so the fixture's destructor never gets to delete its own
        // temporary directory. It is removed here, before the parent's directory takes its place.
        std::filesystem::remove_all(m_dir.Path());
        m_root = dir;
        fs::create_directories(m_root / "blocks");
        auto man{std::make_unique<node::BlockManager>(m_interrupt, Options())};
        MainLock lock{cs_main};
        if (!man->LoadBlockIndexDB(std::nullopt)) std::_Exit(3);
        CBlockIndex* tip{nullptr};
        for (CBlockIndex* e : man->ListAllBlockIndices()) {
            // Entries without block data are passed over, as the next block must extend one whose
            // data was stored.
            if ((e->nStatus & BLOCK_HAVE_DATA) && (!tip || e->nHeight > tip->nHeight)) tip = e;
        }
        // The seed follows the tip's height, so a writer resuming from a higher tip draws a
        // different sequence. A tip at height 7 gives 7 * 7919 + 1 = 55434; no tip gives 1.
        std::mt19937_64 rng{static_cast<uint64_t>(tip ? tip->nHeight : 0) * 7919 + 1};
        CBlockIndex* best{tip};
        for (int height{tip ? tip->nHeight + 1 : 0}; height < 100000; ++height) {
            const CBlock block{MakeBlock(*m_params, tip ? tip->GetBlockHash() : uint256{}, height, rng, 1,
                                         static_cast<size_t>(rng() % 9000))};
            CBlockIndex* entry{man->InsertBlockHeader(block, best)};
            const FlatFilePos pos{man->WriteBlock(block, height)};
            if (pos.IsNull()) std::_Exit(4);
            // The position is known only once WriteBlock has succeeded, so the entry gets it and
            // the data flag afterwards. An entry must not claim data that was not written.
            entry->nFile = pos.nFile;
            entry->nDataPos = pos.nPos;
            entry->nTx = static_cast<uint32_t>(block.vtx.size());
            entry->nStatus |= BLOCK_HAVE_DATA;
            entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
            man->m_dirty_entries.insert(entry);
            // The first block spends nothing and gets no undo data; the parent expects exactly
            // that gap at height 0.
            if (height > 0) {
                BlockValidationState state;
                if (!man->WriteBlockUndo(UndoFor(height), state, *entry)) std::_Exit(5);
            }
            tip = entry;
            // Flushes after heights 3, 7, 11 and so on. The block files are synced before the
            // index is written, so that a kill between the two leaves unindexed data rather than
            // an index entry pointing at data that was not flushed.
            if (height % 4 == 3) {
                if (!man->SyncTipBlockFile(height)) std::_Exit(6);
                man->WriteBlockIndexDB();
                // The mark goes out after both steps, so each one the parent counts stands for a
                // completed flush. Stdout is a pipe and would otherwise hold the mark in its
                // buffer, hence the fflush.
                std::fputs(FLUSH_MARK, stdout);
                std::fflush(stdout);
            }
        }
        std::_Exit(0);
    }

    node::BlockManager::Options Options()
    {
        // Uses the parent's folder and the same fastprune setting as its MakeManager call, so both
        // processes work on the same layout. The index is stored on disk because it has to outlive
        // this process.
        return node::BlockManager::Options{
            .chainparams = *m_params,
            .fastprune = true,
            .blocks_path = m_root / "blocks",
            .notifications = m_notifications,
            .tree_db_params = DBParams{.path = m_root / "blocks" / "index", .cache_size = 1 << 20},
        };
    }

    fs::path m_root;
};

// Run only as the child of the test below.
TEST(BlockStorageCrash, DISABLED_WriterLoop)
{
    // The DISABLED_ prefix keeps the endless loop out of ordinary runs. Started by hand without
    // the variable, it stops at the assertion.
    const char* dir{std::getenv(DIR_VARIABLE)};
    ASSERT_NE(dir, nullptr);
    CrashWriter writer;
    writer.Run(fs::path{dir});
}

// Runs this same test binary as the writer, follows its progress through a pipe, and compares the
// files it leaves from one round to the next.
class BlockStorageCrashTest : public BlockStorageTest
{
protected:
    //! Starts the writer, waits for `flushes` flushes, then kills it.
    void RunAndKill(int flushes)
    {
        ASSERT_EQ(setenv(DIR_VARIABLE, fs::PathToUtf8(m_dir.Path()).c_str(), 1), 0);
        int out[2];
        int in[2];
        ASSERT_TRUE(compat::CreatePipe(out));
        ASSERT_TRUE(compat::CreatePipe(in));
        int pid{0};
        ASSERT_EQ(compat::SpawnProcess({compat::ProgramModulePath(),
                                        "--gtest_filter=BlockStorageCrash.DISABLED_WriterLoop",
                                        "--gtest_also_run_disabled_tests"},
                                       in[0], out[1], STDERR_FILENO, pid),
                  0);
        // The parent drops its copy of the write end. While that copy stayed open, read would
        // block forever after an early death of the writer instead of returning 0.
        close(out[1]);
        close(in[0]);
        std::string seen;
        char buf[4096];
        int marks{0};
        while (marks < flushes) {
            const ssize_t n{read(out[0], buf, sizeof(buf))};
            ASSERT_GT(n, 0) << "the writer ended early:\n" << seen;
            seen.append(buf, static_cast<size_t>(n));
            // A mark may be split between two reads, "#FLU" and then "SHED#" for instance, so the
            // count restarts over all the text seen so far. Other gtest output in it does no harm.
            marks = 0;
            for (size_t at{seen.find(FLUSH_MARK)}; at != std::string::npos;
                 at = seen.find(FLUSH_MARK, at + 1))
                ++marks;
        }
        // Land the kill somewhere inside the next writes.
        std::this_thread::sleep_for(std::chrono::microseconds(m_rng() % 3000));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        // SIGKILL is 9, so 137 is expected. Any other code means that the writer ended by itself
        // before the kill.
        EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 128 + SIGKILL);
        close(out[0]);
        close(in[1]);
    }

    //! Every file's bytes below its recorded used size.
    std::map<std::string, std::vector<std::byte>> RecordedPrefixes(const node::BlockManager& man)
    {
        std::map<std::string, std::vector<std::byte>> prefixes;
        for (size_t n = 0; n < man.m_blockfile_info.size(); ++n) {
            const CBlockFileInfo& info{man.m_blockfile_info[n]};
            for (const auto& [prefix, size] :
                 {std::pair{"blk", info.nSize}, std::pair{"rev", info.nUndoSize}}) {
                const fs::path path{BlocksDir() / tinyformat::FormatToString("%s%05u.dat", prefix, n)};
                auto bytes{test_blockstorage::ReadFileBytes(path)};
                EXPECT_GE(bytes.size(), size) << fs::PathToUtf8(path);
                // Bytes past the recorded size may be preallocated space or an unfinished write,
                // and may change later. The minimum keeps a file that is too short from being
                // padded with zeros.
                bytes.resize(std::min<size_t>(bytes.size(), size));
                prefixes[fs::PathToUtf8(path.filename())] = std::move(bytes);
            }
        }
        return prefixes;
    }
};

TEST_F(BlockStorageCrashTest, EverythingRecordedSurvivesAKill)
{
    std::map<std::string, std::vector<std::byte>> earlier;
    size_t entries_before{0};
    for (int round = 0; round < 4; ++round) {
        RunAndKill(2 + static_cast<int>(m_rng() % 4));
        // A failed ASSERT inside RunAndKill returns from that helper alone, so the test has to
        // stop itself here.
        if (HasFatalFailure()) return;

        // The manager lives for one round, so its index database is closed before the next writer
        // opens the same folder.
        auto man{MakeManager(/*fastprune=*/true)};
        MainLock lock{cs_main};
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt)) << "round " << round;
        size_t with_data{0};
        for (const CBlockIndex* e : man->ListAllBlockIndices()) {
            if (e->nStatus & BLOCK_HAVE_DATA) {
                ++with_data;
                CBlock block;
                EXPECT_TRUE(man->ReadBlock(block, *e)) << "round " << round << " height " << e->nHeight;
            }
            if (e->nStatus & BLOCK_HAVE_UNDO) {
                CBlockUndo undo;
                // Asserted rather than expected, because the next line indexes into the undo data.
                ASSERT_TRUE(man->ReadBlockUndo(undo, *e)) << "round " << round << " height " << e->nHeight;
                EXPECT_EQ(undo.tx_undos[0].spent_coins[0].out.nValue, e->nHeight);
            } else {
                EXPECT_EQ(e->nHeight, 0) << "every stored block but the first has undo data";
            }
        }
        // Two flushes in the first round already store heights 0 to 7, eight entries. The next
        // writer resumes above the highest stored block, so the count has to rise.
        EXPECT_GT(with_data, entries_before) << "each writer got further";
        entries_before = with_data;

        const auto now{RecordedPrefixes(*man)};
        for (const auto& [name, bytes] : earlier) {
            const auto it{now.find(name)};
            ASSERT_NE(it, now.end()) << name;
            // Files may grow between rounds but not shrink below a recorded size. This also keeps
            // std::equal from reading past the end of the newer bytes.
            ASSERT_GE(it->second.size(), bytes.size()) << name;
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), it->second.begin()))
                << name << " changed below its size";
        }
        earlier = now;
    }
}

} // namespace
