// Two real nodes syncing over loopback: a child process (one message handler
// per process) holds a chain of 200 blocks; a fresh node in the test process
// connects out to it and takes its headers and then its blocks until both
// tips agree.
#include <test/fixtures/chain_sync_node.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace test_sync;
using namespace std::chrono_literals;

constexpr int SOURCE_LENGTH{200};

void WriteAtomically(const std::filesystem::path& dir, const std::string& name, const std::string& text)
{
    std::ofstream{dir / (name + ".tmp")} << text;
    std::filesystem::rename(dir / (name + ".tmp"), dir / name);
}

// The serving node; runs only when the test below starts it.
TEST(ChainSyncChild, DISABLED_Serve)
{
    const char* dir_text{std::getenv("CHAIN_SYNC_CHILD_DIR")};
    ASSERT_NE(dir_text, nullptr);
    const std::filesystem::path dir{dir_text};
    SyncNode node;
    ASSERT_TRUE(node.started);
    node.chain->Extend(SOURCE_LENGTH);
    {
        MainLock lock{cs_main};
        WriteAtomically(dir, "tip", node.chain->Tip()->GetBlockHash().HexText());
    }
    WriteAtomically(dir, "port", std::to_string(node.net.port));
    // A parent that died leaves no stop file: the directory going away or
    // two minutes passing end the child as well.
    const auto deadline{std::chrono::steady_clock::now() + 2min};
    while (!std::filesystem::exists(dir / "stop") && std::filesystem::exists(dir) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::ofstream{dir / "done"} << "1";
}

class TwoNodeSyncTest : public PeermanTest
{
};

TEST_F(TwoNodeSyncTest, FreshNodeSyncsTheChainOfAnotherNode)
{
    TempLogDir dir;
    const std::string self{std::filesystem::read_symlink("/proc/self/exe").string()};
    const std::string command{"CHAIN_SYNC_CHILD_DIR='" + dir.Path().string() + "' '" + self +
                              "' --gtest_also_run_disabled_tests --gtest_filter=ChainSyncChild.DISABLED_Serve "
                              ">/dev/null 2>&1 &"};
    ASSERT_EQ(std::system(command.c_str()), 0);
    struct StopChild
    {
        std::filesystem::path dir;
        ~StopChild()
        {
            std::ofstream{dir / "stop"} << "1";
            WaitFor([&] { return std::filesystem::exists(dir / "done"); }, 20s);
        }
    } stop{dir.Path()};
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.Path() / "port"); }, 60s));
    const auto port{static_cast<uint16_t>(std::stoul(ReadFileText(dir.Path() / "port")))};
    const std::string source_tip{ReadFileText(dir.Path() / "tip")};

    SyncNode node;
    ASSERT_TRUE(node.net.connman->OpenConnectionOfType("127.0.0.1:" + std::to_string(port),
                                                      ConnectionType::OUTBOUND_FULL_RELAY, /*use_v2=*/false));
    const bool synced{WaitFor([&] { return node.TipHeight() == SOURCE_LENGTH; }, 60s)};
    ASSERT_TRUE(synced) << "tip at " << node.TipHeight() << ", best header at " << node.BestHeaderHeight();
    {
        MainLock lock{cs_main};
        EXPECT_EQ(node.chain->Tip()->GetBlockHash().HexText(), source_tip);
    }
    // Headers first, from the one peer, then its blocks.
    EXPECT_TRUE(WaitLine(log, "initial getheaders (0) to peer=0"));
    EXPECT_TRUE(WaitLine(log, "Requesting block "));
    PeerProcessingStats stats;
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
    EXPECT_EQ(stats.sync_height, SOURCE_LENGTH);
    EXPECT_EQ(CountLines(log, "Misbehaving"), 0u);
}

} // namespace
