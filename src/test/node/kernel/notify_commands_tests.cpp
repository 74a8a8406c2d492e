#include <node/kernel/notify_commands.h>

#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <node/kernel/notifications.h>
#include <node/kernel/ui_interface.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

uint256 SomeHash()
{
    uint256 hash;
    for (size_t i = 0; i < hash.size(); ++i)
        hash.begin()[i] = static_cast<unsigned char>(i * 7 + 1);
    return hash;
}

TEST(NotifyCommandsTest, BlockCommandGetsTheHashInDisplayOrder)
{
    const uint256 hash{SomeHash()};
    const std::string hex{hash.HexText()};
    ASSERT_EQ(hex.size(), 64u);
    // Display order: the last byte first.
    EXPECT_EQ(hex.substr(0, 2), "da");
    struct Case
    {
        std::string command;
        std::string expected;
    };
    for (const Case& c : {Case{"notify %s", "notify " + hex}, Case{"a %s b %s", "a " + hex + " b " + hex},
                          Case{"no placeholder", "no placeholder"}, Case{"%%s", "%" + hex}}) {
        EXPECT_EQ(node::BlockNotifyCommand(c.command, hash), c.expected);
    }
}

TEST(NotifyCommandsTest, BlockNotifyRunsOnlyAfterSynchronisation)
{
    TempLogDir dir;
    const std::string out{(dir.Path() / "tips").string()};
    kzqsignals::connection connection{node::ConnectBlockNotify("echo %s >> '" + out + "'")};
    const uint256 hash{SomeHash()};
    CBlockIndex index;
    index.phashBlock = &hash;
    g_ui_signals.NotifyBlockTip(kernel::SynchronizationState::INIT_DOWNLOAD, index, 0.5);
    g_ui_signals.NotifyBlockTip(kernel::SynchronizationState::INIT_REINDEX, index, 0.5);
    ASSERT_TRUE(node::BackgroundNotifyCommands().WaitUntilIdle(10s));
    EXPECT_EQ(ReadFileText(out), "");
    g_ui_signals.NotifyBlockTip(kernel::SynchronizationState::POST_INIT, index, 1.0);
    ASSERT_TRUE(node::BackgroundNotifyCommands().WaitUntilIdle(10s));
    EXPECT_EQ(ReadFileText(out), hash.HexText() + "\n");
    connection.disconnect();
}

TEST(NotifyCommandsTest, WaitingForRunningCommandsIsBounded)
{
    node::NotifyCommandGroup group;
    group.Start("");
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_TRUE(group.WaitUntilIdle(0ms));

    group.Start("sleep 3");
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(group.WaitUntilIdle(300ms));
    const auto waited{std::chrono::steady_clock::now() - start};
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(group.Running(), 1u);
    EXPECT_TRUE(group.WaitUntilIdle(20s));
    EXPECT_EQ(group.Running(), 0u);
}

TEST(NotifyCommandsTest, FailingCommandIsOnlyLogged)
{
    LogCapture log;
    node::NotifyCommandGroup group;
    group.Start("exit 7");
    ASSERT_TRUE(group.WaitUntilIdle(10s));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "runCommand error: system(exit 7) returned 7"));
}

} // namespace
