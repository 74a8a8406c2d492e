/*
 * Checks the byte form, hash and text of block headers and blocks. The header tests compare the 80
 * serialized bytes field by field and hash them with a separate double SHA-256. The round trip
 * builds a block, writes it with and without witness data, reads it back and compares bytes, ids
 * and merkle root. Expected bytes are put together from the header and the transactions, so a
 * change of layout shows up here.
 */
#include <consensus/rules/merkle.h>
#include <crypto/bytes/hex_base.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using test_tx::Bytes;
using test_tx::DoubleSha256;
using test_tx::SerializeWith;

// Copies the stream's bytes out as uint8_t, so that they outlive the stream and can be compared
// and indexed.
Bytes HeaderBytes(const CBlockHeader& h)
{
    DataStream s;
    s << h;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}

TEST(Block, NullHeaderAndBlock)
{
    const CBlockHeader header;
    const Bytes bytes = HeaderBytes(header);
    // The size is 4 + 32 + 32 + 4 + 4 + 4 = 80 bytes, and a default header has each of them zero.
    EXPECT_EQ(bytes, Bytes(80, 0));
    EXPECT_EQ(header.GetHash(), DoubleSha256(Bytes(80, 0)));

    const CBlock block;
    EXPECT_TRUE(block.vtx.empty());
    EXPECT_FALSE(block.checked || block.checked_witness_commitment || block.checked_merkle_root);
    const auto shared = MakeSharedEmptyBlock();
    EXPECT_TRUE(shared->vtx.empty());
    EXPECT_EQ(shared->GetHash(), header.GetHash());
}

TEST(Block, HeaderLayout)
{
    CBlockHeader h;
    h.nVersion = 0x20000004;
    // Different marks at the two ends of the previous hash and at the start of the merkle root
    // show where each begins: offsets 4 to 35 for the first, and 36 for the second.
    h.hashPrevBlock.data()[0] = 0xaa;
    h.hashPrevBlock.data()[31] = 0xbb;
    h.hashMerkleRoot.data()[0] = 0xcc;
    h.nTime = 0x11223344;
    h.nBits = 0x1d00ffff;
    h.nNonce = 0xdeadbeef;
    const Bytes b = HeaderBytes(h);
    ASSERT_EQ(b.size(), 80u);
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>{b.data(), 4}), "04000020");
    EXPECT_EQ(b[4], 0xaa);
    EXPECT_EQ(b[35], 0xbb);
    EXPECT_EQ(b[36], 0xcc);
    // Time, bits and nonce follow at offset 68, each with its low byte first: 0x11223344 becomes
    // 44332211.
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>{b.data() + 68, 12}), "44332211ffff001defbeadde");
    EXPECT_EQ(h.GetHash(), DoubleSha256(b));

    DataStream s{std::span<const uint8_t>{b}};
    CBlockHeader back;
    s >> back;
    EXPECT_EQ(HeaderBytes(back), b);
}

TEST(Block, PublishedGenesisVector)
{
    // A widely published genesis header; its merkle root is the txid of its
    // one coinbase.
    CBlockHeader h;
    h.nVersion = 1;
    // The text form of a hash is in reversed byte order, both for this input and for the result
    // compared below. The previous hash is left null, as the first block has no parent.
    h.hashMerkleRoot = *HashFromHex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    h.nTime = 1231006505;
    h.nBits = 0x1d00ffff;
    h.nNonce = 2083236893;
    EXPECT_EQ(h.GetHash().ToReversedHex(), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
}

TEST(Block, RoundTripsWithAndWithoutWitness)
{
    std::mt19937_64 rng{21};
    CBlock block;
    block.nVersion = 3;
    block.nTime = 12345;
    block.nBits = 0x207fffff;
    block.nNonce = 8;
    for (int i = 0; i < 25; ++i) block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, i % 3 != 0)));
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    // Set on purpose, so that the check after reading can tell a flag that isn't serialized from
    // one that just happened to be false.
    block.checked = true;

    for (const TxFormatParams* params : {&TX_FORM_WITNESS, &TX_FORM_LEGACY}) {
        const Bytes bytes = SerializeWith(block, *params);
        // Header, count, then each transaction in the chosen form.
        Bytes expected = HeaderBytes(block);
        // The count is a CompactSize, a single byte for values up to 252. More transactions than
        // that would need a longer prefix here.
        expected.push_back(25);
        for (const auto& tx : block.vtx) {
            const Bytes t = SerializeWith(*tx, *params);
            expected.insert(expected.end(), t.begin(), t.end());
        }
        EXPECT_EQ(bytes, expected);

        DataStream s{std::span<const uint8_t>{bytes}};
        CBlock back;
        // The form isn't marked in the stream, so the reader has to be given the same parameters
        // as the writer.
        s >> (*params)(back);
        EXPECT_TRUE(s.empty());
        EXPECT_FALSE(back.checked) << "memory-only flags are not part of the form";
        EXPECT_EQ(SerializeWith(back, *params), bytes);
        EXPECT_EQ(back.GetHash(), block.GetHash());
        ASSERT_EQ(back.vtx.size(), block.vtx.size());
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            EXPECT_EQ(back.vtx[i]->GetHash(), block.vtx[i]->GetHash());
            // The legacy form drops witness data, so witness hashes can't be expected to survive
            // it. The plain ids leave the witness out and must agree in both forms.
            if (params->allow_witness) {
                EXPECT_EQ(back.vtx[i]->GetWitnessHash(), block.vtx[i]->GetWitnessHash());
            }
        }
        // The root is built from those plain ids, which is why it survives the legacy form as
        // well.
        EXPECT_EQ(ComputeBlockTxMerkleRoot(back), block.hashMerkleRoot);
    }
}

TEST(Block, TextForm)
{
    std::mt19937_64 rng{1};
    CBlock block;
    block.nVersion = 0x20000000;
    block.nTime = 99;
    block.nBits = 0x1d00ffff;
    block.nNonce = 7;
    block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, false)));
    block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, true)));
    std::string expected = "CBlock(hash=" + block.GetHash().ToReversedHex() + ", ver=0x20000000, hashPrevBlock=" +
                           block.hashPrevBlock.ToReversedHex() + ", hashMerkleRoot=" +
                           block.hashMerkleRoot.ToReversedHex() + ", nTime=99, nBits=1d00ffff, nNonce=7, vtx=2)\n";
    // The block's line is followed by one indented line per transaction, in block order.
    for (const auto& tx : block.vtx) expected += "  " + tx->ToString() + "\n";
    EXPECT_EQ(block.ToString(), expected);
    // Small values show the zero padding: version and bits are printed as eight hex digits, and
    // the version alone has a 0x prefix.
    CBlock small;
    small.nVersion = 1;
    EXPECT_NE(small.ToString().find("ver=0x00000001"), std::string::npos);
    EXPECT_NE(small.ToString().find("nBits=00000000"), std::string::npos);
}

TEST(Block, HeaderOfBlock)
{
    CBlock block;
    block.nNonce = 42;
    // The transaction is there to show that it plays no part: the block hash covers the header
    // alone, so the block built from the bare header, with no transactions, has the same one.
    block.vtx.push_back(MakeTransactionRef(CMutableTransaction{}));
    const CBlockHeader header = block.GetBlockHeader();
    EXPECT_EQ(header.nNonce, 42u);
    EXPECT_EQ(header.GetHash(), block.GetHash());
    EXPECT_EQ(CBlock{header}.GetHash(), block.GetHash());
}

} // namespace
