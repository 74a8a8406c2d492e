/*
 * Decodes fixed-width and variable-length integers from bytes in memory; only the variable-length
 * reader checks bounds and advances the caller's offset.
 */
#include <wallet/sqlite/file_format.h>

namespace wallet::sqlite_format {

uint32_t BigEndian(std::string_view bytes, size_t at, size_t width)
{
    uint32_t value{0};
    for (size_t i = 0; i < width; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::optional<uint64_t> Varint(std::string_view bytes, size_t& at)
{
    uint64_t value{0};
    for (int i = 0; i < 9; ++i) {
        if (at >= bytes.size()) return std::nullopt;
        const unsigned char byte{static_cast<unsigned char>(bytes[at++])};
        // A ninth byte gives all eight bits: 8 * 7 + 8 = 64.
        if (i == 8) return value << 8 | byte;
        // Bytes 0x81 0x00 give 1 << 7 | 0 = 128.
        value = value << 7 | (byte & 0x7f);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

} // namespace wallet::sqlite_format
