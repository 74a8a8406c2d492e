// The record keys shared by the indexes that keep one record per block: a
// height key ('t' and the height big-endian, so that the keys sort by
// height) for the blocks of the indexed chain, and a hash key ('s' and the
// block hash) that keeps the record of a block after a reorganisation has
// taken it off that chain.
#ifndef ZARNOCK_NODE_INDEX_DB_KEY_H
#define ZARNOCK_NODE_INDEX_DB_KEY_H

#include <consensus/arith/uint256.h>
#include <consensus/serialize/serialize.h>
#include <node/kvstore/dbwrapper.h>
#include <util/logging/logging.h>

#include <cstdint>
#include <ios>
#include <string>
#include <utility>

inline constexpr uint8_t DB_BLOCK_HASH{'s'};
inline constexpr uint8_t DB_BLOCK_HEIGHT{'t'};

struct HeightIndexKey
{
    int height{0};

    HeightIndexKey() = default;
    explicit HeightIndexKey(int h) : height{h} {}

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, DB_BLOCK_HEIGHT);
        CustomUintFormatter<4, true>{}.Write(s, static_cast<uint32_t>(height));
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        uint8_t prefix{0};
        ::Unserialize(s, prefix);
        if (prefix != DB_BLOCK_HEIGHT) throw std::ios_base::failure("Invalid format for index DB height key");
        uint32_t h{0};
        CustomUintFormatter<4, true>{}.Read(s, h);
        height = static_cast<int>(h);
    }
};

struct HashIndexKey
{
    uint256 hash;

    HashIndexKey() = default;
    explicit HashIndexKey(const uint256& h) : hash{h} {}

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, DB_BLOCK_HASH);
        ::Serialize(s, hash);
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        uint8_t prefix{0};
        ::Unserialize(s, prefix);
        if (prefix != DB_BLOCK_HASH) throw std::ios_base::failure("Invalid format for index DB hash key");
        ::Unserialize(s, hash);
    }
};

namespace index_util {

/** Copies the height record at `height` (block hash, then a DBVal) to the
 *  hash record of its block, in `batch`, when it is the record of the block
 *  `block_hash` being removed; another block's record is left alone. False,
 *  with an error line, when there is no height record at that height or its
 *  value does not decode. */
template<typename DBVal>
bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name,
                                int height, const uint256& block_hash)
{
    const HeightIndexKey key{height};
    db_it.Seek(key);

    HeightIndexKey found;
    if (!db_it.IsValid() || !db_it.GetKey(found) || found.height != height) {
        LogAtError("unexpected key in %s: expected (%c, %d)", index_name, static_cast<char>(DB_BLOCK_HEIGHT), height);
        return false;
    }
    std::pair<uint256, DBVal> value;
    if (!db_it.GetValue(value)) {
        LogAtError("unable to read value in %s at key (%c, %d)", index_name, static_cast<char>(DB_BLOCK_HEIGHT), height);
        return false;
    }
    // A height record of another block means the removed block was taken
    // off this height before (by a reorganisation that a kill kept from
    // being committed) and its record is already under its hash; copying
    // would file the other block's record under that block's own hash.
    if (value.first != block_hash) return true;
    batch.Write(HashIndexKey{value.first}, value.second);
    return true;
}

/** The record of the block (hash, height): the height record when it
 *  belongs to the block, else the block's hash record. False when neither
 *  is there or decodes; a store failure throws dbwrapper_error. */
template<typename DBVal>
bool LookupBlockEntry(const CDBWrapper& db, const uint256& block_hash, int height, DBVal& result)
{
    std::pair<uint256, DBVal> read_out;
    if (!db.ReadOrThrow(HeightIndexKey{height}, read_out)) return false;
    if (read_out.first == block_hash) {
        result = std::move(read_out.second);
        return true;
    }
    return db.ReadOrThrow(HashIndexKey{block_hash}, result);
}

} // namespace index_util

#endif // ZARNOCK_NODE_INDEX_DB_KEY_H
