/*
 * Supplies the empty view's shared instance and write, and routes the error catcher's reads
 * through one wrapper, which either returns the base's answer or ends the process.
 */
#include <node/coins/coinsview.h>

#include <node/coins/coinscache.h>
#include <util/base/check.h>
#include <util/logging/logging.h>

#include <cstdlib>
#include <stdexcept>

CoinsViewEmpty& CoinsViewEmpty::Instance()
{
    static CoinsViewEmpty instance;
    return instance;
}

void CoinsViewEmpty::BatchWrite(CoinsViewCacheCursor& cursor, const uint256&)
{
    // The body is empty because NextEntry does the work: it cleans or erases each entry it steps
    // over when the cache is not emptying itself.
    for (CoinsCachePair* it{cursor.Begin()}; it != cursor.End(); it = cursor.NextEntry(*it)) {
    }
}

CCoinsViewBacked::CCoinsViewBacked(CCoinsView* in_view) : base{Assert(in_view)} {}

// Only std::runtime_error and types derived from it are caught; another exception, such as
// std::logic_error, passes to the caller. The callbacks run before the abort, which skips
// destructors.
template<typename Func> auto CCoinsViewErrorCatcher::ExecuteBackedWrapper(Func func) const
{
    try {
        return func();
    } catch (const std::runtime_error& e) {
        for (const auto& f : m_err_callbacks)
            f();
        LogAtError("Error reading from database: %s\n", e.what());
        // Going on could leave the chainstate inconsistent with what the
        // database holds; a missing coin must never look like an absent one.
        std::abort();
    }
}

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::GetCoin(outpoint); });
}

std::optional<Coin> CCoinsViewErrorCatcher::PeekCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::PeekCoin(outpoint); });
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::HaveCoin(outpoint); });
}

std::set<COutPoint> CCoinsViewErrorCatcher::GetCoinsByHeight(uint32_t height) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::GetCoinsByHeight(height); });
}

CAmount CCoinsViewErrorCatcher::GetRecyclePool() const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::GetRecyclePool(); });
}
