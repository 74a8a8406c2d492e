#include <wallet/sqlite/held_file.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// The lock refusal's exact text is the database tests' to check.

class HeldFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        fs::create_directories(WalletPath());
    }
    fs::path WalletPath() const { return m_dir.Path() / "w"; }
    fs::path File() const { return SQLiteFilePath(WalletPath()); }
    fs::path Journal() const { return fs::path{fs::PathToUtf8(File()) + "-journal"}; }
    //! A database object of its own on the wallet path, over `held` when given.
    std::unique_ptr<SQLiteDatabase> Open(std::string& error_text, int held = -1)
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(WalletPath(), DatabaseOptions{}, status, error, held);
        error_text = error.untranslated;
        return db;
    }
    static void WriteText(const fs::path& path, const std::string& text)
    {
        std::ofstream out{path, std::ios::binary};
        out << text;
    }
    static std::string ReadText(const fs::path& path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    }

    TempLogDir m_dir;
};

// The new file is locked from the moment it exists: a database object
// opened by anyone else on it fails before a byte is written, the one
// opened over the hold works, and the lock lasts while either holds it.
TEST_F(HeldFileTest, ANewFileIsHeldFromItsCreationOn)
{
    int error{0};
    std::optional<HeldDatabaseFile> held{HeldDatabaseFile::Create(File(), error)};
    ASSERT_TRUE(held) << error;
    std::string text;
    EXPECT_FALSE(Open(text));
    EXPECT_EQ(text, LockConflictError(File()));
    EXPECT_EQ(fs::file_size(File()), 0u);

    // A second creation of the name is refused whatever it would write.
    EXPECT_FALSE(HeldDatabaseFile::Create(File(), error));
    EXPECT_EQ(error, EEXIST);

    std::unique_ptr<SQLiteDatabase> db{Open(text, held->Descriptor())};
    ASSERT_TRUE(db) << text;
    EXPECT_TRUE(IsSQLiteFile(File()));
    held.reset();
    EXPECT_FALSE(Open(text));
    EXPECT_EQ(text, LockConflictError(File()));
    db.reset();
    EXPECT_TRUE(Open(text)) << text;
}

// A file removed or replaced under its name before the database object
// opens the path is not used: what is written would go to a file that no
// path names, or the database would stand on another file than the lock.
TEST_F(HeldFileTest, ADatabaseOverAHoldRefusesAPathThatNoLongerNamesTheHeldFile)
{
    const fs::path other{m_dir.Path() / "other"};
    struct Case
    {
        const char* what;
        std::function<void()> change;
        std::string error;
    };
    const std::vector<Case> cases{
        {"replaced",
         [&] {
             WriteText(other, "");
             fs::rename(other, File());
         },
         "Cannot use the wallet \"" + fs::PathToUtf8(WalletPath()) + "\" at '" +
             fs::PathToUtf8(WalletPath()) + "': its file '" + fs::PathToUtf8(File()) +
             "' was removed or replaced while it was being opened (by another program, or another node); "
             "nothing was written in it. Look at the file, and load the wallet again."},
        // Not made again: nobody would hold the new file.
        {"removed", [&] { fs::remove(File()); },
         "SQLiteDatabase: Failed to open database: unable to open database file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int error{0};
        std::optional<HeldDatabaseFile> held{HeldDatabaseFile::Create(File(), error)};
        ASSERT_TRUE(held) << error;
        c.change();
        std::string text;
        EXPECT_FALSE(Open(text, held->Descriptor()));
        EXPECT_EQ(text, c.error);
        // The file now under the name is no one's wallet and is left as is.
        EXPECT_FALSE(held->Remove());
        EXPECT_EQ(fs::exists(File()), std::string{c.what} == "replaced");
        if (fs::exists(File())) {
            EXPECT_EQ(fs::file_size(File()), 0u);
        }
        fs::remove(File());
    }
}

// A file is taken away only while its path still names the file recorded
// and nobody holds it; its journal goes with it.
TEST_F(HeldFileTest, RemovalTakesOnlyTheRecordedFileWhenFree)
{
    struct Case
    {
        const char* what;
        bool hold_open; //!< a database object still has the file
        bool replace;   //!< another file was renamed over the name
        bool removed;
    };
    const Case cases[]{
        {"free and the same", false, false, true},
        {"held by a database", true, false, false},
        {"replaced", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        std::optional<compat::FileIdentity> identity;
        {
            auto db = Open(text);
            ASSERT_TRUE(db) << text;
            ASSERT_TRUE(db->NewBatch()->WriteRaw(Stream("01"), Stream("02"), true));
        }
        identity = compat::IdentityOfEntry(fs::PathToUtf8(File()));
        ASSERT_TRUE(identity);
        std::unique_ptr<SQLiteDatabase> holder;
        if (c.hold_open) holder = Open(text);
        WriteText(Journal(), "journal");
        if (c.replace) {
            WriteText(m_dir.Path() / "other", "not a wallet");
            fs::rename(m_dir.Path() / "other", File());
        }
        EXPECT_EQ(RemoveDatabaseFileIfSame(File(), *identity), c.removed);
        EXPECT_EQ(fs::exists(File()), !c.removed);
        EXPECT_EQ(fs::exists(Journal()), !c.removed);
        if (c.replace) {
            EXPECT_EQ(ReadText(File()), "not a wallet");
        }
        if (c.hold_open) {
            ASSERT_TRUE(holder);
            EXPECT_TRUE(holder->NewBatch()->WriteRaw(Stream("03"), Stream("04"), true));
        }
        holder.reset();
        fs::remove(File());
        fs::remove(Journal());
    }
}

// Only a journal of the file's own goes with it: another file's second
// name, or a link, put at the journal's name is someone else's and stays.
TEST_F(HeldFileTest, RemovalLeavesAJournalNameThatIsAnotherFiles)
{
    const fs::path other{m_dir.Path() / "other"};
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"hard link", [&] { fs::create_hard_link(other, Journal()); }},
        {"symbolic link", [&] { fs::create_symlink(other, Journal()); }},
    };
    for (const auto& [what, place] : cases) {
        SCOPED_TRACE(what);
        WriteText(other, "another node's file");
        int error{0};
        std::optional<HeldDatabaseFile> held{HeldDatabaseFile::Create(File(), error)};
        ASSERT_TRUE(held) << error;
        place();
        EXPECT_TRUE(held->Remove());
        EXPECT_FALSE(fs::exists(File()));
        EXPECT_TRUE(fs::exists(fs::symlink_status(Journal())));
        EXPECT_EQ(ReadText(other), "another node's file");
        fs::remove(Journal());
        fs::remove(other);
    }
}

} // namespace
