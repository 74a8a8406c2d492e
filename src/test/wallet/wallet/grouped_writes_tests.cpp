// Grouped wallet writes whose commit fails: every descriptor manager the
// group changed goes back to what the file holds, also one that the group
// first changed only after other writes of it, and a retry stores what
// memory then holds.
#include <wallet/wallet/grouped_writes.h>

#include <common/keys/key.h>
#include <common/script/descriptor.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/spend_node.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_memory_view.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

constexpr uint8_t SEED{11};

SQLiteDatabase& FileDatabase(SeedWallet& wallet)
{
    return dynamic_cast<SQLiteDatabase&>(wallet.File().Db().Inner());
}

DescriptorScriptPubKeyMan& Manager(CWallet& wallet, bool internal)
{
    LockGuard lock{wallet.m_wallet_mutex};
    return dynamic_cast<DescriptorScriptPubKeyMan&>(*wallet.ActiveManagerFor(OutputType::BECH32, internal));
}

//! A destination of a key that is not the wallet's.
CTxDestination Foreign()
{
    test::EnsureSigningContext();
    const CKey key{CKey::GenerateRandom(true)};
    return WitnessV0KeyHash{key.DerivePubKey()};
}

void Label(CWallet& wallet, const CTxDestination& dest)
{
    EXPECT_TRUE(wallet.StoreAddressBookEntry(dest, "payee", AddressPurpose::SEND));
}

void NewAddress(CWallet& wallet) { EXPECT_TRUE(wallet.NewReceiveDestination(OutputType::BECH32, "")); }

//! A change address reserved and kept, as a build with change does.
void ReserveAndKeepChange(CWallet& wallet)
{
    AddressReservation reservation{&wallet, OutputType::BECH32};
    EXPECT_TRUE(reservation.Reserve(/*internal=*/true));
    reservation.Keep();
}

//! A change address reserved and given back, as a build that ends without
//! change does: the index goes back, the record is written again.
void ReserveAndReturnChange(CWallet& wallet)
{
    AddressReservation reservation{&wallet, OutputType::BECH32};
    EXPECT_TRUE(reservation.Reserve(/*internal=*/true));
    reservation.Release();
}

//! Both windows extended past their keypool target.
void WidenWindows(CWallet& wallet) { EXPECT_TRUE(wallet.RefillKeyPool(45)); }

//! The stored receiving descriptor imported again over a wider range.
void WidenReceivingImport(CWallet& wallet)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString("wpkh(" + WalletFile::SeedKeyText(SEED) + "/0/*)", keys, error,
                                        /*require_checksum=*/false);
    ASSERT_EQ(parsed.size(), 1u) << error;
    WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
    record.SetEnd(60);
    const auto added{wallet.AddWalletDescriptor(record, keys, "", false)};
    EXPECT_TRUE(added) << util::ResultErrorMessage(added).untranslated;
}

TEST(GroupedWalletWritesRestore, AManagerFirstChangedMidGroupIsPutBack)
{
    using Step = std::function<void(CWallet&)>;
    const CTxDestination payee{Foreign()};
    const Step label{[&](CWallet& wallet) { Label(wallet, payee); }};
    // A manager of hardened positions, which only the private keys derive:
    // each position its window gains adds to its key cache.
    DescriptorScriptPubKeyMan* hardened{nullptr};
    const Step widen_hardened{[&](CWallet&) { EXPECT_TRUE(hardened->TopUpKeys(45)); }};
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        //! Which managers the steps leave changed: receiving, change,
        //! hardened.
        bool receive_changed;
        bool change_changed;
        bool hardened_changed;
    };
    const Case cases[] = {
        {"label, then a receiving address", {label, NewAddress}, true, false, false},
        {"label, then a change address kept", {label, ReserveAndKeepChange}, false, true, false},
        {"receiving address, then both windows widened", {NewAddress, WidenWindows}, true, true, false},
        {"label, then a change address given back", {label, ReserveAndReturnChange}, false, false, false},
        {"label, then a wider import of the receiving descriptor", {label, WidenReceivingImport}, true, false,
         false},
        {"label, then the hardened window widened", {label, widen_hardened}, false, false, true},
        {"label, receiving address, change given back, change kept, import, hardened window",
         {label, NewAddress, ReserveAndReturnChange, ReserveAndKeepChange, WidenReceivingImport, widen_hardened},
         true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeedWallet seed{nullptr, SEED};
        CWallet& wallet{seed.Wallet()};
        hardened = seed.File().AddManager("wpkh(" + WalletFile::SeedKeyText(SEED) + "/2/*h)", 30);
        ASSERT_NE(hardened, nullptr);
        const auto memory_before{MemoryView(wallet)};
        const auto hardened_before{hardened->GetWalletDescriptor()};
        const auto receive_before{Manager(wallet, false).GetWalletDescriptor()};
        const auto change_before{Manager(wallet, true).GetWalletDescriptor()};
        ExpectSameView(memory_before, ReloadedView(wallet), FILE_KINDS);

        const auto run = [&](bool refuse) {
            CommitWatch watch{FileDatabase(seed)};
            watch.RefuseAll(refuse);
            LockGuard lock{wallet.m_wallet_mutex};
            GroupedWalletWrites writes{wallet};
            for (const Step& step : c.steps)
                step(wallet);
            EXPECT_EQ(writes.Commit(), !refuse);
            EXPECT_EQ(watch.Refused(), refuse ? 1 : 0);
            EXPECT_EQ(watch.Commits(), refuse ? 0 : 1);
        };
        run(/*refuse=*/true);
        // Nothing the group did stays in memory: each manager as the file
        // holds it.
        ExpectSameView(MemoryView(wallet), memory_before);
        ExpectSameView(MemoryView(wallet), ReloadedView(wallet), FILE_KINDS);

        // The retry stores what memory holds, and the steps changed the
        // managers the case names.
        run(/*refuse=*/false);
        ExpectSameView(MemoryView(wallet), ReloadedView(wallet), FILE_KINDS);
        const auto changed = [](const WalletDescriptor& before, const WalletDescriptor& after) {
            return before.m_next_index != after.m_next_index || before.GetEnd() != after.GetEnd();
        };
        EXPECT_EQ(changed(receive_before, Manager(wallet, false).GetWalletDescriptor()), c.receive_changed);
        EXPECT_EQ(changed(change_before, Manager(wallet, true).GetWalletDescriptor()), c.change_changed);
        EXPECT_EQ(changed(hardened_before, hardened->GetWalletDescriptor()), c.hardened_changed);
    }
}

} // namespace

namespace {

TEST(GroupedWalletWritesNotice, AMempoolPaymentWritesInOneCommitAndAForeignTransactionWritesNothing)
{
    SpendingNode node;
    CWallet& wallet{node.Wallet()};
    SQLiteDatabase& file{FileDatabase(node.Seed())};
    DescriptorScriptPubKeyMan& receive{Manager(wallet, false)};
    struct Case
    {
        const char* name;
        bool pays;
    };
    for (const Case& c : {Case{"pays a window script ahead of the next address", true},
                          Case{"pays a key that is not the wallet's", false}}) {
        SCOPED_TRACE(c.name);
        // Paid ahead, the window's next index moves past the script, each
        // address skipped gets its label and the payment is stored: several
        // writes, one commit.
        const int32_t next{receive.GetWalletDescriptor().m_next_index};
        CScript script{ScriptForDestination(Foreign())};
        if (c.pays) {
            for (const CScript& owned : receive.ListScriptPubKeys()) {
                if (receive.GetScriptIndex(owned) == next + 5) script = owned;
            }
            ASSERT_EQ(receive.GetScriptIndex(script), std::optional<int32_t>{next + 5});
        }
        const auto stored_before{DumpRecords(file)};
        const auto memory_before{MemoryView(wallet)};
        CommitWatch watch{file};
        const CTransactionRef tx{node.FundScripts({script}, {1000000}, /*confirm=*/false)};
        EXPECT_EQ(watch.Commits(), c.pays ? 1 : 0);
        EXPECT_EQ(DumpRecords(file) == stored_before, !c.pays);
        {
            LockGuard lock{wallet.m_wallet_mutex};
            EXPECT_EQ(wallet.mapWallet.contains(tx->GetHash()), c.pays);
        }
        EXPECT_EQ(receive.GetWalletDescriptor().m_next_index, c.pays ? next + 6 : next);
        if (!c.pays) ExpectSameView(MemoryView(wallet), memory_before);
        ExpectSameView(MemoryView(wallet), ReloadedView(wallet), FILE_KINDS);
    }
}

} // namespace
