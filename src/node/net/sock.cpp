#include <node/net/sock.h>

#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/time/time.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

bool IsTransientSocketError(int err) { return compat::IsTransientSocketError(err); }

std::string SocketErrorText(int err) { return SystemErrorText(err); }

namespace {

/** The node clock in whole milliseconds, the unit of the deadlines. */
std::chrono::milliseconds NowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch());
}

} // namespace

Sock::Sock(SOCKET s) : m_socket{s} {}

Sock::Sock(Sock&& other) : m_socket{other.m_socket} { other.m_socket = INVALID_SOCKET; }

Sock::~Sock() { Close(); }

Sock& Sock::operator=(Sock&& other)
{
    Close();
    m_socket = other.m_socket;
    other.m_socket = INVALID_SOCKET;
    return *this;
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const
{
    return compat::SocketSend(m_socket, data, len, flags);
}

ssize_t Sock::Recv(void* buf, size_t len, int flags) const
{
    return compat::SocketRecv(m_socket, buf, len, flags);
}

int Sock::Connect(const sockaddr* addr, socklen_t len) const
{
    return compat::SocketConnect(m_socket, addr, len);
}

int Sock::Bind(const sockaddr* addr, socklen_t len) const { return compat::SocketBind(m_socket, addr, len); }

int Sock::Listen(int backlog) const { return compat::SocketListen(m_socket, backlog); }

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* len) const
{
    const SOCKET s = compat::SocketAccept(m_socket, addr, len);
    if (s == INVALID_SOCKET) return nullptr;
    try {
        return std::make_unique<Sock>(s);
    } catch (const std::exception&) {
        compat::CloseSocket(s);
        return nullptr;
    }
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return compat::SocketGetOption(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return compat::SocketSetOption(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const
{
    return compat::SocketGetName(m_socket, name, name_len);
}

bool Sock::SetNonBlocking() const { return compat::SocketSetNonBlocking(m_socket); }

bool Sock::IsSelectable() const { return true; }

bool Sock::WaitOne(std::chrono::milliseconds timeout, Event requested, Event* occurred) const
{
    // A non-owning key: this object outlives the wait.
    const std::shared_ptr<const Sock> self{this, [](const Sock*) {}};
    EventsPerSock events{{self, Events{requested}}};
    if (!WaitReady(timeout, events)) return false;
    if (occurred != nullptr) *occurred = events.begin()->second.ready;
    return true;
}

bool Sock::WaitReady(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    std::vector<compat::PollEntry> entries;
    entries.reserve(events_per_sock.size());
    for (const auto& [sock, events] : events_per_sock) {
        if (!sock->IsSelectable()) return false;
        compat::PollEntry e;
        e.socket = sock->m_socket;
        e.want_read = (events.wanted & EV_RECV) != 0;
        e.want_write = (events.wanted & EV_SEND) != 0;
        entries.push_back(e);
    }
    if (!compat::PollSockets(entries, timeout.count())) return false;
    size_t i = 0;
    for (auto& [sock, events] : events_per_sock) {
        const compat::PollEntry& e = entries[i++];
        events.ready = 0;
        if (e.readable) events.ready |= EV_RECV;
        if (e.writable) events.ready |= EV_SEND;
        if (e.exceptional) events.ready |= EV_ERR;
    }
    return true;
}

void Sock::SendAllTimed(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                        CThreadInterrupt& interrupt) const
{
    const auto deadline = NowMillis() + timeout;
    size_t sent = 0;
    for (;;) {
        const ssize_t ret = Send(data.data() + sent, data.size() - sent, 0);
        if (ret > 0) {
            sent += static_cast<size_t>(ret);
            if (sent == data.size()) return;
        } else {
            const int err = compat::LastSocketError();
            if (!IsTransientSocketError(err)) {
                throw std::runtime_error(tinyformat::FormatToString("send(): %s", SocketErrorText(err)));
            }
        }
        const auto now = NowMillis();
        if (now >= deadline) {
            throw std::runtime_error(tinyformat::FormatToString(
                "Send timeout (sent only %u of %u bytes before that)", sent, data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(tinyformat::FormatToString(
                "Send interrupted (sent only %u of %u bytes before that)", sent, data.size()));
        }
        WaitOne(std::min(deadline - now, std::chrono::milliseconds{IO_WAIT_SLICE}), EV_SEND);
    }
}

void Sock::SendAllTimed(const std::string& data, std::chrono::milliseconds timeout,
                        CThreadInterrupt& interrupt) const
{
    SendAllTimed(std::span{reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout,
                 interrupt);
}

std::string Sock::ReceiveUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                         CThreadInterrupt& interrupt, size_t max_data) const
{
    const auto deadline = NowMillis() + timeout;
    std::string data;
    for (;;) {
        if (data.size() >= max_data) {
            throw std::runtime_error(
                tinyformat::FormatToString("Received too many bytes without a terminator (%u)", data.size()));
        }
        char buf[512];
        const ssize_t peek_ret = Recv(buf, std::min(sizeof(buf), max_data - data.size()), MSG_PEEK);
        if (peek_ret == -1) {
            const int err = compat::LastSocketError();
            if (!IsTransientSocketError(err)) {
                throw std::runtime_error(tinyformat::FormatToString("recv(): %s", SocketErrorText(err)));
            }
        } else if (peek_ret == 0) {
            throw std::runtime_error("Connection unexpectedly closed by peer");
        } else {
            const auto peeked = static_cast<size_t>(peek_ret);
            const char* end = buf + peeked;
            const char* found = std::find(static_cast<const char*>(buf), end, static_cast<char>(terminator));
            const bool has_terminator = found != end;
            const size_t to_read = has_terminator ? static_cast<size_t>(found - buf) + 1 : peeked;
            const ssize_t read_ret = Recv(buf, to_read, 0);
            if (read_ret < 0 || static_cast<size_t>(read_ret) != to_read) {
                throw std::runtime_error(tinyformat::FormatToString(
                    "recv() returned %u bytes on attempt to read %u bytes but previous peek claimed %u bytes "
                    "are available",
                    read_ret, to_read, peeked));
            }
            data.append(buf, has_terminator ? to_read - 1 : to_read);
            if (has_terminator) return data;
        }
        const auto now = NowMillis();
        if (now >= deadline) {
            throw std::runtime_error(tinyformat::FormatToString(
                "Receive timeout (received %u bytes without terminator before that)", data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(tinyformat::FormatToString(
                "Receive interrupted (received %u bytes without terminator before that)", data.size()));
        }
        WaitOne(std::min(deadline - now, std::chrono::milliseconds{IO_WAIT_SLICE}), EV_RECV);
    }
}

bool Sock::CheckConnected(std::string& errmsg) const
{
    if (m_socket == INVALID_SOCKET) {
        errmsg = "not connected";
        return false;
    }
    char c;
    switch (Recv(&c, 1, MSG_PEEK)) {
    case -1: {
        const int err = compat::LastSocketError();
        if (IsTransientSocketError(err)) return true;
        errmsg = SocketErrorText(err);
        return false;
    }
    case 0:
        errmsg = "closed";
        return false;
    default:
        return true;
    }
}

void Sock::Close()
{
    if (m_socket == INVALID_SOCKET) return;
    if (compat::CloseSocket(m_socket) != 0) {
        LogAtWarning("Error closing socket %d: %s\n", m_socket, SocketErrorText(compat::LastSocketError()));
    }
    m_socket = INVALID_SOCKET;
}
