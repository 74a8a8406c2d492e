// The description block of a wallet transaction and the list entries of its
// outputs, as gettransaction, listtransactions and listsinceblock show them.
#include <wallet/rpc/transactions.h>

#include <common/keys/key_io.h>
#include <common/textforms/core_io.h>
#include <node/interfaces/chain.h>
#include <node/rpc/blockchain_commands.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <list>
#include <set>
#include <utility>

namespace wallet {

using interfaces::FoundBlock;

namespace {

// The ids come out in the order of the set and without duplicates. An empty set gives an empty
// array, so the conflict keys are present even when there is nothing to report.
UniValue HashArray(const std::set<Txid>& ids)
{
    UniValue array{UniValue::JARR};
    for (const Txid& id : ids)
        array.append(id.HexText());
    return array;
}

//! The replaceability text of an unconfirmed transaction, as the chain
//! judges it: unknown (0), replaceable (1), otherwise not.
std::string ReplaceabilityText(interfaces::Chain& chain, const CTransaction& tx)
{
    // The cases are tied to the numeric values of the chain's result type. Renumbering that type
    // would change the texts without any compile error, and a newly added value would read as
    // "no".
    switch (static_cast<int>(chain.checkReplaceability(tx))) {
    case 0:
        return "unknown";
    case 1:
        return "yes";
    default:
        return "no";
    }
}

//! The category of a receive-side entry.
std::string ReceiveCategory(const CWallet& wallet, const CWalletTx& wtx, int depth) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // The order of the tests matters. A coinbase transaction without confirmations is called
    // "orphan" before its maturity is looked at, so "immature" and "generate" are used only from
    // depth 1 on.
    if (!wtx.IsCoinBase()) return "receive";
    if (depth < 1) return "orphan";
    return wallet.IsImmatureCoinbaseTx(wtx) ? "immature" : "generate";
}

// TxListEntryDoc uses this text directly and the gettransaction help reaches it through
// TxCategoryDoc, so both helps stay the same. The names must match those given by ReceiveCategory
// and the "send" set in BuildTxListEntries.
const std::string CATEGORY_DOC{
    "The transaction category.\n"
    "\"send\"                  Transactions sent.\n"
    "\"receive\"               Non-coinbase transactions received.\n"
    "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
    "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
    "\"orphan\"                Orphaned coinbase transactions received."};

/** Builds the entries in the order of the list and hands each to `push`;
 *  the two public forms differ only in where the entries go. */
template<typename Push>
void BuildTxListEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_description,
                        const std::optional<std::string>& filter_label, bool include_change,
                        ParentDescriptorTexts* descriptor_texts, Push push) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    std::list<TxOutputEntry> received;
    std::list<TxOutputEntry> sent;
    CAmount fee{0};
    // One call splits the outputs into the two lists and yields a single fee for the whole
    // transaction. An output the wallet pays to itself can stand in both lists and then gives two
    // entries.
    GetAmounts(wallet, wtx, received, sent, fee, include_change);
    const bool abandoned{wtx.isAbandoned()};

    // A label filter asks for incoming payments only, so the send side is left out entirely and
    // not matched against labels.
    if (!filter_label) {
        for (const TxOutputEntry& output : sent) {
            // One transaction may pay thousands of outputs.
            PacedShutdownCheck(wallet.chain());
            UniValue entry{UniValue::JOBJ};
            PushAddressIfValid(entry, output.destination);
            entry.append_pair("category", "send");
            // Sent amounts are turned negative: an output of 3 is shown as -3.
            entry.append_pair("amount", AmountToUniValue(-output.amount));
            // The key is set only for an address the book knows; a known address without a label
            // shows an empty one.
            if (const AddressBookEntry * book{wallet.LookupAddressBookEntry(output.destination)}) {
                entry.append_pair("label", book->label.value_or(""));
            }
            entry.append_pair("vout", output.vout);
            // Each send entry repeats the fee of the whole transaction. With a fee of 0.1 and
            // three send entries, -0.1 appears three times, so adding it up over entries counts it
            // too often.
            entry.append_pair("fee", AmountToUniValue(-fee));
            if (with_description) WalletTxToJSON(wallet, wtx, entry);
            // In a send entry this key follows the description fields, in a receive entry it
            // precedes them. Moving it changes the key order that callers see.
            entry.set_member("abandoned", abandoned);
            push(std::move(entry));
        }
    }

    // A transaction with nothing on the receive side is done, and its depth need not be worked out
    // here.
    if (received.empty()) return;
    const int depth{wallet.TxConfirmationDepth(wtx)};
    // The minimum depth applies to the transaction as a whole and only to its receive side; the
    // send entries have already been pushed.
    if (depth < min_depth) return;
    for (const TxOutputEntry& output : received) {
        PacedShutdownCheck(wallet.chain());
        const AddressBookEntry* book{wallet.LookupAddressBookEntry(output.destination)};
        // An address missing from the book counts as having an empty label, so a filter for the
        // empty label matches it as well.
        const std::string label{book ? book->label.value_or("") : ""};
        if (filter_label && label != *filter_label) continue;
        UniValue entry{UniValue::JOBJ};
        PushAddressIfValid(entry, output.destination);
        // The output index leads back to the script, which the parent descriptors are looked up
        // by. The checked access throws if the index does not belong to this transaction.
        const CScript& script{wtx.GetTx()->vout.at(output.vout).scriptPubKey};
        // The cache is optional: gettransaction, with a single transaction to show, passes none,
        // while the two list commands share one across their whole walk.
        if (descriptor_texts) {
            PushParentDescriptors(wallet, script, entry, *descriptor_texts);
        } else {
            PushParentDescriptors(wallet, script, entry);
        }
        entry.append_pair("category", ReceiveCategory(wallet, wtx, depth));
        entry.append_pair("amount", AmountToUniValue(output.amount));
        // The label is shown only when the book has the address, even though the filter above
        // treats a missing one as empty. Callers can thus tell an unknown address from an
        // unlabelled one.
        if (book) entry.append_pair("label", label);
        entry.append_pair("vout", output.vout);
        entry.append_pair("abandoned", abandoned);
        if (with_description) WalletTxToJSON(wallet, wtx, entry);
        push(std::move(entry));
    }
}

} // namespace

// The keys fall into three groups: the state in the chain, the identity and conflicts, and the
// optional notes. Each is written with set_member, so the function can run on an object that
// already has fields, as it does for gettransaction.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
{
    interfaces::Chain& chain{wallet.chain()};
    const CTransactionRef& tx{wtx.GetTx()};
    const int confirms{wallet.TxConfirmationDepth(wtx)};
    entry.set_member("confirmations", confirms);
    if (wtx.IsCoinBase()) entry.set_member("generated", true);
    // The state decides between two sets of keys: a confirmed transaction gets the block fields,
    // any other gets "trusted". The two never appear together.
    if (const auto* conf{wtx.state<TxStateConfirmed>()}) {
        entry.set_member("blockhash", conf->confirmed_block_hash.HexText());
        entry.set_member("blockheight", conf->confirmed_block_height);
        entry.set_member("blockindex", conf->position_in_block);
        // The variable has no value until findBlock fills it in. The check throws when the block
        // is not found, so it is never read unset.
        int64_t block_time;
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time)));
        entry.set_member("blocktime", block_time);
    } else {
        entry.set_member("trusted", IsWalletTxTrusted(wallet, wtx));
    }
    entry.set_member("txid", tx->GetHash().HexText());
    entry.set_member("wtxid", wtx.GetWitnessHash().HexText());
    UniValue alternates{UniValue::JARR};
    // m_txs holds the variants of this transaction by wtxid. The one in use is already shown under
    // "wtxid" and is skipped, so a transaction with a single variant gets an empty array.
    for (const auto& [wtxid, variant] : wtx.m_txs) {
        if (wtxid != wtx.GetWitnessHash()) alternates.append(wtxid.HexText());
    }
    entry.set_member("alternate_wtxids", std::move(alternates));
    entry.set_member("walletconflicts", HashArray(wallet.CollectTxConflicts(wtx)));
    entry.set_member("mempoolconflicts", HashArray(wtx.Extras().m_mempool_conflicts));
    entry.set_member("time", int64_t{wtx.GetEffectiveTime()});
    entry.set_member("timereceived", int64_t{wtx.m_time_received});
    // The key is present only when the node enables this deprecated field. Conflicted
    // transactions, with negative confirmations, go to the chain just like unconfirmed ones.
    if (chain.isDeprecatedRpcEnabled("vip125")) {
        // A confirmed transaction can no longer be replaced; only the
        // chain can judge an unconfirmed one.
        entry.set_member("vip125-replaceable", confirms <= 0 ? ReplaceabilityText(chain, *tx) : "no");
    }
    const WalletTxExtras& extras = wtx.Extras();
    // These keys are left out when the value is absent, in contrast to the conflict arrays above,
    // which are shown even when empty.
    if (extras.m_comment) entry.set_member("comment", *extras.m_comment);
    if (extras.m_to) entry.set_member("to", *extras.m_to);
    if (extras.m_replaces_txid) entry.set_member("replaces_txid", extras.m_replaces_txid->HexText());
    if (extras.m_replaced_by_txid) entry.set_member("replaced_by_txid", extras.m_replaced_by_txid->HexText());
}

// The help order differs from the order in which WalletTxToJSON sets the keys. The last field,
// "parent_descs", is not set there at all but by BuildTxListEntries for receive-side entries. A
// new description field must be added both here and in WalletTxToJSON.
std::vector<RPCResult> WalletTxDescriptionDoc()
{
    return {
        {RPCResult::Type::NUM, "confirmations",
         "The number of confirmations for the transaction. Negative confirmations means the\n"
         "transaction conflicted that many blocks ago."},
        {RPCResult::Type::BOOL, "generated", /*optional=*/true,
         "Only present if the transaction's only input is a coinbase one."},
        {RPCResult::Type::BOOL, "trusted", /*optional=*/true,
         "Whether we consider the transaction to be trusted and safe to spend from.\n"
         "Only present when the transaction has 0 confirmations (or negative confirmations, if conflicted)."},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true,
         "The block hash containing the transaction."},
        {RPCResult::Type::NUM, "blockheight", /*optional=*/true,
         "The block height containing the transaction."},
        {RPCResult::Type::NUM, "blockindex", /*optional=*/true,
         "The index of the transaction in the block that includes it."},
        {RPCResult::Type::NUM_TIMESTAMP, "blocktime", /*optional=*/true,
         "The block time expressed in " + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
        {RPCResult::Type::STR_HEX, "wtxid", "The hash of serialized transaction, including witness data."},
        {RPCResult::Type::ARR,
         "alternate_wtxids",
         "The wtxids of transactions with different witness data but the same txid.",
         {
             {RPCResult::Type::STR_HEX, "wtxid", "The witness transaction id."},
         }},
        {RPCResult::Type::ARR,
         "walletconflicts",
         "Confirmed transactions that have been detected by the wallet to conflict with this transaction.",
         {
             {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
         }},
        {RPCResult::Type::STR_HEX, "replaced_by_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {RPCResult::Type::STR_HEX, "replaces_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {RPCResult::Type::ARR,
         "mempoolconflicts",
         "Transactions in the mempool that directly conflict with either this transaction or an ancestor "
         "transaction",
         {
             {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
         }},
        {RPCResult::Type::STR, "to", /*optional=*/true,
         "If a comment to is associated with the transaction."},
        {RPCResult::Type::NUM_TIMESTAMP, "time",
         "The transaction time expressed in " + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::NUM_TIMESTAMP, "timereceived",
         "The time received expressed in " + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::STR, "comment", /*optional=*/true,
         "If a comment is associated with the transaction, only present if not empty."},
        {RPCResult::Type::STR, "vip125-replaceable", /*optional=*/true,
         "(\"yes|no|unknown\") (DEPRECATED) Whether this transaction signals VIP125 replaceability or has an "
         "unconfirmed ancestor signaling VIP125 replaceability.\n"
         "May be unknown for unconfirmed transactions not in the mempool because their unconfirmed ancestors "
         "are unknown."},
        {RPCResult::Type::ARR,
         "parent_descs",
         /*optional=*/true,
         "Only if 'category' is 'receive'. List of parent descriptors for the output script of this coin.",
         {
             {RPCResult::Type::STR, "desc", "The descriptor string."},
         }},
    };
}

void PushAddressIfValid(UniValue& entry, const CTxDestination& dest)
{
    // An output without an address form, such as OP_RETURN data, gives an entry with no "address"
    // key rather than an empty one.
    if (IsValidDestination(dest)) entry.set_member("address", FormatDestination(dest));
}

void AppendTxListEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_description,
                         UniValue& entries, const std::optional<std::string>& filter_label,
                         bool include_change, ParentDescriptorTexts* descriptor_texts)
{
    // The lambda captures by reference, which is fine because BuildTxListEntries calls it only
    // while it runs and does not keep it.
    BuildTxListEntries(wallet, wtx, min_depth, with_description, filter_label, include_change,
                       descriptor_texts, [&](UniValue&& entry) { entries.append(std::move(entry)); });
}

void AppendTxListEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_description,
                         std::vector<UniValue>& entries, const std::optional<std::string>& filter_label,
                         bool include_change, ParentDescriptorTexts* descriptor_texts)
{
    // listtransactions uses this form, since it has to pick and reverse entries after collecting
    // them.
    BuildTxListEntries(wallet, wtx, min_depth, with_description, filter_label, include_change,
                       descriptor_texts, [&](UniValue&& entry) { entries.push_back(std::move(entry)); });
}

std::vector<RPCResult> TxListEntryDoc()
{
    std::vector<RPCResult> doc{
        {RPCResult::Type::STR, "address", /*optional=*/true,
         "The zarnock address of the transaction (not returned if the output does not have an address, e.g. "
         "OP_RETURN null data)."},
        {RPCResult::Type::STR, "category", CATEGORY_DOC},
        {RPCResult::Type::AMOUNT, "amount",
         "The amount in " + CURRENCY_UNIT +
             ". This is negative for the 'send' category, and is positive\nfor all other categories"},
        {RPCResult::Type::NUM, "vout", "the vout value"},
        {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
         "The amount of the fee in " + CURRENCY_UNIT +
             ". This is negative and only available for the\n'send' category of transactions."},
    };
    for (RPCResult& field : WalletTxDescriptionDoc())
        doc.push_back(std::move(field));
    doc.push_back({RPCResult::Type::BOOL, "abandoned",
                   "'true' if the transaction has been abandoned (inputs are respendable)."});
    // "label" must remain the last field, because the listtransactions help takes it off the end
    // and moves it behind "amount".
    doc.push_back(
        {RPCResult::Type::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"});
    return doc;
}

//! The category text, shared with the commands whose help repeats it.
const std::string& TxCategoryDoc() { return CATEGORY_DOC; }

} // namespace wallet
