/*
 * Exercises the compact bit program that maps address prefixes to AS numbers, from the decoding of
 * single numbers up to whole map files. Programs are assembled bit by bit with a builder, passed
 * through the structure check and then interpreted for chosen addresses. Random prefix tables are
 * compiled and compared with a plain longest-prefix lookup, which serves as the reference. The
 * last tests cover the built-in map, the data hash, and loading from disk, where a map that cannot
 * be used comes back empty with a log line.
 */
#include <common/net/asmap.h>

#include <common/net/asmap_embedded.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/asmap_builder.h>
#include <test/fixtures/log_capture.h>
#include <util/random/random.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_asmap::Entry;
using test_asmap::Program;
using Bytes = std::vector<std::byte>;
using Addr = std::array<uint8_t, 16>;

// Returns a view into the argument and copies nothing. A temporary address may be passed only when
// the view is used within the same statement, as the calls below do.
std::span<const std::byte> AsBytes(const Addr& addr) { return std::as_bytes(std::span{addr}); }

// Builds the IPv4-mapped IPv6 form, ten zero bytes and two ff bytes before the four given ones. An
// IPv4 prefix therefore counts 96 bits more: a /8 becomes 104.
Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

Addr V6(uint8_t first, uint8_t second = 0)
{
    Addr addr{};
    addr[0] = first;
    addr[1] = second;
    return addr;
}

// Bits are given in reading order, and the last byte is filled up with zeros.
Bytes FromBits(const std::vector<bool>& bits) { return Program{}.Raw(bits).Bytes(); }

TEST(AsmapBits, DecodingValues)
{
    // The list holds the width in bits of each class. Before each class but the last, a
    // continuation bit says whether to move on, and moving on adds the size of the class left
    // behind. With widths 1 and 2 and a minimum of 0, the first class holds 0 and 1 and the second
    // holds 2 to 5.
    const std::array<uint8_t, 2> classes{1, 2};
    // Bits 0, 1 (then zero padding): class 0 with bit 1.
    Bytes bytes = FromBits({false, true});
    uint64_t pos = 0;
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 0, classes), 1u);
    EXPECT_EQ(pos, 2u);
    // Bits 1, 0, 1: continuation adds 2^1, then the last class reads 0, 1.
    bytes = FromBits({true, false, true});
    pos = 0;
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 0, classes), 3u);
    EXPECT_EQ(pos, 3u);
    // Reading continues where the last number ended.
    bytes = FromBits({false, true, false, false, true, true, true});
    pos = 0;
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 0, classes), 1u);
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 0, classes), 0u);
    // The minimum is added to the result: 7, plus 2 for the skipped first class, plus 3 from the
    // value bits 1, 1, gives 12.
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 7, classes), 7u + 2 + 3);
    EXPECT_EQ(pos, 7u);
    // One padding bit is left: the continuation bit, then no value bits.
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 0, classes), INVALID_ASMAP_VALUE);
    EXPECT_EQ(pos, 8u);
    // One class reads no continuation bit.
    const std::array<uint8_t, 1> single{3};
    bytes = FromBits({true, false, true});
    pos = 0;
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 10, single), 15u);
    EXPECT_EQ(pos, 3u);
    // An empty class list reads nothing.
    pos = 0;
    EXPECT_EQ(DecodeAsmapBits(pos, bytes, 10, {}), INVALID_ASMAP_VALUE);
    EXPECT_EQ(pos, 0u);
}

TEST(AsmapBits, StreamEndsInsideANumber)
{
    // Eight continuation bits of ones, then the stream ends.
    const std::array<uint8_t, 10> widths{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const Bytes ones{std::byte{0xff}};
    uint64_t pos = 0;
    EXPECT_EQ(DecodeAsmapBits(pos, ones, 0, widths), INVALID_ASMAP_VALUE);
    EXPECT_EQ(pos, 8u);
    // A class of 12 bits in a one-byte stream.
    const std::array<uint8_t, 1> wide{12};
    pos = 0;
    EXPECT_EQ(DecodeAsmapBits(pos, ones, 0, wide), INVALID_ASMAP_VALUE);
    // The position has moved to the end of the stream even though the number was not completed, so
    // after a failure it does not mark where that number began.
    EXPECT_EQ(pos, 8u);
}

TEST(Asmap, SingleReturn)
{
    const Bytes map = Program{}.Return(12345).Bytes();
    ASSERT_TRUE(CheckStandardAsmap(map));
    // A lone return tests no address bits, so IPv4 and IPv6 addresses alike get its number.
    for (const Addr& addr : {V4(1, 2, 3, 4), V6(0x20, 0x01), V6(0xff, 0xff)}) {
        EXPECT_EQ(InterpretAsmap(map, AsBytes(addr)), 12345u);
    }
    // The largest ASN the code holds.
    const uint32_t largest = 1 + (((1u << 15) + (1u << 16) + (1u << 17) + (1u << 18) + (1u << 19) +
                                   (1u << 20) + (1u << 21) + (1u << 22) + (1u << 23) + (1u << 24)) -
                                  1);
    // The classes are 15 to 24 bits wide and start at 1, so the sum comes to 2^25 - 2^15 =
    // 33521664.
    const Bytes big = Program{}.Return(largest).Bytes();
    ASSERT_TRUE(CheckStandardAsmap(big));
    EXPECT_EQ(InterpretAsmap(big, AsBytes(V6(1))), largest);
}

TEST(Asmap, PaddingMustBeShortAndZero)
{
    Program program;
    program.Return(1);
    // One bit for the instruction, one continuation bit and 15 value bits. The 17 bits fill two
    // bytes and one bit of a third, which leaves 7 bits of padding.
    ASSERT_EQ(program.BitCount(), 17u);
    Bytes map = program.Bytes();
    EXPECT_TRUE(CheckStandardAsmap(map));
    // A one in the padding.
    Bytes dirty = map;
    // Bits are taken from the low end of a byte, so 0x80 is the last of the seven padding bits and
    // not part of the program.
    dirty.back() |= std::byte{0x80};
    EXPECT_FALSE(CheckStandardAsmap(dirty));
    // A whole extra byte of zeros.
    Bytes extended = map;
    // Padding is now 15 bits. It is all zero, but a full byte more than is needed to finish the
    // last one.
    extended.push_back(std::byte{0});
    EXPECT_FALSE(CheckStandardAsmap(extended));
}

TEST(Asmap, InstructionOrderRules)
{
    // A default is used only when a later match fails. Followed directly by a return, or by
    // another default as in the next line, it could never take effect, so such programs are
    // refused.
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Default(7).Return(5).Bytes()));
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Default(7).Default(8).Match({true}).Return(5).Bytes()));
    EXPECT_FALSE(CheckStandardAsmap(Bytes{}));
    // Within a run of matches only one may test fewer than 8 bits.
    EXPECT_TRUE(CheckStandardAsmap(
        Program{}.Match({true, true}).Match(std::vector<bool>(8, true)).Return(1).Bytes()));
    // Two one-bit matches in a row could be written as a single two-bit match, so the check
    // insists on the compact form.
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Match({true}).Match({false}).Return(1).Bytes()));
    // A program that never returns.
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Default(3).Bytes()));
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Match(std::vector<bool>(8, true)).Bytes()));
}

TEST(Asmap, JumpTargets)
{
    const Program zero = Program{}.Return(10);
    const Program one = Program{}.Return(20);
    // A jump reads one address bit. On 0 execution goes on with the next instruction, on 1 it
    // skips the given number of bits, counted from the end of the jump. Skipping the 17 bits of
    // the first return lands exactly on the second.
    const Bytes good = Program{}.Jump(zero.BitCount()).Append(zero).Append(one).Bytes();
    ASSERT_TRUE(CheckStandardAsmap(good));
    EXPECT_EQ(InterpretAsmap(good, AsBytes(V6(0x00))), 10u);
    EXPECT_EQ(InterpretAsmap(good, AsBytes(V6(0x80))), 20u);

    // Past the end of the stream; into the middle of the second return (the
    // end of the first branch is then not the target); into the middle of
    // the first branch.
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Jump(1000).Append(zero).Append(one).Bytes()));
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Jump(zero.BitCount() + 3).Append(zero).Append(one).Bytes()));
    const Program longer = Program{}.Match(std::vector<bool>(8, false)).Return(10);
    // Makes sure that an offset of 17, used below, really falls inside the longer branch and not
    // at its end.
    ASSERT_GT(longer.BitCount(), 17u);
    EXPECT_TRUE(CheckStandardAsmap(Program{}.Jump(longer.BitCount()).Append(longer).Append(one).Bytes()));
    EXPECT_FALSE(CheckStandardAsmap(Program{}.Jump(17).Append(longer).Append(one).Bytes()));
    // More jumps than the address has bits.
    EXPECT_FALSE(CheckAsmapStructure(Program{}.Match(std::vector<bool>(8, true)).Return(1).Bytes(), 7));
    EXPECT_TRUE(CheckAsmapStructure(Program{}.Match(std::vector<bool>(8, true)).Return(1).Bytes(), 8));
    // With no address bits even the single jump has nothing to test.
    EXPECT_FALSE(CheckAsmapStructure(good, 0));
}

TEST(Asmap, DefaultAndMatch)
{
    // Default 7, then addresses whose first bit is 1 map to 5.
    const Bytes map = Program{}.Default(7).Match({true}).Return(5).Bytes();
    ASSERT_TRUE(CheckStandardAsmap(map));
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V6(0x80))), 5u);
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V6(0xff))), 5u);
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V6(0x7f))), 7u);
    // The lookup sees the mapped form, whose first byte is 0. The leading 1 bit of 200 sits at bit
    // 96 and does not matter here, so the default applies.
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V4(200, 1, 1, 1))), 7u);
    // Without a default a failed match is unmapped.
    const Bytes plain = Program{}.Match({true, false}).Return(5).Bytes();
    // 0xbf begins with the bits 1, 0 and matches. 0xc0 begins with 1, 1 and gives 0, the result
    // for an address without a mapping.
    EXPECT_EQ(InterpretAsmap(plain, AsBytes(V6(0xbf))), 5u);
    EXPECT_EQ(InterpretAsmap(plain, AsBytes(V6(0xc0))), 0u);
}

/** Random prefix tables, compiled independently, looked up against the table. */
TEST(Asmap, LookupsFollowTheTable)
{
    // The fixed seed repeats the same tables and probes in each run, so the round number in a
    // failure message is enough to reproduce it.
    FastRandomContext rng{/*deterministic=*/true};
    for (int round = 0; round < 30; ++round) {
        std::vector<Entry> table;
        const int rows = 1 + static_cast<int>(rng.UniformBelow(40));
        for (int i = 0; i < rows; ++i) {
            Entry e{};
            // Half IPv4-mapped rows, half IPv6 rows.
            const bool v4 = (rng.NextBits(1) == 1);
            // Starting from the mapped form keeps the first 12 bytes of an IPv4 row fixed, and the
            // loop then fills only the last four.
            e.addr = v4 ? V4(0, 0, 0, 0) : Addr{};
            for (size_t b = v4 ? 12 : 0; b < 16; ++b)
                e.addr[b] = static_cast<uint8_t>(rng.NextBits(8));
            // IPv4 rows get lengths from 96 to 128, so the mapped prefix is always covered in
            // full. IPv6 rows get 1 to 128, never 0.
            e.prefix_len = v4 ? 96 + static_cast<int>(rng.UniformBelow(33))
                              : 1 + static_cast<int>(rng.UniformBelow(128));
            // The range of AS numbers doubles from round to round. In round 0 it is just 1, so all
            // rows agree and can merge, and in round 24 it reaches 2^24, still below the largest
            // number the code holds. Rounds 25 to 29 begin again with small ranges.
            e.asn = 1 + static_cast<uint32_t>(rng.UniformBelow(1u << (round % 25)));
            table.push_back(e);
        }
        const Bytes map = test_asmap::Compile(table);
        ASSERT_TRUE(CheckStandardAsmap(map)) << "round " << round;
        for (int probe = 0; probe < 200; ++probe) {
            // Probe near the rows (where prefixes differ) and at random.
            Addr addr = table[rng.UniformBelow(table.size())].addr;
            // Zero to three bit flips. With none, the probe is the address of a row itself, and
            // with a few it tends to fall just outside a prefix or into a neighbouring one.
            const size_t flips = rng.UniformBelow(4);
            for (size_t f = 0; f < flips; ++f)
                addr[rng.UniformBelow(16)] ^= static_cast<uint8_t>(1u << rng.UniformBelow(8));
            EXPECT_EQ(InterpretAsmap(map, AsBytes(addr)), test_asmap::LongestPrefixAsn(table, addr))
                << "round " << round;
        }
        // Every truncation and an extension fails the check.
        for (size_t len = 0; len < map.size(); ++len) {
            // The empty map, length 0, is among the prefixes tried.
            EXPECT_FALSE(CheckStandardAsmap(std::span{map}.first(len)))
                << "round " << round << " len " << len;
        }
        Bytes extended = map;
        extended.push_back(std::byte{0});
        EXPECT_FALSE(CheckStandardAsmap(extended));
    }
}

TEST(Asmap, EmbeddedMap)
{
    const std::span<const std::byte> map = EmbeddedAsmap();
    ASSERT_TRUE(CheckStandardAsmap(map));
    Addr fc{};
    fc[0] = 0xfc;
    // The lengths 104, 108 and 112 are the IPv4 prefixes /8, /12 and /16 after the 96 mapped bits.
    // The numbers lie in the range reserved for private use.
    const std::vector<Entry> table{{V4(10, 0, 0, 0), 104, 64512},
                                   {V4(172, 16, 0, 0), 108, 64513},
                                   {V4(192, 168, 0, 0), 112, 64514},
                                   {fc, 7, 64515}};
    const Bytes compiled = test_asmap::Compile(table);
    // The four-iterator form also compares the lengths. The embedded bytes and this table must be
    // changed together, as the match is byte for byte.
    EXPECT_TRUE(std::equal(map.begin(), map.end(), compiled.begin(), compiled.end()));
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V4(10, 9, 8, 7))), 64512u);
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V4(172, 31, 0, 1))), 64513u);
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V4(172, 32, 0, 1))), 0u);
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V4(192, 168, 200, 1))), 64514u);
    // A prefix of 7 bits leaves the lowest bit of the first byte open, so it covers both 0xfc and
    // 0xfd.
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V6(0xfd, 0x12))), 64515u);
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V4(8, 8, 8, 8))), 0u);
    EXPECT_EQ(InterpretAsmap(map, AsBytes(V6(0x20, 0x01))), 0u);
}

TEST(Asmap, DataHash)
{
    // Empty data gives the zero value and not the SHA-256 of an empty string, so it can serve as a
    // mark for having no map.
    EXPECT_EQ(AsmapDataHash({}), uint256{});
    // SHA-256 of the bytes, once.
    const std::string abc = "abc";
    // The digest is printed with its bytes reversed: the usual SHA-256 of "abc" begins with
    // ba7816bf, which is found here at the end.
    EXPECT_EQ(AsmapDataHash(std::as_bytes(std::span{abc})).ToReversedHex(),
              "ad1500f261ff10b49c7a1796a36103b02322ae5dde404141eacf018fbf1678ba");
}

TEST(Asmap, FilesLoadAndAreChecked)
{
    const TempLogDir dir;
    const Bytes good = Program{}.Default(3).Match({true}).Return(9).Bytes();
    // The stream is closed when the lambda returns, so the bytes have reached the file before the
    // returned path is opened for reading.
    const auto write = [&](const std::string& name, std::span<const std::byte> bytes) {
        std::ofstream out{dir.Path() / name, std::ios::binary};
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir.Path() / name;
    };
    LogCapture capture;
    const auto good_path = write("good.map", good);
    EXPECT_EQ(DecodeAsmap(good_path), good);
    // The full list is compared, so a good file must log this one line and no warning.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"Opened asmap file " + good_path.string() + " (" +
                                                        std::to_string(good.size()) + " bytes) from disk\n"});

    capture.Clear();
    const auto empty_path = write("empty.map", {});
    EXPECT_TRUE(DecodeAsmap(empty_path).empty());
    // An empty file opens and reads without trouble and is turned down only by the check, which
    // warns once about the data and once about the file, in this order.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{
                  "Opened asmap file " + empty_path.string() + " (0 bytes) from disk\n",
                  "[warning] Sanity check of asmap data failed\n",
                  "[warning] Sanity check of asmap file " + empty_path.string() + " failed\n",
              }));

    Bytes truncated = good;
    truncated.pop_back();
    EXPECT_TRUE(DecodeAsmap(write("short.map", truncated)).empty());

    capture.Clear();
    EXPECT_TRUE(DecodeAsmap(dir.Path() / "missing.map").empty());
    // Loading stops when the file cannot be opened, so no sanity check warning follows.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"[warning] Failed to open asmap file from disk\n"});
}

TEST(Asmap, FilesThatOpenButCannotBeReadGiveNoMap)
{
    // A directory is refused unread, being no file; the process's own memory
    // reports no end at all, so nothing is read and the empty map fails the
    // check.
    const TempLogDir dir;
    const std::filesystem::path directory{dir.Path() / "directory.map"};
    std::filesystem::create_directories(directory / "inside");
    const std::filesystem::path failing{dir.Path() / "failing.map"};
    // Needs a Linux /proc file system. The link gives the special file an ordinary map name inside
    // the temporary directory.
    std::filesystem::create_symlink("/proc/self/mem", failing);
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {directory,
         "[warning] Failed to read asmap file " + directory.string() + ": it is a directory, not a file"},
        {failing, "[warning] Sanity check of asmap file " + failing.string() + " failed"},
    };
    for (const auto& [path, line] : cases) {
        // A new capture for each case, so a line logged for the first path cannot satisfy the
        // check for the second.
        LogCapture capture;
        EXPECT_TRUE(DecodeAsmap(path).empty()) << path;
        // Searches for part of a line, as the failing file logs other lines too and the exact list
        // is not the point here.
        EXPECT_TRUE(HasLineContaining(capture.Lines(), line)) << path;
    }
}

} // namespace
