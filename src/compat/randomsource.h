// The operating system's cryptographic random generator.
#ifndef ZARNOCK_COMPAT_RANDOMSOURCE_H
#define ZARNOCK_COMPAT_RANDOMSOURCE_H

#include <cstddef>

namespace compat {

//! Fills `len` bytes at `out` from the kernel's generator. Short reads and
//! interruptions are retried; returns false only when the kernel refuses
//! (the buffer contents are then unspecified).
bool GetOsRandom(unsigned char* out, size_t len) noexcept;

} // namespace compat

#endif // ZARNOCK_COMPAT_RANDOMSOURCE_H
