// The process-wide signals through which the node reports messages,
// questions, start-up progress and a few state changes to whatever user
// interface is attached, so that node code never depends on the kind of
// interface. Slots run synchronously on the emitting thread.
#ifndef ZARNOCK_NODE_KERNEL_UI_INTERFACE_H
#define ZARNOCK_NODE_KERNEL_UI_INTERFACE_H

#include <util/strings/translation.h>
#include <util/threads/kzqsignals.h>

#include <cstdint>
#include <string>
#include <vector>

class CBlockIndex;
namespace kernel {
enum class SynchronizationState : int32_t;
} // namespace kernel

class UserInterfaceSignals
{
public:
    //! Message styles; the values are fixed.
    enum MessageBoxFlags : uint32_t {
        ICON_WARNING = 0x00000001,
        ICON_ERROR = 0x00000002,
        BUTTON_OK = 0x00000400,
        //! A question may offer to abort instead of answering.
        BUTTON_ABORT = 0x00040000,
        MODAL = 0x10000000,
        //! The message must not be written to the log.
        STYLE_SECURE = 0x40000000,
        STYLE_INFORMATION = 0x00000000,
        STYLE_WARNING = ICON_WARNING | BUTTON_OK | MODAL,
        STYLE_ERROR = ICON_ERROR | BUTTON_OK | MODAL,
    };

    kzqsignals::signal<void(const bilingual_str& message, unsigned int style)> ThreadSafeMessageBox;
    //! True when any slot accepted the question.
    kzqsignals::signal<bool(const bilingual_str& message, const std::string& noninteractive_message,
                            unsigned int style),
                       kzqsignals::any_of>
        ThreadSafeQuestion;
    kzqsignals::signal<void(const std::string& message)> InitMessage;
    kzqsignals::signal<void()> InitWallet;
    kzqsignals::signal<void(int count)> NotifyNumConnectionsChanged;
    kzqsignals::signal<void(bool active)> NotifyNetworkActiveChanged;
    kzqsignals::signal<void()> NotifyAlertChanged;
    kzqsignals::signal<void(const std::string& title, int percent, bool resume_possible)> ShowProgress;
    kzqsignals::signal<void(kernel::SynchronizationState, const CBlockIndex&, double verification_progress)>
        NotifyBlockTip;
    kzqsignals::signal<void(kernel::SynchronizationState, int64_t height, int64_t timestamp, bool presync)>
        NotifyHeaderTip;
    kzqsignals::signal<void()> BannedListChanged;
};

//! Constructed before `main` runs, destroyed at process exit.
extern UserInterfaceSignals g_ui_signals;

/** Shows the message as an error; returns false so a caller can return the
 *  result directly. */
bool ReportInitError(const bilingual_str& message);
/** As ReportInitError, with each detail on its own line after ":\n", each
 *  preceded by "- "; with no details the message alone. */
bool ReportInitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details);
//! Shows the message as a warning.
void ReportInitWarning(const bilingual_str& message);

#endif // ZARNOCK_NODE_KERNEL_UI_INTERFACE_H
