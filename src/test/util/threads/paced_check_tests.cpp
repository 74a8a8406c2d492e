#include <util/threads/paced_check.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

struct TagA;
struct TagB;
using CheckA = util::PacedCheck<TagA, 4>;
using CheckB = util::PacedCheck<TagB, 3>;

void CountA(int steps)
{
    for (int i{0}; i < steps; ++i)
        CheckA::Count();
}

// The check runs once every interval, an inner object counts from zero and
// the outer one resumes its own count, and an empty check turns it off.
TEST(PacedCheckTest, RunsOnceEveryIntervalAndNests)
{
    int outer_runs{0};
    int inner_runs{0};
    EXPECT_FALSE(CheckA::Active());
    CountA(100); // no check: nothing to run
    {
        const CheckA outer{[&] { ++outer_runs; }};
        EXPECT_TRUE(CheckA::Active());
        CountA(7);
        EXPECT_EQ(outer_runs, 1);
        {
            const CheckA inner{[&] { ++inner_runs; }};
            CountA(4);
            EXPECT_EQ(inner_runs, 1);
            {
                const CheckA off{{}};
                EXPECT_FALSE(CheckA::Active());
                CountA(100);
            }
            CountA(3);
            EXPECT_EQ(inner_runs, 1);
            CheckA::RunNow();
            EXPECT_EQ(inner_runs, 2);
        }
        // The outer count stood at 3 of 4: one step more runs it.
        EXPECT_EQ(outer_runs, 1);
        CountA(1);
        EXPECT_EQ(outer_runs, 2);
    }
    EXPECT_FALSE(CheckA::Active());
    EXPECT_EQ(inner_runs, 2);
}

// Checks of different tags on one thread, and of one tag on two threads,
// leave each other alone.
TEST(PacedCheckTest, TagsAndThreadsAreApart)
{
    int a_runs{0};
    int b_runs{0};
    const CheckA a{[&] { ++a_runs; }};
    const CheckB b{[&] { ++b_runs; }};
    CountA(3);
    CheckB::Count();
    CheckB::Count();
    CheckB::Count();
    EXPECT_EQ(a_runs, 0);
    EXPECT_EQ(b_runs, 1);

    bool other_thread_active{true};
    std::thread other{[&] {
        other_thread_active = CheckA::Active();
        CountA(100);
    }};
    other.join();
    EXPECT_FALSE(other_thread_active);
    EXPECT_EQ(a_runs, 0);
    CountA(1);
    EXPECT_EQ(a_runs, 1);
}

// What the check throws leaves the counting work, and the thread's state is
// put back as the objects end.
TEST(PacedCheckTest, AThrowingCheckEndsTheWork)
{
    int steps{0};
    try {
        const CheckA stop{[] { throw std::runtime_error{"stop"}; }};
        for (; steps < 100; ++steps)
            CheckA::Count();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(steps, 3);
    EXPECT_FALSE(CheckA::Active());
}

} // namespace
