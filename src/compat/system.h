// Process-level queries and the command interpreter of the platform.
#ifndef ZARNOCK_COMPAT_SYSTEM_H
#define ZARNOCK_COMPAT_SYSTEM_H

#include <cstddef>
#include <optional>
#include <string>

namespace compat {

//! The processors in the process's affinity mask; 0 when it cannot be read.
int AffinityProcessorCount();

//! The machine's total physical memory in bytes; empty when unknown.
std::optional<size_t> PhysicalMemoryBytes();

/**
 * Runs `command` through "/bin/sh -c" and waits for it. The shell starts
 * with no blocked signals and every signal at its default disposition,
 * whatever the calling thread has set, and shares the caller's standard
 * streams and environment. Returns its exit status, 128 plus the signal
 * number when a signal ended it, or -1 when no shell could be started.
 */
int RunShellCommand(const std::string& command);

} // namespace compat

#endif // ZARNOCK_COMPAT_SYSTEM_H
