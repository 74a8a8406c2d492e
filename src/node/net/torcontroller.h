// The onion service of the node: a thread that keeps a control connection to
// a running Tor, authenticates (no secret, SAFECOOKIE or a hashed password),
// asks Tor for an onion service that forwards to the node's onion listening
// address, keeps the service key in the data directory so that the onion
// address survives restarts, advertises the address as a local address, and
// sets the onion proxy from Tor's SOCKS listeners when none is configured.
#ifndef ZARNOCK_NODE_NET_TORCONTROLLER_H
#define ZARNOCK_NODE_NET_TORCONTROLLER_H

#include <common/net/netaddress.h>
#include <node/net/torcontrol.h>
#include <util/files/fs.h>
#include <util/threads/threadinterrupt.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

/** The fixed HMAC keys of the SAFECOOKIE method of the Tor control protocol. */
inline constexpr std::string_view TOR_SAFE_SERVERKEY{"Tor safe cookie authentication server-to-controller hash"};
inline constexpr std::string_view TOR_SAFE_CLIENTKEY{"Tor safe cookie authentication controller-to-server hash"};
inline constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};

class TorController
{
public:
    /** Reads a stored service key and starts the "torcontrol" thread, which
     *  connects at once. */
    TorController(const std::string& control_target, const CService& target);
    /** Interrupts, joins and withdraws a still-advertised onion address. */
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    /** From any thread: no more reconnects; sleeps and sends end early. */
    void Interrupt();
    void Join();

    /** The key file in the network's data directory. */
    static fs::path PrivateKeyPath();

private:
    void ThreadControl();
    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_requested);
    void SendAddOnion(TorControlConnection& conn, bool pow);
    void StartCookieAuth(TorControlConnection& conn, const std::string& cookie_file);

    CThreadInterrupt m_interrupt;
    std::thread m_thread;
    const std::string m_control_target;
    TorControlConnection m_conn;
    std::string m_private_key;
    std::string m_service_id;
    std::atomic<bool> m_reconnect{true};
    double m_reconnect_delay{1.0};
    CService m_service;
    const CService m_target;
    std::vector<uint8_t> m_cookie;
    std::vector<uint8_t> m_client_nonce;
};

/** 127.0.0.1 with the port: where Tor forwards when no onion bind is set. */
CService LoopbackServiceTarget(uint16_t port);

/** HMAC-SHA256 keyed with `key` over cookie, client nonce and server nonce. */
std::array<uint8_t, 32> ComputeSafeCookieHash(std::string_view key, std::span<const uint8_t> cookie,
                                              std::span<const uint8_t> client_nonce,
                                              std::span<const uint8_t> server_nonce);

#endif // ZARNOCK_NODE_NET_TORCONTROLLER_H
