#include <node/blockstorage/flatfile.h>

#include <compat/held_folder.h>
#include <node/blockstorage/own_storage_files.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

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
    return OpenJudged(pos, read_only, failure, refused);
}

std::FILE* FlatFileSeq::OpenJudged(const FlatFilePos& pos, bool read_only, std::string* failure,
                                   bool& refused) const
{
    refused = false;
    if (pos.IsNull()) return nullptr;
    std::FILE* file{nullptr};
    if (m_folder) {
        bool created{false};
        file = m_folder->OpenStream(FileName(pos), !read_only, created);
        // The new entry is made durable once, here, so that flushes of the
        // file need not sync the directory each time.
        if (created && !m_folder->Sync()) {
            LogAtError("Unable to sync the folder of %s", fs::PathToUtf8(PathFor(pos)));
        }
    } else {
        const fs::path path{PathFor(pos)};
        EnsureDirectories(path.parent_path());
        file = fs::OpenFile(path, read_only ? "rb" : "rb+");
        if (!file && !read_only) {
            file = fs::OpenFile(path, "wb+");
            if (file) CommitDirectory(m_directory);
        }
    }
    // Why the node does not write the file, when it is its judgement and not
    // the system's; the system's reason only goes to the caller.
    std::string refusal;
    int error{errno};
    if (file && !read_only) {
        // Judged on the open file itself, so that no name put in its place
        // between a look and the open is written.
        if (const std::optional<uint64_t> names{node::RefusedForWriting(fileno(file))}) {
            (void)std::fclose(file);
            file = nullptr;
            refusal = node::SharedFileCause(*names);
            error = EMLINK;
        }
    } else if (!file) {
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

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize, std::string* refusal) const
{
    std::string cannot_open;
    bool refused{false};
    std::FILE* file{OpenJudged(FlatFilePos{pos.nFile, 0}, /*read_only=*/false, &cannot_open, refused)};
    if (!file && refused && refusal) *refusal = cannot_open;
    if (!file) {
        LogAtError("%s: failed to open file %d\n", "Flush", pos.nFile);
        return false;
    }
    const auto fail = [&](const char* what) {
        LogAtError("%s: failed to %s file %d\n", "Flush", what, pos.nFile);
        if (std::fclose(file) != 0) LogAtError("Failed to close file %d", pos.nFile);
        return false;
    };
    if (finalize && !ShrinkFileTo(file, static_cast<int64_t>(pos.nPos))) return fail("truncate");
    if (!FileCommit(file)) return fail("commit");
    if (std::fclose(file) != 0) {
        LogAtError("Failed to close file %d after flush", pos.nFile);
        return false;
    }
    return true;
}
