/*
 * Drives the start of logging against the global logger and a temporary regtest data directory,
 * and compares logger fields, written files, console output and reported errors with exact
 * expected texts. The first fixture registers options and resets shared state, its helpers parse
 * words and run the start-up calls in order, and the test bodies judge what came out. Tables of
 * cases feed the parameterised tests, so a new variant is usually one more row. The last part
 * repeats whole starts on several data folders, holding the folder lock around each one, to check
 * which log files a node accepts. Since logger, environment variable and mock time belong to the
 * process, tear-down has to put them back for the next test.
 */
#include <common/startup/logging_init.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/file_lock_holder.h>
#include <test/fixtures/log_capture.h>
#include <util/base/version.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Used both in the expected help texts and in the expected -loglevel error, so a category added to
// or removed from the logger needs one edit here. The names are in alphabetical order. `libevent`
// is missing although -debug accepts it, as the Libevent case further down shows.
const std::string CATEGORY_LIST{"addrman, bench, blockstorage, cmpctblock, coindb, estimatefee, http, i2p, "
                                "ipc, kernel, leveldb, mempool, "
                                "mempoolrej, mining, net, privatebroadcast, proxy, prune, qt, rand, reindex, "
                                "rpc, scan, selectcoins, tor, "
                                "txpackages, txreconciliation, validation, walletdb, zmq"};
// The three levels a -loglevel value may name. `warning` is refused there, so it does not belong
// in this list.
const std::string LEVEL_LIST{"info, debug, trace"};
// Ends in a newline because the captured lines it is compared with keep theirs.
const std::string PRIVACY_NOTICE{
    "Log output may contain privacy-sensitive information. Be cautious when sharing logs.\n"};
// Twenty characters of date and time plus one space. The `Z` is therefore at index 19, which is
// this size less 2.
constexpr size_t TIMESTAMP_PREFIX_SIZE{21}; // "2023-11-14T22:13:20Z "

// Gives back the lines with their newline, as the log callbacks deliver them, so both sources can
// be compared with the same expected strings. Empty text gives no lines, and a closing newline
// does not add an empty one: "a\nb\n" becomes "a\n" and "b\n". A last line without a newline gets
// one all the same.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line + "\n");
    return lines;
}

/** A registry with the logging options and the few others they consult, a
 *  regtest data directory in a temporary folder, the default data directory
 *  in that folder too, and the logger buffering with known settings. */
class LoggingSetupTest : public testing::Test
{
protected:
    // Options have to be registered before a test calls Parse, and the chain has to be chosen
    // before a network data directory is asked for. The logger is reset here as well as in
    // TearDown, so a test does not depend on what ran before this fixture.
    void SetUp() override
    {
        init::RegisterLoggingOptions(args);
        // Options that RegisterLoggingOptions does not add itself. Without them Parse would not
        // know the -datadir word it puts in front, nor the -daemon and -conf words some cases use.
        for (const char* name : {"-datadir=<dir>", "-conf=<file>", "-daemon", "-help-debug"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be good once the environment changes. An unset variable leaves the optional empty, which
        // TearDown tells apart from a variable set to "".
        if (const char* old{std::getenv("XDG_DATA_HOME")}) m_old_xdg = old;
        // Moves the default data directory into the temporary folder. The start-up lines print
        // that directory, so the expected text can be built from `dir` and does not depend on the
        // user's home.
        setenv("XDG_DATA_HOME", (dir.Path() / "xdg").c_str(), 1);
        SelectBaseChainParams(ChainType::Regtest);
        // The log file is opened in this folder, and a missing parent makes the opening fail, as
        // UnopenableFileFailsWithMessage shows.
        std::filesystem::create_directories(NetDir());
        ResetGlobalLoggerSettings(GetGlobalLogger());
        g_log_ips = false;
    }
    void TearDown() override
    {
        // Undoes what the test did to process-wide state: logger settings, the IP switch, the mock
        // time and the environment variable. A setting left behind would change the defaults that
        // later tests expect.
        ResetGlobalLoggerSettings(GetGlobalLogger());
        g_log_ips = false;
        SetMockTime(std::chrono::seconds{0});
        // An empty optional means the variable did not exist, so it is removed; setting it to an
        // empty string would leave the environment different from before.
        if (m_old_xdg) {
            setenv("XDG_DATA_HOME", m_old_xdg->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
    }

    fs::path DataDir() const { return dir.Path() / "data"; }
    // The `regtest` part matches the chain chosen in SetUp. Choosing another chain there means
    // changing this name too, or the expected paths no longer agree with the ones the registry
    // gives.
    fs::path NetDir() const { return DataDir() / "regtest"; }
    // Where the log goes when no -debuglogfile is given. Tests that pass that option have to build
    // their own path.
    fs::path DebugLog() const { return NetDir() / "debug.log"; }

    //! Parses `words` after -datadir=<the data directory>.
    void Parse(std::vector<std::string> words)
    {
        // `words` is taken by value, so this insertion does not reach the caller's list. Being
        // first, the data directory also comes first among the parsed words.
        words.insert(words.begin(), "-datadir=" + fs::PathToUtf8(DataDir()));
        std::string error;
        // A fatal assertion leaves only this helper, not the test that called it. After a refused
        // word the test goes on with whatever was parsed, so the first reported failure is the one
        // to read.
        ASSERT_TRUE(args.Parse(words, error)) << error;
        // A data directory looked up before this parse must not be used again, as the -datadir
        // value has just changed.
        args.ResetDataDirCache();
    }

    //! The start-up sequence up to the open log file, as the daemon runs it.
    bool RunStartup(const fs::path& config_path)
    {
        // The order matters. The config path is set first because StartLogging reports it, the
        // options give the logger its file path before the file is opened, and the version line is
        // logged while the logger still buffers, so that it ends up at the top of the file.
        args.SetConfigFilePath(config_path);
        init::ApplyLoggingOptions(args);
        init::LogPackageVersion();
        // These two checks do not stop the sequence: a bad -debug or -loglevel value marks the
        // test as failed, yet logging is still started. Tests of bad values therefore call the two
        // functions directly and leave this helper alone.
        EXPECT_TRUE(init::SetLoggingCategories(args).has_value());
        EXPECT_TRUE(init::ApplyLoggingLevels(args).has_value());
        // The result is handed to the caller unchecked, because several tests expect the start to
        // fail and then look at `errors`.
        return init::StartLogging(args, reporter);
    }

    // Declared first, so it is destroyed after the other members and the folder outlives the
    // registry that names paths in it.
    TempLogDir dir;
    TestArgsManager args;
    // Messages pile up over the whole test. After two refused starts the second message is
    // `errors[1]`, so checks on the size have to count earlier failures too.
    std::vector<bilingual_str> errors;
    std::vector<bilingual_str> warnings;
    // Both callbacks hold `this` and write into the vectors declared above, so the reporter must
    // not be used beyond the life of the fixture.
    init::InitReporter reporter{[this](const bilingual_str& m) { errors.push_back(m); },
                                [this](const bilingual_str& m) { warnings.push_back(m); }};
    // Empty when the variable was not set before the test.
    std::optional<std::string> m_old_xdg;
};

// ---- Registration ----

struct Registration
{
    // The name with its dash but without the parameter part, which the registry keeps apart.
    const char* name;
    // The part after the name, equals sign included; empty for an option that is listed without a
    // parameter.
    const char* help_param;
    // Compared as a plain number, so one added or dropped flag bit is enough to fail the test.
    unsigned int flags;
    OptionsCategory category;
    std::string help;
};

// Pins name, parameter text, flags, category and help text of each logging option. A change to the
// wording of a help text has to be made here as well.
TEST_F(LoggingSetupTest, RegistersTheThirteenOptions)
{
    constexpr unsigned ANY{ArgsManager::ANY_VALUE};
    const std::vector<Registration> expected{
        {"-debuglogfile", "=<file>", ANY, OptionsCategory::OPTIONS,
         "Specify location of debug log file (default: debug.log). Relative paths will be prefixed by a "
         "net-specific datadir location. Pass -nodebuglogfile to disable writing the log to a file."},
        {"-debug", "=<category>", ANY, OptionsCategory::DEBUG_TEST,
         "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If "
         "<category> is "
         "not supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or "
         "\"none\", "
         "any other categories are ignored. Other valid values for <category> are: " +
             CATEGORY_LIST + ". This option can be specified multiple times to output multiple categories."},
        {"-debugexclude", "=<category>", ANY, OptionsCategory::DEBUG_TEST,
         "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output "
         "debug "
         "and trace logging for all categories except the specified category. This option can be specified "
         "multiple times to exclude multiple categories. This takes priority over \"-debug\""},
        {"-logips", "", ANY, OptionsCategory::DEBUG_TEST, "Include IP addresses in log output (default: 0)"},
        {"-loglevel", "=<level>|<category>:<level>", 0x160, OptionsCategory::DEBUG_TEST,
         "Set the global or per-category severity level for logging categories enabled with the -debug "
         "configuration option or the logging RPC. Possible values are info, debug, trace (default=debug). "
         "The "
         "following levels are always logged: error, warning, info. If <category>:<level> is supplied, the "
         "setting will override the global one and may be specified multiple times to set multiple "
         "category-specific levels. <category> can be: " +
             CATEGORY_LIST + "."},
        {"-logtimestamps", "", ANY, OptionsCategory::DEBUG_TEST,
         "Prepend debug output with timestamp (default: 1)"},
        {"-logthreadnames", "", ANY, OptionsCategory::DEBUG_TEST,
         "Prepend debug output with name of the originating thread (default: 0)"},
        {"-logsourcelocations", "", ANY, OptionsCategory::DEBUG_TEST,
         "Prepend debug output with name of the originating source location (source file, line number and "
         "function name) (default: 0)"},
        {"-logtimemicros", "", 0x101, OptionsCategory::DEBUG_TEST,
         "Add microsecond precision to debug timestamps (default: 0)"},
        {"-loglevelalways", "", ANY, OptionsCategory::DEBUG_TEST,
         "Always prepend a category and level (default: 0)"},
        {"-logratelimit", "", ANY, OptionsCategory::DEBUG_TEST,
         "Apply rate limiting to unconditional logging to mitigate disk-filling attacks (default: 1)"},
        {"-printtoconsole", "", ANY, OptionsCategory::DEBUG_TEST,
         "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
         "-nodebuglogfile)"},
        {"-shrinkdebugfile", "", ANY, OptionsCategory::DEBUG_TEST,
         "Shrink debug log file on client startup (default: 1 when no -debug)"},
    };
    // A registry of its own, since the fixture's `args` also holds the four options added in SetUp
    // and would give a count of 17.
    TestArgsManager only_logging;
    init::RegisterLoggingOptions(only_logging);
    // Counting first catches an option that is missing from the table. With equal counts and each
    // table entry found below, the two sets are the same.
    size_t registered{0};
    for (const auto& [category, options] : only_logging.m_registered)
        registered += options.size();
    EXPECT_EQ(registered, expected.size());
    for (const Registration& r : expected) {
        SCOPED_TRACE(r.name);
        // The options are grouped by category, so an option registered under a different category
        // is not found here even though its name exists.
        const auto section{only_logging.m_registered.find(r.category)};
        ASSERT_NE(section, only_logging.m_registered.end());
        const auto option{section->second.find(r.name)};
        ASSERT_NE(option, section->second.end());
        EXPECT_EQ(option->second.help_param, r.help_param);
        EXPECT_EQ(option->second.flags, r.flags);
        EXPECT_EQ(option->second.help_text, r.help);
    }
    // Entry 2 is -debugexclude, whose text is joined from several pieces. The check above compares
    // two texts that could share the same slip, such as a lost space at a join; the fixed length
    // would show it.
    EXPECT_EQ(expected[2].help.size(), 282U);
}

TEST_F(LoggingSetupTest, HelpListsDebugOnlyOptionsWithHelpDebug)
{
    // The twelve options under the debugging heading. -debuglogfile is left out because it is
    // listed under the general heading and is checked apart.
    const std::vector<std::string> names{"-debug=<category>",
                                         "-debugexclude=<category>",
                                         "-logips",
                                         "-loglevel=<level>|<category>:<level>",
                                         "-logtimestamps",
                                         "-logthreadnames",
                                         "-logsourcelocations",
                                         "-logtimemicros",
                                         "-loglevelalways",
                                         "-logratelimit",
                                         "-printtoconsole",
                                         "-shrinkdebugfile"};
    // Run once without and once with -help-debug, as that word decides whether two of the options
    // are listed.
    for (const bool help_debug : {false, true}) {
        SCOPED_TRACE(help_debug);
        TestArgsManager help_args;
        init::RegisterLoggingOptions(help_args);
        help_args.AddArg("-help-debug", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        std::string error;
        ASSERT_TRUE(help_args.Parse(
            help_debug ? std::vector<std::string>{"-help-debug"} : std::vector<std::string>{}, error));
        const std::string help{help_args.BuildHelpText()};
        // Finds the general heading only: the debugging heading spells "options" in lower case,
        // and the search is case-sensitive.
        const size_t options_heading{help.find("Options:\n")};
        const size_t debug_heading{help.find("Debugging/Testing options:\n")};
        ASSERT_NE(options_heading, std::string::npos);
        ASSERT_NE(debug_heading, std::string::npos);
        // Line break, two spaces and closing line break make this match a whole help line, so a
        // mention of the option inside another option's description does not count.
        const size_t logfile{help.find("\n  -debuglogfile=<file>\n")};
        ASSERT_NE(logfile, std::string::npos);
        EXPECT_TRUE(options_heading < logfile && logfile < debug_heading);
        size_t listed{0};
        for (const std::string& name : names) {
            const size_t at{help.find("\n  " + name + "\n")};
            // The two options that the plain help leaves out. The equals sign in the first prefix
            // matters: without it -loglevelalways would be taken for one of them.
            const bool debug_only{name.starts_with("-loglevel=") || name == "-logtimemicros"};
            if (!help_debug && debug_only) {
                EXPECT_EQ(at, std::string::npos) << name;
                continue;
            }
            ASSERT_NE(at, std::string::npos) << name;
            // Being behind the debugging heading shows that the option is in that section and not
            // among the general ones.
            EXPECT_GT(at, debug_heading) << name;
            ++listed;
        }
        // The extra one is -debuglogfile. With -help-debug 12 names are found, giving 13; without
        // it two are skipped, giving 10 + 1 = 11.
        EXPECT_EQ(listed + 1, help_debug ? 13U : 11U);
    }
}

// -loglevel is the one logging option that needs a value. The first half checks the two refused
// forms with their messages, the second that the other twelve accept both the bare and the negated
// form.
TEST_F(LoggingSetupTest, LogLevelRefusesNegationAndBareForm)
{
    struct Case
    {
        std::string word;
        std::string error;
    };
    const std::vector<Case> refused{
        {"-nologlevel", "Negating of -loglevel is meaningless and therefore forbidden"},
        {"-loglevel", "Can not set -loglevel with no value. Please specify value with -loglevel=value."},
    };
    for (const Case& c : refused) {
        // A new registry for each word, so that one refused word cannot influence how the next is
        // parsed.
        TestArgsManager parse_args;
        init::RegisterLoggingOptions(parse_args);
        std::string error;
        EXPECT_FALSE(parse_args.Parse({c.word}, error)) << c.word;
        EXPECT_EQ(error, c.error);
    }
    for (const char* name : {"debuglogfile", "debug", "debugexclude", "logips", "logtimestamps",
                             "logthreadnames", "logsourcelocations", "logtimemicros", "loglevelalways",
                             "logratelimit", "printtoconsole", "shrinkdebugfile"}) {
        // For `debug` this gives "-debug" and "-nodebug". Only acceptance is checked here; what
        // the forms do is left to the tests below.
        for (const std::string& word : {"-" + std::string{name}, "-no" + std::string{name}}) {
            TestArgsManager parse_args;
            init::RegisterLoggingOptions(parse_args);
            std::string error;
            EXPECT_TRUE(parse_args.Parse({word}, error)) << word << ": " << error;
        }
    }
}

// ---- Switches and prefixes ----

struct SwitchCase
{
    // Also the name gtest gives the case, so it has to be unique in the suite and made of letters,
    // digits and underscores.
    const char* name{""};
    // The words given to Parse; -datadir is added there and need not be listed.
    std::vector<std::string> words{};
    // The expected settings; the defaults are those of no option at all.
    bool to_file{true};
    // The text "" stands for an empty path in the logger, which goes together with `to_file` being
    // false.
    std::string file{"debug.log"}; // relative to the network data directory unless absolute; "" for none
    // True because the cases run without -daemon unless they name it; -daemon alone turns the
    // console off.
    bool to_console{true};
    bool timestamps{true};
    bool micros{false};
    bool thread_names{false};
    bool source_locations{false};
    bool always_level{false};
    bool log_ips{false};
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages;
// otherwise it would print the bytes of the struct. It has to stay in the namespace of the type.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class ApplyLoggingOptionsTest : public LoggingSetupTest, public testing::WithParamInterface<SwitchCase>
{
};

// Runs only the step that copies options to the logger. StartLogging is not called, so the case
// with a path under /var/tmp needs no such file.
TEST_P(ApplyLoggingOptionsTest, CopiesOptionsIntoLogger)
{
    const SwitchCase& c{GetParam()};
    Parse(c.words);
    init::ApplyLoggingOptions(args);
    const KzLog::Logger& logger{GetGlobalLogger()};
    EXPECT_EQ(logger.m_to_file, c.to_file);
    // Three outcomes: "" gives an empty path, "/var/tmp/other.log" is kept as it is, and
    // "logs/my.log" becomes that path below the regtest folder.
    const fs::path expected_file{c.file.empty()                   ? fs::path{}
                                 : fs::path{c.file}.is_absolute() ? fs::path{c.file}
                                                                  : NetDir() / c.file};
    EXPECT_EQ(logger.m_file_path, expected_file);
    EXPECT_EQ(logger.m_to_console, c.to_console);
    EXPECT_EQ(logger.m_timestamps, c.timestamps);
    EXPECT_EQ(logger.m_time_micros, c.micros);
    EXPECT_EQ(logger.m_thread_names, c.thread_names);
    EXPECT_EQ(logger.m_source_locations, c.source_locations);
    EXPECT_EQ(logger.m_always_category_level, c.always_level);
    // This switch is a global outside the logger, which is why the fixture resets it separately.
    EXPECT_EQ(g_log_ips, c.log_ips);
}

// Designated initialisers let a row name just what differs from the defaults, but they have to
// follow the order of the members. DaemonWithConsole expects the plain defaults: -daemon switches
// the console off by default and the explicit -printtoconsole brings it back.
INSTANTIATE_TEST_SUITE_P(
    Options, ApplyLoggingOptionsTest,
    testing::Values(
        SwitchCase{.name = "Defaults"},
        SwitchCase{.name = "Daemon", .words = {"-daemon"}, .to_console = false},
        SwitchCase{.name = "DaemonWithConsole", .words = {"-daemon", "-printtoconsole"}},
        SwitchCase{.name = "NoConsole", .words = {"-printtoconsole=0"}, .to_console = false},
        SwitchCase{.name = "NoFile", .words = {"-nodebuglogfile"}, .to_file = false, .file = ""},
        SwitchCase{.name = "RelativeFile", .words = {"-debuglogfile=logs/my.log"}, .file = "logs/my.log"},
        SwitchCase{.name = "AbsoluteFile",
                   .words = {"-debuglogfile=/var/tmp/other.log"},
                   .file = "/var/tmp/other.log"},
        SwitchCase{.name = "EveryPrefixFlipped",
                   .words = {"-nologtimestamps", "-logtimemicros", "-logthreadnames", "-logsourcelocations",
                             "-loglevelalways", "-logips"},
                   .timestamps = false,
                   .micros = true,
                   .thread_names = true,
                   .source_locations = true,
                   .always_level = true,
                   .log_ips = true}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string{info.param.name}; });

// ---- Categories and levels from the registry ----

struct CategoryCase
{
    // Used as the gtest case name too, so it cannot contain spaces or dashes.
    const char* name;
    std::vector<std::string> words;
    // The mask expected after the call, on failure as well: values handled before the bad one keep
    // their effect.
    KzLog::CategoryMask mask;
    std::string error; // empty on success
};

void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.name; }

class SetLoggingCategoriesArgsTest : public LoggingSetupTest, public testing::WithParamInterface<CategoryCase>
{
};

// Checks three things together: the resulting mask, the error text, and that the privacy notice is
// logged when the call succeeds but not when it fails.
TEST_P(SetLoggingCategoriesArgsTest, ReadsDebugAndDebugExclude)
{
    const CategoryCase& c{GetParam()};
    Parse(c.words);
    // Has to exist before the call below, because the notice is logged during it.
    LogCapture capture;
    const auto result{init::SetLoggingCategories(args)};
    // Compared before success is looked at, since a refused call also has a defined mask:
    // BadExclusion ends with `net` still on.
    EXPECT_EQ(GetGlobalLogger().GetCategoryMask(), c.mask);
    const auto lines{capture.Lines()};
    const bool notice{std::find(lines.begin(), lines.end(), PRIVACY_NOTICE) != lines.end()};
    if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << util::ResultErrorMessage(result).untranslated;
        EXPECT_TRUE(notice);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(util::ResultErrorMessage(result).untranslated, c.error);
        // The same text is expected in both forms because no translation is active in these tests.
        EXPECT_EQ(util::ResultErrorMessage(result).translated, c.error);
        EXPECT_FALSE(notice);
    }
}

// A 0 or none drops the -debug values before it, unread: net, 0, tor leaves only tor, and bogus
// followed by none succeeds, while none followed by bogus fails. Exclusions are applied after the
// categories, so -debug=1 with net excluded gives all bits but that one, and a bad exclusion
// leaves the earlier -debug=net in force. Libevent is accepted without an error but sets no bit.
INSTANTIATE_TEST_SUITE_P(
    Options, SetLoggingCategoriesArgsTest,
    testing::Values(CategoryCase{"NoOption", {}, KzLog::NONE, ""},
                    CategoryCase{"NoDebug", {"-nodebug"}, KzLog::NONE, ""},
                    CategoryCase{"DebugZero", {"-debug=0"}, KzLog::NONE, ""},
                    CategoryCase{"DebugOne", {"-debug=1"}, KzLog::ALL, ""},
                    CategoryCase{"BareDebug", {"-debug"}, KzLog::ALL, ""},
                    CategoryCase{
                        "ZeroThenCategory", {"-debug=net", "-debug=0", "-debug=tor"}, KzLog::TOR, ""},
                    CategoryCase{"NegationLast", {"-debug=net", "-nodebug"}, KzLog::NONE, ""},
                    CategoryCase{"BogusBeforeNone", {"-debug=bogus", "-debug=none"}, KzLog::NONE, ""},
                    CategoryCase{"BogusAfterNone",
                                 {"-debug=none", "-debug=bogus"},
                                 KzLog::NONE,
                                 "Unsupported logging category -debug=bogus."},
                    CategoryCase{"AllButNet",
                                 {"-debug=1", "-debugexclude=net"},
                                 KzLog::ALL & ~KzLog::CategoryMask{KzLog::NET},
                                 ""},
                    CategoryCase{"ExcludeAll", {"-debug=net", "-debugexclude=all"}, KzLog::NONE, ""},
                    CategoryCase{"ExcludeWithoutDebug", {"-debugexclude=net"}, KzLog::NONE, ""},
                    CategoryCase{"BadExclusion",
                                 {"-debug=net", "-debugexclude=bogus"},
                                 KzLog::NET,
                                 "Unsupported logging category -debugexclude=bogus."},
                    CategoryCase{"Libevent", {"-debug=libevent"}, KzLog::NONE, ""}),
    [](const testing::TestParamInfo<CategoryCase>& info) { return std::string{info.param.name}; });

struct LevelCase
{
    const char* name;
    std::vector<std::string> words;
    // The global level after the call, including calls that fail part-way.
    KzLog::Level global;
    std::optional<KzLog::Level> net; // the threshold stored for net, if any
    // Empty when the call is expected to succeed.
    std::string error;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ApplyLoggingLevelsArgsTest : public LoggingSetupTest, public testing::WithParamInterface<LevelCase>
{
};

// Runs ApplyLoggingLevels alone and then reads the global level and the threshold of `net`, the
// one category that the cases set. The levels are checked on failure too, because values before
// the bad one stay applied.
TEST_P(ApplyLoggingLevelsArgsTest, ReadsLogLevel)
{
    const LevelCase& c{GetParam()};
    Parse(c.words);
    // Fresh thresholds: none stored for net.
    const auto before{GetGlobalLogger().CategoryLevels()};
    const auto result{init::ApplyLoggingLevels(args)};
    EXPECT_EQ(GetGlobalLogger().GetLogLevel(), c.global);
    // A copy of the map, like `before`, so the two can be compared and the iterator below stays
    // usable.
    const auto levels{GetGlobalLogger().CategoryLevels()};
    const auto net{levels.find(KzLog::NET)};
    if (c.net) {
        ASSERT_NE(net, levels.end());
        EXPECT_EQ(net->second, *c.net);
    } else {
        // No threshold expected means unchanged, not absent: the entry must be missing in both
        // maps or present in both with the same value.
        const auto net_before{before.find(KzLog::NET)};
        EXPECT_EQ(net == levels.end(), net_before == before.end());
        // Both iterators are tested before they are read, because the check above does not end the
        // test when it fails.
        if (net != levels.end() && net_before != before.end()) {
            EXPECT_EQ(net->second, net_before->second);
        }
    }
    if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << util::ResultErrorMessage(result).untranslated;
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(util::ResultErrorMessage(result).untranslated, c.error);
        EXPECT_EQ(util::ResultErrorMessage(result).translated, c.error);
    }
}

// Shared by the two cases that fail on a category-specific value. It must stay below the two lists
// it is built from: variables at namespace scope in one file are initialised in the order they are
// written.
const std::string CATEGORY_LEVEL_ERROR_TAIL{". Expected -loglevel=<category>:<loglevel>. Valid categories: " +
                                            CATEGORY_LIST + ". Valid loglevels: " + LEVEL_LIST + "."};

// Which error appears depends on where the colon is. In "net:debug:x" it is at index 3, so the
// value is read as a category and fails for its third piece; in "qt:debug" it is at index 2 and
// the whole value is taken for a global level. EarlierValuesStay shows that values are applied one
// at a time: trace takes effect, bogus ends the run, and info is not reached, so the level stays
// at trace.
INSTANTIATE_TEST_SUITE_P(
    Options, ApplyLoggingLevelsArgsTest,
    testing::Values(
        LevelCase{"None", {}, KzLog::Level::Debug, std::nullopt, ""},
        LevelCase{"GlobalTrace", {"-loglevel=trace"}, KzLog::Level::Trace, std::nullopt, ""},
        LevelCase{"NetTrace", {"-loglevel=net:trace"}, KzLog::Level::Debug, KzLog::Level::Trace, ""},
        LevelCase{"BothInOrder",
                  {"-loglevel=info", "-loglevel=net:trace"},
                  KzLog::Level::Info,
                  KzLog::Level::Trace,
                  ""},
        LevelCase{"GlobalWarning",
                  {"-loglevel=warning"},
                  KzLog::Level::Debug,
                  std::nullopt,
                  "Unsupported global logging level -loglevel=warning. Valid values: info, debug, trace."},
        LevelCase{"ColonAtIndexTwoIsGlobal",
                  {"-loglevel=qt:debug"},
                  KzLog::Level::Debug,
                  std::nullopt,
                  "Unsupported global logging level -loglevel=qt:debug. Valid values: info, debug, trace."},
        LevelCase{"ThreePieces",
                  {"-loglevel=net:debug:x"},
                  KzLog::Level::Debug,
                  std::nullopt,
                  "Unsupported category-specific logging level -loglevel=net:debug:x" +
                      CATEGORY_LEVEL_ERROR_TAIL},
        LevelCase{"EmptyLevel",
                  {"-loglevel=net:"},
                  KzLog::Level::Debug,
                  std::nullopt,
                  "Unsupported category-specific logging level -loglevel=net:" + CATEGORY_LEVEL_ERROR_TAIL},
        LevelCase{"EarlierValuesStay",
                  {"-loglevel=trace", "-loglevel=bogus", "-loglevel=info"},
                  KzLog::Level::Trace,
                  std::nullopt,
                  "Unsupported global logging level -loglevel=bogus. Valid values: info, debug, trace."}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string{info.param.name}; });

// ---- Start of logging ----

TEST_F(LoggingSetupTest, StartupLinesWithoutTimestamps)
{
    // With timestamps off the lines can be compared whole, and the start-up writes the separate
    // "Startup time" line.
    Parse({"-logtimestamps=0"});
    // This number of seconds is 2023-11-14T22:13:20Z, the time expected in the "Startup time"
    // line.
    SetMockTime(std::chrono::seconds{1700000000});
    const fs::path config{DataDir() / "zarnock.conf"};
    ASSERT_TRUE(RunStartup(config));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(warnings.empty());

    const std::string file{ReadFileText(DebugLog())};
    // A start puts five newlines into the file ahead of its first line, which sets it apart from
    // the run before. The other tests cut them off with substr(5).
    ASSERT_TRUE(file.starts_with("\n\n\n\n\n")) << file;
    const std::vector<std::string> lines{SplitLines(file.substr(5))};
    // The first two lines were logged before the file was open and come from the buffer, so their
    // place at the top shows that buffered lines are written first and in order. The config file
    // is not created, hence "(not found, skipping)".
    const std::vector<std::string> expected{
        "Vornalith version " + FormatVersionString() + " (release build)\n",
        PRIVACY_NOTICE,
        "Startup time: 2023-11-14T22:13:20Z\n",
        "Default data directory " + fs::PathToUtf8(dir.Path() / "xdg" / "Vornalith") + "\n",
        "Using data directory " + fs::PathToUtf8(NetDir()) + "\n",
        "Config file: " + fs::PathToUtf8(config) + " (not found, skipping)\n",
    };
    // Six fixed lines plus one for each of the two arguments, -datadir from Parse and
    // -logtimestamps, makes eight. The argument lines are then at indexes 6 and 7.
    ASSERT_EQ(lines.size(), expected.size() + 2) << file;
    for (size_t i{0}; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]);
    // The arguments follow, one line each.
    EXPECT_TRUE(lines[6].starts_with("Command-line arg: datadir=")) << lines[6];
    // Only the beginning is compared, so the way the value is printed is left open.
    EXPECT_TRUE(lines[7].starts_with("Command-line arg: logtimestamps=")) << lines[7];
}

// The counterpart of the test above: with the default timestamps the "Startup time" line is left
// out, so the data directory lines move up by one and are at indexes 2 and 3.
TEST_F(LoggingSetupTest, TimestampsReplaceTheStartupTimeLine)
{
    Parse({});
    ASSERT_TRUE(RunStartup(DataDir() / "zarnock.conf"));
    const std::vector<std::string> lines{SplitLines(ReadFileText(DebugLog()).substr(5))};
    // Needed because the checks below index into the list; the fatal form stops the test before a
    // short file leads to an access out of range.
    ASSERT_GE(lines.size(), 5U);
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
        // Makes the index and the substr below valid. A line of 21 characters or fewer would have
        // no message after its prefix.
        ASSERT_GT(line.size(), TIMESTAMP_PREFIX_SIZE) << line;
        EXPECT_EQ(line[TIMESTAMP_PREFIX_SIZE - 2], 'Z') << line;
        // The rest after the prefix, so messages can be compared without knowing the time they
        // were logged at.
        messages.push_back(line.substr(TIMESTAMP_PREFIX_SIZE));
    }
    EXPECT_TRUE(messages[0].starts_with("Vornalith version "));
    EXPECT_EQ(messages[1], PRIVACY_NOTICE);
    EXPECT_TRUE(messages[2].starts_with("Default data directory ")) << messages[2];
    EXPECT_TRUE(messages[3].starts_with("Using data directory ")) << messages[3];
    for (const std::string& m : messages)
        EXPECT_FALSE(m.starts_with("Startup time:")) << m;
}

TEST_F(LoggingSetupTest, ConsoleGetsTheSameLines)
{
    Parse({"-printtoconsole", "-logtimestamps=0"});
    // Capturing has to begin before the start, as the buffered lines reach the console during it.
    testing::internal::CaptureStdout();
    const bool started{RunStartup(DataDir() / "zarnock.conf")};
    LogAtInfo("after start");
    // Ends the capture before any check, so that a failed start does not leave stdout redirected
    // for the tests that follow.
    const std::string console{testing::internal::GetCapturedStdout()};
    ASSERT_TRUE(started);
    EXPECT_TRUE(console.starts_with("Vornalith version ")) << console;
    // The five separating newlines go to the file only. Apart from them both outputs are the same,
    // including the line logged after the start.
    EXPECT_EQ(console, ReadFileText(DebugLog()).substr(5));
    EXPECT_TRUE(console.ends_with("after start\n"));
}

// With both outputs off the start still succeeds and reports nothing, and the log file is not
// created.
TEST_F(LoggingSetupTest, NoFileAndNoConsoleWritesNothing)
{
    Parse({"-nodebuglogfile", "-printtoconsole=0"});
    testing::internal::CaptureStdout();
    const bool started{RunStartup(DataDir() / "zarnock.conf")};
    LogAtInfo("nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(started);
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(std::filesystem::exists(DebugLog()));
    // The logger buffers until it is started. An empty buffer shows that buffering ended here too,
    // though there was nowhere to write; otherwise the entries would pile up for the whole run.
    EXPECT_EQ(GetGlobalLogger().BufferedEntries(), 0U);
}

TEST_F(LoggingSetupTest, UnopenableFileFailsWithMessage)
{
    // The folders `missing/dir` do not exist and the start does not create them, so opening the
    // file fails with error 2, "No such file or directory".
    Parse({"-debuglogfile=missing/dir/debug.log", "-printtoconsole=0"});
    EXPECT_FALSE(RunStartup(DataDir() / "zarnock.conf"));
    const std::string text{"Could not open debug log file " +
                           fs::PathToUtf8(NetDir() / "missing/dir/debug.log") +
                           ": No such file or directory (2)"};
    // Fatal, because the next lines read the first entry.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].untranslated, text);
    EXPECT_EQ(errors[0].translated, text);
    EXPECT_TRUE(warnings.empty());
    // Nothing after the failure was logged: only the version line and the
    // privacy notice wait in the buffer.
    EXPECT_EQ(GetGlobalLogger().BufferedEntries(), 2U);
}

// The rows hold only the kind of config path. The expected texts contain the temporary folder and
// are put together in the test.
struct ConfigCase
{
    const char* name;
    // GivenMissing and DefaultMissing both point to a file that does not exist; they differ in
    // whether -conf was given, and that decides between a warning and a plain log line.
    enum class Kind { Disabled, Directory, File, GivenMissing, DefaultMissing } kind;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileLineTest : public LoggingSetupTest, public testing::WithParamInterface<ConfigCase>
{
};

// Sets up one kind of config path, runs a start and expects exactly one reaction: either one
// "Config file:" line in the log or one warning through the reporter.
TEST_P(ConfigFileLineTest, OneLineOrWarning)
{
    using Kind = ConfigCase::Kind;
    const Kind kind{GetParam().kind};
    const fs::path config{DataDir() / "my.conf"};
    const std::string text{fs::PathToUtf8(config)};
    std::vector<std::string> words{"-printtoconsole=0", "-logtimestamps=0"};
    // The switch fills one of these two optionals. The one left empty is checked as well, so a
    // case that produced both a line and a warning would fail.
    std::optional<std::string> line;
    std::optional<std::string> warning;
    switch (kind) {
    case Kind::Disabled:
        words.push_back("-noconf");
        line = "Config file: <disabled>\n";
        break;
    case Kind::Directory:
        std::filesystem::create_directories(config);
        // This line carries the "[warning]" prefix but goes to the log, not to the reporter, so
        // `warnings` is expected to stay empty.
        line = "[warning] Config file: " + text + " (is directory, not file)\n";
        break;
    case Kind::File:
        WriteTextFile(DataDir(), "my.conf", "");
        line = "Config file: " + text + "\n";
        break;
    case Kind::GivenMissing:
        // Giving the path on the command line is the only difference from DefaultMissing. A file
        // that was asked for and is missing gets a warning, while a missing default file is simply
        // skipped.
        words.push_back("-conf=" + text);
        warning = "The specified config file " + text + " does not exist";
        break;
    case Kind::DefaultMissing:
        line = "Config file: " + text + " (not found, skipping)\n";
        break;
    }
    Parse(words);
    std::vector<std::string> lines;
    // Registered before the start so that it receives the start-up lines. It writes to the local
    // `lines` by reference and must not be called after this function returns.
    GetGlobalLogger().PushBackCallback([&lines](const std::string& l) { lines.push_back(l); });
    // An empty path is how a disabled config file is passed on; the other kinds use the path of
    // my.conf.
    ASSERT_TRUE(RunStartup(kind == Kind::Disabled ? fs::path{} : config));

    std::vector<std::string> config_lines;
    for (const std::string& l : lines) {
        // Filtering first and comparing the whole list afterwards also catches a second "Config
        // file:" line.
        if (l.find("Config file:") != std::string::npos) config_lines.push_back(l);
    }
    if (line) {
        EXPECT_EQ(config_lines, std::vector<std::string>{*line});
    } else {
        EXPECT_TRUE(config_lines.empty());
    }
    if (warning) {
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].untranslated, *warning);
        EXPECT_EQ(warnings[0].translated, *warning);
    } else {
        EXPECT_TRUE(warnings.empty());
    }
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Options, ConfigFileLineTest,
                         testing::Values(ConfigCase{"Disabled", ConfigCase::Kind::Disabled},
                                         ConfigCase{"Directory", ConfigCase::Kind::Directory},
                                         ConfigCase{"File", ConfigCase::Kind::File},
                                         ConfigCase{"GivenMissing", ConfigCase::Kind::GivenMissing},
                                         ConfigCase{"DefaultMissing", ConfigCase::Kind::DefaultMissing}),
                         [](const testing::TestParamInfo<ConfigCase>& info) {
                             return std::string{info.param.name};
                         });

// ---- The file the log is opened on ----

struct LogTargetCase
{
    const char* name;
    //! Makes the entry -debuglogfile names (in `user`, a folder of the
    //! user's) and gives its option words.
    enum class Kind {
        HeldByOther,
        OtherContent,
        OwnConf,
        OwnPid,
        OwnCookie,
        OwnSettings,
        OwnStore,
        Folder,
        Empty,
        EarlierLog,
        OtherNodeLog,
        OtherNodeLogByTwoLinks,
        OtherNodeTopLog,
        //! Another node's data folder without its lock file (copied
        //! without it, never started), told by its record of the debug log
        //! files, or by its chain state folder.
        OtherNodeLogByRecord,
        OtherNodeLogByChainState,
        //! A stopped node's data folder whose name holds a tab.
        OtherNodeLogOddName,
        HardLinked
    } kind;
    //! The refusal's cause, or none when the file is taken.
    std::optional<std::string> why;
    //! How the refusal's way out begins.
    const char* way_out{"Choose"};
};

// Prints the case by its name in gtest messages, as the overloads for the other case types do.
void PrintTo(const LogTargetCase& c, std::ostream* os) { *os << c.name; }

class LogTargetTest : public LoggingSetupTest, public testing::WithParamInterface<LogTargetCase>
{
};

// Builds the file or folder for the case, points -debuglogfile at it through a symbolic link and
// starts logging. A refused target must give one exact error and keep its content; an accepted one
// must keep its old content and have the new log appended.
TEST_P(LogTargetTest, RefusedUnwrittenOrTaken)
{
    using Kind = LogTargetCase::Kind;
    const LogTargetCase& c{GetParam()};
    const fs::path user{dir.Path() / "user"};
    std::filesystem::create_directories(user);
    const fs::path config{DataDir() / "zarnock.conf"};
    // A real config file, so that the OwnConf case has an existing target with content of its own.
    WriteTextFile(DataDir(), "zarnock.conf", "server=1\n");
    const fs::path link{user / "lnk"};
    fs::path target;
    std::vector<std::string> words{"-printtoconsole=0"};
    // The fixture does not register these two, and OwnPid and OwnCookie use them. This has to
    // happen before Parse, which would refuse unknown options.
    for (const char* name : {"-pid=<file>", "-rpccookiefile=<loc>"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    // Declared outside the switch so that the lock is still held while the start runs below.
    std::optional<test_fixtures::FileLockHolder> holder;
    switch (c.kind) {
    case Kind::HeldByOther:
        // The content looks like a log line, so the lock is the only thing that speaks against
        // this file.
        WriteTextFile(user, "other.log", "2027-01-02T00:00:00Z another node's line\n");
        target = user / "other.log";
        // The lock is held from a child process, as another running program would hold it, and it
        // is a shared one: even a lock that allows other readers is enough for a refusal.
        holder.emplace(target, test_fixtures::FileLockHolder::By::ChildProcess, LOCK_SH);
        break;
    case Kind::OtherContent:
        // The text does not begin as a log does, which is the ground for refusing it.
        WriteTextFile(user, "notes", "my notes\n");
        target = user / "notes";
        break;
    case Kind::OwnConf:
        target = config;
        break;
    case Kind::OwnPid:
        WriteTextFile(user, "node.pid", "12345\n");
        target = user / "node.pid";
        words.push_back("-pid=" + fs::PathToUtf8(target));
        break;
    case Kind::OwnCookie:
        WriteTextFile(user, "cookie", "__cookie__:abc\n");
        target = user / "cookie";
        words.push_back("-rpccookiefile=" + fs::PathToUtf8(target));
        break;
    case Kind::OwnSettings:
        WriteTextFile(NetDir(), "settings.json", "{}\n");
        target = NetDir() / "settings.json";
        break;
    case Kind::OwnStore:
        std::filesystem::create_directories(NetDir() / "chainstate");
        // An empty file, which the Empty case shows to be acceptable elsewhere. It is refused here
        // for its place in the node's chainstate folder.
        WriteTextFile(NetDir() / "chainstate", "CURRENT", "");
        target = NetDir() / "chainstate" / "CURRENT";
        break;
    case Kind::Folder:
        std::filesystem::create_directories(user / "folder");
        target = user / "folder";
        break;
    case Kind::Empty:
        WriteTextFile(user, "empty.log", "");
        target = user / "empty.log";
        break;
    case Kind::EarlierLog:
        // Has the shape of a log left by an earlier run: five newlines, then a line with a
        // timestamp. It is accepted and continued.
        WriteTextFile(user, "earlier.log", "\n\n\n\n\n2027-01-02T00:00:00Z an earlier line\n");
        target = user / "earlier.log";
        break;
    case Kind::OtherNodeLog:
    case Kind::OtherNodeLogByTwoLinks:
    case Kind::OtherNodeTopLog:
    case Kind::OtherNodeLogByRecord:
    case Kind::OtherNodeLogByChainState:
    case Kind::OtherNodeLogOddName: {
        // A stopped node's network data folder: its lock file is there,
        // held by no one (or, copied without it, what else it holds).
        const fs::path other{dir.Path() / (c.kind == Kind::OtherNodeLogOddName ? "o\tx" : "other") /
                             "regtest"};
        std::filesystem::create_directories(other);
        // One sign of a node's folder per case: the record file, the chainstate folder or the lock
        // file. With only one present, the cause in the error shows which sign was recognised.
        if (c.kind == Kind::OtherNodeLogByRecord) {
            WriteTextFile(other, "debuglog.ids", "# debug log files this node made (device inode)\n");
        } else if (c.kind == Kind::OtherNodeLogByChainState) {
            std::filesystem::create_directories(other / "chainstate");
        } else {
            WriteTextFile(other, ".lock", "");
        }
        // For OtherNodeTopLog the log lies one level higher, in `other` itself, while the lock
        // file is in its `regtest` subfolder. The check has to look into subfolders to notice the
        // node.
        const fs::path log_folder{c.kind == Kind::OtherNodeTopLog ? fs::path{other.parent_path()} : other};
        WriteTextFile(log_folder, "debug.log", "\n\n\n\n\n2027-01-02T00:00:00Z the other node's line\n");
        target = log_folder / "debug.log";
        // Makes the chain lnk, second, debug.log. The expected error names only the first link,
        // the one the user gave, together with the folder where the chain ends.
        if (c.kind == Kind::OtherNodeLogByTwoLinks) {
            std::filesystem::create_symlink(target, user / "second");
            target = user / "second";
        }
        break;
    }
    case Kind::HardLinked:
        WriteTextFile(user, "first.log", "\n\n\n\n\n2027-01-02T00:00:00Z a line\n");
        // The file now has two names and a link count of 2, which is the number in the expected
        // message. Its content is that of a log, so the second name is the only reason left for
        // refusing it.
        std::filesystem::create_hard_link(user / "first.log", user / "second.log");
        target = user / "second.log";
        break;
    }
    const bool is_folder{c.kind == Kind::Folder};
    // Read before the start, to compare afterwards. A folder cannot be read as text and gets an
    // empty string that is not used in its check.
    const std::string before{is_folder ? "" : ReadFileText(target)};
    // Through a link in the user's folder, as the name is given.
    std::filesystem::create_symlink(target, link);
    words.push_back("-debuglogfile=" + fs::PathToUtf8(link));
    Parse(words);

    const bool started{RunStartup(config)};
    if (c.why) {
        EXPECT_FALSE(started);
        // A copy, because the test parameter is constant and the placeholders are replaced in
        // place.
        std::string why{*c.why};
        for (const auto& [word, path] : {std::pair<std::string, fs::path>{"<net>", NetDir()},
                                         {"<other>", dir.Path() / "other"},
                                         {"<odd>", dir.Path() / "o\tx"}}) {
            // The path is resolved only if its placeholder occurs in the cause. This matters
            // because `canonical` throws for a path that does not exist, and the folders `other`
            // and "o\tx" are made only in some cases.
            if (const size_t at{why.find(word)}; at != std::string::npos) {
                why.replace(at, word.size(),
                            KzLog::EscapePathText(fs::PathToUtf8(std::filesystem::canonical(path))));
            }
        }
        // The link appears as the user gave it, neither resolved nor escaped, so it is replaced
        // apart from the folders. The 6 is the length of "<link>".
        if (const size_t at{why.find("<link>")}; at != std::string::npos) {
            why.replace(at, 6, fs::PathToUtf8(link));
        }
        const std::string text{"Cannot use the debug log file '" + fs::PathToUtf8(link) + "': " + why +
                               "; nothing is written there. " + c.way_out +
                               " another path with -debuglogfile=<file>."};
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].untranslated, text);
        if (!is_folder) {
            // Shows that a refusal comes before anything is written, including the five newlines.
            EXPECT_EQ(ReadFileText(target), before);
        }
        return;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(errors.empty());
    const std::string after{ReadFileText(target)};
    // The old content has to be in front, byte for byte, followed by the five newlines of the new
    // start: the file is appended to, not replaced.
    ASSERT_TRUE(after.starts_with(before + "\n\n\n\n\n")) << after;
    // The search begins behind the old content, so a version line from an earlier run could not
    // satisfy it.
    EXPECT_NE(after.find("Vornalith version ", before.size()), std::string::npos) << after;
}

// Empty and EarlierLog have no cause and are the accepted targets. HardLinked is the one row with
// its own way out, since removing the other names helps there as well as choosing another path.
INSTANTIATE_TEST_SUITE_P(
    Targets, LogTargetTest,
    testing::Values(
        LogTargetCase{
            "HeldByOther", LogTargetCase::Kind::HeldByOther,
            "it is a file another running program holds with a lock (a running node's log, PID, cookie, "
            "settings or configuration file, or a database in use, perhaps)"},
        LogTargetCase{"OtherContent", LogTargetCase::Kind::OtherContent,
                      "it holds something other than a log of this node"},
        LogTargetCase{"OwnConf", LogTargetCase::Kind::OwnConf,
                      "it is this node's configuration file (-conf)"},
        LogTargetCase{"OwnPid", LogTargetCase::Kind::OwnPid, "it is this node's PID file (-pid)"},
        LogTargetCase{"OwnCookie", LogTargetCase::Kind::OwnCookie,
                      "it is this node's cookie file (-rpccookiefile)"},
        LogTargetCase{"OwnSettings", LogTargetCase::Kind::OwnSettings,
                      "it is this node's settings file (-settings)"},
        LogTargetCase{"OwnStore", LogTargetCase::Kind::OwnStore,
                      "it lies in this node's folder '<net>/chainstate'"},
        LogTargetCase{"Folder", LogTargetCase::Kind::Folder, "it is a folder"},
        LogTargetCase{"Empty", LogTargetCase::Kind::Empty, std::nullopt},
        LogTargetCase{"EarlierLog", LogTargetCase::Kind::EarlierLog, std::nullopt},
        // Judged where the links lead: a stopped node's log is refused as
        // its own path is, the link named.
        LogTargetCase{
            "OtherNodeLog", LogTargetCase::Kind::OtherNodeLog,
            "it leads (through the link '<link>') into the data folder '<other>/regtest' of another "
            "node (the folder holds its .lock file)"},
        LogTargetCase{
            "OtherNodeLogByTwoLinks", LogTargetCase::Kind::OtherNodeLogByTwoLinks,
            "it leads (through the link '<link>') into the data folder '<other>/regtest' of another "
            "node (the folder holds its .lock file)"},
        LogTargetCase{"OtherNodeTopLog", LogTargetCase::Kind::OtherNodeTopLog,
                      "it leads (through the link '<link>') into the data folder '<other>' of another node "
                      "(its subfolder 'regtest' holds its .lock file)"},
        LogTargetCase{
            "OtherNodeLogByRecord", LogTargetCase::Kind::OtherNodeLogByRecord,
            "it leads (through the link '<link>') into the data folder '<other>/regtest' of another "
            "node (the folder holds its debuglog.ids record of the debug log files)"},
        LogTargetCase{
            "OtherNodeLogByChainState", LogTargetCase::Kind::OtherNodeLogByChainState,
            "it leads (through the link '<link>') into the data folder '<other>/regtest' of another "
            "node (the folder holds its chainstate chain state folder)"},
        // The other folder's name escaped as the message's other paths are.
        LogTargetCase{"OtherNodeLogOddName", LogTargetCase::Kind::OtherNodeLogOddName,
                      "it leads (through the link '<link>') into the data folder '<odd>/regtest' of another "
                      "node (the folder holds its .lock file)"},
        LogTargetCase{"HardLinked", LogTargetCase::Kind::HardLinked,
                      "it has 2 names (hard links), so another program or node may write or read it under "
                      "another name",
                      "Remove its other names, or choose"}),
    [](const testing::TestParamInfo<LogTargetCase>& info) { return std::string{info.param.name}; });

// ---- Shrinking ----

struct ShrinkCase
{
    const char* name;
    std::vector<std::string> words;
    // Whether only the end of the old file is expected to remain.
    bool shrunk;
    bool written; // false when file output is off
};

void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class ShrinkAtStartTest : public LoggingSetupTest, public testing::WithParamInterface<ShrinkCase>
{
};

// Starts logging on an existing file just above the size at which shrinking applies, and checks
// that the old content is cut, or kept whole, before the new lines are appended.
TEST_P(ShrinkAtStartTest, ShrinksBeforeWriting)
{
    const ShrinkCase& c{GetParam()};
    // One byte over the threshold, in a pattern that shows which part stayed.
    std::string old_content(KzLog::Logger::SHRINK_THRESHOLD + 1, '\0');
    // The letters repeat every 23 bytes. A tail cut off at a wrong place would differ from the
    // expected one unless the shift were a multiple of 23.
    for (size_t i{0}; i < old_content.size(); ++i)
        old_content[i] = static_cast<char>('a' + i % 23);
    // Begins as a log line does: a file of other content is refused unwritten.
    const std::string first_line{"2027-01-02T00:00:00Z first\n"};
    // Replaces as many bytes as it inserts, so the size stays at one byte over the threshold.
    old_content.replace(0, first_line.size(), first_line);
    WriteTextFile(NetDir(), "debug.log", old_content);
    std::vector<std::string> words{c.words};
    words.push_back("-printtoconsole=0");
    Parse(words);
    ASSERT_TRUE(RunStartup(DataDir() / "zarnock.conf"));

    const std::string file{ReadFileText(DebugLog())};
    // With file output off the old file must be left alone, neither shrunk nor appended to.
    if (!c.written) {
        EXPECT_EQ(file, old_content);
        return;
    }
    // When shrunk, exactly the last RECENT_DEBUG_HISTORY_SIZE bytes are expected, from the first
    // kept byte on and with nothing put in front.
    const std::string kept{
        c.shrunk ? old_content.substr(old_content.size() - KzLog::Logger::RECENT_DEBUG_HISTORY_SIZE)
                 : old_content};
    // Fatal, because the substr below throws if the file is shorter than the kept part.
    ASSERT_GT(file.size(), kept.size() + 5);
    // Compared to a plain true or false, so that a failure does not print the whole of two large
    // strings.
    EXPECT_TRUE(file.compare(0, kept.size(), kept) == 0);
    EXPECT_EQ(file.substr(kept.size(), 5), "\n\n\n\n\n");
    EXPECT_TRUE(file.find("Vornalith version ", kept.size()) != std::string::npos);
}

// By default shrinking depends on -debug: on without it, off with -debug=net. An explicit
// -shrinkdebugfile decides over that in either direction. NoFileNoShrink shows that nothing is
// shrunk when the log file is disabled, although -debug is not set.
INSTANTIATE_TEST_SUITE_P(
    Options, ShrinkAtStartTest,
    testing::Values(ShrinkCase{"NoDebugShrinks", {}, true, true},
                    ShrinkCase{"DebugKeepsWholeFile", {"-debug=net"}, false, true},
                    ShrinkCase{"ExplicitShrinkWithDebug", {"-debug=net", "-shrinkdebugfile"}, true, true},
                    ShrinkCase{"ShrinkOff", {"-shrinkdebugfile=0"}, false, true},
                    ShrinkCase{"NoFileNoShrink", {"-nodebuglogfile"}, false, false}),
    [](const testing::TestParamInfo<ShrinkCase>& info) { return std::string{info.param.name}; });

// ---- Rate limiter ----

bool WaitFor(const std::function<bool()>& done)
{
    // The steady clock does not follow mock time or changes of the system time, so the wait cannot
    // be cut short or prolonged by them.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    // The condition is tested before the deadline, so it is evaluated at least once and a result
    // that is already there returns without a pause.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return true;
}

// Follows one window of the rate limiter: set-up queues a reset, a line over the budget is
// reported, and running the queued reset starts logging again.
TEST_F(LoggingSetupTest, RateLimiterBudgetWindowAndReset)
{
    Parse({});
    CScheduler scheduler;
    LogCapture capture;
    // Taken on both sides of the call, because the exact moment at which the task is queued is not
    // known. The due time has to lie between these two moments, each moved by one window.
    const auto before{CScheduler::Clock::now()};
    init::SetupLogRateLimiter(args, scheduler);
    const auto after{CScheduler::Clock::now()};

    // The reset task is queued one window ahead.
    CScheduler::Clock::time_point first, last;
    // Nothing runs the queue yet, so the task can be inspected without a race with a service
    // thread.
    ASSERT_EQ(scheduler.QueueInfo(first, last), 1U);
    EXPECT_GE(first, before + init::LOG_RATE_LIMIT_WINDOW);
    EXPECT_LE(first, after + init::LOG_RATE_LIMIT_WINDOW);

    // One line over the budget is refused and reported with budget and window.
    LogAtInfo("%s", std::string(init::LOG_RATE_LIMIT_BYTES + 1, 'x'));
    const auto lines{capture.Lines()};
    // Searched for by text, as the report need not be the first captured line.
    const auto excessive{std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Excessive logging") != l.npos;
    })};
    ASSERT_NE(excessive, lines.end());
    // The budget is 1048576 bytes, which is 1024 * 1024, and the window of 3600 seconds is one
    // hour. The test's line has one byte more than the budget before its newline is counted.
    EXPECT_NE(excessive->find(">1048576 bytes logged during the last time window of 3600s"),
              std::string::npos)
        << *excessive;

    // Running the queued task ends the window.
    scheduler.ForwardMockTime(init::LOG_RATE_LIMIT_WINDOW);
    scheduler.m_service_thread = std::thread{[&] { scheduler.ServiceLoop(); }};
    // The reset runs on the service thread, so its message may appear at any time after the start.
    // The lines are fetched afresh on each try.
    const bool restarted{WaitFor([&] {
        const auto now_lines{capture.Lines()};
        return std::any_of(now_lines.begin(), now_lines.end(),
                           [](const std::string& l) { return l.find("Restarting logging from") != l.npos; });
    })};
    // Stopped whatever the result was, and before `scheduler` goes out of scope with its thread
    // still in the loop. The check comes afterwards for that reason.
    scheduler.stop();
    EXPECT_TRUE(restarted);
}

// With -logratelimit=0 no reset is queued and a line that would exceed the budget goes through
// whole, after one line saying that limiting is off.
TEST_F(LoggingSetupTest, RateLimiterDisabled)
{
    Parse({"-logratelimit=0"});
    CScheduler scheduler;
    LogCapture capture;
    init::SetupLogRateLimiter(args, scheduler);
    CScheduler::Clock::time_point first, last;
    EXPECT_EQ(scheduler.QueueInfo(first, last), 0U);
    LogAtInfo("%s", std::string(init::LOG_RATE_LIMIT_BYTES + 1, 'x'));
    const auto lines{capture.Lines()};
    // Exactly two lines: a third would mean that a report about excessive logging was added.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "Log rate limiting disabled\n");
    // The budget, the one byte beyond it and the newline: LOG_RATE_LIMIT_BYTES + 1 + 1. So the
    // long line was not shortened.
    EXPECT_EQ(lines[1].size(), init::LOG_RATE_LIMIT_BYTES + 2);
}

} // namespace

// ---- The record of the node's own debug log files ----

namespace {
//! A second registry for another data folder, as a second node's start
//! reads its options.
struct OtherNodeArgs
{
    explicit OtherNodeArgs(const fs::path& datadir, std::vector<std::string> words = {})
    {
        // The folder is made before the options are parsed, so that the -datadir value names a
        // folder that exists.
        std::filesystem::create_directories(datadir);
        init::RegisterLoggingOptions(args);
        for (const char* name : {"-datadir=<dir>", "-conf=<file>", "-daemon", "-help-debug"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        words.insert(words.begin(), "-datadir=" + fs::PathToUtf8(datadir));
        std::string error;
        // The non-fatal form is needed here, because gtest's fatal assertions return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(args.Parse(words, error)) << error;
        args.ResetDataDirCache();
        // A path to a file that the tests do not create. These tests compare errors and log files,
        // so a missing config file does not matter.
        args.SetConfigFilePath(datadir / "zarnock.conf");
    }
    TestArgsManager args;
};
} // namespace

//! Starts of nodes that hold their network data folder's lock, as the
//! daemon takes it before logging starts: the record is kept there.
class RecordedLogTest : public LoggingSetupTest
{
protected:
    // The logger is reset before the folder locks are given up, in the order StartAndStop uses
    // too. The locks are released here as well, because a failed assertion can end a test between
    // taking a lock and releasing it.
    void TearDown() override
    {
        ResetGlobalLoggerSettings(GetGlobalLogger());
        util::ReleaseAllDirectoryLocks();
        LoggingSetupTest::TearDown();
    }
    //! One start and stop of a node with `node_args` on its folder.
    bool StartAndStop(ArgsManager& node_args)
    {
        const fs::path netdir{node_args.GetNetworkDataDir()};
        // Makes the folder on a first start. Its existence therefore says nothing about whether it
        // is new, which is judged by the lock file instead.
        std::filesystem::create_directories(netdir);
        // As the daemon's start tells it, before its lock: a folder with no
        // lock file is new.
        GetGlobalLogger().m_data_folder_new = !std::filesystem::exists(netdir / ".lock");
        EXPECT_EQ(util::LockDirectory(netdir, ".lock"), util::LockResult::Success);
        init::ApplyLoggingOptions(node_args);
        init::LogPackageVersion();
        // Kept in a variable so that the logger is reset and the lock released after a refused
        // start too. Without that the next start in the same test would begin with a used logger
        // and a held lock.
        const bool started{init::StartLogging(node_args, reporter)};
        ResetGlobalLoggerSettings(GetGlobalLogger());
        util::ReleaseDirectoryLock(netdir, ".lock");
        return started;
    }
};

// Without timestamps two starts in the same second write the same first
// lines but for the data folder they name: the fingerprint covers that
// line, so another node's log copied into a folder is refused there, while
// the folder's own copy (the folder copied whole) is taken.
TEST_F(RecordedLogTest, TheStartLinesTellACopyOfTheOwnLogFromAnotherNodes)
{
    SetMockTime(std::chrono::seconds{1700000000});
    // Timestamps are off and the mock time is fixed, so the first lines of the two nodes differ
    // only in the data folder.
    OtherNodeArgs a{dir.Path() / "a", {"-logtimestamps=0"}};
    OtherNodeArgs b{dir.Path() / "b", {"-logtimestamps=0"}};
    ASSERT_TRUE(StartAndStop(a.args));
    ASSERT_TRUE(StartAndStop(b.args));
    const fs::path a_log{dir.Path() / "a" / "regtest" / "debug.log"};
    const fs::path b_log{dir.Path() / "b" / "regtest" / "debug.log"};
    // Read after the first start and before the copy is used, to show later that the copy's log
    // continues this text.
    const std::string a_text{ReadFileText(a_log)};

    // Takes the record, the lock file and the log along, as a user copying the folder would. The
    // copied log has a new inode, so it has to be recognised by its first lines.
    std::filesystem::copy(dir.Path() / "a", dir.Path() / "acopy", std::filesystem::copy_options::recursive);
    OtherNodeArgs copy{dir.Path() / "acopy", {"-logtimestamps=0"}};
    ASSERT_TRUE(StartAndStop(copy.args)) << (errors.empty() ? "" : errors[0].untranslated);
    EXPECT_TRUE(ReadFileText(dir.Path() / "acopy" / "regtest" / "debug.log").starts_with(a_text));

    // Node `a` keeps its record but now finds the log of `b` under its usual name. Removing the
    // file first is needed because copy_file fails by default if the target exists.
    std::filesystem::remove(a_log);
    std::filesystem::copy_file(b_log, a_log);
    const std::string b_text{ReadFileText(a_log)};
    ASSERT_FALSE(StartAndStop(a.args));
    // One message in total also proves that the start on the copied folder reported nothing.
    ASSERT_EQ(errors.size(), 1U);
    const std::string record{fs::PathToUtf8(dir.Path() / "a" / "regtest" / "debuglog.ids")};
    EXPECT_EQ(
        errors[0].untranslated,
        "Cannot use the debug log file '" + fs::PathToUtf8(a_log) +
            "': it was not made by this node (its record of the debug log files it made, '" + record +
            "', does not hold it); nothing is written there. Move it aside (the node then makes a new log "
            "at that name), or choose another path with -debuglogfile=<file>.");
    EXPECT_EQ(ReadFileText(a_log), b_text);
}

// The record itself is refused as the log by its name, before anything is
// made or written; a record that is a folder is told as such, with a way
// out that works.
TEST_F(RecordedLogTest, TheRecordIsNeverTheLogAndABadRecordIsToldAsSuch)
{
    OtherNodeArgs first{DataDir()};
    // This first start creates both the log and the record that the rest of the test works with.
    ASSERT_TRUE(StartAndStop(first.args));
    const fs::path record{NetDir() / "debuglog.ids"};
    const std::string kept{ReadFileText(record)};
    // The relative name is resolved in the network folder, so it leads exactly to the record.
    OtherNodeArgs at_record{DataDir(), {"-debuglogfile=debuglog.ids"}};
    EXPECT_FALSE(StartAndStop(at_record.args));
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].untranslated,
              "Cannot use the debug log file '" + fs::PathToUtf8(record) +
                  "': it is this node's record of the debug log files it made; nothing is "
                  "written there. Choose another path with -debuglogfile=<file>.");
    EXPECT_EQ(ReadFileText(record), kept);

    std::filesystem::remove(record);
    // A folder takes the place of the record. The debug log from the first start is still there
    // and is not the cause of the refusal, which the message has to make clear.
    std::filesystem::create_directory(record);
    OtherNodeArgs plain{DataDir()};
    EXPECT_FALSE(StartAndStop(plain.args));
    // The second message, as the one from the attempt on the record is still in the list.
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(
        errors[1].untranslated,
        "Cannot use the debug log file '" + fs::PathToUtf8(DebugLog()) +
            "': this node's record of the debug log files it made, '" + fs::PathToUtf8(record) +
            "', is a folder; nothing is written there. Move the record aside or remove it: the next start "
            "then judges the log as in a folder an earlier build used, and makes a new record.");
    // Does what the message advises and starts again with the same options. The start has to
    // accept the existing log and write a new record as a regular file.
    std::filesystem::remove(record);
    EXPECT_TRUE(StartAndStop(plain.args));
    EXPECT_TRUE(std::filesystem::is_regular_file(record));
}

// A data folder restored at its own path from a backup is another folder:
// it refuses the log its original kept outside it, and the refusal names
// both ways out, each of which works (moving the log aside is one).
TEST_F(RecordedLogTest, ARestoredFolderRefusesItsOutsideLogWithTheWaysOutThatWork)
{
    // Outside the data folder, so copying the folder does not copy the log, and both folders end
    // up naming the same file.
    const fs::path log{dir.Path() / "logs" / "n.log"};
    // Made by hand, since a start does not create missing parent folders of the log.
    std::filesystem::create_directories(log.parent_path());
    const fs::path folder{dir.Path() / "d"};
    OtherNodeArgs node{folder, {"-debuglogfile=" + fs::PathToUtf8(log)}};
    ASSERT_TRUE(StartAndStop(node.args));
    // Restored at its own path: the original kept aside, so that the copy
    // gets inodes of its own.
    std::filesystem::rename(folder, dir.Path() / "d.old");
    std::filesystem::copy(dir.Path() / "d.old", folder, std::filesystem::copy_options::recursive);
    const std::string kept{ReadFileText(log)};
    // The same options as before on the restored folder. What differs is the folder itself, whose
    // record was written for the one now called d.old.
    OtherNodeArgs restored{folder, {"-debuglogfile=" + fs::PathToUtf8(log)}};
    ASSERT_FALSE(StartAndStop(restored.args));
    ASSERT_EQ(errors.size(), 1U);
    const std::string record{fs::PathToUtf8(folder / "regtest" / "debuglog.ids")};
    EXPECT_EQ(
        errors[0].untranslated,
        "Cannot use the debug log file '" + fs::PathToUtf8(log) +
            "': it is a debug log file of the data folder this one was copied or restored from (its "
            "record of the debug log files it made, '" +
            record +
            "', was written for another folder), and it lies outside this data folder; nothing is "
            "written there. Choose another path with -debuglogfile=<file>. The log is still that "
            "folder's while it is used: only where that folder is gone (this one restored in its place), "
            "move the log aside, and the node then makes a new log at that name.");
    EXPECT_EQ(ReadFileText(log), kept);
    // The way out that the message offers for a folder that replaces a lost one. Once the name is
    // free, the node can make a new log there.
    std::filesystem::rename(log, fs::PathToUtf8(log) + ".old");
    EXPECT_TRUE(StartAndStop(restored.args)) << errors.back().untranslated;
    EXPECT_TRUE(std::filesystem::is_regular_file(log));
    // The log that was moved aside still has the text it had before both starts of the restored
    // folder.
    EXPECT_EQ(ReadFileText(fs::PathToUtf8(log) + ".old"), kept);
}

// A log in the data folder's root, beside the network folder, is copied and
// restored with the folder as one in it is: a copy of the folder takes its
// own copy of that log.
TEST_F(RecordedLogTest, ALogInTheDataFoldersRootIsTheCopysOwn)
{
    const fs::path folder{dir.Path() / "d"};
    // Relative to the network folder d/regtest, so it leads to d/root.log. In the copy the same
    // words lead to dcopy/root.log, which is why both nodes can use the same option.
    OtherNodeArgs node{folder, {"-debuglogfile=../root.log"}};
    ASSERT_TRUE(StartAndStop(node.args)) << errors.back().untranslated;
    const std::string kept{ReadFileText(folder / "root.log")};
    // An empty file would make the starts_with check below pass whatever the copy's log held.
    ASSERT_FALSE(kept.empty());
    const fs::path copy{dir.Path() / "dcopy"};
    std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive);
    OtherNodeArgs copied{copy, {"-debuglogfile=../root.log"}};
    EXPECT_TRUE(StartAndStop(copied.args)) << (errors.empty() ? "" : errors.back().untranslated);
    const std::string after{ReadFileText(copy / "root.log")};
    EXPECT_TRUE(after.starts_with(kept));
    // Longer than before and with the old text in front: the second start appended to the copied
    // log and did not start a new one.
    EXPECT_GT(after.size(), kept.size());
    // The copy wrote to its own file; the log of the first folder is as it was.
    EXPECT_EQ(ReadFileText(folder / "root.log"), kept);
}

// A record that cannot be saved refuses every new log file alike: the
// message names the record, the cause, and the way that works (a record
// that can be written), which does.
TEST_F(RecordedLogTest, ARecordThatCannotBeSavedIsToldWithTheWayThatWorks)
{
    OtherNodeArgs first{DataDir()};
    ASSERT_TRUE(StartAndStop(first.args));
    // With its log gone, the next start has to make a new file and therefore has to save the
    // record. With the old log in place the save might not be tried.
    std::filesystem::remove(DebugLog());
    const fs::path record{NetDir() / "debuglog.ids"};
    const std::string kept{ReadFileText(record)};

    OtherNodeArgs plain{DataDir()};
    // The steps of StartAndStop are written out here, because the file size limit must cover
    // StartLogging and nothing else.
    ASSERT_EQ(util::LockDirectory(NetDir(), ".lock"), util::LockResult::Success);
    init::ApplyLoggingOptions(plain.args);
    // No file may grow: the record's save fails as on an immutable record
    // or a full disk, while the empty new log may still be made.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Kept for putting the limit back. It is a process-wide setting and would make later writes to
    // files fail, in other tests too.
    const rlimit before{limit};
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. When it is
    // ignored, the write fails with EFBIG instead, which is the "File too large (27)" in the
    // expected message.
    const auto signal_before{std::signal(SIGXFSZ, SIG_IGN)};
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights. At 0 an empty file can still be created but not one byte
    // written.
    limit.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The result is stored and checked after the limit and the signal handling are restored, so
    // that the checks do not run under the restriction.
    const bool started{init::StartLogging(plain.args, reporter)};
    ::setrlimit(RLIMIT_FSIZE, &before);
    // Restored after the limit is lifted; the other order would leave a moment in which a write
    // could end the process.
    std::signal(SIGXFSZ, signal_before);
    ResetGlobalLoggerSettings(GetGlobalLogger());
    util::ReleaseDirectoryLock(NetDir(), ".lock");
    EXPECT_FALSE(started);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].untranslated,
              "Cannot use the debug log file '" + fs::PathToUtf8(DebugLog()) +
                  "': the record of the debug log files this node made, '" + fs::PathToUtf8(record) +
                  "', could not be saved (File too large (27)); nothing is written there. Every other log "
                  "path needs the record saved as well: make the record writable (an immutable flag "
                  "removed, room made on its disk) and start again.");
    // The failed save must leave the earlier record complete, not cut off or emptied, because the
    // next start relies on it.
    EXPECT_EQ(ReadFileText(record), kept);
    // An empty log that was made before the save failed must not remain, as the record would not
    // hold it.
    EXPECT_FALSE(std::filesystem::exists(DebugLog()));
    // The same registry starts without trouble once files may grow again, which shows that the
    // failed attempt left nothing behind that stands in the way.
    EXPECT_TRUE(StartAndStop(plain.args)) << errors.back().untranslated;
    EXPECT_TRUE(std::filesystem::exists(DebugLog()));
}
