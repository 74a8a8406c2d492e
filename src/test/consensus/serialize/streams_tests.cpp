/*
 * Checks the streams that carry serialized data: the in-memory DataStream, SpanReader and
 * ByteVectorWriter, the BitReader on top of a reader, and AutoFile with its buffering layers. File
 * contents may be XORed with a repeating eight-byte key chosen by absolute file position, so many
 * tests compare positions as well as bytes. Iota data makes each byte equal to its offset, which
 * shows where a read really took place. MemFile stands in for a disk file where library failures
 * must be forced or write calls counted, and /dev/full supplies a real failed flush.
 */
#include <consensus/serialize/hash.h>
#include <util/logging/logging.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/log_capture.h>
#include <util/files/obfuscation.h>
#include <util/base/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compares only the start of the text, since the library appends its own suffix to the message.
// Exceptions of other types pass through and fail the test.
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

// Copies what has not been read yet, starting at the read position, and leaves the stream as it
// was.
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
    const std::byte* start = s.data();
    uint8_t buf[3];
    s >> std::span<uint8_t>{buf};
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.capacity(), cap);
    // The next write starts at buffer offset 0 again.
    s << uint8_t{9};
    // Had the read position stayed at 3, data() would now point three bytes further on.
    EXPECT_EQ(s.data(), start);
    EXPECT_EQ(Unread(s), Bytes{9});
}

TEST(DataStreamTest, FailedReadConsumesNothing)
{
    DataStream s{Bytes{1, 2, 3}};
    uint8_t buf[4];
    // Four bytes are asked of three: the read is all or nothing, so the three stay readable.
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
    // Indexing counts from the read position, as data() and size() do, not from the start of the
    // buffer.
    EXPECT_EQ(std::to_integer<int>(s[0]), 2);
}

TEST(DataStreamTest, WritingItsOwnBytesAppendsACopy)
{
    DataStream s{Bytes{1, 2, 3}};
    s.reserve(3); // no spare capacity: the append must reallocate
    // The source lies in the stream's own buffer, which the append replaces, so the bytes have to
    // be copied before the old buffer is freed.
    s.write(std::span<const std::byte>{s.data(), s.size()});
    EXPECT_EQ(Unread(s), (Bytes{1, 2, 3, 1, 2, 3}));
}

TEST(DataStreamTest, IgnoreChecksForOverflowAndEnd)
{
    DataStream s{Bytes{1, 2, 3}};
    s.ignore(1);
    // One byte is already read, so adding the largest size_t to the position would wrap to 0 and
    // look valid without an overflow check.
    ExpectFailure([&] { s.ignore(std::numeric_limits<size_t>::max()); }, "DataStream::ignore(): end of data");
    ExpectFailure([&] { s.ignore(3); }, "DataStream::ignore(): end of data");
    EXPECT_EQ(Unread(s), (Bytes{2, 3}));
    s.ignore(0);
    EXPECT_EQ(s.size(), 2u);
    s.ignore(2);
    EXPECT_TRUE(s.empty());
    // Skipping nothing succeeds even at the end.
    s.ignore(0);
}

TEST(DataStreamTest, MemoryUsage)
{
    EXPECT_EQ(DataStream{}.MemoryUsage(), 32u);
    // Pairs of capacity and expected usage. The part above the 32 bytes of an empty stream fits
    // capacity + 31 rounded down to a multiple of 16: 16 gives 32, 17 gives 48, 100 gives 128.
    const std::pair<size_t, size_t> cases[] = {{1, 64}, {16, 64}, {17, 80}, {32, 80}, {100, 160}};
    for (const auto& [cap, usage] : cases) {
        DataStream s;
        s.reserve(cap);
        // The expected usage holds for an exact capacity only, so a library that reserves more
        // stops the case here.
        ASSERT_EQ(s.capacity(), cap);
        EXPECT_EQ(s.MemoryUsage(), usage) << cap;
    }
}

TEST(DataStreamTest, GuardClearsTheStreamOnReturnAndOnException)
{
    DataStream s;
    {
        StreamReuseGuard guard{s};
        // The guard empties the stream when this scope ends, so what is written must be used
        // inside it.
        s << uint32_t{5};
    }
    EXPECT_TRUE(s.empty());
    try {
        StreamReuseGuard guard{s};
        s << uint32_t{5};
        throw std::runtime_error("fail");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(s.empty());
}

TEST(DataStreamDeathTest, GuardRequiresAnEmptyStream)
{
    DataStream s{Bytes{1}};
    // The statement runs in a child process, so the abort does not end the test; the pattern
    // matches the text of the failed assertion.
    EXPECT_DEATH({ StreamReuseGuard guard{s}; }, "m_stream.empty\\(\\)");
}

TEST(SpanReaderTest, ReadsAndSkipsFromTheFront)
{
    const Bytes data{1, 2, 3, 4};
    SpanReader r{data};
    // A failed skip, like a failed read, leaves the position alone.
    ExpectFailure([&] { r.ignore(5); }, "SpanReader::ignore(): end of data");
    EXPECT_EQ(r.size(), 4u);
    uint16_t v;
    r >> v;
    // The bytes 01 02 form a little-endian number.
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

// Starting content and position, the bytes to write, and the vector expected afterwards.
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
    // The writer works on v itself and not on a copy, so v is what the checks look at.
    ByteVectorWriter w{v, c.pos};
    for (uint8_t b : c.written) w << b;
    EXPECT_EQ(v, c.result);
    // The position ends after the written bytes.
    w << uint8_t{0xEE};
    // The extra byte either overwrites or extends. For {1, 2, 3, 4} with one byte written at 0 it
    // lands on index 1 and the size stays 4.
    EXPECT_EQ(v.size(), std::max(c.result.size(), c.pos + c.written.size() + 1));
    EXPECT_EQ(v[c.pos + c.written.size()], 0xEE);
}

// The rows write across the end, beyond the end with a zero-filled gap, exactly at the end, inside
// the vector, and nothing into an empty vector.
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
    // The two zero bytes are there before anything is written.
    EXPECT_EQ(v, (Bytes{1, 2, 3, 4, 0, 0}));
    w << uint16_t{0x0201};
    EXPECT_EQ(v, (Bytes{1, 2, 3, 4, 0, 0, 1, 2}));
}

TEST(ByteVectorWriterDeathTest, PositionPastTheEndIsAProgrammingError)
{
    Bytes v{1, 2, 3, 4};
    ByteVectorWriter w{v, 3};
    v.clear(); // the caller shrank the vector behind the writer's back
    // Position 3 is now beyond the empty vector, and the next write must stop on the assertion
    // instead of filling the gap.
    EXPECT_DEATH(w << uint8_t{1}, "nPos <= vchData.size\\(\\)");
}

TEST(BitReaderTest, ReadsMostSignificantBitsFirst)
{
    const Bytes data{0xA5, 0x0F};
    SpanReader r{data};
    BitReader br{r};
    // The input is 1010 0101 0000 1111 in bits. Four bits give A, the next eight cross the byte
    // boundary and give 0101 0000 = 0x50, and four give F.
    EXPECT_EQ(br.Read(4), 0xAu);
    EXPECT_EQ(br.Read(8), 0x50u);
    EXPECT_EQ(br.Read(4), 0xFu);
    // Zero bits need no input, so this works although all 16 bits are used up.
    EXPECT_EQ(br.Read(0), 0u);
    EXPECT_THROW(br.Read(65), std::out_of_range);
    EXPECT_THROW(br.Read(-1), std::out_of_range);
    // Only the text is checked here; that the call throws is established by EXPECT_THROW above.
    try {
        br.Read(65);
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
    }
    ExpectFailure([&] { br.Read(1); }, "SpanReader::read(): end of data");
}

TEST(BitReaderTest, ReadsSixtyFourBitsAcrossBytes)
{
    const Bytes data{0xF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    SpanReader r{data};
    BitReader br{r};
    EXPECT_EQ(br.Read(4), 0xFu);
    // Four bits are already consumed, so the 64 bits span nine bytes and the result needs bits
    // from both ends.
    EXPECT_EQ(br.Read(64), 0x00123456789ABCDEull);
    EXPECT_EQ(br.Read(4), 0xFu);
}

TEST(BitReaderTest, GolombRice)
{
    // Bits 1 1 0 1 0: quotient 2, remainder 10b with P = 2.
    const Bytes data{0xD0};
    SpanReader r{data};
    BitReader br{r};
    // The quotient counts the ones before the first zero, and the result is (2 << 2) + 2 = 10.
    EXPECT_EQ(ReadGolombRice(br, 2), 10u);

    // A parameter above 64 fails after the quotient has been read.
    // Bits 1 0 (quotient 1) are consumed, the remaining 1 0 0 0 0 0 stay.
    const Bytes more{0xA0};
    SpanReader r2{more};
    BitReader br2{r2};
    EXPECT_THROW(ReadGolombRice(br2, 65), std::out_of_range);
    // The six remaining bits 100000 are 32, so the refused remainder consumed nothing.
    EXPECT_EQ(br2.Read(6), 32u);
}

TEST(ObfuscationSerializeTest, KeyIsAnEightByteString)
{
    const uint8_t k[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Obfuscation key{std::span<const std::byte, 8>{reinterpret_cast<const std::byte*>(k), 8}};
    DataStream s;
    s << key;
    // The key is stored as a byte string: the length 8 and then its bytes.
    EXPECT_EQ(Unread(s), (Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8}));
    Obfuscation back;
    s >> back;
    std::vector<std::byte> zeros(3);
    // XOR with zero bytes exposes the key. Offset 7 uses the last key byte, and offset 8 wraps to
    // the first.
    back.Apply(zeros, 7);
    EXPECT_EQ(std::to_integer<int>(zeros[0]), 8);
    EXPECT_EQ(std::to_integer<int>(zeros[1]), 1);

    // Lengths 7, 9 and 0 must all be refused, although the announced bytes are present.
    for (const Bytes& bad : {Bytes{7, 1, 2, 3, 4, 5, 6, 7}, Bytes{9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, Bytes{0}}) {
        DataStream t{bad};
        Obfuscation o;
        ExpectFailure([&] { t >> o; }, "Obfuscation key size should be exactly 8 bytes long");
    }
}

//
// File streams.
//

// A FILE over memory whose reads, writes and seeks can be made to fail, and
// which counts the write calls that reach it. Opened unbuffered, every
// successful fwrite of the stream under test is one call here; but the C
// library reports a failed write on an unbuffered handle as complete, so
// tests that make writes fail open it with a one-byte buffer instead, which
// reports the failure and keeps nothing back.
struct MemFile {
    Bytes data;
    // Next byte to read or write; set before Open, it becomes the starting position of the file.
    size_t pos{0};
    // Counts attempts, including those made to fail.
    int writes{0};
    bool fail_reads{false};
    bool fail_writes{false};
    bool fail_seeks{false};
    // Fails only a relative seek by 0, which is how the library asks for the current position;
    // other seeks still work.
    bool fail_tell{false};
    // Serves as the stream's buffer, so it has to live until the FILE is closed.
    char m_one_byte[1];

    // Hands out this object as the cookie of a glibc custom stream. The MemFile must stay where it
    // is and outlive the FILE, so tests declare it before the AutoFile that closes the stream.
    // With failing_writes set, the one-byte buffer is used.
    std::FILE* Open(bool failing_writes = false)
    {
        cookie_io_functions_t io{};
        io.read = [](void* c, char* buf, size_t n) -> ssize_t {
            auto& f = *static_cast<MemFile*>(c);
            if (f.fail_reads) return -1;
            // Clamped so that a position beyond the data gives 0, which the library takes as the
            // end of the file.
            const size_t now = std::min(n, f.data.size() - std::min(f.pos, f.data.size()));
            std::memcpy(buf, f.data.data() + f.pos, now);
            f.pos += now;
            return static_cast<ssize_t>(now);
        };
        io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
            auto& f = *static_cast<MemFile*>(c);
            ++f.writes;
            if (f.fail_writes) return -1;
            // Writing beyond the end fills the gap with zeros, as a disk file would.
            if (f.data.size() < f.pos + n) f.data.resize(f.pos + n);
            std::memcpy(f.data.data() + f.pos, buf, n);
            f.pos += n;
            return static_cast<ssize_t>(n);
        };
        io.seek = [](void* c, off64_t* offset, int whence) -> int {
            auto& f = *static_cast<MemFile*>(c);
            if (f.fail_seeks || (f.fail_tell && whence == SEEK_CUR && *offset == 0)) return -1;
            // The starting point of the move: the beginning, the current position or the end of
            // the data.
            const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(f.pos)
                                                                              : static_cast<int64_t>(f.data.size());
            // Refused before pos changes, so a failed seek leaves the position alone.
            if (base + *offset < 0) return -1;
            // The new position is also handed back through offset, as the library requires of a
            // seek function.
            f.pos = static_cast<size_t>(base + *offset);
            *offset = static_cast<off64_t>(f.pos);
            return 0;
        };
        // Nothing is truncated in spite of the mode, because the callbacks alone touch data;
        // content set before Open remains.
        std::FILE* file = fopencookie(this, "w+", io);
        if (file && failing_writes) {
            // setvbuf is only allowed before the first operation on the stream, so the buffering
            // is fixed here.
            std::setvbuf(file, m_one_byte, _IOFBF, 1);
        } else if (file) {
            std::setvbuf(file, nullptr, _IONBF, 0);
        }
        return file;
    }
};

// Byte p of a file is combined with KEY_BYTES[p % 8], which makes expected values easy to work out
// by hand.
const uint8_t KEY_BYTES[8] = {1, 2, 3, 4, 5, 6, 7, 8};
Obfuscation TestKey() { return Obfuscation{std::span<const std::byte, 8>{reinterpret_cast<const std::byte*>(KEY_BYTES), 8}}; }

// Each byte equals its own offset modulo 256, so a value that was read tells where it came from.
Bytes Iota(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// Returns a temporary file positioned at its start, or nullptr if none could be created. The
// caller has to close it, which the tests do by handing it to an AutoFile.
std::FILE* TmpFileWith(const Bytes& content)
{
    std::FILE* f = std::tmpfile();
    if (f && !content.empty()) std::fwrite(content.data(), 1, content.size(), f);
    if (f) std::rewind(f);
    return f;
}

TEST(AutoFileTest, ObfuscatesByAbsolutePosition)
{
    MemFile mem;
    mem.data.resize(6);
    mem.pos = 6;
    {
        AutoFile f{mem.Open(), TestKey()};
        // The position is taken from the handle when it is wrapped, and is not assumed to be 0.
        EXPECT_EQ(f.tell(), 6);
        const Bytes plain{0, 0, 0};
        f << std::span<const uint8_t>{plain};
        EXPECT_EQ(f.tell(), 9);
        // Zero bytes at positions 6, 7 and 8 come out as the key bytes for 6, 7 and 0, that is 7,
        // 8 and 1.
        EXPECT_EQ(Bytes(mem.data.begin() + 6, mem.data.end()), (Bytes{7, 8, 1}));
        // The caller's bytes stay plain.
        EXPECT_EQ(plain, (Bytes{0, 0, 0}));

        f.seek(6, SEEK_SET);
        uint8_t back[3];
        f >> std::span<uint8_t>{back};
        EXPECT_EQ(Bytes(back, back + 3), (Bytes{0, 0, 0}));
        // Starting in the middle of the written range must pick the key byte for position 7, not
        // the first one.
        f.seek(7, SEEK_SET);
        uint8_t two[2];
        f >> std::span<uint8_t>{two};
        EXPECT_EQ(Bytes(two, two + 2), (Bytes{0, 0}));
    }
}

TEST(AutoFileTest, LargeObfuscatedWritesGoThroughFourKiBPieces)
{
    MemFile mem;
    AutoFile f{mem.Open(), TestKey()};
    const Bytes plain = Iota(10000);
    f << std::span<const uint8_t>{plain};
    EXPECT_EQ(mem.writes, 3); // 4096 + 4096 + 1808
    ASSERT_EQ(mem.data.size(), plain.size());
    // The key runs on across the pieces, since it depends on the file position and not on the
    // offset within a piece.
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(mem.data[i], plain[i] ^ KEY_BYTES[i % 8]) << i;

    MemFile plain_mem;
    AutoFile g{plain_mem.Open()};
    g << std::span<const uint8_t>{plain};
    // Without a key the caller's bytes need no altered copy, so they go out in one write.
    EXPECT_EQ(plain_mem.writes, 1);
    EXPECT_EQ(plain_mem.data, plain);
}

TEST(AutoFileTest, InactiveKeyWritesPlainBytesWithoutAPosition)
{
    MemFile mem;
    // Set before the file is wrapped, so the AutoFile never learns its position.
    mem.fail_tell = true;
    AutoFile f{mem.Open()};
    ExpectFailure([&] { (void)f.tell(); }, "AutoFile::tell: position unknown");
    // Plain writes do not depend on the position, so they work while it is unknown.
    f << uint16_t{0x0201};
    EXPECT_EQ(mem.data, (Bytes{1, 2}));
    // size() needs the current position first, so it fails with the text of tell().
    ExpectFailure([&] { (void)f.size(); }, "AutoFile::tell: position unknown");
}

TEST(AutoFileTest, UnknownPositionRefusesObfuscationUntilASeek)
{
    MemFile mem;
    mem.data = {9, 9, 9, 9};
    mem.fail_tell = true;
    AutoFile f{mem.Open(), TestKey()};
    uint8_t b;
    ExpectFailure([&] { f >> b; }, "AutoFile::read: position unknown");
    ExpectFailure([&] { f << uint8_t{1}; }, "AutoFile::write_buffer: obfuscation position unknown");
    std::byte none[1];
    // The position is checked before the length, so even an empty write is refused; the empty read
    // below behaves alike.
    ExpectFailure([&] { f.write_buffer(std::span{none, 0}); }, "AutoFile::write_buffer: obfuscation position unknown");
    ExpectFailure([&] { f.read_partial({}); }, "AutoFile::read: position unknown");
    // A relative seek has to ask the library where it ended, and that still fails.
    ExpectFailure([&] { f.seek(1, SEEK_CUR); }, "AutoFile::seek: ftell failed");
    // An absolute seek makes the position known by itself, although fail_tell is still set, and
    // reads work again.
    f.seek(0, SEEK_SET);
    EXPECT_EQ(f.tell(), 0);
    f >> b;
    // Stored 9 at position 0, combined with the first key byte 1.
    EXPECT_EQ(b, 9 ^ 1);
    EXPECT_EQ(f.tell(), 1);
}

TEST(AutoFileTest, ShortReadsAndSkips)
{
    {
        AutoFile f{TmpFileWith(Iota(6))};
        uint8_t buf[10];
        ExpectFailure([&] { f >> std::span<uint8_t>{buf}; }, "AutoFile::read: end of file");
        // The position advances by the bytes actually obtained, even though the read failed.
        EXPECT_EQ(f.tell(), 6);
        EXPECT_TRUE(f.feof());
    }
    {
        AutoFile f{TmpFileWith(Iota(4100))};
        ExpectFailure([&] { f.ignore(5000); }, "AutoFile::ignore: end of file");
        // The skip runs in pieces of 4096. The first succeeds; the second wants 904 bytes, finds
        // 4, and is not counted.
        EXPECT_EQ(f.tell(), 4096);
    }
    {
        AutoFile f{TmpFileWith(Iota(100)), TestKey()};
        f.ignore(9);
        uint8_t b;
        f >> b; // still de-obfuscated by position after the skip
        // The file holds plain bytes, so reading applies the key to them: position 9 uses key byte
        // 9 % 8 = 1.
        EXPECT_EQ(b, 9 ^ KEY_BYTES[1]);
        EXPECT_EQ(f.read_partial({}), 0u);
        std::byte rest[200];
        // A partial read may return less than asked: 10 of 100 bytes are consumed, so 90 remain.
        EXPECT_EQ(f.read_partial(rest), 90u);
        EXPECT_EQ(f.tell(), 100);
    }
}

TEST(AutoFileTest, LibraryFailuresAreReported)
{
    MemFile mem;
    mem.data = Iota(10);
    // The one-byte buffer is needed because this test makes writes fail.
    AutoFile f{mem.Open(/*failing_writes=*/true)};
    mem.fail_reads = true;
    uint8_t b;
    ExpectFailure([&] { f >> b; }, "AutoFile::read: fread failed");
    ExpectFailure([&] { f.ignore(1); }, "AutoFile::ignore: fread failed");
    mem.fail_writes = true; // (writes of two bytes or more: see MemFile)
    ExpectFailure([&] { f << uint16_t{1}; }, "AutoFile::write: write failed");
    std::byte two[2]{};
    ExpectFailure([&] { f.write_buffer(two); }, "AutoFile::write_buffer: write failed");
    mem.fail_seeks = true;
    ExpectFailure([&] { f.seek(0, SEEK_SET); }, "AutoFile::seek: fseek failed");
}

TEST(AutoFileTest, SeekAtEndOfFileReportsIt)
{
    MemFile mem;
    mem.data = Iota(2);
    AutoFile f{mem.Open()};
    uint8_t buf[3];
    EXPECT_THROW(f >> std::span<uint8_t>{buf}, std::ios_base::failure);
    ASSERT_TRUE(f.feof());
    // A successful seek would clear the end-of-file flag; a failing one leaves it set, and the
    // message then names it instead of the failed fseek.
    mem.fail_seeks = true;
    ExpectFailure([&] { f.seek(0, SEEK_SET); }, "AutoFile::seek: end of file");
}

TEST(AutoFileTest, SeekOriginsAndSize)
{
    AutoFile f{TmpFileWith(Iota(50))};
    f.seek(10, SEEK_SET);
    EXPECT_EQ(f.tell(), 10);
    f.seek(5, SEEK_CUR);
    EXPECT_EQ(f.tell(), 15);
    // size() has to move to the end to find the length, so the checks before and after show that
    // it returns to 15.
    EXPECT_EQ(f.size(), 50);
    EXPECT_EQ(f.tell(), 15); // restored
    uint8_t b;
    f >> b;
    EXPECT_EQ(b, 15);
    f.seek(-2, SEEK_END);
    EXPECT_EQ(f.tell(), 48);
}

TEST(AutoFileTest, FlushToDiskAndTruncate)
{
    AutoFile f{TmpFileWith(Iota(100))};
    // Also satisfies the C rule that a seek must separate reading from writing on one stream.
    f.seek(0, SEEK_END);
    f << uint8_t{0xAA};
    // Sends the appended byte out of the library's buffer before the length is changed below.
    EXPECT_TRUE(f.FlushToDisk());
    EXPECT_EQ(f.size(), 101);
    EXPECT_TRUE(f.Truncate(10));
    EXPECT_EQ(f.size(), 10);
    f.seek(9, SEEK_SET);
    uint8_t b;
    f >> b;
    EXPECT_EQ(b, 9);

    LogCapture capture; // the file helper logs its own failure
    // A Linux device on which every write fails for lack of space.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    AutoFile g{full};
    g << uint32_t{1}; // buffered by the C library; flushing it fails
    EXPECT_FALSE(g.FlushToDisk());
    EXPECT_FALSE(capture.Lines().empty());

    f.Close();
    // On a closed file both calls report false, while the reading and writing calls throw.
    EXPECT_FALSE(f.FlushToDisk());
    EXPECT_FALSE(f.Truncate(0));
}

TEST(AutoFileTest, ClosedFileRefusesEverything)
{
    AutoFile f{TmpFileWith(Iota(4))};
    EXPECT_EQ(f.Close(), 0);
    EXPECT_TRUE(f.IsNull());
    // Closing twice is allowed and reports success again.
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.tell(), 0); // the tracked position still answers
    uint8_t b;
    std::byte buf[1];
    ExpectFailure([&] { f >> b; }, "AutoFile::read: file handle is nullptr");
    ExpectFailure([&] { f.read_partial(buf); }, "AutoFile::read: file handle is nullptr");
    ExpectFailure([&] { f.ignore(1); }, "AutoFile::ignore: file handle is nullptr");
    ExpectFailure([&] { f << b; }, "AutoFile::write: file handle is nullptr");
    ExpectFailure([&] { f.write_buffer(buf); }, "AutoFile::write_buffer: file handle is nullptr");
    ExpectFailure([&] { f.seek(0, SEEK_SET); }, "AutoFile::seek: file handle is nullptr");
    ExpectFailure([&] { (void)f.size(); }, "AutoFile::size: file handle is nullptr");
    // Never having had a file, this object has no position to report, unlike one that was closed.
    AutoFile none{nullptr};
    ExpectFailure([&] { (void)none.tell(); }, "AutoFile::tell: position unknown");
}

TEST(AutoFileTest, FailedCloseIsLoggedNotThrown)
{
    LogCapture capture;
    // Makes log lines carry the function name, which the search for ~AutoFile below relies on.
    GetGlobalLogger().m_source_locations = true;
    {
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        AutoFile f{full};
        const Bytes data(100, 1);
        f << std::span<const uint8_t>{data}; // buffered by the C library; the flush at close fails
    }
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("~AutoFile"), std::string::npos) << lines[0];
    const std::string expected = "[error] Failed to close file: " + SystemErrorText(ENOSPC) + "\n";
    ASSERT_GE(lines[0].size(), expected.size());
    // Only the tail is compared, because the text before it varies with time and source position.
    EXPECT_EQ(lines[0].substr(lines[0].size() - expected.size()), expected) << lines[0];
}

TEST(BufferedFileTest, RewindsWithinTheRing)
{
    AutoFile f{TmpFileWith(Iota(20))};
    // A ring of 8 bytes that keeps at least 4 already read bytes for rewinding.
    BufferedFile bf{f, 8, 4};
    uint8_t six[6];
    bf >> std::span<uint8_t>{six};
    EXPECT_EQ(Bytes(six, six + 6), (Bytes{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(bf.ReadPosition(), 6u);
    EXPECT_EQ(f.tell(), 8); // the first fill read only 4 bytes: the window kept 4 free
    bf.RewindTo(2);
    EXPECT_EQ(bf.ReadPosition(), 2u);
    // A target beyond the data read so far is clamped to the end of the ring, which is position 8.
    bf.RewindTo(10);
    EXPECT_EQ(bf.ReadPosition(), 8u);
    uint8_t eight[8];
    bf >> std::span<uint8_t>{eight};
    EXPECT_EQ(Bytes(eight, eight + 8), (Bytes{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(bf.ReadPosition(), 16u);
    EXPECT_EQ(f.tell(), 16);
    // The ring now holds 8 to 15, so the rewind stops at 16 - 8 = 8 instead of 0.
    bf.RewindTo(0);
    EXPECT_EQ(bf.ReadPosition(), 8u);
    uint8_t three[3];
    bf >> std::span<uint8_t>{three};
    EXPECT_EQ(Bytes(three, three + 3), (Bytes{8, 9, 10}));
    EXPECT_EQ(f.tell(), 16); // no file read
}

TEST(BufferedFileTest, LimitFencesReads)
{
    AutoFile f{TmpFileWith(Iota(200))};
    BufferedFile bf{f, 64, 8};
    // Skips more than one ring of 64 bytes, so several fills are needed on the way.
    bf.AdvanceTo(95);
    EXPECT_EQ(bf.ReadPosition(), 95u);
    bf.LimitTo(100);
    uint8_t six[6];
    // Reading six bytes would end at 101, beyond the limit of 100, and is refused as a whole.
    ExpectFailure([&] { bf >> std::span<uint8_t>{six}; }, "Attempt to position past buffer limit");
    EXPECT_EQ(bf.ReadPosition(), 95u); // nothing consumed
    uint8_t five[5];
    bf >> std::span<uint8_t>{five};
    EXPECT_EQ(five[0], 95);
    EXPECT_EQ(five[4], 99);
    bf.RewindTo(95);
    bf.LimitTo(90); // below the read position: the old limit stays
    ExpectFailure([&] { bf >> std::span<uint8_t>{six}; }, "Attempt to position past buffer limit");
    ExpectFailure([&] { bf.AdvanceTo(101); }, "Attempt to position past buffer limit");
    // Without an argument the limit is removed.
    bf.LimitTo();
    bf >> std::span<uint8_t>{six};
    EXPECT_EQ(six[5], 100);
}

TEST(BufferedFileTest, SeekByteStopsOnTheMatchOrAtTheEnd)
{
    Bytes content = Iota(100);
    // 0xF9 is 249, which does not occur among the values 0 to 99, so there is one match only.
    content[70] = 0xF9;
    // The file holds obfuscated bytes; the reader sees plain ones.
    Bytes stored = content;
    for (size_t i = 0; i < stored.size(); ++i) stored[i] ^= KEY_BYTES[i % 8];
    std::FILE* raw = std::tmpfile();
    std::fwrite(stored.data(), 1, stored.size(), raw);
    std::rewind(raw);
    AutoFile g{raw, TestKey()};
    BufferedFile bf{g, 16, 4};
    // The ring holds 16 bytes, so the search refills it several times before position 70. It stops
    // in front of the match, which the next read returns.
    bf.SeekByte(std::byte{0xF9});
    EXPECT_EQ(bf.ReadPosition(), 70u);
    uint8_t b;
    bf >> b;
    EXPECT_EQ(b, 0xF9);
    EXPECT_FALSE(bf.AtEnd());
    // With no further match the search consumes everything up to the end and then fails.
    ExpectFailure([&] { bf.SeekByte(std::byte{0xF9}); }, "BufferedFile::Fill: end of file");
    EXPECT_EQ(bf.ReadPosition(), 100u);
    EXPECT_TRUE(bf.AtEnd());
}

TEST(BufferedFileTest, AtEndOnlyAfterTheBufferedBytesAreRead)
{
    AutoFile f{TmpFileWith(Iota(10))};
    BufferedFile bf{f, 32, 4};
    uint8_t b;
    bf >> b; // the fill reads all 10 bytes and meets the end of the file
    // The end-of-file flag of the file is already set while nine bytes are still unread, so AtEnd
    // cannot rely on that flag alone.
    EXPECT_TRUE(f.feof());
    bf.AdvanceTo(9);
    EXPECT_FALSE(bf.AtEnd()); // one buffered byte remains
    bf >> b;
    EXPECT_EQ(b, 9);
    EXPECT_TRUE(bf.AtEnd());
    ExpectFailure([&] { bf >> b; }, "BufferedFile::Fill: end of file");
    EXPECT_TRUE(bf.AtEnd());
}

TEST(BufferedFileTest, FillReportsLibraryFailures)
{
    MemFile mem;
    mem.data = Iota(10);
    AutoFile f{mem.Open()};
    BufferedFile bf{f, 16, 4};
    mem.fail_reads = true;
    uint8_t b;
    // A failing read must not be reported as the end of the file.
    ExpectFailure([&] { bf >> b; }, "BufferedFile::Fill: fread failed");
}

TEST(BufferedFileTest, ReadsIntegerCodesAndParameterStreams)
{
    DataStream s;
    PutCompactSize(s, 300);
    PutVarInt<VarIntKind::Unsigned>(s, 123456u);
    s << std::string{"abc"};
    const Bytes content(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
    AutoFile f{TmpFileWith(content)};
    // The content has 3 + 3 + 4 = 10 bytes, more than the ring of 8, so the codes are read across
    // a wrap.
    BufferedFile bf{f, 8, 2};
    EXPECT_EQ(ReadCompactSize(bf), 300u);
    EXPECT_EQ((ReadVarInt<VarIntKind::Unsigned, uint32_t>(bf)), 123456u);
    std::string text;
    bf >> text;
    EXPECT_EQ(text, "abc");
}

TEST(BufferedFileDeathTest, AdvancingBackwardsIsAProgrammingError)
{
    AutoFile f{TmpFileWith(Iota(10))};
    BufferedFile bf{f, 8, 2};
    bf.AdvanceTo(5);
    // AdvanceTo only moves forward; going back is the task of RewindTo.
    EXPECT_DEATH(bf.AdvanceTo(4), "file_pos >= m_read_pos");
}

TEST(BufferedFileReaderTest, ServesFromTheBufferAndRefillsAfterDirectReads)
{
    AutoFile f{TmpFileWith(Iota(100))};
    BufferedFileReader r{f, 16};
    uint8_t ten[10];
    r >> std::span<uint8_t>{ten}; // direct from the file, then a 16-byte refill
    EXPECT_EQ(ten[9], 9);
    // 10 bytes read directly and 16 buffered, so the file is ahead of the reader.
    EXPECT_EQ(f.tell(), 26);
    uint8_t sixteen[16];
    r >> std::span<uint8_t>{sixteen}; // exactly the buffered bytes: no file access
    EXPECT_EQ(sixteen[0], 10);
    EXPECT_EQ(sixteen[15], 25);
    EXPECT_EQ(f.tell(), 26);
    uint8_t b;
    r >> b; // the buffer is empty: direct read, then refill
    EXPECT_EQ(b, 26);
    // 26 + 1 + 16 = 43.
    EXPECT_EQ(f.tell(), 43);
    // A request larger than the rest: the buffered bytes, then the file.
    uint8_t big[40];
    r >> std::span<uint8_t>{big};
    EXPECT_EQ(big[0], 27);
    EXPECT_EQ(big[39], 66);
    // 16 bytes, 27 to 42, come from the buffer and 24, 43 to 66, from the file; the refill of 16
    // then moves the file from 67 to 83.
    EXPECT_EQ(f.tell(), 83);
    uint8_t over[40];
    // The buffer holds 16 bytes and the file 17 more, so 40 cannot be served.
    ExpectFailure([&] { r >> std::span<uint8_t>{over}; }, "AutoFile::read: end of file");
}

TEST(BufferedFileReaderTest, ShortRefillNearTheEnd)
{
    AutoFile f{TmpFileWith(Iota(20)), TestKey()};
    // Stored bytes are plain here; the reader de-obfuscates by position.
    BufferedFileReader r{f, 16};
    uint8_t a[8];
    r >> std::span<uint8_t>{a};
    // A refill that comes back short is no error, since the request itself was met.
    EXPECT_EQ(f.tell(), 20); // refilled with the 12 remaining bytes
    uint8_t rest[12];
    r >> std::span<uint8_t>{rest};
    // These bytes start at file position 8, a multiple of the key length, so the key index is
    // simply i % 8.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(rest[i], (8 + i) ^ KEY_BYTES[i % 8]) << i;
    uint8_t b;
    ExpectFailure([&] { r >> b; }, "AutoFile::read: end of file");
}

TEST(BufferedFileReaderTest, HashVerifierReadsIntegerCodesThroughIt)
{
    DataStream s;
    PutVarInt<VarIntKind::Unsigned>(s, uint64_t{1} << 40);
    PutCompactSize(s, 70000);
    const Bytes content(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
    AutoFile f{TmpFileWith(content)};
    // A small buffer makes the codes cross several refills.
    BufferedFileReader r{f, 4};
    HashVerifier v{r};
    EXPECT_EQ((ReadVarInt<VarIntKind::Unsigned, uint64_t>(v)), uint64_t{1} << 40);
    EXPECT_EQ(ReadCompactSize(v), 70000u);
    HashWriter w;
    w.write(std::as_bytes(std::span{content}));
    // The verifier must have hashed exactly the bytes handed out, not those the reader fetched
    // ahead.
    EXPECT_EQ(v.GetHash(), w.GetHash());
}

TEST(BufferedFileWriterTest, OneFileWritePerFullBuffer)
{
    MemFile mem;
    AutoFile f{mem.Open(), TestKey()};
    const Bytes data = Iota(65537);
    {
        BufferedFileWriter w{f, 65536};
        // Exactly fills the buffer, which goes out at once and in one piece, not in the 4096-byte
        // pieces of an ordinary write with a key.
        w << std::span<const uint8_t>{data.data(), 65536};
        EXPECT_EQ(mem.writes, 1);
        EXPECT_EQ(mem.data.size(), 65536u);
        w << data[65536];
        EXPECT_EQ(mem.writes, 1); // one byte stays buffered
        PutCompactSize(w, 0x10000);
    }
    // The destructor writes what is left: one data byte and the five bytes of the CompactSize.
    EXPECT_EQ(mem.writes, 2);
    ASSERT_EQ(mem.data.size(), 65537u + 5);
    for (size_t i = 0; i < 65537; ++i) ASSERT_EQ(mem.data[i], data[i] ^ KEY_BYTES[i % 8]) << i;
    // Position 65537 has remainder 1, so the second key byte applies; the key continues across
    // separate buffers.
    EXPECT_EQ(mem.data[65537], 0xFE ^ KEY_BYTES[65537 % 8]);

    MemFile empty;
    AutoFile g{empty.Open()};
    { BufferedFileWriter w{g, 16}; }
    // An empty buffer causes no write call when the writer is destroyed.
    EXPECT_EQ(empty.writes, 0);
}

TEST(BufferedFileWriterTest, FailedWriteDropsTheBuffer)
{
    MemFile mem;
    AutoFile f{mem.Open(/*failing_writes=*/true), TestKey()};
    {
        BufferedFileWriter w{f, 8};
        mem.fail_writes = true;
        const Bytes data(8, 0xAB);
        // Eight bytes fill the buffer, so the write happens inside the operator and its failure
        // reaches the caller.
        ExpectFailure([&] { w << std::span<const uint8_t>{data}; }, "AutoFile::write_buffer: write failed");
        mem.fail_writes = false;
        // Destroying the writer must not write the (now twice-obfuscated,
        // that is plain) bytes again.
    }
    EXPECT_TRUE(mem.data.empty());

    {
        BufferedFileWriter w{f, 8};
        w << uint16_t{0x1111};
        mem.fail_writes = true;
        ExpectFailure([&] { w.Flush(); }, "AutoFile::write_buffer: write failed");
        mem.fail_writes = false;
        // Writes work again, but the failed flush has already dropped the two bytes, so there is
        // nothing left to send.
        w.Flush();
    }
    EXPECT_TRUE(mem.data.empty());
}

TEST(BufferedFileWriterTest, DestructorSwallowsAFailureWhileUnwinding)
{
    MemFile mem;
    AutoFile f{mem.Open(/*failing_writes=*/true)};
    try {
        BufferedFileWriter w{f, 64};
        // Four of 64 bytes stay buffered, which leaves the write to the destructor.
        w << uint32_t{7};
        mem.fail_writes = true;
        // The destructor's flush fails while this exception is in flight; throwing a second one
        // there would end the program.
        throw std::runtime_error("outer failure");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "outer failure");
    }
    EXPECT_TRUE(mem.data.empty());

    // Without an exception in flight the failed final flush is reported.
    mem.fail_writes = false;
    {
        // Holds data across the inner failure to show that the two writers on one file do not
        // affect each other's buffers.
        BufferedFileWriter outer{f, 64};
        outer << uint32_t{7};
        mem.fail_writes = true;
        ExpectFailure(
            [&] {
                BufferedFileWriter inner{f, 4};
                // Stays below the buffer size of 4, so the failing write happens in the
                // destructor, which has to be allowed to throw.
                inner << uint16_t{1};
            },
            "AutoFile::write_buffer: write failed");
        // Must be reset before outer goes out of scope, so that its own final flush succeeds.
        mem.fail_writes = false;
    }
    // Only the four bytes of outer arrive; the two bytes of inner were lost with its failed flush.
    EXPECT_EQ(mem.data, (Bytes{7, 0, 0, 0}));
}

} // namespace
