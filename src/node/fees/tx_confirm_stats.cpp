/*
 * Keeps decayed per-bucket averages of how fast transactions confirm and turns them into a
 * fee-rate estimate. A transaction enters through AddPending, whose returned bucket index goes
 * back into removeTx when it leaves, while RecordConfirmation adds confirmed ones to the averages.
 * Pending counts live in a ring indexed by entry height modulo MaxConfirms(), and RollPendingSlot
 * empties a row into pendingOld before its slot serves a new height. EstimateMedianVal reads
 * averages and pending counts together, and WriteTo and Read carry only the averages, decay and
 * scale.
 */
#include <node/fees/tx_confirm_stats.h>

#include <node/fees/double_format.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

// The matrices are indexed [period][bucket]. confAvg must have its size before
// ResizePendingCounters runs, because MaxConfirms() derives the number of ring rows from it.
TxConfirmStats::TxConfirmStats(const std::vector<double>& defaultBuckets,
                               const std::map<double, unsigned int>& defaultBucketMap,
                               unsigned int maxPeriods, double decay, unsigned int _scale)
    : buckets{defaultBuckets}, bucketMap{defaultBucketMap}, decayFactor{decay}, scale{_scale}
{
    assert(_scale != 0 && "_scale must be non-zero");
    confAvg.assign(maxPeriods, std::vector<double>(buckets.size(), 0.0));
    failAvg.assign(maxPeriods, std::vector<double>(buckets.size(), 0.0));
    txCountAvg.assign(buckets.size(), 0.0);
    feerateSumAvg.assign(buckets.size(), 0.0);
    ResizePendingCounters(buckets.size());
}

void TxConfirmStats::ResizePendingCounters(size_t newbuckets)
{
    // Depends on scale and confAvg being final. Counters added by the growth start at 0.
    pendingByHeight.resize(MaxConfirms());
    for (auto& row : pendingByHeight)
        row.resize(newbuckets);
    pendingOld.resize(newbuckets);
}

// Boundaries are inclusive upper limits: with 1000, 1100 and 1200 mapped to 0, 1 and 2, a rate of
// 1100 gives bucket 1 and 1100.5 gives bucket 2.
unsigned int TxConfirmStats::BucketOf(double val) const
{
    // The last boundary stands for an infinite rate, so every finite rate
    // finds a bucket.
    return bucketMap.lower_bound(val)->second;
}

unsigned int TxConfirmStats::AddPending(unsigned int nBlockHeight, double val)
{
    const unsigned int bucketindex = BucketOf(val);
    pendingByHeight[nBlockHeight % pendingByHeight.size()][bucketindex]++;
    return bucketindex;
}

void TxConfirmStats::removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight,
                              unsigned int bucketindex, bool inBlock)
{
    // Before any block has been seen the wait counts as 0. An entry height above the best height
    // wraps in the unsigned subtraction and turns negative in the cast, which the next check
    // catches.
    int blocksAgo = nBestSeenHeight == 0 ? 0 : static_cast<int>(nBestSeenHeight - entryHeight);
    if (blocksAgo < 0) {
        LogAtDebug(KzLog::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    const unsigned int rows = pendingByHeight.size();
    // After a full turn of the ring the count has moved to pendingOld. With 12 rows, an entry at
    // height 100 sits in slot 4 until RollPendingSlot(112) clears that slot, and at best height
    // 112 blocksAgo is 12, so pendingOld is the place to look.
    if (static_cast<unsigned int>(blocksAgo) >= rows) {
        if (pendingOld[bucketindex] > 0) {
            pendingOld[bucketindex]--;
        } else {
            LogAtDebug(KzLog::ESTIMATEFEE,
                       "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n",
                       bucketindex);
        }
    } else {
        const unsigned int slot = entryHeight % rows;
        if (pendingByHeight[slot][bucketindex] > 0) {
            pendingByHeight[slot][bucketindex]--;
        } else {
            LogAtDebug(KzLog::ESTIMATEFEE,
                       "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n",
                       slot, bucketindex);
        }
    }
    // Only whole periods count as failures, so the division rounds down: with scale 2, leaving
    // after 5 blocks gives periodsAgo 2 and marks periods 0 and 1, the waits of 2 and 4 blocks.
    if (!inBlock && static_cast<unsigned int>(blocksAgo) >= scale) {
        assert(scale != 0);
        const unsigned int periodsAgo = static_cast<unsigned int>(blocksAgo) / scale;
        for (size_t i = 0; i < periodsAgo && i < failAvg.size(); i++)
            failAvg[i][bucketindex]++;
    }
}

void TxConfirmStats::RollPendingSlot(unsigned int nBlockHeight)
{
    // Must run before AddPending is called for the same height, or the new entries would be moved
    // to pendingOld along with the old ones.
    auto& row = pendingByHeight[nBlockHeight % pendingByHeight.size()];
    for (size_t j = 0; j < row.size(); j++) {
        pendingOld[j] += row[j];
        row[j] = 0;
    }
}

void TxConfirmStats::DecayAverages()
{
    // The loop takes its bounds from confAvg alone and indexes failAvg with them.
    assert(confAvg.size() == failAvg.size());
    for (size_t i = 0; i < confAvg.size(); i++) {
        for (size_t j = 0; j < confAvg[i].size(); j++) {
            confAvg[i][j] *= decayFactor;
            failAvg[i][j] *= decayFactor;
        }
    }
    // Fee-rate sums and counts shrink by the same factor, so their quotient remains the bucket's
    // average rate.
    for (double& v : feerateSumAvg)
        v *= decayFactor;
    for (double& v : txCountAvg)
        v *= decayFactor;
}

void TxConfirmStats::RecordConfirmation(int blocksToConfirm, double val)
{
    // A delay of 0 would round to period 0 and make i - 1 wrap below the first row.
    if (blocksToConfirm < 1) return;
    // Rounds up, since a period counts only delays it fully covers: with scale 2, a delay of 5
    // blocks gives 3, so confAvg[2] (within 6 blocks) and all later rows are incremented.
    const unsigned int periodsToConfirm = (static_cast<unsigned int>(blocksToConfirm) + scale - 1) / scale;
    const unsigned int bucketindex = BucketOf(val);
    for (size_t i = periodsToConfirm; i <= confAvg.size(); i++)
        confAvg[i - 1][bucketindex]++;
    // Counted even when the delay exceeds the last period and no confAvg row changed; such a
    // transaction lowers the success share for every target.
    txCountAvg[bucketindex]++;
    feerateSumAvg[bucketindex] += val;
}

BucketRangeStats TxConfirmStats::RangeStats(unsigned int lo, unsigned int hi, double conf, double total,
                                            int pending, double fail) const
{
    return BucketRangeStats{lo ? buckets[lo - 1] : 0,     buckets[hi], conf, total,
                            static_cast<double>(pending), fail};
}

namespace {

//! The share of a range's transactions confirmed within the target, in
//! percent, for the log line.
float RangePercent(const BucketRangeStats& r)
{
    // A default range has all counts at 0, and is reported as 0 percent instead of dividing by
    // zero.
    const double all = r.confirmedTotal + r.stillPending + r.leftUnconfirmed;
    return all == 0 ? 0.0f : static_cast<float>(100 * r.confirmedInTarget / all);
}

} // namespace

// Scans from the highest bucket down, gathering buckets into a range until it holds enough
// transactions to judge. confTarget must lie between 1 and MaxConfirms(), because the period
// derived from it indexes the matrices unchecked.
double TxConfirmStats::EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                                         unsigned int nBlockHeight, EstimationResult* result) const
{
    double nConf = 0, totalNum = 0, failNum = 0, partialNum = 0;
    int extraNum = 0;
    const unsigned int periodTarget = (static_cast<unsigned int>(confTarget) + scale - 1) / scale;
    const unsigned int maxbucketindex = buckets.size() - 1;
    const unsigned int rows = pendingByHeight.size();

    unsigned int curNearBucket = maxbucketindex, curFarBucket = maxbucketindex;
    unsigned int bestNearBucket = maxbucketindex, bestFarBucket = maxbucketindex;
    bool newBucketRange = true, passing = true, foundAnswer = false;
    BucketRangeStats passBucket, failBucket;
    // Reads the running totals at the time of the call, so it has to run before they are reset.
    // The near bucket has the higher index because the scan goes down.
    const auto fillFail = [&] {
        failBucket = RangeStats(std::min(curNearBucket, curFarBucket), std::max(curNearBucket, curFarBucket),
                                nConf, totalNum, extraNum, failNum);
    };

    for (int bucket = static_cast<int>(maxbucketindex); bucket >= 0; --bucket) {
        if (newBucketRange) {
            curNearBucket = bucket;
            newBucketRange = false;
        }
        curFarBucket = bucket;
        nConf += confAvg[periodTarget - 1][bucket];
        partialNum += txCountAvg[bucket];
        totalNum += txCountAvg[bucket];
        failNum += failAvg[periodTarget - 1][bucket];
        // Transactions still pending that have waited at least the target.
        // A delay longer than the chain itself names no entry height: below
        // that height the ring row would wrap onto recent entries.
        for (unsigned int confct = confTarget; confct < MaxConfirms() && confct <= nBlockHeight; confct++) {
            // With 12 rows, height 100 and target 10, the delays 10 and 11 read slots 6 and 5, the
            // entries of heights 90 and 89.
            extraNum += pendingByHeight[(nBlockHeight - confct) % rows][bucket];
        }
        // These have outwaited the whole ring, and so any target.
        extraNum += pendingOld[bucket];
        // A bucket gaining n transactions per decay step settles near n / (1 - decayFactor), so
        // sufficientTxVal acts as a rate per step: 0.5 at decay 0.95 asks for a decayed count of
        // about 10.
        if (partialNum < sufficientTxVal / (1 - decayFactor)) continue;

        // Cleared before the verdict, so a failing range must gather a full new quota before it is
        // judged again, while its other totals keep growing.
        partialNum = 0;
        const double curPct = nConf / (totalNum + failNum + extraNum);
        if (curPct < successBreakPoint) {
            // Not reset: a failing range is merged into the next one down.
            if (passing) {
                // Records only the first failure since the last pass; later merges leave it as it
                // is.
                fillFail();
                passing = false;
            }
            continue;
        }
        // The buckets that failed earlier are now part of a passing range, so the recorded failure
        // no longer applies.
        failBucket = BucketRangeStats{};
        foundAnswer = true;
        passing = true;
        passBucket.confirmedInTarget = nConf;
        passBucket.confirmedTotal = totalNum;
        passBucket.stillPending = extraNum;
        passBucket.leftUnconfirmed = failNum;
        nConf = totalNum = failNum = 0;
        extraNum = 0;
        // Each pass overwrites the previous one, which makes the lowest passing range win. A
        // failure further down leaves it in place.
        bestNearBucket = curNearBucket;
        bestFarBucket = curFarBucket;
        newBucketRange = true;
    }

    const unsigned int minBucket = std::min(bestNearBucket, bestFarBucket);
    const unsigned int maxBucket = std::max(bestNearBucket, bestFarBucket);
    double txSum = 0;
    for (unsigned int j = minBucket; j <= maxBucket; j++)
        txSum += txCountAvg[j];

    double median = -1;
    if (foundAnswer && txSum != 0) {
        // Individual rates are not kept, so the median is located by count. For counts 10, 30 and
        // 20, half is 30; the first bucket leaves 20 to find, the second holds 30, and its average
        // rate is returned.
        double half = txSum / 2;
        for (unsigned int j = minBucket; j <= maxBucket; j++) {
            if (txCountAvg[j] < half) {
                half -= txCountAvg[j];
            } else {
                median = feerateSumAvg[j] / txCountAvg[j];
                break;
            }
        }
        passBucket.rangeStart = minBucket ? buckets[minBucket - 1] : 0;
        passBucket.rangeEnd = buckets[maxBucket];
    }
    // The lowest buckets never reached a sufficient count: report them.
    if (passing && !newBucketRange) fillFail();

    LogAtDebug(
        KzLog::ESTIMATEFEE,
        "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
        "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
        confTarget, 100.0 * successBreakPoint, decayFactor, median, passBucket.rangeStart,
        passBucket.rangeEnd, RangePercent(passBucket), passBucket.confirmedInTarget,
        passBucket.confirmedTotal, static_cast<int>(passBucket.stillPending), passBucket.leftUnconfirmed,
        failBucket.rangeStart, failBucket.rangeEnd, RangePercent(failBucket), failBucket.confirmedInTarget,
        failBucket.confirmedTotal, static_cast<int>(failBucket.stillPending), failBucket.leftUnconfirmed);

    // Filled in even when the return value is -1; the pass range then keeps its -1 boundaries.
    if (result) *result = EstimationResult{passBucket, failBucket, decayFactor, scale};
    return median;
}

void TxConfirmStats::WriteTo(AutoFile& fileout) const
{
    // The field order is the file format and must match Read. Pending counts are not part of the
    // record.
    fileout << WithFormatter<EncodedDoubleFormatter>(decayFactor) << scale;
    fileout << WithFormatter<DoubleVectorFormatter>(feerateSumAvg)
            << WithFormatter<DoubleVectorFormatter>(txCountAvg);
    fileout << WithFormatter<DoubleMatrixFormatter>(confAvg) << WithFormatter<DoubleMatrixFormatter>(failAvg);
}

void TxConfirmStats::Read(AutoFile& filein, size_t numBuckets)
{
    filein >> WithFormatter<EncodedDoubleFormatter>(decayFactor);
    // A decay of 1 would make the divisor 1 - decayFactor in EstimateMedianVal zero.
    if (decayFactor <= 0 || decayFactor >= 1) {
        throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    filein >> scale;
    if (scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");

    filein >> WithFormatter<DoubleVectorFormatter>(feerateSumAvg);
    if (feerateSumAvg.size() != numBuckets) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in feerate average bucket count");
    }
    filein >> WithFormatter<DoubleVectorFormatter>(txCountAvg);
    if (txCountAvg.size() != numBuckets) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in tx count bucket count");
    }

    filein >> WithFormatter<DoubleMatrixFormatter>(confAvg);
    // Multiplied in 64 bits so that a huge scale cannot wrap into the accepted range. Scale 24
    // with 42 periods gives 1008 and just passes; an empty matrix gives 0 and is rejected, as the
    // ring would have no rows to index.
    const uint64_t maxConfirms = static_cast<uint64_t>(scale) * confAvg.size();
    if (maxConfirms == 0 || maxConfirms > 1008) {
        throw std::runtime_error(
            "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) "
            "confirms");
    }
    for (const auto& row : confAvg) {
        if (row.size() != numBuckets) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in feerate conf average bucket count");
        }
    }

    filein >> WithFormatter<DoubleMatrixFormatter>(failAvg);
    // DecayAverages and EstimateMedianVal index both matrices with the same period, so their
    // shapes must agree.
    if (failAvg.size() != confAvg.size()) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    for (const auto& row : failAvg) {
        if (row.size() != numBuckets) {
            throw std::runtime_error(
                "Corrupt estimates file. Mismatch in one of failure average bucket counts");
        }
    }

    // Comes last because the ring size follows from the scale and period count just read, by now
    // limited to 1008 rows.
    ResizePendingCounters(numBuckets);
    LogAtDebug(KzLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n",
               numBuckets, maxConfirms);
}
