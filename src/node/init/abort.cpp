/*
 * Records the failure before asking for the end: the warning, the error text and the exit status
 * come first, so a shutdown that begins at once already finds them.
 */
#include <node/init/abort.h>

#include <node/init/ui_interface.h>
#include <node/interfaces/warnings.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

namespace node {

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_code,
               const bilingual_str& message, node::Warnings* warnings)
{
    if (warnings) warnings->SetWarning(node::Warning::FatalInternalError, message);
    const fs::path log_path{GetGlobalLogger().m_file_path};
    // A path without a file name leaves the name in the text empty.
    const std::string log_name{log_path.has_filename() ? fs::PathToUtf8(log_path.filename()) : std::string{}};
    (void)ReportInitError(tinyformat::FormatBilingual(
        TranslatableFormat{"A fatal internal error occurred, see %s for details: %s"}, log_name, message));
    exit_code.store(1);
    if (shutdown_request && !shutdown_request()) LogAtError("Failed to send shutdown signal\n");
}

} // namespace node
