/*
 * Checks how BlockValidationState turns recorded outcomes into text and a result code. Describe
 * yields the reason, adds a comma and the debug text when there is one, and reads Valid on an
 * untouched object. The second test drives one object through Invalid, Error and Invalid again, so
 * its steps depend on order.
 */
#include <consensus/rules/validation.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BlockValidationState, DescribeByMode)
{
    struct Case
    {
        const char* reason;
        const char* debug;
        bool error;
        std::string expected;
    };
    const Case cases[] = {
        {"high-hash", "proof of work failed", false, "high-hash, proof of work failed"},
        {"high-hash", "", false, "high-hash"},
        {"disk-failure", "", true, "disk-failure"},
    };
    for (const Case& c : cases) {
        BlockValidationState state;
        if (c.error) {
            state.Error(c.reason);
        } else {
            state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, c.reason, c.debug);
        }
        EXPECT_EQ(state.Describe(), c.expected) << c.reason;
    }

    const BlockValidationState fresh;
    EXPECT_EQ(fresh.Describe(), "Valid");
    EXPECT_EQ(fresh.GetResult(), BlockValidationResult::BLOCK_RESULT_NONE);
}

TEST(BlockValidationState, ErrorAfterInvalidKeepsTheRuleAndLaterInvalidReplacesIt)
{
    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_DATA_MISMATCH, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    state.Error("write failed");
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_DATA_MISMATCH);
    EXPECT_EQ(state.Describe(), "bad-txnmrklroot, hashMerkleRoot mismatch");

    // The new rule replaces result, reason and debug text together: the earlier hashMerkleRoot
    // mismatch must not trail after time-too-new. The error mode set before stays, so IsError
    // holds even though Invalid was the last call.
    state.Invalid(BlockValidationResult::BLOCK_TOO_NEW, "time-too-new");
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_TOO_NEW);
    EXPECT_EQ(state.Describe(), "time-too-new");

    // The values are part of what peers and logs see; keep them fixed.
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_LOW_WORK_CHAIN), 8);
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_PREV_UNKNOWN), 5);
}

} // namespace
