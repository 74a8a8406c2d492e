#include <node/kernel/ui_interface.h>

#include <node/init/noui.h>
#include <node/kernel/notifications.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Attaches the console slots for each test; connecting again replaces the
// slots an earlier test left, so each message is shown once.
class ConsoleSlots : public ::testing::Test
{
protected:
    ConsoleSlots() { noui_connect(); }

    //! Runs `report` and returns what it printed to the standard error stream.
    template<typename F> std::string Stderr(F report)
    {
        ::testing::internal::CaptureStderr();
        report();
        return ::testing::internal::GetCapturedStderr();
    }

    LogCapture m_log;
};

bilingual_str Message(std::string untranslated, std::string translated)
{
    return bilingual_str{std::move(untranslated), std::move(translated)};
}

TEST_F(ConsoleSlots, ReportInitErrorPrintsAndLogsTheUntranslatedForm)
{
    bool result{true};
    EXPECT_EQ(Stderr([&] { result = ReportInitError(Message("disk gone", "Platte weg")); }),
              "Error: disk gone\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(m_log.Lines(), Lines{"[error] disk gone\n"});
}

TEST_F(ConsoleSlots, ErrorDetailsFollowTheMessageOnePerLine)
{
    EXPECT_EQ(Stderr([] {
                  ReportInitErrorWithDetails(BilingualFromText("Bad options"), {"-a", "-b"});
              }),
              "Error: Bad options:\n- -a\n- -b\n");
    EXPECT_EQ(Stderr([] { ReportInitErrorWithDetails(BilingualFromText("Bad options"), {}); }),
              "Error: Bad options\n");
    EXPECT_EQ(m_log.Lines(), (Lines{"[error] Bad options:\n  - -a\n  - -b\n", "[error] Bad options\n"}));
}

TEST_F(ConsoleSlots, StylesChooseCaptionAndLevel)
{
    struct Case
    {
        unsigned int style;
        std::string printed;
        Lines logged;
    };
    const Case cases[] = {
        {UserInterfaceSignals::STYLE_WARNING, "Warning: m\n", {"[warning] m\n"}},
        {UserInterfaceSignals::STYLE_ERROR, "Error: m\n", {"[error] m\n"}},
        {UserInterfaceSignals::STYLE_INFORMATION, "Information: m\n", {"m\n"}},
        // None of the named styles: no caption, logged at info level.
        {UserInterfaceSignals::BUTTON_OK, "m\n", {"m\n"}},
        // Secure messages are shown but never logged.
        {UserInterfaceSignals::STYLE_ERROR | UserInterfaceSignals::STYLE_SECURE, "Error: m\n", {}},
        {UserInterfaceSignals::STYLE_SECURE, "Information: m\n", {}},
    };
    for (const Case& c : cases) {
        m_log.Clear();
        EXPECT_EQ(Stderr([&] { g_ui_signals.ThreadSafeMessageBox(Message("m", "x"), c.style); }), c.printed)
            << c.style;
        EXPECT_EQ(m_log.Lines(), c.logged) << c.style;
    }
    EXPECT_EQ(Stderr([] { ReportInitWarning(BilingualFromText("low disk")); }), "Warning: low disk\n");
}

TEST_F(ConsoleSlots, AMessageBeginningWithItsCaptionIsShownWithItOnce)
{
    struct Case
    {
        unsigned int style;
        std::string message;
        std::string printed;
    };
    const Case cases[] = {
        {UserInterfaceSignals::STYLE_ERROR, "Error: Disk space is low for \"/d\"",
         "Error: Disk space is low for \"/d\"\n"},
        {UserInterfaceSignals::STYLE_WARNING, "Warning: m", "Warning: m\n"},
        // Only the caption of the message's own style counts.
        {UserInterfaceSignals::STYLE_WARNING, "Error: m", "Warning: Error: m\n"},
        {UserInterfaceSignals::STYLE_ERROR, "Error:m", "Error: Error:m\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Stderr([&] { g_ui_signals.ThreadSafeMessageBox(BilingualFromText(c.message), c.style); }),
                  c.printed)
            << c.message;
    }
}

TEST_F(ConsoleSlots, QuestionsShowTheNoninteractiveTextAndAreDeclined)
{
    bool answer{true};
    EXPECT_EQ(Stderr([&] {
                  answer = g_ui_signals.ThreadSafeQuestion(BilingualFromText("Rebuild?"), "Rebuild declined",
                                                           UserInterfaceSignals::STYLE_WARNING);
              }),
              "Warning: Rebuild declined\n");
    EXPECT_FALSE(answer);
    g_ui_signals.InitMessage("Loading wallet…");
    EXPECT_EQ(m_log.Lines(), (Lines{"[warning] Rebuild declined\n", "init message: Loading wallet…\n"}));
}

TEST_F(ConsoleSlots, AnyAcceptingSlotAnswersTheQuestion)
{
    auto accept{g_ui_signals.ThreadSafeQuestion.attach_slot(
        [](const bilingual_str&, const std::string&, unsigned int) { return true; })};
    bool answer{false};
    Stderr([&] { answer = g_ui_signals.ThreadSafeQuestion(BilingualFromText("q"), "q", 0); });
    accept.disconnect();
    EXPECT_TRUE(answer);
}

TEST_F(ConsoleSlots, RedirectOnlyLogs)
{
    noui_test_redirect();
    EXPECT_EQ(Stderr([] { ReportInitError(BilingualFromText("quiet")); }), "");
    bool answer{true};
    Stderr([&] { answer = g_ui_signals.ThreadSafeQuestion(BilingualFromText("q?"), "asked", 0); });
    EXPECT_FALSE(answer);
    g_ui_signals.InitMessage("step");
    EXPECT_EQ(m_log.Lines(), (Lines{"quiet\n", "asked\n", "init message: step\n"}));

    // Connecting again replaces the redirects: each message is shown once.
    noui_reconnect();
    m_log.Clear();
    EXPECT_EQ(Stderr([] { ReportInitError(BilingualFromText("loud")); }), "Error: loud\n");
    EXPECT_EQ(m_log.Lines(), Lines{"[error] loud\n"});
}

TEST(UserInterfaceSignalsTest, TipSignalsCarryTheKernelState)
{
    UserInterfaceSignals signals;
    std::vector<int64_t> seen;
    signals.NotifyHeaderTip.attach_slot(
        [&](kernel::SynchronizationState state, int64_t height, int64_t timestamp, bool presync) {
            seen = {static_cast<int64_t>(state), height, timestamp, presync};
        });
    signals.NotifyHeaderTip(kernel::SynchronizationState::INIT_DOWNLOAD, 7, 1700000000, true);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 7, 1700000000, 1}));
}

TEST(UserInterfaceStyles, FixedValues)
{
    EXPECT_EQ(UserInterfaceSignals::STYLE_WARNING, 0x10000401u);
    EXPECT_EQ(UserInterfaceSignals::STYLE_ERROR, 0x10000402u);
    EXPECT_EQ(UserInterfaceSignals::STYLE_SECURE, 0x40000000u);
}

} // namespace
