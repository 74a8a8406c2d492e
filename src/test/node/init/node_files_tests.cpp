#include <node/init/node_files.h>

#include <common/options/args.h>
#include <node/rpc/export_destination.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/startup_node.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** The node's files under the configuration that a test writes into its
 *  data directory and reads as start-up does. */
class NodeFilesTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The next test of the process-wide options reads no file of this one.
        node.SetOptions({"-noconf"});
        std::string error;
        gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true);
    }

    fs::path Dir() const { return node.m_dir.Path(); }

    //! Writes `files` (names under the data directory) and reads the
    //! configuration under `words` on regtest, as start-up does.
    void Read(const std::map<std::string, std::string>& files, const std::vector<std::string>& words)
    {
        for (const auto& [name, text] : files)
            WriteTextFile(Dir(), name, text);
        std::vector<std::string> all{"-regtest"};
        all.insert(all.end(), words.begin(), words.end());
        node.SetOptions(all);
        std::string error;
        // The warning about an include in an included file goes there.
        ::testing::internal::CaptureStderr();
        const bool read{gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)};
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(read) << error;
    }

    //! Whether the node lists `path` as one of its files (not a folder).
    static bool Listed(const fs::path& path)
    {
        const std::vector<interfaces::NodeFile> files{node::NodeFiles(gArgs)};
        return std::any_of(files.begin(), files.end(), [&](const interfaces::NodeFile& file) {
            return !file.whole_folder && file.path == path;
        });
    }

    StartupNode node;
};

TEST_F(NodeFilesTest, EveryConfigurationFileReadAtTheStartIsTheNodes)
{
    struct Case
    {
        std::string what;
        std::map<std::string, std::string> files;
        std::vector<std::string> words;
        std::vector<std::string> listed;
        std::vector<std::string> not_listed;
    };
    const std::string elsewhere{fs::PathToUtf8(Dir() / "elsewhere")};
    const Case cases[] = {
        {"the data directory's file and what its network and default sections include",
         {{"zarnock.conf", "includeconf=inc.conf\n[regtest]\nincludeconf=net.conf\n"},
          {"inc.conf", "includeconf=nested.conf\n"},
          {"net.conf", "# nothing\n"}},
         {},
         {"zarnock.conf", "inc.conf", "net.conf"},
         // Included from an included file, so never read.
         {"nested.conf"}},
        {"a -conf file elsewhere, what it includes by absolute and relative names, and the data "
         "directory's file, which does not exist",
         {{"elsewhere/node.conf", "includeconf=" + elsewhere + "/abs.conf\nincludeconf=rel.conf\n"},
          {"elsewhere/abs.conf", ""},
          {"rel.conf", ""}},
         {"-conf=" + elsewhere + "/node.conf"},
         {"elsewhere/node.conf", "elsewhere/abs.conf", "rel.conf", "zarnock.conf"},
         {"elsewhere/rel.conf"}},
        {"the data directory's file when there is none", {}, {}, {"zarnock.conf"}, {}},
        {"no include after -noincludeconf",
         {{"zarnock.conf", "includeconf=inc.conf\n"}, {"inc.conf", ""}},
         {"-noincludeconf"},
         {"zarnock.conf"},
         {"inc.conf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dir());
        std::filesystem::create_directories(Dir());
        Read(c.files, c.words);
        for (const std::string& name : c.listed)
            EXPECT_TRUE(Listed(Dir() / name)) << name;
        for (const std::string& name : c.not_listed)
            EXPECT_FALSE(Listed(Dir() / name)) << name;
    }
}

TEST_F(NodeFilesTest, TheMapAndBlockFilesReadAtEveryStartAreTheNodes)
{
    struct Case
    {
        std::string what;
        std::vector<std::string> words;
        std::vector<fs::path> listed;
        std::vector<fs::path> not_listed;
    };
    const fs::path net{Dir() / "regtest"};
    const fs::path elsewhere{Dir() / "elsewhere"};
    const fs::path cwd{std::filesystem::current_path()};
    const Case cases[] = {
        {"an -asmap file by a relative name, taken under the network data directory",
         {"-asmap=map.asmap"},
         {net / "map.asmap"},
         {cwd / "map.asmap", Dir() / "map.asmap"}},
        {"an -asmap file by an absolute name",
         {"-asmap=" + fs::PathToUtf8(elsewhere / "ip.map")},
         {elsewhere / "ip.map"},
         {}},
        // The boolean forms use the embedded map: no file at all.
        {"-asmap without a value", {"-asmap"}, {}, {net, net / "1"}},
        {"-asmap=1", {"-asmap=1"}, {}, {net, net / "1"}},
        {"-noasmap after a file", {"-asmap=map.asmap", "-noasmap"}, {}, {net / "map.asmap"}},
        {"every -loadblock file, a relative one from the working directory",
         {"-loadblock=" + fs::PathToUtf8(elsewhere / "boot.dat"), "-loadblock=more.dat"},
         {elsewhere / "boot.dat", cwd / "more.dat"},
         {net / "more.dat"}},
        {"no -loadblock file after -noloadblock",
         {"-loadblock=more.dat", "-noloadblock"},
         {},
         {cwd / "more.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read({}, c.words);
        for (const fs::path& path : c.listed)
            EXPECT_TRUE(Listed(path)) << fs::PathToUtf8(path);
        for (const fs::path& path : c.not_listed)
            EXPECT_FALSE(Listed(path)) << fs::PathToUtf8(path);
    }
}

// The records and markers the node writes in its network data folder and
// reads back at a later start: an export over one would end or change that
// start, so each is the node's own, and an export at it is refused as such.
TEST_F(NodeFilesTest, TheRecordsAndMarkersTheNodeReadsBackAreItsOwn)
{
    Read({}, {});
    const fs::path net{Dir() / "regtest"};
    fs::create_directories(net);
    const std::vector<interfaces::NodeFile> kept{node::FilesNoExportMayReplace(gArgs)};
    for (const char* name : {"debuglog.ids", "pidfile.json", "reindex-pending", "recycle-unclean",
                             "recycle-corrupt", "zarnockd.pid", "settings.json.bak"}) {
        SCOPED_TRACE(name);
        const fs::path path{net / name};
        WriteTextFile(net, name, "the node's record\n");
        EXPECT_TRUE(Listed(path));
        EXPECT_EQ(node::ExportDestinationRefusal(path, kept),
                  "it is the node's own file '" + fs::PathToUtf8(path) + "'");
        EXPECT_EQ(ReadFileText(path), "the node's record\n");
    }
}

TEST_F(NodeFilesTest, NoExportReplacesAWalletsFileWhereverTheWalletDirectoryIs)
{
    struct Case
    {
        std::string what;
        std::vector<std::string> words;
        //! Folders made before the files are listed, under the data directory.
        std::vector<std::string> folders;
        //! Each refused destination, under the data directory, with what the refusal names.
        std::vector<std::pair<std::string, std::string>> refused;
        std::vector<std::string> allowed;
    };
    const Case cases[] = {
        {"wallets kept in the network data directory itself",
         {},
         {"regtest/w"},
         {{"regtest/wallet.dat", "regtest/wallet.dat'"},
          {"regtest/w/wallet.dat", "regtest/w/wallet.dat'"},
          {"regtest/w/wallet.dat-journal", "regtest/w/wallet.dat-journal'"},
          {"regtest/peers.dat", "regtest/peers.dat'"},
          // The records the wallets read back beside their databases.
          {"regtest/w/wallet.dat-creation", "regtest/w/wallet.dat-creation'"},
          {"regtest/w/.restore-mark", "regtest/w/.restore-mark'"},
          {"regtest/.restore-mark", "regtest/.restore-mark'"},
          {"regtest/old.dat.migrating", "regtest/old.dat.migrating'"},
          {"regtest/old.dat.migrating.record", "regtest/old.dat.migrating.record'"},
          {"regtest/w/old.dat.migrating.record", "regtest/w/old.dat.migrating.record'"},
          {"regtest/old.dat.migrating.w_watchonly.migration-extra",
           "regtest/old.dat.migrating.w_watchonly.migration-extra'"}},
         {"regtest/export.asmap", "regtest/w/export.asmap", "regtest/old.dat"}},
        {"the wallets folder of the network data directory",
         {},
         {"regtest/wallets/w"},
         {{"regtest/wallets/w/wallet.dat", "regtest/wallets'"},
          {"regtest/wallets/w/../w/wallet.dat", "regtest/wallets'"},
          {"regtest/wallets/new.asmap", "regtest/wallets'"}},
         {"regtest/export.asmap", "export.asmap"}},
        {"a wallet directory of its own",
         {"-walletdir=" + fs::PathToUtf8(Dir() / "elsewhere")},
         {"elsewhere/w"},
         {{"elsewhere/w/wallet.dat", "elsewhere'"}, {"elsewhere/new.asmap", "elsewhere'"}},
         {"regtest/export.asmap"}},
    };
    // The wallets' option, which this node-only program does not register.
    if (!gArgs.LookupOptionFlags("-walletdir")) {
        gArgs.AddArg("-walletdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& folder : c.folders)
            fs::create_directories(Dir() / folder);
        // The records named after a wallet's file are there before the list is made.
        for (const auto& [name, named] : c.refused) {
            if (name.find(".migrat") != std::string::npos) WriteTextFile(Dir(), name, "a record\n");
        }
        Read({}, c.words);
        const std::vector<interfaces::NodeFile> kept{node::FilesNoExportMayReplace(gArgs)};
        for (const auto& [name, named] : c.refused) {
            const std::optional<std::string> why{node::ExportDestinationRefusal(Dir() / name, kept)};
            ASSERT_TRUE(why.has_value()) << name;
            EXPECT_NE(why->find(named), std::string::npos) << name << ": " << *why;
        }
        for (const std::string& name : c.allowed)
            EXPECT_EQ(node::ExportDestinationRefusal(Dir() / name, kept), std::nullopt) << name;
    }
}

// The names a migration gives the files it makes for itself beside a wallet
// (its set-aside legacy file, its record, the notes naming its extra
// wallets, and the temporaries of their saves) are refused while nothing is
// there yet, in every folder of the wallets the network data folder holds
// and in any folder holding a wallet: a file at one turns the migration
// away as an earlier one's. Other names there, and those names where no
// wallet lies, are written.
TEST_F(NodeFilesTest, TheNamesAMigrationMakesBesideAWalletAreRefusedWhileAbsent)
{
    fs::create_directories(Dir() / "regtest" / "lw");
    WriteTextFile(Dir(), "regtest/lw/wallet.dat", "a legacy wallet's pages\n");
    WriteTextFile(Dir(), "copies/w/wallet.dat", "a wallet copied by the user\n");
    fs::create_directories(Dir() / "plain");
    Read({}, {});
    const std::vector<interfaces::NodeFile> kept{node::FilesNoExportMayReplace(gArgs)};
    const std::string record{"it bears the name of a record the wallets keep beside their databases in '"};
    const std::vector<std::pair<std::string, std::string>> refused{
        {"regtest/lw/wallet.dat.migrating", "regtest/lw'"},
        {"regtest/lw/wallet.dat.migrating.record", "regtest/lw'"},
        {"regtest/lw/wallet.dat.migrating.record.tmpAb12Cd", "regtest/lw'"},
        {"regtest/lw/.lw_watchonly.migration-extra", "regtest/lw'"},
        {"regtest/.lw_watchonly.migration-extra", "regtest'"},
        {"regtest/.lw_solvables.migration-extra.tmp0a1b2c", "regtest'"},
        {"regtest/single.dat.migrating", "regtest'"},
        {"regtest/single.dat.migrating.record", "regtest'"},
        {"copies/w/wallet.dat.migrating.record", "copies/w'"},
    };
    for (const auto& [name, folder] : refused) {
        const std::optional<std::string> why{node::ExportDestinationRefusal(Dir() / name, kept)};
        ASSERT_TRUE(why.has_value()) << name;
        EXPECT_TRUE(why->starts_with(record)) << name << ": " << *why;
        EXPECT_NE(why->find(folder + " ("), std::string::npos) << name << ": " << *why;
        EXPECT_FALSE(fs::exists(fs::symlink_status(Dir() / name))) << name;
    }
    for (const std::string name : {"regtest/lw/export.asmap", "regtest/lw/wallet.dat.migrating.record.tmp",
                                   "plain/wallet.dat.migrating.record", "plain/.lw_watchonly.migration-extra",
                                   "copies/wallet.dat.migrating", "regtest/old.migrating-notes"}) {
        EXPECT_EQ(node::ExportDestinationRefusal(Dir() / name, kept), std::nullopt) << name;
    }
}

// The network data directory, locked and then moved away while the node ran
// with nothing left at its old name: a new name in the moved folder is no
// folder of the node's and is written, while the node's own files and its
// wallets folder there stay refused.
TEST_F(NodeFilesTest, ANewNameInTheOwnMovedDataFolderIsWritten)
{
    struct Case
    {
        std::string what;
        std::string name;
        //! What the refusal names, or no value where the map is written.
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"a new name in the moved folder", "new.asmap", std::nullopt},
        {"the node's own file there", "peers.dat", "regtest/peers.dat'"},
        {"a new name in its wallets folder", "wallets/new.asmap", "regtest/wallets'"},
    };
    const fs::path network{Dir() / "regtest"};
    const fs::path moved{Dir() / "moved"};
    fs::create_directories(network / "wallets");
    Read({}, {});
    // Taken at the start, as a running node has them.
    ASSERT_EQ(gArgs.GetNetworkDataDir(), network);
    ASSERT_EQ(gArgs.GetBlocksDir(), network / "blocks");
    ASSERT_EQ(util::LockDirectory(network, ".lock"), util::LockResult::Success);
    fs::rename(network, moved);
    const std::vector<interfaces::NodeFile> kept{node::FilesNoExportMayReplace(gArgs)};
    ASSERT_FALSE(fs::exists(network));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target{moved / c.name};
        const std::string map{"the map"};
        std::optional<std::string> error;
        try {
            node::WriteAsmapExport(target, std::as_bytes(std::span{map.data(), map.size()}), kept);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (!c.refused) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_TRUE(fs::exists(target));
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_NE(error->find(*c.refused), std::string::npos) << *error;
            EXPECT_FALSE(fs::exists(target));
        }
    }
    util::ReleaseDirectoryLock(network, ".lock");
}

} // namespace
