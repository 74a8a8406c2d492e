/*
 * Both lookup tables are computed at compile time: one turns a byte into its two digits for
 * encoding, the other turns a character into its digit value.
 */
#include <crypto/bytes/hex_base.h>

#include <array>
#include <cassert>
#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Entry b holds the two digits of byte b, so encoding is one 2-byte copy per byte.
constexpr std::array<char, 512> MakePairTable()
{
    std::array<char, 512> table{};
    for (int b = 0; b < 256; ++b) {
        table[2 * b] = HEX_DIGITS[b >> 4];
        table[2 * b + 1] = HEX_DIGITS[b & 15];
    }
    return table;
}

constexpr std::array<int8_t, 256> MakeDigitTable()
{
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') {
            table[c] = static_cast<int8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            table[c] = static_cast<int8_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            table[c] = static_cast<int8_t>(c - 'A' + 10);
        } else {
            // Needs an explicit -1: a zero left here would read as the digit '0'.
            table[c] = -1;
        }
    }
    return table;
}

constexpr std::array<char, 512> PAIR_TABLE = MakePairTable();

} // namespace

// constinit makes the build fail if this table ever needed run-time initialization.
constinit const std::array<int8_t, 256> HEX_DIGIT_VALUES{MakeDigitTable()};

std::string BytesToHex(std::span<const uint8_t> bytes)
{
    std::string rv(bytes.size() * 2, '\0');
    char* it = rv.data();
    for (uint8_t b : bytes) {
        // Byte 0xaf (175) copies entries 350 and 351, 'a' then 'f'; the table has no terminator,
        // hence the fixed length 2.
        std::memcpy(it, &PAIR_TABLE[2 * b], 2);
        it += 2;
    }
    assert(it == rv.data() + rv.size());
    return rv;
}
