/*
 * Checks a ring of recent transactions that fills up to its capacity and then overwrites the
 * oldest slot; Entries shows the slots and Next the slot written next.
 */
#include <node/p2p/extra_txns.h>

#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using node::ExtraTxnRing;
using test_mempool::ConfirmedOutpoint;
using test_mempool::MakeTx;

// Each transaction spends another outpoint, so their hashes differ.
std::vector<CTransactionRef> Txs(uint32_t count)
{
    std::vector<CTransactionRef> txs;
    for (uint32_t i{0}; i < count; ++i)
        txs.push_back(MakeTx({ConfirmedOutpoint(i)}, 1));
    return txs;
}

// Lists the ring in slot order, not by age, and checks on the way that each stored hash belongs to
// its transaction.
std::vector<CTransactionRef> Contents(const ExtraTxnRing& ring)
{
    std::vector<CTransactionRef> out;
    for (const auto& [wtxid, tx] : ring.Entries()) {
        EXPECT_EQ(wtxid, tx->GetWitnessHash());
        out.push_back(tx);
    }
    return out;
}

TEST(ExtraTxnRingTest, OverwritesTheOldestOnceFull)
{
    const auto t{Txs(5)};
    ExtraTxnRing ring{3};
    for (int i{0}; i < 3; ++i)
        ring.Add(t[i]);
    EXPECT_EQ(Contents(ring), (std::vector<CTransactionRef>{t[0], t[1], t[2]}));
    // The third Add filled slot 2, so the position wraps to 0, where the oldest entry sits.
    EXPECT_EQ(ring.Next(), 0u);
    ring.Add(t[3]);
    EXPECT_EQ(Contents(ring), (std::vector<CTransactionRef>{t[3], t[1], t[2]}));
    EXPECT_EQ(ring.Next(), 1u);
    ring.Add(t[4]);
    EXPECT_EQ(Contents(ring), (std::vector<CTransactionRef>{t[3], t[4], t[2]}));
    EXPECT_EQ(ring.Next(), 2u);
}

TEST(ExtraTxnRingTest, ZeroCapacityKeepsNothing)
{
    ExtraTxnRing ring{0};
    // With no slots, Add must not write or compute a position modulo zero.
    ring.Add(Txs(1)[0]);
    EXPECT_TRUE(ring.Entries().empty());
    EXPECT_EQ(ring.Next(), 0u);
}

// The largest setting is accepted without reserving room for it up front.
TEST(ExtraTxnRingTest, HugeCapacityGrowsAsNeeded)
{
    ExtraTxnRing ring{std::numeric_limits<uint32_t>::max()};
    const auto t{Txs(2)};
    ring.Add(t[0]);
    ring.Add(t[1]);
    EXPECT_EQ(Contents(ring), t);
    EXPECT_EQ(ring.Next(), 2u);
    EXPECT_LT(ring.Entries().capacity(), 1024u);
}

} // namespace
