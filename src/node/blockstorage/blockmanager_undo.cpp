// Undo records: message start, payload size, the serialized CBlockUndo and
// a checksum over the parent block's hash and the payload.
#include <node/blockstorage/blockmanager.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/hash.h>
#include <node/kernel/fatal_error.h>
#include <node/kernel/validation_lock.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <cerrno>
#include <exception>

namespace node {

namespace {
// Buffer size in bytes for both the buffered writer and the buffered reader below.
constexpr size_t RECORD_BUFFER_SIZE{65536};
} // namespace

// Appends one undo record to the undo file that shares the block file's number, then marks the
// block index entry. The entry must have a parent, since the checksum needs its hash. A failure
// leaves the entry unchanged, so it never claims undo data that was not written.
bool BlockManager::WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state,
                                  CBlockIndex& block)
{
    const BlockfileType type{FileTypeForHeight(block.nHeight)};
    BlockfileCursor& cursor{*Assert(m_blockfile_cursors[type])};
    // A block that already has its undo record is left alone, so a repeated call adds no second
    // copy.
    if ((block.nStatus & BLOCK_HAVE_UNDO) && block.nFile != -1) return true;

    // Counts the payload alone; the space asked for below adds the header and the checksum.
    const uint32_t size{static_cast<uint32_t>(GetSerializeSize(blockundo))};
    FlatFilePos pos;
    if (!FindUndoPos(state, block.nFile, pos, size + UNDO_RECORD_OVERHEAD)) {
        LogAtError("FindUndoPos failed for %s while writing block undo", pos.Describe());
        return false;
    }
    std::string cannot_open;
    AutoFile file{m_rev_files.Open(pos, /*read_only=*/false, &cannot_open), m_blocks_key};
    if (file.IsNull()) {
        LogAtError("OpenUndoFile failed for %s while writing block undo", pos.Describe());
        return FatalError(
            m_opts.notifications, state,
            tinyformat::FormatBilingual(TranslatableFormat{"Failed to write undo data: %s"}, cannot_open));
    }
    {
        BufferedFileWriter writer{file, RECORD_BUFFER_SIZE};
        writer << m_opts.chainparams.MessageStart() << size;
        // The index stores where the payload starts, not the record: with an 8-byte header, a
        // record placed at 1000 gives nUndoPos 1008.
        pos.nPos += BLOCK_RECORD_HEADER_SIZE;
        HashedWriter hashed{writer};
        // The parent's hash goes into the checksum but not into the file, so a record read for a
        // block with another parent fails the check.
        hashed.HashPrefix(std::as_bytes(std::span{Assert(block.pprev)->GetBlockHash()}));
        hashed << blockundo;
        writer << hashed.GetHash();
        // Buffered bytes must reach the file before it is closed below.
        writer.Flush();
    }
    if (file.Close() != 0) {
        LogAtError("Failed to close block undo file %s: %s", pos.Describe(), SystemErrorText(errno));
        return FatalError(m_opts.notifications, state,
                          BilingualFromLiteral(TranslatableLiteral{"Failed to close block undo file."}));
    }
    m_unsynced_rev_files.insert(pos.nFile);

    // Example: the cursor is at file 7 and file 5 has nHeightLast 1200; writing the undo of height
    // 1200 into file 5 finalises it, while height 1199 does not.
    if (pos.nFile < cursor.file_num &&
        static_cast<uint32_t>(block.nHeight) == m_blockfile_info[pos.nFile].nHeightLast) {
        // The last undo record of a block file that is no longer written to:
        // the undo file is complete and can be finalised.
        if (!SyncUndoFile(pos.nFile, /*finalize=*/true)) {
            LogAtWarning("Failed to flush undo file %05i\n", pos.nFile);
            return state.Error(tinyformat::FormatToString("Failed to flush undo file %05i", pos.nFile));
        }
    } else if (pos.nFile == cursor.file_num && block.nHeight > cursor.undo_height) {
        // Only ever raised here, so undo data written for a lower block does not move it back.
        cursor.undo_height = block.nHeight;
    }

    block.nUndoPos = pos.nPos;
    block.nStatus |= BLOCK_HAVE_UNDO;
    m_dirty_entries.insert(&block);
    return true;
}

// On false, blockundo may already hold decoded data, because the checksum is compared after
// decoding; callers must not use it then.
bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const
{
    FlatFilePos pos;
    const CBlockIndex* parent;
    {
        // The lock covers only the copying of the index fields; the file is read without it.
        MainLock lock{cs_main};
        if (index.nStatus & BLOCK_HAVE_UNDO) pos = FlatFilePos{index.nFile, index.nUndoPos};
        parent = index.pprev;
    }
    AutoFile file{OpenUndoFile(pos, /*read_only=*/true)};
    if (file.IsNull()) {
        LogAtError("OpenUndoFile failed for %s while reading block undo", pos.Describe());
        return false;
    }
    // Only a damaged block index claims undo data for a block without a
    // parent: there is nothing to check the record against.
    if (parent == nullptr) {
        LogAtError("No parent block to check the undo data at %s against while reading block undo",
                   pos.Describe());
        return false;
    }
    try {
        BufferedFileReader reader{file, RECORD_BUFFER_SIZE};
        HashVerifier verifier{reader};
        verifier.HashPrefix(std::as_bytes(std::span{parent->GetBlockHash()}));
        verifier >> blockundo;
        uint256 stored_checksum;
        // Read past the verifier, so that the stored checksum is not hashed into the value it is
        // compared with.
        reader >> stored_checksum;
        if (stored_checksum != verifier.GetHash()) {
            LogAtError("Checksum mismatch at %s while reading block undo", pos.Describe());
            return false;
        }
    } catch (const std::exception& e) {
        LogAtError("Deserialize or I/O error - %s at %s while reading block undo", e.what(), pos.Describe());
        return false;
    }
    return true;
}

} // namespace node
