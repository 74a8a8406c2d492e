// sendall: spends every spendable coin of the wallet, or exactly the given
// ones, to recipients without change. Recipients with an amount get it; the
// rest after the fee is split equally among those without one.
#include <wallet/rpc/wallet.h>

#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/policy/feerate.h>
#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <common/texts/messages.h>
#include <common/texts/types.h>
#include <node/interfaces/chain.h>
#include <node/rpc/examples.h>
#include <node/rpc/rawtransaction_util.h>
#include <node/rpc/result_helpers.h>
#include <util/format/tinyformat.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/fees/fees.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/spend_args.h>
#include <wallet/rpc/util.h>
#include <wallet/spend/available.h>
#include <wallet/spend/spend.h>
#include <wallet/wallet/spends.h>
#include <wallet/wallet/wallet.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

namespace {

using Type = RPCResult::Type;

//! The weight cap of a version-3 transaction that spends an unconfirmed coin.
constexpr int32_t TRUC_CHILD_MAX_TX_WEIGHT{4000};

[[noreturn]] void Fail(RPCErrorCode code, const std::string& message) { throw BuildRPCErrorObject(code, message); }

std::string OutpointText(const COutPoint& outpoint)
{
    return tinyformat::FormatToString("%s:%d", outpoint.hash.HexText(), outpoint.n);
}

//! Checks the caller's inputs and returns their total value.
CAmount CheckGivenInputs(const CWallet& wallet, const CCoinControl& coin_control, const CMutableTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    SpendExpiryCache cache;
    CAmount total{0};
    for (const CTxIn& input : tx.vin) {
        const COutPoint& prevout{input.prevout};
        // A coin another payment of the wallet chose and is about to commit
        // is as good as spent: taking it too would make one of the two
        // payments fail at its commit, after its coin was promised.
        if (wallet.IsOutputSpent(prevout, &cache) || wallet.IsCoinHeldForPayment(prevout)) {
            Fail(RPC_INVALID_PARAMETER, "Input not available. UTXO (" + OutpointText(prevout) + ") was already spent.");
        }
        const CWalletTx* wtx{wallet.GetWalletTx(prevout.hash)};
        if (!wtx || prevout.n >= wtx->GetTx()->vout.size() || !wallet.IsMineTxOut(wtx->GetTx()->vout[prevout.n])) {
            // The txid is the caller's text, which may be a private key's 64
            // hex digits: unlike the other refusals, this one is not about a
            // transaction of the wallet.
            Fail(RPC_INVALID_PARAMETER,
                 tinyformat::FormatToString("Input not found. UTXO (%s:%d) is not part of wallet.",
                                            QuoteInput(prevout.hash.HexText(), InputQuotes::Bare),
                                            prevout.n));
        }
        if (wallet.IsTxExpired(prevout.hash)) {
            Fail(RPC_INVALID_PARAMETER, "Input not available. UTXO (" + OutpointText(prevout) + ") has expired.");
        }
        if (wallet.SpenderDependsOnExpiredOutput(*wtx, &cache)) {
            Fail(RPC_INVALID_PARAMETER,
                 "Input not available. UTXO (" + OutpointText(prevout) + ") depends on an expired input.");
        }
        // Never listed, as the change of a payment held back for the
        // user's later one: a payment from it could never go out.
        if (wallet.IsHeldBack(*wtx)) {
            Fail(RPC_INVALID_PARAMETER,
                 "Input not available. UTXO (" + OutpointText(prevout) + ") was already spent.");
        }
        if (wallet.TxConfirmationDepth(*wtx) == 0) {
            const uint32_t input_version{static_cast<uint32_t>(wtx->GetTx()->version)};
            if (input_version == 3 && coin_control.m_tx_version != 3) {
                Fail(RPC_INVALID_PARAMETER,
                     tinyformat::FormatToString("Can't spend unconfirmed version 3 pre-selected input with a version %d tx",
                                                coin_control.m_tx_version));
            }
            if (coin_control.m_tx_version == 3 && input_version != 3) {
                Fail(RPC_INVALID_PARAMETER,
                     tinyformat::FormatToString("Can't spend unconfirmed version %d pre-selected input with a version 3 tx",
                                                input_version));
            }
        }
        total += wtx->GetTx()->vout[prevout.n].nValue;
    }
    return total;
}

//! Appends every coin the coin finder offers as an input; their total value.
CAmount AddSpendableCoins(const CWallet& wallet, CCoinControl& coin_control, const CFeeRate& fee_rate,
                          CMutableTransaction& tx, bool replaceable, bool send_max) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    SpendableCoinFilter filter;
    filter.min_value = 0;
    filter.max_value = SPENDABLE_NO_LIMIT;
    filter.stop_at_total = SPENDABLE_NO_LIMIT;
    filter.max_coins = 0;
    filter.allow_immature_coinbase = false;
    filter.skip_locked_coins = true;
    filter.enforce_truc_rules = true;
    CAmount total{0};
    for (const COutput& coin : FindSpendableCoins(wallet, &coin_control, fee_rate, filter).Flatten()) {
        if (send_max && fee_rate.FeeForSize(coin.input_vsize) > coin.txout.nValue) continue;
        if (coin.depth == 0 && coin_control.m_tx_version == 3) coin_control.m_max_weight = TRUC_CHILD_MAX_TX_WEIGHT;
        tx.vin.emplace_back(coin.outpoint, CScript{},
                            replaceable ? MAX_REPLACEABLE_SEQUENCE : MAX_REPLACEABLE_SEQUENCE + 1);
        total += coin.txout.nValue;
    }
    return total;
}

/** Adds the inputs (unless given), checks fee, value and weight, and sets
 *  the amount of every recipient given without one. The caller holds the
 *  wallet lock. */
void Sweep(CWallet& wallet, CCoinControl& coin_control, const CFeeRate& fee_rate, CMutableTransaction& tx,
           const std::set<std::string>& without_amount, bool replaceable, bool send_max, bool inputs_given) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const CAmount total{inputs_given ? CheckGivenInputs(wallet, coin_control, tx)
                                     : AddSpendableCoins(wallet, coin_control, fee_rate, tx, replaceable, send_max)};

    std::vector<COutPoint> outpoints;
    for (const CTxIn& input : tx.vin)
        outpoints.push_back(input.prevout);
    const TxSizeEstimate size{EstimateSignedTxSize(CTransaction{tx}, wallet, /*coin_control=*/nullptr)};
    if (size.vsize == -1) {
        Fail(RPC_WALLET_ERROR,
             "Unable to determine the size of the transaction, the wallet contains unsolvable descriptors");
    }
    const CAmount fee{fee_rate.FeeForSize(static_cast<int32_t>(size.vsize))};
    const std::optional<CAmount> bump{wallet.chain().computeCombinedBumpFee(outpoints, fee_rate)};
    const CAmount effective{total - fee - bump.value_or(0)};

    if (fee > wallet.m_max_tx_fee) {
        Fail(RPC_WALLET_ERROR, TransactionErrorMessage(node::TransactionError::MaxFeeExceeded).untranslated);
    }
    if (effective <= 0) {
        Fail(RPC_WALLET_INSUFFICIENT_FUNDS,
             send_max ? "Total value of UTXO pool too low to pay for transaction, try using lower feerate."
                      : "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or "
                        "excluding uneconomic UTXOs with 'send_max' option.");
    }
    if (coin_control.m_max_weight && size.weight > *coin_control.m_max_weight) {
        Fail(RPC_WALLET_ERROR, "Transaction too large.");
    }
    CAmount claimed{0};
    for (const CTxOut& out : tx.vout)
        claimed += out.nValue;
    if (total < claimed) Fail(RPC_WALLET_INSUFFICIENT_FUNDS, "Assigned more value to outputs than available funds.");
    const CAmount remainder{effective - claimed};
    if (remainder < 0) Fail(RPC_WALLET_INSUFFICIENT_FUNDS, "Insufficient funds for fees after creating specified outputs.");

    const CAmount count{static_cast<CAmount>(without_amount.size())};
    const CAmount share{remainder / count};
    CAmount leftover{remainder % count};
    for (CTxOut& out : tx.vout) {
        CTxDestination dest;
        DestinationFromScript(out.scriptPubKey, dest);
        const std::string address{FormatDestination(dest)};
        if (without_amount.contains(address)) {
            // The first recipient without an amount also takes the indivisible rest.
            out.nValue = share + leftover;
            leftover = 0;
            if (IsDustOutput(out, wallet.chain().getDustRelayFeeRate())) {
                Fail(RPC_WALLET_INSUFFICIENT_FUNDS, "Dynamically assigned remainder results in dust output.");
            }
        } else if (IsDustOutput(out, wallet.chain().getDustRelayFeeRate())) {
            Fail(RPC_INVALID_PARAMETER, "Specified output amount to " + address + " is below dust threshold.");
        }
    }
}

//! The fee rate to sweep at; -8 when an explicit rate lies below it, -4 when
//! only a disabled fallback fee is left.
CFeeRate ResolveSweepFeeRate(CWallet& wallet, const CCoinControl& coin_control)
{
    const ResolvedFeeRate resolved{ResolveWalletFeeRate(wallet, coin_control)};
    if (coin_control.m_fee_rate && resolved.feerate > *coin_control.m_fee_rate) {
        std::string message{tinyformat::FormatToString("Fee rate (%s) is lower than the minimum fee rate setting (%s).",
                                                       coin_control.m_fee_rate->FormatText(FeeRateText::PER_VB),
                                                       resolved.feerate.FormatText(FeeRateText::PER_VB))};
        if (resolved.reason == FeeReason::RequiredMinimum) {
            message += tinyformat::FormatToString("\nConsider modifying -mintxfee (%s) or -minrelaytxfee (%s).",
                                                  wallet.m_min_tx_fee.FormatText(FeeRateText::PER_VB),
                                                  wallet.chain().getMinRelayFeeRate().FormatText(FeeRateText::PER_VB));
        }
        Fail(RPC_INVALID_PARAMETER, message);
    }
    if (resolved.reason == FeeReason::Fallback && !wallet.m_allow_fallback_fee) {
        Fail(RPC_WALLET_ERROR, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");
    }
    return resolved.feerate;
}

UniValue SendAll(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};
    wallet.WaitForChainSync();

    UniValue options{request.params[4].is_null() ? UniValue{UniValue::JOBJ} : request.params[4]};
    ReadFeeEstimateInstructions(request.params[1], request.params[2], request.params[3], options);
    RejectOutdatedOptions(options);

    UniValue recipients{UniValue::JARR};
    std::set<std::string> without_amount;
    for (const UniValue& recipient : request.params[0].as_array().element_values()) {
        if (recipient.is_string()) {
            UniValue pair{UniValue::JOBJ};
            pair.append_pair(recipient.get_str(), 0);
            recipients.append(std::move(pair));
            without_amount.insert(recipient.get_str());
        } else {
            recipients.append(recipient);
        }
    }
    if (without_amount.empty()) {
        Fail(RPC_INVALID_PARAMETER, "Must provide at least one address without a specified amount");
    }

    CCoinControl coin_control;
    SetFeeEstimateOptions(wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"],
                          /*override_min_fee=*/false);
    if (HasOptionKey(options, "minconf")) {
        coin_control.m_min_conf = options["minconf"].read_int<int>();
        if (coin_control.m_min_conf < 0) {
            Fail(RPC_INVALID_PARAMETER,
                 tinyformat::FormatToString("Invalid minconf (minconf cannot be negative): %d", coin_control.m_min_conf));
        }
    }
    if (HasOptionKey(options, "maxconf")) {
        coin_control.m_max_conf = options["maxconf"].read_int<int>();
        if (coin_control.m_max_conf < coin_control.m_min_conf) {
            Fail(RPC_INVALID_PARAMETER, tinyformat::FormatToString("maxconf can't be lower than minconf: %d < %d",
                                                                   coin_control.m_max_conf, coin_control.m_min_conf));
        }
    }
    if (HasOptionKey(options, "version")) coin_control.m_tx_version = options["version"].read_int<uint32_t>();
    coin_control.m_max_weight = coin_control.m_tx_version == 3 ? TRUC_MAX_TX_WEIGHT : int32_t{MAX_INPUT_WEIGHT};
    const bool replaceable{HasOptionKey(options, "replaceable") ? options["replaceable"].read_bool() : wallet.m_wallet_rbf};
    const CFeeRate fee_rate{ResolveSweepFeeRate(wallet, coin_control)};

    CMutableTransaction tx{ConstructRawTransaction(options["inputs"], recipients, options["locktime"], replaceable,
                                                   coin_control.m_tx_version)};

    // Held from the choice of coins through the commit, so that nothing else
    // spends or locks them in between.
    LockGuard lock{wallet.m_wallet_mutex};
    const bool send_max{HasOptionKey(options, "send_max") && options["send_max"].read_bool()};
    const bool inputs_given{HasOptionKey(options, "inputs")};
    if (inputs_given && HasOptionKey(options, "send_max")) {
        Fail(RPC_INVALID_PARAMETER, "Cannot combine send_max with specific inputs.");
    }
    if (inputs_given && (HasOptionKey(options, "minconf") || HasOptionKey(options, "maxconf"))) {
        Fail(RPC_INVALID_PARAMETER, "Cannot combine minconf or maxconf with specific inputs.");
    }
    Sweep(wallet, coin_control, fee_rate, tx, without_amount, replaceable, send_max, inputs_given);

    if (HasOptionKey(options, "lock_unspents") && options["lock_unspents"].read_bool()) {
        for (const CTxIn& input : tx.vin)
            wallet.AddLockedCoin(input.prevout, /*persist=*/false);
    }
    return FinishFundedTransaction(pwallet, options, tx);
}

} // namespace

RPCMethod sendall()
{
    const std::vector<RPCArg> funding{FundingOptionsDoc()};
    RPCArg conf_target{funding[0]};
    conf_target.m_opts.also_positional = false;
    RPCArg estimate_mode{funding[1]};
    estimate_mode.m_opts.also_positional = false;
    const std::string& a{HELP_EXAMPLE_ADDRESSES[0]};
    const std::string& b{HELP_EXAMPLE_ADDRESSES[1]};
    return RPCMethod{
        "sendall",
        "Spend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to one or more "
        "recipients.\n"
        "Unconfirmed inbound UTXOs and locked UTXOs will not be spent. Sendall will respect the avoid_reuse wallet "
        "flag.\n"
        "If your wallet contains many small inputs, either because it received tiny payments or as a result of "
        "accumulating change, consider using `send_max` to exclude inputs that are worth less than the fees needed "
        "to spend them.\n",
        {
            {"recipients",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The sendall destinations. Each address may only appear once.\n"
             "Optionally some recipients can be specified with an amount to perform payments, but at least one "
             "address must appear without a specified amount.\n",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                  "A zarnock address which receives an equal share of the unspecified amount."},
                 {"",
                  RPCArg::Type::OBJ_USER_KEYS,
                  RPCArg::Presence::OMITTABLE,
                  "",
                  {
                      {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                       "A key-value pair. The key (string) is the zarnock address, the value (float or string) is "
                       "the amount in " +
                           CURRENCY_UNIT},
                  }},
             }},
            conf_target,
            estimate_mode,
            FeeRateDoc(),
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             ConcatRPCArgs(
                 {
                     {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
                      "When false, returns the serialized transaction without broadcasting or adding it to the "
                      "wallet"},
                     FeeRateDoc(RPCArgOptions{.also_positional = true}),
                     NoLongerUsedDoc("include_watching"),
                     {"inputs",
                      RPCArg::Type::ARR,
                      RPCArg::Default{UniValue{UniValue::JARR}},
                      "Use exactly the specified inputs to build the transaction. Specifying inputs is "
                      "incompatible with the send_max, minconf, and maxconf options.",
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
                           }},
                      }},
                     {"locktime", RPCArg::Type::NUM,
                      RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
                      "Raw locktime. Non-0 value also locktime-activates inputs"},
                     LockUnspentsDoc("lock_unspents"),
                     {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"},
                      "Always return a PSBT, implies add_to_wallet=false."},
                     {"send_max", RPCArg::Type::BOOL, RPCArg::Default{false},
                      "When true, only use UTXOs that can pay for their own fees to maximize the output amount. "
                      "When 'false' (default), no UTXO is left behind. send_max is incompatible with providing "
                      "specific inputs."},
                     {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
                      "Require inputs with at least this many confirmations."},
                     {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                      "Require inputs with at most this many confirmations."},
                     {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
                 },
                 funding),
             RPCArgOptions{.oneline_description = "options"}},
        },
        SendResultDoc(),
        RPCExamples{
            "\nSpend all UTXOs from the wallet with a fee rate of 1\u00a0" + CURRENCY_ATOM +
            "/vB using named arguments\n" +
            HelpExampleCommandLine("-named sendall", "recipients='[\"" + a + "\"]' fee_rate=1\n") +
            "Spend all UTXOs with a fee rate of 1.1 " + CURRENCY_ATOM + "/vB using positional arguments\n" +
            HelpExampleCommandLine("sendall", "'[\"" + a + "\"]' null \"unset\" 1.1\n") +
            "Spend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 " + CURRENCY_ATOM +
            "/vB using the options argument\n" +
            HelpExampleCommandLine("sendall", "'[\"" + a + "\", \"" + b + "\"]' null \"unset\" null '{\"fee_rate\": 1.5}'\n") +
            "Leave dust UTXOs in wallet, spend only UTXOs with positive effective value with a fee rate of 10 " +
            CURRENCY_ATOM + "/vB using the options argument\n" +
            HelpExampleCommandLine("sendall",
                                   "'[\"" + a + "\"]' null \"unset\" null '{\"fee_rate\": 10, \"send_max\": true}'\n") +
            "Spend all UTXOs with a fee rate of 1.3 " + CURRENCY_ATOM +
            "/vB using named arguments and sending a 0.25 " + CURRENCY_UNIT + " to another recipient\n" +
            HelpExampleCommandLine("-named sendall",
                                   "recipients='[{\"" + b + "\": 0.25}, \"" + a + "\"]' fee_rate=1.3\n")},
        SendAll,
    };
}

} // namespace wallet
