/*
 * Tests block submission, the upkeep of a block's coinbase and witness commitment, and the wait
 * while the best header is ahead of the tip. The base fixture starts a regtest node on mock time
 * and extends its chain by two blocks; Submit passes in a copy of a block and returns what came
 * back. The derived fixture adds a mock steady clock and its own notifications object, runs the
 * wait on a second thread and follows it through its log lines. Those tests start a waiter, see
 * its round begin, and only then move the clock or interrupt it.
 */
#include <node/mining/block_submission.h>

#include <common/chainparams/chainparams.h>
#include <consensus/rules/merkle.h>
#include <consensus/rules/witness_commitment.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mining/block_assembler.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>
#include <util/base/check.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_chainstate::AnyoneScript;
using test_chainstate::Node;
using namespace std::chrono_literals;

class BlockSubmissionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetMockTime(std::chrono::seconds{1900000000});
        StartNode(&m_signals);
    }
    void TearDown() override
    {
        // The node goes first, while its mock clocks are still in place. The steady clock is reset
        // here for the derived fixture, which has no TearDown of its own.
        m_node.reset();
        MockableSteadyClock::ResetMockTime();
        SetMockTime(std::chrono::seconds{0});
    }
    void StartNode(ValidationSignals* signals)
    {
        m_node.reset();
        test_chainstate::NodeSettings settings;
        settings.signals = signals;
        settings.check_block_index = 0;
        // The counter gives each node its own directory, so a restarted node does not find the
        // chain of the one before.
        m_node = std::make_unique<Node>(fs::path{m_dir.Path()} / ("node" + std::to_string(++m_nodes)),
                                        *m_params, settings);
        const auto [status, message]{m_node->Load()};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        m_node->Extend(2);
    }

    struct Outcome
    {
        bool result;
        std::string reason;
        std::string debug;
    };
    Outcome Submit(const CBlock& block)
    {
        // The strings start with stale text, so an empty one in a test means that SubmitBlock
        // cleared it, not that it left it alone.
        Outcome out{false, "stale", "stale"};
        out.result = node::SubmitBlock(*m_node->chainman, std::make_shared<const CBlock>(block), out.reason,
                                       out.debug);
        return out;
    }

    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    ValidationSignals m_signals{std::make_unique<test_mempool::ManualTaskRunner>()};
    // Must stay declared below the signals, parameters and directory: members are destroyed in
    // reverse order, so the node goes before what it was built with.
    std::unique_ptr<Node> m_node;
    int m_nodes{0};
};

TEST_F(BlockSubmissionTest, OutcomesOfSubmittedBlocks)
{
    CBlockIndex* const parent{m_node->Tip()};
    const CBlock good{m_node->Make(*parent)};
    // A sibling at the same height arrives second: stored, never checked.
    const CBlock sibling{m_node->Make(*parent, /*extra=*/1)};
    // A coinbase that pays one pellion too much fails when connected.
    const CBlock greedy{m_node->Make(*parent, /*extra=*/-1)};
    BlockValidationState greedy_state;
    {
        MainLock lock{cs_main};
        // greedy has to be judged now, while its parent is still the tip; once good is accepted it
        // no longer extends the tip.
        greedy_state = TestBlockValidity(m_node->Current(), greedy, false, false);
    }
    ASSERT_TRUE(greedy_state.IsInvalid());
    // A wrong merkle root fails before the block is stored.
    CBlock mangled{m_node->Make(*parent, /*extra=*/2)};
    mangled.hashMerkleRoot = uint256::ONE;

    const Outcome accepted{Submit(good)};
    EXPECT_TRUE(accepted.result);
    EXPECT_EQ(accepted.reason, "");
    EXPECT_EQ(accepted.debug, "");
    EXPECT_EQ(m_node->Tip()->GetBlockHash(), good.GetHash());

    const Outcome duplicate{Submit(good)};
    EXPECT_FALSE(duplicate.result);
    EXPECT_EQ(duplicate.reason, "duplicate");
    EXPECT_EQ(duplicate.debug, "");

    // Equal work does not displace the tip that came first. The sibling is not connected, so there
    // is no verdict to report, neither valid nor invalid.
    const Outcome inconclusive{Submit(sibling)};
    EXPECT_FALSE(inconclusive.result);
    EXPECT_EQ(inconclusive.reason, "inconclusive");
    EXPECT_EQ(inconclusive.debug, "");
    EXPECT_EQ(m_node->Tip()->GetBlockHash(), good.GetHash());

    const Outcome bad_root{Submit(mangled)};
    EXPECT_FALSE(bad_root.result);
    EXPECT_EQ(bad_root.reason, "bad-txnmrklroot");

    // The greedy block on top of the tip's parent loses to the tip too; on
    // the tip itself it is connected and rejected.
    const CBlock greedy_on_tip{m_node->Make(*m_node->Tip(), /*extra=*/-1)};
    BlockValidationState expected;
    {
        MainLock lock{cs_main};
        // The expected verdict is computed apart from the submission, and before it, so that
        // reason and debug text can be compared with an independent result.
        expected = TestBlockValidity(m_node->Current(), greedy_on_tip, false, false);
    }
    const Outcome invalid{Submit(greedy_on_tip)};
    EXPECT_FALSE(invalid.result);
    EXPECT_EQ(invalid.reason, expected.GetRejectReason());
    EXPECT_EQ(invalid.reason, "bad-cb-amount");
    EXPECT_EQ(invalid.debug, expected.GetDebugMessage());
    EXPECT_EQ(m_node->Tip()->GetBlockHash(), good.GetHash());
}

TEST_F(BlockSubmissionTest, AManagerWithoutSignalsIsAnInternalError)
{
    StartNode(nullptr);
    std::string reason{"x"};
    std::string debug{"y"};
    try {
        node::SubmitBlock(*m_node->chainman, std::make_shared<const CBlock>(m_node->Make(*m_node->Tip())),
                          reason, debug);
        ADD_FAILURE() << "no exception";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("chainman.m_options.signals"), std::string::npos) << e.what();
    }
    // Both strings are emptied before the check that throws, so the caller's old text is gone even
    // on this path.
    EXPECT_EQ(reason, "");
    EXPECT_EQ(debug, "");
}

TEST_F(BlockSubmissionTest, SolutionAndCommitmentUpkeep)
{
    BlockAssemblyOptions options;
    options.test_block_validity = false;
    auto tmpl{node::BlockAssembler{m_node->Current(), nullptr, options}.CreateNewBlock()};
    CBlock block{tmpl->block};
    ASSERT_EQ(block.vtx.size(), 1u);

    // Transactions added after assembly: the commitment is renewed.
    block.vtx.push_back(test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(1)}, 1));
    // Witness data makes this transaction's witness hash differ from its txid, so a commitment
    // computed from txids would not match.
    CMutableTransaction witness_tx{*test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(2)}, 1)};
    witness_tx.vin[0].scriptWitness.stack = {{0x01, 0x02}};
    block.vtx.push_back(MakeTransactionRef(std::move(witness_tx)));
    CBlock expected{block};
    test_block::AddWitnessCommitment(expected);
    node::RebuildWitnessCommitment(block, *m_node->chainman);
    EXPECT_EQ(block.vtx[0]->vout, expected.vtx[0]->vout);
    // Still two outputs: the old commitment was replaced. Had it been kept, there would be a
    // third.
    EXPECT_EQ(block.vtx[0]->vout.size(), 2u);
    EXPECT_EQ(GetWitnessCommitmentIndex(block), 1);
    EXPECT_NE(block.vtx[0]->vout[1], tmpl->block.vtx[0]->vout[1]);
    EXPECT_EQ(block.hashMerkleRoot, ComputeBlockTxMerkleRoot(block));

    CBlock empty;
    EXPECT_THROW(node::RebuildWitnessCommitment(empty, *m_node->chainman), std::out_of_range);

    // A solution replaces the coinbase and keeps the other transactions.
    CMutableTransaction own_coinbase{*block.vtx[0]};
    own_coinbase.vin[0].scriptSig << OP_5;
    const CTransactionRef coinbase{MakeTransactionRef(std::move(own_coinbase))};
    // Stands for a block that was checked earlier. The flags cache results for the old contents,
    // so the solution has to clear them, or later checks of the changed block could be skipped.
    block.checked = block.checked_merkle_root = block.checked_witness_commitment = true;
    node::ApplyBlockSolution(block, coinbase, 0x20000004, 1900000123, 77);
    ASSERT_EQ(block.vtx.size(), 3u);
    EXPECT_EQ(block.vtx[0], coinbase);
    EXPECT_EQ(block.vtx[1], expected.vtx[1]);
    EXPECT_EQ(block.nVersion, 0x20000004);
    EXPECT_EQ(block.nTime, 1900000123u);
    EXPECT_EQ(block.nNonce, 77u);
    EXPECT_EQ(block.hashMerkleRoot, ComputeBlockTxMerkleRoot(block));
    EXPECT_FALSE(block.checked || block.checked_merkle_root || block.checked_witness_commitment);

    // With no coinbase to replace, the solution's coinbase becomes the first transaction. The
    // merkle root of a single transaction is its txid.
    node::ApplyBlockSolution(empty, coinbase, 1, 2, 3);
    ASSERT_EQ(empty.vtx.size(), 1u);
    EXPECT_EQ(empty.vtx[0], coinbase);
    EXPECT_EQ(empty.hashMerkleRoot, coinbase->GetHash().ToUint256());
}

/** The header-lead wait against a chain whose best header is ahead. */
class HeaderLeadTest : public BlockSubmissionTest
{
protected:
    void SetUp() override
    {
        // The base builds the node, so it runs first. The log category has to be on before a
        // waiter starts, as the tests see rounds begin through the log.
        BlockSubmissionTest::SetUp();
        GetGlobalLogger().EnableCategory(KzLog::VALIDATION);
        MockableSteadyClock::SetMockTime(std::chrono::milliseconds{START});
    }

    //! Stores `count` blocks on the tip without connecting them.
    std::vector<CBlockIndex*> Lead(int count)
    {
        std::vector<CBlockIndex*> out;
        const CBlockIndex* prev{m_node->Tip()};
        for (int i = 0; i < count; ++i) {
            BlockValidationState state;
            CBlockIndex* index{m_node->Accept(m_node->Make(*prev), state)};
            EXPECT_NE(index, nullptr) << state.Describe();
            out.push_back(index);
            prev = index;
        }
        return out;
    }

    //! Starts a waiter and returns once it has taken its first deadline
    //! from the clock, so that moving the clock cannot come too early.
    std::future<bool> StartWait()
    {
        // Counted before the launch, because the log may already hold rounds of earlier waiters;
        // the next one belongs to this waiter.
        const size_t rounds{RoundsStarted()};
        // The future of std::async blocks in its destructor until the thread ends, so a test has
        // to bring its waiter to an end. The tip is read on that thread before the first round is
        // logged, and so before the test goes on to change it.
        auto future{std::async(std::launch::async, [this] {
            return node::WaitOutHeaderLead(*m_node->chainman, m_notifications, m_node->Tip()->GetBlockHash(),
                                           m_interrupt);
        })};
        EXPECT_TRUE(WaitForRounds(rounds + 1));
        return future;
    }

    //! The rounds the waiters began: each logs its line after it read the
    //! clock for the round's deadline.
    size_t RoundsStarted() const
    {
        const auto lines{m_log.Lines()};
        return static_cast<size_t>(std::ranges::count_if(
            lines, [](const std::string& line) { return line.find(ROUND_LINE) != std::string::npos; }));
    }
    bool WaitForRounds(size_t count) const
    {
        // Real time, as the mock clock stands still. The limit turns a lost waiter into a failure
        // instead of a hang.
        const auto deadline{std::chrono::steady_clock::now() + 10s};
        while (RoundsStarted() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    //! Moves the mock steady clock to START + `ms` and wakes the waiter.
    void AdvanceTo(int64_t ms)
    {
        // The time counts from START, not from the previous call. The clock moves first, so a
        // woken waiter reads the new time. Taking the mutex before notifying means that the waiter
        // is either asleep and gets the signal, or has yet to check the clock under the mutex and
        // sees the new time without it.
        MockableSteadyClock::SetMockTime(std::chrono::milliseconds{START + ms});
        std::lock_guard lock{m_notifications.m_tip_block_mutex};
        m_notifications.m_tip_block_cv.notify_all();
    }

    static bool StillWaiting(std::future<bool>& future)
    {
        return future.wait_for(150ms) == std::future_status::timeout;
    }
    static bool Returned(std::future<bool>& future)
    {
        return future.wait_for(10s) == std::future_status::ready;
    }

    static constexpr int64_t START{5'000'000};
    // Has to stay part of the message that the wait logs for each round; otherwise no round is
    // counted and StartWait times out.
    static constexpr const char* ROUND_LINE{"Best header leads the tip by"};
    LogCapture m_log;
    std::atomic<int> m_exit_status{0};
    node::Warnings m_warnings;
    node::KernelNotifications m_notifications{[] { return true; }, m_exit_status, m_warnings};
    // Guarded by m_tip_block_mutex while a waiter runs. The waiter sets it back to false when it
    // acts on it.
    bool m_interrupt{false};
};

TEST_F(HeaderLeadTest, NoLeadGoesAheadAtOnce)
{
    EXPECT_FALSE(m_node->chainman->BestHeaderLead());
    // Called on the test's own thread: with the mock clock frozen a wait would not run out, so the
    // return itself shows that there was none.
    EXPECT_TRUE(node::WaitOutHeaderLead(*m_node->chainman, m_notifications, m_node->Tip()->GetBlockHash(),
                                        m_interrupt));
}

TEST_F(HeaderLeadTest, ARoundLastsTheLeadInSecondsClampedToThreeAndTwenty)
{
    // One header ahead would give 1 second, raised to 3; fifty would give 50, cut to 20. Trying
    // round_ms - 1 and then round_ms pins the deadline to the millisecond. The clock goes back to
    // START for each case, since the one before moved it.
    for (const auto& [lead, round_ms] : std::vector<std::pair<int, int64_t>>{{1, 3000}, {50, 20000}}) {
        StartNode(&m_signals);
        MockableSteadyClock::SetMockTime(std::chrono::milliseconds{START});
        Lead(lead);
        ASSERT_EQ(m_node->chainman->BestHeaderLead(), lead);
        auto future{StartWait()};
        AdvanceTo(round_ms - 1);
        EXPECT_TRUE(StillWaiting(future)) << lead;
        AdvanceTo(round_ms);
        ASSERT_TRUE(Returned(future)) << lead;
        EXPECT_TRUE(future.get());
    }
}

TEST_F(HeaderLeadTest, ANewTipStartsANewRound)
{
    const std::vector<CBlockIndex*> ahead{Lead(2)};
    auto future{StartWait()};
    AdvanceTo(1000);
    // This cuts the lead from 2 to 1. The waiter listens to the fixture's m_notifications, which
    // was not given to the node, so the new tip is announced by hand through blockTip.
    ASSERT_TRUE(m_node->ConnectTip(ahead[0]));
    ASSERT_EQ(m_node->chainman->BestHeaderLead(), 1);
    // Read before blockTip, or the new round might already be in the count and the wait below
    // would look for one too many.
    const size_t rounds{RoundsStarted()};
    m_notifications.blockTip(kernel::SynchronizationState::POST_INIT, *ahead[0], 1.0);
    // The waiter takes the new round's deadline from the clock.
    ASSERT_TRUE(WaitForRounds(rounds + 1));
    // The first round would have ended at 3 seconds; the new one ends at 4.
    AdvanceTo(3500);
    EXPECT_TRUE(StillWaiting(future));
    // A lead of 1 is clamped to 3 seconds, counted from the clock at 1000 ms: 1000 + 3000 = 4000.
    AdvanceTo(4000);
    ASSERT_TRUE(Returned(future));
    EXPECT_TRUE(future.get());
}

TEST_F(HeaderLeadTest, InterruptionsEndTheWaitWithFalse)
{
    Lead(1);
    auto future{StartWait()};
    {
        std::lock_guard lock{m_notifications.m_tip_block_mutex};
        m_interrupt = true;
        m_notifications.m_tip_block_cv.notify_all();
    }
    ASSERT_TRUE(Returned(future));
    EXPECT_FALSE(future.get());
    EXPECT_FALSE(m_interrupt);

    // The node's own interrupt, with the mock clock frozen.
    auto second{StartWait()};
    m_node->interrupt.Raise();
    // Leaves the clock at START and just wakes the waiter, so the false result cannot come from a
    // deadline.
    AdvanceTo(0);
    ASSERT_TRUE(Returned(second));
    EXPECT_FALSE(second.get());
}

} // namespace
