// The thread counts of block validation from their options: the script-check
// workers from -par and the input-prefetch workers from
// -prevoutfetchthreads.
#ifndef ZARNOCK_NODE_VALIDATION_VALIDATION_THREADS_H
#define ZARNOCK_NODE_VALIDATION_VALIDATION_THREADS_H

#include <node/validation/checkqueue.h>
#include <node/validation/script_check.h>
#include <util/base/result.h>

#include <cstdint>
#include <string>
#include <utility>

/** The one script-check queue of a chainstate manager. */
using ScriptCheckQueue = CCheckQueue<CScriptCheck, std::pair<ScriptError_t, std::string>>;

/** The most script-check workers. */
inline constexpr int MAX_SCRIPTCHECK_THREADS{15};
/** Checks one thread takes from the script-check queue at a time. */
inline constexpr unsigned int SCRIPT_CHECK_BATCH_LIMIT{128};

/** Workers for a -par value: n gives n - 1; a value of 0 or below first has
 *  the number of cores added (0: all cores, -k: leave k free); clamped to
 *  0..MAX_SCRIPTCHECK_THREADS. */
int ScriptCheckWorkerCount(int64_t par, int cores);

/** Prefetch workers for a -prevoutfetchthreads value: above the maximum it
 *  is lowered to it; a negative value is refused. */
util::Result<int> PrevoutFetchThreadCount(int64_t value);

#endif // ZARNOCK_NODE_VALIDATION_VALIDATION_THREADS_H
