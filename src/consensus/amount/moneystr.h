// Amounts as decimal KZQ text, for log lines, messages and option values.
// Neither direction depends on the process locale.
#ifndef ZARNOCK_CONSENSUS_AMOUNT_MONEYSTR_H
#define ZARNOCK_CONSENSUS_AMOUNT_MONEYSTR_H

#include <consensus/amount/amount.h>

#include <optional>
#include <string>
#include <string_view>

//! The amount in KZQ with a decimal point and two to eight decimals
//! (trailing zeros beyond the second dropped), "-" in front of a negative
//! amount: 0.00, 0.00000001, 1.20, -1.50. Defined for every 64-bit value.
std::string FormatAmount(CAmount n);

//! Reads an amount in KZQ: optional surrounding whitespace, at most ten
//! whole digits, an optional point with at most eight decimals, no sign, no
//! exponent. No value for any other text, for a text with a NUL character
//! and for an amount outside the money range. Never throws for bad text.
std::optional<CAmount> ParseAmount(std::string_view text);

#endif // ZARNOCK_CONSENSUS_AMOUNT_MONEYSTR_H
