/*
 * Checks the fee that must be added so that spends of unconfirmed outputs, together with the
 * ancestors they bring along, reach a target fee rate. Small hand-built pools pin single rules: a
 * shared parent, replaced spenders, the mining order. A randomized test then compares the miner
 * with Oracle, a slow model that recomputes ancestor sets from plain records of the same
 * transactions. A miner serves for one calculation, so further questions need a new one, while one
 * Oracle answers both kinds.
 */
#include <node/mining/mini_miner.h>

#include <node/mempool/txmempool.h>

#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

using namespace test_mempool;

namespace {

//! 10 pellions per virtual byte.
const CFeeRate TEN_PER_VB{10000};

class MiniMinerTest : public ::testing::Test
{
protected:
    // The pool's constructor takes error, so error has to stay declared above pool: members are
    // built in declaration order.
    MiniMinerTest() : pool{TestOptions(), error} {}

    /** Adds `tx` paying `fee_per_vb` times its virtual size (through a fee
     *  delta, so the modified fee is what counts). */
    CTransactionRef AddAtRate(const CTransactionRef& tx, CAmount fee_per_vb)
    {
        // The size is read from the pool entry, so the transaction goes in with fee 0 and gets its
        // fee afterwards.
        AddToPool(pool, tx, 0);
        pool.PrioritiseTransaction(tx->GetHash(), fee_per_vb * Size(tx));
        return tx;
    }
    int64_t Size(const CTransactionRef& tx) const
    {
        LockGuard lock{pool.m_mutex};
        return pool.GetEntry(tx->GetHash())->GetTxSize();
    }

    bilingual_str error;
    CTxMemPool pool;
};

TEST_F(MiniMinerTest, ConfirmedOutpointsNeedNoBump)
{
    const COutPoint confirmed{ConfirmedOutpoint(1)};
    EXPECT_EQ(node::MiniMiner(pool, {confirmed}).ComputeBumpFees(TEN_PER_VB),
              (std::map<COutPoint, CAmount>{{confirmed, 0}}));
    EXPECT_EQ(node::MiniMiner(pool, {confirmed}).ComputeCombinedBumpFee(TEN_PER_VB), 0);
}

TEST_F(MiniMinerTest, LowFeeParentIsBumpedToTheTarget)
{
    const auto parent{AddAtRate(MakeTx({ConfirmedOutpoint(1)}, 2), 1)};
    const COutPoint out{parent->GetHash(), 1};
    // What the target asks less what the parent pays: for 100 virtual bytes, 1000 - 100 = 900.
    const CAmount expected{TEN_PER_VB.FeeForSize(static_cast<int32_t>(Size(parent))) - Size(parent)};
    EXPECT_GT(expected, 0);
    EXPECT_EQ(node::MiniMiner(pool, {out}).ComputeBumpFees(TEN_PER_VB),
              (std::map<COutPoint, CAmount>{{out, expected}}));
    EXPECT_EQ(node::MiniMiner(pool, {out}).ComputeCombinedBumpFee(TEN_PER_VB), expected);
    // A parent that already reaches the target is mined by the simulation.
    EXPECT_EQ(node::MiniMiner(pool, {out}).ComputeBumpFees(CFeeRate{1000}),
              (std::map<COutPoint, CAmount>{{out, 0}}));
    EXPECT_EQ(node::MiniMiner(pool, {out}).ComputeCombinedBumpFee(CFeeRate{1000}), 0);
}

TEST_F(MiniMinerTest, SiblingsShareTheParentDeficitOnceWhenCombined)
{
    const auto parent{AddAtRate(MakeTx({ConfirmedOutpoint(1)}, 2), 2)};
    const auto child1{AddAtRate(MakeTx({COutPoint{parent->GetHash(), 0}}, 1, 1), 10)};
    const auto child2{AddAtRate(MakeTx({COutPoint{parent->GetHash(), 1}}, 1, 2), 10)};
    // The children pay the target for themselves, so 10 - 2 = 8 per virtual byte of the parent is
    // missing. With 100 virtual bytes each, parent and one child pay 1200 of 2000, which leaves
    // 800.
    const CAmount parent_deficit{8 * Size(parent)};
    const COutPoint a{child1->GetHash(), 0}, b{child2->GetHash(), 0};
    // The same outpoint twice gives one entry.
    node::MiniMiner miner{pool, {a, b, a}};
    EXPECT_EQ(miner.ComputeBumpFees(TEN_PER_VB),
              (std::map<COutPoint, CAmount>{{a, parent_deficit}, {b, parent_deficit}}));
    // One calculation per miner.
    EXPECT_TRUE(miner.ComputeBumpFees(TEN_PER_VB).empty());
    EXPECT_FALSE(miner.ComputeCombinedBumpFee(TEN_PER_VB));
    EXPECT_EQ(node::MiniMiner(pool, {a, b}).ComputeCombinedBumpFee(TEN_PER_VB), parent_deficit);
}

TEST_F(MiniMinerTest, SpendersOfRequestedOutpointsAreLeftOut)
{
    // A pays little; B spends A:0 and pays a lot, so it would carry A into a
    // block. A new spender of A:0 would replace B and its child C.
    const auto a{AddAtRate(MakeTx({ConfirmedOutpoint(1)}, 2), 1)};
    const auto b{AddAtRate(MakeTx({COutPoint{a->GetHash(), 0}}, 1, 1), 100)};
    const auto c{AddAtRate(MakeTx({COutPoint{b->GetHash(), 0}}, 1, 2), 100)};
    const COutPoint a0{a->GetHash(), 0}, a1{a->GetHash(), 1}, b0{b->GetHash(), 0}, c0{c->GetHash(), 0};
    // A pays 1 of 10 per virtual byte. B's high fee does not help, as B leaves the simulation once
    // A:0 is requested.
    const CAmount a_deficit{9 * Size(a)};
    EXPECT_EQ(node::MiniMiner(pool, {a1, b0, a0, c0}).ComputeBumpFees(TEN_PER_VB),
              (std::map<COutPoint, CAmount>{{a0, a_deficit}, {a1, a_deficit}, {b0, 0}, {c0, 0}}));
    EXPECT_EQ(node::MiniMiner(pool, {a1, b0, a0}).ComputeCombinedBumpFee(TEN_PER_VB), a_deficit);
    // Without A:0 requested, B is mined and carries A.
    EXPECT_EQ(node::MiniMiner(pool, {a1}).ComputeBumpFees(TEN_PER_VB),
              (std::map<COutPoint, CAmount>{{a1, 0}}));
}

node::MiniMinerEntry Entry(CAmount own_fee, int64_t own_size, CAmount package_fee, int64_t package_size)
{
    // The fields are positional, with both sizes before both fees, unlike the parameters. The
    // transaction can be null because MinesBefore gets the txids as arguments.
    return {nullptr, own_size, package_size, own_fee, package_fee};
}

TEST(MiniMinerOrder, EffectiveRateThenSizeThenTxid)
{
    const Txid low{Txid::FromUint256(uint256{1})}, high{Txid::FromUint256(uint256{2})};
    ASSERT_LT(low, high);
    struct Case
    {
        node::MiniMinerEntry a, b;
        bool a_first;
    };
    const Case cases[]{
        // The lower of own and package rate decides: 10/vB package beats a
        // 20/vB transaction held back by a 5/vB package.
        {Entry(1000, 100, 1000, 100), Entry(2000, 100, 1000, 200), true},
        // A high package rate does not lift a low own rate.
        {Entry(500, 100, 9000, 300), Entry(600, 100, 600, 100), false},
        // Equal rates: smaller first; with own and package rate equal the
        // larger (package) pair is the effective one.
        {Entry(1000, 100, 1000, 100), Entry(2000, 200, 2000, 200), true},
        {Entry(1000, 100, 3000, 300), Entry(2000, 200, 2000, 200), false},
    };
    for (const Case& c : cases) {
        // a gets the higher txid, so where it is expected first the txid cannot have decided. The
        // swapped call below checks that the order agrees both ways.
        EXPECT_EQ(node::MinesBefore(high, c.a, low, c.b), c.a_first);
        EXPECT_EQ(node::MinesBefore(low, c.b, high, c.a), !c.a_first);
    }
    // Equal in rate and size: txid byte order.
    EXPECT_TRUE(node::MinesBefore(low, Entry(1000, 100, 1000, 100), high, Entry(1000, 100, 1000, 100)));
    EXPECT_FALSE(node::MinesBefore(high, Entry(1000, 100, 1000, 100), low, Entry(1000, 100, 1000, 100)));
}

// ---- The bump fees against an oracle that recomputes every ancestor set
// from the transactions' own records, with no incremental bookkeeping.

struct OracleTx
{
    Txid txid;
    std::set<Txid> parents;
    int64_t size{0};
    // Base fee plus any delta; it can be negative, such as 0 with a delta of -1000.
    CAmount fee{0};
};

// The constructor runs the whole simulation, first the replaced set and then the mining, because a
// replaced transaction must not carry its parents into a block. The queries change nothing.
class Oracle
{
public:
    Oracle(std::map<Txid, OracleTx> txs, const std::map<COutPoint, Txid>& spenders,
           const std::vector<COutPoint>& requested, const CFeeRate& target)
        : m_txs{std::move(txs)}, m_target{target}
    {
        // A spender of a requested outpoint and its descendants are replaced.
        for (const COutPoint& out : requested) {
            if (const auto it{spenders.find(out)}; it != spenders.end()) m_replaced.insert(it->second);
        }
        // Repeats until a pass adds nothing, as a descendant may sort before its ancestor. With
        // two replaced parents the second insert returns false, and || grew keeps the pass marked
        // as changed. Afterwards no remaining transaction has a replaced ancestor.
        for (bool grew{true}; grew;) {
            grew = false;
            for (const auto& [txid, tx] : m_txs) {
                if (m_replaced.contains(txid)) continue;
                for (const Txid& parent : tx.parents)
                    if (m_replaced.contains(parent)) grew = m_replaced.insert(txid).second || grew;
            }
        }
        Mine();
    }

    std::map<COutPoint, CAmount> BumpFees(const std::vector<COutPoint>& requested) const
    {
        std::map<COutPoint, CAmount> result;
        for (const COutPoint& out : requested) {
            const auto it{m_txs.find(out.hash)};
            if (it == m_txs.end() || m_replaced.contains(out.hash) || m_mined.contains(out.hash)) {
                result[out] = 0;
                continue;
            }
            const auto [fee, size]{Totals(Ancestry({out.hash}))};
            // The transaction has to reach the target both alone and with its ancestors. Take 100
            // virtual bytes each and a target of 10: two parents paying 1500 share a grandparent
            // paying 100. Either parent with it has 1600 of 2000, so they stay unmined. A child of
            // both paying 100 has a package deficit of 4000 - 3200 = 800 but lacks 900 by itself,
            // so the bump is 900.
            result[out] = std::max(Fee(it->second.size) - it->second.fee, Fee(size) - fee);
        }
        return result;
    }

    CAmount CombinedBumpFee(const std::vector<COutPoint>& requested) const
    {
        // A set, so repeated outpoints and several outputs of one transaction count once. If it
        // stays empty, the totals and the fee are zero.
        std::set<Txid> start;
        for (const COutPoint& out : requested) {
            if (m_txs.contains(out.hash) && !m_replaced.contains(out.hash) && !m_mined.contains(out.hash))
                start.insert(out.hash);
        }
        const auto [fee, size]{Totals(Ancestry(start))};
        return Fee(size) - fee;
    }

private:
    CAmount Fee(int64_t size) const { return m_target.FeeForSize(static_cast<int32_t>(size)); }

    //! The transactions and their unmined, unreplaced ancestors.
    std::set<Txid> Ancestry(const std::set<Txid>& start) const
    {
        std::set<Txid> out{start};
        for (bool grew{true}; grew;) {
            grew = false;
            // Walks a copy because out grows inside the loop. Replaced parents need no test here,
            // since a transaction with one is replaced itself and is not passed in.
            for (const Txid& txid : std::set<Txid>{out}) {
                for (const Txid& parent : m_txs.at(txid).parents)
                    if (!m_mined.contains(parent)) grew = out.insert(parent).second || grew;
            }
        }
        return out;
    }
    std::pair<CAmount, int64_t> Totals(const std::set<Txid>& set) const
    {
        CAmount fee{0};
        int64_t size{0};
        for (const Txid& txid : set) {
            fee += m_txs.at(txid).fee;
            size += m_txs.at(txid).size;
        }
        return {fee, size};
    }

    //! True when (fee_a / size_a) > (fee_b / size_b).
    static bool Higher(CAmount fee_a, int64_t size_a, CAmount fee_b, int64_t size_b)
    {
        // Cross-multiplying avoids rounding, and 128 bits avoid overflow: 3/2 against 4/3 becomes
        // 9 > 8. Sizes must be positive. Equal rates give false both ways, which Mine uses to
        // detect ties.
        return static_cast<__int128>(fee_a) * size_b > static_cast<__int128>(fee_b) * size_a;
    }

    void Mine()
    {
        while (true) {
            std::optional<Txid> best;
            CAmount best_fee{0}, best_package_fee{0};
            int64_t best_size{0}, best_package_size{0};
            for (const auto& [txid, tx] : m_txs) {
                if (m_replaced.contains(txid) || m_mined.contains(txid)) continue;
                // Recomputed in each round, since ancestors mined meanwhile drop out of the
                // package.
                const auto [package_fee, package_size]{Totals(Ancestry({txid}))};
                // The worse of the two rates; on a tie, the larger pair.
                CAmount fee{tx.fee};
                int64_t size{tx.size};
                if (Higher(fee, size, package_fee, package_size) ||
                    (!Higher(package_fee, package_size, fee, size) && package_size > size)) {
                    fee = package_fee;
                    size = package_size;
                }
                const bool better{!best || Higher(fee, size, best_fee, best_size) ||
                                  (!Higher(best_fee, best_size, fee, size) &&
                                   (size < best_size || (size == best_size && txid < *best)))};
                if (better) {
                    best = txid;
                    best_fee = fee;
                    best_size = size;
                    best_package_fee = package_fee;
                    best_package_size = package_size;
                }
            }
            // The target applies to the package totals, not to the worse rate used for ranking. A
            // transaction paying 500 for 100 in a package of 9000 for 300 ranks at 5, yet passes a
            // target of 10, as 9000 exceeds 3000.
            if (!best || best_package_fee < Fee(best_package_size)) return;
            // Taking the whole ancestry leaves no mined transaction with an unmined ancestor. At
            // least the chosen one is added, so the outer loop ends.
            for (const Txid& txid : Ancestry({*best}))
                m_mined.insert(txid);
        }
    }

    std::map<Txid, OracleTx> m_txs;
    CFeeRate m_target;
    std::set<Txid> m_replaced;
    std::set<Txid> m_mined;
};

TEST(MiniMinerOracle, RandomClustersMatchTheOracle)
{
    // The fixed seed repeats the same clusters on each run, though another standard library may
    // map the numbers differently in uniform_int_distribution.
    std::mt19937 rng{20261227};
    // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap around.
    const auto pick{[&](uint32_t n) { return std::uniform_int_distribution<uint32_t>{0, n - 1}(rng); }};
    uint32_t next_confirmed{1};
    for (int trial = 0; trial < 150; ++trial) {
        SCOPED_TRACE(trial);
        bilingual_str error;
        CTxMemPool pool{TestOptions(), error};
        std::map<Txid, OracleTx> txs;
        std::map<COutPoint, Txid> spenders;
        std::vector<COutPoint> unspent, all_outputs;
        const uint32_t count{2 + pick(7)};
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<COutPoint> inputs;
            // One to three outputs, but no more than are left, so pick below is not called with 0.
            // Spent outputs are erased, which keeps double spends out of the pool.
            const uint32_t spends{unspent.empty() ? 0 : 1 + pick(std::min<uint32_t>(3, unspent.size()))};
            for (uint32_t s = 0; s < spends; ++s) {
                const size_t at{pick(static_cast<uint32_t>(unspent.size()))};
                inputs.push_back(unspent[at]);
                unspent.erase(unspent.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (inputs.empty() || pick(3) == 0) inputs.push_back(ConfirmedOutpoint(next_confirmed++));
            const auto tx{MakeTx(inputs, 1 + pick(3), i + 1000u * trial)};
            const CAmount fee{static_cast<CAmount>(pick(3000))};
            AddToPool(pool, tx, fee);
            OracleTx& record{txs[tx->GetHash()]};
            record.txid = tx->GetHash();
            record.fee = fee;
            if (pick(4) == 0) {
                const CAmount delta{static_cast<CAmount>(pick(2000)) - 1000};
                pool.PrioritiseTransaction(tx->GetHash(), delta);
                record.fee += delta;
            }
            {
                LockGuard lock{pool.m_mutex};
                record.size = pool.GetEntry(tx->GetHash())->GetTxSize();
            }
            for (const COutPoint& in : inputs) {
                // Confirmed inputs fail this test, as txs holds pool transactions; a pool parent
                // was recorded in an earlier pass.
                if (txs.contains(in.hash)) record.parents.insert(in.hash);
                spenders[in] = tx->GetHash();
            }
            for (uint32_t n = 0; n < tx->vout.size(); ++n) {
                unspent.emplace_back(tx->GetHash(), n);
                all_outputs.emplace_back(tx->GetHash(), n);
            }
        }
        std::vector<COutPoint> requested;
        const uint32_t asked{1 + pick(4)};
        for (uint32_t r = 0; r < asked; ++r) {
            // Mixes in confirmed outpoints and repeats. The rest come from all_outputs and not
            // from unspent, because requesting an output that is already spent is what makes its
            // spender count as replaced.
            const uint32_t kind{pick(10)};
            if (kind == 0) {
                requested.push_back(ConfirmedOutpoint(next_confirmed++));
            } else if (kind == 1 && !requested.empty()) {
                requested.push_back(requested[pick(static_cast<uint32_t>(requested.size()))]);
            } else {
                requested.push_back(all_outputs[pick(static_cast<uint32_t>(all_outputs.size()))]);
            }
        }
        const CFeeRate target{static_cast<CAmount>(500 + pick(40000))};
        const Oracle oracle{txs, spenders, requested, target};
        EXPECT_EQ(node::MiniMiner(pool, requested).ComputeBumpFees(target), oracle.BumpFees(requested));
        EXPECT_EQ(node::MiniMiner(pool, requested).ComputeCombinedBumpFee(target),
                  oracle.CombinedBumpFee(requested));
    }
}

} // namespace
