/*
 * Narrows one vector of peers in steps until the peer to drop can be read off it.
 * SelectNodeToEvict erases the peers that may not be dropped, then calls ProtectTopK with one
 * comparator after another: the vector is sorted and peers at its tail are erased.
 * ProtectEvictionCandidatesByRatio uses the same helper on half of what is left. Order matters: a
 * peer protected early takes no slot in a later step, and the final choice relies on the sort
 * order the ratio step leaves behind.
 */
#include <node/net/eviction.h>

#include <util/base/check.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

namespace {

using Candidate = NodeEvictionCandidate;

// Each order puts last the peers it protects. Ties end with the id so that
// the outcome does not depend on the sort algorithm.

bool ByKeyedNetGroup(const Candidate& a, const Candidate& b)
{
    if (a.keyed_net_group != b.keyed_net_group) return a.keyed_net_group < b.keyed_net_group;
    return a.id < b.id;
}

bool ByMinPingDescending(const Candidate& a, const Candidate& b)
{
    if (a.min_ping_time != b.min_ping_time) return a.min_ping_time > b.min_ping_time;
    return a.id < b.id;
}

bool ByConnectedDescending(const Candidate& a, const Candidate& b)
{
    if (a.connected_time != b.connected_time) return a.connected_time > b.connected_time;
    return a.id < b.id;
}

// Newest transaction last. At equal times a peer that relays transactions sorts after one that
// does not, then one without a bloom filter after one with it.
bool ByRecentTx(const Candidate& a, const Candidate& b)
{
    if (a.last_tx_time != b.last_tx_time) return a.last_tx_time < b.last_tx_time;
    if (a.relays_txs != b.relays_txs) return b.relays_txs;
    if (a.has_bloom_filter != b.has_bloom_filter) return a.has_bloom_filter;
    return ByConnectedDescending(a, b);
}

bool ByRecentBlock(const Candidate& a, const Candidate& b)
{
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
    return ByConnectedDescending(a, b);
}

bool ByRecentBlockRelayOnly(const Candidate& a, const Candidate& b)
{
    if (a.relays_txs != b.relays_txs) return a.relays_txs;
    return ByRecentBlock(a, b);
}

/** A disadvantaged network: loopback peers (is_local) or one network id. */
struct NetworkEntry
{
    Network id;
    bool is_local;
    size_t count;
    bool Contains(const Candidate& c) const { return is_local ? c.is_loopback : c.network == id; }
};

/** Sorts by `order`, then removes those of the last k that pass `test`. */
template<typename Order>
void ProtectTopK(std::vector<Candidate>& candidates, Order order, size_t k,
                 const std::function<bool(const Candidate&)>& test = [](const Candidate&) { return true; })
{
    std::sort(candidates.begin(), candidates.end(), order);
    // With k = 8 and 5 candidates the tail is the whole list. A tail peer that fails the test
    // stays, and no peer further up takes its slot.
    const size_t kk = std::min(k, candidates.size());
    const auto tail = candidates.end() - static_cast<std::ptrdiff_t>(kk);
    candidates.erase(std::remove_if(tail, candidates.end(), test), candidates.end());
}

} // namespace

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    const size_t initial_size = candidates.size();
    const size_t total_protect = initial_size / 2;
    const size_t max_by_network = initial_size / 4;

    std::array<NetworkEntry, 4> networks{{{NET_CJDNS, false, 0}, {NET_I2P, false, 0}, {NET_MAX, true, 0},
                                          {NET_ONION, false, 0}}};
    for (NetworkEntry& n : networks) {
        n.count = static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(),
                                                    [&](const Candidate& c) { return n.Contains(c); }));
    }
    // Smallest group first, so that slots too few to go round reach it first; equal counts keep
    // the array order.
    std::stable_sort(networks.begin(), networks.end(),
                     [](const NetworkEntry& a, const NetworkEntry& b) { return a.count < b.count; });

    size_t num_protected{0};
    while (num_protected < max_by_network) {
        const size_t with_members = static_cast<size_t>(
            std::count_if(networks.begin(), networks.end(), [](const NetworkEntry& n) { return n.count > 0; }));
        if (with_members == 0) break;
        // With 5 slots and two networks of 1 and 6 peers, the share is 2: the first pass removes 1
        // + 2, the second takes 2 more from the larger. The minimum of 1 cannot overshoot, as the
        // pass stops at the quota.
        const size_t per_network = std::max<size_t>((max_by_network - num_protected) / with_members, 1);
        bool progress{false};
        bool done{false};
        for (NetworkEntry& n : networks) {
            if (n.count == 0) continue;
            const size_t before = candidates.size();
            ProtectTopK(
                candidates,
                [&n](const Candidate& a, const Candidate& b) {
                    if (n.is_local && a.is_loopback != b.is_loopback) return b.is_loopback;
                    if ((a.network == n.id) != (b.network == n.id)) return b.network == n.id;
                    return ByConnectedDescending(a, b);
                },
                per_network, [&n](const Candidate& c) { return n.Contains(c); });
            const size_t removed = before - candidates.size();
            // Possible when a loopback peer also matches another entry that has already removed
            // it, leaving this count too high.
            if (removed == 0) continue;
            num_protected += removed;
            if (num_protected >= max_by_network) {
                done = true;
                break;
            }
            n.count -= removed;
            progress = true;
        }
        if (done || !progress) break;
    }
    Assert(num_protected == initial_size - candidates.size());
    // No underflow: num_protected stays within a quarter of the list. This sort, youngest first,
    // is also the order SelectNodeToEvict depends on.
    ProtectTopK(candidates, ByConnectedDescending, total_protect - num_protected);
}

std::optional<int64_t> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates)
{
    std::erase_if(candidates, [](const Candidate& c) {
        return c.has_noban_permission || c.connection_type != ConnectionType::INBOUND;
    });
    ProtectTopK(candidates, ByKeyedNetGroup, 4);
    ProtectTopK(candidates, ByMinPingDescending, 8);
    ProtectTopK(candidates, ByRecentTx, 4);
    // Fewer than 8 block-relay-only peers may be left, so the tail can reach others; the test
    // keeps those from being protected here.
    ProtectTopK(candidates, ByRecentBlockRelayOnly, 8,
                [](const Candidate& c) { return !c.relays_txs && c.has_desirable_services; });
    ProtectTopK(candidates, ByRecentBlock, 4);
    ProtectEvictionCandidatesByRatio(candidates);
    // The ratio step leaves at least one peer of a non-empty list (1 / 2 is 0), so an empty list
    // means the earlier steps took them all.
    if (candidates.empty()) return std::nullopt;

    if (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.prefer_eviction; })) {
        std::erase_if(candidates, [](const Candidate& c) { return !c.prefer_eviction; });
    }

    // The youngest peer of the largest group; among equal groups, the one
    // whose youngest member connected last.
    std::map<uint64_t, std::vector<int64_t>> members;
    std::map<uint64_t, int64_t> group_time;
    uint64_t chosen_group{0};
    uint32_t chosen_count{0};
    int64_t chosen_time{0};
    for (const Candidate& c : candidates) {
        auto& group = members[c.keyed_net_group];
        group.push_back(c.id);
        // The list is still sorted youngest first, so a group's first member gives its youngest
        // time, and front() below its youngest id.
        if (group.size() == 1) group_time[c.keyed_net_group] = c.connected_time;
        const int64_t time = group_time[c.keyed_net_group];
        // Connection times 90 (A), 80 (B), 70 (B), 60 (A): B leads at 70 with two members, then A
        // draws level at 60 and wins because 90 > 80.
        if (group.size() > chosen_count || (group.size() == chosen_count && time > chosen_time)) {
            chosen_group = c.keyed_net_group;
            chosen_count = static_cast<uint32_t>(group.size());
            chosen_time = time;
        }
    }
    return members[chosen_group].front();
}
