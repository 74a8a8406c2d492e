/*
 * Checks how wallet files are recognised by their bytes and how a directory tree is listed as
 * wallets. Most tests build files in a temporary directory, either synthetic headers or real
 * SQLite databases, then ask the detection functions or ListDatabases and compare with a fixed
 * table. Recognising an SQLite wallet depends on the selected network, so the tests that need it
 * select one first. Listings are sorted before they are compared where the order of directory
 * entries could matter. Self-referring links, undecodable names and named pipes check that a scan
 * neither throws nor hangs.
 */
#include <wallet/db/dbfiles.h>

#include <common/chainparams/chainparams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/sqlite/sqlite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {

// Makes a file of size zero bytes with the given bytes laid in at offset, creating parent folders
// and replacing an earlier file. Offset plus length must not exceed size, because std::copy does
// not check. With empty bytes the offset has no effect.
void WriteFile(const fs::path& path, size_t size, size_t offset, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::string content(size, '\0');
    if (!bytes.empty())
        std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
    std::ofstream out{path, std::ios::binary};
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The Berkeley DB magic number 0x00053162 in little-endian order, and below it in big-endian
// order. Both contain a zero byte, so the length must be given or the string would be cut there.
const std::string BDB_LE{"\x62\x31\x05\x00", 4};
const std::string BDB_BE{"\x00\x05\x31\x62", 4};
// The closing zero belongs to the magic: 15 characters and the zero make 16 bytes.
const std::string SQLITE_MAGIC{"SQLite format 3\0", 16};

// Reads the network selected at the time of the call, so SelectNetwork has to come first.
std::string OwnAppId()
{
    const MessageStartChars& ms = GetChainParams().MessageStart();
    return std::string(reinterpret_cast<const char*>(ms.data()), ms.size());
}

/** A synthetic SQLite header: magic at 0, application id at 68. */
void WriteSQLiteHeader(const fs::path& path, size_t size, const std::string& app_id)
{
    WriteFile(path, size, 0, SQLITE_MAGIC);
    // Opened for reading and writing, which keeps the content just written. Opening for output
    // alone would truncate the file and lose the magic. The four bytes end at offset 72, so size
    // must be at least that if the file is not to grow.
    std::fstream f{path, std::ios::binary | std::ios::in | std::ios::out};
    f.seekp(68);
    f.write(app_id.data(), 4);
}

TEST(WalletFiles, DetectionTable)
{
    SelectNetwork();
    TempLogDir dir;
    std::string foreign = OwnAppId();
    // XOR with a nonzero value is certain to change the byte, so the id is foreign whichever
    // network is selected.
    foreign[0] = static_cast<char>(foreign[0] ^ 0x5a);
    const struct
    {
        std::string name;
        // Makes the test file at the given path, or leaves it absent. It is a std::function
        // because one row captures the foreign id, which a plain function pointer could not hold.
        std::function<void(const fs::path&)> make;
        bool bdb;
        bool sqlite;
    } cases[] = {
        {"bdb4095", [](const fs::path& p) { WriteFile(p, 4095, 12, BDB_LE); }, false, false},
        {"bdb4096le", [](const fs::path& p) { WriteFile(p, 4096, 12, BDB_LE); }, true, false},
        {"bdb4096be", [](const fs::path& p) { WriteFile(p, 4096, 12, BDB_BE); }, true, false},
        {"bdbwrongoffset", [](const fs::path& p) { WriteFile(p, 4096, 16, BDB_LE); }, false, false},
        {"sqlite511", [](const fs::path& p) { WriteSQLiteHeader(p, 511, OwnAppId()); }, false, false},
        {"sqlite512", [](const fs::path& p) { WriteSQLiteHeader(p, 512, OwnAppId()); }, false, true},
        {"sqliteforeign", [&](const fs::path& p) { WriteSQLiteHeader(p, 4096, foreign); }, false, false},
        {"missing", [](const fs::path&) {}, false, false},
        // Its state cannot be read: no format, and no exception either.
        {"loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, false, false},
    };
    // Both detectors look at each file, so a file of one format must also be turned down by the
    // other. The row pairs 4095/4096 and 511/512 pin the smallest accepted sizes.
    for (const auto& c : cases) {
        const fs::path p = dir.Path() / c.name;
        c.make(p);
        EXPECT_EQ(IsBDBFile(p), c.bdb) << c.name;
        EXPECT_EQ(IsSQLiteFile(p), c.sqlite) << c.name;
    }
    // A real wallet file is recognised, and not on another network.
    const fs::path real = dir.Path() / "real" / "wallet.dat";
    {
        // The database object is gone at the end of this block, before the file is examined.
        SQLiteDatabase db{real.parent_path(), real, DatabaseOptions{}};
    }
    EXPECT_TRUE(IsSQLiteFile(real));
    // The file stays as it is and the selected network changes, so its application id no longer
    // matches.
    SelectNetwork(ChainType::Main);
    EXPECT_FALSE(IsSQLiteFile(real));
    SelectNetwork();
}

TEST(WalletFiles, DataFilePaths)
{
    TempLogDir dir;
    const fs::path file = dir.Path() / "single.dat";
    WriteFile(file, 10, 0, "");
    // An existing regular file is its own data file. Any other path, present or not, is taken for
    // a folder with wallet.dat inside. SQLiteFilePath below appends wallet.dat even to a regular
    // file.
    EXPECT_EQ(BDBFilePath(file), file);
    EXPECT_EQ(BDBFilePath(dir.Path()), dir.Path() / "wallet.dat");
    EXPECT_EQ(BDBFilePath(dir.Path() / "nothing"), dir.Path() / "nothing" / "wallet.dat");
    EXPECT_EQ(SQLiteFilePath(file), file / "wallet.dat");
    const fs::path loop = dir.Path() / "loop";
    // The link points at itself, so asking for its status fails. BDBFilePath must then fall back
    // to the folder reading rather than throw.
    fs::create_symlink(loop.filename(), loop);
    EXPECT_EQ(BDBFilePath(loop), loop / "wallet.dat");
}

TEST(WalletFiles, ListDatabasesOverATree)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path& root = dir.Path();
    // Creating the database and dropping it again leaves a real wallet.dat with the selected
    // network's id behind.
    auto make_sqlite = [](const fs::path& wallet_dir) {
        const fs::path f = wallet_dir / "wallet.dat";
        SQLiteDatabase db{wallet_dir, f, DatabaseOptions{}};
    };
    make_sqlite(root / "w1");
    make_sqlite(root / "w1" / "w2");
    make_sqlite(root); // the default wallet, wallet.dat at the top
    WriteFile(root / "other.dat", 4096, 12, BDB_LE);
    WriteFile(root / "legacy" / "wallet.dat", 4096, 12, BDB_BE);
    WriteFile(root / "wallet.dat.bak", 4096, 12, BDB_LE);
    WriteFile(root / "old.bak", 4096, 12, BDB_LE);
    fs::copy_file(root / "w1" / "wallet.dat", root / "sqlite.dat"); // an SQLite file not in a directory
    fs::create_directories(root / "empty");
    WriteFile(root / "deep" / "x" / "other.dat", 4096, 12, BDB_LE); // deeper single files are no wallets

    auto listed = ListDatabases(root);
    std::sort(listed.begin(), listed.end());
    // The empty path stands for the wallet.dat at the top. The two .bak files hold the same bytes
    // as other.dat, which is listed, so it is their names that keep them out. The sqlite.dat copy
    // is left out because an SQLite wallet counts only as wallet.dat in a folder.
    const std::vector<std::pair<fs::path, std::string>> expected{
        {fs::path{}, "sqlite"},     {fs::path{"legacy"}, "bdb"},       {fs::path{"other.dat"}, "bdb"},
        {fs::path{"w1"}, "sqlite"}, {fs::path{"w1"} / "w2", "sqlite"},
    };
    EXPECT_EQ(listed, expected);
}

TEST(WalletFiles, ListDatabasesPassesOverNamesThatAreNotText)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path& root = dir.Path();
    {
        SQLiteDatabase db{root / "w1", root / "w1" / "wallet.dat", DatabaseOptions{}};
    }
    // Latin-1 names, as an archive copied in leaves: a file beside the
    // wallets, one in a wallet's folder, and a folder holding a wallet,
    // whose name no wallet can have.
    const std::filesystem::path latin1{std::string{"caf\xe9"}};
    // A lone 0xe9 byte is not valid UTF-8. The file has a full legacy header, so without its name
    // it would be listed like other.dat in the test above.
    WriteFile(std::filesystem::path{root} / latin1, 4096, 12, BDB_LE);
    WriteFile(std::filesystem::path{root} / "w1" / latin1, 16, 0, "");
    const std::filesystem::path latin1_folder{std::filesystem::path{root} / (latin1.native() + "d")};
    fs::create_directories(latin1_folder);
    // A genuine wallet file, so nothing but the folder's name can keep it off the list.
    fs::copy_file(root / "w1" / "wallet.dat", latin1_folder / "wallet.dat");

    const std::vector<std::pair<fs::path, std::string>> expected{{fs::path{"w1"}, "sqlite"}};
    EXPECT_EQ(ListDatabases(root), expected);
}

TEST(WalletFiles, NamedPipesAreNeverOpenedToBeLookedAt)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path& root = dir.Path();
    {
        SQLiteDatabase db{root / "w1", root / "w1" / "wallet.dat", DatabaseOptions{}};
    }
    // A pipe as an entry, as a wallet's file in a folder, and as the
    // default wallet's file at the top.
    const std::vector<fs::path> pipes{root / "pipe", root / "folder" / "wallet.dat", root / "wallet.dat"};
    fs::create_directories(root / "folder");
    for (const fs::path& pipe : pipes)
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;

    // Opening a pipe for reading blocks until a writer appears. The look therefore runs on its own
    // thread and reports through a promise, which lets the test notice a hang instead of joining
    // in it.
    std::promise<std::vector<std::pair<fs::path, std::string>>> result;
    std::future<std::vector<std::pair<fs::path, std::string>>> listed{result.get_future()};
    std::thread looker{[&] {
        for (const fs::path& pipe : pipes) {
            EXPECT_FALSE(IsBDBFile(pipe)) << pipe;
            EXPECT_FALSE(IsSQLiteFile(pipe)) << pipe;
            EXPECT_FALSE(IsSQLiteFileWithoutTables(pipe)) << pipe;
        }
        result.set_value(ListDatabases(root));
    }};
    // Two minutes is an upper limit; the wait ends as soon as the result is there.
    if (listed.wait_for(std::chrono::minutes{2}) != std::future_status::ready) {
        ADD_FAILURE() << "a look at the wallets waited on a named pipe";
        // A writer that writes and goes lets each waiting open and read end.
        while (listed.wait_for(std::chrono::milliseconds{100}) != std::future_status::ready) {
            // Goes round repeatedly, because a look released from one pipe may go on to block on
            // the next. The thread has to finish in the end, or join below would not return.
            for (const fs::path& pipe : pipes) {
                // Opening for writing alone without blocking fails while the pipe has no reader.
                // Opening for both directions succeeds on Linux at once.
                const int end{::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
                if (end < 0) continue;
                const char nothing[512]{};
                (void)!::write(end, nothing, sizeof(nothing));
                ::close(end);
            }
        }
    }
    // Must come before the locals the thread refers to go out of scope; destroying a joinable
    // std::thread would end the program.
    looker.join();
    const std::vector<std::pair<fs::path, std::string>> expected{{fs::path{"w1"}, "sqlite"}};
    EXPECT_EQ(listed.get(), expected);
}

TEST(WalletFiles, ListDatabasesThroughLinkedFolders)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path root{dir.Path() / "wallets"};
    const fs::path elsewhere{dir.Path() / "elsewhere"};
    const auto make_sqlite = [](const fs::path& wallet_dir) {
        fs::create_directories(wallet_dir);
        SQLiteDatabase db{wallet_dir, wallet_dir / "wallet.dat", DatabaseOptions{}};
    };
    make_sqlite(root / "a");
    make_sqlite(elsewhere / "S");
    make_sqlite(elsewhere / "sub" / "T");
    fs::create_symlink(elsewhere / "S", root / "S");
    fs::create_symlink(elsewhere / "sub", root / "sub");
    // Links back up the tree, which a walk that follows links must enter
    // only once.
    fs::create_symlink(root, root / "a" / "up");
    fs::create_symlink(elsewhere, elsewhere / "sub" / "again");

    // With links kept, a link straight to a wallet folder is still a wallet, hence S. A linked
    // folder is not searched further, so T under sub is absent.
    auto kept{ListDatabases(root)};
    std::sort(kept.begin(), kept.end());
    const std::vector<std::pair<fs::path, std::string>> listed{{fs::path{"S"}, "sqlite"},
                                                               {fs::path{"a"}, "sqlite"}};
    EXPECT_EQ(kept, listed);
    EXPECT_EQ(ListDatabases(root, FolderLinks::Kept), kept);

    auto followed{ListDatabases(root, FolderLinks::Followed)};
    std::sort(followed.begin(), followed.end());
    // "a/up" reaches the wallet directory again and is not entered;
    // "sub/again" enters the folder of S and sub, where S is listed under
    // its second path and sub is entered no more.
    const std::vector<std::pair<fs::path, std::string>> reached{
        {fs::path{"S"}, "sqlite"},
        {fs::path{"a"}, "sqlite"},
        {fs::path{"sub"} / "T", "sqlite"},
        {fs::path{"sub"} / "again" / "S", "sqlite"},
    };
    EXPECT_EQ(followed, reached);
}

TEST(WalletFiles, ListDatabasesOfMissingDirectory)
{
    LogCapture log;
    TempLogDir dir;
    EXPECT_TRUE(ListDatabases(dir.Path() / "absent").empty());
    // The line goes on with the system's own error text, which is left out of the comparison.
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Error scanning directory entries under " +
                                                   fs::PathToUtf8(dir.Path() / "absent") + ": "));
}

} // namespace

// A file cut short in its first write holds no table; a wallet's file, or
// anything not SQLite, is not such a file.
TEST(DbFilesTest, SQLiteFileWithoutTables)
{
    TempLogDir dir;
    const fs::path short_header{dir.Path() / "short"};
    // An SQLite database header is 100 bytes long, so 40 bytes hold the magic but end inside the
    // header.
    WriteFile(short_header, 40, 0, SQLITE_MAGIC);
    EXPECT_TRUE(IsSQLiteFileWithoutTables(short_header));
    const fs::path page{dir.Path() / "page"};
    // The two bytes after the magic are the page size, big-endian: 0x1000 = 4096, which makes the
    // file exactly one page.
    WriteFile(page, 4096, 0, SQLITE_MAGIC + std::string{"\x10\x00", 2});
    {
        // Fills in what SQLite keeps on the first page: the page count 1 at offset 28, and at 100,
        // straight after the header, a table leaf page (0x0d) whose cell count at 103 is zero. No
        // cells means an empty schema.
        std::fstream out{page, std::ios::binary | std::ios::in | std::ios::out};
        out.seekp(28);
        out.write("\x00\x00\x00\x01", 4);
        out.seekp(100);
        out.write("\x0d\x00\x00\x00\x00", 5);
    }
    EXPECT_TRUE(IsSQLiteFileWithoutTables(page));
    // One cell in the schema: a table.
    {
        std::fstream out{page, std::ios::binary | std::ios::in | std::ios::out};
        out.seekp(103);
        out.write("\x00\x01", 2);
    }
    EXPECT_FALSE(IsSQLiteFileWithoutTables(page));
    const fs::path empty{dir.Path() / "empty"};
    // A file of no bytes lacks the magic, so it is not reported as an SQLite file without tables.
    WriteFile(empty, 0, 0, "");
    EXPECT_FALSE(IsSQLiteFileWithoutTables(empty));
    const fs::path other{dir.Path() / "other"};
    WriteFile(other, 4096, 0, "not SQLite");
    EXPECT_FALSE(IsSQLiteFileWithoutTables(other));
    EXPECT_FALSE(IsSQLiteFileWithoutTables(dir.Path() / "absent"));
}
