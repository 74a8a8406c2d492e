#include <compat/system.h>

#include <cstdlib>
#include <limits>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // system() runs "/bin/sh -c command" and waits for it.
    const int status{std::system(command.c_str())};
    if (status == -1) return -1;
    if (WIFEXITED(status)) {
        // 127: the shell could not be started.
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace compat
