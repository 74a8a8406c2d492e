#include <gtest/gtest.h>

#include <test/fixtures/child_scripts.h>
#include <test/fixtures/log_capture.h>
#include <util/process/run_command.h>
#include <util/process/subprocess.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

//! The message of the runtime_error that running `args` throws.
std::string FailureOf(const std::vector<std::string>& args, const std::string& input = {},
                      const CommandLimits& limits = {})
{
    try {
        RunCommandParseJSON(args, input, limits);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(RunCommandParseJSONTest, EmptyArgumentListIsNull)
{
    const UniValue reply{RunCommandParseJSON({})};
    EXPECT_TRUE(reply.is_null());
}

TEST(RunCommandParseJSONTest, FirstLineOfOutputIsTheReply)
{
    const ChildScriptDir dir;
    struct Case
    {
        std::string output; //!< what the script prints, as a printf format
        std::string json;   //!< the reply, written back compactly
    };
    const std::vector<Case> cases{
        {R"({"a":1}\n)", R"({"a":1})"},
        // No line end at all.
        {R"([1,"x"])", R"([1,"x"])"},
        // The second line is never looked at, JSON or not.
        {R"("first"\n"second"\n)", R"("first")"},
        {R"(true\n{ not json)", "true"},
        {R"(null\n)", "null"},
        {R"(  {"k" : [ ] }  \n)", R"({"k":[]})"},
    };
    for (const Case& c : cases) {
        const std::string script{dir.Write("print", "printf '" + c.output + "'")};
        EXPECT_EQ(RunCommandParseJSON({script}).to_json(), c.json) << c.output;
    }
}

TEST(RunCommandParseJSONTest, OutputThatIsNotJsonFails)
{
    const ChildScriptDir dir;
    struct Case
    {
        std::string output;
        std::string message;
    };
    const std::vector<Case> cases{
        {"", "Unable to parse JSON: "},
        {"garbage\\n", "Unable to parse JSON: garbage"},
        // An object spread over lines shows its first line only.
        {"{\\n\\\"a\\\": 1\\n}\\n", "Unable to parse JSON: {"},
        {"\\n[1]\\n", "Unable to parse JSON: "},
        {"[1] [2]\\n", "Unable to parse JSON: [1] [2]"},
    };
    for (const Case& c : cases) {
        const std::string script{dir.Write("print", "printf \"" + c.output + "\"; echo 'ignored' >&2")};
        EXPECT_EQ(FailureOf({script}), c.message) << c.output;
    }
}

TEST(RunCommandParseJSONTest, NonZeroExitCodeFailsWithFirstLineOfStandardError)
{
    const ChildScriptDir dir;
    // Valid JSON on standard output does not save a failed program.
    const std::string failing{
        dir.Write("failing", "echo '{\"ok\":true}'; printf 'first\\nsecond\\n' >&2; exit 1")};
    EXPECT_EQ(FailureOf({failing, "one"}),
              "RunCommandParseJSON error: process(" + failing + " one) returned 1: first\n");

    const std::string silent{dir.Write("silent", "exit 3")};
    EXPECT_EQ(FailureOf({silent}), "RunCommandParseJSON error: process(" + silent + ") returned 3: \n");

    // Arguments are shown joined with single spaces, unquoted.
    EXPECT_EQ(FailureOf({silent, "a b", "", "c"}),
              "RunCommandParseJSON error: process(" + silent + " a b  c) returned 3: \n");

    // Standard error without a line end is the whole first line.
    const std::string partial{dir.Write("partial", "printf 'no line end' >&2; exit 255")};
    EXPECT_EQ(FailureOf({partial}),
              "RunCommandParseJSON error: process(" + partial + ") returned 255: no line end\n");
}

TEST(RunCommandParseJSONTest, ProgramEndedBySignalFails)
{
    const ChildScriptDir dir;
    const std::string killed{dir.Write("killed", "echo '[]'; kill -9 $$")};
    EXPECT_EQ(FailureOf({killed}), "RunCommandParseJSON error: process(" + killed + ") returned " +
                                       std::to_string(128 + SIGKILL) + ": \n");
}

TEST(RunCommandParseJSONTest, ArgumentsReachTheProgramUnchanged)
{
    const ChildScriptDir dir;
    const std::string script{dir.Write("args", dir.RecordArgs("args.out") + "; echo 1")};
    const std::vector<std::string> args{script,       "plain",         "with space", "",      "tab\there",
                                        "\"quoted\"", "back\\slash\\", "line\nfeed", "$HOME", "*",
                                        ";",          "`true`"};
    EXPECT_EQ(RunCommandParseJSON(args).to_json(), "1");
    EXPECT_EQ(dir.RecordedArgs("args.out"), std::vector<std::string>(args.begin() + 1, args.end()));
}

TEST(RunCommandParseJSONTest, InputReachesTheProgramByteForByte)
{
    const ChildScriptDir dir;
    const std::string script{
        dir.Write("stdin", "cat > '" + dir.File("stdin.out").string() + "'; echo '\"read\"'")};
    std::string binary{"line\nnext\r\n"};
    binary.push_back('\0');
    binary += "\xff after nul";
    for (const std::string& input : {std::string{"signtx cHNidP8="}, binary, std::string{}}) {
        EXPECT_EQ(RunCommandParseJSON({script}, input).get_str(), "read");
        EXPECT_EQ(ReadFileText(dir.File("stdin.out")), input);
    }
}

TEST(RunCommandParseJSONTest, LargeInputAndOutputDoNotStall)
{
    const ChildScriptDir dir;
    // The program fills standard error far beyond a pipe's capacity before it
    // reads its input, then answers with a long first line.
    const std::string script{dir.Write("large", "head -c 300000 /dev/zero >&2; wc -c | tr -d ' \\n'; printf "
                                                "' '; head -c 200000 /dev/zero | tr '\\0' 'x'")};
    // The answer is the byte count, then a space and garbage that makes the
    // line invalid JSON; the message shows the whole first line.
    const std::string input(1 << 20, 'i');
    const std::string message{FailureOf({script}, input)};
    EXPECT_EQ(message, "Unable to parse JSON: 1048576 " + std::string(200000, 'x'));
}

TEST(RunCommandParseJSONTest, ProgramThatIgnoresItsInputIsNoFailure)
{
    const ChildScriptDir dir;
    const std::string script{dir.Write("ignore", "exec 0<&-; echo '{\"done\":1}'")};
    const std::string input(1 << 20, 'i');
    EXPECT_EQ(RunCommandParseJSON({script}, input).to_json(), R"({"done":1})");
}

TEST(RunCommandParseJSONTest, ProgramThatCannotStart)
{
    const ChildScriptDir dir;
    const std::string missing{dir.File("does-not-exist").string()};
    try {
        RunCommandParseJSON({missing, "enumerate"});
        ADD_FAILURE() << "no exception";
    } catch (const subprocess::CalledProcessError& e) {
        EXPECT_EQ(e.retcode, ENOENT);
        EXPECT_EQ(std::string{e.what()}.rfind("CreateProcess failed: ", 0), 0U) << e.what();
    }

    // A file that is there but may not be executed.
    const std::string not_executable{dir.Write("plain", "echo 1")};
    std::filesystem::permissions(not_executable,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    try {
        RunCommandParseJSON({not_executable});
        ADD_FAILURE() << "no exception";
    } catch (const subprocess::CalledProcessError& e) {
        EXPECT_EQ(e.retcode, EACCES);
    }
}

using namespace std::chrono_literals;

//! Short bounds, so that the runs these tests stop end quickly.
CommandLimits ShortLimits(const CommandInterrupt* interrupt = nullptr)
{
    return CommandLimits{
        .timeout = 300ms, .max_output_bytes = 1 << 20, .term_grace = 200ms, .interrupt = interrupt};
}

TEST(RunCommandParseJSONTest, StoppedProgramsAreEndedAndReaped)
{
    const ChildScriptDir dir;
    const std::string pid_file{dir.File("pid").string()};
    struct Case
    {
        std::string name;
        std::string body;
        std::string what; //!< the message after the shown command
    };
    const std::vector<Case> cases{
        // Silent and never ending: SIGTERM ends it.
        {"hang", "echo $$ > '" + pid_file + "'; exec sleep 1000", "did not finish within 300 milliseconds"},
        // It ignores SIGTERM, so SIGKILL follows the grace period.
        {"stubborn", "trap '' TERM; echo $$ > '" + pid_file + "'; exec sleep 1000",
         "did not finish within 300 milliseconds"},
        // The answer is there and the outputs are closed, but the program
        // never ends: the wait for its exit is bounded too.
        {"lingering", "echo '[]'; exec >&- 2>&-; echo $$ > '" + pid_file + "'; exec sleep 1000",
         "did not finish within 300 milliseconds"},
        {"flood", "echo $$ > '" + pid_file + "'; exec head -c 50000000 /dev/zero",
         "wrote more than 1048576 bytes to standard output"},
        {"errflood", "echo $$ > '" + pid_file + "'; exec head -c 50000000 /dev/zero >&2",
         "wrote more than 1048576 bytes to standard error"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(pid_file);
        const std::string script{dir.Write(c.name, c.body)};
        const std::vector<int> fds_before{OpenDescriptors()};
        EXPECT_EQ(FailureOf({script, "enumerate"}, {}, ShortLimits()),
                  "RunCommandParseJSON error: process(" + script + " enumerate) " + c.what)
            << c.name;
        EXPECT_TRUE(ProcessIsGone(RecordedPid(pid_file))) << c.name;
        EXPECT_EQ(OpenDescriptors(), fds_before) << c.name;
    }
}

TEST(RunCommandParseJSONTest, DeadlineCountsWholeSecondsInTheMessage)
{
    const ChildScriptDir dir;
    const std::string script{dir.Write("hang", "exec sleep 1000")};
    CommandLimits limits{ShortLimits()};
    limits.timeout = 1s;
    EXPECT_EQ(FailureOf({script}, {}, limits),
              "RunCommandParseJSON error: process(" + script + ") did not finish within 1 seconds");
}

TEST(RunCommandParseJSONTest, OutputUpToTheCapIsKept)
{
    const ChildScriptDir dir;
    // Exactly the cap on both streams, in one line of JSON text.
    const std::string script{dir.Write(
        "full",
        "printf '\"'; head -c 1048574 /dev/zero | tr '\\0' 'a'; printf '\"'; head -c 1048576 /dev/zero >&2")};
    EXPECT_EQ(RunCommandParseJSON({script}, {}, ShortLimits()).get_str(), std::string(1048574, 'a'));
}

TEST(RunCommandParseJSONTest, InterruptStopsARunningProgram)
{
    const ChildScriptDir dir;
    const std::string pid_file{dir.File("pid").string()};
    const std::string script{dir.Write("hang", "echo $$ > '" + pid_file + "'; exec sleep 1000")};
    CommandInterrupt interrupt;
    CommandLimits limits{ShortLimits(&interrupt)};
    limits.timeout = 10min;
    std::thread stopper{[&] {
        // Shutdown comes while the program runs: once it has written its id.
        while (RecordedPid(pid_file) < 0)
            std::this_thread::sleep_for(10ms);
        interrupt.Interrupt();
    }};
    EXPECT_EQ(FailureOf({script, "signtx"}, "signtx cHNidP8=", limits),
              "RunCommandParseJSON error: process(" + script + " signtx) stopped: the node is shutting down");
    stopper.join();
    EXPECT_TRUE(ProcessIsGone(RecordedPid(pid_file)));

    // Once set, the switch refuses every later run before its start.
    const std::string recorder{dir.Write("record", dir.RecordArgs("args.out") + "; echo 1")};
    EXPECT_EQ(FailureOf({recorder}, {}, limits),
              "RunCommandParseJSON error: process(" + recorder + ") stopped: the node is shutting down");
    EXPECT_FALSE(std::filesystem::exists(dir.File("args.out")));
}

TEST(RunCommandParseJSONTest, ControlCharactersLeaveTheErrorLine)
{
    const ChildScriptDir dir;
    const std::string script{dir.Write("noisy", "printf 'bad\\033[31m\\rred\\tx\\177y\\n' >&2; exit 1")};
    EXPECT_EQ(FailureOf({script}),
              "RunCommandParseJSON error: process(" + script + ") returned 1: bad[31mredxy\n");
    EXPECT_EQ(WithoutControlCharacters("a\nb\x1b"
                                       "c\x7f\xc3\xa9"),
              "abc\xc3\xa9");
}

} // namespace
