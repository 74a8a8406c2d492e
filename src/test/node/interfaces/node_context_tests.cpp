/*
 * Checks the default state of a node context and what its destruction does to the parts it owns.
 * Each lifetime test builds a context in an inner block, gives it a component, and looks for the
 * effect once the block has ended: a ban list on disk, an entry in a log, or the global signing
 * context being gone. Whatever records the effect is declared outside that block so that it
 * outlives the context.
 */
#include <node/interfaces/node_context.h>

#include <common/keys/key.h>
#include <common/net/lookup.h>
#include <node/interfaces/chain.h>
#include <node/net/banman.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Pins the defaults that code may rely on before start-up has filled the context: pointers are
// null, lists are empty, threads are not running and flags are false.
TEST(NodeContextTest, FreshContextHoldsNothingAndDoesNothing)
{
    node::NodeContext node;
    EXPECT_EQ(node.kernel, nullptr);
    EXPECT_EQ(node.signing_context, nullptr);
    EXPECT_EQ(node.init, nullptr);
    EXPECT_FALSE(node.shutdown_request);
    EXPECT_EQ(node.shutdown_signal, nullptr);
    EXPECT_EQ(node.addrman, nullptr);
    EXPECT_EQ(node.connman, nullptr);
    EXPECT_EQ(node.peerman, nullptr);
    EXPECT_EQ(node.mempool, nullptr);
    EXPECT_EQ(node.chainman, nullptr);
    EXPECT_EQ(node.banman, nullptr);
    EXPECT_EQ(node.scheduler, nullptr);
    EXPECT_EQ(node.validation_signals, nullptr);
    EXPECT_EQ(node.warnings, nullptr);
    EXPECT_TRUE(node.indexes.empty());
    EXPECT_EQ(node.chain, nullptr);
    EXPECT_TRUE(node.chain_clients.empty());
    EXPECT_FALSE(node.recycle_check_thread.joinable());
    EXPECT_FALSE(node.init_load_thread.joinable());
    EXPECT_FALSE(node.recycle_check_stop);
    EXPECT_FALSE(node.chainstate_ready);
    EXPECT_EQ(node.exit_status.load(), 0);
    // The exception among the callbacks: shutdown_request starts empty, but this one is already
    // set, so it can be called without a check. The call below must simply return.
    ASSERT_TRUE(node.rpc_interruption_point);
    node.rpc_interruption_point();

    // The block-assembly defaults, every optional field unset.
    EXPECT_TRUE(node.mining_args.use_mempool);
    EXPECT_EQ(node.mining_args.coinbase_output_max_additional_sigops, 400u);
    EXPECT_EQ(node.mining_args.coinbase_output_script, CScript{} << OP_1);
    EXPECT_TRUE(node.mining_args.test_block_validity);
    EXPECT_FALSE(node.mining_args.block_min_fee_rate);
    EXPECT_FALSE(node.mining_args.print_modified_fee);
    EXPECT_FALSE(node.mining_args.block_reserved_weight);
    EXPECT_FALSE(node.mining_args.block_max_weight);
}

TEST(NodeContextTest, DestructionFreesWhatItOwns)
{
    TempLogDir dir;
    // Both ban managers get this same base path, which is how the second one finds what the first
    // one saved.
    const fs::path base = fs::path{dir.Path()} / "banlist";
    {
        node::NodeContext node;
        // No UI interface is passed, and 86400 seconds, one day, is the default ban time.
        node.banman = std::make_unique<BanMan>(base, nullptr, 86400);
        node.banman->BanSubnet(ParseSubnet("10.0.0.0/8"), 1000);
    }
    // The ban manager's destructor wrote the list: a new one sees the ban.
    BanMan again{base, nullptr, 86400};
    EXPECT_TRUE(again.IsSubnetBanned(ParseSubnet("10.0.0.0/8")));
}

/** A client that notes, when destroyed, its name and whether the context
 *  still holds its chain interface. */
class LoggingClient final : public interfaces::ChainClient
{
public:
    // Keeps references to the context and the log. Both must outlive the client, which holds for
    // the context because it owns the client.
    LoggingClient(std::string name, const node::NodeContext& node, std::vector<std::string>& log)
        : m_name{std::move(name)}, m_node{node}, m_log{log}
    {}
    // Reads the context while that context is being destroyed. This works only because the clients
    // go before the chain, and that is the order the test below pins down.
    ~LoggingClient() override { m_log.push_back(m_name + (m_node.chain ? " with chain" : " without chain")); }
    // The overrides from here on are needed only to make the class concrete, and the tests do not
    // depend on what they return.
    void registerRpcs() override {}
    bool verifyWalletFiles() override { return true; }
    bool loadStartupWallets() override { return true; }
    void startWalletTasks(CScheduler&) override {}
    void stopAllWallets() override {}
    void setWalletMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}

private:
    std::string m_name;
    const node::NodeContext& m_node;
    std::vector<std::string>& m_log;
};

TEST(NodeContextTest, ChainClientsGoInInsertionOrderBeforeTheChain)
{
    // Outlives the context, because the entries are written by destructors that run when the inner
    // block ends.
    std::vector<std::string> log;
    {
        node::NodeContext node;
        node.chain = interfaces::MakeChain(node);
        for (const char* name : {"first", "second", "third"})
            node.chain_clients.push_back(std::make_unique<LoggingClient>(name, node, log));
    }
    // Checks two orders at once: the clients go from first to last, and "with chain" in each entry
    // shows that the chain interface was still held at that moment.
    EXPECT_EQ(log, (std::vector<std::string>{"first with chain", "second with chain", "third with chain"}));
}

TEST(NodeContextTest, SigningContextLivesAsLongAsItsOwner)
{
    // Other tests of this process may hold the context; give it back after.
    const bool had_context = GetSigningContext() != nullptr;
    // The signing context is global to the process. It has to be absent first, or the checks could
    // not tell the scope's own context from one that was already there.
    if (had_context) StopSigningContext();
    {
        node::NodeContext node;
        // The scope object starts the global context when it is made and stops it when it is
        // destroyed, so the owner's lifetime decides whether signing is possible.
        node.signing_context = std::make_unique<SigningContextScope>();
        EXPECT_NE(GetSigningContext(), nullptr);
    }
    EXPECT_EQ(GetSigningContext(), nullptr);
    if (had_context) StartSigningContext();
}

} // namespace
