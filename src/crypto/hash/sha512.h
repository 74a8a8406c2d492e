// SHA-512 (FIPS 180-4) as an incremental hasher.
#ifndef ZARNOCK_CRYPTO_HASH_SHA512_H
#define ZARNOCK_CRYPTO_HASH_SHA512_H

#include <cstddef>
#include <cstdint>

/** Construct (or Restart), Append any number of times, Digest once; a digest
 *  does not restart the hasher. A plain value that owns no heap memory and
 *  wipes nothing: callers hashing secrets wipe what they keep. */
class CSHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CSHA512();
    /** Hashes len bytes at data (len 0 allowed); whole blocks are processed
     *  straight from the caller's memory. */
    CSHA512& Append(const unsigned char* data, size_t len);
    /** Pads and writes the 64-byte digest. */
    void Digest(unsigned char out[OUTPUT_SIZE]);
    CSHA512& Restart();
    /** Bytes appended since construction or the last Restart, padding included. */
    uint64_t Size() const { return m_bytes; }

private:
    uint64_t m_state[8];
    unsigned char m_buffer[128];
    uint64_t m_bytes{0};
};

#endif // ZARNOCK_CRYPTO_HASH_SHA512_H
