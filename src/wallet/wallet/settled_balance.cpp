// The settled balance index: the wallet's outputs sorted by whether a new
// block can change what they add to a balance, kept up to date change by
// change.
#include <consensus/rules/consensus.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/output_walk.h>
#include <wallet/wallet/walletbalance.h>

#include <algorithm>
#include <limits>

namespace wallet {

namespace {

//! Range ends beyond every height, so that an open end never moves.
constexpr int64_t BELOW_ALL{std::numeric_limits<int>::min() - int64_t{1}};
constexpr int64_t ABOVE_ALL{std::numeric_limits<int>::max()};

/** Noted outpoints beyond this (and beyond the number of outputs) cost more
 *  to sort one by one than building the index again. */
constexpr size_t MIN_NOTED_LIMIT{4096};

/** Up to this many noted outpoints a repeat is found by looking through
 *  them as it is noted: one change notes the same few outpoints at each of
 *  its steps, and a short look costs less than sorting them all later. */
constexpr size_t SHORT_NOTED{16};

//! The heights (after, upto] of one counted range, empty when lo > hi.
std::pair<int64_t, int64_t> RangeEnds(int64_t lo, int64_t hi)
{
    const int64_t after{lo - 1};
    return {after, std::max(hi, after)};
}

/** The three ranges of confirmation heights whose counted outputs a balance
 *  of `query` at last processed height `h` counts. An output confirmed at c
 *  has depth d = h - c + 1; it is gone once d exceeds the output lifetime,
 *  a coinbase is immature while d <= COINBASE_MATURITY, and a confirmed
 *  transaction is trusted, so it counts once d >= min_depth. */
std::array<std::pair<int64_t, int64_t>, 3> QueryRanges(const BalanceQuery& query, int last_height)
{
    const int64_t h{last_height};
    const int64_t not_expired_from{query.output_lifetime ? h - *query.output_lifetime + 1 : BELOW_ALL};
    const int64_t deep_enough_upto{h - query.min_depth + 1};
    const int64_t immature_from{h - COINBASE_MATURITY + 1};
    return {
        RangeEnds(not_expired_from, deep_enough_upto),
        RangeEnds(std::max(not_expired_from, immature_from), ABOVE_ALL),
        RangeEnds(not_expired_from, std::min(immature_from - 1, deep_enough_upto)),
    };
}

} // namespace

SettledBalanceIndex::HeightSums& SettledBalanceIndex::HeightSums::operator+=(const HeightSums& other)
{
    for (size_t i = 0; i < 2; ++i) {
        plain[i] += other.plain[i];
        coinbase[i] += other.coinbase[i];
    }
    count += other.count;
    return *this;
}

SettledBalanceIndex::HeightSums& SettledBalanceIndex::HeightSums::operator-=(const HeightSums& other)
{
    for (size_t i = 0; i < 2; ++i) {
        plain[i] -= other.plain[i];
        coinbase[i] -= other.coinbase[i];
    }
    count -= other.count;
    return *this;
}

bool SettledBalanceIndex::Entry::SameStanding(const Entry& other) const
{
    if (standing != other.standing) return false;
    if (standing != Standing::Counted) return true;
    return height == other.height && value.plain == other.value.plain && value.coinbase == other.value.coinbase &&
           value.count == other.value.count;
}

void SettledBalanceIndex::Invalidate()
{
    m_built = false;
    m_entries.clear();
    m_walked.clear();
    m_by_height.clear();
    m_kept.clear();
    m_noted.clear();
}

void SettledBalanceIndex::NoteOutpoint(const COutPoint& outpoint)
{
    // An index not built yet sorts everything when it is.
    if (!m_built) return;
    if (m_noted.size() <= SHORT_NOTED && std::find(m_noted.begin(), m_noted.end(), outpoint) != m_noted.end()) {
        return;
    }
    if (m_noted.size() >= std::max(MIN_NOTED_LIMIT, m_entries.size())) {
        Invalidate();
        return;
    }
    m_noted.push_back(outpoint);
}

void SettledBalanceIndex::NoteTx(const CTransaction& tx)
{
    if (!m_built) return;
    for (uint32_t n = 0; n < tx.vout.size(); ++n)
        NoteOutpoint(COutPoint{tx.GetHash(), n});
    // The states of its spenders decide whether these are spent.
    for (const CTxIn& txin : tx.vin)
        NoteOutpoint(txin.prevout);
}

void SettledBalanceIndex::Build(const CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    Invalidate();
    m_entries.reserve(wallet.m_wallet_outputs.size());
    m_built = true;
    for (const auto& [outpoint, output] : wallet.m_wallet_outputs) {
        const auto [it, inserted] = m_entries.emplace(outpoint, StandingOf(wallet, outpoint, output));
        Enter(outpoint, it->second);
    }
}

void SettledBalanceIndex::SortNoted(const CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // Sorting reads the wallet as it is now: an outpoint noted several
    // times (one change notes a transaction at each of its steps) is sorted
    // once. A short list holds no repeats already.
    if (m_noted.size() > SHORT_NOTED) {
        std::sort(m_noted.begin(), m_noted.end());
        m_noted.erase(std::unique(m_noted.begin(), m_noted.end()), m_noted.end());
    }
    for (const COutPoint& outpoint : m_noted)
        Sort(wallet, outpoint);
    m_noted.clear();
}

SettledBalanceIndex::Entry SettledBalanceIndex::StandingOf(const CWallet& wallet, const COutPoint& outpoint,
                                                          const WalletOutput& output)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const CWalletTx& wtx = output.tx.get();
    bool listed_spender{false};
    if (wallet.m_spends_filter.MayHave(outpoint)) {
        const auto [begin, end] = wallet.m_tx_spends.equal_range(outpoint);
        for (auto it = begin; it != end; ++it) {
            listed_spender = true;
            const CWalletTx* spender = wallet.GetWalletTx(it->second);
            // A confirmed spender makes the output spent for every balance,
            // whatever else spends it.
            if (spender && spender->isConfirmed()) return Entry{.standing = Standing::Spent, .height = 0, .value = {}};
        }
    }
    const auto* confirmed = wtx.state<TxStateConfirmed>();
    if (listed_spender || !confirmed || confirmed->confirmed_block_height < 0) {
        return Entry{.standing = Standing::Walked, .height = 0, .value = {}};
    }
    Entry entry{.standing = Standing::Counted, .height = confirmed->confirmed_block_height, .value = {}};
    const CTxOut& txout = output.txout.get();
    const size_t used{wallet.IsScriptMarkedUsed(txout.scriptPubKey) ? size_t{1} : size_t{0}};
    (wtx.IsCoinBase() ? entry.value.coinbase : entry.value.plain)[used] = txout.nValue;
    entry.value.count = 1;
    return entry;
}

void SettledBalanceIndex::Enter(const COutPoint& outpoint, Entry& entry)
{
    if (entry.standing == Standing::Counted) Count(entry.height, entry.value, true);
    if (entry.standing == Standing::Walked) {
        entry.walked_pos = m_walked.size();
        m_walked.push_back(WalkedOutput{outpoint, &entry});
    }
}

void SettledBalanceIndex::Leave(Entry& entry)
{
    if (entry.standing == Standing::Counted) Count(entry.height, entry.value, false);
    if (entry.standing == Standing::Walked) {
        // The last walked output takes the leaving one's place.
        const WalkedOutput last = m_walked.back();
        m_walked[entry.walked_pos] = last;
        last.entry->walked_pos = entry.walked_pos;
        m_walked.pop_back();
    }
}

void SettledBalanceIndex::Sort(const CWallet& wallet, const COutPoint& outpoint)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const auto found = wallet.m_wallet_outputs.find(outpoint);
    if (found == wallet.m_wallet_outputs.end()) {
        // The output left the table (or never was in it).
        const auto old = m_entries.find(outpoint);
        if (old == m_entries.end()) return;
        Leave(old->second);
        m_entries.erase(old);
        return;
    }
    Entry now = StandingOf(wallet, outpoint, found->second);
    const auto [it, inserted] = m_entries.try_emplace(outpoint);
    Entry& entry = it->second;
    if (!inserted) {
        // Most notes leave an output where it stood.
        if (entry.SameStanding(now)) return;
        Leave(entry);
    }
    entry = now;
    Enter(outpoint, entry);
}

void SettledBalanceIndex::Count(int height, const HeightSums& value, bool add)
{
    auto [it, inserted] = m_by_height.try_emplace(height);
    if (add) {
        it->second += value;
    } else {
        it->second -= value;
        if (it->second.count == 0) m_by_height.erase(it);
    }
    for (KeptQuery& kept : m_kept) {
        for (KeptRange& range : kept.ranges) {
            if (range.after < height && height <= range.upto) {
                if (add) {
                    range.sums += value;
                } else {
                    range.sums -= value;
                }
            }
        }
    }
}

SettledBalanceIndex::HeightSums SettledBalanceIndex::SumBetween(int64_t after, int64_t upto) const
{
    HeightSums sums;
    if (upto <= after) return sums;
    // Keys are ints: clamp the ends into their range before the lookups.
    const auto key = [](int64_t h) {
        return static_cast<int>(std::clamp<int64_t>(h, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    auto it = after < std::numeric_limits<int>::min() ? m_by_height.begin() : m_by_height.upper_bound(key(after));
    const auto end = upto >= std::numeric_limits<int>::max() ? m_by_height.end() : m_by_height.upper_bound(key(upto));
    for (; it != end; ++it)
        sums += it->second;
    return sums;
}

void SettledBalanceIndex::MoveRange(KeptRange& range, int64_t after, int64_t upto) const
{
    // sums(after, upto] = P(upto) - P(after), P the sum up to a height:
    // move each end by the heights it passes.
    if (upto >= range.upto) {
        range.sums += SumBetween(range.upto, upto);
    } else {
        range.sums -= SumBetween(upto, range.upto);
    }
    if (after >= range.after) {
        range.sums -= SumBetween(range.after, after);
    } else {
        range.sums += SumBetween(after, range.after);
    }
    range.after = after;
    range.upto = upto;
}

SettledBalanceIndex::KeptQuery& SettledBalanceIndex::KeptFor(const BalanceQuery& query, int last_height)
{
    const auto ends = QueryRanges(query, last_height);
    for (KeptQuery& kept : m_kept) {
        if (!(kept.query == query)) continue;
        for (size_t i = 0; i < kept.ranges.size(); ++i)
            MoveRange(kept.ranges[i], ends[i].first, ends[i].second);
        return kept;
    }
    // The callers ask a handful of questions; the oldest goes when a new
    // one does not fit.
    constexpr size_t MAX_KEPT{4};
    if (m_kept.size() == MAX_KEPT) m_kept.erase(m_kept.begin());
    KeptQuery& kept = m_kept.emplace_back(KeptQuery{.query = query, .ranges = {}});
    for (size_t i = 0; i < kept.ranges.size(); ++i) {
        kept.ranges[i] = KeptRange{.after = ends[i].first, .upto = ends[i].second,
                                   .sums = SumBetween(ends[i].first, ends[i].second)};
    }
    return kept;
}

WalletBalance SettledBalanceIndex::Compute(const CWallet& wallet, const BalanceQuery& query, bool& asked_chain)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (!m_built) {
        Build(wallet);
    } else {
        SortNoted(wallet);
    }
    const KeptQuery& kept = KeptFor(query, wallet.LastProcessedHeightOrNone());
    const HeightSums& plain_trusted = kept.ranges[0].sums;
    const HeightSums& coinbase_immature = kept.ranges[1].sums;
    const HeightSums& coinbase_trusted = kept.ranges[2].sums;

    WalletBalance balance;
    balance.m_trusted = plain_trusted.plain[0] + coinbase_trusted.coinbase[0];
    balance.m_immature = coinbase_immature.coinbase[0];
    // Outputs to used scripts go to their own field when avoid-reuse applies.
    const CAmount used_trusted{plain_trusted.plain[1] + coinbase_trusted.coinbase[1]};
    const CAmount used_immature{coinbase_immature.coinbase[1]};
    if (query.apply_reuse) {
        balance.m_used = used_trusted + used_immature;
    } else {
        balance.m_trusted += used_trusted;
        balance.m_immature += used_immature;
    }

    BalanceWalkState walk{wallet};
    for (const auto& [outpoint, entry] : m_walked)
        AddOutputToBalance(wallet, query, outpoint, wallet.m_wallet_outputs.at(outpoint), walk, balance);
    asked_chain = !walk.cache.origin_heights.empty();
    return balance;
}

} // namespace wallet
