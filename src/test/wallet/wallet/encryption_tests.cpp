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
        const std::string text = "Error: Wallet encryption failed; reload the wallet";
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

TEST_F(WalletEncryption, ManagerThatFailsTakesTheWalletOutOfUse)
{
    CWallet& w = Wallet();
    // The master key record is written, the encrypted key is not.
    m_file.Db().writes_left = 1;
    EXPECT_FALSE(w.EncryptWallet(Pass("pw")));
    m_file.Db().writes_left = -1;
    ExpectOutOfUse();
    ExpectFileUnencrypted();
}

TEST_F(WalletEncryption, FailedCommitTakesTheWalletOutOfUse)
{
    CWallet& w = Wallet();
    m_file.Db().fail_commit = true;
    EXPECT_FALSE(w.EncryptWallet(Pass("pw")));
    m_file.Db().fail_commit = false;
    ExpectOutOfUse();
    ExpectFileUnencrypted();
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
