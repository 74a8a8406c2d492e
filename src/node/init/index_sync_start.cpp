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

#include <optional>
#include <string>

namespace node {
namespace {

/** The lowest block some index still starts from, with that index's name. */
struct StartCandidate
{
    const CBlockIndex* block{nullptr};
    std::string index_name;
};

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

/** The block on `chain` the index resumes from. Caller holds cs_main. */
const CBlockIndex* ResumeBlock(const Chainstate& chainstate, const IndexSyncSummary& summary) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const CChain& chain{chainstate.m_chain};
    const CBlockIndex* block{chainstate.m_blockman.LookupBlockIndex(summary.best_block_hash)};
    if (block == nullptr) {
        LogAtWarning("Failed to find block manager entry for best block %s from %s, falling back to genesis "
                     "for index sync",
                     summary.best_block_hash.HexText(), summary.name);
        return chain.Genesis();
    }
    if (!chain.Contains(block)) {
        // A block of a branch the chain left: the index resumes from the
        // last block both share.
        const CBlockIndex* fork{chain.FindIntersection(block)};
        block = fork ? fork : chain.Genesis();
    }
    return block;
}

void KeepLowest(std::optional<StartCandidate>& candidate, const CBlockIndex* block, const std::string& name)
{
    // Equal heights keep the earlier index.
    if (!candidate || block->nHeight < candidate->block->nHeight) candidate = StartCandidate{block, name};
}

//! The way to start the node without the index named `name`: its option
//! turned off (every filter type is one option).
std::string TurnOffWay(const std::string& name)
{
    const std::string option{name.ends_with("block filter index") ? "blockfilterindex" : name};
    return tinyformat::FormatToString(": to start the node without this index, start with -%s=0", option);
}

} // namespace

bool StartIndexBackgroundSync(NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    const Chainstate* chainstate{nullptr};
    int chain_height{0};
    {
        MainLock lock{cs_main};
        chainstate = &ChainstateToIndex(chainman);
        chain_height = chainstate->m_chain.Height();
    }

    // A chain of the genesis block alone has nothing any index could lack.
    if (chain_height > 0) {
        std::optional<StartCandidate> undo_start;
        std::optional<StartCandidate> data_start;
        for (BaseIndex* index : node.indexes) {
            const IndexSyncSummary summary{index->GetSyncSummary()};
            if (summary.synced) continue;
            const CBlockIndex* block{nullptr};
            {
                MainLock lock{cs_main};
                block = ResumeBlock(*chainstate, summary);
            }
            KeepLowest(index->IndexOptions().append_undo_data ? undo_start : data_start, block, summary.name);
        }

        bool check_data{data_start.has_value()};
        if (undo_start) {
            const CBlockIndex& lower{*Assert(undo_start.value().block)};
            bool available{false};
            {
                MainLock lock{cs_main};
                available = chainstate->m_blockman.IsRangeAvailable(*Assert(chainstate->m_chain.Tip()), lower,
                                                                    BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
            }
            if (!available) {
                return ReportInitError(BilingualFromText(tinyformat::FormatToString(
                    "%s best block of the index goes beyond pruned data (including undo data). Please "
                    "disable "
                    "the index or reindex (which will download the whole blockchain again)%s",
                    undo_start->index_name, TurnOffWay(undo_start->index_name))));
            }
            // The data check is covered unless the data range reaches lower.
            check_data = data_start && data_start->block->nHeight < lower.nHeight;
        }
        if (check_data) {
            const CBlockIndex& lower{*Assert(data_start.value().block)};
            bool available{false};
            {
                MainLock lock{cs_main};
                available = chainstate->m_blockman.IsRangeAvailable(*Assert(chainstate->m_chain.Tip()), lower,
                                                                    BLOCK_HAVE_DATA);
            }
            if (!available) {
                return ReportInitError(BilingualFromText(tinyformat::FormatToString(
                    "%s best block of the index goes beyond pruned data. Please disable the index or reindex "
                    "(which will download the whole blockchain again)%s",
                    data_start->index_name, TurnOffWay(data_start->index_name))));
            }
        }
    }

    for (BaseIndex* index : node.indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

} // namespace node
