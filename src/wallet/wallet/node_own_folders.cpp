// Refusing wallet paths inside the folders the node keeps whole.
#include <wallet/wallet/node_own_folders.h>

#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/threads/sync.h>

#include <system_error>
#include <utility>

namespace wallet {

namespace {
Mutex g_own_folders_mutex;
std::vector<fs::path> g_own_folders GUARDED_BY(g_own_folders_mutex);

//! `path` with the links on its existing part followed; itself when that
//! cannot be told.
fs::path Reached(const fs::path& path)
{
    std::error_code ec;
    fs::path reached{fs::weakly_canonical(path, ec)};
    return ec ? path : reached;
}
} // namespace

void SetNodeOwnFolders(std::vector<fs::path> folders)
{
    LockGuard lock{g_own_folders_mutex};
    g_own_folders = std::move(folders);
}

std::optional<bilingual_str> NodeOwnFolderWalletError(const std::string& name, const fs::path& path)
{
    std::vector<fs::path> folders;
    {
        LockGuard lock{g_own_folders_mutex};
        folders = g_own_folders;
    }
    const fs::path spelled{path.lexically_normal()};
    const fs::path reached{Reached(path)};
    // The nearest one names the folder (the block index, not the blocks
    // folder it lies in).
    const fs::path* nearest{nullptr};
    for (const fs::path& folder : folders) {
        if (!util::HoldsPath(folder.lexically_normal(), spelled) &&
            !util::HoldsPath(Reached(folder), reached)) {
            continue;
        }
        if (!nearest || util::HoldsPath(nearest->lexically_normal(), folder.lexically_normal()))
            nearest = &folder;
    }
    if (nearest) {
        return BilingualFromText(
            tinyformat::FormatToString("Cannot use the wallet \"%s\" at '%s': it lies in this node's own "
                                       "folder '%s', which the node removes "
                                       "or replaces whole (after a snapshot, a -reindex); nothing was "
                                       "written there. Choose a path outside "
                                       "it.",
                                       name, fs::PathToUtf8(path), fs::PathToUtf8(*nearest)));
    }
    return std::nullopt;
}

} // namespace wallet
