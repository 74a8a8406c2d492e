// Node notices whose records the wallet file refuses: the node's thread goes
// on, the failure is logged with the wallet file, and a block's failure keeps
// the best block before it.
#include <wallet/wallet/wallet.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/spend_node.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace wallet;
using namespace wallet_test;

namespace {

TEST(WalletNoticeFailures, RefusedWritesOfMempoolAndBlockNoticesAreLoggedAndTheBlockIsScannedAgain)
{
    SpendingNode node;
    CWallet& wallet{node.Wallet()};
    auto& db{node.Seed().File().Db()};
    const std::string file{wallet.Database().FilePath()};
    LogCapture capture;

    // A payment to the wallet enters the mempool while the file refuses
    // every commit: the notice's records are not stored, and the node's
    // notice thread goes on to deliver the next notices.
    const CScript script{ScriptForDestination(node.Seed().NewAddress())};
    db.fail_commit = true;
    const CTransactionRef paid{node.FundScripts({script}, {300000}, /*confirm=*/false)};
    EXPECT_TRUE(HasLineContaining(capture.Lines(),
                                  "Error: the wallet could not store what the mempool's transaction " +
                                      paid->GetHash().HexText() + " brought: "));
    EXPECT_TRUE(HasLineContaining(capture.Lines(),
                                  ": the wallet file " + file +
                                      " could not be written; if its disk is full, "
                                      "free space on it and try again. The wallet goes on without it."));
    EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);

    // The block that confirms it fails alike: the best block stays before
    // it, so that the next load scans it again.
    const CBlockIndex* block{node.Mine({paid})};
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Error: the wallet could not store what block " +
                                                       block->GetBlockHash().HexText() + " at height " +
                                                       std::to_string(block->nHeight) + " brought: "));
    EXPECT_EQ(wallet.UnscannedFromHeight(), block->nHeight);

    // With the file taking writes again, later blocks leave the mark where
    // it is: no best block past the failed block is stored.
    db.fail_commit = false;
    node.MineEmpty(2);
    EXPECT_EQ(wallet.UnscannedFromHeight(), block->nHeight);
    EXPECT_EQ(wallet.GetLastBlockHeight(), block->nHeight + 2);
}

} // namespace
