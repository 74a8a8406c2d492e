// The recycle height index checked against the coins: the current
// chainstate is flushed to its tip under cs_main, a consistent snapshot of
// its database is taken, and the long walk runs on that snapshot without the
// lock while blocks go on being connected. An inconsistency stops
// validation and mining for good and marks the data directory for a
// rebuild; a check that could not run to its end marks nothing.
#include <node/validation/recycle_check.h>

#include <consensus/serialize/streams.h>
#include <node/coins/recycle_scan.h>
#include <node/coins/txdb.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/held_store.h>
#include <node/validation/chainstate.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/signalinterrupt.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

ChainstateManager::RecycleCheckResult ChainstateManager::CheckRecycleIndexAutomatically()
{
    if (!GetConsensus().recycling_enabled || m_options.recycle_mode != RecycleMode::INDEX) {
        return RecycleCheckResult::OK;
    }
    const auto start{std::chrono::steady_clock::now()};
    const util::SignalInterrupt& interrupt{GetInterrupt()};
    try {
        std::unique_ptr<RecycleIndexScan> scan;
        {
            MainLock lock{cs_main};
            Chainstate& chainstate{CurrentChainstate()};
            const CBlockIndex* tip{chainstate.m_chain.Tip()};
            if (!tip) return RecycleCheckResult::OK;
            // A flush that did not reach the tip (a full disk, a write error)
            // says nothing about the index: try again later rather than
            // condemn the chainstate to a rebuild.
            BlockValidationState state;
            if (!chainstate.FlushStateToDisk(state, FlushStateMode::FORCE_SYNC) ||
                chainstate.CoinsDB().GetBestBlock() != tip->GetBlockHash()) {
                LogAtWarning(
                    "Automatic recycle index check: the chainstate could not be flushed to its tip (%s)",
                    state.IsValid() ? "coins database behind the tip" : state.Describe());
                return RecycleCheckResult::POSTPONED;
            }
            scan = chainstate.CoinsDB().StartRecycleIndexScan();
            if (!scan) return RecycleCheckResult::POSTPONED;
            if (scan->ReadBestBlock() != tip->GetBlockHash()) {
                throw std::runtime_error("Flushed recycle check snapshot does not match the active tip");
            }
        }
        const RecycleIndexCheckResult report{scan->Check(
            [&interrupt](const std::string&, const RecycleIndexCheckResult&) { return !interrupt.IsSet(); })};
        scan.reset();
        const std::chrono::duration<double> elapsed{std::chrono::steady_clock::now() - start};
        LogAtInfo("Automatic recycle index check: %.3f seconds, %u coins, %u entries", elapsed.count(),
                  report.coins_scanned, report.index_entries);
        if (report.complete) {
            if (report.IsClean()) return RecycleCheckResult::OK;
            HandleRecycleIndexFailure();
            return RecycleCheckResult::FAILED;
        }
        return interrupt.IsSet() ? RecycleCheckResult::INTERRUPTED : RecycleCheckResult::POSTPONED;
    } catch (const std::exception& e) {
        LogAtError("Automatic recycle index check failed: %s\n", e.what());
        HandleRecycleIndexFailure();
        return RecycleCheckResult::FAILED;
    }
}

void ChainstateManager::HandleRecycleIndexFailure()
{
    MainLock lock{cs_main};
    m_recycle_corrupted.exchange(true);
    if (!m_options.datadir.empty()) {
        // In the data directory this process locked, wherever it lies now:
        // another node's folder put under its name is not marked.
        const HeldFolderPlace place{m_options.datadir};
        AutoFile marker{fs::OpenFile(place.File(node::RECYCLE_CORRUPT_MARKER_FILE), "wb")};
        if (marker.IsNull()) {
            LogAtError("Cannot create recycle corruption marker\n");
        } else {
            if (!marker.FlushToDisk()) LogAtError("Cannot commit recycle corruption marker\n");
            marker.Close();
            CommitDirectory(place.Through());
        }
    }
    GetNotifications().fatalErrorRaised(BilingualFromText(
        "Recycle index inconsistency detected. Validation and mining stopped. Restart to rebuild the block "
        "index "
        "and chainstate automatically from blocks; a pruned node requires a fresh synchronization."));
}
