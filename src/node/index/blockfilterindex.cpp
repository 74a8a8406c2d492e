#include <node/index/blockfilterindex.h>

#include <consensus/primitives/block.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>
#include <node/index/db_key.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <cerrno>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

using blockfilterindex::DBVal;

namespace {

//! The record of the next write position.
constexpr uint8_t DB_FILTER_POS{'P'};

const std::string& SyncThreadName(BlockFilterType filter_type)
{
    static const std::string basic{"blkfltbscidx"};
    static const std::string none;
    switch (filter_type) {
    case BlockFilterType::Basic:
        return basic;
    case BlockFilterType::Invalid:
        return none;
    }
    Assert(false);
    return none;
}

uint256 DoubleSha256(std::span<const unsigned char> bytes)
{
    HashWriter hasher;
    hasher.write(std::as_bytes(bytes));
    return hasher.GetHash();
}

} // namespace

BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type,
                                   size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), BlockFilterTypeToName(filter_type) + " block filter index",
                SyncThreadName(filter_type)},
      m_type{filter_type}
{
    const std::string& filter_name{BlockFilterTypeToName(filter_type)};
    if (filter_name.empty()) throw std::invalid_argument("unknown filter_type");

    const fs::path path{Folder(filter_type)};
    CreateDatabaseDirectory(path);

    m_db = std::make_unique<BaseIndex::DB>(path / "db", n_cache_size, f_memory, f_wipe, /*f_obfuscate=*/false,
                                           /*f_bloom=*/true);
    // Held open below the locked data folder, so that the filter files stay
    // this node's own wherever the folder is moved.
    m_filter_files =
        std::make_unique<FlatFileSeq>(path, "fltr", FILTER_FILE_CHUNK_SIZE, util::HeldLockedFolder(path));
}

fs::path BlockFilterIndex::Folder(BlockFilterType filter_type)
{
    return IndexesDirectory() / "blockfilter" / fs::path{BlockFilterTypeToName(filter_type)};
}

BlockFilterIndex::~BlockFilterIndex()
{
    // Stopped here, while the database and the files still exist.
    Interrupt();
    Stop();
}

bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!m_db->ReadOrThrow(DB_FILTER_POS, m_write_pos)) {
        // An unreadable position would make the index overwrite filters.
        if (m_db->KeyExists(DB_FILTER_POS)) {
            LogAtError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        m_write_pos = FlatFilePos{0, 0};
    }
    // A filter file moved away or cut short while the node was stopped is
    // named now, and not first by a read that cannot find a filter, or by
    // the next write.
    m_init_failure.clear();
    std::string missing{MissingFilterFileText()};
    if (missing.empty()) missing = CutFilterFileText();
    if (!missing.empty()) {
        LogAtError("%s: %s", GetName(), missing);
        // The start runs this under the chain's lock. A rebuild of the
        // index alone reads every block again, which a node that has pruned
        // no longer has: its way out for a lost file goes on without it.
        AssertLockHeld(::cs_main);
        const bool pruned{m_chainstate && m_chainstate->m_blockman.m_have_pruned};
        m_init_failure =
            pruned ? tinyformat::FormatToString(
                         "%s and start the node again: the index goes on from the last block it recorded (if "
                         "the file is lost: this node has pruned blocks, which a rebuild of this index would "
                         "read, so start with -blockfilterindex=0 to go on without it; -reindex would remove "
                         "the block files and download the whole chain again from peers)",
                         missing)
                   : tinyformat::FormatToString(
                         "%s and start the node again: the index goes on from the last block it recorded (if "
                         "the file is lost, remove the folder %s and restart to rebuild this index alone)",
                         missing, fs::PathToUtf8(m_filter_files->PathFor(FlatFilePos{0, 0}).parent_path()));
        return false;
    }
    if (block) {
        const std::optional<uint256> header{ReadFilterHeader(block->height, block->hash)};
        if (!header) {
            LogAtError("Cannot read last block filter header; index may be corrupted");
            return false;
        }
        m_tip_header = *header;
    }
    return true;
}

std::string BlockFilterIndex::RebuildWaysOut() const
{
    bool pruned{false};
    if (m_chainstate != nullptr) {
        MainLock lock{cs_main};
        pruned = m_chainstate->m_blockman.m_have_pruned;
    }
    if (!pruned) return IndexRebuildWaysOut(GetFolder());
    return "This node has pruned blocks, which a rebuild of this index (its folder removed) would read, so "
           "its "
           "start would be refused: start with -blockfilterindex=0 to go on without it; -reindex would "
           "remove "
           "the block files and download the whole chain again from peers.";
}

std::string BlockFilterIndex::MissingFilterFileText() const
{
    FlatFilePos committed;
    if (!GuardedLookup([&] { return m_db->ReadOrThrow(DB_FILTER_POS, committed); })) return {};
    // Every file before the committed position's holds filters; that one
    // holds some once the position is past its start.
    for (int file{0}; file < committed.nFile || (file == committed.nFile && committed.nPos > 0); ++file) {
        const FlatFilePos pos{file, 0};
        if (m_filter_files->Exists(pos)) continue;
        const fs::path path{m_filter_files->PathFor(pos)};
        return tinyformat::FormatToString(
            "its folder '%s' lacks '%s', which the index records. Put it back at '%s'",
            fs::PathToUtf8(path.parent_path()), fs::PathToUtf8(path.filename()), fs::PathToUtf8(path));
    }
    return {};
}

std::string BlockFilterIndex::CutFilterFileText() const
{
    FlatFilePos committed;
    if (!GuardedLookup([&] { return m_db->ReadOrThrow(DB_FILTER_POS, committed); })) return {};
    // The file the committed position lies in holds every byte before it
    // once written: a shorter one was cut (a copy that stopped, a user's
    // truncation), and every filter past the cut would be unreadable.
    if (committed.nPos > 0) {
        const FlatFilePos pos{committed.nFile, 0};
        const std::optional<uint64_t> size{m_filter_files->RegularFileSize(pos)};
        if (size && *size < committed.nPos) {
            const fs::path path{m_filter_files->PathFor(pos)};
            return tinyformat::FormatToString("its file '%s' holds %u bytes, fewer than the %u the index "
                                              "records (it was cut short). Put the "
                                              "whole file back at '%s'",
                                              fs::PathToUtf8(path), *size, committed.nPos,
                                              fs::PathToUtf8(path));
        }
    }
    return {};
}

bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos{m_write_pos};
    AutoFile file{m_filter_files->Open(pos)};
    if (file.IsNull()) {
        LogAtError("Failed to open filter file %d", pos.nFile);
        return false;
    }
    if (!file.FlushToDisk()) {
        LogAtError("Failed to commit filter file %d", pos.nFile);
        (void)file.Close();
        return false;
    }
    if (file.Close() != 0) {
        LogAtError("Failed to close filter file %d after commit: %s", pos.nFile, SystemErrorText(errno));
        return false;
    }
    batch.Write(DB_FILTER_POS, pos);
    return true;
}

bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash,
                                          const uint256& expected_block, BlockFilter& filter) const
{
    AutoFile filein{m_filter_files->Open(pos, /*read_only=*/true)};
    if (filein.IsNull()) return false;
    try {
        uint256 block_hash;
        std::vector<unsigned char> encoded;
        filein >> block_hash >> encoded;
        // The hash check stands in for the decoding check.
        if (DoubleSha256(encoded) != hash) {
            LogAtError("Checksum mismatch in filter decode.");
            return false;
        }
        // The checksum covers the encoded filter only: the block the record
        // names is checked apart, so that a damaged record is never served
        // as another block's filter.
        if (block_hash != expected_block) {
            LogAtError("Filter record in file %d at %d names block %s, not block %s.", pos.nFile, pos.nPos,
                       block_hash.HexText(), expected_block.HexText());
            return false;
        }
        filter = BlockFilter{GetFilterType(), block_hash, std::move(encoded), /*skip_decode_check=*/true};
    } catch (const std::exception& e) {
        LogAtError("Failed to deserialize block filter from disk: %s", e.what());
        return false;
    }
    return true;
}

size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    Assert(filter.GetFilterType() == GetFilterType());
    const std::vector<unsigned char>& encoded{filter.GetEncodedFilter()};
    const size_t data_size{32 + CompactSizeLength(encoded.size()) + encoded.size()};

    if (pos.nPos + data_size > FILTER_FILE_MAX_SIZE) {
        // Leave the file: cut off its pre-allocated tail and force it out.
        AutoFile last_file{m_filter_files->Open(pos, /*read_only=*/false, &m_append_failure)};
        if (last_file.IsNull()) {
            LogAtError("Failed to open filter file %d", pos.nFile);
            return 0;
        }
        if (!last_file.Truncate(pos.nPos)) {
            LogAtError("Failed to truncate filter file %d", pos.nFile);
            return 0;
        }
        if (!last_file.FlushToDisk()) {
            LogAtError("Failed to commit filter file %d", pos.nFile);
            (void)last_file.Close();
            return 0;
        }
        if (last_file.Close() != 0) {
            LogAtError("Failed to close filter file %d after commit: %s", pos.nFile, SystemErrorText(errno));
            return 0;
        }
        pos.nFile++;
        pos.nPos = 0;
    }

    bool out_of_space{false};
    m_filter_files->Allocate(pos, data_size, out_of_space);
    if (out_of_space) {
        LogAtError("out of disk space");
        return 0;
    }

    AutoFile fileout{m_filter_files->Open(pos, /*read_only=*/false, &m_append_failure)};
    if (fileout.IsNull()) {
        LogAtError("Failed to open filter file %d", pos.nFile);
        return 0;
    }
    fileout << filter.GetBlockHash() << encoded;
    if (fileout.Close() != 0) {
        LogAtError("Failed to close filter file %d: %s", pos.nFile, SystemErrorText(errno));
        return 0;
    }
    return data_size;
}

std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& expected_block_hash)
{
    std::pair<uint256, DBVal> read_out;
    if (!m_db->ReadOrThrow(HeightIndexKey{height}, read_out)) return std::nullopt;
    if (read_out.first == expected_block_hash) return read_out.second.filter_header;
    // The block left the indexed chain and another block's record took its
    // height (a reorganisation not yet committed when the node was killed):
    // its own record was kept under its hash when it was removed.
    DBVal by_hash;
    if (m_db->ReadOrThrow(HashIndexKey{expected_block_hash}, by_hash)) return by_hash.filter_header;
    LogAtError("previous block header belongs to unexpected block %s; expected %s", read_out.first.HexText(),
               expected_block_hash.HexText());
    return std::nullopt;
}

bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CBlockUndo& block_undo{*Assert(block.undo_data)};
    const CBlock& block_data{*Assert(block.data)};
    const BlockFilter filter{m_type, block_data, block_undo.tx_undos};
    const uint256 header{filter.ChainHeader(m_tip_header)};
    const bool stored{StoreFilter(filter, block.height, header)};
    if (stored) m_tip_header = header;
    return stored;
}

bool BlockFilterIndex::StoreFilter(const BlockFilter& filter, int height, const uint256& filter_header)
{
    m_append_failure.clear();
    const size_t bytes_written{WriteFilterToDisk(m_write_pos, filter)};
    if (bytes_written == 0) return false;

    // The bytes are complete and the file closed before the record that
    // points to them is written, so a reader never finds a partial filter.
    const std::pair<uint256, DBVal> value{
        filter.GetBlockHash(),
        DBVal{.filter_hash = filter.FilterHash(), .filter_header = filter_header, .file_pos = m_write_pos}};
    FlatFilePos next{m_write_pos};
    next.nPos += bytes_written;
    CDBBatch batch{*m_db};
    batch.Write(HeightIndexKey{height}, value);
    // The next position goes with the record: after a kill before the next
    // commit, the restarted index writes past every filter a record points
    // to, so that the kept record of a block a later reorganisation removed
    // (under its hash) still finds its filter.
    batch.Write(DB_FILTER_POS, next);
    m_db->WriteBatch(batch);

    m_write_pos = next;
    return true;
}

bool BlockFilterIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    {
        std::unique_ptr<CDBIterator> db_it{m_db->CreateIterator()};
        // The hash record is written before the height record can be
        // replaced, so that the removed block's filter stays findable.
        if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, GetName(), block.height,
                                                           block.hash))
            return false;
    }
    // The filter files are never cut back: the position stays.
    batch.Write(DB_FILTER_POS, m_write_pos);
    m_db->WriteBatch(batch);

    const std::optional<uint256> prev_header{ReadFilterHeader(block.height - 1, *Assert(block.prev_hash))};
    m_tip_header = *Assert(prev_header);
    return true;
}
