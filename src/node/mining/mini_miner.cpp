/*
 * Works out bump fees on a private copy of mempool clusters. The constructor settles the outpoints
 * that need no bump and copies the other transactions with their ancestor totals and descendant
 * lists. Either calculation then runs SimulateBlock once, which mines packages down to the target
 * rate and uses up the object. What is left in the entry map is the ancestry a spender has to pay
 * for. Map iterators link the containers, so the order in which entries are erased matters.
 */
#include <node/mining/mini_miner.h>

#include <node/mempool/txmempool.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace node {

namespace {

/** The (fee, size) pair whose rate decides an entry's place. */
std::pair<CAmount, int64_t> EffectivePair(const MiniMinerEntry& entry)
{
    // Rates are compared by cross-multiplying, which avoids rounding; 128 bits are needed because
    // a large amount times a size can exceed 64 bits. With an own pair of 1000/200 and a package
    // pair of 1200/600, own is 600000 and package is 240000, so the package rate is lower and the
    // package pair is returned.
    const __int128 own{static_cast<__int128>(entry.own_fee) * entry.package_size};
    const __int128 package{static_cast<__int128>(entry.package_fee) * entry.own_size};
    if (own < package) return {entry.own_fee, entry.own_size};
    if (package < own) return {entry.package_fee, entry.package_size};
    if (entry.package_size > entry.own_size) return {entry.package_fee, entry.package_size};
    return {entry.own_fee, entry.own_size};
}

CAmount FeeAt(const CFeeRate& rate, int64_t size) { return rate.FeeForSize(static_cast<int32_t>(size)); }

} // namespace

bool MinesBefore(const Txid& a_txid, const MiniMinerEntry& a, const Txid& b_txid, const MiniMinerEntry& b)
{
    const auto [a_fee, a_size]{EffectivePair(a)};
    const auto [b_fee, b_size]{EffectivePair(b)};
    const __int128 lhs{static_cast<__int128>(a_fee) * b_size};
    const __int128 rhs{static_cast<__int128>(b_fee) * a_size};
    // With positive sizes the larger product means the higher rate: 300/100 against 500/200 gives
    // 60000 against 50000, so the first entry goes first.
    if (lhs != rhs) return lhs > rhs;
    if (a_size != b_size) return a_size < b_size;
    // Distinct txids never tie, so the order does not depend on how the entries were arranged
    // before the sort.
    return a_txid < b_txid;
}

MiniMiner::MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    LockGuard lock{mempool.m_mutex};
    for (const COutPoint& outpoint : outpoints) {
        if (!mempool.exists(outpoint.hash)) {
            // Confirmed or unknown: nothing unconfirmed to pay for.
            m_bump_fees.emplace(outpoint, 0);
            continue;
        }
        m_requested_outpoints[outpoint.hash].push_back(outpoint);
        if (const CTransaction * spender{mempool.SpenderOfOutpoint(outpoint)}) {
            CTxMemPool::EntrySet replaced;
            mempool.CollectDescendants(*mempool.FindEntryIter(spender->GetHash()), replaced);
            for (const auto& it : replaced)
                m_to_be_replaced.insert(it->GetTx().GetHash());
        }
    }
    // The miner stays ready, so ComputeBumpFees still returns the zeros recorded above.
    if (m_requested_outpoints.empty()) return;

    std::vector<Txid> txids;
    for (const auto& [txid, unused] : m_requested_outpoints)
        txids.push_back(txid);
    const std::vector<CTxMemPool::txiter> cluster{mempool.CollectClusters(txids)};
    if (cluster.empty()) {
        m_ready = false;
        return;
    }

    for (const auto& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_to_be_replaced.contains(txid)) {
            // Replaced by the new spender: its own outputs cannot be spent.
            if (const auto requested{m_requested_outpoints.find(txid)};
                requested != m_requested_outpoints.end()) {
                for (const COutPoint& outpoint : requested->second)
                    m_bump_fees.emplace(outpoint, 0);
                m_requested_outpoints.erase(requested);
            }
            continue;
        }
        // The mempool's totals need no correction for replaced transactions: the descendants of a
        // replaced transaction are replaced too, so an entry that is kept has no replaced
        // ancestor.
        const MempoolSetStats ancestors{mempool.SumAncestorStats(*it)};
        const auto [entry, inserted]{m_entries_by_txid.emplace(
            txid, MiniMinerEntry{it->GetSharedTx(), it->GetTxSize(), ancestors.vsize, it->GetModifiedFee(),
                                 ancestors.modified_fees})};
        if (inserted) m_entries.push_back(entry);
    }
    // A second pass, because the lists hold iterators into the entry map and a descendant may come
    // later in the cluster than its ancestor. Map iterators stay valid while other entries are
    // inserted or erased.
    for (const auto& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_to_be_replaced.contains(txid)) continue;
        CTxMemPool::EntrySet descendants;
        mempool.CollectDescendants(it, descendants);
        std::vector<EntryIter>& copied{m_descendants[txid]};
        for (const auto& descendant : descendants) {
            const auto found{m_entries_by_txid.find(descendant->GetTx().GetHash())};
            if (found != m_entries_by_txid.end()) copied.push_back(found);
        }
    }
}

std::map<Txid, MiniMiner::EntryIter> MiniMiner::CollectPackage(const std::vector<EntryIter>& start)
{
    std::map<Txid, EntryIter> package;
    std::vector<EntryIter> pending;
    for (const EntryIter& entry : start) {
        // Only a first insertion is queued, so an ancestor reached along several paths is visited
        // once.
        if (package.emplace(entry->first, entry).second) pending.push_back(entry);
    }
    while (!pending.empty()) {
        const EntryIter entry{pending.back()};
        pending.pop_back();
        for (const CTxIn& input : entry->second.tx->vin) {
            const auto parent{m_entries_by_txid.find(input.prevout.hash)};
            // The parent is not in the copy, for example because it is confirmed or already mined,
            // so it adds nothing to the package.
            if (parent == m_entries_by_txid.end()) continue;
            if (package.emplace(parent->first, parent).second) pending.push_back(parent);
        }
    }
    return package;
}

void MiniMiner::RemovePackage(const std::map<Txid, EntryIter>& package)
{
    // All totals are adjusted before anything is erased, since one member's list can point to
    // another member. If a parent of 200 paying 200 is mined, a child whose package was 300 paying
    // 1100 keeps 100 paying 900.
    for (const auto& [txid, entry] : package) {
        m_mined.insert(txid);
        for (const EntryIter& descendant : m_descendants[txid]) {
            descendant->second.package_size -= entry->second.own_size;
            descendant->second.package_fee -= entry->second.own_fee;
        }
    }
    // No remaining list points to an erased entry, because a package takes in all unmined
    // ancestors of its members. The entry leaves the vector before the map, as erasing it from the
    // map invalidates the iterator being compared.
    for (const auto& [txid, entry] : package) {
        m_descendants.erase(txid);
        std::erase(m_entries, entry);
        m_entries_by_txid.erase(entry);
    }
}

void MiniMiner::SimulateBlock(const std::optional<CFeeRate>& target)
{
    while (!m_entries_by_txid.empty()) {
        // Sorted again each round, because RemovePackage changes the totals of the descendants
        // that remain.
        std::sort(m_entries.begin(), m_entries.end(), [](const EntryIter& a, const EntryIter& b) {
            return MinesBefore(a->first, a->second, b->first, b->second);
        });
        const EntryIter best{m_entries.front()};
        // A package that pays exactly the target is still mined. Without a target the loop runs
        // until no entry is left.
        if (target && best->second.package_fee < FeeAt(*target, best->second.package_size)) break;
        RemovePackage(CollectPackage({best}));
    }
    m_ready = false;
}

std::map<COutPoint, CAmount> MiniMiner::ComputeBumpFees(const CFeeRate& target)
{
    if (!m_ready) return {};
    SimulateBlock(target);
    for (const Txid& txid : m_mined) {
        const auto requested{m_requested_outpoints.find(txid)};
        if (requested == m_requested_outpoints.end()) continue;
        for (const COutPoint& outpoint : requested->second)
            m_bump_fees.emplace(outpoint, 0);
        // Dropped so that the loop below sees only outpoints that were not mined.
        m_requested_outpoints.erase(requested);
    }
    for (const auto& [txid, outpoints] : m_requested_outpoints) {
        const auto found{m_entries_by_txid.find(txid)};
        if (found == m_entries_by_txid.end()) continue;
        const MiniMinerEntry& entry{found->second};
        // The larger shortfall counts, so a surplus among the ancestors cannot hide what the entry
        // itself lacks. At 10 per vbyte, an entry of 100 paying 500 in a package of 300 paying
        // 1500 lacks 500 alone and 1500 as a package, so the bump is 1500.
        const CAmount bump{std::max(FeeAt(target, entry.own_size) - entry.own_fee,
                                    FeeAt(target, entry.package_size) - entry.package_fee)};
        for (const COutPoint& outpoint : outpoints)
            m_bump_fees.emplace(outpoint, bump);
    }
    return m_bump_fees;
}

std::optional<CAmount> MiniMiner::ComputeCombinedBumpFee(const CFeeRate& target)
{
    if (!m_ready) return std::nullopt;
    SimulateBlock(target);
    std::vector<EntryIter> unmined;
    for (const auto& [txid, outpoints] : m_requested_outpoints) {
        if (m_mined.contains(txid)) continue;
        const auto found{m_entries_by_txid.find(txid)};
        if (found != m_entries_by_txid.end()) unmined.push_back(found);
    }
    int64_t size{0};
    CAmount fee{0};
    // Own values are summed over the merged package, since package values would count a shared
    // ancestor more than once. Two outputs' transactions of 100 paying 100 each, with a common
    // parent of 200 paying 200, need 2000 - 400 = 1600 at 5 per vbyte; their separate bumps would
    // be 1200 each.
    for (const auto& [txid, entry] : CollectPackage(unmined)) {
        size += entry->second.own_size;
        fee += entry->second.own_fee;
    }
    return FeeAt(target, size) - fee;
}

} // namespace node
