// Scan objects: an output descriptor given to an RPC command, as its text
// or as {"desc": text, "range": ...}, expanded into the output scripts it
// describes over its range of positions.
#ifndef ZARNOCK_NODE_RPC_SCAN_OBJECT_H
#define ZARNOCK_NODE_RPC_SCAN_OBJECT_H

#include <common/script/descriptor.h>
#include <common/script/signingprovider.h>
#include <consensus/script/script.h>
#include <util/json/univalue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

//! A parsed scan object: one descriptor per multipath alternative, and the
//! positions they are expanded over (0 to 0 when unranged).
struct ScanObject
{
    std::vector<std::unique_ptr<Descriptor>> descs;
    std::pair<int64_t, int64_t> range;
};

/** Parses a scan object, reading its keys into `provider`: a string is the
 *  descriptor text with the range 0 to 1000; an object has "desc" and an
 *  optional "range" (ParseRangeParam). Failures throw -8 or -5. */
ScanObject ParseScanObject(const UniValue& scanobject, FlatSigningProvider& provider);

//! Called with each descriptor's scripts at each position.
using ScanPositionVisitor = std::function<void(const Descriptor&, int64_t, std::vector<CScript>&)>;

/**
 * Expands `object` position by position (ascending), then descriptor by
 * descriptor, handing each descriptor's scripts to `visit`. Keys are read
 * from `keys`; what a position derives besides its scripts is written to
 * `derived`, or dropped with the position when it is null. The
 * interruption point (RPCInterruptionPoint when empty) runs before each
 * position and stops the expansion by throwing. A position that cannot be
 * derived without private keys throws -5.
 */
void ExpandScanObject(const ScanObject& object, const FlatSigningProvider& keys, FlatSigningProvider* derived,
                      const std::function<void()>& interruption_point, const ScanPositionVisitor& visit);

//! Derives the keys and origins of one position that ExpandScanObject has
//! expanded with the keys of `provider`, into `provider`.
void DeriveScanObjectAt(const ScanObject& object, int64_t pos, FlatSigningProvider& provider);

//! The scripts of ExpandScanObjectScripts, keeping nothing else that the
//! positions derive.
std::vector<CScript> ScanObjectScripts(const UniValue& scanobject, const std::function<void()>& interruption_point);

/**
 * The scripts of a scan object, position by position (ascending), then
 * descriptor by descriptor as the parser returned them, then each
 * descriptor's scripts in order. A string is the descriptor text with the
 * range 0 to 1000; an object has "desc" and an optional "range"
 * (ParseRangeParam); an unranged descriptor uses position 0 only. Keys are
 * read from and derived data written to provider; with expand_priv the
 * private keys at each position are added as well. interruption_point runs
 * before each position (it throws to stop the expansion). Failures throw
 * error objects (-8, -5, or what interruption_point throws).
 */
std::vector<CScript> ExpandScanObjectScripts(const UniValue& scanobject, FlatSigningProvider& provider,
                                             bool expand_priv,
                                             const std::function<void()>& interruption_point = {});

/**
 * Refuses, before anything is expanded, scan objects whose positions sum to
 * more than MAX_CALL_POSITIONS (-8, naming the total and the limit). An
 * object counts its range size (1 when its descriptor is unranged) times
 * its multipath alternatives. Each object is parsed, with the errors of
 * ExpandScanObjectScripts; `scanobjects` is an array.
 */
void CheckScanObjectsPositions(const UniValue& scanobjects);

#endif // ZARNOCK_NODE_RPC_SCAN_OBJECT_H
