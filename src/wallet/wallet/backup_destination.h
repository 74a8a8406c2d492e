// Where a wallet backup may be written: never over a file that a loaded
// wallet's database uses, nor over a wallet's database file in the wallet
// directory, whatever spelling of the path the caller chose.
#ifndef ZARNOCK_WALLET_WALLET_BACKUP_DESTINATION_H
#define ZARNOCK_WALLET_WALLET_BACKUP_DESTINATION_H

#include <util/files/fs.h>

#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
struct WalletContext;

/** The files on disk that the wallet's database uses: its data file and
 *  the files SQLite may keep beside it (the rollback journal, the
 *  write-ahead log and its shared-memory index), whether they exist now or
 *  not. Empty for a wallet without a database file. */
std::vector<fs::path> DatabaseFilesOf(const CWallet& wallet);

/** The first of `files` that `path` names: the same file (device and
 *  inode) where both exist, else the same canonical path, links of the
 *  existing part followed. */
std::optional<fs::path> SameFileAmong(const fs::path& path, const std::vector<fs::path>& files);

/** Why a backup must not be written to `destination`, or no value when it
 *  may. Refused are, under any spelling (relative, with "..", through a
 *  symbolic link or as another hard link of the file): a file of
 *  `wallet`'s database, of any wallet loaded in `context` or of one being
 *  loaded or restored right now; and in the wallet directory, a file named
 *  like a wallet's database file or one of its side files, or a legacy
 *  wallet file. A destination whose check fails is refused too. A
 *  relative destination is taken from the working directory, as the copy
 *  itself takes it. */
std::optional<std::string> BackupDestinationRefusal(WalletContext& context, const CWallet& wallet,
                                                    const fs::path& destination);

/** The same check, with the refusal written to the wallet's log: true when
 *  the backup may go to `destination`. */
bool CheckBackupDestination(WalletContext& context, const CWallet& wallet, const fs::path& destination);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_BACKUP_DESTINATION_H
