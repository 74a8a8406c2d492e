// Numbered files of one directory that hold append-only data too large for
// the key-value store: block files, undo files and filter files.
//
// A FlatFileSeq names the files ("<prefix><number>.dat", five digits at
// least), opens them at a position, grows them ahead of the data in whole
// chunks and flushes (optionally truncating) them. It holds no open handle,
// so any thread may use it; users serialise work on one file themselves.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_FLATFILE_H
#define ZARNOCK_NODE_BLOCKSTORAGE_FLATFILE_H

#include <consensus/serialize/serialize.h>
#include <util/files/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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
     *  std::invalid_argument "chunk_size must be positive" for 0. */
    FlatFileSeq(fs::path directory, const char* prefix, size_t chunk_size);

    /** The path of the position's file; meaningful for non-null positions. */
    fs::path PathFor(const FlatFilePos& pos) const;

    /** The file of `pos`, positioned at nPos; the caller owns the handle.
     *  Creates the directory (also when read-only); without read_only a
     *  missing file is created, and its directory entry forced to disk.
     *  Null (with an error line) on failure, and for the null position
     *  without touching anything. */
    std::FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    /** Grows the file in whole chunks so that add_size bytes fit at pos.
     *  Returns the bytes added (0 when the data still fits, or on failure).
     *  Too little free disk space sets out_of_space and leaves the file
     *  alone. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Forces the file of pos to disk; with finalize it is first cut to
     *  nPos bytes (dropping the pre-allocated tail). False on any failure. */
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;

    size_t ChunkSize() const { return m_chunk_size; }

private:
    const fs::path m_directory;
    const char* const m_prefix;
    const size_t m_chunk_size;
};

#endif // ZARNOCK_NODE_BLOCKSTORAGE_FLATFILE_H
