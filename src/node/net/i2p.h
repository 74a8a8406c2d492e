// I2P connections through a router's SAM bridge (SAM 3.1, a line-based text
// protocol over TCP). One session object stands for one SAM stream session:
// it owns the control connection on which the session was created and opens
// a further bridge connection for every outgoing connection and every wait
// for an incoming one. A persistent session takes its destination from a
// private key kept in a file (one I2P address across restarts); a transient
// one gets a fresh destination from the bridge, forgotten when it ends.
#ifndef ZARNOCK_NODE_NET_I2P_H
#define ZARNOCK_NODE_NET_I2P_H

#include <common/net/netaddress.h>
#include <node/net/proxy.h>
#include <node/net/sock.h>
#include <util/files/fs.h>
#include <util/threads/sync.h>
#include <util/threads/threadinterrupt.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class ArgsManager;

namespace i2p {

/** What Listen, Accept and Connect hand out. */
struct Connection
{
    /** The bridge connection that carries the peer-to-peer stream. */
    std::unique_ptr<Sock> sock;
    /** Our own I2P address, port 0. */
    CService local_addr;
    /** The remote I2P address, port 0. */
    CService peer_addr;
};

/** Exchanges "-" with "+" and "~" with "/": I2P's Base64 alphabet to the
 *  standard one and back. */
std::string SwapBase64Alphabet(std::string from);

/** I2P Base64 to bytes; throws std::runtime_error when it does not decode. */
std::vector<uint8_t> DecodeSamBase64(const std::string& i2p_b64);

/** The ".b32.i2p" address of a destination: the SHA-256 of its bytes. */
CNetAddr DestinationToAddress(const std::vector<uint8_t>& dest);

/** "i2p_private_key" in the network data directory: the key of the node's
 *  persistent I2P session. */
fs::path PrivateKeyPath(const ArgsManager& args);

namespace sam {

/** Longest reply line or incoming destination line read from the bridge. */
inline constexpr size_t MAX_MSG_SIZE = 65536;
/** The largest key file read back; a file beyond it is refused, not replaced. */
inline constexpr size_t MAX_KEY_FILE_SIZE = 100000;

class Session
{
public:
    /** A persistent session with its key in private_key_file (created on
     *  first use when missing, readable by our user only). No bridge
     *  contact yet. */
    Session(const fs::path& private_key_file, const Proxy& control_host,
            std::shared_ptr<CThreadInterrupt> interrupt);
    /** A transient session. */
    Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Makes sure the session exists and opens an accepting stream; fills
     *  conn's sock and local_addr. */
    bool Listen(Connection& conn);
    /** Waits for a peer on a stream that Listen opened; fills peer_addr. */
    bool Accept(Connection& conn);
    /** Opens a stream to to (whose port must be 0). On failure
     *  proxy_error tells whether the bridge (true) or the peer (false) failed. */
    bool Connect(const CService& to, Connection& conn, bool& proxy_error);

private:
    /** One parsed bridge reply. */
    struct SamReply
    {
        std::string text;          //!< the whole line
        std::string request_shown; //!< the request, as messages show it
        /** Items with "=" give a value, items without one a key alone. */
        std::unordered_map<std::string, std::optional<std::string>> fields;
        /** Throws std::runtime_error when the key is missing or has no value. */
        std::string Value(const std::string& key) const;
    };

    /** Sends the request and reads its reply; with check, RESULT must be OK. */
    SamReply Exchange(const Sock& sock, const std::string& request, bool check = true) const;
    /** A bridge connection after the greeting. */
    std::unique_ptr<Sock> OpenSamSocket() const;
    std::string ControlHostText() const;
    /** Takes m_mutex itself. */
    void CheckControlSock();

    // These need m_mutex.
    void RequestNewDestination(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    //! Throws when the key file's folder is no longer the data folder the
    //! node locked (moved or replaced while it runs).
    void CheckKeyFileFolder() const;
    void CreateKeyFile() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<uint8_t> OwnDestination() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void CreateIfNotCreatedAlready() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::unique_ptr<Sock> OpenAcceptStream() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void Disconnect() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    const fs::path m_private_key_file;
    const Proxy m_control_host;
    const std::shared_ptr<CThreadInterrupt> m_interrupt;
    mutable Mutex m_mutex;
    std::vector<uint8_t> m_private_key GUARDED_BY(m_mutex);
    std::unique_ptr<Sock> m_control_sock GUARDED_BY(m_mutex);
    CService m_my_addr GUARDED_BY(m_mutex);
    std::string m_session_id GUARDED_BY(m_mutex);
    const bool m_transient;
};

} // namespace sam
} // namespace i2p

#endif // ZARNOCK_NODE_NET_I2P_H
