/*
 * Checks how the wallet tracks what spends its outputs, and when a spend stops counting. The first
 * tests use a ScriptWallet without a chain: they insert transactions in chosen states and read
 * back the spend states, the spends map and its filter, the coin locks, the output index and the
 * cached amounts. The later ones run on a chain with its tip at height 201, once with recycling
 * and once without, where a spender that relies on an expired output no longer makes its input
 * spent. Expiry checks can share a SpendExpiryCache, and the tests look inside it to see which
 * answers were recorded.
 */
#include <wallet/wallet/wallet.h>

#include <test/fixtures/block_builders.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <util/random/random.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// ---- Spend states without a chain ------------------------------------------

/** One spender of the outpoint under test: its state and mempool conflicts. */
struct SpenderSpec
{
    TxState state;
    // Gives the spender an entry in its set of mempool conflicts, which makes an inactive spender
    // stop counting.
    bool mempool_conflict{false};
    //! Listed in the spends map but not a wallet transaction.
    bool foreign{false};
};

struct SpendCase
{
    std::string name;
    std::vector<SpenderSpec> spenders;
    // Goes with spend_state: false in exactly the rows whose state is Unspent.
    bool spent;
    OutputSpendState spend_state;
};

TEST(WalletSpends, SpendStateTable)
{
    const uint256 block = uint256::ONE;
    // The strongest spender decides, whatever the order: a mempool spender beats an inactive one
    // both before and after it. Abandoned, block-conflicted and mempool-conflicted spenders count
    // for nothing, so a second spender beside them settles the result alone.
    const std::vector<SpendCase> cases{
        {"none", {}, false, OutputSpendState::Unspent},
        {"abandoned", {{TxStateInactive{true}}}, false, OutputSpendState::Unspent},
        {"in mempool", {{TxStateInMempool{}}}, true, OutputSpendState::SpentInMempool},
        {"inactive", {{TxStateInactive{}}}, true, OutputSpendState::SpentUnconfirmed},
        {"inactive with a mempool conflict", {{TxStateInactive{}, true}}, false, OutputSpendState::Unspent},
        {"block-conflicted", {{TxStateBlockConflicted{block, 3}}}, false, OutputSpendState::Unspent},
        {"confirmed", {{TxStateConfirmed{block, 3, 1}}}, true, OutputSpendState::SpentConfirmed},
        {"not in the wallet", {{TxStateInactive{}, false, true}}, false, OutputSpendState::Unspent},
        {"inactive, then in mempool",
         {{TxStateInactive{}}, {TxStateInMempool{}}},
         true,
         OutputSpendState::SpentInMempool},
        {"in mempool, then inactive",
         {{TxStateInMempool{}}, {TxStateInactive{}}},
         true,
         OutputSpendState::SpentInMempool},
        {"abandoned, then confirmed",
         {{TxStateInactive{true}}, {TxStateConfirmed{block, 3, 1}}},
         true,
         OutputSpendState::SpentConfirmed},
        {"conflicted inactive, then plain inactive",
         {{TxStateInactive{}, true}, {TxStateInactive{}}},
         true,
         OutputSpendState::SpentUnconfirmed},
    };
    for (const SpendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new wallet for each row, so spenders of earlier rows cannot leak into this one.
        ScriptWallet sw;
        CWallet& w = sw.Wallet();
        LockGuard lock{w.m_wallet_mutex};
        // The reference is used again after the spenders are inserted, so it relies on wallet
        // transactions staying in place as more are added.
        const CWalletTx& parent =
            sw.Insert(TxSpending({ForeignOutpoint(1)}, {{sw.Script(0), 100000}}), TxStateInactive{});
        const COutPoint out{parent.GetHash(), 0};
        for (size_t i = 0; i < c.spenders.size(); ++i) {
            const SpenderSpec& spec = c.spenders[i];
            // The amount falls by one per spender, 90000 and then 89999. With equal amounts two
            // spenders of the same outpoint would have the same txid and be a single transaction.
            const CTransactionRef tx = TxSpending({out}, {{CScript{} << OP_1, 90000 - CAmount(i)}});
            if (spec.foreign) {
                // Records the spend without inserting the transaction, so the lookup by txid finds
                // nothing and the spend must be ignored.
                w.AddSpend(out, tx->GetHash());
                continue;
            }
            CWalletTx& spender = sw.Insert(tx, spec.state);
            if (spec.mempool_conflict)
                spender.EditExtras().m_mempool_conflicts.insert(Txid::FromUint256(uint256::ONE));
        }
        SpendExpiryCache cache;
        EXPECT_EQ(w.IsOutputSpent(out), c.spent);
        EXPECT_EQ(w.IsOutputSpent(out, &cache), c.spent);
        EXPECT_EQ(w.GetOutputSpendState(out, &cache), c.spend_state);
        // The parent has a single output, so asking about the whole transaction must agree with
        // asking about that output.
        EXPECT_EQ(w.AnyOutputSpent(parent.GetTx()), c.spent);
        // Without a chain nothing expires, so no verdict is recorded.
        EXPECT_TRUE(cache.verdicts.empty());
    }
}

TEST(WalletSpends, KeptSpendFilterFollowsEveryAddition)
{
    // Deterministic, so the outpoints and the count of false positives are the same in each run.
    FastRandomContext rng{true};
    const auto outpoint = [&rng] {
        uint256 id;
        rng.FillBytes(std::span{id.data(), id.size()});
        return COutPoint{Txid::FromUint256(id), static_cast<uint32_t>(rng.UniformBelow(4))};
    };
    KeptSpendFilter::Table spends;
    KeptSpendFilter filter;
    // Nothing added yet: nothing may be skipped.
    EXPECT_TRUE(filter.MayHave(outpoint()));
    std::vector<COutPoint> listed;
    // Checked after additions that did and did not rebuild the filter.
    for (const size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{70}, size_t{1000}, size_t{5000}}) {
        while (listed.size() < size) {
            listed.push_back(outpoint());
            // The table comes first, then the filter: Added receives the whole table and may
            // rebuild from it, so the new outpoint must already be there.
            spends.emplace(listed.back(), Txid{});
            filter.Added(spends, listed.back());
        }
        // Two spenders of one outpoint.
        if (size == 2) {
            // The table now has three entries for two outpoints, so the number of entries and the
            // number of distinct keys part ways.
            spends.emplace(listed.front(), Txid::FromUint256(uint256::ONE));
            filter.Added(spends, listed.front());
        }
        // A false negative would make the wallet miss a spend, so one is enough to fail the test.
        for (const COutPoint& point : listed)
            ASSERT_TRUE(filter.MayHave(point)) << size;
        size_t absent_passed{0};
        for (size_t i = 0; i < 2000; ++i) {
            const COutPoint other{outpoint()};
            // A random outpoint that happens to be listed would rightly pass, and must not be
            // counted as a false positive.
            if (spends.contains(other)) continue;
            absent_passed += filter.MayHave(other);
        }
        // False positives only cost a lookup, so some are allowed: fewer than 300 in 2000, or 15
        // percent.
        EXPECT_LT(absent_passed, 300u) << size;
    }

    // Through the wallet: every spend its transactions add reaches the
    // wallet's filter.
    ScriptWallet sw;
    CWallet& w = sw.Wallet();
    std::vector<CTransactionRef> txs;
    for (int i = 0; i < 300; ++i) {
        // Two inputs each, so the 300 transactions bring 600 spends to the wallet's own filter.
        txs.push_back(TxSpending({outpoint(), outpoint()}, {{sw.Script(0), 1000 + i}}));
        sw.Insert(txs.back(), TxStateInactive{false});
    }
    LockGuard lock{w.m_wallet_mutex};
    for (const CTransactionRef& tx : txs) {
        for (const CTxIn& txin : tx->vin)
            ASSERT_TRUE(w.m_spends_filter.MayHave(txin.prevout));
    }
    size_t absent_passed{0};
    for (size_t i = 0; i < 2000; ++i)
        absent_passed += w.m_spends_filter.MayHave(outpoint());
    EXPECT_LT(absent_passed, 300u);
}

TEST(WalletSpends, CoinbaseAddsNoSpends)
{
    ScriptWallet sw;
    CWallet& w = sw.Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const CTransactionRef coinbase =
        MakeTransactionRef(test_block::MakeCoinbaseTx(5, 5000000000, sw.Script(0)));
    ASSERT_TRUE(coinbase->IsCoinBase());
    const CWalletTx& wtx = sw.Insert(coinbase, TxStateInactive{});
    // The input of a coinbase has a null prevout. If it were listed, all coinbases would look like
    // spenders of one outpoint and so like conflicts of each other.
    EXPECT_TRUE(w.m_tx_spends.empty());
    EXPECT_TRUE(w.m_wallet_outputs.contains(COutPoint{wtx.GetHash(), 0}));

    // A plain transaction lists every input, in any number.
    const CTransactionRef tx = TxSpending({ForeignOutpoint(2, 0), ForeignOutpoint(2, 1), ForeignOutpoint(3)},
                                          {{CScript{} << OP_1, 1000}});
    sw.Insert(tx, TxStateInactive{});
    // Two of the inputs spend different outputs of one transaction and are listed apart, because
    // the key is the whole outpoint and not the txid.
    EXPECT_EQ(w.m_tx_spends.size(), 3u);
    for (const CTxIn& in : tx->vin) {
        const auto [begin, end] = w.m_tx_spends.equal_range(in.prevout);
        ASSERT_NE(begin, end);
        EXPECT_EQ(begin->second, tx->GetHash());
    }
}

TEST(WalletSpends, SpendingALockedCoinReleasesIt)
{
    ScriptWallet sw;
    CWallet& w = sw.Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const CWalletTx& parent = sw.Insert(
        TxSpending({ForeignOutpoint(1)}, {{sw.Script(0), 5000}, {sw.Script(1), 6000}}), TxStateInactive{});
    const COutPoint persistent{parent.GetHash(), 0};
    const COutPoint in_memory{parent.GetHash(), 1};
    // The flag asks for a database record too. The second lock exists only in memory, hence the
    // single record counted below.
    ASSERT_TRUE(w.AddLockedCoin(persistent, true));
    ASSERT_TRUE(w.AddLockedCoin(in_memory, false));
    ASSERT_EQ(CountRecords(sw.File().Db(), "lockedutxo"), 1);
    // The id belongs to no wallet transaction: adding the spend is what releases the lock, whoever
    // the spender is.
    w.AddSpend(persistent, Txid::FromUint256(uint256::ONE));
    EXPECT_FALSE(w.IsCoinLocked(persistent));
    EXPECT_TRUE(w.IsCoinLocked(in_memory));
    // The record must go along with the lock in memory, or the coin would still be listed as
    // locked in the database.
    EXPECT_EQ(CountRecords(sw.File().Db(), "lockedutxo"), 0);
    w.AddSpend(in_memory, Txid::FromUint256(uint256::ONE));
    EXPECT_FALSE(w.IsCoinLocked(in_memory));
}

TEST(WalletSpends, WalletOutputsAndCaches)
{
    ScriptWallet sw;
    CWallet& w = sw.Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const CTransactionRef tx = TxSpending(
        {ForeignOutpoint(1)}, {{sw.Script(0), 1000}, {CScript{} << OP_1, 2000}, {sw.Script(1), 3000}});
    CWalletTx& wtx = sw.Insert(tx, TxStateInactive{});
    // Outputs 0 and 2 pay wallet scripts. Output 1 pays a bare OP_1 and gets no entry.
    EXPECT_EQ(w.m_wallet_outputs.size(), 2u);
    const auto first = w.GetWalletOutput(COutPoint{tx->GetHash(), 0});
    ASSERT_TRUE(first.has_value());
    // Addresses are compared, not values: the entry must refer to the wallet's own transaction and
    // output, not to copies.
    EXPECT_EQ(&first->tx.get(), &wtx);
    EXPECT_EQ(&first->txout.get(), &wtx.GetTx()->vout[0]);
    EXPECT_FALSE(w.GetWalletOutput(COutPoint{tx->GetHash(), 1}).has_value());
    EXPECT_EQ(w.GetWalletOutput(COutPoint{tx->GetHash(), 2})->txout.get().nValue, 3000);

    // Entries are never replaced, and a second pass adds nothing.
    w.RefreshAllTxOutputs();
    EXPECT_EQ(w.m_wallet_outputs.size(), 2u);

    EXPECT_TRUE(w.SpendsWalletOutput(*TxSpending({COutPoint{tx->GetHash(), 2}}, {})));
    // Same transaction as above, but its output 1 is not the wallet's, so knowing the txid is not
    // enough.
    EXPECT_FALSE(w.SpendsWalletOutput(*TxSpending({COutPoint{tx->GetHash(), 1}}, {})));
    EXPECT_FALSE(w.SpendsWalletOutput(*TxSpending({ForeignOutpoint(9)}, {})));

    // A child's inputs invalidate the parent's caches; the others keep theirs.
    const CTransactionRef other_tx = TxSpending({ForeignOutpoint(4)}, {{sw.Script(2), 1}});
    CWalletTx& other = sw.Insert(other_tx, TxStateInactive{});
    for (CWalletTx* t : {&wtx, &other}) {
        // The caches are filled by hand, so that a later reset can be told from a cache that was
        // never filled.
        t->m_cached_amounts[CWalletTx::Credit].Set(false, 4000);
        t->m_cache_empty = false;
        t->m_change_cached = true;
    }
    // The second input has no parent in the wallet and must simply be passed over.
    w.InvalidateInputTxCaches(TxSpending({COutPoint{tx->GetHash(), 0}, ForeignOutpoint(5)}, {}));
    EXPECT_TRUE(wtx.m_cache_empty);
    EXPECT_FALSE(wtx.m_change_cached);
    EXPECT_FALSE(wtx.m_cached_amounts[CWalletTx::Credit].IsCached(false));
    EXPECT_FALSE(other.m_cache_empty);
    w.InvalidateAllTxCaches();
    EXPECT_TRUE(other.m_cache_empty);
    EXPECT_FALSE(other.m_cached_amounts[CWalletTx::Credit].IsCached(false));
}

// ---- Output expiry on a real chain ---------------------------------------

/** One node per network kind, its tip at height 201, shared by the tests. */
class WalletSpendExpiry : public NetworkWalletTest<201>
{
protected:
    /** A wallet transaction confirmed at `height`, paying the wallet. */
    CWalletTx& ConfirmedAt(int height, uint8_t seed)
    {
        // The seed picks the foreign outpoint being spent, so different seeds give different
        // txids. With the tip at 201 the depth is 201 - height + 1.
        return m_wallet.Insert(TxSpending({ForeignOutpoint(seed)}, {{m_wallet.Script(0), 10000}}),
                               TxStateConfirmed{HashAt(height), height, 1});
    }
    /** An inactive wallet transaction spending `in`, with the recorded
     *  origin `origin` for it when given. */
    CWalletTx& Spender(const COutPoint& in, const std::optional<RecycleInputOrigin>& origin = std::nullopt,
                       CAmount value = 9000)
    {
        CWalletTx& wtx = m_wallet.Insert(TxSpending({in}, {{m_wallet.Script(1), value}}), TxStateInactive{});
        // Keyed by the outpoint spent, since inputs of one transaction can come from different
        // blocks.
        if (origin) wtx.EditExtras().m_recycle_input_origins[in] = *origin;
        return wtx;
    }
};

// Pins the boundary for parents in the wallet: an output at depth 200 is still good, and at depth
// 201 it has expired, but only on a recycling network.
TEST_P(WalletSpendExpiry, WalletParentDepth)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const bool recycle = GetParam();
    // Height 2 gives 201 - 2 + 1 = 200, and height 1 below gives 201.
    const CWalletTx& depth_200 = ConfirmedAt(2, 1);
    const CWalletTx& depth_201 = ConfirmedAt(1, 2);
    ASSERT_EQ(w.TxConfirmationDepth(depth_201), 201);
    const CWalletTx& young = Spender({depth_200.GetHash(), 0});
    const CWalletTx& old = Spender({depth_201.GetHash(), 0});
    EXPECT_FALSE(w.SpenderDependsOnExpiredOutput(young));
    EXPECT_EQ(w.SpenderDependsOnExpiredOutput(old), recycle);
    // A confirmed transaction never depends on anything expired.
    EXPECT_FALSE(w.SpenderDependsOnExpiredOutput(depth_201));

    // The expired spender does not count: its parent's output is unspent.
    SpendExpiryCache cache;
    EXPECT_TRUE(w.IsOutputSpent({depth_200.GetHash(), 0}, &cache));
    // The spender is still in the wallet and still inactive. It stops counting because the output
    // it needs has expired, so that output reads as unspent.
    EXPECT_EQ(w.IsOutputSpent({depth_201.GetHash(), 0}, &cache), !recycle);
    EXPECT_EQ(w.GetOutputSpendState({depth_201.GetHash(), 0}, &cache),
              recycle ? OutputSpendState::Unspent : OutputSpendState::SpentUnconfirmed);
    if (recycle) {
        // The verdicts come from the spend queries above, because the direct calls were made
        // without a cache. Negative answers are recorded as well as positive ones.
        EXPECT_EQ(cache.verdicts.at(old.GetHash()), true);
        EXPECT_EQ(cache.verdicts.at(young.GetHash()), false);
    } else {
        EXPECT_TRUE(cache.verdicts.empty());
    }
}

// Covers inputs whose parent is not in the wallet, where expiry rests on the recorded origin: its
// height must be old enough and its block must be in the chain at that same height.
TEST_P(WalletSpendExpiry, ExternalInputOrigins)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const bool recycle = GetParam();
    uint256 unknown;
    std::fill(unknown.data(), unknown.data() + 32, 0x42);
    struct Case
    {
        std::string name;
        RecycleInputOrigin origin;
        bool expired;
    };
    // The last processed height is 201 = h + E for h = 1.
    const std::vector<Case> cases{
        {"origin at h, last processed h+E", {1, HashAt(1)}, true},
        {"origin at h, last processed h+E-1", {2, HashAt(2)}, false},
        {"origin block not in the chain", {1, unknown}, false},
        {"origin block at another height", {1, HashAt(2)}, false},
    };
    // Shared by all cases, so origin heights gathered for one are there for the next.
    SpendExpiryCache cache;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CWalletTx& wtx = Spender(ForeignOutpoint(static_cast<uint8_t>(10 + i)), cases[i].origin);
        // Asked first without the cache and then with it, because both ways must agree.
        EXPECT_EQ(w.SpenderDependsOnExpiredOutput(wtx), recycle && cases[i].expired);
        EXPECT_EQ(w.SpenderDependsOnExpiredOutput(wtx, &cache), recycle && cases[i].expired);
    }
    if (recycle) {
        // The chain was asked once per origin block old enough to matter.
        EXPECT_EQ(cache.origin_heights.size(), 3u);
        EXPECT_EQ(cache.origin_heights.at(HashAt(1)), std::optional<int>{1});
        // The last case claims height 1 for this block, which is old enough to ask the chain. The
        // answer 2 does not match the claim, so the input is not treated as expired.
        EXPECT_EQ(cache.origin_heights.at(HashAt(2)), std::optional<int>{2});
        // A block the chain does not know is remembered too, as an empty height.
        EXPECT_EQ(cache.origin_heights.at(unknown), std::nullopt);
    }
}

TEST_P(WalletSpendExpiry, ChildOfExpiredSpender)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const bool recycle = GetParam();
    // At depth 201, so on a recycling network its output has expired and everything built on it
    // below falls with it.
    const CWalletTx& old_parent = ConfirmedAt(1, 3);
    const CWalletTx& spender = Spender({old_parent.GetHash(), 0});
    const CWalletTx& child = Spender({spender.GetHash(), 0}, std::nullopt, 8000);
    const CWalletTx& grandchild = Spender({child.GetHash(), 0}, std::nullopt, 7000);
    SpendExpiryCache cache;
    // Only the last of the three is asked about, so the walk has to climb through child and
    // spender to reach the confirmed parent.
    EXPECT_EQ(w.SpenderDependsOnExpiredOutput(grandchild, &cache), recycle);
    if (recycle) {
        // Every transaction on the walk's stack is recorded expired.
        EXPECT_EQ(cache.verdicts.size(), 3u);
        for (const CWalletTx* t : {&spender, &child, &grandchild})
            EXPECT_TRUE(cache.verdicts.at(t->GetHash()));
        // The recorded verdict answers without a walk.
        EXPECT_TRUE(w.SpenderDependsOnExpiredOutput(child, &cache));
        // Spent by grandchild alone, whose recorded verdict is expired, so the output is free
        // again.
        EXPECT_FALSE(w.IsOutputSpent({child.GetHash(), 0}, &cache));
    } else {
        EXPECT_TRUE(w.IsOutputSpent({child.GetHash(), 0}, &cache));
    }

    // An unconfirmed parent of a young chain is judged once and cached false.
    const CWalletTx& young_parent = ConfirmedAt(150, 4);
    const CWalletTx& a = Spender({young_parent.GetHash(), 0});
    const CWalletTx& b = Spender({a.GetHash(), 0}, std::nullopt, 8500);
    // A new cache, so the verdicts found below can only come from this walk.
    SpendExpiryCache fresh;
    EXPECT_FALSE(w.SpenderDependsOnExpiredOutput(b, &fresh));
    if (recycle) {
        EXPECT_FALSE(fresh.verdicts.at(a.GetHash()));
        EXPECT_FALSE(fresh.verdicts.at(b.GetHash()));
    }
}

TEST_P(WalletSpendExpiry, NothingExpiresWhileTheChainIsShorterThanTheLifetime)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // Moves the wallet's last processed block back by one, while the chain itself still ends at
    // 201.
    w.SetLastBlockProcessedInMemory(200, HashAt(200));
    const CWalletTx& genesis_child = ConfirmedAt(0, 5);
    ASSERT_EQ(w.TxConfirmationDepth(genesis_child), 201);
    // By depth alone the parent counts as expired on a recycling network: 200 - 0 + 1 = 201.
    EXPECT_EQ(w.IsTxExpired(genesis_child.GetHash()), GetParam());
    // Set up to look expired both ways, through a wallet parent at depth 201 and through an origin
    // at height 0.
    const CWalletTx& spender = Spender({genesis_child.GetHash(), 0}, RecycleInputOrigin{0, HashAt(0)});
    SpendExpiryCache cache;
    // Still not dependent on anything expired, because at height 200 the check ends before it
    // looks at parents or origins. The empty caches below show that no verdict was reached and the
    // chain was not asked.
    EXPECT_FALSE(w.SpenderDependsOnExpiredOutput(spender, &cache));
    EXPECT_TRUE(cache.verdicts.empty());
    EXPECT_TRUE(cache.origin_heights.empty());
}

// Each test runs twice, and the parameter both selects the network kind and serves as the recycle
// flag in the expectations.
INSTANTIATE_TEST_SUITE_P(Networks, WalletSpendExpiry, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Recycling" : "Plain"; });

} // namespace
