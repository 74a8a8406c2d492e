// Child programs with all three standard streams on pipes, for external
// signer programs: start a program from an argument list, feed its input,
// collect everything it writes to standard output and standard error, and
// read its exit code.
//
// Per child one exit-waiter thread runs for the child's life, and two reader
// threads while Communicate collects the output. A Popen is used by one
// thread and is neither copied nor moved.
#ifndef ZARNOCK_UTIL_PROCESS_SUBPROCESS_H
#define ZARNOCK_UTIL_PROCESS_SUBPROCESS_H

#include <compat/spawn.h>

#include <cstddef>
#include <cstdio>
#include <future>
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

//! What one output stream delivered: `length` bytes at the start of `buf`.
struct CapturedOutput {
    std::vector<char> buf;
    size_t length{0};
};

namespace detail {

class ChildStreams;

//! Collects the output of a child.
class Communication
{
public:
    explicit Communication(ChildStreams& streams) : m_streams(&streams) {}

    //! Reads standard output and standard error to their end on two threads
    //! of their own while writing `data` (when not null) as the last input;
    //! closes standard input, which gives the child end of file. Throws
    //! OSError "fwrite error" when the input cannot be written for another
    //! reason than the child having stopped reading (after the output was
    //! collected).
    std::pair<CapturedOutput, CapturedOutput> communicate_threaded(const char* data, size_t length);

private:
    ChildStreams* m_streams;
    size_t m_out_buf_cap{8192};
    size_t m_err_buf_cap{8192};
};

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
    Communication m_comm{*this};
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
    //! standard streams on pipes. Throws OSError when a pipe cannot be set
    //! up and CalledProcessError ("CreateProcess failed: ...") when the
    //! program cannot be started; then no child is left running.
    explicit Popen(std::vector<std::string> args);
    //! Closes the streams still open (so a child waiting for input or
    //! blocked on output can end), then waits until the child has ended.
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
    //! outputs. Writing and reading at once means a child that writes much
    //! before it reads its input cannot stall the exchange; a child that
    //! stops reading early is no failure (OSError "fwrite error" only for
    //! other write errors).
    std::pair<CapturedOutput, CapturedOutput> Communicate(std::string_view input = {});

    //! Waits for the child to end and returns its exit code (128 + the
    //! signal when a signal ended it). Throws OSError when the wait fails.
    int WaitForExit();

private:
    void execute_process();

    std::vector<std::string> m_args;
    detail::ChildStreams m_streams;
    int m_pid{-1};
    std::future<compat::WaitResult> m_exit_waiter;
    std::optional<int> m_exit_code;
};

} // namespace subprocess

#endif // ZARNOCK_UTIL_PROCESS_SUBPROCESS_H
