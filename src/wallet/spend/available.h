// The wallet's coins that may fund a new transaction, each with its signed
// input size and, at a target fee rate, its fee, effective value and the fee
// that lifts its unconfirmed ancestors; and the coins grouped by the address
// of their first ancestor that is not change.
#ifndef ZARNOCK_WALLET_SPEND_AVAILABLE_H
#define ZARNOCK_WALLET_SPEND_AVAILABLE_H

#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <util/random/hasher.h>
#include <util/random/random.h>
#include <wallet/coinselection/coinselection.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

/** Coins found by one search, bucketed by output type. */
struct CoinsResult
{
    std::map<OutputType, std::vector<COutput>> coins_by_type;
    CAmount total_value{0};
    //! Present once a coin with an effective value was added.
    std::optional<CAmount> total_effective_value;

    void Append(OutputType type, const COutput& coin);
    void Append(OutputType type, COutput&& coin);
    size_t CoinCount() const;
    //! All coins, bucket after bucket in type order.
    std::vector<COutput> Flatten() const;
    CAmount TotalValue() const { return total_value; }
    std::optional<CAmount> TotalEffectiveValue() const { return total_effective_value; }
    //! Drops the coins at these outpoints, keeping the others' order.
    void RemoveCoins(const std::unordered_set<COutPoint, SaltedSipHasherState>& outpoints);
    void ShuffleCoins(FastRandomContext& rng);
};

//! The largest amount there can ever be; also "no limit" in the filter.
static constexpr CAmount SPENDABLE_NO_LIMIT{2100000000000000};

/** What one search collects. */
struct SpendableCoinFilter
{
    CAmount min_value{1};
    CAmount max_value{SPENDABLE_NO_LIMIT};
    //! Stop as soon as the total value reaches this (unless the default).
    CAmount stop_at_total{SPENDABLE_NO_LIMIT};
    //! Stop as soon as this many coins are held (unless 0).
    uint64_t max_coins{0};
    bool allow_immature_coinbase{false};
    bool skip_locked_coins{true};
    //! Unconfirmed coins must suit the version-3 rules of the coin
    //! control's transaction version.
    bool enforce_truc_rules{true};
};

/** The wallet's spendable coins under `coin_control` (may be null) and
 *  `filter`; with `feerate` each coin carries its fee, effective value and
 *  ancestor bump fee. The caller holds the wallet lock. */
CoinsResult FindSpendableCoins(const CWallet& wallet, const CCoinControl* coin_control,
                               const std::optional<CFeeRate>& feerate, const SpendableCoinFilter& filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The available coins, locked ones included, by the address of their first
 *  non-change ancestor output. The caller holds the wallet lock. */
std::map<CTxDestination, std::vector<COutput>> ListCoinsByDestination(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The output that a chain of change outputs, followed back through first
 *  inputs, started from. The outpoint must be of a wallet transaction. */
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_SPEND_AVAILABLE_H
