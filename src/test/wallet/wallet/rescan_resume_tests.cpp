// A start-up rescan that saved its progress and was then stopped by a
// shutdown request: the next attach starts from the saved block, not from
// where the first one began, and ends with what a live wallet saw.
#include <wallet/wallet/rescan.h>

#include <consensus/script/script.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>
#include <util/time/time.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

std::set<Txid> Txids(const CWallet& wallet)
{
    LockGuard lock{wallet.m_wallet_mutex};
    std::set<Txid> txids;
    for (const auto& [txid, wtx] : wallet.mapWallet)
        txids.insert(txid);
    return txids;
}

bool Attach(CWallet& wallet, interfaces::Chain& chain, bilingual_str& error)
{
    std::vector<bilingual_str> warnings;
    // The test owns the wallet; the chain subscription must not.
    return CWallet::ConnectToChain(std::shared_ptr<CWallet>(&wallet, [](CWallet*) {}), chain,
                                   /*rescan_required=*/false, error, warnings);
}

TEST(RescanResume, AStoppedScanResumesFromItsSavedProgress)
{
    SelectNetwork();
    auto node = MakeWalletNode(false);
    node->Extend(3);
    ScriptWallet live{&node->Chain()};
    ScriptWallet stale{&node->Chain()};
    const int from = node->Tip()->nHeight;
    for (CWallet* wallet : {&live.Wallet(), &stale.Wallet()})
        wallet->SetLastBlockProcessed(from, node->Tip()->GetBlockHash());

    // Payments at three depths of a 150-block stretch, seen live.
    std::vector<int> paid;
    {
        WalletSubscription subscription{*node, live.Wallet()};
        for (int i = 1; i <= 150; ++i) {
            const bool pays = i == 10 || i == 60 || i == 120;
            MineWith(*node, *node->Tip(), {}, pays ? live.Script(i % 4) : CScript{} << OP_1);
            if (pays) paid.push_back(from + i);
        }
    }
    ASSERT_EQ(Txids(live.Wallet()).size(), 3u);

    // The scan's clock jumps a minute at the first payment, so the next
    // block is a save pass; the third payment asks for a shutdown.
    const std::chrono::seconds start{1000};
    MockableSteadyClock::SetMockTime(start);
    int found{0};
    auto connection = stale.Wallet().NotifyTransactionChanged.attach_slot([&](const Txid&, ChangeType) {
        ++found;
        if (found == 1) MockableSteadyClock::SetMockTime(start + std::chrono::seconds{61});
        if (found == 3) {
            EXPECT_TRUE(node->Shutdown().Raise());
        }
    });
    LogCapture log;
    bilingual_str error;
    EXPECT_FALSE(Attach(stale.Wallet(), node->Chain(), error));
    EXPECT_EQ(error.untranslated, "Failed to rescan the wallet during initialization");
    const int saved = paid[0] + 1;
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Saving scan progress " + std::to_string(saved) + "."));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Rescan interrupted by shutdown request at block " +
                                                   std::to_string(paid[2] + 1) + "."));
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{stale.Wallet().Database()}.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), node->Chain().getBlockHash(saved));
    connection.disconnect();
    stale.Wallet().StopChainNotifications();
    MockableSteadyClock::ResetMockTime();
    ASSERT_TRUE(node->Shutdown().Reset());

    // The second attach starts at the saved block.
    const int tip = node->Tip()->nHeight;
    LogCapture again;
    ASSERT_TRUE(Attach(stale.Wallet(), node->Chain(), error)) << error.untranslated;
    EXPECT_TRUE(HasLineContaining(again.Lines(), "Rescanning last " + std::to_string(tip - saved) +
                                                     " blocks (from block " + std::to_string(saved) +
                                                     ")..."));
    EXPECT_EQ(Txids(stale.Wallet()), Txids(live.Wallet()));
    const WalletBalance a = ComputeWalletBalance(live.Wallet(), 0, false, true);
    const WalletBalance b = ComputeWalletBalance(stale.Wallet(), 0, false, true);
    EXPECT_EQ(a.m_immature, b.m_immature);
    EXPECT_EQ(a.m_trusted, b.m_trusted);
    EXPECT_EQ(stale.Wallet().GetLastBlockHash(), node->Tip()->GetBlockHash());
    stale.Wallet().StopChainNotifications();
}

} // namespace
