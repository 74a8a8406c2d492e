// Process-level helpers that both programs share: console and sockets set-up,
// processor and memory queries, the uptime, notification commands and the
// percent-encoding of URL path text.
#ifndef ZARNOCK_COMMON_STARTUP_SYSTEM_H
#define ZARNOCK_COMMON_STARTUP_SYSTEM_H

#include <crypto/bytes/common.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

//! Prepares the console for UTF-8 text; this platform's console needs
//! nothing.
void SetupUtf8Console();

//! Starts the sockets layer; this platform has none to start, so it is true.
bool StartWindowsSockets();

//! The logical processors the process may run on; at least 1.
int UsableCoreCount();

//! The total physical memory in bytes, asked once and cached (also an empty
//! answer); safe from any thread.
std::optional<size_t> QueryTotalPhysicalMemory();

//! The steady-clock time since the process started.
std::chrono::steady_clock::duration ProcessUptime();

/**
 * Runs a notification command through the command interpreter and waits
 * for it; an empty command starts nothing. A failing command is logged as
 * "runCommand error: system(%s) returned %d" with its exit status and the
 * command as QuoteInput shows free text (a longer one by its length only).
 */
void runCommand(const std::string& command);

//! Keeps ASCII letters, digits and "-._~"; every other byte becomes '%' and
//! two upper-case hex digits.
std::string PercentEncode(std::string_view text);

//! Replaces each '%' followed by two hex digits by the byte they denote;
//! everything else, '+' included, is copied. Never fails.
std::string PercentDecode(std::string_view text);

//! Stores `value` high byte first.
inline void WriteBigEndian16(unsigned char* ptr, uint16_t value) { WriteBE16(ptr, value); }

#endif // ZARNOCK_COMMON_STARTUP_SYSTEM_H
