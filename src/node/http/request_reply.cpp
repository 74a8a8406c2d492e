// What a handler reads from a request, and the building of its reply.
#include <node/http/request.h>

#include <common/startup/system.h>
#include <node/http/client.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/time/time.h>

#include <chrono>

// The weak pointer means that a request waiting for its handler does not keep a dropped connection
// alive.
HTTPRequest::HTTPRequest(std::weak_ptr<HTTPRemoteClient> client) : m_client{std::move(client)} {}

// For "/a?x=1&flag#top", "x" gives "1", "flag" gives an empty string and "top" gives nullopt,
// since the fragment is cut off first.
std::optional<std::string> HTTPRequest::FindQueryParameter(std::string_view key) const
{
    const std::string_view target{m_target};
    const size_t question{target.find('?')};
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query{target.substr(question + 1)};
    query = query.substr(0, query.find('#'));
    for (const std::string_view item : SplitText<std::string_view>(query, "&")) {
        const size_t equals{item.find('=')};
        // Without '=' the position is npos and substr takes the whole item as the key. Splitting
        // comes before decoding, so an encoded "%26" or "%3D" cannot act as a separator.
        if (PercentDecode(item.substr(0, equals)) != key) continue;
        if (equals == std::string_view::npos) return std::string{};
        return PercentDecode(item.substr(equals + 1));
    }
    return std::nullopt;
}

CService HTTPRequest::PeerAddress() const
{
    // Locking holds the client until its address has been copied out.
    if (const auto client{m_client.lock()}) return client->m_addr;
    return CService{};
}

bool HTTPRequest::ExpectsContinue() const
{
    // The expectation belongs to HTTP/1.1; from a 1.0 request it is ignored.
    if (m_version_major != 1 || m_version_minor < 1) return false;
    const std::optional<std::string> expect{m_headers.Find("Expect")};
    return expect && ToLowerAscii(*expect) == "100-continue";
}

void HTTPRequest::AddReplyHeader(std::string name, std::string value)
{
    m_reply_headers.Write(std::move(name), std::move(value));
}

void HTTPRequest::SendUncachedReply(HTTPStatusCode status, std::string_view body)
{
    m_reply_headers.Write("Cache-Control", "no-store");
    SendReply(status, body);
}

void HTTPRequest::SendReply(HTTPStatusCode status, std::string_view body)
{
    SendReply(status, std::as_bytes(std::span{body.data(), body.size()}));
}

// Both other ways to reply end here. The request's version and Connection header decide whether
// the connection persists, and headers added by the handler can still force it to close.
void HTTPRequest::SendReply(HTTPStatusCode status, std::span<const std::byte> body)
{
    m_replied = true;
    HTTPResponse response;
    response.m_version_major = m_version_major;
    response.m_version_minor = m_version_minor;
    response.m_status = status;
    response.m_headers = std::move(m_reply_headers);
    // A moved-from object has no dependable content, so the member is set back to empty.
    m_reply_headers = HTTPHeaders{};
    HTTPHeaders& headers{response.m_headers};

    // Replies with a 1xx or 204 status get neither Content-Length nor Content-Type.
    const bool has_body{!((status >= 100 && status <= 199) || status == HTTP_NO_CONTENT)};
    const std::optional<std::string> connection{FindHeader("Connection")};
    const std::string connection_lower{connection ? ToLowerAscii(*connection) : std::string{}};
    bool keep_alive{false};
    if (m_version_major == 1) {
        if (m_version_minor == 0) {
            // HTTP/1.0 closes by default, so keeping the connection must be asked for and is
            // confirmed in the reply; 1.1 persists unless told otherwise.
            if (connection_lower == "keep-alive") {
                headers.Write("Connection", "keep-alive");
                keep_alive = true;
            }
        } else {
            const auto now{
                std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch())};
            headers.Write("Date", FormatHttpDate(now.count()));
            keep_alive = true;
        }
        // On a connection that stays open the client needs the length to find the end of the body;
        // otherwise the close marks it.
        if (keep_alive && has_body) headers.Write("Content-Length", std::to_string(body.size()));
    }
    if (has_body && !headers.Find("Content-Type"))
        headers.Write("Content-Type", "text/html; charset=ISO-8859-1");
    if (connection_lower == "close") {
        // Clears a Connection header added by the handler first, so that it cannot contradict the
        // "close" the client asked for.
        headers.Remove("Connection");
        headers.Write("Connection", "close");
        keep_alive = false;
    }
    // A handler may also end the connection by adding "Connection: close" to its reply.
    for (const std::string_view value : headers.FindAll("Connection")) {
        if (ToLowerAscii(value) == "close") keep_alive = false;
    }

    if (const auto client{m_client.lock()}) client->Send(response, body, keep_alive);
}
