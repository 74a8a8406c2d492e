#include <node/init/daemon_init.h>
#include <node/init/process_context.h>

#include <common/options/args.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/warnings.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The process has one shutdown signal, so one test binds a context to it
// and the second binding is tried in a child process.

TEST(ProcessContextTest, DaemonInitBindsTheContext)
{
    node::NodeContext node;
    const auto init{interfaces::MakeNodeInit(node, 0, nullptr)};
    ASSERT_TRUE(init);
    EXPECT_EQ(node.init, init.get());
    EXPECT_EQ(node.args, &gArgs);
    ASSERT_TRUE(g_shutdown);
    EXPECT_EQ(node.shutdown_signal, &*g_shutdown);

    EXPECT_STREQ(init->exeName(), "zarnockd");
    EXPECT_FALSE(init->canListenIpc());
    EXPECT_EQ(init->ipc(), nullptr);
    const auto echo{init->makeEcho()};
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->echo(std::string{"a\0b", 3}), std::string("a\0b", 3));

    // The request raises the one signal, which every waiter then sees.
    EXPECT_FALSE(ShutdownRequested(node));
    ASSERT_TRUE(node.shutdown_request);
    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(ShutdownRequested(node));
    EXPECT_TRUE(g_shutdown->IsSet());
    EXPECT_TRUE(node.shutdown_signal->Wait());

    // The makers bind their interfaces to this context. With shutdown
    // requested before the chainstate loaded, the mining maker gives up
    // instead of waiting.
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications =
        std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
    const auto node_iface{init->makeNode()};
    ASSERT_TRUE(node_iface);
    EXPECT_EQ(node_iface->getNodeContext(), &node);
    const auto chain{init->makeChain()};
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->getNodeContext(), &node);
    EXPECT_FALSE(init->makeMining());

    EXPECT_TRUE(g_shutdown->Reset());
    node.notifications->setChainstateLoaded(true);
    const auto mining{init->makeMining()};
    ASSERT_TRUE(mining);
    EXPECT_EQ(mining->getNodeContext(), &node);
}

TEST(ProcessContextDeathTest, SecondBindingIsAProgrammingError)
{
    EXPECT_DEATH(
        {
            node::NodeContext first;
            node::NodeContext second;
            InitContext(first);
            InitContext(second);
        },
        "!g_shutdown");
}
