// The names of the node's own files and folders, as a start judges the
// paths that -debuglogfile, -pid and -rpccookiefile name for the files it
// writes there: a path that is one of them, by name, whether anything is
// there now or not, would make that option and the node fight over it.
#ifndef ZARNOCK_NODE_INIT_OWN_FILE_NAMES_H
#define ZARNOCK_NODE_INIT_OWN_FILE_NAMES_H

#include <util/files/fs.h>

#include <optional>
#include <string>

class ArgsManager;

namespace node {

/** Why `path`, which the option `option` ("-debuglogfile", "-pid" or
 *  "-rpccookiefile") names, is the name of one of the node's own files or
 *  folders under `args`: a file of the network data folder (peers, bans,
 *  anchors, mempool, fee estimates, keys, markers, lock), a store folder or
 *  anything below it (the blocks, chain state, index, fee estimate and
 *  message capture folders), the settings and configuration files, the
 *  files the other two options name (and their default names), a wallet
 *  directory, or a wallet database or side file below one. Judged by name,
 *  as it is spelled and as its links lead; none when it is none of them.
 *  Never writes. */
std::optional<std::string> OwnFileNameRefusal(const ArgsManager& args, const std::string& option,
                                              const fs::path& path);

} // namespace node

#endif // ZARNOCK_NODE_INIT_OWN_FILE_NAMES_H
