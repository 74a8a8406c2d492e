#include <wallet/interfaces/wallet.h>

#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>

#include <utility>

namespace wallet {
namespace {

class WalletImpl final : public interfaces::Wallet
{
public:
    WalletImpl(WalletContext& context, std::shared_ptr<CWallet> wallet)
        : m_context{context}, m_wallet{std::move(wallet)}
    {}

    WalletContext& m_context;
    std::shared_ptr<CWallet> m_wallet;
};

} // namespace
} // namespace wallet

namespace interfaces {

std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context,
                                   const std::shared_ptr<wallet::CWallet>& wallet)
{
    if (!wallet) return nullptr;
    return std::make_unique<wallet::WalletImpl>(context, wallet);
}

} // namespace interfaces
