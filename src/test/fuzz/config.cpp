// Configuration text: the line reader gives lines without LF or CR that,
// written back with LF ends, read as the same lines; the line parser never
// faults; what it accepts has
// trimmed values without comments and, when no section is involved, written
// back as "name=value" lines parses to the same options; read into
// an option registry (unknown names ignored), every lookup on the names it
// holds agrees with the others.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/options.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <util/strings/text_lines.h>

#include <list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

bool Parse(const std::string& text, Options& options, std::list<ConfigSectionRecord>& sections,
           std::string& error)
{
    std::istringstream stream{text};
    return ParseConfigOptions(stream, "fuzz.conf", error, options, sections);
}

bool IsTrimmed(const std::string& text)
{
    constexpr std::string_view trim{" \t\r\n"};
    return text.empty() || (trim.find(text.front()) == trim.npos && trim.find(text.back()) == trim.npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text{fuzz::AsText(data, size)};
    // Written after an empty line, so that a byte order mark that a line
    // still starts with (a second one in the input) is not at the start.
    const std::vector<std::string> lines{SplitTextLines(text)};
    std::string lines_written{"\n"};
    for (const std::string& line : lines) {
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        lines_written += line + "\n";
    }
    std::vector<std::string> lines_again{SplitTextLines(lines_written)};
    FUZZ_CHECK(!lines_again.empty() && lines_again.front().empty());
    lines_again.erase(lines_again.begin());
    FUZZ_CHECK(lines_again == lines);

    Options options;
    std::list<ConfigSectionRecord> sections;
    std::string error;
    if (!Parse(text, options, sections, error)) {
        FUZZ_CHECK(!error.empty());
    } else {
        // Values are trimmed and never hold a comment.
        for (const auto& [name, value] : options) {
            FUZZ_CHECK(IsTrimmed(value));
            FUZZ_CHECK(value.find('#') == std::string::npos);
        }
        // Without sections, names are the trimmed text before the first '=',
        // so the pairs written back as lines read to the same pairs.
        // After an empty line, for the same reason as above.
        std::string written{"\n"};
        bool plain = sections.empty();
        for (const auto& [name, value] : options) {
            FUZZ_CHECK(!plain || IsTrimmed(name));
            plain = plain && !(name.starts_with('[') && value.ends_with(']'));
            written += name + "=" + value + "\n";
        }
        if (plain) {
            Options again;
            std::list<ConfigSectionRecord> again_sections;
            FUZZ_CHECK(Parse(written, again, again_sections, error));
            FUZZ_CHECK(again == options);
            FUZZ_CHECK(again_sections.empty());
        }
    }

    ArgsManager args;
    fuzz::RegisterTestOptions(args);
    std::istringstream stream{text};
    std::string read_error;
    if (!args.ReadConfigStream(stream, "fuzz.conf", read_error, /*ignore_invalid_keys=*/true)) {
        FUZZ_CHECK(!read_error.empty());
        return 0;
    }
    std::vector<std::string> names{"-value", "-flag",    "-required", "-netonly", "-secret",
                                   "-chain", "-testnet", "-regtest",  "-debug",    "-datadir"};
    for (const auto& [name, value] : options)
        names.push_back("-" + name.substr(name.rfind('.') + 1));
    fuzz::CheckOptionLookups(args, names);
    return 0;
}
