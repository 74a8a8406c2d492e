// A coins view that answers lookups of unconfirmed outputs: the coins of a
// package being validated first, then the outputs of mempool transactions,
// then the view below. It remembers which outpoints it answered from above
// the base view, so that acceptance can drop exactly those from its cache.
#ifndef ZARNOCK_NODE_MEMPOOL_COINS_VIEW_MEMPOOL_H
#define ZARNOCK_NODE_MEMPOOL_COINS_VIEW_MEMPOOL_H

#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <node/coins/coinsview.h>
#include <util/random/hasher.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

class CTxMemPool;

/** The height of every coin of an unconfirmed transaction; such coins are
 *  never coinbase. */
static constexpr uint32_t MEMPOOL_COIN_HEIGHT{0x7FFFFFFF};

/** Used by one thread at a time; each mempool lookup takes the mempool lock
 *  for that lookup only. Every operation but GetCoin reaches the base view
 *  alone. */
class CCoinsViewMemPool : public CCoinsViewBacked
{
public:
    /** `base` must not be null ("in_view"). */
    CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& mempool);

    /** A temporary coin, else a mempool transaction's output (nothing, and
     *  no look at the base, for an index beyond its outputs), else the base
     *  view's answer. An output is returned even when a mempool transaction
     *  spends it. */
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;

    /** Adds the outputs of a package transaction not in the mempool; an
     *  outpoint already present keeps its first coin. */
    void AddTemporaryCoins(const CTransactionRef& tx);
    void ClearTemporaryCoins();

    /** Every outpoint answered from the temporary coins or the mempool, and
     *  every outpoint added as a temporary coin. */
    const std::unordered_set<COutPoint, SaltedSipHasherState>& GetNonBaseCoins() const { return m_non_base; }

private:
    std::unordered_map<COutPoint, Coin, SaltedSipHasherState> m_temp_coins;
    mutable std::unordered_set<COutPoint, SaltedSipHasherState> m_non_base;
    const CTxMemPool& m_mempool;
};

#endif // ZARNOCK_NODE_MEMPOOL_COINS_VIEW_MEMPOOL_H
