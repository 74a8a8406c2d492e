#include <consensus/script/sigcache_cuckoo.h>

#include <compat/largetable.h>
#include <crypto/bytes/common.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

// Fresh zeroed pages are usable as entries: all-zero bytes are the zero
// entry, and an entry needs no constructor or destructor run.
static_assert(std::is_trivially_copyable_v<uint256> && std::is_trivially_destructible_v<uint256>);

uint32_t CuckooCache::Setup(uint32_t requested_slots)
{
    m_size = std::max<uint32_t>(2, requested_slots);
    m_depth_limit = static_cast<uint8_t>(std::log2(static_cast<float>(m_size)));
    ResizeTable();
    const size_t flag_bytes = (static_cast<size_t>(m_size) + 7) / 8;
    m_collection_flags = std::make_unique<std::atomic<uint8_t>[]>(flag_bytes);
    for (size_t i = 0; i < flag_bytes; ++i) m_collection_flags[i].store(0xff, std::memory_order_relaxed);
    m_epoch_flags.resize(m_size);
    m_epoch_size = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{45} * m_size / 100));
    m_epoch_counter = m_epoch_size;
    return m_size;
}

void CuckooCache::ResizeTable()
{
    const size_t bytes{size_t{m_size} * sizeof(uint256)};
    std::unique_ptr<uint256[], UnmapTable> memory{static_cast<uint256*>(MapLargeTable(bytes)), UnmapTable{bytes}};
    if (!memory) throw std::bad_alloc{};
    // A table set up again keeps the entries of the slots both sizes have.
    const size_t kept{std::min<size_t>(m_table.size(), m_size)};
    std::copy_n(m_table.begin(), kept, memory.get());
    m_table = std::span<uint256>{memory.get(), m_size};
    m_table_memory = std::move(memory);
}

void CuckooCache::UnmapTable::operator()(uint256* table) const noexcept
{
    UnmapLargeTable(table, m_bytes);
}

CuckooCache::Slots CuckooCache::SlotsOf(const uint256& entry) const
{
    Slots slots;
    for (size_t i = 0; i < slots.size(); ++i) {
        const uint64_t word = ReadLE32(entry.data() + 4 * i);
        slots[i] = static_cast<uint32_t>((word * m_size) >> 32);
    }
    return slots;
}

void CuckooCache::EpochCheck()
{
    if (m_epoch_counter != 0) {
        --m_epoch_counter;
        return;
    }
    uint32_t live_in_epoch = 0;
    for (uint32_t slot = 0; slot < m_size; ++slot) {
        live_in_epoch += m_epoch_flags[slot] && !IsCollectable(slot);
    }
    if (live_in_epoch >= m_epoch_size) {
        // A new epoch: the current one becomes the previous, and what was
        // the previous may be overwritten.
        for (uint32_t slot = 0; slot < m_size; ++slot) {
            if (m_epoch_flags[slot]) {
                m_epoch_flags[slot] = false;
            } else {
                AllowCollection(slot);
            }
        }
        m_epoch_counter = m_epoch_size;
    } else {
        // Look again once enough inserts could have filled the epoch, but
        // not so rarely that a mostly-erased table is never turned over.
        m_epoch_counter = std::max(m_epoch_size / 16, m_epoch_size - live_in_epoch);
    }
}

void CuckooCache::Insert(const uint256& entry)
{
    EpochCheck();
    Slots slots = SlotsOf(entry);
    for (const uint32_t slot : slots) {
        if (m_table[slot] == entry) {
            PreventCollection(slot);
            m_epoch_flags[slot] = true;
            return;
        }
    }

    uint256 in_hand = entry;
    bool epoch = true;
    uint32_t last = NO_SLOT;
    for (uint8_t round = 0; round < m_depth_limit; ++round) {
        for (const uint32_t slot : slots) {
            if (!IsCollectable(slot)) continue;
            m_table[slot] = in_hand;
            PreventCollection(slot);
            m_epoch_flags[slot] = epoch;
            return;
        }
        // Every candidate is live: displace the one after the slot the
        // element in hand was just taken from (the second candidate on the
        // first round), so the walk does not bounce between two slots.
        const auto found = std::find(slots.begin(), slots.end(), last);
        const size_t next = (static_cast<size_t>(found - slots.begin()) + 1) & 7;
        last = slots[next];
        std::swap(m_table[last], in_hand);
        const bool displaced_epoch = m_epoch_flags[last];
        m_epoch_flags[last] = epoch;
        epoch = displaced_epoch;
        slots = SlotsOf(in_hand);
    }
    // Out of rounds: the element in hand is dropped.
}

bool CuckooCache::Contains(const uint256& entry, bool erase) const
{
    for (const uint32_t slot : SlotsOf(entry)) {
        if (m_table[slot] == entry) {
            // Read before writing: many threads may hit the same entry, and
            // a bit that is already set needs no contended write.
            if (erase && !IsCollectable(slot)) AllowCollection(slot);
            return true;
        }
    }
    return false;
}
