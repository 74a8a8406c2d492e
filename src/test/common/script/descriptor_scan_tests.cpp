/*
 * Checks three scanning helpers that cut a descriptor text into pieces: one takes the next
 * expression, one matches a name with its brackets, and one consumes a fixed literal. They work on
 * a span passed by reference and change it on success, so the tests check both the result and what
 * is left in the span.
 */
#include <common/script/descriptor_scan.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::span<const char> Span(std::string_view s) { return {s.data(), s.size()}; }
std::string Str(std::span<const char> s) { return {s.begin(), s.end()}; }

TEST(DescriptorScan, TakeExpression)
{
    struct Case
    {
        std::string_view text, expr, rest;
    };
    // A comma or closing bracket ends the expression only at depth 0: in "f(g(a,b),c)),d" the
    // bracket before the last comma has no partner and stays in the rest. Unclosed text runs to
    // the end.
    const std::vector<Case> cases{
        {"pk(A),pk(B)", "pk(A)", ",pk(B)"},
        {"{a,b},c", "{a,b}", ",c"},
        {")x", "", ")x"},
        {"", "", ""},
        {"abc", "abc", ""},
        {"a}b", "a", "}b"},
        {"f(g(a,b),c)),d", "f(g(a,b),c)", "),d"},
        {"(}x,y", "(}x", ",y"}, // the two bracket kinds share one depth
        {"((a,b", "((a,b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.text});
        std::span<const char> sp = Span(c.text);
        const std::span<const char> expr = TakeExpression(sp);
        EXPECT_EQ(Str(expr), c.expr);
        EXPECT_EQ(Str(sp), c.rest);
        if (!c.text.empty()) {
            EXPECT_EQ(expr.data(), c.text.data()) << "a view, not a copy";
        }
    }
}

TEST(DescriptorScan, MatchCall)
{
    struct Case
    {
        std::string name;
        std::string_view text;
        bool match;
        std::string_view arg;
    };
    // The closing bracket must be the last character. On a match the span shrinks to the argument;
    // otherwise it keeps its text.
    const std::vector<Case> cases{
        {"pk", "pk(A)", true, "A"},
        {"pk", "pk()", true, ""},
        {"pk", "pk(A)x", false, ""},
        {"pk", "pk (A)", false, ""},
        {"pk", "PK(A)", false, ""},
        {"pk", "pkh(A)", false, ""},
        {"multi", "multi_a(1,A)", false, ""},
        {"pk", "pk(", false, ""},
        {"pk", "pk)", false, ""},
        {"", "()", true, ""},
        {"pk", "pk(a(b))", true, "a(b)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.text});
        std::span<const char> sp = Span(c.text);
        EXPECT_EQ(MatchCall(c.name, sp), c.match);
        EXPECT_EQ(Str(sp), c.match ? std::string{c.arg} : std::string{c.text});
    }
}

TEST(DescriptorScan, ConsumeLiteral)
{
    // An empty literal matches even a span without data.
    std::span<const char> empty;
    EXPECT_FALSE(ConsumeLiteral(",", empty));
    EXPECT_TRUE(ConsumeLiteral("", empty));

    std::span<const char> sp = Span(",x");
    EXPECT_TRUE(ConsumeLiteral(",", sp, /*skip=*/false));
    EXPECT_EQ(Str(sp), ",x");
    EXPECT_TRUE(ConsumeLiteral(",", sp));
    EXPECT_EQ(Str(sp), "x");
    EXPECT_FALSE(ConsumeLiteral("xy", sp));
    EXPECT_EQ(Str(sp), "x");
}

} // namespace
