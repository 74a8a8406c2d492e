// scantxoutset: one walk over the flushed coins database that reports the
// unspent outputs paying any script of a list of output descriptors. One
// scan runs at a time; "status" and "abort" meet it only through the
// atomics of the scan slot.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <common/script/descriptor.h>
#include <common/script/quoted_input.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <crypto/bytes/hex_base.h>
#include <node/coins/txdb.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/scan_help.h>
#include <node/rpc/scan_object.h>
#include <node/rpc/utxo_scan.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/names/shared_texts.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string SCANTXOUTSET_DESCRIPTION{
    "Scans the unspent transaction output set for entries that match certain output descriptors.\n"
    "Examples of output descriptors are:\n"
    "    addr(<address>)                      Outputs whose output script corresponds to the specified "
    "address "
    "(does not include P2PK)\n"
    "    raw(<hex script>)                    Outputs whose output script equals the specified hex-encoded "
    "bytes\n"
    "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given "
    "pubkey\n"
    "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
    "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold and pubkeys\n"
    "    tr(<pubkey>)                         P2TR\n"
    "    tr(<pubkey>,{pk(<pubkey>)})          P2TR with single fallback pubkey in tapscript\n"
    "    rawtr(<pubkey>)                      P2TR with the specified key as output key rather than inner\n"
    "    wsh(and_v(v:pk(<pubkey>),after(2)))  P2WSH miniscript with mandatory pubkey and a timelock\n"
    "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal notation, or to an "
    "xpub/xprv "
    "optionally followed by one\n"
    "or more path elements separated by \"/\", and optionally ending in \"/*\" (unhardened), or \"/*'\" or "
    "\"/*h\" (hardened) to specify all\n"
    "unhardened or hardened child keys.\n"
    "In the latter case, a range needs to be specified by below if different from 1000.\n"
    "For more information on output descriptors, see the documentation in the doc/descriptors.md file.\n"};

// Builds one entry of "unspents". `tip` must be the tip the scan was pinned to, because both the
// block hash and the confirmation count are worked out relative to it.
UniValue UnspentToJSON(const COutPoint& outpoint, const Coin& coin, const std::string& desc,
                       const CBlockIndex& tip)
{
    // The block is found by walking back from the scanned tip, not by height in the active chain,
    // which may have changed since cs_main was released. A coin above the tip has no ancestor
    // there, and the check turns that into an error instead of a null dereference.
    const CBlockIndex* block{CHECK_NONFATAL(tip.GetAncestor(static_cast<int>(coin.nHeight)))};
    UniValue unspent{UniValue::JOBJ};
    unspent.append_pair("txid", outpoint.hash.HexText());
    unspent.append_pair("vout", outpoint.n);
    unspent.append_pair("scriptPubKey", BytesToHex(coin.out.scriptPubKey));
    unspent.append_pair("desc", desc);
    unspent.append_pair("amount", AmountToUniValue(coin.out.nValue));
    unspent.append_pair("coinbase", coin.IsCoinBase());
    unspent.append_pair("height", static_cast<int64_t>(coin.nHeight));
    unspent.append_pair("blockhash", block->GetBlockHash().HexText());
    // The block holding the coin counts as the first confirmation: with the tip at 100, a coin of
    // height 100 has 1 and a coin of height 91 has 10. Widening first keeps the subtraction in
    // signed 64-bit arithmetic.
    unspent.append_pair("confirmations", static_cast<int64_t>(tip.nHeight) - coin.nHeight + 1);
    return unspent;
}

// Runs a whole scan on the calling thread: take the slot, expand the objects into scripts, pin a
// cursor and its tip, walk the coins, then infer descriptors for what matched. An abort is not an
// error: the reply keeps its full shape, with "success" false.
UniValue StartScan(const RPCMethod& self, const JSONRPCRequest& request)
{
    // Declared first so that it outlives every later step: the slot stays taken through expansion,
    // walk and inference, and is given back on a throw as well as on return.
    CoinsViewScanReserver reserver;
    if (!reserver.reserve()) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                  "Scan already in progress, use action \"abort\" or \"status\"");
    }
    // Must follow the reservation. Cleared earlier, a refused second "start" would wipe out an
    // abort meant for the scan already running; cleared later, an abort sent during the expansion
    // could be lost.
    g_utxo_scan_abort = false;
    // Null when the caller left the argument out, which the method has to allow because "status"
    // and "abort" take no scan objects.
    const UniValue* scanobjects{self.OptionalArg<const UniValue*>(self.GetParamIndex("scanobjects"))};
    if (!scanobjects) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR, "scanobjects argument is required for the start action");
    }
    // Refused as a whole before the first position is derived.
    CheckScanObjectsPositions(*scanobjects);
    const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};
    // Done before cs_main is taken, so a long derivation does not hold up validation. An abort
    // here comes back as `expanded.aborted`, which is tested before the walk.
    ExpandedScanObjects expanded{ExpandScanObjectsForScan(
        *scanobjects, MAX_SCAN_SCRIPTS, node.rpc_interruption_point, g_utxo_scan_abort)};

    // Both are set under the lock but used after it is released, so the long walk runs without
    // cs_main.
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* tip{nullptr};
    {
        MainLock lock{cs_main};
        Chainstate& chainstate{chainman.GetCurrentChainstate()};
        // The cursor reads the database and not the coins cache, so the flush has to come before
        // it is opened; otherwise recent changes held only in memory would be missing from the
        // scan. The cache keeps its entries.
        chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
        cursor = CHECK_NONFATAL(chainstate.CoinsDB().OpenCursor());
        // Read under the same lock as the flush and the cursor, so no block can be connected in
        // between and the tip can be compared with the cursor's best block.
        tip = CHECK_NONFATAL(chainstate.m_chain.Tip());
        // A flush that failed leaves the database behind the tip: its coins
        // would be reported under a best block they do not belong to.
        if (cursor->GetBestBlock() != tip->GetBlockHash()) {
            throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Flushed chainstate does not match the active tip");
        }
    }

    // Filled in by the walk through a reference; it stays 0 when the expansion was aborted and the
    // walk never starts.
    int64_t count{0};
    // Keyed by outpoint, so each output appears once and the reply lists them in outpoint order.
    std::map<COutPoint, Coin> coins;
    // The short circuit matters: after an aborted expansion the needles may be incomplete, so the
    // walk is skipped and `coins` stays empty.
    const bool success{!expanded.aborted &&
                       MatchUnspentScripts(*cursor, expanded.needles, node.rpc_interruption_point, count,
                                           g_scan_progress, g_utxo_scan_abort, coins)};

    // Height and hash come from the pinned tip, not from the current one, so they describe the
    // state the coins were read from even if blocks arrived during the walk.
    UniValue result{UniValue::JOBJ};
    result.append_pair("success", success);
    result.append_pair("txouts", count);
    result.append_pair("height", tip->nHeight);
    result.append_pair("bestblock", tip->GetBlockHash().HexText());

    // Descriptors are inferred for the matched scripts only, each with the
    // keys of the first object that produced it and what its position
    // derives (derived again here: the expansion kept scripts only).
    std::map<CScript, std::string> descriptors;
    UniValue unspents{UniValue::JARR};
    CAmount total{0};
    for (const auto& [outpoint, coin] : coins) {
        const CScript& script{coin.out.scriptPubKey};
        // Inference is done once per script: three outputs paying the same script share one
        // descriptor string.
        auto desc{descriptors.find(script)};
        if (desc == descriptors.end()) {
            // Each matched script has to be a key of `needles`; at() throws if one is not. The
            // origin's object index selects from both `providers` and `objects`, so the two must
            // stay in the same order.
            const ScanOrigin& origin{expanded.needles.at(script)};
            FlatSigningProvider& provider{expanded.providers[origin.object]};
            // Has to run before the inference, which can only name keys the provider holds. It
            // adds to the object's own provider, so keys derived for earlier matches remain there.
            DeriveScanObjectAt(expanded.objects[origin.object], origin.position, provider);
            // emplace returns an iterator to the new entry, so `desc` is valid below whether the
            // script was cached or has just been inferred.
            desc = descriptors.emplace(script, InferDescriptorFromScript(script, provider)->ToString()).first;
        }
        total += coin.out.nValue;
        unspents.append(UnspentToJSON(outpoint, coin, desc->second, *tip));
    }
    result.append_pair("unspents", std::move(unspents));
    result.append_pair("total_amount", AmountToUniValue(total));
    return result;
}

} // namespace

// Declares the arguments and the reply shapes, then dispatches on the action. "start" blocks until
// its scan ends, so "status" and "abort" have to arrive as separate concurrent calls.
RPCMethod scantxoutset()
{
    return RPCMethod{
        "scantxoutset",
        SCANTXOUTSET_DESCRIPTION,
        {SCAN_ACTION_ARG, SCAN_OBJECTS_ARG},
        {
            RPCResult{
                "when action=='start'; only returns after scan completes",
                RPCResult::Type::OBJ,
                "",
                "",
                {
                    {RPCResult::Type::BOOL, "success", "Whether the scan was completed"},
                    {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs scanned"},
                    {RPCResult::Type::NUM, "height", "The block height at which the scan was done"},
                    {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                    {RPCResult::Type::ARR,
                     "unspents",
                     "",
                     {
                         {RPCResult::Type::OBJ,
                          "",
                          "",
                          {
                              {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                              {RPCResult::Type::NUM, "vout", "The vout value"},
                              {RPCResult::Type::STR_HEX, "scriptPubKey", "The output script"},
                              {RPCResult::Type::STR, "desc",
                               "A specialized descriptor for the matched output script"},
                              {RPCResult::Type::AMOUNT, "amount",
                               "The total amount in " + CURRENCY_UNIT + " of the unspent output"},
                              {RPCResult::Type::BOOL, "coinbase", "Whether this is a coinbase output"},
                              {RPCResult::Type::NUM, "height", "Height of the unspent transaction output"},
                              {RPCResult::Type::STR_HEX, "blockhash",
                               "Blockhash of the unspent transaction output"},
                              {RPCResult::Type::NUM, "confirmations",
                               "Number of confirmations of the unspent transaction output when the scan "
                               "was done"},
                          }},
                     }},
                    {RPCResult::Type::AMOUNT, "total_amount",
                     "The total amount of all found unspent outputs in " + CURRENCY_UNIT},
                }},
            SCAN_RESULT_ABORT,
            SCAN_RESULT_STATUS_RUNNING,
            SCAN_RESULT_STATUS_IDLE,
        },
        RPCExamples{HelpExampleCommandLine(
                        "scantxoutset",
                        "start '[\"raw(76a9145c6e8b7d1f2a3b4c5d6e7f8091a2b3c4d5e6f70888ac)#hqs544qu\"]'") +
                    HelpExampleCommandLine("scantxoutset", "status") +
                    HelpExampleCommandLine("scantxoutset", "abort") +
                    HelpExampleJsonRpc(
                        "scantxoutset",
                        "\"start\", [\"raw(76a9145c6e8b7d1f2a3b4c5d6e7f8091a2b3c4d5e6f70888ac)#hqs544qu\"]") +
                    HelpExampleJsonRpc("scantxoutset", "\"status\"") +
                    HelpExampleJsonRpc("scantxoutset", "\"abort\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string action{self.ArgValue<std::string_view>(0)};
            if (action == "status") {
                // Reserving serves as the test for a running scan: success means the slot was
                // free, so the reply is null, and leaving the scope frees it again.
                CoinsViewScanReserver reserver;
                if (reserver.reserve()) return UniValue{};
                UniValue status{UniValue::JOBJ};
                status.append_pair("progress", g_scan_progress.load());
                return status;
            }
            if (action == "abort") {
                CoinsViewScanReserver reserver;
                if (reserver.reserve()) return false;
                // Set only when a scan holds the slot. The reply true means the request was
                // recorded, not that the scan has already stopped; it ends when it next looks at
                // the flag.
                g_utxo_scan_abort = true;
                return true;
            }
            if (action == "start") return StartScan(self, request);
            // Actions are compared exactly, so "Start" ends up here as well.
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid action " + QuoteWord(action));
        }};
}
