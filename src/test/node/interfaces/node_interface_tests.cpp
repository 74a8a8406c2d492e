/*
 * Tests the node interface in three settings: over a nearly empty context, over a context with
 * stored settings or a signer script, and over a running network node. The empty context shows
 * which answers stand in for absent components. The settings tests compare three places, namely
 * the arguments in memory, the settings file on disk and the interface's own answers. The peer
 * tests lend the parts of a running node to the context and take them back before it is destroyed,
 * since a context frees what it holds.
 */
#include <node/interfaces/node.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/net/lookup.h>
#include <common/options/args.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/local_addresses.h>
#include <node/net/node.h>
#include <node/net/proxy.h>
#include <node/p2p/peerman.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/child_scripts.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/peerman_node.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The port 0 is only a filler: the result is cut down to a bare address, which carries no port.
CNetAddr Addr(const std::string& text) { return ResolveNumericService(text, 0); }

// With only the arguments set in the context, each call must still return: false for an action,
// zero or an empty list for a query.
TEST(NodeInterfaceTest, AbsentComponentsGiveNeutralAnswers)
{
    ArgsManager args;
    node::NodeContext context;
    context.args = &args;
    auto node{interfaces::MakeNode(context)};
    EXPECT_EQ(node->getNodeContext(), &context);

    EXPECT_EQ(node->getNodeCount(CONNECTIONS_ALL), 0u);
    // Starts with two entries, so that the empty list afterwards proves the call clears its output
    // even when it returns false.
    interfaces::Node::NodesStats stats(2);
    EXPECT_FALSE(node->getNodesStats(stats));
    EXPECT_TRUE(stats.empty());
    banmap_t bans;
    EXPECT_FALSE(node->getBanned(bans));
    const CNetAddr addr{Addr("1.2.3.4")};
    EXPECT_FALSE(node->ban(addr, 3600));
    EXPECT_FALSE(node->unban(CSubNet{addr}));
    EXPECT_FALSE(node->disconnectByAddress(addr));
    EXPECT_FALSE(node->disconnectById(0));
    EXPECT_EQ(node->getTotalBytesReceived(), 0u);
    EXPECT_EQ(node->getTotalBytesSent(), 0u);
    EXPECT_EQ(node->getMempoolSize(), 0u);
    EXPECT_EQ(node->getMempoolDynamicUsage(), 0u);
    EXPECT_EQ(node->getMempoolMaxUsage(), 0u);
    EXPECT_TRUE(node->getNetLocalAddresses().empty());
    EXPECT_FALSE(node->getNetworkActive());
    node->setNetworkActive(true);
    // Without a connection manager there is nowhere to keep the switch, so the answer stays false
    // after setting it to true.
    EXPECT_FALSE(node->getNetworkActive());
    // With no mempool to ask, the default rate of 3000 satoshis per 1000 virtual bytes is given.
    EXPECT_EQ(node->getDustRelayFeeRate(), CFeeRate{3000});
    // "-signer" unset: no program is started.
    EXPECT_TRUE(node->listExternalSigners().empty());
    EXPECT_EQ(node->getExitStatus(), 0);
    // The interface reads the status from the context on each call, so a later change shows
    // without making a new interface.
    context.exit_status = 1;
    EXPECT_EQ(node->getExitStatus(), 1);

    node::NodeContext other;
    // The interface can be pointed at another context after it was made. It keeps a pointer and
    // does not own the context.
    node->setNodeContext(&other);
    EXPECT_EQ(node->getNodeContext(), &other);
}

TEST(NodeInterfaceTest, WarningsAreJoinedInOrder)
{
    node::NodeContext context;
    context.warnings = std::make_unique<node::Warnings>();
    auto node{interfaces::MakeNode(context)};
    bilingual_str none{node->getWarnings()};
    EXPECT_EQ(none.untranslated, "");
    EXPECT_EQ(none.translated, "");

    // Set in the reverse of the expected order on purpose. The clock warning is set last and comes
    // out first, so the order depends on the kind of warning and not on when it was set.
    context.warnings->SetWarning(node::Warning::FatalInternalError, bilingual_str{"second", "zweite"});
    context.warnings->SetWarning(node::Warning::ClockOutOfSync, bilingual_str{"first", "erste"});
    const bilingual_str joined{node->getWarnings()};
    // The plain and the translated texts are joined separately, with the same "<hr />" between the
    // messages.
    EXPECT_EQ(joined.untranslated, "first<hr />second");
    EXPECT_EQ(joined.translated, "erste<hr />zweite");
}

TEST(NodeInterfaceTest, StartShutdownRequestsAndInterrupts)
{
    util::SignalInterrupt signal;
    node::NodeContext context;
    context.shutdown_signal = &signal;
    bool asked{false};
    // Stands in for the application's own request function. It records that it was asked and
    // raises the signal that shutdownRequested looks at.
    context.shutdown_request = [&] {
        asked = true;
        return signal.Raise();
    };
    auto node{interfaces::MakeNode(context)};
    EXPECT_FALSE(node->shutdownRequested());
    node->startShutdown();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(node->shutdownRequested());

    // A request that could not be sent is logged; the node is still interrupted.
    context.shutdown_request = [] { return false; };
    LogCapture log;
    node->startShutdown();
    bool logged{false};
    // Looks for the words anywhere in any captured line, since other lines may be logged and a
    // line may hold more than the message.
    for (const std::string& line : log.Lines()) {
        logged = logged || line.find("Failed to send shutdown signal") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(NodeInterfaceTest, FailedMainStartUpSetsExitStatusOne)
{
    ArgsManager args;
    // The option has to be registered before the command line is parsed, because the parser only
    // knows declared options.
    args.AddArg("-maxuploadtarget=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    // The text "lots" is no valid upload target. Parsing accepts it as a string, and only
    // appInitMain refuses it.
    ParseCommandLineWords(args, {"-maxuploadtarget=lots"});
    node::NodeContext context;
    context.args = &args;
    auto node{interfaces::MakeNode(context)};
    EXPECT_FALSE(node->appInitMain(nullptr));
    EXPECT_EQ(node->getExitStatus(), 1);
    // Nothing was started that the start-up's own shutdown would have to stop.
    EXPECT_FALSE(context.scheduler);
}

// ---- Stored settings ----

class NodeSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"-datadir=<dir>", "-settings=<file>", "-wallet=<path>", "-prune=<n>"}) {
            m_args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        // The main chain keeps its files directly in the data directory, which is why the tests
        // find settings.json in m_dir without a subdirectory.
        SelectBaseChainParams(ChainType::Main);
        std::string error;
        ASSERT_TRUE(m_args.Parse({"-datadir=" + m_dir.Path().string(), "-prune=5"}, error)) << error;
        // Drops a data directory path that may have been worked out earlier, so that the one just
        // parsed is used.
        m_args.ResetDataDirCache();
        m_context.args = &m_args;
        m_node = interfaces::MakeNode(m_context);
    }
    // Returns the whole file as text. A file that can't be opened gives an empty string, so a
    // check that some text is absent also passes when there is no file.
    std::string Text(const std::string& name) const
    {
        std::ifstream in{m_dir.Path() / name};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Reads the stored value straight from the arguments, under their lock and not through the
    // interface. A name that isn't stored gives a null value.
    UniValue Stored(const std::string& name)
    {
        return m_args.LockSettings([&](const common::SettingsStore& store) {
            const auto it{store.rw_settings.find(name)};
            return it == store.rw_settings.end() ? UniValue{} : it->second;
        });
    }

    // Declared first and so destroyed last, after the arguments and the interface that work with
    // files in it.
    TempLogDir m_dir;
    TestArgsManager m_args;
    node::NodeContext m_context;
    std::unique_ptr<interfaces::Node> m_node;
};

TEST_F(NodeSettingsTest, StoredValuesAreWrittenAndANullRemovesThem)
{
    EXPECT_TRUE(m_node->updateStoredSetting("wallet", UniValue{"w1"}));
    EXPECT_EQ(Stored("wallet").get_str(), "w1");
    EXPECT_NE(Text("settings.json").find("\"w1\""), std::string::npos);
    EXPECT_EQ(m_node->getPersistentSetting("wallet").get_str(), "w1");

    // Removes the file so that finding it again below proves the second update wrote it. Without
    // this step the file of the first update would be enough to pass.
    std::filesystem::remove(m_dir.Path() / "settings.json");
    EXPECT_TRUE(m_node->updateStoredSetting("wallet", UniValue{}));
    EXPECT_TRUE(Stored("wallet").is_null());
    // The removal is written as well.
    ASSERT_TRUE(std::filesystem::exists(m_dir.Path() / "settings.json"));
    EXPECT_EQ(Text("settings.json").find("w1"), std::string::npos);
    EXPECT_TRUE(m_node->getPersistentSetting("wallet").is_null());
}

TEST_F(NodeSettingsTest, CommandLineOverridesAndForcedValuesStayInMemory)
{
    // "-prune=5" was parsed in SetUp, and a command line value takes precedence over a stored one.
    EXPECT_TRUE(m_node->isSettingOverridden("prune"));
    EXPECT_FALSE(m_node->isSettingOverridden("wallet"));
    // A persistent value ignores the command line.
    EXPECT_TRUE(m_node->getPersistentSetting("prune").is_null());

    // A forced value is what option lookups see from now on, but it is neither written to the file
    // nor reported as persistent.
    m_node->forceSetting("wallet", UniValue{"forced"});
    EXPECT_EQ(m_args.GetStringOption("-wallet", ""), "forced");
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "settings.json"));
    EXPECT_TRUE(m_node->getPersistentSetting("wallet").is_null());
    // A null value lifts the forcing again, so the lookup falls back to the default it is given,
    // an empty string.
    m_node->forceSetting("wallet", UniValue{});
    EXPECT_EQ(m_args.GetStringOption("-wallet", ""), "");
}

TEST_F(NodeSettingsTest, ResetKeepsABackupOfTheStoredSettings)
{
    ASSERT_TRUE(m_node->updateStoredSetting("wallet", UniValue{"kept"}));
    m_node->resetStoredSettings();
    EXPECT_TRUE(Stored("wallet").is_null());
    // The old value must be found in the backup and no longer in the live file. Checking only one
    // of them would miss a copy without a reset, or a reset without a copy.
    EXPECT_NE(Text("settings.json.bak").find("\"kept\""), std::string::npos);
    EXPECT_EQ(Text("settings.json").find("kept"), std::string::npos);
}

// ---- External signers ----

TEST(NodeSignerTest, SignersComeFromTheSignerCommandInItsOrder)
{
    ChildScriptDir dir;
    // The script first records its arguments, then prints a fixed JSON list of two signers. The
    // quotes around REPLY keep the shell from changing anything in that text.
    const std::string program{dir.Write(
        "signer", dir.RecordArgs("args") +
                      "\ncat <<'REPLY'\n"
                      "[{\"fingerprint\":\"00000001\",\"model\":\"first\"},{\"fingerprint\":\"00000002\"}]\n"
                      "REPLY")};
    ArgsManager args;
    args.AddArg("-signer=<cmd>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    ParseCommandLineWords(args, {"-signer=" + program});
    SelectChainParams(ChainType::Regtest);
    node::NodeContext context;
    context.args = &args;
    auto node{interfaces::MakeNode(context)};
    const auto signers{node->listExternalSigners()};
    ASSERT_EQ(signers.size(), 2u);
    EXPECT_EQ(signers[0]->getName(), "first");
    // No "model" reported: an empty name.
    EXPECT_EQ(signers[1]->getName(), "");
    // Shows how the program was called: with the single argument "enumerate".
    EXPECT_EQ(dir.RecordedArgs("args"), (std::vector<std::string>{"enumerate"}));
}

// ---- Peers and bans over a running node ----

class NodePeersTest : public ::testing::Test
{
protected:
    // Runs for each test with a fresh running node and builds the interface over its parts. It
    // stops at once if that node did not start.
    void SetUp() override
    {
        ASSERT_TRUE(m_peers.started);
        m_context.args = &gArgs;
        // Lent to the context: the running node keeps owning them and
        // stops them in its own order.
        m_context.connman.reset(m_peers.net.connman.get());
        // Two owners now hold the same pointer. This is allowed only because TearDown releases the
        // context's copy before either is destroyed.
        m_context.banman.reset(m_peers.banman.get());
        m_context.peerman.reset(m_peers.peerman.get());
        m_node = interfaces::MakeNode(m_context);
    }
    // Gives the pointers up without deleting. Otherwise the context would free the objects first
    // and the running node would free them a second time.
    void TearDown() override
    {
        (void)m_context.peerman.release();
        (void)m_context.banman.release();
        (void)m_context.connman.release();
    }

    test_peerman::PeerNode m_peers;
    node::NodeContext m_context;
    std::unique_ptr<interfaces::Node> m_node;
};

TEST_F(NodePeersTest, PeerCountsStatisticsAndDisconnection)
{
    // The peer connects to the node, so it counts as inbound: 1 in total, 1 in, 0 out.
    auto first{test_peerman::HandshakenPeer(m_peers)};
    ASSERT_TRUE(first);
    EXPECT_EQ(m_node->getNodeCount(CONNECTIONS_ALL), 1u);
    EXPECT_EQ(m_node->getNodeCount(CONNECTIONS_IN), 1u);
    EXPECT_EQ(m_node->getNodeCount(CONNECTIONS_OUT), 0u);
    EXPECT_GT(m_node->getTotalBytesReceived(), 0u);
    EXPECT_GT(m_node->getTotalBytesSent(), 0u);

    interfaces::Node::NodesStats stats;
    ASSERT_TRUE(m_node->getNodesStats(stats));
    ASSERT_EQ(stats.size(), 1u);
    // Each entry is a tuple: the connection's statistics first, then a flag telling whether the
    // per-peer state after it was filled in.
    const NodeId id{std::get<0>(stats[0]).id};
    EXPECT_EQ(m_peers.NodeIds(true), std::vector<NodeId>{id});
    // The per-peer state comes only when cs_main is free at that moment; the
    // message thread takes it now and then, so ask until it was.
    EXPECT_TRUE(
        WaitFor([&] { return m_node->getNodesStats(stats) && stats.size() == 1 && std::get<1>(stats[0]); }));

    // With cs_main held elsewhere the call does not wait for it.
    std::promise<void> locked;
    // Two promises set the order: "locked" tells the test that the other thread has the lock, and
    // "release" tells that thread to let it go.
    std::promise<void> release;
    auto holder{std::async(std::launch::async, [&] {
        MainLock lock{cs_main};
        locked.set_value();
        release.get_future().wait();
    })};
    locked.get_future().wait();
    // Called while the other thread holds the lock. The call still succeeds, and the cleared flag
    // checked below shows that the per-peer state was left out.
    ASSERT_TRUE(m_node->getNodesStats(stats));
    release.set_value();
    holder.get();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_FALSE(std::get<1>(stats[0]));

    // No peer has this id, as only one is connected, so nothing is disconnected and the answer is
    // false.
    EXPECT_FALSE(m_node->disconnectById(id + 100));
    EXPECT_TRUE(m_node->disconnectById(id));
    EXPECT_TRUE(first->ClosedWithin(10s));
    // The node drops the peer on its own threads, so the count falls to 0 some time after the call
    // and has to be waited for.
    EXPECT_TRUE(WaitFor([&] { return m_node->getNodeCount(CONNECTIONS_ALL) == 0; }));

    auto second{test_peerman::HandshakenPeer(m_peers)};
    ASSERT_TRUE(second);
    EXPECT_FALSE(m_node->disconnectByAddress(Addr("10.11.12.13")));
    // The test peer connects over loopback, so this address matches it while the one before
    // matches nobody.
    EXPECT_TRUE(m_node->disconnectByAddress(Addr("127.0.0.1")));
    EXPECT_TRUE(second->ClosedWithin(10s));

    // With a connection manager present the switch is kept, unlike in the test with absent
    // components.
    m_node->setNetworkActive(false);
    EXPECT_FALSE(m_node->getNetworkActive());
    m_node->setNetworkActive(true);
    EXPECT_TRUE(m_node->getNetworkActive());
}

TEST_F(NodePeersTest, BansAreCountedFromNowAndLifted)
{
    const auto now{std::chrono::seconds{GetTimeSeconds()}};
    // Freezes the clock, so the end of the ban can be compared exactly: the frozen second plus
    // 3600, with no allowance for the time the test takes.
    SetMockTime(now);
    const CNetAddr addr{Addr("1.2.3.4")};
    ASSERT_TRUE(m_node->ban(addr, 3600));
    banmap_t bans;
    ASSERT_TRUE(m_node->getBanned(bans));
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans.begin()->first, CSubNet{addr});
    EXPECT_EQ(bans.begin()->second.m_ban_until, now.count() + 3600);

    // An expired ban is swept before the copy.
    SetMockTime(now + 3601s);
    ASSERT_TRUE(m_node->getBanned(bans));
    EXPECT_TRUE(bans.empty());
    // Back to the starting time, so the next ban is again counted from the same second.
    SetMockTime(now);

    ASSERT_TRUE(m_node->ban(addr, 60));
    EXPECT_TRUE(m_node->unban(CSubNet{addr}));
    ASSERT_TRUE(m_node->getBanned(bans));
    EXPECT_TRUE(bans.empty());
    // Lifting a ban that is not there still succeeds.
    EXPECT_TRUE(m_node->unban(CSubNet{addr}));
    // Zero gives the real clock back. The mock time is global and would otherwise stay frozen for
    // later tests.
    SetMockTime(0s);
}

} // namespace
