/*
 * Exercises context-free block validation by building small valid regtest blocks, breaking one
 * rule at a time and comparing the exact result code, reject reason and debug text. An edit to a
 * header field or to the transaction list also disturbs the merkle root or the proof of work, so
 * most edits are followed by Finalize or by a nonce search to make the intended check the one that
 * fails. Blocks carry flags that remember passed checks, so the tests build fresh blocks or clear
 * a flag between checks. The later tests cover the witness commitment and telling a damaged copy
 * from an invalid block.
 */
#include <node/validation/block_checks.h>

#include <common/chainparams/chainparams.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/merkle.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/coins_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_block::Finalize;

// The tag selects the spent outpoint, so different tags keep transactions in one block apart. The
// witness item does not enter the txid, while another out_script changes both txid and wtxid.
CTransactionRef SpendTx(uint64_t tag, bool witness, CScript out_script = CScript{} << OP_1)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(coins_test::OutpointOf(tag, 0));
    if (witness) tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(3, 9)};
    tx.vout.emplace_back(1000, std::move(out_script));
    return MakeTransactionRef(std::move(tx));
}

class BlockChecksTest : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    // Sharing its name with the namespace is harmless: in Consensus::Params, lookup before the ::
    // ignores functions.
    const Consensus::Params& Consensus() const { return m_params->GetConsensus(); }

    // Yields a coinbase and two spends. The flag both gives the first spend a witness and asks
    // MakeBlock for the commitment that covers it, so the two stay consistent. With three
    // transactions the merkle tree has an odd leaf count, which the duplicated-transaction case
    // relies on.
    CBlock Base(bool witness = true) const
    {
        return test_block::MakeBlock(Consensus(), m_params->GenesisBlock().GetHash(), 1700000000,
                                     m_params->GenesisBlock().nBits, test_block::MakeCoinbaseTx(1, 50 * COIN),
                                     {SpendTx(1, witness), SpendTx(2, false)}, witness);
    }
};

// One way to spoil a valid block. mutate edits the block in place and has to leave every check
// that runs before the wanted one satisfied, because only the first failure is reported.
struct BlockCase
{
    std::string name;
    std::function<void(CBlock&, const Consensus::Params&)> mutate;
    BlockValidationResult result;
    std::string reason;
    std::string debug;
};

TEST_F(BlockChecksTest, EveryRejectionOfCheckBlock)
{
    using enum BlockValidationResult;
    // Txid of the output-less transaction used in a case below, which must be built from the same
    // outpoint. The expected debug text ends in a space after the closing parenthesis, and the
    // comparison is exact.
    const std::string cb_txid_hex{[&] {
        CMutableTransaction tx;
        tx.vin.emplace_back(coins_test::OutpointOf(5, 0));
        return CTransaction{tx}.GetHash().HexText();
    }()};
    const std::vector<BlockCase> cases{
        {"hard target", [](CBlock& b, const Consensus::Params&) { b.nBits = 0x1d00ffff; }, BLOCK_BAD_HEADER,
         "high-hash", "proof of work failed"},
        {"merkle root",
         [](CBlock& b, const Consensus::Params& p) {
             // Flipping a root bit changes the header hash, so a new nonce is searched; otherwise
             // the block could fail as high-hash first. The loop is short because about every
             // second hash meets the regtest target.
             b.hashMerkleRoot.data()[0] ^= 1;
             while (!CheckProofOfWork(b.GetHash(), b.nBits, p))
                 ++b.nNonce;
         },
         BLOCK_DATA_MISMATCH, "bad-txnmrklroot", "hashMerkleRoot mismatch"},
        {"duplicated last tx",
         [](CBlock& b, const Consensus::Params&) {
             // Three leaves and four with the last repeated have one root.
             b.vtx.push_back(b.vtx.back());
         },
         BLOCK_DATA_MISMATCH, "bad-txns-duplicate", "duplicate transaction"},
        {"no transactions",
         [](CBlock& b, const Consensus::Params& p) {
             b.vtx.clear();
             // Makes the root agree with the empty list, so that the length rule is what fails. An
             // empty block and an oversized one share the same reject reason.
             Finalize(b, p);
         },
         BLOCK_CONSENSUS, "bad-blk-length", "size limits failed"},
        {"size without witness above 1 MB",
         [](CBlock& b, const Consensus::Params& p) {
             // The two scripts alone fill 1,000,000 bytes, so the header, the other transactions
             // and the length prefixes push the total over the limit.
             b.vtx.push_back(SpendTx(7, false, CScript(std::vector<unsigned char>(500000, 0x6a))));
             b.vtx.push_back(SpendTx(8, false, CScript(std::vector<unsigned char>(500000, 0x6a))));
             Finalize(b, p);
         },
         BLOCK_CONSENSUS, "bad-blk-length", "size limits failed"},
        {"first not coinbase",
         [](CBlock& b, const Consensus::Params& p) {
             // Leaves an ordinary spend in first position.
             b.vtx.erase(b.vtx.begin());
             Finalize(b, p);
         },
         BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase"},
        {"two coinbases",
         [](CBlock& b, const Consensus::Params& p) {
             b.vtx.push_back(MakeTransactionRef(test_block::MakeCoinbaseTx(2, 1)));
             Finalize(b, p);
         },
         BLOCK_CONSENSUS, "bad-cb-multiple", "more than one coinbase"},
        {"transaction without outputs",
         [](CBlock& b, const Consensus::Params& p) {
             CMutableTransaction tx;
             tx.vin.emplace_back(coins_test::OutpointOf(5, 0));
             b.vtx.push_back(MakeTransactionRef(std::move(tx)));
             Finalize(b, p);
         },
         BLOCK_CONSENSUS, "bad-txns-vout-empty", "Transaction check failed (tx hash " + cb_txid_hex + ") "},
        {"20001 signature operations",
         [](CBlock& b, const Consensus::Params& p) {
             // Each OP_CHECKSIG byte counts as one operation, even in an output that is never
             // executed, so this is one above the 20000 that the boundary test accepts.
             b.vtx.push_back(SpendTx(9, false, CScript(std::vector<unsigned char>(20001, OP_CHECKSIG))));
             Finalize(b, p);
         },
         BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount"},
    };
    for (const BlockCase& c : cases) {
        // A fresh block per case keeps one mutation from leaking into the next.
        CBlock block{Base(false)};
        c.mutate(block, Consensus());
        BlockValidationState state;
        EXPECT_FALSE(CheckBlock(block, state, Consensus())) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
        EXPECT_FALSE(block.checked) << c.name;
    }
}

TEST_F(BlockChecksTest, LimitsPassAtTheirBoundary)
{
    // 20000 signature operations (the base block has none).
    CBlock block{Base(false)};
    block.vtx.push_back(SpendTx(9, false, CScript(std::vector<unsigned char>(20000, OP_CHECKSIG))));
    Finalize(block, Consensus());
    BlockValidationState state;
    EXPECT_TRUE(CheckBlock(block, state, Consensus())) << state.Describe();

    // A size without witness of exactly 1,000,000 bytes passes; one more fails.
    CBlock big{Base(false)};
    big.vtx.push_back(SpendTx(10, false, CScript(std::vector<unsigned char>(10, 0x6a))));
    Finalize(big, Consensus());
    CMutableTransaction pad{*big.vtx.back()};
    // If the block were 500 bytes, missing would be 999,500 and the new script 10 + 999,500 - 4 =
    // 999,506 bytes. That is 999,496 more script bytes plus 4 more prefix bytes, exactly the
    // shortfall.
    const uint64_t missing{1000000 - BlockSizeWithoutWitness(big)};
    // The script grows from 10 bytes; its length prefix grows from 1 to 5 bytes.
    pad.vout[0].scriptPubKey = CScript(std::vector<unsigned char>(10 + missing - 4, 0x6a));
    big.vtx.back() = MakeTransactionRef(pad);
    Finalize(big, Consensus());
    ASSERT_EQ(BlockSizeWithoutWitness(big), 1000000u);
    state = {};
    EXPECT_TRUE(CheckBlock(big, state, Consensus())) << state.Describe();
    // The length prefix stays at 5 bytes, so the block grows to exactly 1,000,001.
    pad.vout[0].scriptPubKey.push_back(0x6a);
    big.vtx.back() = MakeTransactionRef(pad);
    Finalize(big, Consensus());
    state = {};
    EXPECT_FALSE(CheckBlock(big, state, Consensus()));
    EXPECT_EQ(state.GetRejectReason(), "bad-blk-length");
}

TEST_F(BlockChecksTest, CheckedFlagOnlyAfterFullCheck)
{
    CBlock block{Base()};
    BlockValidationState state;
    // A pass without proof of work must not set the flag, or a later full check would be skipped
    // on the strength of a partial one.
    ASSERT_TRUE(CheckBlock(block, state, Consensus(), /*check_pow=*/false));
    EXPECT_FALSE(block.checked);
    ASSERT_TRUE(CheckBlock(block, state, Consensus()));
    EXPECT_TRUE(block.checked);
    // Remembered: a later change of the object is not seen again.
    block.nBits = 0x1d00ffff;
    // The same bits give high-hash in the rejection table. Code that edits a block after a full
    // check must therefore clear the flag to have it checked again.
    EXPECT_TRUE(CheckBlock(block, state, Consensus()));
}

TEST_F(BlockChecksTest, GenesisPassesOnlyAsItself)
{
    for (const auto& params : {CChainParams::MakeMain({}), CChainParams::MakeRegTest({})}) {
        CBlock genesis{params->GenesisBlock()};
        BlockValidationState state;
        EXPECT_TRUE(CheckBlockHeader(genesis, state, params->GetConsensus())) << state.Describe();
        EXPECT_TRUE(CheckBlock(genesis, state, params->GetConsensus())) << state.Describe();
    }
    // On the main network the genesis does not meet its own bits: a copy
    // with another nonce is an ordinary block and fails.
    const auto main{CChainParams::MakeMain({})};
    // The nonce is part of the header hash, so the copy no longer has the genesis hash although
    // all other fields agree.
    CBlockHeader copy{main->GenesisBlock().GetBlockHeader()};
    ++copy.nNonce;
    BlockValidationState state;
    EXPECT_FALSE(CheckBlockHeader(copy, state, main->GetConsensus()));
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
}

TEST_F(BlockChecksTest, SignetSolutionIsCheckedWithProofOfWorkOnly)
{
    CChainParams::SigNetOptions opts;
    // OP_1 as challenge demands no signature. The block below is built without a witness
    // commitment, the output in which a signet solution is carried.
    opts.challenge = std::vector<uint8_t>{static_cast<uint8_t>(OP_1)};
    const auto signet{CChainParams::MakeSigNet(opts)};
    // The signet rules with the easy regtest target, so the test need not mine.
    Consensus::Params params{signet->GetConsensus()};
    // Proof of work rejects any target easier than pow_limit, so the regtest bits would fail under
    // signet's own limit before the solution is looked at.
    params.pow_limit = Consensus().pow_limit;
    CBlock block{test_block::MakeBlock(params, signet->GenesisBlock().GetHash(), 1700000000,
                                       m_params->GenesisBlock().nBits,
                                       test_block::MakeCoinbaseTx(1, 50 * COIN), {}, false)};
    ASSERT_TRUE(params.is_signet);
    BlockValidationState state;
    EXPECT_FALSE(CheckBlock(block, state, params));
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-signet-blksig");
    EXPECT_EQ(state.GetDebugMessage(), "signet block signature validation failure");
    state = {};
    // The same block passes, so turning off the work check turns off the solution check too.
    EXPECT_TRUE(CheckBlock(block, state, params, /*check_pow=*/false)) << state.Describe();
}

TEST_F(BlockChecksTest, WitnessMalleation)
{
    using enum BlockValidationResult;
    CBlock good{Base()};
    BlockValidationState state;
    EXPECT_TRUE(CheckWitnessMalleation(good, true, state)) << state.Describe();
    EXPECT_TRUE(good.checked_witness_commitment);

    // Every failure here must be BLOCK_DATA_MISMATCH, not BLOCK_CONSENSUS: the witness is not
    // covered by the block hash, so a bad copy does not condemn the block itself.
    const auto expect_fail{
        [](const CBlock& block, bool expect, const std::string& reason, const std::string& debug) {
            BlockValidationState s;
            EXPECT_FALSE(CheckWitnessMalleation(block, expect, s)) << reason;
            EXPECT_EQ(s.GetResult(), BLOCK_DATA_MISMATCH);
            EXPECT_EQ(s.GetRejectReason(), reason);
            EXPECT_EQ(s.GetDebugMessage(), debug);
        }};
    // The coinbase witness must be exactly one item of 32 bytes. The stacks try two items, one of
    // 31 bytes, and none.
    for (const auto& stack : std::vector<std::vector<std::vector<unsigned char>>>{
             {std::vector<unsigned char>(32, 0), {1}}, {std::vector<unsigned char>(31, 0)}, {}}) {
        CBlock bad{Base()};
        CMutableTransaction cb{*bad.vtx[0]};
        cb.vin[0].scriptWitness.stack = stack;
        bad.vtx[0] = MakeTransactionRef(cb);
        expect_fail(bad, true, "bad-witness-nonce-size",
                    "CheckWitnessMalleation : invalid witness reserved value size");
    }
    CBlock changed{Base()};
    // The new output alters the wtxid and so the witness root, while the coinbase still commits to
    // the old one.
    changed.vtx[1] = SpendTx(1, true, CScript{} << OP_2);
    expect_fail(changed, true, "bad-witness-merkle-match",
                "CheckWitnessMalleation : witness merkle commitment mismatch");

    // Two commitment outputs: the later one counts.
    CBlock two{Base()};
    CMutableTransaction cb{*two.vtx[0]};
    CScript bogus{cb.vout.back().scriptPubKey};
    // Byte 10 lies in the 32-byte hash that follows the 6-byte commitment prefix, so the output is
    // still recognised as a commitment but holds a wrong value.
    bogus[10] ^= 1;
    // Changing the coinbase outputs leaves the witness root alone, since the coinbase counts there
    // as a zero hash.
    cb.vout.insert(cb.vout.end() - 1, CTxOut{0, bogus});
    two.vtx[0] = MakeTransactionRef(cb);
    state = {};
    EXPECT_TRUE(CheckWitnessMalleation(two, true, state)) << state.Describe();
    std::swap(cb.vout[cb.vout.size() - 1], cb.vout[cb.vout.size() - 2]);
    two.vtx[0] = MakeTransactionRef(cb);
    // The successful call above set this flag; without the reset the remembered result would hide
    // the swapped outputs.
    two.checked_witness_commitment = false;
    expect_fail(two, true, "bad-witness-merkle-match",
                "CheckWitnessMalleation : witness merkle commitment mismatch");

    // Witness data without a commitment, whether one is expected or not.
    CBlock bare{test_block::MakeBlock(Consensus(), uint256{}, 1, good.nBits, test_block::MakeCoinbaseTx(1, 1),
                                      {SpendTx(1, true)}, false)};
    for (bool expect : {true, false})
        expect_fail(bare, expect, "unexpected-witness",
                    "CheckWitnessMalleation : unexpected witness data found");
}

TEST_F(BlockChecksTest, MutationIsToldApartFromInvalidity)
{
    EXPECT_FALSE(IsBlockMutated(Base(), true));
    CBlock wrong_root{Base()};
    wrong_root.hashMerkleRoot.data()[3] ^= 1;
    EXPECT_TRUE(IsBlockMutated(wrong_root, true));
    // Without transactions the root is zero, as in a default header, so nothing is mismatched,
    // though CheckBlock rejects a block with no transactions.
    CBlock empty;
    EXPECT_FALSE(IsBlockMutated(empty, true));
    CBlock stripped{Base()};
    CMutableTransaction tx{*stripped.vtx[1]};
    // The merkle root still matches because it covers txids only; the change has to be found
    // through the witness rules.
    tx.vin[0].scriptWitness.stack.push_back({4});
    stripped.vtx[1] = MakeTransactionRef(tx); // same txid, other witness
    EXPECT_TRUE(IsBlockMutated(stripped, true));
    EXPECT_TRUE(IsBlockMutated(stripped, false));
    // Without a coinbase a 64-byte transaction makes the tree ambiguous.
    CMutableTransaction tx64;
    tx64.vin.emplace_back(coins_test::OutpointOf(3, 0));
    tx64.vout.emplace_back(1, CScript(std::vector<unsigned char>(4, OP_1)));
    // The sum is 4 version, 1 input count, 36 outpoint, 1 empty script, 4 sequence, 1 output
    // count, 8 value, 1 + 4 script and 4 lock time. An inner merkle node also hashes 64 bytes, two
    // hashes of 32, so such a transaction can pass for a node.
    ASSERT_EQ(GetSerializeSize(TX_FORM_LEGACY(CTransaction{tx64})), 64u);
    CBlock no_cb;
    no_cb.vtx.push_back(MakeTransactionRef(tx64));
    // A correct root leaves the transaction size as the only ground for the verdict.
    no_cb.hashMerkleRoot = ComputeBlockTxMerkleRoot(no_cb);
    EXPECT_TRUE(IsBlockMutated(no_cb, false));
    // With a one-byte script the transaction is 61 bytes. The block still lacks a coinbase, which
    // makes it invalid but not mutated.
    no_cb.vtx[0] = SpendTx(4, false);
    no_cb.hashMerkleRoot = ComputeBlockTxMerkleRoot(no_cb);
    EXPECT_FALSE(IsBlockMutated(no_cb, false));
}

} // namespace
