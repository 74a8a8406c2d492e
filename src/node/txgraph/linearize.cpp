/*
 * Searches for a good linearization of a cluster by keeping a forest of active dependencies whose
 * trees are the chunks. Linearize starts from single transactions, merges them along an old order
 * or into a topological state, and then spends the rest of the cost budget: first it cuts and
 * rejoins trees to raise feerates, then it splits chunks into parts of equal feerate. Activate and
 * Deactivate do all the reshaping of trees, while the steps above them choose the dependency,
 * breaking ties at random. ExtractLinearization finally reads the order off the forest.
 */
#include <node/txgraph/linearize.h>

#include <util/base/check.h>
#include <util/random/xoroshiro.h>

#include <algorithm>
#include <array>
#include <utility>

namespace {

/// Index of a chunk or of the top set of an active dependency.
using SetIdx = uint8_t;
// Set indices stay below 64, so 255 cannot clash with one.
constexpr SetIdx NO_SET{255};
constexpr unsigned MAX_TX{SetType::Size()};

/// First-in first-out queue of at most 64 elements in a fixed ring.
template<typename T> class RingQueue
{
    std::array<T, MAX_TX> m_data{};
    unsigned m_head{0};
    unsigned m_size{0};

public:
    bool Empty() const noexcept { return m_size == 0; }
    unsigned Size() const noexcept { return m_size; }
    void Clear() noexcept { m_head = m_size = 0; }
    T& operator[](unsigned i) noexcept { return m_data[(m_head + i) % MAX_TX]; }
    void PushBack(const T& value) noexcept
    {
        Assert(m_size < MAX_TX);
        // With m_head at 62 and three elements in places 62, 63 and 0, the next one goes to (62 +
        // 3) % 64 = 1.
        m_data[(m_head + m_size) % MAX_TX] = value;
        ++m_size;
    }
    T PopFront() noexcept
    {
        Assert(m_size > 0);
        const T ret{m_data[m_head]};
        m_head = (m_head + 1) % MAX_TX;
        --m_size;
        return ret;
    }
};

/// A chunk waiting for minimisation, with its pivot and direction flags.
struct MinimizeEntry
{
    /// Bit 0: the pivot is wanted in the bottom part. Bit 1: the other
    /// direction was already tried.
    uint32_t flags{0};
    ClusterPosition pivot{0};
    SetIdx chunk{NO_SET};
};

// State of one transaction, indexed by position. `active_children` is the part of `children` whose
// dependencies belong to the chunk's tree; entries of `top_set` for other children are meaningless
// and must not be read.
struct TxData
{
    SetType parents;
    SetType children;
    SetType active_children;
    /// For each active child, the set index of that dependency's top set.
    std::array<SetIdx, MAX_TX> top_set;
    SetIdx chunk{NO_SET};
};

// Partitions the transactions into chunks, each held together by a tree of active dependencies.
// Chunks and top sets share m_sets: n transactions start as n chunks, an activation turns the
// upper chunk's index into the top set of the new dependency, and a deactivation turns it back.
// Chunks plus active dependencies therefore add up to n, and no index is ever allocated. A top set
// holds what would stay with the parent if its dependency were cut.
class SpanningForest
{
    XoroshiroRng m_rng;
    const DepGraph& m_depgraph;
    SetType m_transactions;
    // The indices in m_sets that are chunks at present; the others serve as top sets.
    SetType m_chunks;
    // Mirrors the content of m_queue, so that an index waits there only once and 64 places
    // suffice.
    SetType m_queued;
    std::vector<TxData> m_tx;
    std::vector<SetInfo> m_sets;
    /// Per chunk: parents (first) and children (second) outside it.
    std::vector<std::pair<SetType, SetType>> m_reachable;
    RingQueue<SetIdx> m_queue;
    RingQueue<MinimizeEntry> m_min_queue;
    // Work done so far in fixed weights per operation. Measuring it this way and not by a clock
    // makes the stopping point depend only on the input and the seed.
    uint64_t m_cost{0};

    ClusterPosition RandomMember(const SetType& set) noexcept
    {
        // The set must not be empty, as the rank is drawn from 0 to Count() - 1.
        return set.Nth(static_cast<unsigned>(m_rng.randrange(set.Count())));
    }

    void Enqueue(SetIdx s) noexcept
    {
        if (m_queued[s]) return;
        m_queue.PushBack(s);
        m_queued.Set(s);
    }

    // Appends to a queue at the back and swaps the new element into a
    // uniformly random place, which leaves the queue in random order.
    template<typename T> void PushRandomPlace(RingQueue<T>& queue, const T& value) noexcept
    {
        queue.PushBack(value);
        const unsigned last{queue.Size() - 1};
        const unsigned j{static_cast<unsigned>(m_rng.randrange(queue.Size()))};
        if (j != last) std::swap(queue[j], queue[last]);
    }

    void RecomputeReachable(SetIdx s, const SetType& parents, const SetType& children) noexcept
    {
        m_reachable[s] = {parents - m_sets[s].transactions, children - m_sets[s].transactions};
    }

    // Activates the dependency p -> c between two chunks; returns the merged
    // chunk (the child's).
    SetIdx Activate(ClusterPosition p, ClusterPosition c) noexcept
    {
        const SetIdx top{m_tx[p].chunk};
        const SetIdx bottom{m_tx[c].chunk};
        // The other chunk now hangs on p or c, so a top set that contains this endpoint grows by
        // that whole chunk, and the rest stay as they are. Both loops have to run before
        // m_sets[bottom] absorbs the upper chunk, while each set still holds just its own side.
        for (const unsigned t : m_sets[top].transactions) {
            m_tx[t].chunk = bottom;
            for (const unsigned d : m_tx[t].active_children) {
                SetInfo& ts{m_sets[m_tx[t].top_set[d]]};
                if (ts.transactions[p]) ts += m_sets[bottom];
            }
        }
        for (const unsigned t : m_sets[bottom].transactions) {
            for (const unsigned d : m_tx[t].active_children) {
                SetInfo& ts{m_sets[m_tx[t].top_set[d]]};
                if (ts.transactions[c]) ts += m_sets[top];
            }
        }
        m_sets[bottom] += m_sets[top];
        m_cost += 10 * (m_sets[bottom].transactions.Count() - 1) + 1;
        auto& reach{m_reachable[bottom]};
        reach.first |= m_reachable[top].first;
        reach.second |= m_reachable[top].second;
        reach.first -= m_sets[bottom].transactions;
        reach.second -= m_sets[bottom].transactions;
        // m_sets[top] still holds the old upper chunk, which is exactly the top set of p -> c. For
        // single transactions A with index 0 and B with index 1, set 1 becomes the chunk {A, B}
        // and set 0 remains {A}.
        m_tx[p].top_set[c] = top;
        m_tx[p].active_children.Set(c);
        m_chunks.Reset(top);
        return bottom;
    }

    // Deactivates the active dependency p -> c; returns (top part, rest).
    std::pair<SetIdx, SetIdx> Deactivate(ClusterPosition p, ClusterPosition c) noexcept
    {
        const SetIdx top{m_tx[p].top_set[c]};
        const SetIdx bottom{m_tx[p].chunk};
        // Has to be cleared before the loops: the top set of p -> c contains p itself, so the
        // first loop would subtract the rest from it.
        m_tx[p].active_children.Reset(c);
        m_chunks.Set(top);
        // Counted before the split, since the cost is charged for the whole chunk.
        const unsigned n{m_sets[bottom].transactions.Count()};
        // From here on this set holds only the rest, which is the amount that top sets containing
        // p have to lose.
        m_sets[bottom] -= m_sets[top];
        SetType top_parents, top_children;
        for (const unsigned t : m_sets[top].transactions) {
            m_tx[t].chunk = top;
            top_parents |= m_tx[t].parents;
            top_children |= m_tx[t].children;
            for (const unsigned d : m_tx[t].active_children) {
                SetInfo& ts{m_sets[m_tx[t].top_set[d]]};
                if (ts.transactions[p]) ts -= m_sets[bottom];
            }
        }
        SetType bottom_parents, bottom_children;
        for (const unsigned t : m_sets[bottom].transactions) {
            bottom_parents |= m_tx[t].parents;
            bottom_children |= m_tx[t].children;
            for (const unsigned d : m_tx[t].active_children) {
                SetInfo& ts{m_sets[m_tx[t].top_set[d]]};
                if (ts.transactions[c]) ts -= m_sets[top];
            }
        }
        // Activate dropped the links between the two parts from the reachable sets, and that
        // cannot be reversed, so both are rebuilt from the links of their members.
        RecomputeReachable(top, top_parents, top_children);
        RecomputeReachable(bottom, bottom_parents, bottom_children);
        m_cost += 11 * (n - 1) + 8;
        return {top, bottom};
    }

    // Activates a uniformly chosen dependency from a member of `top` to a
    // member of `bottom`; NO_SET when there is none.
    SetIdx MergeChunks(SetIdx top, SetIdx bottom) noexcept
    {
        const SetType top_txs{m_sets[top].transactions};
        const SetType bottom_txs{m_sets[bottom].transactions};
        uint64_t count{0};
        for (const unsigned p : top_txs)
            count += (m_tx[p].children & bottom_txs).Count();
        m_cost += 2 * top_txs.Count();
        if (count == 0) return NO_SET;
        // The links are numbered in one row over all parents. With 2 links at the first parent and
        // 3 at the second, a pick of 3 leaves 1 after the first and takes the second parent's link
        // of rank 1.
        uint64_t pick{m_rng.randrange(count)};
        unsigned visited{0};
        for (const unsigned p : top_txs) {
            ++visited;
            const SetType links{m_tx[p].children & bottom_txs};
            const unsigned k{links.Count()};
            if (pick < k) {
                m_cost += 3 * visited + 5;
                return Activate(p, links.Nth(static_cast<unsigned>(pick)));
            }
            pick -= k;
        }
        return NO_SET;
    }

    // Merges `chunk` with its best child chunk (downward: higher or equal
    // feerate) or parent chunk (upward: lower or equal feerate), if any.
    SetIdx MergeStep(SetIdx chunk, bool downward) noexcept
    {
        // Starting from the chunk's own feerate lets equal neighbours through. Downward, with an
        // own rate of 2 and child chunks at 1, 2 and 5, the first is skipped, the second taken and
        // the third replaces it. Upward the lowest parent rate wins.
        FeeFrac best_feerate{m_sets[chunk].feerate};
        SetIdx best{NO_SET};
        uint64_t best_tiebreak{0};
        SetType remaining{downward ? m_reachable[chunk].second : m_reachable[chunk].first};
        unsigned steps{0};
        while (remaining.Any()) {
            ++steps;
            const SetIdx r{m_tx[remaining.First()].chunk};
            // Dropping all members of the chunk makes it count once, however many links lead to
            // it.
            remaining -= m_sets[r].transactions;
            const auto cmp{ByRatio{m_sets[r].feerate} <=> ByRatio{best_feerate}};
            if (downward ? cmp < 0 : cmp > 0) continue;
            const uint64_t tiebreak{m_rng.rand64()};
            if (cmp != 0 || tiebreak >= best_tiebreak) {
                best_feerate = m_sets[r].feerate;
                best = r;
                best_tiebreak = tiebreak;
            }
        }
        m_cost += 8 * steps;
        if (best == NO_SET) return NO_SET;
        return downward ? MergeChunks(chunk, best) : MergeChunks(best, chunk);
    }

    // Repeats the step until no neighbour qualifies; it ends because each merge leaves one chunk
    // fewer. A downward merge changes the index, as Activate keeps the child's, so callers have to
    // go on with the returned one.
    SetIdx MergeSequence(SetIdx chunk, bool downward) noexcept
    {
        while (true) {
            const SetIdx merged{MergeStep(chunk, downward)};
            if (merged == NO_SET) return chunk;
            chunk = merged;
        }
    }

public:
    // Makes every transaction a chunk of its own with no active dependency. The graph is held by
    // reference and has to outlive the forest.
    SpanningForest(const DepGraph& depgraph, uint64_t rng_seed) : m_rng{rng_seed}, m_depgraph{depgraph}
    {
        m_transactions = depgraph.Positions();
        const unsigned n{depgraph.TxCount()};
        m_tx.resize(depgraph.PositionRange());
        m_sets.resize(n);
        m_reachable.resize(n);
        unsigned deps{0};
        SetIdx k{0};
        // Set indices are dense while m_tx follows positions: with positions 0 and 3 in use,
        // transaction 3 gets set 1.
        for (const unsigned t : m_transactions) {
            m_tx[t].parents = depgraph.ReducedParents(t);
            for (const unsigned p : m_tx[t].parents)
                m_tx[p].children.Set(t);
            m_tx[t].chunk = k;
            m_sets[k] = SetInfo{static_cast<ClusterPosition>(t), depgraph.FeeRate(t)};
            deps += m_tx[t].parents.Count();
            ++k;
        }
        // Needs a loop of its own, because the children sets are complete only after every
        // transaction has registered with its parents.
        for (unsigned s = 0; s < n; ++s) {
            const unsigned t{m_sets[s].transactions.First()};
            m_reachable[s] = {m_tx[t].parents, m_tx[t].children};
        }
        m_chunks = SetType::Fill(n);
        m_cost += 87 * uint64_t{n} + 4 * uint64_t{deps};
    }

    uint64_t Cost() const noexcept { return m_cost; }

    // Replays an old order, merging each transaction's chunk with parent chunks of lower or equal
    // feerate. If the order is not topological, a parent visited late can merge upwards and fall
    // below a child handled earlier, which MakeTopological has to repair afterwards.
    void LoadLinearization(std::span<const ClusterPosition> old) noexcept
    {
        for (const ClusterPosition t : old)
            MergeSequence(m_tx[t].chunk, /*downward=*/false);
    }

    // Merges until no chunk depends on one of lower or equal feerate. Untouched chunks are all
    // tried in the same single direction, which is enough to see a bad link between two of them
    // from one end. A merged chunk is tried both ways, since its neighbours may already have left
    // the queue.
    void MakeTopological() noexcept
    {
        const bool init_downward{m_rng.randbool()};
        SetType merged;
        m_queued = m_chunks;
        for (const unsigned s : m_chunks)
            PushRandomPlace(m_queue, static_cast<SetIdx>(s));
        const uint64_t chunk_count{m_chunks.Count()};
        uint64_t steps{0};
        while (!m_queue.Empty()) {
            ++steps;
            const SetIdx s{m_queue.PopFront()};
            m_queued.Reset(s);
            // The chunk may have been absorbed by another one while its index waited.
            if (!m_chunks[s]) continue;
            const bool both{merged[s]};
            const bool flip{m_rng.randbool()};
            for (const bool downward : {!flip, flip}) {
                if (!both && downward != init_downward) continue;
                const SetIdx r{MergeStep(s, downward)};
                if (r == NO_SET) continue;
                Enqueue(r);
                merged.Set(r);
                // s may no longer be a chunk after the merge; the result is queued and gets its
                // own turn.
                break;
            }
        }
        m_cost += 20 * chunk_count + 28 * steps;
    }

    // Expects m_queue to be empty, as MakeTopological leaves it, because the queue is filled here
    // without consulting m_queued.
    void StartOptimizing() noexcept
    {
        m_queued = m_chunks;
        for (const unsigned s : m_chunks)
            PushRandomPlace(m_queue, static_cast<SetIdx>(s));
        m_cost += 13 * uint64_t{m_queue.Size()};
    }

    // Takes one chunk and tries to improve it by cutting one dependency. Returns false when the
    // queue has run dry, which means that no chunk has a cut left that would raise a feerate.
    bool OptimizeStep() noexcept
    {
        SetIdx chunk{NO_SET};
        uint64_t popped{0};
        while (!m_queue.Empty()) {
            const SetIdx s{m_queue.PopFront()};
            ++popped;
            m_queued.Reset(s);
            if (m_chunks[s]) {
                chunk = s;
                break;
            }
        }
        m_cost += popped + 4;
        if (chunk == NO_SET) return false;

        const SetInfo& info{m_sets[chunk]};
        uint64_t best_tiebreak{0};
        ClusterPosition best_p{0}, best_c{0};
        bool found{false};
        for (const unsigned p : info.transactions) {
            for (const unsigned c : m_tx[p].active_children) {
                // A top set above the chunk's feerate is better placed ahead of the rest. With A
                // at 5/1 as the active parent of B at 1/1, the chunk is 6/2 and the top set 5/1
                // beats it, so this dependency qualifies.
                if (!HigherFeerate(m_sets[m_tx[p].top_set[c]].feerate, info.feerate)) continue;
                const uint64_t tiebreak{m_rng.rand64()};
                if (tiebreak >= best_tiebreak) {
                    best_tiebreak = tiebreak;
                    best_p = p;
                    best_c = c;
                    found = true;
                }
            }
        }
        m_cost += 8 * uint64_t{info.transactions.Count()} + 9;
        if (!found) return !m_queue.Empty();

        const auto [top, bottom]{Deactivate(best_p, best_c)};
        // The top part may still depend on the rest through a dependency that was not active. Then
        // the two rejoin over such a link, now with the rest on the parent side, which gives the
        // same chunk a different tree. The overlap proves that a link exists, so MergeChunks finds
        // one.
        if (m_reachable[top].first.Overlaps(m_sets[bottom].transactions)) {
            Enqueue(MergeChunks(bottom, top));
        } else {
            // The upward merges of the top part may take the rest along
            // through a third chunk, so follow the rest by a member.
            const unsigned bottom_member{m_sets[bottom].transactions.First()};
            Enqueue(MergeSequence(top, /*downward=*/false));
            Enqueue(MergeSequence(m_tx[bottom_member].chunk, /*downward=*/true));
        }
        return true;
    }

    // Gives each chunk one entry with a random pivot and direction. It belongs after OptimizeStep
    // has returned false, since the steps that follow only separate parts and do not merge with
    // other chunks.
    void StartMinimizing() noexcept
    {
        m_min_queue.Clear();
        for (const unsigned s : m_chunks) {
            const ClusterPosition pivot{RandomMember(m_sets[s].transactions)};
            const uint32_t direction{m_rng.randbool() ? 1u : 0u};
            PushRandomPlace(m_min_queue, MinimizeEntry{direction, pivot, static_cast<SetIdx>(s)});
        }
        m_cost += 18 * uint64_t{m_min_queue.Size()};
    }

    // Tries to split one chunk without lowering the feerate of its upper part. Only the two halves
    // just cut are ever rejoined, so the chunk indices in the other entries stay valid and the
    // queue holds at most one entry per chunk. Returns false only when the queue is empty.
    bool MinimizeStep() noexcept
    {
        if (m_min_queue.Empty()) return false;
        const MinimizeEntry entry{m_min_queue.PopFront()};
        const bool down{(entry.flags & 1) != 0};
        const bool second{(entry.flags & 2) != 0};
        const SetInfo& info{m_sets[entry.chunk]};
        bool have_equal{false};
        bool found{false};
        uint64_t best_tiebreak{0};
        ClusterPosition best_p{0}, best_c{0};
        for (const unsigned p : info.transactions) {
            for (const unsigned c : m_tx[p].active_children) {
                const SetInfo& ts{m_sets[m_tx[p].top_set[c]]};
                if (ByRatio{ts.feerate} < ByRatio{info.feerate}) continue;
                have_equal = true;
                // With `down` set, the pivot has to end up in the rest, so a top set containing it
                // is passed over; without it, a top set lacking the pivot is.
                if (ts.transactions[entry.pivot] == down) continue;
                // The low bit keeps the number above 0, so the strict comparison accepts the first
                // candidate.
                const uint64_t tiebreak{m_rng.rand64() | 1};
                if (tiebreak > best_tiebreak) {
                    best_tiebreak = tiebreak;
                    best_p = p;
                    best_c = c;
                    found = true;
                }
            }
        }
        m_cost += 11 * (uint64_t{info.transactions.Count()} + 1);
        if (!have_equal) return true;
        if (!found) {
            // The XOR flips the direction and marks the second attempt in one go: 0 becomes 3 and
            // 1 becomes 2. When that attempt fails too, the entry is dropped and the chunk stays
            // whole.
            if (!second) m_min_queue.PushBack({entry.flags ^ 3, entry.pivot, entry.chunk});
            return true;
        }
        const auto [top, bottom]{Deactivate(best_p, best_c)};
        if (m_reachable[top].first.Overlaps(m_sets[bottom].transactions)) {
            const SetIdx merged{MergeChunks(bottom, top)};
            // The members are the same under a new tree, so the pivot and direction carry over;
            // only the index differs.
            m_min_queue.PushBack({entry.flags, entry.pivot, merged});
            m_cost += 7;
            return true;
        }
        // The part with the pivot keeps the state of its entry, while the other part starts afresh
        // with a pivot of its own.
        if (down) {
            const ClusterPosition pivot{RandomMember(m_sets[top].transactions)};
            const uint32_t direction{m_rng.randbool() ? 1u : 0u};
            m_min_queue.PushBack({direction, pivot, top});
            m_min_queue.PushBack({entry.flags, entry.pivot, bottom});
        } else {
            const ClusterPosition pivot{RandomMember(m_sets[bottom].transactions)};
            m_min_queue.PushBack({entry.flags, entry.pivot, top});
            const uint32_t direction{m_rng.randbool() ? 1u : 0u};
            m_min_queue.PushBack({direction, pivot, bottom});
        }
        if (m_rng.randbool()) {
            const unsigned last{m_min_queue.Size() - 1};
            std::swap(m_min_queue[last], m_min_queue[last - 1]);
        }
        m_cost += 24;
        return true;
    }

    // Emits the best chunk whose outside parents are all placed, and within it the best ready
    // transaction, until both heaps are empty. A chunk is finished before the next begins, so its
    // members stay together.
    std::vector<ClusterPosition> ExtractLinearization(const PositionOrder& fallback_order) const
    {
        std::vector<ClusterPosition> out;
        out.reserve(m_transactions.Count());
        std::array<unsigned, MAX_TX> tx_pending{};
        std::array<unsigned, MAX_TX> chunk_pending{};
        std::array<ClusterPosition, MAX_TX> chunk_key{};
        for (const unsigned t : m_transactions) {
            tx_pending[t] = m_tx[t].parents.Count();
            const SetIdx s{m_tx[t].chunk};
            // Counts links, not parent chunks: two members sharing one outside parent add 2, which
            // matches the decrement per child further down.
            chunk_pending[s] += (m_tx[t].parents - m_sets[s].transactions).Count();
        }

        // Max-heaps: "less" means lower priority.
        const auto chunk_less{[&](SetIdx a, SetIdx b) {
            const FeeFrac& fa{m_sets[a].feerate};
            const FeeFrac& fb{m_sets[b].feerate};
            const auto cmp{ByRatio{fa} <=> ByRatio{fb}};
            if (cmp != 0) return cmp < 0;
            // Between 2/1 and 4/2 the rates tie, and the smaller 2/1 comes out first.
            if (fa.size != fb.size) return fa.size > fb.size;
            return fallback_order(chunk_key[a], chunk_key[b]) > 0;
        }};
        const auto tx_less{[&](ClusterPosition a, ClusterPosition b) {
            const FeeFrac& fa{m_depgraph.FeeRate(a)};
            const FeeFrac& fb{m_depgraph.FeeRate(b)};
            const auto cmp{ByRatio{fa} <=> ByRatio{fb}};
            if (cmp != 0) return cmp < 0;
            if (fa.size != fb.size) return fa.size > fb.size;
            return fallback_order(a, b) > 0;
        }};
        std::array<SetIdx, MAX_TX> chunk_heap{};
        unsigned chunk_heap_size{0};
        std::array<ClusterPosition, MAX_TX> tx_heap{};
        unsigned tx_heap_size{0};
        const auto push_chunk{[&](SetIdx s) {
            chunk_heap[chunk_heap_size++] = s;
            std::push_heap(chunk_heap.begin(), chunk_heap.begin() + chunk_heap_size, chunk_less);
        }};
        const auto push_tx{[&](ClusterPosition t) {
            tx_heap[tx_heap_size++] = t;
            std::push_heap(tx_heap.begin(), tx_heap.begin() + tx_heap_size, tx_less);
        }};

        for (const unsigned s : m_chunks) {
            ClusterPosition key{m_sets[s].transactions.First()};
            for (const unsigned member : m_sets[s].transactions) {
                if (fallback_order(member, key) > 0) key = member;
            }
            // The key is the member that `fallback_order` puts last, and on a tie the chunk with
            // the earlier key wins. It has to be set before the push, which already compares keys.
            chunk_key[s] = key;
            if (chunk_pending[s] == 0) push_chunk(static_cast<SetIdx>(s));
        }
        while (chunk_heap_size > 0) {
            std::pop_heap(chunk_heap.begin(), chunk_heap.begin() + chunk_heap_size, chunk_less);
            const SetIdx s{chunk_heap[--chunk_heap_size]};
            const SetType& members{m_sets[s].transactions};
            for (const unsigned t : members) {
                // Outside parents are placed by now, so what is still pending lies inside this
                // chunk.
                if (tx_pending[t] == 0) push_tx(t);
            }
            while (tx_heap_size > 0) {
                std::pop_heap(tx_heap.begin(), tx_heap.begin() + tx_heap_size, tx_less);
                const ClusterPosition t{tx_heap[--tx_heap_size]};
                out.push_back(t);
                for (const unsigned d : m_tx[t].children) {
                    --tx_pending[d];
                    if (members[d]) {
                        if (tx_pending[d] == 0) push_tx(d);
                    } else {
                        const SetIdx ds{m_tx[d].chunk};
                        if (--chunk_pending[ds] == 0) push_chunk(ds);
                    }
                }
            }
        }
        // The chunks of a topological state never depend on each other in
        // a cycle, so every transaction was reached.
        Assert(out.size() == m_transactions.Count());
        return out;
    }
};

} // namespace

// Loading and the topological merges run whatever `max_cost` is, so even a budget of 0 yields a
// complete order. The budget is checked between steps, so the returned cost can exceed it.
LinearizationResult Linearize(const DepGraph& depgraph, uint64_t max_cost, uint64_t rng_seed,
                              const PositionOrder& fallback_order,
                              std::span<const ClusterPosition> old_linearization, bool is_topological)
{
    SpanningForest forest{depgraph, rng_seed};
    if (!old_linearization.empty()) {
        forest.LoadLinearization(old_linearization);
        if (!is_topological) forest.MakeTopological();
    } else {
        forest.MakeTopological();
    }
    bool optimal{false};
    if (forest.Cost() < max_cost) {
        forest.StartOptimizing();
        while (forest.OptimizeStep() && forest.Cost() < max_cost) {
        }
        if (forest.Cost() < max_cost) {
            forest.StartMinimizing();
            while (true) {
                if (!forest.MinimizeStep()) {
                    // Set only when the minimising queue is seen empty; a budget that runs out
                    // before that leaves it false, even if nothing more could be gained.
                    optimal = true;
                    break;
                }
                if (forest.Cost() >= max_cost) break;
            }
        }
    }
    return {forest.ExtractLinearization(fallback_order), optimal, forest.Cost()};
}
