/*
 * Binds the listeners and runs one thread that multiplexes them and all client connections. Each
 * pass of the loop collects the sockets to watch, waits, serves the clients, accepts new ones and
 * then drops those that are due. The client list has no lock and belongs to that thread while it
 * runs; other threads reach it through atomic flags, the client count, the dispatcher mutex and
 * the wake-up event. Binding therefore comes before the start, and clearing the remaining clients
 * after the join.
 */
#include <node/http/server.h>

#include <compat/socket.h>
#include <compat/socket_control.h>
#include <node/net/connect.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/threads/thread.h>
#include <util/time/time.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

/** The product name in the message for a port that is already taken. */
constexpr const char* PRODUCT_NAME{"Vornalith"};

} // namespace

// The wake-up event is held by shared pointer because each accepted client receives a reference to
// it as well.
HTTPServer::HTTPServer(RequestDispatcher dispatcher)
    : m_request_dispatcher{std::move(dispatcher)}, m_wake{std::make_shared<const WakeEventSock>()}
{}

// The thread's loop uses this object's members, and destroying a joinable std::thread would
// terminate the process.
HTTPServer::~HTTPServer() { assert(!m_thread.joinable()); }

util::Expected<void, std::string> HTTPServer::BindAndStartListening(const CService& addr)
{
    const std::string text{addr.FormatAddressPort()};
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    // FillSockAddr also sets the family, which the socket is created with, and the length that
    // Bind needs.
    if (!addr.FillSockAddr(reinterpret_cast<sockaddr*>(&storage), len)) {
        return util::Unexpected{tinyformat::FormatToString("Bind address family for %s not supported", text)};
    }
    std::unique_ptr<Sock> sock{g_socket_factory(storage.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        return util::Unexpected{tinyformat::FormatToString("Cannot create %s listen socket: %s", text,
                                                           SocketErrorText(compat::LastSocketError()))};
    }
    // A restarted node binds its port again at once, past connections of
    // the previous run still in TIME_WAIT.
    const int one{1};
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == SOCKET_ERROR) {
        return util::Unexpected{tinyformat::FormatToString("Cannot set SO_REUSEADDR on %s listen socket: %s",
                                                           text, SocketErrorText(compat::LastSocketError()))};
    }
    if (addr.IsIPv6()) {
        // IPv4 clients reach the IPv4 listener, not this one.
        if (sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == SOCKET_ERROR) {
            LogAtDebug(KzLog::HTTP, "Cannot set IPV6_V6ONLY on %s listen socket: %s, continuing anyway", text,
                       SocketErrorText(compat::LastSocketError()));
        }
    }
    if (sock->Bind(reinterpret_cast<const sockaddr*>(&storage), len) == SOCKET_ERROR) {
        // Saved at once, since later calls could overwrite the last socket error before both uses
        // below.
        const int err{compat::LastSocketError()};
        if (compat::IsAddressInUseError(err)) {
            return util::Unexpected{tinyformat::FormatToString(
                "Unable to bind to %s on this computer. %s is probably already running.", text,
                PRODUCT_NAME)};
        }
        return util::Unexpected{tinyformat::FormatToString(
            "Unable to bind to %s on this computer (bind returned error %s)", text, SocketErrorText(err))};
    }
    // INT_MAX leaves the backlog to the system, which reduces it to its own limit.
    if (sock->Listen(INT_MAX) == SOCKET_ERROR) {
        return util::Unexpected{tinyformat::FormatToString("Cannot listen on %s: %s", text,
                                                           SocketErrorText(compat::LastSocketError()))};
    }
    // The sockets thread reads this list without a lock, so endpoints are added before it starts.
    m_listen_socks.push_back(std::move(sock));
    return {};
}

std::vector<CService> HTTPServer::ListenAddresses() const
{
    std::vector<CService> addrs;
    for (const auto& sock : m_listen_socks)
        addrs.push_back(GetBindAddress(*sock));
    return addrs;
}

// Once StopSocketsThreads has triggered m_interrupt, nothing in this class resets it, so one
// instance serves one run.
void HTTPServer::StartSocketsThreads()
{
    assert(!m_thread.joinable());
    m_thread = std::thread{util::TraceThread, "http", [this] { RunSocketLoop(); }};
}

void HTTPServer::SetRequestDispatcher(RequestDispatcher dispatcher)
{
    {
        // Waits for a dispatch in progress, because ServeReadyClients holds this mutex during the
        // call.
        LockGuard lock{m_dispatch_mutex};
        std::swap(m_request_dispatcher, dispatcher);
    }
    // `dispatcher` now holds the old one, destroyed here outside the lock.
}

void HTTPServer::StopAccepting()
{
    // Both flags are set before the wake-up, so the pass it causes already sees them.
    m_stop_accepting = true;
    *m_disconnect_idle = true;
    m_wake->Wake();
}

void HTTPServer::StopSocketsThreads()
{
    // The interrupt comes first: a thread woken before it was set could go back into another wait.
    m_interrupt.trigger();
    m_wake->Wake();
    // The check makes the call harmless when the thread was never started or has already been
    // joined.
    if (m_thread.joinable()) m_thread.join();
}

// Touches m_clients without a lock, hence only once the sockets thread has been joined.
void HTTPServer::ClearConnectedClients()
{
    if (m_clients.empty()) return;
    LogAtWarning("Force-disconnecting %d HTTP client(s) that did not disconnect gracefully",
                 m_clients.size());
    m_client_count -= m_clients.size();
    m_clients.clear();
}

// With an empty allow list every address is refused.
bool HTTPServer::ClientAllowed(const CNetAddr& addr) const
{
    if (!addr.IsValid()) return false;
    return std::any_of(m_allow_list.begin(), m_allow_list.end(),
                       [&](const CSubNet& subnet) { return subnet.ContainsAddress(addr); });
}

void HTTPServer::RunSocketLoop()
{
    while (!m_interrupt) {
        Sock::EventsPerSock events;
        ClientSocks clients;
        CollectWaitSockets(events, clients);
        if (!m_wake->WaitReady(HTTP_SOCKET_WAIT, events)) {
            // Nothing is known to be ready; the pass still parses what is
            // buffered and drops what is due.
            for (auto& [sock, ev] : events)
                ev.ready = 0;
            // Keeps the loop from spinning if the wait fails immediately, yet ends early when the
            // interrupt is triggered.
            m_interrupt.wait_for(HTTP_SOCKET_WAIT);
        }
        // The event is cleared before the clients are served, so a wake-up that arrives during
        // this pass remains signalled for the next wait. The lookup cannot fail, as
        // CollectWaitSockets always adds m_wake.
        if (events.at(m_wake).ready & Sock::EV_RECV) m_wake->Clear();
        ServeReadyClients(events, clients);
        AcceptPendingConnections(events);
        DisconnectClients();
    }
}

void HTTPServer::CollectWaitSockets(Sock::EventsPerSock& events, ClientSocks& clients)
{
    // The wake-up event is always watched, so the wait set is never empty.
    events.emplace(m_wake, Sock::Events{Sock::EV_RECV});
    // Listeners are left out while the server is full, because a connection waiting in their queue
    // would end every wait at once.
    const bool listen{!m_stop_accepting && std::chrono::steady_clock::now() >= m_accept_paused_until &&
                      m_client_count < static_cast<size_t>(m_max_connections)};
    if (listen) {
        for (const auto& sock : m_listen_socks)
            events.emplace(sock, Sock::Events{Sock::EV_RECV});
    }
    for (const auto& client : m_clients) {
        std::shared_ptr<const Sock> sock{client->GetSock()};
        const Sock::Event wanted{client->WantedEvents()};
        if (wanted != 0) events.emplace(sock, Sock::Events{wanted});
        // Entered even when the client wants no event, so that ServeReadyClients still looks for a
        // request among its buffered bytes.
        clients.emplace(std::move(sock), client);
    }
}

void HTTPServer::ServeReadyClients(const Sock::EventsPerSock& events, const ClientSocks& clients)
{
    for (const auto& [sock, client] : clients) {
        if (m_interrupt) return;
        const auto it{events.find(sock)};
        const Sock::Event occurred{it == events.end() ? Sock::Event{0} : it->second.ready};
        // An error also leads to a read, so that Receive comes across the failure.
        bool read{(occurred & (Sock::EV_RECV | Sock::EV_ERR)) != 0};
        if (occurred & Sock::EV_SEND) {
            // After a false result EV_RECV alone no longer causes a read in this pass; EV_ERR
            // still does.
            if (!client->MaybeSendBytesFromBuffer()) read = (occurred & Sock::EV_ERR) != 0;
        }
        if (read) client->Receive();
        // Tried whether or not anything arrived, since an earlier read may have buffered a further
        // request. A client gets at most one request dispatched per pass.
        if (std::unique_ptr<HTTPRequest> req{HTTPRemoteClient::TryReadRequest(client)}) {
            LockGuard lock{m_dispatch_mutex};
            // Runs on the sockets thread with the mutex held, so a slow dispatcher delays every
            // connection.
            m_request_dispatcher(std::move(req));
        }
    }
}

void HTTPServer::AcceptPendingConnections(const Sock::EventsPerSock& events)
{
    // Checked again because the flag may have been set during the wait, after the listeners were
    // added.
    if (m_stop_accepting) return;
    for (const auto& listen_sock : m_listen_socks) {
        if (m_interrupt) return;
        const auto it{events.find(listen_sock)};
        if (it == events.end() || !(it->second.ready & Sock::EV_RECV)) continue;
        // Takes connections until the limit is reached or AcceptConnection returns null. Whatever
        // is still queued keeps the listener readable for a later pass.
        while (m_client_count < static_cast<size_t>(m_max_connections)) {
            CService addr;
            std::unique_ptr<Sock> sock{AcceptConnection(*listen_sock, addr)};
            if (!sock) break;
            NewSockAccepted(std::move(sock), addr);
        }
    }
}

std::unique_ptr<Sock> HTTPServer::AcceptConnection(const Sock& listen_sock, CService& addr)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    std::unique_ptr<Sock> sock{listen_sock.Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        const int err{compat::LastSocketError()};
        if (compat::IsResourceExhaustedError(err)) {
            // The connection stays queued and the listener stays readable:
            // rest the listeners for one wait instead of spinning on them.
            m_accept_paused_until = std::chrono::steady_clock::now() + HTTP_SOCKET_WAIT;
        }
        if (!IsTransientSocketError(err)) {
            LogAtDebug(KzLog::HTTP, "Cannot accept new connection: %s", SocketErrorText(err));
        }
        return nullptr;
    }
    // Not an early exit: control goes on to ClientAllowed, which refuses an invalid address.
    if (!addr.AssignFromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) {
        LogAtDebug(KzLog::HTTP, "Unknown socket family");
    }
    // Refusal returns null, and the local pointer closes the accepted socket on the way out.
    if (ClientAllowed(addr)) return sock;
    LogAtDebug(KzLog::HTTP, "Connection from %s rejected: Client network is not allowed HTTP access\n",
               addr.FormatAddressPort());
    return nullptr;
}

void HTTPServer::NewSockAccepted(std::unique_ptr<Sock> sock, const CService& addr)
{
    const std::string origin{addr.FormatAddressPort()};
    // A select-based wait cannot hold descriptors at or above FD_SETSIZE, so such a socket could
    // not be watched.
    if (!sock->IsSelectable()) {
        LogAtDebug(KzLog::HTTP, "connection from %s dropped: non-selectable socket", origin);
        return;
    }
    const int one{1};
    // Turns off Nagle's algorithm, so a small reply is not held back until earlier data is
    // acknowledged. Failure costs only latency.
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == SOCKET_ERROR) {
        LogAtDebug(KzLog::HTTP, "connection from %s: unable to set TCP_NODELAY, continuing anyway", origin);
    }
    const uint64_t id{m_next_client_id++};
    auto conn{std::make_shared<ConnectionSock>(std::move(*sock))};
    // The wake-up event and the idle flag are shared, so they stay valid for a client that
    // outlives the server object.
    m_clients.push_back(std::make_shared<HTTPRemoteClient>(id, addr, std::move(conn), m_wake, m_disconnect_idle));
    ++m_client_count;
    LogAtDebug(KzLog::HTTP, "HTTP Connection accepted from %s (id=%llu)", origin,
               static_cast<unsigned long long>(id));
}

void HTTPServer::DisconnectClients()
{
    // A steady clock keeps idle times independent of changes to the system time; whole seconds
    // match the unit of m_idle_timeout.
    const int64_t now{
        std::chrono::duration_cast<std::chrono::seconds>(MockableSteadyClock::now().time_since_epoch())
            .count()};
    // Erasing gives up only the server's reference. The `clients` map of the current pass still
    // holds the client, so it is destroyed at the earliest when that pass ends.
    const size_t removed{std::erase_if(m_clients, [&](const std::shared_ptr<HTTPRemoteClient>& client) {
        return client->MaybeDisconnect(now, m_idle_timeout, *m_disconnect_idle);
    })};
    // The atomic count follows the list, because other threads may read ClientCount but not
    // m_clients.
    m_client_count -= removed;
}
