// The words that follow a wallet error when its file refused a write: which
// file, what the engine gave as the cause, and the way out.
#ifndef ZARNOCK_WALLET_DB_WRITE_FAILURE_H
#define ZARNOCK_WALLET_DB_WRITE_FAILURE_H

#include <string>

namespace wallet {

class WalletDatabase;

/** ": the wallet file <path> could not be written (<cause>); if its disk is
 *  full, free space on it and try again", the cause left out when the engine
 *  told none. */
std::string WriteFailureNote(const WalletDatabase& database);

} // namespace wallet

#endif // ZARNOCK_WALLET_DB_WRITE_FAILURE_H
