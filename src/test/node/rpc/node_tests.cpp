#include <node/rpc/node.h>

#include <common/chainparams/selection.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/signals.h>
#include <node/rpc/server.h>
#include <test/fixtures/private_key_texts.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

//! "ok <result>" or "error <code> <first line of the message>", as the
//! server reports a call of the command registered under `method`.
std::string Call(const CRPCTable& table, const std::string& method, const std::string& params,
                 node::NodeContext* node)
{
    JSONRPCRequest request;
    request.method_name = method;
    request.params = Json(params);
    if (node) request.context = node;
    try {
        UniValue result;
        ExecuteRPCCommand(*table.Commands().at(method).front(), request, result, true);
        return "ok " + result.to_json();
    } catch (const UniValue& error) {
        const std::string message{error["message"].get_str()};
        return "error " + error["code"].to_json() + " " + message.substr(0, message.find('\n'));
    }
}

//! A chain client that forwards the scheduler it was started with, as the
//! wallet loader does, and notes the mock times it is given.
class ForwardingClient final : public interfaces::ChainClient
{
public:
    explicit ForwardingClient(CScheduler& scheduler) : m_scheduler{scheduler} {}
    void registerRpcs() override {}
    bool verifyWalletFiles() override { return true; }
    bool loadStartupWallets() override { return true; }
    void startWalletTasks(CScheduler&) override {}
    void stopAllWallets() override {}
    void setWalletMockTime(int64_t time) override { m_times.push_back(time); }
    void schedulerMockForward(std::chrono::seconds delta) override { m_scheduler.ForwardMockTime(delta); }

    std::vector<int64_t> m_times;

private:
    CScheduler& m_scheduler;
};

class NodeCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Regtest);
        AppendNodeControlRPCCommands(m_table);
    }
    void TearDown() override { SetMockTime(0s); }

    //! The context with a scheduler served by a thread and validation
    //! signals running on it.
    void StartScheduler()
    {
        m_node.scheduler = std::make_unique<CScheduler>();
        m_node.scheduler->m_service_thread = std::thread{[this] { m_node.scheduler->ServiceLoop(); }};
        m_node.validation_signals =
            std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*m_node.scheduler));
    }
    void StopScheduler()
    {
        m_node.scheduler->stop();
        m_node.validation_signals.reset();
    }

    //! How far the latest queued task moved since `before`.
    std::chrono::seconds Moved(CScheduler::Clock::time_point before) const
    {
        CScheduler::Clock::time_point first, last;
        EXPECT_EQ(m_node.scheduler->QueueInfo(first, last), 1U);
        return std::chrono::duration_cast<std::chrono::seconds>(before - last);
    }

    CRPCTable m_table;
    node::NodeContext m_node;
};

TEST_F(NodeCommandsTest, TableHoldsTheEightCommandsOnceBuilt)
{
    const std::map<std::string, std::string> expected{
        {"getmemoryinfo", "control"}, {"logging", "control"},      {"getindexinfo", "util"},
        {"setmocktime", "hidden"},    {"mockscheduler", "hidden"}, {"echo", "hidden"},
        {"echojson", "hidden"},       {"echoipc", "hidden"},
    };
    const CRPCTable server_only;
    EXPECT_EQ(m_table.Commands().size(), server_only.Commands().size() + expected.size());
    CRPCTable again;
    AppendNodeControlRPCCommands(again);
    for (const auto& [name, category] : expected) {
        ASSERT_EQ(m_table.Commands().count(name), 1U) << name;
        const std::vector<const CRPCCommand*>& entries{m_table.Commands().at(name)};
        ASSERT_EQ(entries.size(), 1U) << name;
        EXPECT_EQ(entries.front()->category, category) << name;
        // The second table gets the same entries, not new ones.
        EXPECT_EQ(again.Commands().at(name).front(), entries.front()) << name;
    }
}

// A private key of each form, as is and after a stray character, given as
// the memory information's mode or as a logging category: the error names
// it by its length and holds no piece of it; a short text reads as written.
TEST_F(NodeCommandsTest, APrivateKeyAsAModeOrCategoryIsNamedByItsLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        const std::string text{UniValue{pasted.text}.to_json()};
        const std::string named{test::NamedByLength(pasted.text)};
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {Call(m_table, "getmemoryinfo", "[" + text + "]", nullptr), "error -8 unknown mode " + named},
            {Call(m_table, "logging", "[[" + text + "]]", nullptr),
             "error -8 unknown logging category " + named},
            {Call(m_table, "logging", "[[], [" + text + "]]", nullptr),
             "error -8 unknown logging category " + named},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "");
    }
    EXPECT_EQ(Call(m_table, "getmemoryinfo", "[\"STATS\"]", nullptr), "error -8 unknown mode STATS");
    EXPECT_EQ(Call(m_table, "getmemoryinfo", "[\"mallocinf\"]", nullptr), "error -8 unknown mode mallocinf");
    EXPECT_EQ(Call(m_table, "logging", "[[\"NET\"]]", nullptr), "error -8 unknown logging category NET");
    EXPECT_EQ(Call(m_table, "logging", "[[\"networking\"]]", nullptr),
              "error -8 unknown logging category networking");
}

TEST_F(NodeCommandsTest, MockSchedulerForwardsTasksOnceWithoutClientsAndTwiceWithAWallet)
{
    StartScheduler();
    const CScheduler::Clock::time_point due{CScheduler::Clock::now() + 1000s};
    m_node.scheduler->scheduleAt([] {}, due);
    EXPECT_EQ(Call(m_table, "mockscheduler", "[10]", &m_node), "ok null");
    EXPECT_EQ(Moved(due), 10s);

    m_node.chain_clients.push_back(std::make_unique<ForwardingClient>(*m_node.scheduler));
    EXPECT_EQ(Call(m_table, "mockscheduler", "[10]", &m_node), "ok null");
    EXPECT_EQ(Moved(due), 30s);
    m_node.chain_clients.clear();
    StopScheduler();
}

TEST_F(NodeCommandsTest, MockSchedulerReturnsAfterQueuedNotificationsAndRunsDueTasks)
{
    StartScheduler();
    std::atomic<bool> delivered{false};
    std::atomic<bool> task_ran{false};
    // A slow notification already queued when the command starts.
    m_node.validation_signals->EnqueueValidationInterfaceTask([&] {
        std::this_thread::sleep_for(100ms);
        delivered = true;
    });
    m_node.scheduler->scheduleAfter([&] { task_ran = true; }, 10s);
    EXPECT_EQ(Call(m_table, "mockscheduler", "[10]", &m_node), "ok null");
    EXPECT_TRUE(delivered.load());
    // The task became due before the queue's own task, so it ran first.
    EXPECT_TRUE(task_ran.load());
    StopScheduler();
}

TEST_F(NodeCommandsTest, MockSchedulerNeedsItsComponents)
{
    EXPECT_EQ(Call(m_table, "mockscheduler", "[10]", nullptr), "error -32603 Node context not found");
    EXPECT_EQ(Call(m_table, "mockscheduler", "[10]", &m_node),
              "error -1 Internal bug detected: node_context.scheduler");
    m_node.scheduler = std::make_unique<CScheduler>();
    const CScheduler::Clock::time_point due{CScheduler::Clock::now() + 100s};
    m_node.scheduler->scheduleAt([] {}, due);
    EXPECT_EQ(Call(m_table, "mockscheduler", "[10]", &m_node),
              "error -1 Internal bug detected: node_context.validation_signals");
    // The scheduler had been moved already.
    EXPECT_EQ(Moved(due), 10s);
}

TEST_F(NodeCommandsTest, SetMockTimeSetsTheClockAndEveryClient)
{
    CScheduler unused;
    auto client{std::make_unique<ForwardingClient>(unused)};
    ForwardingClient& seen{*client};
    m_node.chain_clients.push_back(std::move(client));
    EXPECT_EQ(Call(m_table, "setmocktime", "[1700000000]", &m_node), "ok null");
    EXPECT_EQ(GetTimeSeconds(), 1700000000);
    EXPECT_EQ(Call(m_table, "setmocktime", "[4294967295]", &m_node), "ok null");
    EXPECT_EQ(CurrentMockTime(), 4294967295s);
    EXPECT_EQ(Call(m_table, "setmocktime", "[4294967296]", &m_node),
              "error -8 Mocktime must be in the range [0, 4294967295], not 4294967296.");
    EXPECT_EQ(Call(m_table, "setmocktime", "[0]", &m_node), "ok null");
    EXPECT_EQ(CurrentMockTime(), 0s);
    EXPECT_EQ(seen.m_times, (std::vector<int64_t>{1700000000, 4294967295, 0}));

    // Without a context the clock is set before the context is looked for.
    EXPECT_EQ(Call(m_table, "setmocktime", "[1234567890]", nullptr), "error -32603 Node context not found");
    EXPECT_EQ(CurrentMockTime(), 1234567890s);
    m_node.chain_clients.clear();
}

} // namespace
