#include <node/mempool/ephemeral_policy.h>

#include <common/policy/policy.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

bool EphemeralDustPreCheck(const CTransaction& tx, const CFeeRate& dust_relay_rate, CAmount base_fee,
                           CAmount modified_fee, TxValidationState& state)
{
    if (base_fee == 0 && modified_fee == 0) return true;
    if (!DustOutputIndices(tx, dust_relay_rate).empty()) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "dust", "tx with dust output must be 0-fee");
    }
    return true;
}

bool EphemeralSpendsCheck(const Package& package, const CFeeRate& dust_relay_rate, const CTxMemPool& pool,
                          TxValidationState& child_state, Wtxid& child_wtxid)
{
    if (std::any_of(package.begin(), package.end(),
                    [](const CTransactionRef& tx) { return tx == nullptr; })) {
        return child_state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "missing-ephemeral-spends",
                                   "package holds a null transaction");
    }
    // Sorted lists rather than salted hash tables: a package is at most a
    // few dozen transactions, and a hash table would draw two fresh random
    // keys on every call, which costs more than the sorting here.
    std::vector<std::pair<Txid, CTransactionRef>> by_txid;
    by_txid.reserve(package.size());
    for (const CTransactionRef& tx : package)
        by_txid.emplace_back(tx->GetHash(), tx);
    // Stable, so that of two equal txids the first package entry is found.
    std::stable_sort(by_txid.begin(), by_txid.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto in_package{[&](const Txid& txid) -> CTransactionRef {
        const auto found{std::lower_bound(by_txid.begin(), by_txid.end(), txid,
                                          [](const auto& entry, const Txid& id) { return entry.first < id; })};
        if (found != by_txid.end() && found->first == txid) return found->second;
        return nullptr;
    }};

    std::vector<Txid> parents;
    for (const CTransactionRef& tx : package) {
        // Each parent once; the dust found is a set, so the order in which
        // parents are examined does not matter.
        parents.clear();
        for (const CTxIn& in : tx->vin)
            parents.push_back(in.prevout.hash);
        std::sort(parents.begin(), parents.end());
        parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
        std::set<COutPoint> dust;
        for (const Txid& parent_txid : parents) {
            CTransactionRef parent{in_package(parent_txid)};
            if (!parent) parent = pool.get(parent_txid);
            if (!parent) continue;
            for (const uint32_t index : DustOutputIndices(*parent, dust_relay_rate))
                dust.emplace(parent_txid, index);
        }
        if (dust.empty()) continue;
        for (const CTxIn& in : tx->vin)
            dust.erase(in.prevout);
        if (!dust.empty()) {
            child_wtxid = tx->GetWitnessHash();
            return child_state.Invalid(
                TxValidationResult::TX_MEMPOOL_RULE, "missing-ephemeral-spends",
                tinyformat::FormatToString("tx %s (wtxid=%s) did not spend parent's ephemeral dust",
                                           tx->GetHash().ToReversedHex(),
                                           tx->GetWitnessHash().ToReversedHex()));
        }
    }
    return true;
}
