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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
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
 *  returns. The positions of this thread count for its DerivationCheck,
 *  which also runs while this thread waits for the others; what it throws
 *  stops the others and passes to the caller once they are joined. */
std::vector<CachedExpansion> ExpandRangeFromCache(const Descriptor& descriptor, const DescriptorCache& cache,
                                                  int32_t begin, int32_t end);

/** One descriptor's window to expand from its cache: positions [begin, end).
 *  The descriptor and the cache are owned here, so that nothing the caller
 *  changes meanwhile is read by the workers. */
struct WindowRequest
{
    std::shared_ptr<const Descriptor> descriptor;
    DescriptorCache cache;
    int32_t begin{0};
    int32_t end{0};
};

/** A window expanded ahead for a manager: one expansion per position and,
 *  when every position expanded and no script stands at two positions, the
 *  manager's lookups built from them in position order, which is what the
 *  manager's own walk over the window would build. */
struct PreparedWindow
{
    int32_t begin{0};
    int32_t end{0};
    //! Empty once the lookups below are built from it.
    std::vector<CachedExpansion> expansions;
    bool indexed{false};
    std::set<CScript> scripts;
    std::map<CScript, int32_t> script_index;
    std::map<CPubKey, int32_t> pubkey_index;
};

/** Files the expansion of position `pos` into a manager's lookups: its
 *  scripts into `scripts` and `script_index`, its keys into `pubkey_index`.
 *  Where a script is indexed already, its earlier position comes back and
 *  the rest of the expansion is not filed. */
std::optional<int32_t> IndexExpansion(const CachedExpansion& expansion, int32_t pos, std::set<CScript>& scripts,
                                      std::map<CScript, int32_t>& script_index,
                                      std::map<CPubKey, int32_t>& pubkey_index);

/** Builds the lookups of `window` from its expansions, in position order;
 *  leaves it as it is (not indexed) when a position did not expand or a
 *  script repeats, which the manager's own walk then reports. */
void IndexPreparedWindow(PreparedWindow& window);

/**
 * The windows of several descriptors expanded in one pass by one set of
 * threads, started once: the positions of all windows are cut into short
 * chunks taken in window order, so the first windows are ready first and
 * the threads stay busy across windows instead of meeting at the end of
 * each. The thread that finishes a window's last chunk also builds its
 * lookups. Take(i) waits for window i, expanding pending chunks itself
 * meanwhile. The workers read only the requests and write only their own
 * results; destruction stops the pending chunks and joins every worker.
 * Making one starts a single thread, which starts the other workers before
 * it expands: the maker pays for one thread start however many run.
 */
class WindowExpansion
{
public:
    //! Positions per chunk: long enough to amortise taking one, short
    //! enough to spread a window over many threads.
    static constexpr int32_t CHUNK_POSITIONS{16};

    explicit WindowExpansion(std::vector<WindowRequest> requests);
    ~WindowExpansion();
    WindowExpansion(const WindowExpansion&) = delete;
    WindowExpansion& operator=(const WindowExpansion&) = delete;

    /** The worker threads an expansion of `positions` positions in all
     *  starts beside the thread that takes the windows. */
    static unsigned WorkersFor(int64_t positions);

    size_t Size() const { return m_requests.size(); }
    const WindowRequest& Request(size_t i) const { return m_requests.at(i); }
    /** Window i once expanded (and indexed where it could be); each window
     *  can be taken once, after which this gives nullptr for it. */
    std::unique_ptr<PreparedWindow> Take(size_t i);

private:
    struct Chunk
    {
        size_t window;
        int32_t begin;
        int32_t end;
    };
    //! Runs one pending chunk; false when none is left.
    bool RunOneChunk();
    void WorkerLoop();
    //! The first worker: starts `others` more, expands, and joins them.
    void FirstWorker(unsigned others);

    std::vector<WindowRequest> m_requests;
    std::vector<std::unique_ptr<PreparedWindow>> m_windows;
    std::vector<Chunk> m_chunks;
    std::atomic<size_t> m_next_chunk{0};
    std::atomic<bool> m_stop{false};
    //! Chunks of each window still running or pending.
    std::unique_ptr<std::atomic<size_t>[]> m_remaining;
    std::vector<bool> m_ready;
    std::vector<bool> m_taken;
    std::mutex m_mutex;
    std::condition_variable m_window_done;
    std::thread m_first_worker;
};

/** Test hook: 0 (the default) bounds the threads by the hardware's count;
 *  another value bounds them by that value instead (1: the calling thread
 *  alone). */
void SetExpansionThreadLimit(unsigned limit);
//! Test hook: the worker threads started so far by ExpandRangeFromCache and
//! WindowExpansion (which counts its workers when it is made, and takes off
//! again those it could not start).
uint64_t ExpansionWorkersStarted();

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_RANGE_EXPANSION_H
