/*
 * Checks inventory entries, which pair a 32-bit type with a hash, and their conversion to a
 * transaction id that is either a txid or a wtxid. The type splits into a base code and flag bits,
 * and naming, ordering and conversion treat these parts differently, so the tests run flagged and
 * plain types through each of them.
 */
#include <common/net/inventory.h>

#include <consensus/arith/uint256.h>
#include <test/fixtures/stream_checks.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using test_stream::HexOf;

// Only byte 0 is set. It comes first on the wire but last in ToString, which prints the bytes in
// reverse.
uint256 Hash(uint8_t first)
{
    uint256 hash;
    hash.data()[0] = first;
    return hash;
}

TEST(CInv, MessageTypes)
{
    const struct
    {
        uint32_t type;
        std::string text;
    } cases[] = {
        {INV_TX, "tx"},
        {INV_BLOCK, "block"},
        {INV_FILTERED_BLOCK, "merkleblock"},
        {INV_CMPCT_BLOCK, "cmpctblock"},
        {INV_WTX, "wtx"},
        {0x40000001, "witness-tx"},
        {0x40000002, "witness-block"},
        {INV_WITNESS_FLAG | INV_WTX, "witness-wtx"},
        // The top bit is not part of the base code.
        {0x80000001, "tx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CInv(c.type, uint256{}).GetMessageType(), c.text) << c.type;
}

TEST(CInv, UnknownTypeThrowsAndPrintsAsHex)
{
    // The number in the message is printed as signed: 0xC0000000 is 3221225472, and minus 2^32
    // that gives -1073741824. Its base code is 0, which has no name.
    for (const auto& [type, message] :
         {std::pair{6u, "CInv::GetMessageType(): type=6 unknown type"},
          std::pair{0u, "CInv::GetMessageType(): type=0 unknown type"},
          std::pair{0xC0000000u, "CInv::GetMessageType(): type=-1073741824 unknown type"}}) {
        try {
            CInv(type, uint256{}).GetMessageType();
            ADD_FAILURE() << type;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string{e.what()}, message);
        }
    }
    // ToString does not pass the exception on; an unknown type falls back to eight hex digits.
    EXPECT_EQ(CInv(6, Hash(0xab)).ToString(), "0x00000006 " + std::string(62, '0') + "ab");
    EXPECT_EQ(CInv(INV_BLOCK, Hash(0xab)).ToString(), "block " + std::string(62, '0') + "ab");
}

TEST(CInv, WireForm)
{
    const CInv inv{0x40000001, Hash(0x11)};
    EXPECT_EQ(HexOf(inv), "01000040"
                          "11" +
                              std::string(62, '0'));
    EXPECT_EQ(HexOf(CInv{}), std::string(72, '0'));
}

TEST(CInv, Ordering)
{
    EXPECT_TRUE(CInv(INV_TX, Hash(9)) < CInv(0x40000001, Hash(9)));
    // The type decides first; the smaller hash does not move the block entry forward.
    EXPECT_TRUE(CInv(INV_TX, Hash(9)) < CInv(INV_BLOCK, Hash(1)));
    EXPECT_TRUE(CInv(INV_TX, Hash(1)) < CInv(INV_TX, Hash(2)));
    EXPECT_FALSE(CInv(INV_TX, Hash(2)) < CInv(INV_TX, Hash(2)));
    // Types compare as unsigned numbers.
    EXPECT_TRUE(CInv(INV_TX, Hash(1)) < CInv(0x80000000, Hash(1)));
}

TEST(CInv, GenTxid)
{
    EXPECT_TRUE(CInv(INV_TX, Hash(1)).IsGenTxMsg());
    EXPECT_TRUE(CInv(INV_WTX, Hash(1)).IsGenTxMsg());
    EXPECT_TRUE(CInv(0x40000001, Hash(1)).IsGenTxMsg());
    EXPECT_FALSE(CInv(INV_BLOCK, Hash(1)).IsGenTxMsg());
    EXPECT_FALSE(CInv(INV_WITNESS_FLAG | INV_WTX, Hash(1)).IsGenTxMsg());

    EXPECT_TRUE(GenTxidFromInv(CInv(INV_WTX, Hash(3))).IsWtxid());
    EXPECT_FALSE(GenTxidFromInv(CInv(INV_TX, Hash(3))).IsWtxid());
    // The witness flag does not change the kind of id: the hash is still taken as a txid.
    EXPECT_FALSE(GenTxidFromInv(CInv(0x40000001, Hash(3))).IsWtxid());
    EXPECT_EQ(GenTxidFromInv(CInv(0x40000001, Hash(3))).ToUint256(), Hash(3));
}

TEST(CInvDeathTest, NonTransactionToGenTxidAborts)
{
    // The pattern is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(GenTxidFromInv(CInv(INV_BLOCK, Hash(1))), "Assertion `inv.IsGenTxMsg\\(\\)' failed");
}

TEST(GenTxid, TxidsOrderBeforeWtxids)
{
    uint256 ones;
    std::fill(ones.begin(), ones.end(), 0xff);
    // The largest possible txid still sorts before the smallest wtxid, so the kind outranks the
    // bytes.
    const GenTxid txid = Txid::FromUint256(ones);
    const GenTxid wtxid = Wtxid::FromUint256(uint256{});
    EXPECT_TRUE(txid < wtxid);
    EXPECT_TRUE(GenTxid(Txid::FromUint256(Hash(1))) < GenTxid(Txid::FromUint256(Hash(2))));
    EXPECT_FALSE(GenTxid(Txid::FromUint256(Hash(1))) == GenTxid(Wtxid::FromUint256(Hash(1))));
}

} // namespace
