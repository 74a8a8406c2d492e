/*
 * Sends real NAT-PMP and PCP requests over loopback UDP to a scripted gateway and checks the
 * mapping, the error and the log lines that result. Each test gives FakeGateway a list of steps;
 * its thread receives one datagram per step, compares it byte for byte with the expected request
 * and sends the listed replies. The request function runs on the test thread meanwhile. Finish
 * joins the gateway thread and returns the mismatches, which makes it safe to read them without a
 * lock. Replies carry ports and lifetimes that differ from the requested ones, so a result that
 * merely echoed the request would be noticed.
 */
#include <node/net/pcp.h>

#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

bool AnyLineHas(const LogCapture& log, const std::string& text)
{
    const auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

size_t CountLines(const LogCapture& log, const std::string& text)
{
    const auto lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != l.npos; });
}

// Writes in network byte order, high byte first; the buffer must already reach past at + 1.
void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = v >> 8;
    b[at + 1] = v & 0xff;
}
// Shifts run 24, 16, 8, 0, so 3600 is written as 00 00 0e 10.
void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

/** One exchange of the fake gateway: the datagram it must receive and the
 *  datagrams it answers with, in order. */
struct Step
{
    Bytes expect;
    std::vector<Bytes> replies;
};

/** A gateway on UDP port 5351 of an address in 127/8 of its own, playing
 *  the steps in order and recording every datagram that differs. */
class FakeGateway
{
public:
    explicit FakeGateway(std::vector<Step> steps)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An address of this process's own, so that parallel runs do not meet.
        for (uint32_t i = 0; i < 4096; ++i) {
            const uint32_t host =
                0x7f000000 | ((static_cast<uint32_t>(getpid()) * 4096 + i * 7919) & 0x00fffffe) | 1;
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(PCP_SERVER_PORT);
            sin.sin_addr.s_addr = htonl(host);
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0) {
                m_host = host;
                break;
            }
        }
        // Started last, once the socket is bound: a request sent before the thread reaches
        // recvfrom waits in the socket buffer instead of being lost.
        m_thread = std::thread{[this, steps = std::move(steps)] {
            for (const Step& step : steps) {
                Bytes got(2000);
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                // Bounds each wait to two seconds, so a client that sends nothing produces a
                // recorded failure and not a hang in join.
                timeval tv{2, 0};
                setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                const ssize_t n =
                    recvfrom(m_fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) {
                    m_failures.push_back("no request");
                    return;
                }
                // Cut to the received length, as the vector comparison covers size as well as
                // content.
                got.resize(static_cast<size_t>(n));
                // A wrong request is recorded but still answered, so the client finishes its
                // exchange and the test can report both sides.
                if (got != step.expect)
                    m_failures.push_back("unexpected request of " + std::to_string(n) + " bytes");
                for (const Bytes& reply : step.replies) {
                    sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
        }};
    }
    ~FakeGateway()
    {
        // The thread uses the socket and members of this object, so it must end before the
        // descriptor is closed. After Finish it is no longer joinable and this does nothing.
        if (m_thread.joinable()) m_thread.join();
        close(m_fd);
    }
    CNetAddr Address() const { return CNetAddr{in_addr{htonl(m_host)}}; }
    // Blocks until the script has been played or a receive has timed out; only then is the list of
    // failures stable.
    std::vector<std::string> Finish()
    {
        if (m_thread.joinable()) m_thread.join();
        return m_failures;
    }

private:
    int m_fd;
    uint32_t m_host{0};
    std::vector<std::string> m_failures;
    std::thread m_thread;
};

const uint16_t PORT = 8333;
const uint32_t LIFETIME = 3600;
const PCPMappingNonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Asks for the same external port as the internal one. Byte 0 stays zero as the protocol version,
// which is what sets NAT-PMP apart from PCP's 2.
Bytes NatPmpMapRequest()
{
    Bytes r(12, 0);
    r[1] = 2;
    Put16(r, 4, PORT);
    Put16(r, 6, PORT);
    Put32(r, 8, LIFETIME);
    return r;
}

Bytes NatPmpExternalReply(uint16_t result)
{
    // A reply's opcode is the request's plus 128: 0 becomes 128 here, and the mapping request's 2
    // becomes 130 below. The last four bytes are the external address 203.0.113.7.
    Bytes r{0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 7};
    Put16(r, 2, result);
    return r;
}

Bytes NatPmpMapReply(uint16_t result, uint16_t internal_port = PORT)
{
    Bytes r(16, 0);
    r[1] = 130;
    Put16(r, 2, result);
    Put16(r, 8, internal_port);
    // The gateway grants port 9000 and 1800 seconds instead of the 8333 and 3600 that were asked
    // for.
    Put16(r, 10, 9000);
    Put32(r, 12, 1800);
    return r;
}

// The IPv4-mapped IPv6 form, since PCP address fields are 16 bytes wide for both families.
Bytes Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

/** The MAP request from 127.0.0.1 bound there, as it must be on the wire. */
Bytes PcpRequest()
{
    // 24 bytes of common header and 36 of MAP data. The nonce fills bytes 24 to 35, and the client
    // address appears twice: as the sender at 8 and as the suggested external address at 44.
    Bytes r(60, 0);
    r[0] = 2;
    r[1] = 1;
    Put32(r, 4, LIFETIME);
    const Bytes client = Mapped(127, 0, 0, 1);
    std::copy(client.begin(), client.end(), r.begin() + 8);
    std::copy(NONCE.begin(), NONCE.end(), r.begin() + 24);
    r[36] = 6;
    Put16(r, 40, PORT);
    Put16(r, 42, PORT);
    std::copy(client.begin(), client.end(), r.begin() + 44);
    return r;
}

// The defaults answer NONCE and PORT correctly; tests pass another nonce or port to build a reply
// that belongs to a different mapping.
Bytes PcpReply(uint8_t result, const Bytes& external, const PCPMappingNonce& nonce = NONCE,
               uint16_t port = PORT)
{
    Bytes r(60, 0);
    r[0] = 2;
    r[1] = 129;
    r[3] = result;
    Put32(r, 4, 1200);
    std::copy(nonce.begin(), nonce.end(), r.begin() + 24);
    r[36] = 6;
    Put16(r, 40, port);
    Put16(r, 42, 9001);
    std::copy(external.begin(), external.end(), r.begin() + 44);
    return r;
}

const CNetAddr LOCALHOST{in_addr{htonl(INADDR_LOOPBACK)}};

} // namespace

TEST(PortMapTest, ResultTexts)
{
    EXPECT_EQ(NATPMPResultText(2), "NOT_AUTHORIZED (code 2)");
    // A code without a name keeps its number in the text.
    EXPECT_EQ(NATPMPResultText(6), "(unknown) (code 6)");
    EXPECT_EQ(PCPResultText(8), "NO_RESOURCES (code 8)");
    EXPECT_EQ(PCPResultText(200), "(unknown) (code 200)");
}

TEST(PortMapTest, NatPmpMapping)
{
    FakeGateway gateway{{{Bytes{0, 0}, {NatPmpExternalReply(0)}},
                         // A reply for another port is ignored; the right one follows.
                         {NatPmpMapRequest(), {NatPmpMapReply(0, 1234), NatPmpMapReply(0)}}}};
    LogCapture log;
    CThreadInterrupt interrupt;
    const auto result = NATPMPRequestPortMap(gateway.Address(), PORT, LIFETIME, interrupt, 3, 500ms);
    // Gateway mismatches are reported before the result is asserted, because a failing ASSERT
    // would end the test without showing them.
    for (const auto& f : gateway.Finish())
        ADD_FAILURE() << f;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->version, 0);
    EXPECT_EQ(result->lifetime, 1800u);
    EXPECT_EQ(result->ToString(), "natpmp:203.0.113.7:9000 -> 127.0.0.1:8333 (for 1800s)");
    EXPECT_TRUE(AnyLineHas(log, "natpmp: Response port doesn't match request"));
}

TEST(PortMapTest, NatPmpRefusals)
{
    struct Case
    {
        std::vector<Step> steps;
        MappingError error;
        const char* log;
    };
    // A refused address request ends the attempt before any map request. In the last case the
    // 3-byte datagram and the one with version 1 are skipped; getting PROTOCOL_ERROR and not a
    // timeout's NETWORK_ERROR shows that the third reply was reached.
    const Case cases[] = {
        {{{Bytes{0, 0}, {NatPmpExternalReply(3)}}},
         MappingError::PROTOCOL_ERROR,
         "natpmp: Getting external address failed with result NETWORK_FAILURE (code 3)"},
        {{{Bytes{0, 0}, {NatPmpExternalReply(0)}}, {NatPmpMapRequest(), {NatPmpMapReply(4)}}},
         MappingError::NO_RESOURCES,
         "natpmp: Port mapping failed with result NO_RESOURCES (code 4)"},
        {{{Bytes{0, 0},
           {Bytes{0, 128, 0}, Bytes{1, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NatPmpExternalReply(5)}}},
         MappingError::PROTOCOL_ERROR,
         "natpmp: Response to wrong command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        FakeGateway gateway{c.steps};
        LogCapture log;
        CThreadInterrupt interrupt;
        const auto result = NATPMPRequestPortMap(gateway.Address(), PORT, LIFETIME, interrupt, 1, 500ms);
        for (const auto& f : gateway.Finish())
            ADD_FAILURE() << f;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(AnyLineHas(log, c.log));
    }

    CThreadInterrupt interrupt;
    CNetAddr ipv6;
    ipv6.SetFromLegacyIPv6Bytes(
        std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // NAT-PMP is IPv4 only, so an IPv6 gateway fails without a fake gateway to answer.
    const auto v6 = NATPMPRequestPortMap(ipv6, PORT, LIFETIME, interrupt, 1, 100ms);
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error(), MappingError::NETWORK_ERROR);
}

TEST(PortMapTest, NotAuthorizedWarnsOnce)
{
    LogCapture log;
    // The repeated refusal is logged below warning level, so the category must be on for the
    // second line to appear.
    GetGlobalLogger().EnableCategory(KzLog::NET);
    for (int i = 0; i < 2; ++i) {
        // A gateway plays its script once, so each round needs a new one. Everything passed to the
        // call is fresh as well, which means the memory of having warned lives outside it and
        // lasts across calls.
        FakeGateway gateway{{{PcpRequest(), {PcpReply(2, Mapped(0, 0, 0, 0))}}}};
        CThreadInterrupt interrupt;
        const auto result =
            PCPRequestPortMap(NONCE, gateway.Address(), LOCALHOST, PORT, LIFETIME, interrupt, 1, 500ms);
        for (const auto& f : gateway.Finish())
            ADD_FAILURE() << f;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MappingError::PROTOCOL_ERROR);
    }
    const auto lines = log.Lines();
    const std::string text = "pcp: Mapping failed with result NOT_AUTHORIZED (code 2)";
    EXPECT_EQ(CountLines(log, text), 2u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.find(text) != l.npos && l.find("[warning]") != l.npos;
                            }),
              1);
}

TEST(PortMapTest, PcpMapping)
{
    Bytes v6_external{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    struct Case
    {
        Bytes external;
        std::string text;
    };
    for (const Case& c :
         {Case{Mapped(198, 51, 100, 9), "pcp:198.51.100.9:9001 -> 127.0.0.1:8333 (for 1200s)"},
          Case{v6_external, "pcp:[2001:db8::42]:9001 -> 127.0.0.1:8333 (for 1200s)"}}) {
        PCPMappingNonce other = NONCE;
        // Flips the lowest bit of the last nonce byte, 12 to 13: one differing bit must be enough
        // to reject the reply.
        other[11] ^= 1;
        // A reply to another mapping is ignored; the right one within the same try counts.
        FakeGateway gateway{{{PcpRequest(), {PcpReply(0, c.external, other), PcpReply(0, c.external)}}}};
        LogCapture log;
        CThreadInterrupt interrupt;
        const auto result =
            PCPRequestPortMap(NONCE, gateway.Address(), LOCALHOST, PORT, LIFETIME, interrupt, 1, 500ms);
        for (const auto& f : gateway.Finish())
            ADD_FAILURE() << f;
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->version, 2);
        EXPECT_EQ(result->ToString(), c.text);
        EXPECT_TRUE(AnyLineHas(log, "pcp: Mapping nonce mismatch"));
    }
}

TEST(PortMapTest, PcpAnswersOfOtherKinds)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> replies;
        MappingError error;
        const char* log;
    };
    // An 8-byte answer with version 0 and result 1 is recognised as a gateway that speaks only
    // NAT-PMP. The same shape with result 3 is just too small. That reply and the one for another
    // port are ignored, so those cases end as NETWORK_ERROR when the single 300 ms try runs out.
    const Case cases[] = {
        {"NAT-PMP gateway", {Bytes{0, 129, 0, 1, 0, 0, 0, 0}}, MappingError::UNSUPP_VERSION, nullptr},
        {"other 8-byte answer",
         {Bytes{0, 129, 0, 3, 0, 0, 0, 0}},
         MappingError::NETWORK_ERROR,
         "pcp: Response too small"},
        {"no resources",
         {PcpReply(8, Mapped(0, 0, 0, 0))},
         MappingError::NO_RESOURCES,
         "pcp: Mapping failed with result NO_RESOURCES (code 8)"},
        {"unknown code",
         {PcpReply(200, Mapped(0, 0, 0, 0))},
         MappingError::PROTOCOL_ERROR,
         "pcp: Mapping failed with result (unknown) (code 200)"},
        {"other port",
         {PcpReply(0, Mapped(0, 0, 0, 0), NONCE, 1)},
         MappingError::NETWORK_ERROR,
         "pcp: Response protocol or port doesn't match request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway{{{PcpRequest(), c.replies}}};
        LogCapture log;
        CThreadInterrupt interrupt;
        const auto result =
            PCPRequestPortMap(NONCE, gateway.Address(), LOCALHOST, PORT, LIFETIME, interrupt, 1, 300ms);
        for (const auto& f : gateway.Finish())
            ADD_FAILURE() << f;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // A null log means that only the error is checked.
        if (c.log) {
            EXPECT_TRUE(AnyLineHas(log, c.log));
        }
    }
}

TEST(PortMapTest, RetriesThenGivesUp)
{
    // Steps without replies take a request and stay silent, so each of the three tries must send
    // the full request again.
    FakeGateway gateway{{{PcpRequest(), {}}, {PcpRequest(), {}}, {PcpRequest(), {}}}};
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    CThreadInterrupt interrupt;
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        PCPRequestPortMap(NONCE, gateway.Address(), LOCALHOST, PORT, LIFETIME, interrupt, 3, 150ms);
    // Taken before Finish, so that joining the gateway thread does not count.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const auto& f : gateway.Finish())
        ADD_FAILURE() << f;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MappingError::NETWORK_ERROR);
    // Three tries of 150 ms each must be waited out in full. The first try is not a retry, hence
    // two retry lines but three timeouts.
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_TRUE(AnyLineHas(log, "pcp: Retrying (1)"));
    EXPECT_TRUE(AnyLineHas(log, "pcp: Retrying (2)"));
    EXPECT_EQ(CountLines(log, "pcp: Timeout"), 3u);
    EXPECT_TRUE(AnyLineHas(log, "pcp: Giving up after 3 tries"));

    // An interrupt set beforehand ends the wait at once.
    FakeGateway quiet{{{PcpRequest(), {}}}};
    // The interrupt stays set for the call below, which could otherwise wait three full seconds.
    // The time is read before the gateway's destructor joins its thread.
    interrupt.trigger();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        PCPRequestPortMap(NONCE, quiet.Address(), LOCALHOST, PORT, LIFETIME, interrupt, 3, 1s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}
