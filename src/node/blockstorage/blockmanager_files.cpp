// Where the next block or undo record goes, when files roll over, and how
// they are flushed and finalised.
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/disk_space_text.h>

#include <consensus/primitives/transaction_params.h>
#include <node/kernel/fatal_error.h>
#include <node/kernel/notifications.h>
#include <util/base/check.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <algorithm>

namespace node {

namespace {
constexpr uint64_t MAX_BLOCKFILE_SIZE{0x8000000};
constexpr uint64_t FASTPRUNE_MAX_BLOCKFILE_SIZE{0x10000};

//! A failed flush's text: the file and why, when the node refused to write
//! it (that is no I/O error); else the device's failure, `io_error`.
bilingual_str FlushFailure(const bilingual_str& io_error, const char* what, const std::string& refusal)
{
    if (refusal.empty()) return io_error;
    return BilingualFromText(tinyformat::FormatToString("%s: %s.", what, refusal));
}

} // namespace

FlatFilePos BlockManager::FindNextBlockPos(unsigned int add_size, unsigned int height, uint64_t time)
{
    const BlockfileType chain_type{FileTypeForHeight(static_cast<int>(height))};
    std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[chain_type]};
    if (!cursor) {
        Assert(chain_type == BlockfileType::ASSUMED);
        cursor = BlockfileCursor{HighestCursorFile() + 1, 0};
        LogAtDebug(KzLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", chain_type, *cursor);
    }
    KeepCursorOffUnreadFiles(cursor);
    const BlockfileCursor previous_cursor{*cursor};
    const int last_file{cursor->file_num};
    int file{last_file};
    GrowFileInfoTo(file);

    const uint64_t max_blockfile_size{!m_opts.fastprune                         ? MAX_BLOCKFILE_SIZE
                                      : add_size < FASTPRUNE_MAX_BLOCKFILE_SIZE ? FASTPRUNE_MAX_BLOCKFILE_SIZE
                                                                                : uint64_t{add_size} + 1};
    const uint64_t nAddSize{add_size};
    Assert(nAddSize < max_blockfile_size);

    bool finalize_undo{false};
    while (m_blockfile_info[file].nSize + nAddSize >= max_blockfile_size) {
        // The undo file can be finalised with the block file only when the
        // undo data of the file's last block has been written.
        finalize_undo = static_cast<int>(m_blockfile_info[file].nHeightLast) == cursor->undo_height;
        file = HighestCursorFile() + 1;
        if (!m_files_indexed) {
            file = FirstUnreadFreeFileFrom(file);
            m_file_beside_reindex = file;
        }
        cursor = BlockfileCursor{file, 0};
        GrowRecordedFilesTo(file);
    }
    FlatFilePos pos{file, m_blockfile_info[file].nSize};

    if (file != last_file) {
        LogAtDebug(KzLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n", last_file,
                   m_blockfile_info[last_file].ToString(), file, height);
        if (!SyncBlockFile(last_file, /*finalize=*/true, finalize_undo)) {
            LogAtWarning(
                "Failed to flush previous block file %05i (finalize=1, finalize_undo=%i) before opening "
                "new block file %05i\n",
                last_file, finalize_undo ? 1 : 0, file);
            // Data the node could not force to disk must not be followed by
            // more: stay on the old file and fail this write.
            cursor = previous_cursor;
            return FlatFilePos{};
        }
        cursor = BlockfileCursor{file, 0};
    }

    CBlockFileInfo& info{m_blockfile_info[file]};
    info.AddBlock(height, time);
    info.nSize += nAddSize;

    bool out_of_space{false};
    const size_t allocated{m_blk_files.Allocate(pos, add_size, out_of_space)};
    if (out_of_space) {
        BlockValidationState state;
        DiskSpaceTooLowError(state, m_opts.blocks_path);
        return FlatFilePos{};
    }
    if (allocated != 0 && IsPruneMode()) m_prune_check_due = true;
    m_dirty_files.insert(file);
    return pos;
}

void BlockManager::GrowRecordedFilesTo(int file)
{
    // The records of files passed over (not read yet by a reindex) are
    // written empty with the next flush: the stored records must run
    // without a gap up to the last file, or a start after a kill could not
    // load them.
    const size_t recorded{m_blockfile_info.size()};
    GrowFileInfoTo(file);
    for (size_t n{recorded}; n < m_blockfile_info.size(); ++n) {
        m_dirty_files.insert(static_cast<int>(n));
    }
}

int BlockManager::FirstUnreadFreeFileFrom(int file) const
{
    // The reindex reads the block files from the first on until a number
    // has none: the first such number past the ones it reads keeps the new
    // blocks out of them, and leaves no gap before the new file that a
    // later reindex would stop at.
    while (m_blk_files.Exists(FlatFilePos{file, 0})) {
        ++file;
    }
    return file;
}

void BlockManager::KeepCursorOffUnreadFiles(std::optional<BlockfileCursor>& cursor)
{
    // While a reindex reads the block files, a file's recorded size is only
    // as far as the reindex has read it, and the files after it are not
    // recorded at all: a block written at a recorded size would go over
    // blocks not read yet, and they would be lost. A block the node stores
    // meanwhile (mined, or from a peer) goes into the first file past the
    // ones the reindex reads. The file the cursor leaves is not finalised: its
    // unread tail must stay.
    if (m_files_indexed) return;
    if (m_file_beside_reindex && cursor->file_num == *m_file_beside_reindex) return;
    const int file{FirstUnreadFreeFileFrom(HighestCursorFile() + 1)};
    LogAtInfo("Storing new blocks in block file %05i while the block files are reindexed\n", file);
    cursor = BlockfileCursor{file, 0};
    m_file_beside_reindex = file;
    GrowRecordedFilesTo(file);
}

bool BlockManager::FindUndoPos(BlockValidationState& state, int file, FlatFilePos& pos, unsigned int add_size)
{
    CBlockFileInfo& info{m_blockfile_info.at(static_cast<size_t>(file))};
    pos = FlatFilePos{file, info.nUndoSize};
    info.nUndoSize += add_size;
    m_dirty_files.insert(file);

    bool out_of_space{false};
    const size_t allocated{m_rev_files.Allocate(pos, add_size, out_of_space)};
    if (out_of_space) return DiskSpaceTooLowError(state, m_opts.blocks_path);
    if (allocated != 0 && IsPruneMode()) m_prune_check_due = true;
    return true;
}

void BlockManager::RecordStoredBlock(const CBlock& block, unsigned int height, const FlatFilePos& pos)
{
    std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[FileTypeForHeight(static_cast<int>(height))]};
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};

    const uint64_t added{GetSerializeSize(TX_FORM_WITNESS(block))};
    GrowFileInfoTo(pos.nFile);
    CBlockFileInfo& info{m_blockfile_info[pos.nFile]};
    info.AddBlock(height, block.nTime);
    info.nSize = std::max(info.nSize, pos.nPos + added);
    m_dirty_files.insert(pos.nFile);
}

bool BlockManager::FlushBlockFileOnly(int file, bool finalize)
{
    std::string refusal;
    if (!m_blk_files.Flush(FlatFilePos{file, m_blockfile_info[file].nSize}, finalize, &refusal)) {
        m_opts.notifications.flushFailed(FlushFailure(
            BilingualFromLiteral(TranslatableLiteral{
                "Flushing block file to disk failed. This is likely the result of an I/O error."}),
            "Flushing block file to disk failed", refusal));
        return false;
    }
    m_unsynced_blk_files.erase(file);
    return true;
}

bool BlockManager::SyncUndoFile(int file, bool finalize)
{
    std::string refusal;
    if (!m_rev_files.Flush(FlatFilePos{file, m_blockfile_info.at(static_cast<size_t>(file)).nUndoSize},
                           finalize, &refusal)) {
        m_opts.notifications.flushFailed(FlushFailure(
            BilingualFromLiteral(TranslatableLiteral{
                "Flushing undo file to disk failed. This is likely the result of an I/O error."}),
            "Flushing undo file to disk failed", refusal));
        return false;
    }
    m_unsynced_rev_files.erase(file);
    return true;
}

bool BlockManager::SyncBlockFile(int blockfile_num, bool finalize, bool finalize_undo)
{
    if (m_blockfile_info.empty()) return true;
    Assert(static_cast<int>(m_blockfile_info.size()) > blockfile_num);
    // A failed sync is final (the kernel may have dropped the dirty pages),
    // so the flush stops at the first one.
    if (!FlushBlockFileOnly(blockfile_num, finalize)) return false;
    if (!finalize || finalize_undo) return SyncUndoFile(blockfile_num, finalize_undo);
    return true;
}

bool BlockManager::SyncTipBlockFile([[maybe_unused]] int tip_height)
{
    // Every file written to since its last flush, not only those of the
    // tip's cursor: blocks of the other file type and undo data of blocks
    // stored in older files land elsewhere. A file with nothing written
    // since its last flush has nothing to force to disk.
    for (const int file : std::set<int>{m_unsynced_blk_files}) {
        if (!FlushBlockFileOnly(file, /*finalize=*/false)) return false;
    }
    for (const int file : std::set<int>{m_unsynced_rev_files}) {
        if (!SyncUndoFile(file, /*finalize=*/false)) return false;
    }
    return true;
}

bool BlockManager::DiskSpaceTooLowError(BlockValidationState& state, const fs::path& folder)
{
    const bilingual_str message{DiskSpaceTooLow(folder)};
    if (!m_disk_space_too_low_told.exchange(true)) return FatalError(m_opts.notifications, state, message);
    LogAtError("%s", message.untranslated);
    return state.Error(message.untranslated);
}

bilingual_str DiskSpaceTooLow(const fs::path& folder)
{
    bilingual_str message{BilingualFromLiteral(TranslatableLiteral{"Disk space is too low!"})};
    message += BilingualFromText(tinyformat::FormatToString(
        " The folder %s has too little free space: free space there, or choose another folder.",
        fs::PathToUtf8(folder)));
    return message;
}

} // namespace node
