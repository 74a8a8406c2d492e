/*
 * Checks a byte budget kept for each call site, from the bare arithmetic of Take, through Charge
 * and Reset of the limiter, up to a logger that writes a real file. No test waits for a window to
 * end: MakeLimiter hands the limiter a scheduler that merely stores or drops the reset task, and
 * the tests run that task or call Reset themselves. LimitedSiteA and LimitedSiteB supply call
 * sites with a fixed file and line, so that the expected texts can name them.
 */
#include <util/logging/ratelimit.h>

#include <util/logging/logging.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using KzLog::Level;
using KzLog::LogRateLimiter;
using Status = KzLog::LogRateLimiter::Status;

// Call sites with chosen file names and lines, defined at the end of this
// file under #line directives.
std::source_location LimitedSiteA();
// Both functions are declared outside the unnamed namespace because their definitions at the end
// of the file are at global scope; declared inside it, they would be different functions.
std::source_location LimitedSiteB();

namespace {

// The value also stands in the expected texts as 3600s and in the scheduled interval as 3600000
// ms, so they change together.
constexpr std::chrono::seconds WINDOW{3600};

struct ScheduledTask
{
    std::function<void()> task;
    std::chrono::milliseconds interval{0};
};

// Without `scheduled` the reset task is dropped, and a new window starts only by a call to Reset.
// With it, the pointed-to object must be alive when the scheduler is called, as the lambda keeps
// only the pointer.
std::shared_ptr<LogRateLimiter> MakeLimiter(uint64_t budget, ScheduledTask* scheduled = nullptr)
{
    return LogRateLimiter::Create(
        [scheduled](std::function<void()> task, std::chrono::milliseconds interval) {
            if (scheduled) *scheduled = ScheduledTask{std::move(task), interval};
        },
        budget, WINDOW);
}

TEST(LogRateLimiterTest, TakeRefusesPartialFits)
{
    struct Case
    {
        uint64_t available, dropped, n;
        bool taken;
        uint64_t available_after, dropped_after;
    };
    // A refusal takes the whole request: with 10 left, 5 dropped and 20 asked for, the remaining
    // 10 go to 0 and the dropped count becomes 5 + 20 = 25. Taking exactly what is left succeeds,
    // and so does taking 0 from an empty budget.
    const std::vector<Case> cases{
        {100, 0, 40, true, 60, 0}, {100, 0, 100, true, 0, 0}, {100, 0, 101, false, 0, 101},
        {0, 0, 1, false, 0, 1},    {0, 0, 0, true, 0, 0},     {10, 5, 20, false, 0, 25},
    };
    for (const auto& c : cases) {
        LogRateLimiter::SourceStats stats{c.available, c.dropped};
        EXPECT_EQ(stats.Take(c.n), c.taken) << c.available << ' ' << c.n;
        EXPECT_EQ(stats.available_bytes, c.available_after);
        EXPECT_EQ(stats.dropped_bytes, c.dropped_after);
    }
}

TEST(LogRateLimiterTest, BudgetOfOneMebibyte)
{
    const auto limiter{MakeLimiter(1048576)};
    const LogCallSite site{"f", LimitedSiteA()};
    const std::string line(100, 'x');
    // 10485 lines of 100 bytes use 1048500 of 1048576, which leaves 76, too few for the next line.
    // Charge counts the string as given and adds no line break.
    for (int i{0}; i < 10485; ++i) {
        ASSERT_EQ(limiter->Charge(site, line), Status::Allowed) << i;
    }
    EXPECT_FALSE(limiter->SuppressionActive());
    EXPECT_EQ(limiter->Charge(site, line), Status::NewlySuppressed);
    EXPECT_TRUE(limiter->SuppressionActive());
    EXPECT_EQ(limiter->Charge(site, line), Status::StillSuppressed);
    // Even an empty line is refused once the site is suppressed, unlike Take(0) on a budget that
    // is merely used up.
    EXPECT_EQ(limiter->Charge(site, ""), Status::StillSuppressed);
}

TEST(LogRateLimiterTest, ExactFitIsAllowed)
{
    const auto limiter{MakeLimiter(200)};
    const LogCallSite site{"f", LimitedSiteA()};
    EXPECT_EQ(limiter->Charge(site, std::string(150, 'x')), Status::Allowed);
    EXPECT_EQ(limiter->Charge(site, std::string(50, 'x')), Status::Allowed);
    // 150 + 50 used the 200 up without suppressing the site; the first byte beyond does.
    EXPECT_EQ(limiter->Charge(site, "x"), Status::NewlySuppressed);
}

TEST(LogRateLimiterTest, CallSitesAreFileAndLine)
{
    const auto limiter{MakeLimiter(150)};
    const LogCallSite a{"f", LimitedSiteA()};
    const LogCallSite b{"f", LimitedSiteB()};
    const LogCallSite a_other_function{"g", LimitedSiteA()};
    const std::string line(100, 'x');
    EXPECT_EQ(limiter->Charge(a, line), Status::Allowed);
    EXPECT_EQ(limiter->Charge(b, line), Status::Allowed);
    // The function name g makes no site of its own: file and line are those of `a`, so only 50 of
    // the 150 bytes are left and 100 do not fit. `b` differs by its line and still has its own 50.
    EXPECT_EQ(limiter->Charge(a_other_function, line), Status::NewlySuppressed);
    EXPECT_EQ(limiter->Charge(a, line), Status::StillSuppressed);
    EXPECT_EQ(limiter->Charge(b, std::string(50, 'x')), Status::Allowed);
    EXPECT_EQ(limiter->Charge(b, "x"), Status::NewlySuppressed);
}

TEST(LogRateLimiterTest, CreateSchedulesTheResetTask)
{
    ScheduledTask scheduled;
    auto limiter{MakeLimiter(100, &scheduled)};
    // Must end the test if no task came, as calling an empty std::function below would throw.
    ASSERT_TRUE(scheduled.task);
    EXPECT_EQ(scheduled.interval, std::chrono::milliseconds{3600000});
    EXPECT_EQ(limiter->MaxBytes(), 100u);
    EXPECT_EQ(limiter->Window(), WINDOW);

    const LogCallSite site{"f", LimitedSiteA()};
    LogCapture capture;
    ASSERT_EQ(limiter->Charge(site, std::string(101, 'x')), Status::NewlySuppressed);
    scheduled.task();
    EXPECT_FALSE(limiter->SuppressionActive());
    EXPECT_EQ(limiter->Charge(site, std::string(100, 'x')), Status::Allowed);
    // The one line is the restart report of the reset; Charge itself logs nothing, it only returns
    // the status.
    EXPECT_EQ(capture.Lines().size(), 1u);

    // Once the limiter is gone the task holds nothing and does nothing.
    ASSERT_EQ(limiter->Charge(site, "x"), Status::NewlySuppressed);
    // Drops the only reference held here. The site was suppressed again just before, so a task
    // that kept the limiter alive would log a restart line and fail the check below.
    limiter.reset();
    capture.Clear();
    scheduled.task();
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogRateLimiterTest, EmptySchedulerThrows)
{
    // The scheduler is called inside Create, so an empty one shows at once through the exception
    // of std::function.
    EXPECT_THROW(LogRateLimiter::Create(LogRateLimiter::SchedulerFunction{}, 100, WINDOW),
                 std::bad_function_call);
}

TEST(LogRateLimiterTest, ResetReportsWhatWasDropped)
{
    LogCapture capture;
    const auto limiter{MakeLimiter(150)};
    const LogCallSite a{"Flood", LimitedSiteA()};
    const LogCallSite b{"Quiet", LimitedSiteB()};
    EXPECT_EQ(limiter->Charge(a, std::string(100, 'x')), Status::Allowed);
    EXPECT_EQ(limiter->Charge(a, std::string(100, 'x')), Status::NewlySuppressed);
    EXPECT_EQ(limiter->Charge(a, std::string(60, 'x')), Status::StillSuppressed);
    EXPECT_EQ(limiter->Charge(b, std::string(100, 'x')), Status::Allowed);

    limiter->Reset();
    EXPECT_FALSE(limiter->SuppressionActive());
    // 160 is 100 + 60, the refused lines in full; the first 100 bytes were allowed and do not
    // count. `b` was never suppressed and gets no line.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                   "[warning] Restarting logging from ./net.cpp:100 (Flood): 160 bytes were "
                                   "dropped during the last 3600s.\n"});
    // Every call site starts the new window with its full budget.
    EXPECT_EQ(limiter->Charge(a, std::string(150, 'x')), Status::Allowed);
    // `b` had 50 bytes left, so 150 fit only because Reset also refills sites that were not
    // suppressed.
    EXPECT_EQ(limiter->Charge(b, std::string(150, 'x')), Status::Allowed);

    capture.Clear();
    limiter->Reset();
    // Both sites used their budgets up exactly, but neither was refused anything, so there is
    // nothing to report.
    EXPECT_TRUE(capture.Lines().empty());
}

util::log::Entry LimitedEntry(const LogCallSite& site, std::string message, bool rate_limit = true)
{
    util::log::Entry entry;
    entry.rate_limit = rate_limit;
    entry.call_site = site;
    entry.message = std::move(message);
    return entry;
}

TEST(LogRateLimiterTest, WritePathSuppressesTheFileOnly)
{
    LogCapture capture; // receives the restart line of Reset
    TempLogDir dir;
    KzLog::Logger logger;
    logger.m_timestamps = false;
    logger.m_to_file = true;
    logger.m_file_path = dir.Path() / "debug.log";
    std::vector<std::string> lines;
    logger.PushBackCallback([&lines](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(logger.StartLogging());

    const auto limiter{MakeLimiter(10)};
    // Set after the start, so that nothing the start writes is charged to the budget of 10.
    logger.SetRateLimiter(limiter);
    const LogCallSite flood{"Flood", LimitedSiteA()};
    const LogCallSite other{"Other", LimitedSiteB()};

    logger.Submit(LimitedEntry(flood, "one"));     // 4 bytes, 6 left
    logger.Submit(LimitedEntry(flood, "twoxxxx")); // 8 bytes: suppresses the call site
    logger.Submit(LimitedEntry(flood, "three"));   // console and callbacks only
    logger.Submit(LimitedEntry(other, "other"));   // its own budget
    logger.Submit(LimitedEntry(flood, "free", /*rate_limit=*/false));

    const std::string warning{
        "[*] [warning] Excessive logging detected from ./net.cpp:100 (Flood): >10 bytes "
        "logged during the last time window of 3600s. Suppressing logging to disk from this "
        "source location until time window resets. Console logging unaffected. Last log "
        "entry.\n"};
    // The warning comes before the line that caused it. While one site is suppressed the mark [*]
    // stands on the lines of all, so other and the unlimited free carry it too.
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", warning, "[*] twoxxxx\n", "[*] three\n",
                                               "[*] other\n", "[*] free\n"}));
    // The line that exceeds the budget still reaches the file; only three, which follows it, is
    // missing.
    EXPECT_EQ(ReadFileText(logger.m_file_path),
              "\n\n\n\n\none\n" + warning + "[*] twoxxxx\n[*] other\n[*] free\n");

    limiter->Reset();
    // 14 is 8 for twoxxxx and 6 for three, line breaks included; twoxxxx counts as dropped
    // although the file holds it. The report goes to the global logger, hence to `capture` and not
    // to `lines`.
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{"[warning] Restarting logging from ./net.cpp:100 (Flood): "
                                       "14 bytes were dropped during the last 3600s.\n"});
    logger.Submit(LimitedEntry(flood, "back"));
    EXPECT_EQ(lines.back(), "back\n");
    EXPECT_TRUE(ReadFileText(logger.m_file_path).ends_with("[*] free\nback\n"));

    // Replacing the limiter by none stops all charging and marking.
    logger.SetRateLimiter(nullptr);
    // Three lines of 11 bytes with their line breaks would each exceed a budget of 10, so their
    // unmarked presence in the file shows that nothing is charged.
    for (int i{0}; i < 3; ++i)
        logger.Submit(LimitedEntry(flood, "0123456789"));
    EXPECT_TRUE(ReadFileText(logger.m_file_path).ends_with("back\n0123456789\n0123456789\n0123456789\n"));
}

TEST(LogRateLimiterTest, CallFormsChargeOnlyUnconditionalLines)
{
    TempLogDir dir;
    LogCapture capture;
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.ResetToBuffering();
    logger.m_to_file = true;
    logger.m_file_path = dir.Path() / "debug.log";
    ASSERT_TRUE(logger.StartLogging());
    logger.SetRateLimiter(MakeLimiter(30));
    logger.EnableCategory(KzLog::NET);

    // Each line has 27 characters before its break, so a second one charged to this site would
    // exceed the 30 bytes.
    for (int i{0}; i < 5; ++i)
        LogAtDebug(KzLog::NET, "debug line %d, never charged", i);
    // The call must stay one statement in a loop, since the site is its file and line. An info
    // line has 26 characters and a break: the first leaves 3 of 30 bytes, the second suppresses
    // the site, the third is kept from the file.
    for (int i{0}; i < 3; ++i)
        LogAtInfo("info line %d with some text", i);
    for (int i{0}; i < 3; ++i)
        LogAtLevel(KzLog::ALL, Level::Info, false, "explicit %d, uncharged", i);

    const std::string file{ReadFileText(logger.m_file_path)};
    for (int i{0}; i < 5; ++i) {
        EXPECT_NE(file.find("[net] debug line " + std::to_string(i) + ", never charged\n"),
                  std::string::npos);
    }
    // The leading line break makes sure that no [*] stands before the first line, which came
    // before the suppression.
    EXPECT_NE(file.find("\ninfo line 0 with some text\n"), std::string::npos) << file;
    // The path ends at the colon, so that moving the call does not break the test.
    EXPECT_NE(
        file.find("[*] [warning] Excessive logging detected from ./test/util/logging/logging_ratelimit_tests.cpp:"),
        std::string::npos)
        << file;
    EXPECT_NE(file.find("\n[*] info line 1 with some text\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("info line 2"), std::string::npos) << file;
    // All three are in the file although together they exceed 30 bytes, as the false passed above
    // exempts them; the mark is there because the info site is still suppressed.
    for (int i{0}; i < 3; ++i) {
        EXPECT_NE(file.find("[*] explicit " + std::to_string(i) + ", uncharged\n"), std::string::npos)
            << file;
    }
}

} // namespace

// Kept last: #line changes the recorded name of everything after it.
#line 100 "./net.cpp"
std::source_location LimitedSiteA() { return std::source_location::current(); }
#line 200 "./net.cpp"
// Shares the file name with LimitedSiteA and differs by line alone, which is what
// CallSitesAreFileAndLine relies on.
std::source_location LimitedSiteB() { return std::source_location::current(); }
