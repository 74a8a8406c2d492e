// The client side of the Tor control protocol: one TCP connection to a Tor
// control port, framed into lines, lines grouped into replies by their status
// code and separator, and every complete synchronous reply handed to the
// handler queued with the command that caused it, first in, first out. The
// object has no thread and no lock: its owner drives it from one thread
// (connect, command, wait, receive); another thread may only trigger the
// interrupt to abort a blocked send.
#ifndef ZARNOCK_NODE_NET_TORCONTROL_H
#define ZARNOCK_NODE_NET_TORCONTROL_H

#include <node/net/sock.h>
#include <util/threads/threadinterrupt.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** The control port a target text without a port means. */
inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT = 9051;

struct TorControlReply
{
    /** The status of the reply's last line; 0 when not a number. */
    int code{0};
    /** Every line's text after its four-character prefix. */
    std::vector<std::string> lines;

    void Clear()
    {
        code = 0;
        lines.clear();
    }
};

class TorControlConnection
{
public:
    using ReplyHandlerCB = std::function<void(TorControlConnection&, const TorControlReply&)>;

    static constexpr size_t MAX_LINES = 1000;
    static constexpr size_t MAX_LINE_LENGTH = 100000;
    static constexpr size_t RECV_CHUNK = 4096;
    static constexpr std::chrono::milliseconds SEND_TIMEOUT{10000};

    explicit TorControlConnection(CThreadInterrupt& interrupt);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    /** Connects to "host", "host:port" or "[v6]:port" (port 9051 when none
     *  is named); the connect blocks. Drops an earlier connection first. */
    bool Connect(const std::string& tor_control_center);
    /** Drops the socket, buffered bytes, the reply in progress and every
     *  queued handler (never called). */
    void Disconnect();
    /** Sends one command (without line end) and queues its handler; false,
     *  with nothing queued, when disconnected or when the send fails. */
    bool Command(const std::string& cmd, const ReplyHandlerCB& reply_handler);
    /** True when data can be read within the timeout. A socket error event
     *  disconnects. */
    bool WaitForData(std::chrono::milliseconds timeout);
    /** Reads once and dispatches every complete reply; false when the
     *  connection is finished (closed, failed, or the protocol broken). */
    bool ReceiveAndProcess();
    /** Frames and dispatches what the buffer holds; throws std::runtime_error
     *  on a line or reply beyond the limits. */
    bool ProcessBuffer();
    bool IsConnected() const;

private:
    CThreadInterrupt& m_interrupt;
    std::unique_ptr<Sock> m_sock;
    TorControlReply m_message;
    std::deque<ReplyHandlerCB> m_reply_handlers;
    std::vector<std::byte> m_recv_buffer;
};

/** The first word (before the first space) and the rest (after it). */
std::pair<std::string, std::string> SplitFirstWord(std::string_view s);

/** KEY=VALUE pairs up to the first positional argument; quoted values are
 *  unescaped. Empty on malformed input. */
std::map<std::string, std::string> ParseKeyValueList(std::string_view s);

#endif // ZARNOCK_NODE_NET_TORCONTROL_H
