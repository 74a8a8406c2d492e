#include <compat/threadname.h>

#include <algorithm>
#include <pthread.h>

namespace compat {

void SetCurrentThreadDescription(std::string_view description) noexcept
{
    const size_t nul = description.find('\0');
    if (nul != std::string_view::npos) description = description.substr(0, nul);
    char name[MAX_OS_THREAD_NAME + 1]{};
    std::copy_n(description.data(), std::min(description.size(), MAX_OS_THREAD_NAME), name);
    pthread_setname_np(pthread_self(), name);
}

std::string GetCurrentThreadDescription()
{
    char name[MAX_OS_THREAD_NAME + 1]{};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return {};
    return name;
}

} // namespace compat
