// The console attachment of the user-interface signals for a node without a
// graphical interface: messages go to the log and to the standard error
// stream, questions count as declined, start-up progress goes to the log.
#ifndef ZARNOCK_NODE_INIT_NOUI_H
#define ZARNOCK_NODE_INIT_NOUI_H

#include <util/strings/translation.h>

#include <string>

void noui_ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);
//! Shows the non-interactive message with the question's style; returns false.
bool noui_ThreadSafeQuestion(const bilingual_str& message, const std::string& noninteractive_message,
                             unsigned int style);
void noui_InitMessage(const std::string& message);

//! Replacements that only log, for tests.
void noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, unsigned int style);
bool noui_ThreadSafeQuestionRedirect(const bilingual_str& message, const std::string& noninteractive_message,
                                     unsigned int style);
void noui_InitMessageRedirect(const std::string& message);

/** Connects the three console slots, replacing the slots connected by an
 *  earlier call here. Run on the main thread before other threads exist. */
void noui_connect();
//! Disconnects the held slots and connects the console slots again.
void noui_reconnect();
//! Disconnects the held slots and connects the three redirects instead.
void noui_test_redirect();

#endif // ZARNOCK_NODE_INIT_NOUI_H
