/*
 * Runs a whole chainstate in this process on regtest: accepting headers and blocks, picking tip
 * candidates, marking failures, checking the block index against itself and loading a data
 * directory again. The usual course is to open a Node on a folder of the fixture's temporary
 * directory, grow a chain with Extend, and then either drive chainman and blockman directly or let
 * the node go out of scope and open another on the same folder. The two tests of failing
 * consistency checks break entries in memory and repair them before the next step. Tests that set
 * a mock clock reset it at their end, because the clock outlives the node.
 */
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinstats.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/snapshot_dir.h>
#include <node/validation/verify_db.h>
#include <node/validation/versionbits.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <util/time/time.h>

#include <consensus/serialize/streams.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_chainstate::Node;
using test_chainstate::NodeSettings;

// Nodes are locals of the test bodies, so they are gone before the fixture destroys the parameters
// and the temporary directory they were built from. gtest makes a new fixture for each test, so no
// folder carries over from one test to the next.
class ChainstateTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};

    // Asking for the same name twice gives the same folder, which is how a test restarts a node;
    // another name gives an independent node within one test.
    fs::path DataDir(const std::string& name = "node") const { return fs::path{m_dir.Path()} / name; }
    // A load failure is recorded with EXPECT, since gtest's ASSERT cannot be used in a function
    // that returns a value; the node is returned even then. Tests that need a particular check
    // level or expect the load to fail build the Node themselves and call Load on it.
    std::unique_ptr<Node> MakeLoaded(NodeSettings settings = {}, const std::string& name = "node")
    {
        auto node{std::make_unique<Node>(DataDir(name), *m_params, settings)};
        const auto [status, message]{node->Load()};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        return node;
    }
};

// One node builds the chain and its hashes are kept; it ends with the inner scope, and five more
// nodes then load the same folder, one per check level from 0 to 4.
TEST_F(ChainstateTest, RestartKeepsTheChainAndItsUtxoSetAtEveryCheckLevel)
{
    uint256 tip_hash;
    uint256 utxo_hash;
    uint256 muhash;
    {
        auto node{MakeLoaded()};
        ASSERT_EQ(node->Tip()->nHeight, 0);
        node->Extend(130);
        ASSERT_EQ(node->Tip()->nHeight, 130);
        // Declared after the node, so the lock is released before the node is destroyed at the end
        // of the scope.
        MainLock lock{cs_main};
        // Flushing before hashing ties the recorded values and the data that the later loads read
        // to the same height, 130.
        node->Current().ForceFlushStateToDisk();
        tip_hash = node->Tip()->GetBlockHash();
        utxo_hash = node->UtxoHash();
        muhash = node->UtxoHash(kernel::CoinStatsHashType::MUHASH);
        EXPECT_TRUE(node->notifications.fatal.empty());
    }
    // The folder is not rebuilt between passes, so a level whose verification altered the stored
    // data would show up in its own comparison or in the next pass.
    for (int level = 0; level <= 4; ++level) {
        Node node{DataDir(), *m_params};
        const auto [status, message]{node.Load(level)};
        ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << level << ": " << message.untranslated;
        MainLock lock{cs_main};
        ASSERT_NE(node.Tip(), nullptr);
        EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash) << level;
        EXPECT_EQ(node.UtxoHash(), utxo_hash) << level;
        EXPECT_EQ(node.UtxoHash(kernel::CoinStatsHashType::MUHASH), muhash) << level;
        // The chain loaded from disk wins ties: its entries carry sequence 0.
        EXPECT_EQ(node.Tip()->nSequenceId, 0);
        // No header beyond the connected chain was stored, so after a load the best header and the
        // tip must be the same entry.
        EXPECT_EQ(node.chainman->m_best_header, node.Tip());
        node.chainman->CheckBlockIndex();
    }
}

// A table of refusals for new headers comes first, then the handling of headers that already have
// an index entry. Each table case starts from a valid header on the tip and spoils one thing, so
// the reason it gets can be compared exactly.
TEST_F(ChainstateTest, HeadersAreRefusedWithTheirReasons)
{
    auto node{MakeLoaded()};
    node->Extend(3);
    const Consensus::Params& consensus{m_params->GetConsensus()};

    struct Case
    {
        const char* name;
        std::function<CBlockHeader()> make;
        const char* reason;
        // Passed on as the caller's word that enough work stands behind the headers. The last case
        // hands in an untouched good header with false, so the flag alone causes the refusal.
        bool min_pow_checked;
    };
    // Builds a new header on the current tip at each call. The tip stays at height 3 during the
    // table, since headers alone connect nothing.
    const auto good{[&] { return node->Make(*node->Tip()).GetBlockHeader(); }};
    const Case cases[] = {
        {"bad work",
         [&] {
             CBlockHeader h{good()};
             // The reverse of mining: the nonce moves until the hash misses the target. The cases
             // that change another field mine again instead, so that they carry valid work and
             // fail for their own reason.
             while (CheckProofOfWork(h.GetHash(), h.nBits, consensus))
                 ++h.nNonce;
             return h;
         },
         "high-hash", true},
        {"time too far ahead",
         [&] {
             CBlockHeader h{good()};
             // 3 * 60 * 60 puts the time 10800 seconds ahead of now. The time is part of the
             // hashed header, hence the new mining after it.
             h.nTime = static_cast<uint32_t>(GetTimeSeconds() + 3 * 60 * 60);
             test_blockstorage::Mine(h, consensus);
             return h;
         },
         "time-too-new", true},
        {"unknown parent",
         [&] {
             CBlockHeader h{good()};
             // A hash that no entry in the index has, so the parent lookup finds nothing.
             h.hashPrevBlock = uint256{7};
             test_blockstorage::Mine(h, consensus);
             return h;
         },
         "prev-blk-not-found", true},
        {"no anti-dos work", good, "too-little-chainwork", false},
    };
    for (const Case& c : cases) {
        BlockValidationState state;
        const CBlockHeader header{c.make()};
        std::array headers{header};
        EXPECT_FALSE(node->chainman->ProcessNewBlockHeaders(headers, c.min_pow_checked, state)) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        MainLock lock{cs_main};
        // A refusal must also leave no trace: a header that failed gets no entry in the block
        // index.
        EXPECT_EQ(node->blockman->LookupBlockIndex(header.GetHash()), nullptr) << c.name;
    }

    // Known headers: accepted again without checks; a failed one and its
    // children are refused.
    const CBlockHeader header{good()};
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    ASSERT_TRUE(node->chainman->ProcessNewBlockHeaders(std::array{header}, true, state, &last));
    ASSERT_NE(last, nullptr);
    // The false flag that refused the last table case is harmless here, because the header has its
    // entry already.
    EXPECT_TRUE(node->chainman->ProcessNewBlockHeaders(std::array{header}, false, state, &last));
    {
        MainLock lock{cs_main};
        CBlockIndex* entry{node->blockman->LookupBlockIndex(header.GetHash())};
        // The mark is set by hand and InvalidChainFound is then told of it. The entry at height 4
        // was the best header, so the best header has to fall back to the tip at height 3.
        entry->nStatus |= BLOCK_FAILED_VALID;
        node->Current().InvalidChainFound(entry);
        EXPECT_EQ(node->chainman->m_best_header, node->Tip());
    }
    EXPECT_FALSE(node->chainman->ProcessNewBlockHeaders(std::array{header}, true, state));
    EXPECT_EQ(state.GetRejectReason(), "duplicate-invalid");
    EXPECT_EQ(state.GetDebugMessage(),
              "block " + header.GetHash().HexText() + " was previously marked invalid");
    // The child is sound in itself, with a later time and its own work, so that its failed parent
    // is the one ground for refusing it.
    CBlockHeader child{header};
    child.hashPrevBlock = header.GetHash();
    child.nTime += 600;
    test_blockstorage::Mine(child, consensus);
    // A fresh state, because the other one already holds the duplicate-invalid refusal.
    BlockValidationState child_state;
    EXPECT_FALSE(node->chainman->ProcessNewBlockHeaders(std::array{child}, true, child_state));
    EXPECT_EQ(child_state.GetRejectReason(), "bad-prevblk");
}

// Follows the rule for unrequested blocks: one with more work than the tip is written to disk, one
// with less is not, while a request gets the weaker block stored as well.
TEST_F(ChainstateTest, BlockAcceptanceStoresWhatIsWorthStoring)
{
    auto node{MakeLoaded()};
    node->Extend(2);
    BlockValidationState state;
    const CBlock next{node->Make(*node->Tip())};
    bool new_block{true};
    {
        MainLock lock{cs_main};
        CBlockIndex* pindex{nullptr};
        // Unrequested, one above the tip with more work: stored.
        ASSERT_TRUE(node->chainman->AcceptBlock(std::make_shared<const CBlock>(next), state, &pindex, false,
                                                nullptr, &new_block, true));
        EXPECT_TRUE(new_block);
        EXPECT_TRUE(pindex->nStatus & BLOCK_HAVE_DATA);
        EXPECT_TRUE(node->Current().setBlockIndexCandidates.contains(pindex));
        // The same block again: nothing written, the flag stays false.
        ASSERT_TRUE(node->chainman->AcceptBlock(std::make_shared<const CBlock>(next), state, &pindex, true,
                                                nullptr, &new_block, true));
        EXPECT_FALSE(new_block);
    }
    // Extend gave height 2 and this block makes the tip height 3. The weaker block below is built
    // on the tip's grandparent at height 1 and so stands at height 2, with less work than the tip.
    ASSERT_TRUE(node->ConnectTip(node->blockman->LookupBlockIndex(next.GetHash())));

    // A sibling of the tip's parent: less work than the tip, unrequested,
    // not stored; requested, stored.
    const CBlock weaker{node->Make(*node->Tip()->pprev->pprev, /*extra=*/1)};
    {
        MainLock lock{cs_main};
        CBlockIndex* pindex{nullptr};
        ASSERT_TRUE(node->chainman->AcceptBlock(std::make_shared<const CBlock>(weaker), state, &pindex, false,
                                                nullptr, &new_block, true));
        // AcceptBlock returned true although nothing was stored: success means that the block was
        // not refused. Whether it was written shows in the flag and in BLOCK_HAVE_DATA.
        EXPECT_FALSE(new_block);
        EXPECT_FALSE(pindex->nStatus & BLOCK_HAVE_DATA);
        // The argument after the index pointer says whether the block was requested; it is the one
        // change from the call before.
        ASSERT_TRUE(node->chainman->AcceptBlock(std::make_shared<const CBlock>(weaker), state, &pindex, true,
                                                nullptr, &new_block, true));
        EXPECT_TRUE(new_block);
        EXPECT_TRUE(pindex->nStatus & BLOCK_HAVE_DATA);
        // Having data is not enough to be a candidate: a block with less work than the tip cannot
        // replace it and stays out of the set.
        EXPECT_FALSE(node->Current().setBlockIndexCandidates.contains(pindex));
        node->chainman->CheckBlockIndex();
    }
}

// Stores a block whose parent is known by header alone, then delivers the parent's data and checks
// that both are linked in one go.
TEST_F(ChainstateTest, ChildFirstWaitsForItsParent)
{
    auto node{MakeLoaded()};
    node->Extend(1);
    const CBlock parent{node->Make(*node->Tip())};
    BlockValidationState state;
    MainLock lock{cs_main};
    CBlockIndex* parent_index{nullptr};
    // Gives the parent an index entry without its transactions, which is enough for a child to be
    // built on it and accepted.
    ASSERT_TRUE(node->chainman->AcceptBlockHeader(parent, state, &parent_index, true));
    const CBlock child{node->Make(*parent_index)};
    CBlockIndex* child_index{node->Accept(child, state)};
    ASSERT_NE(child_index, nullptr) << state.Describe();
    // The chain's transaction count sums up all ancestors, so it stays unset while the parent's
    // data is missing.
    EXPECT_FALSE(child_index->HaveNumChainTxs());
    // The waiting blocks are filed under their parent, so that the parent's arrival can find them.
    EXPECT_EQ(node->blockman->m_unlinked_blocks.count(parent_index), 1u);
    ASSERT_NE(node->Accept(parent, state), nullptr);
    EXPECT_TRUE(node->blockman->m_unlinked_blocks.empty());
    // Set by the parent's arrival without a second call for the child: the parent's total plus the
    // child's own transactions.
    EXPECT_EQ(child_index->m_chain_tx_count, parent_index->m_chain_tx_count + child.vtx.size());
    // The child's data came first, yet it has the higher sequence id: the ids follow the order in
    // which blocks are linked, parent before child, and not the order of arrival.
    EXPECT_LT(parent_index->nSequenceId, child_index->nSequenceId);
    EXPECT_EQ(node->Current().FindBestCandidate(), child_index);
}

// Sets two kinds of refusal apart: a body that does not belong to its header says nothing about
// the header, while a broken rule in the matching body condemns the block and whatever is built on
// it.
TEST_F(ChainstateTest, InvalidBlocksAndTheirDescendantsAreMarked)
{
    auto node{MakeLoaded()};
    node->Extend(2);
    const CBlockIndex* tip{node->Tip()};
    BlockValidationState state;

    // A mutated block (wrong merkle root) is refused but not marked, so the
    // real block for the same header is accepted afterwards.
    const CBlock good{node->Make(*tip)};
    CBlock mutated{good};
    // The transaction list changes but the header does not, so the mutated block has the same hash
    // as the good one and both share one index entry. A failure mark on that entry would shut out
    // the good block too.
    mutated.vtx.push_back(mutated.vtx[0]);
    EXPECT_EQ(node->Accept(mutated, state), nullptr);
    {
        MainLock lock{cs_main};
        const CBlockIndex* entry{node->blockman->LookupBlockIndex(good.GetHash())};
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(entry->nStatus & BLOCK_FAILED_VALID);
    }
    BlockValidationState good_state;
    ASSERT_NE(node->Accept(good, good_state), nullptr) << good_state.Describe();

    // A fork whose first block breaks a rule that needs no UTXO set: it and
    // the children already known are marked; the best header falls back.
    CBlock bad{node->Make(*tip, /*extra=*/2)};
    // The extra opcode gives the second coinbase an id of its own, so the block breaks the rule of
    // a single coinbase and not one about duplicates.
    CMutableTransaction second_coinbase{*bad.vtx[0]};
    second_coinbase.vin[0].scriptSig << OP_1;
    bad.vtx.push_back(MakeTransactionRef(std::move(second_coinbase)));
    // Makes the header fit the changed transactions again; without it the block would be refused
    // as mutated, like the one above, and not be marked.
    test_block::Finalize(bad, m_params->GetConsensus());
    CBlockIndex* bad_index{nullptr};
    CBlockIndex* grandchild{nullptr};
    {
        MainLock lock{cs_main};
        // The header of the bad block is valid by itself, so it and two descendants can enter the
        // index before the body shows the fault. With the tip at height 2 they take heights 3, 4
        // and 5.
        ASSERT_TRUE(node->chainman->AcceptBlockHeader(bad, state, &bad_index, true));
        CBlockHeader child{bad.GetBlockHeader()};
        child.hashPrevBlock = bad.GetHash();
        child.nTime += 600;
        test_blockstorage::Mine(child, m_params->GetConsensus());
        CBlockIndex* child_index{nullptr};
        ASSERT_TRUE(node->chainman->AcceptBlockHeader(child, state, &child_index, true));
        CBlockHeader grand{child};
        grand.hashPrevBlock = child.GetHash();
        grand.nTime += 600;
        test_blockstorage::Mine(grand, m_params->GetConsensus());
        ASSERT_TRUE(node->chainman->AcceptBlockHeader(grand, state, &grandchild, true));
        ASSERT_EQ(node->chainman->m_best_header, grandchild);
    }
    BlockValidationState bad_state;
    EXPECT_EQ(node->Accept(bad, bad_state), nullptr);
    EXPECT_EQ(bad_state.GetRejectReason(), "bad-cb-multiple");
    MainLock lock{cs_main};
    EXPECT_TRUE(bad_index->nStatus & BLOCK_FAILED_VALID);
    EXPECT_TRUE(grandchild->nStatus & BLOCK_FAILED_VALID);
    // Marks spread upwards from the failed block, so the parent it was built on stays valid.
    EXPECT_FALSE(tip->nStatus & BLOCK_FAILED_VALID);
    EXPECT_NE(node->chainman->m_best_header, grandchild);
    EXPECT_FALSE(node->chainman->m_best_header->nStatus & BLOCK_FAILED_VALID);
    // The block that failed is recorded, although its marked descendants have more work.
    EXPECT_EQ(node->chainman->m_best_invalid, bad_index);
    node->chainman->CheckBlockIndex();

    // Reconsidering lifts the marks on the block and its descendants.
    node->Current().ClearBlockFailure(bad_index);
    EXPECT_FALSE(grandchild->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(node->chainman->m_best_invalid, nullptr);
}

// Pins the limit of the warning to a single unit of work, then checks that a chainstate with a
// target block neither raises nor clears warnings.
TEST_F(ChainstateTest, ForkWarningNeedsMoreThanSixBlocksOfWork)
{
    auto node{MakeLoaded()};
    node->Extend(1);
    MainLock lock{cs_main};
    Chainstate& cs{node->Current()};
    const arith_uint256 block_work{GetBlockWorkFromBits(node->Tip()->nBits)};
    // Stands in for an invalid chain without mining one: it is not part of the block index, and
    // the status and the chain work are the fields the test fills in.
    CBlockIndex fake;
    fake.nStatus = BLOCK_FAILED_VALID;
    node->chainman->m_best_invalid = &fake;
    // Exactly six blocks of work above the tip, which must stay silent; adding 1 further down
    // crosses the limit, so the comparison is a strict one.
    fake.nChainWork = node->Tip()->nChainWork + block_work * 6;
    node->notifications.raised.clear();
    cs.CheckForkWarningConditions();
    EXPECT_TRUE(node->notifications.raised.empty());
    fake.nChainWork += 1;
    cs.CheckForkWarningConditions();
    EXPECT_EQ(node->notifications.raised, std::vector{kernel::Warning::LARGE_WORK_INVALID_CHAIN});
    // A background chainstate stays silent.
    cs.AssignTargetBlock(node->Tip());
    node->notifications.raised.clear();
    node->notifications.cleared.clear();
    cs.CheckForkWarningConditions();
    EXPECT_TRUE(node->notifications.raised.empty());
    EXPECT_TRUE(node->notifications.cleared.empty());
    cs.AssignTargetBlock(nullptr);
    // The fake entry is a local declared after the node and is destroyed first, so the pointer
    // must be taken away before the scope ends.
    node->chainman->m_best_invalid = nullptr;
}

// Checks what the search for the best candidate does when a block on the way to it has no data: it
// drops the branch from the set, files the later blocks as waiting and goes on to the next best.
TEST_F(ChainstateTest, CandidatesWithMissingDataGoBackToWaiting)
{
    auto node{MakeLoaded()};
    node->Extend(1);
    BlockValidationState state;
    MainLock lock{cs_main};
    Chainstate& cs{node->Current()};
    // A branch a -> b -> c with all data; then a's data is "lost".
    const CBlock a{node->Make(*node->Tip())};
    CBlockIndex* ia{node->Accept(a, state)};
    const CBlock b{node->Make(*ia)};
    CBlockIndex* ib{node->Accept(b, state)};
    const CBlock c{node->Make(*ib)};
    CBlockIndex* ic{node->Accept(c, state)};
    ASSERT_TRUE(ia && ib && ic);
    EXPECT_EQ(cs.FindBestCandidate(), ic);
    // Clears the flag in memory and leaves the block file alone, so the flag can simply be set
    // again below.
    ia->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    // The branch is dropped; the tip itself is what is left.
    EXPECT_EQ(cs.FindBestCandidate(), node->Tip());
    EXPECT_FALSE(cs.setBlockIndexCandidates.contains(ib));
    EXPECT_FALSE(cs.setBlockIndexCandidates.contains(ic));
    // Each waiting block is filed under its own parent: b under a, and c under b.
    EXPECT_EQ(node->blockman->m_unlinked_blocks.count(ia), 1u);
    EXPECT_EQ(node->blockman->m_unlinked_blocks.count(ib), 1u);
    ia->nStatus |= BLOCK_HAVE_DATA;
    node->blockman->m_unlinked_blocks.clear();
    // With the flag back and the waiting list emptied by hand, nothing would put b and c back into
    // the set, so it is filled anew from the block index.
    cs.RebuildBlockIndexCandidates();
    EXPECT_EQ(cs.FindBestCandidate(), ic);
}

// Breaks the same rule under two settings: with 0 the check does nothing and the damage passes,
// with 1 each call checks and must end the process.
TEST_F(ChainstateTest, ConsistencyCheckStopsAtABrokenInvariantWhenAsked)
{
    // In this style gtest starts the test program again for each death check and runs the test up
    // to that statement, instead of continuing in a bare fork, which is unreliable once threads
    // are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int32_t every : {0, 1}) {
        auto node{MakeLoaded(NodeSettings{.check_block_index = every}, "node" + std::to_string(every))};
        node->Extend(3);
        MainLock lock{cs_main};
        // Passing here first shows that the mark set below is what stops the process.
        node->chainman->CheckBlockIndex();
        // A failed block whose child is not marked.
        CBlockIndex* middle{node->Current().m_chain[1]};
        middle->nStatus |= BLOCK_FAILED_VALID;
        if (every == 0) {
            node->chainman->CheckBlockIndex();
        } else {
            EXPECT_DEATH(node->chainman->CheckBlockIndex(), "");
        }
        // The check dies in a child process, so in this one the mark is still set under both
        // settings and has to be removed before the node shuts down.
        middle->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID);
    }
}

// Damages one property at a time in a block index shaped like that of a syncing node, and expects
// the check to stop at each.
TEST_F(ChainstateTest, ConsistencyCheckCatchesBrokenEntriesAroundTheTip)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The shape of a node that syncs: a connected chain, one block with its
    // data above the tip (a tip candidate) and headers known beyond it.
    auto node{MakeLoaded(NodeSettings{.check_block_index = 1})};
    node->Extend(3);
    BlockValidationState state;
    CBlockIndex* stored{node->Accept(node->Make(*node->Tip()), state)};
    ASSERT_NE(stored, nullptr) << state.Describe();
    MainLock lock{cs_main};
    // Blocks 1 to 3 are connected, the stored block has height 4 and the loop adds headers at 5, 6
    // and 7, so headers[0] is the stored block and headers.back() the best header.
    std::vector<CBlockIndex*> headers{stored};
    CBlockHeader header{stored->ToBlockHeader()};
    for (int i = 0; i < 3; ++i) {
        CBlockHeader next{header};
        next.hashPrevBlock = header.GetHash();
        next.nTime += 600;
        test_blockstorage::Mine(next, m_params->GetConsensus());
        CBlockIndex* pindex{nullptr};
        ASSERT_TRUE(node->chainman->AcceptBlockHeader(next, state, &pindex, true)) << state.Describe();
        headers.push_back(pindex);
        header = next;
    }
    Chainstate& cs{node->Current()};
    CBlockIndex* below{cs.m_chain[1]};
    // Height 6, a header whose parent and child are headers too, so that each link and comparison
    // has a neighbour on both sides.
    CBlockIndex* middle{headers[2]};
    ASSERT_EQ(node->chainman->m_best_header, headers.back());
    ASSERT_TRUE(cs.setBlockIndexCandidates.contains(stored));
    node->chainman->CheckBlockIndex();

    // Repair must undo exactly what corrupt did: both act on this process's index, while the death
    // happens in a child.
    struct Case
    {
        const char* name;
        std::function<void()> corrupt;
        std::function<void()> repair;
    };
    // Values from before any damage, for the repairs. The parent is kept as well, because the last
    // case overwrites the one pointer that leads to it.
    const arith_uint256 work{middle->nChainWork};
    const uint32_t status{middle->nStatus};
    const int32_t sequence{middle->nSequenceId};
    CBlockIndex* const parent{middle->pprev};
    const Case cases[] = {
        {"header-only entry in the candidate set", [&] { cs.setBlockIndexCandidates.insert(middle); },
         [&] { cs.setBlockIndexCandidates.erase(middle); }},
        {"stored child of the tip left out of the candidate set",
         [&] { cs.setBlockIndexCandidates.erase(stored); }, [&] { cs.setBlockIndexCandidates.insert(stored); }},
        {"entry below the tip in the candidate set", [&] { cs.setBlockIndexCandidates.insert(below); },
         [&] { cs.setBlockIndexCandidates.erase(below); }},
        {"header-only entry one height off", [&] { ++middle->nHeight; }, [&] { --middle->nHeight; }},
        {"header-only entry with less work than its parent",
         [&] { middle->nChainWork = middle->pprev->nChainWork - 1; }, [&] { middle->nChainWork = work; }},
        {"header-only entry with more work than the best header",
         [&] { middle->nChainWork = headers.back()->nChainWork + 1; }, [&] { middle->nChainWork = work; }},
        {"header-only entry recorded as unlinked",
         [&] {
             // Clang's thread safety analysis looks at a lambda by itself and does not see the
             // lock the test holds; the assertion tells it.
             AssertLockHeld(cs_main);
             node->blockman->m_unlinked_blocks.emplace(middle->pprev, middle);
         },
         [&] {
             AssertLockHeld(cs_main);
             node->blockman->m_unlinked_blocks.clear();
         }},
        {"header-only entry with a transaction count", [&] { middle->nTx = 1; }, [&] { middle->nTx = 0; }},
        {"failed header-only entry above unmarked descendants", [&] { middle->nStatus |= BLOCK_FAILED_VALID; },
         [&] { middle->nStatus = status; }},
        {"header-only entry with undo data", [&] { middle->nStatus |= BLOCK_HAVE_UNDO; },
         [&] { middle->nStatus = status; }},
        {"header-only entry without a skip pointer", [&] { middle->pskip = nullptr; },
         [&] { middle->SetSkipPointer(); }},
        {"header-only entry with the sequence id of a stored block", [&] { middle->nSequenceId = 7; },
         [&] { middle->nSequenceId = sequence; }},
        {"stored entry with a wrong chain transaction count", [&] { ++stored->m_chain_tx_count; },
         [&] { --stored->m_chain_tx_count; }},
        // The best header chain kept from the last check must not hide a
        // link changed since: the entry linked past its parent leaves the
        // parent off the chain, and the entry count no longer adds up.
        {"header-only entry linked past its parent", [&] { middle->pprev = parent->pprev; },
         [&] { middle->pprev = parent; }},
    };
    for (const Case& c : cases) {
        c.corrupt();
        // The pattern must appear in the child's error output, so a crash for some other reason
        // does not count as a caught fault.
        EXPECT_DEATH(node->chainman->CheckBlockIndex(), "Assertion") << c.name;
        c.repair();
        // Back to the consistent index: the next case starts from it.
        node->chainman->CheckBlockIndex();
    }
}

// With a setting above 1 a call picks at random whether to check, so the count is held to a range
// and not to one number.
TEST_F(ChainstateTest, ConsistencyCheckRunsOnASample)
{
    Node node{DataDir(), *m_params, NodeSettings{.check_block_index = 4}};
    int checks{0};
    for (int i = 0; i < 400; ++i)
        checks += node.chainman->ShouldCheckBlockIndex();
    // If one call in four is picked, 400 calls give about 100, with a standard deviation near 9.
    // The limits of 40 and 200 lie far outside that spread, so chance alone will hardly fail the
    // test.
    EXPECT_GT(checks, 40);
    EXPECT_LT(checks, 200);
    // A folder of its own, since the first node is still open on the default one.
    Node every{DataDir("every"), *m_params, NodeSettings{}};
    EXPECT_TRUE(every.chainman->ShouldCheckBlockIndex()) << "regtest checks every time by default";
}

// Damages one undo record on disk and loads the folder at each level; the damage is noticed from
// level 2 on, with a message that names the height, the file and the position.
TEST_F(ChainstateTest, VerificationFindsABadUndoRecordFromLevelTwo)
{
    const CBlockIndex* target{nullptr};
    fs::path undo_file;
    int height{0};
    unsigned int undo_pos{0};
    {
        auto node{MakeLoaded()};
        node->Extend(8);
        MainLock lock{cs_main};
        target = node->Tip()->pprev;
        // The undo file lies beside the block file and has the same number, so its path comes from
        // swapping the file name: file 0 gives rev00000.dat.
        undo_file = node->blockman->BlockFilePathFor(FlatFilePos{target->nFile, target->nDataPos});
        undo_file.replace_filename(fs::path{tinyformat::FormatToString("rev%05u.dat", target->nFile)});
        // Copied out because the entry belongs to the node, which ends with this scope, while the
        // expected message below still needs the values.
        height = target->nHeight;
        undo_pos = target->nUndoPos;
        // Flip a byte inside the undo record of the block below the tip.
        AutoFile file{node->blockman->OpenUndoFile(FlatFilePos{target->nFile, target->nUndoPos}, false)};
        ASSERT_FALSE(file.IsNull());
        std::byte b;
        file.read(std::span{&b, 1});
        // The read moved the position on by one byte; stepping back lets the write land on that
        // same byte.
        file.seek(-1, SEEK_CUR);
        b ^= std::byte{0x01};
        file.write(std::span{&b, 1});
        // Closing writes out what is still buffered, so a failed write may show up only in this
        // result.
        ASSERT_EQ(file.Close(), 0);
    }
    for (int level = 0; level <= 4; ++level) {
        Node node{DataDir(), *m_params};
        const auto [status, message]{node.Load(level)};
        // Levels 0 and 1 do not read undo data, so the load succeeds over the damage.
        if (level < 2) {
            EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << level;
        } else {
            EXPECT_EQ(status, node::ChainstateLoadStatus::FAILED) << level;
            // The text names the record it could not read, and where.
            EXPECT_EQ(
                message.untranslated,
                tinyformat::FormatToString(
                    "Corrupted block database detected: the undo data of the block at height %d cannot be "
                    "read where the block index records it ('%s', at byte %u) (the block files there may "
                    "be an older copy than this node's block index, or damaged; if this node's newer block "
                    "files are in another folder, start on that one with -blocksdir instead)",
                    height, fs::PathToUtf8(undo_file), undo_pos))
                << level;
        }
    }
}

// A cache of one byte has no room for the coins that disconnecting blocks at level 3 needs. An
// ordinary load passes over that level and succeeds; one that asks for the full verification must
// report the shortage.
TEST_F(ChainstateTest, VerificationWithoutCacheRoomSkipsLevelThree)
{
    {
        auto node{MakeLoaded()};
        node->Extend(5);
    }
    for (const bool full : {false, true}) {
        Node node{DataDir(), *m_params, NodeSettings{.coins_cache_bytes = 1}};
        const auto [status, message]{node.Load(4, 0, full)};
        EXPECT_EQ(status,
                  full ? node::ChainstateLoadStatus::CACHE_TOO_SMALL : node::ChainstateLoadStatus::OK);
    }
}

// The second node opens the same folder with parameters that differ in the recycle option, and
// must refuse the coins instead of reading them under the other rules.
TEST_F(ChainstateTest, CoinsOfAnotherRecycleModeAreRefused)
{
    {
        auto node{MakeLoaded()};
        node->Extend(2);
    }
    CChainParams::RegTestOptions other;
    other.recycle = true;
    auto params{CChainParams::MakeRegTest(other)};
    Node node{DataDir(), *params};
    const auto [status, message]{node.Load()};
    EXPECT_EQ(status, node::ChainstateLoadStatus::INCOMPATIBLE_DATA) << message.untranslated;
}

TEST_F(ChainstateTest, LeavesInitialBlockDownloadOnceWithARecentTip)
{
    auto node{MakeLoaded()};
    node->Extend(3);
    EXPECT_TRUE(node->chainman->IsInitialBlockDownloadCached()) << "the test chain's blocks are old";
    // One minute after the tip's own time, which makes the old test block count as recent without
    // mining a new one.
    SetMockTime(std::chrono::seconds{node->Tip()->nTime + 60});
    {
        MainLock lock{cs_main};
        // The tip is recent enough by now, so the import flag is the one thing that still holds
        // the node in the download state.
        node->blockman->m_importing = true;
        node->chainman->UpdateIBDStatus();
        EXPECT_TRUE(node->chainman->IsInitialBlockDownloadCached()) << "not during an import";
        node->blockman->m_importing = false;
        node->chainman->UpdateIBDStatus();
        EXPECT_FALSE(node->chainman->IsInitialBlockDownloadCached());
    }
    // The latch never returns, even with an old tip.
    SetMockTime(std::chrono::seconds{node->Tip()->nTime + 10 * 86400});
    {
        MainLock lock{cs_main};
        node->chainman->UpdateIBDStatus();
        EXPECT_FALSE(node->chainman->IsInitialBlockDownloadCached());
    }
    // Zero switches the mock off and brings the real clock back; the setting is global and would
    // otherwise reach later tests.
    SetMockTime(std::chrono::seconds{0});
}

// Builds three periods of versions with unknown bits during initial download, where nothing may be
// reported, then leaves the download and looks at what the next tip says.
TEST_F(ChainstateTest, UnknownRulesAreReportedOnlyOutsideInitialDownload)
{
    // The heights below are multiples of this period; with another interval the bits would change
    // state elsewhere.
    ASSERT_EQ(m_params->GetConsensus().RetargetInterval(), 144);
    LogCapture log;
    auto node{MakeLoaded()};
    // Bit 1 is signalled by every block of the second period and bit 2 by
    // every block of the third, so after height 431 bit 1 is active and
    // bit 2 locked in. The test chain's old block times keep the node in
    // initial block download meanwhile.
    const auto extend{[&](int32_t version) {
        // The version is part of the hashed header, so the block has to be mined again after the
        // change.
        CBlock block{node->Make(*node->Tip())};
        block.nVersion = version;
        test_blockstorage::Mine(block, m_params->GetConsensus());
        BlockValidationState state;
        CBlockIndex* pindex{node->Accept(block, state)};
        ASSERT_NE(pindex, nullptr) << state.Describe();
        ASSERT_TRUE(node->ConnectTip(pindex));
    }};
    for (int height = 1; height <= 431; ++height) {
        int32_t version{VERSIONBITS_TOP_BITS};
        // Bit 1 is signalled from 144 to 287, is locked in from 288 and active from 432. Bit 2 is
        // signalled from 288 to 431 and so is just locked in at 432, the height of the next block.
        if (height >= 144 && height < 288) version |= 1 << 1;
        if (height >= 288) version |= 1 << 2;
        // An ASSERT inside the lambda returns from the lambda alone; this wrapper makes the test
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(extend(version));
    }
    ASSERT_TRUE(node->chainman->IsInitialBlockDownloadCached());
    EXPECT_TRUE(node->notifications.raised.empty());
    EXPECT_FALSE(HasLineContaining(log.Lines(), " warning='"));
    {
        MainLock lock{cs_main};
        // The second value of each pair tells an active bit (true) from one that is locked in
        // (false).
        EXPECT_EQ(node->chainman->m_versionbitscache.UnknownBitActivations(node->Tip(), *m_params),
                  (std::vector<std::pair<int, bool>>{{1, true}, {2, false}}));
    }

    // Out of the download, the next tip raises the active bit and names the
    // locked-in one in its tip line.
    SetMockTime(std::chrono::seconds{node->Tip()->nTime + 60});
    {
        MainLock lock{cs_main};
        node->chainman->UpdateIBDStatus();
    }
    ASSERT_FALSE(node->chainman->IsInitialBlockDownloadCached());
    // Drops the lines of the 431 blocks before, so what is searched below comes from the next
    // block.
    log.Clear();
    // Block 432 signals no unknown bit itself, so the warnings come from the periods before it.
    ASSERT_NO_FATAL_FAILURE(extend(VERSIONBITS_TOP_BITS));
    EXPECT_EQ(node->notifications.raised, std::vector{kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED});
    EXPECT_EQ(node->notifications.raised_messages,
              std::vector<std::string>{"Unknown new rules activated (versionbit 1)"});
    const std::string tip_line{"UpdateTip: new best=" + node->Tip()->GetBlockHash().HexText() +
                               " height=432 "};
    const auto lines{log.Lines()};
    const auto line{
        std::ranges::find_if(lines, [&](const std::string& l) { return l.find(tip_line) != l.npos; })};
    ASSERT_NE(line, lines.end());
    // The match starts at the warning field and runs to the line's end, so it also proves that bit
    // 1 is not listed there: the active bit goes to the notification instead.
    EXPECT_TRUE(line->ends_with(" warning='Unknown new rules activated (versionbit 2)'\n")) << *line;
    SetMockTime(std::chrono::seconds{0});
}

TEST_F(ChainstateTest, HeaderTipReportsAndPresyncRateLimit)
{
    auto node{MakeLoaded()};
    node->Extend(1);
    // Extending the chain may have reported header tips already; the counts below are to start
    // from none.
    node->notifications.header_tips.clear();
    // A batch of three headers moves the best header once per batch.
    std::vector<CBlockHeader> headers;
    {
        MainLock lock{cs_main};
        // The first header stands on the tip at height 1, so the batch covers heights 2, 3 and 4.
        CBlockHeader prev{node->Make(*node->Tip()).GetBlockHeader()};
        headers.push_back(prev);
        for (int i = 0; i < 2; ++i) {
            CBlockHeader h{prev};
            h.hashPrevBlock = prev.GetHash();
            h.nTime += 600;
            test_blockstorage::Mine(h, m_params->GetConsensus());
            headers.push_back(h);
            prev = h;
        }
    }
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    ASSERT_TRUE(node->chainman->ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(last->nHeight, 4);
    // One report for the last height, not one each for 2, 3 and 4.
    EXPECT_EQ(node->notifications.header_tips, std::vector<int64_t>{4});
    ASSERT_TRUE(node->chainman->ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(node->notifications.header_tips.size(), 1u) << "nothing new to report";

    // Presync reports: at most one per 250 ms (regtest's minimum work is
    // zero, so the best header already has enough: nothing is reported).
    MockableSteadyClock::SetMockTime(std::chrono::milliseconds{10000});
    node->chainman->ReportHeadersPresync(100, 0);
    EXPECT_EQ(node->notifications.header_tips.size(), 1u);
    // The steady clock has a mock of its own, apart from the one that SetMockTime sets, and needs
    // its own reset.
    MockableSteadyClock::ResetMockTime();
}

// A locator lists block hashes, and those the node does not know are passed over. If none is known
// the answer is the genesis block, not null; in the second case the unknown first hash is skipped
// and the block at height 3 is found.
TEST_F(ChainstateTest, LocatorForkPoint)
{
    auto node{MakeLoaded()};
    node->Extend(5);
    MainLock lock{cs_main};
    const Chainstate& cs{node->Current()};
    EXPECT_EQ(cs.FindLocatorForkPoint(CBlockLocator{{uint256{1}, uint256{2}}}), cs.m_chain.Genesis());
    EXPECT_EQ(cs.FindLocatorForkPoint(CBlockLocator{{uint256{1}, cs.m_chain[3]->GetBlockHash()}}),
              cs.m_chain[3]);
}

} // namespace
