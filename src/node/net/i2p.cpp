/*
 * Speaks the SAM line protocol to a bridge: Exchange sends one request line and parses one reply
 * line, and the session methods are built from such exchanges. Listen and Connect first call
 * CreateIfNotCreatedAlready, which keeps m_control_sock open for the life of the session, then
 * open a further socket for the stream; Accept waits on the socket that Listen stored. m_mutex
 * guards the key, the control socket, the address and the session id. Failures travel as
 * std::runtime_error up to the public methods, which log them, return false and drop a dead
 * session, so that the next use builds a new one.
 */
#include <node/net/i2p.h>

#include <common/net/address_text.h>
#include <common/options/args.h>
#include <crypto/hash/sha256.h>
#include <node/net/connect.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/threads/sync.h>

#include <chrono>
#include <stdexcept>

namespace i2p {
namespace {

constexpr std::chrono::milliseconds SOCKET_WAIT{1000};
// A reply can take long while the bridge builds tunnels or reaches for a peer; session creation
// holds m_mutex through such a wait.
constexpr std::chrono::milliseconds REPLY_TIMEOUT{180000};
/** The fixed part of a destination; its last two bytes give the certificate length. */
constexpr size_t DEST_FIXED_LEN = 387;
constexpr size_t CERT_LEN_POS = 385;
constexpr size_t SESSION_ID_LEN = 10;

/** The path as a message shows it: in double quotes, a quote or an
 *  ampersand preceded by an ampersand. */
std::string QuotedPath(const fs::path& path)
{
    std::string out = "\"";
    for (char c : fs::PathToUtf8(path)) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    return out + "\"";
}

std::string I2PBase64(std::span<const uint8_t> bytes)
{
    return SwapBase64Alphabet(Base64Encode(std::span<const unsigned char>{bytes.data(), bytes.size()}));
}

} // namespace

std::string SwapBase64Alphabet(std::string from)
{
    for (char& c : from) {
        switch (c) {
        case '-':
            c = '+';
            break;
        case '~':
            c = '/';
            break;
        case '+':
            c = '-';
            break;
        case '/':
            c = '~';
            break;
        default:
            break;
        }
    }
    return from;
}

std::vector<uint8_t> DecodeSamBase64(const std::string& i2p_b64)
{
    const auto decoded = Base64Decode(SwapBase64Alphabet(i2p_b64));
    if (!decoded)
        throw std::runtime_error(tinyformat::FormatToString("Cannot decode Base64: \"%s\"", i2p_b64));
    return {decoded->begin(), decoded->end()};
}

// The 32 hash bytes become 52 Base32 characters without padding, followed by the suffix. Own and
// remote destinations both go through here, so their addresses are formed alike.
CNetAddr DestinationToAddress(const std::vector<uint8_t>& dest)
{
    unsigned char hash[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher{}.Append(dest.data(), dest.size()).Digest(hash);
    const std::string text =
        Base32Encode(std::span<const unsigned char>{hash}, /*pad=*/false) + std::string{I2P_SUFFIX};
    CNetAddr addr;
    if (!addr.SetI2PName(text))
        throw std::runtime_error(tinyformat::FormatToString("Cannot parse I2P address: \"%s\"", text));
    return addr;
}

fs::path PrivateKeyPath(const ArgsManager& args) { return args.GetNetworkDataDir() / "i2p_private_key"; }

namespace sam {

Session::Session(const fs::path& private_key_file, const Proxy& control_host,
                 std::shared_ptr<CThreadInterrupt> interrupt)
    : m_private_key_file{private_key_file}, m_control_host{control_host}, m_interrupt{std::move(interrupt)},
      m_transient{false}
{}

Session::Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_control_host{control_host}, m_interrupt{std::move(interrupt)}, m_transient{true}
{}

Session::~Session()
{
    LockGuard lock{m_mutex};
    Disconnect();
}

std::string Session::SamReply::Value(const std::string& key) const
{
    const auto it = fields.find(key);
    if (it == fields.end() || !it->second) {
        throw std::runtime_error(
            tinyformat::FormatToString("Missing %s= in the reply to \"%s\"", key, request_shown));
    }
    return *it->second;
}

// One request is answered by one line. With check off the caller judges the reply itself, which
// OpenAcceptStream and Connect need to tell INVALID_ID from other results.
Session::SamReply Session::Exchange(const Sock& sock, const std::string& request, bool check) const
{
    sock.SendAllTimed(request + "\n", SOCKET_WAIT, *m_interrupt);

    SamReply reply;
    // The request carries the private key; it never reaches a message.
    reply.request_shown =
        std::string_view{request}.starts_with("SESSION CREATE") ? "SESSION CREATE ..." : request;
    reply.text = sock.ReceiveUntilTerminator('\n', REPLY_TIMEOUT, *m_interrupt, MAX_MSG_SIZE);
    for (const auto& item : SplitText<std::string>(reply.text, " ")) {
        // Split at the first "=" alone: VALUE=ab== gives the value ab==, padding included. For a
        // repeated key emplace keeps the first value.
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            reply.fields.emplace(item, std::nullopt);
        } else {
            reply.fields.emplace(item.substr(0, eq), item.substr(eq + 1));
        }
    }
    if (check && reply.Value("RESULT") != "OK") {
        throw std::runtime_error(tinyformat::FormatToString("Reply to \"%s\": had a RESULT not equal to OK.",
                                                            reply.request_shown));
    }
    return reply;
}

std::string Session::ControlHostText() const
{
    return m_control_host.is_local_socket ? m_control_host.local_socket_path
                                          : m_control_host.address.FormatAddressPort();
}

// The greeting must come first on a SAM connection; 3.1 as both minimum and maximum pins the
// version. Uses just constant members, hence no m_mutex.
std::unique_ptr<Sock> Session::OpenSamSocket() const
{
    auto sock = m_control_host.Connect();
    if (!sock)
        throw std::runtime_error(tinyformat::FormatToString("Cannot connect to %s", ControlHostText()));
    Exchange(*sock, "HELLO VERSION MIN=3.1 MAX=3.1");
    return sock;
}

void Session::CheckControlSock()
{
    LockGuard lock{m_mutex};
    std::string errmsg;
    if (m_control_sock && !m_control_sock->CheckConnected(errmsg)) {
        LogAtDebug(KzLog::I2P, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

void Session::RequestNewDestination(const Sock& sock)
{
    // The reply to DEST GENERATE carries PUB and PRIV but no RESULT, so a check would throw on
    // success.
    const SamReply reply = Exchange(sock, "DEST GENERATE SIGNATURE_TYPE=7", /*check=*/false);
    m_private_key = DecodeSamBase64(reply.Value("PRIV"));
}

void Session::CheckKeyFileFolder() const
{
    // The key file lies in the data folder the node locked at start: once
    // that folder was moved or replaced under its name, the name may reach
    // another node's folder and its secret key, which is neither read nor
    // replaced.
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(m_private_key_file)}) {
        throw std::runtime_error(
            tinyformat::FormatToString("The I2P private key file %s is neither read nor written: %s",
                                       QuotedPath(m_private_key_file), *refusal));
    }
}

void Session::CreateKeyFile()
{
    // Repeated after the check before the read, because the wait for the bridge in
    // RequestNewDestination lies between them.
    CheckKeyFileFolder();
    // The key is a secret: owner-only, through a synced temporary file and a
    // rename, so that a crash never leaves a truncated key behind.
    if (!WriteWholeFile(m_private_key_file, std::string(m_private_key.begin(), m_private_key.end()))) {
        throw std::runtime_error(
            tinyformat::FormatToString("Cannot save I2P private key to %s", QuotedPath(m_private_key_file)));
    }
}

// The private key blob starts with the public destination: 387 fixed bytes and a certificate of
// variable length. The result is that prefix, without the secret part behind it.
std::vector<uint8_t> Session::OwnDestination() const
{
    if (m_private_key.size() < DEST_FIXED_LEN) {
        throw std::runtime_error(tinyformat::FormatToString("The private key is too short (%d < %d)",
                                                            m_private_key.size(), DEST_FIXED_LEN));
    }
    // Big-endian; the size check above makes both bytes readable. Bytes 0 and 4 mean a certificate
    // of 4 bytes and a destination of 391.
    const size_t cert_len = (size_t{m_private_key[CERT_LEN_POS]} << 8) | m_private_key[CERT_LEN_POS + 1];
    const size_t dest_len = DEST_FIXED_LEN + cert_len;
    if (m_private_key.size() < dest_len) {
        throw std::runtime_error(
            tinyformat::FormatToString("Certificate length (%d) designates that the private key should be %d "
                                       "bytes, but it is only %d bytes",
                                       cert_len, dest_len, m_private_key.size()));
    }
    return {m_private_key.begin(), m_private_key.begin() + dest_len};
}

// The new socket stays local until the bridge has accepted the session, so a throw on the way
// closes it and leaves m_control_sock and m_session_id as they were.
void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control_sock && m_control_sock->CheckConnected(errmsg)) return;

    const std::string type = m_transient ? "transient" : "persistent";
    unsigned char random[32];
    FillRandomBytes(random);
    std::string hex;
    // Reads the bytes from last to first; the 10 characters kept come from the last 5 bytes, 40
    // random bits. The id must be unique at the bridge.
    for (size_t i = sizeof(random); i > 0; --i)
        hex += tinyformat::FormatToString("%02x", random[i - 1]);
    const std::string session_id = hex.substr(0, SESSION_ID_LEN);

    LogAtDebug(KzLog::I2P, "Creating %s I2P SAM session %s with %s\n", type, session_id, ControlHostText());

    auto sock = OpenSamSocket();
    if (m_transient) {
        const SamReply reply = Exchange(
            *sock, tinyformat::FormatToString("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT "
                                              "SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=1 "
                                              "outbound.quantity=1",
                                              session_id));
        // For a transient session the reply's DESTINATION is the whole private key, from which
        // OwnDestination later cuts the public part.
        m_private_key = DecodeSamBase64(reply.Value("DESTINATION"));
    } else {
        CheckKeyFileFolder();
        // One byte beyond the limit is enough to tell a file of exactly 100000 bytes, which is
        // accepted, from a larger one.
        const auto [ok, data] = ReadWholeFile(m_private_key_file, MAX_KEY_FILE_SIZE + 1);
        if (ok && data.size() > MAX_KEY_FILE_SIZE) {
            // Not a key this node wrote: refuse rather than overwrite it.
            throw std::runtime_error(
                tinyformat::FormatToString("The I2P private key file %s is larger than %d bytes",
                                           QuotedPath(m_private_key_file), MAX_KEY_FILE_SIZE));
        }
        if (ok) {
            m_private_key.assign(data.begin(), data.end());
        } else {
            // The key is saved before it is used: if saving throws, no session runs on an address
            // that a restart would lose.
            RequestNewDestination(*sock);
            CreateKeyFile();
        }
        Exchange(*sock,
                 tinyformat::FormatToString("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s "
                                            "i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3",
                                            session_id, I2PBase64(m_private_key)));
    }
    m_my_addr = CService{DestinationToAddress(OwnDestination()), 0};
    m_session_id = session_id;
    // The bridge ends the session when this connection closes, so it must stay open, and its state
    // stands for the session's.
    m_control_sock = std::move(sock);
    LogAtInfo("%s I2P SAM session %s created, my address=%s\n", CapitalizeFirst(type), m_session_id,
              m_my_addr.FormatAddressPort());
}

// On OK this same socket becomes the stream. SILENT=false makes the bridge first send a line with
// the peer's destination, which Accept reads.
std::unique_ptr<Sock> Session::OpenAcceptStream()
{
    auto sock = OpenSamSocket();
    const SamReply reply =
        Exchange(*sock, tinyformat::FormatToString("STREAM ACCEPT ID=%s SILENT=false", m_session_id), false);
    const std::string result = reply.Value("RESULT");
    if (result == "OK") return sock;
    if (result == "INVALID_ID") Disconnect(); // gone at the bridge; the next use makes a new one
    throw std::runtime_error(tinyformat::FormatToString("\"%s\"", reply.text));
}

// Closing the socket is what ends the session at the bridge; a repeated call finds none. The key
// and m_my_addr stay until the next session overwrites them.
void Session::Disconnect()
{
    if (m_control_sock) {
        if (m_session_id.empty()) {
            LogAtInfo("Destroying incomplete I2P SAM session\n");
        } else {
            LogAtInfo("Destroying I2P SAM session %s\n", m_session_id);
        }
        m_control_sock.reset();
    }
    m_session_id.clear();
}

bool Session::Listen(Connection& conn)
{
    try {
        LockGuard lock{m_mutex};
        CreateIfNotCreatedAlready();
        conn.local_addr = m_my_addr;
        conn.sock = OpenAcceptStream();
        return true;
    } catch (const std::runtime_error& e) {
        LogAtError("Couldn't listen: %s\n", e.what());
        // The lock taken inside the try block is released before this handler runs, so
        // CheckControlSock can take m_mutex.
        CheckControlSock();
    }
    return false;
}

// Waits without m_mutex, so that Connect can use the session meanwhile. conn.sock must come from a
// successful Listen. An interrupt also ends in false.
bool Session::Accept(Connection& conn)
{
    std::string errmsg;
    bool disconnect = false;
    while (!*m_interrupt) {
        Sock::Event occurred;
        if (!conn.sock->WaitOne(SOCKET_WAIT, Sock::EV_RECV, &occurred)) {
            errmsg = "wait on socket failed";
            break;
        }
        // A timeout of the wait, not an error: the loop looks at the interrupt again about once a
        // second.
        if (occurred == 0) continue;
        std::string peer_dest;
        try {
            peer_dest = conn.sock->ReceiveUntilTerminator('\n', SOCKET_WAIT, *m_interrupt, MAX_MSG_SIZE);
        } catch (const std::runtime_error& e) {
            errmsg = e.what();
            break;
        }
        try {
            // When this throws, the handler searches the line for I2P_ERROR, which ends the
            // session; other bad lines leave that to CheckControlSock.
            conn.peer_addr = CService{DestinationToAddress(DecodeSamBase64(peer_dest)), 0};
            return true;
        } catch (const std::runtime_error& e) {
            if (peer_dest.find("RESULT=I2P_ERROR") != std::string::npos) {
                errmsg = tinyformat::FormatToString("unexpected reply that hints the session is unusable: %s",
                                                    peer_dest);
                disconnect = true;
            } else {
                errmsg = e.what();
            }
            break;
        }
    }
    if (*m_interrupt) {
        LogAtDebug(KzLog::I2P, "Accept was interrupted\n");
    } else {
        LogAtDebug(KzLog::I2P, "Error accepting%s: %s\n", disconnect ? " (will close the session)" : "",
                   errmsg);
    }
    if (disconnect) {
        // Dropped outright, since the control socket may still look connected and pass
        // CheckControlSock.
        LockGuard lock{m_mutex};
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    // SAM 3.1 has no ports, so a nonzero port is refused before any contact with the bridge and
    // not blamed on it.
    if (to.PortNumber() != 0) {
        LogAtDebug(KzLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %s\n",
                   to.FormatAddressPort(), to.PortNumber());
        proxy_error = false;
        return false;
    }
    // The bridge counts as at fault until a reply points to the peer: a throw from session
    // creation, the lookup or a read leaves this true.
    proxy_error = true;
    conn.peer_addr = to;
    try {
        std::unique_ptr<Sock> sock;
        std::string session_id;
        {
            // Held for session setup and for copying its id and address, not for the lookup and
            // connect below, which may take minutes. The session can therefore end in between, and
            // the bridge then answers INVALID_ID.
            LockGuard lock{m_mutex};
            CreateIfNotCreatedAlready();
            session_id = m_session_id;
            conn.local_addr = m_my_addr;
            sock = OpenSamSocket();
        }
        const SamReply lookup =
            Exchange(*sock, tinyformat::FormatToString("NAMING LOOKUP NAME=%s", to.FormatAddress()));
        const std::string dest = lookup.Value("VALUE");
        const SamReply reply = Exchange(
            *sock,
            tinyformat::FormatToString("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, dest),
            false);
        const std::string result = reply.Value("RESULT");
        if (result == "OK") {
            conn.sock = std::move(sock);
            return true;
        }
        if (result == "INVALID_ID") {
            LockGuard lock{m_mutex};
            Disconnect();
            throw std::runtime_error("Invalid session id");
        }
        // These two results mean that the bridge worked and the peer was not reached; other
        // failures keep proxy_error true.
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error(tinyformat::FormatToString("\"%s\"", reply.text));
    } catch (const std::runtime_error& e) {
        LogAtDebug(KzLog::I2P, "Error connecting to %s: %s\n", to.FormatAddressPort(), e.what());
        CheckControlSock();
        return false;
    }
}

} // namespace sam
} // namespace i2p
