/*
 * Checks what the mempool does around its edges: which options its constructor accepts or clamps,
 * the state it starts in, the sizes an entry reports, the memory it claims to use, its destruction
 * while full, and the ordering of txids and outpoints. Expected memory figures are summed from the
 * same capacities and allocation helper that the estimate has to reflect, so a changed container
 * or field shows up as a mismatch.
 */
#include <node/mempool/txmempool.h>

#include <common/policy/policy.h>
#include <test/fixtures/mempool_builders.h>
#include <util/base/memusage.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_mempool;

namespace {

// One constructor call: the byte limit and cluster size put in, and the exact message expected. An
// empty message means the options are accepted.
struct LimitCase
{
    int64_t size_limit;
    int64_t cluster_vsize;
    std::string error;
};

TEST(MempoolConstruction, SizeLimitAgainstOneFullCluster)
{
    // The smallest accepted limit is 40 times the cluster size: 101000 x 40 = 4040000 passes and
    // 4039999 fails. The message rounds up to whole MB, so 4.04 is shown as 5, while 25000 x 40
    // gives exactly 1. Zero is accepted although it lies below the minimum, but -1 is not. In the
    // last row 99999999999000 x 40 is 3999999999.96 MB, shown as 4000000000.
    const LimitCase cases[]{
        {0, 101000, ""},
        {-1, 101000, "-maxmempool must be at least 5 MB"},
        {5000000, 101000, ""},
        {4040000, 101000, ""},
        {4039999, 101000, "-maxmempool must be at least 5 MB"},
        {4000000, 101000, "-maxmempool must be at least 5 MB"},
        {1000000, 25000, ""},
        {999999, 25000, "-maxmempool must be at least 1 MB"},
        // A large -limitclustersize: the size is a whole number, never in
        // exponent form.
        {300000000, 99999999999000, "-maxmempool must be at least 4000000000 MB"},
    };
    for (const LimitCase& c : cases) {
        kernel::MemPoolOptions opts;
        opts.size_limit_bytes = c.size_limit;
        opts.cluster_limits.max_cluster_vsize = c.cluster_vsize;
        bilingual_str error;
        // A bad limit is reported through error and not by an exception, so each case starts with
        // a fresh string.
        const CTxMemPool pool{opts, error};
        EXPECT_EQ(error.untranslated, c.error) << c.size_limit;
        EXPECT_EQ(error.translated, c.error) << c.size_limit;
    }
}

TEST(MempoolConstruction, CheckRatioIsClamped)
{
    // The ratio is kept within 0 to 1000000: -5 becomes 0, 2000000 becomes 1000000, and both ends
    // stay as given.
    for (const auto& [given, kept] : {std::pair{-5, 0}, std::pair{0, 0}, std::pair{7, 7},
                                      std::pair{1000000, 1000000}, std::pair{2000000, 1000000}}) {
        kernel::MemPoolOptions opts;
        opts.consistency_check_ratio = given;
        bilingual_str error;
        const CTxMemPool pool{opts, error};
        EXPECT_EQ(pool.Options().consistency_check_ratio, kept);
    }
}

TEST(MempoolConstruction, StartsEmpty)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    LockGuard lock{pool.m_mutex};
    EXPECT_EQ(pool.size(), 0u);
    // The sequence starts at 1, unlike the update counter, which starts at 0.
    EXPECT_EQ(pool.CurrentSequence(), 1u);
    EXPECT_EQ(pool.UpdateCounter(), 0u);
    EXPECT_FALSE(pool.InitialLoadFinished());
    EXPECT_EQ(pool.EstimatedMemoryUsage(), 0u);
    EXPECT_FALSE(pool.Graph().HasStaging());
}

TEST(MempoolEntry, WeightAndVirtualSize)
{
    const CTransactionRef tx{MakeTx({ConfirmedOutpoint(1)}, 2)};
    const auto size{static_cast<int32_t>(TransactionSerializeSize(*tx, false))};
    // Without witness data the weight is four times the size.
    const CTxMemPoolEntry plain{tx, 500, 10, 3, 4, true, 0, {}};
    EXPECT_EQ(plain.GetTxWeight(), 4 * size);
    EXPECT_EQ(plain.GetAdjustedWeight(), 4 * size);
    EXPECT_EQ(plain.GetTxSize(), size);
    EXPECT_EQ(plain.GetModifiedFee(), 500);
    EXPECT_EQ(plain.GetFee(), 500);
    EXPECT_EQ(plain.GetHeight(), 3u);
    EXPECT_EQ(plain.GetSequence(), 4u);
    EXPECT_TRUE(plain.GetSpendsCoinbase());
    // The graph rates an entry by fee over weight and not over virtual size, hence 4 * size in the
    // denominator.
    EXPECT_EQ(plain.GraphFeerate(), (FeePerUnit<WeightTag>{500, static_cast<int32_t>(4 * size)}));

    // Many sigops make the sigop charge the size: 100 x 20 = 2000 weight.
    const CTxMemPoolEntry heavy{tx, 500, 10, 3, 4, false, 100, {}};
    // The raw weight ignores sigops. The adjusted weight takes the larger of the two figures, and
    // the virtual size follows it: 2000 / 4 = 500.
    EXPECT_EQ(heavy.GetTxWeight(), 4 * size);
    EXPECT_EQ(heavy.GetAdjustedWeight(), 2000);
    EXPECT_EQ(heavy.GetTxSize(), 500);
}

TEST(MempoolEntry, MemoryEstimateCountsHeapBlocks)
{
    CMutableTransaction mtx;
    mtx.vin.resize(2);
    // 36 and 37 bytes lie on either side of what a script stores inline, so the first input's
    // script must add nothing to the estimate.
    const std::vector<uint8_t> inline_script(36, 1);
    mtx.vin[0].scriptSig = CScript(inline_script.begin(), inline_script.end());
    const std::vector<uint8_t> long_script(100, 2);
    mtx.vin[1].scriptSig = CScript(long_script.begin(), long_script.end());
    mtx.vin[1].scriptWitness.stack = {std::vector<uint8_t>(72, 3), std::vector<uint8_t>(33, 4)};
    mtx.vout.resize(1);
    mtx.vout[0].scriptPubKey = CScript(long_script.begin(), long_script.begin() + 37);
    const CTransaction tx{mtx};

    // Capacities are read from tx and not from mtx, because the copy owns its own heap blocks and
    // those may differ in size.
    size_t expected{192 + memusage::MallocUsage(tx.vin.capacity() * sizeof(CTxIn)) +
                    memusage::MallocUsage(tx.vout.capacity() * sizeof(CTxOut))};
    // The 36-byte script fits inline; the 100- and 37-byte ones do not.
    expected += memusage::MallocUsage(tx.vin[1].scriptSig.capacity());
    expected += memusage::MallocUsage(tx.vout[0].scriptPubKey.capacity());
    // The witness stack needs one block for its two vector objects, and then one more for the
    // bytes of each item.
    expected += memusage::MallocUsage(2 * sizeof(std::vector<uint8_t>));
    expected += memusage::MallocUsage(tx.vin[1].scriptWitness.stack[0].capacity()) +
                memusage::MallocUsage(tx.vin[1].scriptWitness.stack[1].capacity());
    EXPECT_EQ(TransactionMemoryUsage(tx), expected);
    // Makes sure the term for the long script covers at least the 100 bytes stored.
    EXPECT_GE(tx.vin[1].scriptSig.capacity(), 100u);
}

TEST(MempoolMemory, EstimateFollowsItsParts)
{
    bilingual_str error;
    CTxMemPool pool{TestOptions(), error};
    const auto parent{MakeTx({ConfirmedOutpoint(1), ConfirmedOutpoint(2)}, 2)};
    const auto child{MakeTx({COutPoint{parent->GetHash(), 0}}, 1)};
    AddToPool(pool, parent, 1000);
    AddToPool(pool, child, 1000);
    // This id belongs to no pooled transaction, so the fee change is remembered without adding an
    // entry or any inner usage.
    pool.PrioritiseTransaction(Txid::FromUint256(uint256::ONE), 5);
    LockGuard lock{pool.m_mutex};
    const uint64_t inner{TransactionMemoryUsage(*parent) + TransactionMemoryUsage(*child)};
    EXPECT_EQ(pool.GetInnerUsage(), inner);
    // The list is charged by its capacity, since spare room in a vector occupies memory too.
    const uint64_t list{
        memusage::MallocUsage(pool.WtxidListCapacity() * sizeof(std::pair<Wtxid, CTxMemPool::txiter>))};
    // The pool holds two transactions with three inputs between them and one fee change, matching
    // the factors 2, 3 and 1. Together these come to 448 + 192 + 96 = 736 bytes before the
    // variable parts.
    EXPECT_EQ(pool.EstimatedMemoryUsage(),
              224 * 2 + 64 * 3 + 96 * 1 + list + pool.Graph().MainMemoryUsage() + inner);
}

TEST(MempoolMemory, DestroyingAFullMempoolUnlinksEveryEntry)
{
    // Run under the address sanitizer: an entry outliving its graph, or a
    // graph freed before its entries, is a use after free here.
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(TestOptions(), error)};
    COutPoint prev{ConfirmedOutpoint(9)};
    for (uint32_t i = 0; i < 20; ++i) {
        const auto tx{MakeTx({prev}, 1, i)};
        AddToPool(*pool, tx, 100);
        // Each transaction spends the one before it, so all 20 entries end up linked in a single
        // chain.
        prev = COutPoint{tx->GetHash(), 0};
    }
    EXPECT_EQ(pool->size(), 20u);
    // Destroys the pool with its entries still inside. Nothing is asserted afterwards, as the
    // failure looked for is a memory error during this call.
    pool.reset();
}

} // namespace

namespace {

TEST(MempoolOrder, TxidComparisonIsByteOrder)
{
    // Pairs that differ at one byte, inside and past the leading word, with
    // the larger byte on either side.
    for (const int pos : {0, 3, 7, 8, 20, 31}) {
        // As a signed char 0x80 would be negative and sort below 0x01, so the first pair demands
        // an unsigned comparison. The last pair makes both ids equal.
        for (const auto& [x, y] : {std::pair{0x01, 0x80}, std::pair{0xFF, 0x00}, std::pair{0x42, 0x42}}) {
            uint256 a, b;
            for (int i = 0; i < 32; ++i)
                a.data()[i] = b.data()[i] = static_cast<uint8_t>(i * 37);
            a.data()[pos] = static_cast<uint8_t>(x);
            b.data()[pos] = static_cast<uint8_t>(y);
            const Txid ta{Txid::FromUint256(a)}, tb{Txid::FromUint256(b)};
            // Gives -1, 0 or 1. The comparison result is reduced the same way below, because only
            // its sign matters.
            const int expected{(x > y) - (x < y)};
            EXPECT_EQ((CompareTxids(ta, tb) > 0) - (CompareTxids(ta, tb) < 0), expected) << pos;
            EXPECT_EQ(OutpointPtrLess::Less(COutPoint{ta, 5}, COutPoint{tb, 4}), expected < 0);
            EXPECT_EQ(OutpointPtrLess::Less(COutPoint{ta, 4}, COutPoint{tb, 5}), expected <= 0);
        }
    }
}

} // namespace
