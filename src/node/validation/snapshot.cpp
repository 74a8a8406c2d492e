// Activating a UTXO snapshot: the checks before anything changes, the new
// chainstate built beside the current one with most of the cache, and the
// hand-over that makes it current. A failure at any step leaves the node's
// chainstate as it was and removes what was built.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/snapshot.h>
#include <node/validation/snapshot_dir.h>
#include <node/validation/snapshot_file.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>

#include <string>
#include <vector>

namespace {
util::Error Untranslated(std::string text) { return util::Error{BilingualFromText(std::move(text))}; }

size_t Share(size_t bytes, double fraction)
{
    return static_cast<size_t>(static_cast<double>(bytes) * fraction);
}

/** Whether the tip `current` (null: an empty chain) has less work than `other`. */
bool HasLessWork(const CBlockIndex* current, const CBlockIndex* other)
{
    return current == nullptr || CompareBlockIndexByWork(current, other);
}

/** The refusal of a snapshot whose base block is not on the chain the node's
 *  tip `tip` is on (null: an empty chain, which every base extends). The
 *  background chainstate would have to leave the node's own blocks first,
 *  while wallets and the new chainstate already take the base's chain as
 *  the one the node follows; and until it has, a restart finds it off its
 *  target. Empty when the tip is the base or one of its ancestors. */
std::string TipOffBaseChainText(const CBlockIndex* tip, const CBlockIndex& base)
{
    if (!tip || base.GetAncestor(tip->nHeight) == tip) return {};
    // A tip past the base on its chain is the work check's to refuse.
    if (tip->GetAncestor(base.nHeight) == &base) return {};
    const CBlockIndex* fork{FindLastCommonAncestor(tip, &base)};
    const CBlockIndex* first_own{tip->GetAncestor(fork ? fork->nHeight + 1 : 0)};
    return tinyformat::FormatToString(
        "The tip of the node's chain (height %d, %s) is not on the chain of the snapshot base block "
        "(height %d, %s). Make the node follow the snapshot's chain first (invalidateblock %s, the block "
        "at height %d where the node's chain leaves that one), or load the snapshot on a node that follows "
        "it",
        tip->nHeight, tip->GetBlockHash().HexText(), base.nHeight, base.GetBlockHash().HexText(),
        first_own->GetBlockHash().HexText(), first_own->nHeight);
}

std::string JoinHeights(const std::vector<int>& heights)
{
    std::string text;
    for (const int height : heights) {
        if (!text.empty()) text += ", ";
        text += std::to_string(height);
    }
    return text;
}
} // namespace

Chainstate& ChainstateManager::AttachSnapshotChainstate(std::unique_ptr<Chainstate> chainstate)
{
    Chainstate& prev{CurrentChainstate()};
    Assert(prev.m_assumeutxo == Assumeutxo::VALIDATED);
    Assert(chainstate->m_from_snapshot_blockhash);
    prev.AssignTargetBlockHash(*chainstate->m_from_snapshot_blockhash);
    m_chainstates.push_back(std::move(chainstate));
    Chainstate& curr{CurrentChainstate()};
    Assert(&curr == m_chainstates.back().get());
    if (prev.m_mempool) {
        LockGuard mempool_lock{prev.m_mempool->m_mutex};
        Assert(prev.m_mempool->size() == 0);
    }
    Assert(!curr.m_mempool);
    curr.m_mempool = prev.m_mempool;
    prev.m_mempool = nullptr;
    return curr;
}

util::Error ChainstateManager::DiscardFailedSnapshot(std::unique_ptr<Chainstate> snapshot_chainstate,
                                                     const std::string& reason)
{
    MaybeRebalanceCaches();
    if (const std::optional<fs::path> dir{node::SnapshotChainstateDir(m_options.datadir)}) {
        // Closing the database first releases its lock on the directory.
        snapshot_chainstate.reset();
        if (!DeleteCoinsDBFromDisk(*dir, /*is_snapshot=*/true)) {
            GetNotifications().fatalErrorRaised(tinyformat::FormatBilingual(
                TranslatableFormat{"Failed to remove snapshot chainstate dir (%s). Manually remove it before "
                                   "restarting.\n"},
                fs::PathToUtf8(node::ChainstateFolderPlace{*dir}.Shown())));
        }
    }
    return Untranslated(reason);
}

util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file,
                                                               const node::SnapshotMetadata& metadata,
                                                               bool in_memory)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};
    const bool recycling{GetConsensus().recycling_enabled};
    if (recycling && m_options.recycle_mode == RecycleMode::BLOCK) {
        return Untranslated(
            "Block recycle mode requires synchronization from blocks; UTXO snapshot activation is "
            "unavailable");
    }
    {
        MainLock lock{cs_main};
        Chainstate& current{CurrentChainstate()};
        if (current.m_from_snapshot_blockhash) {
            return Untranslated("Can't activate a snapshot-based chainstate more than once");
        }
        if (!GetParams().SnapshotEntryForBlock(base_blockhash)) {
            return Untranslated(tinyformat::FormatToString("assumeutxo block hash in snapshot metadata not "
                                                           "recognized (hash: %s). The following snapshot "
                                                           "heights are available: %s",
                                                           base_blockhash.HexText(),
                                                           JoinHeights(GetParams().SnapshotHeights())));
        }
        const CBlockIndex* base{m_blockman.LookupBlockIndex(base_blockhash)};
        if (!base) {
            return Untranslated(
                tinyformat::FormatToString("The base block header (%s) must appear in the headers chain. "
                                           "Make sure all headers are syncing, "
                                           "and call loadtxoutset again",
                                           base_blockhash.HexText()));
        }
        if (base->nStatus & BLOCK_FAILED_VALID) {
            return Untranslated(tinyformat::FormatToString(
                "The base block header (%s) is part of an invalid chain", base_blockhash.HexText()));
        }
        if (!m_best_header || m_best_header->GetAncestor(base->nHeight) != base) {
            return Untranslated(
                "A forked headers-chain with more work than the chain with the snapshot base block "
                "header exists. Please proceed to sync without AssumeUtxo.");
        }
        if (const std::string off_chain{TipOffBaseChainText(current.m_chain.Tip(), *base)};
            !off_chain.empty()) {
            return Untranslated(off_chain);
        }
        if (current.m_mempool) {
            LockGuard mempool_lock{current.m_mempool->m_mutex};
            if (current.m_mempool->size() > 0) {
                return Untranslated("Can't activate a snapshot when mempool not empty");
            }
        }
    }

    size_t db_budget{0};
    size_t tip_budget{0};
    {
        MainLock lock{cs_main};
        Chainstate& current{CurrentChainstate()};
        db_budget = current.m_coins_db_cache_bytes;
        tip_budget = current.m_coins_tip_cache_bytes;
        current.ResizeCoinsCaches(Share(tip_budget, node::SNAPSHOT_OLD_CACHE_SHARE),
                                  Share(db_budget, node::SNAPSHOT_OLD_CACHE_SHARE));
    }

    std::unique_ptr<Chainstate> snapshot;
    {
        MainLock lock{cs_main};
        snapshot = std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash);
    }
    {
        MainLock lock{cs_main};
        snapshot->OpenCoinsDatabase(Share(db_budget, node::SNAPSHOT_NEW_CACHE_SHARE), in_memory,
                                    /*wipe=*/false);
        snapshot->SetUpCoinsCache(Share(tip_budget, node::SNAPSHOT_NEW_CACHE_SHARE));
    }
    {
        MainLock lock{cs_main};
        if (recycling && !snapshot->CoinsDB().IsRecycleIndexReady()) {
            return DiscardFailedSnapshot(std::move(snapshot),
                                         "Interrupted while initializing snapshot recycle index");
        }
    }

    if (auto populated{PopulateAndValidateSnapshot(*snapshot, coins_file, metadata)}; !populated) {
        MainLock lock{cs_main};
        return DiscardFailedSnapshot(
            std::move(snapshot), "Population failed: " + util::ResultErrorMessage(populated).untranslated);
    }

    MainLock lock{cs_main};
    if (!HasLessWork(CurrentChainstate().m_chain.Tip(), snapshot->m_chain.Tip())) {
        return DiscardFailedSnapshot(std::move(snapshot), "work does not exceed active chainstate");
    }
    // The tip may have moved while the coins were read without cs_main.
    if (std::string off_chain{
            TipOffBaseChainText(CurrentChainstate().m_chain.Tip(), *snapshot->m_chain.Tip())};
        !off_chain.empty()) {
        return DiscardFailedSnapshot(std::move(snapshot), off_chain);
    }
    // The block index entries the population marked witness-validated are
    // written before the base blockhash that makes a restart load this
    // chainstate: a kill in between would leave a chainstate whose blocks
    // lack the flag, and start-up would then demand a reindex.
    if (!in_memory) CurrentChainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
    if (!in_memory) {
        if (auto written{node::WriteSnapshotBaseBlockhash(*snapshot)}; !written) {
            // Without its base blockhash the store would never be loaded:
            // it goes with the failed load.
            const std::string folder{
                fs::PathToUtf8(node::ChainstateFolderPlace{snapshot->StoragePath()}.Shown())};
            const std::string cause{util::ResultErrorMessage(written).untranslated};
            DiscardFailedSnapshot(std::move(snapshot), cause);
            if (node::SnapshotChainstateDir(m_options.datadir)) {
                return Untranslated(tinyformat::FormatToString(
                    "%s. The snapshot chainstate made for it could not be removed: remove the folder %s, "
                    "then restart the node",
                    cause, folder));
            }
            return Untranslated(tinyformat::FormatToString(
                "%s. The snapshot chainstate made for it (%s) was removed; make sure the folder can be "
                "written to and has free space, and call loadtxoutset again",
                cause, folder));
        }
    }
    Chainstate& attached{AttachSnapshotChainstate(std::move(snapshot))};
    const CBlockIndex* base{attached.SnapshotBase()};
    Assert(base && "chainstate.SnapshotBase()");
    m_blockman.m_snapshot_height = base->nHeight;
    attached.RebuildBlockIndexCandidates();
    LogAtInfo("[snapshot] successfully activated snapshot %s", base_blockhash.HexText());
    LogAtInfo("[snapshot] (%.2f MB)", static_cast<double>(attached.CoinsTip().MemoryUsage() / 1000000));
    MaybeRebalanceCaches();
    return m_blockman.LookupBlockIndex(base_blockhash);
}
