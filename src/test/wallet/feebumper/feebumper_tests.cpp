/*
 * Tests fee bumping from the first payment to the replacement in the mempool: the fixture sends a
 * payment from a funded wallet, builds a replacement for it, signs it, commits it to the wallet
 * and hands it to the node. Building comes first and committing moves the transaction out of the
 * bump, so a test that needs it afterwards takes a copy. Outcomes are read in three places that
 * can differ: the wallet's memory, its file and the mempool. Refusals come back as a result code
 * with messages, whereas a failed database commit or a refusal by the mempool is thrown. Two tests
 * without the fixture check the fee arithmetic directly against the mempool's replacement rules.
 */
#include <wallet/feebumper/feebumper.h>

#include <common/policy/policy.h>
#include <consensus/amount/moneystr.h>
#include <consensus/serialize/hash.h>
#include <crypto/bytes/hex_base.h>
#include <node/mempool/rbf.h>
#include <test/fixtures/context_peerman.h>
#include <test/fixtures/joint_signing.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/spend_node.h>
#include <util/fees/feerate_diagram.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/spend/create.h>
#include <wallet/spend/payment_hold.h>
#include <wallet/spend/spend.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <compare>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet::feebumper;
using namespace wallet_test;

namespace {

// In pellions per 1000 virtual bytes, the rate of payments that set none of their own.
constexpr CAmount RATE{2000};

// Tests pick coins by their place in m_funding: output 0 holds 1,000,000, output 1 holds 2,000,000
// and output 2 holds 5,000,000. Changing the amounts or their order breaks the sums in the tests.
class FeeBump : public ::testing::Test
{
protected:
    FeeBump() { m_funding = m_node.Fund(m_node.Seed(), {1000000, 2000000, 5000000}); }
    CWallet& Wallet() { return m_node.Wallet(); }

    //! A signed payment of the wallet, committed and in the mempool.
    CTransactionRef Send(const std::vector<CRecipient>& recipients, CCoinControl control = {})
    {
        // A fixed rate keeps fees independent of any fee estimate; a rate set by the caller wins.
        if (!control.m_fee_rate) control.m_fee_rate = CFeeRate{RATE};
        auto created = CreateWalletTransaction(Wallet(), recipients, std::nullopt, control, true);
        EXPECT_TRUE(created) << ResultErrorMessage(created).untranslated;
        // EXPECT does not leave the helper, so a failure returns null here and callers assert on
        // the pointer before they use it.
        if (!created) return nullptr;
        EXPECT_TRUE(m_node.Commit(Wallet(), created->tx));
        return created->tx;
    }
    // Gathers the outputs of one CreateFeeBumpTransaction call, so that tests of refusals can look
    // at the code, the message and the fees together.
    struct Bump
    {
        Result result;
        std::vector<bilingual_str> errors;
        // Stays -1 if the call returns before it sets the fee.
        CAmount old_fee{-1};
        CAmount new_fee{-1};
        CMutableTransaction mtx;
        // Gives an empty text when there is no message, so a comparison with an expected error
        // fails cleanly instead of reading past an empty list.
        std::string Error() const { return errors.empty() ? std::string{} : errors.front().untranslated; }
    };
    // Leaves judging the result to the caller, since many tests expect a refusal. By default the
    // transaction's inputs must belong to the wallet, the old outputs are kept and the wallet
    // finds the change itself.
    Bump Create(const Txid& txid, const CCoinControl& control = {}, bool require_mine = true,
                const std::vector<CTxOut>& outputs = {}, std::optional<uint32_t> change_index = std::nullopt)
    {
        Bump bump;
        bump.result = CreateFeeBumpTransaction(Wallet(), txid, control, bump.errors, bump.old_fee,
                                               bump.new_fee, bump.mtx, require_mine, outputs, change_index);
        return bump;
    }
    //! Signs, commits and submits the replacement; its txid.
    Txid SignCommitSubmit(const Txid& old_txid, Bump& bump)
    {
        EXPECT_TRUE(SignBumpTransaction(Wallet(), bump.mtx));
        Txid bumped;
        // With broadcasting off, the commit just records the replacement and the node gets it
        // separately below. The switch stays off for the rest of the test.
        Wallet().m_broadcast_transactions = false;
        // Takes the transaction out of the bump; its fees and messages remain usable.
        EXPECT_EQ(CommitBumpTransaction(Wallet(), old_txid, std::move(bump.mtx), bump.errors, bumped),
                  Result::Ok);
        CTransactionRef replacement;
        {
            LockGuard lock{Wallet().m_wallet_mutex};
            replacement = Wallet().GetWalletTx(bumped)->GetTx();
        }
        // The wallet hears of the mempool on the node's thread, without our lock.
        EXPECT_TRUE(m_node.Accept(replacement));
        return bumped;
    }

    SpendingNode m_node;
    CTransactionRef m_funding;
};

// The plain case: with no options given, the old fee is reported exactly, the new one follows from
// the old rate, and both transactions end up linked.
TEST_F(FeeBump, DefaultRateReplacementIsAcceptedAndRecorded)
{
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 1500000, false}});
    ASSERT_TRUE(old);
    EXPECT_TRUE(CanBumpTransaction(Wallet(), old->GetHash()));
    Bump bump{Create(old->GetHash())};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    const int64_t old_vsize{TransactionVirtualSize(*old, 0, 0)};
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        // The fee is the value of the coins spent less that of the outputs. The lookup works
        // because the wallet holds the transactions that made its coins.
        CAmount paid{0};
        for (const CTxIn& in : old->vin)
            paid += Wallet().GetWalletTx(in.prevout.hash)->GetTx()->vout[in.prevout.n].nValue;
        for (const CTxOut& out : old->vout)
            paid -= out.nValue;
        EXPECT_EQ(bump.old_fee, paid);
    }
    // The old rate rounded down, plus 1 to make up for the rounding, plus an increment of 5000. A
    // fee of 282 over 141 virtual bytes, for example, gives 2000 + 1 + 5000 = 7001.
    const CFeeRate expected_rate{bump.old_fee * 1000 / old_vsize + 1 + 5000};
    // Committed without relay, the old transaction is named in the new one
    // and marked replaced in the wallet file.
    const Txid old_txid{old->GetHash()};
    // Taken first because the commit moves the transaction out of the bump.
    Bump copy{bump};
    const Txid bumped{SignCommitSubmit(old_txid, bump)};
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        const CTransactionRef replacement{Wallet().GetWalletTx(bumped)->GetTx()};
        EXPECT_GE(copy.new_fee, expected_rate.FeeForSize(TransactionVirtualSize(*replacement, 0, 0)));
        // The fee comes from an estimated size, which may exceed the signed one. The slack allowed
        // is 68 virtual bytes, about 476 pellions at a rate of 7001.
        EXPECT_LE(copy.new_fee, expected_rate.FeeForSize(TransactionVirtualSize(*replacement, 0, 0) + 68));
        EXPECT_EQ(Wallet().GetWalletTx(bumped)->Extras().m_replaces_txid, old_txid);
    }
    const auto stored = StoredTxs(Wallet().Database());
    EXPECT_EQ(stored.at(old_txid).Extras().m_replaced_by_txid, bumped);
    EXPECT_EQ(stored.at(bumped).Extras().m_replaces_txid, old_txid);
    // A transaction marked as replaced cannot be bumped a second time.
    EXPECT_FALSE(CanBumpTransaction(Wallet(), old_txid));
}

// The wallet's own mark, not the mempool, is what stops a second bump: the original is still in
// the mempool here.
TEST_F(FeeBump, AlreadyBumpedNamesBothTransactions)
{
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 1500000, false}});
    ASSERT_TRUE(old);
    Bump bump{Create(old->GetHash())};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    ASSERT_TRUE(SignBumpTransaction(Wallet(), bump.mtx));
    Txid bumped;
    Wallet().m_broadcast_transactions = false;
    ASSERT_EQ(CommitBumpTransaction(Wallet(), old->GetHash(), std::move(bump.mtx), bump.errors, bumped),
              Result::Ok);
    // The replacement is stored but not yet in the mempool.
    const Bump again{Create(old->GetHash())};
    EXPECT_EQ(again.result, Result::WalletError);
    EXPECT_EQ(again.Error(), "Cannot bump transaction " + old->GetHash().HexText() +
                                 " which was already bumped by transaction " + bumped.HexText());
    std::vector<bilingual_str> errors;
    Txid unused;
    // The commit checks again by itself, so it refuses whatever transaction it is given once the
    // original is marked.
    EXPECT_EQ(CommitBumpTransaction(Wallet(), old->GetHash(), CMutableTransaction{*old}, errors, unused),
              Result::WalletError);
}

// The replacement and the original's mark are stored in one database transaction: both arrive or
// neither does.
TEST_F(FeeBump, FailedCommitLeavesTheOriginalUnreplaced)
{
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 1500000, false}});
    ASSERT_TRUE(old);
    const Txid old_txid{old->GetHash()};
    Bump bump{Create(old_txid)};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    ASSERT_TRUE(SignBumpTransaction(Wallet(), bump.mtx));
    // The failing commit consumes its argument, so the retry needs a copy of the signed
    // transaction.
    const CMutableTransaction signed_mtx{bump.mtx};
    Wallet().m_broadcast_transactions = false;

    // The file refuses the database transaction that holds the replacement
    // and the original's mark: neither is stored, and the original is not
    // marked in memory either.
    m_node.Seed().File().Db().fail_commit = true;
    Txid bumped;
    try {
        CommitBumpTransaction(Wallet(), old_txid, std::move(bump.mtx), bump.errors, bumped);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // A position of 0 means that the message begins with this text; what follows it is left
        // open.
        EXPECT_EQ(
            std::string{e.what()}.find("CommitTransaction: Wallet db error, transaction commit failed: the "
                                       "wallet file " +
                                       Wallet().Database().FilePath() + " could not be written"),
            0u)
            << e.what();
    }
    m_node.Seed().File().Db().fail_commit = false;
    // The txid is handed out only on success, so a caller cannot mistake a failed bump for a made
    // one.
    EXPECT_TRUE(bumped.IsNull());
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        EXPECT_FALSE(Wallet().GetWalletTx(old_txid)->Extras().m_replaced_by_txid);
    }
    const auto stored_after_failure = StoredTxs(Wallet().Database());
    EXPECT_FALSE(stored_after_failure.at(old_txid).Extras().m_replaced_by_txid);
    // The txid has to be worked out from the copy, as the commit gave none.
    EXPECT_FALSE(stored_after_failure.contains(CTransaction{signed_mtx}.GetHash()));
    EXPECT_TRUE(CanBumpTransaction(Wallet(), old_txid));

    // The same replacement commits once the file takes it, with the mark.
    std::vector<bilingual_str> errors;
    ASSERT_EQ(CommitBumpTransaction(Wallet(), old_txid, CMutableTransaction{signed_mtx}, errors, bumped),
              Result::Ok);
    EXPECT_TRUE(errors.empty());
    const auto stored = StoredTxs(Wallet().Database());
    EXPECT_EQ(stored.at(old_txid).Extras().m_replaced_by_txid, bumped);
    EXPECT_EQ(stored.at(bumped).Extras().m_replaces_txid, old_txid);
}

// A refused mark is not a failed bump: the commit still answers Ok and reports the problem in its
// messages, so a caller has to read them even on success.
TEST_F(FeeBump, RefusedMarkStillCommitsTheReplacement)
{
    Wallet().m_broadcast_transactions = false;
    auto& db{m_node.Seed().File().Db()};
    // Bumps a payment while letting the file take just writes_left writes, and returns how many
    // were left over. The limit is set after building and signing, so it counts the commit alone,
    // and is lifted again before the result is checked.
    const auto bump_with_writes_left = [&](const Txid& old_txid, int writes_left, Bump& bump, Txid& bumped) {
        bump = Create(old_txid);
        EXPECT_EQ(bump.result, Result::Ok) << bump.Error();
        EXPECT_TRUE(SignBumpTransaction(Wallet(), bump.mtx));
        db.writes_left = writes_left;
        const Result result{
            CommitBumpTransaction(Wallet(), old_txid, std::move(bump.mtx), bump.errors, bumped)};
        const int left{db.writes_left};
        db.writes_left = -1;
        EXPECT_EQ(result, Result::Ok);
        return left;
    };

    // A whole bump of one payment counts its writes, the original's mark
    // being the last of them.
    const CTransactionRef first = Send({{m_node.Other().NewAddress(), 500000, false}});
    ASSERT_TRUE(first);
    constexpr int PLENTY{1000};
    Bump counted;
    Txid counted_txid;
    // If 996 of the 1000 writes were left, the commit took 4, and the second run would get 3.
    const int writes{PLENTY - bump_with_writes_left(first->GetHash(), PLENTY, counted, counted_txid)};
    ASSERT_TRUE(counted.errors.empty());
    // With a single write the second run would start at zero and refuse the replacement's own
    // record, which is another case than the one meant.
    ASSERT_GT(writes, 1);

    // The same bump of a like payment with one write fewer: the
    // replacement's records are written, the mark is refused.
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 500000, false}});
    ASSERT_TRUE(old);
    const Txid old_txid{old->GetHash()};
    Bump bump;
    Txid bumped;
    bump_with_writes_left(old_txid, writes - 1, bump, bumped);
    ASSERT_EQ(bump.errors.size(), 1u);
    EXPECT_EQ(bump.errors[0].untranslated,
              "Created new bumpfee transaction but could not mark the original transaction as replaced");
    const auto stored = StoredTxs(Wallet().Database());
    EXPECT_EQ(stored.at(bumped).Extras().m_replaces_txid, old_txid);
    EXPECT_FALSE(stored.at(old_txid).Extras().m_replaced_by_txid);
    // The earlier bump keeps its link; the refused write concerns the second original alone.
    EXPECT_EQ(stored.at(first->GetHash()).Extras().m_replaced_by_txid, counted_txid);
    // The mark stays in memory, as after any refused write of it.
    LockGuard lock{Wallet().m_wallet_mutex};
    EXPECT_EQ(Wallet().GetWalletTx(old_txid)->Extras().m_replaced_by_txid, bumped);
}

// Memory alone could hide an entry that was not written, so the wallet is loaded again from its
// file.
TEST_F(FeeBump, ReloadedWalletHoldsTheReplacementWithTheInheritedEntriesAndTheMark)
{
    // A payment carrying every entry a replacement takes over.
    CCoinControl control;
    control.m_fee_rate = CFeeRate{RATE};
    auto created = CreateWalletTransaction(Wallet(), {{m_node.Other().NewAddress(), 1500000, false}},
                                           std::nullopt, control, true);
    ASSERT_TRUE(created) << ResultErrorMessage(created).untranslated;
    Wallet().m_broadcast_transactions = false;
    // Committed by hand because Send() takes no comment, recipient name, messages or payment
    // requests.
    Wallet().CommitTransaction(created->tx, std::nullopt, "rent", "landlord", {"note"}, {"request"});
    ASSERT_TRUE(m_node.Accept(created->tx));
    const Txid old_txid{created->tx->GetHash()};
    Bump bump{Create(old_txid)};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    const Txid bumped{SignCommitSubmit(old_txid, bump)};
    EXPECT_TRUE(bump.errors.empty());
    Wtxid bumped_wtxid;
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        // The witness hash covers the signatures as well, so finding it again shows that the
        // signed form was stored.
        bumped_wtxid = Wallet().GetWalletTx(bumped)->GetTx()->GetWitnessHash();
    }

    // A wallet loaded from a copy of the file finds both transactions, the
    // links between them both ways and the original's entries on the
    // replacement.
    TempLogDir dir;
    const std::filesystem::path copy{dir.Path() / "reloaded.dat"};
    // The second wallet opens a backup, which leaves the file of the running wallet to its owner.
    ASSERT_TRUE(Wallet().Database().Backup(copy.string()));
    CWallet reloaded{nullptr, "reloaded",
                     std::make_unique<SQLiteDatabase>(dir.Path(), copy, DatabaseOptions{})};
    {
        WalletBatch batch{reloaded.Database()};
        ASSERT_EQ(batch.LoadAllRecords(&reloaded), DBErrors::Ok);
    }
    LockGuard lock{reloaded.m_wallet_mutex};
    const CWalletTx* original{reloaded.GetWalletTx(old_txid)};
    const CWalletTx* replacement{reloaded.GetWalletTx(bumped)};
    ASSERT_TRUE(original);
    ASSERT_TRUE(replacement);
    EXPECT_EQ(original->Extras().m_replaced_by_txid, bumped);
    // The links run one way: the original names its successor and the replacement its predecessor,
    // with the opposite fields empty.
    EXPECT_FALSE(original->Extras().m_replaces_txid);
    EXPECT_EQ(replacement->Extras().m_replaces_txid, old_txid);
    EXPECT_FALSE(replacement->Extras().m_replaced_by_txid);
    EXPECT_EQ(replacement->GetTx()->GetWitnessHash(), bumped_wtxid);
    EXPECT_EQ(replacement->Extras().m_comment, "rent");
    EXPECT_EQ(replacement->Extras().m_to, "landlord");
    EXPECT_EQ(replacement->Extras().m_messages, std::vector<std::string>{"note"});
    EXPECT_EQ(replacement->Extras().m_payment_requests, std::vector<std::string>{"request"});
    // The replacement sorts after the original in the wallet's order of transactions.
    EXPECT_GT(replacement->m_order_pos, original->m_order_pos);
}

// Once mined, a transaction has used up its coins, so a replacement would spend coins that no
// longer exist. The message names the first of them.
TEST_F(FeeBump, MinedTransactionIsAlreadySpent)
{
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 1500000, false}});
    ASSERT_TRUE(old);
    m_node.Mine({old});
    const Bump bump{Create(old->GetHash())};
    EXPECT_EQ(bump.result, Result::MiscError);
    const COutPoint& first{old->vin[0].prevout};
    EXPECT_EQ(bump.Error(), first.hash.HexText() + ":" + std::to_string(first.n) + " is already spent");
    EXPECT_FALSE(CanBumpTransaction(Wallet(), old->GetHash()));
}

// When the sole output is the wallet's own change, there is no payment to protect and the higher
// fee comes out of that output.
TEST_F(FeeBump, ChangeOnlyTransactionPaysTheFeeFromItsOutput)
{
    const auto change = Wallet().NewChangeDestination(OutputType::BECH32);
    ASSERT_TRUE(change);
    CCoinControl control;
    // With this coin preset and others ruled out, the payment spends exactly 2,000,000.
    control.AddPresetInput({m_funding->GetHash(), 1});
    control.m_add_inputs = false;
    // The flag takes the fee out of the amount, so the whole coin goes to one output and no second
    // output appears.
    const CTransactionRef old = Send({{*change, 2000000, true}}, control);
    ASSERT_TRUE(old);
    ASSERT_EQ(old->vout.size(), 1u);
    ASSERT_TRUE(IsChangeOutput(Wallet(), old->vout[0]));
    Bump bump{Create(old->GetHash())};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    ASSERT_EQ(bump.mtx.vout.size(), 1u);
    EXPECT_EQ(bump.mtx.vout[0].scriptPubKey, old->vout[0].scriptPubKey);
    // The input is unchanged, so the output is the coin less the new fee: a fee of 1,000 would
    // leave 1,999,000.
    EXPECT_EQ(bump.mtx.vout[0].nValue, 2000000 - bump.new_fee);
    EXPECT_GT(bump.new_fee, bump.old_fee);
    SignCommitSubmit(old->GetHash(), bump);
}

// The caller may name the output to be treated as change, even one that pays somebody else.
TEST_F(FeeBump, OriginalChangeIndexChoosesTheChangeOutput)
{
    const CTxDestination payee{m_node.Other().NewAddress()};
    const CTransactionRef old = Send({{payee, 1500000, false}});
    ASSERT_TRUE(old);
    ASSERT_EQ(old->vout.size(), 2u);
    // The wallet may place its change before or after the payment, so the position is looked up by
    // script.
    const uint32_t payee_index{old->vout[0].scriptPubKey == ScriptForDestination(payee) ? 0u : 1u};
    const CTxOut kept{old->vout[1 - payee_index]};

    // Two outputs have the positions 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(Create(old->GetHash(), {}, true, {}, 2).Error(), "Change position is out of range");
    // The empty txid shows the order of the checks: the clash of the options is reported before
    // the transaction is looked up.
    EXPECT_EQ(
        Create(Txid{}, {}, true, {kept}, 0).Error(),
        "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a "
        "new set of outputs, or designate a change output to be recycled.");
    EXPECT_EQ(Create(Txid{}, {}, true, {kept}, 0).result, Result::InvalidParameter);

    // The payee's output is recycled as change; the wallet's change is now
    // a recipient and keeps its value.
    Bump bump{Create(old->GetHash(), {}, true, {}, payee_index)};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    bool kept_found{false};
    for (const CTxOut& out : bump.mtx.vout) {
        if (out.scriptPubKey == kept.scriptPubKey) {
            EXPECT_EQ(out.nValue, kept.nValue);
            kept_found = true;
        } else {
            EXPECT_EQ(out.scriptPubKey, ScriptForDestination(payee));
            // The recycled output bears the rise in the fee, so it falls below the 1,500,000 it
            // was paid.
            EXPECT_LT(out.nValue, 1500000);
        }
    }
    EXPECT_TRUE(kept_found);
    SignCommitSubmit(old->GetHash(), bump);
}

// A payment to somebody else keeps its value, so when there is no change to draw on, the higher
// fee needs another coin.
TEST_F(FeeBump, RecipientsKeepTheirValueWithMoreCoins)
{
    CCoinControl control;
    control.AddPresetInput({m_funding->GetHash(), 0});
    control.m_add_inputs = false;
    const CTxDestination payee{m_node.Other().NewAddress()};
    // The coin of 1,000,000 leaves 300 after this payment. That becomes the fee as a whole, hence
    // the single output below.
    const CTransactionRef old = Send({{payee, 1000000 - 300, false}}, control);
    ASSERT_TRUE(old);
    ASSERT_EQ(old->vout.size(), 1u);
    Bump bump{Create(old->GetHash())};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    EXPECT_EQ(bump.old_fee, 300);
    EXPECT_GE(bump.mtx.vin.size(), 2u);
    // The original's input stays, ahead of the added ones, which makes the two transactions
    // conflict.
    EXPECT_EQ(bump.mtx.vin[0].prevout, (COutPoint{m_funding->GetHash(), 0}));
    size_t payments{0};
    for (const CTxOut& out : bump.mtx.vout) {
        if (out.scriptPubKey != ScriptForDestination(payee)) continue;
        EXPECT_EQ(out.nValue, 1000000 - 300);
        // Counting guards against the payment being dropped or made twice; other outputs are
        // change.
        ++payments;
    }
    EXPECT_EQ(payments, 1u);
    SignCommitSubmit(old->GetHash(), bump);
}

// A rate chosen by the caller must bring the total fee to the old fee plus the incremental relay
// fee for the size. The test stands one pellion below that bound and then on it.
TEST_F(FeeBump, CallerRateAtTheMinimumTotal)
{
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 1500000, false}});
    ASSERT_TRUE(old);
    // Built just to learn the old fee.
    Bump probe{Create(old->GetHash())};
    ASSERT_EQ(probe.result, Result::Ok);
    // The size the checks use: the old inputs without scripts, the old outputs.
    CMutableTransaction shaped{*old};
    for (CTxIn& in : shaped.vin)
        in.scriptWitness.stack.clear();
    int64_t size{0};
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        size = EstimateSignedTxSize(CTransaction{shaped}, Wallet(), nullptr).vsize;
    }
    ASSERT_GT(size, 0);
    // If the old fee were 282 and this 141, the minimum would be 423 and a total of 422 would be
    // refused.
    const CAmount incremental{m_node.Chain().getIncrementalRelayFeeRate().FeeForSize(size)};
    const CAmount minimum{probe.old_fee + incremental};

    CCoinControl control;
    // A rate made of a fee and a size gives that very fee back for the same size, so the total can
    // be set to the pellion.
    control.m_fee_rate = CFeeRate{minimum - 1, static_cast<int32_t>(size)};
    Bump low{Create(old->GetHash(), control)};
    EXPECT_EQ(low.result, Result::InvalidParameter);
    EXPECT_EQ(low.Error(), "Insufficient total fee " + FormatAmount(minimum - 1) + ", must be at least " +
                               FormatAmount(minimum) + " (oldFee " + FormatAmount(probe.old_fee) +
                               " + incrementalFee " + FormatAmount(incremental) + ")");
    // The old fee is reported even when the bump is refused.
    EXPECT_EQ(low.old_fee, probe.old_fee);

    control.m_fee_rate = CFeeRate{minimum, static_cast<int32_t>(size)};
    // The cap lies one below a fee that is otherwise sufficient, so the cap is the check that
    // fails.
    Wallet().m_max_tx_fee = minimum - 1;
    Bump capped{Create(old->GetHash(), control)};
    EXPECT_EQ(capped.result, Result::WalletError);
    EXPECT_EQ(capped.Error(), "Specified or calculated fee " + FormatAmount(minimum) +
                                  " is too high (cannot be higher than -maxtxfee " +
                                  FormatAmount(minimum - 1) + ")");
    // Raises the cap again, so that the same rate now passes.
    Wallet().m_max_tx_fee = COIN;
    Bump exact{Create(old->GetHash(), control)};
    ASSERT_EQ(exact.result, Result::Ok) << exact.Error();
    SignCommitSubmit(old->GetHash(), exact);
}

// Works out the default rate alone, from a fee given by hand, so the transaction's unknown input
// does not matter.
TEST_F(FeeBump, DefaultRateFromTheOldRate)
{
    // 1000 pellions over 250 vbytes: 4000 per 1000 vbytes.
    CMutableTransaction tx;
    tx.vin.emplace_back(ForeignOutpoint(5));
    // The 187 bytes of filler bring the transaction to exactly 250 virtual bytes, which the
    // assertion below confirms.
    tx.vout.emplace_back(0, CScript{} << OP_RETURN << std::vector<unsigned char>(187, 0x11));
    const CWalletTx wtx{MakeTransactionRef(tx), TxStateInactive{}};
    ASSERT_EQ(TransactionVirtualSize(*wtx.GetTx(), 0, 0), 250);
    // The larger of the node's and the wallet's increment counts; this makes sure that the
    // wallet's 5000 is the one at work.
    ASSERT_LT(m_node.Chain().getIncrementalRelayFeeRate(), CFeeRate{5000});
    LockGuard lock{Wallet().m_wallet_mutex};
    // 1000 * 1000 / 250 = 4000, plus 1, plus 5000.
    EXPECT_EQ(EstimateBumpFeeRate(Wallet(), wtx, 1000, CCoinControl{}).FeePerKvb(), 9001);
    // A higher wallet rate is the floor.
    CCoinControl control;
    control.m_fee_rate = CFeeRate{20000};
    // 20000 is above the 9001 worked out from the old rate, so it is taken as it is.
    EXPECT_EQ(EstimateBumpFeeRate(Wallet(), wtx, 1000, control).FeePerKvb(), 20000);
}

// The calls report an unknown transaction with the same text but different codes: building gives
// InvalidAddressOrKey, committing gives MiscError.
TEST_F(FeeBump, UnknownTransactionsAndNonEmptyMessageLists)
{
    const Bump unknown{Create(Txid::FromUint256(uint256::ONE))};
    EXPECT_EQ(unknown.result, Result::InvalidAddressOrKey);
    EXPECT_EQ(unknown.Error(), "Invalid or non-wallet transaction id");
    EXPECT_FALSE(CanBumpTransaction(Wallet(), Txid::FromUint256(uint256::ONE)));
    std::vector<bilingual_str> errors;
    Txid bumped;
    EXPECT_EQ(CommitBumpTransaction(Wallet(), Txid::FromUint256(uint256::ONE), CMutableTransaction{}, errors,
                                    bumped),
              Result::MiscError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].untranslated, "Invalid or non-wallet transaction id");
    // The list still holds the message from the call before. A commit given earlier errors refuses
    // at once and adds nothing, so the count stays at 1.
    EXPECT_EQ(CommitBumpTransaction(Wallet(), Txid{}, CMutableTransaction{}, errors, bumped),
              Result::MiscError);
    EXPECT_EQ(errors.size(), 1u);
}

// Without the redeem script the wallet cannot tell how large the input will be, and so cannot set
// a fee for it. The refusal differs with the path taken: a caller's rate fails in the check of the
// total fee, the default rate fails later, in choosing coins.
TEST_F(FeeBump, UnsizeableReplacementIsRefused)
{
    // An output of OP_1 behind a script hash that the wallet watches but
    // cannot solve, spent by a transaction the wallet then records.
    const CScript redeem{CScript{} << OP_1};
    const CScript p2sh{ScriptForDestination(ScriptHash{Hash160(std::span{redeem.data(), redeem.size()})})};
    // A raw() descriptor makes the wallet watch the script without knowing what lies behind the
    // hash.
    ASSERT_TRUE(
        m_node.Seed().File().AddManager("raw(" + BytesToHex(std::span{p2sh.data(), p2sh.size()}) + ")"));
    const CTransactionRef funding = m_node.FundScripts({p2sh}, {1000000});
    CMutableTransaction spend;
    // The input pushes the redeem script and needs no signature, since OP_1 leaves true on the
    // stack. The sequence 0xFFFFFFFD signals that the transaction may be replaced.
    spend.vin.emplace_back(COutPoint{funding->GetHash(), 0}, CScript{} << std::vector<unsigned char>{OP_1},
                           0xFFFFFFFD);
    spend.vout.emplace_back(1000000 - 10000, ScriptForDestination(m_node.Other().NewAddress()));
    const CTransactionRef old{MakeTransactionRef(spend)};
    ASSERT_TRUE(m_node.Accept(old));
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        ASSERT_TRUE(Wallet().GetWalletTx(old->GetHash()));
    }
    CCoinControl control;
    control.m_fee_rate = CFeeRate{50000};
    const Bump bump{Create(old->GetHash(), control)};
    EXPECT_EQ(bump.result, Result::MiscError);
    EXPECT_EQ(bump.Error(), "Unable to estimate the size of the replacement transaction");
    const Bump estimated{Create(old->GetHash())};
    EXPECT_EQ(estimated.result, Result::WalletError);
    const COutPoint spent{funding->GetHash(), 0};
    EXPECT_EQ(estimated.Error(),
              "Unable to create transaction. Not solvable pre-selected input " + spent.ToString());
}

// Checks how much larger an input could become if its signatures had their greatest length, for a
// witness input and for an old-style one.
TEST_F(FeeBump, SignatureWeightsOfWitnessAndBaseScripts)
{
    auto* legacy = m_node.Seed().File().AddManager("pkh(" + WalletFile::SeedKeyText(7) + "/4/*)");
    ASSERT_TRUE(legacy);
    const CScript pkh{*legacy->ListScriptPubKeys().begin()};
    const CTransactionRef funding = m_node.FundScripts({pkh}, {1000000});
    // The first coin is spent through the witness, the second through the scriptSig of a pkh
    // script.
    for (const COutPoint& spent : {COutPoint{m_funding->GetHash(), 0}, COutPoint{funding->GetHash(), 0}}) {
        CCoinControl control;
        control.AddPresetInput(spent);
        control.m_add_inputs = false;
        control.m_fee_rate = CFeeRate{RATE};
        auto created = CreateWalletTransaction(Wallet(), {{m_node.Other().NewAddress(), 500000, false}},
                                               std::nullopt, control, true);
        ASSERT_TRUE(created) << ResultErrorMessage(created).untranslated;
        const CTransaction& tx{*created->tx};
        ASSERT_TRUE(m_node.Submit(created->tx).m_result_type == MempoolAcceptResult::ResultType::VALID);
        std::map<COutPoint, Coin> coins{{spent, Coin{}}};
        // Fills the empty entry for the coin in place; the amount and script are needed to verify
        // the input.
        m_node.Chain().lookupCoins(coins);
        const CTxOut& prev{coins.at(spent).out};
        PrecomputedTransactionData txdata;
        txdata.Prepare(tx, std::vector<CTxOut>{prev}, true);
        SignatureWeights weights;
        const TransactionSignatureChecker checker{&tx, 0, prev.nValue, &txdata, MissingDataBehavior::FAIL};
        // The weighing checker wraps the real one and notes the signatures as the scripts run
        // them, so the weights come from a true verification.
        EXPECT_TRUE(VerifyInputScripts(tx.vin[0].scriptSig, prev.scriptPubKey, &tx.vin[0].scriptWitness,
                                       STANDARD_SCRIPT_VERIFY_FLAGS,
                                       SignatureWeightChecker{weights, checker}));
        const bool witness{!tx.vin[0].scriptWitness.IsNull()};
        // In the witness the signature is the first stack item. In the scriptSig it is the first
        // push, whose leading byte is its length.
        const int64_t sig_size{witness ? int64_t(tx.vin[0].scriptWitness.stack[0].size())
                                       : int64_t(tx.vin[0].scriptSig[0])};
        EXPECT_EQ(weights.m_sig_count, witness ? 1 : 4);
        // A byte outside the witness weighs four units and a witness byte one, so a signature of
        // 71 bytes counts 284 or 71.
        EXPECT_EQ(weights.m_sig_weight, (witness ? 1 : 4) * sig_size);
        // The gap is measured up to 72 bytes. A signature already that long leaves a gap of 0.
        EXPECT_EQ(weights.MaxWeightGap(), (witness ? 1 : 4) * (72 - sig_size));
        if (sig_size == 71) {
            EXPECT_EQ(weights.MaxWeightGap(), witness ? 1 : 4);
        }
    }
}

// The wallet cannot know how long the other party's signatures will be next time, so those inputs
// are taken at their largest and the fee still suffices after signing anew.
TEST_F(FeeBump, ExternalInputsAreSizedAtTheirLargestSignatures)
{
    // A payment of both wallets, bumped by one of them without owning all
    // its inputs; both sign the replacement, which the mempool takes.
    const CTransactionRef theirs = m_node.Fund(m_node.Other(), {3000000});
    CMutableTransaction joint;
    joint.vin.emplace_back(COutPoint{theirs->GetHash(), 0}, CScript{}, 0xFFFFFFFD);
    joint.vin.emplace_back(COutPoint{m_funding->GetHash(), 2}, CScript{}, 0xFFFFFFFD);
    joint.vout.emplace_back(7000000, ScriptForDestination(m_node.Other().NewAddress()));
    // The inputs bring 3,000,000 + 5,000,000 and the outputs take 7,000,000 + 999,000, which
    // leaves a fee of 1,000.
    joint.vout.emplace_back(1000000 - 1000,
                            ScriptForDestination(*Wallet().NewChangeDestination(OutputType::BECH32)));
    const auto old = SignTogether(joint, {&Wallet(), &m_node.Other().Wallet()});
    ASSERT_TRUE(old);
    ASSERT_TRUE(m_node.Accept(*old));
    const Txid old_txid{(*old)->GetHash()};
    // By default inputs of others are refused; the next call waives that.
    EXPECT_EQ(Create(old_txid).Error(), "Transaction contains inputs that don't belong to this wallet");
    Bump bump{Create((*old)->GetHash(), {}, /*require_mine=*/false)};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    EXPECT_EQ(bump.old_fee, 1000);
    const auto replacement = SignTogether(bump.mtx, {&Wallet(), &m_node.Other().Wallet()});
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(m_node.Accept(*replacement));
    // The fee covers the replacement's real size at the bump rate.
    const CFeeRate rate{1000 * 1000 / TransactionVirtualSize(**old, 0, 0) + 1 + 5000};
    EXPECT_GE(bump.new_fee, rate.FeeForSize(TransactionVirtualSize(**replacement, 0, 0)));
}

//! Whether the mempool's rules take a replacement of one transaction
//! (`old_fee` over `old_weight`, nothing spending it) paying `new_fee` over
//! `new_weight`: the fee rule, then the feerate diagram of the two chunks.
bool MempoolTakesReplacement(CAmount old_fee, int32_t old_weight, CAmount new_fee, int32_t new_weight,
                             const CFeeRate& incremental)
{
    // Rounds up to whole virtual bytes: 829 weight units give 208, and so do 832.
    const int32_t new_vsize{(new_weight + 3) / 4};
    // The check returns an error text when a rule is broken, so a value here means refusal.
    if (CheckReplacementFees(old_fee, new_fee, new_vsize, incremental, Txid{})) return false;
    const std::vector<FeeFrac> before{{old_fee, old_weight}};
    const std::vector<FeeFrac> after{{new_fee, new_weight}};
    // The new diagram must be strictly better. An equal one is refused, and so are two that cross,
    // which compare as neither greater nor less.
    return std::is_gt(CompareFeerateDiagrams(after, before));
}

// Pins the wallet's minimum to the mempool's rules from both sides: the fee itself is taken and
// one pellion less is not. Any change to either side of the rule shows up as a mismatch.
TEST(FeeBumpRule, MinimumFeeIsTheLeastTheMempoolsReplacementRulesTake)
{
    // Originals at low and high rates whose weights are one to three units
    // short of whole virtual bytes or whole; replacements with an added coin
    // and change, with the same size, and smaller.
    for (const CFeeRate incremental : {CFeeRate{1000}, CFeeRate{0}, CFeeRate{5000}}) {
        for (const CAmount old_fee : {CAmount{110}, CAmount{110000}, CAmount{1000000}, CAmount{990001}}) {
            for (const int32_t old_weight : {437, 438, 439, 440, 561}) {
                for (const int32_t new_weight : {829, 830, 832, 833, 1201, 437, 440, 400}) {
                    SCOPED_TRACE(testing::Message()
                                 << "incremental " << incremental.FeePerKvb() << " old " << old_fee << "/"
                                 << old_weight << " new weight " << new_weight);
                    // For 110,000 over 437 units replaced by 829 units at an increment of 1000,
                    // the fee rule asks for 110,208 but the diagram for 208,673, as 110,000 * 829
                    // / 437 is 208,672.8. With an increment of 0 and 440 units on both sides, the
                    // minimum is one pellion above the old fee.
                    const CAmount minimum{MinReplacementFee(old_fee, old_weight, new_weight, incremental)};
                    EXPECT_TRUE(
                        MempoolTakesReplacement(old_fee, old_weight, minimum, new_weight, incremental));
                    EXPECT_FALSE(
                        MempoolTakesReplacement(old_fee, old_weight, minimum - 1, new_weight, incremental));
                }
            }
        }
    }
}

// Shows why the rate over virtual bytes is not enough: rounding the size up hides part of what the
// original pays per weight unit.
TEST(FeeBumpRule, WeightedRateIsTheMempoolsRateOfTheOriginal)
{
    // 110,000 over 437 weight units: 110 virtual bytes, but more than
    // 1,000,000 per 1000 of them as the mempool weighs it.
    EXPECT_EQ(WeightedFeeRate(110000, 437).FeeForSize(1000), 1006865);
    EXPECT_EQ(WeightedFeeRate(110000, 440).FeeForSize(1000), 1000000);
    // A replacement at the wallet's rate over the virtual size does not
    // improve the diagram; one at the weighted rate does.
    const CFeeRate incremental{1000};
    // This rate is 1,005,001, which gives about 209,041 for 208 virtual bytes. Matching the
    // original over 832 units takes 209,428.
    const CFeeRate by_vsize{110000 * 1000 / 110 + 1 + 5000};
    EXPECT_FALSE(MempoolTakesReplacement(110000, 437, by_vsize.FeeForSize(208), 832, incremental));
    // Starting from the weighted rate gives about 1,011,866 and a fee near 210,468, which is above
    // the 209,428 needed.
    const CFeeRate weighted{WeightedFeeRate(110000, 437).FeePerKvb() + 1 + 5000};
    EXPECT_TRUE(MempoolTakesReplacement(110000, 437, weighted.FeeForSize(208), 832, incremental));
}

// Adds originals at rates so high that a few weight units are worth thousands of pellions, where
// rounding decides whether the mempool takes a bump.
class FeeBumpHighRate : public FeeBump
{
protected:
    //! A payment of the whole first funding coin at `per_kvb`, without change.
    CTransactionRef SendWholeCoin(CAmount per_kvb)
    {
        CCoinControl control;
        control.AddPresetInput({m_funding->GetHash(), 0});
        control.m_add_inputs = false;
        control.m_fee_rate = CFeeRate{per_kvb};
        // Pays the coin's full value with the fee taken out of it, so the original has one input
        // and one output.
        const CTransactionRef old =
            Send({{m_node.Other().NewAddress(), m_funding->vout[0].nValue, true}}, control);
        EXPECT_TRUE(old);
        if (old) {
            EXPECT_EQ(old->vout.size(), 1u);
        }
        return old;
    }
    // Fits transactions whose inputs all spend transactions known to the wallet; the lookup result
    // is used without a null check.
    CAmount FeeOf(const CTransaction& tx)
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        CAmount fee{0};
        for (const CTxIn& in : tx.vin)
            fee += Wallet().GetWalletTx(in.prevout.hash)->GetTx()->vout[in.prevout.n].nValue;
        for (const CTxOut& out : tx.vout)
            fee -= out.nValue;
        return fee;
    }
};

TEST_F(FeeBumpHighRate, DefaultBumpThatAddsACoinEntersTheMempool)
{
    // At 1,000,000 per 1000 virtual bytes the weight units short of the
    // original's last virtual byte are worth more than the bump's increment.
    const CTransactionRef old = SendWholeCoin(1000000);
    ASSERT_TRUE(old);
    // With a weight divisible by four, the rates per virtual byte and per weight unit would be
    // equal and the case would show nothing.
    ASSERT_NE(TransactionWeight(*old) % 4, 0) << "the original must round up to whole virtual bytes";
    Bump bump{Create(old->GetHash())};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    // The single output pays somebody else and keeps its value, so the higher fee has to come from
    // a further coin.
    EXPECT_GE(bump.mtx.vin.size(), 2u);
    const Txid bumped{SignCommitSubmit(old->GetHash(), bump)};
    EXPECT_TRUE(m_node.Chain().hasMempoolTransaction(bumped));
    // The original must have left: its presence would mean that the replacement did not take its
    // place.
    EXPECT_FALSE(m_node.Chain().hasMempoolTransaction(old->GetHash()));
}

// A caller's rate is held against the original's rate per weight unit, not against the lower one
// over its rounded size.
TEST_F(FeeBumpHighRate, CallerRateBelowTheWeightedRateOfTheOriginalIsRefused)
{
    const CTransactionRef old = SendWholeCoin(1000000);
    ASSERT_TRUE(old);
    const CAmount old_fee{FeeOf(*old)};
    const CFeeRate weighted{WeightedFeeRate(old_fee, TransactionWeight(*old))};
    const CFeeRate by_vsize{old_fee, static_cast<int32_t>(TransactionVirtualSize(*old, 0, 0))};
    // A rate above the original's over its virtual size, with the total
    // fee a coin more pays, and still below its rate per weight unit.
    const CAmount between{by_vsize.FeePerKvb() + 4000};
    // Guards the setup: if the rounding hid less than 4000, the rate would not be too low at all.
    ASSERT_LT(CFeeRate{between}, weighted);
    CCoinControl control;
    control.m_fee_rate = CFeeRate{between};
    const Bump low{Create(old->GetHash(), control)};
    EXPECT_EQ(low.result, Result::InvalidParameter);
    EXPECT_EQ(low.Error(), "New fee rate (" + FormatAmount(between) +
                               ") is lower than the fee rate of the transaction it replaces (" +
                               FormatAmount(weighted.FeeForSize(1000)) +
                               ") -- the mempool takes no replacement that pays less per virtual byte");
    // At the original's weighted rate the replacement goes in.
    control.m_fee_rate = weighted;
    // Matching the weighted rate is enough because the added coin makes the replacement larger, so
    // at the same rate it ends at a higher total fee.
    Bump exact{Create(old->GetHash(), control)};
    ASSERT_EQ(exact.result, Result::Ok) << exact.Error();
    const Txid bumped{SignCommitSubmit(old->GetHash(), exact)};
    EXPECT_TRUE(m_node.Chain().hasMempoolTransaction(bumped));
}

// Here the size shrinks, so the total fee and not the rate is the bound: the replacement may not
// pay less than the original.
TEST_F(FeeBumpHighRate, SmallerReplacementPaysTheOriginalsFeeAndNoMoreThanMaxTxFee)
{
    // Three payments at 1,000,000 per 1000 virtual bytes, replaced by one
    // output of their sum: smaller by two outputs, so the wallet's bump rate
    // over the smaller size pays less than the original did.
    CCoinControl control;
    control.m_fee_rate = CFeeRate{1000000};
    const CTxDestination payee{m_node.Other().NewAddress()};
    const CTransactionRef old = Send({{payee, 100000, false},
                                      {m_node.Other().NewAddress(), 100000, false},
                                      {m_node.Other().NewAddress(), 100000, false}},
                                     control);
    ASSERT_TRUE(old);
    const CAmount old_fee{FeeOf(*old)};
    // Replaces the original's recipients with one output that holds their sum of 3 * 100,000.
    const std::vector<CTxOut> merged{CTxOut{300000, ScriptForDestination(payee)}};

    // A fee the mempool takes is above -maxtxfee, though the first build's
    // is not.
    Wallet().m_max_tx_fee = old_fee - 1;
    const Bump capped{Create(old->GetHash(), {}, /*require_mine=*/true, merged)};
    EXPECT_EQ(capped.result, Result::WalletError);
    const std::string text{capped.Error()};
    // The text is checked on both sides of the fee, whose exact amount is left open.
    EXPECT_TRUE(text.starts_with("The fee ")) << text;
    EXPECT_NE(text.find(" that the mempool requires to replace transaction " + old->GetHash().HexText() +
                        " is higher than -maxtxfee " + FormatAmount(old_fee - 1)),
              std::string::npos)
        << text;

    Wallet().m_max_tx_fee = COIN;
    Bump bump{Create(old->GetHash(), {}, /*require_mine=*/true, merged)};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    EXPECT_GT(bump.new_fee, old_fee);
    const Txid bumped{SignCommitSubmit(old->GetHash(), bump)};
    EXPECT_TRUE(m_node.Chain().hasMempoolTransaction(bumped));
}

// With broadcasting on, the commit learns the mempool's verdict at once and has to undo its own
// records if that is a refusal.
TEST_F(FeeBump, BumpTheMempoolRefusesIsAbandonedAndTheOriginalBumpedAgain)
{
    // Gives the node a peer manager for the length of the test, since the commits below broadcast.
    ContextPeerManager peerman{m_node.Node().Context()};
    CCoinControl control;
    control.AddPresetInput({m_funding->GetHash(), 0});
    control.m_add_inputs = false;
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 500000, false}}, control);
    ASSERT_TRUE(old);
    const Txid old_txid{old->GetHash()};
    // A replacement made by hand that adds a coin and gives it back less 50
    // pellions: more fee than the original, but at a lower rate and not
    // more by the incremental relay fee, so the mempool keeps the original.
    CMutableTransaction mtx{*old};
    // The added input and output change what the signatures cover, so the old ones are dropped
    // before signing again.
    for (CTxIn& in : mtx.vin)
        in.scriptWitness.stack.clear();
    const COutPoint added{m_funding->GetHash(), 1};
    mtx.vin.emplace_back(added, CScript{}, 0xFFFFFFFD);
    // Coin 1 comes in with 2,000,000 and goes back out as 1,999,950, so a whole further input and
    // output pay just 50 more.
    mtx.vout.emplace_back(m_funding->vout[1].nValue - 50, ScriptForDestination(m_node.Seed().NewAddress()));
    ASSERT_TRUE(SignBumpTransaction(Wallet(), mtx));
    // Noted before the commit takes the transaction; the refused one is looked up by it later.
    const Txid refused{CTransaction{mtx}.GetHash()};

    Wallet().m_broadcast_transactions = true;
    std::vector<bilingual_str> errors;
    Txid bumped;
    try {
        // Expected to throw: the caller must not receive a txid for a replacement the network will
        // not see.
        CommitBumpTransaction(Wallet(), old_txid, std::move(mtx), errors, bumped);
        ADD_FAILURE() << "a bump the mempool refused was answered as made";
    } catch (const std::runtime_error& e) {
        const std::string text{e.what()};
        EXPECT_NE(text.find("(replacement-failed, "), std::string::npos) << text;
        EXPECT_NE(text.find(old_txid.HexText()), std::string::npos) << text;
        EXPECT_NE(text.find("it was abandoned"), std::string::npos) << text;
    }
    // Lets the node's pending notifications reach the wallet before its state is read.
    m_node.Node().SyncQueue();
    EXPECT_TRUE(m_node.Chain().hasMempoolTransaction(old_txid));
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        EXPECT_FALSE(Wallet().GetWalletTx(old_txid)->Extras().m_replaced_by_txid);
        ASSERT_TRUE(Wallet().GetWalletTx(refused));
        // The refused transaction stays in the wallet's history, but as abandoned.
        EXPECT_TRUE(Wallet().GetWalletTx(refused)->isAbandoned());
        // The coin it added is the wallet's to spend again.
        EXPECT_FALSE(Wallet().IsOutputSpent(added));
    }
    // The mark was taken back in the file too, so a restart would not bring it up again.
    EXPECT_FALSE(StoredTxs(Wallet().Database()).at(old_txid).Extras().m_replaced_by_txid);
    EXPECT_TRUE(CanBumpTransaction(Wallet(), old_txid));

    // A bump the mempool takes replaces the original.
    Bump again{Create(old_txid)};
    ASSERT_EQ(again.result, Result::Ok) << again.Error();
    ASSERT_TRUE(SignBumpTransaction(Wallet(), again.mtx));
    // No separate hand-over to the node is needed here, because this commit broadcasts.
    ASSERT_EQ(CommitBumpTransaction(Wallet(), old_txid, std::move(again.mtx), again.errors, bumped),
              Result::Ok);
    EXPECT_TRUE(again.errors.empty());
    m_node.Node().SyncQueue();
    EXPECT_TRUE(m_node.Chain().hasMempoolTransaction(bumped));
    EXPECT_FALSE(m_node.Chain().hasMempoolTransaction(old_txid));
    EXPECT_EQ(StoredTxs(Wallet().Database()).at(old_txid).Extras().m_replaced_by_txid, bumped);
}

// Abandoning a replacement undoes the mark on its original, which then counts as never replaced
// when a new bump is asked for.
TEST_F(FeeBump, AbandonedBumpFreesTheOriginalForAnotherBump)
{
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 1500000, false}});
    ASSERT_TRUE(old);
    const Txid old_txid{old->GetHash()};
    Bump bump{Create(old_txid)};
    ASSERT_EQ(bump.result, Result::Ok) << bump.Error();
    ASSERT_TRUE(SignBumpTransaction(Wallet(), bump.mtx));
    Wallet().m_broadcast_transactions = false;
    Txid bumped;
    ASSERT_EQ(CommitBumpTransaction(Wallet(), old_txid, std::move(bump.mtx), bump.errors, bumped),
              Result::Ok);
    // Until it is abandoned, the stored replacement blocks another bump even though the mempool
    // has not seen it.
    EXPECT_FALSE(CanBumpTransaction(Wallet(), old_txid));

    // The user gives the stored replacement up: the original is replaced no
    // more, in memory and in the file.
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        ASSERT_TRUE(Wallet().AbandonTransaction(*Wallet().GetWalletTx(bumped)));
        EXPECT_FALSE(Wallet().GetWalletTx(old_txid)->Extras().m_replaced_by_txid);
    }
    const auto stored = StoredTxs(Wallet().Database());
    EXPECT_FALSE(stored.at(old_txid).Extras().m_replaced_by_txid);
    // The abandoned replacement keeps its own link back; just the original's side is cleared.
    EXPECT_EQ(stored.at(bumped).Extras().m_replaces_txid, old_txid);
    EXPECT_TRUE(CanBumpTransaction(Wallet(), old_txid));

    // At a fee rate of its own, so that the second bump is another
    // transaction than the first, which the same rate could build again.
    CCoinControl higher;
    higher.m_fee_rate = CFeeRate{100000};
    Bump again{Create(old_txid, higher)};
    ASSERT_EQ(again.result, Result::Ok) << again.Error();
    const Txid second{SignCommitSubmit(old_txid, again)};
    EXPECT_NE(second, bumped);
    // The original's mark names the second replacement now, not the abandoned one.
    EXPECT_EQ(StoredTxs(Wallet().Database()).at(old_txid).Extras().m_replaced_by_txid, second);
}

// Bumping an abandoned payment would bring it back to life against a later payment that spends the
// same coin, so the wallet refuses while that later payment stands.
TEST_F(FeeBump, AbandonedPaymentWhoseCoinALaterPaymentSpendsIsNotBumped)
{
    // Both payments spend one coin and stay outside the mempool, as with
    // -walletbroadcast=0 or after an eviction.
    const COutPoint coin{m_funding->GetHash(), 0};
    // Pays the given amount from that one coin and records it without broadcasting. Different
    // amounts make the two payments different transactions.
    const auto pay = [&](CAmount amount) {
        CCoinControl control;
        control.m_fee_rate = CFeeRate{RATE};
        control.AddPresetInput(coin);
        control.m_add_inputs = false;
        auto created = CreateWalletTransaction(Wallet(), {{m_node.Other().NewAddress(), amount, false}},
                                               std::nullopt, control, true);
        EXPECT_TRUE(created) << ResultErrorMessage(created).untranslated;
        Wallet().m_broadcast_transactions = false;
        Wallet().CommitTransaction(created->tx, std::nullopt, std::nullopt, std::nullopt, {}, {});
        return created->tx->GetHash();
    };
    const Txid first{pay(500000)};
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        ASSERT_TRUE(Wallet().AbandonTransaction(*Wallet().GetWalletTx(first)));
    }
    // Abandoned with nothing else on its coin, it may be bumped.
    EXPECT_TRUE(CanBumpTransaction(Wallet(), first));
    // Possible because abandoning the first payment released its coin.
    const Txid later{pay(250000)};
    // bumpfee and psbtbumpfee alike refuse, naming the later payment.
    for (const bool require_mine : {true, false}) {
        const Bump bump{Create(first, {}, require_mine)};
        EXPECT_EQ(bump.result, Result::InvalidParameter) << require_mine;
        EXPECT_EQ(bump.Error(), "Transaction was abandoned and transaction " + later.HexText() +
                                    " of this wallet, made after it, spends its coin " + coin.hash.HexText() +
                                    ":0")
            << require_mine;
    }
    EXPECT_FALSE(CanBumpTransaction(Wallet(), first));
    // The commit of a bump built before the later payment checks the same.
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        std::vector<bilingual_str> errors;
        // Asks the shared check directly, with the lock held and the wallet's own entry passed in.
        EXPECT_EQ(CheckBumpPreconditions(Wallet(), *Wallet().GetWalletTx(first), true, errors),
                  Result::InvalidParameter);
        // The later payment given up too, the coin is free again.
        ASSERT_TRUE(Wallet().AbandonTransaction(*Wallet().GetWalletTx(later)));
    }
    EXPECT_TRUE(CanBumpTransaction(Wallet(), first));
}

// A replacement gives its outputs new txids, so a payment just being built on the old ones would
// lose its coins. The hold counts as a descendant before any such payment is recorded.
TEST_F(FeeBump, PaymentBeingMadeFromAnOutputKeepsTheTransactionUnbumped)
{
    const CTransactionRef old = Send({{m_node.Other().NewAddress(), 1500000, false}});
    ASSERT_TRUE(old);
    // A payment whose coins are chosen (among them the transaction's
    // outputs) and whose commit is still to come holds them.
    CMutableTransaction child;
    // Spends every output of the original, so the payment conflicts with a bump whichever output
    // is looked at.
    for (uint32_t n = 0; n < old->vout.size(); ++n)
        child.vin.emplace_back(COutPoint{old->GetHash(), n});
    // Optional, so that the test can end the hold midway instead of at the end of the scope.
    std::optional<PaymentHold> hold;
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        hold.emplace(Wallet(), CTransaction{child});
    }
    for (const bool require_mine : {true, false}) {
        const Bump bump{Create(old->GetHash(), {}, require_mine)};
        EXPECT_EQ(bump.result, Result::InvalidParameter) << require_mine;
        // Both outputs are held; the message names the one at index 0.
        EXPECT_EQ(bump.Error(), "Transaction has descendants in the wallet: a payment being made spends its "
                                "output " +
                                    old->GetHash().HexText() + ":0")
            << require_mine;
    }
    EXPECT_FALSE(CanBumpTransaction(Wallet(), old->GetHash()));
    // Once the payment is made or given up, the bump may go ahead.
    hold.reset();
    EXPECT_TRUE(CanBumpTransaction(Wallet(), old->GetHash()));
    // The refusals left nothing behind that would stop the bump from being built now.
    EXPECT_EQ(Create(old->GetHash()).result, Result::Ok);
}

} // namespace
