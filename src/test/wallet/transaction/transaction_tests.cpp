/*
 * Exercises a wallet transaction from three sides: how its state is stored and read back, which of
 * several witness variants it serves, and what happens to both when it is updated or checked
 * against the chain. Variants share one txid and sit in a map keyed by wtxid; the tests often add
 * to that map directly, and the served choice then moves only when RecomputeCanonical, Update or
 * RefreshBlockState runs. The update tests write through a WalletBatch into a SQLite file and
 * count records. The refresh tests build small block trees and compare asking the chain per
 * transaction with sharing kept answers.
 */
#include <wallet/transaction/transaction.h>

#include <common/policy/policy.h>
#include <consensus/rules/validation.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_storage.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/transaction/block_answers.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <ios>
#include <span>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

/** GetTx serves the variant that the variant map holds under the canonical
 *  wtxid, and IsCoinBase answers for that variant, after any change of the
 *  canonical choice. */
void ExpectCanonicalServed(const CWalletTx& wtx)
{
    // Stops the helper before at() could throw on a missing entry. ASSERT returns from this helper
    // alone, so the calling test goes on after a failure here.
    ASSERT_TRUE(wtx.m_txs.contains(wtx.GetWitnessHash()));
    const CTransactionRef& stored = wtx.m_txs.at(wtx.GetWitnessHash());
    // Compares the references and not the contents: an equal transaction held in another object
    // would fail.
    EXPECT_EQ(wtx.GetTx(), stored);
    EXPECT_EQ(wtx.GetHash(), stored->GetHash());
    EXPECT_EQ(wtx.IsCoinBase(), stored->IsCoinBase());
}

TEST(TxStateEncoding, StoredPairsAndBack)
{
    const uint256 block = Filled(0xab);
    struct Case
    {
        TxState state;
        uint256 hash;
        int32_t index;
        // Index of the alternative expected after reading, which can differ from that of state. A
        // mempool state is stored as the zero hash with index 0, the same pair as a plain inactive
        // one, so it comes back as inactive, index 3.
        size_t read_kind;
    };
    // The pair is decoded by hash first: zero with 0 is inactive, one with -1 is abandoned,
    // another hash with an index from 0 up is confirmed and with -1 is conflicted. What fits none
    // of these stays unrecognized, such as zero with 5, one with 0, or a block with -7, and keeps
    // its pair so that rewriting the record loses nothing.
    const std::vector<Case> cases{
        {TxStateConfirmed{block, 200, 3}, block, 3, 0},
        {TxStateInMempool{}, uint256::ZERO, 0, 3},
        {TxStateBlockConflicted{block, 17}, block, -1, 2},
        {TxStateInactive{false}, uint256::ZERO, 0, 3},
        {TxStateInactive{true}, uint256::ONE, -1, 3},
        {TxStateUnrecognized{uint256::ZERO, 5}, uint256::ZERO, 5, 4},
        {TxStateUnrecognized{block, -7}, block, -7, 4},
        {TxStateUnrecognized{uint256::ONE, 0}, uint256::ONE, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TxStateText(c.state));
        EXPECT_EQ(TxStateSerializedBlockHash(c.state), c.hash);
        EXPECT_EQ(TxStateSerializedIndex(c.state), c.index);
        const TxState back = TxStateFromSerialized(c.hash, c.index);
        EXPECT_EQ(back.index(), c.read_kind);
        // Whatever was read is written back as the same pair.
        EXPECT_EQ(TxStateSerializedBlockHash(back), c.hash);
        EXPECT_EQ(TxStateSerializedIndex(back), c.index);
    }
    // The pair has no room for a height, so the 17 or 200 of the cases above is lost in storage. A
    // state just read has height -1 until RefreshBlockState takes the height from the chain.
    const TxState conflicted = TxStateFromSerialized(block, -1);
    EXPECT_EQ(std::get<TxStateBlockConflicted>(conflicted).conflicting_block_height, -1);
    const TxState confirmed = TxStateFromSerialized(block, 4);
    EXPECT_EQ(std::get<TxStateConfirmed>(confirmed).confirmed_block_height, -1);
    EXPECT_EQ(std::get<TxStateConfirmed>(confirmed).position_in_block, 4);
    EXPECT_TRUE(std::get<TxStateInactive>(TxStateFromSerialized(uint256::ONE, -1)).abandoned);
}

// The text shows the height, which the stored pair lacks, so two states with equal pairs can still
// differ in their text.
TEST(TxStateEncoding, Texts)
{
    const uint256 block = Filled(0x01);
    const std::string hex = block.ToReversedHex();
    EXPECT_EQ(TxStateText(TxStateConfirmed{block, 7, 2}), "Confirmed (block=" + hex + ", height=7, index=2)");
    EXPECT_EQ(TxStateText(TxStateInMempool{}), "InMempool");
    EXPECT_EQ(TxStateText(TxStateBlockConflicted{block, 9}), "BlockConflicted (block=" + hex + ", height=9)");
    EXPECT_EQ(TxStateText(TxStateInactive{true}), "Inactive (abandoned=1)");
    EXPECT_EQ(TxStateText(TxStateUnrecognized{block, -4}), "Unrecognized (block=" + hex + ", index=-4)");
}

TEST(WalletTxCanonical, VariantChoice)
{
    const auto bare = VariantTx({});
    const auto small = VariantTx({{0x01}});
    const auto heavy = VariantTx({std::vector<unsigned char>(200, 0x02)});
    const auto other_small = VariantTx({{0x03}});
    // Preconditions of the choices below: the witness is not part of the txid, so all four are
    // variants of one transaction, and the two small ones must weigh the same or the tie would
    // never be reached.
    ASSERT_EQ(bare->GetHash(), heavy->GetHash());
    ASSERT_EQ(TransactionWeight(*small), TransactionWeight(*other_small));

    // A variant with witness data wins over one without, even when heavier.
    CWalletTx wtx{bare, TxStateInactive{}};
    // The constructor has already put bare into the map. Adding a second entry does not move the
    // choice by itself; RecomputeCanonical has to follow.
    wtx.m_txs.emplace(heavy->GetWitnessHash(), heavy);
    wtx.RecomputeCanonical();
    EXPECT_EQ(wtx.GetWitnessHash(), heavy->GetWitnessHash());
    ExpectCanonicalServed(wtx);

    // Among witness variants the lighter one wins.
    wtx.m_txs.emplace(small->GetWitnessHash(), small);
    wtx.RecomputeCanonical();
    EXPECT_EQ(wtx.GetWitnessHash(), small->GetWitnessHash());
    ExpectCanonicalServed(wtx);

    // Equal weights: the smaller wtxid in byte order.
    wtx.m_txs.emplace(other_small->GetWitnessHash(), other_small);
    wtx.RecomputeCanonical();
    // Which of the two has the smaller wtxid depends on their hashes, so the expected winner is
    // computed here and not written down.
    const Wtxid smaller = std::min(small->GetWitnessHash(), other_small->GetWitnessHash());
    EXPECT_EQ(wtx.GetWitnessHash(), smaller);
    EXPECT_EQ(wtx.GetHash(), bare->GetHash());
    ExpectCanonicalServed(wtx);

    // A copy serves its own variant map's entry, and keeps doing so when the
    // original's choice changes afterwards.
    CWalletTx copy{wtx};
    ExpectCanonicalServed(copy);
    // Starts with bare as its one variant, so a choice left over from before the assignment would
    // show up as a mismatch with the new map.
    CWalletTx assigned{bare, TxStateInactive{}};
    assigned = wtx;
    ExpectCanonicalServed(assigned);
    // Removes the very variant being served. Until RecomputeCanonical runs, the choice names an
    // entry that is gone from the map, so the two calls belong together. The other small variant
    // wins next, while the copy, with a map of its own, stays with the erased one.
    wtx.m_txs.erase(smaller);
    wtx.RecomputeCanonical();
    ExpectCanonicalServed(wtx);
    EXPECT_NE(wtx.GetWitnessHash(), copy.GetWitnessHash());
    EXPECT_EQ(copy.GetWitnessHash(), smaller);
    ExpectCanonicalServed(copy);
}

TEST(WalletTxCanonical, CoinbaseAnswerFollowsTheTransaction)
{
    CMutableTransaction coinbase;
    // A coinbase has exactly one input, and that input has the null outpoint that a default
    // COutPoint gives.
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << OP_1);
    coinbase.vout.emplace_back(100, CScript{});
    const CWalletTx mined{MakeTransactionRef(coinbase), TxStateInactive{}};
    EXPECT_TRUE(mined.IsCoinBase());
    ExpectCanonicalServed(mined);

    // An input that names a real outpoint is no coinbase, nor are two inputs.
    CMutableTransaction spend{coinbase};
    spend.vin[0].prevout = COutPoint{Txid::FromUint256(Filled(0x21)), 0};
    EXPECT_FALSE(CWalletTx(MakeTransactionRef(spend), TxStateInactive{}).IsCoinBase());
    // Both inputs have the null outpoint here, so the number of inputs alone decides.
    CMutableTransaction two{coinbase};
    two.vin.emplace_back(COutPoint{}, CScript{} << OP_2);
    EXPECT_FALSE(CWalletTx(MakeTransactionRef(two), TxStateInactive{}).IsCoinBase());
}

TEST(WalletTxCanonical, BasicsOfAFreshTransaction)
{
    const auto tx = VariantTx({{0x01}});
    CWalletTx wtx{tx, TxStateInMempool{}};
    // Position -1 stands for a transaction that has not been given a place in the wallet's order.
    EXPECT_EQ(wtx.m_order_pos, -1);
    EXPECT_TRUE(wtx.m_cache_empty);
    EXPECT_FALSE(wtx.m_change_cached);
    EXPECT_TRUE(wtx.InMempool());
    EXPECT_FALSE(wtx.IsCoinBase());
    // The received time answers as long as no smart time is set; once there is one, it takes
    // precedence, hence 500 and then 700.
    wtx.m_time_received = 500;
    EXPECT_EQ(wtx.GetEffectiveTime(), 500u);
    wtx.m_time_smart = 700;
    EXPECT_EQ(wtx.GetEffectiveTime(), 700u);

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << OP_1);
    coinbase.vout.emplace_back(100, CScript{});
    EXPECT_TRUE(CWalletTx(MakeTransactionRef(coinbase), TxStateInactive{}).IsCoinBase());

    // Each cache is filled by hand first, since on a fresh object the checks after the
    // invalidation would hold even if it did nothing.
    wtx.m_cached_amounts[CWalletTx::Credit].Set(false, 10);
    wtx.m_cache_empty = false;
    wtx.m_change_cached = true;
    wtx.m_spends_own_outputs = true;
    wtx.InvalidateCachedAmounts();
    EXPECT_FALSE(wtx.m_cached_amounts[CWalletTx::Credit].IsCached(false));
    EXPECT_TRUE(wtx.m_cache_empty);
    EXPECT_FALSE(wtx.m_change_cached);
    // This member has three states: after invalidation it must be unset, meaning not yet computed,
    // and not false, which would be an answer.
    EXPECT_FALSE(wtx.m_spends_own_outputs.has_value());
}

TEST(WalletTxCanonical, MatchesIgnoringSignatures)
{
    const auto a = VariantTx({{0x01}});
    const auto b = VariantTx({{0x09, 0x09}});
    CMutableTransaction signed_differently{*a};
    // A scriptSig is part of the txid, so this transaction has another txid than a and must still
    // match. The comparison therefore cannot rest on txids, unlike the one for b, which differs in
    // its witness alone.
    signed_differently.vin[0].scriptSig = CScript{} << OP_1;
    CMutableTransaction other_sequence{*a};
    other_sequence.vin[0].nSequence = 5;
    CMutableTransaction other_output{*a};
    other_output.vout[0].nValue += 1;
    const CWalletTx base{a, TxStateInactive{}};
    EXPECT_TRUE(base.MatchesIgnoringSignatures(CWalletTx{b, TxStateInactive{}}));
    EXPECT_TRUE(
        base.MatchesIgnoringSignatures(CWalletTx{MakeTransactionRef(signed_differently), TxStateInactive{}}));
    // Sequence numbers and output amounts are part of what the transaction does, so a change of 1
    // in an amount is already a mismatch.
    EXPECT_FALSE(
        base.MatchesIgnoringSignatures(CWalletTx{MakeTransactionRef(other_sequence), TxStateInactive{}}));
    EXPECT_FALSE(
        base.MatchesIgnoringSignatures(CWalletTx{MakeTransactionRef(other_output), TxStateInactive{}}));
    EXPECT_FALSE(base.MatchesIgnoringSignatures(CWalletTx{VariantTx({}, 1, 1, 9), TxStateInactive{}}));
}

/** Updates against a real SQLite wallet file. */
class WalletTxUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        // The wrapper hands writes on to the real database until a test sets fail_writes.
        m_db = std::make_unique<WriteFailingDatabase>(
            std::make_unique<SQLiteDatabase>(m_dir.Path(), m_dir.Path() / "wallet.dat", DatabaseOptions{}));
    }
    int Count(const std::string& type) { return CountRecords(*m_db, type); }

    // Declared before m_db, so it is destroyed after it: the database is closed while its
    // directory object still exists.
    TempLogDir m_dir;
    // Held by its concrete type, because the tests need to reach fail_writes.
    std::unique_ptr<WriteFailingDatabase> m_db;
};

TEST_F(WalletTxUpdate, SameStateWritesOnlyWhenForced)
{
    const auto tx = VariantTx({{0x01}});
    CWalletTx wtx{tx, TxStateInactive{}};
    WalletBatch batch{*m_db};
    // Same variant and same state: there is nothing to store, and the result false says so. The
    // last argument forces the write of the tx record regardless.
    EXPECT_FALSE(wtx.Update(tx, TxStateInactive{}, batch, false));
    EXPECT_EQ(Count("tx"), 0);
    EXPECT_TRUE(wtx.Update(tx, TxStateInactive{}, batch, true));
    EXPECT_EQ(Count("tx"), 1);
    // The variant was known from the constructor, so even the forced update writes no variant
    // record.
    EXPECT_EQ(Count("wtxvariant"), 0);

    // A confirmed transaction with the same block is rewritten only when forced.
    const uint256 block = Filled(0x44);
    CWalletTx confirmed{tx, TxStateConfirmed{block, 10, 1}};
    // Heights 10 and 12 differ, yet block and index are the same, so this counts as the same
    // state: nothing is written and the object keeps 10.
    EXPECT_FALSE(confirmed.Update(tx, TxStateConfirmed{block, 12, 1}, batch, false));
    EXPECT_EQ(confirmed.state<TxStateConfirmed>()->confirmed_block_height, 10);
    EXPECT_TRUE(confirmed.Update(tx, TxStateConfirmed{block, 12, 1}, batch, true));
}

TEST_F(WalletTxUpdate, OtherTxidChangesNothing)
{
    const auto tx = VariantTx({{0x01}});
    CWalletTx wtx{tx, TxStateInactive{}};
    WalletBatch batch{*m_db};
    // The force flag does not get past the txid check. State, variant map and file all stay as
    // they were, though a new state was passed along.
    EXPECT_FALSE(wtx.Update(VariantTx({{0x01}}, 2), TxStateInMempool{}, batch, true));
    EXPECT_TRUE(wtx.isInactive());
    EXPECT_EQ(wtx.m_txs.size(), 1u);
    EXPECT_TRUE(AllRecords(*m_db).empty());
}

TEST_F(WalletTxUpdate, MinedVariantBecomesCanonical)
{
    const auto light = VariantTx({{0x01}});
    // Much heavier than light, so by weight it would lose; being the variant in the block is what
    // makes it canonical.
    const auto mined = VariantTx({std::vector<unsigned char>(300, 0x07)});
    CWalletTx wtx{light, TxStateInMempool{}};
    WalletBatch batch{*m_db};
    EXPECT_TRUE(wtx.Update(mined, TxStateConfirmed{Filled(0x55), 3, 1}, batch, false));
    EXPECT_EQ(wtx.GetWitnessHash(), mined->GetWitnessHash());
    ExpectCanonicalServed(wtx);
    // One and not two: light came in through the constructor, and Update writes a variant record
    // just for the variant that is new to the map.
    EXPECT_EQ(Count("wtxvariant"), 1);
    EXPECT_EQ(Count("tx"), 1);

    // A known variant in a same-kind state with a different canonical choice
    // rewrites the record: back to inactive, the lighter variant wins.
    EXPECT_TRUE(wtx.Update(light, TxStateInactive{}, batch, false));
    EXPECT_EQ(wtx.GetWitnessHash(), light->GetWitnessHash());
    // light was already in the map, so coming back to it adds no entry.
    EXPECT_EQ(wtx.m_txs.size(), 2u);
    ExpectCanonicalServed(wtx);
}

TEST_F(WalletTxUpdate, NewUnconfirmedVariantRecomputes)
{
    const auto heavy = VariantTx({std::vector<unsigned char>(300, 0x07)});
    const auto light = VariantTx({{0x01}});
    CWalletTx wtx{heavy, TxStateInMempool{}};
    WalletBatch batch{*m_db};
    EXPECT_TRUE(wtx.Update(light, TxStateInMempool{}, batch, false));
    EXPECT_EQ(wtx.GetWitnessHash(), light->GetWitnessHash());
    // The state did not change, but the canonical variant did, and that alone makes the tx record
    // due.
    EXPECT_EQ(Count("tx"), 1);
    ExpectCanonicalServed(wtx);
    // A heavier new variant leaves the canonical one: only its variant record.
    const auto heavier = VariantTx({std::vector<unsigned char>(400, 0x08)});
    // Returns true although the choice and the state stay the same, because a variant record was
    // written.
    EXPECT_TRUE(wtx.Update(heavier, TxStateInMempool{}, batch, false));
    EXPECT_EQ(wtx.GetWitnessHash(), light->GetWitnessHash());
    // One record each for light and heavier; heavy has none, as it was there from construction.
    EXPECT_EQ(Count("wtxvariant"), 2);
}

TEST_F(WalletTxUpdate, FailedWritesThrowAndKeepTheVariant)
{
    const auto light = VariantTx({{0x01}});
    const auto other = VariantTx({{0x02, 0x02}});
    CWalletTx wtx{light, TxStateInMempool{}};
    WalletBatch batch{*m_db};
    m_db->fail_writes = true;
    try {
        // The new variant is heavier than light, so the choice stays and its variant record is
        // what is due, which the message below confirms.
        wtx.Update(other, TxStateInMempool{}, batch, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("Unable to write wtxvariant record"), std::string::npos);
    }
    // The variant enters the map before its record is written, and the exception does not take it
    // out again. After a failed write, memory is ahead of the file: two variants here, no records
    // there.
    EXPECT_EQ(wtx.m_txs.size(), 2u);
    EXPECT_EQ(Count("tx"), 0);
    try {
        // light is known and the state unchanged, so no variant write comes first, and the forced
        // update reaches the failing write of the tx record.
        wtx.Update(light, TxStateInMempool{}, batch, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("Unable to write tx record"), std::string::npos);
    }
}

TEST(WalletTxRefresh, BlockOutsideTheActiveChainMakesItInactive)
{
    test_chainiface::InterfaceNode node;
    node.Extend(3);
    const uint256 tip = node.Tip()->GetBlockHash();
    const auto light = VariantTx({{0x01}});
    const auto heavy = VariantTx({std::vector<unsigned char>(300, 0x07)});

    // Height -1 is what a state read from storage carries; the refresh has to replace it with 3,
    // the tip's height after extending by three blocks.
    CWalletTx confirmed{heavy, TxStateConfirmed{tip, -1, 1}};
    confirmed.m_txs.emplace(light->GetWitnessHash(), light);
    confirmed.RefreshBlockState(node.Chain());
    ASSERT_TRUE(confirmed.isConfirmed());
    EXPECT_EQ(confirmed.state<TxStateConfirmed>()->confirmed_block_height, 3);
    // The mined variant stays while confirmed.
    EXPECT_EQ(confirmed.GetWitnessHash(), heavy->GetWitnessHash());

    // A sibling of the tip is known but not active; an unknown block likewise.
    const CBlockIndex* stale = node.Mine(*node.Tip()->pprev, 1);
    // The sibling has the same height as the tip and must not have replaced it, or the loop would
    // test an active block.
    ASSERT_NE(node.Tip()->GetBlockHash(), stale->GetBlockHash());
    for (const uint256& hash : {stale->GetBlockHash(), Filled(0x99)}) {
        CWalletTx wtx{heavy, TxStateConfirmed{hash, -1, 1}};
        wtx.m_txs.emplace(light->GetWitnessHash(), light);
        wtx.RefreshBlockState(node.Chain());
        EXPECT_TRUE(wtx.isInactive());
        EXPECT_FALSE(wtx.isAbandoned());
        // Once the block is gone, the mined variant loses its precedence and the refresh chooses
        // again by weight, so light takes over without a call to RecomputeCanonical here.
        EXPECT_EQ(wtx.GetWitnessHash(), light->GetWitnessHash());
        ExpectCanonicalServed(wtx);
    }
    CWalletTx conflicted{heavy, TxStateBlockConflicted{tip, -1}};
    conflicted.RefreshBlockState(node.Chain());
    ASSERT_TRUE(conflicted.isBlockConflicted());
    EXPECT_EQ(conflicted.state<TxStateBlockConflicted>()->conflicting_block_height, 3);
}

/** One transaction's state after a refresh: its kind, block and height as
 *  stored, and the canonical variant. */
std::tuple<int, uint256, int, Wtxid> RefreshedState(const CWalletTx& wtx)
{
    // A mempool state and a plain inactive one give the same tuple, since both are stored as the
    // zero hash with index 0 and have no height. A test that must tell them apart needs a further
    // check.
    return {TxStateSerializedIndex(wtx.m_state), TxStateSerializedBlockHash(wtx.m_state),
            wtx.isConfirmed() ? wtx.state<TxStateConfirmed>()->confirmed_block_height
            : wtx.isBlockConflicted() ? wtx.state<TxStateBlockConflicted>()->conflicting_block_height
                                      : -1,
            wtx.GetWitnessHash()};
}

TEST(WalletTxRefresh, KeptAnswersGiveThePerTransactionResults)
{
    test_chainiface::InterfaceNode node;
    node.Extend(4);
    CBlockIndex* const old_tip = node.Tip();
    // Two blocks below the old tip at height 4, hence height 2.
    const uint256 deep = old_tip->pprev->pprev->GetBlockHash();
    // A branch from below the tip that overtakes it: the old tip is
    // reorged out, and a sibling of the new tip is known but inactive.
    CBlockIndex* const new_tip = node.Branch(old_tip->pprev, 2, /*extra=*/1);
    // The branch starts at height 3 and adds two blocks, so its tip at height 5 has more work than
    // the old tip at 4 and the node switches over.
    ASSERT_EQ(node.Tip(), new_tip);
    const CBlockIndex* const stale = node.Mine(*new_tip->pprev, /*extra=*/2);
    ASSERT_EQ(node.Tip(), new_tip);
    const auto light = VariantTx({{0x01}});
    const auto heavy = VariantTx({std::vector<unsigned char>(300, 0x07)});

    // Several stored heights are wrong on purpose, such as 0 for the block at height 2, so that a
    // refresh which merely keeps them is noticed.
    const std::vector<TxState> states{
        TxStateConfirmed{new_tip->GetBlockHash(), -1, 1},
        TxStateConfirmed{deep, 0, 2},
        TxStateConfirmed{old_tip->GetBlockHash(), 4, 0},
        TxStateConfirmed{stale->GetBlockHash(), 5, 3},
        TxStateConfirmed{Filled(0x99), 7, 0},
        TxStateBlockConflicted{new_tip->GetBlockHash(), -1},
        TxStateBlockConflicted{old_tip->GetBlockHash(), 4},
        TxStateInMempool{},
        TxStateInactive{.abandoned = true},
    };
    // Shared by all states and both rounds. Even in the first round the conflicted states name
    // blocks that confirmed ones have already asked about.
    BlockAnswers answers;
    // Each state twice, so the second of each block comes from the answers.
    for (int round = 0; round < 2; ++round) {
        for (const TxState& state : states) {
            SCOPED_TRACE(TxStateSerializedIndex(state));
            CWalletTx alone{heavy, state};
            // With light in the map but heavy still served, a transaction that turns inactive also
            // changes its variant, which makes the two results easier to tell apart.
            alone.m_txs.emplace(light->GetWitnessHash(), light);
            CWalletTx kept{heavy, state};
            kept.m_txs.emplace(light->GetWitnessHash(), light);
            alone.RefreshBlockState(node.Chain());
            kept.RefreshBlockState(node.Chain(), &answers);
            EXPECT_EQ(RefreshedState(kept), RefreshedState(alone));
            ExpectCanonicalServed(kept);
        }
    }
    // The reorged-out and the unknown block both leave the state inactive,
    // and the active ones take the chain's heights.
    CWalletTx reorged{heavy, TxStateConfirmed{old_tip->GetBlockHash(), 4, 0}};
    reorged.RefreshBlockState(node.Chain(), &answers);
    EXPECT_TRUE(reorged.isInactive());
    CWalletTx in_deep{heavy, TxStateConfirmed{deep, 0, 2}};
    in_deep.RefreshBlockState(node.Chain(), &answers);
    ASSERT_TRUE(in_deep.isConfirmed());
    EXPECT_EQ(in_deep.state<TxStateConfirmed>()->confirmed_block_height, 2);
}

TEST(WalletTxRefresh, SaysWhetherTheChainWentPastTheBlockOrHasNotReachedIt)
{
    // A node that restarts behind its wallet knows the wallet's newest
    // blocks not at all, or by their headers only: the refresh tells those
    // apart from blocks the active chain holds another block in place of.
    test_chainiface::InterfaceNode node;
    CBlockIndex* const old_tip = node.Extend(3);
    CBlockIndex* const tip = node.Branch(old_tip->pprev, 2, /*extra=*/1);
    // The old tip had height 3; the branch leaves at height 2 and adds two blocks. Case "reorged
    // out" thus lies below the tip and "sibling of the tip" level with it.
    ASSERT_EQ(tip->nHeight, 4);
    const CBlockIndex* const sibling = node.Mine(*tip->pprev, /*extra=*/2);
    ASSERT_EQ(node.Tip(), tip);
    const CBlock above{node.TestNode().Make(*tip)};
    {
        BlockValidationState state;
        const CBlockHeader header{above.GetBlockHeader()};
        // Passes on the header without the block. The node then has an index entry for height 5
        // while its tip stays at 4, which the two checks below make sure of.
        ASSERT_TRUE(node.Context().chainman->ProcessNewBlockHeaders(std::span{&header, 1}, true, state));
    }
    ASSERT_NE(node.Lookup(above.GetHash()), nullptr);
    ASSERT_EQ(node.Tip(), tip);

    struct Case
    {
        const char* name;
        TxState state;
        // LeftActiveChain and NotReached both end in an inactive transaction, so the returned
        // value is what tells them apart. Kept does not mean active either: an abandoned
        // transaction is kept and inactive.
        BlockStateRefresh refresh;
        bool inactive;
    };
    // A known block at or below the tip's height has been passed by the chain, as with heights 3
    // and 4 here. A block above the tip, or one the node has never heard of, has not been reached.
    // The same split applies to confirmed and conflicted states.
    const std::vector<Case> cases{
        {"in the tip", TxStateConfirmed{tip->GetBlockHash(), -1, 1}, BlockStateRefresh::Kept, false},
        {"reorged out", TxStateConfirmed{old_tip->GetBlockHash(), 3, 0}, BlockStateRefresh::LeftActiveChain,
         true},
        {"sibling of the tip", TxStateConfirmed{sibling->GetBlockHash(), 4, 0},
         BlockStateRefresh::LeftActiveChain, true},
        {"header above the tip", TxStateConfirmed{above.GetHash(), -1, 0}, BlockStateRefresh::NotReached,
         true},
        {"unknown block", TxStateConfirmed{Filled(0x99), -1, 0}, BlockStateRefresh::NotReached, true},
        {"conflicted by an unknown block", TxStateBlockConflicted{Filled(0x98), -1},
         BlockStateRefresh::NotReached, true},
        {"conflicted by a sibling", TxStateBlockConflicted{sibling->GetBlockHash(), 4},
         BlockStateRefresh::LeftActiveChain, true},
        {"in the mempool", TxStateInMempool{}, BlockStateRefresh::Kept, false},
        {"abandoned", TxStateInactive{.abandoned = true}, BlockStateRefresh::Kept, true},
    };
    const auto light = VariantTx({{0x01}});
    BlockAnswers answers;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A refresh rewrites the state, so each call needs a fresh object; a second refresh of
            // the same one would start from the result of the first.
            CWalletTx alone{light, c.state};
            CWalletTx kept{light, c.state};
            EXPECT_EQ(alone.RefreshBlockState(node.Chain()), c.refresh);
            // In the second round the kept answer must still separate not reached from left, so it
            // has to hold more than whether the block is active.
            EXPECT_EQ(kept.RefreshBlockState(node.Chain(), &answers), c.refresh);
            EXPECT_EQ(alone.isInactive(), c.inactive);
            EXPECT_EQ(RefreshedState(kept), RefreshedState(alone));
        }
    }
}

TEST(WalletTxRefresh, AnswersAreTheFirstTheChainGave)
{
    test_chainiface::InterfaceNode node;
    CBlockIndex* const tip = node.Extend(2);
    BlockAnswers answers;
    // The first lookup of a block asks the chain and keeps what it said.
    const BlockAnswers::Answer before = answers.Lookup(node.Chain(), tip->GetBlockHash());
    EXPECT_TRUE(before.in_active_chain);
    EXPECT_EQ(before.height, 2);
    // The block leaves the active chain: asking anew says so, the kept
    // answer (the chain is asked once per block) does not.
    node.Branch(tip->pprev, 2, /*extra=*/1);
    ASSERT_NE(node.Tip(), tip);
    // Ask goes to the chain directly, past anything kept, and so sees the reorganization.
    EXPECT_FALSE(BlockAnswers::Ask(node.Chain(), tip->GetBlockHash()).in_active_chain);
    // Kept answers are not renewed when the chain moves, so one BlockAnswers suits a single pass
    // over transactions while the chain stands still, and a later pass needs a new one.
    EXPECT_TRUE(answers.Lookup(node.Chain(), tip->GetBlockHash()).in_active_chain);
    // A block the chain does not know gives an ordinary answer, not an error.
    EXPECT_FALSE(answers.Lookup(node.Chain(), Filled(0x42)).in_active_chain);
}

} // namespace
