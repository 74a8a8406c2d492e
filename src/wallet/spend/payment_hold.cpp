/*
 * Registers a transaction's spent outpoints with the wallet on construction and gives the same
 * list back on destruction; the constructor needs the wallet lock held, the destructor takes it.
 */
#include <wallet/spend/payment_hold.h>

#include <util/threads/sync.h>

namespace wallet {

PaymentHold::PaymentHold(CWallet& wallet, const CTransaction& tx) : m_wallet{wallet}
{
    AssertLockHeld(wallet.m_wallet_mutex);
    m_outpoints.reserve(tx.vin.size());
    for (const CTxIn& in : tx.vin)
        m_outpoints.push_back(in.prevout);
    m_wallet.HoldCoinsForPayment(m_outpoints);
}

PaymentHold::~PaymentHold()
{
    LockGuard lock{m_wallet.m_wallet_mutex};
    m_wallet.ReleaseCoinsHeldForPayment(m_outpoints);
}

} // namespace wallet
