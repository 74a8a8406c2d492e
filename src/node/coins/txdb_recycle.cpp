// The recycle records of the coins database: the height index kept by
// BatchWrite, its lookups and rebuild, the pool balance and the markers.
#include <node/coins/txdb.h>

#include <node/coins/coinscache.h>
#include <node/coins/recycle_scan.h>

#include <consensus/amount/amount.h>
#include <consensus/serialize/streams.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <array>
#include <cstring>
#include <span>
#include <stdexcept>

using namespace coindb;

namespace {

bool Spendable(const Coin& coin) { return !coin.out.scriptPubKey.IsUnspendable(); }

/** A one-byte key followed by 32 zero bytes: the first key of its group
 *  that could hold a hash. */
std::vector<std::byte> PrefixAndZeroHash(uint8_t prefix)
{
    std::vector<std::byte> key(33, std::byte{0});
    key[0] = std::byte{prefix};
    return key;
}

/** Whether the iterator stands in the group of `prefix`; an empty key
 *  throws `unreadable`. */
bool InGroup(const CDBIterator& it, uint8_t prefix, const char* unreadable)
{
    const auto key{it.RawKey()};
    if (key.empty()) throw std::runtime_error(unreadable);
    return key[0] == std::byte{prefix};
}

/** The 41 bytes of an index entry's key, written into local memory, so
 *  that a flush hands them to its batch in one piece rather than field by
 *  field. */
class IndexKeyBytes
{
public:
    IndexKeyBytes(uint32_t height, const COutPoint& outpoint)
    {
        Serialize(*this, RecycleIndexEntryKey{.height = height, .outpoint = outpoint});
        Assert(m_size == m_bytes.size());
    }

    void write(std::span<const std::byte> bytes)
    {
        Assert(bytes.size() <= m_bytes.size() - m_size);
        std::memcpy(m_bytes.data() + m_size, bytes.data(), bytes.size());
        m_size += bytes.size();
    }
    std::span<const std::byte> Bytes() const { return m_bytes; }

private:
    std::array<std::byte, 1 + 4 + 32 + 4> m_bytes;
    size_t m_size{0};
};

/** The index entry of a coin: its key and the value 0x00. */
void PutIndexEntry(CDBBatch& batch, uint32_t height, const COutPoint& outpoint)
{
    batch.Write(IndexKeyBytes{height, outpoint}.Bytes(), uint8_t{0});
}

} // namespace

void CCoinsViewDB::UpdateRecycleIndex(CDBBatch& batch, const CoinsCachePair& entry) const
{
    const COutPoint& outpoint{entry.first};
    // A FRESH entry is one the store holds no unspent coin for (and the store
    // keeps no spent ones), so it has no index entry to erase: the read would
    // only find nothing. Most entries of a sync's flush are FRESH.
    if (!entry.second.IsFresh()) {
        if (const std::optional<Coin> stored{GetCoin(outpoint)}; stored && Spendable(*stored)) {
            batch.DeleteSerialized(IndexKeyBytes{stored->nHeight, outpoint}.Bytes());
        }
    }
    const Coin& coin{entry.second.coin};
    if (!coin.IsSpent() && Spendable(coin)) PutIndexEntry(batch, coin.nHeight, outpoint);
}

std::set<COutPoint> CCoinsViewDB::GetCoinsByHeight(uint32_t height) const
{
    if (m_options.recycle_mode != RECYCLE_MODE_INDEX || !IsRecycleIndexReady()) {
        throw std::runtime_error("Recycle height index is not ready");
    }
    std::set<COutPoint> result;
    const std::unique_ptr<CDBIterator> it{Store().CreateIterator()};
    it->SeekToSerialized(RecycleIndexKey(height, COutPoint{Txid{}, 0}));
    for (; it->IsValid() && InGroup(*it, DB_RECYCLE_INDEX, "Unreadable recycle index key"); it->Advance()) {
        uint32_t entry_height;
        COutPoint outpoint;
        try {
            ReadRecycleIndexKey(it->RawKey(), entry_height, outpoint);
        } catch (const std::exception&) {
            throw std::runtime_error("Corrupt recycle index key");
        }
        if (entry_height != height) break;
        result.insert(outpoint);
    }
    it->CheckStatus();
    return result;
}

CAmount CCoinsViewDB::GetRecyclePool() const
{
    int64_t pool{0};
    if (!ReadRecord(DB_RECYCLE_POOL, pool) || !MoneyRange(pool)) {
        throw std::runtime_error("Missing or invalid recycle pool balance");
    }
    return pool;
}

bool CCoinsViewDB::IsRecycleIndexReady() const
{
    int32_t format{0};
    int32_t mode{0};
    return ReadRecord(DB_FORMAT, format) && format == FORMAT_VERSION && ReadRecord(DB_RECYCLE_MODE, mode) &&
           mode == RECYCLE_MODE_INDEX && !Store().KeyExists(DB_RECYCLE_INDEX_REBUILD);
}

std::optional<int> CCoinsViewDB::ReadRecycleMode(const CDBWrapper& store)
{
    {
        const std::unique_ptr<CDBIterator> it{store.CreateIterator()};
        it->SeekToSerialized(PrefixAndZeroHash(DB_LEGACY_COINS));
        if (it->IsValid()) {
            const auto key{it->RawKey()};
            if (!key.empty() && key[0] == std::byte{DB_LEGACY_COINS}) return std::nullopt;
        }
        it->CheckStatus();
    }
    int32_t format{0};
    int32_t mode{0};
    if (!store.ReadOrThrow(DB_FORMAT, format) || format != FORMAT_VERSION) return std::nullopt;
    if (!store.ReadOrThrow(DB_RECYCLE_MODE, mode) || mode < RECYCLE_MODE_NONE || mode > RECYCLE_MODE_BLOCK) {
        return std::nullopt;
    }
    return mode;
}

bool CCoinsViewDB::RecycleModeMismatch() const
{
    const std::optional<int> stored{ReadRecycleMode(Store())};
    return !stored || *stored != m_options.recycle_mode;
}

bool CCoinsViewDB::RebuildRecycleIndex(const std::function<bool()>& interrupted)
{
    if (m_options.recycle_mode != RECYCLE_MODE_INDEX) return true;
    const std::optional<int> stored{ReadRecycleMode(Store())};
    if (!stored || *stored != m_options.recycle_mode) {
        throw std::runtime_error("Unsupported chainstate format; synchronize a fresh data directory");
    }
    {
        CDBBatch marker{Store()};
        marker.Write(DB_RECYCLE_INDEX_REBUILD, uint8_t{1});
        Store().WriteBatch(marker, /*fSync=*/true);
    }
    const auto write_if_full{[&](CDBBatch& batch) {
        if (batch.ApproximateSize() <= m_options.max_batch_bytes) return;
        Store().WriteBatch(batch);
        batch.Clear();
    }};

    // Erase the old index.
    {
        CDBBatch batch{Store()};
        const std::unique_ptr<CDBIterator> it{Store().CreateIterator()};
        for (it->Seek(DB_RECYCLE_INDEX);
             it->IsValid() && InGroup(*it, DB_RECYCLE_INDEX, "Unreadable recycle index key"); it->Advance()) {
            if (interrupted()) return false;
            uint32_t height;
            COutPoint outpoint;
            try {
                ReadRecycleIndexKey(it->RawKey(), height, outpoint);
            } catch (const std::exception&) {
                throw std::runtime_error("Corrupt recycle index key");
            }
            // The key as found: one longer than 41 bytes is stale too.
            batch.DeleteSerialized(it->RawKey());
            write_if_full(batch);
        }
        it->CheckStatus();
        Store().WriteBatch(batch);
    }

    // Index every coin.
    CDBBatch batch{Store()};
    const std::unique_ptr<CDBIterator> it{Store().CreateIterator()};
    for (it->Seek(DB_COIN); it->IsValid() && InGroup(*it, DB_COIN, "Unreadable coin key"); it->Advance()) {
        if (interrupted()) return false;
        CoinKey coin_key;
        if (!it->GetKey(coin_key)) throw std::runtime_error("Corrupt coin key");
        Coin coin;
        if (!it->GetValue(coin)) throw std::runtime_error("Corrupt coin during recycle index rebuild");
        if (Spendable(coin)) PutIndexEntry(batch, coin.nHeight, coin_key.outpoint);
        write_if_full(batch);
    }
    it->CheckStatus();
    batch.Erase(DB_RECYCLE_INDEX_REBUILD);
    Store().WriteBatch(batch, /*fSync=*/true);
    LogAtInfo("Rebuilt recycle height index from current UTXOs\n");
    return true;
}

std::unique_ptr<RecycleIndexScan> CCoinsViewDB::StartRecycleIndexScan()
{
    if (m_options.recycle_mode != RECYCLE_MODE_INDEX)
        throw std::runtime_error("Recycle height index is disabled");
    if (!m_scan_control.expired()) return nullptr;
    auto control{std::make_shared<RecycleIndexScanControl>()};
    auto scan{std::make_unique<RecycleIndexScan>(m_store, control)};
    if (!scan->IsReadyAndFlushed()) {
        throw std::runtime_error("Recycle index check requires a ready, fully flushed chainstate");
    }
    m_scan_control = control;
    return scan;
}

void CCoinsViewDB::StopRecycleIndexScan()
{
    const std::shared_ptr<RecycleIndexScanControl> control{m_scan_control.lock()};
    if (!control) return;
    control->interrupt_requested = true;
    UniqueLock lock{control->finished_mutex};
    control->finished_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(control->finished_mutex) {
        return control->finished || !control->reading;
    });
    control->ReleaseStore();
}
