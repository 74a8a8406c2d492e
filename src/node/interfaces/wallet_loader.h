// The wallet loader as the node holds it: a client of the chain interface
// that the wallet provides. The node reaches it only through the
// chain-client operations; the wallet adds its own.
#ifndef ZARNOCK_NODE_INTERFACES_WALLET_LOADER_H
#define ZARNOCK_NODE_INTERFACES_WALLET_LOADER_H

#include <node/interfaces/chain.h>

namespace interfaces {

class WalletLoader : public ChainClient
{
};

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_WALLET_LOADER_H
