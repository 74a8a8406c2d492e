// Names of threads as the operating system shows them (ps, top, debuggers).
#ifndef ZARNOCK_COMPAT_THREADNAME_H
#define ZARNOCK_COMPAT_THREADNAME_H

#include <cstddef>
#include <string>
#include <string_view>

namespace compat {

//! The longest name, in bytes, that the kernel keeps for a thread.
constexpr size_t MAX_OS_THREAD_NAME{15};

//! Gives the calling thread the description `description`, cut at its first
//! zero byte and to MAX_OS_THREAD_NAME bytes. Failures are ignored.
void SetCurrentThreadDescription(std::string_view description) noexcept;

//! The calling thread's name as the kernel holds it (empty on failure).
std::string GetCurrentThreadDescription();

} // namespace compat

#endif // ZARNOCK_COMPAT_THREADNAME_H
