/*
 * Drives the wallet interface as a caller outside the wallet would: building, committing and
 * bumping payments, and reading the available balance and the coin list. Each test starts from one
 * funding transaction whose outputs 0, 1 and 2 hold 1000000, 2000000 and 5000000, and the expected
 * numbers follow from those 8000000. Signed transactions are offered to the node with Accept, so a
 * bad signature or fee shows up as a refusal there. Send commits a payment first, which the bump
 * and change checks then start from.
 */
#include <wallet/interfaces/wallet.h>

#include <test/fixtures/spend_node.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

using wallet::CCoinControl;
using wallet::CRecipient;

// Satoshis per 1000 virtual bytes, so 2 per virtual byte: a 200 vbyte payment pays about 400.
constexpr CAmount RATE{2000};

/** The interface over a funded wallet of an in-process node; the mempool's
 *  answer is the oracle for what the interface builds. */
class WalletSpendingInterface : public ::testing::Test
{
protected:
    WalletSpendingInterface()
    {
        m_context.chain = &m_node.Chain();
        m_funding = m_node.Fund(m_node.Seed(), {1000000, 2000000, 5000000});
        // The deleter does nothing because m_node keeps owning the wallet; an ordinary shared_ptr
        // would delete it a second time when the interface goes.
        m_iface = interfaces::MakeWallet(
            m_context, std::shared_ptr<wallet::CWallet>{&m_node.Wallet(), [](wallet::CWallet*) {}});
    }

    static CCoinControl AtRate()
    {
        CCoinControl control;
        control.m_fee_rate = CFeeRate{RATE};
        return control;
    }
    //! Builds, commits through the interface and submits a signed payment.
    CTransactionRef Send(CAmount amount, const CCoinControl& control = AtRate())
    {
        auto created{m_iface->createTransaction({{m_node.Other().NewAddress(), amount, false}}, control,
                                                /*sign=*/true, std::nullopt)};
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one. A failed build is recorded here and comes back as
        // null, which callers must check.
        EXPECT_TRUE(created) << ResultErrorMessage(created).untranslated;
        if (!created) return nullptr;
        // Set before the commit so that the wallet does not broadcast on its own and the Accept
        // below is what hands the transaction to the node.
        m_node.Wallet().m_broadcast_transactions = false;
        m_iface->commitTransaction(created->tx, {});
        EXPECT_TRUE(m_node.Accept(created->tx));
        return created->tx;
    }

    // Declared first so that it is destroyed last: m_context points at its chain and m_iface at
    // its wallet.
    wallet_test::SpendingNode m_node;
    wallet::WalletContext m_context;
    CTransactionRef m_funding;
    std::unique_ptr<interfaces::Wallet> m_iface;
};

TEST_F(WalletSpendingInterface, CreateTransactionHonoursChangePositionAndSignFlag)
{
    const CTxDestination payee{m_node.Other().NewAddress()};
    const std::vector<CRecipient> recipients{{payee, 1500000, false}};

    // With change asked for at index 0, the payment of 1500000 has to move to index 1. No commit
    // follows, so the coins chosen here are still free for the signed build below.
    auto unsigned_tx{m_iface->createTransaction(recipients, AtRate(), /*sign=*/false, 0u)};
    ASSERT_TRUE(unsigned_tx) << ResultErrorMessage(unsigned_tx).untranslated;
    ASSERT_EQ(unsigned_tx->change_index, 0u);
    ASSERT_EQ(unsigned_tx->tx->vout.size(), 2u);
    EXPECT_EQ(unsigned_tx->tx->vout[1].scriptPubKey, ScriptForDestination(payee));
    for (const CTxIn& in : unsigned_tx->tx->vin)
        EXPECT_TRUE(in.scriptWitness.IsNull());

    auto signed_tx{m_iface->createTransaction(recipients, AtRate(), /*sign=*/true, 1u)};
    ASSERT_TRUE(signed_tx) << ResultErrorMessage(signed_tx).untranslated;
    EXPECT_EQ(signed_tx->change_index, 1u);
    EXPECT_GT(signed_tx->fee, 0);
    EXPECT_TRUE(m_node.Accept(signed_tx->tx));

    // More than the wallet holds is the builder's error, passed on.
    auto too_much{m_iface->createTransaction({{payee, 9000000, false}}, AtRate(), true, std::nullopt)};
    ASSERT_FALSE(too_much);
    EXPECT_EQ(ResultErrorMessage(too_much).untranslated, "Insufficient funds");
}

TEST_F(WalletSpendingInterface, BumpSlotsReplaceAnUnconfirmedPayment)
{
    const CTransactionRef old{Send(1500000)};
    ASSERT_TRUE(old);
    const Txid old_txid{old->GetHash()};
    EXPECT_TRUE(m_iface->transactionCanBeBumped(old_txid));

    std::vector<bilingual_str> errors;
    // -1 is no valid fee, so the checks below can pass only if the call filled in both values.
    CAmount old_fee{-1}, new_fee{-1};
    CMutableTransaction mtx;
    ASSERT_TRUE(m_iface->createBumpTransaction(old_txid, CCoinControl{}, errors, old_fee, new_fee, mtx));
    EXPECT_TRUE(errors.empty());
    EXPECT_GT(old_fee, 0);
    EXPECT_GT(new_fee, old_fee);
    ASSERT_TRUE(m_iface->signBumpTransaction(mtx));

    Txid bumped;
    ASSERT_TRUE(m_iface->commitBumpTransaction(old_txid, std::move(mtx), errors, bumped));
    EXPECT_NE(bumped, old_txid);
    const CTransactionRef replacement{m_iface->getTx(bumped)};
    ASSERT_TRUE(replacement);
    // Send already put the old payment in the mempool, so acceptance here means the new one is
    // good enough to replace it.
    EXPECT_TRUE(m_node.Accept(replacement));
    EXPECT_FALSE(m_iface->transactionCanBeBumped(old_txid));

    // The replaced transaction cannot be bumped again, and an unknown one
    // not at all: the slots answer false with the bumper's message.
    for (const Txid& txid : {old_txid, Txid{wallet_test::ForeignOutpoint(3).hash}}) {
        std::vector<bilingual_str> refused;
        CMutableTransaction unused;
        EXPECT_FALSE(m_iface->createBumpTransaction(txid, CCoinControl{}, refused, old_fee, new_fee, unused));
        EXPECT_FALSE(refused.empty());
    }
    std::vector<bilingual_str> refused;
    Txid unused;
    EXPECT_FALSE(m_iface->commitBumpTransaction(old_txid, CMutableTransaction{*old}, refused, unused));
    EXPECT_FALSE(refused.empty());
}

TEST_F(WalletSpendingInterface, AvailableBalanceFollowsPresetsAndLocks)
{
    const COutPoint small{m_funding->GetHash(), 0};
    EXPECT_EQ(m_iface->getAvailableBalance(CCoinControl{}), 8000000);

    CCoinControl presets_only;
    // Leaves only preset inputs to count, so the result is the 1000000 of output 0 and not the
    // full 8000000.
    presets_only.m_add_inputs = false;
    presets_only.AddPresetInput(small);
    EXPECT_EQ(m_iface->getAvailableBalance(presets_only), 1000000);

    // An input the wallet neither owns nor was told about adds nothing.
    CCoinControl unusable;
    unusable.m_add_inputs = false;
    unusable.AddPresetInput(wallet_test::ForeignOutpoint(4));
    EXPECT_EQ(m_iface->getAvailableBalance(unusable), 0);

    CCoinControl none;
    none.m_add_inputs = false;
    EXPECT_EQ(m_iface->getAvailableBalance(none), 0);

    ASSERT_TRUE(m_iface->lockCoin(small, /*write_to_db=*/false));
    // Locking takes the coin out of automatic selection: 8000000 - 1000000 = 7000000.
    EXPECT_EQ(m_iface->getAvailableBalance(CCoinControl{}), 7000000);
    // A locked coin still counts when preset.
    EXPECT_EQ(m_iface->getAvailableBalance(presets_only), 1000000);
}

TEST_F(WalletSpendingInterface, ListCoinsGroupsChangeUnderItsOrigin)
{
    const COutPoint small{m_funding->GetHash(), 0};
    // Locked before listing, yet the list still has all three coins: a lock bars automatic
    // spending, not display.
    ASSERT_TRUE(m_iface->lockCoin(small, /*write_to_db=*/false));
    interfaces::CoinsList coins{m_iface->listCoins()};
    ASSERT_EQ(coins.size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(m_funding->vout[n].scriptPubKey, dest));
        ASSERT_EQ(coins.count(dest), 1u);
        const auto& group{coins.at(dest)};
        ASSERT_EQ(group.size(), 1u);
        EXPECT_EQ(group[0].first, (COutPoint{m_funding->GetHash(), n}));
        EXPECT_EQ(group[0].second.txout, m_funding->vout[n]);
        EXPECT_EQ(group[0].second.depth, 1);
        EXPECT_FALSE(group[0].second.is_spent);
        EXPECT_FALSE(group[0].second.is_expired);
    }

    // A payment spending one coin leaves change, listed (unconfirmed) under
    // the address the spent coin was paid to.
    CCoinControl largest{AtRate()};
    largest.m_add_inputs = false;
    // Output 2 is the only allowed input, so the payment leaves 5000000 - 4000000 = 1000000 less
    // the fee as change, and the origin of that change is known in advance.
    largest.AddPresetInput({m_funding->GetHash(), 2});
    const CTransactionRef sent{Send(4000000, largest)};
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->vin.size(), 1u);
    const COutPoint spent{sent->vin[0].prevout};
    CTxDestination origin;
    ASSERT_TRUE(DestinationFromScript(m_funding->vout[spent.n].scriptPubKey, origin));
    std::set<COutPoint> change;
    for (uint32_t n = 0; n < sent->vout.size(); ++n) {
        if (m_iface->isOutputMine(sent->vout[n])) change.insert({sent->GetHash(), n});
    }
    ASSERT_EQ(change.size(), 1u);

    coins = m_iface->listCoins();
    ASSERT_EQ(coins.count(origin), 1u);
    const auto& group{coins.at(origin)};
    // One entry and not two: the spent 5000000 coin has left the group and its change took the
    // place.
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(group[0].first, *change.begin());
    EXPECT_EQ(group[0].second.depth, 0);
    size_t total{0};
    for (const auto& [dest, entries] : coins)
        total += entries.size();
    // The locked 1000000, the untouched 2000000 and the change.
    EXPECT_EQ(total, 3u);
}

} // namespace
