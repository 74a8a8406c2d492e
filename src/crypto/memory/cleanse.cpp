#include <crypto/memory/cleanse.h>

#include <cstring>

// Out of line, so no caller can see that the stores are dead; the empty
// assembly statement then tells the compiler that the zeroed memory is read.
__attribute__((noinline)) void SecureWipe(void* ptr, size_t len)
{
    if (len == 0) return;
    std::memset(ptr, 0, len);
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}
