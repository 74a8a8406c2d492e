/*
 * Compares the page size and locking limit with what the system itself reports, then maps pages
 * and tries to lock them below and above that limit. What can be locked depends on the process's
 * limits and rights, so the locking checks are conditional.
 */
#include <compat/lockedpage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(LockedPage, PageSizeIsTheSystems)
{
    EXPECT_EQ(SystemPageSize(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0.
    EXPECT_EQ(SystemPageSize() & (SystemPageSize() - 1), 0u);
}

TEST(LockedPage, MappedPagesAreZeroedWritableAndLockable)
{
    const size_t len = 2 * SystemPageSize();
    auto* p = static_cast<unsigned char*>(MapPages(len));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(p[i], 0);
    p[len - 1] = 7;
    if (LockedMemoryLimit() >= len) {
        EXPECT_TRUE(LockPages(p, len));
        UnlockPages(p, len);
    }
    UnmapPages(p, len);
}

TEST(LockedPage, LockingBeyondTheLimitFails)
{
    const size_t limit = LockedMemoryLimit();
    if (limit == std::numeric_limits<size_t>::max() || limit > (size_t{1} << 30) || geteuid() == 0) {
        GTEST_SKIP() << "no locking limit applies to this process";
    }
    // Whole pages within the limit plus two more, which is above it for any remainder: with
    // 4096-byte pages and a limit of 10000, (2 + 2) * 4096 = 16384.
    const size_t len = (limit / SystemPageSize() + 2) * SystemPageSize();
    void* p = MapPages(len);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(LockPages(p, len));
    UnmapPages(p, len);
}

TEST(LockedPage, LimitIsTheMemlockResourceLimit)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    const size_t expected = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<size_t>::max()
                                                              : static_cast<size_t>(limit.rlim_cur);
    EXPECT_EQ(LockedMemoryLimit(), expected);
}

} // namespace
