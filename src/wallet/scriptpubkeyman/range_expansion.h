// Expanding a run of a descriptor's positions from its key cache on several
// threads. Each position depends only on the descriptor and the cache, both
// read-only while the workers run, and deriving its keys is nearly the whole
// cost of filling or loading a key pool; the caller applies the results in
// position order on its own thread, so what it records is what a walk on one
// thread records.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_RANGE_EXPANSION_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_RANGE_EXPANSION_H

#include <common/script/descriptor.h>
#include <common/script/descriptor_cache.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace wallet {

//! What one position of a descriptor expands to from its cache.
struct CachedExpansion
{
    //! False when the cache could not expand the position (or expanding it
    //! raised); the caller expands it again on its own thread, which gives
    //! the failure (or the exception) just as a walk on one thread would.
    bool ok{false};
    std::vector<CScript> scripts;
    //! The derived public keys, in the order of the expansion's key map.
    std::vector<CPubKey> pubkeys;
};

//! A run shorter than this many positions per thread gets no extra thread:
//! starting one costs more than the keys it would derive.
constexpr int32_t MIN_POSITIONS_PER_THREAD{64};

/** Position `pos` expanded from the cache alone; never throws (a position
 *  whose expansion raised is a failed one). Safe on any thread while
 *  nothing changes the descriptor or the cache. */
CachedExpansion ExpandOneFromCache(const Descriptor& descriptor, const DescriptorCache& cache, int32_t pos);

/** The threads (the calling one included) that expand `count` positions:
 *  one per MIN_POSITIONS_PER_THREAD positions, at most `hardware` (0, an
 *  unknown count, as 1), at least 1. */
unsigned ExpansionThreadCount(int64_t count, unsigned hardware);

/** [begin, end) cut into `threads` consecutive slices whose sizes differ by
 *  at most one, the longer ones first; empty slices are left out. */
std::vector<std::pair<int32_t, int32_t>> SliceRange(int32_t begin, int32_t end, unsigned threads);

/** Positions [begin, end) of `descriptor` expanded from `cache`, one result
 *  per position in position order. Slices other than the first run on
 *  threads of their own, which touch nothing but the descriptor, the cache
 *  and their own results (no lock, no log); all are joined before this
 *  returns. */
std::vector<CachedExpansion> ExpandRangeFromCache(const Descriptor& descriptor, const DescriptorCache& cache,
                                                  int32_t begin, int32_t end);

/** Test hook: 0 (the default) bounds the threads by the hardware's count;
 *  another value bounds them by that value instead (1: the calling thread
 *  alone). */
void SetExpansionThreadLimit(unsigned limit);
//! Test hook: the worker threads started so far by ExpandRangeFromCache.
uint64_t ExpansionWorkersStarted();

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_RANGE_EXPANSION_H
