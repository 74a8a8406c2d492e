/*
 * Exercises wallet creation end to end: refused requests, a plain creation, the kinds chosen by
 * flags, encryption from the start, and creations that break off part way. Most tests call
 * CreateWallet with the fixture's context and judge it from several sides: the returned pointer,
 * the status and error it fills in, the context's list of loaded wallets, and what is on disk.
 * Files are read back through the wallet's own database, through a separately opened one, or
 * through the sqlite3 program, so a wallet still in memory cannot hide a missing record. Breaking
 * off is produced in two ways: by refusing commits inside this process, and by running a child
 * process with a fault switched on. Where a file is opened a second time, the first holder is
 * released before that.
 */
#include <wallet/wallet/load.h>

#include <common/options/args.h>
#include <compat/spawn.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_create_child.h>
#include <test/fixtures/wallet_loader.h>
#include <util/format/tinyformat.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {

using CreateTest = LoaderTestBase<3>;

// Each request here is turned down with its own status and message. The folder is listed after
// every case, so a refusal that left even an empty directory behind is pinned to the case that
// made it.
TEST_F(CreateTest, RefusalsTouchNoFile)
{
    struct Case
    {
        std::string name;
        uint64_t flags;
        std::string passphrase;
        // The status differs by kind of refusal: an empty name has its own value, contradictory
        // options give CreateFailed, and a badly written path gives VerifyFailed.
        DatabaseStatus status;
        std::string error;
    };
    const std::vector<Case> cases{
        {"", 0, "", DatabaseStatus::UnnamedNotAllowed, "Wallet name cannot be empty"},
        {"signer", WALLET_FLAG_EXTERNAL_SIGNER, "", DatabaseStatus::CreateFailed,
         "Private keys must be disabled when using an external signer"},
        {"watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS, "secret", DatabaseStatus::CreateFailed,
         "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private "
         "keys, so "
         "cannot be used for wallets with private keys disabled."},
        {"./w", 0, "", DatabaseStatus::VerifyFailed,
         "Wallet file verification failed. Wallet name \"./w\" given as a path must be normalized: write it "
         "as \"w\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        DatabaseOptions options = CreateOptions(c.flags, c.passphrase);
        // Starts as Success, the one value no case expects, so the check below passes only if the
        // call really stored a status.
        DatabaseStatus status{DatabaseStatus::Success};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(CreateWallet(m_context, c.name, true, options, status, error, warnings), nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error.untranslated, c.error);
        EXPECT_TRUE(warnings.empty());
        EXPECT_TRUE(ListDir(WalletDir()).empty());
    }
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
}

// Follows one successful creation through everything it should leave behind: the object, the file,
// the log and the start-up setting. It then tries the same name again to show that it is taken.
TEST_F(CreateTest, ANewWalletIsStoredAtTheTipAndRegistered)
{
    // Must exist before the creation, because the log lines checked further down are written
    // during that call.
    LogCapture log;
    DatabaseOptions options = CreateOptions();
    // Starts as a failure, so that Success below has to come from the call.
    DatabaseStatus status{DatabaseStatus::LoadFailed};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    auto wallet = CreateWallet(m_context, "w1", true, options, status, error, warnings);
    ASSERT_TRUE(wallet) << error.untranslated;
    EXPECT_EQ(status, DatabaseStatus::Success);
    EXPECT_EQ(options.required_format, DatabaseFormat::SQLite);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(FindLoadedWallet(m_context, "w1"), wallet);
    // Checks for membership rather than an exact listing, so other files beside wallet.dat do not
    // fail the test.
    EXPECT_TRUE(ListDir(WalletDir() / "w1").contains("wallet.dat"));

    // No flag was asked for, so these two are the ones that a creation sets by itself.
    // WalletKindsByFlags relies on the same pair as its base.
    EXPECT_EQ(wallet->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    EXPECT_EQ(wallet->ActiveManagers().size(), 8u);
    EXPECT_TRUE(wallet->HaveChain());
    EXPECT_NE(wallet->m_notifications_handler, nullptr);
    EXPECT_EQ(wallet->GetLastBlockHash(), Node().Tip()->GetBlockHash());
    {
        auto batch = wallet->Database().NewBatch();
        // Zero is not the expected version, so a read that stores nothing cannot pass the
        // comparison.
        int32_t version = 0;
        EXPECT_TRUE(batch->Read(DBKeys::VERSION, version));
        EXPECT_EQ(version, 320100);
        CBlockLocator locator;
        EXPECT_TRUE(WalletBatch{wallet->Database()}.ReadBestBlock(locator));
        // A block locator lists hashes from the newest block backwards, so its front is the block
        // up to which the stored wallet counts as synced.
        EXPECT_EQ(locator.vHave.front(), Node().Tip()->GetBlockHash());
    }
    // Copied here, before the second creation further down, so the checks see the lines of the
    // successful creation alone.
    const std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(HasLineContaining(lines, "[w1] Wallet completed creation in"));
    EXPECT_TRUE(
        HasLineContaining(lines, "[w1] setKeyPool.size() = " + std::to_string(wallet->UnusedAddressCount())));
    EXPECT_TRUE(HasLineContaining(lines, "[w1] mapWallet.size() = 0"));
    EXPECT_TRUE(HasLineContaining(lines, "[w1] m_address_book.size() = 0"));
    // Created over the tip: nothing to rescan.
    EXPECT_FALSE(HasLineContaining(lines, "Rescanning last"));

    // The start-up setting now names it.
    UniValue setting = Chain().getStoredSetting("wallet");
    ASSERT_TRUE(setting.is_array());
    EXPECT_EQ(setting.to_json(), R"(["w1"])");

    // The name is taken: the database layer refuses a second creation.
    options = CreateOptions();
    // The status still holds Success from the first call, so VerifyFailed below shows that this
    // call set it.
    EXPECT_EQ(CreateWallet(m_context, "w1", std::nullopt, options, status, error, warnings), nullptr);
    EXPECT_EQ(status, DatabaseStatus::VerifyFailed);
    // A search with rfind from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with this text. The rest of the message is left open.
    EXPECT_EQ(error.untranslated.rfind("Wallet file verification failed. Failed to create database path", 0),
              0u);
    // The refused attempt neither added a second entry nor pushed out the first wallet.
    EXPECT_EQ(CopyLoadedWallets(m_context).size(), 1u);
    // Empties the setting that the creation filled with ["w1"], so the name does not stay in it
    // after this test.
    Chain().updateStoredSetting("wallet", [](UniValue& value) -> std::optional<interfaces::SettingsAction> {
        value = UniValue{};
        return interfaces::SettingsAction::SkipWrite;
    });
}

// Shows that requested flags are added to the two default ones, and how they decide whether a
// wallet starts with managers.
TEST_F(CreateTest, WalletKindsByFlags)
{
    struct Case
    {
        const char* name;
        uint64_t flags;
        size_t managers;
    };
    // A blank wallet and one without private keys start with no managers at all, while the
    // avoid-reuse flag leaves the usual eight in place.
    for (const Case& c : std::vector<Case>{{"blank", WALLET_FLAG_BLANK, 0},
                                           {"watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS, 0},
                                           {"reuse", WALLET_FLAG_AVOID_REUSE, 8}}) {
        SCOPED_TRACE(c.name);
        auto wallet = Create(c.name, c.flags);
        ASSERT_TRUE(wallet);
        EXPECT_EQ(wallet->GetWalletFlags(),
                  WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED | c.flags);
        EXPECT_EQ(wallet->ActiveManagers().size(), c.managers);
    }
    // Each local pointer ended with its turn of the loop, yet all three wallets are still there:
    // the context's list keeps them loaded.
    EXPECT_EQ(CopyLoadedWallets(m_context).size(), 3u);
}

TEST_F(CreateTest, ASignerThatCannotAnswerFailsTheCreation)
{
    // The device program does not exist: asking it for descriptors throws,
    // and the creation ends with that text instead of the exception leaving.
    gArgs.ForceSetOption("-signer", (WalletDir() / "no-such-signer").string());
    // Both flags are needed to get as far as the signer. With the external signer flag alone the
    // request is refused earlier with CreateFailed, as RefusalsTouchNoFile shows.
    DatabaseOptions options = CreateOptions(WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    DatabaseStatus status{DatabaseStatus::Success};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    // Declared outside the macro because EXPECT_NO_THROW runs its statement in a block of its own,
    // and the result is needed after it.
    std::shared_ptr<CWallet> wallet;
    EXPECT_NO_THROW(wallet = CreateWallet(m_context, "signer", true, options, status, error, warnings));
    // The arguments are global to the process, so the bogus path is replaced right after the call,
    // before the ASSERT below could end the test early.
    gArgs.ForceSetOption("-signer", "");
    EXPECT_EQ(wallet, nullptr);
    EXPECT_EQ(status, DatabaseStatus::LoadFailed);
    // Only the presence of a text is required, since its wording comes from the failed attempt to
    // run the program.
    EXPECT_FALSE(error.untranslated.empty());
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
    // The creation's records went in one transaction, which the failure
    // undid: the version and flags written before the signer was asked are
    // not in the file either.
    const CliResult rows = RunSqlite3(WalletDir() / "signer" / "wallet.dat", "SELECT count(*) FROM main;");
    // The query can succeed only if the table exists, so this also shows that the file and its
    // main table outlive the failure; only the rows are gone.
    ASSERT_TRUE(rows.ok) << rows.output;
    EXPECT_EQ(rows.output, "0\n");
}

// A creation killed before its records were committed leaves a file that
// holds no wallet: the name is not taken by it, and the new wallet made in
// it is whole. A file with anything more than a version record is kept.
TEST_F(CreateTest, ANameWhoseFileHoldsNoWalletIsCreatedAnew)
{
    const auto file = [this](const std::string& name) { return WalletDir() / name / "wallet.dat"; };
    {
        DatabaseStatus status;
        bilingual_str error;
        // The returned database is a temporary that is destroyed when this statement ends. That
        // closes the file, so the creation below can open it, and leaves it without any record.
        ASSERT_TRUE(OpenSQLiteDatabase(WalletDir() / "empty", DatabaseOptions{}, status, error))
            << error.untranslated;
    }
    ASSERT_TRUE(BuildWalletFileWithSqlite3(file("version"), WalletApplicationId(), VERSION_RECORD_SQL));
    for (const std::string name : {"empty", "version"}) {
        SCOPED_TRACE(name);
        DatabaseOptions options = CreateOptions();
        DatabaseStatus status{DatabaseStatus::LoadFailed};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto wallet = CreateWallet(m_context, name, std::nullopt, options, status, error, warnings);
        ASSERT_TRUE(wallet) << error.untranslated;
        EXPECT_EQ(status, DatabaseStatus::Success);
        EXPECT_EQ(wallet->ActiveManagers().size(), 8u);
        // The wallet has to let go of its file before the load below opens it again.
        Unload(std::move(wallet));
        // Loaded again, it is the same whole wallet.
        DatabaseOptions load_options;
        // Forbids making a new file, so the load can succeed only with what the creation stored.
        load_options.must_exist = true;
        wallet = LoadWalletByName(m_context, name, std::nullopt, load_options, status, error, warnings);
        ASSERT_TRUE(wallet) << error.untranslated;
        EXPECT_EQ(wallet->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        EXPECT_EQ(wallet->ActiveManagers().size(), 8u);
        Unload(std::move(wallet));
    }

    // A name record beside the version: something of a wallet is there.
    ASSERT_TRUE(BuildWalletFileWithSqlite3(file("kept"), WalletApplicationId(),
                                           VERSION_RECORD_SQL + "INSERT INTO main VALUES(x'046e616d65', x'00');"));
    // Keys and values are both kept as hex text, so the comparison at the end notices a changed
    // value as well as an added or removed row.
    const std::string rows_before = RunSqlite3(file("kept"), "SELECT hex(key), hex(value) FROM main;").output;
    DatabaseOptions options = CreateOptions();
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_EQ(CreateWallet(m_context, "kept", std::nullopt, options, status, error, warnings), nullptr);
    EXPECT_EQ(status, DatabaseStatus::VerifyFailed);
    EXPECT_EQ(error.untranslated, "Wallet file verification failed. Failed to create database path '" +
                                      (WalletDir() / "kept").string() + "'. Database already exists.");
    EXPECT_EQ(RunSqlite3(file("kept"), "SELECT hex(key), hex(value) FROM main;").output, rows_before);
}

// Covers the two ways in which opening through a link could do harm: making a file where none was,
// and filling one that is empty.
TEST_F(CreateTest, AWalletFileThatIsALinkIsRefusedAndWhereItLeadsIsLeftAlone)
{
    // Another holder's folder: an empty wallet folder and a zero-size file.
    const std::filesystem::path other{m_dir.Path() / "other"};
    std::filesystem::create_directories(other / "new1");
    {
        // The stream is a temporary, so the file is created and closed at once with no bytes in
        // it.
        std::ofstream{other / ".lock"};
    }
    struct Case
    {
        std::string name;
        std::filesystem::path target;
    };
    // The first target is missing but its folder exists, so an open that followed the link could
    // create it. The second exists with size zero, which SQLite accepts as an empty database and
    // would write to.
    const std::vector<Case> cases{
        {"dangling", other / "new1" / "wallet.dat"},
        {"empty_file", other / ".lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path link{WalletDir() / c.name / "wallet.dat"};
        std::filesystem::create_directories(link.parent_path());
        // The target need not exist for the link to be made, which is what allows the dangling
        // case.
        std::filesystem::create_symlink(c.target, link);
        DatabaseOptions options = CreateOptions();
        DatabaseStatus status{DatabaseStatus::Success};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(CreateWallet(m_context, c.name, std::nullopt, options, status, error, warnings), nullptr);
        EXPECT_EQ(status, DatabaseStatus::VerifyFailed);
        EXPECT_EQ(
            error.untranslated,
            "Wallet file verification failed. Cannot create the wallet \"" + c.name + "\" at '" +
                (WalletDir() / c.name).string() + "': its file '" + link.string() + "' is a link (to '" +
                c.target.string() +
                "'); a new wallet is made only where no file is. Remove the link, or choose another path.");
        // This looks at the link itself, so it also holds for the dangling one, where a check that
        // follows links would report nothing there.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    // Nothing was made or written where the links lead.
    EXPECT_TRUE(ListDir(other / "new1").empty());
    // The exact listing also catches side files, such as a journal, that an open through a link
    // might have left.
    EXPECT_EQ(ListDir(other), (std::set<std::string>{".lock", "new1"}));
    EXPECT_EQ(std::filesystem::file_size(other / ".lock"), 0u);
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
}

TEST_F(CreateTest, APassphraseGivesEncryptedKeysFromTheStart)
{
    DatabaseOptions options = CreateOptions(0, "a passphrase");
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    auto wallet = CreateWallet(m_context, "locked", std::nullopt, options, status, error, warnings);
    ASSERT_TRUE(wallet) << error.untranslated;
    EXPECT_EQ(status, DatabaseStatus::Success);
    EXPECT_TRUE(wallet->HasMasterKeys());
    // The passphrase given at creation does not leave the wallet unlocked: it comes back locked,
    // with its managers already in place.
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_EQ(wallet->ActiveManagers().size(), 8u);
    EXPECT_TRUE(wallet->AnyManagerHasEncryptedKeys());
    // For each manager, having private keys must imply having encrypted ones. The check above
    // would already be satisfied by a single such manager.
    for (ScriptPubKeyMan* manager : wallet->ActiveManagers())
        EXPECT_FALSE(manager->HasPrivateKeys() && !manager->HasEncryptedKeys());
    // No plain key record was ever written.
    auto batch = wallet->Database().NewBatch();
    DataStream prefix;
    prefix << DBKeys::WALLETDESCRIPTORKEY;
    // Record keys begin with their serialized type, so a prefix made of the type alone covers
    // every plain descriptor key, whichever descriptor it belongs to.
    auto cursor = batch->GetNewPrefixCursor({prefix.data(), prefix.size()});
    ASSERT_TRUE(cursor);
    DataStream key, value;
    // End on the first step means that there is no such record. A failed read would give a
    // different status and not pass.
    EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::End);
}

/** The wallet file `name` as a kill leaves it: no record (no wallet, which
 *  a new creation may take over), or a whole wallet that loads with its
 *  eight default managers, encrypted when `encrypted`. */
void ExpectNoWalletOrAWholeOne(WalletContext& context, const std::filesystem::path& dir, bool encrypted)
{
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database = OpenSQLiteDatabase(dir, DatabaseOptions{}, status, error);
    ASSERT_TRUE(database) << error.untranslated;
    // No records is one of the two allowed outcomes, so there is nothing more to check. Any record
    // at all means that the file must load as a complete wallet.
    if (DumpRecords(*database).empty()) return;
    std::vector<bilingual_str> warnings;
    // The database is handed over rather than opened a second time, so the records just looked at
    // and the wallet loaded come from the same open file.
    auto wallet = CWallet::OpenExisting(context, "cut", std::move(database), error, warnings);
    ASSERT_TRUE(wallet) << error.untranslated;
    EXPECT_EQ(wallet->ActiveManagers().size(), 8u);
    EXPECT_EQ(wallet->HasMasterKeys(), encrypted);
    if (encrypted) {
        for (ScriptPubKeyMan* manager : wallet->ActiveManagers())
            EXPECT_TRUE(manager->HasEncryptedKeys());
    }
}

// Each commit of a creation refused from some point on, as a kill just
// before that commit leaves the file: the file holds no wallet or a whole
// one, never the version and flags without the managers (or, encrypted,
// without the master key or the keys it protects).
TEST_F(CreateTest, ACreationCutAtAnyCommitLeavesNoWalletOrAWholeOne)
{
    // A separate context with just the arguments set, used both to create the wallets and to
    // reopen them.
    WalletContext context;
    context.args = &gArgs;
    for (const bool encrypted : {false, true}) {
        const SecureString text{"a passphrase"};
        bool completed = false;
        // Allows one more commit on each turn until a creation meets no refusal. If a creation
        // makes three commits, the turns with 0, 1 and 2 are cut and the turn with 3 completes.
        // The limit of 40 keeps the loop finite if that never happens.
        for (int commits = 0; !completed && commits < 40; ++commits) {
            SCOPED_TRACE(tinyformat::FormatToString("encrypted %d, cut after %d commits", encrypted, commits));
            // Each turn gets its own folder, such as cut1_2 for the encrypted wallet cut after two
            // commits, so no turn meets the remains of another.
            const std::filesystem::path dir = WalletDir() / tinyformat::FormatToString("cut%d_%d", encrypted, commits);
            DatabaseStatus status;
            bilingual_str error;
            std::unique_ptr<SQLiteDatabase> database = OpenSQLiteDatabase(dir, DatabaseOptions{}, status, error);
            ASSERT_TRUE(database) << error.untranslated;
            // Attached while the database is still held here. Moving the unique_ptr into the
            // creation below does not move the object itself, so the watch keeps referring to the
            // right one.
            auto watch = std::make_unique<CommitWatch>(*database);
            watch->RefuseAfter(commits);
            CWallet::NewWalletPassphrase passphrase{text, false, {}};
            std::vector<bilingual_str> warnings;
            std::shared_ptr<CWallet> wallet;
            try {
                wallet = CWallet::CreateFresh(context, "cut", std::move(database), WALLET_FLAG_DESCRIPTORS,
                                              encrypted ? &passphrase : nullptr, error, warnings);
            } catch (const std::exception&) {
                // The creation's own commit was refused.
            }
            // Read before the watch is dropped. The watch goes before the wallet because it was
            // built on the database that the wallet took over; releasing the wallet then frees the
            // file for the helper to open.
            completed = watch->Refused() == 0;
            watch.reset();
            wallet.reset();
            // Also run for the turn that completed, which has to leave a whole wallet.
            ExpectNoWalletOrAWholeOne(context, dir, encrypted);
        }
        // Without this, reaching the limit would look like success although the uncut creation was
        // never tested.
        EXPECT_TRUE(completed) << "the creation never ran without a refused commit";
    }
}

std::string RunCreateChild(const std::filesystem::path& wallets, const std::string& name, bool fail)
{
    // The creation runs in a separate program, with the flag choosing whether its fault is
    // switched on. What comes back is a text that the callers compare.
    return wallet_test::RunWalletCreateChild(WALLET_CREATE_CHILD, wallets, name, fail);
}

TEST(CreateEncryptionFailure, LeavesNoWalletFileBehind)
{
    TempLogDir dir;
    const std::filesystem::path wallets = dir.Path() / "wallets";
    // Made beforehand so that the two failing runs differ in one thing: whether the wallet's
    // folder was there before the creation.
    std::filesystem::create_directories(wallets / "kept");

    // Without the fault the same child makes an encrypted wallet.
    EXPECT_EQ(RunCreateChild(wallets, "fine", false), "0 \n");
    EXPECT_TRUE(ListDir(wallets / "fine").contains("wallet.dat"));

    // The answer says nothing was kept, naming the file and its cause.
    const auto failed = [&](const std::string& name) {
        // Stops at the opening bracket, because the cause that follows is not fixed here; the
        // callers therefore compare only the start of the answer.
        return "10 Error: Wallet created but failed to encrypt. Nothing of the wallet was kept, so that no "
               "key of it "
               "is left on disk unencrypted: the wallet file " +
               (wallets / name / "wallet.dat").string() + " could not be written (";
    };
    // The directory made for the wallet goes with its files ...
    const std::string gone{RunCreateChild(wallets, "gone", true)};
    EXPECT_TRUE(gone.starts_with(failed("gone"))) << gone;
    // ... a directory that was there stays, emptied of the wallet's files.
    const std::string kept{RunCreateChild(wallets, "kept", true)};
    EXPECT_TRUE(kept.starts_with(failed("kept"))) << kept;
    // The exact listing proves that the folder of the failed wallet "gone" was removed, while the
    // successful wallet and the earlier folder remain.
    EXPECT_EQ(ListDir(wallets), (std::set<std::string>{"fine", "kept"}));
    EXPECT_TRUE(ListDir(wallets / "kept").empty());
}

} // namespace
