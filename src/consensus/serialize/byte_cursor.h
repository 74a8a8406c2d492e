// A read position over bytes that reports a shortfall or a malformed count
// by its result instead of throwing. The in-place readers try the common
// shapes of a record with it and leave anything it refuses to the stream
// readers, whose checks and messages then decide.
#ifndef ZARNOCK_CONSENSUS_SERIALIZE_BYTE_CURSOR_H
#define ZARNOCK_CONSENSUS_SERIALIZE_BYTE_CURSOR_H

#include <consensus/serialize/serialize.h>

#include <cstddef>
#include <cstdint>
#include <span>

class ByteCursor
{
public:
    explicit ByteCursor(std::span<const std::byte> bytes) : m_pos{bytes.data()}, m_end{bytes.data() + bytes.size()} {}

    size_t Remaining() const { return static_cast<size_t>(m_end - m_pos); }
    const std::byte* Position() const { return m_pos; }
    std::span<const std::byte> Rest() const { return {m_pos, m_end}; }

    /** The next `n` bytes, at `at`; false (nothing taken) when fewer are left. */
    bool Take(size_t n, const std::byte*& at)
    {
        if (Remaining() < n) return false;
        at = m_pos;
        m_pos += n;
        return true;
    }

    /** A little-endian integer of the type's width. */
    template<typename Int>
    bool ReadInt(Int& value)
    {
        const std::byte* at;
        if (!Take(sizeof(Int), at)) return false;
        // The compiler makes one load of this.
        uint64_t u = 0;
        for (size_t i = 0; i < sizeof(Int); ++i)
            u |= uint64_t{std::to_integer<uint8_t>(at[i])} << (8 * i);
        value = static_cast<Int>(u);
        return true;
    }

    /** A CompactSize in its shortest form and of at most MAX_READ_SIZE, as
     *  the stream readers accept it. */
    bool ReadCount(uint64_t& value)
    {
        uint8_t marker;
        if (!ReadInt(marker)) return false;
        if (marker < 253) {
            value = marker;
            return true;
        }
        if (marker == 253) {
            uint16_t v;
            if (!ReadInt(v) || v < 253) return false;
            value = v;
        } else if (marker == 254) {
            uint32_t v;
            if (!ReadInt(v) || v < 0x10000) return false;
            value = v;
        } else {
            uint64_t v;
            if (!ReadInt(v) || v < 0x100000000ULL) return false;
            value = v;
        }
        return value <= MAX_READ_SIZE;
    }

private:
    const std::byte* m_pos;
    const std::byte* const m_end;
};

#endif // ZARNOCK_CONSENSUS_SERIALIZE_BYTE_CURSOR_H
