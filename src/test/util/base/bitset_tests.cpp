/*
 * Checks the bit set held in one 64-bit integer: order and counting of members, set algebra, and
 * the assertions that stop out-of-range arguments.
 */
#include <util/base/bitset.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Set64 = bitset_detail::IntBitSet<unsigned long long>;

// Keeps the iteration order, so comparing the result also checks that members come out ascending.
std::vector<unsigned> Members(const Set64& set)
{
    std::vector<unsigned> out;
    for (const unsigned m : set)
        out.push_back(m);
    return out;
}

TEST(IntBitSet, MembersAscendAndCount)
{
    Set64 set;
    EXPECT_TRUE(set.None());
    EXPECT_EQ(set.FirstAbsent(), 0u);
    // Added out of order, so that ascending output cannot come from insertion order.
    for (const unsigned m : {63u, 0u, 17u, 5u})
        set.Set(m);
    EXPECT_EQ(Members(set), (std::vector<unsigned>{0, 5, 17, 63}));
    EXPECT_EQ(set.Count(), 4u);
    EXPECT_EQ(set.First(), 0u);
    // Nth counts from zero: index 2 of {0, 5, 17, 63} is 17.
    EXPECT_EQ(set.Nth(2), 17u);
    EXPECT_EQ(set.FirstAbsent(), 1u);
    set.Reset(0);
    EXPECT_EQ(set.First(), 5u);
    EXPECT_TRUE(set[63]);
    EXPECT_FALSE(set[64]);
}

TEST(IntBitSet, FillAndSetAlgebra)
{
    EXPECT_EQ(Set64::Fill(0), Set64{});
    EXPECT_EQ(Set64::Fill(64).Count(), 64u);
    // A full set has no absent position, so the result is the size, 64.
    EXPECT_EQ(Set64::Fill(64).FirstAbsent(), 64u);
    EXPECT_EQ(Members(Set64::Fill(3)), (std::vector<unsigned>{0, 1, 2}));
    const Set64 a{Set64::Fill(4)};
    const Set64 b{Set64::Singleton(3) | Set64::Singleton(9)};
    EXPECT_EQ(Members(a & b), (std::vector<unsigned>{3}));
    EXPECT_EQ(Members(a - b), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ((a | b).Count(), 5u);
    EXPECT_TRUE(a.Overlaps(b));
    EXPECT_FALSE((a - b).Overlaps(b));
    EXPECT_TRUE((a | b).IsSupersetOf(b));
    EXPECT_FALSE(a.IsSupersetOf(b));
    EXPECT_TRUE(Set64{}.IsSubsetOf(a));
}

TEST(IntBitSetDeathTest, OutOfRangeIsACallerError)
{
    Set64 set;
    // The pattern is matched against the assertion's text, so rewording that condition breaks this
    // test.
    EXPECT_DEATH(set.Set(64), "pos < MAX_SIZE");
    EXPECT_DEATH((void)Set64::Fill(65), "count == MAX_SIZE");
}

} // namespace
