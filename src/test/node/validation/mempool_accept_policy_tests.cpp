// Mempool acceptance against the policy limits, through the entry points:
// the signature-operation cost, witness standardness and stripped
// witnesses, the version-3 size and topology rules with sibling eviction,
// the cluster count and size limits, package replacement and ephemeral
// dust in packages.
#include <node/validation/mempool_accept.h>

#include <common/policy/feerate.h>
#include <consensus/script/script_error.h>
#include <node/mempool/txmempool.h>
#include <test/fixtures/mempool_accept_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace test_accept;

class MempoolAcceptPolicyTest : public MempoolAcceptFixture
{
protected:
    // Looks up by txid, which leaves out the witness: a transaction differing only in its witness
    // would be found as well.
    bool InPool(const CTransactionRef& tx) const { return m_pool->exists(tx->GetHash()); }
};

// Rebuilds the "txid (wtxid=...)" form used in the debug messages, so the tests can compare whole
// texts.
std::string Ids(const CTransactionRef& tx)
{
    return tx->GetHash().ToReversedHex() + " (wtxid=" + tx->GetWitnessHash().ToReversedHex() + ")";
}

/** `outputs` copies of one script. */
std::vector<CScript> Scripts(size_t outputs, const CScript& script)
{
    return std::vector<CScript>(outputs, script);
}

// Reaches the limit exactly with outputs alone, then passes it by one through a witness input,
// which shows that output and input operations go into the same sum.
TEST_F(MempoolAcceptPolicyTest, SignatureOperationCostStopsAbove16000)
{
    // One witness script with one signature operation: spending it adds a
    // cost of 1 (witness operations are not scaled).
    const CScript one_sigop{CScript{} << OP_CHECKSIG};
    const std::vector<SpendableCoin> witness_coin{
        ConfirmCoins(m_funding[0], 1, 100000, WitnessScriptHashScript(one_sigop))};
    ASSERT_EQ(witness_coin.size(), 1U);
    // 200 bare CHECKMULTISIG outputs count 20 legacy operations each, at a
    // cost of 4: 16,000.
    const std::vector<CScript> multisig{Scripts(200, CScript{} << OP_CHECKMULTISIG)};

    const CTransactionRef at_limit{MakeTransactionRef(BuildSpend({m_funding[1]}, 20000, multisig))};
    const MempoolAcceptResult accepted{Accept(at_limit)};
    ASSERT_EQ(accepted.m_result_type, ResultType::VALID) << accepted.m_state.Describe();
    {
        // The scope releases the pool's lock before the next acceptance; the entry is read while
        // it is held.
        LockGuard lock{m_pool->m_mutex};
        EXPECT_EQ(m_pool->GetEntry(at_limit->GetHash())->GetSigOpCost(), 16000);
    }
    // The cost sets the virtual size: 16,000 x 20 bytes / 4.
    EXPECT_EQ(*accepted.m_vsize, 80000);

    CMutableTransaction over{BuildSpend({m_funding[2], witness_coin[0]}, 20000, multisig)};
    // The stack holds the script and no signature or key. Running it would fail, but the
    // operations are counted before that, so the refusal names 16,000 + 1 = 16001.
    over.vin[1].scriptWitness.stack = {std::vector<unsigned char>(one_sigop.begin(), one_sigop.end())};
    const CTransactionRef over_tx{MakeTransactionRef(std::move(over))};
    const MempoolAcceptResult refused{Accept(over_tx)};
    ExpectRejected(refused, TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops");
    EXPECT_EQ(refused.m_state.GetDebugMessage(), "16001");
    EXPECT_FALSE(InPool(over_tx));
}

TEST_F(MempoolAcceptPolicyTest, WitnessStandardnessAndStrippedWitnesses)
{
    // The witness program hidden behind a script hash: the spender has to reveal it in the
    // scriptSig and still supply the witness.
    const CScript p2sh_wrapped{ScriptHashScript(StandardScript())};
    // Coins 0 to 3 are plain witness script outputs, 4 is the wrapped one and 5 the anchor. Coins
    // 0 and 4 are spent twice below, first by a refused transaction and then by an accepted one,
    // which works because a refusal leaves nothing in the pool.
    const std::vector<SpendableCoin> coins{
        ConfirmFanOut(m_funding[0], {CTxOut{100000, StandardScript()}, CTxOut{100000, StandardScript()},
                                     CTxOut{100000, StandardScript()}, CTxOut{100000, StandardScript()},
                                     CTxOut{100000, p2sh_wrapped}, CTxOut{100000, AnchorScript()}})};
    ASSERT_EQ(coins.size(), 6U);
    // The rules under test apply to a pool that demands standard transactions, so the pool is
    // rebuilt with that switched on once the coins are confirmed.
    MakePool(300'000'000, /*standard_only=*/true);

    const auto spend{[&](const SpendableCoin& coin) { return BuildSpend({coin}, 1000, {StandardScript()}); }};
    // Puts one item of the given length into the witness; 80 bytes is the longest that passes, 81
    // the shortest that fails.
    const auto with_item{[&](const SpendableCoin& coin, size_t item_bytes) {
        CMutableTransaction tx{spend(coin)};
        AddStandardWitness(tx, std::vector<unsigned char>(item_bytes, 0x01));
        return MakeTransactionRef(std::move(tx));
    }};
    const auto policy_failure{[](ScriptError_t error) {
        return "mempool-script-verify-flag-failed (" + ScriptErrorMessage(error) + ")";
    }};

    // The witness is present but does not satisfy the output, so this failure must not be reported
    // as a stripped witness.
    CMutableTransaction wrong_script{spend(coins[3])};
    wrong_script.vin[0].scriptWitness.stack = {{}, std::vector<unsigned char>{0x51}};
    CMutableTransaction wrapped_stripped{spend(coins[4])};
    const CScript redeem{StandardScript()};
    // The scriptSig is complete, a single push of the witness program, so the missing witness is
    // the one thing wrong with this spend.
    wrapped_stripped.vin[0].scriptSig = CScript{}
                                        << std::span<const unsigned char>{redeem.data(), redeem.size()};
    CMutableTransaction anchor_with_script_sig{spend(coins[5])};
    // Spending an anchor needs an empty scriptSig; one opcode is enough to break that.
    anchor_with_script_sig.vin[0].scriptSig = CScript{} << OP_1;

    const std::vector<RejectionCase> cases{
        {"witness item of 81 bytes", with_item(coins[0], 81), TxValidationResult::TX_BAD_WITNESS,
         "bad-witness-nonstandard"},
        {"witness stripped from a witness script spend", MakeTransactionRef(spend(coins[1])),
         TxValidationResult::TX_NO_WITNESS, policy_failure(SERR_EMPTY_WITNESS)},
        {"witness stripped from a wrapped witness script spend", MakeTransactionRef(wrapped_stripped),
         TxValidationResult::TX_NO_WITNESS, policy_failure(SERR_EMPTY_WITNESS)},
        // An anchor is no witness program to this rule: its failure stays
        // what the script check said.
        {"anchor spent with a scriptSig", MakeTransactionRef(anchor_with_script_sig),
         TxValidationResult::TX_NONSTANDARD, policy_failure(SERR_WITNESS_NEEDS_EMPTY_SCRIPTSIG)},
    };
    // None of these may enter the pool, since coins 0 and 4 are needed again afterwards.
    for (const RejectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRejected(Accept(c.tx), c.code, c.reason);
        EXPECT_FALSE(InPool(c.tx));
    }

    // A transaction that carries a witness keeps the script check's code.
    const MempoolAcceptResult wrong{Accept(MakeTransactionRef(wrong_script))};
    EXPECT_EQ(wrong.m_state.GetResult(), TxValidationResult::TX_NONSTANDARD) << wrong.m_state.Describe();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the exact script error open.
    EXPECT_EQ(wrong.m_state.GetRejectReason().rfind("mempool-script-verify-flag-failed (", 0), 0U);

    // An item of 80 bytes is standard, and the whole witness spends.
    const CTransactionRef fits{with_item(coins[0], 80)};
    const MempoolAcceptResult ok{Accept(fits)};
    EXPECT_EQ(ok.m_result_type, ResultType::VALID) << ok.m_state.Describe();
    // The same spend as the stripped one with its witness added, which shows that nothing else
    // stood in its way.
    CMutableTransaction wrapped{wrapped_stripped};
    AddStandardWitness(wrapped);
    const MempoolAcceptResult wrapped_ok{Accept(MakeTransactionRef(wrapped))};
    EXPECT_EQ(wrapped_ok.m_result_type, ResultType::VALID) << wrapped_ok.m_state.Describe();
}

// Checks both sides of the limit: 10,001 vB is refused and 10,000 vB is accepted. Each size spends
// its own coin, so the two do not depend on each other.
TEST_F(MempoolAcceptPolicyTest, VersionThreeTransactionIsLimitedToTenThousandVirtualBytes)
{
    const auto sized{[&](const SpendableCoin& coin, size_t size) {
        CMutableTransaction tx{BuildSpend({coin}, 5000, {AnyoneScript()}, /*version=*/3)};
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a lambda that
        // returns a value.
        EXPECT_TRUE(PadTo(tx, size));
        return MakeTransactionRef(std::move(tx));
    }};
    const CTransactionRef too_big{sized(m_funding[0], 10001)};
    const MempoolAcceptResult refused{Accept(too_big)};
    ExpectRejected(refused, TxValidationResult::TX_MEMPOOL_RULE, "TRUC-violation");
    EXPECT_EQ(refused.m_state.GetDebugMessage(),
              "version=3 tx " + Ids(too_big) + " is too big: 10001 > 10000 virtual bytes");

    const MempoolAcceptResult accepted{Accept(sized(m_funding[1], 10000))};
    ASSERT_EQ(accepted.m_result_type, ResultType::VALID) << accepted.m_state.Describe();
    EXPECT_EQ(*accepted.m_vsize, 10000);
}

TEST_F(MempoolAcceptPolicyTest, VersionThreeChildSizeIsCheckedInAPackage)
{
    // A parent without fee needs its child; the package rule limits the
    // child to 1,000 vB like the single rule does.
    const CTransactionRef parent{Spend({m_funding[0]}, 0, 2, /*version=*/3)};
    // The last argument varies with the size (1001 gives 2, 1000 gives 1) to tell the two children
    // apart. Sizes below 999 would wrap around in the unsigned subtraction.
    const auto child{[&](size_t size) {
        CMutableTransaction tx{
            BuildSpend({OutputOf(parent, 0)}, 5000, {AnyoneScript()}, 3, static_cast<uint32_t>(size - 999))};
        EXPECT_TRUE(PadTo(tx, size));
        return MakeTransactionRef(std::move(tx));
    }};
    const CTransactionRef too_big{child(1001)};
    const PackageMempoolAcceptResult refused{AcceptPackage({parent, too_big})};
    // The whole package is refused on policy, while the per-transaction results keep what each
    // lone attempt reported.
    EXPECT_EQ(refused.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY_FAIL);
    EXPECT_EQ(refused.m_state.GetRejectReason(), "TRUC-violation");
    EXPECT_EQ(refused.m_state.GetDebugMessage(),
              "version=3 child tx " + Ids(too_big) + " is too big: 1001 > 1000 virtual bytes");
    // What the lone attempts said stands.
    ExpectRejected(refused.m_tx_results.at(parent->GetWitnessHash()), TxValidationResult::TX_FEE_RETRYABLE,
                   "min relay fee not met");
    EXPECT_FALSE(InPool(parent));

    // The parent never entered the pool, so the same one can be offered again with a child one
    // byte smaller.
    const CTransactionRef fits{child(1000)};
    const PackageMempoolAcceptResult accepted{AcceptPackage({parent, fits})};
    ASSERT_TRUE(accepted.m_state.IsValid()) << accepted.m_state.Describe();
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(fits));
}

// Goes through the same second child four ways: in a package test, one unit short of the fee, as a
// dry run, and for real. The order matters, as the last step removes the sibling that the earlier
// ones rely on.
TEST_F(MempoolAcceptPolicyTest, VersionThreeChildEvictsItsSiblingWhenItPaysForIt)
{
    // Two outputs, so that the two children spend different coins. They do not conflict through
    // their inputs; what sets them against each other is the limit on descendants of a version-3
    // parent.
    const CTransactionRef parent{Spend({m_funding[0]}, 1000, 2, /*version=*/3)};
    const CTransactionRef first{Spend({OutputOf(parent, 0)}, 1000, 2, 3)};
    ASSERT_EQ(Accept(parent).m_result_type, ResultType::VALID);
    ASSERT_EQ(Accept(first).m_result_type, ResultType::VALID);

    // The second child pays the first child's fee plus the incremental
    // relay fee for its own 71 vB.
    const CAmount needed{1000 + CFeeRate{100}.FeeForSize(71)};
    // At 100 per 1,000 vB, 71 vB costs 7.1, rounded up to 8, so the fee needed is 1,008.
    const auto second{[&](CAmount fee) { return Spend({OutputOf(parent, 1)}, fee, 2, 3); }};

    // Package test acceptance allows no sibling eviction: a plain violation.
    const CTransactionRef tested{second(needed)};
    // The second argument makes this a test of the package, even though it holds a single
    // transaction.
    const PackageMempoolAcceptResult test{AcceptPackage({tested}, /*test_accept=*/true)};
    EXPECT_EQ(test.m_state.GetResult(), PackageValidationResult::PACKAGE_TX_FAIL);
    const MempoolAcceptResult& violation{test.m_tx_results.at(tested->GetWitnessHash())};
    ExpectRejected(violation, TxValidationResult::TX_MEMPOOL_RULE, "TRUC-violation");
    EXPECT_EQ(violation.m_state.GetDebugMessage(),
              "tx " + Ids(parent) + " would exceed descendant count limit");

    // With 1,007 the sibling rule is tried and fails on the fee, so the result is a retryable fee
    // error and not the topology violation seen above.
    const CTransactionRef short_one{second(needed - 1)};
    ExpectRejected(Accept(short_one), TxValidationResult::TX_FEE_RETRYABLE,
                   "insufficient fee (including sibling eviction)");
    EXPECT_TRUE(InPool(first));

    // A dry run may count on the eviction to succeed, but it reports no replaced transactions and
    // leaves the sibling where it is.
    const MempoolAcceptResult dry{Accept(tested, /*test_accept=*/true)};
    ASSERT_EQ(dry.m_result_type, ResultType::VALID) << dry.m_state.Describe();
    EXPECT_TRUE(dry.m_replaced.empty());
    EXPECT_TRUE(InPool(first));

    // The very transaction from the dry run, now admitted: the sibling goes and the parent they
    // share stays.
    const MempoolAcceptResult evicted{Accept(tested)};
    ASSERT_EQ(evicted.m_result_type, ResultType::VALID) << evicted.m_state.Describe();
    ASSERT_EQ(evicted.m_replaced.size(), 1U);
    EXPECT_EQ(evicted.m_replaced.front()->GetHash(), first->GetHash());
    EXPECT_FALSE(InPool(first));
    EXPECT_TRUE(InPool(tested));
    EXPECT_TRUE(InPool(parent));
}

// Fills one cluster to the limit by joining two chains, then tries to extend it at its end, at its
// root and in the middle of a branch.
TEST_F(MempoolAcceptPolicyTest, ClusterHoldsAtMostSixtyFourTransactions)
{
    // Each link keeps its value on output 0 and leaves 10,000 on output 1.
    const auto link{[](const std::vector<SpendableCoin>& inputs) {
        CMutableTransaction tx{BuildSpend(inputs, 1000, Scripts(2, AnyoneScript()))};
        // Shifts value between the outputs without touching their sum, so the fee stays 1,000:
        // 50,000 and 50,000 become 90,000 and 10,000. This must come before output 1 is
        // overwritten, as it reads the old value.
        tx.vout[0].nValue += tx.vout[1].nValue - 10000;
        tx.vout[1].nValue = 10000;
        return MakeTransactionRef(std::move(tx));
    }};
    // Two chains of 40 and 23 and one transaction joining them: 64.
    const auto chain{[&](const SpendableCoin& start, int length) {
        std::vector<CTransactionRef> txs;
        SpendableCoin coin{start};
        for (int i = 0; i < length; ++i) {
            txs.push_back(link({coin}));
            EXPECT_EQ(Accept(txs.back()).m_result_type, ResultType::VALID) << i;
            // The chain goes on from output 0, which leaves output 1 of each link unspent for the
            // attempts at a 65th transaction.
            coin = OutputOf(txs.back(), 0);
        }
        return txs;
    }};
    const std::vector<CTransactionRef> a{chain(m_funding[0], 40)};
    const std::vector<CTransactionRef> b{chain(m_funding[1], 23)};
    // Spending both chain ends merges two clusters into one: 40 + 23 + 1 = 64.
    const CTransactionRef join{link({OutputOf(a.back(), 0), OutputOf(b.back(), 0)})};
    const MempoolAcceptResult joined{Accept(join)};
    ASSERT_EQ(joined.m_result_type, ResultType::VALID) << joined.m_state.Describe();
    ASSERT_EQ(m_pool->size(), 64U);

    // A 65th anywhere in the cluster is refused.
    for (const CTransactionRef& tip : {join, a.front(), b[5]}) {
        // Output 1 was never spent by the chains, so the refusal cannot come from a conflict with
        // another transaction.
        const CTransactionRef extra{Spend({OutputOf(tip, 1)}, 1000)};
        const MempoolAcceptResult refused{Accept(extra)};
        ExpectRejected(refused, TxValidationResult::TX_MEMPOOL_RULE, "too-large-cluster");
        // The reason comes without a debug text, and the test pins that down.
        EXPECT_TRUE(refused.m_state.GetDebugMessage().empty());
        EXPECT_FALSE(InPool(extra));
    }
    EXPECT_EQ(m_pool->size(), 64U);
    // A new cluster is not limited by the full one.
    EXPECT_EQ(Accept(Spend({m_funding[2]}, 1000)).m_result_type, ResultType::VALID);
}

// Sums the sizes of a parent and its child: 50,000 + 51,001 is one over the limit and 50,000 +
// 51,000 meets it exactly.
TEST_F(MempoolAcceptPolicyTest, ClusterSizeIsLimitedTo101000VirtualBytes)
{
    // The salt keeps transactions apart that are otherwise built alike, such as the two children
    // spending the same output.
    const auto sized{[&](const SpendableCoin& coin, size_t size, uint32_t salt) {
        CMutableTransaction tx{BuildSpend({coin}, 20000, {AnyoneScript(), AnyoneScript()}, 2, salt)};
        EXPECT_TRUE(PadTo(tx, size, 1));
        return MakeTransactionRef(std::move(tx));
    }};
    const CTransactionRef parent{sized(m_funding[0], 50000, 0)};
    ASSERT_EQ(Accept(parent).m_result_type, ResultType::VALID);

    const CTransactionRef over{sized(OutputOf(parent, 0), 51001, 1)};
    ExpectRejected(Accept(over), TxValidationResult::TX_MEMPOOL_RULE, "too-large-cluster");
    EXPECT_FALSE(InPool(over));

    // Spends the same parent output as the refused child, which is still free because that child
    // was not kept.
    const CTransactionRef at_limit{sized(OutputOf(parent, 0), 51000, 2)};
    const MempoolAcceptResult accepted{Accept(at_limit)};
    EXPECT_EQ(accepted.m_result_type, ResultType::VALID) << accepted.m_state.Describe();
    // A lone transaction above the limit is refused as well.
    ExpectRejected(Accept(sized(m_funding[1], 101001, 3)), TxValidationResult::TX_MEMPOOL_RULE,
                   "too-large-cluster");
}

TEST_F(MempoolAcceptPolicyTest, RollingMinimumFeeHoldsAtEqualityAndFailsOneBelow)
{
    // Nothing fits: the first transaction is evicted and its chunk rate
    // (1000 per 71 vB, 14,084 per 1000) plus the incremental 100 becomes
    // the floor.
    MakePool(/*size_limit=*/0);
    ExpectRejected(Accept(Spend({m_funding[0]}, 1000)), TxValidationResult::TX_FEE_RETRYABLE, "mempool full");
    // 14,184 x 71 / 1,000 is 1,007.064, rounded up to 1,008; the two attempts below therefore pay
    // 1,007 and 1,008.
    const CAmount floor{CFeeRate{14184}.FeeForSize(71)};
    ASSERT_EQ(m_pool->RollingMinimumFeeRate(0).FeeForSize(71), floor);

    // These are dry runs because a real admission would meet the pool's size limit of 0 and end as
    // "mempool full", like the first transaction, instead of showing the fee check.
    const MempoolAcceptResult below{Accept(Spend({m_funding[1]}, floor - 1), /*test_accept=*/true)};
    ExpectRejected(below, TxValidationResult::TX_FEE_RETRYABLE, "mempool min fee not met");
    EXPECT_EQ(below.m_state.GetDebugMessage(), std::to_string(floor - 1) + " < " + std::to_string(floor));
    const MempoolAcceptResult equal{Accept(Spend({m_funding[2]}, floor), /*test_accept=*/true)};
    EXPECT_EQ(equal.m_result_type, ResultType::VALID) << equal.m_state.Describe();
}

/** A parent and child that together replace a transaction the parent
 *  conflicts with; the parent cannot replace it alone. */
struct PackageReplacementCase
{
    std::string name;
    CAmount replaced_fee;
    // The size the replaced transaction is padded to, which sets its feerate: a fee of 2,000 over
    // 500 vB is 4 per vB, while 1,500 over 71 vB is about 21.
    size_t replaced_size;
    // Lower than the replaced fee in each case, so that the parent fails alone and the child's fee
    // has to be counted in.
    CAmount parent_fee;
    CAmount child_fee;
    std::string reason; //!< empty: accepted
};

TEST_F(MempoolAcceptPolicyTest, PackageReplacesWhatItsParentConflictsWith)
{
    // The relay fee for parent and child of 71 vB each: 14.2, rounded up to 15.
    const CAmount relay_142{CFeeRate{100}.FeeForSize(142)};
    // Each refusal is meant to hit one rule. A child fee of 1,014 brings the package to 2,014, 14
    // above the replaced 2,000 where 15 is needed; 1,015 is enough. Equal fees give 2,000 over 142
    // vB, the parent's own rate; one more unit passes. In the last case 2,100 beats 1,500 in
    // total, but over the first 71 vB the package offers 1,050 against 1,500, so the diagram is
    // worse there.
    const std::vector<PackageReplacementCase> cases{
        {"accepted", 2000, 500, 1000, 2000, ""},
        {"additional fees one short", 2000, 500, 1000, 1000 + relay_142 - 1,
         "package RBF failed: insufficient anti-DoS fees"},
        {"additional fees exact", 2000, 500, 1000, 1000 + relay_142, ""},
        {"package rate equal to the parent's", 1500, 500, 1000, 1000,
         "package RBF failed: package feerate is less than or equal to parent feerate"},
        {"package rate one above the parent's", 1500, 500, 1000, 1001, ""},
        {"diagram not improved", 1500, 71, 1000, 1100,
         "package RBF failed: insufficient feerate: does not improve feerate diagram"},
    };
    size_t coin{0};
    for (const PackageReplacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A coin of its own for each case, because the transactions of earlier cases stay in the
        // pool.
        const SpendableCoin funding{m_funding[coin++]};
        CMutableTransaction replaced_mtx{BuildSpend({funding}, c.replaced_fee, Scripts(2, AnyoneScript()))};
        ASSERT_TRUE(PadTo(replaced_mtx, c.replaced_size));
        const CTransactionRef replaced{MakeTransactionRef(std::move(replaced_mtx))};
        ASSERT_EQ(Accept(replaced).m_result_type, ResultType::VALID);
        // Spends the same coin as the replaced transaction, which makes the two conflict.
        const CTransactionRef parent{Spend({funding}, c.parent_fee, 2, 2, 1)};
        const CTransactionRef child{Spend({OutputOf(parent, 0)}, c.child_fee)};
        // The relay fee used in the table holds for exactly this combined size, so a change in how
        // transactions are built shows up here first.
        ASSERT_EQ(GetSerializeSize(TX_FORM_LEGACY(*parent)) + GetSerializeSize(TX_FORM_LEGACY(*child)), 142U);

        const PackageMempoolAcceptResult result{AcceptPackage({parent, child})};
        if (c.reason.empty()) {
            ASSERT_TRUE(result.m_state.IsValid()) << result.m_state.Describe();
            const MempoolAcceptResult& parent_result{result.m_tx_results.at(parent->GetWitnessHash())};
            ASSERT_EQ(parent_result.m_replaced.size(), 1U);
            EXPECT_EQ(parent_result.m_replaced.front()->GetHash(), replaced->GetHash());
            // The replacement is credited to the parent, the one that conflicts; the child's list
            // stays empty.
            EXPECT_TRUE(result.m_tx_results.at(child->GetWitnessHash()).m_replaced.empty());
            EXPECT_FALSE(InPool(replaced));
            EXPECT_TRUE(InPool(parent) && InPool(child));
            continue;
        }
        EXPECT_EQ(result.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY_FAIL);
        EXPECT_EQ(result.m_state.GetRejectReason(), c.reason);
        // The parent's lone attempt failed on its fee; that result stands.
        ExpectRejected(result.m_tx_results.at(parent->GetWitnessHash()), TxValidationResult::TX_FEE_RETRYABLE,
                       "insufficient fee");
        // A refused package must leave the pool as it was: the old transaction in, both new ones
        // out.
        EXPECT_TRUE(InPool(replaced));
        EXPECT_FALSE(InPool(parent) || InPool(child));
    }
}

TEST_F(MempoolAcceptPolicyTest, PackageReplacementDebugTexts)
{
    const SpendableCoin funding{m_funding[0]};
    CMutableTransaction replaced_mtx{BuildSpend({funding}, 2000, Scripts(2, AnyoneScript()))};
    ASSERT_TRUE(PadTo(replaced_mtx, 500));
    ASSERT_EQ(Accept(MakeTransactionRef(std::move(replaced_mtx))).m_result_type, ResultType::VALID);
    const CTransactionRef parent{Spend({funding}, 1000, 2, 2, 1)};

    // 1,000 + 1,000 equals the replaced fee of 2,000, so nothing is left over for relaying 142 vB,
    // which costs 15. The message names the child, not the parent.
    const CTransactionRef poor{Spend({OutputOf(parent, 0)}, 1000)};
    const PackageMempoolAcceptResult fees{AcceptPackage({parent, poor})};
    EXPECT_EQ(fees.m_state.GetDebugMessage(), "rejecting replacement " + poor->GetHash().ToReversedHex() +
                                                  ", not enough additional fees to relay; 0.00 < 0.00000015");

    // Padded to 500 vB to lower the package rate. The fee rule is met, with 2,500 - 2,000 = 500
    // left against 58 for 571 vB, so it is the rate comparison that fails.
    CMutableTransaction big{BuildSpend({OutputOf(parent, 0)}, 1500, Scripts(2, AnyoneScript()))};
    ASSERT_TRUE(PadTo(big, 500));
    const CTransactionRef cheap{MakeTransactionRef(std::move(big))};
    const PackageMempoolAcceptResult rate{AcceptPackage({parent, cheap})};
    EXPECT_EQ(rate.m_state.GetRejectReason(),
              "package RBF failed: package feerate is less than or equal to parent feerate");
    // 1,000 + 1,500 over 71 + 500 vB is about 4.4 per vB, well below the parent's 14.
    EXPECT_EQ(rate.m_state.GetDebugMessage(), "package feerate " + CFeeRate(2500, 571).FormatText() +
                                                  " <= parent feerate is " + CFeeRate(1000, 71).FormatText());
}

// Package replacement works for one parent and one child that stand alone. Both ways to break this
// shape are tried while the transaction to be replaced stays in the pool.
TEST_F(MempoolAcceptPolicyTest, PackageReplacementNeedsOneParentWithoutMempoolAncestors)
{
    const CTransactionRef replaced{Spend({m_funding[0]}, 2000)};
    ASSERT_EQ(Accept(replaced).m_result_type, ResultType::VALID);

    // Two parents, one of them conflicting.
    const CTransactionRef parent_a{Spend({m_funding[0]}, 0, 2, 2, 1)};
    const CTransactionRef parent_b{Spend({m_funding[1]}, 0)};
    // The high fee rules out a refusal over fees, so it has to come from the shape of the package.
    const CTransactionRef child{Spend({OutputOf(parent_a, 0), OutputOf(parent_b, 0)}, 50000)};
    const PackageMempoolAcceptResult two{AcceptPackage({parent_a, parent_b, child})};
    EXPECT_EQ(two.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY_FAIL);
    EXPECT_EQ(two.m_state.GetRejectReason(), "package RBF failed: package must be 1-parent-1-child");

    // A conflicting parent that spends a mempool transaction.
    const CTransactionRef in_pool{Spend({m_funding[2]}, 1000)};
    ASSERT_EQ(Accept(in_pool).m_result_type, ResultType::VALID);
    // One input conflicts with the replaced transaction, the other spends an unconfirmed output.
    // Together they make a replacement with a mempool ancestor.
    const CTransactionRef parent{Spend({m_funding[0], OutputOf(in_pool, 0)}, 0, 2, 2, 2)};
    const CTransactionRef its_child{Spend({OutputOf(parent, 0)}, 50000)};
    const PackageMempoolAcceptResult rooted{AcceptPackage({parent, its_child})};
    EXPECT_EQ(rooted.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY_FAIL);
    EXPECT_EQ(rooted.m_state.GetRejectReason(),
              "package RBF failed: new transaction cannot have mempool ancestors");

    EXPECT_TRUE(InPool(replaced));
    // What remains is the transaction that was to be replaced and the unconfirmed one the second
    // parent spends.
    EXPECT_EQ(m_pool->size(), 2U);
}

TEST_F(MempoolAcceptPolicyTest, PackageReplacementConflictsWithAtMostOneHundredClusters)
{
    // One coin more than the limit, so that 101 separate clusters can be set up and conflicted
    // with.
    const std::vector<SpendableCoin> coins{ConfirmCoins(m_funding[0], 101, 10000, AnyoneScript())};
    ASSERT_EQ(coins.size(), 101U);
    std::vector<CTransactionRef> replaced;
    for (const SpendableCoin& coin : coins) {
        // Each spends its own confirmed coin and nothing else, so each forms a cluster by itself.
        replaced.push_back(Spend({coin}, 100));
        ASSERT_EQ(Accept(replaced.back()).m_result_type, ResultType::VALID);
    }
    // The parent conflicts with `parent_conflicts` clusters, the child with
    // the last one.
    const auto package{[&](size_t parent_conflicts) {
        // Takes the coins from the front, while the child takes the last one. With 100 the package
        // touches all 101 clusters; with 99 it touches coins 0 to 98 and coin 100, which is 100
        // clusters.
        const std::vector<SpendableCoin> inputs(
            coins.begin(), coins.begin() + static_cast<std::ptrdiff_t>(parent_conflicts));
        const CTransactionRef parent{Spend(inputs, 0, 2, 2, static_cast<uint32_t>(parent_conflicts))};
        // Pays for the parent without fee and for up to 101 replaced transactions at 100 each,
        // 10,100 in all, so the fee is not what decides.
        const CTransactionRef child{Spend({OutputOf(parent, 0), coins.back()}, 50000)};
        return Package{parent, child};
    }};

    const Package too_many{package(100)};
    const PackageMempoolAcceptResult refused{AcceptPackage(too_many)};
    EXPECT_EQ(refused.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY_FAIL);
    EXPECT_EQ(refused.m_state.GetRejectReason(), "package RBF failed: too many potential replacements");
    EXPECT_EQ(refused.m_state.GetDebugMessage(), "rejecting replacement " +
                                                     too_many[1]->GetHash().ToReversedHex() +
                                                     "; too many conflicting clusters (101 > 100)");
    // The count is checked before anything is removed, so all the old transactions are still
    // there.
    EXPECT_EQ(m_pool->size(), 101U);

    const Package hundred{package(99)};
    const PackageMempoolAcceptResult accepted{AcceptPackage(hundred)};
    ASSERT_TRUE(accepted.m_state.IsValid()) << accepted.m_state.Describe();
    // The parent's list covers the whole package, including the transaction that conflicts with
    // the child alone.
    EXPECT_EQ(accepted.m_tx_results.at(hundred[0]->GetWitnessHash()).m_replaced.size(), 100U);
    // Only the cluster of the coin neither spends is left of the old ones.
    EXPECT_EQ(m_pool->size(), 3U);
    // The fourth-last step of the arithmetic: 101 - 100 + 2 = 3, and the old one left is that of
    // coin 99, which neither input list reaches.
    EXPECT_TRUE(InPool(replaced[99]));
}

TEST_F(MempoolAcceptPolicyTest, PackageReplacementStaysWithinTheClusterSizeLimit)
{
    // A cheap transaction, replaced by a parent without fee whose 16,000
    // signature-operation cost makes it count 80,000 vB, and a child that
    // pays for both. The package is far below its weight limit; the
    // cluster counts the sigop-adjusted sizes.
    const CTransactionRef replaced{Spend({m_funding[0]}, 10)};
    ASSERT_EQ(Accept(replaced).m_result_type, ResultType::VALID);
    std::vector<CScript> scripts{Scripts(200, CScript{} << OP_CHECKMULTISIG)};
    // Put in front so that output 0 is one the child can spend; the 200 multisig outputs follow
    // it.
    scripts.insert(scripts.begin(), AnyoneScript());
    const CTransactionRef parent{MakeTransactionRef(BuildSpend({m_funding[0]}, 0, scripts, 2, 1))};
    // The parent counts 16,000 x 20 / 4 = 80,000 vB, which leaves 101,000 - 80,000 = 21,000 vB for
    // the child. The last argument again differs by size: 2 for 21,001 and 1 for 21,000.
    const auto child{[&](size_t size) {
        CMutableTransaction tx{BuildSpend({OutputOf(parent, 0)}, 100000, Scripts(2, AnyoneScript()), 2,
                                          static_cast<uint32_t>(size - 20999))};
        EXPECT_TRUE(PadTo(tx, size, 1));
        return MakeTransactionRef(std::move(tx));
    }};

    const PackageMempoolAcceptResult over{AcceptPackage({parent, child(21001)})};
    EXPECT_EQ(over.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY_FAIL);
    EXPECT_EQ(over.m_state.GetRejectReason(), "too-large-cluster");
    EXPECT_TRUE(over.m_state.GetDebugMessage().empty());
    // The limit is enforced before the conflicting transaction is taken out, so a refused package
    // costs the pool nothing.
    EXPECT_TRUE(InPool(replaced));
    EXPECT_FALSE(InPool(parent));

    const CTransactionRef fits{child(21000)};
    const PackageMempoolAcceptResult accepted{AcceptPackage({parent, fits})};
    ASSERT_TRUE(accepted.m_state.IsValid()) << accepted.m_state.Describe();
    // The reported size is the one adjusted for signature operations, the same that the cluster
    // limit counts.
    EXPECT_EQ(*accepted.m_tx_results.at(parent->GetWitnessHash()).m_vsize, 80000);
    EXPECT_FALSE(InPool(replaced));
    EXPECT_TRUE(InPool(parent) && InPool(fits));
}

// Covers the three places where dust is judged: on the parent itself, within a package, and for a
// child whose parent is already in the pool.
TEST_F(MempoolAcceptPolicyTest, EphemeralDustMustBeSpentByTheChild)
{
    // One coin for each of the three parents, confirmed before the pool is rebuilt to enforce
    // standardness, without which the dust would not be looked at.
    const std::vector<SpendableCoin> coins{ConfirmCoins(m_funding[0], 3, 100000, StandardScript())};
    ASSERT_EQ(coins.size(), 3U);
    MakePool(300'000'000, /*standard_only=*/true);

    // A parent with one dust output (value 0) beside its payment.
    const auto dusty{[&](const SpendableCoin& coin, CAmount fee) {
        CMutableTransaction tx{BuildSpend({coin}, fee, {StandardScript(), StandardScript()})};
        // Moves the whole value to output 0, so that setting output 1 to zero does not turn its
        // share into fee; the fee stays exactly the one asked for.
        tx.vout[0].nValue = coin.value - fee;
        tx.vout[1].nValue = 0;
        AddStandardWitness(tx);
        return MakeTransactionRef(std::move(tx));
    }};
    // Which parent outputs are passed in decides whether the child clears the dust: output 0 is
    // the payment, output 1 the dust.
    const auto child{[&](std::vector<SpendableCoin> inputs) {
        CMutableTransaction tx{BuildSpend(inputs, 2000, {StandardScript()})};
        AddStandardWitness(tx);
        return MakeTransactionRef(std::move(tx));
    }};

    // A fee of a single unit is already too much for a parent with dust.
    const MempoolAcceptResult paying{Accept(dusty(coins[0], 1))};
    ExpectRejected(paying, TxValidationResult::TX_NONSTANDARD, "dust");
    EXPECT_EQ(paying.m_state.GetDebugMessage(), "tx with dust output must be 0-fee");

    // Through a package: the child pays for the parent and must take its dust.
    const CTransactionRef parent{dusty(coins[1], 0)};
    const CTransactionRef leaves_dust{child({OutputOf(parent, 0)})};
    const PackageMempoolAcceptResult refused{AcceptPackage({parent, leaves_dust})};
    EXPECT_EQ(refused.m_state.GetResult(), PackageValidationResult::PACKAGE_TX_FAIL);
    EXPECT_EQ(refused.m_state.GetRejectReason(), "unspent-dust");
    // The package result says "unspent-dust", while the precise reason is stored with the child,
    // the transaction that failed to spend it.
    const MempoolAcceptResult& child_result{refused.m_tx_results.at(leaves_dust->GetWitnessHash())};
    ExpectRejected(child_result, TxValidationResult::TX_MEMPOOL_RULE, "missing-ephemeral-spends");
    EXPECT_EQ(child_result.m_state.GetDebugMessage(),
              "tx " + Ids(leaves_dust) + " did not spend parent's ephemeral dust");
    EXPECT_FALSE(InPool(parent) || InPool(leaves_dust));

    // Same parent, but now with the dust among the inputs. It carries no value, so the child's fee
    // still comes out of the payment output.
    const CTransactionRef takes_dust{child({OutputOf(parent, 0), OutputOf(parent, 1)})};
    const PackageMempoolAcceptResult accepted{AcceptPackage({parent, takes_dust})};
    ASSERT_TRUE(accepted.m_state.IsValid()) << accepted.m_state.Describe();
    EXPECT_TRUE(InPool(parent) && InPool(takes_dust));

    // Alone: a parent already in the mempool (it entered below the fee
    // floor, limits bypassed) still needs its dust spent.
    const CTransactionRef pooled{dusty(coins[2], 0)};
    // The bypass is needed because the parent pays no fee and would not get in by itself.
    ASSERT_EQ(Accept(pooled, false, /*bypass=*/true).m_result_type, ResultType::VALID);
    ExpectRejected(Accept(child({OutputOf(pooled, 0)})), TxValidationResult::TX_MEMPOOL_RULE,
                   "missing-ephemeral-spends");
    // Taking both outputs works without a package too, since the parent is already in the pool;
    // the refused attempt before it left both outputs unspent.
    const MempoolAcceptResult single{Accept(child({OutputOf(pooled, 0), OutputOf(pooled, 1)}))};
    EXPECT_EQ(single.m_result_type, ResultType::VALID) << single.m_state.Describe();
}

} // namespace
