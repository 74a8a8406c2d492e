// An owned subscription: dropping the handle, or calling disconnect, ends it.
#ifndef ZARNOCK_COMMON_INTERFACES_HANDLER_H
#define ZARNOCK_COMMON_INTERFACES_HANDLER_H

#include <util/threads/kzqsignals.h>

#include <functional>
#include <memory>

namespace interfaces {

class Handler
{
public:
    virtual ~Handler() = default;

    //! Ends the subscription now; later calls do nothing more.
    virtual void disconnect() = 0;
};

} // namespace interfaces

/**
 * A handler that runs `cleanup` exactly once, at the first disconnect or at
 * destruction, and never when it is empty. Disconnect and destruction of
 * one handler must not race.
 */
std::unique_ptr<interfaces::Handler> WrapCleanupFunction(std::function<void()>&& cleanup);

/**
 * A handler that owns a signal connection and disconnects it at disconnect
 * and at destruction; safe while the signal is emitted on another thread.
 */
std::unique_ptr<interfaces::Handler> WrapSignalConnection(kzqsignals::connection&& connection);

#endif // ZARNOCK_COMMON_INTERFACES_HANDLER_H
