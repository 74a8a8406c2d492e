#include <wallet/wallet/created_files.h>

#include <test/fixtures/wallet_loader.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

using CreatedFilesTest = LoaderTestBase<1>;

DatabaseOptions NewDatabaseOptions()
{
    DatabaseOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormat::SQLite;
    return options;
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out{path, std::ios::binary};
    out << text;
}

// A failed creation takes away what it made and nothing else: its file
// only while its path still names it, its folders only when they are
// empty; a folder that was there, and whatever someone else put in place
// meanwhile, stay.
TEST_F(CreatedFilesTest, DiscardTakesOnlyWhatTheCreationMade)
{
    struct Case
    {
        const char* what;
        std::string name;
        //! What someone else does once the database was closed.
        std::function<void(const std::filesystem::path& folder)> meanwhile;
        std::set<std::string> left_in_wallets;
    };
    const std::filesystem::path wallets{WalletDir()};
    std::filesystem::create_directory(wallets / "there");
    const std::vector<Case> cases{
        {"nothing else happened", "a/b", [](const std::filesystem::path&) {}, {"there"}},
        {"a folder that was there", "there", [](const std::filesystem::path&) {}, {"there"}},
        {"the file was replaced under its name",
         "c/d",
         [&wallets](const std::filesystem::path& folder) {
             WriteText(wallets / "other", "another's");
             std::filesystem::rename(wallets / "other", folder / "wallet.dat");
         },
         {"c", "there"}},
        {"something else was put in the folder",
         "e",
         [](const std::filesystem::path& folder) { WriteText(folder / "notes", "kept"); },
         {"e", "there"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CreatedWalletFiles made;
        const util::Result<fs::path> folder = made.MakeFolder(wallets / c.name);
        ASSERT_TRUE(folder) << util::ResultErrorMessage(folder).untranslated;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database =
            made.CreateDatabase(*folder, NewDatabaseOptions(), status, error);
        ASSERT_TRUE(database) << error.untranslated;
        ASSERT_TRUE(database->NewBatch()->WriteRaw(Stream("01"), Stream("02"), true));
        database.reset();
        // Still held after the database went: nobody else may open it.
        DatabaseStatus other_status;
        EXPECT_FALSE(OpenSQLiteDatabase(*folder, DatabaseOptions{}, other_status, error));
        c.meanwhile(*folder);
        made.Discard();
        EXPECT_EQ(ListDir(wallets), c.left_in_wallets);
        if (c.name == "c/d") {
            std::ifstream in{*folder / "wallet.dat"};
            const std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
            EXPECT_EQ(text, "another's");
        }
        if (c.name == "there") {
            EXPECT_TRUE(ListDir(wallets / "there").empty());
        }
        std::filesystem::remove_all(wallets / std::filesystem::path{c.name}.begin()->string());
        std::filesystem::create_directory(wallets / "there");
    }
}

// Where a file is there already, the creation neither makes nor holds it,
// so a failed creation leaves it; a second creator of a name whose file a
// creation holds is refused before it writes.
TEST_F(CreatedFilesTest, AnExistingFileIsNeverTheCreationsToRemove)
{
    const std::filesystem::path wallets{WalletDir()};
    std::optional<CreatedWalletFiles> first{std::in_place};
    const util::Result<fs::path> folder = first->MakeFolder(wallets / "w");
    ASSERT_TRUE(folder);
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> held =
        first->CreateDatabase(*folder, NewDatabaseOptions(), status, error);
    ASSERT_TRUE(held) << error.untranslated;

    CreatedWalletFiles second;
    const util::Result<fs::path> again = second.MakeFolder(wallets / "w");
    ASSERT_TRUE(again);
    EXPECT_FALSE(second.CreateDatabase(*again, NewDatabaseOptions(), status, error));
    EXPECT_EQ(status, DatabaseStatus::AlreadyExists);
    EXPECT_EQ(error.untranslated,
              "Failed to create database path '" + (wallets / "w").string() + "'. Database already exists.");
    second.Discard();
    EXPECT_TRUE(std::filesystem::exists(wallets / "w" / "wallet.dat"));

    // Released and holding no wallet, the file is reused by a creation
    // that then fails: the file it did not make stays.
    held.reset();
    first.reset();
    CreatedWalletFiles reuse;
    ASSERT_TRUE(reuse.MakeFolder(wallets / "w"));
    std::unique_ptr<WalletDatabase> reused =
        reuse.CreateDatabase(*folder, NewDatabaseOptions(), status, error);
    ASSERT_TRUE(reused) << error.untranslated;
    reused.reset();
    reuse.Discard();
    EXPECT_EQ(ListDir(wallets / "w"), std::set<std::string>{"wallet.dat"});
}

} // namespace
