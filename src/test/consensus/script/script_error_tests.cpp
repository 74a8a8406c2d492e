/*
 * Pins the text and the number of script error codes. Some messages and values are compared
 * literally, then a loop over codes 0 to 54 checks that texts are present and distinct, and values
 * outside this range must fall back to the unknown error text.
 */
#include <consensus/script/script_error.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ScriptErrorTest, MessagesByCode)
{
    EXPECT_EQ(ScriptErrorMessage(SERR_NONE), "No error");
    EXPECT_EQ(ScriptErrorMessage(SERR_UNKNOWN), "unknown error");
    EXPECT_EQ(ScriptErrorMessage(SERR_FALSE_RESULT),
              "Script evaluated without error but finished with a false/empty top stack element");
    EXPECT_EQ(ScriptErrorMessage(SERR_NUMBER_ENCODING), "Script number overflowed or is non-minimally encoded");
    EXPECT_EQ(ScriptErrorMessage(SERR_BAD_KEY_TYPE), "Public key is neither compressed or uncompressed");
    EXPECT_EQ(ScriptErrorMessage(SERR_NONEMPTY_FAILED_SIG),
              "Signature must be zero for failed CHECK(MULTI)SIG operation");
    EXPECT_EQ(ScriptErrorMessage(SERR_SCHNORR_SIZE), "Invalid Schnorr signature size");
    EXPECT_EQ(ScriptErrorMessage(SERR_SIG_BUDGET_EXCEEDED), "Too much signature validation relative to witness weight");
    EXPECT_EQ(ScriptErrorMessage(SERR_SIG_IN_SCRIPT_CODE), "Signature is found in scriptCode");
}

TEST(ScriptErrorTest, NumberingIsFixed)
{
    EXPECT_EQ(SERR_RETURN_OPCODE, 3);
    EXPECT_EQ(SERR_UNKNOWN_OPCODE, 16);
    EXPECT_EQ(SERR_BAD_DER, 24);
    EXPECT_EQ(SERR_UPGRADABLE_NOP, 33);
    EXPECT_EQ(SERR_PROGRAM_LENGTH, 38);
    EXPECT_EQ(SERR_SCHNORR_INVALID, 47);
    EXPECT_EQ(SERR_SIG_IN_SCRIPT_CODE, 54);
}

TEST(ScriptErrorTest, EveryCodeHasItsOwnMessage)
{
    std::set<std::string> messages;
    // SERR_UNKNOWN is the one code allowed to carry the fallback text. Codes 0 to 54 make 55
    // values, so a set of 55 strings means no two share a message. A code added at 55 needs a new
    // loop bound, a new set size and another first value in the out-of-range test below.
    for (int code = 0; code <= 54; ++code) {
        const std::string msg = ScriptErrorMessage(static_cast<ScriptError_t>(code));
        EXPECT_FALSE(msg.empty()) << code;
        if (code != SERR_UNKNOWN) {
            EXPECT_NE(msg, "unknown error") << code;
        }
        messages.insert(msg);
    }
    EXPECT_EQ(messages.size(), 55u);
}

TEST(ScriptErrorTest, OutOfRangeIsUnknown)
{
    for (int code : {55, 1000, -1}) {
        EXPECT_EQ(ScriptErrorMessage(static_cast<ScriptError_t>(code)), "unknown error") << code;
    }
}

} // namespace
