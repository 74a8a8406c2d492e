// The client's own HTTP/1.1 transport: one connection per request, one POST
// that asks the server to close afterwards, and one response whose body is
// framed by chunked coding, by Content-Length or by the end of the
// connection. Every phase (connecting, sending, reading the response) has a
// deadline of the timeout from its start. Failures are exceptions:
// CConnectionFailed for anything that breaks the connection or runs out of
// time (RecvEOF for the end of the connection), HTTPError for a response
// that is not well-formed HTTP, which Post reports as a CConnectionFailed.
#ifndef ZARNOCK_CLI_HTTP_HTTPCLIENT_H
#define ZARNOCK_CLI_HTTP_HTTPCLIENT_H

#include <compat/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CConnectionFailed : public std::runtime_error
{
public:
    explicit CConnectionFailed(const std::string& msg) : std::runtime_error(msg) {}
};

class HTTPError : public std::runtime_error
{
public:
    explicit HTTPError(const std::string& msg) : std::runtime_error(msg) {}
};

struct HTTPClientResponse
{
    int status{0};
    std::string body;
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

//! The most bytes the header block of a response may take: a server that
//! never ends its headers is given up on here rather than buffered for the
//! whole timeout.
inline constexpr size_t MAX_RESPONSE_HEADER_BLOCK{1 << 20};

//! The value of the first header whose name equals `name` ignoring ASCII
//! case.
std::optional<std::string> FindHeaderValue(const HTTPHeaders& headers, std::string_view name);

/** The host name `host` as an error shows it: as written when it is text
 *  without a control character, and otherwise by its length only. Such a
 *  name is not one the user typed: a configuration value that ran on past
 *  its line (a line end the reader did not take) may hold the next lines,
 *  and a password among them. */
std::string ShownHostName(std::string_view host);

//! Gives the next received bytes, or nothing after a temporary error; throws
//! CConnectionFailed (RecvEOF at the end of the connection).
using ReceiveFn = std::function<std::optional<std::string>()>;

/** Reads one response from `receive`: the status line, the headers and the
 *  body. Throws HTTPError for malformed HTTP, and what `receive` throws. */
HTTPClientResponse ReadHTTPResponse(const ReceiveFn& receive);

class HTTPClient
{
public:
    class RecvEOF : public CConnectionFailed
    {
    public:
        RecvEOF() : CConnectionFailed("EOF") {}
    };

    /** Resolves the host and connects to the first address that accepts
     *  before the deadline; throws CConnectionFailed "Could not resolve host:
     *  %s" or "Could not connect to the server". */
    HTTPClient(const std::string& host, uint16_t port, int64_t timeout_seconds);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    //! Sends the request and reads the response; throws CConnectionFailed.
    HTTPClientResponse Post(const std::string& target,
                            std::span<const std::pair<std::string, std::string>> headers,
                            const std::string& body);

    //! True when every byte was sent before the send deadline.
    bool SendAll(std::string_view data);
    //! Bytes received before the deadline, or nothing after a temporary
    //! error; throws CConnectionFailed "timeout", "Read error: %s" or RecvEOF.
    std::optional<std::string> ReceiveSome(std::chrono::steady_clock::time_point deadline);
    HTTPClientResponse ReadResponse();

private:
    compat::SOCKET m_socket{compat::INVALID_SOCKET};
    std::string m_host;
    int64_t m_timeout_seconds;
};

#endif // ZARNOCK_CLI_HTTP_HTTPCLIENT_H
