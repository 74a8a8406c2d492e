/*
 * Checks util::Result, which carries either a value or a bilingual error. Half and Check supply
 * both outcomes for a value type and for void, and ResultErrorMessage turns either outcome into a
 * message. Taking the value of a failed result ends the process, so that case is a death test.
 */
#include <gtest/gtest.h>

#include <util/base/result.h>

#include <memory>
#include <string>

namespace {

util::Result<int> Half(int value)
{
    if (value % 2 != 0) return util::Error{bilingual_str{"odd", "ungerade"}};
    return value / 2;
}

util::Result<void> Check(bool ok)
{
    if (!ok) return util::Error{bilingual_str{"failed", "fehlgeschlagen"}};
    return {};
}

} // namespace

TEST(ResultTest, ValueAndError)
{
    const auto good{Half(8)};
    ASSERT_TRUE(good);
    EXPECT_TRUE(good.has_value());
    EXPECT_EQ(good.value(), 4);
    EXPECT_EQ(*good, 4);

    const auto bad{Half(3)};
    EXPECT_FALSE(bad);
    EXPECT_FALSE(bad.has_value());
}

TEST(ResultTest, ErrorMessage)
{
    // Success yields a pair with both texts empty, so the message can be asked for without testing
    // the result first.
    const bilingual_str none{util::ResultErrorMessage(Half(2))};
    EXPECT_TRUE(none.untranslated.empty());
    EXPECT_TRUE(none.translated.empty());
    EXPECT_EQ(util::ResultErrorMessage(Half(1)), (bilingual_str{"odd", "ungerade"}));
    EXPECT_EQ(util::ResultErrorMessage(Check(false)), (bilingual_str{"failed", "fehlgeschlagen"}));
    EXPECT_TRUE(util::ResultErrorMessage(Check(true)).empty());
}

TEST(ResultTest, VoidAndMoveOnlyValues)
{
    EXPECT_TRUE(Check(true));
    EXPECT_FALSE(Check(false));

    util::Result<std::unique_ptr<int>> owned{std::make_unique<int>(9)};
    ASSERT_TRUE(owned);
    // The first star reaches the unique_ptr, the second the int.
    EXPECT_EQ(**owned, 9);
    // value() gives an lvalue here, so the move applies to the pointer stored inside.
    std::unique_ptr<int> taken{std::move(owned.value())};
    EXPECT_EQ(*taken, 9);
}

TEST(ResultTest, StringValueIsNotTakenForAnError)
{
    // A string is a value even though errors are texts too; the util::Error wrapper is what marks
    // a failure.
    const util::Result<std::string> text{std::string{"value"}};
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "value");
    const util::Result<std::string> error{util::Error{bilingual_str{"e", "e"}}};
    EXPECT_FALSE(error);
}

TEST(ResultDeathTest, ValueOfFailedResultStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Half(1).value(), "has_value\\(\\)");
}
