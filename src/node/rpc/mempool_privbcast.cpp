// The private broadcast queue seen from RPC: getprivatebroadcastinfo lists
// it, abortprivatebroadcast cuts transactions out of it.
#include <node/rpc/mempool_commands.h>

#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/interfaces/node_context.h>
#include <node/p2p/peerman.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>

#include <chrono>

namespace {

using Type = RPCResult::Type;

//! Whole seconds since the epoch, cut toward zero.
int64_t Seconds(NodeClock::time_point time)
{
    // The cast drops the fraction, so 1999 ms after the epoch gives 1 and 1999 ms before it gives
    // -1.
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Gate shared by both RPCs, which call it before touching the queue. It returns the peer manager
// only while its status reports private broadcast as on, so code after the call needs no further
// check of the option.
PeerManager& EnsurePrivateBroadcast(const JSONRPCRequest& request)
{
    PeerManager& peerman{EnsurePeerman(EnsureAnyNodeContext(request.context))};
    if (!peerman.GetStatus().private_broadcast) {
        // The commands stay registered when the option is off; a call then gets the same error
        // code as an unknown method, with text naming the option to set.
        throw BuildRPCErrorObject(
            RPC_METHOD_NOT_FOUND,
            "Private broadcast is not enabled. Ensure you're running Zarnock Core with -privatebroadcast=1.");
    }
    return peerman;
}

// Builds the part of a queue entry that both RPCs return. The keys and their order mirror
// QueuedTxDoc, so a field added here has to be added there as well.
UniValue DescribeQueuedTx(const CTransaction& tx)
{
    UniValue object{UniValue::JOBJ};
    object.append_pair("txid", tx.GetHash().HexText());
    object.append_pair("wtxid", tx.GetWitnessHash().HexText());
    object.append_pair("hex", TransactionToHex(tx));
    return object;
}

// Returned by value, so each caller owns its list: abortprivatebroadcast uses it as it stands,
// while getprivatebroadcastinfo appends its own fields to the copy.
std::vector<RPCResult> QueuedTxDoc()
{
    return {
        {Type::STR_HEX, "txid", "The transaction hash in hex"},
        {Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data"},
    };
}

} // namespace

RPCMethod getprivatebroadcastinfo()
{
    // The three appends below follow the order in which the handler adds time_added,
    // attempts_remaining and peers. The finished list is moved into the result description, so
    // tx_doc must not be read after that.
    std::vector<RPCResult> tx_doc{QueuedTxDoc()};
    tx_doc.emplace_back(
        Type::NUM_TIMESTAMP, "time_added",
        "The time this transaction was added to the private broadcast queue (seconds since epoch)");
    tx_doc.emplace_back(
        Type::NUM, "attempts_remaining",
        "The number of additional private broadcast send attempts allowed for this transaction");
    tx_doc.emplace_back(
        Type::ARR, "peers", "Per-peer send and acknowledgment information for this transaction",
        std::vector<RPCResult>{
            {Type::OBJ,
             "",
             "",
             {
                 {Type::STR, "address", "The address of the peer to which the transaction was sent"},
                 {Type::NUM_TIMESTAMP, "sent",
                  "The time this transaction was picked for sending to this peer via private broadcast "
                  "(seconds "
                  "since epoch)"},
                 {Type::NUM_TIMESTAMP, "received", /*optional=*/true,
                  "The time this peer acknowledged reception of the transaction (seconds since epoch)"},
             }}});
    return RPCMethod{
        "getprivatebroadcastinfo",
        "Returns information about transactions tracked for private broadcast.\nTransactions that have "
        "reached "
        "the send-attempt limit remain in the result with attempts_remaining=0.\nThis method is only "
        "available "
        "when running with -privatebroadcast enabled.\n",
        {},
        RPCResult{
            Type::OBJ, "", "", {{Type::ARR, "transactions", "", {{Type::OBJ, "", "", std::move(tx_doc)}}}}},
        RPCExamples{HelpExampleCommandLine("getprivatebroadcastinfo", "") +
                    HelpExampleJsonRpc("getprivatebroadcastinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            PeerManager& peerman{EnsurePrivateBroadcast(request)};
            UniValue transactions{UniValue::JARR};
            for (const PrivateBroadcastQueue::PrivateBroadcastInfo& info :
                 peerman.GetPrivateBroadcastQueue()) {
                // Starts from the shared fields and then adds the queue state, so one object
                // carries both the transaction and its sending history.
                UniValue object{DescribeQueuedTx(*info.tx)};
                object.append_pair("time_added", Seconds(info.time_added));
                object.append_pair("attempts_remaining", info.attempts_remaining);
                // A fresh array for each transaction. With no sends recorded yet it stays empty,
                // and the peers key is still present in the reply.
                UniValue peers{UniValue::JARR};
                for (const PrivateBroadcastQueue::PeerSendInfo& send : info.peers) {
                    UniValue peer{UniValue::JOBJ};
                    peer.append_pair("address", send.address.FormatAddressPort());
                    peer.append_pair("sent", Seconds(send.sent));
                    // The acknowledgment time is optional. Until the peer has confirmed, the key
                    // is left out altogether, not sent as null or 0, which is why the result
                    // description marks it optional.
                    if (send.received) peer.append_pair("received", Seconds(*send.received));
                    peers.append(std::move(peer));
                }
                object.append_pair("peers", std::move(peers));
                transactions.append(std::move(object));
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("transactions", std::move(transactions));
            return result;
        }};
}

RPCMethod abortprivatebroadcast()
{
    return RPCMethod{
        "abortprivatebroadcast",
        "Abort private broadcast attempts for a transaction currently being privately broadcast.\nThe "
        "transaction will be removed from the private broadcast queue.\nThis method is only available when "
        "running with -privatebroadcast enabled.\n",
        {{"id", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
          "A transaction identifier to abort. It will be matched against both txid and wtxid for all "
          "transactions in the private broadcast queue.\nIf the provided id matches a txid that corresponds "
          "to "
          "multiple transactions with different wtxids, multiple transactions will be removed and "
          "returned."}},
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {{Type::ARR,
                    "removed_transactions",
                    "Transactions removed from the private broadcast queue",
                    {{Type::OBJ, "", "", QueuedTxDoc()}}}}},
        RPCExamples{HelpExampleCommandLine("abortprivatebroadcast", "\"id\"") +
                    HelpExampleJsonRpc("abortprivatebroadcast", "\"id\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            PeerManager& peerman{EnsurePrivateBroadcast(request)};
            // The id is parsed before the queue is changed, so a malformed hash fails the call
            // with nothing removed. The argument is looked up by name, which ties this line to the
            // "id" declared above.
            const uint256 id{ParseHashParam(self.ArgValue<const UniValue&>(self.GetParamIndex("id")), "id")};
            // This call does the removal and hands back what it took out. The references keep the
            // transactions alive, so they can still be serialized below although the queue no
            // longer lists them.
            const std::vector<CTransactionRef> removed{peerman.AbortPrivateBroadcast(id)};
            // Nothing removed means that no queued transaction matched, and this is reported as an
            // error instead of an empty list. Repeating a successful abort therefore fails, unless
            // the transaction was queued again in between.
            if (removed.empty()) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_ADDRESS_OR_KEY,
                    "Transaction not in private broadcast queue. Check getprivatebroadcastinfo.");
            }
            UniValue list{UniValue::JARR};
            // There can be more than one entry: if two queued transactions share a txid but differ
            // in witness, aborting by that txid lists both, each with its own wtxid, while
            // aborting by one wtxid lists just that one.
            for (const CTransactionRef& tx : removed)
                list.append(DescribeQueuedTx(*tx));
            UniValue result{UniValue::JOBJ};
            result.append_pair("removed_transactions", std::move(list));
            return result;
        }};
}
