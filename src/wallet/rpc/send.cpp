// send: pays outputs from the wallet in one call. The caller's outputs,
// inputs and options are turned into a funded transaction, which the
// finishing step signs as a PSBT and commits or hands back.
#include <wallet/rpc/wallet.h>

#include <common/keys/outputtype.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/texts/messages.h>
#include <common/textforms/core_io.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/rawtransaction_util.h>
#include <node/rpc/result_helpers.h>
#include <util/names/shared_texts.h>
#include <util/random/random.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/spend_args.h>
#include <wallet/rpc/util.h>
#include <wallet/spend/create.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

using Type = RPCResult::Type;

//! An options key read as a boolean: its value when present (which must be
//! a boolean, null included), else `absent`.
bool OptionFlag(const UniValue& options, const std::string& key, bool absent)
{
    return HasOptionKey(options, key) ? options[key].read_bool() : absent;
}

} // namespace

// Turns the old spellings into an error that names the new one. Send calls it before it reads its
// own options, so an old key ends the call before any coins are chosen.
void RejectOutdatedOptions(const UniValue& options)
{
    // Static, so the list with its joined texts is built on the first call and reused after that.
    static const std::vector<std::pair<std::string, std::string>> renamed{
        {"feeRate", "Use fee_rate (" + CURRENCY_ATOM + "/vB) instead of feeRate"},
        {"changeAddress", "Use change_address instead of changeAddress"},
        {"changePosition", "Use change_position instead of changePosition"},
        {"lockUnspents", "Use lock_unspents instead of lockUnspents"},
        {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    };
    for (const auto& [key, message] : renamed) {
        // Keys are tried in the order of the list, so with several old ones present the caller
        // hears of the first match only.
        if (HasOptionKey(options, key)) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, message);
    }
}

// Expects `tx` to be funded already, with inputs, outputs and change in place. It may still set
// the lock time in the caller's object, then signs through a PSBT, and either commits the result
// or returns it for the caller to use.
UniValue FinishFundedTransaction(std::shared_ptr<CWallet> wallet, const UniValue& options, CMutableTransaction& tx)
{
    // The lock time may be chosen here only if the caller left it open. A "locktime" key rules
    // that out by its presence, so an explicit 0 is kept as well.
    const bool eligible{!HasOptionKey(options, "locktime") &&
                        std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& in) {
                            // Accepts just two sequence values: the highest replaceable one and
                            // the one above it. A single input with another sequence, for example
                            // a lower one given by the caller for a relative lock, leaves the lock
                            // time of the whole transaction as it was.
                            return in.nSequence == MAX_REPLACEABLE_SEQUENCE ||
                                   in.nSequence == MAX_REPLACEABLE_SEQUENCE + 1;
                        })};
    if (eligible) {
        // The block hash and height are read under one lock so that they belong to the same block.
        // The scope ends before signing, which does not need this lock held by the caller.
        LockGuard lock{wallet->m_wallet_mutex};
        FastRandomContext rng{/*deterministic=*/false};
        // Must happen before the PSBT is made from `tx`: signatures commit to the lock time, so
        // changing it later would invalidate them.
        SetAntiFeeSnipingLockTime(tx, rng, wallet->chain(), wallet->GetLastBlockHash(),
                                  wallet->GetLastBlockHeight());
    }

    // From here on the PSBT is what gets signed, and later changes to `tx` would not reach it.
    PartiallySignedTransaction psbtx{tx, /*version=*/2};
    bool complete{true};
    // The first pass adds what the wallet knows, derivation paths included;
    // the second signs without adding them. Only the second pass's error
    // counts.
    (void)wallet->CompletePsbt(psbtx, {.sign = false, .sighash_type = std::nullopt, .finalize = true, .vip32_derivs = true},
                               complete);
    // An error here ends the call before anything is committed. Signing that merely stays
    // incomplete is not an error: it goes on and is handed back as a PSBT below.
    if (const auto error{wallet->CompletePsbt(
            psbtx, {.sign = true, .sighash_type = std::nullopt, .finalize = true, .vip32_derivs = false}, complete)}) {
        throw PSBTErrorToRPCError(*error);
    }
    CMutableTransaction final_tx;
    // Overwrites the flag of the signing passes, so the answer depends on whether a full
    // transaction could really be extracted. `final_tx` is used only if this is true.
    complete = FinalizeAndExtractPSBT(psbtx, final_tx);

    UniValue result{UniValue::JOBJ};
    const bool psbt_requested{HasOptionKey(options, "psbt") && options["psbt"].read_bool()};
    const bool add_to_wallet{OptionFlag(options, "add_to_wallet", true)};
    // The PSBT is returned if it was asked for, if signatures are still lacking, or if the wallet
    // is not to keep the transaction. An incomplete one yields "psbt" and "complete": false, with
    // neither "txid" nor "hex".
    if (psbt_requested || !complete || !add_to_wallet) result.append_pair("psbt", EncodePSBTToBase64(psbtx));
    if (complete) {
        // The hex has to be taken before the next line moves `final_tx` away.
        const std::string hex{TransactionToHex(CTransaction{final_tx})};
        const CTransactionRef ref{MakeTransactionRef(std::move(final_tx))};
        result.append_pair("txid", ref->GetHash().HexText());
        // "psbt": true wins over "add_to_wallet": true, so nothing is committed then. A plain
        // successful send commits and returns just "txid" and "complete"; in the other complete
        // cases the caller gets "hex" to broadcast it.
        if (!psbt_requested && add_to_wallet) {
            wallet->CommitTransaction(ref, std::nullopt, std::nullopt, std::nullopt, {}, {});
        } else {
            result.append_pair("hex", hex);
        }
    }
    result.append_pair("complete", complete);
    return result;
}

namespace {

// Gathers the arguments into `options`, `recipients` and `coin_control`, lets FundTransaction
// choose coins, and leaves signing and commit to FinishFundedTransaction. Malformed arguments
// should be found in the parsing steps, before coins are held.
UniValue Send(const RPCMethod& self, const JSONRPCRequest& request)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};

    // A copy, because the request is const while the steps below write into the options. Without
    // options an empty object takes their place, so the key lookups still work.
    UniValue options{request.params[4].is_null() ? UniValue{UniValue::JOBJ} : request.params[4]};
    // Takes the three positional fee arguments together with the options. It has to run before
    // funding, which receives `options` but not the request.
    ReadFeeEstimateInstructions(request.params[1], request.params[2], request.params[3], options);
    RejectOutdatedOptions(options);
    // The caller's choice comes first, and without one the wallet's own setting applies.
    const bool rbf{HasOptionKey(options, "replaceable") ? options["replaceable"].read_bool() : wallet.m_wallet_rbf};

    // "outputs" may be an array or a dictionary. Bringing it to one form first lets the names and
    // the recipients below be taken from the same object.
    const UniValue outputs{NormalizeOutputsArg(request.params[0])};
    const std::vector<std::string> keys{outputs.member_names()};
    // The result holds positions, so MakeRecipients must be given the outputs in the same order as
    // `keys`.
    const std::set<int> subtract_fee{ParseSubtractFeeOutputs(options["subtract_fee_from_outputs"], keys)};
    const std::vector<CRecipient> recipients{MakeRecipients(ParseRawOutputs(outputs), subtract_fee)};

    CCoinControl coin_control;
    // Looked up by name, as "version" stands after "options". It must be set before the raw
    // transaction is built, which takes the version from here.
    coin_control.m_tx_version = self.ArgValue<unsigned int>(self.GetParamIndex("version"));
    // Built for its inputs, sequences, lock time and version. Its outputs are dropped again below.
    CMutableTransaction raw_tx{ConstructRawTransaction(options["inputs"], request.params[0], options["locktime"], rbf,
                                                       coin_control.m_tx_version)};
    // Coins are added automatically when the caller named no input. With one or more inputs given,
    // this starts out false.
    coin_control.m_add_inputs = raw_tx.vin.empty();
    if (HasOptionKey(options, "max_tx_weight")) coin_control.m_max_weight = options["max_tx_weight"].read_int<int>();
    MoveInputWeightsToOptions(options["inputs"], options);
    // The outputs travel as `recipients`, which also say who bears the fee, so the raw transaction
    // goes into funding without them.
    raw_tx.vout.clear();
    // The chosen coins stay held from the choice through the commit (the
    // hold lives in `funded`): another payment of the wallet that chooses
    // meanwhile, while this one is signed, takes others.
    const CreatedTransactionResult funded{FundTransaction(wallet, raw_tx, recipients, options, coin_control,
                                                          /*override_min_fee=*/false, /*hold_coins=*/true)};

    // A copy that the finishing step may change, since `funded` is const and has to stay alive for
    // its hold on the coins.
    CMutableTransaction tx{*funded.tx};
    // `funded` is destroyed only after this call has returned, so the hold covers signing and
    // commit, and it also ends if the call throws.
    return FinishFundedTransaction(pwallet, options, tx);
}

//! {example address: amount} for a help example.
UniValue ExampleOutputs(const std::string& amount)
{
    UniValue outputs{UniValue::JOBJ};
    UniValue value;
    // Setting the number as text keeps "0.3" exactly as written, with no detour through a floating
    // point value.
    value.assign_number_text(amount);
    outputs.append_pair(HELP_EXAMPLE_ADDRESSES[0], std::move(value));
    return outputs;
}

//! A shared funding key's help as a top-level argument.
RPCArg TopLevel(RPCArg arg)
{
    // `arg` is a copy, so the entry in the shared list keeps its flag for its second use among the
    // options.
    arg.m_opts.also_positional = false;
    return arg;
}

} // namespace

// The order of the arguments must match the positions Send reads: 0 for the outputs, 1 to 3 for
// the fee settings and 4 for the options.
RPCMethod send()
{
    // Used twice: the first two entries become top-level arguments, and the whole list is appended
    // to the options. Their order in the list therefore decides what positions 1 and 2 of the
    // command mean.
    const std::vector<RPCArg> funding{FundingOptionsDoc()};
    return RPCMethod{
        "send",
        "Send a transaction.\n",
        {
            {"outputs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
             "duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputsArgDoc(),
             RPCArgOptions{.skip_type_check = true}},
            TopLevel(funding[0]),
            TopLevel(funding[1]),
            FeeRateDoc(),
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
                     {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
                      "When false, returns a serialized transaction which will not be added to the wallet or "
                      "broadcast"},
                     {"change_address", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"},
                      "The zarnock address to receive the change"},
                     {"change_position", RPCArg::Type::NUM, RPCArg::DefaultText{"random"},
                      "The index of the change output"},
                     ChangeTypeDoc("change_address"),
                     FeeRateDoc(RPCArgOptions{.also_positional = true}),
                     NoLongerUsedDoc("include_watching"),
                     {"inputs",
                      RPCArg::Type::ARR,
                      RPCArg::Default{UniValue{UniValue::JARR}},
                      "Specify inputs instead of adding them automatically.",
                      {
                          {"",
                           RPCArg::Type::OBJ,
                           RPCArg::Presence::OMITTABLE,
                           "",
                           {
                               {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                               {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                               {"sequence", RPCArg::Type::NUM,
                                RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' "
                                                    "arguments"},
                                "The sequence number"},
                               InputWeightDoc(),
                           }},
                      }},
                     {"locktime", RPCArg::Type::NUM,
                      RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
                      "Raw locktime. Non-0 value also locktime-activates inputs"},
                     LockUnspentsDoc("lock_unspents"),
                     {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"},
                      "Always return a PSBT, implies add_to_wallet=false."},
                     SubtractFeeOutputsDoc("subtract_fee_from_outputs", "Outputs to subtract the fee from, specified as integer indices."),
                     MaxTxWeightDoc(),
                 },
                 funding),
             RPCArgOptions{.oneline_description = "options"}},
            {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
        },
        SendResultDoc(),
        RPCExamples{
            "\nSend 0.1 " + CURRENCY_UNIT +
            " with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            HelpExampleCommandLine("send", "'{\"" + HELP_EXAMPLE_ADDRESSES[0] + "\": 0.1}' 6 economical") +
            "Send 0.2 " + CURRENCY_UNIT + " with a fee rate of 1.1 " + CURRENCY_ATOM +
            "/vB using positional arguments\n" +
            HelpExampleCommandLine("send", "'{\"" + HELP_EXAMPLE_ADDRESSES[0] + "\": 0.2}' null \"unset\" 1.1") +
            "Send 0.2 " + CURRENCY_UNIT + " with a fee rate of 1 " + CURRENCY_ATOM +
            "/vB using the options argument\n" +
            HelpExampleCommandLine("send", "'{\"" + HELP_EXAMPLE_ADDRESSES[0] +
                                               "\": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'") +
            "Send 0.3 " + CURRENCY_UNIT + " with a fee rate of 25 " + CURRENCY_ATOM + "/vB using named arguments\n" +
            HelpExampleCommandLineNamed("send", {{"outputs", ExampleOutputs("0.3")}, {"fee_rate", 25}}) +
            "Create a transaction that should confirm the next block, with a specific input, and return result "
            "without adding to wallet or broadcasting to the network\n" +
            HelpExampleCommandLine("send", "'{\"" + HELP_EXAMPLE_ADDRESSES[0] +
                                               "\": 0.1}' 1 economical null '{\"add_to_wallet\": false, "
                                               "\"inputs\": [{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b56"
                                               "55e72f463568df1aadf0\", \"vout\":1}]}'")},
        Send,
    };
}

} // namespace wallet
