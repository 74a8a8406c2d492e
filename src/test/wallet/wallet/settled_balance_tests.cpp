// The balance the wallet keeps up to date change by change, driven at random
// through its own paths on a real chain with expiring outputs: receipts,
// sends, chains of unconfirmed change, blocks (coinbases maturing, outputs
// expiring), mempool drops, spends kept out of the mempool, abandons,
// conflicts, removals and reorganisations. After every step each balance
// must equal a fresh walk over every output.
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <consensus/rules/consensus.h>
#include <node/mempool/txmempool.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/following_wallet.h>
#include <test/fixtures/wallet_chain.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;
using test_chainiface::InterfaceNode;

namespace {

//! The arguments of one ComputeWalletBalance call.
struct BalanceCall
{
    int min_depth;
    bool avoid_reuse;
    bool include_nonmempool;
};

//! Two sets of four calls (as many as the wallet keeps at once), together
//! covering minimum depths 0, 1 and 6 with avoid-reuse and the non-mempool
//! part each on and off.
constexpr std::array<std::array<BalanceCall, 4>, 2> CALL_SETS{{
    {{{0, true, false}, {1, false, true}, {6, true, true}, {0, false, true}}},
    {{{1, true, false}, {6, false, false}, {0, true, true}, {6, true, false}}},
}};

std::string Text(const WalletBalance& b)
{
    return tinyformat::FormatToString("{trusted %d, pending %d, immature %d, used %d, nonmempool %d}", b.m_trusted,
                                      b.m_untrusted_pending, b.m_immature, b.m_used, b.m_nonmempool);
}

CScript AnyoneScript() { return CScript{} << OP_1; }

//! (seed, call set)
using Param = std::tuple<uint32_t, size_t>;

class SettledBalanceRandom : public ::testing::TestWithParam<Param>, protected FollowingWallet
{
protected:
    SettledBalanceRandom()
        : FollowingWallet{/*recycle=*/true}, m_rng{std::get<0>(GetParam())}, m_funding{MinedFunding()}
    {
    }
    bool Chance(int percent) { return std::uniform_int_distribution<int>{0, 99}(m_rng) < percent; }
    size_t Pick(size_t count) { return std::uniform_int_distribution<size_t>{0, count - 1}(m_rng); }

    bool Submit(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result = [&] {
            MainLock lock{cs_main};
            return AcceptToMemoryPool(m_node->Current(), tx, GetTimeSeconds(), /*bypass_limits=*/false,
                                      /*test_accept=*/false);
        }();
        m_node->SyncQueue();
        return result.m_result_type == MempoolAcceptResult::ResultType::VALID;
    }

    //! Mines the given transactions (valid together) on `prev`, or on the tip.
    const CBlockIndex* Mine(const std::vector<CTransactionRef>& txs, const CScript& coinbase_script,
                            const CBlockIndex* prev = nullptr)
    {
        const CBlockIndex* block = MineWith(*m_node, prev ? *prev : *m_node->Tip(), txs, coinbase_script);
        m_node->SyncQueue();
        return block;
    }

    //! A payment from an anyone-can-spend coin to a wallet script.
    std::optional<CTransactionRef> ExternalPayment()
    {
        if (m_funding.empty()) return std::nullopt;
        const auto [outpoint, value] = m_funding.back();
        m_funding.pop_back();
        const CAmount amount = 30'000 + static_cast<CAmount>(Pick(50'000));
        if (value < amount + 20'000) return std::nullopt;
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(outpoint, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        tx.vout.emplace_back(amount, m_wallet->Script(Pick(20)));
        tx.vout.emplace_back(value - amount - 1000, AnyoneScript());
        const CTransactionRef ref = MakeTransactionRef(std::move(tx));
        m_funding.emplace_back(COutPoint{ref->GetHash(), 1}, ref->vout[1].nValue);
        return ref;
    }

    /** A wallet coin to spend: confirmed and mature, or (`pending`) an output
     *  of a wallet transaction in the mempool; unspent by any counted spender
     *  and not close to the end of its lifetime. */
    std::optional<std::pair<COutPoint, CAmount>> Coin(bool pending)
    {
        const int lifetime = *m_node->Chain().getOutputExpiryBlocks();
        LockGuard lock{W().m_wallet_mutex};
        std::vector<std::pair<COutPoint, CAmount>> coins;
        for (const auto& [outpoint, output] : W().m_wallet_outputs) {
            const CWalletTx& wtx = output.tx.get();
            if (output.txout.get().nValue < 20'000) continue;
            if (W().GetOutputSpendState(outpoint, nullptr) != OutputSpendState::Unspent) continue;
            if (pending) {
                if (!wtx.InMempool()) continue;
            } else {
                if (!wtx.isConfirmed() || W().IsImmatureCoinbaseTx(wtx)) continue;
                const int depth = W().TxConfirmationDepth(wtx);
                if (depth < 1 || depth + 10 > lifetime) continue;
            }
            coins.emplace_back(outpoint, output.txout.get().nValue);
        }
        if (coins.empty()) return std::nullopt;
        std::sort(coins.begin(), coins.end());
        return coins[Pick(coins.size())];
    }

    //! A signed wallet spend of `coin`, to change only or also outside; its
    //! fee grows by a little with every spend made.
    CTransactionRef WalletSpend(const std::pair<COutPoint, CAmount>& coin, CAmount salt)
    {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(coin.first, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        // Every spend differs from every earlier one, also of the same coin:
        // committing a transaction the wallet holds already is another matter.
        const CAmount fee = 2000 + salt + 3 * static_cast<CAmount>(++m_spends);
        if (Chance(50)) {
            tx.vout.emplace_back(coin.second - fee, m_wallet->ChangeScript(Pick(20)));
        } else {
            tx.vout.emplace_back(coin.second / 2, AnyoneScript());
            tx.vout.emplace_back(coin.second - coin.second / 2 - fee, m_wallet->Script(Pick(20)));
        }
        LockGuard lock{W().m_wallet_mutex};
        EXPECT_TRUE(W().SignWalletInputs(tx));
        return MakeTransactionRef(std::move(tx));
    }

    void Commit(const CTransactionRef& tx, bool broadcast)
    {
        W().m_broadcast_transactions = broadcast;
        W().CommitTransaction(tx, std::nullopt, std::nullopt, std::nullopt, {}, {});
        W().m_broadcast_transactions = true;
        m_node->SyncQueue();
    }

    //! The wallet transactions in a state, for picking one.
    std::vector<Txid> WalletTxs(bool (*select)(const CWalletTx&))
    {
        LockGuard lock{W().m_wallet_mutex};
        std::vector<Txid> found;
        for (const auto& [txid, wtx] : W().mapWallet)
            if (select(wtx)) found.push_back(txid);
        std::sort(found.begin(), found.end());
        return found;
    }

    //! The transactions this test sent to the mempool that are still there,
    //! in the order sent (parents first).
    std::vector<CTransactionRef> PendingInMempool()
    {
        std::vector<CTransactionRef> still;
        for (const CTransactionRef& tx : m_sent)
            if (m_node->Pool().exists(tx->GetHash())) still.push_back(tx);
        m_sent = still;
        return still;
    }

    /** One random change to the wallet or the chain; its name. */
    std::string Step(int step)
    {
        const int action = static_cast<int>(Pick(100));
        if (action < 20) {
            if (const auto payment = ExternalPayment(); payment && Submit(*payment)) {
                m_sent.push_back(*payment);
                return "payment into the mempool";
            }
            return "no payment";
        }
        if (action < 32) {
            if (const auto coin = Coin(/*pending=*/Chance(40))) {
                const CTransactionRef tx = WalletSpend(*coin, 0);
                Commit(tx, /*broadcast=*/true);
                if (m_node->Pool().exists(tx->GetHash())) m_sent.push_back(tx);
                return "wallet spend";
            }
            return "no coin to spend";
        }
        if (action < 38) {
            if (const auto coin = Coin(/*pending=*/false)) {
                Commit(WalletSpend(*coin, 0), /*broadcast=*/false);
                return "wallet spend kept out of the mempool";
            }
            return "no coin to keep";
        }
        if (action < 43) {
            const auto inactive = WalletTxs([](const CWalletTx& wtx) { return wtx.isInactive() && !wtx.isAbandoned(); });
            if (inactive.empty()) return "nothing to abandon";
            const Txid txid = inactive[Pick(inactive.size())];
            if (!W().CanAbandonTransaction(txid)) return "abandon refused";
            EXPECT_TRUE(W().AbandonTransactionByTxid(txid));
            return "abandon";
        }
        if (action < 48) {
            const auto in_pool = WalletTxs([](const CWalletTx& wtx) { return wtx.InMempool(); });
            if (in_pool.empty()) return "nothing to drop";
            const Txid txid = in_pool[Pick(in_pool.size())];
            const CTransactionRef tx = m_node->Pool().get(txid);
            if (!tx) return "already gone";
            {
                LockGuard lock{m_node->Pool().m_mutex};
                m_node->Pool().RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
            }
            m_node->SyncQueue();
            return "mempool drop";
        }
        if (action < 52) {
            // A spend whose sibling, never shown to the wallet, is mined instead.
            if (const auto coin = Coin(/*pending=*/false)) {
                const CTransactionRef committed = WalletSpend(*coin, 0);
                const CTransactionRef sibling = WalletSpend(*coin, 700);
                Commit(committed, /*broadcast=*/Chance(50));
                Mine({sibling}, AnyoneScript());
                return "conflicting block";
            }
            return "no coin to conflict";
        }
        if (action < 55) {
            const auto removable = WalletTxs([](const CWalletTx& wtx) { return wtx.isAbandoned() || wtx.isInactive(); });
            if (removable.empty()) return "nothing to remove";
            const Txid txid = removable[Pick(removable.size())];
            LockGuard lock{W().m_wallet_mutex};
            EXPECT_TRUE(W().RemoveTxs({txid}));
            return "removal";
        }
        if (action < 59 && step > 5) {
            // A longer fork from one or two blocks back.
            const int depth = 1 + static_cast<int>(Pick(2));
            const CBlockIndex* base = m_node->Tip();
            for (int i = 0; i < depth; ++i)
                base = base->pprev;
            const CBlockIndex* fork = base;
            for (int i = 0; i <= depth; ++i) {
                // Coinbases of their own, so that no fork block repeats a
                // block of the chain it replaces; the one past the old tip
                // may pay the wallet.
                ++m_forks;
                const CScript unique = CScript{} << OP_RETURN
                                                 << std::vector<unsigned char>{static_cast<unsigned char>(m_forks),
                                                                               static_cast<unsigned char>(m_forks >> 8)};
                fork = Mine({}, i == depth && Chance(30) ? m_wallet->Script(Pick(20)) : unique, fork);
                if (!fork) return "reorganisation failed";
            }
            return "reorganisation";
        }
        if (action < 61 && !m_reuse_set) {
            W().SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
            m_reuse_set = true;
            return "avoid-reuse flag set";
        }
        // A block of what waits in the mempool (or nothing), its coinbase
        // to the wallet now and then.
        const std::vector<CTransactionRef> txs = Chance(75) ? PendingInMempool() : std::vector<CTransactionRef>{};
        Mine(txs, Chance(15) ? m_wallet->Script(Pick(20)) : AnyoneScript());
        if (!txs.empty()) m_sent.clear();
        return "block";
    }

    //! Every call of the set, each against a fresh walk.
    void ExpectBalancesFresh(int step, const std::string& name)
    {
        for (const BalanceCall& c : CALL_SETS.at(std::get<1>(GetParam()))) {
            const WalletBalance kept = ComputeWalletBalance(W(), c.min_depth, c.avoid_reuse, c.include_nonmempool);
            LockGuard lock{W().m_wallet_mutex};
            const BalanceQuery query = MakeBalanceQuery(W(), c.min_depth, c.avoid_reuse, c.include_nonmempool);
            bool asked_chain{false};
            const WalletBalance walked = WalkWalletBalance(W(), query, asked_chain);
            ASSERT_EQ(kept, walked) << "step " << step << " (" << name << "), min_depth " << c.min_depth
                                    << ", avoid_reuse " << c.avoid_reuse << ", nonmempool "
                                    << c.include_nonmempool << ": kept " << Text(kept) << ", walk "
                                    << Text(walked);
            m_seen_nonzero.m_trusted |= walked.m_trusted != 0;
            m_seen_nonzero.m_untrusted_pending |= walked.m_untrusted_pending != 0;
            m_seen_nonzero.m_immature |= walked.m_immature != 0;
            m_seen_nonzero.m_used |= walked.m_used != 0;
            m_seen_nonzero.m_nonmempool |= walked.m_nonmempool != 0;
        }
    }

    std::mt19937 m_rng;
    std::vector<std::pair<COutPoint, CAmount>> m_funding;
    std::vector<CTransactionRef> m_sent;
    bool m_reuse_set{false};
    unsigned m_forks{0};
    unsigned m_spends{0};
    //! Which balance fields were ever non-zero (1) in a walk.
    WalletBalance m_seen_nonzero;
};

TEST_P(SettledBalanceRandom, EveryBalanceEqualsAFreshWalkAfterEveryStep)
{
    std::map<std::string, int> done;
    const int lifetime = *m_node->Chain().getOutputExpiryBlocks();
    for (int step = 1; m_node->Tip()->nHeight < 110 + lifetime + 60; ++step) {
        const std::string name = Step(step);
        ++done[name];
        ExpectBalancesFresh(step, name);
        if (HasFatalFailure()) return;
    }
    // The run went through the changes it is meant to check.
    for (const char* name : {"payment into the mempool", "wallet spend", "wallet spend kept out of the mempool",
                             "abandon", "mempool drop", "conflicting block", "removal", "reorganisation",
                             "avoid-reuse flag set", "block"}) {
        EXPECT_GT(done[name], 0) << name;
    }
    EXPECT_NE(m_seen_nonzero.m_trusted, 0);
    EXPECT_NE(m_seen_nonzero.m_untrusted_pending, 0);
    EXPECT_NE(m_seen_nonzero.m_immature, 0);
    EXPECT_NE(m_seen_nonzero.m_used, 0);
    EXPECT_NE(m_seen_nonzero.m_nonmempool, 0);
    // Outputs of the first blocks are past their lifetime by now.
    LockGuard lock{W().m_wallet_mutex};
    size_t expired{0};
    for (const auto& [outpoint, output] : W().m_wallet_outputs)
        expired += W().IsTxExpired(outpoint.hash) ? 1 : 0;
    EXPECT_GT(expired, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SettledBalanceRandom,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(size_t{0}, size_t{1})),
                         [](const auto& info) {
                             return "seed" + std::to_string(std::get<0>(info.param)) + "_calls" +
                                    std::to_string(std::get<1>(info.param));
                         });

} // namespace
