/*
 * Checks how a transaction handed to the node is refused, pooled, relayed or queued for private
 * broadcast, and what the caller gets back. The fixture mines a chain, builds a peer manager on
 * the same node context, and sends submissions through one helper that stores failure text in a
 * shared string. New transactions spend an output of the confirmed spend at a chosen height, so
 * independent transactions in one test need different heights. Later tests compare a batch relay
 * of held transactions with single submissions, and cover lookups by txid and outpoint and the
 * same work done through the chain interface.
 */
#include <node/interfaces/tx_broadcast.h>

#include <consensus/chain/chain.h>
#include <consensus/rules/validation.h>
#include <node/interfaces/chain.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/p2p/peerman.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/context_peerman.h>
#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using node::BroadcastMethod;
using node::TransactionError;
using test_chainiface::InterfaceNode;

namespace {

/** A mined chain and a peer manager (private broadcast on) in the node
 *  context, as the broadcast requires one. */
class TxBroadcastTest : public ::testing::Test
{
protected:
    // The tests draw on confirmed spends at heights 101 to 109, so 110 blocks cover them. The peer
    // manager is built last because it takes the context of the node.
    void SetUp() override
    {
        m_node.Extend(110);
        PeerManager::Options opts;
        opts.private_broadcast = true;
        m_peerman.emplace(m_node.Context(), opts);
    }
    // Drops the peer manager while the node whose context it was built on is still alive.
    // Declaring m_peerman after m_node keeps the same order on destruction.
    void TearDown() override { m_peerman.reset(); }

    // Hands m_error to the call as its output text, so a test reads it afterwards. Text from an
    // earlier call is not cleared here; a test that makes several calls has to reset it itself.
    TransactionError Submit(const CTransactionRef& tx, CAmount max_fee, BroadcastMethod method,
                            bool wait = false)
    {
        return node::SubmitAndRelayTransaction(m_node.Context(), tx, m_error, max_fee, method, wait);
    }
    /** A spend of the first output of block `height`'s spend, paying `fee`. */
    CTransactionRef Fresh(int height, CAmount fee)
    {
        // The same height and fee give the same txid, which a later test uses to rebuild a
        // transaction it has already submitted. Two different fees at one height would spend the
        // same output and so conflict.
        return InterfaceNode::Spend({{m_node.ConfirmedSpend(height), 0}}, fee);
    }
    size_t PoolSize() { return m_node.Pool().size(); }

    InterfaceNode m_node;
    std::optional<ContextPeerManager> m_peerman;
    // Starts as a marker: if it is unchanged after a call, no error text was written.
    std::string m_error{"untouched"};
};

TEST_F(TxBroadcastTest, OutputAlreadyInTheUtxoSetStopsBeforeTheMempool)
{
    // The spend in block 105 still has an unspent output, and finding it in the UTXO set ends the
    // call. The unchanged marker and the empty pool show that mempool acceptance was not involved.
    const CTransactionRef confirmed{m_node.ConfirmedSpend(105)};
    EXPECT_EQ(Submit(confirmed, 0, BroadcastMethod::MempoolAndRelay), TransactionError::AlreadyInUtxoSet);
    EXPECT_EQ(m_error, "untouched");
    EXPECT_EQ(PoolSize(), 0u);
}

TEST_F(TxBroadcastTest, MethodsDecideMempoolAndUnbroadcastSet)
{
    // The maximum fee of 0 sets no limit, so the fee of 1000 passes here and in the calls below.
    const CTransactionRef relayed{Fresh(101, 1000)};
    EXPECT_EQ(Submit(relayed, 0, BroadcastMethod::MempoolAndRelay), TransactionError::NoError);
    EXPECT_TRUE(m_node.Pool().exists(relayed->GetHash()));
    EXPECT_TRUE(m_node.Pool().IsUnbroadcastTx(relayed->GetHash()));

    // Both mempool methods add the transaction to the pool; the unbroadcast set is where they
    // differ.
    const CTransactionRef kept{Fresh(102, 1000)};
    EXPECT_EQ(Submit(kept, 0, BroadcastMethod::MempoolOnly), TransactionError::NoError);
    EXPECT_TRUE(m_node.Pool().exists(kept->GetHash()));
    EXPECT_FALSE(m_node.Pool().IsUnbroadcastTx(kept->GetHash()));

    // Only test-accepted: the mempool does not change.
    const CTransactionRef hidden{Fresh(103, 1000)};
    EXPECT_EQ(Submit(hidden, 0, BroadcastMethod::PrivateBroadcast), TransactionError::NoError);
    EXPECT_FALSE(m_node.Pool().exists(hidden->GetHash()));
    // The two entries are relayed and kept; hidden added none.
    EXPECT_EQ(PoolSize(), 2u);
    EXPECT_EQ(m_error, "untouched");
}

TEST_F(TxBroadcastTest, MaximumFeeBoundaryAndKnownTransactions)
{
    struct Case
    {
        CAmount fee;
        CAmount max_fee;
        TransactionError expected;
    };
    // The limit is inclusive: a fee of 1001 against 1000 is refused, 1000 against 1000 passes. A
    // limit of zero or below turns the check off, so 5000 passes with both 0 and -1.
    const Case cases[]{
        {1001, 1000, TransactionError::MaxFeeExceeded},
        {1000, 1000, TransactionError::NoError},
        {5000, 0, TransactionError::NoError},
        {5000, -1, TransactionError::NoError},
    };
    // Goes from 101 to 104, one height per case, so that no case spends an output an earlier one
    // has used. The second case thus gets height 102 with fee 1000.
    int height{101};
    for (const Case& c : cases) {
        const CTransactionRef tx{Fresh(height++, c.fee)};
        // Set back for each case, so the check on the text covers this call alone. Exceeding the
        // limit is told by the return value and writes no text.
        m_error = "untouched";
        EXPECT_EQ(Submit(tx, c.max_fee, BroadcastMethod::MempoolAndRelay), c.expected)
            << c.fee << " " << c.max_fee;
        // A transaction over the limit must also stay out of the pool, not just return the error.
        EXPECT_EQ(m_node.Pool().exists(tx->GetHash()), c.expected == TransactionError::NoError);
        EXPECT_EQ(m_error, "untouched");
    }
    // A known transaction goes through no fee check again.
    const CTransactionRef known{Fresh(102, 1000)};
    // Rebuilt from the height and fee of the second case, so it has a txid that is already pooled.
    // The ASSERT stops the test here if that ever changes, as the next check would then mean
    // something else.
    ASSERT_TRUE(m_node.Pool().exists(known->GetHash()));
    // Its fee of 1000 is above the limit of 10, so a second fee check would return MaxFeeExceeded.
    EXPECT_EQ(Submit(known, 10, BroadcastMethod::MempoolAndRelay), TransactionError::NoError);
    // A confirmed transaction is refused before any mempool check.
    EXPECT_EQ(Submit(m_node.ConfirmedSpend(101), 0, BroadcastMethod::MempoolOnly),
              TransactionError::AlreadyInUtxoSet);
}

TEST_F(TxBroadcastTest, AcceptanceFailuresFillTheErrorText)
{
    CMutableTransaction missing{*Fresh(101, 1000)};
    // Pointing the input at output 5 leaves it without a coin to spend.
    missing.vin[0].prevout.n = 5;
    EXPECT_EQ(Submit(MakeTransactionRef(missing), 0, BroadcastMethod::MempoolAndRelay),
              TransactionError::InputsMissingOrSpent);
    EXPECT_NE(m_error, "untouched");
    // Set back so that the private broadcast path is shown to write a text of its own, instead of
    // keeping the one from the call before.
    m_error = "untouched";
    EXPECT_EQ(Submit(MakeTransactionRef(missing), 0, BroadcastMethod::PrivateBroadcast),
              TransactionError::InputsMissingOrSpent);
    EXPECT_NE(m_error, "untouched");

    // No outputs: nothing to look up in the UTXO set; the mempool refuses it.
    CMutableTransaction empty{*Fresh(102, 1000)};
    empty.vout.clear();
    // Emptied instead of set to the marker, so the check below asks that some text was written.
    m_error.clear();
    EXPECT_EQ(Submit(MakeTransactionRef(empty), 0, BroadcastMethod::MempoolOnly),
              TransactionError::MempoolRejected);
    EXPECT_FALSE(m_error.empty());
    // None of the three refused submissions leaves an entry behind.
    EXPECT_EQ(PoolSize(), 0u);
}

TEST_F(TxBroadcastTest, WaitingReturnsAfterListenersSawTheTransaction)
{
    // Sleeps before it counts, so a submission that returned without waiting would most likely
    // find the counter still at 0.
    struct Listener final : public CValidationInterface
    {
        void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t) override
        {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
            ++added;
        }
        // Atomic because the callback may run on another thread than the test that reads the
        // count.
        std::atomic<int> added{0};
    } listener;
    ValidationSignals& signals{*m_node.Context().validation_signals};
    signals.RegisterValidationInterface(&listener);
    EXPECT_EQ(Submit(Fresh(104, 1000), 0, BroadcastMethod::MempoolOnly, /*wait=*/true),
              TransactionError::NoError);
    EXPECT_EQ(listener.added.load(), 1);
    // Synced before the listener is removed: it lives on this stack frame, so no callback may
    // still be on its way to it when the test returns.
    m_node.SyncQueue();
    signals.RemoveValidationInterface(&listener);
}

/** Private broadcast through the peer manager of the node context. */
class TxBroadcastRelayTest : public TxBroadcastTest
{
protected:
    PeerManager& Peerman() { return m_peerman->Get(); }
    // Read from the connection manager's count. The test below finds it growing by 3 for each
    // newly queued transaction and unchanged for a repeated or refused one.
    size_t Pending() { return m_peerman->net.connman->PrivateBroadcastPending(); }
};

TEST_F(TxBroadcastRelayTest, PrivateBroadcastGoesToThePeerManagerAndPassesItsAnswerBack)
{
    const CTransactionRef hidden{Fresh(101, 1000)};
    EXPECT_EQ(Submit(hidden, 0, BroadcastMethod::PrivateBroadcast), TransactionError::NoError);
    EXPECT_FALSE(m_node.Pool().exists(hidden->GetHash()));
    const auto queue{Peerman().GetPrivateBroadcastQueue()};
    ASSERT_EQ(queue.size(), 1u);
    // Compared by witness hash, so the queue must hold this very witness and not just the same
    // txid.
    EXPECT_EQ(queue[0].tx->GetWitnessHash(), hidden->GetWitnessHash());
    EXPECT_EQ(Pending(), 3u);
    // Again: already queued, still a success, no new connections.
    EXPECT_EQ(Submit(hidden, 0, BroadcastMethod::PrivateBroadcast), TransactionError::NoError);
    EXPECT_EQ(Pending(), 3u);
    // A transaction refused by the test acceptance never reaches the queue.
    CMutableTransaction missing{*Fresh(102, 1000)};
    missing.vin[0].prevout.n = 5;
    EXPECT_EQ(Submit(MakeTransactionRef(missing), 0, BroadcastMethod::PrivateBroadcast),
              TransactionError::InputsMissingOrSpent);
    EXPECT_EQ(Peerman().GetPrivateBroadcastQueue().size(), 1u);

    // The other methods queue nothing for private broadcast.
    EXPECT_EQ(Submit(Fresh(103, 1000), 0, BroadcastMethod::MempoolOnly), TransactionError::NoError);
    EXPECT_EQ(Submit(Fresh(104, 1000), 0, BroadcastMethod::MempoolAndRelay), TransactionError::NoError);
    EXPECT_EQ(Peerman().GetPrivateBroadcastQueue().size(), 1u);
    EXPECT_EQ(Pending(), 3u);

    // Fill the queue to its 10000 transactions: the next valid one is
    // refused with the queue-full error and asks for no connection.
    for (uint32_t i = 1; i < 10000; ++i) {
        // The loop starts at 1 because hidden already takes one place: 9999 fillers bring the
        // queue to 10000. Each filler spends a different output index, so the hashes differ and
        // none counts as a repeat. They go straight to the peer manager because their made-up
        // input would not pass the test acceptance that Submit goes through.
        CMutableTransaction filler;
        filler.version = 2;
        filler.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x5a}), i});
        filler.vout.emplace_back(1000, CScript{} << OP_1);
        ASSERT_EQ(Peerman().InitiateTxBroadcastPrivate(MakeTransactionRef(std::move(filler))),
                  TransactionError::NoError);
    }
    const size_t pending{Pending()};
    // Three connections for each of the 10000 queued transactions, 30000 in all.
    EXPECT_EQ(pending, 3u * 10000u);
    // A valid spend, so it passes the test acceptance and the full queue is what refuses it.
    const CTransactionRef refused{Fresh(105, 1000)};
    m_error = "untouched";
    EXPECT_EQ(Submit(refused, 0, BroadcastMethod::PrivateBroadcast), TransactionError::PrivateBroadcastQueueFull);
    // The full queue is reported by the return value alone; the error text belongs to acceptance
    // failures.
    EXPECT_EQ(m_error, "untouched");
    EXPECT_EQ(Pending(), pending);
    EXPECT_EQ(Peerman().GetPrivateBroadcastQueue().size(), 10000u);
    EXPECT_FALSE(m_node.Pool().exists(refused->GetHash()));
}

TEST_F(TxBroadcastTest, HeldTransactionsRelayAsOneSubmissionEachWould)
{
    const CTransactionRef pooled_a{Fresh(101, 1000)};
    const CTransactionRef pooled_b{Fresh(102, 1000)};
    // Pooled with MempoolOnly so that neither starts in the unbroadcast set, which the checks at
    // the end of the test depend on.
    ASSERT_EQ(Submit(pooled_a, 0, BroadcastMethod::MempoolOnly), TransactionError::NoError);
    ASSERT_EQ(Submit(pooled_b, 0, BroadcastMethod::MempoolOnly), TransactionError::NoError);
    const CTransactionRef absent{Fresh(103, 1000)};
    // Same txid as a pooled transaction, another witness.
    CMutableTransaction other{*pooled_a};
    // The txid does not cover the witness, so a new stack changes the witness hash and leaves the
    // txid alone. The pool is asked by txid, so this transaction counts as held.
    other.vin[0].scriptWitness.stack = {{0x01}};
    const CTransactionRef other_witness{MakeTransactionRef(std::move(other))};
    ASSERT_EQ(other_witness->GetHash(), pooled_a->GetHash());
    ASSERT_NE(other_witness->GetWitnessHash(), pooled_a->GetWitnessHash());
    // In the mempool although its outputs are unspent coins.
    const CTransactionRef confirmed{m_node.ConfirmedSpend(104)};
    // Added to the pool directly, as Submit would refuse it with AlreadyInUtxoSet.
    test_mempool::AddToPool(m_node.Pool(), confirmed, 1000);
    // Without outputs: nothing of it to check, so the position of a later
    // transaction with an unspent output counts it.
    const CTransactionRef no_outputs{test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(7)}, 0)};
    // Also added directly, since mempool acceptance refuses a transaction without outputs.
    test_mempool::AddToPool(m_node.Pool(), no_outputs, 1000);
    ASSERT_EQ(PoolSize(), 4u);

    struct Case
    {
        std::vector<CTransactionRef> txs;
        size_t relayed;
        TransactionError error;
    };
    // The count covers the held transactions in front of the first failure. Absent ones are
    // skipped without being counted, so {pooled_a, absent, pooled_b} gives 2, while {pooled_a,
    // confirmed, pooled_b} stops after 1 and never gets to pooled_b. A repeated entry counts each
    // time, as no_outputs does in the last case, which reaches 3.
    const Case cases[]{
        {{}, 0, TransactionError::NoError},
        {{absent}, 0, TransactionError::NoError},
        {{pooled_a, absent, pooled_b}, 2, TransactionError::NoError},
        {{other_witness}, 1, TransactionError::NoError},
        {{pooled_a, confirmed, pooled_b}, 1, TransactionError::AlreadyInUtxoSet},
        {{confirmed, pooled_a}, 0, TransactionError::AlreadyInUtxoSet},
        {{no_outputs}, 1, TransactionError::NoError},
        {{pooled_a, no_outputs, confirmed, pooled_b}, 2, TransactionError::AlreadyInUtxoSet},
        {{no_outputs, no_outputs, pooled_b, confirmed}, 3, TransactionError::AlreadyInUtxoSet},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c{cases[i]};
        const node::HeldRelayResult batched{node::RelayHeldTransactions(m_node.Context(), c.txs)};
        EXPECT_EQ(batched.relayed, c.relayed) << i;
        EXPECT_EQ(batched.error, c.error) << i;
        // The same run one held transaction at a time.
        size_t relayed{0};
        TransactionError error{TransactionError::NoError};
        // This loop is the reference for the batch call: skip what the pool does not hold, stop at
        // the first error, count the successes. The batch has to match it as well as the table.
        for (const CTransactionRef& tx : c.txs) {
            // Skipped before Submit, which would otherwise add absent to the pool and change the
            // outcome of later cases.
            if (!m_node.Pool().exists(tx->GetHash())) continue;
            error = Submit(tx, 0, BroadcastMethod::MempoolAndRelay, /*wait=*/true);
            if (error != TransactionError::NoError) break;
            ++relayed;
        }
        EXPECT_EQ(batched.relayed, relayed) << i;
        EXPECT_EQ(batched.error, error) << i;
    }
    // Known transactions: nothing submitted, nothing new in the unbroadcast
    // set, and the error text untouched.
    EXPECT_EQ(PoolSize(), 4u);
    EXPECT_FALSE(m_node.Pool().exists(absent->GetHash()));
    for (const CTransactionRef& tx : {pooled_a, pooled_b, confirmed, no_outputs})
        EXPECT_FALSE(m_node.Pool().IsUnbroadcastTx(tx->GetHash()));
    EXPECT_EQ(m_error, "untouched");
}

TEST_F(TxBroadcastTest, HeldTransactionsRequiredAllStopAtTheFirstMissingBeforeAnyCheck)
{
    const CTransactionRef pooled_a{Fresh(101, 1000)};
    const CTransactionRef pooled_b{Fresh(102, 1000)};
    ASSERT_EQ(Submit(pooled_a, 0, BroadcastMethod::MempoolOnly), TransactionError::NoError);
    ASSERT_EQ(Submit(pooled_b, 0, BroadcastMethod::MempoolOnly), TransactionError::NoError);
    const CTransactionRef absent{Fresh(103, 1000)};
    const CTransactionRef absent_too{Fresh(104, 1000)};
    // In the mempool although its outputs are unspent coins: the UTXO check
    // fails on it when it runs.
    const CTransactionRef confirmed{m_node.ConfirmedSpend(105)};
    test_mempool::AddToPool(m_node.Pool(), confirmed, 1000);

    struct Case
    {
        std::vector<CTransactionRef> txs;
        // Position in txs of the first transaction the pool does not hold, or empty when all are
        // held.
        std::optional<size_t> missing;
        size_t relayed;
        // A missing member is not an error: it shows in missing, while error stays NoError and
        // relayed stays 0.
        TransactionError error;
    };
    // With {pooled_a, absent, pooled_b} the result is missing 1 and relayed 0: pooled_a is held
    // and comes first, yet nothing is relayed once there is a gap. With two gaps, the first
    // position is the one reported.
    const Case cases[]{
        {{}, std::nullopt, 0, TransactionError::NoError},
        {{pooled_a, pooled_b}, std::nullopt, 2, TransactionError::NoError},
        {{absent}, 0, 0, TransactionError::NoError},
        {{pooled_a, absent, pooled_b}, 1, 0, TransactionError::NoError},
        {{pooled_a, absent, absent_too}, 1, 0, TransactionError::NoError},
        // The missing member ends the run before the UTXO check of the one
        // in front of it.
        {{confirmed, absent}, 1, 0, TransactionError::NoError},
        // All held: the same run as without the rule.
        {{pooled_a, confirmed, pooled_b}, std::nullopt, 1, TransactionError::AlreadyInUtxoSet},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c{cases[i]};
        const node::HeldRelayResult required{
            node::RelayHeldTransactions(m_node.Context(), c.txs, node::HeldMembers::RequireAll)};
        EXPECT_EQ(required.missing, c.missing) << i;
        EXPECT_EQ(required.relayed, c.relayed) << i;
        EXPECT_EQ(required.error, c.error) << i;
        // Without the rule nothing is ever reported missing.
        const node::HeldRelayResult skipping{node::RelayHeldTransactions(m_node.Context(), c.txs)};
        EXPECT_FALSE(skipping.missing) << i;
        // The two modes are compared only where nothing is missing. With a gap they may differ:
        // {pooled_a, absent, pooled_b} relays 2 when absent ones are skipped and 0 when all are
        // required.
        if (!c.missing) {
            EXPECT_EQ(skipping.relayed, required.relayed) << i;
            EXPECT_EQ(skipping.error, required.error) << i;
        }
    }
    // The three are pooled_a, pooled_b and confirmed; no run added an absent transaction.
    EXPECT_EQ(PoolSize(), 3u);
    EXPECT_EQ(m_error, "untouched");
}

TEST(MempoolResultToError, KindsAndTexts)
{
    struct Case
    {
        TxValidationState state;
        std::string text;
        TransactionError kind;
    };
    // Sized first and filled in place, because a state gets its failure through calls to Invalid
    // or Error.
    std::vector<Case> cases(5);
    cases[0].state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "insufficient fee");
    cases[0].text = "insufficient fee";
    cases[0].kind = TransactionError::MempoolRejected;
    // A debug message, when there is one, follows the reason after a comma and a space.
    cases[1].state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "insufficient fee", "rejecting replacement");
    cases[1].text = "insufficient fee, rejecting replacement";
    cases[1].kind = TransactionError::MempoolRejected;
    // Missing inputs have an error of their own, apart from the general MempoolRejected.
    cases[2].state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
    cases[2].text = "bad-txns-inputs-missingorspent";
    cases[2].kind = TransactionError::InputsMissingOrSpent;
    // A failure of the node itself, not a verdict on the transaction, so it becomes the internal
    // error.
    cases[3].state.Error("out of memory");
    cases[3].text = "out of memory";
    cases[3].kind = TransactionError::MempoolInternalError;
    // The state of this case stays as constructed, with no failure in it. Converting it still
    // gives an error kind, with "Valid" as the text.
    cases[4].text = "Valid";
    cases[4].kind = TransactionError::MempoolInternalError;
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(node::MempoolResultToError(c.state, text), c.kind) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(TxBroadcastTest, LookupInTheMempoolOrInAGivenBlock)
{
    const CTransactionRef pooled{Fresh(106, 1000)};
    ASSERT_EQ(Submit(pooled, 0, BroadcastMethod::MempoolOnly), TransactionError::NoError);
    const CTransactionRef confirmed{m_node.ConfirmedSpend(107)};
    const CBlockIndex* block107;
    {
        // The lock covers just the read of the active chain; the pointer is used after it is
        // released.
        MainLock lock{cs_main};
        block107 = m_node.Current().m_chain[107];
    }
    uint256 hash_block;
    EXPECT_EQ(
        node::LookupTransaction(nullptr, &m_node.Pool(), pooled->GetHash(), m_node.BlockMan(), hash_block),
        pooled);
    // A mempool hit leaves the block hash null, which lets a caller tell it from a transaction
    // found in a block.
    EXPECT_TRUE(hash_block.IsNull());
    // Compared by hash, unlike the pooled one above: a transaction read from a block need not be
    // the same object.
    EXPECT_EQ(
        node::LookupTransaction(block107, &m_node.Pool(), confirmed->GetHash(), m_node.BlockMan(), hash_block)
            ->GetHash(),
        confirmed->GetHash());
    EXPECT_EQ(hash_block, block107->GetBlockHash());
    // A block that does not hold it: null, even though the mempool does.
    EXPECT_EQ(
        node::LookupTransaction(block107, &m_node.Pool(), pooled->GetHash(), m_node.BlockMan(), hash_block),
        nullptr);
    // Without a block argument a confirmed transaction is not found, whether or not a pool is
    // given, so the caller has to name the block.
    EXPECT_EQ(node::LookupTransaction(nullptr, nullptr, confirmed->GetHash(), m_node.BlockMan(), hash_block),
              nullptr);
    EXPECT_EQ(
        node::LookupTransaction(nullptr, &m_node.Pool(), confirmed->GetHash(), m_node.BlockMan(), hash_block),
        nullptr);
}

TEST_F(TxBroadcastTest, ChainInterfaceSubmitsAndLooksUpCoins)
{
    interfaces::Chain& chain{m_node.Chain()};
    const CTransactionRef tx{Fresh(108, 1000)};
    std::string error;
    EXPECT_TRUE(
        chain.submitTransaction(tx, 0, BroadcastMethod::MempoolAndRelay, error, node::Evictable::Any()));
    // The interface answers with a bool, so the refusal of a confirmed transaction shows as false.
    EXPECT_FALSE(chain.submitTransaction(m_node.ConfirmedSpend(108), 0, BroadcastMethod::MempoolAndRelay,
                                         error, node::Evictable::Any()));

    // Three kinds of outpoint are looked up together: one of a confirmed spend, one of the pooled
    // transaction, and index 9, which the pooled transaction does not have.
    const COutPoint confirmed_out{m_node.ConfirmedSpend(109)->GetHash(), 1};
    const COutPoint pooled_out{tx->GetHash(), 0};
    const COutPoint unknown_out{tx->GetHash(), 9};
    // The unknown entry starts with a filled coin, so the check below shows that the lookup clears
    // what it cannot find and does not keep the old value.
    std::map<COutPoint, Coin> coins{
        {confirmed_out, {}}, {pooled_out, {}}, {unknown_out, Coin{CTxOut{5, CScript{}}, 3, false}}};
    chain.lookupCoins(coins);
    EXPECT_EQ(coins.at(confirmed_out).nHeight, 109u);
    EXPECT_EQ(coins.at(confirmed_out).out, m_node.ConfirmedSpend(109)->vout[1]);
    EXPECT_EQ(coins.at(pooled_out).out, tx->vout[0]);
    EXPECT_TRUE(coins.at(unknown_out).IsSpent());

    // An outpoint of a mempool-only transaction has no confirmation block.
    EXPECT_TRUE(chain.findCoinConfirmationBlocks({pooled_out}).empty());
    const auto blocks{chain.findCoinConfirmationBlocks({confirmed_out})};
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks.at(confirmed_out).height, 109);
}

} // namespace
