#include <compat/system.h>

#include <cerrno>
#include <csignal>
#include <limits>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace compat {

int AffinityProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return CPU_COUNT(&set);
}

std::optional<size_t> PhysicalMemoryBytes()
{
    const long pages{sysconf(_SC_PHYS_PAGES)};
    const long page_size{sysconf(_SC_PAGESIZE)};
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    const auto count{static_cast<unsigned long>(pages)};
    const auto size{static_cast<unsigned long>(page_size)};
    if (count > std::numeric_limits<size_t>::max() / size) return std::numeric_limits<size_t>::max();
    return count * size;
}

int RunShellCommand(const std::string& command)
{
    // The shell is started directly rather than through system(): the child
    // must not inherit the signals the daemon blocks in its threads (they
    // are handled by one waiting thread) nor the ones it ignores, so it gets
    // an empty mask and every disposition at its default.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t empty_set;
    sigset_t all_set;
    sigemptyset(&empty_set);
    sigfillset(&all_set);
    int error{posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)};
    if (error == 0) error = posix_spawnattr_setsigmask(&attr, &empty_set);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &all_set);
    pid_t pid{-1};
    if (error == 0) {
        char shell[]{"/bin/sh"};
        char dash_c[]{"-c"};
        std::string text{command};
        char* argv[]{shell, dash_c, text.data(), nullptr};
        error = posix_spawn(&pid, shell, nullptr, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    if (error != 0) return -1;

    int status{0};
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // 127 from the shell: the command could not be found or started.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace compat
