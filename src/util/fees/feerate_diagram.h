// Comparison of feerate diagrams.
//
// A diagram is the curve of accumulated fee over accumulated size of a list of
// chunks. Replacement policy compares the mempool's diagram with a replacement
// against the one without it and accepts only a strict improvement.
#ifndef ZARNOCK_UTIL_FEES_FEERATE_DIAGRAM_H
#define ZARNOCK_UTIL_FEES_FEERATE_DIAGRAM_H

#include <util/fees/feefrac.h>

#include <compare>
#include <span>

/// Compare two diagrams, each given by its chunks (increments with positive
/// sizes); the points are the prefix sums from (0, 0), and a diagram continues
/// flat to the right once its chunks run out. The result is greater when the
/// first diagram lies above the second somewhere and nowhere below it, less in
/// the opposite case, equivalent when neither lies above the other, and
/// unordered when each lies above the other somewhere.
///
/// Exact for any field values and fewer than 2^31 chunks a diagram: points are
/// summed in wider integers than `FeeFrac` holds and feerates are compared by
/// 128-bit cross products. Reads the spans only; keeps nothing.
std::partial_ordering CompareFeerateDiagrams(std::span<const FeeFrac> dia0, std::span<const FeeFrac> dia1);

#endif // ZARNOCK_UTIL_FEES_FEERATE_DIAGRAM_H
