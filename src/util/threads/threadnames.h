// The two names of a thread: the description the operating system shows
// ("z-" and the name) and the internal name that log lines carry.
#ifndef ZARNOCK_UTIL_THREADS_THREADNAMES_H
#define ZARNOCK_UTIL_THREADS_THREADNAMES_H

#include <string>
#include <string_view>

namespace util {

//! The longest internal name kept, in bytes.
constexpr size_t MAX_INTERNAL_THREAD_NAME{127};

//! The operating-system description of a thread named `name`.
std::string ThreadDescription(std::string_view name);

//! Sets the operating-system description and the internal name of the
//! calling thread. The platform may shorten the description.
void RenameCurrentThread(const std::string& name);

//! Sets the internal name only: its first MAX_INTERNAL_THREAD_NAME bytes.
void SetInternalThreadName(const std::string& name);

//! The calling thread's internal name; empty for a thread never named.
std::string GetInternalThreadName();

} // namespace util

#endif // ZARNOCK_UTIL_THREADS_THREADNAMES_H
