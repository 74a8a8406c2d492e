/*
 * Checks the bytes the block index database stores, and what its read calls return for present,
 * absent and undecodable records. The tests put state into a BlockManager, or call its database
 * directly, then compare the stored value with bytes written out by hand and read it back through
 * the typed calls. Comparing raw bytes matters because a matching change to writer and reader
 * would pass a round trip yet break databases already on disk. The fixture builds a new manager
 * for each test, so a record is absent until the test writes it.
 */
#include <node/blockstorage/block_tree_db.h>

#include <test/fixtures/blockstorage_setup.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using test_blockstorage::BlockStorageTest;
using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first, so 0x01020304 with n = 4 gives 04 03 02 01. n must not exceed 8,
// since a shift by 64 bits or more is undefined.
void AppendLE(Bytes& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends the hash in its in-memory byte order, which is the reverse of the order in which uint256
// prints its hex digits.
void AppendHash(Bytes& out, const uint256& h) { out.insert(out.end(), h.begin(), h.end()); }

class BlockTreeDBTest : public BlockStorageTest
{
protected:
    std::unique_ptr<node::BlockManager> m_man{MakeManager()};
    // The database belongs to m_man, so the reference is good only while that manager exists.
    kernel::BlockTreeDB& Db() { return *m_man->m_tree_db; }

    // Looks a key up by its exact bytes, without serializing it, so the tests also pin down the
    // key layout. An absent key gives nullopt, which differs from a present but empty value.
    std::optional<Bytes> Raw(const Bytes& key)
    {
        const auto raw{Db().ReadImpl(std::as_bytes(std::span{key}))};
        if (!raw) return std::nullopt;
        return Bytes{raw->begin(), raw->end()};
    }
};

TEST_F(BlockTreeDBTest, IndexEntryRecords)
{
    ASSERT_FALSE(Db().ObfuscationKey()) << "the layout below is compared as stored";
    CBlockIndex* best{nullptr};
    CBlockHeader header;
    header.nVersion = 0x20000000;
    header.hashMerkleRoot = uint256::ONE;
    header.nTime = 0x01020304;
    header.nBits = 0x207fffff;
    CBlockIndex* parent{m_man->InsertBlockHeader(header, best)};
    // Linking the second header to the first puts it at height 1, the height byte expected in the
    // record below. It also gives the record a non-null previous hash to check.
    header.hashPrevBlock = parent->GetBlockHash();
    CBlockIndex* child{m_man->InsertBlockHeader(header, best)};

    // positions holds the bytes expected between the transaction count and the header fields. They
    // depend on status, because a file number or offset is stored only when the matching data flag
    // is set.
    struct Case
    {
        uint32_t status;
        Bytes positions;
    };
    // The positions stay set on the entry in all three cases, so the first case shows that they
    // are left out of the record when the flags are missing. As VARINT, 300 has low bits 0x2c, and
    // (300 >> 7) - 1 = 1 gives the leading 0x81. The undo offset lies above 2^32 to show that it
    // is not cut to 32 bits.
    child->nFile = 5;
    child->nDataPos = 300;
    child->nUndoPos = (uint64_t{1} << 33) + 1;
    child->nTx = 2;
    const Case cases[] = {
        {BLOCK_VALID_TREE, {}},
        {BLOCK_VALID_TREE | BLOCK_HAVE_DATA, {0x05, 0x81, 0x2c}},
        {BLOCK_VALID_TREE | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO,
         {0x05, 0x81, 0x2c, 0x9e, 0xfe, 0xfe, 0xff, 0x01}},
    };
    for (const Case& c : cases) {
        child->nStatus = c.status;
        // Inserting the headers left both entries dirty. Replacing the set limits the write to the
        // child, and setting it again in each round is needed because the write empties it.
        m_man->m_dirty_entries = {child};
        m_man->WriteBlockIndexDB();
        EXPECT_TRUE(m_man->m_dirty_entries.empty());

        Bytes key{'b'};
        AppendHash(key, child->GetBlockHash());
        Bytes value{0x8e, 0xed, 0x3c, 0x01}; // VARINT(259900), height 1
        value.push_back(static_cast<uint8_t>(c.status));
        // The transaction count, nTx = 2. The status before it takes one byte because the values
        // used here stay below 128, where a VARINT is the number itself.
        value.push_back(0x02);
        value.insert(value.end(), c.positions.begin(), c.positions.end());
        AppendLE(value, 0x20000000, 4);
        AppendHash(value, parent->GetBlockHash());
        AppendHash(value, uint256::ONE);
        AppendLE(value, 0x01020304, 4);
        AppendLE(value, 0x207fffff, 4);
        // The nonce, which the header never set, so four zero bytes close the record.
        AppendLE(value, 0, 4);
        EXPECT_EQ(Raw(key), value) << c.status;

        CDiskBlockIndex back;
        // The pair serializes to the same key that was built by hand above, 'b' followed by the
        // hash.
        ASSERT_TRUE(Db().ReadOrThrow(std::make_pair(uint8_t{'b'}, child->GetBlockHash()), back));
        EXPECT_EQ(back.nFile, c.status & BLOCK_HAVE_DATA ? 5 : 0);
        EXPECT_EQ(back.nDataPos, c.status & BLOCK_HAVE_DATA ? 300U : 0U);
        EXPECT_EQ(back.nUndoPos, c.status & BLOCK_HAVE_UNDO ? child->nUndoPos : 0U);
        EXPECT_EQ(back.hashPrev, parent->GetBlockHash());
        // The hash is computed again from the header fields read back, so it matches only if they
        // all survived the round trip.
        EXPECT_EQ(back.ConstructBlockHash(), child->GetBlockHash());
    }
}

TEST_F(BlockTreeDBTest, FileRecordsAndLastFile)
{
    CBlockFileInfo info;
    info.nBlocks = 1;
    info.nSize = 200;
    info.nHeightLast = 128;
    // File 5 needs an element at index 5, hence six elements.
    m_man->m_blockfile_info.resize(6);
    m_man->m_blockfile_info[5] = info;
    m_man->m_blockfile_cursors[node::BlockfileType::NORMAL]->file_num = 5;
    m_man->m_dirty_files = {5};
    m_man->WriteBlockIndexDB();
    // The key is 'f' and the file number as four little-endian bytes. In the value, 200 is stored
    // as 80 48 and 128 as 80 00: the low seven bits come last, and (200 >> 7) - 1 and (128 >> 7) -
    // 1 are both 0 under the continuation bit. The undo size, first height and both times are zero
    // and take one byte each.
    EXPECT_EQ(Raw({0x66, 0x05, 0x00, 0x00, 0x00}),
              (Bytes{0x01, 0x80, 0x48, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Raw({0x6c}), (Bytes{0x05, 0x00, 0x00, 0x00}));
    CBlockFileInfo back;
    EXPECT_TRUE(Db().ReadFileInfo(5, back));
    EXPECT_EQ(back, info);
    EXPECT_FALSE(Db().ReadFileInfo(4, back));

    // Nothing dirty still records the last file.
    m_man->m_blockfile_cursors[node::BlockfileType::NORMAL]->file_num = 6;
    m_man->WriteBlockIndexDB();
    int last{0};
    EXPECT_TRUE(Db().ReadLastBlockFile(last));
    EXPECT_EQ(last, 6);
}

TEST_F(BlockTreeDBTest, FlagsAndReindexing)
{
    bool value{true};
    EXPECT_FALSE(Db().ReadFlagValue("prunedblockfiles", value));
    EXPECT_TRUE(value) << "left unchanged";
    Db().WriteFlagValue("prunedblockfiles", false);
    // 16 is the length of "prunedblockfiles", which precedes the characters of a serialized
    // string.
    Bytes key{'F', 16};
    const std::string name{"prunedblockfiles"};
    key.insert(key.end(), name.begin(), name.end());
    EXPECT_EQ(Raw(key), Bytes{'0'});
    // The return value tells whether the flag is stored, and the out parameter what it holds. A
    // flag stored as false therefore still returns true here.
    EXPECT_TRUE(Db().ReadFlagValue("prunedblockfiles", value));
    EXPECT_FALSE(value);
    Db().WriteFlagValue("prunedblockfiles", true);
    EXPECT_EQ(Raw(key), Bytes{'1'});
    EXPECT_TRUE(Db().ReadFlagValue("prunedblockfiles", value));
    EXPECT_TRUE(value);
    Db().Write(std::make_pair(uint8_t{'F'}, std::string{"other"}), uint8_t{'x'});
    EXPECT_TRUE(Db().ReadFlagValue("other", value));
    EXPECT_FALSE(value) << "only '1' is true";

    EXPECT_FALSE(Db().ReadReindexing());
    Db().WriteReindexing(false);
    EXPECT_FALSE(Db().ReadReindexing());
    Db().WriteReindexing(true);
    EXPECT_EQ(Raw({'R'}), Bytes{'1'});
    EXPECT_TRUE(Db().ReadReindexing());
    Db().WriteReindexing(false);
    // Ending the reindex erases the key. A flag written as false by WriteFlagValue, in contrast,
    // stays stored as '0'.
    EXPECT_FALSE(Raw({'R'}));
}

// The record of the index a rebuild wiped is stored with the reindexing
// flag and goes with it: when the flag is erased, and when the rebuilt index
// is written with the flag's end. A flag stored without a record erases an
// older one.
TEST_F(BlockTreeDBTest, TheWipedIndexRecordLivesAsLongAsTheReindexingFlag)
{
    const kernel::WipedIndexRecord record{.files = 4, .undo_files = {0, 1, 3}, .block_files = {1, 2, 3}};
    // Reads the database again on each call, so it can be used after every step. It is false both
    // when the record is absent and when a field differs.
    const auto stored_as_written{[&] {
        const std::optional<kernel::WipedIndexRecord> read{Db().ReadWipedIndexRecord()};
        return read && read->files == record.files && read->undo_files == record.undo_files &&
               read->block_files == record.block_files;
    }};
    EXPECT_FALSE(Db().ReadWipedIndexRecord());
    Db().WriteReindexing(true, record);
    EXPECT_TRUE(Db().ReadReindexing());
    EXPECT_TRUE(stored_as_written());
    Db().WriteReindexing(false);
    EXPECT_FALSE(Db().ReadWipedIndexRecord());

    Db().WriteReindexing(true, record);
    // The call before stored a record, so this one shows that writing the flag without a record
    // removes the old one.
    Db().WriteReindexing(true);
    EXPECT_TRUE(Db().ReadReindexing());
    EXPECT_FALSE(Db().ReadWipedIndexRecord()) << "a rebuild of an unfinished index without a record";

    Db().WriteReindexing(true, record);
    // Both batches carry empty lists, so finish_reindex is the one thing that differs between the
    // two calls.
    Db().WriteIndexBatch({}, 0, {}, /*finish_reindex=*/false);
    EXPECT_TRUE(stored_as_written()) << "kept while the rebuild runs";
    Db().WriteIndexBatch({}, 0, {}, /*finish_reindex=*/true);
    EXPECT_FALSE(Db().ReadReindexing());
    EXPECT_FALSE(Db().ReadWipedIndexRecord());
}

TEST_F(BlockTreeDBTest, UndecodableValuesReadAsMissing)
{
    Db().Write(uint8_t{'l'}, uint8_t{7}); // one byte where four belong
    // -1 is neither the stored 7 nor a default 0, so a partial decode into the out parameter would
    // show.
    int last{-1};
    EXPECT_FALSE(Db().ReadLastBlockFile(last));
    EXPECT_EQ(last, -1);
}

} // namespace
