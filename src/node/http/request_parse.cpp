// The parse steps of a request: request line, headers and body.
#include <node/http/request.h>

#include <util/strings/parse_integral.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <algorithm>
#include <cassert>
#include <vector>

namespace zarnock_http {
// Defined out of line, which gives the vtable of this header-declared class a single home.
ContentTooLargeError::~ContentTooLargeError() = default;
} // namespace zarnock_http

namespace {

// The match is exact and case-sensitive, so "get" counts as UNKNOWN just like "DELETE".
HTTPRequest::Method MethodFromText(std::string_view text)
{
    if (text == "GET") return HTTPRequest::Method::GET;
    if (text == "POST") return HTTPRequest::Method::POST;
    if (text == "HEAD") return HTTPRequest::Method::HEAD;
    if (text == "PUT") return HTTPRequest::Method::PUT;
    // Refused with 405 at dispatch, once the whole request is read.
    return HTTPRequest::Method::UNKNOWN;
}

/** The minor digit of "HTTP/1.<digit>". */
uint8_t ParseVersion(std::string_view version)
{
    // A prefix found at position 0 also guarantees five characters, so the substr(5) below stays
    // in range.
    if (version.size() <= 4 || version.rfind("HTTP/") != 0)
        throw std::runtime_error("HTTP request line malformed");
    const auto numbers{SplitText<std::string_view>(version.substr(5), ".")};
    if (numbers.size() != 2) throw std::runtime_error("HTTP request line malformed");
    // "HTTP/1.1" splits into "1" and "1" and yields 1. "HTTP/2.0" and "HTTP/1.10" have the right
    // shape but fail here as a bad version, while "HTTP/1" has one part and is already malformed.
    if (numbers[0] != "1" || numbers[1].size() != 1 || !IsDigit(numbers[1][0])) {
        throw std::runtime_error("HTTP bad version");
    }
    return static_cast<uint8_t>(numbers[1][0] - '0');
}

} // namespace

std::string_view HTTPMethodText(HTTPRequest::Method method)
{
    switch (method) {
    case HTTPRequest::Method::UNKNOWN:
        return "unknown";
    case HTTPRequest::Method::GET:
        return "GET";
    case HTTPRequest::Method::POST:
        return "POST";
    case HTTPRequest::Method::HEAD:
        return "HEAD";
    case HTTPRequest::Method::PUT:
        return "PUT";
    }
    // Reached only by a value outside the enumerators; with assertions disabled the result is an
    // empty view.
    assert(false);
    return {};
}

// The members are assigned only after every check has passed, so a line that throws leaves method,
// target and version as they were.
bool HTTPRequest::ParseRequestLine(LineReader& reader)
{
    const std::optional<std::string_view> line{reader.NextLine()};
    if (!line) return false;
    // The shortest acceptable line, "GET / HTTP/1.1", has exactly 14 characters.
    if (line->size() < 14) throw std::runtime_error("HTTP request line too short");
    if (line->find('\0') != std::string_view::npos)
        throw std::runtime_error("Invalid request line contains NUL");
    const auto parts{SplitText<std::string_view>(*line, " ")};
    // Exactly two single spaces are expected: a doubled space adds an empty part, and a target
    // containing a space adds a fourth.
    if (parts.size() != 3) throw std::runtime_error("HTTP request line malformed");
    const uint8_t minor{ParseVersion(parts[2])};
    m_method = MethodFromText(parts[0]);
    // The parts are views into the line the reader returned, so the target is copied to outlive
    // it.
    m_target = std::string{parts[1]};
    m_version_major = 1;
    m_version_minor = minor;
    return true;
}

bool HTTPRequest::ParseHeaders(LineReader& reader) { return m_headers.Read(reader, /*store=*/true); }

bool HTTPRequest::ParseBody(LineReader& reader)
{
    const std::optional<std::string> encoding{m_headers.Find("Transfer-Encoding")};
    if (encoding && ToLowerAscii(*encoding) == "chunked") return ParseChunkedBody(reader);
    return ParseSizedBody(reader);
}

// Progress is kept in m_chunk_size (set while a chunk is open) and m_chunk_read (data bytes taken
// from it), so a chunk may arrive over many calls. A false return leaves both in place for the
// next call.
bool HTTPRequest::ParseChunkedBody(LineReader& reader)
{
    while (reader.BytesRemaining() > 0) {
        if (!m_chunk_size) {
            const std::optional<std::string_view> line{reader.NextLine()};
            if (!line) return false;
            // Anything after ';' is a chunk extension and is ignored. The size is hexadecimal:
            // "1A;x=y" becomes "1A", which is 26 bytes.
            const std::string_view size_text{TrimView(line->substr(0, line->find(';')))};
            const std::optional<uint64_t> size{ParseIntegral<uint64_t>(size_text, 16)};
            if (!size) throw std::runtime_error("Cannot parse chunk length value");
            m_chunk_size = size;
            // Refused when announced, before any of its data is taken.
            if (m_body.size() > MAX_HTTP_BODY_SIZE || MAX_HTTP_BODY_SIZE - m_body.size() < *size) {
                throw zarnock_http::ContentTooLargeError("Chunk will exceed max body size");
            }
        }
        // The last chunk: the trailers count as headers and are dropped.
        if (*m_chunk_size == 0) return m_headers.Read(reader, /*store=*/false);
        // Skipped when an earlier call took all the data but the line end had not arrived yet;
        // parsing then resumes at the terminator.
        if (m_chunk_read < *m_chunk_size) {
            const uint64_t take{std::min<uint64_t>(reader.BytesRemaining(), *m_chunk_size - m_chunk_read)};
            m_body.append(reader.TakeBytes(static_cast<size_t>(take)));
            m_chunk_read += take;
            if (m_chunk_read < *m_chunk_size) continue;
        }
        const std::optional<std::string_view> end{reader.NextLine()};
        if (!end) return false;
        // The data must be followed directly by a line end. With size 3 and "abcd" sent, "d" is
        // left over and lands here.
        if (!end->empty()) throw std::runtime_error("Improperly terminated chunk");
        m_chunk_size.reset();
        m_chunk_read = 0;
    }
    return false;
}

// The lengths are looked up and checked again on each call; the only progress kept is the size of
// m_body.
bool HTTPRequest::ParseSizedBody(LineReader& reader)
{
    const std::vector<std::string_view> lengths{m_headers.FindAll("Content-Length")};
    if (lengths.empty()) return true;
    // Repeated headers are accepted when their texts are identical: "5" and "5" pass, "5" and "05"
    // do not.
    if (std::any_of(lengths.begin(), lengths.end(),
                    [&](std::string_view v) { return v != lengths.front(); })) {
        throw std::runtime_error("Differing Content-Length values");
    }
    const std::optional<uint64_t> length{ParseIntegral<uint64_t>(lengths.front(), 10)};
    if (!length) throw std::runtime_error("Cannot parse Content-Length value");
    if (*length > MAX_HTTP_BODY_SIZE) throw zarnock_http::ContentTooLargeError("Max body size exceeded");
    // Takes no more than this body still lacks: with length 10, 4 bytes stored and 20 buffered, it
    // takes 6 and leaves 14 for whatever follows on the connection.
    const uint64_t take{std::min<uint64_t>(reader.BytesRemaining(), *length - m_body.size())};
    m_body.append(reader.TakeBytes(static_cast<size_t>(take)));
    return m_body.size() == *length;
}
