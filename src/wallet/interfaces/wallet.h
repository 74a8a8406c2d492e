// The per-wallet interface that the wallet component hands to its clients,
// and its maker.
#ifndef ZARNOCK_WALLET_INTERFACES_WALLET_H
#define ZARNOCK_WALLET_INTERFACES_WALLET_H

#include <memory>

namespace wallet {
class CWallet;
struct WalletContext;
} // namespace wallet

namespace interfaces {

/** One loaded wallet as a client sees it. Holding one keeps the wallet
 *  object alive, not loaded. */
class Wallet
{
public:
    virtual ~Wallet() = default;
};

/** A new interface sharing the wallet and naming the context of the loader
 *  that made it; null for a null wallet. */
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context,
                                   const std::shared_ptr<wallet::CWallet>& wallet);

} // namespace interfaces

#endif // ZARNOCK_WALLET_INTERFACES_WALLET_H
