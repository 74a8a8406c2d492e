#include <common/startup/init.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace sfs = std::filesystem;
using common::ConfigErrorKind;

const std::string HINT{
    "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error."};

//! The start-up stage over the process registry, in a temporary directory
//! that also stands in for the user's data folder.
class InitConfigTest : public testing::Test
{
protected:
    TempLogDir m_tmp;
    LogCapture m_log;
    std::optional<std::string> m_old_xdg;

    void SetUp() override
    {
        if (const char* xdg{std::getenv("XDG_DATA_HOME")}) m_old_xdg = xdg;
        setenv("XDG_DATA_HOME", (m_tmp.Path() / "userdata").c_str(), 1);
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        RegisterChainOptions(gArgs);
        for (const char* name : {"-datadir=<dir>", "-conf=<file>", "-includeconf=<file>", "-settings=<file>",
                                 "-allowignoredconf", "-test=<option>", "-fastprune", "-blocksdir=<dir>"}) {
            gArgs.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
    }

    void TearDown() override
    {
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        if (m_old_xdg) {
            setenv("XDG_DATA_HOME", m_old_xdg->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
    }

    std::optional<common::ConfigError> Run(const std::vector<std::string>& words,
                                           common::SettingsAbortFn abort_fn = nullptr)
    {
        std::vector<const char*> argv{"zarnockd"};
        for (const auto& w : words)
            argv.push_back(w.c_str());
        std::string error;
        EXPECT_TRUE(gArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        return common::InitConfig(gArgs, std::move(abort_fn));
    }

    sfs::path Dir(const std::string& name)
    {
        const sfs::path dir{m_tmp.Path() / name};
        sfs::create_directories(dir);
        return dir;
    }

    bool Logged(const std::string& text) const
    {
        for (const std::string& line : m_log.Lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

//! The quoted form of a path in messages.
std::string Q(const sfs::path& p) { return "\"" + p.string() + "\""; }

void ExpectFailure(const std::optional<common::ConfigError>& result, ConfigErrorKind kind,
                   const std::string& text)
{
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, kind);
    EXPECT_EQ(result->message.untranslated, text);
    EXPECT_EQ(result->message.translated, text);
}

TEST_F(InitConfigTest, FreshDefaultDataDirectoryOnMain)
{
    const sfs::path base{m_tmp.Path() / "userdata" / "Vornalith"};
    ASSERT_FALSE(sfs::exists(base));
    EXPECT_FALSE(Run({}));
    EXPECT_TRUE(sfs::is_directory(base / "wallets"));
    // Only read: the file appears when it is written back.
    EXPECT_FALSE(sfs::exists(base / "settings.json"));
    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    EXPECT_TRUE(sfs::is_regular_file(base / "settings.json"));
    EXPECT_EQ(GetChainParams().GetChainType(), ChainType::Main);
    EXPECT_FALSE(Logged("zarnock.conf"));
}

TEST_F(InitConfigTest, FreshDefaultDataDirectoryOnATestNetwork)
{
    const sfs::path base{m_tmp.Path() / "userdata" / "Vornalith"};
    EXPECT_FALSE(Run({"-testnet"}));
    EXPECT_TRUE(sfs::is_directory(base / "wallets"));
    EXPECT_TRUE(sfs::is_directory(base / "testnet3" / "wallets"));
    // Only read: the file appears when it is written back.
    EXPECT_FALSE(sfs::exists(base / "testnet3" / "settings.json"));
    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    EXPECT_TRUE(sfs::is_regular_file(base / "testnet3" / "settings.json"));
    EXPECT_FALSE(sfs::exists(base / "settings.json"));
    EXPECT_EQ(GetChainParams().GetChainType(), ChainType::Testnet);
    EXPECT_FALSE(Logged("zarnock.conf"));
}

TEST_F(InitConfigTest, ExistingDirectoryOnMainGetsNothing)
{
    const sfs::path datadir{Dir("data")};
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-nosettings"}));
    EXPECT_TRUE(sfs::is_empty(datadir));
}

TEST_F(InitConfigTest, ExistingBaseDirectoryGetsTheNetworkDirectory)
{
    const sfs::path datadir{Dir("data")};
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-regtest"}));
    EXPECT_FALSE(sfs::exists(datadir / "wallets"));
    EXPECT_TRUE(sfs::is_directory(datadir / "regtest" / "wallets"));
    // Only read: the file appears when it is written back.
    EXPECT_FALSE(sfs::exists(datadir / "regtest" / "settings.json"));
    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    EXPECT_TRUE(sfs::is_regular_file(datadir / "regtest" / "settings.json"));
}

TEST_F(InitConfigTest, MissingDataDirectoryFailsFirst)
{
    const sfs::path missing{m_tmp.Path() / "missing"};
    // Even a broken configuration file there is never read.
    ExpectFailure(Run({"-datadir=" + missing.string(), "-conf=" + (Dir("elsewhere") / "nope.conf").string()}),
                  ConfigErrorKind::FAILED,
                  "Specified data directory \"" + missing.string() + "\" does not exist.");
    EXPECT_FALSE(sfs::exists(missing));
}

TEST_F(InitConfigTest, ConfigurationDataDirectoryMissing)
{
    // The command line's -datadir would outrank the file's, so the file is
    // named by -conf.
    const sfs::path missing{m_tmp.Path() / "gone"};
    const sfs::path conf{WriteTextFile(Dir("elsewhere"), "my.conf", "datadir=" + missing.string() + "\n")};
    ExpectFailure(Run({"-conf=" + conf.string()}), ConfigErrorKind::FAILED,
                  "Error reading configuration file: specified data directory \"" + missing.string() +
                      "\" does not exist.");
}

TEST_F(InitConfigTest, ConfigurationSyntaxError)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "[unclosed\n");
    const auto result{Run({"-datadir=" + datadir.string()})};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, ConfigErrorKind::FAILED);
    EXPECT_TRUE(result->message.untranslated.starts_with("Error reading configuration file: "))
        << result->message.untranslated;
    EXPECT_TRUE(result->details.empty());
}

TEST_F(InitConfigTest, ConfigurationChoosesTheNetworkAndIgnoresUnknownNames)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "testnet4=1\nunknownoption=5\n[testnet4]\nsettings=net.json\n");
    EXPECT_FALSE(Run({"-datadir=" + datadir.string()}));
    EXPECT_EQ(GetChainParams().GetChainType(), ChainType::Testnet4);
    // Only read: the file appears when it is written back.
    EXPECT_FALSE(sfs::exists(datadir / "testnet4" / "net.json"));
    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    EXPECT_TRUE(sfs::is_regular_file(datadir / "testnet4" / "net.json"));
    EXPECT_TRUE(sfs::is_directory(datadir / "testnet4" / "wallets"));
}

TEST_F(InitConfigTest, ConfigurationTestOptionsReachTheNetwork)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "regtest=1\n[regtest]\ntest=recycle\n");
    EXPECT_FALSE(Run({"-datadir=" + datadir.string()}));
    EXPECT_TRUE(GetChainParams().GetConsensus().recycling_enabled);
}

TEST_F(InitConfigTest, OtherConfigFileFromTheCommandLine)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "");
    const sfs::path other{WriteTextFile(Dir("elsewhere"), "other.conf", "")};
    const std::string text{
        "Data directory " + Q(datadir) +
        " contains a \"zarnock.conf\" file which is ignored, "
        "because a different configuration file " +
        Q(other) +
        " from command line argument "
        "\"-conf=" +
        other.string() +
        "\" is being used instead. Possible ways to address this "
        "would be to:\n- Delete or rename the \"zarnock.conf\" file in data directory " +
        Q(datadir) +
        ".\n- Change datadir= or conf= options to specify one configuration file, not two, and use "
        "includeconf= to include any other configuration files."};
    ExpectFailure(Run({"-datadir=" + datadir.string(), "-conf=" + other.string()}), ConfigErrorKind::FAILED,
                  text + HINT);
}

TEST_F(InitConfigTest, OtherConfigFileAllowed)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "");
    const sfs::path other{WriteTextFile(Dir("elsewhere"), "other.conf", "")};
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-conf=" + other.string(), "-allowignoredconf"}));
    EXPECT_TRUE(
        Logged("contains a \"zarnock.conf\" file which is ignored, because a different configuration file " +
               Q(other)));
    EXPECT_FALSE(Logged("Set allowignoredconf=1"));
    // Settings are still handled after the warning.
    // Only read: the file appears when it is written back.
    EXPECT_FALSE(sfs::exists(datadir / "settings.json"));
    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    EXPECT_TRUE(sfs::is_regular_file(datadir / "settings.json"));
}

TEST_F(InitConfigTest, DefaultConfigMovesTheDataDirectory)
{
    // The default data directory's configuration file moves the data
    // directory to one that holds a configuration file of its own.
    const sfs::path first{Dir("userdata/Vornalith")};
    const sfs::path second{Dir("second")};
    WriteTextFile(first, "zarnock.conf", "datadir=" + second.string() + "\n");
    WriteTextFile(second, "zarnock.conf", "");
    const auto result{Run({})};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, ConfigErrorKind::FAILED);
    EXPECT_TRUE(result->message.untranslated.starts_with(
        "Data directory " + Q(second) +
        " contains a \"zarnock.conf\" file which is ignored, because a different "
        "configuration file " +
        Q(first / "zarnock.conf") + " from data directory " + Q(first) + " is being used"))
        << result->message.untranslated;
    EXPECT_TRUE(result->message.untranslated.ends_with(HINT));
    // An existing data directory is left as it is.
    EXPECT_FALSE(sfs::exists(second / "wallets"));
}

TEST_F(InitConfigTest, SameFileInAnotherFormIsNoConflict)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "");
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-conf=" + (datadir / "." / "zarnock.conf").string()}));
    SetUp();
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-conf=zarnock.conf"}));
    SetUp();
    const sfs::path link{m_tmp.Path() / "link.conf"};
    sfs::create_symlink(datadir / "zarnock.conf", link);
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-conf=" + link.string()}));
}

TEST_F(InitConfigTest, NoConfIsOnlyNoted)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "regtest=1\n");
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-noconf"}));
    EXPECT_TRUE(Logged("Data directory " + Q(datadir) +
                       " contains a \"zarnock.conf\" file which is explicitly ignored using -noconf."));
    EXPECT_EQ(GetChainParams().GetChainType(), ChainType::Main);
}

TEST_F(InitConfigTest, NoSettings)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "settings.json", "not json");
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-nosettings"}));
    EXPECT_EQ(ReadFileText(datadir / "settings.json"), "not json");
}

TEST_F(InitConfigTest, UnreadableSettingsWithoutCallback)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "settings.json", "not json");
    const auto result{Run({"-datadir=" + datadir.string()})};
    ExpectFailure(result, ConfigErrorKind::FAILED, "Settings file could not be read");
    ASSERT_FALSE(result->details.empty());
    EXPECT_EQ(ReadFileText(datadir / "settings.json"), "not json");
}

TEST_F(InitConfigTest, UnreadableSettingsAbortedByCallback)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "settings.json", "not json");
    std::vector<std::string> seen;
    const auto result{
        Run({"-datadir=" + datadir.string()}, [&](const bilingual_str& msg, const auto& details) {
            EXPECT_EQ(msg.untranslated, "Settings file could not be read");
            seen = details;
            return true;
        })};
    ExpectFailure(result, ConfigErrorKind::ABORTED, "Settings file could not be read");
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(result->details, seen);
}

TEST_F(InitConfigTest, UnreadableSettingsIgnoredByCallback)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "settings.json", "not json");
    int calls{0};
    EXPECT_FALSE(Run({"-datadir=" + datadir.string()}, [&](const bilingual_str&, const auto&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
    // Reading never writes: the file stays as it is until it is written back.
    EXPECT_EQ(ReadFileText(datadir / "settings.json"), "not json");
    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    EXPECT_EQ(ReadFileText(datadir / "settings.json").front(), '{');
}

TEST_F(InitConfigTest, ReadSettingsAreWrittenBackOnlyOnRequest)
{
    const sfs::path datadir{Dir("data")};
    const std::string text{R"({"fastprune": true})"};
    WriteTextFile(datadir, "settings.json", text);
    EXPECT_FALSE(Run({"-datadir=" + datadir.string()}));
    EXPECT_TRUE(gArgs.GetBoolOption("-fastprune", false));
    EXPECT_EQ(ReadFileText(datadir / "settings.json"), text);

    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    const std::string written{ReadFileText(datadir / "settings.json")};
    EXPECT_NE(written, text);
    EXPECT_NE(written.find("\"fastprune\": true"), std::string::npos) << written;
    // Nothing but the settings file itself is left in the directory.
    for (const auto& entry : sfs::directory_iterator(datadir)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json."))
            << entry.path();
    }
}

//! The settings file as -settings reaches it, pinned as the start does once
//! it holds the file's lock beside it.
void PinAsTheLockDoes()
{
    fs::path path;
    ASSERT_TRUE(gArgs.ResolveSettingsPath(&path));
    gArgs.PinSettingsFile(sfs::weakly_canonical(path));
}

//! A process id of no running process: a child that has ended.
pid_t EndedPid()
{
    const pid_t child{fork()};
    if (child == 0) _exit(0);
    EXPECT_EQ(waitpid(child, nullptr, 0), child);
    return child;
}

// A run killed during a settings save, its file written under the
// temporary name and not yet put in place, leaves
// `settings.json.tmp.<pid>-<hex>`: the next start removes it once that
// process is gone and it holds the node's settings text, and names it in
// the log; only once the file's lock is held, as a node that holds it may
// be saving there (its process unseen from another pid namespace). A name
// of another form, the temporary of a running process and a user's file
// under such a name stay.
TEST_F(InitConfigTest, TheSettingsTemporaryOfAKilledRunIsRemovedAtTheNextStart)
{
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "settings.json", R"({"fastprune": true})");
    ASSERT_FALSE(Run({"-datadir=" + datadir.string()}));
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        compat::SetInstallFileHook([](const std::string&) { raise(SIGKILL); });
        (void)common::WriteSettingsFile(gArgs);
        _exit(3);
    }
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<sfs::path> left;
    for (const auto& entry : sfs::directory_iterator(datadir)) {
        if (entry.path().filename().string().starts_with("settings.json.tmp.")) left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with("settings.json.tmp." + std::to_string(child) + "-"));
    const sfs::path running{datadir /
                            ("settings.json.tmp." + std::to_string(getppid()) + "-0123456789abcdef")};
    const sfs::path other_form{datadir / ("settings.json.tmp." + std::to_string(child) + "-0123")};
    const sfs::path users{datadir /
                          ("settings.json.tmp." + std::to_string(EndedPid()) + "-0123456789abcdef")};
    WriteTextFile(datadir, running.filename().string(), "{}");
    WriteTextFile(datadir, other_form.filename().string(), "{}");
    WriteTextFile(datadir, users.filename().string(), "the user's own notes\n");
    // A user's JSON file that another program exchanged in at a save's
    // temporary name is no text of the node's either.
    const sfs::path users_json{datadir /
                               ("settings.json.tmp." + std::to_string(EndedPid()) + "-fedcba9876543210")};
    WriteTextFile(datadir, users_json.filename().string(), "{\"user\": 1}\n");

    gArgs.ClearOptions();
    gArgs.ResetDataDirCache();
    SetUp();
    EXPECT_FALSE(Run({"-datadir=" + datadir.string()}));
    EXPECT_TRUE(sfs::exists(left[0]));
    PinAsTheLockDoes();
    EXPECT_FALSE(sfs::exists(left[0]));
    EXPECT_TRUE(Logged("Removed " + left[0].string() + ", a temporary file that an ended run"));
    EXPECT_TRUE(sfs::exists(running));
    EXPECT_TRUE(sfs::exists(other_form));
    EXPECT_EQ(ReadFileText(users), "the user's own notes\n");
    EXPECT_TRUE(Logged("Left " + users.string() +
                       " as it is: it is named like a temporary file of this node, "
                       "but holds something else."));
    EXPECT_EQ(ReadFileText(users_json), "{\"user\": 1}\n");
    EXPECT_TRUE(gArgs.GetBoolOption("-fastprune", false));
}

// With -settings a link to a file elsewhere, the start is refused: the file
// the link leads to is not the node's, and nothing beside it (a leftover
// named like a killed save's temporary) is removed or made.
TEST_F(InitConfigTest, NothingBesideTheFileASettingsLinkLeadsToIsRemoved)
{
    const sfs::path datadir{Dir("data")};
    const sfs::path folder{Dir("f1")};
    WriteTextFile(folder, "s.json", R"({"fastprune": true})");
    sfs::create_symlink(folder / "s.json", datadir / "s");
    const sfs::path left{folder / ("s.json.tmp." + std::to_string(EndedPid()) + "-0123456789abcdef")};
    WriteTextFile(folder, left.filename().string(), "{\n    \"_warning_\": \"This file is automatically");
    const auto result{Run({"-datadir=" + datadir.string(), "-settings=" + (datadir / "s").string()})};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, ConfigErrorKind::FAILED);
    EXPECT_TRUE(sfs::exists(left));
    EXPECT_EQ(ReadFileText(folder / "s.json"), R"({"fastprune": true})");
    EXPECT_FALSE(gArgs.GetBoolOption("-fastprune", false));
}

// A link on the settings path (a folder link on the way, the data
// directory's link; a link at the name itself is refused at start)
// re-pointed between the read of the
// settings and the lock beside the file: the start is refused, and the
// file the name leads to now (a wallet, another node's settings) is left
// as it is, at the start-up save and at any later one.
TEST_F(InitConfigTest, TheSettingsNameRePointedBetweenReadAndLockRefusesTheStart)
{
    struct Case
    {
        std::string name;
        //! The link to re-point, relative to the test's folder, and its
        //! first and later target.
        std::string link;
        std::string first;
        std::string later;
        //! The datadir and -settings words, relative to the test's folder.
        std::string datadir;
        std::string settings;
        //! The file the name reaches after the re-point.
        std::string victim;
    };
    const std::vector<Case> cases{
        {"folder link", "X/L", "f1", "f2", "D", "X/L/s.json", "f2/s.json"},
        {"data directory link", "DL", "A", "B", "DL", "", "B/settings.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sfs::path root{Dir(c.name)};
        for (const char* dir : {"D", "X", "w", "f1", "f2", "A", "B"})
            sfs::create_directories(root / dir);
        WriteTextFile(root, "f1/s.json", R"({"fastprune": true})");
        WriteTextFile(root, "A/settings.json", R"({"fastprune": true})");
        WriteTextFile(root, "w/wallet.dat", std::string{"SQLite format 3\0", 16} + "the wallet's pages");
        WriteTextFile(root, "f2/s.json", R"({"other": "node"})");
        WriteTextFile(root, "B/settings.json", R"({"other": "node"})");
        sfs::create_symlink(root / c.first, root / c.link);
        std::vector<std::string> words{"-datadir=" + (root / c.datadir).string()};
        if (!c.settings.empty()) words.push_back("-settings=" + (root / c.settings).string());
        ASSERT_FALSE(Run(words));
        fs::path named;
        ASSERT_TRUE(gArgs.ResolveSettingsPath(&named));

        // Re-pointed in one step, as a "current" link is.
        sfs::create_symlink(root / c.later, root / (c.link + ".new"));
        sfs::rename(root / (c.link + ".new"), root / c.link);
        const std::string victim_text{ReadFileText(root / c.victim)};
        PinAsTheLockDoes();

        const std::string text{
            "Cannot use the settings file '" + fs::PathToUtf8(named) +
            "': it changed while the node started (a link on the way was re-pointed, or the "
            "file replaced); it is left as it is. Start the node again."};
        ExpectFailure(common::WriteSettingsFile(gArgs), ConfigErrorKind::FAILED, text);
        std::vector<std::string> errors;
        EXPECT_FALSE(gArgs.SaveSettingsFile(&errors));
        EXPECT_EQ(errors, std::vector<std::string>{"Error: " + text});
        EXPECT_EQ(ReadFileText(root / c.victim), victim_text);
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        SetUp();
    }
}

// -settings naming a file the node has by another option (its log, PID or
// cookie file, its configuration file) is refused before either is
// touched: the two would share one file.
TEST_F(InitConfigTest, SettingsNamingAFileOfAnotherOptionIsRefused)
{
    struct Case
    {
        std::string option;
        std::string what;
    };
    const std::vector<Case> cases{
        {"-debuglogfile", "this node's log file (-debuglogfile)"},
        {"-pid", "this node's PID file (-pid)"},
        {"-rpccookiefile", "this node's cookie file (-rpccookiefile)"},
        {"-conf", "this node's configuration file (-conf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const sfs::path datadir{Dir("data" + c.option)};
        const sfs::path file{Dir("X" + c.option) / "shared"};
        WriteTextFile(file.parent_path(), "shared", c.option == "-pid" ? "23942\n" : "");
        for (const char* name : {"-debuglogfile=<file>", "-pid=<file>", "-rpccookiefile=<file>"}) {
            gArgs.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        const auto result{Run(
            {"-datadir=" + datadir.string(), c.option + "=" + file.string(), "-settings=" + file.string()})};
        ExpectFailure(result, ConfigErrorKind::FAILED,
                      "Cannot use the settings file '" + file.string() + "': it is " + c.what +
                          "; it is left as it is. Choose another path with -settings=<file>.");
        EXPECT_EQ(ReadFileText(file), c.option == "-pid" ? "23942\n" : "");
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        SetUp();
    }
}

// Without -settings, the other option named the settings file's default
// path: the way out names that option first.
TEST_F(InitConfigTest, AnotherOptionAtTheDefaultSettingsPathIsToldToMove)
{
    const sfs::path datadir{Dir("default-settings")};
    const sfs::path settings{datadir / "regtest" / "settings.json"};
    sfs::create_directories(settings.parent_path());
    WriteTextFile(settings.parent_path(), "settings.json", "{}\n");
    gArgs.AddArg("-debuglogfile=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    const auto result{
        Run({"-datadir=" + datadir.string(), "-regtest", "-debuglogfile=" + settings.string()})};
    ExpectFailure(result, ConfigErrorKind::FAILED,
                  "Cannot use the settings file '" + settings.string() +
                      "': it is this node's log file (-debuglogfile); it is left as it is. Give that option "
                      "another path, or the settings file one with -settings=<file>.");
    EXPECT_EQ(ReadFileText(settings), "{}\n");
}

// The node's keys, the lists it keeps aside and its markers are files it
// writes whole in its network data folder, whether they are there yet or
// not: a settings save would replace them, and they the settings.
TEST_F(InitConfigTest, SettingsAtANameOfTheNodesOwnFilesIsRefused)
{
    for (const std::string name :
         {"onion_v3_private_key", "i2p_private_key", "peers.dat.bak", "banlist.json.bak", "recycle-unclean",
          "recycle-corrupt", "reindex-pending"}) {
        for (const bool made_first : {false, true}) {
            SCOPED_TRACE(name + (made_first ? " in a network folder made first" : ""));
            const sfs::path datadir{Dir("own-" + name + (made_first ? "-made" : ""))};
            const sfs::path settings{datadir / "regtest" / name};
            if (made_first) sfs::create_directories(settings.parent_path());
            const auto result{
                Run({"-datadir=" + datadir.string(), "-regtest", "-settings=" + settings.string()})};
            ExpectFailure(result, ConfigErrorKind::FAILED,
                          "Cannot use the settings file '" + settings.string() + "': it is this node's " +
                              name + "; it is left as it is. Choose another path with -settings=<file>.");
            EXPECT_FALSE(sfs::exists(settings));
            EXPECT_FALSE(sfs::exists(sfs::path{settings.string() + ".lock"}));
            gArgs.ClearOptions();
            gArgs.ResetDataDirCache();
            SetUp();
        }
    }
}

// At the first start none of the node's own folders is made yet: a settings
// path below one of them is refused by its name, and nothing is made for it
// (no folder, no lock file beside it). A folder the user made there first is
// the node's all the same: a snapshot's chain state becomes "chainstate",
// and the node writes every file of its message capture folder.
TEST_F(InitConfigTest, SettingsInAnOwnFolderNotMadeYetIsRefusedByItsName)
{
    struct Case
    {
        std::string settings;
        std::string folder;
        bool blocksdir;
        bool made_first{false};
        //! The settings path lies in an external wallets folder (-walletdir).
        bool walletdir{false};
    };
    const std::vector<Case> cases{
        {"blocks/x.json", "blocks", false},
        {"chainstate/sub/x.json", "chainstate", false},
        {"fees/x.json", "fees", false},
        {"blocks/x.json", "blocks", true},
        {"chainstate_snapshot/s.json", "chainstate_snapshot", false},
        {"chainstate_snapshot/s.json", "chainstate_snapshot", false, true},
        {"chainstate_todelete/s.json", "chainstate_todelete", false},
        {"message_capture/s.json", "message_capture", false},
        {"message_capture/s.json", "message_capture", false, true},
        // Beside a loaded wallet's database in its folder, or at the top
        // of the wallets folder: each save would write there.
        {"cw/s.json", "wallets", false, true, true},
        {"s.json", "wallets", false, true, true},
        {"cw/s.json", "wallets", false, false, true},
    };
    // With -walletdir holding the network data folder (the wallets kept at
    // its top), the node's own settings file there is no wallet's file.
    {
        const sfs::path datadir{Dir("walletdir-holds-data")};
        gArgs.AddArg("-walletdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-walletdir=" + datadir.string()}));
        EXPECT_FALSE(common::WriteSettingsFile(gArgs));
        EXPECT_TRUE(sfs::exists(datadir / "settings.json"));
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        SetUp();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings + (c.blocksdir ? " with -blocksdir" : "") +
                     (c.walletdir ? " with -walletdir" : ""));
        const sfs::path datadir{Dir("fresh" + std::to_string(&c - cases.data()))};
        std::vector<std::string> words{"-datadir=" + datadir.string()};
        sfs::path settings{datadir / c.settings};
        if (c.blocksdir) {
            const sfs::path blocksdir{Dir("blocksdir")};
            words.push_back("-blocksdir=" + blocksdir.string());
            settings = blocksdir / c.settings;
        }
        if (c.walletdir) {
            const sfs::path walletdir{m_tmp.Path() / ("walletdir" + std::to_string(&c - cases.data()))};
            gArgs.AddArg("-walletdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
            words.push_back("-walletdir=" + walletdir.string());
            settings = walletdir / c.settings;
        }
        words.push_back("-settings=" + settings.string());
        if (c.made_first) sfs::create_directories(settings.parent_path());
        const auto result{Run(words)};
        ExpectFailure(result, ConfigErrorKind::FAILED,
                      "Cannot use the settings file '" + settings.string() + "': it lies in this node's " +
                          c.folder +
                          " folder; it is left as it is. Choose another path with -settings=<file>.");
        EXPECT_EQ(sfs::exists(settings.parent_path()), c.made_first);
        EXPECT_FALSE(sfs::exists(settings));
        EXPECT_FALSE(sfs::exists(sfs::path{settings.string() + ".lock"}));
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        SetUp();
    }
}

// A settings file named through a link is written where the link leads:
// that place is judged first, and the refusal names it, whether the file
// there is made yet or not.
TEST_F(InitConfigTest, SettingsThroughALinkIsJudgedWhereTheLinkLeads)
{
    struct Case
    {
        //! Where the link leads, below the data folder ("WD": -walletdir).
        std::string target;
        bool made{false};
        std::string reason;
    };
    const std::vector<Case> cases{
        {"WD/cw/s.json", false, "it lies in this node's wallets folder"},
        {"WD/cw/s.json", true, "it lies in this node's wallets folder"},
        {"regtest/onion_v3_private_key", false, "it is this node's onion_v3_private_key"},
        {"regtest/wallets/w.bak", false, "it lies in this node's wallets folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + (c.made ? " made" : ""));
        const sfs::path datadir{Dir("link" + std::to_string(&c - cases.data()))};
        const sfs::path user{Dir("user" + std::to_string(&c - cases.data()))};
        gArgs.AddArg("-walletdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        const sfs::path target{datadir / c.target};
        sfs::create_directories(target.parent_path());
        if (c.made) std::ofstream{target} << "{}";
        const sfs::path link{user / "s.json"};
        sfs::create_symlink(target, link);
        const auto result{Run({"-datadir=" + datadir.string(), "-regtest",
                               "-walletdir=" + (datadir / "WD").string(), "-settings=" + link.string()})};
        ExpectFailure(result, ConfigErrorKind::FAILED,
                      "Cannot use the settings file '" + link.string() + "': it is a link to '" +
                          target.string() + "', which " + (c.made ? "" : "does not exist and ") +
                          "cannot be the settings file: " + c.reason +
                          "; it is left as it is. Choose another path with -settings=<file>.");
        EXPECT_EQ(sfs::exists(target), c.made);
        EXPECT_TRUE(sfs::is_symlink(sfs::symlink_status(link)));
        EXPECT_FALSE(sfs::exists(sfs::path{link.string() + ".lock"}));
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        SetUp();
    }
}

// A link at the settings file's name (the default one, or a -settings path
// that is a link) that leads to a regular file is refused at start: the
// file is the user's own or another node's, and each save would replace it
// whole. Nothing of it is read, the link and the file stay as they are, and
// a save asked for anyway refuses the link too.
TEST_F(InitConfigTest, ALinkAtTheSettingsFileToAFileIsRefused)
{
    struct Case
    {
        std::string what;
        //! Where the link lies: "" for the default name in the network folder.
        std::string link;
        bool chained{false};
    };
    const std::vector<Case> cases{
        {"the default name", ""},
        {"a -settings path", "mine.json"},
        {"a -settings path through a second link", "mine.json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t i{static_cast<size_t>(&c - cases.data())};
        const sfs::path datadir{Dir("data" + std::to_string(i))};
        const sfs::path user{Dir("user" + std::to_string(i))};
        const std::string text{"{\n  \"wallet\": \"notes\",\n  \"big\": 1\n}\n"};
        const sfs::path target{user / "config.json"};
        std::ofstream{target} << text;
        sfs::path leads_to{target};
        if (c.chained) {
            leads_to = user / "middle.json";
            sfs::create_symlink(target, leads_to);
        }
        std::vector<std::string> words{"-datadir=" + datadir.string(), "-regtest"};
        sfs::path link{datadir / "regtest" / "settings.json"};
        if (c.link.empty()) {
            sfs::create_directories(link.parent_path());
        } else {
            link = user / c.link;
            words.push_back("-settings=" + link.string());
        }
        sfs::create_symlink(leads_to, link);
        ExpectFailure(
            Run(words), ConfigErrorKind::FAILED,
            "Cannot use the settings file '" + link.string() + "': it is a symbolic link to '" +
                target.string() +
                "', and the node writes its settings into a file of its own, never through a link; "
                "both are left as they are. Remove the link (what it leads to is kept); if the file it "
                "leads to holds this node's settings (the node wrote it), move that file to '" +
                link.string() + "' in place of the link.");
        // Nothing of the user's file became a setting.
        EXPECT_TRUE(gArgs.GetAllSettingValues("-wallet").empty());
        const auto saved{common::WriteSettingsFile(gArgs)};
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->details, (std::vector<std::string>{
                                      "Error: Unable to write settings file " + link.string() +
                                      ": it is a symbolic link to '" + target.string() +
                                      "', and the node writes its settings into a file of its own, never "
                                      "through a link; both are left as they are. Remove the link (what "
                                      "it leads to is kept); if the file it leads to holds this node's "
                                      "settings (the node wrote it), move that file to '" +
                                      link.string() + "' in place of the link."}));
        EXPECT_EQ(sfs::read_symlink(link), leads_to);
        EXPECT_EQ(ReadFileText(target), text);
        std::vector<std::string> names;
        for (const auto& entry : sfs::directory_iterator(user))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected{"config.json"};
        if (c.chained) expected.push_back("middle.json");
        if (!c.link.empty()) expected.push_back(c.link);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        SetUp();
    }
    // The file itself named with -settings is the user's to give the node.
    const sfs::path datadir{Dir("named")};
    const sfs::path own{Dir("own") / "config.json"};
    std::ofstream{own} << "{}\n";
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-regtest", "-settings=" + own.string()}));
}

// A link at the settings file's name that leads to no file, in a folder
// that is there, is refused at start in the words of the save, before
// anything (a lock among them) is made where it leads.
TEST_F(InitConfigTest, ALinkAtTheSettingsFileToNoFileIsRefusedAtStart)
{
    const sfs::path datadir{Dir("data")};
    const sfs::path user{Dir("user")};
    const sfs::path missing{user / "gone.json"};
    sfs::create_directories(datadir / "regtest");
    const sfs::path link{datadir / "regtest" / "settings.json"};
    sfs::create_symlink(missing, link);
    const auto result{Run({"-datadir=" + datadir.string(), "-regtest"})};
    ASSERT_TRUE(result);
    ExpectFailure(result, ConfigErrorKind::WRITE_FAILED, "Settings file could not be written");
    EXPECT_EQ(
        result->details,
        (std::vector<std::string>{"Error: Unable to write settings file " + link.string() +
                                  ": it is a link to " + missing.string() +
                                  ", which does not exist. Restore the file the link leads to, or remove the "
                                  "link, which will reset settings to default values."}));
    EXPECT_EQ(sfs::read_symlink(link), missing);
    EXPECT_TRUE(sfs::is_empty(user));
}

TEST_F(InitConfigTest, SettingsWriteFailure)
{
    const sfs::path datadir{Dir("data")};
    // The temporary file cannot be created in a directory that is missing.
    const auto result{Run({"-datadir=" + datadir.string(), "-settings=missing/settings.json"})};
    EXPECT_FALSE(result);
    const auto written{common::WriteSettingsFile(gArgs)};
    ExpectFailure(written, ConfigErrorKind::WRITE_FAILED, "Settings file could not be written");
    EXPECT_FALSE(written->details.empty());
}

TEST_F(InitConfigTest, NoSettingsFileIsNeverWritten)
{
    const sfs::path datadir{Dir("data")};
    EXPECT_FALSE(Run({"-datadir=" + datadir.string(), "-nosettings"}));
    EXPECT_FALSE(common::WriteSettingsFile(gArgs));
    EXPECT_FALSE(sfs::exists(datadir / "settings.json"));
}

TEST_F(InitConfigTest, QuotesAndAmpersandsInPaths)
{
    const sfs::path datadir{Dir("da\"ta&dir")};
    WriteTextFile(datadir, "zarnock.conf", "");
    const sfs::path other{WriteTextFile(Dir("elsewhere"), "other.conf", "")};
    const auto result{Run({"-datadir=" + datadir.string(), "-conf=" + other.string()})};
    ASSERT_TRUE(result);
    const std::string quoted{"\"" + (m_tmp.Path() / "da&\"ta&&dir").string() + "\""};
    EXPECT_TRUE(result->message.untranslated.starts_with("Data directory " + quoted + " contains"))
        << result->message.untranslated;
}

// A -chain that only the chosen network's section or its settings file
// holds conflicts with the option that chose the network: a refusal of the
// configuration that names both places, not an exception of a later lookup.
TEST_F(InitConfigTest, AChainInTheNetworksSectionOrSettingsIsRefused)
{
    const std::string combination{"Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. "
                                  "Can use at most one. Given: "
                                  "-regtest on the command line, -chain "};
    const sfs::path datadir{Dir("data")};
    WriteTextFile(datadir, "zarnock.conf", "[regtest]\nchain=regtest\n");
    ExpectFailure(Run({"-datadir=" + datadir.string(), "-regtest"}), ConfigErrorKind::FAILED,
                  combination + "in the [regtest] section of the configuration file.");
    SetUp();
    WriteTextFile(datadir, "zarnock.conf", "");
    sfs::create_directories(datadir / "regtest");
    WriteTextFile(datadir / "regtest", "settings.json", "{\"chain\": \"main\"}");
    ExpectFailure(Run({"-datadir=" + datadir.string(), "-regtest"}), ConfigErrorKind::FAILED,
                  combination + "in the settings file.");
}

TEST_F(InitConfigTest, ExceptionsBecomeFailures)
{
    const sfs::path datadir{Dir("data")};
    ExpectFailure(Run({"-datadir=" + datadir.string(), "-chain=foo"}), ConfigErrorKind::FAILED,
                  "Unknown chain foo.");
    SetUp();
    ExpectFailure(Run({"-datadir=" + datadir.string(), "-regtest", "-testnet"}), ConfigErrorKind::FAILED,
                  "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most "
                  "one. Given: "
                  "-regtest on the command line, -testnet on the command line.");
    SetUp();
    ExpectFailure(Run({"-datadir=" + datadir.string(), "-signet", "-signetchallenge=zz"}),
                  ConfigErrorKind::FAILED, "-signetchallenge must be hex, not 'zz'.");
    SetUp();
    ExpectFailure(Run({"-datadir=" + datadir.string(), "-testactivationheight=segwit"}),
                  ConfigErrorKind::FAILED, "Invalid format (segwit) for -testactivationheight=name@height.");
    EXPECT_TRUE(sfs::is_empty(datadir));
}

} // namespace

// A member whose option cannot take its value stops start-up where the file
// is read, by the file's and the member's names; the file stays as it is.
TEST_F(InitConfigTest, SettingsMemberOfAWrongTypeIsRefusedByName)
{
    gArgs.AddArg("-dbcache=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    gArgs.AddArg("-listen", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    const sfs::path datadir{Dir("data")};
    const std::string text{R"({"listen": true, "dbcache": {"x": 1}, "unregistered": {}})"};
    WriteTextFile(datadir, "settings.json", text);
    const auto result{Run({"-datadir=" + datadir.string()})};
    ExpectFailure(
        result, ConfigErrorKind::FAILED,
        "Settings file " + (datadir / "settings.json").string() +
            ": the member dbcache holds an object, which the option -dbcache cannot take; it takes a whole "
            "number (of at most 64 bits), a boolean or a string of digits. Correct or remove the member, "
            "or remove the file, which will reset settings to default values.");
    EXPECT_EQ(ReadFileText(datadir / "settings.json"), text);

    // Values the option takes pass, and a member no option reads is no error.
    gArgs.ResetDataDirCache();
    WriteTextFile(datadir, "settings.json", R"({"dbcache": "450", "unregistered": {}})");
    EXPECT_FALSE(Run({"-datadir=" + datadir.string()}));
    EXPECT_EQ(gArgs.GetIntOption<int64_t>("-dbcache", 0), 450);
}

// A settings member in the settings file would hide the file (false) or move
// its name: refused by the name of the file it was read from, which stays as
// it is.
TEST_F(InitConfigTest, SettingsMemberNamingTheSettingsFileIsRefused)
{
    const sfs::path datadir{Dir("data")};
    const std::string refusal{": the member settings cannot be set in the settings file, which is the file "
                              "that -settings names; give "
                              "-settings on the command line or in the configuration file. Remove the "
                              "member, or remove the file, which "
                              "will reset settings to default values."};
    const sfs::path elsewhere{m_tmp.Path() / "elsewhere.json"};
    for (const std::string& value : {std::string{"false"}, "\"" + elsewhere.string() + "\""}) {
        SetUp();
        const std::string text{"{\"settings\": " + value + "}"};
        WriteTextFile(datadir, "settings.json", text);
        ExpectFailure(Run({"-datadir=" + datadir.string()}), ConfigErrorKind::FAILED,
                      "Settings file " + (datadir / "settings.json").string() + refusal);
        EXPECT_EQ(ReadFileText(datadir / "settings.json"), text) << value;
        EXPECT_FALSE(sfs::exists(elsewhere)) << value;
    }
}

// A path option whose value is not UTF-8 text would read as the empty path
// (a -conf passed over, a -debuglogfile nowhere): each is refused by name,
// from the command line or the configuration file, before the network's
// data folder is made.
TEST_F(InitConfigTest, PathOptionValueThatIsNotTextIsRefusedByName)
{
    // The registry as at SetUp, with the node's other path options.
    const auto Reset{[] {
        gArgs.ClearOptions();
        gArgs.ResetDataDirCache();
        RegisterChainOptions(gArgs);
        for (const char* name :
             {"-datadir=<dir>", "-conf=<file>", "-includeconf=<file>", "-settings=<file>", "-blocksdir=<dir>",
              "-walletdir=<dir>", "-wallet=<path>", "-debuglogfile=<file>", "-pid=<file>",
              "-rpccookiefile=<file>", "-loadblock=<file>", "-asmap=<file>"}) {
            gArgs.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
    }};
    const std::string refusal{"', is not UTF-8 text and cannot be used; give the path as UTF-8 text with "};
    for (const char* option : {"-conf", "-datadir", "-blocksdir", "-walletdir", "-wallet", "-debuglogfile",
                               "-settings", "-pid", "-rpccookiefile", "-loadblock", "-asmap"}) {
        SCOPED_TRACE(option);
        Reset();
        const sfs::path datadir{Dir("nontext")};
        sfs::create_directories(m_tmp.Path() / "p\xe9");
        const std::string value{(m_tmp.Path() / "p\xe9" / "f").string()};
        const std::string shown{(m_tmp.Path() / "p\\xe9" / "f").string()};
        const std::string text{"The path given with " + std::string{option} + ", '" + shown + refusal +
                               option + " (rename a folder or file whose name is not)."};
        const std::vector<std::string> words{option == std::string{"-datadir"}
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"-datadir=" + datadir.string()}};
        std::vector<std::string> given{words};
        given.push_back(std::string{option} + "=" + value);
        given.push_back("-regtest");
        ExpectFailure(Run(given), ConfigErrorKind::FAILED, text);
        EXPECT_FALSE(sfs::exists(datadir / "regtest"));

        // The same value in the configuration file (no -conf there: the
        // file is the one -conf names).
        if (option == std::string{"-conf"} || option == std::string{"-datadir"}) continue;
        Reset();
        WriteTextFile(datadir, "zarnock.conf",
                      "regtest=1\n[regtest]\n" + std::string{option + 1} + "=" + value + "\n");
        ExpectFailure(Run({"-datadir=" + datadir.string()}), ConfigErrorKind::FAILED,
                      "Error reading configuration file: " + text);
        EXPECT_FALSE(sfs::exists(datadir / "regtest"));
        sfs::remove(datadir / "zarnock.conf");
    }

    // A UTF-8 path with letters beyond ASCII is used.
    Reset();
    const sfs::path cafe{Dir("caf\xc3\xa9")};
    EXPECT_FALSE(
        Run({"-datadir=" + cafe.string(), "-regtest", "-settings=" + (cafe / "s\xc3\xa9.json").string()}));
    EXPECT_TRUE(sfs::is_directory(cafe / "regtest"));
}
