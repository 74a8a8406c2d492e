// The inventory item (CInv) that "inv", "getdata" and "notfound" messages
// carry: a type code and a 32-byte hash.
#ifndef ZARNOCK_COMMON_NET_INVENTORY_H
#define ZARNOCK_COMMON_NET_INVENTORY_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction_identifier.h>
#include <consensus/serialize/serialize.h>

#include <cstdint>
#include <string>

/** Bit 30 of a type code: the item is asked for with its witness data. */
inline constexpr uint32_t INV_WITNESS_FLAG = 1u << 30;
/** The base code of a type: its top two bits cleared. */
inline constexpr uint32_t INV_TYPE_MASK = 0xFFFFFFFFu >> 2;

/** Type codes of inventory items. */
enum GetDataMsg : uint32_t {
    INV_TX = 1,
    INV_BLOCK = 2,
    INV_FILTERED_BLOCK = 3,
    INV_CMPCT_BLOCK = 4,
    INV_WTX = 5,
    INV_WITNESS_TX = INV_TX | INV_WITNESS_FLAG,
    INV_WITNESS_BLOCK = INV_BLOCK | INV_WITNESS_FLAG,
};

class CInv
{
public:
    uint32_t type{0};
    uint256 hash;

    CInv() = default;
    CInv(uint32_t type_in, const uint256& hash_in) : type{type_in}, hash{hash_in} {}

    /** "witness-" when bit 30 is set, then "tx", "block", "merkleblock",
     *  "cmpctblock" or "wtx" by the base code. Any other base code throws
     *  std::out_of_range. */
    std::string GetMessageType() const;
    /** "<type> <hash>", or "0x%08x <hash>" for a code without a text: never
     *  throws, so an item from a peer can always be logged. */
    std::string ToString() const;
    /** A transaction item: INV_TX, INV_WTX or INV_WITNESS_TX. */
    bool IsGenTxMsg() const { return type == INV_TX || type == INV_WTX || type == INV_WITNESS_TX; }

    /** By type (unsigned), then by the hash bytes in storage order. */
    friend bool operator<(const CInv& a, const CInv& b)
    {
        return a.type < b.type || (a.type == b.type && a.hash < b.hash);
    }
    friend bool operator==(const CInv&, const CInv&) = default;

    SERIALIZE_FIELDS(CInv, obj) { SER_FIELDS(obj.type, obj.hash); }
};

/** A Wtxid for INV_WTX, a Txid for INV_TX and INV_WITNESS_TX; the item must
 *  be a transaction item (assertion). */
GenTxid GenTxidFromInv(const CInv& inv);

#endif // ZARNOCK_COMMON_NET_INVENTORY_H
