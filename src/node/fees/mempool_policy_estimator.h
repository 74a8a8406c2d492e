// The mempool-based fee estimator: builds a block template over the current
// mempool and reads the fee rates at the 2,000,000 and 3,000,000 weight
// marks of its chunks, highest fee rate first. Its answers are only trusted
// while the last six connected blocks show that the mempool held most of
// what was mined, which it tracks per block and keeps in a small file.
#ifndef ZARNOCK_NODE_FEES_MEMPOOL_POLICY_ESTIMATOR_H
#define ZARNOCK_NODE_FEES_MEMPOOL_POLICY_ESTIMATOR_H

#include <common/policy/feerate.h>
#include <consensus/arith/uint256.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/fees/fee_estimation.h>
#include <node/kernel/removal_reason.h>
#include <node/mining/block_assembler.h>
#include <util/base/expected.h>
#include <util/files/fs.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;
class ChainstateManager;
struct FeesFolderToRead;

/** One tracked connected block. */
struct MinedBlockStats
{
    uint64_t block_height{0};
    //! Weight of the block's transactions that the mempool held.
    uint64_t mempool_txs_weight{0};
    //! Weight of the block's transactions other than the coinbase.
    uint64_t block_weight{0};

    bool operator==(const MinedBlockStats&) const = default;

    template<typename Stream> void Serialize(Stream& s) const
    {
        s << block_height << mempool_txs_weight << block_weight;
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        s >> block_height >> mempool_txs_weight >> block_weight;
    }
};

//! Blocks tracked at most, needed for a health verdict, and read at most
//! from the file.
inline constexpr size_t MEMPOOL_ESTIMATOR_TRACKED_BLOCKS{6};
//! Below this total block weight the tracked blocks are too light to judge
//! coverage by.
inline constexpr uint64_t MEMPOOL_ESTIMATOR_MIN_BLOCK_WEIGHT{4'000'000};
//! The share of mined weight the mempool must have held.
inline constexpr double MEMPOOL_ESTIMATOR_REQUIRED_COVERAGE{0.75};
//! How long one template's answers are served for.
inline constexpr std::chrono::seconds MEMPOOL_ESTIMATOR_CACHE_LIFETIME{7};
//! The target every answer of this estimator carries.
inline constexpr int32_t MEMPOOL_ESTIMATOR_TARGET{2};
//! The only version of the statistics file.
inline constexpr int32_t MEMPOOL_ESTIMATOR_FILE_VERSION{1};

/** The answers of one template, kept for a few seconds on one chain tip. */
class FeeRateCache
{
public:
    /** The conservative and economical rates when they were set less than
     *  the lifetime ago (inclusive) on `tip_hash`. */
    std::optional<std::pair<CFeeRate, CFeeRate>> Get(const uint256& tip_hash) const;
    /** Stores both rates for `tip_hash`, stamped now. */
    void Set(const CFeeRate& conservative, const CFeeRate& economical, const uint256& tip_hash);
    void Clear();

private:
    CFeeRate m_conservative;
    CFeeRate m_economical;
    bool m_has_value{false};
    uint256 m_tip_hash;
    NodeClock::time_point m_time{};
};

/** The chunk fee rates at the two weight marks; an empty rate (size 0) for
 *  a mark the chunks never passed. */
struct FeeRatePercentiles
{
    CFeeRate p50;
    CFeeRate p75;
};

/** Walks `chunks`, sorted highest fee rate first, summing four times each
 *  chunk's virtual size: the first chunk whose running weight exceeds
 *  1,999,999 gives p50, the first to exceed 2,999,999 gives p75. */
FeeRatePercentiles ComputeFeeRatePercentiles(std::span<const node::ChunkFeerate> chunks);

/** The mempool estimator's error: source mempool policy, the empty rate,
 *  target 2 and `message`. */
FeeRateEstimationError MakeMempoolEstimateError(std::string message);

/**
 * Owned and fed by the fee estimator manager. One mutex guards the tracked
 * statistics, the last block hash and the cache; cs_main is taken only while
 * that mutex is not held, and the mempool takes its own lock inside its
 * calls, so any thread may call every operation.
 */
class MemPoolFeeRateEstimator
{
public:
    enum class MempoolHealth {
        HEALTHY = 0,
        INSUFFICIENT_DATA = 1,
        UNRELIABLE = 2,
    };

    /** `mempool` and `chainman` must outlive the estimator. Reads the
     *  statistics file at once; a missing or rejected file leaves it empty. */
    MemPoolFeeRateEstimator(fs::path file_path, CTxMemPool* mempool, ChainstateManager* chainman,
                            const FeesFolderToRead* fees_folder = nullptr);
    MemPoolFeeRateEstimator(const MemPoolFeeRateEstimator&) = delete;
    MemPoolFeeRateEstimator& operator=(const MemPoolFeeRateEstimator&) = delete;

    /** Records the connected block at `height` and what the mempool held of
     *  it. A height at or below a tracked one drops those records first; a
     *  height gap starts the record afresh. The block holds its coinbase. */
    void MempoolTxsRemovedForBlock(const std::shared_ptr<const CBlock>& block,
                                   const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                   unsigned int height);
    /** The start-up mempool load failed: the statistics go. */
    void MempoolLoadFailed();

    /** Whether the tracked blocks say the mempool can be trusted. */
    MempoolHealth GetMempoolHealth() const;

    /** The rate at the 2,000,000 weight mark (conservative) or the
     *  3,000,000 mark (economical) of a template over the mempool, or the
     *  mempool's floor when the template is lighter; always target 2. */
    util::Expected<FeeRateEstimation, FeeRateEstimationError> EstimateFeeRate(bool conservative) const;

    /** Writes the statistics file; problems are logged, never thrown. */
    void FlushMinedBlockStats() const;
    /** Loads the statistics file when there is one, from `fees_folder`
     *  when it is given (the folder opened once for both estimators' files),
     *  else from its folder opened here. A file of another version, or one
     *  that does not read, is moved aside. */
    void ReadFromDisk(const FeesFolderToRead* fees_folder = nullptr);
    /** Replaces the statistics with the file's when it is acceptable (at
     *  most six consecutive records ending at the active tip, or none).
     *  `unreadable`, when given, tells whether it failed as a file of
     *  another version or one that does not read. */
    bool Read(AutoFile& file, bool* unreadable = nullptr);
    /** Serialises the statistics; false on a stream error. */
    bool Write(AutoFile& file) const;

    /** A copy of the tracked statistics, oldest first. */
    std::vector<MinedBlockStats> GetMinedBlockStats() const;

private:
    const fs::path m_file_path;
    CTxMemPool* const m_mempool;
    ChainstateManager* const m_chainman;

    mutable Mutex m_mutex;
    std::vector<MinedBlockStats> m_mined_block_stats GUARDED_BY(m_mutex);
    uint256 m_last_block_hash GUARDED_BY(m_mutex);
    mutable FeeRateCache m_cache GUARDED_BY(m_mutex);

    /** The health verdict; requires m_mutex. */
    MempoolHealth HealthLocked() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** A template over the mempool without the validity test, or null. */
    std::unique_ptr<node::CBlockTemplate> BuildTemplate() const;
};

#endif // ZARNOCK_NODE_FEES_MEMPOOL_POLICY_ESTIMATOR_H
