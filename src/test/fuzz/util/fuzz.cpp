#include <test/fuzz/util/fuzz.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void CheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzz
