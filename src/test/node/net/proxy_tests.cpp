/*
 * Plays a scripted server against the SOCKS5 client over real loopback sockets and compares the
 * bytes the client sends with the expected ones. A script runs on the server side while the test
 * thread runs the handshake, and what went wrong there comes back as strings from Finish(), which
 * most tests turn into failures. The other two signs of an outcome are the return value and the
 * captured log text. The proxy interrupt and the proxy table are shared by the whole process, so a
 * test that changes them affects those that run after it.
 */
#include <node/net/proxy.h>

#include <test/fixtures/fake_server.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Takes the bytes as numbers because most messages here contain zeros, and a string built from a
// plain literal would end at the first one. The cast keeps the low eight bits, so 0xff becomes the
// byte ff whether char is signed or not.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

/** The connect request the client must send for dest:port. */
std::string ConnectRequest(const std::string& dest, uint16_t port)
{
    // The name goes out with a one-byte length before it, and the port with its high byte first:
    // 8333 is 0x208d, so the request ends in 20 8d. Type 3 marks the address as a name, which
    // leaves resolving it to the proxy.
    return B({5, 1, 0, 3, static_cast<int>(dest.size())}) + dest + B({port >> 8, port & 0xff});
}

const std::string REPLY_OK_IPV4 = B({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

bool AnyLineHas(const LogCapture& log, const std::string& text)
{
    // Kept in a local so that begin and end belong to the same container.
    const auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

/** Runs Socks5 against a server script; the server's mismatches fail the test. */
bool RunSocks5(const FakeServer::Script& script, const std::string& dest, uint16_t port,
               const ProxyCredentials* auth)
{
    FakeServer server{script};
    auto sock = ConnectDirectly(server.Service(), true, 2s);
    EXPECT_TRUE(sock);
    // EXPECT_TRUE records the failure but goes on, and the ASSERT macros cannot be used in a
    // function that returns a value, so the null socket has to be caught by hand before it is
    // dereferenced below.
    if (!sock) return false;
    const bool ok = Socks5(dest, port, auth, *sock);
    // Closed before Finish() so that a script still waiting on the client, such as one ending in
    // PeerClosed(), meets the end of the stream.
    sock->Close();
    for (const auto& f : server.Finish())
        ADD_FAILURE() << f;
    return ok;
}

struct Socks5Case
{
    const char* name;
    // Decides whether the client is given credentials, and with that which of the two greetings
    // the script has to expect.
    bool with_auth;
    // The scripts refer to locals of the test, so a case must not outlive the function that builds
    // it.
    FakeServer::Script script;
    bool result;
    const char* log_text; //!< a line that must be logged (net debug on)
};

} // namespace

TEST(Socks5Test, ExchangesAndFailures)
{
    const std::string dest = "example.onion";
    const uint16_t port = 8333;
    const ProxyCredentials auth{"user", "secret"};
    // Version 5, then the number of methods offered and the methods themselves: here just 0, no
    // authentication.
    const std::string greeting_noauth = B({5, 1, 0});
    // With credentials the client offers two methods, 0 for none and 2 for username and password,
    // and the server picks one.
    const std::string greeting_auth = B({5, 2, 0, 2});
    const auto request = ConnectRequest(dest, port);
    const auto reply_code = [&](int code) {
        // The inner lambda copies what it uses, because it is run long after this call has
        // returned and its parameter code is gone.
        return [=](FakeConnection& c) {
            c.Expect(greeting_noauth);
            c.Send(B({5, 0}));
            c.Expect(request);
            // The failing reply is still a full ten bytes, with an all-zero IPv4 address and port
            // after the code.
            c.Send(B({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
        };
    };
    const Socks5Case cases[] = {
        {"no authentication", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             c.Send(B({5, 0}));
             c.Expect(request);
             c.Send(REPLY_OK_IPV4);
         },
         true, "SOCKS5 connected example.onion"},
        {"username and password, bound name", true,
         [&](FakeConnection& c) {
             c.Expect(greeting_auth);
             c.Send(B({5, 2}));
             // The sub-negotiation has its own version number, 1, followed by the name and the
             // password, each behind a length byte: 4 for "user", 6 for "secret".
             c.Expect(B({1, 4}) + "user" + B({6}) + "secret");
             // The second byte is the status, and zero means accepted. The refusal case further
             // down sends 1 here.
             c.Send(B({1, 0}));
             c.Expect(request);
             // A bound address given as a 10-byte name: 1 + 10 + 2 more bytes.
             c.Send(B({5, 0, 0, 3, 10}) + "0123456789" + B({0, 80}));
         },
         true, "SOCKS5 sending username/password authentication"},
        {"no sub-negotiation when the proxy wants none", true,
         [&](FakeConnection& c) {
             c.Expect(greeting_auth);
             // The server picks method 0 although credentials were offered. The next bytes must
             // then be the request itself, so a client that sent its password anyway would fail
             // the Expect below.
             c.Send(B({5, 0}));
             c.Expect(request);
             // Address type 4 takes 16 address bytes before the two port bytes.
             c.Send(B({5, 0, 0, 4}) + std::string(16, '\0') + B({0, 1}));
         },
         true, "SOCKS5 connected"},
        {"password wanted but none offered", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             // The server picks a method that the greeting did not offer, and the client must give
             // up instead of going on to the request.
             c.Send(B({5, 2}));
             c.PeerClosed();
         },
         false, "Proxy requested wrong authentication method 02"},
        {"no acceptable method", true,
         [&](FakeConnection& c) {
             c.Expect(greeting_auth);
             // In SOCKS5 the method ff says that none of the offered methods is acceptable. The
             // expected log line shows the method as two hexadecimal digits.
             c.Send(B({5, 0xff}));
             c.PeerClosed();
         },
         false, "Proxy requested wrong authentication method ff"},
        {"authentication refused", true,
         [&](FakeConnection& c) {
             c.Expect(greeting_auth);
             c.Send(B({5, 2}));
             c.Expect(B({1, 4}) + "user" + B({6}) + "secret");
             c.Send(B({1, 1}));
             c.PeerClosed();
         },
         false, "Proxy authentication unsuccessful"},
        {"not a SOCKS5 proxy", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             // The version byte alone is wrong here; the method byte 0 would be a valid choice.
             c.Send(B({4, 0}));
         },
         false, "Proxy failed to initialize"},
        {"closed after the greeting", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             // The client is waiting for the two-byte method choice at this point, so the failure
             // must show up as a failed read that names the destination.
             c.Close();
         },
         false,
         "Socks5() connect to example.onion:8333 failed: InterruptibleRecv() timeout or other failure"},
        {"refused", false, reply_code(5), false,
         "Socks5() connect to example.onion:8333 failed: connection refused"},
        {"rendezvous failed", false, reply_code(0xf3), false, "failed: onion service rendezvous failed"},
        {"unknown code", false, reply_code(9), false, "failed: unknown (0x09)"},
        {"reply of another version", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             c.Send(B({5, 0}));
             c.Expect(request);
             // Four bytes are enough: the wrong version in the first one must be noticed without
             // reading a bound address.
             c.Send(B({4, 0, 0, 1}));
         },
         false, "Proxy failed to accept request"},
        {"reserved byte set", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             c.Send(B({5, 0}));
             c.Expect(request);
             // The third byte is reserved and has to be zero. Version, code and address type are
             // all good, so nothing else can cause the failure.
             c.Send(B({5, 0, 1, 1}));
         },
         false, "Error: malformed proxy response"},
        {"unknown address type", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             c.Send(B({5, 0}));
             c.Expect(request);
             // Type 7 is none of 1, 3 and 4, so the client cannot know how many address bytes
             // would follow.
             c.Send(B({5, 0, 0, 7}));
         },
         false, "Error: malformed proxy response"},
        {"bound address cut short", false,
         [&](FakeConnection& c) {
             c.Expect(greeting_noauth);
             c.Send(B({5, 0}));
             c.Expect(request);
             // Type 1 promises four address bytes and two for the port, but two bytes arrive
             // before the close. A success code is thus not enough: the call fails unless the
             // whole reply can be read.
             c.Send(B({5, 0, 0, 1, 1, 2}));
             c.Close();
         },
         false, "Error reading from proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy
        // this one.
        LogCapture log;
        GetGlobalLogger().EnableCategory(KzLog::NET);
        GetGlobalLogger().EnableCategory(KzLog::PROXY);
        EXPECT_EQ(RunSocks5(c.script, dest, port, c.with_auth ? &auth : nullptr), c.result);
        EXPECT_TRUE(AnyLineHas(log, c.log_text)) << c.log_text;
    }
}

// The same refusal that is logged with its reason in the table above must leave the log empty when
// no category has been enabled, while the call still reports failure through its result.
TEST(Socks5Test, ReplyCodeLineOnlyWithNetDebug)
{
    LogCapture log;
    const auto script = [](FakeConnection& c) {
        c.Expect(B({5, 1, 0}));
        c.Send(B({5, 0}));
        c.Expect(ConnectRequest("peer.example", 1));
        c.Send(B({5, 5, 0, 1}));
    };
    EXPECT_FALSE(RunSocks5(script, "peer.example", 1, nullptr));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(Socks5Test, DestinationLength)
{
    // The length byte of the request can hold 255 at most. A name of 256 bytes would wrap to a
    // length of 0, which is why the client has to reject it before it sends the greeting.
    const std::string longest(255, 'a');
    const auto script = [&](FakeConnection& c) {
        c.Expect(B({5, 1, 0}));
        c.Send(B({5, 0}));
        c.Expect(ConnectRequest(longest, 9));
        c.Send(REPLY_OK_IPV4);
    };
    EXPECT_TRUE(RunSocks5(script, longest, 9, nullptr));

    // Started after the successful run, so the line looked for below can come only from the name
    // that is too long.
    LogCapture log;
    // Nothing at all is sent for a name of 256 bytes.
    EXPECT_FALSE(RunSocks5([](FakeConnection& c) { c.PeerClosed(); }, std::string(256, 'a'), 9, nullptr));
    EXPECT_TRUE(AnyLineHas(log, "Hostname too long"));
}

TEST(Socks5Test, InterruptEndsAStalledHandshake)
{
    LogCapture log;
    FakeServer server{[](FakeConnection& c) {
        c.Expect(B({5, 1, 0}));
        // Holds the connection open for up to five seconds, far beyond the limit checked below, so
        // a quick end must come from the interrupt and not from the server closing.
        c.Read(1, 5s); // never answers
    }};
    auto sock = ConnectDirectly(server.Service(), true, 2s);
    // Checked before the thread is started: an assertion that returned while the thread was still
    // joinable would end the whole process.
    ASSERT_TRUE(sock);
    std::thread trigger{[] {
        // Gives the handshake time to send its greeting and settle into the read that has to be
        // interrupted.
        std::this_thread::sleep_for(200ms);
        g_proxy_interrupt.trigger();
    }};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Socks5("stalled.example", 1, nullptr, *sock));
    // Taken before the join, so that the time the other thread needs to finish is not counted.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    trigger.join();
    // Nothing clears the interrupt: a new handshake fails at its first read.
    EXPECT_FALSE(Socks5("stalled.example", 1, nullptr, *sock));
    // The interrupt is global, and left set it would make the handshakes of later tests fail at
    // their first read.
    g_proxy_interrupt.clear();
    sock->Close();
    server.Finish();
    EXPECT_LT(elapsed, 1500ms);
    const auto lines = log.Lines();
    // Two calls, two lines: the interrupted one and the one that found the interrupt already set.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) {
                          return l.find("Socks5() connect to stalled.example:1 failed: InterruptibleRecv() "
                                        "timeout or other failure") != l.npos;
                      }),
        2);
}

// Two connections through one randomizing proxy must use different credentials, which is what
// keeps their streams apart. The script reads the credentials field by field, since their values
// are not known beforehand.
TEST(Socks5Test, StreamIsolationCredentials)
{
    std::vector<std::string> names;
    std::mutex mutex;
    FakeServer server{[&](FakeConnection& c) {
                          c.Expect(B({5, 2, 0, 2}));
                          c.Send(B({5, 2}));
                          const std::string head = c.Read(2);
                          // The second byte of the head is the length of the name. The cast
                          // matters for lengths above 127, which a signed char would turn into a
                          // huge size.
                          const std::string user = c.Read(static_cast<unsigned char>(head[1]));
                          const std::string plen = c.Read(1);
                          const std::string pass = c.Read(static_cast<unsigned char>(plen[0]));
                          if (user != pass) c.Fail("password differs from username");
                          {
                              // The script does not run on the test's thread, so the list is
                              // guarded here; the test reads it after Finish().
                              std::lock_guard lock{mutex};
                              names.push_back(user);
                          }
                          c.Send(B({1, 0}));
                          c.Expect(ConnectRequest("isolated.example", 7));
                          c.Send(REPLY_OK_IPV4);
                      },
                      2};
    const Proxy proxy{server.Service(), /*randomize=*/true};
    bool failed = false;
    EXPECT_TRUE(ConnectThroughProxy(proxy, "isolated.example", 7, failed));
    EXPECT_TRUE(ConnectThroughProxy(proxy, "isolated.example", 7, failed));
    EXPECT_FALSE(failed);
    for (const auto& f : server.Finish())
        ADD_FAILURE() << f;
    // Must stop the test if it fails, because both entries are indexed below.
    ASSERT_EQ(names.size(), 2u);
    // 16 hexadecimal characters, a dash, then consecutive counter values.
    const std::string prefix = names[0].substr(0, 17);
    // substr gives a shorter string without complaint when the name is short, so the length is
    // checked before character 16 is read.
    ASSERT_EQ(prefix.size(), 17u);
    EXPECT_EQ(prefix[16], '-');
    EXPECT_TRUE(std::all_of(prefix.begin(), prefix.end() - 1,
                            [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
    EXPECT_EQ(names[1].substr(0, 17), prefix);
    // Compares the two counters with each other and not with fixed numbers, because earlier
    // connections in the same process may have advanced the counter: 4 and 5 pass as well as 0 and
    // 1.
    EXPECT_EQ(std::stoull(names[1].substr(17)), std::stoull(names[0].substr(17)) + 1);
}

TEST(ProxyTableTest, SettersGettersAndReachability)
{
    const CService zero_ipv6{};
    EXPECT_FALSE(Proxy{}.IsValid());
    // A refused proxy must leave the entry unset, which the empty result of the getter confirms.
    EXPECT_FALSE(SetNetworkProxy(NET_I2P, Proxy{}));
    EXPECT_FALSE(ProxyForNetwork(NET_I2P));
    EXPECT_TRUE(IsProxyAddress(zero_ipv6)); // unset entries hold the placeholder

    const Proxy tor{LoopbackService(9050)};
    ASSERT_TRUE(SetNetworkProxy(NET_ONION, tor));
    ASSERT_TRUE(ProxyForNetwork(NET_ONION));
    EXPECT_TRUE(ProxyForNetwork(NET_ONION)->address == tor.address);
    EXPECT_FALSE(SetNetworkProxy(NET_ONION, Proxy{CService{in_addr{}, 1}}));
    EXPECT_TRUE(ProxyForNetwork(NET_ONION)->address == tor.address);
    EXPECT_TRUE(IsProxyAddress(LoopbackService(1))); // the port is not compared

    // Holds as long as nothing in the process has set a name proxy earlier.
    EXPECT_FALSE(HasHostnameProxy());
    EXPECT_FALSE(SetHostnameProxy(Proxy{}));
    EXPECT_TRUE(SetHostnameProxy(tor));
    EXPECT_TRUE(HasHostnameProxy());
    EXPECT_TRUE(GetHostnameProxy()->address == tor.address);

    Proxy local{LoopbackService(9050)};
    // The address is the one accepted above, so this flag alone makes the proxy invalid and its
    // connection attempt fail.
    local.is_local_socket = true;
    EXPECT_FALSE(local.IsValid());
    EXPECT_FALSE(local.Connect());
}

TEST(ProxyTableTest, UnreachableProxySetsTheFlag)
{
    uint16_t port;
    {
        // Binding yields a port number that is free on this machine, so that connecting to it
        // afterwards is refused.
        MakeLoopbackListener(port);
    } // bound once, now closed
    bool failed = false;
    EXPECT_FALSE(ConnectThroughProxy(Proxy{LoopbackService(port)}, "x.example", 1, failed));
    // Tells a proxy that cannot be reached from a destination that the proxy could not connect to.
    // After the successful connections in the isolation test the same flag is still false.
    EXPECT_TRUE(failed);
}
