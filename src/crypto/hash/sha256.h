// SHA-256 (FIPS 180-4): the incremental hasher, the double hash of many
// 64-byte messages, and the one-time choice of the fastest transforms the
// processor can run.
#ifndef ZARNOCK_CRYPTO_HASH_SHA256_H
#define ZARNOCK_CRYPTO_HASH_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

/** Incremental SHA-256. Construct (or Restart), Append any number of times,
 *  Digest once. After Digest the hasher holds the padded message; it must be
 *  restarted before it is used again. Double SHA-256 of arbitrary data is
 *  Digest, Restart, Append the 32 bytes, Digest. Not thread-safe; owns no heap
 *  memory and is not wiped on destruction. */
class Sha256Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    Sha256Hasher();
    /** Hashes len bytes at data (len 0 allowed); whole blocks are compressed
     *  straight from the caller's memory. */
    Sha256Hasher& Append(const unsigned char* data, size_t len);
    /** Pads and writes the 32-byte digest. */
    void Digest(unsigned char out[OUTPUT_SIZE]);
    Sha256Hasher& Restart();

private:
    uint32_t m_state[8];
    unsigned char m_buffer[64];
    uint64_t m_count{0};
};

/** out[32k..32k+31] = SHA-256(SHA-256(in[64k..64k+63])) for k < count. The
 *  widest installed routines go first, front to back, each reading its whole
 *  input before writing, so out may equal in (a merkle level hashed in
 *  place). count 0 writes nothing. */
void DoubleHash64Batch(unsigned char* out, const unsigned char* in, size_t count);

/** a_out = SHA-256(SHA-256(a)) and b_out = SHA-256(SHA-256(b)): with the
 *  SHA extensions the two run interleaved, faster than one after the other.
 *  The outputs must not overlap the inputs. */
void DoubleSha256Pair(const unsigned char* a, size_t a_len, unsigned char a_out[32], const unsigned char* b,
                      size_t b_len, unsigned char b_out[32]);

/** Bits of the permission mask of SelectSha256Implementation. */
constexpr unsigned PermitSse4 = 1;   //!< the SSE4 family; without it only the portable functions
constexpr unsigned PermitAvx2 = 2;   //!< the AVX2 eight-way double hash
constexpr unsigned PermitShaExt = 4; //!< the functions on the x86 SHA extensions

/** Installs the fastest permitted functions the processor runs, checks them
 *  with SelfTest (ending the process on a mismatch) and returns the text that
 *  names the choice, for the caller to log. Call at most once, before any
 *  other thread hashes; until then the portable functions are used. */
std::string SelectSha256Implementation(unsigned mask);

/** True when every installed SHA-256 function gives the known values on a
 *  fixed text read from an odd address. */
bool SelfTest();

#endif // ZARNOCK_CRYPTO_HASH_SHA256_H
