// The one interface through which every layer of the UTXO set is read and
// written, and the small views over it: a view with no coins, a view that
// forwards to another, and a forwarding view that turns database read
// failures into an orderly abort.
//
// Views are not locked; the chainstate's views are used under cs_main. Only
// PeekCoin may run on several threads at once, and only while nothing writes
// to the views it reaches.
#ifndef ZARNOCK_NODE_COINS_COINSVIEW_H
#define ZARNOCK_NODE_COINS_COINSVIEW_H

#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

struct CoinsViewCacheCursor;

/** A walk over all coins of a view, at the best block it was opened at. */
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& best_block) : m_best_block{best_block} {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool GetKey(COutPoint& key) const = 0;
    virtual bool GetValue(Coin& coin) const = 0;
    //! The cursor stands on a coin.
    virtual bool Valid() const = 0;
    virtual void Next() = 0;
    //! The recycle pool balance of the iterated state.
    virtual CAmount GetRecyclePool() const { return 0; }

    const uint256& GetBestBlock() const { return m_best_block; }

private:
    uint256 m_best_block;
};

/** A layer of the UTXO set. Const operations do not change the view as seen
 *  through this interface (a cache may still load coins into itself). */
class CCoinsView
{
public:
    virtual ~CCoinsView() = default;

    //! The unspent coin at the outpoint; nothing when absent or spent.
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const = 0;
    //! GetCoin's answer without loading anything into any view on the way.
    virtual std::optional<Coin> PeekCoin(const COutPoint& outpoint) const = 0;
    virtual bool HaveCoin(const COutPoint& outpoint) const = 0;
    //! The outpoints of the unspent, spendable coins created at the height.
    virtual std::set<COutPoint> GetCoinsByHeight(uint32_t height) const = 0;
    virtual CAmount GetRecyclePool() const = 0;
    //! Null when the view cannot be iterated.
    virtual std::unique_ptr<CCoinsViewCursor> OpenCursor() const = 0;
    //! The block up to which the view is consistent; zero when unknown.
    virtual uint256 GetBestBlock() const = 0;
    //! The head blocks of an interrupted database flush.
    virtual std::vector<uint256> GetFlushHeads() const = 0;
    //! Takes over a child cache's flagged entries, the best block and the
    //! optional new recycle pool balance the cursor carries.
    virtual void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) = 0;
    virtual uint64_t EstimateDiskSize() const = 0;
};

/** A view with no coins. */
class CoinsViewEmpty : public CCoinsView
{
public:
    //! One process-wide instance, made on first use.
    static CoinsViewEmpty& Instance();

    std::optional<Coin> GetCoin(const COutPoint&) const override { return std::nullopt; }
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override { return GetCoin(outpoint); }
    bool HaveCoin(const COutPoint& outpoint) const override { return GetCoin(outpoint).has_value(); }
    std::set<COutPoint> GetCoinsByHeight(uint32_t) const override { return {}; }
    CAmount GetRecyclePool() const override { return 0; }
    std::unique_ptr<CCoinsViewCursor> OpenCursor() const override { return nullptr; }
    uint256 GetBestBlock() const override { return uint256{}; }
    std::vector<uint256> GetFlushHeads() const override { return {}; }
    //! Walks the cursor to its end (as a real write would) and keeps nothing.
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) override;
    uint64_t EstimateDiskSize() const override { return 0; }
};

/** Forwards every operation to a backing view it does not own. */
class CCoinsViewBacked : public CCoinsView
{
public:
    //! The base must not be null.
    explicit CCoinsViewBacked(CCoinsView* in_view);

    //! Only while no operation runs on this view.
    void SetBase(CCoinsView* in_view) { base = in_view; }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override { return base->GetCoin(outpoint); }
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override
    {
        return base->PeekCoin(outpoint);
    }
    bool HaveCoin(const COutPoint& outpoint) const override { return base->HaveCoin(outpoint); }
    std::set<COutPoint> GetCoinsByHeight(uint32_t height) const override
    {
        return base->GetCoinsByHeight(height);
    }
    CAmount GetRecyclePool() const override { return base->GetRecyclePool(); }
    std::unique_ptr<CCoinsViewCursor> OpenCursor() const override { return base->OpenCursor(); }
    uint256 GetBestBlock() const override { return base->GetBestBlock(); }
    std::vector<uint256> GetFlushHeads() const override { return base->GetFlushHeads(); }
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) override
    {
        base->BatchWrite(cursor, best_block);
    }
    uint64_t EstimateDiskSize() const override { return base->EstimateDiskSize(); }

protected:
    CCoinsView* base;
};

/**
 * Forwards to the database and ends the process when one of its reads
 * fails with a std::runtime_error: the read-error callbacks run in order of
 * registration, the error is logged, and the process aborts, so that a
 * failed read never reaches a caller as an absent coin. Failures of the
 * other operations pass through as exceptions.
 */
class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked{view} {}

    //! Callbacks are never removed.
    void AddReadErrorCallback(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    std::set<COutPoint> GetCoinsByHeight(uint32_t height) const override;
    CAmount GetRecyclePool() const override;

private:
    template<typename Func> auto ExecuteBackedWrapper(Func func) const;

    std::vector<std::function<void()>> m_err_callbacks;
};

#endif // ZARNOCK_NODE_COINS_COINSVIEW_H
