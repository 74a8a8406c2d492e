/*
 * Finds separators in the current argument list and reads whole numbers for the parser, giving
 * nothing instead of a wrapped value when a number overflows.
 */
#include <common/script/miniscript_text.h>

#include <limits>

namespace miniscript::internal {

int FindNextChar(std::span<const char> sp, char m)
{
    for (int i = 0; i < static_cast<int>(sp.size()); ++i) {
        if (sp[i] == m) return i;
        // The search never passes the end of the current argument list.
        if (sp[i] == ')') break;
    }
    return -1;
}

std::optional<int64_t> ParseWholeInt64(std::span<const char> sp)
{
    bool negative = false;
    if (!sp.empty() && sp[0] == '-') {
        negative = true;
        sp = sp.subspan(1);
    }
    if (sp.empty()) return std::nullopt;
    uint64_t value = 0;
    // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
    // is not.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (const char c : sp) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying: after 922337203685477580 a positive number may go on with 7
        // but not 8.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

} // namespace miniscript::internal
