// The block tree database: the block index entries and the bookkeeping of
// the block files, kept in the "index" store under the blocks directory.
//
// Records (keys are byte strings; values go through the wrapper's
// obfuscation):
//   'b' + block hash (32 bytes)       -> DiskBlockIndex
//   'f' + file number (int32 LE)      -> CBlockFileInfo
//   'l'                               -> highest block file in use (int32 LE)
//   'F' + name (CompactSize + bytes)  -> '1' true / '0' false
//   'R'                               -> '1', only while a reindex runs
//   'W'                               -> WipedIndexRecord, only while a reindex
//                                        of a complete index runs
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_BLOCK_TREE_DB_H
#define ZARNOCK_NODE_BLOCKSTORAGE_BLOCK_TREE_DB_H

#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/serialize.h>
#include <node/blockstorage/blockfile_info.h>
#include <node/kvstore/dbwrapper.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Consensus {
struct Params;
} // namespace Consensus
namespace util {
class SignalInterrupt;
} // namespace util

/** Written in front of every stored entry; ignored when read. */
inline constexpr int DISK_INDEX_VERSION_TAG{259900};

/** A block index entry as stored: the entry's own fields and the hash of
 *  its parent instead of the link. */
class CDiskBlockIndex : public CBlockIndex
{
public:
    uint256 hashPrev;

    CDiskBlockIndex() = default;
    /** The parent hash is taken from the entry's parent (zeros without one). */
    explicit CDiskBlockIndex(const CBlockIndex& index)
        : CBlockIndex{index}, hashPrev{index.pprev ? index.pprev->GetBlockHash() : uint256{}}
    {}

    /** VARINT version tag, height, status and transaction count; the file
     *  number when the status has data or undo, the data and undo positions
     *  when it has them; then the 80-byte header. */
    SERIALIZE_FIELDS(CDiskBlockIndex, obj)
    {
        using NonNeg = VarIntValueFormatter<VarIntKind::NonNegativeSigned>;
        using Unsigned = VarIntValueFormatter<VarIntKind::Unsigned>;
        int version{DISK_INDEX_VERSION_TAG};
        SER_FIELDS(WithFormatter<NonNeg>(version), WithFormatter<NonNeg>(obj.nHeight),
                   WithFormatter<Unsigned>(obj.nStatus), WithFormatter<Unsigned>(obj.nTx));
        if (obj.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) SER_FIELDS(WithFormatter<NonNeg>(obj.nFile));
        if (obj.nStatus & BLOCK_HAVE_DATA) SER_FIELDS(WithFormatter<Unsigned>(obj.nDataPos));
        if (obj.nStatus & BLOCK_HAVE_UNDO) SER_FIELDS(WithFormatter<Unsigned>(obj.nUndoPos));
        SER_FIELDS(obj.nVersion, obj.hashPrev, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce);
    }

    /** The hash of the stored header. */
    uint256 ConstructBlockHash() const;
};

namespace kernel {

/** What a complete block index recorded of the block files when a rebuild
 *  wiped it: kept beside the rebuild until it finishes, so that a rebuild
 *  interrupted and resumed still tells the node's own files from others. */
struct WipedIndexRecord
{
    //! How many block files it recorded.
    int32_t files{0};
    //! The numbers of the files it recorded undo data in.
    std::set<int32_t> undo_files;
    //! The numbers of the files it recorded blocks in.
    std::set<int32_t> block_files;

    SERIALIZE_FIELDS(WipedIndexRecord, obj) { SER_FIELDS(obj.files, obj.undo_files, obj.block_files); }
};

class BlockTreeDB : public CDBWrapper
{
public:
    using CDBWrapper::CDBWrapper;

    /** Writes the file infos, the last file number and the entries in one
     *  synced batch; with `finish_reindex` the reindexing flag (and the
     *  wiped index's record) is erased in that same batch, so the flag never
     *  disappears before the rebuilt index is on disk. Store failures throw dbwrapper_error. */
    void WriteIndexBatch(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info, int last_file,
                         const std::vector<const CBlockIndex*>& blockinfo, bool finish_reindex = false);
    bool ReadFileInfo(int n, CBlockFileInfo& info) const;
    bool ReadLastBlockFile(int& n) const;
    /** Stores (synced) or erases the reindexing flag; `wiped`, the record
     *  of the complete index the rebuild wiped, is stored in the same synced
     *  batch (none: any stored one is erased). Erasing the flag erases the
     *  record too. */
    void WriteReindexing(bool reindexing, const std::optional<WipedIndexRecord>& wiped = std::nullopt);
    bool ReadReindexing() const;
    //! The record stored by WriteReindexing; none without one.
    std::optional<WipedIndexRecord> ReadWipedIndexRecord() const;
    void WriteFlagValue(const std::string& name, bool value);
    /** False (value untouched) when the flag is absent; a stored byte other
     *  than '1' reads as false. */
    bool ReadFlagValue(const std::string& name, bool& value) const;

    /** Walks the 'b' records: each entry is created through insert_block_index
     *  (by the hash of its stored header), linked to its parent and given its
     *  stored fields, and its proof of work is checked. False when the
     *  interrupt is set, a value does not decode or a proof of work fails. */
    bool LoadBlockIndexGuts(const Consensus::Params& consensus,
                            const std::function<CBlockIndex*(const uint256&)>& insert_block_index,
                            const util::SignalInterrupt& interrupt);
};

} // namespace kernel

#endif // ZARNOCK_NODE_BLOCKSTORAGE_BLOCK_TREE_DB_H
