/*
 * Turns the two thread-count options into worker counts, each capped by its constant.
 */
#include <node/validation/validation_threads.h>

#include <node/validation/coins_views.h>
#include <util/format/tinyformat.h>
#include <util/strings/translation.h>

#include <algorithm>

int ScriptCheckWorkerCount(int64_t par, int cores)
{
    const int64_t threads{par <= 0 ? par + cores : par};
    // With 8 cores, 0 gives 7 workers, -2 gives 5, and -8 gives -1, which is raised to 0.
    return static_cast<int>(std::clamp<int64_t>(threads - 1, 0, MAX_SCRIPTCHECK_THREADS));
}

util::Result<int> PrevoutFetchThreadCount(int64_t value)
{
    if (value < 0) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "-prevoutfetchthreads must be non-negative (got %d). Use 0 to disable parallel input fetching.",
            value))};
    }
    return static_cast<int>(std::min<int64_t>(value, MAX_PREVOUT_FETCH_THREADS));
}
