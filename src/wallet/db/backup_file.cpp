#include <wallet/db/backup_file.h>

#include <common/chainparams/wallet_application_id.h>
#include <compat/files.h>
#include <util/base/syserror.h>
#include <util/files/held_marks.h>
#include <util/files/wallet_file_heads.h>
#include <util/format/tinyformat.h>
#include <util/random/random.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {
//! Whether `folder` still lies where it lay when `judged` was taken.
bool SameFolder(const compat::HeldFolder& folder, const compat::FolderPlace& judged)
{
    return compat::PlaceOfFolder(folder.Descriptor()) == judged;
}

//! Told after a refusal made once the copy was written: it went with it.
constexpr std::string_view NOTHING_LEFT{"; nothing of the copy is left on disk"};

util::Result<void> Failed(const std::string& why) { return util::Error{BilingualFromText(why)}; }

util::Result<void> SystemFailed(const std::string& what, int error)
{
    return Failed(tinyformat::FormatToString("%s: %s", what, SystemErrorText(error)));
}

//! A name of the folder for the finished copy until it replaces the destination.
std::string TemporaryName(const std::string& name)
{
    return tinyformat::FormatToString("%s.%08x.tmp", name,
                                      static_cast<unsigned>(FastRandomContext().Next64() & 0xffffffff));
}

bool WriteAll(int fd, std::span<const unsigned char> data)
{
    while (!data.empty()) {
        const ssize_t written{write(fd, data.data(), data.size())};
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<size_t>(written));
    }
    return true;
}

/** An open file of the folder for the copy: unnamed where the system makes
 *  such files (nothing is left of it when the process dies before it is
 *  named), else under `temp_name`, made here. Mode 0600 either way. */
//! The new file `temp_name` in the folder, mode 0600; never an entry that
//! is already there.
int OpenNamedCopy(const compat::HeldFolder& folder, const std::string& temp_name)
{
    return openat(folder.Descriptor(), temp_name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
}

int OpenCopy(const compat::HeldFolder& folder, const std::string& temp_name, bool& named)
{
#ifdef O_TMPFILE
    const int unnamed{openat(folder.Descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
    if (unnamed >= 0) {
        named = false;
        return unnamed;
    }
#endif
    named = true;
    return OpenNamedCopy(folder, temp_name);
}

//! Whether a link failed because the file system gives none (rather than
//! for a fault of the disk or of the name).
bool LinkUnsupported(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

//! Gives the unnamed file `fd` the name `temp_name` in the folder.
bool NameCopy(const compat::HeldFolder& folder, int fd, const std::string& temp_name)
{
    const std::string view{"/proc/self/fd/" + std::to_string(fd)};
    if (linkat(AT_FDCWD, view.c_str(), folder.Descriptor(), temp_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
#ifdef AT_EMPTY_PATH
    return linkat(fd, "", folder.Descriptor(), temp_name.c_str(), AT_EMPTY_PATH) == 0;
#else
    return false;
#endif
}

std::function<void(const std::string&)>& ExchangeHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

/** Removes the entry `entry` of the folder only while it is the file
 *  `identity`, never by the name alone: what another program put under the
 *  name stays (compat::RemoveEntryOfIdentity, through the folder's
 *  descriptor). */
void RemoveEntryOf(const compat::HeldFolder& folder, const std::string& entry,
                   const compat::FileIdentity& identity)
{
    if (const std::optional<std::string> through{folder.PathThroughDescriptor()}) {
        std::string left_at;
        if (compat::RemoveEntryOfIdentity(*through + "/" + entry, identity, left_at) !=
            compat::HeldFileRemoval::Failed) {
            return;
        }
        // The drawn name could not be taken (a file system or a disk that
        // refuses the exclusive rename): the entry goes by its name while
        // it is still the file, so that no copy of a wallet is left behind.
    }
    if (BackupEntryIdentity(folder, entry) == identity) folder.RemoveEntry(entry);
}

/** Why the held folder, where it lies now, is no place for the copy named
 *  `name` (BackupEntryCheck::place: its path no longer leads to it, or it
 *  was carried where the checks refuse), with the word that nothing of the
 *  copy is left; none where it still is one. */
std::optional<std::string> PlaceRefusal(const compat::HeldFolder& folder, const std::string& name,
                                        const BackupEntryCheck& came_back)
{
    if (!came_back.place) return std::nullopt;
    const std::optional<std::string> why{came_back.place(folder, name, name)};
    if (!why) return std::nullopt;
    return *why + std::string{NOTHING_LEFT};
}

/** The refusal of a copy whose folder or destination changed since the
 *  checks: where the folder itself was moved away (to a place the checks
 *  do not refuse), that; else BACKUP_DESTINATION_CHANGED. */
std::string ChangedRefusal(const compat::HeldFolder& folder, const std::string& name,
                           const BackupEntryCheck& came_back)
{
    const std::optional<std::string> why{PlaceRefusal(folder, name, came_back)};
    if (why && why->find(compat::FOLDER_MOVED_WORDS) != std::string::npos) return *why;
    return std::string{BACKUP_DESTINATION_CHANGED};
}

/** Puts the finished copy `temp_name` in place of `name`, never replacing
 *  what is not a regular file or a link there, nor what `came_back`
 *  refuses, nor any entry but the one judged there (`judged`; none:
 *  nothing was there), even when another appears after the last look. */
util::Result<void> PutInPlace(const compat::HeldFolder& folder, const std::string& temp_name,
                              const std::string& name, const BackupEntryCheck& came_back,
                              const std::optional<compat::FileIdentity>& judged,
                              const std::optional<compat::FileIdentity>& copy, bool checked,
                              const std::optional<compat::FolderPlace>& folder_named)
{
    for (int attempt{0}; attempt < 8; ++attempt) {
        if (auto why{BackupEntryRefusal(folder, name)}) return Failed(*why);
        if (auto why{BackupContentRefusal(folder, name)}) return Failed(*why);
        const std::optional<compat::EntryKind> kind{folder.KindOf(name)};
        if (!kind) return SystemFailed("it cannot be looked at", errno);
        const std::optional<compat::FileIdentity> there{BackupEntryIdentity(folder, name)};
        if (*kind != compat::EntryKind::Absent && (!there || there != judged)) {
            // Put there after the checks (or where nothing was): nothing
            // judged it.
            return Failed(std::string{BACKUP_DESTINATION_CHANGED});
        }
        if (*kind == compat::EntryKind::Absent) {
            // Where the held folder lies now is judged before the copy takes
            // the free name (a folder above it may have been moved).
            if (auto why{came_back(folder, name, name)}) return Failed(*why + std::string{NOTHING_LEFT});
            if (auto why{PlaceRefusal(folder, name, came_back)}) return Failed(*why);
            const compat::FolderRename moved{
                folder.Rename(temp_name, name, compat::FolderRenameKind::NoReplace)};
            if (moved == compat::FolderRename::Done) {
                // The folder may have been carried away at the very naming:
                // the copy goes again from where it went, by its identity.
                if (auto why{PlaceRefusal(folder, name, came_back)}) {
                    if (copy) RemoveEntryOf(folder, name, *copy);
                    return Failed(*why);
                }
                return {};
            }
            if (moved == compat::FolderRename::Failed && errno == EEXIST)
                continue; // something came: look again
            if (moved == compat::FolderRename::Failed)
                return SystemFailed("the copy cannot be renamed into place", errno);
        } else {
            // The judged entry is looked at again by the destination's
            // checks, as the file at the destination's name, before the
            // exchange (`checked`: before the copy was named), so that the
            // earlier file is under the temporary name for a moment only.
            if (!checked) {
                if (auto why{came_back(folder, name, name)}) return Failed(*why);
            }
            // The entry was neither renamed nor linked since it was judged,
            // so every look at its name saw it, and it is what the exchange
            // takes.
            if (!came_back.StampsHold(folder, name, false) ||
                (folder_named && !SameFolder(folder, *folder_named))) {
                return Failed(ChangedRefusal(folder, name, came_back));
            }
            if (auto why{PlaceRefusal(folder, name, came_back)}) return Failed(*why);
            if (ExchangeHook()) ExchangeHook()(temp_name);
            const compat::FolderRename moved{
                folder.Rename(temp_name, name, compat::FolderRenameKind::Exchange)};
            if (moved == compat::FolderRename::Done) {
                // What was at the destination is now under the temporary
                // name; it may go only when it is the very entry judged, and
                // when what went to the destination is the copy.
                const std::optional<compat::FileIdentity> came{BackupEntryIdentity(folder, temp_name)};
                std::optional<std::string> why;
                if (!came || came != there || !copy || BackupEntryIdentity(folder, name) != copy) {
                    why = std::string{BACKUP_DESTINATION_CHANGED};
                }
                if (!why) why = BackupEntryRefusal(folder, temp_name);
                if (!why) why = BackupContentRefusal(folder, temp_name, name);
                // A lock another program took on the earlier backup after the
                // checks (a read of it as a database, say) is seen on the very
                // file the exchange took, at the last moment, as its identity is.
                if (!why && util::HeldByOthersLock(folder.Descriptor(), temp_name)) {
                    why = util::HeldByOthersLockText() + std::string{"; nothing was removed"};
                }
                // The folder may have been carried away at the very exchange:
                // what was there goes back, and the copy goes with the
                // temporary name.
                if (!why) why = PlaceRefusal(folder, name, came_back);
                if (why) {
                    // Exchanged back: nothing is removed, and whatever is at
                    // either name now is left there.
                    if (folder.Rename(temp_name, name, compat::FolderRenameKind::Exchange) !=
                        compat::FolderRename::Done) {
                        // The temporary name holds what was at the destination.
                        return SystemFailed(tinyformat::FormatToString("%s, and what was there cannot be put "
                                                                       "back from '%s'",
                                                                       *why, temp_name),
                                            errno);
                    }
                    return Failed(*why);
                }
                RemoveEntryOf(folder, temp_name, *came);
                return {};
            }
            if (moved == compat::FolderRename::Failed && errno == ENOENT)
                continue; // it went away: look again
            if (moved == compat::FolderRename::Failed)
                return SystemFailed("the copy cannot be renamed into place", errno);
        }
        // A file system without the exchange: the look just before is what
        // guards the destination.
        if (renameat(folder.Descriptor(), temp_name.c_str(), folder.Descriptor(), name.c_str()) == 0)
            return {};
        return SystemFailed("the copy cannot be renamed into place", errno);
    }
    return Failed("it keeps changing while the copy is put in place");
}

} // namespace

void SetBackupExchangeHook(std::function<void(const std::string&)> hook) { ExchangeHook() = std::move(hook); }

namespace {
std::function<void(const std::string&)>& JudgedHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}
} // namespace

void SetBackupJudgedHook(std::function<void(const std::string&)> hook) { JudgedHook() = std::move(hook); }

void RunBackupJudgedHook(const std::string& step)
{
    if (JudgedHook()) JudgedHook()(step);
}

bool BackupEntryCheck::StampsHold(const compat::HeldFolder& folder, const std::string& name,
                                  bool folder_too) const
{
    if (!judged_taken || !folder_stamp) return true;
    // The folder counts by where it lies (not renamed, nor exchanged), not by
    // its times: they change whenever any other file comes into it or goes,
    // which says nothing about the destination's name, judged by the
    // entry's own stamp below.
    if (folder_too && !SameFolder(folder, *folder_stamp)) return false;
    const std::optional<compat::EntryStamp> now{compat::StampOfEntry(folder.Descriptor(), name)};
    if (!now && errno != ENOENT) return false;
    return now == entry_stamp;
}

std::optional<compat::FileIdentity> BackupEntryIdentity(const compat::HeldFolder& folder,
                                                        const std::string& name)
{
    struct stat status
    {
    };
    if (fstatat(folder.Descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return compat::FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

std::string BackupRefusalText(const std::string& destination, const std::string& why)
{
    // A folder moved while the copy was written is a change to try again
    // after, as one at the destination's name is.
    const bool changed{why.starts_with(BACKUP_DESTINATION_CHANGED) ||
                       why.find(compat::FOLDER_MOVED_WORDS) != std::string::npos};
    // A file of the user's stays where it is: the way out is another path,
    // or that file moved away first.
    const bool not_backup{why.starts_with(NOT_A_BACKUP_WORDS)};
    return tinyformat::FormatToString("Cannot write %s: %s. %s", destination, why,
                                      changed      ? "Try again."
                                      : not_backup ? "Choose another path, or move that file away first."
                                                   : "Choose another path.");
}

namespace {

//! The header bytes that tell a wallet backup: SQLite's header up to and
//! with the application id (at offset 68, big-endian).
constexpr size_t WALLET_BACKUP_HEAD_SIZE{72};

/** What the file starting with `head` holds when it is no wallet backup as
 *  a backup writes it (an SQLite database of this network's wallets); none
 *  when it is one, or empty. */
std::optional<std::string> NotABackup(const std::string& head)
{
    // An empty file holds nothing to lose (a name made beforehand, as
    // mktemp makes one): it is replaced.
    if (head.empty()) return std::nullopt;
    if (!head.starts_with(util::SQLITE_FILE_HEADER)) return "not a database";
    if (head.size() < WALLET_BACKUP_HEAD_SIZE) return "a database too short to be a wallet's";
    const auto byte = [&](size_t at) { return uint32_t{static_cast<unsigned char>(head[at])}; };
    const uint32_t id{byte(68) << 24 | byte(69) << 16 | byte(70) << 8 | byte(71)};
    if (id == WalletApplicationId()) return std::nullopt;
    return tinyformat::FormatToString("a database of another program or of another network's wallets "
                                      "(application id %d)",
                                      static_cast<int32_t>(id));
}

} // namespace

std::optional<std::string> BackupContentRefusal(const compat::HeldFolder& folder, const std::string& name)
{
    return BackupContentRefusal(folder, name, name);
}

std::optional<std::string> BackupContentRefusal(const compat::HeldFolder& folder, const std::string& entry,
                                                const std::string& name)
{
    const auto head{folder.ReadHead(entry, WALLET_BACKUP_HEAD_SIZE)};
    if (!head) {
        // Nothing there, or no regular file (refused by the entry's own
        // check): nothing to judge by content.
        if (errno == ENOENT || errno == EINVAL) return std::nullopt;
        return tinyformat::FormatToString(
            "it cannot be read to tell whether it is a wallet backup (%s), and a "
            "backup replaces nothing else",
            SystemErrorText(errno));
    }
    if (util::IsLegacyWalletHead(head->second, head->first)) {
        return "it is a legacy wallet file, which a backup never replaces";
    }
    if (head->second.starts_with(util::SQLITE_FILE_HEADER) && util::IsWalletDatabaseFileName(name)) {
        return "it is a database file named as a wallet's database file, which a backup never replaces";
    }
    // A backup goes over an earlier backup only: a file the node did not
    // write (a user's text, a settings or configuration file, another
    // program's database) is never lost to it.
    if (std::optional<std::string> what{NotABackup(head->second)}) {
        return tinyformat::FormatToString("%s (it is %s); a backup replaces only an earlier wallet backup",
                                          NOT_A_BACKUP_WORDS, *what);
    }
    return std::nullopt;
}

std::optional<std::string> BackupEntryRefusal(const compat::HeldFolder& folder, const std::string& name)
{
    struct stat status
    {
    };
    if (fstatat(folder.Descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno));
    }
    if (S_ISREG(status.st_mode)) return std::nullopt;
    // A link is the user's (to a folder, to a file of theirs, or to nothing
    // yet): the copy's rename would put the backup in its place.
    if (S_ISLNK(status.st_mode)) return "it is a symbolic link, not a regular file";
    if (S_ISDIR(status.st_mode)) return "it is a folder, not a file";
    if (S_ISSOCK(status.st_mode)) return "it is a socket, not a file";
    return "it is a pipe or a device, not a file";
}

util::Result<void> WriteBackupFile(const compat::HeldFolder& folder, const std::string& name,
                                   std::span<const unsigned char> data, const BackupEntryCheck& came_back)
{
    if (auto why{BackupEntryRefusal(folder, name)}) return Failed(*why);
    if (auto why{BackupContentRefusal(folder, name)}) return Failed(*why);
    // The entry the checks judged, before anything is written.
    const std::optional<compat::FileIdentity> judged{
        came_back.judged_taken ? came_back.judged : BackupEntryIdentity(folder, name)};
    const std::string temp_name{TemporaryName(name)};
    bool named{false};
    int fd{OpenCopy(folder, temp_name, named)};
    if (fd < 0) return SystemFailed("the copy cannot be made in its folder", errno);
    std::optional<compat::FileIdentity> copy{compat::IdentityOfDescriptor(fd)};
    // The copy goes by its identity, so that a file another program put
    // under its temporary name stays.
    const auto discard = [&] {
        if (named && copy) RemoveEntryOf(folder, temp_name, *copy);
    };
    const auto abandon = [&](const std::string& what, int error) {
        close(fd);
        discard();
        return SystemFailed(what, error);
    };
    const auto abandon_for = [&](const std::string& why) {
        close(fd);
        discard();
        return Failed(why);
    };
    bool checked{false};
    std::optional<compat::FolderPlace> folder_named;
    if (!copy) return abandon("the copy cannot be asked", errno);
    if (!WriteAll(fd, data)) return abandon("the copy cannot be written", errno);
    if (fsync(fd) != 0) return abandon("the copy cannot be forced to disk", errno);
    if (!named) {
        // The folder is still the one held and the destination's entry the
        // one judged (another file coming into the folder changes neither):
        // the copy is named where the checks looked.
        if (!came_back.StampsHold(folder, name, true))
            return abandon_for(ChangedRefusal(folder, name, came_back));
        RunBackupJudgedHook("written");
        // A folder above the held one may have been moved meanwhile (into
        // another node's data folder, say) without a change to the held
        // folder's stamps: the destination's checks judge where it lies now
        // before the copy gets any name.
        if (auto why{came_back(folder, name, name)}) return abandon_for(*why + std::string{NOTHING_LEFT});
        if (auto why{PlaceRefusal(folder, name, came_back)}) return abandon_for(*why);
        // With nothing at the destination, the finished copy takes its name
        // straight from its descriptor: linkat never replaces an entry, and a
        // kill at any moment leaves either no file or the whole backup.
        const bool free{folder.KindOf(name) == compat::EntryKind::Absent};
        if (free) RunBackupJudgedHook("naming");
        if (free && NameCopy(folder, fd, name)) {
            // The folder may have been carried away at the very naming: the
            // copy goes again from where it went, known by its descriptor.
            if (auto why{came_back.place ? came_back.place(folder, name, name) : std::nullopt}) {
                const std::optional<std::string> through{folder.PathThroughDescriptor()};
                std::string left_at;
                const bool removed{through &&
                                   compat::RemoveNameOfHeldFile(fd, *through + "/" + name, left_at) ==
                                       compat::HeldFileRemoval::Removed};
                close(fd);
                return Failed(*why +
                              (removed ? std::string{NOTHING_LEFT}
                                       : std::string{"; the copy could not be taken away again from where it "
                                                     "lies now: remove it"}));
            }
            if (close(fd) != 0) return SystemFailed("the copy cannot be written", errno);
            if (fsync(folder.Descriptor()) != 0) {
                return SystemFailed("its folder cannot be forced to disk", errno);
            }
            return {};
        }
        // The destination's checks run again while the copy has no name, so
        // that a process killed during them leaves nothing of it.
        if (auto why{BackupEntryRefusal(folder, name)}) return abandon_for(*why);
        if (auto why{BackupContentRefusal(folder, name)}) return abandon_for(*why);
        const std::optional<compat::FileIdentity> there{BackupEntryIdentity(folder, name)};
        if (there && there != judged) return abandon_for(std::string{BACKUP_DESTINATION_CHANGED});
        if (there) {
            if (auto why{came_back(folder, name, name)}) return abandon_for(*why);
            checked = true;
        }
        if (!NameCopy(folder, fd, temp_name)) {
            if (!LinkUnsupported(errno)) return abandon("the copy cannot be named", errno);
            // A file system that makes unnamed files but gives them no name
            // (no hard links): the copy is written again under its
            // temporary name.
            close(fd);
            fd = OpenNamedCopy(folder, temp_name);
            if (fd < 0) return SystemFailed("the copy cannot be made in its folder", errno);
            named = true;
            copy = compat::IdentityOfDescriptor(fd);
            if (!copy) return abandon("the copy cannot be asked", errno);
            if (!WriteAll(fd, data)) return abandon("the copy cannot be written", errno);
            if (fsync(fd) != 0) return abandon("the copy cannot be forced to disk", errno);
        }
        named = true;
        // The folder the copy was named in: it must still be the held one
        // at the exchange.
        folder_named = compat::PlaceOfFolder(folder.Descriptor());
    }
    if (close(fd) != 0) {
        const int error{errno};
        discard();
        return SystemFailed("the copy cannot be written", error);
    }
    util::Result<void> placed{
        PutInPlace(folder, temp_name, name, came_back, judged, copy, checked, folder_named)};
    if (!placed) {
        discard();
        return placed;
    }
    if (fsync(folder.Descriptor()) != 0) return SystemFailed("its folder cannot be forced to disk", errno);
    return {};
}

BackupCopy CopyBackupInto(const std::string& backup, int fd, const BackupSourceJudge& judge)
{
    BackupCopy result;
    std::string why;
    compat::OpenedFileFacts facts;
    std::FILE* in{compat::OpenRegularFileForReading(backup, why, &facts)};
    if (!in) {
        const int open_errno{errno};
        if (why == "not a regular file") {
            // A socket is refused by its open alone, so no kind was read
            // from a descriptor.
            result.kind = facts.kind.empty() ? compat::NotRegularKind(S_IFSOCK) : facts.kind;
        } else {
            result.error = open_errno;
            result.backup_failed = true;
        }
        return result;
    }
    if (judge) {
        if (std::optional<std::string> refused{judge(fileno(in))}) {
            std::fclose(in);
            result.refusal = std::move(*refused);
            return result;
        }
    }
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const size_t got{std::fread(buffer.data(), 1, buffer.size(), in)};
        if (got > 0 && !WriteAll(fd, std::span<const unsigned char>{buffer.data(), got})) {
            result.error = errno;
            break;
        }
        if (got < buffer.size()) {
            if (std::ferror(in)) {
                result.error = errno != 0 ? errno : EIO;
                result.backup_failed = true;
            }
            break;
        }
    }
    std::fclose(in);
    if (result.error == 0 && fsync(fd) != 0) result.error = errno;
    result.copied = result.error == 0;
    return result;
}

} // namespace wallet
