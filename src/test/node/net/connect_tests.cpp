/*
 * Opens real loopback sockets to check how ConnectDirectly, CreateSockOS and GetBindAddress behave
 * when a connection succeeds, is refused, times out or is interrupted, and when no socket can be
 * made for the network. A failed connect just yields an empty pointer, so the tests read the
 * captured log to tell one failure from another. The logger's categories, g_proxy_interrupt and
 * g_socket_factory are shared by the whole process; the latter two are put back by the test that
 * changes them.
 */
#include <node/net/connect.h>

#include <consensus/serialize/streams.h>
#include <node/net/proxy.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/loopback_sockets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool AnyLineHas(const LogCapture& log, const std::string& text)
{
    const auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

/** A service of a network read from its VIP155 form. */
CService ServiceFromVip155(uint8_t id, std::vector<uint8_t> bytes, uint16_t port)
{
    // The VIP155 form is the network id, the length and then the address bytes, so id 4 with 32
    // bytes starts 0x04 0x20. One byte holds the length as long as it is below 253.
    std::vector<uint8_t> record{id, static_cast<uint8_t>(bytes.size())};
    record.insert(record.end(), bytes.begin(), bytes.end());
    CNetAddr addr;
    SpanReader{std::span<const uint8_t>{record}} >> CNetAddr::VIP155(addr);
    return CService{addr, port};
}

/** A port on which nothing listens: bound once, then closed. */
uint16_t ClosedPort()
{
    uint16_t port;
    // The returned listener is a temporary, destroyed at the end of this statement, which leaves
    // the port number with nobody listening.
    MakeLoopbackListener(port);
    return port;
}

void ExpectNonBlockingAndCloseOnExec(const Sock& sock)
{
    const int fd = SocketHandle(sock);
    // A failed ASSERT returns from this helper and not from the calling test.
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

/** Restores the default factory at the end of a test. */
struct FactoryGuard
{
    ~FactoryGuard() { g_socket_factory = CreateSockOS; }
};

} // namespace

TEST(ConnectTest, DirectConnectionIsNonBlockingWithoutNagle)
{
    uint16_t port;
    const auto listener = MakeLoopbackListener(port);
    const auto sock = ConnectDirectly(LoopbackService(port), false, 2s);
    ASSERT_TRUE(sock);
    ExpectNonBlockingAndCloseOnExec(*sock);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(sock->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);

    const CService local = GetBindAddress(*sock);
    EXPECT_TRUE(local.IsIPv4());
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(local.FormatAddressPort().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(local.PortNumber(), 0);
}

TEST(ConnectTest, RefusedConnectionLogsByManualFlag)
{
    const uint16_t port = ClosedPort();
    const std::string dest = LoopbackService(port).FormatAddressPort();
    {
        LogCapture log;
        EXPECT_FALSE(ConnectDirectly(LoopbackService(port), true, 2s));
        EXPECT_TRUE(AnyLineHas(log, "connect() to " + dest + " failed")) << dest;
        EXPECT_TRUE(AnyLineHas(log, "Connection refused"));
    }
    {
        LogCapture log;
        EXPECT_FALSE(ConnectDirectly(LoopbackService(port), false, 2s));
        EXPECT_TRUE(log.Lines().empty());
        // The same refusal that left no lines above is logged from here on, so automatic attempts
        // report it under the NET category.
        GetGlobalLogger().EnableCategory(KzLog::NET);
        EXPECT_FALSE(ConnectDirectly(LoopbackService(port), false, 2s));
        EXPECT_TRUE(AnyLineHas(log, "Connection refused"));
    }
}

TEST(ConnectTest, FullBacklogTimesOutAndInterruptEndsTheWait)
{
    uint16_t port;
    const auto listener = MakeLoopbackListener(port, 1);
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    // Connections that complete fill the accept queue; then SYNs go unanswered.
    std::vector<std::unique_ptr<Sock>> held;
    bool timed_out = false;
    for (int i = 0; i < 20 && !timed_out; ++i) {
        auto sock = ConnectDirectly(LoopbackService(port), false, 300ms);
        if (sock) {
            held.push_back(std::move(sock));
        } else {
            timed_out = true;
        }
    }
    ASSERT_TRUE(timed_out);
    EXPECT_TRUE(
        AnyLineHas(log, "connection attempt to " + LoopbackService(port).FormatAddressPort() + " timed out"));

    std::thread trigger{[] {
        std::this_thread::sleep_for(200ms);
        g_proxy_interrupt.trigger();
    }};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectDirectly(LoopbackService(port), false, 30s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    trigger.join();
    // The interrupt is global, and left set it would end the waits of later tests.
    g_proxy_interrupt.clear();
    // The trigger comes after about 200 ms, so a wait that ignored it would run towards its 30 s
    // limit and fail here.
    EXPECT_LT(elapsed, 2s);
}

TEST(ConnectTest, NetworksWithoutSocketsAndCjdns)
{
    LogCapture log;
    const CService onion = ServiceFromVip155(4, std::vector<uint8_t>(32, 0x11), 9000);
    EXPECT_FALSE(ConnectDirectly(onion, false, 1s));
    EXPECT_TRUE(AnyLineHas(log, "Cannot create a socket for connecting to "));

    FactoryGuard guard;
    std::vector<int> families;
    // The lambda refers to a local vector, so the default factory has to return before another
    // test connects. Its null result makes the attempts fail once their family is recorded.
    g_socket_factory = [&](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
        families.push_back(domain);
        EXPECT_EQ(type, SOCK_STREAM);
        EXPECT_EQ(protocol, IPPROTO_TCP);
        return nullptr;
    };
    std::vector<uint8_t> cjdns(16, 0x22);
    // CJDNS addresses lie in fc00::/8, so the first byte must be 0xfc.
    cjdns[0] = 0xfc;
    EXPECT_FALSE(ConnectDirectly(ServiceFromVip155(6, cjdns, 9000), false, 1s));
    EXPECT_FALSE(ConnectDirectly(onion, false, 1s));
    EXPECT_EQ(families, (std::vector<int>{AF_INET6, AF_UNSPEC}));
}

TEST(ConnectTest, DatagramSocketsAndUnreadableNames)
{
    const auto udp = CreateSockOS(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(udp);
    ExpectNonBlockingAndCloseOnExec(*udp);

    EXPECT_FALSE(CreateSockOS(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP));

    LogCapture log;
    Sock closed{INVALID_SOCKET};
    EXPECT_TRUE(GetBindAddress(closed) == CService{});
    EXPECT_TRUE(AnyLineHas(log, "getsockname failed"));
}
