// Network addresses for tests, built from their VIP155 bytes.
#ifndef ZARNOCK_TEST_UTIL_ADDRESS_BUILDERS_H
#define ZARNOCK_TEST_UTIL_ADDRESS_BUILDERS_H

#include <netaddress.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test_addr {

/** Reads one VIP155 address from hex; the whole input must be used. */
inline CNetAddr FromVIP155(const std::string& hex)
{
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    SpanReader reader{std::span<const uint8_t>{bytes}};
    CNetAddr addr;
    reader >> CNetAddr::VIP155(addr);
    EXPECT_TRUE(reader.empty()) << hex;
    return addr;
}

} // namespace test_addr

#endif // ZARNOCK_TEST_UTIL_ADDRESS_BUILDERS_H
