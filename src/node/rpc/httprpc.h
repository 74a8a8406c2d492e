// The JSON-RPC endpoint on the node's HTTP server: POST on "/" and under
// "/wallet/", Basic authentication, the caller's method whitelist, single
// calls and batches through the command table, and the HTTP status that
// matches each outcome.
//
// Handlers run on the HTTP worker threads, any number at once; the endpoint
// takes no lock of its own (each request has its own JSONRPCRequest, and the
// authentication tables are only read).
#ifndef ZARNOCK_NODE_RPC_HTTPRPC_H
#define ZARNOCK_NODE_RPC_HTTPRPC_H

#include <common/rpc/request.h>
#include <node/http/request.h>
#include <node/http/response.h>
#include <util/json/univalue.h>

#include <any>
#include <cstddef>
#include <string>

/** The most calls one batch may hold; a larger batch is refused whole. */
inline constexpr size_t MAX_RPC_BATCH_SIZE{100000};

/** Sets up authentication and registers the handlers for "/" and
 *  "/wallet/"; false (nothing registered) when authentication cannot be set
 *  up, with the cookie file's failure in `reason` when given. */
bool StartHTTPRPC(const std::any& context, std::string* reason = nullptr);
/** Logs only: requests are still served. */
void InterruptHTTPRPC();
/** Removes both registrations. */
void StopHTTPRPC();

/** Serves one HTTP request; sends exactly one reply. */
void HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);

/** Runs a request body (an object or a batch) for the user in `jreq` and
 *  returns the reply (null when nothing is to be sent: a refusal or only
 *  notifications), setting `status`. Errors become error replies. The
 *  body is consumed: each call's params are moved out of it as it runs. */
UniValue ExecuteHTTPRPC(UniValue&& value, JSONRPCRequest& jreq, HTTPStatusCode& status);

/** The reply for `error`, with status 400 for -32600, 404 for -32601 and 500
 *  otherwise. */
UniValue BuildErrorReplyWithStatus(UniValue error, const JSONRPCRequest& jreq, HTTPStatusCode& status);

#endif // ZARNOCK_NODE_RPC_HTTPRPC_H
