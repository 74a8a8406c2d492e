// The wrapper that every long-lived thread runs its body in.
#ifndef ZARNOCK_UTIL_THREADS_THREAD_H
#define ZARNOCK_UTIL_THREADS_THREAD_H

#include <functional>
#include <string_view>

namespace util {

//! Names the calling thread, logs "<name> thread start", runs `thread_func`
//! and logs "<name> thread exit". An exception escaping the body is reported
//! with PrintExceptionContinue and rethrown, which ends the process when
//! nothing above catches it.
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);

} // namespace util

#endif // ZARNOCK_UTIL_THREADS_THREAD_H
