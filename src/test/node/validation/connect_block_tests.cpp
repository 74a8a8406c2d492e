#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>
#include <node/coins/coinscache.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/recycle.h>
#include <node/validation/script_check.h>
#include <node/validation/validation_lock.h>
#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/chain_builder.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_chain::WpkhKey;

constexpr int LIFETIME{200};
constexpr int TIP{215};
constexpr CAmount FEE{COIN / 5};

/** The UTXO set and pool after a block. */
struct Snapshot
{
    std::map<COutPoint, Coin> coins;
    CAmount pool;
    bool operator==(const Snapshot&) const = default;
};

/** One node's worth of block storage and validation state over a map-backed
 *  coins view. */
struct Node
{
    Node(const fs::path& dir, const CChainParams& params,
         test_blockstorage::RecordingNotifications& notifications, util::SignalInterrupt& interrupt,
         RecycleMode mode)
        : blockman{interrupt,
                   node::BlockManager::Options{
                       .chainparams = params,
                       .blocks_path = (fs::create_directories(dir / "blocks"), dir / "blocks"),
                       .notifications = notifications,
                       .tree_db_params = DBParams{.path = dir / "blocks" / "index", .cache_size = 1 << 20},
                   }},
          chainman{blockman, validation_cache,
                   ChainstateManagerOpts{.assumed_valid_block = uint256{},
                                         .minimum_chain_work = arith_uint256{},
                                         .recycle_mode = mode}},
          chainstate{chainman}, builder{params, blockman}
    {}
    ValidationCache validation_cache{1 << 20, 1 << 20};
    node::BlockManager blockman;
    ChainstateManager chainman;
    Chainstate chainstate;
    test_chain::ChainBuilder builder;
    coins_test::CoinsViewMap base;
    std::vector<CBlockIndex*> chain;
    std::vector<CBlock> blocks;

    Snapshot Take() const { return Snapshot{base.coins, base.recycle_pool}; }
};

CChainParams::RegTestOptions RecycleOptions()
{
    CChainParams::RegTestOptions opts;
    opts.recycle = true;
    return opts;
}

class ConnectChainTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest(RecycleOptions())};
    test_blockstorage::RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    WpkhKey m_key{7};

    const Consensus::Params& Consensus() const { return m_params->GetConsensus(); }
    CAmount CoinbaseValue(int height) const
    {
        return 50 * COIN >> (height / Consensus().subsidy_halving_interval);
    }
    COutPoint CoinbaseOf(const Node& node, int height) const
    {
        return COutPoint{node.blocks[static_cast<size_t>(height)].vtx[0]->GetHash(), 0};
    }

    /** The transactions and the coinbase's extra claim of block `height`. */
    std::pair<std::vector<CTransactionRef>, CAmount> Contents(const Node& node, int height) const
    {
        std::vector<CTransactionRef> txs;
        if (height == 101) {
            txs.push_back(test_chain::SpendWpkh({CoinbaseOf(node, 1)}, CoinbaseValue(1), 2,
                                                (CoinbaseValue(1) - FEE) / 2, m_key));
        }
        // The coinbase of height 2 is still spendable in block 202, its last.
        if (height == LIFETIME + 2) {
            txs.push_back(test_chain::SpendWpkh({CoinbaseOf(node, 2)}, CoinbaseValue(2), 1,
                                                CoinbaseValue(2) - FEE, m_key));
        }
        CAmount claim{0};
        if (height == LIFETIME + 3) claim = COIN / 2;
        if (height > LIFETIME + 4) claim = node::recycle::MAX_RECYCLE_REWARD;
        return {txs, claim};
    }

    /** Builds (and stores) block `height` on the node's tip. */
    void Extend(Node& node, int height) const
    {
        auto [txs, claim] = Contents(node, height);
        const CAmount fees{txs.empty() ? 0 : FEE};
        const CBlock block{
            node.builder.Make(*node.chain.back(), CoinbaseValue(height) + fees + claim, txs, m_key.script)};
        node.chain.push_back(node.builder.Store(block));
        node.blocks.push_back(block);
    }

    bool Connect(Node& node, int height, std::vector<COutPoint>* expired = nullptr)
    {
        MainLock lock{cs_main};
        CCoinsViewCache cache{&node.base};
        BlockValidationState state;
        const bool ok{node.chainstate.ConnectBlock(node.blocks[static_cast<size_t>(height)], state,
                                                   node.chain[static_cast<size_t>(height)], cache, false,
                                                   expired)};
        EXPECT_TRUE(ok) << height << ": " << state.Describe();
        return ok && FlushConnectedView(cache, state, m_notifications);
    }

    std::vector<std::byte> UndoBytes(const Node& node, int height) const
    {
        CBlockUndo undo;
        EXPECT_TRUE(node.blockman.ReadBlockUndo(undo, *node.chain[static_cast<size_t>(height)]));
        DataStream s;
        s << undo;
        return {s.begin(), s.end()};
    }

    std::unique_ptr<Node> MakeNode(const std::string& name, RecycleMode mode)
    {
        auto node{std::make_unique<Node>(fs::path{m_dir.Path()} / name, *m_params, m_notifications,
                                         m_interrupt, mode)};
        node->chain.push_back(node->builder.Genesis());
        node->blocks.push_back(m_params->GenesisBlock());
        return node;
    }
};

TEST_F(ConnectChainTest, ConnectAndDisconnectAcrossTheLifetime)
{
    auto index_node{MakeNode("index", RecycleMode::INDEX)};
    auto block_node{MakeNode("block", RecycleMode::BLOCK)};
    std::vector<Snapshot> snapshots;
    for (Node* node : {index_node.get(), block_node.get()}) {
        ASSERT_TRUE(Connect(*node, 0));
        for (int h = 1; h <= TIP; ++h)
            Extend(*node, h);
    }
    // Identical blocks on both nodes: the signer is deterministic.
    ASSERT_EQ(index_node->chain.back()->GetBlockHash(), block_node->chain.back()->GetBlockHash());

    snapshots.push_back(index_node->Take());
    for (int h = 1; h <= TIP; ++h) {
        std::vector<COutPoint> expired_index, expired_block;
        ASSERT_TRUE(Connect(*index_node, h, &expired_index));
        ASSERT_TRUE(Connect(*block_node, h, &expired_block));
        EXPECT_EQ(expired_index, expired_block) << h;
        EXPECT_EQ(index_node->Take(), block_node->Take()) << h;
        EXPECT_EQ(UndoBytes(*index_node, h), UndoBytes(*block_node, h)) << h;
        snapshots.push_back(index_node->Take());

        const CAmount pool{index_node->base.recycle_pool};
        if (h <= LIFETIME + 2) {
            EXPECT_EQ(pool, 0) << h; // 1 was spent at 101 and 2 in its last block
            EXPECT_TRUE(expired_index.empty()) << h;
        }
        if (h == LIFETIME + 1) {
            EXPECT_FALSE(index_node->base.coins.contains(CoinbaseOf(*index_node, 1)));
        }
        if (h == LIFETIME + 3) {
            EXPECT_EQ(expired_index, std::vector<COutPoint>{CoinbaseOf(*index_node, 3)});
            EXPECT_EQ(pool, CoinbaseValue(3) - COIN / 2);
        }
        if (h == LIFETIME + 4) {
            EXPECT_FALSE(index_node->base.coins.contains(CoinbaseOf(*index_node, 4)));
        }
    }
    // Pool: coinbases 3..15 expired, half a coin and then one coin per block
    // from 205 on were claimed.
    CAmount expected_pool{13 * 50 * COIN - COIN / 2 - (TIP - LIFETIME - 4) * COIN};
    EXPECT_EQ(index_node->base.recycle_pool, expected_pool);
    EXPECT_TRUE(m_notifications.fatal.empty());

    // Undo every block: each step restores the state before it exactly.
    for (Node* node : {index_node.get(), block_node.get()}) {
        for (int h = TIP; h >= 1; --h) {
            MainLock lock{cs_main};
            CCoinsViewCache cache{&node->base};
            EXPECT_EQ(node->chainstate.DisconnectBlock(node->blocks[static_cast<size_t>(h)],
                                                       node->chain[static_cast<size_t>(h)], cache),
                      DisconnectResult::OK)
                << h;
            EXPECT_EQ(cache.GetBestBlock(), node->chain[static_cast<size_t>(h - 1)]->GetBlockHash());
            BlockValidationState state;
            ASSERT_TRUE(FlushConnectedView(cache, state, m_notifications));
            ASSERT_EQ(node->Take(), snapshots[static_cast<size_t>(h - 1)]) << h;
        }
    }
}

} // namespace
