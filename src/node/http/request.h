// One HTTP request: its data, the incremental parser that fills it from
// received bytes, and the operations a handler uses to read it and to send
// its one reply.
#ifndef ZARNOCK_NODE_HTTP_REQUEST_H
#define ZARNOCK_NODE_HTTP_REQUEST_H

#include <common/net/netaddress.h>
#include <node/http/headers.h>
#include <node/http/response.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

class HTTPRemoteClient;
class LineReader;

/** The largest body of a request, after chunked decoding. */
inline constexpr uint64_t MAX_HTTP_BODY_SIZE{33554432};

namespace zarnock_http {

/** A request body beyond MAX_HTTP_BODY_SIZE; every other parse failure is a
 *  plain std::runtime_error. */
class ContentTooLargeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~ContentTooLargeError() override;
};

} // namespace zarnock_http

class HTTPRequest
{
public:
    enum class Method : uint32_t { UNKNOWN = 0, GET = 1, POST = 2, HEAD = 3, PUT = 4 };
    enum class ParseState : uint32_t { REQUEST_LINE = 0, HEADERS = 1, BODY = 2, COMPLETE = 3, FAILED = 4 };

    /** A request of the connection `client` (which may be empty: replies
     *  then go nowhere), version 1.1 until a request line says otherwise. */
    explicit HTTPRequest(std::weak_ptr<HTTPRemoteClient> client = {});
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    // Parse steps over the buffered bytes; each resumes where the previous
    // call stopped. They throw std::runtime_error (ContentTooLargeError for
    // an oversized body) on bad input.

    /** True once the request line is read and accepted; false when no
     *  complete line is buffered. */
    bool ParseRequestLine(LineReader& reader);
    /** True once the empty line after the headers is read. */
    bool ParseHeaders(LineReader& reader);
    /** True once the whole body (chunked or length-delimited) is read. */
    bool ParseBody(LineReader& reader);

    ParseState GetParseState() const { return m_parse_state; }
    void SetParseState(ParseState state) { m_parse_state = state; }

    Method GetMethod() const { return m_method; }
    /** The target exactly as in the request line (path and query). */
    const std::string& GetTarget() const { return m_target; }
    const std::string& GetBody() const { return m_body; }
    uint8_t VersionMajor() const { return m_version_major; }
    uint8_t VersionMinor() const { return m_version_minor; }
    const HTTPHeaders& Headers() const { return m_headers; }
    std::optional<std::string> FindHeader(std::string_view name) const { return m_headers.Find(name); }
    /** The percent-decoded value of the first query parameter whose decoded
     *  key is `key`; empty for a key without "=". */
    std::optional<std::string> FindQueryParameter(std::string_view key) const;
    /** The peer, or the unset service once the connection is gone. */
    CService PeerAddress() const;

    /** Adds a header to the reply. */
    void AddReplyHeader(std::string name, std::string value);
    /** Builds the reply with the server's headers and queues it on the
     *  connection; dropped silently when the connection is gone. A request
     *  gets exactly one reply. */
    void SendReply(HTTPStatusCode status, std::span<const std::byte> body);
    void SendReply(HTTPStatusCode status, std::string_view body = {});
    /** SendReply with "Cache-Control: no-store" (the server's own replies). */
    void SendUncachedReply(HTTPStatusCode status, std::string_view body = {});
    /** Whether SendReply has run. */
    bool Replied() const { return m_replied; }
    /** Whether the client announced "Expect: 100-continue" for its body. */
    bool ExpectsContinue() const;

private:
    Method m_method{Method::UNKNOWN};
    std::string m_target;
    uint8_t m_version_major{1};
    uint8_t m_version_minor{1};
    HTTPHeaders m_headers;
    std::string m_body;
    std::weak_ptr<HTTPRemoteClient> m_client;
    HTTPHeaders m_reply_headers;
    std::optional<uint64_t> m_chunk_size;
    uint64_t m_chunk_read{0};
    ParseState m_parse_state{ParseState::REQUEST_LINE};
    bool m_replied{false};

    bool ParseChunkedBody(LineReader& reader);
    bool ParseSizedBody(LineReader& reader);
};

/** "unknown", "GET", "POST", "HEAD" or "PUT". */
std::string_view HTTPMethodText(HTTPRequest::Method method);

#endif // ZARNOCK_NODE_HTTP_REQUEST_H
