// The HTTP side of the whole-server benchmarks: a free loopback port, the
// server options the benchmarks run with (16 workers, a login for the
// JSON-RPC endpoint), the once-per-process end of the RPC warm-up, the
// HTTP server with the JSON-RPC endpoint and the REST handlers over one
// node context, and a keep-alive client connection that sends a request
// and reads one 200 reply by its Content-Length.
#ifndef ZARNOCK_BENCH_BENCH_HTTP_H
#define ZARNOCK_BENCH_BENCH_HTTP_H

#include <bench/bench_rpc.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <node/http/httpserver.h>
#include <node/interfaces/node_context.h>
#include <node/rest/rest.h>
#include <node/rpc/httprpc.h>
#include <node/rpc/server.h>
#include <util/names/chaintype.h>
#include <util/strings/strencodings.h>
#include <util/strings/translation.h>

#include <any>
#include <arpa/inet.h>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench_http {

inline constexpr const char* USER{"bench"};
inline constexpr const char* PASSWORD{"benchpass"};

inline uint16_t FreePort()
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(sin)};
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        throw std::runtime_error("no port");
    }
    close(fd);
    return ntohs(sin.sin_port);
}

/** Puts the server options into gArgs: `port`, 16 worker threads, a queue
 *  of 256, 64 connections and the benchmark login. Before InitHTTPServer. */
inline void SetServerArgs(uint16_t port)
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name :
             {"-rpcport", "-rpcthreads", "-rpcworkqueue", "-rpcmaxconnections", "-rpcuser", "-rpcpassword"}) {
            gArgs.AddArg(std::string{name} + "=<v>", "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
        }
    });
    const std::string port_arg{"-rpcport=" + std::to_string(port)};
    const std::string user_arg{std::string{"-rpcuser="} + USER};
    const std::string password_arg{std::string{"-rpcpassword="} + PASSWORD};
    const char* argv[]{
        "bench",          port_arg.c_str(),    "-rpcthreads=16", "-rpcworkqueue=256", "-rpcmaxconnections=64",
        user_arg.c_str(), password_arg.c_str()};
    std::string error;
    if (!gArgs.ParseCommandLine(7, argv, error)) throw std::runtime_error(error);
    SelectBaseChainParams(ChainType::Regtest);
}

/** The command table registered and the warm-up over, once per process:
 *  the warm-up may end only once. */
inline void FinishRpcWarmup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        StartBenchRpc();
        SetRPCWarmupFinished();
    });
}

/** The HTTP server on a free port with the JSON-RPC endpoint and the REST
 *  handlers over `context`, for the life of one benchmark run. Benchmarks
 *  serve different nodes on the same prefixes, so each server registers
 *  its handlers and removes them again. */
class Server
{
public:
    explicit Server(node::NodeContext& context) : m_port{FreePort()}
    {
        SetServerArgs(m_port);
        if (!InitHTTPServer(gArgs,
                            [](const bilingual_str& m) { throw std::runtime_error(m.untranslated); })) {
            throw std::runtime_error("cannot start the HTTP server");
        }
        FinishRpcWarmup();
        if (!StartHTTPRPC(std::any{&context})) throw std::runtime_error("cannot start the endpoint");
        StartREST(std::any{&context});
        StartHTTPServer();
    }
    ~Server()
    {
        InterruptHTTPServer();
        StopHTTPServer();
        UnregisterRESTHandlers();
        StopHTTPRPC();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    uint16_t Port() const { return m_port; }

private:
    uint16_t m_port;
};

/** A POST of `body` to `path` with the benchmark login. */
inline std::string PostRequest(const std::string& path, const std::string& body)
{
    const std::string credentials{std::string{USER} + ":" + PASSWORD};
    return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic " +
           Base64Encode(
               std::span{reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size()}) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/** A GET of `path` without a login, as REST clients send it. */
inline std::string GetRequest(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

/** A JSON-RPC call body. */
inline std::string RpcBody(const std::string& method, const std::string& params = "[]")
{
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})";
}

class Connection
{
public:
    explicit Connection(uint16_t port) : m_fd{socket(AF_INET, SOCK_STREAM, 0)}
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one{1};
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }
    ~Connection() { close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /** Sends the request and reads one 200 reply by its Content-Length;
     *  returns the body's length. */
    size_t Exchange(const std::string& request)
    {
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("send");
        }
        size_t head_end;
        while ((head_end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            Fill();
        if (m_buffer.compare(0, 12, "HTTP/1.1 200") != 0)
            throw std::runtime_error("status " + m_buffer.substr(0, 12));
        const size_t at{m_buffer.find("Content-Length: ")};
        if (at == std::string::npos || at > head_end) throw std::runtime_error("no Content-Length");
        const size_t length{std::stoul(m_buffer.substr(at + 16, 20))};
        while (m_buffer.size() < head_end + 4 + length)
            Fill();
        m_buffer.erase(0, head_end + 4 + length);
        return length;
    }

private:
    int m_fd;
    std::string m_buffer;
    std::vector<char> m_chunk = std::vector<char>(1 << 18);

    void Fill()
    {
        const ssize_t got{recv(m_fd, m_chunk.data(), m_chunk.size(), 0)};
        if (got <= 0) throw std::runtime_error("connection closed");
        m_buffer.append(m_chunk.data(), static_cast<size_t>(got));
    }
};

} // namespace bench_http

#endif // ZARNOCK_BENCH_BENCH_HTTP_H
