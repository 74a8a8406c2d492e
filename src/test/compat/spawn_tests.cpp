#include <compat/spawn.h>

#include <compat/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace {

TEST(SpawnTest, KilledChildEndsWithTheKillSignal)
{
    int pid{-1};
    ASSERT_EQ(compat::SpawnProcess({"sleep", "30"}, 0, 1, 2, pid), 0);
    ASSERT_TRUE(compat::KillProcess(pid));
    EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 128 + SIGKILL);
}

//! What one read of a pipe gave, after waiting (a minute at most, which
//! only bounds a failure) until it had something or had ended.
struct PipeRead
{
    bool ready{false};
    bool at_end{false};
    std::string data;
};

PipeRead ReadWhenReady(int fd)
{
    compat::PollEntry entry{.socket = fd, .want_read = true};
    PipeRead read;
    if (!compat::PollSockets({&entry, 1}, 60000) || !(entry.readable || entry.exceptional)) return read;
    char buffer[256];
    const long got{compat::ReadPipe(fd, buffer, sizeof(buffer))};
    read.ready = true;
    read.at_end = got == 0;
    if (got > 0) read.data.assign(buffer, static_cast<size_t>(got));
    return read;
}

// A child started in a group of its own leads it, together with what it
// starts; one signal to the group ends them all, and the child, waited for
// without being reaped, keeps its id (and so the group's) until it is.
TEST(SpawnTest, OwnProcessGroupIsSignalledWhole)
{
    int fds[2];
    ASSERT_TRUE(compat::CreatePipe(fds));
    int pid{-1};
    ASSERT_EQ(compat::SpawnProcess({"sh", "-c", "sleep 1000 & echo $!; wait"}, 0, fds[1], 2, pid,
                                   /*own_process_group=*/true),
              0);
    close(fds[1]);
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const PipeRead read{ReadWhenReady(fds[0])};
        ASSERT_TRUE(read.ready && !read.at_end) << "no process id from the child";
        text += read.data;
    }
    const int grandchild{std::stoi(text)};
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(getpgid(grandchild), pid);
    EXPECT_NE(getpgid(0), pid);

    ASSERT_TRUE(compat::ForceProcessGroupEnd(pid));
    EXPECT_EQ(compat::WaitForProcessEnd(pid).exit_code, 128 + SIGKILL);
    EXPECT_EQ(kill(pid, 0), 0) << "ended, but not reaped yet";
    // The grandchild held the pipe too: its end shows that it is gone.
    const PipeRead last{ReadWhenReady(fds[0])};
    EXPECT_TRUE(last.ready && last.at_end) << "the pipe is still held open";
    close(fds[0]);
    EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 128 + SIGKILL);
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

// Without its own group a child shares this process's group.
TEST(SpawnTest, ChildSharesTheGroupByDefault)
{
    int pid{-1};
    ASSERT_EQ(compat::SpawnProcess({"sleep", "30"}, 0, 1, 2, pid), 0);
    EXPECT_EQ(getpgid(pid), getpgid(0));
    ASSERT_TRUE(compat::KillProcess(pid));
    EXPECT_EQ(compat::WaitForProcess(pid).exit_code, 128 + SIGKILL);
}

} // namespace
