// The life of a snapshot chainstate after activation: validation once the
// background chainstate reaches the snapshot's base, the handling of an
// invalid snapshot, the directory swap at the next start after a completed
// validation, and recreating or deleting a snapshot chainstate at start-up.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinstats.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/snapshot.h>
#include <node/validation/snapshot_dir.h>
#include <util/base/check.h>
#include <util/base/version.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace {
// Appends to the text of the path instead of joining with a slash, so the result is a sibling:
// "data/chainstate" with "_todelete" gives "data/chainstate_todelete", not a folder inside
// chainstate.
fs::path WithSuffix(const fs::path& path, const char* suffix)
{
    return fs::path{fs::PathToUtf8(path) + suffix};
}

// A look that fails with an error counts as absent, so the callers act on folders they could
// really see.
bool FolderExists(const node::ChainstateFolderPlace& folder)
{
    std::error_code ec;
    return fs::exists(folder.Through(), ec) && !ec;
}

/** Renames one chainstate folder of the data folder to another name there
 *  and forces the data folder's entries to disk, so that a power loss never
 *  shows a later step of the cleanup without this one. */
std::error_code RenameChainstateFolder(const node::ChainstateFolderPlace& from,
                                       const node::ChainstateFolderPlace& to)
{
    std::error_code ec;
    fs::rename(from.Through(), to.Through(), ec);
    // Both names lie in the same data folder, so forcing that one directory to disk covers the
    // entry removed and the entry added. After a failed rename there is nothing to commit.
    if (!ec) CommitDirectory(to.Through().parent_path());
    return ec;
}

/** Removes the retired background chainstate folder; a failure only warns,
 *  the folder is of no use any more. */
void RemoveRetiredChainstate(const fs::path& delete_path)
{
    // The text is taken before the deletion, while the folder is still there to be named.
    const std::string shown{fs::PathToUtf8(node::ChainstateFolderPlace{delete_path}.Shown())};
    if (!DeleteCoinsDBFromDisk(delete_path, /*is_snapshot=*/false)) {
        LogAtWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.",
                     shown);
    } else {
        LogAtInfo("[snapshot] deleted background chainstate directory (%s)", shown);
    }
}
} // namespace

namespace node {
// Decides by which of the three folders exist. With chainstate_todelete present,
// chainstate_snapshot alone means that the second rename is missing, and chainstate alone means
// that just the removal is. It works on the folders directly, so it has to run before a chainstate
// database in them is opened.
util::Result<void> FinishInterruptedSnapshotCleanup(const fs::path& data_dir)
{
    const fs::path validated_path{data_dir / "chainstate"};
    const fs::path delete_path{WithSuffix(validated_path, SNAPSHOT_TODELETE_SUFFIX)};
    const fs::path snapshot_path{WithSuffix(validated_path, SNAPSHOT_DIR_SUFFIX)};
    const ChainstateFolderPlace validated{validated_path};
    const ChainstateFolderPlace retired{delete_path};
    const ChainstateFolderPlace snapshot{snapshot_path};
    // The retired folder exists only from the cleanup after a validation
    // on: without it no cleanup was under way.
    if (!FolderExists(retired)) return {};
    const bool has_validated{FolderExists(validated)};
    const bool has_snapshot{FolderExists(snapshot)};
    if (!has_validated && has_snapshot) {
        // The names are read before the rename, so the messages describe the folders as they were
        // when the step began.
        const std::string from_text{fs::PathToUtf8(snapshot.Shown())};
        const std::string to_text{fs::PathToUtf8(validated.Shown())};
        LogAtInfo(
            "[snapshot] completing the cleanup of the validated snapshot that a stop interrupted: moving "
            "snapshot chainstate (%s) to default chainstate directory (%s)",
            from_text, to_text);
        // On failure the retired folder is kept and the layout is unchanged, so the next start
        // finds the same case and tries again.
        if (const std::error_code ec{RenameChainstateFolder(snapshot, validated)}) {
            LogAtError("[snapshot] Error renaming path (%s) -> (%s): %s\n", from_text, to_text, ec.message());
            return util::Error{tinyformat::FormatBilingual(
                TranslatableFormat{"Rename of '%s' -> '%s' failed (%s). Cannot complete the cleanup of the "
                                   "background chainstate leveldb directory %s."},
                from_text, to_text, ec.message(), fs::PathToUtf8(retired.Shown()))};
        }
    } else if (!has_validated || has_snapshot) {
        // Not a layout the cleanup leaves: nothing is moved or removed.
        LogAtWarning("[snapshot] %s is left in place: %s, a layout no interrupted cleanup of a validated "
                     "snapshot leaves",
                     fs::PathToUtf8(retired.Shown()),
                     has_validated ? "both chainstate folders exist beside it"
                                   : "no other chainstate folder exists beside it");
        // An unexpected layout is not an error: the warning is enough and the start goes on.
        return {};
    }
    // Reached with the chainstate folder in place, either found there or just renamed, so the
    // retired copy is no longer needed.
    RemoveRetiredChainstate(delete_path);
    return {};
}
} // namespace node

// Sets the folder of a rejected snapshot aside under another name, so that a later start does not
// find it as chainstate_snapshot. The contents are kept. Afterwards the object has no coins views,
// so its coins must not be used again.
util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    Assert(m_from_snapshot_blockhash && "m_from_snapshot_blockhash");
    // The database must be closed before its directory moves.
    m_coins_views.reset();
    const fs::path snapshot_datadir{StoragePath()};
    const fs::path invalid_path{WithSuffix(snapshot_datadir, node::SNAPSHOT_INVALID_SUFFIX)};
    // Both names within the held data folder: after a move of its name the
    // paths may lead to another node's folders.
    const node::ChainstateFolderPlace from{snapshot_datadir};
    const node::ChainstateFolderPlace to{invalid_path};
    // Both texts are fixed before the rename, since Shown() asks for the current place at each
    // call.
    const std::string from_text{fs::PathToUtf8(from.Shown())};
    const std::string to_text{fs::PathToUtf8(to.Shown())};
    LogAtInfo("[snapshot] renaming snapshot datadir %s to %s", from_text, to_text);
    std::error_code ec;
    fs::rename(from.Through(), to.Through(), ec);
    if (ec) {
        LogAtError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s", from_text,
                   to_text, ec.message());
        // The folder still has its old name in this case, so the next start would pick the
        // snapshot up again; the text therefore tells the user to move or delete it by hand.
        return util::Error{tinyformat::FormatBilingual(
            TranslatableFormat{
                "Rename of '%s' -> '%s' failed. You should resolve this by manually moving or "
                "deleting the invalid snapshot directory %s, otherwise you will encounter the same "
                "error again on the next startup."},
            from_text, to_text, from_text)};
    }
    return {};
}

// Gives up the snapshot in a fixed order: the message is built, the in-memory state is switched,
// the folder is renamed, and the fatal error is raised last so that it can include a failed
// rename.
void ChainstateManager::InvalidateSnapshot(Chainstate& validated_cs, Chainstate& snapshot_cs)
{
    // The heights are read before any state changes. With the snapshot chain at 900 and the
    // validated chain at 800, the text says that the height goes from 900 to 800 and that syncing
    // resumes from 800.
    bilingual_str message{tinyformat::FormatBilingual(
        TranslatableFormat{"%s failed to validate the -assumeutxo snapshot state. This indicates a hardware "
                           "problem, or a bug in "
                           "the software, or a bad software modification that allowed an invalid snapshot to "
                           "be loaded. As a "
                           "result of this, the node will shut down and stop using any state that was built "
                           "on the snapshot, "
                           "resetting the chain height from %d to %d. On the next restart, the node will "
                           "resume syncing from %d "
                           "without using any snapshot data. Please report this incident to %s, including "
                           "how you obtained the "
                           "snapshot. The invalid snapshot chainstate will be left on disk in case it is "
                           "helpful in diagnosing "
                           "the issue that caused this error."},
        PACKAGE_NAME, snapshot_cs.m_chain.Height(), validated_cs.m_chain.Height(),
        validated_cs.m_chain.Height(), PACKAGE_BUGREPORT)};
    LogAtError("[snapshot] !!! %s\n", message.untranslated);
    LogAtError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");
    // From here on the chainstate that validated from blocks is current again.
    validated_cs.AssignTargetBlock(nullptr);
    // Comes before the candidates are rebuilt, so that the rebuild already works with the snapshot
    // marked invalid and the target cleared.
    snapshot_cs.m_assumeutxo = Assumeutxo::INVALID;
    // Blocks beyond the old target are now candidates of the current
    // chainstate; the block tree must say so until the node has stopped.
    validated_cs.RebuildBlockIndexCandidates();
    // A failed rename does not stop the shutdown. Its reason is added to both the untranslated and
    // the translated text, so the log form and the user's form agree.
    if (auto moved{snapshot_cs.InvalidateCoinsDBOnDisk()}; !moved) {
        const bilingual_str reason{util::ResultErrorMessage(moved)};
        message.untranslated += "\n" + reason.untranslated;
        message.translated += "\n" + reason.translated;
    }
    GetNotifications().fatalErrorRaised(message);
}

// Compares the UTXO set that the background chainstate built from blocks with the hash expected
// for the snapshot's base. It returns NOT_APPLICABLE cheaply until the background chain is at that
// base, so it can be called repeatedly. A missing entry, missing stats or a different hash
// invalidates the snapshot; an interrupt changes neither chainstate's validation state.
SnapshotCompletionResult ChainstateManager::MaybeValidateSnapshot(Chainstate& validated_cs,
                                                                  Chainstate& snapshot_cs)
{
    // The presence of the snapshot's base hash is tested before the comparison with the target:
    // two empty optionals compare equal, and would otherwise pass as a match.
    if (snapshot_cs.m_assumeutxo != Assumeutxo::UNVALIDATED || !snapshot_cs.m_from_snapshot_blockhash ||
        validated_cs.m_assumeutxo != Assumeutxo::VALIDATED || !validated_cs.m_chain.Tip() ||
        validated_cs.m_target_blockhash != snapshot_cs.m_from_snapshot_blockhash ||
        !validated_cs.IsAtTargetBlock()) {
        return SnapshotCompletionResult::NOT_APPLICABLE;
    }
    // The set to be hashed must be the one at exactly the base block; a tip even one block further
    // would give another hash.
    Assert(validated_cs.TargetBlock() == validated_cs.m_chain.Tip() &&
           "validated_cs.TargetBlock() == validated_cs.m_chain.Tip()");
    Assert(validated_cs.m_coins_views && "m_coins_views");
    // The stats below are read from the database, so coins still waiting in the cache have to be
    // written first, or the hash would miss them.
    validated_cs.ForceFlushStateToDisk(/*wipe_cache=*/true);

    // The tip is the target block here, so its height is also the snapshot's base height and finds
    // the matching entry.
    const int height{validated_cs.m_chain.Height()};
    const std::optional<AssumeutxoEntry> entry{GetParams().SnapshotEntryForHeight(height)};
    if (!entry) {
        LogAtWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot",
                     height);
        InvalidateSnapshot(validated_cs, snapshot_cs);
        return SnapshotCompletionResult::NO_ASSUMEUTXO_DATA;
    }

    LogAtInfo(
        "[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a "
        "few minutes");
    const util::SignalInterrupt& interrupt{GetInterrupt()};
    std::optional<kernel::CCoinsStats> stats;
    try {
        // Uses the same hash type as the check made when the snapshot was loaded, and is compared
        // with the same entry value, but over coins that came from validated blocks.
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &validated_cs.CoinsDB(),
                                         m_blockman, [&interrupt] {
                                             if (interrupt.IsSet()) throw kernel::StopHashingException{};
                                         });
    } catch (const kernel::StopHashingException&) {
        // The background chainstate stays at its target; the next start tries again.
        return SnapshotCompletionResult::STATS_ERROR;
    }
    // Unlike an interrupt, missing stats count as a failed validation, although both return
    // STATS_ERROR. A caller cannot tell the two apart from the result alone.
    if (!stats) {
        LogAtWarning("[snapshot] failed to generate stats for validation coins db");
        InvalidateSnapshot(validated_cs, snapshot_cs);
        return SnapshotCompletionResult::STATS_ERROR;
    }
    if (stats->set_hash != entry->hash_serialized) {
        LogAtWarning("[snapshot] hash mismatch: actual=%s, expected=%s", stats->set_hash.HexText(),
                     entry->hash_serialized.HexText());
        InvalidateSnapshot(validated_cs, snapshot_cs);
        return SnapshotCompletionResult::HASH_DIFFERS;
    }
    LogAtInfo("[snapshot] snapshot beginning at %s has been fully validated",
              snapshot_cs.m_from_snapshot_blockhash->HexText());
    // From now on the first test of this function fails for the pair, so a later call returns
    // NOT_APPLICABLE and does not hash the set again.
    snapshot_cs.m_assumeutxo = Assumeutxo::VALIDATED;
    validated_cs.m_target_utxohash = stats->set_hash;
    // Runs after both chainstates have been updated, so the cache shares are worked out from the
    // new state.
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::COMPLETED;
}

// Replaces the background chainstate's folder with the validated snapshot's. False means that
// nothing was done. After true the manager holds no chainstates, so the caller must load them anew
// and must not use the two references it passed in.
bool ChainstateManager::ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& snapshot_cs)
{
    if (snapshot_cs.m_assumeutxo != Assumeutxo::VALIDATED) return false;
    // The paths are copied out first because clearing m_chainstates destroys the chainstates it
    // owns, after which validated_cs and snapshot_cs can no longer be read.
    const fs::path validated_path{validated_cs.StoragePath()};
    const fs::path snapshot_path{snapshot_cs.StoragePath()};
    const fs::path delete_path{WithSuffix(validated_path, node::SNAPSHOT_TODELETE_SUFFIX)};
    // No database may be open while the directories move.
    m_chainstates.clear();
    Assert(this->m_chainstates.size() == 0 && "this->m_chainstates.size() == 0");

    // The renames go within the held data folder: after a move of its
    // name (or a swap during the start) the paths may lead to another
    // node's chainstate folders. A stop between the steps leaves a layout
    // that the next start completes (FinishInterruptedSnapshotCleanup).
    const auto rename_or_throw = [this](const fs::path& from_path, const fs::path& to_path) {
        // The places are looked up anew for each rename, so the second one does not rely on what
        // the first one found.
        const node::ChainstateFolderPlace from{from_path};
        const node::ChainstateFolderPlace to{to_path};
        const std::error_code ec{RenameChainstateFolder(from, to)};
        if (!ec) return;
        const std::string from_text{fs::PathToUtf8(from.Shown())};
        const std::string to_text{fs::PathToUtf8(to.Shown())};
        LogAtError("[snapshot] Error renaming path (%s) -> (%s): %s\n", from_text, to_text, ec.message());
        GetNotifications().fatalErrorRaised(tinyformat::FormatBilingual(
            TranslatableFormat{"Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate "
                               "leveldb directory."},
            from_text, to_text));
        // Returning false would read as "nothing to clean up", yet the chainstates are already
        // gone, so a failed rename leaves by an exception after the user has been told.
        throw fs::filesystem_error{"rename", from.Shown(), to.Shown(), ec};
    };
    const auto shown = [](const fs::path& path) {
        return fs::PathToUtf8(node::ChainstateFolderPlace{path}.Shown());
    };
    LogAtInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)",
              shown(validated_path));
    // The old folder has to give up its name before the snapshot can take it. It is renamed, not
    // deleted, so the old data is still on disk if the second rename fails.
    rename_or_throw(validated_path, delete_path);
    LogAtInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)",
              shown(snapshot_path), shown(validated_path));
    rename_or_throw(snapshot_path, validated_path);
    // By now the snapshot stands under the normal name, so a failed deletion costs disk space and
    // a warning but does not change the result.
    RemoveRetiredChainstate(delete_path);
    return true;
}

// Brings back a snapshot chainstate left by an earlier run. Null means that there is no snapshot
// folder or no base hash could be read from it, and the node goes on with the chainstate it has.
Chainstate* ChainstateManager::LoadAssumeutxoChainstate()
{
    // The current chainstate must still be the one without a snapshot base; a second call after a
    // successful load would stop here.
    Assert(!CurrentChainstate().m_from_snapshot_blockhash &&
           "!CurrentChainstate().m_from_snapshot_blockhash");
    const std::optional<fs::path> dir{node::SnapshotChainstateDir(m_options.datadir)};
    if (!dir) return nullptr;
    const std::optional<uint256> base{node::ReadSnapshotBaseBlockhash(*dir)};
    if (!base) return nullptr;
    LogAtInfo("[snapshot] detected active snapshot chainstate (%s) - loading",
              fs::PathToUtf8(node::ChainstateFolderPlace{*dir}.Shown()));
    auto snapshot{std::make_unique<Chainstate>(nullptr, m_blockman, *this, *base)};
    LogAtInfo("[snapshot] switching active chainstate to %s", snapshot->DebugText());
    // Ownership moves to the manager, so the returned pointer is for use, not for deletion.
    return &AttachSnapshotChainstate(std::move(snapshot));
}

// Deletes the files first and the object second. When the files cannot be removed it returns false
// with the chainstate still in the list; after true the object is destroyed and the caller's
// reference is dead.
bool ChainstateManager::DeleteChainstate(Chainstate& chainstate)
{
    // The caller must have closed the coins database already, because its directory is about to be
    // deleted.
    Assert(!chainstate.m_coins_views && "!chainstate.m_coins_views");
    const fs::path path{chainstate.StoragePath()};
    if (!DeleteCoinsDBFromDisk(path, chainstate.m_from_snapshot_blockhash.has_value())) {
        LogAtError("Deletion of %s failed. Please remove it manually to continue reindexing.",
                   fs::PathToUtf8(node::ChainstateFolderPlace{path}.Shown()));
        return false;
    }
    const auto it{
        std::ranges::find_if(m_chainstates, [&](const auto& cs) { return cs.get() == &chainstate; })};
    Assert(it != m_chainstates.end() && "RemoveChainstate(chainstate)");
    // Moved out before the erase so that the object lives until the function returns: its mempool
    // pointer is still needed below.
    std::unique_ptr<Chainstate> prev_chainstate{std::move(*it)};
    m_chainstates.erase(it);
    // Asked for after the erase, so the answer cannot be the chainstate being removed.
    Chainstate& curr_chainstate{CurrentChainstate()};
    if (prev_chainstate->m_mempool) {
        {
            // The mempool has to be empty, since its transactions would have been checked against
            // the coins that were just deleted. The lock is held for this look alone.
            LockGuard mempool_lock{prev_chainstate->m_mempool->m_mutex};
            Assert(prev_chainstate->m_mempool->size() == 0 &&
                   "!prev_chainstate->m_mempool || prev_chainstate->m_mempool->size() == 0");
        }
        // The remaining chainstate must not have a mempool of its own, because the assignment
        // below would replace that pointer without a trace.
        Assert(!curr_chainstate.m_mempool && "!curr_chainstate.m_mempool");
        curr_chainstate.m_mempool = prev_chainstate->m_mempool;
    }
    return true;
}
