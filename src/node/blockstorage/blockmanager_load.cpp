// Writing the block index to the block tree database and loading it back.
#include <node/blockstorage/blockmanager.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/own_storage_files.h>
#include <node/kernel/notifications.h>
#include <node/kvstore/held_store.h>
#include <util/base/syserror.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/parse_integral.h>
#include <util/strings/strencodings.h>
#include <util/strings/translation.h>
#include <util/threads/signalinterrupt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>

#include <fcntl.h>

namespace node {

namespace {
//! A failure bit of older records: the block descends from a failed one.
//! Loading turns it into BLOCK_FAILED_VALID.
constexpr uint32_t BLOCK_FAILED_DESCENDANT{64};

/** The highest validity level an entry may keep under `parent`: connecting
 *  a block (chain and scripts levels) needs every ancestor connected first.
 *  The genesis block is never connected, and a snapshot base stands for the
 *  history below it, so above either of them nothing is taken away. A level
 *  up to BLOCK_VALID_TRANSACTIONS rests on the block alone and is kept. */
uint32_t LevelBackedBy(const CBlockIndex& parent, const CBlockIndex* snapshot_base)
{
    if (!parent.pprev || &parent == snapshot_base) return BLOCK_VALID_MASK;
    return std::max<uint32_t>(parent.nStatus & BLOCK_VALID_MASK, BLOCK_VALID_TRANSACTIONS);
}
} // namespace

void BlockManager::WriteBlockIndexDB(bool finish_reindex)
{
    std::vector<std::pair<int, const CBlockFileInfo*>> files;
    files.reserve(m_dirty_files.size());
    for (const int file : m_dirty_files)
        files.emplace_back(file, &m_blockfile_info[file]);
    m_dirty_files.clear();
    const std::vector<const CBlockIndex*> entries{m_dirty_entries.begin(), m_dirty_entries.end()};
    m_dirty_entries.clear();
    m_tree_db->WriteIndexBatch(files, HighestCursorFile(), entries, finish_reindex);
    if (m_opts.index_written) m_opts.index_written(CursorFilesIndexed());
}

std::vector<std::pair<int, uint64_t>> BlockManager::CursorFilesIndexed() const
{
    std::vector<std::pair<int, uint64_t>> indexed;
    for (const auto& cursor : m_blockfile_cursors) {
        if (!cursor || cursor->file_num < 0) continue;
        const auto file{static_cast<size_t>(cursor->file_num)};
        const uint64_t bytes{file < m_blockfile_info.size() ? m_blockfile_info[file].nSize : 0};
        if (std::none_of(indexed.begin(), indexed.end(),
                         [&](const auto& seen) { return seen.first == cursor->file_num; })) {
            indexed.emplace_back(cursor->file_num, bytes);
        }
    }
    std::sort(indexed.begin(), indexed.end());
    return indexed;
}

bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    if (!m_tree_db->LoadBlockIndexGuts(
            GetConsensus(), [this](const uint256& hash) {
                // Runs inside LoadBlockIndexGuts, under this function's cs_main.
                AssertLockHeld(::cs_main);
                return FindOrInsertEntry(hash);
            }, m_interrupt)) {
        return false;
    }

    const CBlockIndex* snapshot_base{nullptr};
    if (snapshot_blockhash) {
        const std::optional<AssumeutxoEntry> data{
            m_opts.chainparams.SnapshotEntryForBlock(*snapshot_blockhash)};
        if (!data) {
            m_opts.notifications.fatalErrorRaised(tinyformat::FormatBilingual(
                TranslatableFormat{"Assumeutxo data not found for the given blockhash '%s'."},
                snapshot_blockhash->ToReversedHex()));
            return false;
        }
        CBlockIndex* base{LookupBlockIndex(*snapshot_blockhash)};
        if (base == nullptr) {
            // The database lacks the header the chainstate was built on.
            LogAtError("%s: snapshot base block %s is not in the block index\n", "LoadBlockIndex",
                       snapshot_blockhash->ToReversedHex());
            return false;
        }
        snapshot_base = base;
        m_snapshot_height = data->height;
        base->m_chain_tx_count = data->chain_tx_count;
        LogAtInfo("[snapshot] set m_chain_tx_count=%d for %s", data->chain_tx_count,
                  snapshot_blockhash->ToReversedHex());
    } else {
        m_snapshot_height.reset();
    }
    Assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> sorted{ListAllBlockIndices()};
    std::sort(sorted.begin(), sorted.end(), CompareBlockIndexByHeight{});

    const CBlockIndex* previous{nullptr};
    int lowered{0};
    for (CBlockIndex* pindex : sorted) {
        if (m_interrupt.IsSet()) return false;
        if (previous && pindex->nHeight > previous->nHeight + 1) {
            LogAtError("%s: block index is non-contiguous, index of height %d missing\n", "LoadBlockIndex",
                       previous->nHeight + 1);
            return false;
        }
        previous = pindex;
        CBlockIndex* const parent{pindex->pprev};
        if (parent && pindex->nHeight != parent->nHeight + 1) {
            LogAtError("%s: block %s at height %d does not follow its parent at height %d\n",
                       "LoadBlockIndex", pindex->GetBlockHash().ToReversedHex(), pindex->nHeight,
                       parent->nHeight);
            return false;
        }
        pindex->nChainWork =
            (parent ? parent->nChainWork : arith_uint256{}) + GetBlockWorkFromBits(pindex->nBits);
        pindex->nTimeMax = parent ? std::max(parent->nTimeMax, pindex->nTime) : pindex->nTime;
        if (pindex->nTx > 0) {
            if (!parent) {
                pindex->m_chain_tx_count = pindex->nTx;
            } else if (m_snapshot_height && pindex->nHeight == *m_snapshot_height &&
                       pindex->GetBlockHash() == *snapshot_blockhash) {
                Assert(pindex->m_chain_tx_count > 0);
                // Its count is the snapshot's, not its parent's: stored
                // while the blocks below it were missing, it waits for them
                // as it did when it arrived.
                if (parent->m_chain_tx_count == 0 && (pindex->nStatus & BLOCK_HAVE_DATA))
                    AddUnlinkedBlock(pindex);
            } else if (parent->m_chain_tx_count > 0) {
                pindex->m_chain_tx_count = parent->m_chain_tx_count + pindex->nTx;
            } else {
                pindex->m_chain_tx_count = 0;
                if (pindex->nStatus & BLOCK_HAVE_DATA) AddUnlinkedBlock(pindex);
            }
        }
        if (pindex->nStatus & BLOCK_FAILED_DESCENDANT) {
            pindex->nStatus = (pindex->nStatus & ~(BLOCK_FAILED_DESCENDANT | uint32_t{BLOCK_FAILED_VALID})) |
                              BLOCK_FAILED_VALID;
            m_dirty_entries.insert(pindex);
        } else if (!(pindex->nStatus & BLOCK_FAILED_VALID) && parent &&
                   (parent->nStatus & BLOCK_FAILED_VALID)) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_dirty_entries.insert(pindex);
        }
        // Blocks a snapshot chainstate connected above its base keep their
        // connected level on disk after that chainstate was removed (a
        // -reindex-chainstate drops it): without the base below them nothing
        // backs that level any more, and the chainstate that now leads
        // connects them again once their ancestors are connected.
        if (parent) {
            const uint32_t backed{LevelBackedBy(*parent, snapshot_base)};
            if ((pindex->nStatus & BLOCK_VALID_MASK) > backed) {
                pindex->nStatus = (pindex->nStatus & ~uint32_t{BLOCK_VALID_MASK}) | backed;
                m_dirty_entries.insert(pindex);
                ++lowered;
            }
            pindex->SetSkipPointer();
        }
    }
    if (lowered > 0) {
        LogAtInfo("Loading block index: %d blocks were connected by a chainstate that is gone and will be "
                  "connected again after the blocks below them",
                  lowered);
    }
    return true;
}

namespace {

//! Where the blocks folder of `path` is named below the -blocksdir folder
//! ("regtest/blocks").
fs::path BlocksFolderBelowBlocksdir(const fs::path& path)
{
    const fs::path folder{path.parent_path()};
    return folder.parent_path().filename() / folder.filename();
}

} // namespace

std::string BlockManager::MissingBlockFileText(int file) const
{
    std::set<int> recorded;
    for (const auto& [hash, index] : m_block_index) {
        if (index.nStatus & BLOCK_HAVE_DATA) recorded.insert(index.nFile);
    }
    const auto blocks{std::count_if(m_block_index.begin(), m_block_index.end(), [&](const auto& entry) {
        return (entry.second.nStatus & BLOCK_HAVE_DATA) && entry.second.nFile == file;
    })};
    const fs::path path{m_blk_files.PathFor(FlatFilePos{file, 0})};
    const std::string missing{tinyformat::FormatToString(
        "the blocks folder '%s' lacks '%s', which this node's block index records (%d blocks). ",
        fs::PathToUtf8(path.parent_path()), fs::PathToUtf8(path.filename()), blocks)};
    // Another blocks folder is the way out only when this one holds none of
    // the recorded files: a folder given with -blocksdir must hold them all,
    // not the one missing here alone.
    const bool holds_none{std::none_of(recorded.begin(), recorded.end(), [&](int number) {
        return m_blk_files.Exists(FlatFilePos{number, 0});
    })};
    const std::string elsewhere{
        holds_none ? tinyformat::FormatToString(
                         "This folder holds none of the block files the index records: if the node's blocks "
                         "folder is elsewhere now, start with -blocksdir=<dir>, where <dir>/%s holds all of "
                         "them and the key file 'xor.dat' they are stored with. If that folder was missing "
                         "at this start (a disk not mounted), the node made an empty one at '%s': move that "
                         "one aside, put the node's own back, and start again. ",
                         fs::PathToUtf8(BlocksFolderBelowBlocksdir(path)), fs::PathToUtf8(path.parent_path()))
                   : std::string{}};
    const std::string put_back{tinyformat::FormatToString(
        "Put the file back at '%s' and start the node again", fs::PathToUtf8(path))};
    // A rebuild on a node that has pruned reads only the files from the
    // first on: it would remove the files that are there.
    if (m_have_pruned) {
        return missing + elsewhere + PrunedNodeFileWayOut(fs::PathToUtf8(path));
    }
    // Without the first file there is nothing to rebuild from.
    if (file == 0) {
        return missing + elsewhere + put_back +
               ". Only if the file is lost, start with -reindex: it starts the chain from nothing, and every "
               "block is downloaded again from peers";
    }
    return missing + elsewhere + put_back +
           tinyformat::FormatToString(
               ". Only if the file is lost, start with -reindex: it rebuilds the block index from the block "
               "files before '%s', and the blocks from that file on are downloaded again from peers",
               fs::PathToUtf8(path.filename()));
}

std::string BlockManager::MissingUndoFileText() const
{
    std::map<int, int> undo_blocks;
    for (const auto& [hash, index] : m_block_index) {
        if (index.nStatus & BLOCK_HAVE_UNDO) ++undo_blocks[index.nFile];
    }
    for (const auto& [file, blocks] : undo_blocks) {
        const FlatFilePos pos{file, 0};
        if (m_rev_files.Exists(pos)) continue;
        const fs::path path{m_rev_files.PathFor(pos)};
        const std::string missing{tinyformat::FormatToString(
            "the blocks folder '%s' lacks '%s', which this node's block index records (the undo data of %d "
            "blocks). ",
            fs::PathToUtf8(path.parent_path()), fs::PathToUtf8(path.filename()), blocks)};
        if (m_have_pruned) return missing + PrunedNodeFileWayOut(fs::PathToUtf8(path));
        return missing +
               tinyformat::FormatToString(
                   "Put it back at '%s' and start the node again, or write the undo data again from the "
                   "blocks (start with -reindex: it reads every block back from the block files)",
                   fs::PathToUtf8(path));
    }
    return {};
}

void BlockManager::NoteHavePruned()
{
    m_have_pruned = true;
    m_blk_files.NoteBlocksPruned();
    m_rev_files.NoteBlocksPruned();
}

bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    if (!LoadBlockIndex(snapshot_blockhash)) return false;

    int last_file{0};
    m_tree_db->ReadLastBlockFile(last_file);
    // The file records run from 0 without a gap; the last file number may
    // name at most the one file after them (a cursor that moved on before
    // its first block was recorded). Anything else is a damaged record, and
    // must not size the bookkeeping.
    m_blockfile_info.clear();
    for (int n{0};; ++n) {
        CBlockFileInfo info;
        if (!m_tree_db->ReadFileInfo(n, info)) break;
        m_blockfile_info.push_back(info);
    }
    if (last_file < 0 || static_cast<size_t>(last_file) > m_blockfile_info.size()) {
        LogAtError("%s: last block file %d does not match the %u block file records\n", "LoadBlockIndexDB",
                   last_file, m_blockfile_info.size());
        return false;
    }
    if (m_blockfile_info.size() < static_cast<size_t>(last_file) + 1) m_blockfile_info.resize(last_file + 1);
    LogAtInfo("Loading block index db: last block file = %i", last_file);
    LogAtInfo("Loading block index db: last block file info: %s", m_blockfile_info[last_file].ToString());

    LogAtInfo("Checking all blk files are present...");
    std::set<int> files_with_data;
    for (const auto& [hash, index] : m_block_index) {
        if (!(index.nStatus & BLOCK_HAVE_DATA)) continue;
        if (index.nFile < 0 || static_cast<size_t>(index.nFile) >= m_blockfile_info.size()) {
            LogAtError("%s: block %s refers to block file %d beyond the block file records\n",
                       "LoadBlockIndexDB", hash.ToReversedHex(), index.nFile);
            return false;
        }
        files_with_data.insert(index.nFile);
    }
    // Read before the files are checked: the way out for a missing one
    // depends on it.
    bool have_pruned{false};
    m_tree_db->ReadFlagValue("prunedblockfiles", have_pruned);
    if (have_pruned) {
        LogAtInfo("Loading block index db: Block files have previously been pruned");
        NoteHavePruned();
    }
    m_load_failure.clear();
    for (const int file : files_with_data) {
        AutoFile handle{OpenBlockFile(FlatFilePos{file, 0}, /*read_only=*/true)};
        if (handle.IsNull()) {
            const int error{errno};
            if (error == ENOENT) m_load_failure = MissingBlockFileText(file);
            return false;
        }
    }

    for (size_t i{0}; i < m_blockfile_info.size(); ++i) {
        const BlockfileType type{FileTypeForHeight(static_cast<int>(m_blockfile_info[i].nHeightLast))};
        m_blockfile_cursors[type] = BlockfileCursor{static_cast<int>(i), 0};
    }

    // A rebuild reads the files the index does not record: they are kept
    // for it, but for those the wiped index says are not the node's.
    if (m_tree_db->ReadReindexing()) {
        m_files_indexed = false;
        return m_opts.tree_db_params.wipe_existing || ResumeRebuild(files_with_data);
    }
    if (files_with_data.empty()) {
        if (auto refusal{UnindexedBlocksRefusal()}) {
            m_load_failure = std::move(*refusal);
            return false;
        }
    }
    return SetAsideUnrecordedFiles();
}

bool BlockManager::BlockFileHoldsDataAt(const FlatFilePos& pos) const
{
    // Without the key: the bytes as on disk.
    AutoFile file{m_blk_files.Open(FlatFilePos{pos.nFile, 0}, /*read_only=*/true)};
    if (file.IsNull()) return false;
    std::array<std::byte, BLOCK_RECORD_HEADER_SIZE> bytes{};
    try {
        file.seek(static_cast<int64_t>(pos.nPos), SEEK_SET);
        const size_t got{file.read_partial(bytes)};
        return std::any_of(bytes.begin(), bytes.begin() + got, [](std::byte b) { return b != std::byte{0}; });
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<uint64_t> BlockManager::EndOfFirstBlockRecord() const
{
    AutoFile file{OpenBlockFile(FlatFilePos{0, 0}, /*read_only=*/true)};
    if (file.IsNull()) return std::nullopt;
    try {
        MessageStartChars magic;
        uint32_t size;
        file >> magic >> size;
        if (magic != m_opts.chainparams.MessageStart()) return std::nullopt;
        return BLOCK_RECORD_HEADER_SIZE + uint64_t{size};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int> BlockManager::FirstFileWithBlocksPastTheFirst() const
{
    for (const int number : m_blk_files.NumbersInFolder()) {
        // Anything but a regular file holds nothing to read here; a rebuild
        // names its kind.
        if (!m_blk_files.RegularFileSize(FlatFilePos{number, 0})) continue;
        if (!BlockFileHoldsDataAt(FlatFilePos{number, 0})) continue;
        if (number > 0) return number;
        const std::optional<uint64_t> end{EndOfFirstBlockRecord()};
        if (!end || BlockFileHoldsDataAt(FlatFilePos{0, *end})) return number;
    }
    return std::nullopt;
}

std::optional<std::string> BlockManager::UnindexedBlocksRefusal()
{
    // Without a record of an index written on them, they are the blocks of
    // a first start killed before its index's first write, or another
    // node's moved in: the node keeps them aside and downloads its chain.
    if (!m_opts.blocks_indexed_before) return std::nullopt;
    if (m_have_pruned || std::any_of(m_blockfile_info.begin(), m_blockfile_info.end(),
                                     [](const auto& info) { return info.nSize > 0 || info.nUndoSize > 0; })) {
        return std::nullopt;
    }
    const std::optional<int> first{FirstFileWithBlocksPastTheFirst()};
    if (!first) return std::nullopt;
    m_blocks_unindexed = true;
    const fs::path file{m_blk_files.PathFor(FlatFilePos{*first, 0})};
    const std::string folder{fs::PathToUtf8(file.parent_path())};
    const std::string index{fs::PathToUtf8(m_opts.tree_db_params.path)};
    const std::string head{tinyformat::FormatToString(
        "this node's block index '%s' records no block, while the blocks folder '%s' holds block files "
        "('%s', "
        "...); nothing was moved or written there. A rebuild of the block index (-reindex) stopped after it "
        "wiped the index leaves it so, once the marker of that rebuild is removed. ",
        index, folder, fs::PathToUtf8(file.filename()))};
    // Files that do not start at the first one are a pruned node's: no
    // index can be rebuilt from them.
    if (!m_blk_files.RegularFileSize(FlatFilePos{0, 0})) {
        return head +
               tinyformat::FormatToString(
                   "No block index can be rebuilt from these files (they do not start at "
                   "'blk00000.dat', as a pruned node's do): to download the chain anew, move this node's "
                   "block index '%s', its chain state and these block files away (keep them until the "
                   "node has its chain again), and start again",
                   index);
    }
    return head +
           "Start with -reindex to rebuild the block index from these files, where they are. If they are "
           "another node's, move them out of that folder and start again: the node then downloads its "
           "chain";
}

bool BlockManager::SetAsideUnrecordedFiles(bool after_reindex)
{
    const int last{static_cast<int>(m_blockfile_info.size()) - 1};
    std::set<int> cursor_files;
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) cursor_files.insert(cursor->file_num);
    }
    for (const bool undo : {false, true}) {
        const FlatFileSeq& files{undo ? m_rev_files : m_blk_files};
        const std::string contents{undo ? "undo data" : "blocks"};
        for (const int number : files.NumbersInFolder()) {
            const FlatFilePos pos{number, 0};
            // Anything but a regular file is never moved: writing it or
            // reading it is refused with its kind named.
            const std::optional<uint64_t> size{files.RegularFileSize(pos)};
            if (!size) continue;
            bool unrecorded{number > last};
            if (!unrecorded && undo && after_reindex) {
                // The rebuilt index records no undo data yet: the chain
                // writes the undo file at each of its numbers again from the
                // start as it connects. Only where the wiped index recorded
                // undo data is the file the node's own; the node's undo data
                // stored after that index was last written is written
                // afresh, so a copy of it kept aside loses nothing. Undo
                // data the rebuilt index records is the node's too: that of
                // blocks it stored and connected while the rebuild read the
                // files, which the chain may need to disconnect them.
                unrecorded = *size > 0 && !m_record_before_wipe.undo_files.contains(number) &&
                             m_blockfile_info[number].nUndoSize == 0;
            } else if (!unrecorded && cursor_files.contains(number)) {
                const CBlockFileInfo& info{m_blockfile_info[number]};
                unrecorded = (undo ? info.nUndoSize : info.nSize) == 0 && *size > 0;
            }
            if (!unrecorded) continue;
            const std::string path{fs::PathToUtf8(files.PathFor(pos))};
            const std::optional<std::string> aside{files.SetAside(pos)};
            if (!aside) {
                m_load_failure = tinyformat::FormatToString(
                    "'%s' holds %s that this node's block index does not record, and it cannot be moved "
                    "aside (%s); the node would write over it. Move it out of the blocks folder and start "
                    "the node again",
                    path, contents, SystemErrorText(errno));
                return false;
            }
            m_set_aside_at_load.emplace_back(path, *aside);
            LogAtWarning(
                "The blocks folder held '%s', which holds %s this node's block index does not record: "
                "it was moved aside to '%s' and is kept there. It is another node's file, or %s "
                "this node stored after its block index was last written, which it %s again. "
                "The node stores its own file at that number.",
                path, contents, *aside, contents, undo ? "writes as it connects those blocks" : "downloads");
        }
    }
    return true;
}

namespace {

/** Moves a file the rebuild does not take for the node's aside, kept, and
 *  says so; nothing when it was moved, else the text that refuses the start
 *  (the file is never removed: it is not the node's). */
std::optional<std::string> SetAsideForRebuild(const FlatFileSeq& files, int number, const char* contents,
                                              bool index_unreadable)
{
    const FlatFilePos pos{number, 0};
    const std::string path{fs::PathToUtf8(files.PathFor(pos))};
    const std::optional<std::string> aside{files.SetAside(pos)};
    if (!aside) {
        return tinyformat::FormatToString(
            "'%s' holds %s that this node's block index did not record, and it cannot be moved aside (%s); "
            "-reindex would take it for the node's own. Move it out of the blocks folder and start the node "
            "again",
            path, contents, SystemErrorText(errno));
    }
    if (index_unreadable) {
        // Without a readable old index no file can be told the node's own:
        // the rebuild starts from the first file and downloads the rest.
        LogAtWarning("The blocks folder held '%s', which holds %s the rebuild of the block index does not "
                     "read: it was moved aside to '%s' and is kept there, not read by -reindex nor removed. "
                     "The old block index could not be read (damaged), so the rebuild cannot tell whether "
                     "it is this node's own file; it is most likely one, and the node downloads those %s "
                     "again.",
                     path, contents, *aside, contents);
        return std::nullopt;
    }
    LogAtWarning("The blocks folder held '%s', which holds %s this node's block index did not record: it was "
                 "moved aside to '%s' and is kept there, not read by -reindex nor removed. It is another "
                 "node's file, or %s this node stored after its block index was last written.",
                 path, contents, *aside, contents);
    return std::nullopt;
}

//! Removes a file of the node's own, given up first: the files rebuilt in
//! its place are made anew, not taken for the node's file gone from its
//! name.
void RemoveOwnFile(const fs::path& path)
{
    const std::optional<StorageFileFacts> facts{StorageFileFactsOf(AT_FDCWD, path.native())};
    if (facts && facts->regular) GiveUpOwnStorageFile(*facts);
    fs::remove(path);
}

} // namespace

std::optional<kernel::WipedIndexRecord> BlockManager::StoredRecord(const RecordBeforeWipe& record)
{
    if (!record.complete) return std::nullopt;
    return kernel::WipedIndexRecord{.files = record.files,
                                    .undo_files = {record.undo_files.begin(), record.undo_files.end()},
                                    .block_files = {record.block_files.begin(), record.block_files.end()}};
}

BlockManager::RecordBeforeWipe BlockManager::RecordFromStored(const kernel::WipedIndexRecord& stored)
{
    return RecordBeforeWipe{.files = stored.files,
                            .complete = true,
                            .undo_files = {stored.undo_files.begin(), stored.undo_files.end()},
                            .block_files = {stored.block_files.begin(), stored.block_files.end()}};
}

std::optional<std::string> BlockManager::SetAsideFilesOutsideRecord(const RecordBeforeWipe& record,
                                                                    const std::set<int>& keep) const
{
    if (!record.complete) return std::nullopt;
    const int highest_with_blocks{record.block_files.empty() ? -1 : *record.block_files.rbegin()};
    const auto not_own{[&](int number) {
        if (keep.contains(number)) return false;
        if (number >= record.files) return true;
        return number < highest_with_blocks && !record.block_files.contains(number);
    }};
    for (const bool undo : {false, true}) {
        const FlatFileSeq& files{undo ? m_rev_files : m_blk_files};
        for (const int number : files.NumbersInFolder()) {
            // Anything but a regular file is never moved: reading it is
            // refused with its kind named.
            if (!not_own(number) || !files.RegularFileSize(FlatFilePos{number, 0})) continue;
            if (auto refusal{
                    SetAsideForRebuild(files, number, undo ? "undo data" : "blocks", record.unreadable)})
                return refusal;
        }
    }
    return std::nullopt;
}

bool BlockManager::ResumeRebuild(const std::set<int>& files_with_data)
{
    const std::optional<kernel::WipedIndexRecord> stored{m_tree_db->ReadWipedIndexRecord()};
    if (!stored) return true;
    m_record_before_wipe = RecordFromStored(*stored);
    if (auto refusal{SetAsideFilesOutsideRecord(m_record_before_wipe, files_with_data)}) {
        m_load_failure = std::move(*refusal);
        return false;
    }
    return true;
}

BlockManager::RecordBeforeWipe BlockManager::RecordedFilesBeforeWipe(DBParams params)
{
    params.wipe_existing = false;
    params.obfuscate = false;
    params.open_existing_only = true;
    try {
        const kernel::BlockTreeDB old{params};
        // An unfinished rebuild keeps the record of the complete index it
        // wiped: that record, not what the rebuild read so far, tells the
        // node's files.
        if (old.ReadReindexing()) {
            if (const auto stored{old.ReadWipedIndexRecord()}) return RecordFromStored(*stored);
        }
        int files{0};
        std::set<int> undo_files;
        std::set<int> block_files;
        for (CBlockFileInfo info; old.ReadFileInfo(files, info);) {
            if (info.nUndoSize > 0) undo_files.insert(files);
            if (info.nSize > 0) block_files.insert(files);
            ++files;
        }
        if (int last{0}; old.ReadLastBlockFile(last)) files = std::max(files, last + 1);
        // An unfinished rebuild records only the files it read before it
        // stopped, and an index that records no file (no block ever stored)
        // tells nothing of the files after them.
        return RecordBeforeWipe{.files = files,
                                .complete = files > 0 && !old.ReadReindexing(),
                                .undo_files = std::move(undo_files),
                                .block_files = std::move(block_files)};
    } catch (const std::exception&) {
        // No index at all reads as none; one that is there but cannot be
        // opened or read is damaged.
        std::error_code error;
        const bool there{fs::is_directory(params.path, error) && !fs::is_empty(params.path, error)};
        RecordBeforeWipe none;
        none.unreadable = there;
        return none;
    }
}

void BlockManager::CleanupBlockRevFiles(const RecordBeforeWipe& recorded) const
{
    // The files are listed and removed in the blocks folder this process
    // locked, where the block files are reached: a folder put under its name
    // since (another node's) keeps every file of its own.
    const HeldFolderPlace place{m_opts.blocks_path};
    LogAtInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune in %s",
              fs::PathToUtf8(place.CurrentPath()));
    // Moves a file that is not the node's aside, kept. One that cannot be
    // moved is kept where it is, and the start refused.
    const auto set_aside{[&](const FlatFileSeq& files, int number, const char* contents) {
        if (auto refusal{SetAsideForRebuild(files, number, contents, recorded.unreadable)})
            throw std::runtime_error{*refusal};
    }};
    try {
        std::map<int, fs::path> block_files;
        std::map<int, fs::path> undo_files;
        for (const auto& entry : fs::directory_iterator{place.Through()}) {
            // A name that is not text is no block or undo file.
            const std::string name{fs::PathText(entry.path().filename()).value_or("")};
            if (!entry.is_regular_file() || name.size() != 12 || !name.ends_with(".dat")) continue;
            // Only a name of five digits is at a number of the sequence.
            const std::string digits{name.substr(3, 5)};
            if (!IsDigits(digits)) continue;
            const int number{ParseDecimalSaturating<int>(digits)};
            if (name.starts_with("blk")) {
                block_files[number] = entry.path();
            } else if (name.starts_with("rev")) {
                undo_files[number] = entry.path();
            }
        }
        // The block files from 0 up to the first gap are the ones the
        // rebuild reads; past it only a complete record tells the node's own.
        int counter{0};
        const int highest_with_blocks{recorded.block_files.empty() ? -1 : *recorded.block_files.rbegin()};
        for (const auto& [file, path] : block_files) {
            // Past the record, or at a number whose blocks the node pruned, a
            // file is not the node's (another node's moved in): the rebuild
            // would read its blocks as the node's own, or remove it past the
            // first gap.
            const bool past_record{recorded.complete && file >= recorded.files};
            const bool at_pruned{recorded.complete && file < highest_with_blocks &&
                                 !recorded.block_files.contains(file)};
            if (past_record || at_pruned) {
                set_aside(m_blk_files, file, "blocks");
            } else if (file == counter) {
                ++counter;
            } else if (recorded.complete) {
                RemoveOwnFile(path);
            } else {
                set_aside(m_blk_files, file, "blocks");
            }
        }
        for (const auto& [file, path] : undo_files) {
            // An undo file is the node's only at a number the index recorded
            // undo data in (without a complete record, also read again by
            // the rebuild). The node's undo data stored after the index was
            // last written is given up by the rebuild anyway: a copy of it
            // kept aside loses nothing. An empty file holds nothing to keep.
            std::error_code error;
            const bool own{(recorded.undo_files.contains(file) && (recorded.complete || file < counter)) ||
                           fs::file_size(path, error) == 0};
            if (own) {
                RemoveOwnFile(path);
            } else {
                set_aside(m_rev_files, file, "undo data");
            }
        }
    } catch (const fs::filesystem_error& e) {
        // The error names the folder where it lies now, not the path through its descriptor.
        throw std::runtime_error{place.Shown(e.what())};
    }
}

} // namespace node
