// Child programs with their standard streams on pipes: pipe creation, the
// start of a program from an argument vector (no command line, no shell),
// the wait for its end, and a guard that turns the SIGPIPE of a write to a
// pipe whose reader has gone into an EPIPE failure of that write.
#ifndef ZARNOCK_COMPAT_SPAWN_H
#define ZARNOCK_COMPAT_SPAWN_H

#include <string>
#include <vector>

#include <signal.h>

namespace compat {

//! Creates a pipe whose two ends are not inherited by child programs:
//! fds[0] reads, fds[1] writes. False with errno set on failure.
bool CreatePipe(int fds[2]);

//! Starts `args[0]` (looked up in PATH when it holds no slash) with `args`
//! as its argument vector, the parent's environment and working directory,
//! default signal handling and no blocked signals. The child's standard
//! input, output and error are the three given descriptors; it inherits no
//! other descriptor. With `own_process_group` the child leads a new process
//! group whose id is its process id, so that it and every program it starts
//! can be signalled together (and a terminal's signals to this process's
//! group no longer reach it). Returns 0 and stores the process id, or
//! returns the error number (ENOENT for a program that does not exist).
int SpawnProcess(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd,
                 int& pid_out, bool own_process_group = false);

struct WaitResult
{
    int exit_code{0}; //!< the exit status, or 128 + the signal that ended it
    int error{0};     //!< 0, or the error number when the wait failed
};

//! Waits without time limit for the child to end and reaps it.
WaitResult WaitForProcess(int pid);

//! Waits without time limit for the child to end and leaves it unreaped:
//! until WaitForProcess reaps it, its process id (and with it the id of the
//! group it leads) cannot be taken by another process, so signals to that
//! group reach the child's group alone.
WaitResult WaitForProcessEnd(int pid);

//! Asks every process of the group to end (SIGTERM); false when none could
//! be signalled. Only for the group of an unreaped child that leads it.
bool RequestProcessGroupEnd(int group);
//! Ends every process of the group at once (SIGKILL); as above.
bool ForceProcessGroupEnd(int group);

//! Ends the child at once, without giving it a chance to clean up (the
//! effect of a power cut on the child alone). False when no such process
//! can be signalled. The child must still be reaped with WaitForProcess.
bool KillProcess(int pid);

//! A handle on a started child that refers to that process alone, also
//! after another thread has reaped it (a reused process id never receives
//! its signals). Open it before the child can be reaped. -1 on failure.
int OpenProcessHandle(int pid);
//! Asks the child to end (SIGTERM); false when it has already ended and
//! been reaped, or the handle is not valid.
bool RequestProcessEnd(int handle);
//! Ends the child at once (SIGKILL); false as for RequestProcessEnd.
bool ForceProcessEnd(int handle);
//! Closes a handle from OpenProcessHandle; -1 is ignored.
void CloseProcessHandle(int handle);

//! Switches one end of a pipe to non-blocking mode; false on failure.
bool SetPipeNonBlocking(int fd);
//! Reads at most `length` bytes: the count (0 at end of file), or -1 with
//! errno set (EAGAIN when nothing is there yet).
long ReadPipe(int fd, char* buffer, size_t length);
//! Writes at most `length` bytes: the count, or -1 with errno set (EAGAIN
//! when the pipe is full, EPIPE when the reader has gone; use it under a
//! ScopedSigpipeBlock).
long WritePipe(int fd, const char* data, size_t length);

//! While alive, SIGPIPE is blocked in the calling thread; a SIGPIPE that a
//! write raised meanwhile is discarded when it ends, so that the write just
//! fails with EPIPE instead of ending the process.
class ScopedSigpipeBlock
{
public:
    ScopedSigpipeBlock();
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
    sigset_t m_old_mask;
    bool m_was_pending{false};
};

} // namespace compat

#endif // ZARNOCK_COMPAT_SPAWN_H
