// Block headers and blocks. The header's 80-byte form is hashed into the
// block hash; a block is its header followed by its transactions, each in
// the form the stream's TxFormatParams select.
#ifndef ZARNOCK_CONSENSUS_PRIMITIVES_BLOCK_H
#define ZARNOCK_CONSENSUS_PRIMITIVES_BLOCK_H

#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <consensus/arith/uint256.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

/** The 80-byte block header:
 *  nVersion (4) | hashPrevBlock (32) | hashMerkleRoot (32) | nTime (4) | nBits (4) | nNonce (4). */
class CBlockHeader
{
public:
    int32_t nVersion{0};
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    /** The null header: every field zero. */
    CBlockHeader() = default;

    SERIALIZE_FIELDS(CBlockHeader, obj)
    {
        SER_FIELDS(obj.nVersion, obj.hashPrevBlock, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce);
    }

    /** Double SHA-256 of the 80 header bytes. */
    uint256 GetHash() const;
};

/** A header with its transactions, coinbase first. The three checked flags
 *  live in memory only: validation sets one when its check passes and skips
 *  that check on the same object later. */
class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx;

    mutable bool checked{false};
    mutable bool checked_witness_commitment{false};
    mutable bool checked_merkle_root{false};

    /** The null block: null header, no transactions, flags clear. */
    CBlock() = default;
    explicit CBlock(const CBlockHeader& header) : CBlockHeader{header} {}

    /** Needs a TxFormatParams parameter stream, like the transactions. */
    SERIALIZE_FIELDS(CBlock, obj)
    {
        using Header = std::conditional_t<std::is_const_v<Type>, const CBlockHeader, CBlockHeader>;
        SER_FIELDS(static_cast<Header&>(obj), obj.vtx);
    }

    /** The header part of the block. */
    CBlockHeader GetBlockHeader() const { return *this; }

    /** "CBlock(hash=..., ver=0x%08x, ..., vtx=%u)\n" then each transaction's
     *  text indented by two blanks. */
    std::string ToString() const;
};

/** A new null block in a shared object, as an incoming block message needs. */
inline std::shared_ptr<CBlock> MakeSharedEmptyBlock() { return std::make_shared<CBlock>(); }

#endif // ZARNOCK_CONSENSUS_PRIMITIVES_BLOCK_H
