/*
 * Keeps a mutex-guarded list of path handlers in registration order and turns a parsed request
 * into either a task on the worker pool or an immediate error reply. The registry lock is held
 * through matching and submission, while the handler runs later on a pool thread from copies
 * captured in the task. RunHandler ends the exchange there, turning a silent return or an
 * exception into a 500. Log lines name targets through the same lookup, so code that already holds
 * the registry lock must not call TargetForLog.
 */
#include <node/http/dispatch.h>

#include <common/script/quoted_input.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace {

Mutex g_handlers_mutex;
std::vector<HTTPPathHandler> g_handlers GUARDED_BY(g_handlers_mutex);
// Atomic because SetHTTPWorkQueueLimit writes it without taking the registry lock.
std::atomic<int> g_work_queue_limit{DEFAULT_HTTP_WORKQUEUE};

//! The first entry for `target`, as the dispatch matches it.
std::vector<HTTPPathHandler>::const_iterator FindHandler(const std::string& target)
    EXCLUSIVE_LOCKS_REQUIRED(g_handlers_mutex)
{
    // The scan follows registration order, so a prefix entry "/a" registered before "/a/b" also
    // takes "/a/b". A prefix match is purely textual: "/a" matches "/abc" too and leaves "bc" as
    // the rest.
    return std::find_if(g_handlers.begin(), g_handlers.end(), [&](const HTTPPathHandler& h) {
        return h.exact_match ? target == h.prefix : target.starts_with(h.prefix);
    });
}

std::string LogTarget(const HTTPRequest& req) { return TargetForLog(req.GetTarget()); }

/** The worker task: runs the handler and makes sure the request is
 *  answered, with 500 and a closing connection when the handler failed. */
void RunHandler(const std::shared_ptr<HTTPRequest>& req, const std::string& rest,
                const HTTPRequestHandler& handler)
{
    std::string error;
    try {
        handler(req.get(), rest);
        // A handler that returns without replying falls through to the 500 below; otherwise the
        // client would wait for an answer that never comes.
        if (req->Replied()) return;
        LogAtWarning("No reply sent while processing request for '%s'", LogTarget(*req));
        error = "No reply from the request handler";
    } catch (const std::exception& e) {
        LogAtWarning("Unexpected error while processing request for '%s'. Error msg: '%s'", LogTarget(*req),
                     e.what());
        error = e.what();
    } catch (...) {
        LogAtWarning("Unknown error while processing request for '%s'", LogTarget(*req));
        error = "unknown error";
    }
    // A handler that replied before it threw keeps its one reply: a second
    // would answer a request the client has not sent.
    if (req->Replied()) return;
    req->AddReplyHeader("Connection", "close");
    req->SendUncachedReply(HTTP_INTERNAL_SERVER_ERROR, error);
}

} // namespace

void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler)
{
    LogAtDebug(KzLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match ? 1 : 0);
    LockGuard lock{g_handlers_mutex};
    g_handlers.push_back(HTTPPathHandler{prefix, exact_match, handler});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exact_match)
{
    LockGuard lock{g_handlers_mutex};
    // Both fields must match, since one prefix can be registered as an exact and as a prefix
    // entry. Tasks already queued carry their own copy of the handler and still run after the
    // erase.
    const auto it{std::find_if(g_handlers.begin(), g_handlers.end(), [&](const HTTPPathHandler& h) {
        return h.prefix == prefix && h.exact_match == exact_match;
    })};
    if (it == g_handlers.end()) return;
    LogAtDebug(KzLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix,
               exact_match ? 1 : 0);
    g_handlers.erase(it);
}

std::string TargetForLog(const std::string& target)
{
    size_t known{0};
    {
        // Only the length leaves this scope: once the lock is released, another thread may change
        // the vector and invalidate the iterator.
        LockGuard lock{g_handlers_mutex};
        if (const auto it{FindHandler(target)}; it != g_handlers.end()) known = it->prefix.size();
    }
    const std::string rest{FilterAllowedChars(target.substr(known), ALLOWED_CHARS_URI)};
    return target.substr(0, known) + QuoteInput(rest, InputQuotes::Bare);
}

ThreadPool& HTTPWorkerPool()
{
    static ThreadPool pool{"http"};
    return pool;
}

void SetHTTPWorkQueueLimit(int limit) { g_work_queue_limit = std::max(limit, 1); }

void MaybeDispatchRequestToWorker(std::shared_ptr<HTTPRequest> req)
{
    if (req->GetMethod() == HTTPRequest::Method::UNKNOWN) {
        LogAtDebug(KzLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n",
                   req->PeerAddress().FormatAddressPort());
        req->SendUncachedReply(HTTP_BAD_METHOD);
        return;
    }
    const std::string target{req->GetTarget()};
    // Held until the function returns, so the matched entry cannot be erased before its prefix
    // length and handler are copied into the task.
    LockGuard lock{g_handlers_mutex};
    const auto it{FindHandler(target)};
    if (it == g_handlers.end()) {
        req->SendUncachedReply(HTTP_NOT_FOUND);
        return;
    }
    ThreadPool& pool{HTTPWorkerPool()};
    // With a limit of 64, a request that finds 64 tasks waiting is refused. The cast is sound
    // because the setter keeps the limit at 1 or more.
    if (pool.WorkQueueSize() >= static_cast<size_t>(g_work_queue_limit.load())) {
        LogAtWarning("Request rejected because http work queue depth exceeded, it can be increased with the "
                     "-rpcworkqueue= setting");
        req->SendUncachedReply(HTTP_SERVICE_UNAVAILABLE, "Work queue depth exceeded");
        return;
    }
    // The task holds everything by value, as `target` and the lock are gone when it runs. For an
    // entry "/x/" the target "/x/abc" passes "abc" to the handler.
    auto submitted{pool.Submit([req, rest = target.substr(it->prefix.size()), handler = it->handler] {
        RunHandler(req, rest, handler);
    })};
    // The lambda captured a copy of the shared pointer, so `req` is still there to be answered
    // when the pool refuses the task.
    if (!submitted) {
        LogAtWarning("HTTP request rejected during server shutdown: '%s'",
                     ThreadPool::SubmitErrorString(submitted.error()));
        req->SendUncachedReply(HTTP_SERVICE_UNAVAILABLE, "Request rejected during server shutdown");
    }
}

void RejectRequest(std::unique_ptr<HTTPRequest> req)
{
    LogAtDebug(KzLog::HTTP, "Rejecting request while shutting down");
    req->SendUncachedReply(HTTP_SERVICE_UNAVAILABLE);
}
