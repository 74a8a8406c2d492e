// The coinbase's return against every way a later wallet transaction comes
// to spend a coin of a payment the wallet abandoned with that coinbase: the
// commands over a real node's mempool and blocks.
#include <wallet/wallet/wallet.h>

#include <common/keys/key_io.h>
#include <common/textforms/core_io.h>
#include <node/blockstorage/blockmanager.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/context_peerman.h>
#include <test/fixtures/txout_proof.h>
#include <test/fixtures/wallet_rpc_spend_node.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class CoinbaseSpenders;

/** One way the later spender comes to the wallet: `make` returns the txids
 *  of the spenders it made, earliest first; the last is the one that should
 *  keep the coin. `in_block`: it ends confirmed rather than in the mempool. */
struct SpenderPath
{
    const char* name;
    std::function<std::vector<Txid>(CoinbaseSpenders&)> make;
    bool in_block{false};
};

struct Row
{
    SpenderPath path;
    //! The node restarted after the later spender came: its mempool is
    //! empty, so that no spender is in it when the coinbase returns.
    bool restarted;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.path.name << (row.restarted ? ", restarted" : "");
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name{info.param.path.name};
    for (char& c : name)
        if (c == ' ') c = '_';
    return name + (info.param.restarted ? "_restarted" : "");
}

/** A wallet with one confirmed coin that both branches hold, and a payment
 *  spending that coin with a coinbase of the wallet whose block left the
 *  active chain: the wallet abandoned the payment on its own, and the coin
 *  is free again. */
class CoinbaseSpenders : public WalletRpcSpendTest, public ::testing::WithParamInterface<Row>
{
public:
    using WalletRpcSpendTest::Call;
    using WalletRpcSpendTest::CallWithParams;
    using WalletRpcSpendTest::m_spend;
    using WalletRpcSpendTest::Outcome;

    CoinbaseSpenders()
    {
        Wallet().m_broadcast_transactions = true;
        const CTransactionRef funding{m_spend.Fund(m_spend.Seed(), {20000000})};
        m_coin = COutPoint{funding->GetHash(), 0};
        m_coinbase = MakeTransactionRef(
            test_block::MakeCoinbaseTx(300, 50000000, ScriptForDestination(m_spend.Seed().NewAddress())));
        EXPECT_NE(Wallet().AddToWallet(m_coinbase, CoinbaseBlock()), nullptr);

        CMutableTransaction pay;
        pay.version = 2;
        for (const COutPoint& in : {COutPoint{m_coinbase->GetHash(), 0}, m_coin})
            pay.vin.emplace_back(in, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        pay.vout.emplace_back(69990000, ScriptForDestination(m_spend.Other().NewAddress()));
        {
            LockGuard lock{Wallet().m_wallet_mutex};
            EXPECT_TRUE(Wallet().SignWalletInputs(pay));
        }
        m_pay = MakeTransactionRef(std::move(pay));
        // The payment was made while its coinbase was confirmed and never
        // reached this mempool (the node took another branch meanwhile).
        Wallet().m_broadcast_transactions = false;
        Wallet().CommitTransaction(m_pay, std::nullopt, std::nullopt, std::nullopt, {}, {});
        Wallet().m_broadcast_transactions = true;
        EXPECT_NE(Wallet().AddToWallet(m_coinbase, TxStateInactive{true}), nullptr);
        LockGuard lock{Wallet().m_wallet_mutex};
        EXPECT_TRUE(Wallet().mapWallet.at(m_pay->GetHash()).isAbandoned());
        EXPECT_EQ(Wallet().GetOutputSpendState(m_coin, nullptr), OutputSpendState::Unspent);
    }

    std::string Payee() { return NewAddressText(m_spend.Other()); }
    std::string CoinJson() const
    {
        return "{\"txid\":\"" + m_coin.hash.HexText() + "\",\"vout\":" + std::to_string(m_coin.n) + "}";
    }
    static Txid TxidOf(const UniValue& hex) { return Txid::FromUint256(*HashFromHex(hex.get_str())); }
    /** The coin moved to a new address of the wallet, signed with its keys
     *  elsewhere (another copy of the wallet): not stored in this one. */
    CTransactionRef SignedFromCoin()
    {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(m_coin, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        tx.vout.emplace_back(19990000, ScriptForDestination(m_spend.Seed().NewAddress()));
        LockGuard lock{Wallet().m_wallet_mutex};
        EXPECT_TRUE(Wallet().SignWalletInputs(tx));
        return MakeTransactionRef(std::move(tx));
    }
    //! Hands a finished transaction to the node, as sendrawtransaction does.
    Txid Broadcast(const std::string& hex)
    {
        const CTransactionRef tx{MakeTransactionRef(DecodeTx(hex))};
        EXPECT_TRUE(m_spend.Accept(tx));
        return tx->GetHash();
    }
    //! A sendtoaddress from the coin, the wallet's only spendable one, then
    //! its replacement at a higher rate by `method`.
    std::vector<Txid> SentThenBumped(const std::string& method)
    {
        const Txid sent{TxidOf(CallWithParams(
            "sendtoaddress", JsonValue("{\"address\":\"" + Payee() + "\",\"amount\":0.1,\"fee_rate\":2}")))};
        const UniValue bumped{Call(method, "[\"" + sent.HexText() + "\",{\"fee_rate\":25}]")};
        if (method == "bumpfee") return {sent, TxidOf(bumped["txid"])};
        const UniValue signed_psbt{Call("walletprocesspsbt", "[\"" + bumped["psbt"].get_str() + "\"]")};
        return {sent, Broadcast(signed_psbt["hex"].get_str())};
    }

    //! The block the coinbase was confirmed in, and is again on its return.
    TxStateConfirmed CoinbaseBlock() { return {m_spend.Chain().getBlockHash(135), 135, 0}; }
    bool InPool(const Txid& txid) { return m_spend.Node().Pool().exists(txid); }
    //! The node's mempool loses `txids`, as a restart empties it.
    void DropFromMempool(const std::vector<Txid>& txids)
    {
        CTxMemPool& pool{m_spend.Node().Pool()};
        for (const Txid& txid : txids) {
            const CTransactionRef tx{pool.get(txid)};
            if (!tx) continue;
            LockGuard lock{pool.m_mutex};
            pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
        }
        m_spend.Node().SyncQueue();
    }

    // The node's broadcasts go to a peer manager that has no peers.
    ContextPeerManager m_peerman{m_spend.Node().Context()};
    COutPoint m_coin;
    CTransactionRef m_coinbase;
    CTransactionRef m_pay;
};

TEST_P(CoinbaseSpenders, TheReturningCoinbaseLeavesTheCoinToTheLaterSpender)
{
    const Row& row{GetParam()};
    const std::vector<Txid> spenders{row.path.make(*this)};
    ASSERT_FALSE(spenders.empty());
    const Txid latest{spenders.back()};
    if (row.restarted) DropFromMempool(spenders);
    ASSERT_EQ(InPool(latest), !row.restarted && !row.path.in_block);
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        ASSERT_NE(Wallet().GetWalletTx(latest), nullptr);
    }

    // The coinbase's block is back in the active chain.
    ASSERT_NE(Wallet().AddToWallet(m_coinbase, CoinbaseBlock()), nullptr);
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        const CWalletTx& pay{Wallet().mapWallet.at(m_pay->GetHash())};
        // Still abandoned, or conflicted by the block that holds the later
        // spender: never waiting to go ahead.
        EXPECT_TRUE(pay.isAbandoned() || pay.isBlockConflicted());
        EXPECT_EQ(StoredTxs(Wallet().Database()).at(m_pay->GetHash()).isAbandoned(), pay.isAbandoned());
        const CWalletTx& kept{Wallet().mapWallet.at(latest)};
        EXPECT_FALSE(kept.isAbandoned());
        EXPECT_NE(Wallet().GetOutputSpendState(m_coin, nullptr), OutputSpendState::Unspent);
    }

    // What the wallet offers the mempool after a load: the latest spender.
    Wallet().RunPostLoadTasks();
    if (!row.path.in_block) {
        EXPECT_TRUE(InPool(latest));
    }
    for (const Txid& earlier : std::vector<Txid>{spenders.begin(), spenders.end() - 1}) {
        EXPECT_FALSE(InPool(earlier));
    }
    LockGuard lock{Wallet().m_wallet_mutex};
    const CWalletTx& pay{Wallet().mapWallet.at(m_pay->GetHash())};
    EXPECT_TRUE(pay.isAbandoned() || pay.isBlockConflicted());
}

std::vector<Row> Rows()
{
    const std::vector<SpenderPath> paths{
        {"send",
         [](CoinbaseSpenders& t) {
             return std::vector<Txid>{
                 t.TxidOf(t.Call("send", "[{\"" + t.Payee() + "\":0.1},null,null,2,{\"inputs\":[" +
                                             t.CoinJson() + "],\"add_inputs\":false}]")["txid"])};
         }},
        {"sendtoaddress",
         [](CoinbaseSpenders& t) {
             return std::vector<Txid>{
                 t.TxidOf(t.CallWithParams("sendtoaddress", JsonValue("{\"address\":\"" + t.Payee() +
                                                                      "\",\"amount\":0.1,\"fee_rate\":2}")))};
         }},
        {"sendmany",
         [](CoinbaseSpenders& t) {
             return std::vector<Txid>{t.TxidOf(t.CallWithParams(
                 "sendmany", JsonValue("{\"amounts\":{\"" + t.Payee() + "\":0.1},\"fee_rate\":2}")))};
         }},
        {"sendall",
         [](CoinbaseSpenders& t) {
             return std::vector<Txid>{
                 t.TxidOf(t.Call("sendall", "[[\"" + t.Payee() + "\"],null,null,2]")["txid"])};
         }},
        {"bumpfee", [](CoinbaseSpenders& t) { return t.SentThenBumped("bumpfee"); }},
        {"psbtbumpfee", [](CoinbaseSpenders& t) { return t.SentThenBumped("psbtbumpfee"); }},
        {"walletprocesspsbt",
         [](CoinbaseSpenders& t) {
             const UniValue created{
                 t.Call("walletcreatefundedpsbt", "[[" + t.CoinJson() + "],{\"" + t.Payee() +
                                                      "\":0.1},0,{\"add_inputs\":false,\"fee_rate\":2}]")};
             const UniValue processed{t.Call("walletprocesspsbt", "[\"" + created["psbt"].get_str() + "\"]")};
             return std::vector<Txid>{t.Broadcast(processed["hex"].get_str())};
         }},
        {"received into the mempool",
         [](CoinbaseSpenders& t) {
             const CTransactionRef tx{t.SignedFromCoin()};
             EXPECT_TRUE(t.m_spend.Accept(tx));
             return std::vector<Txid>{tx->GetHash()};
         }},
        {"received in a block",
         [](CoinbaseSpenders& t) {
             const CTransactionRef tx{t.SignedFromCoin()};
             EXPECT_TRUE(t.m_spend.Accept(tx));
             t.m_spend.Mine({tx});
             return std::vector<Txid>{tx->GetHash()};
         },
         true},
        {"importprunedfunds",
         [](CoinbaseSpenders& t) {
             const CTransactionRef tx{t.SignedFromCoin()};
             const CBlockIndex* index{t.m_spend.MineUnseen({tx})};
             t.m_spend.Mine();
             CBlock block;
             EXPECT_TRUE(t.m_spend.Node().BlockMan().ReadBlock(block, *index));
             EXPECT_EQ(t.Outcome("importprunedfunds", "[\"" + TransactionToHex(*tx) + "\",\"" +
                                                          TxOutProofHex(block, tx->GetHash()) + "\"]"),
                       "ok");
             return std::vector<Txid>{tx->GetHash()};
         },
         true},
    };
    std::vector<Row> rows;
    for (const SpenderPath& path : paths) {
        rows.push_back({path, false});
        if (!path.in_block) rows.push_back({path, true});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Paths, CoinbaseSpenders, ::testing::ValuesIn(Rows()), RowName);

} // namespace
