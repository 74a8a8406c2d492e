// A Golomb-coded set: a compact probabilistic set of byte strings. Each
// element is hashed with keyed SipHash-2-4 into the range [0, N * M), the
// mapped values are sorted and their successive differences are written as
// Golomb-Rice codes with parameter P. Membership tests have no false
// negatives and false positives at a rate of about 1 / M.
//
// Encoded form (also the wire and disk form): CompactSize N, then for each
// mapped value in ascending order the difference to the one before (the
// first relative to 0) as q = delta >> P one-bits, a zero-bit and the low P
// bits of delta, packed most significant bit first; the last byte is padded
// with zero bits.
#ifndef ZARNOCK_COMMON_BLOCKFILTER_GOLOMB_CODED_FILTER_H
#define ZARNOCK_COMMON_BLOCKFILTER_GOLOMB_CODED_FILTER_H

#include <util/random/bytevectorhash.h>

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

using FilterElement = std::vector<unsigned char>;
/** Distinct byte strings. The hasher's random keys only spread buckets;
 *  they never reach an encoded filter. */
using FilterElementSet = std::unordered_set<FilterElement, SaltedByteVectorHasher>;

class GolombCodedFilter
{
public:
    struct Params
    {
        uint64_t k0; //!< first SipHash key
        uint64_t k1; //!< second SipHash key
        uint8_t P;   //!< remainder bits after each unary quotient
        uint32_t M;  //!< inverse false-positive rate

        Params(uint64_t key0 = 0, uint64_t key1 = 0, uint8_t p = 0, uint32_t m = 1)
            : k0{key0}, k1{key1}, P{p}, M{m}
        {}
    };

    /** The empty set: N = 0, and the encoded bytes are the single byte 0x00. */
    explicit GolombCodedFilter(const Params& params = {});

    /** Takes an encoded set. Unless skip_decode_check, all N values are
     *  decoded and no whole byte may be left over. Throws
     *  std::ios_base::failure on bad bytes ("SpanReader::read(): end of
     *  data", the CompactSize errors, "encoded_filter contains excess data")
     *  and std::out_of_range when P is above 64. */
    GolombCodedFilter(const Params& params, std::vector<unsigned char> encoded_filter,
                      bool skip_decode_check);

    /** Encodes a set. Throws std::invalid_argument "N must be <2^32" when it
     *  has too many elements and std::out_of_range when P is above 64. */
    GolombCodedFilter(const Params& params, const FilterElementSet& elements);

    uint32_t GetN() const { return m_N; }
    const Params& GetParams() const { return m_params; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /** True when the element may be in the set (never false for a member). */
    bool MatchOne(std::span<const unsigned char> element) const;
    /** True when any element of the query may be in the set; an empty query
     *  or an empty set never matches. */
    bool MatchAny(const FilterElementSet& elements) const;

    /** The element's place in [0, N * M): the high 64 bits of its SipHash
     *  times the range size. */
    uint64_t MapToRange(std::span<const unsigned char> element) const;
    /** Every element mapped into the range, sorted ascending. */
    std::vector<uint64_t> HashAndSortElements(const FilterElementSet& elements) const;

private:
    /** One merge pass of the encoded values against sorted queries. */
    bool MatchSorted(std::span<const uint64_t> queries) const;

    Params m_params;
    uint32_t m_N{0};
    uint64_t m_F{0}; //!< size of the hash range, m_N * M
    std::vector<unsigned char> m_encoded;
};

#endif // ZARNOCK_COMMON_BLOCKFILTER_GOLOMB_CODED_FILTER_H
