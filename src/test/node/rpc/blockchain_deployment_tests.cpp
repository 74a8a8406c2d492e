/*
 * Runs the getdeploymentinfo handler on a short regtest chain whose csv and segwit heights are set
 * to the two extremes, and compares the "deployments" object of the reply with the expected names
 * and JSON.
 */
#include <node/rpc/blockchain.h>

#include <common/chainparams/chainparams.h>
#include <common/rpc/request.h>
#include <consensus/rules/deployments.h>
#include <node/rpc/util.h>
#include <test/fixtures/chain_interface_node.h>

#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_chainiface::InterfaceNode;

std::unique_ptr<const CChainParams> RegTestWith(int csv_height, int segwit_height)
{
    CChainParams::RegTestOptions options;
    options.deployment_options.buried_heights[Consensus::Csv] = csv_height;
    options.deployment_options.buried_heights[Consensus::Segwit] = segwit_height;
    return CChainParams::MakeRegTest(options);
}

UniValue DeploymentsAtTip(InterfaceNode& node)
{
    JSONRPCRequest request;
    // The std::any holds a pointer to the context, not a copy, so the node has to outlive the
    // call.
    request.context = std::any{&node.Context()};
    return getdeploymentinfo().HandleRequest(request)["deployments"];
}

TEST(RPCDeploymentInfo, BuriedHeightThatMeansNeverIsLeftOut)
{
    // Heights the option parser refuses, set through the parameters.
    InterfaceNode node{{}, false, RegTestWith(std::numeric_limits<int>::max(), 0)};
    node.Extend(2);
    const UniValue deployments{DeploymentsAtTip(node)};
    // The list is compared whole: csv, set to the largest int, must be missing while the other
    // five names keep their order.
    EXPECT_EQ(deployments.member_names(),
              (std::vector<std::string>{"vip34", "vip66", "vip65", "segwit", "testdummy"}));
    // Height 0: active at every block, the genesis block included.
    EXPECT_EQ(deployments["segwit"].to_json(), R"({"type":"buried","active":true,"height":0})");
}

} // namespace
