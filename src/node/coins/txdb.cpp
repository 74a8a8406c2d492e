#include <node/coins/txdb.h>

#include <node/coins/coinscache.h>
#include <node/coins/recycle_scan.h>

#include <consensus/serialize/streams.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/logging/timer.h>
#include <util/random/random.h>
#include <util/threads/sync.h>
#include <util/threads/threadnames.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <span>
#include <thread>

using namespace coindb;

namespace {

//! Flushes of more dirty entries than this are announced.
constexpr size_t LARGE_FLUSH_ENTRIES{10000000};

//! The generator of the crash simulation: one for all databases, used under
//! cs_main.
FastRandomContext& CrashSimulationRng()
{
    static FastRandomContext rng;
    return rng;
}

/** The bytes of one coin's key, written into local memory: the key of a
 *  coin is made on every read that misses the coins cache, and a stream
 *  buffer would be allocated, wiped and freed each time; a flush hands them
 *  to its batch in one piece rather than field by field. */
class CoinKeyBytes
{
public:
    explicit CoinKeyBytes(const COutPoint& outpoint) { Serialize(*this, CoinKey{DB_COIN, outpoint}); }

    void write(std::span<const std::byte> bytes)
    {
        Assert(bytes.size() <= m_bytes.size() - m_size);
        std::memcpy(m_bytes.data() + m_size, bytes.data(), bytes.size());
        m_size += bytes.size();
    }
    std::span<const std::byte> Bytes() const { return std::span{m_bytes}.first(m_size); }

private:
    //! The prefix, the txid and the output index as a variable-length
    //! number of at most five bytes.
    std::array<std::byte, 1 + 32 + 5> m_bytes;
    size_t m_size{0};
};

} // namespace

namespace coindb {

std::vector<std::byte> RecycleIndexKey(uint32_t height, const COutPoint& outpoint)
{
    DataStream s;
    s << RecycleIndexEntryKey{.height = height, .outpoint = outpoint};
    return {s.begin(), s.end()};
}

void ReadRecycleIndexKey(std::span<const std::byte> key, uint32_t& height, COutPoint& outpoint)
{
    SpanReader reader{key};
    uint8_t prefix;
    reader >> prefix >> height >> outpoint.hash >> outpoint.n;
}

} // namespace coindb

// The cursor.

CCoinsViewDBCursor::CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& best_block,
                                       CAmount recycle_pool)
    : CCoinsViewCursor{best_block}, m_iterator{std::move(it)}, m_recycle_pool{recycle_pool}
{
    m_iterator->Seek(DB_COIN);
    if (m_iterator->IsValid()) {
        DecodeCurrentKey(/*keep_partial=*/true);
    }
}

bool CCoinsViewDBCursor::DecodeCurrentKey(bool keep_partial)
{
    SpanReader reader{m_iterator->RawKey()};
    uint8_t prefix{0};
    try {
        reader >> prefix;
        m_current_prefix = prefix;
        COutPoint outpoint;
        reader >> outpoint.hash;
        outpoint.n = ReadVarInt<VarIntKind::Unsigned, uint32_t>(reader);
        m_current_outpoint = outpoint;
        return true;
    } catch (const std::exception&) {
        if (!keep_partial) m_current_prefix = 0;
        return false;
    }
}

void CCoinsViewDBCursor::Next()
{
    m_iterator->Advance();
    if (!m_iterator->IsValid() || !DecodeCurrentKey(/*keep_partial=*/false)) m_current_prefix = 0;
}

bool CCoinsViewDBCursor::GetKey(COutPoint& key) const
{
    if (!Valid()) return false;
    key = m_current_outpoint;
    return true;
}

bool CCoinsViewDBCursor::GetValue(Coin& coin) const { return m_iterator->GetValue(coin); }

// The database.

CCoinsViewDB::CCoinsViewDB(DBParams params, CoinsDBOptions options)
    : m_params{std::move(params)}, m_options{options}, m_store{std::make_shared<CDBWrapper>(m_params)}
{
    if (m_store->KeyExists(DB_FORMAT)) return;
    {
        const std::unique_ptr<CDBIterator> it{m_store->CreateIterator()};
        it->SeekToFirst();
        if (it->IsValid()) {
            std::string name;
            SpanReader reader{it->RawKey()};
            try {
                reader >> name;
                if (name == OBFUSCATION_KEY_NAME && reader.empty()) it->Advance();
            } catch (const std::exception&) {
            }
        }
        it->CheckStatus();
        // A store with records but no format marker gets nothing: it has no
        // readable recycle mode and chainstate loading refuses it.
        if (it->IsValid()) return;
    }
    CDBBatch batch{*m_store};
    batch.Write(DB_FORMAT, FORMAT_VERSION);
    batch.Write(DB_RECYCLE_MODE, int32_t{m_options.recycle_mode});
    batch.Write(DB_RECYCLE_POOL, int64_t{0});
    m_store->WriteBatch(batch, /*fSync=*/true);
}

CCoinsViewDB::~CCoinsViewDB()
{
    StopRecycleIndexScan();
    if (m_compaction.valid()) {
        if (m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            LogAtInfo("Waiting for background chainstate compaction of %s\n", fs::PathToUtf8(m_params.path));
        }
        m_compaction.wait();
    }
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    const CoinKeyBytes key{outpoint};
    std::optional<std::string> raw;
    try {
        raw = Store().ReadImpl(key.Bytes());
    } catch (const std::exception& e) {
        throw dbwrapper_error{tinyformat::FormatToString("Coin DB read failure: %s", e.what())};
    }
    if (!raw) return std::nullopt;
    std::span<std::byte> bytes{reinterpret_cast<std::byte*>(raw->data()), raw->size()};
    Store().ObfuscationKey().Apply(bytes, 0);
    Coin coin;
    try {
        SpanReader reader{bytes};
        reader >> coin;
    } catch (const std::exception& e) {
        throw dbwrapper_error{tinyformat::FormatToString("Coin deserialization failure: %s", e.what())};
    }
    Assert(!coin.IsSpent());
    return coin;
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    return Store().KeyExists(CoinKey{DB_COIN, outpoint});
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    uint256 hash;
    if (!ReadRecord(DB_BEST_BLOCK, hash)) return uint256{};
    return hash;
}

std::vector<uint256> CCoinsViewDB::GetFlushHeads() const
{
    std::vector<uint256> heads;
    if (!ReadRecord(DB_HEAD_BLOCKS, heads)) return {};
    return heads;
}

void CCoinsViewDB::MaybeWritePartialBatch(CDBBatch& batch) const
{
    if (batch.ApproximateSize() <= m_options.max_batch_bytes) return;
    LogAtDebug(KzLog::COINDB, "Writing partial batch of %.2f MiB\n",
               static_cast<double>(batch.ApproximateSize()) / 1048576.0);
    Store().WriteBatch(batch);
    batch.Clear();
    if (m_options.crash_ratio > 0 &&
        CrashSimulationRng().UniformBelow(static_cast<uint64_t>(m_options.crash_ratio)) == 0) {
        LogAtError("Simulating a crash. Goodbye.\n");
        std::_Exit(0);
    }
}

void CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash)
{
    // Each batch reaches the store in key order: the cache hands its entries
    // over in no useful order, and the index records sort apart from the
    // coins. The batches themselves, and what each holds, stay as they are.
    CDBBatch batch{Store(), CDBBatch::Order::KEY};
    const size_t dirty{cursor.DirtyCount()};
    Assert(!block_hash.IsNull());

    uint256 origin{GetBestBlock()};
    if (origin.IsNull()) {
        // A flush may have been interrupted: it names its target and origin.
        const std::vector<uint256> old_heads{GetFlushHeads()};
        if (old_heads.size() == 2) {
            if (old_heads[0] != block_hash) {
                LogAtError(
                    "The coins database detected an inconsistent state, likely due to a previous crash or "
                    "shutdown. You will need to restart zarnockd with the -reindex-chainstate or -reindex "
                    "configuration option.\n");
            }
            Assert(old_heads[0] == block_hash);
            origin = old_heads[1];
        }
    }
    if (dirty > LARGE_FLUSH_ENTRIES) {
        LogAtWarning("Flushing large (%d entries) UTXO set to disk, it may take several minutes\n", dirty);
    }
    KzLog::Timer<std::chrono::milliseconds> timer{
        "BatchWrite",
        tinyformat::FormatToString("write coins cache to disk (%d out of %d cached coins)", dirty,
                                   cursor.TotalCount()),
        KzLog::BENCH, true};

    // The first batch marks the flush as in progress...
    batch.Erase(DB_BEST_BLOCK);
    batch.Write(DB_HEAD_BLOCKS, std::vector<uint256>{block_hash, origin});

    size_t visited{0};
    for (CoinsCachePair* it{cursor.Begin()}; it != cursor.End();) {
        ++visited;
        if (it->second.IsDirty()) {
            if (m_options.recycle_mode == RECYCLE_MODE_INDEX) UpdateRecycleIndex(batch, *it);
            // The key's bytes go into the batch as one piece.
            const CoinKeyBytes key{it->first};
            if (it->second.coin.IsSpent()) {
                batch.DeleteSerialized(key.Bytes());
            } else {
                batch.Write(key.Bytes(), it->second.coin);
            }
        }
        it = cursor.NextEntry(*it);
        MaybeWritePartialBatch(batch);
    }

    // ...and the last one ends it.
    batch.Erase(DB_HEAD_BLOCKS);
    batch.Write(DB_BEST_BLOCK, block_hash);
    if (const auto pool{cursor.RecyclePoolUpdate()}) batch.Write(DB_RECYCLE_POOL, int64_t{*pool});

    LogAtDebug(KzLog::COINDB, "Writing final batch of %.2f MiB\n",
               static_cast<double>(batch.ApproximateSize()) / 1048576.0);
    Store().WriteBatch(batch);
    LogAtDebug(KzLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n",
               dirty, visited);
}

void CCoinsViewDB::SyncToDisk()
{
    CDBBatch batch{Store()};
    Store().WriteBatch(batch, /*fSync=*/true);
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::OpenCursor() const
{
    const CAmount pool{GetRecyclePool()};
    const uint256 best{GetBestBlock()};
    return std::make_unique<CCoinsViewDBCursor>(Store().CreateIterator(), best, pool);
}

uint64_t CCoinsViewDB::EstimateDiskSize() const
{
    return Store().EstimateSize(DB_COIN, uint8_t{DB_COIN + 1}) +
           Store().EstimateSize(DB_RECYCLE_INDEX, uint8_t{DB_RECYCLE_INDEX + 1});
}

std::shared_future<void> CCoinsViewDB::CompactFullAsync()
{
    if (m_compaction.valid() && m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        return m_compaction;
    }
    m_compaction = std::async(std::launch::async, [this] {
                       util::RenameCurrentThread("utxocompact");
                       try {
                           const LockGuard lock{m_store_mutex};
                           const std::string path{fs::PathToUtf8(m_params.path)};
                           if (ShouldLogDebug(KzLog::COINDB)) {
                               LogAtDebug(KzLog::COINDB, "Starting chainstate compaction of %s\n", path);
                           }
                           m_store->CompactFull();
                           if (ShouldLogDebug(KzLog::COINDB)) {
                               LogAtDebug(KzLog::COINDB, "Finished chainstate compaction of %s\n", path);
                           }
                       } catch (const std::exception& e) {
                           LogAtWarning("Failed chainstate compaction (%s)\n", e.what());
                       }
                   }).share();
    return m_compaction;
}

void CCoinsViewDB::ReopenWithCacheSize(size_t cache_bytes)
{
    if (m_params.memory_only) return;
    StopRecycleIndexScan();
    const LockGuard lock{m_store_mutex};
    // The old store must close (and free its directory lock) first.
    m_store.reset();
    m_params.cache_size = cache_bytes;
    m_params.wipe_existing = false;
    m_store = std::make_shared<CDBWrapper>(m_params);
}
