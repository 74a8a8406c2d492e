/*
 * Speaks the line-based control protocol with Tor over one blocking-style connection. Command
 * sends a line and queues its handler; ReceiveAndProcess appends what it reads to a buffer, and
 * ProcessBuffer cuts that into lines, gathers lines into a reply and passes the reply to the
 * oldest handler. Matching relies on order alone, so a handler must be queued for each command
 * sent and consumed by one reply. The free functions at the end take apart the text of reply lines
 * for the handlers.
 */
#include <node/net/torcontrol.h>

#include <common/net/lookup.h>
#include <node/net/connect.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/string.h>

#include <charconv>
#include <stdexcept>

TorControlConnection::TorControlConnection(CThreadInterrupt& interrupt) : m_interrupt{interrupt} {}

TorControlConnection::~TorControlConnection() { Disconnect(); }

bool TorControlConnection::Connect(const std::string& tor_control_center)
{
    if (m_sock) Disconnect();
    const auto service =
        ResolveServiceAddress(tor_control_center, DEFAULT_TOR_CONTROL_PORT, g_name_lookup_allowed);
    if (!service) {
        LogAtWarning("tor: Failed to look up control center %s\n", tor_control_center);
        return false;
    }
    m_sock = ConnectDirectly(*service, /*manual_connection=*/true);
    if (!m_sock) {
        LogAtWarning("tor: Error connecting to address %s\n", tor_control_center);
        return false;
    }
    m_recv_buffer.clear();
    m_message.Clear();
    m_reply_handlers.clear();
    LogAtDebug(KzLog::TOR, "Successfully connected to Tor control port\n");
    return true;
}

void TorControlConnection::Disconnect()
{
    m_sock.reset();
    m_recv_buffer.clear();
    m_message.Clear();
    m_reply_handlers.clear();
}

bool TorControlConnection::Command(const std::string& cmd, const ReplyHandlerCB& reply_handler)
{
    if (!m_sock) return false;
    try {
        m_sock->SendAllTimed(cmd + "\r\n", SEND_TIMEOUT, m_interrupt);
    } catch (const std::runtime_error& e) {
        LogAtWarning("tor: Error sending command: %s\n", e.what());
        return false;
    }
    // Queued after the send, so a failed command leaves no handler to catch a later command's
    // reply. No reply can slip in between, because replies are read by the same thread in
    // ReceiveAndProcess.
    m_reply_handlers.push_back(reply_handler);
    return true;
}

bool TorControlConnection::WaitForData(std::chrono::milliseconds timeout)
{
    if (!m_sock) return false;
    Sock::Event occurred = 0;
    // False covers a plain timeout as well as a failed wait; callers tell the two apart with
    // IsConnected.
    if (!m_sock->WaitOne(timeout, Sock::EV_RECV, &occurred)) return false;
    if (occurred & Sock::EV_ERR) {
        LogAtDebug(KzLog::TOR, "Socket error detected\n");
        Disconnect();
        return false;
    }
    return (occurred & Sock::EV_RECV) != 0;
}

bool TorControlConnection::ReceiveAndProcess()
{
    if (!m_sock) return false;
    std::byte buf[RECV_CHUNK];
    const ssize_t n = m_sock->Recv(buf, sizeof(buf), 0);
    if (n < 0) {
        const int err = compat::LastSocketError();
        // Nothing was read, but the connection still stands, so the caller may simply wait again.
        if (IsTransientSocketError(err)) return true;
        LogAtWarning("tor: Error reading from socket: %s\n", SocketErrorText(err));
        return false;
    }
    if (n == 0) {
        LogAtDebug(KzLog::TOR, "End of stream\n");
        return false;
    }
    // A read can end in the middle of a line or reply. The unfinished line stays in this buffer
    // and the unfinished reply in m_message until more arrives.
    m_recv_buffer.insert(m_recv_buffer.end(), buf, buf + n);
    try {
        return ProcessBuffer();
    } catch (const std::runtime_error& e) {
        LogAtWarning("tor: Error processing receive buffer: %s\n", e.what());
        return false;
    }
}

bool TorControlConnection::ProcessBuffer()
{
    LineReader reader{m_recv_buffer, MAX_LINE_LENGTH};
    // Whole lines consumed so far: on a throw the buffer keeps them, as the
    // owner disconnects anyway.
    while (const auto line = reader.NextLine()) {
        // A reply may hold 1000 lines; any further line before it is complete throws.
        if (m_message.lines.size() == MAX_LINES) {
            throw std::runtime_error(
                tinyformat::FormatToString("Control port reply exceeded %d lines, disconnecting", MAX_LINES));
        }
        // Too short for a three-digit code and a separator, so it is skipped and does not end the
        // reply.
        if (line->size() < 4) continue;
        int code = 0;
        const auto [end, ec] = std::from_chars(line->data(), line->data() + 3, code);
        // The code must use up all three characters: "250" gives 250, while "25x" stops early and
        // gives 0.
        m_message.code = (ec == std::errc{} && end == line->data() + 3) ? code : 0;
        m_message.lines.emplace_back(line->substr(4));
        // A space after the code marks the last line. "250-AUTH x" followed by "250 OK" makes one
        // reply with code 250 and the lines "AUTH x" and "OK".
        if ((*line)[3] != ' ') continue;

        // Notifications answer no command, so they must not use up a waiting handler.
        if (m_message.code > 599) {
            LogAtDebug(KzLog::TOR, "Received async notification %i\n", m_message.code);
        } else if (!m_reply_handlers.empty()) {
            // The handler may queue further commands behind those waiting;
            // it leaves the queue once it has returned.
            m_reply_handlers.front()(*this, m_message);
            if (!m_reply_handlers.empty()) m_reply_handlers.pop_front();
        } else {
            LogAtDebug(KzLog::TOR, "Received unexpected sync reply %i\n", m_message.code);
        }
        m_message.Clear();
    }
    m_recv_buffer.erase(m_recv_buffer.begin(), m_recv_buffer.begin() + reader.BytesConsumed());
    return true;
}

bool TorControlConnection::IsConnected() const
{
    if (!m_sock) return false;
    std::string errmsg;
    const bool connected = m_sock->CheckConnected(errmsg);
    if (!connected && !errmsg.empty()) LogAtDebug(KzLog::TOR, "Connection check failed: %s\n", errmsg);
    return connected;
}

std::pair<std::string, std::string> SplitFirstWord(std::string_view s)
{
    const size_t space = s.find(' ');
    // Without a space the rest is empty. Only one space is removed, so a second one would start
    // the rest.
    if (space == s.npos) return {std::string{s}, std::string{}};
    return {std::string{s.substr(0, space)}, std::string{s.substr(space + 1)}};
}

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

/** The value of a quoted string with its escapes resolved. */
std::string UnescapeQuoted(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char next = raw[i + 1];
        if (next == 'n') {
            out += '\n';
            ++i;
        } else if (next == 't') {
            out += '\t';
            ++i;
        } else if (next == 'r') {
            out += '\r';
            ++i;
        } else if (IsOctal(next)) {
            // One to three digits; a third only after a first digit of 0 to 3.
            const size_t max_digits = next <= '3' ? 3 : 2;
            // "\101" gives 1*64 + 0*8 + 1 = 65, the letter A. In "\477" only "47" is taken, giving
            // 39, and the 7 stays an ordinary character. The digit limit keeps the value at 255 or
            // below.
            size_t digits = 0;
            unsigned value = 0;
            while (digits < max_digits && i + 1 + digits < raw.size() && IsOctal(raw[i + 1 + digits])) {
                value = value * 8 + static_cast<unsigned>(raw[i + 1 + digits] - '0');
                ++digits;
            }
            out += static_cast<char>(value);
            // Steps over the digits; the loop's own increment steps over the backslash.
            i += digits;
        } else {
            // Any other escaped character stands for itself, such as a quote or a backslash.
            out += next;
            ++i;
        }
    }
    return out;
}

} // namespace

std::map<std::string, std::string> ParseKeyValueList(std::string_view s)
{
    std::map<std::string, std::string> result;
    size_t p = 0;
    while (p < s.size()) {
        const size_t key_end = s.find_first_of("= ", p);
        // A last word with neither "=" nor a space after it counts as malformed and discards the
        // pairs already found: "A=1 B" gives an empty map.
        if (key_end == s.npos) return {};
        if (s[key_end] == ' ') break; // positional arguments follow
        std::string key{s.substr(p, key_end - p)};
        p = key_end + 1;
        std::string value;
        if (p < s.size() && s[p] == '"') {
            ++p;
            const size_t start = p;
            bool escaped = false;
            while (p < s.size() && (escaped || s[p] != '"')) {
                // A backslash that is itself escaped does not escape what follows, so a quote
                // after two backslashes closes the value and a quote after one does not.
                escaped = !escaped && s[p] == '\\';
                ++p;
            }
            // The closing quote is missing.
            if (p == s.size()) return {};
            value = UnescapeQuoted(s.substr(start, p - start));
            ++p; // the closing quote
        } else {
            // Without a further space the search gives npos, which the minimum turns into the end
            // of the text.
            const size_t end = std::min(s.find(' ', p), s.size());
            value = std::string{s.substr(p, end - p)};
            p = end;
        }
        if (p < s.size() && s[p] == ' ') ++p;
        // When a key is repeated, its last value stands.
        result[key] = std::move(value);
    }
    return result;
}
