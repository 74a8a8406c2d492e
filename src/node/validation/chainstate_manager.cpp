// The chainstates' construction, coins views and roles, and the manager's
// bookkeeping over them: which chainstate is current, which one validates
// history, the heights a chainstate may prune and the progress estimates.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/threadpool.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// A snapshot block hash makes the chainstate start UNVALIDATED; without one it starts VALIDATED.
// No coins views exist yet: OpenCoinsDatabase must run first, then SetUpCoinsCache, before
// CoinsTip may be called.
Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool}, m_blockman{blockman}, m_chainman{chainman},
      m_assumeutxo{from_snapshot_blockhash ? Assumeutxo::UNVALIDATED : Assumeutxo::VALIDATED},
      m_from_snapshot_blockhash{from_snapshot_blockhash}
{}

// The folder follows from the presence of the snapshot hash, not from m_assumeutxo, so a snapshot
// chainstate keeps its folder when its validation state changes.
fs::path Chainstate::StoragePath() const
{
    return CoinsDatabasePath(m_chainman.m_options.datadir, m_from_snapshot_blockhash.has_value());
}

void Chainstate::OpenCoinsDatabase(size_t cache_bytes, bool in_memory, bool wipe)
{
    const ChainstateManager::Options& opts{m_chainman.m_options};
    CoinsDBOptions coins_opts{opts.coins_view};
    coins_opts.recycle_mode = CoinsDatabaseRecycleMode(m_chainman.GetConsensus(), opts.recycle_mode);
    // The old views go first. Assignment alone would construct the new ones while the old still
    // exist, with both on the same StoragePath(). References handed out earlier by CoinsTip,
    // CoinsDB or CoinsErrorCatcher dangle from here on.
    m_coins_views.reset();
    m_coins_views = std::make_unique<CoinsViews>(DBParams{.path = StoragePath(),
                                                          .cache_size = cache_bytes,
                                                          .memory_only = in_memory,
                                                          .wipe_existing = wipe,
                                                          .obfuscate = true,
                                                          .options = opts.coins_db,
                                                          .locked_folder = opts.datadir},
                                                 coins_opts);
    // Reached only if the construction did not throw; otherwise the earlier size stays and
    // m_coins_views is null.
    m_coins_db_cache_bytes = cache_bytes;
}

void Chainstate::SetUpCoinsCache(size_t cache_bytes)
{
    Assert(m_coins_views != nullptr);
    // The size is only recorded here; InitCache is given the number of fetch threads, not the byte
    // limit.
    m_coins_tip_cache_bytes = cache_bytes;
    m_coins_views->InitCache(m_chainman.m_options.prevout_fetch_threads);
}

CCoinsViewCache& Chainstate::CoinsTip()
{
    Assert(m_coins_views);
    // The second Assert catches an opened database whose cache was not set up yet.
    return *Assert(m_coins_views->m_cacheview);
}

CCoinsViewDB& Chainstate::CoinsDB() { return Assert(m_coins_views)->m_dbview; }
CCoinsViewErrorCatcher& Chainstate::CoinsErrorCatcher() { return Assert(m_coins_views)->m_catcherview; }

// The lookup waits for the first call and is then cached. The hash must already be in the block
// index by that time, since a failed lookup stops the program; nullptr means only that this is not
// a snapshot chainstate.
const CBlockIndex* Chainstate::SnapshotBase() const
{
    if (!m_from_snapshot_blockhash) return nullptr;
    if (!m_cached_snapshot_base) {
        m_cached_snapshot_base = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    }
    return m_cached_snapshot_base;
}

const CBlockIndex* Chainstate::TargetBlock() const
{
    if (!m_target_blockhash) return nullptr;
    if (!m_cached_target_block) {
        m_cached_target_block = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_target_blockhash));
    }
    return m_cached_target_block;
}

// Hash and cached pointer change together, so TargetBlock() cannot return the block of an earlier
// target. A null block removes the target, which lets CurrentChainstate pick this chainstate again
// unless it is INVALID.
void Chainstate::AssignTargetBlock(const CBlockIndex* block)
{
    if (block) {
        m_target_blockhash = block->GetBlockHash();
    } else {
        m_target_blockhash.reset();
    }
    m_cached_target_block = block;
}

void Chainstate::AssignTargetBlockHash(const uint256& hash)
{
    m_target_blockhash = hash;
    // Without this reset TargetBlock() would go on returning the previous target. The new hash is
    // looked up on the next call, so its block need not be indexed yet.
    m_cached_target_block = nullptr;
}

// The two flags are independent: an INVALID chainstate is reported as not validated, just like an
// UNVALIDATED one, and any target makes it historical.
kernel::ChainstateRole Chainstate::CurrentRole() const
{
    return kernel::ChainstateRole{.validated = m_assumeutxo == Assumeutxo::VALIDATED,
                                  .historical = m_target_blockhash.has_value()};
}

std::string Chainstate::DebugText() const
{
    MainLock lock{cs_main};
    const CBlockIndex* tip{m_chain.Tip()};
    return tinyformat::FormatToString("Chainstate [%s] @ height %d (%s)",
                                      m_from_snapshot_blockhash ? "snapshot" : "ibd", tip ? tip->nHeight : -1,
                                      tip ? tip->GetBlockHash().HexText() : "null");
}

// Gives the first and last height that may be pruned. The range is empty when last is below first:
// with a snapshot base at 1000, a tip at 1200 and 300 blocks to keep, first is 1001 and last at
// most 900.
std::pair<int, int> Chainstate::GetPruneRange(int last_height_can_prune) const
{
    AssertLockHeld(cs_main);
    if (m_chain.Height() <= 0) return {0, 0};
    int first{0};
    // Until the snapshot is validated, the blocks up to its base are left out of this chainstate's
    // range.
    if (m_from_snapshot_blockhash && m_assumeutxo != Assumeutxo::VALIDATED) {
        first = Assert(SnapshotBase())->nHeight + 1;
    }
    int keep{MIN_BLOCKS_TO_KEEP};
    const Consensus::Params& consensus{m_chainman.GetConsensus()};
    // Recycling by block needs older blocks to stay on disk, so the kept window grows by the
    // expiry length.
    if (consensus.recycling_enabled && m_chainman.m_options.recycle_mode == RecycleMode::BLOCK) {
        keep += consensus.expiry_blocks;
    }
    // The inner max handles chains shorter than the window: height 100 with 300 to keep gives 0,
    // not -200.
    const int last{std::min(last_height_can_prune, std::max(0, m_chain.Height() - keep))};
    return {first, last};
}

// Walks down from the tip to the segwit height and stops at the first block stored without witness
// data. An empty chain, or one still below that height, needs no reindex.
bool Chainstate::NeedsWitnessReindex() const
{
    AssertLockHeld(cs_main);
    const int segwit_height{m_chainman.GetConsensus().segwit_height};
    for (const CBlockIndex* block{m_chain.Tip()}; block && block->nHeight >= segwit_height;
         block = block->pprev) {
        if (!(block->nStatus & BLOCK_HAVE_WITNESS)) return true;
    }
    return false;
}

// Only unset options are filled, so an explicit zero survives. MinimumChainWork() relies on the
// work being set here.
ChainstateManager::Options ChainstateManager::FillFromNetwork(Options options,
                                                              const Consensus::Params& consensus)
{
    if (!options.minimum_chain_work) options.minimum_chain_work = UintToArith256(consensus.nMinimumChainWork);
    if (!options.assumed_valid_block) options.assumed_valid_block = consensus.default_assume_valid;
    return options;
}

// The queue gets a clamped worker count (-3 becomes 0), while m_options keeps the number as given.
ChainstateManager::ChainstateManager(node::BlockManager& blockman, ValidationCache& validation_cache,
                                     Options options)
    : m_script_check_queue{std::make_unique<ScriptCheckQueue>(
          SCRIPT_CHECK_BATCH_LIMIT, std::clamp(options.script_check_workers, 0, MAX_SCRIPTCHECK_THREADS))},
      m_blockman{blockman}, m_validation_cache{validation_cache},
      m_options{FillFromNetwork(std::move(options), blockman.GetOptions().chainparams.GetConsensus())}
{}

ChainstateManager::~ChainstateManager()
{
    MainLock lock{cs_main};
    m_versionbitscache.ClearDeploymentCaches();
    // Each chainstate holds a reference to this manager, so they are destroyed here, while its
    // members still exist.
    m_chainstates.clear();
}

const util::SignalInterrupt& ChainstateManager::GetInterrupt() const { return m_blockman.m_interrupt; }

// May run only while no chainstate exists. The returned reference outlives growth of
// m_chainstates, because the list holds pointers to the chainstates.
Chainstate& ChainstateManager::InitFirstChainstate(CTxMemPool* mempool)
{
    Assert(m_chainstates.empty());
    m_chainstates.push_back(std::make_unique<Chainstate>(mempool, m_blockman, *this));
    return *m_chainstates.back();
}

// The first chainstate that is neither INVALID nor bound to a target is the current one; finding
// none is fatal. No lock is taken here, unlike in GetCurrentChainstate.
Chainstate& ChainstateManager::CurrentChainstate() const
{
    for (const auto& cs : m_chainstates) {
        if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && !cs->m_target_blockhash) return *cs;
    }
    Assert(false && "no current chainstate");
    std::abort();
}

Chainstate& ChainstateManager::GetCurrentChainstate() const
{
    MainLock lock{cs_main};
    return CurrentChainstate();
}

CBlockIndex* ChainstateManager::ActiveTip() const
{
    // The tip is read under the lock: another thread may be moving it.
    MainLock lock{cs_main};
    return CurrentChainstate().m_chain.Tip();
}

const arith_uint256& ChainstateManager::MinimumChainWork() const
{
    Assert(m_options.minimum_chain_work && "m_options.minimum_chain_work");
    return *m_options.minimum_chain_work;
}

// Once m_target_utxohash is set, a chainstate no longer counts as historical, yet its target still
// keeps it from being current.
Chainstate* ChainstateManager::HistoricalChainstate() const
{
    for (const auto& cs : m_chainstates) {
        if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && cs->m_target_blockhash &&
            !cs->m_target_utxohash) {
            return cs.get();
        }
    }
    return nullptr;
}

std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>>
ChainstateManager::BackgroundChainRange() const
{
    MainLock lock{cs_main};
    const Chainstate* historical{HistoricalChainstate()};
    if (!historical) return std::nullopt;
    return std::make_pair(static_cast<const CBlockIndex*>(historical->m_chain.Tip()),
                          historical->TargetBlock());
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    if (pindex == nullptr) return 0.0;
    if (pindex->m_chain_tx_count == 0) {
        LogAtDebug(KzLog::VALIDATION,
                   "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n",
                   pindex->nHeight);
        return 0.0;
    }
    const int64_t spacing{GetConsensus().target_spacing};
    const int64_t now{GetTimeSeconds()};
    int64_t block_time{pindex->nTime};
    // Near the present, the distance to the best header replaces the block's own timestamp. With a
    // spacing of 600 and a header 3 blocks higher, the block counts as 1800 seconds old; at equal
    // height it counts as new.
    if (m_best_header && std::abs(now - block_time) <= 7200 && m_best_header->nHeight >= pindex->nHeight) {
        block_time = now - (m_best_header->nHeight - pindex->nHeight) * spacing;
    }
    const ChainTxStats& stats{GetParams().ChainTxStatsOf()};
    // Without a known rate, one transaction per block interval is assumed, which also keeps the
    // rate above zero.
    const double rate{stats.tx_rate > 0 ? stats.tx_rate : 1.0 / static_cast<double>(spacing)};
    double total;
    // A block beyond the recorded statistics extrapolates from its own count, an earlier one from
    // the statistics. With 1000 transactions recorded 500 seconds ago at 2 per second, the total
    // is 2000, so a block with 500 yields 0.25.
    if (stats.chain_tx_count < pindex->m_chain_tx_count) {
        total = static_cast<double>(pindex->m_chain_tx_count) + static_cast<double>(now - block_time) * rate;
    } else {
        total = static_cast<double>(stats.chain_tx_count) + static_cast<double>(now - stats.time) * rate;
    }
    // A block time ahead of the clock makes the total smaller than the block's count; the cap
    // keeps the result at 1.0.
    return std::min(1.0, static_cast<double>(pindex->m_chain_tx_count) / total);
}

// Call only while a historical chainstate exists, else the Assert fires. Progress is measured
// against the target block's count rather than an estimate by time.
double ChainstateManager::GetBackgroundVerificationProgress(const CBlockIndex& pindex) const
{
    const Chainstate* historical{Assert(HistoricalChainstate())};
    const CBlockIndex* target{historical->TargetBlock()};
    if (pindex.m_chain_tx_count != 0 && target && target->m_chain_tx_count != 0) {
        return static_cast<double>(pindex.m_chain_tx_count) / static_cast<double>(target->m_chain_tx_count);
    }
    LogAtDebug(KzLog::VALIDATION,
               "[background validation] Block %d has unset m_chain_tx_count. Unable to estimate verification "
               "progress.\n",
               pindex.nHeight);
    return 0.0;
}

std::optional<int> ChainstateManager::BlocksAheadOfTip() const
{
    MainLock lock{cs_main};
    // GetCurrentChainstate locks cs_main again, so this depends on the lock being recursive.
    const CBlockIndex* tip{GetCurrentChainstate().m_chain.Tip()};
    const CBlockIndex* best{m_best_header};
    // More work alone is not enough: the best header must descend from the tip. A tip at 100 and a
    // header at 103 on the same branch give 3; a header on a fork gives no value, and 0 is never
    // returned.
    if (tip && best && best->nChainWork > tip->nChainWork && best->GetAncestor(tip->nHeight) == tip) {
        return best->nHeight - tip->nHeight;
    }
    return std::nullopt;
}
