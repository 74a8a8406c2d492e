/*
 * Checks that aborting the node stores a warning, shows one message box, sets the exit status to 1
 * and requests shutdown, and that the box and the status do not depend on the optional parts.
 */
#include <node/kernel/abort.h>

#include <node/kernel/ui_interface.h>
#include <node/kernel/warnings.h>
#include <util/logging/logging.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

struct Shown
{
    std::vector<std::string> messages;
    // Declared after messages, so the vector exists before the slot can write to it. The slot
    // captures this, so the destructor has to disconnect it.
    kzqsignals::connection slot{g_ui_signals.ThreadSafeMessageBox.attach_slot(
        [this](const bilingual_str& message, unsigned int) { messages.push_back(message.untranslated); })};
    ~Shown() { slot.disconnect(); }
};

TEST(AbortNode, RecordsShowsSetsTheExitStatusAndRequestsShutdown)
{
    const fs::path saved{GetGlobalLogger().m_file_path};
    // The message names just the last part of this path, debug.log. The logger is global, so the
    // path is put back after the call.
    GetGlobalLogger().m_file_path = fs::path{"/data/node/debug.log"};
    Shown shown;
    node::Warnings warnings;
    std::atomic<int> exit_code{0};
    int requests{0};
    node::AbortNode([&] { ++requests; return true; }, exit_code, BilingualFromText("Failed to read block."), &warnings);
    GetGlobalLogger().m_file_path = saved;

    EXPECT_EQ(exit_code.load(), 1);
    EXPECT_EQ(requests, 1);
    ASSERT_EQ(warnings.GetMessages().size(), 1U);
    EXPECT_EQ(warnings.GetMessages()[0].untranslated, "Failed to read block.");
    EXPECT_EQ(shown.messages, std::vector<std::string>{
                                  "A fatal internal error occurred, see debug.log for details: Failed to read block."});
}

TEST(AbortNode, WithoutWarningsOrShutdownRequestTheStatusIsStillSet)
{
    Shown shown;
    std::atomic<int> exit_code{0};
    // An empty shutdown function and null warnings are both accepted.
    node::AbortNode({}, exit_code, BilingualFromText("x"), nullptr);
    EXPECT_EQ(exit_code.load(), 1);
    EXPECT_EQ(shown.messages.size(), 1U);
}

} // namespace
