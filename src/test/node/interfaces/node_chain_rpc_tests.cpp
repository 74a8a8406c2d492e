/*
 * Exercises the objects made by MakeNode, MakeRpc and a plain Init against a small in-process
 * chain, the process-wide UI signals and the process-wide RPC table. The chain fixtures fill a
 * node context, the interface made from that context is asked a question, and the answer is
 * compared with what the chain, the mempool or the chain parameters say directly. The signal tests
 * go the other way: they subscribe through the interface, raise the global signal by hand and look
 * at what the callback recorded. Signals and the RPC table are shared by the tests of the process,
 * so handlers and commands are tied to objects that unregister when destroyed.
 */
#include <node/interfaces/node.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/interfaces/init.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/rpc.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/context_peerman.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_chainiface::InterfaceNode;

// Gives each test a chain of 105 blocks and a node interface over the same context, so that
// expected values can be taken from m_chain while the calls go through m_node.
class NodeChainTest : public ::testing::Test
{
protected:
    explicit NodeChainTest(bool kernel_notifications = false) : m_chain{{}, kernel_notifications}
    {
        // The chain grows before the interface is made and before a test can subscribe, so
        // handlers see only the blocks that the test itself mines.
        m_chain.Extend(105);
        m_node = interfaces::MakeNode(m_chain.Context());
    }

    // Must stay the first member: the peer manager's initializer and the constructor body both use
    // its context, and it has to outlive the two members below, which are destroyed before it.
    InterfaceNode m_chain;
    //! The broadcast hands transactions to it.
    ContextPeerManager m_peerman{m_chain.Context()};
    std::unique_ptr<interfaces::Node> m_node;
};

TEST_F(NodeChainTest, ChainQueriesReadTheActiveChain)
{
    // The fixture's own tip is the reference for the hash and time checks, so no block hash has to
    // be written into the test.
    const CBlockIndex* tip{m_chain.Tip()};
    EXPECT_EQ(m_node->getNumBlocks(), 105);
    EXPECT_EQ(m_node->getBestBlockHash(), tip->GetBlockHash());
    EXPECT_EQ(m_node->getLastBlockTime(), int64_t{tip->nTime});
    // Neither -7 can be a real answer, so the checks below also prove that the call wrote both
    // output arguments.
    int height{-7};
    int64_t time{-7};
    ASSERT_TRUE(m_node->getHeaderTip(height, time));
    EXPECT_EQ(height, 105);
    EXPECT_EQ(time, int64_t{tip->nTime});
    const double progress{m_node->getVerificationProgress()};
    EXPECT_GT(progress, 0.0);
    EXPECT_LE(progress, 1.0);
    EXPECT_FALSE(m_node->isLoadingBlocks());
    // Compared with the chain manager's cached flag rather than with a fixed value, since the
    // point is that the interface passes that flag on.
    EXPECT_EQ(m_node->inInitialBlockDownload(), m_chain.Context().chainman->IsInitialBlockDownloadCached());
    // Setting the import flag alone is enough to turn isLoadingBlocks from false to true, with the
    // same 105 blocks in the chain.
    m_chain.BlockMan().m_importing = true;
    EXPECT_TRUE(m_node->isLoadingBlocks());
    m_chain.BlockMan().m_importing = false;
}

TEST_F(NodeChainTest, UnspentOutputsComeFromTheCoinsCache)
{
    // Gives a transaction confirmed in block 104, one below the tip, so its coin must report
    // height 104 and not the chain's height of 105.
    const CTransactionRef spend{m_chain.ConfirmedSpend(104)};
    const std::optional<Coin> coin{m_node->getUnspentOutput(COutPoint{spend->GetHash(), 1})};
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->out.nValue, spend->vout[1].nValue);
    EXPECT_EQ(coin->nHeight, 104u);
    // Output index 2 has no coin in the cache, and the interface answers with an empty optional
    // instead of an error.
    EXPECT_FALSE(m_node->getUnspentOutput(COutPoint{spend->GetHash(), 2}));

    // Once spent through the mempool's broadcast path, still in the cache
    // of the chain (the mempool does not count).
    const CTransactionRef tx{InterfaceNode::Spend({{spend, 1}}, 1000)};
    std::string error{"stale"};
    EXPECT_EQ(m_node->broadcastTransaction(tx, 0, error), node::TransactionError::NoError);
    // The mempool held nothing before, so a size of 1 shows that the broadcast put this
    // transaction in.
    EXPECT_EQ(m_node->getMempoolSize(), 1u);
    EXPECT_GT(m_node->getMempoolDynamicUsage(), 0u);
    EXPECT_EQ(m_node->getMempoolMaxUsage(), static_cast<size_t>(m_chain.Pool().Options().size_limit_bytes));
    EXPECT_EQ(m_node->getDustRelayFeeRate(), m_chain.Pool().Options().dust_relay_fee_rate);
    EXPECT_TRUE(m_node->getUnspentOutput(COutPoint{spend->GetHash(), 1}));

    // A transaction whose outputs are already confirmed is refused.
    EXPECT_EQ(m_node->broadcastTransaction(spend, 0, error), node::TransactionError::AlreadyInUtxoSet);
}

TEST(NodeEmptyChainTest, AnEmptyChainAnswersWithTheGenesisBlock)
{
    // The order of these locals matters: the directory and the parameters come before the chain
    // that uses them, so they are destroyed after it.
    TempLogDir dir;
    const std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    test_chainstate::Node chain{dir.Path() / "node", *params};
    // Loaded without connecting the genesis block.
    const kernel::CacheSizes sizes{.coins_db_bytes = 2 << 20, .coins_cache_bytes = 8 << 20};
    const auto [status, message]{node::LoadChainstate(*chain.chainman, sizes, node::ChainstateLoadOptions{})};
    ASSERT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
    // Guards the rest of the test: with a tip present, the answers below would come from that tip
    // and not from the fallback to the genesis block.
    ASSERT_EQ(chain.Tip(), nullptr);

    node::NodeContext context;
    // Ownership of the chain manager moves into the context, because the interface finds the chain
    // through the context it was made with.
    context.chainman = std::move(chain.chainman);
    auto node{interfaces::MakeNode(context)};
    // Without a tip the height is -1, one below the genesis block's height of 0, while the hash
    // and the time still fall back to the genesis block.
    EXPECT_EQ(node->getNumBlocks(), -1);
    EXPECT_EQ(node->getBestBlockHash(), params->GenesisBlock().GetHash());
    EXPECT_EQ(node->getLastBlockTime(), int64_t{params->GenesisBlock().nTime});
    // The genesis header is known already.
    int height{42};
    int64_t time{43};
    EXPECT_TRUE(node->getHeaderTip(height, time));
    // The best header and the active chain differ here: the header tip has height 0 although
    // getNumBlocks has just given -1.
    EXPECT_EQ(height, 0);
    EXPECT_EQ(time, int64_t{params->GenesisBlock().nTime});
    // Destroys the chain manager at a fixed point, while the interface, the context, the chain
    // parameters and the directory are all still alive.
    context.chainman.reset();
}

// The signal is raised by hand, so the context needs neither a chain manager nor any other
// component.
TEST(NodeNotificationTest, HeaderTipsArriveWithAZeroHashAndTheHeightIn32Bits)
{
    node::NodeContext context;
    auto node{interfaces::MakeNode(context)};
    // Both vectors are captured by reference and declared before the handler, so they are still
    // alive whenever the callback can run.
    std::vector<interfaces::BlockTip> tips;
    std::vector<bool> presyncs;
    auto handler{node->handleNotifyHeaderTip(
        [&](kernel::SynchronizationState, interfaces::BlockTip tip, bool presync) {
            tips.push_back(tip);
            presyncs.push_back(presync);
        })};
    // The height passed is 4294967296 + 5 = 4294967301. Only its low 32 bits fit the block_height
    // field, which leaves the 5 expected below.
    g_ui_signals.NotifyHeaderTip(kernel::SynchronizationState::INIT_DOWNLOAD, (int64_t{1} << 32) + 5, 1234,
                                 true);
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0].block_height, 5);
    EXPECT_EQ(tips[0].block_time, 1234);
    // The signal carries a height, a time and the presync flag but no hash, so the tip's hash
    // stays all zero.
    EXPECT_EQ(tips[0].block_hash, uint256{});
    EXPECT_TRUE(presyncs[0]);
    // Destroying the handler ends the subscription. The second signal must then leave the count at
    // 1.
    handler.reset();
    g_ui_signals.NotifyHeaderTip(kernel::SynchronizationState::POST_INIT, 6, 1235, false);
    EXPECT_EQ(tips.size(), 1u);
}

// Subscribes one callback to each of nine signals and raises them twice, first with the handlers
// alive and then after their destruction. Each callback writes its own word and its arguments into
// one shared list, so a signal wired to the wrong handler shows up as a wrong or misplaced entry.
TEST(NodeNotificationTest, EachHandlerFollowsItsSignalUntilDestroyed)
{
    node::NodeContext context;
    auto node{interfaces::MakeNode(context)};
    std::vector<std::string> seen;
    // Holds the subscriptions. It is declared after the list the callbacks write to, so the
    // subscriptions end before that list is destroyed.
    std::vector<std::unique_ptr<interfaces::Handler>> handlers;
    handlers.push_back(node->handleInitMessage([&](const std::string& m) { seen.push_back("init " + m); }));
    // The style number is added to the text so that its passing through is checked too: message
    // "b" with style 2 gives "box b2".
    handlers.push_back(node->handleThreadSafeMessageBox([&](const bilingual_str& m, unsigned int style) {
        seen.push_back("box " + m.untranslated + std::to_string(style));
    }));
    handlers.push_back(
        node->handleThreadSafeQuestion([&](const bilingual_str& m, const std::string& plain, unsigned int) {
            seen.push_back("question " + m.untranslated + " " + plain);
            return true;
        }));
    handlers.push_back(node->handleShowProgress([&](const std::string& title, int percent, bool) {
        seen.push_back("progress " + title + std::to_string(percent));
    }));
    handlers.push_back(node->handleInitWallet([&] { seen.push_back("wallet"); }));
    handlers.push_back(node->handleNotifyNumConnectionsChanged(
        [&](int n) { seen.push_back("connections " + std::to_string(n)); }));
    handlers.push_back(
        node->handleNotifyNetworkActiveChanged([&](bool on) { seen.push_back(on ? "active" : "inactive"); }));
    handlers.push_back(node->handleNotifyAlertChanged([&] { seen.push_back("alert"); }));
    handlers.push_back(node->handleBannedListChanged([&] { seen.push_back("bans"); }));

    // Captures nothing because the signals are global. The same calls can therefore be repeated
    // unchanged once the handlers are gone.
    const auto emit_all{[] {
        g_ui_signals.InitMessage("m");
        g_ui_signals.ThreadSafeMessageBox(bilingual_str{"b", "b"}, 2);
        g_ui_signals.ThreadSafeQuestion(bilingual_str{"q", "q"}, "plain", 0);
        g_ui_signals.ShowProgress("t", 40, false);
        g_ui_signals.InitWallet();
        g_ui_signals.NotifyNumConnectionsChanged(3);
        g_ui_signals.NotifyNetworkActiveChanged(false);
        g_ui_signals.NotifyAlertChanged();
        g_ui_signals.BannedListChanged();
    }};
    emit_all();
    // The list is compared whole, so a missing, doubled or reordered callback fails the test as
    // well as a wrong argument.
    EXPECT_EQ(seen, (std::vector<std::string>{"init m", "box b2", "question q plain", "progress t40",
                                              "wallet", "connections 3", "inactive", "alert", "bans"}));
    handlers.clear();
    // The list is emptied after the handlers are destroyed, so whatever is found in it later can
    // only come from the second round.
    seen.clear();
    emit_all();
    EXPECT_TRUE(seen.empty());
}

// The same chain and interface, but with the fixture's kernel notifications switched on, which the
// block tip test needs for a mined block to reach the UI signal.
class NodeBlockTipTest : public NodeChainTest
{
protected:
    NodeBlockTipTest() : NodeChainTest{/*kernel_notifications=*/true} {}
};

TEST_F(NodeBlockTipTest, BlockTipsCarryTheNewTip)
{
    std::vector<interfaces::BlockTip> tips;
    auto handler{m_node->handleNotifyBlockTip(
        [&](kernel::SynchronizationState, interfaces::BlockTip tip, double) { tips.push_back(tip); })};
    // Mines one block on the current tip. Exactly one notification must follow, and its height,
    // time and hash must be those of the new block.
    const CBlockIndex* mined{m_chain.Mine(*m_chain.Tip())};
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0].block_height, mined->nHeight);
    EXPECT_EQ(tips[0].block_time, int64_t{mined->nTime});
    EXPECT_EQ(tips[0].block_hash, mined->GetBlockHash());
    handler.reset();
    // This block extends the chain as well, but with the handler gone the count stays at 1.
    m_chain.Mine(*m_chain.Tip());
    EXPECT_EQ(tips.size(), 1u);
}

// ---- RPC ----

/** A command registered on the process RPC table for the test's duration;
 *  it answers its parameters, the request's URI and whether the request
 *  carries the node context. */
class EchoCommand
{
public:
    // Builds the command, puts it on the table and ends the RPC warm-up if needed. The context is
    // captured by reference and has to outlive this object, since each call compares the request's
    // context with its address.
    explicit EchoCommand(node::NodeContext& context)
        : m_command{"test",
                    "ifaces_echo",
                    [&context](const JSONRPCRequest& request, UniValue& result, bool) {
                        // The pointer form of any_cast gives null when the request holds another
                        // type or nothing. The reply then says false for "context" instead of the
                        // call throwing.
                        const auto* const* ctx{std::any_cast<node::NodeContext*>(&request.context)};
                        UniValue reply{UniValue::JOBJ};
                        reply.append_pair("params", request.params);
                        reply.append_pair("uri", request.uri);
                        reply.append_pair("user", request.auth_user);
                        reply.append_pair("context", ctx != nullptr && *ctx == &context);
                        result = reply;
                        return true;
                    },
                    {},
                    0}
    {
        // The table is given the address of the member, so this object must stay where it is until
        // the destructor takes the command off again.
        g_rpc_table.appendCommand("ifaces_echo", &m_command);
        // The warm-up state belongs to the process and an earlier test may have ended it already,
        // so it is ended only while it is still on.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    // Name and address must be the ones given to appendCommand, so that this very entry is removed
    // before m_command is destroyed.
    ~EchoCommand() { g_rpc_table.removeCommand("ifaces_echo", &m_command); }

private:
    CRPCCommand m_command;
};

TEST(NodeRpcTest, CallsAreDispatchedOnTheRpcTable)
{
    node::NodeContext context;
    auto node{interfaces::MakeNode(context)};
    // Declared after the context whose address it keeps, and so destroyed and unregistered before
    // that context.
    EchoCommand command{context};
    const auto names{node->listRpcCommands()};
    EXPECT_NE(std::find(names.begin(), names.end(), "ifaces_echo"), names.end());

    UniValue params{UniValue::JARR};
    params.append(7);
    const UniValue reply{node->executeRpc("ifaces_echo", params, "/wallet/w")};
    EXPECT_EQ(reply["params"].to_json(), "[7]");
    EXPECT_EQ(reply["uri"].get_str(), "/wallet/w");
    // This executeRpc takes a method, parameters and a URI but no user name, so the command sees
    // an empty one.
    EXPECT_EQ(reply["user"].get_str(), "");
    EXPECT_TRUE(reply["context"].read_bool());

    try {
        // A failing call throws the JSON error object itself, a UniValue and not a std::exception.
        // If nothing is thrown, FAIL ends the test at once.
        node->executeRpc("ifaces_no_such_method", UniValue{UniValue::JARR}, "");
        FAIL() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].read_int<int>(), RPC_METHOD_NOT_FOUND);
        EXPECT_EQ(error["message"].get_str(), "Method not found");
    }
}

TEST(NodeRpcTest, WholeRequestsRunAsIfTheyCameOverHttp)
{
    node::NodeContext context;
    EchoCommand command{context};
    auto rpc{interfaces::MakeRpc(context)};
    // This executeRpc takes a whole request object and a user name, and gives back the whole reply
    // with "id", "error" and "result". The id 3 must come back unchanged.
    const UniValue single{rpc->executeRpc(
        BuildRPCRequestObject("ifaces_echo", UniValue{UniValue::JARR}, UniValue{3}), "/", "alice")};
    EXPECT_EQ(single["id"].read_int<int>(), 3);
    EXPECT_TRUE(single["error"].is_null());
    EXPECT_EQ(single["result"]["user"].get_str(), "alice");
    EXPECT_EQ(single["result"]["uri"].get_str(), "/");
    EXPECT_TRUE(single["result"]["context"].read_bool());

    UniValue batch{UniValue::JARR};
    batch.append(BuildRPCRequestObject("ifaces_echo", UniValue{UniValue::JARR}, UniValue{1}));
    batch.append(BuildRPCRequestObject("ifaces_no_such_method", UniValue{UniValue::JARR}, UniValue{2}));
    // Each element of the batch gets its own reply, in the order of the requests. The unknown
    // method in second place yields an error entry and does not spoil the first result.
    const UniValue replies{rpc->executeRpc(batch, "/", "bob")};
    ASSERT_TRUE(replies.is_array());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0]["error"].is_null());
    EXPECT_EQ(replies[1]["error"]["code"].read_int<int>(), RPC_METHOD_NOT_FOUND);

    // A failing call still gives its reply; the HTTP status is not reported.
    const UniValue failed{rpc->executeRpc(
        BuildRPCRequestObject("ifaces_no_such_method", UniValue{UniValue::JARR}, UniValue{4}), "/", "carol")};
    // Errors arrive here inside the reply, unlike the node interface's executeRpc above, which
    // throws them.
    EXPECT_EQ(failed["error"]["code"].read_int<int>(), RPC_METHOD_NOT_FOUND);
    EXPECT_EQ(failed["id"].read_int<int>(), 4);
}

// ---- Init defaults ----

TEST(InitInterfaceTest, DefaultsMakeNothingAndRefuseTheOldMiningMaker)
{
    // The base class itself is used, with nothing overridden, so the answers are its defaults.
    interfaces::Init init;
    node::NodeContext context;
    // Needed only because makeWalletLoader takes a chain by reference. The context behind it can
    // stay empty.
    auto chain{interfaces::MakeChain(context)};
    EXPECT_FALSE(init.makeNode());
    EXPECT_FALSE(init.makeChain());
    EXPECT_FALSE(init.makeMining());
    EXPECT_FALSE(init.makeWalletLoader(*chain));
    EXPECT_FALSE(init.makeEcho());
    EXPECT_FALSE(init.makeRpc());
    EXPECT_EQ(init.ipc(), nullptr);
    EXPECT_FALSE(init.canListenIpc());
    EXPECT_EQ(init.exeName(), nullptr);
    try {
        // The one maker here that throws instead of returning null, so the caller gets a message
        // to show.
        init.makeMiningOld2();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old mining interface (@2) not supported. Please update your client!");
    }
}

} // namespace
