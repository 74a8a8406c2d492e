/*
 * Checks that a wallet keeps its transactions consistent when they conflict, are abandoned,
 * replaced, malleated or removed, and that it records where their inputs were confirmed. The first
 * group of tests builds small spend chains over a chain whose tip is at height 20, calls the
 * wallet directly, and compares the transaction in memory with its stored record and with the
 * notifications collected in m_notified. The last two tests run once for each kind of network on a
 * chain of 110 blocks, and expect input origins only on the recycling kind. Each test holds the
 * wallet mutex while it works on references to the wallet's own transactions.
 */
#include <wallet/wallet/wallet.h>

#include <test/fixtures/block_builders.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_tx_builders.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// Within a test, each ForeignOutpoint number stands for one external coin. Two transactions
// therefore conflict only where a test gives them the same outpoint, so a new transaction needs a
// number that its test does not use yet.
class WalletConflicts : public TipWalletTest
{
protected:
    /** Inserts a transaction and writes its record, as an added one has. */
    CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        // Insert alone leaves the database untouched. Without the write below, the checks that
        // look a transaction up with StoredTxs(...).at() would throw instead of comparing states.
        CWalletTx& wtx = m_wallet.Insert(tx, state);
        WalletBatch batch{Wallet().Database()};
        EXPECT_TRUE(batch.WriteTxWithVariants(wtx));
        return wtx;
    }
    /** A chain parent -> child -> grandchild of inactive wallet
     *  transactions over one external input. */
    std::vector<CWalletTx*> Family(uint8_t seed)
    {
        // Each member spends output 0 of the one before it, and the amounts fall from 50000 to
        // 40000 to 30000. The parent must be added first, because its txid is part of the child's
        // input, and likewise for the grandchild.
        CWalletTx& parent =
            Add(TxSpending({ForeignOutpoint(seed)}, {{m_wallet.Script(0), 50000}}), TxStateInactive{});
        CWalletTx& child =
            Add(TxSpending({{parent.GetHash(), 0}}, {{m_wallet.Script(1), 40000}}), TxStateInactive{});
        CWalletTx& grandchild =
            Add(TxSpending({{child.GetHash(), 0}}, {{m_wallet.Script(2), 30000}}), TxStateInactive{});
        // The order is fixed: index 0 is the parent, 1 the child and 2 the grandchild. The
        // pointers refer to the wallet's own objects, so later state changes show through them.
        return {&parent, &child, &grandchild};
    }
    // Gives the position of the stored state within the state variant, read back from the database
    // and not from memory. Reordering the variant's alternatives would change the numbers that
    // callers compare with.
    int StoredKind(const Txid& txid) { return StoredTxs(Wallet().Database()).at(txid).m_state.index(); }
};

// The depth of a block conflict is negative and counts the blocks from the conflicting one up to
// the tip, both included. With the tip at 20, a conflict at 20 gives -1, one at 19 gives -2 and
// one at 16 gives -5.
TEST_F(WalletConflicts, BlockConflictDepths)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const auto family = Family(1);
    const Txid parent = family[0]->GetHash();

    // A conflict at the tip gives depth -1 to the whole family, stored.
    w.MarkConflicted(HashAt(20), 20, parent);
    for (CWalletTx* wtx : family) {
        // This has to be an ASSERT, because the next line dereferences the result of state<>(),
        // which needs the transaction to be in that state.
        ASSERT_TRUE(wtx->isBlockConflicted());
        EXPECT_EQ(wtx->state<TxStateBlockConflicted>()->conflicting_block_height, 20);
        EXPECT_EQ(w.TxConfirmationDepth(*wtx), -1);
        // Index 2 is the block-conflicted state. Only the parent was named in the call, so this
        // also shows that the descendants' records were rewritten.
        EXPECT_EQ(StoredKind(wtx->GetHash()), 2);
    }
    // A deeper block (depth -5) replaces it; a shallower one does not.
    w.MarkConflicted(HashAt(16), 16, parent);
    for (CWalletTx* wtx : family)
        EXPECT_EQ(w.TxConfirmationDepth(*wtx), -5);
    // Height 19 would give depth -2, which is weaker than the -5 already held, so both the stored
    // hash and the depth must still be those of block 16.
    w.MarkConflicted(HashAt(19), 19, parent);
    for (CWalletTx* wtx : family) {
        EXPECT_EQ(wtx->state<TxStateBlockConflicted>()->conflicting_block_hash, HashAt(16));
        EXPECT_EQ(w.TxConfirmationDepth(*wtx), -5);
    }
    // Block conflicts notify nobody: the chain notification does.
    EXPECT_TRUE(m_notified.empty());

    // Nothing for a block above the processed tip, for an unknown height or
    // before any block was processed.
    const auto other = Family(2);
    // The tip is at 20, so 21 is one block too high.
    w.MarkConflicted(uint256::ONE, 21, other[0]->GetHash());
    w.MarkConflicted(uint256::ONE, -1, other[0]->GetHash());
    // This comes last because it takes away the processed height that the two calls above are
    // measured against. Height 5 would otherwise be a valid conflict, so only the missing
    // processed block can stop the next call.
    w.SetLastBlockProcessedInMemory(-1, uint256{});
    w.MarkConflicted(HashAt(5), 5, other[0]->GetHash());
    for (CWalletTx* wtx : other)
        EXPECT_TRUE(wtx->isInactive());
}

TEST_F(WalletConflicts, AbandonRules)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // Three states that rule out abandoning: in the mempool, confirmed, and in conflict with a
    // block. Both the query and the action must refuse, and the refusals must leave no
    // notification, which the exact comparison of m_notified further down relies on.
    CWalletTx& in_mempool =
        Add(TxSpending({ForeignOutpoint(4)}, {{m_wallet.Script(0), 50000}}), TxStateInMempool{});
    CWalletTx& at_tip = Add(TxSpending({ForeignOutpoint(5)}, {{m_wallet.Script(0), 50000}}),
                            TxStateConfirmed{HashAt(20), 20, 1});
    CWalletTx& conflicted = Add(TxSpending({ForeignOutpoint(6)}, {{m_wallet.Script(0), 50000}}),
                                TxStateBlockConflicted{HashAt(20), 20});
    for (CWalletTx* wtx : {&in_mempool, &at_tip, &conflicted}) {
        EXPECT_FALSE(w.CanAbandonTransaction(wtx->GetHash()));
        EXPECT_FALSE(w.AbandonTransactionByTxid(wtx->GetHash()));
    }
    EXPECT_TRUE(in_mempool.InMempool());
    EXPECT_TRUE(at_tip.isConfirmed());
    // A txid the wallet does not hold gives false, not an exception.
    EXPECT_FALSE(w.CanAbandonTransaction(Txid::FromUint256(uint256::ONE)));

    // A parent with a block-conflicted child: the parent is abandoned and
    // notified, the child stays conflicted.
    const auto family = Family(7);
    // The conflict is put on the middle member, so it spreads down to the grandchild but not up to
    // the parent. That leaves an inactive parent over two conflicted descendants.
    w.MarkConflicted(HashAt(19), 19, family[1]->GetHash());
    ASSERT_TRUE(family[0]->isInactive());
    ASSERT_TRUE(w.CanAbandonTransaction(family[0]->GetHash()));
    EXPECT_TRUE(w.AbandonTransactionByTxid(family[0]->GetHash()));
    EXPECT_TRUE(family[0]->isAbandoned());
    EXPECT_TRUE(family[1]->isBlockConflicted());
    EXPECT_TRUE(family[2]->isBlockConflicted());
    // The whole list is compared, so it also shows that MarkConflicted and the refused calls above
    // added nothing.
    EXPECT_EQ(m_notified,
              (std::vector<std::pair<Txid, ChangeType>>{{family[0]->GetHash(), ChangeType::Updated}}));
    EXPECT_TRUE(StoredTxs(w.Database()).at(family[0]->GetHash()).isAbandoned());
    // An abandoned transaction can't be abandoned anew according to this query, although
    // AbandonTransaction itself accepts one, as the end of this test shows.
    EXPECT_FALSE(w.CanAbandonTransaction(family[0]->GetHash()));

    // A plain family is abandoned whole, each member notified once.
    m_notified.clear();
    const auto plain = Family(8);
    EXPECT_TRUE(w.AbandonTransaction(*plain[0]));
    for (CWalletTx* wtx : plain)
        EXPECT_TRUE(wtx->isAbandoned());
    EXPECT_EQ(m_notified.size(), 3u);
    // Abandoning again changes nothing but still succeeds.
    m_notified.clear();
    EXPECT_TRUE(w.AbandonTransaction(*plain[0]));
    EXPECT_TRUE(m_notified.empty());
}

// A refresh asks the node's mempool. A transaction held as in-mempool that the node lacks falls
// back to inactive without the abandoned flag, while one that was abandoned must keep its flag and
// not become merely inactive.
TEST_F(WalletConflicts, MempoolStateFollowsTheNode)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // The node's mempool holds none of these.
    CWalletTx& mempool = Add(TxSpending({ForeignOutpoint(9)}, {{m_wallet.Script(0), 1}}), TxStateInMempool{});
    CWalletTx& abandoned =
        Add(TxSpending({ForeignOutpoint(10)}, {{m_wallet.Script(0), 1}}), TxStateInactive{true});
    w.RefreshTxMempoolState(mempool, w.chain());
    w.RefreshTxMempoolState(abandoned, w.chain());
    EXPECT_TRUE(mempool.isInactive());
    EXPECT_FALSE(mempool.isAbandoned());
    EXPECT_TRUE(abandoned.isAbandoned());
}

// Two version 3 children spend different outputs of one parent, so they share no input, yet only
// one of them can be in the mempool with the parent. The wallet records this as a mempool conflict
// on the sibling and on the sibling's descendants.
TEST_F(WalletConflicts, TrucSiblingConflictsAddedAndUndone)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    CWalletTx& parent =
        Add(TxSpending({ForeignOutpoint(11)}, {{m_wallet.Script(0), 5000}, {m_wallet.Script(1), 5000}},
                       /*version=*/3),
            TxStateInMempool{});
    CWalletTx& child =
        Add(TxSpending({{parent.GetHash(), 0}}, {{m_wallet.Script(2), 4000}}, 3), TxStateInactive{});
    CWalletTx& sibling =
        Add(TxSpending({{parent.GetHash(), 1}}, {{m_wallet.Script(3), 4000}}, 3), TxStateInactive{});
    CWalletTx& nephew =
        Add(TxSpending({{sibling.GetHash(), 0}}, {{m_wallet.Script(4), 3000}}, 3), TxStateInactive{});
    const Txid earlier = Txid::FromUint256(uint256::ONE);
    // An unrelated conflict is planted first, so that undoing can be seen to remove just the
    // child's txid and not to clear the whole set.
    nephew.EditExtras().m_mempool_conflicts.insert(earlier);

    // The call goes over the other spenders of the parent's outputs. The child named in it is
    // skipped, because a transaction does not conflict with itself.
    w.UpdateTrucSiblingConflicts(parent, child.GetHash(), true);
    EXPECT_TRUE(child.Extras().m_mempool_conflicts.empty());
    EXPECT_EQ(sibling.Extras().m_mempool_conflicts, std::set<Txid>{child.GetHash()});
    EXPECT_EQ(nephew.Extras().m_mempool_conflicts, (std::set<Txid>{earlier, child.GetHash()}));
    // Output 1 is spent only by the sibling, and a spender with a mempool conflict no longer
    // counts. Output 0 stays spent because the child has no conflict, even though it is inactive.
    EXPECT_FALSE(w.IsOutputSpent({parent.GetHash(), 1}));
    EXPECT_TRUE(w.IsOutputSpent({parent.GetHash(), 0}));

    // Passing false takes back what the call with true added. The sibling's set becomes empty, so
    // its spend of output 1 counts again, while the nephew keeps the earlier entry.
    w.UpdateTrucSiblingConflicts(parent, child.GetHash(), false);
    EXPECT_TRUE(sibling.Extras().m_mempool_conflicts.empty());
    EXPECT_EQ(nephew.Extras().m_mempool_conflicts, std::set<Txid>{earlier});
    EXPECT_TRUE(w.IsOutputSpent({parent.GetHash(), 1}));
    // Mempool conflicts are never written.
    EXPECT_TRUE(StoredTxs(w.Database()).at(sibling.GetHash()).Extras().m_mempool_conflicts.empty());
}

// The two functions differ in whether they report the transaction itself: CollectConflicts returns
// everyone who spends a contested input, including the one asked about, while CollectTxConflicts
// leaves that one out.
TEST_F(WalletConflicts, CollectConflicts)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const COutPoint shared = ForeignOutpoint(12);
    // The second input is spent by nobody else, so it must add nothing to the result.
    CWalletTx& a =
        Add(TxSpending({shared, ForeignOutpoint(13)}, {{m_wallet.Script(0), 1}}), TxStateInactive{});
    CWalletTx& b = Add(TxSpending({shared}, {{m_wallet.Script(0), 2}}), TxStateInactive{});
    CWalletTx& lone = Add(TxSpending({ForeignOutpoint(14)}, {{m_wallet.Script(0), 3}}), TxStateInactive{});
    EXPECT_EQ(w.CollectConflicts(a.GetHash()), (std::set<Txid>{a.GetHash(), b.GetHash()}));
    EXPECT_EQ(w.CollectTxConflicts(a), std::set<Txid>{b.GetHash()});
    EXPECT_EQ(w.CollectTxConflicts(b), std::set<Txid>{a.GetHash()});
    // A transaction without rivals gives an empty set, not a set holding itself. An unknown txid
    // gives the same.
    EXPECT_TRUE(w.CollectConflicts(lone.GetHash()).empty());
    EXPECT_TRUE(w.CollectConflicts(Txid::FromUint256(uint256::ONE)).empty());
}

// Calling an empty std::function throws std::bad_function_call, and the recursive update must let
// that exception reach its caller.
TEST_F(WalletConflicts, EmptyUpdateFunctionThrows)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const auto family = Family(15);
    EXPECT_THROW(w.UpdateTxStateRecursively(nullptr, family[0]->GetHash(), TryUpdateStateFn{}),
                 std::bad_function_call);
}

/** A legacy spend of `in` whose input script is `sig`. */
CTransactionRef LegacySpend(const COutPoint& in, const CScript& out, std::vector<unsigned char> sig,
                            const COutPoint* extra = nullptr)
{
    // For a transaction without witness data the input script is part of the txid. Two calls that
    // differ only in `sig` thus give two txids for the same payment, which is what a malleated
    // variant is. The version, sequence and amount are fixed so that nothing else differs.
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(in, CScript{} << sig, CTxIn::SEQUENCE_FINAL);
    if (extra) tx.vin.emplace_back(*extra, CScript{}, CTxIn::SEQUENCE_FINAL);
    tx.vout.emplace_back(7000, out);
    return MakeTransactionRef(std::move(tx));
}

TEST_F(WalletConflicts, MalleatedVariantsShareTheirAnnotations)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // All three spends below use this one input. The first two also pay the same script and differ
    // only in the signature bytes, while the third pays another script.
    const COutPoint in = ForeignOutpoint(16);
    CWalletTx& first = Add(LegacySpend(in, m_wallet.Script(0), {0x01}), TxStateInactive{});
    first.m_order_pos = 1;
    CWalletTx& second = Add(LegacySpend(in, m_wallet.Script(0), {0x02, 0x02}), TxStateInactive{});
    second.m_order_pos = 2;
    // Another payment from the same input is not a variant.
    CWalletTx& other = Add(LegacySpend(in, m_wallet.Script(1), {0x01}), TxStateInactive{});
    other.m_order_pos = 3;
    // Were the txids equal, the two names would refer to one wallet entry and the variant checks
    // would prove nothing.
    ASSERT_NE(first.GetHash(), second.GetHash());
    // The result includes the transaction that was asked about. When a transaction can't be
    // malleated the set is empty, without even the transaction itself.
    const auto variants = w.GetMalleatedVariants(second);
    EXPECT_EQ(variants, (std::set<CWalletTx*, WalletTxOrderComparator>{&first, &second}));

    // Witnessed inputs and coinbases cannot be malleated.
    CWalletTx& witnessed =
        Add(TxSpending({ForeignOutpoint(17)}, {{m_wallet.Script(0), 1}}), TxStateInactive{});
    EXPECT_TRUE(w.GetMalleatedVariants(witnessed).empty());
    CWalletTx& coinbase =
        Add(MakeTransactionRef(test_block::MakeCoinbaseTx(30, 50000, m_wallet.Script(0))), TxStateInactive{});
    EXPECT_TRUE(w.GetMalleatedVariants(coinbase).empty());

    // The annotations are put on the second variant only, and the first gets a sender that the
    // second lacks. The sync makes the others match its source, so a field that is unset there
    // must be cleared as well.
    second.EditExtras().m_comment = "rent";
    second.EditExtras().m_to = "landlord";
    second.EditExtras().m_messages = {"m"};
    second.m_time_smart = 1234;
    first.EditExtras().m_from = "stale";
    {
        // The scope ends the batch before the records are read back below.
        WalletBatch batch{w.Database()};
        w.SyncVariantMetadata(batch, second);
    }
    EXPECT_EQ(first.Extras().m_comment, std::optional<std::string>{"rent"});
    EXPECT_EQ(first.Extras().m_to, std::optional<std::string>{"landlord"});
    EXPECT_EQ(first.Extras().m_from, std::nullopt);
    EXPECT_EQ(first.Extras().m_messages, std::vector<std::string>{"m"});
    EXPECT_EQ(first.m_time_smart, 1234u);
    // It spends the same input but is no variant, so it must get no annotations.
    EXPECT_EQ(other.Extras().m_comment, std::nullopt);
    EXPECT_EQ(StoredTxs(w.Database()).at(first.GetHash()).Extras().m_comment,
              std::optional<std::string>{"rent"});

    // Replacement marks the transaction and its variants, once.
    const Txid replacement = Txid::FromUint256(uint256::ONE);
    // The return value tells whether the records were written. The variant is marked in memory and
    // in the database, while the unrelated spend of the same input stays unmarked.
    EXPECT_TRUE(w.MarkReplaced(second.GetHash(), replacement));
    EXPECT_EQ(second.Extras().m_replaced_by_txid, replacement);
    EXPECT_EQ(first.Extras().m_replaced_by_txid, replacement);
    EXPECT_EQ(other.Extras().m_replaced_by_txid, std::nullopt);
    EXPECT_EQ(StoredTxs(w.Database()).at(first.GetHash()).Extras().m_replaced_by_txid, replacement);
    EXPECT_EQ(m_notified.back(), std::make_pair(second.GetHash(), ChangeType::Updated));
    // A second mark on the same transaction is a broken precondition and throws, even with the
    // same replacement txid.
    EXPECT_THROW(w.MarkReplaced(second.GetHash(), replacement), NonFatalCheckError);
}

TEST_F(WalletConflicts, MarkReplacedReportsFailedWrites)
{
    LogCapture capture;
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    CWalletTx& wtx = Add(TxSpending({ForeignOutpoint(18)}, {{m_wallet.Script(0), 1}}), TxStateInMempool{});
    // Writes may fail only from here on: Add above has to store its record first, and checks that
    // it did. The switch is turned back right after the one call under test.
    m_wallet.File().Db().fail_writes = true;
    EXPECT_FALSE(w.MarkReplaced(wtx.GetHash(), Txid::FromUint256(uint256::ONE)));
    m_wallet.File().Db().fail_writes = false;
    // The mark stays, and the state follows the node's mempool at once.
    EXPECT_TRUE(wtx.Extras().m_replaced_by_txid.has_value());
    // The transaction was added as in-mempool, but the node's mempool does not hold it. It becomes
    // inactive even though the write failed, so the refresh does not depend on the database.
    EXPECT_TRUE(wtx.isInactive());
    EXPECT_TRUE(HasLineContaining(capture.Lines(),
                                  "MarkReplaced: Updating batch tx " + wtx.GetHash().HexText() + " failed"));
}

TEST_F(WalletConflicts, RemoveTxs)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const auto family = Family(19);
    const Txid parent = family[0]->GetHash();
    const Txid child = family[1]->GetHash();
    const Txid foreign = Txid::FromUint256(uint256::ONE);

    // One known and one unknown txid: the whole request fails and the known one is kept too, with
    // all three entries still in memory and in the database.
    auto result = w.RemoveTxs({child, foreign});
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ResultErrorMessage(result).untranslated,
              "Transaction <64 characters> does not belong to this wallet");
    EXPECT_EQ(w.mapWallet.size(), 3u);
    EXPECT_EQ(StoredTxs(w.Database()).size(), 3u);
    {
        WalletBatch batch{w.Database()};
        // The overload that takes a batch leaves the database transaction to its caller and
        // refuses to run when none is open.
        result = w.RemoveTxs(batch, {child});
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ResultErrorMessage(result).untranslated,
                  "The transactions removal process can only be executed within a db txn");
    }
    EXPECT_EQ(w.mapWallet.size(), 3u);

    // An aborted database transaction leaves memory as it was.
    {
        WalletBatch batch{w.Database()};
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(w.RemoveTxs(batch, {child}));
        // Memory still holds the child after a successful removal, because the map is changed only
        // once the database transaction commits. This is what lets the abort below leave both
        // sides in step.
        EXPECT_TRUE(w.mapWallet.contains(child));
        ASSERT_TRUE(batch.TxnAbort());
    }
    EXPECT_TRUE(w.mapWallet.contains(child));
    EXPECT_EQ(StoredTxs(w.Database()).size(), 3u);

    // Fills the parent's cache by hand, so that the later check can tell that the removal reset
    // it. The parent's balance depends on whether its output is spent, and a cached amount would
    // be stale afterwards.
    family[0]->m_cached_amounts[CWalletTx::Credit].Set(false, 1);
    family[0]->m_cache_empty = false;
    // Without a batch, the call runs and commits a database transaction of its own.
    ASSERT_TRUE(w.RemoveTxs({child}));
    EXPECT_FALSE(w.mapWallet.contains(child));
    EXPECT_FALSE(w.m_wallet_outputs.contains(COutPoint{child, 0}));
    // The child's spend of the parent is gone. The grandchild stays in the wallet, so its spend of
    // the child's output stays too, with a count of 1; removal does not reach down to descendants.
    EXPECT_EQ(w.m_tx_spends.count(COutPoint{parent, 0}), 0u);
    EXPECT_EQ(w.m_tx_spends.count(COutPoint{family[2]->GetHash(), 0}), 0u);
    EXPECT_EQ(w.m_tx_spends.count(COutPoint{child, 0}), 1u);
    EXPECT_TRUE(family[0]->m_cache_empty);
    EXPECT_EQ(m_notified.back(), std::make_pair(child, ChangeType::Deleted));
    const auto stored = StoredTxs(w.Database());
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored.contains(child));
    // One such record is left for each remaining transaction, so the child's was erased together
    // with its main record.
    EXPECT_EQ(CountRecords(w.Database(), "wtxvariant"), 2);
    // The parent's output is unspent again.
    EXPECT_FALSE(w.IsOutputSpent({parent, 0}));
}

} // namespace

namespace {

/** Input origins on a chain of 110 blocks, plain and recycling. */
using WalletInputOrigins = NetworkWalletTest<110>;

// The origin of an input is the height and hash of the block that confirmed the coin it spends.
// The refresh looks the coins up at the node and returns true only when it changed something.
TEST_P(WalletInputOrigins, RefreshFromTheNodesCoins)
{
    CWallet& w = m_wallet.Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const bool recycle = GetParam();
    // An unspent output of the chain at height 105, and one nobody has.
    const CTransactionRef coin_tx = Node().ConfirmedSpend(105);
    const COutPoint coin{coin_tx->GetHash(), 0};
    // One input can be found at the node and the other can't, so exactly one origin is expected,
    // and the missing coin must not make the refresh fail.
    CWalletTx& wtx = m_wallet.Insert(TxSpending({coin, ForeignOutpoint(1)}, {{m_wallet.Script(0), 1000}}),
                                     TxStateInactive{});
    EXPECT_EQ(w.RefreshInputOrigins(wtx), recycle);
    if (recycle) {
        ASSERT_EQ(wtx.Extras().m_recycle_input_origins.size(), 1u);
        EXPECT_EQ(wtx.Extras().m_recycle_input_origins.at(coin),
                  (RecycleInputOrigin{105, Node().Chain().getBlockHash(105)}));
        // Nothing new the second time; a changed entry is mended.
        EXPECT_FALSE(w.RefreshInputOrigins(wtx));
        // Only the height is changed, from 105 to 7. The refresh must compare the entry with the
        // node's answer and not merely see that one exists.
        wtx.EditExtras().m_recycle_input_origins[coin].height = 7;
        EXPECT_TRUE(w.RefreshInputOrigins(wtx));
        EXPECT_EQ(wtx.Extras().m_recycle_input_origins.at(coin).height, 105);
    } else {
        EXPECT_TRUE(wtx.Extras().m_recycle_input_origins.empty());
    }
    // Confirmed transactions and coinbases are not looked at.
    CWalletTx& confirmed = m_wallet.Insert(TxSpending({{coin_tx->GetHash(), 1}}, {{m_wallet.Script(0), 1}}),
                                           TxStateConfirmed{Node().Chain().getBlockHash(110), 110, 1});
    EXPECT_FALSE(w.RefreshInputOrigins(confirmed));
    EXPECT_TRUE(confirmed.Extras().m_recycle_input_origins.empty());
}

// Here the origins come from a block that confirms the parent, not from a lookup: each unconfirmed
// wallet transaction that spends an output of that parent gets the given height and hash.
TEST_P(WalletInputOrigins, RecordedWhenTheParentConfirms)
{
    CWallet& w = m_wallet.Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const bool recycle = GetParam();
    const CTransactionRef external =
        TxSpending({ForeignOutpoint(2)}, {{CScript{} << OP_1, 5000}, {CScript{} << OP_1, 5000}});
    // Inserted without writing a record. A stored entry later on can thus come only from
    // RecordInputOrigins, which is why its presence must equal `recycle`.
    CWalletTx& a =
        m_wallet.Insert(TxSpending({{external->GetHash(), 0}}, {{m_wallet.Script(0), 1}}), TxStateInactive{});
    CWalletTx& b =
        m_wallet.Insert(TxSpending({{external->GetHash(), 1}}, {{m_wallet.Script(1), 1}}), TxStateInactive{});
    const uint256 block = Node().Chain().getBlockHash(109);
    w.RecordInputOrigins(*external, block, 109);
    for (CWalletTx* wtx : {&a, &b}) {
        EXPECT_EQ(wtx->Extras().m_recycle_input_origins.size(), recycle ? 1u : 0u);
        const auto stored = StoredTxs(w.Database());
        EXPECT_EQ(stored.contains(wtx->GetHash()), recycle);
        if (recycle) {
            EXPECT_EQ(stored.at(wtx->GetHash()).Extras().m_recycle_input_origins,
                      (std::map<COutPoint, RecycleInputOrigin>{
                          {wtx->GetTx()->vin[0].prevout, RecycleInputOrigin{109, block}}}));
        }
    }
    // A plain network records nothing, so there is no write that could fail below.
    if (!recycle) return;
    // A changed origin that cannot be written throws.
    m_wallet.File().Db().fail_writes = true;
    try {
        // Block 110 differs from the recorded 109, which forces a write. The message is checked
        // too, hence the try block and the explicit failure when nothing is thrown.
        w.RecordInputOrigins(*external, Node().Chain().getBlockHash(110), 110);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to write wallet input origins");
    }
    m_wallet.File().Db().fail_writes = false;
    // A wallet transaction's own outputs get no origins.
    CWalletTx& c =
        m_wallet.Insert(TxSpending({{a.GetHash(), 0}}, {{m_wallet.Script(2), 1}}), TxStateInactive{});
    // The parent is now a transaction of the wallet itself, so its spender gets no entry although
    // the call is otherwise like the first.
    w.RecordInputOrigins(*a.GetTx(), block, 109);
    EXPECT_TRUE(c.Extras().m_recycle_input_origins.empty());
}

// The parameter is false for the plain network and true for the recycling one, and it also names
// the test instances.
INSTANTIATE_TEST_SUITE_P(Networks, WalletInputOrigins, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Recycling" : "Plain"; });

} // namespace
