/*
 * Exercises the two checks behind ephemeral dust: a transaction may have dust outputs only at zero
 * fee, and a child of such a parent must spend all of that dust. EphemeralDustPreCheck judges one
 * transaction by its outputs and two fee figures, while EphemeralSpendsCheck takes a package and
 * looks up parents both there and in the mempool. The tests place parents in one or the other,
 * then compare the validation state and the reported wtxid. A failing child is named by that
 * wtxid; on success it stays null.
 */
#include <node/mempool/ephemeral_policy.h>

#include <common/policy/policy.h>
#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/policy_builders.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_mempool;
using test_policy::BuildTx;
using test_policy::Out;

namespace {

const CFeeRate DUST_RATE{DUST_RELAY_TX_FEE};
// Not dust at DUST_RATE; the first test asserts this on a real output.
constexpr CAmount FAT{100000};

class EphemeralDust : public testing::Test
{
protected:
    CTransactionRef Tx(const std::vector<COutPoint>& inputs, std::vector<CAmount> outputs)
    {
        // The salt rises on each call, so transactions of the same shape are still built from
        // different input data.
        return BuildTx({.inputs = inputs, .outputs = std::move(outputs), .salt = ++m_salt});
    }
    // Builds the expected debug text. It names the child that left dust unspent, not the parent
    // holding the dust.
    std::string DidNotSpend(const CTransactionRef& tx)
    {
        return "tx " + tx->GetHash().ToReversedHex() + " (wtxid=" + tx->GetWitnessHash().ToReversedHex() +
               ") did not spend parent's ephemeral dust";
    }

    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    // Held for the whole test. Declared after the pool, it is destroyed first, so the mutex is
    // released before the pool that owns it goes away.
    LockGuard<RecursiveMutex> lock{pool.m_mutex};
    uint32_t m_salt{0};
};

TEST_F(EphemeralDust, DustNeedsAZeroFeeBeforeAndAfterPrioritisation)
{
    const auto dusty{Tx({ConfirmedOutpoint(1)}, {0, FAT})};
    ASSERT_TRUE(IsDustOutput(dusty->vout[0], DUST_RATE));
    ASSERT_FALSE(IsDustOutput(dusty->vout[1], DUST_RATE));
    const auto clean{Tx({ConfirmedOutpoint(2)}, {FAT})};
    struct Case
    {
        CAmount base;
        CAmount modified;
        bool passes;
    };
    // Only the pair 0 and 0 passes. A base fee of 1 prioritised down to 0 fails, and so does a
    // modified fee of -1, so the rule is "exactly zero" for both figures and not "at most zero".
    for (const Case c :
         {Case{0, 0, true}, Case{1, 1, false}, Case{0, 1, false}, Case{1, 0, false}, Case{0, -1, false}}) {
        TxValidationState state;
        EXPECT_EQ(EphemeralDustPreCheck(*dusty, DUST_RATE, c.base, c.modified, state), c.passes)
            << c.base << " " << c.modified;
        if (!c.passes) {
            EXPECT_TRUE(state.IsInvalid());
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD);
            EXPECT_EQ(state.GetRejectReason(), "dust");
            EXPECT_EQ(state.GetDebugMessage(), "tx with dust output must be 0-fee");
        }
        // Without dust the same fee pairs are harmless, which shows that the fee matters only
        // together with a dust output.
        TxValidationState clean_state;
        EXPECT_TRUE(EphemeralDustPreCheck(*clean, DUST_RATE, c.base, c.modified, clean_state));
        EXPECT_TRUE(clean_state.IsValid());
    }
}

TEST_F(EphemeralDust, ChildMustSpendEveryDustOutputOfItsMempoolParent)
{
    const auto parent{Tx({ConfirmedOutpoint(1)}, {0, 0, FAT})};
    AddToPool(pool, parent, 0);
    // Spends dust output 0 and the large output 2 but leaves dust output 1 behind, so spending
    // part of the dust is not enough.
    const auto half{Tx({Out(parent, 0), Out(parent, 2)}, {FAT / 2})};
    TxValidationState state;
    Wtxid offender;
    EXPECT_FALSE(EphemeralSpendsCheck({half}, DUST_RATE, pool, state, offender));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_MEMPOOL_RULE);
    EXPECT_EQ(state.GetRejectReason(), "missing-ephemeral-spends");
    EXPECT_EQ(state.GetDebugMessage(), DidNotSpend(half));
    EXPECT_EQ(offender, half->GetWitnessHash());

    // Both dust outputs are spent and the large one is left alone. The inputs are worth 0 against
    // an output of 50000, yet the check passes: it looks at which outputs are spent and not at
    // amounts.
    const auto full{Tx({Out(parent, 0), Out(parent, 1)}, {FAT / 2})};
    TxValidationState ok_state;
    Wtxid untouched;
    EXPECT_TRUE(EphemeralSpendsCheck({full}, DUST_RATE, pool, ok_state, untouched));
    EXPECT_TRUE(ok_state.IsValid());
    EXPECT_TRUE(untouched.IsNull());
}

TEST_F(EphemeralDust, DustSpentByASiblingDoesNotCount)
{
    // The parent is passed in the package and never added to the pool, so its dust has to be found
    // there.
    const auto parent{Tx({ConfirmedOutpoint(1)}, {0, 0})};
    const auto a{Tx({Out(parent, 0)}, {FAT})};
    const auto b{Tx({Out(parent, 1)}, {FAT})};
    TxValidationState state;
    Wtxid offender;
    // Together a and b spend both dust outputs, but each child is judged by its own inputs. Both
    // fall short, and the one earlier in the package is reported.
    EXPECT_FALSE(EphemeralSpendsCheck({parent, a, b}, DUST_RATE, pool, state, offender));
    EXPECT_EQ(offender, a->GetWitnessHash());
    EXPECT_EQ(state.GetDebugMessage(), DidNotSpend(a));

    const auto both{Tx({Out(parent, 1), Out(parent, 0)}, {FAT})};
    TxValidationState ok;
    // The offender still holds the wtxid from the failed call above, so it is not compared here.
    EXPECT_TRUE(EphemeralSpendsCheck({parent, both}, DUST_RATE, pool, ok, offender));
}

TEST_F(EphemeralDust, InputsFromSeveralParentsInAnyOrder)
{
    // Two mempool parents and one package parent, each with two dust
    // outputs; the child's inputs name the parents repeatedly and out of
    // order.
    const auto first{Tx({ConfirmedOutpoint(1)}, {0, 0, FAT})};
    const auto second{Tx({ConfirmedOutpoint(2)}, {0, FAT, 0})};
    const auto third{Tx({ConfirmedOutpoint(3)}, {FAT, 0, 0})};
    AddToPool(pool, first, 0);
    AddToPool(pool, second, 0);
    struct Case
    {
        std::vector<COutPoint> inputs;
        bool passes;
    };
    // Dust sits at outputs 0 and 1 of first, 0 and 2 of second, 1 and 2 of third. The two passing
    // cases name all six, the second of them along with two large outputs. The third case lacks
    // output 0 of second; the last has six inputs too, but spends the large output 0 of third in
    // place of its dust output 1.
    const std::vector<Case> cases{
        {{Out(second, 2), Out(first, 1), Out(third, 2), Out(second, 0), Out(first, 0), Out(third, 1)}, true},
        {{Out(first, 2), Out(second, 2), Out(first, 1), Out(third, 1), Out(second, 0), Out(first, 0),
          Out(third, 2)},
         true},
        {{Out(second, 2), Out(first, 1), Out(third, 2), Out(first, 0), Out(third, 1)}, false},
        {{Out(first, 1), Out(first, 0), Out(second, 0), Out(second, 2), Out(third, 0), Out(third, 2)}, false},
    };
    for (const Case& c : cases) {
        const auto child{Tx(c.inputs, {FAT})};
        TxValidationState state;
        Wtxid offender;
        EXPECT_EQ(EphemeralSpendsCheck({third, child}, DUST_RATE, pool, state, offender), c.passes);
        if (c.passes) {
            EXPECT_TRUE(state.IsValid());
            EXPECT_TRUE(offender.IsNull());
        } else {
            EXPECT_EQ(state.GetRejectReason(), "missing-ephemeral-spends");
            EXPECT_EQ(state.GetDebugMessage(), DidNotSpend(child));
            EXPECT_EQ(offender, child->GetWitnessHash());
        }
    }
}

TEST_F(EphemeralDust, ConfirmedOrMissingParentsHoldNoDust)
{
    // The parent is neither in the package nor in the mempool.
    const auto parent{Tx({ConfirmedOutpoint(1)}, {0, FAT})};
    // Leaves the dust output 0 unspent, which would fail if the parent could be found.
    const auto child{Tx({Out(parent, 1)}, {FAT / 2})};
    TxValidationState state;
    Wtxid offender;
    EXPECT_TRUE(EphemeralSpendsCheck({child}, DUST_RATE, pool, state, offender));
    EXPECT_TRUE(state.IsValid());
}

TEST_F(EphemeralDust, NullPackageEntryFailsClosed)
{
    const auto parent{Tx({ConfirmedOutpoint(1)}, {0, FAT})};
    AddToPool(pool, parent, 0);
    // This child leaves dust unspent and comes first in the package, so on its own it would be the
    // offender. The wtxid stays null all the same: the null entry fails the whole package before a
    // child is blamed.
    const auto child{Tx({Out(parent, 1)}, {FAT / 2})};
    TxValidationState state;
    Wtxid offender;
    EXPECT_FALSE(EphemeralSpendsCheck({child, nullptr}, DUST_RATE, pool, state, offender));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetRejectReason(), "missing-ephemeral-spends");
    EXPECT_TRUE(offender.IsNull());
}

} // namespace
