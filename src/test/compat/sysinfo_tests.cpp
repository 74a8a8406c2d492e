#include <gtest/gtest.h>

#include <compat/sysinfo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(SysInfoTest, Identities)
{
    EXPECT_EQ(compat::CurrentProcessId(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(compat::CurrentThreadHandle(), static_cast<uint64_t>(pthread_self()));
    uint32_t other{0};
    std::thread{[&] { other = compat::CurrentThreadId(); }}.join();
    EXPECT_NE(other, compat::CurrentThreadId());
    const auto host{compat::HostName(16)};
    ASSERT_TRUE(host.has_value());
    EXPECT_LE(host->size(), 16u);
    EXPECT_FALSE(host->empty());
}

TEST(SysInfoTest, Environment)
{
    ASSERT_EQ(setenv("ZARNOCK_SYSINFO_TEST", "1", 1), 0);
    bool found{false};
    for (char** env{compat::EnvironmentStrings()}; env != nullptr && *env != nullptr; ++env) {
        found = found || std::strcmp(*env, "ZARNOCK_SYSINFO_TEST=1") == 0;
    }
    EXPECT_TRUE(found);
    EXPECT_NE(compat::EnvironmentPointerAddress(), nullptr);
}

TEST(SysInfoTest, RunningProcesses)
{
    EXPECT_TRUE(compat::ProcessIsRunning(compat::CurrentProcessId()));
    EXPECT_TRUE(compat::ProcessIsRunning(compat::ParentProcessId()));
    // The first process of the system, which belongs to another user when
    // the test is not run as root.
    EXPECT_TRUE(compat::ProcessIsRunning(1));
    // A child that ended and was waited for is gone.
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(compat::ProcessIsRunning(static_cast<uint64_t>(child)));
    // Numbers that name no single process.
    EXPECT_FALSE(compat::ProcessIsRunning(0));
    EXPECT_FALSE(compat::ProcessIsRunning(uint64_t{1} << 40));
    EXPECT_FALSE(compat::ProcessIsRunning(UINT64_MAX));
}
