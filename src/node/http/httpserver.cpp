/*
 * Owns the process's HTTP server and drives its life, from reading options and binding sockets to
 * draining connections at shutdown. The expected order is InitHTTPServer, StartHTTPServer,
 * InterruptHTTPServer, StopHTTPServer. Starting needs the server that init creates, whereas
 * interrupting and stopping also work when there is none. Parsed requests leave the server through
 * a dispatcher callback, which leads to the worker pool at first and to a plain refusal once
 * interrupted.
 */
#include <node/http/httpserver.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/net/lookup.h>
#include <common/options/args.h>
#include <common/script/quoted_input.h>
#include <common/texts/messages.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>

#include <climits>
#include <memory>
#include <optional>
#include <thread>

namespace {

// Null until InitHTTPServer runs. Stopping does not reset it, so a pointer from GetHTTPServer
// outlives the stop, but a second init would replace the object.
std::unique_ptr<HTTPServer> g_http_server;
/** Worker threads for StartHTTPServer, read and checked at init. */
int g_http_threads{DEFAULT_HTTP_THREADS};

// Turns the server's sole ownership into shared ownership, which the dispatch needs because the
// queued task keeps its own reference to the request.
void DispatchToWorker(std::unique_ptr<HTTPRequest> req) { MaybeDispatchRequestToWorker(std::move(req)); }

/** An int option that is at least 1 (smaller values become 1) and fits an
 *  int; a larger value is reported instead of being cut down. */
std::optional<int> ReadCountOption(const ArgsManager& args, const std::string& name, int def,
                                   const InitErrorFn& report_init_error)
{
    // Held in 64 bits so that the range is tested before the cast: 3000000000 is reported and
    // yields nullopt, while 0 and -5 become 1.
    const int64_t value{args.GetInt64Option(name, def)};
    if (value > INT_MAX) {
        report_init_error(BilingualFromText(tinyformat::FormatToString(
            "Invalid value for %s: %s (at most %d)", name,
            QuoteWord(args.GetStringOption(name, ""), InputQuotes::Bare), INT_MAX)));
        return std::nullopt;
    }
    return static_cast<int>(std::max<int64_t>(value, 1));
}

/** -rpcport, by default the network's RPC port; 1 to 65535. */
std::optional<uint16_t> ReadRPCPort(const ArgsManager& args, const InitErrorFn& report_init_error)
{
    // Tested before narrowing, because a cast to 16 bits would turn 65537 into port 1.
    const int64_t port{args.GetInt64Option("-rpcport", GetBaseChainParams().rpc_port)};
    if (port < 1 || port > 65535) {
        report_init_error(InvalidPortOptionErrorMessage("-rpcport", args.GetStringOption("-rpcport", "")));
        return std::nullopt;
    }
    return static_cast<uint16_t>(port);
}

} // namespace

HTTPServer* GetHTTPServer() { return g_http_server.get(); }

// Builds the whole list before handing it over, so one invalid -rpcallowip entry fails the init
// and leaves the server's list untouched. The loopback entries go in whatever the option says.
bool InitHTTPAllowList(HTTPServer& server, const ArgsManager& args, const InitErrorFn& report_init_error)
{
    std::vector<CSubNet> allow_list;
    if (const auto v4{ResolveHostAddress("127.0.0.1", false)}) allow_list.emplace_back(*v4, uint8_t{8});
    if (const auto v6{ResolveHostAddress("::1", false)}) allow_list.emplace_back(*v6);
    for (const std::string& text : args.GetStringOptionList("-rpcallowip")) {
        const CSubNet subnet{ParseSubnet(text)};
        if (!subnet.IsValid()) {
            report_init_error(BilingualFromText(tinyformat::FormatToString(
                "Invalid -rpcallowip subnet specification: %s. Valid values are a single IP (e.g. 1.2.3.4), "
                "a "
                "network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 "
                "(0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.",
                text)));
            return false;
        }
        allow_list.push_back(subnet);
    }
    std::string texts;
    for (const CSubNet& subnet : allow_list)
        texts += subnet.FormatSubnet() + " ";
    LogAtDebug(KzLog::HTTP, "Allowing HTTP connections from: %s\n", texts);
    server.SetAllowList(std::move(allow_list));
    return true;
}

// The -rpcbind endpoints are used only when -rpcallowip is given as well; in the other cases the
// result is loopback on both families, with a warning if just one of the two options was set. An
// empty result means a malformed -rpcbind entry, which makes InitHTTPServer fail because nothing
// gets bound.
std::vector<std::pair<std::string, uint16_t>> GetBindAddresses(const ArgsManager& args, uint16_t port)
{
    const std::vector<std::string> allow_ips{args.GetStringOptionList("-rpcallowip")};
    const std::vector<std::string> binds{args.GetStringOptionList("-rpcbind")};
    std::vector<std::pair<std::string, uint16_t>> endpoints;
    if (!allow_ips.empty() && !binds.empty()) {
        for (const std::string& bind : binds) {
            // Reset for each entry, so that a port named by one -rpcbind value cannot carry over
            // to the next.
            uint16_t bind_port{port};
            std::string host;
            if (!ParseHostPort(bind, bind_port, host)) {
                LogAtError("%s\n", InvalidHostPortErrorMessage("-rpcbind", bind).untranslated);
                return {};
            }
            endpoints.emplace_back(host, bind_port);
        }
        return endpoints;
    }
    endpoints.emplace_back("::1", port);
    endpoints.emplace_back("127.0.0.1", port);
    if (!allow_ips.empty()) {
        LogAtWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense");
    }
    if (!binds.empty()) {
        LogAtWarning("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow "
                     "everyone to connect");
    }
    return endpoints;
}

// Fails on a rejected option or when no endpoint at all could be bound; one bound endpoint is
// enough. The server object stays allocated after a failure.
bool InitHTTPServer(const ArgsManager& args, const InitErrorFn& report_init_error)
{
    g_http_server = std::make_unique<HTTPServer>(DispatchToWorker);
    HTTPServer& server{*g_http_server};
    if (!InitHTTPAllowList(server, args, report_init_error)) return false;

    server.SetIdleTimeout(args.GetInt64Option("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT));
    const auto max_connections{
        ReadCountOption(args, "-rpcmaxconnections", DEFAULT_HTTP_MAX_CONNECTIONS, report_init_error)};
    const auto threads{ReadCountOption(args, "-rpcthreads", DEFAULT_HTTP_THREADS, report_init_error)};
    // Both counts are read before either is tested, so two bad values are both reported. The port
    // is read only if both are good, and an empty `port` therefore stands for a failure of any of
    // the three options.
    const auto port{max_connections && threads ? ReadRPCPort(args, report_init_error) : std::nullopt};
    if (!port) return false;
    server.SetMaxConnections(*max_connections);
    g_http_threads = *threads;

    bool bound{false};
    for (const auto& [host, endpoint_port] : GetBindAddresses(args, *port)) {
        LogAtInfo("Binding RPC on address %s port %i", host, endpoint_port);
        const std::optional<CService> addr{ResolveServiceAddress(host, endpoint_port, false)};
        if (!addr) {
            LogAtWarning("Could not bind RPC on address %s port %i: Address lookup failed.", host,
                         endpoint_port);
            continue;
        }
        if (addr->IsAnyAddress()) {
            LogAtWarning(
                "The RPC server is not safe to expose to untrusted networks such as the public internet");
        }
        const auto result{server.BindAndStartListening(*addr)};
        if (!result) {
            LogAtWarning("Binding RPC on address %s failed: %s", addr->FormatAddressPort(), result.error());
            continue;
        }
        bound = true;
    }
    if (!bound) {
        LogAtError("Unable to bind any endpoint for RPC server");
        return false;
    }
    LogAtDebug(KzLog::HTTP, "Initialized HTTP server");
    const int work_queue{std::max(args.GetIntOption<int>("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), 1)};
    // Set before StartHTTPServer launches the sockets threads, so the limit already holds for the
    // first request.
    SetHTTPWorkQueueLimit(work_queue);
    LogAtDebug(KzLog::HTTP, "set work queue of depth %d\n", work_queue);
    return true;
}

void StartHTTPServer()
{
    LogAtInfo("Starting HTTP server with %d worker threads", g_http_threads);
    // The workers start first, since a request can be dispatched as soon as the sockets threads
    // run and then needs a pool that takes tasks.
    HTTPWorkerPool().Start(g_http_threads);
    g_http_server->StartSocketsThreads();
}

void InterruptHTTPServer()
{
    LogAtDebug(KzLog::HTTP, "Interrupting HTTP server");
    // Swapped before the pool is interrupted, so that new requests get their 503 without being
    // offered to it.
    if (g_http_server) g_http_server->SetRequestDispatcher(RejectRequest);
    HTTPWorkerPool().Interrupt();
}

void StopHTTPServer()
{
    LogAtDebug(KzLog::HTTP, "Stopping HTTP server");
    LogAtDebug(KzLog::HTTP, "Waiting for HTTP worker threads to exit\n");
    // The pool stops while the sockets threads still run, so replies from the last handlers can be
    // written out during the wait below.
    HTTPWorkerPool().Stop();
    if (g_http_server) {
        HTTPServer& server{*g_http_server};
        // Comes before the wait, because newly accepted connections could otherwise keep the
        // client count from reaching zero.
        server.StopAccepting();
        LogAtDebug(KzLog::HTTP, "Waiting for HTTP clients to disconnect gracefully");
        // The steady clock: a frozen mock time must not hold the stop.
        const auto deadline{std::chrono::steady_clock::now() + HTTP_STOP_CLIENT_WAIT};
        // Polls the count at intervals of HTTP_SOCKET_WAIT. The deadline bounds the wait, as a
        // peer that does not read its reply could otherwise hold up the shutdown.
        while (server.ClientCount() != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                LogAtWarning(
                    "Timeout waiting for HTTP clients to disconnect gracefully, continuing shutdown");
                break;
            }
            std::this_thread::sleep_for(HTTP_SOCKET_WAIT);
        }
        // The sockets threads are stopped before the remaining clients and the listeners they work
        // on are released.
        server.StopSocketsThreads();
        server.ClearConnectedClients();
        server.CloseListeners();
    }
    LogAtDebug(KzLog::HTTP, "Stopped HTTP server");
}
