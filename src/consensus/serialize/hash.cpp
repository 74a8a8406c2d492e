/*
 * Mixes bytes into fixed-size digests and draws the random keys of ServiceHasher. The functions
 * share no state of their own: each builds its hasher or random source afresh, so the order of
 * calls does not matter. MurmurHash3 is a plain arithmetic hash, not a cryptographic one like
 * SHA-256.
 */
#include <consensus/serialize/hash.h>

#include <crypto/bytes/common.h>
#include <crypto/hash/hmac_sha512.h>
#include <util/random/random.h>
#include <crypto/memory/cleanse.h>

#include <bit>
#include <cstring>

namespace {
uint64_t DrawServiceKey()
{
    FastRandomContext rng;
    return rng.Next64();
}
} // namespace

ServiceHasher::ServiceHasher() : m_k0{DrawServiceKey()}, m_k1{DrawServiceKey()} {}

uint256 Sha256Of32Bytes(const uint256& input)
{
    uint256 result;
    Sha256Hasher{}.Append(input.data(), input.size()).Digest(result.data());
    return result;
}

void Vip32ChildHash(const uint256& chain_code, uint32_t child_index, unsigned char header, const unsigned char data[32],
                    unsigned char output[64])
{
    unsigned char message[37];
    message[0] = header;
    std::memcpy(message + 1, data, 32);
    WriteBE32(message + 33, child_index);
    HmacSha512 mac{chain_code.data(), chain_code.size()};
    mac.Append(message, sizeof(message)).Digest(output);
    // The data may be a private key, and the keyed state derives from it.
    SecureWipe(message, sizeof(message));
    SecureWipe(&mac, sizeof(mac));
}

uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data)
{
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    uint32_t h1 = seed;
    const size_t blocks = data.size() / 4;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k1 = ReadLE32(data.data() + 4 * i);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }
    const unsigned char* tail = data.data() + 4 * blocks;
    uint32_t k1 = 0;
    // Seven bytes give one block and a 3-byte tail at offset 4. The cases fall through to gather
    // the tail, lowest byte first; for a multiple of four no case runs and h1 stays as it is.
    switch (data.size() & 3) {
    case 3: k1 ^= uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }
    // Without the length, empty input and a single zero byte would hash alike, as a zero tail
    // leaves h1 unchanged.
    h1 ^= static_cast<uint32_t>(data.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}
