// The compact filter of one block: a Golomb-coded set of the output scripts
// the block creates and spends, keyed by the block hash, with the filter
// hash and the header chain that commits to every filter of a chain; and
// the names of the filter types.
#ifndef ZARNOCK_COMMON_BLOCKFILTER_BLOCKFILTER_H
#define ZARNOCK_COMMON_BLOCKFILTER_BLOCKFILTER_H

#include <common/blockfilter/golomb_coded_filter.h>
#include <consensus/arith/uint256.h>
#include <consensus/serialize/serialize.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

class CBlock;
class CTxUndo;

enum class BlockFilterType : uint8_t {
    Basic = 0,
    Invalid = 255,
};

/** The name of a type, or the empty text for a type without one. */
const std::string& BlockFilterTypeToName(BlockFilterType filter_type);
/** Exact, case-sensitive lookup; on a match writes filter_type and returns
 *  true, else leaves it alone. */
bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type);
/** Every named type. */
const std::set<BlockFilterType>& AllBlockFilterTypes();
/** Every name, in type order, joined with ", ". */
const std::string& ListBlockFilterTypeNames();

/** The elements of a block's basic filter: every output script of the block
 *  that is neither empty nor starts with OP_RETURN, and every non-empty
 *  script of the coins its transactions spent (the undo records of the
 *  non-coinbase transactions). */
FilterElementSet CollectBasicFilterElements(const CBlock& block, std::span<const CTxUndo> block_undo);

class BlockFilter
{
public:
    /** Type Invalid, null block hash, the empty filter of default parameters. */
    BlockFilter() = default;

    /** Restores a stored filter. Throws std::invalid_argument "unknown
     *  filter_type" for a type without parameters and, unless
     *  skip_decode_check, the decoding failures of the Golomb-coded set. */
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter,
                bool skip_decode_check);

    /** Builds the filter of a block from the block and the transaction
     *  records of its undo data (nothing else of the undo data is read).
     *  Throws std::invalid_argument "unknown filter_type" for a type without
     *  parameters. */
    BlockFilter(BlockFilterType filter_type, const CBlock& block, std::span<const CTxUndo> block_undo);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GolombCodedFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    /** Double SHA-256 of the encoded bytes. */
    uint256 FilterHash() const;
    /** Double SHA-256 of the filter hash followed by the previous block's
     *  filter header; the genesis filter's previous header is all zero. */
    uint256 ChainHeader(const uint256& prev_header) const;

    /** The peer message body: type byte, block hash, encoded bytes with
     *  their CompactSize length. */
    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<uint8_t>(m_filter_type));
        ::Serialize(s, m_block_hash);
        ::Serialize(s, m_filter.GetEncoded());
    }

    /** Reads the peer message body; the encoded bytes come from outside, so
     *  they are decode-checked. Throws as the restoring constructor. */
    template<typename Stream> void Unserialize(Stream& s)
    {
        uint8_t filter_type{0};
        uint256 block_hash;
        std::vector<unsigned char> encoded;
        ::Unserialize(s, filter_type);
        ::Unserialize(s, block_hash);
        ::Unserialize(s, encoded);
        *this = BlockFilter{static_cast<BlockFilterType>(filter_type), block_hash, std::move(encoded),
                            /*skip_decode_check=*/false};
    }

private:
    /** The Golomb-coded set parameters of the type for this block; false
     *  for a type without parameters. */
    bool MakeFilterParams(BlockFilterType filter_type, GolombCodedFilter::Params& params) const;

    BlockFilterType m_filter_type{BlockFilterType::Invalid};
    uint256 m_block_hash;
    GolombCodedFilter m_filter;
};

#endif // ZARNOCK_COMMON_BLOCKFILTER_BLOCKFILTER_H
