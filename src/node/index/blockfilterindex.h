// The block filter index: one compact filter per block of the active chain,
// for one filter type.
//
// Each filter is appended to the filter files ("fltr00000.dat", ...) as the
// block hash followed by the encoded filter; the database holds, per height
// of the indexed chain, the block hash, the filter hash, the filter header
// and the file position, and per block taken off the chain by a
// reorganisation the same record under its hash. Readers find a block's
// record by height first and by hash when the height record belongs to
// another block.
#ifndef ZARNOCK_NODE_INDEX_BLOCKFILTERINDEX_H
#define ZARNOCK_NODE_INDEX_BLOCKFILTERINDEX_H

#include <common/blockfilter/blockfilter.h>
#include <consensus/arith/uint256.h>
#include <consensus/serialize/serialize.h>
#include <node/blockstorage/flatfile.h>
#include <node/index/base.h>
#include <util/threads/sync.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class CBlockIndex;

//! Filter files grow by this many bytes at a time.
inline constexpr size_t FILTER_FILE_CHUNK_SIZE{0x100000};
//! No filter record ends past this offset of a file.
inline constexpr uint64_t FILTER_FILE_MAX_SIZE{0x1000000};
//! Heights whose filter headers the reads cache.
inline constexpr int FILTER_CHECKPOINT_INTERVAL{1000};
//! The header cache stops growing at this many entries.
inline constexpr size_t HEADER_CACHE_MAX_ENTRIES{2000};

namespace blockfilterindex {

/** The value of a block's record. */
struct DBVal
{
    uint256 filter_hash;
    uint256 filter_header;
    FlatFilePos file_pos;

    SERIALIZE_FIELDS(DBVal, obj) { SER_FIELDS(obj.filter_hash, obj.filter_header, obj.file_pos); }
};

} // namespace blockfilterindex

/** The first 8 bytes of a block hash, little-endian. */
struct HeaderCacheHasher
{
    size_t operator()(const uint256& hash) const { return static_cast<size_t>(hash.GetUint64(0)); }
};

class BlockFilterIndex final : public BaseIndex
{
public:
    /** Creates the index directory and opens the database. Throws
     *  std::invalid_argument "unknown filter_type" for a type without a
     *  name, and dbwrapper_error when the database cannot be opened. */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size,
                     bool f_memory = false, bool f_wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_type; }

    /** The folder of the index of `filter_type`: its database and its
     *  filter files. */
    static fs::path Folder(BlockFilterType filter_type);
    fs::path GetFolder() const override { return Folder(m_type); }

    // Reads: any thread, also while the index syncs (they then find only
    // what has been indexed). False for blocks that are not indexed. A store
    // failure throws dbwrapper_error with the text of a damaged index and
    // its ways out.

    bool ReadFilterForBlock(const CBlockIndex* block_index, BlockFilter& filter_out) const;
    /** Takes the header cache's lock for the whole read. */
    bool GetFilterHeader(const CBlockIndex* block_index, uint256& header_out);
    /** One filter per height from start_height to the stop block, along the
     *  stop block's own chain. */
    bool ReadFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const;
    bool ReadFilterHashRange(int start_height, const CBlockIndex* stop_index,
                             std::vector<uint256>& hashes_out) const;

    IndexDataOptions IndexOptions() const override { return {.append_undo_data = true}; }

    /** The first filter file that the index records filters in and that is
     *  not in its folder, as "its folder '<folder>' lacks '<file>', which the
     *  index records. Put it back at '<path>'"; empty when every one is
     *  there. Throws as the reads do. */
    std::string MissingFilterFileText() const;
    /** The filter file the index's recorded position lies in when it is
     *  shorter than that position, as "its file '<path>' holds <n> bytes,
     *  fewer than the <m> the index records (it was cut short). Put the
     *  whole file back at '<path>'"; empty otherwise. Throws as the reads do. */
    std::string CutFilterFileText() const;

    /** The ways out of damaged or lost filters: a rebuild of the whole node
     *  or of this index alone, or, on a node that has pruned blocks (which a
     *  rebuild of the index would read), going on without the index. */
    std::string RebuildWaysOut() const;

protected:
    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& GetIndexDB() const override { return *m_db; }
    std::string AppendFailure() const override { return m_append_failure; }
    std::string InitFailure() const override { return m_init_failure; }

private:
    /** Appends the record at `pos` (moving to the next file when it would
     *  not fit); the bytes written, 0 on failure. */
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    /** Reads the record at `pos` and checks its bytes against `hash` and the
     *  block it names against `expected_block`. */
    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, const uint256& expected_block,
                            BlockFilter& filter) const;
    bool StoreFilter(const BlockFilter& filter, int height, const uint256& filter_header);
    /** The header stored at `height` when its record belongs to
     *  `expected_block_hash`. */
    std::optional<uint256> ReadFilterHeader(int height, const uint256& expected_block_hash);

    const BlockFilterType m_type;
    std::unique_ptr<BaseIndex::DB> m_db;
    FlatFilePos m_write_pos;
    std::unique_ptr<FlatFileSeq> m_filter_files;
    //! The filter file that the last append could not write, and why.
    std::string m_append_failure;
    //! The filter file missing at the start, with the way out.
    std::string m_init_failure;
    Mutex m_header_cache_mutex;
    std::unordered_map<uint256, uint256, HeaderCacheHasher> m_header_cache GUARDED_BY(m_header_cache_mutex);
    uint256 m_tip_header;
};

/** Whether a filter lookup may expect `block` to have been indexed once:
 *  its scripts were checked when it was connected, or it is the genesis
 *  block, which is connected without that check. Caller holds cs_main. */
bool FilterBlockWasConnected(const CBlockIndex& block);

/** The reason of a filter lookup that fails on a ready index: " This error
 *  is unexpected and indicates index corruption." and the ways out. */
std::string FilterCorruptionReason(const BlockFilterIndex& index);

/** The reason, after "Filter not found.", that `index` has no entry for
 *  `block`, a block of the active chain, in a lookup begun at `start`:
 *  " Block filters are still in the process of being indexed." while the
 *  index catches up (or was set up again during the lookup), the same with
 *  the wait for the background validation of a loaded UTXO snapshot while
 *  the index follows it and has not reached the block, else the damage and
 *  its ways out (`damaged` set). Must not be called with cs_main. */
std::string FilterMissingReason(const BlockFilterIndex& index, const IndexLookupStart& start,
                                const CBlockIndex& block, bool& damaged);

/** How a filter lookup that found nothing is answered. */
struct FilterMiss
{
    enum class Kind {
        //! The block is not one the index holds: never connected, or off
        //! the active chain and connected while the index did not run.
        NotInIndex,
        //! The index has not reached the block yet.
        StillIndexing,
        //! The index should hold it: damage, or a filter file gone.
        Damaged,
    };
    Kind kind;
    //! The whole text, from "Filter not found.".
    std::string text;
};

/** The one answer of every filter lookup (a filter or a filter header, by
 *  command or by REST) that found nothing for `block` in a lookup begun at
 *  `start`; `connected` (FilterBlockWasConnected) and `on_active_chain`
 *  taken under cs_main at the lookup. A block of the active chain that was
 *  not connected is one a loaded UTXO snapshot stands for, whose filter
 *  comes with the background validation. Must not be called with cs_main. */
FilterMiss DescribeMissingFilter(const BlockFilterIndex& index, const IndexLookupStart& start,
                                 const CBlockIndex& block, bool connected, bool on_active_chain);

/** The refusal of a filter lookup of the type named `type_name`, whose
 *  index is not running: "Index is not enabled for filtertype <name>" and
 *  the option that builds it. */
std::string FilterIndexOffText(const std::string& type_name);

/** Creates the index of `filter_type` and registers it; false (the new
 *  index destroyed) when that type has one already. Construction errors
 *  propagate and register nothing. */
bool CreateBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain,
                            BlockFilterType filter_type, size_t n_cache_size, bool f_memory = false,
                            bool f_wipe = false);

/** The registered index of the type, or null. */
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type);

/** Calls `fn` for every registered index, in type order. */
void ForEachBlockFilterIndex(const std::function<void(BlockFilterIndex&)>& fn);

/** Destroys the index of the type; true when there was one. */
bool RemoveBlockFilterIndex(BlockFilterType filter_type);

/** Destroys every registered index. */
void DestroyAllBlockFilterIndexes();

#endif // ZARNOCK_NODE_INDEX_BLOCKFILTERINDEX_H
