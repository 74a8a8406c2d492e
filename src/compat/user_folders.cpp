#include <compat/user_folders.h>

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

namespace compat {
namespace {

bool IsDirectory(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

//! Creates `path` and its missing parents; true when it is a directory
//! afterwards.
bool MakeDirectories(const std::string& path)
{
    if (IsDirectory(path)) return true;
    const size_t slash{path.find_last_of('/')};
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) return false;
    return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsDirectory(path));
}

} // namespace

std::string UserDataFolder()
{
    const auto without_trailing_slashes = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    };
    std::string folder;
    if (const char* xdg{std::getenv("XDG_DATA_HOME")}; xdg != nullptr && xdg[0] == '/') {
        folder = without_trailing_slashes(xdg);
    } else if (const char* home{std::getenv("HOME")}; home != nullptr && home[0] == '/') {
        folder = without_trailing_slashes(home);
        folder += folder == "/" ? ".local/share" : "/.local/share";
    } else {
        return {};
    }
    if (!MakeDirectories(folder)) return {};
    return folder;
}

} // namespace compat
