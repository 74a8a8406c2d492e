/*
 * Exercises the proof-of-work rules: decoding compact bits, checking hashes against a target,
 * computing the next block's bits and judging a change of bits. Next-work tests build a small
 * in-memory chain, pass its tip with a candidate header and a network's consensus parameters to
 * the rule, and compare the bits that come back with a literal or with the same arithmetic done by
 * hand. The parameter sets are shared but constant, while chains are local to a test, so tests do
 * not depend on each other's order. A larger target means an easier block, so comparisons of
 * difficulty decode the bits first.
 */
#include <common/pow/pow.h>

#include <common/chainparams/chainparams.h>
#include <common/pow/asert.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace {

// Decodes without asking for the sign and overflow flags, so it suits only bits known to be valid.
arith_uint256 Compact(uint32_t bits)
{
    arith_uint256 n;
    n.SetCompactBits(bits);
    return n;
}

//! A chain of block index entries linked by pprev and skip pointers.
class TestChain
{
    // A deque keeps its elements in place when it grows at the end. The pprev pointers, and the
    // references that the methods return, therefore survive later additions; a vector could move
    // its entries and leave them dangling.
    std::deque<CBlockIndex> m_entries;

public:
    // The first entry has no parent and keeps its default height. Later ones take their height
    // from the entry before, so an entry's height is also its position in the deque.
    CBlockIndex& Add(uint32_t time, uint32_t bits)
    {
        CBlockIndex& e{m_entries.emplace_back()};
        e.nTime = time;
        e.nBits = bits;
        if (m_entries.size() > 1) {
            e.pprev = &m_entries[m_entries.size() - 2];
            e.nHeight = e.pprev->nHeight + 1;
        }
        // Comes last because the parent link and the height must already be in place when the skip
        // pointer is set.
        e.SetSkipPointer();
        return e;
    }
    //! `count` entries `spacing` seconds apart with `bits`.
    CBlockIndex& Extend(int count, int64_t spacing, uint32_t bits)
    {
        // Tip() is read afresh in each round, so the times accumulate: three entries at a spacing
        // of 1300 land 1300, 2600 and 3900 seconds after the old tip.
        for (int i = 0; i < count; ++i)
            Add(static_cast<uint32_t>(Tip().nTime + spacing), bits);
        return Tip();
    }
    CBlockIndex& Tip() { return m_entries.back(); }
    // There is no range check; the height must be below the number of entries.
    CBlockIndex& operator[](size_t height) { return m_entries[height]; }
};

// A candidate block for the next-work rules. Only its time is set, as that decides whether a
// minimum-difficulty exception applies.
CBlockHeader HeaderAt(uint32_t time)
{
    CBlockHeader h;
    h.nTime = time;
    return h;
}

const std::unique_ptr<const CChainParams> MAIN{CChainParams::MakeMain({})};
const std::unique_ptr<const CChainParams> TESTNET{CChainParams::MakeTestNet({})};
const std::unique_ptr<const CChainParams> TESTNET4{CChainParams::MakeTestNet4({})};
const std::unique_ptr<const CChainParams> REGTEST{CChainParams::MakeRegTest({})};

struct DecodeCase
{
    uint32_t compact;
    // The magnitude in hex, without the sign: a negative 0x75 is written as "75" with the negative
    // flag set.
    const char* number;
    bool negative;
    bool overflow;
};

class CompactDecoding : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(CompactDecoding, NumberAndFlags)
{
    const auto& c = GetParam();
    // Both flags start as the opposite of what is expected, so the case fails if the decoder
    // leaves one of them unwritten.
    bool negative{!c.negative};
    bool overflow{!c.overflow};
    arith_uint256 n;
    n.SetCompactBits(c.compact, &negative, &overflow);
    EXPECT_EQ(negative, c.negative);
    EXPECT_EQ(overflow, c.overflow);
    // After an overflow the number is not compared, so the "0" in those rows is never read.
    if (!c.overflow) {
        EXPECT_EQ(n, UintToArith256(HashFromPaddedHex(c.number).value()));
    }
}

// The top byte is a size in bytes, the low 23 bits are the mantissa and bit 0x800000 is the sign.
// 0x05334455 shifts 0x334455 left by 8 * (5 - 3) = 16 bits; 0x01334455 shifts it right by 16 and
// keeps 0x33. The last rows probe the 256-bit edge: 0xab shifted by 248 bits just fits, while
// 0x123 by 248 or 0x010000 by 240 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, CompactDecoding,
    testing::Values(DecodeCase{0x0100a5b6, "0", false, false}, DecodeCase{0x01334455, "33", false, false},
                    DecodeCase{0x02334455, "3344", false, false},
                    DecodeCase{0x05334455, "3344550000", false, false},
                    DecodeCase{0x01f5aa00, "75", true, false},
                    DecodeCase{0x05b34455, "3344550000", true, false},
                    DecodeCase{0x0033aa00, "0", false, false}, DecodeCase{0xff334455, "0", false, true},
                    DecodeCase{0x220000ab, "ab00000000000000000000000000000000000000000000000000000000000000",
                               false, false},
                    DecodeCase{0x22000123, "0", false, true}, DecodeCase{0x230000ab, "0", false, true},
                    DecodeCase{0x2100ffab, "ffab000000000000000000000000000000000000000000000000000000000000",
                               false, false},
                    DecodeCase{0x21010000, "0", false, true}));

TEST(DeriveTarget, RejectsInvalidTargets)
{
    const arith_uint256 limit{UintToArith256(MAIN->GetConsensus().pow_limit)};
    // The second value, 0x1d0fffff, is the largest compact target that does not exceed the limit
    // of 2^228 - 1.
    EXPECT_EQ(DeriveTarget(0x1d03a112, limit), Compact(0x1d03a112));
    EXPECT_EQ(DeriveTarget(0x1d0fffff, limit), Compact(0x1d0fffff));
    // In order: two that decode to zero, two negative, two that overflow, and two valid numbers
    // above the limit. 0x1d100000 is 0x100000 shifted left by 208 bits, which is 2^228, one more
    // than the limit.
    for (const uint32_t bits : {0x00000000U, 0x0100a5b6U, 0x01f5aa00U, 0x05b34455U, 0xff334455U, 0x21010000U,
                                0x1d100000U, 0x1e00ffffU}) {
        EXPECT_FALSE(DeriveTarget(bits, limit)) << std::hex << bits;
    }
    // The regtest limit admits its own compact limit but not a larger one.
    const arith_uint256 reg_limit{UintToArith256(REGTEST->GetConsensus().pow_limit)};
    EXPECT_TRUE(DeriveTarget(0x207fffff, reg_limit));
    // 0x2100ffff still fits in 256 bits, so it is refused for exceeding the limit and not for
    // overflow.
    EXPECT_FALSE(DeriveTarget(0x2100ffff, reg_limit));
}

TEST(CheckProofOfWork, HashAgainstTarget)
{
    const Consensus::Params& params{MAIN->GetConsensus()};
    const uint32_t bits{0x1d03a112};
    const arith_uint256 target{Compact(bits)};
    // The bound is inclusive: a hash equal to the target passes and one higher fails. Both entry
    // points must agree on it.
    EXPECT_TRUE(CheckProofOfWork(ArithToUint256(target), bits, params));
    EXPECT_TRUE(CheckProofOfWorkCore(ArithToUint256(target), bits, params));
    EXPECT_TRUE(CheckProofOfWork(ArithToUint256(target - arith_uint256{1}), bits, params));
    EXPECT_FALSE(CheckProofOfWork(ArithToUint256(target + arith_uint256{1}), bits, params));
    EXPECT_FALSE(CheckProofOfWorkCore(ArithToUint256(target + arith_uint256{1}), bits, params));
    // Zero is the smallest hash and meets any valid target, so when it fails below, the bits must
    // be the cause.
    EXPECT_TRUE(CheckProofOfWork(uint256{}, bits, params));
    // Invalid bits fail whatever the hash.
    EXPECT_FALSE(CheckProofOfWork(uint256{}, 0, params));
    EXPECT_FALSE(CheckProofOfWork(uint256{}, 0x1e00ffff, params));
    EXPECT_FALSE(CheckProofOfWork(uint256{}, 0x01f5aa00, params));
}

TEST(CheckProofOfWorkOrGenesis, OnlyTheNetworksGenesisIsExempt)
{
    // The main network's genesis block does not meet its own target.
    const CBlock& genesis{MAIN->GenesisBlock()};
    const Consensus::Params& params{MAIN->GetConsensus()};
    // The exemption can only be tested if the block's hash is the one named in the parameters, so
    // stop here otherwise.
    ASSERT_EQ(genesis.GetHash(), params.hashGenesisBlock);
    EXPECT_FALSE(CheckProofOfWork(genesis.GetHash(), genesis.nBits, params));
    EXPECT_TRUE(CheckProofOfWorkOrGenesis(genesis.GetHash(), genesis.nBits, params));

    // Another block with the genesis fields but a different hash is not.
    CBlockHeader other{genesis.GetBlockHeader()};
    other.nNonce += 1;
    // Makes sure the changed nonce did not happen to give a hash that meets the target; the next
    // check would then prove nothing about the exemption.
    ASSERT_FALSE(CheckProofOfWork(other.GetHash(), other.nBits, params));
    EXPECT_FALSE(CheckProofOfWorkOrGenesis(other.GetHash(), other.nBits, params));

    // Nor is one network's genesis block on another network.
    const CBlock& test_genesis{TESTNET->GenesisBlock()};
    EXPECT_TRUE(
        CheckProofOfWorkOrGenesis(test_genesis.GetHash(), test_genesis.nBits, TESTNET->GetConsensus()));
    EXPECT_FALSE(CheckProofOfWorkOrGenesis(test_genesis.GetHash(), test_genesis.nBits, params));

    // Otherwise the rule is CheckProofOfWork's.
    const uint32_t bits{0x1d03a112};
    EXPECT_TRUE(CheckProofOfWorkOrGenesis(ArithToUint256(Compact(bits)), bits, params));
    EXPECT_FALSE(CheckProofOfWorkOrGenesis(ArithToUint256(Compact(bits) + arith_uint256{1}), bits, params));
}

TEST(ComputeNextWorkRequired, AsertFromTheMainGenesis)
{
    const Consensus::Params& params{MAIN->GetConsensus()};
    const CBlock& genesis{MAIN->GenesisBlock()};
    TestChain chain;
    chain.Add(genesis.nTime, genesis.nBits);
    // A parent at the genesis time: the genesis target.
    EXPECT_EQ(ComputeNextWorkRequired(&chain.Tip(), HeaderAt(genesis.nTime + 600), params), 0x1d03a112U);
    // Far later blocks get no minimum-difficulty exception under ASERT.
    EXPECT_EQ(ComputeNextWorkRequired(&chain.Tip(), HeaderAt(genesis.nTime + 100000), params), 0x1d03a112U);

    // On schedule for 100 blocks: unchanged.
    chain.Extend(100, 600, 0x1d03a112);
    EXPECT_EQ(ComputeNextWorkRequired(&chain.Tip(), HeaderAt(chain.Tip().nTime + 600), params), 0x1d03a112U);

    // One half-life behind schedule doubles, one ahead halves the target.
    TestChain late;
    late.Add(genesis.nTime, genesis.nBits);
    late.Extend(9, 600, 0x1d03a112);
    // This block has height 10 and arrives one half-life after its due time. Its time difference
    // is 600 * 11 + 172800, so the exponent is exactly 65536, one doubling.
    late.Add(late.Tip().nTime + 600 + 172800, 0x1d03a112);
    EXPECT_EQ(ComputeNextWorkRequired(&late.Tip(), HeaderAt(late.Tip().nTime + 1), params),
              arith_uint256{Compact(0x1d03a112) << 1}.GetCompactBits());

    TestChain early;
    early.Add(genesis.nTime, genesis.nBits);
    // The long run leaves room to be early: height 501 is due 300600 seconds after genesis, and
    // 172800 less is still after it. With ten blocks the time would fall before genesis.
    early.Extend(500, 600, 0x1d03a112);
    early.Add(early.Tip().nTime + 600 - 172800, 0x1d03a112);
    EXPECT_EQ(ComputeNextWorkRequired(&early.Tip(), HeaderAt(early.Tip().nTime + 1), params),
              arith_uint256{Compact(0x1d03a112) >> 1}.GetCompactBits());

    // Far behind: the easiest target.
    TestChain stalled;
    stalled.Add(genesis.nTime, genesis.nBits);
    // Height 1 is due after 600 seconds, so this is 1727400 seconds late, nearly ten half-lives.
    // The limit is less than five times the genesis target, so the result is capped.
    stalled.Add(genesis.nTime + 10 * 172800, 0x1d03a112);
    EXPECT_EQ(ComputeNextWorkRequired(&stalled.Tip(), HeaderAt(stalled.Tip().nTime), params), 0x1d0fffffU);
}

TEST(AsertNextWorkFromAnchor, MatchesTheTargetArithmetic)
{
    const Consensus::Params& params{MAIN->GetConsensus()};
    TestChain chain;
    const CBlockIndex& anchor{chain.Add(1788480000, 0x1d03a112)};
    // height 7, 1000 seconds late: time_diff = 600 * 8 + 1000.
    const uint32_t bits{AsertNextWorkFromAnchor(anchor, 7, 1788480000 + 600 * 7 + 1000, params)};
    // The extra spacing in 600 * 8 is there because time is counted from the anchor's parent,
    // taken to be one spacing before the anchor.
    const arith_uint256 expected{ComputeAsertTarget(Compact(0x1d03a112), 600, 600 * 8 + 1000, 7,
                                                    UintToArith256(params.pow_limit), 172800)};
    EXPECT_EQ(bits, expected.GetCompactBits());
    // Being 1000 seconds late raises the target by about 0.4 percent, enough to survive the
    // rounding to compact form.
    EXPECT_GT(Compact(bits), Compact(0x1d03a112));
}

TEST(ComputeNextWorkRequiredDeathTest, NeedsAParent)
{
    EXPECT_DEATH(ComputeNextWorkRequired(nullptr, HeaderAt(0), MAIN->GetConsensus()),
                 "pindexLast != nullptr");
}

struct RetargetCase
{
    uint32_t bits;
    // Seconds from the window's first block to its last; it may be zero or negative.
    int64_t actual;
    uint32_t expected;
};

class IntervalRetarget : public testing::TestWithParam<RetargetCase>
{
};

// Expected values from an independent arbitrary-precision evaluation.
TEST_P(IntervalRetarget, ClampsAndScales)
{
    const auto& c = GetParam();
    CBlockIndex last;
    // The next height is 2016, a retarget height, so NextWorkFromInterval has to give the same
    // result as the direct calculation.
    last.nHeight = 2015;
    last.nTime = 1300000000;
    last.nBits = c.bits;
    // The first block's time is derived from the span; a negative span puts it after the last
    // block.
    EXPECT_EQ(RetargetFromInterval(&last, 1300000000 - c.actual, TESTNET->GetConsensus()), c.expected);
    EXPECT_EQ(NextWorkFromInterval(&last, 1300000000 - c.actual, TESTNET->GetConsensus()), c.expected);
}

// The span is held between 302400 and 4838400 seconds, a quarter and four times 1209600. For
// 289434 seconds, 0x05a3f4 / 4 gives 0x0168fd. For 6048000, 0x387f6f * 4 is 0xe1fdbc, whose top
// bit would read as a sign, so the compact form moves up a byte to 0x1d00e1fd.
INSTANTIATE_TEST_SUITE_P(Testnet, IntervalRetarget,
                         testing::Values(RetargetCase{0x1d00ffff, 1022578, 0x1d00d86a},
                                         RetargetCase{0x1b0404cb, 1209600, 0x1b0404cb},
                                         // Too fast: a quarter of the timespan, also for zero and
                                         // negative spans.
                                         RetargetCase{0x1c05a3f4, 289434, 0x1c0168fd},
                                         RetargetCase{0x1b0404cb, 0, 0x1b010132},
                                         RetargetCase{0x1b0404cb, -5000, 0x1b010132},
                                         // Too slow: four times the timespan.
                                         RetargetCase{0x1c387f6f, 6048000, 0x1d00e1fd},
                                         RetargetCase{0x1b0404cb, 1000000000, 0x1b10132c},
                                         // Never above the limit.
                                         RetargetCase{0x1d00ffff, 3628800, 0x1d00ffff}));

TEST(NextWorkFromInterval, FixedWithoutRetargeting)
{
    CBlockIndex last;
    last.nHeight = 143;
    last.nBits = 0x207fffff;
    last.nTime = 1000;
    EXPECT_EQ(NextWorkFromInterval(&last, 0, REGTEST->GetConsensus()), 0x207fffffU);
    // A second, much harder value shows that the result follows the parent's bits and is not
    // simply the network's easiest target.
    last.nBits = 0x1d00ffff;
    EXPECT_EQ(NextWorkFromInterval(&last, 999, REGTEST->GetConsensus()), 0x1d00ffffU);
}

TEST(ComputeNextWorkRequired, RegtestKeepsTheParentsBits)
{
    TestChain chain;
    chain.Add(1296688602, 0x207fffff);
    chain.Extend(143, 1, 0x207fffff);
    EXPECT_EQ(
        ComputeNextWorkRequired(&chain.Tip(), HeaderAt(chain.Tip().nTime + 100000), REGTEST->GetConsensus()),
        0x207fffffU);
}

TEST(ComputeNextWorkRequired, IntervalRetargetAtWindowEnd)
{
    const Consensus::Params& params{TESTNET->GetConsensus()};
    TestChain chain;
    chain.Add(1296688602, 0x1d00ffff);
    // Heights 1..2015, twice as fast as the schedule.
    chain.Extend(2015, 300, 0x1c7fff80);
    // Heights 0 to 2015 have 2015 gaps between them, so the span is 604500 seconds, slightly less
    // than half of 1209600 and above the lower clamp.
    const int64_t actual{int64_t{chain.Tip().nTime} - chain[0].nTime};
    const uint32_t expected{RetargetFromInterval(&chain.Tip(), chain[0].nTime, params)};
    EXPECT_EQ(ComputeNextWorkRequired(&chain.Tip(), HeaderAt(chain.Tip().nTime + 300), params), expected);
    arith_uint256 manual{Compact(0x1c7fff80)};
    // Multiply before dividing, or the fraction is lost. The product fits: a target below 2^223
    // times a span below 2^20 stays under 2^243.
    manual.MultiplyBy32(static_cast<uint32_t>(actual));
    manual.DivideBy(arith_uint256{1209600});
    EXPECT_EQ(expected, manual.GetCompactBits());
    EXPECT_LT(Compact(expected), Compact(0x1c7fff80));
}

TEST(ComputeNextWorkRequired, MinimumDifficultyBlocks)
{
    const Consensus::Params& params{TESTNET->GetConsensus()};
    const uint32_t limit_bits{0x1d00ffff};
    const uint32_t real_bits{0x1c0ffff0};
    TestChain chain;
    chain.Add(1296688602, limit_bits);
    chain.Extend(2015, 600, real_bits); // heights 1..2015
    chain.Extend(1, 600, real_bits);    // 2016, a window start
    chain.Extend(10, 600, real_bits);   // 2017..2026
    chain.Extend(3, 1300, limit_bits);  // 2027..2029 at the easiest target
    const CBlockIndex& tip{chain.Tip()};

    // More than twice the spacing after the parent: the easiest target.
    EXPECT_EQ(ComputeNextWorkRequired(&tip, HeaderAt(tip.nTime + 1201), params), limit_bits);
    // Exactly twice: the last target that was not an exception.
    EXPECT_EQ(ComputeNextWorkRequired(&tip, HeaderAt(tip.nTime + 1200), params), real_bits);
    // A header at the parent's own time is no exception either. The search goes back over 2029,
    // 2028 and 2027 and takes the bits of 2026.
    EXPECT_EQ(ComputeNextWorkRequired(&tip, HeaderAt(tip.nTime), params), real_bits);

    // The walk stops at a window start even when that carries the easiest
    // target.
    TestChain window;
    window.Add(1296688602, real_bits);
    // Everything below height 2016 carries the harder bits, so a walk that ran past the window
    // start would return those and fail the check.
    window.Extend(2015, 600, real_bits);
    window.Extend(1, 1300, limit_bits); // 2016, window start, easiest
    window.Extend(2, 1300, limit_bits); // 2017, 2018
    EXPECT_EQ(ComputeNextWorkRequired(&window.Tip(), HeaderAt(window.Tip().nTime + 600), params), limit_bits);

    // ... and at the genesis block, which has no parent.
    TestChain young;
    // With the easiest target at all heights, the walk finds no other bits and has to end at the
    // entry without a parent.
    young.Add(1296688602, limit_bits);
    young.Extend(3, 1300, limit_bits);
    EXPECT_EQ(ComputeNextWorkRequired(&young.Tip(), HeaderAt(young.Tip().nTime + 1), params), limit_bits);

    // Networks without the rule keep the parent's bits between retargets.
    TestChain plain;
    plain.Add(1598918400, 0x1e0377ae);
    // The next height, 6, is not a retarget height, and the 100000-second gap tested below would
    // trigger the exception on a network that has it.
    plain.Extend(5, 600, 0x1e0377ae);
    const std::unique_ptr<const CChainParams> signet{CChainParams::MakeSigNet({})};
    EXPECT_EQ(
        ComputeNextWorkRequired(&plain.Tip(), HeaderAt(plain.Tip().nTime + 100000), signet->GetConsensus()),
        0x1e0377aeU);
}

TEST(ComputeNextWorkRequired, Vip94RetargetsFromTheWindowsFirstBlock)
{
    const uint32_t limit_bits{0x1d00ffff};
    const uint32_t real_bits{0x1c0ffff0};
    // A window whose last block (height 2015) carries the easiest target.
    TestChain chain;
    chain.Add(1714777860, real_bits);
    chain.Extend(2014, 600, real_bits);
    // The 1300-second gap makes the span 2014 * 600 + 1300 = 1209700 seconds, so the retarget
    // changes the bits only slightly.
    chain.Extend(1, 1300, limit_bits);
    const CBlockIndex& tip{chain.Tip()};
    const CBlockHeader next{HeaderAt(tip.nTime + 600)};

    // Expected testnet4 result: 0x0ffff0 * 1209700 / 1209600 is about 0x100046, a little easier
    // than the window's first block.
    arith_uint256 from_first{Compact(real_bits)};
    from_first.MultiplyBy32(static_cast<uint32_t>(int64_t{tip.nTime} - chain[0].nTime));
    from_first.DivideBy(arith_uint256{1209600});

    // Testnet4 scales the bits of the window's first block ...
    const uint32_t with{ComputeNextWorkRequired(&tip, next, TESTNET4->GetConsensus())};
    EXPECT_EQ(with, from_first.GetCompactBits());
    // ... testnet3 those of the minimum-difficulty block, capped at the limit.
    const uint32_t without{ComputeNextWorkRequired(&tip, next, TESTNET->GetConsensus())};
    // Scaling the easiest target by slightly more than one would exceed the limit, hence the cap.
    // One such block at the end of the window resets the difficulty here.
    EXPECT_EQ(without, limit_bits);
    EXPECT_LT(Compact(with), Compact(without));
}

TEST(IsDifficultyTransitionAllowed, ByNetworkRule)
{
    // Minimum-difficulty networks accept anything.
    EXPECT_TRUE(IsDifficultyTransitionAllowed(TESTNET->GetConsensus(), 5, 0x1b0404cb, 0x1d00ffff));
    EXPECT_TRUE(IsDifficultyTransitionAllowed(REGTEST->GetConsensus(), 2016, 0x207fffff, 0x1b0404cb));

    // ASERT: any valid target, nothing else.
    const Consensus::Params& main{MAIN->GetConsensus()};
    // The height plays no part and there is no bound on the step, so a far harder target is
    // accepted between two multiples of 2016.
    EXPECT_TRUE(IsDifficultyTransitionAllowed(main, 5, 0x1d03a112, 0x1c00ffff));
    EXPECT_TRUE(IsDifficultyTransitionAllowed(main, 2016, 0x1d03a112, 0x1d0fffff));
    // The refused values are 2^228, which is one above the limit, then zero, then a mantissa with
    // the sign bit set.
    EXPECT_FALSE(IsDifficultyTransitionAllowed(main, 5, 0x1d03a112, 0x1d100000));
    EXPECT_FALSE(IsDifficultyTransitionAllowed(main, 5, 0x1d03a112, 0));
    EXPECT_FALSE(IsDifficultyTransitionAllowed(main, 5, 0x1d03a112, 0x1c80ffff));

    // Interval retargeting without the exception (signet).
    const std::unique_ptr<const CChainParams> signet{CChainParams::MakeSigNet({})};
    const Consensus::Params& sig{signet->GetConsensus()};
    // Away from a retarget height the bits must stay the same; a change of one unit in either
    // direction is refused.
    EXPECT_TRUE(IsDifficultyTransitionAllowed(sig, 2015, 0x1b0404cb, 0x1b0404cb));
    EXPECT_FALSE(IsDifficultyTransitionAllowed(sig, 2015, 0x1b0404cb, 0x1b0404cc));
    EXPECT_FALSE(IsDifficultyTransitionAllowed(sig, 4033, 0x1b0404cb, 0x1b0404ca));
    // At a retarget height: within a factor of four after compact rounding.
    for (const int64_t height : {2016, 4032}) {
        // The bounds are inclusive. Four times 0x0404cb is 0x10132c, and a quarter of it, 263371 /
        // 4 = 65842.75, is cut to 65842, or 0x010132. One unit beyond either bound fails.
        EXPECT_TRUE(IsDifficultyTransitionAllowed(sig, height, 0x1b0404cb, 0x1b0404cb));
        EXPECT_TRUE(IsDifficultyTransitionAllowed(sig, height, 0x1b0404cb, 0x1b10132c));
        EXPECT_FALSE(IsDifficultyTransitionAllowed(sig, height, 0x1b0404cb, 0x1b10132d));
        EXPECT_TRUE(IsDifficultyTransitionAllowed(sig, height, 0x1b0404cb, 0x1b010132));
        EXPECT_FALSE(IsDifficultyTransitionAllowed(sig, height, 0x1b0404cb, 0x1b010131));
    }
    // The largest allowed target is capped at the limit.
    EXPECT_TRUE(IsDifficultyTransitionAllowed(sig, 2016, 0x1e0377ae, 0x1e0377ae));
    // Four times 0x0377ae would be 0x0ddeb8, so without the cap this value would pass.
    EXPECT_FALSE(IsDifficultyTransitionAllowed(sig, 2016, 0x1e0377ae, 0x1e0377af));

    // Near the top of the 256-bit range four times the old target does not
    // fit: it is capped at the limit instead of wrapping to a small number.
    Consensus::Params high{sig};
    high.pow_limit = ArithToUint256(UintToArith256(uint256{}).SetCompactBits(0x207fffff));
    EXPECT_TRUE(IsDifficultyTransitionAllowed(high, 2016, 0x207fffff, 0x207fffff));
    // Four times 0x40ffff is 0x103fffc, one bit too wide at this size. Wrapped, the upper bound
    // would be 0x2003fffc and this easier target would be refused.
    EXPECT_TRUE(IsDifficultyTransitionAllowed(high, 2016, 0x2040ffff, 0x207fffff));
    EXPECT_FALSE(IsDifficultyTransitionAllowed(high, 2016, 0x207fffff, 0x201fffff));
}

} // namespace
