// Block index entries and chains.
//
// Every accepted header is one CBlockIndex; the entries form a tree through
// their predecessor links, with one extra skip link per entry so that any
// ancestor is reached in a logarithmic number of steps. A CChain is one path
// through that tree from its root, held as a vector indexed by height.
//
// Nothing here locks: the entries are created, owned and persisted by block
// storage, and callers hold the main validation lock while entries or
// chains may change.
#ifndef ZARNOCK_CONSENSUS_CHAIN_CHAIN_H
#define ZARNOCK_CONSENSUS_CHAIN_CHAIN_H

#include <consensus/arith/arith_uint256.h>
#include <consensus/primitives/block.h>
#include <consensus/arith/uint256.h>
#include <util/base/check.h>

#include <cstdint>
#include <string>
#include <vector>

/** The initial nSequenceId of an entry. */
static constexpr int32_t SEQ_ID_INIT_FROM_DISK = 1;

/** The status word of a block index entry: a validity level in the low three
 *  bits, which only rises, and flags above it. */
enum BlockStatus : uint32_t {
    BLOCK_VALID_TREE = 2,         //!< header accepted into the tree
    BLOCK_VALID_TRANSACTIONS = 3, //!< transactions received; exactly the entries with nTx > 0
    BLOCK_VALID_CHAIN = 4,        //!< level used by validation
    BLOCK_VALID_SCRIPTS = 5,      //!< connected with scripts verified
    BLOCK_VALID_MASK = 7,         //!< the validity level bits
    BLOCK_HAVE_DATA = 8,          //!< block data stored at nFile/nDataPos
    BLOCK_HAVE_UNDO = 16,         //!< undo data stored at nFile/nUndoPos
    BLOCK_FAILED_VALID = 32,      //!< found invalid; the only failure bit
    BLOCK_HAVE_WITNESS = 128,     //!< flag kept by validation
};

/** One entry of the block tree. */
class CBlockIndex
{
public:
    /** The block hash: points at the key under which block storage keeps the
     *  entry; null until the entry is inserted there. */
    const uint256* phashBlock{nullptr};
    /** The predecessor; null only for a root. */
    CBlockIndex* pprev{nullptr};
    /** The ancestor at the skip height of nHeight; null for a root. */
    CBlockIndex* pskip{nullptr};
    int32_t nHeight{0};
    /** The block file holding the block data. */
    int32_t nFile{0};
    /** Byte position of the block in its file. */
    uint64_t nDataPos{0};
    /** Byte position of the undo record in the matching undo file. */
    uint64_t nUndoPos{0};
    /** Total work of the chain up to and including this block. */
    arith_uint256 nChainWork;
    /** Transactions of the block; 0 until its data has been received. */
    uint32_t nTx{0};
    /** Transactions of the chain up to and including this block; 0 = not
     *  yet counted. */
    uint64_t m_chain_tx_count{0};
    /** BlockStatus bits. */
    uint32_t nStatus{0};

    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    /** Order in which block data arrived. */
    int32_t nSequenceId{SEQ_ID_INIT_FROM_DISK};
    /** The largest nTime of this entry and all its ancestors. */
    uint32_t nTimeMax{0};

    CBlockIndex() = default;
    /** Copies the header fields; everything else starts zero or null. */
    explicit CBlockIndex(const CBlockHeader& block)
        : nVersion{block.nVersion}, hashMerkleRoot{block.hashMerkleRoot}, nTime{block.nTime}, nBits{block.nBits},
          nNonce{block.nNonce}
    {
    }

    /** The hash phashBlock points to; the entry must have one. */
    const uint256& GetBlockHash() const
    {
        Assert(phashBlock != nullptr);
        return *phashBlock;
    }

    /** The header this entry was built from: its own fields, with the
     *  predecessor's hash as hashPrevBlock (all zeros for a root). Peers are
     *  sent headers rebuilt this way. */
    CBlockHeader ToBlockHeader() const
    {
        CBlockHeader block;
        block.nVersion = nVersion;
        if (pprev) block.hashPrevBlock = pprev->GetBlockHash();
        block.hashMerkleRoot = hashMerkleRoot;
        block.nTime = nTime;
        block.nBits = nBits;
        block.nNonce = nNonce;
        return block;
    }

    /** True when m_chain_tx_count has been counted. */
    bool HaveNumChainTxs() const { return m_chain_tx_count != 0; }

    /** Not failed and at validity level `level` or above. */
    bool IsValid(uint32_t level) const
    {
        if (nStatus & BLOCK_FAILED_VALID) return false;
        return (nStatus & BLOCK_VALID_MASK) >= level;
    }

    /** Raises the validity level to `level` unless the entry has failed or
     *  is already at least there. Returns true when it changed. */
    bool RaiseValidity(uint32_t level)
    {
        if (nStatus & BLOCK_FAILED_VALID) return false;
        if ((nStatus & BLOCK_VALID_MASK) >= level) return false;
        nStatus = (nStatus & ~uint32_t{BLOCK_VALID_MASK}) | level;
        return true;
    }

    /** The ancestor at `height`: this entry at its own height, null above it
     *  or below 0. Follows skip links. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    /** Sets pskip to the predecessor's ancestor at the skip height of
     *  nHeight; does nothing for a root. */
    void SetSkipPointer();

    /** The median nTime of this entry and up to ten predecessors (the upper
     *  middle one for an even count). Allocates nothing. */
    int64_t MedianTimeOfLast11() const;

    /** "CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)". */
    std::string ToString() const;
};

/** A newest-first list of block hashes that describes a chain position. */
struct CBlockLocator {
    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256>&& have) : vHave{std::move(have)} {}

    bool IsNull() const { return vHave.empty(); }
};

/** One path through the block tree from its root: element h is the entry at
 *  height h. */
class CChain
{
    std::vector<CBlockIndex*> vChain;

public:
    CChain() = default;
    CChain(const CChain&) = delete;
    CChain& operator=(const CChain&) = delete;

    /** The root entry, or null when empty. */
    CBlockIndex* Genesis() const { return vChain.empty() ? nullptr : vChain[0]; }
    /** The last entry, or null when empty. */
    CBlockIndex* Tip() const { return vChain.empty() ? nullptr : vChain.back(); }
    /** The entry at `height`, or null outside 0..Height(). */
    CBlockIndex* operator[](int height) const
    {
        if (height < 0 || height >= static_cast<int>(vChain.size())) return nullptr;
        return vChain[height];
    }
    /** The height of the tip; -1 when empty. */
    int Height() const { return static_cast<int>(vChain.size()) - 1; }

    /** True when `pindex` is this chain's entry at its height. */
    bool Contains(const CBlockIndex* pindex) const { return (*this)[pindex->nHeight] == pindex; }
    /** The successor of a chain member, or null for the tip or a
     *  non-member. */
    CBlockIndex* Next(const CBlockIndex* pindex) const
    {
        if (!Contains(pindex)) return nullptr;
        return (*this)[pindex->nHeight + 1];
    }

    /** Makes `block` the tip: resizes to its height + 1 and rewrites the
     *  elements along pprev down to the first one that already matches. */
    void AssignTip(CBlockIndex& block);

    /** The last entry of `pindex`'s ancestry (itself included) that this
     *  chain contains, or null. `pindex` must not be null. */
    const CBlockIndex* FindIntersection(const CBlockIndex* pindex) const;

    /** The first entry whose nTimeMax is at least `time` and whose height is
     *  at least `min_height`, or null when there is none. Both fields grow
     *  along the chain, so the search is a binary search. */
    CBlockIndex* FindFirstAtOrAfterTime(int64_t time, int32_t min_height) const;

    /** The locator of `pindex` (see CollectLocatorHashes). */
    static CBlockLocator MakeBlockLocator(const CBlockIndex* pindex);
};

/** The locator hashes of `pindex`: 12 consecutive heights down from it, then
 *  steps of 2, 4, 8, ... ending at height 0. Empty for null. */
std::vector<uint256> CollectLocatorHashes(const CBlockIndex* pindex);

/** The work of one block with compact target `bits`: 2^256 / (target + 1),
 *  or 0 for a negative, overflowing or zero target. */
arith_uint256 GetBlockWorkFromBits(uint32_t bits);

/** Seconds of proof-of-work time at `tip`'s difficulty that separate the
 *  chain work of `to` from that of `from` (negative when `from` has more),
 *  clamped to +-(2^63 - 1). Throws uint_error when the tip's target gives no
 *  work. `target_spacing` is the network's target seconds between blocks. */
int64_t GetWorkEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                              int64_t target_spacing);

/** The same for a network's consensus parameters (their target_spacing). */
template<typename ConsensusParams>
    requires requires(const ConsensusParams& p) { int64_t{p.target_spacing}; }
int64_t GetWorkEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                              const ConsensusParams& params)
{
    return GetWorkEquivalentTime(to, from, tip, params.target_spacing);
}

/** The most recent entry that is an ancestor of, or equal to, both; null
 *  for entries of different trees. Both must be non-null. */
const CBlockIndex* FindLastCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb);

#endif // ZARNOCK_CONSENSUS_CHAIN_CHAIN_H
