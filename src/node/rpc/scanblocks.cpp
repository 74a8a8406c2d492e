// scanblocks: the blocks of the active chain whose block filters match any
// script of a set of descriptors, tested chunk by chunk from the block
// filter index without reading the blocks; optionally each match is
// confirmed against the block and its undo data. One scan runs at a time;
// "status" and "abort" meet it only through the atomics below.
#include <node/rpc/blockchain_commands.h>

#include <common/blockfilter/blockfilter.h>
#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <common/script/signingprovider.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/prune_height.h>
#include <node/index/blockfilterindex.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/scan_help.h>
#include <node/rpc/scan_object.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>

#include <atomic>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace {

std::atomic<bool> g_filter_scan_in_progress{false};
std::atomic<bool> g_filter_scan_abort{false};
std::atomic<int> g_filter_scan_progress{0};
std::atomic<int> g_filter_scan_progress_height{0};

//! Thrown out of the expansion when an "abort" arrives during it.
struct ExpansionAborted
{
};

//! The most heights past the first that one read of the filter index covers.
constexpr int FILTER_SCAN_CHUNK{10000};

class BlockFiltersScanReserver
{
public:
    BlockFiltersScanReserver() = default;
    ~BlockFiltersScanReserver()
    {
        if (m_could_reserve) g_filter_scan_in_progress = false;
    }
    BlockFiltersScanReserver(const BlockFiltersScanReserver&) = delete;
    BlockFiltersScanReserver& operator=(const BlockFiltersScanReserver&) = delete;

    bool reserve()
    {
        CHECK_NONFATAL(!m_could_reserve);
        if (g_filter_scan_in_progress.exchange(true)) return false;
        m_could_reserve = true;
        return true;
    }

private:
    bool m_could_reserve{false};
};

//! Whether the block really creates or spends a needle; the recycle part of
//! the undo data is not looked at, as the filters do not cover it either.
bool CheckBlockFilterMatches(const node::BlockManager& blockman, const CBlockIndex& block_index,
                             const FilterElementSet& needles)
{
    const CBlock block{ReadBlockOrThrow(blockman, block_index)};
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            if (needles.contains(FilterElement(out.scriptPubKey.begin(), out.scriptPubKey.end())))
                return true;
        }
    }
    const CBlockUndo block_undo{ReadBlockUndoOrThrow(blockman, block_index)};
    for (const CTxUndo& tx_undo : block_undo.tx_undos) {
        for (const Coin& coin : tx_undo.spent_coins) {
            const CScript& script{coin.out.scriptPubKey};
            if (needles.contains(FilterElement(script.begin(), script.end()))) return true;
        }
    }
    return false;
}

//! The refusal of a false-positive check on a block whose data was pruned:
//! the filters still match it, so the scan would report a block it cannot
//! look at. Names the block's height, the highest pruned one and the ways
//! that work.
void EnsureCheckableBlock(const node::BlockManager& blockman, const CChain& chain,
                          const CBlockIndex& block_index) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    if ((block_index.nStatus & BLOCK_HAVE_DATA) || !blockman.IsBlockDataPruned(block_index)) return;
    const std::optional<int> prune_height{node::GetPruneHeight(blockman, chain)};
    throw BuildRPCErrorObject(
        RPC_MISC_ERROR,
        tinyformat::FormatToString(
            "Block not available (pruned data): the filters match the block at height %d, and "
            "filter_false_positives reads each matching block to look again; scan from a height above %d "
            "(the "
            "highest this node pruned), or leave filter_false_positives off (the answer may then hold blocks "
            "that do not touch the addresses)",
            block_index.nHeight, prune_height.value_or(block_index.nHeight)));
}

const CBlockIndex* HeightArg(const UniValue& value, const CChain& chain, const char* error)
{
    const int height{value.read_int<int>()};
    if (height < 0 || height > chain.Height()) throw BuildRPCErrorObject(RPC_MISC_ERROR, error);
    return chain[height];
}

/** Why the filters of heights first to last could not be read: the index
 *  has not reached them yet (with its height), or their records or files
 *  are unreadable. */
UniValue UnreadFiltersError(const BlockFilterIndex& index, int first, int last)
{
    const IndexSyncSummary summary{index.GetSyncSummary()};
    if (!summary.synced || summary.best_block_height < last) {
        return BuildRPCErrorObject(
            RPC_INTERNAL_ERROR,
            tinyformat::FormatToString("Unable to get data because %s is still syncing. Current height: %d",
                                       summary.name, summary.best_block_height));
    }
    // A filter file moved away is named: put back, it is read again.
    if (const std::string missing{index.MissingFilterFileText()}; !missing.empty()) {
        return BuildRPCErrorObject(
            RPC_MISC_ERROR, tinyformat::FormatToString(
                                "Unable to read the block filters of heights %d to %d from %s: %s; the "
                                "filters are read from it again then",
                                first, last, summary.name, missing));
    }
    return BuildRPCErrorObject(
        RPC_MISC_ERROR, tinyformat::FormatToString(
                            "Unable to read the block filters of heights %d to %d from %s; its files may "
                            "be damaged or removed. %s",
                            first, last, summary.name, index.RebuildWaysOut()));
}

UniValue StartFilterScan(const RPCMethod& self, const JSONRPCRequest& request)
{
    BlockFiltersScanReserver reserver;
    if (!reserver.reserve()) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                  "Scan already in progress, use action \"abort\" or \"status\"");
    }
    // Cleared with the reservation, so that an "abort" sent while the scan
    // objects are still expanded is kept.
    g_filter_scan_abort = false;
    const UniValue* scanobjects{self.OptionalArg<const UniValue*>(1)};
    if (!scanobjects) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR, "scanobjects argument is required for the start action");
    }
    // Refused as a whole before the first position is derived.
    CheckScanObjectsPositions(scanobjects->as_array());
    const std::string filtertype_name{self.ArgValue<std::string_view>(4)};
    BlockFilterType filtertype;
    if (!BlockFilterTypeFromName(filtertype_name, filtertype)) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
    }
    const UniValue* options_arg{self.OptionalArg<const UniValue*>(5)};
    const UniValue options{options_arg ? *options_arg : UniValue{UniValue::JOBJ}};
    const UniValue& filter_fp_value{options["filter_false_positives"]};
    const bool filter_false_positives{!filter_fp_value.is_null() && filter_fp_value.read_bool()};

    BlockFilterIndex* index{FindBlockFilterIndex(filtertype)};
    if (!index) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR, FilterIndexOffText(filtertype_name));
    }
    const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};
    // A synced index first takes in the notifications of the blocks up to
    // the tip, so that the tip's filter is there when the scan reaches it.
    (void)index->BlockUntilSyncedToCurrentChain();

    const CBlockIndex* start_index{nullptr};
    const CBlockIndex* stop_block{nullptr};
    {
        MainLock lock{cs_main};
        const CChain& chain{chainman.GetCurrentChainstate().m_chain};
        start_index = chain.Genesis();
        stop_block = chain.Tip();
        if (!request.params[2].is_null())
            start_index = HeightArg(request.params[2], chain, "Invalid start_height");
        if (!request.params[3].is_null()) {
            stop_block = HeightArg(request.params[3], chain, "Invalid stop_height");
            if (stop_block->nHeight < start_index->nHeight) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "Invalid stop_height");
            }
        }
    }
    CHECK_NONFATAL(start_index);
    CHECK_NONFATAL(stop_block);
    const int start_height{start_index->nHeight};
    // "status" reports this scan, not the last one, while the scan objects
    // are expanded.
    g_filter_scan_progress = 0;
    g_filter_scan_progress_height = start_height;

    // An "abort" during a long expansion stops it at the next position; the
    // scan then ends before its first chunk.
    FilterElementSet needles;
    try {
        for (const UniValue& scanobject : scanobjects->as_array().element_values()) {
            for (const CScript& script : ScanObjectScripts(scanobject, [&] {
                     node.rpc_interruption_point();
                     if (g_filter_scan_abort) throw ExpansionAborted{};
                 })) {
                needles.emplace(script.begin(), script.end());
            }
        }
    } catch (const ExpansionAborted&) {
        // The abort flag stays set: the chunk loop ends at once.
    }

    UniValue blocks{UniValue::JARR};
    const int total{stop_block->nHeight - start_height};
    bool completed{true};
    const CBlockIndex* block{start_index};
    bool first_chunk{true};
    std::vector<BlockFilter> filters;
    do {
        node.rpc_interruption_point();
        if (g_filter_scan_abort) {
            completed = false;
            break;
        }
        const int first_height{block->nHeight + (first_chunk ? 0 : 1)};
        first_chunk = false;
        const CBlockIndex* chunk_end{stop_block};
        if (first_height + FILTER_SCAN_CHUNK < stop_block->nHeight) {
            MainLock lock{cs_main};
            chunk_end = chainman.GetCurrentChainstate().m_chain[first_height + FILTER_SCAN_CHUNK];
            // The chain became shorter meanwhile: no filter range can end
            // there.
            if (!chunk_end) throw BuildRPCErrorObject(RPC_MISC_ERROR, "Active chain changed during the scan");
        }
        filters.clear();
        // A chunk whose filters cannot be read is not scanned: the call
        // fails rather than report its blocks as looked at.
        if (!index->ReadFilterRange(first_height, chunk_end, filters)) {
            throw UnreadFiltersError(*index, first_height, chunk_end->nHeight);
        }
        {
            for (const BlockFilter& filter : filters) {
                if (!filter.GetFilter().MatchAny(needles)) continue;
                if (filter_false_positives) {
                    const CBlockIndex* matched{CheckNonFatal(
                        [&] {
                            MainLock lock{cs_main};
                            const CBlockIndex* found{
                                std::as_const(chainman.m_blockman).LookupBlockIndex(filter.GetBlockHash())};
                            if (found != nullptr) {
                                EnsureCheckableBlock(chainman.m_blockman,
                                                     chainman.GetCurrentChainstate().m_chain, *found);
                            }
                            return found;
                        }(),
                        std::source_location::current(),
                        "WITH_LOCK(cs_main, return "
                        "chainman.m_blockman.LookupBlockIndex(filter.GetBlockHash()))")};
                    if (!CheckBlockFilterMatches(chainman.m_blockman, *matched, needles)) continue;
                }
                blocks.append(filter.GetBlockHash().HexText());
            }
        }
        block = chunk_end;
        g_filter_scan_progress =
            total <= 0 ? 100 : static_cast<int>(100.0 / total * (chunk_end->nHeight - start_height));
        g_filter_scan_progress_height = chunk_end->nHeight;
    } while (block != stop_block);

    UniValue result{UniValue::JOBJ};
    result.append_pair("from_height", start_height);
    result.append_pair("to_height", block->nHeight);
    result.append_pair("relevant_blocks", std::move(blocks));
    result.append_pair("completed", completed);
    return result;
}

} // namespace

RPCMethod scanblocks()
{
    return RPCMethod{
        "scanblocks",
        "Return relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "Basic block filters do not report UTXO expiry: track the expiry heights of watched outputs "
        "separately "
        "and query those blocks with getdescriptoractivity and include_expired=true.\n"
        "This call may take several minutes. Make sure to use no RPC timeout (zarnock-cli "
        "-rpcclienttimeout=0)",
        {
            SCAN_ACTION_ARG,
            SCAN_OBJECTS_ARG,
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::DefaultText{"chain tip"}, "Height to stop to scan"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeToName(BlockFilterType::Basic)},
             "The type name of the filter"},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"filter_false_positives", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at "
                  "a "
                  "rate of 1/M"},
             },
             RPCArgOptions{.oneline_description = "options"}},
        },
        {
            SCAN_RESULT_STATUS_IDLE,
            RPCResult{"When action=='start'; only returns after scan completes",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::NUM, "from_height", "The height we started the scan from"},
                          {RPCResult::Type::NUM, "to_height", "The height we ended the scan at"},
                          {RPCResult::Type::ARR,
                           "relevant_blocks",
                           "Blocks that may have matched a scanobject.",
                           {{RPCResult::Type::STR_HEX, "blockhash", "A relevant blockhash"}}},
                          {RPCResult::Type::BOOL, "completed", "true if the scan process was not aborted"},
                      }},
            RPCResult{
                "when action=='status' and a scan is currently in progress",
                RPCResult::Type::OBJ,
                "",
                "",
                {
                    {RPCResult::Type::NUM, "progress", "Approximate percent complete"},
                    {RPCResult::Type::NUM, "current_height", "Height of the block currently being scanned"},
                }},
            SCAN_RESULT_ABORT,
        },
        RPCExamples{
            HelpExampleCommandLine("scanblocks", "status") +
            HelpExampleCommandLine("scanblocks",
                                   "start '[\"addr(zqnt1qw508d6qejxtdg4y5r3zarvary0c5xw7kpymejj)\"]' "
                                   "100 150 basic") +
            HelpExampleCommandLine("scanblocks",
                                   "start '[\"addr(zqnt1qw508d6qejxtdg4y5r3zarvary0c5xw7kpymejj)\"]' "
                                   "300000") +
            HelpExampleJsonRpc("scanblocks", "\"status\"") +
            HelpExampleJsonRpc(
                "scanblocks",
                "\"start\", [\"addr(zqnt1qw508d6qejxtdg4y5r3zarvary0c5xw7kpymejj)\"], 100, 150, "
                "\"basic\"") +
            HelpExampleJsonRpc(
                "scanblocks", "\"start\", [\"addr(zqnt1qw508d6qejxtdg4y5r3zarvary0c5xw7kpymejj)\"], 300000")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string action{self.ArgValue<std::string_view>(0)};
            if (action == "status") {
                BlockFiltersScanReserver reserver;
                if (reserver.reserve()) return UniValue{};
                UniValue status{UniValue::JOBJ};
                status.append_pair("progress", g_filter_scan_progress.load());
                status.append_pair("current_height", g_filter_scan_progress_height.load());
                return status;
            }
            if (action == "abort") {
                BlockFiltersScanReserver reserver;
                if (reserver.reserve()) return false;
                g_filter_scan_abort = true;
                return true;
            }
            if (action == "start") return StartFilterScan(self, request);
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid action " + QuoteWord(action));
        }};
}
