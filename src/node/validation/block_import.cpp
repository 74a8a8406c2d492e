#include <node/validation/block_import.h>

#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/signalinterrupt.h>

#include <cerrno>
#include <map>
#include <stdexcept>

namespace node {
namespace {

/** Sets the importing flag for the guard's lifetime. */
class ImportingGuard
{
public:
    explicit ImportingGuard(std::atomic<bool>& flag) : m_flag{flag}
    {
        Assert(!m_flag.exchange(true) && "m_importing == false");
    }
    ~ImportingGuard() { Assert(m_flag.exchange(false) && "m_importing == true"); }
    ImportingGuard(const ImportingGuard&) = delete;
    ImportingGuard& operator=(const ImportingGuard&) = delete;

private:
    std::atomic<bool>& m_flag;
};

void CloseLogged(AutoFile& file)
{
    if (file.Close() != 0) LogAtError("Failed to close file: %s", SystemErrorText(errno));
}

/** Feeds every consecutive block file through the import; true when the
 *  index was rebuilt from all of them and written with the flag erased. */
bool Reindex(ChainstateManager& chainman)
{
    BlockManager& blockman{chainman.m_blockman};
    int total{0};
    while (blockman.BlockFileExists(FlatFilePos{total, 0})) {
        ++total;
    }
    std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
    for (int n{0}; n < total; ++n) {
        AutoFile file{blockman.OpenBlockFile(FlatFilePos{n, 0}, /*read_only=*/true)};
        if (file.IsNull()) {
            // A file that exists but cannot be read leaves the index
            // incomplete: the flag stays so that the next start retries.
            // What is at the number, when it is no block file, is named
            // with the way out.
            const std::string cause{blockman.UnreadableBlockFileCause(FlatFilePos{n, 0})};
            chainman.GetNotifications().fatalErrorRaised(BilingualFromText(tinyformat::FormatToString(
                "Failed to open block file %s for reindexing%s",
                fs::PathToUtf8(blockman.BlockFilePathFor({n, 0})), cause.empty() ? "" : ": " + cause)));
            return false;
        }
        LogAtInfo("Reindexing block file blk%05u.dat (%d%% complete)...", n, n * 100 / total);
        FlatFilePos pos{n, 0};
        chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
        if (chainman.GetInterrupt().IsSet()) {
            LogAtInfo("Interrupt requested. Exit reindexing.");
            return false;
        }
        CloseLogged(file);
    }
    try {
        MainLock lock{cs_main};
        blockman.WriteBlockIndexDB(/*finish_reindex=*/true);
        blockman.m_files_indexed = true;
        // Files past a gap in the numbering were not read: the rebuilt index
        // does not reach them, and new blocks would be written over them.
        if (!blockman.SetAsideUnrecordedFiles(/*after_reindex=*/true)) {
            chainman.GetNotifications().fatalErrorRaised(BilingualFromText(blockman.m_load_failure));
            return false;
        }
    } catch (const std::runtime_error& e) {
        // The batch did not reach the database: the flag is still stored,
        // so the next start reindexes again. The node stops as for any
        // failed index write instead of ending on an escaped exception.
        chainman.GetNotifications().fatalErrorRaised(
            tinyformat::FormatBilingual(TranslatableFormat{"System error while flushing: %s"}, e.what()));
        return false;
    }
    LogAtInfo("Reindexing finished");
    (void)chainman.LoadGenesisBlock();
    return true;
}

} // namespace

void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths)
{
    ImportingGuard guard{chainman.m_blockman.m_importing};
    if (!chainman.m_blockman.m_files_indexed && !Reindex(chainman)) return;

    // Imported blocks are stored on top of a connected genesis block: on a
    // fresh directory the chain has no tip yet, and an index with entries
    // but no chain would break the block tree's invariants.
    if (!import_paths.empty() && chainman.ActiveTip() == nullptr) {
        if (auto result{chainman.ActivateEveryChainstate()}; !result) {
            chainman.GetNotifications().fatalErrorRaised(util::ResultErrorMessage(result));
            return;
        }
    }

    for (const fs::path& path : import_paths) {
        AutoFile file{fs::OpenFile(path, "rb")};
        if (file.IsNull()) {
            LogAtWarning("Could not open blocks file %s", fs::PathToUtf8(path));
            continue;
        }
        LogAtInfo("Importing blocks file %s...", fs::PathToUtf8(path));
        chainman.LoadExternalBlockFile(file);
        if (chainman.GetInterrupt().IsSet()) {
            LogAtInfo("Interrupt requested. Exit block importing.");
            return;
        }
        CloseLogged(file);
    }

    if (auto result{chainman.ActivateEveryChainstate()}; !result) {
        chainman.GetNotifications().fatalErrorRaised(util::ResultErrorMessage(result));
    }
}

} // namespace node
