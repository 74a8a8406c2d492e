/*
 * Feeds lists of -debug, -debugexclude and -loglevel values to the functions of init and compares
 * the results, and what reaches the global logger, with exact expectations. Two tables drive the
 * parameterized tests, where an empty error means success; the plain tests cover a warning, the
 * stored levels, the version line and how a refused value is shown. The tests share one global
 * logger, and each builds a LogCapture before it calls init, so that the lines of that call are
 * caught.
 */
#include <util/logging/options.h>

#include <util/logging/logging.h>
#include <test/fixtures/log_capture.h>
#include <util/base/version.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string PRIVACY_NOTICE{
    "Log output may contain privacy-sensitive information. Be cautious when sharing logs.\n"};
// Becomes part of the expected category errors word for word, so a category added or renamed in
// the logger must be changed here too, at its alphabetical place. Names the option takes but the
// message leaves out, such as all, do not belong here.
const std::string CATEGORY_LIST{"addrman, bench, blockstorage, cmpctblock, coindb, estimatefee, http, i2p, "
                                "ipc, kernel, leveldb, mempool, "
                                "mempoolrej, mining, net, privatebroadcast, proxy, prune, qt, rand, reindex, "
                                "rpc, scan, selectcoins, tor, "
                                "txpackages, txreconciliation, validation, walletdb, zmq"};

//! The refused values as written, so that the tables read as the texts do.
const init::ShownValueFn AS_WRITTEN{[](const std::string& value) { return value; }};

struct CategoryCase
{
    const char* name;
    std::vector<std::string> debug;
    std::vector<std::string> exclude;
    // Checked on failing rows too: what was applied before the refusal stays, so EarlierValuesStay
    // expects NET beside its error.
    uint64_t mask;
    std::string error; // empty on success
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CategoryCase; without it a failure would print the raw bytes of the row.
void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.name; }

class SetLoggingCategoriesTest : public testing::TestWithParam<CategoryCase>
{
};

TEST_P(SetLoggingCategoriesTest, AppliesDebugThenExclude)
{
    const CategoryCase& c{GetParam()};
    LogCapture capture;
    const auto result{init::SetLoggingCategories(c.debug, c.exclude, AS_WRITTEN)};
    EXPECT_EQ(GetGlobalLogger().GetCategoryMask(), c.mask);
    const auto lines{capture.Lines()};
    if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << util::ResultErrorMessage(result).untranslated;
        // Ends the test when nothing was logged, since back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), PRIVACY_NOTICE);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(util::ResultErrorMessage(result).untranslated, c.error);
        EXPECT_EQ(util::ResultErrorMessage(result).translated, c.error);
        // The notice is due on success only, so it may not stand anywhere among the lines of a
        // refused call.
        for (const auto& line : lines)
            EXPECT_NE(line, PRIVACY_NOTICE);
    }
}

// A 0 or none clears what came before it, and none also spares it the check: bogus before none
// passes, bogus after it fails. An empty value or 1 turns everything on. Exclusions follow the
// whole debug list: in BadExclusion net and tor set both bits, tor is taken off, then bogus fails
// and NET remains. NET is made a 64-bit value before the complement, so that the upper bits of the
// mask stay set. The row names become test names and must be unique, without spaces.
INSTANTIATE_TEST_SUITE_P(
    Options, SetLoggingCategoriesTest,
    testing::Values(
        CategoryCase{"Nothing", {}, {}, 0, ""}, CategoryCase{"OneCategory", {"net"}, {}, KzLog::NET, ""},
        CategoryCase{"ZeroResets", {"net", "0", "tor"}, {}, KzLog::TOR, ""},
        CategoryCase{"NoDebugLast", {"net", "0"}, {}, 0, ""},
        CategoryCase{"InvalidBeforeNone", {"bogus", "none"}, {}, 0, ""},
        CategoryCase{
            "InvalidAfterNone", {"none", "bogus"}, {}, 0, "Unsupported logging category -debug=bogus."},
        CategoryCase{"BareDebug", {""}, {}, KzLog::ALL, ""},
        CategoryCase{"AllButNet", {"1"}, {"net"}, KzLog::ALL & ~uint64_t{KzLog::NET}, ""},
        CategoryCase{"ExcludeAll", {"net"}, {"all"}, 0, ""},
        CategoryCase{"ExclusionWinsWhateverTheOrder", {"tor", "net"}, {"tor"}, KzLog::NET, ""},
        CategoryCase{"EarlierValuesStay",
                     {"net", "bogus", "tor"},
                     {},
                     KzLog::NET,
                     "Unsupported logging category -debug=bogus."},
        CategoryCase{"CaseCounts", {"NET"}, {}, 0, "Unsupported logging category -debug=NET."},
        CategoryCase{"BadExclusion",
                     {"net", "tor"},
                     {"tor", "bogus"},
                     KzLog::NET,
                     "Unsupported logging category -debugexclude=bogus."}),
    [](const testing::TestParamInfo<CategoryCase>& info) { return std::string{info.param.name}; });

TEST(SetLoggingCategoriesTest, LibeventIsAcceptedAndWarns)
{
    LogCapture capture;
    ASSERT_TRUE(init::SetLoggingCategories({"libevent"}, {}, AS_WRITTEN).has_value());
    // The name is accepted, but no bit stands for it.
    EXPECT_EQ(GetGlobalLogger().GetCategoryMask(), 0u);
    // Comparing the whole vector also fixes the order, the warning before the notice, and that
    // nothing else is logged.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"[warning] The logging category `libevent` is deprecated, "
                                        "does nothing, and will be removed in a future version\n",
                                        PRIVACY_NOTICE}));
}

// Holds no expected level: the table judges success and the error text, while LevelsReachTheLogger
// looks at what is stored.
struct LevelCase
{
    const char* name;
    std::vector<std::string> values;
    std::string error; // empty on success
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

std::string GlobalError(const std::string& value)
{
    return "Unsupported global logging level -loglevel=" + value + ". Valid values: info, debug, trace.";
}

// Expected once a value counts as category-specific, whether its category, its level or its number
// of pieces is wrong; the message does not tell which.
std::string CategoryError(const std::string& value)
{
    return "Unsupported category-specific logging level -loglevel=" + value +
           ". Expected -loglevel=<category>:<loglevel>. Valid categories: " + CATEGORY_LIST +
           ". Valid loglevels: info, debug, trace.";
}

class ApplyLoggingLevelsTest : public testing::TestWithParam<LevelCase>
{
};

TEST_P(ApplyLoggingLevelsTest, MessagesAreExact)
{
    const LevelCase& c{GetParam()};
    LogCapture capture;
    const auto result{init::ApplyLoggingLevels(c.values, AS_WRITTEN)};
    if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << util::ResultErrorMessage(result).untranslated;
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(util::ResultErrorMessage(result).untranslated, c.error);
        EXPECT_EQ(util::ResultErrorMessage(result).translated, c.error);
    }
}

// The place of the first colon decides which error is due: qt:debug has it at index 2 and is
// refused as a global level, net: has it at index 3 and is refused as category-specific. In
// FirstFailureEnds the error names tor:bad, although valid values stand on both sides of it.
INSTANTIATE_TEST_SUITE_P(
    Options, ApplyLoggingLevelsTest,
    testing::Values(LevelCase{"None", {}, ""}, LevelCase{"GlobalTrace", {"trace"}, ""},
                    LevelCase{"CategoryTrace", {"net:trace"}, ""},
                    LevelCase{"AllCategories", {"all:trace"}, ""},
                    LevelCase{"Warning", {"warning"}, GlobalError("warning")},
                    LevelCase{"Error", {"error"}, GlobalError("error")},
                    LevelCase{"Empty", {""}, GlobalError("")},
                    LevelCase{"ColonAtTwoIsGlobal", {"qt:debug"}, GlobalError("qt:debug")},
                    LevelCase{"ShortColons", {":::"}, GlobalError(":::")},
                    LevelCase{"ThreePieces", {"net:debug:x"}, CategoryError("net:debug:x")},
                    LevelCase{"EmptyLevel", {"net:"}, CategoryError("net:")},
                    LevelCase{"UnknownCategory", {"bogus:debug"}, CategoryError("bogus:debug")},
                    LevelCase{"CategoryWarning", {"net:warning"}, CategoryError("net:warning")},
                    LevelCase{"FirstFailureEnds", {"info", "tor:bad", "trace"}, CategoryError("tor:bad")}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string{info.param.name}; });

TEST(ApplyLoggingLevelsTest, LevelsReachTheLogger)
{
    LogCapture capture;
    KzLog::Logger& logger{GetGlobalLogger()};
    // all:trace comes after net:info and still leaves it alone, as each is kept under its own key.
    ASSERT_TRUE(init::ApplyLoggingLevels({"trace", "net:info", "all:trace"}, AS_WRITTEN).has_value());
    EXPECT_EQ(logger.GetLogLevel(), KzLog::Level::Trace);
    // This is a copy, since auto drops a reference; the levels must be read anew after the next
    // call.
    const auto levels{logger.CategoryLevels()};
    EXPECT_EQ(levels.at(KzLog::NET), KzLog::Level::Info);
    EXPECT_EQ(levels.at(KzLog::ALL), KzLog::Level::Trace);

    // Levels set before a failing value stay set.
    EXPECT_FALSE(init::ApplyLoggingLevels({"debug", "tor:trace", "warning", "info"}, AS_WRITTEN).has_value());
    // debug was applied before warning was refused; had the info after it been reached, the level
    // would be Info.
    EXPECT_EQ(logger.GetLogLevel(), KzLog::Level::Debug);
    EXPECT_EQ(logger.CategoryLevels().at(KzLog::TOR), KzLog::Level::Trace);
    // The logger outlives this test, so the Info and Trace entries made above are overwritten with
    // Debug.
    ASSERT_TRUE(init::ApplyLoggingLevels({"net:debug", "tor:debug", "all:debug"}, AS_WRITTEN).has_value());
}

TEST(LogPackageVersionTest, LogsTheVersionLine)
{
    LogCapture capture;
    GetGlobalLogger().m_source_locations = true;
    init::LogPackageVersion();
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 1u);
    // The line number between this prefix and the bracket checked below is left open, so that
    // edits to options.cpp do not break the test.
    EXPECT_TRUE(lines[0].starts_with("[util/logging/options.cpp:")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("] [LogPackageVersion] Vornalith version " + FormatVersionString() +
                                   " (release build)\n"))
        << lines[0];
}

// The marker shows only a length, so a value printed raw would fail the comparison: bogus has 5
// characters and gives [5].
TEST(LoggingOptionErrors, ShowTheRefusedValueAsTheCallerSays)
{
    // The caller's rule alone decides how the user's text reads.
    const init::ShownValueFn marked{
        [](const std::string& value) { return "[" + std::to_string(value.size()) + "]"; }};
    LogCapture capture;
    EXPECT_EQ(util::ResultErrorMessage(init::SetLoggingCategories({"bogus"}, {}, marked)).untranslated,
              "Unsupported logging category -debug=[5].");
    EXPECT_EQ(util::ResultErrorMessage(init::SetLoggingCategories({}, {"nonsense"}, marked)).untranslated,
              "Unsupported logging category -debugexclude=[8].");
    EXPECT_EQ(util::ResultErrorMessage(init::ApplyLoggingLevels({"loud"}, marked)).untranslated,
              "Unsupported global logging level -loglevel=[4]. Valid values: info, debug, trace.");
    // The marker gets the whole value, not the level alone: net:loud has 8 characters, loud only
    // 4.
    EXPECT_EQ(util::ResultErrorMessage(init::ApplyLoggingLevels({"net:loud"}, marked)).untranslated,
              "Unsupported category-specific logging level -loglevel=[8]. Expected "
              "-loglevel=<category>:<loglevel>. "
              "Valid categories: " +
                  CATEGORY_LIST + ". Valid loglevels: info, debug, trace.");
}

} // namespace
