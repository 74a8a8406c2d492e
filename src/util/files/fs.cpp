#include <util/files/fs.h>

#include <cassert>
#include <cstdint>
#include <system_error>

namespace fs {
namespace {

//! Well-formed UTF-8 as Unicode defines it: no overlong forms, no encoded
//! surrogates, nothing above U+10FFFF, no truncated sequence.
bool IsValidUtf8(std::string_view text)
{
    size_t i{0};
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
        const uint8_t lead{byte(i)};
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint8_t low{0x80};
        uint8_t high{0xBF};
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        if (byte(i + 1) < low || byte(i + 1) > high) return false;
        for (size_t k{2}; k < length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

//! The text unchanged, once it is known to be usable as a native path.
std::string_view CheckedText(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        throw filesystem_error("Path contains a NUL character", std::make_error_code(std::errc::invalid_argument));
    }
    if (!IsValidUtf8(text)) {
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
    return std::fopen(PathToUtf8(p).c_str(), mode);
}

path JoinOntoAbsolute(const path& base, const path& p)
{
    assert(base.is_absolute());
    if (p.empty()) return base;
    return base / p;
}

} // namespace fs
