// combinepsbt and finalizepsbt: the Combiner, Finalizer and Extractor roles
// over PSBTs the caller gives; no node state is read.
#include <node/rpc/rawtransaction.h>

#include <common/rpc/protocol.h>
#include <common/script/psbt_combine.h>
#include <common/script/psbt_map.h>
#include <common/script/psbt_sign.h>
#include <common/textforms/core_io.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/server.h>

#include <optional>
#include <string>
#include <vector>

namespace {
using Type = RPCResult::Type;

// Decodes the whole list first and merges afterwards, so text that fails to decode ends the call
// before any merging is done.
UniValue CombinePSBTs(const RPCMethod&, const JSONRPCRequest& request)
{
    const UniValue& txs{request.params[0].as_array()};
    // An empty list gives nothing to return. A single PSBT is accepted, unlike in
    // combinerawtransaction, which asks for two.
    if (txs.empty()) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
    std::vector<PartiallySignedTransaction> psbts;
    psbts.reserve(txs.size());
    for (size_t i = 0; i < txs.size(); ++i)
        psbts.push_back(DecodePSBTArgument(txs[i].get_str()));
    // Merging PSBTs of millions of records takes as long as reading them:
    // a shutdown ends it too.
    const PSBTRecordCheck check{RPCInterruptionPoint};
    // The check object above is a named local so that it stays alive through the merge and the
    // encoding; as an unnamed temporary it would be gone before this line.
    const std::optional<PartiallySignedTransaction> merged{CombinePSBTList(psbts)};
    // No value means that the PSBTs do not describe the same transaction, so there is no partial
    // result to hand back.
    if (!merged) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "PSBTs not compatible (different transactions)");
    }
    return EncodePSBTToBase64(*merged);
}

// Finalizes what can be finalized, then picks one of two forms for the answer. An incomplete PSBT
// is a normal result with "complete" set to false, not an error.
UniValue FinalizePSBT(const RPCMethod&, const JSONRPCRequest& request)
{
    // Not const, because finalizing changes this object in place and the changed version is what
    // gets encoded below.
    PartiallySignedTransaction psbt{DecodePSBTArgument(request.params[0].get_str())};
    // An argument left out or given as null counts as true. The null test comes first so that
    // read_bool only sees an actual value.
    const bool extract{request.params[1].is_null() || request.params[1].read_bool()};
    CMutableTransaction tx;
    // A PSBT may have hundreds of thousands of inputs to finalise.
    const PSBTRecordCheck check{RPCInterruptionPoint};
    // Fills `tx` as well as `psbt`; `tx` is used below only when this returns true.
    const bool complete{FinalizeAndExtractPSBT(psbt, tx)};
    UniValue result{UniValue::JOBJ};
    // Complete with extract gives "hex". Complete with extract=false, and incomplete with either
    // setting, gives "psbt", which carries the inputs finalized so far.
    if (complete && extract) {
        result.set_member("hex", SerializedTransactionHex(tx));
    } else {
        result.set_member("psbt", EncodePSBTToBase64(psbt));
    }
    result.set_member("complete", complete);
    return result;
}

} // namespace

// As with combinerawtransaction, the lower bound on the list is checked in the handler, since the
// element is declared omittable.
RPCMethod combinepsbt()
{
    return RPCMethod{
        "combinepsbt",
        "Combine multiple partially signed Zarnock transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "A base64 string of a PSBT"},
             }},
        },
        RPCResult{Type::STR, "", "The base64-encoded partially signed transaction"},
        RPCExamples{
            HelpExampleCommandLine("combinepsbt", "'[\"mybase64_1\", \"mybase64_2\", \"mybase64_3\"]'")},
        CombinePSBTs,
    };
}

// Both "psbt" and "hex" are marked optional because an answer holds exactly one of them;
// "complete" is there in either case.
RPCMethod finalizepsbt()
{
    return RPCMethod{
        "finalizepsbt",
        "Finalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSBT "
        "will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are "
        "complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network "
             "serialization instead of the PSBT."},
        },
        RPCResult{
            Type::OBJ,
            "",
            "",
            {
                {Type::STR, "psbt", /*optional=*/true,
                 "The base64-encoded partially signed transaction if not extracted"},
                {Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                {Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
            }},
        RPCExamples{HelpExampleCommandLine("finalizepsbt", "\"psbt\"")},
        FinalizePSBT,
    };
}
