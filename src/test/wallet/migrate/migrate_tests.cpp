/*
 * Exercises the read-only database over legacy wallet files and the two ways of opening one. The
 * fixture writes a five-record file and opens it, each value being "value of " plus its key, and
 * the tests reach the records through batches and cursors. Lookups, cursors and backups are
 * checked against that pattern and the file's own bytes, while writes are accepted without effect
 * and erasures refused. The open tests build files of their own, one of them damaged, to see
 * status and error text reach the caller.
 */
#include <wallet/migrate/migrate.h>

#include <test/fixtures/legacy_file_writer.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace wallet;
using test::Bytes;
using test::BytesOf;
using test::LegacyFileLayout;
using test::LegacyFileWriter;
using test::LegacyRecord;

namespace {

// Wraps the raw characters, without the length prefix that serializing a string would add.
DataStream StreamOf(const std::string& text)
{
    return DataStream{std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
}

// Shows only what is still unread: after one char is read from "xyz" the text is "yz".
std::string Text(const DataStream& s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

class LegacyDatabaseTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    fs::path m_file{m_dir.Path() / "wallet.dat"};
    std::unique_ptr<BerkeleyRODatabase> m_db;

    void SetUp() override
    {
        std::vector<LegacyRecord> records;
        // The keys are out of order and, at two pairs per leaf, spread over several leaves, so the
        // sorted results below come neither from this list's order nor from a single page.
        for (const char* key : {"b", "abd", "a", "abc", "ab"}) {
            records.push_back({BytesOf(key), BytesOf(std::string{"value of "} + key)});
        }
        LegacyFileLayout layout;
        layout.page_size = 512;
        layout.pairs_per_leaf = 2;
        LegacyFileWriter{layout, records}.WriteTo(m_file);
        m_db = std::make_unique<BerkeleyRODatabase>(m_file);
    }

    std::vector<std::string> Walk(DatabaseCursor& cursor)
    {
        std::vector<std::string> keys;
        for (;;) {
            // New streams on each pass, because Next appends to what it is given.
            DataStream key, value;
            const auto status = cursor.Next(key, value);
            if (status != DatabaseCursor::Status::Record) {
                // Anything but End here is a failed read; it is reported and the walk still stops,
                // so a failure cannot loop.
                EXPECT_EQ(status, DatabaseCursor::Status::End);
                break;
            }
            EXPECT_EQ(Text(value), "value of " + Text(key));
            keys.push_back(Text(key));
        }
        return keys;
    }
};

TEST_F(LegacyDatabaseTest, ReadsLookUpUnreadKeyBytesAndLeaveMissesAlone)
{
    auto batch = m_db->NewBatch();
    DataStream value = StreamOf("xyz");
    char skipped;
    value >> skipped;
    // A miss leaves both the bytes and the read position of value as they were.
    EXPECT_FALSE(batch->ReadRaw(StreamOf("zz"), value));
    EXPECT_EQ(Text(value), "yz");

    DataStream key = StreamOf("-abc");
    key >> skipped;
    // The dash was read above, so the key looked up is "abc". A hit replaces the old content: no
    // "yz" is left in front.
    EXPECT_TRUE(batch->ReadRaw(std::move(key), value));
    EXPECT_EQ(Text(value), "value of abc");

    EXPECT_TRUE(batch->ExistsRaw(StreamOf("ab")));
    EXPECT_FALSE(batch->ExistsRaw(StreamOf("abcd")));
}

TEST_F(LegacyDatabaseTest, WritesAcceptedAndNotStoredErasuresAndTransactionsRefused)
{
    auto batch = m_db->NewBatch();
    EXPECT_TRUE(batch->WriteRaw(StreamOf("new"), StreamOf("1"), true));
    EXPECT_TRUE(batch->WriteRaw(StreamOf("a"), StreamOf("changed"), true));
    DataStream value;
    EXPECT_FALSE(batch->ReadRaw(StreamOf("new"), value));
    ASSERT_TRUE(batch->ReadRaw(StreamOf("a"), value));
    EXPECT_EQ(Text(value), "value of a");
    EXPECT_FALSE(batch->DeleteRaw(StreamOf("a")));
    EXPECT_FALSE(batch->DeletePrefix({}));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());
    EXPECT_FALSE(batch->HasActiveTxn());
    EXPECT_TRUE(batch->ExistsRaw(StreamOf("a")));
}

TEST_F(LegacyDatabaseTest, PrefixCursorsCoverTheirRunInKeyOrder)
{
    auto batch = m_db->NewBatch();
    // "abcd" would sort between "abc" and "abd", and "c" after the last key: both must end at once
    // and not run on into a neighbour. The empty prefix covers all five records.
    const struct
    {
        std::string prefix;
        std::vector<std::string> keys;
    } cases[] = {
        {"ab", {"ab", "abc", "abd"}},
        {"abcd", {}},
        {"", {"a", "ab", "abc", "abd", "b"}},
        {"b", {"b"}},
        {"c", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const auto prefix = std::as_bytes(std::span{c.prefix});
        auto cursor = batch->GetNewPrefixCursor(prefix);
        EXPECT_EQ(Walk(*cursor), c.keys);
        // The end is sticky.
        DataStream key, value;
        EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::End);
        EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::End);
    }
    EXPECT_EQ(Walk(*batch->GetNewCursor()), (std::vector<std::string>{"a", "ab", "abc", "abd", "b"}));
}

TEST_F(LegacyDatabaseTest, ViewsShowOneRecordEachWhereNextAppends)
{
    // The batch is a temporary that is gone after this statement, so the cursor has to work
    // without it.
    auto cursor = m_db->NewBatch()->GetNewCursor();
    std::vector<std::string> keys;
    std::span<const std::byte> key, value;
    DatabaseCursor::Status status;
    while ((status = cursor->NextView(key, value)) == DatabaseCursor::Status::Record) {
        const std::string key_text(reinterpret_cast<const char*>(key.data()), key.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), value.size()), "value of " + key_text);
        keys.push_back(key_text);
    }
    EXPECT_EQ(status, DatabaseCursor::Status::End);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "abc", "abd", "b"}));
    EXPECT_EQ(cursor->NextView(key, value), DatabaseCursor::Status::End);
}

TEST_F(LegacyDatabaseTest, NextAppendsToItsStreams)
{
    auto cursor = m_db->NewBatch()->GetNewCursor();
    DataStream key, value;
    ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::Record);
    // Reusing the streams joins "a" and "ab" into "aab", so callers who want one record at a time
    // must start with empty streams or use NextView.
    ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::Record);
    EXPECT_EQ(Text(key), "aab");
    EXPECT_EQ(Text(value), "value of avalue of ab");
}

TEST_F(LegacyDatabaseTest, DescribesItselfAndStaysReadableAfterClose)
{
    EXPECT_EQ(m_db->Format(), "bdb_ro");
    EXPECT_FALSE(m_db->Compact());
    EXPECT_EQ(m_db->DataFiles(), std::vector<fs::path>{m_file});
    EXPECT_EQ(m_db->FilePath(), fs::PathToUtf8(m_file));
    m_db->Close();
    DataStream value;
    // Reading goes on after Close, through a batch made only then.
    EXPECT_TRUE(m_db->NewBatch()->ReadRaw(StreamOf("b"), value));
}

TEST_F(LegacyDatabaseTest, BackupCopiesRefusesItsSourceAndReplacesOthers)
{
    const std::string original = ReadFileText(m_file);
    LogCapture log;

    const fs::path into = m_dir.Path() / "backups";
    fs::create_directories(into);
    ASSERT_TRUE(m_db->Backup(fs::PathToUtf8(into)));
    EXPECT_EQ(ReadFileText(into / "wallet.dat"), original);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "copied " + fs::PathToUtf8(m_file)));

    const fs::path other = m_dir.Path() / "other.dat";
    {
        std::ofstream out{other};
        out << "something else";
    }
    ASSERT_TRUE(m_db->Backup(fs::PathToUtf8(other)));
    EXPECT_EQ(ReadFileText(other), original);

    // Cleared so that the line found below comes from the next call and not an earlier one.
    log.Clear();
    EXPECT_FALSE(m_db->Backup(fs::PathToUtf8(m_file)));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "cannot backup to wallet source file"));
    // The directory holding the source names the same file.
    EXPECT_FALSE(m_db->Backup(fs::PathToUtf8(m_dir.Path())));
    const fs::path link = m_dir.Path() / "link.dat";
    fs::create_symlink(m_file, link);
    log.Clear();
    // The link has another name but leads to the source, so the check has to follow links and not
    // compare paths as text; copying would otherwise write the file over itself.
    EXPECT_FALSE(m_db->Backup(fs::PathToUtf8(link)));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "cannot backup to wallet source file"));
    EXPECT_EQ(ReadFileText(m_file), original);

    log.Clear();
    // The parent directory does not exist, so the copy itself fails; that is logged and answered
    // with false, not thrown.
    EXPECT_FALSE(m_db->Backup(fs::PathToUtf8(m_dir.Path() / "missing" / "x.dat")));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "error copying"));
}

TEST(LegacyDatabaseOpenTest, OpenerReportsTheReadersMessage)
{
    TempLogDir dir;
    LegacyFileLayout layout;
    LegacyFileWriter writer{layout, {{BytesOf("a"), BytesOf("1")}}};
    // One pair takes two entries on its page; a count of 1 leaves the key without a value and
    // makes the reader stop.
    writer.Put16(writer.sub_root, 20, 1);
    writer.WriteTo(dir.Path() / "wallet.dat");

    DatabaseStatus status{DatabaseStatus::Success};
    bilingual_str error;
    error.translated = "untouched";
    EXPECT_EQ(OpenBerkeleyRODatabase(dir.Path(), {}, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::LoadFailed);
    EXPECT_EQ(error.untranslated, "Records page has odd number of records");
    // Only the untranslated text is filled in, so the marker survives.
    EXPECT_EQ(error.translated, "untouched");
}

TEST(LegacyDatabaseOpenTest, MakeDatabaseOpensLegacyFilesOnlyWhenAsked)
{
    wallet_test::SelectNetwork();
    TempLogDir dir;
    const fs::path wallet_dir = dir.Path() / "w";
    fs::create_directories(wallet_dir);
    LegacyFileWriter{LegacyFileLayout{}, {{BytesOf("key"), BytesOf("value")}}}.WriteTo(wallet_dir /
                                                                                       "wallet.dat");

    DatabaseOptions options;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_EQ(MakeDatabase(wallet_dir, options, status, error), nullptr);
    // Without a required format the legacy file is recognised but not opened, and that has a
    // status of its own.
    EXPECT_EQ(status, DatabaseStatus::LegacyUnsupported);

    options.required_format = DatabaseFormat::LegacyReadOnly;
    auto db = MakeDatabase(wallet_dir, options, status, error);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(status, DatabaseStatus::Success);
    EXPECT_EQ(db->Format(), "bdb_ro");
    // The file path itself names the same database.
    auto by_file = MakeDatabase(wallet_dir / "wallet.dat", options, status, error);
    ASSERT_NE(by_file, nullptr);
    EXPECT_EQ(by_file->FilePath(), db->FilePath());
}

} // namespace
