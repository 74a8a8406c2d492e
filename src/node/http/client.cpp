#include <node/http/client.h>

#include <compat/socket.h>
#include <node/http/dispatch.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>
#include <array>

namespace {

/** Whole seconds of the mockable steady clock: the idle clock's unit. */
int64_t SteadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(MockableSteadyClock::now().time_since_epoch())
        .count();
}

/** A reply with at least this many body bytes, queued behind nothing, is
 *  written from the handler's own memory: copying a block of a megabyte
 *  into the send buffer costs more than a second write call. Smaller
 *  replies take the buffer and leave in one write. */
constexpr size_t DIRECT_WRITE_MIN_BODY{64 * 1024};

#ifdef MSG_MORE
/** Holds the head back until the body follows it, so that both leave in
 *  full segments although the socket sends without delay. */
constexpr int HEAD_WITH_MORE{MSG_MORE};
#else
constexpr int HEAD_WITH_MORE{0};
#endif

} // namespace

HTTPRemoteClient::HTTPRemoteClient(uint64_t id, const CService& addr, std::shared_ptr<ConnectionSock> sock,
                                   std::shared_ptr<const WakeEventSock> wake,
                                   std::shared_ptr<const std::atomic<bool>> stopping)
    : m_id{id}, m_addr{addr}, m_origin{addr.FormatAddressPort()}, m_sock{std::move(sock)},
      m_wake{std::move(wake)}, m_stopping{std::move(stopping)}, m_last_activity{SteadySeconds()}
{}

void HTTPRemoteClient::ParseReceived(std::string& recv_buffer, HTTPRequest& req)
{
    using State = HTTPRequest::ParseState;
    if (recv_buffer.empty()) return;
    LineReader reader{std::as_bytes(std::span{recv_buffer.data(), recv_buffer.size()}), MAX_HTTP_LINE_LENGTH};
    try {
        if (req.GetParseState() == State::REQUEST_LINE && req.ParseRequestLine(reader)) {
            req.SetParseState(State::HEADERS);
        }
        if (req.GetParseState() == State::HEADERS && req.ParseHeaders(reader)) req.SetParseState(State::BODY);
        if (req.GetParseState() == State::BODY && req.ParseBody(reader)) req.SetParseState(State::COMPLETE);
    } catch (...) {
        req.SetParseState(State::FAILED);
        recv_buffer.clear();
        throw;
    }
    recv_buffer.erase(0, reader.BytesConsumed());
}

size_t HTTPRemoteClient::UnsentBytes() const
{
    LockGuard lock{m_send_mutex};
    return m_send_buffer.size() - m_send_offset;
}

void HTTPRemoteClient::Send(const HTTPResponse& response, std::span<const std::byte> body, bool keep_alive)
{
    const std::string head{response.FormatHead()};
    bool written{false};
    bool was_empty;
    {
        LockGuard lock{m_send_mutex};
        // Set with the bytes they belong to: the sockets thread may finish
        // writing an earlier reply at any moment and then reads them.
        m_keep_alive = keep_alive;
        if (!keep_alive) m_close_pending = true;
        m_awaiting_final_reply = false;
        was_empty = m_send_offset == m_send_buffer.size();
        if (was_empty && body.size() >= DIRECT_WRITE_MIN_BODY) {
            LogQueued(response, head.size() + body.size());
            WriteDirect(std::as_bytes(std::span{head.data(), head.size()}), body);
            written = true;
        } else {
            // Written bytes are dropped from the front only when they are at
            // least half of the buffer, so each byte is moved at most once more.
            if (m_send_offset > 0 && m_send_offset * 2 >= m_send_buffer.size()) {
                m_send_buffer.erase(m_send_buffer.begin(),
                                    m_send_buffer.begin() + static_cast<ptrdiff_t>(m_send_offset));
                m_send_offset = 0;
            }
            const auto head_bytes{std::as_bytes(std::span{head.data(), head.size()})};
            m_send_buffer.insert(m_send_buffer.end(), head_bytes.begin(), head_bytes.end());
            m_send_buffer.insert(m_send_buffer.end(), body.begin(), body.end());
            if (!was_empty) m_send_pending = true;
        }
        // The reply holds its place in the byte stream: a reply to the next
        // request queues behind it. A quick client's next request is thus
        // parsed as soon as it arrives, not after this thread's return.
        m_req_in_progress = false;
    }
    if (!written) {
        LogQueued(response, head.size() + body.size());
        if (was_empty) MaybeSendBytesFromBuffer();
    }
    // The sockets thread may now have a rest to write, a connection to drop
    // or a request to parse.
    if (SocketsThreadDue()) m_wake->Wake();
}

bool HTTPRemoteClient::SocketsThreadDue() const
{
    if (m_recv_buffered || m_close_pending || m_disconnect || m_linger || *m_stopping) return true;
    LockGuard lock{m_send_mutex};
    return m_send_pending;
}

void HTTPRemoteClient::LogQueued(const HTTPResponse& response, size_t size) const
{
    LogAtDebug(KzLog::HTTP,
               "HTTPResponse (status code: %d size: %lld) added to send buffer for client %s (id=%llu)",
               static_cast<int>(response.m_status), static_cast<long long>(size), m_origin,
               static_cast<unsigned long long>(m_id));
}

void HTTPRemoteClient::WriteDirect(std::span<const std::byte> head, std::span<const std::byte> body)
{
    // Everything queued before is written; the buffer starts afresh.
    m_send_buffer.clear();
    m_send_offset = 0;
    size_t written{0};
    ssize_t sent;
    int err{0};
    {
        LockGuard sock_lock{m_sock_mutex};
        sent = m_sock->Send(head.data(), head.size(), HEAD_WITH_MORE);
        if (sent >= 0) written = static_cast<size_t>(sent);
        if (written == head.size()) {
            sent = m_sock->Send(body.data(), body.size(), 0);
            if (sent >= 0) written += static_cast<size_t>(sent);
        }
        if (sent < 0) err = compat::LastSocketError();
    }
    if (sent < 0 && !IsTransientSocketError(err)) {
        // As for a failed write of the buffer: the reply is lost.
        SendFailed(err);
        return;
    }
    // What the socket did not take waits in the buffer, as if queued there.
    const size_t head_written{std::min(written, head.size())};
    const std::span<const std::byte> head_rest{head.subspan(head_written)};
    const std::span<const std::byte> body_rest{body.subspan(written - head_written)};
    m_send_buffer.insert(m_send_buffer.end(), head_rest.begin(), head_rest.end());
    m_send_buffer.insert(m_send_buffer.end(), body_rest.begin(), body_rest.end());
    if (sent < 0) {
        m_send_pending = true;
        m_exchange_active = true;
        return;
    }
    LogSent(written);
    if (!m_send_buffer.empty()) {
        m_send_pending = true;
        m_exchange_active = true;
        m_last_activity = SteadySeconds();
        return;
    }
    AllWritten();
}

void HTTPRemoteClient::SendInterim(std::string_view bytes)
{
    bool was_empty;
    {
        LockGuard lock{m_send_mutex};
        m_awaiting_final_reply = true;
        was_empty = m_send_offset == m_send_buffer.size();
        const auto span{std::as_bytes(std::span{bytes.data(), bytes.size()})};
        m_send_buffer.insert(m_send_buffer.end(), span.begin(), span.end());
        if (!was_empty) m_send_pending = true;
    }
    if (was_empty) MaybeSendBytesFromBuffer();
}

bool HTTPRemoteClient::MaybeSendBytesFromBuffer()
{
    LockGuard lock{m_send_mutex};
    if (m_send_offset == m_send_buffer.size()) return true;
    ssize_t sent;
    int err{0};
    {
        LockGuard sock_lock{m_sock_mutex};
        sent = m_sock->Send(m_send_buffer.data() + m_send_offset, m_send_buffer.size() - m_send_offset, 0);
        if (sent < 0) err = compat::LastSocketError();
    }
    if (sent < 0) {
        if (IsTransientSocketError(err)) {
            m_send_pending = true;
            m_exchange_active = true;
            return true;
        }
        SendFailed(err);
        return false;
    }
    m_send_offset += static_cast<size_t>(sent);
    LogSent(static_cast<size_t>(sent));
    if (m_send_offset < m_send_buffer.size()) {
        m_send_pending = true;
        m_exchange_active = true;
        m_last_activity = SteadySeconds();
        return true;
    }
    return AllWritten();
}

void HTTPRemoteClient::SendFailed(int err)
{
    LogAtDebug(KzLog::HTTP, "Error sending HTTP response data to client %s (id=%llu): %s", m_origin,
               static_cast<unsigned long long>(m_id), SocketErrorText(err));
    m_send_pending = false;
    m_disconnect = true;
}

void HTTPRemoteClient::LogSent(size_t sent) const
{
    LogAtDebug(KzLog::HTTP, "Sent %d bytes to client %s (id=%llu)", sent, m_origin,
               static_cast<unsigned long long>(m_id));
}

bool HTTPRemoteClient::AllWritten()
{
    m_send_buffer.clear();
    m_send_offset = 0;
    m_send_pending = false;
    if (m_awaiting_final_reply) {
        // Only the interim reply went out; the request is still arriving.
        m_last_activity = SteadySeconds();
        return true;
    }
    m_exchange_active = false;
    if (m_keep_alive || m_linger) {
        m_last_activity = SteadySeconds();
        return true;
    }
    m_disconnect = true;
    return false;
}

Sock::Event HTTPRemoteClient::WantedEvents() const
{
    {
        LockGuard lock{m_send_mutex};
        if (m_send_pending) return Sock::EV_SEND;
    }
    if (m_req || m_recv_buffer.empty()) return Sock::EV_RECV;
    return 0;
}

std::shared_ptr<const Sock> HTTPRemoteClient::GetSock() const
{
    LockGuard lock{m_sock_mutex};
    return m_sock;
}

void HTTPRemoteClient::Receive()
{
    std::array<char, HTTP_RECV_CHUNK> buf;
    ssize_t got;
    int err{0};
    {
        LockGuard lock{m_sock_mutex};
        got = m_sock->Recv(buf.data(), buf.size(), 0);
        if (got < 0) err = compat::LastSocketError();
    }
    if (got < 0) {
        if (IsTransientSocketError(err)) return;
        LogAtDebug(KzLog::HTTP, "Permanent read error from %s (id=%llu): %s", m_origin,
                   static_cast<unsigned long long>(m_id), SocketErrorText(err));
        m_disconnect = true;
        return;
    }
    if (got == 0) {
        LogAtDebug(KzLog::HTTP, "Received EOF from %s (id=%llu)", m_origin,
                   static_cast<unsigned long long>(m_id));
        m_disconnect = true;
        return;
    }
    m_last_activity = SteadySeconds();
    m_total_received += static_cast<uint64_t>(got);
    if (m_linger) {
        // What follows a refused request is read only to be dropped.
        m_linger_drained += static_cast<uint64_t>(got);
        return;
    }
    m_exchange_active = true;
    m_recv_buffer.append(buf.data(), static_cast<size_t>(got));
    m_recv_buffered = true;
    LogAtDebug(KzLog::HTTP, "Received %d bytes from %s (id=%llu): total=%llu buffered=%zu", got, m_origin,
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(m_total_received),
               m_recv_buffer.size());
}

void HTTPRemoteClient::StartRequestClock()
{
    m_request_start = SteadySeconds();
    m_request_start_received = m_total_received - m_recv_buffer.size();
}

bool HTTPRemoteClient::RequestLate(int64_t now, int64_t idle_timeout) const
{
    if (m_request_start == 0) return false;
    const uint64_t received{m_total_received - m_request_start_received};
    const uint64_t allowed{static_cast<uint64_t>(idle_timeout) + received / HTTP_MIN_REQUEST_RATE};
    return now - m_request_start > 0 && static_cast<uint64_t>(now - m_request_start) > allowed;
}

void HTTPRemoteClient::Refuse(HTTPStatusCode status)
{
    m_linger = true;
    m_close_pending = true;
    m_request_start = 0;
    m_req->SendUncachedReply(status);
}

std::unique_ptr<HTTPRequest> HTTPRemoteClient::TryReadRequest(const std::shared_ptr<HTTPRemoteClient>& client)
{
    HTTPRemoteClient& c{*client};
    if (c.m_req_in_progress || c.m_close_pending) return nullptr;
    if (!c.m_req) {
        c.m_req = std::make_unique<HTTPRequest>(client);
        c.m_continue_sent = false;
    }
    if (c.m_request_start == 0 && !c.m_recv_buffer.empty()) c.StartRequestClock();
    try {
        ParseReceived(c.m_recv_buffer, *c.m_req);
    } catch (const zarnock_http::ContentTooLargeError& e) {
        LogAtDebug(KzLog::HTTP, "HTTP request body too large from client %s (id=%llu): %s", c.m_origin,
                   static_cast<unsigned long long>(c.m_id), e.what());
        c.Refuse(HTTP_CONTENT_TOO_LARGE);
        return nullptr;
    } catch (const std::runtime_error& e) {
        LogAtDebug(KzLog::HTTP, "Error reading HTTP request from client %s (id=%llu): %s", c.m_origin,
                   static_cast<unsigned long long>(c.m_id), e.what());
        c.Refuse(HTTP_BAD_REQUEST);
        return nullptr;
    }
    c.m_recv_buffered = !c.m_recv_buffer.empty();
    const HTTPRequest::ParseState state{c.m_req->GetParseState()};
    if (state != HTTPRequest::ParseState::COMPLETE) {
        if (state == HTTPRequest::ParseState::BODY && !c.m_continue_sent && c.m_req->ExpectsContinue()) {
            c.m_continue_sent = true;
            c.SendInterim("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return nullptr;
    }
    // Back pressure: a client that does not read its replies gets no more.
    // The request is whole; the wait is the server's, so its clock restarts.
    if (c.UnsentBytes() > MAX_HTTP_BODY_SIZE) {
        c.StartRequestClock();
        return nullptr;
    }
    LogAtDebug(KzLog::HTTP, "Received a %s request for %s from %s (id=%llu)",
               HTTPMethodText(c.m_req->GetMethod()), TargetForLog(c.m_req->GetTarget()), c.m_origin,
               static_cast<unsigned long long>(c.m_id));
    c.m_req_in_progress = true;
    c.m_request_start = 0;
    return std::move(c.m_req);
}

bool HTTPRemoteClient::LingerDone()
{
    if (UnsentBytes() > 0) return false;
    const auto now{std::chrono::steady_clock::now()};
    if (!m_linger_deadline) {
        LockGuard lock{m_sock_mutex};
        m_sock->ShutdownSend();
        m_linger_deadline = now + HTTP_LINGER_TIME;
        return false;
    }
    return now >= *m_linger_deadline || m_linger_drained >= HTTP_LINGER_MAX_BYTES;
}

bool HTTPRemoteClient::MaybeDisconnect(int64_t now, int64_t idle_timeout, bool stopping)
{
    const bool idle_limit{idle_timeout > 0 && !m_req_in_progress};
    const bool idle{idle_limit && now - m_last_activity > idle_timeout};
    const bool request_late{idle_limit && RequestLate(now, idle_timeout)};
    if (idle || request_late) {
        LogAtDebug(KzLog::HTTP, "HTTP client idle timeout %s (id=%llu)", m_origin,
                   static_cast<unsigned long long>(m_id));
        if (m_request_start != 0 && m_req && m_req->GetParseState() != HTTPRequest::ParseState::COMPLETE) {
            // The client is told why before the connection goes; the reply
            // gets a timeout of its own to be read in.
            Refuse(HTTP_REQUEST_TIMEOUT);
            m_last_activity = now;
            return false;
        }
    } else if (m_disconnect || (m_linger && LingerDone()) || (stopping && !m_exchange_active)) {
        // A refused request's connection is dropped once its drain ends.
    } else {
        return false;
    }
    LogAtDebug(KzLog::HTTP, "Disconnecting HTTP client %s (id=%llu)", m_origin,
               static_cast<unsigned long long>(m_id));
    return true;
}
