#include <node/kernel/abort.h>

#include <node/kernel/ui_interface.h>
#include <node/kernel/warnings.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <string>

namespace node {

namespace {

//! The last component of the debug log's path; empty without a path or
//! when the path ends with a separator.
std::string DebugLogFileName() { return fs::PathToUtf8(GetGlobalLogger().m_file_path.filename()); }

} // namespace

void AbortNode(const ShutdownRequest& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings)
{
    if (warnings) warnings->SetWarning(Warning::FatalInternalError, message);
    ReportInitError(tinyformat::FormatBilingual(
        TranslatableFormat{"A fatal internal error occurred, see %s for details: %s"}, DebugLogFileName(),
        message));
    exit_status.store(1);
    if (shutdown_request && !shutdown_request()) {
        LogAtError("Failed to send shutdown signal\n");
    }
}

} // namespace node
