#include <wallet/wallet/rescan.h>

#include <common/script/descriptor.h>
#include <consensus/script/script.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/index/blockfilterindex.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/index_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/paying_blocks.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_memory_view.h>
#include <util/time/time.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;
using Outcome = CWallet::ScanResult::Outcome;

namespace {

//! A shared handle on a wallet the test owns (the chain subscription needs one).
std::shared_ptr<CWallet> Borrowed(CWallet& wallet)
{
    return std::shared_ptr<CWallet>(&wallet, [](CWallet*) {});
}

std::set<Txid> Txids(const CWallet& wallet)
{
    LockGuard lock{wallet.m_wallet_mutex};
    std::set<Txid> txids;
    for (const auto& [txid, wtx] : wallet.mapWallet)
        txids.insert(txid);
    return txids;
}

CWallet::ScanResult Scan(CWallet& wallet, int from, std::optional<int> max_height = std::nullopt,
                         ScanStarter starter = ScanStarter::COMMAND)
{
    WalletRescanReserver reserver{wallet, starter};
    EXPECT_TRUE(reserver.reserve());
    return wallet.ScanForWalletTransactions(wallet.chain().getBlockHash(from), from, max_height, reserver,
                                            /*save_progress=*/false);
}

void AtTip(CWallet& wallet, test_chainiface::InterfaceNode& node)
{
    wallet.SetLastBlockProcessed(node.Tip()->nHeight, node.Tip()->GetBlockHash());
}

/** Tests over one plain regtest chain of the suite. */
class RescanTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SelectNetwork();
        s_node = MakeWalletNode(false);
        s_node->Extend(5);
    }
    static void TearDownTestSuite() { s_node.reset(); }
    static test_chainiface::InterfaceNode& Node() { return *s_node; }
    static interfaces::Chain& Chain() { return s_node->Chain(); }

    static inline std::unique_ptr<test_chainiface::InterfaceNode> s_node;
};

TEST_F(RescanTest, OneReservationAtATime)
{
    ScriptWallet w{&Chain()};
    CWallet& wallet = w.Wallet();
    wallet.m_abort_rescan = true;
    WalletRescanReserver first{wallet};
    EXPECT_FALSE(first.isReserved());
    const MockableSteadyClock::time_point at{std::chrono::seconds{42}};
    first.setClock([&] { return at; });
    ASSERT_TRUE(first.reserve(/*with_passphrase=*/true));
    EXPECT_TRUE(first.isReserved());
    EXPECT_TRUE(wallet.m_scanning);
    EXPECT_TRUE(wallet.m_unlocked_for_scan);
    EXPECT_FALSE(wallet.m_abort_rescan);
    EXPECT_EQ(wallet.m_scan_start_time.load(), at);
    {
        WalletRescanReserver second{wallet};
        EXPECT_FALSE(second.reserve());
        EXPECT_FALSE(second.isReserved());
    }
    // The refused one released nothing.
    EXPECT_TRUE(wallet.m_scanning);
    EXPECT_TRUE(first.isReserved());
}

TEST_F(RescanTest, ReleasedWithTheReserver)
{
    ScriptWallet w{&Chain()};
    {
        WalletRescanReserver reserver{w.Wallet()};
        ASSERT_TRUE(reserver.reserve(true));
    }
    EXPECT_FALSE(w.Wallet().m_scanning);
    EXPECT_FALSE(w.Wallet().m_unlocked_for_scan);
    WalletRescanReserver again{w.Wallet()};
    EXPECT_TRUE(again.reserve());
}

TEST_F(RescanTest, AttachingCatchesUpWithWhatALiveWalletSaw)
{
    ScriptWallet live{&Chain()};
    ScriptWallet stale{&Chain()};
    AtTip(live.Wallet(), Node());
    AtTip(stale.Wallet(), Node());
    const int from = Node().Tip()->nHeight;
    {
        WalletSubscription subscription{Node(), live.Wallet()};
        for (const CScript& script : {live.Script(0), live.Script(3), live.ChangeScript(1)})
            MineWith(Node(), *Node().Tip(), {}, script);
    }
    ASSERT_EQ(Txids(live.Wallet()).size(), 3u);
    EXPECT_TRUE(Txids(stale.Wallet()).empty());

    LogCapture log;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    auto shared = Borrowed(stale.Wallet());
    ASSERT_TRUE(CWallet::ConnectToChain(shared, Chain(), /*rescan_required=*/false, error, warnings))
        << error.untranslated;
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(HasLineContaining(log.Lines(),
                                  "Rescanning last 3 blocks (from block " + std::to_string(from) + ")..."));
    EXPECT_EQ(Txids(stale.Wallet()), Txids(live.Wallet()));
    const WalletBalance a = ComputeWalletBalance(live.Wallet(), 0, false, true);
    const WalletBalance b = ComputeWalletBalance(stale.Wallet(), 0, false, true);
    EXPECT_EQ(a.m_immature, b.m_immature);
    EXPECT_EQ(a.m_trusted, b.m_trusted);
    EXPECT_GT(b.m_immature, 0);
    EXPECT_EQ(stale.Wallet().GetLastBlockHash(), Node().Tip()->GetBlockHash());
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{stale.Wallet().Database()}.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), Node().Tip()->GetBlockHash());

    // Subscribed now: the next block arrives as a notification.
    MineWith(Node(), *Node().Tip(), {}, stale.Script(5));
    Node().SyncQueue();
    EXPECT_EQ(Txids(stale.Wallet()).size(), 4u);
    stale.Wallet().StopChainNotifications();
}

TEST_F(RescanTest, FilesOfAnotherChainAreRefusedUnlessAllowed)
{
    ScriptWallet w{&Chain()};
    CBlockLocator foreign;
    foreign.vHave = {uint256::ONE, uint256{2}};
    ASSERT_TRUE(WalletBatch{w.Wallet().Database()}.WriteBestBlock(foreign));
    auto shared = Borrowed(w.Wallet());
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(CWallet::ConnectToChain(shared, Chain(), false, error, warnings));
    EXPECT_EQ(error.untranslated, "Wallet files should not be reused across chains. Restart zarnockd with "
                                  "-walletcrosschain to override.");
    EXPECT_EQ(w.Wallet().m_notifications_handler, nullptr);

    gArgs.ForceSetOption("-walletcrosschain", "1");
    error.clear();
    EXPECT_TRUE(CWallet::ConnectToChain(shared, Chain(), false, error, warnings)) << error.untranslated;
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("walletcrosschain"); });
    EXPECT_EQ(w.Wallet().GetLastBlockHash(), Node().Tip()->GetBlockHash());
    w.Wallet().StopChainNotifications();
}

TEST_F(RescanTest, AWalletWithoutKeysScansOnlyTheTip)
{
    WalletFile file{"", &Chain()};
    CWallet& wallet = file.Wallet();
    wallet.LoadWalletFlags(WALLET_FLAG_DESCRIPTORS);
    CBlockLocator locator;
    ASSERT_TRUE(Chain().findBlock(Chain().getBlockHash(1), interfaces::FoundBlock().locator(locator)));
    ASSERT_TRUE(WalletBatch{wallet.Database()}.WriteBestBlock(locator));

    LogCapture log;
    auto shared = Borrowed(wallet);
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    ASSERT_TRUE(CWallet::ConnectToChain(shared, Chain(), false, error, warnings)) << error.untranslated;
    const int tip = Node().Tip()->nHeight;
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[default wallet] Rescanning last 0 blocks (from block " +
                                                   std::to_string(tip) + ")..."));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Rescan started from block " +
                                                   Node().Tip()->GetBlockHash().HexText() +
                                                   "... (slow variant inspecting all blocks)"));
    EXPECT_EQ(wallet.GetLastBlockHeight(), tip);
    wallet.StopChainNotifications();
}

TEST_F(RescanTest, AMaximumHeightStopsThereAndSkipsTheMempool)
{
    ScriptWallet w{&Chain()};
    AtTip(w.Wallet(), Node());
    LogCapture log;
    CWallet::ScanResult result = Scan(w.Wallet(), 1, 3);
    EXPECT_EQ(result.outcome, Outcome::Complete);
    EXPECT_EQ(result.scanned_height, 3);
    EXPECT_EQ(result.scanned_block, Chain().getBlockHash(3));
    EXPECT_FALSE(HasLineContaining(log.Lines(), "Scanning current mempool transactions."));

    result = Scan(w.Wallet(), 1);
    EXPECT_EQ(result.outcome, Outcome::Complete);
    EXPECT_EQ(result.scanned_height, Node().Tip()->nHeight);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Scanning current mempool transactions."));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Rescan completed in"));
}

TEST_F(RescanTest, AbortStopsTheScanAndTheNextReservationClearsIt)
{
    ScriptWallet w{&Chain()};
    CWallet& wallet = w.Wallet();
    AtTip(wallet, Node());
    std::vector<int> progress;
    auto connection = wallet.NotifyScanProgress.attach_slot([&](const std::string&, int percent) {
        progress.push_back(percent);
        if (percent == 0) wallet.m_abort_rescan = true;
    });
    LogCapture log;
    CWallet::ScanResult result = Scan(wallet, 2);
    EXPECT_EQ(result.outcome, Outcome::Stopped);
    EXPECT_EQ(result.scanned_height, std::nullopt);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Rescan aborted at block 2."));
    EXPECT_EQ(progress, (std::vector<int>{0, 100}));
    // Stopped by its caller, who is told so: nothing is recorded as unscanned.
    EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
    connection.disconnect();

    result = Scan(wallet, 2);
    EXPECT_EQ(result.outcome, Outcome::Complete);
    EXPECT_EQ(result.scanned_height, Node().Tip()->nHeight);
}

// The abort flag stops a scan a command started; one the node started itself
// (catching up) ignores it and runs to its end.
TEST_F(RescanTest, OnlyAScanACommandStartedHonoursTheAbortFlag)
{
    struct Case
    {
        ScanStarter starter;
        Outcome outcome;
        std::optional<int> scanned_height;
        std::string line;
    };
    const Case cases[] = {
        {ScanStarter::COMMAND, Outcome::Stopped, std::nullopt, "Rescan aborted at block 2."},
        {ScanStarter::NODE, Outcome::Complete, Node().Tip()->nHeight, "Rescan completed in"},
    };
    for (const Case& c : cases) {
        ScriptWallet w{&Chain()};
        CWallet& wallet = w.Wallet();
        AtTip(wallet, Node());
        auto connection = wallet.NotifyScanProgress.attach_slot([&](const std::string&, int percent) {
            if (percent == 0) wallet.m_abort_rescan = true;
        });
        LogCapture log;
        const CWallet::ScanResult result = Scan(wallet, 2, std::nullopt, c.starter);
        EXPECT_EQ(result.outcome, c.outcome) << c.line;
        EXPECT_EQ(result.scanned_height, c.scanned_height) << c.line;
        EXPECT_TRUE(HasLineContaining(log.Lines(), c.line)) << c.line;
        EXPECT_FALSE(wallet.m_scan_by_node);
    }
}

/** A node of 100 blocks and a wallet at block 100 that the chain went on
 *  past: blocks 101 to 103 pay it and were never given to it. */
struct PassedWallet
{
    PassedWallet() : node{MakeWalletNode(false)}
    {
        node->Extend(100);
        w = std::make_unique<ScriptWallet>(&node->Chain(), "passed");
        w->Wallet().LowerBirthTime(1);
        w->Wallet().SetLastBlockProcessed(node->Tip()->nHeight, node->Tip()->GetBlockHash());
        for (int i = 0; i < 3; ++i)
            MineWith(*node, *node->Tip(), {}, w->Script(i));
        node->SyncQueue();
    }
    CWallet& Wallet() { return w->Wallet(); }

    std::unique_ptr<test_chainiface::InterfaceNode> node;
    std::unique_ptr<ScriptWallet> w;
};

// The node's catch-up that finds the rescan held by a command's scan is
// not dropped: it stays due, and runs when that reservation ends, on the
// runner the wallet was given or else at once, so that the wallet ends
// caught up.
TEST(RescanCatchUp, ACatchUpThatFindsTheRescanHeldRunsWhenItIsReleased)
{
    for (const bool with_runner : {true, false}) {
        SCOPED_TRACE(with_runner ? "runner" : "no runner");
        PassedWallet passed;
        CWallet& wallet = passed.Wallet();
        int runs{0};
        if (with_runner) wallet.SetCatchUpRunner([&runs] { ++runs; });
        {
            WalletRescanReserver command{wallet};
            ASSERT_TRUE(command.reserve());
            EXPECT_FALSE(wallet.CatchUpToTip());
            EXPECT_TRUE(wallet.NodeCatchUpDue());
            EXPECT_EQ(wallet.GetLastBlockHeight(), 100);
        }
        if (with_runner) {
            EXPECT_EQ(runs, 1);
            EXPECT_TRUE(wallet.CatchUpToTip());
        }
        EXPECT_FALSE(wallet.NodeCatchUpDue());
        EXPECT_EQ(wallet.GetLastBlockHeight(), 103);
        EXPECT_EQ(Txids(wallet).size(), 3U);
        EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
        // An unloaded wallet is caught up no more.
        wallet.EndCatchUps();
        {
            WalletRescanReserver command{wallet};
            ASSERT_TRUE(command.reserve());
            EXPECT_FALSE(wallet.CatchUpToTip());
            EXPECT_FALSE(wallet.NodeCatchUpDue());
        }
        EXPECT_EQ(runs, with_runner ? 1 : 0);
    }
}

// The catch-up a command runs as its first step is the node's own: an abort
// asked for during it is refused and does not stop it, its blocks stay kept
// from pruning until it has read them, and the command's own scan after it
// can be aborted again.
TEST(RescanCatchUp, ACommandsCatchUpStepIsNotAborted)
{
    PassedWallet passed;
    CWallet& wallet = passed.Wallet();
    std::vector<bool> abort_answers;
    std::vector<std::map<std::string, int>> holders;
    auto connection = wallet.NotifyScanProgress.attach_slot([&](const std::string&, int percent) {
        if (percent != 0) return;
        abort_answers.push_back(wallet.RequestAbortRescan());
        MainLock lock{cs_main};
        std::map<std::string, int> seen;
        for (const auto& [name, info] : passed.node->Context().chainman->m_blockman.m_named_prune_locks)
            seen.emplace(name, info.height_first);
        holders.push_back(seen);
    });
    WalletRescanReserver command{wallet};
    ASSERT_TRUE(command.reserve(/*with_passphrase=*/true));
    LogCapture log;
    EXPECT_TRUE(wallet.CatchUpToTip(command));
    connection.disconnect();
    EXPECT_EQ(abort_answers, (std::vector<bool>{false}));
    EXPECT_EQ(holders, (std::vector<std::map<std::string, int>>{{{"wallet passed", 101}}}));
    EXPECT_FALSE(HasLineContaining(log.Lines(), "Rescan aborted"));
    EXPECT_EQ(wallet.GetLastBlockHeight(), 103);
    EXPECT_EQ(Txids(wallet).size(), 3U);
    EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
    EXPECT_FALSE(wallet.m_scan_by_node);
    EXPECT_TRUE(wallet.RequestAbortRescan());
}

// The wallet "early" of the catch-up tests: paid by the six blocks mined
// after the node's first 100, at their tip, with a record of the blocks
// from its birth left unscanned.
void PayAndRecordFromBirth(test_chainiface::InterfaceNode& node, ScriptWallet& w)
{
    CWallet& wallet = w.Wallet();
    wallet.LowerBirthTime(1);
    for (int i = 0; i < 6; ++i)
        MineWith(node, *node.Tip(), {}, w.Script(i));
    node.SyncQueue();
    AtTip(wallet, node);
    LockGuard lock{wallet.m_wallet_mutex};
    GroupedWalletWrites writes{wallet};
    ASSERT_TRUE(wallet.MarkUnscannedFromTime(0));
    ASSERT_TRUE(writes.Commit());
}

//! A command's scan from block 0 under `command`, saving its progress.
Outcome ScanFromGenesis(CWallet& wallet, WalletRescanReserver& command)
{
    return wallet
        .ScanForWalletTransactions(wallet.chain().getBlockHash(0), 0, std::nullopt, command,
                                   /*save_progress=*/true)
        .outcome;
}

//! The record stays at or below block 101, the first without data, and its
//! blocks are kept from pruning.
void ExpectRecordHeldFrom101(const CWallet& wallet, test_chainiface::InterfaceNode& node)
{
    ASSERT_TRUE(wallet.UnscannedFromHeight());
    EXPECT_LE(*wallet.UnscannedFromHeight(), 101);
    EXPECT_EQ(PruneHolders(node),
              (std::map<std::string, int>{{"wallet early", *wallet.UnscannedFromHeight()}}));
}

//! The catch-up the runner put on the scheduler reads the record: the wallet
//! ends with its six payments, no record and no hold.
void ExpectTheCatchUpMakesItWhole(CWallet& wallet, test_chainiface::InterfaceNode& node)
{
    LogCapture log;
    wallet.CatchUpToTip();
    EXPECT_TRUE(HasLineContaining(log.Lines(), "which an earlier scan could not read before they had data"));
    EXPECT_FALSE(wallet.NodeCatchUpDue());
    EXPECT_EQ(Txids(wallet).size(), 6U);
    EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
    EXPECT_TRUE(PruneHolders(node).empty());
}

// While the node's catch-up waits for a command's scan, the blocks of the
// unscanned record still come to it: a command's scan from below the
// record that ends first, failing on blocks without data or aborted, keeps
// the record awaiting them and held from pruning, and the catch-up then
// scans it, so that the wallet ends whole.
TEST(RescanCatchUp, AScanEndingBeforeAPendingCatchUpLeavesItTheRecord)
{
    for (const bool then_aborted : {false, true}) {
        SCOPED_TRACE(then_aborted ? "failed, then a command aborted" : "failed");
        SelectNetwork();
        auto node = MakeWalletNode(false);
        node->Extend(100);
        ScriptWallet w{&node->Chain(), "early"};
        CWallet& wallet = w.Wallet();
        PayAndRecordFromBirth(*node, w);
        int runs{0};
        wallet.SetCatchUpRunner([&runs] { ++runs; });
        // Blocks 101 and 102 (paying the wallet) have no data yet.
        SetBlocksHaveData(*node, 101, 102, false);
        {
            WalletRescanReserver command{wallet};
            ASSERT_TRUE(command.reserve());
            EXPECT_FALSE(wallet.CatchUpToTip());
            ASSERT_TRUE(wallet.NodeCatchUpDue());
            EXPECT_EQ(ScanFromGenesis(wallet, command), Outcome::Failure);
        }
        EXPECT_EQ(runs, 1);
        ExpectRecordHeldFrom101(wallet, *node);
        SetBlocksHaveData(*node, 101, 102, true);
        if (then_aborted) {
            // The catch-up is still due when another command's scan from
            // block 0 is aborted at once.
            WalletRescanReserver command{wallet};
            ASSERT_TRUE(command.reserve());
            wallet.m_abort_rescan = true;
            EXPECT_EQ(ScanFromGenesis(wallet, command), Outcome::Stopped);
            EXPECT_TRUE(wallet.NodeCatchUpDue());
            ExpectRecordHeldFrom101(wallet, *node);
        }
        EXPECT_EQ(runs, then_aborted ? 2 : 1);
        ExpectTheCatchUpMakesItWhole(wallet, *node);
    }
}

// From the end of a snapshot's background validation until the node has
// told its clients (each wallet's catch-up queued), neither the validation
// nor a catch-up due answers for the blocks of the unscanned record: the
// node does. A command's scan from below the record that ends in that
// window, failing on blocks it could not read or then aborted, keeps the
// record awaiting them and held from pruning, and the catch-up given after
// it scans them, so that the wallet ends whole.
TEST(RescanCatchUp, AScanEndingBeforeTheCatchUpIsQueuedLeavesItTheRecord)
{
    const auto set_untold = [](test_chainiface::InterfaceNode& node, bool untold) {
        MainLock lock{cs_main};
        node.Context().chainman->m_completion_untold = untold;
    };
    for (const bool then_aborted : {false, true}) {
        SCOPED_TRACE(then_aborted ? "failed, then a command aborted" : "failed");
        SelectNetwork();
        auto node = MakeWalletNode(false);
        node->Extend(100);
        ScriptWallet w{&node->Chain(), "early"};
        CWallet& wallet = w.Wallet();
        PayAndRecordFromBirth(*node, w);
        int runs{0};
        wallet.SetCatchUpRunner([&runs] { ++runs; });
        // Blocks 101 and 102 (paying the wallet) have no data while the scan runs.
        SetBlocksHaveData(*node, 101, 102, false);
        {
            WalletRescanReserver command{wallet};
            ASSERT_TRUE(command.reserve());
            // The validation completes while the command's scan runs.
            auto connection = wallet.NotifyScanProgress.attach_slot([&](const std::string&, int percent) {
                if (percent == 0) set_untold(*node, true);
            });
            EXPECT_EQ(ScanFromGenesis(wallet, command), Outcome::Failure);
            connection.disconnect();
        }
        // No catch-up was due when the scan ended: none was left to run.
        EXPECT_EQ(runs, 0);
        EXPECT_FALSE(wallet.NodeCatchUpDue());
        ExpectRecordHeldFrom101(wallet, *node);
        SetBlocksHaveData(*node, 101, 102, true);
        if (then_aborted) {
            // Still before the catch-up is queued, another command's scan
            // from block 0 is aborted at once.
            WalletRescanReserver command{wallet};
            ASSERT_TRUE(command.reserve());
            wallet.m_abort_rescan = true;
            EXPECT_EQ(ScanFromGenesis(wallet, command), Outcome::Stopped);
            ExpectRecordHeldFrom101(wallet, *node);
        }
        // The node tells its clients: the catch-up is queued, then the
        // window closes, and the catch-up runs.
        wallet.QueueNodeCatchUp();
        set_untold(*node, false);
        ExpectTheCatchUpMakesItWhole(wallet, *node);
    }
}

TEST(RescanShutdown, AShutdownRequestStopsTheScan)
{
    SelectNetwork();
    auto node = MakeWalletNode(false);
    node->Extend(3);
    ScriptWallet w{&node->Chain()};
    AtTip(w.Wallet(), *node);
    ASSERT_TRUE(node->Shutdown().Raise());
    LogCapture log;
    const CWallet::ScanResult result = Scan(w.Wallet(), 1);
    EXPECT_EQ(result.outcome, Outcome::Stopped);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Rescan interrupted by shutdown request at block 1."));
    ASSERT_TRUE(node->Shutdown().Reset());
    EXPECT_EQ(Scan(w.Wallet(), 1).outcome, Outcome::Complete);
}

TEST_F(RescanTest, AStartLaterThanEveryBlockScansNothing)
{
    ScriptWallet w{&Chain()};
    AtTip(w.Wallet(), Node());
    WalletRescanReserver reserver{w.Wallet()};
    ASSERT_TRUE(reserver.reserve());
    LogCapture log;
    const int64_t late = int64_t{Node().Tip()->nTime} + 100000;
    EXPECT_EQ(w.Wallet().RescanFromTime(late, reserver), late);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "RescanFromTime: Rescanning last 0 blocks"));
    EXPECT_FALSE(HasLineContaining(log.Lines(), "Rescan started"));
}

TEST(RescanDamagedChain, AMissingBlockFailsTheScanWhichGoesOn)
{
    SelectNetwork();
    auto node = MakeWalletNode(false);
    node->Extend(2);
    ScriptWallet w{&node->Chain()};
    MineWith(*node, *node->Tip(), {}, w.Script(0)); // height 3: damaged below
    MineWith(*node, *node->Tip(), {}, w.Script(1)); // height 4: still found
    node->SyncQueue();
    AtTip(w.Wallet(), *node);

    // Flip the first byte of the stored block at height 3.
    const CBlockIndex* damaged = node->Lookup(node->Chain().getBlockHash(3));
    const fs::path file = node->BlockMan().BlockFilePathFor(FlatFilePos{damaged->nFile, 0});
    {
        std::FILE* f = fs::OpenFile(file, "r+b");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fseek(f, static_cast<long>(damaged->nDataPos), SEEK_SET), 0);
        const int byte = std::fgetc(f);
        ASSERT_EQ(std::fseek(f, static_cast<long>(damaged->nDataPos), SEEK_SET), 0);
        std::fputc(byte ^ 0xff, f);
        std::fclose(f);
    }

    CWallet::ScanResult result = Scan(w.Wallet(), 1);
    EXPECT_EQ(result.outcome, Outcome::Failure);
    EXPECT_EQ(result.failed_block, damaged->GetBlockHash());
    EXPECT_EQ(result.scanned_height, 4);
    const std::set<Txid> found = Txids(w.Wallet());
    ASSERT_EQ(found.size(), 1u);

    // A time-based rescan reports the time after the failed block.
    WalletRescanReserver reserver{w.Wallet()};
    ASSERT_TRUE(reserver.reserve());
    EXPECT_EQ(w.Wallet().RescanFromTime(0, reserver), int64_t{damaged->nTimeMax} + 7200 + 1);
}

TEST(RescanProgress, PercentagesAreClampedAndEndAtAHundred)
{
    SelectNetwork();
    auto node = MakeWalletNode(false);
    node->Extend(200);
    ScriptWallet w{&node->Chain()};
    AtTip(w.Wallet(), *node);
    std::vector<int> progress;
    auto connection = w.Wallet().NotifyScanProgress.attach_slot([&](const std::string& title, int percent) {
        EXPECT_EQ(title, "[default wallet] Rescanning…");
        progress.push_back(percent);
    });
    const CWallet::ScanResult result = Scan(w.Wallet(), 0);
    connection.disconnect();
    EXPECT_EQ(result.outcome, Outcome::Complete);
    // Heights 0, 100 and 200: 0% shows as 1, the middle as its truncated
    // share of the chain's progress estimates, 100% as 99.
    const auto estimate = [&](int height) {
        return node->Chain().estimateVerificationProgress(node->Chain().getBlockHash(height));
    };
    const int middle = static_cast<int>((estimate(100) - estimate(0)) / (estimate(200) - estimate(0)) * 100);
    ASSERT_GT(middle, 1);
    ASSERT_LT(middle, 99);
    EXPECT_EQ(progress, (std::vector<int>{0, 1, middle, 99, 100}));
}

/** A chain with a basic block filter index, plain or recycling. */
class FilterRescanTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        test::EnsureSigningContext();
        m_node = std::make_unique<test_index::IndexNode>(GetParam());
        m_node->Extend(4);
        ASSERT_TRUE(
            CreateBlockFilterIndex([&] { return m_node->NewChain(); }, BlockFilterType::Basic, 1 << 20));
        BlockFilterIndex* index = FindBlockFilterIndex(BlockFilterType::Basic);
        ASSERT_TRUE(index->Initialize());
        ASSERT_TRUE(index->StartBackgroundSync());
        test_index::IndexNode::WaitSynced(*index);
    }
    void TearDown() override
    {
        DestroyAllBlockFilterIndexes();
        m_node.reset();
    }
    void Synced()
    {
        m_node->SyncQueue();
        ASSERT_TRUE(FindBlockFilterIndex(BlockFilterType::Basic)->BlockUntilSyncedToCurrentChain());
    }

    std::unique_ptr<test_index::IndexNode> m_node;
};

TEST_P(FilterRescanTest, FiltersSkipBlocksWithoutWalletScripts)
{
    ScriptWallet w{&m_node->Chain()};
    const CBlockIndex* paid = MineWith(*m_node, *m_node->Tip(), {}, w.Script(2));
    m_node->Extend(2);
    Synced();
    AtTip(w.Wallet(), *m_node);

    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::SCAN);
    const CWallet::ScanResult result = Scan(w.Wallet(), 1);
    EXPECT_EQ(result.outcome, Outcome::Complete);
    EXPECT_EQ(result.scanned_height, m_node->Tip()->nHeight);
    const auto lines = log.Lines();
    EXPECT_TRUE(HasLineContaining(lines, "(fast variant using block filters)"));
    const auto inspected = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Fast rescan: inspect block") != std::string::npos;
    });
    EXPECT_EQ(inspected, 1);
    EXPECT_TRUE(HasLineContaining(lines, "Fast rescan: inspect block " + std::to_string(paid->nHeight) +
                                             " [" + paid->GetBlockHash().HexText() + "] (filter matched)"));
    EXPECT_EQ(Txids(w.Wallet()).size(), 1u);
}

TEST_P(FilterRescanTest, AWalletWithoutScriptsFetchesNoBlock)
{
    WalletFile file{"", &m_node->Chain()};
    file.Wallet().LoadWalletFlags(WALLET_FLAG_DESCRIPTORS);
    AtTip(file.Wallet(), *m_node);
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::SCAN);
    const CWallet::ScanResult result = Scan(file.Wallet(), 0);
    EXPECT_EQ(result.outcome, Outcome::Complete);
    EXPECT_EQ(result.scanned_height, m_node->Tip()->nHeight);
    EXPECT_EQ(result.scanned_block, m_node->Tip()->GetBlockHash());
    EXPECT_TRUE(HasLineContaining(log.Lines(), "(fast variant using block filters)"));
    EXPECT_FALSE(HasLineContaining(log.Lines(), "Fast rescan: inspect block"));
}

TEST_P(FilterRescanTest, APendingSpendOfAnUnknownOutputNeedsEveryBlockWhereOutputsExpire)
{
    const bool recycling = GetParam();
    ScriptWallet w{&m_node->Chain()};
    AtTip(w.Wallet(), *m_node);
    {
        LockGuard lock{w.Wallet().m_wallet_mutex};
        w.Insert(TxSpending({ForeignOutpoint(9)}, {{w.Script(0), 1000}}), TxStateInactive{});
    }
    LogCapture log;
    EXPECT_EQ(Scan(w.Wallet(), 1).outcome, Outcome::Complete);
    EXPECT_TRUE(HasLineContaining(log.Lines(), recycling ? "(slow variant inspecting all blocks)"
                                                         : "(fast variant using block filters)"));
}

TEST_P(FilterRescanTest, TheFilterFollowsTheWalletsGrowingRange)
{
    // The receiving descriptor of the test wallet, window 20.
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString("wpkh(" + WalletFile::SeedKeyText(7) + "/0/*)", keys, error, false);
    ASSERT_EQ(parsed.size(), 1u) << error;
    const auto script_at = [&](int index) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(parsed.front()->Expand(index, keys, scripts, out));
        return scripts.at(0);
    };
    ScriptWallet w{&m_node->Chain()};
    // Index 15 is in the window; finding it derives 20 further, index 30
    // among them, which the filter must then look for.
    MineWith(*m_node, *m_node->Tip(), {}, script_at(15));
    const CBlockIndex* later = MineWith(*m_node, *m_node->Tip(), {}, script_at(30));
    Synced();
    AtTip(w.Wallet(), *m_node);
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::SCAN);
    EXPECT_EQ(Scan(w.Wallet(), 1).outcome, Outcome::Complete);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Fast rescan: inspect block " +
                                                   std::to_string(later->nHeight) + " [" +
                                                   later->GetBlockHash().HexText() + "] (filter matched)"));
    EXPECT_EQ(Txids(w.Wallet()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Networks, FilterRescanTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Recycling" : "Plain"; });

} // namespace

namespace {

//! A regtest node of 300 blocks whose first block files are pruned.
std::unique_ptr<test_chainiface::InterfaceNode> PrunedNode()
{
    SelectNetwork();
    auto node = std::make_unique<test_chainiface::InterfaceNode>(
        nullptr, false, CChainParams::MakeRegTest({}), [](test_chainstate::NodeSettings& settings) {
            settings.prune_target_bytes = node::MANUAL_PRUNE_TARGET;
            settings.fastprune = true;
            settings.pad_bytes = 6000;
        });
    node->Extend(300);
    MainLock lock{cs_main};
    PruneBlockFilesManual(node->Current(), 1000);
    return node;
}

//! The lowest height from which the node has every block up to its tip.
int KeptFrom(interfaces::Chain& chain)
{
    int height{*chain.getTipHeight()};
    while (height > 0 && chain.hasBlockDataAtHeight(height - 1))
        --height;
    return height;
}

//! The refusal of the wallet `name` whose first needed block `needed` was pruned.
std::string BehindPrunedText(const std::string& name, int needed, int kept_from)
{
    return "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the "
           "whole "
           "blockchain again in case of a pruned node). Wallet \"" +
           name + "\" needs block " + std::to_string(needed) +
           ", which this node has pruned (it keeps the blocks from height " + std::to_string(kept_from) +
           " on).";
}

// A wallet synchronised below the pruned blocks is refused with its name,
// the first block it needs that was pruned (the one after its best block,
// or its best block itself when the node keeps every later one) and where
// the kept blocks begin;
// one synchronised above them is attached and the rest rescanned.
TEST(RescanPrunedChain, AttachingBeyondPrunedDataIsRefused)
{
    auto node = PrunedNode();
    ASSERT_TRUE(node->Chain().hasPrunedBlocks());
    ASSERT_FALSE(node->Chain().hasBlockDataAtHeight(2));
    const int kept_from{KeptFrom(node->Chain())};
    ASSERT_GT(kept_from, 3);

    const auto attach_from = [&](const std::string& name, int height, bilingual_str& error) {
        ScriptWallet w{&node->Chain(), name};
        CBlockLocator locator;
        EXPECT_TRUE(node->Chain().findBlock(node->Chain().getBlockHash(height),
                                            interfaces::FoundBlock().locator(locator)));
        EXPECT_TRUE(WalletBatch{w.Wallet().Database()}.WriteBestBlock(locator));
        std::vector<bilingual_str> warnings;
        const bool attached =
            CWallet::ConnectToChain(Borrowed(w.Wallet()), node->Chain(), false, error, warnings);
        w.Wallet().StopChainNotifications();
        return attached;
    };
    struct Case
    {
        std::string name;
        int synchronised;
        int needed;
    };
    const std::vector<Case> cases{{"early", 0, 1},
                                  {"", 2, 3},
                                  {"w 2", kept_from - 2, kept_from - 1},
                                  {"late", kept_from - 1, kept_from - 1}};
    for (const Case& c : cases) {
        bilingual_str error;
        EXPECT_FALSE(attach_from(c.name, c.synchronised, error)) << c.synchronised;
        EXPECT_EQ(error.untranslated, BehindPrunedText(c.name, c.needed, kept_from));
    }
    // Synchronised above the pruned blocks: attached, the rest rescanned.
    bilingual_str error;
    EXPECT_TRUE(attach_from("above", node->Tip()->nHeight - 5, error)) << error.untranslated;
}

//! Attaches the wallet to the chain as start-up does.
bool Attach(CWallet& wallet, interfaces::Chain& chain, bilingual_str& error)
{
    std::vector<bilingual_str> warnings;
    return CWallet::ConnectToChain(Borrowed(wallet), chain, /*rescan_required=*/false, error, warnings);
}

//! The block the wallet's file holds as its best block.
uint256 StoredBestBlock(CWallet& wallet)
{
    CBlockLocator locator;
    EXPECT_TRUE(WalletBatch{wallet.Database()}.ReadBestBlock(locator));
    return locator.vHave.empty() ? uint256{} : locator.vHave.front();
}

// A load refused because the wallet is behind the pruned blocks registered
// the chain notifications before the refusal; those the node hands out
// until they are stopped (a block paying the wallet connected meanwhile)
// change nothing: its file keeps its best block, and the next load is
// refused the same way rather than loading a short history.
TEST(RescanPrunedChain, ARefusedAttachTakesNoNotification)
{
    auto node = PrunedNode();
    const int kept_from{KeptFrom(node->Chain())};
    ASSERT_GT(kept_from, 3);
    ScriptWallet w{&node->Chain(), "w"};
    w.Wallet().LowerBirthTime(0);
    const uint256 synchronised{node->Chain().getBlockHash(2)};
    CBlockLocator locator;
    ASSERT_TRUE(node->Chain().findBlock(synchronised, interfaces::FoundBlock().locator(locator)));
    ASSERT_TRUE(WalletBatch{w.Wallet().Database()}.WriteBestBlock(locator));

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        bilingual_str error;
        EXPECT_FALSE(Attach(w.Wallet(), node->Chain(), error));
        EXPECT_EQ(error.untranslated, BehindPrunedText("w", 3, kept_from));
        // Connected while the refused attach's notifications are still
        // registered, and handed out before they are stopped.
        MineWith(*node, *node->Tip(), {}, w.Script(static_cast<size_t>(attempt)));
        node->SyncQueue();
        w.Wallet().StopChainNotifications();
        EXPECT_EQ(StoredBestBlock(w.Wallet()), synchronised);
        EXPECT_TRUE(Txids(w.Wallet()).empty());
    }
}

// A prune asked while a load rescans is kept from the blocks the rescan is
// still to read (the log names the wallet and where its blocks begin): the
// load completes with every payment, and once it has, the hold goes.
TEST(RescanPrunedChain, APruneDuringALoadsRescanKeepsItsBlocks)
{
    auto node = PrunedNode();
    ScriptWallet w{&node->Chain(), "w"};
    w.Wallet().LowerBirthTime(0);
    const int synchronised{node->Tip()->nHeight};
    CBlockLocator locator;
    ASSERT_TRUE(node->Chain().findBlock(node->Chain().getBlockHash(synchronised),
                                        interfaces::FoundBlock().locator(locator)));
    ASSERT_TRUE(WalletBatch{w.Wallet().Database()}.WriteBestBlock(locator));
    // Far enough past the paying blocks that a prune to the tip reaches them.
    for (size_t i = 0; i < 6; ++i)
        MineWith(*node, *node->Tip(), {}, w.Script(i));
    // The node's blocks spend the coinbase of the block 100 below them: the
    // six above the wallet's coinbases have none to spend.
    node->Extend(94);
    for (int i = 0; i < 6; ++i)
        MineWith(*node, *node->Tip(), {}, test_chainstate::AnyoneScript());
    node->Extend(220);
    const int tip{node->Tip()->nHeight};
    ASSERT_EQ(tip, synchronised + 326);
    const auto prune_to_tip = [&] {
        MainLock lock{cs_main};
        PruneBlockFilesManual(node->Current(), tip);
    };

    LogCapture log;
    // The rescan's first progress report stands for a pruneblockchain call
    // that comes while it runs.
    kzqsignals::connection slot{
        w.Wallet().NotifyScanProgress.attach_slot([&](const std::string&, int progress) {
            if (progress == 0) prune_to_tip();
        })};
    bilingual_str error;
    EXPECT_TRUE(Attach(w.Wallet(), node->Chain(), error)) << error.untranslated;
    slot.disconnect();
    w.Wallet().StopChainNotifications();
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Pruning up to height " + std::to_string(tip) +
                                                   " was asked; wallet w keeps the blocks from height " +
                                                   std::to_string(synchronised) +
                                                   " on until it has read them"));
    EXPECT_EQ(Txids(w.Wallet()).size(), 6u);
    EXPECT_EQ(StoredBestBlock(w.Wallet()), node->Tip()->GetBlockHash());
    // Read: the blocks are no longer kept for the wallet.
    ASSERT_TRUE(node->Chain().hasBlockDataAtHeight(synchronised + 1));
    prune_to_tip();
    EXPECT_FALSE(node->Chain().hasBlockDataAtHeight(synchronised + 1));
}

//! Has `source` mine six blocks whose coinbases pay `writer`, which follows
//! it from its tip, and one more block that pays nobody.
void PayCoinbasesTo(test_chainiface::InterfaceNode& source, ScriptWallet& writer)
{
    AtTip(writer.Wallet(), source);
    WalletSubscription subscription{source, writer.Wallet()};
    for (size_t i = 0; i < 6; ++i)
        MineWith(source, *source.Tip(), {}, writer.Script(i));
    source.Extend(1);
}

/** Per wallet transaction, the block that confirms it and its depth (none
 *  and 0 when unconfirmed), and the wallet's position. */
struct ChainView
{
    std::map<Txid, std::pair<uint256, int>> txs;
    int position{-1};
    bool operator==(const ChainView&) const = default;
};

void PrintTo(const ChainView& view, std::ostream* os)
{
    *os << "position " << view.position << ", depths";
    for (const auto& [txid, confirmed] : view.txs)
        *os << ' ' << confirmed.second;
}

ChainView ViewOf(CWallet& wallet)
{
    LockGuard lock{wallet.m_wallet_mutex};
    ChainView view;
    view.position = wallet.GetLastBlockHeight();
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const auto* conf = wtx.state<TxStateConfirmed>();
        view.txs[txid] = {conf ? conf->confirmed_block_hash : uint256{}, wallet.TxConfirmationDepth(wtx)};
    }
    return view;
}

//! Gives `to` the active blocks of `from` above its tip, up to `height`.
void SyncBlocks(test_chainiface::InterfaceNode& from, test_chainiface::InterfaceNode& to, int height)
{
    for (int h = to.Tip()->nHeight + 1; h <= height; ++h) {
        CBlock block;
        ASSERT_TRUE(from.BlockMan().ReadBlock(block, *from.Lookup(from.Chain().getBlockHash(h))));
        bool stored{false};
        ASSERT_TRUE(to.Context().chainman->ProcessNewBlock(std::make_shared<const CBlock>(block),
                                                           /*force_accept=*/true, /*work_checked=*/true,
                                                           &stored));
    }
}

// A wallet whose best block is ahead of the node (a backup restored on a
// node still syncing, a load while the node connects blocks from its files)
// finds the blocks of its transactions above the tip at load. Blocks the
// node connects before the wallet is attached are never told to it, those
// after are: either way it ends as it was on the chain it came from, and a
// load once the node has caught up finds it so too.
TEST(RescanAttach, BlocksConnectedWhileAWalletAheadOfTheNodeLoadsAllCount)
{
    auto source = MakeWalletNode(false);
    source->Extend(3);
    ScriptWallet writer{&source->Chain()};
    PayCoinbasesTo(*source, writer);
    const int top{source->Tip()->nHeight};
    const ChainView truth{ViewOf(writer.Wallet())};
    ASSERT_EQ(truth.position, top);
    ASSERT_EQ(truth.txs.size(), 6u);
    const std::filesystem::path file = writer.File().File();
    writer.File().Release();

    struct Case
    {
        std::string name;
        //! The node's height when the wallet loads.
        int at_load;
        //! The node's height when the wallet is attached.
        int at_attach;
    };
    const std::vector<Case> cases{{"all connected before the attach", 3, top},
                                  {"some before, the rest after", 5, 7},
                                  {"loaded in the middle, all before", 6, top},
                                  {"all connected after the attach", 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = file.parent_path() / ("copy " + std::to_string(&c - cases.data()));
        std::filesystem::create_directories(copy);
        std::filesystem::copy_file(file, copy / file.filename());
        auto node = MakeWalletNode(false);
        SyncBlocks(*source, *node, c.at_load);
        const auto load = [&] {
            auto loaded = std::make_unique<CWallet>(
                &node->Chain(), "",
                std::make_unique<SQLiteDatabase>(copy, copy / file.filename(), DatabaseOptions{}));
            EXPECT_EQ(WalletBatch{loaded->Database()}.LoadAllRecords(loaded.get()), DBErrors::Ok);
            return loaded;
        };
        std::unique_ptr<CWallet> wallet = load();
        SyncBlocks(*source, *node, c.at_attach);
        bilingual_str error;
        ASSERT_TRUE(Attach(*wallet, node->Chain(), error)) << error.untranslated;
        SyncBlocks(*source, *node, top);
        node->SyncQueue();
        wallet->StopChainNotifications();
        EXPECT_EQ(ViewOf(*wallet), truth);
        wallet.reset();

        wallet = load();
        ASSERT_TRUE(Attach(*wallet, node->Chain(), error)) << error.untranslated;
        wallet->StopChainNotifications();
        EXPECT_EQ(ViewOf(*wallet), truth);
    }
}

//! Gives `to` the blocks of `from`'s active chain from `first` to `last`.
void FeedBlocks(test_chainiface::InterfaceNode& from, test_chainiface::InterfaceNode& to, int first, int last)
{
    for (int h = first; h <= last; ++h) {
        CBlock block;
        ASSERT_TRUE(from.BlockMan().ReadBlock(block, *from.Lookup(from.Chain().getBlockHash(h))));
        bool stored{false};
        ASSERT_TRUE(to.Context().chainman->ProcessNewBlock(std::make_shared<const CBlock>(block),
                                                           /*force_accept=*/true, /*work_checked=*/true,
                                                           &stored));
    }
}

//! The wallet's balance and the transactions it abandoned.
std::pair<WalletBalance, std::set<Txid>> StandingOf(CWallet& wallet)
{
    const WalletBalance balance = ComputeWalletBalance(wallet, 0, false, false);
    LockGuard lock{wallet.m_wallet_mutex};
    std::set<Txid> abandoned;
    for (const auto& [txid, wtx] : wallet.mapWallet)
        if (wtx.isAbandoned()) abandoned.insert(txid);
    return {balance, abandoned};
}

// The node may switch to a longer fork between a wallet's load and its
// attach (a backup restored, a wallet loaded while the node reorganises):
// the blocks the load found active and the node then disconnected are never
// told to the wallet. It ends as a wallet that followed the reorganisation,
// and a reload finds it so too.
TEST(RescanAttach, BlocksDisconnectedWhileAWalletLoadsLeaveIt)
{
    auto source = MakeWalletNode(false);
    source->Extend(3);
    ScriptWallet writer{&source->Chain()};
    PayCoinbasesTo(*source, writer);
    const int top{source->Tip()->nHeight};
    const std::filesystem::path file = writer.File().File();
    writer.File().Release();

    struct Case
    {
        std::string name;
        //! The last block the fork shares with the wallet's chain.
        int fork_height;
        //! The wallet's coinbases left in the active chain.
        size_t confirmed;
    };
    const std::vector<Case> cases{{"the last coinbases disconnected", 6, 3},
                                  {"every coinbase disconnected", 3, 0},
                                  {"only a block without one disconnected", top - 1, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = [&](const std::string& role) {
            const auto path = file.parent_path() / ("fork " + std::to_string(&c - cases.data()) + role);
            std::filesystem::create_directories(path);
            std::filesystem::copy_file(file, path / file.filename());
            return path;
        };
        const auto followed_dir = dir(" followed");
        const auto loaded_dir = dir(" loaded");
        auto fork = MakeWalletNode(false);
        SyncBlocks(*source, *fork, c.fork_height);
        fork->Extend(top - c.fork_height + 1);
        const int fork_top{fork->Tip()->nHeight};

        auto node = MakeWalletNode(false);
        SyncBlocks(*source, *node, top);
        const auto load = [&](const std::filesystem::path& copy) {
            auto loaded = std::make_unique<CWallet>(
                &node->Chain(), "",
                std::make_unique<SQLiteDatabase>(copy, copy / file.filename(), DatabaseOptions{}));
            EXPECT_EQ(WalletBatch{loaded->Database()}.LoadAllRecords(loaded.get()), DBErrors::Ok);
            return loaded;
        };
        bilingual_str error;
        std::unique_ptr<CWallet> followed = load(followed_dir);
        ASSERT_TRUE(Attach(*followed, node->Chain(), error)) << error.untranslated;
        std::unique_ptr<CWallet> wallet = load(loaded_dir);
        FeedBlocks(*fork, *node, c.fork_height + 1, fork_top);
        ASSERT_EQ(node->Tip()->GetBlockHash(), fork->Tip()->GetBlockHash());
        // The reorganisation's notifications are all handed out before the attach.
        node->SyncQueue();
        ASSERT_TRUE(Attach(*wallet, node->Chain(), error)) << error.untranslated;
        node->SyncQueue();
        followed->StopChainNotifications();
        wallet->StopChainNotifications();

        const ChainView truth{ViewOf(*followed)};
        ASSERT_EQ(truth.position, fork_top);
        EXPECT_EQ(std::ranges::count_if(truth.txs, [](const auto& tx) { return tx.second.second > 0; }),
                  static_cast<std::ptrdiff_t>(c.confirmed));
        const auto standing = StandingOf(*followed);
        EXPECT_EQ(ViewOf(*wallet), truth);
        EXPECT_EQ(StandingOf(*wallet), standing);
        wallet.reset();

        wallet = load(loaded_dir);
        ASSERT_TRUE(Attach(*wallet, node->Chain(), error)) << error.untranslated;
        wallet->StopChainNotifications();
        EXPECT_EQ(ViewOf(*wallet), truth);
        EXPECT_EQ(StandingOf(*wallet), standing);
    }
}

// An import's mark on a pruned chain starts at the first block its scan is
// to read, below the blocks without data: a kill during the import's scan
// leaves a best block before them, and the next load refuses as for any
// wallet behind pruned data instead of loading a short history as whole.
TEST(RescanPrunedChain, AnImportsMarkStaysBelowThePrunedBlocks)
{
    auto node = PrunedNode();
    ASSERT_TRUE(node->Chain().hasPrunedBlocks());
    ASSERT_FALSE(node->Chain().hasBlockDataAtHeight(1));

    ScriptWallet w{&node->Chain()};
    w.Wallet().LowerBirthTime(0);
    AtTip(w.Wallet(), *node);
    {
        LockGuard lock{w.Wallet().m_wallet_mutex};
        GroupedWalletWrites writes{w.Wallet()};
        ASSERT_TRUE(w.Wallet().MarkUnscannedFromTime(0));
        ASSERT_TRUE(writes.Commit());
    }
    EXPECT_EQ(w.Wallet().UnscannedFromHeight(), 0);
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{w.Wallet().Database()}.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), node->Chain().getBlockHash(0));
    bilingual_str error;
    EXPECT_FALSE(Attach(w.Wallet(), node->Chain(), error));
    // Its best block is the genesis: the first block it lacks is block 1.
    EXPECT_EQ(error.untranslated, BehindPrunedText("", 1, KeptFrom(node->Chain())));
    w.Wallet().StopChainNotifications();
}

// A failed scan over pruned blocks keeps the record of unscanned blocks from
// the first block it could not read at or above it. An earlier scan's record,
// which the new mark from lower down replaced, does not stay on its own: the
// record from the first unread block covers it, and the next load is refused
// rather than loading short.
TEST(RescanPrunedChain, AFailedScanKeepsTheRecordItCarried)
{
    auto node = PrunedNode();
    // The highest block without data: the prune's top.
    int pruned_top{1};
    while (!node->Chain().hasBlockDataAtHeight(pruned_top + 1))
        ++pruned_top;
    ScriptWallet w{&node->Chain()};
    w.Wallet().LowerBirthTime(0);
    AtTip(w.Wallet(), *node);
    const auto mark = [&](int64_t time) {
        LockGuard lock{w.Wallet().m_wallet_mutex};
        GroupedWalletWrites writes{w.Wallet()};
        ASSERT_TRUE(w.Wallet().MarkUnscannedFromTime(time));
        ASSERT_TRUE(writes.Commit());
    };
    // A scan from the prune's top stopped by a shutdown request before its
    // first block leaves the record from there, for the next load.
    ASSERT_TRUE(node->Shutdown().Raise());
    EXPECT_EQ(Scan(w.Wallet(), pruned_top).outcome, Outcome::Stopped);
    ASSERT_TRUE(node->Shutdown().Reset());
    const std::optional<int> carried{w.Wallet().UnscannedFromHeight()};
    ASSERT_EQ(carried, pruned_top);
    ASSERT_GT(*carried, 1);
    mark(0);
    ASSERT_EQ(w.Wallet().UnscannedFromHeight(), 0);

    const CWallet::ScanResult result{Scan(w.Wallet(), 0)};
    EXPECT_EQ(result.outcome, Outcome::Failure);
    ASSERT_TRUE(result.first_missing_height);
    ASSERT_LT(*result.first_missing_height, *carried);
    EXPECT_EQ(w.Wallet().UnscannedFromHeight(), result.first_missing_height);
    bilingual_str error;
    EXPECT_FALSE(Attach(w.Wallet(), node->Chain(), error));
    // The first block the wallet lacks is named: the first one unread (the
    // record's first block, after the best block stored), never the genesis.
    EXPECT_EQ(error.untranslated,
              BehindPrunedText("", std::max(*result.first_missing_height, 1), KeptFrom(node->Chain())));
    w.Wallet().StopChainNotifications();
}

// Whoever left the record of unscanned blocks (a stopped scan, for the next
// load, or an import's own mark), a scan from below it that fails over
// pruned blocks at or above its first block keeps it, from the first block
// it could not read there: the best block stored stays before them, the log
// says so, and the next load is refused naming the block. A record above
// every block the scan could not read goes, as the scan read all it covers.
TEST(RescanPrunedChain, AFailedScanNeverDropsTheRecordOfBlocksItCouldNotRead)
{
    struct Case
    {
        std::string title;
        //! Where a stopped scan's record begins, from the first block without
        //! data and the prune's top; none for an import's own mark from 0.
        int (*stopped_at)(int first_unread, int pruned_top);
        //! Whether the record stays after the failed scan.
        bool kept;
    };
    const std::vector<Case> cases{
        {"a stopped scan's record among the pruned blocks", [](int, int top) { return top - 2; }, true},
        {"a stopped scan's record just above the first unread block",
         [](int first, int) { return first + 1; }, true},
        {"an import's own mark below the pruned blocks", nullptr, true},
        {"a stopped scan's record above every unread block", [](int, int top) { return top + 3; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto node = PrunedNode();
        int first_unread{0};
        while (node->Chain().hasBlockDataAtHeight(first_unread))
            ++first_unread;
        int pruned_top{first_unread};
        while (!node->Chain().hasBlockDataAtHeight(pruned_top + 1))
            ++pruned_top;
        ASSERT_GT(pruned_top, first_unread + 2);
        ScriptWallet w{&node->Chain()};
        w.Wallet().LowerBirthTime(0);
        AtTip(w.Wallet(), *node);
        if (c.stopped_at) {
            // Stopped by a shutdown request before its first block: the
            // record begins there, for the next load.
            const int start{c.stopped_at(first_unread, pruned_top)};
            ASSERT_TRUE(node->Shutdown().Raise());
            EXPECT_EQ(Scan(w.Wallet(), start).outcome, Outcome::Stopped);
            ASSERT_TRUE(node->Shutdown().Reset());
            ASSERT_EQ(w.Wallet().UnscannedFromHeight(), start);
        } else {
            LockGuard lock{w.Wallet().m_wallet_mutex};
            GroupedWalletWrites writes{w.Wallet()};
            ASSERT_TRUE(w.Wallet().MarkUnscannedFromTime(0));
            ASSERT_TRUE(writes.Commit());
            ASSERT_EQ(w.Wallet().UnscannedFromHeight(), 0);
        }
        const std::optional<int> record{w.Wallet().UnscannedFromHeight()};

        LogCapture log;
        const CWallet::ScanResult result{Scan(w.Wallet(), 0)};
        ASSERT_EQ(result.outcome, Outcome::Failure);
        ASSERT_EQ(result.first_missing_height, first_unread);
        ASSERT_EQ(result.last_pruned_height, pruned_top);
        bilingual_str error;
        if (!c.kept) {
            EXPECT_EQ(w.Wallet().UnscannedFromHeight(), std::nullopt);
            EXPECT_TRUE(Attach(w.Wallet(), node->Chain(), error)) << error.untranslated;
            w.Wallet().StopChainNotifications();
            continue;
        }
        // From the first block it could not read at or above the record.
        const int kept{std::max(*record, first_unread)};
        EXPECT_EQ(w.Wallet().UnscannedFromHeight(), kept);
        const int anchor{std::max(kept - 1, 0)};
        CBlockLocator locator;
        ASSERT_TRUE(WalletBatch{w.Wallet().Database()}.ReadBestBlock(locator));
        EXPECT_EQ(locator.vHave.front(), node->Chain().getBlockHash(anchor));
        EXPECT_TRUE(HasLineContaining(
            log.Lines(),
            "The wallet may lack transactions from block " + std::to_string(kept) +
                " on; its best block stays at block " + std::to_string(anchor) +
                ". Blocks it needs from there on were pruned: its next load is refused until the "
                "node is restarted with -reindex."));
        EXPECT_FALSE(Attach(w.Wallet(), node->Chain(), error));
        // The first block the wallet lacks is named: the one after the best
        // block stored (the record's first block), never the genesis.
        EXPECT_EQ(error.untranslated, BehindPrunedText("", std::max(kept, 1), KeptFrom(node->Chain())));
        w.Wallet().StopChainNotifications();
    }
}

// A scan over pruned blocks that saves its progress past them leaves the
// record of the unscanned blocks where it was: the best block it writes
// stays before the blocks it could not read.
TEST(RescanPrunedChain, SavedProgressPastUnreadBlocksKeepsTheRecord)
{
    auto node = PrunedNode();
    ASSERT_FALSE(node->Chain().hasBlockDataAtHeight(1));
    ScriptWallet w{&node->Chain()};
    w.Wallet().LowerBirthTime(0);
    AtTip(w.Wallet(), *node);
    {
        LockGuard lock{w.Wallet().m_wallet_mutex};
        GroupedWalletWrites writes{w.Wallet()};
        ASSERT_TRUE(w.Wallet().MarkUnscannedFromTime(0));
        ASSERT_TRUE(writes.Commit());
    }
    ASSERT_EQ(w.Wallet().UnscannedFromHeight(), 0);
    // Every pass is a save pass: the reserver's clock moves a minute a call.
    auto clock_now = MockableSteadyClock::time_point{};
    WalletRescanReserver reserver{w.Wallet()};
    reserver.setClock([&] { return clock_now += std::chrono::minutes{1}; });
    ASSERT_TRUE(reserver.reserve());
    const CWallet::ScanResult result = w.Wallet().ScanForWalletTransactions(
        node->Chain().getBlockHash(0), 0, /*max_height=*/std::nullopt, reserver, /*save_progress=*/true);
    EXPECT_EQ(result.outcome, CWallet::ScanResult::Outcome::Failure);
    // What a kill before the import's answer leaves: the best block stored
    // by the last save is still before the unread blocks.
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{w.Wallet().Database()}.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), node->Chain().getBlockHash(0));
}

// A start-up rescan that saved its progress and was then stopped by a
// shutdown request: the stop keeps the best block before the first block
// left unscanned, past the progress saved last, and the next attach starts
// there, not where the first one began, and ends with what a live wallet saw.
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
    const int resume = paid[2];
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{stale.Wallet().Database()}.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), node->Chain().getBlockHash(resume));
    connection.disconnect();
    stale.Wallet().StopChainNotifications();
    MockableSteadyClock::ResetMockTime();
    ASSERT_TRUE(node->Shutdown().Reset());

    // The second attach starts at the last block the first one scanned.
    const int tip = node->Tip()->nHeight;
    LogCapture again;
    ASSERT_TRUE(Attach(stale.Wallet(), node->Chain(), error)) << error.untranslated;
    EXPECT_TRUE(HasLineContaining(again.Lines(), "Rescanning last " + std::to_string(tip - resume) +
                                                     " blocks (from block " + std::to_string(resume) +
                                                     ")..."));
    EXPECT_EQ(Txids(stale.Wallet()), Txids(live.Wallet()));
    const WalletBalance a = ComputeWalletBalance(live.Wallet(), 0, false, true);
    const WalletBalance b = ComputeWalletBalance(stale.Wallet(), 0, false, true);
    EXPECT_EQ(a.m_immature, b.m_immature);
    EXPECT_EQ(a.m_trusted, b.m_trusted);
    EXPECT_EQ(stale.Wallet().GetLastBlockHash(), node->Tip()->GetBlockHash());
    stale.Wallet().StopChainNotifications();
}

// A scan on request (an import's, a rescan command's) that a shutdown
// request stopped part way: the best block stays before the first block it
// did not scan, whatever is written after (a connected block, the unload),
// and the next attach scans from there and ends with what a live wallet
// saw. Then the record is gone, and the best block follows the tip again.
TEST(RescanShutdown, AStoppedScanKeepsTheBestBlockBeforeWhatItLeftUnscanned)
{
    SelectNetwork();
    auto node = MakeWalletNode(false);
    node->Extend(3);
    ScriptWallet live{&node->Chain()};
    ScriptWallet stale{&node->Chain()};
    const int from = node->Tip()->nHeight;
    AtTip(live.Wallet(), *node);
    std::vector<int> paid;
    {
        WalletSubscription subscription{*node, live.Wallet()};
        for (int i = 1; i <= 30; ++i) {
            const bool pays = i % 10 == 5;
            MineWith(*node, *node->Tip(), {}, pays ? live.Script(i / 10) : CScript{} << OP_1);
            if (pays) paid.push_back(from + i);
        }
    }
    ASSERT_EQ(Txids(live.Wallet()).size(), 3u);
    // At the tip without the payments, as a wallet whose keys came later.
    AtTip(stale.Wallet(), *node);

    int found{0};
    auto connection = stale.Wallet().NotifyTransactionChanged.attach_slot([&](const Txid&, ChangeType) {
        if (++found == 2) {
            EXPECT_TRUE(node->Shutdown().Raise());
        }
    });
    LogCapture log;
    EXPECT_EQ(Scan(stale.Wallet(), from + 1).outcome, Outcome::Stopped);
    connection.disconnect();
    ASSERT_TRUE(node->Shutdown().Reset());
    const int stopped_at = paid[1] + 1;
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Rescan interrupted by shutdown request at block " +
                                                   std::to_string(stopped_at) + "."));
    EXPECT_TRUE(HasLineContaining(
        log.Lines(), "The wallet may lack transactions from block " + std::to_string(stopped_at) +
                         " on; its best block stays at block " + std::to_string(paid[1])));
    EXPECT_EQ(stale.Wallet().UnscannedFromHeight(), stopped_at);
    const auto stored_best = [&] {
        CBlockLocator locator;
        EXPECT_TRUE(WalletBatch{stale.Wallet().Database()}.ReadBestBlock(locator));
        return locator.vHave.empty() ? uint256{} : locator.vHave.front();
    };
    EXPECT_EQ(stored_best(), node->Chain().getBlockHash(paid[1]));

    // A block for both wallets, seen live: it moves the last processed
    // block, not the record; nor does the write an unload makes.
    {
        WalletSubscription live_subscription{*node, live.Wallet()};
        WalletSubscription stale_subscription{*node, stale.Wallet()};
        MineWith(*node, *node->Tip(), {}, live.Script(4));
    }
    EXPECT_EQ(stale.Wallet().GetLastBlockHash(), node->Tip()->GetBlockHash());
    {
        LockGuard lock{stale.Wallet().m_wallet_mutex};
        stale.Wallet().WriteBestBlock();
    }
    EXPECT_EQ(stored_best(), node->Chain().getBlockHash(paid[1]));

    const int tip = node->Tip()->nHeight;
    LogCapture again;
    bilingual_str error;
    ASSERT_TRUE(Attach(stale.Wallet(), node->Chain(), error)) << error.untranslated;
    EXPECT_TRUE(HasLineContaining(again.Lines(), "Rescanning last " + std::to_string(tip - paid[1]) +
                                                     " blocks (from block " + std::to_string(paid[1]) +
                                                     ")..."));
    EXPECT_EQ(Txids(stale.Wallet()), Txids(live.Wallet()));
    EXPECT_EQ(Txids(stale.Wallet()).size(), 4u);
    EXPECT_EQ(stale.Wallet().UnscannedFromHeight(), std::nullopt);
    EXPECT_EQ(stored_best(), node->Tip()->GetBlockHash());
    stale.Wallet().StopChainNotifications();
}

/** A chain whose 30 blocks after `from` pay a live wallet at three depths,
 *  and a wallet of the same keys at the tip that saw none of them, as one
 *  whose descriptors were just imported. */
class ImportedKeys
{
public:
    ImportedKeys() : node{NewNode()}, live{&node->Chain()}, from{node->Tip()->nHeight}
    {
        AtTip(live.Wallet(), *node);
        {
            WalletSubscription subscription{*node, live.Wallet()};
            for (int i = 1; i <= 30; ++i) {
                const bool pays = i % 10 == 5;
                MineWith(*node, *node->Tip(), {}, pays ? live.Script(i / 10) : CScript{} << OP_1);
                if (pays) paid.push_back(from + i);
            }
        }
        EXPECT_EQ(Txids(live.Wallet()).size(), 3u);
        imported = std::make_unique<ScriptWallet>(&node->Chain());
        AtTip(Wallet(), *node);
    }

    CWallet& Wallet() { return imported->Wallet(); }
    uint256 HashAt(int height) const { return node->Chain().getBlockHash(height); }
    //! The start time from which RescanFromTime begins at `height`.
    int64_t TimeOf(int height) const
    {
        return int64_t{node->Tip()->GetAncestor(height)->nTimeMax} + BLOCK_TIME_WINDOW;
    }
    //! The newest block of the file's best-block record.
    uint256 StoredBest()
    {
        CBlockLocator locator;
        EXPECT_TRUE(WalletBatch{Wallet().Database()}.ReadBestBlock(locator));
        return locator.vHave.empty() ? uint256{} : locator.vHave.front();
    }
    //! The import's mark of the blocks from `height` on, committed in a group as the import does.
    void MarkFrom(int height)
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        GroupedWalletWrites writes{Wallet()};
        EXPECT_TRUE(Wallet().MarkUnscannedFromTime(TimeOf(height)));
        EXPECT_TRUE(writes.Commit());
    }

    std::unique_ptr<test_chainiface::InterfaceNode> node;
    ScriptWallet live;
    std::unique_ptr<ScriptWallet> imported;
    const int from;
    std::vector<int> paid;

private:
    static std::unique_ptr<test_chainiface::InterfaceNode> NewNode()
    {
        SelectNetwork();
        auto node = MakeWalletNode(false);
        node->Extend(3);
        return node;
    }
};

// The import's mark of the blocks its rescan is to read (the best block
// before the first of them) commits in the transaction of the records it
// comes with: both reach the file in one commit, or, when that commit is
// refused, neither does and memory records nothing unscanned.
TEST(RescanImport, TheMarkCommitsWithTheRecordsOfItsTransaction)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "committed");
        ImportedKeys keys;
        CWallet& wallet = keys.Wallet();
        const int first = keys.from + 1;
        const auto records = DumpRecords(wallet.Database());
        CommitWatch watch{SQLiteOf(keys.imported->File())};
        watch.RefuseAll(refused);
        {
            LockGuard lock{wallet.m_wallet_mutex};
            GroupedWalletWrites writes{wallet};
            ASSERT_TRUE(WalletBatch{wallet.Database()}.WriteName("imported", "label"));
            ASSERT_TRUE(wallet.MarkUnscannedFromTime(keys.TimeOf(first)));
            // Memory keeps the record once the file does.
            EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
            EXPECT_EQ(writes.Commit(), !refused);
        }
        watch.RefuseAll(false);
        EXPECT_EQ(watch.Commits(), refused ? 0 : 1);
        const auto stored = DumpRecords(wallet.Database());
        if (refused) {
            EXPECT_EQ(stored, records);
            EXPECT_EQ(keys.StoredBest(), keys.node->Tip()->GetBlockHash());
            EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
            continue;
        }
        // The name added, the best block rewritten.
        EXPECT_EQ(stored.size(), records.size() + 1);
        EXPECT_EQ(keys.StoredBest(), keys.HashAt(first - 1));
        EXPECT_EQ(wallet.UnscannedFromHeight(), first);
        // A later mark from higher up leaves it; one from lower down takes its place.
        keys.MarkFrom(keys.paid[1]);
        EXPECT_EQ(wallet.UnscannedFromHeight(), first);
        EXPECT_EQ(keys.StoredBest(), keys.HashAt(first - 1));
        keys.MarkFrom(first - 2);
        EXPECT_EQ(wallet.UnscannedFromHeight(), first - 2);
        EXPECT_EQ(keys.StoredBest(), keys.HashAt(first - 3));
    }
}

// An import's rescan that dies part way (here the file refuses every commit
// from the second payment on, as a kill leaves it): the file keeps the mark
// as the progress the scan saved moved it, past the blocks scanned and not
// to the tip, whatever is written later; the next attach rescans from there
// and ends with what a live wallet saw, the mark gone.
TEST(RescanImport, AScanThatDiesLeavesTheMarkWhereItsSavedProgressMovedIt)
{
    ImportedKeys keys;
    CWallet& wallet = keys.Wallet();
    keys.MarkFrom(keys.from + 1);
    ASSERT_EQ(keys.StoredBest(), keys.HashAt(keys.from));

    // The scan's clock jumps a minute at the first payment, so the next
    // block is a save pass.
    const std::chrono::seconds start{1000};
    MockableSteadyClock::SetMockTime(start);
    CommitWatch watch{SQLiteOf(keys.imported->File())};
    int found{0};
    auto connection = wallet.NotifyTransactionChanged.attach_slot([&](const Txid&, ChangeType) {
        ++found;
        if (found == 1) MockableSteadyClock::SetMockTime(start + std::chrono::seconds{61});
        if (found == 2) watch.RefuseAll(true);
    });
    LogCapture log;
    {
        WalletRescanReserver reserver{wallet};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_THROW(wallet.RescanFromTime(keys.TimeOf(keys.from + 1), reserver), std::runtime_error);
    }
    connection.disconnect();
    watch.RefuseAll(false);
    MockableSteadyClock::ResetMockTime();
    const int saved = keys.paid[0] + 1;
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Saving scan progress " + std::to_string(saved) + "."));
    EXPECT_EQ(keys.StoredBest(), keys.HashAt(saved));
    EXPECT_EQ(wallet.UnscannedFromHeight(), saved + 1);
    {
        LockGuard lock{wallet.m_wallet_mutex};
        wallet.WriteBestBlock();
    }
    EXPECT_EQ(keys.StoredBest(), keys.HashAt(saved));

    const int tip = keys.node->Tip()->nHeight;
    LogCapture again;
    bilingual_str error;
    ASSERT_TRUE(Attach(wallet, keys.node->Chain(), error)) << error.untranslated;
    EXPECT_TRUE(HasLineContaining(again.Lines(), "Rescanning last " + std::to_string(tip - saved) +
                                                     " blocks (from block " + std::to_string(saved) + ")..."));
    EXPECT_EQ(Txids(wallet), Txids(keys.live.Wallet()));
    EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
    EXPECT_EQ(keys.StoredBest(), keys.node->Tip()->GetBlockHash());
    wallet.StopChainNotifications();
}

// Scans that do not cover the marked blocks from their first one leave the
// mark where it is: one that began above it, though it saved its progress
// and completed, and a rescan on request from inside it. A user's abort of a
// scan from below moves the mark up to the block it stopped at; a complete
// scan from below clears it, and the best block follows the tip again.
TEST(RescanImport, OnlyAScanFromItsFirstBlockOnMovesOrClearsTheMark)
{
    ImportedKeys keys;
    CWallet& wallet = keys.Wallet();
    const int first = keys.from + 1;
    keys.MarkFrom(first);

    const std::chrono::seconds start{1000};
    MockableSteadyClock::SetMockTime(start);
    auto jump = wallet.NotifyTransactionChanged.attach_slot([&](const Txid&, ChangeType) {
        MockableSteadyClock::SetMockTime(start + std::chrono::seconds{61});
    });
    LogCapture log;
    {
        WalletRescanReserver reserver{wallet};
        ASSERT_TRUE(reserver.reserve());
        const CWallet::ScanResult result = wallet.ScanForWalletTransactions(
            keys.HashAt(keys.paid[1]), keys.paid[1], std::nullopt, reserver, /*save_progress=*/true);
        EXPECT_EQ(result.outcome, Outcome::Complete);
    }
    jump.disconnect();
    MockableSteadyClock::ResetMockTime();
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Saving scan progress " + std::to_string(keys.paid[1] + 1) + "."));
    EXPECT_EQ(wallet.UnscannedFromHeight(), first);
    EXPECT_EQ(keys.StoredBest(), keys.HashAt(first - 1));

    // The abort comes at the first payment, new to the wallet.
    auto abort = wallet.NotifyTransactionChanged.attach_slot([&](const Txid&, ChangeType) {
        wallet.m_abort_rescan = true;
    });
    EXPECT_EQ(Scan(wallet, first - 1).outcome, Outcome::Stopped);
    abort.disconnect();
    EXPECT_EQ(wallet.UnscannedFromHeight(), keys.paid[0] + 1);
    EXPECT_EQ(keys.StoredBest(), keys.HashAt(keys.paid[0]));

    EXPECT_EQ(Scan(wallet, keys.paid[1]).outcome, Outcome::Complete);
    EXPECT_EQ(wallet.UnscannedFromHeight(), keys.paid[0] + 1);
    EXPECT_EQ(keys.StoredBest(), keys.HashAt(keys.paid[0]));

    EXPECT_EQ(Scan(wallet, keys.paid[0]).outcome, Outcome::Complete);
    EXPECT_EQ(wallet.UnscannedFromHeight(), std::nullopt);
    EXPECT_EQ(Txids(wallet), Txids(keys.live.Wallet()));
    // The record's end is on disk at once, before the hold on the blocks
    // ends: a prune and a kill after it find the wallet at the tip.
    EXPECT_EQ(keys.StoredBest(), keys.node->Tip()->GetBlockHash());
}

// A rescan that finds many payments commits once per block that pays the
// wallet, not once per record: every output moves the window on, labels
// its address and rewrites the descriptor record, all within the block's
// commit. The rescanned wallet then holds what a wallet that saw the
// blocks live holds.
TEST(RescanCommits, ManyReceivedOutputsCommitOncePerPayingBlock)
{
    SelectNetwork();
    constexpr int PAYING_BLOCKS{3};
    constexpr int32_t OUTPUTS_PER_BLOCK{15};
    auto node = MakeWalletNode(false);
    node->Extend(110);
    ScriptWallet live{&node->Chain()};
    ScriptWallet rescanned{&node->Chain()};
    AtTip(live.Wallet(), *node);
    const std::vector<CScript> scripts{ReceivingScriptsByIndex(7, PAYING_BLOCKS * OUTPUTS_PER_BLOCK)};
    ASSERT_EQ(scripts.size(), static_cast<size_t>(PAYING_BLOCKS * OUTPUTS_PER_BLOCK));
    {
        WalletSubscription subscription{*node, live.Wallet()};
        for (int i = 0; i < PAYING_BLOCKS; ++i) {
            MinePaymentTo(*node, 101 + i, std::span{scripts}.subspan(i * OUTPUTS_PER_BLOCK, OUTPUTS_PER_BLOCK));
            node->Extend(2);
        }
    }
    ASSERT_EQ(Txids(live.Wallet()).size(), static_cast<size_t>(PAYING_BLOCKS));
    // The other wallet was not listening: it learns of the tip only.
    AtTip(rescanned.Wallet(), *node);

    CommitWatch watch{SQLiteOf(rescanned.File())};
    EXPECT_EQ(Scan(rescanned.Wallet(), 0).outcome, Outcome::Complete);
    EXPECT_EQ(watch.Commits(), PAYING_BLOCKS);

    EXPECT_EQ(Txids(rescanned.Wallet()), Txids(live.Wallet()));
    const WalletBalance a = ComputeWalletBalance(live.Wallet(), 0, false, true);
    const WalletBalance b = ComputeWalletBalance(rescanned.Wallet(), 0, false, true);
    EXPECT_EQ(a.m_trusted, b.m_trusted);
    EXPECT_GT(b.m_trusted, 0);
    EXPECT_EQ(StoredTxs(rescanned.File().Db()).size(), static_cast<size_t>(PAYING_BLOCKS));
}

// A block commit of a rescan that the file refuses (a disk error) fails
// the scan as a write failure and leaves memory as the file holds it: no
// payment, window or label the file lacks stays in memory. The scan made
// again takes it all.
TEST(RescanCommits, ARefusedBlockCommitLeavesMemoryAsTheFileHoldsIt)
{
    SelectNetwork();
    constexpr int32_t OUTPUTS{15};
    auto node = MakeWalletNode(false);
    node->Extend(110);
    ScriptWallet wallet{&node->Chain()};
    MinePaymentTo(*node, 101, ReceivingScriptsByIndex(7, OUTPUTS));
    AtTip(wallet.Wallet(), *node);
    const auto before{MemoryView(wallet.Wallet())};
    {
        CommitWatch watch{SQLiteOf(wallet.File())};
        watch.RefuseAll(true);
        EXPECT_THROW(Scan(wallet.Wallet(), 0), std::runtime_error);
        EXPECT_GE(watch.Refused(), 1);
    }
    EXPECT_TRUE(Txids(wallet.Wallet()).empty());
    ExpectSameView(MemoryView(wallet.Wallet()), before, FILE_KINDS);
    ExpectSameView(MemoryView(wallet.Wallet()), ReloadedView(wallet.Wallet()), FILE_KINDS);

    EXPECT_EQ(Scan(wallet.Wallet(), 0).outcome, Outcome::Complete);
    EXPECT_EQ(Txids(wallet.Wallet()).size(), 1u);
    ExpectSameView(MemoryView(wallet.Wallet()), ReloadedView(wallet.Wallet()), FILE_KINDS);
}

} // namespace
