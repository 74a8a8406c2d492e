#include <wallet/walletdb/walletdb.h>

#include <common/chainparams/chainparams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

using namespace wallet;
using namespace wallet_test;

namespace {

void WriteLegacy(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::string content(4096, '\0');
    content.replace(12, 4, std::string("\x62\x31\x05\x00", 4));
    std::ofstream{file, std::ios::binary} << content;
}

TEST(MakeDatabase, StatusTable)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path root = dir.Path();
    fs::create_directories(root / "empty");
    {
        SQLiteDatabase db{root / "existing", root / "existing" / "wallet.dat", DatabaseOptions{}};
    }
    WriteLegacy(root / "legacy" / "wallet.dat");
    // A path that passes both tests cannot be built here: the legacy magic
    // lies inside SQLite's header, and a regular file has no wallet.dat below it.
    auto opts = [](bool exist, bool create, std::optional<DatabaseFormat> format) {
        DatabaseOptions o;
        o.must_exist = exist;
        o.must_create = create;
        o.required_format = format;
        return o;
    };
    const std::string p = fs::PathToUtf8(root);
    const struct
    {
        std::string path;
        DatabaseOptions options;
        DatabaseStatus status;
        std::string error;
    } cases[] = {
        {"empty", opts(false, false, std::nullopt), DatabaseStatus::Success, ""},
        {"empty2", opts(true, false, std::nullopt), DatabaseStatus::NotFound,
         "Failed to load database path '" + p + "/empty2'. Path does not exist."},
        {"legacy", opts(false, false, std::nullopt), DatabaseStatus::LegacyUnsupported,
         "Failed to open database path '" + p +
             "/legacy'. The wallet appears to be a Legacy wallet, please use the "
             "wallet migration tool (migratewallet RPC or the GUI option)."},
        {"legacy", opts(false, false, DatabaseFormat::SQLite), DatabaseStatus::LegacyUnsupported,
         "Failed to open database path '" + p +
             "/legacy'. The wallet appears to be a Legacy wallet, please use the "
             "wallet migration tool (migratewallet RPC or the GUI option)."},
        {"existing", opts(false, true, DatabaseFormat::LegacyReadOnly), DatabaseStatus::AlreadyExists,
         "Failed to create database path '" + p + "/existing'. Database already exists."},
        {"existing", opts(false, false, DatabaseFormat::LegacyReadOnly), DatabaseStatus::BadFormat,
         "Failed to load database path '" + p + "/existing'. Data is not in required format."},
        {"existing", opts(true, false, DatabaseFormat::SQLite), DatabaseStatus::Success, ""},
    };
    for (const auto& c : cases) {
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeDatabase(root / c.path, c.options, status, error);
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(error.untranslated, c.error) << c.path;
        EXPECT_EQ(static_cast<bool>(db), c.status == DatabaseStatus::Success) << c.path;
        if (db) {
            EXPECT_EQ(db->Format(), "sqlite");
        }
    }
    // The empty directory now holds a wallet; must_exist without a format there fails as unrecognised.
    EXPECT_TRUE(IsSQLiteFile(root / "empty" / "wallet.dat"));
    fs::create_directories(root / "blank");
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(MakeDatabase(root / "blank", opts(true, false, std::nullopt), status, error));
    EXPECT_EQ(status, DatabaseStatus::BadFormat);
    EXPECT_EQ(error.untranslated,
              "Failed to load database path '" + p + "/blank'. Data is not in recognized format.");
    EXPECT_EQ(static_cast<int>(DatabaseStatus::NotFound), 6);
}

std::string Contents(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

std::string ForeignText(const fs::path& path, const fs::path& file, const std::string& what)
{
    const std::string p{fs::PathToUtf8(path)};
    return "Cannot create the wallet \"" + p + "\" at '" + p + "': its file '" + fs::PathToUtf8(file) +
           "' is " + what +
           "; a new wallet is made only where no file is. Move it away, or choose another name.";
}

// A creation makes its wallet in a file at the wallet's name only when a
// killed creation could have left it; any other file is another program's
// and is refused, byte for byte as it was, before anything opens it.
TEST(MakeDatabase, CreationRefusesAnotherProgramsFile)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path root = dir.Path();
    const struct
    {
        std::string name;
        std::string sql; //!< run by sqlite3 on the wallet file; empty: the file is written as `bytes`
        std::string bytes;
        std::string what;    //!< empty: the creation takes the file
        bool journal{false}; //!< a journal beside it gives the file back its length of no page
    } cases[] = {
        {"notes", "CREATE TABLE notes(x); INSERT INTO notes VALUES('precious'); PRAGMA application_id=12345;",
         "", "a database of another program (application id 12345, tables such as 'notes')"},
        {"no_id", "CREATE TABLE notes(x); INSERT INTO notes VALUES('precious');", "",
         "a database of another program (application id 0, tables such as 'notes')"},
        {"index", "CREATE TABLE t(x); CREATE INDEX i ON t(x); PRAGMA application_id=-7;", "",
         "a database of another program (application id -7, tables such as 't')"},
        {"bare_id", "PRAGMA application_id=12345; PRAGMA user_version=1;", "",
         "a database of another program (application id 12345, no tables)"},
        {"text", "", "my notes, not a database\n", "not empty and holds no wallet database"},
        {"empty", "", "", ""},
        // A set-up of this node's sets no version without the wallet's table.
        {"bare", "PRAGMA user_version=1;", "",
         "a database of another program (application id 0, no tables, user version 1)"},
        {"version", "PRAGMA user_version=42;", "",
         "a database of another program (application id 0, no tables, user version 42)"},
        // A journal that empties the file again, but no set-up's mark
        // names the two: it was never this node's for this file.
        {"killed", "", std::string{"SQLite format 3\0\x10\0", 18} + std::string(4078, '\x07'),
         "beside a journal '%s-journal' that no creation of this node left (opening the file would play it "
         "back "
         "into it, or remove it)",
         true},
        // The same bytes without that journal: a damaged database of another's.
        {"damaged", "", std::string{"SQLite format 3\0\x10\0", 18} + std::string(4078, '\x07'),
         "a database of another program (application id 117901063, tables)", false},
    };
    for (const auto& c : cases) {
        const fs::path path{root / c.name};
        const fs::path file{path / "wallet.dat"};
        fs::create_directories(path);
        if (c.sql.empty()) {
            std::ofstream{file, std::ios::binary} << c.bytes;
        } else {
            ASSERT_TRUE(RunSqlite3(file, c.sql).ok) << c.name;
        }
        if (c.journal) {
            // Magic, no record, no page before, sectors of 512, pages of 4096.
            std::string header{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
            header += std::string(12, '\0') + std::string{"\0\0\x02\0\0\0\x10\0", 8};
            header.resize(512, '\0');
            std::ofstream{path / "wallet.dat-journal", std::ios::binary} << header;
        }
        const std::string before{Contents(file)};
        const std::string journal_before{Contents(path / "wallet.dat-journal")};
        DatabaseOptions options;
        options.must_create = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> db{MakeDatabase(path, options, status, error)};
        if (c.what.empty()) {
            EXPECT_TRUE(db) << c.name << ": " << error.untranslated;
            db.reset();
            EXPECT_TRUE(IsSQLiteFile(file)) << c.name;
            EXPECT_FALSE(fs::exists(path / "wallet.dat-journal")) << c.name;
            continue;
        }
        EXPECT_FALSE(db) << c.name;
        EXPECT_EQ(status, DatabaseStatus::AlreadyExists) << c.name;
        std::string what{c.what};
        if (const size_t at{what.find("%s")}; at != std::string::npos)
            what.replace(at, 2, fs::PathToUtf8(file));
        EXPECT_EQ(error.untranslated, ForeignText(path, file, what)) << c.name;
        EXPECT_EQ(Contents(file), before) << c.name;
        EXPECT_EQ(fs::exists(path / "wallet.dat-journal"), c.journal) << c.name;
        EXPECT_EQ(Contents(path / "wallet.dat-journal"), journal_before) << c.name;
    }
    // A file in place of the wallet's folder is named too, and kept.
    const fs::path file_at_name{root / "notes.db"};
    ASSERT_TRUE(RunSqlite3(file_at_name, "CREATE TABLE notes(x); PRAGMA application_id=12345;").ok);
    const std::string before{Contents(file_at_name)};
    DatabaseOptions options;
    options.must_create = true;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(MakeDatabase(file_at_name, options, status, error));
    EXPECT_EQ(error.untranslated,
              ForeignText(file_at_name, file_at_name,
                          "a database of another program (application id 12345, tables such as 'notes')"));
    EXPECT_EQ(Contents(file_at_name), before);
}

/** Runs `sql` on the database `file` through the engine, then, while that
 *  connection still has it open (its log or journal beside it, as a user's
 *  program running or killed leaves them), copies the file and the side
 *  files there into `into`. Whether every step worked. */
bool CopyWhileOpen(const fs::path& file, const std::string& sql, const fs::path& into)
{
    sqlite3* db{nullptr};
    bool ok{sqlite3_open(fs::PathToUtf8(file).c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK};
    for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path from{file.native() + suffix};
        if (ok && fs::exists(from))
            ok = fs::copy_file(from, fs::path{(into / "wallet.dat").native() + suffix});
    }
    sqlite3_close(db);
    // Back to no set-up at all: the node's own opening configures the engine first.
    return sqlite3_shutdown() == SQLITE_OK && ok;
}

/** The names in `path` and the bytes of each. */
std::map<std::string, std::string> FolderBytes(const fs::path& path)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator{path}) {
        files[fs::PathToUtf8(entry.path().filename())] = Contents(entry.path());
    }
    return files;
}

/** The names and sizes of FolderBytes, for a failure's message. */
std::string Sizes(const std::map<std::string, std::string>& files)
{
    std::string text;
    for (const auto& [name, bytes] : files)
        text += name + " (" + std::to_string(bytes.size()) + " B) ";
    return text;
}

uint32_t JournalChecksum(uint32_t nonce, const std::string& page)
{
    uint32_t sum{nonce};
    // Every 200th byte from the page's end down, none at the page's start.
    for (long i = static_cast<long>(page.size()) - 200; i > 0; i -= 200)
        sum += static_cast<unsigned char>(page[static_cast<size_t>(i)]);
    return sum;
}

std::string BigEndian32(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A database another program has open, or left with a transaction to be
// played back, keeps part of its state in files beside it: a creation's look
// at it never lets the engine play them into the file or remove them. It
// refuses the file and leaves every name and byte there as it was.
TEST(MakeDatabase, CreationRefusalLeavesSideFilesOfAnotherProgramAsTheyWere)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path root = dir.Path();
    const struct
    {
        std::string name;
        //! Makes wallet.dat and its side files in the folder given.
        std::function<bool(const fs::path&)> make;
        std::string what; //!< the refusal's description; "%s" stands for wallet.dat's path
    } cases[] = {
        // Its table is in the log alone: the file's header shows no tables.
        {"wal",
         [&](const fs::path& into) {
             return CopyWhileOpen(
                 root / "user_wal.db",
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE notes(x); "
                 "INSERT INTO notes VALUES('only in the log');",
                 into);
         },
         "a database of another program (its write-ahead log '%s-wal' is beside it)"},
        {"shm_only",
         [&](const fs::path& into) {
             if (!CopyWhileOpen(root / "user_shm.db",
                                "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);",
                                into))
                 return false;
             fs::remove(into / "wallet.dat-wal");
             return fs::exists(into / "wallet.dat-shm");
         },
         "a database of another program (its shared memory file '%s-shm' is beside it: it is in use, or was "
         "left so)"},
        // Checkpointed and closed: the log is gone, the mode stays in the header.
        {"wal_mode",
         [&](const fs::path& into) {
             return RunSqlite3(into / "wallet.dat", "PRAGMA journal_mode=WAL;").ok &&
                    !fs::exists(into / "wallet.dat-wal");
         },
         "a database of another program (in write-ahead log mode)"},
        // A transaction that dropped the only table, killed after it wrote the
        // schema page: the file shows no tables, its journal gives them back.
        {"hot_journal",
         [&](const fs::path& into) {
             const fs::path file{into / "wallet.dat"};
             if (!RunSqlite3(file, "CREATE TABLE notes(x); INSERT INTO notes VALUES('precious');").ok)
                 return false;
             const std::string before{Contents(file)};
             const fs::path bare{root / "bare.db"};
             if (!RunSqlite3(bare, "PRAGMA user_version=0; VACUUM;").ok) return false;
             const std::string page_size_bytes{before.substr(16, 2)};
             const uint32_t page_size{static_cast<uint32_t>(static_cast<unsigned char>(page_size_bytes[0]))
                                          << 8 |
                                      static_cast<unsigned char>(page_size_bytes[1])};
             if (before.size() < 2 * page_size) return false;
             // The schema page as the drop left it: no tables, two pages still.
             std::string page_one{Contents(bare).substr(0, page_size)};
             if (page_one.size() != page_size) return false;
             page_one.replace(28, 4, before.substr(28, 4));
             std::string now{before};
             now.replace(0, page_size, page_one);
             std::ofstream{file, std::ios::binary | std::ios::trunc} << now;
             // Its journal: the header (one record, two pages before), then
             // the old schema page with its number and checksum.
             const uint32_t nonce{0x5a5a1234};
             std::string journal{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
             journal += BigEndian32(1) + BigEndian32(nonce) + BigEndian32(2) + BigEndian32(512) +
                        BigEndian32(page_size);
             journal.resize(512, '\0');
             const std::string old_page{before.substr(0, page_size)};
             journal += BigEndian32(1) + old_page + BigEndian32(JournalChecksum(nonce, old_page));
             std::ofstream{into / "wallet.dat-journal", std::ios::binary} << journal;
             return true;
         },
         "a database of another program (its journal '%s-journal' is beside it, to be played back into it)"},
        // A file of this network's that holds no wallet, with a journal no
        // creation of this node left: another database's, to be played back.
        {"wallet_leftover_with_user_journal",
         [&](const fs::path& into) {
             const std::string id{std::to_string(static_cast<int32_t>(WalletApplicationId()))};
             if (!RunSqlite3(into / "wallet.dat", "PRAGMA application_id=" + id + ";").ok) return false;
             std::string journal{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
             journal += BigEndian32(0) + BigEndian32(0x5a5a1234) + BigEndian32(2) + BigEndian32(512) +
                        BigEndian32(4096);
             journal.resize(512, '\0');
             std::ofstream{into / "wallet.dat-journal", std::ios::binary} << journal;
             return Contents(into / "wallet.dat").size() > 0;
         },
         "beside a journal '%s-journal' that no creation of this node left (opening the file would play it "
         "back into it, or remove it)"},
        // An empty file, and a user's file at the journal's name whose first
        // byte is zero (the engine would remove it as a journal of nothing).
        {"empty_with_user_file_at_journal_of_nothing",
         [&](const fs::path& into) {
             std::ofstream{into / "wallet.dat", std::ios::binary};
             std::ofstream{into / "wallet.dat-journal", std::ios::binary} << std::string{"\0my notes\n", 10};
             return true;
         },
         "beside a journal '%s-journal' that no creation of this node left (opening the file would play it "
         "back into it, or remove it)"},
        // An empty file, and a user's own file at the journal's name.
        {"empty_with_user_file_at_journal",
         [&](const fs::path& into) {
             std::ofstream{into / "wallet.dat", std::ios::binary};
             std::ofstream{into / "wallet.dat-journal", std::ios::binary} << "my notes, years of them\n";
             return true;
         },
         "beside a journal '%s-journal' that no creation of this node left (opening the file would play it "
         "back into it, or remove it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path{root / c.name};
        const fs::path file{path / "wallet.dat"};
        fs::create_directories(path);
        ASSERT_TRUE(c.make(path));
        const std::map<std::string, std::string> before{FolderBytes(path)};
        DatabaseOptions options;
        options.must_create = true;
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(MakeDatabase(path, options, status, error));
        EXPECT_EQ(status, DatabaseStatus::AlreadyExists);
        std::string what{c.what};
        if (const size_t at{what.find("%s")}; at != std::string::npos)
            what.replace(at, 2, fs::PathToUtf8(file));
        EXPECT_EQ(error.untranslated, ForeignText(path, file, what));
        const std::map<std::string, std::string> after{FolderBytes(path)};
        EXPECT_TRUE(after == before) << "before: " << Sizes(before) << "; after: " << Sizes(after);
    }
}

// Where no wallet file is, a user's file at the journal's name (the
// engine would write its journal over it, or remove it) keeps the creation
// from making one: the folder is left as it was.
TEST(MakeDatabase, CreationBesideAUsersFileAtTheJournalsNameMakesNothing)
{
    SelectNetwork();
    TempLogDir dir;
    for (const std::string& journal :
         {std::string{"my notes, years of them\n"}, std::string{"\0notes\n", 7}}) {
        const fs::path path{dir.Path() / ("w" + std::to_string(journal.size()))};
        fs::create_directories(path);
        std::ofstream{path / "wallet.dat-journal", std::ios::binary} << journal;
        const std::map<std::string, std::string> before{FolderBytes(path)};
        DatabaseOptions options;
        options.must_create = true;
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(MakeDatabase(path, options, status, error));
        const std::string p{fs::PathToUtf8(path)};
        EXPECT_EQ(
            error.untranslated,
            "Cannot use the wallet \"" + p + "\" at '" + p + "': its journal '" + p +
                "/wallet.dat-journal' was not left by this node for this file (opening the file would play "
                "it back into it, or remove it); nothing was read from it or written in it. Move it away, "
                "or choose another path, and try again.");
        EXPECT_TRUE(FolderBytes(path) == before) << Sizes(FolderBytes(path));
    }
}

// The opening itself never adds the wallet's table beside tables of
// another kind, whatever reached it: the database is left as it was.
TEST(MakeDatabase, OpeningAddsNoTableToAnotherProgramsDatabase)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path path{dir.Path() / "w"};
    const fs::path file{path / "wallet.dat"};
    fs::create_directories(path);
    ASSERT_TRUE(RunSqlite3(file, "CREATE TABLE notes(x); INSERT INTO notes VALUES('precious');").ok);
    DatabaseOptions options;
    options.must_create = true;
    options.verify_on_open = false;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(OpenSQLiteDatabase(path, options, status, error));
    EXPECT_EQ(status, DatabaseStatus::AlreadyExists);
    EXPECT_NE(error.untranslated.find("is a database of another program (application id 0, tables such as "
                                      "'notes')"),
              std::string::npos)
        << error.untranslated;
    EXPECT_EQ(RunSqlite3(file, "SELECT name FROM sqlite_master; PRAGMA application_id;").output,
              "notes\n0\n");
}

// What a load of a name says when its wallet file is no wallet: a link
// that leads nowhere, or what a creation killed before its first commit
// leaves, which a creation of the name takes.
TEST(MakeDatabase, LoadTellsTheWayOut)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path root = dir.Path();
    const std::string p = fs::PathToUtf8(root);
    fs::create_directories(root / "link");
    fs::create_symlink(root / "nothere", root / "link" / "wallet.dat");
    fs::create_directories(root / "empty");
    std::ofstream{root / "empty" / "wallet.dat"};
    // The same file with a second name: a creation refuses it, so the load
    // does not send there.
    fs::create_directories(root / "linked");
    std::ofstream{root / "linked" / "wallet.dat"};
    fs::create_hard_link(root / "linked" / "wallet.dat", root / "other_name.dat");
    const struct
    {
        std::string name;
        std::string added;
    } cases[] = {
        {"link", " The file '" + p + "/link/wallet.dat' is a link to '" + p +
                     "/nothere', where nothing is: remove the link, or put the wallet file where it leads."},
        {"empty", " The file holds no wallet: createwallet \"" + p + "/empty\" makes a new wallet in it."},
        {"linked",
         " The file '" + p +
             "/linked/wallet.dat' holds no wallet, and it has 2 names (hard links), so another node may "
             "use it under another name: no wallet is made in it. Remove its other names, or choose "
             "another path."},
    };
    for (const auto& c : cases) {
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(MakeDatabase(root / c.name, options, status, error)) << c.name;
        EXPECT_EQ(status, DatabaseStatus::BadFormat) << c.name;
        EXPECT_EQ(error.untranslated, "Failed to load database path '" + p + "/" + c.name +
                                          "'. Data is not in recognized format." + c.added);
    }
}

} // namespace
