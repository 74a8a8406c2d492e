// SHA3-256 (the Keccak-f[1600] sponge with a 136-byte rate and the SHA-3
// domain suffix) as an incremental hasher. Used for the checksum of
// version-3 onion service addresses.
#ifndef ZARNOCK_CRYPTO_HASH_SHA3_H
#define ZARNOCK_CRYPTO_HASH_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

/** The Keccak-f[1600] permutation, in place. Lane (x, y) is st[x + 5y]. */
void KeccakF1600(uint64_t (&st)[25]);

/** Incremental SHA3-256. Construct (or Restart), Append any number of
 *  times, then Digest once; Digest does not restart the hasher. Holds no
 *  heap memory and wipes nothing on destruction. */
class Sha3_256Hasher
{
public:
    static constexpr unsigned RATE_LANES = 17;
    static constexpr size_t OUTPUT_SIZE = 32;

    Sha3_256Hasher() = default;
    /** Absorbs the bytes (any number, 0 allowed). */
    Sha3_256Hasher& Append(std::span<const unsigned char> data);
    /** Pads, permutes and writes the digest. output must be exactly
     *  OUTPUT_SIZE bytes; any other size is a programming error and ends
     *  the process through an assertion. */
    Sha3_256Hasher& Digest(std::span<unsigned char> output);
    /** Back to the all-zero state with nothing absorbed. */
    Sha3_256Hasher& Restart();

private:
    uint64_t m_state[25] = {0};
    unsigned char m_buffer[8];
    unsigned m_bufsize{0};
    unsigned m_pos{0};
};

#endif // ZARNOCK_CRYPTO_HASH_SHA3_H
