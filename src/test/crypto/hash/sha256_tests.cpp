/*
 * Checks SHA-256 under each implementation that can be selected, the selection itself, and the
 * single routines. The hasher and the batch functions work through global function pointers, the
 * slots, which a selection fills. Tests therefore select first, may then put recording, counting
 * or faulty routines into slots, and restore them at the end. Routine tests call the functions
 * directly and compare them with the portable ones, skipping what the processor cannot run.
 * Feature detection is tested with made-up CPUID answers.
 */
#include <compat/cpuid.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <crypto/hash/sha256_transforms.h>
#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char* p, size_t n)
{
    return BytesToHex(std::span<const uint8_t>{p, n});
}

std::string Sha256Hex(const unsigned char* data, size_t len)
{
    unsigned char out[32];
    Sha256Hasher().Append(data, len).Digest(out);
    return Hex(out, 32);
}

std::string Sha256Hex(const std::string& s)
{
    // The length comes from the string, not from a terminator, so an empty string is hashed as
    // zero bytes.
    return Sha256Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

/** Deterministic bytes that differ from block to block. */
std::vector<unsigned char> TestBytes(size_t n, unsigned seed = 3)
{
    std::vector<unsigned char> v(n);
    // i * 7 alone would repeat every 256 bytes; the term with i >> 8 shifts each such stretch by
    // 13 more. With seed 3, byte 0 is 3 and byte 256 is 16, so blocks swapped or read twice show
    // up.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + seed + (i >> 8) * 13);
    return v;
}

Sha256CpuFeatures RealCpu()
{
    // Asks the processor afresh through the real probes. The feature tests pass fake probes to the
    // same function.
    return ReadSha256CpuFeatures(ReadCpuid, ReadXcr0);
}

/** The text the selection must give for mask on this processor. */
std::string ExpectedText(unsigned mask, const Sha256CpuFeatures& cpu)
{
    // The order of the cases matters. Without SSE4.1, or without permission for it, nothing else
    // counts, so mask 6 gives "standard" on any processor. SHA extensions come next and hide AVX2,
    // so a permitted AVX2 is named only when they are absent or not permitted.
    if (!(mask & PermitSse4) || !cpu.sse41) return "standard";
    if ((mask & PermitShaExt) && cpu.sha) return "x86_shani(1way;2way)";
    std::string text = "sse4(1way);sse41(4way)";
    if ((mask & PermitAvx2) && cpu.avx2 && cpu.avx_usable) text += ";avx2(8way)";
    return text;
}

/** Saves the six slots and puts them back, so a test may change them freely. */
class SlotGuard
{
public:
    // Copies the slots as they stand now, so a guard has to be made before the first change it is
    // to undo. A selection is such a change.
    SlotGuard()
        : m_compress(ActiveCompressBlocks), m_x1(ActiveDoubleHash64), m_x2(ActiveDoubleHash64x2),
          m_x4(ActiveDoubleHash64x4), m_x8(ActiveDoubleHash64x8), m_compress2(ActiveCompressBlocks2)
    {
    }
    ~SlotGuard()
    {
        // Puts back all slots, including null ones. Nested guards are destroyed in reverse order,
        // so the outermost one decides the final state.
        ActiveCompressBlocks = m_compress;
        ActiveDoubleHash64 = m_x1;
        ActiveDoubleHash64x2 = m_x2;
        ActiveDoubleHash64x4 = m_x4;
        ActiveDoubleHash64x8 = m_x8;
        ActiveCompressBlocks2 = m_compress2;
    }
    // A copy would write the saved slots back a second time, at the end of its own life, and could
    // undo later changes.
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

    // Public because the counting routines further down call the saved pointers through a guard.
    CompressBlocksFn m_compress;
    DoubleHash64Fn m_x1, m_x2, m_x4, m_x8;
    CompressBlocks2Fn m_compress2;
};

// ---------------------------------------------------------------------------
// Every test below runs once under each of the four choices.

class Sha256Choice : public ::testing::TestWithParam<unsigned>
{
protected:
    void SetUp() override { m_text = SelectSha256Implementation(GetParam()); }
    // Mask 0 permits nothing and brings back the portable routines, so the next test does not
    // inherit this choice.
    void TearDown() override { SelectSha256Implementation(0); }
    std::string m_text;
};

// With all features present, the masks lead to the portable, SSE4, SSE4 with AVX2, and SHA
// extension choices in turn. On a lesser processor several masks may lead to the same one.
INSTANTIATE_TEST_SUITE_P(Masks, Sha256Choice, ::testing::Values(0u, 1u, 3u, 7u),
                         [](const auto& info) { return "mask" + std::to_string(info.param); });

TEST_P(Sha256Choice, TextNamesTheChoiceAndSelfTestPasses)
{
    // The expected text depends on the processor the test runs on, so this holds on machines with
    // and without the extensions.
    EXPECT_EQ(m_text, ExpectedText(GetParam(), RealCpu()));
    EXPECT_TRUE(SelfTest());
}

TEST_P(Sha256Choice, PublishedDigests)
{
    struct Vector {
        std::string message;
        const char* digest;
    };
    // The lengths are 0, 3, 56, 112 and 1000000. 56 bytes leave no room for the padding in the
    // first block; 112 is 64 + 48, where it fits in the second. A million bytes are exactly 15625
    // blocks, so the padding needs a block of its own.
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Reports the length, because printing the longest message would flood the output.
    for (const Vector& v : vectors) EXPECT_EQ(Sha256Hex(v.message), v.digest) << "length " << v.message.size();
}

TEST_P(Sha256Choice, AnySplitOfTheInputGivesTheSameDigest)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    const std::string expected = "de8317634706a80c5eb4f98db544348e4fd3aa9ea553d93f24b795e5be2ec7da";
    // Stops here if even the undivided message is wrong, as the splits would then say nothing
    // about splitting.
    ASSERT_EQ(Sha256Hex(msg.data(), msg.size()), expected);

    // The cuts lie at or next to block boundaries, and some pieces are empty. Most lists add up to
    // less than 300: {63, 1} covers 64 bytes, so the helper has to hash the other 236 for the
    // digests to match.
    const std::vector<std::vector<size_t>> splits = {
        {63, 1}, {64, 64}, {65, 127}, {1, 63, 64, 65}, {0, 300}, {127, 0, 1, 1, 64}, {32, 32, 32, 32, 100}};
    for (const auto& pieces : splits) {
        EXPECT_EQ((test_vectors::DigestInPiecesHex<Sha256Hasher, 32>(msg, pieces)), expected)
            << "first piece " << pieces[0];
    }
    EXPECT_EQ((test_vectors::DigestBytewiseHex<Sha256Hasher, 32>(msg)), expected);
}

TEST_P(Sha256Choice, UnalignedInputGivesTheSameDigest)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    // Allocated memory starts at an address suited to any basic type, so offsets 1 to 7 give
    // addresses that are not multiples of 8. The digest must not depend on that.
    for (size_t offset = 1; offset < 8; ++offset) {
        std::vector<unsigned char> shifted(offset + msg.size());
        std::memcpy(shifted.data() + offset, msg.data(), msg.size());
        EXPECT_EQ(Sha256Hex(shifted.data() + offset, msg.size()),
                  "de8317634706a80c5eb4f98db544348e4fd3aa9ea553d93f24b795e5be2ec7da");
    }
}

TEST_P(Sha256Choice, RestartAfterDigestEqualsAFreshHasher)
{
    const std::vector<unsigned char> msg = TestBytes(100);
    Sha256Hasher hasher;
    unsigned char first[32], again[32];
    // 77 bytes are one full block and 13 more, so Restart has to clear the chaining state, the
    // partial block and the length.
    hasher.Append(msg.data(), 77).Digest(first);
    hasher.Restart().Append(msg.data(), msg.size()).Digest(again);
    EXPECT_EQ(Hex(again, 32), Sha256Hex(msg.data(), msg.size()));
    // The two inputs differ in length, so equal digests would mean that the second call left the
    // first result in place.
    EXPECT_NE(Hex(first, 32), Hex(again, 32));
}

TEST_P(Sha256Choice, BatchMatchesOneMessageAtATimeInEveryLength)
{
    // The counts lie on and around multiples of 2, 4 and 8, so wide routines run with and without
    // messages left over. For 15, the 8-way choice takes 8, then 4, then three single ones.
    for (size_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33}) {
        // The extra byte lets the messages start at index 1, an odd address.
        const std::vector<unsigned char> in = TestBytes(64 * count + 1, static_cast<unsigned>(count));
        std::vector<unsigned char> expected(32 * count);
        for (size_t k = 0; k < count; ++k) {
            // Reference: the hasher's own double SHA-256, independent of the double-hash slots.
            unsigned char d[32];
            Sha256Hasher h;
            h.Append(in.data() + 1 + 64 * k, 64).Digest(d);
            // The second pass hashes the 32-byte digest of the first, and result k goes to byte 32
            // * k.
            h.Restart().Append(d, 32).Digest(expected.data() + 32 * k);
        }
        // Separate, unaligned output.
        std::vector<unsigned char> out(32 * count + 3, 0xaa);
        DoubleHash64Batch(out.data() + 3, in.data() + 1, count);
        EXPECT_EQ(Hex(out.data() + 3, 32 * count), Hex(expected.data(), expected.size())) << count;
        // In place, as a merkle level is hashed.
        std::vector<unsigned char> level = in;
        // Digest k lands at byte 32 * k, inside message k / 2, so it never covers a message after
        // k. A routine that handles several messages at once must still read them before it writes
        // over them.
        DoubleHash64Batch(level.data() + 1, level.data() + 1, count);
        EXPECT_EQ(Hex(level.data() + 1, 32 * count), Hex(expected.data(), expected.size())) << count;
    }
}

TEST_P(Sha256Choice, PairMatchesTwoSeparateDoubleHashes)
{
    // Lengths around the padding and block boundaries, in every pairing, so
    // that either message may run out of blocks first.
    const size_t lengths[] = {0, 1, 31, 32, 55, 56, 63, 64, 65, 119, 120, 128, 129, 300};
    // The extra one and two bytes allow 300 bytes from offsets 1 and 2. The two messages thus
    // start at different alignments, and their seeds keep the contents apart, so mixed-up inputs
    // are noticed.
    const std::vector<unsigned char> a = TestBytes(301, 1), b = TestBytes(302, 2);
    const auto reference = [](const unsigned char* data, size_t len) {
        unsigned char d[32];
        Sha256Hasher h;
        h.Append(data, len).Digest(d);
        h.Restart().Append(d, 32).Digest(d);
        return Hex(d, 32);
    };
    for (const size_t a_len : lengths) {
        for (const size_t b_len : lengths) {
            unsigned char a_out[32], b_out[32];
            DoubleSha256Pair(a.data() + 1, a_len, a_out, b.data() + 2, b_len, b_out);
            EXPECT_EQ(Hex(a_out, 32), reference(a.data() + 1, a_len)) << a_len << " " << b_len;
            EXPECT_EQ(Hex(b_out, 32), reference(b.data() + 2, b_len)) << a_len << " " << b_len;
        }
    }
}

TEST_P(Sha256Choice, BatchOfZeroWritesNothing)
{
    std::array<unsigned char, 64> out;
    // The fill value marks all 64 bytes, so a digest written by mistake would show in 32 of them.
    out.fill(0x5c);
    const std::array<unsigned char, 64> in{};
    DoubleHash64Batch(out.data(), in.data(), 0);
    for (unsigned char b : out) EXPECT_EQ(b, 0x5c);
}

// ---------------------------------------------------------------------------
// The hasher's block handling, observed through a recording compression slot.

struct CompressCall {
    // Kept only to compare addresses. It may point into a hasher that no longer exists, so it must
    // not be read through.
    const unsigned char* blocks;
    size_t count;
};
// Global because a slot holds a plain function pointer, which cannot carry a log of its own.
std::vector<CompressCall> g_compress_calls;

void RecordingCompress(uint32_t* state, const unsigned char* blocks, size_t count)
{
    g_compress_calls.push_back({blocks, count});
    // Does the real work after recording, so the digests stay right and can be checked along with
    // the calls.
    PortableCompressBlocks(state, blocks, count);
}

class Sha256Recorded : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The selection must come first, since it fills the slots and would replace the recorder.
        SelectSha256Implementation(0);
        ActiveCompressBlocks = RecordingCompress;
        g_compress_calls.clear();
    }
    // Constructed with the fixture, before SetUp runs, so it saves the slots from before the
    // selection. They come back when the fixture is destroyed.
    SlotGuard m_guard;
};

// One call may cover several blocks, so the number of calls is not the number of blocks.
size_t TotalBlocks()
{
    size_t n = 0;
    for (const CompressCall& c : g_compress_calls) n += c.count;
    return n;
}

TEST_F(Sha256Recorded, SixtyFourBytesOnAFreshHasherAreCompressedInPlace)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    Sha256Hasher hasher;
    hasher.Append(msg.data(), 64);
    ASSERT_EQ(g_compress_calls.size(), 1u);
    // The same address proves that the block was read where the caller holds it, not through a
    // copy in the buffer.
    EXPECT_EQ(g_compress_calls[0].blocks, msg.data());
    EXPECT_EQ(g_compress_calls[0].count, 1u);
    // Nothing was left in the buffer: the padding alone fills the next block.
    unsigned char out[32];
    hasher.Digest(out);
    // One block of data and one of padding.
    EXPECT_EQ(TotalBlocks(), 2u);
    EXPECT_EQ(Hex(out, 32), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241");
}

TEST_F(Sha256Recorded, WholeBlocksOfOneAppendGoInOneCallFromTheCallersMemory)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    Sha256Hasher hasher;
    hasher.Append(msg.data(), 10);      // buffered
    hasher.Append(msg.data() + 10, 250); // completes the buffer, then 3 whole blocks, 4 bytes left
    // 54 of the 250 bytes fill the buffer to 64, and the other 196 are three blocks and 4 bytes.
    // The first call therefore reads the hasher's buffer, and the second reads the caller's bytes
    // from 64 on.
    ASSERT_EQ(g_compress_calls.size(), 2u);
    EXPECT_EQ(g_compress_calls[0].count, 1u);
    EXPECT_NE(g_compress_calls[0].blocks, msg.data() + 10);
    EXPECT_EQ(g_compress_calls[1].blocks, msg.data() + 64);
    EXPECT_EQ(g_compress_calls[1].count, 3u);
}

TEST_F(Sha256Recorded, PaddingLengthFollowsTheLastBlock)
{
    const std::vector<unsigned char> msg = TestBytes(300);
    struct Case {
        size_t length;
        size_t blocks;
        const char* digest;
    };
    // One marker byte and eight length bytes follow the message: 55 + 9 is exactly 64, while 56 +
    // 9 is 65 and needs a second block.
    const Case cases[] = {
        {55, 1, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, 2, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
    };
    for (const Case& c : cases) {
        // Both cases share the log, so the blocks of the first must not count for the second.
        g_compress_calls.clear();
        EXPECT_EQ(Sha256Hex(msg.data(), c.length), c.digest);
        EXPECT_EQ(TotalBlocks(), c.blocks) << c.length;
    }
}

// ---------------------------------------------------------------------------
// The batch order of DoubleHash64Batch, observed through counting slots.

SlotGuard* g_real = nullptr;
// Indexed by the number of messages per call, so only entries 1, 2, 4 and 8 are used.
int g_calls[9];
// Counts, then calls the routine saved in the guard. Calling through the active slot instead would
// enter this counter again without end. g_real must be set before any counter runs.
void CountX1(unsigned char* o, const unsigned char* i) { ++g_calls[1], g_real->m_x1(o, i); }
void CountX2(unsigned char* o, const unsigned char* i) { ++g_calls[2], g_real->m_x2(o, i); }
void CountX4(unsigned char* o, const unsigned char* i) { ++g_calls[4], g_real->m_x4(o, i); }
void CountX8(unsigned char* o, const unsigned char* i) { ++g_calls[8], g_real->m_x8(o, i); }

class Sha256BatchOrder : public ::testing::TestWithParam<unsigned>
{
};

INSTANTIATE_TEST_SUITE_P(Masks, Sha256BatchOrder, ::testing::Values(0u, 1u, 3u, 7u),
                         [](const auto& info) { return "mask" + std::to_string(info.param); });

TEST_P(Sha256BatchOrder, FifteenMessagesUseTheWidestRoutinesFirst)
{
    SlotGuard restore; // the portable state from before the selection
    SelectSha256Implementation(GetParam());
    // Has to be made after the selection and before the counters go in, because it holds the
    // routines they forward to. It is destroyed before the outer guard, so the state from before
    // the selection is what remains.
    SlotGuard real;
    g_real = &real;
    std::memset(g_calls, 0, sizeof(g_calls));
    ActiveDoubleHash64 = CountX1;
    // An empty slot stays empty: it tells the batch function that there is no routine of this
    // width, and a counter there would call a null pointer.
    if (real.m_x2) ActiveDoubleHash64x2 = CountX2;
    if (real.m_x4) ActiveDoubleHash64x4 = CountX4;
    if (real.m_x8) ActiveDoubleHash64x8 = CountX8;

    const std::vector<unsigned char> in = TestBytes(64 * 15);
    std::vector<unsigned char> out(32 * 15);
    DoubleHash64Batch(out.data(), in.data(), 15);

    const std::string text = ExpectedText(GetParam(), RealCpu());
    int expected[9] = {};
    if (text == "x86_shani(1way;2way)") {
        // 15 messages are 7 pairs and 1 single; with AVX2 they are 8 + 4 + 3 singles, with SSE4
        // alone 3 * 4 + 3 singles. The portable choice does all 15 singly.
        expected[2] = 7, expected[1] = 1;
    } else if (text == "sse4(1way);sse41(4way);avx2(8way)") {
        expected[8] = 1, expected[4] = 1, expected[1] = 3;
    } else if (text == "sse4(1way);sse41(4way)") {
        expected[4] = 3, expected[1] = 3;
    } else {
        expected[1] = 15;
    }
    for (int n : {1, 2, 4, 8}) EXPECT_EQ(g_calls[n], expected[n]) << n << "-way";
    // The guard it points to ends with this function.
    g_real = nullptr;
}

// ---------------------------------------------------------------------------
// The selection on presented processors.

struct PresentedCpu {
    const char* name;
    Sha256CpuFeatures cpu;
    unsigned mask;
    const char* text;
};

// GoogleTest calls this to print the parameter, so a failure shows the name and not raw bytes.
void PrintTo(const PresentedCpu& p, std::ostream* os) { *os << p.name; }

class Sha256Selection : public ::testing::TestWithParam<PresentedCpu>
{
};

TEST_P(Sha256Selection, FillsTheSlotsTheTextNames)
{
    const PresentedCpu& p = GetParam();
    const Sha256CpuFeatures real = RealCpu();
    // Only what this processor can really run is installed.
    if ((p.cpu.sse41 && !real.sse41) || (p.cpu.sha && !real.sha) ||
        (p.cpu.avx2 && p.cpu.avx_usable && !(real.avx2 && real.avx_usable))) {
        // AVX2 presented without usable AVX does not lead here, because the AVX2 routine must not
        // be chosen then. Processors presented with fewer features than the real one are tested
        // too.
        GTEST_SKIP() << "processor lacks the presented features";
    }
    // Made before the installation, so the chosen routines do not stay for later tests.
    SlotGuard restore;
    EXPECT_EQ(InstallSha256Implementation(p.mask, p.cpu), p.text);
    EXPECT_TRUE(SelfTest());
    const std::string text = p.text;
    // The text decides which slots must be filled and which must be null: the 2-way pair belongs
    // to the SHA extensions, the 4-way routine to SSE4, and the 8-way one to AVX2. Checking for
    // null as well catches a slot left over from an earlier choice.
    const bool sha = text == "x86_shani(1way;2way)";
    const bool sse4 = text.starts_with("sse4");
    EXPECT_EQ(ActiveDoubleHash64x2 != nullptr, sha);
    EXPECT_EQ(ActiveCompressBlocks2 != nullptr, sha);
    EXPECT_EQ(ActiveDoubleHash64x4 != nullptr, sse4);
    EXPECT_EQ(ActiveDoubleHash64x8 != nullptr, text.ends_with(";avx2(8way)"));
    EXPECT_EQ(ActiveCompressBlocks == PortableCompressBlocks, text == "standard");
    EXPECT_EQ(ActiveDoubleHash64 == PortableDoubleHash64, text == "standard");
}

// The values stand for sse41, avx_usable, avx2 and sha, in this order.
constexpr Sha256CpuFeatures ALL{true, true, true, true};
constexpr Sha256CpuFeatures NO_SHA_NO_YMM{true, false, true, false};
constexpr Sha256CpuFeatures NO_SHA{true, true, true, false};
// Has everything but SSE4.1, which the other choices build on, so even mask 7 must end in the
// portable one.
constexpr Sha256CpuFeatures NO_SSE41{false, true, true, true};
constexpr Sha256CpuFeatures NOTHING{false, false, false, false};

// Bit 0 permits SSE4, bit 1 AVX2 and bit 2 the SHA extensions. Mask 6 lacks bit 0 and gives
// "standard"; mask 5 reaches the SHA extensions without AVX2. 0xf8 | 3 is 0xfb, where bit 2 is
// clear, so it must act like 3 and the unknown high bits must be ignored.
INSTANTIATE_TEST_SUITE_P(
    Processors, Sha256Selection,
    ::testing::Values(PresentedCpu{"all_mask0", ALL, 0, "standard"},
                      PresentedCpu{"all_mask1", ALL, 1, "sse4(1way);sse41(4way)"},
                      PresentedCpu{"all_mask3", ALL, 3, "sse4(1way);sse41(4way);avx2(8way)"},
                      PresentedCpu{"all_mask7", ALL, 7, "x86_shani(1way;2way)"},
                      PresentedCpu{"all_mask6", ALL, 6, "standard"},
                      PresentedCpu{"all_mask5", ALL, 5, "x86_shani(1way;2way)"},
                      PresentedCpu{"noymm_mask7", NO_SHA_NO_YMM, 7, "sse4(1way);sse41(4way)"},
                      PresentedCpu{"nosha_mask7", NO_SHA, 7, "sse4(1way);sse41(4way);avx2(8way)"},
                      PresentedCpu{"nosha_mask1", NO_SHA, 1, "sse4(1way);sse41(4way)"},
                      PresentedCpu{"nosse41_mask7", NO_SSE41, 7, "standard"},
                      PresentedCpu{"nosse41_mask1", NO_SSE41, 1, "standard"},
                      PresentedCpu{"nothing_mask7", NOTHING, 7, "standard"},
                      PresentedCpu{"all_mask_high_bits", ALL, 0xf8 | 3, "sse4(1way);sse41(4way);avx2(8way)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reading the processor's features through presented CPUID answers.

struct FakeCpuid {
    uint32_t max_leaf;
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint64_t xcr0;
};
// The probes are plain functions without a context argument, so their answers and the record of
// what was read are global.
FakeCpuid g_fake;
bool g_leaf7_read;
bool g_xcr0_read;

void FakeCpuidProbe(uint32_t leaf, uint32_t, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx)
{
    // All registers are set for every leaf, so a leaf without an answer here reads as having no
    // features.
    eax = ebx = ecx = edx = 0;
    if (leaf == 0) eax = g_fake.max_leaf;
    if (leaf == 1) ecx = g_fake.leaf1_ecx;
    if (leaf == 7) {
        // Records the read itself, since a leaf above the maximum must not even be asked for.
        g_leaf7_read = true;
        ebx = g_fake.leaf7_ebx;
    }
}

uint64_t FakeXcr0Probe()
{
    g_xcr0_read = true;
    return g_fake.xcr0;
}

// The first line holds bits of ECX from leaf 1, the second bits of EBX from leaf 7. Mixing the two
// up would present other features.
constexpr uint32_t SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28;
constexpr uint32_t AVX2 = 1u << 5, SHA = 1u << 29;

TEST(Sha256CpuFeatures, DecodesTheFeatureBits)
{
    struct Case {
        FakeCpuid cpu;
        Sha256CpuFeatures want;
        bool leaf7_read;
        bool xcr0_read;
    };
    // An XCR0 of 0x7 has bits 1 and 2 set, for the XMM and YMM state; 0x3 lacks bit 2, so AVX is
    // not usable although the processor has it. The features are decoded one by one: the last case
    // reports sha without sse41, and combining them is left to the selection.
    const Case cases[] = {
        {{7, SSE41 | OSXSAVE | AVX, AVX2 | SHA, 0x7}, {true, true, true, true}, true, true},
        // The operating system does not save the YMM state.
        {{7, SSE41 | OSXSAVE | AVX, AVX2, 0x3}, {true, false, true, false}, true, true},
        // Without OSXSAVE, XGETBV must not run.
        {{7, SSE41 | AVX, AVX2, 0x7}, {true, false, true, false}, true, false},
        {{7, SSE41 | OSXSAVE, AVX2, 0x7}, {true, false, true, false}, true, false},
        // A maximum leaf below 7: leaf 7 is never read, whatever it would say.
        {{6, SSE41 | OSXSAVE | AVX, AVX2 | SHA, 0x7}, {true, true, false, false}, false, true},
        {{7, 0, SHA, 0}, {false, false, false, true}, true, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        g_fake = cases[i].cpu;
        // Cleared for each case, or a read from an earlier one would count here.
        g_leaf7_read = g_xcr0_read = false;
        const Sha256CpuFeatures got = ReadSha256CpuFeatures(FakeCpuidProbe, FakeXcr0Probe);
        EXPECT_EQ(got.sse41, cases[i].want.sse41) << i;
        EXPECT_EQ(got.avx_usable, cases[i].want.avx_usable) << i;
        EXPECT_EQ(got.avx2, cases[i].want.avx2) << i;
        EXPECT_EQ(got.sha, cases[i].want.sha) << i;
        EXPECT_EQ(g_leaf7_read, cases[i].leaf7_read) << i;
        EXPECT_EQ(g_xcr0_read, cases[i].xcr0_read) << i;
    }
}

// ---------------------------------------------------------------------------
// SelfTest catches a faulty routine in any slot.

void BrokenCompress(uint32_t* state, const unsigned char* blocks, size_t count)
{
    PortableCompressBlocks(state, blocks, count);
    // Wrong only when five blocks come in one call, and then by a single bit. The self-test can
    // notice it only if it makes such a call.
    if (count == 5) state[3] ^= 1;
}
void BrokenDoubleHash(unsigned char* out, const unsigned char* in, DoubleHash64Fn good, int n)
{
    good(out, in);
    // 32 * n - 1 is the last byte written for n messages, so a comparison that stops short would
    // miss the change.
    out[32 * n - 1] ^= 0x80; // last byte of the last digest
}
void BrokenX1(unsigned char* o, const unsigned char* i) { BrokenDoubleHash(o, i, PortableDoubleHash64, 1); }
void BrokenX2(unsigned char* o, const unsigned char* i)
{
    // Built from two portable single hashes, so it runs on any processor. The first digest is
    // right, and a check of the first message alone would pass.
    PortableDoubleHash64(o, i);
    BrokenDoubleHash(o + 32, i + 64, PortableDoubleHash64, 1);
}

TEST(Sha256SelfTest, RejectsAFaultyRoutineInAnySlot)
{
    SlotGuard restore;
    SelectSha256Implementation(0);
    // Shows that the untouched slots pass, so that each failure below comes from the routine put
    // in.
    ASSERT_TRUE(SelfTest());

    ActiveCompressBlocks = BrokenCompress;
    EXPECT_FALSE(SelfTest());
    // Each faulty routine is taken out before the next goes in, so only one slot is wrong at a
    // time.
    ActiveCompressBlocks = PortableCompressBlocks;

    ActiveDoubleHash64 = BrokenX1;
    EXPECT_FALSE(SelfTest());
    ActiveDoubleHash64 = PortableDoubleHash64;

    ActiveDoubleHash64x2 = BrokenX2; // only the second message is wrong
    EXPECT_FALSE(SelfTest());
    // The portable selection has no 2-way routine, so null is the value to go back to. The last
    // check shows that all faults are gone.
    ActiveDoubleHash64x2 = nullptr;
    EXPECT_TRUE(SelfTest());
}

// ---------------------------------------------------------------------------
// The routines themselves, each against the portable ones.

struct CompressRoutine {
    const char* name;
    CompressBlocksFn fn;
    // Tells whether the processor can run the routine; it has to be asked before fn is called.
    bool (*available)(const Sha256CpuFeatures&);
};

void PrintTo(const CompressRoutine& r, std::ostream* os) { *os << r.name; }

class Sha256Compress : public ::testing::TestWithParam<CompressRoutine>
{
};

TEST_P(Sha256Compress, MatchesPortableOverAnyNumberOfBlocksAtOddAddresses)
{
    const CompressRoutine& r = GetParam();
    if (!r.available(RealCpu())) GTEST_SKIP() << "processor lacks the features";
    // Nine blocks from the largest offset, 3, end exactly at the end of the data.
    const std::vector<unsigned char> data = TestBytes(64 * 9 + 3);
    for (size_t offset : {0, 1, 3}) {
        const unsigned char* blocks = data.data() + offset;
        for (size_t n = 0; n <= 9; ++n) {
            // Three states start from the same initial value: the portable result, the routine
            // given all blocks at once, and the routine given one block per call. The last shows
            // that the state is carried correctly from call to call.
            uint32_t expected[8], all[8], one_by_one[8];
            std::memcpy(expected, SHA256_INITIAL_STATE, 32);
            std::memcpy(all, SHA256_INITIAL_STATE, 32);
            std::memcpy(one_by_one, SHA256_INITIAL_STATE, 32);
            PortableCompressBlocks(expected, blocks, n);
            r.fn(all, blocks, n);
            for (size_t i = 0; i < n; ++i) r.fn(one_by_one, blocks + 64 * i, 1);
            EXPECT_EQ(std::memcmp(all, expected, 32), 0) << n << " blocks at offset " << offset;
            EXPECT_EQ(std::memcmp(one_by_one, expected, 32), 0) << n << " blocks at offset " << offset;
        }
    }
}

TEST_P(Sha256Compress, ZeroBlocksLeaveTheStateUntouched)
{
    const CompressRoutine& r = GetParam();
    if (!r.available(RealCpu())) GTEST_SKIP() << "processor lacks the features";
    uint32_t state[8] = {1, 2, 3, 4, 5, 6, 7, 0xffffffff};
    // A real address, although no byte of it may be read for a count of 0.
    const unsigned char none[1] = {0};
    r.fn(state, none, 0);
    const uint32_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 0xffffffff};
    EXPECT_EQ(std::memcmp(state, expected, 32), 0);
}

bool Always(const Sha256CpuFeatures&) { return true; }
#if defined(__x86_64__)
bool HasSse41(const Sha256CpuFeatures& c) { return c.sse41; }
// SSE4.1 is asked for as well, matching the selection, which does not use the SHA extensions
// without it.
bool HasSha(const Sha256CpuFeatures& c) { return c.sha && c.sse41; }
bool HasAvx2(const Sha256CpuFeatures& c) { return c.avx2 && c.avx_usable; }
#endif

// The portable entry is compared with itself, but still checks one call for many blocks against
// many calls for one. The accelerated entries exist only on x86-64, with the comma inside the
// condition so that the list stays valid elsewhere.
INSTANTIATE_TEST_SUITE_P(Routines, Sha256Compress,
                         ::testing::Values(CompressRoutine{"portable", PortableCompressBlocks, Always}
#if defined(__x86_64__)
                                           ,
                                           CompressRoutine{"sse4", Sse4CompressBlocks, HasSse41},
                                           CompressRoutine{"shaext", ShaExtCompressBlocks, HasSha}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

struct BatchRoutine {
    const char* name;
    DoubleHash64Fn fn;
    // Messages per call: fn reads 64 * ways bytes and writes 32 * ways.
    size_t ways;
    bool (*available)(const Sha256CpuFeatures&);
};

void PrintTo(const BatchRoutine& r, std::ostream* os) { *os << r.name; }

class Sha256BatchRoutine : public ::testing::TestWithParam<BatchRoutine>
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the tests below need no check of
        // their own.
        if (!GetParam().available(RealCpu())) GTEST_SKIP() << "processor lacks the features";
    }
    /** What the routine must give: the portable double hash, message by message. */
    static std::vector<unsigned char> Reference(const unsigned char* in, size_t ways)
    {
        std::vector<unsigned char> out(32 * ways);
        for (size_t k = 0; k < ways; ++k) PortableDoubleHash64(out.data() + 32 * k, in + 64 * k);
        return out;
    }
};

TEST_P(Sha256BatchRoutine, MatchesPortableSeparateAndInPlaceAtOddAddresses)
{
    const BatchRoutine& r = GetParam();
    for (size_t offset : {0, 1, 5, 31}) {
        const std::vector<unsigned char> data = TestBytes(offset + 64 * r.ways, static_cast<unsigned>(offset));
        const unsigned char* in = data.data() + offset;
        const std::vector<unsigned char> expected = Reference(in, r.ways);

        // The result starts at index 7, so input and output are misaligned differently.
        std::vector<unsigned char> out(32 * r.ways + 7);
        r.fn(out.data() + 7, in);
        EXPECT_EQ(Hex(out.data() + 7, 32 * r.ways), Hex(expected.data(), expected.size())) << offset;

        std::vector<unsigned char> same = data;
        // Input and output are the same memory here. The digests cover the first half of the
        // messages, so a routine must not write over one it still has to read.
        r.fn(same.data() + offset, same.data() + offset);
        EXPECT_EQ(Hex(same.data() + offset, 32 * r.ways), Hex(expected.data(), expected.size())) << offset;
    }
}

TEST_P(Sha256BatchRoutine, LanesDoNotInfluenceEachOther)
{
    const BatchRoutine& r = GetParam();
    // Every message is the same but for one bit, in a different place each time.
    std::vector<unsigned char> in(64 * r.ways, 0x3c);
    // Message k differs in byte (k * 9) % 64 and bit k % 8: message 1 in byte 9, bit 1, and
    // message 7 in byte 63, bit 7. All digests therefore differ, and lanes that are swapped or
    // mixed give a wrong result.
    for (size_t k = 0; k < r.ways; ++k) in[64 * k + (k * 9) % 64] ^= static_cast<unsigned char>(1u << (k % 8));
    const std::vector<unsigned char> expected = Reference(in.data(), r.ways);
    std::vector<unsigned char> out(32 * r.ways);
    r.fn(out.data(), in.data());
    EXPECT_EQ(Hex(out.data(), out.size()), Hex(expected.data(), expected.size()));
}

// The entries through DoubleHash64ViaCompress test the single double hash built on each
// compression routine; the wide routines are tested at their own number of messages.
INSTANTIATE_TEST_SUITE_P(Routines, Sha256BatchRoutine,
                         ::testing::Values(BatchRoutine{"portable", PortableDoubleHash64, 1, Always},
                                           BatchRoutine{"portable_via_compress",
                                                        DoubleHash64ViaCompress<PortableCompressBlocks>, 1, Always}
#if defined(__x86_64__)
                                           ,
                                           BatchRoutine{"sse4_via_compress",
                                                        DoubleHash64ViaCompress<Sse4CompressBlocks>, 1, HasSse41},
                                           BatchRoutine{"shaext_via_compress",
                                                        DoubleHash64ViaCompress<ShaExtCompressBlocks>, 1, HasSha},
                                           BatchRoutine{"shaext_2way", ShaExtDoubleHash64x2, 2, HasSha},
                                           BatchRoutine{"sse41_4way", Sse41DoubleHash64x4, 4, HasSse41},
                                           BatchRoutine{"avx2_8way", Avx2DoubleHash64x8, 8, HasAvx2}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256Portable, DoubleHashEqualsTheHasherTwice)
{
    SlotGuard restore;
    // Makes the hasher use the portable compression too, so both sides are free of accelerated
    // code. This ties the double hash that serves as reference above to the hasher.
    SelectSha256Implementation(0);
    const std::vector<unsigned char> msg = TestBytes(64, 99);
    unsigned char d[32], expected[32], got[32];
    Sha256Hasher h;
    h.Append(msg.data(), 64).Digest(d);
    h.Restart().Append(d, 32).Digest(expected);
    PortableDoubleHash64(got, msg.data());
    EXPECT_EQ(Hex(got, 32), Hex(expected, 32));
}

} // namespace
