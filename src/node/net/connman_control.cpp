// Disconnecting, network activity, connection counts, byte totals, the upload
// target and access to single nodes.
#include <node/net/connman.h>

#include <node/kernel/ui_interface.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <algorithm>

namespace {

// Bytes kept in reserve for each full ten minutes left in the upload cycle; OutboundLimitReached
// scales it by the time left.
constexpr uint64_t UPLOAD_RESERVE_PER_10_MIN{4000000};

} // namespace

// This only sets the mark under the list lock, so the connection is still open on return. True
// means that a node with this id was listed, even if it was already marked.
bool CConnman::DisconnectNode(NodeId id)
{
    LockGuard lock{m_connected_nodes_mutex};
    for (CNode* node : m_connected_nodes) {
        if (node->m_id != id) continue;
        LogAtDebug(KzLog::NET, "disconnect by id, %s", node->DisconnectLogText());
        node->m_marked_for_disconnect = true;
        return true;
    }
    return false;
}

bool CConnman::DisconnectNode(std::string_view name)
{
    LockGuard lock{m_connected_nodes_mutex};
    for (CNode* node : m_connected_nodes) {
        if (node->m_peer_name != name) continue;
        // The address goes into the log only when g_log_ips is on.
        LogAtDebug(KzLog::NET, "disconnect by address%s match, %s",
                   g_log_ips ? tinyformat::FormatToString("=%s", name) : std::string{},
                   node->DisconnectLogText());
        node->m_marked_for_disconnect = true;
        return true;
    }
    return false;
}

// Unlike the id and name overloads, this one goes on after a match, because several peers can lie
// in one subnet.
bool CConnman::DisconnectNode(const CSubNet& subnet, bool include_private_broadcast)
{
    bool marked{false};
    LockGuard lock{m_connected_nodes_mutex};
    for (CNode* node : m_connected_nodes) {
        if (!subnet.ContainsAddress(node->m_address)) continue;
        if (!include_private_broadcast && node->m_connection_type == ConnectionType::PRIVATE_BROADCAST)
            continue;
        LogAtDebug(KzLog::NET, "disconnect by subnet%s match, %s",
                   g_log_ips ? tinyformat::FormatToString("=%s", subnet.FormatSubnet()) : std::string{},
                   node->DisconnectLogText());
        node->m_marked_for_disconnect = true;
        marked = true;
    }
    return marked;
}

bool CConnman::DisconnectNodesAtAddress(const CNetAddr& address)
{
    return DisconnectNode(CSubNet{address}, /*include_private_broadcast=*/true);
}

void CConnman::SetNetworkActive(bool active)
{
    LogAtInfo("%s: %s\n", "SetNetworkActive", active);
    // The atomic exchange returns the old value, so when two threads set the same state at once,
    // only one of them notifies the interface.
    if (m_network_active.exchange(active) == active) return;
    if (m_ui_interface) m_ui_interface->NotifyNetworkActiveChanged(active);
}

void CConnman::NotifyConnectionCount()
{
    // The count is copied out so that the interface callback below runs without the node list
    // locked.
    size_t count;
    {
        LockGuard lock{m_connected_nodes_mutex};
        count = m_connected_nodes.size();
    }
    if (count == m_last_node_count) return;
    m_last_node_count = static_cast<unsigned int>(count);
    if (m_ui_interface) m_ui_interface->NotifyNumConnectionsChanged(static_cast<int>(count));
}

uint64_t CConnman::TotalBytesSent() const
{
    LockGuard lock{m_sent_stats_mutex};
    return m_total_bytes_sent;
}

uint64_t CConnman::UploadTarget() const
{
    LockGuard lock{m_sent_stats_mutex};
    return m_upload_target;
}

// Returns seconds. It reads m_cycle_start without locking, so the caller must hold
// m_sent_stats_mutex, as OutboundLimitReached does.
uint64_t CConnman::UploadCycleTimeLeftLocked() const
{
    const int64_t length{UploadCycleLength().count()};
    // A start of 0 means nothing has been counted yet, so the whole cycle still lies ahead.
    if (m_cycle_start == 0) return static_cast<uint64_t>(length);
    const int64_t left{m_cycle_start + length - GetTimeSeconds()};
    // An expired cycle gives 0; casting the negative value would yield a huge unsigned number.
    return left > 0 ? static_cast<uint64_t>(left) : 0;
}

bool CConnman::OutboundLimitReached(bool keep_reserve) const
{
    LockGuard lock{m_sent_stats_mutex};
    // A target of 0 means there is no limit.
    if (m_upload_target == 0) return false;
    if (!keep_reserve) return m_cycle_bytes_sent >= m_upload_target;
    // Integer division drops a started ten minutes. With 3600 seconds left the reserve is 6 *
    // 4000000 = 24000000, so a target of 100000000 counts as reached at 76000000 bytes; with 599
    // seconds left the reserve is 0.
    const uint64_t reserve{UploadCycleTimeLeftLocked() / 600 * UPLOAD_RESERVE_PER_10_MIN};
    // This has to precede the subtraction below, which would wrap around if the reserve exceeded
    // the target.
    if (reserve >= m_upload_target) return true;
    return m_cycle_bytes_sent >= m_upload_target - reserve;
}

void CConnman::AddBytesSent(uint64_t n)
{
    LockGuard lock{m_sent_stats_mutex};
    m_total_bytes_sent += n;
    const int64_t now{GetTimeSeconds()};
    // The first call also lands here, since a start of 0 lies far in the past. The new cycle
    // begins with n itself, not with the old sum.
    if (m_cycle_start + UploadCycleLength().count() < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = n;
    } else {
        m_cycle_bytes_sent += n;
    }
}

size_t CConnman::CountNodesByDirection(int flags) const
{
    LockGuard lock{m_connected_nodes_mutex};
    if (flags == CONNECTIONS_ALL) return m_connected_nodes.size();
    return static_cast<size_t>(std::ranges::count_if(m_connected_nodes, [flags](const CNode* node) {
        return ((node->IsInbound() ? CONNECTIONS_IN : CONNECTIONS_OUT) & flags) != 0;
    }));
}

bool CConnman::VisitNodeById(NodeId id, const std::function<bool(CNode*)>& func)
{
    LockGuard lock{m_connected_nodes_mutex};
    for (CNode* node : m_connected_nodes) {
        if (node->m_id != id) continue;
        // The id match ends the search even if the node is not usable. The callback runs with the
        // node list locked, and its answer becomes the result.
        return NodeUsable(node) && func(node);
    }
    return false;
}

void CConnman::ForEachNode(const std::function<void(CNode*)>& func)
{
    // Checked up front so that an empty callback fails even when no usable node is connected.
    if (!func) throw std::bad_function_call{};
    LockGuard lock{m_connected_nodes_mutex};
    for (CNode* node : m_connected_nodes) {
        if (NodeUsable(node)) func(node);
    }
}

void CConnman::CollectNodeStats(std::vector<PeerStats>& stats) const
{
    stats.clear();
    LockGuard lock{m_connected_nodes_mutex};
    stats.reserve(m_connected_nodes.size());
    for (CNode* node : m_connected_nodes) {
        PeerStats& record{stats.emplace_back()};
        node->FillStats(record);
        record.mapped_as = MappedASNumber(node->m_address);
    }
}

// Copying the list and taking the references under one lock keeps a node from being released in
// between. Afterwards the holder can walk the nodes without the lock, until the destructor drops
// the references.
CConnman::NodeListSnapshot::NodeListSnapshot(CConnman& connman)
{
    LockGuard lock{connman.m_connected_nodes_mutex};
    m_nodes = connman.m_connected_nodes;
    for (CNode* node : m_nodes)
        node->TakeReference();
}

CConnman::NodeListSnapshot::~NodeListSnapshot()
{
    for (CNode* node : m_nodes)
        node->DropReference();
}

bool CConnman::InactivityChecksDue(const CNode& node, NodeClock::time_point now) const
{
    return node.m_connect_time + std::chrono::seconds{m_peer_timeout} < now;
}
