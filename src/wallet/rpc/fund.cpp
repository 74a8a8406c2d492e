// The funding engine of fundrawtransaction, send and walletcreatefundedpsbt:
// the options object is checked against the funding keys, read into the
// caller's coin control (change, fees, depths, solving data, input weights,
// weight limit) and handed with the recipients to the wallet's funding
// routine.
#include <wallet/rpc/fund.h>

#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/descriptor.h>
#include <common/script/quoted_input.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <consensus/amount/amount.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <node/rpc/rawtransaction.h>
#include <node/rpc/result_helpers.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/names/shared_texts.h>
#include <util/strings/strencodings.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/spend_args.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend/fund.h>
#include <wallet/wallet/wallet.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

// Turns a transaction without outputs, a recipient list and an options object into a funded
// transaction. FundTransaction checks the keys, runs the readers over the options and calls the
// wallet's funding routine; the readers share one coin control that belongs to the caller. Their
// order matters, since later steps compare with values stored by earlier ones. The raw transaction
// command at the end turns its decoded outputs into recipients and goes through the same engine.
// Errors are thrown at the point they are found, so the coin control may then be partly filled.
[[noreturn]] void Fail(RPCErrorCode code, const std::string& message)
{
    throw BuildRPCErrorObject(code, message);
}

//! The funding keys and the kind each must have (null is accepted too).
const std::map<std::string, ExpectedValueType>& FundingOptionKinds()
{
    // Built once, on the first call, and shared by reference afterwards. The check that uses it is
    // strict, so a new option has to be entered here as well as in a reader. The two fee rates
    // name no kind; their values are left to the code that parses them.
    static const std::map<std::string, ExpectedValueType> kinds{
        {"add_inputs", UniValue::JBOOL},
        {"include_unsafe", UniValue::JBOOL},
        {"add_to_wallet", UniValue::JBOOL},
        {"changeAddress", UniValue::JSTR},
        {"change_address", UniValue::JSTR},
        {"changePosition", UniValue::JNUM},
        {"change_position", UniValue::JNUM},
        {"change_type", UniValue::JSTR},
        {"includeWatching", UniValue::JBOOL},
        {"include_watching", UniValue::JBOOL},
        {"inputs", UniValue::JARR},
        {"lockUnspents", UniValue::JBOOL},
        {"lock_unspents", UniValue::JBOOL},
        {"locktime", UniValue::JNUM},
        {"fee_rate", ExpectedValueType{}},
        {"feeRate", ExpectedValueType{}},
        {"psbt", UniValue::JBOOL},
        {"solving_data", UniValue::JOBJ},
        {"subtractFeeFromOutputs", UniValue::JARR},
        {"subtract_fee_from_outputs", UniValue::JARR},
        {"replaceable", UniValue::JBOOL},
        {"conf_target", UniValue::JNUM},
        {"estimate_mode", UniValue::JSTR},
        {"minconf", UniValue::JNUM},
        {"maxconf", UniValue::JNUM},
        {"input_weights", UniValue::JARR},
        {"max_tx_weight", UniValue::JNUM},
    };
    return kinds;
}

//! The value of the snake-case key when present, else of the camel-case one.
const UniValue& SnakeOrCamel(const UniValue& options, const std::string& snake, const std::string& camel)
{
    // When both spellings are given the snake-case value wins and the other is not looked at. The
    // result refers into the options object, which must outlive it.
    return HasOptionKey(options, snake) ? options[snake] : options[camel];
}

//! Options steps before the fee settings: change, lock-unspents, unsafe
//! inputs and the older per-kvB fee rate.
void ReadChangeAndFeeRateOptions(const UniValue& options, size_t recipient_count, CCoinControl& coin_control,
                                 std::optional<unsigned int>& change_position, bool& lock_unspents)
{
    // An absent key leaves the caller's own default in the coin control. Presence is what counts
    // here and below, so a key holding null still reaches the read.
    if (HasOptionKey(options, "add_inputs")) coin_control.m_add_inputs = options["add_inputs"].read_bool();

    // Remembered beyond this block because the change type check further down depends on it.
    const bool has_change_address{HasOptionKey(options, "changeAddress") || HasOptionKey(options, "change_address")};
    if (has_change_address) {
        const CTxDestination dest{
            ParseDestination(SnakeOrCamel(options, "change_address", "changeAddress").get_str())};
        // Text that is not an address comes out of the parser as an invalid destination, so this
        // test catches both garbage and unusable addresses.
        if (!IsValidDestination(dest)) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Change address must be a valid zarnock address");
        }
        coin_control.m_change_dest = dest;
    }

    if (HasOptionKey(options, "changePosition") || HasOptionKey(options, "change_position")) {
        const int position{SnakeOrCamel(options, "change_position", "changePosition").read_int<int>()};
        // A position equal to the recipient count is allowed, as change may go after the last
        // output: with 2 recipients 0, 1 and 2 pass and 3 fails. The sign is tested first, so the
        // cast only sees values it can keep.
        if (position < 0 || static_cast<size_t>(position) > recipient_count) {
            Fail(RPC_INVALID_PARAMETER, "changePosition out of bounds");
        }
        change_position = static_cast<unsigned int>(position);
    }

    if (HasOptionKey(options, "change_type")) {
        // An explicit address already settles what kind of output the change is, so a type beside
        // it could only agree or contradict.
        if (has_change_address) {
            Fail(RPC_INVALID_PARAMETER, "Cannot specify both change address and address type options");
        }
        const std::string& name{options["change_type"].get_str()};
        const std::optional<OutputType> type{OutputTypeFromName(name)};
        // The type is dereferenced on the next line, which relies on this throw for names that are
        // not known.
        if (!type) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Unknown change type " + QuoteWord(name));
        coin_control.m_change_output_type = *type;
    }

    if (HasOptionKey(options, "lockUnspents") || HasOptionKey(options, "lock_unspents")) {
        lock_unspents = SnakeOrCamel(options, "lock_unspents", "lockUnspents").read_bool();
    }

    if (HasOptionKey(options, "include_unsafe")) coin_control.m_include_unsafe = options["include_unsafe"].read_bool();

    // The per-kvB rate excludes each other way of choosing a fee. The conflicts are found by key
    // presence alone, before the amount is parsed, so a conflicting call reports the conflict even
    // if the rate itself is malformed.
    if (HasOptionKey(options, "feeRate")) {
        if (HasOptionKey(options, "fee_rate")) {
            Fail(RPC_INVALID_PARAMETER, "Cannot specify both fee_rate (" + CURRENCY_ATOM + "/vB) and feeRate (" +
                                            CURRENCY_UNIT + "/kvB)");
        }
        if (HasOptionKey(options, "conf_target")) {
            Fail(RPC_INVALID_PARAMETER,
                 "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in "
                 "blocks for automatic fee estimation, or an explicit fee rate.");
        }
        if (HasOptionKey(options, "estimate_mode")) {
            Fail(RPC_INVALID_PARAMETER, "Cannot specify both estimate_mode and feeRate");
        }
        // The amount is read with 8 decimals and taken as the fee for 1000 vbytes. A feeRate of
        // 0.0001 becomes 10000 of the smallest unit per 1000 vB, which is 10 per vB.
        coin_control.m_fee_rate = CFeeRate{ParseRPCAmount(options["feeRate"], 8), 1000};
        // Set for every feeRate, whatever override_min_fee the caller passed; this function does
        // not receive that argument.
        coin_control.m_fee_rate_forced = true;
    }
}

//! Options steps from replaceability to the fee settings.
void ReadDepthAndFeeOptions(const CWallet& wallet, const UniValue& options, CCoinControl& coin_control,
                            bool override_min_fee)
{
    if (HasOptionKey(options, "replaceable")) coin_control.m_replaceable = options["replaceable"].read_bool();

    if (HasOptionKey(options, "minconf")) {
        coin_control.m_min_conf = options["minconf"].read_int<int>();
        // Zero is accepted, and only values below it are refused.
        if (coin_control.m_min_conf < 0) Fail(RPC_INVALID_PARAMETER, "Negative minconf");
    }
    if (HasOptionKey(options, "maxconf")) {
        coin_control.m_max_conf = options["maxconf"].read_int<int>();
        // Needs the minimum to be stored already, so minconf is read first. With minconf 6, a
        // maxconf of 3 fails with "3 < 6" while 6 passes. Without a minconf option the comparison
        // uses the value the coin control came with.
        if (coin_control.m_max_conf < coin_control.m_min_conf) {
            Fail(RPC_INVALID_PARAMETER, tinyformat::FormatToString("maxconf can't be lower than minconf: %d < %d",
                                                                   coin_control.m_max_conf,
                                                                   coin_control.m_min_conf));
        }
    }

    // Called even when none of the three keys is given. After a feeRate they are all absent,
    // because the earlier reader refuses such combinations, so this step must stay behind it.
    SetFeeEstimateOptions(wallet, coin_control, options["conf_target"], options["estimate_mode"],
                          options["fee_rate"], override_min_fee);
}

//! Keys, scripts and descriptors for inputs the wallet cannot solve; an
//! entry already in the provider keeps its value.
void ReadSolvingData(const UniValue& solving_data, FlatSigningProvider& provider)
{
    if (HasOptionKey(solving_data, "pubkeys")) {
        for (const UniValue& entry : solving_data["pubkeys"].as_array().element_values()) {
            const CPubKey pubkey{ParsePubKeyHex(entry.get_str())};
            // Stored under the hash of the key, which is how a script that holds only the hash can
            // be matched to it.
            provider.pubkeys.emplace(pubkey.ComputeKeyID(), pubkey);
            // A listed key also makes its native segwit output solvable.
            const CScript script{ScriptForDestination(WitnessV0KeyHash{pubkey})};
            provider.scripts.emplace(ScriptIdFromScript(script), script);
        }
    }
    if (HasOptionKey(solving_data, "scripts")) {
        for (const UniValue& entry : solving_data["scripts"].as_array().element_values()) {
            const std::string& text{entry.get_str()};
            // The check has to come first, because the next line dereferences the parse result
            // without testing it.
            if (!IsHexString(text)) Fail(RPC_INVALID_ADDRESS_OR_KEY, QuoteInput(text) + " is not hex");
            const std::vector<unsigned char> bytes{*ParseHexOptional(text)};
            const CScript script{bytes.begin(), bytes.end()};
            provider.scripts.emplace(ScriptIdFromScript(script), script);
        }
    }
    if (HasOptionKey(solving_data, "descriptors")) {
        for (const UniValue& entry : solving_data["descriptors"].as_array().element_values()) {
            const std::string& text{entry.get_str()};
            // Each descriptor text starts with an empty provider, so what one entry yields cannot
            // influence how the next is parsed.
            FlatSigningProvider parsed;
            std::string error;
            // A text without a checksum is refused. One text can yield several descriptors, and an
            // empty list is the sign of failure, with the reason in the error string.
            const auto descriptors{ParseDescriptorString(text, parsed, error, /*require_checksum=*/true)};
            if (descriptors.empty()) {
                // The text may hold private keys: it is named, not quoted,
                // unless it is too short to hold a piece of one.
                Fail(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Unable to parse descriptor %s: %s",
                                                                       QuoteInput(text), error));
            }
            FlatSigningProvider expanded;
            for (const auto& descriptor : descriptors) {
                std::vector<CScript> scripts;
                // Only position 0 is expanded, so a ranged descriptor contributes the scripts and
                // keys of its first index here. The list of output scripts is dropped; what
                // matters is the data collected in the second provider.
                descriptor->Expand(0, parsed, scripts, expanded);
            }
            // Merged after the loop, since every expansion reads the parsed provider while it
            // fills the other one. Both parts then go to the caller's provider together.
            parsed.Merge(std::move(expanded));
            provider.Merge(std::move(parsed));
        }
    }
}

//! The caller's input weights, each recorded for its outpoint (which thereby
//! becomes a preset input).
void ReadInputWeights(const UniValue& input_weights, CCoinControl& coin_control)
{
    for (const UniValue& entry : input_weights.as_array().element_values()) {
        const Txid txid{Txid::FromUint256(ParseHashField(entry, "txid"))};
        const UniValue& vout_value{entry.lookup_key("vout")};
        // Kind and sign are tested separately, so a missing or non-numeric index and a negative
        // one get their own messages.
        if (!vout_value.is_number()) Fail(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        const int vout{vout_value.read_int<int>()};
        if (vout < 0) Fail(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        const UniValue& weight_value{entry.lookup_key("weight")};
        if (!weight_value.is_number()) Fail(RPC_INVALID_PARAMETER, "Invalid parameter, missing weight key");
        const int64_t weight{weight_value.read_int<int64_t>()};
        // Both bounds are inclusive: 165 and 400000 pass, 164 and 400001 are refused. The weight
        // is read as 64 bits, so a value too large for an int still gets the proper range message.
        if (weight < MIN_INPUT_WEIGHT) {
            Fail(RPC_INVALID_PARAMETER,
                 "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty "
                 "scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
        }
        if (weight > MAX_INPUT_WEIGHT) {
            Fail(RPC_INVALID_PARAMETER,
                 tinyformat::FormatToString(
                     "Invalid parameter, weight cannot be greater than the maximum standard tx weight of %d",
                     MAX_INPUT_WEIGHT));
        }
        // The cast keeps the index as it is, negative ones having been refused above. Repeated
        // outpoints are not rejected here; each entry is recorded in list order.
        coin_control.SetPresetWeight(COutPoint{txid, static_cast<uint32_t>(vout)}, weight);
    }
}

} // namespace

bool HasOptionKey(const UniValue& options, const std::string& key)
{
    // The lookup wants somewhere to put the position, which is of no use here; only whether the
    // key was found is returned.
    size_t index{0};
    return options.find_key_index(key, index);
}

// The transaction passed in is not modified, but the coin control stays changed after the call, so
// a caller that reuses it for a second call starts from the first call's settings.
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee, bool hold_coins)
{
    // Outputs must arrive as recipients, which also carry the subtract-fee choice. Any left in the
    // transaction would be a second, competing list, so that counts as a mistake of the calling
    // code.
    CHECK_NONFATAL(tx.vout.empty());
    // Without the wallet lock: every block the node had when the request
    // arrived reaches the wallet before its coins are chosen.
    wallet.WaitForChainSync();

    // Stays empty unless a position is given, which leaves the place of the change output to the
    // wallet.
    std::optional<unsigned int> change_position;
    bool lock_unspents{false};
    // With null options the fee and depth settings stay exactly as the caller prepared them. The
    // lookups after this block need no such guard, since a value that is no object holds no keys.
    if (!options.is_null()) {
        CheckObjectFieldTypes(options, FundingOptionKinds(), /*allow_null=*/true, /*strict=*/true);
        ReadChangeAndFeeRateOptions(options, recipients.size(), coin_control, change_position, lock_unspents);
        ReadDepthAndFeeOptions(wallet, options, coin_control, override_min_fee);
    }

    if (HasOptionKey(options, "solving_data")) ReadSolvingData(options["solving_data"].as_object(), coin_control.m_solving_data);
    if (HasOptionKey(options, "input_weights")) ReadInputWeights(options["input_weights"], coin_control);
    if (HasOptionKey(options, "max_tx_weight")) coin_control.m_max_weight = options["max_tx_weight"].read_int<int>();

    // Version 3 transactions have a lower ceiling, which can only tighten the caller's limit. No
    // limit or 100000 becomes 40000, while 30000 stays. It must run after max_tx_weight is read,
    // or the option would overwrite the cap.
    if (tx.version == 3 && (!coin_control.m_max_weight || *coin_control.m_max_weight > TRUC_MAX_TX_WEIGHT)) {
        coin_control.m_max_weight = TRUC_MAX_TX_WEIGHT;
    }

    // Tested after the options, so a call with both a bad option and no outputs reports the
    // option.
    if (recipients.empty()) Fail(RPC_INVALID_PARAMETER, "TX must have at least one output");

    auto funded{FundPresetTransaction(wallet, tx, recipients, change_position, lock_unspents, coin_control,
                                      hold_coins)};
    if (!funded) Fail(RPC_WALLET_ERROR, ResultErrorMessage(funded).untranslated);
    // Moved out of the wrapper instead of copied, so that a hold on the chosen inputs passes on to
    // the caller with the result.
    return std::move(*funded);
}

void MoveInputWeightsToOptions(const UniValue& inputs, UniValue& options)
{
    // Without this refusal, the member set at the end would replace a list the caller had written.
    if (HasOptionKey(options, "input_weights")) {
        Fail(RPC_INVALID_PARAMETER, "Input weights should be specified in inputs rather than in options.");
    }
    // No inputs leaves the options without the key. Inputs of which none has a weight still add an
    // empty array, which ReadInputWeights walks without effect.
    if (inputs.empty()) return;
    UniValue weights{UniValue::JARR};
    for (const UniValue& input : inputs.element_values()) {
        // The whole element is copied, because its txid and vout are needed to know which input
        // the weight is for. Of three inputs with only the second weighted, one is copied. A null
        // weight counts as present and is refused later as missing.
        if (HasOptionKey(input, "weight")) weights.append(input);
    }
    options.set_member("input_weights", std::move(weights));
}

namespace {

// Splits the decoded transaction in two: its outputs become recipients and its inputs, version and
// lock time stay in the transaction that is funded.
UniValue FundRawTransaction(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};

    // iswitness absent: both encodings are tried; otherwise only the one named.
    const UniValue& iswitness{request.params[2]};
    const bool try_witness{iswitness.is_null() || iswitness.read_bool()};
    const bool try_no_witness{iswitness.is_null() || !iswitness.read_bool()};
    CMutableTransaction tx;
    // The flag for the encoding without witness comes before the one with it. Both are plain
    // booleans, so swapping them would compile and quietly try the wrong form.
    if (!TransactionFromHex(tx, request.params[0].get_str(), try_no_witness, try_witness)) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
    }
    const UniValue options{request.params[1]};

    // Every output is kept as it is: a script without an address form
    // travels inside the empty destination.
    std::vector<std::pair<CTxDestination, CAmount>> outputs;
    // The order of the outputs is kept, as the subtract-fee positions below count along this same
    // list.
    for (const CTxOut& out : tx.vout) {
        CTxDestination dest;
        DestinationFromScript(out.scriptPubKey, dest);
        outputs.emplace_back(std::move(dest), out.nValue);
    }
    // Positions only: a text instruction can name nothing but the placeholder.
    const std::vector<std::string> placeholders(tx.vout.size(), "dummy");
    // Read before FundTransaction checks the options, so a bad list is reported from here first.
    // There is one placeholder per output, which ties the valid positions to the number of
    // outputs.
    const std::set<int> subtract_fee{ParseSubtractFeeOutputs(options["subtractFeeFromOutputs"], placeholders)};
    const std::vector<CRecipient> recipients{MakeRecipients(outputs, subtract_fee)};

    CCoinControl coin_control;
    // Set before the call so that it acts as a default: an explicit add_inputs in the options
    // replaces it.
    coin_control.m_add_inputs = true;
    // The outputs now live in the recipients, and FundTransaction insists on a transaction without
    // any. Clearing must wait until the loop and the placeholder count have used them.
    tx.vout.clear();
    const CreatedTransactionResult funded{
        FundTransaction(*pwallet, tx, recipients, options, coin_control, /*override_min_fee=*/true)};

    UniValue result{UniValue::JOBJ};
    result.append_pair("hex", TransactionToHex(*funded.tx));
    result.append_pair("fee", AmountToUniValue(funded.fee));
    // The test is for presence, not for a non-zero value, because 0 is a valid position. The cast
    // gives both branches the same signed type, so -1 stays -1.
    result.append_pair("changepos", funded.change_index ? static_cast<int>(*funded.change_index) : -1);
    return result;
}

} // namespace

RPCMethod fundrawtransaction()
{
    using Type = RPCResult::Type;
    // The handler reads its parameters by position, so hexstring, options and iswitness must stay
    // in this order. An option documented here also needs its entry in FundingOptionKinds, or the
    // strict check refuses it; the four shared keys are appended last.
    return RPCMethod{
        "fundrawtransaction",
        "If the transaction has no inputs, they will be automatically selected to meet its out value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/outputs have "
        "been added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        "or signrawtransactionwithwallet for that.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importdescriptors (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the listunspent output.\n"
        "Note that if specifying an exact fee rate, the resulting transaction may have a higher fee rate\n"
        "if the transaction has unconfirmed inputs. This is because the wallet will attempt to make the\n"
        "entire package have the given fee rate, not the resulting transaction.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of the raw transaction"},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             ConcatRPCArgs(
                 {
                     {"add_inputs", RPCArg::Type::BOOL, RPCArg::Default{true},
                      "For a transaction with existing inputs, automatically include more if they are not "
                      "enough."},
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
                     SubtractFeeOutputsDoc("subtractFeeFromOutputs", "The integers."),
                     {"input_weights",
                      RPCArg::Type::ARR,
                      RPCArg::Presence::OMITTABLE,
                      "Inputs and their corresponding weights",
                      {
                          {"",
                           RPCArg::Type::OBJ,
                           RPCArg::Presence::OMITTABLE,
                           "",
                           {
                               {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                               {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output index"},
                               {"weight", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                                "The maximum weight for this input, including the weight of the outpoint and "
                                "sequence number. Note that serialized signature sizes are not guaranteed to be "
                                "consistent, so the maximum DER signatures size of 73 bytes should be used when "
                                "considering ECDSA signatures.Remember to convert serialized sizes to weight "
                                "units when necessary."},
                           }},
                      }},
                     MaxTxWeightDoc(),
                 },
                 FundingOptionsDoc()),
             RPCArgOptions{.oneline_description = "options"}},
            IsWitnessArg(),
        },
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {
                      {Type::STR_HEX, "hex", "The resulting raw transaction (hex-encoded string)"},
                      {Type::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT + " the resulting transaction pays"},
                      {Type::NUM, "changepos", "The position of the added change output, or -1"},
                  }},
        RPCExamples{"\nCreate a transaction with no inputs\n" +
                    HelpExampleCommandLine("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
                    "\nAdd sufficient unsigned inputs to meet the output value\n" +
                    HelpExampleCommandLine("fundrawtransaction", "\"rawtransactionhex\"") +
                    "\nSign the transaction\n" +
                    HelpExampleCommandLine("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
                    "\nSend the transaction\n" +
                    HelpExampleCommandLine("sendrawtransaction", "\"signedtransactionhex\"")},
        FundRawTransaction,
    };
}

} // namespace wallet
