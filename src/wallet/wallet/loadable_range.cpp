#include <wallet/wallet/loadable_range.h>

#include <consensus/serialize/streams.h>
#include <util/format/tinyformat.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletdb/walletdb.h>

#include <exception>
#include <limits>
#include <map>
#include <set>

namespace wallet {

namespace {

constexpr int64_t LARGEST_INDEX{DescriptorScriptPubKeyMan::MAX_DERIVATION_INDEX};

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
    if (!cursor) return;
    while (true) {
        DataStream key, value;
        if (cursor->Next(key, value) != DatabaseCursor::Status::Record) return;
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

int64_t MaxLoadablePositions(int64_t keypool_target)
{
    const int64_t target{std::clamp<int64_t>(keypool_target, 0, MAX_KEYPOOL_TARGET)};
    return MAX_USED_POSITIONS + MAX_WRITTEN_WINDOW + MAX_ACTIVE_DESCRIPTORS * target;
}

int64_t WindowPositions(const WalletDescriptor& desc)
{
    if (!desc.descriptor->IsRange()) return 1;
    return std::max<int64_t>(int64_t{desc.GetEnd()} - int64_t{desc.m_range_start}, 0);
}

int64_t PositionsToLoad(const WalletDescriptor& desc, bool active, int64_t keypool_target)
{
    const int64_t window{WindowPositions(desc)};
    if (!desc.descriptor->IsRange() || !active) return window;
    // The top-up's end (see DescriptorScriptPubKeyMan::TopUpEnd); it
    // derives from the window's count of positions on.
    const int64_t target{std::clamp<int64_t>(keypool_target, 0, LARGEST_INDEX)};
    const int64_t pool_end{std::min<int64_t>(int64_t{desc.m_next_index} + target, LARGEST_INDEX)};
    const int64_t top_up_end{std::max<int64_t>(pool_end, desc.GetEnd())};
    return window + std::max<int64_t>(top_up_end - window, 0);
}

void LoadPositions::Add(const uint256& id, const WalletDescriptor& desc, bool active)
{
    const int64_t positions{PositionsToLoad(desc, active, m_keypool_target)};
    m_total = SaturatingAdd(m_total, positions);
    ++m_records;
    if (positions > m_widest) {
        m_widest = positions;
        m_widest_id = id;
        m_widest_start = desc.m_range_start;
        m_widest_end = desc.GetEnd();
        m_widest_next = desc.m_next_index;
        m_widest_active = active;
    }
}

std::string LoadPositions::RefusalText() const
{
    return tinyformat::FormatToString(
        "Error: the %u descriptors of this wallet ask for %d positions to be derived at load, more than the %d "
        "a wallet ever stores; the records are damaged or were edited (the most, %d, for %s descriptor %s: "
        "range start %d, end %d, next index %d)",
        m_records, m_total, MaxLoadablePositions(m_keypool_target), m_widest,
        m_widest_active ? "active" : "inactive", m_widest_id.HexText(), m_widest_start, m_widest_end,
        m_widest_next);
}

LoadPositions CountLoadPositions(DatabaseBatch& batch, int64_t keypool_target)
{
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
        positions.Add(id, desc, active.contains(id));
    });
    return positions;
}

bool CheckLoadPositions(CWallet& wallet, DatabaseBatch& batch)
{
    const LoadPositions positions{CountLoadPositions(batch, wallet.m_keypool_size)};
    if (positions.Loadable()) return true;
    wallet.WalletLogPrintf("%s\n", positions.RefusalText());
    return false;
}

} // namespace wallet
