#include <wallet/scriptpubkeyman/range_expansion.h>

#include <common/script/signingprovider.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

namespace wallet {

namespace {

std::atomic<unsigned> g_thread_limit{0};
std::atomic<uint64_t> g_workers_started{0};

void ExpandSlice(const Descriptor& descriptor, const DescriptorCache& cache, int32_t begin, int32_t end,
                 CachedExpansion* results)
{
    for (int32_t i = begin; i < end; ++i)
        results[i - begin] = ExpandOneFromCache(descriptor, cache, i);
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

    std::vector<std::thread> workers;
    workers.reserve(slices.size() - 1);
    // The first slice is this thread's own, expanded once the others run.
    for (size_t s = 1; s < slices.size(); ++s) {
        const auto [slice_begin, slice_end] = slices[s];
        CachedExpansion* const slice = results.data() + (slice_begin - begin);
        try {
            workers.emplace_back(ExpandSlice, std::cref(descriptor), std::cref(cache), slice_begin, slice_end,
                                 slice);
            g_workers_started.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::system_error&) {
            // No thread to be had: this slice is expanded here.
            ExpandSlice(descriptor, cache, slice_begin, slice_end, slice);
        }
    }
    ExpandSlice(descriptor, cache, slices[0].first, slices[0].second, results.data());
    for (std::thread& worker : workers)
        worker.join();
    return results;
}

void SetExpansionThreadLimit(unsigned limit) { g_thread_limit.store(limit, std::memory_order_relaxed); }

uint64_t ExpansionWorkersStarted() { return g_workers_started.load(std::memory_order_relaxed); }

} // namespace wallet
