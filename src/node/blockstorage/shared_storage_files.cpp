/*
 * Sorts the sequence files of a folder into those with one name, which become the process's own,
 * and those with several, of which the first by name is returned. The names are gathered and
 * sorted before a file is judged, so the result does not hang on the order of the directory. When
 * the returned file has a second name in the same folder, the result carries both.
 */
#include <node/blockstorage/shared_storage_files.h>

#include <node/blockstorage/own_storage_files.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include <fcntl.h>

namespace node {

namespace {

//! Whether `name` is "<prefix><digits>.dat".
bool IsSequenceFileName(const std::string& name, const std::string& prefix)
{
    const std::string suffix{".dat"};
    // Asks for at least one digit: with the prefix "blk", "blk.dat" has just 3 + 4 characters and
    // is refused.
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const auto digits_begin{name.begin() + static_cast<std::ptrdiff_t>(prefix.size())};
    const auto digits_end{name.end() - static_cast<std::ptrdiff_t>(suffix.size())};
    return std::all_of(digits_begin, digits_end,
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

//! The number of the sequence file `name` ("blk00003.dat" -> 3).
unsigned long NumberOf(const std::string& name)
{
    const auto digits{name.find_first_of("0123456789")};
    return digits == std::string::npos ? 0 : std::stoul(name.substr(digits));
}

} // namespace

std::optional<SharedStorageFile> FirstSharedStorageFile(const fs::path& folder,
                                                        const std::vector<std::string>& prefixes)
{
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms end the loop on a failure instead of throwing; a folder that cannot be
    // opened gives no names and so no result.
    for (fs::directory_iterator it{folder, error}, end; !error && it != end; it.increment(error)) {
        // The native text: a name that is no UTF-8 is no file of a sequence.
        const std::string name{it->path().filename().native()};
        if (std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const std::string& prefix) { return IsSequenceFileName(name, prefix); })) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::optional<SharedStorageFile> first;
    std::optional<decltype(StorageFileFacts{}.Key())> first_key;
    // The names of the folder's files with more names, by file.
    std::map<decltype(StorageFileFacts{}.Key()), std::vector<std::string>> shared;
    for (const std::string& name : names) {
        const fs::path path{folder / fs::path{name}};
        const std::optional<StorageFileFacts> facts{StorageFileFactsOf(AT_FDCWD, path.native())};
        // Links are not followed, so a symbolic link is passed over here like a folder or a pipe.
        if (!facts || !facts->regular) continue;
        if (facts->names > 1) {
            shared[facts->Key()].push_back(name);
            if (!first) {
                first = SharedStorageFile{path, facts->names, std::nullopt};
                first_key = facts->Key();
            }
            continue;
        }
        TakeAsOwnStorageFile(*facts, name, fs::PathToUtf8(path));
    }
    if (first) {
        std::vector<std::string> both{shared[*first_key]};
        // By number, as in text order "blk100000.dat" comes before "blk99999.dat".
        std::sort(both.begin(), both.end(),
                  [](const std::string& a, const std::string& b) { return NumberOf(a) < NumberOf(b); });
        // If blk00003.dat and blk00007.dat are one file, own becomes the 3 and path the 7; equal
        // numbers leave own empty.
        if (both.size() > 1 && NumberOf(both.front()) < NumberOf(both.back())) {
            first->path = folder / fs::path{both.back()};
            first->own = folder / fs::path{both.front()};
        }
    }
    return first;
}

} // namespace node
