// The wallet's history commands: listtransactions pages through the newest
// list entries, gettransaction details one transaction, listsinceblock
// follows the history from a block on. Each waits for the chain
// notifications first, without the wallet lock, then answers under it.
#include <wallet/rpc/transactions.h>

#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <consensus/primitives/block.h>
#include <node/interfaces/chain.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <node/rpc/tx_doc.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

namespace {

//! The documentation of one entry in listtransactions: that of a list
//! entry with "label" moved up behind "amount".
std::vector<RPCResult> ListTransactionsEntryDoc()
{
    // ListTransactionsEntryDoc starts from the complete field list and relies on TxListEntryDoc
    // ending with "label". A field added behind it there would be the one moved here instead.
    std::vector<RPCResult> doc{TxListEntryDoc()};
    RPCResult label{doc.back()};
    doc.pop_back();
    // The search runs after pop_back, so the iterator it yields is still valid for the insert.
    // TxListEntryDoc must hold an "amount" field: without one the search returns end(), and
    // std::next below would step past it.
    const auto amount{std::find_if(doc.begin(), doc.end(),
                                   [](const RPCResult& field) { return field.m_key_name == "amount"; })};
    // The documented order becomes address, category, amount, label, vout, fee and then the
    // description fields.
    doc.insert(std::next(amount), std::move(label));
    return doc;
}

// The fields stand in the order in which the gettransaction handler sets them: the net amount and
// fee, the description block, then details, hex, decoded and the last processed block. A field
// added to the handler needs its entry here at the matching place.
std::vector<RPCResult> GetTransactionDoc()
{
    std::vector<RPCResult> doc{
        {RPCResult::Type::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
        {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
         "The amount of the fee in " + CURRENCY_UNIT +
             ". This is negative and only available for the\n'send' category of transactions."},
    };
    for (RPCResult& field : WalletTxDescriptionDoc())
        doc.push_back(std::move(field));
    // The elements of "details" are list entries built without the description fields, because the
    // surrounding object already carries those once. That is why this documentation is written out
    // here and does not reuse TxListEntryDoc.
    doc.push_back(
        {RPCResult::Type::ARR,
         "details",
         "",
         {
             {RPCResult::Type::OBJ,
              "",
              "",
              {
                  {RPCResult::Type::STR, "address", /*optional=*/true,
                   "The zarnock address involved in the transaction."},
                  {RPCResult::Type::STR, "category", TxCategoryDoc()},
                  {RPCResult::Type::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
                  {RPCResult::Type::STR, "label", /*optional=*/true,
                   "A comment for the address/transaction, if any"},
                  {RPCResult::Type::NUM, "vout", "the vout value"},
                  {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                   "The amount of the fee in " + CURRENCY_UNIT +
                       ". This is negative and only available for the \n'send' category of transactions."},
                  {RPCResult::Type::BOOL, "abandoned",
                   "'true' if the transaction has been abandoned (inputs are respendable)."},
                  {RPCResult::Type::ARR,
                   "parent_descs",
                   /*optional=*/true,
                   "Only if 'category' is 'receive'. List of parent descriptors for the output script of "
                   "this "
                   "coin.",
                   {
                       {RPCResult::Type::STR, "desc", "The descriptor string."},
                   }},
              }},
         }});
    doc.push_back({RPCResult::Type::STR_HEX, "hex", "Raw data for transaction"});
    doc.push_back({RPCResult::Type::OBJ, "decoded", /*optional=*/true,
                   "The decoded transaction (only present when `verbose` is passed)",
                   TxDoc({.txid_doc = "The transaction id", .ischange = true})});
    doc.push_back(LAST_PROCESSED_BLOCK_DOC);
    return doc;
}

//! The example ids of the help texts; they name no real transaction or block.
const std::string EXAMPLE_TXID{"5c1e9a7d3b0f4e2a8c6d1b9e7f3a5c0d2e4b6a8f1c3d5e7a9b0c2d4e6f8a1b3c"};
const std::string EXAMPLE_BLOCK_HASH{"3c9e1f7a5b2d8046e1c3a5f7092b4d6e8f0a1c3e5b7d9f1a3c5e7b9d1f3a5c7e"};

} // namespace

// The handler gathers entries from the newest transaction backwards, cuts the window given by skip
// and count out of them, and returns that window turned around, so that the oldest entry comes
// first.
RPCMethod listtransactions()
{
    return RPCMethod{
        "listtransactions",
        "If a label name is provided, this will return only incoming transactions paying to addresses with "
        "the "
        "specified label.\n"
        "Returns up to 'count' most recent transactions ordered from oldest to newest while skipping the "
        "first "
        "number of \n"
        "transactions specified in the 'skip' argument. A transaction can have multiple entries in this RPC "
        "response. \n"
        "For instance, a wallet transaction that pays three addresses \u2014 one wallet-owned and two "
        "external "
        "\u2014 will produce \n"
        "four entries. The payment to the wallet-owned address appears both as a send entry and as a receive "
        "entry. \n"
        "As a result, the RPC response will contain one entry in the receive category and three entries in "
        "the "
        "send category.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "If set, should be a valid label name to return only incoming transactions\n"
             "with the specified label, or \"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", RPCArg::Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
        },
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ, "", "", ListTransactionsEntryDoc()},
                  }},
        RPCExamples{"\nList the most recent 10 transactions in the systems\n" +
                    HelpExampleCommandLine("listtransactions", "") + "\nList transactions 100 to 120\n" +
                    HelpExampleCommandLine("listtransactions", "\"*\" 20 100") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("listtransactions", "\"*\", 20, 100")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive until the handler returns; the reference
            // below only borrows from it.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();

            std::optional<std::string> filter_label;
            // An absent label and "*" both leave the filter unset, which lists sends as well as
            // receipts. An empty label is refused here, whereas listsinceblock has no such check
            // of its own.
            if (!request.params[0].is_null() && request.params[0].get_str() != "*") {
                filter_label = ReadLabelParam(request.params[0]);
                if (filter_label->empty()) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "Label argument must be a valid label name or \"*\".");
                }
            }
            const int count{self.ArgValue<int>(1)};
            const int skip{self.ArgValue<int>(2)};
            // Both checks must come before the casts to size_t further down, where a negative
            // number would turn into a huge one and defeat the clamping.
            if (count < 0) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Negative count");
            if (skip < 0) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Negative from");

            // Newest first; the walk ends as soon as the window is covered,
            // so its cost follows count + skip, not the wallet's size. The
            // sum is taken in 64 bits: two 32-bit values never overflow it.
            const int64_t wanted{int64_t{count} + skip};
            // A plain vector, not a JSON array, because the entries are moved out again by index
            // in reverse order at the end.
            std::vector<UniValue> collected;
            // One cache serves the whole walk, so that entries of different transactions can share
            // descriptor texts.
            ParentDescriptorTexts descriptor_texts;
            {
                // The lock covers only the walk. The collected entries are values of their own, so
                // cutting and reversing them below needs no wallet state.
                LockGuard lock{wallet.m_wallet_mutex};
                for (auto it = wallet.m_tx_by_order.rbegin(); it != wallet.m_tx_by_order.rend(); ++it) {
                    PacedShutdownCheck(wallet.chain());
                    // The minimum depth of 0 drops the receive-side entries of conflicted
                    // transactions, whose depth is negative, but keeps their send entries. Change
                    // outputs are not asked for.
                    AppendTxListEntries(wallet, *it->second, 0, true, collected, filter_label, false,
                                        &descriptor_texts);
                    // The test comes after all entries of a transaction are in, so the vector may
                    // overshoot. With 10 wanted and 8 collected, a transaction of four entries
                    // brings it to 12, and the window below takes the first 10.
                    if (static_cast<int64_t>(collected.size()) >= wanted) break;
                }
            }

            // Both values are clamped to what was collected. With count 20, skip 100 and 110
            // entries, start is 100 and length 10; with only 50 entries, start is 50 and length 0,
            // which gives an empty array rather than an error.
            const size_t start{std::min<size_t>(static_cast<size_t>(skip), collected.size())};
            const size_t length{std::min<size_t>(static_cast<size_t>(count), collected.size() - start)};
            UniValue result{UniValue::JARR};
            // The index runs one ahead of the element, so the unsigned counter never has to pass
            // below zero. For start 100 and length 10 it moves out elements 109 down to 100. The
            // reversal also applies inside a transaction: its receive entries come out ahead of
            // its send entries, and the edge of the window may split it.
            for (size_t i = start + length; i > start; --i)
                result.append(std::move(collected[i - 1]));
            return result;
        }};
}

// The handler combines three views of one transaction: the net effect on the wallet at the top,
// the description block beside it, and one entry per output in "details".
RPCMethod gettransaction()
{
    return RPCMethod{
        "gettransaction",
        "Get detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC "
             "decoderawtransaction)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", GetTransactionDoc()},
        RPCExamples{HelpExampleCommandLine("gettransaction", "\"" + EXAMPLE_TXID + "\"") +
                    HelpExampleCommandLine("gettransaction", "\"" + EXAMPLE_TXID + "\" true") +
                    HelpExampleCommandLine("gettransaction", "\"" + EXAMPLE_TXID + "\" false true") +
                    HelpExampleJsonRpc("gettransaction", "\"" + EXAMPLE_TXID + "\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();
            // The lock is held to the end because wtx refers straight into mapWallet and the
            // helpers called below require it. It also keeps the confirmations and the last
            // processed block in the answer consistent with each other.
            LockGuard lock{wallet.m_wallet_mutex};

            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const bool verbose{self.ArgValue<bool>(2)};
            const auto found{wallet.mapWallet.find(txid)};
            if (found == wallet.mapWallet.end()) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            const CWalletTx& wtx{found->second};
            const CTransaction& tx{*wtx.GetTx()};

            // Credit is what the outputs bring to the wallet, debit what the inputs take from it.
            // Change counts as credit, which is why neither figure alone can be shown as the
            // amount.
            const CAmount credit{CachedWalletTxCredit(wallet, wtx, /*avoid_reuse=*/false)};
            const CAmount debit{CachedWalletTxDebit(wallet, wtx, /*avoid_reuse=*/false)};
            UniValue entry{UniValue::JOBJ};
            if (WalletTxSpendsOwnOutputs(wallet, wtx)) {
                // The fee is what the inputs the wallet paid leave over the
                // outputs; "amount" counts the outputs only.
                const CAmount out{tx.GetValueOut()};
                // Say the wallet spends 10, pays 7 to someone else and gets 2.9 back as change.
                // Credit is 2.9, debit 10 and the outputs sum to 9.9, so the amount is 2.9 - 9.9 =
                // -7 and the fee 9.9 - 10 = -0.1. Both are negative because they leave the wallet.
                entry.set_member("amount", AmountToUniValue(credit - out));
                entry.set_member("fee", AmountToUniValue(out - debit));
            } else {
                // Nothing of the wallet's own is spent here, so there is no fee to separate and
                // the "fee" key is left out.
                entry.set_member("amount", AmountToUniValue(credit - debit));
            }
            // This comes after "amount" and "fee", so those two stay at the front of the object.
            WalletTxToJSON(wallet, wtx, entry);

            UniValue details{UniValue::JARR};
            // No label filter is passed, so sends and receipts both appear. With a minimum depth
            // of 0 the receive side of a conflicted transaction is missing, and "details" may then
            // be an empty array.
            AppendTxListEntries(wallet, wtx, 0, false, details, std::nullopt);
            entry.set_member("details", std::move(details));
            entry.set_member("hex", TransactionToHex(tx));
            if (verbose) {
                UniValue decoded{UniValue::JOBJ};
                // The hex form is switched off because the outer object already holds it under
                // "hex". The callback lets the decoded outputs be marked as change, which takes
                // wallet knowledge that the general decoder does not have.
                TxToUniv(tx, uint256{}, decoded, /*include_hex=*/false, /*txundo=*/nullptr,
                         TxVerbosity::SHOW_DETAILS,
                         [&wallet](const CTxOut& txout) {
                             // Called back before TxToUniv returns, under the lock above.
                             AssertLockHeld(wallet.m_wallet_mutex);
                             return IsChangeOutput(wallet, txout);
                         });
                entry.set_member("decoded", std::move(decoded));
            }
            // Still under the lock, so the block named here is the one the confirmations above
            // were counted from.
            PushLastProcessedBlock(entry, wallet);
            return entry;
        }};
}

// The handler finds where the given block meets the wallet's chain, lists the transactions above
// that point, walks the abandoned branch back to it for "removed", and names a block from which
// the next call can go on.
RPCMethod listsinceblock()
{
    return RPCMethod{
        "listsinceblock",
        "Get all transactions in blocks since block [blockhash], or all transactions if omitted.\n"
        "If \"blockhash\" is no longer a part of the main chain, transactions from the fork point onward are "
        "included.\n"
        "Additionally, if include_removed is set, transactions affecting the wallet which were removed are "
        "returned in the \"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", RPCArg::Type::NUM, RPCArg::Default{1},
             "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: "
             "this "
             "is not used as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"include_removed", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Show transactions that were removed due to a reorg in the \"removed\" array\n"
             "(not guaranteed to work on pruned nodes)"},
            {"include_change", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Also add entries for change outputs.\n"},
            {"label", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Return only incoming transactions paying to addresses with the specified label.\n"},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::ARR,
                 "transactions",
                 "",
                 {
                     {RPCResult::Type::OBJ, "", "", TxListEntryDoc()},
                 }},
                {RPCResult::Type::ARR,
                 "removed",
                 /*optional=*/true,
                 "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                 "Note: transactions that were re-added in the active chain will appear as-is in this array, "
                 "and "
                 "may thus have a positive confirmation count.",
                 {
                     {RPCResult::Type::OBJ, "", "", TxListEntryDoc(),
                      RPCResultOptions{.elision = std::string{}}},
                 }},
                {RPCResult::Type::STR_HEX, "lastblock",
                 "The hash of the block (target_confirmations-1) from the best block on the main chain, or "
                 "the "
                 "genesis hash if the referenced block does not exist yet. This is typically used to feed "
                 "back "
                 "into listsinceblock the next time you call it. So you would generally use a "
                 "target_confirmations of say 6, so you will be continually re-notified of transactions "
                 "until "
                 "they've reached 6 confirmations plus any new ones"},
            }},
        RPCExamples{HelpExampleCommandLine("listsinceblock", "") +
                    HelpExampleCommandLine("listsinceblock", "\"" + EXAMPLE_BLOCK_HASH + "\" 6") +
                    HelpExampleJsonRpc("listsinceblock", "\"" + EXAMPLE_BLOCK_HASH + "\", 6")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.WaitForChainSync();
            // One lock spans the whole answer: the ancestor, the depth threshold and "lastblock"
            // are all measured from the wallet's last block, and they would contradict each other
            // if it moved in between.
            LockGuard lock{wallet.m_wallet_mutex};

            // The given block, and where it meets the wallet's chain.
            std::optional<int> given_height;
            // This stays 0 when no block is given, but is then never used: the threshold and the
            // branch walk both depend on given_height being set.
            int ancestor_height{0};
            uint256 given_block;
            // An empty text counts as no block, so everything is listed.
            if (!request.params[0].is_null() && !request.params[0].get_str().empty()) {
                given_block = ParseHashParam(request.params[0], "blockhash");
                int height{0};
                // Two heights come back: that of the fork point and that of the given block
                // itself. They are equal when the given block lies on the wallet's chain.
                if (!wallet.chain().lookupCommonAncestor(given_block, wallet.GetLastBlockHash(),
                                                         FoundBlock().height(ancestor_height),
                                                         FoundBlock().height(height))) {
                    throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                given_height = height;
            }
            int target_confirms{self.ArgValue<int>(1)};
            // A target of 0 would ask for the block above the wallet's last one, which does not
            // exist. Too large a target is no error; it is cut down further below.
            if (target_confirms < 1) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter");
            const bool include_removed{self.ArgValue<bool>(3)};
            const bool include_change{self.ArgValue<bool>(4)};
            std::optional<std::string> filter_label;
            if (!request.params[5].is_null()) filter_label = ReadLabelParam(request.params[5]);

            const int last_height{wallet.GetLastBlockHeight()};
            // Transactions buried at least this deep below the wallet's
            // last block were already listed since the given block.
            const std::optional<int> threshold{
                given_height ? std::optional<int>{last_height + 1 - ancestor_height} : std::nullopt};
            ParentDescriptorTexts descriptor_texts;
            UniValue transactions{UniValue::JARR};
            // The walk follows mapWallet and not m_tx_by_order, so callers must not expect the
            // entries sorted by age.
            for (const auto& [txid, wtx] : wallet.mapWallet) {
                PacedShutdownCheck(wallet.chain());
                const int depth{wallet.TxConfirmationDepth(wtx)};
                // The absolute value treats conflicts alike: with a threshold of 6, a depth of -3
                // is a recent conflict and is listed, while -6 is old and skipped. The fork point
                // is never above the last block, so the threshold is at least 1 and unconfirmed
                // transactions, at depth 0, always pass.
                if (threshold && std::abs(depth) >= *threshold) continue;
                AppendTxListEntries(wallet, wtx, 0, true, transactions, filter_label, include_change,
                                    &descriptor_texts);
            }

            // The blocks of the given block's branch above the fork point,
            // newest first: what the wallet saw in them left its chain.
            UniValue removed{UniValue::JARR};
            if (include_removed && given_height) {
                uint256 hash{given_block};
                // For a given block at 103 and a fork point at 100 this reads 103, 102 and 101 and
                // stops before the shared block. On the wallet's own chain the heights are equal,
                // the loop does not run and "removed" stays empty.
                for (int height = *given_height; height > ancestor_height; --height) {
                    ThrowIfShuttingDown(wallet.chain());
                    CBlock block;
                    // A block the node cannot read from disk comes back
                    // with a null header (no difficulty bits).
                    if (!wallet.chain().findBlock(hash, FoundBlock().data(block)) || block.nBits == 0) {
                        throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
                    }
                    for (const CTransactionRef& tx : block.vtx) {
                        PacedShutdownCheck(wallet.chain());
                        // The block holds everyone's transactions; only those the wallet knows are
                        // reported.
                        const auto found{wallet.mapWallet.find(tx->GetHash())};
                        if (found == wallet.mapWallet.end()) continue;
                        // The minimum depth is set so low that it filters nothing. Transactions of
                        // an abandoned branch may be conflicted and have a negative depth, and
                        // with the 0 used above their receive-side entries would vanish.
                        AppendTxListEntries(wallet, found->second, -100000000, true, removed, filter_label,
                                            include_change, &descriptor_texts);
                    }
                    // The next round reads the parent, so hash and height go down together.
                    hash = block.hashPrevBlock;
                }
            }

            // The chain has last_height + 1 blocks, counting height 0, so the clamp keeps the
            // height looked up below from going negative. With the last block at 105, a target of
            // 6 gives height 100, and a target of 500 becomes 106 and gives height 0.
            target_confirms = std::min(target_confirms, last_height + 1);
            uint256 lastblock;
            // One line, so that the check's text names the call as written.
            // clang-format off
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), wallet.GetLastBlockHeight() + 1 - target_confirms, FoundBlock().hash(lastblock)));
            // clang-format on

            UniValue result{UniValue::JOBJ};
            result.append_pair("transactions", std::move(transactions));
            // The key depends on the option alone: when removals are wanted but no block was
            // given, an empty array is still returned.
            if (include_removed) result.append_pair("removed", std::move(removed));
            result.append_pair("lastblock", lastblock.HexText());
            return result;
        }};
}

} // namespace wallet
