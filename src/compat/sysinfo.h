// Identity of the host, the process and the calling thread.
#ifndef ZARNOCK_COMPAT_SYSINFO_H
#define ZARNOCK_COMPAT_SYSINFO_H

#include <cstdint>
#include <optional>
#include <string>

namespace compat {

//! The host's name, at most `max_len` bytes; no value when it cannot be read.
std::optional<std::string> HostName(size_t max_len);

uint32_t CurrentProcessId() noexcept;
//! The process that started this one.
uint32_t ParentProcessId() noexcept;
//! Whether a process with the id `pid` exists now, whoever owns it (a
//! process that ended and was not yet waited for counts). False for 0 and
//! for a number no process id can have.
bool ProcessIsRunning(uint64_t pid) noexcept;
uint32_t CurrentThreadId() noexcept;
//! The handle of the calling thread in the threads library.
uint64_t CurrentThreadHandle() noexcept;

//! The environment strings ("NAME=value"), a null-terminated array.
char** EnvironmentStrings() noexcept;

//! The address of the C library's environment-pointer variable.
const void* EnvironmentPointerAddress() noexcept;

} // namespace compat

#endif // ZARNOCK_COMPAT_SYSINFO_H
