// Texts of the system's error numbers.
#ifndef ZARNOCK_COMPAT_ERRORTEXT_H
#define ZARNOCK_COMPAT_ERRORTEXT_H

#include <optional>
#include <string>

namespace compat {

//! The system's message for error number `err`, or no value when the system
//! has no message of its own for it. Thread-safe.
std::optional<std::string> ErrorNumberText(int err);

} // namespace compat

#endif // ZARNOCK_COMPAT_ERRORTEXT_H
