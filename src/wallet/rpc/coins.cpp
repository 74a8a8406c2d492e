// What a wallet received and holds: the amounts received by an address or a
// label, the balances, and the set of locked outputs.
//
// Every handler resolves the wallet, waits without the wallet lock until the
// wallet has heard of the node's chain so far (except listlockunspent), and
// then reads one state of the wallet under its lock. Depths are counted from
// the wallet's last processed block.
#include <wallet/rpc/wallet.h>

#include <common/keys/key_io.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/spends.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

namespace {

//! The code of a deprecated way of calling a command.
constexpr int RPC_METHOD_DEPRECATED{-32};

/** The sum of the outputs paying the address (parameter 0) or the
 *  addresses of the label (parameter 0, `by_label`) in the wallet's
 *  transactions of at least the minimum depth (parameter 1, default 1);
 *  immature coinbases only when parameter 2 is true. A gross figure:
 *  spent, untrusted and expired outputs all count. The caller holds the
 *  wallet lock. */
CAmount TallyReceived(const CWallet& wallet, const UniValue& params, bool by_label) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // The annotation on the signature is checked at compile time where the compiler supports it;
    // this states the same rule in the body.
    AssertLockHeld(wallet.m_wallet_mutex);
    std::vector<CTxDestination> destinations;
    if (by_label) {
        const std::string label{ReadLabelParam(params[0])};
        // Change addresses are left out, so change returning to the wallet does not count as
        // received under a label.
        destinations = wallet.ListAddrBookAddresses(CWallet::AddrBookFilter{label, /*ignore_change=*/true});
        // A label without addresses is an error and not a zero amount, which lets a caller notice
        // a mistyped label.
        if (destinations.empty()) throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Label not found in wallet");
    } else {
        CTxDestination dest{ParseDestination(params[0].get_str())};
        // Validity is tested before ownership, so a malformed address and a foreign one give
        // different errors.
        if (!IsValidDestination(dest)) {
            throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Zarnock address");
        }
        destinations.push_back(std::move(dest));
    }

    // A script reached through several destinations is counted once.
    std::set<CScript> scripts;
    for (const CTxDestination& dest : destinations) {
        CScript script{ScriptForDestination(dest)};
        // Foreign scripts are dropped here. The address book may hold addresses of other people
        // under the same label, and payments to them are not receipts of this wallet.
        if (wallet.IsMine(script)) scripts.insert(std::move(script));
    }
    // Reached for labels too: when a label has addresses but none of them belongs to the wallet,
    // this error appears instead of the "Label not found" one.
    if (scripts.empty()) throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Address not found in wallet");

    // The fallback repeats the default documented in MINCONF_ARG, because the parameter is read
    // directly. The two have to change together.
    const int min_depth{params[1].is_null() ? 1 : params[1].read_int<int>()};
    const bool include_immature{!params[2].is_null() && params[2].read_bool()};

    CAmount amount{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        PacedShutdownCheck(wallet.chain());
        const int depth{wallet.TxConfirmationDepth(wtx)};
        // With the default of 1, a transaction of depth 0 is skipped. With a minimum of 0 it
        // counts.
        if (depth < min_depth) continue;
        // A coinbase exists only as part of a block, so one without a confirmation can never pay
        // out. With a minimum depth of 0 and immature coinbases included, such a transaction would
        // pass the other two tests, and this line is what drops it.
        if (wtx.IsCoinBase() && depth < 1) continue;
        // Independent of the minimum depth: a coinbase deep enough for minconf is still left out
        // while immature, unless the caller asked for it.
        if (!include_immature && wallet.IsImmatureCoinbaseTx(wtx)) continue;
        for (const CTxOut& txout : wtx.GetTx()->vout) {
            // Each matching output counts by itself. A transaction paying 3 and 2 to the address
            // and 1 elsewhere adds 5.
            if (scripts.contains(txout.scriptPubKey)) amount += txout.nValue;
        }
    }
    return amount;
}

//! The shared handler of both received-amount commands.
UniValue ReceivedAmount(const JSONRPCRequest& request, bool by_label)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};
    wallet.WaitForChainSync();
    // The guard lives until the return, so the whole tally sees a single state of the wallet, as
    // TallyReceived requires.
    LockGuard lock{wallet.m_wallet_mutex};
    return AmountToUniValue(TallyReceived(wallet, request.params, by_label));
}

// Shared by the two received-amount commands. getbalance declares its own minconf, since its
// default is 0 and not 1.
const RPCArg MINCONF_ARG{"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
                         "Only include transactions confirmed at least this many times."};
// TallyReceived treats a missing value as false, in line with the default given here.
const RPCArg INCLUDE_IMMATURE_ARG{"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
                                  "Include immature coinbase transactions."};

//! The two received-amount examples at 6 confirmations, without and with
//! immature coinbases, over the quoted address or label `arg`.
std::string DeepReceiptExamples(const std::string& method, const std::string& arg)
{
    // Arguments are appended as plain text, so `arg` has to arrive already quoted for the shell.
    return "\nThe amount with at least 6 confirmations\n" + HelpExampleCommandLine(method, arg + " 6") +
           "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
           HelpExampleCommandLine(method, arg + " 6 true");
}

//! The outpoint array of the locking examples, quoted for a shell.
const std::string EXAMPLE_OUTPOINTS{
    "\"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":"
    "1}]"
    "\""};

//! The four command-line examples that both locking commands show first.
std::string LockingExamples()
{
    // The steps form a round trip: the unlock example names the same outpoints as the lock
    // example, so running all four leaves the locks as they were.
    return "\nList the unspent transactions\n" + HelpExampleCommandLine("listunspent", "") +
           "\nLock an unspent transaction\n" +
           HelpExampleCommandLine("lockunspent", "false " + EXAMPLE_OUTPOINTS) +
           "\nList the locked transactions\n" + HelpExampleCommandLine("listlockunspent", "") +
           "\nUnlock the transaction again\n" +
           HelpExampleCommandLine("lockunspent", "true " + EXAMPLE_OUTPOINTS);
}

/** The outpoint of one element of lockunspent's array after every check of
 *  the element; throws the first failing check's error. */
COutPoint CheckedLockOutpoint(const CWallet& wallet, const UniValue& element, bool unlock, bool persistent,
                              SpendExpiryCache& cache) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // The caller keeps the lock across all elements, so what was checked for one still holds when
    // the next is checked and when the locks are changed.
    AssertLockHeld(wallet.m_wallet_mutex);
    const UniValue& entry{element.as_object()};
    // Both fields must be present and not null. Extra keys are tolerated, so a richer entry, such
    // as one copied from listunspent, can be passed unchanged.
    CheckObjectFieldTypes(entry, {{"txid", UniValue::JSTR}, {"vout", UniValue::JNUM}}, /*allow_null=*/false,
                          /*strict=*/false);
    const Txid txid{Txid::FromUint256(ParseHashField(entry, "txid"))};
    // Read as a signed number so that a negative index gets its own message. Without that test,
    // the casts further down would turn -1 into a huge index, reported as out of bounds.
    const int vout{entry["vout"].read_int<int>()};
    if (vout < 0)
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");

    const auto it{wallet.mapWallet.find(txid)};
    // Only outputs of transactions known to this wallet can be named, because the output count and
    // the spent state come from its own records.
    if (it == wallet.mapWallet.end()) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, unknown transaction");
    }
    // The index is zero-based. For a transaction with two outputs, 0 and 1 pass and 2 is refused.
    if (static_cast<size_t>(vout) >= it->second.GetTx()->vout.size()) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds");
    }
    const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
    // Applies to locking and unlocking alike, so a spent output cannot be named in either
    // direction. The cache is passed in so that the elements of one call can share it.
    if (wallet.IsOutputSpent(outpoint, &cache)) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output");
    }
    const bool locked{wallet.IsCoinLocked(outpoint)};
    // Naming an output that is not locked is an error, not a silent success.
    if (unlock && !locked) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected locked output");
    }
    // The remaining tests concern new locks only. An output that was locked and has expired since
    // can still be unlocked by name.
    if (!unlock) {
        // An output that has expired, or whose transaction can no longer
        // confirm because it spends one, is as good as spent.
        if (wallet.IsTxExpired(txid) || wallet.SpenderDependsOnExpiredOutput(it->second, &cache)) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output");
        }
        // A repeated lock is accepted only when persistent, which lets a caller turn a lock held
        // in memory into a stored one. Repeating it without that flag would change nothing and is
        // refused.
        if (locked && !persistent) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, output already locked");
        }
    }
    return outpoint;
}

/** Locks one checked outpoint. When its record cannot be written, an entry
 *  this call added is taken out of the set again, so that memory and file
 *  agree after a restart; an entry that was there before stays. */
void LockOutpoint(CWallet& wallet, const COutPoint& outpoint, bool persistent) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Must be read before the call below, since afterwards an entry that was just added looks the
    // same as an older one.
    const bool was_locked{wallet.IsCoinLocked(outpoint)};
    if (wallet.AddLockedCoin(outpoint, persistent)) return;
    // If a new lock fails to be stored, it is erased here. If an existing memory-only lock fails
    // to be made persistent, was_locked is true and the lock stays in force.
    if (!was_locked) wallet.m_locked_outpoints.erase(outpoint);
    throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Locking coin failed");
}

} // namespace

// A thin front for ReceivedAmount, which reads its arguments by position: the address, then
// minconf, then the coinbase flag. The argument list has to keep that order, here and in
// getreceivedbylabel.
RPCMethod getreceivedbyaddress()
{
    // Quoted once here, because the examples append further arguments directly after it.
    const std::string address{"\"" + HELP_EXAMPLE_ADDRESSES[0] + "\""};
    return RPCMethod{
        "getreceivedbyaddress",
        "Returns the total amount received by the given address in transactions with at least minconf "
        "confirmations.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The zarnock address for transactions."},
            MINCONF_ARG,
            INCLUDE_IMMATURE_ARG,
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount",
                  "The total amount in " + CURRENCY_UNIT + " received at this address."},
        RPCExamples{"\nThe amount from transactions with at least 1 confirmation\n" +
                    HelpExampleCommandLine("getreceivedbyaddress", address) +
                    "\nThe amount including unconfirmed transactions, zero confirmations\n" +
                    HelpExampleCommandLine("getreceivedbyaddress", address + " 0") +
                    DeepReceiptExamples("getreceivedbyaddress", address) + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("getreceivedbyaddress", address + ",6")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            return ReceivedAmount(request, /*by_label=*/false);
        }};
}

// Differs from getreceivedbyaddress only in how the first argument becomes a set of scripts. An
// output is counted once even if several addresses of the label lead to the same script.
RPCMethod getreceivedbylabel()
{
    return RPCMethod{
        "getreceivedbylabel",
        "Returns the total amount received by addresses with <label> in transactions with at least [minconf] "
        "confirmations.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The selected label, may be the default label using \"\"."},
            MINCONF_ARG,
            INCLUDE_IMMATURE_ARG,
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount",
                  "The total amount in " + CURRENCY_UNIT + " received for this label."},
        RPCExamples{"\nAmount received by the default label with at least 1 confirmation\n" +
                    HelpExampleCommandLine("getreceivedbylabel", "\"\"") +
                    "\nAmount received at the tabby label including unconfirmed amounts with zero "
                    "confirmations\n" +
                    HelpExampleCommandLine("getreceivedbylabel", "\"tabby\" 0") +
                    DeepReceiptExamples("getreceivedbylabel", "\"tabby\"") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("getreceivedbylabel", "\"tabby\", 6, true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            return ReceivedAmount(request, /*by_label=*/true);
        }};
}

// Reports just the trusted part of the computed balance. Pending and immature amounts are left out
// here and can be seen through getbalances.
RPCMethod getbalance()
{
    return RPCMethod{
        "getbalance",
        "Returns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Remains for backward compatibility. Must be excluded or set to \"*\".",
             RPCArgOptions{.placeholder = true}},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
             "Only include transactions confirmed at least this many times."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "No longer used"},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; "
             "addresses are considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount",
                  "The total amount in " + CURRENCY_UNIT + " received for this wallet."},
        RPCExamples{"\nThe total amount in the wallet with 0 or more confirmations\n" +
                    HelpExampleCommandLine("getbalance", "") +
                    "\nThe total amount in the wallet with at least 6 confirmations\n" +
                    HelpExampleCommandLine("getbalance", "\"*\" 6") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("getbalance", "\"*\", 6")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();
            // Held until the return, so the avoid_reuse setting and the balance are read from the
            // same wallet state.
            LockGuard lock{wallet.m_wallet_mutex};

            const std::optional<std::string_view> dummy{
                self.OptionalArg<std::string_view>(self.GetParamIndex("dummy"))};
            // Both a missing argument and "*" pass. Any other text is refused, so an old-style
            // call fails visibly instead of getting a balance that ignores its first argument.
            if (dummy && *dummy != "*") {
                throw BuildRPCErrorObject(RPC_METHOD_DEPRECATED,
                                          "dummy first argument must be excluded or set to \"*\".");
            }
            // Looked up by name and filled in from the declared default of 0, so that default is
            // stated only once.
            const int min_depth{self.ArgValue<int>(self.GetParamIndex("minconf"))};
            // Read by position, unlike the two arguments above: avoid_reuse is the fourth entry of
            // the list, and inserting an argument before it would shift the index. The third
            // entry, include_watchonly, is not read at all.
            const bool avoid_reuse{ReadAvoidReuseParam(wallet, request.params[3])};
            // The figure for coins outside the mempool is not requested, because it would not be
            // returned.
            const WalletBalance balance{
                ComputeWalletBalance(wallet, min_depth, avoid_reuse, /*include_nonmempool=*/false)};
            return AmountToUniValue(balance.m_trusted);
        }};
}

// Splits the wallet's coins into separate figures, where getbalance returns a single one. The
// result layout in the help has to follow the fields appended in the handler.
RPCMethod getbalances()
{
    return RPCMethod{
        "getbalances",
        "Returns an object with all balances in " + CURRENCY_UNIT + ".\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::OBJ,
                 "mine",
                 "balances from outputs that the wallet can sign",
                 {
                     {RPCResult::Type::AMOUNT, "trusted",
                      "trusted balance (outputs created by the wallet or confirmed outputs)"},
                     {RPCResult::Type::AMOUNT, "untrusted_pending",
                      "untrusted pending balance (outputs created by others that are in the mempool)"},
                     {RPCResult::Type::AMOUNT, "immature", "balance from immature coinbase outputs"},
                     {RPCResult::Type::AMOUNT, "nonmempool",
                      "sum of coins that are spent by transactions not in the mempool (usually an "
                      "over-estimate due to not accounting for change or spends that conflict with each "
                      "other)"},
                     {RPCResult::Type::AMOUNT, "used", /*optional=*/true,
                      "(only present if avoid_reuse is set) balance from coins sent to addresses that were "
                      "previously spent from (potentially privacy violating)"},
                 }},
                LAST_PROCESSED_BLOCK_DOC,
            }},
        RPCExamples{HelpExampleCommandLine("getbalances", "") + HelpExampleJsonRpc("getbalances", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();
            LockGuard lock{wallet.m_wallet_mutex};

            // Fixed settings, as the command takes no arguments. A minimum depth of 0 lets
            // unconfirmed coins in, and with avoid_reuse on, coins at reused addresses are kept
            // apart for the "used" field.
            const WalletBalance balance{ComputeWalletBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/true,
                                                             /*include_nonmempool=*/true)};
            UniValue mine{UniValue::JOBJ};
            mine.append_pair("trusted", AmountToUniValue(balance.m_trusted));
            mine.append_pair("untrusted_pending", AmountToUniValue(balance.m_untrusted_pending));
            mine.append_pair("immature", AmountToUniValue(balance.m_immature));
            mine.append_pair("nonmempool", AmountToUniValue(balance.m_nonmempool));
            // Present only for wallets with the flag, in line with the field being marked optional
            // in the help. Callers have to expect it to be missing.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                mine.append_pair("used", AmountToUniValue(balance.m_used));
            }
            UniValue balances{UniValue::JOBJ};
            balances.append_pair("mine", std::move(mine));
            // Added while the lock is still held, so the block named here is the one that the
            // balances above belong to.
            PushLastProcessedBlock(balances, wallet);
            return balances;
        }};
}

// Works in two passes over the given outputs: CheckedLockOutpoint judges each one, then the locks
// are changed. Failures are thrown, so the command returns nothing but true.
RPCMethod lockunspent()
{
    return RPCMethod{
        "lockunspent",
        "Updates list of temporarily unspendable outputs.\n"
        "Temporarily lock (unlock=false) or unlock (unlock=true) specified transaction outputs.\n"
        "If no transaction outputs are specified when unlocking then all current locked transaction outputs "
        "are unlocked.\n"
        "A locked transaction output will not be chosen by automatic coin selection, when spending "
        "zarnocks.\n"
        "Manually selected coins are automatically unlocked.\n"
        "Locks are stored in memory only, unless persistent=true, in which case they will be written to the\n"
        "wallet database and loaded on node start. Unwritten (persistent=false) locks are always cleared\n"
        "(by virtue of process exit) when a node stops or fails. Unlocking will clear both persistent and "
        "not.\n"
        "Also see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED,
             "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions",
             RPCArg::Type::ARR,
             RPCArg::Default{UniValue::JARR},
             "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OMITTABLE,
                  "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  }},
             }},
            {"persistent", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to write/erase this lock in the wallet database, or keep the change in memory only. "
             "Ignored for unlocking."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Whether the command was successful or not"},
        RPCExamples{LockingExamples() + "\nLock the transaction persistently in the wallet database\n" +
                    HelpExampleCommandLine("lockunspent", "false " + EXAMPLE_OUTPOINTS + " true") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("lockunspent", "false, " + EXAMPLE_OUTPOINTS)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();
            LockGuard lock{wallet.m_wallet_mutex};

            const bool unlock{request.params[0].read_bool()};
            // Missing means false. The flag matters only for locking; the unlocking path does not
            // consult it.
            const bool persistent{!request.params[2].is_null() && request.params[2].read_bool()};

            // Only an omitted or null list takes this branch. Unlocking then releases everything,
            // while locking has nothing to do and still returns true. An empty array goes on to
            // the loops below and changes nothing.
            if (request.params[1].is_null()) {
                if (unlock && !wallet.ReleaseAllLockedCoins()) {
                    throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Unlocking coins failed");
                }
                return true;
            }

            // Every element is checked before anything changes, so that a bad
            // element leaves the set as it was.
            const UniValue& elements{request.params[1].as_array()};
            // One cache for the whole call. The wallet lock is held throughout, and the checking
            // pass changes no locks or transactions, so cached answers stay valid from one element
            // to the next.
            SpendExpiryCache cache;
            std::vector<COutPoint> outpoints;
            outpoints.reserve(elements.size());
            for (const UniValue& element : elements.element_values()) {
                // Each check sees the locks as they were before the call. An outpoint listed twice
                // therefore passes twice, since the first mention has not taken effect yet.
                outpoints.push_back(CheckedLockOutpoint(wallet, element, unlock, persistent, cache));
            }
            // From here on failures come from the wallet's storage and no longer from the request.
            // Elements handled before such a failure keep their new state.
            for (const COutPoint& outpoint : outpoints) {
                if (unlock) {
                    if (!wallet.ReleaseLockedCoin(outpoint)) {
                        throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Unlocking coin failed");
                    }
                } else {
                    // Throws by itself when the record cannot be written, so there is no result to
                    // test, unlike in the unlocking branch.
                    LockOutpoint(wallet, outpoint, persistent);
                }
            }
            return true;
        }};
}

// Reports memory-only and persistent locks alike, without telling them apart. It reads just the
// set of locks and no depths or balances, so it does not depend on how far the wallet has followed
// the chain.
RPCMethod listlockunspent()
{
    return RPCMethod{
        "listlockunspent",
        "Returns list of temporarily unspendable outputs.\n"
        "See the lockunspent call to lock and unlock transactions for spending.\n",
        {},
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ,
                       "",
                       "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "The transaction id locked"},
                           {RPCResult::Type::NUM, "vout", "The vout value"},
                       }},
                  }},
        RPCExamples{LockingExamples() + "\nAs a JSON-RPC call\n" + HelpExampleJsonRpc("listlockunspent", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Declared outside the inner scope so that the copy outlives the lock. The JSON is
            // then built from the copy without holding up other users of the wallet.
            std::vector<COutPoint> outpoints;
            {
                LockGuard lock{wallet.m_wallet_mutex};
                wallet.CollectLockedCoins(outpoints);
            }
            UniValue result{UniValue::JARR};
            result.reserve_values(outpoints.size());
            for (const COutPoint& outpoint : outpoints) {
                UniValue entry{UniValue::JOBJ};
                // The field names match what lockunspent expects, so the returned array can be
                // passed straight back to it for unlocking.
                entry.append_pair("txid", outpoint.hash.HexText());
                entry.append_pair("vout", outpoint.n);
                result.append(std::move(entry));
            }
            return result;
        }};
}

} // namespace wallet
