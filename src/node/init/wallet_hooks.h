// The slots where a program that contains the wallet installs its start-up
// hooks and the maker of its wallet loader. The node layer cannot include
// the wallet, so the program's entry unit fills these before start-up; until
// then start-up sees a node without a wallet.
#ifndef ZARNOCK_NODE_INIT_WALLET_HOOKS_H
#define ZARNOCK_NODE_INIT_WALLET_HOOKS_H

#include <node/interfaces/wallet_init.h>

#include <functional>
#include <memory>

namespace interfaces {
class Chain;
class WalletLoader;
} // namespace interfaces

namespace node {

//! Makes the wallet loader over the chain interface and the option registry.
using WalletLoaderMaker =
    std::function<std::unique_ptr<interfaces::WalletLoader>(interfaces::Chain& chain, ArgsManager& args)>;

/** Installs the wallet's hooks (which must live for the rest of the process)
 *  and its loader maker. Call on the main thread before the options are
 *  registered. */
void InstallWalletHooks(const WalletInitInterface& hooks, WalletLoaderMaker maker);

/** The installed hooks, or the no-wallet hooks: no wallet available, no
 *  options, no interaction, no loader. */
const WalletInitInterface& WalletInitHooks();

/** A loader from the installed maker; null when none is installed. */
std::unique_ptr<interfaces::WalletLoader> MakeInstalledWalletLoader(interfaces::Chain& chain,
                                                                    ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_INIT_WALLET_HOOKS_H
