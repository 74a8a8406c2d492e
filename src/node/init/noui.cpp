#include <node/init/noui.h>

#include <common/options/args.h>
#include <node/kernel/ui_interface.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <iostream>

namespace {

// The slots currently attached by noui_connect or noui_test_redirect.
kzqsignals::connection g_message_box_connection;
kzqsignals::connection g_question_connection;
kzqsignals::connection g_init_message_connection;

void DisconnectHeld()
{
    g_message_box_connection.disconnect();
    g_question_connection.disconnect();
    g_init_message_connection.disconnect();
}

/** An error with the settings-file members it names added after it: the
 *  node's options are the process-wide registry's, and a text that names
 *  only the option would send the user to a command line and a
 *  configuration file that do not hold the value. */
bilingual_str WithSettingsFileSources(bilingual_str message)
{
    const std::string notes{gArgs.ValueSourceNotes(message.untranslated)};
    if (!notes.empty()) message += BilingualFromText(notes);
    return message;
}

} // namespace

void noui_ThreadSafeMessageBox(const bilingual_str& shown, unsigned int style)
{
    const bool secure{(style & UserInterfaceSignals::STYLE_SECURE) != 0};
    style &= ~static_cast<unsigned int>(UserInterfaceSignals::STYLE_SECURE);
    const bilingual_str message{style == UserInterfaceSignals::STYLE_ERROR ? WithSettingsFileSources(shown)
                                                                           : shown};

    std::string caption;
    switch (style) {
    case UserInterfaceSignals::STYLE_WARNING:
        caption = "Warning: ";
        if (!secure) LogAtWarning("%s\n", message.untranslated);
        break;
    case UserInterfaceSignals::STYLE_ERROR:
        caption = "Error: ";
        if (!secure) LogAtError("%s\n", message.untranslated);
        break;
    case UserInterfaceSignals::STYLE_INFORMATION:
        caption = "Information: ";
        if (!secure) LogAtInfo("%s\n", message.untranslated);
        break;
    default:
        if (!secure) LogAtInfo("%s%s\n", caption, message.untranslated);
    }
    // A message that already begins with its caption ("Error: Disk space is
    // low for …") is shown with it once.
    if (message.untranslated.starts_with(caption)) caption.clear();
    tinyformat::FormatToStream(std::cerr, "%s%s\n", caption, message.untranslated);
}

bool noui_ThreadSafeQuestion(const bilingual_str& /*message*/, const std::string& noninteractive_message,
                             unsigned int style)
{
    noui_ThreadSafeMessageBox(BilingualFromText(noninteractive_message), style);
    return false;
}

void noui_InitMessage(const std::string& message) { LogAtInfo("init message: %s\n", message); }

void noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, unsigned int /*style*/)
{
    LogAtInfo("%s\n", message.untranslated);
}

bool noui_ThreadSafeQuestionRedirect(const bilingual_str& /*message*/,
                                     const std::string& noninteractive_message, unsigned int /*style*/)
{
    LogAtInfo("%s\n", noninteractive_message);
    return false;
}

void noui_InitMessageRedirect(const std::string& message) { LogAtInfo("init message: %s\n", message); }

void noui_connect()
{
    DisconnectHeld();
    g_message_box_connection = g_ui_signals.ThreadSafeMessageBox.attach_slot(noui_ThreadSafeMessageBox);
    g_question_connection = g_ui_signals.ThreadSafeQuestion.attach_slot(noui_ThreadSafeQuestion);
    g_init_message_connection = g_ui_signals.InitMessage.attach_slot(noui_InitMessage);
}

void noui_reconnect()
{
    DisconnectHeld();
    noui_connect();
}

void noui_test_redirect()
{
    DisconnectHeld();
    g_message_box_connection =
        g_ui_signals.ThreadSafeMessageBox.attach_slot(noui_ThreadSafeMessageBoxRedirect);
    g_question_connection = g_ui_signals.ThreadSafeQuestion.attach_slot(noui_ThreadSafeQuestionRedirect);
    g_init_message_connection = g_ui_signals.InitMessage.attach_slot(noui_InitMessageRedirect);
}
