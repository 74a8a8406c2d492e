/*
 * Checks how kernel events reach the rest of the node: tips and progress go out as interface
 * signals, warnings are stored and may run a shell command, and fatal errors set the exit status
 * and may request shutdown. The fixture wires one notifications object to a counting shutdown
 * request, an exit status and a warnings store, with a chain of block indexes to supply tips. The
 * interface signals, the arguments and the logger are global, so the tests disconnect their slots
 * and put changed settings back.
 */
#include <node/kernel/kernel_notifications.h>

#include <common/options/args.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/warnings.h>
#include <util/files/fs.h>
#include <util/logging/logging.h>

#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kernel::SynchronizationState;

// The translated form gets a leading "~", so a test can see which of the two forms came out.
bilingual_str Text(const std::string& untranslated) { return {untranslated, "~" + untranslated}; }

class KernelNotificationsTest : public ::testing::Test
{
protected:
    KernelNotificationsTest()
    {
        m_chain.Extend(120, [](int height) { return 1000u + height; });
    }
    // The arguments are global, so an alert command set by a test is emptied again for whatever
    // runs next.
    ~KernelNotificationsTest() override { gArgs.ForceSetOption("-alertnotify", ""); }

    bool RequestShutdown()
    {
        ++m_shutdown_calls;
        return m_shutdown_delivers;
    }

    test::BlockIndexChain m_chain;
    int m_shutdown_calls{0};
    // The answer the shutdown request gives; false plays a request that could not be delivered.
    bool m_shutdown_delivers{true};
    // Reads the fixture's members at the time of the call, so a test can change the answer between
    // calls.
    node::ShutdownRequest m_shutdown{[this] { return RequestShutdown(); }};
    std::atomic<int> m_exit_status{0};
    node::Warnings m_warnings;
    // Declared after the shutdown request, exit status and warnings it is built from, and so
    // destroyed before them.
    node::KernelNotifications m_notifications{m_shutdown, m_exit_status, m_warnings};
};

TEST_F(KernelNotificationsTest, StopHeightOptionIsReadWhenSet)
{
    ArgsManager args;
    node::ApplyStopAtHeightOption(args, m_notifications);
    // With the option absent the height stays 0, which the next test shows to mean no stop at all.
    EXPECT_EQ(m_notifications.m_stop_at_height, 0);
    args.ForceSetOption("-stopatheight", "100");
    node::ApplyStopAtHeightOption(args, m_notifications);
    EXPECT_EQ(m_notifications.m_stop_at_height, 100);
}

TEST_F(KernelNotificationsTest, BlockTipStoresHashSignalsAndStopsAtHeight)
{
    struct Case
    {
        int32_t stop_at;
        int32_t tip_height;
        bool delivers;
        bool interrupts;
    };
    // A stop height of 0 never interrupts, even at tip 119. Any other value interrupts once the
    // tip is at or above it: with 100, tip 99 goes on while 100 and 119 stop. {100, 100, false,
    // true} shows that a shutdown request that fails still interrupts.
    const Case cases[]{
        {0, 0, true, false},    {0, 119, true, false},   {100, 99, true, false}, {100, 100, true, true},
        {100, 119, true, true}, {100, 100, false, true}, {1, 0, true, false},    {1, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop " << c.stop_at << " tip " << c.tip_height);
        m_shutdown_calls = 0;
        m_shutdown_delivers = c.delivers;
        m_notifications.m_stop_at_height = c.stop_at;
        const CBlockIndex& tip{m_chain[c.tip_height]};

        // The slot sees the hash already stored and no shutdown requested yet.
        std::vector<std::optional<uint256>> seen_tips;
        // Would stay at -1 if the slot did not run, which sets that apart from a count of 0.
        int shutdowns_before_signal{-1};
        auto slot{g_ui_signals.NotifyBlockTip.attach_slot(
            [&](SynchronizationState state, const CBlockIndex& index, double progress) {
                EXPECT_EQ(state, SynchronizationState::POST_INIT);
                EXPECT_EQ(&index, &tip);
                EXPECT_EQ(progress, 0.5);
                // The slot takes the tip mutex itself, so blockTip must not hold it while it
                // signals.
                std::lock_guard lock{m_notifications.m_tip_block_mutex};
                seen_tips.push_back(m_notifications.ReadNotifiedTip());
                shutdowns_before_signal = m_shutdown_calls;
            })};
        const bool interrupted{m_notifications.blockTip(SynchronizationState::POST_INIT, tip, 0.5)};
        // Disconnected in each round, because the slot refers to locals of this iteration.
        slot.disconnect();

        EXPECT_EQ(interrupted, c.interrupts);
        // Shutdown is requested once when the height is reached, and a failed request is not
        // repeated.
        EXPECT_EQ(m_shutdown_calls, c.interrupts ? 1 : 0);
        ASSERT_EQ(seen_tips.size(), 1u);
        EXPECT_EQ(seen_tips[0], tip.GetBlockHash());
        EXPECT_EQ(shutdowns_before_signal, 0);
        std::lock_guard lock{m_notifications.m_tip_block_mutex};
        EXPECT_EQ(m_notifications.ReadNotifiedTip(), tip.GetBlockHash());
    }
}

TEST_F(KernelNotificationsTest, ChainstateLoadedWakesWaitersAndResetForgetsTip)
{
    {
        std::lock_guard lock{m_notifications.m_tip_block_mutex};
        EXPECT_FALSE(m_notifications.ReadNotifiedTip());
        EXPECT_FALSE(m_notifications.ReadChainstateLoaded());
    }
    // The flag may be set before or after this thread starts to wait; the predicate lets it finish
    // in both orders. If setting the flag did not wake a waiter, the join below could hang.
    std::thread waiter{[&] {
        UniqueLock lock{m_notifications.m_tip_block_mutex};
        m_notifications.m_tip_block_cv.wait(lock, [&] { return m_notifications.ReadChainstateLoaded(); });
    }};
    m_notifications.setChainstateLoaded(true);
    waiter.join();

    m_notifications.blockTip(SynchronizationState::INIT_DOWNLOAD, m_chain[7], 0.1);
    // Setting the flag to true again keeps the stored tip; setting it to false further down is
    // what forgets it.
    m_notifications.setChainstateLoaded(true);
    {
        std::lock_guard lock{m_notifications.m_tip_block_mutex};
        EXPECT_EQ(m_notifications.ReadNotifiedTip(), m_chain[7].GetBlockHash());
    }
    m_notifications.setChainstateLoaded(false);
    std::lock_guard lock{m_notifications.m_tip_block_mutex};
    EXPECT_FALSE(m_notifications.ReadNotifiedTip());
    EXPECT_FALSE(m_notifications.ReadChainstateLoaded());
}

TEST_F(KernelNotificationsTest, HeaderTipAndProgressReachTheInterface)
{
    // Both slots write to one list, so the order of the calls is checked along with their values.
    std::vector<std::string> seen;
    auto header{g_ui_signals.NotifyHeaderTip.attach_slot([&](SynchronizationState state, int64_t height,
                                                             int64_t time, bool presync) {
        seen.push_back("header " + std::to_string(static_cast<int>(state)) + " " + std::to_string(height) +
                       " " + std::to_string(time) + " " + (presync ? "presync" : "main"));
    })};
    auto progress{g_ui_signals.ShowProgress.attach_slot([&](const std::string& title, int percent,
                                                            bool resume) {
        seen.push_back("progress " + title + " " + std::to_string(percent) + (resume ? " resumable" : ""));
    })};
    m_notifications.headerTipChanged(SynchronizationState::INIT_DOWNLOAD, 123456, -5, true);
    m_notifications.headerTipChanged(SynchronizationState::POST_INIT, 7, 1700000000, false);
    m_notifications.progressUpdate(Text("Verifying"), 42, true);
    m_notifications.progressUpdate(Text("Done"), 100, false);
    header.disconnect();
    progress.disconnect();
    // The header values pass through unchanged, the negative time included. The progress title
    // arrives in its translated form, as the "~" shows.
    const std::vector<std::string> expected{"header 1 123456 -5 presync", "header 2 7 1700000000 main",
                                            "progress ~Verifying 42 resumable", "progress ~Done 100"};
    EXPECT_EQ(seen, expected);
}

TEST(AlertCommand, MessageIsFilteredAndQuoted)
{
    struct Case
    {
        std::string command, message, expected;
    };
    // Each %s becomes the message in single quotes, and a command without %s runs without it.
    // Characters that are not allowed are dropped, not escaped: in the last case the quotes, $,
    // backticks and <&>|* vanish, while the parentheses, the hyphen and the slash stay.
    const Case cases[]{
        {"", "anything", ""},
        {"notify", "new rules", "notify"},
        {"notify %s", "Warning: new rules", "notify 'Warning: new rules'"},
        {"a %s b %s", "x", "a 'x' b 'x'"},
        {"run %s", "it's $(rm -rf /) `id` \"q\" <&>|*", "run 'its (rm -rf /) id q '"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node::AlertCommandFor(c.command, c.message), c.expected) << c.command << " / " << c.message;
    }
}

//! Lines of `path`, sorted (commands run on their own threads, in any order).
std::vector<std::string> SortedLines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    // A file that does not exist yet gives no lines, so it can be polled before the first command
    // has written to it.
    std::ifstream in{path};
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

//! Waits up to ten seconds for `count` lines, then briefly for any extra.
std::vector<std::string> AwaitLines(const std::filesystem::path& path, size_t count)
{
    // When the time runs out the lines found so far are returned, so a missing command fails the
    // caller's comparison instead of hanging the test.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    while (SortedLines(path).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    return SortedLines(path);
}

TEST_F(KernelNotificationsTest, AlertCommandRunsOncePerRaisedWarning)
{
    const TempLogDir dir;
    const std::filesystem::path out{dir.Path() / "alerts.txt"};
    gArgs.ForceSetOption("-alertnotify", "echo %s >> " + fs::PathToUtf8(out));

    const auto rules{kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED};
    const auto fork{kernel::Warning::LARGE_WORK_INVALID_CHAIN};
    m_notifications.warningRaised(rules, Text("rules one"));
    // This warning is already active, so the call runs no command and the first text stays.
    m_notifications.warningRaised(rules, Text("rules again"));
    m_notifications.warningRaised(fork, Text("fork; it's long"));
    // The command gets the untranslated text without its apostrophe, while the stored warning
    // below keeps the full text in both forms.
    EXPECT_EQ(AwaitLines(out, 2), (std::vector<std::string>{"fork; its long", "rules one"}));
    EXPECT_EQ(m_warnings.GetMessages(),
              (std::vector<bilingual_str>{Text("rules one"), Text("fork; it's long")}));

    m_notifications.warningCleared(rules);
    // Clearing a warning that is no longer active changes nothing.
    m_notifications.warningCleared(rules);
    EXPECT_EQ(m_warnings.GetMessages(), (std::vector<bilingual_str>{Text("fork; it's long")}));
    // Once cleared, the warning counts as new again: the command runs a third time and the new
    // text is stored.
    m_notifications.warningRaised(rules, Text("rules three"));
    EXPECT_EQ(AwaitLines(out, 3), (std::vector<std::string>{"fork; its long", "rules one", "rules three"}));
}

TEST_F(KernelNotificationsTest, WarningsAreStoredWithoutAlertCommand)
{
    gArgs.ForceSetOption("-alertnotify", "");
    m_notifications.warningRaised(kernel::Warning::LARGE_WORK_INVALID_CHAIN, Text("fork"));
    EXPECT_EQ(m_warnings.GetMessages(), (std::vector<bilingual_str>{Text("fork")}));
}

TEST_F(KernelNotificationsTest, FatalErrorsTakeTheAbortPath)
{
    struct Case
    {
        bool flush;
        bool shutdown_on_fatal;
        bool delivers;
        int expected_shutdowns;
    };
    // A failed flush requests shutdown whatever the on-fatal setting is, while a fatal error does
    // so only with it on: {false, false} gives 0 requests and {true, false} gives 1. In the last
    // case the request fails, yet it is made once and the other outcomes stay the same.
    const Case cases[]{
        {false, true, true, 1}, {false, false, true, 0}, {true, true, true, 1},
        {true, false, true, 1}, {false, true, false, 1},
    };
    KzLog::Logger& logger{GetGlobalLogger()};
    const fs::path saved_path{logger.m_file_path};
    // The last part of this path, node.log, is what the message tells the user to look at.
    logger.m_file_path = fs::path{"/var/zk/node.log"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flush " << c.flush << " on-fatal " << c.shutdown_on_fatal);
        node::Warnings warnings;
        std::atomic<int> exit_status{0};
        int shutdowns{0};
        const node::ShutdownRequest request{[&] {
            ++shutdowns;
            return c.delivers;
        }};
        // Each case gets its own notifications, warnings and exit status, so nothing carries over
        // from the case before.
        node::KernelNotifications notifications{request, exit_status, warnings};
        notifications.m_shutdown_on_fatal_error = c.shutdown_on_fatal;
        std::vector<std::pair<bilingual_str, unsigned int>> shown;
        auto slot{g_ui_signals.ThreadSafeMessageBox.attach_slot(
            [&](const bilingual_str& message, unsigned int style) { shown.emplace_back(message, style); })};
        if (c.flush) {
            notifications.flushFailed(Text("disk full"));
        } else {
            notifications.fatalErrorRaised(Text("disk full"));
        }
        slot.disconnect();
        EXPECT_EQ(exit_status.load(), 1);
        EXPECT_EQ(shutdowns, c.expected_shutdowns);
        EXPECT_EQ(warnings.GetMessages(), (std::vector<bilingual_str>{Text("disk full")}));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].first.untranslated,
                  "A fatal internal error occurred, see node.log for details: disk full");
        // Here the text around the message is the same in both forms, so the "~" comes from the
        // message alone.
        EXPECT_EQ(shown[0].first.translated,
                  "A fatal internal error occurred, see node.log for details: ~disk full");
        EXPECT_EQ(shown[0].second, UserInterfaceSignals::STYLE_ERROR);
    }
    logger.m_file_path = saved_path;
}

} // namespace
