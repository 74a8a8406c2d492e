#include <wallet/wallet/masterkey.h>
#include <wallet/wallet/wallet.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

using namespace wallet;
using namespace wallet_test;

namespace {

SecureString Pass(const std::string& text) { return SecureString(text.begin(), text.end()); }

/** A clock that gives the pass durations listed, one per derivation: each
 *  pass reads it twice. */
DerivationClock ScriptedClock(std::vector<int64_t> durations_ns)
{
    auto state = std::make_shared<std::pair<std::deque<int64_t>, int64_t>>(
        std::deque<int64_t>(durations_ns.begin(), durations_ns.end()), 1'000'000'000);
    auto started = std::make_shared<bool>(false);
    return [state, started] {
        if (*started && !state->first.empty()) {
            state->second += state->first.front();
            state->first.pop_front();
        }
        *started = !*started;
        return std::chrono::nanoseconds{state->second};
    };
}

CMasterKey FreshRecord()
{
    CMasterKey record;
    record.vchSalt.assign(8, 0x42);
    return record;
}

TEST(MasterKeyTiming, IterationCounts)
{
    const CKeyingMaterial master(32, 0x11);
    struct Case
    {
        std::vector<int64_t> durations;
        uint32_t expected;
    };
    const std::vector<Case> cases{
        // No measurable time: the floor.
        {{0, 0}, 25000},
        // 10000 rounds per 100 ms on both passes: raised to the floor.
        {{250'000'000, 100'000'000}, 25000},
        // 60000 on the first pass, 40000 on the second: their mean.
        {{41'666'666, 150'000'000}, 50000},
        // The second pass measuring nothing gives the floor.
        {{41'666'666, 0}, 25000},
    };
    for (const Case& c : cases) {
        CMasterKey record = FreshRecord();
        ASSERT_TRUE(EncryptMasterKey(Pass("pw"), master, record, ScriptedClock(c.durations)));
        EXPECT_EQ(record.nDeriveIterations, c.expected);
        EXPECT_EQ(record.vchCryptedKey.size(), 48u);
        CKeyingMaterial back;
        ASSERT_TRUE(DecryptMasterKey(Pass("pw"), record, back));
        EXPECT_TRUE(back == master);
    }
    // A count beyond 32 bits fails and leaves the record as it was.
    CMasterKey record = FreshRecord();
    EXPECT_FALSE(EncryptMasterKey(Pass("pw"), master, record, ScriptedClock({1})));
    EXPECT_TRUE(record.vchCryptedKey.empty());
    EXPECT_EQ(record.nDeriveIterations, 25000u);
}

TEST(MasterKeyTiming, DecryptionNeedsTheWholePassphraseAndA32ByteKey)
{
    const CKeyingMaterial master(32, 0x22);
    CMasterKey record = FreshRecord();
    const SecureString with_zero{"ab\0c", 4};
    ASSERT_TRUE(EncryptMasterKey(with_zero, master, record, ScriptedClock({0})));
    CKeyingMaterial back;
    EXPECT_FALSE(DecryptMasterKey(Pass("ab"), record, back));
    EXPECT_TRUE(DecryptMasterKey(with_zero, record, back));

    // A record whose content decrypts cleanly to 16 bytes, as a wrong
    // passphrase now and then yields, is refused.
    CMasterKey short_record = FreshRecord();
    ASSERT_TRUE(EncryptMasterKey(Pass("pw"), CKeyingMaterial(16, 0x33), short_record, ScriptedClock({0})));
    CKeyingMaterial out;
    EXPECT_FALSE(DecryptMasterKey(Pass("pw"), short_record, out));
    EXPECT_TRUE(out.empty());
}

/** A descriptor wallet with one manager holding a plain private key. */
class WalletEncryption : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Wallet().InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        m_manager = m_file.AddManager("wpkh(" + WalletFile::SeedKeyText(9) + "/0/*)");
        ASSERT_NE(m_manager, nullptr);
        ASSERT_TRUE(m_manager->HasPrivateKeys());
        LockGuard lock{m_manager->m_desc_lock};
        const auto keys = m_manager->GetKeys();
        ASSERT_EQ(keys.size(), 1u);
        const CKey& key = keys.begin()->second;
        for (const std::byte b : std::span{key.begin(), key.end()})
            m_secret.push_back(std::to_integer<unsigned char>(b));
        m_status = Wallet().NotifyStatusChanged.attach_slot([this](CWallet*) { ++m_status_changes; });
    }
    void TearDown() override { m_status.disconnect(); }
    CWallet& Wallet() { return m_file.Wallet(); }
    std::string Query(const std::string& sql)
    {
        const CliResult r = RunSqlite3(m_file.File(), sql);
        EXPECT_TRUE(r.ok) << r.output;
        return r.output;
    }
    /** Whether the plain secret's bytes appear in the file or its journal. */
    bool SecretOnDisk() const
    {
        const std::string secret(m_secret.begin(), m_secret.end());
        for (const char* suffix : {"", "-journal"}) {
            const std::string bytes = ReadFileText(m_file.File().string() + suffix);
            if (bytes.find(secret) != std::string::npos) return true;
        }
        return false;
    }
    void ExpectOutOfUse()
    {
        CWallet& w = Wallet();
        EXPECT_TRUE(w.IsOutOfUse());
        const std::string text = w.OutOfUseError().untranslated;
        EXPECT_NE(text.find("Unload the wallet and load it again"), std::string::npos);
        const auto refused = [&text](const std::function<void()>& op) {
            try {
                op();
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), text);
            }
        };
        refused([&] { w.UnlockWithPassphrase(Pass("pw")); });
        refused([&] { w.LockWallet(); });
        refused([&] { w.EncryptWallet(Pass("pw")); });
        refused([&] { w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE); });
        refused([&] { w.StoreAddressBookEntry(PKHash{uint160{}}, "x", std::nullopt); });
        refused([&] {
            LockGuard lock{w.m_wallet_mutex};
            w.AddLockedCoin(COutPoint{Txid::FromUint256(uint256::ONE), 0}, true);
        });
        refused([&] { w.BackupWalletTo((m_file.File().parent_path() / "copy.dat").string()); });
        EXPECT_FALSE(w.WithMasterKey([](const CKeyingMaterial&) { return true; }));
    }
    /** After an encryption whose commit succeeded: one master key, and no
     *  plain key record. */
    void ExpectFileEncrypted()
    {
        m_status.disconnect();
        m_file.Release();
        EXPECT_EQ(Query("SELECT count(*) FROM main WHERE hex(key) LIKE '046D6B6579%';"), "1\n");
        EXPECT_EQ(
            Query(
                "SELECT count(*) FROM main WHERE hex(key) LIKE '1377616C6C657464657363726970746F726B6579%';"),
            "0\n");
    }
    /** After a failed encryption the file holds what it held before. */
    void ExpectFileUnencrypted()
    {
        m_status.disconnect();
        m_file.Release();
        EXPECT_EQ(Query("SELECT count(*) FROM main WHERE hex(key) LIKE '046D6B6579%';"), "0\n");
        EXPECT_EQ(
            Query(
                "SELECT count(*) FROM main WHERE hex(key) LIKE '1377616C6C657464657363726970746F726B6579%';"),
            "1\n");
        EXPECT_EQ(Query("SELECT count(*) FROM main WHERE hex(key) LIKE "
                        "'1477616C6C657464657363726970746F72636B6579%';"),
                  "0\n");
    }

    WalletFile m_file;
    DescriptorScriptPubKeyMan* m_manager{nullptr};
    std::vector<unsigned char> m_secret;
    kzqsignals::connection m_status;
    int m_status_changes{0};
};

TEST_F(WalletEncryption, EncryptLockUnlock)
{
    CWallet& w = Wallet();
    EXPECT_FALSE(w.IsWalletLocked());
    EXPECT_FALSE(w.LockWallet());
    EXPECT_EQ(m_status_changes, 0);
    // The check below can see a plain key: this one is in the file now.
    ASSERT_TRUE(SecretOnDisk());

    ASSERT_TRUE(w.EncryptWallet(Pass("secret one")));
    EXPECT_GT(m_status_changes, 0);
    EXPECT_TRUE(w.HasMasterKeys());
    EXPECT_TRUE(w.IsWalletLocked());
    EXPECT_TRUE(m_manager->HasEncryptedKeys());
    EXPECT_FALSE(w.EncryptWallet(Pass("another")));
    EXPECT_EQ(w.m_master_keys.size(), 1u);

    EXPECT_FALSE(w.UnlockWithPassphrase(Pass("secret on")));
    EXPECT_TRUE(w.IsWalletLocked());
    EXPECT_TRUE(w.UnlockWithPassphrase(Pass("secret one")));
    EXPECT_FALSE(w.IsWalletLocked());
    EXPECT_TRUE(w.WithMasterKey([](const CKeyingMaterial& key) { return key.size() == 32; }));
    EXPECT_THROW(w.WithMasterKey({}), std::bad_function_call);
    EXPECT_TRUE(w.LockWallet());
    EXPECT_FALSE(w.WithMasterKey([](const CKeyingMaterial& key) { return !key.empty(); }));

    m_status.disconnect();
    m_file.Release();
    // One master key under id 1, only encrypted key records, and the plain
    // secret nowhere in the file or its journal.
    EXPECT_EQ(Query("SELECT hex(key) FROM main WHERE hex(key) LIKE '046D6B6579%';"), "046D6B657901000000\n");
    EXPECT_EQ(
        Query("SELECT count(*) FROM main WHERE hex(key) LIKE '1377616C6C657464657363726970746F726B6579%';"),
        "0\n");
    // The imported key and the master keys of the eight fresh default managers.
    EXPECT_EQ(
        Query("SELECT count(*) FROM main WHERE hex(key) LIKE '1477616C6C657464657363726970746F72636B6579%';"),
        "9\n");
    EXPECT_FALSE(SecretOnDisk());
}

TEST_F(WalletEncryption, ReplacingThePassphrase)
{
    CWallet& w = Wallet();
    ASSERT_TRUE(w.EncryptWallet(Pass("old")));
    // A wrong old passphrase leaves the wallet locked, even an unlocked one.
    ASSERT_TRUE(w.UnlockWithPassphrase(Pass("old")));
    EXPECT_FALSE(w.ReplacePassphrase(Pass("wrong"), Pass("new")));
    EXPECT_TRUE(w.IsWalletLocked());

    // Locked before, locked after.
    ASSERT_TRUE(w.ReplacePassphrase(Pass("old"), Pass("new")));
    EXPECT_TRUE(w.IsWalletLocked());
    EXPECT_FALSE(w.UnlockWithPassphrase(Pass("old")));
    // Unlocked before, unlocked after.
    ASSERT_TRUE(w.UnlockWithPassphrase(Pass("new")));
    ASSERT_TRUE(w.ReplacePassphrase(Pass("new"), Pass("newer")));
    EXPECT_FALSE(w.IsWalletLocked());

    // A record that cannot be written keeps the old passphrase in force.
    LogCapture capture;
    m_file.Db().fail_writes = true;
    EXPECT_FALSE(w.ReplacePassphrase(Pass("newer"), Pass("lost")));
    m_file.Db().fail_writes = false;
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "writing the master key record failed"));
    ASSERT_TRUE(w.LockWallet());
    EXPECT_FALSE(w.UnlockWithPassphrase(Pass("lost")));
    EXPECT_TRUE(w.UnlockWithPassphrase(Pass("newer")));
}

TEST_F(WalletEncryption, TransactionThatCannotBeginKeepsTheWalletPlain)
{
    CWallet& w = Wallet();
    m_file.Db().fail_begin = true;
    EXPECT_FALSE(w.EncryptWallet(Pass("pw")));
    m_file.Db().fail_begin = false;
    EXPECT_FALSE(w.HasMasterKeys());
    EXPECT_FALSE(w.IsWalletLocked());
    EXPECT_FALSE(w.IsOutOfUse());
    EXPECT_FALSE(m_manager->HasEncryptedKeys());
    // Nothing was left behind: a second try succeeds with id 1.
    ASSERT_TRUE(w.EncryptWallet(Pass("pw")));
    EXPECT_TRUE(w.m_master_keys.contains(1));
}

TEST_F(WalletEncryption, FailedMasterKeyWriteAbortsEverything)
{
    CWallet& w = Wallet();
    m_file.Db().fail_writes = true;
    EXPECT_FALSE(w.EncryptWallet(Pass("pw")));
    m_file.Db().fail_writes = false;
    EXPECT_FALSE(w.HasMasterKeys());
    EXPECT_FALSE(w.IsOutOfUse());
    EXPECT_FALSE(m_manager->HasEncryptedKeys());
    ExpectFileUnencrypted();
}

/** The keys in memory are the plain ones they were, with no master key,
 *  lock or encrypted key left behind, and the wallet takes a new
 *  encryption. */
void ExpectPlainAsBefore(CWallet& w, const std::vector<std::pair<DescriptorScriptPubKeyMan*, CKey>>& managers)
{
    EXPECT_FALSE(w.IsOutOfUse());
    EXPECT_FALSE(w.HasMasterKeys());
    EXPECT_FALSE(w.IsWalletLocked());
    EXPECT_EQ(w.m_master_key_max_id, 0u);
    EXPECT_TRUE(w.WithMasterKey([](const CKeyingMaterial& key) { return key.empty(); }));
    for (const auto& [manager, key] : managers) {
        EXPECT_FALSE(manager->HasEncryptedKeys());
        LockGuard lock{manager->m_desc_lock};
        const auto keys = manager->GetKeys();
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_TRUE(keys.begin()->second == key);
    }
}

TEST_F(WalletEncryption, FailureBeforeTheCommitLeavesTheWalletAsItWas)
{
    // A second manager, so that one encrypted completely (the first) and
    // one stopped part way or never reached are both put back.
    DescriptorScriptPubKeyMan* second = m_file.AddManager("wpkh(" + WalletFile::SeedKeyText(11) + "/0/*)");
    ASSERT_NE(second, nullptr);
    std::vector<std::pair<DescriptorScriptPubKeyMan*, CKey>> managers;
    for (DescriptorScriptPubKeyMan* manager : {m_manager, second}) {
        LockGuard lock{manager->m_desc_lock};
        managers.emplace_back(manager, manager->GetKeys().begin()->second);
    }
    struct Case
    {
        const char* what;
        int writes_left;
        bool fail_commit;
    };
    // The writes in order: the master key, then each manager's key.
    const Case cases[] = {
        {"the master key's write", 0, false},
        {"the key write of the first manager", 1, false},
        {"the key write of the second manager", 2, false},
    };
    CWallet& w = Wallet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_file.Db().writes_left = c.writes_left;
        m_file.Db().fail_commit = c.fail_commit;
        std::optional<bilingual_str> warning;
        const util::Result<void> done = w.TryEncryptWallet(Pass("pw"), warning);
        m_file.Db().writes_left = -1;
        m_file.Db().fail_commit = false;
        ASSERT_FALSE(done);
        EXPECT_FALSE(warning);
        const std::string text = util::ResultErrorMessage(done).untranslated;
        EXPECT_NE(text.find("the wallet file " + m_file.Db().FilePath() + " could not be written ("),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("the wallet is unchanged and not encrypted"), std::string::npos) << text;
        EXPECT_NE(text.find("free space on it and call encryptwallet again"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw"), std::string::npos) << text;
        ExpectPlainAsBefore(w, managers);
    }
    // Nothing was left behind: the next try succeeds with id 1, and each
    // key put back is the one that the master key now opens.
    ASSERT_TRUE(w.EncryptWallet(Pass("pw")));
    EXPECT_TRUE(w.m_master_keys.contains(1));
    ASSERT_TRUE(w.UnlockWithPassphrase(Pass("pw")));
    for (const auto& [manager, key] : managers) {
        LockGuard wallet_lock{w.m_wallet_mutex};
        LockGuard lock{manager->m_desc_lock};
        const auto restored = manager->GetKey(key.DerivePubKey().ComputeKeyID());
        ASSERT_TRUE(restored);
        EXPECT_TRUE(*restored == key);
    }
    ExpectFileEncrypted();
}

TEST_F(WalletEncryption, TransactionThatCannotBeEndedTakesTheWalletOutOfUse)
{
    CWallet& w = Wallet();
    // The key's write fails and the abort after it too: what the file holds
    // is not known.
    m_file.Db().writes_left = 1;
    m_file.Db().fail_abort = true;
    std::optional<bilingual_str> warning;
    const util::Result<void> done = w.TryEncryptWallet(Pass("pw"), warning);
    m_file.Db().writes_left = -1;
    m_file.Db().fail_abort = false;
    ASSERT_FALSE(done);
    const std::string text = util::ResultErrorMessage(done).untranslated;
    EXPECT_NE(text.find("whether it holds the encryption is not known; the wallet is out of use"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("unload the wallet and load it again"), std::string::npos) << text;
    // Not shown as encrypted: no master key stays.
    EXPECT_FALSE(w.HasMasterKeys());
    ExpectOutOfUse();
}

TEST_F(WalletEncryption, CommitThatFailsTakesTheWalletOutOfUse)
{
    // A commit that failed at a write or a sync of the journal, the pages
    // or the folder may have put its pages in the file, and the next open
    // may keep them, whether the engine ended the transaction itself or a
    // rollback after it succeeded.
    for (const bool engine_ended_it : {true, false}) {
        SCOPED_TRACE(engine_ended_it ? "ended by the engine" : "rolled back after");
        WalletFile file;
        CWallet& w = file.Wallet();
        w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        ASSERT_NE(file.AddManager("wpkh(" + WalletFile::SeedKeyText(9) + "/0/*)"), nullptr);
        file.Db().fail_commit = engine_ended_it;
        file.Db().refuse_commit_open = !engine_ended_it;
        std::optional<bilingual_str> warning;
        const util::Result<void> done = w.TryEncryptWallet(Pass("pw"), warning);
        file.Db().fail_commit = false;
        file.Db().refuse_commit_open = false;
        ASSERT_FALSE(done);
        const std::string text = util::ResultErrorMessage(done).untranslated;
        EXPECT_NE(text.find("whether it holds the encryption is not known; the wallet is out of use"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("unchanged"), std::string::npos) << text;
        EXPECT_FALSE(w.HasMasterKeys());
        EXPECT_TRUE(w.IsOutOfUse());
    }
    // The refusals of a wallet out of use, on the fixture's wallet.
    CWallet& w = Wallet();
    m_file.Db().fail_commit = true;
    std::optional<bilingual_str> warning;
    const util::Result<void> done = w.TryEncryptWallet(Pass("pw"), warning);
    m_file.Db().fail_commit = false;
    ASSERT_FALSE(done);
    const std::string text = util::ResultErrorMessage(done).untranslated;
    EXPECT_NE(text.find("the wallet file " + m_file.Db().FilePath() + " could not be written ("),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("whether it holds the encryption is not known; the wallet is out of use"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("unchanged"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    EXPECT_FALSE(w.HasMasterKeys());
    ExpectOutOfUse();
}

TEST_F(WalletEncryption, PassphraseChangeWhoseRecordCannotBeStored)
{
    struct Case
    {
        const char* what;
        bool fail_writes;
        bool fail_commit;
        bool refuse_commit_open;
        bool unlocked;
        //! Whether the file's state is known: the old passphrase in force.
        bool known;
    };
    const Case cases[] = {
        {"the record's write, locked", true, false, false, false, true},
        {"the record's write, unlocked", true, false, false, true, true},
        {"a commit ended by the engine, locked", false, true, false, false, false},
        {"a commit ended by the engine, unlocked", false, true, false, true, false},
        {"a commit rolled back after it failed", false, false, true, false, false},
    };
    const char* const kOld = "Qz8earlier";
    const char* const kNew = "Qz8later";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WalletFile file;
        CWallet& w = file.Wallet();
        w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        ASSERT_NE(file.AddManager("wpkh(" + WalletFile::SeedKeyText(9) + "/0/*)"), nullptr);
        ASSERT_TRUE(w.EncryptWallet(Pass(kOld)));
        if (c.unlocked) {
            ASSERT_TRUE(w.UnlockWithPassphrase(Pass(kOld)));
        }
        LogCapture capture;
        file.Db().fail_writes = c.fail_writes;
        file.Db().fail_commit = c.fail_commit;
        file.Db().refuse_commit_open = c.refuse_commit_open;
        const util::Result<bool> replaced = w.TryReplacePassphrase(Pass(kOld), Pass(kNew));
        file.Db().fail_writes = false;
        file.Db().fail_commit = false;
        file.Db().refuse_commit_open = false;
        // A failed write, never a wrong passphrase.
        ASSERT_FALSE(replaced);
        const std::string text = util::ResultErrorMessage(replaced).untranslated;
        EXPECT_NE(text.find("the wallet file " + file.Db().FilePath() + " could not be written ("),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("incorrect"), std::string::npos) << text;
        EXPECT_EQ(text.find(kOld), std::string::npos) << text;
        EXPECT_EQ(text.find(kNew), std::string::npos) << text;
        for (const std::string& line : capture.Lines()) {
            EXPECT_EQ(line.find(kOld), std::string::npos) << line;
            EXPECT_EQ(line.find(kNew), std::string::npos) << line;
        }
        if (c.known) {
            EXPECT_NE(text.find("the passphrase is unchanged, the old one still opens the wallet"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("free space on it and call walletpassphrasechange again"), std::string::npos)
                << text;
            EXPECT_FALSE(w.IsOutOfUse());
            // Locked before, locked after; unlocked stays unlocked.
            EXPECT_EQ(w.IsWalletLocked(), !c.unlocked);
            ASSERT_TRUE(w.LockWallet());
            EXPECT_FALSE(w.UnlockWithPassphrase(Pass(kNew)));
            EXPECT_TRUE(w.UnlockWithPassphrase(Pass(kOld)));
        } else {
            EXPECT_NE(text.find("whether it holds the new passphrase is not known; the wallet is out of use"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("unload the wallet and load it again"), std::string::npos) << text;
            EXPECT_EQ(text.find("unchanged"), std::string::npos) << text;
            EXPECT_TRUE(w.IsOutOfUse());
            // No key is kept in memory nor handed out.
            EXPECT_FALSE(w.WithMasterKey([](const CKeyingMaterial&) { return true; }));
            EXPECT_TRUE(w.IsWalletLocked());
        }
    }
}

TEST_F(WalletEncryption, FailureAfterTheCommitLeavesTheWalletEncryptedAndLocked)
{
    struct Case
    {
        const char* what;
        bool cache_flag_set;
        bool fail_compact;
        const char* said;
    };
    // After the master key and the key (two writes) every write fails: the
    // flag of the cache upgrade at the unlock test, or, with that flag set
    // already, the new seed's managers; or only the rewrite fails.
    const Case cases[] = {
        {"the unlock test's flag write", false, false, "unlocking it with the new passphrase failed"},
        {"the new seed's writes", true, false, "its new HD seed could not be stored"},
        {"the rewrite", true, true, "could not be rewritten"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WalletFile file;
        file.Wallet().InitWalletFlags(
            WALLET_FLAG_DESCRIPTORS |
            (c.cache_flag_set ? uint64_t{WALLET_FLAG_LAST_HARDENED_XPUB_CACHED} : uint64_t{0}));
        DescriptorScriptPubKeyMan* manager = file.AddManager("wpkh(" + WalletFile::SeedKeyText(9) + "/0/*)");
        ASSERT_NE(manager, nullptr);
        CWallet& fw = file.Wallet();
        const size_t managers_before = fw.AllManagers().size();
        file.Db().writes_left = c.fail_compact ? -1 : 2;
        file.Db().fail_compact = c.fail_compact;
        std::optional<bilingual_str> warning;
        const util::Result<void> done = fw.TryEncryptWallet(Pass("pw"), warning);
        file.Db().writes_left = -1;
        file.Db().fail_compact = false;
        const std::string text = c.fail_compact ? (warning ? warning->untranslated : std::string{})
                                                : util::ResultErrorMessage(done).untranslated;
        EXPECT_EQ(static_cast<bool>(done), c.fail_compact);
        EXPECT_EQ(static_cast<bool>(warning), c.fail_compact);
        EXPECT_TRUE(text.starts_with("The wallet is encrypted and locked now, but ")) << text;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        // Encrypted, locked, no master key in memory, and the new
        // passphrase opens it.
        EXPECT_FALSE(fw.IsOutOfUse());
        EXPECT_TRUE(fw.HasMasterKeys());
        EXPECT_TRUE(fw.IsWalletLocked());
        EXPECT_FALSE(fw.WithMasterKey([](const CKeyingMaterial& key) { return !key.empty(); }));
        EXPECT_TRUE(manager->HasEncryptedKeys());
        // Managers the file did not get are not in memory either.
        if (!c.fail_compact) {
            EXPECT_EQ(fw.AllManagers().size(), managers_before);
        }
        EXPECT_TRUE(fw.UnlockWithPassphrase(Pass("pw")));
        EXPECT_TRUE(fw.LockWallet());
    }
}

TEST_F(WalletEncryption, BackupCopiesTheFile)
{
    CWallet& w = Wallet();
    const std::filesystem::path copy = m_file.File().parent_path() / "backup.dat";
    ASSERT_TRUE(w.BackupWalletTo(copy.string()));
    const CliResult r = RunSqlite3(copy, "SELECT count(*) FROM main WHERE hex(key) LIKE '05666C616773%';");
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_EQ(r.output, "1\n");
}

} // namespace
