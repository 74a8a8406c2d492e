// The balance the wallet keeps between changes: every kind of change to
// what a balance reads, made through the wallet's own paths on a real
// chain, must leave no kept balance that differs from a fresh walk.
#include <wallet/wallet/balances.h>

#include <common/script/descriptor.h>
#include <consensus/rules/consensus.h>
#include <node/mempool/txmempool.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/wallet_chain.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

//! The arguments of one ComputeWalletBalance call.
struct BalanceCall
{
    int min_depth;
    bool avoid_reuse;
    bool include_nonmempool;
};

//! What the wallet interface, the balances command and the single-balance
//! command ask, and two deeper minimum depths.
constexpr std::array<BalanceCall, 4> CALLS{{{0, true, false}, {0, true, true}, {1, false, false}, {2, false, true}}};

std::string Text(const WalletBalance& b)
{
    return tinyformat::FormatToString("{trusted %d, pending %d, immature %d, used %d, nonmempool %d}", b.m_trusted,
                                      b.m_untrusted_pending, b.m_immature, b.m_used, b.m_nonmempool);
}

/** A wallet subscribed to an in-process node with the 200-block output
 *  lifetime, so that one chain has maturity and expiry both. */
class BalanceCacheTest : public ::testing::Test
{
protected:
    BalanceCacheTest() : m_node{MakeWalletNode(/*recycle=*/true)}
    {
        m_node->Extend(110);
        m_wallet = std::make_unique<ScriptWallet>(&m_node->Chain());
        const CBlockIndex* tip = m_node->Tip();
        Wallet().SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
        m_subscription = std::make_unique<WalletSubscription>(*m_node, Wallet());
    }
    ~BalanceCacheTest() override { m_subscription.reset(); }

    CWallet& Wallet() { return m_wallet->Wallet(); }
    void Submit(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result = [&] {
            MainLock lock{cs_main};
            return AcceptToMemoryPool(m_node->Current(), tx, GetTimeSeconds(), /*bypass_limits=*/false,
                                      /*test_accept=*/false);
        }();
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.GetRejectReason();
        m_node->SyncQueue();
    }
    const CBlockIndex* Mine(const std::vector<CTransactionRef>& txs, const CBlockIndex* prev = nullptr,
                            const CScript& coinbase_script = CScript{} << OP_1)
    {
        const CBlockIndex* index = MineWith(*m_node, prev ? *prev : *m_node->Tip(), txs, coinbase_script);
        m_node->SyncQueue();
        return index;
    }
    void ExtendTo(int height)
    {
        while (m_node->Tip()->nHeight < height)
            Mine({});
    }
    //! A payment of `value` to `script` from the mature coin of the block at `height`.
    CTransactionRef Payment(int height, const CScript& script, CAmount value)
    {
        const CTransactionRef coin = m_node->ConfirmedSpend(height);
        return PlainSpend({{coin->GetHash(), 0}}, {{script, value}, {CScript{} << OP_1, coin->vout[0].nValue - value - 10000}});
    }

    //! The answers of the calls, kept by the wallet after the first call.
    std::vector<WalletBalance> Balances()
    {
        std::vector<WalletBalance> result;
        for (const BalanceCall& c : CALLS)
            result.push_back(ComputeWalletBalance(Wallet(), c.min_depth, c.avoid_reuse, c.include_nonmempool));
        return result;
    }

    /** Runs `change` between two rounds of calls: before the second, every
     *  balance the wallet still keeps must equal a fresh walk; the second
     *  round must give the fresh walks and keep them; and the change must
     *  have moved some balance, or the check would prove nothing. */
    void CheckChange(const std::string& name, const std::function<void()>& change)
    {
        SCOPED_TRACE(name);
        const std::vector<WalletBalance> before = Balances();
        change();
        m_node->SyncQueue();
        CWallet& w = Wallet();
        std::vector<WalletBalance> fresh;
        {
            LockGuard lock{w.m_wallet_mutex};
            for (const BalanceCall& c : CALLS) {
                const BalanceQuery query = MakeBalanceQuery(w, c.min_depth, c.avoid_reuse, c.include_nonmempool);
                bool asked_chain{false};
                fresh.push_back(WalkWalletBalance(w, query, asked_chain));
                EXPECT_FALSE(asked_chain);
                if (const auto kept = w.m_balance_cache.Find(w.BalanceGeneration(), query)) {
                    EXPECT_EQ(*kept, fresh.back())
                        << "kept " << Text(*kept) << " but the wallet holds " << Text(fresh.back());
                }
            }
        }
        const std::vector<WalletBalance> after = Balances();
        EXPECT_EQ(after, fresh);
        EXPECT_NE(after, before) << "the change moved no balance";
        LockGuard lock{w.m_wallet_mutex};
        for (const BalanceCall& c : CALLS) {
            const BalanceQuery query = MakeBalanceQuery(w, c.min_depth, c.avoid_reuse, c.include_nonmempool);
            EXPECT_TRUE(w.m_balance_cache.Find(w.BalanceGeneration(), query).has_value());
        }
    }

    std::unique_ptr<test_chainiface::InterfaceNode> m_node;
    std::unique_ptr<ScriptWallet> m_wallet;
    std::unique_ptr<WalletSubscription> m_subscription;
};

TEST_F(BalanceCacheTest, EveryChangeBetweenTwoCallsIsSeen)
{
    CWallet& w = Wallet();
    const CTransactionRef received = Payment(101, m_wallet->Script(0), 5'000'000);
    CheckChange("receive into the mempool", [&] { Submit(received); });
    const CBlockIndex* received_block{nullptr};
    CheckChange("confirm in a block", [&] { received_block = Mine({received}); });

    const CTransactionRef spend =
        TxSpending({{received->GetHash(), 0}}, {{CScript{} << OP_2, 3'000'000}, {m_wallet->ChangeScript(0), 1'990'000}});
    CheckChange("spend by the wallet, kept out of the mempool",
                [&] { w.CommitTransaction(spend, std::nullopt, std::nullopt, std::nullopt, {}, {}); });
    CheckChange("abandon the spend", [&] { EXPECT_TRUE(w.AbandonTransactionByTxid(spend->GetHash())); });

    const CTransactionRef dropped = Payment(102, m_wallet->Script(1), 7'000'000);
    CheckChange("receive another into the mempool", [&] { Submit(dropped); });
    CheckChange("mempool drop", [&] {
        LockGuard lock{m_node->Pool().m_mutex};
        m_node->Pool().RemoveWithDescendants(*dropped, MemPoolRemovalReason::EXPIRY);
    });
    CheckChange("the dropped payment confirmed", [&] { Mine({dropped}); });

    const CTransactionRef reorged = Payment(103, m_wallet->Script(2), 11'000'000);
    const CBlockIndex* reorged_block{nullptr};
    CheckChange("confirm straight from a block", [&] { reorged_block = Mine({reorged}); });
    CheckChange("reorganisation disconnects its block", [&] {
        const CBlockIndex* fork = Mine({}, reorged_block->pprev);
        Mine({}, fork);
    });
    CheckChange("confirm again", [&] { Mine({reorged}); });

    // The used marks count only with the avoid-reuse flag: a mark made
    // without the flag moves nothing; setting the flag does.
    CTxDestination dropped_dest;
    ASSERT_TRUE(DestinationFromScript(m_wallet->Script(1), dropped_dest));
    {
        LockGuard lock{w.m_wallet_mutex};
        WalletBatch batch{w.Database()};
        EXPECT_TRUE(w.SetAddressPreviouslySpent(batch, dropped_dest, true));
    }
    CheckChange("avoid-reuse flag set", [&] { w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE); });
    CheckChange("used mark cleared", [&] {
        LockGuard lock{w.m_wallet_mutex};
        WalletBatch batch{w.Database()};
        EXPECT_TRUE(w.SetAddressPreviouslySpent(batch, dropped_dest, false));
    });

    // A confirmed payment to a script of a descriptor the wallet does not
    // have yet, beside one to a script it has.
    const std::string imported_text{"wpkh(" + WalletFile::SeedKeyText(9) + "/0/*)"};
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString(imported_text, keys, error, /*require_checksum=*/false);
    ASSERT_EQ(parsed.size(), 1u) << error;
    std::vector<CScript> imported_scripts;
    FlatSigningProvider expanded;
    ASSERT_TRUE(parsed.front()->Expand(0, keys, imported_scripts, expanded));
    const CTransactionRef coin = m_node->ConfirmedSpend(104);
    const CTransactionRef to_import = PlainSpend(
        {{coin->GetHash(), 0}}, {{m_wallet->Script(3), 1'000'000}, {imported_scripts.at(0), 2'000'000}});
    CheckChange("payment beside a script of another descriptor", [&] { Mine({to_import}); });
    CheckChange("descriptor import adds the script", [&] {
        WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
        record.SetEnd(5);
        LockGuard lock{w.m_wallet_mutex};
        ASSERT_TRUE(w.AddWalletDescriptor(record, keys, "", false));
        w.RefreshAllTxOutputs();
    });
    CheckChange("transaction removed", [&] {
        LockGuard lock{w.m_wallet_mutex};
        EXPECT_TRUE(w.RemoveTxs({to_import->GetHash()}));
    });

    // A coinbase to the wallet is immature for 100 blocks, then one block
    // on it is counted as trusted.
    const CBlockIndex* coinbase_block{nullptr};
    CheckChange("coinbase to the wallet", [&] { coinbase_block = Mine({}, nullptr, m_wallet->Script(4)); });
    ExtendTo(coinbase_block->nHeight + COINBASE_MATURITY - 1);
    CheckChange("tip moves: the coinbase matures", [&] { Mine({}); });

    // The first payment's output expires once it is deeper than the
    // lifetime; the block before leaves it counted.
    const int lifetime = *m_node->Chain().getOutputExpiryBlocks();
    ExtendTo(received_block->nHeight + lifetime - 1);
    CheckChange("tip moves: the first payment expires", [&] { Mine({}); });
}

TEST_F(BalanceCacheTest, ConflictingBlockIsSeen)
{
    // A payment to the wallet waits in the mempool; a block confirms a
    // double spend of its coin instead, which drops it from the mempool and
    // marks it conflicted: its pending amount must go.
    const CTransactionRef coin = m_node->ConfirmedSpend(105);
    const CTransactionRef payment = Payment(105, m_wallet->Script(5), 4'000'000);
    CheckChange("payment into the mempool", [&] { Submit(payment); });
    {
        const WalletBalance pending = ComputeWalletBalance(Wallet(), 0, true, false);
        EXPECT_EQ(pending.m_untrusted_pending, 4'000'000);
    }
    const CTransactionRef double_spend =
        PlainSpend({{coin->GetHash(), 0}}, {{CScript{} << OP_2, coin->vout[0].nValue - 20'000}});
    CheckChange("double spend confirmed", [&] { Mine({double_spend}); });
    const WalletBalance after = ComputeWalletBalance(Wallet(), 0, true, false);
    EXPECT_EQ(after.m_untrusted_pending, 0);
    LockGuard lock{Wallet().m_wallet_mutex};
    const CWalletTx* wtx = Wallet().GetWalletTx(payment->GetHash());
    ASSERT_NE(wtx, nullptr);
    EXPECT_TRUE(wtx->isBlockConflicted());
}

// Unconfirmed outputs are evaluated afresh by every call, from a list that
// an output leaves by taking the last one's place; outputs leaving it from
// the front, the middle and the end, in an order unlike the one they came
// in, must each leave their own place.
TEST_F(BalanceCacheTest, UnconfirmedOutputsLeaveInAnyOrder)
{
    std::vector<CTransactionRef> payments;
    for (int i = 0; i < 4; ++i) {
        payments.push_back(Payment(101 + i, m_wallet->Script(i), 1'000'000 * (i + 1)));
        CheckChange("receive payment " + std::to_string(i) + " into the mempool", [&] { Submit(payments.back()); });
    }
    CheckChange("confirm the first", [&] { Mine({payments[0]}); });
    CheckChange("confirm the third", [&] { Mine({payments[2]}); });
    CheckChange("drop the fourth from the mempool", [&] {
        LockGuard lock{m_node->Pool().m_mutex};
        m_node->Pool().RemoveWithDescendants(*payments[3], MemPoolRemovalReason::EXPIRY);
    });
    CheckChange("confirm the fourth", [&] { Mine({payments[3]}); });
    CheckChange("confirm the second", [&] { Mine({payments[1]}); });
    CheckChange("a later payment after the list emptied", [&] { Submit(Payment(105, m_wallet->Script(4), 500'000)); });
}

} // namespace
