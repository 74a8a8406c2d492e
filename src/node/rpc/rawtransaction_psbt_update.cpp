// utxoupdatepsbt and descriptorprocesspsbt: the updater and signer roles
// over what the node knows (transaction index, mempool, UTXO set) and what
// the caller's output descriptors reveal. Neither touches a wallet.
#include <node/rpc/rawtransaction.h>

#include <common/rpc/protocol.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/script/signingprovider.h>
#include <consensus/script/interpreter.h>
#include <crypto/bytes/hex_base.h>
#include <node/index/txindex.h>
#include <node/interfaces/node_context.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/coin_lookup.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/psbt_fill.h>
#include <node/rpc/result_helpers.h>
#include <node/rpc/scan_object.h>
#include <node/rpc/server.h>
#include <util/base/check.h>

#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace {
using Type = RPCResult::Type;

/** Adds what every descriptor reveals to `provider`; the scripts are not
 *  needed. The first bad descriptor ends the call, and so does a sum of
 *  positions beyond the call's bound, before anything is derived. */
void ExpandDescriptors(const UniValue& descriptors, FlatSigningProvider& provider, bool expand_priv)
{
    CheckScanObjectsPositions(descriptors);
    for (size_t i = 0; i < descriptors.size(); ++i)
        ExpandScanObjectScripts(descriptors[i], provider, expand_priv);
}

using CoinMap = std::map<COutPoint, Coin>;

/** The transaction `txid` from the index, else from the mempool; null when
 *  neither holds it. */
CTransactionRef PreviousTransaction(const Txid& txid, const node::NodeContext& node)
{
    if (g_txindex) {
        if (std::optional<TxIndexResult> found{g_txindex->FindTx(txid)}) return found->tx;
    }
    return node.mempool ? node.mempool->get(txid) : nullptr;
}

/** The whole previous transactions the index and the mempool hold; the
 *  outpoints of the other inputs go into `coins` for one UTXO-set pass, and
 *  `entries` gets each input's entry there (end() for the others), so that
 *  the map is searched once per input. */
void FindPreviousTransactions(PartiallySignedTransaction& psbtx, const node::NodeContext& node,
                              CoinMap& coins, std::vector<CoinMap::iterator>& entries)
{
    entries.assign(psbtx.inputs.size(), coins.end());
    // Inputs that spend outputs of one transaction usually stand together:
    // the answer for the previous input's txid is taken again instead of
    // asking the index (a disk read) and the mempool once more.
    std::optional<Txid> last_txid;
    CTransactionRef last_tx;
    for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
        // Each input may cost a read of the index: a PSBT of a million
        // inputs gives way to a shutdown.
        RPCInterruptionPoint();
        PSBTInput& input{psbtx.inputs[i]};
        if (input.m_non_witness_utxo) continue;
        if (last_txid != input.m_previous_txid) {
            last_txid = input.m_previous_txid;
            last_tx = PreviousTransaction(input.m_previous_txid, node);
        }
        if (last_tx) {
            input.m_non_witness_utxo = last_tx;
        } else {
            // Outpoints mostly come in ascending order: the end is tried
            // first as the place of the new entry.
            entries[i] = coins.try_emplace(coins.end(), input.GetOutPoint());
        }
    }
}

/** The spent outputs of the inputs without a previous transaction, as
 *  witness UTXOs, when they are segwit outputs. The lookup only changes the
 *  coins, so the entries stay valid. */
void FillWitnessUtxos(PartiallySignedTransaction& psbtx, node::NodeContext& node,
                      const SigningProvider& provider, CoinMap& coins,
                      const std::vector<CoinMap::iterator>& entries)
{
    if (coins.empty()) return;
    node::LookupCoins(node, coins);
    for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
        if (entries[i] == coins.end()) continue;
        const CTxOut& out{entries[i]->second.out};
        if (!out.IsNull() && IsSegwitOutputScript(provider, out.scriptPubKey))
            psbtx.inputs[i].m_witness_utxo = out;
    }
}

//! "psbt" and the "descriptors" of both commands.
RPCArg DescriptorsArg(RPCArg::Fallback fallback)
{
    return {"descriptors",
            RPCArg::Type::ARR,
            std::move(fallback),
            "An array of either strings or objects",
            {
                {"", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "An output descriptor"},
                {"",
                 RPCArg::Type::OBJ,
                 RPCArg::Presence::OMITTABLE,
                 "An object with an output descriptor and extra information",
                 {
                     {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor"},
                     {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
                      "Up to what index HD chains should be explored (either end or [begin,end])"},
                 }},
            }};
}

UniValue UtxoUpdatePSBT(const RPCMethod&, const JSONRPCRequest& request)
{
    FlatSigningProvider provider;
    if (!request.params[1].is_null())
        ExpandDescriptors(request.params[1].as_array(), provider, /*expand_priv=*/false);
    const HidingSigningProvider hiding{&provider, /*hide_secret=*/true, /*hide_origin=*/false};
    const PartiallySignedTransaction psbtx{
        FillAndSignPSBT(request.params[0].get_str(), request.context, hiding,
                        /*sighash_type=*/std::nullopt, /*finalize=*/false)};
    return EncodePSBTToBase64(psbtx);
}

UniValue DescriptorProcessPSBT(const RPCMethod&, const JSONRPCRequest& request)
{
    FlatSigningProvider provider;
    ExpandDescriptors(request.params[1].as_array(), provider, /*expand_priv=*/true);
    const std::optional<int> sighash_type{ParseSighashParam(request.params[2])};
    const bool vip32derivs{request.params[3].is_null() || request.params[3].read_bool()};
    const bool finalize{request.params[4].is_null() || request.params[4].read_bool()};
    const HidingSigningProvider hiding{&provider, /*hide_secret=*/false, /*hide_origin=*/!vip32derivs};
    const PartiallySignedTransaction psbtx{
        FillAndSignPSBT(request.params[0].get_str(), request.context, hiding, sighash_type, finalize)};

    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(psbtx)};
    if (!txdata) throw NonFatalCheckError{"txdata_opt", std::source_location::current()};
    const std::optional<CMutableTransaction> unsigned_tx{psbtx.BuildUnsignedTx()};
    bool complete{true};
    for (unsigned int i = 0; i < psbtx.inputs.size() && complete; ++i)
        complete = CheckPSBTInputFinalAndValid(psbtx, i, &*txdata, &*unsigned_tx);

    UniValue result{UniValue::JOBJ};
    result.set_member("psbt", EncodePSBTToBase64(psbtx));
    result.set_member("complete", complete);
    if (complete) {
        PartiallySignedTransaction psbtx_copy{psbtx};
        CMutableTransaction mtx;
        if (!FinalizeAndExtractPSBT(psbtx_copy, mtx)) {
            throw NonFatalCheckError{"FinalizeAndExtractPSBT(psbtx_copy, mtx)",
                                     std::source_location::current()};
        }
        result.set_member("hex", SerializedTransactionHex(mtx));
    }
    return result;
}

} // namespace

bool IsSegwitOutputScript(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.ExtractWitnessProgram(version, program)) return true;
    if (!script.IsScriptHashOutput()) return false;
    // The redeem script, when the provider knows it, may be a witness program.
    const ScriptId script_id{uint160{std::span<const uint8_t>{script.data() + 2, 20}}};
    CScript redeem_script;
    return provider.LookupScript(script_id, redeem_script) &&
           redeem_script.ExtractWitnessProgram(version, program);
}

PartiallySignedTransaction FillAndSignPSBT(const std::string& psbt_text, const std::any& context,
                                           const HidingSigningProvider& provider,
                                           std::optional<int> sighash_type, bool finalize)
{
    PartiallySignedTransaction psbtx{DecodePSBTArgument(psbt_text)};
    if (g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
    node::NodeContext& node{EnsureAnyNodeContext(context)};

    CoinMap coins;
    std::vector<CoinMap::iterator> entries;
    FindPreviousTransactions(psbtx, node, coins, entries);
    FillWitnessUtxos(psbtx, node, provider, coins, entries);

    // Signing leaves the unsigned transaction as it is: built once here, not
    // once per input.
    const std::optional<CMutableTransaction> unsigned_tx{psbtx.BuildUnsignedTx()};
    if (!unsigned_tx) throw PSBTErrorToRPCError(common::PSBTError::TX_CANNOT_BE_VALID);
    // The signature hashes are prepared when the first input needs them: an
    // update that signs nothing (no keys) hashes nothing.
    const DeferredPSBTTransactionData txdata{psbtx};
    const common::PSBTFillOptions options{
        .sign = true, .sighash_type = sighash_type, .finalize = finalize, .vip32_derivs = true};
    for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
        RPCInterruptionPoint();
        if (PSBTInputHasFinalData(psbtx.inputs[i])) continue;
        const auto signed_input{SignPartiallySignedInput(provider, psbtx, static_cast<int>(i), txdata, options,
                                                         nullptr, &*unsigned_tx)};
        // Only a hash type that disagrees with the input's ends the call;
        // incomplete inputs and missing UTXOs are the normal state here.
        if (!signed_input && signed_input.error() == common::PSBTError::SIGHASH_MISMATCH) {
            throw PSBTErrorToRPCError(common::PSBTError::SIGHASH_MISMATCH);
        }
    }
    for (size_t i = 0; i < psbtx.outputs.size(); ++i) {
        RPCInterruptionPoint();
        FillPSBTOutputData(provider, psbtx, static_cast<int>(i), &*unsigned_tx);
    }
    DropRedundantNonWitnessUtxos(psbtx);
    return psbtx;
}

RPCMethod utxoupdatepsbt()
{
    return RPCMethod{
        "utxoupdatepsbt",
        "Updates all segwit inputs and outputs in a PSBT with data from output descriptors, the UTXO set, "
        "txindex, "
        "or the mempool.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            DescriptorsArg(RPCArg::Presence::OMITTABLE),
        },
        RPCResult{Type::STR, "", "The base64-encoded partially signed transaction with inputs updated"},
        RPCExamples{HelpExampleCommandLine("utxoupdatepsbt", "\"psbt\"")},
        UtxoUpdatePSBT,
    };
}

RPCMethod descriptorprocesspsbt()
{
    return RPCMethod{
        "descriptorprocesspsbt",
        "Update all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the "
        "mempool. \n"
        "Then, sign the inputs we are able to with information from the output descriptors. ",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            DescriptorsArg(RPCArg::Presence::REQUIRED),
            SighashTypeArg("The signature hash type to sign with if not specified by the PSBT. Must be one of"),
            {"vip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include VIP 32 derivation paths for public keys if we know them"},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
        },
        RPCResult{
            Type::OBJ,
            "",
            "",
            {
                {Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                {Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                {Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
            }},
        RPCExamples{
            HelpExampleCommandLine("descriptorprocesspsbt", "\"psbt\" \"[\\\"descriptor1\\\", "
                                                            "\\\"descriptor2\\\"]\"") +
            HelpExampleCommandLine("descriptorprocesspsbt",
                                   "\"psbt\" \"[{\\\"desc\\\":\\\"mydescriptor\\\", \\\"range\\\":21}]\"")},
        DescriptorProcessPSBT,
    };
}
