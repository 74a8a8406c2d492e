/*
 * Runs one peer connection as two state machines, receiving and sending, each behind its own
 * mutex. Received bytes gather until the current state has the unit it needs, then one step
 * handles them and picks the next state; a finished message blocks further reading until taken.
 * Outgoing messages are encrypted one at a time into one buffer, which the caller peeks at and
 * marks as sent. The peer's key links both sides: its arrival sets up the ciphers and queues the
 * rest of our handshake. If a responder's peer proves to speak v1, the embedded fallback takes
 * over.
 */
#include <node/net/v2_transport.h>

#include <common/chainparams/selection.h>
#include <common/net/message_header.h>
#include <crypto/bytes/common.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/memory/cleanse.h>
#include <util/base/memusage.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <unordered_map>

// The index is the byte on the wire, so the order must stay: ping travels as 18 and feature as 37.
const std::array<std::string, 38> V2_SHORT_MESSAGE_IDS{
    "",
    "addr",
    "block",
    "blocktxn",
    "cmpctblock",
    "feefilter",
    "filteradd",
    "filterclear",
    "filterload",
    "getblocks",
    "getblocktxn",
    "getdata",
    "getheaders",
    "headers",
    "inv",
    "mempool",
    "merkleblock",
    "notfound",
    "ping",
    "pong",
    "sendcmpct",
    "tx",
    "getcfilters",
    "cfilter",
    "getcfheaders",
    "cfheaders",
    "getcfcheckpt",
    "cfcheckpt",
    "addrv2",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "feature",
};

namespace {

/** Type text to short id, ids 1 to 37; the reserved ids (empty texts) are
 *  left out, so no type is ever sent as one of them. */
const std::unordered_map<std::string, uint8_t>& V2ShortIdMap()
{
    static const std::unordered_map<std::string, uint8_t> map = [] {
        std::unordered_map<std::string, uint8_t> m;
        for (size_t id = 1; id < V2_SHORT_MESSAGE_IDS.size(); ++id) {
            if (!V2_SHORT_MESSAGE_IDS[id].empty()) m.emplace(V2_SHORT_MESSAGE_IDS[id], static_cast<uint8_t>(id));
        }
        return m;
    }();
    return map;
}

constexpr size_t KEY_SIZE = EllSwiftPubKey::SIZE;
constexpr size_t TERMINATOR_LEN = V2TransportCipher::GARBAGE_TERMINATOR_LEN;
constexpr size_t LENGTH_LEN = V2TransportCipher::LENGTH_LEN;
// With the 16-byte tag this is 3 + 1 + 16 = 20, the whole size of a packet without contents.
constexpr size_t EXPANSION = V2TransportCipher::EXPANSION;
/** Garbage and its terminator: the most a handshake step buffers. */
constexpr size_t HANDSHAKE_RESERVE = V2Transport::MAX_GARBAGE_LEN + TERMINATOR_LEN;
/** The 12 bytes of a v1 version header after the message start. */
constexpr uint8_t VERSION_TYPE_FIELD[12] = {'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0};

std::span<const std::byte> AsBytes(std::span<const uint8_t> s) { return std::as_bytes(s); }
std::span<std::byte> AsWritableBytes(std::span<uint8_t> s) { return std::as_writable_bytes(s); }

/** Empties a buffer and gives its memory back. */
template<typename T> void Free(std::vector<T>& v) { std::vector<T>{}.swap(v); }

std::vector<uint8_t> RandomGarbage()
{
    // Twelve random bits give 0 to 4095, exactly what MAX_GARBAGE_LEN and the constructor's
    // assertion allow.
    FastRandomContext rng;
    std::vector<uint8_t> garbage(rng.NextBits(12));
    rng.FillBytes(std::span{garbage});
    return garbage;
}

} // namespace

std::optional<std::string> DecodeV2MessageType(std::span<const uint8_t>& contents)
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first = contents[0];
    if (first != 0) {
        if (first >= V2_SHORT_MESSAGE_IDS.size()) return std::nullopt;
        contents = contents.subspan(1);
        return V2_SHORT_MESSAGE_IDS[first];
    }
    if (contents.size() < 13) return std::nullopt;
    const auto field = contents.subspan(1, 12);
    // A type of 12 characters has no zero; this is then the field's end and the padding check
    // passes over nothing. Otherwise a nonzero byte after the first zero makes the field
    // malformed.
    const auto zero = std::find(field.begin(), field.end(), 0);
    if (!std::all_of(field.begin(), zero, [](uint8_t c) { return c >= 32 && c <= 126; })) return std::nullopt;
    if (!std::all_of(zero, field.end(), [](uint8_t c) { return c == 0; })) return std::nullopt;
    std::string type(field.begin(), zero);
    // The span moves on only on success; a nullopt return leaves it as it was.
    contents = contents.subspan(13);
    return type;
}

V2Transport::V2Transport(NodeId nodeid, bool initiating)
    : V2Transport(
          nodeid, initiating, CKey::GenerateRandom(true),
          [] {
              std::array<std::byte, 32> ent;
              FastRandomContext{}.FillBytes(ent);
              return ent;
          }(),
          RandomGarbage(), GetChainParams().MessageStart())
{}

V2Transport::V2Transport(NodeId nodeid, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage, const MessageStartChars& magic)
    : m_magic{magic}, m_cipher{key, ent32}, m_initiating{initiating}, m_node_id{nodeid},
      m_v1_fallback{nodeid, magic}, m_recv_state{initiating ? RecvState::KEY : RecvState::KEY_OR_V1},
      m_send_state{initiating ? SendState::AWAITING_KEY : SendState::MAYBE_V1}
{
    assert(garbage.size() <= MAX_GARBAGE_LEN);
    m_send_garbage = std::move(garbage);
    // An initiator speaks first. A responder's buffer stays empty until ProcessReceivedPrefixBytes
    // rules out v1.
    if (initiating) {
        LockGuard lock{m_send_mutex};
        QueueHandshakeBytes();
    }
}

void V2Transport::QueueHandshakeBytes()
{
    const EllSwiftPubKey& key = m_cipher.GetOurPubKey();
    m_send_buffer.assign(key.data(), key.data() + key.size());
    // Copied, not moved: ProcessReceivedKeyBytes needs the garbage again as associated data.
    m_send_buffer.insert(m_send_buffer.end(), m_send_garbage.begin(), m_send_garbage.end());
}

size_t V2Transport::MaxBytesToConsume() const
{
    const size_t s = m_recv_buffer.size();
    switch (m_recv_state) {
    case RecvState::KEY_OR_V1:
        return V1_PREFIX_LEN - s;
    case RecvState::KEY:
        return KEY_SIZE - s;
    case RecvState::GARBAGE:
        // The end of the garbage is unknown in advance, so a larger step could swallow the start
        // of the version packet.
        return 1;
    case RecvState::VERSION:
    case RecvState::APP:
        // Length first, then the rest: with 100 bytes of contents a packet is 120 bytes, so at s =
        // 3 this asks for 117.
        if (s < LENGTH_LEN) return LENGTH_LEN - s;
        return m_recv_len + EXPANSION - s;
    case RecvState::APP_READY:
    case RecvState::V1:
        return 0;
    }
    assert(false);
}

bool V2Transport::ProcessReceivedBytes(std::span<const uint8_t>& bytes)
{
    LockGuard lock{m_recv_mutex};
    if (m_recv_state == RecvState::V1) return m_v1_fallback.ProcessReceivedBytes(bytes);

    while (!bytes.empty()) {
        const size_t max_take = MaxBytesToConsume();
        const size_t take = std::min(max_take, bytes.size());
        const size_t s = m_recv_buffer.size();
        // With 3 bytes buffered, 1,000,000 bytes of contents announced and 1,000 in hand, the
        // packet branch reserves 3 + 1,000 + 262,144 = 263,147 bytes, so a large announced length
        // alone does not claim its full memory.
        if (m_recv_buffer.capacity() < s + take) {
            if (m_recv_state == RecvState::KEY_OR_V1 || m_recv_state == RecvState::KEY ||
                m_recv_state == RecvState::GARBAGE) {
                m_recv_buffer.reserve(HANDSHAKE_RESERVE);
            } else {
                // Never more than RECV_RESERVE_AHEAD beyond what has arrived.
                m_recv_buffer.reserve(s + std::min(max_take, bytes.size() + RECV_RESERVE_AHEAD));
            }
        }
        m_recv_buffer.insert(m_recv_buffer.end(), bytes.begin(), bytes.begin() + take);
        bytes = bytes.subspan(take);

        switch (m_recv_state) {
        case RecvState::KEY_OR_V1:
            ProcessReceivedPrefixBytes();
            // The rest of the span is the fallback's, on the caller's next call.
            if (m_recv_state == RecvState::V1) return true;
            // The bytes that showed a v2 peer are the start of its key: check
            // them now, not only when more arrive, so that the outcome does
            // not depend on how the stream was cut.
            if (m_recv_state == RecvState::KEY && !ProcessReceivedKeyBytes()) return false;
            break;
        case RecvState::KEY:
            if (!ProcessReceivedKeyBytes()) return false;
            break;
        case RecvState::GARBAGE:
            if (!ProcessReceivedGarbageBytes()) return false;
            break;
        case RecvState::VERSION:
        case RecvState::APP:
            if (!ProcessReceivedPacketBytes()) return false;
            break;
        case RecvState::APP_READY:
            // The limit is 0 here, so nothing was taken; the rest waits in the span until
            // GetReceivedMessage has run.
            return true;
        case RecvState::V1:
            assert(false);
        }
    }
    return true;
}

void V2Transport::ProcessReceivedPrefixBytes()
{
    std::array<uint8_t, V1_PREFIX_LEN> prefix{};
    std::copy(m_magic.begin(), m_magic.end(), prefix.begin());
    std::copy(std::begin(VERSION_TYPE_FIELD), std::end(VERSION_TYPE_FIELD), prefix.begin() + m_magic.size());
    const size_t s = m_recv_buffer.size();
    // Only what has arrived is compared. If a single first byte arrives and differs, KEY starts
    // with that 1 byte buffered and asks for 63 more; while everything matches, the peer stays
    // undecided and we send nothing.
    if (!std::equal(m_recv_buffer.begin(), m_recv_buffer.end(), prefix.begin())) {
        // The peer speaks v2; what arrived is the start of its key.
        m_recv_state = RecvState::KEY;
        LockGuard lock{m_send_mutex};
        m_send_state = SendState::AWAITING_KEY;
        QueueHandshakeBytes();
        return;
    }
    if (s < V1_PREFIX_LEN) return;
    LockGuard lock{m_send_mutex};
    std::span<const uint8_t> header_start{m_recv_buffer};
    // The fallback must see the 16 bytes already taken from the stream, or its first header would
    // lack its start.
    const bool ok = m_v1_fallback.ProcessReceivedBytes(header_start);
    assert(ok && header_start.empty());
    m_recv_state = RecvState::V1;
    m_send_state = SendState::V1;
    Free(m_recv_buffer);
    Free(m_send_buffer);
}

bool V2Transport::ProcessReceivedKeyBytes()
{
    const size_t s = m_recv_buffer.size();
    // Another network's v1 node fails the message-start test but still shows the version type
    // field. Testing at 16 bytes ends this before 64 bytes of v1 data are taken for a key.
    if (!m_initiating && s >= V1_PREFIX_LEN &&
        std::equal(std::begin(VERSION_TYPE_FIELD), std::end(VERSION_TYPE_FIELD), m_recv_buffer.begin() + 4)) {
        LogAtDebug(KzLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                   BytesToHex(std::span{m_recv_buffer}.first(4)));
        return false;
    }
    if (s < KEY_SIZE) return true;

    const EllSwiftPubKey their_key{std::span<const unsigned char>{m_recv_buffer}};
    // TakeMessageToSend looks at the state and uses the cipher under this mutex, so keys, READY
    // and the queued terminator must reach it as one step.
    LockGuard lock{m_send_mutex};
    m_cipher.Initialize(their_key, m_initiating, /*self_decrypt=*/false, &m_magic);
    m_recv_state = RecvState::GARBAGE;
    m_recv_buffer.clear();
    m_send_state = SendState::READY;

    const auto terminator = m_cipher.GetSendGarbageTerminator();
    const auto* t = reinterpret_cast<const uint8_t*>(terminator.data());
    // The key and garbage in front may be unsent, partly sent or gone; appending keeps m_send_pos
    // valid in each case.
    m_send_buffer.insert(m_send_buffer.end(), t, t + terminator.size());
    const size_t start = m_send_buffer.size();
    m_send_buffer.resize(start + EXPANSION);
    // Empty contents, 20 bytes in all. With our garbage as associated data, the peer's check fails
    // if the garbage was altered on the way.
    m_cipher.EncryptPacket(AsWritableBytes(std::span{m_send_buffer}.subspan(start)), {},
                           AsBytes(m_send_garbage), /*ignore=*/false);
    Free(m_send_garbage);
    return true;
}

bool V2Transport::ProcessReceivedGarbageBytes()
{
    const size_t s = m_recv_buffer.size();
    const auto terminator = m_cipher.GetReceiveGarbageTerminator();
    // The match is tried before the limit: 4095 bytes of garbage with the terminator ending at
    // byte 4111 pass, while 4111 bytes without it fail.
    if (s >= TERMINATOR_LEN &&
        std::equal(terminator.begin(), terminator.end(), AsBytes(m_recv_buffer).end() - TERMINATOR_LEN)) {
        m_recv_aad = std::move(m_recv_buffer);
        m_recv_aad.resize(m_recv_aad.size() - TERMINATOR_LEN);
        m_recv_buffer.clear();
        m_recv_state = RecvState::VERSION;
    } else if (s >= HANDSHAKE_RESERVE) {
        LogAtDebug(KzLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_node_id);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedPacketBytes()
{
    const size_t s = m_recv_buffer.size();
    // Reached once per packet, since MaxBytesToConsume stops at 3 and the next take adds at least
    // one byte. Decrypting a length twice would put the cipher out of step with the peer.
    if (s == LENGTH_LEN) {
        m_recv_len = m_cipher.DecryptPacketLength(AsBytes(m_recv_buffer));
        if (m_recv_len > MAX_PACKET_CONTENTS) {
            LogAtDebug(KzLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_recv_len,
                       m_node_id);
            return false;
        }
    } else if (s > LENGTH_LEN && s == m_recv_len + EXPANSION) {
        m_recv_contents.resize(m_recv_len);
        bool ignore{false};
        if (!m_cipher.DecryptPacket(AsBytes(std::span{m_recv_buffer}.subspan(LENGTH_LEN)),
                                    AsWritableBytes(m_recv_contents), AsBytes(m_recv_aad), ignore)) {
            LogAtDebug(KzLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n",
                       m_recv_len, m_node_id);
            return false;
        }
        // Only the first packet after the garbage carries it.
        Free(m_recv_aad);
        RecordRandomEvent(ReadLE32(m_recv_buffer.data() + m_recv_buffer.size() - 4));
        // An ignored packet changes no state: before the version packet VERSION keeps waiting,
        // later APP reads on.
        if (!ignore) {
            if (m_recv_state == RecvState::VERSION) {
                m_recv_state = RecvState::APP; // its contents are not interpreted
            } else {
                m_recv_state = RecvState::APP_READY;
            }
        }
        // An empty buffer makes the next byte the start of a new length.
        Free(m_recv_buffer);
        if (m_recv_state != RecvState::APP_READY) Free(m_recv_contents);
    }
    return true;
}

bool V2Transport::HasCompleteMessage() const
{
    LockGuard lock{m_recv_mutex};
    if (m_recv_state == RecvState::V1) return m_v1_fallback.HasCompleteMessage();
    return m_recv_state == RecvState::APP_READY;
}

CNetMessage V2Transport::GetReceivedMessage(NodeClock::time_point time, bool& reject)
{
    LockGuard lock{m_recv_mutex};
    if (m_recv_state == RecvState::V1) return m_v1_fallback.GetReceivedMessage(time, reject);
    assert(m_recv_state == RecvState::APP_READY);

    std::span<const uint8_t> contents{m_recv_contents};
    const auto type = DecodeV2MessageType(contents);
    CNetMessage msg{DataStream{}};
    // Counts the encrypted size: a ping with an 8-byte payload has 9 bytes of contents and counts
    // as 29.
    msg.wire_size = static_cast<uint32_t>(m_recv_contents.size() + EXPANSION);
    if (type) {
        reject = false;
        msg.msg_type = *type;
        msg.receive_time = time;
        msg.payload_size = static_cast<uint32_t>(contents.size());
        msg.payload.write(AsBytes(contents));
    } else {
        LogAtDebug(KzLog::NET, "V2 transport error: invalid message type (%u bytes contents), peer=%d\n",
                   m_recv_contents.size(), m_node_id);
        reject = true;
    }
    // contents points into this vector, so the payload has to be written out first.
    Free(m_recv_contents);
    m_recv_state = RecvState::APP;
    return msg;
}

TransportInfo V2Transport::GetTransportInfo() const noexcept
{
    LockGuard lock{m_recv_mutex};
    switch (m_recv_state) {
    case RecvState::V1:
        return m_v1_fallback.GetTransportInfo();
    case RecvState::APP:
    case RecvState::APP_READY:
        return {TransportProtocolType::V2, m_cipher.GetSessionID()};
    // Until the version packet has verified, the protocol counts as undecided, even when the
    // session id is already derived.
    default:
        return {TransportProtocolType::DETECTING, std::nullopt};
    }
}

bool V2Transport::TakeMessageToSend(CSerializedNetMsg& msg)
{
    LockGuard lock{m_send_mutex};
    if (m_send_state == SendState::V1) return m_v1_fallback.TakeMessageToSend(msg);
    // One packet at a time: the handshake or the previous message must be fully sent first. On
    // false, msg is untouched and can be offered again.
    if (m_send_state != SendState::READY || !m_send_buffer.empty()) return false;

    std::vector<uint8_t> contents;
    const auto& ids = V2ShortIdMap();
    const auto it = ids.find(msg.msg_type);
    if (it != ids.end()) {
        contents.reserve(1 + msg.payload.size());
        contents.push_back(it->second);
    } else {
        // For example verack becomes a zero byte, its 6 letters and 6 zeros, 13 bytes in all; a
        // name beyond 12 characters is cut.
        contents.reserve(13 + msg.payload.size());
        contents.push_back(0);
        contents.resize(13, 0);
        std::copy_n(msg.msg_type.begin(), std::min<size_t>(msg.msg_type.size(), 12), contents.begin() + 1);
    }
    contents.insert(contents.end(), msg.payload.begin(), msg.payload.end());
    m_send_buffer.resize(contents.size() + EXPANSION);
    m_cipher.EncryptPacket(AsWritableBytes(m_send_buffer), AsBytes(contents), {}, /*ignore=*/false);
    m_send_type = msg.msg_type;
    Free(msg.payload);
    return true;
}

SendableBytes V2Transport::PeekBytesToSend(bool have_next_message) const
{
    LockGuard lock{m_send_mutex};
    if (m_send_state == SendState::V1) return m_v1_fallback.PeekBytesToSend(have_next_message);
    return {std::span{m_send_buffer}.subspan(m_send_pos),
            have_next_message && m_send_state == SendState::READY, m_send_type};
}

void V2Transport::MarkBytesSent(size_t n)
{
    LockGuard lock{m_send_mutex};
    if (m_send_state == SendState::V1) return m_v1_fallback.MarkBytesSent(n);
    if (m_send_state == SendState::AWAITING_KEY && m_send_pos == 0 && n > 0) {
        LogAtDebug(KzLog::NET, "start sending v2 handshake to peer=%d\n", m_node_id);
    }
    m_send_pos += n;
    // Before the peer's key arrives, m_send_pos counts our handshake bytes, so this notes that a
    // v1 node would have had a full header to judge.
    if (m_send_pos >= MessageHeader::HEADER_SIZE) m_v1_header_sent = true;
    // The emptied buffer is also what lets TakeMessageToSend accept the next message.
    if (m_send_pos == m_send_buffer.size()) {
        m_send_pos = 0;
        Free(m_send_buffer);
    }
}

size_t V2Transport::SendMemoryUsage() const
{
    LockGuard lock{m_send_mutex};
    if (m_send_state == SendState::V1) return m_v1_fallback.SendMemoryUsage();
    return sizeof(m_send_buffer) + memusage::MallocUsage(m_send_buffer.capacity());
}

bool V2Transport::ShouldRetryAsV1() const noexcept
{
    if (!m_initiating) return false;
    LockGuard lock{m_recv_mutex};
    // KEY with an empty buffer means that not one byte has come back; a peer that sent even part
    // of a key is no candidate.
    if (m_recv_state != RecvState::KEY || !m_recv_buffer.empty()) return false;
    LockGuard send_lock{m_send_mutex};
    return m_v1_header_sent;
}
