#include <wallet/sqlite/sqlite.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_db_setup.h>

#include <util/format/tinyformat.h>
#include <wallet/db/write_failure.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

/** The contract of a batch holds for the file database and the in-memory one. */
enum class Backing { File, Memory };

class SQLiteBatchContract : public ::testing::TestWithParam<Backing>
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        if (GetParam() == Backing::File) {
            const fs::path file = m_dir.Path() / "w" / "wallet.dat";
            m_db = std::make_unique<SQLiteDatabase>(file.parent_path(), file, DatabaseOptions{});
        } else {
            m_db = MakeInMemoryWalletDatabase();
        }
    }
    void TearDown() override { m_db.reset(); }

    bool Put(DatabaseBatch& batch, const std::string& key, const std::string& value, bool overwrite = true)
    {
        return batch.WriteRaw(Stream(key), Stream(value), overwrite);
    }
    std::optional<std::string> Get(DatabaseBatch& batch, const std::string& key)
    {
        DataStream value;
        if (!batch.ReadRaw(Stream(key), value)) return std::nullopt;
        return Hex(value);
    }
    std::map<std::string, std::string> Walk(DatabaseCursor& cursor)
    {
        std::map<std::string, std::string> seen;
        DataStream key, value;
        DatabaseCursor::Status status;
        while ((status = cursor.Next(key, value)) == DatabaseCursor::Status::Record)
            seen[Hex(key)] = Hex(value);
        EXPECT_EQ(status, DatabaseCursor::Status::End);
        return seen;
    }

    TempLogDir m_dir;
    std::unique_ptr<SQLiteDatabase> m_db;
};

TEST_P(SQLiteBatchContract, OverwriteOnAndOff)
{
    LogCapture log;
    auto batch = m_db->NewBatch();
    ASSERT_TRUE(Put(*batch, "01", "aa"));
    EXPECT_FALSE(Put(*batch, "01", "bb", /*overwrite=*/false));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Unable to execute write statement: "));
    EXPECT_EQ(Get(*batch, "01"), "aa");
    EXPECT_TRUE(Put(*batch, "01", "cc", /*overwrite=*/true));
    EXPECT_EQ(Get(*batch, "01"), "cc");
}

TEST_P(SQLiteBatchContract, MissingKeyDeleteExistsAndReadAgree)
{
    LogCapture log;
    auto batch = m_db->NewBatch();
    EXPECT_TRUE(batch->DeleteRaw(Stream("0707")));
    ASSERT_TRUE(Put(*batch, "0708", "01"));
    for (const std::string key : {"0707", "0708", "07", "070800"}) {
        DataStream value;
        EXPECT_EQ(batch->ExistsRaw(Stream(key)), batch->ReadRaw(Stream(key), value)) << key;
    }
    EXPECT_TRUE(batch->DeleteRaw(Stream("0708")));
    EXPECT_FALSE(batch->ExistsRaw(Stream("0708")));
    // Missing keys are no failures: nothing logged.
    EXPECT_TRUE(log.Lines().empty());
}

TEST_P(SQLiteBatchContract, EmptyKeyAndValueAreZeroLengthBlobs)
{
    auto batch = m_db->NewBatch();
    ASSERT_TRUE(Put(*batch, "", ""));
    DataStream value = Stream("ff");
    ASSERT_TRUE(batch->ReadRaw(Stream(""), value));
    EXPECT_EQ(value.size(), 0u);
    // NULL would violate the NOT NULL columns; a blob of length zero is stored.
    sqlite3_stmt* stmt{nullptr};
    ASSERT_EQ(sqlite3_prepare_v2(m_db->m_db, "SELECT typeof(key), typeof(value), length(key) FROM main", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "blob");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "blob");
    EXPECT_EQ(sqlite3_column_int(stmt, 2), 0);
    sqlite3_finalize(stmt);
}

TEST_P(SQLiteBatchContract, DeletePrefixAtByteBoundaries)
{
    auto batch = m_db->NewBatch();
    for (const std::string key : {"7478", "747800", "7479", "007478", "74"})
        ASSERT_TRUE(Put(*batch, key, "01"));
    ASSERT_TRUE(batch->DeletePrefix(Bytes("7478")));
    auto cursor = batch->GetNewCursor();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(Walk(*cursor),
              (std::map<std::string, std::string>{{"7479", "01"}, {"007478", "01"}, {"74", "01"}}));
    cursor.reset();
    ASSERT_TRUE(batch->DeletePrefix({}));
    cursor = batch->GetNewCursor();
    EXPECT_TRUE(Walk(*cursor).empty());
}

TEST_P(SQLiteBatchContract, PrefixCursorRanges)
{
    auto batch = m_db->NewBatch();
    for (const std::string key :
         {"01fe", "01ff", "01ff00", "02", "0200", "ffff", "ffff01", "fffe", "027478", "027479"}) {
        ASSERT_TRUE(Put(*batch, key, key));
    }
    const struct
    {
        std::string prefix;
        std::vector<std::string> keys;
    } cases[] = {
        // 01 FF ends before 02 00, so the key 02 lies inside the range.
        {"01ff", {"01ff", "01ff00", "02"}},
        // All 0xFF: no upper bound.
        {"ffff", {"ffff", "ffff01"}},
        {"027478", {"027478"}},
        {"", {"01fe", "01ff", "01ff00", "02", "0200", "027478", "027479", "fffe", "ffff", "ffff01"}},
        {"03", {}},
    };
    for (const auto& c : cases) {
        auto cursor = batch->GetNewPrefixCursor(Bytes(c.prefix));
        ASSERT_TRUE(cursor) << c.prefix;
        std::vector<std::string> keys;
        for (const auto& [k, v] : Walk(*cursor))
            keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.prefix;
    }
}

TEST_P(SQLiteBatchContract, CursorEmptiesStreamsFirst)
{
    auto batch = m_db->NewBatch();
    ASSERT_TRUE(Put(*batch, "aa", "bb"));
    auto cursor = batch->GetNewCursor();
    DataStream key = Stream("0102"), value = Stream("0304");
    ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::Record);
    EXPECT_EQ(Hex(key), "aa");
    EXPECT_EQ(Hex(value), "bb");
    EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::End);
}

/** One cursor copying each record out and one showing it in place walk the
 *  same records; each view is compared with the copy before its cursor
 *  steps again. Empty keys and values, and a value too long for one page
 *  of the file, are among them. */
TEST_P(SQLiteBatchContract, CursorViewsShowWhatNextCopies)
{
    auto batch = m_db->NewBatch();
    ASSERT_TRUE(Put(*batch, "", ""));
    ASSERT_TRUE(Put(*batch, "01", ""));
    ASSERT_TRUE(Put(*batch, "02", "aabb"));
    ASSERT_TRUE(Put(*batch, "0201", std::string(2 * 20000, 'c')));
    ASSERT_TRUE(Put(*batch, "ff", "00"));
    const struct
    {
        const char* name;
        std::function<std::unique_ptr<DatabaseCursor>()> open;
        size_t records;
    } cases[] = {
        {"whole table", [&] { return batch->GetNewCursor(); }, 5},
        {"prefix 02", [&] { return batch->GetNewPrefixCursor(Bytes("02")); }, 2},
        {"prefix 03", [&] { return batch->GetNewPrefixCursor(Bytes("03")); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto copying = c.open();
        auto showing = c.open();
        ASSERT_TRUE(copying && showing);
        size_t records = 0;
        while (true) {
            DataStream key, value;
            std::span<const std::byte> key_view, value_view;
            const DatabaseCursor::Status copied = copying->Next(key, value);
            const DatabaseCursor::Status shown = showing->NextView(key_view, value_view);
            ASSERT_EQ(copied, shown);
            if (shown != DatabaseCursor::Status::Record) break;
            ++records;
            EXPECT_TRUE(std::ranges::equal(key_view, std::span<const std::byte>{key.data(), key.size()}));
            EXPECT_TRUE(std::ranges::equal(value_view, std::span<const std::byte>{value.data(), value.size()}));
        }
        EXPECT_EQ(records, c.records);
    }
}

//! Steps taken by Next and NextView in turn each advance by one record.
TEST_P(SQLiteBatchContract, CursorViewsAndCopiesTakeTurns)
{
    auto batch = m_db->NewBatch();
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 9; ++i) {
        const std::string key = tinyformat::FormatToString("%02x", 0x10 + i);
        const std::string value = tinyformat::FormatToString("%02x%02x", i, i);
        ASSERT_TRUE(Put(*batch, key, value));
        expected[key] = value;
    }
    auto cursor = batch->GetNewCursor();
    std::map<std::string, std::string> seen;
    for (int step = 0;; ++step) {
        if (step % 2 == 0) {
            DataStream key, value;
            const auto status = cursor->Next(key, value);
            if (status != DatabaseCursor::Status::Record) {
                EXPECT_EQ(status, DatabaseCursor::Status::End);
                break;
            }
            seen[Hex(key)] = Hex(value);
        } else {
            std::span<const std::byte> key, value;
            const auto status = cursor->NextView(key, value);
            if (status != DatabaseCursor::Status::Record) {
                EXPECT_EQ(status, DatabaseCursor::Status::End);
                break;
            }
            seen[BytesToHex(key)] = BytesToHex(value);
        }
    }
    EXPECT_EQ(seen, expected);
}

TEST_P(SQLiteBatchContract, TxnBeginTwiceAndAbort)
{
    auto batch = m_db->NewBatch();
    ASSERT_TRUE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_TRUE(batch->HasActiveTxn());
    ASSERT_TRUE(Put(*batch, "01", "01"));
    EXPECT_TRUE(batch->TxnAbort());
    EXPECT_FALSE(batch->HasActiveTxn());
    EXPECT_FALSE(Get(*batch, "01"));
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());
}

TEST_P(SQLiteBatchContract, SecondBatchWaitsForPermitAndSeesUncommitted)
{
    auto first = m_db->NewBatch();
    auto second = m_db->NewBatch();
    ASSERT_TRUE(first->TxnBegin());
    ASSERT_TRUE(Put(*first, "01", "aa"));
    // Reads take no permit and share the connection.
    EXPECT_EQ(Get(*second, "01"), "aa");

    std::atomic<bool> began{false};
    auto waiter = std::async(std::launch::async, [&] {
        const bool ok = second->TxnBegin();
        began = true;
        const bool wrote = Put(*second, "02", "bb");
        return ok && wrote && second->TxnCommit();
    });
    // The waiter cannot begin until the first commits; its begin is only
    // observed after the commit below, whatever the scheduling.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_FALSE(began);
    ASSERT_TRUE(first->TxnCommit());
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(Get(*first, "02"), "bb");
}

TEST_P(SQLiteBatchContract, BatchDestroyedMidTransaction)
{
    LogCapture log;
    {
        auto batch = m_db->NewBatch();
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(Put(*batch, "05", "05"));
    }
    EXPECT_TRUE(HasLineContaining(log.Lines(),
                                  "SQLiteBatch: Batch closed unexpectedly without the transaction being "
                                  "explicitly committed or aborted"));
    auto other = m_db->NewBatch();
    EXPECT_FALSE(Get(*other, "05"));
    // The permit is free: a new transaction begins at once.
    ASSERT_TRUE(other->TxnBegin());
    EXPECT_TRUE(other->TxnCommit());
}

/** An engine whose commit fails while its begin and rollback work. */
class FailingCommit : public SQliteExecHandler
{
public:
    int Execute(SQLiteDatabase& database, const std::string& statement) override
    {
        if (statement == "COMMIT TRANSACTION") return SQLITE_IOERR;
        return SQliteExecHandler::Execute(database, statement);
    }
};

TEST_P(SQLiteBatchContract, FailedCommitKeepsTransaction)
{
    LogCapture log;
    auto raw = std::make_unique<SQLiteBatch>(*m_db);
    raw->SetExecHandler(std::make_unique<FailingCommit>());
    ASSERT_TRUE(raw->TxnBegin());
    ASSERT_TRUE(Put(*raw, "09", "09"));
    EXPECT_FALSE(raw->TxnCommit());
    EXPECT_TRUE(HasLineContaining(log.Lines(), "SQLiteBatch: Failed to commit the transaction"));
    EXPECT_TRUE(raw->HasActiveTxn());
    EXPECT_TRUE(m_db->HasActiveTxn());
    // Another batch's write still waits for the permit.
    auto other = m_db->NewBatch();
    auto writer = std::async(std::launch::async, [&] { return Put(*other, "0a", "0a"); });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(raw->TxnAbort());
    EXPECT_TRUE(writer.get());
    EXPECT_FALSE(Get(*other, "09"));
}

/** An engine whose commit fails with the given result code. */
class CommitFailingWith : public SQliteExecHandler
{
public:
    explicit CommitFailingWith(int code) : m_code{code} {}
    int Execute(SQLiteDatabase& database, const std::string& statement) override
    {
        if (statement == "COMMIT TRANSACTION") return m_code;
        return SQliteExecHandler::Execute(database, statement);
    }

private:
    const int m_code;
};

TEST_P(SQLiteBatchContract, FailedCommitTellsItsCauseWithTheFile)
{
    EXPECT_EQ(m_db->LastWriteFailure(), "");
    EXPECT_EQ(WriteFailureNote(*m_db), ": the wallet file " + m_db->FilePath() +
                                           " could not be written; if its disk is full, free space on it "
                                           "and try again");
    for (const int code : {SQLITE_FULL, SQLITE_IOERR}) {
        SCOPED_TRACE(code);
        auto raw = std::make_unique<SQLiteBatch>(*m_db);
        raw->SetExecHandler(std::make_unique<CommitFailingWith>(code));
        ASSERT_TRUE(raw->TxnBegin());
        ASSERT_TRUE(Put(*raw, "0b", "0b"));
        EXPECT_FALSE(raw->TxnCommit());
        EXPECT_TRUE(raw->TxnAbort());
        EXPECT_EQ(m_db->LastWriteFailure(), sqlite3_errstr(code));
        EXPECT_EQ(WriteFailureNote(*m_db), ": the wallet file " + m_db->FilePath() +
                                               " could not be written (" + sqlite3_errstr(code) +
                                               "); if its disk is full, free space on it and try again");
    }
    EXPECT_EQ(sqlite3_errstr(SQLITE_FULL), std::string{"database or disk is full"});
}

TEST_P(SQLiteBatchContract, SameThreadBatchesJoinTheOpenTransaction)
{
    // Each case ends the outer transaction one way; what the batches of
    // the same thread wrote meanwhile follows it.
    struct Case
    {
        const char* name;
        bool commit;
    };
    for (const Case& c : {Case{"outer commit", true}, Case{"outer abort", false}}) {
        SCOPED_TRACE(c.name);
        CommitWatch watch{*m_db};
        auto outer = m_db->NewBatch();
        ASSERT_TRUE(outer->TxnBegin());
        ASSERT_TRUE(Put(*outer, "10", "01"));

        // A single write of another batch joins instead of waiting for the
        // permit the outer batch holds.
        auto single = m_db->NewBatch();
        ASSERT_TRUE(Put(*single, "11", "02"));
        // A transaction of a third batch is a part of the outer one: its
        // commit keeps its writes for the outer commit...
        auto kept = m_db->NewBatch();
        ASSERT_TRUE(kept->TxnBegin());
        EXPECT_TRUE(kept->HasActiveTxn());
        ASSERT_TRUE(Put(*kept, "12", "03"));
        // ...and a part begun inside it and aborted undoes its own writes only.
        auto undone = m_db->NewBatch();
        ASSERT_TRUE(undone->TxnBegin());
        ASSERT_TRUE(Put(*undone, "13", "04"));
        ASSERT_TRUE(Put(*undone, "10", "ff"));
        EXPECT_TRUE(undone->TxnAbort());
        EXPECT_TRUE(kept->TxnCommit());
        EXPECT_FALSE(kept->TxnCommit());
        EXPECT_EQ(Get(*outer, "10"), "01");
        EXPECT_FALSE(Get(*outer, "13"));
        EXPECT_EQ(Get(*outer, "12"), "03");
        // Nothing committed yet: the parts reach the file with the whole.
        EXPECT_EQ(watch.Commits(), 0);

        // Another thread's write still waits for the outer transaction.
        auto other = m_db->NewBatch();
        std::atomic<bool> wrote{false};
        auto writer = std::async(std::launch::async, [&] {
            const bool ok = Put(*other, "14", "05");
            wrote = true;
            return ok;
        });
        EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        EXPECT_FALSE(wrote);
        ASSERT_TRUE(c.commit ? outer->TxnCommit() : outer->TxnAbort());
        EXPECT_TRUE(writer.get());
        EXPECT_EQ(watch.Commits(), c.commit ? 2 : 1);

        auto reader = m_db->NewBatch();
        for (const std::string key : {"10", "11", "12"}) {
            EXPECT_EQ(Get(*reader, key).has_value(), c.commit) << key;
        }
        EXPECT_FALSE(Get(*reader, "13"));
        EXPECT_EQ(Get(*reader, "14"), "05");
        ASSERT_TRUE(reader->DeletePrefix(Bytes("1")));
    }
}

TEST_P(SQLiteBatchContract, GroupedWritesCommitOnceOnEveryWayOut)
{
    CommitWatch watch{*m_db};
    {
        GroupedWrites writes{*m_db};
        auto batch = m_db->NewBatch();
        ASSERT_TRUE(Put(*batch, "20", "01"));
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(Put(*batch, "21", "02"));
        ASSERT_TRUE(batch->TxnCommit());
        EXPECT_EQ(watch.Commits(), 0);
        // Leaving without Commit() (an exception's way out) keeps the writes.
    }
    EXPECT_EQ(watch.Commits(), 1);
    auto reader = m_db->NewBatch();
    EXPECT_EQ(Get(*reader, "20"), "01");
    EXPECT_EQ(Get(*reader, "21"), "02");

    // A commit that fails keeps none of them, and the permit is free again.
    watch.RefuseAll(true);
    {
        LogCapture log;
        GroupedWrites writes{*m_db};
        ASSERT_TRUE(Put(*reader, "22", "03"));
        EXPECT_FALSE(writes.Commit());
    }
    watch.RefuseAll(false);
    EXPECT_EQ(watch.Refused(), 1);
    EXPECT_FALSE(Get(*reader, "22"));
    EXPECT_FALSE(m_db->HasActiveTxn());
    ASSERT_TRUE(Put(*reader, "23", "04"));
    EXPECT_EQ(watch.Commits(), 2);
}

// SQLite rolls a transaction back by itself after a disk error; the
// statement below does the same behind the batches' backs. Writes meant for
// that transaction must then fail instead of reaching the file one by one.
TEST_P(SQLiteBatchContract, WritesAfterTheTransactionWasRolledBackAreRefused)
{
    auto roll_back = [&] { ASSERT_EQ(sqlite3_exec(m_db->m_db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); };
    auto refused_writes = [&](DatabaseBatch& batch) {
        EXPECT_FALSE(Put(batch, "31", "02"));
        EXPECT_FALSE(batch.DeleteRaw(Stream("30")));
        const std::byte prefix[]{std::byte{0x30}};
        EXPECT_FALSE(batch.DeletePrefix(prefix));
    };
    auto reader = m_db->NewBatch();
    {
        // The batch's own transaction.
        LogCapture log;
        auto batch = m_db->NewBatch();
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(Put(*batch, "30", "01"));
        roll_back();
        refused_writes(*batch);
        EXPECT_TRUE(HasLineContaining(log.Lines(), "the transaction was rolled back; write refused"));
        EXPECT_FALSE(batch->TxnCommit());
        EXPECT_TRUE(batch->TxnAbort());
    }
    EXPECT_FALSE(Get(*reader, "30"));
    EXPECT_FALSE(Get(*reader, "31"));
    {
        // A group of this thread's writes, which later batches join.
        LogCapture log;
        GroupedWrites writes{*m_db};
        auto batch = m_db->NewBatch();
        ASSERT_TRUE(Put(*batch, "30", "01"));
        roll_back();
        refused_writes(*batch);
        auto joining = m_db->NewBatch();
        refused_writes(*joining);
        EXPECT_FALSE(writes.Commit());
    }
    EXPECT_FALSE(Get(*reader, "30"));
    EXPECT_FALSE(Get(*reader, "31"));
    // Nothing is held any more: a plain write goes through.
    EXPECT_FALSE(m_db->HasActiveTxn());
    ASSERT_TRUE(Put(*reader, "32", "03"));
    EXPECT_EQ(Get(*reader, "32"), "03");
}

TEST_P(SQLiteBatchContract, ReadOfUndecodableValueReturnsFalse)
{
    auto batch = m_db->NewBatch();
    ASSERT_TRUE(batch->Write(std::string{"k"}, uint8_t{7}));
    uint64_t wide{0};
    EXPECT_FALSE(batch->Read(std::string{"k"}, wide));
    uint8_t narrow{0};
    EXPECT_TRUE(batch->Read(std::string{"k"}, narrow));
    EXPECT_EQ(narrow, 7);
}

INSTANTIATE_TEST_SUITE_P(Backings, SQLiteBatchContract, ::testing::Values(Backing::File, Backing::Memory),
                         [](const auto& info) { return info.param == Backing::File ? "File" : "Memory"; });

/** A file whose later pages are damaged: a walk that shows records in
 *  place fails where a copying walk fails, after the same records, and
 *  logs the step's failure. */
TEST(SQLiteCursorView, FailsWhereTheCopyingWalkFails)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path file = dir.Path() / "wallet.dat";
    DatabaseOptions options;
    options.verify_on_open = false;
    {
        SQLiteDatabase db{dir.Path(), file, options};
        auto batch = db.NewBatch();
        ASSERT_TRUE(batch->TxnBegin());
        for (int i = 0; i < 2000; ++i) {
            DataStream key, value;
            key << i;
            value << std::string(200, static_cast<char>('a' + i % 26));
            ASSERT_TRUE(batch->WriteRaw(std::move(key), std::move(value), true));
        }
        ASSERT_TRUE(batch->TxnCommit());
    }
    // The page type byte of every page in the second half of the file.
    {
        std::fstream f{file, std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(f);
        unsigned char header[18];
        f.read(reinterpret_cast<char*>(header), sizeof(header));
        const size_t page_size = (size_t{header[16]} << 8) | header[17];
        ASSERT_GE(page_size, 512u);
        f.seekg(0, std::ios::end);
        const size_t pages = static_cast<size_t>(f.tellg()) / page_size;
        ASSERT_GT(pages, 20u);
        for (size_t page = pages / 2; page < pages; ++page) {
            f.seekp(static_cast<std::streamoff>(page * page_size));
            f.put(static_cast<char>(0xee));
        }
    }
    SQLiteDatabase db{dir.Path(), file, options};
    auto batch = db.NewBatch();
    std::vector<std::string> copied_keys;
    DatabaseCursor::Status copied_end;
    {
        auto cursor = batch->GetNewCursor();
        DataStream key, value;
        while ((copied_end = cursor->Next(key, value)) == DatabaseCursor::Status::Record)
            copied_keys.push_back(Hex(key));
    }
    ASSERT_EQ(copied_end, DatabaseCursor::Status::Failed);
    ASSERT_FALSE(copied_keys.empty());
    LogCapture log;
    std::vector<std::string> shown_keys;
    DatabaseCursor::Status shown_end;
    {
        auto cursor = batch->GetNewCursor();
        std::span<const std::byte> key, value;
        while ((shown_end = cursor->NextView(key, value)) == DatabaseCursor::Status::Record)
            shown_keys.push_back(BytesToHex(key));
    }
    EXPECT_EQ(shown_end, DatabaseCursor::Status::Failed);
    EXPECT_EQ(shown_keys, copied_keys);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Unable to execute cursor step: "));
}

TEST(SQLiteBatchClosed, CursorsOnClosedDatabaseAreNull)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path file = dir.Path() / "wallet.dat";
    SQLiteDatabase db{dir.Path(), file, DatabaseOptions{}};
    auto batch = db.NewBatch();
    batch->Close();
    db.Close();
    EXPECT_EQ(batch->GetNewCursor(), nullptr);
    EXPECT_EQ(batch->GetNewPrefixCursor(Bytes("01")), nullptr);
    EXPECT_FALSE(batch->TxnBegin());
    DataStream value;
    EXPECT_FALSE(batch->ReadRaw(Stream("01"), value));
    batch.reset();
    db.Open();
    EXPECT_TRUE(db.NewBatch()->TxnBegin());
}

TEST(SQLiteJournal, HoldsNoPageOfAnEndedTransaction)
{
    // An encryption replaces plain keys in place; the journal of that
    // transaction holds the pages as they were. Once the transaction has
    // ended, nothing of them may stay in the file beside the database, for
    // as long as the database stays open or after it is closed.
    SelectNetwork();
    TempLogDir dir;
    const fs::path file = dir.Path() / "wallet.dat";
    const fs::path journal = dir.Path() / "wallet.dat-journal";
    const std::string plain_hex{"5ec2e7a11ce0ffee5ec2e7a11ce0ffee5ec2e7a11ce0ffee5ec2e7a11ce0ffee"};
    const std::string plain{"\x5e\xc2\xe7\xa1\x1c\xe0\xff\xee"};
    const auto journal_holds_plain = [&] {
        std::ifstream in{journal, std::ios::binary};
        const std::string bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        return bytes.find(plain) != std::string::npos;
    };
    SQLiteDatabase db{dir.Path(), file, DatabaseOptions{}};
    {
        auto batch = db.NewBatch();
        ASSERT_TRUE(batch->WriteRaw(Stream("01"), Stream(plain_hex), true));
    }
    {
        auto batch = db.NewBatch();
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->WriteRaw(Stream("01"), Stream(std::string(plain_hex.size(), 'a')), true));
        ASSERT_TRUE(batch->TxnCommit());
    }
    EXPECT_FALSE(journal_holds_plain()) << "while open";
    db.Close();
    EXPECT_FALSE(journal_holds_plain()) << "after the close";
}

} // namespace
