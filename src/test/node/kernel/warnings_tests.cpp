/*
 * Checks how a set of node warnings stores its texts, announces changes and renders itself for
 * RPC. The fixture gives each test a fresh set and a listener on the global alert signal, so a
 * test can count announcements and see what a listener reads from inside the callback. One test
 * fills the set in reverse order and compares the list with both RPC forms. The last one detaches
 * the listener and lets several threads compete for the same id.
 */
#include <node/kernel/warnings.h>

#include <node/kernel/ui_interface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class WarningsTest : public ::testing::Test
{
protected:
    WarningsTest()
    {
        m_alerts = g_ui_signals.NotifyAlertChanged.attach_slot([this] {
            ++m_changes;
            // A slot may read the set: the lock is released before telling.
            m_seen_size = m_warnings.GetMessages().size();
        });
    }
    // The signal is global and outlives the fixture, while the slot holds `this`; left attached,
    // it would run on a destroyed object at the next change.
    ~WarningsTest() override { m_alerts.disconnect(); }

    node::Warnings m_warnings;
    kzqsignals::connection m_alerts;
    int m_changes{0};
    size_t m_seen_size{0};
};

// The two halves differ, as in "clock" and "~clock", so a comparison notices when one is used in
// place of the other.
bilingual_str Text(const std::string& untranslated) { return {untranslated, "~" + untranslated}; }

TEST_F(WarningsTest, OneTextPerIdAndNotificationsOnChangesOnly)
{
    EXPECT_TRUE(m_warnings.SetWarning(node::Warning::ClockOutOfSync, Text("clock")));
    EXPECT_EQ(m_changes, 1);
    EXPECT_EQ(m_seen_size, 1u);
    // Setting an id that is already present returns false, keeps the first text and announces
    // nothing.
    EXPECT_FALSE(m_warnings.SetWarning(node::Warning::ClockOutOfSync, Text("other")));
    EXPECT_EQ(m_changes, 1);
    EXPECT_EQ(m_warnings.GetMessages(), std::vector<bilingual_str>{Text("clock")});

    EXPECT_FALSE(m_warnings.ClearWarning(node::Warning::FatalInternalError));
    EXPECT_EQ(m_changes, 1);
    EXPECT_TRUE(m_warnings.ClearWarning(node::Warning::ClockOutOfSync));
    EXPECT_EQ(m_changes, 2);
    EXPECT_EQ(m_seen_size, 0u);
    EXPECT_TRUE(m_warnings.GetMessages().empty());
}

TEST_F(WarningsTest, KernelWarningsOrderFirstInBothRpcForms)
{
    EXPECT_EQ(node::WarningsToUniValue(m_warnings, /*use_deprecated=*/true).to_json(), R"("")");
    EXPECT_EQ(node::WarningsToUniValue(m_warnings, /*use_deprecated=*/false).to_json(), "[]");

    // Set in exactly the reverse of the expected order, so a list kept in order of insertion would
    // not pass.
    m_warnings.SetWarning(node::Warning::FatalInternalError, Text("fatal"));
    m_warnings.SetWarning(node::Warning::ClockOutOfSync, Text("clock"));
    m_warnings.SetWarning(kernel::Warning::LARGE_WORK_INVALID_CHAIN, Text("fork"));
    m_warnings.SetWarning(kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED, Text("rules"));

    // Both forms kept by the set; only the untranslated one reaches RPC.
    EXPECT_EQ(m_warnings.GetMessages(),
              (std::vector<bilingual_str>{Text("rules"), Text("fork"), Text("clock"), Text("fatal")}));
    EXPECT_EQ(node::WarningsToUniValue(m_warnings, false).to_json(), R"(["rules","fork","clock","fatal"])");
    // The deprecated form holds one string, the last in order. "fatal" was set first, so position
    // decides, not age.
    EXPECT_EQ(node::WarningsToUniValue(m_warnings, true).to_json(), R"("fatal")");
}

TEST_F(WarningsTest, ConcurrentSettersAgreeOnOneWinner)
{
    // The slot writes plain members without a lock, which the setter threads could otherwise touch
    // at the same time.
    m_alerts.disconnect();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                if (m_warnings.SetWarning(node::Warning::ClockOutOfSync, Text(std::to_string(i)))) ++winners;
                m_warnings.GetMessages();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Nothing clears the id, so of the 4 * 200 = 800 attempts one returns true.
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(m_warnings.GetMessages().size(), 1u);
}

} // namespace
