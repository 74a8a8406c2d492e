// The coins that payments being made hold back from other choices of coins
// between their own choice and their commit.
#include <wallet/wallet/wallet.h>

namespace wallet {

void CWallet::HoldCoinsForPayment(const std::vector<COutPoint>& outpoints)
{
    for (const COutPoint& outpoint : outpoints)
        ++m_coins_held_for_payment[outpoint];
}

void CWallet::ReleaseCoinsHeldForPayment(const std::vector<COutPoint>& outpoints)
{
    for (const COutPoint& outpoint : outpoints) {
        const auto it{m_coins_held_for_payment.find(outpoint)};
        if (it == m_coins_held_for_payment.end()) continue;
        if (--it->second == 0) m_coins_held_for_payment.erase(it);
    }
}

bool CWallet::IsCoinHeldForPayment(const COutPoint& output) const
{
    return m_coins_held_for_payment.contains(output);
}

} // namespace wallet
