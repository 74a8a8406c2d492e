/*
 * Binds the process-level factory interface to one node context, so that the node, chain and
 * mining interfaces it hands out all work on the same state. MakeNodeInit builds the object,
 * prepares the context and leaves a plain pointer to it in the context, while the caller receives
 * the ownership.
 */
#include <node/init/daemon_init.h>

#include <node/init/process_context.h>
#include <node/init/wallet_hooks.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node.h>
#include <node/interfaces/node_context.h>
#include <util/base/check.h>

namespace init {
namespace {

class ZarnockdInit : public interfaces::Init
{
public:
    ZarnockdInit(node::NodeContext& node, std::unique_ptr<interfaces::ZmqSteps> zmq_steps)
        : m_node{node}, m_zmq_steps{std::move(zmq_steps)}
    {}
    ~ZarnockdInit() override = default;

    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override
    {
        return interfaces::MakeMining(m_node, /*wait_loaded=*/true);
    }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        // Assert makes a set `args` a precondition: the option registry has to be in the context
        // before a wallet loader is asked for.
        return node::MakeInstalledWalletLoader(chain, *Assert(m_node.args));
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return CreateEchoInterface(); }
    interfaces::ZmqSteps* zmqSteps() override { return m_zmq_steps.get(); }
    const char* exeName() override { return "zarnockd"; }

private:
    node::NodeContext& m_node;
    const std::unique_ptr<interfaces::ZmqSteps> m_zmq_steps;
};

} // namespace
} // namespace init

namespace interfaces {

std::unique_ptr<Init> MakeNodeInit(node::NodeContext& node, int /*argc*/, char* /*argv*/[],
                                   std::unique_ptr<ZmqSteps> zmq_steps)
{
    auto init{std::make_unique<init::ZarnockdInit>(node, std::move(zmq_steps))};
    InitContext(node);
    // Not an owner: the returned pointer alone keeps the object alive.
    node.init = init.get();
    return init;
}

} // namespace interfaces
