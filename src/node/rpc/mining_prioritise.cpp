// Fee deltas: prioritisetransaction adds one to a txid, and
// getprioritisedtransactions lists them with the mempool's view of each.
#include <node/rpc/mining_commands.h>

#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>

// Adds a fee delta to a txid in the mempool and reports the deltas held there. Each command is an
// RPCMethod whose last argument is the lambda that serves a request, and the mempool is the state
// the two share: what prioritisetransaction passes to PrioritiseTransaction comes back through
// ListDeltas in getprioritisedtransactions. A delta is refused when the dummy argument is not zero
// or when a standard-only mempool holds the transaction and finds dust outputs in it.
RPCMethod prioritisetransaction()
{
    return RPCMethod{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id."},
            {"dummy", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
             "API-Compatibility for previous API. Must be zero or null.\n"
             "                  DEPRECATED. For forward compatibility use named arguments and omit this "
             "parameter.",
             RPCArgOptions{.placeholder = true}},
            {"fee_delta", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The fee value (in pellions) to add (or subtract, if negative).\n"
             "                  Note, that this value is not a fee rate. It is a value to modify absolute "
             "fee of "
             "the TX.\n"
             "                  The fee is not actually paid, only the algorithm for selecting transactions "
             "into "
             "a block\n"
             "                  considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Returns true"},
        RPCExamples{HelpExampleCommandLine("prioritisetransaction", "\"txid\" 0.0 10000") +
                    HelpExampleJsonRpc("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // Held until the lambda returns, so the mempool lookup, the dust check and the change
            // of the delta run under one hold of cs_main.
            MainLock lock{cs_main};
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            // Stays empty when the argument is left out, which passes the test below just as 0.0
            // does. The placeholder keeps index 1, so the arguments "txid", 0.0, 10000 give a
            // fee_delta of 10000 from index 2.
            const std::optional<double> dummy{self.OptionalArg<double>(1)};
            const CAmount fee_delta{request.params[2].read_int<int64_t>()};
            if (dummy && *dummy != 0) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.");
            }
            CTxMemPool& mempool{EnsureAnyMempool(request.context)};
            const CTransactionRef tx{mempool.get(txid)};
            // tx is null when the mempool does not hold the txid. The dust check is then skipped
            // and the delta is still handed over, so a transaction can be prioritised before it
            // arrives. The null test has to stay ahead of the dereference.
            if (mempool.Options().standard_only && tx &&
                !DustOutputIndices(*tx, mempool.Options().dust_relay_fee_rate).empty()) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Priority is not supported for transactions with dust outputs.");
            }
            mempool.PrioritiseTransaction(txid, fee_delta);
            return true;
        }};
}

// Turns the mempool's list of deltas into an object keyed by txid. Without deltas the reply is an
// empty object, not null.
RPCMethod getprioritisedtransactions()
{
    return RPCMethod{
        "getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the "
        "tx is "
        "present in mempool.",
        {},
        RPCResult{RPCResult::Type::OBJ_DYNAMIC,
                  "",
                  "prioritisation keyed by txid",
                  {
                      {RPCResult::Type::OBJ,
                       "<transactionid>",
                       "",
                       {
                           {RPCResult::Type::NUM, "fee_delta", "transaction fee delta in pellions"},
                           {RPCResult::Type::BOOL, "in_mempool",
                            "whether this transaction is currently in mempool"},
                           {RPCResult::Type::NUM, "modified_fee", /*optional=*/true,
                            "modified fee in pellions. Only returned if in_mempool=true"},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("getprioritisedtransactions", "") +
                    HelpExampleJsonRpc("getprioritisedtransactions", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureMempool(node)};
            UniValue result{UniValue::JOBJ};
            for (const FeeDeltaInfo& delta : mempool.ListDeltas()) {
                UniValue entry{UniValue::JOBJ};
                entry.append_pair("fee_delta", delta.delta);
                entry.append_pair("in_mempool", delta.in_mempool);
                // The optional is dereferenced without a check of its own, so this relies on
                // ListDeltas filling modified_fee for entries marked in_mempool. For the others
                // the key is left out instead of being sent as zero.
                if (delta.in_mempool) entry.append_pair("modified_fee", *delta.modified_fee);
                // The entry can be moved from because the next pass of the loop declares a fresh
                // one.
                result.append_pair(delta.txid.HexText(), std::move(entry));
            }
            return result;
        }};
}
