// The spends map, the wallet output map and the checks built on them.
#include <wallet/wallet/wallet.h>

#include <crypto/bytes/common.h>
#include <util/base/check.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! The bit of `outpoint` in a filter of 2^log_bits bits.
uint64_t SpendSlot(const COutPoint& outpoint, int log_bits)
{
    // Txids are hash outputs: their first word, mixed with the index, spreads
    // well. A poor spread only costs lookups, never a wrong answer.
    const uint64_t word{ReadLE64(outpoint.hash.data()) ^ (uint64_t{outpoint.n} * 0x9e3779b97f4a7c15ULL)};
    return (word * 0xd6e8feb86659fd93ULL) >> (64 - log_bits);
}

} // namespace

bool KeptSpendFilter::MayHave(const COutPoint& outpoint) const
{
    if (m_bits.empty()) return true;
    const uint64_t slot{SpendSlot(outpoint, m_log_bits)};
    return (m_bits[slot >> 6] >> (slot & 63)) & 1;
}

void KeptSpendFilter::Prefetch(const COutPoint& outpoint) const
{
    if (m_bits.empty()) return;
    __builtin_prefetch(&m_bits[SpendSlot(outpoint, m_log_bits) >> 6], 1);
}

void KeptSpendFilter::Added(const Table& spends, const COutPoint& outpoint)
{
    if (m_bits.empty() || 16 * uint64_t{spends.size()} > (uint64_t{1} << m_log_bits)) {
        Rebuild(spends, spends.size());
        return;
    }
    const uint64_t slot{SpendSlot(outpoint, m_log_bits)};
    m_bits[slot >> 6] |= uint64_t{1} << (slot & 63);
}

void KeptSpendFilter::Reserve(const Table& spends, size_t entries)
{
    if (entries <= spends.size()) return;
    if (!m_bits.empty() && 32 * uint64_t{entries} <= (uint64_t{1} << m_log_bits)) return;
    Rebuild(spends, entries);
}

void KeptSpendFilter::Rebuild(const Table& spends, size_t entries)
{
    // About thirty-two bits per entry, so the next rebuild comes once the
    // table has doubled: each entry is passed over a bounded number of times
    // however the table grows.
    m_log_bits = 6;
    while (m_log_bits < 62 && (uint64_t{1} << m_log_bits) < 32 * uint64_t{std::max(entries, spends.size())})
        ++m_log_bits;
    m_bits.assign(size_t{1} << (m_log_bits - 6), 0);
    for (const auto& [outpoint, spender] : spends) {
        const uint64_t slot{SpendSlot(outpoint, m_log_bits)};
        m_bits[slot >> 6] |= uint64_t{1} << (slot & 63);
    }
}

void CWallet::AddTxSpends(const CWalletTx& wtx, std::span<const uint64_t> hashes)
{
    // A coinbase spends nothing that can be the wallet's.
    if (wtx.IsCoinBase()) return;
    const CTransaction& tx = *wtx.GetTx();
    Assert(hashes.empty() || hashes.size() == tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const COutPoint& prevout = tx.vin[i].prevout;
        AddSpend(prevout, tx.GetHash(), hashes.empty() ? m_tx_spends.HashOf(prevout) : hashes[i]);
    }
}

void CWallet::AddSpend(const COutPoint& outpoint, const Txid& spender)
{
    AddSpend(outpoint, spender, m_tx_spends.HashOf(outpoint));
}

void CWallet::AddSpend(const COutPoint& outpoint, const Txid& spender, uint64_t hash)
{
    m_tx_spends.EmplaceHashed(hash, outpoint, spender);
    m_spends_filter.Added(m_tx_spends, outpoint);
    NoteBalanceChange(outpoint);
    // A coin that a transaction spends is no longer held back for later.
    if (IsCoinLocked(outpoint)) ReleaseLockedCoin(outpoint);
}

namespace {

//! Records the verdict true for every transaction on the walk's stack.
void MarkStackExpired(const std::vector<std::pair<const CWalletTx*, size_t>>& stack, SpendExpiryCache& cache)
{
    for (const auto& [tx, next] : stack)
        cache.verdicts[tx->GetHash()] = true;
}

} // namespace

bool CWallet::SpenderDependsOnExpiredOutput(const CWalletTx& wtx, SpendExpiryCache* cache) const
{
    if (wtx.isConfirmed()) return false;
    if (!m_chain) return false;
    const std::optional<int> lifetime = m_chain->getOutputExpiryBlocks();
    if (!lifetime) return false;
    const int64_t expiry = *lifetime;
    const int64_t last_height = m_last_block_processed_height;
    Assert(last_height >= 0);
    // Until the chain is longer than the lifetime no output can be old enough.
    if (expiry >= last_height) return false;

    SpendExpiryCache local;
    SpendExpiryCache& answers = cache ? *cache : local;
    if (const auto it = answers.verdicts.find(wtx.GetHash()); it != answers.verdicts.end()) return it->second;

    // Whether a recorded origin block lies in the chain below the last
    // processed block; asked of the node once per block hash.
    const auto origin_height = [&](const uint256& block_hash) -> std::optional<int> {
        const auto [it, inserted] = answers.origin_heights.try_emplace(block_hash);
        if (inserted) {
            int height{-1};
            if (m_chain->lookupAncestorByHash(m_last_block_processed, block_hash,
                                              interfaces::FoundBlock().height(height))) {
                it->second = height;
            }
        }
        return it->second;
    };

    // Iterative depth-first walk over the unconfirmed wallet ancestry: each
    // entry is a transaction and the index of its next input to examine.
    std::vector<std::pair<const CWalletTx*, size_t>> stack{{&wtx, 0}};
    std::set<Txid> on_stack{wtx.GetHash()};
    while (!stack.empty()) {
        auto& [tx, next] = stack.back();
        const CTransaction& ctx = *tx->GetTx();
        if (tx->isConfirmed() || next == ctx.vin.size()) {
            answers.verdicts.try_emplace(tx->GetHash(), false);
            on_stack.erase(tx->GetHash());
            stack.pop_back();
            continue;
        }
        const COutPoint& prevout = ctx.vin[next].prevout;
        const bool expired_parent = IsTxExpired(prevout.hash);
        if (const auto origin = tx->Extras().m_recycle_input_origins.find(prevout);
            origin != tx->Extras().m_recycle_input_origins.end()) {
            if (expired_parent) {
                MarkStackExpired(stack, answers);
                return true;
            }
            if (last_height >= int64_t{origin->second.height} + expiry) {
                const std::optional<int> found = origin_height(origin->second.block_hash);
                if (found && *found == origin->second.height) {
                    MarkStackExpired(stack, answers);
                    return true;
                }
            }
        } else if (expired_parent) {
            MarkStackExpired(stack, answers);
            return true;
        }

        const CWalletTx* parent = GetWalletTx(prevout.hash);
        if (!parent || parent->isConfirmed()) {
            ++next;
            continue;
        }
        if (const auto verdict = answers.verdicts.find(parent->GetHash());
            verdict != answers.verdicts.end()) {
            if (verdict->second) {
                MarkStackExpired(stack, answers);
                return true;
            }
            ++next;
            continue;
        }
        if (on_stack.insert(parent->GetHash()).second) {
            // `tx` and `next` refer into the stack: push only after the last use.
            stack.emplace_back(parent, 0);
        } else {
            ++next; // a loop back to a transaction already being examined
        }
    }
    return false;
}

bool CWallet::IsOutputSpent(const COutPoint& outpoint, SpendExpiryCache* cache) const
{
    const auto [begin, end] = m_tx_spends.equal_range(outpoint);
    for (auto it = begin; it != end; ++it) {
        const CWalletTx* spender = GetWalletTx(it->second);
        if (!spender) continue;
        if (spender->isAbandoned() || spender->isBlockConflicted()) continue;
        if (!spender->Extras().m_mempool_conflicts.empty()) continue;
        // A payment held back for a later one spends nothing: the coin is
        // spent by what stands of the later ones, or is the user's to spend
        // anew.
        if (IsHeldBack(*spender)) continue;
        if (SpenderDependsOnExpiredOutput(*spender, cache)) continue;
        return true;
    }
    return false;
}

OutputSpendState CWallet::GetOutputSpendState(const COutPoint& outpoint, SpendExpiryCache* cache) const
{
    OutputSpendState result{OutputSpendState::Unspent};
    const auto [begin, end] = m_tx_spends.equal_range(outpoint);
    for (auto it = begin; it != end; ++it) {
        const CWalletTx* spender = GetWalletTx(it->second);
        if (!spender || SpenderDependsOnExpiredOutput(*spender, cache)) continue;
        if (spender->isConfirmed()) return OutputSpendState::SpentConfirmed;
        if (spender->InMempool()) {
            result = OutputSpendState::SpentInMempool;
        } else if (!spender->isAbandoned() && !spender->isBlockConflicted() &&
                   result == OutputSpendState::Unspent && spender->Extras().m_mempool_conflicts.empty() &&
                   !IsHeldBack(*spender)) {
            result = OutputSpendState::SpentUnconfirmed;
        }
    }
    return result;
}

bool CWallet::AnyOutputSpent(const CTransactionRef& tx) const
{
    SpendExpiryCache cache;
    for (uint32_t n = 0; n < tx->vout.size(); ++n) {
        if (IsOutputSpent(COutPoint{tx->GetHash(), n}, &cache)) return true;
    }
    return false;
}

void CWallet::RefreshTxOutputs(const CWalletTx& wtx)
{
    const CTransaction& tx = *wtx.GetTx();
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        const CTxOut& txout = tx.vout[n];
        if (!IsMine(txout.scriptPubKey)) continue;
        const COutPoint outpoint{tx.GetHash(), n};
        if (m_wallet_outputs.try_emplace(outpoint, WalletOutput{wtx, txout}).second) NoteBalanceChange(outpoint);
    }
}

void CWallet::AddLoadedTxOutputs(const CWalletTx& wtx, std::span<const uint32_t> owned,
                                 std::span<const uint64_t> hashes)
{
    const CTransaction& tx = *wtx.GetTx();
    Assert(owned.size() == hashes.size());
    for (size_t i = 0; i < owned.size(); ++i) {
        const uint32_t n = owned[i];
        const COutPoint outpoint{tx.GetHash(), n};
        if (m_wallet_outputs.TryEmplaceHashed(hashes[i], outpoint, WalletOutput{wtx, tx.vout.at(n)}).second)
            NoteBalanceChange(outpoint);
    }
}

void CWallet::RefreshAllTxOutputs()
{
    AssertLockHeld(m_wallet_mutex);
    // The scripts changed: the whole table may grow.
    MarkBalancesDirty();
    for (const auto& [txid, wtx] : mapWallet)
        RefreshTxOutputs(wtx);
}

bool CWallet::SpendsWalletOutput(const CTransaction& tx) const
{
    LockGuard lock{m_wallet_mutex};
    for (const CTxIn& txin : tx.vin) {
        if (m_wallet_outputs.contains(txin.prevout)) return true;
    }
    return false;
}

void CWallet::InvalidateInputTxCaches(const CTransactionRef& tx)
{
    AssertLockHeld(m_wallet_mutex);
    for (const CTxIn& txin : tx->vin) {
        const auto it = mapWallet.find(txin.prevout.hash);
        if (it != mapWallet.end()) it->second.InvalidateCachedAmounts();
    }
    // The balance walk reads those caches (for unsettled outputs only).
    MarkBalanceResultsDirty();
}

} // namespace wallet
