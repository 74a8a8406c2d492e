/*
 * Hashes a header's serialized fields and prints a block as text with that hash, computed afresh
 * on each call.
 */
#include <consensus/primitives/block.h>

#include <consensus/serialize/hash.h>
#include <util/format/tinyformat.h>

uint256 CBlockHeader::GetHash() const
{
    HashWriter hasher;
    // Even when called on a CBlock, *this is a CBlockHeader here, so vtx stays out of the hash.
    hasher << *this;
    return hasher.GetHash();
}

std::string CBlock::ToString() const
{
    std::string str = tinyformat::FormatToString(
        "CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
        GetHash().ToReversedHex(), nVersion, hashPrevBlock.ToReversedHex(), hashMerkleRoot.ToReversedHex(), nTime,
        nBits, nNonce, vtx.size());
    // Entries are dereferenced unchecked, so none may be null.
    for (const CTransactionRef& tx : vtx) str += "  " + tx->ToString() + "\n";
    return str;
}
