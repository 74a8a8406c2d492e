/*
 * Works out what a transaction costs the mempool in memory, weight and virtual size. The
 * constructor computes weight and memory use once and keeps them, while the sigop-adjusted sizes
 * are derived again on each call from the stored weight and sigop cost. Of the values handled
 * here, only the modified fee changes later.
 */
#include <node/mempool/mempool_entry.h>

#include <common/policy/policy.h>
#include <util/base/memusage.h>
#include <util/base/overflow.h>

#include <utility>

namespace {

//! The shared transaction object with its control block and reference counts.
constexpr size_t SHARED_TRANSACTION_USAGE{192};

size_t ScriptUsage(const CScript& script)
{
    // A script of up to its inline capacity (that of an empty script) lives
    // inside the object.
    static const size_t inline_capacity{CScript{}.capacity()};
    // The size decides whether a heap block is counted, but the capacity is what gets charged, as
    // that is what was allocated.
    return script.size() > inline_capacity ? memusage::MallocUsage(script.capacity()) : 0;
}

size_t WitnessUsage(const CScriptWitness& witness)
{
    // The stack's own array comes first, then the separate block of each item.
    size_t usage{memusage::DynamicUsage(witness.stack)};
    for (const auto& item : witness.stack)
        usage += memusage::DynamicUsage(item);
    return usage;
}

} // namespace

size_t TransactionHeapUsage(const CTransaction& tx)
{
    size_t usage{memusage::DynamicUsage(tx.vin) + memusage::DynamicUsage(tx.vout)};
    for (const auto& input : tx.vin)
        usage += ScriptUsage(input.scriptSig) + WitnessUsage(input.scriptWitness);
    for (const auto& output : tx.vout)
        usage += ScriptUsage(output.scriptPubKey);
    return usage;
}

size_t TransactionMemoryUsage(const CTransaction& tx) { return SHARED_TRANSACTION_USAGE + TransactionHeapUsage(tx); }

// Weight and usage read m_tx because the parameter has been moved from. This relies on m_tx being
// declared before them, and on a non-null transaction.
CTxMemPoolEntry::CTxMemPoolEntry(CTransactionRef tx, CAmount fee, int64_t time, uint32_t entry_height,
                                 uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost,
                                 LockPoints lock_points)
    : m_tx{std::move(tx)}, m_fee{fee}, m_weight{static_cast<int32_t>(TransactionWeight(*m_tx))},
      m_usage{TransactionMemoryUsage(*m_tx)}, m_time{time},
      m_entry_sequence{entry_sequence}, m_height{entry_height}, m_spends_coinbase{spends_coinbase},
      m_sigop_cost{sigop_cost}, m_modified_fee{fee}, m_lock_points{lock_points}
{}

// Weight 400 with sigop cost 80 at 20 bytes per sigop gives max(400, 1600) = 1600, or 400 virtual
// bytes. Changing the setting while entries exist would make the mempool's stored totals disagree
// with a recount.
int32_t CTxMemPoolEntry::GetAdjustedWeight() const
{
    return static_cast<int32_t>(SigOpsAdjustedWeight(m_weight, m_sigop_cost, g_bytes_per_sigop));
}

int32_t CTxMemPoolEntry::GetTxSize() const
{
    return static_cast<int32_t>(VirtualSizeFromWeight(m_weight, m_sigop_cost, g_bytes_per_sigop));
}

void CTxMemPoolEntry::UpdateModifiedFee(CAmount delta)
{
    // Once capped, a delta can't be undone by its negative: max - 10 plus 50 gives max, and minus
    // 50 then gives max - 50.
    m_modified_fee = SaturatingAdd(m_modified_fee, delta);
}
