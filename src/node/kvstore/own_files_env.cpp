#include <node/kvstore/own_files_env.h>

#include <node/kvstore/own_log_check.h>

#include <compat/files.h>
#include <util/format/tinyformat.h>

#include <leveldb/slice.h>
#include <leveldb/status.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

//! Bytes gathered before a write reaches the system: the store appends its
//! log a record at a time.
constexpr size_t WRITE_BUFFER_SIZE{64 << 10};

leveldb::Status ErrnoStatus(const std::string& fname, int error)
{
    return leveldb::Status::IOError(fname, std::strerror(error));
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
        fname, LinkTargetOf(fname)));
}

leveldb::Status KindRefusal(const std::string& fname, const std::string& kind)
{
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "'%s' is %s, not a regular file: the node keeps its database only in files of its own there, and "
        "nothing was read from it or written to it. Remove it and start again.",
        fname, kind));
}

leveldb::Status SecondNameRefusal(const std::string& fname, nlink_t names)
{
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "'%s' has %u names (hard links), so it is not a file this database made: the node does not write its "
        "database into it. Remove this name (the file keeps its other names) and start again.",
        fname, static_cast<unsigned>(names)));
}

/** Opens `fname` for the store to write, never following a link there and
 *  truncating (unless `append`) only after the file opened is found to
 *  have this name alone. */
leveldb::Status OpenOwnFile(const std::string& fname, bool append, leveldb::WritableFile** result,
                            bool& refused)
{
    *result = nullptr;
    refused = true;
    // Without waiting: a named pipe put at the name would otherwise hold the
    // open (and the store's lock with it) until a reader came.
    const int flags{O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0)};
    const int fd{::open(fname.c_str(), flags, 0644)};
    if (fd < 0) {
        const int error{errno};
        struct stat st
        {
        };
        if (error == ELOOP && ::lstat(fname.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return LinkRefusal(fname);
        if (error == ENXIO && ::lstat(fname.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return KindRefusal(fname, compat::NotRegularKind(st.st_mode));
        refused = false;
        return ErrnoStatus(fname, error);
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        const int error{errno};
        ::close(fd);
        refused = false;
        return ErrnoStatus(fname, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return KindRefusal(fname, compat::NotRegularKind(st.st_mode));
    }
    if (st.st_nlink > 1) {
        ::close(fd);
        return SecondNameRefusal(fname, st.st_nlink);
    }
    refused = false;
    if (!append && ::ftruncate(fd, 0) != 0) {
        const int error{errno};
        ::close(fd);
        return ErrnoStatus(fname, error);
    }
    *result = new OwnWritableFile{fname, fd};
    return leveldb::Status::OK();
}

/** Refuses a name the store reads that holds a link, a file with another
 *  name beside it, or what is not a regular file. */
leveldb::Status CheckNameToRead(const std::string& fname)
{
    struct stat st
    {
    };
    // What is not there is told by the store's own open, as before.
    if (::lstat(fname.c_str(), &st) != 0) return leveldb::Status::OK();
    if (S_ISLNK(st.st_mode)) return LinkRefusal(fname);
    if (!S_ISREG(st.st_mode)) return KindRefusal(fname, compat::NotRegularKind(st.st_mode));
    if (st.st_nlink > 1) return SecondNameRefusal(fname, st.st_nlink);
    return leveldb::Status::OK();
}

//! Whether `fname` names a log of the store ("000012.log").
bool IsLogName(const std::string& fname)
{
    const std::string_view name{std::string_view{fname}.substr(fname.rfind('/') + 1)};
    return name.size() > 4 && name.ends_with(".log") &&
           std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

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
    // Such a name is refused unopened. A log the store recovers is first
    // found to be one it wrote, with the other logs it recovers along.
    leveldb::Status NewSequentialFile(const std::string& fname, leveldb::SequentialFile** result) override
    {
        *result = nullptr;
        if (leveldb::Status status{CheckNameToRead(fname)}; !status.ok()) return status;
        if (IsLogName(fname)) {
            leveldb::Status status{CheckLogsToRecover(*target(), FolderOf(fname), CheckNameToRead)};
            if (!status.ok()) return status;
        }
        return target()->NewSequentialFile(fname, result);
    }

    leveldb::Status NewRandomAccessFile(const std::string& fname, leveldb::RandomAccessFile** result) override
    {
        *result = nullptr;
        if (leveldb::Status status{CheckNameToRead(fname)}; !status.ok()) return status;
        return target()->NewRandomAccessFile(fname, result);
    }

private:
    leveldb::Status OpenWritable(const std::string& fname, bool append, leveldb::WritableFile** result)
    {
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

    std::mutex m_mutex;
    //! The names refused for writing in this process: never removed.
    std::set<std::string> m_refused;
};

} // namespace

leveldb::Env* OwnFilesEnv()
{
    // Never destroyed: stores may still be closing while statics go.
    static OwnFilesEnvImpl* const env{new OwnFilesEnvImpl};
    return env;
}
