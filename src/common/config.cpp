/*
 * Parses a configuration stream line by line into name and value pairs, stopping at the first
 * malformed line with a message in the caller's error string. A section header sets a prefix for
 * the names on the lines after it, until the next header. Pairs and sections gathered before an
 * error stay in the caller's containers.
 */
#include <common/config.h>

#include <tinyformat.h>
#include <util/string.h>

#include <string_view>

namespace {

//! The characters trimmed from both ends of lines, names and values.
constexpr std::string_view CONFIG_TRIM_CHARS{" \t\r\n"};

} // namespace

bool ParseConfigOptions(std::istream& stream, const std::string& file, std::string& error,
                        std::vector<std::pair<std::string, std::string>>& options,
                        std::list<ConfigSectionRecord>& sections)
{
    std::string raw;
    std::string prefix;
    for (int line_number = 1; std::getline(stream, raw); ++line_number) {
        const size_t comment{raw.find('#')};
        const bool has_comment{comment != std::string::npos};
        // The cut comes before the trim, so a line holding only a comment ends up empty and is
        // skipped.
        if (has_comment) raw.resize(comment);
        const std::string line{TrimView(raw, CONFIG_TRIM_CHARS)};
        if (line.empty()) continue;

        if (line.front() == '[' && line.back() == ']') {
            const std::string section{line.substr(1, line.size() - 2)};
            sections.push_back({section, file, line_number});
            prefix = section + '.';
            continue;
        }
        if (line.front() == '-') {
            error = tinyformat::FormatToString(
                "parse error on line %i: %s, options in configuration file must be specified without leading -",
                line_number, line);
            return false;
        }
        // Only the first equals sign splits, so a=b=c gives the name a and the value b=c.
        const size_t equals{line.find('=')};
        if (equals == std::string::npos) {
            error = tinyformat::FormatToString("parse error on line %i: %s", line_number, line);
            if (line.size() >= 2 && line.starts_with("no")) {
                error += tinyformat::FormatToString(
                    ", if you intended to specify a negated option, use %s=1 instead", line);
            }
            return false;
        }
        const std::string name{prefix + std::string{TrimView(std::string_view{line}.substr(0, equals), CONFIG_TRIM_CHARS)}};
        const std::string value{TrimView(std::string_view{line}.substr(equals + 1), CONFIG_TRIM_CHARS)};
        // A "#" would have cut the password short, or it starts a comment
        // that a reader could take for part of it.
        if (has_comment && name.find("rpcpassword") != std::string::npos) {
            error = tinyformat::FormatToString(
                "parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided", line_number);
            return false;
        }
        options.emplace_back(name, value);
        const size_t dot{name.rfind('.')};
        // A dot at or past the prefix length was typed in the name itself and so names a section.
        // With the prefix "test." (5 characters), test.a has its last dot at 4 and adds nothing,
        // while test.a.b has it at 6 and records test.a.
        if (dot != std::string::npos && dot >= prefix.size()) {
            sections.push_back({name.substr(0, dot), file, line_number});
        }
    }
    return true;
}
