// Exports never go into another node's wallet folder or wallets folder,
// which no lock file marks: a wallet folder is told by the wallet database in
// use it holds, a wallets folder by the mark a running node puts on it.
#include <node/rpc/export_destination.h>

#include <common/chainparams/selection.h>
#include <common/chainparams/wallet_application_id.h>
#include <compat/held_folder.h>
#include <test/fixtures/child_holding.h>
#include <test/fixtures/file_lock_holder.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;

//! The first bytes of an SQLite database file whose header bears the
//! application id `id` (big-endian at offset 68), as a wallet's does.
std::string DatabaseHead(uint32_t id)
{
    std::string head{"SQLite format 3\0", 16};
    head.resize(100, '\0');
    for (int i{0}; i < 4; ++i)
        head[68 + i] = static_cast<char>(id >> (24 - 8 * i) & 0xff);
    return head + "the wallet's pages";
}

void WriteBytes(const sfs::path& path, const std::string& bytes)
{
    sfs::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary};
    out << bytes;
}

//! Why a folder is a wallet's: another program (a node) holds a lock on
//! the wallet's database `file`.
std::string LockedBy(const sfs::path& file)
{
    return "another program holds a lock on '" + file.string() + "', as a node does on a wallet in use";
}

//! `file`: the database another program holds locked there.
std::string InWalletFolder(const sfs::path& folder, const sfs::path& file)
{
    return "it lies in the wallet folder '" + folder.string() + "' (" + LockedBy(file) +
           "), whose files a wallet's database engine writes";
}

//! The wallet folder `folder` of a wallet this program has open itself.
std::string InOpenWalletFolder(const sfs::path& folder, const sfs::path& file)
{
    return "it lies in the wallet folder '" + folder.string() + "' (it holds a wallet database in use, '" +
           file.string() + "'), whose files a wallet's database engine writes";
}

//! The refusal of a name that a database's engine takes as a side file of
//! the unheld database file `database`.
std::string SideFileOf(const sfs::path& database)
{
    return "it is named as a side file of '" + database.string() +
           "', which is a database file (a wallet's, perhaps): its database engine would take this file as "
           "that database's own, and play it back into it or remove it";
}

//! `outside`: "wallet folder" or "wallets folder", the folder found.
std::string Refusal(const sfs::path& target, const std::string& cause, const std::string& outside)
{
    return "Cannot write " + target.string() + ": " + cause +
           "; nothing was written there. Choose a path outside the " + outside + ".";
}

//! Why a folder is taken as a running node's wallets folder: its mark, a
//! lock whose owner (a node, or another program taking the same) is not told.
const std::string MARKED_WHY{
    "a running node holds it as its wallets folder, or another program holds the same "
    "lock on it: if no node uses it, end that program and try again"};

//! `cause` about the wallets folder `folder` that a running node marks.
std::string InMarkedWalletsFolder(const sfs::path& folder)
{
    return "it lies in the wallets folder '" + folder.string() + "' (" + MARKED_WHY +
           "), whose files a wallet's database engine writes";
}

std::string NewInMarkedWalletsFolder(const sfs::path& made, const sfs::path& folder)
{
    return "it would make '" + made.string() + "' a new wallet folder in the wallets folder '" +
           folder.string() + "' (" + MARKED_WHY +
           "), whose wallets a node lists "
           "and loads";
}

/** A child process that holds the folder `folder` as its wallets folder,
 *  marked as a running node marks the one it holds, until the holder goes
 *  (then the child ends, and its mark with it). */
class WalletsFolderHolder : public test_fixtures::ChildHolding
{
public:
    explicit WalletsFolderHolder(const sfs::path& folder)
        : ChildHolding{[folder] {
              const int fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
              return fd >= 0 && node::MarkWalletsFolder(fd);
          }}
    {}
};

using test_fixtures::FileLockHolder;

/** Another node's wallets folder outside any data folder (no lock file in
 *  it or above), marked as that running node marks it (a child process),
 *  with its wallet "cw" loaded there (a child process holds its database's
 *  lock, as that node does), a wallet folder holding only a journal of its
 *  database, and folders a caller may name; beside it a
 *  folder that holds another program's SQLite file named as a wallet's,
 *  held the same way, and a user's folder of backups holding a copy of a
 *  wallet's database named "wallet.dat", which no one holds. */
class ExportWalletFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Regtest);
        m_root = sfs::canonical(m_dir.Path());
        WriteBytes(Theirs() / "wallet.dat", DatabaseHead(WalletApplicationId()));
        m_loaded.push_back(std::make_unique<FileLockHolder>(Theirs() / "wallet.dat",
                                                            FileLockHolder::By::ChildProcessRecords, 0));
        WriteBytes(Wallets() / "journaled" / "wallet.dat-journal", "a journal to be played back");
        sfs::create_directories(Wallets() / "loose");
        sfs::create_directories(Wallets() / "nw");
        m_marked = std::make_unique<WalletsFolderHolder>(Wallets());
        WriteBytes(Elsewhere() / "foreign" / "wallet.dat", DatabaseHead(1));
        m_loaded.push_back(std::make_unique<FileLockHolder>(Elsewhere() / "foreign" / "wallet.dat",
                                                            FileLockHolder::By::ChildProcessRecords, 0));
        WriteBytes(Backups() / "2026" / "wallet.dat", DatabaseHead(WalletApplicationId()));
        sfs::create_directories(Elsewhere() / "out");
        // This node's own data folder and the wallets folder it keeps whole.
        WriteBytes(Mine() / ".lock", "");
        WriteBytes(Mine() / "wallets" / "w" / "wallet.dat", DatabaseHead(WalletApplicationId()));
    }

    sfs::path Wallets() const { return m_root / "their_wallets"; }
    sfs::path Theirs() const { return Wallets() / "cw"; }
    sfs::path Elsewhere() const { return m_root / "elsewhere"; }
    sfs::path Mine() const { return m_root / "mine" / "regtest"; }
    sfs::path Backups() const { return m_root / "backups"; }

    std::vector<interfaces::NodeFile> Kept() const
    {
        return {{Mine() / ".lock", /*whole_folder=*/false, /*lock_file=*/true},
                {Mine() / "wallets", /*whole_folder=*/true}};
    }

    //! What exportasmap gives for `target`: its refusal, or none when the
    //! map was written.
    std::optional<std::string> Asmap(const sfs::path& target) const
    {
        const std::string data{"a map"};
        try {
            node::WriteAsmapExport(target, std::as_bytes(std::span{data.data(), data.size()}), Kept());
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return std::nullopt;
    }

    //! What dumptxoutset's judgement of its destination gives for `target`
    //! (a free name only): its refusal text, or none when it may be written.
    std::optional<std::string> Dump(const sfs::path& target) const
    {
        const compat::HeldFolder folder{compat::HeldFolder::Reach(target.parent_path().string())};
        if (!folder.IsOpen()) return "the folder cannot be opened";
        const node::ExportVerdict verdict{node::JudgeExportPlace(folder, target.filename().string(), Kept(),
                                                                 /*free_only=*/true, target.parent_path())};
        if (verdict.wallet_folder)
            return node::WalletFolderRefusalText(target.string(), *verdict.wallet_folder);
        if (verdict.refusal) return *verdict.refusal;
        if (verdict.taken) return "taken";
        return std::nullopt;
    }

    TempLogDir m_dir;
    sfs::path m_root;
    std::vector<std::unique_ptr<FileLockHolder>> m_loaded;
    std::unique_ptr<WalletsFolderHolder> m_marked;
};

TEST_F(ExportWalletFolderTest, DestinationsInWalletFoldersAndWalletsFoldersAreRefused)
{
    struct Row
    {
        std::string what;
        sfs::path target;
        //! The refusal's cause; none: the export is written.
        std::optional<std::string> cause;
        //! The folder the refusal names: "wallet folder" or "wallets folder".
        std::string outside{};
    };
    const std::vector<Row> rows{
        {"beside an open wallet's database", Theirs() / "out.dat",
         InWalletFolder(Theirs(), Theirs() / "wallet.dat"), "wallet folder"},
        {"deeper in a wallet folder", Theirs() / "deep" / "er" / "out.dat",
         InWalletFolder(Theirs(), Theirs() / "wallet.dat"), "wallet folder"},
        {"beside a journal with no held database", Wallets() / "journaled" / "out.dat",
         InMarkedWalletsFolder(Wallets()), "wallets folder"},
        {"in a wallets folder", Wallets() / "loose" / "out.dat", InMarkedWalletsFolder(Wallets()),
         "wallets folder"},
        {"at the wallets folder's top", Wallets() / "out.dat", InMarkedWalletsFolder(Wallets()),
         "wallets folder"},
        {"a new wallet folder in a wallets folder", Wallets() / "nw" / "wallet.dat",
         NewInMarkedWalletsFolder(Wallets() / "nw", Wallets()), "wallets folder"},
        {"an unrelated folder beside another program's database", Elsewhere() / "out" / "out.dat",
         std::nullopt},
        {"beside a user's backup named as a wallet's database", Backups() / "2026" / "out.dat", std::nullopt},
        {"deeper below a user's backup", Backups() / "2026" / "Documents" / "out.dat", std::nullopt},
        {"beside the folder of a user's backup", Backups() / "w-2027.dat", std::nullopt},
        {"beside a copied wallet folder with its journal", Backups() / "Documents" / "asmap.dat",
         std::nullopt},
        {"in a copied wallet folder with its journal", Backups() / "w-copy-2027" / "out.dat", std::nullopt},
        // A wallet in use one level down makes no wallets folder of a folder
        // that no node marks: a wallet loaded by its path (straight under
        // /tmp, say) leaves every other place below that folder free.
        {"beside the folder of a wallet in use in a folder no node marks", m_root / "bk" / "asmap.dat",
         std::nullopt},
        {"deeper below a folder no node marks", m_root / "bk" / "later" / "deep" / "asmap.dat", std::nullopt},
        {"in the folder of a wallet loaded by its path", m_root / "bk" / "old" / "out.dat",
         InWalletFolder(m_root / "bk" / "old", m_root / "bk" / "old" / "wallet.dat"), "wallet folder"},
    };
    // A copy of a loaded wallet's folder (its journal with it) that no one
    // holds, and a wallet that a node (or a program other than a node, a
    // database browser) holds locked, loaded by its path at <root>/bk/old.
    WriteBytes(Backups() / "w-copy-2027" / "wallet.dat", DatabaseHead(WalletApplicationId()));
    WriteBytes(Backups() / "w-copy-2027" / "wallet.dat-journal", "a journal copied along");
    WriteBytes(m_root / "bk" / "old" / "wallet.dat", DatabaseHead(WalletApplicationId()));
    m_loaded.push_back(std::make_unique<FileLockHolder>(m_root / "bk" / "old" / "wallet.dat",
                                                        FileLockHolder::By::ChildProcessRecords, 0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sfs::create_directories(row.target.parent_path());
        const std::optional<std::string> expected{
            row.cause ? std::optional{Refusal(row.target, *row.cause, row.outside)} : std::nullopt};
        EXPECT_EQ(Dump(row.target), expected) << "dumptxoutset";
        EXPECT_EQ(Asmap(row.target), expected) << "exportasmap";
        EXPECT_EQ(sfs::exists(row.target), !row.cause);
    }
}

TEST_F(ExportWalletFolderTest, TheNodesOwnWalletsFolderIsJudgedByItsKeptFolders)
{
    // Its own wallets folder is kept whole: refused as the node's own folder,
    // whatever its wallets hold, as before.
    const sfs::path target{Mine() / "wallets" / "w" / "out.dat"};
    EXPECT_EQ(Asmap(target), "The asmap export is not written to " + target.string() +
                                 ": it lies in the node's own folder '" + (Mine() / "wallets").string() +
                                 "'. Choose another path");
    const compat::HeldFolder folder{compat::HeldFolder::Reach(target.parent_path().string())};
    ASSERT_TRUE(folder.IsOpen());
    const std::vector<compat::FileIdentity> own{node::OwnFolderIdentities(Kept())};
    EXPECT_EQ(node::WalletFolderAround(folder, "out.dat", {}, own, WalletApplicationId), std::nullopt);
    // Without it among the node's own, the same folder is a wallet folder
    // only while the wallet is loaded (its database file open here): an
    // unloaded wallet's database is in use by no one.
    EXPECT_EQ(node::WalletFolderAround(folder, "out.dat", {}, {}, WalletApplicationId), std::nullopt);
    const FileLockHolder loaded{target.parent_path() / "wallet.dat", FileLockHolder::By::Descriptor, LOCK_SH};
    const std::optional<node::WalletFolderFinding> found{
        node::WalletFolderAround(folder, "out.dat", {}, {}, WalletApplicationId)};
    ASSERT_TRUE(found);
    EXPECT_EQ(node::WalletFolderReason(*found),
              InOpenWalletFolder(target.parent_path(), target.parent_path() / "wallet.dat"));
}

TEST_F(ExportWalletFolderTest, AFolderMovedIntoAWalletFolderAfterTheNamingIsRefusedThere)
{
    // The export itself, once named "wallet.dat", does not make its own
    // folder a wallet folder; moved into another node's wallet folder, the
    // folder is refused where it lies now.
    const sfs::path above{Elsewhere() / "x"};
    const sfs::path target{above / "u" / "wallet.dat"};
    WriteBytes(target, DatabaseHead(WalletApplicationId()));
    const compat::HeldFolder folder{compat::HeldFolder::Reach(target.parent_path().string())};
    ASSERT_TRUE(folder.IsOpen());
    EXPECT_EQ(node::HeldFolderRefusal(folder, "wallet.dat", Kept()), std::nullopt);
    ASSERT_EQ(std::rename(above.c_str(), (Theirs() / "x").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(node::HeldFolderRefusal(folder, "wallet.dat", Kept()),
              InWalletFolder(Theirs(), Theirs() / "wallet.dat"));
    ASSERT_EQ(std::rename((Theirs() / "x").c_str(), (Wallets() / "x").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(node::HeldFolderRefusal(folder, "wallet.dat", Kept()), InMarkedWalletsFolder(Wallets()));
}

TEST_F(ExportWalletFolderTest, ARunningNodesWalletsFolderIsRefusedWhateverItHolds)
{
    // Another node's external wallets folder, held by it as a running node
    // holds its own: none of its wallets is loaded, and it holds only a
    // legacy wallet, one two levels down and a link out of it.
    const sfs::path held{m_root / "their_walletdir"};
    WriteBytes(held / "lw" / "wallet.dat", "a legacy wallet's pages");
    WriteBytes(held / "g" / "w1" / "wallet.dat", DatabaseHead(WalletApplicationId()));
    sfs::create_directories(held / "nw");
    sfs::create_directories(m_root / "x");
    sfs::create_directory_symlink(m_root / "x", held / "ln");
    sfs::create_directory_symlink(held, Elsewhere() / "to_theirs");
    WalletsFolderHolder holder{held};
    struct Row
    {
        std::string what;
        sfs::path target;
        std::optional<std::string> cause;
        //! Where the export would land on disk.
        sfs::path lands{};
    };
    const std::vector<Row> rows{
        {"a new wallet folder in an empty held folder", held / "nw" / "wallet.dat",
         NewInMarkedWalletsFolder(held / "nw", held)},
        {"another file in a folder there", held / "nw" / "asmap.dat", InMarkedWalletsFolder(held)},
        {"at the held folder's top", held / "out.dat", InMarkedWalletsFolder(held)},
        {"beside the legacy wallet", held / "lw" / "bk.dat", InMarkedWalletsFolder(held)},
        {"the legacy wallet's watch-only folder", held / "lw_watchonly" / "wallet.dat",
         NewInMarkedWalletsFolder(held / "lw_watchonly", held)},
        {"beside the nested wallet's folder", held / "g" / "out.dat", InMarkedWalletsFolder(held)},
        {"through a link in the held folder", held / "ln" / "wallet.dat",
         NewInMarkedWalletsFolder(held / "ln", held), m_root / "x" / "wallet.dat"},
        {"through a link to the held folder", Elsewhere() / "to_theirs" / "nl" / "wallet.dat",
         NewInMarkedWalletsFolder(held / "nl", held), held / "nl" / "wallet.dat"},
        {"a user's folder no node holds", Backups() / "2027" / "out.dat", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sfs::create_directories(row.target.parent_path());
        const std::optional<std::string> expected{
            row.cause ? std::optional{Refusal(row.target, *row.cause, "wallets folder")} : std::nullopt};
        EXPECT_EQ(Dump(row.target), expected) << "dumptxoutset";
        EXPECT_EQ(Asmap(row.target), expected) << "exportasmap";
        EXPECT_EQ(sfs::exists(row.lands.empty() ? row.target : row.lands), !row.cause);
    }
    // Nothing marks a stopped node's wallets folder: it is told by the
    // wallets in use there alone, as a user's folder of backups is.
    holder.End();
    const sfs::path target{held / "nw" / "asmap.dat"};
    EXPECT_EQ(Asmap(target), std::nullopt);
    EXPECT_TRUE(sfs::exists(target));
}

TEST_F(ExportWalletFolderTest, NamesOfADatabasesSideFilesAreRefusedWhoeverHoldsIt)
{
    // Another node's unloaded wallet (its database held by no one), a
    // user's backup named as a wallet's database, and another program's
    // database that it holds: the engine of each, at its next open, takes a
    // file of such a name as the database's own journal or log.
    WriteBytes(Elsewhere() / "unloaded_walletdir" / "cu" / "wallet.dat", DatabaseHead(WalletApplicationId()));
    WriteBytes(Elsewhere() / "out" / "notes.txt", "a user's notes");
    struct Row
    {
        std::string what;
        sfs::path target;
        //! The refusal; none: the export is written.
        std::optional<std::string> why;
    };
    const std::vector<Row> rows{
        {"the journal of an unloaded wallet",
         Elsewhere() / "unloaded_walletdir" / "cu" / "wallet.dat-journal",
         SideFileOf(Elsewhere() / "unloaded_walletdir" / "cu" / "wallet.dat")},
        {"the log of a user's backup", Backups() / "2026" / "wallet.dat-wal",
         SideFileOf(Backups() / "2026" / "wallet.dat")},
        {"the shared memory of a user's backup", Backups() / "2026" / "wallet.dat-shm",
         SideFileOf(Backups() / "2026" / "wallet.dat")},
        {"the journal of a database another program holds", Elsewhere() / "foreign" / "wallet.dat-journal",
         "it is named as a side file of '" + (Elsewhere() / "foreign" / "wallet.dat").string() +
             "', which is locked by another database connection, in this or another program (a wallet in "
             "use)"},
        {"a name like a side file of no database", Elsewhere() / "out" / "notes.txt-journal", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Dump(row.target), row.why) << "dumptxoutset";
        EXPECT_EQ(Asmap(row.target),
                  row.why ? std::optional{"The asmap export is not written to " + row.target.string() + ": " +
                                          *row.why + ". Choose another path"}
                          : std::nullopt)
            << "exportasmap";
        EXPECT_EQ(sfs::exists(row.target), !row.why);
        // Once the export is named (a dump's file put there), the place is
        // judged again and refused the same way.
        if (!row.why) continue;
        WriteBytes(row.target, "an export just named");
        const compat::HeldFolder folder{compat::HeldFolder::Reach(row.target.parent_path().string())};
        ASSERT_TRUE(folder.IsOpen());
        EXPECT_EQ(node::HeldFolderRefusal(folder, row.target.filename().string(), Kept()), row.why);
    }
}

TEST_F(ExportWalletFolderTest, ThisNodesOwnLoadedWalletMarksNoFolderAsAnotherNodes)
{
    // A wallet this node loaded by its path outside any wallets folder: its
    // database is open here. The folder it lies in is a user's folder, where
    // its backups go too; its own folder keeps its database's names.
    const sfs::path folder{m_root / "x" / "mine"};
    WriteBytes(folder / "w2" / "wallet.dat", DatabaseHead(WalletApplicationId()));
    const int loaded{::open((folder / "w2" / "wallet.dat").c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(loaded, 0) << std::strerror(errno);
    // Another node's wallet that this program only reads (a look at it) is
    // none of its own: the folder it lies in stays a wallet folder.
    const int looked{::open((Theirs() / "wallet.dat").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(looked, 0) << std::strerror(errno);
    const sfs::path beside{Theirs() / "asmap.dat"};
    EXPECT_EQ(Asmap(beside),
              Refusal(beside, InOpenWalletFolder(Theirs(), Theirs() / "wallet.dat"), "wallet folder"));
    ::close(looked);
    for (const sfs::path& target : {folder / "asmap.dat", folder / "sub" / "asmap.dat"}) {
        SCOPED_TRACE(target.string());
        sfs::create_directories(target.parent_path());
        EXPECT_EQ(Dump(target), std::nullopt) << "dumptxoutset";
        EXPECT_EQ(Asmap(target), std::nullopt) << "exportasmap";
        EXPECT_TRUE(sfs::is_regular_file(target));
    }
    const sfs::path journal{folder / "w2" / "wallet.dat-journal"};
    EXPECT_EQ(Asmap(journal), "The asmap export is not written to " + journal.string() +
                                  ": it is named as a side file of '" +
                                  (folder / "w2" / "wallet.dat").string() +
                                  "', which is open in this program. Choose another path");
    EXPECT_FALSE(sfs::exists(journal));
    ::close(loaded);
}

TEST_F(ExportWalletFolderTest, AnotherNodesMarkCountsAboveThisNodesOwnLoadedWallet)
{
    // A wallet this node made by its path in a folder no node held then,
    // still loaded here (its database open), when another node came to hold
    // that folder as its wallets folder: that node lists and loads what the
    // wallet's folder comes to hold, so an export into it is another copy in
    // that node's wallets folder.
    const sfs::path held{m_root / "later_held"};
    WriteBytes(held / "e" / "wallet.dat", DatabaseHead(WalletApplicationId()));
    const int loaded{::open((held / "e" / "wallet.dat").c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(loaded, 0) << std::strerror(errno);
    WalletsFolderHolder holder{held};
    for (const sfs::path& target : {held / "e" / "nw" / "wallet.dat", held / "e" / "asmap.dat"}) {
        SCOPED_TRACE(target.string());
        sfs::create_directories(target.parent_path());
        const std::string expected{Refusal(target, InMarkedWalletsFolder(held), "wallets folder")};
        EXPECT_EQ(Dump(target), expected) << "dumptxoutset";
        EXPECT_EQ(Asmap(target), expected) << "exportasmap";
        EXPECT_FALSE(sfs::exists(target));
    }
    // Once that node is gone, the folder of this node's own wallet is again
    // the user's, where its exports may go.
    holder.End();
    const sfs::path beside{held / "e" / "asmap.dat"};
    EXPECT_EQ(Asmap(beside), std::nullopt);
    EXPECT_TRUE(sfs::is_regular_file(beside));
    ::close(loaded);
}

} // namespace
