// Writing a wallet backup into a folder held open by a descriptor: the copy
// is made where that folder is, whatever happens to the path that named it,
// holds keys (so only its owner may read it), and never replaces anything
// but a regular file or a link. And reading a backup back for a restore
// without ever waiting on what was put under its name.
#ifndef ZARNOCK_WALLET_DB_BACKUP_FILE_H
#define ZARNOCK_WALLET_DB_BACKUP_FILE_H

#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/base/result.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wallet {

/** Why the entry `name` of `folder` must not be replaced by a backup: it is
 *  a folder, a pipe, a device, a socket or a symbolic link (asked without
 *  opening it, so nothing blocks); none when it is absent or a regular
 *  file. */
std::optional<std::string> BackupEntryRefusal(const compat::HeldFolder& folder, const std::string& name);

/** Why the regular file `name` of `folder` (a link there not followed) is a
 *  wallet's by its first bytes, whatever folder it lies in (a wallet
 *  directory elsewhere holds no lock file that would tell): a legacy wallet
 *  file, which no backup written here is, or a database file under the name
 *  of a wallet's database file or of one of its side files, or any other
 *  file that is not a wallet backup as a backup writes it (an SQLite
 *  database of this network's wallets), or one that cannot be read. An
 *  earlier backup under another name may be replaced. */
std::optional<std::string> BackupContentRefusal(const compat::HeldFolder& folder, const std::string& name);

/** The same look at the regular file `entry` of `folder`, as though it
 *  were named `name`: what an exchange of names brought back from the
 *  destination `name` is judged by the name it had there. */
std::optional<std::string> BackupContentRefusal(const compat::HeldFolder& folder, const std::string& entry,
                                                const std::string& name);

/** The checks a backup's destination passed before the copy, for what the
 *  copy's exchange of names takes from the destination `name` of `folder`:
 *  `judged` is the identity of the entry that was there when they were
 *  made (none: nothing was there), so that only that very entry may go;
 *  `check`, where given, tells why the entry `entry` of the folder (the
 *  destination's entry, just before the exchange) must not be replaced,
 *  judged as the file at that name. Without `judged_taken`, what is at the
 *  destination when the write begins is the entry judged. */
struct BackupEntryCheck
{
    using Check = std::function<std::optional<std::string>(
        const compat::HeldFolder& folder, const std::string& entry, const std::string& name)>;
    Check check;
    /** Where given, tells why the held folder, where it lies now, is no
     *  place for the copy named `name` (the destination's path no longer
     *  leads to it, another node's data folder, a folder the node keeps
     *  whole, this node's wallet directory): asked before the copy is named
     *  and again once it took the destination's name, as the folder may be
     *  carried away at the very naming (the copy then goes again, or what
     *  was there is exchanged back). */
    Check place;
    bool judged_taken{false};
    std::optional<compat::FileIdentity> judged;
    //! With `judged_taken`: where the folder lay and the stamp of the entry
    //! at the name when they were judged (none: nothing was there). The
    //! entry must keep its stamp (a rename, also an exchange away and back,
    //! means the checks may have seen another entry), and the folder its
    //! place (a rename or an exchange of it, another place); the folder's
    //! own times are not asked, as any other file that comes into it or
    //! goes changes them, which is no change at the destination's name.
    std::optional<compat::FolderPlace> folder_stamp;
    std::optional<compat::EntryStamp> entry_stamp;

    /** Whether the entry `name` of `folder` still bears the judged entry's
     *  stamp and, with `folder_too`, the folder lies where it was judged; always
     *  true where nothing was stamped. */
    bool StampsHold(const compat::HeldFolder& folder, const std::string& name, bool folder_too) const;

    std::optional<std::string> operator()(const compat::HeldFolder& folder, const std::string& entry,
                                          const std::string& name) const
    {
        return check ? check(folder, entry, name) : std::nullopt;
    }
};

/** The identity of the entry `name` of `folder` itself, a link not
 *  followed; none when nothing is there (or it cannot be asked). */
std::optional<compat::FileIdentity> BackupEntryIdentity(const compat::HeldFolder& folder,
                                                        const std::string& name);

/** The reason of a refused backup when what was at the destination changed
 *  between the checks and the copy's exchange: the exchange was undone and
 *  nothing was removed. */
/** The start of the refusal of an existing file that is no wallet backup as
 *  a backup writes it (an SQLite database with this network's wallet
 *  application id): a backup replaces only an earlier backup. */
inline constexpr std::string_view NOT_A_BACKUP_WORDS{"it is a file that is not a wallet backup"};

inline constexpr std::string_view BACKUP_DESTINATION_CHANGED{
    "what was there changed while it was written; nothing was removed"};

/** The refusal of a backup to `destination` for the reason `why`, with the
 *  way out: "Cannot write <destination>: <why>. Try again." for a
 *  destination that changed during the backup, "… Choose another path."
 *  otherwise. */
std::string BackupRefusalText(const std::string& destination, const std::string& why);

/** For tests: `hook` runs with the copy's temporary name just before the
 *  copy is exchanged with the destination; an empty one removes it. */
void SetBackupExchangeHook(std::function<void(const std::string&)> hook);

/** For tests: `hook` runs with the name of the step while a backup's
 *  destination is judged ("judged" once its stamps are taken, "looked" once
 *  its checks passed) and, for a copy without a name, once it is written
 *  ("written", before it is judged again and named) and just before it
 *  takes the free destination's name ("naming", after the last look); an
 *  empty one removes it. */
void SetBackupJudgedHook(std::function<void(const std::string&)> hook);

//! Runs the hook of SetBackupJudgedHook, if any, with `step`.
void RunBackupJudgedHook(const std::string& step);

/** Writes `data` as the file `name` of `folder` with mode 0600, replacing a
 *  regular file (or link) there. The bytes go first into an unnamed file of
 *  the folder, forced to disk; the destination's entry is then looked at
 *  again under its name and by `came_back` (anything but a regular file or
 *  a link, a file the destination's checks refuse, or another entry than
 *  the one judged is refused), and only then is the copy given a temporary
 *  name and exchanged with the destination, so a kill at any moment leaves
 *  either nothing or a complete copy, and the earlier file under the
 *  temporary name for an instant at most. Where the system makes no
 *  unnamed files, the copy has a temporary name of its own from the start.
 *  What the exchange takes out of the way must be that very entry, and
 *  what it puts there the copy; else it is exchanged back at once, nothing
 *  is removed, and the backup is refused (BACKUP_DESTINATION_CHANGED). The
 *  temporary copy and what came back are removed only while they are those
 *  files, by their identity: an entry another program put under the
 *  temporary name stays. The error tells the reason (the system's error
 *  text or the refusal). */
util::Result<void> WriteBackupFile(const compat::HeldFolder& folder, const std::string& name,
                                   std::span<const unsigned char> data,
                                   const BackupEntryCheck& came_back = {});

/** How the copy of a backup file into a restore's own file ended. */
struct BackupCopy
{
    bool copied{false};
    //! What the opened backup is when it is no regular file
    //! (compat::NotRegularKind): nothing was read from it.
    std::string kind;
    //! The system's error number of a failed open, read or write otherwise.
    int error{0};
    //! Whether that error is the backup's (its open or a read), not the
    //! copy's.
    bool backup_failed{false};
    //! Why the opened file is no backup to read (the judge's words):
    //! nothing was read from it.
    std::string refusal;
};

/** Why the regular file open as the descriptor given is no backup to read
 *  (a file some program has in use, say); none when it may be read. */
using BackupSourceJudge = std::function<std::optional<std::string>(int fd)>;

/** Copies the backup file `backup` (a link followed, as the user named it)
 *  into the file open for writing as `fd`, from its current offset, and
 *  forces the copy to disk. The backup is opened without waiting and judged
 *  by the opened descriptor, so a named pipe, a folder or a device put
 *  under its name after it was looked at is told as such and never read,
 *  and the call never waits for a pipe's writer. With `judge`, the opened
 *  file is judged by its descriptor before anything is read from it. */
BackupCopy CopyBackupInto(const std::string& backup, int fd, const BackupSourceJudge& judge = {});

} // namespace wallet

#endif // ZARNOCK_WALLET_DB_BACKUP_FILE_H
