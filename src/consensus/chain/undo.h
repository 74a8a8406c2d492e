// What connecting a block consumed, kept to disconnect it again.
#ifndef ZARNOCK_CONSENSUS_CHAIN_UNDO_H
#define ZARNOCK_CONSENSUS_CHAIN_UNDO_H

#include <consensus/chain/coins.h>

#include <vector>

/** The coins one transaction spent, one per input, in input order, as they
 *  were before it spent them. */
class CTxUndo
{
public:
    std::vector<Coin> spent_coins;
};

#endif // ZARNOCK_CONSENSUS_CHAIN_UNDO_H
