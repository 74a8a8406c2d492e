/*
 * Runs a thread that keeps a connection to Tor's control port and has Tor publish an onion service
 * leading to this node. After connecting, a chain of commands runs, each sent from the reply
 * handler of the one before: protocol info, authentication (with a challenge first for cookies),
 * then the service request and, unless -onion is set, a query for Tor's SOCKS listener. A step
 * that fails ends its chain with a log line. The service key is kept in memory and in a file, so
 * reconnects and restarts ask for the same onion address. When the connection ends, the service is
 * withdrawn from the local addresses and the thread retries with growing delays.
 */
#include <node/net/torcontroller.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/net/lookup.h>
#include <common/options/args.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/hmac_sha256.h>
#include <node/net/local_addresses.h>
#include <node/net/proxy.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/network_kind.h>
#include <util/names/reachable_networks.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/threads/thread.h>

#include <algorithm>
#include <netinet/in.h>
#include <set>

namespace {

constexpr double RECONNECT_DELAY_START{1.0};
constexpr double RECONNECT_DELAY_GROWTH{1.5};
constexpr double RECONNECT_DELAY_MAX{600.0};
constexpr size_t TOR_COOKIE_SIZE{32};
constexpr size_t TOR_NONCE_SIZE{32};
constexpr const char* NEW_SERVICE_KEY{"NEW:ED25519-V3"};
constexpr std::string_view SOCKS_LISTENERS_PREFIX{"net/listeners/socks="};
//! A service key is about a hundred characters ("ED25519-V3:" and 88 of
//! Base64); a larger key file is not one this node wrote.
constexpr size_t MAX_PRIVATE_KEY_FILE_SIZE{1024};

//! The key goes into the "ADD_ONION" line as one word: a control character
//! would end the command (and start another), a space add arguments.
bool IsSingleCommandWord(std::string_view text)
{
    // The bounds also shut out bytes from 0x80 up, whether char is signed or not. A line end after
    // the key in the file is enough to have it refused.
    return std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
}

//! The password as a quoted string of the control protocol.
std::string QuotedControlString(std::string_view text)
{
    std::string quoted{"\""};
    for (const char c : text) {
        // Without the backslash a quote inside the password would end the string early: a"b is
        // sent as "a\"b".
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace

// The loopback constant is in host byte order, while in_addr holds network order.
CService LoopbackServiceTarget(uint16_t port) { return CService{in_addr{htonl(INADDR_LOOPBACK)}, port}; }

std::array<uint8_t, 32> ComputeSafeCookieHash(std::string_view key, std::span<const uint8_t> cookie,
                                              std::span<const uint8_t> client_nonce,
                                              std::span<const uint8_t> server_nonce)
{
    // One HMAC over cookie, client nonce and server nonce, in exactly this order; Tor computes the
    // same, so another order would never match. The key text tells the server's hash from the
    // client's, which otherwise cover the same data.
    HmacSha256 hmac{reinterpret_cast<const unsigned char*>(key.data()), key.size()};
    hmac.Append(cookie.data(), cookie.size());
    hmac.Append(client_nonce.data(), client_nonce.size());
    hmac.Append(server_nonce.data(), server_nonce.size());
    std::array<uint8_t, 32> out;
    hmac.Digest(out.data());
    return out;
}

fs::path TorController::PrivateKeyPath() { return gArgs.GetNetworkDataDir() / "onion_v3_private_key"; }

TorController::TorController(const std::string& control_target, const CService& target)
    : m_control_target{control_target}, m_conn{m_interrupt}, m_target{target}
{
    const std::string path{fs::PathToUtf8(PrivateKeyPath())};
    // One byte beyond the bound tells an oversized file from a full one.
    const auto [ok, key]{ReadWholeFile(PrivateKeyPath(), MAX_PRIVATE_KEY_FILE_SIZE + 1)};
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(PrivateKeyPath())}) {
        // Once the data folder was moved or replaced under its name, the
        // name may reach another node's key: a secret that is not this
        // node's, never used.
        LogAtWarning(
            "tor: The cached private key %s is not read: %s; a new onion service key will be requested\n",
            path, *refusal);
    } else if (ok && (key.size() > MAX_PRIVATE_KEY_FILE_SIZE || !IsSingleCommandWord(key))) {
        LogAtWarning("tor: The cached private key in %s is not a valid key; a new onion service key will be "
                     "requested\n",
                     path);
    } else if (ok) {
        // An empty file also ends up here and leaves the key empty, which later makes auth_cb ask
        // for a new service.
        LogAtDebug(KzLog::TOR, "Reading cached private key from %s\n", path);
        m_private_key = key;
    }
    // Started last, once the key is loaded, because the thread reads the members set above.
    m_thread = std::thread{[this] { util::TraceThread("torcontrol", [this] { ThreadControl(); }); }};
}

TorController::~TorController()
{
    // The thread changes m_service, so it has to be stopped and joined before the field is read
    // here.
    Interrupt();
    Join();
    if (m_service.IsValid()) RemoveLocal(m_service);
}

void TorController::Interrupt()
{
    // Cleared before the trigger: a thread woken by the trigger then finds it false in
    // disconnected_cb and does not begin another delay.
    m_reconnect = false;
    m_interrupt.trigger();
}

void TorController::Join()
{
    // The check makes a second call harmless, such as an explicit Join followed by the
    // destructor's.
    if (m_thread.joinable()) m_thread.join();
}

void TorController::ThreadControl()
{
    LogAtDebug(KzLog::TOR, "Entering Tor control thread\n");
    while (!m_interrupt) {
        LogAtDebug(KzLog::TOR, "Attempting to connect to Tor control port %s\n", m_control_target);
        if (m_conn.Connect(m_control_target)) {
            // This just sends the first command; the rest of the exchange runs in the reply
            // handlers that ReceiveAndProcess calls below.
            connected_cb(m_conn);
            while (!m_interrupt) {
                // The wait is cut into steps of one second so that the interrupt is noticed on a
                // quiet connection.
                if (m_conn.WaitForData(std::chrono::milliseconds{1000})) {
                    if (!m_conn.ReceiveAndProcess()) break;
                } else if (!m_conn.IsConnected()) {
                    LogAtDebug(KzLog::TOR, "Lost connection to Tor control port\n");
                    break;
                }
            }
        } else {
            LogAtWarning("tor: Initiating connection to Tor control port %s failed\n", m_control_target);
        }
        // Reached after a failed connect as well as after a lost connection, so both withdraw the
        // service and both wait before the next try.
        disconnected_cb(m_conn);
    }
    LogAtDebug(KzLog::TOR, "Exited Tor control thread\n");
}

void TorController::disconnected_cb(TorControlConnection& conn)
{
    // RemoveLocal needs the old value, so the field is reset after it. Until a new ADD_ONION
    // succeeds, no onion address is advertised.
    if (m_service.IsValid()) RemoveLocal(m_service);
    m_service = CService{};
    // During shutdown the function stops here, and the socket is closed by the connection's own
    // destructor.
    if (!m_reconnect) return;
    LogAtDebug(KzLog::TOR, "Not connected to Tor control port %s, retrying in %.2f s\n", m_control_target,
               m_reconnect_delay);
    conn.Disconnect();
    // The interrupt can end this wait early, so a delay of up to ten minutes does not hold up
    // shutdown.
    m_interrupt.wait_for(std::chrono::milliseconds{static_cast<int64_t>(m_reconnect_delay * 1000.0)});
    // After a connection that worked, successive waits are 1, 1.5, 2.25 seconds and so on; the
    // 17th in a row would be about 657 and is held at 600.
    m_reconnect_delay = std::min(m_reconnect_delay * RECONNECT_DELAY_GROWTH, RECONNECT_DELAY_MAX);
}

void TorController::connected_cb(TorControlConnection& conn)
{
    // Reset as soon as the connection opens, before authentication has been tried.
    m_reconnect_delay = RECONNECT_DELAY_START;
    if (!conn.Command("PROTOCOLINFO 1",
                      [this](TorControlConnection& c, const TorControlReply& r) { protocolinfo_cb(c, r); })) {
        LogAtWarning("tor: Error sending initial protocolinfo command\n");
    }
}

void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogAtWarning("tor: Requesting protocol info failed\n");
        return;
    }
    std::set<std::string> methods;
    std::string cookie_file;
    for (const std::string& line : reply.lines) {
        const auto [word, rest]{SplitFirstWord(line)};
        if (word == "AUTH") {
            // A line such as AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/path" gives two methods
            // and an unescaped path.
            const auto m{ParseKeyValueList(rest)};
            if (const auto it{m.find("METHODS")}; it != m.end()) {
                const std::vector<std::string> list{SplitText(it->second, ",")};
                methods = {list.begin(), list.end()};
            }
            if (const auto it{m.find("COOKIEFILE")}; it != m.end()) cookie_file = it->second;
        } else if (word == "VERSION") {
            const auto m{ParseKeyValueList(rest)};
            if (const auto it{m.find("Tor")}; it != m.end()) {
                LogAtDebug(KzLog::TOR, "Connected to Tor version %s\n", it->second);
            }
        }
    }
    for (const std::string& method : methods)
        LogAtDebug(KzLog::TOR, "Supported authentication method: %s\n", method);
    const auto auth_handler{[this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); }};
    const std::string password{gArgs.GetStringOption("-torpassword", "")};
    // A configured password rules out the other methods: if Tor does not offer HASHEDPASSWORD,
    // nothing else is tried, even where NULL is on offer.
    if (!password.empty()) {
        if (methods.contains("HASHEDPASSWORD")) {
            LogAtDebug(KzLog::TOR, "Using HASHEDPASSWORD authentication\n");
            conn.Command("AUTHENTICATE " + QuotedControlString(password), auth_handler);
        } else {
            LogAtWarning("tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not "
                         "available\n");
        }
    } else if (methods.contains("NULL")) {
        LogAtDebug(KzLog::TOR, "Using NULL authentication\n");
        conn.Command("AUTHENTICATE", auth_handler);
    } else if (methods.contains("SAFECOOKIE")) {
        StartCookieAuth(conn, cookie_file);
    } else if (methods.contains("HASHEDPASSWORD")) {
        LogAtWarning("tor: The only supported authentication mechanism left is password, but no password "
                     "provided with -torpassword\n");
    } else {
        LogAtWarning("tor: No supported authentication method\n");
    }
}

void TorController::StartCookieAuth(TorControlConnection& conn, const std::string& cookie_file)
{
    LogAtDebug(KzLog::TOR, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n", cookie_file);
    const auto [ok, cookie]{ReadWholeFile(fs::path{cookie_file}, TOR_COOKIE_SIZE)};
    if (!ok) {
        LogAtWarning("tor: Authentication cookie %s could not be opened (check permissions)\n", cookie_file);
        return;
    }
    if (cookie.size() != TOR_COOKIE_SIZE) {
        LogAtWarning("tor: Authentication cookie %s is not exactly %i bytes, as is required by the spec\n",
                     cookie_file, TOR_COOKIE_SIZE);
        return;
    }
    // Cookie and nonce are kept in members because the reply, which arrives in a later call, has
    // to be checked against the same values.
    m_cookie.assign(cookie.begin(), cookie.end());
    m_client_nonce.assign(TOR_NONCE_SIZE, 0);
    // A fresh nonce for each attempt ties Tor's answer to this exchange, so an answer from an
    // earlier one does not match.
    FillRandomBytes(m_client_nonce);
    conn.Command("AUTHCHALLENGE SAFECOOKIE " + BytesToHex(m_client_nonce),
                 [this](TorControlConnection& c, const TorControlReply& r) { authchallenge_cb(c, r); });
}

void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogAtWarning("tor: SAFECOOKIE authentication challenge failed\n");
        return;
    }
    LogAtDebug(KzLog::TOR, "SAFECOOKIE authentication challenge successful\n");
    if (reply.lines.empty()) {
        LogAtWarning("tor: AUTHCHALLENGE reply was empty\n");
        return;
    }
    // The expected line is the word AUTHCHALLENGE followed by SERVERHASH and SERVERNONCE as key
    // and value pairs.
    const auto [word, rest]{SplitFirstWord(reply.lines[0])};
    if (word != "AUTHCHALLENGE") {
        LogAtWarning("tor: Invalid reply to AUTHCHALLENGE\n");
        return;
    }
    const auto m{ParseKeyValueList(rest)};
    if (m.empty()) {
        LogAtWarning("tor: Error parsing AUTHCHALLENGE parameters: %s\n", FilterAllowedChars(rest));
        return;
    }
    // A missing key gives an empty vector. A missing nonce then fails the length check, and a
    // missing hash fails the comparison, which needs equal lengths.
    const auto value = [&](const char* key) {
        const auto it{m.find(key)};
        return it == m.end() ? std::vector<unsigned char>{} : HexToBytes(it->second);
    };
    const std::vector<unsigned char> server_hash{value("SERVERHASH")};
    const std::vector<unsigned char> server_nonce{value("SERVERNONCE")};
    LogAtDebug(KzLog::TOR, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", BytesToHex(server_hash),
               BytesToHex(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogAtWarning("tor: ServerNonce is not 32 bytes, as required by spec\n");
        return;
    }
    // Tor must first show that it knows the cookie. The client's hash is sent only after this
    // matches.
    const auto expected{ComputeSafeCookieHash(TOR_SAFE_SERVERKEY, m_cookie, m_client_nonce, server_nonce)};
    if (!std::ranges::equal(server_hash, expected)) {
        LogAtWarning("tor: ServerHash %s does not match expected ServerHash %s\n", BytesToHex(server_hash),
                     BytesToHex(expected));
        return;
    }
    // Same inputs under the other key text. It proves that this node read the cookie without
    // sending the cookie itself.
    const auto client_hash{ComputeSafeCookieHash(TOR_SAFE_CLIENTKEY, m_cookie, m_client_nonce, server_nonce)};
    conn.Command("AUTHENTICATE " + BytesToHex(client_hash),
                 [this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); });
}

void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogAtWarning("tor: Authentication failed\n");
        return;
    }
    LogAtDebug(KzLog::TOR, "Authentication successful\n");
    // An explicit -onion setting already names the proxy, so Tor is not asked. When the query is
    // sent, it goes before ADD_ONION, and its handler is therefore the first in the queue.
    if (gArgs.GetStringOption("-onion", "").empty()) {
        conn.Command("GETINFO net/listeners/socks",
                     [this](TorControlConnection& c, const TorControlReply& r) { get_socks_cb(c, r); });
    }
    // With a key from the file or from an earlier connection, Tor restores that service; otherwise
    // this text asks it to create one.
    if (m_private_key.empty()) m_private_key = NEW_SERVICE_KEY;
    SendAddOnion(conn, true);
}

void TorController::SendAddOnion(TorControlConnection& conn, bool pow)
{
    conn.Command(tinyformat::FormatToString("ADD_ONION %s%s Port=%i,%s", m_private_key,
                                            pow ? " PoWDefensesEnabled=1" : "", GetChainParams().DefaultPort(),
                                            m_target.FormatAddressPort()),
                 [this, pow](TorControlConnection& c, const TorControlReply& r) { add_onion_cb(c, r, pow); });
}

void TorController::add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_requested)
{
    if (reply.code == 250) {
        LogAtDebug(KzLog::TOR, "ADD_ONION successful (PoW defenses %s)\n", pow_requested ? "enabled" : "disabled");
        for (const std::string& line : reply.lines) {
            const auto m{ParseKeyValueList(line)};
            // The fields arrive on separate lines, so each line is looked at for both. A closing
            // "OK" parses to an empty map and changes nothing.
            if (const auto it{m.find("ServiceID")}; it != m.end()) m_service_id = it->second;
            // Tor returns a key just for a service it newly created. For an existing key the field
            // is absent and the key in memory stays. A new one replaces the request text, so the
            // next connection reuses it.
            if (const auto it{m.find("PrivateKey")}; it != m.end()) m_private_key = it->second;
        }
        if (m_service_id.empty()) {
            LogAtWarning("tor: Error parsing ADD_ONION parameters:\n");
            for (const std::string& line : reply.lines)
                LogAtWarning("    %s\n", FilterAllowedChars(line));
            return;
        }
        // The port must be the one named first in the command, as that is where peers reach the
        // service.
        m_service = ResolveNumericService(m_service_id + ".onion", GetChainParams().DefaultPort());
        LogAtInfo("Got tor service ID %s, advertising service %s\n", m_service_id, m_service.FormatAddressPort());
        const std::string path{fs::PathToUtf8(PrivateKeyPath())};
        // The key is a secret: the file is written owner-only, through a
        // synced temporary file renamed over the old one.
        if (const std::optional<std::string> refusal{util::LockedFolderRefusal(PrivateKeyPath())}) {
            // The name may reach another node's folder now: its key file is
            // not replaced with this node's secret.
            LogAtWarning("tor: %s\n", util::NotSavedText(PrivateKeyPath(), *refusal));
        } else if (WriteWholeFile(PrivateKeyPath(), m_private_key)) {
            LogAtDebug(KzLog::TOR, "Cached service private key to %s\n", path);
        } else {
            LogAtWarning("tor: Error writing service private key to %s\n", path);
        }
        // Done even if the key could not be saved: the service is running, and the key in memory
        // still serves later reconnects of this process.
        AddLocal(m_service, LOCAL_MANUAL, false);
    } else if (reply.code == 510) {
        LogAtWarning("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)\n");
    } else if (reply.code == 512 && pow_requested) {
        // A Tor that does not accept the proof-of-work argument answers 512. The retry passes
        // false, so a second 512 falls to the last branch and cannot loop.
        LogAtDebug(KzLog::TOR, "ADD_ONION failed with PoW defenses, retrying without\n");
        SendAddOnion(conn, false);
    } else {
        LogAtWarning("tor: Add onion failed; error code %d\n", reply.code);
    }
}

void TorController::get_socks_cb(TorControlConnection&, const TorControlReply& reply)
{
    std::string location;
    if (reply.code == 250) {
        for (const std::string& line : reply.lines) {
            // Skips the other lines of the reply, such as the closing "OK".
            if (!line.starts_with(SOCKS_LISTENERS_PREFIX)) continue;
            for (std::string item : SplitText(line.substr(SOCKS_LISTENERS_PREFIX.size()), " ")) {
                if (item.empty()) continue;
                // The size test keeps a single quote character from counting as both opening and
                // closing quote, which would make size() - 2 wrap around.
                if (item.size() > 1 && (item.front() == '"' || item.front() == '\'') && item.back() == item.front()) {
                    item = item.substr(1, item.size() - 2);
                    if (item.empty()) continue;
                }
                location = item;
                if (item.starts_with("127.0.0.1:")) break;
            }
        }
        if (!location.empty()) {
            LogAtDebug(KzLog::TOR, "Get SOCKS port command yielded %s\n", location);
        } else {
            LogAtWarning("tor: Get SOCKS port command returned nothing\n");
        }
    } else if (reply.code == 510) {
        LogAtWarning("tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade "
                     "Tor)\n");
    } else {
        LogAtWarning("tor: Get SOCKS port command failed; error code %d\n", reply.code);
    }
    CService proxy_service;
    if (!location.empty()) proxy_service = ResolveNumericService(location, DEFAULT_TOR_SOCKS_PORT);
    // Used after a failed query and for a listener that is not a numeric address, such as a Unix
    // socket path. The proxy is therefore set in every case.
    if (!proxy_service.IsValid()) proxy_service = ResolveNumericService("127.0.0.1", DEFAULT_TOR_SOCKS_PORT);
    LogAtDebug(KzLog::TOR, "Configuring onion proxy for %s\n", proxy_service.FormatAddressPort());
    SetNetworkProxy(NET_ONION, Proxy{proxy_service, /*randomize=*/true});
    const std::vector<std::string> onlynet{gArgs.GetStringOptionList("-onlynet")};
    // An empty -onlynet means no restriction. Otherwise onion becomes reachable only if the list
    // names it, although the proxy has been set either way.
    if (onlynet.empty() ||
        std::ranges::any_of(onlynet, [](const std::string& n) { return ParseNetworkName(n) == NET_ONION; })) {
        g_reachable_networks.Add(NET_ONION);
    }
}
