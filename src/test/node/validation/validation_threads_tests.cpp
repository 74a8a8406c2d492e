/*
 * Checks how option values become thread counts, then runs real script checks through a queue with
 * worker threads. The queue test builds one transaction, hands its inputs over as separate checks,
 * and reads the combined outcome from the control object, with the same queue serving several
 * rounds.
 */
#include <node/validation/checkqueue_control.h>
#include <node/validation/validation_threads.h>

#include <consensus/script/script.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

//! A transaction of `inputs` inputs; the spent outputs are chosen per test.
CTransaction Spender(size_t inputs)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i)
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0}, CScript{});
    tx.vout.emplace_back(1, CScript{} << OP_1);
    return CTransaction{tx};
}

TEST(ValidationThreads, CountsFromTheirOptions)
{
    struct Case
    {
        int64_t par;
        int cores;
        int workers;
    };
    // Zero and negative values are relative to the cores: -2 on 8 cores gives 8 - 2 - 1 = 5
    // workers, while -12 falls below zero and gives 0.
    for (const Case& c : std::vector<Case>{
             {1, 8, 0},
             {2, 8, 1},
             {4, 8, 3},
             {16, 8, 15},
             {40, 8, 15}, // n gives n - 1, at most 15
             {0, 8, 7},
             {-2, 8, 5},
             {0, 1, 0},
             {-12, 8, 0},
             {0, 64, 15}, // cores added first
         }) {
        EXPECT_EQ(ScriptCheckWorkerCount(c.par, c.cores), c.workers) << c.par << " " << c.cores;
    }

    EXPECT_EQ(*PrevoutFetchThreadCount(0), 0);
    EXPECT_EQ(*PrevoutFetchThreadCount(8), 8);
    EXPECT_EQ(*PrevoutFetchThreadCount(16), 16);
    EXPECT_EQ(*PrevoutFetchThreadCount(40), 16);
    // A negative count is an error here, not an offset from the cores as it is for script checks.
    const auto refused{PrevoutFetchThreadCount(-1)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        util::ResultErrorMessage(refused).untranslated,
        "-prevoutfetchthreads must be non-negative (got -1). Use 0 to disable parallel input fetching.");
}

TEST(ScriptCheckQueue, RealScriptChecksReportTheirFirstFailure)
{
    ValidationCache cache{1 << 20, 1 << 20};
    ScriptCheckQueue queue{SCRIPT_CHECK_BATCH_LIMIT, 3};
    const CTransaction tx{Spender(300)};
    PrecomputedTransactionData txdata;
    // The passing round after the failing one shows that a failure does not carry over into the
    // next use of the queue.
    for (const bool with_failure : {false, true, false}) {
        CheckQueueControl control{queue};
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            // Input 150 spends an output that only OP_0 guards when a failure is wanted.
            const bool fails{with_failure && i == 150};
            std::vector<CScriptCheck> checks;
            // With an empty input script, OP_1 leaves true on the stack and OP_0 leaves false.
            // Neither checks a signature.
            checks.emplace_back(CTxOut{1000, fails ? CScript{} << OP_0 : CScript{} << OP_1}, tx,
                                cache.m_signature_cache, i, SCRIPT_VERIFY_NONE, false, &txdata);
            control.Enqueue(std::move(checks));
        }
        const auto outcome{control.Complete()};
        if (!with_failure) {
            EXPECT_FALSE(outcome.has_value());
            continue;
        }
        // Only input 150 can fail, so the reported error is the same whichever thread runs it.
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->first, SERR_FALSE_RESULT);
        EXPECT_NE(outcome->second.find("input 150 of "), std::string::npos) << outcome->second;
    }
}

} // namespace
