// Consensus limits shared by the checks of transactions and blocks.
#ifndef ZARNOCK_CONSENSUS_RULES_CONSENSUS_H
#define ZARNOCK_CONSENSUS_RULES_CONSENSUS_H

#include <cstdint>

/** The largest block weight. */
static constexpr unsigned int MAX_BLOCK_WEIGHT = 4000000;
/** Weight units per byte of the form without witness data. */
static constexpr int WITNESS_SCALE_FACTOR = 4;
/** Confirmations a coinbase output needs before it may be spent. */
static constexpr int COINBASE_MATURITY = 100;

#endif // ZARNOCK_CONSENSUS_RULES_CONSENSUS_H
