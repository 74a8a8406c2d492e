// The transport of one peer connection: it turns the bytes read from the
// socket into whole messages and whole outgoing messages into bytes to write.
// The connection code never parses framing itself: it feeds received bytes,
// takes completed messages, hands over one outgoing message at a time and
// asks which bytes to write next.
//
// This unit holds the interface, the two message records that cross it and
// V1Transport, the plaintext framing: 4 message-start bytes, a 12-byte type,
// the payload length and a 4-byte checksum, then the payload.
#ifndef ZARNOCK_NODE_NET_TRANSPORT_H
#define ZARNOCK_NODE_NET_TRANSPORT_H

#include <common/chainparams/messagestartchars.h>
#include <common/net/message_header.h>
#include <consensus/arith/uint256.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>
#include <node/net/connection_types.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** The id of a peer connection: issued from 0 upward, never reused in a
 *  process. */
using NodeId = int64_t;

/** The largest payload a message may announce. */
inline constexpr uint32_t MAX_PROTOCOL_MESSAGE_LENGTH = 4000000;

struct TransportInfo
{
    TransportProtocolType type;
    /** Present only for an established v2 session. */
    std::optional<uint256> session_id;
};

/** One outgoing message; moved, never copied, on its way to the socket. */
struct CSerializedNetMsg
{
    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;

    std::vector<unsigned char> payload;
    std::string msg_type;

    /** The record, its payload block and the type text's heap block (none
     *  while the text is stored inside the record). */
    size_t MemoryUsage() const noexcept;
};

/** One received message. */
class CNetMessage
{
public:
    explicit CNetMessage(DataStream&& payload_in) : payload{std::move(payload_in)} {}
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;

    DataStream payload;
    NodeClock::time_point receive_time{};
    uint32_t payload_size{0}; //!< payload bytes
    uint32_t wire_size{0};    //!< bytes on the wire, framing included
    std::string msg_type;

    /** The record, the type text's heap block and the payload stream's own
     *  usage (which counts the stream object once more). */
    size_t MemoryUsage() const noexcept;
};

/** The bytes a transport wants written next. */
struct SendableBytes
{
    /** A view into the transport's buffers, valid until its next send-side call. */
    std::span<const uint8_t> bytes;
    /** Further bytes will follow these (counting the next queued message
     *  when the caller said there is one). */
    bool more{false};
    /** The type of the message the bytes belong to; empty when none was taken. */
    std::string msg_type;
};

/** The transport interface. Receive-side operations lock the transport's
 *  receive mutex and send-side operations its send mutex; callers hold
 *  neither. A transport holds at most one outgoing message at a time. */
class Transport
{
public:
    virtual ~Transport() = default;

    virtual TransportInfo GetTransportInfo() const noexcept = 0;

    // Receive side.
    /** A whole message waits to be taken. */
    virtual bool HasCompleteMessage() const = 0;
    /** Consumes bytes from the front of bytes (shrinking it); false when the
     *  peer broke the protocol and must be disconnected. One call may leave
     *  bytes: the caller loops while any remain. */
    virtual bool ProcessReceivedBytes(std::span<const uint8_t>& bytes) = 0;
    /** The completed message; call only when HasCompleteMessage. reject is
     *  set for a message the caller must drop (the connection stays). */
    virtual CNetMessage GetReceivedMessage(NodeClock::time_point time, bool& reject) = 0;

    // Send side.
    /** True when the transport took msg (whose payload is then empty);
     *  false, with msg untouched, while it cannot take one. */
    virtual bool TakeMessageToSend(CSerializedNetMsg& msg) = 0;
    virtual SendableBytes PeekBytesToSend(bool have_next_message) const = 0;
    /** n bytes of the last PeekBytesToSend view were written. */
    virtual void MarkBytesSent(size_t n) = 0;
    virtual size_t SendMemoryUsage() const = 0;

    /** The connection should be retried with a v1 transport. */
    virtual bool ShouldRetryAsV1() const noexcept = 0;
};

class V1Transport final : public Transport
{
public:
    /** For the selected network's message start. */
    explicit V1Transport(NodeId node_id);
    V1Transport(NodeId node_id, const MessageStartChars& magic);

    TransportInfo GetTransportInfo() const noexcept override;
    bool HasCompleteMessage() const override;
    bool ProcessReceivedBytes(std::span<const uint8_t>& bytes) override;
    CNetMessage GetReceivedMessage(NodeClock::time_point time, bool& reject) override;

    bool TakeMessageToSend(CSerializedNetMsg& msg) override;
    SendableBytes PeekBytesToSend(bool have_next_message) const override;
    void MarkBytesSent(size_t n) override;
    size_t SendMemoryUsage() const override;
    bool ShouldRetryAsV1() const noexcept override { return false; }

private:
    const MessageStartChars m_magic;
    const NodeId m_node_id;

    mutable Mutex m_recv_mutex;
    std::array<uint8_t, MessageHeader::HEADER_SIZE> m_header_buf GUARDED_BY(m_recv_mutex){};
    uint32_t m_header_pos GUARDED_BY(m_recv_mutex){0};
    MessageHeader m_header GUARDED_BY(m_recv_mutex);
    bool m_in_payload GUARDED_BY(m_recv_mutex){false};
    DataStream m_payload GUARDED_BY(m_recv_mutex);
    uint32_t m_payload_pos GUARDED_BY(m_recv_mutex){0};
    Sha256Hasher m_hasher GUARDED_BY(m_recv_mutex);
    uint256 m_payload_digest GUARDED_BY(m_recv_mutex); //!< all zero until computed

    mutable Mutex m_send_mutex;
    std::vector<uint8_t> m_send_header GUARDED_BY(m_send_mutex);
    CSerializedNetMsg m_send_msg GUARDED_BY(m_send_mutex);
    bool m_sending_header GUARDED_BY(m_send_mutex){false};
    size_t m_send_offset GUARDED_BY(m_send_mutex){0};

    bool CompleteInternal() const noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex)
    {
        return m_in_payload && m_payload_pos == m_header.m_payload_size;
    }
    void ResetReceiveState() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    int readHeader(std::span<const uint8_t> bytes) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    int readPayload(std::span<const uint8_t> bytes) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    const uint256& GetPayloadDigest() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
};

#endif // ZARNOCK_NODE_NET_TRANSPORT_H
