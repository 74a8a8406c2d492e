/*
 * Turns the current mempool into two fee rates and decides whether that mempool deserves belief.
 * Connected blocks feed a short run of consecutive records; an estimate first checks those
 * records, then tries a cache tied to the chain tip, and only then builds a block template and
 * reads its sorted chunks. The records and the hash of the last block go to disk on a flush and
 * come back at construction, where they are accepted only if they end at the active tip. m_mutex
 * guards records, hash and cache, and is never held together with cs_main, so neither order of the
 * two can deadlock.
 */
#include <node/fees/mempool_policy_estimator.h>

#include <common/policy/policy.h>
#include <compat/files.h>
#include <node/fees/estimator_files.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembly_options.h>
#include <node/validation/chainstate.h>
#include <util/base/syserror.h>
#include <util/fees/feefrac.h>
#include <util/fees/fees.h>
#include <util/files/fs_helpers.h>
#include <util/files/own_file.h>
#include <util/logging/logging.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace {

//! The text every line and error of this estimator starts with.
std::string_view Source() { return FeeSourceToString(FeeSource::MempoolPolicy); }

//! Weights, not virtual sizes, are what the marks count.
constexpr int64_t WEIGHT_PER_VBYTE{4};
// One below the round figure because the comparison is strict: weights grow in steps of 4, so a
// running weight of exactly 2,000,000 is the first to pass.
constexpr int64_t P50_WEIGHT_MARK{1'999'999};
constexpr int64_t P75_WEIGHT_MARK{2'999'999};

/** Adds `stats` to the tracked list, keeping it consecutive and at most six
 *  long: records at or above the new height belong to a replaced branch,
 *  and a gap means blocks went by unseen, so the older records no longer
 *  describe the blocks just before the new one. */
void AddMinedBlockStats(std::vector<MinedBlockStats>& tracked, MinedBlockStats stats)
{
    // Heights ascend in the list, so everything from the first match onwards is stale. With 100 to
    // 105 tracked, a new 103 drops 103, 104 and 105 and is then appended after 102.
    const auto stale = std::find_if(tracked.begin(), tracked.end(), [&](const MinedBlockStats& s) {
        return s.block_height >= stats.block_height;
    });
    if (stale != tracked.end()) {
        LogAtDebug(KzLog::ESTIMATEFEE,
                   "%s: connected block height=%s discards tracked mined-block stats from height=%s to "
                   "height=%s; stale_stats=%s",
                   Source(), stats.block_height, stale->block_height, tracked.back().block_height,
                   static_cast<size_t>(tracked.end() - stale));
        tracked.erase(stale, tracked.end());
    }
    // Runs after the stale records are gone, so a replaced branch is not mistaken for a gap. With
    // 105 last, 106 continues the run, while 108 clears it and becomes the sole record.
    if (!tracked.empty() && tracked.back().block_height + 1 != stats.block_height) {
        LogAtDebug(KzLog::ESTIMATEFEE,
                   "%s: clearing mined-block stats after height gap; tracked_stats=%s expected_height=%s "
                   "received_height=%s",
                   Source(), tracked.size(), tracked.back().block_height + 1, stats.block_height);
        tracked.clear();
    } else if (tracked.size() == MEMPOOL_ESTIMATOR_TRACKED_BLOCKS) {
        // The oldest record sits at the front, so a seventh block pushes out the first and the
        // list stays at six.
        tracked.erase(tracked.begin());
    }
    tracked.push_back(stats);
}

} // namespace

// Has no lock of its own; the estimator calls it under m_mutex. A value set at second 10 is served
// up to and including second 17, and only while the caller's tip is the one it was stored for.
std::optional<std::pair<CFeeRate, CFeeRate>> FeeRateCache::Get(const uint256& tip_hash) const
{
    if (!m_has_value) return std::nullopt;
    if (NodeClock::now() > m_time + MEMPOOL_ESTIMATOR_CACHE_LIFETIME) return std::nullopt;
    if (m_tip_hash != tip_hash) return std::nullopt;
    return std::pair{m_conservative, m_economical};
}

void FeeRateCache::Set(const CFeeRate& conservative, const CFeeRate& economical, const uint256& tip_hash)
{
    m_conservative = conservative;
    m_economical = economical;
    m_tip_hash = tip_hash;
    // This flag alone marks the cache as filled, so Get never has to read meaning into a default
    // hash or time.
    m_has_value = true;
    m_time = NodeClock::now();
}

// The two rates stay in place but cannot be reached, because Get tests the flag first.
void FeeRateCache::Clear()
{
    m_has_value = false;
    m_tip_hash = uint256{};
    m_time = NodeClock::time_point{};
}

// Relies on the caller's sorting. Chunks of 300,000, 250,000 and 300,000 virtual bytes bring the
// running weight to 1,200,000, 2,200,000 and 3,400,000, so the second gives p50 and the third p75.
// A single chunk of 800,000 passes both marks at once and gives both.
FeeRatePercentiles ComputeFeeRatePercentiles(std::span<const node::ChunkFeerate> chunks)
{
    FeeRatePercentiles result;
    int64_t total_weight{0};
    for (const node::ChunkFeerate& chunk : chunks) {
        total_weight += WEIGHT_PER_VBYTE * chunk.vsize;
        // Size 0 means p50 is not set yet; without this test each later chunk would overwrite it
        // with a lower rate.
        if (result.p50.GetSize() == 0 && total_weight > P50_WEIGHT_MARK) {
            result.p50 = CFeeRate{chunk.fee, chunk.vsize};
        }
        if (total_weight > P75_WEIGHT_MARK) {
            result.p75 = CFeeRate{chunk.fee, chunk.vsize};
            // The p75 mark lies above the p50 mark, so both are filled by now and later chunks
            // cannot change the result.
            break;
        }
    }
    return result;
}

FeeRateEstimationError MakeMempoolEstimateError(std::string message)
{
    return FeeRateEstimationError{FeeSource::MempoolPolicy, CFeeRate{}, MEMPOOL_ESTIMATOR_TARGET,
                                  std::move(message)};
}

MemPoolFeeRateEstimator::MemPoolFeeRateEstimator(fs::path file_path, CTxMemPool* mempool,
                                                 ChainstateManager* chainman,
                                                 const FeesFolderToRead* fees_folder)
    : m_file_path{std::move(file_path)}, m_mempool{mempool}, m_chainman{chainman}
{
    // Checked before the file is read, since Read asks m_chainman for the active tip. The chain
    // should already have its tip by then, or a file with records is ignored.
    assert(m_mempool != nullptr && m_chainman != nullptr);
    ReadFromDisk(fees_folder);
}

void MemPoolFeeRateEstimator::MempoolTxsRemovedForBlock(
    const std::shared_ptr<const CBlock>& block,
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int height)
{
    assert(!block->vtx.empty());
    MinedBlockStats stats;
    stats.block_height = height;
    // Starts at 1 to skip the coinbase, which never passes through a mempool and would make
    // coverage look lower than it is.
    for (size_t i = 1; i < block->vtx.size(); ++i) {
        stats.block_weight += static_cast<uint64_t>(TransactionWeight(*block->vtx[i]));
    }
    for (const RemovedMempoolTransactionInfo& removed : txs_removed_for_block) {
        stats.mempool_txs_weight += static_cast<uint64_t>(TransactionWeight(*removed.m_tx));
    }
    const uint256 block_hash{block->GetHash()};

    LockGuard lock{m_mutex};
    // Records, hash and cache change under one lock, so a concurrent Write saves a hash that
    // belongs to the last record.
    AddMinedBlockStats(m_mined_block_stats, stats);
    m_last_block_hash = block_hash;
    m_cache.Clear();
}

void MemPoolFeeRateEstimator::MempoolLoadFailed()
{
    LockGuard lock{m_mutex};
    // Records loaded from disk describe a mempool that did not come back. Once they are gone,
    // estimates fail with insufficient data until six new blocks have been connected.
    if (m_mined_block_stats.empty()) return;
    LogAtInfo("%s: mempool did not load; clearing mined-block stats", Source());
    m_mined_block_stats.clear();
}

MemPoolFeeRateEstimator::MempoolHealth MemPoolFeeRateEstimator::GetMempoolHealth() const
{
    LockGuard lock{m_mutex};
    return HealthLocked();
}

MemPoolFeeRateEstimator::MempoolHealth MemPoolFeeRateEstimator::HealthLocked() const
{
    // A replaced branch or a height gap can bring the count back below six, so this state also
    // occurs long after start-up.
    if (m_mined_block_stats.size() < MEMPOOL_ESTIMATOR_TRACKED_BLOCKS) {
        LogAtDebug(KzLog::ESTIMATEFEE,
                   "%s: mempool health check failed; tracked_blocks=%s required_blocks=%s", Source(),
                   m_mined_block_stats.size(), MEMPOOL_ESTIMATOR_TRACKED_BLOCKS);
        return MempoolHealth::INSUFFICIENT_DATA;
    }
    uint64_t total{0};
    uint64_t removed{0};
    for (const MinedBlockStats& stats : m_mined_block_stats) {
        total += stats.block_weight;
        removed += stats.mempool_txs_weight;
    }
    // Few mined transactions say little about coverage, so a quiet chain passes. This return also
    // keeps a total of zero, as from six blocks holding only a coinbase, away from the division
    // below.
    if (total < MEMPOOL_ESTIMATOR_MIN_BLOCK_WEIGHT) {
        LogAtDebug(KzLog::ESTIMATEFEE,
                   "%s: mempool health check passed; low activity, total_block_weight=%s minimum=%s",
                   Source(), total, MEMPOOL_ESTIMATOR_MIN_BLOCK_WEIGHT);
        return MempoolHealth::HEALTHY;
    }
    // Weights are summed over all six blocks, not averaged per block, so heavy blocks count for
    // more. With 12,000,000 mined, 9,000,000 from the mempool gives exactly 0.75 and passes.
    const double coverage{static_cast<double>(removed) / static_cast<double>(total)};
    const bool passed{coverage >= MEMPOOL_ESTIMATOR_REQUIRED_COVERAGE};
    LogAtDebug(KzLog::ESTIMATEFEE,
               "%s: mempool health check %s; removed_weight=%s total_block_weight=%s coverage=%.2f "
               "required_coverage=%.2f",
               Source(), passed ? "passed" : "failed", removed, total, coverage,
               MEMPOOL_ESTIMATOR_REQUIRED_COVERAGE);
    return passed ? MempoolHealth::HEALTHY : MempoolHealth::UNRELIABLE;
}

std::unique_ptr<node::CBlockTemplate> MemPoolFeeRateEstimator::BuildTemplate() const
{
    BlockAssemblyOptions options;
    // The template is only read for its chunk fee rates and never mined, so the validity test
    // would be wasted work.
    options.test_block_validity = false;
    // Held from the tip check through assembly, so the tip cannot change in between. The caller
    // must not hold m_mutex here.
    MainLock lock{cs_main};
    Chainstate& chainstate{m_chainman->GetCurrentChainstate()};
    // The assembler needs a tip to build on.
    if (chainstate.m_chain.Tip() == nullptr) return nullptr;
    try {
        return node::BlockAssembler{chainstate, m_mempool, options}.CreateNewBlock();
    } catch (const std::runtime_error&) {
        // The assembler reports a template it cannot build by throwing; for
        // an estimate that is no different from having no template.
        return nullptr;
    }
}

util::Expected<FeeRateEstimation, FeeRateEstimationError>
MemPoolFeeRateEstimator::EstimateFeeRate(bool conservative) const
{
    const auto error = [](std::string_view reason) {
        return util::Unexpected{
            MakeMempoolEstimateError(tinyformat::FormatToString("%s: %s", Source(), reason))};
    };
    // A half-loaded mempool would give a template that is too light, and so rates that are too
    // low.
    if (!m_mempool->InitialLoadFinished()) {
        return error("Mempool not loaded yet, no fee rate estimate available");
    }
    // The verdict comes before the cache lookup, so stored rates are not served once the records
    // are missing. MempoolLoadFailed depends on this, as it leaves the cache alone.
    switch (GetMempoolHealth()) {
    case MempoolHealth::HEALTHY:
        break;
    case MempoolHealth::INSUFFICIENT_DATA:
        return error("Not enough recent block data for fee rate estimation");
    case MempoolHealth::UNRELIABLE:
        return error("Mempool is unreliable for fee rate estimation");
    }

    // The hash is copied out so that cs_main is released before m_mutex is taken. Without a tip it
    // keeps its default value, and BuildTemplate then returns null.
    uint256 tip_hash;
    {
        MainLock lock{cs_main};
        const CBlockIndex* tip{m_chainman->GetCurrentChainstate().m_chain.Tip()};
        if (tip != nullptr) tip_hash = tip->GetBlockHash();
    }
    {
        LockGuard lock{m_mutex};
        // Both rates come from one template, so a conservative and an economical request within
        // the lifetime share the same work.
        if (const auto cached{m_cache.Get(tip_hash)}) {
            return FeeRateEstimation{FeeSource::MempoolPolicy, conservative ? cached->first : cached->second,
                                     MEMPOOL_ESTIMATOR_TARGET};
        }
    }

    // Built without m_mutex, so block events need not wait on that mutex for the assembly. Two
    // callers that both miss the cache may each build a template; the later Set wins.
    const std::unique_ptr<node::CBlockTemplate> block_template{BuildTemplate()};
    if (!block_template) return error("Failed to create block template for fee rate estimation");

    std::vector<node::ChunkFeerate> chunks{block_template->chunk_feerates};
    // Highest rate first is the order ComputeFeeRatePercentiles needs; it also makes the p50 rate
    // at least as high as the p75 rate.
    std::sort(chunks.begin(), chunks.end(), [](const node::ChunkFeerate& a, const node::ChunkFeerate& b) {
        return HigherFeerate(FeeFrac{a.fee, a.vsize}, FeeFrac{b.fee, b.vsize});
    });
    const FeeRatePercentiles percentiles{ComputeFeeRatePercentiles(chunks)};

    const CFeeRate rolling{
        m_mempool->RollingMinimumFeeRate(static_cast<uint64_t>(m_mempool->Options().size_limit_bytes))};
    const CFeeRate& min_relay{m_mempool->Options().min_relay_fee_rate};
    // The higher of the two minimums: a rolling rate of 500 against a relay rate of 1000 gives
    // 1000.
    const CFeeRate floor{rolling > min_relay ? rolling : min_relay};
    // Each rate falls back on its own. A template of 2,400,000 weight passes only the first mark,
    // so the conservative rate is a chunk's and the economical one is the floor.
    const CFeeRate conservative_rate{percentiles.p50.GetSize() != 0 ? percentiles.p50 : floor};
    const CFeeRate economical_rate{percentiles.p75.GetSize() != 0 ? percentiles.p75 : floor};
    {
        LockGuard lock{m_mutex};
        // Stored under the block the template builds on, not the tip_hash read earlier: the tip
        // may have moved in between, and the rates belong to the template's tip.
        m_cache.Set(conservative_rate, economical_rate, block_template->block.hashPrevBlock);
    }
    LogAtDebug(KzLog::ESTIMATEFEE, "%s: conservative/economical fee rate: %s/%s %s/kvB", Source(),
               conservative_rate.FeePerKvb(), economical_rate.FeePerKvb(), CURRENCY_ATOM);
    return FeeRateEstimation{FeeSource::MempoolPolicy, conservative ? conservative_rate : economical_rate,
                             MEMPOOL_ESTIMATOR_TARGET};
}

std::vector<MinedBlockStats> MemPoolFeeRateEstimator::GetMinedBlockStats() const
{
    LockGuard lock{m_mutex};
    return m_mined_block_stats;
}

void MemPoolFeeRateEstimator::FlushMinedBlockStats() const
{
    const std::string path_text{fs::PathToUtf8(m_file_path)};
    const fs::path directory{m_file_path.parent_path()};
    // Calls made before m_mutex is taken: Write locks it itself, so this method must be entered
    // without it.
    if (EstimatorSaveRefused(m_file_path)) return;
    if (!directory.empty()) {
        std::error_code error;
        // Failure without an error code ends the save quietly; only a system error is worth a
        // warning. A bare file name has no parent folder and skips this step.
        if (!EstimatorFolderReady(m_file_path, error)) {
            if (!error) return;
            LogAtWarning("%s: failed to create mempool policy estimator directory %s: %s. Continuing anyway",
                         Source(), fs::PathToUtf8(directory), error.message());
            return;
        }
    }
    // Written beside the old file and renamed over it, so that a crash never
    // leaves a truncated record behind.
    switch (ReplaceEstimatorFile(m_file_path, [this](AutoFile& file) { return Write(file); })) {
    // The one case that leaves the switch; every other result returns, so the success line below
    // is logged only after a completed replacement.
    case EstimatorFileWrite::OK:
        break;
    case EstimatorFileWrite::NOT_LOCKED_FOLDER:
    case EstimatorFileWrite::NOT_OWN:
        return;
    case EstimatorFileWrite::OPEN_FAILED:
        LogAtWarning("%s: unable to open %s for writing: %s. Continuing anyway", Source(), path_text,
                     SystemErrorText(errno));
        return;
    case EstimatorFileWrite::WRITE_FAILED:
    case EstimatorFileWrite::RENAME_FAILED:
        LogAtWarning("%s: Unable to write mined-block stats to %s: %s (non-fatal)", Source(), path_text,
                     SystemErrorText(errno));
        return;
    case EstimatorFileWrite::CLOSE_FAILED:
        LogAtWarning("Failed to close mempool policy estimator file %s: %s. Continuing anyway.", path_text,
                     SystemErrorText(errno));
        return;
    case EstimatorFileWrite::NOT_A_FILE:
        LogAtWarning("%s: mined-block stats are not written to %s, which is left as it is.%s", Source(),
                     path_text, NotAFileNote(m_file_path));
        return;
    }
    LogAtDebug(KzLog::ESTIMATEFEE, "%s: mined-block stats flushed to %s.", Source(), path_text);
}

void MemPoolFeeRateEstimator::ReadFromDisk(const FeesFolderToRead* given)
{
    const std::string path_text{fs::PathToUtf8(m_file_path)};
    // Read from the fees folder opened once through the data folder this
    // node locked, wherever it lies now, a link at its name not followed.
    const FeesFolderToRead opened{given ? FeesFolderToRead{} : OpenFeesFolderToRead(m_file_path)};
    // Bound either to the caller's folder or to the local one, which stays empty when a folder was
    // given and must live as long as this reference.
    const FeesFolderToRead& folder{given ? *given : opened};
    const fs::path reached{EstimatorFileToRead(folder, m_file_path)};
    // The saves of this run replace only the file read here (or the one they
    // write later), in the folder it lies in now.
    compat::PinSavedFileReachedBy(path_text, fs::PathToUtf8(reached));
    if (EstimatorFolderNotRead(m_file_path, folder)) return;
    // A save that ended before its install left its temporary beside the
    // file: the node's own records go, anything else stays.
    RemoveTemporariesOfSaves(reached, MAX_TEXT_FILE_READ_SIZE,
                             BeginsWithForm({LittleEndianBytes(MEMPOOL_ESTIMATOR_FILE_VERSION)}));
    bool not_regular{false};
    std::FILE* const opened_file{OpenEstimatorFileToRead(reached, not_regular)};
    // The file judged: an unreadable one is moved aside only while it is at the name.
    const std::optional<compat::FileIdentity> read{
        opened_file ? compat::IdentityOfDescriptor(::fileno(opened_file)) : std::nullopt};
    AutoFile file{opened_file};
    if (file.IsNull()) {
        // Copied at once, because the file-system calls below may change errno before it is
        // reported.
        const int error{errno};
        std::error_code folder_error;
        if (error == ELOOP) {
            LogEstimatorFileIsLink(m_file_path, reached);
        } else if (not_regular && fs::is_directory(m_file_path, folder_error)) {
            // A folder is named as before: no file, to be moved away.
            LogAtWarning("%s: Unable to read mined-block stats from %s (non-fatal)%s", Source(), path_text,
                         NotAFileNote(m_file_path));
        } else if (not_regular) {
            LogAtWarning(
                "%s: %s is %s, not a regular file, and is not read; remove it, or put "
                "the node's file there. Continuing anyway",
                Source(), path_text,
                compat::NotRegularKindAt(fs::PathToUtf8(m_file_path)).value_or("no longer a regular file"));
        } else if (error == ENOENT) {
            // The normal state on a first start, hence only a debug line.
            LogAtDebug(KzLog::ESTIMATEFEE, "%s: %s does not exist. Continuing anyway", Source(), path_text);
        } else {
            LogAtWarning("%s: %s cannot be read: %s. Continuing anyway", Source(), path_text,
                         SystemErrorText(error));
        }
        return;
    }
    bool unreadable{false};
    // A file can also be refused for its contents, such as an old tip. Read has logged that
    // already and left the flag false, so the file is not moved aside.
    if (Read(file, &unreadable)) {
        LogAtDebug(KzLog::ESTIMATEFEE, "%s: mined-block stats successfully read from %s.", Source(),
                   path_text);
    } else if (unreadable) {
        // Kept under a free name: the save of this run would replace it.
        file.Close();
        // The identity taken at opening goes along, so a different file that has since appeared
        // under the name is not the one moved.
        KeepUnreadableEstimatorFile(m_file_path, reached, "mempool policy estimator", read);
    }
}

bool MemPoolFeeRateEstimator::Write(AutoFile& file) const
{
    try {
        // Held for the whole serialisation so that records and hash match. The order of version,
        // records and hash must stay the same as in Read.
        LockGuard lock{m_mutex};
        file << MEMPOOL_ESTIMATOR_FILE_VERSION;
        file << WithFormatter<ElementVectorFormatter<PlainFormatter>>(m_mined_block_stats);
        file << m_last_block_hash;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool MemPoolFeeRateEstimator::Read(AutoFile& file, bool* unreadable)
{
    if (unreadable) *unreadable = false;
    // Everything is read into locals first, so a file rejected at any step leaves the tracked
    // records and the cache as they were.
    std::vector<MinedBlockStats> stats;
    uint256 file_hash;
    try {
        int32_t version;
        file >> version;
        if (version != MEMPOOL_ESTIMATOR_FILE_VERSION) {
            LogAtWarning("%s: version of file %s not supported; continuing anyway", Source(),
                         fs::PathToUtf8(m_file_path));
            if (unreadable) *unreadable = true;
            return false;
        }
        file >> WithFormatter<ElementVectorFormatter<PlainFormatter>>(stats);
        file >> file_hash;
    } catch (const std::exception&) {
        LogAtWarning("%s: Unable to read mined-block stats from %s (non-fatal)%s", Source(),
                     fs::PathToUtf8(m_file_path), NotAFileNote(m_file_path));
        if (unreadable) *unreadable = true;
        return false;
    }
    // More records than the tracker keeps would break its limit of six, since AddMinedBlockStats
    // trims only when the size is exactly six.
    if (stats.size() > MEMPOOL_ESTIMATOR_TRACKED_BLOCKS) {
        LogAtWarning("%s: Number of previously mined blocks read exceeds the maximum of %s; ignoring file %s",
                     Source(), MEMPOOL_ESTIMATOR_TRACKED_BLOCKS, fs::PathToUtf8(m_file_path));
        return false;
    }
    for (size_t i = 1; i < stats.size(); ++i) {
        // Counted from the first record: when it is at 100, the fourth (i = 3) must be at 103.
        // Duplicates, gaps and descending heights all fail here.
        const uint64_t expected{stats.front().block_height + i};
        if (stats[i].block_height != expected) {
            LogAtWarning(
                "%s: Non-consecutive block heights read, expected height %s but found %s; ignoring file %s",
                Source(), expected, stats[i].block_height, fs::PathToUtf8(m_file_path));
            return false;
        }
    }
    // An empty list makes no claim about the chain, so it is accepted whatever the tip is.
    if (!stats.empty()) {
        // The records only describe the blocks before the next one when they
        // end at the tip the node restarts on.
        MainLock lock{cs_main};
        const CBlockIndex* tip{m_chainman->GetCurrentChainstate().m_chain.Tip()};
        const uint64_t last_height{stats.back().block_height};
        if (tip == nullptr) {
            LogAtWarning(
                "%s: Mined-block stats read end at height %s block %s, but there is no active chain tip; "
                "ignoring file %s",
                Source(), last_height, file_hash.ToReversedHex(), fs::PathToUtf8(m_file_path));
            return false;
        }
        // The sign is tested before the cast, which would turn a negative height into a huge one.
        // The hash is needed as well, because another branch can have a different block at the
        // same height.
        if (tip->nHeight < 0 || static_cast<uint64_t>(tip->nHeight) != last_height ||
            tip->GetBlockHash() != file_hash) {
            LogAtWarning(
                "%s: Mined-block stats read end at height %s block %s, but the active chain tip is height %s "
                "block %s; ignoring file %s",
                Source(), last_height, file_hash.ToReversedHex(), tip->nHeight,
                tip->GetBlockHash().ToReversedHex(), fs::PathToUtf8(m_file_path));
            return false;
        }
    }
    // cs_main was released with the block above, which keeps the two locks apart.
    LockGuard lock{m_mutex};
    m_mined_block_stats = std::move(stats);
    m_last_block_hash = file_hash;
    m_cache.Clear();
    return true;
}
