#include <util/files/ondisk_name.h>

#include <util/format/tinyformat.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>

namespace fsnames {

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

//! The name with the case of each ASCII letter swapped; the name itself
//! when it has no ASCII letter.
std::string SwapCase(const std::string& name)
{
    std::string swapped{name};
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return swapped;
}

//! The names the folder lists; no value when it cannot be read.
std::optional<std::vector<std::string>> ListNames(const fs::path& dir)
{
    std::error_code ec;
    fs::directory_iterator it{dir, ec};
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    if (ec) return std::nullopt;
    return names;
}

//! The entry's name as the path of one step, whatever its bytes.
fs::path Step(const std::string& native) { return fs::path{std::filesystem::path{native}}; }

bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

//! Whether a swapped-case spelling of one of `names` in `dir` is found
//! though `names` does not hold it; no value when no name can tell.
std::optional<bool> SwappedSpellingFound(const fs::path& dir, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const std::string swapped{SwapCase(name)};
        if (swapped == name) continue;
        if (std::find(names.begin(), names.end(), swapped) != names.end()) continue;
        return Exists(dir / Step(swapped));
    }
    return std::nullopt;
}

//! OnDiskSpelling, failing by exception where the system cannot be asked.
util::Result<fs::path> SpellAsListed(const fs::path& path)
{
    const fs::path absolute{fs::absolute(path)};
    fs::path spelled{absolute.root_path()};
    bool past_end{false};
    for (const fs::path step : absolute.relative_path()) {
        const std::string name{step.native()};
        if (past_end || name.empty() || name == "." || name == "..") {
            spelled /= step;
            continue;
        }
        const fs::path as_given{spelled / step};
        const bool exists{Exists(as_given)};
        const std::optional<std::vector<std::string>> entries{exists ? ListNames(spelled) : std::nullopt};
        if (!exists || !entries) {
            // Nothing to map: the rest of the path is the caller's.
            past_end = !exists;
            spelled = as_given;
            continue;
        }
        EntryChoice choice{ChooseEntry(*entries, name, /*asked_exists=*/true, /*folds_case=*/false)};
        if (choice.kind == EntryChoiceKind::Unknown) {
            // Folding beyond ASCII letters: the entry that is the same file
            // still tells, where the system gives both spellings one inode.
            for (const std::string& entry : *entries) {
                std::error_code ec;
                if (fs::equivalent(spelled / Step(entry), as_given, ec)) {
                    choice = {EntryChoiceKind::Entry, entry};
                    break;
                }
            }
        }
        if (choice.kind == EntryChoiceKind::Unknown) {
            return util::Error{BilingualFromText(
                tinyformat::FormatToString("The name '%s' reaches an entry of '%s' under another spelling, "
                                           "and which entry cannot be told",
                                           fs::PathToUtf8(step), fs::PathToUtf8(spelled)))};
        }
        spelled /= Step(choice.entry);
    }
    return spelled;
}

} // namespace

bool EqualFoldingCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

EntryChoice ChooseEntry(const std::vector<std::string>& entries, const std::string& asked, bool asked_exists,
                        bool folds_case)
{
    if (std::find(entries.begin(), entries.end(), asked) != entries.end()) {
        return {EntryChoiceKind::AsAsked, asked};
    }
    // Found but not listed under this spelling: the look-up folded it.
    if (!folds_case && !asked_exists) return {EntryChoiceKind::AsAsked, asked};
    std::vector<std::string> matches;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(matches),
                 [&](const std::string& entry) { return EqualFoldingCase(entry, asked); });
    if (matches.size() == 1) return {EntryChoiceKind::Entry, matches.front()};
    if (matches.empty() && !asked_exists) return {EntryChoiceKind::AsAsked, asked};
    return {EntryChoiceKind::Unknown, asked};
}

bool FoldsCase(const fs::path& dir)
{
    try {
        const std::optional<std::vector<std::string>> names{ListNames(dir)};
        if (!names) return false;
        if (const std::optional<bool> found{SwappedSpellingFound(dir, *names)}) return *found;
        // Nothing in the folder tells: its own name in its parent may.
        const fs::path absolute{fs::absolute(dir).lexically_normal()};
        fs::path own{absolute};
        while (!own.has_filename() && own.has_relative_path())
            own = own.parent_path();
        if (!own.has_relative_path()) return false;
        const std::string name{own.filename().native()};
        const std::string swapped{SwapCase(name)};
        if (swapped == name) return false;
        const fs::path parent{own.parent_path()};
        const std::optional<std::vector<std::string>> siblings{ListNames(parent)};
        if (!siblings || std::find(siblings->begin(), siblings->end(), swapped) != siblings->end())
            return false;
        return Exists(parent / Step(swapped));
    } catch (const std::exception&) {
        return false;
    }
}

util::Result<fs::path> OnDiskSpelling(const fs::path& path)
{
    try {
        return SpellAsListed(path);
    } catch (const std::exception& e) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "The spelling of a path cannot be read from its folders: %s", e.what()))};
    }
}

} // namespace fsnames
