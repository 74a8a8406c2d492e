// Blocks that the benchmarks' regtest nodes mine for themselves.
#ifndef ZARNOCK_BENCH_BENCH_BLOCKS_H
#define ZARNOCK_BENCH_BENCH_BLOCKS_H

#include <common/chainparams/messagestartchars.h>
#include <common/pow/pow.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/merkle.h>
#include <consensus/serialize/streams.h>
#include <util/files/fs.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

/** The coinbase of a block at `height` (the height pushed first, as the
 *  rules ask) paying `value` to OP_1. */
inline CMutableTransaction CoinbaseAt(int height, CAmount value)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].scriptSig = CScript{}.PushNumber(height) << OP_0;
    coinbase.vout.emplace_back(value, CScript{} << OP_1);
    return coinbase;
}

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

/** `blocks` (blocks, or pointers to them) as a block file for -loadblock:
 *  message start, size, block, for each. False when it was not written. */
template <typename Blocks>
bool WriteBlockFile(const std::filesystem::path& path, const Blocks& blocks, const MessageStartChars& magic)
{
    AutoFile file{fs::OpenFile(path, "wb")};
    if (file.IsNull()) return false;
    for (const auto& entry : blocks) {
        const CBlock& block{[&]() -> const CBlock& {
            if constexpr (requires { *entry; }) {
                return *entry;
            } else {
                return entry;
            }
        }()};
        DataStream data;
        data << TX_FORM_WITNESS(block);
        file.write(std::as_bytes(std::span{magic}));
        file << static_cast<uint32_t>(data.size());
        file.write(std::span<const std::byte>{data.data(), data.size()});
    }
    return file.Close() == 0;
}

#endif // ZARNOCK_BENCH_BENCH_BLOCKS_H
