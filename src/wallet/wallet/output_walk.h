// Walks over the wallet's output table that ask something of every output:
// each entry, its output and its transaction lie in memory of their own, so
// such a walk waits on a cache miss for each of them in turn unless it asks
// for the entries ahead before it needs them.
#ifndef ZARNOCK_WALLET_WALLET_OUTPUT_WALK_H
#define ZARNOCK_WALLET_WALLET_OUTPUT_WALK_H

#include <wallet/wallet/wallet.h>

#include <iterator>

namespace wallet {

//! The wallet's output table, as CWallet holds it.
using WalletOutputTable = decltype(CWallet::m_wallet_outputs);

/** Called at the entry `it` of a walk from the first entry to `end`: asks
 *  the memory for the next entry's output and transaction state, and for
 *  the entry after it. The next entry itself was asked for one step before,
 *  so reading its links here does not wait. Only a hint: what the walk
 *  reads and finds is unchanged. */
inline void PrefetchOutputsAhead(WalletOutputTable::const_iterator it, WalletOutputTable::const_iterator end)
{
    const auto next{std::next(it)};
    if (next == end) return;
    const WalletOutput& output{next->second};
    __builtin_prefetch(&output.txout.get());
    __builtin_prefetch(&output.tx.get().m_state);
    const auto after{std::next(next)};
    if (after != end) __builtin_prefetch(&*after);
}

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_OUTPUT_WALK_H
