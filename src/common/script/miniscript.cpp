/*
 * Reads a hash argument from miniscript text, using the scanning helpers to isolate the hex.
 */
#include <common/script/miniscript.h>

#include <common/script/descriptor_scan.h>
#include <util/strings/strencodings.h>

#include <string>
#include <string_view>

namespace miniscript::internal {

std::optional<std::vector<unsigned char>> ParseHexArgument(std::string_view name, std::span<const char>& in,
                                                           size_t size)
{
    // Cut first: MatchCall tests only the last character, so a following call ending in ')' would
    // be taken as part of this argument.
    std::span<const char> expr = TakeExpression(in);
    if (!MatchCall(std::string{name}, expr)) return std::nullopt;
    const std::string_view hex{expr.data(), expr.size()};
    if (!IsHexString(hex)) return std::nullopt;
    std::vector<unsigned char> bytes = HexToBytes(hex);
    if (bytes.size() != size) return std::nullopt;
    return bytes;
}

} // namespace miniscript::internal
