#include <node/rpc/blockchain.h>

#include <consensus/chain/chain.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

double DifficultyOf(uint32_t bits)
{
    CBlockIndex entry;
    entry.nBits = bits;
    return ComputeDifficulty(entry);
}

TEST(RPCBlockchain, DifficultyOfCompactTargets)
{
    struct Case
    {
        uint32_t bits;
        double difficulty;
    };
    const Case cases[]{
        {0x1d00ffff, 1.0},
        {0x1c00ffff, 256.0},
        {0x1e00ffff, 1.0 / 256.0},
        // The regtest target.
        {0x207fffff, 4.6565423739069247e-10},
        // The sign bit of the compact form counts as part of the mantissa.
        {0x1d800000, 0.007812380790710449},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(DifficultyOf(c.bits), c.difficulty) << std::hex << c.bits;
    }
}

} // namespace
