/*
 * Exercises the header and block checks that depend on the parent block, plus the per-block script
 * flags and the subsidy schedule, against a synthetic regtest chain. Each test first calls Build,
 * which creates the parameters and chain that the other fixture helpers read. Headers or blocks
 * are then made on a chosen parent and passed to the check, and the outcome is flattened to a
 * string: empty for accepted, otherwise reject reason and debug message joined by "|". Most cases
 * sit in pairs on either side of a limit, so an off-by-one in a rule shows up as a failure.
 */
#include <node/validation/contextual_checks.h>

#include <consensus/rules/consensus.h>
#include <node/validation/block_checks.h>

#include <common/chainparams/chainparams.h>
#include <consensus/primitives/transaction.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/coins_test_util.h>
#include <util/format/tinyformat.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t T0{1700000000};

class ContextualChecksTest : public ::testing::Test
{
protected:
    // Null until Build runs, and Consensus() dereferences it, so Build must come first in every
    // test.
    std::unique_ptr<const CChainParams> m_params;
    test::BlockIndexChain m_chain;

    void Build(CChainParams::RegTestOptions opts, int length)
    {
        m_params = CChainParams::MakeRegTest(opts);
        m_chain.Extend(length, [](int h) { return T0 + 600u * static_cast<uint32_t>(h); });
        // Giving every entry the genesis nBits keeps difficulty constant along the chain, so a
        // header that copies its parent's nBits has the expected value.
        for (int h = 0; h <= m_chain.Height(); ++h)
            m_chain[h].nBits = m_params->GenesisBlock().nBits;
    }
    // Mock time is slot 1000 of the 600-second grid, far past the longest chain built here (150),
    // so ordinary headers never come near the future limit. The clock is global state, hence the
    // reset in TearDown.
    void SetUp() override { SetMockTime(std::chrono::seconds{T0 + 600 * 1000}); }
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }
    const Consensus::Params& Consensus() const { return m_params->GetConsensus(); }

    // Produces a header that passes the contextual rules, so that a test can break one field at a
    // time. Version 4 satisfies all three version thresholds used below.
    CBlockHeader HeaderOn(const CBlockIndex& prev) const
    {
        CBlockHeader header;
        header.nVersion = 4;
        header.hashPrevBlock = prev.GetBlockHash();
        header.nTime = prev.nTime + 600;
        header.nBits = prev.nBits;
        return header;
    }
    // The result pointer, when given, is written on success as well as on failure. Calls that omit
    // it leave the caller's variable holding the value from an earlier call.
    std::string HeaderReason(const CBlockHeader& header, const CBlockIndex& prev,
                             BlockValidationResult* result = nullptr) const
    {
        BlockValidationState state;
        const bool ok{ContextualCheckBlockHeader(header, state, Consensus(), &prev)};
        EXPECT_EQ(ok, state.IsValid());
        if (result) *result = state.GetResult();
        return ok ? "" : state.GetRejectReason() + "|" + state.GetDebugMessage();
    }
};

TEST_F(ContextualChecksTest, HeaderRules)
{
    CChainParams::RegTestOptions opts;
    opts.enforce_vip94 = true;
    // These heights belong to the block being checked, not to its parent: a header on m_chain[9]
    // is at height 10 and already falls under the first rule.
    opts.deployment_options.buried_heights = {
        {Consensus::Vip34, 10}, {Consensus::Vip66, 20}, {Consensus::Vip65, 30}};
    Build(opts, 150);
    using enum BlockValidationResult;
    BlockValidationResult result{};
    const CBlockIndex& prev{m_chain[50]};
    EXPECT_EQ(HeaderReason(HeaderOn(prev), prev), "");

    CBlockHeader h{HeaderOn(prev)};
    h.nBits = 0x1d00ffff;
    EXPECT_EQ(HeaderReason(h, prev, &result), "bad-diffbits|incorrect proof of work");
    EXPECT_EQ(result, BLOCK_BAD_HEADER);

    h = HeaderOn(prev);
    // For parent 50 the last eleven blocks are 40 to 50, so the median is block 45's time, T0 +
    // 27000. Equality is refused and one second more is accepted, even though that is still 2999
    // seconds before the parent.
    h.nTime = static_cast<uint32_t>(prev.MedianTimeOfLast11());
    EXPECT_EQ(HeaderReason(h, prev, &result), "time-too-old|block's timestamp is too early");
    ++h.nTime;
    EXPECT_EQ(HeaderReason(h, prev), "");

    // The timewarp rule binds at multiples of the 144-block interval only.
    const CBlockIndex& before_retarget{m_chain[143]};
    h = HeaderOn(before_retarget);
    // A child of block 143 has height 144, a multiple of the interval. It may precede its parent
    // by 600 seconds but not 601. Both times stay well above the median (block 138, 3000 seconds
    // before the parent), so the median rule cannot be what refuses the second.
    h.nTime = before_retarget.nTime - 600;
    EXPECT_EQ(HeaderReason(h, before_retarget), "");
    h.nTime = before_retarget.nTime - 601;
    EXPECT_EQ(HeaderReason(h, before_retarget, &result),
              "time-timewarp-attack|block's timestamp is too early on diff adjustment block");
    EXPECT_EQ(result, BLOCK_BAD_HEADER);
    const CBlockIndex& other{m_chain[144]};
    h = HeaderOn(other);
    h.nTime = other.nTime - 601;
    EXPECT_EQ(HeaderReason(h, other), "");

    const int64_t now{GetTimeSeconds()};
    h = HeaderOn(prev);
    // The limit is inclusive: 7200 seconds ahead of the mocked clock passes and 7201 fails, with a
    // result code of its own rather than BLOCK_BAD_HEADER.
    h.nTime = static_cast<uint32_t>(now + 7200);
    EXPECT_EQ(HeaderReason(h, prev), "");
    h.nTime = static_cast<uint32_t>(now + 7201);
    EXPECT_EQ(HeaderReason(h, prev, &result), "time-too-new|block timestamp too far in the future");
    EXPECT_EQ(result, BLOCK_TOO_NEW);

    struct VersionCase
    {
        int prev_height;
        int32_t version;
        bool refused;
    };
    // Each pair tests the last height that accepts a version and the first that refuses it.
    // 0x20000000 passes as a large positive number, while 0x80000000 is negative as int32_t and so
    // counts as below the minimum.
    for (const VersionCase& c : std::vector<VersionCase>{{8, 1, false},
                                                         {9, 1, true},
                                                         {18, 2, false},
                                                         {19, 2, true},
                                                         {28, 3, false},
                                                         {29, 3, true},
                                                         {29, 4, false},
                                                         {29, 0x20000000, false},
                                                         {9, static_cast<int32_t>(0x80000000), true}}) {
        h = HeaderOn(m_chain[c.prev_height]);
        h.nVersion = c.version;
        const std::string reason{HeaderReason(h, m_chain[c.prev_height], &result)};
        if (!c.refused) {
            EXPECT_EQ(reason, "") << c.version << " at " << c.prev_height + 1;
            continue;
        }
        EXPECT_EQ(reason, tinyformat::FormatToString("bad-version(0x%08x)|rejected nVersion=0x%08x block",
                                                     c.version, c.version));
        EXPECT_EQ(result, BLOCK_BAD_HEADER);
    }
    // Spells the message out literally, so the zero padding is checked without relying on the
    // formatter used in the loop.
    h = HeaderOn(m_chain[9]);
    h.nVersion = 1;
    EXPECT_EQ(HeaderReason(h, m_chain[9]), "bad-version(0x00000001)|rejected nVersion=0x00000001 block");
}

CTransactionRef LockedTx(uint32_t lock_time, bool witness = false)
{
    CMutableTransaction tx;
    tx.nLockTime = lock_time;
    // The input's sequence is 0 because a transaction whose inputs all have the final sequence
    // ignores its lock time, and the lock time cases would then prove nothing.
    tx.vin.emplace_back(coins_test::OutpointOf(4, 0), CScript{}, 0);
    if (witness) tx.vin[0].scriptWitness.stack = {{1, 2}};
    tx.vout.emplace_back(1, CScript{} << OP_1);
    return MakeTransactionRef(std::move(tx));
}

TEST_F(ContextualChecksTest, BlockRules)
{
    Build({}, 30);
    const CBlockIndex& prev{m_chain[20]};
    const auto block_on{[&](CMutableTransaction cb, std::vector<CTransactionRef> txs, bool commit) {
        return test_block::MakeBlock(Consensus(), prev.GetBlockHash(), prev.nTime + 600, prev.nBits,
                                     std::move(cb), txs, commit);
    }};
    const auto reason{[&](const CBlock& block) {
        BlockValidationState state;
        const bool ok{ContextualCheckBlock(block, state, Consensus(), &prev)};
        if (!ok) {
            // Unexpected witness data is expected as a data mismatch, not a consensus failure: the
            // block hash does not cover uncommitted witness data, so the same hash may still
            // belong to a valid block.
            const bool witness{state.GetRejectReason() == "unexpected-witness"};
            EXPECT_EQ(state.GetResult(), witness ? BlockValidationResult::BLOCK_DATA_MISMATCH
                                                 : BlockValidationResult::BLOCK_CONSENSUS);
        }
        return ok ? "" : state.GetRejectReason() + "|" + state.GetDebugMessage();
    }};
    EXPECT_EQ(reason(block_on(test_block::MakeCoinbaseTx(21, 1), {LockedTx(20)}, true)), "");
    // Lock time 21 at height 21: not final.
    EXPECT_EQ(reason(block_on(test_block::MakeCoinbaseTx(21, 1), {LockedTx(21)}, true)),
              "bad-txns-nonfinal|non-final transaction");
    // With CSV active the cutoff is the parent's median time past.
    const auto mtp{static_cast<uint32_t>(prev.MedianTimeOfLast11())};
    EXPECT_EQ(reason(block_on(test_block::MakeCoinbaseTx(21, 1), {LockedTx(mtp - 1)}, true)), "");
    EXPECT_EQ(reason(block_on(test_block::MakeCoinbaseTx(21, 1), {LockedTx(mtp)}, true)),
              "bad-txns-nonfinal|non-final transaction");

    CMutableTransaction wrong_height{test_block::MakeCoinbaseTx(22, 1)};
    EXPECT_EQ(reason(block_on(wrong_height, {}, true)), "bad-cb-height|block height mismatch in coinbase");
    CMutableTransaction short_sig{test_block::MakeCoinbaseTx(21, 1)};
    // Height 21 is encoded as the bytes 0x01 0x15; two OP_0 give 0x00 0x00, so the comparison
    // fails on content.
    short_sig.vin[0].scriptSig = CScript{} << OP_0 << OP_0;
    EXPECT_EQ(reason(block_on(short_sig, {}, true)), "bad-cb-height|block height mismatch in coinbase");

    CBlock unexpected{block_on(test_block::MakeCoinbaseTx(21, 1), {LockedTx(0, true)}, false)};
    EXPECT_EQ(reason(unexpected),
              "unexpected-witness|CheckWitnessMalleation : unexpected witness data found");

    // Weight: a witness item fills the block to exactly 4,000,000, then one more.
    CBlock heavy{block_on(test_block::MakeCoinbaseTx(21, 1), {LockedTx(0, true)}, true)};
    CMutableTransaction tx{*heavy.vtx[1]};
    const uint64_t room{MAX_BLOCK_WEIGHT - GetBlockWeight(heavy)};
    // Witness bytes weigh one unit each. The item gains room - 4 bytes and its length prefix goes
    // from one byte to five, which together add exactly room.
    tx.vin[0].scriptWitness.stack[0].resize(2 + room - 4); // the item's length prefix grows by 4
    heavy.vtx[1] = MakeTransactionRef(tx);
    // The new witness changes the transaction's witness hash, so the commitment must be rebuilt.
    // That alters the coinbase, which is why Finalize comes after it.
    test_block::AddWitnessCommitment(heavy);
    test_block::Finalize(heavy, Consensus());
    // Stops the test if the weight is off, since the one-byte overflow below only means something
    // when starting from the exact limit.
    ASSERT_EQ(GetBlockWeight(heavy), MAX_BLOCK_WEIGHT);
    EXPECT_EQ(reason(heavy), "");
    tx.vin[0].scriptWitness.stack[0].push_back(0);
    heavy.vtx[1] = MakeTransactionRef(tx);
    test_block::AddWitnessCommitment(heavy);
    test_block::Finalize(heavy, Consensus());
    EXPECT_EQ(reason(heavy), "bad-blk-weight|ContextualCheckBlock : weight limit failed");
}

TEST_F(ContextualChecksTest, CoinbaseHeightPrefixes)
{
    Build({}, 20);
    // Heights 1 to 16 are pushed as a single opcode, while 17 is the first to need a length byte
    // plus data, 0x01 0x11. The check must build the same prefix on both sides of that switch.
    for (int height : {1, 16, 17}) {
        const CBlockIndex& prev{m_chain[height - 1]};
        CMutableTransaction cb{test_block::MakeCoinbaseTx(height, 1)};
        const CScript prefix{CScript{}.PushNumber(height)};
        EXPECT_EQ(prefix.size(), height <= 16 ? 1u : 2u);
        if (height == 17) {
            EXPECT_EQ(prefix, CScript(std::vector<unsigned char>{0x01, 0x11}));
        }
        const CBlock block{test_block::MakeBlock(Consensus(), prev.GetBlockHash(), prev.nTime + 600,
                                                 prev.nBits, cb, {}, true)};
        BlockValidationState state;
        EXPECT_TRUE(ContextualCheckBlock(block, state, Consensus(), &prev)) << height << state.Describe();
    }
}

TEST_F(ContextualChecksTest, ScriptFlagsAndSubsidy)
{
    CChainParams::RegTestOptions opts;
    opts.deployment_options.buried_heights = {
        {Consensus::Vip66, 5}, {Consensus::Vip65, 6}, {Consensus::Csv, 7}, {Consensus::Segwit, 8}};
    Build(opts, 10);
    const script_verify_flags base{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
    // Pins the numeric bits: 0x1 for P2SH, 0x800 for witness and 0x20000 for taproot.
    EXPECT_EQ(base, 0x20801u);
    // The index entry passed here is the block itself, not its parent, so the flag for height 5
    // appears at m_chain[5] and is absent at m_chain[4].
    EXPECT_EQ(GetBlockScriptFlags(m_chain[4], Consensus()), base);
    EXPECT_EQ(GetBlockScriptFlags(m_chain[5], Consensus()), base | SCRIPT_VERIFY_DERSIG);
    EXPECT_EQ(GetBlockScriptFlags(m_chain[8], Consensus()),
              base | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
                  SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_NULLDUMMY);
    Consensus::Params with_override{Consensus()};
    // An override keyed by block hash replaces only the base flags. DERSIG is still added by
    // height, so the result is not empty.
    with_override.script_flag_overrides[m_chain[5].GetBlockHash()] = SCRIPT_VERIFY_NONE;
    EXPECT_EQ(GetBlockScriptFlags(m_chain[5], with_override), SCRIPT_VERIFY_DERSIG);

    const int interval{Consensus().subsidy_halving_interval};
    EXPECT_EQ(ComputeBlockSubsidy(0, Consensus()), 5000000000);
    EXPECT_EQ(ComputeBlockSubsidy(interval - 1, Consensus()), 5000000000);
    EXPECT_EQ(ComputeBlockSubsidy(interval, Consensus()), 2500000000);
    // Each interval halves the amount with rounding down: 5,000,000,000 halved 32 times is 1.16,
    // leaving 1, and the 33rd halving gives 0.
    EXPECT_EQ(ComputeBlockSubsidy(interval * 33, Consensus()), 0);
    EXPECT_EQ(ComputeBlockSubsidy(interval * 32, Consensus()), 1);
    // At 64 halvings a plain right shift of a 64-bit amount is undefined in C++, so this count is
    // pinned to zero separately.
    EXPECT_EQ(ComputeBlockSubsidy(interval * 64, Consensus()), 0);
}

} // namespace
