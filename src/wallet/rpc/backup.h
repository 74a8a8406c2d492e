// The parts of importdescriptors that stand alone: reading a request's
// timestamp and importing one request into a descriptor wallet.
#ifndef ZARNOCK_WALLET_RPC_BACKUP_H
#define ZARNOCK_WALLET_RPC_BACKUP_H

#include <util/json/univalue.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>

namespace wallet {

class CWallet;

/** The "timestamp" member of an import request: a number as it stands, the
 *  text "now" as `now`; -3 when it is missing (or the request is not an
 *  object) and for any other value. */
int64_t ReadImportTimestamp(const UniValue& request, int64_t now);

/** Refuses with -8, before anything is imported, requests whose descriptors
 *  would have the wallet derive more than MAX_CALL_POSITIONS positions in
 *  total: each counts the window its manager derives from position 0 (to
 *  the end of its range, the wallet's keypool range when a ranged request
 *  names none, or further to its next index plus the keypool size; 1 when
 *  unranged) times its multipath alternatives. Requests that their import
 *  refuses before deriving count none. `requests` is an array. */
void CheckImportPositions(const CWallet& wallet, const UniValue& requests);

/** Imports one request object into the wallet and returns its result object
 *  ("success", then "error" on a refusal, then "warnings" when there are
 *  any). Refusals never throw; JSON type errors of the members, failed
 *  internal checks and storage failures do. The caller holds the wallet
 *  lock; nothing is rescanned. */
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& request, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_BACKUP_H
