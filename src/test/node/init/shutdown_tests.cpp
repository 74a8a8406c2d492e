#include <node/init/shutdown.h>

#include <node/init/chainstate_startup.h>
#include <node/mempool/mempool_persist.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/startup_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& texts)
{
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        for (const std::string& text : texts) {
            if (line.find(text) != std::string::npos) found.push_back(text);
        }
    }
    return found;
}

TEST(ShutdownTest, AfterAStartThatMadeNothing)
{
    StartupNode node;
    node.SetOptions({"-regtest"});
    node.context->notifications.reset();
    LogCapture log;
    node::InterruptNode(*node.context);
    node::Shutdown(*node.context);
    const auto lines{log.Lines()};
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("Shutdown in progress..."), std::string::npos);
    EXPECT_NE(lines.back().find("Shutdown done"), std::string::npos);
    EXPECT_TRUE(node.context->warnings);
}

TEST(ShutdownTest, AfterAFailedLoad)
{
    StartupNode node;
    node.SetOptions({"-regtest", "-test=recycle"});
    fs::create_directories(node.DataDir() / node::RECYCLE_UNCLEAN_MARKER);
    ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::INCOMPATIBLE_DATA);
    LogCapture log;
    node::Shutdown(*node.context);
    EXPECT_EQ(Matching(log.Lines(), {"Shutdown in progress...", "Dumped mempool", "Shutdown done"}),
              (std::vector<std::string>{"Shutdown in progress...", "Shutdown done"}));
    EXPECT_FALSE(node.context->mempool);
    EXPECT_FALSE(node.context->chainman);
}

TEST(ShutdownTest, SessionMarkerGoesOnlyAfterACleanReadyRun)
{
    struct Case
    {
        bool ready;
        bool corrupted;
        bool marker_stays;
    };
    for (const Case& c : {Case{true, false, false}, Case{false, false, true}, Case{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.ready << c.corrupted);
        StartupNode node;
        node.SetOptions({"-regtest", "-test=recycle"});
        ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
        node.context->chainstate_ready = c.ready;
        node.context->chainman->m_recycle_corrupted = c.corrupted;
        node::Shutdown(*node.context);
        EXPECT_EQ(fs::exists(node.DataDir() / node::RECYCLE_UNCLEAN_MARKER), c.marker_stays);
    }
}

TEST(ShutdownTest, MempoolIsDumpedOnlyAfterATriedLoadWithPersistence)
{
    struct Case
    {
        bool tried;
        bool persist;
        bool dumped;
    };
    for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.tried << c.persist);
        StartupNode node;
        node.SetOptions({"-regtest", c.persist ? "-persistmempool=1" : "-persistmempool=0"});
        ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
        node.context->mempool->SetInitialLoadFinished(c.tried);
        node::Shutdown(*node.context);
        EXPECT_EQ(fs::exists(node.DataDir() / "mempool.dat"), c.dumped);
    }
}

TEST(ShutdownTest, ShutdownCommandsRunTogetherAndAreWaitedFor)
{
    StartupNode node;
    const fs::path dir{node.m_dir.Path()};
    const std::string one{fs::PathToUtf8(dir / "one")};
    const std::string two{fs::PathToUtf8(dir / "two")};
    node.SetOptions({"-regtest", "-shutdownnotify=sleep 1.5; echo a > '" + one + "'",
                     "-shutdownnotify=sleep 1.5; echo b > '" + two + "'"});
    const auto start{std::chrono::steady_clock::now()};
    node::InterruptNode(*node.context);
    const auto took{std::chrono::steady_clock::now() - start};
    EXPECT_EQ(ReadFileText(one), "a\n");
    EXPECT_EQ(ReadFileText(two), "b\n");
    // One after the other they would take 3 s.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 2900ms);
    node::Shutdown(*node.context);
}

} // namespace
