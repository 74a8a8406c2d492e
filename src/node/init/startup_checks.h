// Start-up guards run before the node touches its data: the kernel and key
// sanity checks, and the exclusive locks on the network data directory and
// the blocks directory that keep a second node process away.
#ifndef ZARNOCK_NODE_INIT_STARTUP_CHECKS_H
#define ZARNOCK_NODE_INIT_STARTUP_CHECKS_H

#include <util/files/fs.h>

#include <optional>

class ArgsManager;

//! The lock file that each locked directory holds.
inline constexpr const char* DATA_DIR_LOCK_FILE{".lock"};
//! The suffix of the lock file beside a settings file.
inline constexpr const char* SETTINGS_LOCK_SUFFIX{".lock"};

namespace kernel {
class Context;
} // namespace kernel

/** The kernel's sanity checks, the key sanity check, the places of the
 *  node's options (RefuseOptionPlacesOfOtherNodes, RefuseSharedPidFile),
 *  the block files of the blocks folder (RefuseUnindexedBlockFiles), then
 *  a probe of the
 *  directory locks (tested, not kept). Reports each failure as an init
 *  error; false on the first. */
bool RunStartupSanityChecks(const kernel::Context& context);

/** Refuses, as an init error naming the option, the place, the data folder
 *  and the way out, a place the node's own options name for what it writes
 *  (-debuglogfile, -pid, -walletdir, -blocksdir) that lies in the data
 *  folder of another node, running or stopped (the nearest folder up that
 *  holds a node's lock file is none of this node's), whose files the two
 *  nodes would then both write. False on the first one. */
bool RefuseOptionPlacesOfOtherNodes(const ArgsManager& args);

/** Refuses, as an init error naming the blocks folder, a block file there,
 *  the block index folder and the ways out, a blocks folder that holds
 *  block files while this node's block index (`<datadir>/<net>/blocks/index`)
 *  does not exist: they are another node's blocks, or blocks whose index
 *  was removed, and a new chain written over them would destroy them.
 *  Nothing is written into the folder. True when a rebuild of the index
 *  is recorded in the data folder (a pending rebuild's marker, or a
 *  recycling network's corruption marker), and with -reindex unless the
 *  block files are a pruned node's (they do not start at blk00000.dat): no
 *  index can be rebuilt from those, and -reindex -prune would remove them. */
bool RefuseUnindexedBlockFiles(const ArgsManager& args);

/** Refuses, as an init error naming both options and the way out, a -pid
 *  file that is also this node's cookie file (-rpccookiefile) or its log
 *  file (-debuglogfile): each write would replace or grow the other. */
bool RefuseSharedPidFile(const ArgsManager& args);

/** Refuses, as an init error naming the option, the path, the node's own
 *  file or folder it names and the way out, a -debuglogfile, -pid or
 *  -rpccookiefile path that is by name one of the node's own files or
 *  folders, or lies in one of its store folders (node::OwnFileNameRefusal),
 *  whether anything is there now or not: the node and the option would
 *  write over each other's file. Nothing is written there. False on the
 *  first one. */
bool RefuseOwnFileNamesForOptionFiles(const ArgsManager& args);

/** Locks the network data directory, then, only when that worked, the
 *  blocks directory (both of the process-wide options). With `probe` the
 *  locks are released again at once. Reports a failure as an init error. */
bool LockDataDirectories(bool probe);

//! LockDataDirectories, keeping the locks.
bool AcquireDataDirectoryLocks();

/** The lock file of the settings file that `args` names: beside the file
 *  the saves replace, its links and the links of its folders followed, so
 *  that every spelling of one file meets one lock. None with -nosettings. */
std::optional<fs::path> SettingsLockPath(const ArgsManager& args);

/** Locks the settings file (through SettingsLockPath, made when absent and
 *  never removed) for the rest of the run: each save replaces the file
 *  itself, so a second node that named the same file would drop this
 *  node's settings. Reports a failure as an init error naming the file and
 *  the way out. True with -nosettings. */
bool AcquireSettingsFileLock(ArgsManager& args);

#endif // ZARNOCK_NODE_INIT_STARTUP_CHECKS_H
