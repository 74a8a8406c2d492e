/*
 * Walks the coins database twice through one snapshot: first over the coin records, looking up the
 * index entry each spendable coin should have, then over the index entries, looking up the coin
 * each one names. Store and snapshot sit in a control object shared with the database, and the
 * reads here happen under a ReadLease, which is held only if the store has not been released.
 * Check gives its lease up around the progress calls inside the passes, so a stop can take the
 * store away there; the scan then returns what it has counted, with complete still false. Records
 * that do not decode are counted and the walk goes on.
 */
#include <node/coins/recycle_scan.h>

#include <node/coins/txdb.h>

#include <consensus/chain/coins.h>
#include <consensus/serialize/streams.h>
#include <util/threads/sync.h>

#include <stdexcept>

using namespace coindb;

namespace {

//! Records between two progress calls.
constexpr uint64_t PROGRESS_INTERVAL{256};

/** A coin key with nothing after the VARINT index. */
bool DecodeCoinKeyStrict(std::span<const std::byte> key, COutPoint& outpoint)
{
    try {
        SpanReader reader{key};
        CoinKey decoded;
        reader >> decoded;
        // Written before the test for leftover bytes, so outpoint may be changed even when the
        // result is false; use it only on true.
        outpoint = decoded.outpoint;
        return reader.empty();
    } catch (const std::exception&) {
        return false;
    }
}

/** An index key of exactly 41 bytes. */
bool DecodeIndexKeyStrict(std::span<const std::byte> key, int& height, COutPoint& outpoint)
{
    try {
        // The 41 bytes are 1 of prefix, 4 of height, 32 of hash and 4 of output index. A shorter
        // key makes the reader throw, a longer one leaves bytes behind, and both give false.
        SpanReader reader{key};
        uint8_t prefix;
        int32_t stored_height;
        reader >> prefix >> stored_height >> outpoint.hash >> outpoint.n;
        height = stored_height;
        return reader.empty();
    } catch (const std::exception&) {
        return false;
    }
}

/** The value with the obfuscation removed. */
std::vector<std::byte> PlainValue(std::span<const std::byte> raw, const Obfuscation& key)
{
    // Works on a copy, because the raw bytes are a read-only view of a buffer owned elsewhere.
    std::vector<std::byte> value{raw.begin(), raw.end()};
    key.Apply(value, 0);
    return value;
}

/** A coin record with nothing left over, of an unspent coin. */
bool DecodeCoinStrict(std::span<const std::byte> value, Coin& coin)
{
    try {
        SpanReader reader{value};
        reader >> coin;
        return reader.empty() && !coin.IsSpent();
    } catch (const std::exception&) {
        return false;
    }
}

// A view only: the string must outlive every use of the span.
std::span<const std::byte> AsBytes(const std::string& s)
{
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

} // namespace

bool RecycleIndexCheckResult::IsClean() const
{
    // An interrupted scan is not clean even with all counters at zero. The counters decide, not
    // the issue list, which is capped.
    return complete && missing == 0 && orphaned == 0 && height_mismatches == 0 && unexpected == 0 &&
           malformed_coins == 0 && malformed_index_entries == 0;
}

void RecycleIndexCheckResult::AddIssue(std::string kind, std::optional<COutPoint> outpoint,
                                       std::optional<int> index_height, std::optional<int> coin_height)
{
    if (issues.size() >= MAX_ISSUES) return;
    issues.push_back({std::move(kind), outpoint, index_height, coin_height});
}

void RecycleIndexScanControl::ReleaseStore()
{
    // The snapshot was taken from the store, and this may be the store's last owner, so the
    // snapshot has to go first.
    snapshot.reset();
    store.reset();
}

/** Marks the scan as reading the store while it lives, if the store is
 *  still held; a stop waits for it to end. */
class RecycleIndexScan::ReadLease
{
public:
    explicit ReadLease(RecycleIndexScanControl& control) : m_control{control}
    {
        // Testing the store and setting the flag under one lock leaves a stop two cases: it sees
        // the flag and waits, or it has already released the store and the lease is not held.
        const LockGuard lock{m_control.finished_mutex};
        if (!m_control.store) return;
        m_control.reading = true;
        m_held = true;
    }
    ~ReadLease()
    {
        // A lease that never got the store must not clear the flag or wake anyone.
        if (!m_held) return;
        {
            const LockGuard lock{m_control.finished_mutex};
            m_control.reading = false;
        }
        m_control.finished_cv.notify_all();
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    // Test this before calling Store or Snapshot: without the lease their pointers may be null.
    bool Held() const { return m_held; }
    // Stable while the lease is held: a stop waits for the lease's end
    // before it releases them, so they are read here without the lock.
    CDBWrapper& Store() const NO_THREAD_SAFETY_ANALYSIS { return *m_control.store; }
    CDBSnapshot& Snapshot() const NO_THREAD_SAFETY_ANALYSIS { return *m_control.snapshot; }

private:
    RecycleIndexScanControl& m_control;
    bool m_held{false};
};

RecycleIndexScan::RecycleIndexScan(std::shared_ptr<CDBWrapper> store,
                                   std::shared_ptr<RecycleIndexScanControl> control)
    : m_control{std::move(control)}
{
    // Made while the local pointer still owns the store; the move below empties it.
    auto snapshot{std::make_unique<CDBSnapshot>(*store)};
    const LockGuard lock{m_control->finished_mutex};
    m_control->store = std::move(store);
    m_control->snapshot = std::move(snapshot);
}

RecycleIndexScan::~RecycleIndexScan()
{
    {
        // Release and flag change under one lock, so whoever sees finished set also finds the
        // store given up.
        const LockGuard lock{m_control->finished_mutex};
        m_control->ReleaseStore();
        m_control->finished = true;
    }
    m_control->finished_cv.notify_all();
}

uint256 RecycleIndexScan::ReadBestBlock() const
{
    const ReadLease lease{*m_control};
    uint256 hash;
    if (!lease.Held() || lease.Snapshot().Read(DB_BEST_BLOCK, hash) != SnapshotReadStatus::Found) {
        throw std::runtime_error("Unreadable chainstate best block");
    }
    return hash;
}

bool RecycleIndexScan::IsReadyAndFlushed() const
{
    {
        // The inner block ends this lease before ReadBestBlock takes its own. The reading flag is
        // no counter, so the end of a nested lease would clear it for the outer one too.
        const ReadLease lease{*m_control};
        if (!lease.Held()) return false;
        const CDBSnapshot& snap{lease.Snapshot()};
        int32_t format{0};
        int32_t mode{0};
        uint8_t marker{0};
        std::vector<uint256> heads;
        if (snap.Read(DB_FORMAT, format) != SnapshotReadStatus::Found || format != FORMAT_VERSION)
            return false;
        if (snap.Read(DB_RECYCLE_MODE, mode) != SnapshotReadStatus::Found || mode != RECYCLE_MODE_INDEX)
            return false;
        // Only Missing passes here and in the next test, so a record that is present but
        // undecodable also means not ready. BatchWrite keeps the head blocks record from its first
        // batch to its last, so finding it means a flush was cut short or still under way.
        if (snap.Read(DB_RECYCLE_INDEX_REBUILD, marker) != SnapshotReadStatus::Missing) return false;
        if (snap.Read(DB_HEAD_BLOCKS, heads) != SnapshotReadStatus::Missing) return false;
    }
    // A missing best block throws here instead of giving false.
    return !ReadBestBlock().IsNull();
}

RecycleIndexCheckResult RecycleIndexScan::Check(const Progress& progress) const
{
    RecycleIndexCheckResult result;
    std::optional<ReadLease> lease;
    lease.emplace(*m_control);
    if (!lease->Held()) return result;
    std::unique_ptr<CDBIterator> it{lease->Snapshot().CreateIterator()};
    const auto interrupted{[&] { return m_control->interrupt_requested.load(); }};

    // Progress runs with no store read in flight, so that a stop never waits
    // for whatever the callback does; the walk resumes at the same key.
    const auto report{[&](const char* stage) {
        // The key is copied because the iterator that owns it is destroyed next, and the iterator
        // must be gone before the lease ends.
        const std::vector<std::byte> at{it->RawKey().begin(), it->RawKey().end()};
        it.reset();
        lease.reset();
        if (!progress(stage, result)) return false;
        lease.emplace(*m_control);
        // A stop may have released the store during the callback. The iterator is null then, and
        // Check must return without touching it.
        if (!lease->Held()) return false;
        it = lease->Snapshot().CreateIterator();
        it->SeekToSerialized(at);
        return true;
    }};
    const auto first_byte_is{[&](uint8_t prefix) {
        const auto key{it->RawKey()};
        return !key.empty() && key[0] == std::byte{prefix};
    }};

    it->Seek(DB_COIN);
    while (it->IsValid() && first_byte_is(DB_COIN)) {
        if (interrupted()) return result;
        // Tested before counting, so the callback gets the number of finished records: with 600
        // coins it runs at 0, 256 and 512. An empty range gives no call.
        if (result.coins_scanned % PROGRESS_INTERVAL == 0 && !report("coins")) return result;
        ++result.coins_scanned;
        COutPoint outpoint;
        Coin coin;
        const Obfuscation& key{lease->Store().ObfuscationKey()};
        if (!DecodeCoinKeyStrict(it->RawKey(), outpoint) ||
            !DecodeCoinStrict(PlainValue(it->RawValue(), key), coin)) {
            ++result.malformed_coins;
            result.AddIssue("malformed_coin", std::nullopt, std::nullopt, std::nullopt);
        } else if (!coin.out.scriptPubKey.IsUnspendable()) {
            ++result.indexed_coins;
            // Only the entry's presence matters here; the second pass checks its value.
            if (!lease->Store().ReadAtSnapshot(lease->Snapshot(), RecycleIndexKey(coin.nHeight, outpoint))) {
                ++result.missing;
                result.AddIssue("missing", outpoint, std::nullopt, static_cast<int>(coin.nHeight));
            }
        }
        it->Advance();
    }

    it->Seek(DB_RECYCLE_INDEX);
    while (it->IsValid() && first_byte_is(DB_RECYCLE_INDEX)) {
        if (interrupted()) return result;
        if (result.index_entries % PROGRESS_INTERVAL == 0 && !report("index")) return result;
        ++result.index_entries;
        const Obfuscation& key{lease->Store().ObfuscationKey()};
        int index_height{0};
        COutPoint outpoint;
        if (!DecodeIndexKeyStrict(it->RawKey(), index_height, outpoint) ||
            PlainValue(it->RawValue(), key) != std::vector<std::byte>{std::byte{0x00}}) {
            ++result.malformed_index_entries;
            result.AddIssue("malformed_index_entry", std::nullopt, std::nullopt, std::nullopt);
            it->Advance();
            continue;
        }
        DataStream coin_key;
        coin_key << CoinKey{DB_COIN, outpoint};
        const std::optional<std::string> raw{lease->Store().ReadAtSnapshot(lease->Snapshot(), coin_key)};
        Coin coin;
        if (!raw) {
            ++result.orphaned;
            result.AddIssue("orphaned", outpoint, index_height, std::nullopt);
        } else if (DecodeCoinStrict(PlainValue(AsBytes(*raw), key), coin)) {
            if (coin.out.scriptPubKey.IsUnspendable()) {
                ++result.unexpected;
                result.AddIssue("unexpected", outpoint, index_height, static_cast<int>(coin.nHeight));
            } else if (index_height != static_cast<int>(coin.nHeight)) {
                // One wrong height shows up twice: for a coin of height 120 indexed only at 100,
                // the first pass finds no entry at 120 and counts it missing, and this pass counts
                // a mismatch.
                ++result.height_mismatches;
                result.AddIssue("height_mismatch", outpoint, index_height, static_cast<int>(coin.nHeight));
            }
        }
        it->Advance();
    }
    // A read error also makes the iterator invalid and ends the loop, so reaching this line does
    // not prove that the whole range was read.
    it->CheckStatus();
    it.reset();
    lease.reset();
    // The callback still sees complete as false at this stage; its return value becomes the flag.
    // After an interrupt it is not called.
    if (!interrupted()) result.complete = progress("complete", result);
    return result;
}
