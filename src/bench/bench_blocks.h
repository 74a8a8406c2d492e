// Blocks that the benchmarks' regtest nodes mine for themselves.
#ifndef ZARNOCK_BENCH_BENCH_BLOCKS_H
#define ZARNOCK_BENCH_BENCH_BLOCKS_H

#include <common/pow/pow.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/merkle.h>

#include <memory>
#include <utility>

/** A version-4 block on `tip` that holds only `coinbase`, 600 seconds after
 *  the tip and with its bits, solved. */
inline std::shared_ptr<CBlock> SolvedBlockOn(const CBlockIndex& tip, CMutableTransaction coinbase,
                                             const Consensus::Params& consensus)
{
    auto block{std::make_shared<CBlock>()};
    block->nVersion = 4;
    block->hashPrevBlock = tip.GetBlockHash();
    block->nTime = tip.nTime + 600;
    block->nBits = tip.nBits;
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block->hashMerkleRoot = ComputeBlockTxMerkleRoot(*block);
    while (!CheckProofOfWork(block->GetHash(), block->nBits, consensus))
        ++block->nNonce;
    return block;
}

#endif // ZARNOCK_BENCH_BENCH_BLOCKS_H
