/*
 * Starts child programs with posix_spawnp, waits for or signals them, and moves bytes over their
 * pipes. A usual path is CreatePipe, SpawnProcess with the child's ends, ReadPipe and WritePipe,
 * then WaitForProcess to reap. Signalling by process or group id relies on the child being
 * unreaped, a state WaitForProcessEnd preserves; process handles have no such limit.
 * ScopedSigpipeBlock goes around writes, so that a vanished reader shows up as EPIPE.
 */
#include <compat/spawn.h>

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace compat {

bool CreatePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

int SpawnProcess(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd,
                 int& pid_out, bool own_process_group)
{
    // The pointers borrow the strings of args, which stay alive through the spawn; {"ls", "-l"}
    // becomes two pointers and the closing null.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int error{posix_spawn_file_actions_init(&actions)}; error != 0) return error;
    posix_spawnattr_t attr;
    if (int error{posix_spawnattr_init(&attr)}; error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }

    // dup2 clears close-on-exec on the three standard descriptors; every
    // other descriptor of the parent is closed in the child.
    int error{posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO)};
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with no blocked signals and default SIGPIPE handling,
    // whatever this thread has set.
    sigset_t empty_set;
    sigset_t default_set;
    sigemptyset(&empty_set);
    sigemptyset(&default_set);
    // An ignored disposition survives exec, so SIGPIPE has to be named here; signals with a
    // handler return to their default by themselves.
    sigaddset(&default_set, SIGPIPE);
    // Group 0: the child's own process id becomes its group's id.
    const int flags{POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (own_process_group ? POSIX_SPAWN_SETPGROUP : 0)};
    if (error == 0) error = posix_spawnattr_setflags(&attr, static_cast<short>(flags));
    if (error == 0) error = posix_spawnattr_setsigmask(&attr, &empty_set);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &default_set);
    if (error == 0 && own_process_group) error = posix_spawnattr_setpgroup(&attr, 0);

    // The first failed step skips the later ones and falls through to the cleanup; pid_out is
    // written only on success.
    if (error == 0) {
        pid_t pid{-1};
        error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        if (error == 0) pid_out = pid;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

WaitResult WaitForProcess(int pid)
{
    int status{0};
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return WaitResult{.exit_code = -1, .error = errno};
    }
    if (WIFEXITED(status)) return WaitResult{.exit_code = WEXITSTATUS(status), .error = 0};
    // A child ended by SIGKILL (9) gives 137, the same number as a child that exits with status
    // 137.
    if (WIFSIGNALED(status)) return WaitResult{.exit_code = 128 + WTERMSIG(status), .error = 0};
    return WaitResult{.exit_code = -1, .error = ECHILD};
}

WaitResult WaitForProcessEnd(int pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so a later WaitForProcess still finds it.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return WaitResult{.exit_code = -1, .error = errno};
    }
    // si_status already holds the plain exit status or signal number, so no W macro is applied.
    if (info.si_code == CLD_EXITED) return WaitResult{.exit_code = info.si_status, .error = 0};
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        return WaitResult{.exit_code = 128 + info.si_status, .error = 0};
    }
    return WaitResult{.exit_code = -1, .error = ECHILD};
}

bool KillProcess(int pid) { return kill(pid, SIGKILL) == 0; }

// kill with 0 would signal the caller's own group, and a negative id would be negated into a
// single process id, so both are refused.
bool RequestProcessGroupEnd(int group) { return group > 0 && kill(-group, SIGTERM) == 0; }

bool ForceProcessGroupEnd(int group) { return group > 0 && kill(-group, SIGKILL) == 0; }

// Process file descriptors through the system calls themselves: the C
// library of the build machine need not wrap them.
int OpenProcessHandle(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

namespace {

bool SignalThroughHandle(int handle, int signal)
{
    return handle >= 0 && syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0U) == 0;
}

} // namespace

bool RequestProcessEnd(int handle) { return SignalThroughHandle(handle, SIGTERM); }

bool ForceProcessEnd(int handle) { return SignalThroughHandle(handle, SIGKILL); }

void CloseProcessHandle(int handle)
{
    if (handle >= 0) close(handle);
}

bool SetPipeNonBlocking(int fd)
{
    const int flags{fcntl(fd, F_GETFL)};
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long ReadPipe(int fd, char* buffer, size_t length)
{
    ssize_t got;
    do {
        got = read(fd, buffer, length);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

// Only an interrupted write is repeated. A short count is passed on, and the caller must continue
// from there.
long WritePipe(int fd, const char* data, size_t length)
{
    ssize_t written;
    do {
        written = write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    return static_cast<long>(written);
}

namespace {

bool SigpipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

ScopedSigpipeBlock::ScopedSigpipeBlock()
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocking comes before the pending check, so a SIGPIPE arriving from then on stays pending.
    // The mask belongs to this thread, so the guard must end on the thread that made it.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &m_old_mask);
    m_was_pending = SigpipePending();
}

ScopedSigpipeBlock::~ScopedSigpipeBlock()
{
    // The calls below can change errno, and the caller may read the EPIPE of its write after the
    // guard has ended.
    const int saved_errno{errno};
    // Discard only a SIGPIPE raised while blocked here; one that was pending
    // before belongs to someone else.
    if (!m_was_pending && SigpipePending()) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        // With a zero timeout sigtimedwait takes the signal if it is there and otherwise returns
        // at once.
        const timespec no_wait{0, 0};
        int result;
        do {
            result = sigtimedwait(&pipe_set, nullptr, &no_wait);
        } while (result < 0 && errno == EINTR);
    }
    // The mask is restored last, since unblocking with the SIGPIPE still pending would deliver it.
    // A nested guard restores a mask that still blocks it.
    pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
    errno = saved_errno;
}

} // namespace compat
