// The one list of the files and folders that the node keeps: in the network
// data directory (the block and chain state stores, the indexes, the peers,
// bans, anchors, fee estimates, mempool, keys, markers, cookie, lock and
// log files) and wherever its options put them (-blocksdir, -settings,
// -conf and the files it includes, -pid, -rpccookiefile, -debuglogfile),
// the data directory's own configuration file, and the files every start
// reads (the -asmap file, the -loadblock files). Each path comes from the
// function its subsystem writes and reads the file with.
#ifndef ZARNOCK_NODE_INIT_NODE_FILES_H
#define ZARNOCK_NODE_INIT_NODE_FILES_H

#include <node/interfaces/chain.h>

#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace node {

/** The node's files and folders under the options `args`, absolute,
 *  whether they exist now or not; a file whose option is negated is left
 *  out. A folder that the node fills with names of its own (the block
 *  files, the LevelDB stores, the fee estimates, the message captures) is a
 *  whole folder; the lock files of its data folders are listed as lock files
 *  besides. Throws the file system's error when the blocks directory
 *  cannot be had. */
std::vector<interfaces::NodeFile> NodeFiles(const ArgsManager& args);

/** The files and folders a file that a caller asks the node to write at a
 *  path of its choice must never replace: the node's own (NodeFiles) and
 *  the wallet directory, whole where it is a folder of its own, else (the
 *  network data directory itself) every wallet database file in it. */
std::vector<interfaces::NodeFile> FilesNoExportMayReplace(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_INIT_NODE_FILES_H
