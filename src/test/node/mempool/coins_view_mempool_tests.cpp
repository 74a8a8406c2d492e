/*
 * Checks the order in which a mempool-backed coins view looks for an answer: temporary coins
 * first, then outputs of pool transactions, then the base view. The fixture gives the base
 * conflicting coins for the same outpoints and counts its lookups, so a test can tell from the
 * value, the height and the count which layer replied. GetNonBaseCoins() shows which outpoints
 * were recorded as coming from outside the base.
 */
#include <node/mempool/coins_view_mempool.h>

#include <node/mempool/txmempool.h>
#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace test_mempool;

namespace {

/** A base view holding a few coins and counting its lookups. */
class CountingView : public CoinsViewEmpty
{
public:
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        // Counted before the search, so a miss counts as well as a hit.
        ++lookups;
        const auto it{coins.find(outpoint)};
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
    std::map<COutPoint, Coin> coins;
    mutable int lookups{0};
};

class CoinsViewMempool : public testing::Test
{
protected:
    CoinsViewMempool() : pool{TestOptions(), error}, view{&base, pool}
    {
        in_pool = MakeTx({ConfirmedOutpoint(1)}, 2, 1, CTxIn::SEQUENCE_FINAL, 700);
        AddToPool(pool, in_pool, 100);
        // The base also claims the mempool transaction's outputs, with
        // values of its own, so that every answer shows where it came from.
        base.coins[COutPoint{in_pool->GetHash(), 0}] = Coin{CTxOut{5, CScript{}}, 10, true};
        // The pool transaction has outputs 0 and 1 only, so index 2 exists in the base alone.
        base.coins[COutPoint{in_pool->GetHash(), 2}] = Coin{CTxOut{6, CScript{}}, 11, true};
        base.coins[ConfirmedOutpoint(9)] = Coin{CTxOut{7, CScript{}}, 12, false};
    }

    // Declaration order matters: the pool is built with error, and the view with both the base and
    // the pool, so each must be constructed before its user.
    bilingual_str error;
    CTxMemPool pool;
    CountingView base;
    CCoinsViewMemPool view;
    CTransactionRef in_pool;
};

TEST_F(CoinsViewMempool, MempoolOutputsComeBeforeTheBase)
{
    const auto coin{view.GetCoin(COutPoint{in_pool->GetHash(), 0})};
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->out.nValue, 700);
    // The base's coin for this outpoint has height 10 and is a coinbase, so this height and the
    // false flag below can't have come from it.
    EXPECT_EQ(coin->nHeight, 2147483647u);
    EXPECT_FALSE(coin->fCoinBase);
    EXPECT_EQ(base.lookups, 0);
    EXPECT_EQ(view.GetNonBaseCoins().count(COutPoint{in_pool->GetHash(), 0}), 1u);
}

TEST_F(CoinsViewMempool, IndexBeyondTheOutputsIsNothingEvenWhenTheBaseHasIt)
{
    EXPECT_EQ(view.GetCoin(COutPoint{in_pool->GetHash(), 2}), std::nullopt);
    EXPECT_EQ(base.lookups, 0);
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
}

TEST_F(CoinsViewMempool, OtherOutpointsGoToTheBaseUnrecorded)
{
    const auto coin{view.GetCoin(ConfirmedOutpoint(9))};
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->out.nValue, 7);
    EXPECT_EQ(coin->nHeight, 12u);
    EXPECT_EQ(view.GetCoin(ConfirmedOutpoint(10)), std::nullopt);
    // One lookup found outpoint 9 and one missed outpoint 10.
    EXPECT_EQ(base.lookups, 2);
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
    // A spent mempool output is still answered; the spend records tell.
    AddToPool(pool, MakeTx({COutPoint{in_pool->GetHash(), 1}}, 1, 2), 100);
    EXPECT_TRUE(view.GetCoin(COutPoint{in_pool->GetHash(), 1}));
    // Every other operation is the base's and sees no mempool output.
    EXPECT_FALSE(view.HaveCoin(COutPoint{in_pool->GetHash(), 1}));
    // The base holds no coin for output 1, which is why the check above gets false although
    // GetCoin just answered for it.
    EXPECT_TRUE(view.HaveCoin(ConfirmedOutpoint(9)));
}

TEST_F(CoinsViewMempool, TemporaryCoinsComeFirstAndAskNoMempool)
{
    const auto package_tx{MakeTx({ConfirmedOutpoint(20)}, 2, 3, CTxIn::SEQUENCE_FINAL, 800)};
    view.AddTemporaryCoins(package_tx);
    view.AddTemporaryCoins(package_tx);
    view.AddTemporaryCoins(in_pool);
    // Two transactions with two outputs each make four; adding package_tx twice leaves no
    // duplicates.
    EXPECT_EQ(view.GetNonBaseCoins().size(), 4u);

    // With the mempool lock held elsewhere, a temporary coin is still
    // answered at once: the mempool is not asked before the temporary coins.
    UniqueLock held{pool.m_mutex};
    // The async policy forces a separate thread; a deferred call would never report ready from
    // wait_for.
    auto temp_answer{std::async(std::launch::async, [&] {
        return view.GetCoin(COutPoint{in_pool->GetHash(), 1});
    })};
    ASSERT_EQ(temp_answer.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    auto pool_answer{std::async(std::launch::async, [&] { return view.GetCoin(ConfirmedOutpoint(9)); })};
    // This outpoint is not a temporary coin, so the lookup needs the mempool and blocks on the
    // held lock.
    EXPECT_EQ(pool_answer.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    // Must come before pool_answer.get(), which would otherwise wait forever.
    held.unlock();
    EXPECT_TRUE(pool_answer.get());
    const auto coin{temp_answer.get()};
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->nHeight, 2147483647u);
    // Only the lookup of outpoint 9 reached the base.
    EXPECT_EQ(base.lookups, 1);

    const auto package_coin{view.GetCoin(COutPoint{package_tx->GetHash(), 1})};
    ASSERT_TRUE(package_coin);
    EXPECT_EQ(package_coin->out.nValue, 800);
    EXPECT_FALSE(package_coin->fCoinBase);

    view.ClearTemporaryCoins();
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
    // package_tx never entered the pool, so once cleared its outputs are found nowhere.
    EXPECT_EQ(view.GetCoin(COutPoint{package_tx->GetHash(), 1}), std::nullopt);
}

TEST(CoinsViewMempoolDeath, NullBaseFails)
{
    // Reruns the test binary for the child process instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bilingual_str error;
    const CTxMemPool pool{TestOptions(), error};
    EXPECT_DEATH(CCoinsViewMemPool(nullptr, pool), "in_view");
}

} // namespace
