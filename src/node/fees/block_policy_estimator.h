// The block-confirmation fee estimator: learns from how many blocks the
// node's own mempool transactions needed to confirm, per fee-rate bucket and
// over three time horizons, which fee rate gets a transaction confirmed
// within a given number of blocks.
#ifndef ZARNOCK_NODE_FEES_BLOCK_POLICY_ESTIMATOR_H
#define ZARNOCK_NODE_FEES_BLOCK_POLICY_ESTIMATOR_H

#include <common/policy/feerate.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <node/fees/fee_estimation.h>
#include <node/fees/tx_confirm_stats.h>
#include <node/kernel/removal_reason.h>
#include <util/base/expected.h>
#include <util/files/fs.h>
#include <util/threads/sync.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct FeesFolderToRead;

/** The three time horizons of the statistics. */
enum class EstimateHorizon : int {
    SHORT = 0,
    MEDIUM = 1,
    LONG = 2,
};

/** "short", "medium" or "long"; another value stops the program. */
std::string HorizonName(EstimateHorizon horizon);

/** Which of the smart estimate's candidates gave the answer. */
enum class EstimateReason : int {
    NONE = 0,
    HALF_TARGET = 1,
    TARGET = 2,
    DOUBLE_TARGET = 3,
    CONSERVATIVE = 4,
};

/** The reason's text ("Target 85% Threshold", ...); another value stops the
 *  program. */
std::string EstimateReasonText(EstimateReason reason);

/** The detail of a smart estimate. */
struct FeeCalculation
{
    EstimationResult estimation;
    EstimateReason reason{EstimateReason::NONE};
    int requestedTarget{0};
    int usedTarget{0};
    uint32_t bestHeight{0};
};

/**
 * Tracks mempool transactions that entered at the best seen height, records
 * for each one confirmed in a later block how many blocks it took, and
 * counts those that left the mempool unconfirmed as failures. Statistics
 * decay per block. The manager of the fee estimators owns it and feeds it
 * the mempool and block events; every public operation but construction and
 * destruction takes the estimator's lock for its whole run, so any thread
 * may call them.
 */
//! An estimates file older than this is not read unless stale ones are accepted.
inline constexpr std::chrono::hours MAX_FEE_ESTIMATION_FILE_AGE{60};

class CBlockPolicyEstimator
{
public:
    /** Builds the buckets and horizons, then loads `estimation_filepath`
     *  unless it is missing, unreadable or older than 60 hours (the age
     *  limit is waived with `read_stale_estimates`). A rejected file is
     *  logged and leaves the estimator fresh, and one that does not read is
     *  moved aside. The file is read from `fees_folder` when it is given
     *  (the folder opened once for both estimators' files), else from its
     *  folder opened here. */
    CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates,
                          const FeesFolderToRead* fees_folder = nullptr);
    virtual ~CBlockPolicyEstimator();
    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    /** Starts tracking a transaction that entered the mempool at the best
     *  seen height, unless its flags say its confirmation time would not
     *  reflect its fee rate. */
    void processTransaction(const NewMempoolTransactionInfo& tx);
    /** A transaction left the mempool other than in a block; true when it
     *  was tracked. */
    bool removeMempoolTx(const Txid& hash);
    /** A block at `nBlockHeight` was connected and these tracked or
     *  untracked transactions left the mempool for it. A height not above
     *  the best seen one changes nothing. */
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                      unsigned int nBlockHeight);

    /** The fee rate for confirmation within `confTarget` blocks: the highest
     *  of the 60% answer for half the target, the 85% answer for the target
     *  and the 95% answer for twice it, and in conservative mode (or when
     *  none answered) the 95% answer of the longer horizons. The target is
     *  lowered to what the recorded history supports. The zero rate when
     *  there is no answer. */
    virtual CFeeRate estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const;
    /** One horizon's answer at one threshold; the zero rate when there is
     *  none or the arguments are out of range. */
    CFeeRate estimateHorizonFee(int confTarget, double successThreshold, EstimateHorizon horizon,
                                EstimationResult* result = nullptr) const;
    /** The longest target the horizon tracks. */
    virtual unsigned int maxTrackedTarget(EstimateHorizon horizon) const;
    /** The longest target of the long horizon. */
    unsigned int maxTarget() const;

    /** Counts every still-tracked transaction as having left unconfirmed. */
    void FlushUnconfirmed();
    /** Writes the estimates file (through a temporary file beside it, forced
     *  to disk and renamed over it); problems are logged, never thrown. */
    void FlushFeeEstimates();
    /** FlushUnconfirmed, then FlushFeeEstimates: the shutdown write. */
    void FlushAll();
    /** Writes the estimates in the file format; false (logged) on a stream
     *  error. */
    bool Write(AutoFile& fileout) const;
    /** Reads estimates in the file format; on success they replace the
     *  buckets, horizons and heights, on failure (logged) nothing changes. */
    bool Read(AutoFile& filein);
    /** Why `filein` holds no whole estimates file this node reads: "it
     *  does not read as fee estimates: " and the reason Read would give,
     *  "it is too short for a fee estimates file"
     *  when it ends within the estimates, or that bytes follow them; none
     *  when it reads whole up to its end. Nothing is kept of what is read. */
    static std::optional<std::string> WholeFileProblem(AutoFile& filein);
    /** The estimates file's age in whole hours; 0 when the file's write time
     *  cannot be read, so that the file itself is tried. */
    std::chrono::hours estimatesFileAge() const;

private:
    const fs::path m_estimates_file;
    mutable Mutex m_estimator_mutex;

    unsigned int nBestSeenHeight GUARDED_BY(m_estimator_mutex){0};
    unsigned int firstRecordedHeight GUARDED_BY(m_estimator_mutex){0};
    unsigned int historicalFirst GUARDED_BY(m_estimator_mutex){0};
    unsigned int historicalBest GUARDED_BY(m_estimator_mutex){0};

    struct TrackedTxInfo
    {
        unsigned int entryHeight;
        unsigned int bucketIndex;
    };
    std::map<Txid, TrackedTxInfo> m_tracked_txs GUARDED_BY(m_estimator_mutex);

    std::unique_ptr<TxConfirmStats> m_medium_stats GUARDED_BY(m_estimator_mutex);
    std::unique_ptr<TxConfirmStats> m_short_stats GUARDED_BY(m_estimator_mutex);
    std::unique_ptr<TxConfirmStats> m_long_stats GUARDED_BY(m_estimator_mutex);

    unsigned int m_tracked_count GUARDED_BY(m_estimator_mutex){0};
    unsigned int m_untracked_count GUARDED_BY(m_estimator_mutex){0};

    std::vector<double> buckets;
    std::map<double, unsigned int> bucketMap;

    // The private operations require m_estimator_mutex.
    bool untrackTx(const Txid& hash, bool inBlock) EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex);
    bool processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx)
        EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex);
    double combinedEstimate(unsigned int confTarget, double successThreshold, bool checkShorterHorizon,
                            EstimationResult* result) const EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex);
    double conservativeEstimate(unsigned int doubleTarget, EstimationResult* result) const
        EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex);
    unsigned int maxUsableTarget() const EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex);
    unsigned int currentSpan() const EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex);
    unsigned int historicalSpan() const EXCLUSIVE_LOCKS_REQUIRED(m_estimator_mutex);
    /** The three horizons with the built-in parameters over `buckets`. */
    void MakeHorizons(std::unique_ptr<TxConfirmStats>& medium, std::unique_ptr<TxConfirmStats>& shortStats,
                      std::unique_ptr<TxConfirmStats>& longStats) const;
    /** The load at construction. */
    void LoadEstimatesFile(bool read_stale_estimates, const FeesFolderToRead* given);
    /** The buckets and horizons built, nothing loaded: the public
     *  constructor's first step. */
    explicit CBlockPolicyEstimator(const fs::path& estimation_filepath);
    /** Read's work: the reason (the text a read error gives) when it fails,
     *  the estimator then unchanged. */
    std::optional<std::string> ReadEstimates(AutoFile& filein);
};

/** The smart estimate as the estimator manager reports it: the rate with
 *  the target used, or "Insufficient data or no feerate found". */
util::Expected<FeeRateEstimation, FeeRateEstimationError>
EstimateBlockPolicyFeeRate(const CBlockPolicyEstimator& estimator, int target, bool conservative);

#endif // ZARNOCK_NODE_FEES_BLOCK_POLICY_ESTIMATOR_H
