/*
 * Drives hand-built transactions and packages through mempool acceptance and checks three things:
 * the verdict, the fee figures reported with it, and what the pool holds afterwards. Single
 * submissions return one result; packages return an overall state plus a map of results keyed by
 * witness hash. Announcements travel through a queue, so a test drains it before reading its
 * recorder. Independent transactions within a test spend different funding coins, which keeps them
 * from conflicting by accident. The boundary numbers rest on a 71 vB spend and a relay rate of 100
 * per 1000 vB; changing either shifts them.
 */
#include <node/validation/mempool_accept.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/mempool_persist.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/mempool_accept_fixture.h>
#include <util/threads/signalinterrupt.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace test_accept;

/** Records the transactions announced as added, with their sequences. */
class AddedRecorder final : public CValidationInterface
{
public:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override
    {
        // The two vectors grow together, so index i in both describes the same announcement, and
        // their order is the order of arrival.
        added.emplace_back(info.m_tx->GetHash(), sequence);
        from_package.push_back(info.m_from_package);
    }
    std::vector<std::pair<Txid, uint64_t>> added;
    std::vector<bool> from_package;
};

class MempoolAcceptTest : public MempoolAcceptFixture
{
};

TEST_F(MempoolAcceptTest, AcceptedTransactionEntersWithItsFeeAndIsAnnounced)
{
    AddedRecorder recorder;
    // Registered by raw pointer to a local object, so it has to be removed again before the test
    // body ends.
    m_signals.RegisterValidationInterface(&recorder);
    const CTransactionRef tx{Spend({m_funding[0]}, 1000)};
    // Taken before both submissions: the trial run must leave this value alone, and the real one
    // must announce exactly this value and then advance the counter by one.
    const uint64_t sequence{m_pool->CurrentSequence()};

    const MempoolAcceptResult test{Accept(tx, /*test_accept=*/true)};
    ASSERT_EQ(test.m_result_type, ResultType::VALID) << test.m_state.Describe();
    EXPECT_FALSE(m_pool->exists(tx->GetHash()));
    EXPECT_EQ(m_pool->CurrentSequence(), sequence);

    const MempoolAcceptResult result{Accept(tx)};
    ASSERT_EQ(result.m_result_type, ResultType::VALID) << result.m_state.Describe();
    EXPECT_TRUE(m_pool->exists(tx->GetHash()));
    EXPECT_EQ(*result.m_base_fee, 1000);
    EXPECT_EQ(*result.m_vsize, m_pool->GetEntry(tx->GetHash())->GetTxSize());
    // With no package involved, the effective rate is simply the transaction's own fee over its
    // own virtual size, and the list of fee-sharing wtxids holds just itself.
    EXPECT_EQ(*result.m_effective_rate, CFeeRate(1000, static_cast<int32_t>(*result.m_vsize)));
    EXPECT_EQ(*result.m_fee_wtxids, std::vector<Wtxid>{tx->GetWitnessHash()});
    // Callbacks are queued rather than run inside Accept; without draining, the recorder could
    // still be empty here.
    m_signals.DrainValidationInterfaceQueue();
    ASSERT_EQ(recorder.added.size(), 1U);
    EXPECT_EQ(recorder.added[0].first, tx->GetHash());
    EXPECT_EQ(recorder.added[0].second, sequence);
    EXPECT_EQ(m_pool->CurrentSequence(), sequence + 1);
    m_signals.RemoveValidationInterface(&recorder);
}

// Runs a table of submissions that must each fail with an exact code and reason, then submits the
// nearest passing neighbour of three of them, so that a limit shifted by one step shows up on one
// side or the other.
TEST_F(MempoolAcceptTest, PreCheckRejectionsCarryTheirReasonAndCode)
{
    const CTransactionRef in_pool{Spend({m_funding[1]}, 1000)};
    ASSERT_EQ(Accept(in_pool).m_result_type, ResultType::VALID);

    CMutableTransaction coinbase;
    // A sole input with the null outpoint is what marks a transaction as a coinbase.
    coinbase.vin.emplace_back(COutPoint{});
    // Two one-byte opcodes reach the two-byte consensus minimum for a coinbase script, so the case
    // fails for being a coinbase and not for its script length.
    coinbase.vin[0].scriptSig = CScript{} << OP_1 << OP_1;
    coinbase.vout.emplace_back(1000, AnyoneScript());

    // 60 bytes plus the output script: 4 bytes make 64, 5 make 65.
    const auto sized{[&](size_t script_bytes, const SpendableCoin& coin) {
        CMutableTransaction tx;
        tx.version = 2;
        // The 60 bytes are version 4, input count 1, outpoint 36, empty script length 1, sequence
        // 4, output count 1, value 8, output script length 1 and lock time 4.
        tx.vin.emplace_back(coin.outpoint, CScript{}, CTxIn::SEQUENCE_FINAL);
        CScript script;
        for (size_t i = 0; i < script_bytes; ++i)
            script << OP_1;
        tx.vout.emplace_back(coin.value - 1000, script);
        return MakeTransactionRef(std::move(tx));
    }};

    // Cases that spend a real coin each take a different one, so none fails by conflicting with
    // another. For the lock time case, a transaction is final only when its lock time is below the
    // next block's height: with a tip at 100, 101 is not below 101 and fails, while 100 passes.
    // The missing input uses index 7, which keeps it distinct from the null outpoint of a
    // coinbase.
    const std::vector<RejectionCase> cases{
        {"coinbase", MakeTransactionRef(coinbase), TxValidationResult::TX_CONSENSUS, "coinbase"},
        {"64 bytes", sized(4, m_funding[2]), TxValidationResult::TX_NONSTANDARD, "tx-size-small"},
        {"lock time at next height", Spend({m_funding[3]}, 1000, 2, 2, TipHeight() + 1),
         TxValidationResult::TX_NOT_FINAL, "non-final"},
        {"same wtxid", in_pool, TxValidationResult::TX_DUPLICATE, "txn-already-in-mempool"},
        {"missing input", Spend({{COutPoint{Txid{}, 7}, 5000}}, 1000), TxValidationResult::TX_INPUTS_MISSING,
         "bad-txns-inputs-missingorspent"},
        {"confirmed already", m_confirmed.back(), TxValidationResult::TX_DUPLICATE, "txn-already-known"},
        {"below relay fee", Spend({m_funding[4]}, 7), TxValidationResult::TX_FEE_RETRYABLE,
         "min relay fee not met"},
    };
    for (const RejectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRejected(Accept(c.tx), c.code, c.reason);
        // The duplicate case is the exception: its transaction was accepted at the start and is
        // rightly still in the pool.
        EXPECT_FALSE(m_pool->exists(c.tx->GetWitnessHash()) && c.tx != in_pool);
    }
    // The boundaries pass: 65 bytes, a lock time at the tip's height, and a
    // fee of exactly the relay rate for 71 vB (7.1 at 100 per 1000 vB,
    // rounded up to 8).
    EXPECT_EQ(Accept(sized(5, m_funding[5])).m_result_type, ResultType::VALID);
    EXPECT_EQ(Accept(Spend({m_funding[6]}, 1000, 2, 2, TipHeight())).m_result_type, ResultType::VALID);
    const CTransactionRef at_rate{Spend({m_funding[7]}, 8)};
    // Pins the size the fee of 8 was worked out for. There is no witness, so the legacy size
    // equals the virtual size.
    ASSERT_EQ(GetSerializeSize(TX_FORM_LEGACY(*at_rate)), 71U);
    EXPECT_EQ(Accept(at_rate).m_result_type, ResultType::VALID);
}

TEST_F(MempoolAcceptTest, FeeFailuresReportTheFeeAndTheRequiredFee)
{
    const MempoolAcceptResult result{Accept(Spend({m_funding[0]}, 7))};
    ExpectRejected(result, TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met");
    // The message gives the fee paid, then the fee required: 71 vB at 100 per 1000 vB is 7.1,
    // rounded up to 8.
    EXPECT_EQ(result.m_state.GetDebugMessage(), "7 < 8");
    ASSERT_TRUE(result.m_effective_rate.has_value());
    EXPECT_EQ(*result.m_effective_rate, CFeeRate(7, 71));
    ASSERT_TRUE(result.m_fee_wtxids.has_value());
    EXPECT_EQ(result.m_fee_wtxids->size(), 1U);
}

TEST_F(MempoolAcceptTest, BypassingLimitsSkipsTheFeeFloorAndUsesSequenceZero)
{
    // The same zero-fee transaction is submitted twice, so the bypass flag alone explains the
    // different outcome.
    const CTransactionRef tx{Spend({m_funding[0]}, 0)};
    ExpectRejected(Accept(tx), TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met");
    ASSERT_EQ(Accept(tx, false, /*bypass=*/true).m_result_type, ResultType::VALID);
    LockGuard lock{m_pool->m_mutex};
    // An ordinary acceptance uses the pool's running sequence; one that bypasses the limits stores
    // zero instead.
    EXPECT_EQ(m_pool->GetEntry(tx->GetHash())->GetSequence(), 0U);
}

TEST_F(MempoolAcceptTest, ReplacementFeeRuleHoldsAtEqualityAndFailsOneBelow)
{
    const CTransactionRef original{Spend({m_funding[0]}, 1000)};
    ASSERT_EQ(Accept(original).m_result_type, ResultType::VALID);
    // The same shape pays the original fee plus the incremental relay fee
    // (100 per 1000 vB) for its own 71 vB, rounded as the fee rule does.
    const CAmount needed{1000 + CFeeRate{100}.FeeForSize(71)};
    const CTransactionRef short_one{Spend({m_funding[0]}, needed - 1, 2, 2, 1)};
    const MempoolAcceptResult low{Accept(short_one)};
    ExpectRejected(low, TxValidationResult::TX_FEE_RETRYABLE, "insufficient fee");
    EXPECT_TRUE(m_pool->exists(original->GetHash()));

    const CTransactionRef exact{Spend({m_funding[0]}, needed, 2, 2, 2)};
    const MempoolAcceptResult test{Accept(exact, /*test_accept=*/true)};
    ASSERT_EQ(test.m_result_type, ResultType::VALID) << test.m_state.Describe();
    // The trial passes the replacement rules but evicts nothing, so the list of replaced
    // transactions stays empty and the original remains.
    EXPECT_TRUE(test.m_replaced.empty());
    EXPECT_TRUE(m_pool->exists(original->GetHash()));

    const MempoolAcceptResult ok{Accept(exact)};
    ASSERT_EQ(ok.m_result_type, ResultType::VALID) << ok.m_state.Describe();
    ASSERT_EQ(ok.m_replaced.size(), 1U);
    EXPECT_EQ(ok.m_replaced.front()->GetHash(), original->GetHash());
    EXPECT_FALSE(m_pool->exists(original->GetHash()));
}

TEST_F(MempoolAcceptTest, SpendingWhatItReplacesIsAConsensusFailure)
{
    const CTransactionRef parent{Spend({m_funding[0], m_funding[1]}, 1000)};
    ASSERT_EQ(Accept(parent).m_result_type, ResultType::VALID);
    // Spends the parent's output and conflicts with the parent on funding 1.
    const CTransactionRef child{Spend({OutputOf(parent, 0), m_funding[1]}, 100000)};
    const MempoolAcceptResult result{Accept(child)};
    ExpectRejected(result, TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx");
    EXPECT_TRUE(m_pool->exists(parent->GetHash()));
}

TEST_F(MempoolAcceptTest, MempoolFullIsAFeeFailureAndTheEntryIsGone)
{
    // With a limit of zero, the pool is over its size as soon as one entry is added, so the new
    // transaction itself is trimmed. The later fee of 8 satisfies the plain relay floor for 71 vB,
    // which leaves the floor raised by that eviction as the reason it fails.
    MakePool(/*size_limit=*/0);
    const CTransactionRef tx{Spend({m_funding[0]}, 1000)};
    const MempoolAcceptResult result{Accept(tx)};
    ExpectRejected(result, TxValidationResult::TX_FEE_RETRYABLE, "mempool full");
    EXPECT_TRUE(result.m_effective_rate.has_value());
    EXPECT_FALSE(m_pool->exists(tx->GetHash()));
    // The eviction raised the floor: a cheap transaction now meets it no more.
    ExpectRejected(Accept(Spend({m_funding[1]}, 8)), TxValidationResult::TX_FEE_RETRYABLE,
                   "mempool min fee not met");
}

TEST_F(MempoolAcceptTest, ChildPaysForAParentThatFailsAlone)
{
    const CTransactionRef parent{Spend({m_funding[0]}, 0)};
    const CTransactionRef child{Spend({OutputOf(parent, 0)}, 5000)};
    // Both single submissions have to fail first; otherwise the package below would prove nothing
    // about the child paying for its parent.
    ExpectRejected(Accept(parent), TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met");
    ExpectRejected(Accept(child), TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");

    AddedRecorder recorder;
    m_signals.RegisterValidationInterface(&recorder);
    const PackageMempoolAcceptResult result{AcceptPackage({parent, child})};
    ASSERT_TRUE(result.m_state.IsValid()) << result.m_state.Describe();
    ASSERT_EQ(result.m_tx_results.size(), 2U);
    // The parent's zero fee and the child's 5000 are judged together over both sizes, 5000 over
    // 142 vB for two 71 vB spends, and both results carry this shared rate.
    const int64_t total_vsize{*result.m_tx_results.at(parent->GetWitnessHash()).m_vsize +
                              *result.m_tx_results.at(child->GetWitnessHash()).m_vsize};
    for (const CTransactionRef& tx : {parent, child}) {
        const MempoolAcceptResult& r{result.m_tx_results.at(tx->GetWitnessHash())};
        EXPECT_EQ(r.m_result_type, ResultType::VALID);
        EXPECT_EQ(*r.m_effective_rate, CFeeRate(5000, static_cast<int32_t>(total_vsize)));
        EXPECT_EQ(*r.m_fee_wtxids, (std::vector<Wtxid>{parent->GetWitnessHash(), child->GetWitnessHash()}));
        EXPECT_TRUE(m_pool->exists(tx->GetHash()));
    }
    m_signals.DrainValidationInterfaceQueue();
    ASSERT_EQ(recorder.added.size(), 2U);
    // The parent has to be announced first, since a listener could not otherwise resolve the
    // child's input.
    EXPECT_EQ(recorder.added[0].first, parent->GetHash());
    EXPECT_EQ(recorder.added[1].first, child->GetHash());
    EXPECT_TRUE(recorder.from_package[0] && recorder.from_package[1]);
    m_signals.RemoveValidationInterface(&recorder);

    // Submitted again, both are reported as already there.
    const PackageMempoolAcceptResult again{AcceptPackage({parent, child})};
    ASSERT_TRUE(again.m_state.IsValid());
    EXPECT_EQ(again.m_tx_results.at(parent->GetWitnessHash()).m_result_type, ResultType::MEMPOOL_ENTRY);
    EXPECT_EQ(*again.m_tx_results.at(parent->GetWitnessHash()).m_base_fee, 0);
}

TEST_F(MempoolAcceptTest, PackageFailuresAtTheBoundaries)
{
    const CTransactionRef parent{Spend({m_funding[0]}, 0)};
    // A fee of 10 would cover the child's own 71 vB, which needs 8, but not the pair: 142 vB needs
    // 14.2, rounded up to 15.
    const CTransactionRef cheap_child{Spend({OutputOf(parent, 0)}, 10)};
    const CTransactionRef unrelated{Spend({m_funding[1]}, 1000)};

    // Not parent and child: refused before anything is evaluated.
    const PackageMempoolAcceptResult shape{AcceptPackage({parent, unrelated})};
    EXPECT_EQ(shape.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY_FAIL);
    EXPECT_EQ(shape.m_state.GetRejectReason(), "package-not-child-with-parents");
    EXPECT_TRUE(shape.m_tx_results.empty());

    // A package rate below the floor: one fee failure, keyed by the child,
    // naming both transactions.
    const PackageMempoolAcceptResult low{AcceptPackage({parent, cheap_child})};
    EXPECT_EQ(low.m_state.GetResult(), PackageValidationResult::PACKAGE_TX_FAIL);
    EXPECT_EQ(low.m_state.GetRejectReason(), "transaction failed");
    const MempoolAcceptResult& fee_failure{low.m_tx_results.at(cheap_child->GetWitnessHash())};
    ExpectRejected(fee_failure, TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met");
    EXPECT_EQ(fee_failure.m_fee_wtxids->size(), 2U);
    EXPECT_FALSE(m_pool->exists(parent->GetHash()));

    // A caller's maximum fee rate below the child's own rate.
    const CTransactionRef rich_child{Spend({OutputOf(parent, 0)}, 100000)};
    // The cap is 1000 per 1000 vB, or 71 for this child, which pays 100000. The package clears the
    // fee floor easily, so only the cap can refuse it.
    const PackageMempoolAcceptResult capped{AcceptPackage({parent, rich_child}, false, CFeeRate{1000})};
    EXPECT_EQ(capped.m_state.GetRejectReason(), "transaction failed");
    ExpectRejected(capped.m_tx_results.at(rich_child->GetWitnessHash()), TxValidationResult::TX_MEMPOOL_RULE,
                   "max feerate exceeded");
    EXPECT_FALSE(m_pool->exists(rich_child->GetHash()));

    // A parent that fails alone for a reason fees cannot cure (it pays out
    // more than it spends) stops the package; the child was still tried
    // alone.
    const CTransactionRef bad_parent{Spend({m_funding[2]}, -1000)};
    const CTransactionRef orphan{Spend({OutputOf(bad_parent, 0)}, 5000)};
    const PackageMempoolAcceptResult stopped{AcceptPackage({bad_parent, orphan})};
    EXPECT_EQ(stopped.m_state.GetResult(), PackageValidationResult::PACKAGE_TX_FAIL);
    EXPECT_EQ(stopped.m_state.GetRejectReason(), "transaction failed");
    ExpectRejected(stopped.m_tx_results.at(bad_parent->GetWitnessHash()), TxValidationResult::TX_CONSENSUS,
                   "bad-txns-in-belowout");
    ExpectRejected(stopped.m_tx_results.at(orphan->GetWitnessHash()), TxValidationResult::TX_INPUTS_MISSING,
                   "bad-txns-inputs-missingorspent");
}

TEST_F(MempoolAcceptTest, PackageTestAcceptChangesNothingAndRefusesConflicts)
{
    const CTransactionRef parent{Spend({m_funding[0]}, 1000)};
    const CTransactionRef child{Spend({OutputOf(parent, 0)}, 1000)};
    const uint64_t sequence{m_pool->CurrentSequence()};
    const PackageMempoolAcceptResult test{AcceptPackage({parent, child}, /*test_accept=*/true)};
    ASSERT_TRUE(test.m_state.IsValid()) << test.m_state.Describe();
    EXPECT_EQ(test.m_tx_results.size(), 2U);
    EXPECT_EQ(m_pool->size(), 0U);
    EXPECT_EQ(m_pool->CurrentSequence(), sequence);

    ASSERT_EQ(Accept(parent).m_result_type, ResultType::VALID);
    // The fee of 50000 would be ample for a replacement, and a single trial submission may
    // replace. The refusal therefore comes from trying it as a package.
    const CTransactionRef conflict{Spend({m_funding[0]}, 50000, 2, 2, 9)};
    const PackageMempoolAcceptResult refused{AcceptPackage({conflict}, /*test_accept=*/true)};
    EXPECT_EQ(refused.m_state.GetResult(), PackageValidationResult::PACKAGE_TX_FAIL);
    ExpectRejected(refused.m_tx_results.at(conflict->GetWitnessHash()), TxValidationResult::TX_MEMPOOL_RULE,
                   "vip125-replacement-disallowed");
}

// Both children spend the same parent output; the second is no conflict because the first was
// refused and never entered the pool.
TEST_F(MempoolAcceptTest, VersionThreeChildIsLimitedToOneThousandVirtualBytes)
{
    const CTransactionRef parent{Spend({m_funding[0]}, 1000, 2, /*version=*/3)};
    ASSERT_EQ(Accept(parent).m_result_type, ResultType::VALID);
    // One input without a script and one output of `script_bytes` bytes
    // (a three-byte length from 253 on): 62 bytes plus the script.
    const auto child{[&](size_t script_bytes, uint32_t salt) {
        CMutableTransaction tx;
        tx.version = 3;
        // The input's final sequence disables the lock time, so the salt changes the transaction's
        // id without affecting when it can be mined.
        tx.nLockTime = salt;
        tx.vin.emplace_back(OutputOf(parent, 0).outpoint, CScript{}, CTxIn::SEQUENCE_FINAL);
        CScript script;
        for (size_t i = 0; i < script_bytes; ++i)
            script << OP_1;
        // Leaves a fee of 2000, well above the 100 or so that 1000 vB needs, so size is the only
        // limit in play.
        tx.vout.emplace_back(parent->vout[0].nValue - 2000, script);
        return MakeTransactionRef(std::move(tx));
    }};
    // 62 + 939 is 1001, one over the limit; 62 + 938 is exactly 1000 and passes.
    const CTransactionRef too_big{child(939, 1)};
    ASSERT_EQ(GetSerializeSize(TX_FORM_LEGACY(*too_big)), 1001U);
    const MempoolAcceptResult refused{Accept(too_big)};
    ExpectRejected(refused, TxValidationResult::TX_MEMPOOL_RULE, "TRUC-violation");
    EXPECT_FALSE(refused.m_state.GetDebugMessage().empty());
    const CTransactionRef fits{child(938, 2)};
    ASSERT_EQ(GetSerializeSize(TX_FORM_LEGACY(*fits)), 1000U);
    const MempoolAcceptResult accepted{Accept(fits)};
    EXPECT_EQ(accepted.m_result_type, ResultType::VALID) << accepted.m_state.Describe();
}

TEST_F(MempoolAcceptTest, SubmissionWithoutMempoolAnswersNoMempool)
{
    // Only the chainstate's pointer is cleared; the fixture still owns the pool, and the pointer
    // is put back at the end.
    m_node->Current().m_mempool = nullptr;
    MainLock lock{cs_main};
    const MempoolAcceptResult result{
        SubmitTransaction(*m_node->chainman, Spend({m_funding[0]}, 1000), false)};
    ExpectRejected(result, TxValidationResult::TX_MEMPOOL_ABSENT, "no-mempool");
    m_node->Current().m_mempool = m_pool.get();
}

TEST_F(MempoolAcceptTest, MempoolFileLoadsBackThroughAcceptance)
{
    const CTransactionRef parent{Spend({m_funding[0]}, 1000)};
    // Spending the parent's output makes load order matter: the child can be accepted only once
    // the parent is back in the pool.
    const CTransactionRef child{Spend({OutputOf(parent, 1)}, 1000)};
    ASSERT_EQ(Accept(parent).m_result_type, ResultType::VALID);
    ASSERT_EQ(Accept(child).m_result_type, ResultType::VALID);
    const fs::path path{fs::path{m_dir.Path()} / "mempool.dat"};
    ASSERT_TRUE(node::DumpMempool(*m_pool, path));

    // Swaps in an empty pool before the acceptor is built, so whatever is found afterwards came
    // from the file.
    MakePool();
    util::SignalInterrupt interrupt;
    ASSERT_TRUE(node::LoadMempool(*m_pool, path, MempoolLoadAcceptor(m_node->Current(), path), interrupt, {}));
    EXPECT_TRUE(m_pool->exists(parent->GetHash()));
    EXPECT_TRUE(m_pool->exists(child->GetHash()));
    EXPECT_EQ(m_pool->size(), 2U);
}

} // namespace
