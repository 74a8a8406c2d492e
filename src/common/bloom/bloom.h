// Probabilistic sets of byte strings, keyed by MurmurHash3 with one seed per
// hash function.
//
// PeerBloomFilter is the VIP37 filter a light client loads into its
// connection: the peer code adds keys to it and matches transactions
// against it. RollingBloomFilter remembers a bounded number of recent keys
// and forgets the oldest in batches. Neither locks; their owners serialise
// access.
#ifndef ZARNOCK_COMMON_BLOOM_BLOOM_H
#define ZARNOCK_COMMON_BLOOM_BLOOM_H

#include <consensus/serialize/serialize.h>

#include <cstdint>
#include <span>
#include <vector>

class COutPoint;
class CTransaction;

//! The VIP37 limits of a peer filter.
static constexpr unsigned int MAX_BLOOM_FILTER_SIZE = 36000; // bytes
static constexpr unsigned int MAX_HASH_FUNCS = 50;

/** How a match updates a peer filter (the low two bits of its flags). */
enum BloomUpdateFlags : uint8_t {
    BLOOM_UPDATE_NONE = 0,
    //! Every matched output's outpoint is added.
    BLOOM_UPDATE_ALL = 1,
    //! Only matched pay-to-public-key and bare multisig outputs are added.
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2,
    BLOOM_UPDATE_MASK = 3,
};

/** The VIP37 peer filter. A filter without bytes matches everything. */
class PeerBloomFilter
{
    std::vector<unsigned char> m_bits;
    uint32_t m_hash_count{0};
    uint32_t m_tweak{0};
    uint8_t m_update_flags{0};

    uint32_t Hash(uint32_t n, std::span<const unsigned char> key) const;

public:
    /** The empty filter (no bytes, no hash functions), to be read from a
     *  "filterload" payload. */
    PeerBloomFilter() = default;

    /**
     * Sized for `elements` keys at false-positive rate `fp_rate`, capped at
     * the VIP37 limits. No elements or a rate of at least 1 give a filter
     * without bytes; a rate of 0 gives the largest filter.
     */
    PeerBloomFilter(uint32_t elements, double fp_rate, uint32_t tweak, uint8_t update_flags);

    //! The "filterload" payload: the bit array with its CompactSize length,
    //! the hash count and the tweak little-endian, the flags byte.
    SERIALIZE_FIELDS(PeerBloomFilter, obj)
    {
        SER_FIELDS(obj.m_bits, obj.m_hash_count, obj.m_tweak, obj.m_update_flags);
    }

    void AddKey(std::span<const unsigned char> key);
    bool HasKey(std::span<const unsigned char> key) const;

    /** The key of an outpoint: the 32 txid bytes, then the index as 4 bytes
     *  little-endian. */
    void AddOutPoint(const COutPoint& outpoint);
    bool HasOutPoint(const COutPoint& outpoint) const;

    /** At most MAX_BLOOM_FILTER_SIZE bytes and MAX_HASH_FUNCS functions. */
    bool IsWithinLimits() const;

    /**
     * True when the transaction is relevant to the filter: its txid, a data
     * push of an output script, a spent outpoint or a data push of an input
     * script matches. Every output is scanned; a matched output's outpoint
     * is added as the update flags say, so that spends of it match later.
     */
    bool MatchAndUpdate(const CTransaction& tx);

    size_t ByteCount() const { return m_bits.size(); }
    uint32_t HashCount() const { return m_hash_count; }
    uint32_t Tweak() const { return m_tweak; }
    uint8_t UpdateFlags() const { return m_update_flags; }
};

/**
 * Remembers at least the last 2 * ceil(n / 2) keys added (up to false
 * positives at the given rate) and at most 3 * ceil(n / 2). Every position
 * carries the 2-bit stamp of the generation that last set it; when a
 * generation fills, the oldest one is wiped and reused.
 */
class RollingBloomFilter
{
    uint32_t m_entries_per_generation{0};
    int m_entries_this_generation{0};
    int m_generation{1};
    //! Word pairs: the first holds the low, the second the high bit of each
    //! position's generation stamp.
    std::vector<uint64_t> m_words;
    uint32_t m_tweak{0};
    int m_hash_count{1};

    uint32_t Hash(int n, std::span<const unsigned char> key) const;
    //! The first word of the pair of hash `h`.
    size_t PairIndex(uint32_t h) const;

public:
    /** Sized for `elements` keys (at least 1) at false-positive rate
     *  `fp_rate`; draws a random tweak. */
    RollingBloomFilter(uint32_t elements, double fp_rate);

    void AddKey(std::span<const unsigned char> key);
    bool HasKey(std::span<const unsigned char> key) const;

    /** Forgets every key and draws a new tweak. */
    void ResetWithNewTweak();

    int HashCount() const { return m_hash_count; }
    uint32_t EntriesPerGeneration() const { return m_entries_per_generation; }
    size_t WordCount() const { return m_words.size(); }
};

#endif // ZARNOCK_COMMON_BLOOM_BLOOM_H
