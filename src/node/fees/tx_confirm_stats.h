// The decayed confirmation statistics of one time horizon of the
// block-confirmation fee estimator, and the ranges of buckets an estimate
// reports.
#ifndef ZARNOCK_NODE_FEES_TX_CONFIRM_STATS_H
#define ZARNOCK_NODE_FEES_TX_CONFIRM_STATS_H

#include <consensus/serialize/streams.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

/** One range of buckets as an estimate reports it. */
struct BucketRangeStats
{
    double rangeStart{-1}; //!< boundary below the range's lowest bucket (0 for bucket 0)
    double rangeEnd{-1};   //!< boundary of the range's highest bucket
    double confirmedInTarget{0};
    double confirmedTotal{0};
    double stillPending{0};
    double leftUnconfirmed{0};
};

/** The detail of one horizon's estimate. */
struct EstimationResult
{
    BucketRangeStats passRange;
    BucketRangeStats failRange;
    double decayFactor{0};
    uint32_t scale{0};
};

/**
 * Statistics of one horizon over the estimator's fee-rate buckets: per
 * bucket the decayed counts of confirmed transactions and of their fee
 * rates, per period and bucket the decayed counts of transactions confirmed
 * within (period + 1) * scale blocks and of those that left unconfirmed
 * after waiting that long, and undecayed counts of tracked transactions
 * still pending, by entry height. Every operation runs under the owning
 * estimator's lock; the bucket containers are the estimator's own and must
 * outlive this object.
 */
class TxConfirmStats
{
public:
    /** `_scale` must not be 0. */
    TxConfirmStats(const std::vector<double>& defaultBuckets,
                   const std::map<double, unsigned int>& defaultBucketMap, unsigned int maxPeriods,
                   double decay, unsigned int _scale);

    /** Sizes the ring of pending counters to MaxConfirms() rows of
     *  `newbuckets` counters and pendingOld to `newbuckets`, keeping values. */
    void ResizePendingCounters(size_t newbuckets);
    /** Counts a transaction entering at `nBlockHeight`; its bucket index. */
    unsigned int AddPending(unsigned int nBlockHeight, double val);
    /** Takes a tracked transaction out of the pending counters; one that
     *  left unconfirmed (`inBlock` false) counts as a failure in every
     *  period it has fully waited. */
    void removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketIndex,
                  bool inBlock);
    /** Moves the ring row that block `nBlockHeight` reuses into pendingOld. */
    void RollPendingSlot(unsigned int nBlockHeight);
    /** Multiplies every decayed value by the decay factor. */
    void DecayAverages();
    /** Counts a transaction confirmed after `blocksToConfirm` blocks. */
    void RecordConfirmation(int blocksToConfirm, double val);

    /** The average confirmed fee rate of the bucket holding the median
     *  transaction of the lowest range of buckets, walking down from the
     *  highest, whose share of transactions confirmed within `confTarget`
     *  blocks reaches `successBreakPoint`; -1 when no range qualifies. */
    double EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                             unsigned int nBlockHeight, EstimationResult* result = nullptr) const;

    /** The longest confirmation delay tracked: scale times periods. */
    unsigned int MaxConfirms() const { return scale * static_cast<unsigned int>(confAvg.size()); }

    /** Writes decay, scale and the four arrays. */
    void WriteTo(AutoFile& fileout) const;
    /** Reads a record written for `numBuckets` buckets, replacing this
     *  object's decay, scale and arrays; throws std::runtime_error or a
     *  stream failure on a malformed record (this object is then spent). */
    void Read(AutoFile& filein, size_t numBuckets);

private:
    const std::vector<double>& buckets;
    const std::map<double, unsigned int>& bucketMap;

    std::vector<double> txCountAvg;
    std::vector<std::vector<double>> confAvg;
    std::vector<std::vector<double>> failAvg;
    std::vector<double> feerateSumAvg;

    double decayFactor;
    unsigned int scale;

    std::vector<std::vector<int>> pendingByHeight;
    std::vector<int> pendingOld;

    /** The bucket of a fee rate: the first whose boundary is not below it. */
    unsigned int BucketOf(double val) const;
    /** The range of buckets [lo, hi] with its counts. */
    BucketRangeStats RangeStats(unsigned int lo, unsigned int hi, double conf, double total, int pending,
                                double fail) const;
};

#endif // ZARNOCK_NODE_FEES_TX_CONFIRM_STATS_H
