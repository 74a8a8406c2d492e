/*
 * Checks which coins a wallet offers for spending, with what fees, and how they are grouped by
 * address. The tests on a node first fund, build or mine, and take the wallet mutex only for the
 * queries that follow. Outpoints and OutputsOf turn results and expectations into sets, so the
 * order of a listing does not matter. The container test needs no node and works on made-up
 * outpoints, while the expiry test runs the same steps on two kinds of chain.
 */
#include <wallet/spend/available.h>

#include <common/keys/addresstype.h>
#include <consensus/serialize/hash.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/spend_node.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/spend/create.h>
#include <wallet/spend/drivers.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>

using namespace wallet;
using namespace wallet_test;

namespace {

//! A rate high enough that unconfirmed parents paying 100000 need a bump.
const CFeeRate HIGH_RATE{2000000};

std::set<COutPoint> Outpoints(const CoinsResult& coins)
{
    std::set<COutPoint> out;
    for (const COutput& coin : coins.Flatten())
        out.insert(coin.outpoint);
    return out;
}

// The indexes are output positions: {1} names the second output of the transaction.
std::set<COutPoint> OutputsOf(const CTransactionRef& tx, const std::vector<uint32_t>& indexes)
{
    std::set<COutPoint> out;
    for (uint32_t n : indexes)
        out.insert(COutPoint{tx->GetHash(), n});
    return out;
}

// The test framework builds a new fixture for each test, so every test starts with its own node
// and sees no coins from another.
class AvailableCoins : public ::testing::Test
{
protected:
    SpendingNode m_node;
    CWallet& Wallet() { return m_node.Wallet(); }
};

TEST_F(AvailableCoins, StopAtTotalTakesNoHeldCoinsAndNoBumpFees)
{
    const CTransactionRef confirmed = m_node.Fund(m_node.Seed(), {3000000});
    const CTransactionRef truc =
        m_node.Fund(m_node.Seed(), {1000000, 2000000}, /*confirm=*/false, /*version=*/3);
    CCoinControl control;
    // Both settings are needed to see the unconfirmed coins: they count as unsafe, and only a
    // version-3 spender may take version-3 ones.
    control.m_include_unsafe = true;
    control.m_tx_version = 3;

    LockGuard lock{Wallet().m_wallet_mutex};
    const CoinsResult all{FindSpendableCoins(Wallet(), &control, HIGH_RATE, {})};
    std::set<COutPoint> expected{OutputsOf(truc, {0, 1})};
    expected.insert(COutPoint{confirmed->GetHash(), 0});
    EXPECT_EQ(Outpoints(all), expected);
    EXPECT_EQ(all.TotalValue(), 6000000);
    for (const COutput& coin : all.Flatten()) {
        // Only unconfirmed coins, at depth 0, carry a bump fee, since their parent pays less than
        // the target rate. The confirmed coin pays for its own input size and nothing more.
        EXPECT_EQ(coin.bump_fee > 0, coin.depth == 0) << coin.outpoint.ToString();
        EXPECT_EQ(coin.Fee(), HIGH_RATE.FeeForSize(coin.input_vsize) + coin.bump_fee);
    }

    SpendableCoinFilter filter;
    // Any coin reaches a total of 1, so the search ends with the confirmed one. The version-3
    // coins must not be added to a result that stopped early.
    filter.stop_at_total = 1;
    const CoinsResult first{FindSpendableCoins(Wallet(), &control, HIGH_RATE, filter)};
    EXPECT_EQ(Outpoints(first), (std::set<COutPoint>{{confirmed->GetHash(), 0}}));
    EXPECT_EQ(first.Flatten().front().bump_fee, 0);

    // The filter is reset before each new limit, so the previous one does not carry over.
    filter = {};
    filter.max_coins = 1;
    EXPECT_EQ(FindSpendableCoins(Wallet(), &control, HIGH_RATE, filter).CoinCount(), 1u);
    filter = {};
    // The limits miss the 1000000 and 3000000 coins by one unit each, leaving the 2000000 one.
    filter.min_value = 1000001;
    filter.max_value = 2999999;
    EXPECT_EQ(Outpoints(FindSpendableCoins(Wallet(), &control, std::nullopt, filter)), OutputsOf(truc, {1}));
    // A version-2 spender may not take version-3 unconfirmed coins.
    control.m_tx_version = 2;
    EXPECT_EQ(Outpoints(FindSpendableCoins(Wallet(), &control, std::nullopt, {})),
              (std::set<COutPoint>{{confirmed->GetHash(), 0}}));
}

TEST_F(AvailableCoins, OneVersion3ParentOfEqualSumsStays)
{
    // Both parents are worth 2000000, one in two coins and one in a single coin. A version-3
    // transaction may have only one unconfirmed parent, so the coins of one parent alone can be
    // offered.
    const CTransactionRef a = m_node.Fund(m_node.Seed(), {1000000, 1000000}, false, 3);
    const CTransactionRef b = m_node.Fund(m_node.Seed(), {2000000}, false, 3);
    CCoinControl control;
    control.m_include_unsafe = true;
    control.m_tx_version = 3;
    LockGuard lock{Wallet().m_wallet_mutex};
    const std::set<COutPoint> found{Outpoints(FindSpendableCoins(Wallet(), &control, std::nullopt, {}))};
    // The sums tie, so either parent is accepted, but never a mix of the two.
    EXPECT_TRUE(found == OutputsOf(a, {0, 1}) || found == OutputsOf(b, {0})) << found.size();
    // Without the version-3 rules both parents' coins are listed.
    SpendableCoinFilter filter;
    filter.enforce_truc_rules = false;
    EXPECT_EQ(FindSpendableCoins(Wallet(), &control, std::nullopt, filter).CoinCount(), 3u);
}

TEST_F(AvailableCoins, ReplacementCoinsAreUnsafe)
{
    m_node.Fund(m_node.Seed(), {5000000});
    CCoinControl send;
    send.m_fee_rate = CFeeRate{2000};
    const CTxDestination payee = m_node.Other().NewAddress();
    auto created = CreateWalletTransaction(Wallet(), {{payee, 1000000, false}}, 0u, send, true);
    ASSERT_TRUE(created) << ResultErrorMessage(created).untranslated;
    ASSERT_TRUE(created->change_index);
    // Committed as if it replaced another transaction.
    ASSERT_TRUE(m_node.Commit(Wallet(), created->tx, Txid::FromUint256(uint256::ONE)));
    // The change output is the coin under test; its position comes from the build result, which
    // was checked to have one.
    const COutPoint change{created->tx->GetHash(), *created->change_index};

    LockGuard lock{Wallet().m_wallet_mutex};
    // Without this check the change could be absent from the first listing merely because its
    // transaction was not in the mempool.
    ASSERT_TRUE(Wallet().GetWalletTx(change.hash)->InMempool());
    CCoinControl control;
    EXPECT_FALSE(Outpoints(FindSpendableCoins(Wallet(), &control, std::nullopt, {})).contains(change));
    control.m_include_unsafe = true;
    const CoinsResult unsafe{FindSpendableCoins(Wallet(), &control, std::nullopt, {})};
    ASSERT_TRUE(Outpoints(unsafe).contains(change));
    // The only funded coin went into the payment, so what remains is change from the marked
    // transaction, and no listed coin may count as safe.
    for (const COutput& coin : unsafe.Flatten())
        EXPECT_FALSE(coin.safe);
    // The same coin without the mark is trusted change.
    Wallet().mapWallet.at(change.hash).EditExtras().m_replaces_txid.reset();
    // Unsafe coins are left out again, so the change can be listed now only if the mark alone had
    // ruled it out.
    control.m_include_unsafe = false;
    EXPECT_TRUE(Outpoints(FindSpendableCoins(Wallet(), &control, std::nullopt, {})).contains(change));
}

TEST_F(AvailableCoins, UnsolvableScriptHashStaysLegacyAndBareKeysListUnderKeyHash)
{
    // A pay-to-script-hash output of OP_1 that the wallet watches but
    // cannot solve, and a bare key of the wallet's.
    const CScript redeem{CScript{} << OP_1};
    const CScript p2sh{ScriptForDestination(ScriptHash{Hash160(std::span{redeem.data(), redeem.size()})})};
    // The raw descriptor gives the wallet the output script but not the redeem script behind its
    // hash, so it can recognise the coin but not work out how to spend it.
    ASSERT_TRUE(
        m_node.Seed().File().AddManager("raw(" + BytesToHex(std::span{p2sh.data(), p2sh.size()}) + ")"));
    auto* bare_manager = m_node.Seed().File().AddManager("pk(" + WalletFile::SeedKeyText(7) + "/2/*)");
    ASSERT_TRUE(bare_manager);
    const CScript bare{*bare_manager->ListScriptPubKeys().begin()};
    // Output 0 is the script-hash coin and output 1 the bare key; the outpoints checked below rely
    // on this order.
    const CTransactionRef funding = m_node.FundScripts({p2sh, bare}, {700000, 800000});
    const CTransactionRef plain = m_node.Fund(m_node.Seed(), {900000});

    LockGuard lock{Wallet().m_wallet_mutex};
    Wallet().AddLockedCoin({plain->GetHash(), 0}, false);
    const CoinsResult coins{FindSpendableCoins(Wallet(), nullptr, CFeeRate{1000}, {})};
    ASSERT_EQ(coins.coins_by_type.at(OutputType::LEGACY).size(), 1u);
    const COutput& sh{coins.coins_by_type.at(OutputType::LEGACY).front()};
    EXPECT_EQ(sh.outpoint, (COutPoint{funding->GetHash(), 0}));
    // An input that cannot be solved has no known size, shown as -1. The fee stays 0 although a
    // rate was given, so the -1 does not enter the fee.
    EXPECT_EQ(sh.input_vsize, -1);
    EXPECT_FALSE(sh.solvable);
    EXPECT_EQ(sh.Fee(), 0);
    // A bare key has no address type, so its coin is filed as unknown, yet the wallet can still
    // solve it.
    ASSERT_EQ(coins.coins_by_type.at(OutputType::UNKNOWN).size(), 1u);
    EXPECT_TRUE(coins.coins_by_type.at(OutputType::UNKNOWN).front().solvable);
    EXPECT_FALSE(coins.coins_by_type.contains(OutputType::BECH32)); // the locked coin

    const auto listed = ListCoinsByDestination(Wallet());
    CTxDestination bare_dest;
    // The call returns false because a bare key has no address, but it still fills in the
    // destination. The next line depends on that to read the key and form its hash.
    EXPECT_FALSE(DestinationFromScript(bare, bare_dest));
    const PKHash key_hash{std::get<PubKeyDestination>(bare_dest).GetPubKey()};
    ASSERT_TRUE(listed.contains(key_hash));
    EXPECT_EQ(listed.at(key_hash).front().outpoint, (COutPoint{funding->GetHash(), 1}));
    CTxDestination plain_dest;
    ASSERT_TRUE(DestinationFromScript(plain->vout[0].scriptPubKey, plain_dest));
    ASSERT_TRUE(listed.contains(plain_dest)); // locked, still listed
    EXPECT_TRUE(listed.contains(ScriptHash{Hash160(std::span{redeem.data(), redeem.size()})}));
    // The three groups are the key hash, the address of the locked coin and the script hash.
    EXPECT_EQ(listed.size(), 3u);
}

TEST_F(AvailableCoins, ChangeIsListedUnderItsFirstNonChangeAncestor)
{
    const CTransactionRef funding = m_node.Fund(m_node.Seed(), {5000000});
    CTxDestination origin;
    ASSERT_TRUE(DestinationFromScript(funding->vout[0].scriptPubKey, origin));
    CCoinControl send;
    send.m_fee_rate = CFeeRate{2000};
    auto created =
        CreateWalletTransaction(Wallet(), {{m_node.Other().NewAddress(), 1000000, false}}, 1u, send, true);
    ASSERT_TRUE(created);
    ASSERT_TRUE(m_node.Commit(Wallet(), created->tx));
    // The payment is mined before the listing, so its change is a confirmed coin.
    m_node.Mine({created->tx});

    LockGuard lock{Wallet().m_wallet_mutex};
    const COutPoint change{created->tx->GetHash(), 1};
    // The search steps back from the change to the input that paid for it and stops at the funding
    // output, which is not change itself.
    EXPECT_EQ(FindNonChangeParentOutput(Wallet(), change), funding->vout[0]);
    const auto listed = ListCoinsByDestination(Wallet());
    // There is a single group: the payee belongs to the other wallet, and the change appears under
    // the funding address, not its own.
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed.contains(origin));
    EXPECT_EQ(listed.at(origin).front().outpoint, change);
}

TEST(CoinsResultTest, AppendRemoveAndFlatten)
{
    CoinsResult coins;
    // Each coin has an input size of 100, so at a rate of 1000 per 1000 units of size its fee is
    // 100. Without a rate it has no effective value.
    const auto coin = [](uint8_t seed, CAmount value, std::optional<CFeeRate> rate) {
        return COutput{
            ForeignOutpoint(seed), CTxOut{value, CScript{} << OP_1}, 1, 100, true, true, 0, false, rate};
    };
    coins.Append(OutputType::BECH32M, coin(1, 1000, std::nullopt));
    EXPECT_FALSE(coins.TotalEffectiveValue());
    coins.Append(OutputType::LEGACY, coin(2, 2000, CFeeRate{1000}));
    coins.Append(OutputType::LEGACY, coin(3, 3000, CFeeRate{1000}));
    EXPECT_EQ(coins.TotalValue(), 6000);
    // The two rated coins give 1900 + 2900 = 4800. The unrated coin adds its 1000 to the plain
    // total only.
    EXPECT_EQ(coins.TotalEffectiveValue(), 4800);
    const std::vector<COutput> flat{coins.Flatten()};
    ASSERT_EQ(flat.size(), 3u);
    // Flattening goes by output type, not by order of appending: the legacy coins come first
    // although the taproot coin was added before them.
    EXPECT_EQ(flat[0].outpoint, ForeignOutpoint(2));
    EXPECT_EQ(flat[2].outpoint, ForeignOutpoint(1));
    // The removal spans two types. The plain total drops by 2000 and 1000 to 3000, the effective
    // one by 1900 to 2900, because the unrated coin never counted in it.
    coins.RemoveCoins({ForeignOutpoint(2), ForeignOutpoint(1)});
    EXPECT_EQ(coins.CoinCount(), 1u);
    EXPECT_EQ(coins.TotalValue(), 3000);
    EXPECT_EQ(coins.TotalEffectiveValue(), 2900);
}

/** Expiry on the recycling chain, and its absence on the plain one. */
class CoinExpiry : public ::testing::TestWithParam<bool>
{
protected:
    // The parameter picks the chain: true is the recycling one.
    CoinExpiry() : m_node{GetParam()} {}
    SpendingNode m_node;
};

TEST_P(CoinExpiry, CoinsAndPresetsStopAtTheLifetime)
{
    const bool recycle{GetParam()};
    CWallet& w{m_node.Wallet()};
    const CTransactionRef funding = m_node.Fund(m_node.Seed(), {1000000, 2000000});
    // Funding confirms its transaction, so the tip height now is the height of both coins.
    const int confirmed_at{m_node.Node().Tip()->nHeight};
    // Depth 200: the lifetime itself.
    m_node.MineEmpty(199);
    FastRandomContext rng;
    SelectionParams params{rng};
    params.target_feerate = CFeeRate{1000};
    CCoinControl control;
    control.AddPresetInput({funding->GetHash(), 0});
    {
        LockGuard lock{w.m_wallet_mutex};
        // The confirming block counts as depth 1, so 199 more blocks make 200. The lock's scope
        // ends before the next block is mined.
        ASSERT_EQ(w.GetLastBlockHeight() - confirmed_at + 1, 200);
        EXPECT_EQ(FindSpendableCoins(w, nullptr, std::nullopt, {}).CoinCount(), 2u);
        EXPECT_TRUE(CollectPresetInputs(w, control, params));
    }
    // At depth 201 the coins are one block past the lifetime, which matters only on the recycling
    // chain.
    m_node.MineEmpty(1);
    LockGuard lock{w.m_wallet_mutex};
    const size_t left{FindSpendableCoins(w, nullptr, std::nullopt, {}).CoinCount()};
    EXPECT_EQ(left, recycle ? 0u : 2u);
    const auto presets = CollectPresetInputs(w, control, params);
    // An expired coin just drops out of the listing, but a preset input was asked for by name, so
    // its expiry is an error that names the outpoint.
    if (recycle) {
        ASSERT_FALSE(presets);
        const COutPoint expired{funding->GetHash(), 0};
        EXPECT_EQ(ResultErrorMessage(presets).untranslated,
                  "Pre-selected input " + expired.ToString() + " has expired");
    } else {
        EXPECT_TRUE(presets);
    }
}

// Bool() supplies false and true, so the plain chain serves as the control for the recycling one.
INSTANTIATE_TEST_SUITE_P(Chains, CoinExpiry, ::testing::Bool());

} // namespace
