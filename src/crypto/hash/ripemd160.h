// RIPEMD-160 as an incremental hasher: the 160-bit identifiers of keys and
// scripts and the script interpreter's RIPEMD-160 opcode.
#ifndef ZARNOCK_CRYPTO_HASH_RIPEMD160_H
#define ZARNOCK_CRYPTO_HASH_RIPEMD160_H

#include <cstddef>
#include <cstdint>

/** Incremental RIPEMD-160. Construct (or Restart), Append any number of
 *  times, then Digest once; Digest leaves the hasher in its padded state, so
 *  it must be restarted before it is used again. Holds no heap memory and
 *  wipes nothing on destruction. */
class Ripemd160Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    Ripemd160Hasher();
    /** Feeds len bytes (len may be 0). */
    Ripemd160Hasher& Append(const unsigned char* data, size_t len);
    /** Pads and writes the 20-byte digest to out. */
    void Digest(unsigned char out[OUTPUT_SIZE]);
    /** Back to the initial state with no bytes counted. */
    Ripemd160Hasher& Restart();

private:
    uint32_t m_state[5];
    unsigned char m_buffer[64];
    uint64_t m_bytes{0};
};

#endif // ZARNOCK_CRYPTO_HASH_RIPEMD160_H
