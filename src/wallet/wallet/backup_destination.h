// Where a wallet backup may be written: never over a file that a loaded
// wallet's database uses, in this program or another, nor over the database
// file of a wallet this node can load, nor over a file the node itself
// keeps, whatever spelling of the path the caller chose.
#ifndef ZARNOCK_WALLET_WALLET_BACKUP_DESTINATION_H
#define ZARNOCK_WALLET_WALLET_BACKUP_DESTINATION_H

#include <compat/held_folder.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <wallet/db/backup_file.h>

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
 *  existing part followed, or, for paths that differ in letter case alone,
 *  the same path once each step is spelled as its folder lists it (where a
 *  file system folds case). */
std::optional<fs::path> SameFileAmong(const fs::path& path, const std::vector<fs::path>& files);

/** Why a backup must not be written to `destination`, or no value when it
 *  may. Refused are, under any spelling (relative, with "..", through a
 *  symbolic link, as another hard link of the file, or in another letter
 *  case where the file system folds case): a file of `wallet`'s database,
 *  of any wallet loaded in `context` or of one being loaded or restored
 *  right now; in the wallet directory (reached by any path, a bind mount
 *  of it included), a file named like a wallet's database file or one of
 *  its side files, names compared as the folder's file system compares
 *  them, or a legacy wallet file; the database file (or a side file) of
 *  every wallet this node can name, loaded or not: each one the wallet
 *  directory holds, linked folders followed, each one of the start-up list
 *  wherever it lies, and each one the context created, restored, migrated
 *  or loaded, each compared as the file itself (device and inode) and by
 *  the identity of its folder and by name, also with the identity its
 *  folder had then, and the same way as the file its links reach, beside
 *  which SQLite keeps the side files; a file the node keeps (`getNodeFiles`
 *  of the context's chain), compared by the identity of its folder and by
 *  name, at its path and at the file its links reach, and anything inside a
 *  folder the node fills; a path that reaches an existing entry
 *  under another spelling than its folder lists, or whose spelling on disk
 *  cannot be told; an existing file that another database connection, of
 *  this or another program, holds locked, or that this program has open;
 *  and a file named like a side file of a database file that is held so,
 *  or of any existing SQLite database file that no one holds.
 *  An older backup that nobody holds is replaced. A destination whose check
 *  fails is refused too. A relative destination is taken from the working
 *  directory, as the copy itself takes it. */
std::optional<std::string> BackupDestinationRefusal(WalletContext& context, const CWallet& wallet,
                                                    const fs::path& destination);

/** The same check, with the refusal written to the wallet's log: true when
 *  the backup may go to `destination`. */
bool CheckBackupDestination(WalletContext& context, const CWallet& wallet, const fs::path& destination);

/** A backup's destination as it was checked: its folder, held open, the
 *  name of the file in it, and the same checks for what the copy's rename
 *  takes from that name (valid while the context and the wallet are). */
struct BackupTarget
{
    compat::HeldFolder folder;
    std::string name;
    BackupEntryCheck came_back;
};

/** Looks the destination's folder up once and holds it; refuses a folder
 *  as destination, an entry there that is a folder, a pipe, a device or a
 *  socket, and everything BackupDestinationRefusal refuses, checked again
 *  by identity through the held folder (so a folder swapped for another
 *  between the check and the copy is never written into). The error reads
 *  "Cannot write <destination>: <reason>."; the refusal is logged. The
 *  place check it gives the copy (BackupEntryCheck::place) also refuses a
 *  held folder that the destination's path no longer leads to
 *  (compat::FolderMovedReason) or that came to lie in this node's wallet
 *  directory under a wallet's file name. */
util::Result<BackupTarget> HoldBackupDestination(WalletContext& context, const CWallet& wallet,
                                                 const fs::path& destination);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_BACKUP_DESTINATION_H
