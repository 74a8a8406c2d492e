/*
 * Exercises how a block is looked up by height or hash and how its stored bytes and undo data are
 * then read, on a real regtest node in a temporary directory. A test starts the node, extends its
 * chain, picks an index entry and compares the outcome of the helpers as text, "ok" or the error.
 * The cases go from entries with everything stored to side branches, bare headers, truncated files
 * and pruned blocks. Start has to run before the other helpers, since they all go through the node
 * it creates.
 */
#include <node/rpc/blockchain.h>

#include <common/chainparams/chainparams.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_chainstate::Node;
using test_chainstate::NodeSettings;

class BlockLookupTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    // Declared last, so it is destroyed before the parameters and the directory it was built from.
    std::unique_ptr<Node> m_node;

    void Start(NodeSettings settings = {})
    {
        m_node = std::make_unique<Node>(fs::path{m_dir.Path()} / "node", *m_params, settings);
        ASSERT_EQ(std::get<0>(m_node->Load()), node::ChainstateLoadStatus::OK);
    }
    const CBlockIndex* AtHeight(int height) const
    {
        MainLock lock{cs_main};
        return m_node->Current().m_chain[height];
    }
    std::string Lookup(const UniValue& param, const CBlockIndex** found = nullptr)
    {
        // The entry is handed out only after the parse has returned. When the parse throws,
        // `found` keeps its earlier value, so it means something only beside an "ok".
        return RpcOutcome([&] {
            const CBlockIndex* pindex{ParseHashOrHeight(param, *m_node->chainman)};
            if (found) *found = pindex;
        });
    }
    std::string ReadAll(const CBlockIndex& entry, bool undo)
    {
        // Without `undo` both block readers run in turn, and the first one that throws ends the
        // lambda. An "ok" therefore vouches for both, while an error text comes from the first
        // reader that failed.
        return RpcOutcome([&] {
            if (undo) {
                ReadBlockUndoOrThrow(*m_node->blockman, entry);
            } else {
                ReadBlockOrThrow(*m_node->blockman, entry);
                ReadRawBlockOrThrow(*m_node->blockman, entry);
            }
        });
    }
    /** A header on top of `prev` that is accepted without its block. */
    const CBlockIndex* HeaderOnly(const CBlockIndex& prev)
    {
        const CBlock block{m_node->Make(prev, /*extra=*/7)};
        const CBlockHeader header{block.GetBlockHeader()};
        BlockValidationState state;
        const CBlockIndex* pindex{nullptr};
        // A failed EXPECT lets the function go on to its return, as ASSERT cannot be used in a
        // function that returns a value. The callers check the result for null themselves.
        EXPECT_TRUE(
            m_node->chainman->ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state, &pindex))
            << state.Describe();
        return pindex;
    }
};

TEST_F(BlockLookupTest, HeightsSelectActiveChainEntries)
{
    Start();
    m_node->Extend(10);
    const CBlockIndex* found{nullptr};

    // Both ends of the valid range are tried: 0 is the genesis block and 10 the tip. The table
    // below starts one step outside on either side, with 11 and -1.
    EXPECT_EQ(Lookup(UniValue{0}, &found), "ok");
    EXPECT_EQ(found, AtHeight(0));
    EXPECT_EQ(Lookup(UniValue{10}, &found), "ok");
    EXPECT_EQ(found, m_node->Tip());

    struct Case
    {
        std::string json;
        std::string outcome;
    };
    const Case cases[]{
        {"11", "error -8: Target block height 11 after current tip 10"},
        {"-1", "error -8: Target block height -1 is negative"},
        // A height given as text is read as a hash.
        {"\"10\"", "error -8: hash_or_height must be of length 64 (not 2, for '10')"},
        {"\"" + std::string(64, 'z') + "\"",
         "error -8: hash_or_height must be hexadecimal string (not <64 characters>)"},
        {"\"" + std::string(64, '0') + "\"", "error -5: Block not found"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Lookup(JsonValue(c.json)), c.outcome) << c.json;
    }
    // Outside the 32-bit range the JSON value type refuses the number.
    EXPECT_EQ(Lookup(JsonValue("4294967296")), "runtime: JSON integer out of range");
    // A fraction gets the same message, although 1.5 lies well within the range.
    EXPECT_EQ(Lookup(JsonValue("1.5")), "runtime: JSON integer out of range");
}

TEST_F(BlockLookupTest, HashesNameAnyEntryOfTheTree)
{
    Start();
    m_node->Extend(3);
    const CBlockIndex* found{nullptr};

    EXPECT_EQ(Lookup(UniValue{AtHeight(2)->GetBlockHash().HexText()}, &found), "ok");
    EXPECT_EQ(found, AtHeight(2));

    // A side branch: stored, never connected, so it has no undo record.
    BlockValidationState state;
    // The new block builds on height 1, so it competes with the active block at height 2. The
    // active chain already reaches height 3 and has more work, which is why the branch stays
    // unconnected.
    const CBlockIndex* side{m_node->Accept(m_node->Make(*AtHeight(1), /*extra=*/1), state)};
    ASSERT_NE(side, nullptr) << state.Describe();
    EXPECT_EQ(Lookup(UniValue{side->GetBlockHash().HexText()}, &found), "ok");
    EXPECT_EQ(found, side);
    EXPECT_EQ(ReadAll(*side, /*undo=*/false), "ok");
    EXPECT_EQ(ReadAll(*side, /*undo=*/true), "error -1: Undo data not available");

    // A header without its block.
    const CBlockIndex* header{HeaderOnly(*AtHeight(3))};
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(Lookup(UniValue{header->GetBlockHash().HexText()}, &found), "ok");
    EXPECT_EQ(found, header);
    EXPECT_EQ(ReadAll(*header, /*undo=*/false), "error -1: Block not available (not fully downloaded)");
    EXPECT_EQ(ReadAll(*header, /*undo=*/true), "error -1: Undo data not available");
}

TEST_F(BlockLookupTest, ReadsReturnWhatWasStored)
{
    Start();
    m_node->Extend(102); // from height 101 on, blocks spend a coinbase
    const CBlockIndex& entry{*AtHeight(102)};

    const CBlock block{ReadBlockOrThrow(*m_node->blockman, entry)};
    EXPECT_EQ(block.GetHash(), entry.GetBlockHash());
    ASSERT_EQ(block.vtx.size(), 2u);

    // The raw bytes are the block's own serialization, witness included.
    const std::vector<std::byte> raw{ReadRawBlockOrThrow(*m_node->blockman, entry)};
    DataStream expected;
    expected << TX_FORM_WITNESS(block);
    EXPECT_EQ(raw, std::vector<std::byte>(expected.begin(), expected.end()));

    const CBlockUndo undo{ReadBlockUndoOrThrow(*m_node->blockman, entry)};
    // The block has two transactions but one undo entry: a coinbase spends no earlier output, so
    // there is nothing to restore for it.
    ASSERT_EQ(undo.tx_undos.size(), 1u);
    ASSERT_EQ(undo.tx_undos[0].spent_coins.size(), 1u);
    // A coinbase can be spent 100 blocks later at the earliest, so block 102 spends the one from
    // height 102 - 100 = 2.
    EXPECT_EQ(static_cast<uint32_t>(undo.tx_undos[0].spent_coins[0].nHeight), 2u);

    // The genesis block has no undo record; nothing is read for it.
    EXPECT_TRUE(ReadBlockUndoOrThrow(*m_node->blockman, *AtHeight(0)).tx_undos.empty());
}

TEST_F(BlockLookupTest, DamagedFilesFailTheReads)
{
    Start();
    m_node->Extend(3);
    const CBlockIndex& entry{*AtHeight(3)};
    const auto rev{m_node->blockman->BlockFilePathFor(FlatFilePos{entry.nFile, 0}).parent_path() /
                   "rev00000.dat"};
    const auto blk{m_node->blockman->BlockFilePathFor(FlatFilePos{entry.nFile, 0})};
    ASSERT_TRUE(std::filesystem::exists(rev));
    {
        // State is flushed while the files are still whole; the truncation has to come after it.
        MainLock lock{cs_main};
        m_node->Current().ForceFlushStateToDisk();
    }
    // Truncate both files inside the last block's records; each read opens
    // the file afresh.
    std::filesystem::resize_file(rev, entry.nUndoPos + 4);
    std::filesystem::resize_file(blk, entry.nDataPos + 10);

    const CBlockIndex& reloaded{entry};
    // The two block readers are called separately here. ReadAll would stop at the first exception
    // and never show what the raw reader reports.
    EXPECT_EQ(RpcOutcome([&] { ReadBlockOrThrow(*m_node->blockman, reloaded); }),
              "error -1: Block not found on disk");
    EXPECT_EQ(RpcOutcome([&] { ReadRawBlockOrThrow(*m_node->blockman, reloaded); }),
              "error -1: Block not found on disk");
    EXPECT_EQ(ReadAll(reloaded, /*undo=*/true), "error -1: Can't read undo data from disk");
    // Earlier blocks are untouched.
    EXPECT_EQ(ReadAll(*AtHeight(1), /*undo=*/false), "ok");
}

TEST_F(BlockLookupTest, PrunedDataIsNamedAsSuch)
{
    // Pruning removes whole block files, so the oldest blocks must lie in other files than the
    // newest. The padding makes the blocks larger and fills the files sooner.
    Start(
        NodeSettings{.prune_target_bytes = node::MANUAL_PRUNE_TARGET, .fastprune = true, .pad_bytes = 6000});
    m_node->Extend(300);
    {
        MainLock lock{cs_main};
        // The requested height of 1000 is far above the tip at 300. The newest blocks are kept all
        // the same, as the read of the tip's undo data below shows.
        PruneBlockFilesManual(m_node->Current(), 1000);
        ASSERT_TRUE(m_node->blockman->m_have_pruned);
    }
    const CBlockIndex& gone{*AtHeight(1)};
    // Pruning clears the data flag but leaves the index entry in place, so the block can still be
    // named after its bytes are gone.
    ASSERT_FALSE(gone.nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(ReadAll(gone, /*undo=*/false), "error -1: Block not available (pruned data)");
    EXPECT_EQ(ReadAll(gone, /*undo=*/true), "error -1: Undo data not available (pruned data)");
    // The genesis entry answers without a look at its status.
    EXPECT_EQ(ReadAll(*AtHeight(0), /*undo=*/true), "ok");
    EXPECT_EQ(ReadAll(*m_node->Tip(), /*undo=*/true), "ok");

    // A header-only entry has no transactions yet: never counted as pruned.
    const CBlockIndex* header{HeaderOnly(*m_node->Tip())};
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(ReadAll(*header, /*undo=*/false), "error -1: Block not available (not fully downloaded)");
}

} // namespace
