// The rolled-back UTXO set: a copy of the current set in a temporary coins
// database, the blocks above the target undone on it from their undo data,
// then the snapshot written from the copy.
#include <node/rpc/snapshot_rollback.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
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
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>

#include <atomic>
#include <optional>
#include <source_location>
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

TemporaryUTXODatabase::~TemporaryUTXODatabase()
{
    std::error_code ec;
    if (!DestroyDBDirectory(fs::PathToUtf8(m_path)) || !fs::remove(m_path / TEMP_UTXO_MARKER, ec) ||
        !fs::remove(m_path, ec)) {
        LogAtInfo("Failed to clean up temporary UTXO database at %s, please remove it manually.",
                  fs::PathToUtf8(m_path));
    }
}

void PrepareTemporaryUTXODirectory(const fs::path& path)
{
    const fs::file_status status{fs::symlink_status(path)};
    if (fs::exists(status)) {
        // Only a real directory this command marked may be wiped: a link
        // or someone else's directory of the same name is left alone. An
        // empty one is what a dump killed between making the directory and
        // writing its marker leaves: it holds nothing to lose, so it is
        // marked and used, or no later dump could run.
        std::error_code ec;
        const bool directory{fs::is_directory(status)};
        if (directory && fs::is_regular_file(fs::symlink_status(path / TEMP_UTXO_MARKER))) return;
        if (!directory || !fs::is_empty(path, ec) || ec) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      fs::PathToUtf8(path) + " exists and was not created by dumptxoutset");
        }
    } else {
        fs::create_directories(path);
    }
    AutoFile marker{fs::OpenFile(path / TEMP_UTXO_MARKER, "wb")};
    if (marker.IsNull() || !marker.FlushToDisk() || marker.Close() != 0) {
        throw std::runtime_error("Cannot create " + fs::PathToUtf8(path / TEMP_UTXO_MARKER));
    }
}

UniValue CreateRolledBackUTXOSnapshot(node::NodeContext& node, Chainstate& chainstate,
                                      const CBlockIndex* target, AutoFile&& afile, const fs::path& path,
                                      const fs::path& tmppath, bool in_memory)
{
    const fs::path temp_db_path{fs::JoinOntoAbsolute(
        path.parent_path(), fs::path(tinyformat::FormatToString("temp_utxo_%d", target->nHeight)))};
    std::optional<TemporaryUTXODatabase> temp_db_cleaner;
    if (in_memory) {
        LogAtInfo("Using in-memory database for UTXO-set rollback (this may require significant RAM).");
    } else {
        PrepareTemporaryUTXODirectory(temp_db_path);
        temp_db_cleaner.emplace(temp_db_path);
    }

    std::unique_ptr<CCoinsViewDB> temp_db{OpenTemporaryUTXODatabase(temp_db_path, in_memory)};

    const std::function<void()>& interruption_point{node.rpc_interruption_point};
    const CBlockIndex* tip{CopyCurrentUTXOSet(chainstate, *temp_db, interruption_point)};
    RollBack(chainstate, *temp_db, tip, target, interruption_point);

    LogAtInfo("Rollback complete. Computing UTXO statistics for created txoutset dump.");
    std::optional<kernel::CCoinsStats> maybe_stats{GetUTXOStats(*temp_db, chainstate.m_blockman,
                                                                kernel::CoinStatsHashType::HASH_SERIALIZED,
                                                                interruption_point, nullptr, false)};
    if (!maybe_stats) throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to compute UTXO statistics");

    std::unique_ptr<CCoinsViewCursor> pcursor{temp_db->OpenCursor()};
    LogAtInfo("Writing snapshot to disk.");
    UniValue result{WriteUTXOSnapshot(chainstate, pcursor.get(), &*maybe_stats, target, std::move(afile),
                                      path, tmppath, interruption_point)};
    // The cursor and the database close before the directory goes.
    pcursor.reset();
    temp_db.reset();
    return result;
}
