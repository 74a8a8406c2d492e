#include <compat/sysinfo.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <pthread.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace compat {

std::optional<std::string> HostName(size_t max_len)
{
    std::vector<char> buffer(max_len + 1, '\0');
    if (gethostname(buffer.data(), max_len) != 0) return std::nullopt;
    return std::string(buffer.data(), strnlen(buffer.data(), max_len));
}

uint32_t CurrentProcessId() noexcept { return static_cast<uint32_t>(getpid()); }
uint32_t ParentProcessId() noexcept { return static_cast<uint32_t>(getppid()); }

bool ProcessIsRunning(uint64_t pid) noexcept
{
    // 0 and negative numbers name process groups, never one process.
    if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 sends nothing: it only asks whether the process is there. A
    // process of another user is there too, and refuses with EPERM.
    const int saved{errno};
    const bool running{kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM};
    errno = saved;
    return running;
}

uint32_t CurrentThreadId() noexcept { return static_cast<uint32_t>(gettid()); }

uint64_t CurrentThreadHandle() noexcept { return static_cast<uint64_t>(pthread_self()); }

char** EnvironmentStrings() noexcept { return environ; }

const void* EnvironmentPointerAddress() noexcept { return &environ; }

} // namespace compat
