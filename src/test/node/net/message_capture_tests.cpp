#include <node/net/message_capture.h>

#include <common/options/args.h>
#include <crypto/bytes/common.h>
#include <test/fixtures/connman_fixture.h>
#include <test/fixtures/log_capture.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

std::vector<uint8_t> Record(int64_t time_us, const std::string& type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(24);
    WriteLE64(out.data(), static_cast<uint64_t>(time_us));
    std::copy(type.begin(), type.end(), out.begin() + 8);
    WriteLE32(out.data() + 20, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class MessageCaptureTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(1800000000s); }
    void TearDown() override { SetMockTime(0s); }
    std::filesystem::path Dir(const std::string& name) const
    {
        return gArgs.GetNetworkDataDir() / "message_capture" / name;
    }
    ConnmanHarness m_harness; // for the data directory
};

TEST_F(MessageCaptureTest, RecordsAreByteExact)
{
    const CAddress v4{CService{in_addr{htonl(0x0a000001)}, 9000}, NODE_NONE};
    AppendCaptureRecord(v4, "tx", Bytes(5, 1), false);
    AppendCaptureRecord(v4, "abcdefghijkl", {}, false);
    AppendCaptureRecord(v4, "ping", Bytes(8, 2), true);
    const int64_t us{1800000000LL * 1000000};
    const auto sent{ReadBytes(Dir("10.0.0.1_9000") / "msgs_sent.dat")};
    std::vector<uint8_t> expected{Record(us, "tx", Bytes(5, 1))};
    const auto second{Record(us, "abcdefghijkl", {})};
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(ReadBytes(Dir("10.0.0.1_9000") / "msgs_recv.dat"), Record(us, "ping", Bytes(8, 2)));

    in6_addr v6{};
    v6.s6_addr[0] = 0x20;
    v6.s6_addr[1] = 0x01;
    v6.s6_addr[2] = 0x0d;
    v6.s6_addr[3] = 0xb8;
    v6.s6_addr[15] = 1;
    AppendCaptureRecord(CAddress{CService{v6, 9000}, NODE_NONE}, "tx", {}, true);
    EXPECT_TRUE(std::filesystem::exists(Dir("[2001_db8__1]_9000") / "msgs_recv.dat"));
}

TEST_F(MessageCaptureTest, ConcurrentAppendsKeepRecordsWhole)
{
    const CAddress peer{CService{in_addr{htonl(0x0a000002)}, 1}, NODE_NONE};
    constexpr int PER_THREAD{200};
    const auto writer = [&](uint8_t seed) {
        for (int i = 0; i < PER_THREAD; ++i)
            AppendCaptureRecord(peer, "block", Bytes(3000, seed), false);
    };
    std::thread a{writer, 1}, b{writer, 2};
    a.join();
    b.join();
    const auto bytes{ReadBytes(Dir("10.0.0.2_1") / "msgs_sent.dat")};
    ASSERT_EQ(bytes.size(), 2u * PER_THREAD * (24 + 3000));
    for (size_t pos = 0; pos < bytes.size(); pos += 24 + 3000) {
        const std::vector<uint8_t> payload(bytes.begin() + pos + 24, bytes.begin() + pos + 24 + 3000);
        EXPECT_TRUE(payload == Bytes(3000, 1) || payload == Bytes(3000, 2)) << pos;
    }
}

TEST_F(MessageCaptureTest, PushedMessagesAreCapturedAndFailuresDoNotStopSending)
{
    LogCapture log;
    CConnman::Options o{m_harness.DefaultOptions()};
    o.capture_messages = true;
    ASSERT_TRUE(m_harness.Start(o));
    TestPeer peer{m_harness.port, false};
    peer.Queue("version", Bytes(4, 4));
    ASSERT_TRUE(peer.Pump(10s, [](const auto& got) { return !got.empty(); }));
    ASSERT_EQ(peer.Received().size(), 1u);
    std::vector<PeerStats> stats;
    m_harness.connman->CollectNodeStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    const std::string dir{CaptureDirectoryName(stats[0].address).string()};
    EXPECT_EQ(ReadBytes(Dir(dir) / "msgs_sent.dat"), Record(1800000000LL * 1000000, "verack", {}));

    // A file where the directory should be: capturing fails, sending goes on.
    std::filesystem::remove_all(Dir(dir));
    std::ofstream{Dir(dir)} << "x";
    peer.Queue("ping", Bytes(8, 5));
    ASSERT_TRUE(peer.Pump(10s, [](const auto& got) { return got.size() >= 2; }));
    EXPECT_EQ(peer.Received().at(1).type, "pong");
    const auto lines{log.Lines()};
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("Message capture failed for a pong message") != std::string::npos;
    }));
    m_harness.Stop();
}

// Whatever a user or another program puts at the capture folder's, a
// peer's folder's or a capture file's name, the records go only into files
// of the node's own: a link is never followed, a file with other names
// (a hard link of another node's file) and a named pipe are never written,
// and the text names the entry.
TEST_F(MessageCaptureTest, EntriesThatAreNotTheNodesOwnAreNeverWritten)
{
    const CAddress peer{CService{in_addr{htonl(0x0a000003)}, 7}, NODE_NONE};
    const std::filesystem::path root{gArgs.GetNetworkDataDir() / "message_capture"};
    const std::filesystem::path other{gArgs.GetNetworkDataDir().parent_path() / "other-node-files"};
    const auto fill_other{[&] {
        std::filesystem::remove_all(other);
        std::filesystem::create_directories(other / "10.0.0.3_7");
        std::ofstream{other / "10.0.0.3_7" / "msgs_sent.dat"} << "theirs";
        std::ofstream{other / "10.0.0.3_7" / "user-mark"} << "mark";
        std::ofstream{other / "msgs_sent.dat"} << "theirs";
        std::ofstream{other / "user-mark"} << "mark";
    }};
    // What shows the user's folders and files untouched wherever a row moved
    // them: each folder holding a "user-mark" file lists what it listed, and
    // each file of the user's (its bytes begin "theirs") holds what it held.
    const auto other_bytes{[&] {
        std::multiset<std::vector<std::string>> listings;
        std::multiset<std::vector<uint8_t>> files;
        const std::vector<uint8_t> theirs{'t', 'h', 'e', 'i', 'r', 's'};
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator{gArgs.GetNetworkDataDir().parent_path()}) {
            if (entry.is_symlink()) continue;
            if (entry.is_regular_file()) {
                const std::vector<uint8_t> bytes{ReadBytes(entry.path())};
                if (bytes.size() >= theirs.size() &&
                    std::equal(theirs.begin(), theirs.end(), bytes.begin())) {
                    files.insert(bytes);
                }
                continue;
            }
            if (!entry.is_directory() || !std::filesystem::exists(entry.path() / "user-mark")) continue;
            std::vector<std::string> names;
            for (const auto& inner : std::filesystem::directory_iterator{entry.path()}) {
                names.push_back(inner.path().filename().string());
            }
            std::sort(names.begin(), names.end());
            listings.insert(names);
        }
        return std::make_pair(listings, files);
    }};
    struct Row
    {
        const char* what;
        std::function<void()> place;
        const char* expected;
    };
    // The node makes its folders (and files) itself first where a row puts
    // something below them: a folder the test made would be no folder of
    // the node's.
    const CAddress neighbour{CService{in_addr{htonl(0x0a000004)}, 7}, NODE_NONE};
    const auto made_by_node{[&] {
        AppendCaptureRecord(neighbour, "tx", {}, false);
        AppendCaptureRecord(peer, "tx", {}, false);
        std::filesystem::remove(root / "10.0.0.3_7" / "msgs_sent.dat");
    }};
    const std::vector<Row> rows{
        {"the capture folder is a link", [&] { std::filesystem::create_directory_symlink(other, root); },
         "is a link (to '"},
        {"a peer's folder is a link",
         [&] {
             made_by_node();
             std::filesystem::remove_all(root / "10.0.0.3_7");
             std::filesystem::create_directory_symlink(other / "10.0.0.3_7", root / "10.0.0.3_7");
         },
         "is a link (to '"},
        {"the capture file is a link",
         [&] {
             made_by_node();
             std::filesystem::create_symlink(other / "msgs_sent.dat", root / "10.0.0.3_7" / "msgs_sent.dat");
         },
         "is a link (to '"},
        {"the capture file has another name",
         [&] {
             made_by_node();
             std::filesystem::create_hard_link(other / "msgs_sent.dat",
                                               root / "10.0.0.3_7" / "msgs_sent.dat");
         },
         "has 2 names (hard links)"},
        {"the capture file is a named pipe",
         [&] {
             made_by_node();
             ASSERT_EQ(::mkfifo((root / "10.0.0.3_7" / "msgs_sent.dat").c_str(), 0600), 0);
         },
         "is a named pipe, not a regular file"},
        // A user's folder or file put in place of the node's own while the
        // node runs is never written.
        {"another folder put in place of the capture folder",
         [&] {
             made_by_node();
             std::filesystem::rename(root, other / "node-folder");
             std::filesystem::rename(other / "10.0.0.3_7", root);
         },
         "is no longer the folder the node made for its captured messages"},
        {"another folder put in place of a peer's folder",
         [&] {
             made_by_node();
             std::filesystem::rename(root / "10.0.0.3_7", other / "node-folder");
             std::filesystem::rename(other / "10.0.0.3_7", root / "10.0.0.3_7");
         },
         "is no longer the folder the node made for its captured messages"},
        {"another file put in place of a capture file",
         [&] {
             made_by_node();
             AppendCaptureRecord(peer, "tx", {}, false);
             std::filesystem::rename(root / "10.0.0.3_7" / "msgs_sent.dat", other / "node-file");
             std::filesystem::rename(other / "10.0.0.3_7" / "msgs_sent.dat",
                                     root / "10.0.0.3_7" / "msgs_sent.dat");
         },
         "is no longer the file the node made for its captured messages"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(root);
        fill_other();
        row.place();
        const auto before{other_bytes()};
        try {
            AppendCaptureRecord(peer, "tx", Bytes(5, 1), false);
            ADD_FAILURE() << "the record was written";
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string{e.what()}.find(row.expected), std::string::npos) << e.what();
            EXPECT_NE(std::string{e.what()}.find("message_capture"), std::string::npos) << e.what();
        }
        EXPECT_EQ(other_bytes(), before);
    }
    // A capture folder simply gone is made anew.
    std::filesystem::remove_all(root);
    AppendCaptureRecord(peer, "tx", {}, false);
    EXPECT_TRUE(std::filesystem::exists(root / "10.0.0.3_7" / "msgs_sent.dat"));
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(other);
}

} // namespace
