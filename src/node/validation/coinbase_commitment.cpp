/*
 * Rewrites a block's coinbase so that it carries a witness commitment and the reserved value
 * hashed into it. Each change copies the coinbase, edits the copy and puts a new transaction in
 * slot 0. The commitment must go in first, because the nonce step does nothing on a block without
 * one.
 */
#include <node/validation/coinbase_commitment.h>

#include <consensus/chain/chain.h>
#include <consensus/rules/merkle.h>
#include <consensus/rules/witness_commitment.h>
#include <consensus/script/script.h>
#include <consensus/serialize/hash.h>

#include <span>

namespace {

// Activation is judged for the block after `pindex_prev`: a parent at 99 gives height 100, a null
// parent gives 0.
bool SegwitActiveAfter(const CBlockIndex* pindex_prev, const Consensus::Params& params)
{
    const int height{pindex_prev ? pindex_prev->nHeight + 1 : 0};
    return height >= params.BuriedHeight(Consensus::Segwit);
}

bool HasWitnessData(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        if (!in.scriptWitness.stack.empty()) return true;
    }
    return false;
}

} // namespace

const std::vector<unsigned char>& WitnessReservedValue()
{
    static const std::vector<unsigned char> value(32, 0);
    return value;
}

void AddWitnessCommitment(CBlock& block, const CBlockIndex* pindex_prev, const Consensus::Params& params)
{
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) {
        // The witness tree counts the coinbase's hash as zero, so appending the output below does
        // not change this root.
        const uint256 root{ComputeBlockWitnessMerkleRoot(block)};
        HashWriter hasher;
        hasher.write(std::as_bytes(std::span{root.begin(), root.end()}));
        hasher.write(std::as_bytes(std::span{WitnessReservedValue()}));
        const uint256 commitment{hasher.GetHash()};

        // Six fixed bytes and the 32-byte hash make a 38-byte script.
        std::vector<unsigned char> script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        script.insert(script.end(), commitment.begin(), commitment.end());
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.emplace_back(0, CScript{std::span<const unsigned char>{script}});
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    AddCoinbaseWitnessNonce(block, pindex_prev, params);
}

void AddCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindex_prev, const Consensus::Params& params)
{
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) return;
    if (!SegwitActiveAfter(pindex_prev, params) || HasWitnessData(*block.vtx[0])) return;
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack = {WitnessReservedValue()};
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}
