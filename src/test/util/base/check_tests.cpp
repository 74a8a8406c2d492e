// gtest and gmock first: gmock declares a function named Assert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <util/base/check.h>
#include <util/base/version.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A final newline adds no empty entry, so a report that ends in one counts just its real lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Block {
};
struct Chain {
    const Block* tip{nullptr};
    const Block* Tip() const { return tip; }
};
// The names of these types and members appear in the expected report text, so renaming them means
// changing that text too.
struct Chainstate {
    Chain m_chain;
};

// Written by CheckedTip on each call, so that the expected report need not hard-code a line
// number.
int g_check_line{0};

// The assignment and the check must share one line, or __LINE__ would differ from the line the
// check reports; that is why formatting is switched off around them.
const Block* CheckedTip(const Chainstate& chainstate)
{
    // clang-format off
    g_check_line = __LINE__; return CHECK_NONFATAL(chainstate.m_chain.Tip());
    // clang-format on
}

int g_assert_line{0};

// A value that is not positive aborts inside Assert, so the 0 branch is not reached.
int AssertPositive(int value)
{
    // clang-format off
    g_assert_line = __LINE__; return Assert(value > 0) ? value : 0;
    // clang-format on
}

int g_unreachable_line{0};

[[noreturn]] void Unreachable()
{
    // clang-format off
    g_unreachable_line = __LINE__; UNREACHABLE_NONFATAL();
    // clang-format on
}

// The two closing lines shared by the expected reports: the version, then the request to report
// the issue.
std::string ExpectedTail()
{
    return std::string{"Vornalith "} + FormatVersionString() +
           "\nPlease report this issue here: https://issues.vornalith.org/zarnock\n";
}

} // namespace

TEST(CheckTest, NonFatalPassesLvalueThrough)
{
    int value{5};
    int* ptr{&value};
    // Binding to a non-const reference needs the macro to yield an lvalue, and comparing addresses
    // shows that it is ptr itself and not a copy.
    int*& checked{CHECK_NONFATAL(ptr)};
    EXPECT_EQ(&checked, &ptr);
    EXPECT_EQ(*CHECK_NONFATAL(ptr), 5);

    const Block block;
    Chainstate chainstate{Chain{&block}};
    EXPECT_EQ(CheckedTip(chainstate), &block);
}

TEST(CheckTest, NonFatalPassesValuesAndCallablesThrough)
{
    EXPECT_TRUE(CHECK_NONFATAL(true));
    std::function<int()> fn{[] { return 7; }};
    EXPECT_EQ(CHECK_NONFATAL(fn)(), 7);
    // A unique_ptr cannot be copied, so this compiles only if the macro moves or forwards the
    // temporary.
    EXPECT_EQ(*CHECK_NONFATAL(std::make_unique<int>(3)), 3);

    // An empty std::function converts to false and so fails the check as a null pointer does.
    std::function<int()> empty;
    EXPECT_THROW(CHECK_NONFATAL(empty), NonFatalCheckError);
    EXPECT_THROW(CHECK_NONFATAL(1 + 1 == 3), NonFatalCheckError);
}

TEST(CheckTest, NonFatalFailureReport)
{
    const Chainstate chainstate;
    try {
        CheckedTip(chainstate);
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        // Built after the throw, because g_check_line holds its value only once CheckedTip has
        // run.
        const std::string expected{"Internal bug detected: chainstate.m_chain.Tip()\n./test/util/base/check_tests.cpp:" +
                                   std::to_string(g_check_line) +
                                   " (const {anonymous}::Block* {anonymous}::CheckedTip(const Chainstate&))\n" +
                                   ExpectedTail()};
        EXPECT_EQ(e.what(), expected);
        EXPECT_EQ(Lines(e.what()).size(), 4u);
    }
}

TEST(CheckTest, NonFatalErrorIsRuntimeError)
{
    try {
        CHECK_NONFATAL(static_cast<int*>(nullptr));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(Lines(e.what()).at(0), "Internal bug detected: static_cast<int*>(nullptr)");
    }
}

TEST(CheckTest, UnreachableNonFatal)
{
    try {
        Unreachable();
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(e.what(), "Internal bug detected: Unreachable code reached (non-fatal)\n./test/util/base/check_tests.cpp:" +
                                std::to_string(g_unreachable_line) + " (void {anonymous}::Unreachable())\n" +
                                ExpectedTail());
    }
}

TEST(CheckTest, ReportTextLayout)
{
    const std::source_location none{};
    EXPECT_EQ(FormatInternalBugMessage("Fee paid < 0", none), "Internal bug detected: Fee paid < 0\n:0 ()\n" + ExpectedTail());
    EXPECT_EQ(NonFatalCheckError("m", none).what(), FormatInternalBugMessage("m", none));
}

TEST(CheckTest, AssertPassesThrough)
{
    EXPECT_EQ(AssertPositive(4), 4);
    int value{1};
    int* ptr{&value};
    EXPECT_EQ(&Assert(ptr), &ptr);
}

TEST(CheckDeathTest, AssertFailureWritesOneLineAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AssertPositive(1); // records the line
    const std::string expected{"./test/util/base/check_tests.cpp:" + std::to_string(g_assert_line) +
                               " int {anonymous}::AssertPositive(int): Assertion `value > 0' failed.\n"};
    // Eq compares the whole of the child's standard error, so extra output fails the test as well
    // as wrong wording.
    EXPECT_EXIT(AssertPositive(0), ::testing::KilledBySignal(SIGABRT), ::testing::Eq(expected));
}
