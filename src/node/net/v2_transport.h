// The encrypted (v2) transport: an ElligatorSwift key exchange, random
// garbage closed by a garbage terminator, an authenticated version packet,
// then encrypted application packets whose types travel as one-byte short ids
// where one exists. A responder finds out by itself when the peer speaks v1
// after all and from then on forwards everything to an embedded V1Transport;
// an initiator reports through ShouldRetryAsV1 when the peer's behaviour
// suggests a v1-only node.
//
// Byte stream of each direction: our 64-byte public key, 0 to 4095 garbage
// bytes, our 16-byte garbage terminator, the version packet (our garbage is
// its associated data), then application packets. A responder sends nothing
// until the first received byte that rules out v1.
//
// Lock order: m_recv_mutex before m_send_mutex; the fallback's receive lock
// inside m_recv_mutex, its send lock inside m_send_mutex.
#ifndef ZARNOCK_NODE_NET_V2_TRANSPORT_H
#define ZARNOCK_NODE_NET_V2_TRANSPORT_H

#include <node/net/transport.h>
#include <node/net/v2_cipher.h>
#include <util/threads/sync.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** The types that travel as a one-byte id, indexed by id. Id 0 means a
 *  12-byte type follows; ids 29 to 36 are reserved (empty). */
extern const std::array<std::string, 38> V2_SHORT_MESSAGE_IDS;

/** Reads a message type from the front of contents and advances past it:
 *  a short id, or a zero byte and a 12-byte type field. Empty when the
 *  contents are empty, the id is unknown (38 or more) or the long form is
 *  short or malformed. */
std::optional<std::string> DecodeV2MessageType(std::span<const uint8_t>& contents);

class V2Transport final : public Transport
{
public:
    static constexpr uint32_t MAX_GARBAGE_LEN = 4095;
    /** One type byte, a 12-byte type, the largest payload. */
    static constexpr uint32_t MAX_PACKET_CONTENTS = 1 + 12 + MAX_PROTOCOL_MESSAGE_LENGTH;
    static constexpr size_t RECV_RESERVE_AHEAD = 256 * 1024;
    static constexpr size_t V1_PREFIX_LEN = 16;

    enum class RecvState : uint8_t {
        KEY_OR_V1 = 0, //!< responder only: a v1 version header or a v2 key
        KEY = 1,       //!< the peer's 64-byte public key
        GARBAGE = 2,   //!< garbage, until the peer's terminator
        VERSION = 3,   //!< packets until the version packet
        APP = 4,       //!< application packets
        APP_READY = 5, //!< a decrypted message waits to be taken
        V1 = 6,        //!< the peer speaks v1
    };
    enum class SendState : uint8_t {
        MAYBE_V1 = 0,     //!< responder only: nothing may be sent yet
        AWAITING_KEY = 1, //!< our key and garbage queued
        READY = 2,        //!< the cipher is set up
        V1 = 3,           //!< the peer speaks v1
    };

    /** A fresh random key, entropy and garbage (0 to 4095 random bytes);
     *  the selected network's message start. */
    V2Transport(NodeId nodeid, bool initiating);
    /** Everything given, for tests and reproducible runs. */
    V2Transport(NodeId nodeid, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                std::vector<uint8_t> garbage, const MessageStartChars& magic);

    TransportInfo GetTransportInfo() const noexcept override;
    bool HasCompleteMessage() const override;
    bool ProcessReceivedBytes(std::span<const uint8_t>& bytes) override;
    CNetMessage GetReceivedMessage(NodeClock::time_point time, bool& reject) override;

    bool TakeMessageToSend(CSerializedNetMsg& msg) override;
    SendableBytes PeekBytesToSend(bool have_next_message) const override;
    void MarkBytesSent(size_t n) override;
    size_t SendMemoryUsage() const override;
    bool ShouldRetryAsV1() const noexcept override;

private:
    const MessageStartChars m_magic;
    V2TransportCipher m_cipher;
    const bool m_initiating;
    const NodeId m_node_id;
    V1Transport m_v1_fallback;

    mutable Mutex m_recv_mutex;
    RecvState m_recv_state GUARDED_BY(m_recv_mutex);
    std::vector<uint8_t> m_recv_buffer GUARDED_BY(m_recv_mutex);
    uint32_t m_recv_len GUARDED_BY(m_recv_mutex){0};
    std::vector<uint8_t> m_recv_aad GUARDED_BY(m_recv_mutex);
    std::vector<uint8_t> m_recv_contents GUARDED_BY(m_recv_mutex);

    mutable Mutex m_send_mutex;
    SendState m_send_state GUARDED_BY(m_send_mutex);
    std::vector<uint8_t> m_send_buffer GUARDED_BY(m_send_mutex);
    uint32_t m_send_pos GUARDED_BY(m_send_mutex){0};
    std::vector<uint8_t> m_send_garbage GUARDED_BY(m_send_mutex);
    std::string m_send_type GUARDED_BY(m_send_mutex);
    bool m_v1_header_sent GUARDED_BY(m_send_mutex){false};

    void QueueHandshakeBytes() EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex);
    size_t MaxBytesToConsume() const EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    void ProcessReceivedPrefixBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool ProcessReceivedKeyBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool ProcessReceivedGarbageBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool ProcessReceivedPacketBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
};

#endif // ZARNOCK_NODE_NET_V2_TRANSPORT_H
