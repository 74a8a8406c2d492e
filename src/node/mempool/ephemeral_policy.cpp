#include <node/mempool/ephemeral_policy.h>

#include <common/policy/policy.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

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
    std::unordered_map<Txid, CTransactionRef, SaltedSipHasherState> by_txid;
    for (const CTransactionRef& tx : package)
        by_txid.emplace(tx->GetHash(), tx);

    for (const CTransactionRef& tx : package) {
        std::unordered_set<Txid, SaltedSipHasherState> processed;
        std::set<COutPoint> dust;
        for (const CTxIn& in : tx->vin) {
            const Txid& parent_txid{in.prevout.hash};
            if (!processed.insert(parent_txid).second) continue;
            CTransactionRef parent;
            if (const auto found{by_txid.find(parent_txid)}; found != by_txid.end()) {
                parent = found->second;
            } else {
                parent = pool.get(parent_txid);
            }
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
