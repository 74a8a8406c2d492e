/*
 * Pins the byte format of the serialization layer: integers, CompactSize and VarInt codes,
 * strings, containers, records and formatters. Most tests write a value to a DataStream, compare
 * its hex text with a literal and read the bytes back, while ExpectFailure checks the text of
 * refused input. A counting allocator shows that a claimed length makes a read allocate only one
 * batch ahead of the data. The parameter tests wrap values in small parameter types and check that
 * a lookup by type through nested wrappers finds the innermost match.
 */
#include <crypto/bytes/hex_base.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Shows only the unread bytes and consumes nothing, so a test can compare the text and then read
// the same stream.
std::string Hex(const DataStream& s)
{
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

template<typename T>
std::string HexOf(const T& v)
{
    DataStream s;
    s << v;
    return Hex(s);
}

// Expects `f` to throw std::ios_base::failure whose text is exactly `msg`.
template<typename F>
void ExpectFailure(F&& f, const std::string& msg)
{
    // An exception of another type is not caught here and fails the test through the framework.
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << msg << "\"";
    } catch (const std::ios_base::failure& e) {
        // The library appends an error-code suffix to the text; the message
        // given to the constructor is its start.
        EXPECT_EQ(std::string(e.what()).substr(0, msg.size()), msg);
        // The prefix test alone would accept a longer message that merely begins with msg; what
        // follows must be nothing or the colon of the library's suffix.
        EXPECT_TRUE(std::string(e.what()) == msg || std::string(e.what()).substr(msg.size(), 1) == ":")
            << e.what();
    }
}

TEST(SerializeTest, IntegersAreLittleEndianTwosComplement)
{
    EXPECT_EQ(HexOf(uint8_t{0xAB}), "ab");
    EXPECT_EQ(HexOf(int8_t{-1}), "ff");
    EXPECT_EQ(HexOf(uint16_t{0x1234}), "3412");
    // -2 is 0xFFFE in 16 bits, written low byte first as fe ff.
    EXPECT_EQ(HexOf(int16_t{-2}), "feff");
    EXPECT_EQ(HexOf(uint32_t{0x01020304}), "04030201");
    EXPECT_EQ(HexOf(int32_t{-2}), "feffffff");
    EXPECT_EQ(HexOf(uint64_t{0x0102030405060708}), "0807060504030201");
    EXPECT_EQ(HexOf(int64_t{std::numeric_limits<int64_t>::min()}), "0000000000000080");

    DataStream s;
    s << int16_t{-2} << uint32_t{0xDEADBEEF} << int64_t{-5};
    int16_t a;
    uint32_t b;
    int64_t c;
    // Nothing in the stream marks types or widths, so the reads must repeat the written types in
    // the same order.
    s >> a >> b >> c;
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 0xDEADBEEF);
    EXPECT_EQ(c, -5);
    EXPECT_TRUE(s.empty());
}

// One value and its only accepted CompactSize encoding, as hex text.
struct CompactSizeCase {
    uint64_t value;
    const char* hex;
};

class CompactSizeWrite : public testing::TestWithParam<CompactSizeCase>
{
};

TEST_P(CompactSizeWrite, EncodesAndReadsBack)
{
    const auto& c = GetParam();
    DataStream s;
    PutCompactSize(s, c.value);
    EXPECT_EQ(Hex(s), c.hex);
    // The length must be compared before the read below, which empties the stream.
    EXPECT_EQ(CompactSizeLength(c.value), s.size());
    // The range check is off because the table goes up to the 64-bit maximum, far above the
    // 0x02000000 that a checked read accepts.
    EXPECT_EQ(ReadCompactSize(s, false), c.value);
    EXPECT_TRUE(s.empty());
}

// The rows sit on both sides of each change of form: up to 252 one byte, from 253 fd and two
// bytes, from 65536 fe and four, from 0x100000000 ff and eight.
INSTANTIATE_TEST_SUITE_P(Table, CompactSizeWrite,
                         testing::Values(CompactSizeCase{0, "00"}, CompactSizeCase{252, "fc"},
                                         CompactSizeCase{253, "fdfd00"}, CompactSizeCase{65535, "fdffff"},
                                         CompactSizeCase{65536, "fe00000100"},
                                         CompactSizeCase{0xFFFFFFFF, "feffffffff"},
                                         CompactSizeCase{0x100000000, "ff0000000001000000"},
                                         CompactSizeCase{std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"}));

// Raw input with the outcome expected for it, which is either a value or an error text.
struct CompactSizeReadCase {
    Bytes bytes;
    bool range_check;
    uint64_t value;    // when error is empty
    const char* error; // empty: success
};

class CompactSizeRead : public testing::TestWithParam<CompactSizeReadCase>
{
};

TEST_P(CompactSizeRead, AcceptsOnlyCanonicalAndInRange)
{
    const auto& c = GetParam();
    DataStream s{c.bytes};
    // Compares the text, not the pointer; value is looked at only for rows that should succeed.
    if (std::string(c.error).empty()) {
        EXPECT_EQ(ReadCompactSize(s, c.range_check), c.value);
    } else {
        ExpectFailure([&] { ReadCompactSize(s, c.range_check); }, c.error);
    }
}

// The first three rows store 252, 65535 and 0xFFFFFFFF in a form one step longer than needed.
// 0x02000000 is the largest value that passes the range check, and 0x02000001 passes only with the
// check off. The last row announces two bytes and holds one, so the stream's own error appears.
INSTANTIATE_TEST_SUITE_P(
    Table, CompactSizeRead,
    testing::Values(
        CompactSizeReadCase{{0xFD, 0xFC, 0x00}, true, 0, "non-canonical ReadCompactSize()"},
        CompactSizeReadCase{{0xFE, 0xFF, 0xFF, 0x00, 0x00}, true, 0, "non-canonical ReadCompactSize()"},
        CompactSizeReadCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false, 0, "non-canonical ReadCompactSize()"},
        CompactSizeReadCase{{0xFE, 0x00, 0x00, 0x00, 0x02}, true, 0x02000000, ""},
        CompactSizeReadCase{{0xFE, 0x01, 0x00, 0x00, 0x02}, true, 0, "ReadCompactSize(): size too large"},
        CompactSizeReadCase{{0xFE, 0x01, 0x00, 0x00, 0x02}, false, 0x02000001, ""},
        // The canonical test comes first: an over-long form of a large value
        // is non-canonical, not too large.
        CompactSizeReadCase{{0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0}, true, 0, "non-canonical ReadCompactSize()"},
        CompactSizeReadCase{{0xFF, 0, 0, 0, 0, 1, 0, 0, 0}, true, 0, "ReadCompactSize(): size too large"},
        CompactSizeReadCase{{0xFD, 0xFD}, true, 0, "DataStream::read(): end of data"}));

// One value and its VarInt bytes, which must not depend on the integer type used to write it.
struct VarIntCase {
    uint64_t value;
    const char* hex;
};

class VarIntWrite : public testing::TestWithParam<VarIntCase>
{
};

TEST_P(VarIntWrite, EncodesAndReadsBack)
{
    const auto& c = GetParam();
    DataStream s64;
    PutVarInt<VarIntKind::Unsigned>(s64, c.value);
    EXPECT_EQ(Hex(s64), c.hex);
    EXPECT_EQ((ReadVarInt<VarIntKind::Unsigned, uint64_t>(s64)), c.value);
    // The same number written from a 32-bit type must give the same bytes, as far as it fits.
    if (c.value <= 0xFFFFFFFF) {
        DataStream s32;
        PutVarInt<VarIntKind::Unsigned>(s32, static_cast<uint32_t>(c.value));
        EXPECT_EQ(Hex(s32), c.hex);
        EXPECT_EQ((ReadVarInt<VarIntKind::Unsigned, uint32_t>(s32)), c.value);
    }
    // The signed kind covers only non-negative values, so this part stops at the largest int.
    if (c.value <= 0x7FFFFFFF) {
        DataStream si;
        PutVarInt<VarIntKind::NonNegativeSigned>(si, static_cast<int>(c.value));
        EXPECT_EQ(Hex(si), c.hex);
        EXPECT_EQ((ReadVarInt<VarIntKind::NonNegativeSigned, int>(si)), static_cast<int>(c.value));
    }
}

// Seven bits per byte, highest group first, with the top bit set on each byte but the last. Every
// continuation adds one, so no value has two forms: 8000 is (0 + 1) * 128 + 0 = 128, 807f is 128 +
// 127 = 255, and 808000 is ((0 + 1) * 128 + 0 + 1) * 128 = 16512.
INSTANTIATE_TEST_SUITE_P(Table, VarIntWrite,
                         testing::Values(VarIntCase{0, "00"}, VarIntCase{127, "7f"}, VarIntCase{128, "8000"},
                                         VarIntCase{255, "807f"}, VarIntCase{256, "8100"},
                                         VarIntCase{16383, "fe7f"}, VarIntCase{16384, "ff00"},
                                         VarIntCase{16511, "ff7f"}, VarIntCase{16512, "808000"},
                                         VarIntCase{0x7FFFFFFF, "86fefefe7f"},
                                         VarIntCase{0xFFFFFFFF, "8efefefe7f"},
                                         VarIntCase{std::numeric_limits<uint64_t>::max(), "80fefefefefefefefe7f"}));

TEST(SerializeTest, VarIntRejectsValuesBeyondTheType)
{
    const std::string too_large = "ReadVarInt(): size too large";
    // 8efefefe7f is the largest 32-bit value. The first input is that value plus one, where the
    // carry turns fe 7f into ff 00; the second has a leading group one higher, which adds 2^28.
    for (const Bytes& b : {Bytes{0x8E, 0xFE, 0xFE, 0xFF, 0x00}, Bytes{0x8F, 0xFE, 0xFE, 0xFE, 0x7F}}) {
        DataStream s{b};
        ExpectFailure([&] { ReadVarInt<VarIntKind::Unsigned, uint32_t>(s); }, too_large);
    }
    {
        // The largest int is 86fefefe7f, so a leading 87 gives 0x8FFFFFFF, which would still fit
        // an unsigned 32-bit type but not an int.
        DataStream s{Bytes{0x87, 0xFE, 0xFE, 0xFE, 0x7F}};
        ExpectFailure([&] { ReadVarInt<VarIntKind::NonNegativeSigned, int>(s); }, too_large);
    }
    {
        // One past the largest 64-bit value.
        DataStream s{Bytes{0x80, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0x00}};
        ExpectFailure([&] { ReadVarInt<VarIntKind::Unsigned, uint64_t>(s); }, too_large);
    }
    {
        // Continuation bits to the end: the stream's own failure.
        DataStream s{Bytes{0x80, 0x80, 0x80}};
        ExpectFailure([&] { ReadVarInt<VarIntKind::Unsigned, uint64_t>(s); }, "DataStream::read(): end of data");
    }
}

TEST(SerializeTest, StringsAndByteVectorsCarryTheirLength)
{
    EXPECT_EQ(HexOf(std::string{}), "00");
    EXPECT_EQ(HexOf(std::string{"abc"}), "03616263");
    EXPECT_EQ(HexOf(Bytes{1, 2}), "020102");
    // The size of an array or a span is known to the reader, so no count is written, unlike the
    // vector above.
    EXPECT_EQ(HexOf(std::array<uint8_t, 3>{1, 2, 3}), "010203");
    const uint8_t raw[2] = {9, 8};
    EXPECT_EQ(HexOf(raw), "0908");
    EXPECT_EQ(HexOf(std::span<const uint8_t>{raw}), "0908");

    DataStream s;
    const std::string long_text(300, 'x');
    s << std::string{"abc"} << long_text << Bytes{} << Bytes{7, 8, 9};
    std::string a, b;
    // c starts with an element so that reading an empty vector has to clear it.
    Bytes c{1}, d;
    s >> a >> b >> c >> d;
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(b, long_text);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(d, (Bytes{7, 8, 9}));
    EXPECT_TRUE(s.empty());

    uint8_t into[2];
    DataStream t{Bytes{5, 6}};
    // The span is a temporary, but the bytes it points to are filled; its length decides how many
    // bytes are read.
    t >> std::span<uint8_t>{into};
    EXPECT_EQ(into[0], 5);
    EXPECT_EQ(into[1], 6);
}

// An allocator that records the largest single allocation.
struct AllocationStats {
    // Size in bytes of the biggest single request.
    size_t largest{0};
    // Sum of all requests in bytes; deallocation does not lower it, so it equals largest only if
    // there was one allocation.
    size_t total{0};
};
// Shared by every CountingAllocator whatever its element type, so a test must reset it before
// measuring.
AllocationStats g_alloc;

// Passes requests on to std::allocator and records their size in g_alloc. It holds no state, so
// any instance can free what another allocated, which is why all compare equal.
template<typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    // Containers may rebind the allocator to another element type, which needs this conversion.
    template<typename U>
    CountingAllocator(const CountingAllocator<U>&)
    {
    }
    T* allocate(size_t n)
    {
        g_alloc.largest = std::max(g_alloc.largest, n * sizeof(T));
        g_alloc.total += n * sizeof(T);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
    template<typename U>
    bool operator==(const CountingAllocator<U>&) const
    {
        return true;
    }
};

TEST(SerializeTest, ClaimedByteLengthAllocatesOneBatchAhead)
{
    // 0x02000000 claimed, 10 bytes present.
    Bytes input{0xFE, 0x00, 0x00, 0x00, 0x02};
    input.resize(input.size() + 10, 0x55);

    // Must come before the container under test is created, or allocations from elsewhere would
    // count.
    g_alloc = {};
    {
        DataStream s{input};
        std::vector<uint8_t, CountingAllocator<uint8_t>> v;
        ExpectFailure([&] { s >> v; }, "DataStream::read(): end of data");
        // The vector is extended by one batch and then read into, so it keeps that size although
        // only 10 bytes were present.
        EXPECT_EQ(v.size(), MAX_VECTOR_BATCH_BYTES);
    }
    EXPECT_EQ(g_alloc.largest, MAX_VECTOR_BATCH_BYTES);
    // The total equals the largest request, so exactly one allocation took place.
    EXPECT_EQ(g_alloc.total, MAX_VECTOR_BATCH_BYTES);

    g_alloc = {};
    {
        DataStream s{input};
        // The same claimed length read into a string, which has its own growth policy.
        std::basic_string<char, std::char_traits<char>, CountingAllocator<char>> str;
        ExpectFailure([&] { s >> str; }, "DataStream::read(): end of data");
    }
    // The string keeps one byte for its terminator.
    EXPECT_LE(g_alloc.largest, MAX_VECTOR_BATCH_BYTES + 1);
    EXPECT_GE(g_alloc.largest, MAX_VECTOR_BATCH_BYTES);
}

TEST(SerializeTest, LongByteFormsReadBackAcrossBatches)
{
    // Two full batches and a rest of 123 bytes, so the read loop runs three times.
    Bytes big(2 * MAX_VECTOR_BATCH_BYTES + 123);
    // The pattern repeats every 256 bytes; a batch put at a wrong offset would normally break it.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const std::string text(big.begin(), big.end());
    DataStream s;
    s << big << text;
    Bytes back;
    std::string text_back;
    s >> back >> text_back;
    EXPECT_EQ(back, big);
    EXPECT_EQ(text_back, text);
}

TEST(SerializeTest, ElementVectorReservesOneBatchAhead)
{
    // 1,000,000 elements of 32 bytes claimed, 40 bytes present.
    Bytes input{0xFE, 0x40, 0x42, 0x0F, 0x00};
    input.resize(input.size() + 40, 0x11);
    DataStream s{input};
    std::vector<std::array<uint8_t, 32>> v;
    ExpectFailure([&] { s >> v; }, "DataStream::read(): end of data");
    // One batch divided by the element size: 5,000,000 / 32 = 156,250 elements, not the 1,000,000
    // claimed.
    EXPECT_EQ(v.capacity(), 156250u);
    // 40 bytes hold one whole element and 8 bytes of another. The second was appended before its
    // read failed, so it counts.
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0][31], 0x11);
}

TEST(SerializeTest, ElementVectorsRoundTripAcrossBatches)
{
    // 625,000 eight-byte elements make a batch; use more than one.
    std::vector<uint64_t> v(700'000);
    // The product wraps modulo 2^64 and varies all eight bytes of the elements.
    for (size_t i = 0; i < v.size(); ++i) v[i] = i * 0x9E3779B97F4A7C15ULL;
    DataStream s;
    s << v;
    // 700,000 is above 65535, so the count takes five bytes.
    EXPECT_EQ(s.size(), 5 + 8 * v.size());
    // The old elements must be replaced, not kept in front of the new ones.
    std::vector<uint64_t> back{1, 2, 3};
    s >> back;
    EXPECT_EQ(back, v);
}

TEST(SerializeTest, SetsAndMapsKeepTheFirstOfRepeatedElements)
{
    // Count 3, elements 1, 2, 1 (as 16-bit values), then a trailing byte.
    DataStream s{Bytes{0x03, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0xAA}};
    // The 9 must disappear: reading replaces the content of the set.
    std::set<uint16_t> set{9};
    s >> set;
    EXPECT_EQ(set, (std::set<uint16_t>{1, 2}));
    // The repeated element is dropped but its bytes are still consumed, so only the trailing byte
    // is left.
    ASSERT_EQ(s.size(), 1u);

    // Two entries, both with key 5, first with 'a' and then with 'b'.
    DataStream m{Bytes{0x02, 0x05, 0x61, 0x05, 0x62}};
    std::map<uint8_t, char> map;
    m >> map;
    EXPECT_EQ(map, (std::map<uint8_t, char>{{5, 'a'}}));
    EXPECT_TRUE(m.empty());

    // Elements are written in the order of the container, which is sorted, not in the order of
    // insertion.
    EXPECT_EQ(HexOf(std::set<uint8_t>{3, 1, 2}), "03010203");
    EXPECT_EQ(HexOf(std::map<uint8_t, std::string>{{2, "b"}, {1, "a"}}), "02010161020162");
}

TEST(SerializeTest, NestedContainersRoundTrip)
{
    // Covers an empty key, an empty inner vector, an empty string and a string of 260 characters,
    // whose length needs three bytes.
    const std::map<std::string, std::vector<std::pair<uint32_t, std::string>>> value{
        {"one", {{1, "x"}, {2, ""}}}, {"two", {}}, {"", {{0xFFFFFFFF, std::string(260, 'z')}}}};
    DataStream s;
    s << value;
    EXPECT_EQ(s.size(), GetSerializeSize(value));
    // value is const, so decltype alone would give a target that cannot be read into.
    std::remove_const_t<decltype(value)> back;
    s >> back;
    EXPECT_EQ(back, value);
    EXPECT_TRUE(s.empty());
}

TEST(SerializeTest, CompactSizeFormatterChecksTheTargetType)
{
    {
        DataStream s;
        // 65536 is a valid CompactSize, but one more than a uint16_t can hold.
        PutCompactSize(s, 65536);
        uint16_t v;
        ExpectFailure([&] { s >> AsCompactSize(v); }, "CompactSize exceeds limit of type");
    }
    {
        DataStream s;
        PutCompactSize(s, 65535);
        uint16_t v;
        s >> AsCompactSize(v);
        EXPECT_EQ(v, 65535);
    }
    {
        DataStream s{Bytes{0xFE, 0x01, 0x00, 0x00, 0x02}};
        uint32_t v;
        // The template argument switches the range check: the same bytes pass here and are refused
        // with true below.
        s >> AsCompactSize<false>(v);
        EXPECT_EQ(v, 0x02000001u);
    }
    {
        DataStream s{Bytes{0xFE, 0x01, 0x00, 0x00, 0x02}};
        uint32_t v;
        ExpectFailure([&] { s >> AsCompactSize<true>(v); }, "ReadCompactSize(): size too large");
    }
    // A const value can be wrapped for writing. 300 is 0x012c, hence fd and 2c 01.
    const uint64_t big = 300;
    EXPECT_EQ(HexOf(AsCompactSize(big)), "fd2c01");
}

// A record with plain, formatted and derived members, described once for reading and writing.
struct Record {
    uint32_t a{0};
    int height{0};
    std::vector<uint64_t> codes;
    std::string name;
    uint8_t derived{0}; // not stored; recomputed on read

    // One body serves both directions, with obj standing for the record being written or read, so
    // the order of the fields here is the order of the bytes.
    SERIALIZE_FIELDS(Record, obj)
    {
        // The height is a VarInt; the codes are a count followed by one VarInt each, instead of
        // eight bytes per element.
        SER_FIELDS(obj.a, AsVarInt<VarIntKind::NonNegativeSigned>(obj.height),
                   WithFormatter<ElementVectorFormatter<VarIntValueFormatter<VarIntKind::Unsigned>>>(obj.codes));
        SER_FIELDS(obj.name);
        // Runs only while reading and must follow the name, whose length it uses.
        SER_READ(obj.derived = static_cast<uint8_t>(obj.name.size()));
        SER_WRITE(static_cast<void>(obj.derived));
    }
    // Compares derived too, so a record that was read back can differ from its source; the test
    // below therefore compares the members one by one.
    bool operator==(const Record&) const = default;
};

TEST(SerializeTest, CompositeRecordsWriteMembersInOrder)
{
    const Record r{0x01020304, 300, {0, 128, 0xFFFFFFFFFFFFFFFF}, "hi", 0};
    // Field by field: a, then 300 as (1 + 1) * 128 + 0x2c, the count 3, the three codes, and the
    // name with its length.
    EXPECT_EQ(HexOf(r), "04030201" "812c" "03" "00" "8000" "80fefefefefefefefe7f" "026869");
    DataStream s;
    s << r;
    Record back;
    s >> back;
    EXPECT_EQ(back.a, r.a);
    EXPECT_EQ(back.height, r.height);
    EXPECT_EQ(back.codes, r.codes);
    EXPECT_EQ(back.name, r.name);
    // r.derived is 0, so the 2 shows that the value came from the name and not from the stream.
    EXPECT_EQ(back.derived, 2);
    EXPECT_EQ(GetSerializeSize(r), 4 + 2 + 1 + 1 + 2 + 10 + 3u);
}

// Two parameter types, to check that the nearest wrapper of the asked type
// answers.
struct ShapeParams {
    bool wide;
    SER_PARAMS_OPFUNC
};
struct TagParams {
    uint8_t tag;
    SER_PARAMS_OPFUNC
};
constexpr ShapeParams SHAPE_WIDE{true};
constexpr ShapeParams SHAPE_NARROW{false};

// Writes four bytes or one, depending on the ShapeParams found in the stream, so it can only be
// serialized inside a wrapper that supplies them.
struct Shaped {
    uint32_t value{0};
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.template GetParams<ShapeParams>().wide) {
            s << value;
        } else {
            // The narrow form keeps only the low byte: 0x01020304 is stored as 04.
            s << static_cast<uint8_t>(value);
        }
    }
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.template GetParams<ShapeParams>().wide) {
            s >> value;
        } else {
            // Reading the narrow form sets the upper three bytes to zero, so larger values do not
            // survive a round trip.
            uint8_t v;
            s >> v;
            value = v;
        }
    }
};

// Needs two parameter types at once: TagParams for itself and ShapeParams for the inner value.
struct Tagged {
    Shaped inner;
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        s << s.template GetParams<TagParams>().tag << inner;
    }
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t tag;
        s >> tag;
        // The tag is checked before the inner value is read, so after a mismatch inner is
        // unchanged and its bytes remain in the stream.
        if (tag != s.template GetParams<TagParams>().tag) throw std::ios_base::failure("tag mismatch");
        s >> inner;
    }
};

TEST(SerializeTest, ParametersTravelWithTheStream)
{
    const Shaped x{0x01020304};
    EXPECT_EQ(HexOf(SHAPE_WIDE(x)), "04030201");
    EXPECT_EQ(HexOf(SHAPE_NARROW(x)), "04");

    // A vector of parameterised values: one wrapper for the whole vector.
    const std::vector<Shaped> v{{1}, {2}};
    EXPECT_EQ(HexOf(SHAPE_WIDE(v)), "020100000002000000");

    // Nested wrappers: the inner shape wrapper answers for ShapeParams, the
    // outer one for TagParams; the innermost of a type wins.
    const TagParams tag{0x7A};
    const Tagged t{{0x0506}};
    EXPECT_EQ(HexOf(tag(SHAPE_NARROW(t))), "7a06");
    // Two ShapeParams are present; the one nearest to the value is wide, so four bytes follow the
    // tag.
    EXPECT_EQ(HexOf(SHAPE_NARROW(tag(SHAPE_WIDE(t)))), "7a06050000");

    DataStream s;
    s << tag(SHAPE_WIDE(t));
    Tagged back;
    // The wrappers are nested the other way round than for writing, which makes no difference
    // because the lookup goes by type.
    s >> SHAPE_WIDE(tag(back));
    EXPECT_EQ(back.inner.value, 0x0506u);

    // Integer codes and plain values give the same bytes through a wrapper.
    DataStream bare, wrapped;
    // ps writes into wrapped, so both streams can be compared at the end.
    WithParamsStream ps{wrapped, SHAPE_WIDE};
    for (uint64_t n : {0ULL, 252ULL, 253ULL, 0x10000ULL, 0x100000000ULL}) {
        PutCompactSize(bare, n);
        PutCompactSize(ps, n);
        PutVarInt<VarIntKind::Unsigned>(bare, n);
        PutVarInt<VarIntKind::Unsigned>(ps, n);
    }
    bare << std::string{"s"} << Bytes{1};
    ps << std::string{"s"} << Bytes{1};
    EXPECT_EQ(Hex(bare), Hex(wrapped));
    // The codes for 0 come first, one byte each as CompactSize and VarInt. After the first is
    // read, ignore(1) skips the second, and the CompactSize of 252 is next.
    EXPECT_EQ(ReadCompactSize(ps), 0u);
    ps.ignore(1);
    EXPECT_EQ(ReadCompactSize(ps), 252u);

    // Around a temporary reader the wrapper holds the reader by value.
    const Bytes bytes{0x09};
    WithParamsStream by_value{SpanReader{bytes}, SHAPE_NARROW};
    static_assert(std::is_same_v<decltype(by_value), WithParamsStream<SpanReader, ShapeParams>>);
    Shaped y;
    // Narrow parameters, so one byte is read and the reader is empty for the second attempt.
    by_value >> y;
    EXPECT_EQ(y.value, 9u);
    ExpectFailure([&] { by_value >> y; }, "SpanReader::read(): end of data");
}

TEST(SerializeTest, SizeCounterCountsWithoutStoring)
{
    SizeCounter c;
    for (uint64_t n : {0ULL, 252ULL, 253ULL, 0xFFFFULL, 0x10000ULL, 0xFFFFFFFFULL, 0x100000000ULL}) {
        PutCompactSize(c, n);
    }
    // The lengths of the seven codes in order, 27 bytes together.
    EXPECT_EQ(c.size(), 1 + 1 + 3 + 3 + 5 + 5 + 9u);
    c << uint32_t{0} << std::string(300, 'a');
    EXPECT_EQ(c.size(), 27 + 4 + 3 + 300u);

    // A string of 253 characters needs a three-byte length, so the count must include prefixes of
    // different widths.
    const std::vector<std::string> v{"a", std::string(253, 'b')};
    DataStream s;
    s << v;
    EXPECT_EQ(GetSerializeSize(v), s.size());
    EXPECT_EQ(GetSerializeSize(SHAPE_WIDE(Shaped{})), 4u);
}

// The transaction parameter is an ordinary parameter type.
struct WitnessFlag {
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(s.template GetParams<TxFormatParams>().allow_witness);
    }
};

TEST(SerializeTest, TransactionFormParameters)
{
    EXPECT_EQ(HexOf(TX_FORM_WITNESS(WitnessFlag{})), "01");
    EXPECT_EQ(HexOf(TX_FORM_LEGACY(WitnessFlag{})), "00");
    // The inner transaction parameter wins over the outer one, although a wrapper of an unrelated
    // type lies between them.
    EXPECT_EQ(HexOf(TX_FORM_LEGACY(SHAPE_WIDE(TX_FORM_WITNESS(WitnessFlag{})))), "01");
}

TEST(SerializeTest, CustomUintFormatterWidthsAndByteOrder)
{
    const uint64_t v = 0x0000010203040506;
    // The values are masked to the width of their field because the formatter refuses a value that
    // does not fit.
    const uint64_t low1 = v & 0xff, low3 = v & 0xffffff, low5 = v & 0xffffffffff;
    DataStream s;
    s << WithFormatter<CustomUintFormatter<1>>(low1) << WithFormatter<CustomUintFormatter<3, true>>(low3)
      << WithFormatter<CustomUintFormatter<5, true>>(low5) << WithFormatter<CustomUintFormatter<6>>(v)
      << WithFormatter<CustomUintFormatter<8, true>>(v);
    // The forms with true are big-endian, the others little-endian: six bytes of v give
    // 060504030201.
    EXPECT_EQ(Hex(s), "06" "040506" "0203040506" "060504030201" "0000010203040506");

    uint8_t a;
    uint32_t b;
    uint64_t c, d, e;
    // Targets may be wider than the stored field; the missing high bytes become zero.
    s >> WithFormatter<CustomUintFormatter<1>>(a) >> WithFormatter<CustomUintFormatter<3, true>>(b) >>
        WithFormatter<CustomUintFormatter<5, true>>(c) >> WithFormatter<CustomUintFormatter<6>>(d) >>
        WithFormatter<CustomUintFormatter<8, true>>(e);
    EXPECT_EQ(a, 0x06);
    EXPECT_EQ(b, 0x040506u);
    EXPECT_EQ(c, 0x0203040506u);
    EXPECT_EQ(d, v);
    EXPECT_EQ(e, v);

    // The first value that no longer fits in three bytes.
    const uint32_t too_big = 0x01000000;
    ExpectFailure([&] { DataStream t; t << WithFormatter<CustomUintFormatter<3, true>>(too_big); },
                  "CustomUintFormatter value out of range");
    // A negative value is refused even at the full width of eight bytes, where its bit pattern
    // would fit.
    const int negative = -1;
    ExpectFailure([&] { DataStream t; t << WithFormatter<CustomUintFormatter<8>>(negative); },
                  "CustomUintFormatter value out of range");
    // Eight bytes must accept every unsigned value; a limit computed as 1 << 64 would be
    // undefined.
    const uint64_t max = ~uint64_t{0};
    DataStream t;
    t << WithFormatter<CustomUintFormatter<8>>(max);
    EXPECT_EQ(Hex(t), "ffffffffffffffff");
}

// Adds a member to ShapeParams and repeats the macro, so that its wrapper carries the derived
// type.
struct DerivedShape : ShapeParams {
    uint8_t extra;
    SER_PARAMS_OPFUNC
};

TEST(SerializeTest, DerivedParametersAnswerForTheirBase)
{
    const DerivedShape wide{{true}, 9};
    EXPECT_EQ(HexOf(wide(Shaped{0x0102})), "02010000");
    // The nearest wrapper still wins.
    EXPECT_EQ(HexOf(SHAPE_NARROW(wide(Shaped{0x0102}))), "02010000");
    EXPECT_EQ(HexOf(wide(SHAPE_NARROW(Shaped{0x0102}))), "02");
}

} // namespace

