/*
 * Connects, disconnects and replays real regtest blocks over small coins views, with the recycling
 * of expired outputs switched on in most tests. A `Node` keeps its index entries and blocks in two
 * vectors indexed by height; `Extend` builds the next block and `Connect` applies it through a
 * cache that is flushed into the map-backed base. State after a block is captured as a `Snapshot`,
 * which later steps must reproduce exactly, be it by undoing blocks or by repairing a half-flushed
 * database. The rejection tests build on the same chain but connect on a cache that is thrown
 * away, so one node serves many cases. The last tests call single helpers without a chain of
 * blocks on disk.
 */
#include <node/validation/chainstate.h>

#include <node/validation/block_checks.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <consensus/script/script_error.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>
#include <node/coins/coinscache.h>
#include <node/coins/txdb.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/recycle.h>
#include <node/validation/script_check.h>
#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/chain_builder.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>
#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using test_chain::WpkhKey;

// Blocks an output lives: a coin made at height h can still be spent in block h + 200 and, if
// unspent, leaves the set in that block. The expectations below assume the recycling regtest
// parameters use the same number.
constexpr int LIFETIME{200};
// Fifteen blocks past the lifetime, so that coinbases 3 to 15 have expired by the tip.
constexpr int TIP{215};
// An even split works out exactly: (50 - 0.2) / 2 is 24.90 coins.
constexpr CAmount FEE{COIN / 5};

/** The UTXO set and pool after a block. */
struct Snapshot
{
    std::map<COutPoint, Coin> coins;
    CAmount pool;
    // Compares the coins and the pool together, so one EXPECT_EQ covers the whole state.
    bool operator==(const Snapshot&) const = default;
};

/** One node's worth of block storage and validation state over a map-backed
 *  coins view. */
struct Node
{
    // The comma expression creates the blocks directory before its path is handed to the block
    // manager.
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
                   ChainstateManagerOpts{.minimum_chain_work = arith_uint256{},
                                         .assumed_valid_block = uint256{},
                                         .recycle_mode = mode}},
          chainstate{nullptr, blockman, chainman}, builder{params, blockman}
    {}
    // Members are built in the order of declaration. The cache and the block manager must stay
    // ahead of `chainman`, `chainstate` and `builder`, which receive references to them.
    ValidationCache validation_cache{1 << 20, 1 << 20};
    node::BlockManager blockman;
    ChainstateManager chainman;
    Chainstate chainstate;
    test_chain::ChainBuilder builder;
    // The state that connected blocks are flushed into; it also carries the recycle pool.
    coins_test::CoinsViewMap base;
    // Index entries by height. `chain` and `blocks` grow together from genesis at position 0, so
    // the same height selects matching elements in both.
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

// Builds one deterministic chain on one or more nodes. Blocks are first made and stored by
// `Extend` and change the coins only when `Connect` is called for their height, in ascending
// order.
class ConnectChainTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    // The object is const but the pointer is not: a test may replace the parameters, and nodes
    // made afterwards use the new ones.
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest(RecycleOptions())};
    test_blockstorage::RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    WpkhKey m_key{7};

    const Consensus::Params& Consensus() const { return m_params->GetConsensus(); }
    CAmount CoinbaseValue(int height) const
    {
        // The multiplication binds before the shift, so the full 50 coins are halved once per
        // completed interval.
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
        // The coinbase of height 1 has 100 confirmations in block 101, the first block that may
        // spend it. The spend turns 50 coins into two outputs of 24.90 and a fee of 0.20.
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
        // The coinbase of height 3 expires in this very block, 203, and the block already claims
        // half a coin of it.
        if (height == LIFETIME + 3) claim = COIN / 2;
        // Block 204 claims nothing; from 205 on the blocks claim the most allowed.
        if (height > LIFETIME + 4) claim = node::recycle::MAX_RECYCLE_REWARD;
        return {txs, claim};
    }

    /** Builds (and stores) block `height` on the node's tip. */
    void Extend(Node& node, int height) const
    {
        auto [txs, claim] = Contents(node, height);
        // `Contents` returns at most one spend per block, and each spend leaves exactly FEE.
        const CAmount fees{txs.empty() ? 0 : FEE};
        const CBlock block{
            node.builder.Make(*node.chain.back(), CoinbaseValue(height) + fees + claim, txs, m_key.script)};
        // The block is built on `chain.back()`, so `height` must equal the current size of the
        // vectors. Calling this out of order would pair a block with the wrong subsidy and
        // contents.
        node.chain.push_back(node.builder.Store(block));
        node.blocks.push_back(block);
    }

    bool Connect(Node& node, int height, std::vector<COutPoint>* expired = nullptr)
    {
        MainLock lock{cs_main};
        // ConnectBlock writes into this cache. The base changes only in the flush below, which the
        // `&&` skips when connecting failed.
        CCoinsViewCache cache{&node.base};
        BlockValidationState state;
        const bool ok{node.chainstate.ConnectBlock(node.blocks[static_cast<size_t>(height)], state,
                                                   node.chain[static_cast<size_t>(height)], cache, false,
                                                   expired)};
        // A failure is recorded here with the state's text and also returned, so the caller can
        // stop with an ASSERT.
        EXPECT_TRUE(ok) << height << ": " << state.Describe();
        return ok && FlushConnectedView(cache, state, m_notifications);
    }

    std::vector<std::byte> UndoBytes(const Node& node, int height) const
    {
        // Reads the undo record back from disk and serialises it again, which lets two nodes be
        // compared byte for byte.
        CBlockUndo undo;
        EXPECT_TRUE(node.blockman.ReadBlockUndo(undo, *node.chain[static_cast<size_t>(height)]));
        DataStream s;
        s << undo;
        return {s.begin(), s.end()};
    }

    std::unique_ptr<Node> MakeNode(const std::string& name, RecycleMode mode)
    {
        // Each name gets its own directory, so several nodes can live side by side within one
        // test.
        auto node{std::make_unique<Node>(fs::path{m_dir.Path()} / name, *m_params, m_notifications,
                                         m_interrupt, mode)};
        // Genesis is put in place but not connected; callers connect height 0 before any other
        // block.
        node->chain.push_back(node->builder.Genesis());
        node->blocks.push_back(m_params->GenesisBlock());
        return node;
    }
};

// Runs the two recycle modes in step. They must expire the same coins and leave equal coins, pools
// and undo data after each block, and then walk back through the same states.
TEST_F(ConnectChainTest, ConnectAndDisconnectAcrossTheLifetime)
{
    auto index_node{MakeNode("index", RecycleMode::INDEX)};
    auto block_node{MakeNode("block", RecycleMode::BLOCK)};
    std::vector<Snapshot> snapshots;
    for (Node* node : {index_node.get(), block_node.get()}) {
        ASSERT_TRUE(Connect(*node, 0));
        // The whole chain is stored before block 1 is connected, as building a block needs the
        // index and the block contents but not the coins.
        for (int h = 1; h <= TIP; ++h)
            Extend(*node, h);
    }
    // Identical blocks on both nodes: the signer is deterministic.
    ASSERT_EQ(index_node->chain.back()->GetBlockHash(), block_node->chain.back()->GetBlockHash());

    // Position 0 is the state after genesis, so `snapshots[h]` is the state after block h and
    // `snapshots[h - 1]` is the target when block h is undone.
    snapshots.push_back(index_node->Take());
    for (int h = 1; h <= TIP; ++h) {
        std::vector<COutPoint> expired_index, expired_block;
        ASSERT_TRUE(Connect(*index_node, h, &expired_index));
        ASSERT_TRUE(Connect(*block_node, h, &expired_block));
        // The order of the list is compared too, not just its contents.
        EXPECT_EQ(expired_index, expired_block) << h;
        EXPECT_EQ(index_node->Take(), block_node->Take()) << h;
        EXPECT_EQ(UndoBytes(*index_node, h), UndoBytes(*block_node, h)) << h;
        snapshots.push_back(index_node->Take());

        const CAmount pool{index_node->base.recycle_pool};
        if (h <= LIFETIME + 2) {
            EXPECT_EQ(pool, 0) << h; // 1 was spent at 101 and 2 in its last block
            EXPECT_TRUE(expired_index.empty()) << h;
        }
        // Coinbase 1 would expire in block 201 but was spent at 101, so it is absent without
        // having fed the pool.
        if (h == LIFETIME + 1) {
            EXPECT_FALSE(index_node->base.coins.contains(CoinbaseOf(*index_node, 1)));
        }
        if (h == LIFETIME + 3) {
            // 3 + 200 = 203: the first coinbase to reach the end of its life unspent.
            EXPECT_EQ(expired_index, std::vector<COutPoint>{CoinbaseOf(*index_node, 3)});
            // Expiry and claim meet in one block: 50 coins come in, half a coin goes out, and 49.5
            // remain.
            EXPECT_EQ(pool, CoinbaseValue(3) - COIN / 2);
        }
        if (h == LIFETIME + 4) {
            EXPECT_FALSE(index_node->base.coins.contains(CoinbaseOf(*index_node, 4)));
        }
    }
    // Pool: coinbases 3..15 expired, half a coin and then one coin per block
    // from 205 on were claimed.
    CAmount expected_pool{13 * 50 * COIN - COIN / 2 - (TIP - LIFETIME - 4) * COIN};
    // 13 x 50 is 650; less 0.5 for block 203 and 11 for blocks 205 to 215 that leaves 638.5 coins.
    EXPECT_EQ(index_node->base.recycle_pool, expected_pool);
    EXPECT_TRUE(m_notifications.fatal.empty());

    // Undo every block: each step restores the state before it exactly.
    for (Node* node : {index_node.get(), block_node.get()}) {
        // Blocks must come off from the tip down, since each undo starts from the state its own
        // block left behind.
        for (int h = TIP; h >= 1; --h) {
            MainLock lock{cs_main};
            CCoinsViewCache cache{&node->base};
            EXPECT_EQ(node->chainstate.DisconnectBlock(node->blocks[static_cast<size_t>(h)],
                                                       node->chain[static_cast<size_t>(h)], cache),
                      DisconnectResult::OK)
                << h;
            // The view has to name the parent as its best block, or the next undo would start from
            // the wrong place.
            EXPECT_EQ(cache.GetBestBlock(), node->chain[static_cast<size_t>(h - 1)]->GetBlockHash());
            BlockValidationState state;
            ASSERT_TRUE(FlushConnectedView(cache, state, m_notifications));
            // An ASSERT, because a wrong state here would make the comparisons further down fail
            // as well.
            ASSERT_EQ(node->Take(), snapshots[static_cast<size_t>(h - 1)]) << h;
        }
    }
}

// One block that must be refused. Transactions and debug text are functions because they depend on
// the node's chain and on the finished block, whose txids are not known while the table is
// written.
struct RejectCase
{
    std::string name;
    //! Transactions after the coinbase, and the coinbase's value over the reward.
    std::function<std::vector<CTransactionRef>(const Node&)> txs;
    // Zero does not mean a bare subsidy: the test then claims the subsidy plus the largest recycle
    // reward, which is valid. A positive value replaces that reward.
    CAmount extra{0};
    std::string reason;
    //! The debug text, given the block's transactions.
    std::function<std::string(const CBlock&)> debug;
    //! Coins placed in the view before connecting.
    std::vector<std::pair<COutPoint, Coin>> planted{};
};

// Adds trial blocks to the chain tests: a connected node stays at its tip while candidate blocks
// are tried on it.
class ConnectRejectTest : public ConnectChainTest
{
protected:
    std::unique_ptr<Node> ConnectedNode(const std::string& name, RecycleMode mode, int up_to)
    {
        auto node{MakeNode(name, mode)};
        // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_TRUE(Connect(*node, 0));
        for (int h = 1; h <= up_to; ++h) {
            Extend(*node, h);
            EXPECT_TRUE(Connect(*node, h));
        }
        return node;
    }

    /** Builds a block on the node's tip and connects it on a throw-away cache. */
    bool TryConnect(Node& node, const std::vector<CTransactionRef>& txs, CAmount coinbase_value,
                    BlockValidationState& state, const std::vector<std::pair<COutPoint, Coin>>& planted = {},
                    CBlock* out = nullptr)
    {
        // The block goes on the node's tip but is not added to `chain` or `blocks`, so the next
        // trial builds on the same parent.
        const CBlock block{node.builder.Make(*node.chain.back(), coinbase_value, txs, m_key.script)};
        CBlockIndex* entry{node.builder.Store(block)};
        MainLock lock{cs_main};
        // The cache is never flushed. Whatever ConnectBlock or the planted coins put into it is
        // gone on return, and the base still matches the tip.
        CCoinsViewCache cache{&node.base};
        for (const auto& [outpoint, coin] : planted)
            cache.InsertCoin(outpoint, Coin{coin}, false);
        // Copied before connecting, because callers need the block mostly when it is refused.
        if (out) *out = block;
        return node.chainstate.ConnectBlock(block, state, entry, cache);
    }
};

// The cases are tried as block 216 on a shared tip, with the result, reason and debug text checked
// for each one.
TEST_F(ConnectRejectTest, EveryRejectionOfConnectingABlock)
{
    auto node{ConnectedNode("node", RecycleMode::INDEX, TIP)};
    const int height{TIP + 1};
    const CAmount subsidy{CoinbaseValue(height)};
    const Txid split{node->blocks[101].vtx[1]->GetHash()};         // two outputs at height 101
    // This output is still unspent at the tip. The relative lock case needs it as a coin, and the
    // repeated transaction case needs it so that there is something to overwrite.
    const Txid late{node->blocks[LIFETIME + 2].vtx[1]->GetHash()}; // one output at height 202
    const CAmount split_value{(CoinbaseValue(1) - FEE) / 2};
    const CAmount late_value{CoinbaseValue(2) - FEE};
    // Returns a function, so that the txid is read only once the block exists.
    const auto txid_of{
        [](size_t i) { return [i](const CBlock& b) { return b.vtx[i]->GetHash().HexText(); }; }};
    const WpkhKey other{8};
    const CScript anyone{CScript{} << OP_1};
    // Outpoints of no transaction in the chain; their coins are planted in the cache for the fee
    // case.
    const COutPoint rich_a{coins_test::OutpointOf(900, 0)}, rich_b{coins_test::OutpointOf(901, 0)};

    const std::vector<RejectCase> cases{
        {"coinbase spent at depth 66",
         [&](const Node& n) {
             // 216 - 150 = 66 confirmations, short of the 100 a coinbase needs.
             return std::vector{
                 test_chain::SpendWpkh({CoinbaseOf(n, 150)}, CoinbaseValue(150), 1, COIN, m_key)};
         },
         0, "bad-txns-premature-spend-of-coinbase",
         [&](const CBlock& b) {
             return "tried to spend coinbase at depth 66 in transaction " + txid_of(1)(b);
         }},
        {"coin expired at 203",
         [&](const Node& n) {
             // Expired in block 203, this coin is refused just like one that was spent.
             return std::vector{test_chain::SpendWpkh({CoinbaseOf(n, 3)}, CoinbaseValue(3), 1, COIN, m_key)};
         },
         0, "bad-txns-inputs-missingorspent",
         [&](const CBlock& b) {
             return "CheckTxInputs: inputs missing/spent in transaction " + txid_of(1)(b);
         }},
        {"outputs above inputs",
         [&](const Node&) {
             // One input of 24.90 against two outputs of 24.90, hence the 49.80 in the message.
             return std::vector{
                 test_chain::SpendWpkh({COutPoint{split, 0}}, split_value, 2, split_value, m_key)};
         },
         0, "bad-txns-in-belowout",
         [&](const CBlock& b) {
             return "value in (24.90) < value out (49.80) in transaction " + txid_of(1)(b);
         }},
        {"relative height lock",
         [&](const Node&) {
             CMutableTransaction tx{*test_chain::SpendWpkh({COutPoint{late, 0}}, late_value, 1, COIN, m_key)};
             // 202 + 20 - 1 = 221 is the last height that is still locked, and the trial block is
             // at 216.
             tx.vin[0].nSequence = 20; // the coin of height 202 is locked up to 221
             // The signature covers the sequence number, so it has to be made again after the
             // change; otherwise it would no longer match the transaction.
             test_chain::SignWpkh(tx, 0, late_value, m_key);
             return std::vector{MakeTransactionRef(std::move(tx))};
         },
         0, "bad-txns-nonfinal",
         [&](const CBlock& b) { return "contains a non-VIP68-final transaction " + txid_of(1)(b); }},
        {"legacy and witness operations above the limit",
         [&](const Node&) {
             CMutableTransaction tx{
                 *test_chain::SpendWpkh({COutPoint{split, 0}}, split_value, 1, COIN, m_key)};
             // 20000 legacy operations at weight 4 cost 80000, and the witness key-hash input adds
             // one more. Both kinds must be counted to pass Bitcoin's limit of 80000.
             tx.vout.emplace_back(0, CScript(std::vector<unsigned char>(20000, OP_CHECKSIG)));
             // Signed again because the added output is part of what the signature covers.
             test_chain::SignWpkh(tx, 0, split_value, m_key);
             return std::vector{MakeTransactionRef(std::move(tx))};
         },
         0, "bad-blk-sigops", [](const CBlock&) { return std::string{"too many sigops"}; }},
        {"signature of another key",
         [&](const Node&) {
             CMutableTransaction tx{
                 *test_chain::SpendWpkh({COutPoint{split, 1}}, split_value, 1, COIN, m_key)};
             // Signs with the secret of `other` while showing the public key and script code of
             // `m_key`. The key hash then matches and the failure comes from the signature check.
             WpkhKey forged{other};
             forged.pubkey = m_key.pubkey; // the right key, a signature it did not make
             forged.code = m_key.code;
             test_chain::SignWpkh(tx, 0, split_value, forged);
             tx.vin[0].scriptWitness.stack[1] = m_key.pubkey;
             return std::vector{MakeTransactionRef(std::move(tx))};
         },
         0, "block-script-verify-flag-failed (" + ScriptErrorMessage(SERR_FALSE_RESULT) + ")",
         [&](const CBlock& b) {
             // The text names the spent outpoint; the suffix 1 is the second output of the split.
             return "input 0 of " + b.vtx[1]->GetHash().HexText() + " (wtxid " +
                    b.vtx[1]->GetWitnessHash().HexText() + "), spending " + split.HexText() + ":1";
         }},
        {"claim above one coin", [](const Node&) { return std::vector<CTransactionRef>{}; },
         node::recycle::MAX_RECYCLE_REWARD + 1, "bad-cb-amount",
         [](const CBlock&) { return std::string{"coinbase claims excessive recycle reward"}; }},
        {"transaction repeated while its output is unspent",
         [&](const Node& n) { return std::vector{n.blocks[LIFETIME + 2].vtx[1]}; }, 0, "bad-txns-VIP30",
         [](const CBlock&) { return std::string{"tried to overwrite transaction"}; }},
        {"fees above the money range",
         [&](const Node&) {
             std::vector<CTransactionRef> txs;
             // Each transaction pays MAX_MONEY as its fee, which is still in range alone; the sum
             // of two is not. OP_1 outputs need no signature.
             for (const COutPoint& prevout : {rich_a, rich_b}) {
                 CMutableTransaction tx;
                 tx.vin.emplace_back(prevout);
                 tx.vout.emplace_back(0, anyone);
                 txs.push_back(MakeTransactionRef(std::move(tx)));
             }
             return txs;
         },
         0,
         "bad-txns-accumulated-fee-outofrange",
         [](const CBlock&) { return std::string{"accumulated fee in the block out of range"}; },
         {{rich_a, Coin{CTxOut{MAX_MONEY, anyone}, 100, false}},
          {rich_b, Coin{CTxOut{MAX_MONEY, anyone}, 100, false}}}},
    };
    for (const RejectCase& c : cases) {
        const auto txs{c.txs(*node)};
        BlockValidationState state;
        CBlock block;
        // The largest valid claim is used for cases that test something else, so the coinbase
        // amount is not what they fail on.
        const CAmount reward{subsidy + node::recycle::MAX_RECYCLE_REWARD};
        EXPECT_FALSE(
            TryConnect(*node, txs, c.extra > 0 ? subsidy + c.extra : reward, state, c.planted, &block))
            << c.name;
        EXPECT_TRUE(state.IsInvalid()) << c.name;
        // A refusal must be a consensus verdict on the block, not an error of the node.
        EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        // `block` was filled by TryConnect, so the debug text is built from the very transactions
        // that were tried.
        EXPECT_EQ(state.GetDebugMessage(), c.debug(block)) << c.name;
    }
    // The same block with an honest claim connects.
    BlockValidationState state;
    // Shows that the common parts of the cases are valid and that the refused blocks left nothing
    // behind in the base.
    EXPECT_TRUE(TryConnect(*node, {}, subsidy + node::recycle::MAX_RECYCLE_REWARD, state))
        << state.Describe();
    // Invalid blocks must not raise a fatal notification.
    EXPECT_TRUE(m_notifications.fatal.empty());
}

TEST_F(ConnectRejectTest, ClaimBeforeTheLifetimeAndOverpayingWithoutRecycling)
{
    auto node{ConnectedNode("node", RecycleMode::INDEX, 120)};
    BlockValidationState state;
    // Height 121 is below the first possible expiry, so a claim of a single unit is refused with
    // its own message.
    EXPECT_FALSE(TryConnect(*node, {}, CoinbaseValue(121) + 1, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-cb-amount");
    EXPECT_EQ(state.GetDebugMessage(), "coinbase claims recycle reward before any output can expire");
    // The state keeps its verdict until it is replaced, so it is cleared between trials.
    state = {};
    EXPECT_TRUE(TryConnect(*node, {}, CoinbaseValue(121), state)) << state.Describe();

    // A network that does not recycle caps the coinbase at subsidy and fees.
    m_params = CChainParams::MakeRegTest({});
    // Made after the parameters were swapped, so this node does not recycle at all.
    auto plain{ConnectedNode("plain", RecycleMode::INDEX, 3)};
    state = {};
    EXPECT_FALSE(TryConnect(*plain, {}, CoinbaseValue(4) + 1, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-cb-amount");
    EXPECT_EQ(state.GetDebugMessage(),
              tinyformat::FormatToString("coinbase pays too much (actual=%d vs limit=%d)",
                                         CoinbaseValue(4) + 1, CoinbaseValue(4)));
}

// Separates faults of the node from faults of the block. The parts share one list of fatal
// notifications, so the expected sizes 1, 1 and 2 depend on their order.
TEST_F(ConnectRejectTest, NodeFailuresAreErrorsNotInvalidBlocks)
{
    // Block mode is needed for the third part, which breaks the block that the expiry is read
    // from.
    auto node{ConnectedNode("node", RecycleMode::BLOCK, TIP)};
    const CAmount reward{CoinbaseValue(TIP + 1)};

    // A body that does not match its header: the stored data is corrupt.
    {
        CBlock block{node->builder.Make(*node->chain.back(), reward, {}, m_key.script)};
        // A single flipped bit makes the root disagree with the transactions. The block is then
        // mined again so that its proof of work holds and the root is the one fault.
        block.hashMerkleRoot.data()[0] ^= 1;
        test_blockstorage::Mine(block, Consensus());
        CBlockIndex* entry{node->builder.Store(block)};
        MainLock lock{cs_main};
        CCoinsViewCache cache{&node->base};
        BlockValidationState state;
        EXPECT_FALSE(node->chainstate.ConnectBlock(block, state, entry, cache));
        // The check's own reason stays; the state becomes an error.
        EXPECT_TRUE(state.IsError());
        EXPECT_EQ(state.GetRejectReason(), "bad-txnmrklroot");
        ASSERT_EQ(m_notifications.fatal.size(), 1u);
        EXPECT_EQ(m_notifications.fatal[0], "Corrupt block found indicating potential hardware failure.");
    }
    // Another context-free failure is an ordinary invalid block.
    {
        CBlock block{node->builder.Make(*node->chain.back(), reward, {}, m_key.script)};
        block.vtx.push_back(MakeTransactionRef(test_block::MakeCoinbaseTx(TIP + 1, 1)));
        // The commitment and the header are redone after the extra coinbase. Without that the
        // block would fail on a stale hash before the second coinbase could be reported.
        test_block::AddWitnessCommitment(block);
        test_block::Finalize(block, Consensus());
        CBlockIndex* entry{node->builder.Store(block)};
        MainLock lock{cs_main};
        CCoinsViewCache cache{&node->base};
        BlockValidationState state;
        EXPECT_FALSE(node->chainstate.ConnectBlock(block, state, entry, cache));
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetRejectReason(), "bad-cb-multiple");
        // Still the one notification from the part before: an ordinary invalid block adds none.
        EXPECT_EQ(m_notifications.fatal.size(), 1u);
    }
    // Block mode needs the origin block of the expiry (height 16 here).
    {
        // 215 + 1 - 200 = 16: the coins of this block expire in the trial block.
        CBlockIndex& origin{*node->chain[TIP + 1 - LIFETIME]};
        const uint64_t pos{origin.nDataPos};
        {
            // Held just for the edit, since TryConnect takes the lock itself.
            MainLock lock{cs_main};
            origin.nDataPos = node->chain[TIP + 2 - LIFETIME]->nDataPos; // reads another block
        }
        BlockValidationState state;
        EXPECT_FALSE(TryConnect(*node, {}, reward, state));
        EXPECT_TRUE(state.IsError());
        EXPECT_EQ(state.GetRejectReason(),
                  "Cannot read recycle expiry origin block; restore block data before continuing");
        ASSERT_EQ(m_notifications.fatal.size(), 2u);
        EXPECT_EQ(m_notifications.fatal[1], state.GetRejectReason());
        MainLock lock{cs_main};
        // Put back because the last trial of this test expires the same origin block again and
        // must succeed.
        origin.nDataPos = pos;
    }
    // A failed recycle index check stops validation.
    node->chainman.m_recycle_corrupted = true;
    BlockValidationState state;
    // The block and its claim are valid; the flag alone turns the attempt into an error.
    EXPECT_FALSE(TryConnect(*node, {}, reward, state));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Recycle index corruption; validation stopped until recovery");
    node->chainman.m_recycle_corrupted = false;
    state = {};
    // With the flag cleared and the file position restored the same claim connects, so the earlier
    // failures had no lasting effect.
    EXPECT_TRUE(TryConnect(*node, {}, reward, state)) << state.Describe();
}

// Puts a coins database on disk into the state of an interrupted flush and lets ReplayBlocks
// finish the work. A database is closed, by the end of its scope, before the next step opens the
// same directory.
class ReplayTest : public ConnectRejectTest
{
protected:
    DBParams DbParams(bool wipe = false) const
    {
        // Shared by the coins view and the raw store, so both open the same files with the same
        // settings; `wipe` starts again from an empty database.
        return DBParams{.path = fs::path{m_dir.Path()} / "chainstate",
                        .cache_size = 1 << 20,
                        .wipe_existing = wipe,
                        .obfuscate = true};
    }
    std::unique_ptr<CCoinsViewDB> OpenDb(bool wipe = false) const
    {
        return std::make_unique<CCoinsViewDB>(DbParams(wipe),
                                              CoinsDBOptions{.recycle_mode = coindb::RECYCLE_MODE_BLOCK});
    }

    /** Leaves the closed database as a flush from `origin` to `target` that
     *  stopped after its first batch: the markers, and `written` coins. */
    void Interrupt(const uint256& target, const uint256& origin,
                   const std::vector<std::pair<COutPoint, Coin>>& written)
    {
        CDBWrapper store{DbParams()};
        CDBBatch batch{store};
        // A database in mid-flush has no best block. It holds two heads instead, the new one first
        // and the old one second, and ReplayBlocks reads its direction from that order.
        batch.Erase(coindb::DB_BEST_BLOCK);
        batch.Write(coindb::DB_HEAD_BLOCKS, std::vector<uint256>{target, origin});
        // Coins of the new state that had reached the disk already; replay has to cope with
        // finding them there.
        for (const auto& [outpoint, coin] : written)
            batch.Write(CoinKey{coindb::DB_COIN, outpoint}, coin);
        store.WriteBatch(batch, true);
    }

    static Snapshot Read(const CCoinsViewDB& db)
    {
        // Collects the database in the form used for the map-backed view, so results on disk can
        // be compared with snapshots taken in memory.
        Snapshot snap{{}, db.GetRecyclePool()};
        for (auto cursor{db.OpenCursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            EXPECT_TRUE(cursor->GetKey(key) && cursor->GetValue(coin));
            snap.coins.emplace(key, coin);
        }
        return snap;
    }

    /** The coinbase coins of the blocks, as a partial flush would have written them. */
    static std::vector<std::pair<COutPoint, Coin>> CoinbaseCoins(const std::vector<CBlock>& blocks, int from,
                                                                 int to)
    {
        std::vector<std::pair<COutPoint, Coin>> coins;
        // Both ends are included. Output 0 alone is taken, with the height and the coinbase flag
        // that connecting the block would give it.
        for (int h = from; h <= to; ++h) {
            const CTransaction& cb{*blocks[static_cast<size_t>(h)].vtx[0]};
            coins.emplace_back(COutPoint{cb.GetHash(), 0}, Coin{cb.vout[0], static_cast<uint32_t>(h), true});
        }
        return coins;
    }
};

// Covers replay forwards, back across a fork, and from an empty database, and then heads that must
// be refused.
TEST_F(ReplayTest, RepairsADatabaseBetweenTwoHeads)
{
    // The two branches share blocks up to 208. The database starts at 205, below the fork.
    constexpr int FORK{208};
    constexpr int OLD{205};
    auto node{MakeNode("node", RecycleMode::BLOCK)};
    std::vector<Snapshot> snapshots;
    ASSERT_TRUE(Connect(*node, 0));
    snapshots.push_back(node->Take());
    for (int h = 1; h <= TIP; ++h) {
        Extend(*node, h);
        ASSERT_TRUE(Connect(*node, h));
        // Taken after each block, which keeps `snapshots[h]` equal to the state at height h.
        snapshots.push_back(node->Take());
    }
    // A second branch from FORK, connected once (so its undo data exists)
    // over a copy of the state at FORK.
    coins_test::CoinsViewMap branch_base;
    branch_base.coins = snapshots[FORK].coins;
    branch_base.recycle_pool = snapshots[FORK].pool;
    // Has to name the fork block, as the first branch block is connected on top of it.
    branch_base.best_block = node->chain[FORK]->GetBlockHash();
    // The copies include the fork block, so positions in the branch vectors are still heights.
    std::vector<CBlockIndex*> branch{node->chain.begin(), node->chain.begin() + FORK + 1};
    std::vector<CBlock> branch_blocks{node->blocks.begin(), node->blocks.begin() + FORK + 1};
    const WpkhKey other{9};
    for (int h = FORK + 1; h <= FORK + 4; ++h) {
        // Another key makes these blocks differ from the main ones. They claim no recycle reward,
        // so after four blocks the branch's pool is four coins larger than the main chain's at
        // height 212.
        const CBlock block{node->builder.Make(*branch.back(), CoinbaseValue(h), {}, other.script)};
        branch.push_back(node->builder.Store(block));
        branch_blocks.push_back(block);
        MainLock lock{cs_main};
        CCoinsViewCache cache{&branch_base};
        BlockValidationState state;
        // Connecting also stores the undo data, as it did for the main chain.
        ASSERT_TRUE(node->chainstate.ConnectBlock(block, state, branch.back(), cache)) << state.Describe();
        ASSERT_TRUE(FlushConnectedView(cache, state, m_notifications));
    }
    const Snapshot branch_tip{branch_base.coins, branch_base.recycle_pool};

    // The database at OLD, fully flushed.
    {
        auto db{OpenDb(true)};
        MainLock lock{cs_main};
        CCoinsViewCache cache{db.get()};
        // The blocks gather in one cache and reach the database in a single flush, giving a
        // consistent starting point at height 205.
        for (int h = 0; h <= OLD; ++h) {
            BlockValidationState state;
            ASSERT_TRUE(node->chainstate.ConnectBlock(node->blocks[h], state, node->chain[h], cache));
        }
        cache.Flush();
        EXPECT_EQ(Read(*db), snapshots[OLD]);
    }
    // Interrupted on the way from OLD to TIP: rolls forward only.
    Interrupt(node->chain[TIP]->GetBlockHash(), node->chain[OLD]->GetBlockHash(),
              CoinbaseCoins(node->blocks, OLD + 1, TIP));
    {
        auto db{OpenDb()};
        // Confirms that the markers were written as meant before replay is judged.
        ASSERT_EQ(db->GetFlushHeads().size(), 2u);
        Chainstate chainstate{nullptr, node->blockman, node->chainman};
        // Blocks 206 to 215 are applied again over a database that already holds their coinbase
        // coins.
        ASSERT_TRUE(chainstate.ReplayBlocks(*db));
        // The markers must be gone and the best block back, or the next start would replay once
        // more.
        EXPECT_TRUE(db->GetFlushHeads().empty());
        EXPECT_EQ(db->GetBestBlock(), node->chain[TIP]->GetBlockHash());
        EXPECT_EQ(Read(*db), snapshots[TIP]);
        EXPECT_TRUE(chainstate.ReplayBlocks(*db)); // consistent now: nothing to do
    }
    // Interrupted on the way from TIP to the other branch: rolls back to the
    // fork, then forward.
    Interrupt(branch.back()->GetBlockHash(), node->chain[TIP]->GetBlockHash(),
              CoinbaseCoins(branch_blocks, FORK + 1, FORK + 2));
    {
        auto db{OpenDb()};
        Chainstate chainstate{nullptr, node->blockman, node->chainman};
        // Seven blocks, 215 down to 209, are undone and four blocks of the branch are applied.
        // Coinbases of the first two branch blocks are already in the database.
        ASSERT_TRUE(chainstate.ReplayBlocks(*db));
        EXPECT_EQ(db->GetBestBlock(), branch.back()->GetBlockHash());
        EXPECT_EQ(Read(*db), branch_tip);
    }
    // A first flush that stopped at once: rolls forward from height 1.
    OpenDb(true).reset();
    // A null origin stands for no earlier state, so nothing is rolled back and blocks 1 to 12 are
    // applied.
    Interrupt(node->chain[12]->GetBlockHash(), uint256{}, {});
    {
        auto db{OpenDb()};
        Chainstate chainstate{nullptr, node->blockman, node->chainman};
        ASSERT_TRUE(chainstate.ReplayBlocks(*db));
        EXPECT_EQ(Read(*db), snapshots[12]);
    }
    // States replay cannot repair.
    for (const std::vector<uint256>& heads :
         {std::vector<uint256>{node->chain[3]->GetBlockHash()},
          std::vector<uint256>{coins_test::HashOf(77), uint256{}},
          std::vector<uint256>{node->chain[3]->GetBlockHash(), coins_test::HashOf(78)}}) {
        {
            // The heads tried are a single one, an unknown target and an unknown origin. The raw
            // store is closed before the view opens the same files.
            CDBWrapper store{DbParams()};
            store.Write(coindb::DB_HEAD_BLOCKS, heads, true);
        }
        auto db{OpenDb()};
        Chainstate chainstate{nullptr, node->blockman, node->chainman};
        EXPECT_FALSE(chainstate.ReplayBlocks(*db)) << heads.size();
    }
}

bool AnyLineContains(const LogCapture& log, const std::string& text)
{
    // Searches what the capture has collected so far, so callers look for a different text after
    // each step.
    const auto lines{log.Lines()};
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

// Feeds DisconnectBlock a view, a block and an index entry that do not fit together, and tells
// apart UNCLEAN, where the undo still runs to the end, from FAILED.
TEST_F(ConnectRejectTest, DisconnectingOverAnUnexpectedView)
{
    auto node{ConnectedNode("node", RecycleMode::INDEX, 102)};
    const CBlock& block{node->blocks[101]};
    // Held for the whole test, because DisconnectBlock is called directly here and not through a
    // helper that locks.
    MainLock lock{cs_main};
    {
        // Block 102 first, then 101 with one of its outputs already gone.
        CCoinsViewCache cache{&node->base};
        ASSERT_EQ(node->chainstate.DisconnectBlock(node->blocks[102], node->chain[102], cache),
                  DisconnectResult::OK);
        // Removes an output that undoing block 101 expects to find, which is what makes the result
        // UNCLEAN.
        ASSERT_TRUE(cache.SpendCoin(COutPoint{block.vtx[1]->GetHash(), 0}));
        EXPECT_EQ(node->chainstate.DisconnectBlock(block, node->chain[101], cache),
                  DisconnectResult::UNCLEAN);
        EXPECT_TRUE(cache.HaveCoin(CoinbaseOf(*node, 1))); // what it spent is back
        // The other output was removed as usual, so the mismatch did not cut the undo short.
        EXPECT_FALSE(cache.HaveCoin(COutPoint{block.vtx[1]->GetHash(), 1}));
    }
    LogCapture log;
    {
        // A block that does not fit its undo data.
        CBlock longer{block};
        // Undo data has one entry per transaction after the coinbase. Block 101 stored one, while
        // this copy would need two.
        longer.vtx.push_back(node->blocks[102].vtx[0]);
        CCoinsViewCache cache{&node->base};
        // Reads through to `cache`, which the next step takes back to block 101; the failing call
        // then works on this separate layer.
        CCoinsViewCache inner{&cache};
        ASSERT_EQ(node->chainstate.DisconnectBlock(node->blocks[102], node->chain[102], cache),
                  DisconnectResult::OK);
        EXPECT_EQ(node->chainstate.DisconnectBlock(longer, node->chain[101], inner),
                  DisconnectResult::FAILED);
        EXPECT_TRUE(AnyLineContains(log, "DisconnectBlock(): block and undo data inconsistent"));
    }
    {
        // A block without undo data.
        CBlockIndex& tip{*node->chain[102]};
        // The entry belongs to the node, so its status is saved here and put back at the end.
        const uint32_t status{tip.nStatus};
        tip.nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
        CCoinsViewCache cache{&node->base};
        EXPECT_EQ(node->chainstate.DisconnectBlock(node->blocks[102], &tip, cache), DisconnectResult::FAILED);
        EXPECT_TRUE(AnyLineContains(log, "DisconnectBlock(): failure reading undo data"));
        tip.nStatus = status;
    }
}

// An undo coin with height 0 lacks its origin, which can be taken from another unspent output of
// the same transaction.
TEST(RestoreSpentCoinTest, CoinsWithoutHeightBorrowItFromTheirTransaction)
{
    coins_test::CoinsViewMap base;
    CCoinsViewCache view{&base};
    const COutPoint lone{coins_test::OutpointOf(1, 0)};
    // No other output of this transaction is in the view, so there is nowhere to take the height
    // from.
    EXPECT_EQ(RestoreSpentCoin(coins_test::MakeCoin(5, 0), view, lone), DisconnectResult::FAILED);

    // Output 3 of the same transaction, at height 40 and from a coinbase, is the donor.
    view.InsertCoin(coins_test::OutpointOf(2, 3), coins_test::MakeCoin(9, 40, true), false);
    EXPECT_EQ(RestoreSpentCoin(coins_test::MakeCoin(5, 0), view, coins_test::OutpointOf(2, 0)),
              DisconnectResult::OK);
    // The value 5 is the coin's own; the height 40 and the coinbase flag come from output 3.
    EXPECT_EQ(view.GetCoinRef(coins_test::OutpointOf(2, 0)), coins_test::MakeCoin(5, 40, true));
    // Restoring over an unspent coin overwrites it and reports it.
    EXPECT_EQ(RestoreSpentCoin(coins_test::MakeCoin(6, 7), view, coins_test::OutpointOf(2, 0)),
              DisconnectResult::UNCLEAN);
    // This coin came with height 7 and keeps it, although the donor at height 40 is still there.
    EXPECT_EQ(view.GetCoinRef(coins_test::OutpointOf(2, 0)), coins_test::MakeCoin(6, 7));
}

// Edits a valid block at random and checks that CheckBlock and ConnectBlock agree with their
// states and with each other, whatever the block looks like.
TEST_F(ConnectRejectTest, MutatedBlocksGetAVerdict)
{
    auto node{ConnectedNode("node", RecycleMode::INDEX, 102)};
    const Txid split{node->blocks[101].vtx[1]->GetHash()};
    const CAmount split_value{(CoinbaseValue(1) - FEE) / 2};
    // A fixed seed repeats the same 300 blocks on every run, so a failing round can be found
    // again.
    std::mt19937_64 rng{2024};
    const CTransactionRef spend{test_chain::SpendWpkh({COutPoint{split, 0}}, split_value, 2, COIN, m_key)};
    int accepted{0};
    for (int round = 0; round < 300; ++round) {
        CBlock block{node->builder.Make(*node->chain.back(), CoinbaseValue(103), {spend}, m_key.script)};
        // One to three random edits of fields that the rules read.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            // May pick the coinbase as well as the spend, and several edits may hit the same
            // transaction.
            const size_t t{rng() % block.vtx.size()};
            CMutableTransaction tx{*block.vtx[t]};
            // An earlier edit may have cleared the outputs, and the first two cases take a
            // remainder by their number, which must not be zero.
            if (tx.vout.empty()) tx.vout.emplace_back(1, CScript{} << OP_1);
            switch (rng() % 8) {
            case 0:
                // A random shift of 0 to 63 bits spreads the values over all magnitudes; the cast
                // also yields negative ones.
                tx.vout[rng() % tx.vout.size()].nValue = static_cast<CAmount>(rng()) >> (rng() % 64);
                break;
            case 1:
                tx.vout[rng() % tx.vout.size()].scriptPubKey = test_tx::RandomScript(rng, 60);
                break;
            case 2:
                tx.vin[0].prevout.n = static_cast<uint32_t>(rng() % 4);
                break;
            case 3:
                tx.vin[0].nSequence = static_cast<uint32_t>(rng());
                break;
            case 4:
                tx.nLockTime = static_cast<uint32_t>(rng() % 400);
                break;
            case 5:
                tx.vin[0].scriptWitness.stack = {test_tx::RandomBytes(rng, rng() % 80)};
                break;
            case 6:
                tx.vin[0].scriptSig = test_tx::RandomScript(rng, 120);
                break;
            // Covers both 6 and 7, so outputs are cleared twice as often as any other edit is
            // made.
            default:
                tx.vout.clear();
                break;
            }
            block.vtx[t] = MakeTransactionRef(std::move(tx));
        }
        // About one round in four keeps the old commitment, which lets a changed transaction reach
        // the commitment check.
        if (rng() % 4 != 0) test_block::AddWitnessCommitment(block);
        // The header is redone after the edits, so that blocks are not all turned away for a stale
        // header before the other rules are read.
        test_block::Finalize(block, Consensus());
        BlockValidationState state;
        const bool checked{CheckBlock(block, state, Consensus())};
        EXPECT_EQ(checked, state.IsValid());
        CBlockIndex* entry{node->builder.Store(block)};
        MainLock lock{cs_main};
        CCoinsViewCache cache{&node->base};
        // Cleared so that the verdict of CheckBlock does not carry over into ConnectBlock.
        state = {};
        const bool ok{node->chainstate.ConnectBlock(block, state, entry, cache)};
        EXPECT_EQ(ok, state.IsValid()) << state.Describe();
        // A block that fails the context-free check must not connect.
        EXPECT_TRUE(checked || !ok);
        EXPECT_TRUE(ok || !state.GetRejectReason().empty());
        accepted += ok;
    }
    // No edited block may be mistaken for corrupt storage.
    EXPECT_TRUE(m_notifications.fatal.empty());
    EXPECT_LT(accepted, 300); // the edits do break rules
}

// Shows that FlushConnectedView reports a write its parent refuses as a node error and a fatal
// notification.
TEST(FlushConnectedViewTest, ARefusedWriteIsFatal)
{
    coins_test::CoinsViewMap base;
    CCoinsViewCache parent{&base};
    parent.InsertCoin(coins_test::OutpointOf(1, 0), coins_test::MakeCoin(5, 1), false);
    CCoinsViewCache overlay{&parent};
    overlay.InsertCoin(coins_test::OutpointOf(2, 0), coins_test::MakeCoin(7, 2), false);
    test_blockstorage::RecordingNotifications notifications;
    BlockValidationState state;
    // The overlay's new coin does not clash with anything in `parent`, so it is written and can be
    // read there.
    EXPECT_TRUE(FlushConnectedView(overlay, state, notifications));
    EXPECT_TRUE(parent.HaveCoin(coins_test::OutpointOf(2, 0)));

    // A child that took its coin as new (FRESH) while the parent holds one:
    // the parent refuses the write and stays as it was.
    parent.InsertCoin(coins_test::OutpointOf(3, 0), coins_test::MakeCoin(8, 2), false);
    CCoinsViewCache stale{&base};
    // Added while the cache sits on `base`, where this coin does not exist. Moving the cache over
    // `parent` afterwards creates the conflict.
    stale.InsertCoin(coins_test::OutpointOf(3, 0), coins_test::MakeCoin(9, 2), false);
    stale.SetBase(&parent);
    EXPECT_FALSE(FlushConnectedView(stale, state, notifications));
    EXPECT_TRUE(state.IsError());
    ASSERT_EQ(notifications.fatal.size(), 1u);
    EXPECT_EQ(parent.GetCoinRef(coins_test::OutpointOf(3, 0)), coins_test::MakeCoin(8, 2)); // unchanged
}

TEST(LockPointsAtTipTest, MempoolCoinsCountAsTheNextBlock)
{
    test::BlockIndexChain chain;
    // Heights 0 to 39, so the next block is at height 40.
    chain.Extend(40, [](int h) { return 1000000u + 600u * static_cast<uint32_t>(h); });
    coins_test::CoinsViewMap base;
    base.coins[coins_test::OutpointOf(1, 0)] = coins_test::MakeCoin(5, 30);
    // The height that marks a coin as coming from the mempool and not from a block.
    base.coins[coins_test::OutpointOf(2, 0)] = coins_test::MakeCoin(5, 0x7FFFFFFF);
    CMutableTransaction tx;
    // Relative locks apply from transaction version 2 on.
    tx.version = 2;
    // Locked up to 30 + 5 - 1 = 34, which is below the lock of the other input and so does not
    // decide the result.
    tx.vin.emplace_back(coins_test::OutpointOf(1, 0), CScript{}, 5);
    tx.vin.emplace_back(coins_test::OutpointOf(2, 0), CScript{}, 3);
    tx.vout.emplace_back(1, CScript{} << OP_1);
    const auto points{CalculateLockPointsAtTip(&chain.Tip(), base, CTransaction{tx})};
    ASSERT_TRUE(points);
    EXPECT_EQ(points->height, 39 + 1 + 3 - 1); // the mempool coin: height 40
    // Neither input uses a time lock.
    EXPECT_EQ(points->time, -1);
    // The mempool coin has no block yet, so the highest confirmed input, at height 30, decides.
    EXPECT_EQ(points->maxInputBlock, &chain[30]);
    // Only mempool coins: the lock block is genesis.
    tx.vin.erase(tx.vin.begin());
    EXPECT_EQ(CalculateLockPointsAtTip(&chain.Tip(), base, CTransaction{tx})->maxInputBlock, &chain[0]);
    // A missing coin gives no lock points at all, even though the other input could be worked out.
    tx.vin.emplace_back(coins_test::OutpointOf(9, 0));
    EXPECT_FALSE(CalculateLockPointsAtTip(&chain.Tip(), base, CTransaction{tx}));
}

} // namespace
