#include <util/strings/descriptor_checksum.h>

uint64_t DescriptorChecksumStep(uint64_t state, int symbol) noexcept
{
    // The coefficient shifted out of degree 8, reduced by the generator.
    const uint64_t c0{state >> 35};
    state = ((state & 0x7ffffffff) << 5) ^ static_cast<uint64_t>(symbol);
    if (c0 & 1) state ^= 0xf5dee51989;
    if (c0 & 2) state ^= 0xa9fdca3312;
    if (c0 & 4) state ^= 0x1bab10e32d;
    if (c0 & 8) state ^= 0x3706b1677a;
    if (c0 & 16) state ^= 0x644d626ffd;
    return state;
}
