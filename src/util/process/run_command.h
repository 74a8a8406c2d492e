// Running an outside program for one JSON answer: the channel between the
// node and external signer programs.
#ifndef ZARNOCK_UTIL_PROCESS_RUN_COMMAND_H
#define ZARNOCK_UTIL_PROCESS_RUN_COMMAND_H

#include <util/json/univalue.h>
#include <util/process/command_interrupt.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

//! The time limit of a program that answers by itself (enumerating signers,
//! listing descriptors).
inline constexpr std::chrono::milliseconds COMMAND_QUICK_TIMEOUT{std::chrono::seconds{60}};
//! The time limit of a program that waits for a person at a signing device
//! (signing, showing an address).
inline constexpr std::chrono::milliseconds COMMAND_DEVICE_TIMEOUT{std::chrono::minutes{10}};
//! The most bytes kept from each output stream of a program.
inline constexpr size_t MAX_COMMAND_OUTPUT_BYTES{32 << 20};
//! Time between asking a stopped program to end and killing it.
inline constexpr std::chrono::milliseconds COMMAND_TERM_GRACE{std::chrono::seconds{3}};

//! The bounds of one run. Every caller states its time limit; the other
//! members have the node's values.
struct CommandLimits
{
    std::chrono::milliseconds timeout{COMMAND_QUICK_TIMEOUT};
    size_t max_output_bytes{MAX_COMMAND_OUTPUT_BYTES};
    std::chrono::milliseconds term_grace{COMMAND_TERM_GRACE};
    //! Stops the run once set; the node's shutdown switch by default.
    const CommandInterrupt* interrupt{&ShutdownCommandInterrupt()};
};

/**
 * Starts `command_args[0]` with `command_args` as its argument vector (each
 * element reaches the program as one argument; no shell is involved), writes
 * `stdin_text` to its standard input (nothing when empty) followed by end of
 * file, waits for the program to end and returns the JSON value of the first
 * line of its standard output (the text before the first line feed, or all
 * of it). Blocks the calling thread until the program has ended and what it
 * wrote has been read (a program it started that still holds an output open
 * is not waited for), or until a bound of `limits` stops the run: the time
 * limit, the cap on each output stream or the interrupt switch. The program
 * runs in a process group of its own; what it leaves running there is
 * killed when it ends. A stopped program and its group are asked to end
 * (SIGTERM), killed after the grace period (SIGKILL) and the program reaped
 * before the call throws.
 *
 * An empty `command_args` returns null and starts nothing.
 *
 * Throws std::runtime_error, <args> standing for the arguments joined by
 * spaces:
 * - "RunCommandParseJSON error: process(<args>) returned <exit code>:
 *   <first line of standard error>\n" when the exit code is not 0 (128 +
 *   the signal for a program ended by a signal); control characters of the
 *   standard error line are left out;
 * - "RunCommandParseJSON error: process(<args>) did not finish within <n>
 *   seconds" (milliseconds below one second) past the time limit;
 * - "RunCommandParseJSON error: process(<args>) stopped: the node is
 *   shutting down" once the interrupt is set, also before a start;
 * - "RunCommandParseJSON error: process(<args>) wrote more than <n> bytes to
 *   standard output" (or "standard error") past the cap;
 * - "Unable to parse JSON: <first line>" when that line is not JSON;
 * and the exceptions of subprocess::Popen unchanged: CalledProcessError when
 * the program cannot be started, OSError when a pipe, the input or the wait
 * fails.
 */
UniValue RunCommandParseJSON(const std::vector<std::string>& command_args, const std::string& stdin_text = {},
                             const CommandLimits& limits = {});

//! The text without its control characters (bytes below 0x20 and 0x7f), so
//! that what an outside program wrote cannot forge lines or terminal
//! sequences in messages and logs.
std::string WithoutControlCharacters(std::string_view text);

#endif // ZARNOCK_UTIL_PROCESS_RUN_COMMAND_H
