/*
 * Sums the positions that a wallet's descriptor records would have a load derive, and turns that
 * sum into a verdict, a log text or a refused write. Two routes feed the same LoadPositions
 * accumulator: CountLoadPositions reads the records through a database batch, while
 * CountPositionsAfter combines the managers in memory with the pending changes. Both price a
 * record with PositionsToLoad and compare the total with MaxLoadablePositions, so the load check
 * and the write check follow one rule. Records have to be added before the verdict or a text is
 * asked for, since those describe what has been counted so far.
 */
#include <wallet/wallet/loadable_range.h>

#include <consensus/serialize/streams.h>
#include <util/format/tinyformat.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>

namespace wallet {

namespace {

constexpr int64_t LARGEST_INDEX{DescriptorScriptPubKeyMan::MAX_DERIVATION_INDEX};

// The test subtracts from the maximum instead of adding first, so it cannot overflow itself: with
// `a` five below the maximum and `b` 10 the result is the maximum. A total that reaches the
// maximum stays there and so remains above the bound.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    // Both are counts, never negative.
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

/** Walks the records under `prefix` (a type string and what follows it),
 *  handing each key (past its type string) and value to `use`; a record
 *  `use` cannot read is skipped. */
template <typename Use>
void WalkRecords(DatabaseBatch& batch, const DataStream& prefix, Use&& use)
{
    auto cursor = batch.GetNewPrefixCursor({prefix.data(), prefix.size()});
    // Without a cursor nothing is visited, and the caller goes on with what it has gathered so
    // far.
    if (!cursor) return;
    while (true) {
        DataStream key, value;
        if (cursor->Next(key, value) != DatabaseCursor::Status::Record) return;
        // The try block sits inside the loop so that an unreadable record ends only its own turn
        // and the walk goes on to the next one.
        try {
            std::string type;
            key >> type;
            use(key, value);
        } catch (const std::exception&) {
            // Left to the load proper, which reports it.
        }
    }
}

//! The ids the active-descriptor records of the file name.
std::set<uint256> ReadActiveIds(DatabaseBatch& batch)
{
    std::set<uint256> ids;
    // Both record types fill one set, because only being active matters for the count, not the
    // receiving or change role. The id is taken from the value; the rest of the key stays unread.
    for (const std::string* type : {&DBKeys::ACTIVEEXTERNALSPK, &DBKeys::ACTIVEINTERNALSPK}) {
        DataStream prefix;
        prefix << *type;
        WalkRecords(batch, prefix, [&ids](DataStream&, DataStream& value) {
            uint256 id;
            value >> id;
            ids.insert(id);
        });
    }
    return ids;
}

} // namespace

std::string DamagedRecordText(const uint256& id, const RecordRange& range)
{
    return tinyformat::FormatToString(
        "Error: descriptor %s has range start %d, end %d and next index %d, which "
        "the wallet never writes; the record is damaged or was edited",
        id.HexText(), range.start, range.end, range.next);
}

// Expects a target already raised to the minimum: a 0 passed here would be printed as
// "-keypool=0", without the explanation.
std::string KeypoolTargetText(int64_t keypool_target)
{
    if (keypool_target != MIN_KEYPOOL_TARGET)
        return tinyformat::FormatToString("-keypool=%d", keypool_target);
    return tinyformat::FormatToString("-keypool=%d (the smallest key pool; a lower -keypool counts as %d)",
                                      MIN_KEYPOOL_TARGET, MIN_KEYPOOL_TARGET);
}

int64_t MaxLoadablePositions(int64_t keypool_target)
{
    // A target above the maximum widens the bound no further, although PositionsToLoad still
    // counts such a target up to LARGEST_INDEX. A negative one counts as 0 and cannot shrink the
    // bound.
    const int64_t target{std::clamp<int64_t>(keypool_target, 0, MAX_KEYPOOL_TARGET)};
    return MAX_USED_POSITIONS + MAX_WRITTEN_WINDOW + MAX_ACTIVE_DESCRIPTORS * target;
}

int64_t WindowPositions(const RecordRange& range)
{
    if (!range.ranged) return 1;
    // Both ends are widened before the subtraction: a start of -2147483648 and an end of
    // 2147483647 give 4294967295, which 32 bits could not hold.
    return std::max<int64_t>(int64_t{range.end} - int64_t{range.start}, 0);
}

int64_t WindowPositions(const WalletDescriptor& desc) { return WindowPositions(desc.Range()); }

int64_t PositionsToLoad(const RecordRange& range, bool active, int64_t keypool_target)
{
    const int64_t window{WindowPositions(range)};
    if (!range.ranged || !active) return window;
    // The top-up goes on from where the window ends (from the range start
    // when the window is empty) to the end it leaves.
    const uint64_t target{static_cast<uint64_t>(std::clamp<int64_t>(keypool_target, 0, LARGEST_INDEX))};
    // The target was clamped before its cast to unsigned, where a negative value would have turned
    // into a huge one.
    const int64_t top_up_end{DescriptorScriptPubKeyMan::RecordTopUpEnd(range, target)};
    const int64_t derived_end{std::max(range.start, range.end)};
    // For start 0, end 1000, next index 500 and target 1000, the window costs 1000 and the top-up
    // runs to 1500, adding 500, so the record costs 1500. With a next index of 0 the top-up ends
    // at 1000 and adds nothing.
    return window + std::max<int64_t>(top_up_end - derived_end, 0);
}

int64_t PositionsToLoad(const WalletDescriptor& desc, bool active, int64_t keypool_target)
{
    return PositionsToLoad(desc.Range(), active, keypool_target);
}

void LoadPositions::Add(const uint256& id, const RecordRange& range, bool active)
{
    const int64_t positions{PositionsToLoad(range, active, m_keypool_target)};
    m_total = SaturatingAdd(m_total, positions);
    ++m_records;
    // The range itself is kept, not just its cost, so that TotalWith can price the record again
    // under another target.
    m_counted.emplace_back(range, active);
    // A damaged record still enters the total and competes for the widest; only the first one is
    // remembered for the log.
    if (!m_damaged && !IsSoundRecordRange(range)) m_damaged.emplace(id, range);
    // Starting from -1 lets even a record of zero positions become the widest, so the refusal text
    // has one to name. On a tie the earlier record stays.
    if (positions > m_widest) {
        m_widest = positions;
        m_widest_id = id;
        m_widest_start = range.start;
        m_widest_end = range.end;
        m_widest_next = range.next;
        m_widest_active = active;
    }
}

void LoadPositions::Add(const uint256& id, const WalletDescriptor& desc, bool active)
{
    Add(id, desc.Range(), active);
}

int64_t LoadPositions::TotalWith(int64_t keypool_target) const
{
    int64_t total{0};
    for (const auto& [range, active] : m_counted)
        total = SaturatingAdd(total, PositionsToLoad(range, active, keypool_target));
    return total;
}

LoadVerdict LoadPositions::Verdict() const
{
    if (m_damaged) return LoadVerdict::Damaged;
    return Loadable() ? LoadVerdict::Loads : LoadVerdict::OverTheBound;
}

std::string LoadPositions::DamagedText() const
{
    return m_damaged ? DamagedRecordText(m_damaged->first, m_damaged->second) : std::string{};
}

std::optional<int64_t> LoadPositions::LoadingKeypool() const
{
    if (Verdict() != LoadVerdict::OverTheBound) return std::nullopt;
    const auto active =
        std::count_if(m_counted.begin(), m_counted.end(), [](const auto& r) { return r.second; });
    // With more active records than this, a step of the target could add more to the total than to
    // the bound, and the halving below would no longer be valid.
    if (active > MAX_ACTIVE_DESCRIPTORS) return std::nullopt;
    const auto loads = [this](int64_t target) { return TotalWith(target) <= MaxLoadablePositions(target); };
    // Over the bound with `below`, within it with `above`: halved until the
    // two meet, `above` is the smallest target that loads.
    int64_t below{std::clamp<int64_t>(m_keypool_target, 0, MAX_KEYPOOL_TARGET)};
    int64_t above{MAX_KEYPOOL_TARGET};
    // If even the largest target fails, no smaller one can load, so there is nothing to search
    // for.
    if (below >= above || !loads(above)) return std::nullopt;
    // From 1 and 9 with 4 as the smallest loading target: 5 loads, 3 fails, 4 loads, and the loop
    // stops at 3 and 4, returning 4.
    while (above - below > 1) {
        const int64_t middle{below + (above - below) / 2};
        (loads(middle) ? above : below) = middle;
    }
    return above;
}

std::string LoadPositions::RefusalText() const
{
    const std::optional<int64_t> keypool{LoadingKeypool()};
    // Either text continues the sentence after "more than the <bound>" in the format below, so
    // both must read on from there.
    const std::string why{keypool
                              ? tinyformat::FormatToString(
                                    "a wallet with %s may load; the records were written with a larger key "
                                    "pool and load with -keypool=%d",
                                    KeypoolTargetText(m_keypool_target), *keypool)
                              : std::string{"a wallet ever stores; the records are damaged or were edited"}};
    return tinyformat::FormatToString(
        "Error: the %u descriptors of this wallet ask for %d positions to be derived at load, more than the %d "
        "%s (the most, %d, for %s descriptor %s: range start %d, end %d, next index %d)",
        m_records, m_total, MaxLoadablePositions(m_keypool_target), why, m_widest,
        m_widest_active ? "active" : "inactive", m_widest_id.HexText(), m_widest_start, m_widest_end,
        m_widest_next);
}

std::string LoadPositions::WriteRefusalText() const
{
    // Starts in lower case and without "Error:" because CheckWrittenPositions also appends it to
    // its own log prefix.
    return tinyformat::FormatToString(
        "the wallet's descriptors would then ask its next load to derive %d keys, more than the %d a wallet may "
        "load, and the wallet file would no longer load; nothing was changed",
        m_total, MaxLoadablePositions(m_keypool_target));
}

LoadPositions CountLoadPositions(DatabaseBatch& batch, int64_t keypool_target)
{
    // Gathered before the walk, since whether a descriptor is active is stored in separate
    // records.
    const std::set<uint256> active{ReadActiveIds(batch)};
    LoadPositions positions{keypool_target};
    DataStream prefix;
    prefix << DBKeys::WALLETDESCRIPTOR;
    WalkRecords(batch, prefix, [&](DataStream& key, DataStream& value) {
        uint256 id;
        key >> id;
        WalletDescriptor desc;
        value >> desc;
        // As the load reads it.
        SettleLoadedRange(desc);
        // Counting comes last, after everything that may throw while reading, so a skipped record
        // leaves no partial count.
        positions.Add(id, desc, active.contains(id));
    });
    return positions;
}

DBErrors CheckLoadPositions(CWallet& wallet, const LoadPositions& counted)
{
    const LoadVerdict verdict{counted.Verdict()};
    if (verdict == LoadVerdict::Loads) return DBErrors::Ok;
    if (verdict == LoadVerdict::Damaged) {
        wallet.WalletLogPrintf("%s\n", counted.DamagedText());
        return DBErrors::Corrupted;
    }
    wallet.WalletLogPrintf("%s\n", counted.RefusalText());
    return DBErrors::DescriptorRangeTooLarge;
}

LoadPositions CountPositionsAfter(CWallet& wallet, const std::vector<RecordChange>& changes)
{
    // Held until the return, so the active set and the manager map are read under the same lock.
    LockGuard lock{wallet.m_wallet_mutex};
    std::set<uint256> active;
    for (ScriptPubKeyMan* manager : wallet.ActiveManagers())
        active.insert(manager->GetManagerId());
    std::set<uint256> changed;
    for (const RecordChange& change : changes) {
        changed.insert(change.id);
        // Affects only managers counted from memory; a record that is itself in `changes` takes
        // its state from its own entry.
        if (change.deactivated) active.erase(*change.deactivated);
    }
    LoadPositions positions{wallet.m_keypool_size};
    for (const auto& [id, manager] : wallet.m_spk_managers) {
        // The pending entry replaces the record in memory; counting both would charge the
        // descriptor twice.
        if (changed.contains(id)) continue;
        const auto* descriptor_manager = dynamic_cast<const DescriptorScriptPubKeyMan*>(manager.get());
        if (descriptor_manager) positions.Add(id, descriptor_manager->PublishedRange(), active.contains(id));
    }
    // Also counts ids that have no manager yet. Each entry is added as it stands, so an id listed
    // twice counts twice.
    for (const RecordChange& change : changes)
        positions.Add(change.id, change.range, change.active);
    return positions;
}

util::Result<void> CheckWrittenPositions(CWallet& wallet, const std::vector<RecordChange>& changes)
{
    const LoadPositions positions{CountPositionsAfter(wallet, changes)};
    if (positions.Loadable()) return {};
    const std::string text{positions.WriteRefusalText()};
    wallet.WalletLogPrintf("Refused a change of %u descriptor records: %s\n", changes.size(), text);
    return util::Error{BilingualFromText(text)};
}

util::Result<void> CheckWrittenPositions(CWallet& wallet, const RecordChange& change)
{
    return CheckWrittenPositions(wallet, std::vector<RecordChange>{change});
}

} // namespace wallet
