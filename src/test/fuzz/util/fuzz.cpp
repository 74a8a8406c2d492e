#include <test/fuzz/util/fuzz.h>

#include <util/logging/logging.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

// The logger buffers every line until it starts; a target's log lines would
// pile up over millions of runs. Started without sinks, it drops them.
const bool g_logging_quiet = GetGlobalLogger().DisableOutput();

} // namespace

void CheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzz
