#include <wallet/rpc/interruption.h>

#include <algorithm>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/interfaces/chain.h>
#include <util/format/tinyformat.h>
#include <wallet/scriptpubkeyman/derivation_check.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/wallet.h>

namespace wallet {

namespace {
thread_local unsigned t_items_since_check{0};

UniValue ShuttingDownError() { return BuildRPCErrorObject(RPC_SHUTTING_DOWN, "Shutting down"); }
} // namespace

void ThrowIfShuttingDown(interfaces::Chain& chain)
{
    if (chain.isShutdownRequested()) throw ShuttingDownError();
}

void PacedShutdownCheck(interfaces::Chain& chain)
{
    if (++t_items_since_check < SHUTDOWN_CHECK_INTERVAL) return;
    t_items_since_check = 0;
    ThrowIfShuttingDown(chain);
}

UnscannedBlocksScan UnscannedScanOf(const CWallet& wallet)
{
    if (wallet.chain().historyBeingValidated()) return UnscannedBlocksScan::AFTER_VALIDATION;
    // A shutdown ends the node's scans: the next load reads the blocks.
    if (wallet.NodeScansUnscannedNext() && !wallet.chain().isShutdownRequested()) {
        return UnscannedBlocksScan::NODE_NEXT;
    }
    return UnscannedBlocksScan::NEXT_LOAD;
}

std::string UnscannedBlocksText(int from_height, UnscannedBlocksScan scan,
                                std::optional<int> last_pruned_height)
{
    // Blocks it needs that were pruned never come back: neither the next
    // load nor rescanblockchain can read them.
    if (last_pruned_height && *last_pruned_height >= from_height) {
        return tinyformat::FormatToString(
            "The wallet may lack transactions from block %d on: blocks it needs "
            "from there on were pruned, so its next load is refused until the "
            "node is restarted with -reindex.",
            from_height);
    }
    if (scan == UnscannedBlocksScan::AFTER_VALIDATION) {
        return tinyformat::FormatToString(
            "The wallet may lack transactions from block %d on: it rescans from there once the node has "
            "validated its history in the background (or, when it is not loaded then, at its next load).",
            from_height);
    }
    // A rescan command sent now would be refused while that scan is due.
    if (scan == UnscannedBlocksScan::NODE_NEXT) {
        return tinyformat::FormatToString(
            "The wallet may lack transactions from block %d on: the node scans "
            "them for it next (getwalletinfo shows \"scanning\" while it runs).",
            from_height);
    }
    return tinyformat::FormatToString("The wallet may lack transactions from block %d on: it rescans from "
                                      "there when it is next loaded, or run rescanblockchain %d.",
                                      from_height, from_height);
}

std::string WithUnscannedBlocks(const std::string& text, std::optional<int> from_height,
                                UnscannedBlocksScan scan, std::optional<int> last_pruned_height)
{
    if (!from_height) return text;
    return text + " " + UnscannedBlocksText(*from_height, scan, last_pruned_height);
}

std::string WithPrunedUnscannedBlocks(const std::string& text, std::optional<int> from_height,
                                      std::optional<int> last_pruned_height)
{
    if (!from_height || !last_pruned_height || *last_pruned_height < *from_height) return text;
    return text + " " + UnscannedBlocksText(*from_height, UnscannedBlocksScan::NEXT_LOAD, last_pruned_height);
}

std::optional<int> HighestPrunedHeight(interfaces::Chain& chain, std::optional<int> seen_by_scan)
{
    // While the history behind a snapshot is validated, blocks below its
    // base lack data because they are not downloaded yet: only what the
    // scan found pruned counts then.
    if (!chain.hasPrunedBlocks() || chain.historyBeingValidated()) return seen_by_scan;
    const std::optional<int> pruned{chain.getPrunedHeight()};
    if (!pruned) return seen_by_scan;
    if (!seen_by_scan) return pruned;
    return std::max(*pruned, *seen_by_scan);
}

void RunStoppableDerivation(interfaces::Chain& chain, GroupedWalletWrites& writes,
                            const std::function<void()>& derive)
{
    bool interrupted{false};
    try {
        const DerivationCheck check{[&] {
            if (!chain.isShutdownRequested()) return;
            interrupted = true;
            throw ShuttingDownError();
        }};
        derive();
    } catch (...) {
        // The check is gone by now, so that putting the managers back
        // (which derives their windows again) runs to its end.
        if (interrupted) writes.Abort();
        throw;
    }
}

} // namespace wallet
