// Merkle blocks built for a peer's bloom filter (the filter lives a layer
// above the merkle block code, so this road is tested here).
#include <common/bloom/bloom.h>
#include <consensus/rules/merkle.h>
#include <consensus/chain/merkleblock.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

TEST(MerkleBlockBloomTest, MatchesFollowSpendsOfMatchedOutputs)
{
    // The fixed seed gives the same transactions on every run.
    std::mt19937_64 rng{21};
    const std::vector<unsigned char> key(20, 0x5a);

    CBlock block;
    block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, false)));
    // Pays to a script that pushes the filter's key.
    CMutableTransaction pays = test_tx::RandomTransaction(rng, false);
    // The script pushes the same 20 bytes that are added to the filter below.
    pays.vout[0].scriptPubKey = CScript{} << OP_DUP << OP_HASH160 << std::span<const unsigned char>{key}
                                          << OP_EQUALVERIFY << OP_CHECKSIG;
    block.vtx.push_back(MakeTransactionRef(pays));
    block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, false)));
    // Spends that output: it matches only through the filter's update.
    CMutableTransaction spends = test_tx::RandomTransaction(rng, false);
    // The payer sits at position 1 and its spender at position 3. The filter must see the payer
    // first, or the outpoint would not be there yet when the spender is tested.
    spends.vin[0].prevout = COutPoint{block.vtx[1]->GetHash(), 0};
    block.vtx.push_back(MakeTransactionRef(spends));
    // Computed last, since each transaction added would change the root.
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);

    for (const uint8_t flags : {uint8_t{BLOOM_UPDATE_ALL}, uint8_t{BLOOM_UPDATE_NONE}}) {
        // A new filter for each mode: building the merkle block can add outpoints to it, and these
        // would carry over into the next round.
        PeerBloomFilter filter{10, 0.000001, 0, flags};
        filter.AddKey(key);
        MerkleBlock mb{block, &filter, nullptr};
        std::vector<std::pair<uint32_t, Txid>> expected{{1, block.vtx[1]->GetHash()}};
        // With BLOOM_UPDATE_NONE only position 1 matches, as the spender has nothing else that the
        // filter knows.
        if (flags == BLOOM_UPDATE_ALL) expected.emplace_back(3, block.vtx[3]->GetHash());
        EXPECT_EQ(mb.vMatchedTx, expected) << int{flags};
        EXPECT_EQ(filter.HasOutPoint(COutPoint{block.vtx[1]->GetHash(), 0}), flags == BLOOM_UPDATE_ALL);

        std::vector<Txid> matches;
        std::vector<uint32_t> positions;
        // Walking the partial tree must lead back to the block's own root and yield as many
        // positions as there were matches.
        EXPECT_EQ(mb.tree.ExtractMatches(matches, positions), block.hashMerkleRoot);
        EXPECT_EQ(positions.size(), expected.size());
    }
}

TEST(MerkleBlockBloomTest, EmptyFilterMatchesEverything)
{
    std::mt19937_64 rng{22};
    CBlock block;
    for (int i = 0; i < 3; ++i) block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(rng, false)));
    PeerBloomFilter filter;
    MerkleBlock mb{block, &filter, nullptr};
    // A default filter has no bytes, so the three transactions all match without any key being
    // added.
    EXPECT_EQ(mb.vMatchedTx.size(), 3u);
}

} // namespace
