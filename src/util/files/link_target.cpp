#include <util/files/link_target.h>

#include <system_error>

namespace {

//! As many links as the system follows on one path before it gives up.
constexpr int MAX_LINKS_FOLLOWED{40};

} // namespace

fs::path CanonicalPath(const fs::path& path)
{
    std::error_code ec;
    const fs::path absolute{fs::absolute(path, ec)};
    if (ec) return path.lexically_normal();
    fs::path resolved{fs::weakly_canonical(absolute, ec)};
    if (ec) return absolute.lexically_normal();
    return resolved;
}

fs::path LinkTarget(const fs::path& path)
{
    fs::path current{CanonicalPath(path)};
    // What is left is a last step that is a link whose target does not
    // exist (a dangling link, or one to another such link): followed by
    // hand, as opening the path with a create would follow it.
    for (int followed{0}; followed < MAX_LINKS_FOLLOWED; ++followed) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) break;
        const fs::path target{fs::read_symlink(current, ec)};
        if (ec) break;
        current = CanonicalPath(target.is_absolute() ? target : current.parent_path() / target);
    }
    return current;
}
