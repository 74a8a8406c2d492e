// The ring of extra transactions kept for rebuilding compact blocks:
// transactions the node saw but did not pool (orphans, rejected or replaced
// ones), which a compact block may still contain. It fills up to its
// capacity and then overwrites its oldest entry; it is never emptied.
#ifndef ZARNOCK_NODE_P2P_EXTRA_TXNS_H
#define ZARNOCK_NODE_P2P_EXTRA_TXNS_H

#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_identifier.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace node {

class ExtraTxnRing
{
public:
    using Entry = std::pair<Wtxid, CTransactionRef>;

    //! A ring of at most `capacity` entries; 0 keeps nothing.
    explicit ExtraTxnRing(uint32_t capacity) : m_capacity{capacity} {}

    /** Appends while below capacity, else replaces the oldest entry. Storage
     *  grows with the entries: the capacity is a user setting and may be far
     *  larger than what is ever stored. */
    void Add(const CTransactionRef& tx);

    //! Every entry, in slot order.
    const std::vector<Entry>& Entries() const { return m_entries; }
    //! The slot written next.
    size_t Next() const { return m_next; }
    uint32_t Capacity() const { return m_capacity; }

private:
    const uint32_t m_capacity;
    std::vector<Entry> m_entries;
    size_t m_next{0};
};

} // namespace node

#endif // ZARNOCK_NODE_P2P_EXTRA_TXNS_H
