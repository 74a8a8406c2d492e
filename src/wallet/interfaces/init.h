// The wallet's start-up hooks: its options, the options it adjusts, and the
// construction of its loader for the node context.
#ifndef ZARNOCK_WALLET_INTERFACES_INIT_H
#define ZARNOCK_WALLET_INTERFACES_INIT_H

#include <node/interfaces/wallet_init.h>

namespace wallet {

class WalletInit : public WalletInitInterface
{
public:
    //! The program contains the wallet.
    bool IsWalletAvailable() const override;
    //! Registers every wallet option, each once, in the order of the help.
    void RegisterWalletOptions(ArgsManager& args) const override;
    //! With -disablewallet logs one line per ignored -wallet value; else
    //! -blocksonly soft-sets -walletbroadcast=0. Always true.
    bool ParameterInteraction() const override;
    //! Unless -disablewallet: asks the context's init object for a loader
    //! over its chain, points `wallet_loader` at it and appends it to the
    //! chain clients, which own it from then on.
    void Construct(node::NodeContext& node) const override;
};

} // namespace wallet

//! The one instance the daemon installs.
extern const wallet::WalletInit g_wallet_init;

#endif // ZARNOCK_WALLET_INTERFACES_INIT_H
