// The mempool across reorganisations and invalidations: transactions of
// disconnected blocks come back (with their in-mempool spenders linked to
// them), while what the new tip cannot mine next leaves with reason "reorg"
// and what the new chain spends otherwise leaves as a conflict.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using test_chainstate::AnyoneScript;
using test_chainstate::Node;
using ResultType = MempoolAcceptResult::ResultType;

/** Spends `inputs` (outpoint, value) into two anyone-can-spend outputs,
 *  leaving `fee`; lock time `lock_time` with non-final sequences. */
CTransactionRef Spend(const std::vector<std::pair<COutPoint, CAmount>>& inputs, CAmount fee,
                      uint32_t lock_time = 0)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = lock_time;
    CAmount total{0};
    for (const auto& [outpoint, value] : inputs) {
        tx.vin.emplace_back(outpoint, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        total += value;
    }
    const CAmount half{(total - fee) / 2};
    tx.vout.emplace_back(half, AnyoneScript());
    tx.vout.emplace_back(total - fee - half, AnyoneScript());
    return MakeTransactionRef(std::move(tx));
}

std::pair<COutPoint, CAmount> Out(const CTransactionRef& tx, uint32_t n)
{
    return {COutPoint{tx->GetHash(), n}, tx->vout[n].nValue};
}

class MempoolReorgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_node = std::make_unique<Node>(fs::path{m_dir.Path()} / "node", *m_params);
        const auto [status, message]{m_node->Load()};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        m_node->Extend(110);
        kernel::MemPoolOptions opts{test_mempool::TestOptions(&m_signals)};
        opts.standard_only = false;
        // Every activation step checks the whole mempool against the tip.
        opts.consistency_check_ratio = 1;
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        ASSERT_TRUE(error.empty());
        m_node->Current().m_mempool = m_pool.get();
        m_signals.RegisterValidationInterface(&m_removals);
        m_funding = Block(101).vtx[1];
    }
    void TearDown() override
    {
        m_signals.DrainValidationInterfaceQueue();
        m_signals.RemoveValidationInterface(&m_removals);
        if (m_node) m_node->Current().m_mempool = nullptr;
        m_pool.reset();
        m_node.reset();
    }

    CBlock Block(int height)
    {
        CBlock block;
        EXPECT_TRUE(m_node->blockman->ReadBlock(block, *m_node->Current().m_chain[height]));
        return block;
    }

    /** Mines a child of `prev` carrying `extra` after the node's usual
     *  transactions, through ProcessNewBlock; `tag` makes the coinbase
     *  differ from a sibling's. */
    const CBlockIndex* Mine(const CBlockIndex& prev, const std::vector<CTransactionRef>& extra = {},
                            CAmount tag = 0)
    {
        CBlock block{m_node->Make(prev, tag)};
        block.vtx.insert(block.vtx.end(), extra.begin(), extra.end());
        test_block::AddWitnessCommitment(block);
        test_block::Finalize(block, m_params->GetConsensus());
        const auto shared{std::make_shared<const CBlock>(block)};
        bool stored{false};
        EXPECT_TRUE(m_node->chainman->ProcessNewBlock(shared, true, true, &stored));
        EXPECT_TRUE(stored);
        MainLock lock{cs_main};
        return m_node->blockman->LookupBlockIndex(shared->GetHash());
    }

    void Accept(const CTransactionRef& tx)
    {
        MainLock lock{cs_main};
        const MempoolAcceptResult result{
            AcceptToMemoryPool(m_node->Current(), tx, GetTimeSeconds(), false, false)};
        ASSERT_EQ(result.m_result_type, ResultType::VALID) << result.m_state.Describe();
    }

    bool InPool(const CTransactionRef& tx) const { return m_pool->exists(tx->GetHash()); }

    /** The reason `tx` was last announced as removed, if it was. */
    std::optional<MemPoolRemovalReason> RemovedFor(const CTransactionRef& tx)
    {
        m_signals.DrainValidationInterfaceQueue();
        std::optional<MemPoolRemovalReason> reason;
        for (const test_mempool::Removal& removal : m_removals.removals) {
            if (removal.txid == tx->GetHash()) reason = removal.reason;
        }
        return reason;
    }

    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    ValidationSignals m_signals{std::make_unique<test_mempool::ManualTaskRunner>()};
    test_mempool::RemovalRecorder m_removals;
    std::unique_ptr<Node> m_node;
    std::unique_ptr<CTxMemPool> m_pool;
    //! A confirmed spend of block 101 with two mature outputs.
    CTransactionRef m_funding;
};

TEST_F(MempoolReorgTest, HeavierForkReturnsTheDisconnectedTransactionsWithTheirSpenders)
{
    const CTransactionRef parent{Spend({Out(m_funding, 0)}, 1000)};
    const CTransactionRef child{Spend({Out(parent, 0)}, 1000)};
    const CBlockIndex* fork_point{m_node->Tip()};
    const CBlockIndex* old_tip{Mine(*fork_point, {parent, child})};
    ASSERT_EQ(m_node->Tip(), old_tip);
    CBlock old_block;
    ASSERT_TRUE(m_node->blockman->ReadBlock(old_block, *old_tip));

    // A spend of the confirmed child waits in the mempool; another one is
    // unrelated to the blocks.
    const CTransactionRef grandchild{Spend({Out(child, 0)}, 1000)};
    const CTransactionRef unrelated{Spend({Out(m_funding, 1)}, 1000)};
    Accept(grandchild);
    Accept(unrelated);

    const CBlockIndex* sibling{Mine(*fork_point, {}, /*tag=*/1)};
    ASSERT_EQ(m_node->Tip(), old_tip);
    const CBlockIndex* new_tip{Mine(*sibling)};
    ASSERT_EQ(m_node->Tip(), new_tip);

    for (const CTransactionRef& tx : {parent, child, grandchild, unrelated}) {
        EXPECT_TRUE(InPool(tx)) << tx->GetHash().HexText();
        EXPECT_FALSE(RemovedFor(tx).has_value());
    }
    // The old block's coinbase never returns; its spend of an old coinbase
    // is also in the sibling, so it stays confirmed and out of the mempool.
    EXPECT_FALSE(InPool(old_block.vtx[0]));
    EXPECT_FALSE(InPool(old_block.vtx[1]));
    EXPECT_EQ(m_pool->size(), 4u);
    // The returned parents and the waiting spender are linked again.
    const auto entry{m_pool->FindEntryIter(grandchild->GetHash())};
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(m_pool->AncestorCount(**entry), 3u);
}

TEST_F(MempoolReorgTest, NewChainConflictsEvictTheReturningTransactionAndWhatSpendsIt)
{
    const CTransactionRef parent{Spend({Out(m_funding, 0)}, 1000)};
    const CBlockIndex* fork_point{m_node->Tip()};
    const CBlockIndex* old_tip{Mine(*fork_point, {parent})};
    ASSERT_EQ(m_node->Tip(), old_tip);
    const CTransactionRef spender{Spend({Out(parent, 0)}, 1000)};
    const CTransactionRef in_pool{Spend({Out(m_funding, 1)}, 1000)};
    Accept(spender);
    Accept(in_pool);

    // The fork spends both funding outputs differently.
    const CTransactionRef double_spend{Spend({Out(m_funding, 0)}, 2000)};
    const CTransactionRef block_conflict{Spend({Out(m_funding, 1)}, 3000)};
    const CBlockIndex* sibling{Mine(*fork_point, {double_spend}, /*tag=*/1)};
    const CBlockIndex* new_tip{Mine(*sibling, {block_conflict})};
    ASSERT_EQ(m_node->Tip(), new_tip);

    EXPECT_FALSE(InPool(parent));
    EXPECT_FALSE(InPool(spender));
    EXPECT_EQ(RemovedFor(spender), MemPoolRemovalReason::REORG);
    EXPECT_FALSE(InPool(in_pool));
    EXPECT_EQ(RemovedFor(in_pool), MemPoolRemovalReason::CONFLICT);
    EXPECT_EQ(m_pool->size(), 0u);
}

TEST_F(MempoolReorgTest, InvalidationDropsImmatureCoinbaseSpendsAndNoLongerFinalTransactions)
{
    CBlockIndex* tip{m_node->Tip()};
    ASSERT_EQ(tip->nHeight, 110);
    const CBlock tip_block{Block(110)};
    // Mature for height 111, one confirmation short for height 110.
    const CTransactionRef coinbase_spend{Spend({Out(Block(11).vtx[0], 0)}, 1000)};
    // Final at height 111, not at height 110.
    const CTransactionRef locked{Spend({Out(m_funding, 0)}, 1000, /*lock_time=*/110)};
    const CTransactionRef plain{Spend({Out(m_funding, 1)}, 1000)};
    for (const CTransactionRef& tx : {coinbase_spend, locked, plain})
        Accept(tx);

    BlockValidationState state;
    ASSERT_TRUE(m_node->Current().InvalidateBlock(state, tip)) << state.Describe();
    ASSERT_EQ(m_node->Tip()->nHeight, 109);

    EXPECT_FALSE(InPool(coinbase_spend));
    EXPECT_EQ(RemovedFor(coinbase_spend), MemPoolRemovalReason::REORG);
    EXPECT_FALSE(InPool(locked));
    EXPECT_EQ(RemovedFor(locked), MemPoolRemovalReason::REORG);
    EXPECT_TRUE(InPool(plain));
    // The invalidated block's spend of the coinbase of block 10 is still
    // mature at height 110 and returns; its coinbase does not.
    EXPECT_TRUE(InPool(tip_block.vtx[1]));
    EXPECT_FALSE(InPool(tip_block.vtx[0]));
    EXPECT_EQ(m_pool->size(), 2u);
}

} // namespace
