#include <node/index/base.h>

#include <common/options/args.h>
#include <compat/held_folder.h>
#include <consensus/primitives/block.h>
#include <node/blockstorage/blockfile_info.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/blockstorage/undo_data.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/abort.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/kvstore/held_store.h>
#include <node/kvstore/own_files_env.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>
#include <util/threads/thread.h>
#include <util/time/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

//! Progress lines and periodic commits of the catch-up: one per 30 seconds.
constexpr auto SYNC_LOG_INTERVAL{std::chrono::nanoseconds{29999999999}};
constexpr auto SYNC_LOCATOR_WRITE_INTERVAL{std::chrono::nanoseconds{29999999999}};

/** The chainstate to index: the current one when it is fully validated,
 *  else the historical one still validating towards its target, which must
 *  be validated itself. Caller holds cs_main. */
Chainstate& IndexingChainstate(ChainstateManager& chainman)
{
    Chainstate& current{chainman.CurrentChainstate()};
    if (current.CurrentRole().validated) return current;
    Chainstate* historical{Assert(chainman.HistoricalChainstate())};
    Assert(historical->CurrentRole().validated);
    return *historical;
}

/** The next block the index must hold after `pindex` on `chain`; null when
 *  the index has reached the tip. For a block off the chain, the block
 *  after the fork point. Caller holds cs_main. */
const CBlockIndex* NextBlockToIndex(const CBlockIndex* pindex, const CChain& chain)
{
    if (pindex == nullptr) return chain.Genesis();
    if (chain.Contains(pindex)) return chain.Next(pindex);
    const CBlockIndex* fork{Assert(chain.FindIntersection(pindex))};
    return chain.Next(fork);
}

} // namespace

/** The listener the validation signals hold for an index. The signals keep
 *  it alive while a delivery to it is under way, also after its removal;
 *  the index itself is owned elsewhere and may be destroyed once it has
 *  stopped. Every delivery runs under the mutex, so `Detach` waits for one
 *  in progress, and after it nothing reaches the index any more. */
class BaseIndex::Subscription final : public CValidationInterface
{
public:
    explicit Subscription(BaseIndex& index) : m_index{&index} {}

    void Detach()
    {
        LockGuard lock{m_mutex};
        m_index = nullptr;
    }

protected:
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex) override
    {
        LockGuard lock{m_mutex};
        if (m_index != nullptr) m_index->BlockConnected(role, block, pindex);
    }

    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        LockGuard lock{m_mutex};
        if (m_index != nullptr) m_index->ChainStateFlushed(role, locator);
    }

private:
    Mutex m_mutex;
    BaseIndex* m_index GUARDED_BY(m_mutex);
};

namespace {

/** Where the index folder `folder` lies now: the folder of that name below
 *  the locked data folder as held (the one the index's store works in),
 *  wherever the data folder was moved; `folder` itself when it lies in no
 *  locked folder or its place cannot be told. Another node's folder may be
 *  under the old name by now. */
fs::path CurrentIndexFolder(const fs::path& folder)
{
    // Also for an index folder not made yet: its place in the held folder.
    std::optional<HeldStorePlace> place{HeldStorePlace::Find(folder.parent_path(), folder)};
    if (!place) return folder;
    place->Hold();
    return place->CurrentPath();
}

} // namespace

std::string IndexRebuildWaysOut(const fs::path& folder)
{
    std::string text{"Restart with -reindex to rebuild it"};
    if (!folder.empty()) {
        text +=
            tinyformat::FormatToString(", or remove the folder %s and restart to rebuild this index alone",
                                       fs::PathToUtf8(CurrentIndexFolder(folder)));
    }
    return text + ".";
}

namespace {
//! The starts of details that give their own way out (see DamagedDatabaseDetail).
constexpr std::string_view FOREIGN_FILE_DETAIL{"its folder holds a file the node did not make: "};
constexpr std::string_view FOLDER_LEFT_DETAIL{"its folder is no longer where the node keeps it: "};
constexpr std::string_view DISK_ERROR_DETAIL{"the disk reported an error in its database ("};
//! How the store's text of a failed read, write or sync of a file begins:
//! it names the file and the system's cause.
constexpr std::string_view DISK_ERROR_TEXT{"Fatal LevelDB error: IO error: "};

//! Whether the store's failure `text` is the disk's: a file it could not
//! read, write or sync (its cause the system's, for a failing or full
//! disk), not a refusal of the node's own that shares the kind.
bool IsDiskError(std::string_view text)
{
    if (!text.starts_with(DISK_ERROR_TEXT)) return false;
    return text.ends_with(std::string{": "} + std::strerror(EIO)) ||
           text.ends_with(std::string{": "} + std::strerror(ENOSPC));
}
} // namespace

std::string DamagedIndexText(const std::string& index_name, const std::string& failure,
                             const fs::path& folder, const std::string& detail)
{
    if (detail.starts_with(FOREIGN_FILE_DETAIL) || detail.starts_with(FOLDER_LEFT_DETAIL) ||
        detail.starts_with(DISK_ERROR_DETAIL))
        return tinyformat::FormatToString("The %s %s: %s", index_name, failure, detail);
    return tinyformat::FormatToString("The %s %s: %s. %s", index_name, failure, detail,
                                      IndexRebuildWaysOut(folder));
}

std::string DamagedDatabaseDetail(const dbwrapper_error& error)
{
    // A file put in the index's folder is not damage of the database: the
    // store's text names it and what to do with it (a rebuild, or removing
    // the folder, would not keep what the user put there).
    if (IsOwnFilesRefusal(error.what()))
        return tinyformat::FormatToString("%s%s", FOREIGN_FILE_DETAIL, error.what());
    // Moved away while the node ran: moved back, it holds the index as it was.
    if (IsStoreFolderLeftText(error.what()))
        return tinyformat::FormatToString("%s%s", FOLDER_LEFT_DETAIL, error.what());
    // A file the disk failed to read, write or sync is no damage of the
    // database: a rebuild, or removing the folder, would throw away an
    // index that a start on a sound disk finds as it recorded it.
    if (IsDiskError(error.what())) {
        return tinyformat::FormatToString("%s%s). Start the node again once the disk is sound (and has "
                                          "room): the index goes on from what it "
                                          "recorded.",
                                          DISK_ERROR_DETAIL, error.what());
    }
    return tinyformat::FormatToString("its database is damaged (%s)", error.what());
}

bilingual_str DamagedIndexError(const std::string& index_name, const fs::path& folder,
                                const std::string& detail)
{
    return BilingualFromText(DamagedIndexText(index_name, "cannot be started", folder, detail));
}

bilingual_str UnknownBestBlockError(const std::string& index_name, const fs::path& folder,
                                    bool block_index_rebuilding)
{
    // A block index whose rebuild has not read the blocks yet lacks every
    // index's best block, however sound the indexes are: removing them one
    // by one would only lead to the next one's refusal.
    if (block_index_rebuilding) {
        return BilingualFromText(tinyformat::FormatToString(
            "best block of %s not found. Please rebuild the index. This node's block index is being rebuilt "
            "from the block files (a -reindex that stopped before it finished, which this start goes on "
            "with), "
            "and does "
            "not hold that block yet, nor the best block of any other index: the index itself may be sound. "
            "Restart with -reindex to rebuild the block index and every index from the block files.",
            index_name));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "best block of %s not found. Please rebuild the index. %s", index_name, IndexRebuildWaysOut(folder)));
}

namespace {

/** Where the database's directory `path` belongs, for a look at what
 *  stands there: below a locked folder the entry in its folder as found
 *  there (never through a link, never by the path, which may lead to
 *  another node's folder by now), with that folder kept open for the look;
 *  no entry when that folder is not there, so that nothing stands in the
 *  database's place. */
struct PlaceOfDB
{
    explicit PlaceOfDB(const fs::path& path)
    {
        const fs::path parent{path.parent_path()};
        if (!util::NearestLockedFolder(parent)) {
            entry = path;
            return;
        }
        folder = HeldStorePlace::Find(parent.parent_path(), parent);
        if (!folder) {
            // The folder above is the locked folder itself, held as it is.
            const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(parent)};
            if (const std::optional<std::string> through{held ? held->PathThroughDescriptor()
                                                              : std::nullopt}) {
                entry = fs::path{*through} / path.filename();
            }
        } else if (folder->Reach(/*create=*/false) == HeldStorePlace::Reached::Held) {
            entry = fs::path{folder->Through()} / path.filename();
        }
    }

    //! Whether a plain file (not a directory or a link) stands there.
    bool HoldsPlainFile() const
    {
        std::error_code ec;
        return entry && fs::is_regular_file(fs::symlink_status(*entry, ec));
    }

    //! Keeps the held folder's descriptor, which `entry` goes by, open.
    std::optional<HeldStorePlace> folder;
    std::optional<fs::path> entry;
};

//! Whether a plain file (not a directory or a link) stands where the
//! database's directory belongs.
bool IsPlainFileInPlaceOfDB(const fs::path& path) { return PlaceOfDB{path}.HoldsPlainFile(); }

/** A rebuild wipes the database's directory; a plain file that stands where
 *  the directory belongs is removed too, else the database could not be
 *  created there. Only that exact path, never a directory or a link. */
void RemovePlainFileInPlaceOfDB(const fs::path& path)
{
    std::error_code ec;
    const PlaceOfDB place{path};
    if (!place.HoldsPlainFile()) return;
    LogAtInfo("Removing the file %s that stands in place of the index database", fs::PathToUtf8(path));
    if (!fs::remove(*place.entry, ec)) {
        LogAtWarning("Cannot remove %s: %s", fs::PathToUtf8(path), ec.message());
    }
}

} // namespace

fs::path IndexesDirectory(const ArgsManager& args) { return args.GetNetworkDataDir() / "indexes"; }

fs::path IndexesDirectory() { return IndexesDirectory(gArgs); }

BaseIndex::DB::DB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, bool f_obfuscate,
                  bool f_bloom)
    : CDBWrapper{[&] {
          if (!f_memory && f_wipe) RemovePlainFileInPlaceOfDB(path);
          // Without the rebuild, such a file is what the rebuild mends: the
          // index is refused as damaged, with the rebuild as the way out,
          // rather than as a folder the system would not create.
          if (!f_memory && !f_wipe && IsPlainFileInPlaceOfDB(path)) {
              throw dbwrapper_error{tinyformat::FormatToString(
                  "a file stands in place of the database folder %s; a rebuild removes that file",
                  fs::PathToUtf8(path))};
          }
          DBParams params{.path = path,
                          .cache_size = n_cache_size,
                          .memory_only = f_memory,
                          .wipe_existing = f_wipe,
                          .obfuscate = f_obfuscate,
                          .bloom_filter = f_bloom,
                          .max_file_size = 33554432,
                          .locked_folder = gArgs.GetNetworkDataDir()};
          node::ReadDbOptionsFromArgs(gArgs, params.options);
          return params;
      }()}
{}

CBlockLocator BaseIndex::DB::ReadLocator() const
{
    StoredLocator stored;
    if (!ReadOrThrow(DB_BEST_BLOCK, stored)) return {};
    return CBlockLocator{std::move(stored.hashes)};
}

void BaseIndex::DB::WriteLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(DB_BEST_BLOCK, StoredLocator{.hashes = locator.vHave});
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name, std::string thread_name)
    : m_name{std::move(name)}, m_chain_interface{std::move(chain)}, m_thread_name{std::move(thread_name)}
{}

BaseIndex::~BaseIndex()
{
    Interrupt();
    Stop();
}

ValidationSignals* BaseIndex::Signals() const
{
    node::NodeContext* context{m_chain_interface->getNodeContext()};
    return context ? context->validation_signals.get() : nullptr;
}

bool BaseIndex::Initialize()
{
    // First: a lookup that meets any of the changes below sees the count
    // raised and does not take what it found missing for damage.
    m_setups.fetch_add(1);
    m_interrupt.clear();
    // An index set up again (moved to another chainstate) ignores the
    // notifications that reach it once registered until it knows its best
    // block on the new chainstate; they would race with CustomInit.
    m_synced = false;
    node::NodeContext& context{*Assert(m_chain_interface->getNodeContext())};
    {
        MainLock lock{cs_main};
        m_chainstate = &IndexingChainstate(*Assert(context.chainman));
    }
    // Registered before m_synced can become true, so that no block is missed
    // between the end of the catch-up and the first notification.
    if (ValidationSignals* signals{Signals()}; signals && !m_subscription) {
        m_subscription = std::make_shared<Subscription>(*this);
        signals->AddSharedValidationInterface(m_subscription);
    }

    try {
        if (InitializeFromDB()) return true;
    } catch (const dbwrapper_error& e) {
        LogAtError("%s: %s", m_name, e.what());
        m_chain_interface->showInitError(DamagedIndexError(m_name, GetFolder(), DamagedDatabaseDetail(e)));
    }
    return false;
}

bool BaseIndex::InitializeFromDB()
{
    const CBlockLocator locator{GetIndexDB().ReadLocator()};

    MainLock lock{cs_main};
    if (locator.IsNull()) {
        m_committed_height.store(0);
        UpdateBestBlock(nullptr);
    } else {
        const CBlockIndex* best{m_chainstate->m_blockman.LookupBlockIndex(locator.vHave.front())};
        if (best == nullptr) {
            m_chain_interface->showInitError(
                UnknownBestBlockError(m_name, GetFolder(), !m_chainstate->m_blockman.m_files_indexed));
            return false;
        }
        // The block need not be on the active chain: the sync thread rewinds.
        m_committed_height.store(best->nHeight);
        UpdateBestBlock(best);
        // Off the active chain, the index reads the active blocks above the
        // fork point next: a prune before the sync thread has rewound must
        // keep them too, though they lie below the best block's height.
        if (!m_chainstate->m_chain.Contains(best)) {
            const CBlockIndex* fork{m_chainstate->m_chain.FindIntersection(best)};
            UpdatePruneLock(fork ? fork->nHeight : 0);
        }
    }

    const CBlockIndex* best{m_best_block.load()};
    std::optional<interfaces::BlockRef> best_ref;
    if (best != nullptr) best_ref = interfaces::BlockRef{best->GetBlockHash(), best->nHeight};
    if (!CustomInit(best_ref)) {
        if (const std::string failure{InitFailure()}; !failure.empty()) {
            m_chain_interface->showInitError(BilingualFromText(
                tinyformat::FormatToString("The %s cannot be started: %s.", m_name, failure)));
            return false;
        }
        // CustomInit has logged what it could not read.
        m_chain_interface->showInitError(DamagedIndexError(
            m_name, GetFolder(), "its stored state does not fit its best block (see the log)"));
        return false;
    }

    m_synced = best == m_chainstate->m_chain.Tip();
    m_initialized = true;
    return true;
}

bool BaseIndex::StartBackgroundSync()
{
    if (!m_initialized) throw std::logic_error("Error: Cannot start a non-initialized index");
    // A thread of an earlier, interrupted start has ended or is ending.
    if (m_sync_thread.joinable()) m_sync_thread.join();
    m_sync_thread = std::thread{[this] { util::TraceThread(m_thread_name, [this] { Sync(); }); }};
    return true;
}

void BaseIndex::Interrupt() { m_interrupt.trigger(); }

void BaseIndex::Stop()
{
    if (m_subscription) {
        // Removal alone lets a delivery already under way go on; the index
        // must not be freed under it.
        if (ValidationSignals* signals{Signals()}) signals->RemoveSharedValidationInterface(m_subscription);
        m_subscription->Detach();
        m_subscription.reset();
    }
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

void BaseIndex::Sync()
{
    const CBlockIndex* pindex{m_best_block.load()};
    if (!m_synced) {
        auto last_log{NodeClock::now()};
        auto last_commit{last_log};
        while (true) {
            if (m_interrupt) {
                LogAtInfo("%s: m_interrupt set; exiting ThreadSync", m_name);
                UpdateBestBlock(pindex);
                Commit();
                return;
            }

            const CBlockIndex* next;
            {
                MainLock lock{cs_main};
                next = NextBlockToIndex(pindex, m_chainstate->m_chain);
            }
            if (next == nullptr) {
                // At the tip. A best block that left the chain and whose fork
                // point is the tip is rewound here: nothing else would remove
                // the blocks above the fork point.
                if (pindex != nullptr) {
                    const CBlockIndex* fork;
                    {
                        MainLock lock{cs_main};
                        fork = m_chainstate->m_chain.FindIntersection(pindex);
                    }
                    if (fork != nullptr && fork != pindex) {
                        if (!Rewind(pindex, fork)) {
                            FailFatally(tinyformat::FormatToString("Failed to rewind %s to a previous chain tip",
                                                                   m_name));
                            return;
                        }
                        pindex = fork;
                    }
                }
                UpdateBestBlock(pindex);
                Commit();
                UniqueLock lock{cs_main};
                next = NextBlockToIndex(pindex, m_chainstate->m_chain);
                if (next == nullptr) {
                    // The hand-over: from here on the notifications drive the
                    // index; cs_main keeps a block from slipping in between.
                    m_synced = true;
                    break;
                }
            }

            if (next->pprev != pindex) {
                if (!Rewind(pindex, next->pprev)) {
                    FailFatally(tinyformat::FormatToString("Failed to rewind %s to a previous chain tip", m_name));
                    return;
                }
            }
            if (!AppendBlock(next, nullptr)) return;

            const auto now{NodeClock::now()};
            if (now - last_log > SYNC_LOG_INTERVAL) {
                LogAtInfo("Syncing %s with block chain from height %d", m_name, next->nHeight);
                last_log = now;
            }
            pindex = next;
            if (now - last_commit > SYNC_LOCATOR_WRITE_INTERVAL) {
                UpdateBestBlock(next);
                Commit();
                last_commit = now;
            }
        }
    }

    if (pindex != nullptr) {
        LogAtInfo("%s is enabled at height %d", m_name, pindex->nHeight);
    } else {
        LogAtInfo("%s is enabled", m_name);
    }
}

bool BaseIndex::AppendBlock(const CBlockIndex* pindex, const CBlock* block)
{
    interfaces::BlockInfo info{BlockInfoFromIndex(pindex, block)};
    CBlock read_block;
    if (block == nullptr) {
        if (!m_chainstate->m_blockman.ReadBlock(read_block, *pindex)) {
            FailFatally(tinyformat::FormatToString("Failed to read block %s from disk",
                                                   pindex->GetBlockHash().HexText()));
            return false;
        }
        info.data = &read_block;
    }
    CBlockUndo block_undo;
    if (IndexOptions().append_undo_data) {
        if (pindex->nHeight > 0 && !m_chainstate->m_blockman.ReadBlockUndo(block_undo, *pindex)) {
            FailFatally(tinyformat::FormatToString("Failed to read undo block data %s from disk",
                                                   pindex->GetBlockHash().HexText()));
            return false;
        }
        info.undo_data = &block_undo;
    }
    std::string damage;
    if (!AppendToStore(info, damage)) {
        // The store's own text names the index, its folder, the disk's
        // reason and the way out: a full disk is no internal fault.
        const std::string cause{damage.empty() ? AppendFailure() : damage};
        FailFatally(tinyformat::FormatToString("Failed to write block %s to index database%s",
                                               pindex->GetBlockHash().HexText(),
                                               cause.empty() ? "" : ": " + cause));
        return false;
    }
    return true;
}

bool BaseIndex::Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    Assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    const IndexDataOptions options{IndexOptions()};
    for (const CBlockIndex* entry{current_tip}; entry != new_tip; entry = entry->pprev) {
        interfaces::BlockInfo info{BlockInfoFromIndex(entry, nullptr)};
        CBlock block;
        if (options.remove_block_data) {
            if (!m_chainstate->m_blockman.ReadBlock(block, *entry)) {
                LogAtError("Failed to read block %s from disk", entry->GetBlockHash().HexText());
                return false;
            }
            info.data = &block;
        }
        CBlockUndo block_undo;
        if (options.remove_undo_data && entry->nHeight > 0) {
            if (!m_chainstate->m_blockman.ReadBlockUndo(block_undo, *entry)) return false;
            info.undo_data = &block_undo;
        }
        if (!RemoveFromStore(info)) return false;
    }
    UpdateBestBlock(new_tip);
    return true;
}

void BaseIndex::UpdateBestBlock(const CBlockIndex* pindex)
{
    Assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    UpdatePruneLock(pindex ? pindex->nHeight : 0);
    // Last: readers of m_best_block see a block whose data is complete.
    m_best_block.store(pindex);
}

void BaseIndex::UpdatePruneLock(int best_height)
{
    if (!AllowPrune()) return;
    // The blocks above the place the index last wrote are kept, not only
    // those above its place in memory: a node stopped by a kill resumes the
    // index from the place written, and reads the blocks after it again.
    // The index commits its place only once a flush is told to it, after
    // that flush may have pruned.
    MainLock lock{cs_main};
    m_chainstate->m_blockman.SetPruneLock(
        m_name, PruneLockInfo{.height_first = std::min(best_height, m_committed_height.load()),
                              .height_reached = best_height});
}

void BaseIndex::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                               const CBlockIndex* pindex)
{
    if (!role.validated || !m_synced) return;
    const CBlockIndex* best{m_best_block.load()};
    if (best == nullptr) {
        if (pindex->nHeight != 0) {
            FailFatally(tinyformat::FormatToString("First block connected is not the genesis block (height=%d)",
                                                   pindex->nHeight));
            return;
        }
    } else {
        // A block connected while the sync thread was catching up may be
        // notified after the hand-over. The index holds it already; going
        // back to it would undo the blocks above it until their own late
        // notifications arrive.
        if (best->GetAncestor(pindex->nHeight) == pindex) return;
        if (best->GetAncestor(pindex->nHeight - 1) != pindex->pprev) {
            LogAtWarning("Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index",
                         pindex->GetBlockHash().HexText(), best->GetBlockHash().HexText());
            return;
        }
        if (best != pindex->pprev && !Rewind(best, pindex->pprev)) {
            FailFatally(tinyformat::FormatToString("Failed to rewind %s to a previous chain tip", m_name));
            return;
        }
    }
    if (AppendBlock(pindex, block.get())) UpdateBestBlock(pindex);
}

void BaseIndex::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    if (!role.validated || !m_synced || locator.IsNull()) return;
    const uint256& hash{locator.vHave.front()};
    const CBlockIndex* locator_tip;
    {
        MainLock lock{cs_main};
        locator_tip = m_chainstate->m_blockman.LookupBlockIndex(hash);
    }
    if (locator_tip == nullptr) {
        FailFatally(tinyformat::FormatToString("First block (hash=%s) in locator was not found", hash.HexText()));
        return;
    }
    // Before the genesis block's notification there is nothing to commit.
    const CBlockIndex* best{m_best_block.load()};
    if (best == nullptr) return;
    if (best->GetAncestor(locator_tip->nHeight) != locator_tip) {
        LogAtWarning("Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator",
                     hash.HexText(), best->GetBlockHash().HexText());
        return;
    }
    Commit();
}

void BaseIndex::Commit()
{
    const CBlockIndex* best{m_best_block.load()};
    if (best == nullptr) {
        LogAtError("Failed to commit latest %s state", m_name);
        return;
    }
    const CBlockIndex* flushed;
    {
        MainLock lock{cs_main};
        flushed = m_chainstate->m_last_flushed_block;
    }
    // The committed state never runs ahead of the coins on disk: after a
    // crash the chainstate would otherwise be behind the index.
    if (flushed == nullptr || flushed->GetAncestor(best->nHeight) != best) {
        LogAtDebug(KzLog::COINDB,
                   "Skipping commit, index is ahead of flushed chainstate (index height %d, last flush at height %d)",
                   best->nHeight, flushed ? flushed->nHeight : -1);
        return;
    }
    // A damaged database fails the commit, not the node: the commit runs on
    // the scheduler thread and at shutdown, where nothing else would catch.
    try {
        CDBBatch batch{GetIndexDB()};
        if (!CustomCommit(batch)) {
            LogAtError("Failed to commit latest %s state", m_name);
            return;
        }
        GetIndexDB().WriteLocator(batch, LocatorForBlock(best->GetBlockHash()));
        // Synced: the place written releases the index's prune lock up to
        // it, and a power loss that took an unsynced place back would leave
        // the index behind blocks pruned meanwhile.
        GetIndexDB().WriteBatch(batch, /*fSync=*/true);
        m_committed_height.store(best->nHeight);
        const CBlockIndex* current{m_best_block.load()};
        UpdatePruneLock(current ? current->nHeight : 0);
    } catch (const dbwrapper_error& e) {
        LogAtError("Failed to commit latest %s state", m_name);
        LogDamage("cannot be written", e);
    }
}

bool BaseIndex::AppendToStore(const interfaces::BlockInfo& info, std::string& damage)
{
    try {
        return CustomAppend(info);
    } catch (const dbwrapper_error& e) {
        damage = LogDamage("cannot be written", e);
        return false;
    }
}

bool BaseIndex::RemoveFromStore(const interfaces::BlockInfo& info)
{
    try {
        return CustomRemove(info);
    } catch (const dbwrapper_error& e) {
        LogDamage("cannot be rewound", e);
        return false;
    }
}

std::string BaseIndex::LogDamage(const std::string& failure, const dbwrapper_error& error) const
{
    std::string text{DamagedIndexText(m_name, failure, GetFolder(), DamagedDatabaseDetail(error))};
    LogAtError("%s", text);
    return text;
}

CBlockLocator BaseIndex::LocatorForBlock(const uint256& hash) const
{
    CBlockLocator locator;
    const bool found{m_chain_interface->findBlock(hash, interfaces::FoundBlock{}.locator(locator))};
    Assert(found);
    Assert(!locator.IsNull());
    return locator;
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    if (!m_synced) return false;
    {
        MainLock lock{cs_main};
        const CBlockIndex* tip{m_chainstate->m_chain.Tip()};
        const CBlockIndex* best{m_best_block.load()};
        if (tip != nullptr && best != nullptr && best->GetAncestor(tip->nHeight) == tip) return true;
    }
    LogAtInfo("%s is catching up on block notifications", m_name);
    if (ValidationSignals* signals{Signals()}) signals->SyncWithValidationInterfaceQueue();
    return true;
}

std::string BaseIndex::BackgroundValidationWait() const
{
    int checked_height;
    int base_height;
    {
        MainLock lock{cs_main};
        if (m_chainstate == nullptr) return {};
        // Only the historical chainstate of a snapshot has a target: the
        // snapshot's base, where its validation ends.
        const CBlockIndex* target{m_chainstate->TargetBlock()};
        if (target == nullptr) return {};
        checked_height = m_chainstate->m_chain.Height();
        base_height = target->nHeight;
    }
    if (checked_height >= base_height) {
        return tinyformat::FormatToString(
            "the %s is moving to the chain of the loaded UTXO snapshot, whose background validation has just "
            "ended at the snapshot's base (height %d); it indexes the blocks above shortly",
            m_name, base_height);
    }
    return tinyformat::FormatToString(
        "the %s waits for the background validation of the loaded UTXO snapshot, which has checked the "
        "blocks up to height %d of %d (the snapshot's base); the index holds only checked blocks and "
        "indexes the blocks above once that validation has ended: wait for it (getchainstates shows its "
        "progress)",
        m_name, checked_height, base_height);
}

IndexLookupStart BaseIndex::StartLookup() const
{
    IndexLookupStart start;
    // The count before the readiness: a set-up between the two is seen.
    start.setup = m_setups.load();
    start.ready = BlockUntilSyncedToCurrentChain();
    return start;
}

IndexMiss BaseIndex::ExplainMiss(const IndexLookupStart& start, std::optional<int> height) const
{
    IndexMiss miss;
    std::string wait{BackgroundValidationWait()};
    const int best_height{GetSyncSummary().best_block_height};
    // Read after the state above: had a set-up changed any of it, the
    // count is raised by now.
    const bool same_setup{m_setups.load() == start.setup};
    if (!wait.empty() && (!height || *height > best_height)) {
        miss.still_indexing = true;
        miss.background_wait = std::move(wait);
        return miss;
    }
    miss.still_indexing = !start.ready || !same_setup;
    return miss;
}

IndexSyncSummary BaseIndex::GetSyncSummary() const
{
    IndexSyncSummary summary;
    summary.name = m_name;
    summary.synced = m_synced;
    if (const CBlockIndex* best{m_best_block.load()}) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else {
        summary.best_block_height = 0;
        summary.best_block_hash = m_chain_interface->getBlockHash(0);
    }
    return summary;
}

void BaseIndex::FailFatally(const std::string& message)
{
    node::NodeContext& context{*Assert(m_chain_interface->getNodeContext())};
    node::AbortNode(context.shutdown_request, context.exit_status, BilingualFromText(message),
                    context.warnings.get());
}
