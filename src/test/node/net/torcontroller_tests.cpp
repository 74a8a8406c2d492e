#include <node/net/torcontroller.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <crypto/bytes/hex_base.h>
#include <node/net/local_addresses.h>
#include <node/net/proxy.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/connman_fixture.h>
#include <test/fixtures/fake_server.h>
#include <test/fixtures/log_capture.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** A command line as the controller sent it, without its line end. */
std::string Command(FakeConnection& c)
{
    std::string line{c.ReadLine()};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool LogHas(const LogCapture& log, const std::string& text)
{
    const auto lines{log.Lines()};
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<uint8_t> Span(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

TEST(TorControllerTest, SafeCookieHashIsTheKeyedHmacOfCookieAndNonces)
{
    // HMAC-SHA256 test case 2 of RFC 4231, split over the three parts.
    const std::string data{"what do ya want for nothing?"};
    const auto hash{ComputeSafeCookieHash("Jefe", Span(data.substr(0, 5)), Span(data.substr(5, 10)),
                                          Span(data.substr(15)))};
    EXPECT_EQ(BytesToHex(hash), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(LoopbackServiceTarget(8123), CService(test_addr::IPv4(127, 0, 0, 1), 8123));
}

TEST(TorControllerTest, SafeCookieOnionServiceAdvertisedWithdrawnAndRecreated)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::TOR);
    ConnmanHarness h; // a temporary data directory on regtest
    const std::filesystem::path cookie_path{gArgs.GetNetworkDataDir() / "control_auth_cookie"};
    std::string cookie(40, '\0');
    for (size_t i = 0; i < cookie.size(); ++i)
        cookie[i] = static_cast<char>(i * 7 + 1);
    std::ofstream{cookie_path, std::ios::binary} << cookie;
    const std::vector<uint8_t> used_cookie{cookie.begin(), cookie.begin() + 32}; // only the first 32 bytes
    const std::vector<uint8_t> server_nonce(32, 0x5a);

    const CNetAddr onion{test_addr::FromBytes(CNetAddr::TORV3, std::string(64, 'b'))};
    std::string service_id{onion.FormatAddress()};
    service_id.resize(service_id.size() - std::string{".onion"}.size());
    const uint16_t p2p_port{GetChainParams().DefaultPort()};
    const CService target{LoopbackServiceTarget(18555)};
    const std::string add_tail{"Port=" + std::to_string(p2p_port) + "," + target.FormatAddressPort()};
    std::atomic<bool> close_first{false};
    std::atomic<bool> release_second{false};
    std::vector<std::string> first_commands;
    std::vector<std::string> second_commands;

    FakeServer server{std::vector<FakeServer::Script>{
        [&](FakeConnection& c) {
            first_commands.push_back(Command(c));
            c.Send("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"" +
                   fs::PathToUtf8(cookie_path) + "\"\r\n250-VERSION Tor=\"0.4.9.1\"\r\n250 OK\r\n");
            const std::string challenge{Command(c)};
            first_commands.push_back(challenge);
            const std::vector<uint8_t> client_nonce{HexToBytes(challenge.substr(challenge.rfind(' ') + 1))};
            const auto server_hash{ComputeSafeCookieHash(TOR_SAFE_SERVERKEY, used_cookie, client_nonce, server_nonce)};
            const auto client_hash{ComputeSafeCookieHash(TOR_SAFE_CLIENTKEY, used_cookie, client_nonce, server_nonce)};
            c.Send("250 AUTHCHALLENGE SERVERHASH=" + BytesToHex(server_hash) + " SERVERNONCE=" +
                   BytesToHex(server_nonce) + "\r\n");
            const std::string auth{Command(c)};
            if (auth != "AUTHENTICATE " + BytesToHex(client_hash)) c.Fail("wrong client hash: " + auth);
            c.Send("250 OK\r\n");
            first_commands.push_back(Command(c)); // GETINFO
            first_commands.push_back(Command(c)); // ADD_ONION with PoW defenses
            c.Send("250-net/listeners/socks=\"127.0.0.1:9150\" \"unix:/run/tor/socks\"\r\n250 OK\r\n");
            c.Send("512 Unrecognized option\r\n");
            first_commands.push_back(Command(c)); // ADD_ONION without
            c.Send("250-ServiceID=" + service_id + "\r\n250-PrivateKey=ED25519-V3:c2VjcmV0\r\n250 OK\r\n");
            while (!close_first)
                std::this_thread::sleep_for(5ms);
            c.Close();
        },
        [&](FakeConnection& c) {
            second_commands.push_back(Command(c));
            c.Send("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL,SAFECOOKIE COOKIEFILE=\"/nonexistent\"\r\n250 OK\r\n");
            second_commands.push_back(Command(c));
            c.Send("250 OK\r\n");
            second_commands.push_back(Command(c));
            second_commands.push_back(Command(c));
            c.Send("250 net/listeners/socks=\r\n");
            c.Send("250-ServiceID=" + service_id + "\r\n250 OK\r\n");
            while (!release_second)
                std::this_thread::sleep_for(5ms);
        },
    }};

    const CService service{onion, p2p_port};
    auto controller{std::make_unique<TorController>(server.Service().FormatAddressPort(), target)};
    ASSERT_TRUE(WaitFor([&] { return IsLocalAddress(service); }, 10s));
    EXPECT_TRUE(LogHas(log, "Got tor service ID " + service_id + ", advertising service " + service.FormatAddressPort()));
    ASSERT_EQ(first_commands.size(), 5u);
    EXPECT_EQ(first_commands[0], "PROTOCOLINFO 1");
    EXPECT_TRUE(first_commands[1].starts_with("AUTHCHALLENGE SAFECOOKIE "));
    EXPECT_EQ(first_commands[1].size(), std::string{"AUTHCHALLENGE SAFECOOKIE "}.size() + 64);
    EXPECT_EQ(first_commands[2], "GETINFO net/listeners/socks");
    EXPECT_EQ(first_commands[3], "ADD_ONION NEW:ED25519-V3 PoWDefensesEnabled=1 " + add_tail);
    EXPECT_EQ(first_commands[4], "ADD_ONION NEW:ED25519-V3 " + add_tail);
    // The SOCKS listener became the onion proxy, with stream isolation.
    const std::optional<Proxy> onion_proxy{ProxyForNetwork(NET_ONION)};
    ASSERT_TRUE(onion_proxy);
    EXPECT_EQ(onion_proxy->address, CService(test_addr::IPv4(127, 0, 0, 1), 9150));
    EXPECT_TRUE(onion_proxy->randomize_credentials);
    // The key is kept, readable by the owner only.
    const fs::path key_path{TorController::PrivateKeyPath()};
    std::ifstream key_file{key_path};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{key_file}, {}), "ED25519-V3:c2VjcmV0");
    struct stat st{};
    ASSERT_EQ(stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Tor goes away: the address is withdrawn, then the service comes back
    // with the stored key on the next connection.
    close_first = true;
    ASSERT_TRUE(WaitFor([&] { return !IsLocalAddress(service); }, 5s));
    ASSERT_TRUE(WaitFor([&] { return IsLocalAddress(service); }, 10s));
    ASSERT_EQ(second_commands.size(), 4u);
    EXPECT_EQ(second_commands[1], "AUTHENTICATE"); // NULL wins over SAFECOOKIE
    EXPECT_EQ(second_commands[3], "ADD_ONION ED25519-V3:c2VjcmV0 PoWDefensesEnabled=1 " + add_tail);
    // No listener named: the default SOCKS port.
    EXPECT_TRUE(LogHas(log, "tor: Get SOCKS port command returned nothing"));
    EXPECT_EQ(ProxyForNetwork(NET_ONION)->address, CService(test_addr::IPv4(127, 0, 0, 1), 9050));

    const auto start{std::chrono::steady_clock::now()};
    controller->Interrupt();
    controller->Join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(LogHas(log, "Exited Tor control thread"));
    controller.reset();
    EXPECT_FALSE(IsLocalAddress(service));
    release_second = true;
    EXPECT_EQ(server.Finish(), std::vector<std::string>{});
    GetGlobalLogger().DisableCategory(KzLog::TOR);
}

struct AuthCase
{
    const char* name;
    const char* methods;
    const char* password;
    const char* expect_command; //!< empty: nothing is sent
    const char* expect_warning;
};

TEST(TorControllerTest, AuthenticationChoice)
{
    const AuthCase cases[] = {
        {"hashed password, quote and backslash escaped", "HASHEDPASSWORD,SAFECOOKIE", "pa\"ss\\word",
         "AUTHENTICATE \"pa\\\"ss\\\\word\"", nullptr},
        {"password without the method", "NULL,SAFECOOKIE", "secret", "",
         "tor: Password provided with -torpassword, but "
         "HASHEDPASSWORD authentication is not available"},
        {"only password, none given", "HASHEDPASSWORD", "", "",
         "tor: The only supported authentication mechanism left is password, but no password provided"},
        {"nothing usable", "COOKIE", "", "", "tor: No supported authentication method"},
        {"short cookie", "SAFECOOKIE", "", "", "is not exactly 32 bytes, as is required by the spec"},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConnmanHarness h;
        ConnmanHarness::SetOption("-torpassword", c.password);
        const std::filesystem::path cookie_path{gArgs.GetNetworkDataDir() / "short_cookie"};
        std::ofstream{cookie_path, std::ios::binary} << std::string(31, 'c');
        std::string sent;
        std::atomic<bool> done{false};
        FakeServer server{[&](FakeConnection& conn) {
            Command(conn);
            conn.Send(std::string{"250-AUTH METHODS="} + c.methods + " COOKIEFILE=\"" + fs::PathToUtf8(cookie_path) +
                      "\"\r\n250 OK\r\n");
            sent = Command(conn);
            done = true;
        }};
        {
            TorController controller{server.Service().FormatAddressPort(), LoopbackServiceTarget(18555)};
            if (*c.expect_command) {
                ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10s));
                EXPECT_EQ(sent, c.expect_command);
            } else {
                ASSERT_TRUE(WaitFor([&] { return LogHas(log, c.expect_warning); }, 10s));
            }
            controller.Interrupt();
        }
        server.Finish();
        if (!*c.expect_command) {
            EXPECT_EQ(sent, "");
        }
        ConnmanHarness::SetOption("-torpassword", "");
    }
}

TEST(TorControllerTest, StoredKeyIsSentOnlyWhenItIsOneWordOfBoundedSize)
{
    const std::string key_warning{"is not a valid key; a new onion service key will be requested"};
    const struct
    {
        const char* name;
        std::string stored;
        bool used;
    } cases[] = {
        {"plain key", "ED25519-V3:c2VjcmV0", true},
        {"line end with a second command", "ED25519-V3:c2VjcmV0\r\nSIGNAL HALT", false},
        {"space with another port", "ED25519-V3:c2VjcmV0 Port=80,127.0.0.1:80", false},
        {"trailing NUL", std::string{"ED25519-V3:c2VjcmV0\0", 20}, false},
        {"larger than any key", "ED25519-V3:" + std::string(2000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConnmanHarness h;
        std::ofstream{TorController::PrivateKeyPath(), std::ios::binary} << c.stored;
        std::string add_onion;
        std::atomic<bool> done{false};
        FakeServer server{[&](FakeConnection& conn) {
            Command(conn);
            conn.Send("250-AUTH METHODS=NULL\r\n250 OK\r\n");
            Command(conn); // AUTHENTICATE
            conn.Send("250 OK\r\n");
            Command(conn); // GETINFO
            add_onion = Command(conn);
            done = true;
        }};
        {
            TorController controller{server.Service().FormatAddressPort(), LoopbackServiceTarget(18555)};
            ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10s));
            controller.Interrupt();
        }
        server.Finish();
        const std::string expected_key{c.used ? c.stored : std::string{"NEW:ED25519-V3"}};
        EXPECT_TRUE(add_onion.starts_with("ADD_ONION " + expected_key + " PoWDefensesEnabled=1 Port="))
            << add_onion;
        EXPECT_EQ(LogHas(log, key_warning), !c.used);
    }
}
