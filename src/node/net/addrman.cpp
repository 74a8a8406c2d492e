/*
 * Keeps the network addresses a node has heard of in two bucketed tables, new for those merely
 * announced and tried for those that have connected. An address enters new through AddSingle,
 * moves to tried through GoodLocked and MakeTried, and falls back to new when another address
 * displaces it. Both tables hold ids into m_info, while m_random, m_id_by_service and the counters
 * repeat parts of that state and must change together with it. A keyed hash fixes where an address
 * may sit. AddrMan is the locked front: its calls run under the mutex between two optional
 * consistency checks.
 */
#include <node/net/addrman.h>
#include <node/net/addrman_impl.h>

#include <consensus/serialize/hash.h>
#include <node/net/netgroup.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/logging/timer.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace std::chrono_literals;

// Caps how far one network group can spread in tried: its addresses reach at most 8 buckets,
// however many there are.
constexpr int ADDRMAN_TRIED_BUCKETS_PER_GROUP{8};
// Caps the share of new that one source group can fill: whatever it announces lands in at most 64
// buckets.
constexpr int ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP{64};
// Collisions waiting for a test. When 10 are queued a further candidate is not remembered, but it
// stays in new and can collide again later.
constexpr size_t ADDRMAN_SET_TRIED_COLLISION_SIZE{10};
constexpr auto ADDRMAN_HORIZON{30 * 24h};
constexpr auto ADDRMAN_FUTURE_LIMIT{10min};
constexpr int32_t ADDRMAN_RETRIES{3};
constexpr int32_t ADDRMAN_MAX_FAILURES{10};
constexpr auto ADDRMAN_MIN_FAIL{7 * 24h};
constexpr auto ADDRMAN_ATTEMPT_GRACE{1min};
constexpr auto ADDRMAN_RECENT_ATTEMPT{10min};
// Measures how fresh a success or an attempt of a tried occupant must be to settle a collision in
// ResolveCollisions.
constexpr auto ADDRMAN_REPLACEMENT{4h};
// How long after its own last success a candidate waits for a test of the occupant before it takes
// the slot untested.
constexpr auto ADDRMAN_TEST_WINDOW{40min};
constexpr auto ADDRMAN_CONNECTED_REFRESH{20min};

// Reads the first eight digest bytes as a little-endian number, independent of the host's byte
// order. Bytes 01 02 followed by six zeros give 0x0201, which is 513.
uint64_t Cheap(const uint256& digest)
{
    uint64_t out{0};
    for (int i = 7; i >= 0; --i) {
        out = (out << 8) | digest.data()[i];
    }
    return out;
}

} // namespace

// The first hash turns the address into a number from 0 to 7, the second mixes that number with
// the network group. Addresses of one group therefore share at most 8 buckets. The result depends
// on nothing but key, address and group mapping, so a slot can be recomputed instead of stored.
int TriedBucket(const AddrInfo& info, const uint256& key, const NetGroupManager& netgroupman)
{
    const uint64_t hash1 = Cheap((HashWriter{} << key << info.KeyBytes()).GetHash());
    const uint64_t hash2 = Cheap(
        (HashWriter{} << key << netgroupman.NetGroupOf(info) << uint64_t{hash1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP})
            .GetHash());
    return static_cast<int>(hash2 % ADDRMAN_TRIED_BUCKET_COUNT);
}

// Two addresses of the same group announced by the same source group get the same bucket. The same
// address announced from another source group can get a different one, which is how an entry comes
// to hold several references.
int NewBucket(const AddrInfo& info, const uint256& key, const CNetAddr& source, const NetGroupManager& netgroupman)
{
    const std::vector<unsigned char> source_group = netgroupman.NetGroupOf(source);
    const uint64_t hash1 = Cheap((HashWriter{} << key << netgroupman.NetGroupOf(info) << source_group).GetHash());
    const uint64_t hash2 = Cheap(
        (HashWriter{} << key << source_group << uint64_t{hash1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP}).GetHash());
    return static_cast<int>(hash2 % ADDRMAN_NEW_BUCKET_COUNT);
}

// An address has exactly one possible slot in a given bucket, with no probing for a free
// neighbour, so a taken slot means that one of the two has to give way. Table and bucket are part
// of the hash, so the position in one bucket says nothing about the position in another.
int BucketPosition(const AddrInfo& info, const uint256& key, bool in_new, int bucket)
{
    const uint8_t table = in_new ? 'N' : 'K';
    const uint64_t hash =
        Cheap((HashWriter{} << key << table << int32_t{bucket} << info.KeyBytes()).GetHash());
    return static_cast<int>(hash % ADDRMAN_BUCKET_SIZE);
}

// Tells whether an entry in new may be overwritten and whether GetAddr leaves it out when
// filtering. The grace test has to come first, as the later tests would otherwise condemn an entry
// whose connection attempt is still running.
bool IsTerrible(const AddrInfo& info, NodeSeconds now)
{
    // Never judge an entry right after trying it.
    if (now - info.nLastAttempt <= ADDRMAN_ATTEMPT_GRACE) return false;
    if (info.m_time > now + ADDRMAN_FUTURE_LIMIT) return true;
    if (now - info.m_time > ADDRMAN_HORIZON) return true;
    // An entry that has never connected is given up after 3 counted failures. One that has
    // connected before needs 10, and its last success must also lie more than 7 days back.
    if (info.nLastSuccess == NodeSeconds{} && info.nTries >= ADDRMAN_RETRIES) return true;
    if (now - info.nLastSuccess > ADDRMAN_MIN_FAIL && info.nTries >= ADDRMAN_MAX_FAILURES) return true;
    return false;
}

// Each counted failure multiplies the chance by 0.66, up to 8 of them, so it does not sink below
// about 0.036 through failures alone. Two failures and an attempt five minutes ago give 0.4356 *
// 0.01, about 0.0044.
double SelectionChance(const AddrInfo& info, NodeSeconds now)
{
    double chance = 1.0;
    // Entries just tried are tried again only rarely.
    if (now - info.nLastAttempt < ADDRMAN_RECENT_ATTEMPT) chance *= 0.01;
    return chance * std::pow(0.66, std::min(info.nTries, 8));
}

size_t AddrManImpl::ServiceHash::operator()(const CService& service) const noexcept
{
    // The key bytes tell the networks apart well enough for a hash; equality
    // of the map still compares network, bytes and port.
    return keys(service.KeyBytes());
}

// A fixed key makes the bucket layout repeatable between runs. Its two set bytes keep it from
// being null, which CheckAddrman reports as an error.
uint256 AddrManImpl::DeterministicKey()
{
    uint256 key;
    key.data()[0] = 0x5a;
    key.data()[31] = 0xa5;
    return key;
}

AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_rng{deterministic},
      m_id_by_service{0, ServiceHash{[] {
                          const ServiceHasher salts;
                          return SaltedSipKeys{salts.K0(), salts.K1()};
                      }()}},
      m_consistency_check_ratio{consistency_check_ratio}, m_netgroupman{netgroupman}
{
    if (deterministic) {
        m_key = DeterministicKey();
    } else {
        m_rng.FillBytes(std::span<unsigned char>{m_key.data(), m_key.size()});
    }
    // -1 marks a free slot, and every scan of the tables relies on it, so both must be filled
    // before the first lookup.
    for (auto& bucket : m_new_table) bucket.fill(-1);
    for (auto& bucket : m_tried_table) bucket.fill(-1);
}

// Empties tables, indexes and counters in one go. m_key, m_next_id and m_last_good are left as
// they are, so ids handed out later do not repeat earlier ones.
void AddrManImpl::Clear()
{
    m_info.clear();
    m_id_by_service.clear();
    m_random.clear();
    m_counts_by_network.clear();
    m_tried_collisions.clear();
    for (auto& bucket : m_new_table) bucket.fill(-1);
    for (auto& bucket : m_tried_table) bucket.fill(-1);
    m_new = m_tried = 0;
}

// One lookup for both forms: `Self` is AddrManImpl or const AddrManImpl.
template <typename Self>
auto* AddrManImpl::FindEntry(Self& self, const CService& addr, nid_type* id_out)
{
    const auto it = self.m_id_by_service.find(addr);
    // The null pointer is spelled with the type of the map's value so that both return statements
    // deduce the same type, const or not. id_out is left unwritten for an unknown service.
    if (it == self.m_id_by_service.end()) return decltype(&self.m_info.begin()->second){nullptr};
    if (id_out) *id_out = it->second;
    const auto it_info = self.m_info.find(it->second);
    return it_info == self.m_info.end() ? nullptr : &it_info->second;
}

AddrInfo* AddrManImpl::Find(const CService& addr, nid_type* id_out) { return FindEntry(*this, addr, id_out); }

const AddrInfo* AddrManImpl::Find(const CService& addr, nid_type* id_out) const
{
    return FindEntry(*this, addr, id_out);
}

// The address must not be known yet, or its index entry would be redirected and the old entry
// orphaned. The new entry already counts as new but holds no slot, so the caller must place it or
// call Delete; CheckAddrman reports an entry without references as -4.
AddrInfo& AddrManImpl::Create(const CAddress& addr, const CNetAddr& source, nid_type& id_out)
{
    const nid_type id = m_next_id++;
    AddrInfo& info = m_info.try_emplace(id, addr, source).first->second;
    m_id_by_service[addr] = id;
    // The size before the push is the index the id is about to get.
    info.nRndPos = static_cast<int32_t>(m_random.size());
    m_random.push_back(id);
    ++m_new;
    ++CountsOf(info).n_new;
    id_out = id;
    return info;
}

// Removes an entry that is in neither table. With m_random holding 5, 7, 9, deleting 5 swaps it to
// the end, giving 9, 7, 5, and then pops it, so no other positions shift.
void AddrManImpl::Delete(nid_type id)
{
    Assert(m_info.contains(id));
    AddrInfo& info = m_info[id];
    Assert(!info.fInTried);
    Assert(info.nRefCount == 0);
    // The swap looks up both ids in m_info and the two index updates below read `info`, so the
    // entry itself has to be erased after them.
    SwapRandom(info.nRndPos, m_random.size() - 1);
    --CountsOf(info).n_new;
    m_random.pop_back();
    m_id_by_service.erase(info);
    m_info.erase(id);
    --m_new;
}

// Keeps the rule that m_random[info.nRndPos] is the entry's own id by updating both back
// references along with the two slots.
void AddrManImpl::SwapRandom(size_t pos1, size_t pos2)
{
    if (pos1 == pos2) return;
    Assert(pos1 < m_random.size() && pos2 < m_random.size());
    const nid_type id1 = m_random[pos1];
    const nid_type id2 = m_random[pos2];
    const auto it_1 = m_info.find(id1);
    const auto it_2 = m_info.find(id2);
    Assert(it_1 != m_info.end());
    Assert(it_2 != m_info.end());
    it_1->second.nRndPos = static_cast<int32_t>(pos2);
    it_2->second.nRndPos = static_cast<int32_t>(pos1);
    m_random[pos1] = id2;
    m_random[pos2] = id1;
}

// Frees one slot of new and deletes the entry when that was its last reference. References to the
// occupant's AddrInfo must not be used afterwards. An empty slot is left as it is.
void AddrManImpl::ClearNew(int bucket, int position)
{
    const nid_type id = m_new_table[bucket][position];
    if (id == -1) return;
    Assert(m_info.contains(id));
    AddrInfo& info = m_info[id];
    Assert(info.nRefCount > 0);
    --info.nRefCount;
    m_new_table[bucket][position] = -1;
    // Logged before the possible Delete, after which `info` no longer exists.
    LogAtDebug(KzLog::ADDRMAN, "Removed %s from new[%i][%i]\n", info.FormatAddressPort(), bucket, position);
    if (info.nRefCount == 0) Delete(id);
}

std::string AddrManImpl::AsSuffix(const CNetAddr& addr) const
{
    // An AS number of 0 means that there is no mapping, and the log line then gets no suffix.
    const uint32_t asn = m_netgroupman.MappedASNumber(addr);
    return asn == 0 ? std::string{} : tinyformat::FormatToString(" mapped to AS%i", asn);
}

// Moves an entry from new to tried; it must hold at least one reference in new. Any occupant of
// the tried slot is pushed back to new, where it may in turn displace an entry for good. From 100
// new and 20 tried, a move with an eviction ends at 100 and 20 again, or at 99 and 20 if the slot
// in new held another entry's last reference.
void AddrManImpl::MakeTried(AddrInfo& info, nid_type id)
{
    // The usual single reference sits in the bucket of the entry's own source.
    const int start = NewBucket(info, m_key, info.addrSource, m_netgroupman);
    // An entry stores how many references it has but not where they are. Since each bucket offers
    // it one position, a single look per bucket is enough, and the scan stops once the count
    // reaches zero.
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT && info.nRefCount > 0; ++n) {
        const int bucket = (start + n) % ADDRMAN_NEW_BUCKET_COUNT;
        const int pos = BucketPosition(info, m_key, true, bucket);
        if (m_new_table[bucket][pos] == id) {
            m_new_table[bucket][pos] = -1;
            --info.nRefCount;
        }
    }
    --m_new;
    --CountsOf(info).n_new;
    Assert(info.nRefCount == 0);

    const int kb = TriedBucket(info, m_key, m_netgroupman);
    const int kp = BucketPosition(info, m_key, false, kb);
    if (const nid_type id_evict = m_tried_table[kb][kp]; id_evict != -1) {
        Assert(m_info.contains(id_evict));
        AddrInfo& old = m_info[id_evict];
        old.fInTried = false;
        m_tried_table[kb][kp] = -1;
        --m_tried;
        --CountsOf(old).n_tried;
        const int ub = NewBucket(old, m_key, old.addrSource, m_netgroupman);
        const int up = BucketPosition(old, m_key, true, ub);
        // The evicted entry needs this one slot, so it is cleared without asking whether its
        // occupant is still good. `info` cannot be hit, as its references in new are already gone.
        ClearNew(ub, up);
        Assert(m_new_table[ub][up] == -1);
        // The entry had no references while in tried, so this slot is its first.
        old.nRefCount = 1;
        m_new_table[ub][up] = id_evict;
        ++m_new;
        ++CountsOf(old).n_new;
        LogAtDebug(KzLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n",
                   old.FormatAddressPort(), kb, kp, ub, up);
    }
    Assert(m_tried_table[kb][kp] == -1);
    m_tried_table[kb][kp] = id;
    ++m_tried;
    info.fInTried = true;
    ++CountsOf(info).n_tried;
}

// Records one announcement and returns true only when the address gained a slot in new. Refreshing
// the time or services of a known address returns false unless a further reference follows.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    if (!addr.IsPubliclyRoutable()) return false;

    nid_type id;
    AddrInfo* info = Find(addr, &id);
    // A peer announcing itself is not penalised.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = 0s;

    if (info) {
        const bool seen_recently = NodeClock::now() - std::chrono::time_point_cast<NodeClock::duration>(addr.m_time) < 24h;
        const auto update_interval = seen_recently ? 1h : 24h;
        // Small gains in time are ignored. Take a stored time 60 hours old, an announced one 30
        // hours old and a penalty of 2 hours: the interval is 24 hours, the limit lies 56 hours
        // back, and the stored time becomes 32 hours old.
        if (info->m_time < addr.m_time - update_interval - time_penalty) {
            // A penalty larger than the time itself would give a value before the epoch, so the
            // result is held at zero.
            info->m_time = std::max(NodeSeconds{0s}, addr.m_time - time_penalty);
        }
        // Announcements can add service bits here but not remove them; UpdateServices replaces the
        // whole set.
        info->m_services = static_cast<NodeServices>(info->m_services | addr.m_services);
        // Going on towards another reference takes an announcement newer than the stored time,
        // which the lines above may just have raised.
        if (addr.m_time <= info->m_time) return false;
        if (info->fInTried) return false;
        if (info->nRefCount == ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return false;
        // Each further reference is half as likely as the one before.
        if (info->nRefCount > 0) {
            // With one reference the factor is 2 and the address goes on in one case of two; with
            // three it is 8, one case of eight.
            const uint64_t factor = uint64_t{1} << info->nRefCount;
            if (m_rng.UniformBelow(factor) != 0) return false;
        }
    } else {
        info = &Create(addr, source, id);
        info->m_time = std::max(NodeSeconds{0s}, info->m_time - time_penalty);
    }

    // Uses the source of this announcement, not the stored addrSource, so a different source group
    // can give the entry a reference in another bucket.
    const int bucket = NewBucket(*info, m_key, source, m_netgroupman);
    const int pos = BucketPosition(*info, m_key, true, bucket);
    const nid_type occupant = m_new_table[bucket][pos];
    if (occupant == id) return false;
    if (occupant != -1) {
        const AddrInfo& other = m_info.at(occupant);
        if (!IsTerrible(other, AddrManNow())) {
            if (other.nRefCount < 2) {
                // Zero references at this point means that Create has just made the entry. Without
                // a slot it must go again, or m_new would count an entry that no table holds.
                if (info->nRefCount == 0) Delete(id);
                return false;
            }
            // A healthy occupant with references elsewhere loses this one only to an address that
            // has none at all.
            if (info->nRefCount > 0) return false;
        }
    }
    ClearNew(bucket, pos);
    ++info->nRefCount;
    m_new_table[bucket][pos] = id;
    LogAtDebug(KzLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.FormatAddressPort(), AsSuffix(addr), bucket, pos);
    return true;
}

bool AddrManImpl::Add(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    int added{0};
    for (const CAddress& addr : addrs) {
        added += AddSingle(addr, source, time_penalty) ? 1 : 0;
    }
    if (added > 0) {
        LogAtDebug(KzLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, addrs.size(),
                   source.FormatAddress(), m_tried, m_new);
    }
    return added > 0;
}

// Records a successful connection and tries to promote the address. Returns true only if it moved
// to tried.
bool AddrManImpl::GoodLocked(const CService& addr, bool test_before_evict, NodeSeconds time)
{
    // Set before the lookup, so a success with an address not known here also lets RecordAttempt
    // count failures again.
    m_last_good = time;
    nid_type id;
    AddrInfo* info = Find(addr, &id);
    if (!info) return false;
    // These fields are updated even when no move follows. CheckAddrman requires a success time on
    // every tried entry, so it has to be set before MakeTried.
    info->nLastSuccess = time;
    info->nLastAttempt = time;
    info->nTries = 0;
    if (info->fInTried || info->nRefCount == 0) return false;

    const int kb = TriedBucket(*info, m_key, m_netgroupman);
    const int kp = BucketPosition(*info, m_key, false, kb);
    if (test_before_evict && m_tried_table[kb][kp] != -1) {
        // Keep the occupant until a test connection shows whether it is gone.
        if (m_tried_collisions.size() < ADDRMAN_SET_TRIED_COLLISION_SIZE) m_tried_collisions.insert(id);
        const auto it_old = m_info.find(m_tried_table[kb][kp]);
        LogAtDebug(KzLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d",
                   it_old != m_info.end() ? it_old->second.FormatAddressPort() : "<unknown-addr>",
                   addr.FormatAddressPort(), m_tried_collisions.size());
        return false;
    }
    MakeTried(*info, id);
    LogAtDebug(KzLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", addr.FormatAddressPort(), AsSuffix(addr), kb, kp);
    return true;
}

// A success reported from outside never evicts directly; ResolveCollisions is the caller that
// does.
bool AddrManImpl::Good(const CService& addr, NodeSeconds time) { return GoodLocked(addr, true, time); }

// If the last success was at 100, a failure at 110 is counted and one at 120 is not, since 110 is
// no longer before 100. After a success at 130 the next failure counts again. A spell in which
// nothing connects thus adds at most one failure to an entry.
void AddrManImpl::RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time)
{
    AddrInfo* info = Find(addr);
    if (!info) return;
    info->nLastAttempt = time;
    // At most one counted failure per entry between two successes anywhere.
    if (count_failure && info->nLastCountedAttempt < m_last_good) {
        info->nLastCountedAttempt = time;
        ++info->nTries;
    }
}

// Settles the queued collisions by looking at what happened to each tried occupant since. A
// candidate that loses is just dropped from the queue and stays in new; one whose occupant has not
// been tested yet stays queued.
void AddrManImpl::ResolveCollisions()
{
    for (auto it = m_tried_collisions.begin(); it != m_tried_collisions.end();) {
        bool erase{false};
        // Delete does not touch the queue, so an id in it may belong to an entry that is gone.
        const auto it_new = m_info.find(*it);
        if (it_new == m_info.end() || !it_new->second.IsValid()) {
            erase = true;
        } else {
            AddrInfo& info_new = it_new->second;
            const int kb = TriedBucket(info_new, m_key, m_netgroupman);
            const int kp = BucketPosition(info_new, m_key, false, kb);
            const nid_type id_old = m_tried_table[kb][kp];
            if (id_old == -1) {
                // A tried slot never empties once filled; nothing to settle.
                erase = true;
            } else {
                const AddrInfo& info_old = m_info.at(id_old);
                const auto now = AddrManNow();
                // The occupant has connected within the last 4 hours and keeps its slot.
                if (now - info_old.nLastSuccess < ADDRMAN_REPLACEMENT) {
                    erase = true;
                } else if (now - info_old.nLastAttempt < ADDRMAN_REPLACEMENT) {
                    // The occupant was tried within 4 hours but has no success in that time. An
                    // attempt younger than 60 seconds may still succeed, so the collision then
                    // stays queued for a later call.
                    if (now - info_old.nLastAttempt > 60s) {
                        LogAtDebug(KzLog::ADDRMAN, "Replacing %s with %s in tried table\n",
                                   info_old.FormatAddressPort(), info_new.FormatAddressPort());
                        // Passing false skips the collision branch of GoodLocked, so the set is
                        // not inserted into while this loop walks it.
                        GoodLocked(info_new, false, now);
                        erase = true;
                    }
                } else if (now - info_new.nLastSuccess > ADDRMAN_TEST_WINDOW) {
                    LogAtDebug(KzLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n",
                               info_old.FormatAddressPort(), info_new.FormatAddressPort());
                    GoodLocked(info_new, false, now);
                    erase = true;
                }
            }
        }
        it = erase ? m_tried_collisions.erase(it) : std::next(it);
    }
}

// Returns the occupant of the contested tried slot, not the candidate waiting for it, together
// with its last attempt time. An empty pair means that there is nothing to test. The outcome gets
// back through Good or RecordAttempt, whose times ResolveCollisions reads.
std::pair<CAddress, NodeSeconds> AddrManImpl::PickCollisionToTest()
{
    if (m_tried_collisions.empty()) return {};
    auto it = m_tried_collisions.begin();
    std::advance(it, m_rng.UniformBelow(m_tried_collisions.size()));
    const auto it_new = m_info.find(*it);
    if (it_new == m_info.end()) {
        // A stale id is dropped here and the call returns empty-handed instead of drawing again.
        m_tried_collisions.erase(it);
        return {};
    }
    const int kb = TriedBucket(it_new->second, m_key, m_netgroupman);
    const int kp = BucketPosition(it_new->second, m_key, false, kb);
    const nid_type id_old = m_tried_table[kb][kp];
    if (id_old == -1) return {};
    const AddrInfo& old = m_info.at(id_old);
    return {old, old.nLastAttempt};
}

// Picks a random bucket, takes the first suitable entry from a random position on, and accepts it
// with a probability given by SelectionChance. Returns an empty pair when no entry can match.
std::pair<CAddress, NodeSeconds> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks)
{
    if (m_random.empty()) return {};
    uint64_t new_count = static_cast<uint64_t>(m_new);
    uint64_t tried_count = static_cast<uint64_t>(m_tried);
    if (!networks.empty()) {
        new_count = tried_count = 0;
        for (const Network net : networks) {
            if (const auto it = m_counts_by_network.find(net); it != m_counts_by_network.end()) {
                new_count += it->second.n_new;
                tried_count += it->second.n_tried;
            }
        }
    }
    // These early returns are needed for the loop below to end: it has no exit for a table without
    // a matching entry. The counts must therefore go by the same notion of network as the filter
    // inside the loop.
    if (new_only && new_count == 0) return {};
    if (new_count + tried_count == 0) return {};

    bool search_tried;
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        // When both tables have candidates each is chosen half of the time whatever its size, so
        // 10 tried entries together weigh as much as 1000 new ones.
        search_tried = m_rng.NextBits(1) == 1;
    }
    // The number of bits must belong to the table chosen on the next line, or the bucket index
    // could run past its end.
    const int bucket_bits = search_tried ? ADDRMAN_TRIED_BUCKET_COUNT_LOG2 : ADDRMAN_NEW_BUCKET_COUNT_LOG2;
    const auto& table = search_tried ? m_tried_table.data() : m_new_table.data();

    // The factor grows after every rejected candidate, so the loop ends.
    double factor = 1.0;
    while (true) {
        const int bucket = static_cast<int>(m_rng.NextBits(bucket_bits));
        const int start = static_cast<int>(m_rng.NextBits(ADDRMAN_BUCKET_SIZE_LOG2));
        nid_type id = -1;
        // Scans the whole bucket once, wrapping at its end, so a bucket with a single match still
        // yields it.
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            const nid_type candidate = table[bucket][(start + i) % ADDRMAN_BUCKET_SIZE];
            if (candidate == -1) continue;
            if (!networks.empty()) {
                const auto it = m_info.find(candidate);
                if (it == m_info.end() || !networks.contains(it->second.EffectiveNetwork())) continue;
            }
            id = candidate;
            break;
        }
        // An empty bucket does not count as a rejection: the factor stays the same and another
        // bucket is drawn.
        if (id == -1) continue;
        const auto it_found = m_info.find(id);
        Assert(it_found != m_info.end());
        const AddrInfo& info = it_found->second;
        const double draw = static_cast<double>(m_rng.NextBits(30));
        // The draw lies below 2^30, so a product of factor and chance of 1 or more is certain to
        // pass. An entry with a chance of 0.01 passes for sure after 26 rejections, because 1.2^26
        // is about 114.
        if (draw < factor * SelectionChance(info, AddrManNow()) * static_cast<double>(1 << 30)) {
            LogAtDebug(KzLog::ADDRMAN, "Selected %s from %s\n", info.FormatAddressPort(), search_tried ? "tried" : "new");
            return {info, info.nLastAttempt};
        }
        factor *= 1.2;
    }
}

std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered)
{
    size_t wanted = m_random.size();
    // Zero means no limit for both arguments, and percentages above 100 count as 100. With 1000
    // entries, 23 percent gives 230, which a maximum of 100 then cuts to 100. The division rounds
    // down, so 23 percent of 3 entries is none.
    if (max_pct != 0) wanted = std::min<size_t>(max_pct, 100) * wanted / 100;
    if (max_addresses != 0) wanted = std::min(wanted, max_addresses);

    const NodeSeconds now = AddrManNow();
    std::vector<CAddress> addresses;
    for (size_t i = 0; i < m_random.size() && addresses.size() < wanted; ++i) {
        // A partial Fisher-Yates shuffle in place: later calls see new orders.
        const size_t j = i + m_rng.UniformBelow(m_random.size() - i);
        // Swapping through SwapRandom keeps each nRndPos right. Position i is settled after this
        // and not drawn again in this call, so the result holds no duplicates.
        SwapRandom(i, j);
        const auto it = m_info.find(m_random[i]);
        Assert(it != m_info.end());
        const AddrInfo& info = it->second;
        // Skipped entries do not use up the quota; the loop goes on until enough are found or
        // m_random is exhausted.
        if (network && info.NetClassForGrouping() != *network) continue;
        if (filtered && IsTerrible(info, now)) continue;
        addresses.push_back(info);
    }
    LogAtDebug(KzLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

// An entry is in new or in tried, not both, so the two counts add up to the size of m_random. A
// network without a record counts as zero.
size_t AddrManImpl::Count(std::optional<Network> net, std::optional<bool> in_new) const
{
    if (!net) {
        if (!in_new) return m_random.size();
        return static_cast<size_t>(*in_new ? m_new : m_tried);
    }
    const auto it = m_counts_by_network.find(*net);
    if (it == m_counts_by_network.end()) return 0;
    if (!in_new) return it->second.n_new + it->second.n_tried;
    return *in_new ? it->second.n_new : it->second.n_tried;
}

// Returns copies in table order. An entry in new appears once for each slot it holds, so the list
// can be longer than the number of new entries.
std::vector<std::pair<AddrInfo, AddressSlot>> AddrManImpl::ListEntries(bool from_tried) const
{
    std::vector<std::pair<AddrInfo, AddressSlot>> entries;
    // A generic lambda, so the same scan takes either table with its own number of buckets.
    const auto list = [&](const auto& table) EXCLUSIVE_LOCKS_REQUIRED(m_mutex) {
        for (int bucket = 0; bucket < static_cast<int>(table.size()); ++bucket) {
            for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) {
                const nid_type id = table[bucket][pos];
                if (id == -1) continue;
                const AddrInfo& info = m_info.at(id);
                entries.emplace_back(info, AddressSlot{from_tried, from_tried ? 1 : info.nRefCount, bucket, pos});
            }
        }
    };
    if (from_tried) {
        list(m_tried_table);
    } else {
        list(m_new_table);
    }
    return entries;
}

void AddrManImpl::RecordConnected(const CService& addr, NodeSeconds time)
{
    AddrInfo* info = Find(addr);
    // Refreshes at most about every 20 minutes, and since the new time must be the later one, the
    // stored time does not go backwards.
    if (info && time - info->m_time > ADDRMAN_CONNECTED_REFRESH) info->m_time = time;
}

void AddrManImpl::UpdateServices(const CService& addr, NodeServices services)
{
    if (AddrInfo* info = Find(addr)) info->m_services = services;
}

// The slot is computed from the key, not searched for. For an entry in new it is the one belonging
// to its stored source, while the reference count covers all its slots.
std::optional<AddressSlot> AddrManImpl::LocateAddress(const CService& addr) const
{
    const AddrInfo* info = Find(addr);
    if (!info) return std::nullopt;
    if (info->fInTried) {
        const int bucket = TriedBucket(*info, m_key, m_netgroupman);
        return AddressSlot{true, 1, bucket, BucketPosition(*info, m_key, false, bucket)};
    }
    const int bucket = NewBucket(*info, m_key, info->addrSource, m_netgroupman);
    return AddressSlot{false, info->nRefCount, bucket, BucketPosition(*info, m_key, true, bucket)};
}

// A ratio of 0 turns checking off, 1 checks on each call and 100 on about one call in a hundred.
// The draw uses the same generator as Select, so changing the ratio can change later random picks.
void AddrManImpl::Check() const
{
    if (m_consistency_check_ratio == 0) return;
    if (m_rng.UniformBelow(static_cast<uint64_t>(m_consistency_check_ratio)) != 0) return;
    if (const int err = CheckAddrman(); err != 0) {
        LogAtError("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i", err);
        Assert(false);
    }
}

// Walks all entries, then both tables, and compares them with the counters. Returns 0 or a
// distinct negative code for the first mismatch found.
int AddrManImpl::CheckAddrman() const
{
    KzLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", tinyformat::FormatToString("new %i, tried %i, total %u", m_new, m_tried, m_random.size()),
        KzLog::ADDRMAN, true};

    std::unordered_set<nid_type> tried_ids;
    std::unordered_map<nid_type, int> new_refs;
    std::unordered_map<Network, NetworkTableCounts> recount;

    if (m_random.size() != static_cast<size_t>(m_tried + m_new)) return -7;
    for (const auto& [id, info] : m_info) {
        if (info.fInTried) {
            if (info.nLastSuccess == NodeSeconds{}) return -1;
            if (info.nRefCount != 0) return -2;
            tried_ids.insert(id);
        } else {
            if (info.nRefCount < 0 || info.nRefCount > ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return -3;
            if (info.nRefCount == 0) return -4;
            // The expected number of slots; the table scan below counts it down to zero.
            new_refs[id] = info.nRefCount;
        }
        const auto it = m_id_by_service.find(info);
        if (it == m_id_by_service.end() || it->second != id) return -5;
        if (info.nRndPos < 0 || static_cast<size_t>(info.nRndPos) >= m_random.size() ||
            m_random[info.nRndPos] != id) {
            return -14;
        }
        if (info.nLastAttempt < NodeSeconds{}) return -6;
        if (info.nLastSuccess < NodeSeconds{}) return -8;
        auto& counts = recount[info.EffectiveNetwork()];
        ++(info.fInTried ? counts.n_tried : counts.n_new);
    }
    if (tried_ids.size() != static_cast<size_t>(m_tried)) return -9;
    if (new_refs.size() != static_cast<size_t>(m_new)) return -10;

    for (int bucket = 0; bucket < ADDRMAN_TRIED_BUCKET_COUNT; ++bucket) {
        for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) {
            const nid_type id = m_tried_table[bucket][pos];
            if (id == -1) continue;
            if (!tried_ids.contains(id)) return -11;
            const auto it = m_info.find(id);
            if (it == m_info.end() || TriedBucket(it->second, m_key, m_netgroupman) != bucket) return -17;
            if (BucketPosition(it->second, m_key, false, bucket) != pos) return -18;
            // Removing the id means that a second slot with the same id gives -11, and ids left
            // over after the scan are tried entries without a slot, -13.
            tried_ids.erase(id);
        }
    }
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; ++bucket) {
        for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) {
            const nid_type id = m_new_table[bucket][pos];
            if (id == -1) continue;
            const auto it_refs = new_refs.find(id);
            if (it_refs == new_refs.end()) return -12;
            const auto it = m_info.find(id);
            // For new just the position can be verified. The bucket depends on the source of each
            // single announcement, and the entry stores one source for all its references.
            if (it == m_info.end() || BucketPosition(it->second, m_key, true, bucket) != pos) return -19;
            if (--it_refs->second == 0) new_refs.erase(it_refs);
        }
    }
    if (!tried_ids.empty()) return -13;
    if (!new_refs.empty()) return -15;
    if (m_key.IsNull()) return -16;
    // The stored map may keep networks whose counts have dropped to zero, so being larger than the
    // recount is no error.
    if (m_counts_by_network.size() < recount.size()) return -20;
    for (const auto& [net, counts] : recount) {
        const auto it = m_counts_by_network.find(net);
        if (it == m_counts_by_network.end() || it->second.n_new != counts.n_new ||
            it->second.n_tried != counts.n_tried) {
            return -21;
        }
    }
    return 0;
}

// The front: the lock, a check before and after, the work.

AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl{std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio)}
{
}

// Defaulted here, where AddrManImpl is a complete type, as its deletion through the owning pointer
// requires.
AddrMan::~AddrMan() = default;

// Common path of the public methods. It is const but reaches a mutable AddrManImpl through the
// pointer, so const methods can still draw random numbers or reorder m_random.
template<typename Fn> auto AddrMan::Locked(Fn&& fn) const
{
    AddrManImpl& impl = *m_impl;
    LockGuard lock{impl.m_mutex};
    impl.Check();
    struct CheckAfter
    {
        AddrManImpl& impl;
        ~CheckAfter()
        {
            // Runs before `lock` is released: members are destroyed first.
            AssertLockHeld(impl.m_mutex);
            impl.Check();
        }
    } after{impl};
    // The result is built before `after` is destroyed, so the second check sees the finished work
    // and runs on every way out of fn.
    return fn();
}

size_t AddrMan::Count(std::optional<Network> net, std::optional<bool> in_new) const
{
    // The thread-safety analysis treats the lambda as a function of its own; AssertLockHeld tells
    // it that the mutex taken in Locked is held. The wrappers below follow the same pattern.
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->Count(net, in_new); });
}

bool AddrMan::Add(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->Add(addrs, source, time_penalty); });
}

bool AddrMan::Good(const CService& addr, NodeSeconds time)
{
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->Good(addr, time); });
}

void AddrMan::RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time)
{
    Locked([&] { AssertLockHeld(m_impl->m_mutex); m_impl->RecordAttempt(addr, count_failure, time); });
}

void AddrMan::ResolveCollisions()
{
    Locked([&] { AssertLockHeld(m_impl->m_mutex); m_impl->ResolveCollisions(); });
}

std::pair<CAddress, NodeSeconds> AddrMan::PickCollisionToTest()
{
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->PickCollisionToTest(); });
}

std::pair<CAddress, NodeSeconds> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->Select(new_only, networks); });
}

std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered) const
{
    // Const for the caller, though each call shuffles part of m_random.
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->GetAddr(max_addresses, max_pct, network, filtered); });
}

std::vector<std::pair<AddrInfo, AddressSlot>> AddrMan::ListEntries(bool from_tried) const
{
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->ListEntries(from_tried); });
}

void AddrMan::RecordConnected(const CService& addr, NodeSeconds time)
{
    Locked([&] { AssertLockHeld(m_impl->m_mutex); m_impl->RecordConnected(addr, time); });
}

void AddrMan::UpdateServices(const CService& addr, NodeServices services)
{
    Locked([&] { AssertLockHeld(m_impl->m_mutex); m_impl->UpdateServices(addr, services); });
}

std::optional<AddressSlot> AddrMan::LocateAddress(const CService& addr) const
{
    return Locked([&] { AssertLockHeld(m_impl->m_mutex); return m_impl->LocateAddress(addr); });
}
