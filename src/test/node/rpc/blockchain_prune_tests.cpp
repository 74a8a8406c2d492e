/*
 * Runs the pruneblockchain and verifychain commands through the RPC dispatcher against a padded
 * regtest chain and compares each reply or error as text. Start builds the node and its chain; the
 * first Call then moves the chainstate manager from the node into the context the commands
 * receive, where it stays until TearDown. Anything that needs the chain after that has to go
 * through the context, while before it the node is the way in. The tests cover refusals, pruning
 * by height and by time, and verification before and after blocks are gone.
 */
#include <node/rpc/blockchain_commands.h>

#include <common/chainparams/chainparams.h>
#include <common/rpc/request.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/blockstorage/prune_height.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using test_chainstate::Node;
using test_chainstate::NodeSettings;

//! Regtest with -fastprune: pruning needs 100 blocks, not 1000.
std::unique_ptr<const CChainParams> MakeParams()
{
    CChainParams::RegTestOptions opts;
    opts.fastprune = true;
    return CChainParams::MakeRegTest(opts);
}

//! A node behind a node context: the context owns the chainstate manager
//! and is torn down before the test node's block manager.
class PruneCommandTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{MakeParams()};
    std::unique_ptr<Node> m_node;
    node::NodeContext m_context;
    const CRPCCommand m_prune{"blockchain", &pruneblockchain};
    const CRPCCommand m_verify{"blockchain", &verifychain};

    void Start(bool prune, int blocks)
    {
        NodeSettings settings;
        if (prune)
            settings = NodeSettings{.prune_target_bytes = node::MANUAL_PRUNE_TARGET, .fastprune = true};
        // Set after the branch above, which replaces the whole settings object and would discard
        // an earlier value.
        settings.pad_bytes = 6000;
        m_node = std::make_unique<Node>(fs::path{m_dir.Path()} / "node", *m_params, settings);
        ASSERT_EQ(std::get<0>(m_node->Load()), node::ChainstateLoadStatus::OK);
        m_node->Extend(blocks);
    }
    // Resetting an empty pointer does nothing, so this also holds for a test that ends before its
    // first Call.
    void TearDown() override { m_context.chainman.reset(); }

    std::string Call(const CRPCCommand& command, const std::string& params)
    {
        // Only the first call moves the manager; later ones find it in place. From then on the
        // node's own pointer is empty.
        if (!m_context.chainman) m_context.chainman = std::move(m_node->chainman);
        JSONRPCRequest request;
        request.method_name = command.name;
        request.params = JsonValue(params);
        request.context = &m_context;
        std::string reply;
        const std::string outcome{RpcOutcome([&] {
            UniValue result;
            ExecuteRPCCommand(command, request, result, true);
            reply = result.to_json();
        })};
        return outcome == "ok" ? "ok " + reply : outcome;
    }
    static std::string Result(const std::string& json) { return "ok " + json; }

    uint32_t TimeAt(int height)
    {
        MainLock lock{cs_main};
        // Works on both sides of that move: before the first Call the chain is reached through the
        // node, afterwards through the context.
        return m_context.chainman ? m_context.chainman->GetCurrentChainstate().m_chain[height]->nTime
                                  : m_node->Current().m_chain[height]->nTime;
    }
};

TEST_F(PruneCommandTest, RefusedWithoutPruneMode)
{
    Start(/*prune=*/false, 1);
    // A valid, a negative and a far too large height all get the same answer, so the mode is
    // checked before the height.
    for (const char* height : {"[5]", "[-1]", "[2000000000]"}) {
        EXPECT_EQ(Call(m_prune, height), "error -1: Cannot prune blocks because node is not in prune mode.")
            << height;
    }
}

TEST_F(PruneCommandTest, TooShortChain)
{
    // One block short of the 100 that pruning needs here. The negative height is still reported as
    // such, so the sign is checked before the chain length.
    Start(/*prune=*/true, 99);
    EXPECT_EQ(Call(m_prune, "[-1]"), "error -8: Negative block height.");
    EXPECT_EQ(Call(m_prune, "[10]"), "error -1: Blockchain is too short for pruning.");
    // 4294967296 is 2^32, too large for a 32-bit integer, so the conversion fails.
    EXPECT_EQ(Call(m_prune, "[4294967296]"), "error -1: JSON integer out of range");
}

TEST_F(PruneCommandTest, PrunesByHeightAndByTime)
{
    Start(/*prune=*/true, 300);
    const uint32_t last_time{TimeAt(300)};
    const std::string not_found{"error -8: Could not find block with at least the specified timestamp."};
    EXPECT_EQ(Call(m_prune, "[301]"), "error -8: Blockchain is shorter than the attempted prune height.");
    // 1000000000 itself is a height.
    EXPECT_EQ(Call(m_prune, "[1000000000]"),
              "error -8: Blockchain is shorter than the attempted prune height.");
    // Two hours, 7200 seconds, are taken off a given time. With 7201 the search starts one second
    // after the last block's time and finds nothing.
    EXPECT_EQ(Call(m_prune, "[" + std::to_string(last_time + 7201) + "]"), not_found);

    // A time two hours after block 5 means block 5: within the first file,
    // which also holds later blocks, so nothing goes yet.
    EXPECT_EQ(Call(m_prune, "[" + std::to_string(TimeAt(5) + 7200) + "]"), Result("-1"));
    EXPECT_FALSE(m_context.chainman->m_blockman.m_have_pruned);

    // Close to the tip the request is lowered to 288 blocks below it.
    std::string outcome;
    {
        LogCapture log;
        // The lowering shows up in a log message of the RPC category, so that category is enabled
        // before the call.
        GetGlobalLogger().EnableCategory(KzLog::RPC);
        outcome = Call(m_prune, "[290]");
        EXPECT_TRUE(HasLineContaining(log.Lines(),
                                      "Attempt to prune blocks close to the tip.  Retaining the minimum "
                                      "number of blocks."));
    }
    MainLock lock{cs_main};
    const CChain& chain{m_context.chainman->GetCurrentChainstate().m_chain};
    const std::optional<int> pruned{node::GetPruneHeight(m_context.chainman->m_blockman, chain)};
    ASSERT_TRUE(pruned.has_value());
    EXPECT_EQ(outcome, Result(std::to_string(*pruned)));
    // The limit is 300 - 288 = 12. The result may be lower, because a file that also holds later
    // blocks stays as a whole.
    EXPECT_LE(*pruned, 300 - 288);
    // These two checks pin the boundary: the reported height is the last block without data, and
    // the next one still has it.
    EXPECT_FALSE(chain[*pruned]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(chain[*pruned + 1]->nStatus & BLOCK_HAVE_DATA);
}

TEST_F(PruneCommandTest, VerifyChainLevelsAndDepths)
{
    Start(/*prune=*/true, 300);
    {
        LogCapture log;
        // Without arguments the defaults apply, 6 blocks at level 3.
        EXPECT_EQ(Call(m_verify, "[]"), Result("true"));
        EXPECT_TRUE(HasLineContaining(log.Lines(), "Verifying last 6 blocks at level 3"));
        log.Clear();
        // The level is capped: 9 becomes 4.
        EXPECT_EQ(Call(m_verify, "[9, 2]"), Result("true"));
        EXPECT_TRUE(HasLineContaining(log.Lines(), "Verifying last 2 blocks at level 4"));
        log.Clear();
        // A depth of 0 stands for the whole chain, here 300 blocks.
        EXPECT_EQ(Call(m_verify, "[1, 0]"), Result("true"));
        EXPECT_TRUE(HasLineContaining(log.Lines(), "Verifying last 300 blocks at level 1"));
    }
    // A reply of -1 would mean nothing was pruned, and the next check would then prove nothing.
    ASSERT_NE(Call(m_prune, "[12]"), Result("-1"));
    // A pruned node cannot check blocks it no longer has.
    EXPECT_EQ(Call(m_verify, "[1, 0]"), Result("false"));
    // The last 10 blocks lie within the 288 that are kept, so even level 4 finds all it needs.
    EXPECT_EQ(Call(m_verify, "[4, 10]"), Result("true"));
}

} // namespace
