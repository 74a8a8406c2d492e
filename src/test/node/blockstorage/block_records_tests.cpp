/*
 * Writes blocks through the block manager, then checks both the bytes in the block file and what
 * the manager's reads return or log. A record is the message start, a four-byte size and the
 * serialized block, and a position names the block's first byte, eight past the start of its
 * record. Failure cases overwrite header fields in file 0 through the fixture, under the manager's
 * key, so that the manager sees the chosen plain bytes. Log captures are set up before the reads
 * whose messages they check, and expected lines are compared with their level prefix and trailing
 * newline.
 */
#include <node/blockstorage/blockmanager.h>

#include <crypto/bytes/hex_base.h>
#include <test/fixtures/blockstorage_setup.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using node::ReadRawError;
using test_blockstorage::BlockStorageTest;
using test_blockstorage::MakeBlock;
using test_blockstorage::Obfuscated;
using test_blockstorage::ReadFileBytes;
using test_blockstorage::SerializeBlock;

// Builds the expected plain record independently of the manager. The size is written low byte
// first, so a payload of 300 bytes gives 2c 01 00 00.
std::vector<std::byte> RecordBytes(const MessageStartChars& magic, const std::vector<std::byte>& payload)
{
    std::vector<std::byte> record;
    for (const uint8_t b : magic)
        record.push_back(std::byte{b});
    const uint32_t size{static_cast<uint32_t>(payload.size())};
    for (int i = 0; i < 4; ++i)
        record.push_back(std::byte(static_cast<uint8_t>(size >> (8 * i))));
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

// Compares whole lines, so the "[error] " prefix and the final newline must be part of `line`.
bool HasLine(const LogCapture& log, const std::string& line)
{
    const auto lines{log.Lines()};
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

//! A line that starts with `head` and ends with `tail` (stream failures
//! carry the library's suffix after their own text).
bool HasLineAround(const LogCapture& log, const std::string& head, const std::string& tail)
{
    for (const std::string& line : log.Lines()) {
        // Both ends must match within one line; two separate messages cannot satisfy the check
        // together.
        if (line.starts_with(head) && line.ends_with(tail)) return true;
    }
    return false;
}

// Adds direct access to the block files, so that a test can look at or damage a record without
// going through the manager's writer.
class BlockRecordsTest : public BlockStorageTest
{
protected:
    // The number is padded to five digits: file 0 is blk00000.dat.
    fs::path BlkFile(int n) const { return BlocksDir() / tinyformat::FormatToString("blk%05u.dat", n); }

    //! Overwrites `plain` at `offset` of block file 0 under the manager's key.
    void Patch(const node::BlockManager& man, uint64_t offset, std::vector<std::byte> plain)
    {
        // Mode "rb+" needs an existing file and keeps its other bytes, where "wb" would empty it.
        // The key is handed to the stream, so `plain` is what the manager reads back at that
        // offset.
        AutoFile file{std::fopen(fs::PathToUtf8(BlkFile(0)).c_str(), "rb+"), man.BlocksKey()};
        file.seek(static_cast<int64_t>(offset), SEEK_SET);
        file.write(plain);
    }
};

TEST_F(BlockRecordsTest, WrittenRecordsAreTheLayoutUnderTheKey)
{
    auto man{MakeManager()};
    ASSERT_TRUE(man->BlocksKey()) << "a fresh directory is obfuscated";
    const CBlock first{MakeBlock(*m_params, uint256{}, 0, m_rng)};
    const CBlock second{MakeBlock(*m_params, first.GetHash(), 1, m_rng, 5)};
    const auto payload1{SerializeBlock(first)};
    const auto payload2{SerializeBlock(second)};

    const FlatFilePos pos1{man->WriteBlock(first, 0)};
    const FlatFilePos pos2{man->WriteBlock(second, 1)};
    // Positions skip the record header. With a first payload of 250 bytes, the second record
    // starts at 258 and its position is 266.
    EXPECT_EQ(pos1, (FlatFilePos{0, 8}));
    EXPECT_EQ(pos2, (FlatFilePos{0, 8 + payload1.size() + 8}));
    // The comparison below covers the whole file, so the finalized file must end exactly at the
    // second record.
    EXPECT_TRUE(man->SyncBlockFile(0, /*finalize=*/true, /*finalize_undo=*/false));

    std::vector<std::byte> expected{RecordBytes(m_params->MessageStart(), payload1)};
    const auto record2{RecordBytes(m_params->MessageStart(), payload2)};
    expected.insert(expected.end(), record2.begin(), record2.end());
    // Both records are put under the key as one buffer, so the key must run on across the record
    // boundary and not start afresh at the second record.
    EXPECT_EQ(ReadFileBytes(BlkFile(0)), Obfuscated(expected, man->BlocksKey(), 0));

    const auto raw{man->ReadRawBlock(pos2)};
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, payload2);

    CBlock read;
    ASSERT_TRUE(man->ReadBlock(read, pos1, first.GetHash()));
    EXPECT_EQ(SerializeBlock(read), payload1);
    // The recorded file size counts the headers too: both payloads plus 16 bytes.
    EXPECT_EQ(man->m_blockfile_info[0].nSize, expected.size());
}

TEST_F(BlockRecordsTest, ZeroKeyStoresThePlainLayout)
{
    // With the key switched off, the file must equal the plain record with no transformation in
    // the comparison.
    auto man{MakeManager(false, /*xor_blocks=*/false)};
    const CBlock block{MakeBlock(*m_params, uint256{}, 0, m_rng)};
    ASSERT_FALSE(man->WriteBlock(block, 0).IsNull());
    EXPECT_TRUE(man->SyncBlockFile(0, true, false));
    EXPECT_EQ(ReadFileBytes(BlkFile(0)), RecordBytes(m_params->MessageStart(), SerializeBlock(block)));
}

TEST_F(BlockRecordsTest, PartsOfARawBlock)
{
    auto man{MakeManager()};
    const CBlock block{MakeBlock(*m_params, uint256{}, 0, m_rng)};
    const auto payload{SerializeBlock(block)};
    const uint64_t n{payload.size()};
    const FlatFilePos pos{man->WriteBlock(block, 0)};

    LogCapture log;
    // A part is an offset into the payload and a length. The full range {0, n} is the largest
    // accepted one.
    const auto whole{man->ReadRawBlock(pos, std::pair<uint64_t, uint64_t>{0, n})};
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, payload);
    // The last byte is the upper edge: offset n - 1 with length 1 ends exactly at n.
    const auto last{man->ReadRawBlock(pos, std::pair<uint64_t, uint64_t>{n - 1, 1})};
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, std::vector<std::byte>{payload.back()});
    // Bytes 80 to 82 come straight after the 80-byte block header.
    const auto middle{man->ReadRawBlock(pos, std::pair<uint64_t, uint64_t>{80, 3})};
    ASSERT_TRUE(middle);
    EXPECT_EQ(*middle, (std::vector<std::byte>{payload.begin() + 80, payload.begin() + 83}));

    // In order: a start at the very end, a length one too long, an empty part, and a sum that
    // overflows. The last wraps to 1 in 64 bits, so a check on offset plus length alone would
    // accept it.
    const std::pair<uint64_t, uint64_t> bad[] = {
        {n, 1}, {0, n + 1}, {5, 0}, {std::numeric_limits<uint64_t>::max(), 2}};
    for (const auto& part : bad) {
        const auto result{man->ReadRawBlock(pos, part)};
        ASSERT_FALSE(result) << part.first << "," << part.second;
        EXPECT_EQ(result.error(), ReadRawError::BadPartRange);
    }
    // The capture began before the good reads as well, so those must not log either.
    EXPECT_TRUE(log.Lines().empty()) << "a bad range is not logged";
}

TEST_F(BlockRecordsTest, HeaderAndSizeChecks)
{
    auto man{MakeManager()};
    const CBlock block{MakeBlock(*m_params, uint256{}, 0, m_rng)};
    const FlatFilePos pos{man->WriteBlock(block, 0)};

    LogCapture log;
    // A null position and one at byte 7 both leave no room for the eight header bytes in front of
    // the payload, so the read must fail at the header.
    for (const FlatFilePos& p : {FlatFilePos{}, FlatFilePos{0, 7}}) {
        const auto result{man->ReadRawBlock(p)};
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ReadRawError::IoError);
        EXPECT_TRUE(
            HasLine(log, "[error] Failed for " + p.Describe() + " while reading raw block storage header\n"));
    }

    // The largest size passes the check (and the read then runs out of
    // file); one byte more is refused before anything is allocated.
    Patch(*man, 4, {std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x02}});
    // The patched bytes 00 00 00 02 are the size 0x02000000, which is 33554432. The end-of-file
    // message shows that the size check let it through.
    EXPECT_FALSE(man->ReadRawBlock(pos));
    EXPECT_TRUE(HasLineAround(log, "[error] Read from block file failed: AutoFile::read: end of file",
                              " for " + pos.Describe() + " while reading raw block\n"));
    // Raising the low byte to 01 makes the size 33554433, one above the limit.
    Patch(*man, 4, {std::byte{0x01}, std::byte{0x00}, std::byte{0x00}, std::byte{0x02}});
    EXPECT_FALSE(man->ReadRawBlock(pos));
    EXPECT_TRUE(HasLine(log, "[error] Block data is larger than maximum deserialization size for " +
                                 pos.Describe() + ": 33554433 versus 33554432 while reading raw block\n"));

    // The oversized length is still in place, so the mismatch message shows that a bad size does
    // not keep the message start from being checked.
    Patch(*man, 0, {std::byte{0xde}, std::byte{0xad}, std::byte{0xbe}, std::byte{0xef}});
    EXPECT_FALSE(man->ReadRawBlock(pos));
    EXPECT_TRUE(HasLine(log, "[error] Block magic mismatch for " + pos.Describe() +
                                 ": deadbeef versus expected " + BytesToHex(m_params->MessageStart()) +
                                 " while reading raw block\n"));
}

TEST_F(BlockRecordsTest, ReadBlockChecksHashAndProofOfWork)
{
    auto man{MakeManager()};
    const CBlock block{MakeBlock(*m_params, uint256{}, 0, m_rng)};
    const FlatFilePos pos{man->WriteBlock(block, 0)};
    CBlock unmined{MakeBlock(*m_params, block.GetHash(), 1, m_rng)};
    // Steps the nonce until the hash misses the target, which leaves a block that is well formed
    // except for its proof of work.
    while (CheckProofOfWork(unmined.GetHash(), unmined.nBits, m_params->GetConsensus()))
        ++unmined.nNonce;
    const FlatFilePos bad_pos{man->WriteBlock(unmined, 1)};

    LogCapture log;
    CBlock read;
    // Without an expected hash there is nothing to compare, and the block is accepted on its own
    // proof of work.
    EXPECT_TRUE(man->ReadBlock(read, pos, std::nullopt));
    // The block is intact, so only the hash comparison can fail. The log names the hash read first
    // and the expected one second.
    EXPECT_FALSE(man->ReadBlock(read, pos, uint256::ONE));
    EXPECT_TRUE(HasLine(log, "[error] GetHash() doesn't match index at " + pos.Describe() +
                                 " while reading block (" + block.GetHash().ToReversedHex() +
                                 " != " + uint256::ONE.ToReversedHex() + ")\n"));
    // The correct hash is passed here, which leaves the proof of work as the only reason to fail.
    EXPECT_FALSE(man->ReadBlock(read, bad_pos, unmined.GetHash()));
    EXPECT_TRUE(
        HasLine(log, "[error] Errors in block header at " + bad_pos.Describe() + " while reading block\n"));

    // By index entry: only with BLOCK_HAVE_DATA, and under the entry's hash.
    CBlockIndex* best{nullptr};
    CBlockIndex* entry{man->InsertBlockHeader(block, best)};
    // The entry comes from a header alone, so the file and position are filled in by hand.
    entry->nFile = pos.nFile;
    entry->nDataPos = pos.nPos;
    // The position is already valid; the read must still be refused because the status lacks the
    // data flag.
    EXPECT_FALSE(man->ReadBlock(read, *entry));
    entry->nStatus |= BLOCK_HAVE_DATA;
    EXPECT_TRUE(man->ReadBlock(read, *entry));
    EXPECT_EQ(read.GetHash(), block.GetHash());
}

TEST_F(BlockRecordsTest, ReadIntoAUsedBlockGivesOnlyTheBlockRead)
{
    // A block object used before (more transactions, checked flags set) is
    // read into: it holds exactly the new block; a failed read leaves it
    // null.
    auto man{MakeManager()};
    // The first block has more transactions than the second, so the second read has to shrink the
    // list.
    const CBlock big{MakeBlock(*m_params, uint256{}, 0, m_rng, 9)};
    const CBlock small{MakeBlock(*m_params, big.GetHash(), 1, m_rng, 1)};
    const FlatFilePos big_pos{man->WriteBlock(big, 0)};
    const FlatFilePos small_pos{man->WriteBlock(small, 1)};

    CBlock read;
    ASSERT_TRUE(man->ReadBlock(read, big_pos, big.GetHash()));
    // These flags describe the block held before. If they survived the next read, the new block
    // would pass as already checked.
    read.checked = read.checked_witness_commitment = read.checked_merkle_root = true;
    ASSERT_TRUE(man->ReadBlock(read, small_pos, small.GetHash()));
    EXPECT_EQ(SerializeBlock(read), SerializeBlock(small));
    // The sizes must agree before the loop indexes both lists with the same counter.
    ASSERT_EQ(read.vtx.size(), small.vtx.size());
    for (size_t i = 0; i < read.vtx.size(); ++i)
        EXPECT_EQ(read.vtx[i]->GetWitnessHash(), small.vtx[i]->GetWitnessHash());
    EXPECT_FALSE(read.checked || read.checked_witness_commitment || read.checked_merkle_root);

    LogCapture log;
    // Nothing was written to file 7, so this read fails before any block data arrives, and the
    // object must still lose its old contents.
    EXPECT_FALSE(man->ReadBlock(read, FlatFilePos{7, 8}, std::nullopt));
    EXPECT_TRUE(read.vtx.empty());
    EXPECT_TRUE(read.hashMerkleRoot.IsNull());
    EXPECT_EQ(read.nNonce, 0u);
}

TEST_F(BlockRecordsTest, ReadIntoAUsedBlockEqualsAFreshReadAndSparesSharedTransactions)
{
    // Blocks of several sizes, each read into a block object that holds
    // another one (fewer, as many or more transactions), some of whose
    // transactions are also held elsewhere: the object ends as a fresh read
    // of the block, and the transactions held elsewhere are untouched.
    auto man{MakeManager()};
    std::vector<CBlock> blocks;
    std::vector<FlatFilePos> positions;
    uint256 prev;
    // The pairs formed from these counts cover growing, shrinking and equal lists. The count 6
    // appears twice so that two different blocks of equal length also meet.
    for (const size_t extra : {size_t{0}, size_t{1}, size_t{6}, size_t{6}, size_t{11}}) {
        // The list's size before the push serves as the block's height; the next line subtracts
        // one to get the same height after the push.
        blocks.push_back(MakeBlock(*m_params, prev, static_cast<int>(blocks.size()), m_rng, extra));
        positions.push_back(man->WriteBlock(blocks.back(), static_cast<int>(blocks.size()) - 1));
        prev = blocks.back().GetHash();
    }
    for (size_t first = 0; first < blocks.size(); ++first) {
        // The second index also takes the value of the first, so reading a block over itself is
        // covered.
        for (size_t second = 0; second < blocks.size(); ++second) {
            SCOPED_TRACE(testing::Message() << first << " then " << second);
            CBlock read;
            ASSERT_TRUE(man->ReadBlock(read, positions[first], blocks[first].GetHash()));
            std::vector<CTransactionRef> held;
            // Every other transaction is held, so the object read into has both shared and
            // unshared ones at the second read.
            for (size_t i = 0; i < read.vtx.size(); i += 2)
                held.push_back(read.vtx[i]);

            ASSERT_TRUE(man->ReadBlock(read, positions[second], blocks[second].GetHash()));
            CBlock fresh;
            // The reference is read into an empty object, which has no old state that could leak
            // into the result.
            ASSERT_TRUE(man->ReadBlock(fresh, positions[second], blocks[second].GetHash()));
            EXPECT_EQ(SerializeBlock(read), SerializeBlock(fresh));
            EXPECT_EQ(SerializeBlock(read), SerializeBlock(blocks[second]));
            ASSERT_EQ(read.vtx.size(), blocks[second].vtx.size());
            for (size_t i = 0; i < read.vtx.size(); ++i) {
                EXPECT_EQ(read.vtx[i]->GetHash(), blocks[second].vtx[i]->GetHash());
                EXPECT_EQ(read.vtx[i]->GetWitnessHash(), blocks[second].vtx[i]->GetWitnessHash());
            }
            for (size_t k = 0; k < held.size(); ++k) {
                // The held references were taken at indexes 0, 2, 4 and so on, so number k belongs
                // to transaction 2k of the first block.
                const CTransaction& original{*blocks[first].vtx[2 * k]};
                EXPECT_EQ(held[k]->GetHash(), original.GetHash());
                EXPECT_EQ(held[k]->GetWitnessHash(), original.GetWitnessHash());
                // A count of one means that the second read let go of the old transaction.
                // Together with the unchanged hashes above, it shows that a shared transaction was
                // replaced and not overwritten in place.
                EXPECT_EQ(held[k].use_count(), 1);
            }
        }
    }
}

TEST_F(BlockRecordsTest, UndecodableRecordLeavesNoOldTransactionsInAUsedBlock)
{
    // A record whose payload ends inside the header, or inside the
    // transactions, fails to decode; the block object read into held
    // another block before, and none of its old transactions is left in it.
    auto man{MakeManager()};
    const CBlock first{MakeBlock(*m_params, uint256{}, 0, m_rng, 6)};
    const FlatFilePos first_pos{man->WriteBlock(first, 0)};
    const CBlock second{MakeBlock(*m_params, first.GetHash(), 1, m_rng, 6)};
    const FlatFilePos second_pos{man->WriteBlock(second, 1)};
    ASSERT_TRUE(man->SyncBlockFile(0, true, false));

    // Size 40 stops halfway through the 80-byte header. Size 181 covers the header, one byte of
    // transaction count and 100 bytes of transaction data, so decoding fails after the header has
    // been read.
    for (const uint32_t size : {uint32_t{40}, uint32_t{80 + 1 + 100}}) {
        SCOPED_TRACE(size);
        std::vector<std::byte> size_field;
        for (int i = 0; i < 4; ++i)
            size_field.push_back(std::byte(static_cast<uint8_t>(size >> (8 * i))));
        // The size field is the four bytes directly before the payload. The second pass overwrites
        // the value set by the first, and the first record stays intact for the read below.
        Patch(*man, second_pos.nPos - 4, size_field);
        CBlock read;
        ASSERT_TRUE(man->ReadBlock(read, first_pos, first.GetHash()));
        // Copies every reference, so each transaction has two owners until the failed read drops
        // the one in the block object.
        std::vector<CTransactionRef> held{read.vtx};

        LogCapture log;
        EXPECT_FALSE(man->ReadBlock(read, second_pos, second.GetHash()));
        EXPECT_TRUE(HasLineAround(log, "[error] Deserialize or I/O error - ",
                                  " at " + second_pos.Describe() + " while reading block\n"));
        // The hashes and counts are not enough on their own: the list itself must be empty, with
        // no partly decoded transactions left in it.
        EXPECT_TRUE(read.vtx.empty());
        for (const CTransactionRef& tx : held)
            EXPECT_EQ(tx.use_count(), 1) << "the failed read kept an old transaction";
    }
}

TEST_F(BlockRecordsTest, MainGenesisIsReadThoughItMissesItsTarget)
{
    // The parameters are replaced before the manager is made, so that it works with the main
    // network's message start and genesis block.
    m_params = CChainParams::MakeMain({});
    const CBlock& genesis{m_params->GenesisBlock()};
    // Guards the premise: if this block met its target, the read below would prove nothing about
    // the exception.
    ASSERT_FALSE(CheckProofOfWork(genesis.GetHash(), genesis.nBits, m_params->GetConsensus()));
    auto man{MakeManager()};
    const FlatFilePos pos{man->WriteBlock(genesis, 0)};
    CBlock read;
    // ReadBlockChecksHashAndProofOfWork shows an ordinary block with such a hash being refused;
    // the genesis block must be let through.
    EXPECT_TRUE(man->ReadBlock(read, pos, genesis.GetHash()));
}

TEST_F(BlockRecordsTest, TruncatedAndForeignRecords)
{
    // Declared outside the scopes because the position is used again after the manager that wrote
    // the record is gone.
    FlatFilePos pos;
    {
        // Each stage has its own manager, so the later ones open a directory that already holds
        // the files.
        auto man{MakeManager()};
        const CBlock first{MakeBlock(*m_params, uint256{}, 0, m_rng)};
        ASSERT_FALSE(man->WriteBlock(first, 0).IsNull());
        pos = man->WriteBlock(MakeBlock(*m_params, first.GetHash(), 1, m_rng), 1);
        ASSERT_TRUE(man->SyncBlockFile(0, true, false));
        // A record of another network (its message start) after the first:
        // the file's first record still matches the key, so it opens.
        const auto foreign{CChainParams::MakeTestNet({})->MessageStart()};
        // Eight bytes before the payload is the start of the second record, where its message
        // start lies.
        Patch(*man, pos.nPos - 8,
              std::vector<std::byte>(reinterpret_cast<const std::byte*>(foreign.data()),
                                     reinterpret_cast<const std::byte*>(foreign.data()) + foreign.size()));
    }
    {
        auto man{MakeManager()};
        LogCapture log;
        const auto result{man->ReadRawBlock(pos)};
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ReadRawError::IoError);
        ASSERT_FALSE(log.Lines().empty());
        // The mismatch must be the last line logged; anything the manager logs earlier does not
        // matter.
        EXPECT_NE(log.Lines().back().find("Block magic mismatch"), std::string::npos);
        // Puts the right message start back, so that the next stage can fail only because of the
        // missing byte.
        const auto own{m_params->MessageStart()};
        Patch(*man, pos.nPos - 8,
              std::vector<std::byte>(reinterpret_cast<const std::byte*>(own.data()),
                                     reinterpret_cast<const std::byte*>(own.data()) + own.size()));
    }
    // Cuts the final byte of the second payload while its size field still promises the full
    // length. The managers of the earlier stages are destroyed by now.
    std::filesystem::resize_file(BlkFile(0), std::filesystem::file_size(BlkFile(0)) - 1);
    auto man{MakeManager()};
    LogCapture log;
    CBlock read;
    // The message speaks of the raw block: ReadBlock fetches the raw record first, so a short file
    // fails there and not in decoding.
    EXPECT_FALSE(man->ReadBlock(read, pos, std::nullopt));
    EXPECT_TRUE(HasLineAround(log, "[error] Read from block file failed: AutoFile::read: end of file",
                              " for " + pos.Describe() + " while reading raw block\n"));
    // File 3 was not written in this test, so the read must report failure for a missing file too.
    EXPECT_FALSE(man->ReadRawBlock(FlatFilePos{3, 8}));
}

} // namespace
