// The stack of coins views of one chainstate, from the bottom: the coins
// database, an error-catching view that reports database read errors, the
// tip cache, and the connect view through which blocks are connected, which
// prefetches a block's inputs from the tip cache on a small thread pool.
#ifndef ZARNOCK_NODE_VALIDATION_COINS_VIEWS_H
#define ZARNOCK_NODE_VALIDATION_COINS_VIEWS_H

#include <consensus/rules/params.h>
#include <node/coins/coinscache.h>
#include <node/coins/coinsview.h>
#include <node/coins/coinsviewoverlay.h>
#include <node/coins/txdb.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/recycle.h>
#include <util/files/fs.h>

#include <cstdint>
#include <memory>

/** The most prefetch threads; more are lowered to this. */
inline constexpr int MAX_PREVOUT_FETCH_THREADS{16};
inline constexpr int DEFAULT_PREVOUT_FETCH_THREADS{8};

/** The coins database directory of a chainstate: "chainstate" in the data
 *  directory, "chainstate_snapshot" for one created from a snapshot. */
fs::path CoinsDatabasePath(const fs::path& datadir, bool from_snapshot);

/** The recycle-index mode of the coins database: none when the network
 *  does not recycle, otherwise the configured mode. */
int CoinsDatabaseRecycleMode(const Consensus::Params& params, RecycleMode mode);

class CoinsViews
{
public:
    /** Opens the database; no caches until InitCache. */
    CoinsViews(DBParams db_params, CoinsDBOptions options);
    CoinsViews(const CoinsViews&) = delete;
    CoinsViews& operator=(const CoinsViews&) = delete;

    /** Replaces the tip cache and the connect view (and its "prevout"
     *  pool, with `prefetch_threads` workers; 0 gives an idle pool). The
     *  old connect view goes first, as it reads through the old tip cache. */
    void InitCache(int32_t prefetch_threads);

    CCoinsViewDB m_dbview;
    CCoinsViewErrorCatcher m_catcherview;
    //! The tip cache; null before InitCache.
    std::unique_ptr<CCoinsViewCache> m_cacheview;
    //! Blocks are connected through it and flushed into the tip cache.
    std::unique_ptr<CoinsViewOverlay> m_connect_view;
};

#endif // ZARNOCK_NODE_VALIDATION_COINS_VIEWS_H
