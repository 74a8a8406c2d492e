#include <util/strings/keypath.h>

#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <string_view>

namespace {

util::Error KeyPathError(std::string text) { return util::Error{BilingualFromText(std::move(text))}; }

} // namespace

util::Result<std::pair<uint32_t, bool>> ParseKeyPathElement(std::span<const char> elem)
{
    const std::string_view text{elem.data(), elem.size()};
    if (text.empty()) return KeyPathError(tinyformat::FormatToString("Key path value '%s' is not valid", text));
    std::string_view digits = text;
    const bool hardened = text.back() == '\'' || text.back() == 'h';
    if (hardened) digits.remove_suffix(1);
    const auto value = ParseIntegerExact<uint32_t>(digits);
    if (!value) return KeyPathError(tinyformat::FormatToString("Key path value '%s' is not a valid uint32", text));
    if (*value >= HARDENED_BIT) return KeyPathError(tinyformat::FormatToString("Key path value %u is out of range", *value));
    return std::pair{*value, hardened};
}

bool ParseKeyPath(const std::string& path, std::vector<uint32_t>& keypath)
{
    // Split like a line reader with '/' as the line end: a trailing '/'
    // ends the last element rather than starting an empty one.
    size_t start = 0;
    bool first = true;
    while (start < path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string_view elem{path.data() + start, end - start};
        start = slash == std::string::npos ? path.size() : slash + 1;
        if (elem == "m") {
            if (!first) return false;
            first = false;
            continue;
        }
        first = false;
        const auto parsed = ParseKeyPathElement(elem);
        if (!parsed) return false;
        keypath.push_back(parsed->first | (parsed->second ? HARDENED_BIT : 0));
    }
    return true;
}

std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe)
{
    std::string ret;
    for (const uint32_t step : path) {
        ret += tinyformat::FormatToString("/%i", step & ~HARDENED_BIT);
        if (step & HARDENED_BIT) ret += apostrophe ? '\'' : 'h';
    }
    return ret;
}

std::string FormatKeyPathWithRoot(const std::vector<uint32_t>& path, bool apostrophe)
{
    // Appended to a string that holds the root, not joined with operator+,
    // whose inlined insert at the front GCC 12 at -O3 takes for an
    // overlapping copy (a -Wrestrict warning that fails a -Werror build).
    std::string ret{"m"};
    ret += FormatKeyPath(path, apostrophe);
    return ret;
}

bool KeyPathHasHardenedStep(const std::vector<uint32_t>& path)
{
    return std::any_of(path.begin(), path.end(), [](uint32_t step) { return (step & HARDENED_BIT) != 0; });
}
