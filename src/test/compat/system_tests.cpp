#include <compat/system.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

TEST(SystemTest, ShellCommandExitStatus)
{
    EXPECT_EQ(compat::RunShellCommand("true"), 0);
    EXPECT_EQ(compat::RunShellCommand("exit 3"), 3);
    EXPECT_EQ(compat::RunShellCommand("kill -TERM $$"), 128 + SIGTERM);
    EXPECT_EQ(compat::RunShellCommand("command-that-does-not-exist-here 2>/dev/null"), 127);
}

TEST(SystemTest, ShellCommandStartsWithDefaultSignals)
{
    char path[]{"/tmp/zarnock-system-test-XXXXXX"};
    const int fd{mkstemp(path)};
    ASSERT_GE(fd, 0);
    close(fd);
    // The caller blocks the stop signals and ignores two others, as the
    // daemon's threads do; none of that may reach the command.
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr2
    {
    };
    struct sigaction old_pipe
    {
    };
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    int status{-1};
    std::thread{[&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        // The shell execs grep so the mask read is the one the command
        // started with, not the shell's while it forks a child.
        status = compat::RunShellCommand(std::string{"exec grep -E '^Sig(Blk|Ign):' /proc/self/status > "} +
                                         path);
    }}.join();
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_EQ(status, 0);
    std::ifstream in{path};
    std::string blocked_label, blocked, ignored_label, ignored;
    in >> blocked_label >> blocked >> ignored_label >> ignored;
    std::remove(path);
    ASSERT_EQ(blocked_label, "SigBlk:");
    ASSERT_EQ(ignored_label, "SigIgn:");
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
    // The C library keeps its own two real-time signals (32 and 33) ignored
    // in every child it starts; the standard signals must all be at their
    // defaults.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
}

} // namespace
