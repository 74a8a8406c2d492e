/*
 * Packs flags by setting bits in zeroed bytes: flag 10 becomes 0x04 in byte 1.
 */
#include <util/base/bitpacking.h>

#include <cstddef>

std::vector<unsigned char> PackBits(const std::vector<bool>& bits)
{
    std::vector<unsigned char> bytes((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) bytes[i / 8] |= static_cast<unsigned char>(1U << (i % 8));
    }
    return bytes;
}
