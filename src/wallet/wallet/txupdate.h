// The vocabulary of state changes that spread from a wallet transaction to
// the wallet transactions spending its outputs.
#ifndef ZARNOCK_WALLET_WALLET_TXUPDATE_H
#define ZARNOCK_WALLET_WALLET_TXUPDATE_H

#include <wallet/transaction/transaction.h>

#include <functional>

namespace wallet {

//! What one step of a spreading update did to a transaction.
enum class TxStateUpdate {
    Unchanged = 0,
    Changed = 1,
    NotifyChanged = 2, //!< changed, and listeners must be told
};

//! Changes one wallet transaction and says what it did.
using TryUpdateStateFn = std::function<TxStateUpdate(CWalletTx& wtx)>;

//! Orders wallet transactions by their order position.
struct WalletTxOrderComparator
{
    bool operator()(const CWalletTx* a, const CWalletTx* b) const { return a->m_order_pos < b->m_order_pos; }
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_TXUPDATE_H
