/*
 * Checks that MakeVector builds a vector from its arguments in order, with their common type as
 * element type and no spare capacity. Tracked carries counters that show how each element got into
 * the vector.
 */
#include <util/base/vector.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace {

/** Counts how it was passed in. */
struct Tracked {
    // Both counters start from the source's counts, so an element shows the whole chain of copies
    // and moves behind it.
    int copies{0};
    int moves{0};
    int id{0};

    explicit Tracked(int i) : id{i} {}
    Tracked(const Tracked& o) : copies{o.copies + 1}, moves{o.moves}, id{o.id} {}
    Tracked(Tracked&& o) noexcept : copies{o.copies}, moves{o.moves + 1}, id{o.id} {}
    // Without assignment, elements can only be constructed in the vector, not assigned into place.
    Tracked& operator=(const Tracked&) = delete;
    Tracked& operator=(Tracked&&) = delete;
};

TEST(MakeVector, HoldsArgumentsInOrderWithExactCapacity)
{
    using Hash = std::array<unsigned char, 32>;
    Hash a{};
    Hash b{};
    a[0] = 1;
    b[0] = 2;
    const auto v = MakeVector(a, b);
    static_assert(std::is_same_v<decltype(v), const std::vector<Hash>>);
    ASSERT_EQ(v.size(), 2U);
    EXPECT_EQ(v[0], a);
    EXPECT_EQ(v[1], b);
    EXPECT_EQ(v.capacity(), 2U);

    const auto one = MakeVector(uint8_t{7});
    EXPECT_EQ(one, std::vector<uint8_t>{7});
    EXPECT_EQ(one.capacity(), 1U);
}

TEST(MakeVector, ElementTypeIsTheCommonType)
{
    // The common type of int, int64_t and short is int64_t, so the narrower arguments are widened.
    const auto v = MakeVector(1, int64_t{2}, short{3});
    static_assert(std::is_same_v<decltype(v)::value_type, int64_t>);
    EXPECT_EQ(v, (std::vector<int64_t>{1, 2, 3}));
}

TEST(MakeVector, MovesTemporariesAndCopiesTheRest)
{
    const Tracked kept{1};
    Tracked named{2};
    // std::move(named) is a mere cast, so the third element is still copied from an intact object
    // before the fourth takes it. A pass through an initializer list or a reallocation would show
    // up as extra copies or moves.
    const auto v = MakeVector(kept, Tracked{3}, named, std::move(named));
    ASSERT_EQ(v.size(), 4U);
    EXPECT_EQ(v[0].id, 1);
    EXPECT_EQ(v[0].copies, 1);
    EXPECT_EQ(v[0].moves, 0);
    EXPECT_EQ(v[1].id, 3);
    EXPECT_EQ(v[1].copies, 0);
    EXPECT_EQ(v[1].moves, 1);
    EXPECT_EQ(v[2].copies, 1);
    EXPECT_EQ(v[2].moves, 0);
    EXPECT_EQ(v[3].copies, 0);
    EXPECT_EQ(v[3].moves, 1);
}

TEST(MakeVector, MovedStringsKeepTheirContents)
{
    std::string s(100, 'x');
    const auto v = MakeVector(std::move(s), std::string{"y"});
    EXPECT_EQ(v, (std::vector<std::string>{std::string(100, 'x'), "y"}));
}

} // namespace
