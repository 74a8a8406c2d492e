// How the wallet's history commands describe a wallet transaction: the
// common block of description fields, the list entries one transaction
// turns into, and the help documentation of both. The received-lists tally
// shared by the two received-list commands lives here too.
//
// Every routine reads wallet state that the wallet lock guards; the caller
// holds that lock for the whole call.
#ifndef ZARNOCK_WALLET_RPC_TRANSACTIONS_H
#define ZARNOCK_WALLET_RPC_TRANSACTIONS_H

#include <common/keys/addresstype.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
class CWalletTx;

/** Sets the description fields of `wtx` on the object `entry`, in their
 *  fixed order; a key the object holds already keeps its place and takes
 *  the new value. A confirmed transaction whose block the chain does not
 *  know raises NonFatalCheckError after the block fields but "blocktime". */
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

//! The help entries of the description fields (20, in help order).
std::vector<RPCResult> WalletTxDescriptionDoc();

//! Sets "address" when `dest` is a valid destination; nothing otherwise.
void PushAddressIfValid(UniValue& entry, const CTxDestination& dest);

/** Appends the list entries of `wtx` to the array `entries`: its "send"
 *  entries unless a label filter is given, then its receive-side entries
 *  when its depth is at least `min_depth`, those of other labels dropped
 *  under a filter. With `with_description` each entry carries the
 *  description fields. A command listing many transactions passes one
 *  `descriptor_texts` cache for all of them. */
void AppendTxListEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_description,
                         UniValue& entries, const std::optional<std::string>& filter_label,
                         bool include_change = false, ParentDescriptorTexts* descriptor_texts = nullptr) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! The same entries appended to a plain sequence.
void AppendTxListEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_description,
                         std::vector<UniValue>& entries, const std::optional<std::string>& filter_label,
                         bool include_change = false, ParentDescriptorTexts* descriptor_texts = nullptr) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

//! The help entries of one list entry.
std::vector<RPCResult> TxListEntryDoc();
//! The help text of an entry's "category": the five categories explained.
const std::string& TxCategoryDoc();

/** The received lists: per address of the address book (or per label with
 *  `by_label`), what the wallet's transactions paid it. Reads minconf,
 *  include_empty and, without `by_label`, the address filter from the
 *  positional `params`; -4 for a filter that is no address. */
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label,
                      bool include_immature_coinbase) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_TRANSACTIONS_H
