// The node's path type. Paths are native byte strings whose text is UTF-8
// in both directions: a path made from narrow text takes the text as UTF-8,
// and fs::PathToUtf8 gives the UTF-8 text back. Text that is not valid
// UTF-8, or that holds a NUL character (which would silently cut the name
// at the system call), is refused with std::filesystem::filesystem_error.
#ifndef ZARNOCK_UTIL_FILES_FS_H
#define ZARNOCK_UTIL_FILES_FS_H

#include <concepts>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace fs {

using namespace std::filesystem;

//! std::filesystem::path with checked construction from narrow text. All
//! path arithmetic is the standard one.
class path : public std::filesystem::path
{
public:
    path() = default;
    path(const std::filesystem::path& p) : std::filesystem::path(p) {}
    path(std::filesystem::path&& p) noexcept : std::filesystem::path(std::move(p)) {}

    //! Throws std::filesystem::filesystem_error "Cannot convert character
    //! sequence" for invalid UTF-8, and one for a NUL character.
    path(const std::string& utf8);
    path(std::string_view utf8);
    path(const char* utf8);

    //! Joining with narrow text checks that text like the constructors.
    path& operator/=(const path& p)
    {
        std::filesystem::path::operator/=(p);
        return *this;
    }
    friend path operator/(const path& lhs, const path& rhs)
    {
        path result{lhs};
        result /= rhs;
        return result;
    }
    // A standard path on either side joins without a second conversion.
    template <std::same_as<std::filesystem::path> Std>
    friend path operator/(const Std& lhs, const path& rhs)
    {
        return path{lhs} / rhs;
    }
    template <std::same_as<std::filesystem::path> Std>
    friend path operator/(const path& lhs, const Std& rhs)
    {
        return lhs / path{rhs};
    }
};

//! The UTF-8 text of the path; throws like the narrow constructors when the
//! native text is not valid UTF-8 or holds a NUL character.
std::string PathToUtf8(const std::filesystem::path& p);

//! Opens the file with the C library's fopen and the mode given, the file
//! closed on exec (no program the process starts gets it); null on failure
//! (errno set). The caller owns and closes the stream. Throws only for a
//! path that PathToUtf8 refuses.
std::FILE* OpenFile(const std::filesystem::path& p, const char* mode);

//! `base` when `p` is empty, else base / p (so an absolute `p` wins).
//! A relative base is a programming error and stops the program.
path JoinOntoAbsolute(const path& base, const path& p);

//! Whether the path names an existing directory. A path the system cannot
//! even look up (a name too long, a loop of links, a folder it may not
//! search) names none, like a missing one, instead of throwing.
bool IsExistingDirectory(const std::filesystem::path& p);

//! Whether something other than a directory (a file, say) stands at the
//! path. A path the system cannot look up names nothing, as above.
bool IsExistingNonDirectory(const std::filesystem::path& p);

} // namespace fs

#endif // ZARNOCK_UTIL_FILES_FS_H
