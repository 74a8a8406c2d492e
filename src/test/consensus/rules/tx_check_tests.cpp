/*
 * Runs a table of transactions through CheckTransactionSanity and compares the verdict, the result
 * code and the exact reject reason, then requires CheckTransaction to agree. The builders mostly
 * start from a transaction that passes and change one aspect, so the reported reason can be tied
 * to that change. Cases that break two rules at once pin the order of the checks. The last test
 * covers the validation state itself, whose mode and reason depend on the order of the calls made
 * on it.
 */
#include <consensus/amount/amount.h>
#include <consensus/rules/tx_check.h>
#include <consensus/rules/validation.h>
#include <consensus/primitives/transaction.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using test_tx::Bytes;

// Ids differ in their first byte alone, so b must differ for the ids to differ.
Txid Id(uint8_t b)
{
    uint256 h;
    h.data()[0] = b;
    return Txid::FromUint256(h);
}

// The tests depend on the length of this script, not on running it.
CScript ScriptOfSize(size_t n) { return CScript{std::span<const uint8_t>{Bytes(n, 0x51)}}; }

/** One spending input and one zero-value output: passes every rule. */
CMutableTransaction Valid()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Id(1), 0, CScript{}, CTxIn::SEQUENCE_FINAL);
    tx.vout.emplace_back(0, CScript{});
    return tx;
}

// A single input with a null prevout is what makes this a coinbase. The script size is the varied
// part: 2 and 100 pass, 1 and 101 do not.
CMutableTransaction Coinbase(size_t script_size)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, ScriptOfSize(script_size), CTxIn::SEQUENCE_FINAL);
    tx.vout.emplace_back(50 * COIN, CScript{});
    return tx;
}

/** A valid transaction of `count` inputs spending distinct outpoints (ids
 *  1, 2, ... at index 0, except that every fourth spends the previous id at
 *  index 1), so that neighbours share a hash but not an outpoint. */
CMutableTransaction ManyInputs(size_t count)
{
    CMutableTransaction tx = Valid();
    // The input from Valid() spends id 1 at index 0, the same outpoint as the first one added
    // below, so it has to go.
    tx.vin.clear();
    for (size_t i = 0; i < count; ++i) {
        // Inputs 2 and 3 both spend id 3, at index 0 and 1, and input 4 goes on with id 5. The id
        // is one byte, so outpoints stay distinct up to a count of 256; input 256 would wrap to id
        // 1 at index 0 again.
        const bool other_index{i % 4 == 3};
        tx.vin.emplace_back(Id(static_cast<uint8_t>(other_index ? i : i + 1)), other_index ? 1 : 0, CScript{},
                            CTxIn::SEQUENCE_FINAL);
    }
    return tx;
}

/** ManyInputs(count) with input `to` spending the outpoint of input `from`. */
CMutableTransaction ManyInputsWithRepeat(size_t count, size_t from, size_t to)
{
    CMutableTransaction tx = ManyInputs(count);
    // Positions count from 0, and at() throws if either is not below count.
    tx.vin.at(to).prevout = tx.vin.at(from).prevout;
    return tx;
}

/** A valid transaction whose form without witness is `size` bytes:
 *  4 + 1 + (36 + 5 + L + 4) + 1 + 9 + 4 = 64 + L for a scriptSig of L >= 65536. */
CMutableTransaction OfLegacySize(size_t size)
{
    CMutableTransaction tx = Valid();
    // For 1000000 bytes the script is 999936 long. Sizes under 65600 do not fit the sum, since a
    // shorter script has a shorter length prefix, and under 64 the subtraction wraps.
    tx.vin[0].scriptSig = ScriptOfSize(size - 64);
    return tx;
}

// The transaction is made by a function, so the megabyte-sized ones are built when their case runs
// and not when the table is initialised. The name becomes part of the test name, so it must be
// unique and use just letters, digits and underscores.
struct RuleCase {
    const char* name;
    std::function<CMutableTransaction()> make;
    const char* reason; // nullptr: passes
};

class CheckTransactionRuleTest : public testing::TestWithParam<RuleCase>
{
};

TEST_P(CheckTransactionRuleTest, Outcome)
{
    const RuleCase& c = GetParam();
    const CTransaction tx{c.make()};
    TxValidationState state;
    const bool ok = CheckTransactionSanity(tx, state);
    if (c.reason == nullptr) {
        EXPECT_TRUE(ok);
        EXPECT_TRUE(state.IsValid());
        // A pass must leave no trace in the state.
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_RESULT_NONE);
        EXPECT_EQ(state.GetRejectReason(), "");
    } else {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetDebugMessage(), "");
    }
    // A fresh state, because the first may already hold a failure that would hide what the second
    // call reports.
    TxValidationState again;
    EXPECT_EQ(CheckTransaction(tx, again), ok);
    EXPECT_EQ(again.GetRejectReason(), state.GetRejectReason());
}

// One output per value, in order. The values are chosen so that one limit decides: {MAX_MONEY - 1,
// 2} has each value in range but a total one too high, while {MAX_MONEY, -1} has a total in range
// and fails on the single negative value.
CMutableTransaction WithOutputs(std::vector<CAmount> values)
{
    CMutableTransaction tx = Valid();
    tx.vout.clear();
    for (CAmount v : values) tx.vout.emplace_back(v, CScript{});
    return tx;
}

const RuleCase RULE_CASES[] = {
    {"valid", [] { return Valid(); }, nullptr},
    {"no_inputs",
     [] {
         auto tx = Valid();
         tx.vin.clear();
         return tx;
     },
     "bad-txns-vin-empty"},
    {"no_inputs_no_outputs", [] { return CMutableTransaction{}; }, "bad-txns-vin-empty"},
    {"no_outputs",
     [] {
         auto tx = Valid();
         tx.vout.clear();
         return tx;
     },
     "bad-txns-vout-empty"},
    {"size_at_limit", [] { return OfLegacySize(1000000); }, nullptr},
    {"size_over_limit", [] { return OfLegacySize(1000001); }, "bad-txns-oversize"},
    {"witness_never_counts",
     [] {
         // Already at the size limit, so the added witness would push it over if it were counted.
         auto tx = OfLegacySize(1000000);
         tx.vin[0].scriptWitness.stack.push_back(Bytes(500000, 1));
         return tx;
     },
     nullptr},
    {"max_money_output", [] { return WithOutputs({MAX_MONEY}); }, nullptr},
    {"zero_outputs", [] { return WithOutputs({0, 0, 0}); }, nullptr},
    {"negative_output", [] { return WithOutputs({-1}); }, "bad-txns-vout-negative"},
    {"too_large_output", [] { return WithOutputs({MAX_MONEY + 1}); }, "bad-txns-vout-toolarge"},
    {"total_too_large", [] { return WithOutputs({MAX_MONEY, MAX_MONEY}); }, "bad-txns-txouttotal-toolarge"},
    {"total_one_over", [] { return WithOutputs({MAX_MONEY - 1, 2}); }, "bad-txns-txouttotal-toolarge"},
    {"negative_after_large", [] { return WithOutputs({MAX_MONEY, -1}); }, "bad-txns-vout-negative"},
    {"duplicate_inputs",
     [] {
         // The third input repeats the outpoint of the first with another script and sequence, so
         // the outpoint alone decides. The input between them keeps the two from being neighbours.
         auto tx = Valid();
         tx.vin.emplace_back(Id(2), 0, CScript{}, 0);
         tx.vin.emplace_back(Id(1), 0, ScriptOfSize(3), 7);
         return tx;
     },
     "bad-txns-inputs-duplicate"},
    {"same_hash_other_index",
     [] {
         auto tx = Valid();
         tx.vin.emplace_back(Id(1), 1, CScript{}, 0);
         return tx;
     },
     nullptr},
    {"many_distinct_inputs", [] { return ManyInputs(200); }, nullptr},
    {"many_inputs_first_repeated_last", [] { return ManyInputsWithRepeat(200, 0, 199); }, "bad-txns-inputs-duplicate"},
    {"many_inputs_adjacent_repeat", [] { return ManyInputsWithRepeat(40, 20, 21); }, "bad-txns-inputs-duplicate"},
    {"seventeen_inputs_repeat_in_middle", [] { return ManyInputsWithRepeat(17, 3, 9); }, "bad-txns-inputs-duplicate"},
    {"sixteen_inputs_repeat_at_ends", [] { return ManyInputsWithRepeat(16, 0, 15); }, "bad-txns-inputs-duplicate"},
    {"two_null_prevouts",
     [] {
         // Two inputs are no coinbase, so this breaks the null prevout rule as well; the expected
         // reason shows that duplicates are looked for first.
         auto tx = Coinbase(5);
         tx.vin.push_back(tx.vin[0]);
         return tx;
     },
     "bad-txns-inputs-duplicate"},
    {"coinbase_2", [] { return Coinbase(2); }, nullptr},
    {"coinbase_100", [] { return Coinbase(100); }, nullptr},
    {"coinbase_1", [] { return Coinbase(1); }, "bad-cb-length"},
    {"coinbase_101", [] { return Coinbase(101); }, "bad-cb-length"},
    {"null_prevout_in_spend",
     [] {
         // The second input stops this from being a coinbase, and a null prevout is then refused.
         auto tx = Valid();
         tx.vin.emplace_back(COutPoint{}, ScriptOfSize(5), 0);
         return tx;
     },
     "bad-txns-prevout-null"},
    {"zero_hash_index_0_is_not_null",
     [] {
         // A zero hash alone does not make an outpoint null. If it did, this would count as a
         // coinbase and fail on its empty script.
         auto tx = Valid();
         tx.vin[0].prevout = COutPoint(Txid{}, 0);
         return tx;
     },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rules, CheckTransactionRuleTest, testing::ValuesIn(RULE_CASES),
                         [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(CheckTransaction, FirstFailingRuleDecides)
{
    // Empty outputs and a duplicate input: the earlier rule is reported.
    CMutableTransaction tx = Valid();
    tx.vout.clear();
    // The copy repeats the outpoint, so two rules are now broken.
    tx.vin.push_back(tx.vin[0]);
    TxValidationState state;
    EXPECT_FALSE(CheckTransactionSanity(CTransaction{tx}, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vout-empty");
}

// Walks one state from valid to invalid to error. Invalid() and Error() both return false, which
// lets a check set the state and return in one statement.
TEST(ValidationState, Modes)
{
    TxValidationState state;
    EXPECT_TRUE(state.IsValid());
    EXPECT_FALSE(state.IsInvalid() || state.IsError());

    EXPECT_FALSE(state.Invalid(TxValidationResult::TX_CONSENSUS, "reason-a", "detail"));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetDebugMessage(), "detail");

    EXPECT_FALSE(state.Error("node-failure"));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "reason-a") << "an earlier reason stays";

    // After an error the mode stays put, but the result, reason and debug message are still
    // overwritten; leaving out the message clears the earlier "detail".
    EXPECT_FALSE(state.Invalid(TxValidationResult::TX_NONSTANDARD, "reason-b"));
    EXPECT_TRUE(state.IsError()) << "error is never turned back into invalid";
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD);
    EXPECT_EQ(state.GetRejectReason(), "reason-b");
    EXPECT_EQ(state.GetDebugMessage(), "");

    TxValidationState fresh;
    // Error() does not replace a reason that is already set, so the first one survives.
    fresh.Error("first");
    fresh.Error("second");
    EXPECT_EQ(fresh.GetRejectReason(), "first");
    // Pins the numeric value, so reordering the enumerators shows up here.
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_CONSENSUS), 1);
}

} // namespace
