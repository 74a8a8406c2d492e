/*
 * Runs the recycling functions over in-memory coins views on regtest parameters: coins expire L
 * blocks after the block that made them, their value goes into a pool, and a coinbase may claim
 * from that pool on top of its reward. ApplyExpiry takes a view and a block and fills a
 * RecycleUndo; UndoExpiry and ReapplyExpiry then work from that record, so the calls share it and
 * come in this order. HasExpectedUndo judges such a record by its shape. The fixture is built anew
 * for each test, so no coins carry over.
 */
#include <node/validation/recycle.h>

#include <common/chainparams/chainparams.h>
#include <node/coins/coinscache.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/coins_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using coins_test::OutpointOf;
using node::recycle::ExpiryResult;
using node::recycle::MAX_RECYCLE_REWARD;

// The expiry lifetime in blocks that the heights here are built on. A block at height h expires
// the coins made at h - L: block 201 takes those of height 1, and block 207 those of height 7.
constexpr int L{200};

// Regtest leaves recycling off unless this option is set; the check with default options in
// ActivityFollowsTheLifetime relies on that.
CChainParams::RegTestOptions Recycling()
{
    CChainParams::RegTestOptions opts;
    opts.recycle = true;
    return opts;
}

class RecycleTest : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest(Recycling())};
    coins_test::CoinsViewMap m_base;
    // Declared after m_base because it holds a pointer to it: members are built in this order and
    // destroyed in reverse.
    CCoinsViewCache m_view{&m_base};
    const Consensus::Params& Params() const { return m_params->GetConsensus(); }

    /** A block at `height` whose coinbase pays `paid` and whose one other
     *  transaction spends `spends`. */
    static CBlock BlockPaying(int height, CAmount paid, std::vector<COutPoint> spends = {})
    {
        CBlock block;
        block.vtx.push_back(MakeTransactionRef(test_block::MakeCoinbaseTx(height, paid)));
        // With nothing to spend the block holds the coinbase alone, not a second transaction
        // without inputs.
        if (!spends.empty()) {
            CMutableTransaction tx;
            for (const COutPoint& o : spends)
                tx.vin.emplace_back(o);
            tx.vout.emplace_back(1, CScript{} << OP_1);
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        }
        return block;
    }
};

TEST_F(RecycleTest, ActivityFollowsTheLifetime)
{
    // The lifetime itself is still inactive: at height 200 the coins of height 0 would be due, and
    // they stay.
    EXPECT_FALSE(node::recycle::IsActiveAtHeight(L, Params()));
    EXPECT_TRUE(node::recycle::IsActiveAtHeight(L + 1, Params()));
    EXPECT_FALSE(node::recycle::IsActiveAtHeight(L + 1, CChainParams::MakeRegTest({})->GetConsensus()));
    EXPECT_EQ(CChainParams::MakeMain({})->GetConsensus().expiry_blocks, 5256000);
}

// The claim is what the coinbase pays above the reward. A pool of 5 COIN and an expiring coin of 3
// COIN make 8 COIN available, more than MAX_RECYCLE_REWARD, so here the cap decides and not the
// pool.
TEST_F(RecycleTest, ClaimsAreBoundByPoolAndOneCoin)
{
    m_view.SetRecyclePool(5 * COIN);
    m_view.InsertCoin(OutpointOf(1, 0), coins_test::MakeCoin(3 * COIN, 1), false);
    m_view.InsertCoin(OutpointOf(1, 1), coins_test::MakeCoin(7, 2), false); // another height stays
    const CAmount reward{25 * COIN};

    RecycleUndo undo;
    undo.active = true; // reset by the call
    EXPECT_EQ(node::recycle::ApplyExpiry(m_view, BlockPaying(L + 1, reward + MAX_RECYCLE_REWARD + 1), L + 1,
                                         reward, undo, Params(), nullptr, nullptr),
              ExpiryResult::EXCESSIVE_CLAIM);
    EXPECT_EQ(m_view.GetRecyclePool(), 5 * COIN);

    // The accepted claim runs on a second view with the same pool and coins, so its result does
    // not depend on what the refused call did to m_view.
    coins_test::CoinsViewMap base2;
    CCoinsViewCache view2{&base2};
    view2.SetRecyclePool(5 * COIN);
    view2.InsertCoin(OutpointOf(1, 0), coins_test::MakeCoin(3 * COIN, 1), false);
    view2.InsertCoin(OutpointOf(1, 1), coins_test::MakeCoin(7, 2), false);
    std::vector<COutPoint> expired;
    EXPECT_EQ(node::recycle::ApplyExpiry(view2, BlockPaying(L + 1, reward + MAX_RECYCLE_REWARD), L + 1,
                                         reward, undo, Params(), nullptr, &expired),
              ExpiryResult::OK);
    // Old pool plus the expired coin, less the part of the claim above the reward; the reward of
    // 25 COIN does not touch the pool.
    EXPECT_EQ(view2.GetRecyclePool(), 5 * COIN + 3 * COIN - MAX_RECYCLE_REWARD);
    EXPECT_EQ(expired, std::vector<COutPoint>{OutpointOf(1, 0)});
    EXPECT_TRUE(undo.active);
    EXPECT_EQ(undo.pool_before, 5 * COIN);
    ASSERT_EQ(undo.expired.size(), 1u);
    // The record keeps the whole coin, because the view has dropped it and UndoExpiry has to put
    // it back.
    EXPECT_EQ(undo.expired[0].coin, coins_test::MakeCoin(3 * COIN, 1));
    EXPECT_FALSE(view2.HaveCoin(OutpointOf(1, 0)));
    EXPECT_TRUE(view2.HaveCoin(OutpointOf(1, 1)));

    // Undo puts pool and coin back; a coin that reappeared makes it unclean.
    EXPECT_EQ(node::recycle::UndoExpiry(view2, L + 1, &undo, Params()), DisconnectResult::OK);
    EXPECT_EQ(view2.GetRecyclePool(), 5 * COIN);
    EXPECT_TRUE(view2.HaveCoin(OutpointOf(1, 0)));
    EXPECT_EQ(node::recycle::UndoExpiry(view2, L + 1, &undo, Params()), DisconnectResult::UNCLEAN);

    // Replay from the undo data reaches the same state.
    EXPECT_TRUE(node::recycle::ReapplyExpiry(view2, BlockPaying(L + 1, reward + MAX_RECYCLE_REWARD), L + 1,
                                             reward, &undo, Params()));
    EXPECT_EQ(view2.GetRecyclePool(), 5 * COIN + 3 * COIN - MAX_RECYCLE_REWARD);
    EXPECT_FALSE(view2.HaveCoin(OutpointOf(1, 0)));
    // A replay checks the claim again: one unit above the cap is refused although the undo data is
    // good.
    EXPECT_FALSE(node::recycle::ReapplyExpiry(view2, BlockPaying(L + 1, reward + MAX_RECYCLE_REWARD + 1),
                                              L + 1, reward, &undo, Params()));
}

TEST_F(RecycleTest, BelowTheLifetimeNothingExpiresAndNothingMayBeClaimed)
{
    RecycleUndo undo;
    m_view.InsertCoin(OutpointOf(1, 0), coins_test::MakeCoin(COIN, 0), false);
    // The coinbase pays 11 against a reward of 10. At an inactive height one unit too much is a
    // premature claim, not an excessive one.
    EXPECT_EQ(node::recycle::ApplyExpiry(m_view, BlockPaying(L, 11), L, 10, undo, Params(), nullptr, nullptr),
              ExpiryResult::PREMATURE_CLAIM);
    EXPECT_EQ(node::recycle::ApplyExpiry(m_view, BlockPaying(L, 10), L, 10, undo, Params(), nullptr, nullptr),
              ExpiryResult::OK);
    EXPECT_FALSE(undo.active);
    EXPECT_TRUE(m_view.HaveCoin(OutpointOf(1, 0)));
    EXPECT_EQ(node::recycle::UndoExpiry(m_view, L, &undo, Params()), DisconnectResult::OK);
    undo.active = true;
    EXPECT_EQ(node::recycle::UndoExpiry(m_view, L, &undo, Params()), DisconnectResult::FAILED);
    // Above the lifetime a block cannot be undone without a record that is present, active and has
    // a pool balance in the money range. The three calls from here break one of these each: a null
    // record, an inactive one, and a balance of -1.
    EXPECT_EQ(node::recycle::UndoExpiry(m_view, L + 1, nullptr, Params()), DisconnectResult::FAILED);
    undo.active = false;
    EXPECT_EQ(node::recycle::UndoExpiry(m_view, L + 1, &undo, Params()), DisconnectResult::FAILED);
    undo.active = true;
    undo.pool_before = -1;
    EXPECT_EQ(node::recycle::UndoExpiry(m_view, L + 1, &undo, Params()), DisconnectResult::FAILED);
}

TEST_F(RecycleTest, BlockModeTakesTheOriginBlocksSpendableOutputs)
{
    CBlock origin{BlockPaying(5, COIN)};
    CMutableTransaction tx;
    tx.vin.emplace_back(OutpointOf(9, 9));
    tx.vout.emplace_back(2, CScript{} << OP_1);
    tx.vout.emplace_back(0, CScript{} << OP_RETURN);
    tx.vout.emplace_back(3, CScript{} << OP_2);
    origin.vtx.push_back(MakeTransactionRef(tx));
    const Txid id{origin.vtx[1]->GetHash()};
    // The view holds none of these coins, so the candidates come from the block's outputs alone.
    // The OP_RETURN output at index 1 is left out and the one after it keeps its index 2.
    EXPECT_EQ(node::recycle::GetExpiryCandidates(m_view, 5, &origin),
              (std::set<COutPoint>{{origin.vtx[0]->GetHash(), 0}, {id, 0}, {id, 2}}));
}

TEST_F(RecycleTest, RewardForATemplateLeavesOutWhatItSpends)
{
    // Block 207 expires height 7, so the coin of height 8 does not count. The pool and the two
    // coins due hold COIN / 4 each: together 3 * COIN / 4, or COIN / 2 when the block itself
    // spends one of the coins.
    const int h{L + 7};
    m_view.SetRecyclePool(COIN / 4);
    m_view.InsertCoin(OutpointOf(1, 0), coins_test::MakeCoin(COIN / 4, 7), false);
    m_view.InsertCoin(OutpointOf(1, 1), coins_test::MakeCoin(COIN / 4, 7), false);
    m_view.InsertCoin(OutpointOf(2, 0), coins_test::MakeCoin(COIN, 8), false);
    EXPECT_EQ(node::recycle::ComputeRecycleReward(m_view, BlockPaying(h, 1, {OutpointOf(1, 1)}), h, Params(),
                                                  nullptr),
              COIN / 2);
    EXPECT_EQ(node::recycle::ComputeRecycleReward(m_view, BlockPaying(h, 1), h, Params(), nullptr),
              3 * COIN / 4);
    m_view.SetRecyclePool(5 * COIN);
    EXPECT_EQ(node::recycle::ComputeRecycleReward(m_view, BlockPaying(h, 1), h, Params(), nullptr),
              MAX_RECYCLE_REWARD);
    // Computing a reward reads the pool and leaves its balance as it was.
    EXPECT_EQ(node::recycle::GetPoolBalance(m_view), 5 * COIN);
}

TEST_F(RecycleTest, UndoShapeTable)
{
    const int h{L + 3};
    // Builds the valid record that each case then spoils in one way: two coins of height 3, which
    // is h - L, in ascending outpoint order.
    const auto good{[&] {
        CBlockUndo undo;
        // One record for a block of two transactions, since a coinbase spends no coins and has
        // none.
        undo.tx_undos.resize(1);
        undo.recycle.active = true;
        undo.recycle.pool_before = COIN;
        undo.recycle.expired = {{OutpointOf(1, 0), coins_test::MakeCoin(5, 3)},
                                {OutpointOf(1, 1), coins_test::MakeCoin(6, 3)}};
        return undo;
    }};
    struct Case
    {
        std::string name;
        std::function<void(CBlockUndo&)> change;
        int height;
        // The block's transaction count with the coinbase included.
        size_t txs;
        bool expected;
    };
    const std::vector<Case> cases{
        {"as written", [](CBlockUndo&) {}, h, 2, true},
        {"one undo record too many", [](CBlockUndo&) {}, h, 1, false},
        {"one undo record too few", [](CBlockUndo&) {}, h, 3, false},
        {"no transactions", [](CBlockUndo& u) { u.tx_undos.clear(); }, h, 0, false},
        {"inactive above the lifetime", [](CBlockUndo& u) { u.recycle = {}; }, h, 2, false},
        {"active at the lifetime", [](CBlockUndo& u) { u.recycle.expired.clear(); }, L, 2, false},
        {"inactive at the lifetime", [](CBlockUndo& u) { u.recycle = {}; }, L, 2, true},
        {"pool out of range", [](CBlockUndo& u) { u.recycle.pool_before = MAX_MONEY + 1; }, h, 2, false},
        {"out of order", [](CBlockUndo& u) { std::swap(u.recycle.expired[0], u.recycle.expired[1]); }, h, 2,
         false},
        {"duplicated", [](CBlockUndo& u) { u.recycle.expired[1] = u.recycle.expired[0]; }, h, 2, false},
        {"other height", [](CBlockUndo& u) { u.recycle.expired[1].coin.nHeight = 4; }, h, 2, false},
        {"spent coin", [](CBlockUndo& u) { u.recycle.expired[1].coin.Clear(); }, h, 2, false},
        {"unspendable script",
         [](CBlockUndo& u) { u.recycle.expired[1].coin.out.scriptPubKey = CScript{} << OP_RETURN; }, h, 2,
         false},
        {"sum above money",
         [](CBlockUndo& u) {
             // The pool alone is in range and so is the coin of 5; their sum is above MAX_MONEY.
             u.recycle.pool_before = MAX_MONEY;
             u.recycle.expired.resize(1);
         },
         h, 2, false},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, so that no change carries over to the next.
        CBlockUndo undo{good()};
        c.change(undo);
        EXPECT_EQ(node::recycle::HasExpectedUndo(undo, c.height, c.txs, Params()), c.expected) << c.name;
    }
    // A network that does not recycle expects the inactive shape everywhere.
    CBlockUndo plain{good()};
    plain.recycle = {};
    EXPECT_TRUE(node::recycle::HasExpectedUndo(plain, h, 2, CChainParams::MakeRegTest({})->GetConsensus()));
}

} // namespace
