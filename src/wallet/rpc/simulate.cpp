// simulaterawtransaction: the wallet's balance change if a list of
// transactions were signed and broadcast in order. Later transactions of the
// list may spend outputs of earlier ones; nothing is stored or sent.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <node/interfaces/chain.h>
#include <node/rpc/examples.h>
#include <node/rpc/result_helpers.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace wallet {

namespace {

//! What one call accumulates over its list.
struct Simulation
{
    // Signed running total: spending the wallet's outputs lowers it and receiving raises it. An
    // empty list leaves it at 0.
    CAmount balance_change{0};
    //! Outputs of earlier transactions not yet spent by the list, with the
    //! amount the wallet receives from each (0 for others' outputs).
    std::map<COutPoint, CAmount> pending;
    // Outpoints consumed so far by the list, whoever owned them. It outlives the single
    // transaction, so a conflict between two list entries is found too.
    std::set<COutPoint> spent;
};

// Applies one transaction to the running state, inputs first and then outputs. Say the first
// transaction spends a wallet coin of 5, pays 2 to someone else and returns 2.9 as change: the
// balance goes to -5 + 2.9 = -2.1. If the second spends that change and pays 2.8 back to the
// wallet, it ends at -2.1 - 2.9 + 2.8 = -2.2, which is the payment plus both fees.
void SimulateTransaction(CWallet& wallet, const CMutableTransaction& tx, Simulation& sim)
{
    // Each input gets an empty coin before the lookup. What the node can't find stays empty and
    // counts as spent in the test below, unless an earlier transaction of the list made it.
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : tx.vin)
        coins[txin.prevout];
    wallet.chain().lookupCoins(coins);

    for (const CTxIn& txin : tx.vin) {
        const COutPoint& outpoint{txin.prevout};
        // Tested before the pending outputs, because a spent one has been erased from there and
        // would otherwise be reported as missing.
        if (sim.spent.contains(outpoint)) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      "Transaction(s) are spending the same output more than once");
        }
        // An output made earlier in the list is unknown to the node, so this search must come
        // before the coin test. The amount taken off is the one credited when the output was made,
        // 0 if it belongs to others.
        if (const auto pending{sim.pending.find(outpoint)}; pending != sim.pending.end()) {
            sim.balance_change -= pending->second;
            sim.pending.erase(pending);
        } else {
            // The lookup map has an entry for each input of this transaction, so at() finds one
            // here.
            if (coins.at(outpoint).IsSpent()) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    "One or more transaction inputs are missing or have been spent already");
            }
            sim.balance_change -= wallet.FindWalletOutput(txin);
        }
        // Inserted within the loop, so a transaction naming the same outpoint in two of its inputs
        // is refused at the second.
        sim.spent.insert(outpoint);
    }

    // The txid does not cover witness data, so adding witness signatures later does not change the
    // outpoints recorded here.
    const Txid txid{tx.ComputeTxid()};
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        const CTxOut& txout{tx.vout[n]};
        const CAmount received{wallet.IsMineTxOut(txout) ? txout.nValue : 0};
        // Outputs of others are recorded too, with 0, so that a later transaction spending them is
        // not refused for a missing input.
        sim.pending[COutPoint{txid, n}] = received;
        sim.balance_change += received;
    }
}

} // namespace

RPCMethod simulaterawtransaction()
{
    return RPCMethod{
        "simulaterawtransaction",
        "Calculate the balance change resulting in the signing and broadcasting of the given "
        "transaction(s).\n",
        {
            {"rawtxs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "An array of hex strings of raw transactions.\n",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""},
             }},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "(DEPRECATED) No longer used"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::AMOUNT, "balance_change",
                       "The wallet balance change (negative means decrease)."},
                  }},
        RPCExamples{HelpExampleCommandLine("simulaterawtransaction", "[\"myhex\"]") +
                    HelpExampleJsonRpc("simulaterawtransaction", "[\"myhex\"]")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            // The state is local to the call, so an exception halfway through the list leaves
            // nothing behind. No unlocked wallet is asked for, since nothing is signed.
            Simulation sim;
            // The list order matters: a transaction that spends another's output must come after
            // it, or its input is reported as missing.
            for (const UniValue& hex : request.params[0].as_array().element_values()) {
                CMutableTransaction tx;
                // Both decodings are allowed here, unlike in signrawtransactionwithwallet, which
                // tries only the witness-aware one.
                if (!TransactionFromHex(tx, hex.get_str(), /*try_no_witness=*/true, /*try_witness=*/true)) {
                    throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                              "Transaction hex string decoding failure.");
                }
                SimulateTransaction(wallet, tx, sim);
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("balance_change", AmountToUniValue(sim.balance_change));
            return result;
        }};
}

} // namespace wallet
