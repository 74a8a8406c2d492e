// The HTTP server's sockets: listening, accepting, and the one "http" thread
// that waits on every socket, writes pending replies, reads and parses
// requests, hands complete ones to the dispatcher and drops finished, broken
// and idle connections.
#ifndef ZARNOCK_NODE_HTTP_SERVER_H
#define ZARNOCK_NODE_HTTP_SERVER_H

#include <common/net/netaddress.h>
#include <common/net/subnet.h>
#include <node/http/client.h>
#include <node/http/request.h>
#include <node/http/socket_helpers.h>
#include <node/net/sock.h>
#include <util/base/expected.h>
#include <util/threads/sync.h>
#include <util/threads/threadinterrupt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

/** The longest wait of one pass of the sockets loop. */
inline constexpr std::chrono::milliseconds HTTP_SOCKET_WAIT{50};
inline constexpr int64_t DEFAULT_HTTP_SERVER_TIMEOUT{30};
inline constexpr int DEFAULT_HTTP_MAX_CONNECTIONS{16};

class HTTPServer
{
public:
    /** Receives every complete request on the sockets thread. */
    using RequestDispatcher = std::function<void(std::unique_ptr<HTTPRequest>)>;

    /** Throws std::runtime_error when the wake-up event cannot be made. */
    explicit HTTPServer(RequestDispatcher dispatcher);
    /** The sockets thread must have been joined (assertion). */
    virtual ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Set before StartSocketsThreads.
    void SetIdleTimeout(int64_t seconds) { m_idle_timeout = seconds; }
    void SetMaxConnections(int max_connections) { m_max_connections = max_connections; }
    void SetAllowList(std::vector<CSubNet> allow_list) { m_allow_list = std::move(allow_list); }
    const std::vector<CSubNet>& AllowList() const { return m_allow_list; }

    /** Binds a non-blocking listening socket to the address; the error text
     *  on failure (the socket is then closed). */
    util::Expected<void, std::string> BindAndStartListening(const CService& addr);
    /** The local addresses of the listening sockets (the bound port when 0
     *  was asked for). Not while the sockets thread runs. */
    std::vector<CService> ListenAddresses() const;

    /** Starts the "http" thread; it must not be running. */
    void StartSocketsThreads();
    /** Replaces the dispatcher; a request is dispatched wholly by the old
     *  or wholly by the new one. The old one is destroyed after the swap. */
    void SetRequestDispatcher(RequestDispatcher dispatcher);
    /** Shutdown: accept nothing more, drop every connection not in an
     *  exchange. */
    void StopAccepting();
    size_t ClientCount() const { return m_client_count.load(); }
    /** Ends the sockets thread and joins it. */
    void StopSocketsThreads();
    /** After the thread has ended: drops what clients remain. */
    void ClearConnectedClients();
    /** Closes every listening socket. */
    void CloseListeners() { m_listen_socks.clear(); }

    /** Valid and inside one subnet of the allow list. */
    bool ClientAllowed(const CNetAddr& addr) const;

private:
    using ClientSocks = std::unordered_map<std::shared_ptr<const Sock>, std::shared_ptr<HTTPRemoteClient>,
                                           Sock::HashSharedPtrSock, Sock::EqualSharedPtrSock>;

    std::vector<std::shared_ptr<const Sock>> m_listen_socks;
    std::atomic<uint64_t> m_next_client_id{0};
    std::vector<std::shared_ptr<HTTPRemoteClient>> m_clients;
    std::atomic<bool> m_stop_accepting{false};
    /** Set at StopAccepting: every connection goes once its exchange ends;
     *  shared with the clients, whose replies then always wake the thread. */
    const std::shared_ptr<std::atomic<bool>> m_disconnect_idle{std::make_shared<std::atomic<bool>>(false)};
    std::atomic<size_t> m_client_count{0};
    CThreadInterrupt m_interrupt;
    std::thread m_thread;
    Mutex m_dispatch_mutex;
    RequestDispatcher m_request_dispatcher GUARDED_BY(m_dispatch_mutex);
    int64_t m_idle_timeout{DEFAULT_HTTP_SERVER_TIMEOUT};
    std::vector<CSubNet> m_allow_list;
    int m_max_connections{DEFAULT_HTTP_MAX_CONNECTIONS};
    /** Signalled by replies queued off the sockets thread, and at stop. */
    const std::shared_ptr<const WakeEventSock> m_wake;
    /** While the process is out of descriptors, the listeners rest until
     *  then instead of waking every pass (sockets thread only). */
    std::chrono::steady_clock::time_point m_accept_paused_until{};

    void RunSocketLoop();
    void CollectWaitSockets(Sock::EventsPerSock& events, ClientSocks& clients);
    void ServeReadyClients(const Sock::EventsPerSock& events, const ClientSocks& clients);
    void AcceptPendingConnections(const Sock::EventsPerSock& events);
    void DisconnectClients();
    std::unique_ptr<Sock> AcceptConnection(const Sock& listen_sock, CService& addr);
    void NewSockAccepted(std::unique_ptr<Sock> sock, const CService& addr);
};

#endif // ZARNOCK_NODE_HTTP_SERVER_H
