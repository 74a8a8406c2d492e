/*
 * Checks the shared message helpers: parsing and printing fee estimate modes, describing fee
 * sources, turning error enums into text and building option errors. The table tests cast a
 * running index to the enum, so each expected list must stay in the enum's numeric order. Messages
 * come back as a pair of untranslated and translated text. One test replaces the process-wide
 * translation function and sets it to null before it checks the results.
 */
#include <common/texts/messages.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MessagesTest, FeeEstimateModes)
{
    // For a rejected text, mode is the value the output variable had before the call.
    struct Case {
        std::string text;
        bool ok;
        FeeEstimateMode mode;
    };
    // Letter case is ignored but the whole text must match: "economic" is only a prefix and "unset
    // " has a trailing space, so both are refused, as is the empty text.
    const Case cases[] = {
        {"conservative", true, FeeEstimateMode::Conservative}, {"CONSERVATIVE", true, FeeEstimateMode::Conservative},
        {"Conservative", true, FeeEstimateMode::Conservative}, {"Economical", true, FeeEstimateMode::Economical},
        {"ECONOMICAL", true, FeeEstimateMode::Economical},     {"unset", true, FeeEstimateMode::Unset},
        {"", false, FeeEstimateMode::Economical},              {"economic", false, FeeEstimateMode::Economical},
        {"unset ", false, FeeEstimateMode::Economical},
    };
    for (const auto& c : cases) {
        // The output keeps its value when nothing matches.
        FeeEstimateMode mode{FeeEstimateMode::Economical};
        EXPECT_EQ(ParseFeeEstimateMode(c.text, mode), c.ok) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
    }
    const auto& names{FeeEstimateModeNames()};
    ASSERT_EQ(names.size(), 3U);
    // Equal addresses show that both calls return a reference to one table rather than building a
    // new one.
    EXPECT_EQ(&names, &FeeEstimateModeNames());
    // The order of this table is also the order of the joined lists in the next test.
    EXPECT_EQ(names[0].first, "unset");
    EXPECT_EQ(names[2].second, FeeEstimateMode::Conservative);
}

TEST(MessagesTest, FeeModeTexts)
{
    EXPECT_EQ(JoinFeeEstimateModes(", "), "unset, economical, conservative");
    EXPECT_EQ(JoinFeeEstimateModes("|"), "unset|economical|conservative");
    // The argument ends up inside the parentheses of the unset line. The spaces before the first
    // two newlines are part of the expected text.
    EXPECT_EQ(DescribeFeeEstimateModes("default"),
              "unset, economical, conservative \n"
              "unset means no mode set (default). \n"
              "economical mode potentially returns a lower fee rate estimate.\n"
              "conservative potentially returns a higher fee rate estimate.\n");
    EXPECT_EQ(InvalidEstimateModeMessage(),
              "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
}

TEST(MessagesTest, FeeSources)
{
    const std::vector<std::string> descriptions{"Fee Rate Estimator", "Mempool Min Fee", "User Specified Fee",
                                                "Fallback fee", "Minimum Required Fee", "Unknown"};
    // Index 0 must give "Fee Rate Estimator" and 5 "Unknown"; an enumerator inserted in the middle
    // shifts every later row.
    for (size_t i = 0; i < descriptions.size(); ++i) {
        EXPECT_EQ(FeeSourceDescription(static_cast<FeeRateOrigin>(i)), descriptions[i]) << i;
    }
}

TEST(MessagesTest, ErrorTables)
{
    const std::vector<std::string> transaction{
        "No error",
        "Inputs missing or spent",
        "Transaction outputs already in utxo set",
        "Transaction rejected by mempool",
        "Mempool internal error",
        "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)",
        "Unspendable output exceeds maximum configured by user (maxburnamount)",
        "Transaction rejected due to invalid package",
        "Private broadcast queue is full",
    };
    for (size_t i = 0; i < transaction.size(); ++i) {
        const bilingual_str message{TransactionErrorMessage(static_cast<node::TransactionError>(i))};
        EXPECT_EQ(message.untranslated, transaction[i]);
        EXPECT_EQ(message.translated, transaction[i]);
    }
    const std::vector<std::string> psbt{
        "Inputs missing or spent",
        "Specified sighash value does not match value stored in PSBT",
        "External signer not found",
        "External signer failed to sign",
        "Signer does not support PSBT",
        "Input needs additional signatures or other data",
        "The transaction cannot be valid",
    };
    // Unlike the transaction table, this one has no "No error" row: value 0 is already a failure.
    for (size_t i = 0; i < psbt.size(); ++i) {
        const bilingual_str message{PSBTErrorMessage(static_cast<common::PSBTError>(i))};
        EXPECT_EQ(message.untranslated, psbt[i]);
        EXPECT_EQ(message.translated, psbt[i]);
    }
}

TEST(MessagesDeathTest, ValuesOutsideTheTables)
{
    // Nine rows cover values 0 to 8, so 9 is the first outside; for the seven PSBT rows it is 7.
    // EXPECT_DEATH runs the call in a child process, and its pattern is a regular expression,
    // hence the escaped parentheses.
    EXPECT_DEATH(TransactionErrorMessage(static_cast<node::TransactionError>(9)), "index < messages.size\\(\\)");
    EXPECT_DEATH(PSBTErrorMessage(static_cast<common::PSBTError>(7)), "index < messages.size\\(\\)");
    EXPECT_DEATH(FeeModeLine({"x", static_cast<FeeEstimateMode>(3)}, ""), "false");
}

TEST(MessagesTest, OptionMessages)
{
    // The helpers differ in who supplies the dash: here and for the port message the caller passes
    // it, while the resolve and amount messages put it before the bare option name.
    EXPECT_EQ(HighAmountWarning("-fallbackfee").untranslated, "-fallbackfee is set very high!");
    EXPECT_EQ(ResolveErrorMessage("bind", "x:y").untranslated, "Cannot resolve -bind address: 'x:y'");
    EXPECT_EQ(InvalidPortErrorMessage("-rpcbind", "99999").untranslated, "Invalid port specified in -rpcbind: '99999'");
    const bilingual_str amount{InvalidAmountErrorMessage("minrelaytxfee", "abc")};
    EXPECT_EQ(amount.untranslated, "Invalid amount for -minrelaytxfee=<amount>: 'abc'");
    EXPECT_EQ(amount.translated, amount.untranslated);

    // The angle brackets mark text that went through the translation function. Both messages must
    // be built while it is installed, and it is reset before the checks so that it does not leak
    // into later tests.
    g_translation_function = [](const char* text) { return std::string{"<"} + text + ">"; };
    const bilingual_str translated{InvalidAmountErrorMessage("minrelaytxfee", "abc")};
    const bilingual_str untranslatable{PSBTErrorMessage(common::PSBTError::SIGNER_FAILED)};
    g_translation_function = nullptr;
    EXPECT_EQ(translated.untranslated, "Invalid amount for -minrelaytxfee=<amount>: 'abc'");
    EXPECT_EQ(translated.translated, "<Invalid amount for -minrelaytxfee=<amount>: 'abc'>");
    // No brackets here: PSBT error texts bypass the translation function even while one is set.
    EXPECT_EQ(untranslatable.translated, "External signer failed to sign");
}

} // namespace
