// The one-time choice of the SHA-256 transforms and the self test that
// proves the chosen ones.
#include <crypto/hash/sha256.h>

#include <compat/cpuid.h>
#include <crypto/hash/sha256_transforms.h>

#include <cassert>
#include <cstring>

namespace {

// Test text: 512 bytes behind a leading "-", so that every function is proven on input at an odd address.
constexpr char SELF_TEST_TEXT[] =
    "-"
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
    "eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut e"
    "nim ad minim veniam, quis nostrud exercitation ullamco laboris n"
    "isi ut aliquip ex ea commodo consequat. Duis aute irure dolor in"
    " reprehenderit in voluptate velit esse cillum dolore eu fugiat n"
    "ulla pariatur. Excepteur sint occaecat cupidatat non proident, s"
    "unt in culpa qui officia deserunt mollit anim id est laborum. Cu"
    "rabitur pretium tincidunt lacus, nulla gravida orci a odio, null";

// State after compressing the first i blocks of the test text from H(0), no padding.
constexpr uint32_t SELF_TEST_STATES[9][8] = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    {0x91f8ec6b, 0x4da10fe3, 0x1c9c292c, 0x45e18185, 0x435cc111, 0x3ca26f09, 0xeb954cae, 0x402a7069},
    {0x63d2d8de, 0x989a4e29, 0x8e6531cb, 0x4fd4ff72, 0xe7bbfb0f, 0x6c81c90a, 0x8e78ce53, 0x276373d8},
    {0x7b6bede4, 0x277f89b8, 0xab264a2b, 0x95690fa8, 0x5b971be1, 0x5df60310, 0x72bc484f, 0x2d50bd44},
    {0x9938a139, 0xa91be09e, 0x05226d3f, 0x5797330c, 0x63d5d77c, 0x2c50b523, 0x7c585f94, 0x57ef7da9},
    {0xa5dfccb6, 0xdb113a20, 0x916492af, 0x3a9ecf6b, 0x664fda9d, 0xf6de6c81, 0xd678bbd7, 0x7b4944e2},
    {0xc5c3810e, 0x0be0b336, 0x7197eabd, 0x1bcd913a, 0x9da337ea, 0xee3136c8, 0xb5f024d5, 0x160ea467},
    {0xf3611455, 0x1b908836, 0x0673f0e7, 0x2c027b9b, 0xab256961, 0x8f0c727c, 0x0d3d62d8, 0x7ad20507},
    {0x5f68258d, 0xc327b3b8, 0xf16bca75, 0xbfaeb191, 0x8441692d, 0x9ce7e680, 0xe51578ef, 0xc266e8ef},
};

// Double SHA-256 of each 64-byte block of the test text.
constexpr unsigned char SELF_TEST_DIGESTS[256] = {
    0x09, 0x3a, 0xc4, 0xd0, 0x0f, 0xf7, 0x57, 0xe1, 0x72, 0x85, 0x79, 0x42, 0xfe, 0xe7, 0xe0, 0xa0,
    0xfc, 0x52, 0xd7, 0xdb, 0x07, 0x63, 0x45, 0xfb, 0x53, 0x14, 0x7d, 0x17, 0x22, 0x86, 0xf0, 0x52,
    0x08, 0x09, 0xa4, 0xe9, 0x1b, 0xac, 0x7a, 0x08, 0xa0, 0xc8, 0x48, 0x2d, 0x7f, 0xcb, 0xb4, 0x71,
    0x49, 0xf4, 0xd9, 0xef, 0xa3, 0x9b, 0x74, 0x21, 0xf3, 0x52, 0x34, 0x34, 0x2b, 0x07, 0xa2, 0xa9,
    0xa4, 0xa5, 0x45, 0x66, 0x8a, 0x73, 0xa8, 0x99, 0x54, 0xf8, 0x8b, 0xbf, 0x46, 0x42, 0x04, 0xb0,
    0x1d, 0xf0, 0x39, 0xfe, 0x8f, 0x61, 0x0c, 0xd7, 0x3c, 0xa5, 0xbb, 0x32, 0xc1, 0xc7, 0x6d, 0x7c,
    0x51, 0x5f, 0x63, 0x7e, 0xfc, 0xac, 0xf4, 0xfb, 0xa0, 0xcc, 0x1c, 0x3d, 0x50, 0xd1, 0xf4, 0xff,
    0xf2, 0xf5, 0x37, 0xdc, 0x83, 0x52, 0x91, 0xbb, 0x65, 0x4d, 0x36, 0xbe, 0xc9, 0xf8, 0x92, 0x65,
    0xe0, 0x71, 0x24, 0xf8, 0x5e, 0xb6, 0x47, 0xf4, 0xe9, 0x87, 0x43, 0xcb, 0xd0, 0x86, 0x57, 0xe3,
    0x4e, 0x96, 0x21, 0xfa, 0xec, 0xb0, 0x90, 0x94, 0x3c, 0x89, 0xca, 0xf0, 0x8e, 0x4d, 0x90, 0x70,
    0xa3, 0xaf, 0x36, 0xf6, 0x6e, 0x93, 0xfb, 0x77, 0xc4, 0x69, 0x86, 0xe0, 0x74, 0x3e, 0x56, 0xdf,
    0xb9, 0xde, 0x9d, 0xf0, 0x9a, 0x41, 0x93, 0x53, 0x26, 0xf6, 0xcf, 0xd4, 0x96, 0x78, 0x12, 0x5b,
    0x56, 0xab, 0xca, 0x8b, 0xa4, 0x05, 0x3a, 0x05, 0x9c, 0x4f, 0xea, 0xa7, 0x9e, 0x4a, 0x0d, 0xe9,
    0x9a, 0x2f, 0x44, 0x5b, 0x5d, 0x9b, 0xda, 0x0d, 0xb6, 0xa4, 0x63, 0x2c, 0x69, 0xba, 0x10, 0x57,
    0x48, 0x2a, 0xe1, 0x83, 0x02, 0x89, 0x05, 0x58, 0xcc, 0x7f, 0x3f, 0xe9, 0xd4, 0x45, 0xcb, 0xca,
    0x56, 0x39, 0xc9, 0x87, 0xa0, 0x36, 0x6e, 0x43, 0xca, 0xdd, 0xa2, 0x75, 0xb9, 0xe0, 0x45, 0x01,
};

// Eight blocks of 64 bytes need exactly 512 bytes of text: row 8 of the state table and the eighth
// digest both reach the last one. A character lost or added while editing the literal stops the
// build here instead of showing up as a failed hash comparison.
static_assert(sizeof(SELF_TEST_TEXT) == 1 + 512 + 1, "one leading byte, 512 bytes of text, the terminator");

/** The same function of the test text as the table entries, at the odd address text + 1. */
const unsigned char* SelfTestInput()
{
    return reinterpret_cast<const unsigned char*>(SELF_TEST_TEXT) + 1;
}

// Runs fn once on the start of the test text and compares only the first 32 * messages bytes of
// its output. The count passed in must therefore be the number of messages fn handles, and at most
// 8, the capacity of both the buffer and the digest table. For the four-way function that is 256
// bytes of text in and 128 digest bytes compared.
bool BatchMatches(DoubleHash64Fn fn, size_t messages)
{
    unsigned char out[256];
    fn(out, SelfTestInput());
    return std::memcmp(out, SELF_TEST_DIGESTS, 32 * messages) == 0;
}

// Reads subleaf 0 of a CPUID leaf, leaving ebx and ecx at zero when the leaf lies above max_leaf.
// Intel processors answer such a request with data of another leaf, which would be misread as
// feature bits; zeros make each feature read as absent.
void CpuidOrZero(CpuidProbe cpuid, uint32_t max_leaf, uint32_t leaf, uint32_t& ebx, uint32_t& ecx)
{
    uint32_t eax = 0, edx = 0;
    ebx = ecx = 0;
    if (leaf <= max_leaf) cpuid(leaf, 0, eax, ebx, ecx, edx);
}

} // namespace

// Checks whatever the Active pointers hold at the moment, so they must be set before the call. The
// one-block functions are called unconditionally and may not be null, while a null batch or
// two-state pointer means that width is not offered and is skipped.
bool SelfTest()
{
    // Every pass restarts from the initial state, so i is also the length of a single multi-block
    // call: i = 3 compresses 192 bytes at once and must give row 3. With i = 0 the state has to
    // come back unchanged.
    for (size_t i = 0; i <= 8; ++i) {
        uint32_t state[8];
        std::memcpy(state, SHA256_INITIAL_STATE, sizeof(state));
        ActiveCompressBlocks(state, SelfTestInput(), i);
        if (std::memcmp(state, SELF_TEST_STATES[i], sizeof(state)) != 0) return false;
    }
    if (!BatchMatches(ActiveDoubleHash64, 1)) return false;
    if (ActiveDoubleHash64x2 && !BatchMatches(ActiveDoubleHash64x2, 2)) return false;
    if (ActiveDoubleHash64x4 && !BatchMatches(ActiveDoubleHash64x4, 4)) return false;
    if (ActiveDoubleHash64x8 && !BatchMatches(ActiveDoubleHash64x8, 8)) return false;
    if (ActiveCompressBlocks2) {
        // Two different messages: the input from the first and the second byte on.
        for (size_t i = 0; i <= 4; ++i) {
            // The streams differ by one byte of offset, so a routine that mixed up its two states
            // or inputs would not match. Only x has table rows; the expected y comes from
            // ActiveCompressBlocks, which the first loop has already proven.
            uint32_t x[8], y[8], want[8];
            std::memcpy(x, SHA256_INITIAL_STATE, sizeof(x));
            std::memcpy(y, SHA256_INITIAL_STATE, sizeof(y));
            ActiveCompressBlocks2(x, SelfTestInput(), y, SelfTestInput() + 1, i);
            if (std::memcmp(x, SELF_TEST_STATES[i], sizeof(x)) != 0) return false;
            std::memcpy(want, SHA256_INITIAL_STATE, sizeof(want));
            ActiveCompressBlocks(want, SelfTestInput() + 1, i);
            if (std::memcmp(y, want, sizeof(y)) != 0) return false;
        }
    }
    return true;
}

// Turns raw CPUID and XCR0 bits into feature flags, with both probes passed in so that other
// register values can be supplied. The mask 0x6 covers the XMM and YMM state bits of XCR0, and the
// operating system must have enabled both: 0x7 passes, 0x3 does not.
Sha256CpuFeatures ReadSha256CpuFeatures(CpuidProbe cpuid, Xcr0Probe xcr0)
{
    Sha256CpuFeatures cpu;
    uint32_t max_leaf = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the highest basic leaf in eax, which bounds the two reads below; its other
    // registers are overwritten or ignored.
    cpuid(0, 0, max_leaf, ebx, ecx, edx);

    CpuidOrZero(cpuid, max_leaf, 1, ebx, ecx);
    const bool avx = (ecx >> 28) & 1;
    const bool osxsave = (ecx >> 27) & 1;
    // XGETBV faults unless OSXSAVE is set, so it runs only after both bits are seen.
    cpu.avx_usable = avx && osxsave && (xcr0() & 0x6) == 0x6;
    cpu.sse41 = (ecx >> 19) & 1;

    CpuidOrZero(cpuid, max_leaf, 7, ebx, ecx);
    // This is the processor's bit alone. Whether the system preserves the YMM registers is kept
    // apart in avx_usable, and a user of AVX2 code has to check both.
    cpu.avx2 = (ebx >> 5) & 1;
    cpu.sha = (ebx >> 29) & 1;
    return cpu;
}

// Sets the shared Active pointers from what both the mask and the processor allow, and returns a
// text naming the choice. The features must be true of the running machine, since the chosen
// routines execute its instructions directly.
std::string InstallSha256Implementation(unsigned mask, const Sha256CpuFeatures& cpu)
{
    std::string text = "standard";
    // All six pointers are reset first, so a second call with a narrower mask keeps nothing from
    // an earlier choice.
    ActiveCompressBlocks = PortableCompressBlocks;
    ActiveDoubleHash64 = PortableDoubleHash64;
    ActiveDoubleHash64x2 = nullptr;
    ActiveDoubleHash64x4 = nullptr;
    ActiveDoubleHash64x8 = nullptr;
    ActiveCompressBlocks2 = nullptr;

#if defined(__x86_64__)
    // SSE4 gates the SHA extension branch too, because those routines also use SSSE3 shuffles and
    // SSE4.1 blends. Without PermitSse4 the portable functions stay, whatever else the mask
    // permits.
    if ((mask & PermitSse4) && cpu.sse41) {
        const bool avx2 = cpu.avx2 && (mask & PermitAvx2);
        const bool sha = cpu.sha && (mask & PermitShaExt);
        // The SHA extensions take precedence over the vector batches: here the four-way and
        // eight-way pointers stay null even with AVX2 present. With them masked out and AVX2
        // usable, the result is "sse4(1way);sse41(4way);avx2(8way)" and the two-way pointers stay
        // null.
        if (sha) {
            ActiveCompressBlocks = ShaExtCompressBlocks;
            ActiveDoubleHash64 = DoubleHash64ViaCompress<ShaExtCompressBlocks>;
            ActiveDoubleHash64x2 = ShaExtDoubleHash64x2;
            ActiveCompressBlocks2 = ShaExtCompressBlocks2;
            text = "x86_shani(1way;2way)";
        } else {
            ActiveCompressBlocks = Sse4CompressBlocks;
            ActiveDoubleHash64 = DoubleHash64ViaCompress<Sse4CompressBlocks>;
            ActiveDoubleHash64x4 = Sse41DoubleHash64x4;
            text = "sse4(1way)";
            text += ";sse41(4way)";
            if (avx2 && cpu.avx_usable) {
                ActiveDoubleHash64x8 = Avx2DoubleHash64x8;
                text += ";avx2(8way)";
            }
        }
    }
#else
    (void)mask;
    (void)cpu;
#endif

    assert(SelfTest());
    return text;
}

std::string SelectSha256Implementation(unsigned mask)
{
    return InstallSha256Implementation(mask, ReadSha256CpuFeatures(ReadCpuid, ReadXcr0));
}
