#include <common/options/args.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/settings.h>
#include <compat/files.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

constexpr unsigned int ANY{ArgsManager::ANY_VALUE};

void RegisterNetworkOptions(ArgsManager& args)
{
    for (const char* name : {"-regtest", "-signet", "-testnet", "-testnet4", "-chain=<chain>", "-datadir=<dir>",
                             "-blocksdir=<dir>", "-settings=<file>", "-foo"}) {
        args.AddArg(name, "", ANY, OptionsCategory::OPTIONS);
    }
    args.AddArg("-net", "", ANY | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::OPTIONS);
}

// Network choice.

struct ChainCase {
    std::vector<std::string> words;
    std::vector<std::string> default_section; // "name=value" lines; "name" alone is a negation
    std::string name;                         // or the error text
    bool throws;
};

TEST(ChainChoiceTest, Table)
{
    const std::string combination{
        "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."};
    const ChainCase cases[] = {
        {{}, {}, "main", false},
        {{"-regtest"}, {}, "regtest", false},
        {{"-signet"}, {}, "signet", false},
        {{"-testnet"}, {}, "test", false},
        {{"-testnet4"}, {}, "testnet4", false},
        {{"-regtest", "-testnet"},
         {},
         combination + " Given: -regtest on the command line, -testnet on the command line.",
         true},
        {{"-regtest=0", "-testnet"}, {}, "test", false},
        {{"-regtest=abc", "-testnet"}, {}, "test", false},
        {{"-chain=regtest"}, {}, "regtest", false},
        {{"-chain=test"}, {}, "test", false},
        {{"-chain=regtest", "-regtest"},
         {},
         combination + " Given: -regtest on the command line, -chain on the command line.",
         true},
        {{"-chain=foo"}, {}, "foo", false},
        {{"-nochain"}, {}, "0", false},
        {{"-noregtest"}, {"regtest=1"}, "regtest", false},
        {{}, {"regtest=1", "regtest=0"}, "main", false},
        {{}, {"regtest=0", "regtest=1"}, "regtest", false},
        {{}, {"chain=signet"}, "signet", false},
        {{"-testnet"},
         {"regtest=1"},
         combination + " Given: -regtest in the configuration file, -testnet on the command line.",
         true},
    };
    for (const auto& c : cases) {
        TestArgsManager args;
        RegisterNetworkOptions(args);
        std::string error;
        ASSERT_TRUE(args.Parse(c.words, error)) << error;
        for (const std::string& line : c.default_section) {
            const size_t eq{line.find('=')};
            args.m_store.config_sections[""][line.substr(0, eq)].emplace_back(line.substr(eq + 1));
        }
        const std::string label{c.words.empty() ? "<none>" : c.words.front()};
        if (c.throws) {
            try {
                args.GetChainName();
                ADD_FAILURE() << label << ": no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.name) << label;
            }
            EXPECT_THROW(args.GetChainTypeOrThrow(), std::runtime_error);
        } else {
            EXPECT_EQ(args.GetChainName(), c.name) << label;
        }
    }
}

// A -chain in the chosen network's configuration section or in the settings
// file, read once the network is chosen, conflicts with the option that
// chose it: the error names where each was given.
TEST(ChainChoiceTest, TheCombinationErrorNamesWhereEachWasGiven)
{
    const std::string combination{"Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. "
                                  "Can use at most one. Given: "};
    TestArgsManager args;
    RegisterNetworkOptions(args);
    std::string error;
    ASSERT_TRUE(args.Parse({"-regtest"}, error)) << error;
    args.m_store.config_sections["regtest"]["chain"].emplace_back("regtest");
    // Before the section is chosen it takes no part.
    EXPECT_EQ(args.GetChainName(), "regtest");
    args.SelectNetworkSection("regtest");
    try {
        args.GetChainChoice();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), combination +
                                "-regtest on the command line, -chain in the [regtest] section of the "
                                "configuration file.");
    }
    args.m_store.config_sections.clear();
    args.m_store.rw_settings["chain"] = UniValue{"main"};
    try {
        args.GetChainChoice();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), combination + "-regtest on the command line, -chain in the settings file.");
    }
    args.m_store.rw_settings.clear();
    args.m_store.config_sections[""]["signet"].emplace_back("1");
    args.m_store.rw_settings["chain"] = UniValue{"main"};
    ASSERT_TRUE(args.Parse({"-regtest", "-testnet4"}, error)) << error;
    try {
        args.GetChainChoice();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), combination + "-regtest on the command line, -signet in the configuration file, "
                                          "-testnet4 on the command line, -chain in the settings file.");
    }
}

TEST(ChainChoiceTest, UnknownChainAndSections)
{
    TestArgsManager args;
    RegisterNetworkOptions(args);
    std::string error;
    ASSERT_TRUE(args.Parse({"-chain=foo"}, error));
    EXPECT_EQ(std::get<std::string>(args.GetChainChoice()), "foo");
    try {
        args.GetChainTypeOrThrow();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown chain foo.");
    }
    ASSERT_TRUE(args.Parse({"-chain=testnet4"}, error));
    EXPECT_EQ(args.GetChainTypeOrThrow(), ChainType::Testnet4);

    // The network sections take no part in the choice.
    args.m_store.config_sections["main"]["regtest"].emplace_back("1");
    ASSERT_TRUE(args.Parse({}, error));
    EXPECT_EQ(args.GetChainTypeOrThrow(), ChainType::Main);
}

TEST(ChainChoiceTest, UnknownSectionRecords)
{
    TestArgsManager args;
    args.config_section_records = {{"main", "a.conf", 1}, {"foo", "a.conf", 3}, {"test", "b.conf", 2},
                                   {"testnet", "b.conf", 5}, {"regtest", "b.conf", 7}};
    const auto unknown{args.GetUnknownSections()};
    ASSERT_EQ(unknown.size(), 2U);
    EXPECT_EQ(unknown.front().name, "foo");
    EXPECT_EQ(unknown.front().file, "a.conf");
    EXPECT_EQ(unknown.front().line, 3);
    EXPECT_EQ(unknown.back().name, "testnet");
}

TEST(ChainChoiceTest, DefaultSectionOnlyOptions)
{
    TestArgsManager args;
    RegisterNetworkOptions(args);
    args.m_store.config_sections[""]["net"].emplace_back("1");
    args.m_store.config_sections[""]["foo"].emplace_back("1");
    EXPECT_TRUE(args.GetDefaultSectionOnlyOptions().empty());
    args.SelectNetworkSection("regtest");
    EXPECT_EQ(args.GetDefaultSectionOnlyOptions(), (std::set<std::string>{"-net"}));
    args.SelectNetworkSection("main");
    EXPECT_TRUE(args.GetDefaultSectionOnlyOptions().empty());
    args.SelectNetworkSection("regtest");
    args.m_store.config_sections["regtest"]["net"].emplace_back("2");
    EXPECT_TRUE(args.GetDefaultSectionOnlyOptions().empty());
}

TEST(ConfigPathTest, StoredOnce)
{
    TestArgsManager args;
    args.SetConfigFilePath("/x/zarnock.conf");
    EXPECT_EQ(args.GetConfigFilePath(), fs::path{"/x/zarnock.conf"});
    EXPECT_DEATH(args.SetConfigFilePath("/y"), "!m_config_path");
    TestArgsManager empty;
    EXPECT_DEATH(empty.GetConfigFilePath(), "m_config_path");
}

// Directories.

class DataDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterNetworkOptions(args);
        // The default data directory lies in a folder of this test.
        const char* old{std::getenv("XDG_DATA_HOME")};
        if (old) m_old_xdg = old;
        setenv("XDG_DATA_HOME", (dir.Path() / "xdg").c_str(), 1);
        SelectBaseChainParams(ChainType::Main);
    }
    void TearDown() override
    {
        if (m_old_xdg) {
            setenv("XDG_DATA_HOME", m_old_xdg->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
    }

    void Parse(const std::vector<std::string>& words)
    {
        std::string error;
        ASSERT_TRUE(args.Parse(words, error)) << error;
        args.ResetDataDirCache();
    }

    TempLogDir dir;
    TestArgsManager args;
    std::optional<std::string> m_old_xdg;
};

TEST_F(DataDirTest, DefaultFolder)
{
    Parse({});
    EXPECT_EQ(DefaultDataDirectory(), dir.Path() / "xdg" / "Vornalith");
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "xdg"));
    EXPECT_EQ(args.GetBaseDataDir(), dir.Path() / "xdg" / "Vornalith");
    EXPECT_EQ(args.GetNetworkDataDir(), dir.Path() / "xdg" / "Vornalith");
    SelectBaseChainParams(ChainType::Regtest);
    args.ResetDataDirCache();
    EXPECT_EQ(args.GetNetworkDataDir(), dir.Path() / "xdg" / "Vornalith" / "regtest");
    // No data directory is created by the lookups.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "xdg" / "Vornalith"));
    EXPECT_TRUE(DataDirOptionIsValid(args));
}

TEST_F(DataDirTest, UnusableUserFolderGivesNoDataDirectory)
{
    // The folder cannot be created below a regular file; a relative home
    // folder would be made, and looked for, wherever the process runs.
    const fs::path file{WriteTextFile(dir.Path(), "file", "x")};
    const char* old_home{std::getenv("HOME")};
    const std::optional<std::string> kept_home{old_home ? std::optional<std::string>{old_home}
                                                        : std::nullopt};
    const std::string below_file{fs::PathToUtf8(file / "data")};
    const struct
    {
        std::optional<std::string> xdg;
        std::string home;
        std::string why;
    } rows[]{
        {below_file, "/", "Creating the user data folder " + below_file + " failed (Not a directory (20))"},
        {std::nullopt, "rel/dir",
         "The user data folder rel/dir/.local/share is not an absolute path (HOME names a relative folder)"},
    };
    for (const auto& row : rows) {
        if (row.xdg) {
            setenv("XDG_DATA_HOME", row.xdg->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        setenv("HOME", row.home.c_str(), 1);
        LogCapture log;
        Parse({});
        std::string why;
        EXPECT_EQ(DefaultDataDirectory(&why), fs::path{}) << row.home;
        EXPECT_EQ(why, row.why);
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::string>{"[error] " + row.why + ", could not obtain requested path.\n"}));
        // The start is refused with what was tried and the way out, not
        // with a relative data directory.
        EXPECT_FALSE(DataDirOptionIsValid(args));
        EXPECT_EQ(DataDirOptionError(args).untranslated,
                  "No data directory was given and the default one cannot be used: " + row.why +
                      ". Give one with -datadir=<dir>.");
        EXPECT_EQ(args.GetBaseDataDir(), fs::path{});
        // A -datadir given is used as before.
        Parse({"-datadir=" + fs::PathToUtf8(dir.Path())});
        EXPECT_TRUE(DataDirOptionIsValid(args));
        EXPECT_EQ(args.GetBaseDataDir(), dir.Path());
    }
    EXPECT_FALSE(fs::exists(fs::path{"rel"}));
    if (kept_home) {
        setenv("HOME", kept_home->c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

TEST_F(DataDirTest, DataDirOption)
{
    const fs::path data{dir.Path() / "data"};
    std::filesystem::create_directory(data);
    Parse({"-datadir=" + data.string() + "/"});
    EXPECT_EQ(args.GetBaseDataDir(), data);
    EXPECT_TRUE(DataDirOptionIsValid(args));
    SelectBaseChainParams(ChainType::Testnet);
    EXPECT_EQ(args.GetNetworkDataDir(), data / "testnet3");

    // A file is no data directory, on every call.
    const fs::path file{WriteTextFile(dir.Path(), "file", "x")};
    Parse({"-datadir=" + file.string()});
    EXPECT_TRUE(args.GetNetworkDataDir().empty());
    EXPECT_TRUE(args.GetNetworkDataDir().empty());
    EXPECT_TRUE(args.GetBaseDataDir().empty());
    EXPECT_FALSE(DataDirOptionIsValid(args));

    // Once the directory exists, the next call finds it.
    const fs::path later{dir.Path() / "later"};
    Parse({"-datadir=" + later.string()});
    EXPECT_TRUE(args.GetBaseDataDir().empty());
    std::filesystem::create_directory(later);
    EXPECT_EQ(args.GetBaseDataDir(), later);
}

TEST_F(DataDirTest, DataDirOptionErrorTellsAFileFromAMissingFolder)
{
    // Something other than a folder stands there: it is said to be no
    // directory, with the text as given (a relative one too).
    const fs::path file{WriteTextFile(dir.Path(), "file", "x")};
    Parse({"-datadir=" + file.string()});
    EXPECT_TRUE(DataDirOptionNamesNonDirectory(args));
    EXPECT_EQ(DataDirOptionError(args).untranslated,
              "Specified data directory \"" + file.string() + "\" is not a directory.");
    std::filesystem::create_symlink(file, dir.Path() / "link");
    Parse({"-datadir=" + (dir.Path() / "link").string()});
    EXPECT_EQ(DataDirOptionError(args).untranslated,
              "Specified data directory \"" + (dir.Path() / "link").string() + "\" is not a directory.");

    // Nothing there, a text that names no path, or a path the system cannot
    // look up: it does not exist.
    for (const std::string& text :
         {(dir.Path() / "missing").string(), (file / "below").string(), std::string{"\xff"}}) {
        Parse({"-datadir=" + text});
        EXPECT_FALSE(DataDirOptionNamesNonDirectory(args)) << text;
        EXPECT_EQ(DataDirOptionError(args).untranslated,
                  "Specified data directory \"" + text + "\" does not exist.");
    }
}

TEST_F(DataDirTest, DataDirTextThatNamesNoPath)
{
    // From the command line...
    Parse({"-datadir=\xff"});
    EXPECT_TRUE(args.IsPathOptionUnusable("-datadir"));
    EXPECT_TRUE(args.GetPathOption("-datadir").empty());
    EXPECT_TRUE(args.GetBaseDataDir().empty());
    EXPECT_TRUE(args.GetNetworkDataDir().empty());
    EXPECT_FALSE(DataDirOptionIsValid(args));

    // ...and from the configuration file: never the default folder.
    Parse({});
    EXPECT_FALSE(args.IsPathOptionUnusable("-datadir"));
    ASSERT_TRUE(args.ReadConfigText("datadir=/x/\xed\xa0\x80\n"));
    args.ResetDataDirCache();
    EXPECT_TRUE(args.IsPathOptionUnusable("-datadir"));
    EXPECT_TRUE(args.GetBaseDataDir().empty());
    EXPECT_FALSE(DataDirOptionIsValid(args));
}

TEST_F(DataDirTest, DirectoryTheSystemCannotLookUp)
{
    // A loop of links: looking below it fails with a loop error.
    std::filesystem::create_directory_symlink(dir.Path() / "loop_b", dir.Path() / "loop_a");
    std::filesystem::create_directory_symlink(dir.Path() / "loop_a", dir.Path() / "loop_b");
    const std::vector<std::string> texts{
        std::string(300, 'd'),                          // a name longer than any file name
        (dir.Path() / std::string(5000, 'd')).string(), // longer than any path
        (dir.Path() / "loop_a" / "data").string(),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        Parse({"-datadir=" + text, "-blocksdir=" + text});
        EXPECT_FALSE(args.IsPathOptionUnusable("-datadir"));
        EXPECT_TRUE(args.GetBaseDataDir().empty());
        EXPECT_TRUE(args.GetNetworkDataDir().empty());
        EXPECT_FALSE(DataDirOptionIsValid(args));
        EXPECT_TRUE(args.GetBlocksDir().empty());
    }
}

TEST_F(DataDirTest, CacheLastsUntilReset)
{
    const fs::path a{dir.Path() / "a"};
    const fs::path b{dir.Path() / "b"};
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    Parse({"-datadir=" + a.string()});
    EXPECT_EQ(args.GetBaseDataDir(), a);
    std::string error;
    ASSERT_TRUE(args.Parse({"-datadir=" + b.string()}, error));
    EXPECT_EQ(args.GetBaseDataDir(), a);
    args.ResetDataDirCache();
    EXPECT_EQ(args.GetBaseDataDir(), b);
}

TEST_F(DataDirTest, BlocksDir)
{
    const fs::path data{dir.Path() / "data"};
    std::filesystem::create_directory(data);
    Parse({"-datadir=" + data.string()});
    EXPECT_EQ(args.GetBlocksDir(), data / "blocks");
    EXPECT_TRUE(std::filesystem::is_directory(data / "blocks"));

    SelectBaseChainParams(ChainType::Regtest);
    args.ResetDataDirCache();
    EXPECT_EQ(args.GetBlocksDir(), data / "regtest" / "blocks");
    EXPECT_TRUE(std::filesystem::is_directory(data / "regtest" / "blocks"));

    const fs::path blocks{dir.Path() / "blocks_elsewhere"};
    std::filesystem::create_directory(blocks);
    Parse({"-datadir=" + data.string(), "-blocksdir=" + blocks.string()});
    // The path alone first: no folder is made on the way to it.
    EXPECT_EQ(args.BlocksDirPath(), blocks / "regtest" / "blocks");
    EXPECT_FALSE(std::filesystem::exists(blocks / "regtest"));
    EXPECT_EQ(args.GetBlocksDir(), blocks / "regtest" / "blocks");
    EXPECT_TRUE(std::filesystem::is_directory(blocks / "regtest" / "blocks"));
    EXPECT_EQ(args.BlocksDirPath(), blocks / "regtest" / "blocks");

    Parse({"-blocksdir=" + (dir.Path() / "missing").string()});
    EXPECT_TRUE(args.BlocksDirPath().empty());
    EXPECT_TRUE(args.GetBlocksDir().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing"));
    Parse({"-blocksdir="});
    EXPECT_THROW(args.GetBlocksDir(), std::filesystem::filesystem_error);
    Parse({"-noblocksdir"});
    EXPECT_THROW(args.GetBlocksDir(), std::filesystem::filesystem_error);
}

// Settings file.

TEST_F(DataDirTest, SettingsPaths)
{
    Parse({"-datadir=" + dir.Path().string()});
    SelectBaseChainParams(ChainType::Regtest);
    fs::path path;
    ASSERT_TRUE(args.ResolveSettingsPath(&path));
    EXPECT_EQ(path, dir.Path() / "regtest" / "settings.json");
    ASSERT_TRUE(args.ResolveSettingsPath(&path, /*temp=*/true));
    EXPECT_EQ(path, dir.Path() / "regtest" / "settings.json.tmp");
    ASSERT_TRUE(args.ResolveSettingsPath(&path, /*temp=*/true, /*backup=*/true));
    EXPECT_EQ(path, dir.Path() / "regtest" / "settings.json.bak.tmp");
    ASSERT_TRUE(args.ResolveSettingsPath(&path, /*temp=*/false, /*backup=*/true));
    EXPECT_EQ(path, dir.Path() / "regtest" / "settings.json.bak");
    EXPECT_TRUE(args.ResolveSettingsPath());

    Parse({"-datadir=" + dir.Path().string(), "-settings=my.json"});
    ASSERT_TRUE(args.ResolveSettingsPath(&path));
    EXPECT_EQ(path, dir.Path() / "regtest" / "my.json");
    Parse({"-datadir=" + dir.Path().string(), "-settings=/abs/s.json"});
    ASSERT_TRUE(args.ResolveSettingsPath(&path));
    EXPECT_EQ(path, fs::path{"/abs/s.json"});

    Parse({"-datadir=" + dir.Path().string(), "-nosettings"});
    EXPECT_FALSE(args.ResolveSettingsPath(&path));
    EXPECT_TRUE(args.ReadSettingsFile());
    try {
        args.SaveSettingsFile();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempt to write settings file when dynamic settings are disabled.");
    }
}

TEST_F(DataDirTest, SettingsFileRoundTrip)
{
    Parse({"-datadir=" + dir.Path().string()});
    const fs::path path{WriteTextFile(dir.Path(), "settings.json", R"({"foo": "a", "mystery": [1, 2], "_warning_": "w"})")};
    LogCapture log;
    std::vector<std::string> errors;
    ASSERT_TRUE(args.ReadSettingsFile(&errors));
    EXPECT_TRUE(errors.empty());
    // An unknown name that is no slip of an option's is named by its length.
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"[warning] Ignoring unknown rw_settings value <7 characters>\n"}));
    EXPECT_EQ(args.m_store.rw_settings.size(), 2U);
    EXPECT_EQ(args.GetStringOption("-foo", ""), "a");

    args.m_store.rw_settings["foo"] = UniValue{"b"};
    ASSERT_TRUE(args.SaveSettingsFile(&errors));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "settings.json.tmp"));
    EXPECT_EQ(ReadFileText(path),
              "{\n"
              "    \"_warning_\": \"This file is automatically generated and updated by Vornalith. Please do not edit "
              "this file while the node is running, as any changes might be ignored or overwritten.\",\n"
              "    \"foo\": \"b\",\n"
              "    \"mystery\": [\n"
              "        1,\n"
              "        2\n"
              "    ]\n"
              "}\n");

    ASSERT_TRUE(args.SaveSettingsFile(&errors, /*backup=*/true));
    EXPECT_EQ(ReadFileText(dir.Path() / "settings.json.bak"), ReadFileText(path));
}

// A member is read by its option's own name only: negated or with a
// network's prefix it has no effect, and is warned of as unknown.
TEST_F(DataDirTest, SettingsMembersNegatedOrPrefixedAreUnknown)
{
    Parse({"-datadir=" + dir.Path().string()});
    WriteTextFile(dir.Path(), "settings.json", R"({"nofoo": "Hx9Kq2WvZp", "regtest.foo": "a", "foo": "b"})");
    LogCapture log;
    std::vector<std::string> errors;
    ASSERT_TRUE(args.ReadSettingsFile(&errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"[warning] Ignoring unknown rw_settings value nofoo\n",
                                        "[warning] Ignoring unknown rw_settings value regtest.foo\n"}));
    EXPECT_EQ(args.GetStringOption("-foo", ""), "b");
}

TEST_F(DataDirTest, SettingsReadErrors)
{
    Parse({"-datadir=" + dir.Path().string()});
    const fs::path path{WriteTextFile(dir.Path(), "settings.json", "[]")};
    args.m_store.rw_settings["foo"] = UniValue{"stale"};
    std::vector<std::string> errors;
    EXPECT_FALSE(args.ReadSettingsFile(&errors));
    EXPECT_EQ(errors, (std::vector<std::string>{"Settings file " + path.string() +
                                                " is not a settings file (it holds a JSON array, not a JSON "
                                                "object) and is left as it is; choose another path with "
                                                "-settings=<file>."}));
    EXPECT_TRUE(args.m_store.rw_settings.empty());

    // Without an error list the texts become warnings.
    LogCapture log;
    WriteTextFile(dir.Path(), "settings.json", R"({"a": 1, "a": 2})");
    EXPECT_FALSE(args.ReadSettingsFile());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"[warning] Found duplicate key a in settings file " + path.string() +
                                        ". Correct or remove one of those members, or remove the file, which "
                                        "will reset settings to default values.\n"}));
}

//! The temporary files that saving the settings left beside `dir`'s
//! settings file.
std::vector<std::string> LeftTemporaries(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name{entry.path().filename().string()};
        if (name.starts_with("settings.json.tmp")) names.push_back(name);
    }
    return names;
}

TEST_F(DataDirTest, SettingsSaveKeepsOldFileOnFailedWrite)
{
    Parse({"-datadir=" + dir.Path().string()});
    const std::string old_text{R"({"foo": "old"})"};
    const fs::path path{WriteTextFile(dir.Path(), "settings.json", old_text)};
    args.m_store.rw_settings["foo"] = UniValue{std::string(4096, 'n')};
    std::vector<std::string> errors;
    {
        // The temporary file cannot grow beyond 100 bytes: nothing may
        // replace the settings file, and the failure must be reported.
        FileSizeLimit limit{100};
        EXPECT_FALSE(args.SaveSettingsFile(&errors));
    }
    ASSERT_EQ(errors.size(), 1U);
    // The settings file is named, not its temporary file, with the cause.
    EXPECT_EQ(errors[0], "Error: Unable to write settings file " + path.string() + ": File too large (27)");
    EXPECT_EQ(ReadFileText(path), old_text);
    EXPECT_TRUE(LeftTemporaries(dir.Path()).empty());
}

TEST_F(DataDirTest, SettingsSaveRenameFailure)
{
    Parse({"-datadir=" + dir.Path().string()});
    // A non-empty directory cannot be replaced by a file.
    WriteTextFile(dir.Path(), "settings.json/keep", "x");
    std::vector<std::string> errors;
    EXPECT_FALSE(args.SaveSettingsFile(&errors));
    ASSERT_EQ(errors.size(), 1U);
    const std::string prefix{"Failed renaming settings file " + (dir.Path() / "settings.json.tmp.").string()};
    const std::string suffix{" to " + (dir.Path() / "settings.json").string() + ": Is a directory (21)\n"};
    EXPECT_TRUE(errors[0].starts_with(prefix) && errors[0].ends_with(suffix)) << errors[0];
    EXPECT_TRUE(LeftTemporaries(dir.Path()).empty());
}

TEST_F(DataDirTest, SettingsTemporaryNamesDifferPerWrite)
{
    Parse({"-datadir=" + dir.Path().string()});
    // A file standing at the plain temporary name, as another process
    // writing at the same moment would leave it, is neither used nor
    // removed.
    const fs::path foreign{WriteTextFile(dir.Path(), "settings.json.tmp", "another writer")};
    args.m_store.rw_settings["foo"] = UniValue{"mine"};
    ASSERT_TRUE(args.SaveSettingsFile());
    EXPECT_EQ(ReadFileText(foreign), "another writer");
    std::map<std::string, UniValue> read;
    std::vector<std::string> errors;
    ASSERT_TRUE(common::ReadSettingsJson(dir.Path() / "settings.json", read, errors));
    EXPECT_EQ(read.at("foo").get_str(), "mine");
    EXPECT_EQ(LeftTemporaries(dir.Path()), (std::vector<std::string>{"settings.json.tmp"}));
}

//! The names in `dir` that start with `prefix`, sorted.
std::vector<std::string> NamesStartingWith(const std::filesystem::path& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name{entry.path().filename().string()};
        if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DataDirTest, SettingsSaveRefusesALinkToAFile)
{
    Parse({"-datadir=" + dir.Path().string()});
    // The user keeps a file elsewhere and links it in: absolutely,
    // relatively from the link's folder, and through a second link. A save
    // would replace that file whole, so it is refused, and the link and the
    // file stay as they are.
    const fs::path elsewhere{dir.Path() / "elsewhere"};
    const std::string text{R"({"foo": "old"})"};
    const fs::path real{WriteTextFile(elsewhere, "real.json", text)};
    const fs::path middle{elsewhere / "middle.json"};
    std::filesystem::create_symlink(real, middle);
    const fs::path settings{dir.Path() / "settings.json"};
    const std::vector<std::pair<std::string, std::filesystem::path>> links{
        {"absolute", real},
        {"relative", std::filesystem::path{"elsewhere"} / "real.json"},
        {"chained", middle},
    };
    const auto refusal{[&](const fs::path& link) {
        return "Error: Unable to write settings file " + link.string() + ": it is a symbolic link to '" +
               real.string() +
               "', and the node writes its settings into a file of its own, never through a link; both are "
               "left as they are. Remove the link (what it leads to is kept); if the file it leads to holds "
               "this node's settings (the node wrote it), move that file to '" +
               link.string() + "' in place of the link.";
    }};
    for (const auto& [kind, link] : links) {
        std::filesystem::remove(settings);
        std::filesystem::create_symlink(link, settings);
        args.m_store.rw_settings["foo"] = UniValue{"new " + kind};
        std::vector<std::string> errors;
        EXPECT_FALSE(args.SaveSettingsFile(&errors)) << kind;
        EXPECT_EQ(errors, (std::vector<std::string>{refusal(settings)})) << kind;
        ASSERT_TRUE(std::filesystem::is_symlink(settings)) << kind;
        EXPECT_EQ(std::filesystem::read_symlink(settings), link) << kind;
        EXPECT_EQ(ReadFileText(real), text) << kind;
        EXPECT_EQ(NamesStartingWith(dir.Path(), "settings.json"),
                  (std::vector<std::string>{"settings.json"}));
        EXPECT_EQ(NamesStartingWith(elsewhere, "real.json"), (std::vector<std::string>{"real.json"}));
    }

    // The backup copy's name is judged the same way.
    std::filesystem::remove(settings);
    const fs::path backup{dir.Path() / "settings.json.bak"};
    std::filesystem::create_symlink(real, backup);
    std::vector<std::string> errors;
    EXPECT_FALSE(args.SaveSettingsFile(&errors, /*backup=*/true));
    EXPECT_EQ(errors, (std::vector<std::string>{refusal(backup)}));
    EXPECT_TRUE(std::filesystem::is_symlink(backup));
    EXPECT_EQ(ReadFileText(real), text);
}

TEST_F(DataDirTest, SettingsSaveRefusesALinkToNoFile)
{
    Parse({"-datadir=" + dir.Path().string()});
    // The file the link leads to is gone (or on a disk not mounted): the
    // node neither replaces the link nor creates a file there.
    const fs::path missing{dir.Path() / "unmounted" / "settings.json"};
    const fs::path settings{dir.Path() / "settings.json"};
    std::filesystem::create_symlink(missing, settings);
    args.m_store.rw_settings["foo"] = UniValue{"new"};
    std::vector<std::string> errors;
    EXPECT_FALSE(args.SaveSettingsFile(&errors));
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  "Error: Unable to write settings file " + settings.string() + ": it is a link to " +
                  missing.string() +
                  ", which does not exist. Restore the file the link leads to, or remove the link, which "
                  "will reset settings to default values."}));
    EXPECT_TRUE(std::filesystem::is_symlink(settings));
    EXPECT_EQ(std::filesystem::read_symlink(settings), missing);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "unmounted"));
    EXPECT_EQ(NamesStartingWith(dir.Path(), "settings.json"), (std::vector<std::string>{"settings.json"}));
}

// A pipe or a device at the settings file, or where its link leads (a link
// to /dev/null, say), is not replaced by a save: the save is refused.
TEST_F(DataDirTest, SettingsSaveRefusesAPipeOrADevice)
{
    Parse({"-datadir=" + dir.Path().string()});
    const fs::path settings{dir.Path() / "settings.json"};
    const fs::path fifo{dir.Path() / "fifo"};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A device of the test's own (the null device's numbers): never one of
    // the system's, which a save that went wrong would replace.
    const fs::path device{dir.Path() / "null"};
    std::vector<std::pair<std::string, fs::path>> cases{{"a pipe", settings}, {"a link to a pipe", fifo}};
    if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        cases.emplace_back("a link to a device", device);
    args.m_store.rw_settings["foo"] = UniValue{"new"};
    for (const auto& [made, target] : cases) {
        if (made == "a pipe") {
            ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0) << made;
        } else {
            std::filesystem::create_symlink(target, settings);
        }
        std::vector<std::string> errors;
        EXPECT_FALSE(args.SaveSettingsFile(&errors)) << made;
        EXPECT_EQ(errors,
                  (std::vector<std::string>{
                      "Error: Unable to write settings file " + settings.string() + ": " + target.string() +
                      " is not a regular file (a pipe or a device) and is left as it is. Put the settings "
                      "file itself there, or remove it, which will reset settings to default values."}))
            << made;
        EXPECT_FALSE(std::filesystem::is_regular_file(target)) << made;
        EXPECT_EQ(NamesStartingWith(dir.Path(), "settings.json"), (std::vector<std::string>{"settings.json"}))
            << made;
        std::filesystem::remove(settings);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(cases.size() < 3 || std::filesystem::is_character_file(device));
}

// A pipe put at the settings file after the save looked and before its
// file goes in is not replaced either: the save is refused in the same
// words, and no temporary file stays. (A link to a file is refused before.)
TEST_F(DataDirTest, SettingsSaveRefusesAPipePutThereDuringTheSave)
{
    Parse({"-datadir=" + dir.Path().string()});
    const fs::path settings{dir.Path() / "settings.json"};
    const fs::path real{dir.Path() / "kept.json"};
    args.m_store.rw_settings["foo"] = UniValue{"new"};
    for (const bool linked : {false}) {
        const fs::path target{linked ? real : settings};
        if (linked) std::filesystem::create_symlink(real, settings);
        std::ofstream{target} << "{}\n";
        // The earlier file stays open, so that the pipe cannot take over
        // its inode number and pass for the file the save judged.
        const int earlier{open(target.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(earlier, 0);
        int steps{0};
        compat::SetInstallFileHook([&](const std::string&) {
            if (steps++ > 0) return;
            std::filesystem::remove(target);
            ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        });
        std::vector<std::string> errors;
        const bool saved{args.SaveSettingsFile(&errors)};
        compat::SetInstallFileHook({});
        close(earlier);
        EXPECT_FALSE(saved) << linked;
        EXPECT_EQ(errors, (std::vector<std::string>{"Error: Unable to write settings file " +
                                                    settings.string() + ": what was at " + target.string() +
                                                    " changed while it was written; nothing was removed. Try "
                                                    "again."}))
            << linked;
        EXPECT_TRUE(std::filesystem::is_fifo(target)) << linked;
        EXPECT_EQ(NamesStartingWith(dir.Path(), "settings.json"), (std::vector<std::string>{"settings.json"}))
            << linked;
        EXPECT_EQ(NamesStartingWith(dir.Path(), "kept.json"),
                  linked ? std::vector<std::string>{"kept.json"} : std::vector<std::string>{})
            << linked;
        std::filesystem::remove(target);
        std::filesystem::remove(settings);
    }
}

// A user's file that another program exchanges in while the pinned settings
// file is saved, after the save judged what it replaces and before its file
// goes in: at every name the save has made in the folder by then (as a
// program racing it finds them), or at the settings file itself. The user's
// file is never written into, put in as the settings file nor removed, and
// the node's settings file is replaced only where it is the one judged.
TEST_F(DataDirTest, SettingsSaveLeavesAUsersFileExchangedInDuringTheSave)
{
    Parse({"-datadir=" + dir.Path().string()});
    const fs::path settings{dir.Path() / "settings.json"};
    const fs::path user{dir.Path() / "user" / "u"};
    const fs::path witness{dir.Path() / "user" / "witness"};
    const std::string old_text{R"({"foo": "old"})"};
    const std::string users_text{"{\"user\": 1}\n"};
    const std::string changed{"Error: Unable to write settings file " + settings.string() + ": what was at " +
                              settings.string() +
                              " changed while it was written; nothing was removed. Try again."};
    const auto links_of = [](const fs::path& path) {
        struct stat status
        {
        };
        return stat(path.c_str(), &status) == 0 ? status.st_nlink : 0;
    };
    struct Case
    {
        std::string what;
        bool settings_there; //!< a settings file was there at start
        bool at_settings;    //!< exchanged at the settings file, else at each other name the save made
        bool removed;        //!< the settings file removed meanwhile as well
    };
    for (const Case& c : std::vector<Case>{
             {"at the names made by a save over the settings file", true, false, false},
             {"at the names made by a save, the settings file removed meanwhile", true, false, true},
             {"at the names made by the first save", false, false, false},
             {"at the settings file itself", true, true, false}}) {
        for (const std::string& name : NamesStartingWith(dir.Path(), "settings.json"))
            std::filesystem::remove(dir.Path() / name);
        std::filesystem::remove_all(user.parent_path());
        if (c.settings_there) WriteTextFile(dir.Path(), "settings.json", old_text);
        WriteTextFile(user.parent_path(), "u", users_text);
        ASSERT_EQ(link(user.c_str(), witness.c_str()), 0) << c.what;
        const std::optional<compat::FileIdentity> users{compat::IdentityOfEntry(fs::PathToUtf8(user))};
        ASSERT_TRUE(args.ReadSettingsFile()) << c.what;
        args.PinSettingsFile(settings);
        const std::optional<compat::FileIdentity> old{compat::IdentityOfEntry(fs::PathToUtf8(settings))};
        args.m_store.rw_settings["foo"] = UniValue{"new"};

        // The names the save had made beside the settings file at its install.
        std::vector<std::string> made;
        bool exchanged{false};
        compat::SetInstallFileHook([&](const std::string&) {
            if (exchanged) return;
            exchanged = true;
            if (c.removed) std::filesystem::remove(settings);
            if (c.at_settings) {
                ASSERT_EQ(renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, settings.c_str(), RENAME_EXCHANGE), 0);
                return;
            }
            for (const std::string& name : NamesStartingWith(dir.Path(), "settings.json.")) {
                made.push_back(name);
                ASSERT_EQ(
                    renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, (dir.Path() / name).c_str(), RENAME_EXCHANGE),
                    0);
            }
        });
        std::vector<std::string> errors;
        const bool saved{args.SaveSettingsFile(&errors)};
        compat::SetInstallFileHook({});

        // The user's file keeps its bytes and both its links.
        EXPECT_EQ(links_of(witness), 2U) << c.what;
        EXPECT_EQ(ReadFileText(witness), users_text) << c.what;
        if (!c.settings_there) {
            // The first save makes no name but the settings file's own.
            EXPECT_TRUE(made.empty()) << c.what;
            EXPECT_TRUE(saved) << c.what;
            EXPECT_TRUE(errors.empty()) << c.what;
            EXPECT_NE(ReadFileText(settings).find("\"foo\": \"new\""), std::string::npos) << c.what;
            EXPECT_EQ(compat::IdentityOfEntry(fs::PathToUtf8(user)), users) << c.what;
            EXPECT_EQ(NamesStartingWith(dir.Path(), "settings.json"),
                      (std::vector<std::string>{"settings.json"}))
                << c.what;
            continue;
        }
        EXPECT_FALSE(saved) << c.what;
        EXPECT_EQ(errors, (std::vector<std::string>{changed})) << c.what;
        if (c.at_settings) {
            // The user's file stays at the name it was given, the node's old
            // file where the exchange put it.
            EXPECT_EQ(compat::IdentityOfEntry(fs::PathToUtf8(settings)), users) << c.what;
            EXPECT_EQ(ReadFileText(user), old_text) << c.what;
            EXPECT_EQ(NamesStartingWith(dir.Path(), "settings.json"),
                      (std::vector<std::string>{"settings.json"}))
                << c.what;
        } else {
            // The settings file is the node's old one (or stays removed);
            // the user's file stays under the name it was exchanged in at.
            if (c.removed) {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(settings))) << c.what;
            } else {
                EXPECT_EQ(compat::IdentityOfEntry(fs::PathToUtf8(settings)), old) << c.what;
                EXPECT_EQ(ReadFileText(settings), old_text) << c.what;
            }
            ASSERT_EQ(made.size(), 1U) << c.what;
            EXPECT_EQ(compat::IdentityOfEntry(fs::PathToUtf8(dir.Path() / made[0])), users) << c.what;
        }
    }
}

// Base chain parameters.

TEST(BaseChainParamsTest, Table)
{
    struct Case {
        ChainType chain;
        uint16_t port;
        std::string dir;
    };
    const Case cases[] = {
        {ChainType::Main, 19332, ""},           {ChainType::Testnet, 18332, "testnet3"},
        {ChainType::Signet, 38332, "signet"},   {ChainType::Regtest, 18443, "regtest"},
        {ChainType::Testnet4, 48332, "testnet4"},
    };
    for (const auto& c : cases) {
        const auto params{MakeBaseChainParams(c.chain)};
        EXPECT_EQ(params->rpc_port, c.port);
        EXPECT_EQ(params->data_dir, c.dir);
    }
    EXPECT_DEATH(MakeBaseChainParams(static_cast<ChainType>(7)), "false");
}

TEST(BaseChainParamsDeathTest, NothingSelected)
{
    // A fresh process has no selection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetBaseChainParams(), "globalChainBaseParams");
}

TEST(BaseChainParamsTest, SelectionSetsNetworkSection)
{
    gArgs.AddArg("-netonly", "", ANY | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::OPTIONS);
    ASSERT_TRUE(gArgs.ReadConfigText("netonly=1\n"));
    SelectBaseChainParams(ChainType::Testnet);
    EXPECT_EQ(GetBaseChainParams().rpc_port, 18332);
    EXPECT_EQ(GetBaseChainParams().data_dir, "testnet3");
    // The test section applies: the default-section value is ignored.
    EXPECT_FALSE(gArgs.IsOptionSet("-netonly"));
    EXPECT_EQ(gArgs.GetDefaultSectionOnlyOptions(), (std::set<std::string>{"-netonly"}));
    SelectBaseChainParams(ChainType::Main);
    EXPECT_TRUE(gArgs.IsOptionSet("-netonly"));
    EXPECT_TRUE(gArgs.GetDefaultSectionOnlyOptions().empty());
    gArgs.ClearOptions();
}

} // namespace
