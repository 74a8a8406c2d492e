// The life of the node's HTTP server, as start-up and shutdown drive it:
// InitHTTPServer (options, allow list, binding), StartHTTPServer (workers
// and the sockets thread), InterruptHTTPServer (refuse new requests) and
// StopHTTPServer (finish queued work, let clients leave, end the thread).
// Components register their handlers between Init and Start.
#ifndef ZARNOCK_NODE_HTTP_HTTPSERVER_H
#define ZARNOCK_NODE_HTTP_HTTPSERVER_H

#include <node/http/dispatch.h>
#include <node/http/request.h>
#include <node/http/response.h>
#include <node/http/server.h>
#include <util/strings/translation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;

inline constexpr int DEFAULT_HTTP_THREADS{16};
/** How long the stop waits for clients to finish their exchanges. */
inline constexpr std::chrono::seconds HTTP_STOP_CLIENT_WAIT{30};

/** Shows an initialisation error to the user. */
using InitErrorFn = std::function<void(const bilingual_str& message)>;

/** Builds the server (replacing a previous one, whose thread must have
 *  ended), fills the allow list, reads the options and binds every
 *  endpoint. False, after reporting or logging why, when an option is
 *  invalid or no endpoint could be bound. */
bool InitHTTPServer(const ArgsManager& args, const InitErrorFn& report_init_error);
/** Starts the workers and the sockets thread; only after InitHTTPServer
 *  returned true. */
void StartHTTPServer();
/** From now on complete requests are answered 503; queued work still runs
 *  and replies are still written. Harmless without a server. */
void InterruptHTTPServer();
/** Runs what is queued, joins the workers, waits (on the steady clock, at
 *  most HTTP_STOP_CLIENT_WAIT) for clients in an exchange, ends the sockets
 *  thread and drops the rest. Not from a worker. */
void StopHTTPServer();

/** The server instance, or null before InitHTTPServer. */
HTTPServer* GetHTTPServer();

/** The endpoints to bind: the -rpcbind values when -rpcallowip is set too
 *  (empty when one has an invalid port), else ::1 and 127.0.0.1. */
std::vector<std::pair<std::string, uint16_t>> GetBindAddresses(const ArgsManager& args, uint16_t port);

/** The loopback networks and the -rpcallowip values; false after
 *  reporting an invalid value. */
bool InitHTTPAllowList(HTTPServer& server, const ArgsManager& args, const InitErrorFn& report_init_error);

#endif // ZARNOCK_NODE_HTTP_HTTPSERVER_H
