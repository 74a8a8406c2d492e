// Loading wallets without the descriptor flag: their legacy records go into
// the legacy data manager, which only a database opened for migration may
// hold.
#include <wallet/wallet/walletload.h>

#include <test/fixtures/legacy_keys.h>
#include <test/fixtures/legacy_records.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_storage.h>
#include <wallet/scriptpubkeyman/legacy_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// Writes legacy records straight into a new SQLite file and wraps a wallet around it; the tests
// then run the load themselves and look at its result, its log and the legacy manager.
class LegacyWalletLoad : public ::testing::Test
{
protected:
    // Runs before each test body, so the network and the signing context are in place when keys
    // and destinations are made.
    void SetUp() override
    {
        SelectNetwork();
        test::EnsureSigningContext();
    }

    //! A wallet over an SQLite file holding `records` and no flags record.
    std::unique_ptr<CWallet> WalletOf(const std::vector<test::LegacyRecord>& records,
                                      const std::string& format)
    {
        const fs::path file{m_dir.Path() / "wallet.dat"};
        auto db = std::make_unique<WriteFailingDatabase>(
            std::make_unique<SQLiteDatabase>(m_dir.Path(), file, DatabaseOptions{}));
        // The two tests differ in this format: the load accepts legacy keys under "sqlite-mock"
        // and fails under an empty one.
        db->format = format;
        {
            // The batch refers to the database, so its scope ends before the database is moved
            // into the wallet.
            auto batch = db->NewBatch();
            for (const test::LegacyRecord& record : records) {
                // Copies the bytes, because WriteRaw is given its streams by move and the records
                // are const.
                DataStream key{std::span<const uint8_t>{record.key}};
                DataStream value{std::span<const uint8_t>{record.value}};
                EXPECT_TRUE(batch->WriteRaw(std::move(key), std::move(value), /*overwrite=*/true));
            }
        }
        return std::make_unique<CWallet>(nullptr, "legacy", std::move(db));
    }

    // A fixture member outlives the wallets local to a test body, so the directory is still there
    // when they close their file.
    TempLogDir m_dir;
};

TEST_F(LegacyWalletLoad, RecordsGoIntoTheLegacyDataManager)
{
    // One compressed and one uncompressed key, so that both forms are loaded.
    const CKey a = LegacyKey(1), b = LegacyKey(2, /*compressed=*/false);
    const CScript multisig = ScriptForMultisig(1, {a.DerivePubKey(), b.DerivePubKey()});
    // The private key behind this script is not stored, so the wallet can know the script from its
    // watch record alone.
    const CScript watched = ScriptForDestination(PKHash{LegacyKey(3).DerivePubKey()});
    auto wallet = WalletOf({KeyRecord(a), KeyRecord(b),
                            Record(std::make_pair(DBKeys::CSCRIPT, ScriptIdFromScript(multisig)), multisig),
                            Record(std::make_pair(DBKeys::WATCHS, watched), uint8_t{'1'})},
                           "sqlite-mock");
    LogCapture capture;
    ASSERT_EQ(WalletBatch{wallet->Database()}.LoadAllRecords(wallet.get()), DBErrors::Ok);
    // Two key records and no metadata record were written, hence 2 plaintext and 0 with metadata.
    EXPECT_TRUE(HasLineContaining(capture.Lines(),
                                  "Legacy Wallet Keys: 2 plaintext, 0 encrypted, 0 w/ metadata, 2 total."));

    LegacyDataSPKM* legacy{wallet->FindLegacyDataSPKM()};
    ASSERT_NE(legacy, nullptr);
    for (const CKey& key : {a, b})
        EXPECT_TRUE(legacy->HasKey(key.DerivePubKey().ComputeKeyID()));
    // Takes three records together: the redeem script and the keys of both its participants.
    EXPECT_TRUE(legacy->IsMine(ScriptForDestination(ScriptHash{multisig})));
    EXPECT_TRUE(legacy->HasWatchScript(watched));
    // No record names an active manager, yet the legacy one answers for this output type.
    EXPECT_EQ(wallet->ActiveManagerFor(OutputType::BECH32, /*internal=*/false), legacy);
}

TEST_F(LegacyWalletLoad, OrdinaryDatabaseCannotHoldLegacyKeys)
{
    // Only a file opened for migration may carry legacy data: on a plain
    // SQLite database the key records fail and the load reports corruption.
    auto wallet = WalletOf({KeyRecord(LegacyKey(1))}, "");
    LogCapture capture;
    EXPECT_EQ(WalletBatch{wallet->Database()}.LoadAllRecords(wallet.get()), DBErrors::Corrupted);
    // The failed key record leaves no empty legacy manager behind.
    EXPECT_EQ(wallet->FindLegacyDataSPKM(), nullptr);
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "Legacy Wallet Keys:"));
}

} // namespace
