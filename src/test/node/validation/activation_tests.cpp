#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/block_import.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/framed_blocks.h>
#include <test/fixtures/log_capture.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace test_chainstate;

namespace {

/** The active chain's block at `height`, read under the chain's lock. */
CBlockIndex* ActiveAt(Node& node, int height)
{
    MainLock lock{cs_main};
    return node.Current().m_chain[height];
}

/** Writes what the queued events say, in delivery order, and the
 *  synchronous tip changes separately (they run on the producer's thread). */
class RecordingListener final : public CValidationInterface
{
public:
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override
    {
        Record("connected " + Label(block->GetHash(), index->nHeight));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        Record("disconnected " + Label(block->GetHash(), index->nHeight));
    }
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool) override
    {
        Record("tip " + Label(new_tip->GetBlockHash(), new_tip->nHeight) + " fork " +
               (fork ? std::to_string(fork->nHeight) : std::string{"none"}));
    }
    void ActiveTipChange(const CBlockIndex& tip, bool) override
    {
        std::lock_guard lock{m_mutex};
        active.push_back(tip.nHeight);
    }
    /** Notes the block with what was true when it was announced: whether its
     *  data was stored and the height of the active tip then. */
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block) override
    {
        const bool stored{(index->nStatus & BLOCK_HAVE_DATA) != 0};
        const int tip_height{active_tip ? active_tip()->nHeight : -1};
        std::lock_guard lock{m_mutex};
        early.push_back(Label(block->GetHash(), index->nHeight) + (stored ? " stored" : " not stored") +
                        " tip " + std::to_string(tip_height));
    }

    static std::string Label(const uint256& hash, int height)
    {
        return std::to_string(height) + ":" + hash.HexText().substr(0, 8);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard lock{m_mutex};
        return std::exchange(events, {});
    }

    std::vector<int> active;
    std::vector<std::string> early;
    //! Read at an early announcement; set by the test.
    std::function<const CBlockIndex*()> active_tip;

private:
    void Record(std::string text)
    {
        std::lock_guard lock{m_mutex};
        events.push_back(std::move(text));
    }
    std::mutex m_mutex;
    std::vector<std::string> events;
};

class ActivationTest : public ::testing::Test
{
protected:
    ActivationTest()
    {
        m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceLoop(); }};
        m_signals.RegisterValidationInterface(&m_listener);
    }
    ~ActivationTest() override
    {
        CloseNodes();
        m_signals.RemoveValidationInterface(&m_listener);
        m_scheduler.stop();
    }

    /** Queued events point into the nodes' block indexes: they are delivered
     *  before the nodes go, and again for what closing the nodes queued. */
    void CloseNodes()
    {
        m_signals.SyncWithValidationInterfaceQueue();
        m_nodes.clear();
        m_signals.SyncWithValidationInterfaceQueue();
    }

    Node& MakeNode(const std::string& name, NodeSettings settings = {})
    {
        settings.signals = &m_signals;
        m_nodes.push_back(std::make_unique<Node>(fs::path{m_dir.Path()} / name, *m_params, settings));
        Node& node{*m_nodes.back()};
        const auto [status, message]{node.Load()};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        return node;
    }

    /** Mines a child of `prev` through ProcessNewBlock; its entry. */
    CBlockIndex* Mine(Node& node, const CBlockIndex& prev, CAmount extra = 0)
    {
        auto block{std::make_shared<const CBlock>(node.Make(prev, extra))};
        bool stored{false};
        EXPECT_TRUE(node.chainman->ProcessNewBlock(block, /*force_accept=*/true, /*work_checked=*/true, &stored));
        EXPECT_TRUE(stored);
        MainLock lock{cs_main};
        return node.blockman->LookupBlockIndex(block->GetHash());
    }
    std::vector<std::string> Events()
    {
        m_signals.SyncWithValidationInterfaceQueue();
        return m_listener.Take();
    }
    static std::string Label(const CBlockIndex* index)
    {
        return RecordingListener::Label(index->GetBlockHash(), index->nHeight);
    }

    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    CScheduler m_scheduler;
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    RecordingListener m_listener;
    std::vector<std::unique_ptr<Node>> m_nodes;
};

TEST_F(ActivationTest, MinedBlocksConnectOnePassEachWithTheSameUtxoSetAsPlainConnection)
{
    Node& plain{MakeNode("plain")};
    plain.Extend(110);
    Node& mined{MakeNode("mined")};
    (void)Events();
    std::vector<std::string> expected;
    for (int i = 0; i < 110; ++i) {
        const CBlockIndex* pindex{Mine(mined, *mined.Tip())};
        ASSERT_EQ(mined.Tip(), pindex);
        expected.push_back("connected " + Label(pindex));
        expected.push_back("tip " + Label(pindex) + " fork " + std::to_string(pindex->nHeight - 1));
    }
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(mined.Tip()->GetBlockHash(), plain.Tip()->GetBlockHash());
    {
        MainLock lock{cs_main};
        plain.Current().ForceFlushStateToDisk();
        mined.Current().ForceFlushStateToDisk();
    }
    EXPECT_EQ(mined.UtxoHash(), plain.UtxoHash());
}

TEST_F(ActivationTest, BlockOnTheTipIsAnnouncedBeforeItIsStoredOnceOutOfInitialDownload)
{
    Node& node{MakeNode("node")};
    m_listener.active_tip = [&] { return node.Tip(); };
    node.Extend(3);
    // The test chain's old block times keep the node in initial block
    // download: nothing is announced early.
    const CBlockIndex* during{Mine(node, *node.Tip())};
    ASSERT_EQ(node.Tip(), during);
    EXPECT_TRUE(m_listener.early.empty());

    SetMockTime(std::chrono::seconds{node.Tip()->nTime + 60});
    {
        MainLock lock{cs_main};
        node.chainman->UpdateIBDStatus();
    }
    ASSERT_FALSE(node.chainman->IsInitialBlockDownloadCached());
    const CBlockIndex* announced{Mine(node, *node.Tip())};
    ASSERT_EQ(node.Tip(), announced);
    EXPECT_EQ(m_listener.early, std::vector<std::string>{Label(announced) + " not stored tip 4"});

    // A block beside the tip extends nothing: not announced, and stored.
    const CBlockIndex* sibling{Mine(node, *announced->pprev, /*extra=*/1)};
    EXPECT_EQ(node.Tip(), announced);
    EXPECT_TRUE(sibling->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(m_listener.early.size(), 1u);
    m_listener.active_tip = nullptr;
    SetMockTime(std::chrono::seconds{0});
}

TEST_F(ActivationTest, HeavierForkReorganisesInOneStepInTheOrderListenersExpect)
{
    Node& node{MakeNode("node")};
    std::vector<CBlockIndex*> main_chain{node.Tip()};
    for (int i = 0; i < 5; ++i)
        main_chain.push_back(Mine(node, *node.Tip()));
    const CBlockIndex* fork_point{main_chain[3]};
    m_listener.active.clear();
    (void)Events();

    // Two blocks of equal total work do not move the tip: the first seen wins.
    CBlockIndex* f4{Mine(node, *fork_point, /*extra=*/1)};
    CBlockIndex* f5{Mine(node, *f4, 1)};
    EXPECT_EQ(node.Tip(), main_chain[5]);
    EXPECT_TRUE(Events().empty());

    CBlockIndex* f6{Mine(node, *f5, 1)};
    EXPECT_EQ(node.Tip(), f6);
    const std::vector<std::string> expected{
        "disconnected " + Label(main_chain[5]), "disconnected " + Label(main_chain[4]),
        "connected " + Label(f4),
        "connected " + Label(f5),
        "connected " + Label(f6),
        "tip " + Label(f6) + " fork 3",
    };
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(m_listener.active, std::vector<int>{6});

    // Invalidating the fork's block at height 5 goes back to its parent;
    // the caller's activation then returns to the old branch.
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, f5));
    EXPECT_EQ(node.Tip(), f4);
    EXPECT_TRUE(f6->nStatus & BLOCK_FAILED_VALID);
    EXPECT_TRUE(f5->nStatus & BLOCK_FAILED_VALID);
    EXPECT_FALSE(f4->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(Events(), (std::vector<std::string>{"disconnected " + Label(f6), "disconnected " + Label(f5)}));
    ASSERT_TRUE(node.Current().ActivateBestChain(state));
    EXPECT_EQ(node.Tip(), main_chain[5]);
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            "disconnected " + Label(f4),
                            "connected " + Label(main_chain[4]),
                            "connected " + Label(main_chain[5]),
                            "tip " + Label(main_chain[5]) + " fork 3",
                        }));
    EXPECT_EQ(m_listener.active, (std::vector<int>{6, 4, 5}));

    // A failed block never comes back through new descendants.
    auto child{std::make_shared<const CBlock>(node.Make(*f6, 1))};
    EXPECT_FALSE(node.chainman->ProcessNewBlock(child, true, true, nullptr));
    EXPECT_EQ(node.Tip(), main_chain[5]);
}

TEST_F(ActivationTest, InvalidateOutsideTheChainAndOnGenesis)
{
    Node& node{MakeNode("node")};
    for (int i = 0; i < 3; ++i)
        Mine(node, *node.Tip());
    CBlockIndex* tip{node.Tip()};
    CBlockIndex* side{Mine(node, *tip->pprev, 1)};
    EXPECT_EQ(node.Tip(), tip);
    (void)Events();
    m_listener.active.clear();
    const int block_tips_before{node.notifications.block_tips};

    BlockValidationState state;
    CBlockIndex* genesis{node.Current().m_chain[0]};
    EXPECT_FALSE(node.Current().InvalidateBlock(state, genesis));
    EXPECT_FALSE(genesis->nStatus & BLOCK_FAILED_VALID);

    ASSERT_TRUE(node.Current().InvalidateBlock(state, side));
    EXPECT_TRUE(side->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(node.Tip(), tip);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(m_listener.active.empty());
    EXPECT_EQ(node.notifications.block_tips, block_tips_before);
}

TEST_F(ActivationTest, InvalidationStoppedByUnreadableUndoDataFailsNamingTheBlock)
{
    // The undo record of one block of the chain is damaged on disk: the
    // invalidation stops there and says so instead of succeeding, and no
    // block left in the chain is marked failed.
    struct Case
    {
        std::string name;
        int invalidated;
        int damaged;
        //! What the error says of the blocks disconnected before (HASH: the
        //! invalidated block's hash).
        std::string blocks_above;
    };
    const std::vector<Case> cases{
        {"the tip itself", 10, 10, ""},
        {"one above", 3, 9,
         " The block above it was disconnected and marked invalid; reconsiderblock HASH connects it again."},
        {"four above", 3, 6,
         " The 4 blocks above it were disconnected and marked invalid; reconsiderblock HASH connects them "
         "again."},
    };
    for (const Case& c : cases) {
        Node& node{MakeNode(c.name)};
        for (int i = 0; i < 10; ++i)
            Mine(node, *node.Tip());
        CBlockIndex* tip{node.Tip()};
        CBlockIndex* invalidated;
        CBlockIndex* damaged;
        {
            MainLock lock{cs_main};
            node.Current().ForceFlushStateToDisk();
            invalidated = node.Current().m_chain[c.invalidated];
            damaged = node.Current().m_chain[c.damaged];
        }
        const fs::path rev{node.blockman->BlockFilePathFor(FlatFilePos{damaged->nFile, 0}).parent_path() /
                           "rev00000.dat"};
        {
            std::FILE* file{fs::OpenFile(rev, "r+b")};
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(std::fseek(file, static_cast<long>(damaged->nUndoPos), SEEK_SET), 0);
            const int byte{std::fgetc(file)};
            ASSERT_NE(byte, EOF);
            ASSERT_EQ(std::fseek(file, static_cast<long>(damaged->nUndoPos), SEEK_SET), 0);
            ASSERT_NE(std::fputc(byte ^ 0xff, file), EOF);
            ASSERT_EQ(std::fclose(file), 0);
        }
        (void)Events();

        BlockValidationState state;
        EXPECT_FALSE(node.Current().InvalidateBlock(state, invalidated)) << c.name;
        EXPECT_TRUE(state.IsError()) << c.name;
        const std::string hash{invalidated->GetBlockHash().HexText()};
        std::string blocks_above{c.blocks_above};
        if (const size_t at{blocks_above.find("HASH")}; at != std::string::npos)
            blocks_above.replace(at, 4, hash);
        EXPECT_EQ(state.Describe(),
                  tinyformat::FormatToString(
                      "Failed to disconnect block %s at height %d while invalidating block %s at height %d: "
                      "its block data or undo data could not be read or did not fit the chainstate (the log "
                      "names the cause).",
                      damaged->GetBlockHash().HexText(), c.damaged, hash, c.invalidated) +
                      blocks_above)
            << c.name;
        EXPECT_EQ(node.Tip(), damaged) << c.name;
        {
            MainLock lock{cs_main};
            for (int height = 1; height <= 10; ++height) {
                const CBlockIndex* entry{tip->GetAncestor(height)};
                EXPECT_EQ((entry->nStatus & BLOCK_FAILED_VALID) != 0, height > c.damaged) << c.name << height;
            }
        }
        // The way out the error names brings the chain back.
        {
            MainLock lock{cs_main};
            node.Current().ClearBlockFailure(invalidated);
            node.chainman->RecomputeBestHeader();
        }
        BlockValidationState again;
        ASSERT_TRUE(node.Current().ActivateBestChain(again)) << again.Describe();
        EXPECT_EQ(node.Tip(), tip) << c.name;
    }
}

TEST_F(ActivationTest, PreferredBlockWinsTiesAndTheLaterPreferenceWins)
{
    Node& node{MakeNode("node")};
    for (int i = 0; i < 3; ++i)
        Mine(node, *node.Tip());
    CBlockIndex* first{node.Tip()};
    CBlockIndex* second{Mine(node, *first->pprev, 1)};
    ASSERT_EQ(node.Tip(), first);

    BlockValidationState state;
    ASSERT_TRUE(node.Current().PreferBlock(state, second));
    EXPECT_EQ(node.Tip(), second);
    ASSERT_TRUE(node.Current().PreferBlock(state, first));
    EXPECT_EQ(node.Tip(), first);

    // Less work than the tip: nothing happens.
    ASSERT_TRUE(node.Current().PreferBlock(state, first->pprev));
    EXPECT_EQ(node.Tip(), first);
}

TEST_F(ActivationTest, UtxoSetDoesNotDependOnPrefetchThreads)
{
    std::vector<uint256> hashes;
    for (const int threads : {0, 8}) {
        Node& node{MakeNode("prefetch" + std::to_string(threads), NodeSettings{.prevout_fetch_threads = threads})};
        for (int i = 0; i < 115; ++i)
            Mine(node, *node.Tip());
        MainLock lock{cs_main};
        node.Current().ForceFlushStateToDisk();
        hashes.push_back(node.UtxoHash());
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}

TEST_F(ActivationTest, ImportSkipsGarbageAndStoresChildrenOnceTheirParentsAreKnown)
{
    Node& source{MakeNode("source")};
    for (int i = 0; i < 12; ++i)
        Mine(source, *source.Tip());
    std::vector<CBlock> blocks;
    for (int h = 1; h <= 12; ++h) {
        CBlock block;
        ASSERT_TRUE(source.blockman->ReadBlock(block, *source.Current().m_chain[h]));
        blocks.push_back(block);
    }
    // Garbage holds the first message-start byte and a false frame.
    std::vector<unsigned char> garbage{0x00, 0x11, m_params->MessageStart()[0], 0x42};
    garbage.insert(garbage.end(), m_params->MessageStart().begin(), m_params->MessageStart().end());
    garbage.insert(garbage.end(), {0x10, 0, 0, 0});
    // Children before parents: the second half first.
    std::vector<CBlock> shuffled{blocks.begin() + 6, blocks.end()};
    shuffled.insert(shuffled.end(), blocks.begin(), blocks.begin() + 6);
    const fs::path file_path{fs::path{m_dir.Path()} / "import.dat"};
    test_blocks::WriteFramed(file_path, shuffled, *m_params, garbage);

    Node& target{MakeNode("target")};
    // An external import keeps no waiting list: the children met before
    // their parents are skipped in this pass.
    AutoFile file{fs::OpenFile(file_path, "rb")};
    target.chainman->LoadExternalBlockFile(file);
    ASSERT_TRUE(target.chainman->ActivateEveryChainstate());
    EXPECT_EQ(target.Tip()->nHeight, 6);

    // A second pass finds the rest, now that their parents are stored.
    AutoFile again{fs::OpenFile(file_path, "rb")};
    target.chainman->LoadExternalBlockFile(again);
    ASSERT_TRUE(target.chainman->ActivateEveryChainstate());
    EXPECT_EQ(target.Tip()->GetBlockHash(), source.Tip()->GetBlockHash());
}

TEST_F(ActivationTest, ReindexRebuildsTheSameIndexAndUtxoSetAndErasesTheFlag)
{
    const fs::path dir{fs::path{m_dir.Path()} / "node"};
    uint256 tip_hash;
    uint256 utxo_hash;
    int index_size{0};
    {
        Node& node{MakeNode("node")};
        for (int i = 0; i < 3; ++i)
            Mine(node, *node.Tip());
        CBlockIndex* fork_parent{node.Tip()->pprev};
        Mine(node, *fork_parent, 1); // a stale block the reindex must find too
        for (int i = 0; i < 107; ++i)
            Mine(node, *node.Tip());
        MainLock lock{cs_main};
        node.Current().ForceFlushStateToDisk();
        tip_hash = node.Tip()->GetBlockHash();
        utxo_hash = node.UtxoHash();
        index_size = static_cast<int>(node.blockman->m_block_index.size());
        CloseNodes();
    }
    m_nodes.push_back(std::make_unique<Node>(dir, *m_params, NodeSettings{.signals = &m_signals, .reindex = true}));
    Node& node{*m_nodes.back()};
    ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
    ASSERT_FALSE(node.blockman->m_files_indexed);
    EXPECT_TRUE(node.blockman->m_tree_db->ReadReindexing());

    node::ImportBlocks(*node.chainman, {});
    EXPECT_TRUE(node.blockman->m_files_indexed);
    EXPECT_FALSE(node.blockman->m_tree_db->ReadReindexing());
    EXPECT_FALSE(node.blockman->m_importing);
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    {
        MainLock lock{cs_main};
        EXPECT_EQ(static_cast<int>(node.blockman->m_block_index.size()), index_size);
        node.Current().ForceFlushStateToDisk();
    }
    EXPECT_EQ(node.UtxoHash(), utxo_hash);

    // The rebuilt index is what a restart loads.
    CloseNodes();
    Node& restarted{MakeNode("node")};
    EXPECT_TRUE(restarted.blockman->m_files_indexed);
    EXPECT_EQ(restarted.Tip()->GetBlockHash(), tip_hash);
}

} // namespace

/** Removes the block and undo data marks of the chain's blocks up to
 *  `height`, as a prune of their files does. */
void ForgetDataUpTo(Node& node, int height)
{
    MainLock lock{cs_main};
    for (int h = 0; h <= height; ++h) {
        CBlockIndex* pindex{node.Current().m_chain[h]};
        pindex->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        node.blockman->m_dirty_entries.insert(pindex);
    }
    node.blockman->m_have_pruned = true;
}

TEST_F(ActivationTest, AMoreWorkChainForkingBelowTheKeptBlocksIsSetAsideWithoutDisconnecting)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    const CBlockIndex* tip{node.Tip()};
    ForgetDataUpTo(node, 2);
    (void)Events();
    std::vector<CBlockIndex*> fork;
    const CBlockIndex* parent{ActiveAt(node, 1)};
    for (int i = 0; i < 5; ++i) {
        fork.push_back(Mine(node, *parent, 1));
        parent = fork.back();
        EXPECT_EQ(node.Tip(), tip);
    }
    EXPECT_EQ(fork.back()->nHeight, 6);
    EXPECT_TRUE(Events().empty());
    MainLock lock{cs_main};
    Chainstate& cs{node.Current()};
    // Set aside, not failed: the branch waits among the unlinked blocks.
    EXPECT_FALSE(fork.back()->nStatus & BLOCK_FAILED_VALID);
    EXPECT_FALSE(cs.setBlockIndexCandidates.contains(fork.back()));
    EXPECT_EQ(node.blockman->m_unlinked_blocks.count(fork[4]->pprev), 1u);
    EXPECT_TRUE(cs.IsSetAside(fork.back()));
    ASSERT_FALSE(node.notifications.raised.empty());
    EXPECT_EQ(node.notifications.raised.back(), kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN);
    EXPECT_NE(
        node.notifications.raised_messages.back().find(
            "A chain with more work (height 6) forks from this node's chain at height 1, below its pruned "
            "height 3."),
        std::string::npos)
        << node.notifications.raised_messages.back();
    EXPECT_TRUE(node.notifications.fatal.empty());
    node.chainman->CheckBlockIndex();
}

namespace {

/** The branch of `count` blocks mined on the active block at `fork_height`. */
std::vector<CBlockIndex*> MineBranch(const std::function<CBlockIndex*(const CBlockIndex&)>& mine, Node& node,
                                     int fork_height, int count)
{
    const CBlockIndex* parent{ActiveAt(node, fork_height)};
    std::vector<CBlockIndex*> branch;
    for (int i = 0; i < count; ++i) {
        branch.push_back(mine(*parent));
        parent = branch.back();
    }
    return branch;
}

bool Raised(const Node& node, kernel::Warning warning)
{
    return std::find(node.notifications.raised.begin(), node.notifications.raised.end(), warning) !=
           node.notifications.raised.end();
}

bool Cleared(const Node& node, kernel::Warning warning)
{
    return std::find(node.notifications.cleared.begin(), node.notifications.cleared.end(), warning) !=
           node.notifications.cleared.end();
}

} // namespace

TEST_F(ActivationTest, AnEqualWorkBranchForkingBelowTheKeptBlocksCannotBePreferredAndChangesNothing)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    const CBlockIndex* tip{node.Tip()};
    ForgetDataUpTo(node, 2);
    const auto branch{MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 4)};
    CBlockIndex* branch_tip{branch.back()};
    ASSERT_EQ(branch_tip->nChainWork, tip->nChainWork);
    EXPECT_EQ(node.Tip(), tip);
    EXPECT_FALSE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    const int32_t sequence{branch_tip->nSequenceId};

    BlockValidationState state;
    EXPECT_FALSE(node.Current().PreferBlock(state, branch_tip));
    EXPECT_NE(state.GetRejectReason().find("Cannot switch to the chain of block " +
                                           branch_tip->GetBlockHash().HexText() +
                                           " (height 5): it forks from this node's chain at height 1, below "
                                           "its pruned height 3"),
              std::string::npos)
        << state.Describe();
    EXPECT_EQ(node.Tip(), tip);
    EXPECT_FALSE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    MainLock lock{cs_main};
    EXPECT_EQ(branch_tip->nSequenceId, sequence);
    EXPECT_FALSE(node.Current().IsSetAside(branch_tip));
    EXPECT_FALSE(node.Current().setBlockIndexCandidates.contains(branch_tip));
}

TEST_F(ActivationTest, AnEqualWorkBranchSetAsideRaisesNoMoreWorkWarning)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    ForgetDataUpTo(node, 2);
    const auto branch{MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 4)};
    MainLock lock{cs_main};
    Chainstate& cs{node.Current()};
    ASSERT_EQ(branch.back()->nChainWork, cs.m_chain.Tip()->nChainWork);
    // As after a restart, where ties of equal work are not ordered by
    // arrival: the branch is set aside, but it has no more work.
    EXPECT_TRUE(cs.SetAsideIfUnreachable(branch.back(), cs.m_chain[1]));
    EXPECT_TRUE(cs.IsSetAside(branch.back()));
    EXPECT_FALSE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
}

TEST_F(ActivationTest, ASetAsideMoreWorkBranchIsNotReconsideredOrPreferredAndItsWarningGoesWhenInvalidated)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    const CBlockIndex* tip{node.Tip()};
    ForgetDataUpTo(node, 2);
    const auto branch{MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 5)};
    EXPECT_EQ(node.Tip(), tip);
    ASSERT_TRUE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    {
        MainLock lock{cs_main};
        Chainstate& cs{node.Current()};
        ASSERT_TRUE(cs.IsSetAside(branch.back()));
        // Reconsidering its first block would have the node try the branch's tip.
        const std::optional<std::string> refusal{cs.ReconsiderRefusal(*branch.front())};
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find("Cannot switch to the chain of block " +
                                branch.back()->GetBlockHash().HexText() +
                                " (height 6): it forks from this node's chain at height 1, below its pruned "
                                "height 3"),
                  std::string::npos)
            << *refusal;
        // A block of the active chain with no failure to clear is no switch.
        EXPECT_FALSE(cs.ReconsiderRefusal(*cs.m_chain[4]).has_value());
    }
    BlockValidationState state;
    EXPECT_FALSE(node.Current().PreferBlock(state, branch.back()));
    EXPECT_EQ(node.Tip(), tip);
    EXPECT_FALSE(Cleared(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));

    // Once invalid the branch is no chain to follow, and its warning goes.
    ASSERT_TRUE(node.Current().InvalidateBlock(state, branch.front())) << state.Describe();
    EXPECT_EQ(node.Tip(), tip);
    EXPECT_TRUE(Cleared(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    MainLock lock{cs_main};
    // With the failure to clear, reconsidering a block below the fork would
    // have the node try the branch again: refused too.
    EXPECT_TRUE(node.Current().ReconsiderRefusal(*node.Current().m_chain[1]).has_value());
}

namespace {

const std::string REINDEX_WAY{"Restart with -reindex to download the chain anew and follow it."};

std::string LastRaisedText(const Node& node)
{
    return node.notifications.raised_messages.empty() ? std::string{}
                                                      : node.notifications.raised_messages.back();
}

//! The text the last raise of `warning` gave.
std::string RaisedText(const Node& node, kernel::Warning warning)
{
    for (size_t i = node.notifications.raised.size(); i > 0; --i) {
        if (node.notifications.raised[i - 1] == warning) return node.notifications.raised_messages[i - 1];
    }
    return {};
}

} // namespace

TEST_F(ActivationTest, TheMoreWorkChainWarningOffersNoReindexWhenInvalidBlocksOfMoreWorkWouldBeFollowed)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    const CBlockIndex* tip{node.Tip()};
    ForgetDataUpTo(node, 2);
    const auto branch{MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 7)};
    ASSERT_TRUE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    EXPECT_NE(LastRaisedText(node).find(REINDEX_WAY), std::string::npos) << LastRaisedText(node);

    // The user marks the branch's block at height 7 invalid: the part below
    // it (height 6) still has more work than the tip, but a -reindex would
    // forget the mark and follow the block at height 8 instead.
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, branch[5])) << state.Describe();
    ASSERT_TRUE(node.Current().ActivateBestChain(state)) << state.Describe();
    EXPECT_EQ(node.Tip(), tip);
    const std::string text{LastRaisedText(node)};
    EXPECT_NE(text.find("A chain with more work (height 6) forks from this node's chain at height 1"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("-reindex to download"), std::string::npos) << text;
    EXPECT_NE(text.find("Blocks with more work than that chain are marked invalid (from block " +
                        branch[5]->GetBlockHash().HexText() +
                        " at height 7 on), and -reindex would not lead to it"),
              std::string::npos)
        << text;
    // Followed by the mark made again, the -reindex does lead to it.
    const std::string hash{branch[5]->GetBlockHash().HexText()};
    EXPECT_NE(text.find("Restart with -reindex and, once the node follows block " + hash +
                        " again, run invalidateblock " + hash +
                        ": the node then follows the chain of height 6."),
              std::string::npos)
        << text;
}

TEST_F(ActivationTest, TheMoreWorkChainWarningTellsThatAReindexForgetsInvalidatedBlocks)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    ForgetDataUpTo(node, 2);
    // A block the user marked invalid, of no more work than the tip.
    CBlockIndex* invalidated{Mine(node, *ActiveAt(node, 4), 1)};
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, invalidated)) << state.Describe();
    (void)MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 5);
    ASSERT_TRUE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    const std::string text{LastRaisedText(node)};
    // After the -reindex the node knows only what its peers send: the way
    // out tells that a mark of a block no peer sends cannot be made again.
    EXPECT_NE(text.find(REINDEX_WAY +
                        " A -reindex forgets blocks marked invalid with invalidateblock (block " +
                        invalidated->GetBlockHash().HexText() +
                        " at height 5 is). After it the node knows only the blocks its peers send: mark "
                        "again with invalidateblock those of them it knows then (getblockheader finds "
                        "them); a block no peer sends cannot be marked again, and need not be, as the node "
                        "cannot follow a block it does not know."),
              std::string::npos)
        << text;
}

TEST_F(ActivationTest, TheMoreWorkChainWarningNamesEveryBlockMarkedInvalid)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    ForgetDataUpTo(node, 2);
    // Two marks of no more work than the tip: a block beside the tip and the
    // first block of a side branch from height 3.
    std::vector<CBlockIndex*> marked;
    {
        const CBlockIndex* beside{ActiveAt(node, 4)};
        const CBlockIndex* low{ActiveAt(node, 3)};
        marked.push_back(Mine(node, *low, 2));
        (void)Mine(node, *marked.back(), 2);
        marked.push_back(Mine(node, *beside, 1));
    }
    BlockValidationState state;
    for (CBlockIndex* block : marked)
        ASSERT_TRUE(node.Current().InvalidateBlock(state, block)) << state.Describe();
    (void)MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 5);
    ASSERT_TRUE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    const std::string text{LastRaisedText(node)};
    EXPECT_NE(text.find("(2 are: block " + marked[0]->GetBlockHash().HexText() + " at height 4, block " +
                        marked[1]->GetBlockHash().HexText() + " at height 5)"),
              std::string::npos)
        << text;
}

TEST_F(ActivationTest, ARaisedMoreWorkChainWarningFollowsBlocksMarkedInvalidLater)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    ForgetDataUpTo(node, 2);
    (void)MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 5);
    ASSERT_TRUE(Raised(node, kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN));
    EXPECT_TRUE(LastRaisedText(node).ends_with(REINDEX_WAY)) << LastRaisedText(node);
    // Marked invalid while the warning stands, off both chains.
    CBlockIndex* invalidated{Mine(node, *ActiveAt(node, 4), 1)};
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, invalidated)) << state.Describe();
    EXPECT_NE(
        LastRaisedText(node).find("(block " + invalidated->GetBlockHash().HexText() + " at height 5 is)"),
        std::string::npos)
        << LastRaisedText(node);
}

TEST_F(ActivationTest, ALongerChainTheUserInvalidatedIsNamedAsSuchNotAsCorruption)
{
    Node& node{MakeNode("node")};
    node.Extend(10);
    CBlockIndex* old_tip{node.Tip()};
    CBlockIndex* invalidated{ActiveAt(node, 3)};
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, invalidated)) << state.Describe();
    MainLock lock{cs_main};
    ASSERT_EQ(node.Current().m_chain.Height(), 2);
    // As the start-up scan finds it: the most-work entry marked failed, on
    // a branch whose first failed block the node had connected.
    node.chainman->m_best_invalid = old_tip;
    node.Current().CheckForkWarningConditions();
    ASSERT_TRUE(Raised(node, kernel::Warning::LARGE_WORK_INVALID_CHAIN));
    const std::string text{LastRaisedText(node)};
    EXPECT_EQ(text.find("database corruption"), std::string::npos) << text;
    EXPECT_NE(text.find("marked invalid with invalidateblock: its block " +
                        invalidated->GetBlockHash().HexText() +
                        " at height 3 was connected before it was marked. reconsiderblock " +
                        invalidated->GetBlockHash().HexText() + " makes it valid again."),
              std::string::npos)
        << text;
}

TEST_F(ActivationTest, ALongerSetAsideChainTheUserInvalidatedIsNamedAsSuchNotAsCorruption)
{
    Node& node{MakeNode("node")};
    node.Extend(5);
    const CBlockIndex* tip{node.Tip()};
    ForgetDataUpTo(node, 2);
    // A chain of much more work, set aside: the node never connected it.
    const auto branch{MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 1, 14)};
    {
        MainLock lock{cs_main};
        ASSERT_TRUE(node.Current().IsSetAside(branch.back()));
    }
    // Marked high enough that the mark itself has far more work than the tip.
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, branch[11])) << state.Describe();
    EXPECT_EQ(node.Tip(), tip);
    ASSERT_TRUE(Raised(node, kernel::Warning::LARGE_WORK_INVALID_CHAIN));
    const std::string hash{branch[11]->GetBlockHash().HexText()};
    const std::string told{"marked invalid with invalidateblock: its block " + hash +
                           " at height 13 was marked before the node connected it"};
    std::string text{RaisedText(node, kernel::Warning::LARGE_WORK_INVALID_CHAIN)};
    EXPECT_EQ(text.find("database corruption"), std::string::npos) << text;
    EXPECT_NE(text.find(told), std::string::npos) << text;
    EXPECT_NE(text.find("reconsiderblock " + hash + " cannot undo it on this node"), std::string::npos)
        << text;

    // Beside it a side branch the node had connected and the user then
    // invalidated: the start's scan finds the set-aside chain's tip.
    CBlockIndex* side_root;
    {
        const CBlockIndex* parent{ActiveAt(node, 4)};
        side_root = Mine(node, *parent, 3);
        (void)Mine(node, *side_root, 3);
    }
    ASSERT_NE(node.Tip(), tip);
    ASSERT_TRUE(node.Current().InvalidateBlock(state, side_root)) << state.Describe();
    ASSERT_TRUE(node.Current().ActivateBestChain(state)) << state.Describe();
    MainLock lock{cs_main};
    ASSERT_EQ(node.Current().m_chain.Tip(), tip);
    node.chainman->m_best_invalid = branch.back();
    node.Current().CheckForkWarningConditions();
    text = RaisedText(node, kernel::Warning::LARGE_WORK_INVALID_CHAIN);
    EXPECT_EQ(text.find("database corruption"), std::string::npos) << text;
    EXPECT_NE(text.find(told), std::string::npos) << text;
}

TEST_F(ActivationTest, ALongerChainThatFailedToConnectIsStillToldAsCorruption)
{
    Node& node{MakeNode("node")};
    node.Extend(3);
    const CBlockIndex* tip{node.Tip()};
    // A block paying its miner too much, stored with blocks built on it,
    // fails as the node connects it onto its tip.
    BlockValidationState state;
    CBlockIndex* parent{node.Accept(node.Make(*tip, -1), state)};
    ASSERT_NE(parent, nullptr) << state.Describe();
    for (int i = 0; i < 8; ++i) {
        parent = node.Accept(node.Make(*parent), state);
        ASSERT_NE(parent, nullptr) << state.Describe();
    }
    (void)node.Current().ActivateBestChain(state);
    EXPECT_EQ(node.Tip(), tip);
    ASSERT_TRUE(Raised(node, kernel::Warning::LARGE_WORK_INVALID_CHAIN));
    const std::string text{RaisedText(node, kernel::Warning::LARGE_WORK_INVALID_CHAIN)};
    EXPECT_NE(text.find("database corruption or consensus incompatibility with peers"), std::string::npos)
        << text;
}

TEST_F(ActivationTest, AChainStateLeftAtThePrunedEdgeConnectsItsOwnStoredBlocks)
{
    // The state an earlier build left: the chain disconnected down to the
    // lowest kept block, its own blocks above still stored, and a chain
    // with more work forking below.
    Node& node{MakeNode("node")};
    node.Extend(5);
    const CBlockIndex* own_tip{node.Tip()};
    BlockValidationState state;
    CBlockIndex* parent{ActiveAt(node, 1)};
    std::vector<CBlockIndex*> fork;
    for (int i = 0; i < 5; ++i) {
        fork.push_back(node.Accept(node.Make(*parent, 1), state));
        ASSERT_NE(fork.back(), nullptr) << state.Describe();
        parent = fork.back();
    }
    CBlockIndex* third{ActiveAt(node, 3)};
    ASSERT_TRUE(node.Current().InvalidateBlock(state, third));
    {
        MainLock lock{cs_main};
        node.Current().ClearBlockFailure(third);
    }
    EXPECT_EQ(node.Tip()->nHeight, 2);
    ForgetDataUpTo(node, 2);
    (void)Events();
    ASSERT_TRUE(node.Current().ActivateBestChain(state)) << state.Describe();
    EXPECT_EQ(node.Tip(), own_tip);
    EXPECT_TRUE(node.notifications.fatal.empty());
    MainLock lock{cs_main};
    EXPECT_TRUE(node.Current().IsSetAside(fork.back()));
}

TEST_F(ActivationTest, ABestChainOfAnotherBranchBeyondPrunedBlocksLetsTheNodeStartOnItsOwnChain)
{
    // A node that prunes by hand: its start reads no block it lacks.
    const auto Pruning{[] { return NodeSettings{.prune_target_bytes = node::MANUAL_PRUNE_TARGET}; }};
    // The state a reconsidered chain leaves after a prune: the node follows
    // a branch of less work forking at 3, the invalidated chain of more work
    // is valid again, and both lack their blocks up to height 5.
    uint256 own_tip;
    uint256 branch_tip;
    {
        Node& node{MakeNode("node", Pruning())};
        node.Extend(8);
        own_tip = node.Tip()->GetBlockHash();
        CBlockIndex* own_fourth{ActiveAt(node, 4)};
        BlockValidationState state;
        ASSERT_TRUE(node.Current().InvalidateBlock(state, own_fourth)) << state.Describe();
        const auto branch{
            MineBranch([&](const CBlockIndex& prev) { return Mine(node, prev, 1); }, node, 3, 3)};
        ASSERT_EQ(node.Tip(), branch.back());
        branch_tip = branch.back()->GetBlockHash();
        MainLock lock{cs_main};
        // Pruned as a prune does: heights 1 to 5 of both branches, recorded.
        CBlockIndex* own{node.blockman->LookupBlockIndex(own_tip)};
        for (const CBlockIndex* on : {own, node.Current().m_chain.Tip()}) {
            for (int height{1}; height <= 5; ++height) {
                CBlockIndex* pruned{node.blockman->LookupBlockIndex(on->GetAncestor(height)->GetBlockHash())};
                pruned->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
                pruned->nFile = 0;
                pruned->nDataPos = 0;
                pruned->nUndoPos = 0;
                node.blockman->m_dirty_entries.insert(pruned);
            }
        }
        node.blockman->m_tree_db->WriteFlagValue("prunedblockfiles", true);
        node.blockman->NoteHavePruned();
        node.Current().ClearBlockFailure(own_fourth);
        node.Current().ForceFlushStateToDisk(/*wipe_cache=*/false);
    }
    CloseNodes();

    Node& again{MakeNode("node", Pruning())};
    EXPECT_EQ(again.Tip()->GetBlockHash(), branch_tip);
    BlockValidationState state;
    ASSERT_TRUE(again.Current().ActivateBestChain(state)) << state.Describe();
    EXPECT_EQ(again.Tip()->GetBlockHash(), branch_tip);
    EXPECT_TRUE(again.notifications.fatal.empty());
    // The node goes on on its chain.
    const CBlockIndex* next{Mine(again, *again.Tip())};
    EXPECT_EQ(again.Tip(), next);
    EXPECT_EQ(next->nHeight, 7);
}
