// The rounding of the fee filter announced to peers: a minimum fee rate is
// mapped to one of a fixed, coarse set of values, with a random choice
// between the two neighbours, so that the announcement reveals little about
// the node's exact mempool state.
#ifndef ZARNOCK_NODE_FEES_FEE_FILTER_QUANTIZER_H
#define ZARNOCK_NODE_FEES_FEE_FILTER_QUANTIZER_H

#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <mutex>
#include <set>

class FeeFilterQuantizer
{
public:
    /** The set is 0, then half the base rate per 1000 virtual bytes (at
     *  least 1), growing by 10% per value up to 10000000. `rng` must outlive
     *  the quantizer. */
    FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& rng);

    /** The value of the set at or above `current_min_fee` (pellions per 1000
     *  virtual bytes), kept with probability about 1/3 and otherwise replaced
     *  by its lower neighbour; the largest value for a fee above the set.
     *  Any thread may call it. */
    CAmount Quantize(CAmount current_min_fee);

private:
    std::set<double> m_fee_steps;
    Mutex m_rand_context_mutex;
    FastRandomContext& m_rand_context;
};

#endif // ZARNOCK_NODE_FEES_FEE_FILTER_QUANTIZER_H
