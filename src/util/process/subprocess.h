// Child programs with all three standard streams on pipes, for external
// signer programs: start a program from an argument list, feed its input,
// collect everything it writes to standard output and standard error, and
// read its exit code.
//
// Per child one exit-waiter thread runs for the child's life; Communicate
// feeds the input and collects both outputs on the calling thread in one
// readiness loop. The child leads a process group of its own, and what it
// starts stays in that group: when the child ends, whatever it left there
// is killed, and nothing it left holding the outputs open keeps the reads
// waiting. A run can be bounded: a deadline, a cap on each output stream and
// an interrupt switch end it early, and then the whole group is asked to end
// (SIGTERM), killed after a grace period (SIGKILL) and the child reaped
// before the call throws StoppedError. The child stays unreaped until its
// group has been killed, so the group's id cannot have passed to another
// process when it is signalled. A Popen is used by one thread and is
// neither copied nor moved.
#ifndef ZARNOCK_UTIL_PROCESS_SUBPROCESS_H
#define ZARNOCK_UTIL_PROCESS_SUBPROCESS_H

#include <compat/spawn.h>
#include <util/process/command_interrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace subprocess {

//! A failed system call: "<text>: " followed by the text of the error
//! number.
class OSError : public std::runtime_error
{
public:
    OSError(const std::string& text, int error_number);
};

//! A program that could not be started; `retcode` is the system's error
//! number.
class CalledProcessError : public std::runtime_error
{
public:
    CalledProcessError(const std::string& message, int code) : std::runtime_error(message), retcode(code) {}
    int retcode;
};

//! Why a bounded run ended before the child did.
enum class StopReason {
    DEADLINE,     //!< the time limit passed
    INTERRUPTED,  //!< the interrupt switch was set (shutdown)
    OUTPUT_LIMIT, //!< an output stream exceeded its cap
};

//! A bounded run ended early; the child has been ended and reaped.
class StoppedError : public std::runtime_error
{
public:
    StoppedError(StopReason reason, const std::string& message)
        : std::runtime_error(message), m_reason(reason)
    {}
    StopReason m_reason;
};

//! How long a child asked to end has before it is killed.
inline constexpr std::chrono::milliseconds DEFAULT_TERM_GRACE{std::chrono::seconds{3}};

//! The bounds of one child's run. The defaults bound nothing.
struct Limits
{
    //! Time from the start until the child must have ended and closed its
    //! outputs; none: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    //! The most bytes each output stream may deliver.
    size_t max_output_bytes{std::numeric_limits<size_t>::max()};
    //! Time between SIGTERM and SIGKILL when the run is stopped.
    std::chrono::milliseconds term_grace{DEFAULT_TERM_GRACE};
    //! Ends the run once set; null: none.
    const CommandInterrupt* interrupt{nullptr};
};

//! What one output stream delivered: `length` bytes at the start of `buf`.
struct CapturedOutput
{
    std::vector<char> buf;
    size_t length{0};
};

namespace detail {

//! The parent's ends of the three pipes as streams, and the child's ends
//! until the child has started.
class ChildStreams
{
public:
    ChildStreams() = default;
    ~ChildStreams();
    ChildStreams(const ChildStreams&) = delete;
    ChildStreams& operator=(const ChildStreams&) = delete;

    //! Creates the three pipes; throws OSError.
    void SetUpPipes();
    //! Closes the child's ends in this process once the child holds them.
    void CloseChildEnds();

    std::shared_ptr<std::FILE> m_input;  //!< written by the parent, unbuffered
    std::shared_ptr<std::FILE> m_output; //!< read by the parent
    std::shared_ptr<std::FILE> m_error;  //!< read by the parent
    int m_child_input{-1};
    int m_child_output{-1};
    int m_child_error{-1};
};

//! Reads the stream to its end into `buf`, whose size on entry is the first
//! read size and doubles whenever a read fills it; leaves `buf` holding
//! exactly the bytes read and returns their number.
int ReadStreamToEnd(std::FILE* stream, std::vector<char>& buf);

} // namespace detail

class Popen
{
public:
    //! Starts `args[0]` with the argument list `args` (not empty), its three
    //! standard streams on pipes; the time limit of `limits` counts from
    //! here. Throws OSError when a pipe cannot be set up and
    //! CalledProcessError ("CreateProcess failed: ...") when the program
    //! cannot be started; then no child is left running.
    explicit Popen(std::vector<std::string> args, Limits limits = {});
    //! Closes the streams still open (so a child waiting for input or
    //! blocked on output can end) and waits for the child to end; one that
    //! has not ended within the grace period is ended as by Stop. The child
    //! is always reaped.
    ~Popen();
    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;

    //! Writes the data to the child's standard input while it is open,
    //! blocking while the pipe is full. Throws OSError "fwrite error" when
    //! the data cannot be written completely, also when the child has
    //! stopped reading.
    void SendInput(const char* data, size_t length);

    //! Writes `input` (when not empty) as the last data of standard input
    //! while standard output and standard error are being read, closes
    //! standard input and returns everything the child wrote to both
    //! outputs, once both have reached their end or the child has ended
    //! (then what the pipes hold is taken, the rest of its group killed and
    //! the reading stops). Writing and reading at
    //! once means a child that writes much before it reads its input cannot
    //! stall the exchange; a child that stops reading early is no failure
    //! (OSError "fwrite error" only for other write errors). Throws
    //! StoppedError when a bound of the limits ends the run.
    std::pair<CapturedOutput, CapturedOutput> Communicate(std::string_view input = {});

    //! Waits for the child to end and returns its exit code (128 + the
    //! signal when a signal ended it). Throws OSError when the wait fails
    //! and StoppedError when the deadline passes or the interrupt is set
    //! first.
    int WaitForExit();

private:
    void execute_process();
    //! Ends the child (SIGTERM, then SIGKILL after the grace period), reaps
    //! it and throws StoppedError with the reason and text.
    [[noreturn]] void Stop(StopReason reason, const std::string& text);
    //! Ends the child as Stop does, without throwing.
    void EndChild();
    //! Once the child has ended: kills what is left of its group and reaps
    //! the child (once).
    void ReapChild();
    bool HasExited() const;
    //! Milliseconds left until the deadline (at least 0), or -1 without one.
    int64_t RemainingMs() const;
    bool Interrupted() const { return m_limits.interrupt != nullptr && m_limits.interrupt->IsInterrupted(); }

    std::vector<std::string> m_args;
    Limits m_limits;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    detail::ChildStreams m_streams;
    int m_pid{-1};
    int m_process_handle{-1};
    std::future<compat::WaitResult> m_exit_waiter;
    std::optional<int> m_exit_code;
    bool m_reaped{false};
};

} // namespace subprocess

#endif // ZARNOCK_UTIL_PROCESS_SUBPROCESS_H
