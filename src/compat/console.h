// The terminal of standard input: whether it is one, and the echo of typed
// characters, which the command-line client turns off while a secret is
// typed.
#ifndef ZARNOCK_COMPAT_CONSOLE_H
#define ZARNOCK_COMPAT_CONSOLE_H

namespace compat {

//! True when standard input is a terminal.
bool IsStdinTerminal();
//! True when standard output is a terminal.
bool IsStdoutTerminal();

//! What a change of the echo reports.
enum class ConsoleEchoResult {
    OK,
    READ_FAILED,  //!< the terminal mode could not be read
    WRITE_FAILED, //!< the terminal mode could not be set
};

/**
 * Turns the echo of standard input's terminal on or off. While it is off, an
 * interrupt or termination signal first puts back the mode saved when echo
 * was turned off, then ends the process by that signal as it would have
 * without the handler; turning echo on again restores the signal handling
 * that was in place before.
 */
ConsoleEchoResult SetStdinEcho(bool on);

} // namespace compat

#endif // ZARNOCK_COMPAT_CONSOLE_H
