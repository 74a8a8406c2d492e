// The unit of the UTXO set: one unspent output with the height of the block
// that created it and whether a coinbase did.
#ifndef ZARNOCK_CONSENSUS_CHAIN_COINS_H
#define ZARNOCK_CONSENSUS_CHAIN_COINS_H

#include <consensus/primitives/transaction.h>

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
    Coin(CTxOut out_in, uint32_t height, bool coinbase) : out{std::move(out_in)}, fCoinBase{coinbase}, nHeight{height} {}

    bool IsSpent() const { return out.IsNull(); }
};

#endif // ZARNOCK_CONSENSUS_CHAIN_COINS_H
