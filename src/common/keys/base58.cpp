/*
 * Converts bytes to and from base 58 text by treating them as one big-endian number and changing
 * its base digit by digit. Leading zero bytes would vanish in a number, so each is carried
 * separately as a leading '1'. The check variants wrap the plain ones: encoding appends a 4-byte
 * double SHA-256 checksum, and decoding verifies and strips it.
 */
#include <common/keys/base58.h>

#include <crypto/hash/sha256.h>
#include <util/base/check.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Byte value to digit value, -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> MakeDigitTable()
{
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(BASE58_ALPHABET[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> DIGIT_OF = MakeDigitTable();

constexpr bool IsBase58Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// First 4 bytes of SHA-256(SHA-256(data)).
std::array<unsigned char, 4> Checksum(std::span<const unsigned char> data)
{
    unsigned char hash[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher hasher;
    hasher.Append(data.data(), data.size()).Digest(hash);
    // The second pass hashes the first digest and then overwrites it in the same buffer; Append
    // has returned before Digest writes.
    hasher.Restart().Append(hash, sizeof(hash)).Digest(hash);
    return {hash[0], hash[1], hash[2], hash[3]};
}

} // namespace

std::string Base58Encode(std::span<const unsigned char> input)
{
    size_t zeroes = 0;
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);

    // log(256) / log(58) < 1.38, so n * 138 / 100 + 1 digits always suffice.
    const uint64_t size = static_cast<uint64_t>(input.size()) * 138 / 100 + 1;
    std::vector<unsigned char> b58(size);
    size_t length = 0;
    for (const unsigned char byte : input) {
        int carry = byte;
        size_t i = 0;
        // Multiplies the number so far by 256 and adds the byte, lowest digit first. It runs on
        // past a zero carry until all digits in use are multiplied. For the bytes 01 00, the digit
        // 1 becomes 256, which leaves 24 and carries 4, so the digits are 4 and 24, written "5R".
        for (auto it = b58.rbegin(); (carry != 0 || i < length) && it != b58.rend(); ++it, ++i) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        Assert(carry == 0);
        length = i;
    }
    auto it = b58.begin() + (b58.size() - length);
    while (it != b58.end() && *it == 0) ++it;

    std::string str;
    str.reserve(zeroes + static_cast<size_t>(b58.end() - it));
    str.assign(zeroes, '1');
    for (; it != b58.end(); ++it) str += BASE58_ALPHABET[*it];
    return str;
}

bool Base58Decode(const char* psz, std::vector<unsigned char>& out, int max_ret_len)
{
    while (*psz != '\0' && IsBase58Space(*psz)) ++psz;

    int zeroes = 0;
    while (*psz == '1') {
        ++zeroes;
        // Zero bytes count towards the caller's limit, so a long run of '1' is refused before
        // anything is allocated.
        if (zeroes > max_ret_len) return false;
        ++psz;
    }

    // log(58) / log(256) < 0.733, so L * 733 / 1000 + 1 bytes suffice.
    const size_t size = std::strlen(psz) * 733 / 1000 + 1;
    std::vector<unsigned char> b256(size);
    int length = 0;
    while (*psz != '\0' && !IsBase58Space(*psz)) {
        int carry = DIGIT_OF[static_cast<unsigned char>(*psz)];
        if (carry == -1) return false;
        int i = 0;
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        Assert(carry == 0);
        length = i;
        // Checking after each character ends an overlong input early, before the work grows with
        // its full length. The output is still untouched at this point.
        if (length + zeroes > max_ret_len) return false;
        ++psz;
    }
    while (IsBase58Space(*psz)) ++psz;
    // Whitespace may surround the text but not split it: anything after the trailing spaces fails
    // the decode.
    if (*psz != '\0') return false;

    auto it = b256.begin() + (static_cast<int>(size) - length);
    out.assign(static_cast<size_t>(zeroes), 0x00);
    out.insert(out.end(), it, b256.end());
    return true;
}

bool Base58Decode(const std::string& str, std::vector<unsigned char>& out, int max_ret_len)
{
    // The pointer version stops at the first null character, so without this check the text after
    // it would be silently ignored.
    if (str.find('\0') != std::string::npos) return false;
    return Base58Decode(str.c_str(), out, max_ret_len);
}

std::string Base58CheckEncode(std::span<const unsigned char> input)
{
    std::vector<unsigned char> data(input.begin(), input.end());
    const auto check = Checksum(input);
    data.insert(data.end(), check.begin(), check.end());
    return Base58Encode(data);
}

bool Base58CheckDecode(const std::string& str, std::vector<unsigned char>& out, int max_ret_len)
{
    if (str.find('\0') != std::string::npos) return false;
    // The plain decode also returns the checksum, so a limit of 21 becomes 25. Near the top of the
    // int range the sum would overflow, so it is capped.
    const int limit = max_ret_len > std::numeric_limits<int>::max() - 4 ? std::numeric_limits<int>::max() : max_ret_len + 4;
    // Fewer than 4 bytes cannot hold a checksum, and the size subtractions below would wrap
    // around.
    if (!Base58Decode(str.c_str(), out, limit) || out.size() < 4) {
        out.clear();
        return false;
    }
    const auto check = Checksum(std::span{out}.first(out.size() - 4));
    if (std::memcmp(check.data(), out.data() + out.size() - 4, 4) != 0) {
        out.clear();
        return false;
    }
    out.erase(out.end() - 4, out.end());
    return true;
}
