#include <wallet/wallet/backup_destination.h>

#include <common/options/args.h>
#include <test/fixtures/child_holding.h>
#include <test/fixtures/file_lock_holder.h>
#include <test/fixtures/wallet_loader.h>
#include <util/files/held_marks.h>
#include <util/json/univalue.h>
#include <wallet/db/backup_file.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/held_wallets_folder.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/watchonly_export.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;
using test_fixtures::FileLockHolder;

namespace {

/** The first bytes of a wallet backup as a backup writes it (an SQLite
 *  database with this network's wallet application id), followed by
 *  `tail`: an earlier backup, the only file a backup may replace. */
std::string EarlierBackup(const std::string& tail)
{
    std::string bytes{std::string{"SQLite format 3\0", 16} + std::string(52, '\0')};
    const uint32_t id{WalletApplicationId()};
    for (int shift : {24, 16, 8, 0})
        bytes += static_cast<char>((id >> shift) & 0xff);
    return bytes + tail;
}

//! Why a folder is taken as a running node's wallets folder: its mark, a
//! lock whose owner (a node, or another program taking the same) is not told.
const std::string MARKED_WHY{
    "a running node holds it as its wallets folder, or another program holds the same "
    "lock on it: if no node uses it, end that program and try again"};

/** Destinations of a backup checked against the files of this node's
 *  unloaded wallets and of the node itself, all reached through their real
 *  paths or other paths that the system resolves to them. */
class BackupDestinationTest : public LoaderTestBase<3>
{
protected:
    //! A wallet created under `name` and unloaded again, so that nothing
    //! holds its file.
    void CreateUnloaded(const std::string& name) { Unload(Create(name)); }

    std::filesystem::path Elsewhere() const { return m_dir.Path() / "elsewhere"; }
    static std::filesystem::path DataDir() { return Node().Args().GetNetworkDataDir(); }

    struct Case
    {
        std::string what;
        std::filesystem::path destination;
        bool refused;
    };
    void Check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            const std::optional<std::string> why{
                BackupDestinationRefusal(m_context, *m_wallet, fs::path{c.destination})};
            EXPECT_EQ(why.has_value(), c.refused)
                << c.what << ": " << c.destination << (why ? " refused: " + *why : " accepted");
        }
    }

    void SetUp() override
    {
        LoaderTestBase<3>::SetUp();
        m_wallet = Create("backed_up");
        std::filesystem::create_directories(Elsewhere());
    }
    void TearDown() override
    {
        Chain().deleteStoredSetting("wallet", interfaces::SettingsAction::SkipWrite);
        m_wallet.reset();
        LoaderTestBase<3>::TearDown();
    }

    std::shared_ptr<CWallet> m_wallet;
};

TEST_F(BackupDestinationTest, UnloadedWalletsBehindLinksAndInTheStartupListAreRefused)
{
    // S: a wallet folder that is a link to a folder elsewhere; sub: a link
    // to a folder that holds the wallet T.
    CreateUnloaded("S");
    std::filesystem::rename(WalletDir() / "S", Elsewhere() / "S");
    std::filesystem::create_symlink(Elsewhere() / "S", WalletDir() / "S");
    std::filesystem::create_directories(Elsewhere() / "sub");
    CreateUnloaded("T");
    std::filesystem::rename(WalletDir() / "T", Elsewhere() / "sub" / "T");
    std::filesystem::create_symlink(Elsewhere() / "sub", WalletDir() / "sub");
    // A wallet at an absolute path outside the wallet directory, named in
    // the start-up list.
    const std::filesystem::path outside{m_dir.Path() / "outside" / "O"};
    CreateUnloaded(outside.string());
    UniValue list{UniValue::JARR};
    list.append(outside.string());
    Chain().overwriteStoredSetting("wallet", std::move(list), interfaces::SettingsAction::SkipWrite);
    // A folder of its own holding a file named like a wallet's that is no
    // wallet of this node: an older backup, say.
    std::filesystem::create_directories(Elsewhere() / "plain");
    std::ofstream{Elsewhere() / "plain" / "wallet.dat"} << EarlierBackup("an older backup");

    Check({
        {"the real path of a linked wallet folder", Elsewhere() / "S" / "wallet.dat", true},
        {"its journal", Elsewhere() / "S" / "wallet.dat-journal", true},
        {"its write-ahead log, through a .. step", Elsewhere() / "sub" / ".." / "S" / "wallet.dat-wal", true},
        {"a wallet in a linked folder", Elsewhere() / "sub" / "T" / "wallet.dat", true},
        {"its shared-memory index", Elsewhere() / "sub" / "T" / "wallet.dat-shm", true},
        {"a start-up wallet outside the wallet directory", outside / "wallet.dat", true},
        {"its journal", outside / "wallet.dat-journal", true},
        {"another file beside a wallet", Elsewhere() / "S" / "copy.bak", false},
        {"a file named like a wallet's in no wallet's folder", Elsewhere() / "plain" / "wallet.dat", false},
    });
}

TEST_F(BackupDestinationTest, WalletsSeenSinceTheStartAreRefusedWhereverTheyLie)
{
    // Created at an absolute path outside the wallet directory and unloaded;
    // named by no start-up list.
    const std::filesystem::path created{m_dir.Path() / "outside" / "created"};
    CreateUnloaded(created.string());
    // Created the same way, then its folder moved and a link to an empty
    // folder put in its place: the keys are where the folder went.
    const std::filesystem::path moved_from{m_dir.Path() / "outside" / "moved"};
    CreateUnloaded(moved_from.string());
    const std::filesystem::path moved_to{Elsewhere() / "moved"};
    std::filesystem::rename(moved_from, moved_to);
    std::filesystem::create_directories(Elsewhere() / "empty");
    std::filesystem::create_symlink(Elsewhere() / "empty", moved_from);
    // Restored at an absolute path without being loaded.
    const std::filesystem::path backup{m_dir.Path() / "backup.bak"};
    ASSERT_TRUE(m_wallet->BackupWalletTo(backup.string()));
    const std::filesystem::path restored{m_dir.Path() / "outside" / "restored"};
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(RestoreWalletFromBackup(m_context, fs::path{backup}, restored.string(), std::nullopt, status,
                                         error, warnings, /*load_after_restore=*/false));
    ASSERT_TRUE(error.empty()) << error.untranslated;
    ASSERT_TRUE(std::filesystem::exists(restored / "wallet.dat"));
    std::ofstream{created / "older.bak"} << EarlierBackup("an older backup");

    Check({
        {"the file of a wallet created outside", created / "wallet.dat", true},
        {"its journal", created / "wallet.dat-journal", true},
        {"its write-ahead log", created / "wallet.dat-wal", true},
        {"its shared-memory index", created / "wallet.dat-shm", true},
        {"its file through a .. step", created / ".." / "created" / "wallet.dat", true},
        {"the file of a moved wallet folder, where it went", moved_to / "wallet.dat", true},
        {"that file's journal", moved_to / "wallet.dat-journal", true},
        {"the file the moved wallet's name reaches now", moved_from / "wallet.dat", true},
        {"the file of a wallet restored without loading", restored / "wallet.dat", true},
        {"an older backup beside a wallet", created / "older.bak", false},
        {"a new file beside a wallet", moved_to / "copy.bak", false},
    });
}

TEST_F(BackupDestinationTest, TheFileThatAnUnloadedWalletsLinkReachesIsRefused)
{
    const std::filesystem::path store{Elsewhere() / "store"};
    std::filesystem::create_directories(store / "sub");
    std::filesystem::create_directory_symlink(store, Elsewhere() / "storelink");
    // Each wallet's file moved to `target` and its "wallet.dat" made a link
    // to it, by `link_text`.
    const auto link_wallet = [&](const std::string& name, const std::filesystem::path& target,
                                 const std::filesystem::path& link_text) {
        CreateUnloaded(name);
        std::filesystem::rename(WalletDir() / name / "wallet.dat", target);
        std::filesystem::create_symlink(link_text, WalletDir() / name / "wallet.dat");
    };
    link_wallet("to_file", store / "kept.dat", store / "kept.dat");
    std::filesystem::create_symlink(store / "second.dat", Elsewhere() / "hop");
    link_wallet("to_link", store / "second.dat", Elsewhere() / "hop");
    link_wallet("relative", store / "rel.dat", std::filesystem::path{"../../elsewhere/store/rel.dat"});
    link_wallet("via_folder", store / "sub" / "wallet.dat", Elsewhere() / "storelink" / "sub" / "wallet.dat");
    // Another hard link of a wallet's file, under a name that says nothing.
    CreateUnloaded("hard");
    std::filesystem::create_hard_link(WalletDir() / "hard" / "wallet.dat", Elsewhere() / "hard.dat");
    // Loaded once with its file a link, then the link removed: the target,
    // outside the wallet directory and named by no start-up list, is known
    // only as the file this node loaded.
    const std::filesystem::path outside{m_dir.Path() / "outside" / "R"};
    CreateUnloaded(outside.string());
    std::filesystem::rename(outside / "wallet.dat", store / "remembered.dat");
    std::filesystem::create_symlink(store / "remembered.dat", outside / "wallet.dat");
    {
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> loaded{
            LoadWalletByName(m_context, outside.string(), std::nullopt, options, status, error, warnings)};
        ASSERT_TRUE(loaded) << error.untranslated;
        Unload(std::move(loaded));
    }
    std::filesystem::remove(outside / "wallet.dat");
    std::ofstream{store / "older.bak"} << EarlierBackup("an older backup");

    Check({
        {"the file a wallet's link reaches", store / "kept.dat", true},
        {"its journal, beside the target", store / "kept.dat-journal", true},
        {"its write-ahead log, through a link to the target's folder",
         Elsewhere() / "storelink" / "kept.dat-wal", true},
        {"the link between a wallet's link and its file", Elsewhere() / "hop", true},
        {"the file a link to a link reaches", store / "second.dat", true},
        {"its shared-memory index", store / "second.dat-shm", true},
        {"the file a relative link reaches", store / "rel.dat", true},
        {"its journal", store / "rel.dat-journal", true},
        {"a file reached through a folder link", store / "sub" / "wallet.dat", true},
        {"that file through the folder link", Elsewhere() / "storelink" / "sub" / "wallet.dat", true},
        {"its write-ahead log", store / "sub" / "wallet.dat-wal", true},
        {"another hard link of a wallet's file", Elsewhere() / "hard.dat", true},
        {"the file a loaded wallet's link reached, the link gone", store / "remembered.dat", true},
        {"its journal", store / "remembered.dat-journal", true},
        {"a new file beside the targets", store / "copy.bak", false},
        {"an older backup beside the targets", store / "older.bak", false},
        {"a name like a side file of no wallet's file", store / "copy.bak-journal", false},
    });
}

TEST_F(BackupDestinationTest, TheNodesOwnFilesAreRefused)
{
    const std::filesystem::path data{DataDir()};
    std::ofstream{data / "settings.json"} << "{}";
    std::ofstream{data / "older.bak"} << EarlierBackup("an older backup");
    std::filesystem::create_directories(data / "chainstate");
    std::filesystem::create_symlink(data, Elsewhere() / "data");
    const std::filesystem::path blocks{Node().Args().GetBlocksDir()};

    Check({
        {"the settings file", data / "settings.json", true},
        {"the settings file through a link to its folder", Elsewhere() / "data" / "settings.json", true},
        {"the peers file, not written yet", data / "peers.dat", true},
        {"the ban list", data / "banlist.json", true},
        {"the mempool file", data / "mempool.dat", true},
        {"the debug log", data / "debug.log", true},
        {"a new file in the chain state's folder", data / "chainstate" / "new.dat", true},
        {"a new file in the blocks folder", blocks / "new.dat", true},
        {"a block file", blocks / "blk00000.dat", true},
        {"the block index's folder, through a link", Elsewhere() / "data" / "blocks" / "index" / "CURRENT",
         true},
        {"an older backup in the data directory", data / "older.bak", false},
        {"a new name in the data directory", data / "new.bak", false},
    });
}

} // namespace

namespace {

std::string FileBytes(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

} // namespace

TEST_F(BackupDestinationTest, AFolderSwappedForALinkAfterTheCheckIsNotWrittenInto)
{
    // The unloaded wallet whose folder the swap puts under the checked path.
    CreateUnloaded("victim");
    const std::filesystem::path victim{WalletDir() / "victim"};
    const std::set<std::string> victim_files{ListDir(victim)};
    const std::string victim_bytes{FileBytes(victim / "wallet.dat")};
    const std::filesystem::path folder{Elsewhere() / "F"};
    std::filesystem::create_directories(folder);
    const std::filesystem::path destination{folder / "wallet.dat"};

    util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
    ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
    // Between the check and the copy the folder goes and a link to the
    // other wallet's folder takes its name.
    std::filesystem::rename(folder, Elsewhere() / "F.moved");
    std::filesystem::create_directory_symlink(victim, folder);
    const util::Result<void> written{m_wallet->BackupWalletInto(target->folder, target->name)};
    EXPECT_TRUE(written) << util::ResultErrorMessage(written).untranslated;

    EXPECT_EQ(ListDir(victim), victim_files);
    // Compared whole, never printed: the file holds keys.
    EXPECT_TRUE(FileBytes(victim / "wallet.dat") == victim_bytes);
    // The copy is in the folder that was checked, wherever it went.
    EXPECT_EQ(ListDir(Elsewhere() / "F.moved"), (std::set<std::string>{"wallet.dat"}));
    EXPECT_TRUE(IsSQLiteFile(fs::path{Elsewhere() / "F.moved" / "wallet.dat"}));
    // The path as it is now leads to the other wallet's file: refused.
    const util::Result<BackupTarget> now{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
    ASSERT_FALSE(now);
    EXPECT_EQ(util::ResultErrorMessage(now).untranslated,
              "Cannot write " + destination.string() +
                  ": it names a wallet database file in the wallet directory '" + WalletDir().string() +
                  "'. Choose another path.");
}

TEST_F(BackupDestinationTest, AnotherNodesDataFolderAndWalletFilesAnywhereAreRefused)
{
    const auto write = [](const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream{path, std::ios::binary} << bytes;
    };
    const std::string database{std::string{"SQLite format 3\0", 16} + std::string(4080, '\x01')};
    const auto legacy = [](const std::string& magic) {
        std::string bytes(4096, '\x01');
        bytes.replace(12, 4, magic.data(), 4);
        return bytes;
    };
    // Another node's data folder, known by its lock file, and a wallet
    // folder outside any data folder (a wallet directory of its own).
    const std::filesystem::path other{Elsewhere() / "other"};
    write(other / ".lock", "");
    write(other / "peers.dat", "the other node's peers");
    write(other / "chainstate" / "CURRENT", "MANIFEST-000002\n");
    write(other / "wallets" / "wu1" / "wallet.dat", database);
    write(Elsewhere() / "legacy-le.dat", legacy("\x62\x31\x05\x00"));
    write(Elsewhere() / "legacy-be.dat", legacy(std::string{"\x00\x05\x31\x62", 4}));
    write(Elsewhere() / "walletdir" / "w" / "wallet.dat", database);
    write(Elsewhere() / "walletdir" / "w" / "wallet.dat-journal", database);
    write(Elsewhere() / "older.bak", EarlierBackup(std::string(4000, '\x01')));
    // The top of another node's data directory: its lock file lies in its
    // network's subfolder, its configuration file at the top.
    const std::filesystem::path top{Elsewhere() / "top"};
    write(top / "regtest" / ".lock", "");
    write(top / "zarnock.conf", "server=1\n");
    // A settings file kept outside any data folder, beside its lock file.
    write(Elsewhere() / "s.json", "{}");
    write(Elsewhere() / "s.json.lock", "");

    struct Case
    {
        std::string what;
        std::filesystem::path destination;
        std::optional<std::string> reason; //!< none where the backup may be written
    };
    const std::string in_other{"it lies in the data folder '" + other.string() +
                               "' of another node (the folder holds its .lock file)"};
    const std::string in_top{"it lies in the data folder '" + top.string() +
                             "' of another node (its subfolder 'regtest' holds its .lock file)"};
    const std::string legacy_file{"it is a legacy wallet file, which a backup never replaces"};
    const std::string named{
        "it is a database file named as a wallet's database file, which a backup never replaces"};
    const std::vector<Case> cases{
        {"another node's file", other / "peers.dat", in_other},
        {"a file in a folder of another node's data folder", other / "chainstate" / "CURRENT", in_other},
        {"another node's unloaded wallet", other / "wallets" / "wu1" / "wallet.dat", in_other},
        {"a new name in another node's data folder", other / "wallets" / "newname.dat", in_other},
        {"another node's configuration file at its data directory's top", top / "zarnock.conf", in_top},
        {"a new name at another node's data directory's top", top / "newname", in_top},
        {"the lock file beside a settings file", Elsewhere() / "s.json.lock",
         "it is the lock file of 's.json' beside it, which a running program may hold to keep others from "
         "that "
         "file"},
        {"a legacy wallet file written little-endian", Elsewhere() / "legacy-le.dat", legacy_file},
        {"a legacy wallet file written big-endian", Elsewhere() / "legacy-be.dat", legacy_file},
        {"a wallet's database outside any data folder", Elsewhere() / "walletdir" / "w" / "wallet.dat",
         named},
        {"its journal", Elsewhere() / "walletdir" / "w" / "wallet.dat-journal",
         "it is named as a side file of '" + (Elsewhere() / "walletdir" / "w" / "wallet.dat").string() +
             "', which is a database file (a wallet's, perhaps): its database engine would take this file as "
             "that database's own, and play it back into it or remove it"},
        {"an earlier backup under another name", Elsewhere() / "older.bak", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool existed{std::filesystem::exists(c.destination)};
        const std::string before{existed ? FileBytes(c.destination) : std::string{}};
        const util::Result<BackupTarget> target{
            HoldBackupDestination(m_context, *m_wallet, fs::path{c.destination})};
        if (!c.reason) {
            EXPECT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
            continue;
        }
        ASSERT_FALSE(target);
        EXPECT_EQ(util::ResultErrorMessage(target).untranslated,
                  "Cannot write " + c.destination.string() + ": " + *c.reason + ". Choose another path.");
        EXPECT_EQ(std::filesystem::exists(c.destination), existed);
        // Compared whole, never printed: a wallet's file holds keys.
        if (existed) {
            EXPECT_TRUE(FileBytes(c.destination) == before);
        }
    }
    // What the held check let through is also refused by the copy's own
    // look at the entry, just before its rename.
    const compat::HeldFolder folder{compat::HeldFolder::Reach(Elsewhere().string())};
    ASSERT_TRUE(folder.IsOpen());
    EXPECT_EQ(BackupContentRefusal(folder, "legacy-be.dat"), legacy_file);
    EXPECT_EQ(BackupContentRefusal(folder, "older.bak"), std::nullopt);
}

namespace {

//! Exchanges the entries `a` and `b` over and over until `stop` is set, as a
//! user's moves of files between two names may.
void ExchangeUntil(const std::filesystem::path& a, const std::filesystem::path& b,
                   const std::atomic<bool>& stop)
{
    while (!stop.load())
        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

} // namespace

TEST_F(BackupDestinationTest, ADatabaseExchangedInAtTheDestinationDuringTheBackupKeepsItsName)
{
    // A user's only copy of a wallet's database (a second name of it kept
    // elsewhere tells whether it lost its name in the folder), and a plain
    // file of the user's at the destination; the two are exchanged while
    // backups to that destination run, each time from the same start.
    const std::filesystem::path folder{Elsewhere() / "X"};
    std::filesystem::create_directories(folder);
    const std::filesystem::path only{folder / "o"};
    const std::filesystem::path destination{folder / "wallet.dat"};
    const std::filesystem::path witness{Elsewhere() / "witness"};
    std::ofstream{only, std::ios::binary} << std::string{"SQLite format 3\0", 16}
                                          << std::string(4080, '\x01');
    std::filesystem::create_hard_link(only, witness);
    const auto reset = [&] {
        for (const std::string& name : ListDir(folder)) {
            const std::filesystem::path entry{folder / name};
            if (std::filesystem::equivalent(entry, witness)) {
                if (entry != only) std::filesystem::rename(entry, only);
            } else {
                std::filesystem::remove(entry);
            }
        }
        std::ofstream{destination, std::ios::binary} << "the user's plain file";
    };
    for (int attempt{0}; attempt < 300; ++attempt) {
        reset();
        std::atomic<bool> stop{false};
        std::thread racer{ExchangeUntil, destination, only, std::cref(stop)};
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        if (target) (void)m_wallet->BackupWalletInto(target->folder, target->name, target->came_back);
        stop = true;
        racer.join();
        ASSERT_EQ(std::filesystem::hard_link_count(witness), 2u)
            << "the database lost its name in the folder at attempt " << attempt;
    }
}

// Another node's file exchanged with the destination while it is judged,
// away and back again (an even number of times): the checks looked at the
// user's file, so the other file, which passed none, is never replaced.
TEST_F(BackupDestinationTest, AFileExchangedAwayAndBackWhileTheDestinationIsJudgedKeepsItsName)
{
    const std::filesystem::path folder{Elsewhere() / "ex"};
    const std::filesystem::path other{Elsewhere() / "a" / "peers.dat"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(other.parent_path());
    const std::filesystem::path destination{folder / "t"};
    std::ofstream{destination, std::ios::binary} << EarlierBackup("EARLIER");
    std::ofstream{other, std::ios::binary} << "the other node's peers";
    const auto exchange = [&] {
        ASSERT_EQ(renameat2(AT_FDCWD, destination.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
    };
    exchange();
    SetBackupJudgedHook([&](const std::string&) { exchange(); });
    util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
    SetBackupJudgedHook({});
    if (target) {
        ADD_FAILURE() << "the destination was taken as judged";
        (void)m_wallet->BackupWalletInto(target->folder, target->name, target->came_back);
    } else {
        EXPECT_EQ(util::ResultErrorMessage(target).untranslated,
                  "Cannot write " + destination.string() +
                      ": what was there changed while it was written; nothing was removed. Try again.");
    }
    // Both files are still there, under the names the exchanges left them.
    EXPECT_EQ(FileBytes(destination), "the other node's peers");
    EXPECT_TRUE(FileBytes(other) == EarlierBackup("EARLIER"));
}

// Another file coming into the destination's folder while the backup runs
// (another backup, a user's save) changes nothing at the destination's name:
// the backup is written, and the other file stays as it was.
TEST_F(BackupDestinationTest, AnotherFileMadeInTheFolderDuringTheBackupLeavesItWritten)
{
    const std::filesystem::path folder{Elsewhere() / "bk"};
    std::filesystem::create_directories(folder);
    const std::filesystem::path destination{folder / "w.bak"};
    const std::filesystem::path notes{folder / "notes.txt"};
    enum class When { WhileJudged, AfterTheHold, AtTheExchange };
    struct Case
    {
        std::string what;
        When when;
        //! What stands at the destination when the backup begins.
        std::optional<std::string> before;
    };
    const std::vector<Case> cases{
        {"made while the free name is judged", When::WhileJudged, std::nullopt},
        {"made after the hold, the name free", When::AfterTheHold, std::nullopt},
        {"made while an earlier backup is judged", When::WhileJudged, EarlierBackup("an earlier backup")},
        {"made after the hold over an earlier backup", When::AfterTheHold,
         EarlierBackup("an earlier backup")},
        {"made just before the exchange with an earlier backup", When::AtTheExchange,
         EarlierBackup("an earlier backup")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(destination);
        std::filesystem::remove(notes);
        if (c.before) std::ofstream{destination, std::ios::binary} << *c.before;
        bool made{false};
        const auto make = [&] {
            if (made) return;
            made = true;
            std::ofstream{notes, std::ios::binary} << "the user's notes";
        };
        SetBackupJudgedHook([&](const std::string& step) {
            if (c.when == When::WhileJudged && step == "judged") make();
        });
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        SetBackupJudgedHook({});
        ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
        if (c.when == When::AfterTheHold) make();
        SetBackupExchangeHook([&](const std::string&) {
            if (c.when == When::AtTheExchange) make();
        });
        const util::Result<void> written{
            m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        SetBackupExchangeHook({});
        EXPECT_TRUE(made);
        ASSERT_TRUE(written) << util::ResultErrorMessage(written).untranslated;
        EXPECT_TRUE(FileBytes(destination).starts_with(std::string{"SQLite format 3\0", 16}));
        EXPECT_EQ(FileBytes(notes), "the user's notes");
        EXPECT_EQ(ListDir(folder), (std::set<std::string>{"w.bak", "notes.txt"}));
    }
}

TEST_F(BackupDestinationTest, AFileAnotherRunningProgramHoldsWithALockIsNotReplaced)
{
    const std::string held{"it is a file another running program holds with a lock (a running node's log, "
                           "PID, cookie, settings or configuration file, or a database in use, perhaps)"};
    const std::filesystem::path folder{Elsewhere() / "o"};
    std::filesystem::create_directories(folder);
    struct Case
    {
        std::string what;
        std::string name;
        std::string bytes;
        bool locked;
    };
    const std::vector<Case> cases{
        {"another node's debug log", "a.log", std::string(5000, 'l'), true},
        {"another node's PID file", "a.pid", "12345\n", true},
        {"another node's settings file", "s.json", "{}", true},
        {"another node's configuration file", "a.conf", "server=1\n", true},
        {"an earlier backup without a lock", "older.bak", EarlierBackup("an older backup"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path destination{folder / c.name};
        std::ofstream{destination, std::ios::binary} << c.bytes;
        std::optional<FileLockHolder> lock;
        if (c.locked) lock.emplace(destination, FileLockHolder::By::ChildProcess, LOCK_SH);
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        if (!c.locked) {
            ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
            EXPECT_TRUE(m_wallet->BackupWalletInto(target->folder, target->name, target->came_back));
            EXPECT_EQ(FileBytes(destination).substr(0, 16), std::string("SQLite format 3\0", 16));
            continue;
        }
        ASSERT_FALSE(target);
        EXPECT_EQ(util::ResultErrorMessage(target).untranslated,
                  "Cannot write " + destination.string() + ": " + held + ". Choose another path.");
        EXPECT_EQ(FileBytes(destination), c.bytes);
    }
    // What a rename exchange brings back from the destination is looked at
    // the same way before it goes: a held file exchanged in mid-backup stays.
    const std::filesystem::path free_name{folder / "new.bak"};
    util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{free_name})};
    ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
    {
        FileLockHolder lock{folder / "a.log", FileLockHolder::By::ChildProcess, LOCK_SH};
        EXPECT_EQ(target->came_back(target->folder, "a.log", "new.bak"), held);
    }
    // The node's own marks are no other program's lock: its own file is
    // refused by the rule for the files this program holds open.
    util::MarkHeldFile("test own file", folder / "a.log");
    EXPECT_EQ(target->came_back(target->folder, "a.log", "new.bak"),
              "the file '" + (folder / "a.log").string() + "' is open in this program");
    util::ClearHeldMark("test own file");
}

// A record lock another program holds on the destination is told as a
// database connection's only where the file is a database: on a plain text
// file it is another program's lock, with the likely holders of such a one.
TEST_F(BackupDestinationTest, ARecordLockIsToldAsADatabasesOnlyOnADatabaseFile)
{
    const std::filesystem::path folder{Elsewhere() / "record-locked"};
    std::filesystem::create_directories(folder);
    struct Case
    {
        std::string what;
        std::string name;
        std::string bytes;
        std::string why;
    };
    const std::vector<Case> cases{
        {"a plain text file", "notes.txt", "plain text notes, not a database\n",
         "is held with a lock by another running program (a running node's log, PID, cookie, settings or "
         "configuration file, perhaps)"},
        {"a database file", "in-use.bak", EarlierBackup("pages"),
         "is locked by another database connection, in this or another program (a wallet in use)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path destination{folder / c.name};
        std::ofstream{destination, std::ios::binary} << c.bytes;
        const FileLockHolder lock{destination, FileLockHolder::By::ChildProcessClassicRecords, LOCK_EX};
        const util::Result<BackupTarget> target{
            HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_FALSE(target);
        EXPECT_EQ(util::ResultErrorMessage(target).untranslated, "Cannot write " + destination.string() +
                                                                     ": the file '" + destination.string() +
                                                                     "' " + c.why + ". Choose another path.");
        EXPECT_TRUE(FileBytes(destination) == c.bytes);
    }
}

// The names a migration gives the files it makes for itself beside a wallet
// (its set-aside legacy file, its record, the notes naming its extra
// wallets, the temporaries of their saves) take no backup while nothing is
// there yet: anywhere in the wallet directory, and in any folder that holds
// a wallet. Where no wallet lies, such a name is the user's to choose.
TEST_F(BackupDestinationTest, TheNamesAMigrationMakesBesideAWalletTakeNoBackup)
{
    std::filesystem::create_directories(WalletDir() / "lw");
    std::ofstream{WalletDir() / "lw" / "wallet.dat", std::ios::binary} << "a legacy wallet's pages";
    std::filesystem::create_directories(Elsewhere() / "copy");
    std::ofstream{Elsewhere() / "copy" / "wallet.dat", std::ios::binary} << "a wallet copied by the user";
    std::filesystem::create_directories(Elsewhere() / "plain");
    const std::string record{"it bears the name of a record the wallets keep beside their databases in '"};
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> refused{
        {WalletDir() / "lw" / "wallet.dat.migrating", WalletDir() / "lw"},
        {WalletDir() / "lw" / "wallet.dat.migrating.record", WalletDir() / "lw"},
        {WalletDir() / "lw" / "wallet.dat.migrating.record.tmpAb12Cd", WalletDir() / "lw"},
        {WalletDir() / "lw" / ".lw_watchonly.migration-extra", WalletDir() / "lw"},
        {WalletDir() / ".lw_watchonly.migration-extra", WalletDir()},
        {WalletDir() / "single.dat.migrating.record", WalletDir()},
        {Elsewhere() / "copy" / "wallet.dat.migrating.record", Elsewhere() / "copy"},
    };
    for (const auto& [destination, folder] : refused) {
        SCOPED_TRACE(destination.string());
        const util::Result<BackupTarget> target{
            HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_FALSE(target);
        const std::string text{util::ResultErrorMessage(target).untranslated};
        EXPECT_TRUE(text.starts_with("Cannot write " + destination.string() + ": " + record +
                                     folder.string() + "' ("))
            << text;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
    }
    for (const std::filesystem::path& destination :
         {Elsewhere() / "plain" / "wallet.dat.migrating.record", Elsewhere() / "plain" / ".w.migration-extra",
          Elsewhere() / "copy" / "backup.bak"}) {
        SCOPED_TRACE(destination.string());
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
        EXPECT_TRUE(m_wallet->BackupWalletInto(target->folder, target->name, target->came_back));
        EXPECT_EQ(FileBytes(destination).substr(0, 16), std::string("SQLite format 3\0", 16));
    }
}

// A lock another program takes on an earlier backup after the checks and
// just before the copy's exchange (a read of it as a database, a whole-file
// lock) is looked for once more on the very file the exchange took: it goes
// back to its name with its bytes, and no temporary is left. Without a lock
// the earlier backup is replaced.
TEST_F(BackupDestinationTest, ALockTakenOnAnEarlierBackupAtTheExchangeKeepsIt)
{
    using By = FileLockHolder::By;
    struct Case
    {
        std::string what;
        std::optional<By> by;
        int operation;
    };
    const std::vector<Case> cases{
        {"another process's part record lock, shared", By::ChildProcessClassicRecords, LOCK_SH},
        {"another process's part record lock, exclusive", By::ChildProcessClassicRecords, LOCK_EX},
        {"another process's whole-file record lock", By::ChildProcessRecords, 0},
        {"another process's whole-file lock", By::ChildProcess, LOCK_SH},
        {"no lock", std::nullopt, 0},
    };
    const std::filesystem::path folder{Elsewhere() / "late"};
    std::filesystem::create_directories(folder);
    const std::filesystem::path destination{folder / "earlier.bak"};
    const std::string earlier{EarlierBackup("an earlier backup")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream{destination, std::ios::binary | std::ios::trunc} << earlier;
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
        std::optional<FileLockHolder> holder;
        bool exchanging{false};
        SetBackupExchangeHook([&](const std::string&) {
            exchanging = true;
            if (c.by) holder.emplace(destination, *c.by, c.operation);
        });
        const util::Result<void> written{
            m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        SetBackupExchangeHook({});
        EXPECT_TRUE(exchanging);
        EXPECT_EQ(ListDir(folder), std::set<std::string>{"earlier.bak"});
        if (!c.by) {
            ASSERT_TRUE(written) << util::ResultErrorMessage(written).untranslated;
            EXPECT_FALSE(FileBytes(destination) == earlier);
            continue;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(BackupRefusalText(destination.string(), util::ResultErrorMessage(written).untranslated),
                  "Cannot write " + destination.string() +
                      ": it is a file another running program holds with a lock (a running node's log, PID, "
                      "cookie, settings or configuration file, or a database in use, perhaps); nothing was "
                      "removed. Choose another path.");
        EXPECT_TRUE(FileBytes(destination) == earlier);
    }
}

// A backup is saved whole over an earlier backup only: any other file at
// the destination (a user's text, a stopped node's settings or
// configuration file, another program's database, another network's
// wallet) was not written by the node and is kept, the refusal naming what
// it holds and the way out. Earlier backups, of this wallet or another, are
// replaced.
TEST_F(BackupDestinationTest, OnlyAnEarlierBackupIsReplaced)
{
    const std::filesystem::path folder{Elsewhere() / "Y"};
    std::filesystem::create_directories(folder);
    const auto database = [](uint32_t id) {
        std::string bytes{std::string{"SQLite format 3\0", 16} + std::string(52, '\0')};
        for (int shift : {24, 16, 8, 0})
            bytes += static_cast<char>((id >> shift) & 0xff);
        return bytes + std::string(4096 - 72, '\0');
    };
    struct Case
    {
        std::string what;
        std::string name;
        std::string bytes;
        std::string holds;
    };
    const uint32_t other_id{WalletApplicationId() ^ 0x01010101};
    const std::vector<Case> cases{
        {"a user's text", "thesis.txt", "chapter one\n", "not a database"},
        {"a stopped node's settings file", "s.json", "{\n  \"wallet\": [\"wa\"]\n}\n", "not a database"},
        {"a stopped node's configuration file", "a.conf", "server=1\nregtest=1\n", "not a database"},
        {"a database cut short", "short.db", std::string{"SQLite format 3\0", 16} + "xx",
         "a database too short to be a wallet's"},
        {"another program's database", "app.db", database(0),
         "a database of another program or of another network's wallets (application id 0)"},
        {"another network's wallet", "main.bak", database(other_id),
         tinyformat::FormatToString(
             "a database of another program or of another network's wallets (application "
             "id %d)",
             static_cast<int32_t>(other_id))},
    };
    // The settings file's lock beside it marks nothing while no one holds it.
    std::ofstream{folder / "s.json.lock", std::ios::binary} << "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path destination{folder / c.name};
        std::ofstream{destination, std::ios::binary} << c.bytes;
        const util::Result<BackupTarget> target{
            HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_FALSE(target);
        EXPECT_EQ(util::ResultErrorMessage(target).untranslated,
                  "Cannot write " + destination.string() +
                      ": it is a file that is not a wallet backup (it is " + c.holds +
                      "); a backup replaces only an earlier wallet backup. Choose another path, or move that "
                      "file away first.");
        EXPECT_TRUE(FileBytes(destination) == c.bytes);
        // The copy's own look just before its rename refuses it too.
        const compat::HeldFolder held{compat::HeldFolder::Reach(folder.string())};
        ASSERT_TRUE(held.IsOpen());
        EXPECT_TRUE(BackupContentRefusal(held, c.name).has_value());
        EXPECT_TRUE(FileBytes(destination) == c.bytes);
    }
    EXPECT_EQ(ListDir(folder), (std::set<std::string>{"thesis.txt", "s.json", "s.json.lock", "a.conf",
                                                      "short.db", "app.db", "main.bak"}));
    // An earlier backup of this wallet, and one of another wallet, are
    // rotated as before; an empty file (a name made beforehand) holds
    // nothing to lose and is replaced.
    const std::filesystem::path own{folder / "own.bak"};
    const std::filesystem::path others{folder / "other.bak"};
    const std::filesystem::path empty{folder / "empty.bak"};
    std::ofstream{empty, std::ios::binary} << "";
    ASSERT_TRUE(m_wallet->BackupWalletTo(own.string()));
    {
        std::shared_ptr<CWallet> other{Create("other_wallet")};
        ASSERT_TRUE(other->BackupWalletTo(others.string()));
        Unload(std::move(other));
    }
    for (const std::filesystem::path& destination : {own, others, empty}) {
        SCOPED_TRACE(destination.string());
        const compat::FileIdentity before{*compat::IdentityOf(destination.string())};
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
        const util::Result<void> written{
            m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        ASSERT_TRUE(written) << util::ResultErrorMessage(written).untranslated;
        EXPECT_FALSE(*compat::IdentityOf(destination.string()) == before);
    }
}

namespace {

//! The temporary name of a backup's copy beside `name` in `folder`, once
//! there is one.
std::optional<std::filesystem::path> TemporaryOf(const std::filesystem::path& folder, const std::string& name)
{
    for (const std::string& entry : ListDir(folder)) {
        if (entry.starts_with(name + ".") && entry.ends_with(".tmp")) return folder / entry;
    }
    return std::nullopt;
}

} // namespace

// An entry put at the destination after it was judged and before the
// copy's exchange (another program's file, this node's unloaded wallet
// database, another node's lock file, each seen by a second name of it)
// is no earlier backup: it keeps its name, the backup is refused as a
// change, and no temporary is left. A file of the user's put under the
// copy's temporary name at that moment keeps its name too, and is not
// left at the destination.
TEST_F(BackupDestinationTest, AnEntryPutAtTheDestinationAfterItWasJudgedKeepsItsName)
{
    CreateUnloaded("c");
    const std::filesystem::path folder{Elsewhere() / "X"};
    std::filesystem::create_directories(folder / "node" / "regtest");
    const std::filesystem::path destination{folder / "t"};
    const std::filesystem::path witness{Elsewhere() / "witness"};
    std::ofstream{folder / "user.json", std::ios::binary} << "{\"the user's\": 1}";
    std::ofstream{folder / "node" / "regtest" / ".lock", std::ios::binary} << "";
    struct Case
    {
        std::string what;
        std::filesystem::path source;
        bool at_temporary; //!< moved under the copy's temporary name, not the destination
    };
    const std::vector<Case> cases{
        {"another program's file", folder / "user.json", false},
        {"this node's unloaded wallet", WalletDir() / "c" / "wallet.dat", false},
        {"another node's lock file", folder / "node" / "regtest" / ".lock", false},
        {"a user's file at the temporary name", folder / "user.json", true},
    };
    const std::string changed{
        "Cannot write " + destination.string() +
        ": what was there changed while it was written; nothing was removed. Try again."};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream{destination, std::ios::binary} << EarlierBackup("an older backup");
        std::filesystem::create_hard_link(c.source, witness);
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
        std::optional<std::filesystem::path> moved_to;
        SetBackupExchangeHook([&](const std::string& temp_name) {
            moved_to = c.at_temporary ? folder / temp_name : destination;
            std::filesystem::rename(c.source, *moved_to);
        });
        const util::Result<void> written{
            m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        SetBackupExchangeHook({});
        ASSERT_FALSE(written);
        EXPECT_EQ(BackupRefusalText(destination.string(), util::ResultErrorMessage(written).untranslated),
                  changed);
        ASSERT_TRUE(moved_to);
        EXPECT_EQ(std::filesystem::hard_link_count(witness), 2u);
        EXPECT_TRUE(std::filesystem::equivalent(*moved_to, witness));
        if (c.at_temporary) {
            EXPECT_TRUE(FileBytes(destination) == EarlierBackup("an older backup"));
        } else {
            EXPECT_FALSE(TemporaryOf(folder, "t"));
        }
        std::filesystem::rename(*moved_to, c.source);
        std::filesystem::remove(witness);
    }
}

// A process killed while the destination is checked again before the copy's
// exchange leaves no temporary file beside it: the copy has no name until
// then (where the system makes unnamed files), and the earlier backup keeps
// the destination's name.
TEST_F(BackupDestinationTest, AProcessKilledDuringABackupLeavesNoTemporary)
{
    const std::filesystem::path folder{Elsewhere() / "K"};
    std::filesystem::create_directories(folder);
    std::ofstream{folder / "t", std::ios::binary} << EarlierBackup("an older backup");
    compat::HeldFolder held{compat::HeldFolder::Reach(folder.string())};
    ASSERT_TRUE(held.IsOpen());
    const int probe{openat(held.Descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
    if (probe < 0) GTEST_SKIP() << "the file system makes no unnamed files";
    close(probe);
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        BackupEntryCheck came_back;
        came_back.check = [](const compat::HeldFolder&, const std::string&,
                             const std::string&) -> std::optional<std::string> {
            raise(SIGKILL);
            return std::nullopt;
        };
        const std::vector<unsigned char> bytes(24576, 'b');
        (void)WriteBackupFile(held, "t", bytes, came_back);
        _exit(0);
    }
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(ListDir(folder), (std::set<std::string>{"t"}));
    EXPECT_TRUE(FileBytes(folder / "t") == EarlierBackup("an older backup"));
    // Not killed, the backup replaces the earlier one, which goes by its
    // identity from under the temporary name.
    const std::vector<unsigned char> bytes(100, 'n');
    const util::Result<void> written{WriteBackupFile(held, "t", bytes)};
    EXPECT_TRUE(written) << util::ResultErrorMessage(written).untranslated;
    EXPECT_EQ(ListDir(folder), (std::set<std::string>{"t"}));
    EXPECT_EQ(FileBytes(folder / "t"), std::string(100, 'n'));
}

// A relative destination is taken from the node's working folder, as the
// copy takes it: a refusal of one names that folder and the way out.
TEST_F(BackupDestinationTest, ARefusedRelativeDestinationNamesTheFolderItIsTakenFrom)
{
    const std::string destination{"no_such_folder_here/b.dat"};
    ASSERT_FALSE(std::filesystem::exists("no_such_folder_here"));
    const util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
    ASSERT_FALSE(target);
    EXPECT_EQ(util::ResultErrorMessage(target).untranslated,
              "Cannot write " + destination +
                  ": its folder 'no_such_folder_here' cannot be opened: No such file or directory (2) (a relative "
                  "path is taken from the node's working folder '" +
                  std::filesystem::current_path().string() + "'). Choose another path.");
}

// A folder ABOVE the destination's folder is moved into another node's data
// folder once the copy is written, before it is named: the held folder keeps
// its stamps, so only a look at where it lies now tells. The copy (the
// wallet's keys) gets no name there, and an earlier backup is kept.
TEST_F(BackupDestinationTest, AFolderAboveTheDestinationMovedIntoAnotherNodesFolderGetsNoCopy)
{
    const std::filesystem::path other{Elsewhere() / "node" / "regtest"};
    std::filesystem::create_directories(other);
    std::ofstream{other / ".lock", std::ios::binary} << "";
    struct Case
    {
        std::string what;
        //! What stands at the destination when the backup begins.
        std::optional<std::string> before;
    };
    const Case cases[] = {
        {"the name was free", std::nullopt},
        {"an earlier backup was there", EarlierBackup("an earlier backup")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path above{Elsewhere() / "anc" / "x"};
        const std::filesystem::path destination{above / "u" / "b.dat"};
        const std::filesystem::path moved{other / "x"};
        std::filesystem::remove_all(Elsewhere() / "anc");
        std::filesystem::create_directories(destination.parent_path());
        if (c.before) std::ofstream{destination, std::ios::binary} << *c.before;
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
        bool done{false};
        SetBackupJudgedHook([&](const std::string& step) {
            if (step != "written" || done) return;
            done = true;
            ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0) << std::strerror(errno);
        });
        const util::Result<void> written{
            m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        SetBackupJudgedHook({});
        EXPECT_TRUE(done);
        ASSERT_FALSE(written) << "the backup was written into another node's data folder";
        EXPECT_EQ(util::ResultErrorMessage(written).untranslated,
                  "it lies in the data folder '" + other.string() +
                      "' of another node (the folder holds its .lock file); nothing of the copy is left on "
                      "disk");
        const std::set<std::string> left{c.before ? std::set<std::string>{"b.dat"} : std::set<std::string>{}};
        EXPECT_EQ(ListDir(moved / "u"), left);
        if (c.before) {
            EXPECT_EQ(FileBytes(moved / "u" / "b.dat"), *c.before);
        }
        std::filesystem::remove_all(moved);
    }
}

// The destination's own folder is moved by the user while the copy is made
// (held at a step by the hook): the copy is never left where the path given
// no longer leads (the success would name a file that is not there), nor in
// this node's wallet directory, where it would be one more loadable copy of
// a loaded wallet. Nothing is left at either place, and the text says where
// the folder went.
TEST_F(BackupDestinationTest, AFolderMovedWhileTheCopyIsMadeKeepsNoCopy)
{
    {
        const compat::HeldFolder probe_folder{compat::HeldFolder::Reach(Elsewhere().string())};
        const int probe{openat(probe_folder.Descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
        if (probe < 0) GTEST_SKIP() << "the file system makes no unnamed files";
        close(probe);
    }
    struct Case
    {
        std::string what;
        //! The hook's step the folder is moved at.
        std::string step;
        std::string name;
        //! Where the folder Elsewhere()/<folder> goes, and whether a new
        //! empty folder is then made at its old path.
        std::filesystem::path to;
        bool replaced;
        //! The refusal, with the folder's path and the new place for %s.
        std::string why;
    };
    const std::filesystem::path into_wallets{WalletDir() / "bk7"};
    const std::filesystem::path renamed{Elsewhere() / "bk5.old"};
    const std::string nothing_left{"; nothing of the copy is left on disk"};
    const Case cases[] = {
        {"moved into the wallet directory at the naming", "naming", "wallet.dat", into_wallets, false,
         "its folder was moved into the wallet directory '" + WalletDir().string() +
             "' while it was written (it is now at '" + into_wallets.string() +
             "'), where the copy would be a wallet's database file" + nothing_left},
        {"renamed at the naming", "naming", "w.bak", renamed, false,
         "its folder '" + (Elsewhere() / "bk5").string() +
             "' was moved while it was written (it is now at '" + renamed.string() + "')" + nothing_left},
        {"renamed and a new folder made at its path at the naming", "naming", "w.bak", renamed, true,
         "its folder '" + (Elsewhere() / "bk5").string() +
             "' was moved while it was written and another folder is at that path now (the folder written "
             "into is at '" +
             renamed.string() + "')" + nothing_left},
        {"renamed once the copy was written", "written", "w.bak", renamed, false,
         "its folder '" + (Elsewhere() / "bk5").string() +
             "' was moved while it was written (it is now at '" + renamed.string() + "')" + nothing_left},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path folder{Elsewhere() / (c.to == into_wallets ? "bk7" : "bk5")};
        std::filesystem::create_directories(folder);
        const std::filesystem::path destination{folder / c.name};
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
        bool done{false};
        SetBackupJudgedHook([&](const std::string& step) {
            if (step != c.step || done) return;
            done = true;
            ASSERT_EQ(::rename(folder.c_str(), c.to.c_str()), 0) << std::strerror(errno);
            if (c.replaced) std::filesystem::create_directories(folder);
        });
        const util::Result<void> written{
            m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        SetBackupJudgedHook({});
        EXPECT_TRUE(done);
        EXPECT_FALSE(written) << "the copy was left in the moved folder";
        if (!written) {
            EXPECT_EQ(util::ResultErrorMessage(written).untranslated, c.why);
        }
        EXPECT_EQ(ListDir(c.to), std::set<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(destination));
        std::filesystem::remove_all(c.to);
        std::filesystem::remove_all(folder);
    }
    // The way out of a folder moved away is another try; one moved into the
    // wallet directory is another path.
    EXPECT_EQ(BackupRefusalText("d", cases[1].why), "Cannot write d: " + cases[1].why + ". Try again.");
    EXPECT_EQ(BackupRefusalText("d", cases[0].why),
              "Cannot write d: " + cases[0].why + ". Choose another path.");
}

// The destination's folder renamed while the destination is judged: the
// refusal says the folder moved, and where, rather than that what was at the
// name changed.
TEST_F(BackupDestinationTest, AFolderRenamedWhileTheDestinationIsJudgedIsToldAsMoved)
{
    const std::filesystem::path folder{Elsewhere() / "bk9"};
    const std::filesystem::path renamed{Elsewhere() / "bk9.old"};
    std::filesystem::create_directories(folder);
    const std::filesystem::path destination{folder / "w.bak"};
    bool done{false};
    SetBackupJudgedHook([&](const std::string& step) {
        if (step != "looked" || done) return;
        done = true;
        ASSERT_EQ(::rename(folder.c_str(), renamed.c_str()), 0) << std::strerror(errno);
    });
    const util::Result<BackupTarget> target{
        HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
    SetBackupJudgedHook({});
    EXPECT_TRUE(done);
    ASSERT_FALSE(target);
    EXPECT_EQ(util::ResultErrorMessage(target).untranslated,
              "Cannot write " + destination.string() + ": its folder '" + folder.string() +
                  "' was moved while it was written (it is now at '" + renamed.string() + "'). Try again.");
    EXPECT_EQ(ListDir(renamed), std::set<std::string>{});
}

namespace {

//! The first bytes of an SQLite database file of this network's wallets:
//! the header, with the wallets' application id at offset 68.
std::string WalletDatabaseHead()
{
    std::string head{"SQLite format 3\0", 16};
    head.resize(100, '\0');
    const uint32_t id{WalletApplicationId()};
    for (int i{0}; i < 4; ++i)
        head[68 + i] = static_cast<char>(id >> (24 - 8 * i) & 0xff);
    return head + "the wallet's pages";
}

/** A child process that holds the folder `folder` as its wallets folder,
 *  as a node holds its own from its start, until the holder goes (then the
 *  child ends, as a node stops). */
class HeldWalletsFolderChild : public test_fixtures::ChildHolding
{
public:
    explicit HeldWalletsFolderChild(const std::filesystem::path& folder)
        : ChildHolding{[folder] { return HoldWalletsFolder(fs::path{folder}); }}
    {}
};

/** Another node's wallets folder outside every data folder (no lock file
 *  marks it), held by that running node (a child process marks it as a node
 *  does), with its wallet "cw" loaded there (a child process holds its
 *  database's lock, as that node does) and folders a caller may name. */
class BackupWalletFolderTest : public BackupDestinationTest
{
protected:
    void SetUp() override
    {
        BackupDestinationTest::SetUp();
        std::filesystem::create_directories(Theirs());
        std::ofstream{Theirs() / "wallet.dat", std::ios::binary} << WalletDatabaseHead();
        m_loaded.emplace(Theirs() / "wallet.dat", test_fixtures::FileLockHolder::By::ChildProcessRecords, 0);
        std::filesystem::create_directories(Wallets() / "loose");
        std::filesystem::create_directories(Wallets() / "nw");
        std::filesystem::create_directories(Elsewhere() / "out");
        m_marked.emplace(Wallets());
    }

    std::filesystem::path Wallets() const
    {
        return std::filesystem::canonical(Elsewhere()) / "their_wallets";
    }
    std::filesystem::path Theirs() const { return Wallets() / "cw"; }

    std::optional<test_fixtures::FileLockHolder> m_loaded;
    std::optional<HeldWalletsFolderChild> m_marked;

    //! What backupwallet gives for `destination`: its refusal, or none when
    //! the backup was written.
    std::optional<std::string> Backup(const std::filesystem::path& destination)
    {
        util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
        if (!target) return util::ResultErrorMessage(target).untranslated;
        const util::Result<void> written{
            m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        if (!written) return util::ResultErrorMessage(written).untranslated;
        return std::nullopt;
    }

    //! What exportwatchonlywallet gives for `destination`.
    std::optional<std::string> WatchOnly(const std::filesystem::path& destination)
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        const util::Result<std::string> exported{
            ExportWatchOnlyWallet(*m_wallet, fs::path{destination}, m_context)};
        if (!exported) return util::ResultErrorMessage(exported).untranslated;
        return std::nullopt;
    }
};

} // namespace

TEST_F(BackupWalletFolderTest, BackupsInAnotherNodesWalletFoldersAreRefused)
{
    const std::string locked{"another program holds a lock on '" + (Theirs() / "wallet.dat").string() +
                             "', as a node does on a wallet in use"};
    const std::string in_wallet_folder{"it lies in the wallet folder '" + Theirs().string() + "' (" + locked +
                                       "), whose files a wallet's database engine writes"};
    const std::string marked{MARKED_WHY};
    const std::string in_wallets_folder{"it lies in the wallets folder '" + Wallets().string() + "' (" +
                                        marked + "), whose files a wallet's database engine writes"};
    const std::string new_wallet_folder{"it would make '" + (Wallets() / "nw").string() +
                                        "' a new wallet folder in the wallets folder '" + Wallets().string() +
                                        "' (" + marked + "), whose wallets a node lists and loads"};
    // A wallet another node loaded by its path, in a folder no node marks:
    // the folder above its own is no wallets folder for that.
    const std::filesystem::path by_path{std::filesystem::canonical(Elsewhere()) / "bk"};
    std::filesystem::create_directories(by_path / "old");
    std::ofstream{by_path / "old" / "wallet.dat", std::ios::binary} << WalletDatabaseHead();
    const test_fixtures::FileLockHolder loaded_by_path{
        by_path / "old" / "wallet.dat", test_fixtures::FileLockHolder::By::ChildProcessRecords, 0};
    struct Row
    {
        std::string what;
        std::filesystem::path folder;
        //! The destination's name, "" for one of each command's own.
        std::string name;
        //! The refusal's cause; none: the file is written.
        std::optional<std::string> cause;
        //! The folder the refusal names: "wallet folder" or "wallets folder".
        std::string outside{};
    };
    const std::vector<Row> rows{
        {"beside an open wallet's database", Theirs(), "", in_wallet_folder, "wallet folder"},
        {"in a wallets folder", Wallets() / "loose", "", in_wallets_folder, "wallets folder"},
        {"a new wallet folder in a wallets folder", Wallets() / "nw", "wallet.dat", new_wallet_folder,
         "wallets folder"},
        {"an unrelated folder", Elsewhere() / "out", "", std::nullopt},
        {"beside a wallet's folder in a folder no node marks", by_path, "", std::nullopt},
        {"deeper below a folder no node marks", by_path / "later" / "deep", "", std::nullopt},
        {"named as a wallet's database beside that wallet's folder", by_path / "nw", "wallet.dat",
         std::nullopt},
        {"in the folder of a wallet loaded by its path", by_path / "old", "",
         "it lies in the wallet folder '" + (by_path / "old").string() +
             "' (another program holds a lock on '" + (by_path / "old" / "wallet.dat").string() +
             "', as a node does on a wallet in use), whose files a wallet's database engine writes",
         "wallet folder"},
        {"beside this node's own wallet", WalletDir() / "backed_up", "", std::nullopt},
    };
    const std::set<std::string> theirs_before{ListDir(Theirs())};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::create_directories(row.folder);
        for (const std::string command : {"backupwallet", "exportwatchonlywallet"}) {
            SCOPED_TRACE(command);
            const std::filesystem::path destination{row.folder /
                                                    (row.name.empty() ? command + ".out" : row.name)};
            const std::optional<std::string> got{command == "backupwallet" ? Backup(destination)
                                                                           : WatchOnly(destination)};
            if (row.cause) {
                EXPECT_EQ(got, "Cannot write " + destination.string() + ": " + *row.cause +
                                   "; nothing was written there. Choose a path outside the " + row.outside +
                                   ".");
            } else {
                EXPECT_EQ(got, std::nullopt);
            }
            EXPECT_EQ(std::filesystem::exists(destination), !row.cause);
            // The next command writes a file of the same name afresh.
            if (!row.cause) std::filesystem::remove(destination);
        }
    }
    EXPECT_EQ(ListDir(Theirs()), theirs_before);
    EXPECT_EQ(ListDir(Wallets() / "nw"), std::set<std::string>{});
}

TEST_F(BackupWalletFolderTest, NamesOfAnUnheldDatabasesSideFilesAreRefused)
{
    // Another node's unloaded wallet in its wallets folder, where no other
    // is loaded: its database is held by no one, and
    // its engine takes a file of such a name as its own at the next load.
    const std::filesystem::path unloaded{Elsewhere() / "unloaded_walletdir" / "cu"};
    std::filesystem::create_directories(unloaded);
    std::ofstream{unloaded / "wallet.dat", std::ios::binary} << WalletDatabaseHead();
    const std::string why{"it is named as a side file of '" + (unloaded / "wallet.dat").string() +
                          "', which is a database file (a wallet's, perhaps): its database engine would take "
                          "this file as that database's own, and play it back into it or remove it"};
    for (const std::string side : {"wallet.dat-journal", "wallet.dat-wal", "wallet.dat-shm"}) {
        for (const std::string command : {"backupwallet", "exportwatchonlywallet"}) {
            SCOPED_TRACE(side + " by " + command);
            const std::filesystem::path destination{unloaded / side};
            const std::optional<std::string> got{command == "backupwallet" ? Backup(destination)
                                                                           : WatchOnly(destination)};
            EXPECT_EQ(got, "Cannot write " + destination.string() + ": " + why + ". Choose another path.");
            EXPECT_FALSE(std::filesystem::exists(destination));
        }
    }
}

TEST_F(BackupWalletFolderTest, AFolderAboveMovedIntoAWalletFolderAtTheWriteGetsNoCopy)
{
    const std::filesystem::path above{Elsewhere() / "anc" / "x"};
    const std::filesystem::path destination{above / "u" / "wallet.dat"};
    const std::filesystem::path moved{Theirs() / "x"};
    std::filesystem::create_directories(destination.parent_path());
    util::Result<BackupTarget> target{HoldBackupDestination(m_context, *m_wallet, fs::path{destination})};
    ASSERT_TRUE(target) << util::ResultErrorMessage(target).untranslated;
    bool done{false};
    SetBackupJudgedHook([&](const std::string& step) {
        if (step != "written" || done) return;
        done = true;
        ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0) << std::strerror(errno);
    });
    const util::Result<void> written{
        m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
    SetBackupJudgedHook({});
    EXPECT_TRUE(done);
    ASSERT_FALSE(written) << "the backup was written into another node's wallet folder";
    EXPECT_EQ(util::ResultErrorMessage(written).untranslated,
              "it lies in the wallet folder '" + Theirs().string() + "' (another program holds a lock on '" +
                  (Theirs() / "wallet.dat").string() +
                  "', as a node does on a wallet in use), whose files a wallet's database engine writes; "
                  "nothing of the copy is left on disk");
    EXPECT_EQ(ListDir(moved / "u"), std::set<std::string>{});
}

TEST_F(BackupWalletFolderTest, AUsersBackupNamedAsAWalletsDatabaseMarksNoFolder)
{
    // A backup the user named "wallet.dat" is a copy no node holds: neither
    // its folder nor the folder above it is a wallet's, and further backups
    // and exports go beside and above it.
    const std::filesystem::path backups{std::filesystem::canonical(Elsewhere()) / "backups"};
    std::filesystem::create_directories(backups / "2026");
    ASSERT_EQ(Backup(backups / "2026" / "wallet.dat"), std::nullopt);
    for (const std::filesystem::path& destination :
         {backups / "w-2027.dat", backups / "2026" / "again.dat", backups / "2027" / "wallet.dat"}) {
        SCOPED_TRACE(destination.string());
        std::filesystem::create_directories(destination.parent_path());
        EXPECT_EQ(Backup(destination), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_regular_file(destination));
        const std::filesystem::path watch{destination.parent_path() / "watch.dat"};
        EXPECT_EQ(WatchOnly(watch), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_regular_file(watch));
    }
}

TEST_F(BackupWalletFolderTest, BackupsInARunningNodesWalletsFolderAreRefusedWhateverItHolds)
{
    // Another node's external wallets folder, held by it from its start:
    // none of its wallets is loaded; it holds only a legacy wallet, one two
    // levels down, and a link out of it to an empty folder.
    const std::filesystem::path held{std::filesystem::canonical(Elsewhere()) / "their_walletdir"};
    const std::filesystem::path outside{std::filesystem::canonical(Elsewhere()) / "x"};
    std::filesystem::create_directories(held / "lw");
    std::ofstream{held / "lw" / "wallet.dat", std::ios::binary} << "a legacy wallet's pages";
    std::filesystem::create_directories(held / "g" / "w1");
    std::ofstream{held / "g" / "w1" / "wallet.dat", std::ios::binary} << WalletDatabaseHead();
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, held / "ln");
    const HeldWalletsFolderChild node_c{held};
    const auto in_held = [&] {
        return "it lies in the wallets folder '" + held.string() + "' (" + MARKED_WHY +
               "), whose files a wallet's database engine "
               "writes";
    };
    const auto new_in_held = [&](const std::filesystem::path& made) {
        return "it would make '" + made.string() + "' a new wallet folder in the wallets folder '" +
               held.string() + "' (" + MARKED_WHY +
               "), whose wallets a node lists "
               "and loads";
    };
    struct Row
    {
        std::string what;
        std::filesystem::path destination;
        std::optional<std::string> cause;
        //! Where the copy would land on disk.
        std::filesystem::path lands{};
    };
    const std::vector<Row> rows{
        {"a new wallet folder in the held folder", held / "nw" / "wallet.dat", new_in_held(held / "nw")},
        {"beside the legacy wallet", held / "lw" / "bk.dat", in_held()},
        {"the legacy wallet's watch-only folder", held / "lw_watchonly" / "wallet.dat",
         new_in_held(held / "lw_watchonly")},
        {"beside the nested wallet's folder", held / "g" / "bk.dat", in_held()},
        {"through a link in the held folder", held / "ln" / "wallet.dat", new_in_held(held / "ln"),
         outside / "wallet.dat"},
        {"a user's folder no node holds", Elsewhere() / "out" / "wallet.dat", std::nullopt},
        {"a folder in this node's own wallets folder", WalletDir() / "bk" / "bk.dat", std::nullopt},
        {"beside this node's own wallet", WalletDir() / "backed_up" / "bk.dat", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::create_directories(row.destination.parent_path());
        const std::filesystem::path lands{row.lands.empty() ? row.destination : row.lands};
        const std::optional<std::string> expected{
            row.cause
                ? std::optional{"Cannot write " + row.destination.string() + ": " + *row.cause +
                                "; nothing was written there. Choose a path outside the wallets folder."}
                : std::nullopt};
        EXPECT_EQ(Backup(row.destination), expected) << "backupwallet";
        EXPECT_EQ(std::filesystem::exists(lands), !row.cause);
        std::filesystem::remove(lands);
        EXPECT_EQ(WatchOnly(row.destination), expected) << "exportwatchonlywallet";
        EXPECT_EQ(std::filesystem::exists(lands), !row.cause);
    }
}
