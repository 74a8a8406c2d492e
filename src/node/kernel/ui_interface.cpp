#include <node/kernel/ui_interface.h>

#include <common/options/settings.h>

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
        // The message is shown as one error: a detail's own "Error: " (the
        // settings file writer's texts carry one) is not said twice.
        if (!joined.empty()) joined += "\n";
        joined += "- ";
        joined += common::SettingsErrorInMessage(detail);
    }
    full += BilingualFromText(":\n" + joined);
    return ReportInitError(full);
}

void ReportInitWarning(const bilingual_str& message)
{
    g_ui_signals.ThreadSafeMessageBox(message, UserInterfaceSignals::STYLE_WARNING);
}
