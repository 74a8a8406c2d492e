// Amounts: signed 64-bit counts of pellions (one KZQ is 100,000,000 pellions).
// Header-only and free of dependencies, so every layer may use it.
#ifndef ZARNOCK_CONSENSUS_AMOUNT_AMOUNT_H
#define ZARNOCK_CONSENSUS_AMOUNT_AMOUNT_H

#include <cstdint>

using CAmount = int64_t;

/** Pellions in one KZQ. */
static constexpr CAmount COIN = 100000000;

/** The largest amount any single value may hold: 21,000,000 KZQ. Not the
 *  issued supply; a sanity bound that keeps sums far from overflow. */
static constexpr CAmount MAX_MONEY = 21000000 * COIN;

/** True when 0 <= value <= MAX_MONEY. */
inline constexpr bool MoneyRange(CAmount value) { return value >= 0 && value <= MAX_MONEY; }

#endif // ZARNOCK_CONSENSUS_AMOUNT_AMOUNT_H
