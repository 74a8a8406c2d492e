// The wallet loader: the one object through which the node drives the
// wallet component, and its maker.
#ifndef ZARNOCK_WALLET_INTERFACES_WALLET_LOADER_H
#define ZARNOCK_WALLET_INTERFACES_WALLET_LOADER_H

#include <node/interfaces/wallet_loader.h>

#include <memory>
#include <span>

class ArgsManager;
class CRPCCommand;

namespace interfaces {

/** A loader with its own wallet context over the chain interface and the
 *  option registry, which must outlive it. Destroying it unloads every
 *  wallet, then removes its commands from the node's RPC table. */
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args);

/** The same, registering the rows of `commands` (which must outlive the
 *  loader) in place of the wallet command table. */
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args,
                                               std::span<const CRPCCommand> commands);

} // namespace interfaces

#endif // ZARNOCK_WALLET_INTERFACES_WALLET_LOADER_H
