/*
 * Tests the Tor control client against a control port played by the test, and the parsers for
 * reply text by themselves. The test queues bytes on the fake port, then drives the connection by
 * hand with WaitForData and ReceiveAndProcess, inside which reply handlers run. Handlers thus run
 * on the test's own thread and need no lock, while the fake port's queue and received bytes are
 * shared with the server's script and guarded by a mutex. Replies carry no identifier, so they go
 * to the waiting handlers in the order of the commands.
 */
#include <node/net/torcontrol.h>

#include <test/fixtures/fake_server.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/lookup_table.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Looks for a part of a line, so callers can leave out whatever else the logger puts there.
bool AnyLineHas(const LogCapture& log, const std::string& text)
{
    const auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

/** A control port played by the test: it sends the chunks the test queues
 *  and collects every byte the client writes. */
class FakeControlPort
{
public:
    FakeControlPort()
        : m_server{[this](FakeConnection& c) {
              // One loop serves both directions: it waits briefly for a chunk to send, then
              // briefly for bytes to read, so neither side can hold up the other for long.
              while (!m_done) {
                  std::optional<std::string> chunk;
                  {
                      std::unique_lock lock{m_mutex};
                      m_cv.wait_for(lock, 5ms, [&] { return !m_queue.empty() || m_done; });
                      // Checked again because the wait also ends after 5 ms or when the port is
                      // shutting down, with nothing queued.
                      if (!m_queue.empty()) {
                          chunk = std::move(m_queue.front());
                          m_queue.pop_front();
                      }
                  }
                  if (chunk) {
                      // Compares the text, so the marker can travel through the same queue as
                      // ordinary chunks and takes effect after those queued before it.
                      if (*chunk == CLOSE) {
                          c.Close();
                          return;
                      }
                      // Sent without holding the lock, so that the test can queue more or look at
                      // the received bytes meanwhile.
                      c.Send(*chunk);
                  }
                  const std::string got = c.Read(4096, 5ms);
                  std::lock_guard lock{m_mutex};
                  m_received += got;
              }
          }}
    {}
    ~FakeControlPort()
    {
        // Set without the mutex, so the notification can slip past a script just about to wait;
        // the 5 ms limit of that wait bounds the delay.
        m_done = true;
        m_cv.notify_all();
    }

    static constexpr const char* CLOSE = "\x01close";

    uint16_t Port() const { return m_server.Port(); }
    std::string Target() const { return "127.0.0.1:" + std::to_string(Port()); }
    void Send(std::string bytes)
    {
        std::lock_guard lock{m_mutex};
        // Chunks stay separate in the queue, and the script sends one per turn of its loop.
        m_queue.push_back(std::move(bytes));
        m_cv.notify_all();
    }
    /** Waits until the client has written `n` bytes in all, and returns them. */
    std::string Received(size_t n)
    {
        // 400 rounds of 5 ms make about two seconds. After that the bytes received so far are
        // returned, so that the caller's comparison shows what is missing.
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock{m_mutex};
                if (m_received.size() >= n) return m_received;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock{m_mutex};
        return m_received;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    std::string m_received;
    std::atomic<bool> m_done{false};
    // Declared last, so it is built after the mutex, queue and flag that its script uses and
    // destroyed before them. Moving it up would let the script touch members that do not exist.
    FakeServer m_server;
};

/** Reads from the connection until `done` holds or two seconds pass. */
bool PumpUntil(TorControlConnection& conn, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // A failed read ends the pumping with false even if the condition has just become true.
        // The 20 ms limit lets the condition and the deadline be checked again while the peer is
        // silent.
        if (conn.WaitForData(20ms) && !conn.ReceiveAndProcess()) return false;
    }
    // Asked once more, because the last read before the deadline may have completed the reply.
    return done();
}

struct Recorder
{
    std::vector<TorControlReply> replies;
    TorControlConnection::ReplyHandlerCB Handler()
    {
        // The handler keeps a pointer to this recorder, which must therefore stay in place until
        // the reply has come or the connection can no longer call it.
        return [this](TorControlConnection&, const TorControlReply& r) { replies.push_back(r); };
    }
};

} // namespace

TEST(TorControlTest, ConnectFailures)
{
    test::ScopedLookupTable lookup; // only the loopback address resolves
    // The table holds bare addresses, so the port 0 does not matter; the one used comes from the
    // target string.
    lookup.table["127.0.0.1"] = {CNetAddr{LoopbackService(0)}};
    LogCapture log;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    EXPECT_FALSE(conn.Connect("not a host:x"));
    EXPECT_TRUE(AnyLineHas(log, "tor: Failed to look up control center not a host:x"));
    uint16_t port;
    {
        // Yields a port on which nothing listens any more, so the name resolves but the connection
        // is refused.
        MakeLoopbackListener(port);
    }
    const std::string target = "127.0.0.1:" + std::to_string(port);
    EXPECT_FALSE(conn.Connect(target));
    EXPECT_TRUE(AnyLineHas(log, "tor: Error connecting to address " + target));

    bool called = false;
    // Without a connection a command is refused at once and its handler is dropped, not kept for a
    // later reply.
    EXPECT_FALSE(conn.Command("GETINFO version",
                              [&](TorControlConnection&, const TorControlReply&) { called = true; }));
    EXPECT_FALSE(conn.WaitForData(10ms));
    EXPECT_FALSE(conn.ReceiveAndProcess());
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_FALSE(called);
}

TEST(TorControlTest, ConnectResolvesNamesThroughTheLookupFunction)
{
    test::ScopedLookupTable lookup;
    FakeControlPort port;
    lookup.table["control.tor.test"] = {CNetAddr{LoopbackService(0)}};
    const std::string target = "control.tor.test:" + std::to_string(port.Port());
    // A global setting that the loop changes. It is restored below, so that later tests find it as
    // it was.
    const bool saved_allowed = g_name_lookup_allowed;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    for (const bool allowed : {true, false}) {
        g_name_lookup_allowed = allowed;
        // Forgets the lookup of the previous round, so the comparison below sees exactly one call.
        lookup.calls.clear();
        EXPECT_TRUE(conn.Connect(target)) << allowed;
        EXPECT_TRUE(conn.IsConnected());
        // The option -dns decides whether the lookup may use DNS.
        EXPECT_EQ(lookup.calls, (std::vector<std::pair<std::string, bool>>{{"control.tor.test", allowed}}));
    }
    g_name_lookup_allowed = saved_allowed;
}

TEST(TorControlTest, MultiLineReplyToItsHandler)
{
    FakeControlPort port;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    ASSERT_TRUE(conn.Connect(port.Target()));
    EXPECT_TRUE(conn.IsConnected());
    Recorder rec;
    ASSERT_TRUE(conn.Command("PROTOCOLINFO 1", rec.Handler()));
    // The command has 14 characters, and the client adds a carriage return and a newline, which
    // makes 16.
    EXPECT_EQ(port.Received(16), "PROTOCOLINFO 1\r\n");
    // Nothing to read yet: the would-block error keeps the connection.
    EXPECT_TRUE(conn.ReceiveAndProcess());
    // A dash after the code says that more lines follow, and a space marks the last one. Both
    // lines together form one reply, with the code and separator removed from its text.
    port.Send("250-A\r\n250 OK\r\n");
    ASSERT_TRUE(PumpUntil(conn, [&] { return !rec.replies.empty(); }));
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].code, 250);
    EXPECT_EQ(rec.replies[0].lines, (std::vector<std::string>{"A", "OK"}));
}

TEST(TorControlTest, EverySplitGivesOneCall)
{
    const std::string reply = "250-A\r\n250 OK\r\n";
    FakeControlPort port;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    ASSERT_TRUE(conn.Connect(port.Target()));
    // The reply is 15 bytes long, so the splits run from 1 to 14. The last leaves out just the
    // final newline, and even then nothing may be delivered early.
    for (size_t split = 1; split < reply.size(); ++split) {
        Recorder rec;
        ASSERT_TRUE(conn.Command("GETINFO x", rec.Handler()));
        port.Send(reply.substr(0, split));
        // The first part arrives in one read and completes nothing.
        ASSERT_TRUE(conn.WaitForData(2s));
        ASSERT_TRUE(conn.ReceiveAndProcess());
        EXPECT_TRUE(rec.replies.empty()) << split;
        port.Send(reply.substr(split));
        ASSERT_TRUE(PumpUntil(conn, [&] { return !rec.replies.empty(); })) << split;
        ASSERT_EQ(rec.replies.size(), 1u);
        EXPECT_EQ(rec.replies[0].lines, (std::vector<std::string>{"A", "OK"}));
    }
}

TEST(TorControlTest, ShortLinesCodesAndAsyncEvents)
{
    FakeControlPort port;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    ASSERT_TRUE(conn.Connect(port.Target()));
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::TOR);
    Recorder first, second;
    // Two commands wait at once, so the test can see which handler takes which line.
    ASSERT_TRUE(conn.Command("A", first.Handler()));
    ASSERT_TRUE(conn.Command("B", second.Handler()));
    // A three-character line is ignored; an event does not use up a handler.
    port.Send("250\r\n650 STATUS_CLIENT NOTICE\r\nabc x\r\n250 second\r\n");
    // Waiting for the second handler is enough, because the first one is served before it.
    ASSERT_TRUE(PumpUntil(conn, [&] { return !second.replies.empty(); }));
    ASSERT_EQ(first.replies.size(), 1u);
    // "abc" is not a number and gives code 0, but the line still counts as a complete reply and
    // uses up the first handler. The text starts after the separator, which leaves "x".
    EXPECT_EQ(first.replies[0].code, 0);
    EXPECT_EQ(first.replies[0].lines, std::vector<std::string>{"x"});
    EXPECT_EQ(second.replies[0].code, 250);
    EXPECT_EQ(second.replies[0].lines, std::vector<std::string>{"second"});
    EXPECT_TRUE(AnyLineHas(log, "Received async notification 650"));

    port.Send("250 nobody asked\r\n");
    // Both handlers are used up by now, so this reply has no taker and must just be logged. The
    // result is ignored because the next line checks the same condition.
    PumpUntil(conn, [&] { return AnyLineHas(log, "Received unexpected sync reply 250"); });
    EXPECT_TRUE(AnyLineHas(log, "Received unexpected sync reply 250"));
}

TEST(TorControlTest, HandlerCommandsQueueBehind)
{
    FakeControlPort port;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    ASSERT_TRUE(conn.Connect(port.Target()));
    std::vector<std::string> order;
    ASSERT_TRUE(conn.Command("FIRST", [&](TorControlConnection& c, const TorControlReply& r) {
        order.push_back(r.lines.at(0));
        // Sent while SECOND is still waiting for its answer. The new handler must go to the end of
        // the queue; placed at the front, it would receive "two".
        c.Command("THIRD",
                  [&](TorControlConnection&, const TorControlReply& r3) { order.push_back(r3.lines.at(0)); });
    }));
    ASSERT_TRUE(conn.Command(
        "SECOND", [&](TorControlConnection&, const TorControlReply& r) { order.push_back(r.lines.at(0)); }));
    port.Send("250 one\r\n250 two\r\n");
    ASSERT_TRUE(PumpUntil(conn, [&] { return order.size() == 2; }));
    // 7, 8 and 7 bytes with their line ends make 22. THIRD comes last because it was not sent
    // until the first reply was handled.
    EXPECT_EQ(port.Received(22), "FIRST\r\nSECOND\r\nTHIRD\r\n");
    port.Send("250 three\r\n");
    ASSERT_TRUE(PumpUntil(conn, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(TorControlTest, ReplyAndLineLimits)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool delivered;
        const char* error;
    };
    std::string thousand, thousand_one;
    for (int i = 0; i < 999; ++i)
        thousand += "250-l\r\n";
    // Built while thousand still holds 999 lines: one more continued line and the last one make
    // 1001. The next statement then completes the other text to exactly 1000.
    thousand_one = thousand + "250-l\r\n250 end\r\n";
    thousand += "250 end\r\n";
    // Both limits are tried at their last good value and one beyond. A line may have 100000 bytes
    // before its newline: "250 " and 99996 characters just fit. A carriage return counts as one of
    // them, so with it the text can have just 99995.
    const Case cases[] = {
        {"1000 lines", thousand, true, nullptr},
        {"1001 lines", thousand_one, false, "Control port reply exceeded 1000 lines, disconnecting"},
        {"longest line", "250 " + std::string(99996, 'x') + "\n", true, nullptr},
        {"line one byte too long", "250 " + std::string(99997, 'x') + "\n", false,
         "max_line_length exceeded by LineReader"},
        {"carriage return counts", "250 " + std::string(99995, 'x') + "\r\n", true, nullptr},
        {"carriage return one too many", "250 " + std::string(99996, 'x') + "\r\n", false,
         "max_line_length exceeded by LineReader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeControlPort port;
        CThreadInterrupt interrupt;
        TorControlConnection conn{interrupt};
        ASSERT_TRUE(conn.Connect(port.Target()));
        Recorder rec;
        ASSERT_TRUE(conn.Command("GETINFO big", rec.Handler()));
        port.Send(c.bytes);
        bool failed = false;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // Written out instead of using PumpUntil, because the test must tell a connection that
        // failed from one on which nothing more arrived.
        while (rec.replies.empty() && !failed && std::chrono::steady_clock::now() < deadline) {
            if (conn.WaitForData(20ms)) failed = !conn.ReceiveAndProcess();
        }
        EXPECT_EQ(rec.replies.size() == 1, c.delivered);
        EXPECT_EQ(failed, !c.delivered);
        // The delivered cases have no error text to look for.
        if (c.error) {
            EXPECT_TRUE(AnyLineHas(log, std::string{"tor: Error processing receive buffer: "} + c.error));
        }
    }
}

TEST(TorControlTest, PeerClosing)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::TOR);
    FakeControlPort port;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    ASSERT_TRUE(conn.Connect(port.Target()));
    port.Send(FakeControlPort::CLOSE);
    // A closed peer makes the socket readable, so the wait succeeds and the read after it finds
    // the end of the stream.
    ASSERT_TRUE(conn.WaitForData(2s));
    EXPECT_FALSE(conn.ReceiveAndProcess());
    EXPECT_TRUE(AnyLineHas(log, "End of stream"));
    // Asking probes the socket itself, and the reason for the negative answer is logged, as the
    // next line checks.
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_TRUE(AnyLineHas(log, "Connection check failed: closed"));
    conn.Disconnect();
    EXPECT_FALSE(conn.Command("X", [](TorControlConnection&, const TorControlReply&) {}));
}

// The split is made at the first space, which is dropped, while further spaces stay in the rest:
// "A  B" gives "A" and " B". Without a space the whole text is the first word.
TEST(TorControlTest, SplitFirstWord)
{
    EXPECT_EQ(SplitFirstWord("AUTH METHODS=NULL"),
              (std::pair<std::string, std::string>{"AUTH", "METHODS=NULL"}));
    EXPECT_EQ(SplitFirstWord(""), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(SplitFirstWord("WORD "), (std::pair<std::string, std::string>{"WORD", ""}));
    EXPECT_EQ(SplitFirstWord("WORD"), (std::pair<std::string, std::string>{"WORD", ""}));
    EXPECT_EQ(SplitFirstWord("A  B"), (std::pair<std::string, std::string>{"A", " B"}));
}

TEST(TorControlTest, ParseKeyValueList)
{
    using Map = std::map<std::string, std::string>;
    // An octal escape takes up to three digits, but just two if the first is above 3: \101 is 65,
    // an A, and \477 is \47, an apostrophe, followed by a 7. An escaped letter without a meaning
    // stands for itself. Parsing stops at the first thing that is not a pair and keeps the pairs
    // before it, whereas an unterminated quote gives an empty map. For a repeated key the later
    // value wins.
    const std::pair<std::string, Map> cases[] = {
        {"A=1 B=\"x y\"", {{"A", "1"}, {"B", "x y"}}},
        {"A=\"a\\\"b\"", {{"A", "a\"b"}}},
        {"A=\"\\101\\1018\"", {{"A", "AA8"}}},
        {"A=\"\\477\"",
         {{"A", "\x27"
                "7"}}},
        {"A=\"\\n\\t\\r\\q\"", {{"A", "\n\t\rq"}}},
        {"A=\"\\0\"", {{"A", std::string(1, '\0')}}},
        {"OK", {}},
        {"A=\"unterminated", {}},
        {"COOKIEFILE=\"C:\\\\Tor\\\\cookie\"", {{"COOKIEFILE", "C:\\Tor\\cookie"}}},
        {"A=1  B=2", {{"A", "1"}}},
        {"A=1 positional B=2", {{"A", "1"}}},
        {"A=b=c", {{"A", "b=c"}}},
        {"A=", {{"A", ""}}},
        {"A=1 A=2", {{"A", "2"}}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseKeyValueList(text), expected) << text;
}
