/*
 * Builds small mempools by hand and runs CTxMemPool::check on them: sound pools have to pass, and
 * pools with one planted fault have to stop at the expected assertion. Spend makes the
 * transactions, AddToPool puts them in even when they are bad, and the coins they spend lie in a
 * map that the cache given to check reads through. The faulty pools are built in a lambda run by
 * EXPECT_DEATH, which works in a child process, so the damage does not reach the parent's fixture.
 */
#include <node/mempool/txmempool.h>

#include <node/coins/coinscache.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace test_mempool;

namespace {

constexpr CAmount COIN_VALUE{100000};
constexpr int64_t SPEND_HEIGHT{200};

//! The text as a regular expression that matches it literally.
std::string Literal(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // EXPECT_DEATH takes a regular expression, so a bare parenthesis or bar in an assertion's
        // text would be read as syntax. IsNull() comes out as IsNull\(\).
        if (std::string{"\\.[](){}*+?|^$"}.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string Failed(const std::string& expression) { return Literal("Assertion `" + expression + "' failed"); }

//! A transaction spending `inputs`, paying `outputs` outputs that share the
//! input value minus `fee`.
CTransactionRef Spend(const std::vector<COutPoint>& inputs, CAmount value_in, CAmount fee, uint32_t outputs,
                      uint32_t salt)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = salt;
    for (const COutPoint& in : inputs)
        tx.vin.emplace_back(in, CScript{} << OP_1);
    // Integer division drops the remainder, which then counts as extra fee: 100000 less a fee of
    // 500 over 3 outputs gives 33166 each, 99498 in all, so 502 is really paid. The number of
    // outputs must not be zero.
    const CAmount each{(value_in - fee) / outputs};
    for (uint32_t i = 0; i < outputs; ++i)
        tx.vout.emplace_back(each, CScript{} << OP_1);
    return MakeTransactionRef(std::move(tx));
}

// Members are built in declared order: the cache takes the address of base and the pool takes
// error, so both must stand before their users. A coin exists for the check once it is in base.
class MempoolCheck : public testing::Test
{
protected:
    static kernel::MemPoolOptions Options(uint32_t cluster_count = 64)
    {
        auto opts{TestOptions()};
        opts.consistency_check_ratio = 1;
        opts.cluster_limits.max_cluster_count = cluster_count;
        return opts;
    }

    //! A confirmed coin of COIN_VALUE at height 1 in the base view.
    COutPoint Confirmed(uint32_t id, CAmount value = COIN_VALUE)
    {
        const COutPoint out{ConfirmedOutpoint(id)};
        base.coins.emplace(out, Coin{CTxOut{value, CScript{} << OP_1}, 1, false});
        return out;
    }

    coins_test::CoinsViewMap base;
    CCoinsViewCache coins{&base};
    bilingual_str error;
    CTxMemPool pool{Options(), error};
};

TEST_F(MempoolCheck, EmptyAndSimpleMempoolsPass)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::MEMPOOL);
    pool.check(coins, SPEND_HEIGHT);
    LockGuard lock{pool.m_mutex};
    // The parent pays 49500 to each of two outputs and the child spends the second, so the pool
    // has two inputs in all. Output 0 stays unspent for the look at the cache below.
    const auto parent{Spend({Confirmed(1)}, COIN_VALUE, 1000, 2, 1)};
    AddToPool(pool, parent, 1000);
    const auto child{Spend({COutPoint{parent->GetHash(), 1}}, parent->vout[1].nValue, 500, 1, 2)};
    AddToPool(pool, child, 500);
    pool.check(coins, SPEND_HEIGHT);
    const auto lines{capture.Lines()};
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("Checking mempool with") != std::string::npos; }),
              2);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Checking mempool with 2 transactions and 2 inputs") != std::string::npos;
    }));
    // The caller's cache is not changed by the check.
    EXPECT_FALSE(coins.IsCoinCached(COutPoint{parent->GetHash(), 0}));
}

TEST_F(MempoolCheck, RatioGatesHowOftenTheCheckRuns)
{
    constexpr int CALLS{400};
    const auto runs_with_ratio{[&](int32_t ratio, bool coinless) {
        LogCapture capture;
        GetGlobalLogger().EnableCategory(KzLog::MEMPOOL);
        auto opts{Options()};
        opts.consistency_check_ratio = ratio;
        CTxMemPool sampled{opts, error};
        // A transaction without coins would stop a check that ran.
        if (coinless) AddToPool(sampled, Spend({ConfirmedOutpoint(77)}, COIN_VALUE, 0, 1, 1), 0);
        for (int i = 0; i < CALLS; ++i)
            sampled.check(coins, SPEND_HEIGHT);
        const auto lines{capture.Lines()};
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Checking mempool with ") != std::string::npos;
        });
    }};
    // The coinless transaction would trip the missing-coin assertion, so getting through 400 calls
    // shows that the check was skipped and not merely silent.
    EXPECT_EQ(runs_with_ratio(0, true), 0);
    EXPECT_EQ(runs_with_ratio(1, false), CALLS);
    // Binomial(400, 1/2): outside [130, 270] has a chance far below 1e-12.
    const auto half{runs_with_ratio(2, false)};
    // The mean is 200 and the standard deviation 10, so each bound lies seven deviations away.
    EXPECT_GT(half, 130);
    EXPECT_LT(half, 270);
}

TEST_F(MempoolCheck, FuzzedMempoolsStayConsistent)
{
    // A fixed seed and plain remainders, with no library distribution, give the same draws in each
    // run, so a failure can be repeated.
    std::mt19937_64 rng{20260101};
    for (int round = 0; round < 6; ++round) {
        CTxMemPool fuzzed{Options(), error};
        LockGuard lock{fuzzed.m_mutex};
        std::vector<std::pair<COutPoint, CAmount>> unspent;
        // The rounds share base, so their ids are spaced by 1000: round 2 uses 2000 to 2011 and
        // does not meet the coins of round 1.
        for (uint32_t i = 0; i < 12; ++i)
            unspent.emplace_back(Confirmed(1000 * round + i), COIN_VALUE);
        uint32_t salt{0};
        std::vector<CTransactionRef> added;
        for (int n = 0; n < 40 && !unspent.empty(); ++n) {
            const size_t count{std::min<size_t>(1 + rng() % 3, unspent.size())};
            std::vector<COutPoint> inputs;
            CAmount value_in{0};
            for (size_t k = 0; k < count; ++k) {
                const size_t pick{rng() % unspent.size()};
                inputs.push_back(unspent[pick].first);
                value_in += unspent[pick].second;
                unspent.erase(unspent.begin() + pick);
            }
            const CAmount fee{static_cast<CAmount>(rng() % 2000)};
            const auto outputs{static_cast<uint32_t>(1 + rng() % 3)};
            const auto tx{Spend(inputs, value_in, fee, outputs, ++salt)};
            // The fee is worked out from the outputs as made, since the rounding in Spend can pay
            // more than the fee drawn.
            AddToPool(fuzzed, tx, value_in - tx->GetValueOut());
            added.push_back(tx);
            for (uint32_t i = 0; i < outputs; ++i)
                unspent.emplace_back(COutPoint{tx->GetHash(), i}, tx->vout[i].nValue);
            if (rng() % 4 == 0)
                fuzzed.PrioritiseTransaction(tx->GetHash(), static_cast<CAmount>(rng() % 5000) - 2500);
        }
        fuzzed.check(coins, SPEND_HEIGHT);
        // Removals of every kind keep it consistent.
        for (int k = 0; k < 4; ++k) {
            // Nothing is taken out of added, so a victim may already have left the pool, for
            // instance as a descendant of an earlier one; the removal has to cope with that too.
            const auto& victim{added[rng() % added.size()]};
            fuzzed.RemoveWithDescendants(*victim, MemPoolRemovalReason::REPLACED);
            fuzzed.check(coins, SPEND_HEIGHT);
        }
        fuzzed.TrimToSize(fuzzed.EstimatedMemoryUsage() * 2 / 3);
        fuzzed.check(coins, SPEND_HEIGHT);
        // The block's outputs join the chain's coins.
        const auto& mined{added.front()};
        // These must be in base before the check, because children still in the pool look for the
        // outputs there once their parent has left.
        for (uint32_t i = 0; i < mined->vout.size(); ++i)
            base.coins.emplace(COutPoint{mined->GetHash(), i}, Coin{mined->vout[i], 150, false});
        fuzzed.removeForBlock({mined});
        fuzzed.check(coins, SPEND_HEIGHT);
    }
}

using MempoolCheckDeathTest = MempoolCheck;

// GoogleTest runs suites whose name ends in DeathTest before the others. The parent here has one
// output, so index 5 already fails the size half of the condition.
TEST_F(MempoolCheckDeathTest, OutputBeyondTheParent)
{
    const auto run{[&] {
        const auto parent{Spend({Confirmed(1)}, COIN_VALUE, 0, 1, 1)};
        AddToPool(pool, parent, 0);
        AddToPool(pool, Spend({COutPoint{parent->GetHash(), 5}}, 1000, 0, 1, 2), 0);
        pool.check(coins, SPEND_HEIGHT);
    }};
    EXPECT_DEATH(run(), Failed("tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull()"));
}

TEST_F(MempoolCheckDeathTest, CoinMissingFromTheChain)
{
    const auto run{[&] {
        AddToPool(pool, Spend({ConfirmedOutpoint(9)}, COIN_VALUE, 0, 1, 1), 0);
        pool.check(coins, SPEND_HEIGHT);
    }};
    EXPECT_DEATH(run(), Failed("mempoolDuplicate.HaveCoin(txin.prevout)"));
}

TEST_F(MempoolCheckDeathTest, CoinbaseInTheMempool)
{
    const auto run{[&] {
        // A lone input with a null outpoint is what makes a transaction a coinbase. The coin under
        // that outpoint keeps the missing-coin assertion from being the one that fires.
        base.coins.emplace(COutPoint{}, Coin{CTxOut{COIN_VALUE, CScript{} << OP_1}, 1, false});
        AddToPool(pool, Spend({COutPoint{}}, COIN_VALUE, 0, 1, 1), 0);
        pool.check(coins, SPEND_HEIGHT);
    }};
    EXPECT_DEATH(run(), Failed("!tx.IsCoinBase()"));
}

TEST_F(MempoolCheckDeathTest, InputsWorthLessThanOutputs)
{
    const auto run{[&] {
        // The coin holds 500, while Spend is told 1000 and pays all of it out.
        AddToPool(pool, Spend({Confirmed(1, 500)}, 1000, 0, 1, 1), 0);
        pool.check(coins, SPEND_HEIGHT);
    }};
    EXPECT_DEATH(run(),
                 Failed("Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, spendheight, txfee)"));
}

TEST_F(MempoolCheckDeathTest, GraphFeeDisagreesWithTheEntry)
{
    const auto run{[&] {
        const auto it{AddToPool(pool, Spend({Confirmed(1)}, COIN_VALUE, 1000, 1, 1), 1000)};
        // Only the graph is told 999; the pool's entry keeps the 1000 it was added with.
        pool.Graph().UpdateTransactionFee(*it, 999);
        pool.check(coins, SPEND_HEIGHT);
    }};
    EXPECT_DEATH(run(), Failed("diagram_iter == diagram.cend()"));
}

TEST_F(MempoolCheckDeathTest, GraphHoldsATransactionTheMempoolDoesNot)
{
    const auto run{[&] {
        AddToPool(pool, Spend({Confirmed(1)}, COIN_VALUE, 1000, 1, 1), 1000);
        // Static, so that the entry outlives this call while the graph refers to it. It does not
        // enter the pool, so the graph has two transactions and the pool one.
        static CTxMemPoolEntry stray{Spend({Confirmed(2)}, COIN_VALUE, 10, 1, 2), 10, 0, 1, 0, false, 0, {}};
        pool.Graph().InsertTransaction(stray, stray.GraphFeerate());
        pool.check(coins, SPEND_HEIGHT);
    }};
    EXPECT_DEATH(run(), Failed("diagram.size() <= score_with_topo.size() + 1"));
}

TEST(MempoolCheckOversizedDeathTest, OversizedMainLevel)
{
    const auto run{[&] {
        coins_test::CoinsViewMap base;
        CCoinsViewCache coins{&base};
        bilingual_str error;
        auto opts{TestOptions()};
        opts.consistency_check_ratio = 1;
        opts.cluster_limits.max_cluster_count = 2;
        CTxMemPool pool{opts, error};
        // Applied without a limit check: three in one cluster of at most two.
        auto tx{Spend({ConfirmedOutpoint(1)}, COIN_VALUE, 0, 1, 1)};
        AddToPool(pool, tx, 0);
        for (uint32_t i = 2; i <= 3; ++i) {
            // Spending output 0 of the one before links all three into a single cluster. No coin
            // is in base, so the size assertion has to come before the coin lookup for the
            // expected text to appear.
            tx = Spend({COutPoint{tx->GetHash(), 0}}, tx->vout[0].nValue, 0, 1, i);
            AddToPool(pool, tx, 0);
        }
        pool.check(coins, SPEND_HEIGHT);
    }};
    EXPECT_DEATH(run(), Failed("!m_txgraph->IsOversized(TxGraph::Level::MAIN)"));
}

} // namespace
