/*
 * Names inventory items for logs and converts transaction items to typed ids; ToString relies on
 * GetMessageType and catches its exception for unknown codes.
 */
#include <common/net/inventory.h>

#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <stdexcept>

std::string CInv::GetMessageType() const
{
    std::string text;
    if (type & INV_WITNESS_FLAG) text = "witness-";
    // With the flag masked off, 0x40000002 reaches the INV_BLOCK case and gives "witness-block".
    switch (type & INV_TYPE_MASK) {
    case INV_TX:
        return text + "tx";
    case INV_BLOCK:
        return text + "block";
    case INV_FILTERED_BLOCK:
        return text + "merkleblock";
    case INV_CMPCT_BLOCK:
        return text + "cmpctblock";
    case INV_WTX:
        return text + "wtx";
    default:
        throw std::out_of_range(tinyformat::FormatToString("CInv::GetMessageType(): type=%d unknown type",
                                                           static_cast<int32_t>(type)));
    }
}

std::string CInv::ToString() const
{
    try {
        return tinyformat::FormatToString("%s %s", GetMessageType(), hash.ToReversedHex());
    } catch (const std::out_of_range&) {
        return tinyformat::FormatToString("0x%08x %s", type, hash.ToReversedHex());
    }
}

GenTxid GenTxidFromInv(const CInv& inv)
{
    Assert(inv.IsGenTxMsg());
    // The assertion has left three codes, so whatever is not INV_WTX here carries a txid, with or
    // without the witness flag.
    if (inv.type == INV_WTX) return Wtxid::FromUint256(inv.hash);
    return Txid::FromUint256(inv.hash);
}
