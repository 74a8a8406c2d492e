#include <node/interfaces/other_node_folder.h>

#include <common/chainparams/chainparamsbase.h>
#include <util/format/tinyformat.h>

namespace interfaces {

std::optional<std::string> OtherNodeFolderRefusal(const compat::HeldFolder& folder,
                                                  const std::vector<NodeFile>& node_files)
{
    std::vector<std::string> own_folders;
    std::string lock_name;
    for (const NodeFile& node_file : node_files) {
        if (!node_file.lock_file) continue;
        own_folders.push_back(fs::PathToUtf8(node_file.path.parent_path()));
        lock_name = fs::PathToUtf8(node_file.path.filename());
    }
    if (lock_name.empty()) return std::nullopt;
    // A data directory's top is a node's data folder too: there lie its
    // configuration file and what it names relative to it, while the lock
    // file lies in the network's subdirectory.
    const std::optional<compat::OtherDataFolder> other{
        compat::OtherProgramsDataFolder(folder, lock_name, NetworkDataSubdirectories(), own_folders)};
    if (!other) return std::nullopt;
    if (other->lock_in.empty()) {
        return tinyformat::FormatToString("it lies in the data folder '%s' of another node (the folder holds "
                                          "its %s file)",
                                          other->path, lock_name);
    }
    return tinyformat::FormatToString("it lies in the data folder '%s' of another node (its subfolder '%s' "
                                      "holds its %s file)",
                                      other->path, other->lock_in, lock_name);
}

} // namespace interfaces
