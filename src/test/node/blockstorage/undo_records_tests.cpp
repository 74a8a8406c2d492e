/*
 * Checks the byte format of block undo data and the way the block manager keeps it in rev files.
 * The UndoData tests compare serialization with bytes put together by hand and need no files. The
 * UndoRecordsTest cases first store blocks with Extend, then write undo data for them and read it
 * back, since the undo file and the checksum depend on the block's index entry and its parent.
 * Tests that look at the raw file sync and finalise it first, so that it holds just the used
 * bytes.
 */
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>

#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/stream_checks.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test_blockstorage::BlockStorageTest;
using test_blockstorage::MakeBlock;
using test_blockstorage::Obfuscated;
using test_blockstorage::ReadFileBytes;
using Bytes = std::vector<uint8_t>;

Bytes Serialized(const CBlockUndo& undo) { return test_stream::BytesOf(undo); }

CBlockUndo Parsed(const Bytes& bytes) { return test_stream::ReadWhole<CBlockUndo>(bytes); }

void Append(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }
// Least significant byte first. n may be at most 8, because a shift by 64 or more is undefined.
void AppendLE(Bytes& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

//! A coin with a raw (non-special) three-byte script.
Coin RawCoin(CAmount value, uint32_t height, bool coinbase)
{
    return Coin{CTxOut{value, CScript{} << OP_1 << OP_2 << OP_3}, height, coinbase};
}

TEST(UndoData, SerializedLayout)
{
    // The first byte is the count of transactions, the second the presence byte of the recycle
    // section.
    EXPECT_EQ(Serialized(CBlockUndo{}), (Bytes{0x00, 0x00})) << "no spends, inactive recycle data";

    CBlockUndo undo;
    undo.tx_undos.resize(1);
    undo.tx_undos[0].spent_coins = {RawCoin(0, 0, false), RawCoin(1000, 1, true)};
    // One transaction with two spent coins. Each coin starts with height * 2 + coinbase, so height
    // 1 with the coinbase flag gives 3, and a pad byte follows only when the height is above 0.
    Bytes expected{0x01, 0x02};
    Append(expected, {0x00, 0x00, 0x09, 0x51, 0x52, 0x53}); // code 0, no pad, amount 0, script size 3 + 6
    Append(expected, {0x03, 0x00});                         // height 1 coinbase, then the pad byte
    // One byte is enough only while the encoded amount is below 0x80, where a VARINT needs no
    // second byte; the assertion below guards this.
    expected.push_back(static_cast<uint8_t>(EncodeCompactAmount(1000)));
    Append(expected, {0x09, 0x51, 0x52, 0x53, 0x00});
    ASSERT_LT(EncodeCompactAmount(1000), 0x80U);
    EXPECT_EQ(Serialized(undo), expected);

    undo.recycle.active = true;
    undo.recycle.pool_before = 0x0102030405060708;
    Bytes with_pool{expected};
    // The last byte was the presence byte, so it is switched to 1 in place. The 8-byte pool value
    // and a zero count of expired coins then follow.
    with_pool.back() = 0x01;
    AppendLE(with_pool, 0x0102030405060708, 8);
    with_pool.push_back(0x00);
    EXPECT_EQ(Serialized(undo), with_pool) << "active with no expired coins";

    undo.recycle.expired.push_back(
        {COutPoint{Txid::FromUint256(uint256::ONE), 0x01020304}, RawCoin(0, 200, false)});
    Bytes with_expired{with_pool};
    // Here the last byte is the count of expired coins. The outpoint comes next: a txid of one
    // 0x01 and 31 zero bytes, then the index in little-endian order.
    with_expired.back() = 0x01;
    AppendLE(with_expired, 1, 1);
    with_expired.insert(with_expired.end(), 31, 0x00);
    Append(with_expired, {0x04, 0x03, 0x02, 0x01});
    // Height 200 without coinbase gives code 400. Its low seven bits are 0x10, and the rest is
    // stored less one with the continuation bit, (3 - 1) | 0x80 = 0x82. Unlike a spent coin, an
    // expired one has no pad despite its height.
    Append(with_expired, {0x82, 0x10, 0x00, 0x09, 0x51, 0x52, 0x53}); // VARINT(400): no pad after the code
    EXPECT_EQ(Serialized(undo), with_expired);

    const CBlockUndo back{Parsed(with_expired)};
    EXPECT_EQ(Serialized(back), with_expired);
    ASSERT_EQ(back.recycle.expired.size(), 1U);
    EXPECT_EQ(back.recycle.expired[0].coin.nHeight, 200U);
    EXPECT_EQ(back.tx_undos[0].spent_coins[1].out.nValue, 1000);
    EXPECT_TRUE(back.tx_undos[0].spent_coins[1].fCoinBase);
}

TEST(UndoData, ReaderLeniency)
{
    // Any VARINT after a height above 0 is read and ignored.
    const CBlockUndo padded{Parsed(Bytes{0x01, 0x01, 0x03, 0x05, 0x00, 0x09, 0x51, 0x52, 0x53, 0x00})};
    // The 0x05 stands where the writer puts a zero pad. Were it taken as the amount, the next 0x00
    // would become the script size code and the script below would not match.
    EXPECT_EQ(padded.tx_undos[0].spent_coins[0].nHeight, 1U);
    EXPECT_EQ(padded.tx_undos[0].spent_coins[0].out.scriptPubKey, (CScript{} << OP_1 << OP_2 << OP_3));

    // Any non-zero presence byte is present; a zero one clears the section.
    Bytes present{0x00, 0x02};
    AppendLE(present, 7, 8);
    present.push_back(0x00);
    const CBlockUndo p{Parsed(present)};
    EXPECT_TRUE(p.recycle.active);
    EXPECT_EQ(p.recycle.pool_before, 7);

    // Reads into an object that already holds an active section with pool value 7, which a freshly
    // built one could not test: stale values must be reset, not just left unread.
    DataStream s{std::span<const uint8_t>{Bytes{0x00, 0x00}}};
    CBlockUndo reused{p};
    s >> reused;
    EXPECT_FALSE(reused.recycle.active);
    EXPECT_EQ(reused.recycle.pool_before, 0);
}

// Holds a manager with small block files, so that a few blocks are enough to reach a second file,
// and the chain stored in it.
class UndoRecordsTest : public BlockStorageTest
{
protected:
    std::unique_ptr<node::BlockManager> m_man{MakeManager(/*fastprune=*/true)};
    // Entries come from m_man and are not owned here. The position in the vector is the block's
    // height, which Extend relies on when it takes size() as the next height.
    std::vector<CBlockIndex*> m_chain;

    fs::path RevFile(int n) const { return BlocksDir() / tinyformat::FormatToString("rev%05u.dat", n); }

    //! Stores `n` more blocks (with data) on the chain.
    void Extend(int n, size_t pad = 0)
    {
        for (int i = 0; i < n; ++i) {
            const uint256 prev{m_chain.empty() ? uint256{} : m_chain.back()->GetBlockHash()};
            const int height{static_cast<int>(m_chain.size())};
            const CBlock block{MakeBlock(*m_params, prev, height, m_rng, 1, pad)};
            CBlockIndex* best{nullptr};
            CBlockIndex* entry{m_man->InsertBlockHeader(block, best)};
            const FlatFilePos pos{m_man->WriteBlock(block, height)};
            // A failed ASSERT returns from Extend only, not from the calling test, so the chain
            // may then be shorter than asked for.
            ASSERT_FALSE(pos.IsNull());
            // WriteBlock is not given the index entry, so the position is recorded by hand. The
            // undo data later goes to the rev file with the same number as nFile.
            entry->nFile = pos.nFile;
            entry->nDataPos = pos.nPos;
            entry->nStatus |= BLOCK_HAVE_DATA;
            m_chain.push_back(entry);
        }
    }

    // Mixes zero and non-zero heights with both coinbase states, so records contain coins with and
    // without the pad byte. The coins are not tied to what the stored blocks spend.
    CBlockUndo SampleUndo()
    {
        CBlockUndo undo;
        undo.tx_undos.resize(2);
        undo.tx_undos[0].spent_coins = {RawCoin(5000, 3, false)};
        undo.tx_undos[1].spent_coins = {RawCoin(7, 0, true), RawCoin(123456789, 77, false)};
        return undo;
    }
};

TEST_F(UndoRecordsTest, RecordLayoutAndRoundTrip)
{
    Extend(2);
    const CBlockUndo undo{SampleUndo()};
    BlockValidationState state;
    ASSERT_TRUE(m_man->WriteBlockUndo(undo, state, *m_chain[1]));
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(m_chain[1]->nStatus & BLOCK_HAVE_UNDO);
    // The position points at the payload, past 4 bytes of message start and 4 bytes of size.
    EXPECT_EQ(m_chain[1]->nUndoPos, 8U);
    EXPECT_TRUE(m_man->m_dirty_entries.contains(m_chain[1]));
    // Finalising cuts the file to its used size; without it, preallocated space would break the
    // whole-file comparison below.
    EXPECT_TRUE(m_man->SyncUndoFile(0, /*finalize=*/true));

    const Bytes payload{Serialized(undo)};
    // The checksum covers the parent's hash followed by the payload, which ties a record to its
    // block. The parent's hash itself is not stored in the record.
    Bytes checked(m_chain[0]->GetBlockHash().begin(), m_chain[0]->GetBlockHash().end());
    checked.insert(checked.end(), payload.begin(), payload.end());
    const uint256 checksum{test_tx::DoubleSha256(checked)};
    Bytes record(m_params->MessageStart().begin(), m_params->MessageStart().end());
    AppendLE(record, payload.size(), 4);
    record.insert(record.end(), payload.begin(), payload.end());
    record.insert(record.end(), checksum.begin(), checksum.end());
    const std::vector<std::byte> plain{reinterpret_cast<const std::byte*>(record.data()),
                                       reinterpret_cast<const std::byte*>(record.data()) + record.size()};
    EXPECT_EQ(ReadFileBytes(RevFile(0)), Obfuscated(plain, m_man->BlocksKey(), 0));
    // The overhead is 4 + 4 + 32 = 40 bytes: message start, size and checksum.
    EXPECT_EQ(m_man->m_blockfile_info[0].nUndoSize, payload.size() + UNDO_RECORD_OVERHEAD);

    CBlockUndo read;
    ASSERT_TRUE(m_man->ReadBlockUndo(read, *m_chain[1]));
    EXPECT_EQ(Serialized(read), payload);

    // Written once only.
    EXPECT_TRUE(m_man->WriteBlockUndo(CBlockUndo{}, state, *m_chain[1]));
    // Empty undo data takes 2 bytes, so a second record would have added 42 here. The call still
    // reports success.
    EXPECT_EQ(m_man->m_blockfile_info[0].nUndoSize, payload.size() + UNDO_RECORD_OVERHEAD);
}

TEST_F(UndoRecordsTest, DamagedRecordsAreRefused)
{
    Extend(3);
    BlockValidationState state;
    ASSERT_TRUE(m_man->WriteBlockUndo(SampleUndo(), state, *m_chain[1]));
    ASSERT_TRUE(m_man->SyncUndoFile(0, true));
    const uint64_t record_end{m_man->m_blockfile_info[0].nUndoSize};
    const FlatFilePos pos{0, m_chain[1]->nUndoPos};
    const std::string checksum_line{"[error] Checksum mismatch at " + pos.Describe() +
                                    " while reading block undo\n"};

    LogCapture log;
    CBlockUndo read;
    // Block 0 never got undo data, so its position is null and the read stops at opening the file.
    EXPECT_FALSE(m_man->ReadBlockUndo(read, *m_chain[0]));
    EXPECT_EQ(log.Lines().back(),
              "[error] OpenUndoFile failed for " + FlatFilePos{}.Describe() + " while reading block undo\n");

    // The same record under another parent.
    m_chain[2]->nFile = 0;
    // The bytes are intact, but they were hashed with block 0's hash, while block 2 is checked
    // with block 1's.
    m_chain[2]->nUndoPos = pos.nPos;
    m_chain[2]->nStatus |= BLOCK_HAVE_UNDO;
    EXPECT_FALSE(m_man->ReadBlockUndo(read, *m_chain[2]));
    EXPECT_EQ(log.Lines().back(), checksum_line);

    // Every payload byte and every checksum byte is covered.
    const std::vector<std::byte> original{ReadFileBytes(RevFile(0))};
    // In order: the first and sixth payload bytes, the last payload byte, then the first and last
    // bytes of the 32-byte checksum.
    for (uint64_t offset : {pos.nPos, pos.nPos + 5, record_end - 33, record_end - 32, record_end - 1}) {
        std::vector<std::byte> damaged{original};
        damaged[offset] ^= std::byte{0x01};
        std::filesystem::remove(RevFile(0));
        std::FILE* f{std::fopen(fs::PathToUtf8(RevFile(0)).c_str(), "wb")};
        std::fwrite(damaged.data(), 1, damaged.size(), f);
        std::fclose(f);
        // Cleared before each read so that the last line can only come from this one.
        log.Clear();
        EXPECT_FALSE(m_man->ReadBlockUndo(read, *m_chain[1])) << offset;
        ASSERT_FALSE(log.Lines().empty());
        // Either message is valid: a flipped bit in a count or size can make parsing fail before
        // the checksums are compared.
        EXPECT_TRUE(log.Lines().back() == checksum_line ||
                    log.Lines().back().starts_with("[error] Deserialize or I/O error - "))
            << offset << ": " << log.Lines().back();
    }

    // Cut inside the payload and inside the checksum.
    for (const uint64_t size : {pos.nPos + 3, record_end - 10}) {
        std::filesystem::remove(RevFile(0));
        std::FILE* f{std::fopen(fs::PathToUtf8(RevFile(0)).c_str(), "wb")};
        std::fwrite(original.data(), 1, size, f);
        std::fclose(f);
        log.Clear();
        EXPECT_FALSE(m_man->ReadBlockUndo(read, *m_chain[1])) << size;
        ASSERT_FALSE(log.Lines().empty());
        // A short file must surface as a read error rather than a mismatch. The text between
        // prefix and suffix is left unchecked.
        EXPECT_TRUE(log.Lines().back().starts_with("[error] Deserialize or I/O error - "));
        EXPECT_TRUE(log.Lines().back().ends_with(" at " + pos.Describe() + " while reading block undo\n"));
    }
}

TEST_F(UndoRecordsTest, UndoFilesFollowTheBlockFiles)
{
    // Three blocks of about 30 KB: the third rolls over to file 1.
    Extend(3, 30000);
    ASSERT_EQ(m_chain[1]->nFile, 0);
    ASSERT_EQ(m_chain[2]->nFile, 1);
    BlockValidationState state;

    // Written out of order on purpose: height 2 in file 1 comes before height 1 in file 0. File 1
    // is still the current file, so it keeps its preallocated 0x100000 bytes (1 MiB).
    ASSERT_TRUE(m_man->WriteBlockUndo(SampleUndo(), state, *m_chain[2]));
    EXPECT_EQ(m_man->m_blockfile_cursors[node::BlockfileType::NORMAL]->undo_height, 2);
    EXPECT_EQ(std::filesystem::file_size(RevFile(1)), 0x100000U);

    // Undo data of file 0's last block completes file 0: its undo file is
    // finalised to its used size.
    ASSERT_TRUE(m_man->WriteBlockUndo(SampleUndo(), state, *m_chain[1]));
    EXPECT_EQ(std::filesystem::file_size(RevFile(0)), m_man->m_blockfile_info[0].nUndoSize);
    // The later write for height 1 must not pull the recorded height back from 2.
    EXPECT_EQ(m_man->m_blockfile_cursors[node::BlockfileType::NORMAL]->undo_height, 2);

    CBlockUndo read;
    // Reading both back shows that trimming file 0 did not cut into its record.
    EXPECT_TRUE(m_man->ReadBlockUndo(read, *m_chain[1]));
    EXPECT_TRUE(m_man->ReadBlockUndo(read, *m_chain[2]));
}

} // namespace
