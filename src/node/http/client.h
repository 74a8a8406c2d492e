// One accepted connection of the HTTP server: its receive buffer and the
// request being parsed from it, and its send buffer of formatted replies.
//
// The sockets thread reads, parses and decides when to drop the connection;
// a handler's reply may be queued and first written from any thread. The
// send buffer and the socket are guarded by their own mutexes, always taken
// in that order; the flags the sockets thread reads without the send lock
// are atomics.
#ifndef ZARNOCK_NODE_HTTP_CLIENT_H
#define ZARNOCK_NODE_HTTP_CLIENT_H

#include <common/net/netaddress.h>
#include <node/http/request.h>
#include <node/http/response.h>
#include <node/http/socket_helpers.h>
#include <util/threads/sync.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** How long a connection refused for a bad request keeps draining what the
 *  peer still sends after its reply and half-close, and how much of it: a
 *  close with unread bytes resets the connection, and the reset discards the
 *  answer before the peer reads it. A body up to the limit is drained. */
inline constexpr std::chrono::milliseconds HTTP_LINGER_TIME{1000};
inline constexpr uint64_t HTTP_LINGER_MAX_BYTES{MAX_HTTP_BODY_SIZE};

/** The most bytes one receive takes. */
inline constexpr size_t HTTP_RECV_CHUNK{65536};

/** A request must be complete within the idle timeout of its first byte,
 *  plus one second for every this many bytes of it received so far: a body
 *  that keeps arriving at this rate or faster is never cut, while a client
 *  that drips bytes to hold its connection is answered "408 Request Timeout"
 *  and dropped. */
inline constexpr uint64_t HTTP_MIN_REQUEST_RATE{1024};

class HTTPRemoteClient
{
public:
    /** `wake` is signalled when a queued reply leaves the sockets thread
     *  something to do: a rest to write, a connection to drop, a pipelined
     *  request to parse, or a stop (`stopping`, set by the server) that
     *  drops every connection once its exchange ends. A keep-alive reply
     *  written whole with nothing buffered behind it wakes nobody: the
     *  thread already waits for the connection's next request. */
    HTTPRemoteClient(uint64_t id, const CService& addr, std::shared_ptr<ConnectionSock> sock,
                     std::shared_ptr<const WakeEventSock> wake,
                     std::shared_ptr<const std::atomic<bool>> stopping);
    HTTPRemoteClient(const HTTPRemoteClient&) = delete;
    HTTPRemoteClient& operator=(const HTTPRemoteClient&) = delete;

    const uint64_t m_id;
    const CService m_addr;
    /** The peer as "address:port" for log lines. */
    const std::string m_origin;

    /**
     * One parse step over the received bytes: runs the request through as
     * many states as the bytes allow and removes what was consumed (the
     * rest stays: a partial line, or the next request). On a parse failure
     * the request is set failed, the buffer emptied and the error rethrown.
     */
    static void ParseReceived(std::string& recv_buffer, HTTPRequest& req);

    // The reply path, on any thread.

    /** Queues a formatted reply; writes at once when nothing was queued
     *  before. `keep_alive` false closes the connection after the reply and
     *  stops the reading of further requests. */
    void Send(const HTTPResponse& response, std::span<const std::byte> body, bool keep_alive);
    /** Writes what the socket takes of the queued bytes; false when the
     *  connection is to be dropped. */
    bool MaybeSendBytesFromBuffer();

    // The sockets thread's side.

    /** The events to wait for: writable while bytes wait to be written,
     *  else readable while a request is being parsed or nothing is
     *  buffered, else none (pipelined input waits behind a request in
     *  progress). */
    Sock::Event WantedEvents() const;
    std::shared_ptr<const Sock> GetSock() const;
    /** One read of at most HTTP_RECV_CHUNK bytes. */
    void Receive();
    /** The complete request, when one is parsed and may be handed out now;
     *  answers 400 or 413 itself on bad input. */
    static std::unique_ptr<HTTPRequest> TryReadRequest(const std::shared_ptr<HTTPRemoteClient>& client);
    /** Whether to drop the connection now. `now` is in whole seconds of
     *  the mockable steady clock; a timeout of 0 or less never drops for
     *  idleness; `stopping` drops every connection not in an exchange. A
     *  request still being received when its time is up is answered 408
     *  first, and the connection goes once that reply is out. */
    bool MaybeDisconnect(int64_t now, int64_t idle_timeout, bool stopping);

    bool RequestInProgress() const { return m_req_in_progress.load(); }
    bool ExchangeActive() const { return m_exchange_active.load(); }

private:
    std::string m_recv_buffer;
    uint64_t m_total_received{0};
    std::unique_ptr<HTTPRequest> m_req;
    std::atomic<bool> m_req_in_progress{false};
    /** Whether m_recv_buffer holds bytes, for the replying thread. The
     *  sockets thread sets it before it reads m_req_in_progress and the
     *  replying thread clears m_req_in_progress before it reads this (both
     *  sequentially consistent), so bytes left behind a request in progress
     *  are seen by one of the two. */
    std::atomic<bool> m_recv_buffered{false};

    mutable Mutex m_send_mutex;
    std::vector<std::byte> m_send_buffer GUARDED_BY(m_send_mutex);
    /** Bytes of m_send_buffer already written; the unsent rest starts here. */
    size_t m_send_offset GUARDED_BY(m_send_mutex){0};
    bool m_send_pending GUARDED_BY(m_send_mutex){false};

    mutable Mutex m_sock_mutex;
    const std::shared_ptr<ConnectionSock> m_sock;
    const std::shared_ptr<const WakeEventSock> m_wake;
    const std::shared_ptr<const std::atomic<bool>> m_stopping;

    std::atomic<bool> m_exchange_active{true};
    std::atomic<bool> m_keep_alive{false};
    std::atomic<bool> m_disconnect{false};
    std::atomic<int64_t> m_last_activity;
    /** A reply without keep-alive is queued: no further request is read. */
    std::atomic<bool> m_close_pending{false};
    /** An interim "100 Continue" is queued; the final reply is still due. */
    std::atomic<bool> m_awaiting_final_reply{false};
    /** The request was refused: answer, half-close, drain briefly, drop. */
    std::atomic<bool> m_linger{false};

    // Sockets thread only.
    /** Seconds at which the bytes of the request being parsed began; 0 when
     *  none is being parsed. */
    int64_t m_request_start{0};
    /** m_total_received before the request's first byte. */
    uint64_t m_request_start_received{0};
    bool m_continue_sent{false};
    std::optional<std::chrono::steady_clock::time_point> m_linger_deadline;
    uint64_t m_linger_drained{0};

    void LogQueued(const HTTPResponse& response, size_t size) const;
    /** With nothing queued: writes the head and the body from where they
     *  are and queues only what the socket does not take, then settles the
     *  connection as a write of the buffer would. */
    void WriteDirect(std::span<const std::byte> head, std::span<const std::byte> body)
        EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex);
    /** A permanent write error: the buffered bytes are lost and the
     *  connection is to be dropped. */
    void SendFailed(int err) EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex);
    void LogSent(size_t sent) const;
    /** The last queued byte is written: empties the buffer; false when the
     *  connection is to be dropped now. */
    bool AllWritten() EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex);
    /** Queues bytes that are not a final reply. */
    void SendInterim(std::string_view bytes);
    /** Answers a refused request and starts the lingering close. */
    void Refuse(HTTPStatusCode status);
    /** Starts the clock of the request whose bytes begin the receive buffer. */
    void StartRequestClock();
    /** Whether the request being received is past its deadline. */
    bool RequestLate(int64_t now, int64_t idle_timeout) const;
    /** The lingering close: half-close once the reply is written, then
     *  true at the end of the drain. */
    bool LingerDone();
    size_t UnsentBytes() const;
    /** After a final reply is queued: whether the sockets thread must act
     *  before the connection's next bytes arrive. */
    bool SocketsThreadDue() const;
};

#endif // ZARNOCK_NODE_HTTP_CLIENT_H
