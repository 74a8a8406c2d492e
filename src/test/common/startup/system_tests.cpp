/*
 * Checks the system helpers against fixed tables, live sysconf values and captured log output. The
 * percent-coding tests run literal cases first, then a round trip over the full byte range. The
 * runCommand tests start real shell commands and compare the log with the exact warning text, so a
 * change to that wording has to be made here too. Each test builds its own fixtures, so the order
 * of tests does not matter.
 */
#include <common/startup/system.h>

#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

TEST(SystemTest, PercentEncode)
{
    struct Case {
        std::string in, out;
    };
    // The euro sign is encoded byte by byte, and the explicit length 4 keeps the trailing NUL,
    // which a plain C string conversion would drop.
    const Case cases[] = {
        {"a b/c~", "a%20b%2Fc~"},
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"w+1%", "w%2B1%25"},
        {std::string{"\xe2\x82\xac\x00", 4}, "%E2%82%AC%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

TEST(SystemTest, PercentDecode)
{
    struct Case {
        std::string in, out;
    };
    // Malformed escapes pass through unchanged. In "%%41" the first percent has no two hex digits
    // after it and stays literal, then %41 becomes A. A plus sign is not turned into a space.
    const Case cases[] = {
        {"%41%62c", "Abc"},
        {"%4", "%4"},
        {"%G1", "%G1"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"a+b", "a+b"},
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"x%00y", std::string{"x\0y", 3}},
        {"%2f%2F", "//"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
    // Decoding undoes encoding.
    const std::string all_bytes{[] {
        std::string s;
        // The counter is an int because an 8-bit one could never reach 256 and the loop would not
        // end.
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
        return s;
    }()};
    EXPECT_EQ(PercentDecode(PercentEncode(all_bytes)), all_bytes);
}

TEST(SystemTest, BigEndian16)
{
    unsigned char bytes[2]{};
    WriteBigEndian16(bytes, 0x1234);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
}

TEST(SystemTest, ProcessorsMemoryAndUptime)
{
    EXPECT_GE(UsableCoreCount(), 1);
    // Configured processors are an upper bound, since fewer may be usable by this process.
    EXPECT_LE(UsableCoreCount(), static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
    const auto memory{QueryTotalPhysicalMemory()};
    ASSERT_TRUE(memory);
    EXPECT_EQ(*memory, static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(QueryTotalPhysicalMemory(), memory);

    const auto first{ProcessUptime()};
    EXPECT_GT(first.count(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
    // sleep_for blocks for at least the requested time, so 2 ms is a lower bound that a slow
    // machine cannot break.
    EXPECT_GE(ProcessUptime() - first, std::chrono::milliseconds{2});

    SetupUtf8Console();
    EXPECT_TRUE(StartWindowsSockets());
}

TEST(SystemTest, RunCommand)
{
    TempLogDir dir;
    const auto marker{dir.Path() / "ran"};
    LogCapture log;
    runCommand("");
    // The marker file proves that the command really ran, as success logs nothing.
    runCommand("touch '" + marker.string() + "'");
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(log.Lines().empty());

    runCommand("exit 3");
    runCommand("kill -TERM $$");
    // A shell ended by a signal is reported as 128 plus the signal number, so SIGTERM (15) gives
    // 143.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "[warning] runCommand error: system(exit 3) returned 3\n",
                               "[warning] runCommand error: system(<13 characters>) returned 143\n"}));
}

// A notification command may carry a secret on its line (a password given
// to a script): a failure names the command by its length and keeps its
// exit status.
TEST(SystemTest, RunCommandNamesAPastedKeyByItsLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        // The shell exits with 4 and treats the text after # as a comment, so the pasted key
        // reaches the command line without being run.
        const std::string command{"exit 4 # " + pasted.text};
        LogCapture log;
        runCommand(command);
        std::string logged;
        // Joining the lines lets one comparison cover the whole output, including any extra line.
        for (const std::string& line : log.Lines())
            logged += line;
        EXPECT_EQ(test::UnexpectedOutcomes({{logged, "[warning] runCommand error: system(" +
                                                         test::NamedByLength(command) + ") returned 4\n"}},
                                           pasted.key),
                  "")
            << pasted.name;
    }
}

} // namespace
