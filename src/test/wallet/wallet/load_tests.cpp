#include <wallet/wallet/load.h>

#include <common/interfaces/handler.h>
#include <common/script/descriptor.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_loader.h>
#include <util/format/tinyformat.h>
#include <wallet/interfaces/wallet.h>
#include <wallet/sqlite/held_file.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/held_wallets_folder.h>
#include <wallet/wallet/startup.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

using namespace wallet;
using namespace wallet_test;

namespace {

class LoadTest : public LoaderTestBase<3>
{
protected:
    struct Outcome
    {
        std::shared_ptr<CWallet> wallet;
        DatabaseStatus status{DatabaseStatus::Success};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
    };
    Outcome Load(const std::string& name, std::optional<bool> load_on_start = std::nullopt)
    {
        Outcome out;
        DatabaseOptions options;
        options.must_exist = true;
        out.wallet =
            LoadWalletByName(m_context, name, load_on_start, options, out.status, out.error, out.warnings);
        return out;
    }
    Outcome Restore(const std::filesystem::path& backup, const std::string& name,
                    bool load_after_restore = true)
    {
        Outcome out;
        out.status = DatabaseStatus::NotFound; // left alone unless a step sets it
        out.wallet = RestoreWalletFromBackup(m_context, backup, name, std::nullopt, out.status, out.error,
                                             out.warnings, load_after_restore);
        return out;
    }
    Outcome CreateNamed(const std::string& name)
    {
        Outcome out;
        DatabaseOptions options = CreateOptions();
        out.wallet =
            CreateWallet(m_context, name, std::nullopt, options, out.status, out.error, out.warnings);
        return out;
    }
    /** Creates the wallet `name`, backs it up beside the wallet directory
     *  and unloads it; the backup's path, empty (with a test failure) when
     *  a step failed. */
    std::filesystem::path UnloadedBackup(const std::string& name)
    {
        auto created = Create(name);
        EXPECT_TRUE(created);
        if (!created) return {};
        const std::filesystem::path backup = m_dir.Path() / (name + ".bak");
        const bool backed_up = created->BackupWalletTo(backup.string());
        EXPECT_TRUE(backed_up);
        Unload(std::move(created));
        return backed_up ? backup : std::filesystem::path{};
    }
    //! Writes raw records into the unloaded wallet's file.
    void WriteRecords(const std::string& name, const std::function<void(DatabaseBatch&)>& write)
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(WalletDir() / name, DatabaseOptions{}, status, error);
        ASSERT_TRUE(db) << error.untranslated;
        auto batch = db->NewBatch();
        write(*batch);
    }
    static std::string FileText(const std::filesystem::path& path)
    {
        std::ifstream in{path, std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    }
    std::string FilePath(const std::string& name) const
    {
        return (WalletDir() / name / "wallet.dat").string();
    }
};

TEST_F(LoadTest, AnUnloadedWalletLoadsBackAsItWas)
{
    auto created = Create("w");
    ASSERT_TRUE(created);
    const size_t managers = created->ActiveManagers().size();
    const uint64_t flags = created->GetWalletFlags();
    Unload(std::move(created));

    LogCapture log;
    Outcome out = Load("w", true);
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    EXPECT_EQ(out.status, DatabaseStatus::Success);
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_EQ(FindLoadedWallet(m_context, "w"), out.wallet);
    EXPECT_EQ(out.wallet->ActiveManagers().size(), managers);
    EXPECT_EQ(out.wallet->GetWalletFlags(), flags);
    EXPECT_EQ(out.wallet->GetLastBlockHash(), Node().Tip()->GetBlockHash());
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[w] Wallet completed loading in"));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[w] mapWallet.size() = 0"));
    EXPECT_FALSE(HasLineContaining(log.Lines(), "Rescanning last"));
    EXPECT_EQ(Chain().getStoredSetting("wallet").to_json(), R"(["w"])");
    Chain().updateStoredSetting("wallet", [](UniValue& value) -> std::optional<interfaces::SettingsAction> {
        value = UniValue{};
        return interfaces::SettingsAction::SkipWrite;
    });
}

TEST_F(LoadTest, MissingAndRefusedNames)
{
    Outcome out = Load("nope");
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_EQ(out.status, DatabaseStatus::NotFound);
    EXPECT_EQ(out.error.untranslated, "Wallet file verification failed. Failed to load database path '" +
                                          (WalletDir() / "nope").string() + "'. Path does not exist.");
    out = Load("a/../b");
    EXPECT_EQ(out.status, DatabaseStatus::BadPath);
    EXPECT_EQ(out.error.untranslated,
              "Wallet file verification failed. Wallet name \"a/../b\" given as a path must be normalized: "
              "write it as \"b\"");
    // A failed load leaves the name free for the next one.
    auto created = Create("nope");
    ASSERT_TRUE(created);
    Unload(std::move(created));
    EXPECT_TRUE(Load("nope").wallet);
}

TEST_F(LoadTest, ASecondLoadOfANameStillLoadingFailsAtOnce)
{
    auto created = Create("busy");
    ASSERT_TRUE(created);
    Unload(std::move(created));

    // The announcement runs while the first load still holds the name.
    std::optional<Outcome> nested;
    auto handler = HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet>) {
        if (!nested) nested = Load("busy");
    });
    Outcome first = Load("busy");
    handler.reset();
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->wallet, nullptr);
    EXPECT_EQ(nested->status, DatabaseStatus::LoadFailed);
    EXPECT_EQ(nested->error.untranslated, "Wallet already loading.");
    ASSERT_TRUE(first.wallet) << first.error.untranslated;
    EXPECT_EQ(first.status, DatabaseStatus::Success);
    EXPECT_EQ(CopyLoadedWallets(m_context).size(), 1u);
}

// A creation holds its wallet's path from the moment its folder exists, as
// a load does: while either runs (its announcement comes before it ends),
// a creation, load or restore reaching the same entry under another name
// (a trailing separator, a link to the folder) is refused at once, and the
// first goes on unharmed.
TEST_F(LoadTest, ACreationAndALoadEachHoldTheirPathAgainstEveryOtherSpelling)
{
    auto source = Create("source");
    ASSERT_TRUE(source);
    const std::filesystem::path backup = m_dir.Path() / "source.bak";
    ASSERT_TRUE(source->BackupWalletTo(backup.string()));
    Unload(std::move(source));
    std::filesystem::create_directory_symlink(WalletDir() / "w", WalletDir() / "alias");

    struct Nested
    {
        const char* what;
        std::function<Outcome()> call;
    };
    const std::vector<Nested> nested{
        {"create w/", [this] { return CreateNamed("w/"); }},
        {"create alias", [this] { return CreateNamed("alias"); }},
        {"load alias", [this] { return Load("alias"); }},
        {"restore into w/", [this, &backup] { return Restore(backup, "w/"); }},
    };
    for (const bool first_is_load : {false, true}) {
        if (first_is_load) {
            auto made = Create("w");
            ASSERT_TRUE(made);
            Unload(std::move(made));
        }
        for (const Nested& inner : nested) {
            SCOPED_TRACE(tinyformat::FormatToString("%s while %s w", inner.what,
                                                    first_is_load ? "loading" : "creating"));
            std::optional<Outcome> during;
            auto handler = HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet>) {
                if (!during) during = inner.call();
            });
            Outcome first = first_is_load ? Load("w") : CreateNamed("w");
            handler.reset();
            ASSERT_TRUE(during);
            EXPECT_EQ(during->wallet, nullptr);
            EXPECT_EQ(during->status, DatabaseStatus::LoadFailed);
            EXPECT_EQ(during->error.untranslated, "Wallet already loading.");
            ASSERT_TRUE(first.wallet) << first.error.untranslated;
            EXPECT_EQ(CopyLoadedWallets(m_context).size(), 1u);
            // No second wallet folder or file came of the refused call.
            EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"alias", "source", "w"}));
            EXPECT_TRUE(ListDir(WalletDir() / "w").contains("wallet.dat"));
            Unload(std::move(first.wallet));
            // Each creation makes the wallet anew.
            if (!first_is_load) std::filesystem::remove_all(WalletDir() / "w");
        }
    }
}

TEST_F(LoadTest, PartialDataLoadsWithAWarning)
{
    auto created = Create("partial");
    ASSERT_TRUE(created);
    Unload(std::move(created));
    // An order counter that does not read as a number.
    WriteRecords("partial",
                 [](DatabaseBatch& batch) { EXPECT_TRUE(batch.Write(DBKeys::ORDERPOSNEXT, uint8_t{1})); });
    Outcome out = Load("partial");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0].untranslated,
              "Error reading " + FilePath("partial") +
                  "! All keys read correctly, but transaction data or address metadata "
                  "may be missing or incorrect.");
}

TEST_F(LoadTest, RescanRequiredLoadsWithAWarningAndRescans)
{
    auto created = Create("rescan");
    ASSERT_TRUE(created);
    const CScript script = ScriptForDestination(*created->NewReceiveDestination(OutputType::BECH32, ""));
    // The test chain's blocks are older than the new keys.
    created->LowerBirthTime(0);
    MineWith(Node(), *Node().Tip(), {}, script);
    Node().SyncQueue();
    ASSERT_EQ(created->mapWallet.size(), 1u);
    const Txid txid = created->mapWallet.begin()->first;
    Unload(std::move(created));

    // The transaction filed under another txid.
    WriteRecords("rescan", [&](DatabaseBatch& batch) {
        DataStream key, value, moved_key;
        key << DBKeys::TX << txid.ToUint256();
        moved_key << DBKeys::TX << uint256::ONE;
        ASSERT_TRUE(batch.ReadRaw(std::move(key), value));
        ASSERT_TRUE(batch.Delete(std::make_pair(DBKeys::TX, txid.ToUint256())));
        ASSERT_TRUE(batch.WriteRaw(std::move(moved_key), std::move(value), true));
    });
    LogCapture log;
    Outcome out = Load("rescan");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0].untranslated,
              "Error reading " + FilePath("rescan") +
                  "! Transaction data may be missing or incorrect. Rescanning wallet.");
    // The stored best block (the tip) is ignored: the scan starts at the
    // first block in the window of the wallet's birth time, which the
    // loaded transaction moved back to the chain's start.
    const int tip = Node().Tip()->nHeight;
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[rescan] Rescanning last " + std::to_string(tip) +
                                                   " blocks (from block 0)..."));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[rescan] Rescan started from block " +
                                                   Chain().getBlockHash(0).HexText() + "..."));
    LockGuard lock{out.wallet->m_wallet_mutex};
    EXPECT_TRUE(out.wallet->GetWalletTx(txid));
}

TEST_F(LoadTest, PrivateKeysInAWalletWithoutThemWarnOnce)
{
    auto created = Create("watch");
    ASSERT_TRUE(created);
    const uint64_t flags = created->GetWalletFlags() | WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    Unload(std::move(created));
    // The keys stay while the flag says there are none.
    WriteRecords("watch", [&](DatabaseBatch& batch) { EXPECT_TRUE(batch.Write(DBKeys::FLAGS, flags)); });
    Outcome out = Load("watch");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0].untranslated, "Warning: Private keys detected in wallet {" + FilePath("watch") +
                                                "} with disabled private keys");
}

TEST_F(LoadTest, UnreadableWalletsFailWithTheirMessage)
{
    auto created = Create("newer");
    ASSERT_TRUE(created);
    Unload(std::move(created));
    // A flag bit no version knows.
    WriteRecords("newer", [](DatabaseBatch& batch) {
        EXPECT_TRUE(batch.Write(DBKeys::FLAGS, (uint64_t{1} << 40) | WALLET_FLAG_DESCRIPTORS));
    });
    LogCapture log;
    Outcome out = Load("newer");
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_EQ(out.status, DatabaseStatus::LoadFailed);
    EXPECT_EQ(out.error.untranslated.rfind("Wallet loading failed. ", 0), 0u) << out.error.untranslated;
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
    // The half-built wallet was released before the call returned.
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[newer] Releasing wallet newer.."));
}

// Files without a flags record are not wallets this node made (a creation
// killed before its first commit, a damaged file): refused by name, with
// nothing written to them, instead of loading as a wallet without the
// descriptor flag that commands cannot use.
TEST_F(LoadTest, AFileWithoutWalletFlagsIsRefusedNamingIt)
{
    // No record at all: the database set up, nothing committed after it.
    {
        DatabaseStatus status;
        bilingual_str error;
        ASSERT_TRUE(OpenSQLiteDatabase(WalletDir() / "empty", DatabaseOptions{}, status, error))
            << error.untranslated;
    }
    // The version record alone, built with the sqlite3 program.
    ASSERT_TRUE(BuildWalletFileWithSqlite3(FilePath("version"), WalletApplicationId(), VERSION_RECORD_SQL));
    // Whole wallets whose flags record was lost: one with everything else,
    // one left with its descriptors and keys but no active managers (which
    // would otherwise load as a wallet without the descriptor flag).
    for (const std::string name : {"noflags", "descriptors"}) {
        auto created = Create(name);
        ASSERT_TRUE(created);
        Unload(std::move(created));
    }
    ASSERT_TRUE(RunSqlite3(FilePath("noflags"), "DELETE FROM main WHERE key = x'05666c616773';").ok);
    // 0x11 "active": the "activeexternalspk" and "activeinternalspk" keys.
    ASSERT_TRUE(RunSqlite3(FilePath("descriptors"), "DELETE FROM main WHERE key = x'05666c616773' OR "
                                                    "hex(key) LIKE '11616374697665%';")
                    .ok);
    const std::string descriptor_count{
        RunSqlite3(FilePath("descriptors"),
                   "SELECT count(*) FROM main WHERE hex(key) LIKE '1077616c6c657464657363726970746f72%';")
            .output};
    EXPECT_NE(descriptor_count, "0\n");

    for (const std::string name : {"empty", "version", "noflags", "descriptors"}) {
        SCOPED_TRACE(name);
        const std::string rows_before = RunSqlite3(FilePath(name), "SELECT hex(key), hex(value) FROM main;").output;
        LogCapture log;
        Outcome out = Load(name);
        EXPECT_EQ(out.wallet, nullptr);
        EXPECT_EQ(out.status, DatabaseStatus::LoadFailed);
        // Only a file without any wallet record says so, and names the
        // creation that takes its name.
        const bool holds_no_wallet{name == "empty" || name == "version"};
        EXPECT_EQ(out.error.untranslated,
                  "Wallet loading failed. Error loading " + FilePath(name) + ": Wallet corrupted" +
                      (holds_no_wallet ? ". The file holds no wallet: createwallet \"" + name +
                                             "\" makes a new wallet in it."
                                       : ""));
        // The missing flags refuse it before any other record is read.
        EXPECT_TRUE(HasLineContaining(log.Lines(), "no wallet flags record in a file that is not a legacy wallet"));
        EXPECT_FALSE(HasLineContaining(log.Lines(), "Descriptors: "));
        EXPECT_EQ(RunSqlite3(FilePath(name), "SELECT hex(key), hex(value) FROM main;").output, rows_before);
    }
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
}

TEST_F(LoadTest, RestoreCopiesTheBackupInAndLoadsIt)
{
    auto created = Create("orig");
    ASSERT_TRUE(created);
    const std::filesystem::path backup = m_dir.Path() / "orig.bak";
    ASSERT_TRUE(created->BackupWalletTo(backup.string()));
    const auto managers = created->ActiveManagers().size();

    Outcome out = Restore(backup, "copy");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    EXPECT_EQ(out.status, DatabaseStatus::Success);
    EXPECT_EQ(out.wallet->ActiveManagers().size(), managers);
    EXPECT_EQ(FindLoadedWallet(m_context, "copy"), out.wallet);

    // Onto an existing wallet, a file and a missing backup.
    out = Restore(backup, "copy");
    EXPECT_EQ(out.status, DatabaseStatus::AlreadyExists);
    EXPECT_EQ(out.error.untranslated,
              "Failed to restore wallet. Database file exists in '" + FilePath("copy") + "'.");
    std::ofstream{WalletDir() / "afile"} << "x";
    out = Restore(backup, "afile");
    EXPECT_EQ(out.status, DatabaseStatus::AlreadyExists);
    EXPECT_EQ(out.error.untranslated,
              "Failed to restore wallet. Database file exists '" + (WalletDir() / "afile").string() + "'.");
    out = Restore(m_dir.Path() / "missing.bak", "other");
    EXPECT_EQ(out.status, DatabaseStatus::InvalidBackupFile);
    EXPECT_EQ(out.error.untranslated, "Backup file does not exist");
    out = Restore(backup, "");
    EXPECT_EQ(out.status, DatabaseStatus::UnnamedNotAllowed);
    EXPECT_EQ(out.error.untranslated, "Wallet name cannot be empty");
    EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"afile", "copy", "orig"}));
}

TEST_F(LoadTest, RestoreIntoAnEmptyDirectoryAndWithoutLoading)
{
    auto created = Create("orig");
    ASSERT_TRUE(created);
    const std::filesystem::path backup = m_dir.Path() / "orig.bak";
    ASSERT_TRUE(created->BackupWalletTo(backup.string()));

    std::filesystem::create_directories(WalletDir() / "empty");
    Outcome out = Restore(backup, "empty");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;

    out = Restore(backup, "later", /*load_after_restore=*/false);
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_EQ(out.status, DatabaseStatus::NotFound); // untouched
    EXPECT_TRUE(out.error.empty());
    EXPECT_TRUE(ListDir(WalletDir() / "later").contains("wallet.dat"));
    EXPECT_EQ(FindLoadedWallet(m_context, "later"), nullptr);
    // Loadable by name afterwards.
    EXPECT_TRUE(Load("later").wallet);
}

TEST_F(LoadTest, AFailedRestoreRemovesOnlyWhatItMade)
{
    // Not a wallet file: the load after the copy fails.
    const std::filesystem::path junk = m_dir.Path() / "junk.bak";
    std::ofstream{junk} << std::string(4096, 'j');

    Outcome out = Restore(junk, "made");
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_FALSE(out.error.empty());
    EXPECT_FALSE(std::filesystem::exists(WalletDir() / "made"));

    std::filesystem::create_directories(WalletDir() / "there");
    out = Restore(junk, "there");
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(WalletDir() / "there"));
    EXPECT_TRUE(ListDir(WalletDir() / "there").empty());
    EXPECT_TRUE(std::filesystem::exists(junk));
}

// A restore killed while it copied leaves its own copy beside the wallet
// file. The next load of the wallet, or the next restore into its
// directory, removes such copies (nothing else) while it holds the
// wallet's path.
TEST_F(LoadTest, CopiesLeftByAKilledRestoreAreRemovedByTheNextLoadOrRestore)
{
    namespace fs = std::filesystem;
    const fs::path backup = UnloadedBackup("w");
    ASSERT_FALSE(backup.empty());

    const std::string stale{".restore-wallet.dat.0123456789abcdef.tmp"};
    const std::set<std::string> kept{
        ".restore-wallet.dat.0123456789abcde.tmp",   // a tag one digit short
        ".restore-wallet.dat.0123456789abcdeg.tmp",  // not hexadecimal
        ".restore-other.dat.0123456789abcdef.tmp",   // another file's name
        ".restore-wallet.dat.fedcba9876543210.tmp",  // a link, not a file
        ".restore-wallet.dat.00000000ffffffff.tmp",  // a directory
        "notes.tmp",
    };
    const fs::path outside = m_dir.Path() / "outside";
    std::ofstream{outside} << "kept";
    const auto leave = [&](const fs::path& dir) {
        std::ofstream{dir / stale} << std::string(100, 'c'); // cut short by the kill
        for (const std::string& name : kept) {
            if (name.starts_with(".restore-wallet.dat.fedc")) {
                fs::create_symlink(outside, dir / name);
            } else if (name.starts_with(".restore-wallet.dat.0000")) {
                fs::create_directory(dir / name);
            } else {
                std::ofstream{dir / name} << "x";
            }
        }
    };

    leave(WalletDir() / "w");
    Outcome out = Load("w");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    std::set<std::string> expected{kept};
    expected.insert({"wallet.dat", "wallet.dat-journal"});
    std::set<std::string> left = ListDir(WalletDir() / "w");
    left.insert("wallet.dat-journal");
    EXPECT_EQ(left, expected);
    Unload(std::move(out.wallet));

    fs::create_directories(WalletDir() / "into");
    leave(WalletDir() / "into");
    out = Restore(backup, "into");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    left = ListDir(WalletDir() / "into");
    left.insert("wallet.dat-journal");
    EXPECT_EQ(left, expected);
    std::ifstream in{outside};
    const std::string target_text(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
    EXPECT_EQ(target_text, "kept");
}

// A restore killed before its copy was in place leaves the wallet's folder
// empty (killed right after it made it) or holding only its own copy and
// mark. A load of the name then says that the folder holds no wallet
// database and that restoring again is the way out, which it is.
TEST_F(LoadTest, AFolderAKilledRestoreLeftIsNamedWithTheWayOut)
{
    namespace fs = std::filesystem;
    const fs::path backup = UnloadedBackup("source");
    ASSERT_FALSE(backup.empty());

    const char* const interrupted{"Wallet file verification failed. The wallet folder '%s' holds no wallet "
                                  "database: a restore of it was "
                                  "interrupted before its copy was in place. Restore it again with "
                                  "restorewallet \"%s\" <backup file>."};
    const char* const others{
        "Wallet file verification failed. The wallet folder '%s' holds no wallet database: "
        "no file 'wallet.dat' is in it, only entries of other names, which are left as they "
        "are. Put the wallet's file there, or make a wallet in it with createwallet \"%s\" "
        "or restorewallet \"%s\" <backup file>."};
    const struct
    {
        const char* name;
        std::vector<std::string> files;
        const char* error;
    } cases[]{
        {"empty",
         {},
         "Wallet file verification failed. The wallet folder '%s' holds no wallet database: it is empty (no "
         "file 'wallet.dat' is in it). Put the wallet's file there, or make a wallet in it with createwallet "
         "\"%s\" or restorewallet \"%s\" <backup file>."},
        {"copying", {".restore-wallet.dat.0123456789abcdef.tmp"}, interrupted},
        {"marked",
         {".restore-wallet.dat.0123456789abcdef.tmp", ".restore-mark", ".restore-mark.fedcba9876543210.tmp"},
         interrupted},
        // Entries of other names (a folder ends in '/') are the user's and stay.
        {"notes", {"notes.txt"}, others},
        {"subfolder", {"inner/"}, others},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = WalletDir() / c.name;
        fs::create_directories(dir);
        // The mark is one a restore writes, naming no file that is there.
        const std::string mark{"1 2 1 3 4 5 " + std::string(64, '0') + "\n"};
        std::set<std::string> kept{"wallet.dat"};
        for (const std::string& file : c.files) {
            if (file.ends_with('/')) {
                fs::create_directories(dir / file);
                kept.insert(file.substr(0, file.size() - 1));
                continue;
            }
            std::ofstream{dir / file} << (file == ".restore-mark" ? mark : std::string(100, 'c'));
            if (c.error == others) kept.insert(file);
        }

        Outcome out = Load(c.name);
        EXPECT_EQ(out.wallet, nullptr);
        EXPECT_EQ(out.status, DatabaseStatus::BadFormat);
        // These texts name the wallet twice (both ways to put one there).
        EXPECT_EQ(out.error.untranslated,
                  c.error == interrupted ? tinyformat::FormatToString(c.error, dir.string(), c.name)
                                         : tinyformat::FormatToString(c.error, dir.string(), c.name, c.name));

        out = Restore(backup, c.name);
        ASSERT_TRUE(out.wallet) << out.error.untranslated;
        std::set<std::string> left = ListDir(dir);
        left.erase("wallet.dat-journal");
        EXPECT_EQ(left, kept);
    }

    // A folder holding a file at the wallet file's name keeps the load's
    // own error.
    const fs::path other = WalletDir() / "other";
    fs::create_directories(other);
    std::ofstream{other / "wallet.dat"} << std::string(100, 'x');
    const Outcome out = Load("other");
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_EQ(
        out.error.untranslated,
        tinyformat::FormatToString("Wallet file verification failed. Failed to load database path '%s'. "
                                   "Data is not in recognized format.",
                                   other.string()));
}

// A restore running in another process (a node sharing the wallet
// directory) holds its copy locked while it writes it, which its own
// description of the file stands for here. A load of the wallet, or a
// restore into its directory, leaves such a copy alone; the restore is
// refused before it writes anything. Once the copy's holder is gone it is a
// leftover like any other.
TEST_F(LoadTest, ACopyThatARunningRestoreHoldsIsLeftToIt)
{
    namespace fs = std::filesystem;
    const fs::path backup = UnloadedBackup("source");
    ASSERT_FALSE(backup.empty());

    const fs::path dir = WalletDir() / "w";
    fs::create_directories(dir);
    const std::string copy_name{".restore-wallet.dat.0123456789abcdef.tmp"};
    int error{0};
    std::optional<HeldDatabaseFile> copy{HeldDatabaseFile::Create(fs::path{dir / copy_name}, error)};
    ASSERT_TRUE(copy) << error;
    std::ofstream{dir / copy_name} << std::string(4096, 'c'); // part of the backup, written so far

    const struct
    {
        const char* call;
        std::function<Outcome()> run;
        DatabaseStatus status;
        std::string error;
    } cases[]{
        // The folder holds no wallet file yet.
        {"load", [&] { return Load("w"); }, DatabaseStatus::BadFormat,
         tinyformat::FormatToString(
             "Wallet file verification failed. Failed to load database path '%s'. Data "
             "is not in recognized format.",
             (WalletDir() / "w").string())},
        {"restore", [&] { return Restore(backup, "w"); }, DatabaseStatus::AlreadyExists,
         tinyformat::FormatToString("Failed to restore wallet. Another restore into '%s' is running.",
                                    (WalletDir() / "w").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const Outcome out = c.run();
        EXPECT_EQ(out.wallet, nullptr);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.error.untranslated, c.error);
        EXPECT_EQ(ListDir(dir), (std::set<std::string>{copy_name}));
    }

    copy.reset();
    const Outcome out = Restore(backup, "w");
    ASSERT_TRUE(out.wallet) << out.error.untranslated;
    std::set<std::string> left = ListDir(dir);
    left.erase("wallet.dat-journal");
    EXPECT_EQ(left, (std::set<std::string>{"wallet.dat"}));
}

/** Restores of one wallet directory racing each other from backups of
 *  different wallets, round after round: two or three at once, under one
 *  spelling of the name or under several spellings of the same path. */
class RestoreRaceTest : public LoadTest
{
protected:
    struct Source
    {
        std::filesystem::path backup;
        CScript script; //!< a script only this backup's wallet knows
    };
    std::vector<Source> MakeSources(int count)
    {
        std::vector<Source> sources;
        for (int i = 0; i < count; ++i) {
            auto created = Create("source" + std::to_string(i));
            EXPECT_TRUE(created);
            if (!created) return {};
            Source source;
            source.script = ScriptForDestination(*created->NewReceiveDestination(OutputType::BECH32, ""));
            source.backup = m_dir.Path() / ("source" + std::to_string(i) + ".bak");
            EXPECT_TRUE(created->BackupWalletTo(source.backup.string()));
            Unload(std::move(created));
            sources.push_back(std::move(source));
        }
        return sources;
    }
    /** One round; false (with test failures) when it went wrong. With
     *  `check_reload`, the winner also writes a new key, is unloaded and
     *  loads again from its file with the key. */
    bool Round(const std::vector<Source>& sources, const std::string& name, bool spelled_apart, bool check_reload)
    {
        const int racers = static_cast<int>(sources.size());
        std::vector<std::string> spellings;
        for (int i = 0; i < racers; ++i) spellings.push_back(spelled_apart ? name + std::string(i, '/') : name);
        std::vector<Outcome> outcomes(racers);
        {
            std::latch start{racers};
            std::vector<std::thread> threads;
            for (int i = 0; i < racers; ++i) {
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    outcomes[i] = Restore(sources[i].backup, spellings[i]);
                });
            }
            for (std::thread& thread : threads) thread.join();
        }
        int winner = -1;
        for (int i = 0; i < racers; ++i) {
            const Outcome& out = outcomes[i];
            if (out.wallet) {
                EXPECT_EQ(winner, -1) << name << ": two restores loaded";
                winner = i;
                continue;
            }
            // A refused restore is refused for the name being taken.
            const std::string& text = out.error.untranslated;
            const bool refused =
                (out.status == DatabaseStatus::LoadFailed && text == "Wallet already loading.") ||
                (out.status == DatabaseStatus::AlreadyExists &&
                 (text.starts_with("Failed to restore wallet. Database file exists in '") ||
                  text.starts_with("Failed to restore database path '")));
            EXPECT_TRUE(refused) << name << ": " << text;
        }
        EXPECT_NE(winner, -1) << name << ": no restore loaded";
        if (winner == -1) return false;
        std::shared_ptr<CWallet> wallet = outcomes[winner].wallet;
        for (auto& out : outcomes) out.wallet.reset();
        // Only the wallet file (and its journal) is left in the directory:
        // no temporary copy of any restore.
        for (const std::string& entry : ListDir(WalletDir() / name)) {
            EXPECT_TRUE(entry == "wallet.dat" || entry == "wallet.dat-journal") << name << ": " << entry;
        }
        // The loaded wallet is the winner's backup, it writes into the file
        // on disk, and that file loads again with what was written.
        for (int i = 0; i < racers; ++i) {
            EXPECT_EQ(wallet->IsMine(sources[i].script), i == winner) << name << ": source " << i;
        }
        if (!check_reload) {
            Unload(std::move(wallet));
            return !HasFailure();
        }
        const CScript written = ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, ""));
        Unload(std::move(wallet));
        Outcome again = Load(spellings[winner]);
        EXPECT_TRUE(again.wallet) << name << ": " << again.error.untranslated;
        if (!again.wallet) return false;
        EXPECT_TRUE(again.wallet->IsMine(sources[winner].script)) << name;
        EXPECT_TRUE(again.wallet->IsMine(written)) << name << ": the new key is not in the file";
        Unload(std::move(again.wallet));
        return !HasFailure();
    }
    void Race(int racers, int rounds)
    {
        const std::vector<Source> sources = MakeSources(racers);
        ASSERT_EQ(static_cast<int>(sources.size()), racers);
        for (int round = 0; round < rounds; ++round) {
            // Every fifth round also writes a key and loads the file again.
            if (!Round(sources, "race" + std::to_string(round), round % 2 == 1, round % 5 == 0)) return;
        }
        // Nothing but the sources and the restored wallets in the wallets
        // directory.
        for (const std::string& entry : ListDir(WalletDir())) {
            EXPECT_TRUE(entry.starts_with("source") || entry.starts_with("race")) << entry;
        }
    }
};

// A restore of "x" against loads of "x/": one wallet path under two
// names. Whichever of them loads the wallet, its file stays in place, and
// the restore is either the one that loaded it or refused for the path
// being taken.
TEST_F(RestoreRaceTest, ALoadUnderAnotherSpellingNeverLosesItsFile)
{
    const std::vector<Source> sources = MakeSources(1);
    ASSERT_EQ(sources.size(), 1u);
    int loads_won = 0;
    int restores_won = 0;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        const std::string name{"spelled" + std::to_string(round)};
        Outcome restored;
        Outcome loaded;
        std::atomic<bool> restore_done{false};
        {
            std::latch start{2};
            std::thread restorer{[&] {
                start.arrive_and_wait();
                restored = Restore(sources[0].backup, name);
                restore_done = true;
            }};
            std::thread loader{[&] {
                start.arrive_and_wait();
                // Tries until the restore has ended or a load got the wallet.
                while (true) {
                    const bool last_try = restore_done;
                    loaded = Load(name + "/");
                    if (loaded.wallet || last_try) break;
                }
            }};
            restorer.join();
            loader.join();
        }
        SCOPED_TRACE(name);
        EXPECT_FALSE(restored.wallet && loaded.wallet);
        if (!restored.wallet) {
            EXPECT_EQ(restored.status, DatabaseStatus::LoadFailed);
            EXPECT_EQ(restored.error.untranslated, "Wallet already loading.");
        }
        for (Outcome* out : {&restored, &loaded}) {
            if (!out->wallet) continue;
            (out == &loaded ? loads_won : restores_won)++;
            EXPECT_TRUE(std::filesystem::exists(out->wallet->Database().FilePath()));
            EXPECT_TRUE(out->wallet->IsMine(sources[0].script));
            Unload(std::move(out->wallet));
        }
        for (const std::string& entry : ListDir(WalletDir() / name)) {
            EXPECT_TRUE(entry == "wallet.dat" || entry == "wallet.dat-journal") << entry;
        }
    }
    // The claim by path keeps every load out while the restore runs.
    EXPECT_EQ(loads_won, 0);
    EXPECT_GT(restores_won, 0);
}

TEST_F(RestoreRaceTest, TwoRestoresOfOneNameKeepTheLoadedWalletsFile) { Race(2, 300); }

TEST_F(RestoreRaceTest, ThreeRestoresOfOneNameKeepTheLoadedWalletsFile) { Race(3, 300); }

TEST_F(LoadTest, NamesNoPathCanCarryAreRefusedWithTheirCause)
{
    auto created = Create("orig");
    ASSERT_TRUE(created);
    const std::filesystem::path backup = m_dir.Path() / "orig.bak";
    ASSERT_TRUE(created->BackupWalletTo(backup.string()));
    const std::string nul_name{"bad\0name", 8};
    const std::string long_name(300, 'n');

    Outcome out = Restore(backup, nul_name);
    EXPECT_EQ(out.status, DatabaseStatus::BadPath);
    EXPECT_EQ(out.error.untranslated, "Wallet name cannot contain a NUL character");
    out = Restore(backup, long_name);
    EXPECT_EQ(out.status, DatabaseStatus::BadPath);
    EXPECT_EQ(out.error.untranslated, "Failed to access database path '" + (WalletDir() / long_name).string() +
                                          "': File name too long");
    // A backup path too long to look up cannot name a backup.
    out = Restore(m_dir.Path() / long_name, "fresh");
    EXPECT_EQ(out.status, DatabaseStatus::InvalidBackupFile);
    EXPECT_EQ(out.error.untranslated, "Backup file does not exist");

    out = Load(nul_name);
    EXPECT_EQ(out.status, DatabaseStatus::BadPath);
    EXPECT_EQ(out.error.untranslated,
              "Wallet file verification failed. Wallet name cannot contain a NUL character");
    out = Load(long_name);
    EXPECT_EQ(out.status, DatabaseStatus::BadPath);
    EXPECT_NE(out.error.untranslated.find("File name too long"), std::string::npos) << out.error.untranslated;
    EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"orig"}));
}

// The load of a restored wallet opens its file by the name again. When the
// name is made to lead to another wallet's file just before the engine opens
// it (the two files exchanged, as another program may), that wallet is
// refused untouched, at the engine's lock before it writes: nothing is
// loaded, and neither file is removed.
TEST_F(LoadTest, ARestoreRefusesAWalletFileExchangedInBeforeItsLoadOpensIt)
{
    const std::filesystem::path backup = UnloadedBackup("orig");
    ASSERT_FALSE(backup.empty());
    Unload(Create("other"));
    const std::filesystem::path other_file{FilePath("other")};
    const std::string other_bytes{FileText(other_file)};
    const std::filesystem::path placed{FilePath("w2")};
    bool exchanged{false};
    SetSQLiteBeforeOpenHook([&] {
        if (exchanged || !std::filesystem::exists(placed)) return;
        exchanged = ::renameat2(AT_FDCWD, placed.c_str(), AT_FDCWD, other_file.c_str(), RENAME_EXCHANGE) == 0;
    });
    Outcome out = Restore(backup, "w2");
    SetSQLiteBeforeOpenHook({});
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_EQ(out.status, DatabaseStatus::LoadFailed);
    // The engine took only the file placed, and the restore tells where
    // the name leads.
    EXPECT_EQ(
        out.error.untranslated,
        "Failed to restore wallet \"w2\": the name '" + placed.string() +
            "' leads to another file now, not the one the restore placed there (that one was exchanged or "
            "replaced right after it was placed, and is elsewhere now). Nothing was loaded or removed, and "
            "the files were left as they are: look at them, and restore again.");
    EXPECT_EQ(FindLoadedWallet(m_context, "w2"), nullptr);
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
    // The other wallet's file, under the restored name now, is byte for
    // byte as it was; the restored copy is at the other wallet's path.
    EXPECT_EQ(FileText(placed), other_bytes);
    EXPECT_EQ(FileText(other_file), FileText(backup));
}

// The node holds its wallets folder from its start. When another folder is
// put under the folder's name while the node runs (two nodes' wallets
// folders exchanged, say), a wallet named in it is looked for in the held
// folder: the other folder's wallet of the same name is never loaded nor
// written, and a new wallet is not made there.
class HeldWalletsFolderTest : public LoadTest
{
protected:
    std::filesystem::path Theirs() const { return m_dir.Path() / "theirs"; }
    //! Exchanges the wallets folder with Theirs() in one step.
    bool ExchangeFolders() const
    {
        return ::renameat2(AT_FDCWD, WalletDir().c_str(), AT_FDCWD, Theirs().c_str(), RENAME_EXCHANGE) == 0;
    }
    //! Makes a wallet of their own at `name` in Theirs().
    void MakeTheirs(const std::string& name)
    {
        Unload(Create("theirs_made"));
        std::filesystem::create_directories(Theirs() / name);
        std::filesystem::rename(WalletDir() / "theirs_made" / "wallet.dat", Theirs() / name / "wallet.dat");
        std::filesystem::remove(WalletDir() / "theirs_made");
    }
    //! The refusal of a load or creation (`verb`) of `name` while the wallets
    //! folder's path `dir` leads elsewhere than the held folder, now at `held`
    //! (empty: removed).
    static std::string NotHeldText(const std::string& verb, const std::string& name,
                                   const std::filesystem::path& dir, const std::filesystem::path& held)
    {
        return "Cannot " + verb + " the wallet \"" + name + "\": the wallets folder '" + dir.string() +
               "' is no longer the folder the node has held since it started (it was moved, removed or "
               "replaced, or a link on its path was re-pointed; the held folder is now " +
               (held.empty() ? std::string{"removed"} : "at '" + held.string() + "'") +
               "); nothing was loaded or written. " +
               (held.empty()
                    ? "Put the wallets folder back at '" + dir.string() +
                          "', or restart the node to use what is at '" + dir.string() + "' then."
                    : "The loaded wallets are still written in the held folder at '" + held.string() +
                          "', and a restart without moving it back loses what they wrote since it "
                          "moved: put it back at '" +
                          dir.string() +
                          "'; or unload the wallets first, copy the folder again, and then restart.");
    }
};

TEST_F(HeldWalletsFolderTest, ALoadNeverTakesTheWalletOfAFolderExchangedUnderTheName)
{
    for (const std::string name : {"src", "deep/er"}) {
        SCOPED_TRACE(name);
        Unload(Create(name));
        MakeTheirs(name);
        const std::string ours_bytes{FileText(WalletDir() / name / "wallet.dat")};
        const std::string their_bytes{FileText(Theirs() / name / "wallet.dat")};
        ASSERT_TRUE(HoldWalletsFolder(WalletDir()));
        ASSERT_TRUE(ExchangeFolders());
        Outcome out = Load(name);
        ASSERT_TRUE(ExchangeFolders());
        EXPECT_EQ(out.wallet, nullptr);
        EXPECT_EQ(out.status, DatabaseStatus::LoadFailed);
        EXPECT_EQ(out.error.untranslated, NotHeldText("load", name, WalletDir(), Theirs()));
        EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
        // Neither file changed, nor did anything come beside them.
        EXPECT_EQ(FileText(Theirs() / name / "wallet.dat"), their_bytes);
        EXPECT_EQ(FileText(WalletDir() / name / "wallet.dat"), ours_bytes);
        EXPECT_EQ(ListDir(Theirs() / name), (std::set<std::string>{"wallet.dat"}));
        // With the folder back, the wallet loads.
        Outcome again = Load(name);
        ASSERT_TRUE(again.wallet) << again.error.untranslated;
        Unload(std::move(again.wallet));
        std::filesystem::remove_all(Theirs());
    }
}

TEST_F(HeldWalletsFolderTest, ACreationMakesNothingInAFolderExchangedUnderTheName)
{
    std::filesystem::create_directories(Theirs());
    ASSERT_TRUE(HoldWalletsFolder(WalletDir()));
    ASSERT_TRUE(ExchangeFolders());
    Outcome out = CreateNamed("x");
    ASSERT_TRUE(ExchangeFolders());
    EXPECT_EQ(out.wallet, nullptr);
    EXPECT_EQ(out.status, DatabaseStatus::VerifyFailed);
    EXPECT_EQ(out.error.untranslated, NotHeldText("create", "x", WalletDir(), Theirs()));
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
    EXPECT_TRUE(ListDir(Theirs()).empty());
    EXPECT_FALSE(std::filesystem::exists(WalletDir() / "x"));
    // With the folder back, the wallet is made in it.
    Outcome again = CreateNamed("x");
    ASSERT_TRUE(again.wallet) << again.error.untranslated;
    EXPECT_TRUE(std::filesystem::exists(WalletDir() / "x" / "wallet.dat"));
}

// When the wallets folder's path leads elsewhere than the held folder (the
// folder moved aside with a new one made at its name, removed and replaced
// by a copy, or the -walletdir link re-pointed at a copy), a load and a
// creation by name are refused before anything is opened or made, every
// time, and say where the held folder is now; neither folder gets anything.
TEST_F(HeldWalletsFolderTest, NothingIsLoadedOrMadeWhileTheWalletsFolderPathLeadsElsewhere)
{
    const std::filesystem::path old_dir{m_dir.Path() / "wd1"};
    const std::filesystem::path new_dir{m_dir.Path() / "wd2"};
    const std::filesystem::path link{m_dir.Path() / "wallets_link"};
    struct Case
    {
        std::string label;
        bool through_link;
        //! Turns the wallets folder's path elsewhere; gives where the held folder is now.
        std::function<std::filesystem::path(const std::filesystem::path& dir)> turn;
    };
    const std::vector<Case> cases{
        {"moved aside, a copy made at its name", false,
         [&](const std::filesystem::path& dir) {
             std::filesystem::rename(dir, old_dir);
             std::filesystem::copy(old_dir, dir, std::filesystem::copy_options::recursive);
             return std::filesystem::canonical(old_dir);
         }},
        {"removed, a copy put at its name", false,
         [&](const std::filesystem::path& dir) {
             std::filesystem::copy(dir, new_dir, std::filesystem::copy_options::recursive);
             std::filesystem::remove_all(dir);
             std::filesystem::rename(new_dir, dir);
             return std::filesystem::path{};
         }},
        {"-walletdir link re-pointed at a copy", true,
         [&](const std::filesystem::path&) {
             std::filesystem::copy(old_dir, new_dir, std::filesystem::copy_options::recursive);
             std::filesystem::remove(link);
             std::filesystem::create_directory_symlink(new_dir, link);
             return std::filesystem::canonical(old_dir);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.through_link) {
            std::filesystem::create_directories(old_dir);
            std::filesystem::create_directory_symlink(old_dir, link);
            gArgs.ForceSetOption("-walletdir", link.string());
        }
        const std::filesystem::path dir{c.through_link ? link : WalletDir()};
        ASSERT_TRUE(HoldWalletsFolder(fs::path{dir.string()}));
        Unload(Create("w"));
        const std::filesystem::path held{c.turn(dir)};
        const std::string w_bytes{FileText(dir / "w" / "wallet.dat")};
        // Refused every time, the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Outcome load = Load("w");
            EXPECT_EQ(load.wallet, nullptr);
            EXPECT_EQ(load.status, DatabaseStatus::LoadFailed);
            EXPECT_EQ(load.error.untranslated, NotHeldText("load", "w", dir, held));
            Outcome create = CreateNamed("y");
            EXPECT_EQ(create.wallet, nullptr);
            EXPECT_EQ(create.status, DatabaseStatus::VerifyFailed);
            EXPECT_EQ(create.error.untranslated, NotHeldText("create", "y", dir, held));
        }
        EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
        EXPECT_EQ(ListDir(dir), std::set<std::string>{"w"});
        EXPECT_EQ(ListDir(dir / "w"), std::set<std::string>{"wallet.dat"});
        EXPECT_EQ(FileText(dir / "w" / "wallet.dat"), w_bytes);
        if (!held.empty()) {
            EXPECT_EQ(ListDir(held), std::set<std::string>{"w"});
            EXPECT_EQ(ListDir(held / "w"), std::set<std::string>{"wallet.dat"});
        }
        // Held again (as a restart does), the folder now at the path is used.
        ASSERT_TRUE(HoldWalletsFolder(fs::path{dir.string()}));
        Outcome again = Load("w");
        ASSERT_TRUE(again.wallet) << again.error.untranslated;
        Unload(std::move(again.wallet));
        if (c.through_link) {
            gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
            std::filesystem::remove(link);
            std::filesystem::remove_all(new_dir);
        }
        std::filesystem::remove_all(old_dir);
        std::filesystem::remove_all(WalletDir() / "w");
    }
}

// The node's start fixes the wallets folder as the user named it (-walletdir
// as written, a link on it included). When that path no longer leads to the
// folder held from the start (the link re-pointed at a copy, the folder
// moved away or removed with nothing put at its name), every load, creation
// and restore by name is refused with the held folder's place and the way
// out, and nothing is made anywhere: not in the held folder, not in the
// copy, not under the working directory through an empty wallets path.
TEST_F(HeldWalletsFolderTest, AfterTheStartNoWalletComesFromAnotherFolderThanTheOneTheUserNamed)
{
    const std::filesystem::path wd1{m_dir.Path() / "wd1"};
    const std::filesystem::path wd2{m_dir.Path() / "wd2"};
    const std::filesystem::path link{m_dir.Path() / "wd_link"};
    const std::filesystem::path moved{m_dir.Path() / "wd1.old"};
    const std::filesystem::path work{std::filesystem::current_path()};
    struct Case
    {
        std::string label;
        //! Turns the path away from the held folder wd1; gives where the held folder is now.
        std::function<std::filesystem::path()> turn;
        //! The -walletdir value.
        std::filesystem::path walletdir;
    };
    const std::vector<Case> cases{
        {"the -walletdir link re-pointed at a copy",
         [&] {
             std::filesystem::copy(wd1, wd2, std::filesystem::copy_options::recursive);
             std::filesystem::remove(link);
             std::filesystem::create_directory_symlink(wd2, link);
             return std::filesystem::canonical(wd1);
         },
         link},
        {"the -walletdir folder moved away",
         [&] {
             std::filesystem::rename(wd1, moved);
             return std::filesystem::canonical(moved);
         },
         wd1},
        {"the -walletdir folder removed",
         [&] {
             std::filesystem::remove_all(wd1);
             return std::filesystem::path{};
         },
         wd1},
    };
    // The start reads the settings file's wallet list; this node keeps none,
    // whatever data folder earlier tests left the arguments with.
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values["settings"] = false; });
    ASSERT_FALSE(gArgs.ResolveSettingsPath(nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::create_directories(wd1);
        if (c.walletdir == link) std::filesystem::create_directory_symlink(wd1, link);
        gArgs.ForceSetOption("-walletdir", c.walletdir.string());
        ASSERT_TRUE(VerifyWallets(m_context));
        const std::filesystem::path backup{UnloadedBackup("w")};
        ASSERT_FALSE(backup.empty());
        const std::filesystem::path held{c.turn()};
        // Refused every time, the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Outcome load = Load("w");
            EXPECT_EQ(load.wallet, nullptr);
            EXPECT_EQ(load.status, DatabaseStatus::LoadFailed);
            EXPECT_EQ(load.error.untranslated, NotHeldText("load", "w", c.walletdir, held));
            Outcome create = CreateNamed("y");
            EXPECT_EQ(create.wallet, nullptr);
            EXPECT_EQ(create.error.untranslated, NotHeldText("create", "y", c.walletdir, held));
            Outcome restore = Restore(backup, "r");
            EXPECT_EQ(restore.wallet, nullptr);
            EXPECT_EQ(restore.status, DatabaseStatus::BadPath);
            EXPECT_EQ(restore.error.untranslated, NotHeldText("restore", "r", c.walletdir, held));
        }
        EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
        EXPECT_FALSE(std::filesystem::exists(work / "r"));
        EXPECT_FALSE(std::filesystem::exists(work / "y"));
        if (!held.empty()) {
            EXPECT_EQ(ListDir(held), std::set<std::string>{"w"});
        }
        if (std::filesystem::exists(wd2)) {
            EXPECT_EQ(ListDir(wd2), std::set<std::string>{"w"});
        }
        std::filesystem::remove(link);
        for (const auto& dir : {wd1, wd2, moved})
            std::filesystem::remove_all(dir);
    }
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("settings"); });
}

} // namespace
