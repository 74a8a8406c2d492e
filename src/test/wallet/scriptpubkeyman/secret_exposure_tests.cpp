// The key managers at work under the most talkative logging (-debug=walletdb
// at trace level, every SQL statement logged), then the debug log and the
// wallet file searched for every secret and for the passphrase.
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/startup/logging_init.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha512.h>
#include <test/fixtures/descriptor_managers.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_storage.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace wallet;
using namespace wallet_test;

namespace {

// A path that cannot be opened gives an empty string, not an error, because an iterator over a
// failed stream is at its end at once. The caller therefore has to check that it got something
// before a search that finds nothing can count.
std::string FileBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/** The ways a secret could show up: its bytes, and its hex in either case. */
std::vector<std::string> Forms(std::span<const unsigned char> secret)
{
    const std::string hex = BytesToHex(secret);
    // The raw form is built from the range, not from a C string, because a random secret may hold
    // zero bytes that would cut it short. The bytes 0xab 0x01 give that two-byte string, "ab01"
    // and "AB01".
    return {std::string(secret.begin(), secret.end()), hex, ToUpperAscii(hex)};
}

/** The passphrase-derived key and IV, computed here as the derivation is
 *  defined: SHA-512 over passphrase and salt, then count - 1 passes. */
std::vector<unsigned char> DerivedKeyAndIv(const SecureString& passphrase,
                                           std::span<const unsigned char> salt, uint32_t count)
{
    std::vector<unsigned char> digest(CSHA512::OUTPUT_SIZE);
    CSHA512()
        .Append(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size())
        .Append(salt.data(), salt.size())
        .Digest(digest.data());
    // The hash above is the first pass, so the loop starts at 1: a count of 1000 adds 999 passes
    // here. Append has taken in the old digest before Digest overwrites it, so one buffer is
    // enough.
    for (uint32_t i = 1; i < count; ++i)
        CSHA512().Append(digest.data(), digest.size()).Digest(digest.data());
    // The 64 digest bytes are cut to the key followed by the IV, and both are then searched for as
    // one string.
    digest.resize(CRYPTER_KEY_SIZE + CRYPTER_IV_SIZE);
    return digest;
}

// Turns the process-wide logger up to trace and points it at a file in this fixture's own
// directory. The order in SetUp matters: options are registered, then parsed, then applied, and
// the file is set before logging starts.
class SecretExposureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Main);
        test::EnsureSigningContext();
        init::RegisterLoggingOptions(m_args);
        // The first entry stands for the program name, so the count of 4 passed to the parser
        // covers three options.
        const char* argv[] = {"test", "-debug=walletdb", "-loglevel=trace", "-loglevel=walletdb:trace"};
        std::string error;
        ASSERT_TRUE(m_args.ParseCommandLine(4, argv, error)) << error;
        ASSERT_TRUE(init::SetLoggingCategories(m_args));
        ASSERT_TRUE(init::ApplyLoggingLevels(m_args));
        KzLog::Logger& logger = GetGlobalLogger();
        // Guards the premise of the whole test: with trace logging off, the later searches would
        // pass on a log that never had a chance to carry a secret.
        ASSERT_TRUE(logger.ShouldLog(KzLog::WALLETDB, KzLog::Level::Trace));
        logger.m_to_file = true;
        logger.m_file_path = m_dir.Path() / "debug.log";
        ASSERT_TRUE(logger.StartLogging());
    }
    // The global logger outlives the fixture while its path points into m_dir, so it is reset
    // before the members are destroyed. A second reset after the one in the test body does no harm
    // to the order.
    void TearDown() override { ResetGlobalLoggerSettings(GetGlobalLogger()); }

    TempLogDir m_dir;
    ArgsManager m_args;
};

} // namespace

TEST_F(SecretExposureTest, NoSecretReachesTheLogOrTheWalletFile)
{
    // The length is explicit because of the embedded zero: 13 characters, the zero and 6 more make
    // 20. Without it the passphrase would end after "horse battery".
    const SecureString passphrase{"horse battery\0staple", 20};
    // Failure messages give an index into this list: 0 is the plain key, 1 the master key, 2 the
    // derived key and IV, 3 the extended key's private key and 4 the seed.
    std::vector<std::vector<unsigned char>> secrets;

    TestWalletStorage storage(m_dir.Path() / "w" / "wallet.dat");
    storage.m_flags = WALLET_FLAG_DESCRIPTORS;

    // A plain key first, then the wallet encrypted around it.
    CKey plain_key = CKey::GenerateRandom(true);
    secrets.emplace_back(plain_key.secret().begin(), plain_key.secret().end());
    FlatSigningProvider plain_provider;
    plain_provider.keys[plain_key.DerivePubKey().ComputeKeyID()] = plain_key;
    // The text names only the public key, so the private key reaches the manager through
    // plain_provider alone.
    const std::string plain_text = "wpkh(" + BytesToHex(plain_key.DerivePubKey()) + ")";
    FlatSigningProvider unused;
    WalletDescriptor plain_record = RecordOf(plain_text, unused);
    auto first = DescriptorScriptPubKeyMan::CreateFromDescriptor(storage, plain_record, 5, plain_provider);

    CKeyingMaterial master(32);
    FillStrongRandomBytes(master);
    secrets.emplace_back(master.begin(), master.end());
    CMasterKey mkey;
    mkey.vchSalt.resize(CRYPTER_SALT_SIZE);
    FillStrongRandomBytes(mkey.vchSalt);
    mkey.nDeriveIterations = 1000;
    secrets.push_back(DerivedKeyAndIv(passphrase, mkey.vchSalt, mkey.nDeriveIterations));
    {
        // The master key is encrypted under the passphrase-derived key before mkey is written, so
        // the record can carry its ciphertext.
        KeyCrypter crypter;
        ASSERT_TRUE(crypter.DeriveKeyFromPassphrase(passphrase, mkey.vchSalt, mkey.nDeriveIterations,
                                                    mkey.nDerivationMethod));
        ASSERT_TRUE(crypter.Encrypt(master, mkey.vchCryptedKey));
    }
    {
        WalletBatch batch(storage.Database());
        // The master key record and the re-encrypted keys go into one transaction. Split up, a
        // failure between them could leave keys in the file that no stored master key can decrypt.
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(batch.WriteMasterKey(1, mkey));
        ASSERT_TRUE(first->EncryptKeys(master, &batch));
        ASSERT_TRUE(batch.TxnCommit());
    }
    storage.Encrypt(master);
    // SQLite can leave the bytes of replaced or deleted rows in unused parts of the file until it
    // is rebuilt. That matters here because the file is searched as raw bytes, not record by
    // record.
    ASSERT_TRUE(storage.Database().Compact());

    // A new single-key descriptor in the encrypted wallet.
    std::vector<unsigned char> seed(32);
    FillStrongRandomBytes(seed);
    CExtKey master_xkey;
    master_xkey.SetSeed(std::as_bytes(std::span{seed}));
    // The seed and the private key computed from it are different bytes, so each needs its own
    // entry.
    secrets.emplace_back(master_xkey.key.secret().begin(), master_xkey.key.secret().end());
    secrets.push_back(seed);
    std::unique_ptr<DescriptorScriptPubKeyMan> second;
    {
        WalletBatch batch(storage.Database());
        second = DescriptorScriptPubKeyMan::GenerateNewSingleSig(storage, batch, 5, master_xkey,
                                                                 OutputType::BECH32, false);
    }

    // Use everything: addresses, unlock checks, signing, the private text.
    ASSERT_TRUE(second->GetNewDestination(OutputType::BECH32));
    EXPECT_TRUE(first->CheckDecryptionKey(master));
    EXPECT_TRUE(second->CheckDecryptionKey(master));
    std::map<COutPoint, Coin> coins;
    // Input 0 belongs to the second manager and input 1 to the first. Each fill signs its own
    // input, so the result verifies only after both have run.
    PartiallySignedTransaction psbt =
        PsbtSpending({ManagerScriptAt(*second, 0), ManagerScriptAt(*first, 0)}, coins);
    ASSERT_FALSE(FillWith(*second, psbt, {}).has_value());
    ASSERT_FALSE(FillWith(*first, psbt, {}).has_value());
    EXPECT_TRUE(PsbtVerifies(psbt, coins));
    std::string private_text;
    EXPECT_TRUE(second->FormatDescriptor(private_text, true));
    second->UpgradeDescriptorCache();
    // The request for private text that succeeded above must fail while the storage is locked. The
    // unlock comes before the top-up, which has to succeed.
    storage.Lock();
    EXPECT_FALSE(second->FormatDescriptor(private_text, true));
    storage.Unlock();
    ASSERT_TRUE(second->TopUpKeys(20));

    ResetGlobalLoggerSettings(GetGlobalLogger()); // closes the debug log
    // The managers were built on the storage, so they go before it is released, and the files are
    // read only after that.
    first.reset();
    second.reset();
    storage.Release();

    const std::string log = FileBytes(m_dir.Path() / "debug.log");
    // The log did carry the statements, so the search below meant something.
    EXPECT_NE(log.find("SQLite Statement: INSERT"), std::string::npos);
    std::string files;
    // The whole directory is read, so a journal left beside the wallet file would be searched too.
    // The debug log lies one level up and stays out of this string.
    for (const auto& entry : std::filesystem::directory_iterator(storage.m_file.parent_path()))
        files += FileBytes(entry.path());
    ASSERT_FALSE(files.empty());

    for (size_t i = 0; i < secrets.size(); ++i) {
        for (const std::string& form : Forms(secrets[i])) {
            EXPECT_EQ(log.find(form), std::string::npos) << "secret " << i << " in the log";
            EXPECT_EQ(files.find(form), std::string::npos) << "secret " << i << " in the wallet file";
        }
    }
    const std::string pass(passphrase.begin(), passphrase.end());
    // The forms are all 20 bytes, the 13 before the zero, which is what printing it as a C string
    // would show, and the hex of all 20.
    for (const std::string& form :
         {pass, pass.substr(0, pass.find('\0')), BytesToHex(std::as_bytes(std::span{pass}))}) {
        EXPECT_EQ(log.find(form), std::string::npos) << "passphrase in the log";
        EXPECT_EQ(files.find(form), std::string::npos) << "passphrase in the wallet file";
    }
}
