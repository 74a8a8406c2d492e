// Writing a wallet backup into a folder held open by a descriptor: the copy
// is made where that folder is, whatever happens to the path that named it,
// holds keys (so only its owner may read it), and never replaces anything
// but a regular file or a link.
#ifndef ZARNOCK_WALLET_DB_BACKUP_FILE_H
#define ZARNOCK_WALLET_DB_BACKUP_FILE_H

#include <compat/held_folder.h>
#include <util/base/result.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace wallet {

/** Why the entry `name` of `folder` must not be replaced by a backup: it is
 *  a folder, a pipe, a device or a socket (asked without opening it, so
 *  nothing blocks); none when it is absent, a regular file or a link. */
std::optional<std::string> BackupEntryRefusal(const compat::HeldFolder& folder, const std::string& name);

/** Why the regular file `name` of `folder` (a link there not followed) is a
 *  wallet's by its first bytes, whatever folder it lies in (a wallet
 *  directory elsewhere holds no lock file that would tell): a legacy wallet
 *  file, which no backup written here is, or a database file under the name
 *  of a wallet's database file or of one of its side files. An earlier
 *  backup under another name may be replaced. */
std::optional<std::string> BackupContentRefusal(const compat::HeldFolder& folder, const std::string& name);

/** The same look at the regular file `entry` of `folder`, as though it
 *  were named `name`: what an exchange of names brought back from the
 *  destination `name` is judged by the name it had there. */
std::optional<std::string> BackupContentRefusal(const compat::HeldFolder& folder, const std::string& entry,
                                                const std::string& name);

/** Why what an exchange of names brought back from a backup's destination
 *  `name` of `folder`, now its entry `entry`, must not be removed: the
 *  checks the destination passed before the copy, made again on it as the
 *  file at that name. None when it may go. */
using BackupEntryCheck = std::function<std::optional<std::string>(
    const compat::HeldFolder& folder, const std::string& entry, const std::string& name)>;

/** Writes `data` as the file `name` of `folder` with mode 0600, replacing a
 *  regular file (or link) there. The bytes go first into an unnamed file of
 *  the folder, forced to disk, which gets a temporary name only once it is
 *  complete and is then exchanged with the destination, so a kill at any
 *  moment leaves either nothing or a complete copy; where the system makes
 *  no unnamed files, into a temporary file of its own name instead. What
 *  the exchange takes out of the way is looked at under the destination's
 *  name, and by `came_back` where given: anything but a regular file or a
 *  link, a file the destination's checks refuse, or a file that changed
 *  while it was looked at is exchanged back, nothing is removed, and the
 *  backup is refused. The error tells the reason (the system's error text
 *  or the refusal). */
util::Result<void> WriteBackupFile(const compat::HeldFolder& folder, const std::string& name,
                                   std::span<const unsigned char> data,
                                   const BackupEntryCheck& came_back = {});

} // namespace wallet

#endif // ZARNOCK_WALLET_DB_BACKUP_FILE_H
