/*
 * Stores a transaction under its witness hash, growing the list until full and then overwriting
 * slots in rotation.
 */
#include <node/p2p/extra_txns.h>

namespace node {

void ExtraTxnRing::Add(const CTransactionRef& tx)
{
    if (m_capacity == 0) return;
    Entry entry{tx->GetWitnessHash(), tx};
    if (m_entries.size() < m_capacity) {
        m_entries.push_back(std::move(entry));
    } else {
        m_entries[m_next] = std::move(entry);
    }
    m_next = (m_next + 1) % m_capacity;
}

} // namespace node
