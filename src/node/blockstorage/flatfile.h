// Numbered files of one directory that hold append-only data too large for
// the key-value store: block files, undo files and filter files.
//
// A FlatFileSeq names the files ("<prefix><number>.dat", five digits at
// least), opens them at a position, grows them ahead of the data in whole
// chunks and flushes (optionally truncating) them. It holds no open file,
// so any thread may use it; users serialise work on one file themselves.
// Given its folder held open, it makes, opens and removes the files in that
// folder, whatever later happens to the folder's name (moved away, another
// folder put there): the node then never touches another node's files.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_FLATFILE_H
#define ZARNOCK_NODE_BLOCKSTORAGE_FLATFILE_H

#include <consensus/serialize/serialize.h>
#include <util/files/fs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace compat {
class HeldFolder;
} // namespace compat
namespace node {
enum class GoneFileWayOut;
} // namespace node

/** A place in a file sequence: file number and byte offset. */
struct FlatFilePos
{
    int32_t nFile{-1};
    uint64_t nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint64_t pos) : nFile{file}, nPos{pos} {}

    /** Stored as VARINT(nFile) (non-negative) and VARINT(nPos). */
    SERIALIZE_FIELDS(FlatFilePos, obj)
    {
        SER_FIELDS(WithFormatter<VarIntValueFormatter<VarIntKind::NonNegativeSigned>>(obj.nFile),
                   WithFormatter<VarIntValueFormatter<VarIntKind::Unsigned>>(obj.nPos));
    }

    bool IsNull() const { return nFile == -1; }
    bool operator==(const FlatFilePos&) const = default;

    /** "FlatFilePos(nFile=%i, nPos=%i)". */
    std::string Describe() const;
};

class FlatFileSeq
{
public:
    /** `prefix` must outlive the sequence (callers pass literals). Throws
     *  std::invalid_argument "chunk_size must be positive" for 0. With
     *  `folder` (the directory held open) the files are reached through it;
     *  without, by their paths at each use. */
    FlatFileSeq(fs::path directory, const char* prefix, size_t chunk_size,
                std::shared_ptr<const compat::HeldFolder> folder = nullptr);

    /** The path of the position's file; meaningful for non-null positions.
     *  For texts: with a held folder the file is where the folder is now. */
    fs::path PathFor(const FlatFilePos& pos) const;

    /** Whether the position's file exists. */
    bool Exists(const FlatFilePos& pos) const;

    /** Removes the position's file; false when there was none or it could
     *  not be removed (errno tells which: ENOENT for none). */
    bool Remove(const FlatFilePos& pos) const;

    /** The file of `pos`, positioned at nPos; the caller owns the handle.
     *  Creates the directory (also when read-only); without read_only a
     *  missing file is created, and its directory entry forced to disk.
     *  A writable open refuses a file with more than one name that this
     *  process has not taken as its own (see own_storage_files.h), and
     *  makes no file in place of one of the node's that is gone from its
     *  name (a position past 0, or a name it knows), nor any new file in a
     *  held folder that left its path while the node ran. Null (with
     *  an error line, and in `failure` "cannot write <file>: <cause>") on
     *  failure, and for the null position without touching anything. */
    std::FILE* Open(const FlatFilePos& pos, bool read_only = false, std::string* failure = nullptr) const;

    /** Grows the file in whole chunks so that add_size bytes fit at pos.
     *  Returns the bytes added (0 when the data still fits, or on failure).
     *  Too little free disk space sets out_of_space and leaves the file
     *  alone. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Forces the file of pos to disk; with finalize it is first cut to
     *  nPos bytes (dropping the pre-allocated tail). False on any failure;
     *  `refusal` then gets "cannot write <file>: <cause>" when the node
     *  itself refused to write the file (a link or a shared file at its
     *  name, its folder removed, or moved away or replaced), and stays as it was for a failure of the
     *  system. */
    bool Flush(const FlatFilePos& pos, bool finalize = false, std::string* refusal = nullptr) const;

    size_t ChunkSize() const { return m_chunk_size; }

    /** The numbers of the folder's entries named as the sequence's files
     *  are ("<prefix>00003.dat"), of any kind, in order. */
    std::vector<int> NumbersInFolder() const;

    /** The size of the position's entry when it is a regular file (a link
     *  not followed); none for anything else or nothing. */
    std::optional<uint64_t> RegularFileSize(const FlatFilePos& pos) const;

    /** Moves the position's regular file aside in its folder, to
     *  "<name>.unrecorded" (with ".<n>" added while that name is taken),
     *  never over anything, and gives it up as the node's own: a file made
     *  at its number is made anew. Where it lies now (as PathFor shows the
     *  folder), or none (errno set). */
    std::optional<std::string> SetAside(const FlatFilePos& pos) const;

    /** Why the position's entry, which is there, cannot be read as a file
     *  of the sequence (a link to nothing, a named pipe, a folder, ...),
     *  with the way out; empty when it is a regular file or that cannot be
     *  told. */
    std::string UnreadableCause(const FlatFilePos& pos) const;

    /** Notes that blocks of the files have been pruned: a file gone from its
     *  name is then not answered with -reindex, which would remove the files
     *  that are left. Any thread may note it while others write. */
    void NoteBlocksPruned() const { m_blocks_pruned = true; }

private:
    std::string FileName(const FlatFilePos& pos) const;
    //! The folder's descriptor and the entry's name in it (AT_FDCWD and the
    //! path without a held folder).
    int FolderFd() const;
    std::string EntryOf(const FlatFilePos& pos) const;
    //! Open, telling also whether the failure was the node's own refusal.
    //! `held` is how many bytes of the file the node holds (what it has
    //! written before the position it writes or flushes up to): a file that
    //! holds some is never made anew.
    std::FILE* OpenJudged(const FlatFilePos& pos, bool read_only, std::string* failure, bool& refused,
                          uint64_t held) const;
    //! What the sequence's files hold, for texts ("blocks").
    std::string Contents() const;
    //! The way out offered when one of the files is gone from its name.
    node::GoneFileWayOut GoneWayOut() const;
    //! Why a writable open of the file of `pos` just failed, when the file
    //! is no file of the folder's own (a link at its name), as a clause for
    //! the error line; empty otherwise.
    std::string NotOwnFileCause(const FlatFilePos& pos, bool read_only) const;
    //! Whether the held folder has been removed (it has no name left).
    bool FolderRemoved() const;
    //! Why the held folder gets no new file and no flush: it left its path
    //! while the node ran (see HeldFolderLeftCause); none while it is there.
    std::optional<std::string> FolderLeft() const;

    const fs::path m_directory;
    const std::shared_ptr<const compat::HeldFolder> m_folder;
    const char* const m_prefix;
    const size_t m_chunk_size;
    mutable std::atomic<bool> m_blocks_pruned{false};
};

#endif // ZARNOCK_NODE_BLOCKSTORAGE_FLATFILE_H
