#include <util/files/fs.h>

#include <util/strings/utf8.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <system_error>

namespace fs {
namespace {

//! The text unchanged, once it is known to be usable as a native path.
std::string_view CheckedText(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        throw filesystem_error("Path contains a NUL character", std::make_error_code(std::errc::invalid_argument));
    }
    if (!IsWellFormedUtf8(text)) {
        throw filesystem_error("Cannot convert character sequence",
                               std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

} // namespace

path::path(const std::string& utf8) : std::filesystem::path(CheckedText(utf8)) {}
path::path(std::string_view utf8) : std::filesystem::path(CheckedText(utf8)) {}
path::path(const char* utf8) : std::filesystem::path(CheckedText(utf8)) {}

std::string PathToUtf8(const std::filesystem::path& p)
{
    const std::string& native{p.native()};
    CheckedText(native);
    return native;
}

std::FILE* OpenFile(const std::filesystem::path& p, const char* mode)
{
    // Close-on-exec ("e"): no program the node starts (a notification
    // command) is given its files, to write into them or keep them open.
    const std::string with_cloexec{std::string{mode} + "e"};
    return std::fopen(PathToUtf8(p).c_str(), with_cloexec.c_str());
}

path JoinOntoAbsolute(const path& base, const path& p)
{
    assert(base.is_absolute());
    if (p.empty()) return base;
    return base / p;
}

bool IsExistingDirectory(const std::filesystem::path& p)
{
    std::error_code error;
    return std::filesystem::is_directory(p, error);
}

bool IsExistingNonDirectory(const std::filesystem::path& p)
{
    std::error_code error;
    const auto status{std::filesystem::status(p, error)};
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

} // namespace fs
