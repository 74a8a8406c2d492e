/*
 * Exercises in-memory serialization: a growable byte stream, a guard that empties it, a reader
 * over borrowed bytes, a writer that overwrites a vector at an offset, and a bit-level reader
 * layered on the byte reader. Each test builds its own small input and compares the unread or
 * written bytes with literal values. Two helpers support this, one matching failure messages and
 * one copying out what a stream has left. After a refused read or skip, most tests also check that
 * the position has not moved.
 */
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compares only the start of what(), because std::ios_base::failure may append error-code text
// that differs between standard libraries. An exception of another type is not caught here and
// fails the test through the framework.
template<typename F>
void ExpectFailure(F&& f, const std::string& msg)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << msg << "\"";
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, msg.size()), msg) << e.what();
    }
}

// Copies the bytes from the read position to the end, so consumed bytes don't appear and the
// stream is left unchanged.
Bytes Unread(const DataStream& s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}

TEST(DataStreamTest, ReadingToTheEndClearsAndKeepsCapacity)
{
    DataStream s;
    s << uint8_t{1} << uint8_t{2} << uint8_t{3};
    const size_t cap = s.capacity();
    // Taken before anything is read, so it marks buffer offset 0 for the pointer comparison below.
    const std::byte* start = s.data();
    uint8_t buf[3];
    s >> std::span<uint8_t>{buf};
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.capacity(), cap);
    // The next write starts at buffer offset 0 again.
    s << uint8_t{9};
    EXPECT_EQ(s.data(), start);
    EXPECT_EQ(Unread(s), Bytes{9});
}

TEST(DataStreamTest, FailedReadConsumesNothing)
{
    DataStream s{Bytes{1, 2, 3}};
    uint8_t buf[4];
    ExpectFailure([&] { s.read(MakeWritableByteSpan(buf)); }, "DataStream::read(): end of data");
    EXPECT_EQ(Unread(s), (Bytes{1, 2, 3}));

    DataStream empty;
    empty.read({}); // reading nothing from an empty stream succeeds
    EXPECT_TRUE(empty.empty());
}

TEST(DataStreamTest, WritesAppendWhateverTheReadPosition)
{
    DataStream s{Bytes{1, 2, 3}};
    uint8_t b;
    s >> b;
    s << uint8_t{4};
    EXPECT_EQ(Unread(s), (Bytes{2, 3, 4}));
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(std::to_integer<int>(s[0]), 2);
}

TEST(DataStreamTest, IgnoreChecksForOverflowAndEnd)
{
    DataStream s{Bytes{1, 2, 3}};
    s.ignore(1);
    // One byte is already consumed, so adding the largest size_t to the position wraps to 0. A
    // plain "position + n > size" check would let this through.
    ExpectFailure([&] { s.ignore(std::numeric_limits<size_t>::max()); }, "DataStream::ignore(): end of data");
    ExpectFailure([&] { s.ignore(3); }, "DataStream::ignore(): end of data");
    EXPECT_EQ(Unread(s), (Bytes{2, 3}));
    s.ignore(0);
    EXPECT_EQ(s.size(), 2u);
    s.ignore(2);
    EXPECT_TRUE(s.empty());
    s.ignore(0);
}

TEST(DataStreamTest, MemoryUsage)
{
    EXPECT_EQ(DataStream{}.MemoryUsage(), 32u);
    // The part above the empty stream's 32 is the capacity rounded up to a multiple of 16, plus
    // 16. For 17 that is 32 + 16 = 48, giving 80; for 100 it is 112 + 16 = 128, giving 160.
    const std::pair<size_t, size_t> cases[] = {{1, 64}, {16, 64}, {17, 80}, {32, 80}, {100, 160}};
    for (const auto& [cap, usage] : cases) {
        DataStream s;
        s.reserve(cap);
        // reserve() may allocate more than requested, and the expected usage holds only for this
        // exact capacity.
        ASSERT_EQ(s.capacity(), cap);
        EXPECT_EQ(s.MemoryUsage(), usage) << cap;
    }
}

TEST(DataStreamTest, GuardClearsTheStreamOnReturnAndOnException)
{
    DataStream s;
    {
        StreamReuseGuard guard{s};
        s << uint32_t{5};
    }
    EXPECT_TRUE(s.empty());
    try {
        StreamReuseGuard guard{s};
        s << uint32_t{5};
        // Unwinding to the handler destroys the guard, which must clear the four bytes just
        // written.
        throw std::runtime_error("fail");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(s.empty());
}

TEST(DataStreamDeathTest, GuardRequiresAnEmptyStream)
{
    DataStream s{Bytes{1}};
    // The statement runs in a child process, so the abort does not end the test program. The
    // pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH({ StreamReuseGuard guard{s}; }, "m_stream.empty\\(\\)");
}

TEST(SpanReaderTest, ReadsAndSkipsFromTheFront)
{
    const Bytes data{1, 2, 3, 4};
    SpanReader r{data};
    ExpectFailure([&] { r.ignore(5); }, "SpanReader::ignore(): end of data");
    EXPECT_EQ(r.size(), 4u);
    uint16_t v;
    r >> v;
    // Integers are little-endian: bytes 1, 2 become 0x0201.
    EXPECT_EQ(v, 0x0201);
    uint32_t w;
    ExpectFailure([&] { r >> w; }, "SpanReader::read(): end of data");
    EXPECT_EQ(r.size(), 2u);
    r.ignore(1);
    uint8_t b;
    r >> b;
    EXPECT_EQ(b, 4);
    EXPECT_TRUE(r.empty());
}

struct WriterCase {
    Bytes initial;
    size_t pos;
    Bytes written;
    Bytes result;
};

class ByteVectorWriterTest : public testing::TestWithParam<WriterCase>
{
};

TEST_P(ByteVectorWriterTest, OverwritesThenAppends)
{
    const auto& c = GetParam();
    Bytes v = c.initial;
    ByteVectorWriter w{v, c.pos};
    for (uint8_t b : c.written) w << b;
    EXPECT_EQ(v, c.result);
    // The position ends after the written bytes.
    w << uint8_t{0xEE};
    // The extra byte lengthens the vector only when it lands past the end. Writing {8} at 0 puts
    // it at index 1 and the size stays 4; writing {7} at 6 puts it at index 7 and the size becomes
    // 8.
    EXPECT_EQ(v.size(), std::max(c.result.size(), c.pos + c.written.size() + 1));
    EXPECT_EQ(v[c.pos + c.written.size()], 0xEE);
}

// Covers a write that crosses the end, one starting past the end with a zero-filled gap, one
// exactly at the end, one inside, and no data at all.
INSTANTIATE_TEST_SUITE_P(Table, ByteVectorWriterTest,
                         testing::Values(WriterCase{{1, 2, 3, 4}, 2, {9, 9, 9, 9, 9}, {1, 2, 9, 9, 9, 9, 9}},
                                         WriterCase{{1, 2, 3, 4}, 6, {7}, {1, 2, 3, 4, 0, 0, 7}},
                                         WriterCase{{1, 2, 3, 4}, 4, {5}, {1, 2, 3, 4, 5}},
                                         WriterCase{{1, 2, 3, 4}, 0, {8}, {8, 2, 3, 4}},
                                         WriterCase{{}, 0, {}, {}}));

TEST(ByteVectorWriterTest, ConstructorGrowsToThePosition)
{
    Bytes v{1, 2, 3, 4};
    ByteVectorWriter w{v, 6};
    EXPECT_EQ(v, (Bytes{1, 2, 3, 4, 0, 0}));
    w << uint16_t{0x0201};
    EXPECT_EQ(v, (Bytes{1, 2, 3, 4, 0, 0, 1, 2}));
}

TEST(BitReaderTest, ReadsMostSignificantBitsFirst)
{
    const Bytes data{0xA5, 0x0F};
    SpanReader r{data};
    BitReader br{r};
    EXPECT_EQ(br.Read(4), 0xAu);
    // Joins the low half of 0xA5 with the high half of 0x0F.
    EXPECT_EQ(br.Read(8), 0x50u);
    EXPECT_EQ(br.Read(4), 0xFu);
    EXPECT_EQ(br.Read(0), 0u);
    EXPECT_THROW(br.Read(65), std::out_of_range);
    EXPECT_THROW(br.Read(-1), std::out_of_range);
    try {
        br.Read(65);
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
    }
    // All 16 bits are used, so one more bit needs a new byte and the underlying reader's error
    // comes through.
    ExpectFailure([&] { br.Read(1); }, "SpanReader::read(): end of data");
}

TEST(BitReaderTest, ReadsSixtyFourBitsAcrossBytes)
{
    const Bytes data{0xF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    SpanReader r{data};
    BitReader br{r};
    EXPECT_EQ(br.Read(4), 0xFu);
    // Starting four bits into a byte, 64 bits touch nine bytes, more than a 64-bit buffer could
    // hold at once.
    EXPECT_EQ(br.Read(64), 0x00123456789ABCDEull);
    EXPECT_EQ(br.Read(4), 0xFu);
}

TEST(BitReaderTest, GolombRice)
{
    // Bits 1 1 0 1 0: quotient 2, remainder 10b with P = 2.
    const Bytes data{0xD0};
    SpanReader r{data};
    BitReader br{r};
    // The result is quotient * 2^P + remainder: 2 * 4 + 2 = 10.
    EXPECT_EQ(ReadGolombRice(br, 2), 10u);

    // A parameter above 64 fails after the quotient has been read.
    // Bits 1 0 (quotient 1) are consumed, the remaining 1 0 0 0 0 0 stay.
    const Bytes more{0xA0};
    SpanReader r2{more};
    BitReader br2{r2};
    EXPECT_THROW(ReadGolombRice(br2, 65), std::out_of_range);
    EXPECT_EQ(br2.Read(6), 32u);
}

} // namespace
