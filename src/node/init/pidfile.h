// The PID file: the node's process id, written at start and removed at
// shutdown, and only by the process that wrote it. A record of the file the
// node wrote, kept in the network data directory, tells the node's own file
// from anyone else's at the next start.
#ifndef ZARNOCK_NODE_INIT_PIDFILE_H
#define ZARNOCK_NODE_INIT_PIDFILE_H

#include <util/files/fs.h>

#include <functional>

class ArgsManager;

inline constexpr const char* ZARNOCK_PID_FILENAME{"zarnockd.pid"};

//! The record of the PID file the node wrote, in the network data directory:
//! its path, the name it was written under first, its device and inode
//! numbers, its text and the identity of the data directory it was saved
//! in (which tells a record moved with its folder from one copied with it).
inline constexpr const char* PID_FILE_RECORD_FILENAME{"pidfile.json"};

/** The absolute path of `-pid` (default ZARNOCK_PID_FILENAME), a relative
 *  one under the network data directory. */
fs::path GetPidFile(const ArgsManager& args);

/** Writes "<pid>\n" into a new file at the path; nothing with `-nopid`. The
 *  file is written under a new name beside the path and forced to disk,
 *  recorded (saved whole in the network data directory) and only then given
 *  its name, exclusively. A file at the path is replaced only when it is the
 *  one the record names (same device, inode and text), which an earlier run
 *  killed before its shutdown left, and while it is still the file looked
 *  at; anything else there (any other file whatever its content, a
 *  directory, a symbolic link) is left alone and refused as an init error
 *  that names the path, says the node did not write it and gives the way
 *  out. A file that cannot be created or written completely is reported as
 *  an init error ("Unable to create the PID file '%s': %s") and removed. */
bool CreatePidFile(const ArgsManager& args);

/** Deletes the PID file when this process wrote it and the entry at the
 *  path is still that file with that text; a file put there since stays
 *  (an info line says so). Then the record goes, unless the file could not
 *  be removed. A failure is only a warning. */
void RemovePidFile(const ArgsManager& args);

//! The steps of CreatePidFile after which a test may stop the process.
enum class PidFileStep {
    Written,   //!< the file is written and forced to disk under its first name
    Recorded,  //!< the record names it
    Replacing, //!< the earlier run's file, judged the recorded one, is about to be replaced
    Named,     //!< the file has the PID file's name
};

/** For tests: `hook` is called after each step of writing the PID file; an
 *  empty hook ends that. */
void SetPidFileStepHook(std::function<void(PidFileStep)> hook);

#endif // ZARNOCK_NODE_INIT_PIDFILE_H
