// The body of a node that a peer manager test runs in a child process
// (test_peerman::ChildNode); it runs only when a test starts it.
#include <node/p2p/peerman.h>

#include <test/fixtures/peerman_node.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace test_peerman;

TEST(PeermanChildNode, DISABLED_Run)
{
    const char* dir_text{std::getenv("PEERMAN_CHILD_DIR")};
    ASSERT_NE(dir_text, nullptr);
    const std::filesystem::path dir{dir_text};
    PeerNode node;
    ASSERT_TRUE(node.started);
    {
        std::ofstream{dir / "port.tmp"} << node.net.port;
        std::filesystem::rename(dir / "port.tmp", dir / "port");
    }
    std::string connected;
    long long followed{0};
    // A parent that died leaves no stop file: the directory going away or a
    // minute passing ends the child as well.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{1}};
    while (!std::filesystem::exists(dir / "stop") && std::filesystem::exists(dir) &&
           std::chrono::steady_clock::now() < deadline) {
        const std::string clock{ReadFileText(dir / "clock")};
        if (!clock.empty()) {
            followed = std::stoll(clock);
            SetMockTime(std::chrono::seconds{followed});
        }
        const std::string target{ReadFileText(dir / "connect")};
        if (!target.empty() && target != connected) {
            connected = target;
            node.Connect(static_cast<uint16_t>(std::stoul(target)));
        }
        int handshakes{0};
        int with_stats{0};
        const auto ids{node.NodeIds()};
        for (const NodeId id : ids) {
            handshakes += node.HandshakeDone(id) ? 1 : 0;
            PeerProcessingStats stats;
            with_stats +=
                node.peerman->GetPeerStats(id, stats) && stats.their_services == FULL_SERVICES ? 1 : 0;
        }
        {
            std::ofstream{dir / "status.tmp"} << ids.size() << ' ' << handshakes << ' ' << with_stats << ' '
                                              << followed;
            std::filesystem::rename(dir / "status.tmp", dir / "status");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    std::ofstream{dir / "done"} << "1";
}

} // namespace
