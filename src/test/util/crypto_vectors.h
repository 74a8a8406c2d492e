// Helpers for tables of published test vectors: hex text to bytes and back,
// and strings as byte vectors.
#ifndef ZARNOCK_TEST_UTIL_CRYPTO_VECTORS_H
#define ZARNOCK_TEST_UTIL_CRYPTO_VECTORS_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_vectors {

/** Hex digits to bytes; spaces and newlines are skipped so that vectors can
 *  be laid out as published. Throws on anything else or an odd count. */
inline std::vector<unsigned char> FromHex(std::string_view hex)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == ':') continue;
        const int v = value(c);
        if (v < 0) throw std::invalid_argument("bad hex digit in test vector");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in test vector");
    return out;
}

inline std::string ToHex(const unsigned char* data, size_t len)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 15]);
    }
    return out;
}

inline std::string ToHex(const std::vector<unsigned char>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<unsigned char> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

/** Names the cases of a parameterised table by their position. */
struct IndexName {
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        return "case" + std::to_string(info.index);
    }
};

} // namespace test_vectors

#endif // ZARNOCK_TEST_UTIL_CRYPTO_VECTORS_H
