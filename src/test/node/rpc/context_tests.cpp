/*
 * Checks how RPC code gets node components out of a type-erased context, and how the header fields
 * of the next block are derived from the tip. The Ensure functions either return a reference to
 * the component or throw an RPC error, which ErrorOf turns into a string for comparison. The last
 * test drives the clock through the process-wide mock time and has to reset it at the end.
 */
#include <node/rpc/context.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <consensus/chain/chain.h>
#include <node/interfaces/node_context.h>
#include <test/fixtures/block_index_chain.h>
#include <util/json/univalue.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <algorithm>
#include <functional>
#include <string>

namespace {

//! "code message" of the RPC error `call` throws, or "no error".
std::string ErrorOf(const std::function<void()>& call)
{
    // Catches UniValue alone, so an exception of another type leaves this function and fails the
    // test.
    try {
        call();
    } catch (const UniValue& error) {
        return error["code"].to_json() + " " + error["message"].get_str();
    }
    return "no error";
}

TEST(RPCNodeContext, ContextMustBeAPointerToTheNodeContext)
{
    node::NodeContext node;
    // std::any matches the exact type it stores. A pointer to const is a different type, so the
    // context is reported as absent although the address is good.
    const node::NodeContext* const const_pointer{&node};
    // Has the right type but points nowhere, and must give the same error instead of being
    // dereferenced.
    node::NodeContext* const null_pointer{nullptr};
    const std::string absent{"-32603 Node context not found"};
    EXPECT_EQ(ErrorOf([] { EnsureAnyNodeContext(std::any{}); }), absent);
    EXPECT_EQ(ErrorOf([&] { EnsureAnyNodeContext(std::any{const_pointer}); }), absent);
    EXPECT_EQ(ErrorOf([&] { EnsureAnyNodeContext(std::any{null_pointer}); }), absent);
    EXPECT_EQ(ErrorOf([] { EnsureAnyNodeContext(std::any{42}); }), absent);
    EXPECT_EQ(&EnsureAnyNodeContext(std::any{&node}), &node);
    // The shortcut forms report the missing context before any member.
    EXPECT_EQ(ErrorOf([] { EnsureAnyMempool(std::any{}); }), absent);
    EXPECT_EQ(ErrorOf([] { EnsureAnyBanman(std::any{}); }), absent);
    EXPECT_EQ(ErrorOf([] { EnsureAnyFeeEstimator(std::any{}); }), absent);
}

TEST(RPCNodeContext, MissingComponentsGiveTheirCodeAndText)
{
    // No component is set yet, so each accessor below has to report its own as missing.
    node::NodeContext node;
    const std::any context{&node};
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    const Case cases[]{
        {[&] { EnsureArgs(node); }, "-32603 Node args not found"},
        {[&] { EnsureAnyArgs(context); }, "-32603 Node args not found"},
        {[&] { EnsureMempool(node); }, "-33 Mempool disabled or instance not found"},
        {[&] { EnsureAnyMempool(context); }, "-33 Mempool disabled or instance not found"},
        {[&] { EnsureChainman(node); }, "-32603 Node chainman not found"},
        {[&] { EnsureAnyChainman(context); }, "-32603 Node chainman not found"},
        {[&] { EnsureConnman(node); }, "-31 Error: Peer-to-peer functionality missing or disabled"},
        {[&] { EnsurePeerman(node); }, "-31 Error: Peer-to-peer functionality missing or disabled"},
        {[&] { EnsureAddrman(node); }, "-31 Error: Address manager functionality missing or disabled"},
        {[&] { EnsureAnyAddrman(context); }, "-31 Error: Address manager functionality missing or disabled"},
        {[&] { EnsureBanman(node); }, "-20 Error: Ban database not loaded"},
        {[&] { EnsureAnyBanman(context); }, "-20 Error: Ban database not loaded"},
        {[&] { EnsureFeeEstimator(node); }, "-32603 Fee estimation disabled"},
        {[&] { EnsureAnyFeeEstimator(context); }, "-32603 Fee estimation disabled"},
        {[&] { EnsureMining(node); }, "-32603 Node miner not found"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.error);

    ArgsManager args;
    // `context` holds a pointer to `node`, so it sees the new member without being built again.
    node.args = &args;
    EXPECT_EQ(&EnsureArgs(node), &args);
    EXPECT_EQ(&EnsureAnyArgs(context), &args);
}

TEST(RPCNodeContext, NextBlockDescribesAnEmptyBlockOnTheTip)
{
    const auto params{CChainParams::MakeRegTest({})};
    test::BlockIndexChain chain;
    // Blocks are 600 seconds apart, so the median of the last eleven times lies five blocks, or
    // 3000 seconds, before the tip.
    chain.Extend(12, [](int h) { return static_cast<uint32_t>(1000000 + 600 * h); });
    CBlockIndex& tip{chain.Tip()};
    tip.nBits = params->GenesisBlock().nBits;

    // The first time, 1006850, is past the median, so the clock is used. The second, 5, lies far
    // before it, so the median plus one second is used.
    for (const int64_t now : {int64_t{1000000 + 600 * 11 + 250}, int64_t{5}}) {
        SetMockTime(std::chrono::seconds{now});
        CBlockIndex next;
        // The version and the transaction count are marker values: the call must leave them as
        // they are, which is checked below.
        next.nVersion = 7;
        next.m_chain_tx_count = 99;
        ComputeNextBlockBits(tip, params->GetConsensus(), next);
        EXPECT_EQ(next.pprev, &tip);
        EXPECT_EQ(next.nHeight, tip.nHeight + 1);
        // The clock, unless it is before the earliest time the block may carry.
        EXPECT_EQ(int64_t{next.nTime}, std::max(now, tip.MedianTimeOfLast11() + 1));
        // Regtest keeps the tip's target.
        EXPECT_EQ(next.nBits, tip.nBits);
        EXPECT_EQ(next.nNonce, 0u);
        EXPECT_EQ(next.nVersion, 7);
        EXPECT_EQ(next.m_chain_tx_count, 99u);
    }
    // The mock time outlives this test, so the 5 from the last round must not stay set for tests
    // that follow in the same process.
    SetMockTime(std::chrono::seconds{0});
}

} // namespace
