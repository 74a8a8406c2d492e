/*
 * Builds the failure texts behind the check macros: one becomes the message of a thrown exception,
 * the other goes to standard error before the process aborts.
 */
#include <util/base/check.h>

#include <util/format/tinyformat.h>
#include <util/base/version.h>

#include <cstdio>
#include <cstdlib>

std::string FormatInternalBugMessage(std::string_view msg, const std::source_location& loc)
{
    return tinyformat::FormatToString("Internal bug detected: %s\n%s:%d (%s)\n%s %s\nPlease report this issue here: %s\n",
                                      msg, loc.file_name(), loc.line(), loc.function_name(), PACKAGE_NAME,
                                      FormatVersionString(), PACKAGE_BUGREPORT);
}

NonFatalCheckError::NonFatalCheckError(std::string_view msg, const std::source_location& loc)
    : std::runtime_error{FormatInternalBugMessage(msg, loc)}
{
}

void ReportAssertionFailure(const std::source_location& loc, std::string_view assertion) noexcept
{
    // The whole line is formatted before the single fwrite. Since the function is noexcept, an
    // exception during formatting would end in std::terminate, not reach the caller.
    const std::string report{tinyformat::FormatToString("%s:%s %s: Assertion `%s' failed.\n", loc.file_name(),
                                                        loc.line(), loc.function_name(), assertion)};
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::abort();
}
