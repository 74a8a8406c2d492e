// A fixed-size set of 256-bit entries with cuckoo hashing and generational
// eviction, for caches of verification results (signatures, whole script
// runs). Entries are already uniform (SHA-256 outputs), so their eight
// 32-bit words are used directly as the eight candidate slots.
//
// Two bits per slot steer eviction:
//  - the collection flag: set means the slot is free or may be overwritten;
//  - the epoch flag: set means the entry belongs to the current epoch.
// An epoch ends when enough entries of the current one are live; the entries
// of the previous epoch then become overwritable. So an entry survives at
// least until two epochs have passed, unless a lookup erases it first.
#ifndef ZARNOCK_CONSENSUS_SCRIPT_SIGCACHE_CUCKOO_H
#define ZARNOCK_CONSENSUS_SCRIPT_SIGCACHE_CUCKOO_H

#include <consensus/arith/uint256.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class CuckooCache
{
public:
    /** An empty cache with no slots; Setup must run before any use. */
    CuckooCache() = default;
    CuckooCache(const CuckooCache&) = delete;
    CuckooCache& operator=(const CuckooCache&) = delete;

    /** Sizes the table to max(2, requested) slots, every slot free, and
     *  returns the slot count. The depth limit becomes floor(log2(slots)),
     *  the epoch size max(1, 45% of the slots). */
    uint32_t Setup(uint32_t requested_slots);

    /** Adds `entry`. An entry already present only has its flags refreshed
     *  (live, current epoch). Otherwise it takes the first free candidate
     *  slot, or displaces entries along a walk of at most the depth limit;
     *  the entry left in hand at the end is dropped. Not thread-safe: the
     *  caller excludes every other user. */
    void Insert(const uint256& entry);

    /** Whether `entry` is in the table. With `erase`, its slot's collection
     *  flag is set (the entry stays findable until it is overwritten).
     *  Concurrent calls are safe with each other, not with Insert. */
    bool Contains(const uint256& entry, bool erase) const;

private:
    friend class CuckooCacheTester;

    static constexpr uint32_t NO_SLOT{0xffffffff};
    using Slots = std::array<uint32_t, 8>;

    /** A zeroed table of m_size slots, holding the entries of the slots it
     *  shares with the table it replaces. */
    void ResizeTable();

    /** Slot i = (word i x size) >> 32 for the entry's eight little-endian
     *  32-bit words. */
    Slots SlotsOf(const uint256& entry) const;

    /** Ends the epoch when its counter has run out and enough of its
     *  entries are live; runs at the start of every insert. */
    void EpochCheck();

    bool IsCollectable(uint32_t slot) const
    {
        return (m_collection_flags[slot >> 3].load(std::memory_order_relaxed) >> (slot & 7)) & 1;
    }
    void AllowCollection(uint32_t slot) const
    {
        m_collection_flags[slot >> 3].fetch_or(static_cast<uint8_t>(1U << (slot & 7)), std::memory_order_relaxed);
    }
    void PreventCollection(uint32_t slot) const
    {
        m_collection_flags[slot >> 3].fetch_and(static_cast<uint8_t>(~(1U << (slot & 7))),
                                                std::memory_order_relaxed);
    }

    /** Gives the table's memory back; knows its length, which unmapping
     *  needs. */
    struct UnmapTable
    {
        size_t m_bytes;
        void operator()(uint256* table) const noexcept;
    };
    /** The slots' memory. It comes zeroed and unbacked from the system, so
     *  that a large table costs no writes at start-up and a page is only
     *  backed once touched; a large table sits on huge pages where the
     *  system offers them, so that filling it takes few page faults. */
    std::unique_ptr<uint256[], UnmapTable> m_table_memory;
    std::span<uint256> m_table;
    uint32_t m_size{0};
    /** One bit per slot; shared lookups set bits while other slots' bits of
     *  the same byte may change, so every update is an atomic bit
     *  operation. */
    std::unique_ptr<std::atomic<uint8_t>[]> m_collection_flags;
    std::vector<bool> m_epoch_flags;
    uint32_t m_epoch_counter{0};
    uint32_t m_epoch_size{0};
    uint8_t m_depth_limit{0};
};

#endif // ZARNOCK_CONSENSUS_SCRIPT_SIGCACHE_CUCKOO_H
