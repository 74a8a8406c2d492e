// Streams of the serialization framework.
//
// In memory: the growable DataStream, the borrowing SpanReader and
// ByteVectorWriter, the bit reader of the compact block filters, and the
// guard of a reused DataStream.
//
// On files: AutoFile, which owns a C library FILE handle, tracks the file
// position and XORs every byte with an obfuscation key chosen by the byte's
// absolute position; BufferedFile, a rewindable ring-buffer reader over an
// AutoFile; BufferedFileReader and BufferedFileWriter, plain buffers that turn
// the many small reads and writes of serialization into few file operations.
#ifndef ZARNOCK_CONSENSUS_SERIALIZE_STREAMS_H
#define ZARNOCK_CONSENSUS_SERIALIZE_STREAMS_H

#include <consensus/serialize/serialize.h>
#include <consensus/serialize/span.h>
#include <crypto/memory/cleanse.h>
#include <util/files/obfuscation.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ios>
#include <limits>
#include <memory>
#include <optional>
#include <algorithm>
#include <span>
#include <utility>
#include <stdexcept>
#include <vector>

/** std::allocator that wipes every block with SecureWipe before it is freed,
 *  so bytes that passed through a stream do not linger on the heap. */
template<typename T>
struct WipeOnFreeAllocator {
    using value_type = T;
    WipeOnFreeAllocator() noexcept = default;
    template<typename U>
    WipeOnFreeAllocator(const WipeOnFreeAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept
    {
        if (p != nullptr) SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template<typename U>
    bool operator==(const WipeOnFreeAllocator<U>&) const noexcept
    {
        return true;
    }
};

/** The byte buffer of a DataStream. */
using SerializeData = std::vector<std::byte, WipeOnFreeAllocator<std::byte>>;

/**
 * A growable byte buffer with a read position: writes append at the end,
 * reads consume from the read position. When a read or skip consumes the
 * last unread byte the buffer is cleared (its capacity stays), so a stream
 * written and read in turn never accumulates consumed bytes. A failed read
 * consumes nothing. The storage is wiped whenever it is released.
 */
class DataStream
{
    SerializeData m_buf;
    size_t m_read_pos{0};

public:
    DataStream() = default;
    /** A stream whose unread bytes are a copy of the given ones. */
    explicit DataStream(std::span<const std::byte> bytes) : m_buf(bytes.begin(), bytes.end()) {}
    explicit DataStream(std::span<const uint8_t> bytes) : DataStream(std::as_bytes(bytes)) {}

    template<typename T>
    DataStream& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template<typename T>
    DataStream& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    /** Appends the bytes at the end of the buffer, whatever the read position
     *  (also bytes of this stream's own buffer). */
    void write(std::span<const std::byte> src)
    {
        const std::less<const std::byte*> before;
        if (!src.empty() && !before(src.data(), m_buf.data()) && before(src.data(), m_buf.data() + m_buf.size())) {
            const SerializeData copy(src.begin(), src.end());
            m_buf.insert(m_buf.end(), copy.begin(), copy.end());
            return;
        }
        m_buf.insert(m_buf.end(), src.begin(), src.end());
    }

    /** Copies the next dst.size() bytes; fails with "DataStream::read(): end
     *  of data" when fewer are unread, consuming nothing. */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        const size_t next = Advance(dst.size(), "DataStream::read(): end of data");
        std::memcpy(dst.data(), m_buf.data() + m_read_pos, dst.size());
        Consume(next);
    }

    /** Skips n unread bytes; "DataStream::ignore(): end of data" when fewer remain. */
    void ignore(size_t n) { Consume(Advance(n, "DataStream::ignore(): end of data")); }

    /** The unread bytes. */
    size_t size() const { return m_buf.size() - m_read_pos; }
    bool empty() const { return size() == 0; }
    std::byte* data() { return m_buf.data() + m_read_pos; }
    const std::byte* data() const { return m_buf.data() + m_read_pos; }
    std::byte* begin() { return data(); }
    std::byte* end() { return m_buf.data() + m_buf.size(); }
    const std::byte* begin() const { return data(); }
    const std::byte* end() const { return m_buf.data() + m_buf.size(); }
    std::byte& operator[](size_t i) { return m_buf[m_read_pos + i]; }
    const std::byte& operator[](size_t i) const { return m_buf[m_read_pos + i]; }

    /** Empties the buffer (keeping its storage) and resets the read position. */
    void clear()
    {
        m_buf.clear();
        m_read_pos = 0;
    }
    void reserve(size_t n) { m_buf.reserve(m_read_pos + n); }
    /** Makes n bytes unread: cuts the tail or appends zero bytes. Growth
     *  at least doubles the capacity and moves the bytes with one block
     *  copy (the vector's own relocation copies byte by byte under this
     *  allocator). */
    void resize(size_t n)
    {
        const size_t want = m_read_pos + n;
        if (want > m_buf.capacity()) {
            SerializeData grown;
            grown.reserve(std::max(want, 2 * m_buf.capacity()));
            grown.resize(m_buf.size());
            if (!m_buf.empty()) std::memcpy(grown.data(), m_buf.data(), m_buf.size());
            m_buf.swap(grown);
        }
        m_buf.resize(want);
    }
    size_t capacity() const { return m_buf.capacity(); }

    /** The object plus the heap estimate of the buffer (the allocator's
     *  rounding to 16 bytes with a 16-byte header). */
    size_t MemoryUsage() const
    {
        const size_t cap = m_buf.capacity();
        return sizeof(DataStream) + (cap == 0 ? 0 : ((cap + 31) & ~size_t{15}));
    }

private:
    size_t Advance(size_t n, const char* error) const
    {
        size_t next;
        if (__builtin_add_overflow(m_read_pos, n, &next) || next > m_buf.size()) throw std::ios_base::failure(error);
        return next;
    }
    void Consume(size_t next)
    {
        if (next == m_buf.size()) {
            clear();
        } else {
            m_read_pos = next;
        }
    }
};

/** Reads a byte span that it does not own; reading shortens it from the
 *  front. The caller keeps the bytes alive. */
class SpanReader
{
    std::span<const std::byte> m_data;

public:
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}
    explicit SpanReader(std::span<const uint8_t> data) : m_data{std::as_bytes(data)} {}

    template<typename T>
    SpanReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    /** "SpanReader::read(): end of data" when fewer bytes remain; consumes nothing then. */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (m_data.size() < dst.size()) throw std::ios_base::failure("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }
    void ignore(size_t n)
    {
        if (m_data.size() < n) throw std::ios_base::failure("SpanReader::ignore(): end of data");
        m_data = m_data.subspan(n);
    }

    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }
    /** The bytes not read yet, exactly as they will be read: a reader of a
     *  record may hash the bytes it consumed instead of writing the record
     *  again. */
    std::span<const std::byte> unread() const { return m_data; }
};

/** Writes into a caller's byte vector from a position, overwriting what is
 *  there and appending past its end. The caller keeps the vector alive. */
class ByteVectorWriter
{
    std::vector<unsigned char>& vchData;
    size_t nPos;

public:
    /** A position past the vector's end first grows the vector with zero
     *  bytes; pass vchData.size() to append. */
    ByteVectorWriter(std::vector<unsigned char>& data, size_t pos) : vchData{data}, nPos{pos}
    {
        if (nPos > vchData.size()) vchData.resize(nPos);
    }

    template<typename T>
    ByteVectorWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src)
    {
        assert(nPos <= vchData.size());
        const auto* bytes = UCharCast(src.data());
        const size_t overwrite = std::min(src.size(), vchData.size() - nPos);
        if (overwrite) std::memcpy(vchData.data() + nPos, bytes, overwrite);
        if (overwrite < src.size()) vchData.insert(vchData.end(), bytes + overwrite, bytes + src.size());
        nPos += src.size();
    }
};

/** Reads bits, most significant first, from a byte input stream. */
template<typename IStream>
class BitReader
{
    IStream& m_istream;
    uint8_t m_buffer{0};
    int m_offset{8}; //!< high-order bits of m_buffer already consumed

public:
    explicit BitReader(IStream& istream) : m_istream{istream} {}

    /** The next nbits (0 to 64) in the low bits of the result; out of range
     *  throws std::out_of_range "nbits must be between 0 and 64". */
    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data = 0;
        while (nbits > 0) {
            if (m_offset == 8) {
                m_istream >> m_buffer;
                m_offset = 0;
            }
            const int bits = std::min(8 - m_offset, nbits);
            data = (data << bits) | (static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits));
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }
};

/** One Golomb-Rice coded value with parameter p: a unary quotient ended by a
 *  0 bit, then p bits of remainder. */
template<typename IStream>
uint64_t ReadGolombRice(BitReader<IStream>& bitreader, uint8_t p)
{
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r = bitreader.Read(p);
    return (p >= 64 ? 0 : q << p) + r;
}

/** Holds a DataStream that its owner reuses across operations: it must be
 *  empty when the guard is made, and is cleared when the guard's scope ends
 *  by return or by exception. */
class StreamReuseGuard
{
    DataStream& m_stream;

public:
    explicit StreamReuseGuard(DataStream& stream) : m_stream{stream} { assert(m_stream.empty()); }
    ~StreamReuseGuard() { m_stream.clear(); }
    StreamReuseGuard(const StreamReuseGuard&) = delete;
    StreamReuseGuard& operator=(const StreamReuseGuard&) = delete;
};

/**
 * A stream over a C library FILE handle that it owns (destruction closes it).
 *
 * The position is tracked here: known from the constructor's tell (unset when
 * that fails) and kept up to date by every read, write, skip and seek. With
 * an active obfuscation key the byte at offset p is stored as the plain byte
 * XOR key[p mod 8], so any range can be read or rewritten in place after a
 * seek; obfuscated reads and writes need a known position. With the inactive
 * key the bytes on disk are the plain bytes and no position is needed.
 *
 * Every failure is a std::ios_base::failure with a fixed message. A failed
 * write may leave part of its data in the file.
 */
class AutoFile
{
    std::FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position;

public:
    explicit AutoFile(std::FILE* file, const Obfuscation& obfuscation = Obfuscation{});
    /** Closes the handle; a failure to close is logged, never thrown. */
    ~AutoFile();
    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;

    /** Detaches and closes the handle now; the C library's result (0 without
     *  a handle). Writers check it and report their own failure. */
    int Close();

    bool IsNull() const { return m_file == nullptr; }
    /** Applies `obfuscation` to every byte read or written from now on, at
     *  its file offset (a file whose header carries its own key). */
    void SetObfuscation(const Obfuscation& obfuscation) { m_obfuscation = obfuscation; }
    /** The end-of-file indicator of the handle (false without one). */
    bool feof() const { return m_file != nullptr && std::feof(m_file) != 0; }

    /** Reads up to dst.size() bytes (de-obfuscated) and returns the count. */
    size_t read_partial(std::span<std::byte> dst);
    /** Fills dst or fails ("AutoFile::read: end of file" / "...: fread
     *  failed"); the bytes that did arrive have advanced the position. */
    void read(std::span<std::byte> dst);
    /** Skips n bytes in pieces of at most 4096 without de-obfuscating them. */
    void ignore(size_t n);
    /** Writes the bytes (obfuscated through a 4096-byte copy when a key is
     *  active; the caller's bytes are never modified). */
    void write(std::span<const std::byte> src);
    /** Obfuscates buf in place at the tracked position and writes it with
     *  one fwrite; buf's contents are spent afterwards. */
    void write_buffer(std::span<std::byte> buf);
    /** Moves the file position; origin is SEEK_SET, SEEK_CUR or SEEK_END. */
    void seek(int64_t offset, int origin);
    /** The tracked position ("AutoFile::tell: position unknown" when unset). */
    int64_t tell() const;
    /** The file's length; the position is restored afterwards. */
    int64_t size();
    /** Flushes the C library's buffer and forces the data to disk; whether
     *  both succeeded (the failure is logged by the file helper). */
    bool FlushToDisk();
    /** Cuts the file to the given length; whether that succeeded. */
    bool Truncate(uint64_t length);

    template<typename T>
    AutoFile& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template<typename T>
    AutoFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/**
 * Reads an AutoFile through a ring buffer of S bytes that can be rewound by
 * up to nKeepBack bytes (nKeepBack < S) without reading the file again, and
 * fenced by a read limit. Stream positions count from where reading started.
 * It never seeks the file: nobody else may read or move the AutoFile while
 * the BufferedFile is in use, and the AutoFile must outlive it.
 */
class BufferedFile
{
    AutoFile& m_src;
    uint64_t nSrcPos{0};                                      //!< bytes read from the file so far
    uint64_t m_read_pos{0};                                   //!< position of the next byte handed out
    uint64_t nLimitPos{std::numeric_limits<uint64_t>::max()}; //!< reads may not pass it
    uint64_t nKeepBack;                                       //!< the rewind window
    std::vector<std::byte> vchRing;                           //!< position x lives at index x mod S

    /** Reads from the file into the free part of the ring. */
    void Fill();
    /** Up to n bytes at the read position as one piece of the ring, filling
     *  first when nothing is buffered; advances past them. */
    std::pair<std::byte*, size_t> TakeAvailable(size_t n);

public:
    BufferedFile(AutoFile& file, uint64_t buf_size, uint64_t keep_back);

    void read(std::span<std::byte> dst);
    uint64_t ReadPosition() const { return m_read_pos; }
    /** Moves the read position to x, clamped to what the ring holds. */
    void RewindTo(uint64_t x);
    /** Sets the read limit (no limit by default); a limit below the read
     *  position is ignored. */
    void LimitTo(uint64_t x = std::numeric_limits<uint64_t>::max());
    /** Moves forward to file_pos, discarding the bytes between. */
    void AdvanceTo(uint64_t file_pos);
    /** Advances until the byte at the read position equals v (not consumed). */
    void SeekByte(std::byte v);
    /** Everything buffered has been read and the file is at its end. */
    bool AtEnd() const { return m_read_pos == nSrcPos && m_src.feof(); }

    template<typename T>
    BufferedFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/** Serves reads from a buffer and goes to the AutoFile only when the buffer
 *  is used up: the part of a request the buffer cannot serve is read straight
 *  from the file, then the buffer is refilled. The file outlives the reader. */
class BufferedFileReader
{
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos;

public:
    BufferedFileReader(AutoFile& file, size_t buf_size);

    /** Fills dst completely or throws the file's failure. */
    void read(std::span<std::byte> dst);

    template<typename T>
    BufferedFileReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/**
 * Collects written bytes and passes them to AutoFile::write_buffer a full
 * buffer at a time; Flush (and the destructor) write the rest. A buffer that
 * has been handed to the file is spent, even when the write failed: it was
 * obfuscated in place and must never reach the file a second time.
 *
 * The destructor flushes. While an exception is unwinding it swallows a
 * failure of that flush (the buffered bytes are dropped); otherwise the
 * failure propagates, so call Flush to see it at a chosen point.
 */
class BufferedFileWriter
{
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos{0};
    int m_uncaught_exceptions;

public:
    BufferedFileWriter(AutoFile& file, size_t buf_size);
    ~BufferedFileWriter() noexcept(false);
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    void write(std::span<const std::byte> src);
    void Flush();

    template<typename T>
    BufferedFileWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

#endif // ZARNOCK_CONSENSUS_SERIALIZE_STREAMS_H
