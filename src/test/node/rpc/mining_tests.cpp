/*
 * Checks the reply made from a block validation state, folding a returned value and a thrown error
 * into one comparable string.
 */
#include <node/rpc/mining.h>

#include <consensus/rules/validation.h>
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <string>

namespace {

//! The reply as JSON text, or "code message" of the error it throws.
std::string ReplyOf(const BlockValidationState& state)
{
    try {
        return VIP22ReplyFromState(state).to_json();
    } catch (const UniValue& error) {
        // The message is taken raw, so errors appear without the quotes that a returned reason
        // keeps from to_json.
        return error["code"].to_json() + " " + error["message"].get_str();
    }
}

TEST(RPCMining, VIP22ReplyOfEachStateKind)
{
    EXPECT_EQ(ReplyOf(BlockValidationState{}), "null");

    BlockValidationState invalid;
    invalid.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    EXPECT_EQ(ReplyOf(invalid), "\"bad-txnmrklroot\"");

    // An invalid state without a reason still has to answer with text, since null means
    // acceptance.
    BlockValidationState no_reason;
    no_reason.Invalid(BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(ReplyOf(no_reason), "\"rejected\"");

    // An error state, unlike an invalid one, throws instead of returning.
    BlockValidationState error;
    error.Error("disk full");
    EXPECT_EQ(ReplyOf(error), "-25 disk full");
}

} // namespace
