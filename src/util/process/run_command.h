// Running an outside program for one JSON answer: the channel between the
// node and external signer programs.
#ifndef ZARNOCK_UTIL_PROCESS_RUN_COMMAND_H
#define ZARNOCK_UTIL_PROCESS_RUN_COMMAND_H

#include <util/json/univalue.h>

#include <string>
#include <vector>

/**
 * Starts `command_args[0]` with `command_args` as its argument vector (each
 * element reaches the program as one argument; no shell is involved), writes
 * `stdin_text` to its standard input (nothing when empty) followed by end of
 * file, waits for the program to end and returns the JSON value of the first
 * line of its standard output (the text before the first line feed, or all
 * of it). Blocks the calling thread until the program has ended and both of
 * its outputs are closed; there is no time limit.
 *
 * An empty `command_args` returns null and starts nothing.
 *
 * Throws std::runtime_error
 * - "RunCommandParseJSON error: process(<args joined by spaces>) returned
 *   <exit code>: <first line of standard error>\n" when the exit code is not
 *   0 (128 + the signal for a program ended by a signal);
 * - "Unable to parse JSON: <first line>" when that line is not JSON;
 * and the exceptions of subprocess::Popen unchanged: CalledProcessError when
 * the program cannot be started, OSError when a pipe, the input or the wait
 * fails.
 */
UniValue RunCommandParseJSON(const std::vector<std::string>& command_args,
                             const std::string& stdin_text = {});

#endif // ZARNOCK_UTIL_PROCESS_RUN_COMMAND_H
