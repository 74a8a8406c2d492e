#include <compat/spawn.h>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

TEST(SpawnTest, KilledChildEndsWithTheKillSignal)
{
    int pid{-1};
    ASSERT_EQ(compat::SpawnProcess({"sleep", "30"}, 0, 1, 2, pid), 0);
    ASSERT_TRUE(compat::KillProcess(pid));
    EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 128 + SIGKILL);
}

} // namespace
