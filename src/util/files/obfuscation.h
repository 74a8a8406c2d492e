// XOR obfuscation of stored bytes with an 8-byte rolling key.
//
// The byte at key offset p (a file position, or 0 for a database value) is
// XOR-ed with key byte p mod 8, so any range can be transformed on its own
// given its starting offset. An all-zero key means no obfuscation.
#ifndef ZARNOCK_UTIL_FILES_OBFUSCATION_H
#define ZARNOCK_UTIL_FILES_OBFUSCATION_H

#include <util/format/tinyformat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <span>
#include <string>
#include <vector>

class Obfuscation
{
public:
    static constexpr size_t KEY_SIZE = 8;

    /** The inactive (all-zero) key. */
    Obfuscation() { SetKey(0); }
    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes);

    /** True when the key is not all zero. */
    explicit operator bool() const { return m_rotations[0] != 0; }

    /** XORs byte i of target with key byte (key_offset + i) mod 8, in place;
     *  nothing with an inactive key. Applying twice restores the bytes. */
    void Apply(std::span<std::byte> target, size_t key_offset = 0) const;

    /** The 16 lower-case hex digits of the key bytes in stored order. */
    std::string HexKey() const;

    /** The key as a CompactSize-prefixed byte string. */
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        std::vector<std::byte> bytes(KEY_SIZE);
        for (size_t i = 0; i < KEY_SIZE; ++i) bytes[i] = std::byte(static_cast<uint8_t>(m_rotations[0] >> (8 * i)));
        s << bytes;
    }
    /** Reads the key; a byte string of any other length than 8 fails. */
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<std::byte> bytes;
        s >> bytes;
        if (bytes.size() != KEY_SIZE) {
            throw std::ios_base::failure(
                tinyformat::FormatToString("Obfuscation key size should be exactly %s bytes long", KEY_SIZE));
        }
        *this = Obfuscation(std::span<const std::byte, KEY_SIZE>(bytes.data(), KEY_SIZE));
    }

private:
    /** m_rotations[j] is the key read as a little-endian word, rotated right
     *  by 8 * j bits: its byte i is key byte (i + j) mod 8. */
    std::array<uint64_t, KEY_SIZE> m_rotations;

    void SetKey(uint64_t key);
};

#endif // ZARNOCK_UTIL_FILES_OBFUSCATION_H
