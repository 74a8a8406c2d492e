// The bookkeeping of one block file (and the undo file of the same number),
// and the prune locks by which index holders keep block data from pruning.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_BLOCKFILE_INFO_H
#define ZARNOCK_NODE_BLOCKSTORAGE_BLOCKFILE_INFO_H

#include <consensus/serialize/serialize.h>

#include <cstdint>
#include <string>

class CBlockFileInfo
{
public:
    uint32_t nBlocks{0};      //!< blocks stored in the block file
    uint64_t nSize{0};        //!< used bytes of the block file (pre-allocated space excluded)
    uint64_t nUndoSize{0};    //!< used bytes of the undo file
    uint32_t nHeightFirst{0}; //!< lowest height of a block in the file
    uint32_t nHeightLast{0};  //!< highest height of a block in the file
    uint64_t nTimeFirst{0};   //!< earliest block time in the file
    uint64_t nTimeLast{0};    //!< latest block time in the file

    /** Stored as seven VARINTs in field order. */
    SERIALIZE_FIELDS(CBlockFileInfo, obj)
    {
        using U = VarIntValueFormatter<VarIntKind::Unsigned>;
        SER_FIELDS(WithFormatter<U>(obj.nBlocks), WithFormatter<U>(obj.nSize),
                   WithFormatter<U>(obj.nUndoSize), WithFormatter<U>(obj.nHeightFirst),
                   WithFormatter<U>(obj.nHeightLast), WithFormatter<U>(obj.nTimeFirst),
                   WithFormatter<U>(obj.nTimeLast));
    }

    void SetNull() { *this = CBlockFileInfo{}; }

    /** Counts one more block and widens the height and time ranges to it;
     *  the first block sets both ends. nSize is not touched. */
    void AddBlock(uint32_t height, uint64_t time)
    {
        if (nBlocks == 0 || nHeightFirst > height) nHeightFirst = height;
        if (nBlocks == 0 || nTimeFirst > time) nTimeFirst = time;
        ++nBlocks;
        if (height > nHeightLast) nHeightLast = height;
        if (time > nTimeLast) nTimeLast = time;
    }

    /** "CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)"
     *  with the times as UTC dates. */
    std::string ToString() const;

    bool operator==(const CBlockFileInfo&) const = default;
};

/** The lowest height whose block and undo data a lock holder still needs;
 *  INT_MAX needs nothing. */
struct PruneLockInfo
{
    int height_first{0};
    //! How far the holder has read, when that is past height_first (an
    //! index that has not yet written its place up to there): a flush lets
    //! it write its place, and the next prune go further. -1: no further.
    int height_reached{-1};
};

#endif // ZARNOCK_NODE_BLOCKSTORAGE_BLOCKFILE_INFO_H
