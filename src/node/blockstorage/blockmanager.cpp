#include <node/blockstorage/blockmanager.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blocksdir_key.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>

#include <algorithm>
#include <stdexcept>

namespace node {

namespace {
//! Block files hold up to 16 MiB per pre-allocation (16 KiB with
//! -fastprune); undo files 1 MiB.
constexpr size_t BLOCKFILE_CHUNK_SIZE{0x1000000};
constexpr size_t FASTPRUNE_BLOCKFILE_CHUNK_SIZE{0x4000};
constexpr size_t UNDOFILE_CHUNK_SIZE{0x100000};
} // namespace

BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_interrupt{interrupt}, m_pruning{opts.prune_target_bytes != 0},
      m_blocks_key{InitBlocksdirXorKey(opts)}, m_opts{std::move(opts)},
      m_blk_files{m_opts.blocks_path, "blk",
                  m_opts.fastprune ? FASTPRUNE_BLOCKFILE_CHUNK_SIZE : BLOCKFILE_CHUNK_SIZE,
                  util::HeldLockedFolder(m_opts.blocks_path)},
      m_rev_files{m_opts.blocks_path, "rev", UNDOFILE_CHUNK_SIZE, util::HeldLockedFolder(m_opts.blocks_path)},
      // What the index recorded is read before it is wiped: the files past
      // it are not the node's to remove, and an undo file it records no undo
      // data in is not the node's to write over after the rebuild.
      m_record_before_wipe{!m_opts.tree_db_params.wipe_existing ? RecordBeforeWipe{}
                           : m_opts.wiped_index_record          ? RecordFromStored(*m_opts.wiped_index_record)
                                                       : RecordedFilesBeforeWipe(m_opts.tree_db_params)}
{
    m_tree_db = std::make_unique<kernel::BlockTreeDB>(m_opts.tree_db_params);
    if (m_opts.tree_db_params.wipe_existing) {
        // The record goes with the flag, before any file is moved: a
        // rebuild interrupted after this still knows the node's files.
        m_tree_db->WriteReindexing(true, StoredRecord(m_record_before_wipe));
        m_files_indexed = false;
        if (m_pruning) {
            CleanupBlockRevFiles(m_record_before_wipe);
        } else if (const auto refusal{SetAsideFilesOutsideRecord(m_record_before_wipe, {})}) {
            // Past the record or at a pruned number a file is another node's,
            // also when the rebuild turns pruning off: the rebuild would read
            // it as the node's own (at a pruned number, as its first file).
            throw std::runtime_error{*refusal};
        }
    }
}

const Consensus::Params& BlockManager::GetConsensus() const { return m_opts.chainparams.GetConsensus(); }

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    const auto it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    const auto it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

CBlockIndex* BlockManager::InsertBlockHeader(const CBlockHeader& header, CBlockIndex*& best_header)
{
    const auto [it, inserted]{m_block_index.try_emplace(header.GetHash(), header)};
    CBlockIndex& entry{it->second};
    if (!inserted) return &entry;

    entry.phashBlock = &it->first;
    if (CBlockIndex * parent{LookupBlockIndex(header.hashPrevBlock)}) {
        entry.pprev = parent;
        entry.nHeight = parent->nHeight + 1;
        entry.SetSkipPointer();
    }
    entry.nTimeMax = entry.pprev ? std::max(entry.pprev->nTimeMax, entry.nTime) : entry.nTime;
    entry.nChainWork =
        (entry.pprev ? entry.pprev->nChainWork : arith_uint256{}) + GetBlockWorkFromBits(entry.nBits);
    entry.RaiseValidity(BLOCK_VALID_TREE);
    if (best_header == nullptr || best_header->nChainWork < entry.nChainWork) best_header = &entry;
    m_dirty_entries.insert(&entry);
    return &entry;
}

CBlockIndex* BlockManager::FindOrInsertEntry(const uint256& hash)
{
    if (hash.IsNull()) return nullptr;
    const auto [it, inserted]{m_block_index.try_emplace(hash)};
    if (inserted) it->second.phashBlock = &it->first;
    return &it->second;
}

void BlockManager::AddUnlinkedBlock(CBlockIndex* block)
{
    const auto [first, last]{m_unlinked_blocks.equal_range(block->pprev)};
    for (auto it{first}; it != last; ++it) {
        if (it->second == block) return;
    }
    m_unlinked_blocks.emplace_hint(last, block->pprev, block);
}

std::vector<CBlockIndex*> BlockManager::ListAllBlockIndices()
{
    std::vector<CBlockIndex*> result;
    result.reserve(m_block_index.size());
    for (auto& [hash, entry] : m_block_index)
        result.push_back(&entry);
    return result;
}

bool BlockManager::IsBlockDataPruned(const CBlockIndex& block) const
{
    return m_have_pruned && !(block.nStatus & BLOCK_HAVE_DATA) && block.nTx > 0;
}

const CBlockIndex& BlockManager::FindLowestBlockWithStatus(const CBlockIndex& upper, uint32_t status_mask,
                                                           const CBlockIndex* lower_block) const
{
    const CBlockIndex* last_block{&upper};
    Assert((last_block->nStatus & status_mask) == status_mask);
    while (last_block->pprev && (last_block->pprev->nStatus & status_mask) == status_mask) {
        if (lower_block) {
            if (last_block == lower_block) break;
            Assert(last_block->nHeight >= lower_block->nHeight);
        }
        last_block = last_block->pprev;
    }
    return *last_block;
}

bool BlockManager::IsRangeAvailable(const CBlockIndex& upper, const CBlockIndex& lower,
                                    uint32_t status_mask) const
{
    if ((upper.nStatus & status_mask) != status_mask) return false;
    const CBlockIndex& first{FindLowestBlockWithStatus(upper, status_mask, &lower)};
    // The genesis block never has undo data: a run that reaches height 1 is
    // complete when the genesis block holds the rest of the mask.
    if ((status_mask & BLOCK_HAVE_UNDO) && lower.nHeight == 0 && first.nHeight == 1) {
        return first.pprev && (first.pprev->nStatus & (status_mask & ~uint32_t{BLOCK_HAVE_UNDO}));
    }
    return &first == &lower;
}

CBlockFileInfo* BlockManager::FileInfoAt(size_t n) { return &m_blockfile_info.at(n); }

BlockfileType BlockManager::FileTypeForHeight(int height) const
{
    return m_snapshot_height && height >= *m_snapshot_height ? BlockfileType::ASSUMED : BlockfileType::NORMAL;
}

int BlockManager::HighestCursorFile() const
{
    int highest{0};
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) highest = std::max(highest, cursor->file_num);
    }
    return highest;
}

void BlockManager::SetPruneLock(const std::string& name, PruneLockInfo lock_info)
{
    m_named_prune_locks[name] = lock_info;
}

bool BlockManager::RemovePruneLock(const std::string& name) { return m_named_prune_locks.erase(name) > 0; }

void BlockManager::GrowFileInfoTo(int file)
{
    if (m_blockfile_info.size() <= static_cast<size_t>(file))
        m_blockfile_info.resize(static_cast<size_t>(file) + 1);
}

} // namespace node
