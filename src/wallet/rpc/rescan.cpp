// The commands that act on the wallet's view of the chain: scanning blocks
// again, asking a running scan to stop, and abandoning an unconfirmed
// transaction that left the mempool.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <node/interfaces/chain.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/threads/sync.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>

#include <memory>
#include <optional>
#include <string>

namespace wallet {

namespace {

//! The first message that explains why blocks of the range lack data.
constexpr const char* SNAPSHOT_SYNC_MESSAGE{
    "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check logs "
    "or getchainstates RPC for assumeutxo background sync progress and try again later."};

std::string MissingBlockDataMessage(interfaces::Chain& chain, int start_height)
{
    if (chain.hasPrunedBlocks()) {
        const std::optional<int> pruned_height{chain.getPrunedHeight()};
        if (pruned_height && *pruned_height >= start_height) {
            return "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned "
                   "height.";
        }
    }
    if (chain.currentChainIsFromSnapshot()) return SNAPSHOT_SYNC_MESSAGE;
    return "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue "
           "persists "
           "you may want to reindex (see -reindex option).";
}

/** Which blocks a scan met pruned while it ran (the check before it found
 *  them all there), and the pruned height now. None when it met none. */
std::optional<std::string> PrunedWhileScanningText(interfaces::Chain& chain,
                                                   const CWallet::ScanResult& result)
{
    if (!result.first_missing_height || !chain.hasPrunedBlocks()) return std::nullopt;
    const std::optional<int> pruned_height{chain.getPrunedHeight()};
    if (!pruned_height || *pruned_height < *result.first_missing_height) return std::nullopt;
    return tinyformat::FormatToString(
        "Blocks %d to %d were pruned while the rescan ran and were not scanned (pruned height now %d).",
        *result.first_missing_height, *result.last_missing_height, *pruned_height);
}

/** The answer of a scan that failed on blocks pruned while it ran: the
 *  check's own text, then those blocks. None for another failure. */
std::optional<std::string> PrunedDuringScanMessage(interfaces::Chain& chain,
                                                   const CWallet::ScanResult& result)
{
    const std::optional<std::string> pruned{PrunedWhileScanningText(chain, result)};
    if (!pruned) return std::nullopt;
    return "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned "
           "height. " +
           *pruned;
}

} // namespace

RPCMethod rescanblockchain()
{
    return RPCMethod{
        "rescanblockchain",
        "Rescan the local blockchain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster if block filters are available\n"
        "(using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0},
             "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
             "the last block height that should be scanned. If none is provided it will rescan up to the tip "
             "at return time of this call."},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::NUM, "start_height",
                 "The block height where the rescan started (the requested height or 0)"},
                {RPCResult::Type::NUM, "stop_height",
                 "The height of the last rescanned block. May be null in rare cases if there was a reorg "
                 "and the call didn't scan any blocks because they were already scanned in the "
                 "background."},
            }},
        RPCExamples{HelpExampleCommandLine("rescanblockchain", "100000 120000") +
                    HelpExampleJsonRpc("rescanblockchain", "100000, 120000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();

            // Declared first, so that the reservation ends after everything
            // else of the call, whatever way it ends.
            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) ThrowRescanRunning(wallet);
            // A position the chain went on past moves to the tip first, once
            // the node has the blocks in between: the heights asked for are
            // then checked against the tip, and the scan reaches it.
            wallet.CatchUpToTip(reserver);

            // Held through the scan, so that the wallet is not locked while
            // the scan may need its keys.
            LockGuard relock{wallet.m_key_state_mutex};
            int start_height{0};
            std::optional<int> stop_height;
            uint256 start_block;
            {
                LockGuard lock{wallet.m_wallet_mutex};
                RequireUnlockedWallet(wallet);
                // The chain went on past blocks the wallet was never given
                // and the node has no data for yet: a scan up to the
                // wallet's own position would scan nothing of them.
                if (wallet.MissesBlocksWithoutData(/*birth_time=*/std::nullopt)) {
                    throw BuildRPCErrorObject(RPC_MISC_ERROR, SNAPSHOT_SYNC_MESSAGE);
                }
                const int tip_height{wallet.GetLastBlockHeight()};
                if (!request.params[0].is_null()) {
                    start_height = request.params[0].read_int<int>();
                    if (start_height < 0 || start_height > tip_height) {
                        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid start_height");
                    }
                }
                if (!request.params[1].is_null()) {
                    stop_height = request.params[1].read_int<int>();
                    if (*stop_height < 0 || *stop_height > tip_height) {
                        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid stop_height");
                    }
                    if (*stop_height < start_height) {
                        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                                  "stop_height must be greater than start_height");
                    }
                }
                interfaces::Chain& chain{wallet.chain()};
                const uint256 last_block{wallet.GetLastBlockHash()};
                if (!chain.hasBlockDataInRange(last_block, start_height, stop_height)) {
                    throw BuildRPCErrorObject(RPC_MISC_ERROR, MissingBlockDataMessage(chain, start_height));
                }
                CHECK_NONFATAL(chain.findAncestorByHeight(last_block, start_height,
                                                          interfaces::FoundBlock{}.hash(start_block)));
            }

            const CWallet::ScanResult result{wallet.ScanForWalletTransactions(
                start_block, start_height, stop_height, reserver, /*save_progress=*/false)};
            switch (result.outcome) {
            case CWallet::ScanResult::Outcome::Complete:
                break;
            case CWallet::ScanResult::Outcome::Failure:
                if (const std::optional<std::string> pruned{
                        PrunedDuringScanMessage(wallet.chain(), result)}) {
                    // Blocks an earlier scan left unscanned among them stay
                    // recorded: the answer says what follows.
                    throw BuildRPCErrorObject(RPC_MISC_ERROR,
                                              WithPrunedUnscannedBlocks(*pruned, wallet.UnscannedFromHeight(),
                                                                        result.last_pruned_height));
                }
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::Outcome::Stopped: {
                // Stopped by a shutdown rather than by the user: the answer
                // says where, and, when blocks stay recorded as unscanned
                // (from there, or lower down), from which block the wallet
                // may lack transactions and how they come in.
                const std::optional<int> unscanned{wallet.UnscannedFromHeight()};
                if (unscanned && !wallet.m_abort_rescan) {
                    throw BuildRPCErrorObject(
                        RPC_MISC_ERROR,
                        tinyformat::FormatToString(
                            "Rescan aborted: interrupted by shutdown request at block %d. %s",
                            result.stopped_height.value_or(*unscanned),
                            UnscannedBlocksText(
                                *unscanned, UnscannedScanOf(wallet),
                                HighestPrunedHeight(wallet.chain(), result.last_pruned_height))));
                }
                // The user's abort: the same word of blocks left unscanned,
                // after the blocks it met pruned before it was stopped (a
                // rescan over them again cannot read them either).
                std::string aborted{"Rescan aborted."};
                if (const std::optional<std::string> pruned{
                        PrunedWhileScanningText(wallet.chain(), result)}) {
                    aborted += " " + *pruned;
                }
                throw BuildRPCErrorObject(
                    RPC_MISC_ERROR,
                    WithUnscannedBlocks(aborted, unscanned, UnscannedScanOf(wallet),
                                        HighestPrunedHeight(wallet.chain(), result.last_pruned_height)));
            }
            }
            UniValue response{UniValue::JOBJ};
            response.append_pair("start_height", start_height);
            response.append_pair("stop_height",
                                 result.scanned_height ? UniValue{*result.scanned_height} : UniValue{});
            return response;
        }};
}

RPCMethod abortrescan()
{
    return RPCMethod{
        "abortrescan",
        "Stops current wallet rescan triggered by an RPC call, e.g. by a rescanblockchain call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        RPCResult{RPCResult::Type::BOOL, "", "Whether the abort was successful"},
        RPCExamples{"\nImport a private key\n" + HelpExampleCommandLine("rescanblockchain", "") +
                    "\nAbort the running wallet rescan\n" + HelpExampleCommandLine("abortrescan", "") +
                    "\nAs a JSON-RPC call\n" + HelpExampleJsonRpc("abortrescan", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Only the scan flags: no wallet lock, no wait for the chain. A
            // scan of the node's own (catching up, also as a command's first
            // step) is no command's to stop.
            return pwallet->RequestAbortRescan();
        }};
}

RPCMethod abandontransaction()
{
    return RPCMethod{
        "abandontransaction",
        "Mark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the "
        "mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{
            HelpExampleCommandLine("abandontransaction",
                                   "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"") +
            HelpExampleJsonRpc("abandontransaction",
                               "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();
            LockGuard lock{wallet.m_wallet_mutex};

            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            if (!wallet.mapWallet.contains(txid)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            if (!wallet.AbandonTransactionByTxid(txid)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                          "Transaction not eligible for abandonment");
            }
            return UniValue{};
        }};
}

} // namespace wallet
