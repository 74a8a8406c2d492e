// The node's single owner of block storage: the in-memory block index (one
// CBlockIndex per known header, keyed by block hash), the bookkeeping and
// write cursors of the numbered block ("blk") and undo ("rev") files, the
// entries and files still to be written to the block tree database, the
// named prune locks and the obfuscation key of the blocks directory.
//
// The manager has no lock of its own: everything but m_importing and
// m_files_indexed is guarded by cs_main, which callers hold for lookups,
// insertions, allocation, flushing and loading. Block and undo reads copy a
// position under cs_main and read the file without it. Entries of the block
// index are never removed while the manager lives, so CBlockIndex pointers
// stay valid.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_BLOCKMANAGER_H
#define ZARNOCK_NODE_BLOCKSTORAGE_BLOCKMANAGER_H

#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/validation.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/common.h>
#include <node/blockstorage/block_tree_db.h>
#include <node/blockstorage/blockfile_info.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/blockstorage/blockstorage_types.h>
#include <node/blockstorage/flatfile.h>
#include <node/blockstorage/undo_data.h>
#include <node/kernel/validation_lock.h>
#include <util/base/expected.h>
#include <util/files/obfuscation.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {
class SignalInterrupt;
} // namespace util

class Chainstate;
class ChainstateManager;

namespace Consensus {
struct Params;
} // namespace Consensus

/** Message start and payload size in front of every block and undo record. */
inline constexpr size_t BLOCK_RECORD_HEADER_SIZE{8};
/** Header plus the 32-byte checksum of an undo record. */
inline constexpr size_t UNDO_RECORD_OVERHEAD{40};
/** The largest payload a stored record may claim. */
inline constexpr uint32_t MAX_BLOCK_RECORD_SIZE{0x2000000};

/** True when a orders before b: less work first; at equal work the later
 *  received (greater sequence id) first; then the higher address first.
 *  Defined here so that the block index check, which compares every entry
 *  with the tip, can inline it. */
inline bool CompareBlockIndexByWork(const CBlockIndex* a, const CBlockIndex* b)
{
    // One comparison of the 256-bit works instead of two: this order runs
    // in every lookup of the tip candidates.
    if (const int work{a->nChainWork.Compare(b->nChainWork)}; work != 0) return work < 0;
    if (a->nSequenceId > b->nSequenceId) return true;
    if (a->nSequenceId < b->nSequenceId) return false;
    return std::greater<const CBlockIndex*>{}(a, b);
}

/** Parents-first order: lower height first, no tie-break. */
struct CompareBlockIndexByHeight
{
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return a->nHeight < b->nHeight; }
};

namespace node {

/** Buckets of the block index: block hashes are uniform already, so their
 *  first eight bytes are the hash. */
struct BlockHasher
{
    size_t operator()(const uint256& hash) const { return static_cast<size_t>(ReadLE64(hash.data())); }
};

using BlockMap = std::unordered_map<uint256, CBlockIndex, BlockHasher>;

enum class ReadRawError {
    IoError = 0,      //!< the record could not be opened, read or checked
    BadPartRange = 1, //!< the requested sub-range is unusable
};

class BlockManager
{
public:
    using Options = BlockManagerOpts;
    using ReadRawBlockResult = util::Expected<std::vector<std::byte>, ReadRawError>;

    /** Decides the blocks-directory key, sets up the file sequences and
     *  opens the block tree database; with a wiped database it records that
     *  a reindex runs (and in prune mode removes the block and undo files a
     *  reindex cannot use). Throws what InitBlocksdirXorKey and opening the
     *  database throw. Nothing is flushed at destruction; the owner flushes
     *  first. */
    BlockManager(const util::SignalInterrupt& interrupt, Options opts);
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    // --- Block index (caller holds cs_main) ---

    CBlockIndex* LookupBlockIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Adds the header (linked to a known parent, with height, skip link,
     *  maximum time, chain work and tree validity) and raises best_header
     *  when the new entry has strictly more work. A known header returns its
     *  entry and changes nothing. */
    CBlockIndex* InsertBlockHeader(const CBlockHeader& header, CBlockIndex*& best_header) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The entry of hash, created zeroed (sequence id from disk) when
     *  absent; null for the all-zero hash. */
    CBlockIndex* FindOrInsertEntry(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records (pprev, block) once: a block with data whose parent's data is missing. */
    void AddUnlinkedBlock(CBlockIndex* block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    std::vector<CBlockIndex*> ListAllBlockIndices() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The entry's data was stored once and has been pruned since. */
    bool IsBlockDataPruned(const CBlockIndex& block) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The lowest ancestor of upper (upper included) reached through entries
     *  that all hold status_mask, never below lower. upper must hold the
     *  mask and lower, when given, must be on its ancestry (assertions). */
    const CBlockIndex& FindLowestBlockWithStatus(const CBlockIndex& upper, uint32_t status_mask,
                                                 const CBlockIndex* lower) const;
    /** Every entry from lower to upper holds status_mask (the genesis block
     *  is excused from undo data). */
    bool IsRangeAvailable(const CBlockIndex& upper, const CBlockIndex& lower, uint32_t status_mask) const;
    /** Bounds-checked (std::out_of_range). */
    CBlockFileInfo* FileInfoAt(size_t n) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    BlockfileType FileTypeForHeight(int height) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The highest block file number a cursor points at (absent cursors count 0). */
    int HighestCursorFile() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! Each file a cursor writes into, by number, with the bytes of blocks
    //! its record holds.
    std::vector<std::pair<int, uint64_t>> CursorFilesIndexed() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool IsPruneMode() const { return m_pruning; }
    uint64_t PruneTargetBytes() const { return m_opts.prune_target_bytes; }
    void SetPruneLock(const std::string& name, PruneLockInfo lock_info) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool RemovePruneLock(const std::string& name) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- File allocation and flushing (caller holds cs_main) ---

    /** Reserves `add_size` bytes (record header included) for a block at
     *  `height` with time `time`, rolling over to a new file when the
     *  current one is full. Null position after a fatal out-of-space error,
     *  or when the file being left could not be flushed. */
    FlatFilePos FindNextBlockPos(unsigned int add_size, unsigned int height, uint64_t time) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Reserves `add_size` bytes at the end of undo file `file`. False after
     *  a fatal out-of-space error recorded in state. */
    bool FindUndoPos(BlockValidationState& state, int file, FlatFilePos& pos, unsigned int add_size) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Counts a block already on disk at `pos` (reindex); allocates nothing. */
    void RecordStoredBlock(const CBlock& block, unsigned int height, const FlatFilePos& pos) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Flushes block file `file` and, unless it is finalised without its
     *  undo file, undo file `file`. */
    bool SyncBlockFile(int file, bool finalize, bool finalize_undo) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool SyncUndoFile(int file, bool finalize) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Flushes every block and undo file written to since it was last
     *  flushed (those of the tip's file type and all others), without
     *  finalising; the first failure ends the flush. */
    bool SyncTipBlockFile(int tip_height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Too little free space ---

    /** The disk holding `folder` has too little free space to go on: raises
     *  the fatal error DiskSpaceTooLow(folder) through the notifications and
     *  returns false with `state` made an error. The user is told of the
     *  shortage once: after that (or after NoteDiskSpaceTooLowTold), the
     *  shortage met again, by the flushes on the way out above all, is only
     *  logged, with `state` an error all the same. */
    bool DiskSpaceTooLowError(BlockValidationState& state, const fs::path& folder);
    /** Start-up was refused for too little free space, and the user told:
     *  the shortage that the flushes on the way out meet again is only
     *  logged. */
    void NoteDiskSpaceTooLowTold() { m_disk_space_too_low_told = true; }

    // --- Pruning ---

    /** Adds to `files` the lowest-numbered files, within the chainstate's
     *  prune range, whose removal brings the block and undo files under the
     *  target (the budget is shared while a historical chainstate exists).
     *  Marks nothing (see MarkFilesPruned). Takes cs_main. */
    void FindFilesToPrune(std::set<int>& files, int last_prune_height, const Chainstate& chain,
                          ChainstateManager& chainman);
    /** Adds every file whose blocks all lie within the prune range up to
     *  `manual_prune_height` (> 0, prune mode only). Marks nothing. Takes
     *  cs_main. */
    void FindFilesToPruneManual(std::set<int>& files, int manual_prune_height, const Chainstate& chain);
    /** Removes the blk and rev file of each number; errors are ignored. */
    void UnlinkPrunedFiles(const std::set<int>& files) const;
    /** Forgets the data of every block stored in `file`. */
    void MarkFilePruned(int file) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records that the node has pruned, then forgets the data of every
     *  block in the files: only once the coins database holds a block at
     *  or above the highest of them, so that no restart needs their data. */
    void MarkFilesPruned(const std::set<int>& files) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The highest block height stored in any of the files (-1: none). */
    int HighestHeightIn(const std::set<int>& files) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Used bytes of all block and undo files. */
    uint64_t BlockFilesUsage() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Moves aside, and keeps, the files at numbers the index records as
     *  pruned (an earlier run's prune stopped before their removal, or
     *  another node's files moved in). */
    void SetAsideLeftoverPrunedFiles() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Block and undo records ---

    AutoFile OpenBlockFile(const FlatFilePos& pos, bool read_only) const;
    AutoFile OpenUndoFile(const FlatFilePos& pos, bool read_only) const;
    fs::path BlockFilePathFor(const FlatFilePos& pos) const;
    bool BlockFileExists(const FlatFilePos& pos) const;
    /** Why the block file entry of `pos` cannot be read (it is a link to
     *  nothing, a named pipe, ...), with the way out; empty otherwise. */
    std::string UnreadableBlockFileCause(const FlatFilePos& pos) const;

    /** Appends a block record; the payload position, or null on failure
     *  (a file that cannot be written also sets `failure`, naming the file
     *  and the cause). Caller holds cs_main. */
    FlatFilePos WriteBlock(const CBlock& block, int height, std::string* failure = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The stored payload at pos (a payload position), or the bytes
     *  [offset, offset + length) of it. */
    ReadRawBlockResult ReadRawBlock(const FlatFilePos& pos,
                                    std::optional<std::pair<uint64_t, uint64_t>> part = std::nullopt) const;
    /** Reads and decodes the block at pos and checks its proof of work (and
     *  signet solution), and its hash when one is expected. */
    bool ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const;
    bool ReadBlock(CBlock& block, const CBlockIndex& index) const;

    /** Appends the undo record of `block` (which must have a parent) unless
     *  it has one; on success its nUndoPos and BLOCK_HAVE_UNDO are set and
     *  the entry is marked dirty. Caller holds cs_main. */
    bool WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Reads the undo record of `index` and checks it against the parent's hash. */
    bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const;

    // --- Block tree database and loading (caller holds cs_main) ---

    /** Writes the dirty file infos and entries (and the last file number)
     *  in one synced batch; the dirty sets are emptied first. With
     *  `finish_reindex` the batch also erases the reindexing flag. */
    void WriteBlockIndexDB(bool finish_reindex = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Builds the block tree from the database and computes what is not
     *  stored (chain work, maximum time, chain transaction counts, skip
     *  links, inherited failure). `snapshot_blockhash` is the base of the
     *  chainstate's snapshot, if any. */
    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** LoadBlockIndex, then the file bookkeeping, the presence of every block
     *  file an entry refers to, the cursors and the pruned and reindexing
     *  flags. */
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! The text for block file `file`, which the index records, missing.
    std::string MissingBlockFileText(int file) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! The text for the first undo file that the index records undo data in
    //! and that is not in the blocks folder; empty when every one is there.
    std::string MissingUndoFileText() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! Records that block files have been pruned (m_have_pruned), and tells
    //! the file sequences, whose way out for a lost file depends on it.
    void NoteHavePruned() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** At a start that is not a rebuild from the block files: moves aside
     *  every block and undo file that holds what the index does not record
     *  (at a number past the recorded files, or at a cursor's file recorded
     *  empty while it holds data), so that no file the node did not record
     *  is written over; the node then makes its own at that number, and the
     *  numbering keeps no gap. Right after a rebuild (`after_reindex`) the
     *  rebuilt index records no undo data yet and the chain writes every
     *  undo file again from its start as it connects: an undo file holding
     *  data is the node's own only where the index wiped by the rebuild
     *  recorded undo data (m_record_before_wipe); any other is moved aside.
     *  False (with m_load_failure) when one cannot be moved. */
    bool SetAsideUnrecordedFiles(bool after_reindex = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** At a start that is not a rebuild, on an index that records no block
     *  file at all while the blocks folder's record says an index recorded
     *  blocks there (Options::blocks_indexed_before): the text refusing the
     *  start when the folder holds blocks past the first block of the first
     *  file (sets m_blocks_unindexed). Nothing tells such files from the
     *  node's own: a rebuild stopped after it wiped the index (its marker
     *  removed) leaves the node's whole chain so, and moving them aside
     *  would leave no way back but a rebuild that does not read them. The
     *  first block alone is the genesis block a first start stopped before
     *  its index was first written stored, which the start writes again:
     *  nothing then. */
    std::optional<std::string> UnindexedBlocksRefusal() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! What the block index recorded of the block files before a rebuild
    //! wiped it.
    struct RecordBeforeWipe
    {
        //! How many block files it records (0 when there was no index).
        int files{0};
        //! A finished index (or the record of one an unfinished rebuild
        //! wiped, kept beside it): every file at a number past `files` is
        //! not the node's. An unfinished rebuild's records (or none) tell
        //! only which undo files are the node's.
        bool complete{false};
        //! The numbers of the files it records undo data in: the undo files
        //! there are the node's own. Empty without a record.
        std::set<int> undo_files;
        //! The numbers of the files it records blocks in. Below the highest,
        //! a number without is one whose blocks the node pruned: a file
        //! there is not the node's.
        std::set<int> block_files;
        //! An index was there but could not be read (damaged): which files
        //! are the node's is not known, and a file the rebuild does not take
        //! may well be one of its own.
        bool unreadable{false};
    };
    /** Moves aside the block and undo files at the numbers that the
     *  complete `record` of the index a rebuild wiped says are not the
     *  node's, so that the rebuild neither reads them as the node's own nor
     *  writes into them: at the numbers past its files, and at the numbers
     *  below its highest file with blocks that it records no blocks in
     *  (pruned). The numbers in `keep` (the files the index
     *  now records blocks in) are left. Nothing without a complete record.
     *  The text refusing the start when a file cannot be moved aside;
     *  nothing when all went well. */
    std::optional<std::string> SetAsideFilesOutsideRecord(const RecordBeforeWipe& record,
                                                          const std::set<int>& keep) const;
    /** At a start that resumes an unfinished rebuild: takes the record of
     *  the index that rebuild wiped, when one was stored beside it, and sets
     *  aside the files it says are not the node's before the rebuild reads
     *  them. False (with m_load_failure) when one cannot be moved. */
    bool ResumeRebuild(const std::set<int>& files_with_data) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Before a reindex in prune mode: removes the node's own undo files
     *  and block files after the first gap in the numbering. With a
     *  complete record, the files at numbers past it are moved aside and
     *  kept instead (another node's, or blocks stored after the index was
     *  last written): the rebuild neither reads nor removes them, and so is
     *  an undo file holding data at a number the record has no undo data
     *  in. Without one, what cannot be told the node's is moved aside: the
     *  block files past the first gap, and the undo files at numbers
     *  without recorded undo data or with no block file before the gap.
     *  A file that is not the node's is never removed: when it cannot be
     *  moved aside, the start is refused (std::runtime_error naming it). */
    void CleanupBlockRevFiles(const RecordBeforeWipe& recorded) const;
    //! What the block index at `params` records, read before a rebuild
    //! wipes it.
    static RecordBeforeWipe RecordedFilesBeforeWipe(DBParams params);
    //! The record as stored beside a rebuild: none unless it is complete.
    static std::optional<kernel::WipedIndexRecord> StoredRecord(const RecordBeforeWipe& record);
    //! A record stored beside a rebuild, which was complete.
    static RecordBeforeWipe RecordFromStored(const kernel::WipedIndexRecord& stored);

    const Obfuscation& BlocksKey() const { return m_blocks_key; }
    const Options& GetOptions() const { return m_opts; }

    // --- State (guarded by cs_main unless atomic) ---

    std::array<std::optional<BlockfileCursor>, 2> m_blockfile_cursors GUARDED_BY(::cs_main){BlockfileCursor{}, std::nullopt};
    //! New file space was taken in prune mode; the next flush checks the budget.
    bool m_prune_check_due GUARDED_BY(::cs_main){false};
    std::unordered_map<std::string, PruneLockInfo> m_named_prune_locks GUARDED_BY(::cs_main);
    std::vector<CBlockFileInfo> m_blockfile_info GUARDED_BY(::cs_main);
    std::set<CBlockIndex*> m_dirty_entries GUARDED_BY(::cs_main);
    std::set<int> m_dirty_files GUARDED_BY(::cs_main);
    const util::SignalInterrupt& m_interrupt;
    std::atomic<bool> m_importing{false};
    std::atomic<bool> m_files_indexed{true};
    BlockMap m_block_index GUARDED_BY(::cs_main);
    std::optional<int> m_snapshot_height GUARDED_BY(::cs_main);
    std::multimap<CBlockIndex*, CBlockIndex*> m_unlinked_blocks GUARDED_BY(::cs_main);
    bool m_have_pruned GUARDED_BY(::cs_main){false};
    //! Whether the start's check found a block the index records but its
    //! block file does not hold: only a rebuild of the index from the files
    //! mends that (a rebuild of the chain state reads the same block).
    bool m_block_data_unreadable GUARDED_BY(::cs_main){false};
    //! Whether the start's load found blocks in the folder while the index
    //! records no block file (UnindexedBlocksRefusal): only a rebuild of the
    //! index from the files mends that.
    bool m_blocks_unindexed GUARDED_BY(::cs_main){false};
    //! The block and undo files this manager's load moved aside as ones the
    //! index does not record: where each lay, and where it lies now. A later
    //! refusal of the start names them and the way back.
    std::vector<std::pair<std::string, std::string>> m_set_aside_at_load GUARDED_BY(::cs_main);
    //! Why the last LoadBlockIndexDB failed, when it is told to the user
    //! (a block file the index records is not in the blocks folder); empty
    //! otherwise.
    std::string m_load_failure GUARDED_BY(::cs_main);
    std::unique_ptr<kernel::BlockTreeDB> m_tree_db;

private:
    const bool m_pruning;
    const Obfuscation m_blocks_key;
    const Options m_opts;
    //! Through the blocks folder held open since it was locked at start,
    //! when it was (without a lock, as in tools and tests, by path).
    const FlatFileSeq m_blk_files;
    const FlatFileSeq m_rev_files;
    //! What the index recorded before a rebuild wiped it: read by this
    //! process when it wiped one, else (a rebuild resumed) the record stored
    //! beside the unfinished rebuild; empty without either (every undo file
    //! holding data is then moved aside after the rebuild).
    RecordBeforeWipe m_record_before_wipe;
    //! The user was told that the disk is too low (DiskSpaceTooLowError).
    std::atomic<bool> m_disk_space_too_low_told{false};
    //! Files written to since they were last flushed: the flush of the tip
    //! syncs them all, not only the ones under a cursor.
    std::set<int> m_unsynced_blk_files;
    std::set<int> m_unsynced_rev_files;
    //! The record WriteBlock builds (under cs_main); reused so that its
    //! capacity stays.
    std::vector<std::byte> m_record_buffer;
    //! The file that blocks stored while the block files are re-read go
    //! into: one that did not exist when it was chosen.
    std::optional<int> m_file_beside_reindex GUARDED_BY(::cs_main);

    const Consensus::Params& GetConsensus() const;
    void GrowFileInfoTo(int file) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! GrowFileInfoTo, with the records added marked to be written.
    void GrowRecordedFilesTo(int file) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! The first file number from `file` on that names no block file in
    //! the blocks folder (while a reindex runs: past the files it reads).
    int FirstUnreadFreeFileFrom(int file) const;
    //! While the block files are re-read, moves `cursor` off the files on
    //! disk to a file of its own (see FindNextBlockPos).
    void KeepCursorOffUnreadFiles(std::optional<BlockfileCursor>& cursor) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! Whether the block file of `pos` holds data at its position, as the
    //! bytes on disk show: a record begins with the network's message start
    //! and its length, never all zeros (obfuscated or not), while the space
    //! a file keeps ready past its use is zeros.
    bool BlockFileHoldsDataAt(const FlatFilePos& pos) const;
    //! Where the first record of the first block file ends; none when it
    //! does not begin with a record of this network.
    std::optional<uint64_t> EndOfFirstBlockRecord() const;
    //! The first block file of the folder holding blocks past the first
    //! block of the first file; none when it holds none.
    std::optional<int> FirstFileWithBlocksPastTheFirst() const;
    //! Flushes block file `file` alone; reports a failure to the notifications.
    bool FlushBlockFileOnly(int file, bool finalize) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
};

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_BLOCKMANAGER_H
