/*
 * Turns a path's native bytes into text, strictly or with escapes; the message form tries the
 * strict reading first and escapes only when that fails.
 */
#include <util/files/path_text.h>

#include <util/strings/utf8.h>

#include <algorithm>
#include <utility>

namespace fs {

std::optional<std::string> PathText(const std::filesystem::path& p)
{
    const std::string& native{p.native()};
    // NUL is well-formed UTF-8, so it needs a test of its own.
    if (native.find('\0') != std::string::npos || !IsWellFormedUtf8(native)) return std::nullopt;
    return native;
}

std::string EscapedPathText(std::string_view text)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    std::string shown;
    for (size_t pos = 0; pos < text.size();) {
        const size_t length{WellFormedUtf8Length(text, pos)};
        const auto byte{static_cast<unsigned char>(text[pos])};
        // C1 controls are encoded as c2 80 to c2 9f; length 2 guarantees that the second byte
        // exists.
        const bool control{byte < 0x20 || byte == 0x7f ||
                           (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[pos + 1]) < 0xa0)};
        if (length == 0 || control) {
            // A malformed byte has length 0 but still advances by one, so the loop ends. U+0085 is
            // escaped whole, as \xc2\x85.
            const size_t end{pos + std::max<size_t>(length, 1)};
            for (; pos < end; ++pos) {
                const auto value{static_cast<unsigned char>(text[pos])};
                shown += "\\x";
                shown += HEX[value >> 4];
                shown += HEX[value & 0xf];
            }
            continue;
        }
        shown.append(text.substr(pos, length));
        pos += length;
    }
    return shown;
}

std::string ShownPathText(const std::filesystem::path& p)
{
    std::optional<std::string> text{PathText(p)};
    return text ? std::move(*text) : EscapedPathText(p.native());
}

} // namespace fs
