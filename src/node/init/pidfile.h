// The PID file: the node's process id, written at start and removed at
// shutdown, and only by the process that wrote it.
#ifndef ZARNOCK_NODE_INIT_PIDFILE_H
#define ZARNOCK_NODE_INIT_PIDFILE_H

#include <util/files/fs.h>

class ArgsManager;

inline constexpr const char* ZARNOCK_PID_FILENAME{"zarnockd.pid"};

/** The absolute path of `-pid` (default ZARNOCK_PID_FILENAME), a relative
 *  one under the network data directory. */
fs::path GetPidFile(const ArgsManager& args);

/** Writes "<pid>\n" into a new file at the path; nothing with `-nopid`. A
 *  PID file that an earlier run left there (exactly a decimal number and a
 *  line end, naming no running process but this one) is replaced, while it
 *  is still the file looked at; anything else there (another file, the PID
 *  file of a running process, a directory, a symbolic link) is left alone
 *  and refused as an init error that names the path and the way out. A file that cannot be created or written
 *  completely is reported as an init error ("Unable to create the PID file
 *  '%s': %s") and removed. */
bool CreatePidFile(const ArgsManager& args);

/** Deletes the PID file when this process wrote it and the entry at the
 *  path is still that file with that text; a file put there since stays
 *  (an info line says so). A failure is only a warning. */
void RemovePidFile(const ArgsManager& args);

#endif // ZARNOCK_NODE_INIT_PIDFILE_H
