/*
 * These tests load hand-built transactions into a fixture wallet whose chain tip is at height 210,
 * then read them back through the wallet interface. They check coin depth and expiry, transaction
 * status, balances, the address book, coin locks and unloading. The interface and the test share
 * one wallet object, so state that the test changes directly, under the wallet mutex, shows up in
 * later interface calls. Each test runs twice, with coin expiry off and on.
 */
#include <wallet/interfaces/wallet.h>

#include <consensus/chain/chain.h>
#include <test/fixtures/wallet_chain.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using wallet::CWallet;

//! A transaction paying `script` and an unspendable data output.
CTransactionRef PayTx(const CScript& script, uint8_t seed)
{
    // The seed goes into both the spent outpoint and the data bytes, so transactions built with
    // different seeds get different txids even when they pay the same script.
    CScript data;
    data << OP_RETURN << std::vector<unsigned char>{seed};
    return wallet_test::TxSpending({wallet_test::ForeignOutpoint(seed)}, {{script, 10000}, {data, 0}});
}

//! An interface over the test's wallet, which the test keeps owning.
std::unique_ptr<interfaces::Wallet> InterfaceOf(wallet::WalletContext& context, CWallet& w)
{
    // The empty deleter keeps the shared pointer from destroying a wallet it does not own. The
    // wallet must therefore outlive the returned interface.
    return interfaces::MakeWallet(context, std::shared_ptr<CWallet>{&w, [](CWallet*) {}});
}

class WalletInterfaceTest : public wallet_test::NetworkWalletTest<210>
{
protected:
    WalletInterfaceTest() { m_context.chain = &Node().Chain(); }

    //! Loads a transaction confirmed at `height`; its txid.
    Txid Confirmed(int height, uint8_t seed)
    {
        return Load(PayTx(m_wallet.Script(0), seed), wallet::TxStateConfirmed{HashAt(height), height, 1});
    }
    Txid Load(const CTransactionRef& tx, const wallet::TxState& state)
    {
        // The mutex is held only while the transaction is loaded and is free again on return, so
        // the interface calls that follow can take it.
        LockGuard lock{Wallet().m_wallet_mutex};
        EXPECT_TRUE(Wallet().LoadWalletTx(wallet::CWalletTx{tx, state}));
        return tx->GetHash();
    }

    wallet::WalletContext m_context;
};

TEST_P(WalletInterfaceTest, CoinsWithExpiry)
{
    const bool recycle{GetParam()};
    auto iface{InterfaceOf(m_context, Wallet())};
    const Txid newest{Confirmed(210, 1)};
    const Txid old{Confirmed(11, 2)};
    const Txid oldest{Confirmed(10, 3)};
    const Txid conflicted{
        Load(PayTx(m_wallet.Script(1), 4), wallet::TxStateBlockConflicted{HashAt(200), 200})};

    // Records come back in the order of the request, one for each outpoint, including those that
    // cannot be resolved. The checks below rely on these positions.
    const auto coins{iface->getCoins({{newest, 0},
                                      {old, 0},
                                      {oldest, 0},
                                      {newest, 1},
                                      {conflicted, 0},
                                      wallet_test::ForeignOutpoint(9),
                                      {newest, 7}})};
    ASSERT_EQ(coins.size(), 7u);
    // Depth counts the confirming block itself: 210 - height + 1. Heights 210, 11 and 10 give 1,
    // 200 and 201, and the data output shares the depth of its transaction.
    const std::vector<int> depths{1, 200, 201, 1};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(coins[i].depth, depths[i]);
        EXPECT_FALSE(coins[i].is_spent);
    }
    EXPECT_EQ(coins[0].txout.nValue, 10000);
    EXPECT_EQ(coins[0].txout.scriptPubKey, m_wallet.Script(0));
    if (recycle) {
        // A coin lives for 200 blocks after its own: confirmed at 210 it expires at 410, which is
        // 200 blocks past the tip.
        EXPECT_EQ(coins[0].blocks_until_expiry, 200);
        EXPECT_EQ(coins[0].expiry_height, 410);
        // Height 11 gives expiry at 211, one block past the tip, so this is the last depth at
        // which a coin is still live.
        EXPECT_EQ(coins[1].blocks_until_expiry, 1);
        EXPECT_FALSE(coins[1].is_expired);
        // Height 10 gives expiry at 210, the tip itself. Zero blocks left already counts as
        // expired.
        EXPECT_EQ(coins[2].blocks_until_expiry, 0);
        EXPECT_EQ(coins[2].expiry_height, 210);
        EXPECT_TRUE(coins[2].is_expired);
    } else {
        // Without expiry the fields stay empty rather than holding zero, even for the coin at
        // depth 201.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(coins[i].blocks_until_expiry.has_value());
            EXPECT_FALSE(coins[i].expiry_height.has_value());
            EXPECT_FALSE(coins[i].is_expired);
        }
    }
    // The data output never expires.
    EXPECT_FALSE(coins[3].blocks_until_expiry.has_value());
    EXPECT_FALSE(coins[3].expiry_height.has_value());
    // Conflicted, unknown and out-of-range outpoints give the unfilled record.
    for (size_t i = 4; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(coins[i].txout.nValue, -1);
        EXPECT_EQ(coins[i].depth, -1);
        EXPECT_FALSE(coins[i].blocks_until_expiry.has_value());
    }
}

TEST_P(WalletInterfaceTest, UnknownTransactionsLeaveOutputsAlone)
{
    auto iface{InterfaceOf(m_context, Wallet())};
    const Txid unknown{wallet_test::ForeignOutpoint(5).hash};
    EXPECT_EQ(iface->getTx(unknown), nullptr);
    EXPECT_EQ(iface->getWalletTx(unknown).tx, nullptr);

    interfaces::WalletTxStatus status;
    // The values set from here on are ones the lookup would not plausibly write, so finding them
    // unchanged shows that a miss leaves the caller's variables alone.
    status.depth = 77;
    std::vector<std::string> messages{"keep"}, requests{"keep"};
    bool in_mempool{true};
    int blocks{-5};
    int64_t block_time{-9};
    const interfaces::WalletTx details{
        iface->getWalletTxDetails(unknown, status, messages, requests, in_mempool, blocks)};
    EXPECT_EQ(details.tx, nullptr);
    EXPECT_TRUE(details.txout_is_mine.empty());
    EXPECT_EQ(status.depth, 77);
    EXPECT_EQ(messages, std::vector<std::string>{"keep"});
    EXPECT_EQ(requests, std::vector<std::string>{"keep"});
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(blocks, -5);
    // An unknown txid gives false here, the same result as a wallet lock that is busy, so the
    // return value alone does not tell the two apart.
    EXPECT_FALSE(iface->tryGetTxStatus(unknown, status, blocks, block_time));
    EXPECT_EQ(blocks, -5);
    EXPECT_EQ(block_time, -9);
}

TEST_P(WalletInterfaceTest, StatusAndDetails)
{
    auto iface{InterfaceOf(m_context, Wallet())};
    const Txid txid{Confirmed(205, 6)};
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        Wallet().mapWallet.at(txid).EditExtras().m_messages = {"hello"};
    }
    interfaces::WalletTxStatus status;
    int blocks{0};
    int64_t block_time{0};
    ASSERT_TRUE(iface->tryGetTxStatus(txid, status, blocks, block_time));
    // The block count and time describe the chain tip, not the block at 205 that holds the
    // transaction. The depth is 210 - 205 + 1 = 6.
    EXPECT_EQ(blocks, 210);
    EXPECT_EQ(block_time, int64_t{Node().Tip()->nTime});
    EXPECT_EQ(status.block_height, 205);
    EXPECT_EQ(status.depth, 6);
    EXPECT_TRUE(status.is_confirmed);
    EXPECT_FALSE(status.is_coinbase);

    // Another thread holding the wallet lock makes the try fail at once,
    // with the outputs untouched.
    std::promise<void> locked, release;
    // The first promise tells the test that the mutex is really held; the second keeps it held
    // until both tries have returned. Without the first wait, a try could run before the lock was
    // taken and succeed.
    std::thread holder{[&] {
        LockGuard lock{Wallet().m_wallet_mutex};
        locked.set_value();
        release.get_future().wait();
    }};
    locked.get_future().wait();
    blocks = -1;
    // Results are stored and checked only after the join, so the holder is released and joined
    // before any check runs. A try that blocked instead of failing would hang here, because the
    // release comes after it.
    const bool got{iface->tryGetTxStatus(txid, status, blocks, block_time)};
    interfaces::WalletBalances balances;
    uint256 hash;
    const bool got_balances{iface->tryGetBalances(balances, hash)};
    release.set_value();
    holder.join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(got_balances);
    EXPECT_EQ(blocks, -1);

    std::vector<std::string> messages, requests;
    bool in_mempool{true};
    const interfaces::WalletTx wtx{
        iface->getWalletTxDetails(txid, status, messages, requests, in_mempool, blocks)};
    ASSERT_NE(wtx.tx, nullptr);
    EXPECT_EQ(wtx.tx->GetHash(), txid);
    EXPECT_EQ(messages, std::vector<std::string>{"hello"});
    EXPECT_FALSE(in_mempool);
    EXPECT_EQ(blocks, 210);
    // There is one flag per output, in output order: the payment is the wallet's, the data output
    // is not.
    EXPECT_EQ(wtx.txout_is_mine, (std::vector<bool>{true, false}));
    EXPECT_EQ(wtx.txout_address_is_mine, (std::vector<bool>{true, false}));
    EXPECT_EQ(wtx.credit, 10000);
    EXPECT_EQ(iface->getWalletTxs().size(), 1u);
}

TEST_P(WalletInterfaceTest, BalancesAndAddresses)
{
    auto iface{InterfaceOf(m_context, Wallet())};
    Confirmed(200, 7);
    const interfaces::WalletBalances balances{iface->getBalances()};
    EXPECT_EQ(balances.trusted, 10000);
    EXPECT_EQ(balances.nonmempool, 0);
    EXPECT_EQ(iface->getBalance(), 10000);
    interfaces::WalletBalances tried;
    uint256 hash;
    ASSERT_TRUE(iface->tryGetBalances(tried, hash));
    EXPECT_EQ(hash, Node().Tip()->GetBlockHash());
    EXPECT_EQ(tried.trusted, 10000);

    CTxDestination mine, foreign, change;
    ASSERT_TRUE(DestinationFromScript(m_wallet.Script(2), mine));
    ASSERT_TRUE(DestinationFromScript(m_wallet.ChangeScript(0), change));
    foreign = PKHash{uint160{uint8_t{1}}};
    // No purpose is passed, so it follows from ownership: the wallet's own address is stored as
    // RECEIVE, the foreign one as SEND.
    ASSERT_TRUE(iface->setAddressBook(mine, "mine", std::nullopt));
    ASSERT_TRUE(iface->setAddressBook(foreign, "theirs", std::nullopt));
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        // Indexing creates an entry without a label. Such an entry counts as change, so the
        // listing leaves it out and getAddress returns false for it.
        Wallet().m_address_book[change];
    }
    const auto addresses{iface->getAddresses()};
    ASSERT_EQ(addresses.size(), 2u);
    for (const interfaces::WalletAddress& a : addresses) {
        if (a.dest == mine) {
            EXPECT_TRUE(a.is_mine);
            EXPECT_EQ(a.purpose, wallet::AddressPurpose::RECEIVE);
            EXPECT_EQ(a.name, "mine");
        } else {
            EXPECT_EQ(a.dest, foreign);
            EXPECT_FALSE(a.is_mine);
            EXPECT_EQ(a.purpose, wallet::AddressPurpose::SEND);
        }
    }
    std::string name;
    std::optional<wallet::AddressPurpose> purpose;
    EXPECT_FALSE(iface->getAddress(change, &name, &purpose));
    EXPECT_TRUE(iface->getAddress(foreign, &name, &purpose));
    EXPECT_EQ(name, "theirs");
    EXPECT_EQ(purpose, wallet::AddressPurpose::SEND);

    EXPECT_TRUE(iface->setAddressReceiveRequest(mine, "1", "pay me"));
    EXPECT_EQ(iface->getAddressReceiveRequests(), std::vector<std::string>{"pay me"});
    // An empty value under an existing id erases that request instead of storing an empty one.
    EXPECT_TRUE(iface->setAddressReceiveRequest(mine, "1", ""));
    EXPECT_TRUE(iface->getAddressReceiveRequests().empty());
}

TEST_P(WalletInterfaceTest, LockedCoinsAndUnload)
{
    auto iface{InterfaceOf(m_context, Wallet())};
    const COutPoint coin{Confirmed(201, 8), 0};
    EXPECT_TRUE(iface->lockCoin(coin, /*write_to_db=*/false));
    EXPECT_TRUE(iface->isLockedCoin(coin));
    std::vector<COutPoint> locked;
    iface->listLockedCoins(locked);
    EXPECT_EQ(locked, std::vector<COutPoint>{coin});
    EXPECT_TRUE(iface->unlockCoin(coin));
    EXPECT_FALSE(iface->isLockedCoin(coin));

    const std::shared_ptr<CWallet> shared{&Wallet(), [](CWallet*) {}};
    ASSERT_TRUE(wallet::RegisterLoadedWallet(m_context, shared));
    EXPECT_EQ(wallet::CopyLoadedWallets(m_context).size(), 1u);
    // The entry is removed although it was registered through a different shared pointer from the
    // interface's own. Neither pointer deletes the wallet, so it can still be used below.
    iface->unloadWallet();
    EXPECT_TRUE(wallet::CopyLoadedWallets(m_context).empty());
    // The interface still reaches the wallet object.
    EXPECT_EQ(iface->getWallet(), &Wallet());
    EXPECT_EQ(iface->getWalletName(), Wallet().GetName());
}

INSTANTIATE_TEST_SUITE_P(Networks, WalletInterfaceTest, ::testing::Values(false, true));

} // namespace
