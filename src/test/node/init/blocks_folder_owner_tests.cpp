/*
 * Checks two ways to tell whether a data folder and a blocks folder belong together: the short
 * text records they keep about each other, and the comparison of a block index with the block
 * files. The record tests format a value, compare the exact text and parse it back, along with
 * cut, overwritten and malformed variants. The index tests build a temporary directory with a real
 * BlockTreeDB and, where files matter, hand-made blk files. They close the store before its path
 * goes to the function under test, together with an open descriptor of the blocks folder for the
 * file comparisons. Agreement gives an empty result, a conflict the exact message.
 */
#include <node/init/blocks_folder_owner.h>
#include <node/init/blocks_folder_owner_index.h>

#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/block_tree_db.h>
#include <node/kvstore/dbwrapper.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(BlocksFolderOwner, TheRecordIsTheLockFilesFirstLine)
{
    // The folder's identity is written as device:inode in decimal. A start of 0 stands for no
    // number, so no second line is written.
    const node::BlocksFolderOwner owner{{.device = 7, .inode = 42}, "/data/a/regtest", 0};
    const std::string record{node::FormatBlocksFolderOwner(owner)};
    EXPECT_EQ(record, "blocks of the node of data folder 7:42 /data/a/regtest\n");
    struct Row
    {
        const char* name;
        std::string text;
        // None when the text must be rejected as a whole.
        std::optional<std::string> path;
    };
    // The line break proves the first line complete: without it the path may have been cut short,
    // so the text is rejected. What follows that line cannot spoil it. The two kinds of record
    // begin with different words, so one is not taken for the other.
    const std::vector<Row> rows{
        {"the record", record, "/data/a/regtest"},
        // Written over a longer record, before the file was cut to its
        // length (a kill in between): the new record is read.
        {"the record over a longer one's rest", record + "regtest/longer\n", "/data/a/regtest"},
        {"empty", "", std::nullopt},
        {"a line break only", "\n", std::nullopt},
        {"a record cut before its line break", record.substr(0, record.size() - 1), std::nullopt},
        {"no path", "blocks of the node of data folder 7:42 \n", std::nullopt},
        {"the data folder's record", "blocks folder of this node 7:42 /data/a/regtest/blocks\n",
         std::nullopt},
    };
    // The record numbers the start that wrote it on its second line; an
    // earlier build's record has none (0).
    const node::BlocksFolderOwner numbered{owner.data_folder, owner.path, 12};
    const std::string numbered_record{node::FormatBlocksFolderOwner(numbered)};
    EXPECT_EQ(numbered_record, "blocks of the node of data folder 7:42 /data/a/regtest\nstart number 12\n");
    // The number counts only with its whole line. Without the line break, or with a letter in
    // place of the number, the start is 0 and the record still parses. The lone 4 stands on a
    // third line, as a longer record's rest would, and does not turn 12 into 124.
    const std::vector<std::pair<std::string, uint64_t>> starts{
        {numbered_record, 12},           {numbered_record + "4\n", 12},    {record, 0},
        {record + "start number 12", 0}, {record + "start number x\n", 0},
    };
    for (const auto& [text, start] : starts) {
        SCOPED_TRACE(text);
        const std::optional<node::BlocksFolderOwner> parsed{node::ParseBlocksFolderOwner(text)};
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->start, start);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<node::BlocksFolderOwner> parsed{node::ParseBlocksFolderOwner(row.text)};
        // Settles accepted and rejected rows alike; a rejected one has nothing further to compare.
        ASSERT_EQ(parsed.has_value(), row.path.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->path, *row.path);
        EXPECT_EQ(parsed->data_folder, owner.data_folder);
    }
}

TEST(BlocksFolderOwner, TheRecordTellsWhatItsNodesIndexRecordedOfItsFiles)
{
    using Ends = std::vector<node::IndexedEnd>;
    // Each pair is a file number and the bytes recorded of that file. The numbers may have gaps,
    // as 0 and 3 do here.
    const node::BlocksFolderOwner owner{{.device = 7, .inode = 42},
                                        "/data/a/regtest",
                                        12,
                                        Ends{{.file = 0, .size = 22524}, {.file = 3, .size = 9000}}};
    const std::string record{node::FormatBlocksFolderOwner(owner)};
    EXPECT_EQ(record, "blocks of the node of data folder 7:42 /data/a/regtest\nstart number 12\n"
                      "block index recorded up to file and byte 0 22524 3 9000\n");
    const std::string head{"blocks of the node of data folder 7:42 /data/a/regtest\n"};
    const std::string line{"block index recorded up to file and byte 3 9000\n"};
    const std::string start{"start number 12\n"};
    const std::string bare{"block index recorded up to file and byte "};
    // The list is taken whole or not at all: a bad number, an odd count, or a doubled or trailing
    // space gives an empty list. A missing line break counts as damage too, since 9000 could be
    // the start of a longer number. A stray line before the list hides it as well.
    const std::vector<std::pair<std::string, Ends>> rows{
        {record, Ends{{0, 22524}, {3, 9000}}},
        {head + start + line, Ends{{3, 9000}}},
        // Without a start number (an earlier build's record, say) it
        // follows the first line.
        {head + line, Ends{{3, 9000}}},
        // Over a longer record, before the file was cut: the rest is not read.
        {head + start + line + bare + "9 1\n", Ends{{3, 9000}}},
        {head + start, Ends{}},
        {head + start + "x\n" + line, Ends{}},
        {head + start + bare + "3 9000", Ends{}},
        {head + start + bare + "-3 9000\n", Ends{}},
        {head + start + bare + "3 -1\n", Ends{}},
        {head + start + bare + "3 90x\n", Ends{}},
        {head + start + bare + "3\n", Ends{}},
        {head + start + bare + "3 9000 4\n", Ends{}},
        {head + start + bare + "3 9000  4 1\n", Ends{}},
        {head + start + bare + "3 9000 \n", Ends{}},
    };
    for (const auto& [text, indexed] : rows) {
        SCOPED_TRACE(text);
        const std::optional<node::BlocksFolderOwner> parsed{node::ParseBlocksFolderOwner(text)};
        // Damage to the list costs the list alone; the owner on the first line is still read.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->indexed, indexed);
    }
}

TEST(BlocksFolderOwner, TheDataFoldersRecordNamesItsBlocksFolder)
{
    // With no data folder and a start of 0, the record ends after its first line.
    const node::UsedBlocksFolder used{
        {.device = 3, .inode = 99}, "/blocks/b/regtest/blocks", std::nullopt, 0};
    const std::string record{node::FormatUsedBlocksFolder(used)};
    EXPECT_EQ(record, "blocks folder of this node 3:99 /blocks/b/regtest/blocks\n");
    // The second text is the record written over a longer one. The rest stands on the second line
    // but does not have that line's wording, so written_for stays empty.
    for (const std::string& text : {record, record + "er/regtest/blocks\n"}) {
        const std::optional<node::UsedBlocksFolder> parsed{node::ParseUsedBlocksFolder(text)};
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->blocks_folder, used.blocks_folder);
        EXPECT_EQ(parsed->path, used.path);
        // An earlier build's record names no data folder it was written for.
        EXPECT_FALSE(parsed->written_for);
    }
    // The record also names the data folder it was written for, on its
    // second line: a copy of that data folder finds another one there.
    // The third line numbers the start that wrote it.
    const node::UsedBlocksFolder written{
        used.blocks_folder, used.path,
        node::BlocksFolderOwner{{.device = 3, .inode = 7}, "/data/a b/regtest", 0}, 5};
    // A path runs to the end of its line, so the space in '/data/a b' needs no quoting.
    const std::string three_lines{node::FormatUsedBlocksFolder(written)};
    EXPECT_EQ(three_lines, "blocks folder of this node 3:99 /blocks/b/regtest/blocks\n"
                           "written for the data folder 3:7 /data/a b/regtest\n"
                           "start number 5\n");
    // The added 1 falls on a fourth line, so the start stays 5 and does not become 51.
    for (const std::string& text : {three_lines, three_lines + "1\n"}) {
        const std::optional<node::UsedBlocksFolder> parsed{node::ParseUsedBlocksFolder(text)};
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->path, used.path);
        ASSERT_TRUE(parsed->written_for);
        EXPECT_EQ(parsed->written_for->data_folder, written.written_for->data_folder);
        EXPECT_EQ(parsed->written_for->path, "/data/a b/regtest");
        // The number belongs to the whole record, not to the data folder named in it, whose own
        // start was given as 0.
        EXPECT_EQ(parsed->start, 5u);
    }
    // The blocks folder's own record, or an earlier build's empty lock
    // file, records no blocks folder.
    EXPECT_FALSE(node::ParseUsedBlocksFolder("blocks of the node of data folder 3:99 /data/a/regtest\n"));
    EXPECT_FALSE(node::ParseUsedBlocksFolder(""));
}

// Headers that differ in the nonce alone hash differently, which makes Header(2) another block
// than Header(1). The nonce is not searched for, so the hash need not meet nBits.
CBlockHeader Header(uint32_t nonce)
{
    CBlockHeader header;
    header.nVersion = 1;
    header.nTime = 1'700'000'000;
    header.nBits = 0x207fffff;
    header.nNonce = nonce;
    return header;
}

std::vector<std::byte> HeaderBytes(const CBlockHeader& header)
{
    DataStream stream;
    stream << header;
    // Copied out, because the stream and its buffer end with this function.
    return {stream.data(), stream.data() + stream.size()};
}

//! A block file holding `header` at byte 8 (after its record's prefix),
//! `size` bytes long, stored through `key` (all zero: as is).
void WriteBlockFile(const fs::path& path, const CBlockHeader& header, size_t size,
                    const std::array<std::byte, 8>& key)
{
    // Starts as zeros. Nothing but the header is filled in, so the file holds no transactions that
    // a check could read.
    std::vector<std::byte> bytes(size);
    const std::vector<std::byte> header_bytes{HeaderBytes(header)};
    // Stops at the file's end, so a small size cuts the header instead of writing past the buffer.
    // The 80 bytes of a header take up bytes 8 to 87.
    for (size_t i{0}; i < header_bytes.size() && 8 + i < size; ++i)
        bytes[8 + i] = header_bytes[i];
    // The key repeats by position in the file, not in the record: byte 8, the header's first,
    // takes key[0] again. The fill past the header goes through the key too, unlike the tail in
    // WriteRecords.
    for (size_t i{0}; i < size; ++i)
        bytes[i] ^= key[i % key.size()];
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(BlocksFolderOwner, AnIndexIsComparedWithTheBlockFilesItRecords)
{
    const CBlockHeader tip_header{Header(1)};
    const uint256 tip_hash{tip_header.GetHash()};
    const std::string tip_hex{tip_hash.HexText()};
    constexpr std::array<std::byte, 8> no_key{};
    // Eight different bytes, so that a key applied at a wrong offset does not give the header
    // back.
    constexpr std::array<std::byte, 8> key{std::byte{0x11}, std::byte{0x22}, std::byte{0x33},
                                           std::byte{0x44}, std::byte{0x55}, std::byte{0x66},
                                           std::byte{0x77}, std::byte{0x88}};
    struct Row
    {
        const char* name;
        std::array<std::byte, 8> key;
        std::optional<CBlockHeader> in_file; //!< none: no block file
        size_t file_size;
        uint32_t data_pos;
        // The exact message expected, or none when index and files agree.
        std::optional<std::string> differs;
    };
    // The shorter file lacks 50 of the 200 recorded bytes, but its header is whole, so the length
    // alone is wrong. At 4050 a header would end at 4130, past the file's 4096 bytes, hence the
    // message that there is no block rather than another one.
    const std::vector<Row> rows{
        {"agrees", no_key, tip_header, 4096, 8, std::nullopt},
        {"agrees through the folder's key", key, tip_header, 4096, 8, std::nullopt},
        {"no block file", no_key, std::nullopt, 0, 8,
         "it records 200 bytes of blocks in 'blk00000.dat', which this directory does not hold"},
        {"a shorter block file", no_key, tip_header, 150, 8,
         "it records 200 bytes of blocks in 'blk00000.dat', which holds 150"},
        {"another block at the place", no_key, Header(2), 4096, 8,
         "its block " + tip_hex +
             " at height 5 is recorded at byte 8 of 'blk00000.dat', which holds another "
             "block there"},
        {"the place beyond the file's end", no_key, tip_header, 4096, 4050,
         "its block " + tip_hex +
             " at height 5 is recorded at byte 4050 of 'blk00000.dat', which holds no "
             "block there"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempLogDir dir;
        const fs::path index{dir.Path() / "index"};
        const fs::path blocks{dir.Path() / "blocks"};
        fs::create_directories(blocks);
        {
            // Has its own scope so that the store is closed before its path is handed to the
            // function under test.
            kernel::BlockTreeDB tree{DBParams{.path = index, .cache_size = 1 << 20}};
            CBlockFileInfo info;
            info.nBlocks = 1;
            info.nSize = 200;
            CBlockIndex entry{tip_header};
            // The entry keeps a pointer and no copy, so tip_hash has to outlive it.
            entry.phashBlock = &tip_hash;
            entry.nHeight = 5;
            // Marks the block's data as stored, which is what gives nFile and nDataPos their
            // meaning.
            entry.nStatus = BLOCK_HAVE_DATA;
            entry.nFile = 0;
            entry.nDataPos = row.data_pos;
            tree.WriteIndexBatch({{0, &info}}, 0, {&entry});
        }
        // Written for keyed rows alone, so the other rows also cover a folder without a key file.
        if (row.key != no_key) {
            std::ofstream out{blocks / "xor.dat", std::ios::binary};
            out.write(reinterpret_cast<const char*>(row.key.data()),
                      static_cast<std::streamsize>(row.key.size()));
        }
        // Without a header the folder stays empty, and the row's file_size of 0 is not used.
        if (row.in_file) WriteBlockFile(blocks / "blk00000.dat", *row.in_file, row.file_size, row.key);
        const int folder{::open(blocks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_GE(folder, 0);
        // An EXPECT, so that a mismatch still reaches the close below and the remaining rows run.
        EXPECT_EQ(node::BlockIndexDisagreement(index, folder), row.differs);
        ::close(folder);
    }
}

TEST(BlocksFolderOwner, APrunedNodesFolderAgreesWithItsIndex)
{
    // A pruned node's index keeps an emptied record of each pruned file,
    // and its folder no longer holds those files.
    TempLogDir dir;
    const fs::path index{dir.Path() / "index"};
    const fs::path blocks{dir.Path() / "blocks"};
    fs::create_directories(blocks);
    const CBlockHeader tip_header{Header(4)};
    const uint256 tip_hash{tip_header.GetHash()};
    {
        kernel::BlockTreeDB tree{DBParams{.path = index, .cache_size = 1 << 20}};
        // Left at zero blocks and zero bytes. The missing blk00000.dat is then no disagreement,
        // whereas a missing file with 200 recorded bytes is one in the test above.
        const CBlockFileInfo pruned;
        CBlockFileInfo kept;
        kept.nBlocks = 1;
        kept.nSize = 200;
        CBlockIndex entry{tip_header};
        entry.phashBlock = &tip_hash;
        entry.nHeight = 9;
        entry.nStatus = BLOCK_HAVE_DATA;
        entry.nFile = 1;
        entry.nDataPos = 8;
        tree.WriteIndexBatch({{0, &pruned}, {1, &kept}}, 1, {&entry});
    }
    WriteBlockFile(blocks / "blk00001.dat", tip_header, 4096, {});
    const int folder{::open(blocks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(folder, 0);
    EXPECT_EQ(node::BlockIndexDisagreement(index, folder), std::nullopt);
    ::close(folder);
}

//! `size` raw bytes, zero but for a record's bytes in [from, to): as a
//! block file holds them on disk, the space it keeps ready past its use
//! zeros.
void WriteRawFile(const fs::path& path, size_t size, size_t from, size_t to)
{
    std::vector<char> bytes(size);
    // The value depends on the position and is zero where the low byte of i is 0x5a, as at byte
    // 90. The ranges used below all end in a non-zero byte: 89, 199 or 259.
    for (size_t i{from}; i < to && i < size; ++i)
        bytes[i] = static_cast<char>(0x5a ^ i);
    std::ofstream out{path, std::ios::binary};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(BlocksFolderOwner, BlocksPastWhatTheIndexRecordsAreFound)
{
    // The index records 200 bytes of blocks in blk00000.dat (its last file).
    struct Row
    {
        const char* name;
        size_t first_used;  //!< bytes of blk00000.dat that hold data
        // A value of 0 can also go with a file that is there but holds zeros; second_there tells
        // the two apart.
        size_t second_used; //!< the same of blk00001.dat; 0: none there
        bool second_there;
        std::optional<std::string> newer;
    };
    // Each file written is 4096 bytes long, so its length says nothing and the contents have to
    // decide. With 260 bytes used, bytes 200 to 259 are data the index does not know of; with 200
    // used, zeros alone follow the recorded end.
    const std::vector<Row> rows{
        {"exactly what it records, the rest kept ready", 200, 0, false, std::nullopt},
        {"an empty next file kept ready", 200, 0, true, std::nullopt},
        {"more blocks in its last file", 260, 0, false,
         "'blk00000.dat' holds blocks past the 200 bytes it records there"},
        {"blocks in a file after its last", 200, 90, true,
         "it records no blocks in 'blk00001.dat', which holds blocks"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempLogDir dir;
        const fs::path index{dir.Path() / "index"};
        const fs::path blocks{dir.Path() / "blocks"};
        fs::create_directories(blocks);
        {
            kernel::BlockTreeDB tree{DBParams{.path = index, .cache_size = 1 << 20}};
            CBlockFileInfo info;
            info.nBlocks = 1;
            info.nSize = 200;
            // Records file 0 without any block entry: the file records are enough for this check.
            tree.WriteIndexBatch({{0, &info}}, 0, {});
        }
        WriteRawFile(blocks / "blk00000.dat", 4096, 0, row.first_used);
        if (row.second_there) WriteRawFile(blocks / "blk00001.dat", 4096, 0, row.second_used);
        const int folder{::open(blocks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_GE(folder, 0);
        EXPECT_EQ(node::BlocksPastIndex(index, folder), row.newer);
        ::close(folder);
    }
}

//! `records` block records one after the other from byte 0 of a file
//! `size` bytes long (each its prefix, a length of 40 and 40 bytes of
//! block), stored through `key`; the rest zeros.
void WriteRecords(const fs::path& path, size_t records, size_t size, const std::array<std::byte, 8>& key)
{
    // Callers keep records * 48 within size, as nothing here checks it. A file of 4096 bytes has
    // room for 85 records.
    std::vector<std::byte> bytes(size);
    for (size_t r{0}; r < records; ++r) {
        // A record takes 48 bytes: 4 of prefix, 4 of length and 40 of block. A second one
        // therefore starts at byte 48, where the first sign of more than one block appears.
        const size_t at{r * 48};
        for (size_t i{0}; i < 4; ++i)
            bytes[at + i] = std::byte{0xa5};
        // The low byte of the length. The three after it stay zero, which makes 40 in
        // little-endian order.
        bytes[at + 4] = std::byte{40};
        for (size_t i{8}; i < 48; ++i)
            bytes[at + i] = std::byte{0x3c};
    }
    // The space kept ready past them is zeros on disk, as the node leaves it.
    for (size_t i{0}; i < records * 48; ++i)
        bytes[i] ^= key[i % key.size()];
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(BlocksFolderOwner, AnIndexRecordingNoFileIsJudgedButForAFirstBlock)
{
    // A store made and never written records no block file: a first start
    // stopped before its index was written has its genesis block at the
    // start of the first file, and nothing more.
    constexpr std::array<std::byte, 8> no_key{};
    constexpr std::array<std::byte, 8> key{std::byte{0x11}, std::byte{0x22}, std::byte{0x33},
                                           std::byte{0x44}, std::byte{0x55}, std::byte{0x66},
                                           std::byte{0x77}, std::byte{0x88}};
    struct Row
    {
        const char* name;
        std::array<std::byte, 8> key;
        size_t first_records;  //!< records in blk00000.dat; its file is there when any is
        size_t second_records; //!< the same of blk00001.dat
        std::optional<std::string> newer;
    };
    // One record in the first file is accepted and a second is reported, while in the second file
    // a single one is enough. In keyed rows the tail is zeros on disk and would read as key bytes
    // through the key, so unused space has to be told by the raw bytes.
    const std::vector<Row> rows{
        {"no block file", no_key, 0, 0, std::nullopt},
        {"its first block only", no_key, 1, 0, std::nullopt},
        {"its first block only, through the folder's key", key, 1, 0, std::nullopt},
        {"more blocks in the first file", no_key, 3, 0,
         "it records no block file, and 'blk00000.dat' holds blocks past its first"},
        {"more blocks in the first file, through the folder's key", key, 2, 0,
         "it records no block file, and 'blk00000.dat' holds blocks past its first"},
        {"blocks in the second file", no_key, 1, 1,
         "it records no block file, and 'blk00001.dat' holds blocks"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempLogDir dir;
        const fs::path index{dir.Path() / "index"};
        const fs::path blocks{dir.Path() / "blocks"};
        fs::create_directories(blocks);
        {
            // Opening creates the store, and closing it at once leaves it without any file record.
            kernel::BlockTreeDB tree{DBParams{.path = index, .cache_size = 1 << 20}};
        }
        if (row.key != no_key) {
            std::ofstream out{blocks / "xor.dat", std::ios::binary};
            out.write(reinterpret_cast<const char*>(row.key.data()),
                      static_cast<std::streamsize>(row.key.size()));
        }
        // No records means no file at all, not an empty one.
        if (row.first_records > 0) WriteRecords(blocks / "blk00000.dat", row.first_records, 4096, row.key);
        if (row.second_records > 0) WriteRecords(blocks / "blk00001.dat", row.second_records, 4096, row.key);
        const int folder{::open(blocks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_GE(folder, 0);
        EXPECT_EQ(node::BlocksPastIndex(index, folder), row.newer);
        ::close(folder);
    }
}

TEST(BlocksFolderOwner, WhatAnIndexRecordsOfFilesIsRead)
{
    using Ends = std::vector<node::IndexedEnd>;
    // The files asked about; the answers come back in the same order. The size of 1 given with
    // each does not show in the sizes returned below.
    const Ends asked{{0, 1}, {1, 1}, {2, 1}};
    TempLogDir dir;
    EXPECT_FALSE(node::IndexedFilesOf(dir.Path() / "absent", asked));
    // Asking about a store that is not there must not create one.
    EXPECT_FALSE(fs::exists(dir.Path() / "absent"));
    const fs::path index{dir.Path() / "index"};
    {
        kernel::BlockTreeDB tree{DBParams{.path = index, .cache_size = 1 << 20}};
    }
    std::optional<node::IndexedFiles> files{node::IndexedFilesOf(index, asked)};
    ASSERT_TRUE(files);
    // No value means that the index has no record of the file. That differs from 0, which the
    // emptied record of a pruned file gives below.
    EXPECT_EQ(files->sizes, (std::vector<std::optional<uint64_t>>{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(files->rebuilding);
    {
        kernel::BlockTreeDB tree{DBParams{.path = index, .cache_size = 1 << 20}};
        // A pruned file's record is emptied.
        const CBlockFileInfo pruned;
        CBlockFileInfo last;
        last.nSize = 300;
        tree.WriteIndexBatch({{0, &pruned}, {1, &last}}, 1, {});
    }
    files = node::IndexedFilesOf(index, asked);
    ASSERT_TRUE(files);
    // In the order asked: file 0 has an emptied record, file 1 holds 300 bytes, and file 2 lies
    // beyond the last one recorded.
    EXPECT_EQ(files->sizes, (std::vector<std::optional<uint64_t>>{0, 300, std::nullopt}));
    EXPECT_FALSE(files->rebuilding);
    {
        // Opens the same store again, so the steps build on each other; the flag is the one thing
        // changed since the last lookup.
        kernel::BlockTreeDB tree{DBParams{.path = index, .cache_size = 1 << 20}};
        tree.WriteReindexing(true, std::nullopt);
    }
    files = node::IndexedFilesOf(index, asked);
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->rebuilding);
}

TEST(BlocksFolderOwner, NoIndexOrOneWithoutBlockFilesIsNoJudgment)
{
    TempLogDir dir;
    const fs::path blocks{dir.Path() / "blocks"};
    fs::create_directories(blocks);
    // Puts a real block file in the folder, so the empty result comes from the index and not from
    // a lack of files.
    WriteBlockFile(blocks / "blk00000.dat", Header(3), 4096, {});
    const int folder{::open(blocks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(folder, 0);
    // No index store there: nothing is made.
    EXPECT_EQ(node::BlockIndexDisagreement(dir.Path() / "absent", folder), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.Path() / "absent"));
    // A store that records no block file (made, never written).
    const fs::path empty{dir.Path() / "empty"};
    {
        kernel::BlockTreeDB tree{DBParams{.path = empty, .cache_size = 1 << 20}};
    }
    // This check speaks of files the index records, and here it records none. Blocks in the folder
    // of such an index are reported by BlocksPastIndex instead.
    EXPECT_EQ(node::BlockIndexDisagreement(empty, folder), std::nullopt);
    ::close(folder);
}

} // namespace
