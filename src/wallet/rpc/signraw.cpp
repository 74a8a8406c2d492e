// signrawtransactionwithwallet: the wallet's keys sign what they can of a
// raw transaction, over the coins the node knows and those the caller
// describes. Nothing is stored or broadcast.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/textforms/core_io.h>
#include <node/interfaces/chain.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <node/rpc/rawtransaction.h>
#include <node/rpc/rawtransaction_util.h>
#include <util/threads/sync.h>
#include <wallet/rpc/signing_args.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>

#include <map>
#include <memory>
#include <string>

namespace wallet {

namespace {

using Type = RPCResult::Type;

// Runs in a fixed order: decode, lock, collect the coins being spent, sign, report. An incomplete
// signing is not an exception here; it goes into the result together with the errors gathered per
// input.
UniValue SignRawTransactionWithWallet(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};

    CMutableTransaction mtx;
    // Only the witness-aware decoding is tried. In that format a zero input count can be taken for
    // the witness marker, which is why the error text speaks of inputs. Decoding comes before the
    // lock, so malformed hex is refused without waiting for the wallet.
    if (!TransactionFromHex(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                  "TX decode failed. Make sure the tx has at least one input.");
    }

    // Held to the end, so that the coins, the caller's outputs and the
    // signing see one unchanging wallet.
    LockGuard lock{wallet.m_wallet_mutex};
    RequireUnlockedWallet(wallet);

    // Indexing the map creates an empty coin for each outpoint being spent, and those keys tell
    // the lookup what to find. An outpoint the node doesn't know keeps its empty coin.
    CoinMap coins;
    for (const CTxIn& input : mtx.vin)
        coins[input.prevout];
    wallet.chain().lookupCoins(coins);
    // The caller's previous outputs are added after the node lookup, so they meet the coins
    // already found. The null keystore means no separate key store takes part; the signing below
    // is done by the wallet.
    SignTransactionWithKeys(request.params[1], /*keystore=*/nullptr, coins);

    // An omitted type becomes 0, the value handed on when the caller made no choice.
    const int sighash{ParseSighashParam(request.params[2]).value_or(0)};
    std::map<int, bilingual_str> input_errors;
    // A false result means that some input is not fully signed. The transaction still carries the
    // signatures that were made, so it is reported and not thrown away.
    const bool complete{wallet.SignInputsWithManagers(mtx, coins, sighash, input_errors)};
    UniValue result{UniValue::JOBJ};
    SignTransactionAndReport(mtx, complete, coins, input_errors, result);
    return result;
}

} // namespace

// Reuses the shared sighash argument and drops one trailing newline from its description. The
// empty test must come first, because back() on an empty string is undefined.
RPCArg WalletSighashArg(const std::string& lead)
{
    RPCArg arg{SighashTypeArg(lead)};
    if (!arg.m_description.empty() && arg.m_description.back() == '\n') arg.m_description.pop_back();
    return arg;
}

RPCMethod signrawtransactionwithwallet()
{
    return RPCMethod{
        "signrawtransactionwithwallet",
        "Sign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain." +
            PASSPHRASE_REQUIRED_HELP,
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            PrevTxsArg("The output script"),
            WalletSighashArg("The signature hash type. Must be one of"),
        },
        SignRawTransactionResultDoc(),
        RPCExamples{HelpExampleCommandLine("signrawtransactionwithwallet", "\"myhex\"") +
                    HelpExampleJsonRpc("signrawtransactionwithwallet", "\"myhex\"")},
        SignRawTransactionWithWallet,
    };
}

} // namespace wallet
