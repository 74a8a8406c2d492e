// Misbehaviour and its consequence at the next send pass, and the ping that
// measures a connection's latency and keeps it alive.
#include <node/p2p/peerman_impl.h>

#include <common/net/subnet.h>
#include <node/net/banman.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

// Separates noticing bad behaviour from acting on it: Misbehaving only raises a flag under the
// peer's own mutex, and MaybeDiscourageAndDisconnect later consumes that flag and chooses the
// consequence from the connection's permissions, type and address. The ping methods share a nonce
// and a start time in the peer. A non-zero nonce means an answer is awaited: MaybeSendPing sets
// it, ProcessPong clears it once the ping is settled, and one left standing past the timeout costs
// the peer its connection.
void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    LockGuard lock{peer.m_misbehavior_mutex};
    const std::string suffix{message.empty() ? std::string{} : ": " + message};
    peer.m_should_discourage = true;
    LogAtDebug(KzLog::NET, "Misbehaving: peer=%d%s\n", peer.m_id, suffix);
}

// Returns true only on the paths that act to close the connection; an unflagged or exempt peer
// gives false. The tests run from the mildest outcome to the harshest, so their order decides
// which rule wins when several apply.
bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& node, Peer& peer)
{
    {
        // Test and reset share one critical section, so a flag is acted on once. It is used up
        // even when the peer turns out to be exempt, which keeps the warnings below from repeating
        // on each pass.
        LockGuard lock{peer.m_misbehavior_mutex};
        if (!peer.m_should_discourage) return false;
        peer.m_should_discourage = false;
    }
    if (HasPermission(node.m_permissions, NetPermissionFlags::NoBan)) {
        LogAtWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (node.m_connection_type == ConnectionType::MANUAL) {
        LogAtWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
        LogAtDebug(KzLog::PRIVATEBROADCAST, "Disconnecting misbehaving private broadcast peer=%d", peer.m_id);
        node.m_marked_for_disconnect = true;
        return true;
    }
    if (node.m_address.IsLoopback()) {
        // Discouraging a local address would lock out every local client.
        LogAtDebug(KzLog::NET, "Warning: disconnecting but not discouraging %s peer %d!\n",
                   node.m_is_inbound_onion ? "inbound onion" : "local", peer.m_id);
        node.m_marked_for_disconnect = true;
        return true;
    }
    LogAtDebug(KzLog::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    // The ban manager is optional; without one the address is not discouraged but the disconnect
    // still happens. That disconnect goes by address, so other connections from the same address
    // are affected too.
    if (m_banman) m_banman->DiscourageAddress(node.m_address);
    m_connman.DisconnectNode(CSubNet{node.m_address}, /*include_private_broadcast=*/false);
    return true;
}

void PeerManagerImpl::MaybeSendPing(CNode& node, Peer& peer, NodeClock::time_point now)
{
    const NodeClock::time_point ping_start{peer.m_ping_start.load()};
    // Without an outstanding nonce there is nothing to time out, which also spares peers that were
    // sent a ping without a nonce.
    if (m_connman.PastConnectTimeout(node, now) && peer.m_ping_nonce != 0 &&
        now > ping_start + TIMEOUT_INTERVAL) {
        LogAtDebug(KzLog::NET, "ping timeout: %fs, %s",
                   std::chrono::duration<double>(now - ping_start).count(), node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    // An explicit request sends at once, even over an unanswered ping, whose nonce is then
    // replaced. The periodic ping waits until no answer is outstanding.
    const bool due{peer.m_ping_requested || (peer.m_ping_nonce == 0 && now > ping_start + PING_INTERVAL)};
    if (!due) return;

    uint64_t nonce{0};
    FastRandomContext rng;
    // Zero is reserved for "no ping outstanding", so it is drawn again.
    while (nonce == 0)
        nonce = rng.Next64();
    peer.m_ping_requested = false;
    peer.m_ping_start = now;
    if (node.m_common_version > NONCELESS_PING_VERSION) {
        peer.m_ping_nonce = nonce;
        MakeAndPushMessage(node, "ping", nonce);
    } else {
        // Such old peers never answer: the ping is only a keep-alive.
        peer.m_ping_nonce = 0;
        MakeAndPushMessage(node, "ping");
    }
}

void PeerManagerImpl::ProcessPing(CNode& node, DataStream& payload)
{
    if (node.m_common_version <= NONCELESS_PING_VERSION) return;
    uint64_t nonce{0};
    payload >> nonce;
    MakeAndPushMessage(node, "pong", nonce);
}

void PeerManagerImpl::ProcessPong(CNode& node, Peer& peer, NodeClock::time_point received_time,
                                  DataStream& payload)
{
    const size_t available{payload.size()};
    std::string problem;
    bool finished{false};
    uint64_t nonce{0};
    const uint64_t expected{peer.m_ping_nonce};
    if (available < sizeof(nonce)) {
        problem = "Short payload";
        finished = true;
    } else {
        payload >> nonce;
        if (expected == 0) {
            problem = "Unsolicited pong without ping";
        } else if (nonce == expected) {
            finished = true;
            const auto round_trip{received_time - peer.m_ping_start.load()};
            if (round_trip < NodeClock::duration{0}) {
                // The clock went backwards: the measure means nothing.
                problem = "Timing mishap";
            } else {
                // Nanoseconds, the unit of the connection's ping times.
                const int64_t nanos{round_trip.count()};
                node.m_last_ping = nanos;
                int64_t previous{node.m_min_ping.load()};
                // Lock-free minimum: a failed exchange reloads the previous value. With 50 stored
                // and 30 measured, 30 is written; if another thread stored 20 meanwhile, the loop
                // ends and 20 stays.
                while (nanos < previous && !node.m_min_ping.compare_exchange_weak(previous, nanos)) {
                }
                if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
                    m_private_broadcast.MarkReceptionConfirmed(node.m_id);
                    LogAtDebug(KzLog::PRIVATEBROADCAST,
                               "Got a PONG (the transaction will probably reach the network), marking for "
                               "disconnect, %s",
                               node.DescribeForLog());
                    node.m_marked_for_disconnect = true;
                }
            }
        } else if (nonce == 0) {
            // A zero nonce ends the ping: the peer cannot answer it otherwise.
            problem = "Nonce zero";
            finished = true;
        } else {
            // Overlapping pings are normal; the right answer may still come.
            problem = "Nonce mismatch";
        }
    }
    if (!problem.empty()) {
        LogAtDebug(KzLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", peer.m_id, problem,
                   expected, nonce, available);
    }
    // A short payload, a match or a zero nonce settles the ping; an unsolicited or mismatched pong
    // leaves the state alone.
    if (finished) peer.m_ping_nonce = 0;
}
