// What connecting a block consumed, in the form the undo files store it:
// the coin every non-coinbase input spent and, on recycling networks, the
// coins that expired into the recycle pool at the block with the pool
// balance before it.
//
// Serialized CBlockUndo (VARINT and CompactSize of the serialization
// framework):
//   CompactSize T; T times { CompactSize C; C spent coins }
//   spent coin: VARINT(height * 2 + coinbase), a 0x00 byte when height > 0
//               (any VARINT is accepted and ignored there on reading),
//               VARINT(compact amount), compressed script
//   recycle:    0x01 present / 0x00 absent (any non-zero reads as present);
//               when present: pool_before (int64 LE), CompactSize E,
//               E times { outpoint (txid, uint32 index), coin record:
//               VARINT(height * 2 + coinbase), VARINT(compact amount),
//               compressed script }
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_UNDO_DATA_H
#define ZARNOCK_NODE_BLOCKSTORAGE_UNDO_DATA_H

#include <consensus/amount/amount.h>
#include <consensus/chain/coins.h>
#include <consensus/chain/compressor.h>
#include <consensus/chain/undo.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>

#include <cstdint>
#include <vector>

/** An output that expired into the recycle pool at a block. */
struct ExpiredCoin
{
    COutPoint outpoint;
    Coin coin;
};

/** The recycle part of a block's undo data. */
struct RecycleUndo
{
    //! The block applied expiry.
    bool active{false};
    //! The recycle pool balance before the block.
    CAmount pool_before{0};
    std::vector<ExpiredCoin> expired;
};

/** A spent coin of undo data: the coin record with one more (ignored)
 *  VARINT after the code of a coin above height 0. */
struct SpentCoinFormatter
{
    template<typename Stream> void Write(Stream& s, const Coin& coin)
    {
        PutVarInt<VarIntKind::Unsigned>(s,
                                        static_cast<uint32_t>(coin.nHeight * uint32_t{2} + coin.fCoinBase));
        if (coin.nHeight > 0) PutVarInt<VarIntKind::Unsigned>(s, uint32_t{0});
        CompactOutputFormatter().Write(s, coin.out);
    }
    template<typename Stream> void Read(Stream& s, Coin& coin)
    {
        const uint32_t code{ReadVarInt<VarIntKind::Unsigned, uint32_t>(s)};
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        if (coin.nHeight > 0) (void)ReadVarInt<VarIntKind::Unsigned, uint64_t>(s);
        CompactOutputFormatter().Read(s, coin.out);
    }
};

/** The spent coins of one transaction. */
struct TxUndoFormatter
{
    template<typename Stream> void Write(Stream& s, const CTxUndo& undo)
    {
        ElementVectorFormatter<SpentCoinFormatter>().Write(s, undo.spent_coins);
    }
    template<typename Stream> void Read(Stream& s, CTxUndo& undo)
    {
        ElementVectorFormatter<SpentCoinFormatter>().Read(s, undo.spent_coins);
    }
};

struct ExpiredCoinFormatter
{
    template<typename Stream> void Write(Stream& s, const ExpiredCoin& e)
    {
        // An expired coin is stored as the plain coin record.
        Serialize(s, e.outpoint);
        Serialize(s, e.coin);
    }
    template<typename Stream> void Read(Stream& s, ExpiredCoin& e)
    {
        Unserialize(s, e.outpoint);
        Unserialize(s, e.coin);
    }
};

class CBlockUndo
{
public:
    //! One per transaction of the block except the coinbase, in block order.
    std::vector<CTxUndo> tx_undos;
    RecycleUndo recycle;

    template<typename Stream> void Serialize(Stream& s) const
    {
        ElementVectorFormatter<TxUndoFormatter>().Write(s, tx_undos);
        ::Serialize(s, uint8_t{recycle.active ? uint8_t{1} : uint8_t{0}});
        if (!recycle.active) return;
        ::Serialize(s, recycle.pool_before);
        ElementVectorFormatter<ExpiredCoinFormatter>().Write(s, recycle.expired);
    }

    template<typename Stream> void Unserialize(Stream& s)
    {
        ElementVectorFormatter<TxUndoFormatter>().Read(s, tx_undos);
        uint8_t present{0};
        ::Unserialize(s, present);
        recycle.active = present != 0;
        recycle.pool_before = 0;
        recycle.expired.clear();
        if (!recycle.active) return;
        ::Unserialize(s, recycle.pool_before);
        ElementVectorFormatter<ExpiredCoinFormatter>().Read(s, recycle.expired);
    }
};

#endif // ZARNOCK_NODE_BLOCKSTORAGE_UNDO_DATA_H
