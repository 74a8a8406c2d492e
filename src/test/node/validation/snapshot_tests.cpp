/*
 * Takes regtest nodes through the life of a UTXO snapshot. The suite mines one chain of 130 blocks
 * and records its coins at height 110; a test gives a node the headers, activates a snapshot file,
 * then feeds it blocks above the base for the snapshot chainstate and blocks from 1 up for the one
 * that validates the history. When the history reaches the base, its UTXO hash decides whether the
 * snapshot is validated or dropped, and the next start tidies the folders. Other tests spoil the
 * file, the chain or the disk layout first. Chainstates are inspected under cs_main.
 */
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinstats.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/snapshot_dir.h>
#include <node/validation/snapshot_file.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_chainstate::Node;

//! The snapshot's base and the tip of the mined chain.
constexpr int BASE_HEIGHT{110};
// Twenty blocks above the base, 111 to 130, for the snapshot chainstate to connect before the
// history is there.
constexpr int TIP_HEIGHT{130};

using CoinList = std::vector<std::pair<COutPoint, Coin>>;

/** A snapshot of a node's current chainstate: its coins in database order
 *  and the known-snapshot entry that vouches for them. */
struct Snapshot
{
    uint256 base_hash;
    // Stays 0 in these tests, since their regtest parameters leave recycling off.
    CAmount pool{0};
    CoinList coins;
    // Goes into the chain parameters through ParamsWith; a node takes a snapshot when its base and
    // content hash match such an entry.
    AssumeutxoEntry entry;
};

/** Writes the header and the coins, grouped by transaction. */
void WriteSnapshotFile(const fs::path& path, const CChainParams& params, const uint256& base_hash,
                       uint64_t coins_count, CAmount pool, const CoinList& coins)
{
    AutoFile file{fs::OpenFile(path, "wb")};
    // An ASSERT in a helper returns from the helper alone: the failure is recorded, and the
    // calling test goes on.
    ASSERT_FALSE(file.IsNull());
    // The count is the caller's and is not taken from the list, so a test can write a header that
    // promises more or fewer coins than follow.
    node::SnapshotMetadata{params.MessageStart(), base_hash, coins_count, pool}.Write(file);
    uint64_t written{0};
    // The index moves in the inner loop, which gathers the run of coins with one txid. This needs
    // the outputs of a transaction to be adjacent, as they are in database order; a list in
    // another order would split a transaction into several groups.
    for (size_t i = 0; i < coins.size();) {
        node::SnapshotCoinGroup group;
        const Txid txid{coins[i].first.hash};
        for (; i < coins.size() && coins[i].first.hash == txid; ++i)
            group.emplace_back(coins[i].first.n, coins[i].second);
        // Adds the group's size to written, so after the loop it has to equal the length of the
        // list.
        node::WriteCoinGroup(file, txid, group, written);
    }
    EXPECT_EQ(written, coins.size());
    // Buffered bytes may reach the disk as late as the close, so a failed write can show up here
    // for the first time.
    EXPECT_EQ(file.Close(), 0);
}

/** Flushes the node and reads its UTXO set, hash and base. */
Snapshot TakeSnapshot(Node& node)
{
    MainLock lock{cs_main};
    Chainstate& cs{node.Current()};
    // The cursor reads the database and not the cache above it, so coins still in the cache would
    // be missing from the snapshot without this flush.
    cs.ForceFlushStateToDisk();
    const CBlockIndex* tip{cs.m_chain.Tip()};
    Snapshot snapshot;
    snapshot.base_hash = tip->GetBlockHash();
    auto cursor{cs.CoinsDB().OpenCursor()};
    snapshot.pool = cursor->GetRecyclePool();
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        EXPECT_TRUE(cursor->GetKey(key) && cursor->GetValue(coin));
        snapshot.coins.emplace_back(key, std::move(coin));
    }
    // The transaction count is part of the entry because a node that loads the snapshot lacks the
    // blocks it would be added up from.
    snapshot.entry =
        AssumeutxoEntry{tip->nHeight, node.UtxoHash(), tip->m_chain_tx_count, tip->GetBlockHash()};
    return snapshot;
}

// A node with these parameters accepts snapshots for the listed bases; the base hash of any other
// is reported as not recognized.
std::unique_ptr<const CChainParams> ParamsWith(const std::vector<AssumeutxoEntry>& entries)
{
    CChainParams::RegTestOptions options;
    options.assumeutxo_entries = entries;
    return CChainParams::MakeRegTest(options);
}

// The error_code form does not throw: a path that cannot be examined counts as absent.
bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

class SnapshotTest : public ::testing::Test
{
protected:
    //! The mined chain, by height, and the honest snapshot at its base; the
    //! same for every test (mining is deterministic, but slow enough to do
    //! once).
    static inline std::vector<std::shared_ptr<const CBlock>> s_blocks;
    static inline Snapshot s_snapshot;
    // The UTXO hash at height 130. Nodes that got there through a snapshot, a restart or a reindex
    // have to arrive at the same value.
    static inline uint256 s_tip_utxo_hash;

    static void SetUpTestSuite()
    {
        // The miner's folder goes away with this function; what the tests need is kept in memory.
        TempLogDir dir;
        const auto params{CChainParams::MakeRegTest({})};
        Node miner{dir.Path() / "miner", *params};
        ASSERT_EQ(std::get<0>(miner.Load()), node::ChainstateLoadStatus::OK);
        miner.Extend(BASE_HEIGHT);
        // Taken between the two mining steps, while the tip is the base at 110.
        s_snapshot = TakeSnapshot(miner);
        miner.Extend(TIP_HEIGHT - BASE_HEIGHT);
        MainLock lock{cs_main};
        miner.Current().ForceFlushStateToDisk();
        s_tip_utxo_hash = miner.UtxoHash();
        // Starts with the genesis block so that the index in s_blocks is the height.
        for (int height = 0; height <= TIP_HEIGHT; ++height) {
            auto block{std::make_shared<CBlock>()};
            ASSERT_TRUE(miner.blockman->ReadBlock(*block, *miner.Current().m_chain[height]));
            s_blocks.push_back(std::move(block));
        }
    }
    // The set-up appends, so the vector has to be empty again before a repeated run, or index and
    // height would not belong to the same set of blocks.
    static void TearDownTestSuite() { s_blocks.clear(); }

    TempLogDir m_dir;

    // Different names let one test keep several nodes apart below its own temporary folder.
    fs::path DataDir(const std::string& name = "node") const { return m_dir.Path() / name; }

    // Starts a node on whatever an earlier node of the same name left on disk, which is how the
    // restarts are made. A failed load is reported with EXPECT and the node is still returned,
    // because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<Node> LoadedNode(const CChainParams& params, const std::string& name = "node")
    {
        auto node{std::make_unique<Node>(DataDir(name), params)};
        const auto [status, message]{node->Load(/*level=*/2)};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        return node;
    }

    /** Brings a fresh node to where its snapshot chainstate has connected
     *  every block above the base and its history has reached height 50. */
    void RunUntilTheHistoryIsAt50(Node& node, const CChainParams& params)
    {
        AddHeaders(node);
        ASSERT_TRUE(Activate(node, WriteHonestSnapshot(params)));
        // The blocks above the base come first and go to the snapshot chainstate. Those from 1 to
        // 50 then move the history along without finishing it, so both chainstates are in use at
        // the end.
        ProcessBlocks(node, BASE_HEIGHT + 1, TIP_HEIGHT);
        ProcessBlocks(node, 1, 50);
    }

    /** Leaves such a node on disk. */
    void StopDuringBackgroundValidation(const CChainParams& params)
    {
        // The node is destroyed when this function returns, and that is the stop which the next
        // node on the folder starts from.
        auto node{LoadedNode(params)};
        RunUntilTheHistoryIsAt50(*node, params);
    }

    /** Gives the node every header of the mined chain. */
    static void AddHeaders(Node& node)
    {
        std::vector<CBlockHeader> headers;
        // Begins at 1, since the genesis block comes with the chain parameters.
        for (int height = 1; height <= TIP_HEIGHT; ++height)
            headers.push_back(s_blocks[height]->GetBlockHeader());
        BlockValidationState state;
        ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(headers, true, state)) << state.Describe();
    }

    // Both ends are included, and a range that ends before it starts does nothing: the case with a
    // prefix of 0 calls this with 1 and 0.
    static void ProcessBlocks(Node& node, int first, int last)
    {
        for (int height = first; height <= last; ++height) {
            ASSERT_TRUE(node.chainman->ProcessNewBlock(s_blocks[height], true, true, nullptr)) << height;
        }
    }

    // Reading the metadata leaves the file just behind the header, where ActivateSnapshot goes on
    // with the coins. A malformed header would throw here and not come back as a result.
    static util::Result<CBlockIndex*> Activate(Node& node, const fs::path& path, bool in_memory = false)
    {
        AutoFile file{fs::OpenFile(path, "rb")};
        node::SnapshotMetadata metadata{node.chainman->GetParams().MessageStart()};
        metadata.Read(file);
        return node.chainman->ActivateSnapshot(file, metadata, in_memory);
    }

    fs::path WriteHonestSnapshot(const CChainParams& params, const std::string& name = "snapshot.dat") const
    {
        const fs::path path{m_dir.Path() / name};
        WriteSnapshotFile(path, params, s_snapshot.base_hash, s_snapshot.coins.size(), s_snapshot.pool,
                          s_snapshot.coins);
        return path;
    }

    // Returns null when no chainstate comes from a snapshot. Callers in this suite hold cs_main
    // already and it is taken here once more, so the lock has to be recursive. The chainstate
    // stays owned by the chainstate manager.
    static Chainstate* SnapshotChainstate(Node& node)
    {
        MainLock lock{cs_main};
        for (const auto& cs : node.chainman->m_chainstates) {
            if (cs->m_from_snapshot_blockhash) return cs.get();
        }
        return nullptr;
    }
};

TEST_F(SnapshotTest, WriterOutputFromTheDatabaseCursorEqualsTheGroupedFile)
{
    // The library writer over a real coins database yields the file that the
    // grouping of this test writes, byte for byte.
    const auto params{CChainParams::MakeRegTest({})};
    auto node{LoadedNode(*params)};
    // This node gets its coins from the blocks, with no snapshot involved.
    ProcessBlocks(*node, 1, BASE_HEIGHT);
    const fs::path from_cursor{m_dir.Path() / "cursor.dat"};
    {
        MainLock lock{cs_main};
        // The cursor opened below sees the database alone, so the cache has to be written out
        // first.
        node->Current().ForceFlushStateToDisk();
        AutoFile file{fs::OpenFile(from_cursor, "wb")};
        auto cursor{node->Current().CoinsDB().OpenCursor()};
        node::SnapshotMetadata{params->MessageStart(), s_snapshot.base_hash, s_snapshot.coins.size(), 0}
            .Write(file);
        EXPECT_EQ(node::WriteSnapshotCoins(file, *cursor), s_snapshot.coins.size());
        EXPECT_EQ(file.Close(), 0);
    }
    const fs::path grouped{WriteHonestSnapshot(*params)};
    const std::string bytes{ReadFileText(from_cursor)};
    // A floor on the size, 59 bytes of header and three for each coin, so that two files that are
    // equally empty cannot pass the comparison.
    EXPECT_GT(bytes.size(), 59u + s_snapshot.coins.size() * 3);
    EXPECT_EQ(bytes, ReadFileText(grouped));
}

TEST_F(SnapshotTest, LoadsValidatesInTheBackgroundAndRetiresTheBackgroundChainstateAtRestart)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    const fs::path file{WriteHonestSnapshot(*params)};
    {
        auto node{LoadedNode(*params)};
        AddHeaders(*node);
        const auto activated{Activate(*node, file)};
        ASSERT_TRUE(activated) << util::ResultErrorMessage(activated).untranslated;
        // No block has been processed yet: the entry for the base exists through its header.
        EXPECT_EQ((*activated)->GetBlockHash(), s_snapshot.base_hash);
        {
            MainLock lock{cs_main};
            // The chainstate the node had before is at index 0 and the one from the snapshot at
            // index 1; the checks below use this order.
            ASSERT_EQ(node->chainman->m_chainstates.size(), 2u);
            Chainstate& current{node->Current()};
            EXPECT_EQ(current.m_from_snapshot_blockhash, s_snapshot.base_hash);
            EXPECT_EQ(current.m_assumeutxo, Assumeutxo::UNVALIDATED);
            EXPECT_EQ(current.m_chain.Height(), BASE_HEIGHT);
            // Comes from the parameters' entry, because the blocks below the base are not there to
            // be counted.
            EXPECT_EQ(current.m_chain.Tip()->m_chain_tx_count, s_snapshot.entry.chain_tx_count);
            // Height 55 has just a header so far, and its entry carries the flag nonetheless after
            // the load.
            EXPECT_TRUE(current.m_chain[BASE_HEIGHT / 2]->nStatus & BLOCK_HAVE_WITNESS);
            EXPECT_EQ(node->blockman->m_snapshot_height, BASE_HEIGHT);
            Chainstate* historical{node->chainman->HistoricalChainstate()};
            ASSERT_EQ(historical, node->chainman->m_chainstates[0].get());
            // The history starts at genesis, with the base as its target, while the current chain
            // already ends at 110.
            EXPECT_EQ(historical->m_chain.Height(), 0);
            EXPECT_EQ(historical->m_target_blockhash, s_snapshot.base_hash);
        }
        EXPECT_TRUE(Exists(DataDir() / "chainstate_snapshot" / "base_blockhash"));
        // The same good file is refused a second time, so the refusal is about the node's state
        // and not the file.
        const auto again{Activate(*node, file)};
        ASSERT_FALSE(again);
        EXPECT_EQ(util::ResultErrorMessage(again).untranslated,
                  "Can't activate a snapshot-based chainstate more than once");

        // New blocks go to the snapshot chainstate; the old blocks validate the
        // background chainstate up to the base and no further.
        ProcessBlocks(*node, BASE_HEIGHT + 1, TIP_HEIGHT);
        // Block 110 is the last of these. Connecting it brings the background chainstate to its
        // target, where the UTXO hash is compared and the snapshot becomes validated.
        ProcessBlocks(*node, 1, BASE_HEIGHT);
        MainLock lock{cs_main};
        Chainstate& background{*node->chainman->m_chainstates[0]};
        Chainstate& snapshot{*node->chainman->m_chainstates[1]};
        EXPECT_EQ(&node->Current(), &snapshot);
        EXPECT_EQ(snapshot.m_chain.Height(), TIP_HEIGHT);
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::VALIDATED);
        // Stops at its target, although blocks 111 to 130 are stored and could extend it.
        EXPECT_EQ(background.m_chain.Height(), BASE_HEIGHT);
        // Holds the hash that the history arrived at, equal to the one the entry promised.
        EXPECT_EQ(background.m_target_utxohash, s_snapshot.entry.hash_serialized);
        // Both chainstates still exist, but with its target reached the background one no longer
        // counts as historical.
        EXPECT_EQ(node->chainman->HistoricalChainstate(), nullptr);
        EXPECT_TRUE(node->notifications.fatal.empty());
        // Nothing moves on disk during the run.
        EXPECT_TRUE(Exists(DataDir() / "chainstate"));
        EXPECT_TRUE(Exists(DataDir() / "chainstate_snapshot"));
    }
    // The earlier node is gone with its scope, so this one opens the folders it left and does the
    // retirement as it loads.
    Node node{DataDir(), *params};
    const auto [status, message]{node.Load(/*level=*/2)};
    ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
    MainLock lock{cs_main};
    ASSERT_EQ(node.chainman->m_chainstates.size(), 1u);
    EXPECT_EQ(node.Tip()->nHeight, TIP_HEIGHT);
    // The hash at 130 matches a node that connected every block, so the coins that survive are
    // complete.
    EXPECT_EQ(node.UtxoHash(), s_tip_utxo_hash);
    EXPECT_FALSE(Exists(DataDir() / "chainstate_snapshot"));
    EXPECT_FALSE(Exists(DataDir() / "chainstate_todelete"));
    // The file is in the snapshot's folder from the start, so finding it here shows that this
    // folder took the name and the background one was removed.
    EXPECT_TRUE(Exists(DataDir() / "chainstate" / "base_blockhash"));
}

// The start after a validated snapshot retires the background chainstate in
// steps: "chainstate" renamed to "chainstate_todelete", "chainstate_snapshot"
// renamed to "chainstate", the retired folder removed. A stop after any step
// leaves a layout the next start completes: it ends as the start without the
// stop does, on the snapshot's coins with the history validated.
TEST_F(SnapshotTest, AStopDuringTheRetirementOfTheBackgroundChainstateIsCompletedAtTheNextStart)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    const fs::path file{WriteHonestSnapshot(*params)};
    // The raw bytes of the hash, in the form the base_blockhash file holds them.
    const std::string own_base{s_snapshot.base_hash.begin(), s_snapshot.base_hash.end()};
    struct Case
    {
        std::string name;
        //! The renames done before the stop, in the order of the cleanup.
        int renames_done;
    };
    const std::vector<Case> cases{{"between the renames", 1}, {"after both renames", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one data folder, which therefore has to be empty before each.
        std::filesystem::remove_all(DataDir());
        {
            auto node{LoadedNode(*params)};
            AddHeaders(*node);
            ASSERT_TRUE(Activate(*node, file));
            ProcessBlocks(*node, BASE_HEIGHT + 1, TIP_HEIGHT);
            ProcessBlocks(*node, 1, BASE_HEIGHT);
            // Declared after the node, so the lock is given back before the node is destroyed at
            // the end of the scope.
            MainLock lock{cs_main};
            ASSERT_EQ(node->Current().m_assumeutxo, Assumeutxo::VALIDATED);
        }
        // The steps of the cleanup the stop let through.
        std::filesystem::rename(DataDir() / "chainstate", DataDir() / "chainstate_todelete");
        // After one rename there is no chainstate folder, just chainstate_todelete and
        // chainstate_snapshot. After two, chainstate is already the snapshot's and the old one is
        // still waiting to be removed.
        if (c.renames_done == 2) {
            std::filesystem::rename(DataDir() / "chainstate_snapshot", DataDir() / "chainstate");
        }

        Node node{DataDir(), *params};
        const auto [status, message]{node.Load(/*level=*/2)};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        MainLock lock{cs_main};
        ASSERT_EQ(node.chainman->m_chainstates.size(), 1u);
        EXPECT_EQ(node.Current().m_assumeutxo, Assumeutxo::VALIDATED);
        EXPECT_EQ(node.chainman->HistoricalChainstate(), nullptr);
        EXPECT_EQ(node.Tip()->nHeight, TIP_HEIGHT);
        EXPECT_EQ(node.UtxoHash(), s_tip_utxo_hash);
        // Tells which of the two folders ended up as chainstate: the background one has no base of
        // its own to show.
        EXPECT_EQ(ReadFileText(DataDir() / "chainstate" / "base_blockhash"), own_base);
        EXPECT_FALSE(Exists(DataDir() / "chainstate_snapshot"));
        EXPECT_FALSE(Exists(DataDir() / "chainstate_todelete"));
        EXPECT_TRUE(node.notifications.fatal.empty());
    }
}

// The step that completes the background validation marks it as not yet
// told to the node's clients, before the callback that tells them runs: a
// client asking in between finds that what follows the validation's end is
// still to come. Before that step nothing is marked.
TEST_F(SnapshotTest, TheCompletionIsMarkedUntoldWhenTheCallbackRuns)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    const fs::path file{WriteHonestSnapshot(*params)};
    auto node{LoadedNode(*params)};
    // A list and not a flag, so that the number of callbacks is checked too: none before the last
    // block, exactly one after it.
    std::vector<bool> untold_at_callback;
    node->chainman->m_target_reached_callback = [&] {
        MainLock lock{cs_main};
        untold_at_callback.push_back(node->chainman->m_completion_untold);
    };
    AddHeaders(*node);
    ASSERT_TRUE(Activate(*node, file));
    ProcessBlocks(*node, BASE_HEIGHT + 1, TIP_HEIGHT);
    // Ends at 109, one block short of the base, so the validation is as far along as it can be
    // without being complete.
    ProcessBlocks(*node, 1, BASE_HEIGHT - 1);
    {
        MainLock lock{cs_main};
        EXPECT_NE(node->chainman->HistoricalChainstate(), nullptr);
        EXPECT_FALSE(node->chainman->m_completion_untold);
    }
    EXPECT_TRUE(untold_at_callback.empty());
    // A range of one block: connecting 110 completes the validation and runs the callback.
    ProcessBlocks(*node, BASE_HEIGHT, BASE_HEIGHT);
    EXPECT_EQ(untold_at_callback, (std::vector<bool>{true}));
    MainLock lock{cs_main};
    EXPECT_EQ(node->chainman->HistoricalChainstate(), nullptr);
}

TEST_F(SnapshotTest, RestartDuringBackgroundValidationResumesBothChainstates)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    // Leaves the snapshot chainstate at 130 and the history at 50, which the checks after the
    // restart expect to find again.
    StopDuringBackgroundValidation(*params);
    {
        Node node{DataDir(), *params};
        const auto [status, message]{node.Load(/*level=*/2)};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        {
            MainLock lock{cs_main};
            ASSERT_EQ(node.chainman->m_chainstates.size(), 2u);
            EXPECT_EQ(node.Current().m_from_snapshot_blockhash, s_snapshot.base_hash);
            EXPECT_EQ(node.Current().m_chain.Height(), TIP_HEIGHT);
            Chainstate* historical{node.chainman->HistoricalChainstate()};
            ASSERT_NE(historical, nullptr);
            EXPECT_EQ(historical->m_chain.Height(), 50);
            EXPECT_EQ(historical->m_target_blockhash, s_snapshot.base_hash);
        }
        // Goes on at 51, since blocks 1 to 50 were connected before the stop and have to have
        // survived it.
        ProcessBlocks(node, 51, BASE_HEIGHT);
        MainLock lock{cs_main};
        EXPECT_EQ(node.Current().m_assumeutxo, Assumeutxo::VALIDATED);
        EXPECT_EQ(node.chainman->HistoricalChainstate(), nullptr);
    }
    // A third start on the same folder: the second node completed the validation, and this one
    // retires the background chainstate.
    Node node{DataDir(), *params};
    const auto [status, message]{node.Load(/*level=*/2)};
    ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
    MainLock lock{cs_main};
    ASSERT_EQ(node.chainman->m_chainstates.size(), 1u);
    // After the retirement the remaining chainstate is an ordinary one and no longer names a
    // snapshot base.
    EXPECT_FALSE(node.Current().m_from_snapshot_blockhash);
    EXPECT_EQ(node.Tip()->nHeight, TIP_HEIGHT);
    EXPECT_EQ(node.UtxoHash(), s_tip_utxo_hash);
    EXPECT_FALSE(Exists(DataDir() / "chainstate_snapshot"));
}

// The base block arriving while the history below it is missing is stored
// but cannot be linked: its transaction count comes from the snapshot's
// entry, not from blocks below it. A restart leaves it so for the chainstate
// that validates the history: not a tip candidate there (walking down from it
// meets blocks without counts) but waiting for its parent, and every start
// after that is an ordinary one until the history arrives and validates the
// snapshot. The blocks above the base come before or after it, with a
// restart between.
TEST_F(SnapshotTest, ABaseBlockStoredAboveAMissingHistoryWaitsForItAcrossRestarts)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    const fs::path file{WriteHonestSnapshot(*params)};
    struct Case
    {
        std::string name;
        bool above_first;
        // The blocks above the base are held back until after a first restart, at which the base
        // is stored and nothing above it is.
        bool restart_between;
    };
    const std::vector<Case> cases{{"above, then the base", true, false},
                                  {"the base, then above", false, false},
                                  {"the base, a restart, then above", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance of the case from the start of the list gives the names node0, node1 and
        // node2, so each case has its own folder. This works because c is a reference into the
        // list and not a copy.
        const std::string name{"node" + std::to_string(&c - cases.data())};
        // Starts the node again and tries to move both chainstates on. With no history there, that
        // must change nothing, and the index check has to pass with the base still unlinked.
        const auto restarted{[&] {
            auto node{std::make_unique<Node>(DataDir(name), *params)};
            // Checked at the start's level of disconnecting blocks, down to
            // the base.
            const auto [status, message]{node->Load(/*level=*/3)};
            EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
            EXPECT_TRUE(node->chainman->ActivateEveryChainstate());
            MainLock lock{cs_main};
            node->chainman->CheckBlockIndex();
            EXPECT_EQ(node->chainman->m_chainstates.size(), 2u);
            EXPECT_EQ(node->Current().m_from_snapshot_blockhash, s_snapshot.base_hash);
            return node;
        }};
        // Checks the waiting state: the base is stored and has the entry's transaction count,
        // while the history's chainstate is still at genesis and does not have the base among its
        // candidates.
        const auto base_waits{[&](Node& node) {
            MainLock lock{cs_main};
            CBlockIndex* base{node.blockman->LookupBlockIndex(s_snapshot.base_hash)};
            ASSERT_NE(base, nullptr);
            EXPECT_TRUE(base->nStatus & BLOCK_HAVE_DATA);
            EXPECT_EQ(base->m_chain_tx_count, s_snapshot.entry.chain_tx_count);
            const Chainstate* historical{node.chainman->HistoricalChainstate()};
            ASSERT_NE(historical, nullptr);
            EXPECT_EQ(historical->m_chain.Height(), 0);
            EXPECT_FALSE(historical->setBlockIndexCandidates.contains(base));
            // Unlinked blocks are filed under their parent, so the base has to be found under the
            // entry of block 109.
            const auto [first, last]{node.blockman->m_unlinked_blocks.equal_range(base->pprev)};
            EXPECT_TRUE(std::any_of(first, last, [&](const auto& entry) { return entry.second == base; }));
        }};
        {
            auto node{LoadedNode(*params, name)};
            AddHeaders(*node);
            ASSERT_TRUE(Activate(*node, file));
            // With this flag set, the blocks above are connected on a snapshot whose own base
            // block is not stored yet.
            if (c.above_first) ProcessBlocks(*node, BASE_HEIGHT + 1, TIP_HEIGHT);
            ProcessBlocks(*node, BASE_HEIGHT, BASE_HEIGHT);
            // Leaves out the case with a restart between, which gets these blocks after that
            // restart.
            if (!c.above_first && !c.restart_between) ProcessBlocks(*node, BASE_HEIGHT + 1, TIP_HEIGHT);
            base_waits(*node);
        }
        if (c.restart_between) {
            auto node{restarted()};
            base_waits(*node);
            ProcessBlocks(*node, BASE_HEIGHT + 1, TIP_HEIGHT);
        }
        {
            // By now every case has the base and all blocks above it stored, so the three orders
            // have to look alike from here on.
            auto node{restarted()};
            base_waits(*node);
            EXPECT_EQ(node->Tip()->nHeight, TIP_HEIGHT);
            // The history arrives: its last block links the base, and the
            // snapshot is validated.
            ProcessBlocks(*node, 1, BASE_HEIGHT - 1);
            MainLock lock{cs_main};
            EXPECT_EQ(node->Current().m_assumeutxo, Assumeutxo::VALIDATED);
            EXPECT_EQ(node->chainman->HistoricalChainstate(), nullptr);
            EXPECT_TRUE(node->notifications.fatal.empty());
        }
        // The last start is the one that retires the background chainstate, as after a load in the
        // usual order.
        Node node{DataDir(name), *params};
        const auto [status, message]{node.Load(/*level=*/2)};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        MainLock lock{cs_main};
        ASSERT_EQ(node.chainman->m_chainstates.size(), 1u);
        EXPECT_EQ(node.Tip()->nHeight, TIP_HEIGHT);
        EXPECT_EQ(node.UtxoHash(), s_tip_utxo_hash);
    }
}

// The forged file agrees with its own entry in the parameters, so the load accepts it; the lie can
// be found just by building the coins from blocks.
TEST_F(SnapshotTest, SnapshotThatBlocksDisproveIsInvalidatedWithAFatalError)
{
    // A snapshot whose content matches its known entry, but not the chain:
    // one coin more than the blocks create.
    const auto plain{CChainParams::MakeRegTest({})};
    Snapshot forged;
    {
        auto forger{LoadedNode(*plain, "forger")};
        ProcessBlocks(*forger, 1, BASE_HEIGHT);
        {
            MainLock lock{cs_main};
            Coin extra{CTxOut{7 * COIN, test_chainstate::AnyoneScript()}, 3, false};
            // Puts a coin of 7 COIN that no transaction created straight into the coins cache,
            // with a height below the base.
            forger->Current().CoinsTip().InsertCoin(COutPoint{Txid::FromUint256(uint256::ONE), 0},
                                                    std::move(extra), false);
        }
        // Destroying the node writes the cache out, which the next node on this folder depends on:
        // it reads the coins back, the extra one included.
        forger = nullptr;
    }
    {
        Node forger{DataDir("forger"), *plain};
        ASSERT_EQ(std::get<0>(forger.Load(/*level=*/0)), node::ChainstateLoadStatus::OK);
        forged = TakeSnapshot(forger);
    }
    ASSERT_EQ(forged.coins.size(), s_snapshot.coins.size() + 1);
    // If the hashes were equal, the background validation would have nothing to notice.
    ASSERT_NE(forged.entry.hash_serialized, s_snapshot.entry.hash_serialized);

    const auto params{ParamsWith({forged.entry})};
    const fs::path file{m_dir.Path() / "forged.dat"};
    WriteSnapshotFile(file, *params, forged.base_hash, forged.coins.size(), 0, forged.coins);
    {
        auto node{LoadedNode(*params)};
        AddHeaders(*node);
        ASSERT_TRUE(Activate(*node, file));
        // Brings the snapshot chain to height 115, the first number in the expected message; the
        // base, 110, is the second.
        ProcessBlocks(*node, BASE_HEIGHT + 1, BASE_HEIGHT + 5);
        LogCapture log;
        // At block 110 the coins built from blocks are hashed and compared with the entry, and
        // here they differ by the extra coin.
        ProcessBlocks(*node, 1, BASE_HEIGHT);
        MainLock lock{cs_main};
        ASSERT_EQ(node->notifications.fatal.size(), 1u);
        // rfind with position 0 tests for a prefix, so the rest of the message is left open.
        EXPECT_EQ(node->notifications.fatal[0].rfind(
                      "Vornalith failed to validate the -assumeutxo snapshot state.", 0),
                  0u);
        EXPECT_NE(node->notifications.fatal[0].find("resetting the chain height from 115 to 110. On the next "
                                                    "restart, the node will resume syncing "
                                                    "from 110"),
                  std::string::npos);
        Chainstate& first{*node->chainman->m_chainstates[0]};
        Chainstate& snapshot{*node->chainman->m_chainstates[1]};
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::INVALID);
        // The node falls back to the chainstate it builds from blocks, which takes over as the
        // current one.
        EXPECT_EQ(&node->Current(), &first);
        // The target is cleared: the history had to stop at the base, while the main chainstate
        // has to be free to go beyond it.
        EXPECT_FALSE(first.m_target_blockhash);
        EXPECT_EQ(first.TargetBlock(), nullptr);
        // The rejected chainstate's coins views are gone, while its object stays in the list until
        // the node stops.
        EXPECT_FALSE(snapshot.m_coins_views);
        const std::vector<std::string> lines{log.Lines()};
        EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
            return line.find("[snapshot] hash mismatch: actual=") != std::string::npos;
        }));
    }
    EXPECT_FALSE(Exists(DataDir() / "chainstate_snapshot"));
    // The folder is renamed, not deleted, and under this name the next start does not take it for
    // a snapshot chainstate.
    EXPECT_TRUE(Exists(DataDir() / "chainstate_snapshot_INVALID"));
    // The next start goes on from the chainstate built from blocks.
    Node node{DataDir(), *params};
    const auto [status, message]{node.Load(/*level=*/2)};
    ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
    MainLock lock{cs_main};
    ASSERT_EQ(node.chainman->m_chainstates.size(), 1u);
    // Blocks 111 to 115 were connected by the dropped chainstate alone, so the one built from
    // blocks ends at 110.
    EXPECT_EQ(node.Tip()->nHeight, BASE_HEIGHT);
    EXPECT_EQ(node.UtxoHash(), s_snapshot.entry.hash_serialized);
}

TEST_F(SnapshotTest, ReindexChainstateConnectsAgainWhatTheDroppedSnapshotChainstateConnected)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    // On disk now: the snapshot chainstate at 130, the history at 50, and no blocks for heights 51
    // to 110.
    StopDuringBackgroundValidation(*params);
    test_chainstate::NodeSettings settings;
    settings.reindex_chainstate = true;
    {
        Node node{DataDir(), *params, settings};
        LogCapture log;
        const auto [status, message]{node.Load(/*level=*/2)};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        {
            MainLock lock{cs_main};
            ASSERT_EQ(node.chainman->m_chainstates.size(), 1u);
            EXPECT_FALSE(Exists(DataDir() / "chainstate_snapshot"));
            // What the background chainstate connected stays connected;
            // above the base only what the blocks themselves show remains.
            for (int height = 1; height <= TIP_HEIGHT; ++height) {
                const CBlockIndex* entry{node.blockman->LookupBlockIndex(s_blocks[height]->GetHash())};
                ASSERT_NE(entry, nullptr);
                // Three zones: 1 to 50 were connected by the history and keep their full validity,
                // 51 to 110 are known by header alone, and 111 to 130 are stored but lose the
                // validity that came from the dropped snapshot chainstate.
                const uint32_t expected{height <= 50            ? uint32_t{BLOCK_VALID_SCRIPTS}
                                        : height <= BASE_HEIGHT ? uint32_t{BLOCK_VALID_TREE}
                                                                : uint32_t{BLOCK_VALID_TRANSACTIONS}};
                ASSERT_EQ(entry->nStatus & BLOCK_VALID_MASK, expected) << height;
            }
        }
        EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& line) {
            // The 20 are the blocks 111 to 130.
            return line.find("Loading block index: 20 blocks were connected by a chainstate that is gone "
                             "and will be connected again after the blocks below them") != std::string::npos;
        }));
        // The history arrives; the blocks above the base follow from disk,
        // every step under the block index check.
        ProcessBlocks(node, 1, BASE_HEIGHT);
        MainLock lock{cs_main};
        ASSERT_EQ(node.Tip()->nHeight, TIP_HEIGHT);
        // Brings the database up to date with the tip before its coins are hashed.
        node.Current().ForceFlushStateToDisk();
        EXPECT_EQ(node.UtxoHash(), s_tip_utxo_hash);
    }
    Node node{DataDir(), *params};
    const auto [status, message]{node.Load(/*level=*/2)};
    ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
    MainLock lock{cs_main};
    // Checks the index as read back from disk, so that the lowered and then restored validity has
    // to be consistent there too.
    node.chainman->CheckBlockIndex();
    EXPECT_EQ(node.Tip()->nHeight, TIP_HEIGHT);
    EXPECT_EQ(node.UtxoHash(), s_tip_utxo_hash);
}

TEST_F(SnapshotTest, InvalidatingAtOrBelowTheBaseIsRefusedUntilTheHistoryIsValidated)
{
    // The snapshot's chain has no block or undo data at or below its base
    // until the background validation has connected those blocks, so it
    // cannot be disconnected there: the refusal comes before anything is
    // disconnected or marked, while the background validation runs and
    // after a restart during it. Once the history is validated, the same
    // invalidation works and can be undone.
    const auto params{ParamsWith({s_snapshot.entry})};
    const std::string base{s_snapshot.base_hash.HexText()};
    // The entry is owned by the block index, and the callers go on using the pointer after the
    // lock is given back.
    const auto entry_at = [](Node& node, int height) {
        MainLock lock{cs_main};
        return node.blockman->LookupBlockIndex(s_blocks[height]->GetHash());
    };
    // Counts over the whole index, so a mark left on any block is noticed and not just one on the
    // block asked for.
    const auto failed_entries = [](Node& node) {
        MainLock lock{cs_main};
        int failed{0};
        for (const auto& [hash, entry] : node.blockman->m_block_index) {
            if (entry.nStatus & BLOCK_FAILED_VALID) ++failed;
        }
        return failed;
    };
    // Takes an invalidation back. Clearing the marks is not enough: the best header has to be
    // found again among the blocks that are valid once more, and the chain then activated. The
    // inner scope gives cs_main back before ActivateBestChain.
    const auto reconsider = [](Node& node, CBlockIndex* block) {
        {
            MainLock lock{cs_main};
            node.Current().ClearBlockFailure(block);
            node.chainman->RecomputeBestHeader();
        }
        BlockValidationState state;
        EXPECT_TRUE(node.Current().ActivateBestChain(state)) << state.Describe();
    };
    // The two rounds use separate folders: the restarted node loads the one
    // StopDuringBackgroundValidation leaves, the other runs on without a stop.
    for (const bool restarted : {false, true}) {
        std::unique_ptr<Node> node;
        if (restarted) {
            StopDuringBackgroundValidation(*params);
            node = LoadedNode(*params);
        } else {
            node = LoadedNode(*params, "running");
            RunUntilTheHistoryIsAt50(*node, *params);
        }
        // Heights 1 to 50 have their block and undo data from the history;
        // the chain above them still cannot be disconnected.
        for (const int height : {BASE_HEIGHT, BASE_HEIGHT - 1, 50, 1}) {
            BlockValidationState state;
            EXPECT_FALSE(node->Current().InvalidateBlock(state, entry_at(*node, height)));
            // An error state and not an invalid one: the request was refused, and nothing was
            // decided about the block.
            EXPECT_TRUE(state.IsError()) << restarted << " " << height;
            EXPECT_EQ(state.Describe(),
                      tinyformat::FormatToString(
                          "Cannot invalidate block %s at height %d: it is at or below the base of the loaded "
                          "UTXO snapshot (block %s at height %d), and the chain cannot be disconnected below "
                          "that base before the node has validated the blocks up to it in the background. "
                          "Wait until getchainstates shows the last chainstate as \"validated\": true (the "
                          "log then says \"snapshot beginning at %s has been fully validated\"), then "
                          "invalidate the block again.",
                          s_blocks[height]->GetHash().HexText(), height, base, BASE_HEIGHT, base));
            EXPECT_EQ(node->Tip()->nHeight, TIP_HEIGHT) << restarted << " " << height;
            EXPECT_EQ(failed_entries(*node), 0) << restarted << " " << height;
            MainLock lock{cs_main};
            // Invalidating a block would also move the best header, so it is checked along with
            // the tip and the marks.
            EXPECT_EQ(node->chainman->m_best_header->nHeight, TIP_HEIGHT);
            EXPECT_EQ(node->chainman->HistoricalChainstate()->m_chain.Height(), 50);
        }
        // Above the base the chain is disconnected as ever.
        BlockValidationState state;
        // Block 115 is above the base, so the 16 blocks from 130 down to 115 can be disconnected
        // and the tip becomes 114.
        CBlockIndex* above{entry_at(*node, BASE_HEIGHT + 5)};
        ASSERT_TRUE(node->Current().InvalidateBlock(state, above)) << state.Describe();
        EXPECT_EQ(node->Tip()->nHeight, BASE_HEIGHT + 4);
        reconsider(*node, above);
        EXPECT_EQ(node->Tip()->nHeight, TIP_HEIGHT);
        // One round is enough for the part after validation; the node that was not restarted ends
        // here.
        if (!restarted) continue;

        ProcessBlocks(*node, 51, BASE_HEIGHT);
        {
            MainLock lock{cs_main};
            ASSERT_EQ(node->Current().m_assumeutxo, Assumeutxo::VALIDATED);
        }
        // Height 50 was among the refused ones above, and the same call now has to succeed.
        CBlockIndex* below{entry_at(*node, 50)};
        ASSERT_TRUE(node->Current().InvalidateBlock(state, below)) << state.Describe();
        EXPECT_EQ(node->Tip()->nHeight, 49);
        // 130 - 49 = 81 marks: the invalidated block 50 and its 80 descendants up to 130.
        EXPECT_EQ(failed_entries(*node), TIP_HEIGHT - 49);
        reconsider(*node, below);
        EXPECT_EQ(node->Tip()->nHeight, TIP_HEIGHT);
        EXPECT_EQ(failed_entries(*node), 0);
        MainLock lock{cs_main};
        node->Current().ForceFlushStateToDisk();
        // After 81 blocks were disconnected and connected again, the coins have to be those of a
        // chain that was never taken apart.
        EXPECT_EQ(node->UtxoHash(), s_tip_utxo_hash);
    }
}

struct BadFileCase
{
    const char* name;
    // Writes the bad file to the given path, with the network taken from the parameters.
    std::function<void(const CChainParams&, const fs::path&)> write;
    // The start of the expected message, since some messages go on with details such as the hash
    // that was computed.
    std::string error;
};

TEST_F(SnapshotTest, MalformedSnapshotsAreRefusedAndLeaveTheChainstateUntouched)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    const CoinList& coins{s_snapshot.coins};
    const uint64_t count{coins.size()};
    const uint256 base{s_snapshot.base_hash};
    // Changes one coin in a copy, so the shared honest list stays whole for the other cases.
    const auto with_coin = [&](size_t index, const std::function<void(Coin&)>& change) {
        CoinList changed{coins};
        change(changed[index].second);
        return changed;
    };
    // Writes the honest file and returns its bytes; the caller then overwrites the same path with
    // a changed version.
    const auto honest_bytes = [&](const CChainParams& p, const fs::path& path) {
        WriteSnapshotFile(path, p, base, count, 0, coins);
        return ReadFileText(path);
    };
    const auto write_bytes = [](const fs::path& path, const std::string& bytes) {
        std::FILE* file{fs::OpenFile(path, "wb")};
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    };
    const std::vector<BadFileCase> cases{
        {"truncated",
         [&](const CChainParams& p, const fs::path& path) {
             const std::string bytes{honest_bytes(p, path)};
             // Without the last byte the last coin cannot be read to its end, so the message
             // counts one coin fewer than the header.
             write_bytes(path, bytes.substr(0, bytes.size() - 1));
         },
         tinyformat::FormatToString(
             "Population failed: Bad snapshot format or truncated snapshot after deserializing %d coins",
             count - 1)},
        {"over-long",
         [&](const CChainParams& p, const fs::path& path) {
             // One byte behind the last coin is enough to be refused, even with all the promised
             // coins read and correct.
             write_bytes(path, honest_bytes(p, path) + '\0');
         },
         tinyformat::FormatToString(
             "Population failed: Bad snapshot - coins left over after deserializing %d coins", count)},
        {"count above the coins",
         [&](const CChainParams& p, const fs::path& path) {
             WriteSnapshotFile(path, p, base, count + 1, 0, coins);
         },
         tinyformat::FormatToString(
             "Population failed: Bad snapshot format or truncated snapshot after deserializing %d coins",
             count)},
        {"group larger than the coins left",
         [&](const CChainParams& p, const fs::path& path) {
             // The header promises one coin of a group that holds two.
             size_t before{0};
             // Looks for the first coin that shares its txid with the next. If that is index 4,
             // four single coins come before it and the header promises 5: one coin is left to
             // read when a group of at least two arrives.
             while (before + 1 < coins.size() && coins[before].first.hash != coins[before + 1].first.hash)
                 ++before;
             // Without such a pair the loop would end at the last coin and the case would test
             // nothing.
             ASSERT_LT(before + 1, coins.size());
             WriteSnapshotFile(path, p, base, before + 1, 0, coins);
         },
         "Population failed: Mismatch in coins count in snapshot metadata and actual snapshot data"},
        {"coin above the base",
         [&](const CChainParams& p, const fs::path& path) {
             // The coin at index 5 is the bad one, so five coins are read before it; the value
             // case below changes index 7 and expects 7 in the same way.
             WriteSnapshotFile(path, p, base, count, 0,
                               with_coin(5, [](Coin& c) { c.nHeight = BASE_HEIGHT + 1; }));
         },
         "Population failed: Bad snapshot data after deserializing 5 coins"},
        {"value above the money supply",
         [&](const CChainParams& p, const fs::path& path) {
             WriteSnapshotFile(path, p, base, count, 0,
                               with_coin(7, [](Coin& c) { c.out.nValue = MAX_MONEY + 1; }));
         },
         "Population failed: Bad snapshot data after deserializing 7 coins - bad tx out value"},
        {"tampered value",
         [&](const CChainParams& p, const fs::path& path) {
             // One unit less is still a well-formed coin, so this file is read to its end and
             // fails at the content hash.
             WriteSnapshotFile(path, p, base, count, 0, with_coin(3, [](Coin& c) { c.out.nValue -= 1; }));
         },
         "Population failed: Bad snapshot content hash: expected " +
             s_snapshot.entry.hash_serialized.HexText() + ", got "},
        {"pool balance without recycling",
         [&](const CChainParams& p, const fs::path& path) {
             // A pool balance of 1 on a network that does not recycle.
             WriteSnapshotFile(path, p, base, count, 1, coins);
         },
         "Population failed: Snapshot has a pool balance before recycling is active"},
        {"unknown base",
         [&](const CChainParams& p, const fs::path& path) {
             // Block 109 is on the node's header chain but is no entry in the parameters; the
             // message then lists the heights that are.
             WriteSnapshotFile(path, p, s_blocks[BASE_HEIGHT - 1]->GetHash(), count, 0, coins);
         },
         "assumeutxo block hash in snapshot metadata not recognized (hash: " +
             s_blocks[BASE_HEIGHT - 1]->GetHash().HexText() +
             "). The following snapshot heights are available: 110"},
    };

    // One node takes all the bad files in turn, so anything a refused load left behind would
    // disturb the cases after it.
    auto node{LoadedNode(*params)};
    AddHeaders(*node);
    // Gives the node a tip of its own at height 20, on the base's chain, so that there is a state
    // the refused loads could damage.
    ProcessBlocks(*node, 1, 20);
    uint256 utxo_before;
    size_t tip_budget{0};
    {
        MainLock lock{cs_main};
        node->Current().ForceFlushStateToDisk();
        utxo_before = node->UtxoHash();
        // Recorded because a failed load must not leave the node's own coins cache with a changed
        // budget.
        tip_budget = node->Current().m_coins_tip_cache_bytes;
    }
    for (const BadFileCase& bad : cases) {
        const fs::path path{m_dir.Path() / "bad.dat"};
        bad.write(*params, path);
        const auto result{Activate(*node, path)};
        ASSERT_FALSE(result) << bad.name;
        EXPECT_EQ(util::ResultErrorMessage(result).untranslated.rfind(bad.error, 0), 0u)
            << bad.name << ": " << util::ResultErrorMessage(result).untranslated;
        MainLock lock{cs_main};
        EXPECT_EQ(node->chainman->m_chainstates.size(), 1u) << bad.name;
        EXPECT_EQ(node->Tip()->nHeight, 20) << bad.name;
        // A target left behind would stop this chainstate at the base although no snapshot was
        // loaded.
        EXPECT_FALSE(node->Current().m_target_blockhash) << bad.name;
        EXPECT_EQ(node->Current().m_coins_tip_cache_bytes, tip_budget) << bad.name;
        // Flushed again so that the hash covers what the node would really keep on disk.
        node->Current().ForceFlushStateToDisk();
        EXPECT_EQ(node->UtxoHash(), utxo_before) << bad.name;
        EXPECT_FALSE(Exists(DataDir() / "chainstate_snapshot")) << bad.name;
        EXPECT_TRUE(node->notifications.fatal.empty()) << bad.name;
    }
    // The node is still fit for the honest snapshot, in memory this time.
    const auto good{Activate(*node, WriteHonestSnapshot(*params), /*in_memory=*/true)};
    ASSERT_TRUE(good) << util::ResultErrorMessage(good).untranslated;
    // Held in memory, the snapshot chainstate leaves no folder even though the load succeeded.
    EXPECT_FALSE(Exists(DataDir() / "chainstate_snapshot"));
    // The first 20 blocks are connected already, so the history needs 21 to 110 to validate the
    // snapshot.
    ProcessBlocks(*node, 21, BASE_HEIGHT);
    MainLock lock{cs_main};
    EXPECT_EQ(node->Current().m_assumeutxo, Assumeutxo::VALIDATED);
}

TEST_F(SnapshotTest, RefusedWhileTheTipIsABlockOffTheChainOfTheBase)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    struct TipCase
    {
        std::string name;
        int prefix; //!< blocks of the mined chain the node has
        int own;    //!< blocks of its own above them
    };
    const std::vector<TipCase> cases{
        {"own block on genesis", 0, 1},
        {"own blocks above a prefix", 20, 2},
        {"prefix", 20, 0},
    };
    for (const TipCase& tip_case : cases) {
        const auto node{LoadedNode(*params, tip_case.name)};
        // Does nothing for the first case, whose prefix is 0: its own block is built directly on
        // genesis.
        ProcessBlocks(*node, 1, tip_case.prefix);
        std::string first_own;
        for (int i = 0; i < tip_case.own; ++i) {
            BlockValidationState state;
            // A coinbase that pays one unit less: a block the mined chain lacks.
            CBlockIndex* own{node->Accept(node->Make(*node->Tip(), /*extra=*/1), state)};
            ASSERT_NE(own, nullptr) << state.Describe();
            ASSERT_TRUE(node->ConnectTip(own));
            // The lowest block of the node's own, at height prefix + 1, where the two chains part.
            // The message names this one, as invalidating it frees the node from all its own
            // blocks.
            if (i == 0) first_own = own->GetBlockHash().HexText();
        }
        // Given after the node's own blocks are connected, so the node knows the base's chain but
        // is on another one.
        AddHeaders(*node);
        std::string tip_hash;
        {
            MainLock lock{cs_main};
            tip_hash = node->Tip()->GetBlockHash().HexText();
        }
        const auto result{Activate(*node, WriteHonestSnapshot(*params, tip_case.name + ".dat"))};
        // A tip at height 20 on the base's own chain is no obstacle: being behind the base is
        // allowed, being beside its chain is not.
        if (tip_case.own == 0) {
            EXPECT_TRUE(result) << tip_case.name << ": " << util::ResultErrorMessage(result).untranslated;
            continue;
        }
        ASSERT_FALSE(result) << tip_case.name;
        // With 20 blocks of the mined chain and 2 of its own, the message gives a tip at height 22
        // and the block to invalidate at height 21.
        EXPECT_EQ(
            util::ResultErrorMessage(result).untranslated,
            tinyformat::FormatToString(
                "The tip of the node's chain (height %d, %s) is not on the chain of the snapshot base "
                "block (height %d, %s). Make the node follow the snapshot's chain first (invalidateblock "
                "%s, the block at height %d where the node's chain leaves that one), or load the "
                "snapshot on a node that follows it",
                tip_case.prefix + tip_case.own, tip_hash, BASE_HEIGHT, s_snapshot.base_hash.HexText(),
                first_own, tip_case.prefix + 1));
        MainLock lock{cs_main};
        EXPECT_EQ(node->chainman->m_chainstates.size(), 1u) << tip_case.name;
        // The refusal comes before the node's chainstate is turned into one that stops at the
        // base.
        EXPECT_FALSE(node->Current().m_target_blockhash) << tip_case.name;
        EXPECT_FALSE(Exists(DataDir(tip_case.name) / "chainstate_snapshot")) << tip_case.name;
    }
}

TEST_F(SnapshotTest, StartRefusesABackgroundChainstateOnAnotherChainThanTheBase)
{
    // The state a snapshot loaded over a tip of the node's own left on disk:
    // the history's chainstate ends on a block the base's chain lacks.
    const auto params{ParamsWith({s_snapshot.entry})};
    {
        auto node{LoadedNode(*params)};
        ProcessBlocks(*node, 1, 20);
        AddHeaders(*node);
        const auto activated{Activate(*node, WriteHonestSnapshot(*params))};
        ASSERT_TRUE(activated) << util::ResultErrorMessage(activated).untranslated;
    }
    const fs::path snapshot_dir{DataDir() / "chainstate_snapshot"};
    const fs::path aside{m_dir.Path() / "snapshot_aside"};
    // With its folder out of the way, the next start sees no snapshot and treats the history's
    // chainstate as an ordinary one that may grow on any chain.
    fs::rename(snapshot_dir, aside);
    std::string own_hash;
    {
        auto node{LoadedNode(*params)};
        BlockValidationState state;
        // Pays one unit less than allowed, which makes it a different block from the mined one at
        // height 21.
        CBlockIndex* own{node->Accept(node->Make(*node->Tip(), /*extra=*/1), state)};
        ASSERT_NE(own, nullptr) << state.Describe();
        ASSERT_TRUE(node->ConnectTip(own));
        own_hash = own->GetBlockHash().HexText();
    }
    // Putting the folder back pairs the snapshot with a history that has left the base's chain, a
    // state the load itself would refuse to create.
    fs::rename(aside, snapshot_dir);
    Node node{DataDir(), *params};
    const auto [status, message]{node.Load(/*level=*/2)};
    EXPECT_EQ(status, node::ChainstateLoadStatus::FAILED_FATAL);
    EXPECT_EQ(
        message.untranslated,
        tinyformat::FormatToString(
            "The chainstate that validates the history below the UTXO snapshot has its tip (height 21, %s) "
            "on another chain than the snapshot base block (height %d, %s): the snapshot was loaded while "
            "the node's tip was not on the base's chain. Restart with -reindex-chainstate to rebuild the "
            "chainstate from the blocks, which drops the snapshot.",
            own_hash, BASE_HEIGHT, s_snapshot.base_hash.HexText()));
    // The start refuses but deletes nothing: the snapshot stays until the user chooses the reindex
    // the message names.
    EXPECT_TRUE(Exists(snapshot_dir));
}

TEST(SnapshotMetadataTest, HeaderReaderRefusesForeignOrMalformedHeaders)
{
    TempLogDir dir;
    const auto regtest{CChainParams::MakeRegTest({})};
    const auto main{CChainParams::MakeMain({})};
    const fs::path path{dir.Path() / "header.dat"};
    // Writes a header alone, with no coins behind it, and returns its bytes. The inner scope
    // closes the file first, since the bytes may still be buffered until then.
    const auto header_bytes = [&](const CChainParams& params, CAmount pool) {
        {
            AutoFile file{fs::OpenFile(path, "wb")};
            node::SnapshotMetadata{params.MessageStart(), uint256::ONE, 42, pool}.Write(file);
        }
        return ReadFileText(path);
    };
    const std::string good{header_bytes(*regtest, 5)};
    // The byte positions changed below and the cut at 58 count on this length.
    ASSERT_EQ(good.size(), 59u);
    std::string bad_magic{good};
    // Each of the three copies differs from the good header in one byte: position 3 lies in the
    // magic, 5 in the version and 7 in the network's bytes.
    bad_magic[3] = 'X';
    std::string bad_version{good};
    bad_version[5] = 2;
    std::string unknown_network{good};
    unknown_network[7] = 0x01;
    struct Case
    {
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases{
        {bad_magic,
         "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you "
         "are using an outdated snapshot format."},
        {bad_version, "Version of snapshot 2 does not match any of the supported versions."},
        {header_bytes(*main, 0), "The network of the snapshot (main) does not match the network of this node "
                                 "(regtest)."},
        {unknown_network,
         "This snapshot has been created for an unrecognized network. This could be a custom "
         "signet, a new testnet or possibly caused by data corruption."},
        {header_bytes(*regtest, MAX_MONEY + 1), "Invalid recycle pool balance"},
        {good.substr(0, 58), "AutoFile::read: end of file"},
    };
    for (const Case& c : cases) {
        std::FILE* raw{fs::OpenFile(path, "wb")};
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), raw);
        std::fclose(raw);
        AutoFile file{fs::OpenFile(path, "rb")};
        // Knows the network it expects before it reads, which is how the header for main is told
        // from one of no known network.
        node::SnapshotMetadata metadata{regtest->MessageStart()};
        try {
            metadata.Read(file);
            // Reached when the read does not throw: without this line an accepted bad header would
            // pass unnoticed.
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const std::ios_base::failure& e) {
            // Searches inside the text, because the standard library may add words of its own to
            // what an ios_base::failure says.
            EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << e.what();
        }
    }
    std::FILE* raw{fs::OpenFile(path, "wb")};
    std::fwrite(good.data(), 1, good.size(), raw);
    std::fclose(raw);
    AutoFile file{fs::OpenFile(path, "rb")};
    node::SnapshotMetadata metadata{regtest->MessageStart()};
    // The unchanged bytes have to be accepted and give back the values they were written with, so
    // the refusals above come from the changed bytes.
    metadata.Read(file);
    EXPECT_EQ(metadata.m_base_blockhash, uint256::ONE);
    EXPECT_EQ(metadata.m_coins_count, 42u);
    EXPECT_EQ(metadata.m_recycle_pool, 5);
}

// A load whose base blockhash file cannot be written (here a folder is at
// its name) answers with the file and the cause, and removes the store it
// made, saying so: nothing is left that a restart would warn about.
TEST_F(SnapshotTest, AFailedBaseBlockhashWriteNamesTheFileAndRemovesTheStore)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    const fs::path file{WriteHonestSnapshot(*params)};
    auto node{LoadedNode(*params)};
    AddHeaders(*node);
    const fs::path folder{DataDir() / "chainstate_snapshot"};
    // Made after the node has loaded, so the start does not meet a snapshot folder. A folder at
    // the file's name lets the store be created but not the file.
    std::filesystem::create_directories(folder / "base_blockhash");
    const auto activated{Activate(*node, file)};
    ASSERT_FALSE(activated);
    EXPECT_EQ(util::ResultErrorMessage(activated).untranslated,
              "could not write the snapshot base blockhash file " +
                  fs::PathToUtf8(folder / "base_blockhash") +
                  ": Is a directory. The snapshot chainstate made for it (" + fs::PathToUtf8(folder) +
                  ") was removed; make sure the folder can be written to and has free space, and call "
                  "loadtxoutset again");
    // The whole folder is gone, including the one that stood at the file's name.
    EXPECT_FALSE(Exists(folder));
    EXPECT_TRUE(node->notifications.fatal.empty());
    MainLock lock{cs_main};
    EXPECT_EQ(node->chainman->m_chainstates.size(), 1u);
}

/** Every entry below `folder` by its path relative to it: its inode and, for
 *  a file, its bytes. */
std::map<std::string, std::pair<uint64_t, std::string>> FolderState(const fs::path& folder)
{
    std::map<std::string, std::pair<uint64_t, std::string>> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{folder}) {
        struct stat st
        {
        };
        // lstat describes the entry itself, so a symbolic link would be recorded with its own
        // inode and not that of its target.
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        const std::string bytes{entry.is_regular_file() ? ReadFileText(entry.path()) : std::string{}};
        // The inode shows a file that was replaced by another with the same bytes, which a
        // comparison of contents alone would miss.
        state[fs::PathToUtf8(fs::path{entry.path()}.lexically_relative(folder))] = {st.st_ino, bytes};
    }
    return state;
}

// With the node's data folder moved away while it runs and another node's
// folder (holding its own snapshot chainstate) put at the old name, every
// step on the snapshot's folders acts in the node's own, moved folder and
// leaves the other folder as it was, entry for entry and byte for byte.
TEST_F(SnapshotTest, SnapshotFolderStepsGoThroughTheHeldDataFolderAfterAMove)
{
    const auto params{ParamsWith({s_snapshot.entry})};
    const fs::path honest{WriteHonestSnapshot(*params)};
    const fs::path truncated{WriteHonestSnapshot(*params, "truncated.dat")};
    // Cutting 40 bytes leaves the header whole, so the load begins, makes its store and then fails
    // among the coins.
    std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) - 40);
    const fs::path named{fs::path{std::filesystem::weakly_canonical(m_dir.Path())} / "a"};
    // Beside the original folder, so that a plain rename can move it within one file system.
    const fs::path moved{named.parent_path() / "a_moved"};
    // Has the right length for a base_blockhash file, so a read from the wrong folder would give a
    // wrong hash and not an error.
    const std::string other_base(32, '\x07');

    // How far the node gets before its folder is moved: headers alone, snapshot loaded, or
    // snapshot validated.
    enum class Before { Headers, Activated, Validated };
    struct Case
    {
        std::string name;
        Before before;
        //! The step after the move; checks what it did in the moved folder.
        std::function<void(Node&)> step;
    };
    const auto base_file_bytes = [](const fs::path& folder) {
        return ReadFileText(folder / "base_blockhash");
    };
    const std::string own_base{s_snapshot.base_hash.begin(), s_snapshot.base_hash.end()};
    const std::vector<Case> cases{
        {"write", Before::Headers,
         [&](Node& node) {
             const auto activated{Activate(node, honest)};
             ASSERT_TRUE(activated) << util::ResultErrorMessage(activated).untranslated;
             EXPECT_EQ(base_file_bytes(moved / "chainstate_snapshot"), own_base);
         }},
        {"discard", Before::Headers,
         [&](Node& node) {
             // The failed load has to remove the store it made in the moved folder, and must not
             // remove the one of the same name in the other node's folder.
             EXPECT_FALSE(Activate(node, truncated));
             EXPECT_FALSE(Exists(moved / "chainstate_snapshot"));
         }},
        {"read", Before::Activated,
         [&](Node&) {
             EXPECT_EQ(node::SnapshotChainstateDir(named), named / "chainstate_snapshot");
             // The path is the old name, where the other node's file now lies with different
             // bytes; getting this node's base shows that the read went to the held folder.
             EXPECT_EQ(node::ReadSnapshotBaseBlockhash(named / "chainstate_snapshot"), s_snapshot.base_hash);
         }},
        {"delete", Before::Activated,
         [&](Node& node) {
             MainLock lock{cs_main};
             Chainstate* snapshot{SnapshotChainstate(node)};
             ASSERT_NE(snapshot, nullptr);
             // As the start that rebuilds the coins does it.
             snapshot->m_coins_views.reset();
             // The history's chainstate stops aiming for the base, since the snapshot that set
             // this target is about to be deleted.
             node.chainman->m_chainstates[0]->AssignTargetBlock(nullptr);
             EXPECT_TRUE(node.chainman->DeleteChainstate(*snapshot));
             EXPECT_FALSE(Exists(moved / "chainstate_snapshot"));
         }},
        {"invalidate", Before::Activated,
         [&](Node& node) {
             MainLock lock{cs_main};
             Chainstate* snapshot{SnapshotChainstate(node)};
             ASSERT_NE(snapshot, nullptr);
             const auto renamed{snapshot->InvalidateCoinsDBOnDisk()};
             EXPECT_TRUE(renamed) << util::ResultErrorMessage(renamed).untranslated;
             // The renamed folder has to be the node's own, which its base hash shows.
             EXPECT_EQ(base_file_bytes(moved / "chainstate_snapshot_INVALID"), own_base);
             EXPECT_FALSE(Exists(moved / "chainstate_snapshot"));
         }},
        {"validated cleanup", Before::Validated,
         [&](Node& node) {
             MainLock lock{cs_main};
             Chainstate* snapshot{SnapshotChainstate(node)};
             ASSERT_NE(snapshot, nullptr);
             ASSERT_EQ(snapshot->m_assumeutxo, Assumeutxo::VALIDATED);
             EXPECT_TRUE(
                 node.chainman->ValidatedSnapshotCleanup(*node.chainman->m_chainstates[0], *snapshot));
             // Both renames and the removal happened in the moved folder: chainstate there now
             // carries the snapshot's base, and neither of the other two names is left.
             EXPECT_EQ(base_file_bytes(moved / "chainstate"), own_base);
             EXPECT_FALSE(Exists(moved / "chainstate_snapshot"));
             EXPECT_FALSE(Exists(moved / "chainstate_todelete"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(named);
        std::filesystem::remove_all(moved);
        std::filesystem::create_directories(named);
        // Taken while the folder is still at this name and held through the move and the step; it
        // is released at the end of the round, after the folder is back.
        ASSERT_EQ(util::LockDirectory(named, ".lock"), util::LockResult::Success);
        {
            Node node{named, *params};
            const auto [status, message]{node.Load(/*level=*/2)};
            ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
            AddHeaders(node);
            // The write and discard cases stop at the headers, because loading a snapshot is their
            // step.
            if (c.before != Before::Headers) {
                ASSERT_TRUE(Activate(node, honest));
            }
            // The validated case also needs every block, so that the history has confirmed the
            // snapshot before the cleanup is asked for.
            if (c.before == Before::Validated) {
                ProcessBlocks(node, BASE_HEIGHT + 1, TIP_HEIGHT);
                ProcessBlocks(node, 1, BASE_HEIGHT);
            }

            // The other node's folder, made elsewhere and put at the name.
            std::filesystem::rename(named, moved);
            const fs::path other{named.parent_path() / "other"};
            std::filesystem::create_directories(other / "chainstate_snapshot");
            std::filesystem::create_directories(other / "chainstate");
            std::ofstream{other / "chainstate_snapshot" / "base_blockhash", std::ios::binary} << other_base;
            // Together with the folder it lies in, this looks like a coins database to code that
            // goes by names.
            std::ofstream{other / "chainstate" / "CURRENT", std::ios::binary} << "MANIFEST-000002\n";
            std::filesystem::rename(other, named);
            // Recorded once the folder is in place, so the comparison after the step covers what
            // the step did and nothing else.
            const auto others_before{FolderState(named)};

            c.step(node);

            EXPECT_EQ(FolderState(named), others_before);
            EXPECT_TRUE(node.notifications.fatal.empty());
            // The node's folder back at its name before the node stops.
            std::filesystem::remove_all(named);
            std::filesystem::rename(moved, named);
        }
        // Follows the inner scope, so the node is destroyed while the lock is still held.
        util::ReleaseDirectoryLock(named, ".lock");
    }
}

} // namespace
