// The general handler implementations and the echo interface.
#include <common/interfaces/echo.h>
#include <common/interfaces/handler.h>

#include <utility>

namespace common {
namespace {

// The stored function doubles as the flag that the cleanup is still due, so one that is empty from
// the start is never called.
class CleanupHandler : public interfaces::Handler
{
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup{std::move(cleanup)} {}
    ~CleanupHandler() override
    {
        if (m_cleanup) m_cleanup();
    }
    void disconnect() override
    {
        if (m_cleanup) {
            m_cleanup();
            // Emptying the function keeps a second disconnect, and the destructor, from running
            // the cleanup again.
            m_cleanup = nullptr;
        }
    }

private:
    std::function<void()> m_cleanup;
};

// Keeps no flag of its own: disconnect and the destructor both forward to the connection, so
// disconnecting it twice has to be harmless.
class SignalHandler : public interfaces::Handler
{
public:
    explicit SignalHandler(kzqsignals::connection connection) : m_connection{std::move(connection)} {}
    ~SignalHandler() override { m_connection.disconnect(); }
    void disconnect() override { m_connection.disconnect(); }

private:
    kzqsignals::connection m_connection;
};

class EchoImpl : public interfaces::Echo
{
public:
    std::string echo(const std::string& text) override { return text; }
};

} // namespace
} // namespace common

std::unique_ptr<interfaces::Handler> WrapCleanupFunction(std::function<void()>&& cleanup)
{
    // The caller's function is left empty, not merely moved from.
    std::function<void()> taken;
    // A moved-from std::function is left in an unspecified state, whereas the swap hands the
    // caller the empty one.
    taken.swap(cleanup);
    return std::make_unique<common::CleanupHandler>(std::move(taken));
}

std::unique_ptr<interfaces::Handler> WrapSignalConnection(kzqsignals::connection&& connection)
{
    return std::make_unique<common::SignalHandler>(std::move(connection));
}

std::unique_ptr<interfaces::Echo> CreateEchoInterface()
{
    return std::make_unique<common::EchoImpl>();
}
