/*
 * Tests the node's HTTP server over real loopback connections, sending raw request bytes and
 * checking the exact status lines, headers, bodies and log lines that come back. Most tests start
 * the process-wide server through LiveServer, register handlers on it and talk to it through
 * Client, whose ReadResponse() parses one reply at a time; Gate holds a handler inside a worker so
 * that a test can act while a request is running. Server, handler table, chain parameters and
 * logger are shared by the process, so each server is stopped before the next starts. Two tests
 * drive an HTTPServer object directly, and the last ones check only how options are read.
 */
#include <node/http/httpserver.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/net/lookup.h>
#include <common/net/subnet.h>
#include <node/http/dispatch.h>
#include <node/net/connect.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/fake_server.h>
#include <test/fixtures/http_cases.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/loopback_sockets.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/thread_count.h>
#include <util/names/chaintype.h>
#include <util/strings/strencodings.h>
#include <util/threads/threadnames.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool AnyLineHas(const LogCapture& log, const std::string& text)
{
    // Keeps one copy of the lines, so that both iterators below belong to the same container even
    // while server threads go on logging.
    const auto lines{log.Lines()};
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

/** The server's threads: the sockets thread "http" and the workers "http.NN", as
 *  the system names them. */
size_t ServerThreadCount() { return ThreadsNamedWith(util::ThreadDescription("http")); }

/** A loopback port that nothing listens on right now. */
uint16_t FreePort()
{
    // The listener returned by the call is a temporary and closes at the end of the statement,
    // which frees the port again; only its number is kept.
    uint16_t port;
    MakeLoopbackListener(port);
    return port;
}

// Builds an argument manager from command-line words and throws when they do not parse, so that a
// mistyped option stops the test instead of running it with defaults.
std::unique_ptr<TestArgsManager> MakeArgs(const std::vector<std::string>& words)
{
    auto args{std::make_unique<TestArgsManager>()};
    // Each option that the tests pass is registered here; ANY_VALUE lets values such as 0 or
    // 99999999999 through to the server code that has to judge them.
    for (const char* name : {"-rpcport", "-rpcbind", "-rpcallowip", "-rpcservertimeout", "-rpcmaxconnections",
                             "-rpcthreads", "-rpcworkqueue"}) {
        args->AddArg(std::string{name} + "=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    std::string error;
    if (!args->Parse(words, error)) throw std::runtime_error(error);
    return args;
}

// One parsed reply. Headers stay in the order received, with duplicates, because tests compare
// that order.
struct Response
{
    std::string status_line;
    std::vector<HTTPHeaders::Pair> headers;
    std::string body;

    // Returns the value of the first header with this name, ignoring ASCII case. A missing header
    // gives nullopt, which compares unequal to any expected string, so a check on the value also
    // checks that the header is there.
    std::optional<std::string> Header(const std::string& name) const
    {
        for (const auto& [key, value] : headers) {
            if (EqualsIgnoreCaseAscii(key, name)) return value;
        }
        return std::nullopt;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& pair : headers)
            names.push_back(pair.first);
        return names;
    }
};

/** A raw client connection to the server under test. */
class Client : public FakeConnection
{
public:
    explicit Client(uint16_t port) : Client{LoopbackService(port)} {}
    explicit Client(const CService& service) : Client{Connect(service)} {}

    /** Makes the close send a reset instead of an orderly end. */
    void ResetOnClose()
    {
        // Linger switched on with a time of zero makes the close drop unsent data and send a
        // reset. It only takes effect when the socket closes, so tests let the Client go out of
        // scope right afterwards.
        const linger reset{1, 0};
        m_sock.SetSockOpt(SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }

    /** One response; the body by Content-Length, or `body_bytes` bytes, or
     *  everything up to the close. */
    Response ReadResponse(std::optional<size_t> body_bytes = std::nullopt)
    {
        Response r;
        r.status_line = TrimLine(ReadLine());
        // The empty line that ends the header block ends the loop and is consumed by it, so the
        // next read starts at the first body byte.
        for (std::string line{TrimLine(ReadLine())}; !line.empty(); line = TrimLine(ReadLine())) {
            // A line without a colon and space is kept whole as a name with an empty value, so it
            // still shows up in Names().
            const size_t colon{line.find(": ")};
            r.headers.emplace_back(line.substr(0, colon), colon == line.npos ? "" : line.substr(colon + 2));
        }
        // Content-Length wins over `body_bytes`. Without either, the read goes on until the peer
        // closes, so a reply without a length on a connection that stays open needs `body_bytes`.
        if (const auto length{r.Header("Content-Length")}) {
            r.body = Read(std::stoul(*length));
        } else if (body_bytes) {
            r.body = Read(*body_bytes);
        } else {
            r.body = Read(SIZE_MAX);
        }
        return r;
    }

private:
    // Refers to the socket that the base class owns, for setting options on it; it is valid for as
    // long as the base holds the socket.
    const Sock& m_sock;

    // Braces evaluate left to right, and moving the pointer does not move the socket, so the
    // reference taken first still names the same object afterwards.
    explicit Client(std::unique_ptr<Sock> sock) : Client{*sock, std::move(sock)} {}
    Client(const Sock& sock, std::unique_ptr<Sock> owned) : FakeConnection{std::move(owned)}, m_sock{sock} {}

    // Throws when no connection is made within five seconds, so a Client that exists has been
    // connected.
    static std::unique_ptr<Sock> Connect(const CService& service)
    {
        auto sock{ConnectDirectly(service, true, 5s)};
        if (!sock) throw std::runtime_error("cannot connect");
        return sock;
    }
    static std::string TrimLine(std::string line)
    {
        // Removes only the carriage return. Other trailing characters stay, such as the space in
        // "HTTP/1.1 299 ", which a test expects.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
};

/** A handler that blocks until released, noting when it has started. */
class Gate
{
public:
    HTTPRequestHandler Handler()
    {
        // The handler holds its own share of the release, which it may still
        // be leaving when the test has its reply.
        return [this, open = m_open](HTTPRequest* req, const std::string&) {
            // Counted before the wait, so WaitEntered() sees handlers that are still blocked.
            m_entered.fetch_add(1);
            open.wait();
            req->SendReply(HTTP_OK, "released");
        };
    }
    // Polls up to 500 times with 10 ms between, about five seconds in all, and returns whether
    // `count` handlers have started. Tests assert on the result, since what follows makes sense
    // only with the handler running.
    bool WaitEntered(int count)
    {
        for (int i{0}; i < 500 && m_entered.load() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return m_entered.load() >= count;
    }
    void Release()
    {
        // The exchange lets just one call set the promise; a second set_value() would throw, and
        // the destructor calls this again after a test has released the gate itself.
        if (!m_released.exchange(true)) m_release.set_value();
    }
    /** A test that stops early still lets its handlers finish. */
    ~Gate() { Release(); }

private:
    // Must be declared before `m_open`, whose initialiser takes the future from it. The shared
    // future stays ready once set, so a handler that starts after the release passes straight
    // through.
    std::promise<void> m_release;
    std::shared_future<void> m_open{m_release.get_future().share()};
    std::atomic<int> m_entered{0};
    std::atomic<bool> m_released{false};
};

/** The node's server on a free loopback port with the given options; the
 *  handlers registered through it are removed with it. */
class LiveServer
{
public:
    // Picks the port, initialises and starts the server, and throws with the init message if that
    // fails. Handlers are added afterwards through Handle(), so until then requests are answered
    // by the server alone.
    explicit LiveServer(std::vector<std::string> options = {}, std::optional<uint16_t> port = std::nullopt)
        : m_port{port.value_or(FreePort())}
    {
        options.push_back("-rpcport=" + std::to_string(m_port));
        m_args = MakeArgs(options);
        SelectBaseChainParams(ChainType::Regtest);
        std::string error;
        if (!InitHTTPServer(*m_args, [&](const bilingual_str& m) { error = m.untranslated; })) {
            throw std::runtime_error("init failed: " + error);
        }
        StartHTTPServer();
    }
    // Runs before the members are destroyed, so the arguments in `m_args` outlive the running
    // server.
    ~LiveServer() { Stop(); }

    void Handle(const std::string& prefix, bool exact, const HTTPRequestHandler& handler)
    {
        RegisterHTTPHandler(prefix, exact, handler);
        // Remembered so that Stop() can take the handler out again; the table is shared by the
        // process, and a leftover would answer requests in a later test.
        m_handlers.emplace_back(prefix, exact);
    }
    // Interrupts first, then stops, and removes the handlers only once the server has stopped. The
    // flag makes a second call do nothing, which the destructor relies on when a test has stopped
    // the server itself.
    void Stop()
    {
        if (m_stopped) return;
        m_stopped = true;
        InterruptHTTPServer();
        StopHTTPServer();
        for (const auto& [prefix, exact] : m_handlers)
            UnregisterHTTPHandler(prefix, exact);
    }
    uint16_t Port() const { return m_port; }

private:
    uint16_t m_port;
    std::unique_ptr<TestArgsManager> m_args;
    std::vector<std::pair<std::string, bool>> m_handlers;
    bool m_stopped{false};
};

// Sends the request body back, so a matching answer shows that the server read the body
// completely.
void EchoHandler(HTTPRequest* req, const std::string&) { req->SendReply(HTTP_OK, req->GetBody()); }

} // namespace

// Sends each malformed or oversized request on its own connection and expects an empty reply, a
// close and a log line with the reason. No handler is registered during the loop, so the answers
// come from the server itself.
TEST(HTTPServer, RejectionsAnsweredOnTheWire)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::HTTP);
    LiveServer server;
    for (const HTTPRejectionCase& c : HTTPRejectionCases()) {
        // The first 60 bytes are enough to tell the cases apart in a failure message without
        // printing a whole oversized request.
        const std::string shown{c.raw.substr(0, 60)};
        Client client{server.Port()};
        client.Send(c.raw);
        const Response r{client.ReadResponse()};
        // Nine characters for "HTTP/1.1 " and three for the code make twelve, so the reason phrase
        // is not compared.
        EXPECT_EQ(r.status_line.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << shown;
        EXPECT_EQ(r.Header("Cache-Control"), "no-store") << shown;
        EXPECT_EQ(r.Header("Content-Length"), "0") << shown;
        EXPECT_TRUE(client.PeerClosed()) << shown;
        const std::string logged{c.status == 413 ? "HTTP request body too large from client 127.0.0.1:"
                                                 : "Error reading HTTP request from client 127.0.0.1:"};
        EXPECT_TRUE(AnyLineHas(log, logged) && AnyLineHas(log, "): " + c.error)) << shown;
        EXPECT_TRUE(client.Failures().empty()) << shown;
    }
    // Header lines of exactly the limit pass.
    server.Handle("/", true, EchoHandler);
    Client client{server.Port()};
    client.Send(RequestWithHeaderBytes(8192));
    EXPECT_EQ(client.ReadResponse().status_line, "HTTP/1.1 200 OK");
}

// Pins down which headers the server adds, in which order, and whether the connection survives,
// for HTTP/1.0 and 1.1 with and without a Connection header.
TEST(HTTPServer, ReplyHeadersAndKeepAlive)
{
    LiveServer server;
    // The path after /r/ steers the reply: "s204" gives status 204, "ct" and "conn" add a header,
    // and other rests such as "x" or "again" give a plain 200. A rest starting with "s" must go on
    // with digits, or std::stoi throws.
    server.Handle("/r/", false, [](HTTPRequest* req, const std::string& rest) {
        if (rest == "ct") req->AddReplyHeader("Content-Type", "text/plain");
        if (rest == "conn") req->AddReplyHeader("Connection", "upgrade");
        const int status{rest.starts_with("s") ? std::stoi(rest.substr(1)) : 200};
        req->SendReply(static_cast<HTTPStatusCode>(status), "abc");
    });
    struct Case
    {
        std::string request;
        std::string status_line;
        std::vector<std::string> names;
        bool stays_open;
    };
    // The expected names show two rules: a Content-Type set by the handler comes first and
    // suppresses the default one, and for a request with "Connection: close" the handler's
    // "upgrade" gives way to a single "close" at the end.
    const std::vector<Case> cases{
        {"GET /r/x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {"Date", "Content-Length", "Content-Type"}, true},
        {"GET /r/x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", {"Content-Type"}, false},
        {"GET /r/x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "HTTP/1.0 200 OK",
         {"Connection", "Content-Length", "Content-Type"},
         true},
        {"GET /r/conn HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK",
         {"Date", "Content-Length", "Content-Type", "Connection"},
         false},
        {"GET /r/s204 HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content", {"Date"}, true},
        {"GET /r/ct HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {"Content-Type", "Date", "Content-Length"}, true},
        {"GET /r/s299 HTTP/1.1\r\n\r\n", "HTTP/1.1 299 ", {"Date", "Content-Length", "Content-Type"}, true},
        {"HEAD /r/x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {"Date", "Content-Length", "Content-Type"}, true},
    };
    for (const Case& c : cases) {
        Client client{server.Port()};
        client.Send(c.request);
        // The three bytes of "abc" are named because some replies carry no Content-Length, such as
        // the 204 one. Its connection stays open, so reading up to the close would not end by
        // itself.
        const Response r{client.ReadResponse(3)};
        EXPECT_EQ(r.status_line, c.status_line) << c.request;
        EXPECT_EQ(r.Names(), c.names) << c.request;
        // A body given with 204 is sent all the same.
        EXPECT_EQ(r.body, "abc") << c.request;
        if (r.Header("Content-Type") && c.request.find("/ct") == std::string::npos) {
            EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=ISO-8859-1");
        }
        if (c.request.find("close") != std::string::npos) {
            EXPECT_EQ(r.Header("Connection"), "close");
        }
        // A second request proves that the connection is usable and that no stray bytes of the
        // first reply are left in it, as they would be read as the next status line.
        if (c.stays_open) {
            client.Send("GET /r/again HTTP/1.1\r\n\r\n");
            EXPECT_EQ(client.ReadResponse().body, "abc") << c.request;
        } else {
            EXPECT_TRUE(client.PeerClosed()) << c.request;
        }
        EXPECT_TRUE(client.Failures().empty()) << c.request;
    }
}

// Shows how a target finds its handler and what the server answers by itself when there is none.
TEST(HTTPServer, HandlerMatchingAndServerAnswers)
{
    LiveServer server;
    const auto reply_with = [](std::string text) {
        return [text](HTTPRequest* req, const std::string& rest) { req->SendReply(HTTP_OK, text + rest); };
    };
    server.Handle("/", true, reply_with("root"));
    // The prefix handler is registered before the exact one for the same path, and the first match
    // wins: "/wallet/" is answered with "wallet:" and not "exact".
    server.Handle("/wallet/", false, reply_with("wallet:"));
    server.Handle("/wallet/", true, reply_with("exact"));
    server.Handle("/dup/", false, reply_with("first"));
    server.Handle("/dup/", false, reply_with("second"));
    // Removes one entry, the earlier of the two, so "/dup/x" then reaches the second handler and
    // gives "secondx".
    UnregisterHTTPHandler("/dup/", false);
    struct Case
    {
        std::string request;
        std::string status_line;
        std::string body;
    };
    // Query strings are part of the matched target: "/?x=1" is not the exact "/" and gets 404,
    // while "w1?q" reaches the wallet handler whole. The unknown method gets 405 for a registered
    // path and for an unregistered one alike, so the method is judged before the handler is looked
    // up.
    const std::vector<Case> cases{
        {"GET / HTTP/1.1", "HTTP/1.1 200 OK", "root"},
        {"GET /?x=1 HTTP/1.1", "HTTP/1.1 404 Not Found", ""},
        {"POST /wallet/w1?q HTTP/1.1", "HTTP/1.1 200 OK", "wallet:w1?q"},
        {"GET /wallet/ HTTP/1.1", "HTTP/1.1 200 OK", "wallet:"},
        {"GET /wallet HTTP/1.1", "HTTP/1.1 404 Not Found", ""},
        {"GET /dup/x HTTP/1.1", "HTTP/1.1 200 OK", "secondx"},
        {"BREW /nothing HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", ""},
        {"BREW / HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", ""},
    };
    // All cases share one connection, so the 404 and 405 answers must leave it open for the next
    // request.
    Client client{server.Port()};
    for (const Case& c : cases) {
        client.Send(c.request + "\r\n\r\n");
        const Response r{client.ReadResponse()};
        EXPECT_EQ(r.status_line, c.status_line) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
        // Replies made by the server itself carry Cache-Control, and the handlers' 200 replies do
        // not.
        EXPECT_EQ(r.Header("Cache-Control").has_value(), r.status_line != "HTTP/1.1 200 OK") << c.request;
    }
    EXPECT_TRUE(client.Failures().empty());
    // Takes out the remaining "/dup/" handler. LiveServer still lists both, so its Stop()
    // unregisters the pair again when none is left, and that has to do nothing.
    UnregisterHTTPHandler("/dup/", false);
}

TEST(HTTPServer, FailedHandlersGet500AndClose)
{
    LiveServer server;
    server.Handle("/throw", true,
                  [](HTTPRequest*, const std::string&) { throw std::runtime_error("it broke"); });
    // Throws something that is not a std::exception, so there is no message to pass on and the
    // body is the fixed "unknown error".
    server.Handle("/int", true, [](HTTPRequest*, const std::string&) { throw 7; });
    server.Handle("/silent", true, [](HTTPRequest*, const std::string&) {});
    server.Handle("/late", true, [](HTTPRequest* req, const std::string&) {
        req->SendReply(HTTP_OK, "answered");
        throw std::runtime_error("after the reply");
    });
    for (const auto& [path, body] :
         std::vector<std::pair<std::string, std::string>>{{"/throw", "it broke"},
                                                          {"/int", "unknown error"},
                                                          {"/silent", "No reply from the request handler"}}) {
        Client client{server.Port()};
        client.Send("GET " + path + " HTTP/1.1\r\n\r\n");
        const Response r{client.ReadResponse()};
        EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error") << path;
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_EQ(r.Header("Cache-Control"), "no-store");
        EXPECT_TRUE(client.PeerClosed()) << path;
    }
    // A reply sent before the throw stays the only one.
    Client client{server.Port()};
    client.Send("GET /late HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().body, "answered");
    // Sent on the same connection, which shows that a throw after the reply does not close it. If
    // a second reply had been sent for /late, it would be read here in place of the one for
    // /silent.
    client.Send("GET /silent HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(client.Failures().empty());
}

// The log lines name a target by the prefix of the handler it reaches and
// the rest by its length once that is longer than eight characters: the
// rest is the caller's text, and a private key pasted into a URL must not
// reach the log.
TEST(HTTPServer, LogLinesNameTheRestOfATargetByItsLength)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::HTTP);
    LiveServer server;
    server.Handle("/", true, EchoHandler);
    server.Handle("/rest/tx/", false, EchoHandler);
    server.Handle("/fail/", false,
                  [](HTTPRequest*, const std::string&) { throw std::runtime_error("broke"); });
    // 64 letters plus ".json" give the 69 characters expected below.
    const std::string hash(64, 'a');
    EXPECT_EQ(TargetForLog("/"), "/");
    EXPECT_EQ(TargetForLog("/rest/tx/"), "/rest/tx/");
    EXPECT_EQ(TargetForLog("/rest/tx/ab.json"), "/rest/tx/ab.json");
    // "abc.json" has eight characters and is still shown; one letter more makes nine, and only the
    // length is logged.
    EXPECT_EQ(TargetForLog("/rest/tx/abc.json"), "/rest/tx/abc.json");
    EXPECT_EQ(TargetForLog("/rest/tx/abcd.json"), "/rest/tx/<9 characters>");
    EXPECT_EQ(TargetForLog("/rest/tx/" + hash + ".json"), "/rest/tx/<69 characters>");
    // Characters outside the URI set are left out before the count.
    EXPECT_EQ(TargetForLog("/rest/tx/ab<>\"{}.json"), "/rest/tx/ab.json");
    // No handler: the whole target is the caller's.
    EXPECT_EQ(TargetForLog("/?x=1"), "/?x=1");
    EXPECT_EQ(TargetForLog("/nothing/here"), "<13 characters>");
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        // As a URL holds it: the stray space percent-encoded.
        const std::string rest{pasted.text.front() == ' ' ? "%20" + pasted.text.substr(1) : pasted.text};
        // The five added characters are ".json": a rest of 20 characters is logged as "<25
        // characters>".
        const std::string named{"<" + std::to_string(rest.size() + 5) + " characters>"};
        for (const std::string prefix : {"/rest/tx/", "/fail/"}) {
            Client client{server.Port()};
            client.Send("GET " + prefix + rest + ".json HTTP/1.1\r\n\r\n");
            // The answer itself does not matter; waiting for it makes sure the server has handled
            // the request before the log is searched.
            client.ReadResponse();
            EXPECT_TRUE(AnyLineHas(log, "Received a GET request for " + prefix + named + " from 127.0.0.1:"));
        }
        EXPECT_TRUE(AnyLineHas(log, "Unexpected error while processing request for '/fail/" + named +
                                        "'. Error msg: 'broke'"));
        // Searches everything captured so far, not only the two lines expected above, so a key
        // that reaches the log by another way is found too.
        for (const std::string& line : log.Lines()) {
            EXPECT_EQ(test::LeakedPiece(line, pasted.key), "") << line;
        }
    }
}

// With one worker and a queue setting of 0, one request runs, one waits and the third is refused,
// so 0 still leaves one place in the queue.
TEST(HTTPServer, WorkQueueLimit)
{
    LiveServer server{{"-rpcthreads=1", "-rpcworkqueue=0"}};
    Gate gate;
    server.Handle("/block", true, gate.Handler());
    Client running{server.Port()}, queued{server.Port()}, refused{server.Port()};
    running.Send("GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(gate.WaitEntered(1));
    queued.Send("GET /block HTTP/1.1\r\n\r\n");
    // The gate counts only handlers that have started, and the queued one has not, so a pause has
    // to give the server time to queue it before the third request arrives.
    std::this_thread::sleep_for(200ms);
    refused.Send("GET /block HTTP/1.1\r\n\r\n");
    const Response r{refused.ReadResponse()};
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, "Work queue depth exceeded");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    // Lets the running handler go; the queued one then finds the gate open. Both replies have to
    // arrive, so the refusal cost neither of them its place.
    gate.Release();
    EXPECT_EQ(running.ReadResponse().body, "released");
    EXPECT_EQ(queued.ReadResponse().body, "released");
}

TEST(HTTPServer, InterruptRefusesNewRequestsWhileRunningOnesReply)
{
    auto server{std::make_unique<LiveServer>()};
    Gate gate;
    server->Handle("/block", true, gate.Handler());
    // Both clients connect before the interrupt, so the refusal of `late` concerns its request and
    // not its connection.
    Client running{server->Port()}, late{server->Port()};
    running.Send("GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(gate.WaitEntered(1));
    InterruptHTTPServer();
    late.Send("GET /block HTTP/1.1\r\n\r\n");
    const Response r{late.ReadResponse()};
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
    // The empty body sets this 503 apart from the one for a full queue, which carries a message.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    gate.Release();
    EXPECT_EQ(running.ReadResponse().body, "released");
    // Both clients are idle after their replies: the stop does not wait.
    const auto start{std::chrono::steady_clock::now()};
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(running.PeerClosed());
}

TEST(HTTPServer, StopJoinsEveryThreadAndRestartRebinds)
{
    // The counts below cover the whole process, so a thread left over from an earlier server would
    // falsify them.
    ASSERT_EQ(ServerThreadCount(), 0U);
    // Chosen here and not by LiveServer, because both servers of this test have to use the same
    // port.
    const uint16_t port{FreePort()};
    {
        LiveServer server{{"-rpcthreads=4"}, port};
        server.Handle("/", true, EchoHandler);
        // Threads name themselves once they run.
        for (int i{0}; i < 500 && ServerThreadCount() < 5; ++i)
            std::this_thread::sleep_for(10ms);
        // Four workers and the one sockets thread.
        EXPECT_EQ(ServerThreadCount(), 5U);
        // The server closes this one, which leaves the port in TIME_WAIT.
        Client client{port};
        client.Send("GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(client.ReadResponse().status_line, "HTTP/1.0 200 OK");
        EXPECT_TRUE(client.PeerClosed());
    }
    // Checked without polling: the destructor has to have joined the threads by the time it
    // returns.
    EXPECT_EQ(ServerThreadCount(), 0U);
    LiveServer again{{}, port};
    again.Handle("/", true, EchoHandler);
    Client client{port};
    client.Send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(client.ReadResponse().body, "ok");
}

TEST(HTTPServer, ExpectContinue)
{
    LiveServer server;
    server.Handle("/", true, EchoHandler);
    Client client{server.Port()};
    client.Send("POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    // The interim response is 21 characters and two line ends of two, 25 in all. The body is sent
    // only after it, as a client that waits for permission does. The differing case in
    // "100-Continue" must not matter.
    EXPECT_EQ(client.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("hello");
    EXPECT_EQ(client.ReadResponse().body, "hello");
    // Not for HTTP/1.0, and not once the body is there.
    Client old{server.Port()};
    old.Send(
        "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n");
    // Nothing may arrive within 300 ms. The body is sent regardless, and the next status line must
    // be the final one.
    EXPECT_EQ(old.Read(1, 300ms), "");
    old.Send("ab");
    EXPECT_EQ(old.ReadResponse().status_line, "HTTP/1.0 200 OK");
    old.Send("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\ncd");
    // This request does not ask for keep-alive, so the reply has no length and its body is read up
    // to the close. An interim response would have been taken for the reply and made this fail.
    EXPECT_EQ(old.ReadResponse().body, "cd");
}

TEST(HTTPServer, OversizedBodyIsAnsweredWhileTheClientSends)
{
    LiveServer server;
    server.Handle("/", true, EchoHandler);
    Client client{server.Port()};
    // Everything is sent before the answer is read: a server that closed at
    // once with the body unread would reset the connection, and the reset
    // takes the queued answer with it.
    std::thread sender{[&] {
        // The announced length is 32 MiB plus one byte, but only 12 million bytes follow, so the
        // refusal has to come from the header and not from counting the body.
        client.Send("POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n" + std::string(12'000'000, 'x'));
    }};
    // Socket buffers are limited, so the send finishes only if the server keeps taking bytes after
    // it has decided to refuse.
    sender.join();
    std::this_thread::sleep_for(200ms);
    const Response r{client.ReadResponse()};
    EXPECT_EQ(r.status_line, "HTTP/1.1 413 Content too large");
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_TRUE(client.Failures().empty());
    // Malformed chunk sizes get 400, and the next connection is served.
    Client chunked{server.Port()};
    // "xyz" is not a hexadecimal chunk size. The valid request further down has a chunk of two
    // bytes and then the zero-sized one that ends the body.
    chunked.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n");
    EXPECT_EQ(chunked.ReadResponse().status_line, "HTTP/1.1 400 Bad Request");
    Client next{server.Port()};
    next.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
    EXPECT_EQ(next.ReadResponse().body, "ok");
}

TEST(HTTPServer, PipelinedRequestsAreNotStalled)
{
    LiveServer server;
    server.Handle("/n/", false,
                  [](HTTPRequest* req, const std::string& rest) { req->SendReply(HTTP_OK, rest); });
    Client client{server.Port()};
    std::string requests;
    for (int i{0}; i < 100; ++i)
        requests += "GET /n/" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    const auto start{std::chrono::steady_clock::now()};
    client.Send(requests);
    for (int i{0}; i < 100; ++i)
        ASSERT_EQ(client.ReadResponse().body, std::to_string(i));
    // Waiting out the 50 ms wait for each request would take 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(HTTPServer, LargeRepliesToSlowReaders)
{
    // Made before the server so that it outlives the workers: the reply to
    // the client that resets may still be reading it when the test ends.
    std::string big(8 << 20, '\0');
    // Each letter lies 15 places after the one before, modulo 26 (a, p, e, ...), and the pattern
    // repeats every 26 bytes, so lost or repeated pieces of the reply show unless their length is
    // a multiple of 26.
    for (size_t i{0}; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 7919) % 26);
    LiveServer server;
    server.Handle("/big", true, [&](HTTPRequest* req, const std::string&) { req->SendReply(HTTP_OK, big); });
    server.Handle("/small", true, [](HTTPRequest* req, const std::string&) { req->SendReply(HTTP_OK, "s"); });
    Client client{server.Port()};
    client.Send("GET /big HTTP/1.1\r\n\r\nGET /small HTTP/1.1\r\n\r\n");
    // Gives the reply time to fill the socket buffers while nobody reads, so that the server has
    // to continue a partly sent reply later.
    std::this_thread::sleep_for(300ms);
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
    EXPECT_TRUE(client.ReadResponse().body == big);
    EXPECT_EQ(client.ReadResponse().body, "s");
    // A client that resets during a large reply leaves the server serving.
    {
        Client reset{server.Port()};
        reset.Send("GET /big HTTP/1.1\r\n\r\n");
        // Reading some bytes first makes sure that the reply is on its way when the connection is
        // reset.
        reset.Read(1000);
        reset.ResetOnClose();
    }
    client.Send("GET /small HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().body, "s");
}

// Checks that a client that does not read its replies cannot make the server take on further
// requests from the same connection.
TEST(HTTPServer, NoNewRequestWhileMuchOfTheRepliesWaits)
{
    LiveServer server;
    const std::string huge(48 << 20, 'h');
    // Atomic because a worker counts while the test thread reads.
    std::atomic<int> small_calls{0};
    server.Handle("/huge", true,
                  [&](HTTPRequest* req, const std::string&) { req->SendReply(HTTP_OK, huge); });
    server.Handle("/small", true, [&](HTTPRequest* req, const std::string&) {
        ++small_calls;
        req->SendReply(HTTP_OK, "s");
    });
    Client client{server.Port()};
    client.Send("GET /huge HTTP/1.1\r\n\r\nGET /small HTTP/1.1\r\n\r\n");
    // The client reads nothing: more than the limit of reply bytes waits, so
    // the second request stays unanswered.
    std::this_thread::sleep_for(500ms);
    // Counts calls and not replies: the second handler must not have been called at all, rather
    // than called with its reply held back.
    EXPECT_EQ(small_calls.load(), 0);
    EXPECT_TRUE(client.ReadResponse().body == huge);
    EXPECT_EQ(client.ReadResponse().body, "s");
    EXPECT_EQ(small_calls.load(), 1);
}

// The client goes away while its handler is still blocked, so the reply is made for a connection
// that no longer exists. The server has to drop it and serve the next client.
TEST(HTTPServer, ClientResetBeforeItsReply)
{
    LiveServer server;
    // Declared after the server and so destroyed before it: when an assertion ends the test early,
    // the gate opens first and the stop does not wait for a blocked handler.
    Gate gate;
    server.Handle("/block", true, gate.Handler());
    server.Handle("/", true, EchoHandler);
    {
        Client client{server.Port()};
        client.Send("GET /block HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(gate.WaitEntered(1));
        client.ResetOnClose();
    }
    // Time for the server to notice the reset before the handler replies.
    std::this_thread::sleep_for(200ms);
    gate.Release();
    Client next{server.Port()};
    next.Send("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_EQ(next.ReadResponse().body, "z");
}

TEST(HTTPServer, ConnectionLimit)
{
    // A limit of 0 still admits one connection, as the first client is served.
    LiveServer server{{"-rpcmaxconnections=0"}};
    server.Handle("/", true, EchoHandler);
    auto first{std::make_unique<Client>(server.Port())};
    first->Send("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n1");
    EXPECT_EQ(first->ReadResponse().body, "1");
    Client second{server.Port()};
    second.Send("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n2");
    // The system completes the connection from the listen queue, so connecting and sending succeed
    // although the server has not accepted it. Silence for 300 ms shows that it is waiting, not
    // refused.
    EXPECT_EQ(second.Read(1, 300ms), "");
    // The first connection is idle but open and holds the only place; closing it lets the second
    // one in, whose request is already waiting.
    first.reset();
    EXPECT_EQ(second.ReadResponse().body, "2");
}

TEST(HTTPServer, AllowListRefusesOtherNetworks)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::HTTP);
    HTTPServer server{[](std::unique_ptr<HTTPRequest> req) { req->SendReply(HTTP_OK, "served"); }};
    const auto v6{ResolveHostAddress("::1", false)};
    ASSERT_TRUE(v6);
    // Allows just the IPv6 loopback address, so the IPv4 loopback client used below is outside the
    // list.
    server.SetAllowList({CSubNet{*v6}});
    EXPECT_FALSE(server.ClientAllowed(LoopbackService(1)));
    EXPECT_TRUE(server.ClientAllowed(*v6));
    // A default-constructed address is not a valid one and is refused as well.
    EXPECT_FALSE(server.ClientAllowed(CNetAddr{}));
    // Port 0 lets the system choose; the port it chose is read back from the listener.
    ASSERT_TRUE(server.BindAndStartListening(LoopbackService(0)));
    const uint16_t port{server.ListenAddresses().at(0).PortNumber()};
    server.StartSocketsThreads();
    Client client{port};
    client.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.PeerClosed());
    server.StopAccepting();
    server.StopSocketsThreads();
    // Looked up after the sockets threads have stopped, when whatever they had to log has been
    // written.
    EXPECT_TRUE(AnyLineHas(log, "rejected: Client network is not allowed HTTP access"));
}

TEST(HTTPServer, ListenersPerFamily)
{
    LogCapture log;
    const uint16_t port{FreePort()};
    // Both -rpcallowip options are needed for the -rpcbind addresses to be used at all. Neither
    // address names a port, so both listeners take the one from -rpcport.
    LiveServer server{{"-rpcallowip=127.0.0.1", "-rpcallowip=::1", "-rpcbind=[::]", "-rpcbind=0.0.0.0"},
                      port};
    server.Handle("/", true, EchoHandler);
    // The IPv6 wildcard listener takes IPv6 only, or the IPv4 one could not bind.
    EXPECT_EQ(GetHTTPServer()->ListenAddresses().size(), 2U);
    EXPECT_TRUE(AnyLineHas(
        log, "The RPC server is not safe to expose to untrusted networks such as the public internet"));
    // One request through each family, since two listeners in the list do not yet prove that both
    // serve.
    for (const CService& service : {LoopbackService(port), CService{in6addr_loopback, port}}) {
        Client client{service};
        client.Send("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n6");
        EXPECT_EQ(client.ReadResponse().body, "6") << service.FormatAddressPort();
    }
    // A second server on a taken port is refused with the reason.
    HTTPServer other{[](std::unique_ptr<HTTPRequest>) {}};
    const auto bound{other.BindAndStartListening(LoopbackService(port))};
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "Unable to bind to 127.0.0.1:" + std::to_string(port) +
                                 " on this computer. Vornalith is probably already running.");
}

TEST(HTTPServer, OutOfDescriptorsRestsTheListeners)
{
    // A listener whose accept fails as when the process has no descriptor
    // left, while its connection stays queued and the socket readable.
    struct ExhaustedListener : Sock
    {
        explicit ExhaustedListener(Sock&& s) : Sock{std::move(s)} {}
        std::unique_ptr<Sock> Accept(sockaddr*, socklen_t*) const override
        {
            ++calls;
            errno = EMFILE;
            return nullptr;
        }
        // Mutable because Accept() is const, and atomic because the sockets thread does the
        // counting.
        mutable std::atomic<int> calls{0};
    };
    const auto previous{g_socket_factory};
    ExhaustedListener* listener{nullptr};
    // Creates a real socket and wraps it, so binding, listening and polling work as usual and only
    // Accept() differs. The raw pointer is for reading the count; the server owns the object and
    // still holds it after the threads have stopped.
    g_socket_factory = [&](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
        auto sock{CreateSockOS(domain, type, protocol)};
        if (!sock) return nullptr;
        auto wrapped{std::make_unique<ExhaustedListener>(std::move(*sock))};
        listener = wrapped.get();
        return wrapped;
    };
    HTTPServer server{[](std::unique_ptr<HTTPRequest>) {}};
    const auto bound{server.BindAndStartListening(LoopbackService(0))};
    // Put back before the assertion, since an early return would leave a global factory that
    // refers to local variables of this test. It also means that the client below gets an ordinary
    // socket.
    g_socket_factory = previous;
    ASSERT_TRUE(bound);
    const uint16_t port{server.ListenAddresses().at(0).PortNumber()};
    // Connects before the threads start and stays in the listen queue, as no accept succeeds, so
    // the listener is readable from the first round on.
    Client waiting{port};
    server.StartSocketsThreads();
    std::this_thread::sleep_for(1s);
    server.StopSocketsThreads();
    // One attempt per rest of the listeners, not one per spin of the loop.
    EXPECT_GE(listener->calls.load(), 5);
    EXPECT_LE(listener->calls.load(), 40);
}

// The 7 is the default port, given to each address that does not name its own. Addresses from
// -rpcbind count only together with -rpcallowip; with just one of the two, the result is the two
// loopback addresses and a warning.
TEST(HTTPServerOptions, BindAddresses)
{
    using Endpoints = std::vector<std::pair<std::string, uint16_t>>;
    EXPECT_EQ(GetBindAddresses(*MakeArgs({}), 7), (Endpoints{{"::1", 7}, {"127.0.0.1", 7}}));
    LogCapture log;
    EXPECT_EQ(GetBindAddresses(*MakeArgs({"-rpcallowip=10.0.0.0/8"}), 7),
              (Endpoints{{"::1", 7}, {"127.0.0.1", 7}}));
    EXPECT_TRUE(AnyLineHas(
        log, "Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"));
    EXPECT_EQ(GetBindAddresses(*MakeArgs({"-rpcbind=10.1.1.1"}), 7),
              (Endpoints{{"::1", 7}, {"127.0.0.1", 7}}));
    EXPECT_TRUE(AnyLineHas(log, "refusing to allow everyone to connect"));
    // The first address takes the default port 7, the second its own port 9, and the brackets
    // around the IPv6 address are dropped.
    EXPECT_EQ(
        GetBindAddresses(*MakeArgs({"-rpcallowip=10.0.0.0/8", "-rpcbind=10.1.1.1", "-rpcbind=[::2]:9"}), 7),
        (Endpoints{{"10.1.1.1", 7}, {"::2", 9}}));
    // One bad port empties the whole list, although "a:1" is well formed, so the server does not
    // start on only part of what was asked for.
    EXPECT_EQ(GetBindAddresses(*MakeArgs({"-rpcallowip=10.0.0.0/8", "-rpcbind=a:1", "-rpcbind=b:99999"}), 7),
              Endpoints{});
    EXPECT_TRUE(AnyLineHas(log, "Invalid port specified in -rpcbind: 'b:99999'"));
}

TEST(HTTPServerOptions, InvalidValuesAreInitErrors)
{
    // These cases call InitHTTPServer() directly, so the step that LiveServer otherwise does is
    // done here.
    SelectBaseChainParams(ChainType::Regtest);
    const std::string port{"-rpcport=" + std::to_string(FreePort())};
    struct Case
    {
        std::vector<std::string> options;
        // Compared as a prefix, so a long message can be cut short, as in the subnet case. Empty
        // means that init fails without passing a message to the callback.
        std::string error;
    };
    const std::vector<Case> cases{
        {{"-rpcport=0"},
         "Invalid port specified in -rpcport: '0'\nThe port is out of range: a port is a number from 1 to "
         "65535."},
        {{"-rpcport=65536"},
         "Invalid port specified in -rpcport: '65536'\nThe port is out of range: a port is a "
         "number from 1 to 65535."},
        {{port, "-rpcthreads=4294967296"}, "Invalid value for -rpcthreads: 4294967296 (at most 2147483647)"},
        {{port, "-rpcmaxconnections=99999999999"},
         "Invalid value for -rpcmaxconnections: 99999999999 (at most 2147483647)"},
        {{port, "-rpcallowip=300.1.1.1"},
         "Invalid -rpcallowip subnet specification: 300.1.1.1. Valid values"},
        {{port, "-rpcallowip=1.2.3.4", "-rpcbind=127.0.0.1:x"}, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(
            InitHTTPServer(*MakeArgs(c.options), [&](const bilingual_str& m) { error = m.untranslated; }));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.options.back();
        // An empty prefix matches any message, so this check is what makes the case without a
        // message mean something.
        EXPECT_EQ(error.empty(), c.error.empty()) << c.options.back();
    }
    // None of these servers was started, so the stop has to cope with what a failed init leaves
    // behind.
    StopHTTPServer();
}
