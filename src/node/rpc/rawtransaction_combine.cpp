// combinerawtransaction and signrawtransactionwithkey: merging the
// signatures of several copies of one transaction, and signing a transaction
// with keys given in the call, over the coins of the mempool and the UTXO set.
#include <node/rpc/rawtransaction.h>

#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/rpc/protocol.h>
#include <common/script/sign.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/coin_lookup.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/rawtransaction_util.h>
#include <util/format/tinyformat.h>

#include <string>
#include <vector>

namespace {
using Type = RPCResult::Type;

/** Replaces each coin of `coins` with the one the mempool overlay of the
 *  current chainstate's coins tip holds for its outpoint, or clears it; the
 *  RPC errors of a node without a mempool or chainstate come first. */
void CopyCoinsFromNode(node::NodeContext& node, CoinMap& coins)
{
    // Called for their checks alone. They stand before the lookup so that a node lacking either
    // part fails with its own RPC error, and not somewhere inside LookupCoins.
    EnsureMempool(node);
    EnsureChainman(node);
    node::LookupCoins(node, coins);
}

//! The txid with every input's signature script and witness emptied.
Txid UnsignedTxid(CMutableTransaction tx)
{
    // A txid covers signature scripts but not witnesses, so two copies signed by different people
    // can have different txids. With the signatures emptied they agree exactly when version,
    // inputs, sequences, outputs and locktime agree. The parameter is a copy, so the caller's
    // transaction keeps its signatures.
    for (CTxIn& input : tx.vin) {
        input.scriptSig.clear();
        input.scriptWitness.SetNull();
    }
    return tx.ComputeTxid();
}

// Works in three passes: decode all copies, prove that they are the same transaction apart from
// signatures, then merge input by input against the coins being spent. Nothing is looked up in the
// node until the first two passes succeed.
UniValue CombineRawTransaction(const RPCMethod&, const JSONRPCRequest& request)
{
    const UniValue txs{request.params[0].as_array()};
    // One transaction leaves nothing to combine, so a list of one is refused just like an empty
    // one.
    if (txs.size() < 2) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                  "Missing transactions. At least two transactions required.");
    }
    std::vector<CMutableTransaction> copies(txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
        // Only the witness-aware reading is tried. In that format a zero input count is taken as
        // the witness marker, so a transaction without inputs does not parse; hence the hint in
        // the message.
        if (!TransactionFromHex(copies[i], txs[i].get_str(), /*try_no_witness=*/false,
                                /*try_witness=*/true)) {
            throw BuildRPCErrorObject(
                RPC_DESERIALIZATION_ERROR,
                tinyformat::FormatToString(
                    "TX decode failed for tx %d. Make sure the tx has at least one input.", i));
        }
    }
    // Comparing each copy with the first is enough, since copies equal to the same reference are
    // equal to one another.
    const Txid reference{UnsignedTxid(copies[0])};
    for (size_t i = 1; i < copies.size(); ++i) {
        if (UnsignedTxid(copies[i]) != reference) {
            // Positions are counted from one here: a mismatch in copies[1] is reported as
            // transaction number 2.
            throw BuildRPCErrorObject(
                RPC_INVALID_PARAMETER,
                tinyformat::FormatToString("Transaction number %d not compatible with first transaction",
                                           i + 1));
        }
    }

    // Any copy would do as the base, as they now differ only in signature scripts and witnesses,
    // and those are rewritten for each input below.
    CMutableTransaction merged{copies[0]};
    CoinMap coins;
    // The keys of the map tell the lookup which outpoints to fetch; the empty coins are
    // placeholders. Inputs that repeat an outpoint share one entry.
    for (const CTxIn& input : merged.vin)
        coins.emplace(input.prevout, Coin{});
    CopyCoinsFromNode(EnsureAnyNodeContext(request.context), coins);

    for (unsigned int i = 0; i < merged.vin.size(); ++i) {
        const Coin& coin{coins.at(merged.vin[i].prevout)};
        // The lookup clears a coin it cannot find, so unknown and spent look alike here. One such
        // input fails the whole call, because the output's script and amount are needed to
        // interpret and assemble its signatures.
        if (coin.IsSpent()) throw BuildRPCErrorObject(RPC_VERIFY_ERROR, "Input not found or already spent");
        // Starts empty for each input and gathers from all copies. With a 2-of-3 script, one
        // signature in the first copy and another in the second add up to the two that are needed.
        SignatureData sigdata;
        for (const CMutableTransaction& copy : copies) {
            if (copy.vin.size() > i) sigdata.MergeFrom(ExtractSignatureData(copy, i, coin.out));
        }
        // No key is known, so this only assembles the gathered signatures.
        ProduceScriptSignature(EMPTY_SIGNING_PROVIDER,
                               MutableTransactionSignatureCreator{merged, i, coin.out.nValue, SIGHASH_ALL},
                               coin.out.scriptPubKey, sigdata);
        // Runs whether or not the input came out complete, as the outcome above is not tested.
        // That is how the result can be a transaction that is still only partly signed.
        UpdateInputFromSignatureData(merged.vin[i], sigdata);
    }
    return TransactionToHex(CTransaction{merged});
}

// Parameters are read by position: transaction, keys, previous outputs, signature hash type.
// Transaction and keys are checked before the node's coins are touched.
UniValue SignRawTransactionWithKey(const RPCMethod&, const JSONRPCRequest& request)
{
    CMutableTransaction mtx;
    if (!TransactionFromHex(mtx, request.params[0].get_str(), /*try_no_witness=*/false,
                            /*try_witness=*/true)) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                  "TX decode failed. Make sure the tx has at least one input.");
    }
    // Local to the call and filled only from the second argument, so signing draws on no wallet
    // and the keys are not kept after the return.
    FlatSigningProvider keystore;
    for (const UniValue& key_text : request.params[1].as_array().element_values()) {
        // The key text goes into no message: a near miss would show the key.
        const CKey key{ParseSecret(key_text.get_str())};
        // The first invalid key ends the call, so nothing is signed with only a part of the given
        // keys.
        if (!key.IsValid()) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
        AddKeyToKeystore(keystore, key);
    }

    CoinMap coins;
    for (const CTxIn& input : mtx.vin)
        coins.emplace(input.prevout, Coin{});
    CopyCoinsFromNode(EnsureAnyNodeContext(request.context), coins);
    // Has to follow CopyCoinsFromNode, which replaces or clears each entry of the map: anything
    // the caller's previous outputs put there earlier would be lost.
    SignTransactionWithKeys(request.params[2], &keystore, coins);

    UniValue result{UniValue::JOBJ};
    // Writes into `result`. Inputs that cannot be signed are reported there next to the
    // transaction, in contrast to combinerawtransaction, which throws on a missing coin.
    SignRawTransactionWithProvider(mtx, keystore, coins, request.params[3], result);
    return result;
}
} // namespace

// The array is required but its elements are declared omittable; the minimum of two transactions
// is enforced by CombineRawTransaction, not by this declaration.
RPCMethod combinerawtransaction()
{
    return RPCMethod{
        "combinerawtransaction",
        "Combine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The hex strings of partially signed transactions",
             {
                 {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
                  "A hex-encoded raw transaction"},
             }},
        },
        RPCResult{Type::STR, "", "The hex-encoded raw transaction with signature(s)"},
        RPCExamples{
            HelpExampleCommandLine("combinerawtransaction", "'[\"myhex1\", \"myhex2\", \"myhex3\"]'")},
        CombineRawTransaction,
    };
}

// The order of the arguments is what the handler indexes as params[0] to params[3], so an argument
// added here must go last or the indexes must move with it.
RPCMethod signrawtransactionwithkey()
{
    return RPCMethod{
        "signrawtransactionwithkey",
        "Sign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"privkeys",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                  "private key in base58-encoding"},
             }},
            PrevTxsArg("output script"),
            SighashTypeArg("The signature hash type. Must be one of:"),
        },
        SignRawTransactionResultDoc(),
        RPCExamples{
            HelpExampleCommandLine("signrawtransactionwithkey", "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
            HelpExampleJsonRpc("signrawtransactionwithkey", "\"myhex\", \"[\\\"key1\\\",\\\"key2\\\"]\"")},
        SignRawTransactionWithKey,
    };
}
