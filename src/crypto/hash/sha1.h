// SHA-1 as an incremental hasher; its only user is the script interpreter's
// SHA-1 opcode.
#ifndef ZARNOCK_CRYPTO_HASH_SHA1_H
#define ZARNOCK_CRYPTO_HASH_SHA1_H

#include <cstddef>
#include <cstdint>

/** Incremental SHA-1. Construct (or Restart), Append any number of times,
 *  then Digest once; Digest leaves the hasher in its padded state, so it
 *  must be restarted before it is used again. Holds no heap memory and wipes
 *  nothing on destruction. */
class Sha1Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    Sha1Hasher();
    /** Feeds len bytes (len may be 0). */
    Sha1Hasher& Append(const unsigned char* data, size_t len);
    /** Pads and writes the 20-byte digest to out. */
    void Digest(unsigned char out[OUTPUT_SIZE]);
    /** Back to the initial state with no bytes counted. */
    Sha1Hasher& Restart();

private:
    uint32_t m_state[5];
    unsigned char m_buffer[64];
    uint64_t m_bytes{0};
};

#endif // ZARNOCK_CRYPTO_HASH_SHA1_H
