#include <compat/errortext.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace compat {
namespace {

// The two strerror_r flavours; overload resolution picks the one the C
// library declares.
[[maybe_unused]] const char* PickText(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* PickText(const char* text, const char*) { return text; }

} // namespace

std::optional<std::string> ErrorNumberText(int err)
{
    char buffer[1024]{};
    const char* text = PickText(strerror_r(err, buffer, sizeof(buffer)), buffer);
    if (text == nullptr || *text == '\0') return std::nullopt;
    // The C library makes up "Unknown error N" for numbers it has no text for;
    // that is not a system message.
    if (std::string_view{text}.starts_with("Unknown error")) return std::nullopt;
    return std::string{text};
}

} // namespace compat
