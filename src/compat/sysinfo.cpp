#include <compat/sysinfo.h>

#include <cstring>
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

uint32_t CurrentThreadId() noexcept { return static_cast<uint32_t>(gettid()); }

uint64_t CurrentThreadHandle() noexcept { return static_cast<uint64_t>(pthread_self()); }

char** EnvironmentStrings() noexcept { return environ; }

const void* EnvironmentPointerAddress() noexcept { return &environ; }

} // namespace compat
