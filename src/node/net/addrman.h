// The address manager: the addresses of peers the node has heard of, kept in
// a "new" table (announced, never connected) and a "tried" table (at least
// one successful connection). Every address has a few places in those
// tables, given by hashes keyed with a secret and fed with the address's
// network group and that of the peer that announced it, so that outsiders
// cannot predict places and a few networks cannot fill the tables.
#ifndef ZARNOCK_NODE_NET_ADDRMAN_H
#define ZARNOCK_NODE_NET_ADDRMAN_H

#include <common/net/addrinfo.h>
#include <common/net/netaddress.h>
#include <common/net/protocol.h>
#include <util/time/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrManImpl;
class NetGroupManager;

/** The node clock in whole seconds, the unit of every address time. */
inline NodeSeconds AddrManNow() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

/** A table place as reported to callers. */
struct AddressSlot
{
    bool tried{false};
    /** 1 for a tried entry, the number of new references otherwise. */
    int32_t refs{0};
    int32_t bucket{0};
    int32_t position{0};

    friend bool operator==(const AddressSlot&, const AddressSlot&) = default;
};

/**
 * Thread-safe front of the address manager. Every operation takes the one
 * mutex, runs the consistency check (at the configured ratio), does its work
 * and checks again before it releases the lock.
 */
class AddrMan
{
public:
    /** `deterministic` fixes the key and the random choices (tests);
     *  `consistency_check_ratio` runs the full check on one call in that
     *  many (0 never). */
    AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();
    AddrMan(const AddrMan&) = delete;
    AddrMan& operator=(const AddrMan&) = delete;

    /** The body of the peers file. Unserialize expects an empty manager and
     *  throws std::ios_base::failure on any malformed or inconsistent body. */
    template<typename Stream> void Serialize(Stream& s) const;
    template<typename Stream> void Unserialize(Stream& s);

    /** Entries, optionally of one network and/or one table. */
    size_t Count(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;

    /** Adds routable addresses announced by `source`, their times moved back
     *  by `time_penalty`; true when one was added or gained a reference. */
    bool Add(const std::vector<CAddress>& addrs, const CNetAddr& source,
             std::chrono::seconds time_penalty = std::chrono::seconds{0});

    /** A successful connection: true when the entry moved to the tried table
     *  (a taken tried slot records a collision to be tested instead). */
    bool Good(const CService& addr, NodeSeconds time = AddrManNow());

    void RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time = AddrManNow());

    /** Settles pending tried-table collisions whose test is over. */
    void ResolveCollisions();

    /** The tried occupant of a pending collision, to test with a feeler,
     *  and its last attempt; a default CAddress and 0 when none. */
    std::pair<CAddress, NodeSeconds> PickCollisionToTest();

    /** A random address to connect to (from `networks`, any when empty);
     *  a default CAddress and 0 when none. */
    std::pair<CAddress, NodeSeconds> Select(bool new_only = false,
                                            const std::unordered_set<Network>& networks = {}) const;

    /** A random sample of at most `max_addresses` (0 no limit) and at most
     *  `max_pct` percent (0 no limit) of the entries, of `network` only when
     *  given, without bad entries when `filtered`. */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered = true) const;

    /** Every occupied slot of one table with a copy of its entry. */
    std::vector<std::pair<AddrInfo, AddressSlot>> ListEntries(bool from_tried) const;

    /** Refreshes the time of a known entry that is more than 20 minutes old. */
    void RecordConnected(const CService& addr, NodeSeconds time = AddrManNow());

    void UpdateServices(const CService& addr, NodeServices services);

    std::optional<AddressSlot> LocateAddress(const CService& addr) const;

private:
    /** Runs `fn` under the lock, between the two consistency checks. */
    template<typename Fn> auto Locked(Fn&& fn) const;

    const std::unique_ptr<AddrManImpl> m_impl;
};

#endif // ZARNOCK_NODE_NET_ADDRMAN_H
