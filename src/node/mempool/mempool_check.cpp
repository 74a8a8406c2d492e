// The full consistency check of the mempool: indexes, totals, spend records
// and graph against each other, and every transaction against the chain's
// coins plus the outputs of the mempool transactions mined before it.
#include <node/mempool/txmempool.h>

#include <consensus/rules/validation.h>
#include <node/coins/coinscache.h>
#include <node/coins/tx_verify.h>
#include <util/base/check.h>
#include <util/base/overflow.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <limits>

namespace {

//! Height of the coins the check adds for mempool outputs.
constexpr int MEMPOOL_COIN_HEIGHT{std::numeric_limits<int32_t>::max()};

} // namespace

// Replays the mempool on a scratch coins view as if its transactions were mined one after another,
// recounting the totals on the way. Nothing is returned: a mismatch ends in Assert. The spend
// height is narrowed to int below, so it must fit.
void CTxMemPool::check(const CCoinsViewCache& active_coins, int64_t spend_height) const
{
    if (m_opts.consistency_check_ratio == 0) return;
    // With a ratio of 1 the only possible draw is 0, so the check runs on each call.
    if (FastRandomContext{}.UniformBelow(static_cast<uint64_t>(m_opts.consistency_check_ratio)) != 0) return;

    // Held to the end, so that maps, graph and totals are compared as one state.
    LockGuard lock{m_mutex};
    LogAtDebug(KzLog::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n", mapTx.size(),
               mapNextTx.size());

    Assert(!m_txgraph->IsOversized(TxGraph::Level::MAIN));
    m_txgraph->CheckConsistency();

    // The duplicate only reads from the caller's cache and is never flushed,
    // so the caller's cache is left as it was.
    CCoinsViewCache mempoolDuplicate{const_cast<CCoinsViewCache*>(&active_coins)};

    // Parents must come before their children here, otherwise the coin lookup below would miss
    // outputs not yet added.
    const std::vector<txiter> score_with_topo{SortedByMainOrder()};
    const std::vector<FeeFrac> diagram{FeerateDiagram()};
    Assert(diagram.size() <= score_with_topo.size() + 1);
    // Even an empty mempool needs one point, as back() is read at the end.
    Assert(diagram.size() >= 1);

    uint64_t checkTotal{0};
    CAmount check_total_fee{0};
    CAmount check_total_modified_fee{0};
    int64_t check_total_adjusted_weight{0};
    uint64_t innerUsage{0};
    auto diagram_iter{diagram.cbegin()};
    const auto comp{[](const EntryRef& a, const EntryRef& b) { return &a.get() == &b.get(); }};

    const txiter* last_iter{nullptr};
    for (const txiter& it : score_with_topo) {
        // A diagram that ends early is caught by the totals below.
        if (diagram_iter != diagram.cend()) {
            // The next unmatched point may not lie behind the running weight. With points (fee 0,
            // size 0) and (1000, 1000) and two transactions of weight 400 and 600, the first point
            // matches before the first transaction, and none matches at weight 400, inside the
            // chunk.
            Assert(diagram_iter->size >= check_total_adjusted_weight);
            if (diagram_iter->fee == check_total_modified_fee &&
                diagram_iter->size == check_total_adjusted_weight) {
                ++diagram_iter;
            }
        }
        checkTotal += it->GetTxSize();
        check_total_adjusted_weight += it->GetAdjustedWeight();
        check_total_fee += it->GetFee();
        // Modified fees can sit at the CAmount limits, where a plain sum would overflow.
        check_total_modified_fee = SaturatingAdd(check_total_modified_fee, it->GetModifiedFee());
        innerUsage += it->GetMemoryUsage();
        // Strictly less, so two neighbours can't tie in the order.
        if (last_iter) Assert(m_txgraph->CompareMainOrder(**last_iter, *it) < 0);
        last_iter = &it;

        const CTransaction& tx{it->GetTx()};
        std::vector<EntryRef> setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            // Inputs that spend confirmed coins find no entry here and add no parent.
            if (const auto parent{mapTx.find(txin.prevout.hash)}; parent != mapTx.end()) {
                const CTransaction& tx2{parent->GetTx()};
                Assert(tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull());
                setParentCheck.emplace_back(*parent);
            }
            // Also fails when a transaction earlier in the order spent the same output, since its
            // coin is gone from the scratch view by then.
            Assert(mempoolDuplicate.HaveCoin(txin.prevout));
            const auto it3{mapNextTx.find(txin.prevout)};
            Assert(it3 != mapNextTx.end());
            // Compares addresses, not values: the key must point into this very transaction's
            // input, not at an equal outpoint elsewhere.
            Assert(it3->first == &txin.prevout);
            Assert(&it3->second->GetTx() == &tx);
        }
        // Parents in ascending txid order, each once, like ParentsOf.
        const auto by_txid{[](const EntryRef& a, const EntryRef& b) {
            return CompareTxids(a.get().GetTx().GetHash(), b.get().GetTx().GetHash()) < 0;
        }};
        std::sort(setParentCheck.begin(), setParentCheck.end(), by_txid);
        // unique drops only adjacent repeats, hence the sort first. A transaction spending outputs
        // 0 and 2 of one parent lists it twice before this and once after.
        setParentCheck.erase(std::unique(setParentCheck.begin(), setParentCheck.end(), comp),
                             setParentCheck.end());
        const std::vector<EntryRef> setParentsStored{ParentsOf(*it)};
        // Sizes are compared first because std::equal takes the second range's length on trust.
        Assert(setParentCheck.size() == setParentsStored.size());
        Assert(std::equal(setParentCheck.begin(), setParentCheck.end(), setParentsStored.begin(), comp));

        EntrySet children;
        // Index 0 is the lowest outpoint of this txid, so the walk meets its spent outputs in a
        // row and stops at the next hash.
        for (auto next{mapNextTx.lower_bound(COutPoint{tx.GetHash(), 0})};
             next != mapNextTx.end() && next->first->hash == tx.GetHash(); ++next) {
            const auto childit{mapTx.find(next->second->GetTx().GetHash())};
            Assert(childit != mapTx.end());
            // The set keeps a child that spends several outputs only once.
            children.insert(childit);
        }
        std::vector<EntryRef> setChildrenCheck;
        for (const txiter& child : children)
            setChildrenCheck.emplace_back(*child);
        const std::vector<EntryRef> setChildrenStored{ChildrenOf(*it)};
        Assert(setChildrenCheck.size() == setChildrenStored.size());
        Assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(), setChildrenStored.begin(), comp));

        Assert(!tx.IsCoinBase());
        TxValidationState dummy_state;
        const int spendheight{static_cast<int>(spend_height)};
        CAmount txfee{0};
        // Must run before the inputs are spent below, as it looks their coins up in the same view.
        Assert(Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, spendheight, txfee));
        for (const CTxIn& txin : tx.vin)
            mempoolDuplicate.SpendCoin(txin.prevout);
        AddTransactionCoins(mempoolDuplicate, tx, MEMPOOL_COIN_HEIGHT, /*check_for_overwrite=*/false);
    }
    // The loop above went from inputs to records; this goes the other way and finds records whose
    // spender is no longer in the mempool.
    for (const auto& record : mapNextTx) {
        const auto it2{mapTx.find(record.second->GetTx().GetHash())};
        Assert(it2 != mapTx.end());
    }
    // Points are tested before a transaction is added, so the one at the full totals can match
    // only here. For an empty mempool that is the sole point.
    if (diagram_iter != diagram.cend() && diagram_iter->fee == check_total_modified_fee &&
        diagram_iter->size == check_total_adjusted_weight) {
        ++diagram_iter;
    }
    Assert(diagram_iter == diagram.cend());

    // The running totals kept by the mempool must equal the fresh recount.
    Assert(totalTxSize == checkTotal);
    Assert(m_total_fee == check_total_fee);
    Assert(diagram.back().fee == check_total_modified_fee);
    Assert(diagram.back().size == check_total_adjusted_weight);
    Assert(innerUsage == cachedInnerUsage);
}
