// Streams of the serialization framework that live in memory: the growable
// DataStream, the borrowing SpanReader and ByteVectorWriter, the bit reader
// of the compact block filters, and the guard of a reused DataStream.
#ifndef ZARNOCK_STREAMS_H
#define ZARNOCK_STREAMS_H

#include <serialize.h>
#include <span.h>
#include <support/cleanse.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <memory>
#include <span>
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

    /** Appends the bytes at the end of the buffer, whatever the read position. */
    void write(std::span<const std::byte> src) { m_buf.insert(m_buf.end(), src.begin(), src.end()); }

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

#endif // ZARNOCK_STREAMS_H
