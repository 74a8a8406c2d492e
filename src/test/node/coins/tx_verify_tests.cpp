#include <node/coins/tx_verify.h>

#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/validation.h>
#include <consensus/script/script.h>
#include <node/coins/coinscache.h>
#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/coins_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using coins_test::OutpointOf;

CTransaction TxWith(uint32_t lock_time, std::vector<uint32_t> sequences, uint32_t version = 2)
{
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = lock_time;
    for (size_t i = 0; i < sequences.size(); ++i)
        tx.vin.emplace_back(OutpointOf(1, static_cast<uint32_t>(i)), CScript{}, sequences[i]);
    tx.vout.emplace_back(1, CScript{} << OP_1);
    return CTransaction{tx};
}

TEST(TxVerifyTest, LockTimeFinality)
{
    constexpr uint32_t FINAL{CTxIn::SEQUENCE_FINAL};
    struct Case
    {
        uint32_t lock_time;
        std::vector<uint32_t> sequences;
        int height;
        int64_t time;
        bool final;
    };
    const std::vector<Case> cases{
        {0, {0}, 1, 1, true},
        {100, {0}, 100, 0, false},           // equal to the height: not final
        {100, {FINAL, FINAL}, 100, 0, true}, // ... unless every input is final
        {100, {FINAL, 0}, 100, 0, false},
        {99, {0}, 100, 0, true},
        {499999999, {0}, 499999999, 600000000, false}, // compared with the height
        {499999999, {0}, 500000000, 0, true},
        {500000000, {0}, 600000000, 500000000, false}, // compared with the time
        {500000000, {0}, 0, 500000001, true},
        {7, {}, 1, 1, true}, // no inputs: vacuously final
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLockTimeSatisfied(TxWith(c.lock_time, c.sequences), c.height, c.time), c.final)
            << c.lock_time << " at " << c.height << "/" << c.time;
    }
}

class SequenceLockTest : public ::testing::Test
{
protected:
    test::BlockIndexChain m_chain;
    void SetUp() override
    {
        m_chain.Extend(30, [](int h) { return 1000000u + 1000u * h; });
    }
};

TEST_F(SequenceLockTest, HeightAndTimeLocks)
{
    CBlockIndex& block{m_chain[20]};
    // Height lock of 1 on a coin of height 10: minimum height 10.
    std::vector<int> heights{10};
    EXPECT_EQ(CalculateSequenceLocks(TxWith(0, {1}), LOCKTIME_VERIFY_SEQUENCE, heights, block),
              (SequenceLockPoints{10, -1}));
    // Time lock of 1 unit: median time past of the block before the coin's,
    // plus 511 seconds.
    heights = {10};
    const uint32_t time_lock{CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | 1};
    EXPECT_EQ(CalculateSequenceLocks(TxWith(0, {time_lock}), LOCKTIME_VERIFY_SEQUENCE, heights, block),
              (SequenceLockPoints{-1, m_chain[9].MedianTimeOfLast11() + 511}));
    // A coin at height 0 with a time lock uses block 0.
    heights = {0};
    EXPECT_EQ(CalculateSequenceLocks(TxWith(0, {time_lock}), LOCKTIME_VERIFY_SEQUENCE, heights, block).second,
              m_chain[0].MedianTimeOfLast11() + 511);
    // The largest lock of several inputs wins; a disabled input sets its
    // height to 0 and contributes nothing.
    heights = {10, 12, 25};
    const auto points{CalculateSequenceLocks(TxWith(0, {3, 2, CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG | 50}),
                                             LOCKTIME_VERIFY_SEQUENCE, heights, block)};
    EXPECT_EQ(points, (SequenceLockPoints{13, -1}));
    EXPECT_EQ(heights, (std::vector<int>{10, 12, 0}));
}

TEST_F(SequenceLockTest, VersionAndFlagGateTheLocks)
{
    CBlockIndex& block{m_chain[20]};
    std::vector<int> heights{10};
    EXPECT_EQ(CalculateSequenceLocks(TxWith(0, {5}, 1), LOCKTIME_VERIFY_SEQUENCE, heights, block),
              (SequenceLockPoints{-1, -1}));
    EXPECT_EQ(CalculateSequenceLocks(TxWith(0, {5}), 0, heights, block), (SequenceLockPoints{-1, -1}));
    // The version is read unsigned: the top bit makes it large, not negative.
    EXPECT_EQ(CalculateSequenceLocks(TxWith(0, {5}, 0x80000000u), LOCKTIME_VERIFY_SEQUENCE, heights, block),
              (SequenceLockPoints{14, -1}));
}

TEST_F(SequenceLockTest, LockPointsAllowOnlyLaterBlocks)
{
    // A height lock of 1 on a coin of height 10 is satisfied from block 11.
    std::vector<int> heights{10};
    EXPECT_FALSE(SatisfiesSequenceLocks(TxWith(0, {1}), LOCKTIME_VERIFY_SEQUENCE, heights, m_chain[10]));
    heights = {10};
    EXPECT_TRUE(SatisfiesSequenceLocks(TxWith(0, {1}), LOCKTIME_VERIFY_SEQUENCE, heights, m_chain[11]));
    const int64_t parent_mtp{m_chain[14].MedianTimeOfLast11()};
    EXPECT_TRUE(CheckLockPoints(m_chain[15], {-1, parent_mtp - 1}));
    EXPECT_FALSE(CheckLockPoints(m_chain[15], {-1, parent_mtp}));
    EXPECT_FALSE(CheckLockPoints(m_chain[15], {15, -1}));
}

CScript P2shOf(const CScript& redeem)
{
    const ScriptId id{ScriptIdFromScript(redeem)};
    return CScript{} << OP_HASH160 << std::span<const unsigned char>{id.begin(), id.end()} << OP_EQUAL;
}

TEST(TxVerifyTest, SigOpCostWeighsLegacyP2shAndWitness)
{
    coins_test::CoinsViewMap base;
    CCoinsViewCache view{&base};
    // Redeem script with an accurate count of 2 (a legacy count would say 20).
    const CScript redeem{CScript{} << OP_2 << OP_1 << OP_1 << OP_2 << OP_CHECKMULTISIG};
    const std::vector<unsigned char> redeem_bytes(redeem.begin(), redeem.end());
    const CScript wpkh{CScript{} << OP_0 << std::vector<unsigned char>(20, 7)};
    view.InsertCoin(OutpointOf(9, 0), Coin{CTxOut{10, P2shOf(redeem)}, 1, false}, false);
    view.InsertCoin(OutpointOf(9, 1), Coin{CTxOut{10, wpkh}, 1, false}, false);

    CMutableTransaction mtx;
    mtx.vin.emplace_back(OutpointOf(9, 0), CScript{} << OP_0 << redeem_bytes);
    mtx.vin.emplace_back(OutpointOf(9, 1), CScript{});
    mtx.vin[1].scriptWitness.stack = {std::vector<unsigned char>(71, 1), std::vector<unsigned char>(33, 2)};
    mtx.vout.emplace_back(5, CScript{} << OP_CHECKSIG); // one legacy operation
    const CTransaction tx{mtx};

    EXPECT_EQ(CountLegacySigOps(tx), 1u);
    EXPECT_EQ(CountP2SHSigOps(tx, view), 2u);
    EXPECT_EQ(ComputeSigOpCost(tx, view, SCRIPT_VERIFY_NONE), 4);
    EXPECT_EQ(ComputeSigOpCost(tx, view, SCRIPT_VERIFY_P2SH), 4 + 8);
    EXPECT_EQ(ComputeSigOpCost(tx, view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), 4 + 8 + 1);

    // A coinbase counts its legacy operations only, whatever the flags.
    CMutableTransaction cb;
    cb.vin.emplace_back();
    cb.vin[0].prevout.SetNull();
    cb.vin[0].scriptSig = CScript{} << OP_CHECKMULTISIG;
    cb.vout.emplace_back(5, CScript{} << OP_CHECKSIG);
    EXPECT_EQ(ComputeSigOpCost(CTransaction{cb}, view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), 4 * 21);
}

struct InputCase
{
    std::string name;
    std::vector<Coin> coins; // one per input; a spent coin is left out of the view
    std::vector<CAmount> outputs;
    int spend_height;
    std::string reason; // empty: passes
    TxValidationResult result;
    std::string debug;
    CAmount fee;
};

TEST(TxVerifyTest, CheckTxInputsTable)
{
    const CScript script{CScript{} << OP_1};
    const auto coin{[&](CAmount value, uint32_t height, bool coinbase) {
        return Coin{CTxOut{value, script}, height, coinbase};
    }};
    using enum TxValidationResult;
    const std::vector<InputCase> cases{
        {"missing",
         {Coin{}},
         {1},
         10,
         "bad-txns-inputs-missingorspent",
         TX_INPUTS_MISSING,
         "CheckTxInputs: inputs missing/spent",
         0},
        {"coinbase depth 99",
         {coin(50, 1, true)},
         {1},
         100,
         "bad-txns-premature-spend-of-coinbase",
         TX_NOT_FINAL,
         "tried to spend coinbase at depth 99",
         0},
        {"coinbase depth 100", {coin(50, 1, true)}, {1}, 101, "", TX_RESULT_NONE, "", 49},
        {"value above money",
         {coin(MAX_MONEY + 1, 1, false)},
         {1},
         10,
         "bad-txns-inputvalues-outofrange",
         TX_CONSENSUS,
         "",
         0},
        {"sum above money",
         {coin(MAX_MONEY, 1, false), coin(1, 1, false)},
         {1},
         10,
         "bad-txns-inputvalues-outofrange",
         TX_CONSENSUS,
         "",
         0},
        {"sum exactly money",
         {coin(MAX_MONEY - 1, 1, false), coin(1, 1, false)},
         {MAX_MONEY},
         10,
         "",
         TX_RESULT_NONE,
         "",
         0},
        {"in below out",
         {coin(COIN, 1, false)},
         {COIN, 1},
         10,
         "bad-txns-in-belowout",
         TX_CONSENSUS,
         "value in (1.00) < value out (1.00000001)",
         0},
        {"fee zero", {coin(7, 1, false)}, {7}, 10, "", TX_RESULT_NONE, "", 0},
    };
    for (const InputCase& c : cases) {
        coins_test::CoinsViewMap base;
        CCoinsViewCache view{&base};
        CMutableTransaction mtx;
        for (size_t i = 0; i < c.coins.size(); ++i) {
            const COutPoint outpoint{OutpointOf(3, static_cast<uint32_t>(i))};
            if (!c.coins[i].IsSpent()) view.InsertCoin(outpoint, Coin{c.coins[i]}, false);
            mtx.vin.emplace_back(outpoint);
        }
        for (CAmount value : c.outputs)
            mtx.vout.emplace_back(value, script);
        TxValidationState state;
        CAmount fee{-7};
        const bool ok{Consensus::CheckTxInputs(CTransaction{mtx}, state, view, c.spend_height, fee)};
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
        EXPECT_EQ(fee, ok ? c.fee : -7) << c.name; // untouched on failure
    }
}

} // namespace
