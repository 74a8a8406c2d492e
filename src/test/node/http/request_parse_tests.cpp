/*
 * Tests the HTTP request parser by handing it raw bytes in pieces of varying size and comparing
 * what comes out. Most inputs go through a Feeder, which keeps the receive buffer and the
 * unfinished request between pieces and turns finished requests into Parsed values that compare in
 * one step. ParseWhole and ParseError wrap it for input given at once, one for results and one for
 * the error text. The last tests check query lookup, the header list and the response head
 * directly.
 */
#include <node/http/client.h>
#include <node/http/request.h>
#include <test/fixtures/http_cases.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using State = HTTPRequest::ParseState;

/** What a parsed request holds, comparable as one value. */
struct Parsed
{
    HTTPRequest::Method method;
    std::string target;
    int minor;
    std::vector<HTTPHeaders::Pair> headers;
    std::string body;
    // Compares the members in turn, so the same headers in another order count as a difference.
    bool operator==(const Parsed&) const = default;
};

// Feed calls this just before it drops the request, so the values have to be taken out here.
Parsed Summarise(const HTTPRequest& req)
{
    return {req.GetMethod(), req.GetTarget(), req.VersionMinor(), req.Headers().Pairs(), req.GetBody()};
}

/** Feeds the parts in turn into one receive buffer, parsing after each as
 *  the connection does, and collects every complete request. */
class Feeder
{
public:
    // One call may finish several requests or none. After a complete one the loop starts a new
    // HTTPRequest on the bytes left in the buffer, and it ends when the parser wants more. If
    // parsing throws, m_req keeps the failed request, so Current() can still be examined.
    void Feed(const std::string& bytes)
    {
        m_buffer += bytes;
        while (true) {
            if (!m_req) m_req = std::make_unique<HTTPRequest>();
            HTTPRemoteClient::ParseReceived(m_buffer, *m_req);
            if (m_req->GetParseState() != State::COMPLETE) return;
            m_done.push_back(Summarise(*m_req));
            m_req.reset();
        }
    }
    const std::vector<Parsed>& Done() const { return m_done; }
    const std::string& Buffer() const { return m_buffer; }
    // Null until the first Feed. After a Feed that returns normally it is the request still
    // waiting for bytes, even if none of its bytes have come yet.
    const HTTPRequest* Current() const { return m_req.get(); }

private:
    std::string m_buffer;
    std::unique_ptr<HTTPRequest> m_req;
    std::vector<Parsed> m_done;
};

// An unfinished request is simply absent from the result, so callers check the size or use at(0).
// Parse errors pass through to the caller.
std::vector<Parsed> ParseWhole(const std::string& bytes)
{
    Feeder feeder;
    feeder.Feed(bytes);
    return feeder.Done();
}

/** The error text of parsing `bytes`, or "" when it does not fail. */
std::string ParseError(const std::string& bytes, bool* too_large = nullptr)
{
    // Declared outside the try so that the handlers can check what a failure leaves behind: an
    // emptied buffer and a request in the FAILED state.
    Feeder feeder;
    try {
        feeder.Feed(bytes);
    } catch (const zarnock_http::ContentTooLargeError& e) {
        if (too_large) *too_large = true;
        EXPECT_TRUE(feeder.Buffer().empty());
        EXPECT_EQ(feeder.Current()->GetParseState(), State::FAILED);
        return e.what();
    } catch (const std::runtime_error& e) {
        if (too_large) *too_large = false;
        EXPECT_TRUE(feeder.Buffer().empty());
        EXPECT_EQ(feeder.Current()->GetParseState(), State::FAILED);
        return e.what();
    }
    return "";
}

// Three requests back to back, each with its own difficulty: padding around a header value, bare
// LF line ends with a counted body, and chunks. In the last, 1A is hexadecimal for the 26 letters,
// and the chunk extension and the spaces around 3 must be ignored.
const std::string PIPELINED{
    "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Spaced:   inner  value \t\r\n\r\n"
    "POST /b HTTP/1.0\nContent-Length: 11\nConnection: keep-alive\n\nhello world"
    "PUT /c HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
    "1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n  3  \r\nxyz\r\n0\r\nTrailer: t\r\n\r\n"};

} // namespace

TEST(HTTPRequestParse, RequestLines)
{
    struct Case
    {
        std::string line;
        HTTPRequest::Method method;
        std::string target;
        int minor;
    };
    using M = HTTPRequest::Method;
    // Methods match by exact case, so "get" parses without error but yields UNKNOWN, as OPTIONS
    // does. Targets stay undecoded.
    const std::vector<Case> cases{
        {"GET / HTTP/1.1", M::GET, "/", 1},
        {"POST /x HTTP/1.0", M::POST, "/x", 0},
        {"HEAD /%20?q HTTP/1.9", M::HEAD, "/%20?q", 9},
        {"PUT * HTTP/1.1", M::PUT, "*", 1},
        {"get / HTTP/1.1", M::UNKNOWN, "/", 1},
        {"OPTIONS / HTTP/1.1", M::UNKNOWN, "/", 1},
    };
    for (const Case& c : cases) {
        for (const char* end : {"\r\n", "\n"}) {
            // The first end closes the request line and the second is the empty line that closes
            // an empty header block.
            const auto parsed{ParseWhole(c.line + end + end)};
            ASSERT_EQ(parsed.size(), 1U) << c.line;
            EXPECT_EQ(parsed[0].method, c.method) << c.line;
            EXPECT_EQ(parsed[0].target, c.target) << c.line;
            EXPECT_EQ(parsed[0].minor, c.minor) << c.line;
        }
    }
}

TEST(HTTPRequestParse, RejectionTexts)
{
    for (const HTTPRejectionCase& c : HTTPRejectionCases()) {
        bool too_large{false};
        EXPECT_EQ(ParseError(c.raw, &too_large), c.error) << c.raw.substr(0, 80);
        // The flag tells which exception type arrived, so this ties the size error to status 413
        // and the other rejections to runtime_error.
        EXPECT_EQ(too_large, c.status == 413) << c.raw.substr(0, 80);
    }
}

TEST(HTTPRequestParse, HeaderValuesAndSizeLimit)
{
    const auto parsed{ParseWhole(PIPELINED)};
    ASSERT_EQ(parsed.size(), 3U);
    EXPECT_EQ(parsed[0].headers,
              (std::vector<HTTPHeaders::Pair>{{"Host", "h"}, {"X-Spaced", "inner  value"}}));
    EXPECT_EQ(ParseWhole("GET / HTTP/1.1\r\nEmpty:\r\n\r\n").at(0).headers,
              (std::vector<HTTPHeaders::Pair>{{"Empty", ""}}));

    // The limit counts header lines with their ends and the final empty line.
    EXPECT_EQ(ParseWhole(RequestWithHeaderBytes(8192)).size(), 1U);
    EXPECT_EQ(ParseError(RequestWithHeaderBytes(8193)), "HTTP headers exceed size limit");
    // Counted across parse calls, too.
    Feeder feeder;
    const std::string big{RequestWithHeaderBytes(8193)};
    EXPECT_THROW(
        {
            feeder.Feed(big.substr(0, 4000));
            feeder.Feed(big.substr(4000));
        },
        std::runtime_error);
}

TEST(HTTPRequestParse, Bodies)
{
    // Content-Length: equal repeats are fine; the limit itself is accepted.
    EXPECT_EQ(ParseWhole("POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc").at(0).body,
              "abc");
    Feeder at_limit;
    // The head alone leaves the request waiting; 33554432 bytes (32 MiB) is the largest body
    // accepted.
    at_limit.Feed("POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n");
    at_limit.Feed(std::string(33554432, 'b'));
    ASSERT_EQ(at_limit.Done().size(), 1U);
    EXPECT_EQ(at_limit.Done()[0].body.size(), 33554432U);

    // A chunked body ignores Content-Length; a list of codings is not chunked.
    EXPECT_EQ(ParseWhole("POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "2\r\nab\r\n0\r\n\r\n")
                  .at(0)
                  .body,
              "ab");
    EXPECT_EQ(ParseWhole("POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\nxy")
                  .at(0)
                  .body,
              "xy");
    // With neither a chunked coding nor a length, the request is complete at the end of its
    // headers.
    EXPECT_EQ(ParseWhole("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n").at(0).body, "");

    // Chunks that pass the limit together are refused when the passing one
    // is announced, before its data.
    Feeder chunks;
    // 0x1FFFFFF is 33554431, one byte under the limit. The next chunk of 1 reaches 33554432
    // exactly and is accepted; announcing 2 more must then throw, though none of their data has
    // been sent.
    chunks.Feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFF\r\n");
    chunks.Feed(std::string(0x1FFFFFF, 'c'));
    chunks.Feed("\r\n1\r\nd\r\n");
    EXPECT_TRUE(chunks.Done().empty());
    try {
        chunks.Feed("2\r\n");
        ADD_FAILURE() << "no size error";
    } catch (const zarnock_http::ContentTooLargeError& e) {
        EXPECT_STREQ(e.what(), "Chunk will exceed max body size");
    }
}

TEST(HTTPRequestParse, EverySplitOfPipelinedRequests)
{
    // Checked against literal values first, because the splits below are compared only with this
    // result and would not show an error common to both.
    const std::vector<Parsed> whole{ParseWhole(PIPELINED)};
    ASSERT_EQ(whole.size(), 3U);
    EXPECT_EQ(whole[0].target, "/a?x=1");
    EXPECT_EQ(whole[1].body, "hello world");
    EXPECT_EQ(whole[1].minor, 0);
    EXPECT_EQ(whole[2].body, "abcdefghijklmnopqrstuvwxyzxyz");
    // Trailers are dropped.
    EXPECT_EQ(whole[2].headers, (std::vector<HTTPHeaders::Pair>{{"Transfer-Encoding", "CHUNKED"}}));

    // Both ends are included, so an empty piece comes first or last; the cuts between fall inside
    // line ends, chunk sizes and bodies too.
    for (size_t split = 0; split <= PIPELINED.size(); ++split) {
        Feeder feeder;
        feeder.Feed(PIPELINED.substr(0, split));
        feeder.Feed(PIPELINED.substr(split));
        EXPECT_EQ(feeder.Done(), whole) << "split at " << split;
        EXPECT_TRUE(feeder.Buffer().empty());
    }
    Feeder bytewise;
    for (const char c : PIPELINED)
        bytewise.Feed(std::string(1, c));
    EXPECT_EQ(bytewise.Done(), whole);
}

TEST(HTTPRequestParse, FollowingBytesStayBuffered)
{
    // Calls the parser directly, since a Feeder would go on to consume the second request.
    std::string buffer{"GET / HTTP/1.1\r\n\r\nPOST /next HTTP/1.1\r\nCont"};
    HTTPRequest req;
    HTTPRemoteClient::ParseReceived(buffer, req);
    EXPECT_EQ(req.GetParseState(), State::COMPLETE);
    EXPECT_EQ(buffer, "POST /next HTTP/1.1\r\nCont");
    // A complete request parses nothing more.
    HTTPRemoteClient::ParseReceived(buffer, req);
    EXPECT_EQ(buffer, "POST /next HTTP/1.1\r\nCont");
}

TEST(HTTPRequestParse, QueryParameters)
{
    HTTPRequest req;
    // Of the repeated "a" the first wins, and a name without "=" gives an empty value rather than
    // nullopt. Names and values are decoded, so %6Bey is found as "key", while the name asked for
    // is taken literally. The "#" ends the query, which leaves "e" empty.
    std::string buffer{"GET /p?a=1&b&a=2&%6Bey=v%20x&&e=#a=frag HTTP/1.1\r\n\r\n"};
    HTTPRemoteClient::ParseReceived(buffer, req);
    EXPECT_EQ(req.FindQueryParameter("a"), "1");
    EXPECT_EQ(req.FindQueryParameter("b"), "");
    EXPECT_EQ(req.FindQueryParameter("key"), "v x");
    EXPECT_EQ(req.FindQueryParameter("e"), "");
    EXPECT_EQ(req.FindQueryParameter("frag"), std::nullopt);
    EXPECT_EQ(req.FindQueryParameter("%6Bey"), std::nullopt);

    HTTPRequest plain;
    std::string plain_buffer{"GET /p HTTP/1.1\r\n\r\n"};
    HTTPRemoteClient::ParseReceived(plain_buffer, plain);
    EXPECT_EQ(plain.FindQueryParameter("p"), std::nullopt);
}

TEST(HTTPHeaders, FindRemoveStringify)
{
    HTTPHeaders headers;
    headers.Write("Content-Type", "a");
    headers.Write("X", "1");
    headers.Write("content-type", "b");
    EXPECT_EQ(headers.Find("CONTENT-TYPE"), "a");
    EXPECT_EQ(headers.FindAll("Content-type"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(headers.Find("Content-Typ"), std::nullopt);
    // Removes both entries whatever their case, leaving just X. The closing empty line is written
    // even for an empty list.
    headers.Remove("CONTENT-type");
    EXPECT_EQ(headers.Stringify(), "X: 1\r\n\r\n");
    EXPECT_EQ(HTTPHeaders{}.Stringify(), "\r\n");
}

TEST(HTTPResponse, StatusLine)
{
    HTTPResponse response;
    response.m_status = HTTP_CONTENT_TOO_LARGE;
    response.m_headers.Write("A", "b");
    EXPECT_EQ(response.FormatHead(), "HTTP/1.1 413 Content too large\r\nA: b\r\n\r\n");
    response.m_version_minor = 0;
    // 299 has no reason text, yet the space after the code stays in the status line.
    response.m_status = static_cast<HTTPStatusCode>(299);
    EXPECT_EQ(response.FormatHead(), "HTTP/1.0 299 \r\nA: b\r\n\r\n");
}
