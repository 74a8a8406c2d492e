/*
 * Checks FastRandomContext, the process-wide generator and the reporting around it. Tests of bit
 * buffering, ranges and exponential durations use the deterministic context, whose stream is
 * fixed, so their results repeat from run to run. The process-wide generator is checked for
 * distinct output, also across threads, and for the log lines its seeding writes. That generator
 * is shared by the whole test program, so the start-up seeding and the fatal errors are tested in
 * death-test child processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <compat/cpuid.h>
#include <crypto/bytes/hex_base.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <test/fixtures/log_capture.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// RFC 8439 appendix A.1, test vectors 1 and 2: the ChaCha20 blocks 0 and 1
// of the all-zero key and nonce.
constexpr const char* ZERO_KEY_KEYSTREAM{"76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da4"
                                         "1597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
                                         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b"
                                         "721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"};

//! The first three 64-bit words of the deterministic stream.
std::array<uint64_t, 3> DeterministicWords()
{
    // A braced list evaluates from left to right, so the array holds the words in stream order.
    FastRandomContext ctx{/*deterministic=*/true};
    return {ctx.Next64(), ctx.Next64(), ctx.Next64()};
}

//! Captures log lines with debug output of the "rand" category enabled.
class RandLogCapture : public LogCapture
{
public:
    // Lines of this category are not logged until it is enabled; a plain LogCapture sees none of
    // them.
    RandLogCapture() { GetGlobalLogger().EnableCategory(KzLog::RAND); }
};

} // namespace

TEST(RandomTest, DeterministicContextIsTheZeroKeyKeystream)
{
    FastRandomContext ctx{/*deterministic=*/true};
    std::vector<unsigned char> bytes(128);
    // Uneven pieces continue one keystream.
    ctx.FillBytes(std::span{bytes}.subspan(0, 1));
    // The pieces are 1, 63 and 64 bytes long. The first cut falls inside a 64-byte ChaCha20 block
    // and the second exactly between two blocks, so lost or repeated bytes at either place would
    // show.
    ctx.FillBytes(std::span{bytes}.subspan(1, 63));
    ctx.FillBytes(std::span{bytes}.subspan(64, 65 - 1));
    EXPECT_EQ(BytesToHex(bytes), ZERO_KEY_KEYSTREAM);

    FastRandomContext a{true};
    FastRandomContext b{true};
    // The first eight keystream bytes, 76 b8 e0 ad a0 f1 3d 90, read as a little-endian word.
    EXPECT_EQ(a.Next64(), 0x903df1a0ade0b876ULL);
    EXPECT_EQ(b.Next64(), 0x903df1a0ade0b876ULL);
    // The widths run from 1 to 64 bits, so both contexts pass through many different fill levels
    // of the bit buffer.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a.NextBits(i % 64 + 1), b.NextBits(i % 64 + 1));
}

TEST(RandomTest, NextBitsKeepsUnusedBits)
{
    const auto g{DeterministicWords()};
    FastRandomContext ctx{true};
    EXPECT_EQ(ctx.NextBits(59), g[0] & ((1ULL << 59) - 1));
    // 5 bits are left: they become the low bits, with 3 fresh bits above.
    EXPECT_EQ(ctx.NextBits(8), (g[0] >> 59) | ((g[1] & 7) << 5));
    // 61 bits are left buffered; taking them draws no keystream.
    EXPECT_EQ(ctx.NextBits(61), g[1] >> 3);
    EXPECT_EQ(ctx.Next64(), g[2]);
}

// Next64 takes a fresh word even while bits are buffered. After NextBits(3), the other 61 bits of
// the first word wait until the next NextBits call, so the second word comes out before them.
TEST(RandomTest, Next64LeavesBufferedBits)
{
    const auto g{DeterministicWords()};
    FastRandomContext ctx{true};
    EXPECT_EQ(ctx.NextBits(3), g[0] & 7);
    EXPECT_EQ(ctx.Next64(), g[1]);
    EXPECT_EQ(ctx.NextBits(61), g[0] >> 3);
    EXPECT_EQ(ctx.NextBits(64), g[2]);
}

TEST(RandomTest, UniformBelowSmallRanges)
{
    const auto g{DeterministicWords()};
    {
        FastRandomContext ctx{true};
        // With one possible result there is nothing to choose, so no bits are spent.
        EXPECT_EQ(ctx.UniformBelow(1), 0u);
        EXPECT_EQ(ctx.Next64(), g[0]); // nothing was drawn
    }
    {
        FastRandomContext ctx{true};
        EXPECT_EQ(ctx.UniformBelow(2), g[0] & 1);
        EXPECT_EQ(ctx.NextBits(63), g[0] >> 1); // one bit was used
    }
}

TEST(RandomTest, UniformBelowStaysInRangeAndIsUniform)
{
    FastRandomContext ctx{true};
    // A range of 2^63 + 1 needs 64 bits although little more than half of the 64-bit values lie
    // below it, and the last range leaves out just one value.
    for (const uint64_t range :
         {uint64_t{3}, uint64_t{7}, uint64_t{1000}, uint64_t{(1ULL << 63) + 1}, ~uint64_t{0}}) {
        for (int i = 0; i < 1000; ++i)
            EXPECT_LT(ctx.UniformBelow(range), range);
    }
    std::array<int, 6> counts{};
    constexpr int DRAWS{60000};
    for (int i = 0; i < DRAWS; ++i)
        ++counts[ctx.UniformBelow(6)];
    // Each value is expected 10000 times with a tolerance of 1000. The standard deviation is about
    // 91, so the bound catches a real bias and not ordinary scatter.
    for (const int c : counts)
        EXPECT_NEAR(c, DRAWS / 6, DRAWS / 60);
}

// The lowest 11 bits have no effect, so 2047 still gives 0 and 2048 is the first input above it.
// The results fit -ln(1 - k / 2^53) with k the upper 53 bits: half the range gives ln 2, and the
// largest input gives -ln(2^-53) = 53 ln 2, about 36.7.
TEST(RandomTest, ExponentialFromUniform)
{
    EXPECT_EQ(ExponentialFromUniform(0), 0.0);
    EXPECT_EQ(ExponentialFromUniform(2047), 0.0);
    EXPECT_GT(ExponentialFromUniform(2048), 0.0);
    EXPECT_NEAR(ExponentialFromUniform(~uint64_t{0}), 53 * std::log(2.0), 1e-9);
    EXPECT_NEAR(ExponentialFromUniform(1ULL << 63), std::log(2.0), 1e-12);
    double previous{0};
    for (uint64_t v = 1ULL << 40; v < (1ULL << 63); v <<= 1) {
        const double x{ExponentialFromUniform(v)};
        EXPECT_GT(x, previous);
        previous = x;
    }
}

TEST(RandomTest, ExponentialDuration)
{
    const auto g{DeterministicWords()};
    FastRandomContext ctx{true};
    // One 64-bit word is used per duration. The product is rounded to the nearest whole unit by
    // adding 0.5 before the cast cuts off the fraction.
    EXPECT_EQ(ctx.ExponentialDuration(600s),
              std::chrono::seconds{static_cast<int64_t>(600 * ExponentialFromUniform(g[0]) + 0.5)});

    double sum{0};
    constexpr int SAMPLES{20000};
    for (int i = 0; i < SAMPLES; ++i)
        sum += static_cast<double>(ctx.ExponentialDuration(1000ms).count());
    // The mean of 20000 samples has a standard deviation of about 7 ms, so 40 ms is a wide margin.
    EXPECT_NEAR(sum / SAMPLES, 1000.0, 40.0);
    EXPECT_EQ(FastRandomContext{true}.ExponentialDuration(0s), 0s);
    // A mean too long for the result type saturates (x >= 2 happens in
    // about one draw of seven).
    const auto huge{std::chrono::nanoseconds::max() / 2};
    FastRandomContext top{true};
    bool saturated{false};
    // A draw reaches the maximum when its factor is at least 2, which has a chance of e^-2, about
    // 0.135. The loop ends at the first such draw.
    for (int i = 0; i < 64 && !saturated; ++i)
        saturated = top.ExponentialDuration(huge) == std::chrono::nanoseconds::max();
    EXPECT_TRUE(saturated);
}

TEST(RandomTest, SeededContextsDiffer)
{
    FastRandomContext a;
    FastRandomContext b;
    const uint64_t first_a{a.Next64()};
    // Two seeded contexts agree on a 64-bit word by chance about once in 2^64 tries.
    EXPECT_NE(first_a, b.Next64());
    EXPECT_NE(first_a, DeterministicWords()[0]);
}

TEST(RandomTest, ProcessGeneratorFills)
{
    std::set<std::vector<unsigned char>> outputs;
    // Records per byte position whether a nonzero value was seen. The buffers start as zeros, so a
    // position that is not filled would stay false through the 400 outputs.
    std::array<bool, 32> nonzero{};
    for (int i = 0; i < 200; ++i) {
        std::vector<unsigned char> fast(32), strong(32);
        FillRandomBytes(fast);
        FillStrongRandomBytes(strong);
        for (size_t j = 0; j < 32; ++j)
            nonzero[j] = nonzero[j] || fast[j] != 0 || strong[j] != 0;
        outputs.insert(fast);
        outputs.insert(strong);
    }
    EXPECT_EQ(outputs.size(), 400u);
    for (const bool seen : nonzero)
        EXPECT_TRUE(seen);
    // Empty and short buffers are valid requests; the calls just have to return.
    std::vector<unsigned char> none;
    FillRandomBytes(none);
    FillStrongRandomBytes(none);
    std::vector<unsigned char> small(5);
    FillRandomBytes(small);
}

TEST(RandomTest, ConcurrentDrawsAreDistinct)
{
    constexpr int THREADS{8};
    constexpr int DRAWS{500};
    // Sized before the threads start, so the outer vector does not move and each thread appends to
    // its own element without a lock.
    std::vector<std::vector<std::array<unsigned char, 32>>> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < DRAWS; ++i) {
                std::array<unsigned char, 32> out{};
                if (i % 2 == 0) {
                    FillRandomBytes(out);
                } else {
                    FillStrongRandomBytes(out);
                }
                // Feeds events into the generator while other threads draw, so both kinds of
                // access overlap.
                RecordRandomEvent(static_cast<uint32_t>(i));
                results[t].push_back(out);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<std::array<unsigned char, 32>> all;
    for (const auto& r : results)
        all.insert(r.begin(), r.end());
    // 8 threads with 500 draws each must give 4000 different values; two threads served from the
    // same state would lower the count.
    EXPECT_EQ(all.size(), size_t{THREADS * DRAWS});
}

TEST(RandomTest, PeriodicReseedLogsDynamicEnvironment)
{
    ReseedPeriodically(); // the process's first draw may run here; not measured
    {
        LogCapture quiet;
        ReseedPeriodically();
        // The reseeding line belongs to the "rand" category, so without that category it must not
        // appear.
        EXPECT_TRUE(quiet.Lines().empty());
    }
    RandLogCapture capture;
    const auto start{std::chrono::steady_clock::now()};
    ReseedPeriodically();
    // A periodic reseed takes at least 10 ms, so callers should not run it where a delay matters.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{"[rand] Feeding 48 bytes of dynamic environment data into RNG\n"});
}

TEST(RandomTest, StartupReportsHardwareSources)
{
    LogCapture capture;
    StartRandomGenerator();
    uint32_t eax, ebx, ecx, edx;
    ReadCpuid(1, 0, eax, ebx, ecx, edx);
    // CPUID leaf 1 reports RdRand in bit 30 of ecx; leaf 7 reports RdSeed in bit 18 of ebx.
    const bool cpu_rdrand{((ecx >> 30) & 1) != 0};
    ReadCpuid(7, 0, eax, ebx, ecx, edx);
    const bool cpu_rdseed{((ebx >> 18) & 1) != 0};
    const auto messages{capture.Lines()};
    std::vector<std::string> expected_tail;
    if (cpu_rdrand) expected_tail.push_back("Using RdRand as an additional entropy source\n");
    ASSERT_GE(messages.size(), expected_tail.size());
    // The RdSeed line comes first when the instruction is announced and works.
    EXPECT_LE(messages.size(), expected_tail.size() + (cpu_rdseed ? 1 : 0));
    if (messages.size() > expected_tail.size()) {
        EXPECT_EQ(messages[0], "Using RdSeed as an additional entropy source\n");
    }
    // Comparing from the back lines up the tails whether or not the RdSeed line is there. The size
    // assertion above keeps this three-iterator form from reading past the messages.
    EXPECT_TRUE(std::equal(expected_tail.rbegin(), expected_tail.rend(), messages.rbegin()));
}

TEST(RandomTest, SanityCheck)
{
    EXPECT_TRUE(OsRandomSanityCheck());
    // The argument replaces the tick counter: one that stands still must fail the check, and one
    // that rises with each call must pass.
    EXPECT_FALSE(random_internal::OsRandomSanityCheck([] { return uint64_t{42}; }));
    EXPECT_TRUE(random_internal::OsRandomSanityCheck([] {
        static uint64_t ticks{0};
        return ++ticks;
    }));
}

namespace {

//! Exits with 0 when the first draw took at least 100 ms and logged the
//! start-up seeding, and the second draw was quick and logged nothing.
[[noreturn]] void CheckFirstDraw()
{
    RandLogCapture capture;
    std::array<unsigned char, 32> out{};
    const auto t0{std::chrono::steady_clock::now()};
    FillRandomBytes(out);
    const auto t1{std::chrono::steady_clock::now()};
    FillRandomBytes(out);
    const auto t2{std::chrono::steady_clock::now()};
    const auto messages{capture.Lines()};
    // The byte count varies with the environment data, so just the text around it is compared.
    const bool one_line{messages.size() == 1 && messages[0].starts_with("[rand] Feeding ") &&
                        messages[0].ends_with(" bytes of environment data into RNG\n")};
    std::fprintf(
        stderr, "first %lld ms, second %lld us, lines %zu\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1).count()),
        messages.size());
    // The figures are printed before this exit, both for the death test's pattern and to show
    // which condition failed.
    std::exit(t1 - t0 >= 100ms && t2 - t1 < 50ms && one_line ? 0 : 1);
}

} // namespace

// A child that was merely forked would inherit a generator already seeded by earlier tests and
// miss the slow first draw.
TEST(RandomDeathTest, FirstDrawRunsStartupSeeding)
{
    // A fresh process (the test binary started anew) whose first draw is here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckFirstDraw(), ::testing::ExitedWithCode(0), "first [0-9]+ ms");
}

TEST(RandomDeathTest, OversizedDrawStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One byte over the limit of 32. The patterns match the text of the failed condition, so
    // another kind of crash would not pass.
    std::array<unsigned char, 33> out{};
    EXPECT_DEATH(FillRandomBytes(out), "num <= 32");
    EXPECT_DEATH(FillStrongRandomBytes(out), "num <= 32");
}

TEST(RandomDeathTest, RandFailureLogsAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the death-test child, so its changes to the global logger do not reach other tests.
    const auto fail{[] {
        KzLog::Logger& logger{GetGlobalLogger()};
        // Without timestamps the line begins with its category and level, which the anchored
        // pattern needs.
        logger.m_timestamps = false;
        logger.m_always_category_level = true;
        logger.PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
        logger.StartLogging();
        RandFailure();
    }};
    // The error must be written before the process ends by SIGABRT, and the anchors allow no other
    // output.
    EXPECT_EXIT(fail(), ::testing::KilledBySignal(SIGABRT),
                "^\\[all:error\\] Failed to read randomness, aborting\n$");
}
