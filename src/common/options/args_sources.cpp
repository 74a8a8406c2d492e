// Where a value that start-up refuses came from: the settings file is no
// place a user looks at when a text names only the option, so a refusal of
// a value read from it names the file and the member too.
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

} // namespace

std::string ArgsManager::SettingsFileSourceNote(const std::string& name) const
{
    const std::string setting{OptionSettingName(name)};
    bool from_file{false};
    fs::path path;
    {
        LockGuard lock{m_args_lock};
        // The file the values were read from: the settings file's name as
        // the options give it now may be a value of that very file.
        if (!m_settings_read || !m_store.rw_settings.contains(setting)) return {};
        path = m_settings_read->path;
        const bool ignore_default{!DefaultSectionApplies(name)};
        if (IsReadAsList(common::KindOfSetting(setting))) {
            std::set<common::SettingSource> sources;
            (void)common::ResolveSettingsList(m_store, m_network_section, setting, ignore_default, &sources);
            // Only where the file gave every value: with values from
            // elsewhere too, the refused one may be any of them (a -wallet
            // on the command line beside the file's list), and the note
            // would send the user to a member that holds no fault.
            from_file = sources == std::set{common::SettingSource::SettingsFile};
        } else {
            std::optional<common::SettingSource> source;
            (void)common::ResolveSetting(m_store, m_network_section, setting, ignore_default,
                                         /*ignore_nonpersistent=*/false, /*chain_type_lookup=*/false,
                                         &source);
            from_file = source == common::SettingSource::SettingsFile;
        }
    }
    if (!from_file) return {};
    // Only registered names come here (their member names are the option's),
    // and the value itself is never repeated: it may be a pasted secret.
    return tinyformat::FormatToString(
        " (the member \"%s\" of the settings file %s; change or remove that member)", setting,
        fs::PathToUtf8(path));
}

std::string ArgsManager::SettingsFileSourceNotes(std::string_view text,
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
        const std::string note{SettingsFileSourceNote(name)};
        if (note.empty() || text.find(note) != std::string_view::npos) continue;
        notes += note;
    }
    return notes;
}
