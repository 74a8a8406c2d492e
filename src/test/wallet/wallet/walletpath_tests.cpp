#include <wallet/wallet/load.h>

#include <common/options/args.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace wallet;

namespace {

class WalletPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        namespace sfs = std::filesystem;
        sfs::create_directories(Dir() / "sub");
        std::ofstream{Dir() / "plain.dat"} << "x";
        std::ofstream{Dir() / "sub" / "file"} << "x";
        sfs::create_directories(m_dir.Path() / "elsewhere");
        sfs::create_directory_symlink(m_dir.Path() / "elsewhere", Dir() / "linkdir");
        sfs::create_symlink(Dir() / "plain.dat", Dir() / "linkfile");
        gArgs.ForceSetOption("-walletdir", Dir().string());
    }
    void TearDown() override
    {
        gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
    }
    std::filesystem::path Dir() const { return m_dir.Path() / "wallets"; }

    TempLogDir m_dir;
};

TEST_F(WalletPathTest, NameChecks)
{
    const std::string normalize = "Wallet name given as a path must be normalized";
    const std::string relative =
        "Wallet name given as a relative path cannot begin with ./ or ../, for wallets not in "
        "the walletdir, please use an absolute path.";
    const std::string root = "Wallet name cannot be the root path";
    const std::string invalid = "invalid";
    const std::string absolute = (m_dir.Path() / "elsewhere").string();
    struct Case
    {
        std::string name;
        std::string error; // empty: accepted
        std::filesystem::path path;
    };
    const std::vector<Case> cases{
        {"./w", normalize, {}},
        {"a/../b", normalize, {}},
        {"a/./b", normalize, {}},
        {"../w", relative, {}},
        {".", relative, {}},
        {"..", relative, {}},
        {"/", root, {}},
        {"", "", Dir()},
        {"w", "", Dir() / "w"},
        {"sub", "", Dir() / "sub"},
        {"sub/new", "", Dir() / "sub" / "new"},
        {"a//b", "", Dir() / "a//b"},
        {absolute, "", m_dir.Path() / "elsewhere"},
        {"plain.dat", "", Dir() / "plain.dat"},
        {"sub/file", invalid, {}},
        {"linkdir", "", Dir() / "linkdir"},
        {"linkfile", invalid, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        const util::Result<fs::path> result = ResolveWalletPath(c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << util::ResultErrorMessage(result).untranslated;
            EXPECT_EQ(*result, c.path);
            continue;
        }
        ASSERT_FALSE(result);
        const bilingual_str message = util::ResultErrorMessage(result);
        EXPECT_EQ(message.translated, message.untranslated);
        if (c.error != invalid) {
            EXPECT_EQ(message.untranslated, c.error);
        } else {
            EXPECT_EQ(
                message.untranslated,
                "Invalid -wallet path '" + c.name +
                    "'. -wallet path should point to a directory where wallet.dat and "
                    "database/log.?????????? files can be stored, a location where such a directory could be "
                    "created, or (for backwards compatibility) the name of an existing data file in "
                    "-walletdir (" +
                    Dir().string() + ")");
        }
    }
}

TEST_F(WalletPathTest, OpeningARefusedNameIsABadPath)
{
    DatabaseStatus status{DatabaseStatus::Success};
    bilingual_str error;
    EXPECT_EQ(OpenWalletDatabase("../w", DatabaseOptions{}, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::BadPath);
    EXPECT_EQ(error.untranslated.rfind("Wallet name given as a relative path", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "w"));

    // An accepted name opens (here creates) the database at its path.
    DatabaseOptions options;
    options.must_create = true;
    auto db = OpenWalletDatabase("fresh", options, status, error);
    ASSERT_TRUE(db) << error.untranslated;
    EXPECT_EQ(status, DatabaseStatus::Success);
    EXPECT_EQ(db->FilePath(), (Dir() / "fresh" / "wallet.dat").string());
}

} // namespace
