/*
 * Checks the getzmqnotifications command by calling its registered handler directly, with no
 * server running. The fixture fills a fresh command table for each test, while the handler's
 * answer depends on the global g_zmq_interface, which one test creates and the fixture's
 * destructor clears. The cases cover no interface, several notifiers and an unwanted argument.
 */
#include <zmq/zmqrpc.h>

#include <common/rpc/request.h>
#include <node/init/daemon_options.h>
#include <node/rpc/server.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/zmq_subscriber.h>
#include <util/json/univalue.h>
#include <zmq/zmqnotificationinterface.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

/** Runs getzmqnotifications as the server would, through a table of its
 *  own that AddZMQRPCCommands filled. */
class ZmqRpcTest : public ::testing::Test
{
protected:
    ZmqRpcTest() { AddZMQRPCCommands(m_table); }
    // The interface is a global that outlives the fixture; left set, it would break the null
    // precondition of the empty-list test when that runs later.
    ~ZmqRpcTest() override { g_zmq_interface.reset(); }

    UniValue Call(UniValue params = UniValue{UniValue::JARR})
    {
        // A missing registration makes at() throw, which fails the test before front() is reached.
        const auto& commands{m_table.Commands().at("getzmqnotifications")};
        EXPECT_EQ(commands.size(), 1U);
        EXPECT_EQ(commands.front()->category, "zmq");
        JSONRPCRequest request;
        request.method_name = "getzmqnotifications";
        request.params = std::move(params);
        UniValue result;
        EXPECT_TRUE(commands.front()->handler(request, result, true));
        return result;
    }

    CRPCTable m_table;
};

TEST_F(ZmqRpcTest, WithoutAnInterfaceTheListIsEmpty)
{
    ASSERT_EQ(g_zmq_interface, nullptr);
    EXPECT_EQ(Call().to_json(), "[]");
}

TEST_F(ZmqRpcTest, ListsTheActiveNotifiersInCreationOrder)
{
    const zmqtest::IpcEndpoint a, b, c;
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    std::string error;
    // The hashblock option comes last here yet is listed first below, so the expected order does
    // not follow the command line across types. Within pubrawtx, a stays before b. The limit of 50
    // applies to pubhashblock alone; both pubrawtx entries show 1000.
    ASSERT_TRUE(args.Parse({"-zmqpubrawtx=" + a.Address(), "-zmqpubrawtx=" + b.Address(),
                            "-zmqpubhashblockhwm=50", "-zmqpubhashblock=" + c.Address()},
                           error));
    g_zmq_interface = CZMQNotificationInterface::Create(
        [](std::vector<std::byte>&, const CBlockIndex&) { return false; }, args);
    ASSERT_NE(g_zmq_interface, nullptr);
    EXPECT_EQ(Call().to_json(),
              "[{\"type\":\"pubhashblock\",\"address\":\"" + c.Address() + "\",\"hwm\":50}," +
                  "{\"type\":\"pubrawtx\",\"address\":\"" + a.Address() + "\",\"hwm\":1000}," +
                  "{\"type\":\"pubrawtx\",\"address\":\"" + b.Address() + "\",\"hwm\":1000}]");
}

TEST_F(ZmqRpcTest, AnArgumentIsRefusedWithTheHelp)
{
    UniValue params{UniValue::JARR};
    params.append(UniValue{1});
    const auto& command{*m_table.Commands().at("getzmqnotifications").front()};
    JSONRPCRequest request;
    request.params = params;
    UniValue result;
    try {
        command.handler(request, result, true);
        // FAIL records a failure and returns from the test, so an accepted argument is not
        // mistaken for the refusal caught below.
        FAIL() << "an argument was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("getzmqnotifications"), std::string::npos) << e.what();
        EXPECT_NE(std::string{e.what()}.find("Returns information about the active ZeroMQ notifications."),
                  std::string::npos);
    }
}

} // namespace
