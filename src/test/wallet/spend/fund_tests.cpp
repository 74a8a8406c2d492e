/*
 * Runs FundPresetTransaction against a SpendingNode's wallet and checks both the transaction it
 * returns and the marks it leaves on the wallet's coins. Every test creates its own node, funds
 * it, sets a fee rate of 3000 in a CCoinControl and then asks for funding. Coins are marked in two
 * separate ways: a lock, requested through lock_coins, and a hold for a payment, requested through
 * hold_coins and ending with the returned result. Transactions meant to be spendable are signed
 * with SignTogether and handed to the node. Coin state is read under m_wallet_mutex.
 */
#include <wallet/spend/fund.h>

#include <test/fixtures/joint_signing.h>
#include <test/fixtures/spend_node.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <mutex>

using namespace wallet;
using namespace wallet_test;

namespace {

//! The weight of a signed P2WPKH input with a 72-byte signature.
constexpr int64_t WPKH_INPUT_WEIGHT{4 * 41 + 1 + 1 + 72 + 1 + 33};

// The preset inputs bring 1,000,000 + 3,000,000 = 4,000,000, short of the 4,500,000 to be paid, so
// the wallet has to add its 2,000,000 coin as well. That is why at least three inputs are expected
// although the given transaction names only two different coins.
TEST(FundPresetTransaction, ExternalUnconfirmedInputKeepsSequencesAndLockTime)
{
    SpendingNode node;
    CWallet& w{node.Wallet()};
    const CTransactionRef own = node.Fund(node.Seed(), {1000000, 2000000});
    // The other wallet's unconfirmed coin, only in the mempool.
    const CTransactionRef theirs = node.Fund(node.Other(), {3000000}, /*confirm=*/false);
    const COutPoint external{theirs->GetHash(), 0};
    const COutPoint mine{own->GetHash(), 0};

    CMutableTransaction given;
    given.version = 2;
    given.nLockTime = 50;
    // Sequences below 0xFFFFFFFF keep nLockTime in force, and their set top bit switches off
    // relative lock times, which version 2 would otherwise apply. The two values differ so that
    // the checks can tell whose sequence an input kept.
    given.vin.emplace_back(external, CScript{}, 0xFFFFFFF1);
    given.vin.emplace_back(mine, CScript{}, 0xFFFFFFF2);
    given.vin.emplace_back(external, CScript{}, 0xFFFFFFF1);
    CCoinControl control;
    control.m_fee_rate = CFeeRate{3000};
    // The key of this coin is in the other wallet, so the caller states the signed weight: 164 + 1
    // + 1 + 72 + 1 + 33 = 272.
    control.SetPresetWeight(external, WPKH_INPUT_WEIGHT);
    const std::vector<CRecipient> recipients{{node.Other().NewAddress(), 4500000, false}};

    // Without locking nothing of the wallet changes.
    auto result = FundPresetTransaction(w, given, recipients, std::nullopt, /*lock_coins=*/false, control);
    ASSERT_TRUE(result) << ResultErrorMessage(result).untranslated;
    {
        LockGuard lock{w.m_wallet_mutex};
        EXPECT_FALSE(w.IsCoinLocked(mine));
    }
    result = FundPresetTransaction(w, given, recipients, std::nullopt, /*lock_coins=*/true, control);
    ASSERT_TRUE(result) << ResultErrorMessage(result).untranslated;
    // This refers into result, so result must not be assigned again while funded is in use.
    const CTransaction& funded{*result->tx};
    // The repeated input counts once, at its second place.
    ASSERT_GE(funded.vin.size(), 3u);
    EXPECT_EQ(funded.vin[0].prevout, mine);
    EXPECT_EQ(funded.vin[0].nSequence, 0xFFFFFFF2u);
    EXPECT_EQ(funded.vin[1].prevout, external);
    EXPECT_EQ(funded.vin[1].nSequence, 0xFFFFFFF1u);
    // Counting over the whole list also covers inputs the wallet added by itself.
    EXPECT_EQ(std::count_if(funded.vin.begin(), funded.vin.end(),
                            [&](const CTxIn& in) { return in.prevout == external; }),
              1);
    EXPECT_EQ(funded.nLockTime, 50u);
    EXPECT_EQ(funded.version, 2u);
    for (const CTxIn& in : funded.vin)
        EXPECT_TRUE(in.scriptWitness.IsNull());
    {
        LockGuard lock{w.m_wallet_mutex};
        // The lock reaches the coins the wallet added and the external one it does not own, not
        // just its own preset input.
        for (const CTxIn& in : funded.vin)
            EXPECT_TRUE(w.IsCoinLocked(in.prevout));
        EXPECT_FALSE(w.IsCoinLocked({own->GetHash(), 2}));
    }
    // Funding returns unsigned inputs; the external one needs the other wallet's key, so both
    // wallets sign.
    const auto signed_tx = SignTogether(CMutableTransaction{funded}, {&w, &node.Other().Wallet()});
    ASSERT_TRUE(signed_tx);
    EXPECT_TRUE(node.Accept(*signed_tx));
    // The external input's size was estimated at its largest.
    EXPECT_GE(result->fee, CFeeRate{3000}.FeeForSize(TransactionVirtualSize(**signed_tx, 0, 0)));
}

// The unknown input comes with neither a previous output nor a weight in the coin control, so
// nothing tells its value or size and the whole request fails.
TEST(FundPresetTransaction, UnknownExternalInputIsRefused)
{
    SpendingNode node;
    CWallet& w{node.Wallet()};
    const CTransactionRef own = node.Fund(node.Seed(), {1000000});
    CMutableTransaction given;
    given.vin.emplace_back(ForeignOutpoint(3));
    given.vin.emplace_back(COutPoint{own->GetHash(), 0});
    CCoinControl control;
    control.m_fee_rate = CFeeRate{3000};
    const auto result = FundPresetTransaction(w, given, {{node.Other().NewAddress(), 100000, false}},
                                              std::nullopt, true, control);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorMessage(result).untranslated, "Unable to find UTXO for external input");
    // lock_coins was true, yet a refused request must leave even its valid wallet input unlocked.
    LockGuard lock{w.m_wallet_mutex};
    EXPECT_FALSE(w.IsCoinLocked({own->GetHash(), 0}));
}

TEST(FundPresetTransaction, HeldCoinsAreNotChosenAgainBeforeTheCommit)
{
    SpendingNode node;
    CWallet& w{node.Wallet()};
    const CTransactionRef own = node.Fund(node.Seed(), {1000000, 2000000});
    const COutPoint confirmed{own->GetHash(), 0};
    CCoinControl control;
    control.m_fee_rate = CFeeRate{3000};

    // The wallet pays itself from its second coin: its only other coins are
    // then unconfirmed ones of its own, which a choice takes only when no
    // confirmed coin will do.
    CMutableTransaction given;
    given.vin.emplace_back(COutPoint{own->GetHash(), 1});
    CCoinControl preset_only{control};
    // With added inputs switched off, the 2,000,000 coin alone pays the 1,500,000 and the
    // 1,000,000 coin stays confirmed and unspent for the payments below.
    preset_only.m_add_inputs = false;
    const auto to_self = FundPresetTransaction(w, given, {{node.Seed().NewAddress(), 1500000, false}},
                                               std::nullopt, false, preset_only);
    ASSERT_TRUE(to_self) << ResultErrorMessage(to_self).untranslated;
    const auto signed_to_self = SignTogether(CMutableTransaction{*to_self->tx}, {&w});
    ASSERT_TRUE(signed_to_self);
    ASSERT_TRUE(node.Commit(w, *signed_to_self));

    // A payment chooses the confirmed coin and holds it; before it is
    // committed another payment chooses, and takes other coins.
    const CMutableTransaction empty;
    const std::vector<CRecipient> first_pay{{node.Other().NewAddress(), 600000, false}};
    const std::vector<CRecipient> second_pay{{node.Other().NewAddress(), 600000, false}};
    // The result has to stay alive until its payment is committed, since the hold on the coin ends
    // with it.
    const auto first =
        FundPresetTransaction(w, empty, first_pay, std::nullopt, false, control, /*hold_coins=*/true);
    ASSERT_TRUE(first) << ResultErrorMessage(first).untranslated;
    ASSERT_EQ(first->tx->vin.size(), 1u);
    EXPECT_EQ(first->tx->vin[0].prevout, confirmed);
    const auto second =
        FundPresetTransaction(w, empty, second_pay, std::nullopt, false, control, /*hold_coins=*/true);
    ASSERT_TRUE(second) << ResultErrorMessage(second).untranslated;
    // Without the hold the confirmed 1,000,000 coin would suit this 600,000 payment too. With it,
    // the wallet must fall back on outputs of its own unconfirmed payment, such as the one of
    // 1,500,000.
    for (const CTxIn& in : second->tx->vin) {
        EXPECT_NE(in.prevout, confirmed);
        EXPECT_EQ(in.prevout.hash, (*signed_to_self)->GetHash());
    }
    {
        LockGuard lock{w.m_wallet_mutex};
        // A hold is not a lock.
        EXPECT_FALSE(w.IsCoinLocked(confirmed));
        EXPECT_TRUE(w.IsCoinHeldForPayment(confirmed));
    }

    // Both are made: the mempool takes each.
    const auto signed_first = SignTogether(CMutableTransaction{*first->tx}, {&w});
    const auto signed_second = SignTogether(CMutableTransaction{*second->tx}, {&w});
    ASSERT_TRUE(signed_first);
    ASSERT_TRUE(signed_second);
    // The two payments share no input, so committing the first does not turn the second into a
    // double spend.
    EXPECT_TRUE(node.Commit(w, *signed_first));
    EXPECT_TRUE(node.Commit(w, *signed_second));
}

TEST(FundPresetTransaction, AHoldEndsWithItsResult)
{
    SpendingNode node;
    CWallet& w{node.Wallet()};
    const CTransactionRef own = node.Fund(node.Seed(), {1000000});
    const COutPoint coin{own->GetHash(), 0};
    CCoinControl control;
    control.m_fee_rate = CFeeRate{3000};
    const std::vector<CRecipient> pay{{node.Other().NewAddress(), 600000, false}};
    {
        // The inner block sets the lifetime of the hold: it lasts until held is destroyed at the
        // closing brace. Moving held out of the block would make the later checks fail.
        const auto held =
            FundPresetTransaction(w, CMutableTransaction{}, pay, std::nullopt, false, control, true);
        ASSERT_TRUE(held) << ResultErrorMessage(held).untranslated;
        // The wallet's only coin is held: another choice finds nothing.
        EXPECT_FALSE(
            FundPresetTransaction(w, CMutableTransaction{}, pay, std::nullopt, false, control, true));
    }
    // The payment was given up: its coin is free again.
    {
        LockGuard lock{w.m_wallet_mutex};
        EXPECT_FALSE(w.IsCoinHeldForPayment(coin));
    }
    // Choosing the coin again proves that it is usable, beyond the cleared mark checked above.
    const auto again =
        FundPresetTransaction(w, CMutableTransaction{}, pay, std::nullopt, false, control, true);
    ASSERT_TRUE(again) << ResultErrorMessage(again).untranslated;
    EXPECT_EQ(again->tx->vin[0].prevout, coin);
}

} // namespace
