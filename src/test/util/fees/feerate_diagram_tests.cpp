/*
 * Checks CompareFeerateDiagrams, which orders two lists of chunks by the curves of total fee over
 * total size that they draw. A table of hand-made pairs covers shapes and numeric limits, and
 * random pairs are compared with a slow, simple reference. Comparisons are made in both
 * directions, where the answer must turn round. A final test splits chunks without changing the
 * curve.
 */
#include <util/fees/feerate_diagram.h>

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Diagram = std::vector<FeeFrac>;
using std::partial_ordering;

constexpr int64_t FEE_MAX{std::numeric_limits<int64_t>::max()};
constexpr int64_t FEE_MIN{std::numeric_limits<int64_t>::min()};
constexpr int32_t SIZE_MAX32{std::numeric_limits<int32_t>::max()};

// Gives the ordering a name, so that a failed check prints a readable word.
std::string OrderText(partial_ordering o)
{
    if (o == partial_ordering::greater) return "greater";
    if (o == partial_ordering::less) return "less";
    if (o == partial_ordering::equivalent) return "equivalent";
    return "unordered";
}

// The answer expected when the two arguments are swapped: greater and less change places, while
// equivalent and unordered read the same from both sides.
partial_ordering Converse(partial_ordering o)
{
    if (o == partial_ordering::greater) return partial_ordering::less;
    if (o == partial_ordering::less) return partial_ordering::greater;
    return o;
}

// One row of the table; expected is the place of first relative to second.
struct DiagramCase {
    const char* name;
    Diagram first;
    Diagram second;
    partial_ordering expected;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const DiagramCase& c, std::ostream* os) { *os << c.name; }

class DiagramCaseTest : public testing::TestWithParam<DiagramCase>
{
};

TEST_P(DiagramCaseTest, ComparesBothWays)
{
    const auto& c{GetParam()};
    EXPECT_EQ(OrderText(CompareFeerateDiagrams(c.first, c.second)), OrderText(c.expected));
    EXPECT_EQ(OrderText(CompareFeerateDiagrams(c.second, c.first)), OrderText(Converse(c.expected)));
}

// Draws a curve through (10, 100), (20, 150) and (40, 170), given as size and fee.
const Diagram BASE{{100, 10}, {50, 10}, {20, 20}};

// A curve stays flat after its last chunk. BASE thus remains at 170 where an extra {5, 10} climbs
// to 175, and an extra zero chunk changes nothing. In "crossing" the fees are 10 against 6 at size
// 5, but 11 against 16 at size 10, so neither is ahead throughout. In "near_size_limit" the second
// curve reaches the same fee one unit of size earlier and wins. The last rows need sums wider than
// the fields, such as FEE_MAX twice.
INSTANTIATE_TEST_SUITE_P(
    FeerateDiagram, DiagramCaseTest,
    testing::Values(
        DiagramCase{"both_empty", {}, {}, partial_ordering::equivalent},
        DiagramCase{"copy", BASE, BASE, partial_ordering::equivalent},
        DiagramCase{"extra_positive_chunk", BASE, {{100, 10}, {50, 10}, {20, 20}, {5, 10}}, partial_ordering::less},
        DiagramCase{"extra_zero_chunk", BASE, {{100, 10}, {50, 10}, {20, 20}, {0, 10}},
                    partial_ordering::equivalent},
        DiagramCase{"extra_negative_chunk", BASE, {{100, 10}, {50, 10}, {20, 20}, {-5, 10}},
                    partial_ordering::greater},
        DiagramCase{"empty_against_positive", {}, {{1, 1}}, partial_ordering::less},
        DiagramCase{"empty_against_negative", {}, {{-1, 1}}, partial_ordering::greater},
        DiagramCase{"split_meeting_at_end", {{10, 10}}, {{6, 5}, {4, 5}}, partial_ordering::less},
        DiagramCase{"split_on_the_line", {{10, 10}}, {{5, 5}, {5, 5}}, partial_ordering::equivalent},
        DiagramCase{"split_below_the_line", {{10, 10}}, {{4, 5}, {6, 5}}, partial_ordering::greater},
        DiagramCase{"crossing", {{10, 5}, {1, 5}}, {{6, 5}, {10, 5}}, partial_ordering::unordered},
        DiagramCase{"crossing_then_more", {{10, 5}, {1, 5}, {100, 1}}, {{6, 5}, {10, 5}, {0, 1}},
                    partial_ordering::unordered},
        DiagramCase{"higher_everywhere", {{20, 10}, {10, 10}}, {{15, 10}, {10, 10}}, partial_ordering::greater},
        DiagramCase{"different_breakpoints", {{30, 10}, {10, 10}}, {{14, 4}, {16, 6}, {10, 10}},
                    partial_ordering::less},
        DiagramCase{"same_end_lower_middle", {{3, 1}, {0, 9}}, {{1, 1}, {2, 9}}, partial_ordering::greater},
        DiagramCase{"near_fee_limit", {{FEE_MAX, SIZE_MAX32}}, {{FEE_MAX - 1, SIZE_MAX32}},
                    partial_ordering::greater},
        DiagramCase{"near_size_limit", {{FEE_MAX, SIZE_MAX32}}, {{FEE_MAX, SIZE_MAX32 - 1}},
                    partial_ordering::less},
        DiagramCase{"near_negative_limit", {{FEE_MIN, SIZE_MAX32}}, {{FEE_MIN + 1, SIZE_MAX32}},
                    partial_ordering::less},
        DiagramCase{"sizes_beyond_32_bits", {{1, SIZE_MAX32}, {1, SIZE_MAX32}}, {{2, SIZE_MAX32}, {0, SIZE_MAX32}},
                    partial_ordering::less},
        DiagramCase{"fees_beyond_64_bits", {{FEE_MAX, 1}, {FEE_MAX, 1}}, {{FEE_MAX, 1}, {FEE_MAX - 1, 1}},
                    partial_ordering::greater},
        DiagramCase{"extreme_mixed", {{FEE_MAX, 1}, {FEE_MIN, SIZE_MAX32}}, {{FEE_MIN, 1}, {FEE_MAX, SIZE_MAX32}},
                    partial_ordering::greater}));

// Reference: both diagrams are piecewise linear with flat extensions, so they
// are ordered by their difference at the breakpoints of either. Values are kept
// small so that plain fractions evaluate exactly.
struct Fraction {
    __int128 num;
    __int128 den; // positive
};

// Height of the curve at size x, as an exact fraction. For BASE at 15, the first chunk leaves size
// 10 and fee 100, and the second gives (100 * 10 + 50 * 5) / 10, which is 125. Chunk sizes must be
// positive, since they become the denominator.
Fraction ValueAt(const Diagram& dia, int64_t x)
{
    int64_t size{0};
    int64_t fee{0};
    for (const FeeFrac& chunk : dia) {
        // At a breakpoint the chunk that ends there answers; the next one would give the same
        // height.
        if (x <= size + chunk.size) {
            // fee + chunk.fee * (x - size) / chunk.size
            return {__int128{fee} * chunk.size + __int128{chunk.fee} * (x - size), chunk.size};
        }
        size += chunk.size;
        fee += chunk.fee;
    }
    // Past the last chunk, or for an empty diagram, the height is the total fee.
    return {fee, 1};
}

// Between neighbouring breakpoints the difference of the two curves is linear, so its sign at the
// breakpoints of both decides the order everywhere.
partial_ordering ReferenceCompare(const Diagram& a, const Diagram& b)
{
    std::set<int64_t> xs;
    for (const Diagram* dia : {&a, &b}) {
        int64_t size{0};
        // Inserts the running total, not the chunk's own size. The origin can be left out, because
        // both curves are zero there.
        for (const FeeFrac& chunk : *dia) xs.insert(size += chunk.size);
    }
    bool a_better{false};
    bool b_better{false};
    for (const int64_t x : xs) {
        const Fraction fa{ValueAt(a, x)};
        const Fraction fb{ValueAt(b, x)};
        // Multiplying crosswise keeps the order because both denominators are positive.
        const __int128 lhs{fa.num * fb.den};
        const __int128 rhs{fb.num * fa.den};
        if (lhs > rhs) a_better = true;
        if (lhs < rhs) b_better = true;
    }
    if (a_better && b_better) return partial_ordering::unordered;
    if (a_better) return partial_ordering::greater;
    if (b_better) return partial_ordering::less;
    return partial_ordering::equivalent;
}

// Up to six chunks, possibly none, with negative fees allowed and no sorting by feerate. Totals
// stay within 48 in size and 360 in fee, small enough for the reference.
Diagram RandomDiagram(std::mt19937_64& rng)
{
    std::uniform_int_distribution<int> count{0, 6};
    std::uniform_int_distribution<int64_t> fee{-20, 60};
    std::uniform_int_distribution<int32_t> size{1, 8};
    Diagram dia(count(rng));
    // Inside braces the fee is drawn before the size, so a seed leads to a fixed sequence.
    for (FeeFrac& chunk : dia) chunk = {fee(rng), size(rng)};
    return dia;
}

TEST(FeerateDiagram, AgreesWithBreakpointReference)
{
    // The fixed seed makes a reported case number reproducible with the same standard library.
    std::mt19937_64 rng{145};
    int seen[4]{};
    for (int i = 0; i < 20000; ++i) {
        const Diagram a{RandomDiagram(rng)};
        // Half of the pairs share a prefix, so that equal sizes and equal
        // points are common.
        Diagram b{RandomDiagram(rng)};
        // Puts between zero and a.size() - 1 leading chunks of a before b. An empty a is skipped,
        // as the remainder by zero is undefined.
        if (i % 2 == 0 && !a.empty()) b.insert(b.begin(), a.begin(), a.begin() + static_cast<long>(rng() % a.size()));
        const partial_ordering expected{ReferenceCompare(a, b)};
        const partial_ordering got{CompareFeerateDiagrams(a, b)};
        ASSERT_EQ(OrderText(got), OrderText(expected)) << "case " << i;
        ASSERT_EQ(OrderText(CompareFeerateDiagrams(b, a)), OrderText(Converse(expected))) << "case " << i;
        seen[expected == partial_ordering::greater       ? 0
             : expected == partial_ordering::less        ? 1
             : expected == partial_ordering::equivalent  ? 2
                                                         : 3]++;
    }
    // Guards the generator: if one of the four outcomes became rare, the agreement above would
    // prove little about it.
    for (const int n : seen) EXPECT_GT(n, 100);
}

TEST(FeerateDiagram, SplittingChunksKeepsTheCurve)
{
    std::mt19937_64 rng{2};
    for (int i = 0; i < 2000; ++i) {
        Diagram a{RandomDiagram(rng)};
        // Doubling first makes both halves exact, also for odd or negative fees: {-7, 3} becomes
        // {-14, 6} and splits into twice {-7, 3}.
        for (FeeFrac& chunk : a) {
            chunk.fee *= 2;
            chunk.size *= 2;
        }
        // Two halves with the chunk's own feerate add a breakpoint on the same straight line, so
        // the curve is unchanged.
        Diagram halves;
        for (const FeeFrac& chunk : a) {
            halves.push_back({chunk.fee / 2, chunk.size / 2});
            halves.push_back({chunk.fee / 2, chunk.size / 2});
        }
        ASSERT_EQ(CompareFeerateDiagrams(a, halves), partial_ordering::equivalent) << "case " << i;
        ASSERT_EQ(CompareFeerateDiagrams(halves, a), partial_ordering::equivalent) << "case " << i;
    }
}

} // namespace
