/*
 * Pins down the byte form of compact block messages: the header with short ids and prefilled
 * transactions, and the request for transactions by index. HexOfWriter and ReadHex carry values to
 * hex and back, so they can be compared with expected strings. The failure tests hand-build hex
 * that breaks a limit and match the exception text. Two further tests claim huge element counts
 * with hardly any data behind them and then look at vector capacity, since memory must grow with
 * the data received and not with the count claimed.
 */
#include <common/net/blockencodings.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/stream_checks.h>
#include <test/fixtures/transaction_builders.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using test_stream::ExpectStreamFailure;

std::string HexOfWriter(const auto& value)
{
    std::vector<unsigned char> out;
    ByteVectorWriter writer{out, 0};
    writer << value;
    return BytesToHex(out);
}

// T must be default constructible. Leftover bytes fail the test, so a reader that stops too early
// is noticed.
template<typename T>
T ReadHex(const std::string& hex)
{
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    DataStream s{std::span<const uint8_t>{bytes}};
    T value;
    s >> value;
    EXPECT_TRUE(s.empty()) << hex;
    return value;
}

CBlockHeader SampleHeader()
{
    CBlockHeader h;
    h.nVersion = 0x20000000;
    h.hashPrevBlock = uint256{std::vector<uint8_t>(32, 0x11)};
    h.hashMerkleRoot = uint256{std::vector<uint8_t>(32, 0x22)};
    h.nTime = 0x01020304;
    h.nBits = 0x1d00ffff;
    h.nNonce = 7;
    return h;
}

// Integers are little-endian on the wire: nVersion 0x20000000 becomes 00000020 and nTime
// 0x01020304 becomes 04030201. Keep this in step with SampleHeader.
const std::string HEADER_HEX = "00000020" + std::string(64, '1') + std::string(64, '2') + "04030201" + "ffff001d" +
                               "07000000";

TEST(CBlockHeaderAndShortTxIDs, Form)
{
    std::mt19937_64 rng{42};
    const CTransactionRef coinbase = MakeTransactionRef(test_tx::RandomTransaction(rng, true));
    const CTransactionRef other = MakeTransactionRef(test_tx::RandomTransaction(rng, true));
    const std::string coinbase_hex = BytesToHex(test_tx::SerializeWith(*coinbase, TX_FORM_WITNESS));
    const std::string other_hex = BytesToHex(test_tx::SerializeWith(*other, TX_FORM_WITNESS));

    CBlockHeaderAndShortTxIDs cmpct;
    cmpct.header = SampleHeader();
    cmpct.nonce = 0x0102030405060708;
    // Short ids take six bytes each, lowest byte first, so 0x0000A1B2C3D4 is written as
    // d4c3b2a10000; the values include both ends of the range.
    cmpct.short_ids = {0xFFFFFFFFFFFF, 0x0000A1B2C3D4, 0};
    cmpct.prefilled_txs = {{0, coinbase}, {2, other}};

    const std::string expected = HEADER_HEX + "0807060504030201" + "03" + "ffffffffffff" + "d4c3b2a10000" +
                                 "000000000000" + "02" + "00" + coinbase_hex + "02" + other_hex;
    EXPECT_EQ(HexOfWriter(cmpct), expected);

    const auto back = ReadHex<CBlockHeaderAndShortTxIDs>(expected);
    EXPECT_EQ(back.header.GetHash(), cmpct.header.GetHash());
    EXPECT_EQ(back.nonce, cmpct.nonce);
    EXPECT_EQ(back.short_ids, cmpct.short_ids);
    ASSERT_EQ(back.prefilled_txs.size(), 2u);
    // The index field holds the number as it stands on the wire and is not turned into a block
    // position: 2 is written as 02 and comes back as 2.
    EXPECT_EQ(back.prefilled_txs[1].index, 2);
    EXPECT_EQ(back.prefilled_txs[1].tx->GetWitnessHash(), other->GetWitnessHash());
    EXPECT_EQ(back.TotalTxCount(), 5u);
}

TEST(CBlockHeaderAndShortTxIDs, ShortIdOutOfRange)
{
    CBlockHeaderAndShortTxIDs cmpct;
    // 2^48 is the smallest value that six bytes cannot hold.
    cmpct.short_ids = {1, uint64_t{1} << 48};
    ExpectStreamFailure([&] { HexOfWriter(cmpct); }, "CustomUintFormatter value out of range");
    // The size count runs the same check.
    ExpectStreamFailure([&] { GetSerializeSize(cmpct); }, "CustomUintFormatter value out of range");
}

TEST(CBlockHeaderAndShortTxIDs, ReadLimits)
{
    const std::string prefix = HEADER_HEX + "0000000000000000";
    // 65535 transactions in all are accepted, 65536 are not.
    const std::string ids_65535 = "fdffff" + std::string(65535 * 12, '0');
    EXPECT_EQ(ReadHex<CBlockHeaderAndShortTxIDs>(prefix + ids_65535 + "00").TotalTxCount(), 65535u);
    // The byte fe introduces a four-byte little-endian count, here 00000100 for 65536.
    const std::string ids_65536 = "fe00000100" + std::string(65536 * 12, '0');
    ExpectStreamFailure([&] { ReadHex<CBlockHeaderAndShortTxIDs>(prefix + ids_65536 + "00"); },
                        "indexes overflowed 16 bits");

    // A prefilled index above 16 bits.
    ExpectStreamFailure([&] { ReadHex<CBlockHeaderAndShortTxIDs>(prefix + "00" + "01" + "fe00000100"); },
                        "CompactSize exceeds limit of type");
    // Counts beyond the framework's limit.
    ExpectStreamFailure([&] { ReadHex<CBlockHeaderAndShortTxIDs>(prefix + "fe01000002"); },
                        "ReadCompactSize(): size too large");
    // The count is 0x02000001 or 33554433, one above the limit of 33554432. This time it is the
    // prefilled count, reached after an empty short id list.
    ExpectStreamFailure([&] { ReadHex<CBlockHeaderAndShortTxIDs>(prefix + "00" + "fe01000002"); },
                        "ReadCompactSize(): size too large");
}

TEST(CBlockHeaderAndShortTxIDs, ClaimedCountsReserveInBoundedSteps)
{
    // A peer claims the largest count and sends one short id.
    const std::string hex = HEADER_HEX + "0000000000000000" + "fe00000002" + "010203040506";
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    DataStream s{std::span<const uint8_t>{bytes}};
    CBlockHeaderAndShortTxIDs cmpct;
    ExpectStreamFailure([&] { s >> cmpct; }, "DataStream::read(): end of data");
    EXPECT_EQ(cmpct.short_ids.size(), 2u) << "one read, one being read";
    // 625000 ids of 8 bytes are 5,000,000 bytes, while room for the 33554432 claimed would take
    // 256 MiB.
    EXPECT_LE(cmpct.short_ids.capacity(), 625000u);

    const std::string prefilled = HEADER_HEX + "0000000000000000" + "00" + "fe00000002" + "00";
    const std::vector<uint8_t> bytes2 = HexToBytes(prefilled);
    DataStream s2{std::span<const uint8_t>{bytes2}};
    ExpectStreamFailure([&] { s2 >> cmpct; }, "DataStream::read(): end of data");
    EXPECT_LE(cmpct.prefilled_txs.capacity(), 208333u);
}

TEST(BlockTransactionsRequest, DifferentialIndexes)
{
    const uint256 hash{std::vector<uint8_t>(32, 0xab)};
    std::string hash_hex_ab;
    for (int i = 0; i < 32; ++i) hash_hex_ab += "ab";
    // The first index is written as it is and each later one as its distance from the one before,
    // minus one: 3, 4, 10 gives 3, 4-3-1=0 and 10-4-1=5. For 0, 65535 the second number is 65534,
    // written fdfeff.
    const struct {
        std::vector<uint16_t> indexes;
        std::string encoded;
    } cases[] = {
        {{}, "00"},
        {{3, 4, 10}, "03030005"},
        {{0, 1, 2}, "03000000"},
        {{65535}, "01fdffff"},
        {{0, 65535}, "0200fdfeff"},
        {{252, 253}, "02fc00"},
    };
    for (const auto& c : cases) {
        const BlockTransactionsRequest req{hash, c.indexes};
        EXPECT_EQ(HexOfWriter(req), hash_hex_ab + c.encoded);
        const auto back = ReadHex<BlockTransactionsRequest>(hash_hex_ab + c.encoded);
        EXPECT_EQ(back.block_hash, hash);
        EXPECT_EQ(back.tx_indexes, c.indexes);
    }
}

TEST(BlockTransactionsRequest, DifferentialFailures)
{
    const std::string hash_hex(64, '0');
    for (const std::vector<uint16_t>& bad : {std::vector<uint16_t>{5, 5}, std::vector<uint16_t>{7, 3}}) {
        // Building the request does not check the order; writing does. A repeated 5 would need
        // 5-5-1=-1, and 3 after 7 would need -5, so indexes must strictly rise.
        const BlockTransactionsRequest req{uint256{}, bad};
        ExpectStreamFailure([&] { HexOfWriter(req); }, "differential value overflow");
    }
    // Decoded indexes that reach 65536.
    for (const std::string enc : {"01fe00000100", "02fdffff00", "02fdfeff01"}) {
        // The three inputs reach 65536 directly, as 65535+0+1 and as 65534+1+1.
        ExpectStreamFailure([&] { ReadHex<BlockTransactionsRequest>(hash_hex + enc); }, "differential value overflow");
    }
    ExpectStreamFailure([&] { ReadHex<BlockTransactionsRequest>(hash_hex + "01fe01000002"); },
                        "ReadCompactSize(): size too large");
}

TEST(BlockTransactionsRequest, ClaimedCountReservesInBoundedSteps)
{
    const std::vector<uint8_t> bytes = HexToBytes(std::string(64, '0') + "fe00000002" + "00");
    DataStream s{std::span<const uint8_t>{bytes}};
    BlockTransactionsRequest req;
    ExpectStreamFailure([&] { s >> req; }, "DataStream::read(): end of data");
    // 2500000 indexes of 2 bytes are again 5,000,000 bytes.
    EXPECT_LE(req.tx_indexes.capacity(), 2500000u);
}

} // namespace
