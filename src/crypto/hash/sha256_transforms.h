// The SHA-256 transforms behind Sha256Hasher and DoubleHash64Batch, and the
// process-wide slots that hold the chosen ones. Only the sha256 units and
// their tests use this header; everyone else hashes through sha256.h.
#ifndef ZARNOCK_CRYPTO_HASH_SHA256_TRANSFORMS_H
#define ZARNOCK_CRYPTO_HASH_SHA256_TRANSFORMS_H

#include <cstddef>
#include <cstdint>
#include <string>

/** Runs count consecutive 64-byte blocks (any alignment) through the
 *  compression function into state (eight native words, a to h). */
using CompressBlocksFn = void (*)(uint32_t* state, const unsigned char* blocks, size_t count);
/** Runs count consecutive blocks of each of two independent messages into
 *  their states, the two compressions interleaved. */
using CompressBlocks2Fn = void (*)(uint32_t* state_x, const unsigned char* blocks_x, uint32_t* state_y,
                                   const unsigned char* blocks_y, size_t count);
/** Double SHA-256 of N back-to-back 64-byte messages into N back-to-back
 *  32-byte digests; all input is read before any output is written. */
using DoubleHash64Fn = void (*)(unsigned char* out, const unsigned char* in);

inline constexpr uint32_t SHA256_INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline constexpr uint32_t SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The slots. Written only by SelectSha256Implementation (and by tests that
// restore what they change), read without synchronisation afterwards.
extern CompressBlocksFn ActiveCompressBlocks;
extern DoubleHash64Fn ActiveDoubleHash64;
extern DoubleHash64Fn ActiveDoubleHash64x2; //!< null when not installed
extern DoubleHash64Fn ActiveDoubleHash64x4; //!< null when not installed
extern DoubleHash64Fn ActiveDoubleHash64x8; //!< null when not installed
extern CompressBlocks2Fn ActiveCompressBlocks2; //!< null when not installed

// Portable functions, the initial slot contents.
void PortableCompressBlocks(uint32_t* state, const unsigned char* blocks, size_t count);
void PortableDoubleHash64(unsigned char* out, const unsigned char* in);

#if defined(__x86_64__)
// Each may be called only on a processor that has its features.
void Sse4CompressBlocks(uint32_t* state, const unsigned char* blocks, size_t count); // SSSE3
void ShaExtCompressBlocks(uint32_t* state, const unsigned char* blocks, size_t count); // SHA, SSE4.1
void ShaExtDoubleHash64x2(unsigned char* out, const unsigned char* in);              // SHA, SSE4.1
void ShaExtCompressBlocks2(uint32_t* state_x, const unsigned char* blocks_x, uint32_t* state_y,
                           const unsigned char* blocks_y, size_t count);             // SHA, SSE4.1
void Sse41DoubleHash64x4(unsigned char* out, const unsigned char* in);               // SSE4.1
void Avx2DoubleHash64x8(unsigned char* out, const unsigned char* in);                // AVX2, YMM state
#endif

/** Double SHA-256 of one 64-byte message through three calls of the
 *  compression function C; reads all of in before writing out. */
template <CompressBlocksFn C>
void DoubleHash64ViaCompress(unsigned char* out, const unsigned char* in);

/** What the selection needs to know of the processor. */
struct Sha256CpuFeatures {
    bool sse41{false};
    bool avx_usable{false}; //!< AVX, and the operating system saves the YMM state
    bool avx2{false};
    bool sha{false};
};

/** Reads the features through CPUID (leaves 1 and 7, the latter only when the
 *  maximum leaf reaches it) and XGETBV (only when AVX and OSXSAVE are set).
 *  The probes are parameters so that tests can present other processors. */
using CpuidProbe = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx,
                            uint32_t& edx);
using Xcr0Probe = uint64_t (*)();
Sha256CpuFeatures ReadSha256CpuFeatures(CpuidProbe cpuid, Xcr0Probe xcr0);

/** The selection proper on given features: fills the six slots, asserts
 *  SelfTest() and returns the implementation text. */
std::string InstallSha256Implementation(unsigned mask, const Sha256CpuFeatures& cpu);

#endif // ZARNOCK_CRYPTO_HASH_SHA256_TRANSFORMS_H
