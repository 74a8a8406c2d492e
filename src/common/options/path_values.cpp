#include <common/options/path_values.h>

#include <common/options/args.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>

#include <filesystem>
#include <vector>

namespace common {

namespace {

//! The text of a stored value that names no usable path, if it is one. A
//! settings file may hold an array of values for a list option.
std::optional<std::string> NonTextValue(const UniValue& value)
{
    if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) {
            if (auto text{NonTextValue(value[i])}) return text;
        }
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& text{value.get_str()};
    if (fs::PathText(std::filesystem::path{text})) return std::nullopt;
    return text;
}

} // namespace

std::string NonTextPathRefusal(std::string_view option, std::string_view value)
{
    return tinyformat::FormatToString(
        "The path given with %s, '%s', is not UTF-8 text and cannot be used; give the path as UTF-8 text "
        "with %s (rename a folder or file whose name is not).",
        option, fs::EscapedPathText(value), option);
}

std::optional<std::string> FindNonTextPathValue(const ArgsManager& args,
                                                std::span<const std::string_view> options)
{
    for (std::string_view option : options) {
        for (const UniValue& value : args.GetAllSettingValues(std::string{option})) {
            if (auto text{NonTextValue(value)}) return NonTextPathRefusal(option, *text);
        }
    }
    return std::nullopt;
}

} // namespace common
