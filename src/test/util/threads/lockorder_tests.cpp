#include <gtest/gtest.h>

#include <util/threads/sync.h>

#include <condition_variable>
#include <optional>
#include <thread>

#ifdef ZARNOCK_DEBUG_LOCKORDER

namespace {

void LockBoth(Mutex& first, Mutex& second)
{
    LockGuard a{first};
    LockGuard b{second};
}

// Takes a recursive mutex the caller may already hold; the compile-time
// analysis does not model recursion, so the re-take sits in its own function.
void LockAgain(RecursiveMutex& mutex)
{
    LockGuard again{mutex};
}

} // namespace

TEST(LockOrderDeathTest, InversionBetweenTwoThreadsAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex m1;
    Mutex m2;
    EXPECT_DEATH(
        {
            std::thread{[&] { LockBoth(m1, m2); }}.join();
            LockBoth(m2, m1);
        },
        "Lock order inversion detected.*lockorder_tests.cpp.*lockorder_tests.cpp.*"
        "Now the opposite order.*lockorder_tests.cpp");
}

TEST(LockOrderDeathTest, InversionThroughUniqueLockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex m1;
    RecursiveMutex m2;
    EXPECT_DEATH(
        {
            std::thread{[&] {
                UniqueLock a{m1};
                LockGuard b{m2};
            }}.join();
            UniqueLock b{m2};
            LockGuard a{m1};
        },
        "Lock order inversion detected");
}

TEST(LockOrderTest, SameOrderAndRecursionPass)
{
    Mutex m1;
    RecursiveMutex m2;
    for (int i = 0; i < 2; ++i) {
        std::thread{[&] {
            LockGuard a{m1};
            LockGuard b{m2};
            LockAgain(m2);
        }}.join();
    }
    // Taking the second alone, or after a release of the first, is no inversion.
    {
        LockGuard b{m2};
    }
    UniqueLock a{m1};
    a.unlock();
    LockGuard b{m2};
    EXPECT_FALSE(util::lockorder::HeldByThisThread(&m1));
    EXPECT_TRUE(util::lockorder::HeldByThisThread(&m2));
}

TEST(LockOrderTest, DestroyedMutexIsForgotten)
{
    // A new mutex at the address of a destroyed one starts with no history.
    Mutex outer;
    std::optional<Mutex> inner;
    inner.emplace();
    const void* first_address = &*inner;
    LockBoth(outer, *inner);
    inner.reset();
    inner.emplace();
    ASSERT_EQ(first_address, &*inner);
    LockBoth(*inner, outer);
    EXPECT_FALSE(util::lockorder::HeldByThisThread(&outer));
}

TEST(LockOrderTest, ConditionWaitKeepsTheLockHeld)
{
    Mutex mutex;
    std::condition_variable cv;
    bool ready{false};
    std::thread other{[&] {
        LockGuard lock{mutex};
        ready = true;
        cv.notify_one();
    }};
    UniqueLock lock{mutex};
    cv.wait(lock, [&] { return ready; });
    EXPECT_TRUE(util::lockorder::HeldByThisThread(&mutex));
    lock.unlock();
    EXPECT_FALSE(util::lockorder::HeldByThisThread(&mutex));
    other.join();
}

namespace {

// Takes its mutex when destroyed: a thread-local object destroyed after the
// thread's list of held locks, as a static destroyed at process exit would be.
struct LockOnDestruction
{
    Mutex& mutex;
    bool& locked;
    ~LockOnDestruction()
    {
        LockGuard lock{mutex};
        locked = true;
    }
};

} // namespace

TEST(LockOrderTest, LockTakenAfterTheThreadsListIsGoneStillWorks)
{
    Mutex late;
    Mutex early;
    bool locked{false};
    std::thread{[&] {
        // Constructed before the list, so destroyed after it.
        thread_local LockOnDestruction guard{late, locked};
        LockGuard first{early};
    }}.join();
    EXPECT_TRUE(locked);
}

namespace {

void LockBothUnder(Mutex& gate, Mutex& first, Mutex& second)
{
    LockGuard g{gate};
    LockBoth(first, second);
}

} // namespace

TEST(LockOrderTest, OppositeOrdersUnderACommonLockPass)
{
    Mutex gate;
    Mutex m1;
    Mutex m2;
    std::thread{[&] { LockBothUnder(gate, m1, m2); }}.join();
    LockBothUnder(gate, m2, m1);
    LockBothUnder(gate, m1, m2);
    EXPECT_FALSE(util::lockorder::HeldByThisThread(&gate));
}

TEST(LockOrderDeathTest, OrderOnceTakenWithoutTheCommonLockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex gate;
    Mutex m1;
    Mutex m2;
    EXPECT_DEATH(
        {
            LockBothUnder(gate, m1, m2);
            LockBoth(m1, m2);
            LockBothUnder(gate, m2, m1);
        },
        "Lock order inversion detected");
}

#endif // ZARNOCK_DEBUG_LOCKORDER
