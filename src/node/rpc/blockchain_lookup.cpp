// The lookup of a block from a hash-or-height parameter and the reads of a
// block's stored data, each turning a missing or unreadable case into the
// RPC error that every command of the family reports for it.
#include <node/rpc/blockchain.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/flatfile.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/arg_parsers.h>
#include <node/validation/chainstate.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>

#include <cstdint>
#include <string>

// Resolves an RPC parameter to a block index entry and reads that block's parsed form, raw bytes
// or undo data, with an RPC error for each failure. The readers check the entry's status bits
// through EnsureBlockDataAvailable under cs_main, then go to disk once that lock scope has ended.
// A file can therefore disappear between check and read, which is why a failed read has its own
// error.
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    MainLock lock{cs_main};
    const CChain& active_chain{chainman.GetCurrentChainstate().m_chain};

    if (param.is_number()) {
        const int height{param.read_int<int>()};
        if (height < 0) {
            throw BuildRPCErrorObject(
                RPC_INVALID_PARAMETER,
                tinyformat::FormatToString("Target block height %d is negative", height));
        }
        // Read once, so the test and the message agree. With a tip of 100, height 100 passes and
        // 101 is refused; an empty chain has height -1, so even 0 is refused.
        const int current_tip{active_chain.Height()};
        if (height > current_tip) {
            throw BuildRPCErrorObject(
                RPC_INVALID_PARAMETER,
                tinyformat::FormatToString("Target block height %d after current tip %d", height,
                                           current_tip));
        }
        return active_chain[height];
    }

    // Unlike a height, a hash can also find a block outside the active chain, or one whose data is
    // not stored.
    const uint256 hash{ParseHashParam(param, "hash_or_height")};
    const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (pindex == nullptr) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return pindex;
}

// Returns quietly when the wanted status bit is set and throws otherwise. The callers here hold
// cs_main, as nStatus can change under them.
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex,
                              bool check_for_undo)
{
    const uint32_t flag{check_for_undo ? uint32_t{BLOCK_HAVE_UNDO} : uint32_t{BLOCK_HAVE_DATA}};
    if (blockindex.nStatus & flag) return;
    // Undo data counts as pruned only when the block's own data is gone too.
    if (blockman.IsBlockDataPruned(blockindex)) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR,
                                  tinyformat::FormatToString("%s not available (pruned data)",
                                                             check_for_undo ? "Undo data" : "Block"));
    }
    if (check_for_undo) throw BuildRPCErrorObject(RPC_MISC_ERROR, "Undo data not available");
    throw BuildRPCErrorObject(RPC_MISC_ERROR, "Block not available (not fully downloaded)");
}

CBlock ReadBlockOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    CBlock block;
    {
        // Held for the status check alone, so that the disk read does not keep validation waiting.
        MainLock lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
    }
    if (!blockman.ReadBlock(block, blockindex)) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    }
    return block;
}

CBlockUndo ReadBlockUndoOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    // Returned still empty for height 0, ahead of the availability check, which would refuse a
    // block without undo data.
    CBlockUndo blockundo;
    // The genesis block spends nothing and has no undo record.
    if (blockindex.nHeight == 0) return blockundo;
    {
        MainLock lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/true);
    }
    if (!blockman.ReadBlockUndo(blockundo, blockindex)) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR, "Can't read undo data from disk");
    }
    return blockundo;
}

std::vector<std::byte> ReadRawBlockOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    FlatFilePos pos;
    {
        MainLock lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
        // Copied under the same lock as the check, because pruning can change the entry's position
        // afterwards.
        if (blockindex.nStatus & BLOCK_HAVE_DATA) pos = FlatFilePos{blockindex.nFile, blockindex.nDataPos};
    }
    auto bytes{blockman.ReadRawBlock(pos)};
    if (!bytes) throw BuildRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    // Without the move, the whole block would be copied out of the result.
    return std::move(*bytes);
}
