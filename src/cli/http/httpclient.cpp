/*
 * Sends an HTTP POST over a non-blocking socket and parses the answer, waiting in polls that are
 * bounded by steady-clock deadlines. The constructor connects, Post builds the request text,
 * SendAll writes it, and ReadResponse hands ReceiveSome to ReadHTTPResponse as a callback. The
 * parser itself knows nothing of sockets or time: it asks the callback for bytes and relies on its
 * exceptions to end a wait. One buffer carries the bytes through the whole parse, so body bytes
 * that arrive together with the headers are not lost.
 */
#include <cli/http/httpclient.h>

#include <common/net/lookup.h>
#include <common/net/netaddress.h>
#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/strings/parse_integral.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/strings/text_lines.h>
#include <util/strings/utf8.h>

#include <limits>
#include <thread>

#include <netinet/in.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view HEADER_END{"\r\n\r\n"};
constexpr std::string_view CRLF{"\r\n"};

//! Whole milliseconds left before the deadline, or nothing below one.
std::optional<int64_t> RemainingMillis(Clock::time_point deadline)
{
    // The cast drops fractions of a millisecond: 1500 microseconds left give 1, and 900 give
    // nothing. A deadline already passed gives a negative count and so nothing as well, which
    // means a poll is never given a zero or negative wait from here.
    const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()};
    if (left < 1) return std::nullopt;
    return left;
}

//! Yields the rest of the time slice after an empty receive.
void YieldSlice() { std::this_thread::sleep_for(std::chrono::milliseconds{0}); }

//! Appends received bytes until `ready` holds for the buffer.
template<typename Pred> void ReceiveUntil(const ReceiveFn& receive, std::string& buffer, Pred ready)
{
    // The buffer is tested before the first receive, since earlier reads may already have brought
    // enough. Waiting for bytes that never come ends only when the callback throws.
    while (!ready(buffer)) {
        auto bytes{receive()};
        if (!bytes) {
            YieldSlice();
            continue;
        }
        buffer += *bytes;
    }
}

int ParseStatusLine(std::optional<std::string_view> line)
{
    if (!line) throw HTTPError("Failed to read status line");
    // Twelve characters is the length of "HTTP/1.1 200", the shortest line of that version with a
    // status code.
    if (line->size() < 12 || !line->starts_with("HTTP/")) throw HTTPError("Invalid status line");
    const size_t space{line->find(' ')};
    // In "HTTP/1.1 200 OK" the first space is at 8 and the size is 15, so 6 characters follow it
    // and the first three, "200", are the code. The reason phrase is not looked at.
    if (space == std::string_view::npos || line->size() - space - 1 < 3) {
        throw HTTPError("Invalid status line format");
    }
    const auto status{ParseIntegral<int>(line->substr(space + 1, 3), 10)};
    if (!status) throw HTTPError("Invalid status code");
    return *status;
}

HTTPHeaders ParseHeaders(LineReader& reader)
{
    HTTPHeaders headers;
    while (true) {
        const auto line{reader.NextLine()};
        // The block passed in ends with an empty line, which is the usual way out of this loop.
        if (!line || line->empty()) return headers;
        const size_t colon{line->find(':')};
        if (colon == std::string_view::npos) throw HTTPError("Header missing colon (:)");
        const std::string_view name{TrimView(line->substr(0, colon))};
        if (name.empty()) throw HTTPError("Empty header name");
        // Only the first colon separates, so "Location: a:80" gives "Location" and "a:80".
        // Repeated names are all kept in the order received, and FindHeaderValue then answers with
        // the first.
        headers.emplace_back(std::string{name}, std::string{TrimView(line->substr(colon + 1))});
    }
}

// Each pass works on the chunk at the front of the buffer. When the chunk is not complete, the
// pass adds bytes and starts again from the same size line, so nothing is removed before the whole
// chunk is there.
std::string ReadChunkedBody(const ReceiveFn& receive, std::string& buffer)
{
    std::string body;
    while (true) {
        ReceiveUntil(receive, buffer, [](const std::string& b) { return b.find(CRLF) != std::string::npos; });
        const size_t line_end{buffer.find(CRLF)};
        const std::string_view line{std::string_view{buffer}.substr(0, line_end)};
        // The size is hexadecimal and ends at a semicolon, after which extensions may follow:
        // "1a;x=y" gives 26. Without a semicolon the whole line is taken.
        const auto size{ParseIntegral<uint64_t>(TrimView(line.substr(0, line.find(';'))), 16)};
        if (!size) throw HTTPError("Invalid chunk size");
        if (*size == 0) {
            // After the last chunk "0\r\n\r\n" this leaves "\r\n", which the loop below sees as an
            // empty line at position 0 and so ends the body.
            buffer.erase(0, line_end + CRLF.size());
            // Trailer lines up to and including the empty one.
            while (true) {
                ReceiveUntil(receive, buffer,
                             [](const std::string& b) { return b.find(CRLF) != std::string::npos; });
                const size_t end{buffer.find(CRLF)};
                buffer.erase(0, end + CRLF.size());
                if (end == 0) return body;
            }
        }
        const uint64_t head{line_end + CRLF.size()};
        // The limit is tested by subtraction because the sum below could wrap around. A wrapped
        // total would be small, pass for a complete chunk and put the erase at the wrong place.
        if (*size > std::numeric_limits<uint64_t>::max() - head - 2) throw HTTPError("Chunk size too large");
        // The total covers the size line, the data and the line end after the data. For
        // "5\r\nhello\r\n" the head is 3 and the total 10.
        const uint64_t total{head + *size + 2};
        if (buffer.size() < total) {
            auto bytes{receive()};
            if (bytes) {
                buffer += *bytes;
            } else {
                YieldSlice();
            }
            continue;
        }
        body.append(buffer, head, *size);
        buffer.erase(0, total);
    }
}

} // namespace

std::optional<std::string> FindHeaderValue(const HTTPHeaders& headers, std::string_view name)
{
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCaseAscii(key, name)) return value;
    }
    return std::nullopt;
}

HTTPClientResponse ReadHTTPResponse(const ReceiveFn& receive)
{
    HTTPClientResponse response;
    std::string buffer;
    size_t block_end{0};
    while (true) {
        auto bytes{receive()};
        if (!bytes) {
            YieldSlice();
            continue;
        }
        // Search from just before the new bytes: the end marker may straddle
        // two receives.
        const size_t from{buffer.size() >= HEADER_END.size() ? buffer.size() - (HEADER_END.size() - 1) : 0};
        buffer += *bytes;
        const size_t found{buffer.find(HEADER_END, from)};
        if (found != std::string::npos) {
            block_end = found + HEADER_END.size();
            break;
        }
        if (buffer.size() > MAX_RESPONSE_HEADER_BLOCK) throw HTTPError("Header block too large");
    }
    // The loop leaves as soon as it finds the marker, before its own size test. A last receive can
    // bring a marker that ends past the limit, so the length of the block is tested once more.
    if (block_end > MAX_RESPONSE_HEADER_BLOCK) throw HTTPError("Header block too large");

    // The reader covers the header block only, so that body bytes are never taken for headers. It
    // reads from the buffer's own memory, which must not change until the headers are copied out.
    LineReader reader{std::as_bytes(std::span{buffer.data(), block_end}), block_end};
    response.status = ParseStatusLine(reader.NextLine());
    const HTTPHeaders headers{ParseHeaders(reader)};

    enum class Framing { CHUNKED, SIZED, UNTIL_CLOSE } framing{Framing::UNTIL_CLOSE};
    uint64_t length{0};
    // Chunked coding wins over Content-Length: when both are present, the length is not even
    // parsed. The value is lowered first, so "Chunked" counts too.
    if (const auto te{FindHeaderValue(headers, "transfer-encoding")};
        te && ToLowerAscii(*te).find("chunked") != std::string::npos) {
        framing = Framing::CHUNKED;
    } else if (const auto cl{FindHeaderValue(headers, "content-length")}) {
        const auto parsed{ParseIntegral<uint64_t>(*cl, 10)};
        if (!parsed) throw HTTPError("Invalid Content-Length");
        length = *parsed;
        if (length > 0) framing = Framing::SIZED;
    }
    // The status and headers are held as copies by now, so their block can go. What stays in the
    // buffer is the beginning of the body.
    buffer.erase(0, block_end);

    switch (framing) {
    case Framing::SIZED:
        ReceiveUntil(receive, buffer, [&](const std::string& b) { return b.size() >= length; });
        // The last receive may have brought more than the announced length; the surplus is cut
        // off.
        buffer.resize(length);
        response.body = std::move(buffer);
        break;
    case Framing::UNTIL_CLOSE:
        try {
            // The condition never holds, so only an exception ends the reading. RecvEOF is the
            // normal end and leaves the bytes collected so far in the buffer; a timeout or read
            // error is not caught here and fails the response.
            ReceiveUntil(receive, buffer, [](const std::string&) { return false; });
        } catch (const HTTPClient::RecvEOF&) {
        }
        response.body = std::move(buffer);
        break;
    case Framing::CHUNKED:
        response.body = ReadChunkedBody(receive, buffer);
        break;
    }
    return response;
}

namespace {

//! A fresh non-blocking TCP socket connected to `addr` within `timeout_ms`,
//! or INVALID_SOCKET.
compat::SOCKET ConnectWithin(const CService& addr, int64_t timeout_ms)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!addr.FillSockAddr(reinterpret_cast<sockaddr*>(&storage), len)) return compat::INVALID_SOCKET;
    const compat::SOCKET s{compat::CreateSocket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (s == compat::INVALID_SOCKET) return s;
    // From here on the function owns an open socket, and every failure must go through this to
    // close it. On success the ownership passes to the caller.
    auto fail{[&] {
        compat::CloseSocket(s);
        return compat::INVALID_SOCKET;
    }};
    if (!compat::SocketSetNonBlocking(s)) return fail();
    if (compat::SocketConnect(s, reinterpret_cast<const sockaddr*>(&storage), len) == 0) return s;
    // On a non-blocking socket a connect usually reports that it is still in progress. That is no
    // failure; the poll below waits for its outcome.
    if (!compat::IsConnectInProgressError(compat::LastSocketError())) return fail();
    compat::PollEntry entry{.socket = s, .want_write = true};
    if (!compat::PollSockets(std::span{&entry, 1}, timeout_ms) || !entry.writable) return fail();
    // A socket also becomes writable when the connection attempt has failed, for example when it
    // was refused. SO_ERROR holds the actual result, and 0 means connected.
    int error{0};
    socklen_t error_len{sizeof(error)};
    if (compat::SocketGetOption(s, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0)
        return fail();
    return s;
}

} // namespace

std::string ShownHostName(std::string_view host)
{
    const bool plain{IsWellFormedUtf8(host) && !HoldsControlCharacter(host)};
    if (plain) return std::string{host};
    return tinyformat::FormatToString("(a name of %u bytes holding a control character or not text)",
                                      host.size());
}

HTTPClient::HTTPClient(const std::string& host, uint16_t port, int64_t timeout_seconds)
    : m_host{host}, m_timeout_seconds{timeout_seconds}
{
    const std::vector<CService> addresses{ResolveServiceAddresses(host, port, /*allow_lookup=*/true, 256)};
    if (addresses.empty())
        throw CConnectionFailed(
            tinyformat::FormatToString("Could not resolve host: %s", ShownHostName(host)));
    // All addresses share this one deadline, which starts after the name is resolved. With 10
    // seconds, a first address that takes 4 to fail leaves 6 for the others, and one that uses up
    // all 10 ends the search.
    const auto deadline{Clock::now() + std::chrono::seconds{timeout_seconds}};
    for (const auto& address : addresses) {
        const auto left{RemainingMillis(deadline)};
        if (!left) break;
        m_socket = ConnectWithin(address, *left);
        if (m_socket != compat::INVALID_SOCKET) return;
    }
    // No socket is open at this point, since ConnectWithin closes those that fail. This matters
    // because the destructor does not run when the constructor throws.
    throw CConnectionFailed("Could not connect to the server");
}

HTTPClient::~HTTPClient()
{
    if (m_socket != compat::INVALID_SOCKET) compat::CloseSocket(m_socket);
}

bool HTTPClient::SendAll(std::string_view data)
{
    const auto deadline{Clock::now() + std::chrono::seconds{m_timeout_seconds}};
    while (!data.empty()) {
        const auto left{RemainingMillis(deadline)};
        if (!left) return false;
        compat::PollEntry entry{.socket = m_socket, .want_write = true};
        if (!compat::PollSockets(std::span{&entry, 1}, *left)) return false;
        if (!entry.writable) continue;
        const ssize_t sent{compat::SocketSend(m_socket, data.data(), data.size(), 0)};
        if (sent < 0) {
            if (!compat::IsTransientSocketError(compat::LastSocketError())) return false;
            YieldSlice();
            continue;
        }
        // A send may take only part of the data. If 4096 of 10000 bytes went out, the next pass
        // goes on with the remaining 5904 under the same deadline.
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

std::optional<std::string> HTTPClient::ReceiveSome(Clock::time_point deadline)
{
    const auto left{RemainingMillis(deadline)};
    if (!left) throw CConnectionFailed("timeout");
    compat::PollEntry entry{.socket = m_socket, .want_read = true};
    if (!compat::PollSockets(std::span{&entry, 1}, *left) || !entry.readable)
        throw CConnectionFailed("timeout");
    char chunk[4096];
    const ssize_t got{compat::SocketRecv(m_socket, chunk, sizeof(chunk), 0)};
    if (got < 0) {
        const int err{compat::LastSocketError()};
        // The caller simply asks again with the same deadline, so repeated temporary errors still
        // end in "timeout".
        if (compat::IsTransientSocketError(err)) return std::nullopt;
        throw CConnectionFailed(tinyformat::FormatToString("Read error: %s", SystemErrorText(err)));
    }
    // A receive of zero bytes means that the server has closed its side. It has a type of its own
    // because ReadHTTPResponse accepts it as the end of a body without framing, while anywhere
    // else it counts as a failed connection.
    if (got == 0) throw RecvEOF();
    return std::string(chunk, static_cast<size_t>(got));
}

HTTPClientResponse HTTPClient::ReadResponse()
{
    // The deadline is fixed once for the whole response. A server that sends a few bytes at a time
    // cannot extend it.
    const auto deadline{Clock::now() + std::chrono::seconds{m_timeout_seconds}};
    return ReadHTTPResponse([&] { return ReceiveSome(deadline); });
}

HTTPClientResponse HTTPClient::Post(const std::string& target,
                                    std::span<const std::pair<std::string, std::string>> headers,
                                    const std::string& body)
{
    try {
        // The request for "Connection: close" is what lets a response without a length end at all,
        // as its body is read until the server closes. Content-Length counts the bytes of the
        // body, not its characters.
        std::string request{tinyformat::FormatToString(
            "POST %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Length: %d\r\n", target, m_host,
            body.size())};
        for (const auto& [name, value] : headers)
            request += name + ": " + value + "\r\n";
        request += "\r\n";
        request += body;
        if (!SendAll(request)) throw CConnectionFailed("Failed to send HTTP request");
        return ReadResponse();
    } catch (const HTTPError& e) {
        throw CConnectionFailed(tinyformat::FormatToString("HTTP error: %s", e.what()));
    }
}
