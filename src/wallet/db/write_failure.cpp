/*
 * Builds the tail of a wallet error from the database's file path and its last write failure, for
 * callers to append.
 */
#include <wallet/db/write_failure.h>

#include <wallet/db/db.h>

namespace wallet {

std::string WriteFailureNote(const WalletDatabase& database)
{
    const std::string cause{database.LastWriteFailure()};
    return ": the wallet file " + database.FilePath() + " could not be written" +
           (cause.empty() ? std::string{} : " (" + cause + ")") +
           "; if its disk is full, free space on it and try again";
}

} // namespace wallet
