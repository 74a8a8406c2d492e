#include <compat/held_folder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace compat {

HeldFolder::~HeldFolder()
{
    if (m_fd >= 0) close(m_fd);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

HeldFolder HeldFolder::Create(const std::string& path)
{
    // mkdir never follows a link at the name and fails on any entry there.
    if (mkdir(path.c_str(), 0777) != 0) return HeldFolder{};
    return Open(path);
}

HeldFolder HeldFolder::Open(const std::string& path)
{
    // No program the process starts gets the descriptor.
    return HeldFolder{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

HeldFolder HeldFolder::Reach(const std::string& path)
{
    return HeldFolder{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
}

std::optional<std::vector<std::string>> HeldFolder::Names() const
{
    // The listing reads a descriptor of its own, so that this one keeps its
    // position and stays open after the listing is closed.
    const int listed{openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (listed < 0) return std::nullopt;
    DIR* dir{fdopendir(listed)};
    if (!dir) {
        CloseKeepingErrno(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent * entry{readdir(dir)}) {
        const std::string name{entry->d_name};
        if (name != "." && name != "..") names.push_back(name);
    }
    const int err{errno};
    closedir(dir);
    if (err != 0) {
        errno = err;
        return std::nullopt;
    }
    return names;
}

std::optional<EntryKind> HeldFolder::KindOf(const std::string& name) const
{
    struct stat status
    {
    };
    if (fstatat(m_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryKind::Absent;
        return std::nullopt;
    }
    if (S_ISREG(status.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(status.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(status.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

std::optional<FileIdentity> HeldFolder::IdentityOfEntry(const std::string& name) const
{
    struct stat status
    {
    };
    if (fstatat(m_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool HeldFolder::Removed() const
{
    struct stat status
    {
    };
    return fstat(m_fd, &status) == 0 && status.st_nlink == 0;
}

bool HeldFolder::PutEmptyFile(const std::string& name) const
{
    // O_NONBLOCK: a pipe under the name is never waited on.
    const int fd{openat(m_fd, name.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666)};
    if (fd < 0) return false;
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0) {
        CloseKeepingErrno(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        errno = EEXIST;
        return false;
    }
    if (ftruncate(fd, 0) != 0 || fsync(fd) != 0) {
        CloseKeepingErrno(fd);
        return false;
    }
    if (close(fd) != 0) return false;
    return fsync(m_fd) == 0;
}

bool HeldFolder::RemoveEntry(const std::string& name) const { return unlinkat(m_fd, name.c_str(), 0) == 0; }

HeldFolder HeldFolder::ReachBelow(const std::string& relative) const
{
    return HeldFolder{openat(m_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
}

HeldFolder HeldFolder::OpenEntry(const std::string& name) const
{
    return HeldFolder{openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

bool HeldFolder::MakeFolder(const std::string& name) const
{
    // mkdirat never follows a link at the name and fails on any entry there.
    return mkdirat(m_fd, name.c_str(), 0777) == 0 && fsync(m_fd) == 0;
}

std::optional<std::string> HeldFolder::LinkTarget(const std::string& name) const
{
    std::string target(4096, '\0');
    const ssize_t length{readlinkat(m_fd, name.c_str(), target.data(), target.size())};
    if (length < 0) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    return target;
}

std::FILE* HeldFolder::OpenStream(const std::string& name, bool writable, bool& created) const
{
    created = false;
    // A file written is one of the folder's own, never one a link there
    // leads to; a file only read may be. (A file with other names is still
    // written: a copy of a running node's folder made with its files linked
    // must not stop the node from flushing the blocks it holds; the start
    // refuses such a folder by its lock file's names.)
    const int own_only{writable ? O_NOFOLLOW : 0};
    int fd{openat(m_fd, name.c_str(), (writable ? O_RDWR : O_RDONLY) | own_only | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0 && writable && errno == ENOENT) {
        // Without O_TRUNC: a file made by another open in the meantime
        // keeps what it holds.
        fd = openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        created = fd >= 0;
    }
    if (fd < 0) return nullptr;
    std::FILE* stream{fdopen(fd, writable ? "rb+" : "rb")};
    if (!stream) CloseKeepingErrno(fd);
    return stream;
}

bool HeldFolder::Sync() const { return fsync(m_fd) == 0; }

std::optional<uint64_t> HeldFolder::AvailableSpace() const
{
    struct statvfs info
    {
    };
    if (fstatvfs(m_fd, &info) != 0) return std::nullopt;
    return uint64_t{info.f_bavail} * uint64_t{info.f_frsize};
}

bool HeldFolder::TryLock() const
{
    int result;
    do {
        result = flock(m_fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

std::optional<std::string> PathOfDescriptor(int fd)
{
    const std::string through{"/proc/self/fd/" + std::to_string(fd)};
    std::string path(4096, '\0');
    const ssize_t length{::readlink(through.c_str(), path.data(), path.size())};
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) return std::nullopt;
    path.resize(static_cast<size_t>(length));
    if (path.front() != '/') return std::nullopt;
    return path;
}

FolderAtPath HeldFolder::WhatLeadsTo(const std::string& relative, const HeldFolder& folder) const
{
    const std::optional<FileIdentity> own{IdentityOfDescriptor(folder.m_fd)};
    if (!own) return FolderAtPath::Unknown;
    struct stat status
    {
    };
    if (fstatat(m_fd, relative.c_str(), &status, 0) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? FolderAtPath::Nothing : FolderAtPath::Unknown;
    }
    const FileIdentity there{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return there == *own ? FolderAtPath::This : FolderAtPath::Other;
}

std::optional<std::string> HeldFolder::PathThroughDescriptor() const
{
    const std::string path{"/proc/self/fd/" + std::to_string(m_fd)};
    // The path leads here only when it is the folder itself: a system
    // without that view, or one that hides it, gives no such folder there.
    const std::optional<FileIdentity> own{IdentityOfDescriptor(m_fd)};
    const std::optional<FileIdentity> through{IdentityOf(path)};
    if (!own || !through || *own != *through) return std::nullopt;
    return path;
}

FolderNameRemoval HeldFolder::RemoveName(const std::string& path) const
{
    const std::optional<FileIdentity> own{IdentityOfDescriptor(m_fd)};
    if (!own) return FolderNameRemoval::Failed;
    const std::optional<FileIdentity> there{IdentityOfEntry(path)};
    if (!there)
        return errno == ENOENT || errno == ENOTDIR ? FolderNameRemoval::NotThisFolder
                                                   : FolderNameRemoval::Failed;
    if (*there != *own) return FolderNameRemoval::NotThisFolder;
    // rmdir never follows a link at the name and never removes a folder
    // with entries.
    if (rmdir(path.c_str()) == 0) return FolderNameRemoval::Removed;
    return errno == ENOENT ? FolderNameRemoval::NotThisFolder : FolderNameRemoval::Failed;
}

FolderRename HeldFolder::Rename(const std::string& from, const std::string& to, FolderRenameKind kind) const
{
#if defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
    const unsigned flags{
        static_cast<unsigned>(kind == FolderRenameKind::Exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE)};
    if (::renameat2(m_fd, from.c_str(), m_fd, to.c_str(), flags) == 0) return FolderRename::Done;
    return errno == EINVAL || errno == ENOSYS ? FolderRename::Unsupported : FolderRename::Failed;
#else
    (void)from, (void)to, (void)kind;
    return FolderRename::Unsupported;
#endif
}

} // namespace compat

namespace compat {

std::optional<std::pair<uint64_t, std::string>> HeldFolder::ReadHead(const std::string& name,
                                                                     size_t count) const
{
    const int fd{::openat(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) return std::nullopt;
    struct stat status;
    const bool asked{::fstat(fd, &status) == 0};
    if (!asked || !S_ISREG(status.st_mode)) {
        const int error{asked ? EINVAL : errno};
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    std::string head(count, '\0');
    const ssize_t got{::pread(fd, head.data(), count, 0)};
    const int error{errno};
    ::close(fd);
    if (got < 0) {
        errno = error;
        return std::nullopt;
    }
    head.resize(static_cast<size_t>(got));
    return std::pair{static_cast<uint64_t>(status.st_size), std::move(head)};
}

namespace {

//! Walks up from the held folder through "..", calling `visit` with each
//! folder's descriptor and identity, nearest first, until it returns true.
template<typename Visit> void WalkUp(const HeldFolder& folder, Visit visit)
{
    std::vector<FileIdentity> seen;
    int fd{::openat(folder.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    while (fd >= 0) {
        const std::optional<FileIdentity> id{IdentityOfDescriptor(fd)};
        if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) break;
        seen.push_back(*id);
        if (visit(fd, *id)) break;
        const int up{::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ::close(fd);
        fd = up;
    }
    if (fd >= 0) {
        const int error{errno};
        ::close(fd);
        errno = error;
    }
}

} // namespace

std::vector<FileIdentity> HeldFolderChain(const HeldFolder& folder)
{
    std::vector<FileIdentity> chain;
    WalkUp(folder, [&](int, const FileIdentity& id) {
        chain.push_back(id);
        return false;
    });
    return chain;
}

namespace {

//! Whether the folder `fd` holds an entry named `lock_name`.
bool HoldsEntry(int fd, const std::string& lock_name)
{
    struct stat entry;
    return ::fstatat(fd, lock_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

std::optional<OtherDataFolder> OtherProgramsDataFolder(const HeldFolder& folder, const std::string& lock_name,
                                                       const std::vector<std::string>& subfolders,
                                                       const std::vector<std::string>& own_folders)
{
    std::vector<FileIdentity> own;
    for (const std::string& path : own_folders) {
        if (const std::optional<FileIdentity> id{IdentityOf(path)}) own.push_back(*id);
    }
    return OtherProgramsDataFolder(folder, lock_name, subfolders, own);
}

std::optional<OtherDataFolder> OtherProgramsDataFolder(const HeldFolder& folder, const std::string& lock_name,
                                                       const std::vector<std::string>& subfolders,
                                                       const std::vector<FileIdentity>& own)
{
    const auto is_own = [&](const std::optional<FileIdentity>& id) {
        return id && std::find(own.begin(), own.end(), *id) != own.end();
    };
    std::optional<OtherDataFolder> other;
    WalkUp(folder, [&](int fd, const FileIdentity& id) {
        // A data folder of this program's own is its own, its lock taken
        // yet or not (a first start reads its settings before it locks),
        // whatever its subfolders hold.
        if (is_own(id)) return true;
        const bool holds{HoldsEntry(fd, lock_name)};
        bool found{holds};
        bool own_top{false};
        std::optional<std::string> others_lock_in;
        if (holds) others_lock_in = "";
        for (const std::string& name : subfolders) {
            // A network folder may be a link (its data kept on another
            // disk): it is followed, as the node that keeps it there does.
            const int sub{::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
            if (sub < 0) continue;
            if (is_own(IdentityOfDescriptor(sub))) {
                own_top = true;
            } else if (HoldsEntry(sub, lock_name)) {
                found = true;
                if (!others_lock_in) others_lock_in = name;
            }
            ::close(sub);
        }
        // The top of this program's own data directory, which the folders
        // of its other networks share: its own, unless it is itself the
        // data folder of another (the main network keeps its files there).
        if (own_top && !holds) return true;
        if (!found) return false;
        if (!others_lock_in) return true;
        other = OtherDataFolder{PathOfDescriptor(fd).value_or("(a folder whose path cannot be told)"),
                                *others_lock_in};
        return true;
    });
    return other;
}

} // namespace compat
