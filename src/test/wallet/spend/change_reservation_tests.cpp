// The change addresses a wallet build reserves reach the wallet file in one
// synced transaction, for both attempts of the build together, and what is
// stored is what the manager holds in memory; when that transaction fails,
// memory goes back to what the file holds.
#include <wallet/spend/create.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/spend_node.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_memory_view.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

using namespace wallet;
using namespace wallet_test;

namespace {

SQLiteDatabase& FileDatabase(SeedWallet& wallet)
{
    return dynamic_cast<SQLiteDatabase&>(wallet.File().Db().Inner());
}

DescriptorScriptPubKeyMan& ChangeManager(CWallet& wallet)
{
    LockGuard lock{wallet.m_wallet_mutex};
    return dynamic_cast<DescriptorScriptPubKeyMan&>(*wallet.ActiveManagerFor(OutputType::BECH32, true));
}

/** Builds a payment to `payee` with every commit refused, which must
 *  throw; the number of commits refused. */
int RefusedBuild(SpendingNode& node, const CTxDestination& payee, const CCoinControl& control)
{
    CommitWatch watch{FileDatabase(node.Seed())};
    watch.RefuseAll(true);
    EXPECT_THROW(CreateWalletTransaction(node.Wallet(), {{payee, 1000000, false}}, std::nullopt, control, true),
                 std::runtime_error);
    return watch.Refused();
}

/** The records the manager's record and key cache make, written into a
 *  scratch database: what the wallet file must hold for it. */
std::map<std::string, std::string> ExpectedRecords(DescriptorScriptPubKeyMan& manager)
{
    auto scratch = MakeInMemoryWalletDatabase();
    const WalletDescriptor record = manager.GetWalletDescriptor();
    WalletBatch batch{*scratch};
    EXPECT_TRUE(WriteDescriptorRecord(batch, manager.GetManagerId(), record));
    EXPECT_TRUE(batch.WriteDescriptorCache(manager.GetManagerId(), record.key_cache));
    return DumpRecords(*scratch);
}

void ExpectStored(const std::map<std::string, std::string>& expected,
                  const std::map<std::string, std::string>& stored)
{
    for (const auto& [key, value] : expected) {
        const auto it = stored.find(key);
        ASSERT_NE(it, stored.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }
}

TEST(ChangeReservationWrites, BothAttemptsReachTheFileInOneCommit)
{
    SpendingNode node;
    CWallet& wallet{node.Wallet()};
    constexpr CAmount COIN_VALUE{3000000};
    node.Fund(node.Seed(), {COIN_VALUE});
    const CTxDestination payee{node.Other().NewAddress()};
    DescriptorScriptPubKeyMan& change{ChangeManager(wallet)};

    struct Case
    {
        const char* name;
        //! The recipient pays the fee out of the whole coin: no attempt has change.
        bool changeless;
        int reservations;
    };
    // A build with change reserves once (the grouped attempt pays change to
    // the same address); a build without change reserves in each attempt,
    // and keeps both.
    for (const Case& c : {Case{"change", false, 1}, Case{"no change", true, 2}}) {
        SCOPED_TRACE(c.name);
        const int32_t next_before{change.GetWalletDescriptor().m_next_index};
        CCoinControl control;
        control.m_fee_rate = CFeeRate{2000};
        LogCapture capture;
        CommitWatch watch{FileDatabase(node.Seed())};
        const CRecipient recipient{payee, c.changeless ? COIN_VALUE : COIN_VALUE / 3, c.changeless};
        const auto built{CreateWalletTransaction(wallet, {recipient}, std::nullopt, control, /*sign=*/true)};
        ASSERT_TRUE(built) << util::ResultErrorMessage(built).untranslated;
        EXPECT_EQ(built->change_index.has_value(), !c.changeless);
        // Both attempts ran.
        wallet.WalletLogPrintf("change reservation case done\n");
        const auto lines{capture.Lines()};
        ASSERT_TRUE(HasLineContaining(lines, "change reservation case done"));
        EXPECT_TRUE(HasLineContaining(lines, "Fee non-grouped = "));

        EXPECT_EQ(change.GetWalletDescriptor().m_next_index, next_before + c.reservations);
        EXPECT_EQ(watch.Commits(), 1);
        ExpectStored(ExpectedRecords(change), DumpRecords(FileDatabase(node.Seed())));
    }
}

TEST(ChangeReservationWrites, AFailedCommitThrowsAndStoresNothing)
{
    SpendingNode node;
    CWallet& wallet{node.Wallet()};
    node.Fund(node.Seed(), {3000000});
    const CTxDestination payee{node.Other().NewAddress()};
    DescriptorScriptPubKeyMan& change{ChangeManager(wallet)};
    const auto stored_before{DumpRecords(FileDatabase(node.Seed()))};

    CCoinControl control;
    control.m_fee_rate = CFeeRate{2000};
    EXPECT_EQ(RefusedBuild(node, payee, control), 1);
    // Nothing of the build reached the file, and the transaction is over:
    // the next build's writes commit, once.
    EXPECT_EQ(DumpRecords(FileDatabase(node.Seed())), stored_before);
    EXPECT_FALSE(FileDatabase(node.Seed()).HasActiveTxn());
    const int32_t next_before{change.GetWalletDescriptor().m_next_index};
    CommitWatch watch{FileDatabase(node.Seed())};
    const auto built{CreateWalletTransaction(wallet, {{payee, 1000000, false}}, std::nullopt, control, true)};
    ASSERT_TRUE(built) << util::ResultErrorMessage(built).untranslated;
    EXPECT_EQ(watch.Commits(), 1);
    EXPECT_EQ(change.GetWalletDescriptor().m_next_index, next_before + 1);
    EXPECT_NE(DumpRecords(FileDatabase(node.Seed())), stored_before);
}

TEST(ChangeReservationWrites, AFailedCommitPutsMemoryBackToWhatTheFileHolds)
{
    SpendingNode node;
    CWallet& wallet{node.Wallet()};
    node.Fund(node.Seed(), {3000000, 2000000});
    const CTxDestination payee{node.Other().NewAddress()};
    DescriptorScriptPubKeyMan& change{ChangeManager(wallet)};
    const auto memory_before{MemoryView(wallet)};
    const WalletDescriptor record_before{change.GetWalletDescriptor()};
    // The fixture keeps flags and active managers in memory alone; what the
    // file records of the managers, labels and transactions is memory.
    ExpectSameView(memory_before, ReloadedView(wallet), FILE_KINDS);

    CCoinControl control;
    control.m_fee_rate = CFeeRate{2000};
    ASSERT_EQ(RefusedBuild(node, payee, control), 1);
    // The reservation and the window's extension are gone from memory, as
    // from the file.
    const WalletDescriptor record_after{change.GetWalletDescriptor()};
    EXPECT_EQ(record_after.m_next_index, record_before.m_next_index);
    EXPECT_EQ(record_after.GetEnd(), record_before.GetEnd());
    EXPECT_EQ(change.CachedRangeEnd(), record_before.GetEnd());
    ExpectSameView(MemoryView(wallet), memory_before);
    ExpectSameView(MemoryView(wallet), ReloadedView(wallet), FILE_KINDS);

    // The retry reserves the change address the file says is next, and what
    // it stores is again what memory holds.
    CommitWatch watch{FileDatabase(node.Seed())};
    const auto built{CreateWalletTransaction(wallet, {{payee, 1000000, false}}, std::nullopt, control, true)};
    ASSERT_TRUE(built) << util::ResultErrorMessage(built).untranslated;
    EXPECT_EQ(watch.Commits(), 1);
    ASSERT_TRUE(built->change_index.has_value());
    EXPECT_EQ(change.GetScriptIndex(built->tx->vout.at(*built->change_index).scriptPubKey),
              std::optional<int32_t>{record_before.m_next_index});
    EXPECT_EQ(change.GetWalletDescriptor().m_next_index, record_before.m_next_index + 1);
    ExpectSameView(MemoryView(wallet), ReloadedView(wallet), FILE_KINDS);
}

} // namespace
