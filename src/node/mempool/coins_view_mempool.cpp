/*
 * Layers unconfirmed outputs over a base coins view. AddTemporaryCoins fills a map that GetCoin
 * consults before the mempool and the base, and both methods record outpoints in one shared set.
 * ClearTemporaryCoins empties map and set together, so a caller that needs the recorded outpoints
 * must read them before clearing.
 */
#include <node/mempool/coins_view_mempool.h>

#include <node/mempool/txmempool.h>

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& mempool)
    : CCoinsViewBacked{base}, m_mempool{mempool}
{}

std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    if (const auto it{m_temp_coins.find(outpoint)}; it != m_temp_coins.end()) return it->second;
    if (const CTransactionRef tx{m_mempool.get(outpoint.hash)}) {
        if (outpoint.n >= tx->vout.size()) return std::nullopt;
        m_non_base.insert(outpoint);
        return Coin{tx->vout[outpoint.n], MEMPOOL_COIN_HEIGHT, false};
    }
    return base->GetCoin(outpoint);
}

void CCoinsViewMemPool::AddTemporaryCoins(const CTransactionRef& tx)
{
    for (uint32_t n = 0; n < tx->vout.size(); ++n) {
        const COutPoint outpoint{tx->GetHash(), n};
        m_temp_coins.try_emplace(outpoint, tx->vout[n], MEMPOOL_COIN_HEIGHT, false);
        m_non_base.insert(outpoint);
    }
}

void CCoinsViewMemPool::ClearTemporaryCoins()
{
    m_temp_coins.clear();
    // This also forgets outpoints that GetCoin recorded from the mempool, not just the temporary
    // ones.
    m_non_base.clear();
}
