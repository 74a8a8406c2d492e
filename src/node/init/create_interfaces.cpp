/*
 * Builds the context's own chain and mining interfaces and hands both to the context to own.
 */
#include <node/init/create_interfaces.h>

#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>

bool CreateNodeInterfaces(node::NodeContext& node)
{
    node.chain = interfaces::MakeChain(node);
    node.mining = interfaces::MakeMining(node, /*wait_loaded=*/false);
    return true;
}
