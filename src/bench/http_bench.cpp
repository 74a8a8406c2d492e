// Keep-alive POST requests per second through the node's HTTP server, at 1,
// 4 and 16 connections and with 8 requests pipelined on one connection,
// side by side with a minimal single-threaded epoll server written here that
// answers the same requests with a reply of the same shape.
#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <node/http/httpserver.h>
#include <util/names/chaintype.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Measures HTTP echo throughput over loopback TCP for two servers driven by the same client code.
// A benchmark starts a NodeServer or an EpollServer on a port chosen by the kernel, then
// RunClients opens the connections and runs one thread per connection in the timed loop. Clients
// send copies of one prebuilt request and check that the replies return its body. Client and
// server share BODY_SIZE through that request, and the client relies on it to find where a reply
// ends.
constexpr size_t BODY_SIZE{64};
constexpr int REQUESTS_PER_CONNECTION{400};
constexpr int PIPELINE_DEPTH{8};

const std::string BODY(BODY_SIZE, 'q');
// Has no Connection header, since HTTP/1.1 keeps connections open by default. It is built from
// BODY, which must therefore be defined above it. The head is 53 bytes, so a request is 53 + 4 +
// 64 = 121 bytes.
const std::string REQUEST{"POST /bench HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                          std::to_string(BODY_SIZE) + "\r\n\r\n" + BODY};

// The port in sin stays zero, which makes the kernel choose a free one; getsockname reads the
// choice back into port. The socket is non-blocking because EpollServer::Accept calls accept4
// until nothing is waiting. Throws if a step fails.
int ListenLoopback(uint16_t& port)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(sin)};
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        throw std::runtime_error("cannot listen");
    }
    port = ntohs(sin.sin_port);
    return fd;
}

// Opens a listening socket just to learn a port number, then closes it so that the HTTP server,
// which is given a number and not a socket, can bind that port itself.
uint16_t FreePort()
{
    uint16_t port;
    close(ListenLoopback(port));
    return port;
}

/** The anchor: one thread, epoll, requests parsed just enough to frame them. */
class EpollServer
{
public:
    EpollServer() : m_listen{ListenLoopback(m_port)}, m_epoll{epoll_create1(EPOLL_CLOEXEC)}
    {
        Watch(m_listen, EPOLLIN);
        // Started last, when the listening socket is already watched and the members that Run uses
        // are initialized.
        m_thread = std::thread{[this] { Run(); }};
    }
    ~EpollServer()
    {
        m_stop = true;
        // m_conns has no lock and belongs to the server thread while it runs, so the join must
        // come before the loop that closes the connections.
        m_thread.join();
        for (const auto& [fd, conn] : m_conns)
            close(fd);
        close(m_epoll);
        close(m_listen);
    }
    uint16_t Port() const { return m_port; }

private:
    struct Conn
    {
        // Bytes received but not yet parsed; may hold part of a request or several.
        std::string in;
        // Reply bytes the socket has not accepted yet.
        std::string out;
    };
    // Must be declared before m_listen: ListenLoopback writes the port here while m_listen is
    // initialized, and a later declaration would reset it to zero.
    uint16_t m_port{0};
    int m_listen;
    int m_epoll;
    std::map<int, Conn> m_conns;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    void Watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(m_epoll, op, fd, &ev);
    }
    void Run()
    {
        epoll_event events[64];
        while (!m_stop) {
            // The 50 ms timeout bounds how long an idle server takes to notice m_stop.
            const int n{epoll_wait(m_epoll, events, 64, 50)};
            for (int i{0}; i < n; ++i) {
                const int fd{events[i].data.fd};
                if (fd == m_listen) {
                    Accept();
                } else {
                    Serve(fd);
                }
            }
        }
    }
    void Accept()
    {
        while (true) {
            const int fd{accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
            // Ends the loop once no connection is waiting, as the listening socket does not block.
            if (fd < 0) return;
            const int one{1};
            // Turns off Nagle's algorithm, so small replies are not held back until earlier data
            // is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            m_conns[fd];
            Watch(fd, EPOLLIN);
        }
    }
    void Serve(int fd)
    {
        // The reference stays valid while other connections come and go, because std::map does not
        // move its elements.
        Conn& conn{m_conns[fd]};
        char buf[65536];
        while (true) {
            const ssize_t got{recv(fd, buf, sizeof(buf), 0)};
            if (got > 0) {
                conn.in.append(buf, static_cast<size_t>(got));
                continue;
            }
            // Zero means the peer closed; EAGAIN only means the socket is drained. After the erase
            // conn no longer refers to anything, so the function has to return.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(fd);
                m_conns.erase(fd);
                return;
            }
            break;
        }
        while (true) {
            const size_t head_end{conn.in.find("\r\n\r\n")};
            if (head_end == std::string::npos) break;
            const size_t length_at{conn.in.find("Content-Length: ")};
            // If the header is absent, length_at is npos, which is never below head_end, and the
            // length is 0. For REQUEST length_at is 35 and head_end is 53, and stoul reads 64 and
            // stops at the line end.
            const size_t length{length_at < head_end ? std::stoul(conn.in.substr(length_at + 16)) : 0};
            // An incomplete body stays in the buffer until a later event brings the rest.
            if (conn.in.size() < head_end + 4 + length) break;
            const std::string body{conn.in.substr(head_end + 4, length)};
            // Removes exactly one request, so the next round starts at the following pipelined
            // one.
            conn.in.erase(0, head_end + 4 + length);
            // Replies collect in out, so a batch that arrived together goes back in one send.
            conn.out += "HTTP/1.1 200 OK\r\nDate: Sun, 27 Dec 2026 00:00:00 GMT\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n" + body;
        }
        if (!conn.out.empty()) {
            const ssize_t sent{send(fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL)};
            if (sent > 0) conn.out.erase(0, static_cast<size_t>(sent));
        }
        // Asks for EPOLLOUT only while output is left over. With level-triggered epoll a writable
        // socket would otherwise wake the loop constantly.
        Watch(fd, conn.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    }
};

/** The node's server with an echo handler, on a free loopback port. */
class NodeServer
{
public:
    NodeServer() : m_port{FreePort()}
    {
        for (const char* name : {"-rpcport", "-rpcthreads", "-rpcworkqueue", "-rpcmaxconnections"}) {
            // The options have to be registered before ParseCommandLine sees them.
            m_args.AddArg(std::string{name} + "=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        const std::string port{"-rpcport=" + std::to_string(m_port)};
        // Holds five entries, the count passed to ParseCommandLine; the first is the program name.
        // The limit of 64 connections leaves room for the largest run, which uses 16.
        const char* argv[]{"bench", port.c_str(), "-rpcthreads=16", "-rpcworkqueue=256",
                           "-rpcmaxconnections=64"};
        std::string error;
        if (!m_args.ParseCommandLine(5, argv, error)) throw std::runtime_error(error);
        SelectBaseChainParams(ChainType::Regtest);
        if (!InitHTTPServer(m_args,
                            [](const bilingual_str& m) { throw std::runtime_error(m.untranslated); })) {
            throw std::runtime_error("cannot start the HTTP server");
        }
        // Registered before the server starts, so the path is known when the first request
        // arrives.
        RegisterHTTPHandler("/bench", true, [](HTTPRequest* req, const std::string&) {
            req->SendReply(HTTP_OK, req->GetBody());
        });
        StartHTTPServer();
    }
    ~NodeServer()
    {
        // Shutdown goes in this order, and the handler is removed only after the server was
        // stopped.
        InterruptHTTPServer();
        StopHTTPServer();
        UnregisterHTTPHandler("/bench", true);
    }
    uint16_t Port() const { return m_port; }

private:
    uint16_t m_port;
    ArgsManager m_args;
};

/** A blocking client connection that sends requests and reads replies. */
class BenchClient
{
public:
    explicit BenchClient(uint16_t port) : m_fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        const int one{1};
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0)
            throw std::runtime_error("connect");
    }
    ~BenchClient() { close(m_fd); }

    void SendRequests(int count)
    {
        // Joining the requests first lets a pipelined batch leave in as few sends as the socket
        // allows; the loop below continues after a partial send.
        std::string batch;
        for (int i{0}; i < count; ++i)
            batch += REQUEST;
        for (size_t off{0}; off < batch.size();) {
            const ssize_t sent{send(m_fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL)};
            if (sent <= 0) throw std::runtime_error("send");
            off += static_cast<size_t>(sent);
        }
    }
    /** Reads one reply and checks that it echoes the body. */
    void ReadReply()
    {
        while (true) {
            // The buffer is checked before recv: an earlier read may already have brought this
            // reply, and waiting for more data could then block for good.
            const size_t head_end{m_in.find("\r\n\r\n")};
            if (head_end != std::string::npos && m_in.size() >= head_end + 4 + BODY_SIZE) {
                if (m_in.compare(head_end + 4, BODY_SIZE, BODY) != 0) throw std::runtime_error("bad reply");
                // Keeps what follows this reply, which is the start of the next one when
                // pipelining.
                m_in.erase(0, head_end + 4 + BODY_SIZE);
                return;
            }
            char buf[16384];
            const ssize_t got{recv(m_fd, buf, sizeof(buf), 0)};
            if (got <= 0) throw std::runtime_error("recv");
            m_in.append(buf, static_cast<size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_in;
};

/** Requests per second over `connections` keep-alive connections, each
 *  sending `depth` requests before reading their replies. */
void RunClients(benchmark::State& state, uint16_t port, int connections, int depth)
{
    std::vector<std::unique_ptr<BenchClient>> clients;
    // Connections are opened once, outside the timed loop, and reused by all iterations.
    for (int i{0}; i < connections; ++i)
        clients.push_back(std::make_unique<BenchClient>(port));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (auto& client : clients) {
            threads.emplace_back([&client, depth] {
                // depth should divide REQUESTS_PER_CONNECTION, or more requests are sent than are
                // counted below. A depth of 8 gives 50 rounds of 8.
                for (int i{0}; i < REQUESTS_PER_CONNECTION; i += depth) {
                    client->SendRequests(depth);
                    for (int j{0}; j < depth; ++j)
                        client->ReadReply();
                }
            });
        }
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * connections * REQUESTS_PER_CONNECTION);
}

void HttpNodeServerKeepAlive(benchmark::State& state)
{
    // The clients live inside RunClients, so their connections are closed before the server is
    // destroyed.
    NodeServer server;
    RunClients(state, server.Port(), static_cast<int>(state.range(0)), 1);
}

void HttpEpollAnchorKeepAlive(benchmark::State& state)
{
    EpollServer server;
    RunClients(state, server.Port(), static_cast<int>(state.range(0)), 1);
}

void HttpNodeServerPipelined(benchmark::State& state)
{
    NodeServer server;
    RunClients(state, server.Port(), 1, PIPELINE_DEPTH);
}

void HttpEpollAnchorPipelined(benchmark::State& state)
{
    EpollServer server;
    RunClients(state, server.Port(), 1, PIPELINE_DEPTH);
}

} // namespace

// The work happens on other threads, so rates are taken from wall time and not from the CPU time
// of the benchmark thread.
BENCHMARK(HttpNodeServerKeepAlive)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HttpEpollAnchorKeepAlive)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HttpNodeServerPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HttpEpollAnchorPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);
