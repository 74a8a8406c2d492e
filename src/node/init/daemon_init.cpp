#include <node/init/daemon_init.h>

#include <node/init/process_context.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node.h>
#include <node/interfaces/node_context.h>

namespace init {
namespace {

class ZarnockdInit : public interfaces::Init
{
public:
    explicit ZarnockdInit(node::NodeContext& node) : m_node{node} {}
    ~ZarnockdInit() override = default;

    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override
    {
        return interfaces::MakeMining(m_node, /*wait_loaded=*/true);
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return CreateEchoInterface(); }
    const char* exeName() override { return "zarnockd"; }

private:
    node::NodeContext& m_node;
};

} // namespace
} // namespace init

namespace interfaces {

std::unique_ptr<Init> MakeNodeInit(node::NodeContext& node, int /*argc*/, char* /*argv*/[])
{
    auto init{std::make_unique<init::ZarnockdInit>(node)};
    InitContext(node);
    node.init = init.get();
    return init;
}

} // namespace interfaces
