// Wiping of memory that held secrets.
#ifndef ZARNOCK_CRYPTO_MEMORY_CLEANSE_H
#define ZARNOCK_CRYPTO_MEMORY_CLEANSE_H

#include <cstddef>

/** Sets the len bytes at ptr to zero in a way the optimiser may not remove,
 *  even when the memory is freed or goes out of scope right after. len 0
 *  writes nothing (ptr may then be null). */
void SecureWipe(void* ptr, size_t len);

#endif // ZARNOCK_CRYPTO_MEMORY_CLEANSE_H
