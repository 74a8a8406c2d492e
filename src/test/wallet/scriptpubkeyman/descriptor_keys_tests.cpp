/*
 * Checks how a descriptor manager holds private keys: adding them in plain or encrypted form,
 * reading them back, testing a master key and converting plain keys to encrypted ones. The
 * fixture's manager starts from a public descriptor without private keys, and tests put in two
 * fixed keys through Add. Whether a key is stored encrypted, and whether it can be read, follows
 * from the state of the storage, so the order of Encrypt, Add, Lock and Unlock matters. Results
 * are checked through the manager and, after the storage is released, in the database file.
 */
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <consensus/serialize/hash.h>
#include <test/fixtures/descriptor_managers.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_storage.h>
#include <util/strings/strencodings.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace wallet;
using namespace wallet_test;

namespace {

const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;

class DescriptorKeysTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Main);
        test::EnsureSigningContext();
        m_storage = std::make_unique<TestWalletStorage>(m_dir.Path() / "w" / "wallet.dat");
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptorString("wpkh(" + XPUB + "/0/*)", keys, error, false);
        ASSERT_EQ(parsed.size(), 1u) << error;
        WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
        m_spkm = std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, record, 5);
        // Two fixed, distinct secrets for compressed keys. They are unrelated to the descriptor's
        // own keys; the manager takes them without comparing.
        for (unsigned char b : {0x21, 0x22}) {
            CKey key;
            const std::vector<unsigned char> secret(32, b);
            key.Set(std::span<const unsigned char>{secret}, true);
            m_keys.push_back(key);
        }
    }

    bool Add(const CKey& key)
    {
        WalletBatch batch(m_storage->Database());
        // AddDescriptorKeyWithDB is called with m_desc_lock held. The guard is declared after the
        // batch, so the lock is given up before the batch closes.
        LockGuard lock(m_spkm->m_desc_lock);
        return m_spkm->AddDescriptorKeyWithDB(batch, key, key.DerivePubKey());
    }

    std::string Count(const std::string& type)
    {
        return CountManagerRecords(m_storage->m_file, type, m_spkm->GetManagerId());
    }

    TempLogDir m_dir;
    std::unique_ptr<TestWalletStorage> m_storage;
    std::unique_ptr<DescriptorScriptPubKeyMan> m_spkm;
    std::vector<CKey> m_keys;
    const CKeyingMaterial m_master = CKeyingMaterial(32, 0x5c);
};

} // namespace

TEST_F(DescriptorKeysTest, PlainKeysAreStoredOnce)
{
    ASSERT_TRUE(Add(m_keys[0]));
    // Adding a key that is already held counts as success but must not produce a second key or
    // record.
    ASSERT_TRUE(Add(m_keys[0]));
    EXPECT_TRUE(m_spkm->HasPrivateKeys());
    EXPECT_FALSE(m_spkm->HasEncryptedKeys());
    {
        // The block limits the lock to the reads that need it and ends it before the storage is
        // released.
        LockGuard lock(m_spkm->m_desc_lock);
        const auto keys = m_spkm->GetKeys();
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_TRUE(keys.begin()->second == m_keys[0]);
        EXPECT_TRUE(m_spkm->GetKey(m_keys[0].DerivePubKey().ComputeKeyID()).has_value());
    }
    m_storage->Release();
    EXPECT_EQ(Count(DBKeys::WALLETDESCRIPTORKEY), "1");
}

TEST_F(DescriptorKeysTest, LockedEncryptedWallet)
{
    // With the storage encrypted before the key is added, the key is stored encrypted straight
    // away and EncryptKeys is not needed.
    m_storage->Encrypt(m_master);
    ASSERT_TRUE(Add(m_keys[0]));
    EXPECT_TRUE(m_spkm->HasEncryptedKeys());
    m_storage->Lock();
    {
        LockGuard lock(m_spkm->m_desc_lock);
        // The manager still holds the encrypted key, but without the master key it reports no
        // readable keys instead of throwing.
        EXPECT_TRUE(m_spkm->GetKeys().empty());
        EXPECT_FALSE(m_spkm->GetKey(m_keys[0].DerivePubKey().ComputeKeyID()).has_value());
    }
    // A new key cannot be encrypted while the wallet is locked, so it is refused. The key already
    // held is accepted, as nothing has to be encrypted or written for it.
    EXPECT_FALSE(Add(m_keys[1]));
    EXPECT_TRUE(Add(m_keys[0]));
    m_storage->Unlock();
    LockGuard lock(m_spkm->m_desc_lock);
    const auto key = m_spkm->GetKey(m_keys[0].DerivePubKey().ComputeKeyID());
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(*key == m_keys[0]);
}

TEST_F(DescriptorKeysTest, CheckDecryptionKeyCases)
{
    // No keys: any master key passes.
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(CKeyingMaterial(32, 1)));

    m_storage->Encrypt(m_master);
    ASSERT_TRUE(Add(m_keys[0]));
    ASSERT_TRUE(Add(m_keys[1]));
    // Wrong and right master keys alternate on purpose: a success must not let a later wrong key
    // pass, and a failure must not block the right one.
    EXPECT_FALSE(m_spkm->CheckDecryptionKey(CKeyingMaterial(32, 1)));
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(m_master));
    EXPECT_FALSE(m_spkm->CheckDecryptionKey(CKeyingMaterial(32, 1)));
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(m_master));

    // A manager loaded with its second key damaged (in key-id order).
    DescriptorScriptPubKeyMan::CryptedKeyMap crypted;
    for (const CKey& key : m_keys) {
        const CPubKey pub = key.DerivePubKey();
        std::vector<unsigned char> secret;
        // The public key supplies the IV, so each secret has to be encrypted, and later decrypted,
        // together with its own public key.
        ASSERT_TRUE(EncryptWithMasterKey(m_master, CKeyingMaterial(key.secret().begin(), key.secret().end()),
                                         PrivateKeyIvSource(pub), secret));
        crypted[pub.ComputeKeyID()] = {pub, secret};
    }
    // One flipped bit spoils the last entry while the one before it stays good. A wrong master key
    // would fail on both and give false; one success and one failure is what must raise the error.
    std::prev(crypted.end())->second.second[5] ^= 0x40;
    WalletDescriptor record = m_spkm->GetWalletDescriptor();
    DescriptorScriptPubKeyMan damaged(*m_storage, m_spkm->GetManagerId(), record, 5, {}, crypted);
    try {
        damaged.CheckDecryptionKey(m_master);
        ADD_FAILURE() << "a damaged key passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
}

TEST_F(DescriptorKeysTest, EncryptKeysLeavesOnlyEncryptedRecords)
{
    // Nothing to encrypt: true, nothing written.
    {
        WalletBatch batch(m_storage->Database());
        EXPECT_TRUE(m_spkm->EncryptKeys(m_master, &batch));
    }
    ASSERT_TRUE(Add(m_keys[0]));
    ASSERT_TRUE(Add(m_keys[1]));
    {
        WalletBatch batch(m_storage->Database());
        // The conversion replaces plain records with encrypted ones, and the transaction makes
        // these changes take effect together.
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(m_spkm->EncryptKeys(m_master, &batch));
        ASSERT_TRUE(batch.TxnCommit());
        // A second encryption is refused.
        EXPECT_FALSE(m_spkm->EncryptKeys(m_master, &batch));
    }
    EXPECT_TRUE(m_spkm->HasEncryptedKeys());
    // EncryptKeys worked with the master key passed to it; the storage is told about that key only
    // now.
    m_storage->Encrypt(m_master);
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(m_master));
    // SQLite can leave the bytes of deleted rows in unused parts of the file. Without this step
    // the search for the raw secrets below could still find them.
    ASSERT_TRUE(m_storage->Database().Compact());
    m_storage->Release();
    EXPECT_EQ(Count(DBKeys::WALLETDESCRIPTORKEY), "0");
    EXPECT_EQ(Count(DBKeys::WALLETDESCRIPTORCKEY), "2");

    // The stored secrets decrypt to the keys; the plain bytes are gone.
    std::ifstream in(m_storage->m_file, std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const CKey& key : m_keys) {
        const std::string raw(reinterpret_cast<const char*>(key.secret().data()), 32);
        EXPECT_EQ(file.find(raw), std::string::npos);

        DataStream ss;
        // Builds the database key in the order in which the record is stored: type, manager id,
        // public key. A different order would match no row.
        ss << DBKeys::WALLETDESCRIPTORCKEY << m_spkm->GetManagerId() << key.DerivePubKey();
        const std::string key_hex = BytesToHex(std::span<const std::byte>{ss.data(), ss.size()});
        const CliResult r =
            RunSqlite3(m_storage->m_file,
                       "SELECT lower(hex(value)) FROM main WHERE hex(key) = upper('" + key_hex + "');");
        ASSERT_TRUE(r.ok) << r.output;
        // A CompactSize length of 48, then the encrypted secret.
        ASSERT_EQ(r.output.substr(0, 2), "30");
        // Two hex digits go to the length byte; 48 bytes then take 96 digits, which is why the cut
        // starts at 2 and is 96 long.
        const std::vector<unsigned char> stored = HexToBytes(r.output.substr(2, 96));
        CKey back;
        EXPECT_TRUE(DecryptPrivateKey(m_master, stored, key.DerivePubKey(), back));
        EXPECT_TRUE(back == key);
    }
}

TEST_F(DescriptorKeysTest, FailedEncryptedWriteFailsEncryptKeys)
{
    ASSERT_TRUE(Add(m_keys[0]));
    // An encrypted record already in place makes the no-overwrite write fail.
    const CPubKey pub = m_keys[0].DerivePubKey();
    WalletBatch batch(m_storage->Database());
    // Written before the transaction begins, so the record is already in place when EncryptKeys
    // runs. Its content does not matter, just its key.
    ASSERT_TRUE(batch.WriteCryptedDescriptorKey(m_spkm->GetManagerId(), pub, {1, 2, 3}));
    ASSERT_TRUE(batch.TxnBegin());
    EXPECT_FALSE(m_spkm->EncryptKeys(m_master, &batch));
    // EncryptKeys reports the failure but leaves the transaction open; ending it is up to the
    // caller.
    EXPECT_TRUE(batch.TxnAbort());
}
