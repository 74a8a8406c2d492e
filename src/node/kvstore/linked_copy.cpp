#include <node/kvstore/linked_copy.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace {

//! How many ancestors of the store's folder are looked beside.
constexpr int ANCESTOR_LEVELS{3};
//! How many entries of each ancestor are looked into.
constexpr int ENTRIES_PER_LEVEL{256};

//! Whether `entry` of the open folder `folder` is a folder itself, not a
//! link to one: a link there may lead back to the store's own folder.
bool IsRealFolder(DIR* folder, const char* entry)
{
    struct stat st
    {
    };
    return ::fstatat(::dirfd(folder), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

//! Whether the name `below` in the open folder `folder` is the file `st`.
bool IsTheFile(DIR* folder, const std::filesystem::path& below, const struct stat& st)
{
    struct stat other
    {
    };
    return ::fstatat(::dirfd(folder), below.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
           other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

} // namespace

std::optional<std::string> LinkedCopyFolder(const std::string& path, const struct stat& st)
{
    const std::filesystem::path file{path};
    std::filesystem::path ancestor{file.parent_path()};
    // The places the file has below each ancestor looked at: below the
    // store's folder (a copy of that folder), below its parent (a copy of
    // the folder holding it), and so on.
    std::vector<std::filesystem::path> places{file.filename()};
    for (int level{0}; level < ANCESTOR_LEVELS && ancestor.has_relative_path(); ++level) {
        const std::filesystem::path own_step{ancestor.filename()};
        ancestor = ancestor.parent_path();
        places.push_back(own_step / places.back());
        DIR* const folder{::opendir(ancestor.c_str())};
        if (!folder) return std::nullopt;
        std::optional<std::string> found;
        int entries{0};
        while (const dirent* const entry{::readdir(folder)}) {
            if (found || ++entries > ENTRIES_PER_LEVEL) break;
            const std::string name{entry->d_name};
            if (name == "." || name == ".." || name == own_step.native() ||
                !IsRealFolder(folder, entry->d_name))
                continue;
            for (const std::filesystem::path& place : places) {
                if (IsTheFile(folder, std::filesystem::path{name} / place, st)) {
                    found = (ancestor / std::filesystem::path{name} / place).parent_path().string();
                    break;
                }
            }
        }
        ::closedir(folder);
        if (found) return found;
    }
    return std::nullopt;
}
