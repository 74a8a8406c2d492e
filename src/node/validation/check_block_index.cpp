// The self-test of the block tree: every entry, the tip candidates, the
// unlinked blocks and the best header must agree. It runs on a sample of
// the calls (always on regtest by default) and stops the program at the
// first broken invariant.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <util/base/check.h>
#include <util/random/random.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace {
/** The oldest entry on the path from genesis to the current one that has
 *  each property; cleared when the walk climbs back above it. */
struct Markers
{
    const CBlockIndex* first_invalid{nullptr};
    const CBlockIndex* first_missing{nullptr};
    const CBlockIndex* first_never_processed{nullptr};
    const CBlockIndex* first_not_tree_valid{nullptr};
    const CBlockIndex* first_not_transactions_valid{nullptr};
    const CBlockIndex* first_not_chain_valid{nullptr};
    const CBlockIndex* first_not_scripts_valid{nullptr};

    void Update(const CBlockIndex* pindex)
    {
        if (!first_invalid && (pindex->nStatus & BLOCK_FAILED_VALID)) first_invalid = pindex;
        if (!first_missing && !(pindex->nStatus & BLOCK_HAVE_DATA)) first_missing = pindex;
        if (!first_never_processed && pindex->nTx == 0) first_never_processed = pindex;
        if (pindex->pprev) {
            const uint32_t level{pindex->nStatus & BLOCK_VALID_MASK};
            if (!first_not_tree_valid && level < BLOCK_VALID_TREE) first_not_tree_valid = pindex;
            if (!first_not_transactions_valid && level < BLOCK_VALID_TRANSACTIONS) {
                first_not_transactions_valid = pindex;
            }
            if (!first_not_chain_valid && level < BLOCK_VALID_CHAIN) first_not_chain_valid = pindex;
            if (!first_not_scripts_valid && level < BLOCK_VALID_SCRIPTS) first_not_scripts_valid = pindex;
        }
    }

    /** At the snapshot base the restartable markers begin anew (and are
     *  restored when the walk leaves it). */
    void SwapRestartable(Markers& saved)
    {
        std::swap(first_missing, saved.first_missing);
        std::swap(first_never_processed, saved.first_never_processed);
        std::swap(first_not_transactions_valid, saved.first_not_transactions_valid);
        std::swap(first_not_chain_valid, saved.first_not_chain_valid);
        std::swap(first_not_scripts_valid, saved.first_not_scripts_valid);
    }

    void ClearAt(const CBlockIndex* pindex)
    {
        for (const CBlockIndex** m :
             {&first_invalid, &first_missing, &first_never_processed, &first_not_tree_valid,
              &first_not_transactions_valid, &first_not_chain_valid, &first_not_scripts_valid}) {
            if (*m == pindex) *m = nullptr;
        }
    }
};

bool IsAncestor(const CBlockIndex* ancestor, const CBlockIndex* of)
{
    return of && of->GetAncestor(ancestor->nHeight) == ancestor;
}

/** True when every element of `chain` sits at its own height with the
 *  element below as its parent (none below the root). The loads depend
 *  only on the chain's vector, not on each other, so they overlap where
 *  a walk down the parent links waits for each entry in turn. */
bool LinksHold(const CChain& chain)
{
    const CBlockIndex* below{nullptr};
    for (int height = 0; height <= chain.Height(); ++height) {
        const CBlockIndex* entry{chain[height]};
        if (!entry || entry->nHeight != height || entry->pprev != below) return false;
        below = entry;
    }
    return true;
}

/** Makes `chain` exactly what AssignTip of `tip` on an empty chain gives.
 *  The chain kept from the last check only has its changed top rewritten;
 *  it is kept when all its links hold (then the walk down from the tip
 *  would have written each element as it stands), else built anew, so an
 *  index whose heights or parents were changed gets the same chain as
 *  before. */
const CChain& AssignTipChecked(std::optional<CChain>& chain, CBlockIndex& tip)
{
    if (chain) {
        chain->AssignTip(tip);
        if (LinksHold(*chain)) return *chain;
    }
    chain.emplace();
    chain->AssignTip(tip);
    return *chain;
}

/** Whether an entry with a parent, in a walk without a snapshot base,
 *  meets every condition of the per-entry checks 2 to 11 below, worked out
 *  without stopping: most entries pass, and one combined test costs less
 *  than a branch and a report place per condition. When this says no, the
 *  checks themselves run in their order and stop at the first broken one,
 *  so what is checked and where it stops stay the same. */
bool PassesEntryChecks(const CBlockIndex& entry, int height, const Markers& markers, bool have_pruned,
                       const arith_uint256& best_work)
{
    const CBlockIndex& prev{*entry.pprev};
    const uint32_t status{entry.nStatus};
    const uint32_t level{status & BLOCK_VALID_MASK};
    const bool has_data{(status & BLOCK_HAVE_DATA) != 0};
    const bool has_txs{entry.nTx > 0};
    const bool chain_txs{entry.HaveNumChainTxs()};
    const bool failed{(status & BLOCK_FAILED_VALID) != 0};
    // 2. Sequence ids (read only when needed: another cache line).
    bool ok{chain_txs || entry.nSequenceId <= SEQ_ID_INIT_FROM_DISK};
    // 3. Data and transaction counts.
    if (!have_pruned) {
        ok &= (has_data == has_txs) & (markers.first_missing == markers.first_never_processed);
    } else {
        ok &= !has_data | has_txs;
    }
    ok &= !(status & BLOCK_HAVE_UNDO) | has_data;
    // 5. Validity and transactions.
    ok &= (level >= BLOCK_VALID_TRANSACTIONS) == has_txs;
    // 6. Chain transaction counts (the entry is not a snapshot base).
    ok &= ((markers.first_never_processed == nullptr) == chain_txs) &
          ((markers.first_not_transactions_valid == nullptr) == chain_txs);
    // 7. Height, chain work, skip pointer.
    ok &= entry.nHeight == height;
    ok &= entry.nHeight < 2 || (entry.pskip && entry.pskip->nHeight < entry.nHeight);
    // 8. Validity propagation.
    ok &= level >= BLOCK_VALID_TREE;
    ok &= (level < BLOCK_VALID_CHAIN) | !markers.first_not_chain_valid;
    ok &= (level < BLOCK_VALID_SCRIPTS) | !markers.first_not_scripts_valid;
    // 9. Failure propagation.
    ok &= failed == (markers.first_invalid != nullptr);
    // 10. Chain transaction count sums.
    if (prev.HaveNumChainTxs() && has_txs) {
        ok &= entry.m_chain_tx_count == entry.nTx + prev.m_chain_tx_count;
    } else {
        ok &= !chain_txs;
    }
    if (!ok) return false;
    // 7 and 11: the 256-bit comparisons last.
    return entry.nChainWork >= prev.nChainWork && (failed || entry.nChainWork <= best_work);
}

/** Entries looked up by address, filled once per walk: a few are compared
 *  in turn, more go into an open-addressing table. Either way a lookup for
 *  each entry the walk visits costs a probe or two, where a search of an
 *  ordered container chases a pointer per level. */
class EntrySet
{
public:
    explicit EntrySet(size_t count) : m_few{count <= FEW}
    {
        if (m_few) {
            m_slots.reserve(count);
            return;
        }
        int bits{4};
        while ((size_t{1} << bits) < 2 * count)
            ++bits;
        m_slots.assign(size_t{1} << bits, nullptr);
        m_mask = m_slots.size() - 1;
        m_shift = 64 - bits;
    }

    void Insert(const CBlockIndex* entry)
    {
        if (!entry) {
            m_has_null = true;
        } else if (m_few) {
            if (std::find(m_slots.begin(), m_slots.end(), entry) == m_slots.end()) m_slots.push_back(entry);
        } else {
            size_t i{Slot(entry)};
            while (m_slots[i] && m_slots[i] != entry)
                i = (i + 1) & m_mask;
            m_slots[i] = entry;
        }
    }

    bool Contains(const CBlockIndex* entry) const
    {
        if (!entry) return m_has_null;
        if (m_few) return std::find(m_slots.begin(), m_slots.end(), entry) != m_slots.end();
        for (size_t i{Slot(entry)};; i = (i + 1) & m_mask) {
            if (m_slots[i] == entry) return true;
            if (!m_slots[i]) return false;
        }
    }

private:
    static constexpr size_t FEW{8};

    /** The high bits of the address times the golden ratio: neighbouring
     *  allocations spread over the table. */
    size_t Slot(const CBlockIndex* entry) const
    {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(entry) * uint64_t{0x9E3779B97F4A7C15}) >> m_shift);
    }

    const bool m_few;
    //! The entries themselves when few, else the table (null = empty).
    std::vector<const CBlockIndex*> m_slots;
    size_t m_mask{0};
    int m_shift{0};
    bool m_has_null{false};
};

/** What the walk asks about one chainstate with a tip: whether an entry is
 *  among its tip candidates, and its snapshot base and target block, each
 *  looked up on first use. */
class CandidateView
{
public:
    explicit CandidateView(const Chainstate& cs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
        : m_cs{cs}, m_tip{cs.m_chain.Tip()}, m_members{cs.setBlockIndexCandidates.size()}
    {
        // A search of the ordered set finds exactly the elements it holds
        // when they lie in the set's order (its order is total: the address
        // breaks every tie), so a lookup by address gives the same answer.
        // Entries whose work or sequence id changed since they were added
        // can break that order; then the set itself is searched.
        const auto& set{cs.setBlockIndexCandidates};
        const CBlockIndex* prev{nullptr};
        for (const CBlockIndex* entry : set) {
            if (prev && !set.key_comp()(prev, entry)) m_ordered = false;
            m_members.Insert(entry);
            prev = entry;
        }
    }

    const Chainstate& Get() const { return m_cs; }
    const CBlockIndex* Tip() const { return m_tip; }

    bool IsCandidate(const CBlockIndex* entry) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        if (m_ordered) return m_members.Contains(entry);
        const auto& set{m_cs.setBlockIndexCandidates};
        // An entry that orders below the set's first element is not in it.
        return !set.empty() && !CompareBlockIndexByWork(entry, *set.begin()) &&
               set.contains(const_cast<CBlockIndex*>(entry));
    }

    const CBlockIndex* SnapshotBase() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        if (!m_snapshot_base) m_snapshot_base = m_cs.SnapshotBase();
        return *m_snapshot_base;
    }
    const CBlockIndex* TargetBlock() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        if (!m_target) m_target = m_cs.TargetBlock();
        return *m_target;
    }

private:
    const Chainstate& m_cs;
    const CBlockIndex* m_tip;
    EntrySet m_members;
    bool m_ordered{true};
    std::optional<const CBlockIndex*> m_snapshot_base;
    std::optional<const CBlockIndex*> m_target;
};
} // namespace

bool ChainstateManager::ShouldCheckBlockIndex() const
{
    const int32_t n{m_options.check_block_index.value_or(GetParams().ConsistencyChecksByDefault() ? 1 : 0)};
    if (n <= 0) return false;
    FastRandomContext rng;
    return rng.UniformBelow(static_cast<uint64_t>(n)) == 0;
}

void ChainstateManager::CheckBlockIndex() const
{
    if (!ShouldCheckBlockIndex()) return;
    MainLock lock{cs_main};
    const Chainstate& current{GetCurrentChainstate()};
    if (current.m_chain.Height() < 0) {
        Assert(m_blockman.m_block_index.size() <= 1);
        return;
    }
    Assert(m_best_header);
    Assert(!(m_best_header->nStatus & BLOCK_FAILED_VALID));
    const CChain& best_header_chain{AssignTipChecked(m_checked_header_chain, *m_best_header)};

    std::multimap<const CBlockIndex*, const CBlockIndex*> forward;
    // The best header chain's entries are all index entries (the best
    // header and its ancestors), so an index no larger than that chain holds
    // nothing else: without forks, the pass over every entry (scattered in
    // memory, the most costly part of the check on a long chain) finds
    // nothing to add and is skipped.
    if (m_blockman.m_block_index.size() > static_cast<size_t>(best_header_chain.Height()) + 1) {
        for (const auto& [hash, entry] : m_blockman.m_block_index) {
            if (best_header_chain.Contains(&entry)) continue;
            Assert(entry.pprev);
            forward.emplace(entry.pprev, &entry);
        }
    }
    Assert(forward.size() + static_cast<size_t>(best_header_chain.Height()) + 1 ==
           m_blockman.m_block_index.size());

    const CBlockIndex* snapshot_base{current.SnapshotBase()};
    const bool have_pruned{m_blockman.m_have_pruned};
    const arith_uint256 best_work{m_best_header->nChainWork};
    std::vector<CandidateView> views;
    for (const auto& cs : m_chainstates) {
        if (cs->m_chain.Tip()) views.emplace_back(*cs);
    }
    // Only an entry whose parent is a key of the unlinked blocks can have
    // records there; the others skip the search.
    EntrySet unlinked_keys{m_blockman.m_unlinked_blocks.size()};
    for (const auto& [parent, child] : m_blockman.m_unlinked_blocks)
        unlinked_keys.Insert(parent);
    const bool any_unlinked{!m_blockman.m_unlinked_blocks.empty()};
    const CBlockIndex* pindex{best_header_chain[0]};
    Assert(pindex);
    int height{0};
    size_t nodes{0};
    Markers markers;
    Markers saved;

    while (pindex != nullptr) {
        ++nodes;
        markers.Update(pindex);
        if (!pindex->pprev || snapshot_base ||
            !PassesEntryChecks(*pindex, height, markers, have_pruned, best_work)) {
            // 1. Tree and genesis.
            if (pindex->pprev == nullptr) {
                Assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
                for (const auto& cs : m_chainstates) {
                    if (cs->m_chain.Genesis()) Assert(pindex == cs->m_chain.Genesis());
                }
            }
            // 2. Sequence ids.
            if (!pindex->HaveNumChainTxs()) Assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
            // 3. Data and transaction counts.
            if (!m_blockman.m_have_pruned) {
                Assert(((pindex->nStatus & BLOCK_HAVE_DATA) != 0) == (pindex->nTx > 0));
                Assert(markers.first_missing == markers.first_never_processed);
            } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
                Assert(pindex->nTx > 0);
            }
            if (pindex->nStatus & BLOCK_HAVE_UNDO) Assert(pindex->nStatus & BLOCK_HAVE_DATA);
            // 4. Snapshot ancestry.
            const uint32_t level{pindex->nStatus & BLOCK_VALID_MASK};
            if (snapshot_base && IsAncestor(pindex, snapshot_base)) Assert(level >= BLOCK_VALID_TREE);
            // 5. Validity and transactions.
            Assert((level >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
            // 6. Chain transaction counts.
            if (pindex != snapshot_base) {
                Assert((markers.first_never_processed == nullptr) == pindex->HaveNumChainTxs());
                Assert((markers.first_not_transactions_valid == nullptr) == pindex->HaveNumChainTxs());
            } else {
                Assert(pindex->HaveNumChainTxs());
            }
            // 7. Height, chain work, skip pointer.
            Assert(pindex->nHeight == height);
            if (pindex->pprev) Assert(pindex->nChainWork >= pindex->pprev->nChainWork);
            if (pindex->nHeight >= 2) Assert(pindex->pskip && pindex->pskip->nHeight < pindex->nHeight);
            // 8. Validity propagation.
            if (pindex->pprev) Assert(level >= BLOCK_VALID_TREE);
            if (level >= BLOCK_VALID_CHAIN) Assert(!markers.first_not_chain_valid);
            if (level >= BLOCK_VALID_SCRIPTS) Assert(!markers.first_not_scripts_valid);
            // 9. Failure propagation.
            Assert(((pindex->nStatus & BLOCK_FAILED_VALID) != 0) == (markers.first_invalid != nullptr));
            // 10. Chain transaction count sums.
            if (!pindex->pprev) {
                Assert(pindex->m_chain_tx_count == pindex->nTx);
            } else if (pindex->pprev->HaveNumChainTxs() && pindex->nTx > 0) {
                Assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
            } else {
                Assert(pindex->HaveNumChainTxs() == (pindex == snapshot_base));
            }
            // 11. Best header.
            if (!(pindex->nStatus & BLOCK_FAILED_VALID)) Assert(pindex->nChainWork <= m_best_header->nChainWork);
        }
        // 12. Tip candidates. The exclusion that needs no work comparison
        // is tested first: it covers the run of headers above the tip.
        for (CandidateView& view : views) {
            const bool is_candidate{view.IsCandidate(pindex)};
            if ((markers.first_never_processed && pindex != snapshot_base) ||
                CompareBlockIndexByWork(pindex, view.Tip())) {
                Assert(!is_candidate);
            } else if (!markers.first_invalid &&
                       (!markers.first_missing || pindex == view.Tip() || pindex == view.SnapshotBase()) &&
                       (!view.TargetBlock() || IsAncestor(pindex, view.TargetBlock()))) {
                Assert(is_candidate);
            }
        }
        // 13. Unlinked blocks.
        bool found_in_unlinked{false};
        if (any_unlinked && unlinked_keys.Contains(pindex->pprev)) {
            const auto range{m_blockman.m_unlinked_blocks.equal_range(pindex->pprev)};
            for (auto it{range.first}; it != range.second; ++it) {
                Assert(it->first == pindex->pprev);
                if (it->second == pindex) {
                    Assert(!found_in_unlinked);
                    found_in_unlinked = true;
                }
            }
        }
        const bool has_data{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
        if (pindex->pprev && has_data && markers.first_never_processed && !markers.first_invalid) {
            Assert(found_in_unlinked);
        }
        if (!has_data) Assert(!found_in_unlinked);
        if (!markers.first_missing) Assert(!found_in_unlinked);
        if (pindex->pprev && has_data && !markers.first_never_processed && markers.first_missing) {
            Assert(m_blockman.m_have_pruned);
            for (CandidateView& view : views) {
                if (CompareBlockIndexByWork(pindex, view.Tip())) continue;
                if (view.Get().setBlockIndexCandidates.contains(const_cast<CBlockIndex*>(pindex))) continue;
                if (markers.first_invalid) continue;
                if (view.TargetBlock() && !IsAncestor(pindex, view.TargetBlock())) continue;
                Assert(found_in_unlinked);
            }
        }

        // Move on: forks first, then the best header chain.
        if (pindex == snapshot_base) markers.SwapRestartable(saved);
        if (!forward.empty()) {
            const auto children{forward.equal_range(pindex)};
            if (children.first != children.second) {
                pindex = children.first->second;
                ++height;
                continue;
            }
        }
        if (best_header_chain.Contains(pindex)) {
            pindex = best_header_chain.Next(pindex);
            ++height;
            continue;
        }
        while (pindex) {
            if (pindex == snapshot_base) markers.SwapRestartable(saved);
            markers.ClearAt(pindex);
            const CBlockIndex* parent{pindex->pprev};
            const auto siblings{forward.equal_range(parent)};
            auto it{siblings.first};
            while (it != siblings.second && it->second != pindex)
                ++it;
            Assert(it != siblings.second);
            ++it;
            if (it != siblings.second) {
                pindex = it->second;
                break;
            }
            if (best_header_chain.Contains(parent)) {
                // All forks of the parent are done: continue on the best
                // header chain at this height.
                const CBlockIndex* next{best_header_chain[height]};
                Assert((next != nullptr) == (parent != m_best_header));
                pindex = next;
                break;
            }
            pindex = parent;
            --height;
        }
    }
    Assert(nodes == forward.size() + static_cast<size_t>(best_header_chain.Height()) + 1);
}
