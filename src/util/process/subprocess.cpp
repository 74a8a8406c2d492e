#include <util/process/subprocess.h>

#include <compat/errortext.h>
#include <compat/socket.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/readall.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace subprocess {

OSError::OSError(const std::string& text, int error_number)
    : std::runtime_error(text + ": " + SystemErrorText(error_number))
{}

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

} // namespace detail

Popen::Popen(std::vector<std::string> args, Limits limits) : m_args(std::move(args)), m_limits(limits)
{
    Assert(!m_args.empty());
    if (m_limits.timeout) m_deadline = std::chrono::steady_clock::now() + *m_limits.timeout;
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
    if (m_exit_waiter.valid()) {
        // A child that ends on the end of its input or on its closed outputs
        // has done so within the grace period; any other is ended, so that
        // neither the caller nor shutdown waits for it.
        if (m_exit_waiter.wait_for(m_limits.term_grace) != std::future_status::ready) EndChild();
        m_exit_waiter.wait();
    }
    ReapChild();
    compat::CloseProcessHandle(m_process_handle);
}

void Popen::execute_process()
{
    int pid{-1};
    const int error{compat::SpawnProcess(m_args, m_streams.m_child_input, m_streams.m_child_output,
                                         m_streams.m_child_error, pid, /*own_process_group=*/true)};
    if (error != 0)
        throw CalledProcessError("CreateProcess failed: " + detail::LastErrorMessage(error), error);
    m_pid = pid;
    // The handle is taken before the waiter can reap the child, so a later
    // signal reaches this child or nobody.
    m_process_handle = compat::OpenProcessHandle(pid);
    // The child holds its ends now; once it (and any program it started)
    // closes them, the reads see the end of the streams.
    m_streams.CloseChildEnds();
    // The waiter leaves the child unreaped; ReapChild reaps it once its
    // group has been dealt with.
    m_exit_waiter = std::async(std::launch::async, [pid] { return compat::WaitForProcessEnd(pid); });
}

bool Popen::HasExited() const
{
    return m_exit_code.has_value() ||
           (m_exit_waiter.valid() &&
            m_exit_waiter.wait_for(std::chrono::seconds{0}) == std::future_status::ready);
}

void Popen::EndChild()
{
    if (m_exit_waiter.valid() && !HasExited()) {
        // The handle reaches the child also if it left its group; the group
        // signal reaches what it started.
        compat::RequestProcessEnd(m_process_handle);
        compat::RequestProcessGroupEnd(m_pid);
        if (m_exit_waiter.wait_for(m_limits.term_grace) != std::future_status::ready) {
            compat::ForceProcessEnd(m_process_handle);
            compat::ForceProcessGroupEnd(m_pid);
            // Without a process handle the plain kill is safe here: the
            // child is not reaped before ReapChild.
            if (m_process_handle < 0) compat::KillProcess(m_pid);
            m_exit_waiter.wait();
        }
    }
    ReapChild();
}

void Popen::ReapChild()
{
    if (m_reaped || m_pid < 0 || !HasExited()) return;
    // Until the reap below the group's id is the unreaped child's own, so
    // this signal cannot reach another process's group. A program the
    // child left behind in it has no answer to give any more.
    compat::ForceProcessGroupEnd(m_pid);
    compat::WaitForProcess(m_pid);
    m_reaped = true;
}

void Popen::Stop(StopReason reason, const std::string& text)
{
    {
        compat::ScopedSigpipeBlock no_sigpipe;
        m_streams.m_input.reset();
    }
    m_streams.m_output.reset();
    m_streams.m_error.reset();
    EndChild();
    throw StoppedError(reason, text);
}

int64_t Popen::RemainingMs() const
{
    if (!m_deadline) return -1;
    const auto left{
        std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - std::chrono::steady_clock::now())};
    return std::max<int64_t>(0, left.count());
}

void Popen::SendInput(const char* data, size_t length)
{
    if (!m_streams.m_input || length == 0) return;
    if (!detail::WriteInput(m_streams.m_input.get(), data, length)) throw OSError("fwrite error", errno);
}

namespace {

//! Reads what is there from one output pipe, but stops once the buffer holds
//! more than `limit` bytes: a child that keeps the pipe full would otherwise
//! be read without bound before the caller's check ever runs. The buffer
//! never grows past the limit and one read. False at the pipe's end (or on a
//! read error, which ends the stream the same way).
bool DrainPipe(int fd, std::vector<char>& buf, size_t limit)
{
    char chunk[65536];
    const size_t most{limit > SIZE_MAX - sizeof(chunk) ? SIZE_MAX : limit + sizeof(chunk)};
    while (buf.size() <= limit) {
        const long got{compat::ReadPipe(fd, chunk, sizeof(chunk))};
        if (got > 0) {
            const size_t needed{buf.size() + static_cast<size_t>(got)};
            if (needed > buf.capacity()) buf.reserve(std::min(std::max(needed, 2 * buf.capacity()), most));
            buf.insert(buf.end(), chunk, chunk + got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

} // namespace

std::pair<CapturedOutput, CapturedOutput> Popen::Communicate(std::string_view input)
{
    CapturedOutput captured[2];
    std::shared_ptr<std::FILE> outputs[2]{m_streams.m_output, m_streams.m_error};
    bool open[2]{outputs[0] != nullptr, outputs[1] != nullptr};
    for (int i{0}; i < 2; ++i) {
        if (open[i] && !compat::SetPipeNonBlocking(fileno(outputs[i].get()))) throw OSError("fcntl", errno);
    }
    size_t written{0};
    int write_error{0};
    auto close_input{[&] {
        compat::ScopedSigpipeBlock no_sigpipe;
        m_streams.m_input.reset();
    }};
    if (m_streams.m_input && input.empty()) close_input();
    if (m_streams.m_input && !compat::SetPipeNonBlocking(fileno(m_streams.m_input.get()))) {
        throw OSError("fcntl", errno);
    }

    auto read_output{[&](int i) {
        open[i] = DrainPipe(fileno(outputs[i].get()), captured[i].buf, m_limits.max_output_bytes);
        if (captured[i].buf.size() > m_limits.max_output_bytes) {
            Stop(StopReason::OUTPUT_LIMIT,
                 tinyformat::FormatToString("standard %s exceeds %u bytes", i == 0 ? "output" : "error",
                                            m_limits.max_output_bytes));
        }
    }};

    while (open[0] || open[1]) {
        if (Interrupted()) Stop(StopReason::INTERRUPTED, "interrupted");
        const int64_t remaining{RemainingMs()};
        if (remaining == 0) Stop(StopReason::DEADLINE, "time limit reached");
        compat::PollEntry entries[5];
        for (int i{0}; i < 2; ++i) {
            if (open[i]) entries[i] = {.socket = fileno(outputs[i].get()), .want_read = true};
        }
        if (m_streams.m_input) entries[2] = {.socket = fileno(m_streams.m_input.get()), .want_write = true};
        if (m_limits.interrupt != nullptr && m_limits.interrupt->WakeHandle() >= 0) {
            entries[3] = {.socket = m_limits.interrupt->WakeHandle(), .want_read = true};
        }
        // The process handle turns readable when the child ends; without
        // one the wait is cut short to look for the end now and then.
        if (m_process_handle >= 0) entries[4] = {.socket = m_process_handle, .want_read = true};
        // Without a deadline the wait is long but finite, so that a missed
        // wake-up could only delay, never stall.
        int64_t wait_ms{remaining < 0 ? 60000 : remaining};
        if (m_process_handle < 0) wait_ms = std::min<int64_t>(wait_ms, 100);
        if (!compat::PollSockets(entries, wait_ms)) throw OSError("poll", errno);

        for (int i{0}; i < 2; ++i) {
            if (open[i] && (entries[i].readable || entries[i].exceptional)) read_output(i);
        }
        if (m_streams.m_input && entries[2].writable) {
            compat::ScopedSigpipeBlock no_sigpipe;
            const long count{compat::WritePipe(fileno(m_streams.m_input.get()), input.data() + written,
                                               input.size() - written)};
            if (count > 0) written += static_cast<size_t>(count);
            // A child that stopped reading is no failure here: its output
            // and exit code tell what happened.
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EPIPE) write_error = errno;
            if (written == input.size() || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                close_input();
        }
        if ((open[0] || open[1]) && HasExited()) {
            // The child has ended, so everything it wrote is in the pipes.
            // Whatever still holds them open is a program it left in its
            // group: that is killed, what the pipes hold is taken, and the
            // reading stops rather than wait for an end that program owes.
            ReapChild();
            for (int i{0}; i < 2; ++i) {
                if (open[i]) read_output(i);
                open[i] = false;
            }
        }
    }
    // Both outputs have ended; input the child never took is dropped.
    if (m_streams.m_input) close_input();
    m_streams.m_output.reset();
    m_streams.m_error.reset();
    for (CapturedOutput& c : captured)
        c.length = c.buf.size();
    if (write_error != 0) throw OSError("fwrite error", write_error);
    return {std::move(captured[0]), std::move(captured[1])};
}

int Popen::WaitForExit()
{
    if (!m_exit_code) {
        if (!m_exit_waiter.valid()) throw OSError("Unexpected return code from WaitForSingleObject", ECHILD);
        // The process handle turns readable when the child ends; the wait
        // also wakes for the interrupt, and gives up at the deadline.
        while (!HasExited()) {
            if (Interrupted()) Stop(StopReason::INTERRUPTED, "interrupted");
            const int64_t remaining{RemainingMs()};
            if (remaining == 0) Stop(StopReason::DEADLINE, "time limit reached");
            if (m_process_handle < 0) {
                m_exit_waiter.wait_for(
                    std::chrono::milliseconds{remaining < 0 ? 100 : std::min<int64_t>(remaining, 100)});
                continue;
            }
            compat::PollEntry entries[2]{{.socket = m_process_handle, .want_read = true}};
            if (m_limits.interrupt != nullptr && m_limits.interrupt->WakeHandle() >= 0) {
                entries[1] = {.socket = m_limits.interrupt->WakeHandle(), .want_read = true};
            }
            if (!compat::PollSockets(entries, remaining < 0 ? 60000 : remaining))
                throw OSError("poll", errno);
            // The waiter reaps the child right after it ends; give it that
            // moment rather than spinning on a readable handle.
            if (entries[0].readable) m_exit_waiter.wait();
        }
        const compat::WaitResult result{m_exit_waiter.get()};
        if (result.error != 0) throw OSError("Unexpected return code from WaitForSingleObject", result.error);
        m_exit_code = result.exit_code;
        ReapChild();
    }
    return *m_exit_code;
}

} // namespace subprocess
