// The handler registry of the HTTP server and the dispatch of complete
// requests to the worker pool.
//
// Components register a handler for an exact path or a path prefix; the
// sockets thread passes each complete request to MaybeDispatchRequestToWorker,
// which finds the first matching entry and queues the call on the pool named
// "http", or answers at once (405 unknown method, 404 no handler, 503 queue
// full or pool stopping). During shutdown RejectRequest takes its place.
#ifndef ZARNOCK_NODE_HTTP_DISPATCH_H
#define ZARNOCK_NODE_HTTP_DISPATCH_H

#include <node/http/request.h>
#include <util/threads/threadpool.h>

#include <functional>
#include <memory>
#include <string>

/** Takes the request (valid for the call) and the target after the matched
 *  prefix. It must send exactly one reply; one that sends none gets a 500
 *  from the worker. */
using HTTPRequestHandler = std::function<void(HTTPRequest* req, const std::string& path_rest)>;

struct HTTPPathHandler
{
    std::string prefix;
    bool exact_match;
    HTTPRequestHandler handler;
};

inline constexpr int DEFAULT_HTTP_WORKQUEUE{64};

/** Appends an entry; an earlier entry for the same path keeps precedence. */
void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler);
/** Removes the first entry with this prefix and flag, if any. */
void UnregisterHTTPHandler(const std::string& prefix, bool exact_match);

/** The process-wide worker pool "http" (started and stopped by the
 *  server's lifecycle). */
ThreadPool& HTTPWorkerPool();
/** The most tasks that may wait in the pool's queue (at least 1). */
void SetHTTPWorkQueueLimit(int limit);

/** How a log line names a request target: the prefix of the entry that
 *  MaybeDispatchRequestToWorker would match, as registered, followed by
 *  the rest of the target filtered to the URI characters and shown through
 *  QuoteInput, bare: as written up to MAX_QUOTED_INPUT_LENGTH characters,
 *  else "<N characters>". A target that matches no entry is shown the same
 *  way whole. The rest is the caller's text (a hash, a height, a wallet
 *  name, a query), which may be a private key pasted into the URL. Takes
 *  the registry's lock. */
std::string TargetForLog(const std::string& target);

/** Matches the request and queues its handler, or answers it. */
void MaybeDispatchRequestToWorker(std::shared_ptr<HTTPRequest> req);
/** Answers 503: the server is shutting down. */
void RejectRequest(std::unique_ptr<HTTPRequest> req);

#endif // ZARNOCK_NODE_HTTP_DISPATCH_H
