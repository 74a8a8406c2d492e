// The rolled-back UTXO set: a copy of the current set in a temporary coins
// database, the blocks above the target undone on it from their undo data,
// then the snapshot written from the copy.
#include <node/rpc/snapshot_rollback.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <compat/files.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/coins/txdb.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/rpc/blockchain_utxo_stats.h>
#include <node/rpc/snapshot_file.h>
#include <node/validation/chainstate.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace {

//! Coins copied between two flushes of the copy cache.
constexpr uint64_t COPY_FLUSH_INTERVAL{100'000};
//! Coins copied between two progress lines.
constexpr uint64_t COPY_LOG_INTERVAL{10'000'000};
//! Table files and write batches of the temporary database.
constexpr size_t TEMP_DB_CHUNK_BYTES{32 << 20};

std::atomic_flag g_rollback_running{};

//! Copies every coin of the chainstate's database, as of the tip read
//! under the same lock, into `db`; returns that tip.
const CBlockIndex* CopyCurrentUTXOSet(Chainstate& chainstate, CCoinsViewDB& db,
                                      const std::function<void()>& interruption_point)
{
    LogAtInfo("Copying current UTXO set to temporary database.");
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* tip{nullptr};
    {
        MainLock lock{cs_main};
        tip = CHECK_NONFATAL(chainstate.m_chain.Tip());
        FlushChainstateOrThrow(chainstate);
        cursor = chainstate.CoinsDB().OpenCursor();
    }
    const uint64_t copied{CopyCoinsInto(*cursor, db, tip->GetBlockHash(), interruption_point)};
    LogAtInfo("UTXO set copy complete: %u coins total", copied);
    return tip;
}

//! Undoes the blocks from `tip` down to (not including) `target` on `db`.
void RollBack(Chainstate& chainstate, CCoinsViewDB& db, const CBlockIndex* tip, const CBlockIndex* target,
              const std::function<void()>& interruption_point)
{
    LogAtInfo("Rolling back from height %d to %d", tip->nHeight, target->nHeight);
    const int blocks_to_undo{tip->nHeight - target->nHeight};
    CCoinsViewCache rollback_cache{&db};
    rollback_cache.SetBestBlockHash(tip->GetBlockHash());
    int64_t numerator{100};
    int last_logged{0};
    for (const CBlockIndex* block_index{tip}; block_index->nHeight > target->nHeight;
         block_index = block_index->pprev, numerator += 100) {
        interruption_point();
        CBlock block;
        if (!chainstate.m_blockman.ReadBlock(block, *block_index)) {
            throw BuildRPCErrorObject(
                RPC_INTERNAL_ERROR,
                tinyformat::FormatToString("Failed to read block at height %d", block_index->nHeight));
        }
        DisconnectResult result;
        {
            MainLock lock{cs_main};
            result = chainstate.DisconnectBlock(block, block_index, rollback_cache);
        }
        if (result == DisconnectResult::FAILED) {
            throw BuildRPCErrorObject(
                RPC_INTERNAL_ERROR,
                tinyformat::FormatToString("Failed to roll back block at height %d", block_index->nHeight));
        }
        const int percentage{static_cast<int>(numerator / blocks_to_undo)};
        if (percentage > last_logged + 4) {
            LogAtInfo("Rolled back %d%% of blocks.", percentage);
            last_logged = percentage;
            rollback_cache.Flush(true);
        }
    }
    CheckNonFatal(rollback_cache.GetBestBlock() == target->GetBlockHash(), std::source_location::current(),
                  "rollback_cache.GetBestBlock() == target->GetBlockHash()");
    rollback_cache.Flush(true);
}

} // namespace

std::optional<std::string> RollbackNeedsBackgroundValidation(ChainstateManager& chainman,
                                                             const CBlockIndex& target)
{
    MainLock lock{cs_main};
    const Chainstate& current{chainman.CurrentChainstate()};
    if (current.CurrentRole().validated) return std::nullopt;
    const CBlockIndex* base{current.SnapshotBase()};
    if (base == nullptr || target.nHeight >= base->nHeight) return std::nullopt;
    const Chainstate* historical{chainman.HistoricalChainstate()};
    const int checked{historical != nullptr ? historical->m_chain.Height() : 0};
    return tinyformat::FormatToString(
        "Cannot roll back to height %d yet: it lies below the base of the loaded UTXO snapshot (height %d), "
        "and the blocks down to it can be undone only once the background validation of the snapshot has "
        "connected them all; it has checked the blocks up to height %d of %d. Wait for that validation to "
        "end (getchainstates shows its progress) and try again, or roll back to a height of at least %d.",
        target.nHeight, base->nHeight, std::max(checked, 0), base->nHeight, base->nHeight);
}

uint64_t CopyCoinsInto(CCoinsViewCursor& cursor, CCoinsViewDB& db, const uint256& best_block,
                       const std::function<void()>& interruption_point)
{
    CCoinsViewCache copy_cache{&db};
    copy_cache.SetBestBlockHash(best_block);
    // The cache holds up to one flush interval of coins; its map is made
    // that large ahead, after every flush too, instead of growing there.
    copy_cache.ReserveEntries(COPY_FLUSH_INTERVAL);
    uint64_t copied{0};
    for (; cursor.Valid(); cursor.Next()) {
        interruption_point();
        COutPoint key;
        Coin coin;
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) continue;
        copy_cache.InsertCoin(key, std::move(coin), /*possible_overwrite=*/false);
        ++copied;
        if (copied % COPY_LOG_INTERVAL == 0) {
            LogAtInfo("Copying UTXO set: %uM coins copied.", copied / 1'000'000);
        }
        if (copied % COPY_FLUSH_INTERVAL == 0) {
            copy_cache.Flush(true);
            copy_cache.ReserveEntries(COPY_FLUSH_INTERVAL);
        }
    }
    copy_cache.Flush(true);
    return copied;
}

std::unique_ptr<CCoinsViewDB> OpenTemporaryUTXODatabase(const fs::path& path, bool in_memory)
{
    DBParams db_params{.path = path,
                       .cache_size = 0,
                       .memory_only = in_memory,
                       .wipe_existing = true,
                       .obfuscate = false,
                       .bloom_filter = true,
                       .max_file_size = TEMP_DB_CHUNK_BYTES};
    CoinsDBOptions db_options{
        .recycle_mode = coindb::RECYCLE_MODE_NONE, .max_batch_bytes = TEMP_DB_CHUNK_BYTES, .crash_ratio = 0};
    return std::make_unique<CCoinsViewDB>(std::move(db_params), db_options);
}

RollbackDumpSlot::RollbackDumpSlot()
{
    if (g_rollback_running.test_and_set()) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Another rollback dump is in progress");
    }
}

RollbackDumpSlot::~RollbackDumpSlot() { g_rollback_running.clear(); }

namespace {

//! Whether `name` is a file the key-value store keeps in its folder: its
//! current-file pointer, lock, info logs, manifests, write-ahead logs,
//! tables and their temporaries.
bool IsDatabaseFileName(std::string_view name)
{
    if (name == "CURRENT" || name == "LOCK" || name == "LOG" || name == "LOG.old") return true;
    const auto numbered = [](std::string_view digits) {
        return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.starts_with("MANIFEST-")) return numbered(name.substr(9));
    for (const std::string_view suffix : {".log", ".ldb", ".sst", ".dbtmp"}) {
        if (name.ends_with(suffix)) return numbered(name.substr(0, name.size() - suffix.size()));
    }
    return false;
}

//! The way out of a failure at the temporary database folder: it is made
//! beside the dump's output, not in the data directory.
constexpr const char* FOLDER_WAY_OUT{
    "This folder is beside the dump's path: remove it, or choose another path for the dump."};
constexpr const char* NEW_FOLDER_WAY_OUT{
    "This folder is made beside the dump's path: choose another path for the dump."};

[[noreturn]] void ThrowFolderFailure(const std::string& what, const std::string& cause,
                                     const char* way_out = FOLDER_WAY_OUT)
{
    throw BuildRPCErrorObject(RPC_MISC_ERROR, what + ": " + cause + ". " + way_out);
}

//! `text` with the path through the folder's descriptor replaced by the
//! folder's name, which is the one the user knows.
std::string WithFolderName(std::string text, const std::string& through, const std::string& name)
{
    if (through == name) return text;
    for (size_t at{text.find(through)}; at != std::string::npos; at = text.find(through, at)) {
        const size_t after{at + through.size()};
        // "/proc/self/fd/7" is not the start of "/proc/self/fd/70".
        if (after < text.size() && text[after] >= '0' && text[after] <= '9') {
            at = after;
            continue;
        }
        text.replace(at, through.size(), name);
        at += name.size();
    }
    return text;
}

//! Opens the rollback's database in the held folder; a failure names the
//! folder (not the path through its descriptor), the cause and the way out.
std::unique_ptr<CCoinsViewDB> OpenInFolder(const TemporaryUTXODatabase& folder, const fs::path& name)
{
    const fs::path db_path{folder.DatabasePath()};
    const std::string what{"Cannot open the rollback's temporary database in the folder " +
                           fs::PathToUtf8(name)};
    // The store would report a folder it may not write in with the data
    // directory's option as the way out; this folder is not in it.
    if (!compat::MayWriteInDirectory(fs::PathToUtf8(db_path)))
        ThrowFolderFailure(what, SystemErrorText(errno));
    if (db_path != name)
        LogAtInfo("Temporary UTXO database in %s, opened as %s", fs::PathToUtf8(name),
                  fs::PathToUtf8(db_path));
    try {
        return OpenTemporaryUTXODatabase(db_path, /*in_memory=*/false);
    } catch (const dbwrapper_directory_error&) {
        const bool writable{compat::MayWriteInDirectory(fs::PathToUtf8(db_path))};
        ThrowFolderFailure(what, writable ? std::string{"it cannot be written in"} : SystemErrorText(errno));
    } catch (const dbwrapper_error& e) {
        ThrowFolderFailure(what, WithFolderName(e.what(), fs::PathToUtf8(db_path), fs::PathToUtf8(name)));
    }
}

} // namespace

TemporaryUTXODatabase::~TemporaryUTXODatabase()
{
    const std::string name{fs::PathToUtf8(m_path)};
    // Only the entries of the held folder go, through its descriptor,
    // whatever is under its name now; the marker last, so that a folder
    // whose cleanup stops halfway is still known as a rollback's.
    bool emptied{false};
    if (const auto names{m_folder.Names()}) {
        emptied = true;
        for (const std::string& entry : *names) {
            if (IsDatabaseFileName(entry) && !m_folder.RemoveEntry(entry)) emptied = false;
        }
        if (!m_folder.RemoveEntry(TEMP_UTXO_MARKER) && errno != ENOENT) emptied = false;
    }
    switch (emptied ? m_folder.RemoveName(name) : compat::FolderNameRemoval::Failed) {
    case compat::FolderNameRemoval::Removed:
        return;
    case compat::FolderNameRemoval::NotThisFolder:
        LogAtInfo("The temporary UTXO database folder %s was moved or replaced while the rollback ran: its "
                  "files were removed, and what is under its name now was left as it is.",
                  name);
        return;
    case compat::FolderNameRemoval::Failed:
        break;
    }
    LogAtInfo("Failed to clean up temporary UTXO database at %s, please remove it manually.", name);
}

fs::path TemporaryUTXODatabase::DatabasePath() const
{
    // Without the process's view of its descriptors the database goes by
    // the folder's name: its wipe on open and its writes then reach
    // whatever is under that name at the time, and only the cleanup at the
    // end is bound to the held folder.
    const std::optional<std::string> through{m_folder.PathThroughDescriptor()};
    return through ? fs::path{*through} : m_path;
}

compat::HeldFolder PrepareTemporaryUTXODirectory(const fs::path& path)
{
    const std::string name{fs::PathToUtf8(path)};
    const auto refuse = [&] {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                  name + " exists and was not created by dumptxoutset");
    };
    const auto empty = [&](const compat::HeldFolder& folder) {
        const auto names{folder.Names()};
        if (!names) ThrowFolderFailure("Cannot read the folder " + name, SystemErrorText(errno));
        return names->empty();
    };
    compat::HeldFolder folder{compat::HeldFolder::Create(name)};
    if (folder.IsOpen()) {
        // A folder put under the name between its making and its opening
        // is taken only as an empty one found there would be.
        if (!empty(folder)) refuse();
    } else {
        if (errno != EEXIST) {
            ThrowFolderFailure("Cannot make the folder " + name + " for the rollback's temporary database",
                               SystemErrorText(errno), NEW_FOLDER_WAY_OUT);
        }
        // Only a real folder this command marked may be wiped: a link or
        // someone else's folder of the same name is left alone. An empty
        // one is what a dump killed between making the folder and writing
        // its marker leaves: it holds nothing to lose, so it is marked and
        // used, or no later dump could run.
        folder = compat::HeldFolder::Open(name);
        if (!folder.IsOpen()) {
            if (errno == ENOTDIR || errno == ELOOP) refuse();
            ThrowFolderFailure("Cannot open the folder " + name + " for the rollback's temporary database",
                               SystemErrorText(errno));
        }
        const std::optional<compat::EntryKind> marker{folder.KindOf(TEMP_UTXO_MARKER)};
        if (marker == compat::EntryKind::Regular) return folder;
        if (!empty(folder)) refuse();
    }
    if (!folder.PutEmptyFile(TEMP_UTXO_MARKER)) {
        ThrowFolderFailure("Cannot create " + fs::PathToUtf8(path / TEMP_UTXO_MARKER),
                           SystemErrorText(errno));
    }
    return folder;
}

UniValue CreateRolledBackUTXOSnapshot(node::NodeContext& node, Chainstate& chainstate,
                                      const CBlockIndex* target, AutoFile&& afile, const fs::path& path,
                                      const fs::path& tmppath, bool in_memory)
{
    const fs::path temp_db_path{fs::JoinOntoAbsolute(
        path.parent_path(), fs::path(tinyformat::FormatToString("temp_utxo_%d", target->nHeight)))};
    std::optional<TemporaryUTXODatabase> temp_db_cleaner;
    std::unique_ptr<CCoinsViewDB> temp_db;
    if (in_memory) {
        LogAtInfo("Using in-memory database for UTXO-set rollback (this may require significant RAM).");
        temp_db = OpenTemporaryUTXODatabase(temp_db_path, in_memory);
    } else {
        temp_db_cleaner.emplace(temp_db_path, PrepareTemporaryUTXODirectory(temp_db_path));
        temp_db = OpenInFolder(*temp_db_cleaner, temp_db_path);
    }
    const std::string opened_at{
        fs::PathToUtf8(temp_db_cleaner ? temp_db_cleaner->DatabasePath() : temp_db_path)};

    try {
        const std::function<void()>& interruption_point{node.rpc_interruption_point};
        const CBlockIndex* tip{CopyCurrentUTXOSet(chainstate, *temp_db, interruption_point)};
        RollBack(chainstate, *temp_db, tip, target, interruption_point);

        LogAtInfo("Rollback complete. Computing UTXO statistics for created txoutset dump.");
        std::optional<kernel::CCoinsStats> maybe_stats{
            GetUTXOStats(*temp_db, chainstate.m_blockman, kernel::CoinStatsHashType::HASH_SERIALIZED,
                         interruption_point, nullptr, false)};
        if (!maybe_stats) throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to compute UTXO statistics");

        std::unique_ptr<CCoinsViewCursor> pcursor{temp_db->OpenCursor()};
        LogAtInfo("Writing snapshot to disk.");
        UniValue result{WriteUTXOSnapshot(chainstate, pcursor.get(), &*maybe_stats, target, std::move(afile),
                                          path, tmppath, interruption_point)};
        // The cursor and the database close before the folder goes.
        pcursor.reset();
        temp_db.reset();
        return result;
    } catch (const dbwrapper_error& e) {
        // A failure of the temporary database names its folder as the user
        // knows it.
        throw std::runtime_error{WithFolderName(e.what(), opened_at, fs::PathToUtf8(temp_db_path))};
    }
}
