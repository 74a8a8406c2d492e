// The wallet's balance checked after every block of a long scenario against
// the node's own unspent outputs that pay wallet scripts.
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <test/fixtures/following_wallet.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;
using namespace wallet_test;
using test_chainiface::InterfaceNode;

namespace {

constexpr int SCENARIO_BLOCKS = 300;
constexpr int COINBASE_MATURITY = 100;

/** A node of 110 blocks (plain, or with expiring outputs), a peer manager to
 *  take submissions, and a wallet following the node's signals. */
class BalanceOracle : public ::testing::TestWithParam<bool>, protected FollowingWallet
{
protected:
    // The anyone-can-spend outputs of the mined spends fund the payments.
    BalanceOracle() : FollowingWallet{GetParam()}
    {
        const auto funding = MinedFunding();
        m_funding.assign(funding.begin(), funding.end());
    }

    /** Mines `txs` on the tip, its coinbase paying `coinbase_script`; every
     *  output paying a wallet script becomes a candidate of the oracle. */
    void Mine(const std::vector<CTransactionRef>& txs, const CScript& coinbase_script)
    {
        const CBlockIndex* block = MineWith(*m_node, *m_node->Tip(), txs, coinbase_script);
        ASSERT_NE(block, nullptr);
        m_node->SyncQueue();
        CBlock full;
        ASSERT_TRUE(m_node->BlockMan().ReadBlock(full, *block));
        for (const CTransactionRef& tx : full.vtx) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) {
                if (W().IsMine(tx->vout[n].scriptPubKey)) m_candidates.emplace_back(tx->GetHash(), n);
                if (tx->vout[n].scriptPubKey == AnyoneScript() && tx->IsCoinBase()) {
                    m_maturing.emplace_back(block->nHeight, COutPoint{tx->GetHash(), n}, tx->vout[n].nValue);
                }
            }
        }
        // Anyone-can-spend coinbases join the funding once mature.
        while (!m_maturing.empty() && std::get<0>(m_maturing.front()) + COINBASE_MATURITY <= block->nHeight) {
            m_funding.emplace_back(std::get<1>(m_maturing.front()), std::get<2>(m_maturing.front()));
            m_maturing.pop_front();
        }
    }

    static CScript AnyoneScript() { return CScript{} << OP_1; }

    /** Reloads the wallet's file into a second wallet on the same node: the
     *  same transactions in the same states, and the same balance. */
    void ExpectReloadAlike()
    {
        m_subscription.reset();
        m_node->SyncQueue();
        const WalletBalance before = ComputeWalletBalance(W(), 0, false, false);
        std::map<Txid, std::pair<size_t, std::string>> states;
        {
            LockGuard lock{W().m_wallet_mutex};
            for (const auto& [txid, wtx] : W().mapWallet) {
                DataStream s;
                s << wtx;
                states[txid] = {wtx.m_state.index(), Hex(s)};
            }
        }
        const CBlockIndex* tip = m_node->Tip();
        const std::filesystem::path file = m_wallet->File().File();
        m_wallet->File().Release();
        auto db = std::make_unique<SQLiteDatabase>(file.parent_path(), file, DatabaseOptions{});
        CWallet reloaded{&m_node->Chain(), "", std::move(db)};
        {
            WalletBatch batch{reloaded.Database()};
            ASSERT_EQ(batch.LoadAllRecords(&reloaded), DBErrors::Ok);
        }
        reloaded.SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
        const WalletBalance after = ComputeWalletBalance(reloaded, 0, false, false);
        EXPECT_EQ(after.m_trusted, before.m_trusted);
        EXPECT_EQ(after.m_immature, before.m_immature);
        LockGuard lock{reloaded.m_wallet_mutex};
        ASSERT_EQ(reloaded.mapWallet.size(), states.size());
        for (const auto& [txid, wtx] : reloaded.mapWallet) {
            DataStream s;
            s << wtx;
            EXPECT_EQ(std::make_pair(wtx.m_state.index(), Hex(s)), states.at(txid)) << txid.HexText();
        }
    }

    //! The wallet transactions it holds in the mempool, for failure texts.
    std::string InMempoolText()
    {
        LockGuard lock{W().m_wallet_mutex};
        std::string text;
        for (const auto& [txid, wtx] : W().mapWallet) {
            if (!wtx.InMempool()) continue;
            text += txid.HexText() + " in " + std::to_string(wtx.GetTx()->vin.size()) + " spends " +
                    wtx.GetTx()->vin[0].prevout.ToString() + "; ";
        }
        return text;
    }

    /** A payment from the funding to wallet script `k`, the rest back to the
     *  funding. */
    CTransactionRef ExternalPayment(size_t k, CAmount amount)
    {
        // The newest funding coin, so that none waits past its lifetime.
        const auto [outpoint, value] = m_funding.back();
        m_funding.pop_back();
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(outpoint, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        tx.vout.emplace_back(amount, m_wallet->Script(k));
        tx.vout.emplace_back(value - amount - 1000, AnyoneScript());
        const CTransactionRef ref = MakeTransactionRef(std::move(tx));
        m_funding.emplace_back(COutPoint{ref->GetHash(), 1}, ref->vout[1].nValue);
        return ref;
    }

    /** A mature, confirmed, unspent wallet coin that no pending spend uses. */
    std::optional<std::pair<COutPoint, CAmount>> SpendableCoin()
    {
        const std::optional<int> lifetime = m_node->Chain().getOutputExpiryBlocks();
        LockGuard lock{W().m_wallet_mutex};
        for (const auto& [outpoint, output] : W().m_wallet_outputs) {
            const CWalletTx& wtx = output.tx.get();
            if (!wtx.isConfirmed() || W().IsImmatureCoinbaseTx(wtx) || W().IsOutputSpent(outpoint)) continue;
            // Coins close to the end of their lifetime, or too small to pay a
            // fee, are left alone.
            const int depth = W().TxConfirmationDepth(wtx);
            if (depth < 2 || (lifetime && depth + 5 > *lifetime)) continue;
            if (output.txout.get().nValue < 20'000) continue;
            return std::make_pair(outpoint, output.txout.get().nValue);
        }
        return std::nullopt;
    }

    /** A signed wallet spend of `coin`: `to_self` pays a change script, else
     *  an outside script; `salt` varies the amount so siblings differ. */
    CTransactionRef WalletSpend(const std::pair<COutPoint, CAmount>& coin, bool to_self, CAmount salt = 0)
    {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(coin.first, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        const CAmount fee = 2000 + salt;
        if (to_self) {
            tx.vout.emplace_back(coin.second - fee, m_wallet->ChangeScript(m_change++ % 20));
        } else {
            tx.vout.emplace_back(coin.second / 2, AnyoneScript());
            tx.vout.emplace_back(coin.second - coin.second / 2 - fee,
                                 m_wallet->ChangeScript(m_change++ % 20));
        }
        LockGuard lock{W().m_wallet_mutex};
        EXPECT_TRUE(W().SignWalletInputs(tx));
        return MakeTransactionRef(std::move(tx));
    }

    /** The candidates still unspent in the node's coins, without the
     *  expired ones: mature amounts and immature coinbase amounts. */
    std::pair<CAmount, CAmount> OracleBalance()
    {
        const std::optional<int> lifetime = m_node->Chain().getOutputExpiryBlocks();
        CAmount mature{0}, immature{0};
        MainLock lock{cs_main};
        const int tip = m_node->Current().m_chain.Height();
        for (const COutPoint& outpoint : m_candidates) {
            const std::optional<Coin> coin = m_node->Current().CoinsTip().GetCoin(outpoint);
            if (!coin || coin->IsSpent()) continue;
            const int depth = tip - static_cast<int>(coin->nHeight) + 1;
            if (lifetime && depth > *lifetime) continue;
            (coin->IsCoinBase() && depth <= COINBASE_MATURITY ? immature : mature) += coin->out.nValue;
        }
        return {mature, immature};
    }

    std::deque<std::pair<COutPoint, CAmount>> m_funding;
    std::deque<std::tuple<int, COutPoint, CAmount>> m_maturing;
    std::vector<COutPoint> m_candidates;
    //! Committed spends waiting in the mempool for the next block.
    std::vector<CTransactionRef> m_committed;
    std::vector<Txid> m_conflicted;
    unsigned m_change{0};
};

TEST_P(BalanceOracle, BalanceFollowsTheNodesCoinsEveryBlock)
{
    int payments{0}, self_sends{0}, outgoing{0}, conflicts{0}, wallet_coinbases{0};
    LogCapture capture;
    const auto refusal = [&capture] {
        for (const std::string& line : capture.Lines())
            if (line.find("cannot be broadcast") != std::string::npos) return line;
        return std::string{};
    };
    for (int step = 1; step <= SCENARIO_BLOCKS; ++step) {
        capture.Clear();
        std::vector<CTransactionRef> block_txs;
        if (step % 3 == 1 && !m_funding.empty()) {
            block_txs.push_back(ExternalPayment(step % 20, 40'000 + step));
            ++payments;
        }
        // The wallet's own spends go through the mempool and are mined next.
        for (const CTransactionRef& tx : m_committed)
            block_txs.push_back(tx);
        m_committed.clear();
        if (step % 4 == 2) {
            if (const auto coin = SpendableCoin()) {
                const bool to_self = step % 8 == 2;
                const CTransactionRef tx = WalletSpend(*coin, to_self);
                W().CommitTransaction(tx, std::nullopt, std::nullopt, std::nullopt, {}, {});
                ASSERT_TRUE(m_node->Pool().exists(tx->GetHash())) << step << ": " << refusal();
                m_committed.push_back(tx);
                ++(to_self ? self_sends : outgoing);
            }
        }
        if (step % 25 == 0) {
            // A committed spend whose sibling, never shown to the wallet,
            // is mined instead: the committed one becomes conflicted.
            if (const auto coin = SpendableCoin()) {
                const CTransactionRef committed = WalletSpend(*coin, true, 0);
                const CTransactionRef sibling = WalletSpend(*coin, true, 500);
                W().CommitTransaction(committed, std::nullopt, std::nullopt, std::nullopt, {}, {});
                ASSERT_TRUE(m_node->Pool().exists(committed->GetHash())) << step << ": " << refusal();
                block_txs.push_back(sibling);
                m_conflicted.push_back(committed->GetHash());
                ++conflicts;
            }
        }
        const bool pays_wallet = step % 7 == 0;
        wallet_coinbases += pays_wallet ? 1 : 0;
        Mine(block_txs, pays_wallet ? m_wallet->Script(0) : AnyoneScript());

        if (!m_committed.empty()) continue; // balances are compared with an empty mempool
        ASSERT_EQ(m_node->Pool().size(), 0u) << step << ": " << InMempoolText();
        const auto [mature, immature] = OracleBalance();
        const WalletBalance balance = ComputeWalletBalance(W(), 0, false, false);
        ASSERT_EQ(balance.m_trusted, mature) << "after block " << step;
        ASSERT_EQ(balance.m_immature, immature) << "after block " << step;
        EXPECT_EQ(balance.m_untrusted_pending, 0) << step;
    }
    // The scenario did what it claims.
    EXPECT_GT(payments, 50);
    EXPECT_GT(self_sends, 10);
    EXPECT_GT(outgoing, 10);
    EXPECT_GE(conflicts, 5);
    EXPECT_GT(wallet_coinbases, 30);
    {
        LockGuard lock{W().m_wallet_mutex};
        for (const Txid& txid : m_conflicted)
            EXPECT_TRUE(W().mapWallet.at(txid).isBlockConflicted());
    }
    if (GetParam()) {
        LockGuard lock{W().m_wallet_mutex};
        // Coins of the first blocks are past their lifetime by now.
        size_t expired{0};
        for (const COutPoint& outpoint : m_candidates)
            expired += W().IsTxExpired(outpoint.hash) ? 1 : 0;
        EXPECT_GT(expired, 0u);
    }
    // The file holds the same wallet.
    ExpectReloadAlike();
}

INSTANTIATE_TEST_SUITE_P(Chains, BalanceOracle, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Recycling" : "Plain"; });

} // namespace
