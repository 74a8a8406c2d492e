// The consistency scan of the recycle height index: compares the coin
// records and the index entries of the coins database at one flushed block,
// through a snapshot of the store, while the node keeps running.
#ifndef ZARNOCK_NODE_COINS_RECYCLE_SCAN_H
#define ZARNOCK_NODE_COINS_RECYCLE_SCAN_H

#include <node/kvstore/dbwrapper.h>

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <util/threads/sync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct RecycleIndexIssue
{
    //! "missing", "orphaned", "height_mismatch", "unexpected",
    //! "malformed_coin" or "malformed_index_entry".
    std::string kind;
    std::optional<COutPoint> outpoint;
    std::optional<int> index_height;
    std::optional<int> coin_height;
};

struct RecycleIndexCheckResult
{
    //! The most issues kept; the counters go on counting.
    static constexpr size_t MAX_ISSUES{20};

    bool complete{false};
    uint64_t coins_scanned{0};
    uint64_t indexed_coins{0};
    uint64_t index_entries{0};
    uint64_t missing{0};
    uint64_t orphaned{0};
    uint64_t height_mismatches{0};
    uint64_t unexpected{0};
    uint64_t malformed_coins{0};
    uint64_t malformed_index_entries{0};
    std::vector<RecycleIndexIssue> issues;

    //! Complete, and no problem counted.
    bool IsClean() const;
    void AddIssue(std::string kind, std::optional<COutPoint> outpoint, std::optional<int> index_height,
                  std::optional<int> coin_height);
};

/**
 * Shared by a scan and, weakly, its database. The scan's hold on the store
 * (an owner and a snapshot) lives here, so that the database can take it
 * back without waiting for whoever holds the scan handle: a stop waits only
 * while the scan is inside a store read, which takes no lock of the node.
 */
struct RecycleIndexScanControl
{
    std::atomic<bool> interrupt_requested{false};
    Mutex finished_mutex;
    std::condition_variable finished_cv;
    //! The scan handle has been destroyed.
    bool finished GUARDED_BY(finished_mutex){false};
    //! The scan is reading the store.
    bool reading GUARDED_BY(finished_mutex){false};
    //! The scan's hold on the store; released by the handle's destruction
    //! or by a stop, whichever comes first.
    std::shared_ptr<CDBWrapper> store GUARDED_BY(finished_mutex);
    std::unique_ptr<CDBSnapshot> snapshot GUARDED_BY(finished_mutex);

    //! Releases the snapshot, then the store.
    void ReleaseStore() EXCLUSIVE_LOCKS_REQUIRED(finished_mutex);
};

/** A running scan. Made by CCoinsViewDB::StartRecycleIndexScan; any thread
 *  may run Check; destroying it ends the scan. */
class RecycleIndexScan
{
public:
    RecycleIndexScan(std::shared_ptr<CDBWrapper> store, std::shared_ptr<RecycleIndexScanControl> control);
    ~RecycleIndexScan();
    RecycleIndexScan(const RecycleIndexScan&) = delete;
    RecycleIndexScan& operator=(const RecycleIndexScan&) = delete;

    //! The best block at the snapshot. Throws std::runtime_error "Unreadable
    //! chainstate best block" when it is missing or undecodable, or when the
    //! scan was stopped.
    uint256 ReadBestBlock() const;

    using Progress = std::function<bool(const std::string& stage, const RecycleIndexCheckResult& result)>;
    //! Both passes; progress is called every 256 records of each pass and at
    //! the end ("coins", "index", "complete"); false stops the scan.
    RecycleIndexCheckResult Check(const Progress& progress) const;

    //! Whether the store at the snapshot is ready and fully flushed.
    bool IsReadyAndFlushed() const;

private:
    class ReadLease;
    const std::shared_ptr<RecycleIndexScanControl> m_control;
};

#endif // ZARNOCK_NODE_COINS_RECYCLE_SCAN_H
