// The message path: received bytes to the processing queue, pushed messages
// to the socket, and the message handler thread between them.
#include <node/net/connman.h>
#include <node/net/message_capture.h>

#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <array>
#include <cassert>

// MessageHandlerThread holds this from its start until it returns, so any other code that locks it
// waits for that thread to end.
Mutex g_message_processing_mutex;

namespace {

// PushMessage drops every type not listed here on private-broadcast connections, leaving only a
// debug log line. A further message needed on such a connection has to be added to this list.
bool PrivateBroadcastMayCarry(const std::string& type)
{
    static const std::array<std::string, 5> allowed{"version", "verack", "ping", "inv", "tx"};
    return std::ranges::find(allowed, type) != allowed.end();
}

} // namespace

// Feeds raw bytes to the transport and gathers finished messages in m_completed_messages, where
// they stay until QueueReceivedForProcessing moves them. False means that the transport failed;
// complete tells whether at least one message was added. One call may finish several messages or
// only part of one.
bool CNode::AcceptReceivedBytes(std::span<const uint8_t> bytes, bool& complete)
{
    complete = false;
    const NodeClock::time_point now{NodeClock::now()};
    LockGuard lock{m_receive_mutex};
    m_last_receive_time = now;
    m_total_received += bytes.size();
    while (!bytes.empty()) {
        // The call takes what it consumed off the front of the span, which is what lets this loop
        // end.
        if (!m_transport_impl->ProcessReceivedBytes(bytes)) return false;
        if (!m_transport_impl->HasCompleteMessage()) continue;
        bool reject{false};
        CNetMessage msg{m_transport_impl->GetReceivedMessage(now, reject)};
        // A rejected message is dropped but its bytes are still counted, and the connection
        // carries on.
        if (reject) {
            mapRecvBytesPerMsgType.at(NET_MESSAGE_TYPE_OTHER) += msg.wire_size;
            continue;
        }
        auto it{mapRecvBytesPerMsgType.find(msg.msg_type)};
        // Unknown types share one entry, so a peer cannot make the map grow by inventing names.
        if (it == mapRecvBytesPerMsgType.end()) it = mapRecvBytesPerMsgType.find(NET_MESSAGE_TYPE_OTHER);
        assert(it != mapRecvBytesPerMsgType.end());
        it->second += msg.wire_size;
        m_completed_messages.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

// The sizes are summed before locking, and splice relinks the list nodes without copying, which
// keeps the time under the lock short.
void CNode::QueueReceivedForProcessing()
{
    size_t usage{0};
    for (const CNetMessage& msg : m_completed_messages)
        usage += msg.MemoryUsage();
    LockGuard lock{m_process_queue_mutex};
    m_process_queue.splice(m_process_queue.end(), m_completed_messages);
    m_process_queue_bytes += usage;
    // Reading pauses only above the limit; a queue of exactly m_receive_flood_size bytes does not
    // pause it.
    m_receive_paused = m_process_queue_bytes > m_receive_flood_size;
}

// The flag in the result tells whether more messages are waiting. Taking a message can also end
// the receive pause.
std::optional<std::pair<CNetMessage, bool>> CNode::TakeNextMessage()
{
    LockGuard lock{m_process_queue_mutex};
    if (m_process_queue.empty()) return std::nullopt;
    std::list<CNetMessage> first;
    first.splice(first.begin(), m_process_queue, m_process_queue.begin());
    // Measured before the message is moved out, so that the same size is subtracted as was added
    // on queueing.
    m_process_queue_bytes -= first.front().MemoryUsage();
    m_receive_paused = m_process_queue_bytes > m_receive_flood_size;
    return std::make_pair(std::move(first.front()), !m_process_queue.empty());
}

void CConnman::PushMessage(CNode* node, CSerializedNetMsg&& msg)
{
    if (node->m_connection_type == ConnectionType::PRIVATE_BROADCAST &&
        !PrivateBroadcastMayCarry(msg.msg_type)) {
        LogAtDebug(KzLog::PRIVATEBROADCAST, "Omitting send of message '%s', %s", msg.msg_type,
                   node->DescribeForLog());
        return;
    }
    // A verack answers the peer's version message, so sending one to an outbound onion peer shows
    // that data has come back through Tor.
    if (!m_tor_outbound_ok && !node->IsInbound() && node->m_address.IsOnion() && msg.msg_type == "verack") {
        m_tor_outbound_ok = true;
    }
    LogAtDebug(KzLog::NET, "sending %s (%d bytes) peer=%d\n", msg.msg_type, msg.payload.size(), node->m_id);
    if (m_capture_messages) CaptureMessage(node->m_address, msg.msg_type, msg.payload, /*is_incoming=*/false);

    size_t written{0};
    {
        LockGuard lock{node->m_send_queue_mutex};
        const SendableBytes peek{node->m_transport_impl->PeekBytesToSend(/*have_next_message=*/true)};
        // Must be evaluated before the message is queued. If nothing was waiting, this thread
        // writes to the socket at once; otherwise the message waits behind the earlier data.
        const bool queue_was_empty{peek.bytes.empty() && node->m_send_queue.empty()};
        node->m_send_memusage += msg.MemoryUsage();
        if (node->m_send_memusage + node->m_transport_impl->SendMemoryUsage() > m_send_buffer_limit &&
            !node->m_send_paused) {
            node->m_send_paused_since = NodeClock::now();
            node->m_send_paused = true;
        }
        node->m_send_queue.push_back(std::move(msg));
        if (queue_was_empty && peek.more) written = SocketSendData(*node).first;
    }
    // Runs after the send queue lock is released, as AddBytesSent takes a lock of its own.
    if (written > 0) AddBytesSent(written);
}

// The caller must hold m_send_queue_mutex, as PushMessage does. Each round offers the next queued
// message to the transport and then writes the bytes the transport has ready. Returns the bytes
// written and whether data is left.
std::pair<size_t, bool> CConnman::SocketSendData(CNode& node)
{
    auto it{node.m_send_queue.begin()};
    size_t written{0};
    bool data_left{false};
    while (true) {
        if (it != node.m_send_queue.end()) {
            // Read first, because the transport may move the contents out of a message it takes.
            const size_t usage{it->MemoryUsage()};
            if (node.m_transport_impl->TakeMessageToSend(*it)) {
                node.m_send_memusage -= usage;
                ++it;
            }
        }
        const SendableBytes peek{node.m_transport_impl->PeekBytesToSend(it != node.m_send_queue.end())};
        if (peek.bytes.empty()) {
            data_left = false;
            break;
        }
        ssize_t n;
        int err{0};
        {
            LockGuard lock{node.m_socket_mutex};
            if (!node.m_socket) {
                data_left = true;
                break;
            }
            n = node.m_socket->Send(peek.bytes.data(), peek.bytes.size(), 0);
            if (n < 0) err = compat::LastSocketError();
        }
        if (n > 0) {
            node.m_last_send_time = NodeClock::now();
            node.m_total_sent += static_cast<uint64_t>(n);
            node.m_transport_impl->MarkBytesSent(static_cast<size_t>(n));
            if (!peek.msg_type.empty()) node.m_sent_bytes_per_type[peek.msg_type] += static_cast<uint64_t>(n);
            written += static_cast<size_t>(n);
            // A short write means the socket buffer is full. If 600 of 1000 bytes went out, the
            // transport has been told of the 600 and offers the other 400 next time.
            if (static_cast<size_t>(n) < peek.bytes.size()) {
                data_left = true;
                break;
            }
            continue;
        }
        // Ignorable errors, such as a socket that would block, leave the data for a later attempt;
        // others close the connection.
        if (n < 0 && !IgnoredSocketError(err)) {
            LogAtDebug(KzLog::NET, "socket send error, %s: %s", node.DisconnectLogText(),
                       SocketErrorText(err));
            node.CloseSocketDisconnect();
        }
        data_left = true;
        break;
    }
    const bool paused{node.m_send_memusage + node.m_transport_impl->SendMemoryUsage() > m_send_buffer_limit};
    // The time is set only when the pause begins, so it keeps showing how long the node has been
    // paused.
    if (paused && !node.m_send_paused) node.m_send_paused_since = NodeClock::now();
    node.m_send_paused = paused;
    if (it == node.m_send_queue.end()) assert(node.m_send_memusage == 0 && "node.m_send_memusage == 0");
    // The messages the transport took are erased in one go, once the iterator is no longer needed.
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    // The socket handler learns of what is left (say from an optimistic
    // send on another thread) through the readiness set, at once.
    node.WatchSend(node.SendWanted());
    return {written, data_left};
}

void CConnman::WakeMessageThread()
{
    {
        LockGuard lock{m_wake_mutex};
        // Set under the mutex, so a wake that falls between the thread's check of the flag and its
        // sleep is not lost.
        m_wake_flag = true;
    }
    m_wake_cv.notify_one();
}

void CConnman::MessageHandlerThread()
{
    LockGuard processing{g_message_processing_mutex};
    while (!m_msghand_interrupt) {
        bool more_work{false};
        {
            // The snapshot ends with this block, so no node references are held during the wait
            // below.
            NodeListSnapshot snapshot{*this};
            std::vector<CNode*>& nodes{snapshot.Nodes()};
            FastRandomContext rng;
            // Shuffled anew in each round so that no peer is always served first.
            for (size_t i = nodes.size(); i > 1; --i)
                std::swap(nodes[i - 1], nodes[rng.UniformBelow(i)]);
            for (CNode* node : nodes) {
                if (node->m_marked_for_disconnect) continue;
                const bool more{m_msgproc->ProcessMessages(*node, m_msghand_interrupt)};
                // A node whose sending is paused does not count as pending work; otherwise the
                // loop would spin without sleeping until its buffer drains.
                more_work |= more && !node->m_send_paused;
                if (m_msghand_interrupt) return;
                m_msgproc->SendMessages(*node);
                if (m_msghand_interrupt) return;
            }
        }
        UniqueLock lock{m_wake_mutex};
        // With work left the wait is skipped. Otherwise the thread sleeps until it is woken or
        // interrupted, for at most 100 milliseconds, so SendMessages still runs regularly for idle
        // peers.
        if (!more_work) {
            m_wake_cv.wait_for(lock, std::chrono::milliseconds{100},
                               [this]() EXCLUSIVE_LOCKS_REQUIRED(m_wake_mutex) {
                                   return m_wake_flag || m_msghand_interrupt;
                               });
        }
        m_wake_flag = false;
    }
}
