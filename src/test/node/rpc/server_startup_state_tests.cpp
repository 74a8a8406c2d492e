#include <node/rpc/server.h>

#include <common/rpc/request.h>
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

//! The start-up state as the process begins with it. The check runs in a
//! fresh copy of this program (the thread-safe death-test style executes
//! the binary anew), so no other test has touched the static state yet.
void CheckFreshState()
{
    std::string status;
    if (!IsRPCInWarmup(&status) || status != "RPC server started") std::exit(1);
    const std::vector<std::string> expected{"getopenrpcinfo", "getrpcinfo", "help",
                                            "rpc.discover",   "stop",       "uptime"};
    if (g_rpc_table.listCommands() != expected) std::exit(2);
    for (const std::string& name : expected) {
        if (g_rpc_table.Commands().at(name).size() != 1) std::exit(3);
    }
    JSONRPCRequest request;
    request.method_name = "uptime";
    request.params = UniValue{UniValue::JARR};
    try {
        g_rpc_table.dispatchRequest(request);
        std::exit(4);
    } catch (const UniValue& error) {
        if (error["code"].text() != "-28" || error["message"].get_str() != "RPC server started") std::exit(5);
    }
    std::exit(0);
}

TEST(ServerStartupState, WarmupTextAndTheSixServerCommandsBeforeAnyRegistration)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckFreshState(), testing::ExitedWithCode(0), "");
}

} // namespace
