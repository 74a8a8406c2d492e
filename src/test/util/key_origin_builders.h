// Key origins for tests.
#ifndef ZARNOCK_TEST_UTIL_KEY_ORIGIN_BUILDERS_H
#define ZARNOCK_TEST_UTIL_KEY_ORIGIN_BUILDERS_H

#include <script/keyorigin.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_keys {

/** The origin with a fingerprint given as 8 hex digits and a path. */
inline KeyOrigin Origin(const std::string& fingerprint_hex, std::vector<uint32_t> path)
{
    KeyOrigin origin;
    const std::vector<uint8_t> fp = HexToBytes(fingerprint_hex);
    std::copy(fp.begin(), fp.end(), origin.fingerprint);
    origin.path = std::move(path);
    return origin;
}

} // namespace test_keys

#endif // ZARNOCK_TEST_UTIL_KEY_ORIGIN_BUILDERS_H
