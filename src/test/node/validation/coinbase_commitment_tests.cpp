/*
 * Checks how a block template's coinbase receives its witness commitment output and the reserved
 * value in its input's witness. The tests start from the same three-transaction block and pass a
 * parent that puts it at the activation height or below it. `AddWitnessCommitment` is seen to do
 * both steps, while `AddCoinbaseWitnessNonce` is called alone to show when it does nothing. No
 * coins view is involved, so the spends may name outputs that do not exist.
 */
#include <node/validation/coinbase_commitment.h>

#include <consensus/chain/chain.h>
#include <consensus/rules/witness_commitment.h>
#include <node/validation/block_checks.h>
#include <test/fixtures/block_builders.h>

#include <gtest/gtest.h>

namespace {

//! A witness-spending transaction, so that the witness root differs from
//! the transaction root.
CTransactionRef WitnessTx(uint8_t salt)
{
    CMutableTransaction tx;
    // The salt enters both the spent txid and the witness, so two salts give transactions with
    // different txids and different witness hashes.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{salt}), 0}, CScript{});
    tx.vin[0].scriptWitness.stack = {{salt, 2, 3}};
    tx.vout.emplace_back(1000, CScript{} << OP_1);
    return MakeTransactionRef(std::move(tx));
}

// The coinbase starts with one output, no commitment and an empty witness stack; the output
// indexes expected in the tests rest on that.
CBlock TemplateBlock()
{
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(test_block::MakeCoinbaseTx(11, 50)));
    block.vtx.push_back(WitnessTx(1));
    block.vtx.push_back(WitnessTx(2));
    return block;
}

struct Fixture : ::testing::Test
{
    Fixture()
    {
        params.segwit_height = 11;
        parent.nHeight = 10; // the block is at height 11: segwit active
        // Here the block is at height 10, one below activation.
        low_parent.nHeight = 9;
    }
    Consensus::Params params;
    CBlockIndex parent, low_parent;
};

using CoinbaseCommitment = Fixture;

TEST_F(CoinbaseCommitment, TemplateGetsOneValidCommitmentAndTheReservedValue)
{
    CBlock block{TemplateBlock()};
    const size_t outputs{block.vtx[0]->vout.size()};
    AddWitnessCommitment(block, &parent, params);

    ASSERT_EQ(block.vtx[0]->vout.size(), outputs + 1);
    EXPECT_EQ(GetWitnessCommitmentIndex(block), static_cast<int>(outputs));
    const CTxOut& out{block.vtx[0]->vout.back()};
    EXPECT_EQ(out.nValue, 0);
    // One opcode byte, one push length byte, a 4-byte header and a 32-byte hash make 38.
    EXPECT_EQ(out.scriptPubKey.size(), 38u);
    EXPECT_EQ(block.vtx[0]->vin[0].scriptWitness.stack,
              (std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(32, 0)}));
    // The block passes the validator's own commitment check.
    BlockValidationState state;
    EXPECT_TRUE(CheckWitnessMalleation(block, true, state)) << state.Describe();

    // A second call changes nothing.
    const uint256 hash{block.vtx[0]->GetWitnessHash().ToUint256()};
    // The witness hash covers the witness stack as well as the outputs, so it would also show a
    // changed reserved value, which the txid would not.
    AddWitnessCommitment(block, &parent, params);
    EXPECT_EQ(block.vtx[0]->GetWitnessHash().ToUint256(), hash);
}

TEST_F(CoinbaseCommitment, ExistingCommitmentIsKeptEvenWhenStale)
{
    CBlock block{TemplateBlock()};
    AddWitnessCommitment(block, &parent, params);
    block.vtx.push_back(WitnessTx(3)); // the commitment no longer matches
    // Keeping the old reference makes the comparison below one of pointers: even an identical
    // rebuilt coinbase would fail it.
    const CTransactionRef coinbase{block.vtx[0]};
    AddWitnessCommitment(block, &parent, params);
    EXPECT_EQ(block.vtx[0], coinbase);
    BlockValidationState state;
    EXPECT_FALSE(CheckWitnessMalleation(block, true, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-witness-merkle-match");
}

TEST_F(CoinbaseCommitment, BelowActivationOnlyTheOutputIsAdded)
{
    CBlock block{TemplateBlock()};
    AddWitnessCommitment(block, &low_parent, params);
    EXPECT_NE(GetWitnessCommitmentIndex(block), NO_WITNESS_COMMITMENT);
    EXPECT_TRUE(block.vtx[0]->vin[0].scriptWitness.stack.empty());

    // Genesis (no parent) is height 0: below an activation height of 11.
    CBlock genesis{TemplateBlock()};
    AddWitnessCommitment(genesis, nullptr, params);
    EXPECT_TRUE(genesis.vtx[0]->vin[0].scriptWitness.stack.empty());
}

TEST_F(CoinbaseCommitment, NonceNeedsACommitmentAndAWitnessFreeCoinbase)
{
    CBlock without{TemplateBlock()};
    AddCoinbaseWitnessNonce(without, &parent, params);
    EXPECT_TRUE(without.vtx[0]->vin[0].scriptWitness.stack.empty());

    CBlock with_witness{TemplateBlock()};
    // The low parent gives a commitment but leaves the witness empty, so the item put in next is
    // the one thing that can stop the later call, which uses the active parent.
    AddWitnessCommitment(with_witness, &low_parent, params);
    CMutableTransaction cb{*with_witness.vtx[0]};
    cb.vin[0].scriptWitness.stack = {{7}};
    with_witness.vtx[0] = MakeTransactionRef(std::move(cb));
    AddCoinbaseWitnessNonce(with_witness, &parent, params);
    EXPECT_EQ(with_witness.vtx[0]->vin[0].scriptWitness.stack,
              (std::vector<std::vector<unsigned char>>{{7}}));
}

TEST_F(CoinbaseCommitment, TheLaterOfTwoMatchingOutputsCounts)
{
    CBlock block{TemplateBlock()};
    AddWitnessCommitment(block, &low_parent, params);
    CMutableTransaction cb{*block.vtx[0]};
    CTxOut second{cb.vout.back()};
    second.scriptPubKey.push_back(0x01); // longer, still matching
    cb.vout.push_back(second);
    cb.vout.emplace_back(5, CScript{} << OP_1);
    block.vtx[0] = MakeTransactionRef(std::move(cb));
    // Output 0 is the payout, 1 the first commitment, 2 the longer one and 3 the plain output, so
    // the search neither stops at 1 nor simply takes the last output.
    EXPECT_EQ(GetWitnessCommitmentIndex(block), 2);
    AddCoinbaseWitnessNonce(block, &parent, params);
    EXPECT_EQ(block.vtx[0]->vin[0].scriptWitness.stack.size(), 1u);
    EXPECT_EQ(block.vtx[0]->vout.size(), 4u);
}

} // namespace
