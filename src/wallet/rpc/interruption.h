// Shutdown checks of the wallet commands whose work grows with the wallet or
// with their input: a big list or a wide derivation ends with -9 "Shutting
// down" soon after a stop request, instead of holding the wallet lock and an
// RPC worker until the node's shutdown has waited it out.
#ifndef ZARNOCK_WALLET_RPC_INTERRUPTION_H
#define ZARNOCK_WALLET_RPC_INTERRUPTION_H

#include <functional>
#include <optional>
#include <string>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;
class GroupedWalletWrites;

//! Throws the error object -9 "Shutting down" once the node was asked to stop.
void ThrowIfShuttingDown(interfaces::Chain& chain);

/** Counts one item of a command's work on this thread and, once every
 *  SHUTDOWN_CHECK_INTERVAL items, throws as ThrowIfShuttingDown: the cost
 *  per item is an increment. The commands that call it only read the
 *  wallet, so a throw leaves nothing to put back. */
void PacedShutdownCheck(interfaces::Chain& chain);

inline constexpr unsigned SHUTDOWN_CHECK_INTERVAL{256};

//! Which scan reads the blocks a wallet records as unscanned.
enum class UnscannedBlocksScan {
    //! The wallet's next load, or a rescanblockchain.
    NEXT_LOAD,
    //! The catch-up once the node has validated its history in the
    //! background: until then no rescan command can read them.
    AFTER_VALIDATION,
    //! The node's catch-up after that validation, which is coming now: it
    //! scans them without a call.
    NODE_NEXT,
};

//! The scan that reads what `wallet` records as unscanned.
UnscannedBlocksScan UnscannedScanOf(const CWallet& wallet);

/** The end of a rescan command's error when its scan stopped part way and
 *  the wallet records the blocks from `from_height` on as unscanned (where
 *  the scan stopped, or lower down where it found blocks without data or an
 *  earlier scan left them): from which block the wallet may lack
 *  transactions, and how they come in (`scan`). When blocks up to
 *  `last_pruned_height`, at or above `from_height`, were pruned, none
 *  comes: the text says that the next load is refused until the node is
 *  restarted with -reindex. */
std::string UnscannedBlocksText(int from_height, UnscannedBlocksScan scan,
                                std::optional<int> last_pruned_height = std::nullopt);

/** A rescan command's error `text` for a scan that stopped part way, with
 *  UnscannedBlocksText after it when the wallet still records blocks as
 *  unscanned from `from_height`. */
std::string WithUnscannedBlocks(const std::string& text, std::optional<int> from_height,
                                UnscannedBlocksScan scan,
                                std::optional<int> last_pruned_height = std::nullopt);

/** A rescan command's error `text` for a scan that failed over blocks
 *  pruned up to `last_pruned_height`, with the word of what follows when
 *  the wallet still records blocks as unscanned from `from_height`, at or
 *  below that height: from which block it may lack transactions, and that
 *  its next load is refused until the node is restarted with -reindex. */
std::string WithPrunedUnscannedBlocks(const std::string& text, std::optional<int> from_height,
                                      std::optional<int> last_pruned_height);

/** The highest block height whose data was pruned: the node's pruned
 *  height or what a scan found pruned while it ran (`seen_by_scan`), the
 *  higher; only the scan's while the history behind a snapshot is being
 *  validated, when blocks lack data that are merely not downloaded yet. */
std::optional<int> HighestPrunedHeight(interfaces::Chain& chain, std::optional<int> seen_by_scan);

/** Runs `derive` (work under the wallet lock whose key top-ups may derive
 *  many positions) with a shutdown check paced over the positions derived.
 *  When the check ends it, the writes of `writes` are aborted and memory is
 *  put back, so the wallet is as before the group began, and the error
 *  -9 passes to the caller. Any other exception passes through and leaves
 *  `writes` as it is. `writes` is the outermost group of the wallet. */
void RunStoppableDerivation(interfaces::Chain& chain, GroupedWalletWrites& writes,
                            const std::function<void()>& derive);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_INTERRUPTION_H
