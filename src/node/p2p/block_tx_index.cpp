/*
 * Answers lookups by txid or wtxid through a binary search in a sorted table that the first lookup
 * builds.
 */
#include <node/p2p/block_tx_index.h>

#include <algorithm>

void BlockTxIndex::Build()
{
    m_ids.reserve(2 * m_block->vtx.size());
    for (uint32_t i = 0; i < m_block->vtx.size(); ++i) {
        const CTransaction& tx{*m_block->vtx[i]};
        m_ids.emplace_back(GenTxid{tx.GetHash()}, i);
        m_ids.emplace_back(GenTxid{tx.GetWitnessHash()}, i);
    }
    // The position breaks ties, so that a repeated id finds its first holder.
    std::sort(m_ids.begin(), m_ids.end());
}

CTransactionRef BlockTxIndex::Find(const GenTxid& id)
{
    if (!m_block) return nullptr;
    if (m_ids.empty()) Build();
    // Lands on the first entry not below id; since equal ids are ordered by position, that is the
    // earliest transaction holding it.
    const auto found{std::lower_bound(m_ids.begin(), m_ids.end(), id,
                                      [](const auto& entry, const GenTxid& key) { return entry.first < key; })};
    if (found == m_ids.end() || found->first != id) return nullptr;
    return m_block->vtx[found->second];
}
