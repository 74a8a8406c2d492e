#include <compat/wakeup.h>

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace compat {

SOCKET CreateWakeEvent()
{
    const int fd{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    return fd < 0 ? INVALID_SOCKET : fd;
}

void SignalWakeEvent(SOCKET event)
{
    const uint64_t one{1};
    // Fails only when the counter is at its maximum, which is signalled too.
    [[maybe_unused]] const ssize_t written{write(event, &one, sizeof(one))};
}

void ClearWakeEvent(SOCKET event)
{
    uint64_t count;
    // Reading resets the counter; an unsignalled event gives EAGAIN.
    [[maybe_unused]] const ssize_t got{read(event, &count, sizeof(count))};
}

} // namespace compat
