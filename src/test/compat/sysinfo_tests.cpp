#include <gtest/gtest.h>

#include <compat/sysinfo.h>

#include <cstring>
#include <pthread.h>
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
