// The address manager in deterministic mode against a plain reference: the
// reference keeps every entry in ordered maps and recomputes the rules step
// by step; after every operation the two must hold the same entries in the
// same table slots. The manager runs its full consistency check on every call.
#include <node/net/addrman.h>
#include <node/net/addrman_impl.h>
#include <node/net/netgroup.h>

#include <test/fixtures/address_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

namespace {

using namespace std::chrono_literals;

// One known address in the reference. A stored entry is either tried with new_slots empty, or not
// tried with at least one (bucket, position) pair in new_slots. Add, ClearNew and MakeTried keep
// this up by erasing an entry that loses its last slot.
struct RefEntry
{
    nid_type id{0};
    CAddress addr;
    CNetAddr source;
    NodeSeconds last_attempt{};
    NodeSeconds last_counted{};
    NodeSeconds last_success{};
    int tries{0};
    bool tried{false};
    std::set<std::pair<int, int>> new_slots;
};

/** The rules of the address manager written out plainly. */
class RefAddrMan
{
public:
    explicit RefAddrMan(const NetGroupManager& groups) : m_groups{groups} {}

    // Returns true only when the address gains a slot in the new table. real_result is what the
    // manager returned for the same call, so the manager has to run first. It is consulted only
    // for an address that already holds a slot and could get another.
    bool Add(const CAddress& a, const CNetAddr& source, std::chrono::seconds penalty, bool real_result)
    {
        if (!a.IsPubliclyRoutable()) return false;
        if (static_cast<const CNetAddr&>(a) == source) penalty = 0s;
        auto it = m_entries.find(a);
        bool created = false;
        if (it != m_entries.end()) {
            RefEntry& e = it->second;
            // An address seen within the last day is refreshed in steps of more than an hour, an
            // older one in steps of more than a day, with the penalty on top. Say the stored time
            // is T and the announced time T+2h, recent: with no penalty T < T+1h holds and the
            // time moves to T+2h, while with a penalty of 2h T < T-1h fails and it stays.
            const auto interval = Now() - a.m_time < 24h ? 1h : 24h;
            if (e.addr.m_time < a.m_time - interval - penalty) e.addr.m_time = std::max(NodeSeconds{}, a.m_time - penalty);
            e.addr.m_services = static_cast<NodeServices>(e.addr.m_services | a.m_services);
            // This runs after the refresh above, so a refresh without penalty makes both times
            // equal and ends here without a further slot. With a penalty the stored time stays
            // behind the announced one and the call goes on.
            if (a.m_time <= e.addr.m_time || e.tried || e.new_slots.size() == 8) return false;
            // The random draw for a further reference: the manager's outcome
            // is taken; a refused draw changes nothing more.
            if (!e.new_slots.empty() && !real_result) return false;
        } else {
            RefEntry e;
            e.id = m_next_id++;
            e.addr = a;
            e.addr.m_time = std::max(NodeSeconds{}, a.m_time - penalty);
            e.source = source;
            it = m_entries.emplace(a, e).first;
            created = true;
        }
        RefEntry& e = it->second;
        const AddrInfo info = Info(e);
        // The bucket comes from the announcing source and not from e.source, so the same address
        // heard from different sources can land in different buckets.
        const int bucket = NewBucket(info, m_key, source, m_groups);
        const std::pair slot{bucket, BucketPosition(info, m_key, true, bucket)};
        if (const auto occ = m_new.find(slot); occ != m_new.end()) {
            if (occ->second == CService{a}) return false;
            const RefEntry& other = m_entries.at(occ->second);
            // A healthy occupant gives way only if it has another slot left and the newcomer has
            // none. A terrible occupant gives way in either case.
            if (!Terrible(other)) {
                if (other.new_slots.size() < 2) {
                    // An entry that got no slot must not stay behind, or the entry count would
                    // include an address that is in neither table. Its id remains used up.
                    if (created) m_entries.erase(it);
                    return false;
                }
                if (!e.new_slots.empty()) return false;
            }
            // This may erase the occupant's whole entry. The reference e survives, because
            // std::map leaves other elements in place on erase and the occupant was checked above
            // to be a different address.
            ClearNew(slot);
        }
        e.new_slots.insert(slot);
        m_new[slot] = a;
        return true;
    }

    // Returns true only when the entry moves from new to tried. With test_before_evict an occupied
    // tried slot leaves the newcomer in the new table and queues its id. ResolveCollisions passes
    // false to carry the move out against the occupant.
    bool Good(const CService& s, NodeSeconds time, bool test_before_evict = true)
    {
        // Set before the lookup, so a success reported for an unknown address also allows
        // RecordAttempt to count failures again.
        m_last_good = time;
        const auto it = m_entries.find(s);
        if (it == m_entries.end()) return false;
        RefEntry& e = it->second;
        e.last_success = e.last_attempt = time;
        e.tries = 0;
        if (e.tried || e.new_slots.empty()) return false;
        const auto slot = TriedSlot(e);
        if (test_before_evict && m_tried.contains(slot)) {
            // At most ten ids wait at once. When the set is full the collision is forgotten,
            // though the entry keeps its new slots and its updated times.
            if (m_collisions.size() < 10) m_collisions.insert(e.id);
            return false;
        }
        MakeTried(e);
        return true;
    }

    void RecordAttempt(const CService& s, bool count_failure, NodeSeconds time)
    {
        const auto it = m_entries.find(s);
        if (it == m_entries.end()) return;
        it->second.last_attempt = time;
        // An entry's failures count once per success seen anywhere. After a failure counted at
        // second 100, another at 105 is ignored until some Good sets m_last_good above 100. The
        // comparison is strict, so a Good at exactly 100 does not reopen the count.
        if (count_failure && it->second.last_counted < m_last_good) {
            it->second.last_counted = time;
            ++it->second.tries;
        }
    }

    void RecordConnected(const CService& s, NodeSeconds time)
    {
        const auto it = m_entries.find(s);
        // The stored time moves only if it lags by more than twenty minutes: at 1200 seconds it
        // stays, at 1201 it becomes the connection time.
        if (it != m_entries.end() && time - it->second.addr.m_time > 1200s) it->second.addr.m_time = time;
    }

    void ResolveCollisions()
    {
        // The loop erases ids from m_collisions, so it walks a copy in ascending id order. An id
        // whose entry has been displaced meanwhile finds no entry and is simply dropped.
        const std::set<nid_type> ids = m_collisions;
        for (const nid_type id : ids) {
            RefEntry* n = ById(id);
            bool erase = true;
            if (n && n->addr.IsValid()) {
                const auto occ = m_tried.find(TriedSlot(*n));
                if (occ != m_tried.end()) {
                    const RefEntry& o = m_entries.at(occ->second);
                    const NodeSeconds t = Now();
                    // The occupant succeeded within four hours and has earned its place: erase
                    // stays true and the newcomer's id is dropped without a move.
                    if (t - o.last_success < 4h) {
                    } else if (t - o.last_attempt < 4h) {
                        // The occupant was tried within four hours but has no success in that
                        // time. It gets a minute for the attempt to finish: after 30 seconds the
                        // id stays pending, after 61 the newcomer takes the slot.
                        erase = t - o.last_attempt > 60s;
                        if (erase) Good(n->addr, t, false);
                    } else {
                        // Nobody has tested the occupant lately. The newcomer waits until its own
                        // last success is more than forty minutes old, so another Good on it in
                        // the meantime starts the wait again.
                        erase = t - n->last_success > 2400s;
                        if (erase) Good(n->addr, t, false);
                    }
                }
            }
            if (erase) m_collisions.erase(id);
        }
    }

    /** Addresses a sampling of `network` (all when none) may return. */
    std::set<CService> Eligible(std::optional<Network> network, bool filtered) const
    {
        std::set<CService> out;
        for (const auto& [s, e] : m_entries) {
            if (network && s.NetClassForGrouping() != *network) continue;
            if (filtered && Terrible(e)) continue;
            out.insert(s);
        }
        return out;
    }

    /** The slots in the form ListEntries reports them. */
    std::set<std::tuple<CService, int, int, int>> Slots(bool tried) const
    {
        std::set<std::tuple<CService, int, int, int>> out;
        for (const auto& [slot, s] : tried ? m_tried : m_new) {
            const RefEntry& e = m_entries.at(s);
            // The last field is the reference count. An address in three new slots yields three
            // tuples that each carry 3, while a tried one yields a single tuple with 1.
            out.emplace(s, slot.first, slot.second, tried ? 1 : static_cast<int>(e.new_slots.size()));
        }
        return out;
    }

    const std::map<CService, RefEntry>& Entries() const { return m_entries; }
    const std::set<nid_type>& Collisions() const { return m_collisions; }
    // Linear search, null when the entry has been erased. The pointer stays good until that entry
    // is erased, also while others are added.
    RefEntry* ById(nid_type id)
    {
        for (auto& [s, e] : m_entries) {
            if (e.id == id) return &e;
        }
        return nullptr;
    }
    std::pair<int, int> TriedSlot(const RefEntry& e) const
    {
        const AddrInfo info = Info(e);
        // The bucket has to be known first, since it is an input to the position within the
        // bucket.
        const int bucket = TriedBucket(info, m_key, m_groups);
        return {bucket, BucketPosition(info, m_key, false, bucket)};
    }
    const std::map<std::pair<int, int>, CService>& Tried() const { return m_tried; }

private:
    static NodeSeconds Now() { return NodeSeconds{std::chrono::seconds{GetTimeSeconds()}}; }

    static AddrInfo Info(const RefEntry& e) { return AddrInfo{e.addr, e.source}; }

    static bool Terrible(const RefEntry& e)
    {
        const NodeSeconds now = Now();
        // This test comes first and overrides the others: an address attempted within the last
        // minute is not judged yet, however old it is or however often it failed.
        if (now - e.last_attempt <= 60s) return false;
        // The limits are a time more than ten minutes ahead, an age above thirty days, three
        // failures without any success, or ten failures with the last success over seven days ago.
        return e.addr.m_time > now + 600s || now - e.addr.m_time > 2592000s ||
               (e.last_success == NodeSeconds{} && e.tries >= 3) ||
               (now - e.last_success > 604800s && e.tries >= 10);
    }

    // Empties one new slot and does nothing if it is free already. An entry whose last slot goes
    // is erased with it, so callers must not hold a reference to that entry afterwards.
    void ClearNew(const std::pair<int, int>& slot)
    {
        const auto occ = m_new.find(slot);
        if (occ == m_new.end()) return;
        // A copy, because the map node that holds the address is erased on the next line while the
        // address is still needed.
        const CService s = occ->second;
        m_new.erase(occ);
        RefEntry& e = m_entries.at(s);
        e.new_slots.erase(slot);
        if (e.new_slots.empty()) m_entries.erase(s);
    }

    void MakeTried(RefEntry& e)
    {
        // e has to leave the new table before an evicted occupant is put back. If e still held the
        // occupant's target slot as its only one, ClearNew would erase e while it is in use here.
        for (const auto& slot : e.new_slots) m_new.erase(slot);
        e.new_slots.clear();
        const auto slot = TriedSlot(e);
        if (const auto occ = m_tried.find(slot); occ != m_tried.end()) {
            RefEntry& o = m_entries.at(occ->second);
            o.tried = false;
            const AddrInfo info = Info(o);
            // The evicted entry returns to the bucket of its own stored source. Whoever holds that
            // slot is cleared without a look at its quality, and the evicted entry keeps its times
            // and tries.
            const int bucket = NewBucket(info, m_key, o.source, m_groups);
            const std::pair back{bucket, BucketPosition(info, m_key, true, bucket)};
            ClearNew(back);
            o.new_slots.insert(back);
            m_new[back] = o.addr;
        }
        m_tried[slot] = e.addr;
        e.tried = true;
    }

    const NetGroupManager& m_groups;
    // The fixed key of the deterministic mode. Both sides must hash with the same key, or the
    // slots could not be compared.
    const uint256 m_key{AddrManImpl::DeterministicKey()};
    // Ids only grow and are not reused, so a stale id in m_collisions cannot come to mean a
    // different entry.
    nid_type m_next_id{0};
    std::map<CService, RefEntry> m_entries;
    std::map<std::pair<int, int>, CService> m_new;
    std::map<std::pair<int, int>, CService> m_tried;
    std::set<nid_type> m_collisions;
    // Later than the zero start value of last_counted, so the first failure of an entry counts
    // even before any Good.
    NodeSeconds m_last_good{1s};
};

class AddrManModelTest : public ::testing::TestWithParam<uint32_t>
{
protected:
    void TearDown() override { SetMockTime(0s); }
};

// The assertions return only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. An
// address that only the manager holds makes at() throw, and one that only the reference holds
// shows up in the comparison of the slot sets.
void ExpectSame(const AddrMan& addrman, const RefAddrMan& ref)
{
    for (const bool tried : {false, true}) {
        std::set<std::tuple<CService, int, int, int>> real;
        for (const auto& [info, slot] : addrman.ListEntries(tried)) {
            ASSERT_EQ(slot.tried, tried);
            real.emplace(info, slot.bucket, slot.position, slot.refs);
            const RefEntry& e = ref.Entries().at(info);
            ASSERT_EQ(info.m_time, e.addr.m_time) << info.FormatAddressPort();
            ASSERT_EQ(info.m_services, e.addr.m_services);
            ASSERT_EQ(info.nLastAttempt, e.last_attempt);
            ASSERT_EQ(info.nLastSuccess, e.last_success);
            ASSERT_EQ(info.nTries, e.tries);
            ASSERT_EQ(info.fInTried, e.tried);
        }
        ASSERT_EQ(real, ref.Slots(tried));
    }
    ASSERT_EQ(addrman.Count(), ref.Entries().size());
    size_t n_new = 0;
    for (const auto& [s, e] : ref.Entries()) n_new += e.tried ? 0 : 1;
    ASSERT_EQ(addrman.Count(std::nullopt, true), n_new);
    // The pool has only IPv4 and IPv6 addresses, so these two counts must add up to all entries.
    ASSERT_EQ(addrman.Count(NET_IPV4) + addrman.Count(NET_IPV6), ref.Entries().size());
}

TEST_P(AddrManModelTest, MatchesReference)
{
    std::mt19937 rng{GetParam()};
    const NetGroupManager groups{{}, {}};
    AddrMan addrman{groups, /*deterministic=*/true, /*consistency_check_ratio=*/1};
    RefAddrMan ref{groups};

    // Few groups, so that slots and tried places collide often.
    std::vector<CService> pool;
    for (int i = 0; i < 160; ++i) {
        pool.emplace_back(test_addr::IPv4(250, 10, uint8_t(i / 7), uint8_t(i * 37)), uint16_t(8000 + i % 3));
    }
    // The digit repeats after sixteen, so i = 0 and i = 16 share an address and differ only in
    // port (9000 and 9016), which must count as two entries.
    for (int i = 0; i < 20; ++i) {
        pool.emplace_back(test_addr::IPv6("2a0104f80000000000000000000000" + std::string{"0123456789abcdef"[i % 16]} + "1"),
                          uint16_t(9000 + i));
    }
    const std::vector<CNetAddr> sources{test_addr::IPv4(250, 10, 0, 0), test_addr::IPv4(251, 7, 1, 1),
                                        test_addr::IPv4(249, 10, 3, 37)};

    int64_t now = 1700000000;
    SetMockTime(std::chrono::seconds{now});
    // The container must not be empty, as the index is taken modulo its size.
    const auto pick = [&](auto& v) -> const auto& { return v[rng() % v.size()]; };
    int moved_to_tried = 0, collisions_seen = 0;
    for (int step = 0; step < 900; ++step) {
        // About one step in eight jumps by up to three days and the rest stay under ten minutes.
        // The short steps reach the windows of a minute and of hours, the jumps reach the limits
        // of seven and thirty days. Time never runs backwards.
        now += rng() % 8 == 0 ? int64_t(rng() % (3 * 86400)) : int64_t(rng() % 600);
        SetMockTime(std::chrono::seconds{now});
        const NodeSeconds t{std::chrono::seconds{now}};
        const CService& s = pick(pool);
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
            // Times run from five minutes ahead, within the tolerated ten, to almost forty days
            // back, so some addresses are terrible on arrival.
            CAddress a{s, static_cast<NodeServices>(1u << (rng() % 4)),
                       NodeSeconds{std::chrono::seconds{now - int64_t(rng() % (40 * 86400)) + 300}}};
            const CNetAddr& source = rng() % 10 == 0 ? static_cast<const CNetAddr&>(s) : pick(sources);
            const auto penalty = std::chrono::seconds{rng() % 2 ? 7200 : 0};
            const bool got = addrman.Add({a}, source, penalty);
            // For an address that already has a slot, a false from the manager passes as a refused
            // draw. A true still has to get through the remaining rules of the reference.
            ASSERT_EQ(got, ref.Add(a, source, penalty, got)) << "step " << step;
            break;
        }
        case 3:
        case 9: {
            // Mostly an address in the new table, so that the tried table fills.
            CService good = s;
            std::vector<CService> fresh;
            for (const auto& [sv, e] : ref.Entries()) {
                if (!e.tried) fresh.push_back(sv);
            }
            if (!fresh.empty() && rng() % 4 != 0) good = pick(fresh);
            const bool got = addrman.Good(good, t);
            ASSERT_EQ(got, ref.Good(good, t));
            moved_to_tried += got;
            break;
        }
        case 4: {
            const bool fail = rng() % 2;
            addrman.RecordAttempt(s, fail, t);
            ref.RecordAttempt(s, fail, t);
            break;
        }
        case 5:
            addrman.ResolveCollisions();
            ref.ResolveCollisions();
            break;
        case 6: {
            const auto [picked, attempt] = addrman.PickCollisionToTest();
            // With collisions pending the manager may still return the empty address, and that is
            // accepted. With none pending it must do so.
            if (ref.Collisions().empty()) {
                ASSERT_EQ(picked, CAddress{});
            } else if (picked != CAddress{}) {
                // The occupant of the tried slot of one pending collision.
                bool found = false;
                for (const nid_type id : ref.Collisions()) {
                    RefEntry* n = ref.ById(id);
                    if (!n) continue;
                    const auto occ = ref.Tried().find(ref.TriedSlot(*n));
                    found |= occ != ref.Tried().end() && occ->second == picked;
                }
                ASSERT_TRUE(found);
                ASSERT_EQ(attempt, ref.Entries().at(picked).last_attempt);
            }
            break;
        }
        case 7: {
            const bool new_only = rng() % 2;
            const std::unordered_set<Network> nets = rng() % 2 ? std::unordered_set<Network>{} : std::unordered_set{NET_IPV6};
            const auto [picked, attempt] = addrman.Select(new_only, nets);
            bool any = false;
            for (const auto& [sv, e] : ref.Entries()) {
                any |= (!new_only || !e.tried) && (nets.empty() || sv.IsIPv6());
            }
            if (!any) {
                ASSERT_EQ(picked, CAddress{});
                ASSERT_EQ(attempt, NodeSeconds{});
            } else {
                // The choice is random, so only its properties are checked. If candidates exist
                // and the manager returns the empty address, at() throws and the test fails.
                const RefEntry& e = ref.Entries().at(picked);
                ASSERT_TRUE(!new_only || !e.tried);
                ASSERT_TRUE(nets.empty() || picked.IsIPv6());
                ASSERT_EQ(attempt, e.last_attempt);
            }
            break;
        }
        case 8: {
            const size_t max_n = rng() % 3 == 0 ? 0 : rng() % 50;
            const size_t max_pct = rng() % 3 == 0 ? 0 : rng() % 120;
            const std::optional<Network> net = rng() % 2 ? std::nullopt : std::optional{NET_IPV4};
            const bool filtered = rng() % 2;
            const std::vector<CAddress> got = addrman.GetAddr(max_n, max_pct, net, filtered);
            size_t wanted = ref.Entries().size();
            // The percentage is capped at 100 and applies to all entries, not only the eligible
            // ones. With 150 entries, 23 percent gives 34 after rounding down, a max_n of 20
            // lowers that to 20, and 12 eligible entries would lower it to 12. Zero means no limit
            // for either value.
            if (max_pct) wanted = std::min<size_t>(max_pct, 100) * wanted / 100;
            if (max_n) wanted = std::min(wanted, max_n);
            const std::set<CService> eligible = ref.Eligible(net, filtered);
            ASSERT_EQ(got.size(), std::min(wanted, eligible.size()));
            std::set<CService> distinct;
            for (const CAddress& a : got) {
                ASSERT_TRUE(eligible.contains(a));
                ASSERT_EQ(a.m_time, ref.Entries().at(a).addr.m_time);
                distinct.insert(a);
            }
            ASSERT_EQ(distinct.size(), got.size());
            break;
        }
        }
        if (rng() % 16 == 0) {
            addrman.RecordConnected(s, t);
            ref.RecordConnected(s, t);
        }
        // Counts the steps that end with a collision pending, not the collisions themselves.
        collisions_seen += !ref.Collisions().empty();
        // The full comparison walks both tables; every few steps suffices, as
        // the manager checks itself on every call.
        if (step % 4 == 0) {
            ASSERT_NO_FATAL_FAILURE(ExpectSame(addrman, ref)) << "step " << step;
        }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSame(addrman, ref));
    // The run reached the interesting states.
    EXPECT_GT(moved_to_tried, 10) << ref.Entries().size();
    EXPECT_GT(collisions_seen, 0) << moved_to_tried << " " << ref.Entries().size();
}

INSTANTIATE_TEST_SUITE_P(Seeds, AddrManModelTest, ::testing::Values(1u, 2u, 3u, 4u));

} // namespace
