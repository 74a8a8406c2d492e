/*
 * Tests the signet block check: a block must carry a solution that satisfies the chain's challenge
 * script. The helpers build the solution bytes and the coinbase output script that carries them,
 * and the fixture wraps that script in a two-transaction block. SignetSolutionTxs::Create turns a
 * block and a challenge into a pair of transactions, one holding the challenge and one spending it
 * with the solution, which some tests inspect directly while others go through
 * CheckSignetBlockSolution. Blocks draw from a shared seeded generator, so two of them match only
 * if it is reseeded in between.
 */
#include <common/pow/signet.h>

#include <common/chainparams/chainparams.h>
#include <consensus/script/interpreter.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/secp256k1_signer.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Tag that marks a push as carrying a solution. It has to be followed by at least one more byte to
// count as one.
const Bytes HEADER{0xec, 0xc7, 0xda, 0xa2};

std::unique_ptr<const CChainParams> SignetWith(const CScript& challenge)
{
    CChainParams::SigNetOptions options;
    options.challenge = Bytes{challenge.begin(), challenge.end()};
    return CChainParams::MakeSigNet(options);
}

//! The witness commitment script, then `extra` pushes.
CScript CommitmentScript(const std::vector<Bytes>& extra)
{
    Bytes commitment{0xaa, 0x21, 0xa9, 0xed};
    // resize keeps the four bytes above and appends 32 zeros. The zeros are not computed from the
    // block's witnesses, and the tests expecting success show that the solution check does not
    // mind.
    commitment.resize(36, 0x00);
    CScript script{CScript{} << OP_RETURN << std::span<const unsigned char>{commitment}};
    for (const Bytes& push : extra)
        script << std::span<const unsigned char>{push};
    return script;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

//! A solution: the script, then the witness stack, serialized.
Bytes Solution(const CScript& script_sig, const std::vector<Bytes>& witness = {})
{
    // Both parts are length-prefixed, so an empty script with an empty stack gives the two bytes
    // 00 00, and OP_2 with the stack {{01, 02}} gives 01 52 01 02 01 02.
    DataStream s;
    s << script_sig << witness;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return {p, p + s.size()};
}

class SignetTest : public ::testing::Test
{
protected:
    std::mt19937_64 m_rng{112};

    // The commitment script must stay in output 1, where SetCommitment replaces it. hashMerkleRoot
    // is left unset, and each call advances m_rng for the second transaction.
    CBlock Block(const CScript& commitment_script)
    {
        CBlock block;
        block.nVersion = 0x20000000;
        block.hashPrevBlock = uint256::ONE;
        block.nTime = 1700000000;
        block.nBits = 0x1e0377ae;
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back();
        coinbase.vin[0].prevout.SetNull();
        coinbase.vin[0].scriptSig = CScript{} << OP_1 << OP_1;
        coinbase.vout.emplace_back(50, CScript{} << OP_1);
        coinbase.vout.emplace_back(0, commitment_script);
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        block.vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(m_rng, true)));
        return block;
    }

    static void SetCommitment(CBlock& block, const CScript& script)
    {
        // A transaction behind a reference is immutable, so the coinbase is copied, edited and put
        // back as a new one.
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout[1].scriptPubKey = script;
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
};

TEST_F(SignetTest, GenesisAndEmptySolutions)
{
    const auto always{SignetWith(CScript{} << OP_1)};
    const auto never{SignetWith(CScript{} << OP_0)};
    EXPECT_TRUE(CheckSignetBlockSolution(always->GenesisBlock(), always->GetConsensus()));
    // No solution can satisfy OP_0, so this passes only because genesis is accepted without one.
    EXPECT_TRUE(CheckSignetBlockSolution(never->GenesisBlock(), never->GetConsensus()));

    const CBlock block{Block(CommitmentScript({}))};
    EXPECT_TRUE(CheckSignetBlockSolution(block, always->GetConsensus()))
        << "an empty solution satisfies OP_1";

    LogCapture log;
    // The expected lines belong to this category, so it must be on before the failing calls.
    GetGlobalLogger().EnableCategory(KzLog::VALIDATION);
    EXPECT_FALSE(CheckSignetBlockSolution(block, never->GetConsensus()));
    EXPECT_EQ(log.Lines().back(),
              "[validation] CheckSignetBlockSolution: Errors in block (block solution invalid)\n");

    // Without a commitment output the failure comes before the challenge runs, so even OP_1 does
    // not help.
    CBlock no_commitment{Block(CScript{} << OP_RETURN)};
    EXPECT_FALSE(CheckSignetBlockSolution(no_commitment, always->GetConsensus()));
    EXPECT_EQ(log.Lines().back(),
              "[validation] CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
    EXPECT_FALSE(CheckSignetBlockSolution(CBlock{}, always->GetConsensus()));
}

TEST_F(SignetTest, WhichPushIsTheSolution)
{
    const CScript challenge{CScript{} << OP_1};
    const CScript first{CScript{} << OP_2};
    const CScript second{CScript{} << OP_3};
    // The bare header is not a solution; the first longer tagged push is.
    const CBlock block{Block(CommitmentScript(
        {HEADER, Concat(HEADER, Solution(first, {{0x01, 0x02}})), Concat(HEADER, Solution(second))}))};
    const auto txs{SignetSolutionTxs::Create(block, challenge)};
    ASSERT_TRUE(txs);
    EXPECT_EQ(txs->sign_tx.vin[0].scriptSig, first);
    EXPECT_EQ(txs->sign_tx.vin[0].scriptWitness.stack, (std::vector<Bytes>{{0x01, 0x02}}));
    EXPECT_EQ(txs->sign_tx.vin[0].prevout, (COutPoint{txs->spend_tx.ComputeTxid(), 0}));
    EXPECT_EQ(txs->spend_tx.vout[0].scriptPubKey, challenge);
    EXPECT_EQ(txs->sign_tx.vout[0].scriptPubKey, CScript{} << OP_RETURN);
    EXPECT_EQ(txs->spend_tx.version, 0U);
    // 74 bytes are OP_0, the length byte 0x48 and 72 bytes of data: version (4), previous hash
    // (32), merkle root (32) and time (4).
    ASSERT_EQ(txs->spend_tx.vin[0].scriptSig.size(), 74U);
    EXPECT_EQ(txs->spend_tx.vin[0].scriptSig[0], 0x00);
    EXPECT_EQ(txs->spend_tx.vin[0].scriptSig[1], 0x48);

    // One byte after the witness stack spoils the solution.
    const CBlock extra{Block(CommitmentScript({Concat(HEADER, Concat(Solution(first), {0x00}))}))};
    EXPECT_FALSE(SignetSolutionTxs::Create(extra, challenge));
    // The length byte promises five script bytes but only one follows, so deserializing runs out
    // of data.
    const CBlock truncated{Block(CommitmentScript({Concat(HEADER, {0x05, 0x51})}))};
    EXPECT_FALSE(SignetSolutionTxs::Create(truncated, challenge));
}

TEST_F(SignetTest, NonMinimalPushesAreReencoded)
{
    const CScript challenge{CScript{} << OP_1};
    const Bytes solution{Concat(HEADER, Solution(CScript{}))};
    CScript minimal{CommitmentScript({solution})};
    CScript non_minimal{CommitmentScript({})};
    // The solution is 6 bytes (4 of tag, 2 of empty script and stack). A minimal push is 06 and
    // the data; this one has OP_PUSHDATA1 in front of the same 06.
    non_minimal.push_back(OP_PUSHDATA1);
    non_minimal.push_back(static_cast<unsigned char>(solution.size()));
    non_minimal.insert(non_minimal.end(), solution.begin(), solution.end());

    // The same rewritten coinbase either way, so the same commitment.
    const auto a{SignetSolutionTxs::Create(Block(minimal), challenge)};
    // Block must draw the same random second transaction as for the first block; otherwise the
    // merkle roots would differ whatever the push encoding.
    m_rng.seed(112);
    const auto b{SignetSolutionTxs::Create(Block(non_minimal), challenge)};
    ASSERT_TRUE(a && b);
    m_rng.seed(112);
    const auto plain{SignetSolutionTxs::Create(Block(CommitmentScript({HEADER})), challenge)};
    ASSERT_TRUE(plain);
    EXPECT_EQ(a->spend_tx.vin[0].scriptSig, b->spend_tx.vin[0].scriptSig);
    EXPECT_EQ(a->spend_tx.vin[0].scriptSig, plain->spend_tx.vin[0].scriptSig)
        << "the coinbase is committed to with the push cut to the header";
}

TEST_F(SignetTest, SignatureCommitsToTheBlock)
{
    const test::TestSigner signer{325};
    const Bytes pubkey{signer.PubKey()};
    const CScript challenge{CScript{} << std::span<const unsigned char>{pubkey} << OP_CHECKSIG};
    const auto params{SignetWith(challenge)};

    // Sign the block as it will be committed to (the placeholder solution is
    // cut off by the rewrite), then put the real solution in.
    CBlock block{Block(CommitmentScript({Concat(HEADER, Solution(CScript{}))}))};
    const auto txs{SignetSolutionTxs::Create(block, challenge)};
    ASSERT_TRUE(txs);
    // The challenge serves as the script code, and the amount is 0. These arguments must match
    // what the check uses when it runs OP_CHECKSIG, or the signature won't verify.
    const uint256 sighash{ComputeSignatureHash(challenge, txs->sign_tx, 0, SIGHASH_ALL, 0, SigVersion::BASE)};
    test::Bytes32 digest;
    std::copy(sighash.begin(), sighash.end(), digest.begin());
    Bytes sig{signer.SignEcdsa(digest)};
    // OP_CHECKSIG takes the last byte of a signature as its hash type, so it is appended after
    // signing.
    sig.push_back(SIGHASH_ALL);
    SetCommitment(block, CommitmentScript(
                             {Concat(HEADER, Solution(CScript{} << std::span<const unsigned char>{sig}))}));
    EXPECT_TRUE(CheckSignetBlockSolution(block, params->GetConsensus()));

    // Nonce and bits are not committed to; everything else is.
    CBlock changed{block};
    changed.nNonce += 1;
    changed.nBits = 0x207fffff;
    EXPECT_TRUE(CheckSignetBlockSolution(changed, params->GetConsensus()));
    // The unary plus turns each captureless lambda into a plain function pointer. Without it every
    // lambda has its own type and the list's element type can't be deduced.
    const auto mutations = {
        +[](CBlock& b) { b.nTime += 1; },
        +[](CBlock& b) { b.nVersion += 1; },
        +[](CBlock& b) { b.hashPrevBlock = uint256{}; },
        +[](CBlock& b) {
            // Only the transaction changes, not hashMerkleRoot, so the failure shows that the
            // committed root is computed from the block's transactions.
            CMutableTransaction tx{*b.vtx[1]};
            tx.nLockTime += 1;
            b.vtx[1] = MakeTransactionRef(std::move(tx));
        },
    };
    for (const auto& mutate : mutations) {
        // A fresh copy for each mutation, so that every failure is due to a single change.
        CBlock broken{block};
        mutate(broken);
        EXPECT_FALSE(CheckSignetBlockSolution(broken, params->GetConsensus()));
    }
}

} // namespace
