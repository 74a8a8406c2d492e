// The client's list of every method's parameter names against the node's own
// command table, built as the daemon builds it: the server's commands, the
// notifications' command, every family of the node and the wallet's
// commands. The list must hold each of the node's methods, with the names of
// its parameters in the node's order (aliases joined by "|", the members of
// an options object before it), and no method the node lacks: a command or a
// parameter added to the node without its row fails here, and the client
// would refuse the new name under -named.
#include <common/chainparams/selection.h>
#include <common/rpc/methodparams.h>
#include <node/rpc/register.h>
#include <node/rpc/server.h>
#include <util/strings/string.h>
#include <wallet/rpc/wallet.h>
#include <zmq/zmqrpc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using NameLists = std::map<std::string, std::vector<std::string>>;

//! The parameter names of every command of the daemon's table, by method.
NameLists NodeParameterNames()
{
    // The help examples of some commands read the network's parameters.
    SelectChainParams(ChainType::Regtest);
    CRPCTable table;
    AddZMQRPCCommands(table);
    AppendNodeRPCCommands(table);
    // The wallet loader registers copies of these rows with the same names.
    for (const CRPCCommand& command : wallet::WalletRpcCommands())
        table.appendCommand(command.name, &command);
    NameLists names;
    for (const auto& [method, commands] : table.Commands()) {
        std::vector<std::string>& list{names[method]};
        for (const auto& [pattern, named_only] : commands.front()->arg_names)
            list.push_back(pattern);
        // A second command under one name would read its own names.
        for (const CRPCCommand* command : commands)
            EXPECT_EQ(command->arg_names, commands.front()->arg_names) << method;
    }
    return names;
}

//! The parameter names of the client's row, as the node lists them.
std::vector<std::string> ListedNames(const MethodParameters& row)
{
    if (row.m_names.empty()) return {};
    return SplitText<std::string>(row.m_names, " ");
}

TEST(MethodParameterList, MatchesTheNodeCommands)
{
    const NameLists node{NodeParameterNames()};
    ASSERT_FALSE(node.empty());
    for (const auto& [method, names] : node) {
        SCOPED_TRACE(method);
        const MethodParameters* row{FindMethodParameters(method)};
        if (row == nullptr) {
            ADD_FAILURE() << method << " is a method of the node without a row in the client's list";
            continue;
        }
        const std::vector<std::string> listed{ListedNames(*row)};
        for (size_t i{0}; i < std::max(names.size(), listed.size()); ++i) {
            EXPECT_EQ(i < listed.size() ? listed[i] : "<none>", i < names.size() ? names[i] : "<none>")
                << "parameter " << i << " of " << method;
        }
    }
    for (const MethodParameters& row : g_method_parameters) {
        EXPECT_TRUE(node.contains(std::string{row.m_method}))
            << row.m_method << " has a row in the client's list but is no method of the node";
    }
}

} // namespace
