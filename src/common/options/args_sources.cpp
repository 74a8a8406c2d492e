// Where a value that start-up refuses came from: the settings file is no
// place a user looks at when a text names only the option, and a
// configuration file may be any of several (its includes), so a refusal of
// a value read from a file names the file and the member or line too.
#include <common/options/args.h>

#include <common/options/setting_kinds.h>
#include <common/options/settings.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <optional>
#include <set>

namespace {

//! Whether the lookups of a setting of `kind` read all its values (a list)
//! rather than the one value that counts.
bool IsReadAsList(common::SettingKind kind)
{
    return kind == common::SettingKind::LIST || kind == common::SettingKind::NAME_LIST ||
           kind == common::SettingKind::TEXT_LIST;
}

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

//! The option names (with '-') that `text` holds as "-name": a '-' that
//! begins a word, followed by the name up to the first character that no
//! option name holds ("-debug=abc", "\"-walletdir\"", "(-prune)").
std::vector<std::string> DashedWords(std::string_view text)
{
    std::vector<std::string> words;
    for (size_t i{0}; i < text.size(); ++i) {
        if (text[i] != '-' || (i > 0 && IsNameChar(text[i - 1]))) continue;
        size_t end{i + 1};
        while (end < text.size() && IsNameChar(text[end]))
            ++end;
        std::string word{text.substr(i, end - i)};
        while (word.size() > 1 && word.back() == '-')
            word.pop_back();
        if (word.size() > 1 && word[1] != '-') words.push_back(std::move(word));
        i = end - 1;
    }
    return words;
}

//! Whether `text` holds the option name `name` (with its '-') without its
//! '-' as a word of its own, in any case ("Prune configured ...", "Invalid
//! assumevalid block hash ...").
bool HoldsBareName(std::string_view text, const std::string& name)
{
    const std::string bare{OptionSettingName(name)};
    if (bare.empty()) return false;
    for (size_t i{0}; i + bare.size() <= text.size(); ++i) {
        if (i > 0 && IsNameChar(text[i - 1])) continue;
        const size_t end{i + bare.size()};
        if (end < text.size() && IsNameChar(text[end])) continue;
        if (EqualsIgnoreCaseAscii(bare, text.substr(i, bare.size()))) return true;
    }
    return false;
}

//! Whether `text` names a file that `note` names as a configuration
//! file's (` of "<file>"`): the refusal tells the place already.
bool NamesPlaceOf(std::string_view text, std::string_view note)
{
    constexpr std::string_view LEAD{" of \""};
    for (size_t at{note.find(LEAD)}; at != std::string_view::npos; at = note.find(LEAD, at + 1)) {
        const size_t begin{at + LEAD.size()};
        const size_t end{note.find('"', begin)};
        if (end == std::string_view::npos) break;
        if (text.find(note.substr(begin, end - begin)) != std::string_view::npos) return true;
    }
    return false;
}

} // namespace

std::vector<std::string> ArgsManager::ConfigValuePlaces(const std::string& setting,
                                                        common::SettingSource source, bool counted_only) const
{
    const std::string section{source == common::SettingSource::ConfigNetworkSection ? m_network_section : ""};
    const auto* options{common::FindSettingEntry(m_store.config_sections, section.c_str())};
    const auto* values{options ? common::FindSettingEntry(*options, setting.c_str()) : nullptr};
    const auto sections{m_config_value_places.find(section)};
    if (!values || sections == m_config_value_places.end()) return {};
    const auto places{sections->second.find(setting)};
    if (places == sections->second.end() || places->second.size() != values->size()) return {};
    const common::SettingsSpan span{*values};
    // A section's first value after its last negation counts; a list takes
    // every one from there, and a negation alone is its last line.
    size_t from{span.negation_end()};
    size_t to{values->size()};
    if (span.empty()) {
        from = values->size() - 1;
    } else if (counted_only) {
        to = from + 1;
    }
    std::vector<std::string> found;
    for (size_t i{from}; i < to; ++i) {
        if (places->second[i].empty()) return {};
        found.push_back(places->second[i]);
    }
    return found;
}

std::string ArgsManager::ValueSourceNote(const std::string& name) const
{
    const std::string setting{OptionSettingName(name)};
    std::optional<fs::path> settings_path;
    std::vector<std::string> places;
    {
        LockGuard lock{m_args_lock};
        const bool ignore_default{!DefaultSectionApplies(name)};
        std::set<common::SettingSource> sources;
        if (IsReadAsList(common::KindOfSetting(setting))) {
            (void)common::ResolveSettingsList(m_store, m_network_section, setting, ignore_default, &sources);
        } else {
            std::optional<common::SettingSource> source;
            (void)common::ResolveSetting(m_store, m_network_section, setting, ignore_default,
                                         /*ignore_nonpersistent=*/false, /*chain_type_lookup=*/false,
                                         &source);
            if (source) sources.insert(*source);
        }
        // Only where files gave every value: with values from the command
        // line too, the refused one may be any of them (a -wallet there
        // beside the file's list), and the note would send the user to a
        // place that holds no fault.
        if (sources.empty() || sources.contains(common::SettingSource::CommandLine) ||
            sources.contains(common::SettingSource::Forced)) {
            return {};
        }
        if (sources == std::set{common::SettingSource::SettingsFile}) {
            // The file the values were read from: the settings file's name
            // as the options give it now may be a value of that very file.
            if (!m_settings_read) return {};
            settings_path = m_settings_read->path;
        } else if (!sources.contains(common::SettingSource::SettingsFile)) {
            const bool list{IsReadAsList(common::KindOfSetting(setting))};
            for (const common::SettingSource source : sources) {
                std::vector<std::string> found{ConfigValuePlaces(setting, source, !list)};
                // A value of text that is no file's: nowhere to name.
                if (found.empty()) return {};
                places.insert(places.end(), found.begin(), found.end());
            }
        } else {
            return {};
        }
    }
    // Only registered names come here (their member names are the option's),
    // and the value itself is never repeated: it may be a pasted secret.
    if (settings_path) {
        return tinyformat::FormatToString(
            " (the member \"%s\" of the settings file %s; change or remove that member)", setting,
            fs::PathToUtf8(*settings_path));
    }
    if (places.size() == 1) {
        return tinyformat::FormatToString(" (the value%s; change or remove that line)", places.front());
    }
    std::string listed;
    for (size_t i{0}; i < places.size(); ++i) {
        listed += (i == 0 ? "" : (i + 1 == places.size() ? " and" : ",")) + places[i];
    }
    return tinyformat::FormatToString(" (the values%s; change or remove the line at fault)", listed);
}

std::string ArgsManager::ValueSourceNotes(std::string_view text,
                                          const std::vector<std::string>& options) const
{
    // A text that names the settings file by its path (the refusal of a
    // member's kind) tells where the value is already.
    {
        LockGuard lock{m_args_lock};
        if (m_settings_read && text.find(fs::PathToUtf8(m_settings_read->path)) != std::string_view::npos) {
            return {};
        }
    }
    std::vector<std::string> names;
    for (std::string& word : DashedWords(text)) {
        if (LookupOptionFlags(word).has_value()) names.push_back(std::move(word));
    }
    for (const std::string& option : options) {
        if (HoldsBareName(text, option)) names.push_back(option);
    }
    std::string notes;
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (!seen.insert(OptionSettingName(name)).second) continue;
        const std::string note{ValueSourceNote(name)};
        if (note.empty() || text.find(note) != std::string_view::npos || NamesPlaceOf(text, note)) continue;
        notes += note;
    }
    return notes;
}
