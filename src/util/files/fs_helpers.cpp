#include <util/files/fs_helpers.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

//! Error lines of this unit, of no particular category, charged to the rate
//! limiter like every error line.
template <typename... Args>
void LogFileError(std::string_view function, std::source_location location, const char* fmt, const Args&... args)
{
    FormatAndLog({function, location}, KzLog::ALL, KzLog::Level::Error, /*rate_limit=*/true, fmt, args...);
}

//! The directory locks this process holds, by the UTF-8 text of the lock
//! file's path.
//! A locked folder as it was when the lock was taken: the folder reached by
//! its name then and the lock file held, by identity, so that a later save
//! can tell whether the name still leads to them; and the folder itself,
//! held open, so that the files the node keeps there are reached in it
//! wherever it is moved.
struct LockedFolder
{
    fs::path directory;
    fs::path lock_file;
    compat::FileIdentity folder;
    compat::FileIdentity lock;
    std::shared_ptr<const compat::HeldFolder> held;
};

//! A lock this process holds, with its folder as it was at the locking
//! (none when its identity could not be told).
struct HeldDirectoryLock
{
    std::unique_ptr<LockFileHandle> handle;
    std::optional<LockedFolder> folder;
    //! The folder itself, locked as a folder through this descriptor (null
    //! when not asked for), and its identity then.
    std::shared_ptr<const compat::HeldFolder> folder_lock;
    std::optional<compat::FileIdentity> folder_lock_id;
};

Mutex g_directory_locks_mutex;
std::map<std::string, HeldDirectoryLock> g_directory_locks GUARDED_BY(g_directory_locks_mutex);

//! `path` made absolute and lexically normal, for telling which locked
//! folders hold it by the path spelled.
fs::path SpelledAbsolute(const fs::path& path)
{
    std::error_code ignored;
    fs::path absolute{fs::absolute(path, ignored)};
    if (absolute.empty()) absolute = path;
    return absolute.lexically_normal();
}

} // namespace

bool util::SameFile(const fs::path& a, const fs::path& b)
{
    const auto id_a{compat::IdentityOf(fs::PathToUtf8(a))};
    const auto id_b{compat::IdentityOf(fs::PathToUtf8(b))};
    if (id_a && id_b) return *id_a == *id_b;
    std::error_code error_a;
    std::error_code error_b;
    const fs::path canonical_a{fs::weakly_canonical(a, error_a)};
    const fs::path canonical_b{fs::weakly_canonical(b, error_b)};
    return !error_a && !error_b && canonical_a == canonical_b;
}

bool util::HoldsPath(const fs::path& folder, const fs::path& path)
{
    auto f{folder.begin()};
    auto p{path.begin()};
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) continue; // a trailing separator
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}

bool FileCommit(std::FILE* file)
{
    if (std::fflush(file) != 0) {
        LogFileError("FileCommit", std::source_location::current(), "fflush failed: %s", SystemErrorText(errno));
        return false;
    }
    if (!compat::SyncFileData(file)) {
        LogFileError("FileCommit", std::source_location::current(), "FlushFileBuffers failed: %s",
                     Win32ErrorText(errno));
        return false;
    }
    return true;
}

bool ShrinkFileTo(std::FILE* file, int64_t length) { return compat::SetFileLength(file, length); }

void ExtendFileTo(std::FILE* file, int64_t offset, uint32_t length)
{
    compat::ReserveFileSpace(file, offset, length);
}

bool RenameReplacing(const fs::path& src, const fs::path& dest)
{
    std::error_code error;
    fs::rename(src, dest, error);
    // The system's reason stays in errno for the caller's message.
    if (error) errno = error.value();
    return !error;
}

namespace {
//! The ".bak" names of MoveAside in turn, each offered to `move` (true when
//! it took the name; errno EEXIST when the name is taken).
util::Result<fs::path> MoveToFreeAsideName(const fs::path& path,
                                           const std::function<bool(const fs::path&)>& move)
{
    fs::path first{path};
    first += ".bak";
    for (int n = 0; n <= MAX_ASIDE_NAMES; ++n) {
        fs::path name{first};
        if (n > 0) name += tinyformat::FormatToString(".%d", n);
        if (move(name)) {
            const fs::path directory{name.parent_path()};
            CommitDirectory(directory.empty() ? fs::path{"."} : directory);
            return name;
        }
        // Only a taken name sends the file on to the next one.
        if (errno != EEXIST) {
            return util::Error{BilingualFromText(tinyformat::FormatToString(
                "it cannot be moved to %s: %s", fs::PathToUtf8(name), SystemErrorText(errno)))};
        }
    }
    return util::Error{BilingualFromText(tinyformat::FormatToString(
        "it cannot be moved aside: %s and %s.1 to %s.%d are all taken", fs::PathToUtf8(first),
        fs::PathToUtf8(first), fs::PathToUtf8(first), MAX_ASIDE_NAMES))};
}
} // namespace

util::Result<fs::path> MoveAside(const fs::path& path)
{
    return MoveToFreeAsideName(path, [&](const fs::path& name) {
        return compat::MoveFileExclusively(fs::PathToUtf8(path), fs::PathToUtf8(name));
    });
}

util::Result<std::optional<fs::path>> MoveReadFileAside(const fs::path& path,
                                                        const compat::FileIdentity& read)
{
    bool other{false};
    util::Result<fs::path> moved{MoveToFreeAsideName(path, [&](const fs::path& name) {
        switch (compat::MoveFileOfIdentityExclusively(fs::PathToUtf8(path), fs::PathToUtf8(name), read)) {
        case compat::IdentityMove::Moved:
            return true;
        case compat::IdentityMove::Other:
            // Not a taken name: the search ends with the file left as it is.
            other = true;
            errno = 0;
            return true;
        case compat::IdentityMove::Failed:
            break;
        }
        return false;
    })};
    if (!moved) return util::Error{util::ResultErrorMessage(moved)};
    if (other) return std::optional<fs::path>{};
    return std::optional<fs::path>{*moved};
}

bool EnsureDirectories(const fs::path& p)
{
    try {
        return fs::create_directories(p);
    } catch (const fs::filesystem_error&) {
        if (!fs::exists(p) || !fs::is_directory(p)) throw;
    }
    return false;
}

namespace {
std::string Quoted(const fs::path& path)
{
    std::ostringstream quoted;
    quoted << std::quoted(fs::PathToUtf8(path), '"', '&');
    return quoted.str();
}

/** The entry on the way to `folder` (itself or a folder up) that stands
 *  where a folder must be and is none: a file a user put at a folder's name
 *  (a backup named as the node's indexes folder, say), which the bare
 *  "Not a directory" would not name. */
std::optional<fs::path> NoFolderOnTheWay(const fs::path& folder)
{
    for (fs::path at{folder}; !at.empty(); at = at.parent_path()) {
        std::error_code ec;
        const fs::file_status status{fs::symlink_status(at, ec)};
        if (!ec && fs::exists(status)) {
            if (fs::is_directory(fs::status(at, ec))) return std::nullopt;
            return at;
        }
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

//! "<verb> the <kind> \"<folder>\": <reason>. Choose a folder the node can
//! write to with <option>.", naming the entry that is no folder where one
//! stands in the way.
std::string FolderErrorText(std::string_view verb, std::string_view kind, const fs::path& folder,
                            const std::error_code& error, std::string_view option)
{
    if (error.value() == ENOTDIR || error.value() == EEXIST) {
        if (const std::optional<fs::path> entry{NoFolderOnTheWay(folder)}) {
            return tinyformat::FormatToString(
                "%s the %s %s: %s: %s is a file where a folder belongs. Move it elsewhere if it is yours, "
                "or choose a folder the node can write to with %s.",
                verb, kind, Quoted(folder), SystemErrorText(error.value()), Quoted(*entry), option);
        }
    }
    return tinyformat::FormatToString("%s the %s %s: %s. Choose a folder the node can write to with %s.",
                                      verb, kind, Quoted(folder), SystemErrorText(error.value()), option);
}
} // namespace

std::string FolderCreationErrorText(std::string_view kind, const fs::path& folder,
                                    const std::error_code& error, std::string_view option)
{
    return FolderErrorText("Cannot create", kind, folder, error, option);
}

std::string FolderWriteErrorText(std::string_view kind, const fs::path& folder, const std::error_code& error,
                                 std::string_view option)
{
    return FolderErrorText("Cannot write in", kind, folder, error, option);
}

namespace {
//! Tells in the log of an entry another program exchanged in while the
//! node removed its own file, which the removal took in its place.
const bool g_removed_other_reported{[] {
    compat::SetRemovedOtherReporter([](const std::string& path, const std::string&) {
        LogAtWarning("An entry another program put at %s was removed in place of the node's own file there "
                     "(it was exchanged in at the moment of the removal); restore it from a copy if it was "
                     "yours.",
                     path);
    });
    return true;
}()};
} // namespace

std::FILE* CreateTemporaryFileBeside(const fs::path& path, fs::path& temp)
{
    std::string name;
    std::FILE* file{compat::CreateTemporaryBeside(fs::PathToUtf8(path), name)};
    if (file != nullptr) temp = fs::path{name};
    return file;
}

std::FILE* CreateUnnamedTemporaryFileBeside(const fs::path& path, fs::path& temp)
{
    std::string name;
    std::FILE* file{compat::CreateUnnamedTemporaryBeside(fs::PathToUtf8(path), name)};
    if (file != nullptr) temp = fs::path{name};
    return file;
}

bool NameTemporaryFile(std::FILE* file, const fs::path& path, fs::path& temp)
{
    std::string name{fs::PathToUtf8(temp)};
    if (!compat::NameTemporary(file, fs::PathToUtf8(path), name)) return false;
    temp = fs::path{name};
    return true;
}

compat::FileInstall InstallTemporaryFile(const fs::path& temp, const fs::path& path, compat::LinkAtName link)
{
    const compat::FileInstall installed{
        compat::InstallFile(fs::PathToUtf8(temp), fs::PathToUtf8(path), link)};
    if (installed == compat::FileInstall::Installed) {
        const fs::path directory{path.parent_path()};
        CommitDirectory(directory.empty() ? fs::path{"."} : directory);
    }
    return installed;
}

void CommitDirectory(const fs::path& directory) { (void)compat::SyncDirectory(fs::PathToUtf8(directory)); }

bool HasFreeDiskSpace(const fs::path& directory, uint64_t additional_bytes)
{
    const std::optional<uint64_t> available{compat::AvailableDiskSpace(fs::PathToUtf8(directory))};
    if (!available) {
        throw fs::filesystem_error("cannot get free space", directory, std::error_code{errno, std::system_category()});
    }
    return FreeSpaceSuffices(*available, additional_bytes);
}

namespace {
FreeSpaceLook JudgeFreeSpace(const std::optional<uint64_t>& available, uint64_t additional_bytes)
{
    if (!available) return FreeSpaceLook::Unknown;
    return FreeSpaceSuffices(*available, additional_bytes) ? FreeSpaceLook::Enough : FreeSpaceLook::TooLittle;
}
} // namespace

FreeSpaceLook LookAtFreeDiskSpace(const compat::HeldFolder& folder, uint64_t additional_bytes)
{
    return JudgeFreeSpace(folder.AvailableSpace(), additional_bytes);
}

FreeSpaceLook LookAtFreeDiskSpace(const fs::path& directory, uint64_t additional_bytes)
{
    if (const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(directory)}) {
        return LookAtFreeDiskSpace(*held, additional_bytes);
    }
    return JudgeFreeSpace(compat::AvailableDiskSpace(fs::PathToUtf8(directory)), additional_bytes);
}

bool RunningNodeHasFreeDiskSpace(const fs::path& directory, uint64_t additional_bytes)
{
    switch (LookAtFreeDiskSpace(directory, additional_bytes)) {
    case FreeSpaceLook::Enough:
        return true;
    case FreeSpaceLook::TooLittle:
        return false;
    case FreeSpaceLook::Unknown:
        break;
    }
    LogAtWarning("The free disk space of %s cannot be told (%s); going on without that look.",
                 fs::PathToUtf8(directory), SystemErrorText(errno));
    return true;
}

int RaiseFileDescriptorLimit(int min_fd)
{
    Assert(min_fd >= 0);
    return compat::RaiseOpenFileLimit(min_fd);
}

fs::path GetSpecialFolderPath(int folder, bool create, std::string* why)
{
    // What failed, as this platform obtains the folder: no system call
    // fills a buffer here, the folder comes from the environment.
    const auto fail{[why](const std::string& what) {
        LogFileError("GetSpecialFolderPath", std::source_location::current(),
                     "%s, could not obtain requested path.", what);
        if (why) *why = what;
        return fs::path{};
    }};
    if (folder != CSIDL_LOCAL_APPDATA) {
        return fail(tinyformat::FormatToString("Folder id %d is not known on this platform", folder));
    }
    const std::optional<std::string> dir{compat::LocalAppDataDirectory()};
    if (!dir) {
        return fail("The home folder lookup failed (HOME is not set and the user database names no home "
                    "folder for this user)");
    }
    fs::path result;
    std::error_code error;
    try {
        result = fs::path{*dir};
        // Checked before anything is created: a relative folder would be
        // made, and later looked for, wherever the process happens to run.
        if (!result.is_absolute()) {
            return fail(tinyformat::FormatToString(
                "The user data folder %s is not an absolute path (HOME names a relative folder)", *dir));
        }
        if (create) fs::create_directories(result, error);
    } catch (const fs::filesystem_error& e) {
        error = e.code();
    }
    if (error) {
        return fail(tinyformat::FormatToString("Creating the user data folder %s failed (%s)", *dir,
                                               SystemErrorText(error.value())));
    }
    return result;
}

LockFileHandle::LockFileHandle(const fs::path& file)
{
    m_fd = compat::OpenFileForLock(fs::PathToUtf8(file));
    if (m_fd < 0) m_reason = Win32ErrorText(errno);
}

LockFileHandle::~LockFileHandle()
{
    if (m_fd >= 0) compat::CloseLockFile(m_fd);
}

bool LockFileHandle::TryLock()
{
    if (m_fd < 0) return false;
    if (!compat::TryLockFile(m_fd)) {
        m_reason = Win32ErrorText(errno);
        return false;
    }
    return true;
}

namespace util {

LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only,
                         bool lock_folder)
{
    LockGuard lock{g_directory_locks_mutex};
    const fs::path lock_file{directory / lockfile_name};
    const std::string key{fs::PathToUtf8(lock_file)};

    // A lock this process holds needs no second look.
    if (g_directory_locks.contains(key)) return LockResult::Success;

    // Create the lock file when absent, keeping any content it has. A pipe
    // there would hold the open for ever, and a device takes no lock.
    switch (compat::CreateRegularFileIfAbsent(key)) {
    case compat::RegularFileCreation::Ok:
        break;
    case compat::RegularFileCreation::Failed:
        return LockResult::WriteFailed;
    case compat::RegularFileCreation::NotRegular:
        return LockResult::NotRegularFile;
    }

    auto handle{std::make_unique<LockFileHandle>(lock_file)};
    if (!handle->TryLock()) {
        LogFileError("LockDirectory", std::source_location::current(),
                     "Error while attempting to lock directory %s: %s\n", fs::PathToUtf8(directory),
                     handle->GetReason());
        return LockResult::LockFailed;
    }
    // The folder as its name reaches it (a link followed) at this same
    // moment, held open from then on.
    auto held{
        std::make_shared<const compat::HeldFolder>(compat::HeldFolder::Reach(fs::PathToUtf8(directory)))};
    const std::optional<compat::FileIdentity> folder_id{
        held->IsOpen() ? compat::IdentityOfDescriptor(held->Descriptor()) : std::nullopt};
    std::shared_ptr<const compat::HeldFolder> folder_lock;
    if (lock_folder && folder_id) {
        // The lock file alone does not show a node whose lock file was
        // removed or replaced while it runs; the folder's own lock does.
        // This process's own lock on the folder, taken under another name,
        // is shared, not taken again (a second description would be
        // refused); it lasts while any of its locks is held.
        const auto here{
            std::find_if(g_directory_locks.begin(), g_directory_locks.end(),
                         [&](const auto& entry) { return entry.second.folder_lock_id == folder_id; })};
        if (here != g_directory_locks.end()) {
            folder_lock = here->second.folder_lock;
        } else {
            // A description of its own, so that the lock ends with this
            // lock's release, not with the last user of the held folder.
            // A folder that cannot be opened again or takes no such lock
            // (errno other than EWOULDBLOCK) keeps its lock file's lock only.
            auto own{std::make_shared<const compat::HeldFolder>(held->ReachBelow("."))};
            if (own->IsOpen() && own->TryLock()) {
                folder_lock = std::move(own);
            } else if (own->IsOpen() && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                const int error{errno};
                LogFileError("LockDirectory", std::source_location::current(),
                             "Error while attempting to lock directory %s: the folder is locked by another "
                             "process (%s)\n",
                             fs::PathToUtf8(directory), SystemErrorText(error));
                return LockResult::FolderLockFailed;
            }
        }
    }
    if (!probe_only) {
        // The folder and the lock file as they are now, by identity: the
        // lock file through the descriptor that holds the lock.
        const std::optional<compat::FileIdentity> lock_id{compat::IdentityOfDescriptor(handle->Descriptor())};
        std::optional<LockedFolder> folder;
        if (lock_id && folder_id) {
            folder = LockedFolder{SpelledAbsolute(directory), SpelledAbsolute(lock_file), *folder_id,
                                  *lock_id, held};
        }
        std::optional<compat::FileIdentity> folder_lock_id;
        if (folder_lock) folder_lock_id = folder_id;
        g_directory_locks.emplace(key, HeldDirectoryLock{std::move(handle), std::move(folder),
                                                         std::move(folder_lock), folder_lock_id});
    }
    return LockResult::Success;
}

void ReleaseDirectoryLock(const fs::path& directory, const fs::path& lockfile_name)
{
    LockGuard lock{g_directory_locks_mutex};
    g_directory_locks.erase(fs::PathToUtf8(directory / lockfile_name));
}

void ReleaseAllDirectoryLocks()
{
    LockGuard lock{g_directory_locks_mutex};
    g_directory_locks.clear();
}

std::optional<LockedFolderBelow> NearestLockedFolder(const fs::path& path)
{
    const fs::path spelled{SpelledAbsolute(path)};
    LockGuard lock{g_directory_locks_mutex};
    const LockedFolder* nearest{nullptr};
    for (const auto& [key, held] : g_directory_locks) {
        if (!held.folder || !HoldsPath(held.folder->directory, spelled)) continue;
        if (!nearest || HoldsPath(nearest->directory, held.folder->directory)) nearest = &*held.folder;
    }
    if (!nearest) return std::nullopt;
    fs::path relative{spelled.lexically_relative(nearest->directory)};
    if (relative.empty()) relative = ".";
    return LockedFolderBelow{nearest->held, std::move(relative)};
}

std::shared_ptr<const compat::HeldFolder> HeldLockedFolder(const fs::path& directory)
{
    const std::optional<LockedFolderBelow> nearest{NearestLockedFolder(directory)};
    if (!nearest) return nullptr;
    if (nearest->relative == ".") return nearest->folder;
    auto below{std::make_shared<const compat::HeldFolder>(
        nearest->folder->ReachBelow(fs::PathToUtf8(nearest->relative)))};
    if (!below->IsOpen()) return nullptr;
    return below;
}

fs::path ThroughLockedFolder(const fs::path& file)
{
    const std::shared_ptr<const compat::HeldFolder> folder{HeldLockedFolder(file.parent_path())};
    if (!folder) return file;
    const std::optional<std::string> through{folder->PathThroughDescriptor()};
    if (!through) return file;
    return fs::path{*through} / file.filename();
}

std::optional<compat::FileIdentity> LockedFolderIdentity(const fs::path& directory)
{
    // A trailing separator names the same folder.
    const auto bare = [](fs::path path) { return path.has_filename() ? path : path.parent_path(); };
    const fs::path spelled{bare(SpelledAbsolute(directory))};
    LockGuard lock{g_directory_locks_mutex};
    for (const auto& [key, held] : g_directory_locks) {
        if (held.folder && bare(held.folder->directory) == spelled) return held.folder->folder;
    }
    return std::nullopt;
}

std::string NotSavedText(const fs::path& file, const std::string& cause)
{
    return tinyformat::FormatToString("%s was not saved: %s.", fs::PathToUtf8(file), cause);
}

std::optional<std::string> LinkAtName(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec)) || ec) return std::nullopt;
    const fs::path target{fs::read_symlink(file, ec)};
    return ec ? std::string{"somewhere else"} : fs::PathToUtf8(target);
}

std::string LinkNotSavedText(const fs::path& file, const std::string& target, std::string_view what)
{
    return tinyformat::FormatToString(
        "%s is a link (to '%s'); the %s is left as it is and not saved: remove it, and the node saves its "
        "own file there again.",
        fs::PathToUtf8(file), target, what);
}

std::optional<std::string> LockedFolderRefusal(const fs::path& file)
{
    const fs::path spelled{SpelledAbsolute(file)};
    LockGuard lock{g_directory_locks_mutex};
    for (const auto& [key, held] : g_directory_locks) {
        if (!held.folder || !HoldsPath(held.folder->directory, spelled.parent_path())) continue;
        const LockedFolder& locked{*held.folder};
        const std::string folder{fs::PathToUtf8(locked.directory)};
        if (compat::IdentityOf(folder) != locked.folder) {
            return tinyformat::FormatToString(
                "the folder '%s' is no longer the folder this node locked at start (it was moved, renamed or "
                "replaced while the node ran); stop this node and start it again",
                folder);
        }
        if (compat::IdentityOfEntry(fs::PathToUtf8(locked.lock_file)) != locked.lock) {
            return tinyformat::FormatToString(
                "the lock file '%s' is no longer the one this node holds (it was removed or replaced while "
                "the node ran), so another node may use the folder '%s'; stop this node and start it again",
                fs::PathToUtf8(locked.lock_file), folder);
        }
    }
    return std::nullopt;
}

} // namespace util

bool DirectoryIsWritable(const fs::path& directory)
{
    if (!fs::is_directory(fs::status(directory))) {
        throw std::runtime_error(tinyformat::FormatToString("Path %s is not a directory", fs::PathToUtf8(directory)));
    }
#ifdef O_TMPFILE
    // A file without a name: whatever ends the probe (a failed removal, the
    // process killed), nothing of it is left in the folder.
    const int unnamed{::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    if (unnamed >= 0) {
        ::close(unnamed);
        return true;
    }
    // Only a file system (or a system) without unnamed files is probed by name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
#endif
    FastRandomContext rng;
    const fs::path probe{directory / fs::path{tinyformat::FormatToString(".tmp_%d", rng.Next64())}};
    std::FILE* file{fs::OpenFile(probe, "w")};
    if (file == nullptr) return false;
    std::fclose(file);
    std::error_code ignored;
    fs::remove(probe, ignored);
    return true;
}

RegularFileRead ReadRegularFile(const fs::path& path, std::string& text, size_t max_size, uint64_t size_limit,
                                uint64_t* found_size, std::optional<compat::FileIdentity>* read_identity)
{
    text.clear();
    std::string why;
    compat::OpenedFileFacts facts;
    std::FILE* file{compat::OpenRegularFileForReading(fs::PathToUtf8(path), why, &facts)};
    if (file == nullptr) {
        // The null device says "no file": it reads as an empty one.
        if (facts.null_device) return RegularFileRead::Ok;
        // The open's errno stays for the caller; a file of another kind was
        // opened, and is refused, without being read.
        return why == "not a regular file" ? RegularFileRead::NotRegular : RegularFileRead::OpenFailed;
    }
    if (found_size) *found_size = facts.size;
    if (read_identity) *read_identity = compat::IdentityOfDescriptor(fileno(file));
    if (facts.size > size_limit) {
        std::fclose(file);
        errno = EFBIG;
        return RegularFileRead::TooLarge;
    }
    std::array<char, 4096> buffer;
    while (text.size() < max_size) {
        const size_t want{std::min(buffer.size(), max_size - text.size())};
        const size_t got{std::fread(buffer.data(), 1, want, file)};
        text.append(buffer.data(), got);
        if (std::ferror(file)) {
            const int error{errno};
            std::fclose(file);
            text.clear();
            errno = error;
            return RegularFileRead::ReadFailed;
        }
        if (std::feof(file)) break;
    }
    std::fclose(file);
    return RegularFileRead::Ok;
}

std::FILE* OpenRegularFileToRead(const fs::path& path, bool& not_regular)
{
    std::string why;
    errno = 0;
    std::FILE* file{compat::OpenRegularFileForReading(fs::PathToUtf8(path), why)};
    not_regular = file == nullptr && why == "not a regular file";
    return file;
}

std::string FileTooLargeText(const std::string& what, const fs::path& path, uint64_t size, uint64_t limit)
{
    return tinyformat::FormatToString(
        "%s %s is %u bytes long, more than the %u bytes such a file is read at; ", what, fs::PathToUtf8(path),
        size, limit);
}

std::pair<bool, std::string> ReadWholeFile(const fs::path& filename, size_t max_size)
{
    std::string result;
    switch (ReadRegularFile(filename, result, max_size)) {
    case RegularFileRead::Ok:
        return {true, std::move(result)};
    case RegularFileRead::NotRegular:
        errno = EINVAL;
        return {false, {}};
    case RegularFileRead::OpenFailed:
    case RegularFileRead::ReadFailed:
    case RegularFileRead::TooLarge:
        break;
    }
    return {false, {}};
}

bool WriteWholeFile(const fs::path& filename, const std::string& data)
{
    // These files hold service private keys: never readable by others,
    // never half-written.
    constexpr unsigned OWNER_READ_WRITE{0600};
    return compat::ReplaceFileContents(fs::PathToUtf8(filename), data, OWNER_READ_WRITE);
}

std::streampos MeasureFileSize(const char* path, std::streamsize max)
{
    std::ifstream file{path, std::ios::binary};
    if (!file.is_open()) return 0;
    file.ignore(max);
    return file.gcount();
}

std::string PermissionsToText(std::filesystem::perms p)
{
    using std::filesystem::perms;
    constexpr std::array<std::pair<perms, char>, 9> BITS{{
        {perms::owner_read, 'r'},
        {perms::owner_write, 'w'},
        {perms::owner_exec, 'x'},
        {perms::group_read, 'r'},
        {perms::group_write, 'w'},
        {perms::group_exec, 'x'},
        {perms::others_read, 'r'},
        {perms::others_write, 'w'},
        {perms::others_exec, 'x'},
    }};
    std::string text;
    text.reserve(BITS.size());
    for (const auto& [bit, letter] : BITS) text += (p & bit) != perms::none ? letter : '-';
    return text;
}

std::optional<std::filesystem::perms> ParsePermissionsOption(const std::string& text)
{
    using std::filesystem::perms;
    const perms owner{perms::owner_read | perms::owner_write};
    if (text == "owner") return owner;
    if (text == "group") return owner | perms::group_read;
    if (text == "all") return owner | perms::group_read | perms::others_read;
    return std::nullopt;
}
