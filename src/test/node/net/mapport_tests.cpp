// The port mapping thread against a fake gateway inside a network namespace
// the test builds (a veth pair whose far end holds the gateway address).
// The namespace part is skipped where unprivileged user namespaces are
// refused.
#include <node/net/mapport.h>

#include <common/chainparams/selection.h>
#include <node/net/local_addresses.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct RenewalCase
{
    uint32_t lifetime;
    int64_t earliest_ms;
    int64_t latest_ms;
};

TEST(PortMappingTest, RenewalBetweenHalfAndFiveEighthsOfTheLifetime)
{
    for (const RenewalCase c : {RenewalCase{30, 15000, 17999}, RenewalCase{2400, 1200000, 1499999},
                                RenewalCase{31, 15000, 18999}, RenewalCase{1, 0, 0}}) {
        EXPECT_EQ(RenewalWait(c.lifetime, [](uint64_t) { return 0; }).count(), c.earliest_ms) << c.lifetime;
        EXPECT_EQ(RenewalWait(c.lifetime, [](uint64_t range) { return range - 1; }).count(),
                  std::max(c.latest_ms, c.earliest_ms))
            << c.lifetime;
    }
}

TEST(PortMappingTest, NatPmpFallbackInsideANamespace)
{
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "user namespaces are refused here";
    const std::string self{std::filesystem::read_symlink("/proc/self/exe").string()};
    const std::string script{
        "ip link add v0 type veth peer name v1 && ip addr add 10.9.9.2/24 dev v0 && "
        "ip addr add 10.9.9.1/24 dev v1 && ip link set lo up && ip link set v1 up && ip link set v0 up && "
        "ip route add default via 10.9.9.1 dev v0 && exec \"" +
        self + "\" --gtest_also_run_disabled_tests --gtest_filter=PortMappingChild.* >/dev/null 2>&1"};
    const std::string command{"unshare -rn sh -c '" + script + "'"};
    EXPECT_EQ(std::system(command.c_str()), 0);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v & 0xff);
}

// Runs only inside the namespace that the test above builds. The gateway
// refuses the PCP version and maps the port over NAT-PMP to 1.2.3.4.
TEST(PortMappingChild, DISABLED_MapsThroughNatPmpAndAdvertisesTheExternalAddress)
{
    LogCapture log;
    SelectChainParams(ChainType::Regtest);
    const int fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5351);
    ASSERT_EQ(inet_pton(AF_INET, "10.9.9.1", &sin.sin_addr), 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    std::atomic<int> pcp_requests{0};
    std::thread gateway{[&] {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> got(2000);
            sockaddr_in from{};
            socklen_t len{sizeof(from)};
            const ssize_t n{recvfrom(fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &len)};
            if (n <= 0) return;
            std::vector<uint8_t> reply;
            if (n == 60 && got[0] == 2) {
                ++pcp_requests;
                reply = {0, 129, 0, 1, 0, 0, 0, 0}; // version 0: unsupported PCP version
            } else if (n == 2) {
                reply = {0, 128, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4};
            } else if (n == 12) {
                reply.assign(16, 0);
                reply[1] = 130;
                reply[8] = got[4];
                reply[9] = got[5];
                Put16(reply, 10, 9000);
                reply[14] = 2400 >> 8;
                reply[15] = 2400 & 0xff;
            }
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }};
    g_discover = true;
    SetPortMappingEnabled(true);
    const CService external{CService{in_addr{htonl(0x01020304)}, 9000}};
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    while (!IsLocalAddress(external) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(IsLocalAddress(external));
    const auto start{std::chrono::steady_clock::now()};
    SetPortMappingEnabled(false); // the renewal wait ends at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    gateway.join();
    close(fd);
    EXPECT_EQ(pcp_requests, 1);
    const auto lines{log.Lines()};
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("portmap: Added mapping natpmp:") != std::string::npos;
    }));
    EXPECT_EQ(CopyLocalAddresses().at(external).port, 9000);

    // Stopping left the interrupt clear: the feature starts again, and a
    // second start while running starts no second thread.
    EXPECT_FALSE(g_mapport_interrupt);
    SetPortMappingEnabled(true);
    SetPortMappingEnabled(true);
    const auto again{std::chrono::steady_clock::now()};
    SetPortMappingEnabled(false);
    // A request in progress ends after at most one try of one second.
    EXPECT_LT(std::chrono::steady_clock::now() - again, 3s);
    SetPortMappingEnabled(false); // not running: nothing happens
}

} // namespace
