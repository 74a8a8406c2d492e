// The wallet's amount computations: credits, debits, change, trust, the
// received and sent lists of one transaction, balances and address groups.
// Functions marked "locks" take the wallet lock; the others need it held.
#ifndef ZARNOCK_WALLET_WALLET_BALANCES_H
#define ZARNOCK_WALLET_WALLET_BALANCES_H

#include <common/keys/addresstype.h>
#include <consensus/amount/amount.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/walletbalance.h>

#include <list>
#include <map>
#include <optional>
#include <set>

namespace wallet {

//! One entry of a transaction's received or sent list.
struct TxOutputEntry
{
    CTxDestination destination;
    CAmount amount;
    int32_t vout;
};

/**
 * IsTxExpired of a transaction at hand, for walks over the wallet's outputs:
 * the chain's output lifetime is asked once for the whole walk instead of
 * once per output, and the transaction and its depth are not looked up again.
 */
class TxExpiryTest
{
public:
    explicit TxExpiryTest(const CWallet& wallet)
        : m_lifetime{wallet.HaveChain() ? wallet.chain().getOutputExpiryBlocks() : std::nullopt}
    {}
    //! `depth` is TxConfirmationDepth of the transaction.
    bool operator()(const CWalletTx& wtx, int depth) const
    {
        return m_lifetime && wtx.isConfirmed() && *m_lifetime < depth;
    }

private:
    const std::optional<int> m_lifetime;
};

//! Locks. Throws for a value out of range, whatever the owner.
CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout);
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx);
bool IsChangeScript(const CWallet& wallet, const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
bool IsChangeOutput(const CWallet& wallet, const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! Locks.
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);
bool InputSpendsWalletOutput(const CWallet& wallet, const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! Locks.
bool AllInputsSpendWalletOutputs(const CWallet& wallet, const CTransaction& tx);

CAmount CachedWalletTxAmount(const CWallet& wallet, const CWalletTx& wtx, CWalletTx::AmountKind kind,
                             bool avoid_reuse);
CAmount CachedWalletTxCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
CAmount CachedWalletTxDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse);
CAmount CachedWalletTxChange(const CWallet& wallet, const CWalletTx& wtx);
bool WalletTxSpendsOwnOutputs(const CWallet& wallet, const CWalletTx& wtx);

/** Whether an unconfirmed transaction can be counted on; `trusted_parents`
 *  carries the txids found trusted across calls. */
bool IsWalletTxTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<Txid>& trusted_parents) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! Locks.
bool IsWalletTxTrusted(const CWallet& wallet, const CWalletTx& wtx);

/** The received and sent lists and the fee of a transaction; change is left
 *  out of the sent list unless `include_change`. Locks for the outputs. */
void GetAmounts(const CWallet& wallet, const CWalletTx& wtx, std::list<TxOutputEntry>& received,
                std::list<TxOutputEntry>& sent, CAmount& fee, bool include_change);

/** Locks. The balance kept at the wallet's current generation when there
 *  is one, else the wallet's settled balance index brought up to date
 *  (kept for the next call). In the test build (ZARNOCK_DEBUG_KEPT_RESULTS)
 *  every answer is walked for again and must be equal. */
WalletBalance ComputeWalletBalance(const CWallet& wallet, int min_depth, bool avoid_reuse,
                                   bool include_nonmempool);
/** The query of a ComputeWalletBalance call with these arguments, as the
 *  wallet stands. */
BalanceQuery MakeBalanceQuery(const CWallet& wallet, int min_depth, bool avoid_reuse, bool include_nonmempool) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! The answers one balance computation shares across the outputs it visits.
struct BalanceWalkState
{
    explicit BalanceWalkState(const CWallet& wallet) : expired{wallet} {}
    std::set<Txid> trusted_parents;
    SpendExpiryCache cache;
    const TxExpiryTest expired;
};
/** Adds what one wallet output contributes to `balance`, as the balance
 *  walk counts it. */
void AddOutputToBalance(const CWallet& wallet, const BalanceQuery& query, const COutPoint& outpoint,
                        const WalletOutput& output, BalanceWalkState& walk, WalletBalance& balance) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
/** The walk over the wallet's outputs that ComputeWalletBalance keeps the
 *  result of. `asked_chain` is set when the answer depended on the node's
 *  block tree beyond the wallet's own records (the position of a recorded
 *  input origin), which no wallet change marks. */
WalletBalance WalkWalletBalance(const CWallet& wallet, const BalanceQuery& query, bool& asked_chain) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! Locks.
std::map<CTxDestination, CAmount> ComputeAddressBalances(const CWallet& wallet);
std::set<std::set<CTxDestination>> ComputeAddressGroupings(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_BALANCES_H
