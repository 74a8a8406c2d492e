// The choice of an inbound peer to drop when every inbound slot is taken:
// peers are protected step by step (network group, latency, recent relay,
// disadvantaged networks, uptime); of the rest, the youngest peer of the
// most crowded network group is chosen. A pure function of its input.
#ifndef ZARNOCK_NODE_NET_EVICTION_H
#define ZARNOCK_NODE_NET_EVICTION_H

#include <node/net/connection_types.h>
#include <util/names/network_kind.h>

#include <cstdint>
#include <optional>
#include <vector>

/** A snapshot of one peer for the eviction choice. */
struct NodeEvictionCandidate
{
    int64_t id{0};
    /** Node clock at connection; larger is younger. */
    int64_t connected_time{0};
    int64_t min_ping_time{0};
    /** Seconds since the epoch of the last new block / accepted transaction; 0 never. */
    int64_t last_block_time{0};
    int64_t last_tx_time{0};
    bool has_desirable_services{false};
    bool relays_txs{false};
    bool has_bloom_filter{false};
    uint64_t keyed_net_group{0};
    bool prefer_eviction{false};
    bool is_loopback{false};
    Network network{NET_UNROUTABLE};
    bool has_noban_permission{false};
    ConnectionType connection_type{ConnectionType::INBOUND};
};

/** The id to evict; none when every candidate is protected. Among peers
 *  whose sort keys are all equal the lower id sorts first. */
std::optional<int64_t> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates);

/** Removes the candidates protected for their network (up to a quarter) and
 *  then for their uptime, half of the list in all. */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

#endif // ZARNOCK_NODE_NET_EVICTION_H
