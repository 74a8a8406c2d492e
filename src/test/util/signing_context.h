// Starts the process-wide signing context once for a test binary; tests of
// the key types call it from their suite set-up.
#ifndef ZARNOCK_TEST_UTIL_SIGNING_CONTEXT_H
#define ZARNOCK_TEST_UTIL_SIGNING_CONTEXT_H

#include <key.h>

namespace test {

inline void EnsureSigningContext()
{
    if (GetSigningContext() == nullptr) StartSigningContext();
}

} // namespace test

#endif // ZARNOCK_TEST_UTIL_SIGNING_CONTEXT_H
