#include <wallet/wallet/migration.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <test/fixtures/legacy_wallet_records.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_loader.h>
#include <test/fixtures/wallet_object.h>
#include <util/time/time.h>
#include <wallet/db/dbfiles.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/wallet/backup_destination.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/held_wallets_folder.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/loading_claim.h>
#include <wallet/wallet/migration_hold.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

constexpr int64_t MIGRATION_TIME{1800000000};

class MigrationTest : public LoaderTestBase<3>
{
protected:
    void SetUp() override
    {
        LoaderTestBase<3>::SetUp();
        m_context.args = &gArgs;
        // The test node has no peers to hand unconfirmed transactions to.
        gArgs.ForceSetOption("-walletbroadcast", "0");
        SetMockTime(std::chrono::seconds{MIGRATION_TIME});
        Chain().deleteStoredSetting("wallet");
    }
    void TearDown() override
    {
        SetMockTime(std::chrono::seconds{0});
        LoaderTestBase<3>::TearDown();
        gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("walletbroadcast"); });
    }

    /** A new, empty wallets folder at its path, held as the node holds the
     *  one it starts with: a migration works only in the folder held. */
    void FreshWalletDir() const
    {
        std::filesystem::remove_all(WalletDir());
        std::filesystem::create_directories(WalletDir());
        ASSERT_TRUE(HoldWalletsFolder(WalletDir()));
    }
    std::filesystem::path LegacyFile(const std::string& name) const { return WalletDir() / name / "wallet.dat"; }
    /** Migrates `name` and leaves what a kill after the commit leaves: the
     *  record as it stood at the clean-up (kept meanwhile under `kept_name`
     *  in the test's folder), put back once the migration ended. */
    void MigrateKilledAfterCommit(const std::string& name, const std::string& kept_name)
    {
        const std::filesystem::path record{LegacyFile(name).string() + ".migrating.record"};
        const std::filesystem::path kept{m_dir.Path() / kept_name};
        SetMigrationStepHook([&](MigrationStep step) {
            if (step == MigrationStep::Cleanup) std::filesystem::copy_file(record, kept);
        });
        const auto result = Migrate(name, /*load_wallet=*/false);
        SetMigrationStepHook({});
        ASSERT_TRUE(result) << Error(result);
        std::filesystem::copy_file(kept, record);
    }
    //! MigrateKilledAfterCommit of a migration that loads its wallets, as
    //! its record then marks: its completion loads and lists the extras.
    void MigrateKilledAfterCommitLoadingExtras(const std::string& name, const std::string& kept_name)
    {
        MigrateKilledAfterCommit(name, kept_name);
        std::optional<MigrationRecord> loading{ReadMigrationRecord(LegacyFile(name))};
        ASSERT_TRUE(loading);
        loading->load_extras = true;
        ASSERT_TRUE(WriteMigrationRecord(LegacyFile(name), *loading));
    }
    std::filesystem::path Backup(const std::string& prefix) const
    {
        return WalletDir() / (prefix + "_" + std::to_string(MIGRATION_TIME) + ".legacy.bak");
    }
    /** Writes the legacy wallet `name` and returns the file's bytes. */
    std::string Write(const std::string& name, const LegacyWalletRecords& records)
    {
        records.WriteTo(LegacyFile(name));
        return ReadFileText(LegacyFile(name));
    }
    util::Result<MigrationResult> Migrate(const std::string& name, bool load_wallet = true,
                                          const std::string& passphrase = "")
    {
        SecureString secure;
        secure.assign(passphrase.begin(), passphrase.end());
        return MigrateLegacyToDescriptorByName(name, secure, m_context, load_wallet);
    }
    static std::string Error(const util::Result<MigrationResult>& result)
    {
        return util::ResultErrorMessage(result).untranslated;
    }
    static std::string StartupList() { return Chain().getStoredSetting("wallet").to_json(); }
    //! The migrations the context holds blocks for while they wait for
    //! their completion, joined by commas.
    std::string WaitingMigrationNames()
    {
        LockGuard lock{m_context.loaded_wallets_mutex};
        std::string names;
        for (const auto& [name, waiting] : m_context.waiting_migrations)
            names += (names.empty() ? "" : ",") + name;
        return names;
    }
    static std::set<Txid> Txids(const CWallet& wallet)
    {
        LockGuard lock{wallet.m_wallet_mutex};
        std::set<Txid> out;
        for (const auto& [txid, wtx] : wallet.mapWallet)
            out.insert(txid);
        return out;
    }
    static std::set<CTxDestination> Entries(const CWallet& wallet)
    {
        LockGuard lock{wallet.m_wallet_mutex};
        std::set<CTxDestination> out;
        for (const auto& [dest, entry] : wallet.m_address_book)
            out.insert(dest);
        return out;
    }
    //! Number of rows whose key begins with the length-prefixed type.
    static std::string CountRecords(const std::filesystem::path& file, const std::string& type)
    {
        std::string hex;
        static constexpr char digits[] = "0123456789ABCDEF";
        const std::string prefix = std::string(1, static_cast<char>(type.size())) + type;
        for (unsigned char c : prefix)
            hex += {digits[c >> 4], digits[c & 15]};
        const CliResult result =
            RunSqlite3(file, "SELECT count(*) FROM main WHERE hex(substr(key, 1, " +
                                 std::to_string(prefix.size()) + ")) = '" + hex + "';");
        EXPECT_TRUE(result.ok) << result.output;
        return result.output;
    }
    static size_t LegacyRecordRows(const std::filesystem::path& file)
    {
        size_t rows = 0;
        for (const std::string& type : DBKeys::LEGACY_TYPES)
            rows += std::stoul(CountRecords(file, type));
        return rows;
    }
};

const CKey KEY_A{LegacyKey(1)};
const CKey KEY_B{LegacyKey(2)};
const CKey KEY_WATCHED{LegacyKey(3)};
const CKey KEY_FOREIGN{LegacyKey(9)};

CTxDestination Dest(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(DestinationFromScript(script, dest));
    return dest;
}

//! A legacy wallet's records that give each extra wallet of its migration
//! something: a key, a watched script and a solvable one.
LegacyWalletRecords RecordsOfEachKind()
{
    const CScript witness_script = ScriptForMultisig(1, {KEY_A.DerivePubKey()});
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
    records.AddScript(witness_script);
    records.AddEntry(Dest(P2WSH(witness_script)), "solvable", "receive");
    return records;
}

// The reply of a migration whose wallets could not be loaded after it joins
// each load's error with a full stop, whether or not the error ends with one.
TEST(MigrationReply, EachLoadErrorEndsWithAFullStop)
{
    const bilingual_str below_base{BelowSnapshotBaseError(300)};
    const bilingual_str behind{BilingualFromText(BehindPrunedDataError().untranslated +
                                                 ". Wallet \"legacy\" "
                                                 "needs block 1, which this node has pruned (it keeps the "
                                                 "blocks from height 556 on).")};
    const std::vector<std::pair<std::string, bilingual_str>> not_loaded{
        {"legacy", below_base}, {"legacy_watchonly", behind}, {"legacy_solvables", below_base}};
    EXPECT_EQ(
        NotLoadedAfterMigration("legacy", fs::path{"/backups/legacy.bak"}, not_loaded).untranslated,
        "Wallet legacy was migrated (its backup is /backups/legacy.bak), but loading the migrated wallets "
        "failed; nothing was rolled back. Wallet legacy: " +
            below_base.untranslated + ". Wallet legacy_watchonly: " + behind.untranslated +
            " Wallet legacy_solvables: " + below_base.untranslated +
            ". Load them with loadwallet once the cause is removed.");
}

TEST_F(MigrationTest, SpendableWalletMigratesInPlaceWithABackup)
{
    const CScript a = P2WPKH(KEY_A.DerivePubKey());
    const CScript b = P2PKH(KEY_B.DerivePubKey());
    const CScript foreign = P2WPKH(KEY_FOREIGN.DerivePubKey());
    const CTransactionRef pay = PayingTx({CTxOut{100000, a}});
    const CTransactionRef spend = PayingTx({CTxOut{40000, foreign}, CTxOut{50000, b}}, COutPoint{pay->GetHash(), 0});
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.AddKey(KEY_B);
    records.AddTx(pay, 0);
    records.AddTx(spend, 1);
    records.AddOrderPosNext(2);
    records.AddEntry(Dest(a), "mine", "receive");
    records.AddEntry(Dest(foreign), "shop", "send");
    const std::string original = Write("w", records);

    LogCapture log;
    auto result = Migrate("w");
    ASSERT_TRUE(result) << Error(result);
    EXPECT_EQ(result->wallet_name, "w");
    EXPECT_FALSE(result->watchonly_name);
    EXPECT_FALSE(result->solvables_name);
    EXPECT_EQ(result->backup_path, Backup("w"));
    EXPECT_EQ(ReadFileText(result->backup_path), original);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[w] Wallet migration complete."));

    std::shared_ptr<CWallet> wallet = std::move(result->wallet);
    ASSERT_TRUE(wallet);
    EXPECT_EQ(FindLoadedWallet(m_context, "w"), wallet);
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_EQ(wallet->FindLegacyDataSPKM(), nullptr);
    {
        LockGuard lock{wallet->m_wallet_mutex};
        EXPECT_TRUE(wallet->IsMine(a));
        EXPECT_TRUE(wallet->IsMine(b));
        EXPECT_FALSE(wallet->IsMine(foreign));
        const AddressBookEntry* mine = wallet->LookupAddressBookEntry(Dest(a));
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(mine->label, "mine");
        EXPECT_EQ(mine->purpose, AddressPurpose::RECEIVE);
    }
    EXPECT_EQ(Txids(*wallet), (std::set<Txid>{pay->GetHash(), spend->GetHash()}));
    EXPECT_EQ(Entries(*wallet), (std::set<CTxDestination>{Dest(a), Dest(foreign)}));
    // Spendable keys without a chain get default managers from a new seed.
    const auto fresh = wallet->NewReceiveDestination(OutputType::BECH32, "");
    EXPECT_TRUE(fresh) << util::ResultErrorMessage(fresh).untranslated;
    // The migrated wallet keeps its entry in the start-up list untouched.
    EXPECT_EQ(StartupList(), "null");

    Unload(std::move(wallet));
    EXPECT_EQ(LegacyRecordRows(LegacyFile("w")), 0u);
    EXPECT_NE(CountRecords(LegacyFile("w"), "walletdescriptor"), "0\n");
    EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"w", Backup("w").filename().string()}));
}

TEST_F(MigrationTest, WatchedScriptsMoveToTheWatchOnlyWallet)
{
    const CScript a = P2WPKH(KEY_A.DerivePubKey());
    const CScript watched = P2WPKH(KEY_WATCHED.DerivePubKey());
    const CScript foreign = P2WPKH(KEY_FOREIGN.DerivePubKey());
    // Pays both; pays the watched script only; spends the watched output;
    // spends the wallet's own output.
    const CTransactionRef both = PayingTx({CTxOut{1000, a}, CTxOut{2000, watched}});
    const CTransactionRef watched_only = PayingTx({CTxOut{3000, watched}}, COutPoint{Txid::FromUint256(uint256::ONE), 9});
    const CTransactionRef spends_watched = PayingTx({CTxOut{2500, foreign}}, COutPoint{watched_only->GetHash(), 0});
    const CTransactionRef spends_own = PayingTx({CTxOut{500, foreign}}, COutPoint{both->GetHash(), 0});
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.AddWatch(watched);
    records.AddTx(both, 0);
    records.AddTx(watched_only, 1);
    records.AddTx(spends_watched, 2);
    records.AddTx(spends_own, 3);
    records.AddOrderPosNext(4);
    records.AddEntry(Dest(a), "mine", "receive");
    records.AddEntry(Dest(watched), "watched", "receive");
    records.AddEntry(Dest(foreign), "shop", "send");
    Write("w", records);

    const auto result = Migrate("w");
    ASSERT_TRUE(result) << Error(result);
    EXPECT_EQ(result->wallet_name, "w");
    EXPECT_EQ(result->watchonly_name, "w_watchonly");
    EXPECT_FALSE(result->solvables_name);
    ASSERT_TRUE(result->wallet);
    ASSERT_TRUE(result->watchonly_wallet);
    const CWallet& migrated = *result->wallet;
    const CWallet& watchonly = *result->watchonly_wallet;
    EXPECT_EQ(FindLoadedWallet(m_context, "w_watchonly"), result->watchonly_wallet);

    EXPECT_EQ(Txids(migrated), (std::set<Txid>{both->GetHash(), spends_own->GetHash()}));
    EXPECT_EQ(Txids(watchonly),
              (std::set<Txid>{both->GetHash(), watched_only->GetHash(), spends_watched->GetHash()}));
    // The watched receive entry moved; the others are copied.
    EXPECT_EQ(Entries(migrated), (std::set<CTxDestination>{Dest(a), Dest(foreign)}));
    EXPECT_EQ(Entries(watchonly), (std::set<CTxDestination>{Dest(a), Dest(watched), Dest(foreign)}));
    {
        LockGuard lock{watchonly.m_wallet_mutex};
        EXPECT_FALSE(watchonly.HasPrivateKeysEnabled());
        EXPECT_TRUE(watchonly.IsWalletFlagSet(WALLET_FLAG_BLANK));
        EXPECT_TRUE(watchonly.IsMine(watched));
        EXPECT_EQ(watchonly.m_next_order_pos, migrated.m_next_order_pos);
        EXPECT_EQ(watchonly.LookupAddressBookEntry(Dest(watched))->label, "watched");
    }
    {
        LockGuard lock{migrated.m_wallet_mutex};
        EXPECT_FALSE(migrated.IsMine(watched));
    }
    EXPECT_EQ(StartupList(), R"(["w_watchonly"])");
}

TEST_F(MigrationTest, WalletThatOnlyWatchedEndsAsItsWatchOnlyWallet)
{
    const CScript watched = P2WPKH(KEY_WATCHED.DerivePubKey());
    LegacyWalletRecords records;
    records.AddWatch(watched);
    records.AddTx(PayingTx({CTxOut{3000, watched}}), 0);
    records.AddEntry(Dest(watched), "watched", "receive");
    Write("w", records);

    const auto result = Migrate("w");
    ASSERT_TRUE(result) << Error(result);
    EXPECT_EQ(result->wallet_name, "w_watchonly");
    EXPECT_EQ(result->watchonly_name, "w_watchonly");
    ASSERT_TRUE(result->wallet);
    EXPECT_EQ(result->wallet->GetName(), "w_watchonly");
    EXPECT_FALSE(result->watchonly_wallet);
    EXPECT_EQ(Txids(*result->wallet).size(), 1u);
    EXPECT_EQ(Entries(*result->wallet), (std::set<CTxDestination>{Dest(watched)}));
    EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
    // The emptied wallet's files are gone; its directory stays.
    EXPECT_EQ(ListDir(WalletDir() / "w"), std::set<std::string>{});
}

TEST_F(MigrationTest, SolvableScriptsGoToTheSolvablesWallet)
{
    const CScript witness_script = ScriptForMultisig(1, {KEY_A.DerivePubKey()});
    const CScript solvable = P2WSH(witness_script);
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.AddScript(witness_script);
    records.AddEntry(Dest(solvable), "solvable", "receive");
    Write("", records);

    // The wallet with the empty name: "default_wallet" names its backup and
    // its extra wallets.
    const auto result = Migrate("", /*load_wallet=*/false);
    ASSERT_TRUE(result) << Error(result);
    EXPECT_EQ(result->wallet_name, "");
    EXPECT_EQ(result->solvables_name, "default_wallet_solvables");
    EXPECT_FALSE(result->watchonly_name);
    EXPECT_EQ(result->backup_path, Backup("default_wallet"));
    EXPECT_FALSE(result->wallet);
    EXPECT_FALSE(result->solvables_wallet);
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
    EXPECT_EQ(StartupList(), "[]");

    // The receive entry of the solvable script moved to the solvables wallet.
    const auto load = [&](const std::string& name) {
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto wallet = LoadWalletByName(m_context, name, std::nullopt, options, status, error, warnings);
        EXPECT_TRUE(wallet) << error.untranslated;
        return wallet;
    };
    auto solvables = load("default_wallet_solvables");
    auto migrated = load("");
    ASSERT_TRUE(solvables && migrated);
    EXPECT_EQ(Entries(*solvables), (std::set<CTxDestination>{Dest(solvable)}));
    EXPECT_TRUE(Entries(*migrated).empty());
    {
        LockGuard lock{solvables->m_wallet_mutex};
        EXPECT_TRUE(solvables->IsMine(solvable));
    }
}

TEST_F(MigrationTest, AWalletMigratedOutsideTheWalletDirectoryWithoutLoadingKeepsItsFile)
{
    // A legacy wallet at an absolute path outside the wallet directory that
    // no start-up list names, migrated and left unloaded.
    const std::filesystem::path outside{m_dir.Path() / "outside" / "legacy"};
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.WriteTo(outside / "wallet.dat");
    const auto result = Migrate(outside.string(), /*load_wallet=*/false);
    ASSERT_TRUE(result) << Error(result);
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());

    // A backup of another wallet onto its file or journal is refused.
    const std::shared_ptr<CWallet> other{Create("other")};
    ASSERT_TRUE(other);
    for (const char* name : {"wallet.dat", "wallet.dat-journal"}) {
        EXPECT_TRUE(BackupDestinationRefusal(m_context, *other, fs::path{outside / name})) << name;
    }
    EXPECT_FALSE(BackupDestinationRefusal(m_context, *other, fs::path{outside / "copy.bak"}));
}

TEST_F(MigrationTest, RecordsWithoutLegacyKeysOnlyChangeTheStorage)
{
    LegacyWalletRecords records;
    records.AddOrderPosNext(5);
    const std::string original = Write("w", records);
    LogCapture log;
    const auto result = Migrate("w");
    ASSERT_TRUE(result) << Error(result);
    EXPECT_EQ(result->wallet_name, "w");
    ASSERT_TRUE(result->wallet);
    EXPECT_TRUE(result->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_TRUE(result->wallet->AllManagers().empty());
    EXPECT_FALSE(HasLineContaining(log.Lines(), "Wallet migration complete."));
    EXPECT_EQ(ReadFileText(result->backup_path), original);
}

TEST_F(MigrationTest, RefusalsBeforeAnyChange)
{
    auto loaded = Create("loaded");
    ASSERT_TRUE(loaded);
    auto sqlite = Create("sqlite");
    ASSERT_TRUE(sqlite);
    Unload(std::move(sqlite));
    struct Case
    {
        std::string name;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"loaded", "Error: This wallet is already a descriptor wallet"},
             {"sqlite", "Error: This wallet is already a descriptor wallet"},
             {"missing", "Error: Wallet does not exist"},
         }) {
        SCOPED_TRACE(c.name);
        const auto result = Migrate(c.name);
        ASSERT_FALSE(result);
        EXPECT_EQ(Error(result), c.error);
    }
    const auto refused = Migrate("../outside");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(Error(refused).empty());
    EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"loaded", "sqlite"}));
}

// A migration claims its wallet's name as a load, a creation or a restore
// does: while one of them works on the wallet's folder, under whatever
// spelling or link reaches it, the migration is refused before it makes a
// backup or touches the file; afterwards it goes ahead.
TEST_F(MigrationTest, AMigrationWaitsForAnotherCallOnTheWalletsFolder)
{
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    const std::string original = Write("w", records);
    std::filesystem::create_directory_symlink(WalletDir() / "w", WalletDir() / "link");
    for (const auto& [claimed, migrated] :
         std::vector<std::pair<std::string, std::string>>{{"w", "w"}, {"w", "link"}, {"link", "w"}}) {
        SCOPED_TRACE(claimed + " claimed, " + migrated + " migrated");
        const LoadingNameClaim other{claimed};
        ASSERT_TRUE(other.Held());
        const auto refused = Migrate(migrated);
        ASSERT_FALSE(refused);
        EXPECT_EQ(Error(refused), "Wallet already loading.");
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"link", "w"}));
        EXPECT_EQ(ListDir(WalletDir() / "w"), (std::set<std::string>{"wallet.dat"}));
    }
    const auto result = Migrate("w");
    ASSERT_TRUE(result) << Error(result);
    EXPECT_EQ(ReadFileText(result->backup_path), original);
}

// Another caller looking at a legacy file (whether a migration holds it)
// holds a shared lock on it for the span of that look: it holds no
// migration, so a look of this node does not take it for one, and a
// migration starting meanwhile tries the file's lock again and runs. A
// migration elsewhere (the exclusive lock) turns both away, the file as it
// was.
TEST_F(MigrationTest, AnotherCallersLookAtTheLegacyFileTurnsNoMigrationAway)
{
    struct Case
    {
        std::string label;
        int lock;
        bool migrates;
    };
    const std::vector<Case> cases{
        {"another caller's look at the file", LOCK_SH, true},
        {"a migration elsewhere", LOCK_EX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name{c.migrates ? "looked" : "held"};
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        const std::string original = Write(name, records);
        const std::filesystem::path legacy{LegacyFile(name)};
        int other{::open(legacy.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, c.lock | LOCK_NB), 0);
        const std::optional<bilingual_str> running{MigrationRunningError(name)};
        EXPECT_EQ(running.has_value(), !c.migrates);
        if (running) {
            EXPECT_TRUE(
                running->untranslated.starts_with("Error: A migration of wallet " + name + " is running"))
                << running->untranslated;
        }
        // The other caller's look ends once the migration met it.
        int met{0};
        SetMigrationStepHook([&](MigrationStep step) {
            if (step != MigrationStep::LockLookedAt || met++ > 0 || !c.migrates) return;
            ::close(other);
            other = -1;
        });
        const auto result = Migrate(name);
        SetMigrationStepHook({});
        if (other >= 0) ::close(other);
        EXPECT_EQ(met, c.migrates ? 1 : 0);
        if (c.migrates) {
            ASSERT_TRUE(result) << Error(result);
            EXPECT_EQ(ReadFileText(result->backup_path), original);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(Error(result).starts_with("Error: A migration of wallet " + name + " is running"))
                << Error(result);
            EXPECT_EQ(ReadFileText(legacy), original);
            EXPECT_EQ(ListDir(WalletDir() / name), (std::set<std::string>{"wallet.dat"}));
        }
    }
}

// A legacy file holding descriptor records whose windows each stay within
// the load's bound but together are far beyond it (an edited file: no
// wallet writes them) is refused by the load that migration starts with,
// before anything is expanded or written: the file stays as it was, and no
// backup or new wallet is made.
TEST_F(MigrationTest, DescriptorRecordsBeyondTheLoadBoundAreRefusedBeforeAnyChange)
{
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    for (uint8_t seed = 20; seed < 28; ++seed) {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptorString("wpkh(" + WalletFile::SeedKeyText(seed) + "/0/*)", keys, error,
                                            /*require_checksum=*/false);
        ASSERT_EQ(parsed.size(), 1u) << error;
        const WalletDescriptor desc{std::shared_ptr<Descriptor>(std::move(parsed.front())), 0, 0, 11'999'999,
                                    0};
        records.AddDescriptor(ComputeDescriptorId(*desc.descriptor), desc);
    }
    const std::string before{Write("legacy", records)};
    const uint64_t workers_before{ExpansionWorkersStarted()};
    const auto result = Migrate("legacy");
    ASSERT_FALSE(result);
    EXPECT_EQ(Error(result),
              "Wallet loading failed. Error loading " + LegacyFile("legacy").string() +
                  ": a descriptor's range or next index asks for more keys to be derived than any "
                  "wallet holds. The file is damaged or was edited; the wallet was not loaded.");
    EXPECT_EQ(ExpansionWorkersStarted(), workers_before);
    EXPECT_EQ(ReadFileText(LegacyFile("legacy")), before);
    EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"legacy"}));
}

TEST_F(MigrationTest, EncryptedWalletNeedsItsPassphrase)
{
    const std::string passphrase{"correct horse"};
    LegacyWalletRecords records;
    records.Encrypt(SecureString{passphrase.begin(), passphrase.end()});
    records.AddCryptedKey(KEY_A);
    const std::string original = Write("w", records);

    struct Case
    {
        std::string passphrase;
        std::string error;
    };
    const std::string short_text{
        "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."};
    for (const Case& c : std::vector<Case>{
             {"", short_text},
             {"wrong", short_text},
             {std::string{"correct\0horse", 13},
              "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase "
              "contains a null character (ie - a zero byte). If this passphrase was set with a version of this "
              "software prior to 25.0, please try again with only the characters up to — but not including — "
              "the first null character."},
         }) {
        const auto result = Migrate("w", true, c.passphrase);
        ASSERT_FALSE(result);
        EXPECT_EQ(Error(result), c.error);
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        EXPECT_EQ(ReadFileText(Backup("w")), original);
        EXPECT_EQ(Error(result).find("horse"), std::string::npos);
    }

    auto result = Migrate("w", true, passphrase);
    ASSERT_TRUE(result) << Error(result);
    std::shared_ptr<CWallet> wallet = std::move(result->wallet);
    ASSERT_TRUE(wallet);
    EXPECT_TRUE(wallet->HasMasterKeys());
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_TRUE(wallet->UnlockWithPassphrase(SecureString{passphrase.begin(), passphrase.end()}));
    {
        LockGuard lock{wallet->m_wallet_mutex};
        EXPECT_TRUE(wallet->IsMine(P2WPKH(KEY_A.DerivePubKey())));
        EXPECT_TRUE(wallet->GetKey(KEY_A.DerivePubKey().ComputeKeyID()).has_value());
    }
    Unload(std::move(wallet));
    // No private key reaches the file in the clear.
    EXPECT_EQ(CountRecords(LegacyFile("w"), "walletdescriptorkey"), "0\n");
    EXPECT_NE(CountRecords(LegacyFile("w"), "walletdescriptorckey"), "0\n");
}

TEST_F(MigrationTest, HDChainMasterKeyGivesTheDefaultManagers)
{
    const CKey seed = LegacyKey(21);
    LegacyWalletRecords records;
    records.AddHDChain(seed);
    Write("hd", records);
    const auto result = Migrate("hd");
    ASSERT_TRUE(result) << Error(result);
    ASSERT_TRUE(result->wallet);
    CExtKey master;
    master.SetSeed(std::span<const std::byte>{seed.begin(), seed.size()});
    const std::string xpub = FormatExtPubKey(master.ToExtPubKey());
    std::set<std::string> texts;
    for (ScriptPubKeyMan* manager : result->wallet->ActiveManagers()) {
        auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
        ASSERT_NE(desc, nullptr);
        texts.insert(desc->GetWalletDescriptor().descriptor->ToString());
    }
    // Every active descriptor is over the legacy chain's master key.
    ASSERT_EQ(texts.size(), 8u);
    for (const std::string& text : texts)
        EXPECT_NE(text.find(xpub), std::string::npos) << text;
}

// A late failure (a step that cannot sort the data) removes every file the
// migration made and puts the legacy file back byte for byte.
TEST_F(MigrationTest, LateFailuresRollBack)
{
    const CScript a = P2WPKH(KEY_A.DerivePubKey());
    const CScript watched = P2WPKH(KEY_WATCHED.DerivePubKey());
    const CScript foreign = P2WPKH(KEY_FOREIGN.DerivePubKey());
    const CTransactionRef unrelated = PayingTx({CTxOut{1000, foreign}});
    struct Case
    {
        std::string label;
        std::function<void(LegacyWalletRecords&)> add;
        std::string error;
    };
    const std::vector<Case> cases{
        {"transaction of no wallet", [&](LegacyWalletRecords& r) { r.AddTx(unrelated, 0); },
         "Error: Transaction " + unrelated->GetHash().HexText() +
             " in wallet cannot be identified to belong to migrated wallets"},
        {"receive entry of no wallet",
         [&](LegacyWalletRecords& r) { r.AddEntry(Dest(foreign), "lost", "receive"); },
         "Error: Address book data in wallet cannot be identified to belong to migrated wallets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        records.AddWatch(watched);
        c.add(records);
        const std::string original = Write("w", records);
        LogCapture log;
        const auto result = Migrate("w");
        ASSERT_FALSE(result);
        EXPECT_EQ(Error(result), c.error);
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        EXPECT_TRUE(IsBDBFile(LegacyFile("w")));
        EXPECT_EQ(ListDir(WalletDir()), (std::set<std::string>{"w", Backup("w").filename().string()}));
        EXPECT_EQ(ListDir(WalletDir() / "w"), std::set<std::string>{"wallet.dat"});
        EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
    }
}

// Wallets that cannot be loaded once the conversion has committed (here, of
// another chain) are still the migration's result: nothing is rolled back,
// the reply says the wallet was migrated and why each load failed, every
// file the migration made stays, nothing is left aside, and the wallets load
// once their load may go ahead.
TEST_F(MigrationTest, AReloadRefusedAfterTheCommitKeepsTheMigration)
{
    CBlockLocator other_chain;
    other_chain.vHave = {uint256::ONE, uint256{2}};
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
    records.AddBestBlock(other_chain);
    const std::string original = Write("w", records);
    const auto result = Migrate("w");
    ASSERT_FALSE(result);
    const std::string refused{
        "Wallet loading failed. Wallet files should not be reused across chains. Restart "
        "zarnockd with -walletcrosschain to override."};
    EXPECT_EQ(
        Error(result),
        "Wallet w was migrated (its backup is " + fs::PathToUtf8(Backup("w")) +
            "), but loading the migrated wallets failed; nothing was rolled back. Wallet w: " + refused +
            " Wallet w_watchonly: " + refused + " Load them with loadwallet once the cause is removed.");
    EXPECT_EQ(ReadFileText(Backup("w")), original);
    EXPECT_TRUE(IsSQLiteFile(LegacyFile("w")));
    EXPECT_TRUE(IsSQLiteFile(WalletDir() / "w_watchonly" / "wallet.dat"));
    EXPECT_EQ(ListDir(WalletDir() / "w"), std::set<std::string>{"wallet.dat"});
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());

    gArgs.ForceSetOption("-walletcrosschain", "1");
    for (const std::string name : {"w", "w_watchonly"}) {
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_TRUE(LoadWalletByName(m_context, name, std::nullopt, options, status, error, warnings))
            << name << ": " << error.untranslated;
    }
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("walletcrosschain"); });
}

// Two wallets whose names end in the same component ("a/w" and "b/w")
// migrated within one second (the mock time holds the clock still): each
// backup is a file of its own holding that wallet's bytes, under the usual
// name for the first and with a distinguishing suffix for the second, and a
// migration that rolls back gives its wallet its own bytes back.
TEST_F(MigrationTest, TwoWalletsOfOneLastNameMigratedInOneSecondEachGetABackupOfTheirOwn)
{
    const CScript foreign = P2WPKH(KEY_FOREIGN.DerivePubKey());
    const CTransactionRef unrelated = PayingTx({CTxOut{1000, foreign}});
    struct Case
    {
        std::string label;
        bool a_rolls_back;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases{
        {"a rolls back, migrated first", true, {"a/w", "b/w"}},
        {"a rolls back, migrated second", true, {"b/w", "a/w"}},
        {"both succeed", false, {"a/w", "b/w"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string name : {"a/w", "b/w"}) {
            if (const auto loaded = FindLoadedWallet(m_context, name)) {
                ASSERT_TRUE(DropLoadedWallet(m_context, loaded, /*load_on_start=*/false));
            }
            if (const auto loaded = FindLoadedWallet(m_context, name + "_watchonly")) {
                ASSERT_TRUE(DropLoadedWallet(m_context, loaded, /*load_on_start=*/false));
            }
        }
        // Emptied, not removed: the node holds its wallets folder, and one
        // made anew at its name is not the held one.
        const std::vector<std::filesystem::directory_entry> entries{
            std::filesystem::directory_iterator{WalletDir()}, std::filesystem::directory_iterator{}};
        for (const auto& entry : entries)
            std::filesystem::remove_all(entry.path());
        std::filesystem::create_directories(WalletDir() / "a");
        std::filesystem::create_directories(WalletDir() / "b");
        std::map<std::string, std::string> original;
        {
            LegacyWalletRecords a;
            a.AddKey(KEY_A);
            a.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
            if (c.a_rolls_back) a.AddTx(unrelated, 0);
            original["a/w"] = Write("a/w", a);
            LegacyWalletRecords b;
            b.AddKey(KEY_B);
            original["b/w"] = Write("b/w", b);
        }
        ASSERT_NE(original["a/w"], original["b/w"]);
        std::vector<std::filesystem::path> backups;
        for (const std::string& name : c.order) {
            const auto result = Migrate(name);
            const bool rolls_back{c.a_rolls_back && name == "a/w"};
            ASSERT_EQ(static_cast<bool>(result), !rolls_back) << Error(result);
            // The backup is named in the log line of its copy either way.
            const std::filesystem::path backup{
                result ? std::filesystem::path{fs::PathToUtf8(result->backup_path)}
                       : WalletDir() / (backups.empty()
                                            ? Backup("w").filename().string()
                                            : "w_" + std::to_string(MIGRATION_TIME) + ".2.legacy.bak")};
            backups.push_back(backup);
            EXPECT_EQ(ReadFileText(backup), original[name]) << name;
            if (rolls_back) {
                EXPECT_EQ(ReadFileText(LegacyFile(name)), original[name]);
                EXPECT_EQ(ListDir(WalletDir() / "a"), (std::set<std::string>{"w"}));
                EXPECT_EQ(ListDir(WalletDir() / "a" / "w"), std::set<std::string>{"wallet.dat"});
            }
        }
        // Each backup holds its wallet's bytes still, after the other's.
        EXPECT_EQ(backups,
                  (std::vector<std::filesystem::path>{
                      Backup("w"), WalletDir() / ("w_" + std::to_string(MIGRATION_TIME) + ".2.legacy.bak")}));
        for (size_t i = 0; i < backups.size(); ++i)
            EXPECT_EQ(ReadFileText(backups[i]), original[c.order[i]]) << c.order[i];
        if (c.a_rolls_back) {
            EXPECT_EQ(ReadFileText(LegacyFile("a/w")), original["a/w"]);
        }
    }
}

// Files that only look like the migration's own (the record's name, the
// name a file is set aside under, the backup's temporary name) are a
// user's: a migration or a load of the wallet never replaces, moves or
// removes them. A migration that needs the record's name refuses, naming
// the file and saying to move it away.
TEST_F(MigrationTest, FilesNamedLikeTheMigrationsOwnAreLeftAsTheyAre)
{
    LegacyWalletRecords keys_a;
    keys_a.AddKey(KEY_A);
    LegacyWalletRecords keys_b;
    keys_b.AddKey(KEY_B);
    struct Case
    {
        std::string label;
        //! The user's legacy wallets (by path in the wallets directory).
        std::vector<std::pair<std::string, const LegacyWalletRecords*>> files;
        //! The call: a migration of this name, or a load when empty.
        std::string migrate;
        std::string load;
        //! The file the migration's refusal names.
        std::string named;
    };
    const std::string temporary{".w_1800000000.legacy.bak.0123456789abcdef.tmp"};
    const std::vector<Case> cases{
        {"a single-file wallet beside a wallet under its record's name",
         {{"foo", &keys_a}, {"foo.migrating.record", &keys_b}}, "foo", "", "foo.migrating.record"},
        {"a wallet folder holding a file under its record's name",
         {{"w/wallet.dat", &keys_a}, {"w/wallet.dat.migrating.record", &keys_b}}, "w", "",
         "w/wallet.dat.migrating.record"},
        {"wallets under the aside and record names of a name without a wallet",
         {{"bar.migrating", &keys_a}, {"bar.migrating.record", &keys_b}}, "", "bar", ""},
        {"a file under a backup's temporary name", {{temporary, &keys_a}}, "", "x/w", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        std::map<std::string, std::string> before;
        for (const auto& [file, records] : c.files) {
            records->WriteTo(WalletDir() / file);
            before[file] = ReadFileText(WalletDir() / file);
        }
        if (!c.migrate.empty()) {
            const auto result = Migrate(c.migrate);
            ASSERT_FALSE(result);
            EXPECT_NE(Error(result).find(fs::PathToUtf8(WalletDir() / c.named)), std::string::npos) << Error(result);
            EXPECT_NE(Error(result).find("Move that file"), std::string::npos) << Error(result);
        } else {
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            DatabaseOptions options;
            options.must_exist = true;
            EXPECT_FALSE(LoadWalletByName(m_context, c.load, std::nullopt, options, status, error, warnings));
        }
        for (const auto& [file, bytes] : before)
            EXPECT_EQ(ReadFileText(WalletDir() / file), bytes) << file;
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator{WalletDir()}) {
            if (entry.is_regular_file())
                left.insert(std::filesystem::relative(entry.path(), WalletDir()).generic_string());
        }
        std::set<std::string> expected;
        for (const auto& [file, bytes] : before)
            expected.insert(file);
        EXPECT_EQ(left, expected);
    }
}

// A record of a migration taken back lists an extra wallet whose file is
// no longer the one it made (the user removed it and made a wallet of
// their own under the name): that wallet is kept, its entry is settled
// once, and a later migration meets its name as any taken name.
TEST_F(MigrationTest, AnExtraNameTakenByAnotherWalletAfterATakingBackIsSettledOnce)
{
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
    const std::string original = Write("w", records);
    // An identity no file of the wallets directory has any more.
    const std::filesystem::path gone{WalletDir() / "gone"};
    { std::ofstream{gone} << "x"; }
    const auto stale = compat::IdentityOfEntry(gone.string());
    ASSERT_TRUE(stale);
    auto theirs = Create("w_watchonly");
    ASSERT_TRUE(theirs);
    Unload(std::move(theirs));
    std::filesystem::remove(gone);
    const std::filesystem::path their_file{WalletDir() / "w_watchonly" / "wallet.dat"};
    const auto their_identity = compat::IdentityOfEntry(their_file.string());
    ASSERT_NE(their_identity, stale);
    MigrationRecord record;
    record.undoing = true;
    record.extras.push_back({"w_watchonly", stale->device, stale->inode});
    ASSERT_TRUE(WriteMigrationRecord(LegacyFile("w"), record));

    for (int look = 0; look < 2; ++look) {
        SCOPED_TRACE(look);
        const auto result = Migrate("w");
        ASSERT_FALSE(result);
        EXPECT_NE(Error(result).find("The wallet w_watchonly there was not made by this migration"), std::string::npos)
            << Error(result);
        EXPECT_EQ(Error(result).find("still in use"), std::string::npos) << Error(result);
        EXPECT_EQ(compat::IdentityOfEntry(their_file.string()), their_identity);
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        EXPECT_FALSE(std::filesystem::exists(fs::PathToUtf8(LegacyFile("w")) + ".migrating.record"));
    }
}

// The record keeps whether a completion ran since the commit, after every
// field the last build wrote: a record of that build (no such mark) reads
// as one no completion ran for, and one with the mark reads it back with
// the rest unchanged.
TEST_F(MigrationTest, TheRecordKeepsTheCompletionsMarkAfterEveryEarlierField)
{
    FreshWalletDir();
    const fs::path legacy{LegacyFile("w")};
    fs::create_directories(legacy.parent_path());
    MigrationRecord record;
    record.committing = true;
    record.extras.push_back({"w_watchonly", 1, 2, 3, 4});
    ASSERT_TRUE(WriteMigrationRecord(legacy, record));
    const std::string earlier{ReadFileText(fs::PathToUtf8(legacy) + ".migrating.record")};
    const std::optional<MigrationRecord> read{ReadMigrationRecord(legacy)};
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->completed);
    EXPECT_TRUE(RecordWaitsForCompletion(*read));

    record.completed = true;
    ASSERT_TRUE(WriteMigrationRecord(legacy, record));
    const std::string marked{ReadFileText(fs::PathToUtf8(legacy) + ".migrating.record")};
    // The earlier bytes come first, unchanged, so the last build reads it.
    EXPECT_EQ(marked.substr(0, earlier.size()), earlier);
    const std::optional<MigrationRecord> reread{ReadMigrationRecord(legacy)};
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->completed);
    EXPECT_EQ(reread->committing, std::optional<bool>{true});
    ASSERT_EQ(reread->extras.size(), 1U);
    EXPECT_EQ(reread->extras[0].name, "w_watchonly");
    EXPECT_EQ(reread->extras[0].folder_inode, 4U);
    EXPECT_TRUE(RecordWaitsForCompletion(*reread));
}

// A wallet read for migration that another process migrated before this
// one took its lock: the refusal makes no backup of the other's
// (descriptor) wallet.
TEST_F(MigrationTest, AWalletMigratedByAnotherCallMeanwhileGetsNoBackup)
{
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    Write("w", records);
    WalletContext empty_context;
    empty_context.args = &gArgs;
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::LegacyReadOnly;
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::unique_ptr<WalletDatabase> database = OpenWalletDatabase("w", options, status, error);
    ASSERT_TRUE(database) << error.untranslated;
    std::shared_ptr<CWallet> read = CWallet::OpenExisting(empty_context, "w", std::move(database), error, warnings);
    ASSERT_TRUE(read) << error.untranslated;

    auto other = Migrate("w");
    ASSERT_TRUE(other) << Error(other);
    Unload(std::move(other->wallet));
    const std::set<std::string> before{ListDir(WalletDir())};

    const LoadingNameClaim claim{"w"};
    ASSERT_TRUE(claim.Held());
    const auto late = MigrateLegacyToDescriptor(std::move(read), SecureString{}, m_context, true, claim);
    ASSERT_FALSE(late);
    EXPECT_EQ(Error(late), "Error: This wallet is already a descriptor wallet");
    EXPECT_EQ(ListDir(WalletDir()), before);
}

/** Each entry below `dir` (by its path relative to it) with its identity
 *  and, for a file, its size and a digest of its bytes (a failure then
 *  prints short lines): what must stay as it is in another node's folder. */
std::map<std::string, std::string> FolderState(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(entry.path().string())};
        std::string line{identity ? std::to_string(identity->device) + ":" + std::to_string(identity->inode)
                                  : std::string{"?"}};
        if (entry.is_regular_file()) {
            const std::string bytes{ReadFileText(entry.path())};
            line += " " + std::to_string(bytes.size()) + " bytes, digest " +
                    std::to_string(std::hash<std::string>{}(bytes));
        }
        state[std::filesystem::relative(entry.path(), dir).string()] = line;
    }
    return state;
}

// A wallet whose entry in the wallets folder is a link to its folder, the
// link re-pointed during the migration at another node's folder holding
// that node's legacy wallet, at each step in turn: the migration reads,
// backs up, sets aside, makes and removes only in the folder it reached at
// the start, so the other folder stays byte for byte as it was and the
// wallet migrates in its own folder (or, for a migration that fails late,
// gets its legacy file back there).
TEST_F(MigrationTest, ALinkRePointedDuringTheMigrationLeavesTheFolderItNowReachesAlone)
{
    const CScript watched = P2WPKH(KEY_WATCHED.DerivePubKey());
    const CTransactionRef unrelated = PayingTx({CTxOut{1000, P2WPKH(KEY_FOREIGN.DerivePubKey())}});
    struct Case
    {
        std::string label;
        MigrationStep step;
        bool fails;
    };
    const std::vector<Case> cases{
        {"before the backup", MigrationStep::Backup, false},
        {"before the aside", MigrationStep::Aside, false},
        {"before the new database", MigrationStep::NewDatabase, false},
        {"before the cleanup", MigrationStep::Cleanup, false},
        {"before the cleanup of a rollback", MigrationStep::Cleanup, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        const std::filesystem::path own{m_dir.Path() / ("own_" + std::to_string(&c - cases.data())) / "w"};
        const std::filesystem::path other{m_dir.Path() / ("other_" + std::to_string(&c - cases.data())) /
                                          "w"};
        LegacyWalletRecords own_records;
        own_records.AddKey(KEY_A);
        own_records.AddWatch(watched);
        if (c.fails) own_records.AddTx(unrelated, 0);
        own_records.WriteTo(own / "wallet.dat");
        const std::string own_original{ReadFileText(own / "wallet.dat")};
        LegacyWalletRecords other_records;
        other_records.AddKey(KEY_B);
        other_records.AddWatch(watched);
        other_records.WriteTo(other / "wallet.dat");
        const auto other_before{FolderState(other)};
        const std::filesystem::path link{WalletDir() / "w"};
        std::filesystem::create_directory_symlink(own, link);

        bool repointed{false};
        SetMigrationStepHook([&](MigrationStep step) {
            if (step != c.step || repointed) return;
            repointed = true;
            std::filesystem::remove(link);
            std::filesystem::create_directory_symlink(other, link);
        });
        const auto result = Migrate("w", /*load_wallet=*/false);
        SetMigrationStepHook({});

        EXPECT_TRUE(repointed);
        EXPECT_EQ(FolderState(other), other_before);
        EXPECT_TRUE(IsBDBFile(other / "wallet.dat"));
        if (c.fails) {
            EXPECT_FALSE(result);
            EXPECT_TRUE(ReadFileText(own / "wallet.dat") == own_original)
                << "the own legacy file is not back";
        } else if (!result) {
            ADD_FAILURE() << Error(result);
        } else {
            EXPECT_TRUE(ReadFileText(result->backup_path) == own_original)
                << "the backup is not the own file";
            if (IsBDBFile(own / "wallet.dat")) {
                ADD_FAILURE() << "the wallet's own file is still a legacy file";
            } else {
                EXPECT_NE(CountRecords(own / "wallet.dat", "walletdescriptor"), "0\n");
                EXPECT_EQ(LegacyRecordRows(own / "wallet.dat"), 0u);
            }
        }
        // Nothing of the migration is left in the wallet's own folder.
        EXPECT_EQ(ListDir(own), std::set<std::string>{"wallet.dat"});
    }
}

} // namespace

// The name of an extra wallet taken by a link (to a folder of someone
// else's: another node's, a user's) or by a folder the migration did not
// make, whether found there at the start (a link that leads nowhere too),
// put there just before the migration makes its folder, or put in place of
// the folder it made: the
// migration writes nothing there (nor where the link leads), is rolled back
// with a text naming the entry (and where the link leads), and the legacy
// wallet is back.
TEST_F(MigrationTest, AnExtraWalletIsMadeOnlyInAFolderOfTheMigrationsOwn)
{
    enum class Put { LinkAtStart, DanglingLinkAtStart, LinkBeforeMkdir, LinkAfterMkdir, FolderAtStart };
    struct Case
    {
        std::string label;
        Put put;
        std::string says;
    };
    const std::vector<Case> cases{
        {"a link there at the start", Put::LinkAtStart, "is a link (to "},
        {"a link leading nowhere there at the start", Put::DanglingLinkAtStart, "is a link (to "},
        {"a link put there before the folder is made", Put::LinkBeforeMkdir, "is a link (to "},
        {"the folder made replaced by a link", Put::LinkAfterMkdir, "was replaced by a link (to "},
        {"a user's folder there at the start", Put::FolderAtStart,
         "is there already and was not made by this migration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        const std::string original = Write("w", records);
        const std::filesystem::path extra{WalletDir() / "w_watchonly"};
        // The folder of someone else's: its files must stay as they are.
        const std::filesystem::path theirs{
            c.put == Put::FolderAtStart ? extra
                                        : m_dir.Path() / ("theirs_" + std::to_string(&c - cases.data()))};
        std::filesystem::create_directories(theirs);
        {
            std::ofstream{theirs / "notes.txt"} << "user notes";
        }
        const auto theirs_before{FolderState(theirs)};
        if (c.put == Put::LinkAtStart) std::filesystem::create_directory_symlink(theirs, extra);
        const std::filesystem::path nowhere{m_dir.Path() / ("gone_" + std::to_string(&c - cases.data()))};
        if (c.put == Put::DanglingLinkAtStart) std::filesystem::create_directory_symlink(nowhere, extra);

        bool put{false};
        SetMigrationStepHook([&](MigrationStep step) {
            if (put) return;
            if ((c.put == Put::LinkBeforeMkdir && step == MigrationStep::ExtraFolder) ||
                (c.put == Put::LinkAfterMkdir && step == MigrationStep::ExtraFolderMade)) {
                put = true;
                if (c.put == Put::LinkAfterMkdir)
                    std::filesystem::rename(extra,
                                            m_dir.Path() / ("moved_" + std::to_string(&c - cases.data())));
                std::filesystem::create_directory_symlink(theirs, extra);
            }
        });
        auto result = Migrate("w");
        SetMigrationStepHook({});

        if (c.put == Put::LinkBeforeMkdir || c.put == Put::LinkAfterMkdir) {
            EXPECT_TRUE(put);
        }
        if (result) {
            ADD_FAILURE() << "migrated with " << c.label
                          << "; their folder now: " << FolderState(theirs).size() << " entries";
            for (auto* wallet : {&result->wallet, &result->watchonly_wallet, &result->solvables_wallet}) {
                if (*wallet) Unload(std::move(*wallet));
            }
            continue;
        }
        EXPECT_NE(Error(result).find(extra.string()), std::string::npos) << Error(result);
        EXPECT_NE(Error(result).find(c.says), std::string::npos) << Error(result);
        if (c.put != Put::FolderAtStart) {
            const std::filesystem::path target{c.put == Put::DanglingLinkAtStart ? nowhere : theirs};
            EXPECT_NE(Error(result).find("(to " + target.string() + ")"), std::string::npos) << Error(result);
            EXPECT_NE(Error(result).find("the migration was undone"), std::string::npos) << Error(result);
        }
        EXPECT_FALSE(std::filesystem::exists(nowhere));
        EXPECT_EQ(FolderState(theirs), theirs_before);
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        EXPECT_EQ(ListDir(WalletDir() / "w"), std::set<std::string>{"wallet.dat"});
        EXPECT_EQ(FindLoadedWallet(m_context, "w_watchonly"), nullptr);
    }
}

namespace {
//! Exchanges the names of the folders `a` and `b` (both stay, each under
//! the other's name).
void ExchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b)
{
    const std::filesystem::path between{a.string() + ".exchanging"};
    std::filesystem::rename(a, between);
    std::filesystem::rename(b, a);
    std::filesystem::rename(between, b);
}
} // namespace

// The folder the migration made for an extra wallet (watch-only or
// solvables) exchanged, just before the extra's file is made in it, with
// another node's wallet folder (an empty one, or one holding a wallet), or
// moved away with a user's folder moved in at its name: the migration
// writes nothing in the folder it made, wherever it is now, nor in the
// folder now at the extra's name (which it leaves where it is); it is rolled
// back with a text naming the folder, and the legacy wallet is back as it
// was.
TEST_F(MigrationTest, AnExtraFolderExchangedBeforeItsFileIsMadeIsWrittenNowhere)
{
    const CScript witness_script = ScriptForMultisig(1, {KEY_A.DerivePubKey()});
    struct Case
    {
        std::string label;
        std::string extra;
        bool theirs_holds_a_wallet;
        //! The folder made moved away and theirs moved in, rather than the
        //! two exchanged.
        bool moved_in;
    };
    const std::vector<Case> cases{
        {"watch-only, another node's empty folder", "w_watchonly", false, false},
        {"watch-only, another node's loaded wallet's folder", "w_watchonly", true, false},
        {"solvables, another node's empty folder", "w_solvables", false, false},
        {"watch-only, a user's folder moved in", "w_watchonly", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string index{std::to_string(&c - cases.data())};
        FreshWalletDir();
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        records.AddScript(witness_script);
        records.AddEntry(Dest(P2WSH(witness_script)), "solvable", "receive");
        const std::string original = Write("w", records);
        // The other node's wallets folder, outside this one's.
        const std::filesystem::path theirs{m_dir.Path() / ("other_node_" + index) / "wallets" / "theirs"};
        std::filesystem::create_directories(theirs);
        if (c.theirs_holds_a_wallet) {
            std::ofstream{theirs / "wallet.dat", std::ios::binary} << "the other node's wallet";
        }
        const auto theirs_before{FolderState(theirs)};
        const std::optional<compat::FileIdentity> theirs_identity{compat::IdentityOfEntry(theirs.string())};
        const std::filesystem::path extra{WalletDir() / c.extra};
        // Where the folder the migration made is once it was moved.
        const std::filesystem::path made_now{c.moved_in ? m_dir.Path() / ("moved_away_" + index) : theirs};

        bool exchanged{false};
        SetMigrationStepHook([&](MigrationStep step) {
            if (step != MigrationStep::ExtraFile || exchanged) return;
            // The watch-only wallet comes first; the solvables' row lets it
            // be made.
            if (!std::filesystem::exists(extra)) return;
            exchanged = true;
            if (c.moved_in) {
                std::filesystem::rename(extra, made_now);
                std::filesystem::rename(theirs, extra);
            } else {
                ExchangeFolders(extra, theirs);
            }
        });
        auto result = Migrate("w");
        SetMigrationStepHook({});
        EXPECT_TRUE(exchanged);
        if (result) {
            ADD_FAILURE() << "migrated with " << c.label;
            for (auto* wallet : {&result->wallet, &result->watchonly_wallet, &result->solvables_wallet}) {
                if (*wallet) Unload(std::move(*wallet));
            }
            continue;
        }
        EXPECT_NE(Error(result).find("The folder '" + extra.string() + "' made for wallet " + c.extra +
                                     " was moved or replaced while the migration wrote it; nothing was "
                                     "written where it now leads, and the migration was undone"),
                  std::string::npos)
            << Error(result);
        // The folder it made, wherever it is now, stays empty.
        EXPECT_TRUE(ListDir(made_now).empty()) << c.label;
        EXPECT_TRUE(std::filesystem::is_directory(made_now));
        // The other node's folder, now at the extra's name, is as it was.
        EXPECT_EQ(compat::IdentityOfEntry(extra.string()), theirs_identity);
        EXPECT_EQ(FolderState(extra), theirs_before);
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        EXPECT_EQ(ListDir(WalletDir() / "w"), std::set<std::string>{"wallet.dat"});
        EXPECT_EQ(FindLoadedWallet(m_context, c.extra), nullptr);
        EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
    }
}

// An extra wallet's folder exchanged with another node's wallet folder after
// the conversion committed, before the wallets are loaded again: the wallet
// at the extra's name now is the other node's, and it is not loaded as the
// extra; the reply names the folder, and the extra wallet made stays where
// its folder went, whole.
TEST_F(MigrationTest, AnExtraFolderExchangedBeforeTheReloadIsNotLoaded)
{
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
    Write("w", records);
    // Another node's wallet, a real one, in a wallets folder of its own.
    std::shared_ptr<CWallet> other{Create("theirs")};
    ASSERT_TRUE(other);
    Unload(std::move(other));
    const std::filesystem::path theirs{m_dir.Path() / "other_node" / "wallets" / "theirs"};
    std::filesystem::create_directories(theirs.parent_path());
    std::filesystem::rename(WalletDir() / "theirs", theirs);
    const auto theirs_before{FolderState(theirs)};
    const std::filesystem::path extra{WalletDir() / "w_watchonly"};

    bool exchanged{false};
    SetMigrationStepHook([&](MigrationStep step) {
        if (step != MigrationStep::Cleanup || exchanged) return;
        exchanged = true;
        ExchangeFolders(extra, theirs);
    });
    auto result = Migrate("w");
    SetMigrationStepHook({});
    ASSERT_TRUE(exchanged);
    ASSERT_FALSE(result);
    EXPECT_NE(Error(result).find("Wallet w_watchonly: The folder '" + extra.string() +
                                 "' made for wallet w_watchonly was moved or replaced after the migration "
                                 "wrote it; what is at that name now is not the wallet the migration made, "
                                 "so it was not loaded."),
              std::string::npos)
        << Error(result);
    EXPECT_EQ(FindLoadedWallet(m_context, "w_watchonly"), nullptr);
    EXPECT_NE(FindLoadedWallet(m_context, "w"), nullptr);
    EXPECT_EQ(FolderState(extra), theirs_before);
    // The extra wallet made is whole where its folder went.
    EXPECT_TRUE(IsSQLiteFile(theirs / "wallet.dat"));
    // Not listed for start-up either: the next start would load the other
    // node's wallet under the extra's name.
    EXPECT_EQ(StartupList().find("w_watchonly"), std::string::npos) << StartupList();
}

// The watch-only wallet's folder, its file made, exchanged with another
// node's wallet folder (or moved away) as the solvables wallet's folder is
// about to be made, and a user's folder put at the solvables' name, so that
// the migration fails and is rolled back: the rollback removes nothing at
// the watch-only name (the other node's wallet there keeps its bytes and
// identity) and leaves the wallet it made where its folder went; its text
// names the folder.
TEST_F(MigrationTest, ARollbackLeavesAnExtraFolderMovedOrReplacedSinceItWasMade)
{
    const CScript witness_script = ScriptForMultisig(1, {KEY_A.DerivePubKey()});
    const std::vector<std::pair<std::string, bool>> cases{
        {"exchanged with another node's wallet folder", true},
        {"moved away, nothing at its name", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [label, exchange] = cases[i];
        SCOPED_TRACE(label);
        const std::string index{std::to_string(i)};
        // Emptied, not removed: the node holds its wallets folder, and one
        // made anew at its name is not the held one.
        std::filesystem::create_directories(WalletDir());
        const std::vector<std::filesystem::directory_entry> entries{
            std::filesystem::directory_iterator{WalletDir()}, std::filesystem::directory_iterator{}};
        for (const auto& entry : entries)
            std::filesystem::remove_all(entry.path());
        // Another node's wallet, a real one, in a wallets folder of its own.
        std::shared_ptr<CWallet> other{Create("theirs")};
        ASSERT_TRUE(other);
        Unload(std::move(other));
        const std::filesystem::path theirs{m_dir.Path() / ("other_node_" + index) / "wallets" / "theirs"};
        std::filesystem::create_directories(theirs.parent_path());
        std::filesystem::rename(WalletDir() / "theirs", theirs);
        const auto theirs_before{FolderState(theirs)};
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        records.AddScript(witness_script);
        records.AddEntry(Dest(P2WSH(witness_script)), "solvable", "receive");
        const std::string original = Write("w", records);
        const std::filesystem::path extra{WalletDir() / "w_watchonly"};
        const std::filesystem::path solvables{WalletDir() / "w_solvables"};
        // Where the folder the migration made is once it was moved.
        const std::filesystem::path made_now{exchange ? theirs : m_dir.Path() / ("moved_away_" + index)};

        bool exchanged{false};
        SetMigrationStepHook([&](MigrationStep step) {
            // The watch-only wallet comes first: its folder is there by the
            // solvables' turn.
            if (step != MigrationStep::ExtraFolder || exchanged || !std::filesystem::exists(extra)) return;
            exchanged = true;
            if (exchange) {
                ExchangeFolders(extra, theirs);
            } else {
                std::filesystem::rename(extra, made_now);
            }
            std::filesystem::create_directory(solvables);
            std::ofstream{solvables / "note.txt"} << "a user's note";
        });
        auto result = Migrate("w");
        SetMigrationStepHook({});
        ASSERT_TRUE(exchanged);
        if (result) {
            ADD_FAILURE() << "migrated with " << label;
            for (auto* wallet : {&result->wallet, &result->watchonly_wallet, &result->solvables_wallet}) {
                if (*wallet) Unload(std::move(*wallet));
            }
            continue;
        }
        EXPECT_NE(
            Error(result).find(solvables.string() + " is there already and was not made by this migration"),
            std::string::npos)
            << Error(result);
        EXPECT_NE(
            Error(result).find(" The folder '" + extra.string() +
                               "' of the migration's new wallet w_watchonly was moved or replaced since "
                               "the migration made it; it is left as it is, what is at that name now "
                               "too."),
            std::string::npos)
            << Error(result);
        if (exchange) {
            // The other node's folder, now at the extra's name, keeps each
            // entry's bytes and identity.
            EXPECT_TRUE(std::filesystem::is_directory(extra));
            if (std::filesystem::is_directory(extra)) {
                EXPECT_EQ(FolderState(extra), theirs_before);
            }
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(extra)));
        }
        // The extra wallet made stays whole where its folder went.
        EXPECT_TRUE(IsSQLiteFile(made_now / "wallet.dat"));
        EXPECT_EQ(ListDir(solvables), std::set<std::string>{"note.txt"});
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        EXPECT_EQ(FindLoadedWallet(m_context, "w_watchonly"), nullptr);
        EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
        EXPECT_EQ(StartupList().find("w_watchonly"), std::string::npos) << StartupList();
    }
}

namespace {
//! How a test turns the wallets folder's path elsewhere while a migration
//! runs: the folder moved aside and a link to another node's wallets folder
//! put at its path, or the two folders exchanged.
enum class Turn { LinkToTheirs, Exchange };

/** Turns `own` (the wallets folder's path) to `theirs` as `turn` says;
 *  the path where the own folder is now. */
std::filesystem::path TurnWalletsFolder(Turn turn, const std::filesystem::path& own,
                                        const std::filesystem::path& theirs)
{
    if (turn == Turn::Exchange) {
        ExchangeFolders(own, theirs);
        return theirs;
    }
    const std::filesystem::path aside{own.string() + ".aside"};
    std::filesystem::rename(own, aside);
    std::filesystem::create_directory_symlink(theirs, own);
    return aside;
}

//! Puts the own wallets folder, now at `now`, back at its path `own`.
void TurnBack(Turn turn, const std::filesystem::path& own, const std::filesystem::path& theirs,
              const std::filesystem::path& now)
{
    if (turn == Turn::Exchange) {
        ExchangeFolders(own, theirs);
        return;
    }
    std::filesystem::remove(own);
    std::filesystem::rename(now, own);
}
} // namespace

// The wallets folder moved aside (a link to another node's wallets folder
// put at its path) or exchanged with another node's, once the migration
// has begun and before it makes its first file: nothing is written, neither
// in the other node's folder nor in the own one, and the refusal names the
// wallets folder.
TEST_F(MigrationTest, AWalletsFolderTurnedElsewhereBeforeTheBackupGetsNothingWritten)
{
    struct Case
    {
        std::string label;
        Turn turn;
    };
    const std::vector<Case> cases{
        {"a link to another node's wallets folder", Turn::LinkToTheirs},
        {"exchanged with another node's wallets folder", Turn::Exchange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string index{std::to_string(&c - cases.data())};
        FreshWalletDir();
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        const std::string original = Write("w", records);
        const std::filesystem::path theirs{m_dir.Path() / ("other_node_judged_" + index) / "wallets"};
        std::filesystem::create_directories(theirs / "theirs");
        std::ofstream{theirs / "theirs" / "wallet.dat", std::ios::binary} << "the other node's wallet";
        const auto theirs_before{FolderState(theirs)};

        std::optional<std::filesystem::path> own_now;
        SetMigrationStepHook([&](MigrationStep step) {
            if (step != MigrationStep::Backup || own_now) return;
            own_now = TurnWalletsFolder(c.turn, WalletDir(), theirs);
        });
        const auto result = Migrate("w", /*load_wallet=*/false);
        SetMigrationStepHook({});
        ASSERT_TRUE(own_now);
        TurnBack(c.turn, WalletDir(), theirs, *own_now);

        ASSERT_FALSE(result);
        EXPECT_NE(Error(result).find("Error: The wallets folder '" + WalletDir().string() +
                                     "' was moved or replaced while the migration began; nothing was "
                                     "written."),
                  std::string::npos)
            << Error(result);
        EXPECT_EQ(FolderState(theirs), theirs_before);
        EXPECT_EQ(ListDir(WalletDir()), std::set<std::string>{"w"});
        EXPECT_EQ(ListDir(WalletDir() / "w"), std::set<std::string>{"wallet.dat"});
        EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
    }
}

// The wallets folder turned elsewhere (moved aside with a link to another
// node's wallets folder at its path, or exchanged with that folder) after
// the migration judged it, as the backup's copy is about to be made: the
// backup (with the wallet's private keys) is made in the own wallets
// folder, wherever it is now, and nothing lands in the other node's folder.
// A wallet without extras migrates; one whose extra would be made where the
// path leads now is rolled back.
TEST_F(MigrationTest, TheBackupIsMadeInTheWalletsFolderHeld)
{
    struct Case
    {
        std::string label;
        MigrationStep step;
        Turn turn;
        //! The wallet watches a script, so that the migration makes a
        //! watch-only wallet.
        bool watches;
    };
    const std::vector<Case> cases{
        {"link, as the backup is made", MigrationStep::BackupFile, Turn::LinkToTheirs, false},
        {"exchange, as the backup is made", MigrationStep::BackupFile, Turn::Exchange, false},
        {"link, as the backup of a wallet with an extra is made", MigrationStep::BackupFile,
         Turn::LinkToTheirs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string index{std::to_string(&c - cases.data())};
        FreshWalletDir();
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        if (c.watches) records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        const std::string original = Write("w", records);
        const std::filesystem::path theirs{m_dir.Path() / ("other_node_held_" + index) / "wallets"};
        std::filesystem::create_directories(theirs / "theirs");
        std::ofstream{theirs / "theirs" / "wallet.dat", std::ios::binary} << "the other node's wallet";
        const auto theirs_before{FolderState(theirs)};

        std::optional<std::filesystem::path> own_now;
        // What the migration put in the other node's folder while it was at
        // the wallets folder's path, seen before the rollback can take it.
        std::set<std::string> in_theirs;
        SetMigrationStepHook([&](MigrationStep step) {
            if (own_now && (step == MigrationStep::Aside || step == MigrationStep::Cleanup)) {
                for (const std::string& entry : ListDir(WalletDir()))
                    in_theirs.insert(entry);
            }
            if (step != c.step || own_now) return;
            own_now = TurnWalletsFolder(c.turn, WalletDir(), theirs);
        });
        const auto result = Migrate("w", /*load_wallet=*/false);
        SetMigrationStepHook({});
        ASSERT_TRUE(own_now);
        TurnBack(c.turn, WalletDir(), theirs, *own_now);

        EXPECT_EQ(in_theirs, std::set<std::string>{"theirs"});
        EXPECT_EQ(FolderState(theirs), theirs_before);
        EXPECT_TRUE(ReadFileText(Backup("w")) == original) << "the backup is not in the own wallets folder";
        if (c.watches) {
            ASSERT_FALSE(result);
            // The cause told is the wallets folder's move, not the refusal
            // of the extra wallet's folder that follows from it.
            EXPECT_EQ(Error(result).rfind("Cannot migrate the wallet \"w\": the wallets folder '" +
                                              WalletDir().string() +
                                              "' is no longer the folder the node has held since it started",
                                          0),
                      0U)
                << Error(result);
            EXPECT_EQ(ReadFileText(LegacyFile("w")), original);
        } else if (!result) {
            ADD_FAILURE() << Error(result);
        } else {
            EXPECT_EQ(result->backup_path, Backup("w"));
            EXPECT_TRUE(IsSQLiteFile(LegacyFile("w")));
        }
    }
}

namespace {
//! The wallets folder's path leads elsewhere since the node held it, before
//! any call is made: the other folder holds that node's legacy wallet "m",
//! or its own interrupted migration of "m" (the legacy file aside, its
//! record beside it).
enum class TheirM { Legacy, InterruptedMigration };
} // namespace

// A migration and a take-back by the name work only in the wallets folder
// the node holds: with the path turned to another node's wallets folder
// (a link, or the folders exchanged) neither the migration nor the
// take-back of that node's interrupted migration writes, moves or removes
// anything there. With the own folder back at the path, "m" migrates there.
TEST_F(MigrationTest, AWalletsFolderNoLongerTheHeldOneGetsNoMigrationNorTakeBack)
{
    struct Case
    {
        std::string label;
        Turn turn;
        TheirM theirs_m;
    };
    const std::vector<Case> cases{
        {"exchanged, their legacy m", Turn::Exchange, TheirM::Legacy},
        {"a link, their legacy m", Turn::LinkToTheirs, TheirM::Legacy},
        {"exchanged, their interrupted migration of m", Turn::Exchange, TheirM::InterruptedMigration},
        {"a link, their interrupted migration of m", Turn::LinkToTheirs, TheirM::InterruptedMigration},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string index{std::to_string(&c - cases.data())};
        FreshWalletDir();
        LegacyWalletRecords own_records;
        own_records.AddKey(KEY_A);
        const std::string original = Write("m", own_records);
        const auto own_before{FolderState(WalletDir())};

        const std::filesystem::path theirs{m_dir.Path() / ("other_node_not_held_" + index) / "wallets"};
        std::filesystem::create_directories(theirs / "m");
        LegacyWalletRecords their_records;
        their_records.AddKey(KEY_B);
        their_records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        their_records.WriteTo(theirs / "m" / "wallet.dat");
        if (c.theirs_m == TheirM::InterruptedMigration) {
            const std::filesystem::path legacy{theirs / "m" / "wallet.dat"};
            const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(legacy.string())};
            ASSERT_TRUE(identity);
            ASSERT_TRUE(BeginMigrationRecord(legacy, *identity, "", compat::FileIdentity{}));
            std::filesystem::rename(legacy, AsideFileOf(legacy));
        }
        const auto theirs_before{FolderState(theirs)};

        const std::filesystem::path own_now{TurnWalletsFolder(c.turn, WalletDir(), theirs)};
        const auto result = Migrate("m", /*load_wallet=*/false);
        // The start-up's check of its wallets takes an interrupted migration
        // back by itself, before any load.
        UndoInterruptedMigration("m");
        TurnBack(c.turn, WalletDir(), theirs, own_now);

        ASSERT_FALSE(result);
        EXPECT_EQ(
            Error(result),
            "Cannot migrate the wallet \"m\": the wallets folder '" + WalletDir().string() +
                "' is no longer the folder the node has held since it started (it was moved, removed or "
                "replaced, or a link on its path was re-pointed; the held folder is now at '" +
                own_now.string() +
                "'); nothing was loaded or written. The loaded wallets are still written in the held folder "
                "at '" +
                own_now.string() +
                "', and a restart without moving it back loses what they wrote since it moved: put it back "
                "at '" +
                WalletDir().string() +
                "'; or unload the wallets first, copy the folder again, and then restart.");
        EXPECT_EQ(FolderState(theirs), theirs_before);
        EXPECT_EQ(FolderState(WalletDir()), own_before);

        const auto migrated = Migrate("m", /*load_wallet=*/false);
        ASSERT_TRUE(migrated) << Error(migrated);
        EXPECT_TRUE(IsSQLiteFile(LegacyFile("m")));
        EXPECT_EQ(ReadFileText(Backup("m")), original);
        EXPECT_EQ(FolderState(theirs), theirs_before);
    }
}

// A migration of "m" killed as it first opened its watch-only wallet's file:
// the record lists "m_watchonly" with no file recorded yet. The folder at
// that name since then is another node's (exchanged in): its empty
// wallet.dat, a journal and a note. The take-back gives the legacy file
// back and keeps that folder as it is, saying so; a folder left empty by
// the migration goes, and the log names it.
TEST_F(MigrationTest, ATakeBackRemovesNoExtraFileItNeverRecorded)
{
    struct Case
    {
        std::string label;
        //! Files in the folder at the extra wallet's name (none: the
        //! migration's own empty folder).
        std::map<std::string, std::string> files;
        //! Whether the record holds the folder's identity, as the migration
        //! records it before making the file in it.
        bool folder_recorded;
        //! Whether the folder at the name is another than the one recorded
        //! (exchanged with another node's, or made by a copy with hard
        //! links).
        bool folder_replaced;
        //! Files of `files` that have a second name outside the folder too
        //! (the original's, for a copy made with hard links).
        std::set<std::string> linked;
        std::string logged;
        //! Whether the take-back removes the folder and what is in it.
        bool removed;
    };
    const std::string kept_log{
        "Not removing " + (WalletDir() / "m_watchonly" / "wallet.dat").string() + " nor its folder " +
        (WalletDir() / "m_watchonly").string() +
        ": the interrupted migration that began wallet m_watchonly never recorded that "
        "file as its own; it is kept"};
    const std::string removed_log{"Removed " + (WalletDir() / "m_watchonly" / "wallet.dat").string() +
                                  ", made by an interrupted migration"};
    const std::vector<Case> cases{
        {"another node's folder with an empty wallet file",
         {{"wallet.dat", ""}, {"wallet.dat-journal", "a user's journal"}, {"notes.txt", "notes"}},
         false,
         false,
         {},
         kept_log,
         false},
        {"another node's folder with an empty wallet file, the migration's folder recorded",
         {{"wallet.dat", ""}, {"notes.txt", "notes"}},
         true,
         true,
         {},
         kept_log,
         false},
        {"another node's folder with nothing but an empty wallet file, the migration's folder recorded",
         {{"wallet.dat", ""}},
         true,
         true,
         {},
         kept_log,
         false},
        {"the migration's own recorded folder with the empty file it began",
         {{"wallet.dat", ""}},
         true,
         false,
         {},
         removed_log,
         true},
        {"the migration's own empty folder",
         {},
         false,
         false,
         {},
         "Removed the empty folder " + (WalletDir() / "m_watchonly").string() +
             ", made by an interrupted migration",
         true},
        {"a copy with hard links of the migration's folder, its empty file a second name of the original's",
         {{"wallet.dat", ""}},
         true,
         true,
         {"wallet.dat"},
         removed_log,
         true},
        {"a folder with a second name of a file that has bytes, the migration's folder recorded",
         {{"wallet.dat", "a user's bytes"}},
         true,
         true,
         {"wallet.dat"},
         kept_log,
         false},
        {"a copy with hard links of a folder the migration never recorded, its empty file a second name",
         {{"wallet.dat", ""}},
         false,
         false,
         {"wallet.dat"},
         kept_log,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        // The migration's folder kept outside the wallets folder, another at
        // its name.
        const std::filesystem::path elsewhere{m_dir.Path() / "migrations_own_folder"};
        std::filesystem::remove_all(elsewhere);
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        const std::string original = Write("m", records);
        const std::filesystem::path legacy{LegacyFile("m")};
        const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(legacy.string())};
        ASSERT_TRUE(identity);
        ASSERT_TRUE(BeginMigrationRecord(legacy, *identity, "", compat::FileIdentity{}));
        const std::filesystem::path extra{WalletDir() / "m_watchonly"};
        std::filesystem::create_directories(extra);
        MigrationRecord record{*ReadMigrationRecord(legacy)};
        record.extras.push_back(MigrationExtra{"m_watchonly"});
        if (c.folder_recorded) {
            const std::optional<compat::FileIdentity> folder{compat::IdentityOfEntry(extra.string())};
            ASSERT_TRUE(folder);
            record.extras.back().folder_device = folder->device;
            record.extras.back().folder_inode = folder->inode;
        }
        if (c.folder_replaced) {
            std::filesystem::rename(extra, elsewhere);
            std::filesystem::create_directories(extra);
        }
        ASSERT_TRUE(WriteMigrationRecord(legacy, record));
        std::filesystem::rename(legacy, AsideFileOf(legacy));
        std::filesystem::create_directories(elsewhere);
        for (const auto& [file, bytes] : c.files) {
            std::ofstream{extra / file, std::ios::binary} << bytes;
            if (c.linked.contains(file)) std::filesystem::create_hard_link(extra / file, elsewhere / file);
        }
        const auto extra_before{FolderState(extra)};
        const auto elsewhere_before{FolderState(elsewhere)};

        const LogCapture log;
        UndoInterruptedMigration("m");

        EXPECT_EQ(ReadFileText(legacy), original);
        EXPECT_FALSE(ReadMigrationRecord(legacy));
        if (c.removed) {
            EXPECT_FALSE(std::filesystem::exists(extra));
        } else {
            EXPECT_EQ(FolderState(extra), extra_before);
        }
        // A second name elsewhere keeps its bytes either way.
        EXPECT_EQ(FolderState(elsewhere), elsewhere_before);
        const std::vector<std::string> lines{log.Lines()};
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(c.logged) != std::string::npos;
        })) << c.logged;
    }
}

// The legacy file a migration set aside at the top of the wallets folder
// (the default wallet's "wallet.dat.migrating", a single-file wallet's
// "<name>.migrating") is no wallet of its own: the wallets folder's listing
// leaves it out, and a migration by that name is refused, changing nothing,
// with a text naming what the file is.
TEST_F(MigrationTest, ALegacyFileSetAsideIsNeitherListedNorMigrated)
{
    struct Case
    {
        std::string label;
        std::string file;
        std::string owner;
        //! What follows where nothing is at the legacy file's name (and no
        //! record beside it): the way out for a file of the user's.
        std::string rename;
    };
    const std::vector<Case> cases{
        {"the default wallet's", "wallet.dat", "the default wallet \"\"", ""},
        {"a single-file wallet's", "single", "wallet single",
         " If it is a wallet file of yours, not a migration's, rename it (with no node using it) to a name "
         "that "
         "does not end so, then load or migrate it by that name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        const std::filesystem::path legacy{WalletDir() / c.file};
        records.WriteTo(legacy);
        const std::filesystem::path aside{legacy.string() + ".migrating"};
        std::filesystem::rename(legacy, aside);
        const auto before{FolderState(WalletDir())};
        const std::string name{c.file + ".migrating"};

        EXPECT_TRUE(ListDatabases(WalletDir(), FolderLinks::Followed).empty());
        const auto result = Migrate(name);
        ASSERT_FALSE(result);
        EXPECT_EQ(Error(result), "Error: \"" + name + "\" is not a wallet of its own: '" + aside.string() +
                                     "' is the legacy file '" + legacy.string() + "' of " + c.owner +
                                     ", set aside by a migration of it (one that did not finish, or its "
                                     "leftover). Migrating it would make a second wallet with the same keys, "
                                     "so nothing was changed. Load or migrate " +
                                     c.owner + " instead." + c.rename);
        EXPECT_EQ(FolderState(WalletDir()), before);
    }
}

// A migration of "m" killed after its commit, before it was done with its
// record (the legacy file still aside beside it), its watch-only wallet
// loaded since and its solvables wallet not: the start-up's two looks (the
// one before verifying, without a context, then the load's) say once that
// the migration had completed, naming the legacy file by the wallet's path,
// and the warning names only the wallet the node stopped before loading.
TEST_F(MigrationTest, ACompletedMigrationsLeftoverIsToldOnceByTheWalletsPath)
{
    FreshWalletDir();
    Write("m", RecordsOfEachKind());
    const std::filesystem::path aside{LegacyFile("m").string() + ".migrating"};
    const std::filesystem::path record{aside.string() + ".record"};
    const std::filesystem::path kept{m_dir.Path() / "kept_leftover"};
    std::filesystem::create_directories(kept);
    SetMigrationStepHook([&](MigrationStep step) {
        if (step != MigrationStep::Cleanup) return;
        std::filesystem::copy_file(aside, kept / "aside");
        std::filesystem::copy_file(record, kept / "record");
    });
    const auto result = Migrate("m", /*load_wallet=*/false);
    SetMigrationStepHook({});
    ASSERT_TRUE(result) << Error(result);
    ASSERT_EQ(result->watchonly_name, "m_watchonly");
    ASSERT_EQ(result->solvables_name, "m_solvables");
    // What a kill right after the commit leaves, but with a copy at the
    // aside name: the copy made while the migration's file still existed is
    // moved there, so that it never has that file's identity (a copy made
    // now could be given the freed inode number back).
    std::filesystem::rename(kept / "aside", aside);
    std::filesystem::copy_file(kept / "record", record);
    {
        DatabaseOptions options;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        ASSERT_TRUE(
            LoadWalletByName(m_context, "m_watchonly", std::nullopt, options, status, error, warnings))
            << error.untranslated;
    }

    const LogCapture log;
    std::vector<bilingual_str> warnings;
    UndoInterruptedMigration("m");
    UndoInterruptedMigration("m", &m_context, &warnings);

    const std::string completed{"Migration of wallet m had completed; the legacy file " + aside.string() +
                                " stays aside"};
    size_t told{0};
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find("/proc/self/fd"), std::string::npos) << line;
        if (line.find(completed) != std::string::npos) ++told;
    }
    EXPECT_EQ(told, 1U) << completed;
    ASSERT_EQ(warnings.size(), 1U);
    // The file put back aside is a copy, not the file the record says the
    // migration set aside: it is kept, and the warning says so.
    EXPECT_EQ(
        warnings[0].untranslated,
        "Migration of wallet m had completed, but the node stopped before its "
        "wallets m_solvables were loaded. Load them with loadwallet. The migration's record stays, and so "
        "do the blocks its wallets need (kept from pruning), until each of m_solvables is loaded: the load "
        "of each ends its part of the record. The file " +
            aside.string() +
            " was kept: it is not known to be the legacy file that migration set aside, and it may be a "
            "legacy wallet of yours. Look at it before you move it out of the wallet's folder.");
    EXPECT_TRUE(std::filesystem::exists(aside));
}

// A completion of a killed commit killed in turn after it removed the legacy
// file set aside, before the record went: the next look still completes
// the migration (the record says it had committed) and names the extra
// wallets; the record names them until each has loaded, and goes with the
// last one's load.
TEST_F(MigrationTest, ACompletionKilledAfterItRemovedTheLegacyFileIsCompletedByTheNextLook)
{
    FreshWalletDir();
    Write("m", RecordsOfEachKind());
    const std::filesystem::path aside{LegacyFile("m").string() + ".migrating"};
    const std::filesystem::path record{aside.string() + ".record"};
    // What that kill leaves: the record, no legacy file aside.
    MigrateKilledAfterCommit("m", "kept_record");
    ASSERT_FALSE(std::filesystem::exists(aside));

    std::vector<bilingual_str> warnings;
    UndoInterruptedMigration("m", &m_context, &warnings);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].untranslated,
              "Migration of wallet m had completed, but the node stopped before its "
              "wallets m_watchonly, m_solvables were loaded. Load them with loadwallet. The migration's "
              "record stays, and so do the blocks its wallets need (kept from pruning), until each of "
              "m_watchonly, m_solvables is loaded: the load of each ends its part of the record.");
    for (const std::string extra : {"m_watchonly", "m_solvables"}) {
        SCOPED_TRACE(extra);
        EXPECT_TRUE(std::filesystem::exists(record));
        DatabaseOptions options;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> load_warnings;
        std::shared_ptr<CWallet> loaded{
            LoadWalletByName(m_context, extra, std::nullopt, options, status, error, load_warnings)};
        ASSERT_TRUE(loaded) << error.untranslated;
        Unload(std::move(loaded));
    }
    EXPECT_FALSE(std::filesystem::exists(record));
}

// A completion of a killed commit of a migration that loads its extra
// wallets lists none of them itself: a load that then fails (pruned blocks
// the wallet needs, say) would leave every later start stopping at them. A
// caller that lists them once its own load succeeded is handed their names,
// and its warning says they are listed; any other caller's does not.
TEST_F(MigrationTest, ACompletionListsTheExtrasOnlyThroughACallerWhoseLoadSucceeded)
{
    for (const bool lists_once_loaded : {false, true}) {
        SCOPED_TRACE(lists_once_loaded);
        FreshWalletDir();
        Chain().deleteStoredSetting("wallet");
        Write("m", RecordsOfEachKind());
        const std::filesystem::path aside{LegacyFile("m").string() + ".migrating"};
        const std::filesystem::path record{aside.string() + ".record"};
        MigrateKilledAfterCommitLoadingExtras("m",
                                              "kept_listing_record_" + std::to_string(lists_once_loaded));

        std::vector<bilingual_str> warnings;
        ExtrasToList to_list;
        UndoInterruptedMigration("m", &m_context, &warnings, nullptr, lists_once_loaded ? &to_list : nullptr);
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].untranslated,
                  std::string{"Migration of wallet m had completed, but the node stopped before its "
                              "wallets m_watchonly, m_solvables were loaded"} +
                      (lists_once_loaded ? "; they are listed for start-up now" : "") +
                      ". Load them with loadwallet." +
                      (lists_once_loaded ? ""
                                         : " The migration's record stays, and so do the blocks its wallets "
                                           "need (kept from pruning), until each of m_watchonly, m_solvables "
                                           "is loaded: the load of each ends its part of the record."));
        EXPECT_EQ(StartupList().find("m_watchonly"), std::string::npos) << StartupList();
        EXPECT_EQ(StartupList().find("m_solvables"), std::string::npos) << StartupList();
        // The record ends once the extras loaded, whichever caller
        // completed the migration: until then it and its hold stay.
        EXPECT_TRUE(std::filesystem::exists(record));
        EXPECT_EQ(WaitingMigrationNames(), "m");
        if (!lists_once_loaded) {
            EXPECT_TRUE(to_list.names.empty());
            continue;
        }
        EXPECT_EQ(to_list.names, (std::vector<std::string>{"m_watchonly", "m_solvables"}));
        ASSERT_TRUE(to_list.warning);
        EXPECT_EQ(*to_list.warning, 0U);
        EXPECT_EQ(to_list.unlisted.untranslated,
                  "Migration of wallet m had completed, but the node stopped before its "
                  "wallets m_watchonly, m_solvables were loaded. Load them with loadwallet.");
    }
    Chain().deleteStoredSetting("wallet");
}

// The caller whose load of the migrated wallet succeeded loads the extras
// as the migration does, and lists each only once it loaded: listed
// unloaded, nothing would keep the blocks it needs nor keep another node
// from loading it, and a later start could stop at it.
TEST_F(MigrationTest, ACompletionLoadsTheExtrasAndListsThoseThatLoaded)
{
    FreshWalletDir();
    Chain().deleteStoredSetting("wallet");
    Write("m", RecordsOfEachKind());
    MigrateKilledAfterCommitLoadingExtras("m", "loads_the_extras");

    std::vector<bilingual_str> warnings;
    ExtrasToList to_list;
    UndoInterruptedMigration("m", &m_context, &warnings, nullptr, &to_list);
    ASSERT_EQ(to_list.names, (std::vector<std::string>{"m_watchonly", "m_solvables"}));
    // Until the extras loaded, the record and its hold stay.
    const std::filesystem::path record{LegacyFile("m").string() + ".migrating.record"};
    EXPECT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(WaitingMigrationNames(), "m");
    std::vector<std::string> asked;
    LoadCompletedExtras(
        m_context, to_list, warnings, [&](const std::string& extra) -> std::optional<bilingual_str> {
            asked.push_back(extra);
            DatabaseOptions options;
            options.must_exist = true;
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> load_warnings;
            if (LoadWalletByName(m_context, extra, std::nullopt, options, status, error, load_warnings))
                return std::nullopt;
            return error;
        });
    EXPECT_EQ(asked, to_list.names);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].untranslated,
              "Migration of wallet m had completed, but the node stopped before its "
              "wallets m_watchonly, m_solvables were loaded; they are loaded now and "
              "listed for start-up.");
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(WaitingMigrationNames(), "");
    for (const std::string& extra : to_list.names) {
        const std::shared_ptr<CWallet> loaded{FindLoadedWallet(m_context, extra)};
        ASSERT_TRUE(loaded) << extra;
        EXPECT_NE(StartupList().find(extra), std::string::npos) << StartupList();
        ASSERT_TRUE(DropLoadedWallet(m_context, loaded, /*load_on_start=*/false));
    }
    Chain().deleteStoredSetting("wallet");
}

// An extra that does not load (its blocks pruned, say) keeps the record and
// the hold on the blocks the migration's wallets need, and the warning says
// so; the next completion loads it and ends both.
TEST_F(MigrationTest, ACompletionWhoseExtraDidNotLoadKeepsTheRecordAndItsHold)
{
    FreshWalletDir();
    Chain().deleteStoredSetting("wallet");
    Write("m", RecordsOfEachKind());
    MigrateKilledAfterCommitLoadingExtras("m", "keeps_for_an_extra");
    const std::filesystem::path record{LegacyFile("m").string() + ".migrating.record"};
    const auto load{[&](const std::string& extra) -> std::optional<bilingual_str> {
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> load_warnings;
        if (LoadWalletByName(m_context, extra, std::nullopt, options, status, error, load_warnings))
            return std::nullopt;
        return error;
    }};
    {
        std::vector<bilingual_str> warnings;
        ExtrasToList to_list;
        UndoInterruptedMigration("m", &m_context, &warnings, nullptr, &to_list);
        LoadCompletedExtras(m_context, to_list, warnings, [&](const std::string& extra) {
            return extra == "m_solvables" ? std::optional{BilingualFromText("Blocks are missing.")}
                                          : load(extra);
        });
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_NE(warnings[0].untranslated.find("Wallet m_solvables did not load, so it is not listed for "
                                                "start-up: Blocks are missing."),
                  std::string::npos)
            << warnings[0].untranslated;
        EXPECT_NE(
            warnings[0].untranslated.find(
                "The migration's record stays, and so do the blocks its wallets need (kept from pruning); "
                "the next load of wallet m loads the wallets that did not load."),
            std::string::npos)
            << warnings[0].untranslated;
        EXPECT_TRUE(std::filesystem::exists(record));
        EXPECT_EQ(WaitingMigrationNames(), "m");
        // Still waiting at the next look.
        RecheckWaitingMigrations(m_context);
        EXPECT_EQ(WaitingMigrationNames(), "m");
    }
    std::vector<bilingual_str> warnings;
    ExtrasToList to_list;
    UndoInterruptedMigration("m", &m_context, &warnings, nullptr, &to_list);
    EXPECT_EQ(to_list.names, (std::vector<std::string>{"m_solvables"}));
    LoadCompletedExtras(m_context, to_list, warnings, load);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(WaitingMigrationNames(), "");
    for (const std::string extra : {"m_watchonly", "m_solvables"}) {
        const std::shared_ptr<CWallet> loaded{FindLoadedWallet(m_context, extra)};
        ASSERT_TRUE(loaded) << extra;
        ASSERT_TRUE(DropLoadedWallet(m_context, loaded, /*load_on_start=*/false));
    }
    Chain().deleteStoredSetting("wallet");
}

// The start finds a record waiting for its completion in the wallets folder
// and holds for it; the hold goes at the next look once the record is gone
// (another node completed the migration, say), never held for nothing.
TEST_F(MigrationTest, TheStartHoldsForAWaitingRecordUntilItGoes)
{
    FreshWalletDir();
    Chain().deleteStoredSetting("wallet");
    Write("m", RecordsOfEachKind());
    MigrateKilledAfterCommitLoadingExtras("m", "held_at_start");
    const std::filesystem::path record{LegacyFile("m").string() + ".migrating.record"};
    ASSERT_TRUE(CommittedMigrationAwaitingCompletion("m"));
    HoldWaitingMigrationsInWalletsFolder(m_context);
    EXPECT_EQ(WaitingMigrationNames(), "m");
    RecheckWaitingMigrations(m_context);
    EXPECT_EQ(WaitingMigrationNames(), "m");
    ASSERT_TRUE(RemoveMigrationRecord(LegacyFile("m")));
    RecheckWaitingMigrations(m_context);
    EXPECT_EQ(WaitingMigrationNames(), "");
    EXPECT_FALSE(CommittedMigrationAwaitingCompletion("m"));
}

// A migration killed within its committing transaction, after its record
// said the commit was reached: the legacy file is aside and the new
// database still carries the mark the commit erases. The start holds its
// blocks as it does for one stopped earlier, and keeps holding at the next
// look, until its take-back ends the record.
TEST_F(MigrationTest, TheStartHoldsForAMigrationKilledWithinItsCommit)
{
    FreshWalletDir();
    Chain().deleteStoredSetting("wallet");
    Write("m", RecordsOfEachKind());
    const std::filesystem::path legacy{LegacyFile("m")};
    const std::filesystem::path aside{AsideFileOf(legacy)};
    const std::filesystem::path record{legacy.string() + ".migrating.record"};
    const std::filesystem::path kept{m_dir.Path() / "killed_within_commit"};
    std::filesystem::create_directories(kept);
    // What a kill within the committing transaction leaves: the record
    // saying "committing", the legacy file aside (linked, so it keeps its
    // identity), the new database as it was before that transaction.
    SetMigrationStepHook([&](MigrationStep step) {
        if (step != MigrationStep::Commit) return;
        std::filesystem::create_hard_link(aside, kept / "aside");
        std::filesystem::copy_file(record, kept / "record");
        std::filesystem::copy_file(legacy, kept / "made");
    });
    const auto result = Migrate("m", /*load_wallet=*/false);
    SetMigrationStepHook({});
    ASSERT_TRUE(result) << Error(result);
    ASSERT_TRUE(std::filesystem::exists(kept / "record"));
    std::filesystem::rename(kept / "aside", aside);
    std::filesystem::copy_file(kept / "record", record);
    std::filesystem::copy_file(kept / "made", legacy, std::filesystem::copy_options::overwrite_existing);
    const std::optional<MigrationRecord> committing{ReadMigrationRecord(legacy)};
    ASSERT_TRUE(committing);
    ASSERT_EQ(committing->committing, std::optional<bool>{true});
    EXPECT_FALSE(CommittedMigrationAwaitingCompletion("m"));
    EXPECT_EQ(InterruptedMigrationAwaitingTakeBack("m"), std::optional<fs::path>{legacy});

    HoldWaitingMigrationsInWalletsFolder(m_context);
    EXPECT_EQ(WaitingMigrationNames(), "m");
    RecheckWaitingMigrations(m_context);
    EXPECT_EQ(WaitingMigrationNames(), "m");
    {
        LockGuard lock{m_context.loaded_wallets_mutex};
        EXPECT_TRUE(m_context.waiting_migrations.at("m").before_commit);
    }
    UndoInterruptedMigration("m", &m_context);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(IsBDBFile(legacy));
    RecheckWaitingMigrations(m_context);
    EXPECT_EQ(WaitingMigrationNames(), "");
}

namespace {
//! What the user put at the wallet's name after its migration was killed
//! before its commit: a complete descriptor wallet, or another legacy wallet.
enum class AtTheName { DescriptorWallet, OtherLegacyWallet };
//! The call that next looks at the wallet's name.
enum class NextCall { Load, Migrate };
} // namespace

// A migration of "m" killed before its commit (its legacy file aside, the
// record beside it saying the commit was not reached), then a file of the
// user's put at m/wallet.dat: a load or a migration of "m" neither
// completes that migration (a complete wallet there is not its result) nor
// replaces or removes its record or legacy file; both files stay byte for
// byte, and the refusal names the legacy file aside and the way out. Once
// the user's file is moved away, a load takes the migration back.
TEST_F(MigrationTest, AUsersFileAtTheNameOfAMigrationKilledBeforeItsCommitIsToldNotTakenForIt)
{
    struct Case
    {
        std::string label;
        AtTheName at_the_name;
        NextCall call;
    };
    const std::vector<Case> cases{
        {"a descriptor wallet, then a load", AtTheName::DescriptorWallet, NextCall::Load},
        {"a descriptor wallet, then a migration", AtTheName::DescriptorWallet, NextCall::Migrate},
        {"another legacy wallet, then a load", AtTheName::OtherLegacyWallet, NextCall::Load},
        {"another legacy wallet, then a migration", AtTheName::OtherLegacyWallet, NextCall::Migrate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        Chain().deleteStoredSetting("wallet");
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        records.AddWatch(P2WPKH(KEY_WATCHED.DerivePubKey()));
        const std::string original = Write("m", records);
        const std::filesystem::path legacy{LegacyFile("m")};
        const std::filesystem::path aside{legacy.string() + ".migrating"};
        const std::filesystem::path record{aside.string() + ".record"};
        const std::filesystem::path kept{m_dir.Path() /
                                         ("killed_before_commit_" + std::to_string(&c - cases.data()))};
        std::filesystem::create_directories(kept);
        // What a kill as the extra wallet's file is made leaves: the legacy
        // file aside (linked, so that it keeps its identity once the
        // migration goes on) and the record as it is then.
        SetMigrationStepHook([&](MigrationStep step) {
            if (step != MigrationStep::ExtraFile || std::filesystem::exists(kept / "record")) return;
            std::filesystem::create_hard_link(aside, kept / "aside");
            std::filesystem::copy_file(record, kept / "record");
        });
        const auto result = Migrate("m", /*load_wallet=*/false);
        SetMigrationStepHook({});
        ASSERT_TRUE(result) << Error(result);
        ASSERT_TRUE(std::filesystem::exists(kept / "record"));
        std::filesystem::rename(kept / "aside", aside);
        std::filesystem::copy_file(kept / "record", record);
        const std::string record_bytes{ReadFileText(record)};
        if (c.at_the_name == AtTheName::OtherLegacyWallet) {
            LegacyWalletRecords theirs;
            theirs.AddKey(KEY_B);
            const std::filesystem::path other{kept / "other" / "wallet.dat"};
            theirs.WriteTo(other);
            std::filesystem::remove(legacy);
            std::filesystem::copy_file(other, legacy);
        }
        // The migrated wallet's result stands for the user's descriptor
        // wallet: complete, without the migration's mark.
        const std::string users{ReadFileText(legacy)};

        const std::optional<compat::FileIdentity> users_identity{compat::IdentityOfEntry(legacy.string())};
        const std::string told{
            "Wallet m holds an interrupted migration that was not taken back: the legacy wallet that "
            "migration set aside is whole at '" +
            aside.string() + "', but the file now at '" + legacy.string() +
            "' is not known to be that migration's unfinished new database (a file put there since, say), so "
            "both were kept. To take that migration back, unload wallet m if it is loaded and move the file "
            "at '" +
            legacy.string() +
            "' out of the wallet's folder (it is not that migration's), then load wallet m (its legacy "
            "wallet "
            "goes back to '" +
            legacy.string() + "'), or migrate wallet m then to migrate it again."};
        const bool a_wallet{c.at_the_name == AtTheName::DescriptorWallet};
        UndoInterruptedMigration("m");
        if (c.call == NextCall::Load) {
            DatabaseOptions options;
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            std::shared_ptr<CWallet> loaded{
                LoadWalletByName(m_context, "m", std::nullopt, options, status, error, warnings)};
            // A wallet of the user's loads, told; another file is refused.
            EXPECT_EQ(bool{loaded}, a_wallet) << error.untranslated.substr(0, 300);
            if (loaded) Unload(std::move(loaded));
            if (a_wallet) {
                ASSERT_EQ(warnings.size(), 1U);
                EXPECT_EQ(warnings[0].untranslated, told);
            } else {
                EXPECT_EQ(error.untranslated, "Wallet loading failed. " + told);
                EXPECT_TRUE(warnings.empty()) << warnings[0].untranslated.substr(0, 300);
            }
        } else {
            const auto again = Migrate("m", /*load_wallet=*/false);
            ASSERT_FALSE(again);
            // A wallet of the user's there is no legacy wallet: the answer
            // says so, and what was found of the migration.
            EXPECT_EQ(Error(again), a_wallet ? "Error: This wallet is already a descriptor wallet: " + told
                                             : "Error: " + told);
        }
        EXPECT_TRUE(ReadFileText(aside) == original);
        EXPECT_TRUE(ReadFileText(record) == record_bytes);
        // The user's file stays where it is (a wallet loaded may have
        // written to it).
        EXPECT_EQ(compat::IdentityOfEntry(legacy.string()), users_identity);
        EXPECT_TRUE(a_wallet || ReadFileText(legacy) == users);
        EXPECT_EQ(StartupList(), "null");

        // The way out: the user's file moved away, a load takes the
        // migration back and the legacy wallet is whole at its name.
        std::filesystem::rename(legacy, kept / "users");
        DatabaseOptions options;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> loaded{
            LoadWalletByName(m_context, "m", std::nullopt, options, status, error, warnings)};
        EXPECT_FALSE(loaded);
        if (loaded) Unload(std::move(loaded));
        EXPECT_NE(error.untranslated.find("The interrupted migration of wallet m was taken back: its legacy "
                                          "wallet file is back at '" +
                                          legacy.string() + "'."),
                  std::string::npos)
            << error.untranslated;
        EXPECT_TRUE(ReadFileText(legacy) == original);
        EXPECT_FALSE(std::filesystem::exists(aside));
        EXPECT_EQ(compat::IdentityOfEntry((kept / "users").string()), users_identity);
        EXPECT_TRUE(a_wallet || ReadFileText(kept / "users") == users);
    }
}

// A migration of "m" killed after its commit, before it was done with its
// record, and another program's SQLite file copied over the legacy file it
// set aside: a load of "m" completes the migration all the same (its extra
// wallets are whole) and says the file at the aside name was kept; the
// extra wallets are no longer taken for the unfinished ones of an
// interrupted migration, and the SQLite file stays byte for byte.
TEST_F(MigrationTest, AForeignFileOverTheLegacyFileOfACommittedMigrationLeavesItCompleted)
{
    FreshWalletDir();
    Write("m", RecordsOfEachKind());
    const std::filesystem::path aside{LegacyFile("m").string() + ".migrating"};
    const std::filesystem::path record{aside.string() + ".record"};
    // What that kill leaves, with another program's database at the aside
    // name.
    MigrateKilledAfterCommit("m", "kept_committed_record");
    const CliResult made{
        RunSqlite3(aside, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('mine');")};
    ASSERT_TRUE(made.ok) << made.output;
    const std::string foreign{ReadFileText(aside)};
    ASSERT_TRUE(UnfinishedExtraOfInterruptedMigration("m_watchonly"));

    UndoInterruptedMigration("m");
    std::vector<bilingual_str> warnings;
    UndoInterruptedMigration("m", &m_context, &warnings);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].untranslated,
              "Migration of wallet m had completed, but the node stopped before its wallets m_watchonly, "
              "m_solvables were loaded. Load them with loadwallet. The migration's record stays, and so do "
              "the blocks its wallets need (kept from pruning), until each of m_watchonly, m_solvables is "
              "loaded: the load of each ends its part of the record. The file " +
                  aside.string() +
                  " was kept: it is no legacy wallet file (another program's file, say), so it is not the "
                  "legacy file that migration set aside under that name. Look at it, then move it out of the "
                  "wallet's folder.");
    EXPECT_TRUE(std::filesystem::exists(record));
    EXPECT_TRUE(ReadFileText(aside) == foreign);
    for (const std::string extra : {"m_watchonly", "m_solvables"}) {
        SCOPED_TRACE(extra);
        EXPECT_FALSE(UnfinishedExtraOfInterruptedMigration(extra));
        DatabaseOptions options;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> load_warnings;
        std::shared_ptr<CWallet> loaded{
            LoadWalletByName(m_context, extra, std::nullopt, options, status, error, load_warnings)};
        ASSERT_TRUE(loaded) << error.untranslated;
        Unload(std::move(loaded));
    }
    // The last extra's load ended the record.
    EXPECT_FALSE(std::filesystem::exists(record));
}

// A migration of "m" killed before its commit whose record was then
// removed or edited by hand: nothing tells what that migration made, so
// nothing is taken back or removed, but a load and a migration of "m" name
// the legacy wallet kept aside, the record, and how to put the legacy
// wallet back; every file stays byte for byte.
TEST_F(MigrationTest, ALegacyFileAsideWithoutAReadableRecordIsNamedWithTheWayBack)
{
    struct Case
    {
        std::string label;
        std::optional<std::string> record_bytes; // none: removed
    };
    const std::vector<Case> cases{
        {"removed", std::nullopt},
        {"emptied", std::string{}},
        {"cut short", std::string{"\x7fwallet migration"}},
        {"bytes changed", std::string{"\x7fwallet migration record\n\x09garbage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FreshWalletDir();
        LegacyWalletRecords records;
        records.AddKey(KEY_A);
        const std::string original = Write("m", records);
        const std::filesystem::path legacy{LegacyFile("m")};
        const std::filesystem::path aside{legacy.string() + ".migrating"};
        const std::filesystem::path record{aside.string() + ".record"};
        // What such a kill leaves: the legacy file aside, the new database
        // begun (an empty file), and the record as the user left it.
        std::filesystem::rename(legacy, aside);
        {
            std::ofstream{legacy};
        }
        if (c.record_bytes) {
            std::ofstream out{record, std::ios::binary};
            out << *c.record_bytes;
        }
        const std::string told{
            "Wallet m holds a legacy wallet file set aside by a migration that did not finish, kept at '" +
            aside.string() + "', but the record of that migration '" + record.string() +
            "' is missing or not readable, so nothing was taken back or removed. To have the legacy wallet "
            "back: move the file at '" +
            legacy.string() +
            "' (what that migration began, unless it was put there since) out of the wallet's folder, rename "
            "'" +
            aside.string() + "' to '" + legacy.string() + "', then load or migrate wallet m again."};
        UndoInterruptedMigration("m");
        {
            DatabaseOptions options;
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            std::shared_ptr<CWallet> loaded{
                LoadWalletByName(m_context, "m", std::nullopt, options, status, error, warnings)};
            EXPECT_FALSE(loaded);
            if (loaded) Unload(std::move(loaded));
            EXPECT_EQ(error.untranslated, "Wallet loading failed. " + told);
        }
        const auto migrated = Migrate("m", /*load_wallet=*/false);
        ASSERT_FALSE(migrated);
        EXPECT_EQ(Error(migrated), "Error: " + told);
        EXPECT_TRUE(ReadFileText(aside) == original);
        EXPECT_EQ(ReadFileText(legacy), "");
        EXPECT_EQ(std::filesystem::exists(record), c.record_bytes.has_value());
        EXPECT_EQ(ReadFileText(record), c.record_bytes.value_or(""));

        // The way told: the legacy wallet is back and migrates.
        std::filesystem::remove(legacy);
        std::filesystem::remove(record);
        std::filesystem::rename(aside, legacy);
        const auto again = Migrate("m", /*load_wallet=*/false);
        EXPECT_TRUE(again) << Error(again);
    }
}

// A migration of a legacy wallet "m" whose aside name holds a file that is
// no legacy wallet (so no take-back moves it), with a record beside it: the
// migration begins nothing (no backup, no record of its own over that
// one), names the file and the way out, and every file stays byte for byte.
TEST_F(MigrationTest, AMigrationBeginsNothingWhileAFileIsAtItsAsideName)
{
    FreshWalletDir();
    LegacyWalletRecords records;
    records.AddKey(KEY_A);
    const std::string original = Write("m", records);
    const std::filesystem::path legacy{LegacyFile("m")};
    const std::filesystem::path aside{legacy.string() + ".migrating"};
    const std::filesystem::path record{aside.string() + ".record"};
    {
        std::ofstream out{aside, std::ios::binary};
        out << "a note of the user's";
    }
    MigrationRecord theirs;
    theirs.legacy = compat::FileIdentity{1, 2};
    ASSERT_TRUE(WriteMigrationRecord(legacy, theirs));
    const std::string record_bytes{ReadFileText(record)};
    const auto before{FolderState(WalletDir())};

    const auto result = Migrate("m", /*load_wallet=*/false);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        Error(result),
        "Error: The file " + aside.string() +
            " is at the name a migration of wallet m sets its legacy wallet file aside under; it may be the "
            "legacy wallet of an earlier migration that did not finish, so it is left as it is (and so is "
            "a record beside it), and nothing was changed. Look at it, then move it out of the wallet's "
            "folder (or load wallet m, which takes an interrupted migration back once the file at " +
            legacy.string() + " is that migration's own or gone), then migrate again.");
    EXPECT_EQ(FolderState(WalletDir()), before);
    EXPECT_TRUE(ReadFileText(legacy) == original);
    EXPECT_EQ(ReadFileText(aside), "a note of the user's");
    EXPECT_TRUE(ReadFileText(record) == record_bytes);
}

namespace {

//! A file at `path` holding `bytes`.
void PutFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream{path, std::ios::binary} << bytes;
}

compat::FileIdentity IdentityOf(const std::filesystem::path& path)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(path.string())};
    EXPECT_TRUE(identity) << path;
    return identity.value_or(compat::FileIdentity{});
}

/** The files a migration killed while its backup got its name leaves for
 *  the wallet folder `wallet` (its legacy file made here): the record
 *  beside the legacy file, naming the backup's temporary copy beside the
 *  wallet's folder, which holds the legacy file's bytes. */
struct KilledBackupCopy
{
    std::filesystem::path legacy;
    std::filesystem::path record;
    std::filesystem::path temporary;

    explicit KilledBackupCopy(const std::filesystem::path& wallet)
        : legacy{wallet / "wallet.dat"}, record{legacy.string() + ".migrating.record"},
          temporary{wallet.parent_path() /
                    (".w_" + std::to_string(MIGRATION_TIME) + ".legacy.bak.0123456789abcdef.tmp")}
    {
        std::filesystem::create_directories(wallet);
        PutFile(legacy, "the legacy wallet's keys");
        PutFile(temporary, "the legacy wallet's keys");
        EXPECT_TRUE(
            BeginMigrationRecord(legacy, IdentityOf(legacy), temporary.string(), IdentityOf(temporary)));
        EXPECT_TRUE(std::filesystem::exists(record));
    }
};

//! The lock a copy still being made holds on its file, held while it lives.
class CopyBeingMade
{
public:
    explicit CopyBeingMade(const std::filesystem::path& file) : m_fd{compat::OpenFileForLock(file.string())}
    {
        EXPECT_TRUE(m_fd >= 0 && compat::TryLockFile(m_fd)) << file;
    }
    ~CopyBeingMade() { compat::CloseLockFile(m_fd); }
    CopyBeingMade(const CopyBeingMade&) = delete;
    CopyBeingMade& operator=(const CopyBeingMade&) = delete;

private:
    int m_fd;
};

} // namespace

// The record of a killed migration is the one thing naming its backup's
// temporary copy (the legacy wallet whole): whoever removes the record
// removes that copy first, where the wallet lies in this node's wallets
// folder and where it is reached by its path in another's, given by the
// wallet's path or found from the legacy file's. A copy still being made
// (locked) keeps the record, and a file of another identity under that name
// is the user's and stays.
TEST_F(MigrationTest, TheRecordGoesOnlyWithTheBackupCopyItNames)
{
    FreshWalletDir();
    const std::filesystem::path outside{m_dir.Path() / "X"};
    struct Case
    {
        std::string label;
        std::filesystem::path wallet;
        bool by_wallet_path;
    };
    const std::vector<Case> cases{
        {"in this node's wallets folder", WalletDir() / "w", false},
        {"in another node's wallets folder, by the wallet's path", outside / "w", true},
        {"in another node's wallets folder, by the legacy file", outside / "w", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(c.wallet);
        const KilledBackupCopy killed{c.wallet};
        const std::filesystem::path wallet_path{c.by_wallet_path ? c.wallet : std::filesystem::path{}};
        {
            const CopyBeingMade copying{killed.temporary};
            EXPECT_FALSE(RemoveMigrationRecord(killed.legacy, wallet_path));
            EXPECT_TRUE(std::filesystem::exists(killed.temporary));
            EXPECT_TRUE(std::filesystem::exists(killed.record));
        }
        EXPECT_TRUE(RemoveMigrationRecord(killed.legacy, wallet_path));
        EXPECT_FALSE(std::filesystem::exists(killed.temporary));
        EXPECT_FALSE(std::filesystem::exists(killed.record));
        EXPECT_EQ(ReadFileText(killed.legacy), "the legacy wallet's keys");
    }
    // A file the user put under the copy's name since is not the copy.
    std::filesystem::remove_all(outside / "w");
    const KilledBackupCopy killed{outside / "w"};
    // Made while the copy is still there, so it is surely another file.
    const std::filesystem::path users{m_dir.Path() / "users"};
    PutFile(users, "a file of the user's");
    std::filesystem::rename(users, killed.temporary);
    EXPECT_TRUE(RemoveMigrationRecord(killed.legacy, outside / "w"));
    EXPECT_FALSE(std::filesystem::exists(killed.record));
    EXPECT_EQ(ReadFileText(killed.temporary), "a file of the user's");
}

// A record copied with its wallet from another node's wallets folder names
// the backup copy by its path there: the copy is looked for under that name
// in this node's own folders only, and the file at the named path, though
// of the recorded identity, stays (it is the other node's).
TEST_F(MigrationTest, ARecordNeverLeadsIntoTheFolderItNamesByPath)
{
    FreshWalletDir();
    const std::filesystem::path elsewhere{m_dir.Path() / "A-wallets"};
    std::filesystem::create_directories(elsewhere);
    const std::filesystem::path wallet{WalletDir() / "w"};
    std::filesystem::create_directories(wallet);
    const std::filesystem::path legacy{wallet / "wallet.dat"};
    PutFile(legacy, "the legacy wallet's keys");
    const std::string copy_name{".w_" + std::to_string(MIGRATION_TIME) + ".legacy.bak.0123456789abcdef.tmp"};
    const std::filesystem::path theirs{elsewhere / copy_name};
    PutFile(theirs, "the legacy wallet's keys");
    ASSERT_TRUE(BeginMigrationRecord(legacy, IdentityOf(legacy), theirs.string(), IdentityOf(theirs)));
    RemoveBackupTemporaries("w");
    EXPECT_TRUE(RemoveMigrationRecord(legacy));
    EXPECT_EQ(ReadFileText(theirs), "the legacy wallet's keys");
    EXPECT_FALSE(std::filesystem::exists(legacy.string() + ".migrating.record"));
}

// Which records hold the blocks of a migration stopped before its commit:
// one not past its commit, and one being taken back while its legacy file
// is still aside; never a committed one (its completion holds its own), nor
// a take-back that put the legacy file back.
TEST_F(MigrationTest, ARecordWaitsForItsTakeBackUntilTheLegacyFileIsBack)
{
    FreshWalletDir();
    const std::filesystem::path legacy{WalletDir() / "w" / "wallet.dat"};
    std::filesystem::create_directories(legacy.parent_path());
    struct Case
    {
        std::string label;
        bool undoing;
        std::optional<bool> committing;
        bool aside;
        bool waits;
    };
    const std::vector<Case> cases{
        {"before the commit, the file at its name", false, false, false, true},
        {"before the commit, the file aside", false, false, true, true},
        {"committing", false, true, true, false},
        {"of an earlier build, which said nothing of the commit", false, std::nullopt, true, false},
        {"being taken back, the file aside", true, false, true, true},
        {"taken back, the file back", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(AsideFileOf(legacy));
        if (c.aside) PutFile(AsideFileOf(legacy), "the legacy wallet's keys");
        MigrationRecord record;
        record.undoing = c.undoing;
        record.committing = c.committing;
        EXPECT_EQ(RecordWaitsForTakeBack(record, legacy), c.waits);
    }
}

// A load of a wallet by its path in another node's wallets folder removes
// the backup copy its killed migration's record names there, before it
// looks at the migration; the record stays for the take-back.
TEST_F(MigrationTest, ALoadByPathRemovesTheKilledBackupCopyBesideTheWallet)
{
    FreshWalletDir();
    const KilledBackupCopy killed{m_dir.Path() / "X" / "w"};
    RemoveBackupTemporaries((m_dir.Path() / "X" / "w").string());
    EXPECT_FALSE(std::filesystem::exists(killed.temporary));
    EXPECT_TRUE(std::filesystem::exists(killed.record));
}

// A new record replacing an earlier one (a migration begun after one taken
// back) removes the backup copy the earlier one names first, and is not
// written while that copy is still held.
TEST_F(MigrationTest, ANewRecordReplacesAnEarlierOneOnlyOnceItsBackupCopyIsGone)
{
    FreshWalletDir();
    const KilledBackupCopy killed{WalletDir() / "w"};
    const std::string earlier{ReadFileText(killed.record)};
    const std::filesystem::path next{
        WalletDir() / (".w_" + std::to_string(MIGRATION_TIME + 1) + ".legacy.bak.fedcba9876543210.tmp")};
    PutFile(next, "");
    {
        const CopyBeingMade copying{killed.temporary};
        EXPECT_FALSE(
            BeginMigrationRecord(killed.legacy, IdentityOf(killed.legacy), next.string(), IdentityOf(next)));
        EXPECT_TRUE(std::filesystem::exists(killed.temporary));
        EXPECT_EQ(ReadFileText(killed.record), earlier);
    }
    EXPECT_TRUE(
        BeginMigrationRecord(killed.legacy, IdentityOf(killed.legacy), next.string(), IdentityOf(next)));
    EXPECT_FALSE(std::filesystem::exists(killed.temporary));
    EXPECT_TRUE(std::filesystem::exists(next));
    EXPECT_NE(ReadFileText(killed.record), earlier);
}
