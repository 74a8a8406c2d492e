// The coins database: the UTXO set of one chainstate in a key-value store,
// written in bounded batches with a crash-safe protocol, with the recycle
// height index, the recycle pool balance and the store's markers beside the
// coin records.
//
// Key layout (one prefix byte each; values obfuscated by the store):
//   'C' txid VARINT(n)  coin record        'B' best block hash
//   'H' [target, origin] flush in progress  'E' height txid n  index entry
//   'e' index rebuild in progress           'P' recycle pool balance
//   'r' store format (5)                    'm' recycle mode
#ifndef ZARNOCK_NODE_COINS_TXDB_H
#define ZARNOCK_NODE_COINS_TXDB_H

#include <node/coins/coinscache.h>
#include <node/coins/coinsview.h>
#include <node/kvstore/dbwrapper.h>

#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/serialize/serialize.h>
#include <util/threads/sync.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class RecycleIndexScan;
struct RecycleIndexScanControl;

namespace coindb {
inline constexpr uint8_t DB_COIN{'C'};
inline constexpr uint8_t DB_BEST_BLOCK{'B'};
inline constexpr uint8_t DB_HEAD_BLOCKS{'H'};
inline constexpr uint8_t DB_RECYCLE_INDEX{'E'};
inline constexpr uint8_t DB_RECYCLE_INDEX_REBUILD{'e'};
inline constexpr uint8_t DB_RECYCLE_POOL{'P'};
inline constexpr uint8_t DB_FORMAT{'r'};
inline constexpr uint8_t DB_RECYCLE_MODE{'m'};
//! Keys of an older layout; nothing writes them.
inline constexpr uint8_t DB_LEGACY_COINS{'c'};
//! The store format this code writes and reads.
inline constexpr int32_t FORMAT_VERSION{5};

//! The recycle modes a store is built for.
inline constexpr int RECYCLE_MODE_NONE{0};
inline constexpr int RECYCLE_MODE_INDEX{1};
inline constexpr int RECYCLE_MODE_BLOCK{2};

//! The default of -dbbatchsize.
inline constexpr size_t DEFAULT_DB_BATCH_SIZE{32 << 20};

/** The 41-byte key of an index entry: 'E', the height and the index as
 *  little-endian 32-bit integers around the txid. Serialized straight into
 *  a batch, it costs no allocation per entry. */
struct RecycleIndexEntryKey
{
    uint8_t prefix{DB_RECYCLE_INDEX};
    uint32_t height;
    COutPoint outpoint;

    SERIALIZE_FIELDS(RecycleIndexEntryKey, obj) { SER_FIELDS(obj.prefix, obj.height, obj.outpoint.hash, obj.outpoint.n); }
};
/** The bytes of RecycleIndexEntryKey. */
std::vector<std::byte> RecycleIndexKey(uint32_t height, const COutPoint& outpoint);
/** Decodes an index entry key; bytes after the 41st are ignored, as the
 *  lookups need. Throws std::ios_base::failure when shorter. */
void ReadRecycleIndexKey(std::span<const std::byte> key, uint32_t& height, COutPoint& outpoint);
} // namespace coindb

/** The key of a coin record: 'C', the 32 txid bytes, the VARINT index. */
struct CoinKey
{
    uint8_t prefix{coindb::DB_COIN};
    COutPoint outpoint;

    SERIALIZE_FIELDS(CoinKey, obj) { SER_FIELDS(obj.prefix, obj.outpoint.hash, AsVarInt(obj.outpoint.n)); }
};

struct CoinsDBOptions
{
    //! 0: the network does not recycle; 1: index mode; 2: block mode.
    int recycle_mode{coindb::RECYCLE_MODE_NONE};
    //! A batch larger than this is written out as a partial batch.
    size_t max_batch_bytes{coindb::DEFAULT_DB_BATCH_SIZE};
    //! 0: off; n > 0: after every partial batch the process ends with
    //! probability 1/n (crash testing).
    int crash_ratio{0};
};

/** A walk over the coin records of the store, in key order. */
class CCoinsViewDBCursor : public CCoinsViewCursor
{
public:
    CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& best_block, CAmount recycle_pool);

    bool GetKey(COutPoint& key) const override;
    bool GetValue(Coin& coin) const override;
    bool Valid() const override { return m_current_prefix == coindb::DB_COIN; }
    void Next() override;
    CAmount GetRecyclePool() const override { return m_recycle_pool; }

private:
    //! Decodes the iterator's key; false (the walk ends) when it does not
    //! decode completely. With `keep_partial` a key that stops after the
    //! prefix keeps the prefix.
    bool DecodeCurrentKey(bool keep_partial);

    std::unique_ptr<CDBIterator> m_iterator;
    CAmount m_recycle_pool;
    uint8_t m_current_prefix{0};
    COutPoint m_current_outpoint;
};

/**
 * The bottom view of a chainstate. Reads, BatchWrite and cursors run under
 * the callers' lock (cs_main); PeekCoin may run on several threads while no
 * one writes. The background compaction and ReopenWithCacheSize serialize
 * on m_store_mutex. Store failures surface as dbwrapper_error.
 */
class CCoinsViewDB final : public CCoinsView
{
public:
    //! Opens or creates the store; a new store gets its markers.
    CCoinsViewDB(DBParams params, CoinsDBOptions options);
    //! Stops a running recycle index scan and waits for a compaction.
    ~CCoinsViewDB() override;
    CCoinsViewDB(const CCoinsViewDB&) = delete;
    CCoinsViewDB& operator=(const CCoinsViewDB&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override { return GetCoin(outpoint); }
    bool HaveCoin(const COutPoint& outpoint) const override;
    //! Index mode with a ready index only; otherwise std::runtime_error.
    std::set<COutPoint> GetCoinsByHeight(uint32_t height) const override;
    //! Throws std::runtime_error when 'P' is missing or out of range.
    CAmount GetRecyclePool() const override;
    std::unique_ptr<CCoinsViewCursor> OpenCursor() const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetFlushHeads() const override;
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash) override;
    uint64_t EstimateDiskSize() const override;
    //! Makes what was written so far reach the disk (a synced write of an
    //! empty batch), before files it no longer needs are removed.
    void SyncToDisk();

    //! Starts a full compaction on its own thread, or joins the running one.
    std::shared_future<void> CompactFullAsync();
    //! Closes and reopens the store with another cache size; nothing for a
    //! memory-only store.
    void ReopenWithCacheSize(size_t cache_bytes);

    // The recycle height index and the store's markers.
    //! 'r' is 5, 'm' is 1 and no rebuild is in progress.
    bool IsRecycleIndexReady() const;
    //! The stored mode is unreadable or not the configured one.
    bool RecycleModeMismatch() const;
    //! The mode the store was built for; nothing for an older layout or
    //! without valid markers.
    static std::optional<int> ReadRecycleMode(const CDBWrapper& store);
    //! Rebuilds the index from the coin records (index mode only); false
    //! when interrupted, leaving the rebuild marker for the next start.
    bool RebuildRecycleIndex(const std::function<bool()>& interrupted);

    // The consistency scan.
    //! Null when a scan of this database is running. Throws
    //! std::runtime_error outside index mode or on a store that is not
    //! ready and fully flushed.
    std::unique_ptr<RecycleIndexScan> StartRecycleIndexScan();
    //! Interrupts a running scan and waits until it no longer reads the
    //! store, then releases the scan's hold on the store. Never waits for
    //! the scan's holder, so it may be called under any lock.
    void StopRecycleIndexScan();

    const DBParams& Params() const { return m_params; }
    const CoinsDBOptions& Options() const { return m_options; }

private:
    //! The open store; stable while the caller holds cs_main (only
    //! ReopenWithCacheSize, under cs_main, replaces it).
    CDBWrapper& Store() const { return *m_store; }
    //! A typed read of one record: a store failure throws dbwrapper_error,
    //! an undecodable value counts as absent.
    template<typename K, typename V> bool ReadRecord(const K& key, V& value) const
    {
        return Store().ReadOrThrow(key, value);
    }
    void UpdateRecycleIndex(CDBBatch& batch, const CoinsCachePair& entry) const;
    void MaybeWritePartialBatch(CDBBatch& batch) const;

    DBParams m_params;
    CoinsDBOptions m_options;
    Mutex m_store_mutex;
    std::shared_ptr<CDBWrapper> m_store;
    std::weak_ptr<RecycleIndexScanControl> m_scan_control;
    std::shared_future<void> m_compaction;
};

#endif // ZARNOCK_NODE_COINS_TXDB_H
