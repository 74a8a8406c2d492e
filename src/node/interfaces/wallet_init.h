// The hooks through which start-up knows the wallet component: option
// registration, the interaction of dependent options, and the construction
// of the wallet loader. The node holds an implementation without a wallet;
// a program that contains the wallet installs the wallet's own.
#ifndef ZARNOCK_NODE_INTERFACES_WALLET_INIT_H
#define ZARNOCK_NODE_INTERFACES_WALLET_INIT_H

class ArgsManager;

namespace node {
struct NodeContext;
} // namespace node

class WalletInitInterface
{
public:
    //! Whether the program contains a wallet.
    virtual bool IsWalletAvailable() const = 0;
    //! Registers the wallet's options; called once while all options are
    //! registered, before parsing.
    virtual void RegisterWalletOptions(ArgsManager& args) const = 0;
    //! Adjusts options that depend on others, in the process-wide registry;
    //! start-up fails when it returns false.
    virtual bool ParameterInteraction() const = 0;
    //! Creates the wallet loader and hands it to the node context, unless
    //! the wallet is disabled.
    virtual void Construct(node::NodeContext& node) const = 0;
    virtual ~WalletInitInterface() = default;
};

#endif // ZARNOCK_NODE_INTERFACES_WALLET_INIT_H
