#include <consensus/serialize/streams.h>

#include <util/logging/logging.h>
#include <util/files/fs_helpers.h>
#include <util/base/syserror.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

static_assert(sizeof(long) == 8, "the C library's seek and tell take 64-bit offsets here");

AutoFile::AutoFile(std::FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    if (m_file != nullptr) {
        const long pos = std::ftell(m_file);
        if (pos >= 0) m_position = pos;
    }
}

AutoFile::~AutoFile()
{
    if (Close() != 0) {
        // Copied at once, because building and logging the message may overwrite errno.
        const int err = errno;
        try {
            LogAtError("Failed to close file: %s", SystemErrorText(err));
        } catch (...) {
            // Logging must not turn a close failure into a crash.
        }
    }
}

int AutoFile::Close()
{
    if (m_file == nullptr) return 0;
    // The member is cleared before fclose, which ends the handle's life even when it fails, so a
    // second Close or the destructor finds nothing left to close.
    std::FILE* file = std::exchange(m_file, nullptr);
    return std::fclose(file);
}

size_t AutoFile::read_partial(std::span<std::byte> dst)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::read: file handle is nullptr");
    const size_t r = std::fread(dst.data(), 1, dst.size(), m_file);
    if (m_obfuscation) {
        if (!m_position) throw std::ios_base::failure("AutoFile::read: position unknown");
        // Only the r bytes that arrived are decoded, at the offset where they began, so this must
        // run before m_position advances.
        m_obfuscation.Apply(dst.first(r), static_cast<size_t>(*m_position));
    }
    if (m_position) *m_position += static_cast<int64_t>(r);
    return r;
}

void AutoFile::read(std::span<std::byte> dst)
{
    if (read_partial(dst) != dst.size()) {
        throw std::ios_base::failure(feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

void AutoFile::ignore(size_t n)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::ignore: file handle is nullptr");
    // Skipping by reading makes a skip past the end of the file fail here; fseek would accept such
    // an offset.
    std::byte buf[4096];
    while (n > 0) {
        const size_t now = std::min(n, sizeof(buf));
        if (std::fread(buf, 1, now, m_file) != now) {
            throw std::ios_base::failure(feof() ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        }
        n -= now;
        if (m_position) *m_position += static_cast<int64_t>(now);
    }
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::write: file handle is nullptr");
    if (!m_obfuscation) {
        if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) {
            throw std::ios_base::failure("AutoFile::write: write failed");
        }
        if (m_position) *m_position += static_cast<int64_t>(src.size());
        return;
    }
    std::byte buf[4096];
    while (!src.empty()) {
        // Splitting does not disturb the key, since write_buffer advances the position after each
        // piece: 5000 bytes at offset 10 go out as 4096 at 10 and 904 at 4106.
        const size_t now = std::min(src.size(), sizeof(buf));
        std::memcpy(buf, src.data(), now);
        write_buffer(std::span{buf, now});
        src = src.subspan(now);
    }
}

void AutoFile::write_buffer(std::span<std::byte> buf)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::write_buffer: file handle is nullptr");
    if (m_obfuscation) {
        if (!m_position) throw std::ios_base::failure("AutoFile::write_buffer: obfuscation position unknown");
        m_obfuscation.Apply(buf, static_cast<size_t>(*m_position));
    }
    if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), m_file) != buf.size()) {
        throw std::ios_base::failure("AutoFile::write_buffer: write failed");
    }
    if (m_position) *m_position += static_cast<int64_t>(buf.size());
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::seek: file handle is nullptr");
    if (std::fseek(m_file, offset, origin) != 0) {
        throw std::ios_base::failure(feof() ? "AutoFile::seek: end of file" : "AutoFile::seek: fseek failed");
    }
    // An absolute or relative move gives the new position by arithmetic; a move from the end, or
    // from an unknown position, has to ask the C library.
    if (origin == SEEK_SET) {
        m_position = offset;
    } else if (origin == SEEK_CUR && m_position) {
        *m_position += offset;
    } else {
        const long pos = std::ftell(m_file);
        if (pos < 0) throw std::ios_base::failure("AutoFile::seek: ftell failed");
        m_position = pos;
    }
}

int64_t AutoFile::tell() const
{
    if (!m_position) throw std::ios_base::failure("AutoFile::tell: position unknown");
    return *m_position;
}

int64_t AutoFile::size()
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::size: file handle is nullptr");
    // Read before the seek to the end replaces it; with an unset position tell throws here, before
    // the file has moved.
    const int64_t current = tell();
    seek(0, SEEK_END);
    const int64_t end = tell();
    seek(current, SEEK_SET);
    return end;
}

bool AutoFile::FlushToDisk()
{
    return m_file != nullptr && FileCommit(m_file);
}

bool AutoFile::Truncate(uint64_t length)
{
    return m_file != nullptr && ShrinkFileTo(m_file, static_cast<int64_t>(length));
}

BufferedFile::BufferedFile(AutoFile& file, uint64_t buf_size, uint64_t keep_back)
    : m_src{file}, nKeepBack{keep_back}, vchRing(buf_size)
{
    // Also rules out an empty ring, so the modulo operations have a non-zero divisor and a Fill at
    // the read position has room for at least one byte.
    assert(keep_back < buf_size);
}

void BufferedFile::Fill()
{
    // The ring is at most a few megabytes; 32-bit arithmetic as specified.
    const uint32_t ring = static_cast<uint32_t>(vchRing.size());
    const uint32_t pos = static_cast<uint32_t>(nSrcPos % ring);
    uint32_t read_now = ring - pos;
    // Leaves the last nKeepBack consumed bytes in place. With a ring of 16, a window of 4 and both
    // positions at 16, index 0 has 16 bytes up to the ring's end, but only 12 are read, so
    // positions 12 to 15 can still be rewound to.
    const uint32_t avail = ring - static_cast<uint32_t>(nSrcPos - m_read_pos) - static_cast<uint32_t>(nKeepBack);
    read_now = std::min(read_now, avail);
    if (read_now == 0) return;
    const size_t n = m_src.read_partial(std::span{vchRing}.subspan(pos, read_now));
    if (n == 0) {
        throw std::ios_base::failure(m_src.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed");
    }
    nSrcPos += n;
}

std::pair<std::byte*, size_t> BufferedFile::TakeAvailable(size_t n)
{
    assert(m_read_pos <= nSrcPos);
    uint64_t end;
    // The whole request is tested before any of it is taken: at position 90 with a limit of 100,
    // asking for 20 throws and the position stays 90.
    if (__builtin_add_overflow(m_read_pos, uint64_t{n}, &end) || end > nLimitPos) {
        throw std::ios_base::failure("Attempt to position past buffer limit");
    }
    if (m_read_pos == nSrcPos && n > 0) Fill();
    const size_t offset = static_cast<size_t>(m_read_pos % vchRing.size());
    // The piece stops at the ring's physical end or at the last buffered byte, so callers loop
    // until they have enough.
    const size_t advance = std::min({n, vchRing.size() - offset, static_cast<size_t>(nSrcPos - m_read_pos)});
    m_read_pos += advance;
    return {vchRing.data() + offset, advance};
}

void BufferedFile::read(std::span<std::byte> dst)
{
    while (!dst.empty()) {
        const auto [ptr, count] = TakeAvailable(dst.size());
        std::memcpy(dst.data(), ptr, count);
        dst = dst.subspan(count);
    }
}

void BufferedFile::RewindTo(uint64_t x)
{
    const uint64_t ring = vchRing.size();
    if (x > nSrcPos) {
        m_read_pos = nSrcPos;
    } else if (x + ring < nSrcPos) {
        // The oldest byte still held: with a ring of 16 and 40 bytes read, a rewind to 10 lands on
        // 24.
        m_read_pos = nSrcPos - ring;
    } else {
        m_read_pos = x;
    }
}

void BufferedFile::LimitTo(uint64_t x)
{
    if (x < m_read_pos) return;
    nLimitPos = x;
}

void BufferedFile::AdvanceTo(uint64_t file_pos)
{
    assert(file_pos >= m_read_pos);
    while (m_read_pos < file_pos) TakeAvailable(static_cast<size_t>(file_pos - m_read_pos));
}

void BufferedFile::SeekByte(std::byte v)
{
    const size_t ring = vchRing.size();
    size_t offset = static_cast<size_t>(m_read_pos % ring);
    while (true) {
        if (m_read_pos == nSrcPos) Fill();
        const size_t len = std::min(ring - offset, static_cast<size_t>(nSrcPos - m_read_pos));
        const std::byte* start = vchRing.data() + offset;
        const void* found = std::memchr(start, std::to_integer<int>(v), len);
        // Without a match the whole piece is passed over and the loop goes on; if the byte never
        // turns up, Fill ends the search by throwing at the end of the file.
        const size_t inc = found ? static_cast<size_t>(static_cast<const std::byte*>(found) - start) : len;
        m_read_pos += inc;
        if (inc < len) return;
        offset += inc;
        if (offset >= ring) offset = 0;
    }
}

// Starting with the position at the buffer's end marks it as used up, so nothing is read from the
// file until the first non-empty read.
BufferedFileReader::BufferedFileReader(AutoFile& file, size_t buf_size)
    : m_file{file}, m_buf(buf_size), m_buf_pos{buf_size}
{
}

void BufferedFileReader::read(std::span<std::byte> dst)
{
    const size_t available = m_buf.size() - m_buf_pos;
    if (dst.size() <= available) {
        if (!dst.empty()) std::memcpy(dst.data(), m_buf.data() + m_buf_pos, dst.size());
        m_buf_pos += dst.size();
        return;
    }
    if (available) std::memcpy(dst.data(), m_buf.data() + m_buf_pos, available);
    m_buf_pos += available;
    assert(m_buf_pos == m_buf.size());
    m_file.read(dst.subspan(available));
    m_buf_pos = 0;
    // Refilled only after the direct read, which keeps the bytes in file order. A short count
    // shrinks the buffer; at the end of the file it becomes empty, and the next non-empty read
    // throws from AutoFile::read.
    m_buf.resize(m_file.read_partial(m_buf));
}

BufferedFileWriter::BufferedFileWriter(AutoFile& file, size_t buf_size)
    : m_file{file}, m_buf(buf_size), m_uncaught_exceptions{std::uncaught_exceptions()}
{
    assert(buf_size > 0);
}

BufferedFileWriter::~BufferedFileWriter() noexcept(false)
{
    // Comparing counts tells a new exception from one already active at construction: a writer
    // made and destroyed while the same exception unwinds still reports its flush failure.
    if (std::uncaught_exceptions() > m_uncaught_exceptions) {
        // Another failure is already on its way to the caller; the bytes
        // still buffered belong to the write it interrupted.
        try {
            Flush();
        } catch (...) {
        }
        return;
    }
    Flush();
}

void BufferedFileWriter::write(std::span<const std::byte> src)
{
    while (!src.empty()) {
        // Never zero, because a full buffer is flushed at once and the constructor demands a
        // non-empty one. With a buffer of 4, writing 10 bytes flushes twice and leaves 2 waiting.
        const size_t n = std::min(src.size(), m_buf.size() - m_buf_pos);
        std::memcpy(m_buf.data() + m_buf_pos, src.data(), n);
        m_buf_pos += n;
        src = src.subspan(n);
        if (m_buf_pos == m_buf.size()) Flush();
    }
}

void BufferedFileWriter::Flush()
{
    if (m_buf_pos == 0) return;
    // The buffer is spent once handed over, whether or not the write
    // succeeds: write_buffer obfuscates it in place.
    const size_t n = std::exchange(m_buf_pos, 0);
    m_file.write_buffer(std::span{m_buf}.first(n));
}
