// The hold of one payment on the coins it chose, from the choice through
// its commit: no other choice of the wallet's coins takes them meanwhile.
#ifndef ZARNOCK_WALLET_SPEND_PAYMENT_HOLD_H
#define ZARNOCK_WALLET_SPEND_PAYMENT_HOLD_H

#include <consensus/primitives/transaction.h>
#include <wallet/wallet/wallet.h>

#include <vector>

namespace wallet {

/** Holds the coins `tx` spends while it lives; released on destruction
 *  (which takes the wallet lock), committed or not: a committed payment's
 *  coins are spent by then. The wallet outlives the hold. */
class PaymentHold
{
public:
    PaymentHold(CWallet& wallet, const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
    ~PaymentHold();
    PaymentHold(const PaymentHold&) = delete;
    PaymentHold& operator=(const PaymentHold&) = delete;

private:
    CWallet& m_wallet;
    std::vector<COutPoint> m_outpoints;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_SPEND_PAYMENT_HOLD_H
