/*
 * Frames and unframes plaintext peer messages. Received bytes first fill a fixed header buffer;
 * once that parses and passes its checks, they go into the payload and a running hash, and when
 * the announced size is reached the message can be taken, which checks the digest and readies the
 * state for another header. In the other direction one message at a time is accepted, and its
 * header and payload are handed out from separate buffers as the caller reports progress.
 * Receiving and sending share no mutable state and lock different mutexes, so neither blocks the
 * other.
 */
#include <node/net/transport.h>

#include <common/chainparams/selection.h>
#include <crypto/bytes/common.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/memusage.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

/** A payload never grows more than this beyond the bytes that have arrived. */
constexpr size_t PAYLOAD_RESERVE_AHEAD = 256 * 1024;

/** The heap block of a text, or nothing when the text sits inside the object. */
size_t TextHeapUsage(const std::string& text)
{
    // A short string keeps its characters within the string object, which the sizeof of the
    // enclosing record already counts. Otherwise the heap block holds the capacity plus one byte
    // for the terminating null.
    const auto* data = reinterpret_cast<const char*>(text.data());
    const auto* object = reinterpret_cast<const char*>(&text);
    if (data >= object && data < object + sizeof(text)) return 0;
    return memusage::MallocUsage(text.capacity() + 1);
}

} // namespace

size_t CSerializedNetMsg::MemoryUsage() const noexcept
{
    return sizeof(*this) + memusage::MallocUsage(payload.capacity()) + TextHeapUsage(msg_type);
}

size_t CNetMessage::MemoryUsage() const noexcept
{
    return sizeof(*this) + TextHeapUsage(msg_type) + payload.MemoryUsage();
}

V1Transport::V1Transport(NodeId node_id) : V1Transport(node_id, GetChainParams().MessageStart()) {}

V1Transport::V1Transport(NodeId node_id, const MessageStartChars& magic) : m_magic{magic}, m_node_id{node_id}
{
    LockGuard lock{m_recv_mutex};
    ResetReceiveState();
}

TransportInfo V1Transport::GetTransportInfo() const noexcept
{
    return {TransportProtocolType::V1, std::nullopt};
}

// m_header keeps its old values; with m_in_payload false they are not consulted until the next
// full header overwrites them.
void V1Transport::ResetReceiveState()
{
    m_payload.clear();
    m_header_buf.fill(0);
    m_in_payload = false;
    m_header_pos = 0;
    m_payload_pos = 0;
    m_payload_digest.SetNull();
    m_hasher.Restart();
}

bool V1Transport::HasCompleteMessage() const
{
    LockGuard lock{m_recv_mutex};
    return CompleteInternal();
}

bool V1Transport::ProcessReceivedBytes(std::span<const uint8_t>& bytes)
{
    LockGuard lock{m_recv_mutex};
    // With a completed message waiting, readPayload returns 0 and bytes stops shrinking, so a
    // caller's loop must take the message between calls. The int is wide enough because a step is
    // capped by the header size or by MAX_PROTOCOL_MESSAGE_LENGTH.
    const int ret = m_in_payload ? readPayload(bytes) : readHeader(bytes);
    if (ret < 0) {
        ResetReceiveState();
        return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(ret));
    return true;
}

int V1Transport::readHeader(std::span<const uint8_t> bytes)
{
    const size_t n = std::min<size_t>(MessageHeader::HEADER_SIZE - m_header_pos, bytes.size());
    std::copy_n(bytes.begin(), n, m_header_buf.begin() + m_header_pos);
    m_header_pos += n;
    if (m_header_pos < MessageHeader::HEADER_SIZE) return static_cast<int>(n);

    SpanReader{std::span<const uint8_t>{m_header_buf}} >> m_header;
    if (m_header.m_message_start != m_magic) {
        LogAtDebug(KzLog::NET, "Header error: Wrong MessageStart %s received, peer=%d\n",
                   BytesToHex(std::span<const uint8_t>{m_header.m_message_start}), m_node_id);
        return -1;
    }
    // Checked before any payload is stored; exactly 4000000 bytes still passes.
    if (m_header.m_payload_size > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogAtDebug(KzLog::NET, "Header error: Size too large (%s, %u bytes), peer=%d\n",
                   FilterAllowedChars(m_header.TypeText()), m_header.m_payload_size, m_node_id);
        return -1;
    }
    // A message announcing zero payload bytes is complete from here on, without any readPayload
    // call.
    m_in_payload = true;
    return static_cast<int>(n);
}

int V1Transport::readPayload(std::span<const uint8_t> bytes)
{
    // Stops at the announced size, since what follows belongs to the next header.
    const size_t n = std::min<size_t>(m_header.m_payload_size - m_payload_pos, bytes.size());
    // Memory follows the bytes that arrived, not the size the peer claims. For an announced
    // 1000000 bytes with 1000 received, the buffer grows to 1000 + 262144 = 263144, and later
    // reads fill that before it grows again. The cap at the announced size leaves no surplus bytes
    // once the payload is complete.
    if (m_payload.size() < m_payload_pos + n) {
        m_payload.resize(
            std::min<size_t>(m_header.m_payload_size, m_payload_pos + n + PAYLOAD_RESERVE_AHEAD));
    }
    m_hasher.Append(bytes.data(), n);
    std::memcpy(m_payload.data() + m_payload_pos, bytes.data(), n);
    m_payload_pos += n;
    return static_cast<int>(n);
}

// Double SHA-256 of the payload, computed on the first call and cached. The null digest marks "not
// computed", because the hasher is reused for the second round and no longer holds the payload
// state.
const uint256& V1Transport::GetPayloadDigest()
{
    assert(CompleteInternal());
    if (m_payload_digest.IsNull()) {
        m_hasher.Digest(m_payload_digest.data());
        m_hasher.Restart()
            .Append(m_payload_digest.data(), m_payload_digest.size())
            .Digest(m_payload_digest.data());
    }
    return m_payload_digest;
}

CNetMessage V1Transport::GetReceivedMessage(NodeClock::time_point time, bool& reject)
{
    reject = false;
    LockGuard lock{m_recv_mutex};
    // The payload can leave before the checksum test: completeness depends on m_header and
    // m_payload_pos, and the digest on m_hasher, so neither reads m_payload.
    CNetMessage msg(std::move(m_payload));
    msg.msg_type = m_header.TypeText();
    msg.receive_time = time;
    msg.payload_size = m_header.m_payload_size;
    msg.wire_size = m_header.m_payload_size + MessageHeader::HEADER_SIZE;

    const uint256& digest = GetPayloadDigest();
    RecordRandomEvent(ReadLE32(digest.data()));
    // Both failures only set reject. The message is still returned and the state reset, so the
    // stream stays aligned on the next header.
    if (!std::equal(m_header.m_checksum.begin(), m_header.m_checksum.end(), digest.data())) {
        LogAtDebug(KzLog::NET, "Header error: Wrong checksum (%s, %u bytes), expected %s was %s, peer=%d\n",
                   FilterAllowedChars(msg.msg_type), msg.payload_size,
                   BytesToHex(std::span<const uint8_t>{digest.data(), MessageHeader::CHECKSUM_SIZE}),
                   BytesToHex(std::span<const uint8_t>{m_header.m_checksum}), m_node_id);
        reject = true;
    } else if (!m_header.IsTypeValid()) {
        LogAtDebug(KzLog::NET, "Header error: Invalid message type (%s, %u bytes), peer=%d\n",
                   FilterAllowedChars(msg.msg_type), msg.payload_size, m_node_id);
        reject = true;
    }
    // Has to come last, as digest refers to m_payload_digest and the checks above read m_header.
    ResetReceiveState();
    return msg;
}

bool V1Transport::TakeMessageToSend(CSerializedNetMsg& msg)
{
    LockGuard lock{m_send_mutex};
    // Busy while the header or part of the payload is unsent. A finished payload is released with
    // the offset at 0, so 0 < 0 is false and the next message is accepted.
    if (m_sending_header || m_send_offset < m_send_msg.payload.size()) return false;

    MessageHeader header{m_magic, msg.msg_type, static_cast<uint32_t>(msg.payload.size())};
    header.m_checksum = MessageHeader::PayloadChecksum(msg.payload);
    m_send_header.clear();
    ByteVectorWriter{m_send_header, 0} << header;

    m_send_msg = std::move(msg);
    // A moved-from vector is formally unspecified, while callers are promised an empty payload.
    msg.payload.clear();
    m_sending_header = true;
    m_send_offset = 0;
    return true;
}

SendableBytes V1Transport::PeekBytesToSend(bool have_next_message) const
{
    LockGuard lock{m_send_mutex};
    if (m_sending_header) {
        return {std::span{m_send_header}.subspan(m_send_offset),
                have_next_message || !m_send_msg.payload.empty(), m_send_msg.msg_type};
    }
    return {std::span{m_send_msg.payload}.subspan(m_send_offset), have_next_message, m_send_msg.msg_type};
}

// m_send_offset counts within the current buffer, so n must not exceed the last peeked view; a
// write never spans header and payload in one step.
void V1Transport::MarkBytesSent(size_t n)
{
    LockGuard lock{m_send_mutex};
    m_send_offset += n;
    if (m_sending_header && m_send_offset == m_send_header.size()) {
        m_sending_header = false;
        m_send_offset = 0;
    } else if (!m_sending_header && m_send_offset == m_send_msg.payload.size()) {
        // Release the payload's memory as soon as its last byte is out.
        std::vector<unsigned char>{}.swap(m_send_msg.payload);
        m_send_offset = 0;
    }
}

size_t V1Transport::SendMemoryUsage() const
{
    LockGuard lock{m_send_mutex};
    return m_send_msg.MemoryUsage();
}
