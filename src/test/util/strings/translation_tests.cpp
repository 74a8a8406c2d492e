#include <util/strings/translation.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

const char* const CHECKPOINTS =
    "Option '-checkpoints' is set but checkpoints were removed. This option has no effect.";

TEST(TranslationTest, NoTranslationRegistered)
{
    EXPECT_FALSE(g_translation_function);
    const TranslatableLiteral literal{CHECKPOINTS};
    EXPECT_EQ(literal.translate_fn, &g_translation_function);
    const bilingual_str message = BilingualFromLiteral(literal);
    EXPECT_EQ(message.untranslated, CHECKPOINTS);
    EXPECT_EQ(message.translated, message.untranslated);
    EXPECT_EQ(static_cast<std::string>(literal), CHECKPOINTS);
}

TEST(TranslationTest, RegisteredFunction)
{
    int calls = 0;
    const TranslationFunction fn = [&](const char* text) {
        ++calls;
        return std::string("T(") + text + ")";
    };
    const TranslatableLiteral literal{"Loading", &fn};
    const bilingual_str message = BilingualFromLiteral(literal);
    EXPECT_EQ(message.untranslated, "Loading");
    EXPECT_EQ(message.translated, "T(Loading)");
    EXPECT_EQ(calls, 1);

    const bilingual_str converted = literal;
    EXPECT_EQ(converted, (bilingual_str{"Loading", "T(Loading)"}));
    const std::string text = literal;
    EXPECT_EQ(text, "T(Loading)");
    EXPECT_EQ(calls, 3);
}

TEST(TranslationTest, EmptyOrMissingFunctionKeepsTheText)
{
    const TranslationFunction empty;
    for (const TranslationFunction* fn : {&empty, static_cast<const TranslationFunction*>(nullptr)}) {
        const bilingual_str message = BilingualFromLiteral(TranslatableLiteral{"same", fn});
        EXPECT_EQ(message, (bilingual_str{"same", "same"}));
    }
}

TEST(TranslationTest, NullLiteralIsALogicError)
{
    try {
        (void)BilingualFromLiteral(TranslatableLiteral{nullptr});
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "basic_string: construction from null is not valid");
    }
}

TEST(TranslationTest, ThrowingTranslationPassesThrough)
{
    const TranslationFunction fn = [](const char*) -> std::string { throw std::runtime_error("no catalog"); };
    EXPECT_THROW((void)BilingualFromLiteral(TranslatableLiteral{"x", &fn}), std::runtime_error);
    EXPECT_THROW((void)BilingualConcat(BilingualFromText("a"), TranslatableLiteral{"x", &fn}),
                 std::runtime_error);
}

TEST(TranslationTest, FromText)
{
    const bilingual_str separator = BilingualFromText("<hr />");
    EXPECT_EQ(separator.untranslated, "<hr />");
    EXPECT_EQ(separator.translated, "<hr />");
    EXPECT_TRUE(BilingualFromText("").empty());
}

TEST(TranslationTest, AppendGrowsBothHalves)
{
    const TranslationFunction fn = [](const char* text) { return std::string(text) + " (de)"; };
    bilingual_str warnings = BilingualFromLiteral(TranslatableLiteral{"Disk space is low", &fn});
    warnings += BilingualFromText("<hr />");
    warnings += BilingualFromLiteral(TranslatableLiteral{"Clock is off", &fn});
    EXPECT_EQ(warnings.untranslated, "Disk space is low<hr />Clock is off");
    EXPECT_EQ(warnings.translated, "Disk space is low (de)<hr />Clock is off (de)");
    warnings.clear();
    EXPECT_EQ(warnings, bilingual_str{});
}

TEST(TranslationTest, ConcatInBothOrders)
{
    int calls = 0;
    const TranslationFunction fn = [&](const char* text) {
        ++calls;
        return std::string("[") + text + "]";
    };
    const bilingual_str head{"Error: ", "Fehler: "};
    const TranslatableLiteral tail{"disk", &fn};

    const bilingual_str after = BilingualConcat(head, tail);
    EXPECT_EQ(after, (bilingual_str{"Error: disk", "Fehler: [disk]"}));
    EXPECT_EQ(calls, 1);

    const bilingual_str before = BilingualConcat(tail, head);
    EXPECT_EQ(before, (bilingual_str{"diskError: ", "[disk]Fehler: "}));
    EXPECT_EQ(calls, 2);
    // The operands are untouched.
    EXPECT_EQ(head, (bilingual_str{"Error: ", "Fehler: "}));
}

} // namespace
