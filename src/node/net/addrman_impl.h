// The state and algorithms behind AddrMan. Kept in a header of its own so
// that the file reader and the tests can reach the bucket functions.
#ifndef ZARNOCK_NODE_NET_ADDRMAN_IMPL_H
#define ZARNOCK_NODE_NET_ADDRMAN_IMPL_H

#include <node/net/addrman.h>

#include <consensus/arith/uint256.h>
#include <util/random/hasher.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <array>
#include <ios>
#include <string>
#include <mutex>
#include <set>
#include <unordered_map>

class NetGroupManager;

/** A peers file whose body needs a newer reader than this one. */
class InvalidAddrManVersionError : public std::ios_base::failure
{
public:
    explicit InvalidAddrManVersionError(const std::string& msg) : std::ios_base::failure{msg}, m_message{msg} {}
    /** The message alone, without the library's error-code suffix. */
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

/** Entry id; ids are never reused in one run. -1 marks an empty slot. */
using nid_type = int64_t;

inline constexpr int ADDRMAN_TRIED_BUCKET_COUNT_LOG2{8};
inline constexpr int ADDRMAN_TRIED_BUCKET_COUNT{1 << ADDRMAN_TRIED_BUCKET_COUNT_LOG2};
inline constexpr int ADDRMAN_NEW_BUCKET_COUNT_LOG2{10};
inline constexpr int ADDRMAN_NEW_BUCKET_COUNT{1 << ADDRMAN_NEW_BUCKET_COUNT_LOG2};
inline constexpr int ADDRMAN_BUCKET_SIZE_LOG2{6};
inline constexpr int ADDRMAN_BUCKET_SIZE{1 << ADDRMAN_BUCKET_SIZE_LOG2};
inline constexpr int ADDRMAN_NEW_BUCKETS_PER_ADDRESS{8};

// The places of an entry. Each is a double SHA-256 under the secret key;
// "cheap" is the first 8 bytes of the digest, little-endian.

/** 0..255: from the address and its group (8 buckets per address group). */
int TriedBucket(const AddrInfo& info, const uint256& key, const NetGroupManager& netgroupman);
/** 0..1023: from the address's group and the source's group (64 buckets
 *  per source group). */
int NewBucket(const AddrInfo& info, const uint256& key, const CNetAddr& source, const NetGroupManager& netgroupman);
/** 0..63: the position inside `bucket` of the new ('N') or tried ('K') table. */
int BucketPosition(const AddrInfo& info, const uint256& key, bool in_new, int bucket);

/** Whether an entry is worth keeping or handing out at `now`. */
bool IsTerrible(const AddrInfo& info, NodeSeconds now);
/** The relative chance of an entry to be selected at `now`. */
double SelectionChance(const AddrInfo& info, NodeSeconds now);

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);

    template<typename Stream> void Serialize(Stream& s) const LOCKS_EXCLUDED(m_mutex);
    template<typename Stream> void Unserialize(Stream& s) LOCKS_EXCLUDED(m_mutex);

    size_t Count(std::optional<Network> net, std::optional<bool> in_new) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool Add(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool Good(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void ResolveCollisions() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::pair<CAddress, NodeSeconds> PickCollisionToTest() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::pair<CAddress, NodeSeconds> Select(bool new_only, const std::unordered_set<Network>& networks) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<std::pair<AddrInfo, AddressSlot>> ListEntries(bool from_tried) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void RecordConnected(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void UpdateServices(const CService& addr, NodeServices services) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::optional<AddressSlot> LocateAddress(const CService& addr) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** The full consistency check: 0, or the code of the first failure. */
    int CheckAddrman() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** The fixed key of deterministic mode. */
    static uint256 DeterministicKey();

private:
    /** SipHash-2-4 of a service's key bytes under the two random keys of
     *  the address table. */
    struct ServiceHash
    {
        SaltedSipKeys keys;
        size_t operator()(const CService& service) const noexcept;
    };
    struct NetworkTableCounts
    {
        uint64_t n_new{0};
        uint64_t n_tried{0};
    };

    mutable Mutex m_mutex;
    mutable FastRandomContext m_rng GUARDED_BY(m_mutex);
    uint256 m_key GUARDED_BY(m_mutex);
    nid_type m_next_id GUARDED_BY(m_mutex){0};
    std::unordered_map<nid_type, AddrInfo> m_info GUARDED_BY(m_mutex);
    std::unordered_map<CService, nid_type, ServiceHash> m_id_by_service GUARDED_BY(m_mutex);
    std::vector<nid_type> m_random GUARDED_BY(m_mutex);
    int m_tried GUARDED_BY(m_mutex){0};
    std::array<std::array<nid_type, ADDRMAN_BUCKET_SIZE>, ADDRMAN_TRIED_BUCKET_COUNT> m_tried_table GUARDED_BY(m_mutex);
    int m_new GUARDED_BY(m_mutex){0};
    std::array<std::array<nid_type, ADDRMAN_BUCKET_SIZE>, ADDRMAN_NEW_BUCKET_COUNT> m_new_table GUARDED_BY(m_mutex);
    NodeSeconds m_last_good GUARDED_BY(m_mutex){std::chrono::seconds{1}};
    std::set<nid_type> m_tried_collisions GUARDED_BY(m_mutex);
    const int32_t m_consistency_check_ratio;
    const NetGroupManager& m_netgroupman;
    std::unordered_map<Network, NetworkTableCounts> m_counts_by_network GUARDED_BY(m_mutex);

    friend class AddrMan;

    template <typename Self>
    static auto* FindEntry(Self& self, const CService& addr, nid_type* id_out) EXCLUSIVE_LOCKS_REQUIRED(self.m_mutex);
    AddrInfo* Find(const CService& addr, nid_type* id_out = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    const AddrInfo* Find(const CService& addr, nid_type* id_out = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    AddrInfo& Create(const CAddress& addr, const CNetAddr& source, nid_type& id_out) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void Delete(nid_type id) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void SwapRandom(size_t pos1, size_t pos2) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void ClearNew(int bucket, int position) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void MakeTried(AddrInfo& info, nid_type id) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool GoodLocked(const CService& addr, bool test_before_evict, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::string AsSuffix(const CNetAddr& addr) const;
    NetworkTableCounts& CountsOf(const AddrInfo& info) EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_counts_by_network[info.EffectiveNetwork()]; }
    /** Runs CheckAddrman at the configured ratio; a failure stops the program. */
    void Check() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Drops all entries; used when a file fails to load halfway. */
    void Clear() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
};

#endif // ZARNOCK_NODE_NET_ADDRMAN_IMPL_H
