/*
 * Checks the answers a CTxMemPool gives about its contents: lookups, ancestry, clusters, mining
 * order, the feerate diagram, the builder walk and relay selection. The fixture tests share one
 * hand-made graph, and helpers turn the returned entries into strings of letters so that a whole
 * result is compared in one line. Googletest constructs the fixture anew for each TEST_F, so a
 * test may reprioritise a transaction or leave a walk without affecting the next. The remaining
 * pool tests build larger or empty pools of their own and take their expected results from the
 * pool's mining order or from a simpler algorithm. Where a result's order is not under test, both
 * sides are sorted before they are compared.
 */
#include <node/mempool/txmempool.h>

#include <test/fixtures/mempool_builders.h>
#include <util/random/random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

using namespace test_mempool;

namespace {

// A fixed mempool of three clusters:
//   A -> B, A -> C, B -> C   (C spends A:1 and B:0; C has two outputs)
//   D -> E
//   F alone
class FixedMempool : public testing::Test
{
protected:
    FixedMempool() : pool{TestOptions(), error}
    {
        // Parents are made before their children, because a child's input needs the parent's
        // finished txid.
        a = MakeTx({ConfirmedOutpoint(1)}, 2, 1);
        b = MakeTx({COutPoint{a->GetHash(), 0}}, 1, 2);
        c = MakeTx({COutPoint{a->GetHash(), 1}, COutPoint{b->GetHash(), 0}}, 2, 3);
        d = MakeTx({ConfirmedOutpoint(2)}, 1, 4);
        e = MakeTx({COutPoint{d->GetHash(), 0}}, 1, 5);
        f = MakeTx({ConfirmedOutpoint(3)}, 1, 6);
        const std::pair<CTransactionRef, CAmount> txs[]{{a, 1000}, {b, 3000}, {c, 100},
                                                        {d, 5000}, {e, 10},   {f, 200}};
        // Entry times count up from 100 in the order of adding, so A gets 100 and F gets 105;
        // MiningOrderListings relies on the latter.
        int64_t time{100};
        for (const auto& [tx, fee] : txs) {
            AddToPool(pool, tx, fee, time++);
            // The right side is evaluated before operator[] inserts the new key, so size() is
            // still the old count: the first transaction gets 'A' + 0, the sixth 'A' + 5. The
            // letters therefore depend on the order of the array above.
            names[tx->GetHash()] = static_cast<char>('A' + names.size());
        }
    }

    // Sorting the letters makes the result independent of how the set orders its iterators. A
    // transaction that the fixture did not add makes names.at throw.
    std::string Names(const CTxMemPool::EntrySet& set) const
    {
        std::string out;
        for (const auto& it : set)
            out += names.at(it->GetTx().GetHash());
        std::sort(out.begin(), out.end());
        return out;
    }
    //! The named transactions sorted by ascending txid.
    std::string OrderedByTxid(std::string set) const
    {
        // Searches the map backwards, from letter to txid. A linear scan is enough for six
        // entries; an unknown letter gets the null Txid.
        const auto txid_of{[&](char name) {
            for (const auto& [txid, n] : names) {
                if (n == name) return txid;
            }
            return Txid{};
        }};
        std::sort(set.begin(), set.end(), [&](char x, char y) { return txid_of(x) < txid_of(y); });
        return set;
    }
    // Keeps the order of the container, unlike Names, so it suits tests where order is part of the
    // result. The Tx overloads let it accept containers of iterators, entry pointers or entry
    // references.
    template<typename Container> std::string Ordered(const Container& entries) const
    {
        std::string out;
        for (const auto& entry : entries)
            out += names.at(Tx(entry).GetHash());
        return out;
    }
    static const CTransaction& Tx(const CTxMemPool::txiter& it) { return it->GetTx(); }
    static const CTransaction& Tx(const CTxMemPoolEntry* entry) { return entry->GetTx(); }
    static const CTransaction& Tx(const CTxMemPool::EntryRef& entry) { return entry.get().GetTx(); }
    static std::string Sorted(std::string s)
    {
        std::sort(s.begin(), s.end());
        return s;
    }
    // Entry and Iter dereference the lookup result unchecked, so the transaction must be in the
    // pool. Tests for absent ids call the pool directly instead.
    const CTxMemPoolEntry& Entry(const CTransactionRef& tx) const { return *pool.GetEntry(tx->GetHash()); }
    CTxMemPool::txiter Iter(const CTransactionRef& tx) const { return *pool.FindEntryIter(tx->GetHash()); }

    // Has to stay above pool: members are initialised in declaration order, and the pool's
    // constructor is passed this string.
    bilingual_str error;
    CTxMemPool pool;
    CTransactionRef a, b, c, d, e, f;
    // Maps each txid to its letter, A to F in the order of adding.
    std::map<Txid, char> names;
};

TEST_F(FixedMempool, Lookups)
{
    LockGuard lock{pool.m_mutex};
    EXPECT_EQ(pool.size(), 6u);
    EXPECT_TRUE(pool.exists(c->GetHash()));
    // A transaction can be looked up by txid or by wtxid, and both must lead to the same one.
    EXPECT_TRUE(pool.exists(c->GetWitnessHash()));
    EXPECT_EQ(pool.get(d->GetWitnessHash()), d);
    EXPECT_EQ(pool.get(d->GetHash()), d);
    // This hash belongs to the transaction whose output A spends. The pool knows the outpoint as
    // spent, yet the funding transaction is not an entry, so lookups by its id must find nothing.
    EXPECT_EQ(pool.get(ConfirmedOutpoint(1).hash), nullptr);
    EXPECT_FALSE(pool.exists(ConfirmedOutpoint(1).hash));
    EXPECT_EQ(pool.GetEntry(ConfirmedOutpoint(1).hash), nullptr);
    EXPECT_EQ(*pool.FindEntryIter(e->GetWitnessHash()), Iter(e));
    // The set lookup leaves out the unknown id and still returns the other two.
    EXPECT_EQ(Names(pool.FindEntrySet({a->GetHash(), f->GetHash(), ConfirmedOutpoint(1).hash})), "AF");
    // The list lookup keeps the order of the request, F before A, and is all or nothing: one
    // unknown id in the next check empties the whole result.
    EXPECT_EQ(Ordered(pool.FindEntryList({f->GetHash(), a->GetHash()})), "FA");
    EXPECT_TRUE(pool.FindEntryList({f->GetHash(), ConfirmedOutpoint(1).hash, a->GetHash()}).empty());
}

TEST_F(FixedMempool, Spenders)
{
    LockGuard lock{pool.m_mutex};
    // A null second member means that no spender is expected. The cases cover outputs of pool
    // transactions, spent and unspent, and confirmed coins: coin 1 is spent by A although its
    // funding transaction is not in the pool, and coin 7 is spent by nobody.
    const std::pair<COutPoint, const CTransactionRef*> cases[]{
        {COutPoint{a->GetHash(), 0}, &b}, {COutPoint{a->GetHash(), 1}, &c},
        {COutPoint{b->GetHash(), 0}, &c}, {COutPoint{c->GetHash(), 0}, nullptr},
        {ConfirmedOutpoint(1), &a},       {ConfirmedOutpoint(7), nullptr}};
    for (const auto& [outpoint, spender] : cases) {
        EXPECT_EQ(pool.SpenderOfOutpoint(outpoint), spender ? spender->get() : nullptr)
            << outpoint.ToString();
        EXPECT_EQ(pool.IsOutpointSpentInPool(outpoint), spender != nullptr);
    }
    // A has a confirmed coin as its sole input, while C spends outputs of both A and B.
    EXPECT_TRUE(pool.SpendsNoPoolOutputs(*a));
    EXPECT_FALSE(pool.SpendsNoPoolOutputs(*c));
}

TEST_F(FixedMempool, AncestorsAndDescendants)
{
    LockGuard lock{pool.m_mutex};
    // The two strings differ in whether they hold the transaction itself: ancestors leaves it out,
    // descendants includes it. Both counts include it. For B that gives "A" with a count of 2, and
    // "BC" with a count of 2.
    struct Case
    {
        const CTransactionRef* tx;
        std::string ancestors, descendants;
        size_t ancestor_count, descendant_count;
    };
    const Case cases[]{{&a, "", "ABC", 1, 3}, {&b, "A", "BC", 2, 2}, {&c, "AB", "C", 3, 1},
                       {&d, "", "DE", 1, 2},  {&e, "D", "E", 2, 1},  {&f, "", "F", 1, 1}};
    for (const Case& k : cases) {
        const auto& entry{Entry(*k.tx)};
        EXPECT_EQ(Names(pool.CollectAncestors(entry)), k.ancestors);
        // Declared inside the loop so that each case starts with an empty set; CollectDescendants
        // reports through this argument.
        CTxMemPool::EntrySet descendants;
        pool.CollectDescendants(Iter(*k.tx), descendants);
        EXPECT_EQ(Names(descendants), k.descendants);
        EXPECT_EQ(pool.AncestorCount(entry), k.ancestor_count);
        EXPECT_EQ(pool.DescendantCount(entry), k.descendant_count);
        EXPECT_EQ(pool.SumAncestorStats(entry).count, k.ancestor_count);
        EXPECT_EQ(pool.SumDescendantStats(entry).count, k.descendant_count);
        // The count includes the transaction itself, so a real descendant exists from 2 upwards.
        EXPECT_EQ(pool.HasPoolDescendants((*k.tx)->GetHash()), k.descendant_count > 1);
    }
    EXPECT_FALSE(pool.HasPoolDescendants(ConfirmedOutpoint(1).hash));

    const MempoolSetStats stats{pool.SumAncestorStats(Entry(c))};
    // C reaches A twice, directly and through B, but A's fee may be added just once: 4100, not
    // 5100.
    EXPECT_EQ(stats.modified_fees, 1000 + 3000 + 100);
    EXPECT_EQ(stats.vsize, Entry(a).GetTxSize() + Entry(b).GetTxSize() + Entry(c).GetTxSize());
    const MempoolSetStats desc{pool.SumDescendantStats(Entry(d))};
    EXPECT_EQ(desc.modified_fees, 5010);
}

TEST_F(FixedMempool, AncestorsOfATransactionOutsideTheMempool)
{
    LockGuard lock{pool.m_mutex};
    // Both inputs spend C: C and its ancestors come back once each.
    const CTxMemPoolEntry outside{
        MakeTx({COutPoint{c->GetHash(), 0}, COutPoint{c->GetHash(), 1}}, 1), 0, 0, 0, 0, false, 0, {}};
    EXPECT_EQ(Names(pool.CollectAncestors(outside)), "ABC");
    // Coin 50 is no output of a pool transaction, so the walk has nowhere to start. Neither entry
    // in this test is ever added to the pool.
    const CTxMemPoolEntry unrelated{MakeTx({ConfirmedOutpoint(50)}, 1), 0, 0, 0, 0, false, 0, {}};
    EXPECT_EQ(Names(pool.CollectAncestors(unrelated)), "");
}

TEST_F(FixedMempool, AncestryCounts)
{
    // The starting values are ones no correct answer here would give, so an output that was not
    // written shows up.
    size_t ancestors{99}, cluster{99};
    int64_t vsize{-1};
    CAmount fees{-1};
    pool.AncestryCounts(c->GetHash(), ancestors, cluster, &vsize, &fees);
    EXPECT_EQ(ancestors, 3u);
    EXPECT_EQ(cluster, 3u);
    EXPECT_EQ(fees, 4100);
    EXPECT_EQ(vsize, Entry(a).GetTxSize() + Entry(b).GetTxSize() + Entry(c).GetTxSize());
    // The size and fee pointers may be left out. The two variables then keep the values from the
    // call for C.
    pool.AncestryCounts(e->GetHash(), ancestors, cluster);
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(cluster, 2u);
    // For an unknown id both counts are set to zero, but the size and fee outputs are not written.
    // A caller must look at the counts before using them.
    pool.AncestryCounts(ConfirmedOutpoint(1).hash, ancestors, cluster, &vsize, &fees);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(cluster, 0u);
    EXPECT_EQ(fees, 4100); // untouched
}

TEST_F(FixedMempool, ParentsAndChildren)
{
    // Parents and children come in txid order, which depends on the hashes, so the expected string
    // is computed instead of being written as "AB".
    EXPECT_EQ(Ordered(pool.ParentsOf(Entry(c))), OrderedByTxid("AB"));
    EXPECT_EQ(Ordered(pool.ParentsOf(Entry(a))), "");
    EXPECT_EQ(Ordered(pool.ChildrenOf(Entry(a))), OrderedByTxid("BC"));
    EXPECT_EQ(Ordered(pool.ChildrenOf(Entry(b))), "C");
    EXPECT_EQ(Ordered(pool.ChildrenOf(Entry(c))), "");
    EXPECT_EQ(Ordered(pool.ChildrenOf(Entry(d))), "E");
}

TEST_F(FixedMempool, ParentsComeOnceEachInTxidOrder)
{
    // Two inputs from C, one each from A and E, and confirmed coins between
    // them: every mempool parent once, by ascending txid, whatever the input
    // order.
    const CTxMemPoolEntry outside{MakeTx({COutPoint{c->GetHash(), 1}, ConfirmedOutpoint(50), COutPoint{e->GetHash(), 0},
                                          COutPoint{a->GetHash(), 0}, ConfirmedOutpoint(51), COutPoint{c->GetHash(), 0}},
                                         1),
                                  0, 0, 0, 0, false, 0, {}};
    EXPECT_EQ(Ordered(pool.ParentsOf(outside)), OrderedByTxid("ACE"));
}

TEST_F(FixedMempool, Clusters)
{
    LockGuard lock{pool.m_mutex};
    // Cluster order is topological.
    EXPECT_EQ(Ordered(pool.ClusterOf(b->GetHash())), "ABC");
    EXPECT_EQ(Ordered(pool.ClusterOf(e->GetHash())), "DE");
    EXPECT_TRUE(pool.ClusterOf(ConfirmedOutpoint(1).hash).empty());
    // B and C share a cluster, which must be returned once and not once per id.
    EXPECT_EQ(Ordered(pool.CollectClusters({b->GetHash(), c->GetHash()})), "ABC");
    // The clusters follow the order in which the ids first name them: E brings in "DE", the
    // unknown id adds nothing, A brings in "ABC", and D names a cluster already collected.
    EXPECT_EQ(
        Ordered(pool.CollectClusters({e->GetHash(), ConfirmedOutpoint(1).hash, a->GetHash(), d->GetHash()})),
        "DEABC");
    // A and B count as one cluster, D and F as one each. The set need not contain the whole of a
    // cluster.
    EXPECT_EQ(pool.CountClusters(pool.FindEntrySet({a->GetHash(), b->GetHash(), d->GetHash(), f->GetHash()})),
              3u);
}

TEST_F(FixedMempool, MiningOrderListings)
{
    LockGuard lock{pool.m_mutex};
    // Chunks by feerate (all transactions have about the same size):
    // D alone (5000), then A+B (4000 over two), F (200), C (100), E (10).
    EXPECT_EQ(Ordered(pool.SortedByMainOrder()), "DABFCE");
    EXPECT_EQ(Ordered(pool.AllEntries()), "DABFCE");
    // F's fee for ordering becomes 200 + 100000, which moves it from fourth place to first. The
    // listing must still report the paid fee, 200, and the delta separately.
    pool.PrioritiseTransaction(f->GetHash(), 100000);
    const auto infos{pool.AllInfos()};
    ASSERT_EQ(infos.size(), 6u);
    EXPECT_EQ(infos[0].tx, f);
    EXPECT_EQ(infos[0].fee, 200);
    EXPECT_EQ(infos[0].fee_delta, 100000);
    EXPECT_EQ(infos[0].time, 105);
    EXPECT_EQ(infos[0].vsize, Entry(f).GetTxSize());
    EXPECT_EQ(infos[1].tx, d);
    EXPECT_EQ(infos[1].fee_delta, 0);
}

TEST_F(FixedMempool, DiagramAndBuilderWalk)
{
    LockGuard lock{pool.m_mutex};
    const auto diagram{pool.FeerateDiagram()};
    ASSERT_EQ(diagram.size(), 6u); // origin + D, AB, F, C, E
    // The points are running totals of fee and adjusted weight, so the first is zero and the last
    // covers the whole pool: 9310 in fees.
    EXPECT_EQ(diagram.front(), FeeFrac{});
    EXPECT_EQ(diagram.back().fee, 1000 + 3000 + 100 + 5000 + 10 + 200);
    int32_t weight{0};
    for (const auto& tx : {a, b, c, d, e, f})
        weight += Entry(tx).GetAdjustedWeight();
    EXPECT_EQ(diagram.back().size, weight);
    // D is the best chunk by itself, so the first step of the diagram has exactly its fee and
    // weight.
    EXPECT_EQ(diagram[1], (FeeFrac{5000, Entry(d).GetAdjustedWeight()}));

    // Skipping the chunk of A and B leaves out C of the same cluster.
    pool.StartBuilderWalk();
    std::vector<const CTxMemPoolEntry*> chosen, chunk;
    EXPECT_EQ(pool.CurrentBuilderChunk(chunk).fee, 5000);
    chosen.insert(chosen.end(), chunk.begin(), chunk.end());
    pool.IncludeBuilderChunk();
    // Cleared before each read so that entries of the previous chunk cannot be mistaken for part
    // of the next.
    chunk.clear();
    EXPECT_EQ(pool.CurrentBuilderChunk(chunk).fee, 4000);
    EXPECT_EQ(Ordered(chunk), "AB");
    // C spends outputs of A and B, so it cannot be offered once they are passed over. E stays
    // available because D, its parent, was included.
    pool.SkipBuilderChunk();
    // A chunk of size zero marks the end of the walk. The clear is in both the start and the step
    // of the loop, so it precedes each read.
    for (chunk.clear(); pool.CurrentBuilderChunk(chunk).size != 0; chunk.clear()) {
        chosen.insert(chosen.end(), chunk.begin(), chunk.end());
        pool.IncludeBuilderChunk();
    }
    EXPECT_EQ(Ordered(chosen), "DFE");
    pool.StopBuilderWalk();
    chunk.clear();
    // With no walk open, the read returns an empty feerate and adds no entries.
    EXPECT_EQ(pool.CurrentBuilderChunk(chunk), FeePerUnit<WeightTag>{});
    EXPECT_TRUE(chunk.empty());
}

TEST_F(FixedMempool, DiagramAfterAnAbandonedWalk)
{
    LockGuard lock{pool.m_mutex};
    {
        // The guard object opens the walk and its destructor closes it. The chunk read below is
        // neither included nor skipped, so the walk is left in the middle.
        const CTxMemPool::BuilderWalk walk{pool};
        std::vector<const CTxMemPoolEntry*> chunk;
        pool.CurrentBuilderChunk(chunk);
        // Leaving the scope (here, as by an exception) closes the walk.
    }
    // The full diagram, the origin plus five chunks, must be available again after the walk.
    // Asking twice also shows that one call does not spoil the next.
    EXPECT_EQ(pool.FeerateDiagram().size(), 6u);
    EXPECT_EQ(pool.FeerateDiagram().size(), 6u);
}

TEST_F(FixedMempool, SelectForRelay)
{
    LockGuard lock{pool.m_mutex};
    const Wtxid absent{Wtxid::FromUint256(ConfirmedOutpoint(77).hash.ToUint256())};
    std::vector<Wtxid> pending{c->GetWitnessHash(), d->GetWitnessHash(), c->GetWitnessHash(), absent,
                               f->GetWitnessHash()};
    // With a limit of zero the queue is left entirely as it was, the duplicate and the absent id
    // included. Clean-up happens only when there is room to select something.
    EXPECT_TRUE(pool.SelectForRelay(pending, 0).empty());
    EXPECT_EQ(pending.size(), 5u);

    // One slot: D comes first in mining order; C and F wait; the absent id and
    // the duplicate leave the queue.
    EXPECT_EQ(Ordered(pool.SelectForRelay(pending, 1)), "D");
    // The set shows which ids remain; the size check after it shows that C is there once, since a
    // set would hide a duplicate.
    std::set<Wtxid> left{pending.begin(), pending.end()};
    EXPECT_EQ(left, (std::set<Wtxid>{c->GetWitnessHash(), f->GetWitnessHash()}));
    EXPECT_EQ(pending.size(), 2u);
    // The limit may exceed what is queued. F precedes C because of its higher feerate, although C
    // was queued first.
    EXPECT_EQ(Ordered(pool.SelectForRelay(pending, 10)), "FC");
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(pool.SelectForRelay(pending, 10).empty());
}

TEST(MempoolQueries, SelectForRelayOverManyIds)
{
    // Many more ids than the lookups read ahead, with absent ids and
    // duplicates among them: the best `max` come back in mining order, every
    // other present id stays exactly once, the absent ones leave.
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    std::vector<Wtxid> present;
    for (uint32_t i = 0; i < 300; ++i) {
        const auto tx{MakeTx({ConfirmedOutpoint(i)}, 1)};
        // 37 and 250 share no factor, so the first 250 fees all differ and the last 50 repeat
        // earlier ones: i = 0 and i = 250 both pay 100. Because of such ties the expected order is
        // read from the pool below, not worked out from the fees.
        AddToPool(pool, tx, 100 + static_cast<CAmount>((i * 37) % 250));
        present.push_back(tx->GetWitnessHash());
    }
    LockGuard lock{pool.m_mutex};
    std::vector<Wtxid> best;
    for (const CTxMemPool::txiter& it : pool.SortedByMainOrder())
        best.push_back(it->GetTx().GetWitnessHash());
    // The limits run from one entry through one short of the pool, exactly the pool, and beyond
    // it.
    for (const size_t max : {size_t{1}, size_t{17}, size_t{150}, size_t{299}, size_t{300}, size_t{1000}}) {
        std::vector<Wtxid> pending;
        for (size_t i = 0; i < present.size(); ++i) {
            // Each present id is queued once in reverse order, with 43 repeats and 60 absent ids
            // mixed in, 403 in total. The absent ids start at 5000, clear of the coins 0 to 299
            // used above.
            pending.push_back(present[present.size() - 1 - i]);
            if (i % 7 == 0) pending.push_back(present[i]);
            if (i % 5 == 0)
                pending.push_back(Wtxid::FromUint256(ConfirmedOutpoint(5000 + i).hash.ToUint256()));
        }
        std::vector<Wtxid> chosen;
        for (const CTxMemPool::txiter& it : pool.SelectForRelay(pending, max))
            chosen.push_back(it->GetTx().GetWitnessHash());
        // Capped so that best.begin() + taken stays within the vector: for a limit of 1000 it is
        // 300, and nothing is expected to be left.
        const size_t taken{std::min(max, present.size())};
        EXPECT_EQ(chosen, std::vector<Wtxid>(best.begin(), best.begin() + taken)) << max;
        // Only the contents of the remaining queue are checked, so both sides are sorted.
        std::vector<Wtxid> left{pending};
        std::sort(left.begin(), left.end());
        std::vector<Wtxid> expected(best.begin() + taken, best.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected) << max;
    }
}

/** Relay selection done the plain way: sort the ids, drop duplicates, look
 *  each up, and take the first `max` of the found ones in mining order. */
std::pair<std::vector<Wtxid>, std::vector<Wtxid>> SelectByPlainSort(const CTxMemPool& pool,
                                                                   std::vector<Wtxid> pending, size_t max)
    EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex)
{
    // rank.size() is evaluated before the insertion, so the best transaction gets 0 and the
    // following ones count up.
    std::map<Wtxid, size_t> rank;
    for (const CTxMemPool::txiter& it : pool.SortedByMainOrder())
        rank.emplace(it->GetTx().GetWitnessHash(), rank.size());
    // std::unique removes just adjacent repeats, so the sort has to come first. pending is a copy,
    // and the caller's queue keeps its repeats.
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    std::vector<std::pair<size_t, Wtxid>> found;
    for (const Wtxid& wtxid : pending) {
        // The presence check also guards rank.at, which would throw for an absent id.
        if (pool.FindEntryIter(wtxid)) found.emplace_back(rank.at(wtxid), wtxid);
    }
    // Pairs compare by rank first, and ranks are distinct, so this is mining order.
    std::sort(found.begin(), found.end());
    std::vector<Wtxid> chosen;
    std::vector<Wtxid> left;
    // The conditional picks the vector to append to. With max 2 and ranks 3, 7 and 9, the first
    // two go to chosen and the third to left.
    for (const auto& [position, wtxid] : found)
        (chosen.size() < max ? chosen : left).push_back(wtxid);
    std::sort(left.begin(), left.end());
    return {chosen, left};
}

TEST(MempoolQueries, SelectForRelayMatchesPlainSortOnRandomQueues)
{
    // A pool of single transactions and chains of up to four (so that the
    // mining order groups parents with children), large enough that many
    // buckets of the wtxid index hold several entries. Random queues mix
    // present ids, repeats and absent ids; the selection must equal the plain
    // sort's, and the ids left behind must be the other present ones, once.
    FastRandomContext rng{/*deterministic=*/true};
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    std::vector<Wtxid> present;
    std::vector<COutPoint> spendable;
    for (uint32_t i = 0; i < 1500; ++i) {
        COutPoint input{ConfirmedOutpoint(i)};
        // When an unspent pool output is at hand, about half of the transactions spend one; the
        // others use confirmed coin i. With one input and one output each, the clusters are simple
        // chains.
        if (!spendable.empty() && rng.NextBits(1) == 1) {
            const size_t pick{rng.UniformBelow(spendable.size())};
            input = spendable[pick];
            // Removed once used, so that no two transactions in the pool spend the same output.
            spendable.erase(spendable.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        const auto tx{MakeTx({input}, 1, i)};
        AddToPool(pool, tx, 100 + static_cast<CAmount>(rng.UniformBelow(5000)));
        present.push_back(tx->GetWitnessHash());
        // About a quarter of the outputs are never offered for spending, which ends their chains.
        // The list below keeps the three newest outpoints.
        if (rng.UniformBelow(4) != 0) spendable.emplace_back(tx->GetHash(), 0);
        if (spendable.size() > 3) spendable.erase(spendable.begin());
    }
    LockGuard lock{pool.m_mutex};
    for (int round = 0; round < 40; ++round) {
        std::vector<Wtxid> pending;
        const size_t length{1 + rng.UniformBelow(3000)};
        for (size_t i = 0; i < length; ++i) {
            // Roughly one id in ten is random and absent, one in ten repeats an earlier queue
            // item, which may itself be absent, and the rest are drawn from the pool. A repeat
            // cannot be drawn from an empty queue, so that case falls through to a present id.
            const uint64_t kind{rng.UniformBelow(10)};
            if (kind == 0) {
                uint256 absent;
                rng.FillBytes(std::span{absent.data(), absent.size()});
                pending.push_back(Wtxid::FromUint256(absent));
            } else if (kind == 1 && !pending.empty()) {
                pending.push_back(pending[rng.UniformBelow(pending.size())]);
            } else {
                pending.push_back(present[rng.UniformBelow(present.size())]);
            }
        }
        // Every fourth round the limit is the queue length, so all present ids are selected and
        // none may remain. Otherwise it lies between 1 and 1600.
        const size_t max{round % 4 == 0 ? pending.size() : 1 + rng.UniformBelow(1600)};
        // Must run before SelectForRelay, which changes pending in place; both have to start from
        // the same queue.
        const auto [chosen, left]{SelectByPlainSort(pool, pending, max)};
        std::vector<Wtxid> selected;
        for (const CTxMemPool::txiter& it : pool.SelectForRelay(pending, max))
            selected.push_back(it->GetTx().GetWitnessHash());
        EXPECT_EQ(selected, chosen) << "round " << round;
        std::sort(pending.begin(), pending.end());
        EXPECT_EQ(pending, left) << "round " << round;
    }
}

TEST(MempoolQueries, DiagramOfEmptyAndOneTransaction)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    LockGuard lock{pool.m_mutex};
    // An empty pool still yields the origin, so the diagram has one point and not none.
    EXPECT_EQ(pool.FeerateDiagram(), std::vector<FeeFrac>{FeeFrac{}});
    // 40 sigops at 20 bytes each make the adjusted weight 800.
    AddToPool(pool, MakeTx({ConfirmedOutpoint(1)}, 1), 1000, 0, 1, 40);
    EXPECT_EQ(pool.FeerateDiagram(), (std::vector<FeeFrac>{FeeFrac{}, FeeFrac{1000, 800}}));
}

TEST(MempoolQueries, ClusterGatheringLimit)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    std::vector<Txid> txids;
    // Each transaction spends its own confirmed coin, which makes 501 clusters of one transaction.
    for (uint32_t i = 0; i < 501; ++i) {
        const auto tx{MakeTx({ConfirmedOutpoint(i)}, 1)};
        AddToPool(pool, tx, 100);
        txids.push_back(tx->GetHash());
    }
    LockGuard lock{pool.m_mutex};
    // Going over the limit of 500 returns nothing at all instead of a shortened list. With one id
    // fewer, all 500 come back.
    EXPECT_TRUE(pool.CollectClusters(txids).empty());
    txids.pop_back();
    EXPECT_EQ(pool.CollectClusters(txids).size(), 500u);
}

TEST(MempoolQueries, InputsSignalReplaceable)
{
    // One input with a sequence of 0xFFFFFFFD or lower is enough to signal, wherever it stands;
    // 0xFFFFFFFE does not. A transaction without inputs does not signal either.
    const std::pair<std::vector<uint32_t>, bool> cases[]{{{0xFFFFFFFF}, false},
                                                         {{0xFFFFFFFE, 0xFFFFFFFF}, false},
                                                         {{0xFFFFFFFF, 0xFFFFFFFD}, true},
                                                         {{0}, true},
                                                         {{}, false}};
    for (const auto& [sequences, replaceable] : cases) {
        CMutableTransaction mtx;
        for (uint32_t seq : sequences)
            mtx.vin.emplace_back(ConfirmedOutpoint(1), CScript{}, seq);
        EXPECT_EQ(InputsSignalReplaceable(CTransaction{mtx}), replaceable);
    }
}

} // namespace
