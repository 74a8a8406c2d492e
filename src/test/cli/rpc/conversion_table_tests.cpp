// The client's conversion table against the node's own command table: every
// argument that the node reads as a JSON value (number, boolean, amount,
// range, array, object, and every member of an options object) must have a
// JSON row at its position and name, and every row of a command the node
// has must name one of its arguments at that position. Commands of families
// that the node does not have yet are not looked at; they are covered as
// they land.
#include <common/chainparams/selection.h>
#include <common/rpc/paramconversion.h>
#include <common/rpc/request.h>
#include <node/rpc/register.h>
#include <node/rpc/server.h>
#include <zmq/zmqrpc.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

namespace {

//! (method, position, name) of one argument, and whether it is a string.
using ArgKey = std::tuple<std::string, int, std::string>;

std::map<ArgKey, bool> NodeArguments()
{
    // The help examples of some commands read the network's parameters.
    SelectChainParams(ChainType::Regtest);
    CRPCTable table;
    AppendNodeRPCCommands(table);
    AddZMQRPCCommands(table);
    std::map<ArgKey, bool> args;
    const UniValue rows{table.collectArgConversions(JSONRPCRequest{})};
    for (const UniValue& row : rows.element_values()) {
        args.emplace(ArgKey{row[0].get_str(), row[1].read_int<int>(), row[2].get_str()}, row[3].read_bool());
    }
    return args;
}

TEST(ConversionTable, MatchesTheNodeCommands)
{
    const std::map<ArgKey, bool> args{NodeArguments()};
    ASSERT_FALSE(args.empty());
    std::set<std::string> node_methods;
    for (const auto& [key, is_string] : args)
        node_methods.insert(std::get<0>(key));

    for (const auto& [key, is_string] : args) {
        const auto& [method, position, name] = key;
        const ParamConversionRule* by_name{FindConversionRuleByName(method, name)};
        bool at_position{false};
        for (const auto& rule : g_param_conversion_rules) {
            if (rule.m_method == method && rule.m_index == position && rule.m_name == name)
                at_position = true;
        }
        // The JSON echo command declares text arguments without a type check,
        // so that the JSON values the client sends come back as they are.
        if (is_string && method != "echojson") {
            if (by_name != nullptr && by_name->m_index == position) {
                EXPECT_NE(by_name->m_format, ParamValueFormat::JSON)
                    << method << " " << position << " " << name << " is a string but has a JSON row";
            }
            continue;
        }
        if (is_string) continue;
        EXPECT_TRUE(at_position && by_name != nullptr && by_name->m_format != ParamValueFormat::TEXT)
            << method << " " << position << " " << name << " is read as JSON but has no JSON row";
    }

    for (const auto& rule : g_param_conversion_rules) {
        const std::string method{rule.m_method};
        if (!node_methods.contains(method)) continue;
        EXPECT_TRUE(args.contains(ArgKey{method, rule.m_index, std::string{rule.m_name}}))
            << method << " " << rule.m_index << " " << rule.m_name
            << " names no argument of the node's command";
    }
}

// Under -named the client refuses a name that is a slip of a name of the
// table: no argument of the node's commands, listed in the table or not,
// may look like one.
TEST(ConversionTable, NoArgumentOfTheNodeIsTakenForASlip)
{
    const std::map<ArgKey, bool> args{NodeArguments()};
    ASSERT_FALSE(args.empty());
    for (const auto& [key, is_string] : args) {
        const auto& [method, position, name] = key;
        const auto meant{NearParameterName(method, name)};
        EXPECT_FALSE(meant.has_value())
            << method << " " << name << " would be refused as a slip of " << *meant;
    }
}

} // namespace
