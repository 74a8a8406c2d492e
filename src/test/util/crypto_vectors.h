// Helpers for tables of published test vectors: hex text to bytes and back,
// and strings as byte vectors.
#ifndef ZARNOCK_TEST_UTIL_CRYPTO_VECTORS_H
#define ZARNOCK_TEST_UTIL_CRYPTO_VECTORS_H

#include <crypto/hex_base.h>

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_vectors {

/** Hex digits to bytes; spaces and newlines are skipped so that vectors can
 *  be laid out as published. Throws on anything else or an odd count. */
inline std::vector<unsigned char> FromHex(std::string_view hex)
{
    std::vector<unsigned char> out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == ':') continue;
        const int v = HexCharValue(c);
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
    return BytesToHex(std::span<const uint8_t>{data, len});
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

/** Hex digest of msg appended to a fresh Hasher in the given piece sizes,
 *  then the rest in one last piece: the digest must not depend on how the
 *  input was split. */
template <typename Hasher, size_t OUTPUT_SIZE>
std::string DigestInPiecesHex(const std::vector<unsigned char>& msg, const std::vector<size_t>& pieces)
{
    Hasher hasher;
    size_t pos = 0;
    for (size_t n : pieces) {
        hasher.Append(msg.data() + pos, n);
        pos += n;
    }
    hasher.Append(msg.data() + pos, msg.size() - pos);
    unsigned char out[OUTPUT_SIZE];
    hasher.Digest(out);
    return ToHex(out, OUTPUT_SIZE);
}

/** Hex digest of msg appended one byte at a time. */
template <typename Hasher, size_t OUTPUT_SIZE>
std::string DigestBytewiseHex(const std::vector<unsigned char>& msg)
{
    Hasher hasher;
    for (unsigned char b : msg) hasher.Append(&b, 1);
    unsigned char out[OUTPUT_SIZE];
    hasher.Digest(out);
    return ToHex(out, OUTPUT_SIZE);
}

} // namespace test_vectors

#endif // ZARNOCK_TEST_UTIL_CRYPTO_VECTORS_H
