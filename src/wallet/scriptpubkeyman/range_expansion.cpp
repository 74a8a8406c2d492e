#include <wallet/scriptpubkeyman/range_expansion.h>

#include <common/script/signingprovider.h>
#include <wallet/scriptpubkeyman/derivation_check.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace wallet {

namespace {

std::atomic<unsigned> g_thread_limit{0};
std::atomic<uint64_t> g_workers_started{0};

//! The worker threads of one ExpandRangeFromCache call: a stop request that
//! ends their slices early, and how many of them still run.
struct SliceWorkers
{
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    size_t running{0};
};

/** Expands a slice; stops early once `stop` is set. On the calling thread
 *  each position counts for its DerivationCheck (a worker has none). */
void ExpandSlice(const Descriptor& descriptor, const DescriptorCache& cache, int32_t begin, int32_t end,
                 CachedExpansion* results, const std::atomic<bool>& stop)
{
    for (int32_t i = begin; i < end; ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        CountDerivedPosition();
        results[i - begin] = ExpandOneFromCache(descriptor, cache, i);
    }
}

void RunWorkerSlice(const Descriptor& descriptor, const DescriptorCache& cache, int32_t begin, int32_t end,
                    CachedExpansion* results, SliceWorkers& workers)
{
    ExpandSlice(descriptor, cache, begin, end, results, workers.stop);
    {
        std::lock_guard lock{workers.mutex};
        --workers.running;
    }
    workers.finished.notify_all();
}

/** Waits for the workers, running the thread's DerivationCheck every
 *  tenth of a second meanwhile: on a busy machine the workers may lag well
 *  behind this thread's own slice. */
void AwaitWorkers(SliceWorkers& workers)
{
    std::unique_lock lock{workers.mutex};
    while (workers.running > 0) {
        if (!HasDerivationCheck()) {
            workers.finished.wait(lock, [&] { return workers.running == 0; });
            return;
        }
        if (workers.finished.wait_for(lock, std::chrono::milliseconds{100},
                                      [&] { return workers.running == 0; })) {
            return;
        }
        lock.unlock();
        RunDerivationCheck();
        lock.lock();
    }
}

} // namespace

CachedExpansion ExpandOneFromCache(const Descriptor& descriptor, const DescriptorCache& cache, int32_t pos)
{
    CachedExpansion result;
    FlatSigningProvider out;
    try {
        result.ok = descriptor.ExpandFromCache(pos, cache, result.scripts, out);
    } catch (...) {
        // Left to the caller, which expands this position again the way it
        // always has, so that whatever it raises is handled as before.
        result.ok = false;
    }
    if (!result.ok) {
        result.scripts.clear();
        return result;
    }
    result.pubkeys.reserve(out.pubkeys.size());
    for (const auto& [key_id, pubkey] : out.pubkeys)
        result.pubkeys.push_back(pubkey);
    return result;
}

unsigned ExpansionThreadCount(int64_t count, unsigned hardware)
{
    const int64_t by_count = count / MIN_POSITIONS_PER_THREAD;
    return static_cast<unsigned>(std::clamp<int64_t>(by_count, 1, std::max(hardware, 1u)));
}

std::vector<std::pair<int32_t, int32_t>> SliceRange(int32_t begin, int32_t end, unsigned threads)
{
    std::vector<std::pair<int32_t, int32_t>> slices;
    const int64_t count = int64_t{end} - begin;
    if (count <= 0) return slices;
    const int64_t parts = std::clamp<int64_t>(threads, 1, count);
    const int64_t base = count / parts;
    const int64_t longer = count % parts;
    int64_t at = begin;
    for (int64_t t = 0; t < parts; ++t) {
        const int64_t length = base + (t < longer ? 1 : 0);
        slices.emplace_back(static_cast<int32_t>(at), static_cast<int32_t>(at + length));
        at += length;
    }
    return slices;
}

std::vector<CachedExpansion> ExpandRangeFromCache(const Descriptor& descriptor, const DescriptorCache& cache,
                                                  int32_t begin, int32_t end)
{
    const int64_t count = std::max<int64_t>(int64_t{end} - begin, 0);
    std::vector<CachedExpansion> results(static_cast<size_t>(count));
    if (count == 0) return results;
    const unsigned limit = g_thread_limit.load(std::memory_order_relaxed);
    const unsigned bound = limit != 0 ? limit : std::thread::hardware_concurrency();
    const std::vector<std::pair<int32_t, int32_t>> slices =
        SliceRange(begin, end, ExpansionThreadCount(count, bound));

    SliceWorkers control;
    std::vector<std::thread> workers;
    workers.reserve(slices.size() - 1);
    const auto join_all = [&] {
        for (std::thread& worker : workers)
            worker.join();
    };
    try {
        // The first slice is this thread's own, expanded once the others run.
        for (size_t s = 1; s < slices.size(); ++s) {
            const auto [slice_begin, slice_end] = slices[s];
            CachedExpansion* const slice = results.data() + (slice_begin - begin);
            try {
                {
                    std::lock_guard lock{control.mutex};
                    ++control.running;
                }
                workers.emplace_back(RunWorkerSlice, std::cref(descriptor), std::cref(cache), slice_begin,
                                     slice_end, slice, std::ref(control));
                g_workers_started.fetch_add(1, std::memory_order_relaxed);
            } catch (const std::system_error&) {
                {
                    std::lock_guard lock{control.mutex};
                    --control.running;
                }
                // No thread to be had: this slice is expanded here.
                ExpandSlice(descriptor, cache, slice_begin, slice_end, slice, control.stop);
            }
        }
        ExpandSlice(descriptor, cache, slices[0].first, slices[0].second, results.data(), control.stop);
        AwaitWorkers(control);
    } catch (...) {
        // The check ended the expansion: the workers stop at their next
        // position and are joined before the results they write go away.
        control.stop.store(true, std::memory_order_relaxed);
        join_all();
        throw;
    }
    join_all();
    return results;
}

std::optional<int32_t> IndexExpansion(const CachedExpansion& expansion, int32_t pos, std::set<CScript>& scripts,
                                      std::map<CScript, int32_t>& script_index,
                                      std::map<CPubKey, int32_t>& pubkey_index)
{
    scripts.insert(expansion.scripts.begin(), expansion.scripts.end());
    for (const CScript& script : expansion.scripts) {
        const auto [it, inserted] = script_index.emplace(script, pos);
        if (!inserted) return it->second;
    }
    for (const CPubKey& pubkey : expansion.pubkeys)
        pubkey_index.emplace(pubkey, pos);
    return std::nullopt;
}

void IndexPreparedWindow(PreparedWindow& window)
{
    const auto give_up = [&window] {
        window.scripts.clear();
        window.script_index.clear();
        window.pubkey_index.clear();
    };
    for (int32_t i = window.begin; i < window.end; ++i) {
        const CachedExpansion& expansion = window.expansions[i - window.begin];
        if (!expansion.ok) return give_up();
        if (IndexExpansion(expansion, i, window.scripts, window.script_index, window.pubkey_index)) return give_up();
    }
    window.indexed = true;
    window.expansions = {};
}

WindowExpansion::WindowExpansion(std::vector<WindowRequest> requests) : m_requests(std::move(requests))
{
    const size_t count = m_requests.size();
    m_windows.reserve(count);
    m_remaining = std::make_unique<std::atomic<size_t>[]>(count);
    m_ready.assign(count, false);
    m_taken.assign(count, false);
    int64_t positions = 0;
    for (size_t w = 0; w < count; ++w) {
        const WindowRequest& request = m_requests[w];
        auto window = std::make_unique<PreparedWindow>();
        window->begin = request.begin;
        window->end = std::max(request.begin, request.end);
        // In 64 bits: a window that ends near the largest index would step
        // a 32-bit position past it, and one from a negative start may be
        // wider than a 32-bit difference holds.
        const int64_t size{int64_t{window->end} - int64_t{window->begin}};
        window->expansions.resize(static_cast<size_t>(size));
        size_t chunks = 0;
        for (int64_t at = window->begin; at < window->end; at += CHUNK_POSITIONS) {
            m_chunks.push_back(Chunk{w, static_cast<int32_t>(at),
                                     static_cast<int32_t>(std::min<int64_t>(at + CHUNK_POSITIONS, window->end))});
            ++chunks;
        }
        positions += size;
        m_remaining[w].store(chunks, std::memory_order_relaxed);
        if (chunks == 0) {
            IndexPreparedWindow(*window);
            m_ready[w] = true;
        }
        m_windows.push_back(std::move(window));
    }
    const unsigned workers = WorkersFor(positions);
    if (workers == 0) return;
    // Counted before they start, so that the count is whole once this
    // returns; those that never start are taken off again.
    g_workers_started.fetch_add(workers, std::memory_order_relaxed);
    try {
        m_first_worker = std::thread{&WindowExpansion::FirstWorker, this, workers - 1};
    } catch (const std::system_error&) {
        // No thread to be had: the taking thread expands everything.
        g_workers_started.fetch_sub(workers, std::memory_order_relaxed);
    }
}

void WindowExpansion::FirstWorker(unsigned others)
{
    std::vector<std::thread> started;
    started.reserve(others);
    // All of them, also once stopped (they then return at once), so that
    // the count is the same whenever the expansion is destroyed.
    while (started.size() < others) {
        try {
            started.emplace_back(&WindowExpansion::WorkerLoop, this);
        } catch (const std::system_error&) {
            // No more threads to be had: the ones running expand the rest.
            break;
        }
    }
    g_workers_started.fetch_sub(others - started.size(), std::memory_order_relaxed);
    WorkerLoop();
    for (std::thread& worker : started)
        worker.join();
}

unsigned WindowExpansion::WorkersFor(int64_t positions)
{
    const unsigned limit = g_thread_limit.load(std::memory_order_relaxed);
    const unsigned bound = limit != 0 ? limit : std::thread::hardware_concurrency();
    // The thread that takes the windows expands chunks too.
    return ExpansionThreadCount(positions, bound) - 1;
}

WindowExpansion::~WindowExpansion()
{
    m_stop.store(true, std::memory_order_relaxed);
    if (m_first_worker.joinable()) m_first_worker.join();
}

bool WindowExpansion::RunOneChunk()
{
    if (m_stop.load(std::memory_order_relaxed)) return false;
    const size_t index = m_next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (index >= m_chunks.size()) return false;
    const Chunk& chunk = m_chunks[index];
    const WindowRequest& request = m_requests[chunk.window];
    PreparedWindow& window = *m_windows[chunk.window];
    for (int32_t pos = chunk.begin; pos < chunk.end; ++pos)
        window.expansions[pos - window.begin] = ExpandOneFromCache(*request.descriptor, request.cache, pos);
    // The last chunk of a window sees every other chunk's results.
    if (m_remaining[chunk.window].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        IndexPreparedWindow(window);
        {
            std::lock_guard lock{m_mutex};
            m_ready[chunk.window] = true;
        }
        m_window_done.notify_all();
    }
    return true;
}

void WindowExpansion::WorkerLoop()
{
    while (RunOneChunk()) {
    }
}

std::unique_ptr<PreparedWindow> WindowExpansion::Take(size_t i)
{
    if (i >= m_windows.size()) return nullptr;
    while (true) {
        {
            std::lock_guard lock{m_mutex};
            if (m_ready[i]) break;
        }
        if (!RunOneChunk()) {
            // Every chunk is taken: the rest of window i is running on a
            // worker.
            std::unique_lock lock{m_mutex};
            m_window_done.wait(lock, [&] { return m_ready[i]; });
            break;
        }
    }
    std::lock_guard lock{m_mutex};
    if (m_taken[i]) return nullptr;
    m_taken[i] = true;
    return std::move(m_windows[i]);
}

void SetExpansionThreadLimit(unsigned limit) { g_thread_limit.store(limit, std::memory_order_relaxed); }

uint64_t ExpansionWorkersStarted() { return g_workers_started.load(std::memory_order_relaxed); }

} // namespace wallet
