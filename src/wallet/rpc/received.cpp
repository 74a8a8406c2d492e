// listreceivedbyaddress and listreceivedbylabel: what the wallet's own
// receiving addresses were paid, tallied over the wallet's transactions and
// reported over its address book.
#include <wallet/rpc/transactions.h>

#include <common/keys/key_io.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/rpc/examples.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet/wallet.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

//! What one destination or one label received.
struct ReceivedTally
{
    // Starts at zero because the maps below create an entry on first access and then add to it.
    CAmount amount{0};
    //! The depth of the most recent counted transaction; the largest value
    //! while nothing was counted.
    int depth{std::numeric_limits<int>::max()};
    // Gets one id per counted output, so a transaction with two outputs to the same address is
    // listed twice. The sums per label leave it empty.
    std::vector<Txid> txids;
};

// Maps the "nothing counted" depth to 0, which is what an address or label listed through
// include_empty shows. A depth of 6 stays 6.
int ReportedConfirmations(int depth) { return depth == std::numeric_limits<int>::max() ? 0 : depth; }

/** Sums, per destination of the wallet, the outputs of the wallet's
 *  transactions at `min_depth` or deeper; with `filter`, only outputs to
 *  that destination. */
std::map<CTxDestination, ReceivedTally> TallyReceived(const CWallet& wallet, int min_depth,
                                                      const std::optional<CTxDestination>& filter,
                                                      bool include_immature_coinbase) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // The caller holds the lock over the whole walk, so mapWallet cannot change under the loop and
    // the depths all refer to the same wallet state.
    AssertLockHeld(wallet.m_wallet_mutex);
    // A destination gets an entry only once an output to it has been counted. ListReceived relies
    // on this: a missing key means that nothing was received.
    std::map<CTxDestination, ReceivedTally> tally;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        PacedShutdownCheck(wallet.chain());
        const int depth{wallet.TxConfirmationDepth(wtx)};
        // With `min_depth` 1 a transaction at depth 0 is left out; with 0 it counts, unless it is
        // a coinbase.
        if (depth < min_depth) continue;
        // A coinbase counts only from its first confirmation on; the
        // maturity test below needs that depth.
        if (wtx.IsCoinBase() && depth < 1) continue;
        // Drops the whole transaction, not single outputs, unless the caller asked for immature
        // coinbases.
        if (!include_immature_coinbase && wallet.IsImmatureCoinbaseTx(wtx)) continue;
        for (const CTxOut& txout : wtx.GetTx()->vout) {
            PacedShutdownCheck(wallet.chain());
            CTxDestination dest;
            // An output whose script yields no destination cannot be matched to an address, so its
            // value appears in no tally.
            if (!DestinationFromScript(txout.scriptPubKey, dest)) continue;
            if (filter && !(dest == *filter)) continue;
            // The wallet's transactions also hold outputs to others, such as the payee of a
            // payment it sent. Those are left out here, before the access below would create an
            // entry for them.
            if (!wallet.IsMineDestination(dest)) continue;
            ReceivedTally& item{tally[dest]};
            item.amount += txout.nValue;
            // The smallest depth is the most recent transaction. Starting from the largest int,
            // depths 12 and then 3 leave 3, whatever the order of the map.
            item.depth = std::min(item.depth, depth);
            item.txids.push_back(txid);
        }
    }
    return tally;
}

// The order of these arguments is a contract: ListReceived reads positions 0, 1 and 3 by number,
// and ReceivedHandler is told where "include_immature_coinbase" stands. The entry at position 2
// has no effect on the result but keeps the later ones in place.
std::vector<RPCArg> ReceivedArgs(bool by_label)
{
    std::vector<RPCArg> args{
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
         "The minimum number of confirmations before payments are included."},
        {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
         by_label ? "Whether to include labels that haven't received any payments."
                  : "Whether to include addresses that haven't received any payments."},
        {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
    };
    // This extra argument takes position 3 and moves "include_immature_coinbase" to 4. By label
    // there is no filter, and the flag itself stands at 3.
    if (!by_label) {
        args.push_back({"address_filter", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                        "If present and non-empty, only return information on this address."});
    }
    args.push_back({"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
                    "Include immature coinbase transactions."});
    return args;
}

/** The handler of both commands: the wallet, the wait for the chain
 *  notifications, "include_immature_coinbase" (at `immature_index`), then
 *  the lists under the wallet lock. */
RPCMethodImpl ReceivedHandler(bool by_label, size_t immature_index)
{
    // Both values are captured by copy because the handler is run long after this function has
    // returned.
    return [by_label, immature_index](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
        // The shared pointer keeps the wallet alive until the answer is built, even if it is
        // unloaded meanwhile.
        const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
        CWallet& wallet{*pwallet};
        // Comes before the lock below, so that the wallet is not locked while the call waits.
        wallet.WaitForChainSync();
        const bool include_immature_coinbase{self.ArgValue<bool>(immature_index)};
        // One lock spans the tally and the walk over the address book, so both describe the same
        // state.
        LockGuard lock{wallet.m_wallet_mutex};
        return ListReceived(wallet, request.params, by_label, include_immature_coinbase);
    };
}

//! An array of objects with `fields`.
RPCResult ArrayOfObjects(std::vector<RPCResult> fields)
{
    return RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::OBJ, "", "", std::move(fields)}}};
}

const std::string CONFIRMATIONS_DOC{"The number of confirmations of the most recent transaction included"};
const std::string LABEL_DOC{"The label of the receiving address. The default label is \"\""};

} // namespace

// Works in two steps: the transactions are tallied once, then the address book decides what is
// shown. A payment to an own address that has no entry in the book is therefore tallied but not
// reported.
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label,
                      bool include_immature_coinbase)
{
    // Null stands for an argument left out and gives the documented default of 1.
    const int min_depth{params[0].is_null() ? 1 : params[0].read_int<int>()};
    const bool include_empty{!params[1].is_null() && params[1].read_bool()};
    std::optional<CTxDestination> filter;
    // An empty string means no filter, which lets a caller fill the position to reach the argument
    // after it. By label, position 3 holds a boolean, so it must not be read as text here.
    if (!by_label && !params[3].is_null() && !params[3].get_str().empty()) {
        const std::string& text{params[3].get_str()};
        if (!IsValidDestinationText(text)) {
            throw BuildRPCErrorObject(RPC_WALLET_ERROR, "address_filter parameter was invalid");
        }
        filter = ParseDestination(text);
    }

    const std::map<CTxDestination, ReceivedTally> tally{
        TallyReceived(wallet, min_depth, filter, include_immature_coinbase)};
    UniValue result{UniValue::JARR};
    // Filled only when reporting by label. Being an ordered map, it makes the labels come out
    // sorted.
    std::map<std::string, ReceivedTally> label_tally;
    const auto report{[&](const CTxDestination& dest, const std::string& label, bool is_change) {
        PacedShutdownCheck(wallet.chain());
        // Change is skipped here even when the tally has an entry for it.
        if (is_change) return;
        const auto found{tally.find(dest)};
        // An address without payments is listed only on request, and then only if it is the
        // wallet's own: the book can also hold addresses of others.
        if (found == tally.end() && !(include_empty && wallet.IsMineDestination(dest))) return;
        // Stands in for an address without payments: amount 0, and the depth that is reported as 0
        // confirmations.
        const ReceivedTally none;
        const ReceivedTally& item{found != tally.end() ? found->second : none};
        if (by_label) {
            ReceivedTally& sum{label_tally[label]};
            sum.amount += item.amount;
            // Two addresses under one label with 5 at depth 10 and 2 at depth 3 give 7 at depth 3.
            // An address without payments brings the largest int and so leaves the depth as it is.
            sum.depth = std::min(sum.depth, item.depth);
            return;
        }
        UniValue entry{UniValue::JOBJ};
        entry.append_pair("address", FormatDestination(dest));
        entry.append_pair("amount", AmountToUniValue(item.amount));
        entry.append_pair("confirmations", ReportedConfirmations(item.depth));
        entry.append_pair("label", label);
        UniValue txids{UniValue::JARR};
        for (const Txid& txid : item.txids)
            txids.append(txid.HexText());
        entry.append_pair("txids", std::move(txids));
        result.append(std::move(entry));
    }};
    if (filter) {
        // A filter address that is missing from the book, or is there as change, gives an empty
        // array rather than an error.
        if (const AddressBookEntry * book{wallet.LookupAddressBookEntry(*filter, /*allow_change=*/false)}) {
            report(*filter, book->label.value_or(""), false);
        }
    } else {
        wallet.VisitAddressBook(
            [&](const CTxDestination& dest, const std::string& label, bool is_change,
                const std::optional<AddressPurpose>&) { report(dest, label, is_change); });
    }
    // Labels can be written only after the whole book was visited, since addresses sharing one may
    // come at any point. When reporting by address the map is empty and the loop adds nothing.
    for (const auto& [label, item] : label_tally) {
        UniValue entry{UniValue::JOBJ};
        entry.append_pair("amount", AmountToUniValue(item.amount));
        entry.append_pair("confirmations", ReportedConfirmations(item.depth));
        entry.append_pair("label", label);
        result.append(std::move(entry));
    }
    return result;
}

RPCMethod listreceivedbyaddress()
{
    return RPCMethod{
        "listreceivedbyaddress",
        "List balances by receiving address.\n",
        ReceivedArgs(/*by_label=*/false),
        ArrayOfObjects({
            {RPCResult::Type::STR, "address", "The receiving address"},
            {RPCResult::Type::AMOUNT, "amount",
             "The total amount in " + CURRENCY_UNIT + " received by the address"},
            {RPCResult::Type::NUM, "confirmations", CONFIRMATIONS_DOC},
            {RPCResult::Type::STR, "label", LABEL_DOC},
            {RPCResult::Type::ARR,
             "txids",
             "",
             {
                 {RPCResult::Type::STR_HEX, "txid", "The ids of transactions received with the address"},
             }},
        }),
        RPCExamples{HelpExampleCommandLine("listreceivedbyaddress", "") +
                    HelpExampleCommandLine("listreceivedbyaddress", "6 true") +
                    HelpExampleCommandLine("listreceivedbyaddress", "6 true true \"\" true") +
                    HelpExampleJsonRpc("listreceivedbyaddress", "6, true, true") +
                    HelpExampleJsonRpc("listreceivedbyaddress",
                                       "6, true, true, \"" + HELP_EXAMPLE_ADDRESSES[0] + "\", true")},
        ReceivedHandler(/*by_label=*/false, /*immature_index=*/4)};
}

RPCMethod listreceivedbylabel()
{
    return RPCMethod{
        "listreceivedbylabel",
        "List received transactions by label.\n",
        ReceivedArgs(/*by_label=*/true),
        ArrayOfObjects({
            {RPCResult::Type::AMOUNT, "amount", "The total amount received by addresses with this label"},
            {RPCResult::Type::NUM, "confirmations", CONFIRMATIONS_DOC},
            {RPCResult::Type::STR, "label", LABEL_DOC},
        }),
        RPCExamples{HelpExampleCommandLine("listreceivedbylabel", "") +
                    HelpExampleCommandLine("listreceivedbylabel", "6 true") +
                    HelpExampleJsonRpc("listreceivedbylabel", "6, true, true, true")},
        ReceivedHandler(/*by_label=*/true, /*immature_index=*/3)};
}

} // namespace wallet
