// The command-line driver of the client: the words after the options, the
// secrets and extra words from standard input, the choice of handler, the
// main call and its auxiliary calls, and the printed result or error with
// the exit code.
#ifndef ZARNOCK_CLI_DRIVER_COMMANDLINE_H
#define ZARNOCK_CLI_DRIVER_COMMANDLINE_H

#include <util/json/univalue.h>

#include <optional>
#include <string>

//! The wallet named by -rpcwallet (also an empty name); none when the
//! option is missing or negated.
std::optional<std::string> SelectedWalletName();

/** The printed text and exit code of an error reply. The code is the
 *  absolute value of the error's "code"; a code that the process status
 *  would report as success (0 or a multiple of 256) gives 1. Throws the
 *  integer-read error when "code" is missing or not a 32-bit integer. */
void FormatErrorReply(const UniValue& error, std::string& text, int& exit_code);

//! Turns console echo of standard input on or off; failures are reported on
//! standard error only.
void SetConsoleInputEcho(bool on);

//! True when standard input is not a terminal, so input can be read without
//! a prompt.
bool IsStdinReady();

//! Echo off for its lifetime, when standard input is a terminal.
class ConsoleEchoGuard
{
public:
    ConsoleEchoGuard();
    ~ConsoleEchoGuard();
    ConsoleEchoGuard(const ConsoleEchoGuard&) = delete;
    ConsoleEchoGuard& operator=(const ConsoleEchoGuard&) = delete;
};

/** Runs the command line (argv after start-up has read the options) and
 *  returns the exit code. Overwrites in argv the value of -rpcpassword= and
 *  every word after the first once they are copied, so that they do not
 *  stay readable from outside while the client waits. */
int CommandLineRPC(int argc, char* argv[]);

#endif // ZARNOCK_CLI_DRIVER_COMMANDLINE_H
