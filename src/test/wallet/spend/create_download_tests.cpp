// The lock time of a wallet build while the node is still in its initial
// download: 0 even with a recent tip, and the tip height (or a little below)
// once the node has left it.
#include <wallet/spend/create.h>

#include <test/fixtures/spend_node.h>
#include <util/time/time.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_test;

namespace {

TEST(CreateDuringDownload, LockTimeIsZeroUntilTheNodeLeavesInitialDownload)
{
    SpendingNode node;
    interfaces::Chain& chain{node.Chain()};
    // An import keeps the node in its initial download while blocks arrive,
    // even when the tip is recent.
    node.Node().BlockMan().m_importing = true;
    node.Fund(node.Seed(), {5000000, 5000000});
    ASSERT_TRUE(chain.inInitialBlockDownload());
    const CBlockIndex* tip{node.Node().Tip()};
    ASSERT_GT(tip->nHeight, 99);
    ASSERT_GE(int64_t{tip->nTime}, GetTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE);

    CCoinControl control;
    control.m_fee_rate = CFeeRate{2000};
    // Outside the download every build's lock time is at least the tip
    // height less 99, which is above 0 here.
    for (int i = 0; i < 20; ++i) {
        const auto built{CreateWalletTransaction(node.Wallet(), {{node.Other().NewAddress(), 100000, false}},
                                                 std::nullopt, control, /*sign=*/true)};
        ASSERT_TRUE(built) << util::ResultErrorMessage(built).untranslated;
        EXPECT_EQ(built->tx->nLockTime, 0u);
    }

    node.Node().BlockMan().m_importing = false;
    node.Mine();
    ASSERT_FALSE(chain.inInitialBlockDownload());
    const int height{node.Node().Tip()->nHeight};
    for (int i = 0; i < 20; ++i) {
        const auto built{CreateWalletTransaction(node.Wallet(), {{node.Other().NewAddress(), 100000, false}},
                                                 std::nullopt, control, /*sign=*/true)};
        ASSERT_TRUE(built) << util::ResultErrorMessage(built).untranslated;
        EXPECT_LE(built->tx->nLockTime, uint32_t(height));
        EXPECT_GE(built->tx->nLockTime, uint32_t(height - 99));
    }
}

} // namespace
