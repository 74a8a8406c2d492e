// The wallet's PSBT commands: walletcreatefundedpsbt funds a sketched
// transaction and hands it out as a PSBT carrying what the wallet knows but
// no signature; walletprocesspsbt adds the wallet's knowledge to a PSBT and,
// as asked, signs and finalizes it. Neither stores nor broadcasts anything.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/textforms/core_io.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/rawtransaction.h>
#include <node/rpc/rawtransaction_util.h>
#include <node/rpc/result_helpers.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/signing_args.h>
#include <wallet/rpc/spend_args.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>

#include <common/keys/outputtype.h>
#include <memory>
#include <set>
#include <utility>
#include <source_location>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

using Type = RPCResult::Type;

//! [{address: amount}] for a help example.
UniValue JsonArrayOfOnePair(const std::string& address, double amount)
{
    // An address A with 0.5 becomes [{"A":0.5}], the same shape the outputs argument takes.
    UniValue pair{UniValue::JOBJ};
    pair.append_pair(address, amount);
    UniValue array{UniValue::JARR};
    array.append(std::move(pair));
    return array;
}

//! A boolean argument that is true when null.
bool TrueUnlessFalse(const UniValue& value) { return value.is_null() || value.read_bool(); }

// Decodes the PSBT, lets CompletePsbt change it in place, and encodes it again. Parameters are
// read by position, so their order here must match the argument list in walletprocesspsbt: psbt,
// sign, sighash type, vip32derivs, finalize.
UniValue WalletProcessPsbt(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};
    // Without the wallet lock: the wallet sees every block the node had
    // when the request arrived.
    wallet.WaitForChainSync();

    PartiallySignedTransaction psbtx{DecodePSBTArgument(request.params[0].get_str())};
    const std::optional<int> sighash_type{ParseSighashParam(request.params[2])};
    // An omitted flag counts as true, in line with the defaults that the help declares for these
    // three arguments.
    const bool sign{TrueUnlessFalse(request.params[1])};
    const bool vip32derivs{TrueUnlessFalse(request.params[3])};
    const bool finalize{TrueUnlessFalse(request.params[4])};
    // Only signing needs the wallet's secret keys. With sign set to false a locked wallet can
    // still add what it knows to the PSBT.
    if (sign) RequireUnlockedWallet(wallet);

    bool complete{true};
    const common::PSBTFillOptions options{
        .sign = sign, .sighash_type = sighash_type, .finalize = finalize, .vip32_derivs = vip32derivs};
    // A returned value is an error and ends the call; no value means success. Success does not
    // mean that the transaction is fully signed, which is what complete reports.
    if (const auto error{wallet.CompletePsbt(psbtx, options, complete)}) throw PSBTErrorToRPCError(*error);

    UniValue result{UniValue::JOBJ};
    // Encoded before the extraction below, so whatever finalizing does to psbtx there cannot show
    // up in this text. A caller who asked for finalize=false gets the PSBT as CompletePsbt left
    // it, next to the hex of the final transaction.
    result.set_member("psbt", EncodePSBTToBase64(psbtx));
    result.set_member("complete", complete);
    if (complete) {
        CMutableTransaction mtx;
        if (!FinalizeAndExtractPSBT(psbtx, mtx)) {
            // CompletePsbt has just reported the PSBT complete, so a failure here is a
            // contradiction inside the program and not bad input. It is raised as an internal
            // check error for that reason.
            throw NonFatalCheckError{"FinalizeAndExtractPSBT(psbtx, mtx)", std::source_location::current()};
        }
        result.set_member("hex", SerializedTransactionHex(mtx));
    }
    return result;
}

//! The inputs' element description; `sequence_default` tells what the
//! sequence number depends on.
RPCArg FundedInputsArg(const std::string& sequence_default)
{
    return {"inputs",
            RPCArg::Type::ARR,
            RPCArg::Presence::OMITTABLE,
            "Leave empty to add inputs automatically. See add_inputs option.",
            {
                {"",
                 RPCArg::Type::OBJ,
                 RPCArg::Presence::OMITTABLE,
                 "",
                 {
                     {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                     {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                     {"sequence", RPCArg::Type::NUM, RPCArg::DefaultText{sequence_default}, "The sequence number"},
                     InputWeightDoc(),
                 }},
            }};
}

// Turns the arguments into a sketch with inputs but no outputs, plus a list of recipients.
// FundTransaction makes a full transaction from both, and that is wrapped in a PSBT and filled in
// by the wallet. Parameters are again read by number, so the argument list of
// walletcreatefundedpsbt must keep its order.
UniValue WalletCreateFundedPsbt(const RPCMethod& self, const JSONRPCRequest& request)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};
    // Done before coins are chosen, so that funding works from a wallet that has caught up with
    // the node's blocks.
    wallet.WaitForChainSync();

    // A copy, because the input weights are written into it later and the request is const. Null
    // becomes an empty object, so the lookups below need no test of their own.
    UniValue options{request.params[3].is_null() ? UniValue{UniValue::JOBJ} : request.params[3]};
    CCoinControl coin_control;
    // Position 5 is "version", with 2 as its declared default. It is set before the raw
    // transaction is built, so that the sketch and the funding use the same version.
    coin_control.m_tx_version = self.ArgValue<unsigned int>(5);

    const UniValue& replaceable{options["replaceable"]};
    // The wallet's own setting applies only when the option is absent; an explicit false wins over
    // a wallet that has it on.
    const bool rbf{replaceable.is_null() ? wallet.m_wallet_rbf : replaceable.read_bool()};
    CMutableTransaction raw_tx{ConstructRawTransaction(request.params[0], request.params[1], request.params[2], rbf,
                                                       coin_control.m_tx_version)};

    // The argument may be an array of pairs or one plain object. Bringing it to one form first
    // lets the names and the recipients below be read from the same value.
    const UniValue outputs{NormalizeOutputsArg(request.params[1])};
    const std::vector<std::string> keys{outputs.member_names()};
    // The output names are passed along so that the option's entries can be matched to outputs;
    // the resulting numbers tell MakeRecipients which ones bear the fee.
    const std::set<int> subtract_fee{ParseSubtractFeeOutputs(options["subtractFeeFromOutputs"], keys)};
    const std::vector<CRecipient> recipients{MakeRecipients(ParseRawOutputs(outputs), subtract_fee)};

    // Inputs are picked automatically only if the caller listed none: [] gives true, a single
    // listed input gives false. This is the starting value, set before FundTransaction receives
    // the options.
    coin_control.m_add_inputs = raw_tx.vin.empty();
    // A weight is given inside an entry of the inputs, but FundTransaction is handed only the
    // options, so the weights have to be carried over before that call.
    MoveInputWeightsToOptions(request.params[0], options);
    // The outputs now travel as recipients. Left in the sketch as well, they would be handed to
    // FundTransaction twice.
    raw_tx.vout.clear();
    const CreatedTransactionResult funded{
        FundTransaction(wallet, raw_tx, recipients, options, coin_control, /*override_min_fee=*/true)};

    const int psbt_version{request.params[6].is_null() ? 2 : request.params[6].read_int<int>()};
    // Because only 0 and 2 pass, the cast to unsigned below cannot turn a negative number into a
    // huge version.
    if (psbt_version != 0 && psbt_version != 2) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "The PSBT version can only be 2 or 0");
    }
    PartiallySignedTransaction psbtx{CMutableTransaction{*funded.tx}, static_cast<uint32_t>(psbt_version)};
    // CompletePsbt needs somewhere to write this, but here it is not reported: the PSBT is handed
    // out unsigned, and its signing is a later step.
    bool complete{true};
    const common::PSBTFillOptions fill{.sign = false,
                                       .sighash_type = std::nullopt,
                                       .finalize = true,
                                       .vip32_derivs = TrueUnlessFalse(request.params[4])};
    if (const auto error{wallet.CompletePsbt(psbtx, fill, complete)}) throw PSBTErrorToRPCError(*error);

    UniValue result{UniValue::JOBJ};
    result.append_pair("psbt", EncodePSBTToBase64(psbtx));
    result.append_pair("fee", AmountToUniValue(funded.fee));
    // Position 0 is a valid place for change, so its absence needs a value of its own: change at
    // index 1 gives 1, no change output gives -1.
    result.append_pair("changepos", funded.change_index ? static_cast<int>(*funded.change_index) : -1);
    return result;
}

} // namespace

// Declares the arguments and leaves the work to WalletCreateFundedPsbt. The type check is skipped
// for "outputs" because both an array and an object are accepted there, so a wrong type has to be
// caught by the handler's own parsing. The named-argument example shows that members of "options"
// can be given directly by name.
RPCMethod walletcreatefundedpsbt()
{
    return RPCMethod{
        "walletcreatefundedpsbt",
        "Creates and funds a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator and Updater roles.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            FundedInputsArg("depends on the value of the 'locktime' and 'options.replaceable' arguments"),
            {"outputs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
             "duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
             "accepted as second parameter.",
             OutputsArgDoc(),
             RPCArgOptions{.skip_type_check = true}},
            {"locktime", RPCArg::Type::NUM, RPCArg::Default{0},
             "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             ConcatRPCArgs(
                 {
                     AutomaticInputsDoc(),
                     IncludeUnsafeDoc(),
                     MinConfDoc(),
                     MaxConfDoc(),
                     {"changeAddress", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"},
                      "The zarnock address to receive the change"},
                     {"changePosition", RPCArg::Type::NUM, RPCArg::DefaultText{"random"},
                      "The index of the change output"},
                     ChangeTypeDoc("changeAddress"),
                     NoLongerUsedDoc("includeWatching"),
                     LockUnspentsDoc("lockUnspents"),
                     FeeRateDoc(),
                     FeeRatePerKvbDoc(),
                     SubtractFeeOutputsDoc("subtractFeeFromOutputs", "The outputs to subtract the fee from."),
                     MaxTxWeightDoc(),
                 },
                 FundingOptionsDoc()),
             RPCArgOptions{.oneline_description = "options"}},
            {"vip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include VIP 32 derivation paths for public keys if we know them"},
            {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
            {"psbt_version", RPCArg::Type::NUM, RPCArg::Default{2}, "The PSBT version number to use."},
        },
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {
                      {Type::STR, "psbt", "The resulting raw transaction (base64-encoded string)"},
                      {Type::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT + " the resulting transaction pays"},
                      {Type::NUM, "changepos", "The position of the added change output, or -1"},
                  }},
        RPCExamples{
            "\nCreate a PSBT with automatically picked inputs that sends 0.5 " + CURRENCY_UNIT +
            " to an address and has a fee rate of 2 " + CURRENCY_ATOM + "/vB:\n" +
            HelpExampleCommandLine("walletcreatefundedpsbt", "\"[]\" \"[{\\\"" + HELP_EXAMPLE_ADDRESSES[0] +
                                                                  "\\\":0.5}]\" 0 \"{\\\"add_inputs\\\":true,"
                                                                  "\\\"fee_rate\\\":2}\"") +
            "\nCreate the same PSBT as the above one instead using named arguments:\n" +
            HelpExampleCommandLineNamed("walletcreatefundedpsbt",
                                        {{"outputs", JsonArrayOfOnePair(HELP_EXAMPLE_ADDRESSES[0], 0.5)},
                                         {"add_inputs", true},
                                         {"fee_rate", 2}})},
        WalletCreateFundedPsbt,
    };
}

// A new argument belongs at the end of this list: WalletProcessPsbt reads them by number, and one
// put in the middle would shift, for instance, finalize away from position 4.
RPCMethod walletprocesspsbt()
{
    return RPCMethod{
        "walletprocesspsbt",
        "Update a PSBT with input information from our wallet and then sign inputs\n"
        "that we can sign for." +
            PASSPHRASE_REQUIRED_HELP,
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            {"sign", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Also sign the transaction when updating (requires wallet to be unlocked)"},
            WalletSighashArg("The signature hash type to sign with if not specified by the PSBT. Must be one of"),
            {"vip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include VIP 32 derivation paths for public keys if we know them"},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
        },
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {
                      {Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                      {Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                  }},
        RPCExamples{HelpExampleCommandLine("walletprocesspsbt", "\"psbt\"")},
        WalletProcessPsbt,
    };
}

} // namespace wallet
