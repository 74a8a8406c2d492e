#include <node/rpc/export_destination.h>

#include <common/chainparams/wallet_application_id.h>
#include <compat/filelock.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/other_node_folder.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/link_target.h>
#include <util/files/own_file.h>
#include <util/files/wallet_file_heads.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace node {

namespace {

//! The identity of the file or folder at `path`, links followed.
std::optional<compat::FileIdentity> IdentityAt(const fs::path& path)
{
    return compat::IdentityOf(fs::PathToUtf8(path));
}

/** The folder of `kept` kept whole that the path `destination` names
 *  lies in as it is spelled (a link in it may lead elsewhere): told from the
 *  words alone, since any look by the path may reach another folder than
 *  the one the export is then written to. */
std::optional<std::string> SpelledInKeptFolder(const fs::path& destination,
                                               const std::vector<interfaces::NodeFile>& kept)
{
    const fs::path spelled{destination.lexically_normal()};
    for (const interfaces::NodeFile& node_file : kept) {
        if (!node_file.whole_folder || node_file.lock_file) continue;
        const fs::path folder{node_file.path.lexically_normal()};
        // The folder's own name, while nothing stands there yet: a file put
        // there would keep the node from making the folder (an index's, a
        // snapshot's coins) at a later start.
        if (spelled == folder) {
            return tinyformat::FormatToString("it is the name of the node's own folder '%s'",
                                              fs::PathToUtf8(node_file.path));
        }
        const fs::path below{spelled.parent_path().lexically_relative(folder)};
        if (!below.empty() && *below.begin() != "..") {
            return tinyformat::FormatToString("it lies in the node's own folder '%s'",
                                              fs::PathToUtf8(node_file.path));
        }
    }
    return std::nullopt;
}

std::runtime_error OpenError(const fs::path& target, const std::string& why)
{
    return std::runtime_error{"Failed to open asmap file: " + fs::PathToUtf8(target) + ": " + why};
}

//! A destination the export refuses to write: named as the export's, not
//! as a map file the node failed to open (the -asmap input reads one).
std::runtime_error RefusalError(const std::string& target, const std::string& why)
{
    return std::runtime_error{"The asmap export is not written to " + target + ": " + why +
                              ". Choose another path"};
}

std::runtime_error CloseError(const fs::path& target, int err)
{
    return std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) + ": " +
                              SystemErrorText(err)};
}

/** Why the entry judged at `name` of the held folder, open as `entry`
 *  without following a link (O_PATH), must not be replaced by an export:
 *  anything but a regular file, and a database file (a wallet's, wherever it
 *  lies, as a wallet loaded from any path or another node's is not in the
 *  lists the node keeps), a legacy wallet file, or a file named as a
 *  wallet's database files are. Every look is at that very file, never at
 *  the name again, which may lead to another entry by now. */
std::optional<std::string> EntryRefusal(const compat::HeldFolder& folder, int entry, const std::string& name)
{
    if (util::IsWalletDatabaseFileName(name)) return "it bears the name of a wallet's database file";
    if (entry < 0) return std::nullopt;
    struct stat status;
    if (::fstat(entry, &status) != 0)
        return tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno));
    if (!S_ISREG(status.st_mode))
        return tinyformat::FormatToString("it is %s, not a regular file",
                                          compat::NotRegularKind(status.st_mode));
    // The judged file itself is opened for reading, through the process's
    // view of its descriptor: no name is looked up again.
    const std::string view{"/proc/self/fd/" + std::to_string(entry)};
    int fd{::open(view.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    // Without that view the name is opened once more; only the judged file
    // itself passes the comparison below.
    if (fd < 0 && errno == ENOENT) {
        fd = ::openat(folder.Descriptor(), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return tinyformat::FormatToString("it cannot be read: %s", SystemErrorText(errno));
    char head[util::LEGACY_WALLET_HEAD_SIZE];
    struct stat opened;
    const bool same{::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == status.st_dev &&
                    opened.st_ino == status.st_ino};
    const ssize_t got{same ? ::pread(fd, head, sizeof(head), 0) : -1};
    // A running node's log, PID, cookie, settings or configuration file
    // outside its data folders: told by the lock it holds on it.
    const bool locked{same && util::HeldByOthersLockOn(fd)};
    ::close(fd);
    if (!same) return "it is not a regular file";
    if (got == static_cast<ssize_t>(sizeof(head))) {
        const std::string_view start{head, sizeof(head)};
        if (start.substr(0, util::SQLITE_FILE_HEADER.size()) == util::SQLITE_FILE_HEADER) {
            return "it is a database file (a wallet's, perhaps), which an export never replaces";
        }
        if (util::IsLegacyWalletHead(start, static_cast<uint64_t>(opened.st_size))) {
            return "it is a legacy wallet file, which an export never replaces";
        }
    }
    if (locked) return util::HeldByOthersLockText();
    return std::nullopt;
}

//! How many folders up a destination's wallet folders are looked for: a
//! bound against a walk without end, far above any real path's depth.
constexpr int WALLET_FOLDER_WALK_LEVELS{256};

/** How the regular file "wallet.dat" of the folder `fd` is in use: a node that has the wallet loaded holds a
 * record lock on it (another program's shows as a conflicting lock on a fresh look; this node's own as a file
 * it has open). A copy of a wallet (a user's backup) is held by no one. The file is reached through the
 * folder's descriptor, not by a path. */
compat::RecordLockProbe WalletDatabaseUse(int fd)
{
    return compat::ProbeFileRecords("/proc/self/fd/" + std::to_string(fd) + "/wallet.dat");
}

/** Whether the file open as `file` is an SQLite file of `application_id`,
 *  by its header; `file` is closed. */
bool IsWalletDatabaseFile(int file, const std::function<uint32_t()>& application_id)
{
    if (file < 0) return false;
    unsigned char head[72];
    struct stat opened;
    const bool regular{::fstat(file, &opened) == 0 && S_ISREG(opened.st_mode)};
    const ssize_t got{regular ? ::pread(file, head, sizeof(head), 0) : -1};
    ::close(file);
    if (got != static_cast<ssize_t>(sizeof(head)) ||
        std::string_view{reinterpret_cast<const char*>(head), util::SQLITE_FILE_HEADER.size()} !=
            util::SQLITE_FILE_HEADER) {
        return false;
    }
    // The application id lies at offset 68 of the header, big-endian.
    const uint32_t id{uint32_t{head[68]} << 24 | uint32_t{head[69]} << 16 | uint32_t{head[70]} << 8 |
                      uint32_t{head[71]}};
    return id == application_id();
}

/** Whether the file "wallet.dat" of the folder `fd` is an SQLite file of
 *  `application_id`, by its header. */
bool IsWalletDatabaseOf(int fd, const std::function<uint32_t()>& application_id)
{
    return IsWalletDatabaseFile(::openat(fd, "wallet.dat", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY),
                                application_id);
}

/** How the folder `fd` holds a wallet database in use: an entry
 *  "wallet.dat" (a link followed, as the engine follows it) that is a
 *  regular file a node holds as its loaded wallet's database
 *  (WalletDatabaseUse) and an SQLite file of `application_id`. A journal,
 *  write-ahead log or shared-memory file beside it marks nothing by itself:
 *  a copied wallet folder takes them along, and no one writes there.
 *  `ignored` (the destination's own entry) is not counted. */
std::optional<compat::RecordLockProbe>
WalletDatabaseIn(int fd, const std::function<uint32_t()>& application_id, const std::string& ignored)
{
    struct stat status;
    // The lock is looked at first: a file is read only when someone holds
    // it (this node's own open ones include an export's entry, told from a
    // wallet's database by its header).
    if (ignored != "wallet.dat" && ::fstatat(fd, "wallet.dat", &status, 0) == 0 && S_ISREG(status.st_mode)) {
        const compat::RecordLockProbe use{WalletDatabaseUse(fd)};
        if ((use == compat::RecordLockProbe::OpenHere || use == compat::RecordLockProbe::Held) &&
            IsWalletDatabaseOf(fd, application_id)) {
            return use;
        }
    }
    return std::nullopt;
}

//! The path of the folder `fd` leads to now, for a text.
std::string FolderPathOf(int fd)
{
    return compat::PathOfDescriptor(fd).value_or("(a folder whose path cannot be told)");
}

/** The folders of the wallet databases this program has open (its own
 *  loaded wallets', wherever they lie), by identity: found from its open
 *  files, as the node's exports are not told which wallets are loaded. */
std::vector<compat::FileIdentity> OpenWalletFolders()
{
    std::vector<compat::FileIdentity> folders;
    DIR* dir{::opendir("/proc/self/fd")};
    if (!dir) return folders;
    while (const dirent * entry{::readdir(dir)}) {
        const std::string fd_name{entry->d_name};
        if (fd_name == "." || fd_name == "..") continue;
        std::array<char, 4096> link{};
        const ssize_t got{::readlinkat(::dirfd(dir), fd_name.c_str(), link.data(), link.size() - 1)};
        if (got <= 0) continue;
        const fs::path file{std::string_view{link.data(), static_cast<size_t>(got)}};
        if (!file.is_absolute() || file.filename() != "wallet.dat") continue;
        // A loaded wallet's database is open for writing; a look at another
        // node's (an export's entry judged, a lock probed) only reads.
        const int flags{::fcntl(std::atoi(fd_name.c_str()), F_GETFL)};
        if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) continue;
        // A wallet's database by its header (an export being named
        // "wallet.dat" is open here too, and is none).
        const std::string view{"/proc/self/fd/" + fd_name};
        if (!IsWalletDatabaseFile(::open(view.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY),
                                  WalletApplicationId)) {
            continue;
        }
        if (const std::optional<compat::FileIdentity> id{IdentityAt(file.parent_path())})
            folders.push_back(*id);
    }
    ::closedir(dir);
    return folders;
}

/** The identities that the export's wallet folder checks leave to the kept
 *  lists: the node's own folders, and the folders of its own loaded wallets,
 *  which mark no folder as another node's. */
std::vector<compat::FileIdentity> ExportOwnFolders(const std::vector<interfaces::NodeFile>& kept)
{
    std::vector<compat::FileIdentity> own{OwnFolderIdentities(kept)};
    for (const compat::FileIdentity& id : OpenWalletFolders())
        own.push_back(id);
    return own;
}

/** Why the held folder is no place for an export: it lies in the data
 *  folder of another node (the nearest folder up that holds a lock file is
 *  not one of this node's), the name is a lock file's, or names a file the
 *  node keeps in its moved data folder (UserFileFolderRefusal), it is one of the folders of `kept` that are
 *  kept whole, or lies in one, followed up from the descriptor itself (not
 *  by the path, which may lead elsewhere by now), or it holds a kept file of
 *  the name `name`. */
std::optional<std::string> FolderRefusal(const compat::HeldFolder& folder, const std::string& name,
                                         const std::vector<interfaces::NodeFile>& kept)
{
    const std::vector<compat::FileIdentity> chain{compat::HeldFolderChain(folder)};
    if (chain.empty())
        return tinyformat::FormatToString("its folder cannot be looked at: %s", SystemErrorText(errno));
    if (std::optional<std::string> why{interfaces::UserFileFolderRefusal(folder, name, kept)}) return why;
    if (std::optional<std::string> why{DatabaseSideFileRefusal(folder.Descriptor(), name)}) return why;
    for (const interfaces::NodeFile& node_file : kept) {
        if (node_file.lock_file) continue;
        if (node_file.whole_folder) {
            const std::optional<compat::FileIdentity> kept_folder{IdentityAt(node_file.path)};
            if (kept_folder && std::find(chain.begin(), chain.end(), *kept_folder) != chain.end()) {
                return tinyformat::FormatToString("it lies in the node's own folder '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
            if (fs::PathToUtf8(node_file.path.filename()) == name &&
                IdentityAt(node_file.path.parent_path()) == chain.front()) {
                return tinyformat::FormatToString("it is the name of the node's own folder '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
            continue;
        }
        for (const fs::path& path : {node_file.path, LinkTarget(node_file.path)}) {
            if (fs::PathToUtf8(path.filename()) == name && IdentityAt(path.parent_path()) == chain.front()) {
                return tinyformat::FormatToString("it is the node's own file '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
        }
    }
    if (!IsWalletRecordName(name)) return std::nullopt;
    // Where the wallets lie in the network data folder, the lists name a
    // database file in each of its folders and at its top: each is a
    // folder whose wallets the node lists.
    const bool wallets_folder{
        std::any_of(kept.begin(), kept.end(), [&](const interfaces::NodeFile& node_file) {
            return !node_file.whole_folder && !node_file.lock_file &&
                   node_file.path.filename() == "wallet.dat" &&
                   IdentityAt(node_file.path.parent_path()) == chain.front();
        })};
    return WalletRecordNameRefusal(folder, name, wallets_folder);
}

/** The wallet folder or wallets folder the entry `name` of the held folder
 *  lies in, the entry `ignored` not counted: another node's wallets folder
 *  holds no lock file of its own, and is told by the wallet databases in it. */
std::optional<WalletFolderFinding> WalletFolderOf(const compat::HeldFolder& folder, const std::string& name,
                                                  const std::string& ignored,
                                                  const std::vector<interfaces::NodeFile>& kept)
{
    return WalletFolderAround(folder, name, ignored, ExportOwnFolders(kept), WalletApplicationId);
}

/** FolderRefusal, or the wallet folder the held folder lies in now, the
 *  export at `name` not counted: made again once the export was named. */
std::optional<std::string> PlaceRefusal(const compat::HeldFolder& folder, const std::string& name,
                                        const std::vector<interfaces::NodeFile>& kept)
{
    if (std::optional<std::string> why{FolderRefusal(folder, name, kept)}) return why;
    if (const std::optional<WalletFolderFinding> found{WalletFolderOf(folder, name, name, kept)}) {
        return WalletFolderReason(*found);
    }
    return std::nullopt;
}

/** Why the held folder is no longer the one its path `given_folder` leads
 *  to (compat::FolderMovedReason): moved, or replaced at that path, since it
 *  was reached. None for an empty `given_folder`. */
std::optional<std::string> MovedRefusal(const compat::HeldFolder& folder, const fs::path& given_folder)
{
    return compat::FolderMovedReason(folder.Descriptor(),
                                     given_folder.empty() ? std::string{} : fs::PathToUtf8(given_folder));
}

/** PlaceRefusal, else MovedRefusal. The path as given is looked at first and
 *  where the held folder lies last: a folder carried away between the two
 *  looks with a link left at its old path (which leads to it still) is then
 *  judged where it went. */
std::optional<std::string> PlaceOrMovedRefusal(const compat::HeldFolder& folder, const std::string& name,
                                               const std::vector<interfaces::NodeFile>& kept,
                                               const fs::path& given_folder)
{
    const std::optional<std::string> moved{MovedRefusal(folder, given_folder)};
    if (std::optional<std::string> why{PlaceRefusal(folder, name, kept)}) return why;
    return moved;
}

//! The way out added to a refusal `why` made once the map was written: a
//! folder moved meanwhile is a change to try again after.
std::string TryAgainIfMoved(const std::string& why)
{
    return why.find(compat::FOLDER_MOVED_WORDS) != std::string::npos ? " Try again." : "";
}

/** Why the entry judged at the destination, of identity `id` (a link there
 *  not followed), is one of the files of `kept` itself (another hard link
 *  of it, whatever its name). */
std::optional<std::string> KeptEntryRefusal(const compat::FileIdentity& id,
                                            const std::vector<interfaces::NodeFile>& kept)
{
    for (const interfaces::NodeFile& node_file : kept) {
        if (node_file.whole_folder || node_file.lock_file) continue;
        for (const fs::path& path : {node_file.path, LinkTarget(node_file.path)}) {
            if (IdentityAt(path) == id) {
                return tinyformat::FormatToString("it is the node's own file '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
        }
    }
    return std::nullopt;
}

bool WriteAll(int fd, std::span<const std::byte> data)
{
    while (!data.empty()) {
        const ssize_t written{::write(fd, data.data(), data.size())};
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<size_t>(written));
    }
    return true;
}

//! A new file for the map in the held folder, for writing: without a name
//! where the file system makes such files (`temp` stays empty), so that a
//! process killed during the write leaves nothing; else under a fresh name
//! of its own in `temp`, made exclusively. -1, with errno set, on failure.
int OpenMapFile(const compat::HeldFolder& folder, const std::string& name, std::string& temp)
{
#if defined(O_TMPFILE)
    // The file is named later through the process's view of its open files.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int unnamed{::openat(folder.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
        if (unnamed >= 0) return unnamed;
    }
#endif
    temp = name + tinyformat::FormatToString(".%u-%016x.tmp", static_cast<unsigned>(getpid()),
                                             FastRandomContext{}.Next64());
    return ::openat(folder.Descriptor(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
}

/** Puts the finished map, open as `fd` (unnamed, or named `temp` in the
 *  held folder), at `name` of the folder, never replacing any entry but the
 *  one judged there before the write (`judged`; none: nothing was there):
 *  where nothing was judged, the name is taken only while it is still free,
 *  so an entry that appeared meanwhile keeps it; else the two are exchanged
 *  and what came back must be that very entry (compat::InstallNewFile), or
 *  it goes back at once. The map is known by its descriptor throughout,
 *  never by its temporary name, which another program may have exchanged
 *  an entry of its own in at: nothing but the map and the judged entry is
 *  ever removed. `fd` is closed, and the map's file is gone afterwards on
 *  failure. Throws the command's texts. */
void PlaceExport(const compat::HeldFolder& folder, int fd, std::string temp, const std::string& name,
                 const std::optional<compat::FileIdentity>& judged, const fs::path& target)
{
    const std::optional<std::string> through{folder.PathThroughDescriptor()};
    if (!through) {
        const int error{errno};
        ::close(fd);
        throw CloseError(target, error);
    }
    // An unnamed map that replaces a judged entry is named beside it first,
    // under a fresh name of its own.
    if (temp.empty() && judged) {
        temp = name + tinyformat::FormatToString(".%u-%016x.tmp", static_cast<unsigned>(getpid()),
                                                 FastRandomContext{}.Next64());
    }
    // A lock another program took on the earlier file after the checks (a
    // database engine's, a running node's on its log) is looked for on the
    // very file the exchange took from the name, at the last moment.
    std::optional<std::string> held;
    const compat::ReplaceCheck unlocked{[&held](int entry) {
        const std::string view{"/proc/self/fd/" + std::to_string(entry)};
        const int file{::open(view.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
        if (file < 0) {
            held = tinyformat::FormatToString("it cannot be read: %s", SystemErrorText(errno));
            return false;
        }
        if (util::HeldByOthersLockOn(file)) held = util::HeldByOthersLockText();
        ::close(file);
        return !held;
    }};
    const compat::FileInstall installed{
        compat::InstallNewFile(fd, temp.empty() ? std::string{} : *through + "/" + temp,
                               *through + "/" + name, compat::LinkAtName::Refuse, judged, unlocked)};
    if (installed == compat::FileInstall::Installed) return;
    const int error{errno};
    if (error == EBUSY && held) throw RefusalError(fs::PathToUtf8(target), *held + "; nothing was removed");
    if (installed == compat::FileInstall::NotRegular) {
        throw std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) +
                                 ": what was put at that name while the map was written is not a regular "
                                 "file and was left as it is. Choose another path"};
    }
    if (error == EAGAIN) throw std::runtime_error{compat::InstallChangedText(fs::PathToUtf8(target))};
    throw std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) + ": " +
                             SystemErrorText(error) + ". Choose another path"};
}

//! The identities of the wallets folders this program marked as its own.
struct OwnMarks
{
    std::mutex mutex;
    std::vector<compat::FileIdentity> folders;
};

OwnMarks& OwnWalletsFolderMarks()
{
    // Never destroyed: a hold given up at the program's exit forgets its
    // mark after static objects may have gone.
    static OwnMarks* const marks{new OwnMarks};
    return *marks;
}

//! A record lock request of type `type` over the whole of a file.
struct flock WholeFileLock(short type)
{
    struct flock lock
    {
    };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

/** The finding of the marked wallets folder `folder` (its path for the
 *  text) that the destination lies `level` folders below, the folder just
 *  below it on the way being `below`. */
WalletFolderFinding MarkedFinding(const std::string& folder, int level, const std::string& below,
                                  const std::string& name)
{
    WalletFolderFinding found{folder, {}, true, {}, true, {}};
    if (level == 1 && util::IsWalletDatabaseFileName(name)) found.new_wallet_folder = below;
    return found;
}

std::function<void(const std::string&)>& ExportStepHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

} // namespace

void RunExportStepHook(const std::string& step)
{
    if (ExportStepHook()) ExportStepHook()(step);
}

std::optional<std::string> DatabaseSideFileRefusal(int folder, const std::string& name)
{
    for (const std::string_view suffix :
         {std::string_view{"-journal"}, std::string_view{"-wal"}, std::string_view{"-shm"}}) {
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        const std::string main_name{name.substr(0, name.size() - suffix.size())};
        const int file{::openat(folder, main_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
        if (file < 0) return std::nullopt;
        char head[16];
        struct stat opened;
        const bool regular{::fstat(file, &opened) == 0 && S_ISREG(opened.st_mode)};
        const bool database{
            regular && ::pread(file, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
            std::string_view{head, sizeof(head)} == util::SQLITE_FILE_HEADER.substr(0, sizeof(head))};
        ::close(file);
        if (!database) return std::nullopt;
        const std::string main_path{FolderPathOf(folder) + "/" + main_name};
        const compat::RecordLockProbe use{
            compat::ProbeFileRecords("/proc/self/fd/" + std::to_string(folder) + "/" + main_name)};
        if (use == compat::RecordLockProbe::OpenHere) {
            return tinyformat::FormatToString(
                "it is named as a side file of '%s', which is open in this program", main_path);
        }
        if (use == compat::RecordLockProbe::Held) {
            return tinyformat::FormatToString(
                "it is named as a side file of '%s', which is locked by another "
                "database connection, in this or another program (a wallet in use)",
                main_path);
        }
        return DatabaseSideFileText(main_path);
    }
    return std::nullopt;
}

bool IsWalletRecordName(std::string_view name)
{
    if (util::IsWalletRecordFileName(name)) return true;
    const size_t at{name.rfind(".tmp")};
    return at != std::string_view::npos && IsSaveTemporarySuffix(name.substr(at)) &&
           util::IsWalletRecordFileName(name.substr(0, at));
}

std::optional<std::string> WalletRecordNameRefusal(const compat::HeldFolder& folder, const std::string& name,
                                                   bool wallets_folder)
{
    if (!IsWalletRecordName(name)) return std::nullopt;
    struct stat status;
    const bool holds_wallet{::fstatat(folder.Descriptor(), "wallet.dat", &status, AT_SYMLINK_NOFOLLOW) == 0};
    if (!wallets_folder && !holds_wallet) return std::nullopt;
    return tinyformat::FormatToString(
        "it bears the name of a record the wallets keep beside their databases in '%s' (a migration's "
        "set-aside legacy file, its record or a note naming its extra wallet, or the mark of a wallet being "
        "made or restored), which a later load or migration would take as its own",
        FolderPathOf(folder.Descriptor()));
}

std::string DatabaseSideFileText(const std::string& database)
{
    return tinyformat::FormatToString(
        "it is named as a side file of '%s', which is a database file (a wallet's, perhaps): its database "
        "engine would take this file as that database's own, and play it back into it or remove it",
        database);
}

std::vector<interfaces::NodeFile> FilesNoExportMayReplace(const NodeContext& node)
{
    if (!node.chain) return {};
    return node.chain->getFilesNoExportMayReplace();
}

fs::path ExportPath(const fs::path& datadir, std::string_view given, const std::string& what)
{
    if (given.find('\0') != std::string_view::npos) {
        throw std::runtime_error{what + " cannot contain a NUL character"};
    }
    const fs::path path{given};
    // A path that ends in a folder ("dir/", "dir/.", "dir/..") names no file
    // to write: the file would be made inside that folder under a name of
    // the export's own, as a hidden temporary left behind.
    // (An empty path is the data folder itself, refused where it is opened.)
    const fs::path last{path.filename()};
    if (!given.empty() && (last.empty() || last == "." || last == "..")) {
        throw std::runtime_error{tinyformat::FormatToString(
            "%s '%s' ends in a folder, not a file name: give the path of the file to write, its name after "
            "the folder ('%s')",
            what, std::string{given}, (path / "<file>").lexically_normal().generic_string())};
    }
    if (path.is_absolute()) return path;
    fs::path base{datadir};
    // The data directory moved away while the node ran: where its locked
    // folder lies now, as the old name leads elsewhere or nowhere.
    const std::optional<compat::FileIdentity> locked{util::LockedFolderIdentity(datadir)};
    if (locked && IdentityAt(datadir) != locked) {
        if (const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(datadir)}) {
            if (const std::optional<std::string> now{compat::PathOfDescriptor(held->Descriptor())}) {
                base = fs::path{*now};
            }
        }
    }
    return fs::JoinOntoAbsolute(base, path);
}

std::optional<std::string> ExportDestinationRefusal(const fs::path& destination,
                                                    const std::vector<interfaces::NodeFile>& kept)
{
    if (std::optional<std::string> why{SpelledInKeptFolder(destination, kept)}) return why;
    // The folder is reached once and every look is made on it: a look by the
    // path could find another folder than a later step does.
    const compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(destination.parent_path()))};
    if (!folder.IsOpen()) {
        // A folder that is not there holds nothing to refuse; the write
        // itself then tells why it fails.
        if (errno == ENOENT) return std::nullopt;
        return tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno));
    }
    return JudgeExportPlace(folder, fs::PathToUtf8(destination.filename()), kept, false,
                            destination.parent_path())
        .refusal;
}

std::optional<std::string> OtherNodeDestinationRefusal(const fs::path& destination,
                                                       const std::vector<interfaces::NodeFile>& kept)
{
    const compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(destination.parent_path()))};
    // A folder that cannot be opened holds nothing of anyone's; the write
    // itself then tells why it fails.
    if (!folder.IsOpen()) return std::nullopt;
    return interfaces::UserFileFolderRefusal(folder, fs::PathToUtf8(destination.filename()), kept);
}

void WriteAsmapExport(const fs::path& target, std::span<const std::byte> data,
                      const std::vector<interfaces::NodeFile>& kept)
{
    if (const std::optional<std::string> why{SpelledInKeptFolder(target, kept)}) {
        throw RefusalError(fs::PathToUtf8(target), *why);
    }
    // Everything is done relative to the folder, held by its descriptor
    // from the first look on: no check is made by the path, which may lead
    // to another folder by the time of any later step.
    const compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(target.parent_path()))};
    if (!folder.IsOpen()) {
        throw std::runtime_error{tinyformat::FormatToString(
            "Cannot write %s: its folder '%s' cannot be opened: %s. Choose another path.",
            fs::PathToUtf8(target), fs::PathToUtf8(target.parent_path()), SystemErrorText(errno))};
    }
    const std::string name{fs::PathToUtf8(target.filename())};
    const ExportJudgement judged{JudgeExportDestination(folder, name, kept, fs::PathToUtf8(target))};
    std::string temp;
    const int fd{OpenMapFile(folder, name, temp)};
    if (fd < 0) throw OpenError(target, SystemErrorText(errno));
    const bool written{WriteAll(fd, data)};
    if (!written || ::fsync(fd) != 0) {
        const int error{errno};
        ::close(fd);
        if (!temp.empty()) folder.RemoveEntry(temp);
        throw std::runtime_error{tinyformat::FormatToString(
            "Cannot write %s: the map %s: %s. Choose another path.", fs::PathToUtf8(target),
            written ? "cannot be forced to disk" : "cannot be written", SystemErrorText(error))};
    }
    RunExportStepHook("written");
    // The path must still lead to the held folder: a map named in a folder
    // moved away would be reported where it is not.
    const fs::path given_folder{target.parent_path()};
    // The folder and the entry must be what was judged, where they were
    // judged, up to the install, which then replaces only that entry.
    if (!judged.Holds(folder, name, temp.empty())) {
        ::close(fd);
        if (!temp.empty()) folder.RemoveEntry(temp);
        // The folder itself moved away (to a place no check refuses) is
        // told as such, not as a change at the name.
        const std::optional<std::string> moved{
            PlaceRefusal(folder, name, kept) ? std::nullopt : MovedRefusal(folder, given_folder)};
        if (moved) {
            throw std::runtime_error{
                tinyformat::FormatToString("Cannot write %s: %s. Nothing of it is left on disk. Try again.",
                                           fs::PathToUtf8(target), *moved)};
        }
        throw std::runtime_error{compat::InstallChangedText(fs::PathToUtf8(target))};
    }
    // A folder above the held one may have been moved meanwhile (into
    // another node's data folder, say) without a change to the held folder's
    // own stamps: where it lies now is judged again before the map is named.
    std::optional<std::string> place{PlaceOrMovedRefusal(folder, name, kept, given_folder)};
    if (const std::optional<std::string> why{place}) {
        ::close(fd);
        if (!temp.empty()) folder.RemoveEntry(temp);
        throw std::runtime_error{
            tinyformat::FormatToString("Cannot write %s: %s. Nothing of it is left on disk.%s",
                                       fs::PathToUtf8(target), *why, TryAgainIfMoved(*why))};
    }
    // The map stays known by a descriptor of its own through the install, so
    // that it alone is taken away again if the folder was moved during the
    // install itself.
    const int map{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    try {
        PlaceExport(folder, fd, temp, name, judged.Entry(), target);
    } catch (...) {
        if (map >= 0) ::close(map);
        throw;
    }
    ::fsync(folder.Descriptor());
    // The folder may have been carried away at the very naming, after the
    // last look: where it lies now is judged again, and the path must still
    // lead to it.
    std::optional<std::string> why{map >= 0 ? PlaceOrMovedRefusal(folder, name, kept, given_folder)
                                            : std::nullopt};
    if (why) {
        const std::optional<std::string> through{folder.PathThroughDescriptor()};
        std::string left_at;
        const bool removed{through && compat::RemoveNameOfHeldFile(map, *through + "/" + name, left_at) ==
                                          compat::HeldFileRemoval::Removed};
        if (removed) ::fsync(folder.Descriptor());
        const std::string way_out{removed ? TryAgainIfMoved(*why) : std::string{}};
        *why = tinyformat::FormatToString(
            "Cannot write %s: %s. %s%s", fs::PathToUtf8(target), *why,
            !removed ? "The map could not be taken away again from where it lies now; remove it."
            : judged.Entry()
                ? "The map was taken away again; the earlier file at that name was replaced by it "
                  "and is gone."
                : "Nothing of it is left on disk.",
            way_out);
    }
    if (map >= 0) ::close(map);
    if (why) throw std::runtime_error{*why};
}

std::optional<WalletFolderFinding> WalletFolderAround(const compat::HeldFolder& folder,
                                                      const std::string& name, const std::string& ignored,
                                                      const std::vector<compat::FileIdentity>& own,
                                                      const std::function<uint32_t()>& application_id)
{
    // Below a folder of the node's own (its wallets folder among them, its
    // own wallets' folders) the wallet databases are judged by the kept
    // lists alone, as backups beside its own wallets may be. Another
    // running node's mark still counts there: a wallet of this node's that
    // lies in that node's wallets folder leaves the folder that node's.
    const std::vector<compat::FileIdentity> chain{compat::HeldFolderChain(folder)};
    if (chain.empty()) return std::nullopt;
    const bool below_own{std::any_of(chain.begin(), chain.end(), [&](const compat::FileIdentity& id) {
        return std::find(own.begin(), own.end(), id) != own.end();
    })};
    std::optional<WalletFolderFinding> found;
    std::vector<compat::FileIdentity> seen;
    std::string below;
    int fd{::openat(folder.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int level{0}; fd >= 0 && level < WALLET_FOLDER_WALK_LEVELS && !found; ++level) {
        const std::optional<compat::FileIdentity> id{compat::IdentityOfDescriptor(fd)};
        if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) break;
        seen.push_back(*id);
        if (const std::optional<compat::RecordLockProbe> use{
                below_own ? std::nullopt
                          : WalletDatabaseIn(fd, application_id, level == 0 ? ignored : std::string{})}) {
            const std::string path{FolderPathOf(fd)};
            // A folder holding a wallet database itself is a wallet folder;
            // the destination's folder just below it would be a new one.
            found = WalletFolderFinding{
                path,  tinyformat::FormatToString("a wallet database in use, '%s/wallet.dat'", path),
                false, {},
                false, {}};
            if (*use == compat::RecordLockProbe::Held) found->locked_file = path + "/wallet.dat";
            if (level == 1 && util::IsWalletDatabaseFileName(name)) found->new_wallet_folder = below;
        } else if (IsMarkedByOthers(fd)) {
            // A running node's wallets folder, whether or not any of its
            // wallets is loaded: it lists and loads what comes into it. A
            // wallet folder found one level down tells nothing of the sort
            // (a wallet loaded by its path anywhere, straight under /tmp,
            // say), so only the mark makes a folder a wallets folder.
            found = MarkedFinding(FolderPathOf(fd), level, below, name);
        }
        if (found) break;
        if (level == 0) below = FolderPathOf(fd);
        const int up{::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ::close(fd);
        fd = up;
    }
    if (fd >= 0) ::close(fd);
    return found;
}

std::string WalletFolderReason(const WalletFolderFinding& found)
{
    // Who holds the lock cannot be told: a node's loaded wallet and another
    // program's look at a database (a browser's, say) lock it alike, and a
    // folder's mark is a lock any program may take (its owner is not told).
    const std::string why{found.marked
                              ? std::string{"a running node holds it as its wallets folder, or another "
                                            "program holds the same lock on it: if no node uses it, end "
                                            "that program and try again"}
                          : !found.locked_file.empty()
                              ? tinyformat::FormatToString(
                                    "another program holds a lock on '%s', as a node does on a wallet in use",
                                    found.locked_file)
                              : "it holds " + found.holds};
    if (!found.new_wallet_folder.empty()) {
        return tinyformat::FormatToString(
            "it would make '%s' a new wallet folder in the wallets folder '%s' (%s), whose wallets a node "
            "lists and loads",
            found.new_wallet_folder, found.folder, why);
    }
    return tinyformat::FormatToString("it lies in the %s '%s' (%s), whose files a wallet's database "
                                      "engine writes",
                                      found.wallets ? "wallets folder" : "wallet folder", found.folder, why);
}

bool MarkWalletsFolder(int fd)
{
    // A read lock: any number of programs may hold one folder so (two
    // nodes sharing a wallets folder), and an open for reading, all a
    // folder allows, may take it.
    struct flock lock
    {
        WholeFileLock(F_RDLCK)
    };
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
    const std::optional<compat::FileIdentity> id{compat::IdentityOfDescriptor(fd)};
    if (!id) return false;
    OwnMarks& marks{OwnWalletsFolderMarks()};
    const std::lock_guard lock_marks{marks.mutex};
    marks.folders.push_back(*id);
    return true;
}

void ForgetWalletsFolderMark(int fd)
{
    const std::optional<compat::FileIdentity> id{compat::IdentityOfDescriptor(fd)};
    if (!id) return;
    OwnMarks& marks{OwnWalletsFolderMarks()};
    const std::lock_guard lock_marks{marks.mutex};
    // One mark of the folder goes; another hold of it keeps its own.
    const auto mark{std::find(marks.folders.begin(), marks.folders.end(), *id)};
    if (mark != marks.folders.end()) marks.folders.erase(mark);
}

bool IsMarkedByOthers(int fd)
{
    // Asked for the write lock every mark stands against, without taking
    // it: the answer names a conflicting lock of another open file
    // description, this program's own included.
    struct flock lock
    {
        WholeFileLock(F_WRLCK)
    };
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return false;
    const std::optional<compat::FileIdentity> id{compat::IdentityOfDescriptor(fd)};
    if (!id) return false;
    OwnMarks& marks{OwnWalletsFolderMarks()};
    const std::lock_guard lock_marks{marks.mutex};
    return std::find(marks.folders.begin(), marks.folders.end(), *id) == marks.folders.end();
}

std::optional<WalletFolderFinding> MarkedWalletsFolderOnPath(const fs::path& folder, const std::string& name,
                                                             const std::vector<compat::FileIdentity>& own)
{
    if (!folder.is_absolute()) return std::nullopt;
    std::vector<fs::path> steps;
    for (fs::path here{folder.lexically_normal()};; here = here.parent_path()) {
        // A trailing separator gives an empty last word: the folder itself.
        if (!here.has_filename() && here.has_relative_path()) continue;
        steps.push_back(here);
        if (here == here.parent_path() || steps.size() > WALLET_FOLDER_WALK_LEVELS) break;
    }
    for (size_t level{0}; level < steps.size(); ++level) {
        // Each folder as the path reaches it: a link on the way is followed,
        // as a node listing its wallets folder follows one.
        const int fd{::open(steps[level].c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
        if (fd < 0) continue;
        const std::optional<compat::FileIdentity> id{compat::IdentityOfDescriptor(fd)};
        // A folder of this node's own marks nothing itself, yet another
        // running node's mark above it counts, as in WalletFolderAround.
        const bool mine{id && std::find(own.begin(), own.end(), *id) != own.end()};
        const bool counted{id && !mine && IsMarkedByOthers(fd)};
        ::close(fd);
        if (!counted) continue;
        return MarkedFinding(fs::PathToUtf8(steps[level]), static_cast<int>(level),
                             level > 0 ? fs::PathToUtf8(steps[level - 1]) : std::string{}, name);
    }
    return std::nullopt;
}

std::string WalletFolderRefusalText(const std::string& target, const WalletFolderFinding& found)
{
    // A new wallet folder would be made in a wallets folder, whatever
    // marks that folder.
    const bool wallets{found.wallets || !found.new_wallet_folder.empty()};
    return tinyformat::FormatToString(
        "Cannot write %s: %s; nothing was written there. Choose a path outside the %s.", target,
        WalletFolderReason(found), wallets ? "wallets folder" : "wallet folder");
}

std::vector<compat::FileIdentity> OwnFolderIdentities(const std::vector<interfaces::NodeFile>& kept)
{
    std::vector<fs::path> data_folders;
    for (const interfaces::NodeFile& node_file : kept) {
        if (node_file.lock_file) data_folders.push_back(node_file.path.parent_path());
    }
    std::vector<compat::FileIdentity> own{interfaces::OwnDataFolders(data_folders)};
    for (const interfaces::NodeFile& node_file : kept) {
        if (!node_file.whole_folder || node_file.lock_file) continue;
        if (const std::optional<compat::FileIdentity> id{IdentityAt(node_file.path)}) own.push_back(*id);
    }
    return own;
}

std::optional<std::string> HeldFolderRefusal(const compat::HeldFolder& folder, const std::string& name,
                                             const std::vector<interfaces::NodeFile>& kept,
                                             const fs::path& given_folder)
{
    return PlaceOrMovedRefusal(folder, name, kept, given_folder);
}

void SetExportStepHook(std::function<void(const std::string&)> hook) { ExportStepHook() = std::move(hook); }

ExportVerdict JudgeExportPlace(const compat::HeldFolder& folder, const std::string& name,
                               const std::vector<interfaces::NodeFile>& kept, bool free_only,
                               const fs::path& given_folder)
{
    ExportVerdict verdict;
    const auto refused{[&](std::string why) {
        verdict.refusal = std::move(why);
        return verdict;
    }};
    // A destination whose entry changes while it is judged is judged again a
    // few times before the export gives up.
    for (int attempt{0}; attempt < 4; ++attempt) {
        // The stamps come first, before any refusal is looked for: whatever
        // changes after them fails the comparison before the install.
        ExportJudgement judged;
        judged.m_folder = compat::PlaceOfFolder(folder.Descriptor());
        if (!judged.m_folder) {
            return refused(
                tinyformat::FormatToString("its folder cannot be looked at: %s", SystemErrorText(errno)));
        }
        // The entry at the name, opened once without following a link:
        // every look at it below is at this very entry.
        const int entry{::openat(folder.Descriptor(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (entry < 0 && errno != ENOENT) {
            return refused(tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno)));
        }
        if (entry >= 0) judged.m_entry = compat::StampOfDescriptor(entry);
        // An entry at a name wanted free is told as there, unless it is one
        // of the node's own files or lies in a wallet's folder: "move it out
        // of the way" would send the user to move a live wallet's file.
        const bool taken{entry >= 0 && free_only};
        if (!taken) RunExportStepHook("judged");
        std::optional<std::string> why{FolderRefusal(folder, name, kept)};
        if (!why) {
            verdict.wallet_folder = WalletFolderOf(folder, name, {}, kept);
            if (!verdict.wallet_folder && !given_folder.empty()) {
                verdict.wallet_folder = MarkedWalletsFolderOnPath(given_folder, name, ExportOwnFolders(kept));
            }
            if (verdict.wallet_folder) why = WalletFolderReason(*verdict.wallet_folder);
        }
        if (!why) why = EntryRefusal(folder, entry, name);
        if (!why && judged.m_entry) why = KeptEntryRefusal(judged.m_entry->identity, kept);
        if (entry >= 0) ::close(entry);
        if (why) return refused(*why);
        if (taken) {
            verdict.taken = true;
            return verdict;
        }
        if (entry >= 0 && !judged.m_entry) {
            return refused(tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno)));
        }
        RunExportStepHook("looked");
        if (judged.Holds(folder, name, true)) {
            verdict.judgement = judged;
            return verdict;
        }
    }
    return verdict;
}

ExportJudgement JudgeExportDestination(const compat::HeldFolder& folder, const std::string& name,
                                       const std::vector<interfaces::NodeFile>& kept,
                                       const std::string& target)
{
    ExportVerdict verdict{JudgeExportPlace(folder, name, kept, false, fs::path{target}.parent_path())};
    if (verdict.wallet_folder)
        throw std::runtime_error{WalletFolderRefusalText(target, *verdict.wallet_folder)};
    if (verdict.refusal) {
        // A folder at the name included: nothing was opened or read, the
        // export refused the place.
        throw RefusalError(target, *verdict.refusal);
    }
    if (!verdict.judgement) throw std::runtime_error{compat::InstallChangedText(target)};
    return *verdict.judgement;
}

bool ExportJudgement::Holds(const compat::HeldFolder& folder, const std::string& name, bool folder_too) const
{
    // The folder counts by where it lies (not renamed, nor exchanged), not by
    // its times: they change whenever any other file comes into it or goes,
    // which is no change at the name.
    if (folder_too && compat::PlaceOfFolder(folder.Descriptor()) != m_folder) return false;
    const std::optional<compat::EntryStamp> now{compat::StampOfEntry(folder.Descriptor(), name)};
    if (!now && errno != ENOENT) return false;
    return now == m_entry;
}

} // namespace node
