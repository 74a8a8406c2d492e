/*
 * Tests that drive a Logger from entry to output: entries built by hand go through line
 * formatting, the early buffer, callbacks, console and debug log file, and the results are
 * compared as exact text. Most tests make a Logger of their own, while the later ones issue real
 * log calls and read what the global logger wrote through a LogCapture. An entry submitted before
 * StartLogging waits in a buffer and becomes text when logging starts, so settings, file path and
 * callbacks are put in place before that call. Fixed timestamps and chosen call sites keep the
 * expected lines literal. Programming errors are checked as deaths of a child process.
 */
#include <util/logging/logging.h>

#include <test/fixtures/file_lock_holder.h>
#include <test/fixtures/log_capture.h>
#include <util/logging/ratelimit.h>
#include <util/threads/threadnames.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using KzLog::Level;
using KzLog::LogFlags;
using KzLog::Logger;

// Call sites with chosen file names, defined at the end of this file under
// #line directives.
std::source_location LocationInNetProcessing();
// The recorded name is exactly "./", so dropping that prefix leaves an empty name and the line
// reads "[:7]". Each definition has to stay on the line right after its #line directive, since the
// directive numbers the very next line: one more line between them would turn 7 into 8 and 4242
// into 4243.
std::source_location LocationDotSlash();
// A lone dot is not the "./" prefix, so it is kept and the line reads "[.:8]".
std::source_location LocationDot();
// This name has no "./" in front and is expected back unchanged, folder included.
std::source_location LocationUtilPath();

namespace {

constexpr int64_t NOON{1714564800}; // 2024-05-01T12:00:00Z
// Entry timestamps count nanoseconds. The product is about 1.7e18, which fits an int64_t.
constexpr int64_t NOON_NS{NOON * 1000000000};

// Builds an entry as a log call would, but with a fixed time so that a whole output line can be
// compared. Mock time, thread name and rate limiting are left at the defaults of Entry; tests that
// need them set the fields afterwards.
util::log::Entry TestEntry(std::string message, LogFlags category = KzLog::ALL, Level level = Level::Info,
                           int64_t timestamp = NOON_NS)
{
    util::log::Entry entry;
    entry.category = category;
    entry.level = level;
    entry.timestamp = timestamp;
    // current() is evaluated here, so it records this helper's line and not the caller's. Tests
    // that look at source locations replace call_site.
    entry.call_site = LogCallSite{"TestEntry", std::source_location::current()};
    entry.message = std::move(message);
    return entry;
}

// ---- Flags and levels ----

TEST(LogFlagsTest, CategoryTableMatchesBits)
{
    // The bits are spelled out as numbers so that renumbering a category shows up here. Bit
    // 0x800000 is skipped between ipc and blockstorage, which makes 23 + 7 = 30 entries.
    const std::vector<std::pair<std::string, uint64_t>> expected{
        {"net", 0x1},
        {"tor", 0x2},
        {"mempool", 0x4},
        {"http", 0x8},
        {"bench", 0x10},
        {"zmq", 0x20},
        {"walletdb", 0x40},
        {"rpc", 0x80},
        {"estimatefee", 0x100},
        {"addrman", 0x200},
        {"selectcoins", 0x400},
        {"reindex", 0x800},
        {"cmpctblock", 0x1000},
        {"rand", 0x2000},
        {"prune", 0x4000},
        {"proxy", 0x8000},
        {"mempoolrej", 0x10000},
        {"coindb", 0x20000},
        {"qt", 0x40000},
        {"leveldb", 0x80000},
        {"validation", 0x100000},
        {"i2p", 0x200000},
        {"ipc", 0x400000},
        {"blockstorage", 0x1000000},
        {"txreconciliation", 0x2000000},
        {"scan", 0x4000000},
        {"txpackages", 0x8000000},
        {"kernel", 0x10000000},
        {"privatebroadcast", 0x20000000},
        {"mining", 0x40000000},
    };
    // Equal sizes together with finding each expected name below mean that the tables hold no
    // extra entry.
    ASSERT_EQ(KzLog::LOG_CATEGORIES_BY_NAME.size(), expected.size());
    ASSERT_EQ(KzLog::LOG_CATEGORIES_BY_FLAG.size(), expected.size());
    for (const auto& [name, flag] : expected) {
        const auto it{KzLog::LOG_CATEGORIES_BY_NAME.find(name)};
        ASSERT_NE(it, KzLog::LOG_CATEGORIES_BY_NAME.end()) << name;
        EXPECT_EQ(uint64_t{it->second}, flag) << name;
        EXPECT_EQ(KzLog::LOG_CATEGORIES_BY_FLAG.at(flag), name);
        EXPECT_EQ(KzLog::LogCategoryName(it->second), name);
    }
    // The name table iterates in alphabetical order, which the category list and the categories
    // text tested further down also show.
    EXPECT_EQ(KzLog::LOG_CATEGORIES_BY_NAME.begin()->first, "addrman");
    EXPECT_EQ(KzLog::LOG_CATEGORIES_BY_NAME.rbegin()->first, "zmq");
    EXPECT_EQ(KzLog::LOG_CATEGORIES_BY_FLAG.count(0x800000), 0u);
    // Some of these texts are still accepted by Logger::GetLogCategory, which handles them apart
    // from the table.
    for (const char* absent : {"all", "1", "libevent", "none", "0"}) {
        EXPECT_EQ(KzLog::LOG_CATEGORIES_BY_NAME.count(absent), 0u) << absent;
    }
    EXPECT_EQ(uint64_t{KzLog::NONE}, 0u);
    EXPECT_EQ(uint64_t{KzLog::ALL}, ~uint64_t{0});
    // ALL has a name although it is not in the name table, so LogCategoryName has to treat it
    // separately.
    EXPECT_EQ(KzLog::LogCategoryName(KzLog::ALL), "all");
}

TEST(LogFlagsTest, LevelNamesRoundTrip)
{
    const std::vector<std::pair<std::string, Level>> levels{
        {"trace", Level::Trace},     {"debug", Level::Debug}, {"info", Level::Info},
        {"warning", Level::Warning}, {"error", Level::Error},
    };
    // The levels must count up from 0 in this order, from the least to the most severe: trace is 0
    // and error is 4.
    for (int value{0}; const auto& [name, level] : levels) {
        EXPECT_EQ(static_cast<int>(level), value++);
        EXPECT_EQ(KzLog::ParseLogLevel(name), level) << name;
        EXPECT_EQ(KzLog::LogLevelName(level), name);
    }
    // Parsing is an exact match: no case folding, no trimming, no abbreviations and no numbers.
    for (const char* bad : {"Debug", "DEBUG", "debug ", " debug", "", "warn", "none", "2"}) {
        EXPECT_FALSE(KzLog::ParseLogLevel(bad).has_value()) << '"' << bad << '"';
    }
}

TEST(LogFlagsDeathTest, InvalidValuesStopTheProgram)
{
    // The threadsafe style runs the test binary again for each death check instead of only
    // forking, so threads that already exist in this process do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // NET | TOR is 0x3. A name exists for one bit or for ALL, not for a combination, so the lookup
    // finds nothing and the assertion stops the program.
    EXPECT_DEATH(KzLog::LogCategoryName(static_cast<LogFlags>(KzLog::NET | KzLog::TOR)),
                 "it != LOG_CATEGORIES_BY_FLAG.end\\(\\)");
    EXPECT_DEATH(KzLog::LogCategoryName(KzLog::NONE), "it != LOG_CATEGORIES_BY_FLAG.end\\(\\)");
    EXPECT_DEATH(KzLog::LogCategoryName(static_cast<LogFlags>(0x800000)), "LOG_CATEGORIES_BY_FLAG");
    // An empty pattern matches any error output, so these two check only that the process dies for
    // a value just outside 0 to 4.
    EXPECT_DEATH(KzLog::LogLevelName(static_cast<Level>(5)), "");
    EXPECT_DEATH(KzLog::LogLevelName(static_cast<Level>(-1)), "");
}

// ---- Line format ----

struct LineSettings
{
    // A case names just the settings it changes with designated initializers; {} means a line with
    // a time in whole seconds and no other prefix switched on.
    bool timestamps{true};
    bool micros{false};
    bool thread_names{false};
    bool source_locations{false};
    bool always_category_level{false};
};

// Sets all five switches, so a case does not depend on what a new Logger starts with.
void Apply(Logger& logger, const LineSettings& s)
{
    logger.m_timestamps = s.timestamps;
    logger.m_time_micros = s.micros;
    logger.m_thread_names = s.thread_names;
    logger.m_source_locations = s.source_locations;
    logger.m_always_category_level = s.always_category_level;
}

struct LineCase
{
    const char* name;
    LineSettings settings;
    std::string message;
    int64_t timestamp;
    int64_t mocktime;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure output, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FormatLineTest : public testing::TestWithParam<LineCase>
{
};

TEST_P(FormatLineTest, BuildsTheExactLine)
{
    const LineCase& c{GetParam()};
    // FormatLine is called directly, so no StartLogging and no output is needed.
    Logger logger;
    Apply(logger, c.settings);
    util::log::Entry entry{TestEntry(c.message, KzLog::ALL, Level::Info, c.timestamp)};
    entry.mocktime = c.mocktime;
    EXPECT_EQ(logger.FormatLine(entry), c.expected);
}

// Times are cut, not rounded: 42999 ns past noon is 42 microseconds and prints as .000042. Before
// the epoch the sign stays in the fraction, so -42000 ns gives second 0 and "-00042", padded to
// six characters. Mock time shows only when positive and only beside a timestamp. One newline at
// the end of a message counts as the line's own end; any other newline is followed by two spaces,
// so "a\n\n" becomes "a\n  \n".
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatLineTest,
    testing::Values(
        LineCase{"Defaults", {}, "Loaded 12 blocks", NOON_NS, 0, "2024-05-01T12:00:00Z Loaded 12 blocks\n"},
        LineCase{"SecondsTruncate", {}, "x", NOON_NS + 999999999, 0, "2024-05-01T12:00:00Z x\n"},
        LineCase{"Micros", {.micros = true}, "x", NOON_NS + 42000, 0, "2024-05-01T12:00:00.000042Z x\n"},
        LineCase{"MicrosWholeSecond", {.micros = true}, "x", NOON_NS, 0, "2024-05-01T12:00:00.000000Z x\n"},
        LineCase{
            "MicrosTruncate", {.micros = true}, "x", NOON_NS + 42999, 0, "2024-05-01T12:00:00.000042Z x\n"},
        LineCase{"MicrosBeforeEpoch", {.micros = true}, "x", -42000, 0, "1970-01-01T00:00:00.-00042Z x\n"},
        LineCase{"MockTime",
                 {},
                 "x",
                 NOON_NS,
                 1234567890,
                 "2024-05-01T12:00:00Z (mocktime: 2009-02-13T23:31:30Z) x\n"},
        LineCase{"MockTimeWithMicros",
                 {.micros = true},
                 "x",
                 NOON_NS + 5000,
                 1234567890,
                 "2024-05-01T12:00:00.000005Z (mocktime: 2009-02-13T23:31:30Z) x\n"},
        LineCase{"MockTimeZero", {}, "x", NOON_NS, 0, "2024-05-01T12:00:00Z x\n"},
        LineCase{"MockTimeNegative", {}, "x", NOON_NS, -5, "2024-05-01T12:00:00Z x\n"},
        LineCase{"NoTimestampsHidesMockTime", {.timestamps = false}, "x", NOON_NS, 1234567890, "x\n"},
        LineCase{"EmptyMessage", {}, "", NOON_NS, 0, "2024-05-01T12:00:00Z \n"},
        LineCase{"EmptyMessageNoPrefix", {.timestamps = false}, "", NOON_NS, 0, "\n"},
        LineCase{"EndsWithNewline", {.timestamps = false}, "a\n", NOON_NS, 0, "a\n"},
        LineCase{"EndsWithTwoNewlines", {.timestamps = false}, "a\n\n", NOON_NS, 0, "a\n  \n"},
        LineCase{"InnerNewlineIndented", {}, "a\nb", NOON_NS, 0, "2024-05-01T12:00:00Z a\n  b\n"},
        LineCase{"CarriageReturnNewline", {.timestamps = false}, "a\r\n", NOON_NS, 0, "a\\x0d\n"},
        LineCase{"ThreadNameUnknown",
                 {.timestamps = false, .thread_names = true},
                 "x",
                 NOON_NS,
                 0,
                 "[unknown] x\n"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string{info.param.name}; });

// The parameterized cases run under the suite name Lines/FormatLineTest, so the plain tests of
// this name form a suite of their own.
TEST(FormatLineTest, ThreadNameIsNotEscaped)
{
    Logger logger;
    Apply(logger, {.timestamps = false, .thread_names = true});
    util::log::Entry entry{TestEntry("m\t")};
    // The same tab is put in both places: the thread name is copied as it is, while the message's
    // tab becomes \x09.
    entry.thread_name = "msg\thand";
    EXPECT_EQ(logger.FormatLine(entry), "[msg\thand] m\\x09\n");
}

TEST(FormatLineTest, EveryPrefixInOrder)
{
    // With everything switched on, the order is time, mock time, thread, source location,
    // function, then category and level.
    Logger logger;
    Apply(logger,
          {.micros = true, .thread_names = true, .source_locations = true, .always_category_level = true});
    util::log::Entry entry{
        TestEntry("Requesting block 00ab from peer=7", KzLog::NET, Level::Debug, NOON_NS + 42000)};
    entry.mocktime = 1234567890;
    entry.thread_name = "msghand";
    // The recorded name is "./net_processing.cpp"; the line shows it without the leading "./".
    entry.call_site = LogCallSite{"SendMessages", LocationInNetProcessing()};
    EXPECT_EQ(logger.FormatLine(entry),
              "2024-05-01T12:00:00.000042Z (mocktime: 2009-02-13T23:31:30Z) [msghand] "
              "[net_processing.cpp:4242] [SendMessages] [net:debug] Requesting block 00ab from peer=7\n");
}

TEST(FormatLineTest, SourceLocationFileNames)
{
    Logger logger;
    Apply(logger, {.timestamps = false, .source_locations = true});
    const std::vector<std::pair<std::source_location, std::string>> cases{
        {LocationDotSlash(), "[:7] [f] x\n"},
        {LocationDot(), "[.:8] [f] x\n"},
        {LocationUtilPath(), "[util/thread.cpp:9] [f] x\n"},
        {std::source_location{}, "[:0] [f] x\n"},
    };
    for (const auto& [location, expected] : cases) {
        util::log::Entry entry{TestEntry("x")};
        entry.call_site = LogCallSite{"f", location};
        EXPECT_EQ(logger.FormatLine(entry), expected);
    }
}

struct PrefixCase
{
    bool always;
    LogFlags category;
    Level level;
    std::string expected;
};

TEST(FormatLineTest, CategoryLevelPrefixTable)
{
    // Without the switch, ALL and NONE count as no category: Info then gets no prefix and other
    // levels show the level alone. A real category shows alone at Debug, the usual level for
    // categories, and with its level otherwise. With the switch on, both parts are printed, and
    // NONE appears as "all".
    const std::vector<PrefixCase> cases{
        {false, KzLog::ALL, Level::Info, ""},
        {false, KzLog::NONE, Level::Info, ""},
        {false, KzLog::ALL, Level::Warning, "[warning] "},
        {false, KzLog::ALL, Level::Error, "[error] "},
        {false, KzLog::ALL, Level::Debug, "[debug] "},
        {false, KzLog::ALL, Level::Trace, "[trace] "},
        {false, KzLog::NONE, Level::Warning, "[warning] "},
        {false, KzLog::NET, Level::Debug, "[net] "},
        {false, KzLog::NET, Level::Info, "[net:info] "},
        {false, KzLog::NET, Level::Trace, "[net:trace] "},
        {false, KzLog::NET, Level::Warning, "[net:warning] "},
        {false, KzLog::MINING, Level::Error, "[mining:error] "},
        {true, KzLog::ALL, Level::Info, "[all:info] "},
        {true, KzLog::NONE, Level::Warning, "[all:warning] "},
        {true, KzLog::ALL, Level::Debug, "[all:debug] "},
        {true, KzLog::NET, Level::Debug, "[net:debug] "},
        {true, KzLog::NET, Level::Info, "[net:info] "},
        {true, KzLog::TOR, Level::Trace, "[tor:trace] "},
    };
    Logger logger;
    for (const auto& c : cases) {
        logger.m_always_category_level = c.always;
        // Category and level are streamed as numbers, so a failing row can be found in the table.
        EXPECT_EQ(logger.CategoryLevelPrefix(c.category, c.level), c.expected)
            << c.always << ' ' << uint64_t{c.category} << ' ' << static_cast<int>(c.level);
    }
}

TEST(FormatLineTest, EscapesControlBytesOnly)
{
    // Bytes below 0x20 and 0x7f become \x and two hex digits. The newline is the exception: it
    // passes through here, and FormatLine takes care of it by indenting. Bytes from 0x80 up also
    // pass, so UTF-8 text survives. The explicit length 5 is needed to get the zero byte into the
    // string.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain text", "plain text"},
        {"tab\there", "tab\\x09here"},
        {"cr\r", "cr\\x0d"},
        {"esc\x1b[0m", "esc\\x1b[0m"},
        {"del\x7f", "del\\x7f"},
        {std::string{"nul\0!", 5}, "nul\\x00!"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"line\nnext", "line\nnext"},
        {" ~", " ~"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(KzLog::EscapeLogText(in), out);
    }
}

// ---- Write path and the early buffer ----

void AttachCollector(Logger& logger, std::vector<std::string>& lines)
{
    // The callback keeps a reference to the vector, so the vector has to be alive for each entry
    // that is written. What it receives is the finished line, with its newline.
    logger.PushBackCallback([&lines](const std::string& line) { lines.push_back(line); });
}

/** No timestamps, and file output to debug.log in the directory. */
void WriteToFileIn(Logger& logger, const TempLogDir& dir)
{
    logger.m_timestamps = false;
    logger.m_to_file = true;
    logger.m_file_path = dir.Path() / "debug.log";
}

TEST(LoggerWritePathTest, BuffersUntilStartThenReplaysInOrder)
{
    TempLogDir dir;
    Logger logger;
    WriteToFileIn(logger, dir);
    std::vector<std::string> lines;
    AttachCollector(logger, lines);

    // Both entries arrive before StartLogging, so neither the callback nor the disk sees them yet;
    // the file is not even created.
    logger.Submit(TestEntry("first"));
    logger.Submit(TestEntry("second", KzLog::ALL, Level::Warning));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(std::filesystem::exists(logger.m_file_path));
    EXPECT_EQ(logger.BufferedEntries(), 2u);

    ASSERT_TRUE(logger.StartLogging());
    // Starting empties the buffer and gives back its accounted memory, so both counters return to
    // zero.
    EXPECT_EQ(logger.BufferedEntries(), 0u);
    EXPECT_EQ(logger.BufferUsage(), 0u);
    logger.Submit(TestEntry("third"));

    // The callback sees just the log lines. The five newlines that set off a new run go to the
    // file alone.
    EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "[warning] second\n", "third\n"}));
    // The file is read while the logger still has it open, so written lines must already have left
    // the process's own buffers.
    EXPECT_EQ(ReadFileText(logger.m_file_path), "\n\n\n\n\nfirst\n[warning] second\nthird\n");
}

TEST(LoggerWritePathTest, ReplayUsesSettingsAtStart)
{
    Logger logger;
    std::vector<std::string> lines;
    AttachCollector(logger, lines);
    // The entry is submitted while timestamps are on and is kept unformatted. The settings changed
    // below therefore apply to it: no time, but [all:info].
    logger.Submit(TestEntry("early"));
    logger.m_timestamps = false;
    logger.m_always_category_level = true;
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_EQ(lines, std::vector<std::string>{"[all:info] early\n"});
}

TEST(LoggerWritePathTest, ConsoleOnlyStartOpensNoFile)
{
    Logger logger;
    logger.m_timestamps = false;
    logger.m_to_console = true;
    logger.Submit(TestEntry("to console"));
    // Capturing begins after the first entry was submitted, yet that entry is in the captured
    // text. This shows that it was printed by StartLogging and not by Submit.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(logger.StartLogging());
    logger.Submit(TestEntry("live", KzLog::ALL, Level::Error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to console\n[error] live\n");
}

// Messages whose characters live on the heap with a capacity equal to their
// length, so each buffered entry costs a known amount.
std::string HeapMessage(size_t index)
{
    std::string message{"message number "};
    message += std::to_string(index);
    // Forty characters are more than a std::string stores inside itself, so the text is on the
    // heap, and each index gives the same length and therefore the same cost.
    message.resize(40, '.');
    message.shrink_to_fit();
    return message;
}

// Expected cost of a heap text: capacity plus 31, rounded down to a multiple of 16. For the 40
// characters of HeapMessage that is 71, rounded to 64. It does not hold for short texts stored
// inside the string, which cost nothing extra.
uint64_t ModelCost(const std::string& text) { return (text.capacity() + 31) & ~uint64_t{15}; }

TEST(LoggerWritePathTest, EarlyBufferDropsOldestFirst)
{
    Logger logger;
    logger.m_timestamps = false;
    // Each entry costs 160 for itself and 64 for its text, 224 in all. Since all entries cost the
    // same, the number that fits is a plain division and the number dropped can be predicted
    // exactly.
    const uint64_t cost{Logger::BUFFER_ENTRY_OVERHEAD + ModelCost(HeapMessage(0))};
    ASSERT_EQ(cost, 160u + 64u);
    const uint64_t fits{Logger::DEFAULT_BUFFER_LIMIT / cost};
    const size_t total{static_cast<size_t>(fits) + 150};

    for (size_t i{0}; i < total; ++i) {
        logger.Submit(TestEntry(HeapMessage(i)));
        // The last entry that fits must not push anything out yet; the 150 that follow each push
        // out one.
        if (i + 1 == fits) {
            EXPECT_EQ(logger.LinesDiscarded(), 0u);
        }
    }
    EXPECT_EQ(logger.LinesDiscarded(), 150u);
    EXPECT_EQ(logger.BufferedEntries(), fits);
    EXPECT_EQ(logger.BufferUsage(), fits * cost);

    // The callback is attached after the entries were submitted and still receives them, since
    // callbacks are called at replay.
    std::vector<std::string> lines;
    AttachCollector(logger, lines);
    ASSERT_TRUE(logger.StartLogging());
    // The replay has one line more than the surviving entries: the notice about the overflow,
    // which comes first.
    ASSERT_EQ(lines.size(), fits + 1);
    EXPECT_EQ(lines[0], "Early logging buffer overflowed, 150 log lines discarded.\n");
    // Entries 0 to 149 were dropped, so number 150 is the oldest one left.
    EXPECT_EQ(lines[1], HeapMessage(150) + "\n");
    EXPECT_EQ(lines.back(), HeapMessage(total - 1) + "\n");
    // The counter is reported, not reset.
    EXPECT_EQ(logger.LinesDiscarded(), 150u);
}

TEST(LoggerWritePathTest, OversizedEntryEmptiesTheBuffer)
{
    Logger logger;
    logger.Submit(TestEntry(HeapMessage(1)));
    logger.Submit(TestEntry(HeapMessage(2)));
    // The text alone is larger than the whole limit. Dropping the two older entries does not make
    // enough room, so the new entry goes too, and the count is 3.
    logger.Submit(TestEntry(std::string(Logger::DEFAULT_BUFFER_LIMIT + 1, 'x')));
    EXPECT_EQ(logger.BufferedEntries(), 0u);
    EXPECT_EQ(logger.BufferUsage(), 0u);
    EXPECT_EQ(logger.LinesDiscarded(), 3u);
}

TEST(LoggerWritePathTest, OverflowLineNamesStartLogging)
{
    Logger logger;
    logger.m_timestamps = false;
    logger.m_source_locations = true;
    // This one entry is dropped at once, so the notice about it is the only line the start writes.
    logger.Submit(TestEntry(std::string(Logger::DEFAULT_BUFFER_LIMIT + 1, 'x')));
    std::vector<std::string> lines;
    AttachCollector(logger, lines);
    // The notice is made by StartLogging itself and carries that function as its call site. File
    // and line are left open below, as they change whenever the logger's source does.
    ASSERT_TRUE(logger.StartLogging());
    ASSERT_EQ(lines.size(), 1u);
    // "[<file>:<line>] [StartLogging] " before the message.
    const std::string tail{"] [StartLogging] Early logging buffer overflowed, 1 log lines discarded.\n"};
    EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
}

TEST(LoggerWritePathTest, ShortTextsCostOnlyTheEntry)
{
    Logger logger;
    // Both texts are short enough to be stored inside their std::string, so they own no heap
    // memory and add nothing to the entry's fixed cost.
    util::log::Entry entry{TestEntry("short")};
    entry.thread_name = "init";
    logger.Submit(std::move(entry));
    EXPECT_EQ(logger.BufferUsage(), Logger::BUFFER_ENTRY_OVERHEAD);
}

TEST(LoggerWritePathTest, ReopenMovesToTheNewFile)
{
    TempLogDir dir;
    Logger logger;
    WriteToFileIn(logger, dir);
    ASSERT_TRUE(logger.StartLogging());
    logger.Submit(TestEntry("before"));
    // This is what a log rotation does: the open file keeps receiving lines under its new name
    // until the logger reopens its path.
    std::filesystem::rename(logger.m_file_path, dir.Path() / "old.log");
    logger.RequestReopen();
    logger.Submit(TestEntry("after"));
    // A second entry shows that one request leads to one reopening: the notice appears once.
    logger.Submit(TestEntry("again"));
    EXPECT_EQ(ReadFileText(dir.Path() / "old.log"), "\n\n\n\n\nbefore\n");
    // The new file begins with the notice, without the five newlines that a start writes.
    EXPECT_EQ(ReadFileText(logger.m_file_path),
              "Debug log file reopened: " + fs::PathToUtf8(logger.m_file_path) + "\nafter\nagain\n");
}

struct ReopenCase
{
    const char* name;
    bool folder_moved; //!< the log's folder is moved, else the log itself
    bool held;         //!< what takes the old name is held with a lock by another process
};

void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.name; }

// Covers the ways in which a reopen can meet a file at the log's path that is not this log. In
// each case that file has to stay byte for byte as it was, and the entries have to go on into the
// log that was already open.
class ReopenTest : public testing::TestWithParam<ReopenCase>
{
};

TEST_P(ReopenTest, AnotherFileAtTheNameIsNeverWritten)
{
    const ReopenCase& c{GetParam()};
    TempLogDir dir;
    const std::filesystem::path folder{dir.Path() / "logs"};
    std::filesystem::create_directories(folder);
    Logger logger;
    // Timestamps are left switched on here, and the expected texts and offsets below count on
    // them.
    logger.m_to_file = true;
    logger.m_file_path = folder / "debug.log";
    ASSERT_TRUE(logger.StartLogging());
    logger.Submit(TestEntry("before"));

    // Where this log lies afterwards, and another file at its old name.
    std::filesystem::path kept;
    // Either the folder moves and the log keeps its name inside it, or the log is renamed within
    // its folder. Both leave the configured path free for another file.
    if (c.folder_moved) {
        std::filesystem::rename(folder, dir.Path() / "moved");
        std::filesystem::create_directories(folder);
        kept = dir.Path() / "moved" / "debug.log";
    } else {
        std::filesystem::rename(logger.m_file_path, folder / "old.log");
        kept = folder / "old.log";
    }
    // The held file begins just as a log line does, so its content cannot be the reason for the
    // refusal and the lock must be. The file that is not held has no lock, so its content must be
    // the reason.
    const std::string other{c.held ? "2027-01-02T00:00:00Z another node's line\n"
                                   : "notes of another program\n"};
    {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before a lock is taken or the logger looks at the file.
        std::ofstream{logger.m_file_path, std::ios::binary} << other;
    }
    // An optional lets the lock exist in the held cases alone and last until the end of the test,
    // past the reopening and the checks.
    std::optional<test_fixtures::FileLockHolder> holder;
    if (c.held) holder.emplace(logger.m_file_path, test_fixtures::FileLockHolder::By::ChildProcess, LOCK_SH);

    logger.RequestReopen();
    logger.Submit(TestEntry("after"));
    // Neither the notice nor the entry may reach the other file.
    EXPECT_EQ(ReadFileText(logger.m_file_path), other);
    const std::string log{ReadFileText(kept)};
    const std::string start{"\n\n\n\n\n2024-05-01T12:00:00Z before\n"};
    ASSERT_TRUE(log.starts_with(start)) << log;
    // This tail is 28 characters: a newline, 20 for the time, a space, "after" and a newline. The
    // slice below removes it together with the first 21 characters of the notice, its time and a
    // space, because the notice carries the real time, which cannot be predicted.
    ASSERT_TRUE(log.ends_with("\n2024-05-01T12:00:00Z after\n")) << log;
    // Between the two, the line that tells how the reopen went.
    const std::string note{log.substr(start.size() + 21, log.size() - start.size() - 21 - 28)};
    if (c.folder_moved) {
        // The name in the moved folder is still this log.
        EXPECT_EQ(note, "Debug log file reopened: " + fs::PathToUtf8(std::filesystem::canonical(kept)))
            << log;
    } else {
        const std::string why{
            c.held ? "it is a file another running program holds with a lock (a running node's "
                     "log, PID, cookie, settings or configuration file, or a database in use, perhaps)"
                   : "it holds something other than a log of this node"};
        // The notice names both places in canonical form: the path that was refused, with the
        // reason, and the file in which the log goes on.
        EXPECT_EQ(note, "Debug log file not reopened at " +
                            fs::PathToUtf8(std::filesystem::canonical(logger.m_file_path)) + ": " + why +
                            "; nothing is written there, and the log goes on in " +
                            fs::PathToUtf8(std::filesystem::canonical(kept)) + ".")
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReopenTest,
                         testing::Values(ReopenCase{"FolderMovedHeldFileAtOldName", true, true},
                                         ReopenCase{"FolderMovedOtherFileAtOldName", true, false},
                                         ReopenCase{"LogMovedHeldFileAtItsName", false, true},
                                         ReopenCase{"LogMovedOtherFileAtItsName", false, false}),
                         [](const testing::TestParamInfo<ReopenCase>& info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores, and must differ from case to case.
                             return std::string{info.param.name};
                         });

TEST(DebugLogFileTest, NoMessageStartsALineOfItsOwn)
{
    TempLogDir dir;
    Logger logger;
    logger.m_to_file = true;
    logger.m_file_path = dir.Path() / "debug.log";
    ASSERT_TRUE(logger.StartLogging());
    // The message tries both line breaks in front of a text that looks like a log line. The
    // newline leads to an indented line, and the carriage return is written out as \x0d, so that
    // it cannot act as a break in a viewer.
    logger.Submit(TestEntry("Backup to /x/a\n2027-01-02T00:00:00Z FORGED LINE\r2027-01-02T00:00:00Z X\n"));
    const std::string file{ReadFileText(logger.m_file_path)};
    EXPECT_EQ(file, "\n\n\n\n\n2024-05-01T12:00:00Z Backup to /x/a\n  2027-01-02T00:00:00Z FORGED LINE\\x0d"
                    "2027-01-02T00:00:00Z X\n");
    std::istringstream lines{file};
    for (std::string line; std::getline(lines, line);) {
        // The check holds for whatever escaping is used: no physical line may begin with the time
        // that came from inside the message.
        EXPECT_FALSE(line.starts_with("2027-01-02T00:00:00Z")) << line;
    }
}

TEST(LoggerWritePathTest, NoLimiterNoMarker)
{
    Logger logger;
    logger.m_timestamps = false;
    std::vector<std::string> lines;
    AttachCollector(logger, lines);
    ASSERT_TRUE(logger.StartLogging());
    for (int i{0}; i < 3; ++i) {
        util::log::Entry entry{TestEntry(std::string(500, 'a'))};
        // The entry asks for rate limiting, but this logger has been given no limiter. The flag
        // alone must neither drop a line nor put "[*] " in front of it.
        entry.rate_limit = true;
        logger.Submit(std::move(entry));
    }
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_FALSE(line.starts_with("[*] "));
}

TEST(LoggerWritePathTest, ThrowingCallbackReleasesTheLock)
{
    Logger logger;
    // Callbacks run inside Submit, so what one of them throws comes out at the code that submitted
    // the entry.
    logger.PushBackCallback([](const std::string&) { throw std::runtime_error{"sink failed"}; });
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_THROW(logger.Submit(TestEntry("x")), std::runtime_error);
    // The lock was released on the way out: the logger is still usable.
    EXPECT_EQ(logger.BufferUsage(), 0u);
}

TEST(LoggerWritePathTest, LinesOfManyThreadsNeverInterleave)
{
    TempLogDir dir;
    Logger logger;
    WriteToFileIn(logger, dir);
    ASSERT_TRUE(logger.StartLogging());

    constexpr int THREADS{4};
    constexpr int LINES{250};
    std::vector<std::thread> threads;
    for (int t{0}; t < THREADS; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        threads.emplace_back([&logger, t] {
            for (int i{0}; i < LINES; ++i) {
                // Each thread fills its lines with 200 copies of its own letter, thread 0 with 'a'
                // and thread 3 with 'd', so a line mixed from two threads cannot match.
                logger.Submit(TestEntry("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                        std::string(200, static_cast<char>('a' + t))));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // The five newlines from the start are cut off, so that each line read belongs to a thread.
    std::istringstream file{ReadFileText(logger.m_file_path).substr(5)};
    // One counter per thread: lines of different threads may come in any order, but those of one
    // thread have to count 0, 1, 2 and so on.
    std::vector<int> next(THREADS, 0);
    int count{0};
    for (std::string line; std::getline(file, line); ++count) {
        int t{-1}, i{-1};
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
        // The number read from the file is used as an index next, so its range is asserted first.
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        EXPECT_TRUE(line.ends_with(" " + std::string(200, static_cast<char>('a' + t)))) << line;
    }
    // With the per-thread counters this shows that no line was lost or written twice: 4 * 250 =
    // 1000.
    EXPECT_EQ(count, THREADS * LINES);
}

// ---- Debug log file ----

TEST(DebugLogFileTest, RestartAppendsAfterFiveNewlines)
{
    TempLogDir dir;
    for (const char* run : {"run one", "run two"}) {
        // The logger lives for one turn of the loop and is destroyed before the next one opens the
        // same file, as at a restart.
        Logger logger;
        WriteToFileIn(logger, dir);
        logger.Submit(TestEntry(run));
        ASSERT_TRUE(logger.StartLogging());
    }
    // Six newlines in a row stand between the runs: the one that ends "run one" and the five
    // written by the second start.
    EXPECT_EQ(ReadFileText(dir.Path() / "debug.log"), "\n\n\n\n\nrun one\n\n\n\n\n\nrun two\n");
}

TEST(DebugLogFileTest, ResetToBufferingStartsAgain)
{
    TempLogDir dir;
    Logger logger;
    WriteToFileIn(logger, dir);
    std::vector<std::string> lines;
    AttachCollector(logger, lines);
    ASSERT_TRUE(logger.StartLogging());
    logger.Submit(TestEntry("one"));
    logger.EnableCategory(KzLog::NET);

    // Takes the logger back to the state before StartLogging, so entries wait again and a second
    // start is allowed. Without this call, starting twice is an assertion failure.
    logger.ResetToBuffering();
    logger.Submit(TestEntry("buffered"));
    EXPECT_EQ(logger.BufferedEntries(), 1u);
    ASSERT_TRUE(logger.StartLogging());
    // The second start opens the same file and appends, again with five newlines in front.
    EXPECT_EQ(ReadFileText(logger.m_file_path), "\n\n\n\n\none\n\n\n\n\n\nbuffered\n");
    // Callbacks were removed, categories kept.
    EXPECT_EQ(lines, std::vector<std::string>{"one\n"});
    EXPECT_TRUE(logger.IsCategoryEnabled(KzLog::NET));
}

TEST(DebugLogFileTest, FailedOpenKeepsBuffering)
{
    TempLogDir dir;
    Logger logger;
    WriteToFileIn(logger, dir);
    // The folder does not exist and is not created, so opening fails. StartLogging reports this by
    // returning false, keeps the entry and can be called again once the path is corrected.
    logger.m_file_path = dir.Path() / "missing" / "debug.log";
    logger.Submit(TestEntry("kept"));
    EXPECT_FALSE(logger.StartLogging());
    EXPECT_EQ(logger.BufferedEntries(), 1u);

    logger.m_file_path = dir.Path() / "debug.log";
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_EQ(ReadFileText(logger.m_file_path), "\n\n\n\n\nkept\n");
}

TEST(DebugLogFileTest, DisableOutputWritesNowhere)
{
    TempLogDir dir;
    Logger logger;
    logger.m_to_file = true;
    logger.m_to_console = true;
    logger.m_file_path = dir.Path() / "debug.log";
    logger.Submit(TestEntry("gone"));
    testing::internal::CaptureStdout();
    // Drops what was buffered, switches file and console off and ends buffering, so later entries
    // are discarded instead of piling up. It requires that no callback is attached.
    ASSERT_TRUE(logger.DisableOutput());
    logger.Submit(TestEntry("also gone"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(logger.m_to_file);
    EXPECT_FALSE(logger.m_to_console);
    EXPECT_FALSE(std::filesystem::exists(logger.m_file_path));
    EXPECT_EQ(logger.BufferedEntries(), 0u);
}

void WriteFileOfSize(const std::filesystem::path& path, size_t size)
{
    std::string data(size, '\0');
    // Each block of 26 runs through all letters in steps of 7, and the next block is shifted by
    // one: index 0 is 'a', 1 is 'h' and 26 is 'b'. A tail cut at a slightly wrong offset would
    // therefore not match. There is no newline in the pattern.
    for (size_t i{0}; i < size; ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    // Begins as a log line does: only a file that holds a log is cut.
    const std::string first_line{"2027-01-02T00:00:00Z first\n"};
    // The 27 characters replace as many, so the size stays as asked, provided that size is at
    // least 27.
    data.replace(0, first_line.size(), first_line);
    std::ofstream{path, std::ios::binary} << data;
}

TEST(DebugLogFileTest, ShrinkKeepsTheTailOfLargeFiles)
{
    TempLogDir dir;
    const auto path{dir.Path() / "debug.log"};
    Logger logger;
    logger.m_file_path = path;

    // A file exactly at the threshold is left alone; one byte more and it is cut.
    WriteFileOfSize(path, Logger::SHRINK_THRESHOLD);
    const std::string at_threshold{ReadFileText(path)};
    logger.ShrinkDebugFile();
    EXPECT_EQ(ReadFileText(path), at_threshold);

    WriteFileOfSize(path, Logger::SHRINK_THRESHOLD + 1);
    const std::string above{ReadFileText(path)};
    logger.ShrinkDebugFile();
    const std::string shrunk{ReadFileText(path)};
    ASSERT_EQ(shrunk.size(), size_t{10000000});
    // The pattern has no line break or log line to align the cut to, so exactly the last
    // 10,000,000 bytes remain.
    EXPECT_EQ(shrunk, above.substr(above.size() - 10000000));
    EXPECT_EQ(logger.BufferedEntries(), 0u);
}

// A shrink keeps the last bytes of the log from the first line that begins
// as a log line does (not inside a line, nor at a message's inner line), put
// in place whole; the next start (another logger) takes it as this node's
// log. A file whose first line is no log line is refused, however long.
TEST(DebugLogFileTest, AShrunkLogBeginsAtALogLineAndIsTakenAtTheNextStart)
{
    TempLogDir dir;
    const auto path{dir.Path() / "debug.log"};
    std::string data;
    // Each turn adds a line with a time and an indented inner line, so the cut could fall inside a
    // line or in front of an inner line. Both have to be skipped up to the next line with a time.
    for (size_t i{0}; data.size() <= Logger::SHRINK_THRESHOLD + 12345; ++i) {
        data += tinyformat::FormatToString("2027-01-02T00:00:00Z line %u of the log\n  its inner line %u\n",
                                           i, i);
    }
    std::ofstream{path, std::ios::binary} << data;
    // The shortened log is put in place as a whole, so the permissions of the old file have to be
    // carried over.
    const auto before{std::filesystem::status(path).permissions()};
    {
        // Shrinking is done by a logger of its own that is gone before the next one starts.
        Logger cutting;
        cutting.m_file_path = path;
        cutting.ShrinkDebugFile();
    }
    const std::string shrunk{ReadFileText(path)};
    ASSERT_LE(shrunk.size(), size_t{10000000});
    // Moving on to a line with a time gives up less than one pair of lines. A pair has 56
    // characters plus its number twice, well under 100.
    ASSERT_GT(shrunk.size(), size_t{10000000} - 100);
    // What remains is the end of the old log, unchanged.
    EXPECT_TRUE(data.ends_with(shrunk));
    EXPECT_TRUE(shrunk.starts_with("2027-01-02T00:00:00Z line ")) << shrunk.substr(0, 80);
    EXPECT_EQ(std::filesystem::status(path).permissions(), before);
    Logger next;
    next.m_to_file = true;
    next.m_file_path = path;
    ASSERT_TRUE(next.StartLogging()) << next.LogFileRefusal();
    next.Submit(TestEntry("after"));
    // Starting appends to the shortened log and leaves what it holds in place.
    EXPECT_TRUE(ReadFileText(path).starts_with(shrunk));
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.Path()}, {}), 1);

    // Lines without a time past what a shrink looks into (a run with
    // timestamps off wrote them) are kept from the first line break on.
    std::string untimed;
    while (untimed.size() <= Logger::SHRINK_THRESHOLD + 100)
        untimed += "a line of a run without timestamps\n";
    const auto untimed_path{dir.Path() / "untimed.log"};
    // The first line has a time, so the file is taken for a log, but nothing after it offers a
    // place to cut by time.
    std::ofstream{untimed_path, std::ios::binary} << "2027-01-02T00:00:00Z first\n" + untimed;
    {
        Logger cutting;
        cutting.m_file_path = untimed_path;
        cutting.ShrinkDebugFile();
    }
    const std::string kept{ReadFileText(untimed_path)};
    EXPECT_GT(kept.size(), size_t{10000000} - 100);
    // A line of the shrinking start's heads them, so that the next start
    // takes the file by its head.
    EXPECT_TRUE(kept.find(" Debug log file shrunk: the lines below are the last part of the earlier log\n"
                          "a line of a run without timestamps\n") != std::string::npos)
        << kept.substr(0, 120);
    Logger after_untimed;
    after_untimed.m_to_file = true;
    after_untimed.m_file_path = untimed_path;
    ASSERT_TRUE(after_untimed.StartLogging()) << after_untimed.LogFileRefusal();

    const auto other_path{dir.Path() / "other.log"};
    // The lines added below do begin like log lines, so only the first line can be the reason for
    // refusing the file.
    std::string other{"my own notes, not a log\n"};
    while (other.size() <= Logger::SHRINK_THRESHOLD + 100)
        other += "2027-01-02T00:00:00Z a diary entry\n";
    std::ofstream{other_path, std::ios::binary} << other;
    Logger refusing;
    refusing.m_to_file = true;
    refusing.m_file_path = other_path;
    // Shrinking leaves the file as it is without reporting anything; the refusal shows when
    // StartLogging returns false.
    refusing.ShrinkDebugFile();
    EXPECT_FALSE(refusing.StartLogging());
    EXPECT_EQ(ReadFileText(other_path), other);
}

TEST(DebugLogFileTest, ShrinkLeavesMissingFileAlone)
{
    TempLogDir dir;
    Logger logger;
    logger.m_file_path = dir.Path() / "debug.log";
    logger.ShrinkDebugFile();
    // A missing file is no error, and shrinking must not create one.
    EXPECT_FALSE(std::filesystem::exists(logger.m_file_path));
}

TEST(DebugLogFileDeathTest, ProgrammingErrorsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Starting twice without ResetToBuffering in between breaks the rule that StartLogging is
    // called while buffering. The loggers are made inside the statement, so they exist in the
    // child process alone.
    EXPECT_DEATH(
        {
            Logger logger;
            logger.StartLogging();
            logger.StartLogging();
        },
        "m_buffering");
    // File output needs a path before the start, and shrinking needs one as well, even though
    // m_to_file is not set there.
    EXPECT_DEATH(
        {
            Logger logger;
            logger.m_to_file = true;
            logger.StartLogging();
        },
        "!m_file_path.empty\\(\\)");
    EXPECT_DEATH(
        {
            Logger logger;
            logger.ShrinkDebugFile();
        },
        "!m_file_path.empty\\(\\)");
    // Disabling all output while a callback is attached is a contradiction, so it stops the
    // program.
    EXPECT_DEATH(
        {
            Logger logger;
            logger.PushBackCallback([](const std::string&) {});
            logger.DisableOutput();
        },
        "m_print_callbacks.empty\\(\\)");
}

// ---- Categories and levels ----

TEST(LogCategoryTest, TextsAccepted)
{
    // The texts "1" and "all" both select every category. Names must match exactly in case and
    // without spaces, and an unknown text gives nullopt, which is distinct from the valid result
    // NONE.
    const std::vector<std::pair<std::string, std::optional<LogFlags>>> cases{
        {"", KzLog::ALL},       {"1", KzLog::ALL},     {"all", KzLog::ALL},     {"net", KzLog::NET},
        {"zmq", KzLog::ZMQ},    {"ALL", std::nullopt}, {"Net", std::nullopt},   {"net ", std::nullopt},
        {"none", std::nullopt}, {"0", std::nullopt},   {"bogus", std::nullopt},
    };
    for (const auto& [text, flag] : cases) {
        EXPECT_EQ(Logger::GetLogCategory(text), flag) << '"' << text << '"';
    }
}

TEST(LogCategoryTest, LibeventIsDeprecatedAndDoesNothing)
{
    // The deprecation warning goes to the global logger, not to the local one below, so the
    // capture has to exist before the first call.
    LogCapture capture;
    Logger logger;
    EXPECT_EQ(Logger::GetLogCategory("libevent"), KzLog::NONE);
    // The text is accepted, so the call succeeds, but it stands for NONE, which has no bits to
    // set.
    EXPECT_TRUE(logger.EnableCategory("libevent"));
    EXPECT_EQ(logger.GetCategoryMask(), 0u);
    const std::string warning{
        "[warning] The logging category `libevent` is deprecated, does nothing, and will be "
        "removed in a future version\n"};
    // There are two warnings because the text was looked up twice, once directly and once by
    // EnableCategory.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{warning, warning}));
}

TEST(LogCategoryTest, EnableAndDisableByText)
{
    Logger logger;
    // By default the debug log is shrunk only while no category is enabled; the value changes
    // below as categories come and go.
    EXPECT_TRUE(logger.DefaultShrinkDebugFile());
    EXPECT_TRUE(logger.EnableCategory("net"));
    EXPECT_TRUE(logger.EnableCategory("tor"));
    EXPECT_FALSE(logger.EnableCategory("bogus"));
    // NET is 0x1 and TOR is 0x2, so the mask is 0x3. The unknown name left it untouched.
    EXPECT_EQ(logger.GetCategoryMask(), uint64_t{KzLog::NET | KzLog::TOR});
    EXPECT_FALSE(logger.DefaultShrinkDebugFile());
    EXPECT_TRUE(logger.DisableCategory("net"));
    EXPECT_FALSE(logger.DisableCategory("Tor"));
    EXPECT_EQ(logger.GetCategoryMask(), uint64_t{KzLog::TOR});

    EXPECT_TRUE(logger.EnableCategory("all"));
    // ALL sets all 64 bits, including those that belong to no category, while the list below still
    // has just the 30 named ones.
    EXPECT_EQ(logger.GetCategoryMask(), ~uint64_t{0});
    const auto list{logger.GetCategoryList()};
    ASSERT_EQ(list.size(), 30u);
    for (const auto& state : list)
        EXPECT_TRUE(state.active) << state.category;
    EXPECT_TRUE(logger.DisableCategory("all"));
    EXPECT_EQ(logger.GetCategoryMask(), 0u);
    EXPECT_TRUE(logger.DefaultShrinkDebugFile());
}

TEST(LogCategoryTest, CategoryListAndTexts)
{
    Logger logger;
    logger.EnableCategory(KzLog::ZMQ);
    // The list holds each category with its state, enabled or not, in alphabetical order.
    const auto list{logger.GetCategoryList()};
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list.front().category, "addrman");
    EXPECT_FALSE(list.front().active);
    EXPECT_EQ(list.back().category, "zmq");
    EXPECT_TRUE(list.back().active);
    EXPECT_EQ(
        logger.LogCategoriesText(),
        "addrman, bench, blockstorage, cmpctblock, coindb, estimatefee, http, i2p, ipc, kernel, leveldb, "
        "mempool, mempoolrej, mining, net, privatebroadcast, proxy, prune, qt, rand, reindex, rpc, scan, "
        "selectcoins, tor, txpackages, txreconciliation, validation, walletdb, zmq");
    // These are the levels that can be chosen as a threshold; warning and error are left out
    // because SetLogLevel refuses them.
    EXPECT_EQ(Logger::LogLevelsText(), "info, debug, trace");
}

TEST(LogLevelTest, GlobalThreshold)
{
    Logger logger;
    EXPECT_EQ(logger.GetLogLevel(), Level::Debug);
    // A threshold above info is refused, so warnings and errors cannot be silenced this way. A
    // refused text leaves the current threshold as it was.
    EXPECT_FALSE(logger.SetLogLevel("warning"));
    EXPECT_FALSE(logger.SetLogLevel("error"));
    EXPECT_FALSE(logger.SetLogLevel("Trace"));
    EXPECT_EQ(logger.GetLogLevel(), Level::Debug);
    EXPECT_TRUE(logger.SetLogLevel("trace"));
    EXPECT_EQ(logger.GetLogLevel(), Level::Trace);
    EXPECT_TRUE(logger.SetLogLevel("info"));
    EXPECT_EQ(logger.GetLogLevel(), Level::Info);
}

TEST(LogLevelTest, CategoryThresholds)
{
    LogCapture capture; // "libevent" logs its warning
    Logger logger;
    // Reported as success although nothing is stored, in line with enabling "libevent".
    EXPECT_TRUE(logger.SetCategoryLogLevel("libevent", "debug"));
    EXPECT_TRUE(logger.CategoryLevels().empty());
    EXPECT_FALSE(logger.SetCategoryLogLevel("net", "error"));
    EXPECT_FALSE(logger.SetCategoryLogLevel("net", ""));
    EXPECT_FALSE(logger.SetCategoryLogLevel("bogus", "debug"));
    EXPECT_TRUE(logger.CategoryLevels().empty());
    // "all" is stored as an entry of its own under ALL, beside the one for net.
    EXPECT_TRUE(logger.SetCategoryLogLevel("all", "trace"));
    EXPECT_TRUE(logger.SetCategoryLogLevel("net", "info"));
    // Setting a category again replaces its threshold, so two entries remain, not three.
    EXPECT_TRUE(logger.SetCategoryLogLevel("net", "trace"));
    const auto levels{logger.CategoryLevels()};
    EXPECT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels.at(KzLog::ALL), Level::Trace);
    EXPECT_EQ(levels.at(KzLog::NET), Level::Trace);
}

TEST(LogLevelTest, ShouldLogDecisions)
{
    Logger logger;
    // Info and above pass whether or not the category is enabled; the mask and the thresholds
    // matter for debug and trace alone.
    for (const Level level : {Level::Info, Level::Warning, Level::Error}) {
        EXPECT_TRUE(logger.ShouldLog(KzLog::NET, level));
        EXPECT_TRUE(logger.ShouldLog(KzLog::NONE, level));
    }
    EXPECT_FALSE(logger.ShouldLog(KzLog::NET, Level::Debug));
    ASSERT_TRUE(logger.SetCategoryLogLevel("net", "trace"));
    EXPECT_FALSE(logger.ShouldLog(KzLog::NET, Level::Debug)); // disabled whatever its threshold

    logger.EnableCategory(KzLog::NET);
    logger.EnableCategory(KzLog::TOR);
    EXPECT_TRUE(logger.ShouldLog(KzLog::NET, Level::Trace));
    // TOR has no threshold of its own and falls back to the global one, which is debug at first,
    // so trace is held back.
    EXPECT_FALSE(logger.ShouldLog(KzLog::TOR, Level::Trace));
    EXPECT_TRUE(logger.ShouldLog(KzLog::TOR, Level::Debug));

    // A category's own threshold can also be stricter than the global one: NET is enabled, yet its
    // debug lines are now dropped.
    ASSERT_TRUE(logger.SetCategoryLogLevel("net", "info"));
    EXPECT_FALSE(logger.ShouldLog(KzLog::NET, Level::Debug));
    EXPECT_TRUE(logger.ShouldLog(KzLog::NET, Level::Info));

    ASSERT_TRUE(logger.SetLogLevel("trace"));
    EXPECT_TRUE(logger.ShouldLog(KzLog::TOR, Level::Trace));
    EXPECT_FALSE(logger.ShouldLog(KzLog::NET, Level::Trace)); // its own threshold wins
}

// ---- The log call and its forms ----

class LogCallTest : public testing::Test
{
protected:
    // Made anew for each test. It collects the lines of the global logger, to which the log calls
    // write; they come without a time unless a test switches m_timestamps on.
    LogCapture m_capture;
    std::vector<std::string> Lines() const { return m_capture.Lines(); }
};

TEST_F(LogCallTest, FormatsOnEveryCall)
{
    // A call without arguments is formatted as well, so "%%" becomes "%" here too.
    LogAtInfo("100%% sure");
    LogAtInfo("");
    LogAtInfo("%s and %d", "text", 42);
    LogAtWarning("careful: %s", std::string{"x"});
    LogAtError("failed with %i", -1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"100% sure\n", "\n", "text and 42\n",
                                                 "[warning] careful: x\n", "[error] failed with -1\n"}));
}

TEST_F(LogCallTest, FormatErrorsBecomeTheMessage)
{
    // FormatAndLog is called directly with format strings that do not fit their arguments: one
    // specifier with no argument, then one specifier with two.
    const LogCallSite site{KZ_LOG_CALL_SITE};
    FormatAndLog(site, KzLog::ALL, Level::Warning, false, "value %s\n");
    // The line appears although NET is not enabled. FormatAndLog does not ask whether to log; that
    // decision belongs to the code that calls it.
    FormatAndLog(site, KzLog::NET, Level::Debug, false, "value %s\n", 1, 2);
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{
                  "[warning] Error \"tinyformat: Too many conversion specifiers in format string\" while "
                  "formatting log message: value %s\n",
                  "[net] Error \"tinyformat: Not enough conversion specifiers in format string\" while "
                  "formatting log message: value %s\n"}));
}

struct ThrowingArg
{
};
// Stands for an argument whose own output code fails. This is not a mistake in the format string,
// so it is not turned into a message: it reaches the caller, and no line is written.
std::ostream& operator<<(std::ostream&, const ThrowingArg&) { throw std::logic_error{"no output"}; }

TEST_F(LogCallTest, OtherExceptionsPassOut)
{
    EXPECT_THROW(LogAtInfo("arg %s", ThrowingArg{}), std::logic_error);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogCallTest, NullTextEndsTheMessage)
{
    // Writing a null char pointer to an output stream puts libstdc++'s stream into a failed state,
    // so " def" is lost, while the text before it and the line's newline remain.
    const char* null_text{nullptr};
    LogAtInfo("abc %s def", null_text);
    EXPECT_EQ(Lines(), std::vector<std::string>{"abc \n"});
}

TEST_F(LogCallTest, EntriesCarryMockTimeBesideTheRealClock)
{
    GetGlobalLogger().m_timestamps = true;
    // Mock time is set to a date in 2009, but the line must still begin with today's date and show
    // the mock time beside it.
    SetMockTime(std::chrono::seconds{1234567890});
    LogAtInfo("mocked");
    // Zero switches mock time off again, for the next call and for the tests that follow.
    SetMockTime(std::chrono::seconds{0});
    LogAtInfo("real");
    const auto lines{Lines()};
    ASSERT_EQ(lines.size(), 2u);
    // The first 10 characters are the date, YYYY-MM-DD. The time of day is not compared, since it
    // moves on while the test runs.
    const std::string real_date{FormatUtcTimestamp(GetTimeSeconds()).substr(0, 10)};
    EXPECT_TRUE(lines[0].starts_with(real_date)) << lines[0];
    EXPECT_NE(lines[0].find("Z (mocktime: 2009-02-13T23:31:30Z) mocked\n"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find("mocktime"), std::string::npos) << lines[1];
}

TEST_F(LogCallTest, ThreadNames)
{
    GetGlobalLogger().m_thread_names = true;
    // A new thread has no name until it sets one. Each thread is joined before the next begins, so
    // the order of the lines is fixed.
    std::thread{[] { LogAtInfo("anonymous"); }}.join();
    std::thread{[] {
        util::SetInternalThreadName("worker");
        LogAtInfo("named");
    }}.join();
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[unknown] anonymous\n", "[worker] named\n"}));
}

// A function with a known name, so that the call site in the output can be compared with it.
void NamedLoggingFunction() { LogAtInfo("from a named function"); }

TEST_F(LogCallTest, CallSiteIsTheStatement)
{
    GetGlobalLogger().m_source_locations = true;
    // The line has to show where the log statement stands, not the test that calls this function
    // or the logger's own code.
    NamedLoggingFunction();
    const auto lines{Lines()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[test/util/logging/logging_tests.cpp:")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("] [NamedLoggingFunction] from a named function\n")) << lines[0];

    // Inside a lambda the short function name is just "operator()", while the full name from the
    // compiler still tells that it is a lambda. The line check at the end counts back 4 lines to
    // this statement, so no line may be added or removed between the two.
    const LogCallSite in_lambda{[] { return KZ_LOG_CALL_SITE; }()};
    EXPECT_EQ(in_lambda.function, "operator()");
    EXPECT_NE(std::string_view{in_lambda.location.function_name()}.find("::<lambda("), std::string_view::npos)
        << in_lambda.location.function_name();
    EXPECT_EQ(in_lambda.location.line(), __LINE__ - 4);
}

TEST_F(LogCallTest, DisabledDebugEvaluatesNothing)
{
    int evaluated{0};
    // Counts how often an argument is computed. Log statements that are switched off must cost no
    // more than the check, so the count has to stay at 0.
    auto expensive{[&evaluated] { return ++evaluated; }};
    LogAtDebug(KzLog::NET, "value %d", expensive());
    LogAtTrace(KzLog::NET, "value %d", expensive());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(Lines().empty());

    GetGlobalLogger().EnableCategory(KzLog::NET);
    LogAtDebug(KzLog::NET, "value %d", expensive());
    LogAtTrace(KzLog::NET, "value %d", expensive()); // below the default threshold
    EXPECT_EQ(evaluated, 1);
    // Enabling NET does nothing for TOR, so this argument is not computed either.
    LogAtDebug(KzLog::TOR, "value %d", expensive());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(Lines(), std::vector<std::string>{"[net] value 1\n"});
}

TEST_F(LogCallTest, TraceNeedsATraceThreshold)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.EnableCategory(KzLog::NET);
    logger.EnableCategory(KzLog::TOR);
    // Enabling a category is not enough for trace: the default threshold is debug.
    LogAtTrace(KzLog::NET, "hidden");
    ASSERT_TRUE(logger.SetCategoryLogLevel("net", "trace"));
    EXPECT_TRUE(ShouldLogTrace(KzLog::NET));
    // The threshold was lowered for net alone, so tor still hides its trace lines until it gets
    // its own.
    EXPECT_FALSE(ShouldLogTrace(KzLog::TOR));
    LogAtTrace(KzLog::NET, "shown");
    LogAtTrace(KzLog::TOR, "hidden");
    ASSERT_TRUE(logger.SetCategoryLogLevel("tor", "trace"));
    LogAtTrace(KzLog::TOR, "shown too");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[net:trace] shown\n", "[tor:trace] shown too\n"}));
}

} // namespace

// Call sites whose file names the tests choose. Kept last: #line changes the
// recorded name of everything after it.
#line 4242 "./net_processing.cpp"
std::source_location LocationInNetProcessing() { return std::source_location::current(); }
#line 7 "./"
std::source_location LocationDotSlash() { return std::source_location::current(); }
#line 8 "."
std::source_location LocationDot() { return std::source_location::current(); }
#line 9 "util/thread.cpp"
std::source_location LocationUtilPath() { return std::source_location::current(); }
