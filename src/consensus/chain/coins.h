// The unit of the UTXO set: one unspent output with the height of the block
// that created it and whether a coinbase did, and its one stored form, the
// coin record of the coins database, the undo records and snapshot files.
#ifndef ZARNOCK_CONSENSUS_CHAIN_COINS_H
#define ZARNOCK_CONSENSUS_CHAIN_COINS_H

#include <consensus/chain/compressor.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <util/base/check.h>
#include <util/base/memusage.h>

#include <cstdint>
#include <utility>

class Coin
{
public:
    //! The output: amount and script. A spent coin has the null output.
    CTxOut out;
    //! Created by a coinbase transaction.
    unsigned int fCoinBase : 1;
    //! Height of the block that created the output.
    uint32_t nHeight : 31;

    /** The spent coin: null output, flag clear, height 0. */
    Coin() : fCoinBase{0}, nHeight{0} {}
    Coin(CTxOut out_in, uint32_t height, bool coinbase)
        : out{std::move(out_in)}, fCoinBase{coinbase}, nHeight{height}
    {}

    /** Spent exactly when the amount is -1. */
    bool IsSpent() const { return out.IsNull(); }
    bool IsCoinBase() const { return fCoinBase; }

    /** Makes the coin spent and releases the script's heap buffer. */
    void Clear()
    {
        out.SetNull();
        out.scriptPubKey.shrink_to_fit();
        fCoinBase = 0;
        nHeight = 0;
    }

    /** The heap memory held: the script's buffer, 0 while it is inline. */
    size_t DynamicMemoryUsage() const { return memusage::DynamicUsage(out.scriptPubKey); }

    /** The coin record: VARINT of height * 2 + coinbase flag, then the
     *  compact output. A spent coin is never encoded. */
    template<typename Stream> void Serialize(Stream& s) const
    {
        Assert(!IsSpent());
        const uint32_t code{static_cast<uint32_t>(nHeight) * 2 + fCoinBase};
        PutVarInt<VarIntKind::Unsigned>(s, code);
        CompactOutputFormatter().Write(s, out);
    }

    /** Reads a coin record; bytes after it are left in the stream. */
    template<typename Stream> void Unserialize(Stream& s)
    {
        const uint32_t code{ReadVarInt<VarIntKind::Unsigned, uint32_t>(s)};
        nHeight = code >> 1;
        fCoinBase = code & 1;
        out.scriptPubKey.clear();
        CompactOutputFormatter().Read(s, out);
    }

    friend bool operator==(const Coin& a, const Coin& b)
    {
        return a.fCoinBase == b.fCoinBase && a.nHeight == b.nHeight && a.out == b.out;
    }
};

#endif // ZARNOCK_CONSENSUS_CHAIN_COINS_H
