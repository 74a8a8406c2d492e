// The socket handler thread "net": one readiness wait over every socket per
// pass, reads and writes for the ready peers, inactivity checks, accepting on
// the listening sockets, and the retirement of disconnected nodes.
#include <node/net/connman.h>

#include <compat/wakeup.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace {

constexpr std::chrono::milliseconds SELECT_TIMEOUT{50};
constexpr std::chrono::seconds TIMEOUT_INTERVAL{1200};
//! Reads of one socket in one pass, 64 KiB each: a 1 MiB message a pass.
constexpr int MAX_READS_PER_PASS{16};
//! Tags of the readiness set's members other than nodes; a node's tag is
//! its address, far above these.
constexpr uint64_t WAKE_TAG{SocketEventSet::TAG_ALIGN};
constexpr uint64_t FIRST_LISTEN_TAG{2 * SocketEventSet::TAG_ALIGN};
constexpr uint64_t FIRST_NODE_TAG{4096};
//! The most ready sockets served from one wait; the rest stay ready.
constexpr size_t READY_PER_WAIT{256};

} // namespace

bool IgnoredSocketError(int err) { return IsTransientSocketError(err) || err == EMSGSIZE; }

SocketThreadWake::SocketThreadWake() : Sock{compat::CreateWakeEvent()} {}

void SocketThreadWake::Signal() const { compat::SignalWakeEvent(m_socket); }

void SocketThreadWake::Clear() const { compat::ClearWakeEvent(m_socket); }

void CConnman::WakeSocketThread()
{
    if (m_socket_wake->IsValid()) m_socket_wake->Signal();
}

void CConnman::SocketHandlerThread()
{
    while (!*m_net_interrupt) {
        DisconnectNodes();
        NotifyConnectionCount();
        SocketHandlerRound();
    }
}

void CConnman::DisconnectNodes()
{
    std::list<RetryRequest> retries;
    {
        LockGuard lock{m_connected_nodes_mutex};
        const bool network_active{m_network_active};
        if (!network_active) {
            for (CNode* node : m_connected_nodes) {
                if (node->m_marked_for_disconnect) continue;
                LogAtDebug(KzLog::NET, "Network not active, %s", node->DisconnectLogText());
                node->m_marked_for_disconnect = true;
            }
        }
        const std::vector<CNode*> nodes{m_connected_nodes};
        for (CNode* node : nodes) {
            if (!node->m_marked_for_disconnect) continue;
            std::erase(m_connected_nodes, node);
            if (network_active && node->m_transport_impl->ShouldRetryAsV1()) {
                retries.push_back(RetryRequest{node->m_proxy_override, node->m_address,
                                               std::move(node->m_slot_grant), node->m_destination,
                                               node->m_connection_type, /*use_v2=*/false});
                LogAtDebug(KzLog::NET, "retrying with v1 transport protocol for peer=%d\n", node->m_id);
            }
            node->m_slot_grant.Release();
            node->CloseSocketDisconnect();
            switch (node->m_connection_type) {
            case ConnectionType::OUTBOUND_FULL_RELAY:
            case ConnectionType::MANUAL:
                --m_outbound_per_network[node->m_address.EffectiveNetwork()];
                break;
            case ConnectionType::INBOUND:
            case ConnectionType::FEELER:
            case ConnectionType::BLOCK_RELAY_ONLY:
            case ConnectionType::ADDR_FETCH:
            case ConnectionType::PRIVATE_BROADCAST:
                break;
            default:
                assert(false && "unknown connection type");
            }
            std::erase(m_paused_receivers, node);
            if (!node->m_watched) --m_unwatched_nodes;
            node->DropReference();
            m_disconnected_nodes.push_back(node);
        }
    }
    const std::list<CNode*> disconnected{m_disconnected_nodes};
    for (CNode* node : disconnected) {
        if (node->ReferenceCount() > 0) continue;
        m_disconnected_nodes.remove(node);
        DestroyNode(node);
    }
    if (!retries.empty()) {
        LockGuard lock{m_retry_queue_mutex};
        m_retry_queue.splice(m_retry_queue.end(), retries);
    }
}

void CConnman::SocketHandlerRound()
{
    if (WatchSetServes()) {
        WatchedRound();
        return;
    }
    std::optional<NodeListSnapshot> snapshot;
    snapshot.emplace(*this);
    Sock::EventsPerSock events{BuildWaitSet(snapshot->Nodes())};
    // The wake-up event joins every wait (also one with no socket, such as
    // before the first outbound connection of a node that does not listen)
    // and leaves the set before the set is served.
    const bool wakeable{m_socket_wake->IsValid()};
    if (wakeable) events.emplace(m_socket_wake, Sock::Events{Sock::EV_RECV});
    if (events.empty()) {
        m_net_interrupt->wait_for(SELECT_TIMEOUT);
    } else if (!events.begin()->first->WaitReady(SELECT_TIMEOUT, events)) {
        m_net_interrupt->wait_for(SELECT_TIMEOUT);
    }
    if (wakeable) {
        const auto wake{events.find(m_socket_wake)};
        if (wake->second.ready & Sock::EV_RECV) m_socket_wake->Clear();
        events.erase(wake);
    }
    SocketHandlerConnected(snapshot->Nodes(), events);
    // The references go before accepting.
    snapshot.reset();
    SocketHandlerListening(events);
}

Sock::EventsPerSock CConnman::BuildWaitSet(std::span<CNode* const> nodes)
{
    Sock::EventsPerSock events;
    events.reserve(m_listen_sockets.size() + nodes.size());
    if (std::chrono::steady_clock::now() >= m_accept_paused_until) {
        for (const ListenSocket& listen : m_listen_sockets)
            events.emplace(listen.sock, Sock::Events{Sock::EV_RECV});
    }
    for (CNode* node : nodes) {
        const bool want_recv{!node->m_receive_paused};
        bool want_send;
        {
            LockGuard lock{node->m_send_queue_mutex};
            const SendableBytes peek{node->m_transport_impl->PeekBytesToSend(!node->m_send_queue.empty())};
            want_send = !peek.bytes.empty() || peek.more;
        }
        if (!want_recv && !want_send) continue;
        LockGuard lock{node->m_socket_mutex};
        if (!node->m_socket) continue;
        const Sock::Event wanted{
            static_cast<Sock::Event>((want_send ? Sock::EV_SEND : 0) | (want_recv ? Sock::EV_RECV : 0))};
        events.emplace(node->m_socket, Sock::Events{wanted});
    }
    return events;
}

void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
{
    const NodeClock::time_point now{NodeClock::now()};
    for (CNode* node : nodes) {
        if (*m_net_interrupt) return;
        bool recv_ready{false};
        bool send_ready{false};
        bool error{false};
        {
            LockGuard lock{node->m_socket_mutex};
            if (!node->m_socket) continue;
            if (const auto it{events.find(node->m_socket)}; it != events.end()) {
                recv_ready = (it->second.ready & Sock::EV_RECV) != 0;
                send_ready = (it->second.ready & Sock::EV_SEND) != 0;
                error = (it->second.ready & Sock::EV_ERR) != 0;
            }
        }
        if (!ServeReadyNode(*node, recv_ready, send_ready, error)) continue;
        if (InactivityCheck(*node, now)) node->m_marked_for_disconnect = true;
    }
}

bool CConnman::ServeReadyNode(CNode& node, bool recv_ready, bool send_ready, bool error)
{
    if (send_ready) {
        std::pair<size_t, bool> sent;
        {
            LockGuard lock{node.m_send_queue_mutex};
            sent = SocketSendData(node);
        }
        if (sent.first > 0) {
            AddBytesSent(sent.first);
            // A peer that still has data waiting reads nothing more
            // until it has taken what we have.
            if (sent.second) recv_ready = false;
        }
    }
    if ((recv_ready || error) && !ReceiveFromSocket(node)) return false;
    return true;
}

bool CConnman::ReceiveFromSocket(CNode& node)
{
    // A full buffer means the socket may hold more: read on (up to a bound,
    // so one fast peer cannot starve the others) instead of waiting a whole
    // pass over every socket for each 64 KiB of a large message.
    bool received{false};
    const auto follow_receipt = [&] {
        if (!received) return;
        // What arrived can give the transport bytes to send (a handshake
        // reply) and can pause receiving: the readiness set follows both.
        {
            LockGuard lock{node.m_send_queue_mutex};
            node.WatchSend(node.SendWanted());
        }
        if (node.m_receive_paused) RememberPausedReceiver(node);
    };
    for (int reads = 0; reads < MAX_READS_PER_PASS; ++reads) {
        ssize_t n;
        int err{0};
        {
            LockGuard lock{node.m_socket_mutex};
            if (!node.m_socket) return false;
            n = node.m_socket->Recv(m_recv_buffer.data(), m_recv_buffer.size(), 0);
            if (n < 0) err = compat::LastSocketError();
        }
        if (n > 0) {
            received = true;
            bool complete{false};
            if (!node.AcceptReceivedBytes(std::span{m_recv_buffer.data(), static_cast<size_t>(n)},
                                          complete)) {
                LogAtDebug(KzLog::NET, "receiving message bytes failed, %s", node.DisconnectLogText());
                node.CloseSocketDisconnect();
            }
            AddBytesReceived(static_cast<uint64_t>(n));
            if (complete) {
                node.QueueReceivedForProcessing();
                WakeMessageThread();
            }
            if (static_cast<size_t>(n) < m_recv_buffer.size() || node.m_receive_paused) break;
        } else if (n == 0) {
            if (!node.m_marked_for_disconnect) {
                LogAtDebug(KzLog::NET, "socket closed, %s", node.DisconnectLogText());
            }
            node.CloseSocketDisconnect();
            break;
        } else {
            if (!IgnoredSocketError(err)) {
                if (!node.m_marked_for_disconnect) {
                    LogAtDebug(KzLog::NET, "socket recv error, %s: %s", node.DisconnectLogText(),
                               SocketErrorText(err));
                }
                node.CloseSocketDisconnect();
            }
            break;
        }
    }
    follow_receipt();
    return true;
}

void CConnman::SocketHandlerListening(const Sock::EventsPerSock& events)
{
    for (const ListenSocket& listen : m_listen_sockets) {
        if (*m_net_interrupt) return;
        const auto it{events.find(listen.sock)};
        if (it != events.end() && (it->second.ready & Sock::EV_RECV)) AcceptConnection(listen);
    }
}

void CConnman::RememberPausedReceiver(CNode& node)
{
    // The set stops reporting its input until the pass that sees it resumed.
    if (std::ranges::find(m_paused_receivers, &node) != m_paused_receivers.end()) return;
    node.WatchReceive(false);
    m_paused_receivers.push_back(&node);
}

void CConnman::WatchNewNode(CNode& node)
{
    bool want_send;
    {
        LockGuard lock{node.m_send_queue_mutex};
        want_send = node.SendWanted();
    }
    node.m_watched = node.JoinWatchSet(m_watch_set, want_send);
    if (!node.m_watched) ++m_unwatched_nodes;
}

bool CConnman::WatchSetServes() const
{
    return m_watch_set.IsValid() && !m_watch_set.Failed() && m_socket_wake->IsValid() &&
           m_unwatched_nodes.load() == 0 && std::ranges::all_of(m_listen_sockets, [](const ListenSocket& l) {
               return SocketEventSet::CanWatch(*l.sock);
           });
}

void CConnman::WatchListeners(bool want)
{
    // The listening sockets change only between starts; a closed one has
    // left the set with its handle.
    const bool same{
        m_watched_listeners.size() == m_listen_sockets.size() &&
        std::ranges::equal(m_watched_listeners, m_listen_sockets,
                           [](const auto& w, const auto& l) { return w.first.lock() == l.sock; })};
    if (!same) {
        for (auto& [weak, watched] : m_watched_listeners) {
            if (const auto sock{weak.lock()}) m_watch_set.Update(*sock, FIRST_LISTEN_TAG, 0, watched);
        }
        m_watched_listeners.clear();
        for (const ListenSocket& listen : m_listen_sockets)
            m_watched_listeners.emplace_back(listen.sock, Sock::Event{0});
    }
    const Sock::Event wanted{want ? Sock::EV_RECV : Sock::Event{0}};
    for (size_t i = 0; i < m_watched_listeners.size(); ++i) {
        m_watch_set.Update(*m_listen_sockets[i].sock, FIRST_LISTEN_TAG + i * SocketEventSet::TAG_ALIGN,
                           wanted, m_watched_listeners[i].second);
    }
}

void CConnman::WatchedRound()
{
    // A paused node waits to read again once the message handler has taken
    // enough of its queue.
    std::erase_if(m_paused_receivers, [](CNode* node) {
        if (node->m_receive_paused) return false;
        node->WatchReceive(true);
        return true;
    });
    WatchListeners(std::chrono::steady_clock::now() >= m_accept_paused_until);
    m_watch_set.Update(*m_socket_wake, WAKE_TAG, Sock::EV_RECV, m_wake_watched);
    if (!m_watch_set.Wait(SELECT_TIMEOUT, m_ready, READY_PER_WAIT)) {
        m_ready.clear();
        m_net_interrupt->wait_for(SELECT_TIMEOUT);
    }
    std::vector<bool> listen_ready(m_listen_sockets.size(), false);
    bool interrupted{false};
    for (const SocketEventSet::Ready& ready : m_ready) {
        if (ready.tag == WAKE_TAG) {
            m_socket_wake->Clear();
        } else if (ready.tag < FIRST_NODE_TAG) {
            const size_t i{(ready.tag - FIRST_LISTEN_TAG) / SocketEventSet::TAG_ALIGN};
            if (i < listen_ready.size()) listen_ready[i] = (ready.events & Sock::EV_RECV) != 0;
        } else if (!interrupted && !(interrupted = static_cast<bool>(*m_net_interrupt))) {
            // Only this thread destroys nodes, and only between passes: a
            // member of the set is a live registered node.
            CNode& node{*reinterpret_cast<CNode*>(ready.tag)};
            bool recv_ready{(ready.events & Sock::EV_RECV) != 0};
            if (recv_ready && node.m_receive_paused) {
                // Paused since the wait began: read nothing, as a wait set
                // built now would not ask to.
                recv_ready = false;
                RememberPausedReceiver(node);
            }
            ServeReadyNode(node, recv_ready, (ready.events & Sock::EV_SEND) != 0,
                           (ready.events & Sock::EV_ERR) != 0);
        }
    }
    if (interrupted) return;
    CheckInactivityWhenDue(NodeClock::now());
    for (size_t i = 0; i < m_listen_sockets.size(); ++i) {
        if (*m_net_interrupt) return;
        if (listen_ready[i]) AcceptConnection(m_listen_sockets[i]);
    }
}

void CConnman::CheckInactivityWhenDue(NodeClock::time_point now)
{
    // The timeouts are whole seconds; checking every node once a wait
    // period, as an idle pass does, keeps a busy peer's passes from paying
    // for every connection. A jump of the node clock (mock time) counts.
    const auto steady{std::chrono::steady_clock::now()};
    if (steady < m_last_inactivity_steady + SELECT_TIMEOUT && now >= m_last_inactivity_node &&
        now < m_last_inactivity_node + SELECT_TIMEOUT) {
        return;
    }
    m_last_inactivity_steady = steady;
    m_last_inactivity_node = now;
    {
        LockGuard lock{m_connected_nodes_mutex};
        m_inactivity_nodes = m_connected_nodes;
    }
    for (CNode* node : m_inactivity_nodes) {
        if (*m_net_interrupt) return;
        {
            LockGuard lock{node->m_socket_mutex};
            if (!node->m_socket) continue;
        }
        if (InactivityCheck(*node, now)) node->m_marked_for_disconnect = true;
    }
}

bool CConnman::InactivityCheck(const CNode& node, NodeClock::time_point now) const
{
    if (!InactivityChecksDue(node, now)) return false;
    const NodeClock::time_point last_send{node.m_last_send_time.load()};
    const NodeClock::time_point last_recv{node.m_last_receive_time.load()};
    const auto seconds_since = [now](NodeClock::time_point then) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    };
    if (last_recv.time_since_epoch().count() <= 0 || last_send.time_since_epoch().count() <= 0) {
        std::string suffix;
        if (last_recv.time_since_epoch().count() <= 0) suffix += ", never received from peer";
        if (last_send.time_since_epoch().count() <= 0) suffix += ", never sent to peer";
        LogAtDebug(KzLog::NET, "socket no message in first %i seconds%s, %s", m_peer_timeout, suffix,
                   node.DisconnectLogText());
        return true;
    }
    if (now > last_send + TIMEOUT_INTERVAL) {
        LogAtDebug(KzLog::NET, "socket sending timeout: %is, %s", seconds_since(last_send),
                   node.DisconnectLogText());
        return true;
    }
    if (now > last_recv + TIMEOUT_INTERVAL) {
        LogAtDebug(KzLog::NET, "socket receive timeout: %is, %s", seconds_since(last_recv),
                   node.DisconnectLogText());
        return true;
    }
    if (node.m_send_paused) {
        const NodeClock::time_point since{node.m_send_paused_since.load()};
        if (now > since + TIMEOUT_INTERVAL) {
            LogAtDebug(KzLog::NET, "send buffer full for %is, %s", seconds_since(since),
                       node.DisconnectLogText());
            return true;
        }
    }
    if (!node.m_handshake_done) {
        if (node.m_transport_impl->GetTransportInfo().type == TransportProtocolType::DETECTING) {
            LogAtDebug(KzLog::NET, "V2 handshake timeout, %s", node.DisconnectLogText());
        } else {
            LogAtDebug(KzLog::NET, "version handshake timeout, %s", node.DisconnectLogText());
        }
        return true;
    }
    return false;
}
