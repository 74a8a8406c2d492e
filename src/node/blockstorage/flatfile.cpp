#include <node/blockstorage/flatfile.h>

#include <compat/held_folder.h>
#include <node/blockstorage/own_storage_files.h>
#include <node/blockstorage/shared_storage_files.h>
#include <node/kvstore/held_store.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

std::string FlatFilePos::Describe() const
{
    return tinyformat::FormatToString("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos);
}

FlatFileSeq::FlatFileSeq(fs::path directory, const char* prefix, size_t chunk_size,
                         std::shared_ptr<const compat::HeldFolder> folder)
    : m_directory{std::move(directory)}, m_folder{folder && folder->IsOpen() ? std::move(folder) : nullptr},
      m_prefix{prefix}, m_chunk_size{chunk_size}
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
    // The files already there when the sequence starts (left by an earlier
    // run, killed or not) are judged now: those with one name are taken as
    // its own, so that only what is put at its names later is refused.
    (void)node::FirstSharedStorageFile(m_directory, {m_prefix});
}

std::string FlatFileSeq::FileName(const FlatFilePos& pos) const
{
    return tinyformat::FormatToString("%s%05u.dat", m_prefix, static_cast<uint32_t>(pos.nFile));
}

fs::path FlatFileSeq::PathFor(const FlatFilePos& pos) const
{
    if (m_folder) {
        // Where the held folder is now, when the system can tell.
        if (const auto now{compat::PathOfDescriptor(m_folder->Descriptor())}) {
            return fs::path{*now} / fs::path{FileName(pos)};
        }
    }
    return m_directory / fs::path{FileName(pos)};
}

bool FlatFileSeq::Exists(const FlatFilePos& pos) const
{
    if (m_folder) {
        const auto kind{m_folder->KindOf(FileName(pos))};
        return kind && *kind != compat::EntryKind::Absent;
    }
    std::error_code ignored;
    return fs::exists(PathFor(pos), ignored);
}

bool FlatFileSeq::Remove(const FlatFilePos& pos) const
{
    // A file removed is given up, so that a file later made with its
    // identity is judged anew before it is written.
    const std::optional<node::StorageFileFacts> facts{
        m_folder ? node::StorageFileFactsOf(m_folder->Descriptor(), FileName(pos))
                 : node::StorageFileFactsOf(AT_FDCWD, fs::PathToUtf8(PathFor(pos)))};
    if (facts && facts->regular) node::GiveUpOwnStorageFile(*facts);
    if (m_folder) return m_folder->RemoveEntry(FileName(pos));
    std::error_code error;
    const bool removed{fs::remove(PathFor(pos), error)};
    errno = error ? error.value() : ENOENT;
    return removed;
}

std::string FlatFileSeq::NotOwnFileCause(const FlatFilePos& pos, bool read_only) const
{
    if (read_only || !m_folder) return {};
    if (const std::optional<std::string> target{m_folder->LinkTarget(FileName(pos))}) {
        return tinyformat::FormatToString(
            "it is a link (to '%s'); the node writes only files of its own "
            "there. Remove the link (move the file it leads to into its place if "
            "it is this node's)",
            *target);
    }
    return {};
}

bool FlatFileSeq::FolderRemoved() const
{
    struct stat facts
    {
    };
    return m_folder && ::fstat(m_folder->Descriptor(), &facts) == 0 && facts.st_nlink == 0;
}

std::FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only, std::string* failure) const
{
    bool refused{false};
    return OpenJudged(pos, read_only, failure, refused, pos.nPos);
}

namespace {

//! The refusal of the entry `entry` of the folder open as `folder` that is
//! not a regular file, named by its kind; none when there is none or it is
//! a link (a link is left to the caller's text, which names its target).
std::string RefusalOfOtherEntry(int folder, const std::string& entry)
{
    const std::optional<node::StorageFileFacts> there{node::StorageFileFactsOf(folder, entry)};
    if (!there || there->regular || S_ISLNK(there->mode)) return {};
    return node::NotMadeFileCause(node::KindOfMode(there->mode));
}

//! The entry `entry` of the folder open as `folder` (AT_FDCWD for a path)
//! opened for writing, when it is a file of the node's own at `name`, or
//! made anew there. A file there is opened first, without following a link
//! and without waiting (a named pipe must not stop the node), and judged on
//! the open file, so that no name put in its place between a look and the
//! open is written. Only when nothing is there is the file made, and
//! exclusively: whatever is put at the name in the meantime is refused, not
//! written. (An existing file takes one open, as a file only read does: the
//! opens of a file are as many as the times it is used.) -1 with errno on
//! failure, and `refusal` set when it is the node's own judgement.
int OpenForWriting(int folder, const std::string& entry, const std::string& name, const std::string& path,
                   uint64_t held, const std::string& contents,
                   const std::function<std::string()>& folder_left, node::GoneFileWayOut way_out,
                   bool& created, std::string& refusal)
{
    created = false;
    constexpr int flags{O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY};
    int fd{::openat(folder, entry.c_str(), flags | O_NONBLOCK)};
    const bool absent{fd < 0 && errno == ENOENT};
    if (absent && (held > 0 || node::KnowsOwnStorageFileAt(name, path))) {
        // The node's file is gone from its name: a new file made there would
        // hold only what is written now, at offsets past a hole, and the
        // blocks recorded in the lost one would be missing for good.
        refusal = node::GoneOwnFileCause(path, held, contents, way_out);
        errno = ENOENT;
        return -1;
    }
    if (absent) {
        // A new file is made only in a folder still in its place in the
        // locked folder above it: one moved out of it would get files
        // outside the place the node keeps them.
        refusal = folder_left();
        if (!refusal.empty()) {
            errno = ENOENT;
            return -1;
        }
        fd = ::openat(folder, entry.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            created = true;
            node::TakeAsOwnMadeStorageFile(fd, name, path);
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Put there between the two opens: not a file the node made.
        refusal = RefusalOfOtherEntry(folder, entry);
        if (refusal.empty()) refusal = node::NotMadeFileCause(node::KindOfMode(S_IFREG));
        return -1;
    }
    if (fd < 0) {
        const int error{errno};
        // A folder (or another entry that cannot be opened so) is named by
        // its kind.
        if (error != ELOOP) refusal = RefusalOfOtherEntry(folder, entry);
        errno = refusal.empty() ? error : EEXIST;
        return -1;
    }
    if (const std::optional<std::string> refused{node::RefusedForWriting(fd, name, path)}) {
        ::close(fd);
        refusal = *refused;
        errno = EEXIST;
        return -1;
    }
    const int status{::fcntl(fd, F_GETFL)};
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

//! The entry `entry` of the folder open as `folder` (AT_FDCWD for a path)
//! opened for reading, a link followed. It is opened without waiting (a
//! named pipe there must not stop the node, nor a -reindex, for good) and
//! read only when it is a regular file; anything else is refused with
//! `refusal` naming its kind. -1 with errno on failure.
int OpenForReading(int folder, const std::string& entry, std::string& refusal)
{
    const int fd{::openat(folder, entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) return -1;
    struct stat facts
    {
    };
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        const int error{errno};
        const bool asked{(S_IFMT & facts.st_mode) != 0};
        ::close(fd);
        if (!asked) {
            errno = error;
            return -1;
        }
        refusal = tinyformat::FormatToString("it is %s, not a file the node stores data in; nothing was read "
                                             "from it",
                                             node::KindOfMode(facts.st_mode));
        errno = EINVAL;
        return -1;
    }
    const int status{::fcntl(fd, F_GETFL)};
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

} // namespace

int FlatFileSeq::FolderFd() const { return m_folder ? m_folder->Descriptor() : AT_FDCWD; }

std::string FlatFileSeq::EntryOf(const FlatFilePos& pos) const
{
    return m_folder ? FileName(pos) : (m_directory / fs::path{FileName(pos)}).native();
}

std::vector<int> FlatFileSeq::NumbersInFolder() const
{
    std::vector<std::string> names;
    if (m_folder) {
        names = m_folder->Names().value_or(std::vector<std::string>{});
    } else {
        std::error_code error;
        for (fs::directory_iterator it{m_directory, error}, end; !error && it != end; it.increment(error)) {
            names.push_back(it->path().filename().native());
        }
    }
    const std::string prefix{m_prefix};
    std::vector<int> numbers;
    for (const std::string& name : names) {
        if (!name.starts_with(prefix) || !name.ends_with(".dat")) continue;
        const std::string digits{name.substr(prefix.size(), name.size() - prefix.size() - 4)};
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const int number{std::stoi(digits)};
        // Only the name the sequence gives that number ("blk2.dat" is none).
        if (FileName(FlatFilePos{number, 0}) == name) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::optional<uint64_t> FlatFileSeq::RegularFileSize(const FlatFilePos& pos) const
{
    struct stat facts
    {
    };
    if (::fstatat(FolderFd(), EntryOf(pos).c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(facts.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(facts.st_size);
}

std::optional<std::string> FlatFileSeq::SetAside(const FlatFilePos& pos) const
{
    const std::optional<node::StorageFileFacts> facts{node::StorageFileFactsOf(FolderFd(), EntryOf(pos))};
    if (!facts) return std::nullopt;
    if (!facts->regular) {
        errno = EINVAL;
        return std::nullopt;
    }
    for (int taken{0}; taken < 1000; ++taken) {
        const std::string name{FileName(pos) + ".unrecorded" +
                               (taken == 0 ? std::string{} : tinyformat::FormatToString(".%d", taken))};
        const std::string entry{m_folder ? name : (m_directory / fs::path{name}).native()};
        // Never over anything: a name in use is passed over.
        int moved{::renameat2(FolderFd(), EntryOf(pos).c_str(), FolderFd(), entry.c_str(), RENAME_NOREPLACE)};
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a second name first (it
            // fails when the name is taken), then the first removed.
            moved = ::linkat(FolderFd(), EntryOf(pos).c_str(), FolderFd(), entry.c_str(), 0);
            if (moved == 0) moved = ::unlinkat(FolderFd(), EntryOf(pos).c_str(), 0);
        }
        if (moved != 0 && errno == EEXIST) continue;
        if (moved != 0) return std::nullopt;
        node::GiveUpOwnStorageFile(*facts);
        if (!m_folder) {
            CommitDirectory(m_directory);
        } else if (!m_folder->Sync()) {
            LogAtError("Unable to sync the folder of %s", fs::PathToUtf8(PathFor(pos)));
        }
        return fs::PathToUtf8(PathFor(pos).parent_path() / fs::path{name});
    }
    errno = EEXIST;
    return std::nullopt;
}

std::string FlatFileSeq::UnreadableCause(const FlatFilePos& pos) const
{
    const std::optional<node::StorageFileFacts> facts{node::StorageFileFactsOf(FolderFd(), EntryOf(pos))};
    if (!facts || facts->regular) return {};
    const std::string word{std::string_view{m_prefix} == "blk"   ? "block file"
                           : std::string_view{m_prefix} == "rev" ? "undo file"
                                                                 : "filter file"};
    const std::string path{fs::PathToUtf8(PathFor(pos))};
    std::string what;
    std::string put;
    if (S_ISLNK(facts->mode)) {
        std::string target(4096, '\0');
        const ssize_t length{::readlinkat(FolderFd(), EntryOf(pos).c_str(), target.data(), target.size())};
        target.resize(length < 0 ? 0 : static_cast<size_t>(length));
        struct stat led
        {
        };
        if (::fstatat(FolderFd(), EntryOf(pos).c_str(), &led, 0) == 0) {
            if (S_ISREG(led.st_mode)) return {};
            what = tinyformat::FormatToString("a symbolic link to '%s', which is %s", target,
                                              node::KindOfMode(led.st_mode));
        } else {
            what = tinyformat::FormatToString("a symbolic link to '%s', where there is no file", target);
        }
        put = tinyformat::FormatToString("put this node's %s back at '%s' (where the link leads) or in place "
                                         "of the link",
                                         word, target);
    } else {
        what = node::KindOfMode(facts->mode);
        put = tinyformat::FormatToString("move it away and put this node's %s in its place", word);
    }
    const std::vector<int> numbers{NumbersInFolder()};
    const auto later{std::find_if(numbers.begin(), numbers.end(), [&](int n) { return n > pos.nFile; })};
    // Removing it is the way out only when no file follows: the files are
    // read up to the first number without one, and those after it would
    // be left out.
    const std::string way{
        later != numbers.end()
            ? tinyformat::FormatToString(
                  " Do not only remove it: the files are read in their order up to the first number "
                  "without one, so '%s' and the files after it would not be read",
                  FileName(FlatFilePos{*later, 0}))
            : tinyformat::FormatToString(" If no %s of this node's has this number, move it away and start "
                                         "the node again: no %s follows it",
                                         word, word)};
    return tinyformat::FormatToString(
        "it is %s, not a %s; nothing was read from it. If this node has a %s of this number, %s, and start "
        "the node again.%s",
        what, word, word, put, way);
}

std::string FlatFileSeq::Contents() const
{
    const std::string prefix{m_prefix};
    if (prefix == "blk") return "blocks";
    if (prefix == "rev") return "undo data";
    return "block filters";
}

node::GoneFileWayOut FlatFileSeq::GoneWayOut() const
{
    if (std::string_view{m_prefix} == "fltr") return node::GoneFileWayOut::INDEX_PLAIN_START;
    return m_blocks_pruned ? node::GoneFileWayOut::PLAIN_START : node::GoneFileWayOut::REINDEX;
}

std::FILE* FlatFileSeq::OpenJudged(const FlatFilePos& pos, bool read_only, std::string* failure,
                                   bool& refused, uint64_t held) const
{
    refused = false;
    if (pos.IsNull()) return nullptr;
    std::FILE* file{nullptr};
    // Why the node does not write the file, when it is its judgement and not
    // the system's; the system's reason only goes to the caller.
    std::string refusal;
    if (read_only) {
        if (!m_folder) EnsureDirectories(PathFor(pos).parent_path());
        const int fd{OpenForReading(FolderFd(), EntryOf(pos), refusal)};
        if (fd >= 0) {
            file = ::fdopen(fd, "rb");
            if (!file) {
                const int error{errno};
                ::close(fd);
                errno = error;
            }
        }
    } else {
        const fs::path path{PathFor(pos)};
        if (!m_folder) EnsureDirectories(path.parent_path());
        bool created{false};
        const int fd{OpenForWriting(
            m_folder ? m_folder->Descriptor() : AT_FDCWD, m_folder ? FileName(pos) : path.native(),
            FileName(pos), fs::PathToUtf8(path), held, Contents(),
            [this] { return FolderLeft().value_or(""); }, GoneWayOut(), created, refusal)};
        if (fd >= 0) {
            file = ::fdopen(fd, "rb+");
            if (!file) {
                const int error{errno};
                ::close(fd);
                errno = error;
            }
        }
        // The new entry is made durable once, here, so that flushes of the
        // file need not sync the directory each time.
        if (created && m_folder && !m_folder->Sync()) {
            LogAtError("Unable to sync the folder of %s", fs::PathToUtf8(path));
        }
        if (created && !m_folder) CommitDirectory(m_directory);
    }
    int error{errno};
    if (!file && refusal.empty()) {
        refusal = NotOwnFileCause(pos, read_only);
        if (refusal.empty() && error == ENOENT && FolderRemoved()) {
            refusal = tinyformat::FormatToString("its folder '%s' was removed while the node was running",
                                                 fs::PathToUtf8(m_directory));
        }
    }
    if (!file) {
        refused = !refusal.empty();
        // A removed folder is named where the user knew it.
        const std::string path{fs::PathToUtf8(FolderRemoved() ? m_directory / FileName(pos) : PathFor(pos))};
        LogAtError("Unable to open file %s%s", path, refusal.empty() ? "" : ": " + refusal);
        if (failure) {
            *failure = tinyformat::FormatToString("cannot %s %s: %s", read_only ? "read" : "write", path,
                                                  refusal.empty() ? SystemErrorText(error) : refusal);
        }
        errno = error;
        return nullptr;
    }
    if (pos.nPos != 0 && std::fseek(file, static_cast<long>(pos.nPos), SEEK_SET) != 0) {
        const std::string path{fs::PathToUtf8(PathFor(pos))};
        const int error{errno};
        LogAtError("Unable to seek to position %u of %s", pos.nPos, path);
        if (failure) {
            *failure = tinyformat::FormatToString("cannot seek to position %u of %s: %s", pos.nPos, path,
                                                  SystemErrorText(error));
        }
        if (std::fclose(file) != 0) LogAtError("Unable to close file %s", path);
        return nullptr;
    }
    return file;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    out_of_space = false;
    const uint64_t chunk{m_chunk_size};
    const uint64_t old_chunks{(pos.nPos + chunk - 1) / chunk};
    const uint64_t new_chunks{(pos.nPos + add_size + chunk - 1) / chunk};
    if (new_chunks <= old_chunks) return 0;

    const uint64_t new_size{new_chunks * chunk};
    const uint64_t increment{new_size - pos.nPos};
    // The disk of the folder the files are in, asked through the held
    // folder; a look that cannot be made is no shortage by itself.
    const FreeSpaceLook look{m_folder ? LookAtFreeDiskSpace(*m_folder, increment)
                                      : LookAtFreeDiskSpace(m_directory, increment)};
    if (look == FreeSpaceLook::Unknown) {
        LogAtWarning("The free disk space of %s cannot be told (%s); growing %s%05u.dat anyway.",
                     fs::PathToUtf8(m_directory), SystemErrorText(errno), m_prefix,
                     static_cast<uint32_t>(pos.nFile));
    } else if (look == FreeSpaceLook::TooLittle) {
        out_of_space = true;
        return 0;
    }
    std::FILE* file{Open(pos)};
    if (!file) return 0;
    LogAtDebug(KzLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_prefix,
               static_cast<uint32_t>(pos.nFile));
    ExtendFileTo(file, static_cast<int64_t>(pos.nPos), static_cast<uint32_t>(increment));
    if (std::fclose(file) != 0) {
        LogAtError("Cannot close file %s%05u.dat after extending it with %u bytes", m_prefix,
                   static_cast<uint32_t>(pos.nFile), increment);
        return 0;
    }
    return increment;
}

std::optional<std::string> FlatFileSeq::FolderLeft() const
{
    if (!m_folder) return std::nullopt;
    return HeldFolderLeftCause(*m_folder, m_directory);
}

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize, std::string* refusal) const
{
    // Forced to disk in a folder moved out of its place, the data would be
    // kept outside the place the node keeps it: the flush is refused before
    // the open.
    if (const std::optional<std::string> left{FolderLeft()}) {
        const std::string text{
            tinyformat::FormatToString("cannot write %s: %s", fs::PathToUtf8(PathFor(pos)), *left)};
        LogAtError("Unable to flush file %s: %s", fs::PathToUtf8(PathFor(pos)), *left);
        if (refusal) *refusal = text;
        return false;
    }
    std::string cannot_open;
    bool refused{false};
    std::FILE* file{
        OpenJudged(FlatFilePos{pos.nFile, 0}, /*read_only=*/false, &cannot_open, refused, pos.nPos)};
    if (!file && refused && refusal) *refusal = cannot_open;
    // The lines name the file and the system's cause: a number alone does
    // not tell which sequence's file failed.
    const std::string path{fs::PathToUtf8(PathFor(pos))};
    if (!file) {
        LogAtError("%s: failed to open file %d (%s)\n", "Flush", pos.nFile, path);
        return false;
    }
    const auto fail = [&](const char* what) {
        const std::string cause{SystemErrorText(errno)};
        LogAtError("%s: failed to %s file %d (%s): %s\n", "Flush", what, pos.nFile, path, cause);
        if (std::fclose(file) != 0) LogAtError("Failed to close file %d (%s)", pos.nFile, path);
        return false;
    };
    if (finalize && !ShrinkFileTo(file, static_cast<int64_t>(pos.nPos))) return fail("truncate");
    if (!FileCommit(file)) return fail("commit");
    if (std::fclose(file) != 0) {
        LogAtError("Failed to close file %d (%s) after flush", pos.nFile, path);
        return false;
    }
    return true;
}
