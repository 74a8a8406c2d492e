/*
 * Runs real child programs through Popen and checks their output, exit codes, error reports and
 * clean-up. Most tests go through RunChild, which starts the child, sends input, collects both
 * streams with Communicate and then asks for the exit code. Others call those steps themselves, to
 * send input too late or to destroy a child that is still running. The last test feeds the stream
 * reader a temporary file, without a child. The children are shell commands and common Unix tools,
 * and one test looks into /proc.
 */
#include <gtest/gtest.h>

#include <test/fixtures/child_scripts.h>
#include <util/process/subprocess.h>
#include <util/base/syserror.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

using subprocess::CalledProcessError;
using subprocess::CapturedOutput;
using subprocess::OSError;
using subprocess::Popen;

std::string Text(const CapturedOutput& captured)
{
    // The buffer must be cut to the bytes read, so spare room left from reading counts as a
    // failure here.
    EXPECT_EQ(captured.buf.size(), captured.length);
    return std::string{captured.buf.data(), captured.length};
}

struct RunResult {
    std::string out;
    std::string err;
    int exit_code;
};

// Runs a child from start to exit. Empty input skips SendInput, and the child then just sees the
// end of its input when Communicate closes it. The braces evaluate from left to right, so both
// texts are taken before the exit code is asked for.
RunResult RunChild(std::vector<std::string> args, const std::string& input = {})
{
    Popen child{std::move(args)};
    if (!input.empty()) child.SendInput(input.data(), input.size());
    const auto [out, err]{child.Communicate()};
    return RunResult{Text(out), Text(err), child.WaitForExit()};
}

// Tells whether writing to a broken pipe left a trace: SIGPIPE still blocked in the calling
// thread, or raised and waiting for delivery.
bool SigpipeBlockedOrPending()
{
    sigset_t mask;
    sigset_t pending;
    // With a null new set the call changes nothing and just reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

TEST(SubprocessTest, ExitCode)
{
    EXPECT_EQ(RunChild({"/bin/sh", "-c", "exit 3"}).exit_code, 3);
    EXPECT_EQ(RunChild({"/bin/sh", "-c", "exit 0"}).exit_code, 0);
    EXPECT_EQ(RunChild({"/bin/sh", "-c", "exit 255"}).exit_code, 255);
    // A child ended by a signal reports 128 plus the signal, never success.
    EXPECT_EQ(RunChild({"/bin/sh", "-c", "kill -9 $$"}).exit_code, 128 + SIGKILL);
}

TEST(SubprocessTest, WholeOutputOfBothStreams)
{
    // 3000 lines of 21 bytes on standard output, far beyond the first
    // 8192-byte read, and a line on standard error.
    const RunResult result{RunChild({"/bin/sh", "-c",
                                "i=0; while [ $i -lt 3000 ]; do echo 0123456789abcdefghij; i=$((i+1)); done; "
                                "echo problem >&2; exit 1"})};
    std::string expected;
    for (int i{0}; i < 3000; ++i) expected += "0123456789abcdefghij\n";
    EXPECT_EQ(result.out.size(), 63000U);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "problem\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(SubprocessTest, OutputOfExactBufferSizes)
{
    // The sizes sit around the 8192-byte first read: one byte short, an exact fit, one byte over,
    // exactly twice, and a size that needs several reads. An exact fit is the edge case, since a
    // full buffer does not yet tell whether the stream has ended.
    for (const int size : {0, 1, 8191, 8192, 8193, 16384, 100000}) {
        const RunResult result{RunChild({"/bin/sh", "-c", "head -c " + std::to_string(size) + " /dev/zero"})};
        EXPECT_EQ(result.out, std::string(size, '\0')) << size;
        EXPECT_TRUE(result.err.empty());
    }
}

TEST(SubprocessTest, NoOutput)
{
    Popen child{{"/bin/sh", "-c", "exit 0"}};
    const auto [out, err]{child.Communicate()};
    EXPECT_EQ(out.length, 0U);
    EXPECT_TRUE(out.buf.empty());
    EXPECT_EQ(err.length, 0U);
    EXPECT_TRUE(err.buf.empty());
    EXPECT_EQ(child.WaitForExit(), 0);
}

TEST(SubprocessTest, InputReachesChild)
{
    std::string input;
    for (int i{0}; i < 2000; ++i) input += "signtx cHNidP8B" + std::to_string(i) + "\n";
    const RunResult result{RunChild({"/bin/cat"}, input)};
    EXPECT_EQ(result.out, input);
    EXPECT_EQ(result.exit_code, 0);
}

TEST(SubprocessTest, ArgumentsPassUnchanged)
{
    // The argument after the script, "sh", becomes $0, so "$@" starts at the path behind it.
    // printf repeats its format for each argument, which makes the empty one visible as two bars
    // in a row.
    const std::vector<std::string> args{"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "C:\\Program Files\\signer.exe",
                                        "dir with space\\", "say \"hi\"", "", "tab\tand\nnewline", "--stdin"};
    EXPECT_EQ(RunChild(args).out, "C:\\Program Files\\signer.exe|dir with space\\|say \"hi\"||tab\tand\nnewline|--stdin|");
}

TEST(SubprocessTest, ProgramIsLookedUpInPath)
{
    EXPECT_EQ(RunChild({"sh", "-c", "echo found"}).out, "found\n");
}

// A path with a slash and a bare name searched for in PATH must fail alike. The error comes out of
// the constructor, so the caller has no child to wait for.
TEST(SubprocessTest, MissingProgram)
{
    for (const char* program : {"/nonexistent/zarnock-signer", "zarnock-no-such-signer-program"}) {
        try {
            Popen child{{program, "enumerate"}};
            ADD_FAILURE() << "started " << program;
        } catch (const CalledProcessError& e) {
            EXPECT_EQ(e.retcode, ENOENT);
            EXPECT_EQ(std::string{e.what()}, "CreateProcess failed: No such file or directory");
        }
    }
}

TEST(SubprocessTest, ChildInheritsOnlyItsStreams)
{
    // A descriptor of this process that child programs could inherit.
    const int opened{open("/dev/null", O_RDONLY)};
    ASSERT_GE(opened, 0);
    // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so the copy
    // would pass to a child unless Popen prevents it. The high number keeps clear of descriptors
    // the shell opens for itself.
    const int leaked{fcntl(opened, F_DUPFD, 100)};
    close(opened);
    ASSERT_GE(leaked, 100);
    // The shell expands $$ to its own process id, so the probe looks at the child's descriptors
    // and not at those of this process.
    const std::string probe{"/proc/$$/fd/" + std::to_string(leaked)};
    const RunResult result{RunChild({"/bin/sh", "-c",
                                     "for n in 0 1 2; do [ -e /proc/$$/fd/$n ] && echo $n; done; [ -e " + probe +
                                         " ] && echo leaked; exit 0"})};
    close(leaked);
    EXPECT_EQ(result.out, "0\n1\n2\n");
}

TEST(SubprocessTest, FailedSendInputIsReported)
{
    Popen child{{"/bin/sh", "-c", "exit 0"}};
    // Once the child has ended, nobody reads its input any more.
    EXPECT_EQ(child.WaitForExit(), 0);
    const std::string input{"signtx data\n"};
    try {
        // The pipe has no reader left, so the write fails with EPIPE. By default that would also
        // raise SIGPIPE and end the whole test program.
        child.SendInput(input.data(), input.size());
        ADD_FAILURE() << "write to a child that has ended succeeded";
    } catch (const OSError& e) {
        EXPECT_EQ(std::string{e.what()}, "fwrite error: " + SystemErrorText(EPIPE));
    }
    // The process survived the broken pipe, and no SIGPIPE is left behind.
    EXPECT_FALSE(SigpipeBlockedOrPending());
    // A child that ended without reading its input does not make collecting
    // the output fail.
    const auto [out, err]{child.Communicate()};
    EXPECT_EQ(out.length, 0U);
    EXPECT_EQ(err.length, 0U);
    EXPECT_EQ(child.WaitForExit(), 0);
}

// Communicate closes the child's input, which is what lets cat finish. Input sent after that is
// dropped without an exception, and the exit code stays 0.
TEST(SubprocessTest, InputAfterCommunicateIsIgnored)
{
    Popen child{{"/bin/cat"}};
    const auto [out, err]{child.Communicate()};
    EXPECT_EQ(out.length, 0U);
    child.SendInput("late", 4);
    EXPECT_EQ(child.WaitForExit(), 0);
}

TEST(SubprocessTest, DestroyWithoutCollecting)
{
    // Neither a child that waits for the end of its input nor one that
    // blocks on a full output pipe keeps the destructor waiting.
    {
        Popen reader{{"/bin/cat"}};
    }
    {
        Popen writer{{"/bin/sh", "-c", "head -c 10000000 /dev/zero"}};
    }
    // Nothing is left to compare: returning from both destructors is the result, and a hang would
    // be the failure.
    SUCCEED();
}

TEST(SubprocessTest, DestroyEndsAChildThatIgnoresItsInput)
{
    // A child that neither reads its input nor ends would keep the
    // destructor (and with it shutdown) waiting; it is ended instead, with
    // SIGKILL when it ignores SIGTERM.
    const ChildScriptDir dir;
    const std::string pid_file{dir.File("pid").string()};
    {
        subprocess::Limits limits;
        limits.term_grace = std::chrono::milliseconds{100};
        Popen child{{"/bin/sh", "-c", "trap '' TERM; echo $$ > '" + pid_file + "'; exec sleep 1000"}, limits};
        // The script sets its trap before it writes its id, so once the id can be read SIGTERM is
        // already ignored. An ignored signal stays ignored across exec, and exec keeps the process
        // id, so the recorded id is that of the sleep.
        while (RecordedPid(pid_file) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    EXPECT_TRUE(ProcessIsGone(RecordedPid(pid_file)));
}

// OSError adds the system's text for the error number to its message, even for 0, while
// CalledProcessError keeps the message as given and carries the number in retcode.
TEST(SubprocessTest, ErrorTexts)
{
    EXPECT_EQ(std::string{OSError("CreatePipe", EMFILE).what()}, "CreatePipe: " + SystemErrorText(EMFILE));
    EXPECT_EQ(std::string{OSError("invalid_mode", 0).what()}, "invalid_mode: " + SystemErrorText(0));
    const CalledProcessError e{"CreateProcess failed: x", 2};
    EXPECT_EQ(std::string{e.what()}, "CreateProcess failed: x");
    EXPECT_EQ(e.retcode, 2);
}

TEST(ReadStreamToEndTest, GrowsByDoubling)
{
    for (const size_t size : {size_t{0}, size_t{5}, size_t{8192}, size_t{8193}, size_t{50000}}) {
        std::string data(size, 'q');
        // The pattern repeats after 251 bytes, which does not divide 8192, so a block that is
        // lost, repeated or put in the wrong place changes the data.
        for (size_t i{0}; i < size; ++i) data[i] = static_cast<char>(i % 251);
        std::FILE* stream{std::tmpfile()};
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), stream), data.size());
        // Reading starts at the file position, which stands at the end after the write.
        std::rewind(stream);
        std::vector<char> buf(8192);
        const int read{subprocess::detail::ReadStreamToEnd(stream, buf)};
        std::fclose(stream);
        EXPECT_EQ(static_cast<size_t>(read), size);
        // Building the string from the full vector also checks that it was cut to the data, down
        // to nothing for size 0.
        EXPECT_EQ(std::string(buf.data(), buf.size()), data);
    }
}

} // namespace
