/*
 * Decides whether a transaction counts as replaceable and applies the separate checks a
 * replacement has to pass against the mempool entries it conflicts with. The checks share one
 * convention: an empty optional means passed, a value carries the reason for refusal. They keep no
 * state and do not call each other, so the caller chooses their order and passes on what one
 * gathers, such as the conflict set whose fees are summed for the fee check.
 */
#include <node/mempool/rbf.h>

#include <consensus/amount/moneystr.h>
#include <util/base/check.h>
#include <util/fees/feerate_diagram.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <limits>

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    // The transaction's own signal settles the answer before the pool is asked, so it need not be
    // in the pool to be REPLACEABLE.
    if (InputsSignalReplaceable(tx)) return RBFTransactionState::REPLACEABLE;
    if (!pool.exists(tx.GetHash())) return RBFTransactionState::UNKNOWN;
    // GetEntry takes no lock itself, so the pool must not change from the exists call until the
    // ancestors are scanned; the Assert fails if the entry left in between.
    const CTxMemPoolEntry& entry{*Assert(pool.GetEntry(tx.GetHash()))};
    const CTxMemPool::EntrySet ancestors{pool.CollectAncestors(entry)};
    const bool ancestor_signals{
        std::any_of(ancestors.begin(), ancestors.end(),
                    [](const CTxMemPool::txiter& it) { return InputsSignalReplaceable(it->GetTx()); })};
    return ancestor_signals ? RBFTransactionState::REPLACEABLE : RBFTransactionState::FINAL;
}

// Without a pool the ancestors cannot be examined, and one of them might signal, so a missing
// signal gives UNKNOWN, never FINAL.
RBFTransactionState IsRBFOptInNoMempool(const CTransaction& tx)
{
    return InputsSignalReplaceable(tx) ? RBFTransactionState::REPLACEABLE : RBFTransactionState::UNKNOWN;
}

std::optional<std::string> CollectReplacedEntries(const CTransaction& tx, const CTxMemPool& pool,
                                                  const CTxMemPool::EntrySet& direct_conflicts,
                                                  CTxMemPool::EntrySet& all_conflicts)
{
    // Clusters are counted, not transactions: three direct conflicts in one cluster count once. A
    // refusal here leaves all_conflicts untouched.
    const size_t clusters{pool.CountClusters(direct_conflicts)};
    if (clusters > MAX_REPLACEMENT_CANDIDATES) {
        return tinyformat::FormatToString("rejecting replacement %s; too many conflicting clusters (%u > %d)",
                                          tx.GetHash().ToReversedHex(), clusters, MAX_REPLACEMENT_CANDIDATES);
    }
    // A transaction is among its own descendants, so the direct conflicts land in the set too;
    // shared descendants are kept once.
    for (const CTxMemPool::txiter& it : direct_conflicts)
        pool.CollectDescendants(it, all_conflicts);
    return std::nullopt;
}

std::optional<std::string> CheckReplacementFees(CAmount original_fees, CAmount replacement_fees,
                                                int32_t replacement_vsize, const CFeeRate& relay_fee,
                                                const Txid& txid)
{
    // Equal fees pass here but must still cover the relay fee below. With original fees of 1000
    // and 250 needed for relay, 1200 is refused and 1250 passes.
    if (replacement_fees < original_fees) {
        return tinyformat::FormatToString("rejecting replacement %s, less fees than conflicting txs; %s < %s",
                                          txid.ToReversedHex(), FormatAmount(replacement_fees),
                                          FormatAmount(original_fees));
    }
    // Both are modified fees of at most the CAmount range, and R >= O here,
    // so only a difference above the range can overflow: saturate it.
    CAmount additional_fees;
    if (__builtin_sub_overflow(replacement_fees, original_fees, &additional_fees)) {
        additional_fees = std::numeric_limits<CAmount>::max();
    }
    const CAmount relay_fee_needed{relay_fee.FeeForSize(replacement_vsize)};
    if (additional_fees < relay_fee_needed) {
        return tinyformat::FormatToString(
            "rejecting replacement %s, not enough additional fees to relay; %s < %s", txid.ToReversedHex(),
            FormatAmount(additional_fees), FormatAmount(relay_fee_needed));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramError, std::string>> CheckDiagramImproves(CTxMemPool::ChangeSet& changeset)
{
    const auto diagrams{changeset.FeerateDiagrams()};
    if (!diagrams)
        return std::make_pair(DiagramError::NOT_COMPUTABLE, util::ResultErrorMessage(diagrams).untranslated);
    // Only a strictly better second diagram passes; equal or incomparable ones are refused.
    if (!std::is_gt(CompareFeerateDiagrams(diagrams->second, diagrams->first))) {
        return std::make_pair(DiagramError::FAILURE,
                              std::string{"insufficient feerate: does not improve feerate diagram"});
    }
    return std::nullopt;
}

// A hit means the transaction would evict something it spends from. Testing direct conflicts is
// enough when the ancestor set is complete: an ancestor descending from a conflict brings that
// conflict into the set.
std::optional<std::string> CheckAncestorsNotConflicts(const CTxMemPool::EntrySet& ancestors,
                                                      const std::set<Txid>& direct_conflicts,
                                                      const Txid& txid)
{
    for (const CTxMemPool::txiter& ancestor : ancestors) {
        const Txid& ancestor_txid{ancestor->GetTx().GetHash()};
        if (direct_conflicts.count(ancestor_txid) != 0) {
            return tinyformat::FormatToString("%s spends conflicting transaction %s", txid.ToReversedHex(),
                                              ancestor_txid.ToReversedHex());
        }
    }
    return std::nullopt;
}
