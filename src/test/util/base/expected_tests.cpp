/*
 * Checks util::Expected through two small producers: one yields a bool or an enum, the other
 * yields nothing or a string. The tests read both sides through the truth test, dereference,
 * value() and error(). Asking a failed result for its value throws, while asking a successful one
 * for its error ends the process, so that half runs in death tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <util/base/expected.h>

#include <memory>
#include <string>

namespace {

enum class ReadFailure { NotFound, Corrupt };

// Negative keys and zero fail; other keys report whether they are even. Read(3) therefore succeeds
// with false, which must not be mistaken for a failure.
util::Expected<bool, ReadFailure> Read(int key)
{
    if (key < 0) return util::Unexpected{ReadFailure::Corrupt};
    if (key == 0) return util::Unexpected{ReadFailure::NotFound};
    return key % 2 == 0;
}

util::Expected<void, std::string> Open(bool ok)
{
    if (!ok) return util::Unexpected{std::string{"locked"}};
    return {};
}

} // namespace

TEST(ExpectedTest, ValueAndError)
{
    const auto value{Read(4)};
    // The truth test asks whether a value is held, not what the bool is, so the content needs its
    // own check.
    ASSERT_TRUE(value);
    EXPECT_TRUE(value.value());
    EXPECT_FALSE(*Read(3));

    const auto error{Read(-1)};
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), ReadFailure::Corrupt);
    EXPECT_EQ(Read(0).error(), ReadFailure::NotFound);
}

TEST(ExpectedTest, ValueOfErrorThrows)
{
    const auto error{Read(0)};
    try {
        (void)error.value();
        FAIL() << "no exception";
    } catch (const util::BadExpectedAccess& e) {
        EXPECT_STREQ(e.what(), "Bad util::Expected access");
    }
    EXPECT_THROW(Open(false).value(), util::BadExpectedAccess);
    EXPECT_NO_THROW(Open(true).value());
}

TEST(ExpectedTest, SameTypeOnBothSides)
{
    // With one type on both sides, a bare string becomes the value and the Unexpected wrapper
    // alone selects the error.
    util::Expected<std::string, std::string> good{std::string{"text"}};
    util::Expected<std::string, std::string> bad{util::Unexpected{std::string{"why"}}};
    EXPECT_EQ(good.value(), "text");
    EXPECT_EQ(bad.error(), "why");
    bad.error() += "?";
    EXPECT_EQ(bad.error(), "why?");
}

TEST(ExpectedTest, MoveOnlyValue)
{
    util::Expected<std::unique_ptr<int>, int> owned{std::make_unique<int>(5)};
    // A unique_ptr cannot be copied, so value() on an rvalue must hand it out as an rvalue.
    std::unique_ptr<int> taken{std::move(owned).value()};
    EXPECT_EQ(*taken, 5);
}

TEST(ExpectedDeathTest, ErrorOfValueStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto value{Read(2)};
    // The pattern must match the whole output, from the signature as printed to the closing line
    // feed.
    EXPECT_EXIT((void)value.error(), ::testing::KilledBySignal(SIGABRT),
                ::testing::MatchesRegex(".*\\./util/base/expected\\.h:[0-9]+ constexpr const E& util::Expected<T, "
                                        "E>::error\\(\\) const & \\[with T = bool; E = \\{anonymous\\}::ReadFailure\\]: "
                                        "Assertion `std::get_if<1>\\(&m_data\\)' failed\\.\n"));
    const auto opened{Open(true)};
    EXPECT_DEATH((void)opened.error(), "Assertion `std::get_if<1>\\(&m_data\\)' failed");
}
