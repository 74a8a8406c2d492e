#include <node/kvstore/own_files_env.h>

#include <node/kvstore/linked_copy.h>
#include <node/kvstore/own_log_check.h>

#include <compat/files.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>

#include <leveldb/slice.h>
#include <leveldb/status.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

//! Bytes gathered before a write reaches the system: the store appends its
//! log a record at a time.
constexpr size_t WRITE_BUFFER_SIZE{64 << 10};

/** `fname` as the user knows it: a store below a held folder is reached
 *  through the folder's descriptor ("/proc/self/fd/8/index/LOCK"), which
 *  names nothing to the user; its path now is shown in its place. */
std::string ShownName(const std::string& fname)
{
    constexpr std::string_view through{"/proc/self/fd/"};
    if (!fname.starts_with(through)) return fname;
    const size_t end{fname.find('/', through.size())};
    const std::string descriptor{fname.substr(0, end)};
    std::vector<char> target(4096);
    const ssize_t size{::readlink(descriptor.c_str(), target.data(), target.size())};
    if (size <= 0 || target[0] != '/') return fname;
    std::string shown{target.data(), static_cast<size_t>(size)};
    if (end != std::string::npos) shown += fname.substr(end);
    return shown;
}

// What is not there is told as the system's environment tells it: the
// store takes a missing file as such, not as a failure.
leveldb::Status ErrnoStatus(const std::string& fname, int error)
{
    if (error == ENOENT) return leveldb::Status::NotFound(ShownName(fname), std::strerror(error));
    return leveldb::Status::IOError(ShownName(fname), std::strerror(error));
}

/** The stores' folders watched for leaving their paths, by the path their
 *  files are named below. */
struct WatchedFolders
{
    std::mutex mutex;
    std::map<std::string, std::function<std::optional<std::string>()>, std::less<>> left;
};

WatchedFolders& Watched()
{
    // Never destroyed: stores may still be closing while statics go.
    static WatchedFolders* const watched{new WatchedFolders};
    return *watched;
}

/** The refusal of a new file or a sync of `fname` when its store's folder
 *  left its path; OK otherwise (also for a store not watched). */
leveldb::Status FolderStillInPlace(const std::string& fname)
{
    std::function<std::optional<std::string>()> left;
    {
        WatchedFolders& watched{Watched()};
        const std::lock_guard lock{watched.mutex};
        const size_t slash{fname.rfind('/')};
        if (slash == std::string::npos) return leveldb::Status::OK();
        const auto found{watched.left.find(std::string_view{fname}.substr(0, slash))};
        if (found == watched.left.end()) return leveldb::Status::OK();
        left = found->second;
    }
    if (const std::optional<std::string> cause{left()}) return leveldb::Status::IOError(*cause);
    return leveldb::Status::OK();
}

std::string FolderOf(const std::string& fname)
{
    const size_t slash{fname.rfind('/')};
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : fname.substr(0, slash);
}

/** A file the store writes, opened by this environment: its writes are
 *  gathered and handed to the system at Flush, Sync and Close. A manifest's
 *  Sync also syncs its folder, so that the new manifest's name lasts as
 *  its content does. */
class OwnWritableFile final : public leveldb::WritableFile
{
public:
    OwnWritableFile(std::string fname, int fd)
        : m_fname{std::move(fname)}, m_fd{fd},
          m_manifest{std::string_view{m_fname}.substr(m_fname.rfind('/') + 1).starts_with("MANIFEST")}
    {
        m_buffer.reserve(WRITE_BUFFER_SIZE);
    }

    ~OwnWritableFile() override
    {
        if (m_fd >= 0) Close();
    }

    leveldb::Status Append(const leveldb::Slice& data) override
    {
        if (m_buffer.size() + data.size() > WRITE_BUFFER_SIZE) {
            if (leveldb::Status status{FlushBuffer()}; !status.ok()) return status;
        }
        if (data.size() >= WRITE_BUFFER_SIZE) return WriteAll(data.data(), data.size());
        m_buffer.insert(m_buffer.end(), data.data(), data.data() + data.size());
        return leveldb::Status::OK();
    }

    leveldb::Status Close() override
    {
        leveldb::Status status{FlushBuffer()};
        if (::close(m_fd) != 0 && status.ok()) status = ErrnoStatus(m_fname, errno);
        m_fd = -1;
        return status;
    }

    leveldb::Status Flush() override { return FlushBuffer(); }

    leveldb::Status Sync() override
    {
        // What is synced in a folder moved away would be kept outside the
        // place the store is kept: the sync is refused (its data still
        // reached that folder's file, which holds the store up to now).
        if (leveldb::Status status{FolderStillInPlace(m_fname)}; !status.ok()) return status;
        if (leveldb::Status status{FlushBuffer()}; !status.ok()) return status;
        if (::fdatasync(m_fd) != 0) return ErrnoStatus(m_fname, errno);
        if (m_manifest) return SyncFolder();
        return leveldb::Status::OK();
    }

private:
    leveldb::Status FlushBuffer()
    {
        leveldb::Status status{WriteAll(m_buffer.data(), m_buffer.size())};
        m_buffer.clear();
        return status;
    }

    leveldb::Status WriteAll(const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t written{::write(m_fd, data, size)};
            if (written < 0) {
                if (errno == EINTR) continue;
                return ErrnoStatus(m_fname, errno);
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return leveldb::Status::OK();
    }

    leveldb::Status SyncFolder() const
    {
        const std::string folder{FolderOf(m_fname)};
        const int fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (fd < 0) return ErrnoStatus(folder, errno);
        const bool synced{::fsync(fd) == 0};
        const int error{errno};
        ::close(fd);
        return synced ? leveldb::Status::OK() : ErrnoStatus(folder, error);
    }

    const std::string m_fname;
    int m_fd;
    const bool m_manifest;
    std::vector<char> m_buffer;
};

//! Where the link at `fname` leads, as written in it.
std::string LinkTargetOf(const std::string& fname)
{
    std::vector<char> target(4096);
    const ssize_t size{::readlink(fname.c_str(), target.data(), target.size())};
    return size < 0 ? std::string{"?"} : std::string{target.data(), static_cast<size_t>(size)};
}

leveldb::Status LinkRefusal(const std::string& fname)
{
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "'%s' is a link (to '%s'): the node writes its database files only under names of its own, never "
        "through a link. Remove the link and start again.",
        ShownName(fname), LinkTargetOf(fname)));
}

// What is not a regular file (a folder, a pipe, a socket) was put there by
// someone else and may hold what they keep: it is moved away, not removed.
leveldb::Status KindRefusal(const std::string& fname, const std::string& kind)
{
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "'%s' is %s, not a regular file: the node keeps its database only in files of its own there, and "
        "nothing was read from it or written to it. Move it out of the folder and start again.",
        ShownName(fname), kind));
}

/** The names in the folder of `fname` that the file `st` has there, sorted
 *  and quoted ("'000004.log', 'MANIFEST-000005'"), with how many they are. */
std::pair<std::string, nlink_t> NamesInFolder(const std::string& fname, const struct stat& st)
{
    std::vector<std::string> names;
    if (DIR* const folder{::opendir(FolderOf(fname).c_str())}) {
        while (const dirent* const entry{::readdir(folder)}) {
            struct stat other
            {
            };
            if (::fstatat(::dirfd(folder), entry->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(folder);
    }
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& name : names)
        listed += (listed.empty() ? "'" : ", '") + fs::ShownPathText(name) + "'";
    return {listed, static_cast<nlink_t>(names.size())};
}

/** The refusal of a file the store makes now at `fname`, found with more
 *  names: the store never made it, so the names in this folder are someone
 *  else's file put there, and removing them keeps the file's other names. */
leveldb::Status PlantedNameRefusal(const std::string& fname, const struct stat& st)
{
    const std::string told{tinyformat::FormatToString(
        "'%s' has %u names (hard links), so it is not a file this database made: the node does not write its "
        "database into it.",
        ShownName(fname), static_cast<unsigned>(st.st_nlink))};
    // Every name of it in the folder is told at once, so that one pass of
    // the way out is enough: the store reaches its names one at a time.
    const auto [listed, here]{NamesInFolder(fname, st)};
    if (here == 0) {
        return leveldb::Status::IOError(
            told + " Remove this name (the file keeps its other names) and start again.");
    }
    if (here < st.st_nlink) {
        return leveldb::Status::IOError(tinyformat::FormatToString(
            "%s Remove its names in this folder (%s) and start again; the file "
            "keeps its %u other name%s, outside this folder.",
            told, listed, static_cast<unsigned>(st.st_nlink - here), st.st_nlink - here == 1 ? "" : "s"));
    }
    // All its names are here: one of them may be the store's own file.
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "%s Its names are all in this folder (%s): remove this name (the file keeps its other names) and "
        "start again.",
        told, listed));
}

/** The refusal of a file the store has (its lock, CURRENT, manifest, a
 *  table or log it reads) found with more names: most often the store's
 *  folder was copied with its files linked, so the file is the store's own
 *  and the other names are the copy's. Removing a name here would lose the
 *  store's file; the way out keeps it: the copy is made again without
 *  links, or removed. */
leveldb::Status LinkedOwnFileRefusal(const std::string& fname, const struct stat& st)
{
    const std::string shown{ShownName(fname)};
    const std::string name{shown.substr(shown.rfind('/') + 1)};
    const auto [listed, here]{NamesInFolder(fname, st)};
    if (here >= st.st_nlink) {
        // A second name given to the file in the store's own folder: that
        // one holds nothing of its own, and the store keeps using this one.
        return leveldb::Status::IOError(tinyformat::FormatToString(
            "'%s' has %u names (hard links), all in this folder (%s): a second name was given to this "
            "database's file in its own folder, and the node does not write its database into a file with "
            "more names. Remove its other names and start again; keep '%s': the database uses it.",
            shown, static_cast<unsigned>(st.st_nlink), listed, name));
    }
    const unsigned outside{static_cast<unsigned>(st.st_nlink - here)};
    const std::optional<std::string> copy{LinkedCopyFolder(shown, st)};
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "'%s' has %u names (hard links), %u of them outside this folder%s: this database's folder was copied "
        "with its files linked (as cp -al does), or its file was linked from another folder, so what the "
        "node "
        "writes would change the linked copy too; nothing was written to it. Copy the folder again without "
        "linking (cp -a), or remove the linked copy, and start again; keep this folder's names (%s): they "
        "are "
        "this database's files.",
        shown, static_cast<unsigned>(st.st_nlink), outside,
        copy ? " (in '" + fs::ShownPathText(*copy) + "')" : std::string{},
        listed.empty() ? "'" + name + "'" : listed));
}

/** The refusal of a name whose open failed with `error`, when what stands
 *  there is a link or no regular file (told by a look at the name after
 *  the failed open, for the text alone: nothing was opened); otherwise the
 *  failure itself. */
leveldb::Status OpenFailure(const std::string& fname, int error, bool& refused)
{
    struct stat st
    {
    };
    refused = true;
    if (error == ELOOP && ::lstat(fname.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return LinkRefusal(fname);
    if (error != ENOENT && ::lstat(fname.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return KindRefusal(fname, compat::NotRegularKind(st.st_mode));
    refused = false;
    return ErrnoStatus(fname, error);
}

/** Whether the file at `fname`, which the store opens to read, lock or
 *  append to and which has more names, is most likely the store's own.
 *  Its lock, CURRENT, manifest and tables are: the store reads a manifest
 *  or table only when its own records name it. A log is found by its number
 *  alone (a file put at a next log number is read too), so it is taken as
 *  the store's own only when the folder was copied with its files linked,
 *  which links its lock or CURRENT too. A name the store makes a file at
 *  now holds no file of the store's. */
bool IsOwnFileWithMoreNames(const std::string& fname)
{
    const std::string_view name{std::string_view{fname}.substr(fname.rfind('/') + 1)};
    if (name == "LOCK" || name == "CURRENT" || name.starts_with("MANIFEST-") || name.ends_with(".ldb") ||
        name.ends_with(".sst"))
        return true;
    const std::string folder{FolderOf(fname)};
    for (const char* linked : {"/LOCK", "/CURRENT"}) {
        struct stat st
        {
        };
        if (::lstat((folder + linked).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
            return true;
    }
    return false;
}

/** Opens `fname` itself with `flags`: never through a link at the name and
 *  never waiting (a named pipe there would hold an open until a program
 *  came to its other end). The descriptor opened is then judged, not the
 *  name, so that nothing put at the name after a look can be used: only a
 *  regular file with this name alone is kept, in blocking mode. Returns the
 *  descriptor, or -1 with `status` (and `refused` when the name holds what
 *  is not the store's). */
int OpenJudged(const std::string& fname, int flags, leveldb::Status& status, bool& refused)
{
    refused = false;
    const int fd{::open(fname.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644)};
    if (fd < 0) {
        status = OpenFailure(fname, errno, refused);
        return -1;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        status = ErrnoStatus(fname, errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = true;
        status = KindRefusal(fname, compat::NotRegularKind(st.st_mode));
    } else if (st.st_nlink > 1) {
        refused = true;
        const bool making{(flags & O_CREAT) != 0 && (flags & O_APPEND) == 0};
        status = !making && IsOwnFileWithMoreNames(fname) ? LinkedOwnFileRefusal(fname, st)
                                                          : PlantedNameRefusal(fname, st);
    } else if (const int now{::fcntl(fd, F_GETFL)}; now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
        status = ErrnoStatus(fname, errno);
    } else {
        status = leveldb::Status::OK();
        return fd;
    }
    ::close(fd);
    return -1;
}

/** Opens `fname` for the store to write, never following a link there and
 *  truncating (unless `append`) only after the file opened is found to
 *  have this name alone. */
leveldb::Status OpenOwnFile(const std::string& fname, bool append, leveldb::WritableFile** result,
                            bool& refused)
{
    *result = nullptr;
    leveldb::Status status;
    const int fd{OpenJudged(fname, O_WRONLY | O_CREAT | (append ? O_APPEND : 0), status, refused)};
    if (fd < 0) return status;
    if (!append && ::ftruncate(fd, 0) != 0) {
        const int error{errno};
        ::close(fd);
        return ErrnoStatus(fname, error);
    }
    *result = new OwnWritableFile{fname, fd};
    return leveldb::Status::OK();
}

//! A file the store reads from start to end (a log, the manifest, CURRENT).
class OwnSequentialFile final : public leveldb::SequentialFile
{
public:
    OwnSequentialFile(std::string fname, int fd) : m_fname{std::move(fname)}, m_fd{fd} {}
    ~OwnSequentialFile() override { ::close(m_fd); }

    leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override
    {
        while (true) {
            const ssize_t got{::read(m_fd, scratch, n)};
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                *result = leveldb::Slice{};
                return ErrnoStatus(m_fname, errno);
            }
            *result = leveldb::Slice{scratch, static_cast<size_t>(got)};
            return leveldb::Status::OK();
        }
    }

    leveldb::Status Skip(uint64_t n) override
    {
        if (::lseek(m_fd, static_cast<off_t>(n), SEEK_CUR) == static_cast<off_t>(-1))
            return ErrnoStatus(m_fname, errno);
        return leveldb::Status::OK();
    }

private:
    const std::string m_fname;
    const int m_fd;
};

//! A file the store reads at places of its choosing (a table).
class OwnRandomAccessFile final : public leveldb::RandomAccessFile
{
public:
    OwnRandomAccessFile(std::string fname, int fd) : m_fname{std::move(fname)}, m_fd{fd} {}
    ~OwnRandomAccessFile() override { ::close(m_fd); }

    leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override
    {
        size_t got{0};
        while (got < n) {
            const ssize_t part{::pread(m_fd, scratch + got, n - got, static_cast<off_t>(offset + got))};
            if (part < 0 && errno == EINTR) continue;
            if (part < 0) {
                *result = leveldb::Slice{};
                return ErrnoStatus(m_fname, errno);
            }
            if (part == 0) break;
            got += static_cast<size_t>(part);
        }
        *result = leveldb::Slice{scratch, got};
        return leveldb::Status::OK();
    }

private:
    const std::string m_fname;
    const int m_fd;
};

//! The lock a store holds on its LOCK file while it is open.
class OwnFileLock final : public leveldb::FileLock
{
public:
    OwnFileLock(std::string fname, int fd, dev_t dev, ino_t ino)
        : m_fname{std::move(fname)}, m_fd{fd}, m_dev{dev}, m_ino{ino}
    {}

    const std::string m_fname;
    const int m_fd;
    const dev_t m_dev;
    const ino_t m_ino;
};

//! The record lock of a store's LOCK file: the whole file, for writing.
bool SetRecordLock(int fd, short type)
{
    struct flock lock
    {
    };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

//! The process holding the lock of `fd`'s file, if the system tells it.
std::optional<pid_t> LockHolder(int fd)
{
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK || lock.l_pid <= 0) return std::nullopt;
    return lock.l_pid;
}

//! What marks the refusal of a LOCK another process holds.
constexpr std::string_view HELD_ELSEWHERE{"' is open in another program or node ("};

leveldb::Status BusyRefusal(const std::string& fname, std::optional<pid_t> holder)
{
    const std::string folder{ShownName(FolderOf(fname))};
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "the database '%s%s%s holds its lock file '%s'); a database is "
        "used by one program at a time. Stop that program or node, or give this node a data folder of its "
        "own, and start again.",
        folder, HELD_ELSEWHERE,
        holder ? tinyformat::FormatToString("process %d", *holder) : std::string{"that program"},
        ShownName(fname)));
}

//! Whether `fname` names a log of the store ("000012.log").
bool IsLogName(const std::string& fname)
{
    const std::string_view name{std::string_view{fname}.substr(fname.rfind('/') + 1)};
    return name.size() > 4 && name.ends_with(".log") &&
           std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

/** Opens `fname` for the store to read, judged as OpenJudged does. */
leveldb::Status OpenToRead(const std::string& fname, leveldb::SequentialFile** result)
{
    *result = nullptr;
    leveldb::Status status;
    bool refused{false};
    const int fd{OpenJudged(fname, O_RDONLY, status, refused)};
    if (fd < 0) return status;
    *result = new OwnSequentialFile{fname, fd};
    return leveldb::Status::OK();
}

/** The system's environment with the store's reads opened as above: the
 *  logs a store recovers are read through it before the store reads them. */
class JudgedReadsEnv final : public leveldb::EnvWrapper
{
public:
    JudgedReadsEnv() : leveldb::EnvWrapper{leveldb::Env::Default()} {}

    leveldb::Status NewSequentialFile(const std::string& fname, leveldb::SequentialFile** result) override
    {
        return OpenToRead(fname, result);
    }
};

class OwnFilesEnvImpl final : public leveldb::EnvWrapper
{
public:
    OwnFilesEnvImpl() : leveldb::EnvWrapper{leveldb::Env::Default()} {}

    leveldb::Status NewWritableFile(const std::string& fname, leveldb::WritableFile** result) override
    {
        return OpenWritable(fname, /*append=*/false, result);
    }

    leveldb::Status NewAppendableFile(const std::string& fname, leveldb::WritableFile** result) override
    {
        return OpenWritable(fname, /*append=*/true, result);
    }

    // The store removes a file it failed to make (a new manifest, a table)
    // by its name: a name refused above holds someone else's file, which
    // stays as it was, under the name the refusal told the user.
    leveldb::Status RemoveFile(const std::string& fname) override
    {
        {
            std::lock_guard lock{m_mutex};
            if (m_refused.contains(fname)) return leveldb::Status::OK();
        }
        return target()->RemoveFile(fname);
    }

    // The store reads its logs, tables, manifest and CURRENT through these.
    // A named pipe or a device at one of those names would hold the read's
    // open for good, and a link or a file with another name is someone
    // else's file put there: the store would take its content as its own.
    // Such a name is refused, by what its open gives. A log the store
    // recovers is first found to be one it wrote, with the other logs it
    // recovers along.
    leveldb::Status NewSequentialFile(const std::string& fname, leveldb::SequentialFile** result) override
    {
        *result = nullptr;
        if (IsLogName(fname)) {
            leveldb::Status status{CheckLogsToRecover(m_judged_reads, FolderOf(fname))};
            if (!status.ok()) return status;
        }
        return OpenToRead(fname, result);
    }

    leveldb::Status NewRandomAccessFile(const std::string& fname, leveldb::RandomAccessFile** result) override
    {
        *result = nullptr;
        leveldb::Status status;
        bool refused{false};
        const int fd{OpenJudged(fname, O_RDONLY, status, refused)};
        if (fd < 0) return status;
        *result = new OwnRandomAccessFile{fname, fd};
        return leveldb::Status::OK();
    }

    // The lock file is opened as the store's other files are: a link at
    // LOCK (to a name in a user's folder, or to another store's LOCK), a
    // pipe, a socket or a file with more names is refused, and nothing is
    // made through it. An absent LOCK is made, and only where nothing is.
    leveldb::Status LockFile(const std::string& fname, leveldb::FileLock** lock) override
    {
        *lock = nullptr;
        leveldb::Status status;
        bool refused{false};
        int fd{::open(fname.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644)};
        if (fd < 0 && errno != EEXIST) return OpenFailure(fname, errno, refused);
        if (fd >= 0) ::close(fd);
        // Made just now or there before: judged by what the open gives.
        fd = OpenJudged(fname, O_RDWR, status, refused);
        if (fd < 0) return status;
        struct stat st
        {
        };
        if (::fstat(fd, &st) != 0) {
            status = ErrnoStatus(fname, errno);
            ::close(fd);
            return status;
        }
        std::lock_guard guard{m_mutex};
        // A record lock does not keep this process from taking it again:
        // the files locked here are kept apart.
        if (m_locked.contains({st.st_dev, st.st_ino})) {
            ::close(fd);
            return leveldb::Status::IOError(tinyformat::FormatToString(
                "the database '%s' is already open in this node (it holds the lock of '%s')",
                ShownName(FolderOf(fname)), ShownName(fname)));
        }
        if (!SetRecordLock(fd, F_WRLCK)) {
            const int error{errno};
            const std::optional<pid_t> holder{LockHolder(fd)};
            ::close(fd);
            if (error == EAGAIN || error == EACCES) return BusyRefusal(fname, holder);
            return leveldb::Status::IOError("lock " + ShownName(fname), std::strerror(error));
        }
        m_locked.insert({st.st_dev, st.st_ino});
        *lock = new OwnFileLock{fname, fd, st.st_dev, st.st_ino};
        return leveldb::Status::OK();
    }

    leveldb::Status UnlockFile(leveldb::FileLock* lock) override
    {
        auto* const own{static_cast<OwnFileLock*>(lock)};
        leveldb::Status status;
        if (!SetRecordLock(own->m_fd, F_UNLCK))
            status = leveldb::Status::IOError("unlock " + ShownName(own->m_fname), std::strerror(errno));
        ::close(own->m_fd);
        {
            std::lock_guard guard{m_mutex};
            m_locked.erase({own->m_dev, own->m_ino});
        }
        delete own;
        return status;
    }

private:
    leveldb::Status OpenWritable(const std::string& fname, bool append, leveldb::WritableFile** result)
    {
        *result = nullptr;
        if (leveldb::Status status{FolderStillInPlace(fname)}; !status.ok()) return status;
        bool refused{false};
        leveldb::Status status{OpenOwnFile(fname, append, result, refused)};
        std::lock_guard lock{m_mutex};
        if (refused) {
            m_refused.insert(fname);
        } else if (status.ok()) {
            // The name holds a file of the store's own again.
            m_refused.erase(fname);
        }
        return status;
    }

    JudgedReadsEnv m_judged_reads;
    std::mutex m_mutex;
    //! The names refused for writing in this process: never removed.
    std::set<std::string> m_refused;
    //! The LOCK files (device and file number) the stores of this process hold.
    std::set<std::pair<dev_t, ino_t>> m_locked;
};

} // namespace

leveldb::Env* OwnFilesEnv()
{
    // Never destroyed: stores may still be closing while statics go.
    static OwnFilesEnvImpl* const env{new OwnFilesEnvImpl};
    return env;
}

void WatchStoreFolder(const std::string& through, std::function<std::optional<std::string>()> left)
{
    WatchedFolders& watched{Watched()};
    const std::lock_guard lock{watched.mutex};
    watched.left.insert_or_assign(through, std::move(left));
}

void UnwatchStoreFolder(const std::string& through)
{
    WatchedFolders& watched{Watched()};
    const std::lock_guard lock{watched.mutex};
    watched.left.erase(through);
}

bool IsOwnFilesRefusal(std::string_view text)
{
    for (const std::string_view mark :
         {"' is a link (to '", ", not a regular file: the node keeps its database",
          " names (hard links), so it is not a file this database made", "(hard links), all in this folder (",
          " of them outside this folder", "' is not a log this database wrote ("}) {
        if (text.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

bool IsStoreFolderLeftText(std::string_view text)
{
    // Both refusals of HeldFolderLeftCause.
    return text.find("' was moved away while the node ran: it is at ") != std::string_view::npos ||
           text.find("' was replaced while the node ran: this node's folder is at ") !=
               std::string_view::npos;
}

bool IsLockHeldElsewhereText(std::string_view text)
{
    return text.find(HELD_ELSEWHERE) != std::string_view::npos;
}
