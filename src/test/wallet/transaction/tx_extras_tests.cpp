// The rarely set members of a wallet transaction, held apart from the rest:
// a transaction with every one of them set and one with none come through a
// copy, an assignment, a move, the stored form and a real wallet file with
// every member as it was.
#include <wallet/transaction/transaction.h>

#include <consensus/serialize/streams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

//! What a comparison covers: every member, or those the stored form keeps.
enum class Members { All, Stored };

void ExpectSameExtras(const WalletTxExtras& a, const WalletTxExtras& b, Members members)
{
    EXPECT_EQ(a.m_from, b.m_from);
    EXPECT_EQ(a.m_message, b.m_message);
    EXPECT_EQ(a.m_comment, b.m_comment);
    EXPECT_EQ(a.m_to, b.m_to);
    EXPECT_EQ(a.m_replaces_txid, b.m_replaces_txid);
    EXPECT_EQ(a.m_replaced_by_txid, b.m_replaced_by_txid);
    EXPECT_EQ(a.m_messages, b.m_messages);
    EXPECT_EQ(a.m_payment_requests, b.m_payment_requests);
    EXPECT_EQ(a.m_recycle_input_origins, b.m_recycle_input_origins);
    if (members == Members::Stored) return;
    EXPECT_EQ(a.m_mempool_conflicts, b.m_mempool_conflicts);
    EXPECT_EQ(a.m_truc_child, b.m_truc_child);
}

//! The variants in iteration order, as the objects held.
std::vector<std::pair<Wtxid, CTransactionRef>> Variants(const CWalletTx& wtx)
{
    std::vector<std::pair<Wtxid, CTransactionRef>> out;
    for (const auto& [wtxid, variant] : wtx.m_txs)
        out.emplace_back(wtxid, variant);
    return out;
}
//! The variants in iteration order, by the wtxid each key and each variant
//! gives: a read transaction holds equal variants in objects of its own.
std::vector<std::pair<Wtxid, Wtxid>> VariantIds(const CWalletTx& wtx)
{
    std::vector<std::pair<Wtxid, Wtxid>> out;
    for (const auto& [wtxid, variant] : wtx.m_txs)
        out.emplace_back(wtxid, variant->GetWitnessHash());
    return out;
}

/** Every member of `b` against `a`. The stored form keeps no heights, no
 *  caches, no order entry, no mempool conflicts and no child; it keeps the
 *  variants only through their own records. */
void ExpectSameWalletTx(const CWalletTx& a, const CWalletTx& b, Members members)
{
    ExpectSameExtras(a.Extras(), b.Extras(), members);
    EXPECT_EQ(a.GetHash(), b.GetHash());
    EXPECT_EQ(a.GetWitnessHash(), b.GetWitnessHash());
    EXPECT_EQ(a.IsCoinBase(), b.IsCoinBase());
    EXPECT_EQ(a.m_time_received, b.m_time_received);
    EXPECT_EQ(a.m_time_smart, b.m_time_smart);
    EXPECT_EQ(a.m_order_pos, b.m_order_pos);
    EXPECT_EQ(TxStateSerializedIndex(a.m_state), TxStateSerializedIndex(b.m_state));
    EXPECT_EQ(TxStateSerializedBlockHash(a.m_state), TxStateSerializedBlockHash(b.m_state));
    EXPECT_EQ(a.m_state.index(), b.m_state.index());
    if (members == Members::Stored) return;
    EXPECT_EQ(TxStateText(a.m_state), TxStateText(b.m_state));
    EXPECT_EQ(a.GetTx(), b.GetTx());
    EXPECT_EQ(Variants(a), Variants(b));
    EXPECT_EQ(a.m_order_entry.has_value(), b.m_order_entry.has_value());
    for (const auto kind : {CWalletTx::Debit, CWalletTx::Credit}) {
        EXPECT_EQ(a.m_cached_amounts[kind].m_avoid_reuse_value, b.m_cached_amounts[kind].m_avoid_reuse_value);
        EXPECT_EQ(a.m_cached_amounts[kind].m_all_value, b.m_cached_amounts[kind].m_all_value);
    }
    EXPECT_EQ(a.m_cache_empty, b.m_cache_empty);
    EXPECT_EQ(a.m_change_cached, b.m_change_cached);
    EXPECT_EQ(a.m_change_amount, b.m_change_amount);
    EXPECT_EQ(a.m_spends_own_outputs, b.m_spends_own_outputs);
}

/** A confirmed transaction of two inputs and two variants, with its caches
 *  and times filled; with `rare` every rarely set member is set too. */
CWalletTx Sample(bool rare)
{
    const auto tx = VariantTx({{0x01}}, 3, 2);
    CWalletTx wtx{tx, TxStateConfirmed{Filled(0x31), 120, 2}};
    const auto heavier = VariantTx({{0x02, 0x02}}, 3, 2);
    wtx.m_txs.emplace(heavier->GetWitnessHash(), heavier);
    wtx.m_time_received = 1700000000;
    wtx.m_time_smart = 1700000100;
    wtx.m_order_pos = 42;
    wtx.m_cached_amounts[CWalletTx::Credit].Set(false, 5000);
    wtx.m_cached_amounts[CWalletTx::Debit].Set(true, 70);
    wtx.m_cache_empty = false;
    wtx.m_change_cached = true;
    wtx.m_change_amount = 1234;
    wtx.m_spends_own_outputs = true;
    if (!rare) return wtx;
    WalletTxExtras& extras = wtx.EditExtras();
    extras.m_from = "alice";
    extras.m_message = "hello";
    extras.m_comment = "rent";
    extras.m_to = "landlord";
    extras.m_replaces_txid = Txid::FromUint256(Filled(0x0a));
    extras.m_replaced_by_txid = Txid::FromUint256(Filled(0x0b));
    extras.m_messages = {"first", "second"};
    extras.m_payment_requests = {"request"};
    extras.m_recycle_input_origins[tx->vin[1].prevout] = RecycleInputOrigin{77, Filled(0x22)};
    extras.m_mempool_conflicts = {Txid::FromUint256(Filled(0x0c)), Txid::FromUint256(Filled(0x0d))};
    extras.m_truc_child = Txid::FromUint256(Filled(0x0e));
    return wtx;
}

//! The stored form of `wtx` read back with the variants it holds.
CWalletTx ThroughStoredForm(const CWalletTx& wtx)
{
    DataStream s;
    s << wtx;
    std::map<Wtxid, CTransactionRef> variants;
    for (const auto& [wtxid, variant] : wtx.m_txs)
        variants.emplace(wtxid, variant);
    CWalletTx back{deserialize, s, variants};
    EXPECT_TRUE(s.empty());
    return back;
}

class WalletTxExtrasRoundTrip : public ::testing::TestWithParam<bool>
{
};

TEST_P(WalletTxExtrasRoundTrip, CopyAssignMove)
{
    const bool rare = GetParam();
    const CWalletTx original = Sample(rare);
    EXPECT_EQ(original.HasExtras(), rare);

    CWalletTx copy{original};
    ExpectSameWalletTx(original, copy, Members::All);
    EXPECT_EQ(copy.HasExtras(), rare);

    // Assigned over a transaction that had members of its own, with and
    // without the rarely set ones: the target ends as the source.
    for (const bool target_rare : {false, true}) {
        CWalletTx assigned = Sample(target_rare);
        assigned.EditExtras().m_comment = "overwritten";
        assigned.m_txs.clear();
        assigned = original;
        ExpectSameWalletTx(original, assigned, Members::All);
        EXPECT_EQ(assigned.HasExtras(), rare);
    }

    CWalletTx moved{std::move(copy)};
    ExpectSameWalletTx(original, moved, Members::All);
    CWalletTx move_assigned = Sample(!rare);
    move_assigned = std::move(moved);
    ExpectSameWalletTx(original, move_assigned, Members::All);
}

TEST_P(WalletTxExtrasRoundTrip, ACopyOwnsItsMembers)
{
    CWalletTx original = Sample(GetParam());
    const CWalletTx before{original};
    CWalletTx copy{original};
    copy.EditExtras().m_comment = "changed";
    copy.EditExtras().m_mempool_conflicts.insert(Txid::FromUint256(Filled(0x44)));
    copy.EditExtras().m_recycle_input_origins.clear();
    copy.m_txs.erase(VariantTx({{0x02, 0x02}}, 3, 2)->GetWitnessHash());
    ExpectSameWalletTx(before, original, Members::All);

    original.EditExtras().m_to = "someone else";
    EXPECT_EQ(copy.Extras().m_to, before.Extras().m_to);
    EXPECT_EQ(copy.Extras().m_comment, "changed");
}

TEST_P(WalletTxExtrasRoundTrip, StoredFormAndBack)
{
    const CWalletTx original = Sample(GetParam());
    const CWalletTx back = ThroughStoredForm(original);
    ExpectSameWalletTx(original, back, Members::Stored);
    EXPECT_EQ(VariantIds(original), VariantIds(back));
    EXPECT_EQ(VariantIds(back).size(), 2u);
    EXPECT_TRUE(back.Extras().m_mempool_conflicts.empty());
    EXPECT_FALSE(back.Extras().m_truc_child);
    // Read back without any rarely set stored member, nothing is made.
    if (!GetParam()) {
        EXPECT_FALSE(back.HasExtras());
    }

    // The read transaction writes the same bytes again.
    DataStream first, second;
    first << original;
    second << back;
    EXPECT_EQ(Hex(first), Hex(second));
}

TEST_P(WalletTxExtrasRoundTrip, ThroughAWalletFile)
{
    SelectNetwork();
    TempLogDir dir;
    SQLiteDatabase db{dir.Path(), dir.Path() / "wallet.dat", DatabaseOptions{}};
    const CWalletTx original = Sample(GetParam());
    {
        WalletBatch batch{db};
        ASSERT_TRUE(batch.WriteTxWithVariants(original));
    }
    const auto stored = StoredTxs(db);
    ASSERT_EQ(stored.size(), 1u);
    ExpectSameWalletTx(original, stored.at(original.GetHash()), Members::Stored);
    EXPECT_EQ(CountRecords(db, "wtxvariant"), 2);
}

INSTANTIATE_TEST_SUITE_P(Extras, WalletTxExtrasRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EveryRareMember" : "NoRareMember"; });

/** Reading an absent member gives the empty value, and the operations that
 *  only clear or look never make the side members. */
TEST(WalletTxExtras, AbsentMembersReadEmpty)
{
    CWalletTx wtx{VariantTx({{0x01}}), TxStateInactive{}};
    EXPECT_FALSE(wtx.HasExtras());
    const WalletTxExtras& extras = wtx.Extras();
    EXPECT_FALSE(extras.m_from || extras.m_message || extras.m_comment || extras.m_to);
    EXPECT_FALSE(extras.m_replaces_txid || extras.m_replaced_by_txid || extras.m_truc_child);
    EXPECT_TRUE(extras.m_messages.empty() && extras.m_payment_requests.empty());
    EXPECT_TRUE(extras.m_recycle_input_origins.empty() && extras.m_mempool_conflicts.empty());
    EXPECT_FALSE(wtx.EraseMempoolConflict(Txid::FromUint256(Filled(0x01))));
    EXPECT_FALSE(wtx.HasExtras());

    wtx.EditExtras().m_mempool_conflicts.insert(Txid::FromUint256(Filled(0x01)));
    EXPECT_TRUE(wtx.HasExtras());
    EXPECT_FALSE(wtx.EraseMempoolConflict(Txid::FromUint256(Filled(0x02))));
    EXPECT_TRUE(wtx.EraseMempoolConflict(Txid::FromUint256(Filled(0x01))));
    EXPECT_TRUE(wtx.Extras().m_mempool_conflicts.empty());
}

} // namespace
