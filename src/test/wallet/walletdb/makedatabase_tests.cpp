#include <wallet/walletdb/walletdb.h>

#include <common/chainparams/chainparams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>

#include <gtest/gtest.h>

#include <fstream>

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

} // namespace
