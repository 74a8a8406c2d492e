#include <node/index/blockfilterindex.h>

#include <consensus/chain/undo.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/validation.h>
#include <consensus/script/script.h>
#include <consensus/serialize/hash.h>
#include <node/index/db_key.h>
#include <node/interfaces/chain.h>
#include <node/kernel/ui_interface.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/gcs_reference.h>
#include <test/fixtures/index_node.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using gcs_reference::Bytes;
using test_index::IndexNode;
using test_index::Bytes32;
using test_index::DoubleSha;
using test_index::LogHas;

fs::path BasicIndexDirectory() { return IndexesDirectory() / "blockfilter" / "basic"; }

/** What the test expects of one block's basic filter, computed from the
 *  block and the outputs it spends by the filter rules alone. */
struct Expected
{
    Bytes encoded;
    uint256 filter_hash;
    uint256 header;
};

/** The expected filters of the chain ending at `tip`, genesis first; the
 *  spent outputs are found among `all_txs`. */
std::vector<Expected> ExpectedFilters(IndexNode& node, const CBlockIndex* tip,
                                      const std::map<Txid, CTransactionRef>& all_txs)
{
    std::vector<const CBlockIndex*> path;
    for (const CBlockIndex* e{tip}; e; e = e->pprev) path.push_back(e);
    std::reverse(path.begin(), path.end());

    std::vector<Expected> out;
    uint256 prev_header;
    for (const CBlockIndex* entry : path) {
        const CBlock block{node.ReadBlock(*entry)};
        std::set<Bytes> elements;
        for (const CTransactionRef& tx : block.vtx) {
            for (const CTxOut& txout : tx->vout) {
                const Bytes script{txout.scriptPubKey.begin(), txout.scriptPubKey.end()};
                if (!script.empty() && script[0] != OP_RETURN) elements.insert(script);
            }
            if (tx->IsCoinBase()) continue;
            for (const CTxIn& txin : tx->vin) {
                const CScript& spent{all_txs.at(txin.prevout.hash)->vout.at(txin.prevout.n).scriptPubKey};
                if (!spent.empty()) elements.insert(Bytes{spent.begin(), spent.end()});
            }
        }
        const uint256 hash{block.GetHash()};
        Expected e;
        e.encoded = gcs_reference::Encode(hash.GetUint64(0), hash.GetUint64(1), 19, 784931,
                                          std::vector<Bytes>{elements.begin(), elements.end()});
        e.filter_hash = DoubleSha(e.encoded);
        e.header = DoubleSha(Bytes32(e.filter_hash), Bytes32(prev_header));
        prev_header = e.header;
        out.push_back(e);
    }
    return out;
}

/** Every transaction of every block below `tips`, by txid. */
std::map<Txid, CTransactionRef> AllTransactions(IndexNode& node, const std::vector<const CBlockIndex*>& tips)
{
    std::map<Txid, CTransactionRef> txs;
    for (const CBlockIndex* tip : tips) {
        for (const CBlockIndex* e{tip}; e; e = e->pprev) {
            for (const CTransactionRef& tx : node.ReadBlock(*e).vtx) txs[tx->GetHash()] = tx;
        }
    }
    return txs;
}

/** Checks every read of the index against the expectation along `tip`'s chain. */
void ExpectFiltersOf(IndexNode& node, BlockFilterIndex& index, const CBlockIndex* tip,
                     const std::map<Txid, CTransactionRef>& all_txs)
{
    const std::vector<Expected> expected{ExpectedFilters(node, tip, all_txs)};
    std::vector<const CBlockIndex*> path;
    for (const CBlockIndex* e{tip}; e; e = e->pprev) path.push_back(e);
    std::reverse(path.begin(), path.end());

    for (const CBlockIndex* entry : path) {
        const Expected& e{expected.at(entry->nHeight)};
        BlockFilter filter;
        ASSERT_TRUE(index.ReadFilterForBlock(entry, filter)) << entry->nHeight;
        EXPECT_EQ(filter.GetFilterType(), BlockFilterType::Basic);
        EXPECT_EQ(filter.GetBlockHash(), entry->GetBlockHash());
        EXPECT_EQ(filter.GetEncodedFilter(), e.encoded) << entry->nHeight;
        uint256 header;
        ASSERT_TRUE(index.GetFilterHeader(entry, header));
        EXPECT_EQ(header, e.header) << entry->nHeight;
    }

    std::vector<BlockFilter> filters;
    ASSERT_TRUE(index.ReadFilterRange(0, tip, filters));
    ASSERT_EQ(filters.size(), expected.size());
    std::vector<uint256> hashes;
    ASSERT_TRUE(index.ReadFilterHashRange(0, tip, hashes));
    ASSERT_EQ(hashes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(filters[i].GetEncodedFilter(), expected[i].encoded);
        EXPECT_EQ(filters[i].GetBlockHash(), path[i]->GetBlockHash());
        EXPECT_EQ(hashes[i], expected[i].filter_hash);
    }
}

/** Mines a block whose transactions cover the element rules: new outputs
 *  with ordinary scripts, a data output and an empty script; spends of
 *  outputs of an earlier block (those of the spend at `source_height`) and
 *  of an output of the same block. */
CBlockIndex* MineVariedBlock(IndexNode& node, int source_height)
{
    const CTransactionRef parent{node.ConfirmedSpend(source_height)};
    CMutableTransaction t1;
    t1.vin.emplace_back(COutPoint{parent->GetHash(), 0});
    t1.vin.emplace_back(COutPoint{parent->GetHash(), 1});
    const CAmount total{parent->vout[0].nValue + parent->vout[1].nValue};
    t1.vout.emplace_back(total / 2, CScript{} << OP_2);
    t1.vout.emplace_back(0, CScript{} << OP_RETURN << std::vector<unsigned char>{0xaa, 0xbb});
    t1.vout.emplace_back(0, CScript{});
    t1.vout.emplace_back(total - total / 2, CScript{} << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 0x11)
                                                      << OP_EQUALVERIFY << OP_CHECKSIG);
    const CTransactionRef tx1{MakeTransactionRef(std::move(t1))};
    CMutableTransaction t2;
    t2.vin.emplace_back(COutPoint{tx1->GetHash(), 0});
    t2.vout.emplace_back(tx1->vout[0].nValue, CScript{} << OP_3);
    const CTransactionRef tx2{MakeTransactionRef(std::move(t2))};

    CBlockIndex* mined{node.MineWith(*node.Tip(), {tx1, tx2})};
    EXPECT_EQ(node.Tip(), mined);
    return mined;
}

std::unique_ptr<BlockFilterIndex> StartedIndex(IndexNode& node)
{
    auto index{std::make_unique<BlockFilterIndex>(node.NewChain(), BlockFilterType::Basic, 1 << 20)};
    EXPECT_TRUE(index->Initialize());
    EXPECT_TRUE(index->StartBackgroundSync());
    return index;
}

TEST(BlockFilterIndexTest, RefusesTheInvalidType)
{
    IndexNode node;
    try {
        BlockFilterIndex index{node.NewChain(), BlockFilterType::Invalid, 1 << 20};
        ADD_FAILURE() << "an index of the invalid type was made";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown filter_type");
    }
}

TEST(BlockFilterIndexTest, SyncedFiltersAndHeadersFollowTheRules)
{
    IndexNode node;
    node.Extend(110);
    MineVariedBlock(node, 101);
    node.Extend(2);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    EXPECT_EQ(index->GetSyncSummary().name, "basic block filter index");
    EXPECT_EQ(index->GetSyncSummary().best_block_height, 113);
    ExpectFiltersOf(node, *index, node.Tip(), AllTransactions(node, {node.Tip()}));
    {
        // The index keeps the blocks from the place it last wrote on from
        // pruning: none yet (it writes its place only up to coins on disk).
        MainLock lock{cs_main};
        EXPECT_EQ(node.BlockMan().m_named_prune_locks.at("basic block filter index").height_first, 0);
    }
    node.FlushAndNotify();
    {
        MainLock lock{cs_main};
        EXPECT_EQ(node.BlockMan().m_named_prune_locks.at("basic block filter index").height_first, 113);
    }

    // Then by notifications.
    MineVariedBlock(node, 102);
    node.Extend(1);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectFiltersOf(node, *index, node.Tip(), AllTransactions(node, {node.Tip()}));
    {
        // Until the index writes its place, the blocks after the place it
        // last wrote stay: a node killed now resumes the index from there.
        MainLock lock{cs_main};
        EXPECT_EQ(node.BlockMan().m_named_prune_locks.at("basic block filter index").height_first, 113);
    }
    node.FlushAndNotify();
    {
        MainLock lock{cs_main};
        EXPECT_EQ(node.BlockMan().m_named_prune_locks.at("basic block filter index").height_first, 115);
    }

    // The genesis block's record opens the first filter file.
    const CBlock genesis{node.ReadBlock(*node.ActiveEntries().front())};
    std::ifstream file{BasicIndexDirectory() / "fltr00000.dat", std::ios::binary};
    std::vector<unsigned char> head(32);
    file.read(reinterpret_cast<char*>(head.data()), 32);
    EXPECT_EQ(head, Bytes32(genesis.GetHash()));
}

TEST(BlockFilterIndexTest, StaleBlocksStayReadableAfterAReorganisation)
{
    IndexNode node;
    node.Extend(110);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);

    CBlockIndex* fork{node.Tip()};
    CBlockIndex* old_tip{node.Extend(2)};
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    CBlockIndex* new_tip{node.Branch(fork, 3, /*extra=*/9)};
    node.SyncQueue();
    ASSERT_EQ(node.Tip(), new_tip);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index->GetSyncSummary().best_block_hash, new_tip->GetBlockHash());

    const auto all_txs{AllTransactions(node, {old_tip, new_tip})};
    ExpectFiltersOf(node, *index, new_tip, all_txs);
    // The stale branch is served from the hash records where it differs.
    ExpectFiltersOf(node, *index, old_tip, all_txs);

    // Ranges along the stale branch from where the branches agree.
    std::vector<uint256> hashes;
    ASSERT_TRUE(index->ReadFilterHashRange(fork->nHeight, old_tip, hashes));
    EXPECT_EQ(hashes.size(), 3u);

    // A stale block that was never indexed fails the range with a line.
    CBlockIndex* unindexed{node.Branch(fork, 1, /*extra=*/21)};
    node.SyncQueue();
    ASSERT_EQ(node.Tip(), new_tip);
    LogCapture log;
    EXPECT_FALSE(index->ReadFilterHashRange(0, unindexed, hashes));
    EXPECT_TRUE(LogHas(log, "unable to read value in basic block filter index at key (s, " +
                                unindexed->GetBlockHash().HexText() + ")"));
    BlockFilter filter;
    EXPECT_FALSE(index->ReadFilterForBlock(unindexed, filter));
}

namespace {

//! Flips the lowest bit of the byte at `offset` of the first filter file.
void FlipFilterFileByte(std::streamoff offset)
{
    std::fstream file{BasicIndexDirectory() / "fltr00000.dat",
                      std::ios::binary | std::ios::in | std::ios::out};
    file.seekg(offset);
    const char byte{static_cast<char>(file.get())};
    file.seekp(offset);
    file.put(static_cast<char>(byte ^ 0x01));
}

} // namespace

// A record whose encoded filter, or whose block hash (which the filter's
// checksum does not cover), was damaged is refused by every read, never
// served as a filter of another block.
TEST(BlockFilterIndexTest, DamagedFilterRecordsAreRefused)
{
    IndexNode node;
    node.Extend(3);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    // The genesis block's record comes first, block 1's right after it.
    const CBlock genesis{node.ReadBlock(*node.ActiveEntries().front())};
    const BlockFilter genesis_filter{BlockFilterType::Basic, genesis, std::vector<CTxUndo>{}};
    const auto genesis_record_size{32 + CompactSizeLength(genesis_filter.GetEncodedFilter().size()) +
                                   genesis_filter.GetEncodedFilter().size()};
    // The last byte of the genesis block's encoded filter, and a byte of the
    // block hash block 1's record names.
    FlipFilterFileByte(static_cast<std::streamoff>(genesis_record_size - 1));
    FlipFilterFileByte(static_cast<std::streamoff>(genesis_record_size + 5));

    LogCapture log;
    BlockFilter filter;
    EXPECT_FALSE(index->ReadFilterForBlock(node.ActiveEntries().front(), filter));
    EXPECT_TRUE(LogHas(log, "Checksum mismatch in filter decode."));
    const CBlockIndex* one{node.ActiveEntries()[1]};
    EXPECT_FALSE(index->ReadFilterForBlock(one, filter));
    EXPECT_TRUE(LogHas(log, "not block " + one->GetBlockHash().HexText()));
    ASSERT_TRUE(index->ReadFilterForBlock(node.Tip(), filter));
    EXPECT_EQ(filter.GetBlockHash(), node.Tip()->GetBlockHash());
    std::vector<BlockFilter> filters;
    EXPECT_FALSE(index->ReadFilterRange(0, node.Tip(), filters));
    EXPECT_FALSE(index->ReadFilterRange(1, node.Tip(), filters));
    ASSERT_TRUE(index->ReadFilterRange(2, node.Tip(), filters));
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].GetBlockHash(), node.ActiveEntries()[2]->GetBlockHash());
    EXPECT_EQ(filters[1].GetBlockHash(), node.Tip()->GetBlockHash());
    // The hashes are in the database and still read.
    std::vector<uint256> hashes;
    EXPECT_TRUE(index->ReadFilterHashRange(0, node.Tip(), hashes));
}

TEST(BlockFilterIndexTest, RangeChecks)
{
    IndexNode node;
    node.Extend(5);
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    const CBlockIndex* tip{node.Tip()};

    LogCapture log;
    std::vector<uint256> hashes;
    EXPECT_FALSE(index->ReadFilterHashRange(-1, tip, hashes));
    EXPECT_TRUE(LogHas(log, "start height (-1) is negative"));
    EXPECT_FALSE(index->ReadFilterHashRange(6, tip, hashes));
    EXPECT_TRUE(LogHas(log, "start height (6) is greater than stop height (5)"));
    ASSERT_TRUE(index->ReadFilterHashRange(5, tip, hashes));
    EXPECT_EQ(hashes.size(), 1u);

    // A stop block beyond the index's progress: the index is stopped, so
    // the new block is never appended.
    index->Interrupt();
    index->Stop();
    node.Extend(1);
    log.Clear();
    EXPECT_FALSE(index->ReadFilterHashRange(0, node.Tip(), hashes));
    EXPECT_FALSE(LogHas(log, "unable to read value"));
    EXPECT_FALSE(LogHas(log, "start height"));
}

TEST(BlockFilterIndexTest, ResumesAfterRestart)
{
    IndexNode node;
    node.Extend(105);
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        node.FlushAndNotify();
        // Appended after the commit, so appended again after the restart.
        node.Extend(3);
        ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    }
    node.Extend(2);
    auto index{std::make_unique<BlockFilterIndex>(node.NewChain(), BlockFilterType::Basic, 1 << 20)};
    ASSERT_TRUE(index->Initialize());
    EXPECT_EQ(index->GetSyncSummary().best_block_height, 105);
    ASSERT_TRUE(index->StartBackgroundSync());
    IndexNode::WaitSynced(*index);
    EXPECT_EQ(index->GetSyncSummary().best_block_height, 110);
    ExpectFiltersOf(node, *index, node.Tip(), AllTransactions(node, {node.Tip()}));
}

TEST(BlockFilterIndexTest, RestartsAfterAReorganisationThatWasNotCommitted)
{
    // {blocks taken off the committed branch, blocks of the new branch}:
    // one block replaced, and a deeper side branch.
    for (const auto& [depth, length] : {std::pair{1, 2}, std::pair{4, 6}}) {
        SCOPED_TRACE(depth);
        IndexNode node;
        node.Extend(110);
        CBlockIndex* old_tip{node.Tip()};
        CBlockIndex* fork{old_tip->GetAncestor(110 - depth)};
        CBlockIndex* new_tip;
        {
            auto index{StartedIndex(node)};
            IndexNode::WaitSynced(*index);
            node.FlushAndNotify();
            // The new branch's records take the heights of the committed
            // best block and those below it; the index is then gone without
            // a commit, as after a kill.
            new_tip = node.Branch(fork, length, /*extra=*/13);
            node.SyncQueue();
            ASSERT_EQ(node.Tip(), new_tip);
            ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
            ASSERT_EQ(index->GetSyncSummary().best_block_hash, new_tip->GetBlockHash());
        }
        auto index{std::make_unique<BlockFilterIndex>(node.NewChain(), BlockFilterType::Basic, 1 << 20)};
        ASSERT_TRUE(index->Initialize());
        EXPECT_EQ(index->GetSyncSummary().best_block_hash, old_tip->GetBlockHash());
        ASSERT_TRUE(index->StartBackgroundSync());
        IndexNode::WaitSynced(*index);
        EXPECT_EQ(index->GetSyncSummary().best_block_hash, new_tip->GetBlockHash());
        const auto all_txs{AllTransactions(node, {old_tip, new_tip})};
        ExpectFiltersOf(node, *index, new_tip, all_txs);
        ExpectFiltersOf(node, *index, old_tip, all_txs);
        // Hash records are kept for the blocks taken off the chain alone:
        // the rewind at start-up meets the new branch's records at the old
        // blocks' heights and leaves them where they are.
        index.reset();
        std::set<uint256> removed;
        for (const CBlockIndex* e{old_tip}; e != fork; e = e->pprev)
            removed.insert(e->GetBlockHash());
        EXPECT_EQ(test_index::HashRecordBlocks(BasicIndexDirectory() / "db"), removed);
    }
}

TEST(BlockFilterIndexTest, FiltersOfBlocksRemovedAfterTheCommitStayReadable)
{
    IndexNode node;
    node.Extend(110);
    CBlockIndex* fork{node.Tip()};
    CBlockIndex* removed;
    CBlockIndex* new_tip;
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        node.FlushAndNotify();
        // A block appended after the commit, then taken off by a longer
        // branch: its record is kept under its hash, pointing past the
        // committed write position. The index is then gone without a
        // commit, as after a kill.
        removed = MineVariedBlock(node, 101);
        ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
        new_tip = node.Branch(fork, 2, /*extra=*/13);
        node.SyncQueue();
        ASSERT_EQ(node.Tip(), new_tip);
        ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
        ASSERT_EQ(index->GetSyncSummary().best_block_hash, new_tip->GetBlockHash());
    }
    // The restarted index appends the new branch again; the removed
    // block's filter is not written over.
    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    EXPECT_EQ(index->GetSyncSummary().best_block_hash, new_tip->GetBlockHash());
    const auto all_txs{AllTransactions(node, {removed, new_tip})};
    ExpectFiltersOf(node, *index, new_tip, all_txs);
    ExpectFiltersOf(node, *index, removed, all_txs);
}

TEST(BlockFilterIndexTest, ARecordAboveTheTipAfterAKillKeepsItsFilter)
{
    IndexNode node;
    node.Extend(110);
    CBlockIndex* fork{node.Tip()};
    CBlockIndex* above;
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        node.FlushAndNotify();
        // Two blocks appended after the commit; the index is then gone
        // without a commit, as after a kill.
        above = node.Extend(2);
        ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
        ASSERT_EQ(index->GetSyncSummary().best_block_hash, above->GetBlockHash());
    }
    // While the index is gone the node leaves them, and a block with a
    // larger filter takes the first one's height: the restarted index
    // writes its filter where the first one's was, and the record of the
    // second, above the tip, still points past it.
    BlockValidationState state;
    ASSERT_TRUE(node.Current().InvalidateBlock(state, above->pprev));
    ASSERT_EQ(node.Tip(), fork);
    CBlockIndex* new_tip{MineVariedBlock(node, 101)};

    auto index{StartedIndex(node)};
    IndexNode::WaitSynced(*index);
    EXPECT_EQ(index->GetSyncSummary().best_block_hash, new_tip->GetBlockHash());
    const auto all_txs{AllTransactions(node, {above, new_tip})};
    ExpectFiltersOf(node, *index, new_tip, all_txs);
    // Nothing was written over the filter that record points to.
    const Expected expected{ExpectedFilters(node, above, all_txs).back()};
    BlockFilter filter;
    ASSERT_TRUE(index->ReadFilterForBlock(above, filter));
    EXPECT_EQ(filter.GetBlockHash(), above->GetBlockHash());
    EXPECT_EQ(filter.GetEncodedFilter(), expected.encoded);
}

TEST(BlockFilterIndexTest, RecordsMoveToTheNextFileAtTheSizeLimit)
{
    IndexNode node;
    node.Extend(5);
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        node.FlushAndNotify();
    }
    node.Extend(2);
    const auto all_txs{AllTransactions(node, {node.Tip()})};
    const std::vector<Expected> expected{ExpectedFilters(node, node.Tip(), all_txs)};
    const auto record_size{[&](int height) {
        const Bytes& encoded{expected.at(height).encoded};
        return 32 + CompactSizeLength(encoded.size()) + encoded.size();
    }};
    {
        // The next record ends exactly at the limit, the one after it would
        // not fit.
        BaseIndex::DB db{BasicIndexDirectory() / "db", 1 << 20};
        db.Write(uint8_t{'P'}, FlatFilePos{0, FILTER_FILE_MAX_SIZE - record_size(6)});
        // The file holds every byte before the recorded position, as one
        // written up to there does (a shorter one is refused as cut).
        fs::resize_file(BasicIndexDirectory() / "fltr00000.dat", FILTER_FILE_MAX_SIZE - record_size(6));
    }
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        ExpectFiltersOf(node, *index, node.Tip(), all_txs);
        node.FlushAndNotify();
    }
    // The file that was left is cut at the end of its last record.
    EXPECT_EQ(fs::file_size(BasicIndexDirectory() / "fltr00000.dat"), FILTER_FILE_MAX_SIZE);
    BaseIndex::DB db{BasicIndexDirectory() / "db", 1 << 20};
    std::pair<uint256, blockfilterindex::DBVal> at6, at7;
    ASSERT_TRUE(db.ReadOrThrow(HeightIndexKey{6}, at6));
    ASSERT_TRUE(db.ReadOrThrow(HeightIndexKey{7}, at7));
    EXPECT_EQ(at6.second.file_pos, (FlatFilePos{0, FILTER_FILE_MAX_SIZE - record_size(6)}));
    EXPECT_EQ(at7.second.file_pos, (FlatFilePos{1, 0}));
    FlatFilePos next;
    ASSERT_TRUE(db.ReadOrThrow(uint8_t{'P'}, next));
    EXPECT_EQ(next, (FlatFilePos{1, record_size(7)}));
}

TEST(BlockFilterIndexTest, CorruptStateStopsInitialisation)
{
    IndexNode node;
    node.Extend(3);
    {
        auto index{StartedIndex(node)};
        IndexNode::WaitSynced(*index);
        node.FlushAndNotify();
    }
    {
        // A best block whose height record belongs to another block.
        BaseIndex::DB db{BasicIndexDirectory() / "db", 1 << 20};
        db.Write(HeightIndexKey{3}, std::make_pair(uint256::ONE, blockfilterindex::DBVal{}));
    }
    {
        LogCapture log;
        std::vector<std::string> errors;
        auto slot{
            g_ui_signals.ThreadSafeMessageBox.attach_slot([&](const bilingual_str& message, unsigned style) {
                if (style & UserInterfaceSignals::ICON_ERROR) errors.push_back(message.untranslated);
            })};
        BlockFilterIndex index{node.NewChain(), BlockFilterType::Basic, 1 << 20};
        EXPECT_FALSE(index.Initialize());
        slot.disconnect();
        EXPECT_TRUE(LogHas(log, "previous block header belongs to unexpected block " + uint256::ONE.HexText()));
        EXPECT_TRUE(LogHas(log, "Cannot read last block filter header; index may be corrupted"));
        // The refusal names the index and the ways out.
        EXPECT_EQ(errors,
                  std::vector<std::string>{
                      "The basic block filter index cannot be started: its stored state does not fit its "
                      "best block (see the log). Restart with -reindex to rebuild it, or remove the folder " +
                      fs::PathToUtf8(BasicIndexDirectory()) + " and restart to rebuild this index alone."});
    }
    {
        // A write position that does not decode.
        BaseIndex::DB db{BasicIndexDirectory() / "db", 1 << 20};
        db.Write(uint8_t{'P'}, uint8_t{0x80});
    }
    LogCapture log;
    BlockFilterIndex index{node.NewChain(), BlockFilterType::Basic, 1 << 20};
    EXPECT_FALSE(index.Initialize());
    EXPECT_TRUE(LogHas(log, "Cannot read current basic block filter index state; index may be corrupted"));
}

TEST(BlockFilterIndexTest, Registry)
{
    IndexNode node;
    node.Extend(2);
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
    EXPECT_FALSE(RemoveBlockFilterIndex(BlockFilterType::Basic));
    int visited{0};
    ForEachBlockFilterIndex([&](BlockFilterIndex&) { ++visited; });
    EXPECT_EQ(visited, 0);

    const auto make_chain{[&] { return node.NewChain(); }};
    ASSERT_TRUE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20));
    BlockFilterIndex* index{FindBlockFilterIndex(BlockFilterType::Basic)};
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->GetFilterType(), BlockFilterType::Basic);
    EXPECT_FALSE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20));
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), index);
    EXPECT_THROW(CreateBlockFilterIndex(make_chain, BlockFilterType::Invalid, 1 << 20), std::invalid_argument);

    ASSERT_TRUE(index->Initialize());
    ASSERT_TRUE(index->StartBackgroundSync());
    IndexNode::WaitSynced(*index);
    ForEachBlockFilterIndex([&](BlockFilterIndex& i) {
        ++visited;
        EXPECT_EQ(i.GetSyncSummary().best_block_height, 2);
    });
    EXPECT_EQ(visited, 1);

    EXPECT_TRUE(RemoveBlockFilterIndex(BlockFilterType::Basic));
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
    ASSERT_TRUE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20));
    DestroyAllBlockFilterIndexes();
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
}

} // namespace

namespace {

TEST(BlockFilterIndexTest, ChainInterfaceAnswersFromTheIndex)
{
    IndexNode node;
    node.Extend(3);
    const std::unique_ptr<interfaces::Chain> chain{node.NewChain()};
    const std::vector<const CBlockIndex*> entries{node.ActiveEntries()};
    const uint256 hash{entries[2]->GetBlockHash()};
    const CBlock block{node.ReadBlock(*entries[2])};
    const CScript& paid{block.vtx[0]->vout[0].scriptPubKey};
    const FilterElementSet present{FilterElement(paid.begin(), paid.end())};
    EXPECT_FALSE(chain->hasBlockFilterIndexFor(BlockFilterType::Basic));
    EXPECT_EQ(chain->blockFilterMatchesAnyElement(BlockFilterType::Basic, hash, present), std::nullopt);

    ASSERT_TRUE(CreateBlockFilterIndex([&] { return node.NewChain(); }, BlockFilterType::Basic, 1 << 20));
    BlockFilterIndex* index{FindBlockFilterIndex(BlockFilterType::Basic)};
    ASSERT_TRUE(index->Initialize());
    ASSERT_TRUE(index->StartBackgroundSync());
    IndexNode::WaitSynced(*index);

    EXPECT_TRUE(chain->hasBlockFilterIndexFor(BlockFilterType::Basic));
    EXPECT_EQ(chain->blockFilterMatchesAnyElement(BlockFilterType::Basic, hash, present), true);
    const FilterElementSet absent{FilterElement(32, 0xa5)};
    EXPECT_EQ(chain->blockFilterMatchesAnyElement(BlockFilterType::Basic, hash, absent), false);
    // A block the node does not know has no stored filter.
    EXPECT_EQ(chain->blockFilterMatchesAnyElement(BlockFilterType::Basic, uint256::ONE, present), std::nullopt);
    DestroyAllBlockFilterIndexes();
}

} // namespace

// On a node whose chainstate is fully validated a missing filter above the
// index's best block is either still being indexed or damage: no wait for a
// snapshot's background validation is named.
TEST(BlockFilterIndexTest, MissingFilterReasonOnAValidatedChain)
{
    IndexNode node;
    node.Extend(3);
    BlockFilterIndex index{node.NewChain(), BlockFilterType::Basic, 1 << 20};
    ASSERT_TRUE(index.Initialize());
    ASSERT_EQ(index.GetSyncSummary().best_block_height, 0);
    EXPECT_EQ(index.BackgroundValidationWait(), "");

    struct Case
    {
        bool index_ready;
        std::string reason_start;
        bool damaged;
    };
    for (const Case& c : {Case{false, " Block filters are still in the process of being indexed.", false},
                          Case{true, " This error is unexpected and indicates index corruption.", true}}) {
        SCOPED_TRACE(c.index_ready);
        bool damaged{!c.damaged};
        IndexLookupStart start{index.StartLookup()};
        start.ready = c.index_ready;
        const std::string reason{FilterMissingReason(index, start, *node.Tip(), damaged)};
        EXPECT_EQ(reason.substr(0, c.reason_start.size()), c.reason_start) << reason;
        EXPECT_EQ(reason.find("background validation"), std::string::npos) << reason;
        EXPECT_EQ(damaged, c.damaged);
    }
}

// A lookup that the index's set-up overtook (the index moved to the chain of
// a snapshot whose validation has just ended, set up again on it and
// catching up) read the old set-up's state and is explained with the new
// one's: what it did not find is still being indexed, never damage, on
// every road. Only a lookup begun on the set-up it is explained with may
// call a missing filter damage.
TEST(BlockFilterIndexTest, ALookupOvertakenByASetUpIsStillBeingIndexed)
{
    IndexNode node;
    node.Extend(3);
    BlockFilterIndex index{node.NewChain(), BlockFilterType::Basic, 1 << 20};
    ASSERT_TRUE(index.Initialize());
    ASSERT_TRUE(index.StartBackgroundSync());
    IndexNode::WaitSynced(index);
    const IndexLookupStart before{index.StartLookup()};
    ASSERT_TRUE(before.ready);

    // Set up again while the chain went on without it, as the restart on a
    // snapshot's chain does: its best block lies below the tip now.
    index.Interrupt();
    index.Stop();
    const CBlockIndex* above{node.Extend(2)};
    ASSERT_TRUE(index.Initialize());
    ASSERT_LT(index.GetSyncSummary().best_block_height, above->nHeight);
    IndexLookupStart after{index.StartLookup()};
    ASSERT_FALSE(after.ready);
    // As if synced: a start on this set-up that found nothing is damage.
    after.ready = true;

    struct Case
    {
        const char* name;
        IndexLookupStart start;
        FilterMiss::Kind kind;
        std::string text_start;
    };
    for (const Case& c :
         {Case{"begun before the set-up", before, FilterMiss::Kind::StillIndexing,
               "Filter not found. Block filters are still in the process of being indexed."},
          Case{"begun on the set-up", after, FilterMiss::Kind::Damaged,
               "Filter not found. This error is unexpected and indicates index corruption."}}) {
        SCOPED_TRACE(c.name);
        const IndexMiss miss{index.ExplainMiss(c.start, above->nHeight)};
        EXPECT_EQ(miss.still_indexing, c.kind == FilterMiss::Kind::StillIndexing);
        EXPECT_EQ(miss.background_wait, "");
        const FilterMiss filter_miss{DescribeMissingFilter(index, c.start, *above, true, true)};
        EXPECT_EQ(filter_miss.kind, c.kind);
        EXPECT_EQ(filter_miss.text.substr(0, c.text_start.size()), c.text_start) << filter_miss.text;
        // A transaction's block is not known: the same answer.
        EXPECT_EQ(index.ExplainMiss(c.start, std::nullopt).still_indexing, miss.still_indexing);
    }

    // Off the active chain or never connected, the block is not one the
    // index holds, whichever set-up the lookup began on.
    for (const auto& [connected, text] :
         {std::pair{false, std::string{"Filter not found. Block was not connected to active chain."}},
          std::pair{true, std::string{"Filter not found. Block is not in the index: it is not on the active "
                                      "chain"}}}) {
        SCOPED_TRACE(connected);
        for (const IndexLookupStart& start : {before, after}) {
            const FilterMiss miss{DescribeMissingFilter(index, start, *above, connected, false)};
            EXPECT_EQ(miss.kind, FilterMiss::Kind::NotInIndex);
            EXPECT_EQ(miss.text.substr(0, text.size()), text) << miss.text;
        }
    }
    ASSERT_TRUE(index.StartBackgroundSync());
    IndexNode::WaitSynced(index);
    BlockFilter filter;
    EXPECT_TRUE(index.ReadFilterForBlock(above, filter));
}
