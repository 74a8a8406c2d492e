// The bound on the positions one RPC call may derive, summed over all its
// descriptors and their multipath alternatives. Each range is bounded on its
// own when it is parsed; without a bound on the sum, a request of a few
// kilobytes (many objects, or one range times many alternatives) would make
// the node derive and hold hundreds of millions of scripts or keys.
#ifndef ZARNOCK_NODE_RPC_CALL_POSITIONS_H
#define ZARNOCK_NODE_RPC_CALL_POSITIONS_H

#include <node/rpc/arg_parsers.h>

#include <cstdint>

/** The most positions one call may cover in total: two full ranges, so that
 *  one descriptor with a receiving and a change branch (a two-way multipath
 *  step, as wallets write them) can be derived over the widest range. A
 *  request of a few kilobytes still asks for no more than that, where the
 *  per-range bound alone would let it ask for hundreds of millions. */
inline constexpr uint64_t MAX_CALL_POSITIONS{2 * MAX_RANGE_POSITIONS};

/** The positions one parsed descriptor text covers: `range_size` positions
 *  (1 for an unranged descriptor) for each of its `alternatives` multipath
 *  alternatives (1 without a multipath step). Saturates at the largest
 *  uint64_t instead of wrapping. */
uint64_t DescriptorPositions(uint64_t range_size, uint64_t alternatives);

//! The size of the inclusive range [begin, end]; 0 when end < begin.
uint64_t RangeSize(int64_t begin, int64_t end);

/** Sums the positions of the descriptors of one call (saturating) and, on
 *  Check(), refuses a sum beyond the limit with -8 naming both. */
class CallPositions
{
public:
    explicit CallPositions(uint64_t limit = MAX_CALL_POSITIONS) : m_limit{limit} {}

    void Add(uint64_t positions);
    uint64_t Total() const { return m_total; }
    //! Throws the -8 error object when Total() exceeds the limit.
    void Check() const;

private:
    uint64_t m_limit;
    uint64_t m_total{0};
};

#endif // ZARNOCK_NODE_RPC_CALL_POSITIONS_H
