#include <node/interfaces/node_context.h>

#include <common/keys/key.h>
#include <common/net/lookup.h>
#include <node/net/banman.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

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
    EXPECT_EQ(node.mempool, nullptr);
    EXPECT_EQ(node.chainman, nullptr);
    EXPECT_EQ(node.banman, nullptr);
    EXPECT_EQ(node.scheduler, nullptr);
    EXPECT_EQ(node.validation_signals, nullptr);
    EXPECT_EQ(node.warnings, nullptr);
    EXPECT_TRUE(node.indexes.empty());
    EXPECT_FALSE(node.recycle_check_thread.joinable());
    EXPECT_FALSE(node.init_load_thread.joinable());
    EXPECT_FALSE(node.recycle_check_stop);
    EXPECT_FALSE(node.chainstate_ready);
    EXPECT_EQ(node.exit_status.load(), 0);
    ASSERT_TRUE(node.rpc_interruption_point);
    node.rpc_interruption_point();
}

TEST(NodeContextTest, DestructionFreesWhatItOwns)
{
    TempLogDir dir;
    const fs::path base = fs::path{dir.Path()} / "banlist";
    {
        node::NodeContext node;
        node.banman = std::make_unique<BanMan>(base, nullptr, 86400);
        node.banman->BanSubnet(ParseSubnet("10.0.0.0/8"), 1000);
    }
    // The ban manager's destructor wrote the list: a new one sees the ban.
    BanMan again{base, nullptr, 86400};
    EXPECT_TRUE(again.IsSubnetBanned(ParseSubnet("10.0.0.0/8")));
}

TEST(NodeContextTest, SigningContextLivesAsLongAsItsOwner)
{
    // Other tests of this process may hold the context; give it back after.
    const bool had_context = GetSigningContext() != nullptr;
    if (had_context) StopSigningContext();
    {
        node::NodeContext node;
        node.signing_context = std::make_unique<SigningContextScope>();
        EXPECT_NE(GetSigningContext(), nullptr);
    }
    EXPECT_EQ(GetSigningContext(), nullptr);
    if (had_context) StartSigningContext();
}

} // namespace
