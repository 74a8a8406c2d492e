#include <util/process/subprocess.h>

#include <compat/errortext.h>
#include <util/base/check.h>
#include <util/files/readall.h>
#include <util/base/syserror.h>

#include <cerrno>

#include <unistd.h>

namespace subprocess {

OSError::OSError(const std::string& text, int error_number)
    : std::runtime_error(text + ": " + SystemErrorText(error_number))
{
}

namespace detail {
namespace {

//! The system's message for the error number alone, empty for 0.
std::string LastErrorMessage(int error_number)
{
    if (error_number == 0) return {};
    return compat::ErrorNumberText(error_number).value_or("");
}

//! Wraps the parent's end of a pipe in a stream owned by the result; the
//! descriptor is closed when that fails.
std::shared_ptr<std::FILE> StreamFromHandle(int fd, const char* mode)
{
    if (mode == nullptr) {
        close(fd);
        throw OSError("invalid_mode", 0);
    }
    if (mode[0] != 'w' && mode[0] != 'r') {
        close(fd);
        throw OSError("file_from_handle", 0);
    }
    std::FILE* stream{fdopen(fd, mode)};
    if (stream == nullptr) {
        const int error{errno};
        close(fd);
        throw OSError("_fdopen", error);
    }
    return std::shared_ptr<std::FILE>{stream, std::fclose};
}

void CloseIfOpen(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

//! Writes all bytes; true when they were written.
bool WriteInput(std::FILE* stream, const char* data, size_t length)
{
    compat::ScopedSigpipeBlock no_sigpipe;
    return std::fwrite(data, 1, length, stream) == length;
}

} // namespace

ChildStreams::~ChildStreams() { CloseChildEnds(); }

void ChildStreams::SetUpPipes()
{
    int input[2];
    int output[2];
    int error[2];
    if (!compat::CreatePipe(input)) throw OSError("CreatePipe", errno);
    m_child_input = input[0];
    m_input = StreamFromHandle(input[1], "w");
    // Every write goes straight to the pipe, so that a failed one is seen by
    // the call that made it.
    std::setvbuf(m_input.get(), nullptr, _IONBF, 0);

    if (!compat::CreatePipe(output)) throw OSError("CreatePipe", errno);
    m_child_output = output[1];
    m_output = StreamFromHandle(output[0], "r");

    if (!compat::CreatePipe(error)) throw OSError("CreatePipe", errno);
    m_child_error = error[1];
    m_error = StreamFromHandle(error[0], "r");
}

void ChildStreams::CloseChildEnds()
{
    CloseIfOpen(m_child_error);
    CloseIfOpen(m_child_output);
    CloseIfOpen(m_child_input);
}

int ReadStreamToEnd(std::FILE* stream, std::vector<char>& buf) { return ReadAllFromStream(stream, buf); }

std::pair<CapturedOutput, CapturedOutput> Communication::communicate_threaded(const char* data, size_t length)
{
    CapturedOutput out;
    CapturedOutput err;
    out.buf.resize(m_out_buf_cap);
    err.buf.resize(m_err_buf_cap);
    std::shared_ptr<std::FILE> out_stream{m_streams->m_output};
    std::shared_ptr<std::FILE> err_stream{m_streams->m_error};
    auto out_reader{std::async(std::launch::async, [&] { return ReadStreamToEnd(out_stream.get(), out.buf); })};
    auto err_reader{std::async(std::launch::async, [&] { return ReadStreamToEnd(err_stream.get(), err.buf); })};

    int write_error{0};
    if (m_streams->m_input) {
        if (data != nullptr && length > 0 && !WriteInput(m_streams->m_input.get(), data, length)) {
            // A child that stopped reading is no failure here: its output
            // and exit code tell what happened.
            if (errno != EPIPE && errno != EINVAL) write_error = errno;
        }
        compat::ScopedSigpipeBlock no_sigpipe;
        m_streams->m_input.reset();
    }

    const int out_length{out_reader.get()};
    const int err_length{err_reader.get()};
    out.length = out_length < 0 ? 0 : static_cast<size_t>(out_length);
    err.length = err_length < 0 ? 0 : static_cast<size_t>(err_length);
    if (write_error != 0) throw OSError("fwrite error", write_error);
    return {std::move(out), std::move(err)};
}

} // namespace detail

Popen::Popen(std::vector<std::string> args) : m_args(std::move(args))
{
    Assert(!m_args.empty());
    m_streams.SetUpPipes();
    execute_process();
}

Popen::~Popen()
{
    {
        compat::ScopedSigpipeBlock no_sigpipe;
        m_streams.m_input.reset();
    }
    m_streams.m_output.reset();
    m_streams.m_error.reset();
    if (m_exit_waiter.valid()) m_exit_waiter.wait();
}

void Popen::execute_process()
{
    int pid{-1};
    const int error{compat::SpawnProcess(m_args, m_streams.m_child_input, m_streams.m_child_output,
                                         m_streams.m_child_error, pid)};
    if (error != 0) throw CalledProcessError("CreateProcess failed: " + detail::LastErrorMessage(error), error);
    m_pid = pid;
    // The child holds its ends now; once it (and any program it started)
    // closes them, the readers see the end of the streams.
    m_streams.CloseChildEnds();
    m_exit_waiter = std::async(std::launch::async, [pid] { return compat::WaitForProcess(pid); });
}

void Popen::SendInput(const char* data, size_t length)
{
    if (!m_streams.m_input || length == 0) return;
    if (!detail::WriteInput(m_streams.m_input.get(), data, length)) throw OSError("fwrite error", errno);
}

std::pair<CapturedOutput, CapturedOutput> Popen::Communicate(std::string_view input)
{
    return m_streams.m_comm.communicate_threaded(input.data(), input.size());
}

int Popen::WaitForExit()
{
    if (!m_exit_code) {
        if (!m_exit_waiter.valid()) throw OSError("Unexpected return code from WaitForSingleObject", ECHILD);
        const compat::WaitResult result{m_exit_waiter.get()};
        if (result.error != 0) throw OSError("Unexpected return code from WaitForSingleObject", result.error);
        m_exit_code = result.exit_code;
    }
    return *m_exit_code;
}

} // namespace subprocess
