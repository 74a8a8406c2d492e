#include <node/init/recycle_mode_probe.h>
#include <node/kvstore/dbwrapper.h>

#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace {

constexpr char LOCK_NAME[]{".lock"};

/** What a store folder holds: each file's inode and a hash of its content,
 *  by name. */
using FolderState = std::map<std::string, std::pair<uint64_t, size_t>>;

FolderState StateOf(const std::filesystem::path& folder)
{
    FolderState state;
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        struct stat st
        {
        };
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        state[entry.path().filename().string()] = {static_cast<uint64_t>(st.st_ino),
                                                   std::hash<std::string>{}(ReadFileText(entry.path()))};
    }
    return state;
}

/** What a whole folder holds, by the path of each entry below it: each
 *  file's inode and a hash of its content, each folder's inode. */
FolderState TreeOf(const std::filesystem::path& folder)
{
    FolderState state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{folder}) {
        struct stat st
        {
        };
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        const bool file{S_ISREG(st.st_mode)};
        state[entry.path().lexically_relative(folder).string()] = {
            static_cast<uint64_t>(st.st_ino),
            file ? std::hash<std::string>{}(ReadFileText(entry.path())) : 0};
    }
    return state;
}

DBParams StoreParams(const fs::path& path, const fs::path& locked_folder = {})
{
    // The smallest write buffer the store allows (64 KiB): a few hundred
    // kilobytes of records make new log and table files.
    return DBParams{.path = path, .cache_size = 1 << 18, .obfuscate = true, .locked_folder = locked_folder};
}

std::string ValueOf(uint32_t i, const std::string& owner)
{
    return owner + std::string(500, 'v') + std::to_string(i);
}

void WriteRecords(CDBWrapper& db, const std::string& owner, uint32_t count)
{
    for (uint32_t i{0}; i < count; ++i) {
        CDBBatch batch{db};
        batch.Write(std::make_pair(uint8_t{'r'}, i), ValueOf(i, owner));
        db.WriteBatch(batch, /*fSync=*/i % 64 == 0);
    }
}

void ExpectRecords(const fs::path& path, const std::string& owner, uint32_t count)
{
    CDBWrapper db{StoreParams(path)};
    for (uint32_t i{0}; i < count; ++i) {
        std::string value;
        ASSERT_TRUE(db.ReadOrThrow(std::make_pair(uint8_t{'r'}, i), value)) << owner << " record " << i;
        ASSERT_EQ(value, ValueOf(i, owner));
    }
}

/** A data folder this process locked, and the folder it is moved to. */
class HeldStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_locked = fs::path{std::filesystem::weakly_canonical(m_dir.Path())} / "data";
        m_moved = fs::path{std::filesystem::weakly_canonical(m_dir.Path())} / "moved";
        std::filesystem::create_directories(m_locked);
        ASSERT_EQ(util::LockDirectory(m_locked, LOCK_NAME), util::LockResult::Success);
    }

    //! A fresh locked folder for the next row: the lock of this one let go,
    //! both folders removed.
    void StartAgain()
    {
        util::ReleaseDirectoryLock(m_locked, LOCK_NAME);
        std::filesystem::remove_all(m_locked);
        std::filesystem::remove_all(m_moved);
        SetUp();
    }

    void TearDown() override { util::ReleaseDirectoryLock(m_locked, LOCK_NAME); }

    //! Moves the locked folder away and puts another node's folder, with a
    //! store of the same layout, at its name; returns that store's state.
    FolderState MoveAndPutAnotherStore(const fs::path& relative)
    {
        // The other node made its store elsewhere first: a store of this
        // process may be open at the old name.
        const fs::path other{fs::path{std::filesystem::weakly_canonical(m_dir.Path())} / "other"};
        {
            CDBWrapper store{StoreParams(other / relative)};
            WriteRecords(store, "other", 20);
        }
        std::filesystem::rename(m_locked, m_moved);
        std::filesystem::rename(other, m_locked);
        return StateOf(m_locked / relative);
    }

    TempLogDir m_dir;
    fs::path m_locked;
    fs::path m_moved;
};

// A store below a locked folder keeps working in that folder wherever it is
// moved, whether the move comes while the store is open or between the
// locking and the opening: the store of another node put at the old name is
// never written, cut, replaced or removed, and both keep their own records.
TEST_F(HeldStoreTest, StoreWorksInTheLockedFolderWhateverIsPutAtItsName)
{
    const fs::path relative{fs::path{"indexes"} / "txindex"};
    constexpr uint32_t OWN_RECORDS{2000};
    for (const bool moved_before_open : {false, true}) {
        SCOPED_TRACE(moved_before_open ? "moved between the locking and the opening" : "moved while open");
        try {
            FolderState other_before;
            {
                std::unique_ptr<CDBWrapper> db;
                if (moved_before_open) {
                    other_before = MoveAndPutAnotherStore(relative);
                    db = std::make_unique<CDBWrapper>(StoreParams(m_locked / relative, m_locked));
                } else {
                    db = std::make_unique<CDBWrapper>(StoreParams(m_locked / relative, m_locked));
                    WriteRecords(*db, "own", 10);
                    other_before = MoveAndPutAnotherStore(relative);
                }
                WriteRecords(*db, "own", OWN_RECORDS);
                db->CompactFull();
                EXPECT_EQ(StateOf(m_locked / relative), other_before);
            }
            EXPECT_EQ(StateOf(m_locked / relative), other_before);
            // The moved folder holds the store's tables, not only its log.
            bool has_table{false};
            for (const auto& [name, file] : StateOf(m_moved / relative))
                has_table |= name.ends_with(".ldb");
            EXPECT_TRUE(has_table);
            ExpectRecords(m_moved / relative, "own", OWN_RECORDS);
            ExpectRecords(m_locked / relative, "other", 20);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }

        ASSERT_NO_FATAL_FAILURE(StartAgain());
    }
}

//! The refusal of a store folder `was` that left its path while the node
//! ran, to `now`, with a copy put at `was` or not.
std::string LeftCause(const fs::path& was, const fs::path& now, bool copy)
{
    const std::string from{fs::PathToUtf8(was)};
    const std::string to{fs::PathToUtf8(now)};
    if (!copy) {
        return "the folder '" + from + "' was moved away while the node ran: it is at '" + to +
               "' now and holds this node's data up to now, and the node writes nothing more there. Stop the "
               "node, move '" +
               to + "' back to '" + from + "' and start it again";
    }
    return "the folder '" + from + "' was replaced while the node ran: this node's folder is at '" + to +
           "' now and holds its data up to now, and the node writes nothing more there. Stop the node, move "
           "what is at '" +
           from + "' out of the way (a copy put there is not what the node wrote), move '" + to +
           "' back to '" + from + "' and start it again";
}

//! The names of a folder's entries.
std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator{folder})
        names.insert(entry.path().filename().string());
    return names;
}

// An open store whose folder, or a folder on the way to it, is moved out of
// the locked folder while the node runs (a copy put back at its name or not)
// gets no batch, no sync and no new file: the write is refused with a text
// naming both places and the way out, and the folder moved away gets no new
// file after it. Moved back, the store has every record it had. (The locked
// folder moved whole keeps the store in its place: see
// StoreWorksInTheLockedFolderWhateverIsPutAtItsName.)
TEST_F(HeldStoreTest, StoreFolderThatLeftItsPathGetsNoNewFileNorSync)
{
    const fs::path relative{fs::path{"indexes"} / "txindex"};
    struct Row
    {
        const char* what;
        fs::path moved; //!< below the locked folder
        bool copy;      //!< a copy put at the name (cp -a)
    };
    const Row rows[]{
        {"the store folder moved away", relative, false},
        {"the store folder moved away and a copy put back", relative, true},
        {"the folder on the way moved away and a copy put back", "indexes", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path from{m_locked / row.moved};
        const fs::path store_now{row.moved == relative ? m_moved : m_moved / relative.filename()};
        try {
            auto db{std::make_unique<CDBWrapper>(StoreParams(m_locked / relative, m_locked))};
            WriteRecords(*db, "own", 10);
            std::filesystem::rename(from, m_moved);
            if (row.copy) std::filesystem::copy(m_moved, from, std::filesystem::copy_options::recursive);
            const std::set<std::string> names_before{NamesIn(store_now)};
            const FolderState copy_before{row.copy ? TreeOf(from) : FolderState{}};

            try {
                CDBBatch batch{*db};
                batch.Write(uint8_t{'s'}, std::string{"synced"});
                db->WriteBatch(batch, /*fSync=*/true);
                ADD_FAILURE() << "the write was not refused";
            } catch (const dbwrapper_error& e) {
                EXPECT_EQ(std::string{e.what()}, "Fatal LevelDB error: IO error: " +
                                                     LeftCause(m_locked / relative, store_now, row.copy));
            }
            EXPECT_THROW(WriteRecords(*db, "more", 400), dbwrapper_error);
            db.reset();
            EXPECT_EQ(NamesIn(store_now), names_before) << "nothing is made in the folder moved away";
            if (row.copy) {
                EXPECT_EQ(TreeOf(from), copy_before) << "the copy is not written";
                std::filesystem::remove_all(from);
            }
            std::filesystem::rename(m_moved, from);
            ExpectRecords(m_locked / relative, "own", 10);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        ASSERT_NO_FATAL_FAILURE(StartAgain());
    }
}

// The look for a key and the removal of a whole store reach a store below a
// locked folder through that folder as held: the store now at the old name
// is neither opened nor removed.
TEST_F(HeldStoreTest, LookAndRemovalOfAStoreGoThroughTheLockedFolder)
{
    const fs::path relative{fs::path{"blocks"} / "index"};
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "removal" : "look for a key");
        {
            CDBWrapper own{StoreParams(m_locked / relative)};
            WriteRecords(own, "own", 10);
            own.Write(uint8_t{'x'}, std::string{"own only"});
        }
        const FolderState other_before{MoveAndPutAnotherStore(relative)};
        try {
            if (removal) {
                EXPECT_TRUE(DestroyDBDirectory(fs::PathToUtf8(m_locked / relative)));
                EXPECT_FALSE(std::filesystem::exists(m_moved / relative));
            } else {
                EXPECT_TRUE(DatabaseHasKeyPrefix(m_locked / relative, 'x'));
                ExpectRecords(m_moved / relative, "own", 10);
            }
            EXPECT_EQ(StateOf(m_locked / relative), other_before);
            ExpectRecords(m_locked / relative, "other", 20);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }

        ASSERT_NO_FATAL_FAILURE(StartAgain());
    }
}

// The texts of a store worked in through the held folder name the store
// folder where it lies now: never the old name, which may be another
// node's folder, nor the path through the process's descriptors.
TEST_F(HeldStoreTest, TextsNameTheStoreFolderWhereItLiesNow)
{
    MoveAndPutAnotherStore("other");
    std::filesystem::create_directories(m_moved / "tables_only");
    std::ofstream{(m_moved / "tables_only" / "000005.ldb").c_str()} << "table";

    struct Case
    {
        std::string name;
        DBParams params;
        std::string expected;
    };
    DBParams missing{StoreParams(m_locked / "missing", m_locked)};
    missing.obfuscate = false;
    missing.open_existing_only = true;
    const Case cases[]{
        {"a store that does not exist", missing, fs::PathToUtf8(m_moved / "missing")},
        {"tables without a CURRENT file", StoreParams(m_locked / "tables_only", m_locked),
         fs::PathToUtf8(m_moved / "tables_only")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        try {
            CDBWrapper db{c.params};
            ADD_FAILURE() << "no error";
        } catch (const dbwrapper_error& e) {
            const std::string text{e.what()};
            EXPECT_NE(text.find(c.expected), std::string::npos) << text;
            EXPECT_EQ(text.find("/proc/self/fd"), std::string::npos) << text;
        }
        for (const std::string& line : capture.Lines())
            EXPECT_EQ(line.find("/proc/self/fd"), std::string::npos) << line;
    }

    LogCapture capture;
    {
        CDBWrapper db{StoreParams(m_locked / "chainstate", m_locked)};
    }
    EXPECT_TRUE(
        HasLineContaining(capture.Lines(), "Opening LevelDB in " + fs::PathToUtf8(m_moved / "chainstate")));
    for (const std::string& line : capture.Lines())
        EXPECT_EQ(line.find("/proc/self/fd"), std::string::npos) << line;
    EXPECT_FALSE(std::filesystem::exists(m_locked / "chainstate"));
}

// A store folder that does not exist yet is made in the locked folder as
// held, and a look for one that does not exist finds none there: after the
// locked folder was moved and another node's folder, with its stores, put
// at the old name, nothing of that node's is made, opened or read.
TEST_F(HeldStoreTest, MissingStoreFoldersAreMadeAndLookedForInTheHeldFolder)
{
    const fs::path txindex{fs::path{"indexes"} / "txindex"};
    const fs::path filter{fs::path{"indexes"} / "blockfilter" / "basic"};
    struct Case
    {
        std::string name;
        std::function<void()> act;
        //! The folder below the locked folder that the act makes there.
        fs::path made;
    };
    const Case cases[]{
        {"the look for a key of a store not made yet",
         [&] { EXPECT_FALSE(DatabaseHasKeyPrefix(m_locked / txindex, 'r')); },
         {}},
        {"the probe of a coins database not made yet",
         [&] { EXPECT_FALSE(node::ProbeRecordedRecycleMode(m_locked / "chainstate").present); },
         {}},
        {"the folder of an index made with its parents", [&] { CreateDatabaseDirectory(m_locked / filter); },
         filter},
        {"a store made with its parents",
         [&] {
             CDBWrapper db{StoreParams(m_locked / txindex, m_locked)};
             WriteRecords(db, "own", 5);
         },
         txindex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoveAndPutAnotherStore(txindex);
        {
            CDBWrapper store{StoreParams(m_locked / "chainstate")};
            WriteRecords(store, "other", 3);
        }
        const FolderState other_before{TreeOf(m_locked)};
        try {
            c.act();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(TreeOf(m_locked), other_before);
        if (c.made.empty()) {
            EXPECT_FALSE(std::filesystem::exists(m_moved / "indexes"));
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(m_moved / c.made));
        }
        ASSERT_NO_FATAL_FAILURE(StartAgain());
    }
}

// A link at a store folder of the node's own, or at a folder on the way to
// it, is refused with a text that names it, where it leads and the way out:
// it may lead into a stopped node's store, which nothing else guards. The
// store it leads to is neither opened, written, wiped nor removed.
TEST_F(HeldStoreTest, LinkAtAStoreFolderIsRefusedAndItsTargetLeftAsItIs)
{
    struct Case
    {
        fs::path store;
        //! Where the link stands, below the locked folder.
        fs::path link;
        std::string noun;
    };
    const Case cases[]{
        {"chainstate", "chainstate", "the coins database (chainstate)"},
        {fs::path{"blocks"} / "index", fs::path{"blocks"} / "index", "the block index database"},
        {fs::path{"indexes"} / "txindex", fs::path{"indexes"} / "txindex", "the txindex database"},
        {fs::path{"indexes"} / "txindex", "indexes", "the txindex database"},
    };
    const fs::path stopped{fs::path{std::filesystem::weakly_canonical(m_dir.Path())} / "stopped"};
    for (const Case& c : cases) {
        for (const bool wipe : {false, true}) {
            SCOPED_TRACE(fs::PathToUtf8(c.link) + (wipe ? ", opened for a rebuild" : ", opened"));
            {
                CDBWrapper store{StoreParams(stopped / c.store)};
                WriteRecords(store, "stopped", 20);
            }
            const FolderState before{TreeOf(stopped)};
            std::filesystem::create_directories((m_locked / c.link).parent_path());
            const fs::path target{stopped / c.link};
            std::filesystem::create_directory_symlink(target, m_locked / c.link);
            const std::string expected{
                "Cannot open " + c.noun + ": its folder '" + fs::PathToUtf8(m_locked / c.link) +
                "' is a link (to '" + fs::PathToUtf8(target) +
                "'); the node keeps its databases only in folders of its own. Remove the "
                "link (move the folder it leads to into its place if it is this node's), "
                "and start again."};
            DBParams params{StoreParams(m_locked / c.store, m_locked)};
            params.wipe_existing = wipe;
            try {
                CDBWrapper db{params};
                ADD_FAILURE() << "the store was opened";
            } catch (const dbwrapper_directory_error& e) {
                EXPECT_EQ(std::string{e.what()}, expected);
            }
            try {
                DatabaseHasKeyPrefix(m_locked / c.store, 'r');
                ADD_FAILURE() << "the store was looked into";
            } catch (const dbwrapper_directory_error& e) {
                EXPECT_EQ(std::string{e.what()}, expected);
            }
            EXPECT_FALSE(DestroyDBDirectory(fs::PathToUtf8(m_locked / c.store)));
            EXPECT_EQ(TreeOf(stopped), before);
            ExpectRecords(stopped / c.store, "stopped", 20);
            std::filesystem::remove_all(stopped);
            ASSERT_NO_FATAL_FAILURE(StartAgain());
        }
    }
}

} // namespace
