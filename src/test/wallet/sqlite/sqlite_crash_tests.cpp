// A child writes wallet transactions and reports each commit; it is killed
// with SIGKILL at random moments. After each kill the file must pass
// SQLite's integrity check, hold every reported transaction whole and no
// part of a transaction that was never committed.
#include <wallet/sqlite/sqlite.h>

#include <compat/spawn.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <util/random/random.h>
#include <wallet/db/dbfiles.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;
using namespace compat;

namespace {

struct Child
{
    int pid{-1};
    std::FILE* out{nullptr};
};

Child StartChild(const fs::path& dir, int round, uint64_t seed, const std::string& fault = "",
                 const std::vector<std::string>& extra = {})
{
    int fds[2];
    EXPECT_TRUE(CreatePipe(fds));
    const int devnull = ::open("/dev/null", O_RDWR);
    Child child;
    std::vector<std::string> argv;
    if (!fault.empty()) {
        const char* asan{std::getenv("ASAN_OPTIONS")};
        argv = {"env", std::string{"LD_PRELOAD="} + IO_FAULT_SHIM,
                // The library comes ahead of the sanitizer runtime.
                std::string{"ASAN_OPTIONS="} + (asan ? std::string{asan} + ":" : "") +
                    "verify_asan_link_order=0",
                "ZARNOCK_IO_FAULT=" + fault};
    }
    for (const std::string& a :
         {std::string{WALLET_CRASH_CHILD}, dir.string(), std::to_string(round), std::to_string(seed)}) {
        argv.push_back(a);
    }
    if (!fault.empty()) argv.push_back("arm");
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(SpawnProcess(argv, devnull, fds[1], STDERR_FILENO, child.pid), 0);
    ::close(fds[1]);
    ::close(devnull);
    child.out = ::fdopen(fds[0], "r");
    return child;
}

/** Starts a child that backs the wallet in `wallet_dir` up to `dest` and
 *  kills it at a random moment up to `max_us` after its commit: a kill point
 *  anywhere in the copy. Waits for the child's end. */
void KillBackupPartWay(const fs::path& wallet_dir, int round, const fs::path& dest, FastRandomContext& rng,
                       uint64_t max_us, bool after_a_copy = false)
{
    Child child = StartChild(wallet_dir, round, round, "", {"backup", fs::PathToUtf8(dest)});
    ASSERT_TRUE(child.out);
    char line[128];
    ASSERT_TRUE(std::fgets(line, sizeof(line), child.out));
    ASSERT_TRUE(std::fgets(line, sizeof(line), child.out)); // the commit
    // The first copy may take longer than the window (it may be the first
    // use of the process's randomness): waited for where a kill must come
    // after a completed copy.
    if (after_a_copy) {
        ASSERT_TRUE(std::fgets(line, sizeof(line), child.out));
        ASSERT_EQ(std::string{line}, "B\n");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng.UniformBelow(max_us)));
    ASSERT_TRUE(KillProcess(child.pid));
    while (std::fgets(line, sizeof(line), child.out)) {
    }
    std::fclose(child.out);
    WaitForProcess(child.pid);
}

void KillRounds(const std::string& fault, int rounds)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path wallet_dir = dir.Path() / "crash";
    FastRandomContext rng;
    const int ROUNDS = rounds;
    // Per round: the transactions reported committed, with their sizes.
    std::map<int, std::map<uint32_t, int>> reported;
    for (int round = 0; round < ROUNDS; ++round) {
        Child child = StartChild(wallet_dir, round, rng.Next64() % 1000, fault);
        ASSERT_TRUE(child.out);
        char line[128];
        ASSERT_TRUE(std::fgets(line, sizeof(line), child.out)) << "round " << round;
        ASSERT_EQ(std::string(line), "R\n");
        // Kill after a random number of reported commits and a random pause,
        // so that the kill lands before, inside and after commits.
        const int commits_before_kill = static_cast<int>(rng.UniformBelow(6));
        for (int i = 0; i < commits_before_kill && std::fgets(line, sizeof(line), child.out); ++i) {
            unsigned txn;
            int count;
            ASSERT_EQ(std::sscanf(line, "C %u %d", &txn, &count), 2) << line;
            reported[round][txn] = count;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng.UniformBelow(20000)));
        ASSERT_TRUE(KillProcess(child.pid));
        // Commits reported before the kill took effect are still in the pipe.
        while (std::fgets(line, sizeof(line), child.out)) {
            unsigned txn;
            int count;
            if (std::sscanf(line, "C %u %d", &txn, &count) == 2) reported[round][txn] = count;
        }
        std::fclose(child.out);
        EXPECT_EQ(WaitForProcess(child.pid).exit_code, 128 + 9);

        const auto check = RunSqlite3(SQLiteFilePath(wallet_dir), "PRAGMA integrity_check;");
        ASSERT_EQ(check.output, "ok\n") << "round " << round;

        // Every reported transaction of every round is whole; any other
        // transaction of this round is either whole (committed, killed
        // before it could report) and the next one after the last report,
        // or absent.
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(wallet_dir, DatabaseOptions{}, status, error);
        ASSERT_TRUE(db) << error.untranslated;
        std::map<std::pair<int, uint32_t>, int> found;
        {
            auto batch = db->NewBatch();
            auto cursor = batch->GetNewCursor();
            DataStream key, value;
            while (cursor->Next(key, value) == DatabaseCursor::Status::Record) {
                ASSERT_EQ(key.size(), 7u);
                const auto* k = reinterpret_cast<const unsigned char*>(key.data());
                const uint32_t txn = uint32_t{k[1]} << 24 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 8 | k[4];
                ++found[{k[0], txn}];
                EXPECT_EQ(value.size(), 100u);
            }
        }
        for (const auto& [r, txns] : reported) {
            for (const auto& [txn, count] : txns) {
                EXPECT_EQ((found[{r, txn}]), count) << "round " << r << " txn " << txn;
            }
        }
        const uint32_t next = reported[round].empty() ? 0 : reported[round].rbegin()->first + 1;
        for (const auto& [where, count] : found) {
            if (where.first != round || reported[round].count(where.second)) continue;
            // Only the one transaction after the last report may have
            // committed unreported; a part of one never appears.
            EXPECT_EQ(where.second, next) << "round " << round;
        }
    }
}

TEST(SQLiteCrash, KilledWriterLosesNoCommit) { KillRounds("", 30); }

/** Writes to the wallet file and its journal that were not synced are lost
 *  at the kill, as in a power cut: every reported commit was synced, so it
 *  is still there. */
TEST(SQLiteCrash, UnsyncedWritesLostAtKill) { KillRounds("lose-unsynced:wallet.dat", 30); }

/** With writes or syncs of the wallet file and its journal failing after
 *  some successful ones, the transaction fails and is never reported; what
 *  was reported stays, whole, and the file stays intact. */
TEST(SQLiteCrash, DiskFaultsFailTheCommit)
{
    SelectNetwork();
    const struct
    {
        std::string fault;
    } cases[] = {
        {"fail-sync:wallet.dat:0"},         {"fail-sync:wallet.dat:7"},
        {"fail-write:wallet.dat:0"},        {"fail-write:wallet.dat:40"},
        {"fail-sync:wallet.dat-journal:3"}, {"fail-write:wallet.dat-journal:25"},
    };
    for (const auto& c : cases) {
        TempLogDir dir;
        const fs::path wallet_dir = dir.Path() / "faults";
        Child child = StartChild(wallet_dir, 1, 5, c.fault);
        ASSERT_TRUE(child.out);
        std::map<uint32_t, int> reported;
        bool failed = false;
        char line[128];
        while (std::fgets(line, sizeof(line), child.out)) {
            unsigned txn;
            int count;
            if (std::sscanf(line, "C %u %d", &txn, &count) == 2) reported[txn] = count;
            if (line[0] == 'F') failed = true;
        }
        std::fclose(child.out);
        EXPECT_TRUE(failed) << c.fault;
        EXPECT_EQ(WaitForProcess(child.pid).exit_code, 5) << c.fault;

        ASSERT_EQ(RunSqlite3(SQLiteFilePath(wallet_dir), "PRAGMA integrity_check;").output, "ok\n")
            << c.fault;
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(wallet_dir, DatabaseOptions{}, status, error);
        ASSERT_TRUE(db) << error.untranslated;
        std::map<uint32_t, int> found;
        auto batch = db->NewBatch();
        auto cursor = batch->GetNewCursor();
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::Record) {
            const auto* k = reinterpret_cast<const unsigned char*>(key.data());
            ++found[uint32_t{k[1]} << 24 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 8 | k[4]];
        }
        // Every reported transaction is whole. A commit whose sync failed
        // may still have reached the file (the disk cannot say); it was not
        // reported, and it is there whole or not at all.
        for (const auto& [txn, count] : reported)
            EXPECT_EQ(found[txn], count) << c.fault << " txn " << txn;
        const uint32_t failed_txn = reported.empty() ? 0 : reported.rbegin()->first + 1;
        for (const auto& [txn, count] : found) {
            if (reported.count(txn)) continue;
            EXPECT_EQ(txn, failed_txn) << c.fault;
            EXPECT_TRUE(c.fault.rfind("fail-sync", 0) == 0) << c.fault << ": a failed write left records";
        }
    }
}

/** A new database whose set-up meets a disk fault at any of its writes or
 *  syncs is left set up whole or not at all: opened again it is a wallet
 *  file the node recognises, never a table in a file without the marks
 *  that make it one (which could neither be recognised nor set up anew). */
TEST(SQLiteCrash, DiskFaultsDuringTheSetUpLeaveItWholeOrUndone)
{
    SelectNetwork();
    const char* asan{std::getenv("ASAN_OPTIONS")};
    for (const std::string action : {"fail-sync", "fail-write"}) {
        for (int after = 0; after < 12; ++after) {
            const std::string fault = action + ":wallet.dat:" + std::to_string(after);
            SCOPED_TRACE(fault);
            TempLogDir dir;
            const fs::path wallet_dir = dir.Path() / "setup";
            const std::vector<std::string> argv{
                "env",
                std::string{"LD_PRELOAD="} + IO_FAULT_SHIM,
                std::string{"ASAN_OPTIONS="} + (asan ? std::string{asan} + ":" : "") + "verify_asan_link_order=0",
                "ZARNOCK_IO_FAULT=" + fault,
                // Armed from the start, so that the set-up meets the fault.
                "ZARNOCK_IO_FAULT_ARMED=1",
                WALLET_CRASH_CHILD,
                wallet_dir.string(),
                "1",
                "5"};
            const int devnull = ::open("/dev/null", O_RDWR);
            int pid = -1;
            ASSERT_EQ(SpawnProcess(argv, devnull, devnull, devnull, pid), 0);
            ::close(devnull);
            // The child stops at its first failed write or commit.
            const int code = WaitForProcess(pid).exit_code;
            EXPECT_TRUE(code == 1 || code == 5) << code;

            DatabaseStatus status;
            bilingual_str error;
            auto db = OpenSQLiteDatabase(wallet_dir, DatabaseOptions{}, status, error);
            ASSERT_TRUE(db) << error.untranslated;
            db.reset();
            EXPECT_TRUE(IsSQLiteFile(SQLiteFilePath(wallet_dir)));
        }
    }
}

namespace {
std::string Bytes(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

/** Runs the child on a new database in `dir`, killed at its `write`th write
 *  of a file of the database; whether it was killed with a journal to be
 *  played back left beside the file that gives it back no page (what a
 *  set-up killed before its commit ended leaves). */
bool KillSetUpAt(const fs::path& dir, int write)
{
    const char* asan{std::getenv("ASAN_OPTIONS")};
    const std::vector<std::string> argv{
        "env",
        std::string{"LD_PRELOAD="} + IO_FAULT_SHIM,
        std::string{"ASAN_OPTIONS="} + (asan ? std::string{asan} + ":" : "") + "verify_asan_link_order=0",
        "ZARNOCK_IO_FAULT=kill-write:" + fs::PathToUtf8(dir.filename() / "wallet.dat") + ":" +
            std::to_string(write),
        "ZARNOCK_IO_FAULT_ARMED=1",
        WALLET_CRASH_CHILD,
        dir.string(),
        "1",
        "5"};
    const int devnull = ::open("/dev/null", O_RDWR);
    int pid = -1;
    EXPECT_EQ(SpawnProcess(argv, devnull, devnull, devnull, pid), 0);
    ::close(devnull);
    WaitForProcess(pid);
    const std::string journal{Bytes(dir / "wallet.dat-journal")};
    return journal.size() >= 28 && journal[0] != '\0' && journal.substr(16, 4) == std::string(4, '\0');
}
/** Whether a journal still to be played back (its header whole) lies in
 *  `dir` beside the database: whatever page count it gives the file back. */
bool JournalToPlayBackLeft(const fs::path& dir)
{
    static constexpr char MAGIC[]{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"};
    const std::string journal{Bytes(dir / "wallet.dat-journal")};
    return journal.size() >= 28 && journal.compare(0, 8, MAGIC, 8) == 0;
}
} // namespace

/** A set-up killed before its commit ended leaves a journal that gives the
 *  file back no page. It serves the file it was written for: a creation of
 *  the name takes that file up again. Beside any other file at the name (a
 *  user's database moved there, or made there after the leftover was
 *  removed) it is never played back nor removed: a load and a creation are
 *  refused, naming the journal, and every byte stays as it was. */
TEST(SQLiteCrash, AKilledSetUpsJournalServesItsOwnFileOnly)
{
    SelectNetwork();
    TempLogDir dir;
    bool met{false};
    for (int write = 0; write < 8; ++write) {
        SCOPED_TRACE("killed at write " + std::to_string(write));
        const fs::path own{dir.Path() / ("own" + std::to_string(write))};
        if (!KillSetUpAt(own, write)) continue;
        met = true;
        DatabaseOptions create;
        create.must_create = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> db{MakeDatabase(own, create, status, error)};
        EXPECT_TRUE(db) << error.untranslated;
        db.reset();
        EXPECT_TRUE(IsSQLiteFile(own / "wallet.dat"));
        EXPECT_FALSE(fs::exists(own / "wallet.dat-creation"));

        for (const std::string how : {"moved", "made"}) {
            SCOPED_TRACE(how);
            const fs::path path{dir.Path() / (how + std::to_string(write))};
            ASSERT_TRUE(KillSetUpAt(path, write));
            const fs::path file{path / "wallet.dat"};
            // Another wallet's file: this network's, with its records.
            const fs::path other{dir.Path() / "other.dat"};
            fs::remove(other);
            ASSERT_TRUE(RunSqlite3(other, "PRAGMA application_id=" +
                                              std::to_string(static_cast<int32_t>(WalletApplicationId())) +
                                              "; CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB "
                                              "NOT NULL); INSERT INTO main VALUES(x'01', x'02');")
                            .ok);
            if (how == "moved") {
                fs::rename(other, file);
            } else {
                // The leftover removed, the other file written at its name
                // (which may take the leftover's inode).
                const std::string bytes{Bytes(other)};
                fs::remove(file);
                std::ofstream{file, std::ios::binary} << bytes;
            }
            const std::string user{Bytes(file)};
            const std::string journal{Bytes(path / "wallet.dat-journal")};
            const std::string p{fs::PathToUtf8(path)};
            const std::string j{fs::PathToUtf8(path / "wallet.dat-journal")};
            DatabaseOptions load;
            load.must_exist = true;
            EXPECT_FALSE(MakeDatabase(path, load, status, error));
            EXPECT_EQ(
                error.untranslated,
                "Cannot use the wallet \"" + p + "\" at '" + p + "': its journal '" + j +
                    "' was not left by this node for this file (opening the file would play it back into "
                    "it, or remove it); nothing was read from it or written in it. Move it away, or "
                    "choose another path, and try again.");
            EXPECT_FALSE(MakeDatabase(path, create, status, error));
            EXPECT_EQ(error.untranslated,
                      "Cannot create the wallet \"" + p + "\" at '" + p + "': its file '" +
                          fs::PathToUtf8(file) + "' is beside a journal '" + j +
                          "' that no creation of this node left (opening the file would play it back into "
                          "it, or remove it); a new wallet is made only where no file is. Move it away, or "
                          "choose another name.");
            EXPECT_EQ(Bytes(file), user);
            EXPECT_EQ(Bytes(path / "wallet.dat-journal"), journal);
        }
    }
    // The sweep reached the state the test is about.
    EXPECT_TRUE(met);
}

/** A copy written over a killed set-up's leftover in place (cp onto it, a
 *  move from another file system) keeps the file's inode and birth time,
 *  which the set-up's mark names, but not its content: the set-up's
 *  journal would empty it. A load and a creation are refused, naming the
 *  file, and every byte of the file, the journal and the mark stays. The
 *  leftover itself, at whatever write the set-up was killed (its journal
 *  giving the file back no page, or the first transaction's page), is
 *  still taken up again by a creation. */
TEST(SQLiteCrash, AKilledSetUpsJournalIsNeverPlayedIntoAFileWrittenOverIt)
{
    SelectNetwork();
    TempLogDir dir;
    const std::string wallet_id{std::to_string(static_cast<int32_t>(WalletApplicationId()))};
    const struct
    {
        const char* name;
        const char* sql; //!< empty: nothing is written over the leftover
        const char* what;
        bool wallet; //!< whether a load takes it for a wallet's file and opens it
    } rows[] = {
        {"leftover", "", "", false},
        {"wallet",
         "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL); INSERT INTO main "
         "VALUES(x'01', x'02');",
         "a wallet database", true},
        {"notes", "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('keep me');",
         "a database of another program (application id 0, tables such as 'notes')", false},
    };
    int met{0};
    for (int write = 0; write < 16; ++write) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string{row.name} + " killed at write " + std::to_string(write));
            const fs::path path{dir.Path() / (row.name + std::to_string(write))};
            KillSetUpAt(path, write);
            if (!JournalToPlayBackLeft(path)) break;
            ++met;
            const fs::path file{path / "wallet.dat"};
            const std::string p{fs::PathToUtf8(path)};
            const std::string f{fs::PathToUtf8(file)};
            DatabaseOptions create;
            create.must_create = true;
            DatabaseStatus status;
            bilingual_str error;
            if (std::string{row.sql}.empty()) {
                std::unique_ptr<WalletDatabase> db{MakeDatabase(path, create, status, error)};
                EXPECT_TRUE(db) << error.untranslated;
                db.reset();
                EXPECT_TRUE(IsSQLiteFile(file));
                EXPECT_FALSE(fs::exists(path / "wallet.dat-creation"));
                continue;
            }
            const fs::path other{dir.Path() / "other.dat"};
            fs::remove(other);
            const std::string id{std::string{row.name} == "wallet" ? wallet_id : "0"};
            ASSERT_TRUE(RunSqlite3(other, "PRAGMA application_id=" + id + "; " + row.sql).ok);
            const std::optional<FileIdentity> before{IdentityOf(f)};
            // Written into the leftover itself, as cp does onto a file there.
            std::ofstream{file, std::ios::binary | std::ios::trunc} << Bytes(other);
            ASSERT_EQ(IdentityOf(f), before);
            const std::string user{Bytes(file)};
            const std::string journal{Bytes(path / "wallet.dat-journal")};
            const std::string mark{Bytes(path / "wallet.dat-creation")};
            ASSERT_FALSE(mark.empty());
            const std::string j{f + "-journal"};
            DatabaseOptions load;
            load.must_exist = true;
            EXPECT_FALSE(MakeDatabase(path, load, status, error));
            if (row.wallet) {
                EXPECT_EQ(
                    error.untranslated,
                    "Cannot use the wallet \"" + p + "\" at '" + p + "': its file '" + f +
                        "' was written in after the creation of a wallet that made it was stopped, and "
                        "the journal '" +
                        j +
                        "' that creation left beside it would be played back into it and take away what "
                        "the file holds now; nothing was read from it or written in it. If the file is "
                        "yours (a wallet or another database copied there), move that journal and the "
                        "mark '" +
                        f +
                        "-creation' away, and load it again; if not, move the file away, and create "
                        "the wallet again.");
            } else {
                EXPECT_EQ(
                    error.untranslated,
                    "Failed to load database path '" + p + "'. Data is not in recognized format. The file '" +
                        f +
                        "' was written in after the creation of a wallet that made it was stopped, and "
                        "the journal '" +
                        j +
                        "' that creation left beside it would be played back into it and take away what "
                        "the file holds now. If the file is yours, move that journal and the mark '" +
                        f + "-creation' away; if not, move the file away, and create the wallet again.");
            }
            EXPECT_FALSE(MakeDatabase(path, create, status, error));
            EXPECT_EQ(error.untranslated,
                      "Cannot create the wallet \"" + p + "\" at '" + p + "': its file '" + f + "' is " +
                          row.what +
                          ", written in after the creation that made it was stopped (that "
                          "creation's journal '" +
                          j +
                          "' beside it would be played back into it and take that away); a "
                          "new wallet is made only where no file is. Move it away, or "
                          "choose another name.");
            EXPECT_EQ(Bytes(file), user);
            EXPECT_EQ(Bytes(path / "wallet.dat-journal"), journal);
            EXPECT_EQ(Bytes(path / "wallet.dat-creation"), mark);
        }
    }
    // The sweep reached the state the test is about.
    EXPECT_GT(met, 0);
}

/** A set-up killed where its journal is not to be played back (none yet,
 *  or emptied by its first commit) still leaves its mark naming the file.
 *  The mark vouches for the journal only: a user's database written into
 *  the leftover in place is refused by a creation as another program's,
 *  and a load does not send to createwallet; every byte stays. */
TEST(SQLiteCrash, AMarkOfAKilledSetUpDoesNotVouchForADatabaseWrittenIntoItsFile)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path notes{dir.Path() / "notes.db"};
    ASSERT_TRUE(RunSqlite3(notes, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('keep me');").ok);
    int met{0};
    for (int write = 0; write < 16; ++write) {
        SCOPED_TRACE("killed at write " + std::to_string(write));
        const fs::path path{dir.Path() / ("cold" + std::to_string(write))};
        const fs::path file{path / "wallet.dat"};
        KillSetUpAt(path, write);
        if (JournalToPlayBackLeft(path) || !fs::exists(path / "wallet.dat-creation") || !fs::exists(file))
            continue;
        ++met;
        const std::string f{fs::PathToUtf8(file)};
        const std::optional<FileIdentity> before{IdentityOf(f)};
        std::ofstream{file, std::ios::binary | std::ios::trunc} << Bytes(notes);
        ASSERT_EQ(IdentityOf(f), before);
        std::map<std::string, std::string> left;
        for (const auto& entry : fs::directory_iterator{path})
            left[fs::PathToUtf8(entry.path().filename())] = Bytes(entry.path());
        const std::string p{fs::PathToUtf8(path)};
        DatabaseOptions create;
        create.must_create = true;
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(MakeDatabase(path, create, status, error));
        EXPECT_EQ(error.untranslated, "Cannot create the wallet \"" + p + "\" at '" + p + "': its file '" +
                                          f +
                                          "' is a database of another program (application id 0, tables such "
                                          "as 'notes'); a new wallet is made only where no file is. Move it "
                                          "away, or choose another name.");
        DatabaseOptions load;
        load.must_exist = true;
        EXPECT_FALSE(MakeDatabase(path, load, status, error));
        EXPECT_EQ(error.untranslated,
                  "Failed to load database path '" + p + "'. Data is not in recognized format.");
        std::map<std::string, std::string> after;
        for (const auto& entry : fs::directory_iterator{path})
            after[fs::PathToUtf8(entry.path().filename())] = Bytes(entry.path());
        EXPECT_EQ(after, left);
    }
    // The sweep reached the state the test is about.
    EXPECT_GT(met, 0);
}

/** A backup killed at any moment leaves the destination as it was or as
 *  the complete new copy, never a damaged file. */
TEST(SQLiteCrash, KilledBackupKeepsTheOldDestination)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path wallet_dir = dir.Path() / "w";
    const fs::path dest = dir.Path() / "wallet.bak";
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(wallet_dir, DatabaseOptions{}, status, error);
        ASSERT_TRUE(db) << error.untranslated;
        ASSERT_TRUE(db->NewBatch()->WriteRaw(Stream("ff01"), Stream("01"), true));
        ASSERT_TRUE(db->Backup(fs::PathToUtf8(dest)));
    }
    FastRandomContext rng;
    std::set<std::string> counts_seen;
    for (int round = 0; round < 30; ++round) {
        // Each round adds one transaction, so every completed copy holds more
        // records than the one before.
        ASSERT_NO_FATAL_FAILURE(KillBackupPartWay(wallet_dir, round, dest, rng, 30000, round % 2 == 1));
        const auto check = RunSqlite3(dest, "PRAGMA integrity_check;");
        ASSERT_EQ(check.output, "ok\n") << "round " << round;
        const auto count = RunSqlite3(dest, "SELECT count(*) FROM main WHERE key = x'ff01';");
        ASSERT_EQ(count.output, "1\n") << "round " << round;
        counts_seen.insert(RunSqlite3(dest, "SELECT count(*) FROM main;").output);
    }
    // Some kills came after a completed copy, so the destination was
    // really replaced while the test ran, not only left alone.
    EXPECT_GE(counts_seen.size(), 2u);
}

/** A backup killed at any moment leaves no partial copy (it holds keys)
 *  and no journal beside its destination. */
TEST(SQLiteCrash, KilledBackupLeavesNoFileBesideTheDestination)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path wallet_dir = dir.Path() / "w";
    const fs::path backups = dir.Path() / "backups";
    fs::create_directories(backups);
    const fs::path dest = backups / "b.dat";
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(wallet_dir, DatabaseOptions{}, status, error);
        ASSERT_TRUE(db) << error.untranslated;
        ASSERT_TRUE(db->NewBatch()->WriteRaw(Stream("ff01"), Stream("01"), true));
    }
    FastRandomContext rng;
    for (int round = 0; round < 20; ++round) {
        ASSERT_NO_FATAL_FAILURE(KillBackupPartWay(wallet_dir, round, dest, rng, 20000));
        for (const auto& entry : fs::directory_iterator(backups)) {
            const std::string name{entry.path().filename().string()};
            if (name == "b.dat") continue;
            // No journal, and nothing but a complete copy: a kill in the
            // moment between naming the finished copy and putting it in
            // place can leave that one copy under its temporary name.
            EXPECT_FALSE(name.ends_with("-journal")) << "round " << round << ": " << name;
            EXPECT_EQ(RunSqlite3(entry.path(), "SELECT count(*) FROM main WHERE key = x'ff01';").output,
                      "1\n")
                << "round " << round << ": " << name;
            fs::remove(entry.path());
        }
    }
}

} // namespace
