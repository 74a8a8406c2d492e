// The state that a chain event gives a transaction.
#ifndef ZARNOCK_WALLET_WALLET_SYNCSTATE_H
#define ZARNOCK_WALLET_WALLET_SYNCSTATE_H

#include <wallet/transaction/transaction.h>

#include <variant>

namespace wallet {

//! Confirmed in a block, in the mempool, or inactive (abandoned when set).
using SyncTxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

//! The wallet state of the same kind.
inline TxState TxStateFromSync(const SyncTxState& state)
{
    return std::visit([](const auto& s) -> TxState { return s; }, state);
}

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_SYNCSTATE_H
