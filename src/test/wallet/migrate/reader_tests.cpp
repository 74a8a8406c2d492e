/*
 * Checks the reader of legacy Berkeley DB wallet files against files made by LegacyFileWriter. A
 * layout and a record list go into the writer, a test may then damage single fields of the pages
 * in memory, and WriteTo puts them on disk for Read to turn into records or an error text.
 * Parameterized tests run once per byte order. Good files must give back exactly the live records,
 * damaged ones the message for their fault, and a last test does the round trip with random
 * records and shapes.
 */
#include <wallet/migrate/reader.h>

#include <test/fixtures/legacy_file_writer.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

using namespace wallet;
using test::Bytes;
using test::BytesOf;
using test::LegacyFileLayout;
using test::LegacyFileWriter;
using test::LegacyRecord;

namespace {

using RecordMap = std::map<Bytes, Bytes>;

RecordMap Plain(const BerkeleyROData& records)
{
    RecordMap out;
    for (const auto& [k, v] : records) {
        const auto* kb = reinterpret_cast<const uint8_t*>(k.data());
        const auto* vb = reinterpret_cast<const uint8_t*>(v.data());
        out.emplace(Bytes(kb, kb + k.size()), Bytes(vb, vb + v.size()));
    }
    return out;
}

// Byte i is seed + 7 * i modulo 256, so seed 9 gives 9, 16, 23 and so on. The pattern repeats only
// after 256 bytes, which makes overflow pages joined in the wrong order visible.
Bytes Filled(size_t n, uint8_t seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

/** Reads the file and returns the records, or the error text. */
struct ReadOutcome
{
    RecordMap records;
    // Empty means success. On failure records stays empty, since it is filled only after the whole
    // file was read.
    std::string error;
};

ReadOutcome Read(const fs::path& path)
{
    ReadOutcome outcome;
    BerkeleyROData records;
    try {
        ReadBerkeleyFile(path, records);
        outcome.records = Plain(records);
    } catch (const std::runtime_error& e) {
        // Stream errors from a short file arrive here too, as std::ios_base::failure derives from
        // std::runtime_error. Other exception types pass through and fail the test.
        outcome.error = e.what();
    }
    return outcome;
}

class LegacyReaderTest : public ::testing::TestWithParam<bool>
{
protected:
    TempLogDir m_dir;
    fs::path File() const { return m_dir.Path() / "wallet.dat"; }

    //! Several leaves under an internal root, one value spread over three
    //! overflow pages and one free page.
    static std::vector<LegacyRecord> TreeRecords()
    {
        std::vector<LegacyRecord> records;
        for (uint8_t i = 0; i < 8; ++i)
            records.push_back({Bytes{uint8_t('a' + i), i}, Filled(10 + i, i)});
        // Record 4 falls in the second leaf as its second pair, so its value is item 3 there,
        // which the overflow faults below rely on.
        records[4].value = Filled(1200, 9);
        return records;
    }
    LegacyFileLayout TreeLayout() const
    {
        LegacyFileLayout layout;
        layout.page_size = 512;
        layout.big_endian = GetParam();
        // Eight records at three per leaf make leaves of 3, 3 and 2 pairs.
        layout.pairs_per_leaf = 3;
        // The short values run from 10 to 17 bytes, so only the 1200 byte one leaves its leaf. A
        // 512 byte page has 486 bytes after its 26 byte header: 486 + 486 + 228 fill three
        // overflow pages.
        layout.overflow_above = 100;
        layout.free_pages = 1;
        return layout;
    }
};

TEST_P(LegacyReaderTest, TreeWithOverflowReadsBackInBothByteOrders)
{
    const auto records = TreeRecords();
    LegacyFileWriter writer{TreeLayout(), records};
    // The shape is checked before reading, because a writer that put everything on one leaf would
    // let the test pass without touching internal or overflow pages.
    ASSERT_EQ(writer.internal_pages.size(), 1u);
    ASSERT_EQ(writer.leaf_pages.size(), 3u);
    // The long value's chain runs over three pages.
    ASSERT_EQ(writer.overflow_chains.size(), 1u);
    uint32_t chain_pages = 0;
    for (uint32_t p = writer.overflow_chains[0]; p != 0; p = writer.Get32(p, 16))
        ++chain_pages;
    ASSERT_EQ(chain_pages, 3u);
    writer.WriteTo(File());

    RecordMap expected;
    for (const auto& r : records)
        expected.emplace(r.key, r.value);
    const ReadOutcome outcome = Read(File());
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.records, expected);
}

TEST_P(LegacyReaderTest, BigEndianTwinYieldsSameRecords)
{
    auto layout = TreeLayout();
    layout.big_endian = false;
    LegacyFileWriter little{layout, TreeRecords()};
    layout.big_endian = true;
    LegacyFileWriter big{layout, TreeRecords()};
    EXPECT_NE(little.FileBytes(), big.FileBytes());
    // The magic at offset 12 tells the order.
    EXPECT_EQ(Bytes(big.pages[0].begin() + 12, big.pages[0].begin() + 16), (Bytes{0x00, 0x05, 0x31, 0x62}));
    little.WriteTo(m_dir.Path() / "le.dat");
    big.WriteTo(m_dir.Path() / "be.dat");
    const auto a = Read(m_dir.Path() / "le.dat");
    const auto b = Read(m_dir.Path() / "be.dat");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(a.records, b.records);
    EXPECT_EQ(a.records.size(), 8u);
}

TEST_P(LegacyReaderTest, DeletedPairsSkippedAndFirstValueOfKeyKept)
{
    LegacyFileLayout layout;
    layout.big_endian = GetParam();
    const std::vector<LegacyRecord> records{
        {BytesOf("k1"), BytesOf("v1")},
        {BytesOf("gone"), BytesOf("x"), /*deleted=*/true},
        {BytesOf("k2"), BytesOf("v2")},
        {BytesOf("k1"), BytesOf("second")},
    };
    LegacyFileWriter writer{layout, records};
    ASSERT_EQ(writer.leaf_pages.size(), 1u);
    writer.WriteTo(File());
    const auto outcome = Read(File());
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.records, (RecordMap{{BytesOf("k1"), BytesOf("v1")}, {BytesOf("k2"), BytesOf("v2")}}));
}

TEST_P(LegacyReaderTest, TrailingPartialPageIgnoredAndEmptyTreeRead)
{
    LegacyFileLayout layout;
    layout.page_size = 1024;
    layout.big_endian = GetParam();
    LegacyFileWriter empty{layout, {}};
    // 1023 bytes are the longest tail that is still less than a 1024 byte page. One more byte
    // would be a whole page, which the fault table below expects to be refused.
    empty.WriteTo(File(), /*trailing=*/1023);
    const auto outcome = Read(File());
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.records.empty());
}

/** One broken field and the reader's answer. */
struct FaultCase
{
    const char* name;
    bool single_leaf;
    // Edits the writer's pages before they are written, or sets how many bytes to add after the
    // last page.
    std::function<void(LegacyFileWriter&, size_t& trailing)> mutate;
    // Compared in full, so the fault must reach its own check and not be caught by another one.
    const char* message;
};

// Page 0 is the outer metadata, page 1 the outer root and page 2 the subdatabase's metadata; other
// pages are found through the writer's lists. On tree pages the entry count is at offset 20 and
// the item index starts at 26 with two bytes per entry. The first leaf holds three pairs, so its
// count is 6 and its index ends at 38: a count of 5 is odd, and an item moved to offset 28 lies
// inside the index.
const std::vector<FaultCase>& FaultCases()
{
    // Built once and shared by both byte orders. Some values sit just past a limit: a stated
    // overflow length of 1199 is one less than the chain's 1200 bytes, and an item at 511 has no
    // room for its header in a 512 byte page.
    static const std::vector<FaultCase> cases{
        {"meta page number", false, [](auto& w, auto&) { w.Put32(0, 8, 7); }, "Meta page number mismatch"},
        {"magic", false, [](auto& w, auto&) { w.Put32(0, 12, 0x12345678); }, "Not a BDB file"},
        {"version", false, [](auto& w, auto&) { w.Put32(0, 16, 8); },
         "Unsupported BDB data file version number"},
        {"page size not a power of two", false, [](auto& w, auto&) { w.Put32(0, 20, 1000); },
         "Bad page size"},
        {"page size too large", false, [](auto& w, auto&) { w.Put32(0, 20, 131072); }, "Bad page size"},
        {"meta page type", false, [](auto& w, auto&) { w.pages[0][25] = 5; },
         "Unexpected page type, should be 9 (BTree Metadata)"},
        {"database flags", false, [](auto& w, auto&) { w.Put32(0, 48, 0x21); },
         "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"last page beyond the file", false, [](auto& w, auto&) { w.Put32(0, 32, w.Get32(0, 32) + 1); },
         "Last page number could not fit in file"},
        {"one whole page too many", false, [](auto& w, size_t& t) { t = w.pages[0].size(); },
         "Last page number could not fit in file"},
        {"outer encryption", false, [](auto& w, auto&) { w.pages[0][24] = 1; },
         "BDB builtin encryption is not supported"},
        {"subdatabase encryption", false, [](auto& w, auto&) { w.pages[2][24] = 1; },
         "BDB builtin encryption is not supported"},
        {"lsn offset on a leaf", false, [](auto& w, auto&) { w.Put32(w.leaf_pages[0], 4, 2); },
         "LSNs are not reset, this database is not completely flushed. Please reopen then close the database "
         "with a version that has BDB support"},
        {"lsn file on a free page", false, [](auto& w, auto&) { w.Put32(w.free_page_numbers[0], 0, 1); },
         "LSNs are not reset, this database is not completely flushed. Please reopen then close the database "
         "with a version that has BDB support"},
        {"outer root type", false, [](auto& w, auto&) { w.pages[1][25] = 3; },
         "Unexpected outer database root page type"},
        {"outer root entries", false, [](auto& w, auto&) { w.Put16(1, 20, 4); },
         "Unexpected number of entries in outer database root page"},
        {"subdatabase name", false, [](auto& w, auto&) { w.pages[1][w.ItemOffset(1, 0) + 6] = 'x'; },
         "Subdatabase has an unexpected name"},
        {"subdatabase page number length", false, [](auto& w, auto&) { w.Put16(1, w.ItemOffset(1, 1), 3); },
         "Subdatabase page number has unexpected length"},
        {"subdatabase page beyond last", false,
         [](auto& w, auto&) { w.pages[1][w.ItemOffset(1, 1) + 5] = 0x7f; },
         "Page number is greater than database last page"},
        {"subdatabase page size", false, [](auto& w, auto&) { w.Put32(2, 20, 1024); },
         "Unexpected page size"},
        {"subdatabase last page", false, [](auto& w, auto&) { w.Put32(2, 32, w.Get32(0, 32) + 1); },
         "Subdatabase last page is greater than database last page"},
        {"subdatabase meta page number", false, [](auto& w, auto&) { w.Put32(2, 8, 0); },
         "Meta page number mismatch"},
        {"page number", false, [](auto& w, auto&) { w.Put32(w.leaf_pages[1], 8, 99); },
         "Page number mismatch"},
        {"overflow page at level 1", false, [](auto& w, auto&) { w.pages[w.overflow_chains[0]][24] = 1; },
         "Bad btree level"},
        {"leaf at level 0", true, [](auto& w, auto&) { w.pages[w.sub_root][24] = 0; }, "Bad btree level"},
        {"root leaf at level 2", true, [](auto& w, auto&) { w.pages[w.sub_root][24] = 2; },
         "BTree Leaf page is not at level 1"},
        {"child level not one less", false, [](auto& w, auto&) { w.pages[w.sub_root][24] = 3; },
         "BTree page has an unexpected level"},
        {"odd record count", false, [](auto& w, auto&) { w.Put16(w.leaf_pages[0], 20, 5); },
         "Records page has odd number of records"},
        {"overflow total beyond the file", false,
         [](auto& w, auto&) { w.Put32(w.leaf_pages[1], w.ItemOffset(w.leaf_pages[1], 3) + 8, 0xffffff); },
         "Overflow record has an impossible length"},
        {"overflow larger than stated", false,
         [](auto& w, auto&) { w.Put32(w.leaf_pages[1], w.ItemOffset(w.leaf_pages[1], 3) + 8, 1199); },
         "Overflow record data is larger than stated size"},
        {"overflow page type", false,
         [](auto& w, auto&) {
             const uint32_t p = w.Get32(w.overflow_chains[0], 16);
             w.pages[p][25] = 5;
             // A page of type 5 is a leaf and has to be at level 1; with the overflow page's level
             // kept, "Bad btree level" would come first.
             w.pages[p][24] = 1;
         },
         "Bad overflow record page type"},
        {"unknown page type", false, [](auto& w, auto&) { w.pages[w.leaf_pages[2]][25] = 4; },
         "Unexpected page type"},
        {"unknown leaf item type", false,
         [](auto& w, auto&) { w.pages[w.leaf_pages[0]][w.ItemOffset(w.leaf_pages[0], 2) + 2] = 2; },
         "Unknown record type in records page"},
        {"unknown internal item type", false,
         [](auto& w, auto&) { w.pages[w.sub_root][w.ItemOffset(w.sub_root, 1) + 2] = 2; },
         "Unknown record type in internal page"},
        // Offsets and lengths are held to the page, so no item is read from
        // the next page or past the end of the file.
        {"leaf item inside the index", false, [](auto& w, auto&) { w.Put16(w.leaf_pages[0], 26 + 2, 28); },
         "Data record position not in page"},
        {"leaf item header past the page", false, [](auto& w, auto&) { w.Put16(w.leaf_pages[0], 26, 511); },
         "Data record position not in page"},
        {"leaf item data past the page", false,
         [](auto& w, auto&) { w.Put16(w.leaf_pages[2], w.ItemOffset(w.leaf_pages[2], 0), 200); },
         "Data record position not in page"},
        {"leaf index past the page", true, [](auto& w, auto&) { w.Put16(w.sub_root, 20, 300); },
         "Data record position not in page"},
        {"overflow data past the page", false, [](auto& w, auto&) { w.Put16(w.overflow_chains[0], 22, 500); },
         "Data record position not in page"},
        {"internal item past the page", false, [](auto& w, auto&) { w.Put16(w.sub_root, 26, 510); },
         "Internal record position not in page"},
        {"internal item inside the index", false, [](auto& w, auto&) { w.Put16(w.sub_root, 26, 27); },
         "Internal record position not in page"},
        // Each page is visited once: a child or chain named twice is refused.
        {"child named twice", false,
         [](auto& w, auto&) {
             // An internal item keeps its child's page number at offset 4, so this makes the
             // second entry name the first one's leaf again.
             w.Put32(w.sub_root, w.ItemOffset(w.sub_root, 1) + 4,
                     w.Get32(w.sub_root, w.ItemOffset(w.sub_root, 0) + 4));
         },
         "BTree page referenced more than once"},
        {"root named as its own child", false,
         [](auto& w, auto&) { w.Put32(w.sub_root, w.ItemOffset(w.sub_root, 0) + 4, w.sub_root); },
         "BTree page referenced more than once"},
        {"overflow chain loop without data", false,
         [](auto& w, auto&) {
             const uint32_t first = w.overflow_chains[0];
             // With no data on the page the collected length never grows, so the checks on size
             // cannot end the loop; the record of visited pages has to.
             w.Put16(first, 22, 0);
             w.Put32(first, 16, first);
         },
         "BTree page referenced more than once"},
        {"child beyond the last page", false,
         [](auto& w, auto&) { w.Put32(w.sub_root, w.ItemOffset(w.sub_root, 0) + 4, 5000); },
         "Page number is greater than database last page"},
    };
    return cases;
}

TEST_P(LegacyReaderTest, EachFaultRefusedWithItsMessage)
{
    for (const FaultCase& fault : FaultCases()) {
        SCOPED_TRACE(fault.name);
        auto layout = TreeLayout();
        auto records = TreeRecords();
        if (fault.single_leaf) {
            layout.pairs_per_leaf = 0;
            // Drops record 4 with its long value. The three left are short and fit one leaf, which
            // then is the root, so no internal page is made.
            records.resize(3);
        }
        LegacyFileWriter writer{layout, records};
        ASSERT_TRUE(fault.single_leaf ? writer.internal_pages.empty() : writer.internal_pages.size() == 1);
        size_t trailing = 0;
        fault.mutate(writer, trailing);
        writer.WriteTo(File(), trailing);
        EXPECT_EQ(Read(File()).error, fault.message);
    }
}

TEST_P(LegacyReaderTest, SubdatabaseNamedMainPlusOneByteRefused)
{
    auto layout = TreeLayout();
    // The explicit length keeps the zero byte, giving a name of five bytes. A comparison that
    // stops at a zero byte or looks at the first four only would take it for "main".
    layout.subdatabase_name = std::string{"main\0", 5};
    LegacyFileWriter{layout, TreeRecords()}.WriteTo(File());
    EXPECT_EQ(Read(File()).error, "Subdatabase has an unexpected name");
}

TEST_P(LegacyReaderTest, OddCountWithDeletedItemRefused)
{
    LegacyFileLayout layout;
    layout.big_endian = GetParam();
    LegacyFileWriter writer{layout, {{BytesOf("a"), BytesOf("1")}, {BytesOf("b"), BytesOf("2"), true}}};
    // Two pairs are four entries. A count of 3 cuts off only the value of the deleted pair, so the
    // count has to be checked even where the entries would be skipped.
    writer.Put16(writer.sub_root, 20, 3);
    writer.WriteTo(File());
    EXPECT_EQ(Read(File()).error, "Records page has odd number of records");
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, LegacyReaderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST(LegacyReaderFileTest, MissingAndShortFiles)
{
    TempLogDir dir;
    EXPECT_EQ(Read(dir.Path() / "absent.dat").error, "BerkeleyRODatabase: Failed to open database file");
    LegacyFileWriter writer{LegacyFileLayout{}, {}};
    Bytes bytes = writer.FileBytes();
    // Less than the smallest page size of 512, so the file ends inside its metadata page.
    bytes.resize(300);
    {
        // The inner scope closes the stream, so the bytes are written out before Read opens the
        // file.
        std::ofstream out{dir.Path() / "short.dat", std::ios::binary};
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Only the start is compared, because what std::ios_base::failure adds to the text depends on
    // the standard library.
    EXPECT_TRUE(Read(dir.Path() / "short.dat").error.starts_with("AutoFile::read: end of file"));
}

// For random record sets, page sizes, byte orders and tree shapes, the
// writer's file reads back exactly the pairs written.
TEST(LegacyReaderPropertyTest, RandomRecordSetsReadBack)
{
    // A new seed each run widens the cases tried; the trace prints it with a failure, so that the
    // run can be repeated from it.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng{seed};
    TempLogDir dir;
    for (int round = 0; round < 40; ++round) {
        LegacyFileLayout layout;
        layout.page_size = 512u << (rng() % 8);
        layout.big_endian = rng() % 2 == 0;
        layout.pairs_per_leaf = rng() % 3 == 0 ? 0 : 1 + rng() % 6;
        layout.children_per_internal = 2 + rng() % 5;
        // Capped at a quarter page, since the uncapped value can reach 449 and a 512 byte page
        // must hold several items: there the cap is 128.
        layout.overflow_above = std::min<size_t>(layout.page_size / 4, 50 + rng() % 400);
        layout.free_pages = rng() % 3;
        RecordMap expected;
        std::vector<LegacyRecord> records;
        const size_t count = rng() % 200;
        for (size_t i = 0; i < count; ++i) {
            // Length 0 is allowed, so empty keys occur and can repeat within a round.
            Bytes key(rng() % 40);
            for (auto& b : key)
                b = uint8_t(rng());
            Bytes value(rng() % 8 == 0 ? rng() % 5000 : rng() % 60);
            for (auto& b : value)
                b = uint8_t(rng());
            const bool deleted = rng() % 10 == 0;
            // A deleted pair goes to the file but never into expected. A live pair whose key is
            // already expected is left out of both, so the result does not depend on which
            // duplicate comes first. A deleted pair may still share its key with a live one.
            if (!deleted && !expected.emplace(key, value).second) continue;
            records.push_back({key, value, deleted});
        }
        LegacyFileWriter writer{layout, records};
        writer.WriteTo(dir.Path() / "wallet.dat");
        const auto outcome = Read(dir.Path() / "wallet.dat");
        ASSERT_EQ(outcome.error, "") << "round " << round;
        ASSERT_EQ(outcome.records, expected) << "round " << round;
    }
}

} // namespace
