#include <wallet/wallet/wallet.h>

#include <node/validation/mempool_accept.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/paying_blocks.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/rescan.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

/** The txid and state kind of every stored transaction of a wallet file,
 *  read back after the wallet is gone. */
std::map<Txid, size_t> StoredKinds(wallet::WalletDatabase& db)
{
    std::map<Txid, size_t> kinds;
    for (const auto& [txid, wtx] : StoredTxs(db))
        kinds.emplace(txid, wtx.m_state.index());
    return kinds;
}

class WalletChainEvents : public ::testing::Test
{
protected:
    WalletChainEvents() : m_node{MakeWalletNode(false)}
    {
        m_node->Extend(110);
        m_wallet = std::make_unique<ScriptWallet>(&m_node->Chain());
        const CBlockIndex* tip = m_node->Tip();
        Wallet().SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
        m_subscription = std::make_unique<WalletSubscription>(*m_node, Wallet());
    }
    ~WalletChainEvents() override { m_subscription.reset(); }

    CWallet& Wallet() { return m_wallet->Wallet(); }
    bool Submit(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result = [&] {
            MainLock lock{cs_main};
            return AcceptToMemoryPool(m_node->Current(), tx, GetTimeSeconds(), /*bypass_limits=*/false,
                                      /*test_accept=*/false);
        }();
        const bool ok = result.m_result_type == MempoolAcceptResult::ResultType::VALID;
        EXPECT_TRUE(ok) << result.m_state.GetRejectReason();
        m_node->SyncQueue();
        return ok;
    }
    CBlockIndex* Mine(const std::vector<CTransactionRef>& txs, const CBlockIndex* prev = nullptr)
    {
        CBlockIndex* index = MineWith(*m_node, prev ? *prev : *m_node->Tip(), txs, CScript{} << OP_1);
        m_node->SyncQueue();
        return index;
    }
    const CWalletTx& Tx(const Txid& txid)
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        return Wallet().mapWallet.at(txid);
    }

    std::unique_ptr<test_chainiface::InterfaceNode> m_node;
    std::unique_ptr<ScriptWallet> m_wallet;
    std::unique_ptr<WalletSubscription> m_subscription;
};

TEST_F(WalletChainEvents, MempoolBlocksConflictsAndReorg)
{
    LogCapture capture;
    CWallet& w = Wallet();
    // Funding from a mature output of the chain, through the mempool.
    const CTransactionRef coin = m_node->ConfirmedSpend(101);
    const CAmount value = coin->vout[0].nValue;
    const CTransactionRef funding =
        PlainSpend({{coin->GetHash(), 0}}, {{m_wallet->Script(0), value - 10000}});
    ASSERT_TRUE(Submit(funding));
    EXPECT_TRUE(Tx(funding->GetHash()).InMempool());
    EXPECT_TRUE(
        HasLineContaining(capture.Lines(), "AddToWallet " + funding->GetHash().HexText() + " new InMempool"));
    // An external transaction touching nothing of the wallet is ignored.
    const CTransactionRef foreign =
        PlainSpend({{coin->GetHash(), 1}}, {{CScript{} << OP_1, value - 20000}, {CScript{} << OP_1, 10000}});
    ASSERT_TRUE(Submit(foreign));
    EXPECT_FALSE(w.mapWallet.contains(foreign->GetHash()));

    const CBlockIndex* b111 = Mine({funding, foreign});
    ASSERT_EQ(b111->nHeight, 111);
    EXPECT_TRUE(Tx(funding->GetHash()).isConfirmed());
    EXPECT_EQ(Tx(funding->GetHash()).state<TxStateConfirmed>()->position_in_block, 1);
    EXPECT_EQ(w.GetLastBlockHash(), b111->GetBlockHash());
    EXPECT_FALSE(w.mapWallet.contains(foreign->GetHash()));
    // The receiving address got its entry; a change script gets none.
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(m_wallet->Script(0), dest));
    {
        LockGuard lock{w.m_wallet_mutex};
        const AddressBookEntry* entry = w.LookupAddressBookEntry(dest, true);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->label, std::optional<std::string>{""});
        EXPECT_EQ(entry->purpose, AddressPurpose::RECEIVE);
    }

    // A payment to the wallet's change and its child, both in the mempool.
    const CTransactionRef other_coin = m_node->ConfirmedSpend(102);
    const COutPoint shared{other_coin->GetHash(), 0};
    const CAmount other_value = other_coin->vout[0].nValue;
    const CTransactionRef spend = PlainSpend(
        {shared}, {{m_wallet->ChangeScript(0), 100000}, {CScript{} << OP_1, other_value - 200000}});
    const CTransactionRef child =
        PlainSpend({{spend->GetHash(), 1}}, {{m_wallet->Script(1), other_value - 300000}});
    ASSERT_TRUE(Submit(spend));
    ASSERT_TRUE(Submit(child));
    EXPECT_TRUE(Tx(child->GetHash()).InMempool());
    {
        LockGuard lock{w.m_wallet_mutex};
        CTxDestination change;
        ASSERT_TRUE(DestinationFromScript(m_wallet->ChangeScript(0), change));
        EXPECT_EQ(w.LookupAddressBookEntry(change, true), nullptr);
    }

    // A double spend confirmed in a block: both become block-conflicted at
    // depth -1, and the conflict is logged.
    const CTransactionRef double_spend =
        PlainSpend({shared}, {{CScript{} << OP_1, other_value - 150000}, {CScript{} << OP_2, 10000}});
    const CBlockIndex* b112 = Mine({double_spend});
    EXPECT_TRUE(HasLineContaining(
        capture.Lines(), "Transaction " + double_spend->GetHash().HexText() + " (in block " +
                             b112->GetBlockHash().HexText() + ") conflicts with wallet transaction " +
                             spend->GetHash().HexText() + " (both spend " + shared.hash.HexText() + ":0)"));
    for (const Txid& txid : {spend->GetHash(), child->GetHash()}) {
        LockGuard lock{w.m_wallet_mutex};
        const CWalletTx& wtx = w.mapWallet.at(txid);
        ASSERT_TRUE(wtx.isBlockConflicted());
        EXPECT_EQ(w.TxConfirmationDepth(wtx), -1);
        EXPECT_FALSE(w.CanAbandonTransaction(txid));
    }
    EXPECT_FALSE(w.mapWallet.contains(double_spend->GetHash()));

    // A longer branch without the double spend: the block is disconnected
    // and the conflicts it caused are undone.
    const CBlockIndex* fork = Mine({}, b111);
    Mine({}, fork);
    ASSERT_EQ(m_node->Tip()->nHeight, 113);
    EXPECT_EQ(w.GetLastBlockHeight(), 113);
    for (const Txid& txid : {spend->GetHash(), child->GetHash()}) {
        const CWalletTx& wtx = Tx(txid);
        EXPECT_FALSE(wtx.isBlockConflicted());
        EXPECT_FALSE(wtx.isAbandoned());
    }
    // The double spend is back in the mempool, so the wallet's spend has a
    // mempool conflict; abandoning it is allowed and reaches the child.
    EXPECT_TRUE(m_node->Pool().exists(double_spend->GetHash()));
    ASSERT_TRUE(w.CanAbandonTransaction(spend->GetHash()));
    EXPECT_TRUE(w.AbandonTransactionByTxid(spend->GetHash()));
    EXPECT_TRUE(Tx(child->GetHash()).isAbandoned());

    // Restart: the file holds what memory holds.
    m_subscription.reset();
    std::map<Txid, size_t> in_memory;
    {
        LockGuard lock{w.m_wallet_mutex};
        for (const auto& [txid, wtx] : w.mapWallet)
            in_memory.emplace(txid, wtx.m_state.index());
    }
    EXPECT_EQ(StoredKinds(w.Database()), in_memory);
}

TEST_F(WalletChainEvents, DisconnectedCoinbaseIsAbandoned)
{
    CWallet& w = Wallet();
    const CBlockIndex* parent = m_node->Tip();
    const CBlockIndex* mine = MineWith(*m_node, *parent, {}, m_wallet->Script(2));
    m_node->SyncQueue();
    CBlock block;
    ASSERT_TRUE(m_node->Chain().findBlock(mine->GetBlockHash(), interfaces::FoundBlock().data(block)));
    const Txid coinbase = block.vtx[0]->GetHash();
    ASSERT_TRUE(Tx(coinbase).isConfirmed());
    // A longer branch from the parent.
    const CBlockIndex* fork = Mine({}, parent);
    Mine({}, fork);
    EXPECT_TRUE(Tx(coinbase).isAbandoned());
    EXPECT_EQ(w.GetLastBlockHeight(), parent->nHeight + 2);
}

/** The block hash at the head of the wallet file's best-block locator. */
uint256 StoredBestBlock(wallet::WalletDatabase& db)
{
    WalletBatch batch{db};
    CBlockLocator locator;
    if (!batch.ReadBestBlock(locator) || locator.vHave.empty()) return uint256{};
    return locator.vHave.front();
}

TEST(WalletBestBlock, RecordEvery144BlocksAndBirthTimeSkip)
{
    auto node = MakeWalletNode(false);
    node->Extend(287);
    WalletFile plain{"plain", &node->Chain()};
    WalletFile late{"late", &node->Chain()};
    plain.Wallet().LowerBirthTime(1);
    const CBlockIndex* tip = node->Tip();
    for (WalletFile* f : {&plain, &late})
        f->Wallet().SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
    // The next block's best time is its own: 600 s after the tip's.
    const int64_t next_time = int64_t{tip->nTimeMax} + 600;
    late.Wallet().LowerBirthTime(next_time + 14401);
    WalletSubscription s1{*node, plain.Wallet()};
    WalletSubscription s2{*node, late.Wallet()};

    const CBlockIndex* b288 = node->Extend(1);
    node->SyncQueue();
    EXPECT_EQ(StoredBestBlock(plain.Db()), b288->GetBlockHash());
    EXPECT_EQ(StoredBestBlock(late.Db()), uint256{});
    EXPECT_EQ(late.Wallet().GetLastBlockHash(), b288->GetBlockHash());
    node->Extend(1);
    node->SyncQueue();
    EXPECT_EQ(StoredBestBlock(plain.Db()), b288->GetBlockHash());
    EXPECT_EQ(plain.Wallet().GetLastBlockHeight(), 289);
}

// A connected block that pays the wallet many outputs goes to the file in
// one commit: its payment, the window each output moves on, the labels of
// the addresses seen and the best block together; a block that does not
// concern the wallet commits nothing.
TEST(WalletBlockWrites, ABlockPayingManyOutputsCommitsOnce)
{
    constexpr int32_t OUTPUTS{15};
    auto node = MakeWalletNode(false);
    node->Extend(110);
    ScriptWallet wallet{&node->Chain()};
    const CBlockIndex* tip = node->Tip();
    wallet.Wallet().SetLastBlockProcessed(tip->nHeight, tip->GetBlockHash());
    const std::vector<CScript> scripts{ReceivingScriptsByIndex(7, OUTPUTS)};
    ASSERT_EQ(scripts.size(), static_cast<size_t>(OUTPUTS));
    WalletSubscription subscription{*node, wallet.Wallet()};
    CommitWatch watch{SQLiteOf(wallet.File())};

    const CTransactionRef payment{MinePaymentTo(*node, 101, scripts)};
    EXPECT_EQ(watch.Commits(), 1);
    EXPECT_EQ(StoredBestBlock(wallet.File().Db()), node->Tip()->GetBlockHash());
    EXPECT_TRUE(StoredTxs(wallet.File().Db()).contains(payment->GetHash()));
    {
        LockGuard lock{wallet.Wallet().m_wallet_mutex};
        auto* receive = dynamic_cast<DescriptorScriptPubKeyMan*>(
            wallet.Wallet().ActiveManagerFor(OutputType::BECH32, false));
        ASSERT_NE(receive, nullptr);
        EXPECT_EQ(receive->GetWalletDescriptor().m_next_index, OUTPUTS);
    }

    watch.Reset();
    node->Extend(1);
    node->SyncQueue();
    EXPECT_EQ(watch.Commits(), 0);
}

/** Active blocks without their data, as a prune leaves them (the block
 *  index checks accept that only after a prune); with `have` set, with it
 *  again, and no prune recorded. */
void SetHaveData(test_chainiface::InterfaceNode& node, int from, int to, bool have)
{
    MainLock lock{cs_main};
    SetBlocksHaveData(node, from, to, have);
    node.Context().chainman->m_blockman.m_have_pruned = !have;
}

// A block that does not follow the wallet's last processed block (the chain
// went on past blocks the wallet was never given, as under a snapshot) does
// not become its position while the node lacks blocks in between, nor does
// the parent of a disconnected block it never had: the best block stays
// before the blocks it missed, for the next load to scan. The log says so
// once.
TEST(WalletChainGap, ABlockPastUnprocessedBlocksIsNotTakenAsThePosition)
{
    auto node = MakeWalletNode(false);
    node->Extend(110);
    ScriptWallet w{&node->Chain()};
    w.Wallet().LowerBirthTime(1);
    const CBlockIndex* behind = node->Tip()->GetAncestor(100);
    w.Wallet().SetLastBlockProcessed(behind->nHeight, behind->GetBlockHash());
    SetHaveData(*node, 101, 110, false);
    WalletSubscription subscription{*node, w.Wallet()};
    LogCapture log;

    const CBlockIndex* fork_point = node->Tip();
    MineWith(*node, *node->Tip(), {}, w.Script(0));
    MineWith(*node, *node->Tip(), {}, w.Script(1));
    node->SyncQueue();
    EXPECT_EQ(w.Wallet().GetLastBlockHash(), behind->GetBlockHash());
    EXPECT_EQ(w.Wallet().GetLastBlockHeight(), 100);
    EXPECT_EQ(StoredBestBlock(w.File().Db()), behind->GetBlockHash());
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("does not follow the last processed block") !=
                                       std::string::npos;
                            }),
              1);

    // A longer branch from below the two blocks: they are disconnected,
    // the branch connected, and the wallet stays where it was.
    const CBlockIndex* branch = fork_point;
    for (int i = 0; i < 3; ++i)
        branch = MineWith(*node, *branch, {}, CScript{} << OP_2);
    node->SyncQueue();
    ASSERT_EQ(node->Tip(), branch);
    EXPECT_EQ(w.Wallet().GetLastBlockHash(), behind->GetBlockHash());
    EXPECT_EQ(StoredBestBlock(w.File().Db()), behind->GetBlockHash());
    SetHaveData(*node, 101, 110, true);
}

/** The wallet's transactions by txid, and its position. */
std::pair<std::set<Txid>, int> Holdings(CWallet& wallet)
{
    LockGuard lock{wallet.m_wallet_mutex};
    std::set<Txid> txids;
    for (const auto& [txid, wtx] : wallet.mapWallet)
        txids.insert(txid);
    return {txids, wallet.GetLastBlockHeight()};
}

// A wallet the chain went on past (blocks 101 to 103, which pay it, were
// never given to it) is caught up once the node has every block between:
// by the next block that does not follow it, or by the catch-up that the
// commands which scan and the end of a snapshot's validation run. It then
// holds what a wallet given every block holds, and stores the tip as its
// best block. While a block between lacks its data, it stays where it is.
TEST(WalletChainGap, AWalletPassedIsCaughtUpOnceTheBlocksHaveData)
{
    struct Case {
        const char* name;
        bool lazy;         // by the next block, else by CatchUpToTip
        bool data_missing; // block 102 lacks its data at first
    };
    const Case cases[] = {
        {"next block", true, false},
        {"next block after the data came", true, true},
        {"catch-up call", false, false},
        {"catch-up call after the data came", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = MakeWalletNode(false);
        node->Extend(100);
        ScriptWallet w{&node->Chain(), "passed"};
        w.Wallet().LowerBirthTime(1);
        ScriptWallet truth{&node->Chain(), "truth"};
        truth.Wallet().LowerBirthTime(1);
        for (ScriptWallet* each : {&w, &truth})
            each->Wallet().SetLastBlockProcessed(node->Tip()->nHeight, node->Tip()->GetBlockHash());
        auto truth_subscription = std::make_unique<WalletSubscription>(*node, truth.Wallet());
        // Blocks the truth is given and the wallet is not; both watch the
        // same scripts.
        for (int i = 0; i < 3; ++i)
            MineWith(*node, *node->Tip(), {}, w.Script(i));
        node->SyncQueue();
        WalletSubscription subscription{*node, w.Wallet()};
        LogCapture log;

        const auto catch_up = [&](int script) {
            if (c.lazy) {
                MineWith(*node, *node->Tip(), {}, w.Script(script));
                node->SyncQueue();
                return;
            }
            WalletRescanReserver reserver{w.Wallet()};
            ASSERT_TRUE(reserver.reserve());
            w.Wallet().CatchUpToTip(reserver);
            // The truth is given the block the lazy case mines as well.
            MineWith(*node, *node->Tip(), {}, w.Script(script));
            node->SyncQueue();
        };
        if (c.data_missing) {
            SetHaveData(*node, 102, 102, false);
            catch_up(3);
            EXPECT_EQ(Holdings(w.Wallet()).second, 100);
            EXPECT_TRUE(Holdings(w.Wallet()).first.empty());
            EXPECT_EQ(StoredBestBlock(w.File().Db()), node->Tip()->GetAncestor(100)->GetBlockHash());
            SetHaveData(*node, 102, 102, true);
        }
        catch_up(4);
        EXPECT_EQ(Holdings(w.Wallet()), Holdings(truth.Wallet()));
        EXPECT_EQ(Holdings(w.Wallet()).second, node->Tip()->nHeight);
        EXPECT_EQ(w.Wallet().UnscannedFromHeight(), std::nullopt);
        EXPECT_EQ(StoredBestBlock(w.File().Db()), node->Tip()->GetBlockHash());
        const auto lines = log.Lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("Catching up on blocks 101 to ") != std::string::npos;
                                }),
                  1);
        truth_subscription.reset();
    }
}

// The blocks a catch-up marks unscanned are kept from pruning, in the
// wallet's name, from the first of them while its scan reads them; the
// hold goes once the scan has covered them.
TEST(WalletChainGap, TheBlocksACatchUpScansAreKeptFromPruningUntilScanned)
{
    auto node = MakeWalletNode(false);
    node->Extend(100);
    ScriptWallet w{&node->Chain(), "passed"};
    w.Wallet().LowerBirthTime(1);
    w.Wallet().SetLastBlockProcessed(node->Tip()->nHeight, node->Tip()->GetBlockHash());
    for (int i = 0; i < 3; ++i)
        MineWith(*node, *node->Tip(), {}, w.Script(i));
    node->SyncQueue();
    ASSERT_TRUE(PruneHolders(*node).empty());

    std::vector<std::map<std::string, int>> seen_at_scan_start;
    auto connection = w.Wallet().NotifyScanProgress.attach_slot([&](const std::string&, int progress) {
        if (progress == 0) seen_at_scan_start.push_back(PruneHolders(*node));
    });
    EXPECT_TRUE(w.Wallet().CatchUpToTip());
    connection.disconnect();
    ASSERT_EQ(seen_at_scan_start.size(), 1U);
    EXPECT_EQ(seen_at_scan_start[0], (std::map<std::string, int>{{"wallet passed", 101}}));
    EXPECT_EQ(w.Wallet().UnscannedFromHeight(), std::nullopt);
    EXPECT_TRUE(PruneHolders(*node).empty());
    LockGuard lock{w.Wallet().m_wallet_mutex};
    EXPECT_EQ(w.Wallet().mapWallet.size(), 3U);
}

// A scan that went on past blocks without data (skipped, as behind a
// snapshot's base or pruned) and was then stopped, by the user or by a
// shutdown request: the record of unscanned blocks starts at the first block
// it could not read, not where it stopped, and the best block stored stays
// before it, so that the next load scans them.
TEST(WalletChainGap, AStoppedScanKeepsTheBlocksItCouldNotReadUnscanned)
{
    for (const bool by_shutdown : {false, true}) {
        SCOPED_TRACE(by_shutdown ? "shutdown request" : "abort");
        auto node = MakeWalletNode(false);
        node->Extend(100);
        ScriptWallet w{&node->Chain(), "stopped"};
        w.Wallet().LowerBirthTime(1);
        for (int i = 0; i < 6; ++i)
            MineWith(*node, *node->Tip(), {}, w.Script(i));
        node->SyncQueue();
        w.Wallet().SetLastBlockProcessed(node->Tip()->nHeight, node->Tip()->GetBlockHash());
        {
            LockGuard lock{w.Wallet().m_wallet_mutex};
            GroupedWalletWrites writes{w.Wallet()};
            ASSERT_TRUE(w.Wallet().MarkUnscannedFromTime(0));
            ASSERT_TRUE(writes.Commit());
        }
        // Blocks 101 and 102 lack their data; 103 to 106 pay the wallet.
        SetHaveData(*node, 101, 102, false);
        int found{0};
        auto connection = w.Wallet().NotifyTransactionChanged.attach_slot([&](const Txid&, ChangeType) {
            if (++found != 2) return;
            if (by_shutdown) {
                EXPECT_TRUE(node->Shutdown().Raise());
            } else {
                w.Wallet().m_abort_rescan = true;
            }
        });
        CWallet::ScanResult result;
        {
            WalletRescanReserver reserver{w.Wallet()};
            ASSERT_TRUE(reserver.reserve());
            result = w.Wallet().ScanForWalletTransactions(node->Chain().getBlockHash(0), 0, std::nullopt,
                                                          reserver, /*save_progress=*/true);
        }
        connection.disconnect();
        if (by_shutdown) {
            ASSERT_TRUE(node->Shutdown().Reset());
        }
        w.Wallet().m_abort_rescan = false;
        ASSERT_EQ(result.outcome, CWallet::ScanResult::Outcome::Stopped);
        ASSERT_EQ(result.first_missing_height, 101);
        ASSERT_GT(*result.scanned_height, 102);
        EXPECT_EQ(w.Wallet().UnscannedFromHeight(), 101);
        EXPECT_EQ(StoredBestBlock(w.File().Db()), node->Tip()->GetAncestor(100)->GetBlockHash());
    }
}

// A wallet born after every block it was passed needs none of them: with
// no snapshot's history being validated, the catch-up moves it without
// reading them, with or without their data (blocks pruned since).
TEST(WalletChainGap, AWalletBornAfterThePassedBlocksMovesUnread)
{
    auto node = MakeWalletNode(false);
    node->Extend(100);
    WalletFile w{"born_after", &node->Chain()};
    w.Wallet().SetLastBlockProcessed(50, node->Tip()->GetAncestor(50)->GetBlockHash());
    w.Wallet().LowerBirthTime(int64_t{node->Tip()->nTimeMax} + 7201);
    SetHaveData(*node, 51, 100, false);
    LogCapture log;
    EXPECT_TRUE(w.Wallet().CatchUpToTip());
    SetHaveData(*node, 51, 100, true);
    EXPECT_EQ(w.Wallet().GetLastBlockHash(), node->Tip()->GetBlockHash());
    EXPECT_EQ(StoredBestBlock(w.Db()), node->Tip()->GetBlockHash());
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("The blocks from 51 to 100 are older than the wallet's keys") != std::string::npos;
    }));
    // At the tip: nothing more to do.
    EXPECT_FALSE(w.Wallet().CatchUpToTip());
}

// Which wallets a chain moving to a block without handing them the blocks
// up to it leaves short: one behind it whose birth time does not rule the
// blocks out; not one at it or past it on its chain, nor one born after it.
TEST(WalletChainGap, NeedsBlocksUpToABase)
{
    auto node = MakeWalletNode(false);
    node->Extend(20);
    const CBlockIndex* base = node->Tip()->GetAncestor(15);
    // Wallets without keys, whose birth time is only what the test sets.
    const auto at = [&](WalletFile& w, const CBlockIndex* block, int64_t birth) {
        w.Wallet().LowerBirthTime(birth);
        w.Wallet().SetLastBlockProcessedInMemory(block->nHeight, block->GetBlockHash());
        return w.Wallet().NeedsBlocksUpTo(base->GetBlockHash());
    };
    WalletFile genesis{"genesis", &node->Chain()};
    EXPECT_TRUE(at(genesis, node->Tip()->GetAncestor(0), 1));
    WalletFile below{"below", &node->Chain()};
    EXPECT_TRUE(at(below, node->Tip()->GetAncestor(14), 1));
    WalletFile at_base{"at_base", &node->Chain()};
    EXPECT_FALSE(at(at_base, base, 1));
    WalletFile above{"above", &node->Chain()};
    EXPECT_FALSE(at(above, node->Tip(), 1));
    WalletFile born_after{"born_after", &node->Chain()};
    EXPECT_FALSE(at(born_after, node->Tip()->GetAncestor(0), int64_t{base->nTimeMax} + 14401));
    WalletFile born_at{"born_at", &node->Chain()};
    EXPECT_TRUE(at(born_at, node->Tip()->GetAncestor(0), int64_t{base->nTimeMax} + 14400));
    // A base the node does not know is the activation's to refuse.
    EXPECT_FALSE(genesis.Wallet().NeedsBlocksUpTo(uint256::ONE));
}

} // namespace
