// The wallet's balance by kind, and the results the wallet keeps of its
// balance computations between changes.
#ifndef ZARNOCK_WALLET_WALLET_WALLETBALANCE_H
#define ZARNOCK_WALLET_WALLET_WALLETBALANCE_H

#include <consensus/amount/amount.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

//! The wallet's balance by kind.
struct WalletBalance
{
    CAmount m_trusted{0};
    CAmount m_untrusted_pending{0};
    CAmount m_immature{0};
    CAmount m_used{0};
    //! Zero or negative: minus the counted outputs spent only outside the mempool.
    CAmount m_nonmempool{0};

    bool operator==(const WalletBalance&) const = default;
};

/**
 * Everything a balance computation reads besides the wallet's transactions,
 * outputs, spends, scripts, used marks and chain position (which the
 * wallet's balance generation stands for): the call's arguments, the
 * wallet's zero-confirmation option and the chain's output lifetime.
 */
struct BalanceQuery
{
    int min_depth{0};
    //! Avoid-reuse asked for and the wallet flag set.
    bool apply_reuse{false};
    bool include_nonmempool{false};
    bool spend_zero_conf_change{true};
    std::optional<int> output_lifetime;

    bool operator==(const BalanceQuery&) const = default;
};

/**
 * The balances computed since the wallet last changed. A result is kept
 * with the generation it was computed at and found again only while the
 * wallet is still at that generation; a new generation drops them all.
 * Guarded by the wallet lock, as the generation is.
 */
class BalanceCache
{
public:
    //! The kept result of `query`, when it was computed at `generation`.
    std::optional<WalletBalance> Find(uint64_t generation, const BalanceQuery& query) const
    {
        if (generation != m_generation) return std::nullopt;
        for (const auto& [kept, balance] : m_entries) {
            if (kept == query) return balance;
        }
        return std::nullopt;
    }

    void Store(uint64_t generation, const BalanceQuery& query, const WalletBalance& balance)
    {
        if (generation != m_generation) {
            m_entries.clear();
            m_generation = generation;
        }
        // The callers ask a handful of questions; the oldest answer goes
        // when a new one does not fit.
        if (m_entries.size() == MAX_ENTRIES) m_entries.erase(m_entries.begin());
        m_entries.emplace_back(query, balance);
    }

private:
    static constexpr size_t MAX_ENTRIES{4};
    uint64_t m_generation{0};
    std::vector<std::pair<BalanceQuery, WalletBalance>> m_entries;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WALLETBALANCE_H
