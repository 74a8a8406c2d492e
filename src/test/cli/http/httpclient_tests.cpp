/*
 * Tests the HTTP client of the command line tool at two depths. The reader tests hand the response
 * parser scripted pieces of text without a socket, which makes every split of the input and the
 * end of the connection repeatable. The loopback tests run a real client against a one-connection
 * server on its own thread, and cover the request bytes, timeouts, refusals and the fallback to a
 * second address. In those, the server's destructor joins the thread, so data shared with the
 * serving function may be read once the server is gone. The last tests check how a host that
 * cannot be resolved is named in the error.
 */
#include <cli/http/httpclient.h>

#include <common/net/lookup.h>
#include <common/net/netaddress.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

//! A receive function that hands out the pieces in order, then the end of
//! the connection.
ReceiveFn Pieces(std::vector<std::string> pieces)
{
    // The list and the position sit behind a shared pointer, so copies of the returned function
    // advance one common position rather than each starting over.
    auto state{std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(pieces), 0)};
    return [state]() -> std::optional<std::string> {
        auto& [list, next] = *state;
        // Every call after the last piece throws again. The reader takes this as the end of a body
        // without framing, and as the error "EOF" anywhere else.
        if (next == list.size()) throw HTTPClient::RecvEOF();
        return list[next++];
    };
}

// One row of the table. An empty error means that the read must succeed; otherwise status and body
// are not compared, and the rows leave them at 0 and empty.
struct ReadCase
{
    const char* what;
    std::vector<std::string> pieces;
    int status;
    std::string body;
    std::string error; //!< the HTTPError or CConnectionFailed text, when one is expected
};

// Ends with its line break, so a row can append header lines directly.
const std::string OK{"HTTP/1.1 200 OK\r\n"};

std::vector<ReadCase> Cases()
{
    // Some rows depend on exact numbers. The chunk size 1A is hexadecimal for 26, the whole
    // alphabet, and the 3 digits after it make a body of 29 bytes. The sixteen F digits are the
    // largest 64-bit value. The oversized header row never ends its line, so the limit has to fire
    // before the reader meets the end of the connection.
    return {
        {"sized body, more bytes after it", {OK + "Content-Length: 5\r\n\r\nhello world"}, 200, "hello", ""},
        {"sized body across receives", {OK + "Content-Len", "gth: 5\r\n\r", "\nhe", "llo"}, 200, "hello", ""},
        {"length 0 reads until the close", {OK + "Content-Length: 0\r\n\r\nab", "cd"}, 200, "abcd", ""},
        {"no framing reads until the close", {OK + "\r\nxyz"}, 200, "xyz", ""},
        {"chunked with extension and trailer",
         {OK + "Transfer-Encoding: gzip, "
               "chunked\r\n\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\n"
               "X-Trailer: 1\r\n\r\n"},
         200,
         "abcdefghijklmnopqrstuvwxyz123",
         ""},
        {"chunked one byte at a time", {}, 200, "hello", ""}, // filled below
        {"header names without case",
         {OK + "TRANSFER-ENCODING: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
         200,
         "ok",
         ""},
        {"content-length name case", {OK + "Content-length: 2\r\n\r\nokay"}, 200, "ok", ""},
        {"four-digit status reads three", {"HTTP/1.1 2000 OK\r\nContent-Length: 1\r\n\r\nx"}, 200, "x", ""},
        {"404 is a status like others",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"},
         404,
         "{}",
         ""},
        {"status line too short", {"HTTP/1.1 20\r\n\r\n"}, 0, "", "Invalid status line"},
        {"status line without HTTP/", {"HTTX/1.1 200 OK\r\n\r\n"}, 0, "", "Invalid status line"},
        {"status code with a letter", {"HTTP/1.1 2x0 OK\r\n\r\n"}, 0, "", "Invalid status code"},
        {"no space in the status line", {"HTTP/1.1_200_OK\r\n\r\n"}, 0, "", "Invalid status line format"},
        {"empty status line", {"\r\n\r\n"}, 0, "", "Invalid status line"},
        {"header without a colon", {OK + "Broken\r\n\r\n"}, 0, "", "Header missing colon (:)"},
        {"header without a name", {OK + " : value\r\n\r\n"}, 0, "", "Empty header name"},
        {"bad content length", {OK + "Content-Length: 5x\r\n\r\nhello"}, 0, "", "Invalid Content-Length"},
        {"negative content length", {OK + "Content-Length: -1\r\n\r\n"}, 0, "", "Invalid Content-Length"},
        {"bad chunk size", {OK + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"}, 0, "", "Invalid chunk size"},
        {"chunk size past the largest number",
         {OK + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n"},
         0,
         "",
         "Chunk size too large"},
        {"close after the headers of a sized body", {OK + "Content-Length: 10\r\n\r\nabc"}, 0, "", "EOF"},
        {"close inside the headers", {OK + "Content-Length"}, 0, "", "EOF"},
        {"header block too large",
         {OK + "X-Long: " + std::string(MAX_RESPONSE_HEADER_BLOCK, 'a')},
         0,
         "",
         "Header block too large"},
    };
}

TEST(HTTPResponseReader, Table)
{
    auto cases{Cases()};
    const std::string chunked{OK + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"};
    // Fills the row left without pieces, one character per receive, so that every line break and
    // chunk boundary is split. The index 5 is that row's position in the table: a row inserted
    // before it means changing the index.
    for (char c : chunked)
        cases[5].pieces.emplace_back(1, c);
    for (const auto& c : cases) {
        // Names the row in any failure message, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        try {
            const HTTPClientResponse response{ReadHTTPResponse(Pieces(c.pieces))};
            EXPECT_TRUE(c.error.empty()) << "no error";
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(response.body, c.body);
        } catch (const std::runtime_error& e) {
            // For a row that expects success the expected text is empty, so an unforeseen
            // exception fails here and shows its message.
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(HTTPResponseReader, EmptyReceivesAreRetried)
{
    int calls{0};
    const ReceiveFn receive{[&]() -> std::optional<std::string> {
        // The first three calls return no data, which must not be taken for a closed connection.
        // The fourth delivers the whole reply, and any further call would meet the end.
        if (++calls < 4) return std::nullopt;
        if (calls == 4) return OK + "Content-Length: 2\r\n\r\nok";
        throw HTTPClient::RecvEOF();
    }};
    EXPECT_EQ(ReadHTTPResponse(receive).body, "ok");
}

TEST(HTTPResponseReader, FindHeaderValueTakesTheFirst)
{
    const HTTPHeaders headers{{"A", "1"}, {"content-LENGTH", "2"}, {"Content-Length", "3"}};
    // Matching ignores case and the first match wins: "content-LENGTH" with 2 comes before the
    // exactly spelled entry with 3.
    EXPECT_EQ(FindHeaderValue(headers, "Content-Length"), "2");
    EXPECT_EQ(FindHeaderValue(headers, "b"), std::nullopt);
}

//! A loopback listener whose one connection is served by `serve`.
class LoopbackServer
{
public:
    // Binds to port 0, so the system picks a free port, and getsockname reads back which one. The
    // port is stored and the socket is listening before the thread starts, so a client may connect
    // as soon as the constructor returns.
    template<typename Serve> explicit LoopbackServer(Serve serve)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len{sizeof(addr)};
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        EXPECT_EQ(listen(m_listener, 4), 0);
        // The serving function is copied into the thread, but what it captured by reference still
        // belongs to the test and must outlive this server.
        m_thread = std::thread{[this, serve] {
            const int conn{accept(m_listener, nullptr, nullptr)};
            // A negative descriptor is the usual result when the destructor shuts the listener
            // down before anyone has connected.
            if (conn < 0) return;
            serve(conn);
            close(conn);
        }};
    }
    ~LoopbackServer()
    {
        // On Linux the shutdown wakes a thread still blocked in accept. The join comes before the
        // close, so the descriptor cannot be reused while the thread may still use it. The join
        // also waits for the serving function, which therefore has to return by itself.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_listener{-1};
    uint16_t m_port{0};
    std::thread m_thread;
};

//! Reads the request up to the end of its body (the test requests carry a
//! body of known length).
std::string ReadRequest(int conn, size_t body_length)
{
    std::string in;
    char buf[4096];
    while (true) {
        const size_t end{in.find("\r\n\r\n")};
        // The 4 skips the blank line that ends the headers. Without a request of the full length,
        // the loop ends when the peer closes or recv fails, and returns what has arrived.
        if (end != std::string::npos && in.size() >= end + 4 + body_length) return in;
        const ssize_t got{recv(conn, buf, sizeof(buf), 0)};
        if (got <= 0) return in;
        in.append(buf, static_cast<size_t>(got));
    }
}

TEST(HTTPClientLoopback, PostSendsTheRequestAndReadsTheReply)
{
    // Written by the server thread. The inner block ends before it is compared, and the join at
    // that point makes the read safe.
    std::string seen;
    {
        LoopbackServer server{[&](int conn) {
            // 4 is the length of the body sent below, the two braces and a line break.
            seen = ReadRequest(conn, 4);
            const std::string reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"};
            // MSG_NOSIGNAL turns a write to a connection the client has already closed into an
            // error return instead of a SIGPIPE that would end the test program.
            send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        }};
        HTTPClient client{"127.0.0.1", server.Port(), 30};
        const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
        const HTTPClientResponse response{client.Post("/wallet/a%20b", headers, "{}\r\n")};
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "{}");
    }
    // The whole request is compared, so the order of headers counts: the client's own come first,
    // then the caller's.
    EXPECT_EQ(seen,
              "POST /wallet/a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n"
              "Content-Type: application/json\r\n\r\n{}\r\n");
}

TEST(HTTPClientLoopback, MalformedReplyReachesTheCallerAsConnectionFailure)
{
    LoopbackServer server{[&](int conn) {
        ReadRequest(conn, 0);
        // The letter in the status code makes the reader fail; the caller must see that as a
        // connection failure with the prefix "HTTP error: ".
        const std::string reply{"HTTP/1.1 2x0 OK\r\n\r\n"};
        send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }};
    HTTPClient client{"127.0.0.1", server.Port(), 30};
    try {
        client.Post("/", {}, "");
        ADD_FAILURE() << "no error";
    } catch (const CConnectionFailed& e) {
        EXPECT_STREQ(e.what(), "HTTP error: Invalid status code");
    }
}

TEST(HTTPClientLoopback, EndlessHeadersRunIntoTheDeadline)
{
    // Declared before the server so that it outlives the thread that polls it.
    std::atomic<bool> done{false};
    LoopbackServer server{[&](int conn) {
        ReadRequest(conn, 0);
        // The blank line that would end the headers is missing, so the client keeps waiting for
        // more.
        const std::string start{"HTTP/1.1 200 OK\r\nX-A: 1\r\n"};
        send(conn, start.data(), start.size(), MSG_NOSIGNAL);
        // Nothing more until the client has given up.
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }};
    // The limit is 1 instead of the 30 used elsewhere, because this test has to sit through it.
    HTTPClient client{"127.0.0.1", server.Port(), 1};
    try {
        client.Post("/", {}, "");
        ADD_FAILURE() << "no error";
    } catch (const CConnectionFailed& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    // Must be set before the server is destroyed, or its destructor would wait forever for the
    // serving loop.
    done = true;
}

TEST(HTTPClientLoopback, RefusedAndUnresolvableHosts)
{
    // A port that was just listened on and closed refuses.
    uint16_t port{0};
    {
        LoopbackServer server{[](int) {}};
        port = server.Port();
        // Gives the server the one connection it waits for, so its thread can finish before the
        // port is closed.
        HTTPClient wake{"127.0.0.1", port, 5};
    }
    try {
        HTTPClient client{"127.0.0.1", port, 5};
        ADD_FAILURE() << "connected";
    } catch (const CConnectionFailed& e) {
        EXPECT_STREQ(e.what(), "Could not connect to the server");
    }
    try {
        HTTPClient client{"", port, 5};
        ADD_FAILURE() << "connected";
    } catch (const CConnectionFailed& e) {
        EXPECT_STREQ(e.what(), "Could not resolve host: ");
    }
}

TEST(HTTPClientLoopback, FirstAddressRefusesSecondConnects)
{
    LoopbackServer server{[&](int conn) {
        ReadRequest(conn, 0);
        const std::string reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
        send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }};
    // The name resolves to 127.0.0.2, where nothing listens on the port,
    // and then to 127.0.0.1, where the server does.
    const NameLookupFn saved{g_lookup_function};
    g_lookup_function = [](const std::string& name, bool) -> std::vector<CNetAddr> {
        // Any other name resolves to nothing, so the test passes only if the client asks for
        // exactly this host.
        if (name != "two.example") return {};
        return {CNetAddr{in_addr{htonl(0x7f000002)}}, CNetAddr{in_addr{htonl(INADDR_LOOPBACK)}}};
    };
    // The lookup function is global. Catching every standard exception here makes sure that the
    // line restoring it is reached, so later tests resolve names normally.
    try {
        HTTPClient client{"two.example", server.Port(), 30};
        EXPECT_EQ(client.Post("/", {}, "").body, "ok");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    g_lookup_function = saved;
}

} // namespace

TEST(HTTPClientHost, HostWithAControlCharacterIsShownByItsLength)
{
    // A value that ran on past its line holds the next lines: the error
    // shows none of them.
    const std::string host{"localhost\rrpcpassword=Horse7Battery9Staple\rrpcport=24001"};
    try {
        HTTPClient client{host, 24001, 30};
        ADD_FAILURE() << "no error";
    } catch (const CConnectionFailed& e) {
        EXPECT_EQ(std::string{e.what()},
                  "Could not resolve host: (a name of 56 bytes holding a control character or not text)");
    }
}

TEST(HTTPClientHost, PlainHostIsShownAsWritten)
{
    try {
        // The top-level name "invalid" is reserved and never resolves, so the failure doesn't
        // depend on the network.
        HTTPClient client{"no-such-host.invalid", 24001, 30};
        ADD_FAILURE() << "no error";
    } catch (const CConnectionFailed& e) {
        EXPECT_EQ(std::string{e.what()}, "Could not resolve host: no-such-host.invalid");
    }
}
