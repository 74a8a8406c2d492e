// Start-up guards run before the node touches its data: the kernel and key
// sanity checks, and the exclusive locks on the network data directory and
// the blocks directory that keep a second node process away.
#ifndef ZARNOCK_NODE_INIT_STARTUP_CHECKS_H
#define ZARNOCK_NODE_INIT_STARTUP_CHECKS_H

//! The lock file that each locked directory holds.
inline constexpr const char* DATA_DIR_LOCK_FILE{".lock"};

namespace kernel {
class Context;
} // namespace kernel

/** The kernel's sanity checks, the key sanity check, then a probe of the
 *  directory locks (tested, not kept). Reports each failure as an init
 *  error; false on the first. */
bool RunStartupSanityChecks(const kernel::Context& context);

/** Locks the network data directory, then, only when that worked, the
 *  blocks directory (both of the process-wide options). With `probe` the
 *  locks are released again at once. Reports a failure as an init error. */
bool LockDataDirectories(bool probe);

//! LockDataDirectories, keeping the locks.
bool AcquireDataDirectoryLocks();

#endif // ZARNOCK_NODE_INIT_STARTUP_CHECKS_H
