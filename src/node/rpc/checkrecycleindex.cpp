// checkrecycleindex: the operator's check that the persisted coins and the
// persisted recycle height index correspond at one flushed block. "start"
// runs the whole scan on its request's thread; "status" and "abort" meet it
// only through the status record and its mutex, which is never held
// together with cs_main.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <consensus/chain/chain.h>
#include <node/coins/recycle_scan.h>
#include <node/coins/txdb.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/scan_help.h>
#include <node/validation/chainstate.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/threads/sync.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

// Shared by the three actions: the thread of "start" writes the progress and reads the abort flag,
// "status" reads the progress and "abort" sets the flag. The mutex guards every other field. After
// a run the last progress stays in place, and `running` tells whether it still means anything.
struct RecycleIndexCheckStatus
{
    Mutex mutex;
    bool running{false};
    // A request, not a stop: the scan learns of it at its next progress report. Claim() clears it,
    // so that an abort meant for an earlier run cannot cancel the next one.
    bool abort_requested{false};
    std::string phase{"preparing"};
    uint64_t coins_scanned{0};
    uint64_t index_entries{0};
};

RecycleIndexCheckStatus g_recycle_index_check;

//! Holds the status record for one "start" and leaves it idle on every way
//! out; it is destroyed after the locks and the scan of the handler.
class RunningCheck
{
public:
    //! False when a check started by this command runs already.
    bool Claim()
    {
        // Test and set share one hold of the mutex, so of two simultaneous starts only one gets
        // true. The progress is reset under the same hold; otherwise "status" could show the new
        // run with the counts of the previous one.
        LockGuard lock{g_recycle_index_check.mutex};
        if (g_recycle_index_check.running) return false;
        g_recycle_index_check.running = true;
        g_recycle_index_check.abort_requested = false;
        g_recycle_index_check.phase = "preparing";
        g_recycle_index_check.coins_scanned = 0;
        g_recycle_index_check.index_entries = 0;
        m_claimed = true;
        return true;
    }
    ~RunningCheck()
    {
        // An object whose Claim() was refused must leave the record alone: `running` then belongs
        // to another request, and clearing it would admit a further start and hide the active scan
        // from "status" and "abort".
        if (!m_claimed) return;
        LockGuard lock{g_recycle_index_check.mutex};
        g_recycle_index_check.running = false;
    }

private:
    bool m_claimed{false};
};

// Absent parts are left out, not sent as null. The conditions ask whether a height is present, not
// whether it is nonzero, so a height of 0 is still reported.
UniValue IssueToJSON(const RecycleIndexIssue& issue)
{
    UniValue entry{UniValue::JOBJ};
    entry.append_pair("type", issue.kind);
    if (issue.outpoint) {
        entry.append_pair("txid", issue.outpoint->hash.HexText());
        entry.append_pair("vout", issue.outpoint->n);
    }
    if (issue.index_height) entry.append_pair("index_height", static_cast<uint32_t>(*issue.index_height));
    if (issue.coin_height) entry.append_pair("coin_height", static_cast<uint32_t>(*issue.coin_height));
    return entry;
}

// The height and hash are handed in, not read from the chain here, because the tip may have moved
// during the scan; they name the block to which the counts belong.
UniValue CheckResultToJSON(const RecycleIndexCheckResult& result, int height, const uint256& best_block)
{
    UniValue reply{UniValue::JOBJ};
    reply.append_pair("success", result.complete);
    // An unfinished scan has seen only part of the records, so it gets no verdict: the reply has
    // "success" false and no "valid" key, even if issues were already found.
    if (result.complete) reply.append_pair("valid", result.IsClean());
    reply.append_pair("height", height);
    reply.append_pair("bestblock", best_block.HexText());
    reply.append_pair("coins_scanned", result.coins_scanned);
    reply.append_pair("indexed_coins", result.indexed_coins);
    reply.append_pair("index_entries", result.index_entries);
    reply.append_pair("missing", result.missing);
    reply.append_pair("orphaned", result.orphaned);
    reply.append_pair("height_mismatches", result.height_mismatches);
    reply.append_pair("unexpected", result.unexpected);
    reply.append_pair("malformed_coins", result.malformed_coins);
    reply.append_pair("malformed_index_entries", result.malformed_index_entries);
    UniValue issues{UniValue::JARR};
    for (const RecycleIndexIssue& issue : result.issues)
        issues.append(IssueToJSON(issue));
    reply.append_pair("issues", std::move(issues));
    return reply;
}

// Claims the status record, opens the scan under cs_main, runs it without that lock and turns the
// counts into the reply. An exception at any step gives the claim back through the destructor of
// `running`.
UniValue StartCheck(const JSONRPCRequest& request)
{
    // Declared first and so destroyed last: the record turns idle only once the scan object is
    // gone. A later "start" that obtains the claim therefore does not collide with the scan of
    // this one.
    RunningCheck running;
    if (!running.Claim()) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Recycle index check already in progress");
    }
    const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};

    std::unique_ptr<RecycleIndexScan> scan;
    int height{0};
    uint256 best_block;
    {
        // One hold of cs_main spans the flush, the opening of the scan and the reading of the tip,
        // so that no block is connected in between and all three describe the same state. The
        // block ends before the scan itself, which would otherwise hold up validation for its
        // whole length.
        MainLock lock{cs_main};
        // Both refusals come before the flush, so that a node without a usable index does no disk
        // work for the request.
        if (chainman.m_options.recycle_mode == RecycleMode::BLOCK) {
            throw BuildRPCErrorObject(RPC_MISC_ERROR, "Recycle height index is disabled in block mode");
        }
        if (!chainman.GetConsensus().recycling_enabled) {
            throw BuildRPCErrorObject(RPC_MISC_ERROR, "Recycling is disabled on this network");
        }
        node.rpc_interruption_point();
        Chainstate& chainstate{chainman.GetCurrentChainstate()};
        // The scan reads the database and not the coins cache, so changes that exist only in
        // memory have to be written first, or they would show up as differences. The cache itself
        // is kept.
        chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
        scan = chainstate.CoinsDB().StartRecycleIndexScan();
        // This refusal comes from the database and is separate from the claim above, which covers
        // only runs started by this command.
        if (!scan)
            throw BuildRPCErrorObject(RPC_MISC_ERROR, "Recycle index database is already being checked");
        const CBlockIndex* tip{CHECK_NONFATAL(chainstate.m_chain.Tip())};
        best_block = scan->ReadBestBlock();
        // Compares the block recorded in the database with the tip in memory. A difference ends
        // the command before any record is examined, so it is reported as an error and does not
        // count as an inconsistency of the index.
        if (best_block != tip->GetBlockHash()) {
            throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Flushed chainstate does not match the active tip");
        }
        height = tip->nHeight;
    }

    // The callback is the link between the scan and the other requests: each report publishes the
    // phase and both counts together, then answers whether to go on. An abort that arrives while
    // the phase is still "preparing" waits in the flag until the first report.
    const RecycleIndexCheckResult result{
        scan->Check([&node](const std::string& phase, const RecycleIndexCheckResult& so_far) {
            // Called before the mutex is taken, so the record stays available to "status" and
            // "abort" during the call. If it throws, the scan and the claim are released as the
            // stack unwinds.
            node.rpc_interruption_point();
            LockGuard lock{g_recycle_index_check.mutex};
            g_recycle_index_check.phase = phase;
            g_recycle_index_check.coins_scanned = so_far.coins_scanned;
            g_recycle_index_check.index_entries = so_far.index_entries;
            return !g_recycle_index_check.abort_requested;
        })};
    // Neither the failure handling nor the reply needs the scan any more, as the result, height
    // and hash are held here; it is released now and not at the end of the function.
    scan.reset();
    // Only a completed scan may set off the failure handling, which affects the whole node. A run
    // that was aborted after finding issues just reports them.
    if (result.complete && !result.IsClean()) chainman.HandleRecycleIndexFailure();
    return CheckResultToJSON(result, height, best_block);
}

// Has to agree with IssueToJSON(): each field added there under a condition is optional here, or
// the check of returned values would reject an issue that lacks it.
RPCResult IssueDoc()
{
    return {RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "type", "Issue classification"},
                {RPCResult::Type::STR_HEX, "txid", /*optional=*/true, "Output transaction ID"},
                {RPCResult::Type::NUM, "vout", /*optional=*/true, "Output index"},
                {RPCResult::Type::NUM, "index_height", /*optional=*/true, "Height encoded in the index"},
                {RPCResult::Type::NUM, "coin_height", /*optional=*/true, "Height encoded in the coin"},
            }};
}

} // namespace

// Four result shapes serve three actions, because "status" answers with null when idle and with an
// object during a run. With -rpcdoccheck on, a reply must fit one of the shapes, so a key added to
// the "start" or "status" object has to be documented here too.
RPCMethod checkrecycleindex()
{
    return RPCMethod{
        "checkrecycleindex",
        "Check the full persisted UTXO/recycle height-index correspondence at one flushed block.\n"
        "This neither repairs data nor verifies historical expiry. A completed check that finds an "
        "inconsistency stops validation and mining and marks the node for recovery on the next restart; an "
        "interrupted check does not trigger recovery.\n"
        "The scan reads a consistent database snapshot with bounded memory and does not hold the chain lock. "
        "Resizing the database cache cancels the check, and keeping the snapshot can temporarily increase "
        "disk "
        "use.\n"
        "Only available on networks with recycling enabled. \"start\" returns when the scan completes.\n",
        {SCAN_ACTION_ARG},
        {
            RPCResult{
                "when action=='start'",
                RPCResult::Type::OBJ,
                "",
                "",
                {
                    {RPCResult::Type::BOOL, "success", "Whether both passes completed without interruption"},
                    {RPCResult::Type::BOOL, "valid", /*optional=*/true,
                     "Present only on completion; whether the snapshot has no detected inconsistencies"},
                    {RPCResult::Type::NUM, "height", "Snapshot block height"},
                    {RPCResult::Type::STR_HEX, "bestblock",
                     "Snapshot block hash, even if the chain changes during the scan"},
                    {RPCResult::Type::NUM, "coins_scanned",
                     "Coin records examined, including internal state"},
                    {RPCResult::Type::NUM, "indexed_coins",
                     "Spendable ordinary coins requiring a height entry"},
                    {RPCResult::Type::NUM, "index_entries", "Height-index records examined"},
                    {RPCResult::Type::NUM, "missing", "Coins lacking their expected height entry"},
                    {RPCResult::Type::NUM, "orphaned", "Index entries without a corresponding coin"},
                    {RPCResult::Type::NUM, "height_mismatches",
                     "Index entries at a different height from their coin; the expected entry may also be "
                     "missing"},
                    {RPCResult::Type::NUM, "unexpected", "Index entries for internal or unspendable coins"},
                    {RPCResult::Type::NUM, "malformed_coins", "Undecodable or noncanonical coin records"},
                    {RPCResult::Type::NUM, "malformed_index_entries",
                     "Undecodable keys or invalid placeholder values"},
                    {RPCResult::Type::ARR,
                     "issues",
                     "At most 20 examples; counters are not truncated",
                     {IssueDoc()}},
                }},
            SCAN_RESULT_ABORT,
            SCAN_RESULT_STATUS_IDLE,
            RPCResult{"when action=='status' and a check is in progress",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::STR, "phase", "preparing, coins, index or complete"},
                          {RPCResult::Type::NUM, "coins_scanned", "Coin records examined"},
                          {RPCResult::Type::NUM, "index_entries", "Index records examined"},
                      }},
        },
        RPCExamples{HelpExampleCommandLine("checkrecycleindex", "start") +
                    HelpExampleCommandLine("checkrecycleindex", "status") +
                    HelpExampleCommandLine("checkrecycleindex", "abort")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The comparisons below are exact: "Start" with a capital letter matches none of them
            // and ends in the error at the bottom.
            const std::string_view action{self.ArgValue<std::string_view>(0)};
            if (action == "status") {
                // Copies the fields under one hold of the mutex, so the phase and both counts stem
                // from the same report. Neither the chain nor cs_main is touched, so the answer
                // does not have to wait for validation.
                LockGuard lock{g_recycle_index_check.mutex};
                if (!g_recycle_index_check.running) return UniValue{};
                UniValue status{UniValue::JOBJ};
                status.append_pair("phase", g_recycle_index_check.phase);
                status.append_pair("coins_scanned", g_recycle_index_check.coins_scanned);
                status.append_pair("index_entries", g_recycle_index_check.index_entries);
                return status;
            }
            if (action == "abort") {
                // True means that the request was recorded, not that the scan has ended; the
                // thread of "start" still has to reach its next report. False means that there was
                // nothing to abort, and the flag stays untouched.
                LockGuard lock{g_recycle_index_check.mutex};
                if (!g_recycle_index_check.running) return false;
                g_recycle_index_check.abort_requested = true;
                return true;
            }
            if (action == "start") return StartCheck(request);
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid action; use start, status or abort");
        }};
}
