#ifndef ZARNOCK_UTIL_LOGGING_OPTIONS_H
#define ZARNOCK_UTIL_LOGGING_OPTIONS_H

// The parts of the start-up logging set-up that need no option registry.
// The code that reads -debug, -debugexclude and -loglevel from the option
// registry passes their values here, so that the logger never depends on the
// registry.

#include <util/base/result.h>

#include <functional>
#include <string>
#include <vector>

namespace init {

/** How an error shows a refused value: the caller's rule, as the value is
 *  the user's text and may hold anything pasted there (a private key too),
 *  and the rule that keeps such text out lives above this layer. */
using ShownValueFn = std::function<std::string(const std::string&)>;

/** Applies the values of -debug (in source order; a bare -debug is "", a
 *  -nodebug is "0"), then those of -debugexclude, to the process-wide logger.
 *  Values up to and including the last "0" or "none" of -debug are ignored.
 *  The first refused value ends the call with "Unsupported logging category
 *  %s=%s.", the value as `shown` gives it; categories changed before it stay
 *  changed. On success logs the privacy notice. */
util::Result<void> SetLoggingCategories(const std::vector<std::string>& debug_values,
                                        const std::vector<std::string>& debugexclude_values,
                                        const ShownValueFn& shown);

/** Applies the values of -loglevel in order: "<level>" sets the global
 *  threshold, "<category>:<level>" (a colon at index 3 or later) that of one
 *  category. The first refused value ends the call with the matching
 *  message, the value as `shown` gives it; levels set before it stay set. */
util::Result<void> ApplyLoggingLevels(const std::vector<std::string>& loglevel_values,
                                      const ShownValueFn& shown);

/** Logs the version line of the run: "Vornalith version " and the full
 *  version text with " (release build)". */
void LogPackageVersion();

} // namespace init

#endif // ZARNOCK_UTIL_LOGGING_OPTIONS_H
