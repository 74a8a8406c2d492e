#include <node/interfaces/mining.h>

#include <common/pow/pow.h>
#include <consensus/rules/merkle.h>
#include <node/init/create_interfaces.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/chain_interface_node.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_chainiface::InterfaceNode;

/** Real (not mockable) time since `start`. */
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

CAmount Fees(interfaces::BlockTemplate& block_template)
{
    const std::vector<CAmount> fees{block_template.getTransactionFees()};
    return std::accumulate(fees.begin(), fees.end(), CAmount{0});
}

/** A regtest node whose kernel notifications follow its chain, with the
 *  wall clock frozen shortly after the tip (so that the tip is fresh and
 *  only the waits' own steady clock moves). */
class MiningTest : public ::testing::Test
{
protected:
    explicit MiningTest(int blocks = 3, bool freeze = true) : m_node{{}, /*kernel_notifications=*/true}
    {
        m_node.Extend(blocks);
        if (freeze) FreezeAfterTip(60s);
        m_mining = interfaces::MakeMining(m_node.Context());
    }
    ~MiningTest() override
    {
        m_mining.reset();
        MockableSteadyClock::ResetMockTime();
        SetMockTime(0s);
    }

    void FreezeAfterTip(std::chrono::seconds offset)
    {
        SetMockTime(std::chrono::seconds{int64_t{m_node.Tip()->nTime}} + offset);
    }

    /** Grinds the template's block to its target and submits it. */
    bool Solve(interfaces::BlockTemplate& block_template, std::string& reason, std::string& debug,
               CBlock* solved = nullptr)
    {
        CBlock block{block_template.getBlockCopy()};
        // The template leaves the merkle root to the miner.
        block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, m_node.Context().chainman->GetConsensus())) {
            ++block.nNonce;
        }
        if (solved) *solved = block;
        return block_template.submitSolution(static_cast<uint32_t>(block.nVersion), block.nTime, block.nNonce,
                                             block.vtx.at(0), reason, debug);
    }

    /** Mines a block on the tip from another thread after `delay`. */
    std::future<uint256> MineLater(std::chrono::milliseconds delay)
    {
        return std::async(std::launch::async, [this, delay] {
            std::this_thread::sleep_for(delay);
            return m_node.Mine(*m_node.Tip())->GetBlockHash();
        });
    }

    void AddToMempool(const CTransactionRef& tx)
    {
        MainLock lock{cs_main};
        const MempoolAcceptResult result{SubmitTransaction(*m_node.Context().chainman, tx, false)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.Describe();
    }

    InterfaceNode m_node;
    std::unique_ptr<interfaces::Mining> m_mining;
};

TEST_F(MiningTest, SolvedTemplateAdvancesTheTipAndASecondSubmissionIsADuplicate)
{
    ASSERT_TRUE(m_mining);
    const std::optional<interfaces::BlockRef> before{m_mining->getTip()};
    ASSERT_TRUE(before);
    EXPECT_EQ(before->hash, m_node.Tip()->GetBlockHash());
    EXPECT_EQ(before->height, m_node.Tip()->nHeight);

    auto block_template{m_mining->makeBlockTemplate({}, /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    EXPECT_EQ(block_template->getHeader().hashPrevBlock, before->hash);

    std::string reason{"stale"}, debug{"stale"};
    CBlock solved;
    ASSERT_TRUE(Solve(*block_template, reason, debug, &solved)) << reason << " " << debug;
    EXPECT_EQ(reason, "");
    const std::optional<interfaces::BlockRef> after{m_mining->getTip()};
    ASSERT_TRUE(after);
    EXPECT_EQ(after->hash, solved.GetHash());
    EXPECT_EQ(after->height, before->height + 1);
    // The template now holds the solution.
    EXPECT_EQ(block_template->getBlockCopy().GetHash(), solved.GetHash());
    EXPECT_EQ(block_template->getHeader().nNonce, solved.nNonce);

    EXPECT_FALSE(block_template->submitSolution(static_cast<uint32_t>(solved.nVersion), solved.nTime,
                                                solved.nNonce, solved.vtx[0], reason, debug));
    EXPECT_EQ(reason, "duplicate");
    EXPECT_FALSE(m_mining->submitBlock(solved, reason, debug));
    EXPECT_EQ(reason, "duplicate");
    EXPECT_EQ(m_mining->getTip()->hash, solved.GetHash());
}

TEST_F(MiningTest, NullCoinbaseLeavesTheTemplateAsItWas)
{
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    const CBlock before{block_template->getBlockCopy()};
    std::string reason, debug;
    EXPECT_FALSE(block_template->submitSolution(1, before.nTime + 1, 7, nullptr, reason, debug));
    const CBlock after{block_template->getBlockCopy()};
    EXPECT_EQ(after.GetHash(), before.GetHash());
    EXPECT_EQ(after.vtx.size(), before.vtx.size());
    EXPECT_EQ(m_mining->getTip()->hash, m_node.Tip()->GetBlockHash());
}

TEST_F(MiningTest, TheOldSolutionCallIsRefused)
{
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    try {
        block_template->submitSolutionOld();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old submitSolution (@7) not supported. Please update your client!");
    }
}

TEST_F(MiningTest, TemplateOptionsFillFromTheNodeAndValidityChecksNameTheirReason)
{
    EXPECT_TRUE(m_mining->isNonMainChain());
    EXPECT_EQ(m_mining->getNodeContext(), &m_node.Context());

    // A coinbase-only template pays to the caller's script.
    BlockAssemblyOptions options;
    options.use_mempool = false;
    options.coinbase_output_script = CScript{} << OP_2;
    auto block_template{m_mining->makeBlockTemplate(options, false)};
    ASSERT_TRUE(block_template);
    CBlock block{block_template->getBlockCopy()};
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_EQ(block.vtx[0]->vout.at(0).scriptPubKey, options.coinbase_output_script);
    EXPECT_TRUE(block_template->getTransactionFees().empty());
    EXPECT_TRUE(block_template->getCoinbaseMerkleBranch().empty());

    std::string reason{"stale"}, debug{"stale"};
    EXPECT_TRUE(m_mining->validateBlockProposal(block, {.check_merkle_root = true, .check_pow = false},
                                                reason, debug));
    EXPECT_EQ(reason, "");
    EXPECT_EQ(debug, "");

    CBlock bad_root{block};
    bad_root.hashMerkleRoot = uint256::ONE;
    // A changed copy must not keep the check results cached for the original.
    bad_root.checked = bad_root.checked_merkle_root = bad_root.checked_witness_commitment = false;
    EXPECT_FALSE(m_mining->validateBlockProposal(bad_root, {.check_merkle_root = true, .check_pow = false},
                                                 reason, debug));
    EXPECT_EQ(reason, "bad-txnmrklroot");
    EXPECT_TRUE(m_mining->validateBlockProposal(bad_root, {.check_merkle_root = false, .check_pow = false},
                                                reason, debug));

    // Once the tip moved the proposal no longer builds on it.
    m_node.Mine(*m_node.Tip());
    EXPECT_FALSE(m_mining->validateBlockProposal(block, {.check_merkle_root = true, .check_pow = false},
                                                 reason, debug));
    EXPECT_EQ(reason, "inconclusive-not-best-prevblk");
}

TEST_F(MiningTest, TipWaitReturnsOnTimeoutEvenWithTheWallClockFrozen)
{
    const uint256 tip{m_node.Tip()->GetBlockHash()};
    for (const double timeout : {-5.0, 0.0}) {
        const auto start{std::chrono::steady_clock::now()};
        const auto result{m_mining->waitForTipChange(tip, timeout)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->hash, tip);
        EXPECT_LT(Since(start), 2000ms);
    }
    const auto start{std::chrono::steady_clock::now()};
    const auto result{m_mining->waitForTipChange(tip, 300)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hash, tip);
    EXPECT_GE(Since(start), 290ms);
    EXPECT_LT(Since(start), 10000ms);

    // Another hash than the tip's: the tip at once.
    const auto other{m_mining->waitForTipChange(uint256::ONE, 60000)};
    ASSERT_TRUE(other);
    EXPECT_EQ(other->hash, tip);
}

TEST_F(MiningTest, WaitsCountTheirTimeoutOnTheMockableSteadyClock)
{
    const uint256 tip{m_node.Tip()->GetBlockHash()};
    const std::chrono::milliseconds base{5'000'000};
    MockableSteadyClock::SetMockTime(base);
    auto tip_wait{std::async(std::launch::async, [&] { return m_mining->waitForTipChange(tip, 3'600'000); })};
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    auto template_wait{std::async(std::launch::async, [&] {
        return block_template->waitForNextTemplate({.timeout = 3'600'000, .fee_threshold = MAX_MONEY});
    })};
    // An hour of real time would pass before either ends by itself.
    EXPECT_EQ(tip_wait.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(template_wait.wait_for(10ms), std::future_status::timeout);
    MockableSteadyClock::SetMockTime(base + std::chrono::hours{1} + std::chrono::seconds{1});
    ASSERT_EQ(tip_wait.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(template_wait.wait_for(20s), std::future_status::ready);
    MockableSteadyClock::ResetMockTime();
    const auto result{tip_wait.get()};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hash, tip);
    EXPECT_FALSE(template_wait.get());
}

TEST_F(MiningTest, TipWaitSeesANewBlock)
{
    const uint256 tip{m_node.Tip()->GetBlockHash()};
    const int height{m_node.Tip()->nHeight};
    auto mined{MineLater(100ms)};
    const auto start{std::chrono::steady_clock::now()};
    const auto result{m_mining->waitForTipChange(tip, 60000)};
    const uint256 new_hash{mined.get()};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hash, new_hash);
    EXPECT_EQ(result->height, height + 1);
    EXPECT_LT(Since(start), 30000ms);
}

TEST_F(MiningTest, InterruptEndsOneTipWaitOnly)
{
    const uint256 tip{m_node.Tip()->GetBlockHash()};
    // Set before the wait: it returns nothing at once and clears the flag.
    m_mining->interruptWaits();
    auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(m_mining->waitForTipChange(tip, 60000));
    EXPECT_LT(Since(start), 10000ms);
    start = std::chrono::steady_clock::now();
    const auto normal{m_mining->waitForTipChange(tip, 200)};
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->hash, tip);
    EXPECT_GE(Since(start), 190ms);

    // Set from another thread during the wait.
    auto interrupter{std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(150ms);
        m_mining->interruptWaits();
    })};
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_mining->waitForTipChange(tip, 60000));
    interrupter.get();
    EXPECT_LT(Since(start), 30000ms);
}

TEST_F(MiningTest, ShutdownEndsTheTipWaitAndClearsAPendingInterrupt)
{
    const uint256 tip{m_node.Tip()->GetBlockHash()};
    m_mining->interruptWaits();
    m_node.TestNode().interrupt.Raise();
    EXPECT_FALSE(m_mining->waitForTipChange(tip, 60000));
    EXPECT_FALSE(m_mining->makeBlockTemplate({}, false));
    m_node.TestNode().interrupt.Reset();
    // The interrupt was used up by the first wait.
    const auto result{m_mining->waitForTipChange(tip, 100)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hash, tip);
}

TEST_F(MiningTest, NextTemplateWaitForATipChangeOnlyTimesOutWithoutAssembling)
{
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    node::BlockAssembler::last_block_weight.reset();
    node::BlockAssembler::last_block_tx_count.reset();
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(block_template->waitForNextTemplate({.timeout = 1500, .fee_threshold = MAX_MONEY}));
    EXPECT_GE(Since(start), 1490ms);
    EXPECT_LT(Since(start), 20000ms);
    MainLock lock{cs_main};
    EXPECT_FALSE(node::BlockAssembler::last_block_weight);
    EXPECT_FALSE(node::BlockAssembler::last_block_tx_count);
}

TEST_F(MiningTest, NextTemplateFollowsANewTip)
{
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    const uint256 old_prev{block_template->getHeader().hashPrevBlock};
    auto mined{MineLater(100ms)};
    auto next{block_template->waitForNextTemplate({.timeout = 60000, .fee_threshold = MAX_MONEY})};
    const uint256 new_tip{mined.get()};
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getHeader().hashPrevBlock, new_tip);
    // The first template is left alone.
    EXPECT_EQ(block_template->getHeader().hashPrevBlock, old_prev);
}

TEST_F(MiningTest, NextTemplateWaitEndsOnInterrupt)
{
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    block_template->interruptTemplateWait();
    auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(block_template->waitForNextTemplate({.timeout = 60000, .fee_threshold = MAX_MONEY}));
    EXPECT_LT(Since(start), 10000ms);

    auto interrupter{std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(150ms);
        block_template->interruptTemplateWait();
    })};
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(block_template->waitForNextTemplate({.timeout = 60000, .fee_threshold = 1}));
    interrupter.get();
    EXPECT_LT(Since(start), 30000ms);
}

TEST_F(MiningTest, OnAMinimumDifficultyNetworkAnOldTipCountsAsNew)
{
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    const uint256 tip{m_node.Tip()->GetBlockHash()};
    // 20 minutes exactly is not yet old.
    FreezeAfterTip(1200s);
    EXPECT_FALSE(block_template->waitForNextTemplate({.timeout = 200, .fee_threshold = MAX_MONEY}));
    FreezeAfterTip(1201s);
    const auto start{std::chrono::steady_clock::now()};
    auto next{block_template->waitForNextTemplate({.timeout = 60000, .fee_threshold = MAX_MONEY})};
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getHeader().hashPrevBlock, tip);
    EXPECT_LT(Since(start), 30000ms);
}

TEST_F(MiningTest, WaitingMakerReturnsOnceLoadedOrNothingOnShutdown)
{
    node::NodeContext& context{m_node.Context()};
    EXPECT_TRUE(interfaces::MakeMining(context, /*wait_loaded=*/false));

    context.notifications->setChainstateLoaded(false);
    auto loaded{std::async(std::launch::async, [&] { return interfaces::MakeMining(context, true); })};
    EXPECT_EQ(loaded.wait_for(200ms), std::future_status::timeout);
    context.notifications->setChainstateLoaded(true);
    EXPECT_TRUE(loaded.get());

    context.notifications->setChainstateLoaded(false);
    auto stopped{std::async(std::launch::async, [&] { return interfaces::MakeMining(context, true); })};
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    context.shutdown_signal->Raise();
    EXPECT_FALSE(stopped.get());
    // Already raised: no wait at all.
    EXPECT_FALSE(interfaces::MakeMining(context, true));
    context.shutdown_signal->Reset();
}

TEST_F(MiningTest, StartUpStepReplacesBothInterfaces)
{
    node::NodeContext& context{m_node.Context()};
    EXPECT_TRUE(CreateNodeInterfaces(context));
    ASSERT_TRUE(context.chain);
    ASSERT_TRUE(context.mining);
    const interfaces::Chain* first_chain{context.chain.get()};
    const interfaces::Mining* first_mining{context.mining.get()};
    EXPECT_TRUE(CreateNodeInterfaces(context));
    EXPECT_NE(context.chain.get(), first_chain);
    EXPECT_NE(context.mining.get(), first_mining);
    EXPECT_EQ(context.mining->getTip()->hash, m_node.Tip()->GetBlockHash());
    context.mining.reset();
    context.chain.reset();
}

/** A node whose tip is old by the real clock: initial block download. */
class MiningIbdTest : public MiningTest
{
protected:
    MiningIbdTest() : MiningTest{3, /*freeze=*/false} {}
};

TEST_F(MiningIbdTest, WithoutCoolDownATemplateComesDuringInitialDownload)
{
    ASSERT_TRUE(m_mining->inInitialBlockDownload());
    auto block_template{m_mining->makeBlockTemplate({}, /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    EXPECT_EQ(block_template->getHeader().hashPrevBlock, m_node.Tip()->GetBlockHash());
}

TEST_F(MiningIbdTest, CoolDownWaitsOutTheInitialDownloadUntilInterrupted)
{
    ASSERT_TRUE(m_mining->inInitialBlockDownload());
    auto interrupter{std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(300ms);
        m_mining->interruptWaits();
    })};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(m_mining->makeBlockTemplate({}, /*cooldown=*/true));
    interrupter.get();
    EXPECT_GE(Since(start), 290ms);
    EXPECT_LT(Since(start), 30000ms);
}

/** A node with mature coins to spend. */
class MiningMempoolTest : public MiningTest
{
protected:
    MiningMempoolTest() : MiningTest{105} {}
};

TEST_F(MiningMempoolTest, MempoolLookupsGiveOneEntryPerRequest)
{
    const CTransactionRef first{InterfaceNode::Spend({{m_node.ConfirmedSpend(101), 0}}, 1000)};
    const CTransactionRef absent{InterfaceNode::Spend({{m_node.ConfirmedSpend(102), 0}}, 1000)};
    const CTransactionRef last{InterfaceNode::Spend({{m_node.ConfirmedSpend(103), 0}}, 1000)};
    AddToMempool(first);
    AddToMempool(last);

    const auto by_txid{
        m_mining->getMempoolTransactions({first->GetHash(), absent->GetHash(), last->GetHash()})};
    ASSERT_EQ(by_txid.size(), 3u);
    ASSERT_TRUE(by_txid[0] && by_txid[2]);
    EXPECT_EQ(by_txid[0]->GetHash(), first->GetHash());
    EXPECT_EQ(by_txid[1], nullptr);
    EXPECT_EQ(by_txid[2]->GetHash(), last->GetHash());

    const auto by_wtxid{m_mining->getMempoolTransactionsByWitnessHash(
        {absent->GetWitnessHash(), last->GetWitnessHash(), first->GetWitnessHash()})};
    ASSERT_EQ(by_wtxid.size(), 3u);
    EXPECT_EQ(by_wtxid[0], nullptr);
    ASSERT_TRUE(by_wtxid[1] && by_wtxid[2]);
    EXPECT_EQ(by_wtxid[1]->GetHash(), last->GetHash());
    EXPECT_EQ(by_wtxid[2]->GetHash(), first->GetHash());
}

TEST_F(MiningMempoolTest, CoinbaseBranchLinksTheCoinbaseToTheMerkleRoot)
{
    for (int height : {101, 102, 103}) {
        AddToMempool(InterfaceNode::Spend({{m_node.ConfirmedSpend(height), 0}}, 1000 * height));
    }
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    const CBlock block{block_template->getBlockCopy()};
    ASSERT_EQ(block.vtx.size(), 4u);
    const std::vector<uint256> branch{block_template->getCoinbaseMerkleBranch()};
    ASSERT_EQ(branch.size(), 2u);
    uint256 node_hash{block.vtx[0]->GetHash().ToUint256()};
    for (const uint256& sibling : branch) {
        node_hash = ComputeMerkleRootOfHashes({node_hash, sibling});
    }
    EXPECT_EQ(node_hash, ComputeBlockTxMerkleRoot(block));
    const std::vector<CAmount> fees{block_template->getTransactionFees()};
    EXPECT_EQ(std::accumulate(fees.begin(), fees.end(), CAmount{0}), 1000 * (101 + 102 + 103));
    EXPECT_EQ(block_template->getTransactionSigops().size(), 3u);
}

TEST_F(MiningMempoolTest, NextTemplateComesOnceTheFeesRiseByTheThreshold)
{
    auto block_template{m_mining->makeBlockTemplate({}, false)};
    ASSERT_TRUE(block_template);
    EXPECT_EQ(Fees(*block_template), 0);
    AddToMempool(InterfaceNode::Spend({{m_node.ConfirmedSpend(101), 0}}, 5000));
    // The new fees fall short of this threshold.
    EXPECT_FALSE(block_template->waitForNextTemplate({.timeout = 1200, .fee_threshold = 5001}));
    const auto start{std::chrono::steady_clock::now()};
    auto next{block_template->waitForNextTemplate({.timeout = 60000, .fee_threshold = 5000})};
    ASSERT_TRUE(next);
    EXPECT_EQ(Fees(*next), 5000);
    EXPECT_EQ(next->getHeader().hashPrevBlock, m_node.Tip()->GetBlockHash());
    EXPECT_LT(Since(start), 30000ms);
}

} // namespace
