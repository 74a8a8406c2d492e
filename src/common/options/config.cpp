#include <common/options/config.h>

#include <common/options/args.h>
#include <common/options/path_values.h>
#include <common/options/secret_option_words.h>
#include <common/options/settings.h>
#include <common/rpc/keyplaces.h>
#include <common/script/quoted_input.h>
#include <compat/files.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/link_target.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/chaintype.h>
#include <util/strings/string.h>
#include <util/strings/text_lines.h>
#include <util/strings/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

namespace {

//! The characters trimmed from both ends of lines, names and values.
constexpr std::string_view CONFIG_TRIM_CHARS{" \t\r\n"};

/** Whether `text` reads as text: well-formed UTF-8 holding no control
 *  character but the tab (none of C0, DEL or C1). A file that is not text
 *  (a wallet copied over a configuration file, say) has its bytes, which
 *  may be keys, kept out of errors and the log. */
bool IsText(std::string_view text)
{
    if (!IsWellFormedUtf8(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte{static_cast<unsigned char>(text[i])};
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return false;
    }
    return true;
}

//! A configuration name as errors and the log show it: the user's text,
//! which may hold whatever was pasted there, through QuoteSettingName.
std::string ShownName(const std::string& name)
{
    return IsText(name) ? common::QuoteSettingName(name) : "(a name that is not text)";
}

/** `text` with each byte order mark in it written as "<U+FEFF>": left
 *  inside a name by an editor, it is invisible, and "-fo<mark>o" would
 *  read as "-foo". */
std::string MarksShown(std::string_view text)
{
    std::string shown{text};
    ReplaceAllInPlace(shown, UTF8_BYTE_ORDER_MARK, "<U+FEFF>");
    return shown;
}

//! A refused line as its error shows it. A line without "=" is free text,
//! through QuoteInput. Otherwise the text before its first "=" is an
//! option's name, through QuoteWord, so that "-server=1" names the option
//! as written, and the value is named by its length only, whatever its
//! length, as on the command line: "-rpcpassword=..." holds a password,
//! and a private key pasted on the line is never shown either.
std::string ShownLine(std::string_view line)
{
    const size_t equals{line.find('=')};
    if (equals == std::string_view::npos) return QuoteInput(MarksShown(line), InputQuotes::Bare);
    const std::string_view name{line.substr(0, equals)};
    const std::string_view value{line.substr(equals + 1)};
    const std::string shown_value{"=" + (value.empty() ? std::string{} : NameByLength(value))};
    // A name with a blank or ":" in it holds a value typed after it ("-a
    // Zm9vYmFy=": the "=" a base64 password's own): from there, all of the
    // line is shown by its length; a name that begins so (after its
    // dashes) is all named by its length, and so are a key split so and a
    // name too long to show.
    if (const size_t end{NameEndAtBlank(name)};
        end != std::string_view::npos && !HoldsPrivateKey(line) &&
        QuoteWord(MarksShown(name), InputQuotes::Bare).find(name.substr(0, end)) != std::string::npos) {
        if (name.find_first_not_of('-') >= end) return NameByLength(name) + shown_value;
        return QuoteWord(MarksShown(name.substr(0, end)), InputQuotes::Bare) + NameByLength(line.substr(end));
    }
    // Any other character no option's name holds (a look-alike "=" or ":")
    // but the byte order marks shown above: the line from it on is shown
    // by its length.
    size_t odd{OddNameCharacter(name)};
    while (odd != std::string_view::npos && name.substr(odd).starts_with(UTF8_BYTE_ORDER_MARK)) {
        const size_t after{odd + UTF8_BYTE_ORDER_MARK.size()};
        const size_t next{OddNameCharacter(name.substr(after))};
        odd = next == std::string_view::npos ? next : after + next;
    }
    if (odd != std::string_view::npos && odd > name.find_first_not_of('-') && !HoldsPrivateKey(line) &&
        QuoteWord(MarksShown(name), InputQuotes::Bare).find(name.substr(0, odd)) != std::string::npos) {
        return QuoteWord(MarksShown(name.substr(0, odd)), InputQuotes::Bare) + NameByLength(line.substr(odd));
    }
    return QuoteWord(MarksShown(name), InputQuotes::Bare) + shown_value;
}

/** The system's reason `error` for a failed open as ": <text> (<number>)",
 *  or empty when the system gave no reason. */
std::string OpenCause(int error) { return error == 0 ? std::string{} : ": " + SystemErrorText(error); }

/** Reads the configuration file `path` into `text`: only a regular file,
 *  so that a pipe there cannot hold the start for ever, nor a link to a
 *  device like /dev/zero make it read without end. */
RegularFileRead ReadConfigFile(const fs::path& path, std::string& text, int& open_error, uint64_t& size)
{
    errno = 0;
    const RegularFileRead read{ReadRegularFile(path, text, SIZE_MAX, MAX_TEXT_FILE_READ_SIZE, &size)};
    open_error = errno;
    // Kept open and marked, so that another program can tell a running
    // node's configuration file.
    if (read == RegularFileRead::Ok) util::MarkHeldFile("conf " + fs::PathToUtf8(path), path);
    return read;
}

/** The error `error` of a line in the configuration file `path`, led by
 *  the file's path: the main file, or one it includes, may be any file,
 *  and the line number alone does not tell which. */
std::string InFile(const fs::path& path, const std::string& error)
{
    return tinyformat::FormatToString("\"%s\": %s", fs::PathToUtf8(path), error);
}

//! Where an option of a configuration file stands, for a text about it:
//! nothing for text that is no file's.
std::string ConfigPlace(const std::string& file, int line)
{
    return file.empty() ? std::string{} : tinyformat::FormatToString(" on line %d of \"%s\"", line, file);
}

} // namespace

namespace {

/** Whether every `width`-byte unit of `text` in the given byte order could
 *  be a character of a wide encoding, and enough of them are characters
 *  below U+0100 (those whose high bytes are NUL) to tell the encoding: all
 *  of them for UTF-32, whose high byte is NUL for every character, and at
 *  least half for UTF-16, as the ASCII names of a configuration file make
 *  them even where the values are in another script. A NUL character
 *  (a unit of NUL bytes) is no text a user saved. */
bool ReadsAsWide(std::string_view text, size_t width, bool big)
{
    if (text.empty() || text.size() % width != 0) return false;
    size_t narrow{0};
    for (size_t pos = 0; pos < text.size(); pos += width) {
        const auto byte{
            [&](size_t i) { return static_cast<unsigned char>(text[pos + (big ? i : width - 1 - i)]); }};
        bool all_nul{true};
        for (size_t i = 0; i < width; ++i)
            all_nul = all_nul && byte(i) == 0;
        if (all_nul) return false;
        if (width == 4 && (byte(0) != 0 || byte(1) > 0x10)) return false;
        if (byte(0) == 0 && (width == 2 || byte(1) == 0)) ++narrow;
    }
    const size_t units{text.size() / width};
    return width == 4 ? true : 2 * narrow >= units;
}

} // namespace

std::optional<std::string_view> WideTextEncoding(std::string_view text)
{
    // The four-byte marks first: the UTF-32LE one begins with UTF-16LE's.
    if (text.starts_with(std::string_view{"\x00\x00\xFE\xFF", 4})) return "UTF-32BE";
    if (text.starts_with(std::string_view{"\xFF\xFE\x00\x00", 4})) return "UTF-32LE";
    if (text.starts_with("\xFE\xFF")) return "UTF-16BE";
    if (text.starts_with("\xFF\xFE")) return "UTF-16LE";
    // Without a mark the NUL bytes tell the encoding, judged over the whole
    // file: its first character may be a space, a line end or a letter
    // beyond ASCII as well as a name's. UTF-8 text holds no NUL byte.
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    if (ReadsAsWide(text, 4, true)) return "UTF-32BE";
    if (ReadsAsWide(text, 4, false)) return "UTF-32LE";
    if (ReadsAsWide(text, 2, true)) return "UTF-16BE";
    if (ReadsAsWide(text, 2, false)) return "UTF-16LE";
    return std::nullopt;
}

namespace {

/** A line without "=" as its parse error shows it: as typed when it names
 *  an option (negated, or with a "-" before it, too) or is a network's
 *  section left open ("[main"), else by its length. */
std::string ShownLineWithoutValue(std::string_view line,
                                  const std::function<bool(std::string_view)>& names_option)
{
    std::string key{ToLowerAscii(line)};
    if (key.starts_with('[')) {
        if (ChainTypeFromName(std::string_view{key}.substr(1))) return ShownLine(line);
        return NameByLength(line);
    }
    key.erase(0, key.find_first_not_of('-'));
    if (const size_t dot{key.find('.')}; dot != std::string::npos && ChainTypeFromName(key.substr(0, dot)))
        key.erase(0, dot + 1);
    if (names_option && !key.empty()) {
        if (names_option(key)) return ShownLine(line);
        if (key.size() > 2 && key.starts_with("no") && names_option(std::string_view{key}.substr(2)))
            return ShownLine(line);
    }
    return NameByLength(line);
}

} // namespace

bool ParseConfigOptions(std::istream& stream, const std::string& file, std::string& error,
                        std::vector<std::pair<std::string, std::string>>& options,
                        std::list<ConfigSectionRecord>& sections, std::vector<int>* option_lines,
                        const std::function<bool(std::string_view)>& names_option)
{
    // A file saved in a wide encoding is refused whole: read line by line,
    // its NUL bytes leave names that are not text, and such lines are
    // dropped (or one left at the end refused), the settings with them.
    const std::string whole{std::istreambuf_iterator<char>{stream}, std::istreambuf_iterator<char>{}};
    if (const auto encoding{WideTextEncoding(whole)}) {
        error = tinyformat::FormatToString(
            "the file is %s text, which a configuration file cannot be; save it as UTF-8", *encoding);
        return false;
    }
    std::istringstream text{whole};
    std::string raw;
    std::string prefix;
    // A file from any editor reads as the lines the user sees: with CR-only
    // ends, read as one line, a value would run on into the next lines (and
    // a password there into an error that shows the value).
    TextLineReader lines{text};
    while (lines.Next(raw)) {
        const int line_number{lines.LineNumber()};
        // Checked before the comment is cut: a line that an editor ended
        // there would otherwise lose the setting after it to the comment.
        // A NUL byte is no character of UTF-8 text a user writes: the file
        // is refused, not its line read short of the byte or a value kept
        // holding it, wherever on the line it stands (a comment too).
        if (raw.find('\0') != std::string::npos) {
            error = tinyformat::FormatToString(
                "parse error on line %i: (a line that is not text; is the file a configuration file?)",
                line_number);
            return false;
        }
        if (HoldsOtherLineBreak(raw)) {
            error = tinyformat::FormatToString(
                "parse error on line %i: (a line holding a line break other than LF, CR or CR LF: %s; end "
                "each line with LF, CR or CR LF)",
                line_number, OTHER_LINE_BREAKS_NAMED);
            return false;
        }
        const size_t comment{raw.find('#')};
        const bool has_comment{comment != std::string::npos};
        if (has_comment) raw.resize(comment);
        std::string line{TrimView(raw, CONFIG_TRIM_CHARS)};
        // A mark after the blanks that begin a line is as invisible as one
        // at its very start, which the line reader drops: dropped too.
        while (line.starts_with(UTF8_BYTE_ORDER_MARK))
            line = TrimView(std::string_view{line}.substr(UTF8_BYTE_ORDER_MARK.size()), CONFIG_TRIM_CHARS);
        if (line.empty()) continue;
        // A bad line is shown in its error only when it is text.
        const auto refuse = [&](std::string text) {
            error = IsText(line)
                        ? std::move(text)
                        : tinyformat::FormatToString("parse error on line %i: (a line that is not text; "
                                                     "is the file a configuration file?)",
                                                     line_number);
            return false;
        };

        if (line.front() == '[' && line.back() == ']') {
            const std::string section{line.substr(1, line.size() - 2)};
            sections.push_back({section, file, line_number, section});
            prefix = section + '.';
            continue;
        }
        if (line.front() == '-') {
            // A secret option's line written with a "-" ("-rpcpassword pw")
            // is shown by the name and the length of the rest.
            std::optional<SecretOptionStart> secret{ReadSecretOptionStart(line)};
            // Written with its "=", the value is shown by its length already.
            if (secret && line[secret->name_size] == '=') secret.reset();
            const std::string shown{secret ? ShownSecretOptionWord(line, *secret)
                                    : line.find('=') == std::string::npos
                                        ? ShownLineWithoutValue(line, names_option)
                                        : ShownLine(line)};
            return refuse(tinyformat::FormatToString("parse error on line %i: %s, options in configuration "
                                                     "file must be specified without leading -",
                                                     line_number, shown));
        }
        const size_t equals{line.find('=')};
        if (equals == std::string::npos) {
            const std::string shown{ShownLineWithoutValue(line, names_option)};
            std::string text{tinyformat::FormatToString("parse error on line %i: %s", line_number, shown)};
            if (line.size() >= 2 && line.starts_with("no")) {
                text += tinyformat::FormatToString(
                    ", if you intended to specify a negated option, use %s=1 instead", shown);
            }
            return refuse(std::move(text));
        }
        const std::string typed_name{TrimView(std::string_view{line}.substr(0, equals), CONFIG_TRIM_CHARS)};
        const std::string name{prefix + typed_name};
        std::string value{TrimView(std::string_view{line}.substr(equals + 1), CONFIG_TRIM_CHARS)};
        // A value pasted from a file an editor marked ("rpcpassword=" then
        // the file's text) starts with the invisible mark, as a line may.
        // Blanks after the mark are trimmed as those before it are.
        while (value.starts_with(UTF8_BYTE_ORDER_MARK))
            value = TrimView(std::string_view{value}.substr(UTF8_BYTE_ORDER_MARK.size()), CONFIG_TRIM_CHARS);
        // A "#" would have cut the password short, or it starts a comment
        // that a reader could take for part of it.
        if (has_comment && name.find("rpcpassword") != std::string::npos) {
            error = tinyformat::FormatToString(
                "parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided", line_number);
            return false;
        }
        options.emplace_back(name, value);
        if (option_lines) option_lines->push_back(line_number);
        const size_t dot{name.rfind('.')};
        if (dot != std::string::npos && dot >= prefix.size()) {
            sections.push_back({name.substr(0, dot), file, line_number, typed_name});
        }
    }
    return true;
}

bool IsConfSupported(KeyInfo& key, std::string& error)
{
    if (key.name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional "
                "config files";
        return false;
    }
    if (key.name == "reindex") {
        // Rebuilding at every start is rarely what the operator meant.
        LogAtWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. "
                     "Consider removing or commenting out this option for better performance, unless there is "
                     "currently a condition which makes rebuilding the indexes necessary");
    }
    return true;
}

fs::path ResolveConfigPath(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    if (path.is_absolute()) return path;
    if (path.empty()) return {};
    return fs::JoinOntoAbsolute(net_specific ? args.GetNetworkDataDir() : args.GetBaseDataDir(), path);
}

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                                   bool ignore_invalid_keys, const std::string& read_path)
{
    LockGuard lock{m_args_lock};
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<int> option_lines;
    // Called while this lock is held, for a line the parse refuses.
    const auto names_option{[this](std::string_view key) {
        AssertLockHeld(m_args_lock);
        return IsWithinEditsOfOptionName(key, SlipEditsAllowed(key.size()));
    }};
    if (!ParseConfigOptions(stream, filepath, error, options, config_section_records, &option_lines,
                            names_option)) {
        return false;
    }

    for (size_t i = 0; i < options.size(); ++i) {
        const auto& [name, value] = options[i];
        KeyInfo key{MakeKeyInfo(name)};
        const std::optional<unsigned int> flags{GetOptionFlags('-' + key.name)};
        if (!IsConfSupported(key, error)) return false;
        if (flags) {
            if (!CheckOptionValue(key.name, *flags, value, /*in_config_file=*/true, error)) return false;
            std::optional<UniValue> stored{InterpretValue(key, &value, *flags, error)};
            if (!stored) return false;
            m_store.config_sections[key.section][key.name].push_back(std::move(*stored));
            m_config_value_places[key.section][key.name].push_back(
                ConfigPlace(read_path.empty() ? filepath : read_path, option_lines[i]));
        } else if (ignore_invalid_keys) {
            // Where it is, so that a name shown only by its length, or as not
            // text, can be found.
            LogAtWarning("Ignoring unknown configuration value %s%s", ShownUnknownConfigName(name),
                         ConfigPlace(filepath, option_lines[i]));
        } else {
            error =
                tinyformat::FormatToString("Invalid configuration value %s%s", ShownUnknownConfigName(name),
                                           ConfigPlace(filepath, option_lines[i]));
            return false;
        }
    }
    return true;
}

std::string ArgsManager::ShownUnknownConfigName(const std::string& name) const
{
    const size_t dot{name.find('.')};
    const std::string_view section{dot == std::string::npos ? std::string_view{}
                                                            : std::string_view{name}.substr(0, dot)};
    const std::string_view bare{dot == std::string::npos ? std::string_view{name}
                                                         : std::string_view{name}.substr(dot + 1)};
    const std::string key{ToLowerAscii(bare)};
    const std::string_view unnegated{key.starts_with("no") ? std::string_view{key}.substr(2)
                                                           : std::string_view{key}};
    // A name that is not text is named as such, as ever.
    if (!IsText(name)) return ShownName(name);
    for (const std::string_view typed : {std::string_view{key}, unnegated}) {
        if (typed.empty()) continue;
        // Read as written, before its "=": a slip of a secret option's name
        // that cannot hold a run-in is named as any other slip is; a secret
        // option's name with more run into it is not, since the more may be
        // the secret, nor a longer slip ("rpcpasswordQ7" of a line
        // "rpcpasswordQ7==", its "=" left out and the password's own parting
        // the line).
        const std::string word{"-" + std::string{typed} + "="};
        const bool near{IsWithinEditsOfOptionName(typed, SlipEditsAllowed(typed.size()))};
        if (const auto secret{ReadSecretOptionStart(word)};
            secret && !(secret->substituted && near) &&
            (secret->name_size + 1 < word.size() || !IsNamedSecretSlip(typed))) {
            continue;
        }
        if (near) return ShownName(name);
    }
    // A network's section is the program's word; anything else before a
    // "." may be the start of the pasted text.
    const bool plain_section{ChainTypeFromName(section).has_value()};
    return plain_section ? std::string{section} + "." + NameByLength(bare) : NameByLength(name);
}

size_t ArgsManager::CollectIncludeNames(const std::string& section, size_t skip,
                                        std::vector<std::string>& names,
                                        std::vector<std::string>* places) const
{
    LockGuard lock{m_args_lock};
    const auto* options{common::FindSettingEntry(m_store.config_sections, section.c_str())};
    if (!options) return 0;
    const auto* values{common::FindSettingEntry(*options, "includeconf")};
    if (!values) return 0;
    // Values before a negation are cancelled; a double negative (true)
    // throws the type error here.
    const size_t start{std::max(skip, common::SettingsSpan{*values}.negation_end())};
    for (size_t i = start; i < values->size(); ++i) names.push_back((*values)[i].get_str());
    if (places) {
        const auto section_places{m_config_value_places.find(section)};
        const std::vector<std::string>* known{nullptr};
        if (section_places != m_config_value_places.end()) {
            if (const auto it{section_places->second.find("includeconf")}; it != section_places->second.end())
                known = &it->second;
        }
        for (size_t i = start; i < values->size(); ++i)
            places->push_back(known && i < known->size() ? (*known)[i] : std::string{});
    }
    return values->size();
}

bool ArgsManager::ReadIncludedConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    {
        LockGuard lock{m_args_lock};
        if (const auto* includes{common::FindSettingEntry(m_store.command_line_values, "includeconf")}) {
            // The command-line parser lets only a negation through, which
            // turns every include off.
            Assert(common::SettingsSpan{*includes}.last_negated());
            return true;
        }
    }

    // Network-section includes come first; the main file's values take part
    // in the choice of network.
    const std::string chain_id{GetChainName()};
    std::vector<std::string> names;
    std::vector<std::string> places;
    const size_t network_includes{CollectIncludeNames(chain_id, 0, names, &places)};
    const size_t default_includes{CollectIncludeNames("", 0, names, &places)};

    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name{names[i]};
        // An empty name would be looked for at the data folder's own path,
        // and its error would name no file nor line.
        if (name.empty()) {
            error = tinyformat::FormatToString(
                "An empty includeconf=%s names no file to include; give the file's name, or remove the line.",
                places[i]);
            return false;
        }
        // Not UTF-8, the name would stop the conversion with no name shown.
        if (!fs::PathText(std::filesystem::path{name})) {
            error = common::NonTextPathRefusal("-includeconf", name);
            return false;
        }
        const fs::path include_path{ResolveConfigPath(*this, fs::path{name}, /*net_specific=*/false)};
        if (fs::IsExistingDirectory(include_path)) {
            error = tinyformat::FormatToString("Included config file \"%s\" is a directory.",
                                               fs::PathToUtf8(include_path));
            return false;
        }
        std::string text;
        int open_error{0};
        uint64_t size{0};
        switch (ReadConfigFile(include_path, text, open_error, size)) {
        case RegularFileRead::Ok:
            break;
        case RegularFileRead::TooLarge:
            error = FileTooLargeText("Included config file", include_path, size, MAX_TEXT_FILE_READ_SIZE) +
                    "put the configuration file itself there, or remove the includeconf=" + name + " line.";
            return false;
        case RegularFileRead::OpenFailed:
            // The place looked at: a relative name is read from the data
            // folder, wherever the file naming it is.
            error = tinyformat::FormatToString("Failed to include configuration file %s at \"%s\"%s", name,
                                               fs::PathToUtf8(include_path), OpenCause(open_error));
            return false;
        case RegularFileRead::NotRegular:
            error = tinyformat::FormatToString(
                "Included config file \"%s\" is %s, not a regular file; put the "
                "file itself there, or remove the includeconf=%s line.",
                fs::PathToUtf8(include_path),
                compat::NotRegularKindAt(fs::PathToUtf8(include_path)).value_or("no longer a regular file"),
                name);
            return false;
        case RegularFileRead::ReadFailed:
            // A file read only in part must not pass for the whole.
            error = tinyformat::FormatToString("Failed to include configuration file %s at \"%s\"", name,
                                               fs::PathToUtf8(include_path));
            return false;
        }
        {
            LockGuard lock{m_args_lock};
            m_included_config_paths.push_back(include_path);
        }
        std::istringstream include_config{text};
        if (!ReadConfigStream(include_config, name, error, ignore_invalid_keys,
                              fs::PathToUtf8(include_path))) {
            error = InFile(include_path, error);
            return false;
        }
        LogAtInfo("Included configuration file %s\n", name);
    }

    // Inclusion is one level deep: what the included files name, also for a
    // network that they chose, is only warned about.
    names.clear();
    CollectIncludeNames(chain_id, network_includes, names);
    CollectIncludeNames("", default_includes, names);
    const std::string chain_id_final{GetChainName()};
    if (chain_id_final != chain_id) CollectIncludeNames(chain_id_final, 0, names);
    for (const std::string& name : names) {
        tinyformat::FormatToStream(
            std::cerr, "warning: -includeconf cannot be used from included files; ignoring -includeconf=%s\n", name);
    }
    return true;
}

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    {
        LockGuard lock{m_args_lock};
        m_store.config_sections.clear();
        m_config_value_places.clear();
        config_section_records.clear();
        m_included_config_paths.clear();
        // Relative to the data directory as it stands before this file is
        // read, never to a network subdirectory.
        const fs::path conf{GetPathOptionNoLock("-conf", ZARNOCK_CONF_FILENAME)};
        m_config_path = (conf.is_absolute() || conf.empty()) ? conf : fs::JoinOntoAbsolute(ComputeDataDir(false), conf);
    }

    const fs::path conf_path{GetConfigFilePath()};
    std::optional<std::string> text;
    if (!conf_path.empty()) {
        if (fs::IsExistingDirectory(conf_path)) {
            error = tinyformat::FormatToString("Config file \"%s\" is a directory.", fs::PathToUtf8(conf_path));
            return false;
        }
        std::string read_text;
        int open_error{0};
        uint64_t size{0};
        switch (ReadConfigFile(conf_path, read_text, open_error, size)) {
        case RegularFileRead::Ok:
            text = std::move(read_text);
            break;
        case RegularFileRead::TooLarge:
            error = FileTooLargeText("Config file", conf_path, size, MAX_TEXT_FILE_READ_SIZE) +
                    "put the configuration file itself there, or choose another one with -conf=<file>.";
            return false;
        case RegularFileRead::OpenFailed:
            // A missing default file is no error.
            if (IsOptionSet("-conf")) {
                error = tinyformat::FormatToString("specified config file \"%s\" could not be opened%s.",
                                                   fs::PathToUtf8(conf_path), OpenCause(open_error));
                return false;
            }
            // One that is there but cannot be opened (not readable for the
            // node) holds settings the user meant: starting without them
            // would be a node configured otherwise than its file says.
            if (open_error != ENOENT) {
                error = tinyformat::FormatToString(
                    "config file \"%s\" could not be opened%s. Make it readable for the node, or move it "
                    "away to start without it.",
                    fs::PathToUtf8(conf_path), OpenCause(open_error));
                return false;
            }
            // A link that leads to no file is a configuration the user put
            // there, on a disk not mounted now or moved away: no absent file.
            if (std::error_code link_error;
                fs::is_symlink(fs::symlink_status(conf_path, link_error)) && !link_error) {
                error = tinyformat::FormatToString(
                    "config file \"%s\" is a link to '%s', which does not exist. Put the configuration file "
                    "back where the link leads, or remove the link to start without it.",
                    fs::PathToUtf8(conf_path), fs::PathToUtf8(LinkTarget(conf_path)));
                return false;
            }
            break;
        case RegularFileRead::NotRegular:
            error = tinyformat::FormatToString(
                "Config file \"%s\" is %s, not a regular file; put "
                "the configuration file itself there, or choose another one with "
                "-conf=<file>.",
                fs::PathToUtf8(conf_path),
                compat::NotRegularKindAt(fs::PathToUtf8(conf_path)).value_or("no longer a regular file"));
            return false;
        case RegularFileRead::ReadFailed:
            error = tinyformat::FormatToString("Config file \"%s\" could not be read.",
                                               fs::PathToUtf8(conf_path));
            return false;
        }
    }

    // No file read (after -noconf, or none at the default path) reads as
    // empty.
    if (text) {
        std::istringstream stream{*text};
        if (!ReadConfigStream(stream, fs::PathToUtf8(conf_path), error, ignore_invalid_keys)) {
            error = InFile(conf_path, error);
            return false;
        }
        if (!ReadIncludedConfigFiles(error, ignore_invalid_keys)) return false;
    }

    // A "datadir" value in the files governs every later lookup; one that is
    // not UTF-8 would read as none.
    if (auto refusal{common::FindNonTextPathValue(*this, std::array<std::string_view, 1>{"-datadir"})}) {
        error = *refusal;
        return false;
    }
    ResetDataDirCache();
    if (!DataDirOptionIsValid(*this)) {
        // Without a -datadir value the default one is what failed.
        if (GetStringOption("-datadir", "").empty()) {
            error = DataDirOptionError(*this).untranslated;
            return false;
        }
        error = tinyformat::FormatToString(DataDirOptionNamesNonDirectory(*this)
                                               ? "specified data directory \"%s\" is not a directory."
                                               : "specified data directory \"%s\" does not exist.",
                                           GetStringOption("-datadir", ""));
        return false;
    }
    return true;
}

bool ArgsManager::ReadConfigText(const std::string& text)
{
    std::istringstream stream{text};
    {
        LockGuard lock{m_args_lock};
        m_store.config_sections.clear();
        m_config_value_places.clear();
        config_section_records.clear();
    }
    std::string error;
    return ReadConfigStream(stream, "", error, /*ignore_invalid_keys=*/false);
}
