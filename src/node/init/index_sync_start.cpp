#include <node/init/index_sync_start.h>

#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/index/base.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace node {
namespace {

/** The current chainstate when it is validated, else the background one
 *  still validating towards its target, which must be validated itself.
 *  Caller holds cs_main. */
Chainstate& ChainstateToIndex(ChainstateManager& chainman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    Chainstate& current{chainman.CurrentChainstate()};
    if (current.CurrentRole().validated) return current;
    Chainstate* background{Assert(chainman.HistoricalChainstate())};
    Assert(background->CurrentRole().validated);
    return *background;
}

/** The entry of the index's best block; genesis, with a warning, when the
 *  block index does not know it (the index then syncs from genesis).
 *  Caller holds cs_main. */
const CBlockIndex* BestEntry(const Chainstate& chainstate, const IndexSyncSummary& summary)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const CBlockIndex* block{chainstate.m_blockman.LookupBlockIndex(summary.best_block_hash)};
    if (block != nullptr) return block;
    LogAtWarning("Failed to find block manager entry for best block %s from %s, falling back to genesis "
                 "for index sync",
                 summary.best_block_hash.HexText(), summary.name);
    return chainstate.m_chain.Genesis();
}

/** A run of entries from `upper` down to `lower` (on upper's ancestry) and
 *  the status bits the index needs of each of them. */
struct NeededRun
{
    const CBlockIndex* upper{nullptr};
    const CBlockIndex* lower{nullptr};
    uint32_t status_mask{0};
    //! The wind-back reads the highest block first, the sync forward the
    //! lowest: the missing block named is the one the index would reach first.
    bool highest_first{false};
};

//! The bits of `mask` the index reads of `entry`: the genesis block never
//! has undo data, and none is read of it.
uint32_t NeededOf(const CBlockIndex& entry, uint32_t mask)
{
    return entry.nHeight == 0 ? mask & ~uint32_t{BLOCK_HAVE_UNDO} : mask;
}

/** The entry of `run` that the index would reach first and that lacks some
 *  of the mask (the genesis block never has undo data); null when none. */
const CBlockIndex* FirstMissing(const NeededRun& run)
{
    const CBlockIndex* missing{nullptr};
    for (const CBlockIndex* entry{run.upper}; entry != nullptr; entry = entry->pprev) {
        const uint32_t mask{NeededOf(*entry, run.status_mask)};
        if ((entry->nStatus & mask) != mask) {
            missing = entry;
            if (run.highest_first) break;
        }
        if (entry == run.lower) break;
    }
    return missing;
}

/** What an index reads at start to reach the active tip: from its best
 *  block down to the last block it shares with the active chain (the fork
 *  point) the blocks it removes, if its removal reads them, then the active
 *  blocks from above the fork point up to the tip. The fork point's own
 *  block is read only when the index does not hold it yet: at genesis,
 *  where an index that recorded nothing starts. */
struct StartPlan
{
    const CBlockIndex* best{nullptr};
    const CBlockIndex* fork{nullptr};
    std::optional<NeededRun> wind_back;
    std::optional<NeededRun> forward;
};

StartPlan PlanStart(const CChain& chain, const CBlockIndex& best, const IndexDataOptions& options)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    StartPlan plan;
    plan.best = &best;
    const CBlockIndex* fork{chain.FindIntersection(&best)};
    plan.fork = fork ? fork : chain.Genesis();
    uint32_t removal_mask{0};
    if (options.remove_block_data) removal_mask |= BLOCK_HAVE_DATA;
    if (options.remove_undo_data) removal_mask |= BLOCK_HAVE_UNDO;
    if (plan.fork != &best && removal_mask != 0) {
        plan.wind_back = NeededRun{.upper = &best,
                                   .lower = best.GetAncestor(plan.fork->nHeight + 1),
                                   .status_mask = removal_mask,
                                   .highest_first = true};
    }
    const CBlockIndex* first{plan.fork->nHeight == 0 ? plan.fork : chain.Next(plan.fork)};
    if (first != nullptr) {
        plan.forward = NeededRun{.upper = chain.Tip(),
                                 .lower = first,
                                 .status_mask = uint32_t{BLOCK_HAVE_DATA} |
                                                (options.append_undo_data ? uint32_t{BLOCK_HAVE_UNDO} : 0)};
    }
    return plan;
}

//! The option that turns the index named `name` off (every filter type is
//! one option).
std::string IndexOption(const std::string& name)
{
    return name.ends_with("block filter index") ? "blockfilterindex" : name;
}

std::string Describe(const CBlockIndex& entry)
{
    return tinyformat::FormatToString("%d (%s)", entry.nHeight, entry.GetBlockHash().HexText());
}

//! What of `mask` the entry lacks, in words.
std::string LackedData(const CBlockIndex& entry, uint32_t mask)
{
    const uint32_t lacked{NeededOf(entry, mask) & ~entry.nStatus};
    if ((lacked & BLOCK_HAVE_DATA) && (lacked & BLOCK_HAVE_UNDO)) return "its block data and undo data";
    return (lacked & BLOCK_HAVE_DATA) ? "its block data" : "its undo data";
}

/** The lowest block marked invalid on the index's own branch above the fork
 *  point when every block of that branch is still stored and the branch has
 *  more work than the active chain, so that reconsiderblock brings the chain
 *  back to it; null otherwise. */
const CBlockIndex* ReconsiderableBlock(const StartPlan& plan, const CBlockIndex& tip)
{
    if (plan.fork == plan.best || plan.best->nChainWork <= tip.nChainWork) return nullptr;
    const CBlockIndex* invalid{nullptr};
    for (const CBlockIndex* entry{plan.best}; entry != plan.fork; entry = entry->pprev) {
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) return nullptr;
        if (entry->nStatus & BLOCK_FAILED_VALID) invalid = entry;
    }
    return invalid;
}

//! The text the refusal has always begun with, which names the index, the
//! pruned data and the way to start without the index.
std::string RefusalHead(const std::string& name, bool undo)
{
    const std::string head{undo
                               ? tinyformat::FormatToString(
                                     "%s best block of the index goes beyond pruned data (including undo "
                                     "data). Please disable the index or reindex (which will download the "
                                     "whole blockchain again)",
                                     name)
                               : tinyformat::FormatToString(
                                     "%s best block of the index goes beyond pruned data. Please disable the "
                                     "index or reindex (which will download the whole blockchain again)",
                                     name)};
    return head + tinyformat::FormatToString(": to start the node without this index, start with -%s=0",
                                             IndexOption(name));
}

/** The refusal of an index that lacks `missing` of `run`: the head, then
 *  the index's place, the fork point, the missing block, why the index
 *  reads it and the ways out. */
std::string RefusalText(const std::string& name, const StartPlan& plan, const NeededRun& run,
                        const CBlockIndex& missing, const CBlockIndex& tip)
{
    const std::string option{IndexOption(name)};
    std::string text{RefusalHead(name, (run.status_mask & BLOCK_HAVE_UNDO) != 0)};
    if (plan.best->nHeight == 0) {
        // An index that holds no block past genesis (a new one, or one whose
        // folder was removed) is built from the genesis block up.
        text +=
            ". The index holds no block past the genesis block yet (a new index, or one whose folder was "
            "removed) and is built from the genesis block up, which needs every block this node has pruned";
    } else {
        text += tinyformat::FormatToString(". The index's best block is at height %s", Describe(*plan.best));
    }
    if (plan.fork != plan.best) {
        text += tinyformat::FormatToString(", on a branch the active chain left at height %s",
                                           Describe(*plan.fork));
    }
    const bool winding_back{plan.wind_back && &run == &plan.wind_back.value()};
    const std::string reason{winding_back
                                 ? tinyformat::FormatToString("wind back to height %d", plan.fork->nHeight)
                                 : std::string{"sync up to the active tip"}};
    text += tinyformat::FormatToString("; the active tip is at height %s. Block %s lacks %s, which the index "
                                       "reads to %s.",
                                       Describe(tip), Describe(missing), LackedData(missing, run.status_mask),
                                       reason);
    text +=
        tinyformat::FormatToString(" Ways out: start with -%s=0 to go on without the index, or start with "
                                   "-reindex, which removes the block files and downloads the whole chain "
                                   "again",
                                   option);
    if (const CBlockIndex * invalid{ReconsiderableBlock(plan, tip)}) {
        text +=
            tinyformat::FormatToString("; as the index's branch was left because block %s was marked invalid "
                                       "(invalidateblock), starting with -%s=0, running reconsiderblock %s "
                                       "and starting with the index again brings the chain back to the "
                                       "index's branch",
                                       Describe(*invalid), option, invalid->GetBlockHash().HexText());
    }
    return text;
}

/** The refusal for the index when a block it reads at start lacks data it
 *  reads; nothing when every one is stored. Caller holds cs_main. */
std::optional<std::string> CheckIndexStart(const Chainstate& chainstate, const BaseIndex& index,
                                           const IndexSyncSummary& summary)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const CBlockIndex& best{*Assert(BestEntry(chainstate, summary))};
    const StartPlan plan{PlanStart(chainstate.m_chain, best, index.IndexOptions())};
    const CBlockIndex& tip{*Assert(chainstate.m_chain.Tip())};
    for (const auto* run : {&plan.wind_back, &plan.forward}) {
        if (!run->has_value()) continue;
        if (const CBlockIndex * missing{FirstMissing(run->value())}) {
            return RefusalText(summary.name, plan, run->value(), *missing, tip);
        }
    }
    return std::nullopt;
}

} // namespace

bool StartIndexBackgroundSync(NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    // The summaries first: the one of an index without a best block looks up
    // the genesis block through the chain interface, which takes cs_main.
    std::vector<std::pair<const BaseIndex*, IndexSyncSummary>> lagging;
    for (const BaseIndex* index : node.indexes) {
        IndexSyncSummary summary{index->GetSyncSummary()};
        if (!summary.synced) lagging.emplace_back(index, std::move(summary));
    }
    std::optional<std::string> refusal;
    {
        MainLock lock{cs_main};
        const Chainstate& chainstate{ChainstateToIndex(chainman)};
        // A chain of the genesis block alone has nothing any index could lack.
        if (chainstate.m_chain.Height() > 0) {
            for (const auto& [index, summary] : lagging) {
                refusal = CheckIndexStart(chainstate, *index, summary);
                if (refusal) break;
            }
        }
    }
    if (refusal) return ReportInitError(BilingualFromText(*refusal));

    for (BaseIndex* index : node.indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

} // namespace node
