// Pruning of whole block files: choosing the files to delete (to a budget or
// up to a height), forgetting their blocks' data in the index, and removing
// them from disk. The choice marks nothing: the flush marks the chosen files
// only once the coins database has reached a block above them.
#include <node/blockstorage/blockmanager.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/storage_options.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <sstream>
#include <system_error>
#include <vector>

namespace node {
namespace {
//! Room for the next block and undo chunks (16 MiB + 1 MiB).
constexpr uint64_t PRUNE_ALLOCATION_BUFFER{0x1100000};
//! Bytes counted per block still to come during initial download.
constexpr uint64_t AVERAGE_IBD_BLOCK_BYTES{1000000};

std::string RoleText(const Chainstate& chain)
{
    std::ostringstream out;
    out << chain.CurrentRole();
    return out.str();
}

/** The file holds only blocks within [first, last]. */
bool InPruneRange(const CBlockFileInfo& info, int first, int last)
{
    return info.nHeightLast <= static_cast<uint32_t>(last) &&
           info.nHeightFirst >= static_cast<uint32_t>(first);
}
} // namespace

void BlockManager::MarkFilePruned(int file)
{
    for (auto& [hash, entry] : m_block_index) {
        if (entry.nFile != file) continue;
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        entry.nFile = 0;
        entry.nDataPos = 0;
        entry.nUndoPos = 0;
        m_dirty_entries.insert(&entry);
        if (entry.pprev) {
            auto range{m_unlinked_blocks.equal_range(entry.pprev)};
            for (auto it{range.first}; it != range.second;) {
                it = it->second == &entry ? m_unlinked_blocks.erase(it) : std::next(it);
            }
        }
    }
    m_blockfile_info.at(static_cast<size_t>(file)).SetNull();
    m_dirty_files.insert(file);
}

int BlockManager::HighestHeightIn(const std::set<int>& files) const
{
    int highest{-1};
    for (const int n : files) {
        highest =
            std::max(highest, static_cast<int>(m_blockfile_info.at(static_cast<size_t>(n)).nHeightLast));
    }
    return highest;
}

void BlockManager::MarkFilesPruned(const std::set<int>& files)
{
    if (files.empty()) return;
    if (!m_have_pruned) {
        m_tree_db->WriteFlagValue("prunedblockfiles", true);
        NoteHavePruned();
    }
    for (const int n : files)
        MarkFilePruned(n);
}

uint64_t BlockManager::BlockFilesUsage() const
{
    uint64_t total{0};
    for (const CBlockFileInfo& info : m_blockfile_info)
        total += info.nSize + info.nUndoSize;
    return total;
}

void BlockManager::FindFilesToPruneManual(std::set<int>& files, int manual_prune_height,
                                          const Chainstate& chain)
{
    Assert(IsPruneMode() && manual_prune_height > 0);
    MainLock lock{cs_main};
    if (chain.m_chain.Height() < 0) return;
    const auto [first, last]{chain.GetPruneRange(manual_prune_height)};
    int count{0};
    for (int n = 0; n < HighestCursorFile(); ++n) {
        const CBlockFileInfo& info{m_blockfile_info.at(static_cast<size_t>(n))};
        if (info.nSize == 0 || !InPruneRange(info, first, last)) continue;
        files.insert(n);
        ++count;
    }
    LogAtInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs", RoleText(chain), last, count);
}

void BlockManager::FindFilesToPrune(std::set<int>& files, int last_prune_height, const Chainstate& chain,
                                    ChainstateManager& chainman)
{
    MainLock lock{cs_main};
    const uint64_t divisor{chainman.HistoricalChainstate() ? 2U : 1U};
    const int height{chain.m_chain.Height()};
    if (height < 0 || static_cast<uint64_t>(height) <= m_opts.chainparams.PruneStartHeight()) return;

    const auto [first, last]{chain.GetPruneRange(last_prune_height)};
    const uint64_t target{std::max(m_opts.prune_target_bytes / divisor, MIN_PRUNE_TARGET_BYTES)};
    uint64_t usage{BlockFilesUsage()};
    uint64_t buffer{PRUNE_ALLOCATION_BUFFER};
    int count{0};
    if (usage + buffer >= target) {
        const CBlockIndex* best_header{chainman.m_best_header};
        if (chainman.IsInitialBlockDownloadCached() && best_header && height < best_header->nHeight) {
            buffer += AVERAGE_IBD_BLOCK_BYTES * static_cast<uint64_t>(best_header->nHeight - height);
        }
        for (int n = 0; n < HighestCursorFile(); ++n) {
            const CBlockFileInfo& info{m_blockfile_info.at(static_cast<size_t>(n))};
            if (info.nSize == 0) continue;
            if (usage + buffer < target) break;
            if (!InPruneRange(info, first, last)) continue;
            const uint64_t bytes{info.nSize + info.nUndoSize};
            files.insert(n);
            ++count;
            usage -= bytes;
        }
    }
    constexpr int64_t MIB{1 << 20};
    LogAtDebug(
        KzLog::PRUNE,
        "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev "
        "pairs\n",
        RoleText(chain), target / MIB, usage / MIB,
        (static_cast<int64_t>(target) - static_cast<int64_t>(usage)) / MIB, first, last, count);
}

void BlockManager::UnlinkPrunedFiles(const std::set<int>& files) const
{
    for (const int n : files) {
        const FlatFilePos pos{n, 0};
        // Through the blocks folder held since start: only this node's own
        // files go, wherever its folder is now.
        const bool removed_blk{m_blk_files.Remove(pos)};
        const bool removed_rev{m_rev_files.Remove(pos)};
        if (removed_blk || removed_rev) {
            LogAtDebug(KzLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", n);
        }
    }
}

void BlockManager::SetAsideLeftoverPrunedFiles()
{
    if (!m_have_pruned) return;
    for (int n = 0; n < HighestCursorFile() && n < static_cast<int>(m_blockfile_info.size()); ++n) {
        if (m_blockfile_info[static_cast<size_t>(n)].nSize != 0) continue;
        // A file at a pruned number may be what a prune stopped before its
        // removal left, or another node's file moved in: nothing tells
        // which, so it is kept under another name, never removed.
        for (const bool undo : {false, true}) {
            const FlatFileSeq& files{undo ? m_rev_files : m_blk_files};
            const FlatFilePos pos{n, 0};
            if (!files.RegularFileSize(pos)) continue;
            const std::string path{fs::PathToUtf8(files.PathFor(pos))};
            const std::optional<std::string> aside{files.SetAside(pos)};
            if (!aside) {
                LogAtWarning(
                    "The blocks folder holds '%s' at a number whose blocks this node has pruned, and it "
                    "cannot be moved aside (%s); it is left as it is, and the node never writes there.",
                    path, SystemErrorText(errno));
                continue;
            }
            LogAtWarning(
                "The blocks folder held '%s' at a number whose blocks this node has pruned: it was moved "
                "aside to '%s' and is kept there. It is another node's file, or one this node's pruning "
                "left when the node stopped; remove it once it is not needed.",
                path, *aside);
        }
    }
}

} // namespace node
