#include <util/version.h>

#if __has_include(<zarnock-build-info.h>)
#include <zarnock-build-info.h>
#endif

#include <string_view>

namespace {

// The commit id is written into the generated header at build time; a tree
// built without its history gets twelve zeros.
constexpr std::string_view BuildCommit()
{
#ifdef ZARNOCK_BUILD_COMMIT
    constexpr std::string_view commit{ZARNOCK_BUILD_COMMIT};
    if (commit.size() == 12) return commit;
#endif
    return "000000000000";
}

} // namespace

std::string FormatVersionString()
{
    return std::string{"v32.1.0-qmtx.1-g"}.append(BuildCommit()).append(" (Zarnock Core base 32.1.0)");
}
