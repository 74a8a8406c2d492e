/*
 * Chooses the coins database's directory and recycle mode, and builds the views over it from the
 * bottom up, as each view holds a pointer to the one below.
 */
#include <node/validation/coins_views.h>

#include <util/logging/logging.h>
#include <util/threads/threadpool.h>

#include <utility>

fs::path CoinsDatabasePath(const fs::path& datadir, bool from_snapshot)
{
    return datadir / fs::path{std::string_view{from_snapshot ? "chainstate_snapshot" : "chainstate"}};
}

int CoinsDatabaseRecycleMode(const Consensus::Params& params, RecycleMode mode)
{
    if (!params.recycling_enabled) return coindb::RECYCLE_MODE_NONE;
    return mode == RecycleMode::BLOCK ? coindb::RECYCLE_MODE_BLOCK : coindb::RECYCLE_MODE_INDEX;
}

CoinsViews::CoinsViews(DBParams db_params, CoinsDBOptions options)
    : m_dbview{std::move(db_params), options}, m_catcherview{&m_dbview}
{}

void CoinsViews::InitCache(int32_t prefetch_threads)
{
    m_connect_view.reset();
    m_cacheview = std::make_unique<CCoinsViewCache>(&m_catcherview);
    auto pool{std::make_shared<ThreadPool>("prevout")};
    // A negative count acts like 0: the pool is handed on without being started.
    if (prefetch_threads >= 1) {
        pool->Start(prefetch_threads);
        LogAtInfo("Block input prevout fetching uses %d additional threads", prefetch_threads);
    }
    // Built last, because it keeps a raw pointer to the new tip cache.
    m_connect_view = std::make_unique<CoinsViewOverlay>(m_cacheview.get(), std::move(pool));
}
