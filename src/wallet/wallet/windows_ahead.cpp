#include <wallet/wallet/windows_ahead.h>

#include <consensus/serialize/streams.h>
#include <wallet/wallet/loadable_range.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/** Hands every record under `prefix` to `use`; false when the cursor fails
 *  or `use` refuses a record. */
template <typename Use>
bool ForEachRecord(DatabaseBatch& batch, const DataStream& prefix, Use&& use)
{
    auto cursor = batch.GetNewPrefixCursor({prefix.data(), prefix.size()});
    if (!cursor) return false;
    while (true) {
        DataStream key, value;
        const DatabaseCursor::Status status = cursor->Next(key, value);
        if (status == DatabaseCursor::Status::End) return true;
        if (status == DatabaseCursor::Status::Failed) return false;
        try {
            std::string type;
            key >> type;
        } catch (const std::exception&) {
            return false;
        }
        if (!use(key, value)) return false;
    }
}

//! The cache records of descriptor `id`; nullopt when any does not read.
std::optional<DescriptorCache> ReadCache(DatabaseBatch& batch, const uint256& id)
{
    DescriptorCache cache;
    for (const bool last_hardened : {false, true}) {
        DataStream prefix;
        prefix << (last_hardened ? DBKeys::WALLETDESCRIPTORLHCACHE : DBKeys::WALLETDESCRIPTORCACHE) << id;
        const bool read = ForEachRecord(batch, prefix, [&](DataStream& key, DataStream& value) {
            const auto record = DecodeDescriptorCacheRecord(key, value, last_hardened);
            if (!record) return false;
            AddCacheRecord(cache, *record, last_hardened);
            return true;
        });
        if (!read) return std::nullopt;
    }
    return cache;
}

bool SameCache(const DescriptorCache& a, const DescriptorCache& b)
{
    return a.GetParentXpubs() == b.GetParentXpubs() && a.GetDerivedXpubs() == b.GetDerivedXpubs() &&
           a.GetLastHardenedXpubs() == b.GetLastHardenedXpubs();
}

} // namespace

void SettleLoadedRange(WalletDescriptor& desc)
{
    if (!desc.descriptor->IsRange()) {
        desc.m_range_start = 0;
        desc.SetEnd(1);
    }
}

WindowsAhead::WindowsAhead(DatabaseBatch& batch, int64_t keypool_target)
    : m_counted{CountLoadPositions(batch, keypool_target)}
{
    // The load refuses the file, as damaged or over the bound: nothing of
    // it is read ahead.
    if (m_counted.Verdict() != LoadVerdict::Loads) return;
    std::vector<WindowRequest>& requests = m_requests;
    const auto read_record = [&](DataStream& key, DataStream& value) {
        try {
            uint256 id;
            key >> id;
            WalletDescriptor desc;
            value >> desc;
            SettleLoadedRange(desc);
            // As read by this second walk: the load proper refuses such a
            // record before its window.
            if (!IsSoundRecordRange(desc.Range())) return true;
            const int64_t positions{WindowPositions(desc)};
            std::optional<DescriptorCache> cache = ReadCache(batch, id);
            if (!cache || m_index.contains(id)) return true;
            m_index.emplace(id, requests.size());
            m_positions += positions;
            requests.push_back(WindowRequest{desc.descriptor, std::move(*cache), desc.m_range_start, desc.GetEnd()});
        } catch (const std::exception&) {
            // Left to the load proper, which reports it.
        }
        return true;
    };
    DataStream prefix;
    prefix << DBKeys::WALLETDESCRIPTOR;
    try {
        // A failed walk leaves the windows read so far, each of which
        // stands on its own; what the walk raises is the load proper's.
        ForEachRecord(batch, prefix, read_record);
    } catch (const std::exception&) {
    }
}

bool WindowsAhead::WantsWorkers() const { return WindowExpansion::WorkersFor(m_positions) > 0; }

void WindowsAhead::Start()
{
    if (m_expansion || m_requests.empty()) return;
    m_expansion = std::make_unique<WindowExpansion>(std::move(m_requests));
    m_requests.clear();
}

std::unique_ptr<PreparedWindow> WindowsAhead::Take(const uint256& id, const WalletDescriptor& desc)
{
    Start();
    const auto it = m_index.find(id);
    if (it == m_index.end() || !m_expansion) return nullptr;
    const WindowRequest& request = m_expansion->Request(it->second);
    if (request.begin != desc.m_range_start || request.end != desc.GetEnd() ||
        request.descriptor->ToString() != desc.descriptor->ToString() || !SameCache(request.cache, desc.key_cache)) {
        return nullptr;
    }
    return m_expansion->Take(it->second);
}

} // namespace wallet
