/*
 * Checks that TempUnlock frees a held lock for its own scope, restores it afterwards, and refuses
 * a lock that is not held or belongs to another mutex.
 */
#include <gtest/gtest.h>

#include <util/threads/sync.h>

#include <mutex>
#include <system_error>
#include <thread>

TEST(SyncTest, TempUnlockReleasesForItsScope)
{
    std::mutex mutex;
    std::unique_lock lock{mutex};
    {
        TempUnlock unlock{lock, mutex};
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_EQ(lock.mutex(), nullptr);
        bool other_thread_locked{false};
        // Only a different thread can prove the release; were the mutex still held, this join
        // would never return.
        std::thread{[&] {
            std::lock_guard guard{mutex};
            other_thread_locked = true;
        }}.join();
        EXPECT_TRUE(other_thread_locked);
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &mutex);
}

TEST(SyncTest, TempUnlockOfUnlockedLockThrows)
{
    std::mutex mutex;
    std::unique_lock lock{mutex, std::defer_lock};
    try {
        TempUnlock unlock{lock, mutex};
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }
    EXPECT_FALSE(lock.owns_lock());
}

TEST(SyncDeathTest, TempUnlockOfWrongMutexStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::mutex mutex;
    std::mutex other;
    std::unique_lock lock{mutex};
    // The lock is held here, so the mismatched mutex alone trips the check.
    EXPECT_DEATH(TempUnlock(lock, other), "sync\\.h.*std::addressof\\(mutex\\) == lock\\.mutex\\(\\)");
}
