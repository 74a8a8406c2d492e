/*
 * Builds wallet transactions against a test node and checks each result from outside: the mempool
 * must accept it, its fee must match its inputs and outputs, and refusals must carry the exact
 * error text. The fixture funds the wallet with five coins of one transaction, 48000000 in total,
 * and holds one coin control that the tests change step by step before they call Build. Settings
 * carry over from one step to the next inside a test, so the order of the steps matters. Nothing
 * is committed except in the last test, which is why repeated builds can spend the same coins.
 */
#include <wallet/spend/create.h>

#include <common/policy/policy.h>
#include <consensus/amount/moneystr.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/spend_node.h>
#include <util/time/time.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// Per 1000 virtual bytes, so 2 pellions for each virtual byte: an input of 68 vbytes costs 136.
constexpr CAmount RATE{2000};

// The test framework constructs this anew for each test, so limits set on the wallet or the
// control in one test don't reach the next.
class CreateTransaction : public ::testing::Test
{
protected:
    CreateTransaction()
    {
        // Output n of this transaction holds the n-th amount, so {m_funding hash, 0} is the coin
        // of 1000000. All five coins share one txid and differ only in their index.
        m_funding = m_node.Fund(m_node.Seed(), {1000000, 2000000, 5000000, 10000000, 30000000});
        m_control.m_fee_rate = CFeeRate{RATE};
    }
    CWallet& Wallet() { return m_node.Wallet(); }

    /** The mempool's verdict without adding the transaction. */
    MempoolAcceptResult TestAccept(const CTransactionRef& tx)
    {
        // The chainstate and the mempool check are used under this lock. With test_accept set the
        // pool stays as it was, so a later build may spend the same inputs without a conflict.
        MainLock lock{cs_main};
        return AcceptToMemoryPool(m_node.Node().Current(), tx, GetTimeSeconds(), false, /*test_accept=*/true);
    }

    /** A build that the mempool accepts, paying at least `rate` and, with
     *  change, at most one input's fee more; change to a new internal
     *  script. */
    void CheckBuilt(const CreatedTransactionResult& built, const CFeeRate& rate)
    {
        const MempoolAcceptResult verdict{TestAccept(built.tx)};
        EXPECT_EQ(verdict.m_result_type, MempoolAcceptResult::ResultType::VALID)
            << verdict.m_state.GetRejectReason();
        // The inputs carry no amounts, so their coins have to be looked up. The loop makes an
        // empty entry for each outpoint and lookupCoins fills the entries in place.
        std::map<COutPoint, Coin> coins;
        for (const CTxIn& in : built.tx->vin)
            coins[in.prevout];
        m_node.Chain().lookupCoins(coins);
        CAmount in_total{0}, out_total{0};
        for (const auto& [outpoint, coin] : coins)
            in_total += coin.out.nValue;
        for (const CTxOut& out : built.tx->vout)
            out_total += out.nValue;
        // The reported fee is compared with what the transaction really leaves over, so a wrong
        // bookkeeping of change or deducted fees shows here even if the mempool accepts the
        // transaction.
        EXPECT_EQ(built.fee, in_total - out_total);
        const int64_t vsize{TransactionVirtualSize(*built.tx, 0, 0)};
        EXPECT_GE(built.fee, rate.FeeForSize(vsize));
        if (built.change_index) {
            // At a rate of 2000 the slack is 68 x 2 = 136. The upper bound holds only with change,
            // since without it any remainder too small for an output is left to the fee.
            EXPECT_LE(built.fee, rate.FeeForSize(vsize) + rate.FeeForSize(68));
            const CTxOut& change{built.tx->vout.at(*built.change_index)};
            EXPECT_TRUE(IsChangeOutput(Wallet(), change));
            LockGuard lock{Wallet().m_wallet_mutex};
            // The change script must not occur in any transaction the wallet knows, which would
            // mean a reused address. This needs a transaction that isn't committed yet: once in
            // the map, it would match its own change.
            for (const auto& [txid, wtx] : Wallet().mapWallet) {
                for (const CTxOut& out : wtx.GetTx()->vout)
                    EXPECT_NE(out.scriptPubKey, change.scriptPubKey);
            }
        }
    }

    util::Result<CreatedTransactionResult> Build(const std::vector<CRecipient>& recipients,
                                                 std::optional<unsigned int> change_pos = std::nullopt,
                                                 bool sign = true)
    {
        return CreateWalletTransaction(Wallet(), recipients, change_pos, m_control, sign);
    }
    std::string ErrorOf(const util::Result<CreatedTransactionResult>& result)
    {
        // The marker makes a build that should have failed show up as a plain text mismatch in the
        // comparison with the expected error.
        return result ? std::string{"<built>"} : ResultErrorMessage(result).untranslated;
    }

    SpendingNode m_node;
    CTransactionRef m_funding;
    CCoinControl m_control;
};

TEST_F(CreateTransaction, RecipientSetsAreAcceptedByTheMempool)
{
    struct Case
    {
        std::vector<std::pair<CAmount, bool>> recipients;
        std::optional<unsigned int> change_pos;
        std::string error; // empty: the build succeeds
    };
    // A change position may run from 0 to the number of recipients: with two recipients 2 appends
    // the change and 3 is refused. The amount of 400 pays its own fee: one input and no change
    // take about 110 vbytes, or 220, which leaves 180, less than the 200 that the next case shows
    // to be too small on its own. The last amount exceeds the 48000000 funded.
    const std::vector<Case> cases{
        {{{1500000, false}}, std::nullopt, ""},
        {{{100000, false}, {200000, false}, {300000, false}}, std::nullopt, ""},
        {{{1000000, true}}, std::nullopt, ""},
        {{{700000, false}, {1000000, true}, {900000, true}}, 1, ""},
        {{{100000, false}, {200000, false}}, 0, ""},
        {{{100000, false}, {200000, false}}, 2, ""},
        {{{100000, false}, {200000, false}}, 3, "Transaction change output index out of range"},
        {{{400, true}},
         std::nullopt,
         "The transaction amount is too small to send after the fee has been deducted"},
        {{{200, false}}, std::nullopt, "Transaction amount too small"},
        {{{60000000, false}}, std::nullopt, "Insufficient funds"},
    };
    for (const Case& c : cases) {
        std::vector<CRecipient> recipients;
        for (const auto& [amount, sffo] : c.recipients)
            recipients.push_back({m_node.Other().NewAddress(), amount, sffo});
        const auto built = Build(recipients, c.change_pos);
        if (!c.error.empty()) {
            EXPECT_EQ(ErrorOf(built), c.error) << recipients.size();
            continue;
        }
        // An assertion rather than an expectation, because the checks below dereference the
        // result.
        ASSERT_TRUE(built) << ErrorOf(built);
        CheckBuilt(*built, CFeeRate{RATE});
        if (c.change_pos) {
            EXPECT_EQ(built->change_index, c.change_pos);
        }
        // The recipients are in their order around the change output.
        size_t pos{0};
        CAmount deducted{0};
        // Two positions advance together: i over the recipients, pos over the outputs. With change
        // at 1, recipients 0, 1 and 2 are found at outputs 0, 2 and 3.
        for (size_t i = 0; i < recipients.size(); ++i, ++pos) {
            if (built->change_index && pos == *built->change_index) ++pos;
            const CTxOut& out{built->tx->vout.at(pos)};
            EXPECT_EQ(out.scriptPubKey, ScriptForDestination(recipients[i].dest));
            if (!recipients[i].subtract_fee) {
                EXPECT_EQ(out.nValue, recipients[i].amount);
            }
            // Adds nothing for a recipient that doesn't pay the fee, as its output equals its
            // amount. The sum is therefore what the payers gave up together.
            deducted += recipients[i].amount - out.nValue;
        }
        const bool sffo{
            std::any_of(recipients.begin(), recipients.end(), [](auto& r) { return r.subtract_fee; })};
        if (sffo) {
            // The payers bear the whole fee, no more and no less, even if the transaction also has
            // change or a recipient paid in full.
            EXPECT_EQ(deducted, built->fee);
        }
    }
}

TEST_F(CreateTransaction, OddFeeGoesToTheFirstPayer)
{
    // Rates until the fee is odd, so that one pellion is left over.
    for (CAmount rate = 2001; rate < 2040; ++rate) {
        m_control.m_fee_rate = CFeeRate{rate};
        const std::vector<CRecipient> recipients{{m_node.Other().NewAddress(), 1000000, true},
                                                 {m_node.Other().NewAddress(), 1000000, true}};
        // Change at position 2 comes after both recipients, so that outputs 0 and 1 below are the
        // first and the second payer.
        const auto built = Build(recipients, 2);
        ASSERT_TRUE(built) << ErrorOf(built);
        // An even fee splits without a remainder and would prove nothing, so the next rate is
        // tried. The test ends at the first odd fee and fails if the loop runs out.
        if (built->fee % 2 == 0) continue;
        CheckBuilt(*built, CFeeRate{rate});
        // A fee of 283, for example, halves to 141 with 1 left over: the first payer gets 1000000
        // - 142, the second 1000000 - 141, and the deductions add up to 283 again.
        EXPECT_EQ(built->tx->vout[0].nValue, 1000000 - built->fee / 2 - 1);
        EXPECT_EQ(built->tx->vout[1].nValue, 1000000 - built->fee / 2);
        return;
    }
    ADD_FAILURE() << "no odd fee";
}

TEST_F(CreateTransaction, NegativeAfterDeductionAndOtherRefusals)
{
    // At 10 pellions per vbyte one input and one output of about 110 vbytes cost 1100, more than
    // the 300 being sent, so the amount would turn negative. That has its own message, apart from
    // the one for an amount that is merely too small.
    m_control.m_fee_rate = CFeeRate{10000};
    EXPECT_EQ(ErrorOf(Build({{m_node.Other().NewAddress(), 300, true}})),
              "The transaction amount is too small to pay the fee");
    EXPECT_EQ(ErrorOf(Build({})), "Transaction must have at least one recipient");
    EXPECT_EQ(ErrorOf(Build({{m_node.Other().NewAddress(), -1, false}})),
              "Transaction amounts must not be negative");
    // One below and one above the permitted range, whose two ends are themselves valid.
    for (int weight : {259, 400001}) {
        m_control.m_max_weight = weight;
        EXPECT_EQ(ErrorOf(Build({{m_node.Other().NewAddress(), 100000, false}})),
                  "Maximum transaction weight must be between 260 and 400000");
    }
    m_control.m_max_weight = 260;
    // Only the range check is ruled out here. A limit of 260 leaves too little room for an
    // ordinary payment, so the build may still fail for another reason.
    EXPECT_NE(ErrorOf(Build({{m_node.Other().NewAddress(), 100000, false}})),
              "Maximum transaction weight must be between 260 and 400000");
    m_control.m_max_weight = 400000;
    const auto largest = Build({{m_node.Other().NewAddress(), 100000, false}});
    ASSERT_TRUE(largest);
    CheckBuilt(*largest, CFeeRate{10000});

    // The whole balance less than the fee outside the inputs.
    m_control.m_max_weight.reset();
    m_control.m_fee_rate = CFeeRate{RATE};
    // The amount alone fits into the 48000000, but only 10 are left for the fee. The part of the
    // transaction outside its inputs already costs 42 x 2 = 84, the figure in the message.
    EXPECT_EQ(ErrorOf(Build({{m_node.Other().NewAddress(), 48000000 - 10, false}})),
              "The total exceeds your balance when the 0.00000084 transaction fee is included.")
        << "the fee of 42 vbytes at 2 pel/vB";

    // Even the smallest payment of about 110 vbytes costs 220 at this rate, over the limit of 100.
    // This step comes last because the limit would stop the other builds too.
    Wallet().m_max_tx_fee = 100;
    EXPECT_EQ(ErrorOf(Build({{m_node.Other().NewAddress(), 100000, false}})),
              "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
}

TEST_F(CreateTransaction, FeeRateBelowTheWalletsMinimum)
{
    m_control.m_fee_rate = CFeeRate{500};
    // Put together with the same formatter as the message, so the test fixes the wording and the
    // rates but not how a rate is written.
    const std::string expected{
        "Fee rate (" + CFeeRate{500}.FormatText(FeeRateText::PER_VB) +
        ") is lower than the minimum fee rate setting (" + CFeeRate{1000}.FormatText(FeeRateText::PER_VB) +
        ").\nConsider modifying -mintxfee (" + CFeeRate{1000}.FormatText(FeeRateText::PER_VB) +
        ") or -minrelaytxfee (" + m_node.Chain().getMinRelayFeeRate().FormatText(FeeRateText::PER_VB) + ")."};
    EXPECT_EQ(ErrorOf(Build({{m_node.Other().NewAddress(), 100000, false}})), expected);
    // Forced, the low rate is used as it stands.
    m_control.m_fee_rate_forced = true;
    EXPECT_TRUE(Build({{m_node.Other().NewAddress(), 100000, false}}));

    // A control without the fixture's fee rate makes the build ask for an estimate. There is none
    // to be had on this node, and with the fallback turned off nothing else can supply a rate.
    CCoinControl estimated;
    Wallet().m_allow_fallback_fee = false;
    EXPECT_EQ(ErrorOf(CreateWalletTransaction(Wallet(), {{m_node.Other().NewAddress(), 100000, false}},
                                              std::nullopt, estimated, true)),
              "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");
}

TEST_F(CreateTransaction, SmallChangeGoesToTheFee)
{
    const COutPoint coin{m_funding->GetHash(), 0}; // 1000000
    m_control.AddPresetInput(coin);
    // Keeps the input total at exactly 1000000, on which the expected fee of 500 depends.
    m_control.m_add_inputs = false;
    const auto built = Build({{m_node.Other().NewAddress(), 1000000 - 500, false}});
    ASSERT_TRUE(built) << ErrorOf(built);
    // One input and one output need about 220 of the 500 left over. The remaining 280 or so isn't
    // worth an output, so the fee takes it and CheckBuilt tests only its lower bound.
    EXPECT_FALSE(built->change_index);
    EXPECT_EQ(built->tx->vout.size(), 1u);
    EXPECT_EQ(built->fee, 500);
    CheckBuilt(*built, CFeeRate{RATE});
    // Without change a requested position is ignored.
    const auto ignored = Build({{m_node.Other().NewAddress(), 1000000 - 500, false}}, 5);
    // With one recipient, position 5 would be out of range if there were change to place, yet the
    // build must not refuse it here.
    ASSERT_TRUE(ignored) << ErrorOf(ignored);
    EXPECT_FALSE(ignored->change_index);
}

TEST_F(CreateTransaction, ZeroValueNeedsAPresetInput)
{
    // A data output that carries no value, so the payment itself gives the selection no reason to
    // pick a coin.
    const CTxDestination data{CNoDestination{CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2, 3}}};
    m_control.m_fee_rate = CFeeRate{0};
    // Without this the rate of 0 would be refused as below the wallet's minimum before the case
    // under test is reached.
    m_control.m_fee_rate_forced = true;
    EXPECT_EQ(ErrorOf(Build({{data, 0, false}})), "Transaction requires one destination of non-zero value, a "
                                                  "non-zero feerate, or a pre-selected input");
    // The preset coin gives the transaction an input, which is all that was lacking: a value of 0
    // at a fee of 0 is then allowed.
    m_control.AddPresetInput({m_funding->GetHash(), 0});
    LogCapture capture;
    const auto built = Build({{data, 0, false}});
    ASSERT_TRUE(built) << ErrorOf(built);
    EXPECT_EQ(built->fee, 0);
    // Nothing to save on a fee of 0: no grouped attempt.
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Coin Selection: Algorithm:manual, Waste Metric Score:"));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Fee Calculation: Fee:0 Bytes:"));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), ", Source: User Specified Fee"));
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "Fee non-grouped"));
    // Nothing is paid and nothing goes to the fee, so the coin's full 1000000 has to come back as
    // change.
    ASSERT_TRUE(built->change_index);
    EXPECT_EQ(built->tx->vout.at(*built->change_index).nValue, 1000000);
}

TEST_F(CreateTransaction, VersionSequencesAndLockTimes)
{
    const int height{m_node.Node().Tip()->nHeight};
    m_control.m_tx_version = 3;
    auto built = Build({{m_node.Other().NewAddress(), 100000, false}});
    ASSERT_TRUE(built) << ErrorOf(built);
    EXPECT_EQ(built->tx->version, 3u);
    CheckBuilt(*built, CFeeRate{RATE});
    EXPECT_LE(built->tx->nLockTime, uint32_t(height));
    EXPECT_GE(built->tx->nLockTime, uint32_t(height - 99));

    m_control.m_tx_version = 2;
    for (bool replaceable : {true, false}) {
        m_control.m_replaceable = replaceable;
        built = Build({{m_node.Other().NewAddress(), 3000000, false}});
        ASSERT_TRUE(built);
        // Both values are below 0xFFFFFFFF, which would switch the lock time off. Only the lower
        // one also signals that the transaction may be replaced.
        for (const CTxIn& in : built->tx->vin)
            EXPECT_EQ(in.nSequence, replaceable ? 0xFFFFFFFDu : 0xFFFFFFFEu);
    }
    // A preset sequence turns anti-fee-sniping off; the others keep the default.
    m_control.m_replaceable = true;
    m_control.AddPresetInput({m_funding->GetHash(), 0}).SetSequenceNumber(0xFFFFFFF0);
    built = Build({{m_node.Other().NewAddress(), 3000000, false}});
    ASSERT_TRUE(built) << ErrorOf(built);
    // The preset coin of 1000000 can't pay 3000000, so the selection has to add coins. Both kinds
    // of input are then present for the sequence check below.
    ASSERT_GE(built->tx->vin.size(), 2u);
    EXPECT_EQ(built->tx->nLockTime, 0u);
    // The index has to be compared along with the hash, because the coins added by the selection
    // may come from the same funding transaction.
    for (const CTxIn& in : built->tx->vin)
        EXPECT_EQ(in.nSequence,
                  in.prevout.n == 0 && in.prevout.hash == m_funding->GetHash() ? 0xFFFFFFF0u : 0xFFFFFFFDu);
    CheckBuilt(*built, CFeeRate{RATE});
    // The preset input comes first, the caller's lock time is kept.
    EXPECT_EQ(built->tx->vin[0].prevout, (COutPoint{m_funding->GetHash(), 0}));
    // The preset sequence is still in the control: it stops the wallet from choosing a lock time
    // but not the caller from setting one.
    m_control.m_lock_time = 77;
    built = Build({{m_node.Other().NewAddress(), 3000000, false}});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->tx->nLockTime, 77u);
    CheckBuilt(*built, CFeeRate{RATE});
}

TEST_F(CreateTransaction, AntiFeeSnipingLockTimes)
{
    interfaces::Chain& chain{m_node.Chain()};
    const CBlockIndex* tip{m_node.Node().Tip()};
    const int64_t tip_time{tip->nTime};
    // The age limit is 28800 seconds, or eight hours, and is inclusive: at exactly that age the
    // tip still counts as current, one second later it doesn't.
    SetMockTime(std::chrono::seconds{tip_time + 28800});
    EXPECT_TRUE(IsCurrentForAntiFeeSniping(chain, tip->GetBlockHash()));
    SetMockTime(std::chrono::seconds{tip_time + 28801});
    EXPECT_FALSE(IsCurrentForAntiFeeSniping(chain, tip->GetBlockHash()));
    const auto stale = Build({{m_node.Other().NewAddress(), 100000, false}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->tx->nLockTime, 0u);
    // Makes the tip recent again. With the stale time still set, the calls below would give a lock
    // time of 0 instead of one near the tip.
    SetMockTime(std::chrono::seconds{tip_time + 60});

    CMutableTransaction tx;
    // The sequence isn't final, as a lock time has no effect on a transaction whose inputs are all
    // final.
    tx.vin.emplace_back(COutPoint{m_funding->GetHash(), 0}, CScript{}, 0xFFFFFFFD);
    FastRandomContext rng;
    const int height{tip->nHeight};
    int backdated{0};
    constexpr int BUILDS{2000};
    for (int i = 0; i < BUILDS; ++i) {
        SetAntiFeeSnipingLockTime(tx, rng, chain, tip->GetBlockHash(), height);
        ASSERT_LE(tx.nLockTime, uint32_t(height));
        ASSERT_GE(tx.nLockTime, uint32_t(height - 99));
        // About one call in ten goes back by a random 0 to 99 blocks. A draw of 0 gives the tip
        // height and isn't counted, hence the factor 0.99 below.
        if (tx.nLockTime < uint32_t(height)) ++backdated;
    }
    // Expected 2000 x 0.1 x 0.99 = 198 with a standard deviation of about
    // 13.3: the bounds are more than six deviations away.
    EXPECT_GT(backdated, 110);
    EXPECT_LT(backdated, 290);
    // A low height is never taken below 0.
    int zeros{0};
    for (int i = 0; i < BUILDS; ++i) {
        SetAntiFeeSnipingLockTime(tx, rng, chain, tip->GetBlockHash(), 5);
        // Going back 99 from 5 in unsigned arithmetic would wrap to a huge number, which this
        // bound would catch.
        ASSERT_LE(tx.nLockTime, 5u);
        if (tx.nLockTime == 0) ++zeros;
    }
    // Of the 100 possible draws the 95 from 5 upwards end at 0, so about 2000 x 0.1 x 0.95 = 190
    // zeros are expected.
    EXPECT_GT(zeros, 100);
}

TEST_F(CreateTransaction, GroupedRetryAtTheMaxApsFeeBoundary)
{
    // Two coins of one address; paying less than one of them spends one
    // coin, the grouped attempt both.
    const CTxDestination shared{m_node.Seed().NewAddress()};
    const CScript script{ScriptForDestination(shared)};
    m_node.FundScripts({script, script}, {4000000, 4000000});
    // Only those two coins count: the others are locked.
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        for (uint32_t n = 0; n < 5; ++n)
            Wallet().AddLockedCoin({m_funding->GetHash(), n}, false);
    }
    // Builds the same payment under a given allowance and reads both fees and the choice from the
    // log line, since the result holds only the winner. No build is committed, so each call sees
    // the same two coins and the fees can be compared between calls.
    const auto fees = [&](CAmount allowance) {
        Wallet().m_max_aps_fee = allowance;
        LogCapture capture;
        const auto built = Build({{m_node.Other().NewAddress(), 1000000, false}});
        EXPECT_TRUE(built) << ErrorOf(built);
        for (const std::string& line : capture.Lines()) {
            const size_t at{line.find("Fee non-grouped = ")};
            if (at == std::string::npos) continue;
            CAmount first{0}, grouped{0};
            char choice[16]{};
            // The width of 15 leaves room for the terminating zero in the 16 bytes of choice.
            EXPECT_EQ(std::sscanf(line.c_str() + at, "Fee non-grouped = %ld, grouped = %ld, using %15s",
                                  &first, &grouped, choice),
                      3);
            EXPECT_EQ(built->fee, std::string{choice} == "grouped" ? grouped : first);
            if (built) {
                EXPECT_EQ(built->tx->vin.size(), std::string{choice} == "grouped" ? 2u : 1u);
            }
            return std::make_tuple(first, grouped, std::string{choice});
        }
        ADD_FAILURE() << "no grouped attempt logged";
        return std::make_tuple(CAmount{0}, CAmount{0}, std::string{});
    };
    const auto [first, grouped, choice] = fees(0);
    // The grouped attempt has one more input, so it must cost more. Otherwise an allowance of 0
    // would already accept it and there would be no boundary to test.
    ASSERT_GT(grouped, first);
    EXPECT_EQ(choice, "non-grouped");
    // The allowance is inclusive: grouping wins if it costs exactly that much more, and loses if
    // it costs one pellion over it.
    EXPECT_EQ(std::get<2>(fees(grouped - first)), "grouped");
    EXPECT_EQ(std::get<2>(fees(grouped - first - 1)), "non-grouped");
    // A negative allowance turns the second attempt off.
    Wallet().m_max_aps_fee = -1;
    LogCapture capture;
    EXPECT_TRUE(Build({{m_node.Other().NewAddress(), 1000000, false}}));
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "Fee non-grouped"));
}

} // namespace

TEST_F(CreateTransaction, ShortfallNamesUnconfirmedChangeOfAReplacementAndTheWayOut)
{
    // A payment of every coin, committed as the replacement of another:
    // its change is the wallet's only coin, counted in the balance but
    // left out of selections until it confirms.
    const CTxDestination payee{m_node.Other().NewAddress()};
    // The four larger coins make only 47000000, so this amount needs all five. About 500000 less
    // the fee comes back as change.
    auto all = Build({{payee, 47500000, false}});
    ASSERT_TRUE(all) << ErrorOf(all);
    ASSERT_TRUE(all->change_index);
    ASSERT_EQ(all->tx->vin.size(), 5u);
    const CAmount change{all->tx->vout.at(*all->change_index).nValue};
    // The id passed here marks the payment as a replacement, which is what keeps its change out of
    // ordinary selections.
    ASSERT_TRUE(m_node.Commit(Wallet(), all->tx, Txid::FromUint256(uint256::ONE)));

    const std::string held{"Insufficient funds: " + FormatAmount(change) +
                           " of the balance is unconfirmed change of a payment that replaces another (a fee "
                           "bump), which is spent only once it has a confirmation; wait for a confirmation"};
    EXPECT_EQ(ErrorOf(Build({{payee, change / 2, false}})), held);
    // More than the change: the change is still what the balance counts.
    EXPECT_EQ(ErrorOf(Build({{payee, change * 2, false}})), held);
    // Asked to take unsafe coins, the selection has the change.
    m_control.m_include_unsafe = true;
    EXPECT_TRUE(Build({{payee, change / 2, false}}));
    // With the change open to selection, the shortfall is no longer caused by holding it back, so
    // the message is the plain one.
    EXPECT_EQ(ErrorOf(Build({{payee, change * 2, false}})), "Insufficient funds");
    // Without the mark it is trusted change, which a selection takes.
    m_control.m_include_unsafe = false;
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        // Removes only the mark. The transaction stays unconfirmed, so the builds below differ
        // from the refused ones in nothing else.
        Wallet().mapWallet.at(all->tx->GetHash()).EditExtras().m_replaces_txid.reset();
    }
    EXPECT_TRUE(Build({{payee, change / 2, false}}));
    EXPECT_EQ(ErrorOf(Build({{payee, change * 2, false}})), "Insufficient funds");
}
