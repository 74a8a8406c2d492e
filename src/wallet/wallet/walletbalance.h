// The wallet's balance by kind, and the results the wallet keeps of its
// balance computations between changes.
#ifndef ZARNOCK_WALLET_WALLET_WALLETBALANCE_H
#define ZARNOCK_WALLET_WALLET_WALLETBALANCE_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <util/random/hasher.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

class CWallet;
struct WalletOutput;

/**
 * The wallet's outputs sorted by how a new block can change what they add
 * to a balance, so that a balance after a change costs the change, not a
 * walk over every output:
 * - counted: the transaction is confirmed and no wallet transaction spends
 *   the output. What it adds follows from its confirmation height and the
 *   wallet's last processed height alone (immature, trusted once deep
 *   enough, gone once past the output lifetime), so it is summed per
 *   confirmation height and each balance keeps the sums of the height ranges
 *   it counts, moved along as the last processed height moves;
 * - spent: a confirmed wallet transaction spends it. It adds nothing
 *   whatever the height;
 * - walked: everything else (unconfirmed, or spent by unconfirmed, abandoned
 *   or conflicted spenders), evaluated afresh by each computation.
 * An output's sort depends only on its transaction's state, the spends map
 * entries of the output and the states of those spenders: the wallet notes
 * the transactions and outpoints whose records change (NoteTx,
 * NoteOutpoint), and they are sorted again before the next computation.
 * Any other change the sums depend on (used marks, the output table as a
 * whole, reorganisations, loading) throws the index away (Invalidate); it
 * is built again from the output table when next used. Guarded by the
 * wallet lock.
 */
class SettledBalanceIndex
{
public:
    //! Everything is sorted again at the next computation.
    void Invalidate();
    //! The transaction's outputs and the outpoints it spends changed standing.
    void NoteTx(const CTransaction& tx);
    void NoteOutpoint(const COutPoint& outpoint);
    /** The balance of `query`: the counted outputs' sums at the wallet's
     *  last processed height plus a fresh evaluation of the walked outputs.
     *  `asked_chain` as for WalkWalletBalance. The wallet has processed a
     *  block (height 0 or more). */
    WalletBalance Compute(const CWallet& wallet, const BalanceQuery& query, bool& asked_chain);

    /** Values of counted outputs of one confirmation height (or of a range
     *  of heights), by coinbase or not and by the used mark of the script. */
    struct HeightSums
    {
        std::array<CAmount, 2> plain{};
        std::array<CAmount, 2> coinbase{};
        int64_t count{0};

        HeightSums& operator+=(const HeightSums& other);
        HeightSums& operator-=(const HeightSums& other);
    };

private:
    enum class Standing : uint8_t { Walked, Counted, Spent };
    struct Entry
    {
        Standing standing{Standing::Walked};
        //! For counted outputs: where they are summed.
        int height{0};
        HeightSums value;
        //! For walked outputs: their place in the walked list.
        size_t walked_pos{0};

        //! Whether the output adds the same to every balance in both.
        bool SameStanding(const Entry& other) const;
    };
    //! A walked output and its entry (entries of the map keep their place).
    struct WalkedOutput
    {
        COutPoint outpoint;
        Entry* entry;
    };
    //! The sums of the counted outputs with confirmation height in (after, upto].
    struct KeptRange
    {
        int64_t after{0};
        int64_t upto{0};
        HeightSums sums;
    };
    //! A balance's ranges: plain trusted, coinbase immature, coinbase trusted.
    struct KeptQuery
    {
        BalanceQuery query;
        std::array<KeptRange, 3> ranges;
    };

    void Build(const CWallet& wallet);
    void SortNoted(const CWallet& wallet);
    void Sort(const CWallet& wallet, const COutPoint& outpoint);
    //! Puts the entry's output into its standing's sums or list.
    void Enter(const COutPoint& outpoint, Entry& entry);
    //! Takes the entry's output out of its standing's sums or list.
    void Leave(Entry& entry);
    //! Where the output stands now.
    static Entry StandingOf(const CWallet& wallet, const COutPoint& outpoint, const WalletOutput& output);
    void Count(int height, const HeightSums& value, bool add);
    HeightSums SumBetween(int64_t after, int64_t upto) const;
    void MoveRange(KeptRange& range, int64_t after, int64_t upto) const;
    KeptQuery& KeptFor(const BalanceQuery& query, int last_height);

    bool m_built{false};
    /** Every change sorts a few outpoints through this table, so its hash
     *  is the coins cache's cheaper salted one; still keyed at random. */
    std::unordered_map<COutPoint, Entry, SaltedCoinsCacheHasher> m_entries;
    //! Listed in no order: a walked output leaves by taking the last one's place.
    std::vector<WalkedOutput> m_walked;
    std::map<int, HeightSums> m_by_height;
    std::vector<KeptQuery> m_kept;
    //! Without repeats while it is short; sorted and made unique when longer.
    std::vector<COutPoint> m_noted;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WALLETBALANCE_H
