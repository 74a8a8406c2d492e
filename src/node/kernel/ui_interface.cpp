#include <node/kernel/ui_interface.h>

UserInterfaceSignals g_ui_signals;

bool ReportInitError(const bilingual_str& message)
{
    g_ui_signals.ThreadSafeMessageBox(message, UserInterfaceSignals::STYLE_ERROR);
    return false;
}

bool ReportInitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details)
{
    if (details.empty()) return ReportInitError(message);
    bilingual_str full{message};
    std::string joined;
    for (const std::string& detail : details) {
        if (!joined.empty()) joined += "\n";
        joined += "- " + detail;
    }
    full += BilingualFromText(":\n" + joined);
    return ReportInitError(full);
}

void ReportInitWarning(const bilingual_str& message)
{
    g_ui_signals.ThreadSafeMessageBox(message, UserInterfaceSignals::STYLE_WARNING);
}
