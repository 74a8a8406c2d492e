/*
 * Checks what g_wallet_init.Construct puts into a node context, with the wallet enabled and with
 * -disablewallet. LoaderInit acts as the process's init object and counts the loaders it makes, so
 * a test can tell a loader that was never built from one that was built and dropped. The chain
 * under each context comes from one node shared by the whole suite.
 */
#include <wallet/interfaces/init.h>

#include <common/options/args.h>
#include <node/interfaces/init.h>
#include <node/interfaces/node_context.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/wallet_chain.h>
#include <wallet/interfaces/wallet_loader.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

//! A process init object that makes real wallet loaders and counts them.
class LoaderInit : public interfaces::Init
{
public:
    explicit LoaderInit(ArgsManager& args) : m_args{args} {}
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        ++m_made;
        return interfaces::MakeWalletLoader(chain, m_args);
    }
    ArgsManager& m_args;
    int m_made{0};
};

class WalletInitConstructTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_node = wallet_test::MakeWalletNode(false); }
    static void TearDownTestSuite() { s_node.reset(); }

    //! Runs Construct over a node context with the given command line.
    void Construct(const std::vector<std::string>& words)
    {
        // Registering comes before Parse so that -disablewallet is a known option when the words
        // are read.
        g_wallet_init.RegisterWalletOptions(m_args);
        std::string error;
        ASSERT_TRUE(m_args.Parse(words, error)) << error;
        m_context.args = &m_args;
        m_context.init = &m_init;
        m_context.chain = interfaces::MakeChain(s_node->Context());
        g_wallet_init.Construct(m_context);
    }
    void TearDown() override
    {
        // Clients go before the chain, as the loader was made with a reference to it, and the
        // chain before the suite's node.
        m_context.chain_clients.clear();
        m_context.chain.reset();
    }

    static inline std::unique_ptr<test_chainiface::InterfaceNode> s_node;
    TestArgsManager m_args;
    LoaderInit m_init{m_args};
    node::NodeContext m_context;
};

TEST_F(WalletInitConstructTest, HandsTheLoaderToTheContext)
{
    Construct({});
    EXPECT_EQ(m_init.m_made, 1);
    ASSERT_EQ(m_context.chain_clients.size(), 1u);
    EXPECT_NE(m_context.wallet_loader, nullptr);
    // The context's wallet_loader only points at the client that chain_clients owns; the cast
    // makes both sides pointers to the same base.
    EXPECT_EQ(static_cast<interfaces::ChainClient*>(m_context.wallet_loader),
              m_context.chain_clients.back().get());
}

TEST_F(WalletInitConstructTest, DisabledWalletMakesNoLoader)
{
    Construct({"-disablewallet"});
    EXPECT_EQ(m_init.m_made, 0);
    EXPECT_TRUE(m_context.chain_clients.empty());
    EXPECT_EQ(m_context.wallet_loader, nullptr);
}

} // namespace
