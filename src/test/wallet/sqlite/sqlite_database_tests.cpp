/*
 * Drives the SQLite wallet database through real files and compares its refusals with their exact
 * error texts. Most tests share one fixture, which opens the wallet folder w1 inside a temporary
 * directory of the test's own. What an opening did is then judged from outside: by the
 * command-line program, by a spawned child that opens the wallet as a second node would, or by the
 * file's raw bytes. An open database object keeps its file locked, so tests destroy it before they
 * inspect the content, and keep it alive where the lock itself is under test.
 */
#include <wallet/sqlite/sqlite.h>

#include <common/chainparams/chainparams.h>
#include <compat/spawn.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <util/format/tinyformat.h>
#include <wallet/db/dbfiles.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {

/** What an opening of the wallet file `file` that another holder locked says. */
std::string LockText(const fs::path& file)
{
    return "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another "
           "instance of Vornalith? The file '" +
           fs::PathToUtf8(file) + "' is held locked by another program or another node.";
}

// Reads through a stream of its own into a buffer already sized to n. A file that ends early, or
// cannot be opened, therefore leaves zero bytes at the tail and never a shorter string, so callers
// that compare whole files take n from fs::file_size.
std::string FileBytesAt(const fs::path& file, size_t offset, size_t n)
{
    std::ifstream in{file, std::ios::binary};
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
}

// Strips line ends at the back only. A result of several rows keeps its inner ones: "01\n0A\n"
// becomes "01\n0A".
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

/** What another process gets when it opens the wallet database of
 *  `wallet_path` as a second node would: "opened\n", or the open's error. */
std::string OpenInOtherProcess(const fs::path& wallet_path)
{
    int fds[2];
    if (!compat::CreatePipe(fds)) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const int devnull{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    int pid{-1};
    EXPECT_EQ(compat::SpawnProcess({WALLET_LOCK_CHILD, fs::PathToUtf8(wallet_path)}, devnull, fds[1],
                                   STDERR_FILENO, pid),
              0);
    ::close(fds[1]);
    ::close(devnull);
    std::string output;
    char buffer[512];
    long got;
    // The loop ends when no write end of the pipe is open any more, which is why the parent closed
    // its own copy of fds[1] after the spawn; with that copy open the read would wait forever.
    // Reading to the end before waiting for the child also keeps a child with much output from
    // blocking on a full pipe.
    while ((got = compat::ReadPipe(fds[0], buffer, sizeof(buffer))) > 0)
        output.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    const compat::WaitResult result{compat::WaitForProcess(pid)};
    // The exit code has to agree with the text: 0 goes with "opened\n" and 1 with anything else. A
    // child that crashed, and so printed nothing useful, shows up here as well as in the caller's
    // comparison.
    EXPECT_EQ(result.exit_code, output == "opened\n" ? 0 : 1) << output;
    return output;
}

// Selects the network before anything is opened, because the application id of a new wallet file
// comes from the network's message start. Nothing exists at w1 until a test opens or makes it.
// Database objects are locals of the test bodies, so they are closed before the fixture removes
// the directory under them.
class SQLiteDatabaseFile : public ::testing::Test
{
protected:
    void SetUp() override { SelectNetwork(); }
    fs::path WalletPath() const { return m_dir.Path() / "w1"; }
    fs::path File() const { return SQLiteFilePath(WalletPath()); }
    // The status check is not fatal: after a failed opening the error text is reported and the
    // test goes on with whatever pointer came back.
    std::unique_ptr<SQLiteDatabase> Open(DatabaseOptions options = {})
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(WalletPath(), options, status, error);
        EXPECT_EQ(status, DatabaseStatus::Success) << error.untranslated;
        return db;
    }
    // Key and value are given as hex digits, so "0a0b" is a key of two bytes. The batch is a
    // temporary that ends with the statement and leaves nothing pending. A failed assertion here
    // returns from this helper only, not from the test that called it.
    void PutRecord(SQLiteDatabase& db, const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(db.NewBatch()->WriteRaw(Stream(key), Stream(value), true));
    }
    //! A wallet in `folder` holding one record under `key`, left closed (as
    //! another holder's); its file's bytes, or none when it was not made.
    std::optional<std::string> ClosedWallet(const fs::path& folder, const std::string& key)
    {
        {
            // The inner scope ends the database object, and with it the lock, before the bytes are
            // read, so they are those of a file at rest.
            DatabaseStatus status;
            bilingual_str error;
            auto db = OpenSQLiteDatabase(folder, {}, status, error);
            EXPECT_TRUE(db) << error.untranslated;
            // Google Test's fatal assertions need a function that returns void, so the failure is
            // recorded by the line above and the caller learns of it from the empty optional.
            if (!db) return std::nullopt;
            PutRecord(*db, key, "0b");
        }
        const fs::path file{SQLiteFilePath(folder)};
        return FileBytesAt(file, 0, fs::file_size(file));
    }

    TempLogDir m_dir;
};

// A new file must carry the network's identity and the expected table, and must open again with
// its record. The first object is confined to a block because its lock would refuse the
// command-line program used in the middle part.
TEST_F(SQLiteDatabaseFile, NewFileIdentityAndReopen)
{
    {
        auto db = Open();
        ASSERT_TRUE(db);
        PutRecord(*db, "0a0b", "0c");
        EXPECT_EQ(db->Format(), "sqlite");
        EXPECT_EQ(db->FilePath(), fs::PathToUtf8(File()));
        EXPECT_EQ(db->DataFiles(),
                  (std::vector<fs::path>{File(), fs::path{fs::PathToUtf8(File()) + "-journal"}}));
    }
    const MessageStartChars& ms = GetChainParams().MessageStart();
    // An SQLite header keeps the application id at bytes 68 to 71, most significant byte first, so
    // the four message start bytes stand there in their own order.
    EXPECT_EQ(FileBytesAt(File(), 68, 4), std::string(reinterpret_cast<const char*>(ms.data()), 4));
    EXPECT_TRUE(IsSQLiteFile(File()));

    // The command-line program sees the table, the id, the version and the record.
    const uint32_t expected = uint32_t{ms[0]} << 24 | uint32_t{ms[1]} << 16 | uint32_t{ms[2]} << 8 | ms[3];
    auto app_id = RunSqlite3(File(), "PRAGMA application_id;");
    ASSERT_TRUE(app_id.ok) << app_id.output;
    EXPECT_EQ(static_cast<uint32_t>(std::stoll(Trim(app_id.output))), expected);
    EXPECT_EQ(Trim(RunSqlite3(File(), "PRAGMA user_version;").output), "0");
    EXPECT_EQ(Trim(RunSqlite3(File(), "PRAGMA journal_mode;").output), "delete");
    EXPECT_EQ(Trim(RunSqlite3(File(), "SELECT name FROM sqlite_master WHERE type='table';").output), "main");
    // SQLite's hex() writes capital digits, hence 0A0B for the key stored as 0a0b.
    EXPECT_EQ(Trim(RunSqlite3(File(), "SELECT hex(key) || '=' || hex(value) FROM main;").output), "0A0B=0C");

    auto db = Open();
    ASSERT_TRUE(db);
    bilingual_str error;
    EXPECT_TRUE(db->VerifyDatabase(error)) << error.untranslated;
    DataStream value;
    EXPECT_TRUE(db->NewBatch()->ReadRaw(Stream("0a0b"), value));
}

// Each wrong mark is written with the command-line program while no object holds the file, and the
// next opening has to refuse it with VerifyFailed and the exact text.
TEST_F(SQLiteDatabaseFile, VerifyFailuresWithExactTexts)
{
    {
        // Opened only to create the file; the object is gone at the end of the block, which frees
        // the lock for the edits that follow.
        auto db = Open();
    }
    // Another network's id, with a first byte of 0x80 or more: printed unsigned.
    ASSERT_TRUE(RunSqlite3(File(), "PRAGMA application_id = -16843013;").ok); // 0xFEFEFEFB
    {
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(OpenSQLiteDatabase(WalletPath(), {}, status, error));
        EXPECT_EQ(status, DatabaseStatus::VerifyFailed);
        EXPECT_EQ(error.untranslated,
                  tinyformat::FormatToString("SQLiteDatabase: Unexpected application id. Expected "
                                             "%u, got %u",
                                             WalletApplicationId(), 0xFEFEFEFBu));
    }
    ASSERT_TRUE(
        RunSqlite3(File(), tinyformat::FormatToString("PRAGMA application_id = %d; PRAGMA user_version = 1;",
                                                      static_cast<int32_t>(WalletApplicationId())))
            .ok);
    {
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(OpenSQLiteDatabase(WalletPath(), {}, status, error));
        EXPECT_EQ(status, DatabaseStatus::VerifyFailed);
        EXPECT_EQ(error.untranslated,
                  "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported");
    }
    // Without verification the same file opens.
    DatabaseOptions no_verify;
    // Schema version 1 is still in the file here, so it is only the skipped verification that lets
    // this opening through.
    no_verify.verify_on_open = false;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_TRUE(OpenSQLiteDatabase(WalletPath(), no_verify, status, error));
    EXPECT_EQ(status, DatabaseStatus::Success);
}

// Checks that what integrity_check reports reaches the caller in full: each row it prints must
// appear as a line of the error, after a fixed first line.
TEST_F(SQLiteDatabaseFile, IntegrityRowsJoinTheError)
{
    {
        auto db = Open();
        // A second index whose entries are then taken out of the table
        // behind SQLite's back gives integrity rows.
        ASSERT_EQ(sqlite3_exec(db->m_db, "CREATE INDEX extra ON main(value)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        auto batch = db->NewBatch();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(batch->WriteRaw(Stream(tinyformat::FormatToString("%02x", i)), Stream("01"), true));
    }
    // The stored entries of the index were built from value, which is 01 in all three records,
    // while the rewritten schema says that they hold key. For the keys 00 and 02 there is no
    // matching entry, and that is what the integrity check reports.
    ASSERT_TRUE(
        RunSqlite3(File(),
                   "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE INDEX extra ON "
                   "main(key)' WHERE name = 'extra';")
            .ok);
    const auto rows = RunSqlite3(File(), "PRAGMA integrity_check;");
    // Guards the setup: if SQLite found the file in order, the expected text below would be built
    // from "ok" and the test would prove nothing.
    ASSERT_NE(Trim(rows.output), "ok");
    std::string expected = "Failed to verify database\n";
    size_t start = 0;
    const std::string out = rows.output;
    // Each output line is cut before its line end and given a new one, so a last line without one
    // comes out the same. For "a\nb\n" the text grows to "Failed to verify database\na\nb\n".
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        expected += out.substr(start, end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(OpenSQLiteDatabase(WalletPath(), {}, status, error));
    EXPECT_EQ(status, DatabaseStatus::VerifyFailed);
    EXPECT_EQ(error.untranslated, expected);
}

// Tries the lock in both directions: first the open object keeps out a second object and the
// command-line program, then the command-line program keeps out an opening. The file size is
// compared after each part to show that the refused attempts did not grow or cut the file.
TEST_F(SQLiteDatabaseFile, ExclusiveLockRefusesOthers)
{
    auto db = Open();
    ASSERT_TRUE(db);
    PutRecord(*db, "01", "02");
    const auto size_before = fs::file_size(File());

    // A second object in this process.
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(OpenSQLiteDatabase(WalletPath(), {}, status, error));
    EXPECT_EQ(status, DatabaseStatus::LoadFailed);
    EXPECT_EQ(error.untranslated, LockText(File()));

    // A second process cannot read the held file either.
    const auto other = RunSqlite3(File(), "SELECT count(*) FROM main;");
    // No transaction is running at this point, so the refusal shows that the lock lasts as long as
    // the object and is not taken for single writes only.
    EXPECT_FALSE(other.ok);
    EXPECT_NE(other.output.find("locked"), std::string::npos) << other.output;
    EXPECT_EQ(fs::file_size(File()), size_before);
    db.reset();

    // The command-line program holding an exclusive transaction keeps us out.
    {
        // The holder lives in this block only; the opening after the block depends on its lock
        // being gone by then.
        ExclusiveHolder holder{File()};
        ASSERT_TRUE(holder.Held());
        EXPECT_FALSE(OpenSQLiteDatabase(WalletPath(), {}, status, error));
        EXPECT_EQ(status, DatabaseStatus::LoadFailed);
        EXPECT_EQ(error.untranslated, LockText(File()));
    }
    EXPECT_EQ(fs::file_size(File()), size_before);
    auto again = Open();
    ASSERT_TRUE(again);
    DataStream value;
    EXPECT_TRUE(again->NewBatch()->ReadRaw(Stream("01"), value));
}

// POSIX record locks, which SQLite takes on Unix by default, belong to the process, and closing
// any descriptor of the file drops all of them. A plain read of a loaded wallet's file elsewhere
// in the node could thus let a second node in unnoticed. Each case opens and closes the file once,
// and the lock is then tested again from outside.
TEST_F(SQLiteDatabaseFile, OtherOpensOfTheFileInThisProcessKeepTheLock)
{
    auto db = Open();
    ASSERT_TRUE(db);
    PutRecord(*db, "01", "02");
    // The answer before any of the cases, so that a later difference can be put down to the case
    // just run.
    ASSERT_EQ(OpenInOtherProcess(WalletPath()), LockText(File()));

    // Each opens the held file on a descriptor of its own and closes it
    // again, as the node's commands do for a loaded wallet.
    const std::pair<std::string, std::function<void()>> others[]{
        {"a stream", [&] { EXPECT_TRUE(std::ifstream(File(), std::ios::binary).is_open()); }},
        {"the format check", [&] { EXPECT_TRUE(IsSQLiteFile(File())); }},
        {"the directory listing",
         [&] {
             const auto listed = ListDatabases(m_dir.Path());
             EXPECT_NE(
                 std::find(listed.begin(), listed.end(), std::pair<fs::path, std::string>{"w1", "sqlite"}),
                 listed.end());
         }},
        {"a refused second open under another spelling",
         [&] {
             // Appending an empty part adds a trailing separator: the same folder arrives as a
             // different string, yet the refusal must still come and name the file in its usual
             // spelling.
             DatabaseStatus status;
             bilingual_str error;
             EXPECT_FALSE(OpenSQLiteDatabase(WalletPath() / "", {}, status, error));
             EXPECT_EQ(error.untranslated, LockText(File()));
         }},
    };
    for (const auto& [what, open_and_close] : others) {
        open_and_close();
        // Asked from another process, because record locks do not conflict within the process that
        // holds them and a lost one would not show here.
        EXPECT_EQ(OpenInOtherProcess(WalletPath()), LockText(File())) << "after " << what;
        const auto cli = RunSqlite3(File(), "SELECT count(*) FROM main;");
        EXPECT_FALSE(cli.ok) << "after " << what << ": " << cli.output;
        EXPECT_NE(cli.output.find("locked"), std::string::npos) << "after " << what << ": " << cli.output;
    }

    // The lock goes with the object that holds it, and the record stayed.
    db.reset();
    EXPECT_EQ(OpenInOtherProcess(WalletPath()), "opened\n");
    // Still one record: none of the refused openings, nor the one that succeeded, added or removed
    // any.
    EXPECT_EQ(Trim(RunSqlite3(File(), "SELECT count(*) FROM main;").output), "1");
}

// A path looked up a second time after the folder was reached would follow the swapped link, and
// the node would lock and write another holder's wallet. So the journal, the lock and the record
// are each looked for in the first folder, and the other folder is checked for being free of them.
TEST_F(SQLiteDatabaseFile, ALinkRePointedOnceTheFolderIsHeldLeavesTheOtherFolderAlone)
{
    // Another holder's wallet in a folder of its own, left closed.
    const fs::path other{m_dir.Path() / "other"};
    const std::optional<std::string> made{ClosedWallet(other, "0a")};
    ASSERT_TRUE(made);
    const fs::path other_file{SQLiteFilePath(other)};
    const std::string other_bytes{*made};

    // The wallet's link leads to an empty folder when it is reached and to
    // the other wallet's folder from then on.
    const fs::path own{m_dir.Path() / "own"};
    const fs::path link{m_dir.Path() / "L"};
    fs::create_directories(own);
    fs::create_directory_symlink(own, link);
    // Runs once the opening has reached the folder and before SQLite opens the file, which is the
    // gap in which a link can change.
    SetSQLiteBeforeOpenHook([&] {
        fs::remove(link);
        fs::create_directory_symlink(other, link);
    });
    DatabaseStatus status;
    bilingual_str error;
    auto db = OpenSQLiteDatabase(link, {}, status, error);
    // The hook holds references to locals of this test, so it is taken out before the assertion
    // below can leave the function. Left in place, it would run again on a later opening, when
    // those locals are gone.
    SetSQLiteBeforeOpenHook({});
    ASSERT_TRUE(db) << error.untranslated;
    // The reported path stays the one the caller gave, through the link, although that link leads
    // to the other folder by now.
    EXPECT_EQ(db->FilePath(), fs::PathToUtf8(SQLiteFilePath(link)));

    // The database, its journal and its lock are the held folder's.
    std::unique_ptr<DatabaseBatch> batch{db->NewBatch()};
    // The write is kept uncommitted while the journals are looked for, since SQLite creates the
    // rollback journal with the first change of a transaction.
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->WriteRaw(Stream("01"), Stream("02"), true));
    EXPECT_TRUE(fs::exists(fs::path{fs::PathToUtf8(SQLiteFilePath(own)) + "-journal"}));
    EXPECT_FALSE(fs::exists(fs::path{fs::PathToUtf8(other_file) + "-journal"}));
    ASSERT_TRUE(batch->TxnCommit());
    EXPECT_NE(RunSqlite3(SQLiteFilePath(own), "SELECT count(*) FROM main;").output.find("locked"),
              std::string::npos);
    EXPECT_EQ(OpenInOtherProcess(own), LockText(SQLiteFilePath(own)));

    // The other wallet is as it was, and free for its holder.
    EXPECT_TRUE(FileBytesAt(other_file, 0, fs::file_size(other_file)) == other_bytes);
    // Comes after the byte comparison, so that whatever this child's own opening does to the file
    // cannot enter into it.
    EXPECT_EQ(OpenInOtherProcess(other), "opened\n");
    // The batch goes before the database it came from, and both before the command-line program
    // reads the file, which the lock would otherwise refuse.
    batch.reset();
    db.reset();
    EXPECT_EQ(Trim(RunSqlite3(SQLiteFilePath(own), "SELECT hex(key) FROM main;").output), "01");
}

// The same swap one level down: the folder stays in place and the wallet file inside it is the
// link. Both wallets hold a record of their own, 0a and 0c, so the final listing tells which one
// was written.
TEST_F(SQLiteDatabaseFile, AWalletFileLinkRePointedOnceTheFileIsReachedLeavesTheOtherFileAlone)
{
    // Two wallets in folders of their own, left closed: the user's own and
    // another holder's.
    const fs::path own{m_dir.Path() / "own"};
    const fs::path other{m_dir.Path() / "other"};
    ASSERT_TRUE(ClosedWallet(own, "0a"));
    const std::optional<std::string> made{ClosedWallet(other, "0c")};
    ASSERT_TRUE(made);
    const fs::path other_file{SQLiteFilePath(other)};
    const std::string other_bytes{*made};

    // A folder whose wallet file is a link to the own wallet's file when the
    // folder is reached, and to the other wallet's from then on.
    const fs::path user{m_dir.Path() / "user"};
    fs::create_directories(user);
    const fs::path link{SQLiteFilePath(user)};
    fs::create_symlink(SQLiteFilePath(own), link);
    SetSQLiteBeforeOpenHook([&] {
        fs::remove(link);
        fs::create_symlink(other_file, link);
    });
    DatabaseStatus status;
    bilingual_str error;
    auto db = OpenSQLiteDatabase(user, {}, status, error);
    SetSQLiteBeforeOpenHook({});
    ASSERT_TRUE(db) << error.untranslated;

    // The database, its journal and its lock are the own wallet's file's.
    std::unique_ptr<DatabaseBatch> batch{db->NewBatch()};
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->WriteRaw(Stream("01"), Stream("02"), true));
    // SQLite looks for a journal to recover from by the name of the database file. One left beside
    // any other file would not be played back after a crash, so its place matters as much as that
    // of the data.
    EXPECT_TRUE(fs::exists(fs::path{fs::PathToUtf8(SQLiteFilePath(own)) + "-journal"}));
    EXPECT_FALSE(fs::exists(fs::path{fs::PathToUtf8(other_file) + "-journal"}));
    ASSERT_TRUE(batch->TxnCommit());
    EXPECT_EQ(OpenInOtherProcess(own), LockText(SQLiteFilePath(own)));

    // The other wallet is as it was, and free for its holder.
    EXPECT_TRUE(FileBytesAt(other_file, 0, fs::file_size(other_file)) == other_bytes);
    EXPECT_EQ(OpenInOtherProcess(other), "opened\n");
    batch.reset();
    db.reset();
    // 0A is the record the own wallet started with and 01 the one just written; a 0C here would
    // have come from the other wallet. The order is asked for because SQL promises none without
    // it.
    EXPECT_EQ(Trim(RunSqlite3(SQLiteFilePath(own), "SELECT hex(key) FROM main ORDER BY key;").output),
              "01\n0A");
}

// Two names of one file lead to two journal names, so a program using one name would miss the
// journal, and with it the recovery, of a program using the other. Openings therefore refuse such
// a file before they use it.
TEST_F(SQLiteDatabaseFile, AWalletFileWithAnotherNameIsRefusedAndLeftAsItWas)
{
    // Another holder's wallet, left closed, with a second name in the
    // user's folder; a load and an opening that may create are refused alike.
    const fs::path other{m_dir.Path() / "other"};
    const std::optional<std::string> made{ClosedWallet(other, "0a")};
    ASSERT_TRUE(made);
    const fs::path other_file{SQLiteFilePath(other)};
    const std::string other_bytes{*made};
    const fs::path user{m_dir.Path() / "user"};
    fs::create_directories(user);
    fs::create_hard_link(other_file, SQLiteFilePath(user));
    for (const bool must_exist : {true, false}) {
        SCOPED_TRACE(must_exist);
        DatabaseOptions options;
        options.must_exist = must_exist;
        // Starts as Success so that the LoadFailed expected below can only come from the call.
        DatabaseStatus status{DatabaseStatus::Success};
        bilingual_str error;
        EXPECT_FALSE(OpenSQLiteDatabase(user, options, status, error));
        EXPECT_EQ(status, DatabaseStatus::LoadFailed);
        EXPECT_EQ(
            error.untranslated,
            "Cannot use the wallet \"" + fs::PathToUtf8(user) + "\" at '" + fs::PathToUtf8(user) +
                "': its file has 2 names (hard links), so another node may use it under another name. Remove "
                "its other names (keep a copy with backupwallet instead), or choose another path.");
    }
    // The one entry is the second name itself: the refused openings left no journal or other file
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator{user}, fs::directory_iterator{}), 1);
    EXPECT_TRUE(FileBytesAt(other_file, 0, fs::file_size(other_file)) == other_bytes);
    // With its second name gone the file is its holder's alone again.
    fs::remove(SQLiteFilePath(user));
    EXPECT_EQ(OpenInOtherProcess(other), "opened\n");
}

// An empty file with a second name holds no wallet: the refusal says so and
// offers no backup of it, only the removal of its other names.
TEST_F(SQLiteDatabaseFile, AnEmptyWalletFileWithAnotherNameIsRefusedWithoutABackupAsAWayOut)
{
    const fs::path user{m_dir.Path() / "user"};
    const fs::path elsewhere{m_dir.Path() / "elsewhere"};
    fs::create_directories(user);
    fs::create_directories(elsewhere);
    std::ofstream{SQLiteFilePath(elsewhere)}.close();
    fs::create_hard_link(SQLiteFilePath(elsewhere), SQLiteFilePath(user));
    DatabaseOptions options;
    options.must_exist = false;
    DatabaseStatus status{DatabaseStatus::Success};
    bilingual_str error;
    EXPECT_FALSE(OpenSQLiteDatabase(user, options, status, error));
    EXPECT_EQ(status, DatabaseStatus::LoadFailed);
    EXPECT_EQ(error.untranslated,
              "Cannot use the wallet \"" + fs::PathToUtf8(user) + "\" at '" + fs::PathToUtf8(user) +
                  "': its file (empty: it holds no wallet yet) has 2 names (hard links), so "
                  "another node may use it under another name. Remove its other names, or "
                  "choose another path.");
    EXPECT_EQ(fs::file_size(SQLiteFilePath(user)), 0u);
    // The refusal neither wrote to the empty file nor took away one of its names.
    EXPECT_EQ(fs::hard_link_count(SQLiteFilePath(user)), 2u);
}

// Covers the two ways in which a creation could reach through a link. The first target does not
// exist, so following the link would make a new file in the other holder's folder. The second
// exists with size zero, which SQLite takes for a new database and would fill.
TEST_F(SQLiteDatabaseFile, ACreationAtAWalletFileThatIsALinkMakesAndWritesNothingWhereItLeads)
{
    // Another holder's folder: an empty one and a zero-size file.
    const fs::path other{m_dir.Path() / "other"};
    fs::create_directories(other / "new1");
    {
        std::ofstream{other / ".lock"};
    }
    // Each target gets a user folder named after it, wallet.dat_user and .lock_user, so the two
    // cases cannot meet in one folder.
    for (const fs::path& target : {other / "new1" / "wallet.dat", other / ".lock"}) {
        SCOPED_TRACE(fs::PathToUtf8(target));
        const fs::path user{m_dir.Path() / fs::PathToUtf8(target.filename()).append("_user")};
        fs::create_directories(user);
        fs::create_symlink(target, SQLiteFilePath(user));
        DatabaseOptions options;
        options.must_create = true;
        DatabaseStatus status{DatabaseStatus::Success};
        bilingual_str error;
        EXPECT_FALSE(OpenSQLiteDatabase(user, options, status, error));
        EXPECT_EQ(status, DatabaseStatus::LoadFailed);
        EXPECT_EQ(error.untranslated,
                  "SQLiteDatabase: Failed to create database '" + fs::PathToUtf8(SQLiteFilePath(user)) +
                      "': its file is a link; a new wallet is made only where no file is. "
                      "Remove the link, or choose another path.");
    }
    EXPECT_TRUE(fs::is_empty(other / "new1"));
    EXPECT_EQ(fs::file_size(other / ".lock"), 0u);
}

TEST_F(SQLiteDatabaseFile, ALoadOfAFileThatIsNotThereMakesNothing)
{
    // A load that finds the folder it reached without a wallet file (one
    // removed, or a folder a re-pointed link leads to now) opens nothing and
    // leaves no new database there.
    const fs::path empty{m_dir.Path() / "empty"};
    fs::create_directories(empty);
    DatabaseOptions options;
    options.must_exist = true;
    DatabaseStatus status{DatabaseStatus::Success};
    bilingual_str error;
    EXPECT_FALSE(OpenSQLiteDatabase(empty, options, status, error));
    EXPECT_EQ(status, DatabaseStatus::LoadFailed);
    // The end of the text is SQLite's own message for SQLITE_CANTOPEN, given when a missing file
    // is opened without leave to create it.
    EXPECT_EQ(error.untranslated, "SQLiteDatabase: Failed to open database: unable to open database file");
    EXPECT_TRUE(fs::is_empty(empty));
}

TEST_F(SQLiteDatabaseFile, DamagedFilesAreReportedAsUnrecognisedNotAsLocked)
{
    {
        auto db = Open();
        ASSERT_TRUE(db);
        // Enough records for the file to span many pages.
        auto batch = db->NewBatch();
        // Each value is 400 hex digits, so 200 bytes; 400 of them make 80000 bytes before any
        // overhead, well above the 16384 asserted below.
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(batch->WriteRaw(Stream(tinyformat::FormatToString("%04x", i)), Stream(std::string(400, 'a')),
                                        true));
        }
    }
    std::string whole;
    {
        std::ifstream in{File(), std::ios::binary};
        whole.assign(std::istreambuf_iterator<char>{in}, {});
    }
    ASSERT_GT(whole.size(), 16384u);
    // The first 100 bytes are the whole SQLite header, so the copy still says it is a database.
    // The rest is filled by a fixed formula, beginning 7, 138, 18, which gives the same garbage on
    // each run.
    std::string garbage = whole.substr(0, 100);
    for (size_t i = 0; garbage.size() < 16384; ++i) garbage += static_cast<char>((i * 131 + 7) % 251);
    // Each keeps the header that the format check reads, so SQLite itself
    // is what finds the damage.
    const std::pair<std::string, std::string> cases[]{
        {"cut after the header page", whole.substr(0, 1024)},
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"garbage after the header", garbage},
    };
    const std::string expected =
        "Failed to load database path '" + fs::PathToUtf8(WalletPath()) + "'. Data is not in recognized format.";
    for (const auto& [what, bytes] : cases) {
        // A journal left from an earlier opening could be rolled back into the damaged bytes, and
        // the case would then test something else.
        fs::remove(fs::path{fs::PathToUtf8(File()) + "-journal"});
        {
            std::ofstream out{File(), std::ios::binary | std::ios::trunc};
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_TRUE(IsSQLiteFile(File())) << what;
        // Damage must be reported in the same way with verification off: that option skips checks,
        // but it does not make an unreadable file usable.
        for (const bool verify : {true, false}) {
            DatabaseOptions options;
            options.verify_on_open = verify;
            DatabaseStatus status;
            bilingual_str error;
            EXPECT_FALSE(OpenSQLiteDatabase(WalletPath(), options, status, error)) << what;
            EXPECT_EQ(status, DatabaseStatus::BadFormat) << what;
            EXPECT_EQ(error.untranslated, expected) << what;
        }
    }
}

TEST_F(SQLiteDatabaseFile, UnwritableDirectoryFailsBeforeAnyFile)
{
    const fs::path dir = m_dir.Path() / "ro";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0500);
    bool immutable = false;
    // Root is not bound by permission bits, so for root the folder is also made immutable. This
    // can fail, for instance on a file system without the attribute, and the test is then skipped.
    if (::geteuid() == 0)
        immutable = std::system(("chattr +i " + dir.string() + " 2>/dev/null").c_str()) == 0;
    if (::access(dir.c_str(), W_OK) == 0 && !immutable)
        GTEST_SKIP() << "cannot make a directory unwritable here";
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(OpenSQLiteDatabase(dir, {}, status, error));
    EXPECT_EQ(status, DatabaseStatus::LoadFailed);
    EXPECT_EQ(error.untranslated, "SQLiteDatabase: Failed to open database in directory '" +
                                      fs::PathToUtf8(dir) + "': directory is not writable");
    EXPECT_TRUE(fs::is_empty(dir));
    // The attribute has to come off first: while it is set, neither the chmod below nor the
    // removal of the temporary directory can succeed. The checks above are not fatal, so this
    // cleanup is reached even when one of them fails.
    if (immutable) std::system(("chattr -i " + dir.string()).c_str());
    ::chmod(dir.c_str(), 0700);
}

TEST_F(SQLiteDatabaseFile, UnsafeSyncWarnsAndTurnsSyncOff)
{
    LogCapture log;
    DatabaseOptions options;
    options.unsafe_sync = true;
    auto db = Open(options);
    ASSERT_TRUE(db);
    EXPECT_TRUE(HasLineContaining(log.Lines(),
                                  "SQLite is configured to not wait for data to be flushed to disk. Data "
                                  "loss and corruption may occur."));
    bilingual_str error;
    // 0 is SQLite's OFF level, at which it hands data to the system without waiting for it to
    // reach the disk.
    EXPECT_EQ(QueryPragmaInt(db->m_db, "synchronous", "sync", error), 0);
    // A database made without the option as a contrast: its level is not 0, so the 0 above is not
    // just what every connection gets.
    auto safe = MakeInMemoryWalletDatabase();
    EXPECT_NE(QueryPragmaInt(safe->m_db, "synchronous", "sync", error), 0);
}

// sqlite3_config is accepted only while the library is not initialised and gives SQLITE_MISUSE
// otherwise, so its return code tells whether SQLite is running. This holds only if no other
// database object is alive in the process when the first one goes.
TEST_F(SQLiteDatabaseFile, LibraryShutdownAndRestart)
{
    {
        auto db = Open();
        ASSERT_TRUE(db);
    }
    // The last object shut the library down; the next one configures it again.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_SERIALIZED), SQLITE_OK);
    auto db = Open();
    ASSERT_TRUE(db);
    PutRecord(*db, "01", "01");
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_SERIALIZED), SQLITE_MISUSE);
}

TEST_F(SQLiteDatabaseFile, CompactDropsFreedPages)
{
    auto db = Open();
    {
        auto batch = db->NewBatch();
        const std::string big(2000, 'a');
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(batch->WriteRaw(Stream(tinyformat::FormatToString("%04x", i)), Stream(big), true));
        // An empty prefix matches every key, so the table is emptied.
        ASSERT_TRUE(batch->DeletePrefix({}));
    }
    // Measured after the deletion: SQLite keeps freed pages in the file for reuse, so the drop
    // checked below is the work of Compact alone.
    const auto before = fs::file_size(File());
    EXPECT_TRUE(db->Compact());
    EXPECT_LT(fs::file_size(File()), before);
}

TEST_F(SQLiteDatabaseFile, BackupIsACompleteWalletAndReplacesOnlyOnSuccess)
{
    auto db = Open();
    PutRecord(*db, "0101", "aa");
    const fs::path dest_dir = m_dir.Path() / "backups" / "b1";
    fs::create_directories(dest_dir);
    // Not named as a wallet's database file: an existing database under that
    // name is never replaced.
    const fs::path dest = dest_dir / "copy.bak";
    ASSERT_TRUE(db->Backup(fs::PathToUtf8(dest)));
    PutRecord(*db, "0202", "bb");
    ASSERT_TRUE(db->Backup(fs::PathToUtf8(dest))); // replaces the older copy
    // Only the destination is left, no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_dir), fs::directory_iterator()), 1);
    // The second record was written between the two backups, so a count of 2 shows that the newer
    // copy took the older one's place. It can be read while the wallet is open, since the lock is
    // on the source file only.
    EXPECT_EQ(Trim(RunSqlite3(dest, "SELECT count(*) FROM main;").output), "2");
    EXPECT_EQ(Trim(RunSqlite3(dest, "PRAGMA user_version;").output), "0");
    db.reset();
    // Given the wallet file's name, the copy can be opened through its folder like any other
    // wallet, which verifies its id and schema as well.
    fs::rename(dest, dest_dir / "wallet.dat");
    DatabaseStatus status;
    bilingual_str error;
    auto copy = OpenSQLiteDatabase(dest_dir, {}, status, error);
    ASSERT_TRUE(copy) << error.untranslated;

    // A destination that cannot be opened: false, nothing logged.
    LogCapture log;
    // The parent folders do not exist, so the destination cannot be opened. Code 14 in the loop
    // below is SQLITE_CANTOPEN, the one error the library may log for it.
    EXPECT_FALSE(copy->Backup(fs::PathToUtf8(m_dir.Path() / "missing" / "dir" / "x.dat")));
    // Only the library's own error hook speaks; the backup adds nothing.
    for (const auto& line : log.Lines())
        EXPECT_NE(line.find("SQLite Error. Code: 14."), std::string::npos) << line;
}

TEST_F(SQLiteDatabaseFile, FailedBackupLeavesDestinationUntouched)
{
    auto db = Open();
    PutRecord(*db, "01", "01");
    const fs::path dest = m_dir.Path() / "old.bak";
    {
        std::ofstream old{dest, std::ios::binary};
        old << "an older backup";
    }
    // The destination is a directory entry we cannot rename over: a
    // non-empty directory named like the temporary's target.
    const fs::path blocked = m_dir.Path() / "blocked";
    fs::create_directories(blocked / "inside");
    // A file cannot be renamed over a directory, so even a finished copy could not be put in place
    // here. The call has to return false, keep what is inside and leave no .tmp name in the parent
    // folder.
    EXPECT_FALSE(db->Backup(fs::PathToUtf8(blocked)));
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    for (const auto& entry : fs::directory_iterator(m_dir.Path())) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(FileBytesAt(dest, 0, 15), "an older backup");
}

TEST(InMemoryWalletDatabase, Identity)
{
    SelectNetwork();
    auto db = MakeInMemoryWalletDatabase();
    EXPECT_EQ(db->FilePath(), ":memory:");
    EXPECT_TRUE(db->DataFiles().empty());
    EXPECT_EQ(db->Format(), "sqlite");
    try {
        // An in-memory database ends with its connection, so opening it anew could only give an
        // empty one; the call throws instead of losing the records silently.
        db->Open();
        FAIL() << "reopened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SQLiteDatabase: Cannot reopen an in-memory database");
    }
    bilingual_str error;
    EXPECT_TRUE(db->VerifyDatabase(error));
    EXPECT_EQ(QueryPragmaInt(db->m_db, "application_id", "id", error),
              static_cast<int32_t>(WalletApplicationId()));
}

// Statements are traced to the log, and a wallet's values must not get there with them. Writes
// have to appear with question marks in place of their data, while a read may show the key it
// looks up.
TEST(SQLiteTrace, WritesLogPlaceholdersOnly)
{
    SelectNetwork();
    TempLogDir dir;
    LogCapture log;
    // Set before the database is constructed, so that its statements are logged from the first one
    // on.
    GetGlobalLogger().EnableCategory(KzLog::WALLETDB);
    GetGlobalLogger().SetCategoryLogLevel("walletdb", "trace");
    const fs::path file = dir.Path() / "wallet.dat";
    SQLiteDatabase db{dir.Path(), file, DatabaseOptions{}};
    {
        auto batch = db.NewBatch();
        // Secret-looking bytes: none of them may appear in the log.
        ASSERT_TRUE(batch->WriteRaw(Stream("c0ffee11"), Stream("5ec2e7beefcafe"), true));
        ASSERT_TRUE(batch->DeleteRaw(Stream("c0ffee22")));
        DataStream value;
        ASSERT_TRUE(batch->ReadRaw(Stream("c0ffee11"), value));
    }
    const auto lines = log.Lines();
    EXPECT_TRUE(HasLineContaining(lines, "SQLite Statement: INSERT or REPLACE into main values(?, ?)"));
    EXPECT_TRUE(HasLineContaining(lines, "SQLite Statement: DELETE FROM main WHERE key = ?"));
    // A read shows its bound key.
    EXPECT_TRUE(HasLineContaining(lines, "SELECT value FROM main WHERE key = x'c0ffee11'"));
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("5ec2e7"), std::string::npos) << line;
        EXPECT_EQ(line.find("c0ffee22"), std::string::npos) << line;
        // The key c0ffee11 may appear because the read shows it, so it cannot be ruled out by
        // itself. What is searched for is that key followed by a second blob, the form an INSERT
        // would take with its values filled in.
        EXPECT_EQ(line.find("x'c0ffee11', x'"), std::string::npos) << line;
    }
}

} // namespace
