// Scan objects: an output descriptor given to an RPC command, as its text
// or as {"desc": text, "range": ...}, expanded into the output scripts it
// describes over its range of positions.
#ifndef ZARNOCK_NODE_RPC_SCAN_OBJECT_H
#define ZARNOCK_NODE_RPC_SCAN_OBJECT_H

#include <common/script/signingprovider.h>
#include <consensus/script/script.h>
#include <util/json/univalue.h>

#include <functional>
#include <vector>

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

#endif // ZARNOCK_NODE_RPC_SCAN_OBJECT_H
