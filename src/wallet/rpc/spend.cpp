// The classic sending commands, sendtoaddress and sendmany, and the road they
// share to a signed, committed transaction.
#include <wallet/rpc/wallet.h>

#include <common/keys/key_io.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/texts/messages.h>
#include <node/rpc/examples.h>
#include <node/rpc/rawtransaction_util.h>
#include <util/names/shared_texts.h>
#include <util/random/random.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/spend_args.h>
#include <wallet/rpc/util.h>
#include <wallet/spend/create.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! A uniform permutation (Fisher-Yates) drawn from `rng`.
void ShuffleRecipients(std::vector<CRecipient>& recipients, FastRandomContext& rng)
{
    // Slot i - 1 is filled from the first i entries and then left alone. With three recipients,
    // slot 2 takes one of 0 to 2, then slot 1 takes one of 0 and 1, and slot 0 keeps the rest.
    // Lists of zero or one entry skip the loop.
    for (size_t i = recipients.size(); i > 1; --i) {
        std::swap(recipients[i - 1], recipients[rng.UniformBelow(i)]);
    }
}

//! A present, non-empty text argument; nothing otherwise, so that an empty
//! comment is never stored.
std::optional<std::string> OptionalText(const UniValue& value)
{
    // The null test must come first, because get_str() expects a string and an omitted argument is
    // null.
    if (value.is_null() || value.get_str().empty()) return std::nullopt;
    return value.get_str();
}

// An omitted argument reads as false, matching the default given in the help.
bool ReadVerbose(const UniValue& value) { return !value.is_null() && value.read_bool(); }

const std::string FEE_MODE_DEFAULT_NOTE{
    "economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used"};

// This builder and the four after it are shared by sendtoaddress and sendmany, so both describe
// these arguments in the same words. The position of each argument is set by the command's own
// list, and the handlers read by that position.
RPCArg ReplaceableArg()
{
    return {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
            "Signal that this transaction can be replaced by a transaction (VIP 125)"};
}
RPCArg ConfTargetArg()
{
    return {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
            "Confirmation target in blocks"};
}
RPCArg EstimateModeArg()
{
    // The default "unset" is the one word SetFeeEstimateOptions accepts next to a fee_rate, so a
    // positional caller can fill this slot and still give a rate, as one sendtoaddress example
    // does.
    return {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
            "The fee estimate mode, must be one of (case insensitive):\n" +
                DescribeFeeEstimateModes(FEE_MODE_DEFAULT_NOTE)};
}
RPCArg FeeRateArg()
{
    // The rate is given per virtual byte, with up to three decimals; SetFeeEstimateOptions turns
    // it into a rate per 1000.
    return {"fee_rate", RPCArg::Type::AMOUNT,
            RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
            "Specify a fee rate in " + CURRENCY_ATOM + "/vB."};
}
RPCArg VerboseArg()
{
    return {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
            "If true, return extra information about the transaction."};
}

//! The two result forms; `txid_text` describes the transaction id.
RPCResults SendResults(const std::string& txid_text)
{
    // These forms mirror the two returns at the end of SendToRecipients, a bare id string or an
    // object with txid and fee_reason. A field added in one place has to be added in the other.
    return {
        RPCResult{"if verbose is not set or set to false", RPCResult::Type::STR_HEX, "txid", txid_text},
        RPCResult{
            "if verbose is set to true",
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR_HEX, "txid", txid_text},
                {RPCResult::Type::STR, "fee_reason",
                 "The reason the wallet selected this fee rate (e.g. fee rate estimator, mempool minimum, "
                 "fallback, or minimum required)."},
            }},
    };
}

} // namespace

// Both commands end here after turning their arguments into recipients and coin control. The
// refusals come first, then the shuffle, the build and the commit, so a refused call has neither
// reordered the recipients nor reserved an address. The recipients are taken by reference and
// reordered in place, so the caller must not rely on their order afterwards.
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control,
                          std::vector<CRecipient>& recipients, std::optional<std::string> comment,
                          std::optional<std::string> comment_to, bool verbose)
{
    // sendmany has no lock check of its own, so this is the one that stops it on a locked wallet.
    // For sendtoaddress it repeats a check already passed under the same lock.
    RequireUnlockedWallet(wallet);
    // A signer wallet gets its own message even when it also has no private
    // keys: the road for it is another command.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error: sendtoaddress and sendmany are not supported for "
                                                    "wallets with external signers; use send instead");
    }
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");
    }
    // The outputs' order must not tell which payment came first in the call.
    FastRandomContext rng;
    // Shuffling after the recipients are built is harmless to fee subtraction, because
    // MakeRecipients has stored that choice inside each recipient. Positions from the call no
    // longer apply once this has run.
    ShuffleRecipients(recipients, rng);

    // The change addresses the build reserves and the payment's records
    // reach the file in one synced transaction, committed before the node
    // sees the payment: a kill before then stores neither, and nothing
    // left the wallet. A failed commit leaves neither in memory.
    GroupedWalletWrites writes{wallet};
    // The build takes place while the write group is open, so what it reserves joins the same
    // group as the commit below. Keep the group declared ahead of this call.
    auto created{CreateWalletTransaction(wallet, recipients, std::nullopt, coin_control, /*sign=*/true)};
    if (!created) {
        // A failed build is reported under the insufficient funds code whatever its cause; the
        // text tells the causes apart. The untranslated message is used, so RPC callers get the
        // same wording in each language setting.
        throw BuildRPCErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS,
                                  util::ResultErrorMessage(created).untranslated);
    }
    // A reference into the result, valid because that result lives to the end of the function.
    const CTransactionRef& tx{created->tx};
    // The two texts are moved and must not be read afterwards. Passing the address of the write
    // group makes the payment's records part of it, next to the change address the build reserved.
    wallet.CommitTransaction(tx, std::nullopt, std::move(comment), std::move(comment_to), {}, {},
                             /*write_with=*/nullptr, &writes);

    // Taken only after the commit has returned, so an id handed to the caller belongs to a
    // committed payment.
    const std::string txid{tx->GetHash().HexText()};
    if (!verbose) return txid;
    UniValue result{UniValue::JOBJ};
    result.append_pair("txid", txid);
    // The reason comes from the build result, so it describes the rate chosen for this very
    // transaction.
    result.append_pair("fee_reason", FeeSourceDescription(created->fee_reason));
    return result;
}

// Turns one address and amount into the same recipient list that sendmany builds, then lets
// SendToRecipients finish. The argument order is part of the interface: avoid_reuse sits at index
// 8, which puts fee_rate at 9 and verbose at 10, one place later than in sendmany.
RPCMethod sendtoaddress()
{
    const std::string& address{HELP_EXAMPLE_ADDRESSES[0]};
    const std::string quoted{"\"" + address + "\""};
    return RPCMethod{
        "sendtoaddress",
        "Send an amount to a given address." + PASSPHRASE_REQUIRED_HELP,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The zarnock address to send to."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
             "The amount in " + CURRENCY_UNIT + " to send. eg 0.1"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "A comment used to store what the transaction is for.\nThis is not part of the transaction, "
             "just "
             "kept in your wallet."},
            {"comment_to", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "A comment to store the name of the person or organization\nto which you're sending the "
             "transaction. This is not part of the \ntransaction, just kept in your wallet."},
            {"subtractfeefromamount", RPCArg::Type::BOOL, RPCArg::Default{false},
             "The fee will be deducted from the amount being sent.\nThe recipient will receive less zarnocks "
             "than you enter in the amount field."},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty addresses; "
             "addresses "
             "are considered\ndirty if they have previously been used in a transaction. If true, this also "
             "activates avoidpartialspends, grouping outputs by their addresses."},
            FeeRateArg(),
            VerboseArg(),
        },
        SendResults("The transaction id."),
        RPCExamples{
            "\nSend 0.1 " + CURRENCY_UNIT + "\n" + HelpExampleCommandLine("sendtoaddress", quoted + " 0.1") +
            "\nSend 0.1 " + CURRENCY_UNIT +
            " with a confirmation target of 6 blocks in economical fee estimate mode using positional "
            "arguments\n" +
            HelpExampleCommandLine("sendtoaddress",
                                   quoted + " 0.1 \"donation\" \"the river trust\" false true 6 economical") +
            "\nSend 0.1 " + CURRENCY_UNIT + " with a fee rate of 1.1 " + CURRENCY_ATOM +
            "/vB, subtract fee from amount, VIP125-replaceable, using positional arguments\n" +
            HelpExampleCommandLine("sendtoaddress", quoted +
                                                        " 0.1 \"drinks\" \"room77\" true true null \"unset\" "
                                                        "null 1.1") +
            "\nSend 0.2 " + CURRENCY_UNIT +
            " with a confirmation target of 6 blocks in economical fee estimate mode using named "
            "arguments\n" +
            HelpExampleCommandLineNamed("sendtoaddress", {{"address", address},
                                                          {"amount", 0.2},
                                                          {"conf_target", 6},
                                                          {"estimate_mode", "economical"}}) +
            "\nSend 0.5 " + CURRENCY_UNIT + " with a fee rate of 25 " + CURRENCY_ATOM +
            "/vB using named arguments\n" +
            HelpExampleCommandLineNamed("sendtoaddress",
                                        {{"address", address}, {"amount", 0.5}, {"fee_rate", 25}}) +
            HelpExampleCommandLineNamed("sendtoaddress", {{"address", address},
                                                          {"amount", 0.5},
                                                          {"fee_rate", 25},
                                                          {"subtractfeefromamount", false},
                                                          {"replaceable", true},
                                                          {"avoid_reuse", true},
                                                          {"comment", "2 pizzas"},
                                                          {"comment_to", "jeremy"},
                                                          {"verbose", true}})},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The wallet is kept alive by this pointer while the call waits for the chain and then
            // holds the lock.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Every block the node had when the request came must count.
            wallet->WaitForChainSync();
            // Taken after the wait and held until the payment is committed, as SendToRecipients
            // requires. Nothing can relock the wallet or use its coins between the checks and the
            // commit.
            LockGuard lock{wallet->m_wallet_mutex};

            std::optional<std::string> comment{OptionalText(request.params[2])};
            std::optional<std::string> comment_to{OptionalText(request.params[3])};

            CCoinControl coin_control;
            // An omitted argument leaves the field as constructed, which the help calls the wallet
            // default. It must be set before the fee options are read, since an explicit fee_rate
            // fills the field in when the caller made no choice.
            if (!request.params[5].is_null()) coin_control.m_replaceable = request.params[5].read_bool();
            coin_control.m_skip_reused = ReadAvoidReuseParam(*wallet, request.params[8]);
            // Coins of a reused address go together or not at all.
            if (coin_control.m_skip_reused) coin_control.m_no_partial_spends = true;
            // The false argument keeps m_fee_rate_forced as it was, so an explicit rate given here
            // is not marked as forced.
            SetFeeEstimateOptions(*wallet, coin_control, request.params[6], request.params[7],
                                  request.params[9],
                                  /*override_min_fee=*/false);
            // Comes before the address and amount are parsed, so a locked wallet is reported ahead
            // of a bad address, but after any error in the fee options.
            RequireUnlockedWallet(*wallet);

            // A single pair in an object, such as {"address": 0.1}, lets the payment go through
            // the same ParseRawOutputs as sendmany.
            UniValue outputs{UniValue::JOBJ};
            outputs.append_pair(request.params[0].get_str(), request.params[1]);
            std::set<int> positions;
            // There is one output, so its position is 0 and the set holds either that or nothing.
            // With 0 in it the fee comes out of the amount sent; with an empty set the sender pays
            // it on top.
            if (!request.params[4].is_null() && request.params[4].read_bool()) positions.insert(0);
            std::vector<CRecipient> recipients{MakeRecipients(ParseRawOutputs(outputs), positions)};

            return SendToRecipients(*wallet, coin_control, recipients, std::move(comment),
                                    std::move(comment_to), ReadVerbose(request.params[10]));
        }};
}

// Pays all the listed addresses in one transaction. Unlike sendtoaddress it has no avoid_reuse
// argument and leaves those coin control fields as constructed.
RPCMethod sendmany()
{
    // The same object is written twice for the help. This one goes inside a double-quoted shell
    // argument, so its quotes carry a backslash; the next one is placed directly in a JSON body
    // and has plain quotes.
    const std::string amounts{"{\\\"" + HELP_EXAMPLE_ADDRESSES[0] + "\\\":0.01,\\\"" +
                              HELP_EXAMPLE_ADDRESSES[1] + "\\\":0.02}"};
    const std::string amounts_json{"{\"" + HELP_EXAMPLE_ADDRESSES[0] + "\":0.01,\"" +
                                   HELP_EXAMPLE_ADDRESSES[1] + "\":0.02}"};
    return RPCMethod{
        "sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers." +
            PASSPHRASE_REQUIRED_HELP,
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Default{"\"\""},
             "Must be set to \"\" for backwards compatibility.",
             RPCArgOptions{.oneline_description = "\"\""}},
            {"amounts",
             RPCArg::Type::OBJ_USER_KEYS,
             RPCArg::Presence::REQUIRED,
             "The addresses and amounts",
             {
                 {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                  "The zarnock address is the key, the numeric amount (can be string) in " + CURRENCY_UNIT +
                      " is the value"},
             }},
            {"minconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, "Ignored dummy value"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "A comment"},
            {"subtractfeefrom",
             RPCArg::Type::ARR,
             RPCArg::Presence::OMITTABLE,
             "The addresses.\nThe fee will be equally deducted from the amount of each selected "
             "address.\nThose "
             "recipients will receive less zarnocks than you enter in their corresponding amount field.\nIf "
             "no "
             "addresses are specified here, the sender pays the fee.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                  "Subtract fee from this address"},
             }},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            VerboseArg(),
        },
        SendResults(
            "The transaction id for the send. Only 1 transaction is created regardless of\nthe number of "
            "addresses."),
        RPCExamples{"\nSend two amounts to two different addresses:\n" +
                    HelpExampleCommandLine("sendmany", "\"\" \"" + amounts + "\"") +
                    "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
                    HelpExampleCommandLine("sendmany", "\"\" \"" + amounts + "\" 6 \"testing\"") +
                    "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
                    HelpExampleCommandLine("sendmany", "\"\" \"" + amounts + "\" 1 \"\" \"[\\\"" +
                                                           HELP_EXAMPLE_ADDRESSES[0] + "\\\",\\\"" +
                                                           HELP_EXAMPLE_ADDRESSES[1] + "\\\"]\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("sendmany", "\"\", " + amounts_json + ", 6, \"testing\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // As in sendtoaddress, the wait comes before the lock is taken, and the coins are
            // chosen from a wallet that has caught up with the node.
            wallet->WaitForChainSync();
            LockGuard lock{wallet->m_wallet_mutex};

            // Null and the empty string both pass. Other text is refused, so a caller who puts an
            // address in the first place gets an error and not a payment.
            if (!request.params[0].is_null() && !request.params[0].get_str().empty()) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Dummy value must be set to \"\"");
            }
            // Kept as an object because both its member names and its values are needed below: the
            // names to resolve the fee choices, the pairs to make the outputs. The minconf
            // argument at index 2 is never read.
            const UniValue amounts{request.params[1].as_object()};
            std::optional<std::string> comment{OptionalText(request.params[3])};

            CCoinControl coin_control;
            // Set ahead of the fee options for the same reason as in sendtoaddress: an explicit
            // fee_rate acts on a choice left open.
            if (!request.params[5].is_null()) coin_control.m_replaceable = request.params[5].read_bool();
            SetFeeEstimateOptions(*wallet, coin_control, request.params[6], request.params[7],
                                  request.params[8],
                                  /*override_min_fee=*/false);

            // Names are turned into positions in the member order of the amounts. For {"A": 0.01,
            // "B": 0.02} and ["B"] the set is {1}, and MakeRecipients marks the second recipient.
            // This needs ParseRawOutputs to keep the same order. A number in the list is taken as
            // a position directly.
            const std::set<int> positions{ParseSubtractFeeOutputs(request.params[4], amounts.member_names())};
            std::vector<CRecipient> recipients{MakeRecipients(ParseRawOutputs(amounts), positions)};

            // There is no comment_to argument, hence the empty optional. The locked-wallet check
            // happens inside this call, so errors in the arguments are reported before it.
            return SendToRecipients(*wallet, coin_control, recipients, std::move(comment), std::nullopt,
                                    ReadVerbose(request.params[9]));
        }};
}

} // namespace wallet
