/*
 * Builds a block's record from its index entry, taking cs_main only for the file position.
 */
#include <node/interfaces/block_info.h>

#include <consensus/chain/chain.h>
#include <node/kernel/validation_lock.h>

interfaces::BlockInfo BlockInfoFromIndex(const CBlockIndex* index, const CBlock* data)
{
    interfaces::BlockInfo info;
    info.data = data;
    // With no entry the record still carries `data`, while height and file_number stay -1.
    if (index == nullptr) return info;
    info.hash = index->GetBlockHash();
    info.prev_hash = index->pprev ? &index->pprev->GetBlockHash() : nullptr;
    info.height = index->nHeight;
    info.chain_time_max = index->nTimeMax;
    // A prune or a reindex may move the block's file position meanwhile.
    MainLock lock{cs_main};
    info.file_number = index->nFile;
    info.data_pos = index->nDataPos;
    return info;
}
