// The eviction choice against a reference that protects by picking the k
// greatest candidates under explicit keys instead of sorting the list.
#include <node/net/eviction.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <tuple>

namespace {

using Candidate = NodeEvictionCandidate;
using Key = std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>;
using KeyFn = std::function<Key(const Candidate&)>;

/** Removes those of the k greatest (by key) that pass the test. */
void RefProtect(std::vector<Candidate>& list, const KeyFn& key, size_t k,
                const std::function<bool(const Candidate&)>& test = [](const Candidate&) { return true; })
{
    // Positions are sorted instead of the list itself, so the kept candidates stay in their old
    // order and a later step can't depend on how an earlier one sorted.
    std::vector<size_t> idx(list.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return key(list[a]) > key(list[b]); });
    std::vector<bool> drop(list.size(), false);
    // The test is applied after the k greatest are picked, so a candidate that fails it still uses
    // up a slot. With k = 8 and three of the top eight failing, five are removed and the ninth
    // isn't looked at.
    for (size_t i = 0; i < std::min(k, idx.size()); ++i) drop[idx[i]] = test(list[idx[i]]);
    std::vector<Candidate> kept;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!drop[i]) kept.push_back(list[i]);
    }
    list = kept;
}

// In these keys a greater tuple means stronger protection, so values where less is better (ping,
// connect time) are negated. The id breaks ties and makes the order total as long as ids differ.
Key Group(const Candidate& c) { return {int64_t(c.keyed_net_group), c.id, 0, 0, 0}; }
Key Ping(const Candidate& c) { return {-c.min_ping_time, c.id, 0, 0, 0}; }
Key Uptime(const Candidate& c) { return {-c.connected_time, c.id, 0, 0, 0}; }
// Booleans compare as 0 and 1: among equal transaction times, a peer that relays transactions
// beats one that doesn't, then one without a bloom filter wins, then the longer connected.
Key RecentTx(const Candidate& c) { return {c.last_tx_time, c.relays_txs, !c.has_bloom_filter, -c.connected_time, c.id}; }
Key RecentBlock(const Candidate& c) { return {c.last_block_time, c.has_desirable_services, -c.connected_time, c.id, 0}; }
Key BlockRelayOnly(const Candidate& c)
{
    // Peers that don't relay transactions sort first. If there are fewer than eight, relaying
    // peers fill the rest of the top eight, and the test passed along with this key in Reference
    // keeps those in the list.
    return {!c.relays_txs, c.last_block_time, c.has_desirable_services, -c.connected_time, c.id};
}

std::optional<int64_t> Reference(std::vector<Candidate> list)
{
    // These leave before any counting, so they neither take a protected slot nor enlarge n below.
    std::erase_if(list, [](const Candidate& c) { return c.has_noban_permission || c.connection_type != ConnectionType::INBOUND; });
    // The order of the steps matters, because each one chooses from what the earlier ones left. A
    // peer protected by group therefore doesn't use up a ping slot.
    RefProtect(list, Group, 4);
    RefProtect(list, Ping, 8);
    RefProtect(list, RecentTx, 4);
    RefProtect(list, BlockRelayOnly, 8, [](const Candidate& c) { return !c.relays_txs && c.has_desirable_services; });
    RefProtect(list, RecentBlock, 4);

    // Disadvantaged networks, fewest members first.
    const size_t n = list.size();
    // n is counted after the fixed steps. Up to a quarter goes to the networks and a half is
    // protected in total, so n = 20 gives a limit of 5 and 10 protected.
    const size_t limit = n / 4;
    struct Net { Network id; bool local; size_t count; };
    // NET_MAX only fills the id of the loopback entry, which is matched by is_loopback instead.
    // The listing order matters too: the stable sort keeps it between networks with equal counts.
    std::vector<Net> nets{{NET_CJDNS, false, 0}, {NET_I2P, false, 0}, {NET_MAX, true, 0}, {NET_ONION, false, 0}};
    const auto member = [](const Net& net, const Candidate& c) { return net.local ? c.is_loopback : c.network == net.id; };
    for (Net& net : nets) net.count = std::count_if(list.begin(), list.end(), [&](const Candidate& c) { return member(net, c); });
    std::stable_sort(nets.begin(), nets.end(), [](const Net& a, const Net& b) { return a.count < b.count; });
    size_t done = 0;
    bool stop = false;
    while (!stop && done < limit) {
        size_t active = 0;
        for (const Net& net : nets) active += net.count > 0;
        if (active == 0) break;
        // For 2 onion and 8 loopback peers with limit 5, the first round gives each network 5 / 2
        // = 2 slots. The second has only loopback active and gives it (5 - 4) / 1 = 1, so 2 onion
        // and 3 loopback are protected. The minimum of 1 keeps a round from giving nothing when
        // networks outnumber the slots left.
        const size_t each = std::max<size_t>((limit - done) / active, 1);
        bool progress = false;
        for (Net& net : nets) {
            if (net.count == 0) continue;
            const size_t before = list.size();
            RefProtect(list, [&](const Candidate& c) -> Key {
                return {net.local ? c.is_loopback : 0, c.network == net.id, -c.connected_time, c.id, 0};
            }, each, [&](const Candidate& c) { return member(net, c); });
            const size_t removed = before - list.size();
            if (removed == 0) continue;
            done += removed;
            if (done >= limit) {
                stop = true;
                break;
            }
            net.count -= removed;
            progress = true;
        }
        // A loopback peer may also belong to one of the other networks, so its removal under one
        // entry leaves the other entry's count too high. Such a count never reaches zero, and
        // without this exit the loop would not end.
        if (!progress) break;
    }
    // Slots the networks didn't use pass to uptime. The subtraction can't wrap, since done stays
    // within limit, which is at most n / 2.
    RefProtect(list, Uptime, n / 2 - done);
    if (list.empty()) return std::nullopt;
    // This looks only at unprotected candidates: a peer marked prefer_eviction that was protected
    // above has no effect here.
    if (std::any_of(list.begin(), list.end(), [](const Candidate& c) { return c.prefer_eviction; })) {
        std::erase_if(list, [](const Candidate& c) { return !c.prefer_eviction; });
    }
    // Largest group, then the group whose youngest member is youngest; its
    // youngest member.
    std::map<uint64_t, std::pair<size_t, const Candidate*>> groups;
    // The map keeps pointers into list, so list must not change from here on. A new entry starts
    // as a zero count and a null pointer, which the first member replaces.
    for (const Candidate& c : list) {
        auto& [count, youngest] = groups[c.keyed_net_group];
        ++count;
        if (!youngest || c.connected_time > youngest->connected_time) youngest = &c;
    }
    const auto best = std::max_element(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return std::pair{a.second.first, a.second.second->connected_time} < std::pair{b.second.first, b.second.second->connected_time};
    });
    return best->second.second->id;
}

// Connect times are distinct and shuffled, so they don't follow the ids and leave no tie in the
// final choice. The other values come from small ranges, so ties are frequent and the later parts
// of the keys get exercised.
std::vector<Candidate> RandomCandidates(std::mt19937& rng, size_t n)
{
    const Network nets[] = {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    std::vector<int64_t> times(n);
    for (size_t i = 0; i < n; ++i) times[i] = int64_t(i) * 7 + 1000;
    std::shuffle(times.begin(), times.end(), rng);
    std::vector<Candidate> out;
    for (size_t i = 0; i < n; ++i) {
        Candidate c;
        c.id = int64_t(i);
        c.connected_time = times[i];
        c.min_ping_time = rng() % 3 == 0 ? std::numeric_limits<int64_t>::max() : int64_t(rng() % 50);
        c.last_block_time = rng() % 2 ? 0 : int64_t(rng() % 20);
        c.last_tx_time = rng() % 2 ? 0 : int64_t(rng() % 20);
        c.has_desirable_services = rng() % 2;
        c.relays_txs = rng() % 3 != 0;
        c.has_bloom_filter = rng() % 5 == 0;
        c.keyed_net_group = rng() % 6;
        c.prefer_eviction = rng() % 10 == 0;
        c.is_loopback = rng() % 6 == 0;
        c.network = nets[rng() % 5];
        c.has_noban_permission = rng() % 12 == 0;
        c.connection_type = rng() % 8 == 0 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::INBOUND;
        out.push_back(c);
    }
    return out;
}

TEST(EvictionTest, MatchesReferenceOnRandomSets)
{
    std::mt19937 rng{42};
    int evicted = 0;
    for (int round = 0; round < 3000; ++round) {
        // Sizes run from 0 to 79, which includes empty sets and sets small enough to be protected
        // entirely. Reference must run before the move empties the vector.
        std::vector<Candidate> candidates = RandomCandidates(rng, rng() % 80);
        const auto expected = Reference(candidates);
        ASSERT_EQ(SelectNodeToEvict(std::move(candidates)), expected) << "round " << round;
        evicted += expected.has_value();
    }
    // Without this the test could pass on sets where both sides merely agree that nobody is
    // evicted.
    EXPECT_GT(evicted, 1000);
}

Candidate Inbound(int64_t id, int64_t connected, uint64_t group)
{
    Candidate c;
    c.id = id;
    c.connected_time = connected;
    c.keyed_net_group = group;
    c.relays_txs = true;
    c.network = NET_IPV4;
    return c;
}

TEST(EvictionTest, FixedCases)
{
    // Three candidates: all protected by group.
    EXPECT_FALSE(SelectNodeToEvict({Inbound(1, 10, 1), Inbound(2, 20, 2), Inbound(3, 30, 3)}));

    // 100 peers of one group: 20 protected by the first steps, then 40 by
    // uptime of the 80 left; the youngest of the rest goes.
    std::vector<Candidate> same_group;
    // Group ties fall to the id and protect 96 to 99, ping protects 88 to 95, transactions 9, 19,
    // 29 and 39, blocks 6, 13, 20 and 27. The relay-only step finds nobody, and uptime then takes
    // the oldest 40, which leaves 87 as the youngest.
    for (int i = 0; i < 100; ++i) {
        Candidate c = Inbound(i, 1000 + i, 7);
        c.min_ping_time = 500 - i;
        c.last_tx_time = i % 10;
        c.last_block_time = i % 7;
        same_group.push_back(c);
    }
    const auto expected = Reference(same_group);
    ASSERT_TRUE(expected);
    std::vector<Candidate> copy = same_group;
    EXPECT_EQ(SelectNodeToEvict(std::move(copy)), expected);

    // 20 left for the ratio step, 2 onion and 8 loopback: 5 by network, 5 by uptime.
    std::vector<Candidate> twenty;
    for (int i = 0; i < 20; ++i) {
        Candidate c = Inbound(i, 100 + i, uint64_t(i));
        c.network = i < 2 ? NET_ONION : NET_IPV4;
        c.is_loopback = i >= 2 && i < 10;
        twenty.push_back(c);
    }
    // The ratio step is called directly, without the fixed protections before it. It removes the
    // protected candidates from the vector, so what remains are those still open to eviction.
    ProtectEvictionCandidatesByRatio(twenty);
    ASSERT_EQ(twenty.size(), 10u);
    std::vector<int64_t> left;
    for (const Candidate& c : twenty) left.push_back(c.id);
    std::sort(left.begin(), left.end());
    // Protected: both onion (0, 1), the three oldest loopback (2, 3, 4), and
    // the five longest-connected of the rest (5, ..., 9).
    EXPECT_EQ(left, (std::vector<int64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

} // namespace
