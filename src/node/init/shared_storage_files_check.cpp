#include <node/init/shared_storage_files_check.h>

#include <common/options/args.h>
#include <node/blockstorage/shared_storage_files.h>
#include <node/index/base.h>
#include <node/kernel/ui_interface.h>
#include <util/format/tinyformat.h>
#include <util/strings/translation.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace node {

namespace {

//! What a file of the prefix holds, for the text.
const char* KindOfFile(const fs::path& path)
{
    const std::string name{path.filename().native()};
    if (name.starts_with("blk")) return "block file";
    if (name.starts_with("rev")) return "undo file";
    return "filter file";
}

//! The folders of the filter indexes: each filter type keeps its files in a
//! folder of its own below the indexes' folder.
std::vector<fs::path> FilterFolders(const ArgsManager& args)
{
    std::vector<fs::path> folders;
    std::error_code error;
    const fs::path filters{IndexesDirectory(args) / "blockfilter"};
    for (fs::directory_iterator it{filters, error}, end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error) && !it->is_symlink(kind_error)) folders.push_back(it->path());
    }
    return folders;
}

} // namespace

bool RefuseSharedStorageFiles(const ArgsManager& args)
{
    std::optional<SharedStorageFile> shared{FirstSharedStorageFile(args.BlocksDirPath(), {"blk", "rev"})};
    for (const fs::path& folder : FilterFolders(args)) {
        // Every folder is looked at, so that its files with one name are
        // taken as the node's own too.
        const std::optional<SharedStorageFile> in_folder{FirstSharedStorageFile(folder, {"fltr"})};
        if (!shared) shared = in_folder;
    }
    if (!shared) return true;
    if (shared->own) {
        // Both names are in the node's own folder: the later one is a link
        // made to its own file there, and removing that name loses nothing,
        // while removing the other would lose the file's blocks.
        const std::string folder{KindOfFile(shared->path) == std::string{"filter file"} ? "filter folder"
                                                                                        : "blocks folder"};
        return ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use the %s '%s': it is a second name of this node's %s '%s' in its own %s (a link made "
            "to it there, not a copy of the folder), and holds nothing of its own. Remove the name '%s' "
            "(keep '%s': it holds this node's data) and start again.",
            KindOfFile(shared->path), fs::PathToUtf8(shared->path), KindOfFile(*shared->own),
            fs::PathToUtf8(*shared->own), folder, fs::PathToUtf8(shared->path),
            fs::PathToUtf8(*shared->own))));
    }
    return ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the %s '%s': it has %u names (hard links): the folder was copied with its files linked "
        "(as cp -al does), or another node's file was linked in, so it is another node's or copy's file too, "
        "and what this node writes would change that one's; nothing is written there. Copy the folder again "
        "without linking (cp -a), or remove the linked copy, and start again.",
        KindOfFile(shared->path), fs::PathToUtf8(shared->path), shared->names)));
}

} // namespace node
