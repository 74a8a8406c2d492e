// Stale-tip detection and the eviction of surplus outbound peers, run on the
// scheduler thread every 45 s: when the tip has not moved for a while and
// nothing is downloading, the connection manager is asked for one extra
// outbound peer; when it holds more outbound full-relay or block-relay-only
// connections than it aims for, one surplus peer is chosen and dropped.
#include <node/p2p/peerman_impl.h>

#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>

#include <limits>

namespace {

using namespace std::chrono_literals;

//! How often the stale-tip check and the surplus eviction run.
constexpr auto STALE_CHECK_INTERVAL{45s};
//! The stale-tip test itself runs at most this often.
constexpr auto STALE_TIP_TEST_INTERVAL{600s};
//! The tip may be stale after this many target spacings without a change.
constexpr int STALE_TIP_SPACINGS{3};
//! A surplus peer is disconnected only after being connected this long.
constexpr auto MINIMUM_CONNECT_TIME{30s};

std::chrono::seconds Seconds(NodeClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
}

} // namespace

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); },
                            std::chrono::milliseconds{STALE_CHECK_INTERVAL});
    // Both reattempts reschedule themselves.
    const std::chrono::milliseconds delay{FastRandomContext{}.UniformBelow(300000)};
    scheduler.scheduleAfter([this, &scheduler] { ReattemptInitialBroadcast(scheduler); },
                            std::chrono::seconds{600} + delay);
    if (m_opts.private_broadcast) {
        scheduler.scheduleAfter([this, &scheduler] { ReattemptPrivateBroadcast(scheduler); },
                                std::chrono::milliseconds{0});
    }
}

bool PeerManagerImpl::TipMayBeStale(std::chrono::seconds now)
{
    const auto spacing{std::chrono::seconds{m_chainparams.GetConsensus().target_spacing}};
    if (m_last_tip_update.load().count() == 0) m_last_tip_update = now;
    return m_last_tip_update.load() < now - STALE_TIP_SPACINGS * spacing && mapBlocksInFlight.empty();
}

void PeerManagerImpl::EvictExtraOutboundPeers(NodeClock::time_point now)
{
    if (m_connman.ExtraBlockRelayCount() > 0) {
        std::pair<NodeId, int64_t> youngest{-1, 0};
        std::pair<NodeId, int64_t> next_youngest{-1, 0};
        m_connman.ForEachNode([&](CNode* node) {
            if (node->m_connection_type != ConnectionType::BLOCK_RELAY_ONLY || node->m_marked_for_disconnect) return;
            if (node->m_id > youngest.first) {
                next_youngest = youngest;
                youngest = {node->m_id, node->m_last_new_block_time.load()};
            } else if (node->m_id > next_youngest.first) {
                next_youngest = {node->m_id, node->m_last_new_block_time.load()};
            }
        });
        // The newest connection goes, unless it brought us a block more
        // recently than the one before it: then that one goes instead.
        NodeId candidate{youngest.first};
        if (youngest.second > next_youngest.second) candidate = next_youngest.first;
        m_connman.VisitNodeById(candidate, [&](CNode* node) {
            const NodeState* state{State(node->m_id)};
            if (state == nullptr ||
                (now - node->m_connect_time >= MINIMUM_CONNECT_TIME && state->m_blocks_in_flight.empty())) {
                node->m_marked_for_disconnect = true;
                LogAtDebug(KzLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                           node->m_id, node->m_last_new_block_time.load());
                return true;
            }
            LogAtDebug(KzLog::NET,
                       "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                       node->m_id, Seconds(node->m_connect_time).count(), state->m_blocks_in_flight.size());
            return false;
        });
    }

    if (m_connman.ExtraFullRelayCount() > 0) {
        NodeId worst{-1};
        int64_t oldest_announcement{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachNode([&](CNode* node) {
            if (node->m_connection_type != ConnectionType::OUTBOUND_FULL_RELAY || node->m_marked_for_disconnect) {
                return;
            }
            const NodeState* state{State(node->m_id)};
            if (state == nullptr || state->m_chain_sync.m_protect) return;
            // The only outbound connection to a network stays: it keeps that
            // network reachable. The node-list lock is held here.
            if (!m_connman.SeveralOutboundOnNetwork(node->m_address.EffectiveNetwork())) return;
            if (state->m_last_block_announcement < oldest_announcement ||
                (state->m_last_block_announcement == oldest_announcement && node->m_id > worst)) {
                worst = node->m_id;
                oldest_announcement = state->m_last_block_announcement;
            }
        });
        if (worst != -1) {
            const bool disconnected{m_connman.VisitNodeById(worst, [&](CNode* node) {
                const NodeState* state{State(node->m_id)};
                const size_t in_flight{state ? state->m_blocks_in_flight.size() : 0};
                if (now - node->m_connect_time > MINIMUM_CONNECT_TIME && in_flight == 0) {
                    node->m_marked_for_disconnect = true;
                    LogAtDebug(KzLog::NET,
                               "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                               node->m_id, oldest_announcement);
                    return true;
                }
                LogAtDebug(KzLog::NET,
                           "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                           node->m_id, Seconds(node->m_connect_time).count(), in_flight);
                return false;
            })};
            // The extra peer we asked for has replaced a worse one.
            if (disconnected) m_connman.SetTryNewOutboundPeer(false);
        }
    }
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    MainLock lock{cs_main};
    const NodeClock::time_point now{NodeClock::now()};
    EvictExtraOutboundPeers(now);

    const std::chrono::seconds now_seconds{Seconds(now)};
    if (now_seconds > m_stale_tip_check_time) {
        if (!BlocksBeingLoaded() && m_connman.GetNetworkActive() && m_connman.GetUseAddrmanOutgoing() &&
            TipMayBeStale(now_seconds)) {
            LogAtInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds "
                      "ago)\n",
                      (now_seconds - m_last_tip_update.load()).count());
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.WantsNewOutboundPeer()) {
            m_connman.SetTryNewOutboundPeer(false);
        }
        m_stale_tip_check_time = now_seconds + STALE_TIP_TEST_INTERVAL;
    }

    if (!m_initial_sync_finished && TipAllowsDirectFetch()) {
        m_connman.StartExtraBlockRelayPeers();
        m_initial_sync_finished = true;
    }
}
