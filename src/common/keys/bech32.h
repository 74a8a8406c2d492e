// Bech32 and Bech32m: the checksummed base-32 text of witness addresses, its
// encoder and decoder, and an error locator that names up to two likely
// wrong characters. Prefixes and 5-bit data come from the caller; nothing
// here knows networks or witness versions.
#ifndef ZARNOCK_COMMON_KEYS_BECH32_H
#define ZARNOCK_COMMON_KEYS_BECH32_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bech32 {

/** The checksum variant of a string; INVALID for a failed decode. */
enum class Encoding {
    INVALID, //!< no valid checksum
    BECH32,  //!< checksum constant 1
    BECH32M, //!< checksum constant 0x2bc830a3
};

/** Typical limit on the length of an address text. */
constexpr size_t CHARLIMIT = 90;

struct Bech32DecodeResult {
    Encoding encoding{Encoding::INVALID};
    std::string hrp;           //!< the prefix, in lower case
    std::vector<uint8_t> data; //!< 5-bit values without the checksum

    Bech32DecodeResult() = default;
    Bech32DecodeResult(Encoding enc, std::string h, std::vector<uint8_t> d)
        : encoding{enc}, hrp{std::move(h)}, data{std::move(d)} {}
};

/** The checksum residue of a sequence of 5-bit values (30 significant bits). */
uint32_t Bech32PolyMod(const std::vector<uint8_t>& values);

/** Appends to positions the index of every byte outside 33..126 and of every
 *  letter whose case differs from the first letter's; true when positions
 *  is empty afterwards. */
bool Bech32CheckCharacters(const std::string& str, std::vector<int>& positions);

/** The expanded prefix (high bits of each character, 0, low bits of each)
 *  followed by the data values: the input of the checksum. */
std::vector<uint8_t> Bech32PolynomialInput(const std::string& hrp, const std::vector<uint8_t>& values);

/** Lower-case text: prefix, '1', data characters, 6 checksum characters.
 *  The prefix must hold no upper-case letter and every value must be below
 *  32; encoding must be BECH32 or BECH32M. No length is checked. */
std::string Bech32Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values);

/** Decodes text of at most limit characters, in one case, with a valid
 *  checksum of either variant. Any failure gives encoding INVALID with an
 *  empty prefix and data. */
Bech32DecodeResult Bech32Decode(const std::string& str, size_t limit = CHARLIMIT);

/** Why str is not valid: the message (empty when valid) and the 0-based
 *  indexes of the offending characters, in increasing order. */
std::pair<std::string, std::vector<int>> Bech32LocateErrors(const std::string& str, size_t limit = CHARLIMIT);

} // namespace bech32

#endif // ZARNOCK_COMMON_KEYS_BECH32_H
