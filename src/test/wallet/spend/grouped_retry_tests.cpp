// The second, grouped attempt of a wallet build (coins of one address spent
// together) when it fails: the first result is returned and nothing is
// logged about the comparison; when it succeeds, the comparison is logged.
#include <wallet/spend/create.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/spend_node.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace wallet;
using namespace wallet_test;

namespace {

TEST(GroupedRetry, AFailingGroupedAttemptLeavesNoLogLine)
{
    SpendingNode node;
    CWallet& wallet{node.Wallet()};
    // Three coins of one address: one pays the recipient, the group of all
    // three weighs more than the weight limit below allows.
    const CScript shared{ScriptForDestination(node.Seed().NewAddress())};
    node.FundScripts({shared, shared, shared}, {4000000, 4000000, 4000000});
    wallet.m_max_aps_fee = COIN;

    struct Case
    {
        const char* name;
        std::optional<int> max_weight;
        bool logged;
    };
    // One input with a recipient and change weighs about 560; three about
    // 1,100.
    for (const Case& c :
         {Case{"grouped attempt fits", std::nullopt, true}, Case{"grouped attempt too heavy", 800, false}}) {
        SCOPED_TRACE(c.name);
        CCoinControl control;
        control.m_fee_rate = CFeeRate{2000};
        control.m_max_weight = c.max_weight;

        // The grouped build alone: it fails only where it should.
        CCoinControl grouped{control};
        grouped.m_no_partial_spends = true;
        const auto alone{CreateWalletTransaction(wallet, {{node.Other().NewAddress(), 1000000, false}},
                                                 std::nullopt, grouped, /*sign=*/true)};
        EXPECT_EQ(static_cast<bool>(alone), c.logged);

        LogCapture capture;
        const auto built{CreateWalletTransaction(wallet, {{node.Other().NewAddress(), 1000000, false}},
                                                 std::nullopt, control, /*sign=*/true)};
        ASSERT_TRUE(built) << util::ResultErrorMessage(built).untranslated;
        EXPECT_EQ(built->tx->vin.size(), c.logged ? 3u : 1u);
        // A line written after the build has reached the capture, so any
        // line of the build would have too.
        wallet.WalletLogPrintf("grouped retry case done\n");
        const auto lines{capture.Lines()};
        ASSERT_TRUE(HasLineContaining(lines, "grouped retry case done"));
        EXPECT_EQ(HasLineContaining(lines, "Fee non-grouped = "), c.logged);
    }
}

} // namespace
