// The UTXO set scan of scantxoutset: the process-wide scan slot with its
// progress and abort flag, and the walk that matches every coin record of a
// coins database cursor against a set of output scripts.
#ifndef ZARNOCK_NODE_RPC_UTXO_SCAN_H
#define ZARNOCK_NODE_RPC_UTXO_SCAN_H

#include <common/script/signingprovider.h>
#include <consensus/chain/coins.h>
#include <node/rpc/scan_object.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class UniValue;

class CCoinsViewCursor;

//! A scan slot is held; changed only through CoinsViewScanReserver.
extern std::atomic<bool> g_utxo_scan_running;
//! A request to stop the running scan at its next check.
extern std::atomic<bool> g_utxo_scan_abort;
//! Percent progress of the running scan; 0 while no slot is held.
extern std::atomic<int> g_scan_progress;

/** Holds the one UTXO set scan slot of the process from a successful
 *  reserve() until its destruction. */
class CoinsViewScanReserver
{
public:
    CoinsViewScanReserver() = default;
    ~CoinsViewScanReserver();
    CoinsViewScanReserver(const CoinsViewScanReserver&) = delete;
    CoinsViewScanReserver& operator=(const CoinsViewScanReserver&) = delete;

    //! False when another scan holds the slot (nothing is held then).
    bool reserve();

private:
    bool m_could_reserve{false};
};

//! Where a script looked for was first produced: the index of its scan
//! object and the position in that object's range.
struct ScanOrigin
{
    size_t object;
    int64_t position;
    bool operator==(const ScanOrigin&) const = default;
};

//! The scripts looked for, each with its origin (its descriptor is inferred
//! with that object's keys and what its position derives).
using ScanNeedles = std::map<CScript, ScanOrigin>;

//! The most scripts that the scan objects of one request may expand to.
inline constexpr size_t MAX_SCAN_SCRIPTS{10'000'000};

struct ExpandedScanObjects
{
    ScanNeedles needles;
    //! The parsed scan objects, in the order given.
    std::vector<ScanObject> objects;
    //! One per scan object, holding the keys its text revealed; what a
    //! position derives is not kept (DeriveScanObjectAt adds it back).
    std::vector<FlatSigningProvider> providers;
    //! `abort` was set during the expansion, which stopped there.
    bool aborted{false};
};

/**
 * Expands every scan object (ExpandScanObject, public keys only, keeping
 * nothing a position derives but its scripts) into the needles. Before each position `interruption_point` runs (it may
 * throw) and a set `abort` ends the expansion with `aborted` set. More than
 * `max_scripts` scripts in total throw -8.
 */
ExpandedScanObjects ExpandScanObjectsForScan(const UniValue& scanobjects, size_t max_scripts,
                                             const std::function<void()>& interruption_point,
                                             const std::atomic<bool>& abort);

/**
 * Walks `cursor` to its end, counting in `count` every spendable coin and
 * copying into `coins` those whose script is a needle. Every 256 records it
 * stores the position in the key space into `progress`; every 8192 it runs
 * `interruption_point` (which may throw) and stops when `abort` is set.
 * True when the cursor was walked to its end (progress is then 100); false
 * after an abort or an unreadable record.
 */
bool MatchUnspentScripts(CCoinsViewCursor& cursor, const ScanNeedles& needles,
                         const std::function<void()>& interruption_point, int64_t& count,
                         std::atomic<int>& progress, const std::atomic<bool>& abort,
                         std::map<COutPoint, Coin>& coins);

//! The progress of a walk standing on `txid`: where its first two bytes in
//! storage order lie in the key space, in percent (0 to 100).
int ScanProgressAt(const Txid& txid);

#endif // ZARNOCK_NODE_RPC_UTXO_SCAN_H
