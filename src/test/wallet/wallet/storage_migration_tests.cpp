#include <wallet/wallet/wallet.h>

#include <common/options/args.h>
#include <compat/files.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/legacy_file_writer.h>
#include <test/fixtures/legacy_keys.h>
#include <test/fixtures/legacy_records.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <util/format/tinyformat.h>
#include <wallet/db/dbfiles.h>
#include <wallet/migrate/migrate.h>
#include <wallet/scriptpubkeyman/legacy_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/legacyrecords.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace wallet;
using namespace wallet_test;
using test::BytesOf;
using test::LegacyFileLayout;
using test::LegacyFileWriter;
using test::LegacyRecord;

namespace {

class StorageMigrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        test::EnsureSigningContext();
        UseWalletDir(m_dir.Path());
    }

    static void UseWalletDir(const fs::path& dir)
    {
        if (!gArgs.LookupOptionFlags("-walletdir")) {
            gArgs.AddArg("-walletdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        gArgs.ForceSetOption("-walletdir", fs::PathToUtf8(dir));
    }

    /** A wallet named `name` over a legacy file of `records` at `file`. */
    std::unique_ptr<CWallet> LegacyWallet(const std::string& name, const fs::path& file,
                                          const std::vector<LegacyRecord>& records)
    {
        fs::create_directories(file.parent_path());
        LegacyFileWriter{LegacyFileLayout{}, records}.WriteTo(file);
        return std::make_unique<CWallet>(nullptr, name, std::make_unique<BerkeleyRODatabase>(file));
    }

    static std::string Rows(const fs::path& file)
    {
        const CliResult result =
            RunSqlite3(file, "SELECT hex(key) || ':' || hex(value) FROM main ORDER BY key;");
        EXPECT_TRUE(result.ok) << result.output;
        return result.output;
    }

    TempLogDir m_dir;
};

std::vector<LegacyRecord> SampleRecords()
{
    std::vector<LegacyRecord> records{
        {BytesOf("\x04"
                 "ckey"
                 "\x21"),
         test::Bytes{0x00, 0xff, 0x80, 0x00}},
        {BytesOf("\x07"
                 "version"),
         test::Bytes{0x64, 0xe1, 0x04, 0x00}},
        {test::Bytes{0x00}, test::Bytes{}},
    };
    records.push_back({test::Bytes(300, 0xab), test::Bytes(5000, 0xcd)});
    return records;
}

/** The row of the unfinished migration's mark (listing no extra wallet) as
 *  Rows gives it: the key's length and text, then an empty list. */
std::string MarkRow() { return "0D6D6967726174696F6E6D61726B:00\n"; }

TEST_F(StorageMigrationTest, RecordsArriveUnchangedInSQLite)
{
    const fs::path file = m_dir.Path() / "w" / "wallet.dat";
    auto wallet = LegacyWallet("w", file, SampleRecords());
    const std::string legacy = ReadFileText(file);
    LogCapture log;
    bilingual_str error;
    ASSERT_TRUE(wallet->MigrateStorageToSQLite(error)) << error.untranslated;
    EXPECT_TRUE(
        HasLineContaining(log.Lines(), "[w] Migrating wallet storage database from BerkeleyDB to SQLite."));
    EXPECT_EQ(wallet->Database().Format(), "sqlite");
    // The legacy file stays aside until the whole migration has committed.
    EXPECT_EQ(ReadFileText(fs::path{fs::PathToUtf8(file) + ".migrating"}), legacy);
    wallet.reset();
    ASSERT_TRUE(IsSQLiteFile(file));
    std::string expected;
    std::map<std::string, std::string> sorted;
    const auto upper_hex = [](const test::Bytes& b) {
        std::string hex = BytesToHex(b);
        std::ranges::transform(hex, hex.begin(), [](char c) { return char(std::toupper(c)); });
        return hex;
    };
    // Hex texts order like their bytes.
    for (const auto& r : SampleRecords())
        sorted[upper_hex(r.key)] = upper_hex(r.value);
    // With the mark of a migration not yet converted.
    sorted[MarkRow().substr(0, MarkRow().find(':'))] = "00";
    for (const auto& [k, v] : sorted)
        expected += k + ":" + v + "\n";
    EXPECT_EQ(Rows(file), expected);
}

TEST_F(StorageMigrationTest, EmptyLegacyFileGivesEmptyDatabase)
{
    const fs::path file = m_dir.Path() / "empty" / "wallet.dat";
    auto wallet = LegacyWallet("empty", file, {});
    bilingual_str error;
    ASSERT_TRUE(wallet->MigrateStorageToSQLite(error)) << error.untranslated;
    wallet.reset();
    EXPECT_EQ(Rows(file), MarkRow());
}

TEST_F(StorageMigrationTest, SingleFileWalletGetsItsDirectory)
{
    const fs::path file = m_dir.Path() / "single.dat";
    auto wallet = LegacyWallet("single.dat", file, SampleRecords());
    bilingual_str error;
    ASSERT_TRUE(wallet->MigrateStorageToSQLite(error)) << error.untranslated;
    wallet.reset();
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(IsSQLiteFile(file / "wallet.dat"));
}

TEST_F(StorageMigrationTest, AlreadySQLiteFailsWithoutTouchingFiles)
{
    const fs::path dir = m_dir.Path() / "s";
    fs::create_directories(dir);
    DatabaseStatus status;
    bilingual_str error;
    auto db = OpenSQLiteDatabase(dir, DatabaseOptions{}, status, error);
    ASSERT_NE(db, nullptr);
    CWallet wallet{nullptr, "s", std::move(db)};
    ASSERT_FALSE(wallet.MigrateStorageToSQLite(error));
    EXPECT_EQ(error.untranslated, "Error: This wallet already uses SQLite");
    EXPECT_TRUE(fs::exists(dir / "wallet.dat"));
}

/** The legacy database whose cursors fail after their first record. */
class FailingCursorDatabase : public BerkeleyRODatabase
{
    class Cursor : public DatabaseCursor
    {
    public:
        explicit Cursor(std::unique_ptr<DatabaseCursor> inner) : m_inner(std::move(inner)) {}
        Status Next(DataStream& key, DataStream& value) override
        {
            return m_steps++ == 0 ? m_inner->Next(key, value) : Status::Failed;
        }

    private:
        std::unique_ptr<DatabaseCursor> m_inner;
        int m_steps{0};
    };
    class Batch : public BerkeleyROBatch
    {
    public:
        using BerkeleyROBatch::BerkeleyROBatch;
        std::unique_ptr<DatabaseCursor> GetNewCursor() override
        {
            return std::make_unique<Cursor>(BerkeleyROBatch::GetNewCursor());
        }
    };

public:
    using BerkeleyRODatabase::BerkeleyRODatabase;
    std::unique_ptr<DatabaseBatch> NewBatch() override { return std::make_unique<Batch>(*this); }
};

TEST_F(StorageMigrationTest, FailedCursorStepChangesNothing)
{
    const fs::path file = m_dir.Path() / "w" / "wallet.dat";
    fs::create_directories(file.parent_path());
    LegacyFileWriter{LegacyFileLayout{}, SampleRecords()}.WriteTo(file);
    const std::string original = ReadFileText(file);
    CWallet wallet{nullptr, "w", std::make_unique<FailingCursorDatabase>(file)};
    bilingual_str error;
    EXPECT_FALSE(wallet.MigrateStorageToSQLite(error));
    EXPECT_EQ(error.untranslated, "Error: Unable to read all records in the database");
    EXPECT_EQ(ReadFileText(file), original);
    EXPECT_EQ(wallet.Database().Format(), "bdb_ro");
}

TEST_F(StorageMigrationTest, FailureAfterTheFileWasSetAsidePutsItBack)
{
    const fs::path file = m_dir.Path() / "w" / "wallet.dat";
    auto wallet = LegacyWallet("w", file, SampleRecords());
    const std::string original = ReadFileText(file);
    // The wallets directory is now a plain file: no new database can be made.
    const fs::path not_a_dir = m_dir.Path() / "not_a_dir";
    {
        std::ofstream{not_a_dir} << "x";
    }
    UseWalletDir(not_a_dir);
    bilingual_str error;
    EXPECT_FALSE(wallet->MigrateStorageToSQLite(error));
    EXPECT_FALSE(error.untranslated.empty());
    EXPECT_EQ(ReadFileText(file), original);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"wallet.dat"});
    // The wallet still reads its legacy records.
    EXPECT_EQ(wallet->Database().Format(), "bdb_ro");
    DataStream value;
    EXPECT_TRUE(wallet->Database().NewBatch()->ReadRaw(
        DataStream{std::span<const uint8_t>{SampleRecords()[1].key}}, value));
    // With a usable directory the same wallet migrates.
    UseWalletDir(m_dir.Path());
    ASSERT_TRUE(wallet->MigrateStorageToSQLite(error)) << error.untranslated;
}

// A file under the name the legacy file is set aside to (one that a killed
// migration set aside, say) is never replaced: the storage migration is
// refused before any change, for a wallet in a folder and for one that is
// a single file.
TEST_F(StorageMigrationTest, AFileUnderTheAsideNameIsNeverReplaced)
{
    for (const std::string name : {"w", "single.dat"}) {
        SCOPED_TRACE(name);
        const fs::path file = name == "w" ? m_dir.Path() / "w" / "wallet.dat" : m_dir.Path() / name;
        auto wallet = LegacyWallet(name, file, SampleRecords());
        const fs::path aside{fs::PathToUtf8(file) + ".migrating"};
        {
            std::ofstream{aside} << "set aside earlier";
        }
        const std::string original = ReadFileText(file);
        bilingual_str error;
        EXPECT_FALSE(wallet->MigrateStorageToSQLite(error));
        EXPECT_EQ(error.untranslated,
                  tinyformat::FormatToString(
                      "Error: Unable to move the legacy wallet file %s aside to %s: File exists",
                      fs::PathToUtf8(file), fs::PathToUtf8(aside)));
        EXPECT_EQ(ReadFileText(file), original);
        EXPECT_EQ(ReadFileText(aside), "set aside earlier");
        EXPECT_EQ(wallet->Database().Format(), "bdb_ro");
    }
}

/** The first page of an SQLite file whose first write was cut short: the
 *  header, then a schema page (a table leaf) with no cell. */
std::string FirstPageWithoutTables()
{
    std::string page(4096, '\0');
    const std::string header{"SQLite format 3\0"
                             "\x10\x00\x01\x01\x00\x40\x20\x20\x00\x00\x00\x01\x00\x00\x00\x01",
                             32};
    page.replace(0, header.size(), header);
    page[0x5f] = '\x01';
    const std::string schema{"\x00\x2e\x63\x01\x0d\x00\x00\x00\x00\x10", 10};
    page.replace(0x60, schema.size(), schema);
    return page;
}

// A migration killed inside the new database's first write left only its
// first page, no table in it: the next look takes the migration back.
TEST_F(StorageMigrationTest, AFirstPageWithoutTablesIsTakenBack)
{
    const fs::path file{m_dir.Path() / "w" / "wallet.dat"};
    const fs::path aside{fs::PathToUtf8(file) + ".migrating"};
    LegacyWallet("w", aside, SampleRecords()).reset();
    const std::string legacy = ReadFileText(aside);
    {
        std::ofstream out{file, std::ios::binary};
        const std::string page{FirstPageWithoutTables()};
        out.write(page.data(), static_cast<std::streamsize>(page.size()));
    }
    ASSERT_TRUE(IsSQLiteFileWithoutTables(file));
    // The migration recorded the legacy file's identity before setting it
    // aside.
    MigrationRecord record;
    record.legacy = *compat::IdentityOfEntry(fs::PathToUtf8(aside));
    ASSERT_TRUE(WriteMigrationRecord(file, record));
    UndoInterruptedMigration("w");
    EXPECT_EQ(ReadFileText(file), legacy);
    EXPECT_FALSE(fs::exists(aside));
}

// A legacy file read, loaded, moved to SQLite and turned into descriptor
// managers whose records the SQLite file holds.
TEST_F(StorageMigrationTest, LegacyFileToDescriptors)
{
    const CKey a = LegacyKey(1), b = LegacyKey(2);
    const CScript multisig = ScriptForMultisig(2, {a.DerivePubKey(), b.DerivePubKey()});
    const fs::path file = m_dir.Path() / "w" / "wallet.dat";
    auto wallet =
        LegacyWallet("w", file,
                     {KeyRecord(a), KeyRecord(b),
                      Record(std::make_pair(DBKeys::CSCRIPT, ScriptIdFromScript(multisig)), multisig)});
    bilingual_str error;
    EXPECT_FALSE(wallet->GetDescriptorsForLegacy(error).has_value());
    EXPECT_NE(error.untranslated.find("Error: Legacy wallet data missing"), std::string::npos);
    {
        LockGuard lock{wallet->m_wallet_mutex};
        LegacyRecordCounts counts;
        ASSERT_EQ(LoadLegacyKeyRecords(wallet.get(), *wallet->Database().NewBatch(), counts), DBErrors::Ok);
        EXPECT_EQ(counts.keys, 2u);
    }
    ASSERT_TRUE(wallet->MigrateStorageToSQLite(error)) << error.untranslated;
    const auto data = wallet->GetDescriptorsForLegacy(error);
    ASSERT_TRUE(data.has_value()) << error.untranslated;
    // Two loose keys and the imported multisig.
    EXPECT_EQ(data->spendable_managers.size(), 3u);
    for (const auto& manager : data->spendable_managers)
        EXPECT_TRUE(manager->HasPrivateKeys());
    wallet.reset();
    const CliResult descriptors = RunSqlite3(
        file,
        "SELECT count(*) FROM main WHERE hex(substr(key, 1, 17)) = hex(X'10') || hex('walletdescriptor');");
    EXPECT_EQ(descriptors.output, "3\n");
}

} // namespace
