/*
 * Takes descriptor managers through creation, storing, replacement, text export and cache upgrade,
 * on a wallet storage kept in a temporary directory. The storage is the shared state: its flags,
 * encryption, lock and write-failure switch decide how a manager behaves, and the tests flip them
 * between calls. Managers come from GenerateNewSingleSig, from ManagerOf or CreateFromDescriptor,
 * or straight from the constructor where nothing may be derived yet. Where records are counted,
 * the storage is released first and its database file is then read separately.
 */
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <test/fixtures/descriptor_managers.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_storage.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace wallet;
using namespace wallet_test;

namespace {

// Public and private form of one master key: without a hardened step after the key, descriptors
// built from either derive the same scripts.
const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;

class DescriptorGenerationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Main);
        test::EnsureSigningContext();
        m_storage = std::make_unique<TestWalletStorage>(m_dir.Path() / "w" / "wallet.dat");
        m_storage->m_flags = WALLET_FLAG_DESCRIPTORS;
    }

    // The 8 is the window size that the tests expect back from ListScriptPubKeys. The batch ends
    // with the call, so it is not left open when a test later releases the storage.
    std::unique_ptr<DescriptorScriptPubKeyMan> Generate(OutputType type, bool internal = false)
    {
        WalletBatch batch(m_storage->Database());
        return DescriptorScriptPubKeyMan::GenerateNewSingleSig(*m_storage, batch, 8, ParseExtKey(XPRV), type,
                                                               internal);
    }

    /** The message of the runtime_error that f throws. */
    template<typename F> static std::string Failure(F&& f)
    {
        // An exception of another type leaves the helper and fails the test by itself. A normal
        // return gives a fixed text, so that success can be compared in the same way as a failure.
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no exception";
    }

    // Declared before m_storage and therefore destroyed after it, since members are destroyed in
    // reverse order: the storage goes while its directory object still exists.
    TempLogDir m_dir;
    std::unique_ptr<TestWalletStorage> m_storage;
    const CKeyingMaterial m_master = CKeyingMaterial(32, 0x6e);
};

} // namespace

TEST_F(DescriptorGenerationTest, SingleKeyDescriptorsOfEveryType)
{
    for (const OutputType type :
         {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M}) {
        SCOPED_TRACE(OutputTypeName(type));
        const auto spkm = Generate(type);
        EXPECT_TRUE(spkm->HasPrivateKeys());
        EXPECT_FALSE(spkm->HasEncryptedKeys());
        EXPECT_EQ(spkm->GetWalletDescriptor().descriptor->GetOutputType(), type);
        EXPECT_EQ(spkm->ListScriptPubKeys().size(), 8u);
        const auto dest = spkm->GetNewDestination(type);
        ASSERT_TRUE(dest) << util::ResultErrorMessage(dest).untranslated;
        EXPECT_TRUE(spkm->IsMine(ScriptForDestination(*dest)));
    }
    // One count for each of the four types in the loop, as every generated manager clears the
    // blank state once.
    EXPECT_EQ(m_storage->m_blank_cleared, 4);
}

TEST_F(DescriptorGenerationTest, PlainAndEncryptedWalletsStoreTheMasterKeySo)
{
    const auto plain = Generate(OutputType::BECH32);
    const uint256 plain_id = plain->GetManagerId();
    // The internal side is another descriptor under another id.
    const auto change = Generate(OutputType::BECH32, true);
    EXPECT_NE(change->GetManagerId(), plain_id);

    TestWalletStorage encrypted_storage(m_dir.Path() / "e" / "wallet.dat");
    encrypted_storage.m_flags = WALLET_FLAG_DESCRIPTORS;
    encrypted_storage.Encrypt(m_master);
    // Kept outside the block because the manager and the batch must be gone before the storage is
    // released, while the id is still needed to find the records.
    uint256 encrypted_id;
    {
        WalletBatch batch(encrypted_storage.Database());
        const auto spkm = DescriptorScriptPubKeyMan::GenerateNewSingleSig(
            encrypted_storage, batch, 8, ParseExtKey(XPRV), OutputType::BECH32, false);
        encrypted_id = spkm->GetManagerId();
        EXPECT_TRUE(spkm->HasEncryptedKeys());
        EXPECT_TRUE(spkm->CheckDecryptionKey(m_master));
        EXPECT_FALSE(spkm->CheckDecryptionKey(CKeyingMaterial(32, 0x01)));
        // The window needed the master private key for its hardened steps.
        EXPECT_EQ(spkm->ListScriptPubKeys().size(), 8u);
    }
    // Same master key and type: the same descriptor.
    EXPECT_EQ(encrypted_id, plain_id);

    // Both storages are released before the counting, which opens the database files by path.
    m_storage->Release();
    encrypted_storage.Release();
    // The counts come back as text. The plain wallet has the key under WALLETDESCRIPTORKEY and the
    // encrypted one under WALLETDESCRIPTORCKEY; a "1" in the other place would mean that the key
    // was stored in the wrong form.
    EXPECT_EQ(CountManagerRecords(m_storage->m_file, DBKeys::WALLETDESCRIPTORKEY, plain_id), "1");
    EXPECT_EQ(CountManagerRecords(m_storage->m_file, DBKeys::WALLETDESCRIPTORCKEY, plain_id), "0");
    EXPECT_EQ(CountManagerRecords(m_storage->m_file, DBKeys::WALLETDESCRIPTOR, plain_id), "1");
    EXPECT_EQ(CountManagerRecords(encrypted_storage.m_file, DBKeys::WALLETDESCRIPTORKEY, encrypted_id), "0");
    EXPECT_EQ(CountManagerRecords(encrypted_storage.m_file, DBKeys::WALLETDESCRIPTORCKEY, encrypted_id), "1");
}

TEST_F(DescriptorGenerationTest, FailedWritesAreRaised)
{
    m_storage->FailWrites(true);
    EXPECT_EQ(Failure([&] { Generate(OutputType::BECH32); }),
              "GenerateNewSingleSig: writing descriptor master private key failed");
    m_storage->FailWrites(false);

    // Built while writes work, so that the failure below belongs to WriteDescriptor and not to the
    // setup.
    const auto spkm = ManagerOf(*m_storage, "wpkh(" + XPUB + "/0/*)", 3);
    m_storage->FailWrites(true);
    EXPECT_EQ(Failure([&] { spkm->WriteDescriptor(); }), "WriteDescriptor: writing descriptor failed");
    m_storage->FailWrites(false);
    // The same manager writes again once the storage does: a failed write leaves no lasting error
    // state in it.
    EXPECT_EQ(Failure([&] { spkm->WriteDescriptor(); }), "no exception");

    // A private descriptor cannot be imported into a locked wallet.
    m_storage->Encrypt(m_master);
    m_storage->Lock();
    FlatSigningProvider keys;
    WalletDescriptor record = RecordOf("wpkh(" + XPRV + "/0h/*)", keys);
    // The parsed private key is in keys, and storing it encrypted needs the master key, which a
    // locked wallet does not give. The import stops at the key, before the hardened window is
    // derived.
    EXPECT_EQ(Failure([&] { DescriptorScriptPubKeyMan::CreateFromDescriptor(*m_storage, record, 3, keys); }),
              "UpdateWithSigningProvider: writing descriptor private key failed");
    // A hardened window without its private key cannot be derived.
    FlatSigningProvider no_keys;
    // With no private key there is nothing to encrypt, so the locked storage does not matter here
    // and the failure comes from the derivation instead.
    WalletDescriptor hardened = RecordOf("wpkh(" + XPUB + "/0h/*)", no_keys);
    EXPECT_EQ(
        Failure([&] { DescriptorScriptPubKeyMan::CreateFromDescriptor(*m_storage, hardened, 3, no_keys); }),
        "Could not top up scriptPubKeys");
}

TEST_F(DescriptorGenerationTest, ReplacementNeedsTheSameDescriptorAndAWiderRange)
{
    const auto ranged = ManagerOf(*m_storage, "wpkh(" + XPRV + "/0h/0/*)", 10);
    // The end is exclusive: indexes 0 to 9 are covered, which the messages below print as [0,9].
    ASSERT_EQ(ranged->GetWalletDescriptor().GetEnd(), 10);
    // The slot is attached after the manager was made, so births holds just what the replacements
    // report.
    std::vector<std::pair<ScriptPubKeyMan*, int64_t>> births;
    ranged->NotifyBirthTimeChanged.attach_slot(
        [&](ScriptPubKeyMan* manager, int64_t time) { births.emplace_back(manager, time); });

    struct Case
    {
        std::string text;
        int32_t start;
        int32_t end;
        std::string error;
    };
    // The order counts, because the cases share one manager. The first three are refused and must
    // leave it as it was; the last is accepted and changes it. Against the current 0 to 10, a
    // start of 5 would drop indexes 0 to 4, and an end of 9 would drop index 9.
    const std::vector<Case> cases{
        {"wpkh(" + XPRV + "/0h/1/*)", 0, 20, "can only update matching descriptor"},
        {"wpkh(" + XPRV + "/0h/0/*)", 5, 20, "new range must include current range = [0,9]"},
        {"wpkh(" + XPRV + "/0h/0/*)", 0, 9, "new range must include current range = [0,9]"},
        // The apostrophe marks the same hardened step.
        {"wpkh(" + XPRV + "/0'/0/*)", 0, 20, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.start) + " " + std::to_string(c.end));
        FlatSigningProvider keys;
        WalletDescriptor record = RecordOf(c.text, keys, 777);
        record.m_range_start = c.start;
        record.SetEnd(c.end);
        std::string error;
        // The error text starts empty for each case, so an accepted update must also leave it
        // empty.
        EXPECT_EQ(ranged->CheckDescriptorUpdate(record, error), c.error.empty());
        EXPECT_EQ(error, c.error);
        // Replacing applies the same check by itself and reports the same message, so a caller
        // that skips CheckDescriptorUpdate is still refused.
        const util::Result<void> replaced = ranged->ReplaceWalletDescriptor(record, keys);
        EXPECT_EQ(bool(replaced), c.error.empty());
        if (!replaced) {
            EXPECT_EQ(util::ResultErrorMessage(replaced).untranslated, c.error);
        }
    }
    // The accepted replacement rebuilt the window from 0 and took the new
    // creation time.
    const WalletDescriptor after = ranged->GetWalletDescriptor();
    // A lower bound, since topping up may carry the window beyond the end that was asked for.
    EXPECT_GE(after.GetEnd(), 20);
    EXPECT_EQ(after.created_at, 777);
    EXPECT_EQ(ranged->GetScriptIndex(ManagerScriptAt(*ranged, 0)), 0);
    // Index 19 is the last one below the exclusive end of 20 and lay outside the old window, so
    // finding it shows that the new part was derived.
    EXPECT_EQ(ranged->GetScriptIndex(ManagerScriptAt(*ranged, 19)), 19);
    // Four attempts but one notification: a refused replacement must not announce a birth time.
    ASSERT_EQ(births.size(), 1u);
    EXPECT_EQ(births[0], (std::pair<ScriptPubKeyMan*, int64_t>{ranged.get(), 777}));

    // A descriptor that is not ranged accepts any range of its own.
    const auto fixed = ManagerOf(*m_storage, "wpkh(" + XPUB + "/0/3)", 10);
    FlatSigningProvider keys;
    WalletDescriptor same = RecordOf("wpkh(" + XPUB + "/0/3)", keys);
    std::string error;
    EXPECT_TRUE(fixed->CheckDescriptorUpdate(same, error)) << error;
}

TEST_F(DescriptorGenerationTest, PrivateTextNeedsTheKeys)
{
    const auto spkm = ManagerOf(*m_storage, "wpkh(" + XPRV + "/0h/0/*)", 3);
    std::string text;
    ASSERT_TRUE(spkm->FormatDescriptor(text, true));
    EXPECT_NE(text.find(XPRV), std::string::npos);

    m_storage->Encrypt(m_master);
    {
        WalletBatch batch(m_storage->Database());
        // The storage still has its master key at this point, so the private text can be rebuilt
        // from the encrypted key until Lock is called.
        ASSERT_TRUE(spkm->EncryptKeys(m_master, &batch));
    }
    ASSERT_TRUE(spkm->FormatDescriptor(text, true));
    EXPECT_NE(text.find(XPRV), std::string::npos);

    m_storage->Lock();
    std::string locked;
    EXPECT_FALSE(spkm->FormatDescriptor(locked, true));
    // The normalised text starts at the last hardened key, from the cache.
    std::string normalised;
    ASSERT_TRUE(spkm->FormatDescriptor(normalised, false));
    // The master's own public key must be absent: nobody could follow the hardened step from it.
    // The text names the key after 0h instead, with the path up to there inside the origin
    // brackets, hence the search for "/0h]".
    EXPECT_EQ(normalised.find(XPUB), std::string::npos);
    EXPECT_NE(normalised.find("/0h]"), std::string::npos) << normalised;
}

TEST_F(DescriptorGenerationTest, CacheUpgradeWritesTheLastHardenedKeyOnce)
{
    // A stored manager of an older wallet: its cache has no last-hardened
    // key yet, and nothing is derived.
    FlatSigningProvider keys;
    WalletDescriptor record = RecordOf("wpkh(" + XPRV + "/0h/0/*)", keys);
    const uint256 id = ComputeDescriptorId(*record.descriptor);
    // The constructor takes the record and keys as if loaded from the database and does not fill
    // the window, which leaves the cache empty for the upgrade.
    DescriptorScriptPubKeyMan spkm(*m_storage, id, record, 3, keys.keys, {});
    ASSERT_TRUE(spkm.GetWalletDescriptor().key_cache.GetLastHardenedXpubs().empty());

    // Flagged as done: nothing happens.
    m_storage->m_flags |= WALLET_FLAG_LAST_HARDENED_XPUB_CACHED;
    spkm.UpgradeDescriptorCache();
    EXPECT_TRUE(spkm.GetWalletDescriptor().key_cache.GetLastHardenedXpubs().empty());
    // The flag is cleared again, as it would make the next call return without doing anything.
    m_storage->m_flags &= ~WALLET_FLAG_LAST_HARDENED_XPUB_CACHED;

    spkm.UpgradeDescriptorCache();
    // One key expression gives one entry, the key at 0h; the steps after it are not hardened.
    EXPECT_EQ(spkm.GetWalletDescriptor().key_cache.GetLastHardenedXpubs().size(), 1u);
    // The second run finds the key there and writes nothing more; a failing
    // database would otherwise make it throw.
    m_storage->FailWrites(true);
    spkm.UpgradeDescriptorCache();
    m_storage->FailWrites(false);

    m_storage->Release();
    EXPECT_EQ(CountManagerRecords(m_storage->m_file, DBKeys::WALLETDESCRIPTORLHCACHE, id), "1");
}

TEST_F(DescriptorGenerationTest, CacheUpgradeFailuresAreRaised)
{
    FlatSigningProvider keys;
    WalletDescriptor record = RecordOf("wpkh(" + XPRV + "/0h/0/*)", keys);
    const uint256 id = ComputeDescriptorId(*record.descriptor);
    // This manager has its key, so the expansion succeeds and the call gets as far as the write
    // that fails.
    DescriptorScriptPubKeyMan failing_write(*m_storage, id, record, 3, keys.keys, {});
    m_storage->FailWrites(true);
    EXPECT_EQ(Failure([&] { failing_write.UpgradeDescriptorCache(); }),
              "UpgradeDescriptorCache: writing cache items failed");
    m_storage->FailWrites(false);

    // Writes work again, but the key map is empty. The hardened step cannot be derived, so the
    // error comes from the expansion, before there is anything to write.
    DescriptorScriptPubKeyMan without_keys(*m_storage, id, record, 3, {}, {});
    EXPECT_EQ(Failure([&] { without_keys.UpgradeDescriptorCache(); }), "Unable to expand descriptor");
}
