#include <util/logging/options.h>

#include <util/logging/logging.h>
#include <util/format/tinyformat.h>
#include <util/strings/string.h>
#include <util/strings/translation.h>
#include <util/base/version.h>

#include <algorithm>

namespace init {

util::Result<void> SetLoggingCategories(const std::vector<std::string>& debug_values,
                                        const std::vector<std::string>& debugexclude_values,
                                        const ShownValueFn& shown)
{
    KzLog::Logger& logger{GetGlobalLogger()};

    // Only the values after the last "0" or "none" count; earlier ones are
    // not even checked.
    const auto last_reset{std::find_if(debug_values.rbegin(), debug_values.rend(),
                                       [](const std::string& v) { return v == "0" || v == "none"; })};
    for (auto it{last_reset.base()}; it != debug_values.end(); ++it) {
        if (!logger.EnableCategory(*it)) {
            return util::Error{tinyformat::FormatBilingual(
                TranslatableFormat{"Unsupported logging category %s=%s."}, "-debug", shown(*it))};
        }
    }
    // Exclusions come after all inclusions, so an exclusion always wins.
    for (const std::string& value : debugexclude_values) {
        if (!logger.DisableCategory(value)) {
            return util::Error{tinyformat::FormatBilingual(
                TranslatableFormat{"Unsupported logging category %s=%s."}, "-debugexclude", shown(value))};
        }
    }
    LogAtInfo("Log output may contain privacy-sensitive information. Be cautious when sharing logs.");
    return {};
}

util::Result<void> ApplyLoggingLevels(const std::vector<std::string>& loglevel_values,
                                      const ShownValueFn& shown)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    for (const std::string& value : loglevel_values) {
        if (value.size() > 3 && value.find(':', 3) != std::string::npos) {
            const std::vector<std::string> pieces{SplitText<std::string>(value, ":")};
            if (pieces.size() != 2 || !logger.SetCategoryLogLevel(pieces[0], pieces[1])) {
                return util::Error{tinyformat::FormatBilingual(
                    TranslatableFormat{
                        "Unsupported category-specific logging level %1$s=%2$s. Expected "
                        "%1$s=<category>:<loglevel>. Valid categories: %3$s. Valid loglevels: %4$s."},
                    "-loglevel", shown(value), logger.LogCategoriesText(), KzLog::Logger::LogLevelsText())};
            }
        } else if (!logger.SetLogLevel(value)) {
            return util::Error{tinyformat::FormatBilingual(
                TranslatableFormat{"Unsupported global logging level %s=%s. Valid values: %s."}, "-loglevel",
                shown(value), KzLog::Logger::LogLevelsText())};
        }
    }
    return {};
}

void LogPackageVersion()
{
    const std::string version{FormatVersionString() + " (release build)"};
    LogAtInfo("Vornalith version %s", version);
}

} // namespace init
