#include <common/options/settings.h>

#include <common/options/json_cut_short.h>
#include <common/script/quoted_input.h>
#include <compat/files.h>
#include <util/base/syserror.h>
#include <util/base/version.h>
#include <util/files/fs_helpers.h>
#include <util/files/link_target.h>
#include <util/files/wallet_file_heads.h>
#include <util/format/tinyformat.h>
#include <util/names/chaintype.h>
#include <util/strings/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace common {
namespace {

//! ": " and the system's reason for `err`, or nothing when no call set one.
std::string ReasonAfter(int err)
{
    return err == 0 ? std::string{} : ": " + SystemErrorText(err);
}

//! Calls `fn(span, source)` for every source that holds `name`, in priority
//! order. The network section is visited only when `section` is not "".
template <typename Fn>
void VisitSettingSources(const SettingsStore& store, const std::string& section, const std::string& name, Fn&& fn)
{
    if (const auto* value = FindSettingEntry(store.forced_values, name.c_str())) {
        fn(SettingsSpan{*value}, SettingSource::Forced);
    }
    if (const auto* values = FindSettingEntry(store.command_line_values, name.c_str())) {
        fn(SettingsSpan{*values}, SettingSource::CommandLine);
    }
    if (const auto* value = FindSettingEntry(store.rw_settings, name.c_str())) {
        fn(SettingsSpan{*value}, SettingSource::SettingsFile);
    }
    if (!section.empty()) {
        if (const auto* map = FindSettingEntry(store.config_sections, section.c_str())) {
            if (const auto* values = FindSettingEntry(*map, name.c_str())) {
                fn(SettingsSpan{*values}, SettingSource::ConfigNetworkSection);
            }
        }
    }
    if (const auto* map = FindSettingEntry(store.config_sections, "")) {
        if (const auto* values = FindSettingEntry(*map, name.c_str())) {
            fn(SettingsSpan{*values}, SettingSource::ConfigDefaultSection);
        }
    }
}

bool IsConfigSource(SettingSource source)
{
    return source == SettingSource::ConfigNetworkSection || source == SettingSource::ConfigDefaultSection;
}

} // namespace

bool IsNegated(const UniValue& value)
{
    return value.is_bool() && !value.read_bool();
}

size_t SettingsSpan::negation_end() const
{
    for (size_t i = size; i > 0; --i) {
        if (IsNegated(data[i - 1])) return i;
    }
    return 0;
}

UniValue ResolveSetting(const SettingsStore& store, const std::string& section, const std::string& name,
                        bool ignore_default_section, bool ignore_nonpersistent, bool chain_type_lookup,
                        std::optional<SettingSource>* source_out)
{
    UniValue result;
    if (source_out) source_out->reset();
    bool done{false};
    VisitSettingSources(store, section, name, [&](const SettingsSpan& span, SettingSource source) {
        if (done) return;
        if (ignore_default_section && source == SettingSource::ConfigDefaultSection && !span.last_negated()) return;
        if (ignore_nonpersistent && (source == SettingSource::Forced || source == SettingSource::CommandLine)) return;
        // A negated network option must not cancel the same option at a lower
        // source when the network is chosen.
        if (chain_type_lookup && span.last_negated()) return;
        if (!span.empty()) {
            // Within a configuration section the first value counts, except
            // when choosing the network; elsewhere the last one.
            result = (IsConfigSource(source) && !chain_type_lookup) ? *span.begin() : *(span.end() - 1);
            done = true;
        } else if (span.last_negated()) {
            result = UniValue{false};
            done = true;
        }
        if (done && source_out) *source_out = source;
    });
    return result;
}

std::vector<UniValue> ResolveSettingsList(const SettingsStore& store, const std::string& section,
                                          const std::string& name, bool ignore_default_section,
                                          std::set<SettingSource>* sources_out)
{
    std::vector<UniValue> result;
    if (sources_out) sources_out->clear();
    bool done{false};
    bool negated_empty{false};
    VisitSettingSources(store, section, name, [&](const SettingsSpan& span, SettingSource source) {
        const bool late_config{IsConfigSource(source) && !negated_empty};
        if (ignore_default_section && source == SettingSource::ConfigDefaultSection) return;
        if (!done || late_config) {
            if (sources_out && span.begin() != span.end()) sources_out->insert(source);
            for (const UniValue* value = span.begin(); value != span.end(); ++value) {
                if (value->is_array()) {
                    const auto& elements = value->element_values();
                    result.insert(result.end(), elements.begin(), elements.end());
                } else {
                    result.push_back(*value);
                }
            }
        }
        if (span.negation_end() != 0 || source == SettingSource::Forced) done = true;
        if (span.last_negated() && result.empty()) negated_empty = true;
    });
    return result;
}

bool OnlyInDefaultSection(const SettingsStore& store, const std::string& section, const std::string& name)
{
    bool has_higher{false};
    bool has_default{false};
    VisitSettingSources(store, section, name, [&](const SettingsSpan& span, SettingSource source) {
        if (span.empty()) return;
        if (source == SettingSource::ConfigDefaultSection) {
            has_default = true;
        } else {
            has_higher = true;
        }
    });
    return has_default && !has_higher;
}

namespace {
//! What a file of `size` bytes that begins with `text` holds when it is no
//! text at all: a database (a wallet's, perhaps) or other binary data.
std::optional<std::string> BinaryContent(std::string_view text, uint64_t size)
{
    if (text.starts_with(util::SQLITE_FILE_HEADER)) return "an SQLite database";
    if (util::IsLegacyWalletHead(text.substr(0, util::LEGACY_WALLET_HEAD_SIZE), size)) {
        return "a legacy wallet database";
    }
    const bool binary{std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte{static_cast<unsigned char>(c)};
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f';
    })};
    if (binary) return "binary data";
    return std::nullopt;
}

//! The length of the whole JSON object `text` begins with when all that
//! follows it is zero bytes (and white space): the tail a crash, a power
//! loss or a full disk leaves when a file's size was set before its bytes
//! were written. None for any other text.
std::optional<size_t> ObjectBeforeZeroTail(std::string_view text)
{
    const size_t first{text.find_first_not_of(" \t\r\n\f")};
    if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
    const JsonPrefix prefix{ScanJsonPrefix(text)};
    if (prefix.kind != JsonPrefix::Kind::GoesOnAfter) return std::nullopt;
    const std::string_view tail{text.substr(prefix.offset)};
    if (tail.find('\0') == std::string_view::npos) return std::nullopt;
    if (tail.find_first_not_of(std::string_view{" \t\r\n\f\0", 6}) != std::string_view::npos) {
        return std::nullopt;
    }
    const size_t close{text.substr(0, prefix.offset).rfind('}')};
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
}

//! What is wrong with `text` as a settings file's text when it is plainly
//! no JSON of a file a user wrote (empty, a byte order mark, white space
//! only, not UTF-8), as the start of the way out; none otherwise.
std::optional<std::string> TextFault(std::string_view text)
{
    constexpr std::string_view BOM{"\xEF\xBB\xBF"};
    if (text.empty()) return "is empty; write the settings into it as a JSON object";
    if (text.starts_with(BOM)) {
        return "begins with a byte order mark, which JSON must not; save it as UTF-8 without one";
    }
    if (text.find_first_not_of(" \t\r\n\f") == std::string_view::npos) {
        return "holds only white space; write the settings into it as a JSON object";
    }
    if (!IsWellFormedUtf8(text)) return "is not UTF-8 text; save it as UTF-8";
    return std::nullopt;
}

//! Where the text of a file that begins an object is no settings file's,
//! by line and column (of bytes, from 1).
std::string NotSettingsJsonText(std::string_view text, const JsonPrefix& prefix)
{
    const std::string_view before{text.substr(0, prefix.offset)};
    const size_t line{1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'))};
    const size_t line_start{before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1};
    const size_t column{prefix.offset - line_start + 1};
    if (prefix.kind == JsonPrefix::Kind::GoesOnAfter) {
        return tinyformat::FormatToString(
            "its first JSON object closes, and more text follows it at line %u, "
            "column %u",
            line, column);
    }
    return tinyformat::FormatToString("its text stops being JSON at line %u, column %u", line, column);
}

//! The kind of a JSON value, as an error names what a file holds.
std::string JsonKindName(const UniValue& value)
{
    if (value.is_array()) return "a JSON array";
    if (value.is_string()) return "a JSON string";
    if (value.is_number()) return "a JSON number";
    if (value.is_bool()) return "a JSON boolean";
    return "JSON null";
}
} // namespace

bool ReadSettingsJson(const fs::path& path, std::map<std::string, UniValue>& values,
                      std::vector<std::string>& errors, const JsonFileKind& kind,
                      std::optional<compat::FileIdentity>* read_identity)
{
    if (read_identity) read_identity->reset();
    const std::string name{kind.name};
    const std::string name_within{kind.name_within};
    values.clear();
    errors.clear();

    // The throwing form: a path whose state cannot be read is not "missing".
    if (!std::filesystem::exists(path)) return true;

    // Only a regular file is read: a pipe there would hold the start for
    // ever, and a link to a device like /dev/zero would never end. Asked
    // before any open: a device there (the null device too, which holds no
    // settings) is left unopened, and refused like a pipe or a socket.
    const auto refuse_kind{[&](const std::string& found) {
        // Through a link, what is there is where the link leads: the link is
        // the user's to remove or point elsewhere, and what it leads to is
        // kept as it is.
        std::error_code link_error;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, link_error)) && !link_error) {
            if (!kind.link_outcome.empty()) {
                errors.emplace_back(tinyformat::FormatToString(
                    "%s %s is a link to '%s', which is %s, not a regular file; %s.", name,
                    fs::PathToUtf8(path), fs::PathToUtf8(LinkTarget(path)), found,
                    std::string{kind.link_outcome}));
                return false;
            }
            const std::string other{kind.other_file_option.empty() ? std::string{}
                                                                   : ", or choose another path with " +
                                                                         std::string{kind.other_file_option}};
            errors.emplace_back(
                tinyformat::FormatToString("%s %s is a link to '%s', which is %s, not a regular file; it is "
                                           "left as it is. Remove the link "
                                           "(what it leads to is kept), which will %s%s.",
                                           name, fs::PathToUtf8(path), fs::PathToUtf8(LinkTarget(path)),
                                           found, std::string{kind.removal_effect}, other));
            return false;
        }
        if (found == "a folder") {
            errors.emplace_back(tinyformat::FormatToString(
                "Failed reading %s %s: it is a directory, not a file", name_within, fs::PathToUtf8(path)));
        } else {
            errors.emplace_back(tinyformat::FormatToString(
                "%s %s is %s, not a regular file; put the file itself there, or remove it, which will %s.",
                name, fs::PathToUtf8(path), found, std::string{kind.removal_effect}));
        }
        return false;
    }};
    if (const std::optional<std::string> found{compat::NotRegularKindAt(fs::PathToUtf8(path))}) {
        return refuse_kind(*found);
    }
    std::string text;
    uint64_t size{0};
    switch (ReadRegularFile(path, text, SIZE_MAX, MAX_TEXT_FILE_READ_SIZE, &size, read_identity)) {
    case RegularFileRead::Ok:
        break;
    case RegularFileRead::TooLarge:
        errors.emplace_back(
            FileTooLargeText(name, path, size, MAX_TEXT_FILE_READ_SIZE) +
            tinyformat::FormatToString("put the file itself there, or remove it, which will %s.",
                                       std::string{kind.removal_effect}));
        return false;
    case RegularFileRead::OpenFailed:
        errors.emplace_back(tinyformat::FormatToString("Unable to open %s %s: %s. Please check permissions.",
                                                       name_within, fs::PathToUtf8(path),
                                                       SystemErrorText(errno)));
        return false;
    case RegularFileRead::NotRegular: {
        // Put there since the look above.
        return refuse_kind(compat::NotRegularKindAt(fs::PathToUtf8(path)).value_or("an entry of another kind"));
    }
    case RegularFileRead::ReadFailed:
        // What a failed read left says nothing about the file's contents.
        errors.emplace_back(tinyformat::FormatToString("Failed reading %s %s: %s", name_within,
                                                       fs::PathToUtf8(path), SystemErrorText(errno)));
        return false;
    }
    UniValue in;
    if (!in.parse_json(text)) {
        // A whole object with only zero bytes after it is a file of this
        // kind damaged at its end: its settings are all there, so the way
        // out that keeps them comes first. The file is left as it is.
        if (const std::optional<size_t> object{ObjectBeforeZeroTail(text)}) {
            errors.emplace_back(tinyformat::FormatToString(
                "%s %s holds a complete JSON object followed only by zero bytes, which a crash, power loss, "
                "full disk, or storage error can leave at the end of a file; it is left as it is. The "
                "settings in it are whole: cut the file after its first %u bytes (where the object closes) "
                "and it will be read, or remove it, which will %s.",
                name, fs::PathToUtf8(path), *object, std::string{kind.removal_effect}));
            return false;
        }
        // Text is a damaged file, perhaps; a database or binary data is some
        // other file, which removing would destroy.
        if (const std::optional<std::string> holds{BinaryContent(text, size)};
            holds && !kind.other_file_option.empty()) {
            errors.emplace_back(tinyformat::FormatToString(
                "%s %s is not a %s (it holds %s) and is left as it is; choose another path with %s.", name,
                fs::PathToUtf8(path), name_within, *holds, std::string{kind.other_file_option}));
            return false;
        }
        // A text a user wrote and can mend: the cause is named, and the
        // mending offered before the removal.
        if (const std::optional<std::string> cause{TextFault(text)};
            cause && !kind.other_file_option.empty()) {
            errors.emplace_back(tinyformat::FormatToString("%s %s %s, or remove it, which will %s.", name,
                                                           fs::PathToUtf8(path), *cause,
                                                           std::string{kind.removal_effect}));
            return false;
        }
        // Text that does not even begin an object (a log, notes) is some
        // other file too: only a cut-short or damaged object is the node's.
        const size_t first{text.find_first_not_of(" \t\r\n\f")};
        if (first != std::string::npos && text[first] != '{' && !kind.other_file_option.empty()) {
            errors.emplace_back(tinyformat::FormatToString(
                "%s %s is not a %s (it holds something other than settings: its text does not begin "
                "with '{') and is left as it is; choose another path with %s, or move it away.",
                name, fs::PathToUtf8(path), name_within, std::string{kind.other_file_option}));
            return false;
        }
        // An object that is JSON up to where the text ends is this node's
        // file cut short; one that stops being JSON before its end, or goes
        // on after it closes (a log of JSON lines), is some other file.
        if (const JsonPrefix prefix{ScanJsonPrefix(text)};
            prefix.kind != JsonPrefix::Kind::CutShort && !kind.other_file_option.empty()) {
            errors.emplace_back(tinyformat::FormatToString(
                "%s %s is not a %s (it holds something other than settings: %s) and is left as it is; "
                "choose another path with %s, or move it away.",
                name, fs::PathToUtf8(path), name_within, NotSettingsJsonText(text, prefix),
                std::string{kind.other_file_option}));
            return false;
        }
        errors.emplace_back(tinyformat::FormatToString(
            "%s %s does not contain valid JSON. This may be caused by a crash, power loss, full disk, "
            "or storage error, and can be fixed by removing the file, which will %s.",
            name, fs::PathToUtf8(path), std::string{kind.removal_effect}));
        return false;
    }

    if (!in.is_object() && !kind.other_file_option.empty()) {
        // A PID file or a list is some other file, which no removal mends.
        errors.emplace_back(tinyformat::FormatToString(
            "%s %s is not a %s (it holds %s, not a JSON object) and is left as it is; choose another path "
            "with "
            "%s.",
            name, fs::PathToUtf8(path), name_within, JsonKindName(in), std::string{kind.other_file_option}));
        return false;
    }
    if (!in.is_object()) {
        const std::string value{in.to_json()};
        errors.emplace_back(
            tinyformat::FormatToString("Found non-object value %s in %s %s",
                                       kind.holds_user_text ? QuoteInput(value, InputQuotes::Bare) : value,
                                       name_within, fs::PathToUtf8(path)));
        return false;
    }

    const UniValue::EntryList<std::string> names = in.member_names();
    const UniValue::EntryList<UniValue> members = in.element_values();
    for (size_t i = 0; i < names.size(); ++i) {
        if (!values.emplace(names[i], members[i]).second) {
            std::string error{
                tinyformat::FormatToString("Found duplicate key %s in %s %s",
                                           kind.holds_user_text ? QuoteSettingName(names[i]) : names[i],
                                           name_within, fs::PathToUtf8(path))};
            // A file a user edits is mended by the user: the way out is told.
            if (kind.holds_user_text) {
                error += tinyformat::FormatToString(
                    ". Correct or remove one of those members, or remove the file, which will %s.",
                    std::string{kind.removal_effect});
            }
            errors.emplace_back(std::move(error));
            values.clear();
            break;
        }
    }

    values.erase("_warning_");
    return errors.empty();
}

std::optional<std::string> SettingsLinkRefusal(const fs::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) || error)
        return std::nullopt;
    if (!std::filesystem::is_regular_file(std::filesystem::status(path, error)) || error) return std::nullopt;
    const std::string target{fs::PathToUtf8(LinkTarget(path))};
    // Naming the target with -settings would give it to the node to write:
    // the way out offered keeps a file of the user's as it is.
    return tinyformat::FormatToString(
        "it is a symbolic link to '%s', and the node writes its settings into a file of its own, never "
        "through a link; both are left as they are. Remove the link (what it leads to is kept); if the file "
        "it leads to holds this node's settings (the node wrote it), move that file to '%s' in place of the "
        "link",
        target, fs::PathToUtf8(path));
}

std::string SettingsLinkToNoFileText(const fs::path& path, const fs::path& target)
{
    return tinyformat::FormatToString(
        "Error: Unable to write settings file %s: it is a link to %s, which does not exist. Restore the "
        "file the link leads to, or remove the link, which will reset settings to default values.",
        fs::PathToUtf8(path), fs::PathToUtf8(target));
}

std::string QuoteSettingName(std::string_view name)
{
    const size_t dot{name.find('.')};
    if (dot == std::string_view::npos || !ChainTypeFromName(name.substr(0, dot))) {
        return QuoteWord(name, InputQuotes::Bare);
    }
    return std::string{name.substr(0, dot + 1)} + QuoteWord(name.substr(dot + 1), InputQuotes::Bare);
}

std::string SettingsJsonText(const std::map<std::string, UniValue>& values)
{
    UniValue out{UniValue::JOBJ};
    out.append_pair("_warning_",
                    tinyformat::FormatToString("This file is automatically generated and updated by %s. Please do not "
                                               "edit this file while the node is running, as any changes might be "
                                               "ignored or overwritten.",
                                               PACKAGE_NAME));
    for (const auto& [name, value] : values) {
        out.append_pair(name, value);
    }
    return out.to_json(/*indent_width=*/4, /*indent_level=*/1) + "\n";
}

std::string_view SettingsErrorInMessage(std::string_view error)
{
    constexpr std::string_view error_word{"Error: "};
    if (error.starts_with(error_word)) error.remove_prefix(error_word.size());
    while (!error.empty() && error.back() == '\n') error.remove_suffix(1);
    return error;
}

bool WriteSettingsJson(const fs::path& path, const std::map<std::string, UniValue>& values,
                       std::vector<std::string>& errors)
{
    return WriteSettingsJson(path, values, errors, path);
}

namespace {

//! The text of an open that failed for the settings file `shown`.
std::string OpenForWritingText(const std::string& shown)
{
    return tinyformat::FormatToString("Error: Unable to open settings file %s for writing: %s", shown,
                                      SystemErrorText(errno));
}

//! Writes the settings text of `values` to `file`, forces it to disk and
//! closes the stream; the error texts name `shown`.
bool WriteSettingsStream(FILE* file, const std::map<std::string, UniValue>& values,
                         std::vector<std::string>& errors, const std::string& shown)
{
    const std::string text{SettingsJsonText(values)};
    // The data reaches the disk before success is reported, so that a
    // rename that follows never installs a file whose contents a crash lost.
    errno = 0;
    const bool written{std::fwrite(text.data(), 1, text.size(), file) == text.size() && FileCommit(file)};
    if (!written) {
        const int error{errno};
        std::fclose(file);
        errors.emplace_back(
            tinyformat::FormatToString("Error: Unable to write settings file %s%s", shown, ReasonAfter(error)));
        return false;
    }
    if (std::fclose(file) != 0) {
        errors.emplace_back(
            tinyformat::FormatToString("Error: Unable to close settings file %s%s", shown, ReasonAfter(errno)));
        return false;
    }
    return true;
}

} // namespace

bool WriteSettingsJson(const fs::path& path, const std::map<std::string, UniValue>& values,
                       std::vector<std::string>& errors, const fs::path& named)
{
    const std::string shown{fs::PathToUtf8(named)};
    FILE* file{fs::OpenFile(path, "w")};
    if (file == nullptr) {
        errors.emplace_back(OpenForWritingText(shown));
        return false;
    }
    return WriteSettingsStream(file, values, errors, shown);
}

bool WriteSettingsJson(int fd, const std::map<std::string, UniValue>& values,
                       std::vector<std::string>& errors, const fs::path& named)
{
    const std::string shown{fs::PathToUtf8(named)};
    // A stream of its own descriptor: the caller's stays open for the
    // install that follows.
    const int own{dup(fd)};
    FILE* file{own >= 0 ? fdopen(own, "w") : nullptr};
    if (file == nullptr) {
        if (own >= 0) compat::CloseKeepingErrno(own);
        errors.emplace_back(OpenForWritingText(shown));
        return false;
    }
    return WriteSettingsStream(file, values, errors, shown);
}

std::optional<std::string> SettingAsString(const UniValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return value.read_bool() ? "1" : "0";
    if (value.is_number()) return value.text();
    return value.get_str();
}

std::string SettingAsStringOr(const UniValue& value, const std::string& def)
{
    return SettingAsString(value).value_or(def);
}

std::optional<bool> SettingAsBool(const UniValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return value.read_bool();
    // Any other kind than a string throws the type error here.
    const std::string& text{value.get_str()};
    return text.empty() || ParseDecimalSaturating<int>(text) != 0;
}

bool SettingAsBoolOr(const UniValue& value, bool def)
{
    return SettingAsBool(value).value_or(def);
}

} // namespace common
