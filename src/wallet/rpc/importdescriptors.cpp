// importdescriptors: every request of the batch is imported under the wallet
// lock, then the chain is rescanned once from the earliest timestamp of the
// batch, and requests whose blocks the rescan could not read are reported.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace wallet {

namespace {

//! The likely cause of a failed read of blocks, and what to do about it.
std::string ReadFailureCause(interfaces::Chain& chain)
{
    if (chain.hasPrunedBlocks()) {
        return " This error could be caused by pruning or data corruption (see zarnockd log for details) and "
               "could be dealt with by downloading and rescanning the relevant blocks (see -reindex option "
               "and rescanblockchain RPC).";
    }
    if (chain.currentChainIsFromSnapshot()) {
        return " This error is likely caused by an in-progress assumeutxo background sync. Check logs or "
               "getchainstates RPC for assumeutxo background sync progress and try again later.";
    }
    return " This error could potentially caused by data corruption. If the issue persists you may want "
           "to reindex (see -reindex option).";
}

/** The result that replaces a request's own when the rescan failed at a
 *  block from a time the request's descriptors may have been used; `after`
 *  ends its message (what follows for the wallet, or nothing). With
 *  `node_scans_next` the node's catch-up scans the blocks next (the
 *  validation ended under the scan), which `after` says: there is no cause
 *  to name, nor anything to try again. */
UniValue RescanFailure(interfaces::Chain& chain, int64_t timestamp, int64_t scanned_time,
                       const std::string& after, bool node_scans_next)
{
    std::string message{tinyformat::FormatToString(
        "Rescan failed for descriptor with timestamp %d. There was an error reading a block from time %d, "
        "which "
        "is after or within %d seconds of key creation, and could contain transactions pertaining to the "
        "desc. As "
        "a result, transactions and coins using this desc may not appear in the wallet.",
        timestamp, scanned_time - BLOCK_TIME_WINDOW - 1, BLOCK_TIME_WINDOW)};
    if (!node_scans_next) message += ReadFailureCause(chain);
    message += after;
    UniValue result{UniValue::JOBJ};
    result.append_pair("success", false);
    result.append_pair("error", BuildRPCErrorObject(RPC_MISC_ERROR, message));
    return result;
}

/** Refuses, before anything is imported, a batch whose timestamps would make
 *  the wallet need blocks the chain went on past without it and the node
 *  has no data for yet (a snapshot activated under the wallet): its rescan
 *  ends at the wallet's own position, and from then on every new block
 *  would pass blocks the wallet needs, so it would stay there. */
void RefuseImportPastUngivenBlocks(const CWallet& wallet, const UniValue& requests, int64_t now)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    std::optional<int64_t> lowest;
    for (const UniValue& import : requests.element_values()) {
        int64_t timestamp{0};
        try {
            timestamp = std::max<int64_t>(ReadImportTimestamp(import, now), 1);
        } catch (const UniValue&) {
            // The import itself ends at such a request, keeping those before it.
            continue;
        }
        if (!lowest || timestamp < *lowest) lowest = timestamp;
    }
    if (!lowest || !wallet.MissesBlocksWithoutData(*lowest)) return;
    throw BuildRPCErrorObject(
        RPC_MISC_ERROR,
        "Nothing was imported: the rescan needs blocks that the wallet has not been given yet. This error is "
        "likely caused by an in-progress assumeutxo background sync. Check logs or getchainstates RPC for "
        "assumeutxo background sync progress and try again later.");
}

bool HasErrorMember(const UniValue& result)
{
    size_t index{0};
    return result.find_key_index("error", index);
}

RPCResult ImportResultDoc()
{
    return RPCResult{RPCResult::Type::ARR,
                     "",
                     "Response is an array with the same size as the input that has the execution result",
                     {
                         {RPCResult::Type::OBJ,
                          "",
                          "",
                          {
                              {RPCResult::Type::BOOL, "success", ""},
                              {RPCResult::Type::ARR,
                               "warnings",
                               /*optional=*/true,
                               "",
                               {
                                   {RPCResult::Type::STR, "", ""},
                               }},
                              {RPCResult::Type::OBJ,
                               "error",
                               /*optional=*/true,
                               "",
                               {
                                   {RPCResult::Type::NUM, "code", "JSONRPC error code"},
                                   {RPCResult::Type::STR, "message", "JSONRPC error message"},
                               }},
                          }},
                     }};
}

} // namespace

RPCMethod importdescriptors()
{
    return RPCMethod{
        "importdescriptors",
        "Import descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of "
        "all "
        "descriptors being imported. Requires a new wallet backup.\n"
        "When importing descriptors with multipath key expressions, if the multipath specifier contains "
        "exactly "
        "two elements, the descriptor produced from the second element will be imported as an internal "
        "descriptor.\n"
        "\nNote: This call can take over an hour to complete if using an early timestamp; during that time, "
        "other "
        "rpc calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still "
        "missing.\n"
        "The rescan is significantly faster if block filters are available (using startup option "
        "\"-blockfilterindex=1\").\n",
        {
            {"requests",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "Data to be imported",
             {
                 {
                     "",
                     RPCArg::Type::OBJ,
                     RPCArg::Presence::OMITTABLE,
                     "",
                     {
                         {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Descriptor to import."},
                         {"active", RPCArg::Type::BOOL, RPCArg::Default{false},
                          "Set this descriptor to be the active descriptor for the corresponding output "
                          "type/externality"},
                         {"range", RPCArg::Type::RANGE, RPCArg::Presence::OMITTABLE,
                          "If a ranged descriptor is used, this specifies the end or the range (in the form "
                          "[begin,end]) to import"},
                         {"next_index", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                          "If a ranged descriptor is set to active, this specifies the next index to "
                          "generate "
                          "addresses from"},
                         {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                          "Time from which to start rescanning the blockchain for this descriptor, in UNIX "
                          "epoch "
                          "time\n"
                          "Use the string \"now\" to substitute the current synced blockchain time.\n"
                          "\"now\" can be specified to bypass scanning, for outputs which are known to never "
                          "have "
                          "been used, and\n"
                          "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the "
                          "earliest timestamp\n"
                          "of all descriptors being imported will be scanned as well as the mempool.",
                          RPCArgOptions{.type_text = {"timestamp | \"now\"", "integer / string"}}},
                         {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                          "Whether matching outputs should be treated as not incoming payments (e.g. "
                          "change)"},
                         {"label", RPCArg::Type::STR, RPCArg::Default{""},
                          "Label to assign to the address, only allowed with internal=false. Disabled for "
                          "ranged "
                          "descriptors"},
                     },
                 },
             },
             RPCArgOptions{.oneline_description = "requests"}},
        },
        ImportResultDoc(),
        RPCExamples{HelpExampleCommandLine(
                        "importdescriptors",
                        "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"internal\": true "
                        "}, { \"desc\": \"<my descriptor 2>\", \"label\": \"example 2\", \"timestamp\": "
                        "1455191480 }]'") +
                    HelpExampleCommandLine("importdescriptors",
                                           "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, "
                                           "\"active\": true, \"range\": [0,100], \"label\": \"<my "
                                           "bech32 wallet>\" }]'")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            CheckImportPositions(wallet, request.params[0]);

            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) ThrowRescanRunning(wallet);
            // Without the wallet lock: the notifications up to the node's
            // tip reach the wallet first.
            wallet.WaitForChainSync();
            // A position the chain went on past (a snapshot activated under
            // the wallet) moves to the tip first, once the node has the
            // blocks in between, so that the import's scan reaches the tip.
            wallet.CatchUpToTip(reserver);
            // Held through the rescan, so that the wallet cannot be locked
            // while the imported keys are being scanned for.
            LockGuard relock{wallet.m_relock_timer_mutex};

            const UniValue& requests{request.params[0]};
            UniValue response{UniValue::JARR};
            int64_t now{0};
            int64_t lowest_timestamp{0};
            bool rescan{false};
            {
                LockGuard lock{wallet.m_wallet_mutex};
                RequireUnlockedWallet(wallet);
                CHECK_NONFATAL(wallet.chain().findBlock(
                    wallet.GetLastBlockHash(), interfaces::FoundBlock().time(lowest_timestamp).mtpTime(now)));
                RefuseImportPastUngivenBlocks(wallet, requests, now);
                // Every request's records, its activation included, reach
                // the file in one synced transaction, before the rescan; if
                // it fails, memory holds none of them either.
                GroupedWalletWrites writes{wallet};
                // A range of a million positions takes minutes to derive: a
                // shutdown ends the import part way and drops all of it.
                RunStoppableDerivation(wallet.chain(), writes, [&] {
                    // Run on this thread, inside the lock taken above.
                    AssertLockHeld(wallet.m_wallet_mutex);
                    for (const UniValue& import : requests.element_values()) {
                        const int64_t timestamp{std::max<int64_t>(ReadImportTimestamp(import, now), 1)};
                        const UniValue result{ProcessDescriptorImport(wallet, import, timestamp)};
                        response.append(result);
                        if (timestamp < lowest_timestamp) lowest_timestamp = timestamp;
                        if (!rescan) rescan = result["success"].read_bool();
                    }
                });
                wallet.ConnectManagerNotifiers();
                wallet.RefreshAllTxOutputs();
                // The blocks the rescan is to read are marked unscanned in
                // the same transaction: a kill during the rescan leaves the
                // best block before them, and the next load rescans them.
                if (rescan && !wallet.MarkUnscannedFromTime(lowest_timestamp)) {
                    writes.Abort();
                    throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
                }
                if (!writes.Commit()) {
                    throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
                }
            }
            if (!rescan) return response;

            CWallet::ScanResult scan;
            const int64_t scanned_time{wallet.RescanFromTime(lowest_timestamp, reserver, &scan)};
            wallet.ResubmitWalletTransactions(node::BroadcastMethod::MempoolOnly, /*force=*/true);
            // An abort leaves the imports in the wallet and their blocks from
            // where it stopped unscanned: the answer names the first block
            // still unscanned and the call that scans it.
            if (wallet.m_abort_rescan) {
                throw BuildRPCErrorObject(
                    RPC_MISC_ERROR,
                    WithUnscannedBlocks("Rescan aborted by user.", wallet.UnscannedFromHeight(),
                                        UnscannedScanOf(wallet),
                                        HighestPrunedHeight(wallet.chain(), scan.last_pruned_height)));
            }
            // A shutdown ended the scan early: the imports stay, but their
            // history is not all in the wallet yet, which the answer says:
            // where the scan stopped, and from which block the wallet may
            // lack transactions, lower down when the scan found blocks
            // without data or an earlier scan left some unscanned. (Blocks
            // an earlier aborted import left may still be recorded below a
            // scan that did complete.)
            if (const std::optional<int> unscanned{wallet.UnscannedFromHeight()};
                unscanned && wallet.chain().isShutdownRequested()) {
                throw BuildRPCErrorObject(
                    RPC_MISC_ERROR,
                    tinyformat::FormatToString(
                        "Rescan interrupted by shutdown request at "
                        "block %d. The imported descriptors stay in the wallet. %s",
                        scan.stopped_height.value_or(*unscanned),
                        UnscannedBlocksText(*unscanned, UnscannedScanOf(wallet),
                                            HighestPrunedHeight(wallet.chain(), scan.last_pruned_height))));
            }
            if (scanned_time <= lowest_timestamp) return response;

            // Blocks the import's scan could not read because they were
            // pruned keep the blocks from the first of them recorded as
            // unscanned: each failed request's answer says what follows.
            // Those it could not read before the end of the background
            // validation reached them are the node's to scan next.
            const std::optional<int> unscanned{wallet.UnscannedFromHeight()};
            const bool node_scans_next{unscanned &&
                                       UnscannedScanOf(wallet) == UnscannedBlocksScan::NODE_NEXT};
            const std::string after{
                node_scans_next
                    ? " " + UnscannedBlocksText(*unscanned, UnscannedBlocksScan::NODE_NEXT,
                                                HighestPrunedHeight(wallet.chain(), scan.last_pruned_height))
                    : WithPrunedUnscannedBlocks("", unscanned, scan.last_pruned_height)};
            UniValue rewritten{UniValue::JARR};
            for (size_t i = 0; i < requests.size(); ++i) {
                const int64_t timestamp{ReadImportTimestamp(requests[i], now)};
                if (timestamp >= scanned_time || HasErrorMember(response[i])) {
                    rewritten.append(response[i]);
                } else {
                    rewritten.append(
                        RescanFailure(wallet.chain(), timestamp, scanned_time, after, node_scans_next));
                }
            }
            return rewritten;
        }};
}

} // namespace wallet
