// The method factories of the mempool command family, which its command
// table registers, and the argument steps that its submission commands
// share; each unit of the family defines some of them.
#ifndef ZARNOCK_NODE_RPC_MEMPOOL_COMMANDS_H
#define ZARNOCK_NODE_RPC_MEMPOOL_COMMANDS_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <node/rpc/util.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

RPCMethod sendrawtransaction();
RPCMethod getprivatebroadcastinfo();
RPCMethod abortprivatebroadcast();
RPCMethod testmempoolaccept();
RPCMethod getmempoolancestors();
RPCMethod getmempooldescendants();
RPCMethod getmempoolentry();
RPCMethod getmempoolcluster();
RPCMethod gettxspendingprevout();
RPCMethod getmempoolinfo();
RPCMethod getmempoolfeeratediagram();
RPCMethod getrawmempool();
RPCMethod importmempool();
RPCMethod savemempool();
RPCMethod getorphantxs();
RPCMethod submitpackage();

//! The help of the deprecated "vsize" result member.
inline const std::string VSIZE_DEPRECATED_HELP{
    "(DEPRECATED) Was previously erroneously described as the VIP 141 vsize, but is actually sigops-adjusted "
    "vsize.\nUse vsize_vip141 to actually get that behavior or switch to the explicit vsize_adjusted for "
    "retained behavior."};

//! The transaction of `hex` in the witness-aware form only; -22 with
//! `failure` when it is not exactly one transaction.
CTransactionRef DecodeRawTransaction(const std::string& hex, const std::string& failure);
//! The same reading, null when `hex` is not exactly one transaction.
CTransactionRef ReadRawTransaction(const std::string& hex);
//! The same, with the decoded bytes held in `scratch`, whose room the next
//! call can use again.
CTransactionRef ReadRawTransaction(const std::string& hex, std::vector<unsigned char>& scratch);
//! An element of a package argument: -22 "TX decode failed: " + `hex`
//! through QuoteInput (bare) + " Make sure the tx has at least one input."
//! when it does not decode.
//! `scratch` is the buffer of ReadRawTransaction, shared by the elements.
CTransactionRef DecodePackageElement(const std::string& hex, std::vector<unsigned char>& scratch);
//! TransactionVirtualSize(tx, 0, 0) of a transaction that the readings
//! above decoded from exactly `size` bytes, without serializing it again:
//! those bytes are its witness form, whose witness part is counted from
//! the stacks.
int64_t Vip141VirtualSizeOfRead(const CTransaction& tx, size_t size);
//! The elements of a package argument, refused with -8 unless there are 1
//! to 25 of them.
UniValue::EntryList<UniValue> PackageElements(const UniValue& array);

//! The text 0.10 (KZQ/kvB), the default "maxfeerate" of the submission
//! commands, as a JSON string.
UniValue DefaultMaxFeeRate();
//! The text 0.00 (KZQ), the default "maxburnamount", as a JSON string.
UniValue DefaultMaxBurnAmount();
//! The "maxfeerate" argument's help text.
std::string MaxFeeRateHelp();
//! The "maxburnamount" argument's help text.
std::string MaxBurnAmountHelp();

//! 0 for null, else the amount (code -3 for a bad one).
CAmount ParseBurnLimit(const UniValue& value);
//! Throws -25 (maximum burn exceeded) when an unspendable output is worth
//! more than `limit`.
void CheckBurnLimit(const CTransaction& tx, CAmount limit);

#endif // ZARNOCK_NODE_RPC_MEMPOOL_COMMANDS_H
