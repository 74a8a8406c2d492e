// bumpfee and psbtbumpfee: one method maker for both commands. The options
// are read into a coin control, the wallet's fee bumper builds the
// replacement, and bumpfee signs and commits it while psbtbumpfee hands it
// back as an unsigned PSBT.
#include <wallet/rpc/wallet.h>

#include <common/policy/feerate.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/texts/messages.h>
#include <common/textforms/core_io.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/rawtransaction_util.h>
#include <node/rpc/result_helpers.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/feebumper/feebumper.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/spend_args.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace wallet {

namespace {

using Type = RPCResult::Type;

//! The JSON-RPC error of a fee bumper result other than success.
[[noreturn]] void ThrowBumpError(feebumper::Result result, const std::vector<bilingual_str>& errors)
{
    // Only the first error becomes the RPC message. With an empty list the error code still goes
    // out, carrying an empty message.
    const std::string message{errors.empty() ? std::string{} : errors.front().untranslated};
    // The cases are spelled out without a default, so a compiler that warns about unhandled
    // enumerators can point here when a new result is added.
    switch (result) {
    case feebumper::Result::InvalidAddressOrKey:
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, message);
    case feebumper::Result::InvalidParameter:
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, message);
    case feebumper::Result::WalletError:
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, message);
    case feebumper::Result::MiscError:
        throw BuildRPCErrorObject(RPC_MISC_ERROR, message);
    // Neither value has an RPC code here. The caller tests for Ok before calling, and both values
    // fall out of the switch into the internal error below, which also keeps the promise that this
    // function does not return.
    case feebumper::Result::Ok:
    case feebumper::Result::InvalidRequest:
        break;
    }
    UNREACHABLE_NONFATAL();
}

// What one call asks for, filled by ReadBumpOptions and consumed by Bump. The initial values are
// what applies when the caller passes no options, except for the replaceable flag, which Bump sets
// itself.
struct BumpRequest
{
    CCoinControl coin_control;
    // Empty means that the option was not given, so an explicit empty array has to be refused
    // while reading.
    std::vector<CTxOut> outputs;
    // Kept optional because index 0 is a valid output position and could not double as "not
    // given".
    std::optional<uint32_t> change_index;
    // Read only when a PSBT is built. The default has to stay equal to the one documented for
    // psbt_version in bumpfee_helper.
    uint32_t psbt_version{2};
};

//! The options object into the coin control, outputs, change index and
//! PSBT version.
void ReadBumpOptions(const CWallet& wallet, const UniValue& options, BumpRequest& bump)
{
    // The check is strict, so a key missing from this table is refused: a new option needs an
    // entry here as well as in the help of bumpfee_helper. fee_rate and outputs carry no fixed
    // type because the code that reads them further down judges their form.
    CheckObjectFieldTypes(options,
                          {
                              {"confTarget", UniValue::JNUM},
                              {"conf_target", UniValue::JNUM},
                              {"fee_rate", ExpectedValueType{}},
                              {"replaceable", UniValue::JBOOL},
                              {"estimate_mode", UniValue::JSTR},
                              {"outputs", ExpectedValueType{}},
                              {"original_change_index", UniValue::JNUM},
                              {"psbt_version", UniValue::JNUM},
                          },
                          /*allow_null=*/true, /*strict=*/true);
    // Two spellings of one setting could disagree, so the call fails rather than picking one of
    // them silently.
    if (HasOptionKey(options, "confTarget") && HasOptionKey(options, "conf_target")) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "confTarget and conf_target options should not both be "
                                                         "set. Use conf_target (confTarget is deprecated).");
    }
    // At most one spelling is set by now. With neither, the lookup of conf_target gives null,
    // which is handed on as "no target given".
    const UniValue& conf_target{HasOptionKey(options, "confTarget") ? options["confTarget"] : options["conf_target"]};
    // Replaces the true that Bump stored beforehand. Without the key that value stays, so this
    // must not turn into an unconditional assignment.
    if (HasOptionKey(options, "replaceable")) bump.coin_control.m_replaceable = options["replaceable"].read_bool();
    SetFeeEstimateOptions(wallet, bump.coin_control, conf_target, options["estimate_mode"], options["fee_rate"],
                          /*override_min_fee=*/false);

    const UniValue& outputs{options["outputs"]};
    if (!outputs.is_null()) {
        // An empty array would leave bump.outputs empty, exactly as if the option had been
        // omitted, and the request could no longer be told from an ordinary bump.
        if (outputs.is_array() && outputs.empty()) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      "Invalid parameter, output argument cannot be an empty array");
        }
        // The scratch transaction exists only to reuse the raw transaction output parser. Its
        // outputs are copied out and the rest is dropped.
        CMutableTransaction scratch;
        AddRawOutputs(scratch, outputs);
        bump.outputs = scratch.vout;
    }
    if (HasOptionKey(options, "original_change_index")) {
        bump.change_index = options["original_change_index"].read_int<uint32_t>();
    }
    if (HasOptionKey(options, "psbt_version")) {
        bump.psbt_version = options["psbt_version"].read_int<uint32_t>();
        // Version 1 is refused along with everything above 2: 1 differs from both 0 and 2, so the
        // condition holds and the call fails before any wallet work starts.
        if (bump.psbt_version != 0 && bump.psbt_version != 2) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "The PSBT version can only be 2 or 0");
        }
    }
}

// Runs either command from start to end. The options become a BumpRequest, the fee bumper fills
// mtx and both fees, and only then do the commands part: one wraps mtx in a PSBT, the other signs
// and commits it. Failures leave by exception, so a returned object means that the chosen path ran
// to its end.
UniValue Bump(const JSONRPCRequest& request, bool want_psbt)
{
    // The shared pointer keeps the wallet alive for the whole call; the reference below relies on
    // it.
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};
    // Without private keys the wallet can sign only through an external signer. The PSBT command
    // passes, since it does not sign. For example, a wallet with both flags set gets through with
    // bumpfee, while one with only the first flag is refused.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) &&
        !wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER) && !want_psbt) {
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, "bumpfee is not available with wallets that have private keys "
                                                    "disabled. Use psbtbumpfee instead.");
    }
    // Parsed before the chain wait and the lock, so a malformed txid fails without waiting.
    const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};

    BumpRequest bump;
    // Must come before the options are read, because they may set this to false.
    bump.coin_control.m_replaceable = true;
    if (!request.params[1].is_null()) ReadBumpOptions(wallet, request.params[1], bump);

    // Without the wallet lock; then held through creation, signing and commit.
    wallet.WaitForChainSync();
    LockGuard lock{wallet.m_wallet_mutex};
    RequireUnlockedWallet(wallet);

    // Shared by creation and commit. Whatever it holds at the end is also reported in the result,
    // even on success.
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    // Fills old_fee, new_fee and mtx, which are used only after an Ok result. Inputs are required
    // to be the wallet's own just for bumpfee, which has to sign them itself; a PSBT can go to
    // other signers.
    const feebumper::Result created{feebumper::CreateFeeBumpTransaction(wallet, txid, bump.coin_control, errors,
                                                                        old_fee, new_fee, mtx,
                                                                        /*require_mine=*/!want_psbt, bump.outputs,
                                                                        bump.change_index)};
    if (created != feebumper::Result::Ok) ThrowBumpError(created, errors);

    UniValue result{UniValue::JOBJ};
    if (want_psbt) {
        // The PSBT takes over the replacement as built. It is completed without signing but with
        // key derivation data, so that a separate signer can find its keys.
        PartiallySignedTransaction psbtx{mtx, bump.psbt_version};
        bool complete{false};
        const auto err{wallet.CompletePsbt(
            psbtx, {.sign = false, .sighash_type = std::nullopt, .finalize = true, .vip32_derivs = true}, complete)};
        // With signing off, the PSBT is expected to come back without an error and still
        // incomplete. Anything else means that a basic assumption broke, so it is raised as an
        // internal error and not as a fault of the request.
        if (err) throw NonFatalCheckError{"!err", std::source_location::current()};
        if (complete) throw NonFatalCheckError{"!complete", std::source_location::current()};
        result.append_pair("psbt", EncodePSBTToBase64(psbtx));
    } else {
        // Signing has to succeed before the commit below. The hint to use psbtbumpfee goes only to
        // external signer wallets.
        if (!feebumper::SignBumpTransaction(wallet, mtx)) {
            throw BuildRPCErrorObject(RPC_WALLET_ERROR, wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)
                                                            ? "Transaction incomplete. Try psbtbumpfee instead."
                                                            : "Can't sign transaction.");
        }
        Txid bumped;
        const feebumper::Result committed{
            feebumper::CommitBumpTransaction(wallet, txid, std::move(mtx), errors, bumped)};
        // Unlike a creation failure, every commit failure gets the wallet error code, whatever the
        // result value says.
        if (committed != feebumper::Result::Ok) {
            throw BuildRPCErrorObject(RPC_WALLET_ERROR, errors.empty() ? std::string{} : errors.front().untranslated);
        }
        result.append_pair("txid", bumped.HexText());
    }
    // These three fields are common to both commands and follow the psbt or txid field, in the
    // order that bumpfee_helper documents.
    result.append_pair("origfee", AmountToUniValue(old_fee));
    result.append_pair("fee", AmountToUniValue(new_fee));
    UniValue texts{UniValue::JARR};
    for (const bilingual_str& error : errors)
        texts.append(error.untranslated);
    result.append_pair("errors", std::move(texts));
    return result;
}

} // namespace

// Builds the help and the handler of one command from its name. Arguments, description and results
// must be kept in step with ReadBumpOptions and Bump, which do the work when the command is
// called.
RPCMethod bumpfee_helper(std::string method_name)
{
    // Every other name selects the signing behaviour, so the spelling here has to match the one
    // passed by psbtbumpfee below.
    const bool want_psbt{method_name == "psbtbumpfee"};
    // 100 units per 1000 vbytes, shown per vbyte, is a rate of 0.1. It appears only in the help
    // for fee_rate; nothing here enforces it.
    const std::string incremental{CFeeRate{100, 1000}.FormatText(FeeRateText::PER_VB)};

    // Not const, because psbt_version may be appended and the list is later moved into the method.
    std::vector<RPCArg> options{
        {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
         "Confirmation target in blocks\n"},
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "\nSpecify a fee rate in " + CURRENCY_ATOM + "/vB instead of relying on the built-in fee estimator.\n"
         "Must be at least " + incremental + " higher than the current transaction fee rate.\n"
         "WARNING: before version 0.21, fee_rate was in " + CURRENCY_UNIT + "/kvB. As of 0.21, fee_rate is in " +
             CURRENCY_ATOM + "/vB.\n"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Whether the new transaction should be\n"
         "marked vip-125 replaceable. If true, the sequence numbers in the transaction will\n"
         "be set to 0xfffffffd. If false, any input sequence numbers in the\n"
         "transaction will be set to 0xfffffffe\n"
         "so the new transaction will not be explicitly vip-125 replaceable (though it may\n"
         "still be replaceable in practice, for example if it has unconfirmed ancestors which\n"
         "are replaceable).\n"},
        {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
         "The fee estimate mode, must be one of (case insensitive):\n" +
             DescribeFeeEstimateModes("economical mode is used if the transaction is replaceable;\n"
                                      "otherwise, conservative mode is used")},
        {"outputs",
         RPCArg::Type::ARR,
         RPCArg::Default{UniValue{UniValue::JARR}},
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
         "duplicated.\n"
         "At least one output of either type must be specified.\n"
         "Cannot be provided if 'original_change_index' is specified.",
         OutputsArgDoc(),
         RPCArgOptions{.skip_type_check = true}},
        {"original_change_index", RPCArg::Type::NUM, RPCArg::DefaultText{"not set, detect change automatically"},
         "The 0-based index of the change output on the original transaction. The indicated output will be "
         "recycled into the new change output on the bumped transaction. The remainder after paying the "
         "recipients and fees will be sent to the output script of the original change output. The change "
         "output\u2019s amount can increase if bumping the transaction adds new inputs, otherwise it will decrease. "
         "Cannot be used in combination with the 'outputs' option."},
    };
    if (want_psbt) {
        options = ConcatRPCArgs(std::move(options), {{"psbt_version", RPCArg::Type::NUM, RPCArg::Default{2},
                                                      "The PSBT version number to use."}});
    }

    std::string description{"Bumps the fee of a transaction T, replacing it with a new transaction B.\n"};
    if (want_psbt) description += "Returns a PSBT instead of creating and signing a new transaction.\n";
    description +=
        "A transaction with the given txid must be in the wallet.\n"
        "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
        "It may add a new change output if one does not already exist.\n"
        "All inputs in the original transaction will be included in the replacement transaction.\n"
        "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
        "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
        "The user can specify a confirmation target for estimatesmartfee.\n"
        "Alternatively, the user can specify a fee rate in " + CURRENCY_ATOM + "/vB for the new transaction.\n"
        "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
        "returned by getnetworkinfo) to enter the node's mempool.\n"
        "* WARNING: before version 0.21, fee_rate was in " + CURRENCY_UNIT + "/kvB. As of 0.21, fee_rate is in " +
        CURRENCY_ATOM + "/vB. *\n";

    // Mirrors the branches of Bump: the first field depends on the command, the others are shared.
    std::vector<RPCResult> results;
    if (want_psbt) {
        results.push_back({Type::STR, "psbt", "The base64-encoded unsigned PSBT of the new transaction."});
    } else {
        results.push_back({Type::STR_HEX, "txid", "The id of the new transaction."});
    }
    results.push_back({Type::AMOUNT, "origfee", "The fee of the replaced transaction."});
    results.push_back({Type::AMOUNT, "fee", "The fee of the new transaction."});
    results.push_back({Type::ARR,
                       "errors",
                       "Errors encountered during processing (may be empty).",
                       {{Type::STR, "", ""}}});

    return RPCMethod{
        method_name,
        description,
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The txid to be bumped"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "", std::move(options),
             RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResult{Type::OBJ, "", "", std::move(results)},
        RPCExamples{"\nBump the fee, get the new transaction's " + std::string{want_psbt ? "psbt" : "txid"} +
                    "\n" + HelpExampleCommandLine(method_name, "<txid>")},
        [want_psbt](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // want_psbt is captured by value, since the handler runs long after the locals of
            // bumpfee_helper are gone.
            return Bump(request, want_psbt);
        },
    };
}

RPCMethod bumpfee() { return bumpfee_helper("bumpfee"); }
RPCMethod psbtbumpfee() { return bumpfee_helper("psbtbumpfee"); }

} // namespace wallet
