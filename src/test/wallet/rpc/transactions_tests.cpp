/*
 * Runs the wallet's transaction-history code against a test node: the JSON description of one
 * transaction, the list entries made from it, and the RPC calls that list, look up or sum such
 * entries. The tests put transactions straight into the wallet with a chosen state (confirmed at a
 * height, inactive, conflicted) instead of relaying them, then compare the resulting JSON exactly,
 * often down to the order of member names. The chain belongs to the whole suite while the wallet
 * belongs to one test, so heights are written relative to the current tip. Depth follows from the
 * wallet's last processed block, which a test can move without mining.
 */
#include <wallet/rpc/transactions.h>

#include <common/keys/key_io.h>
#include <common/options/args.h>
#include <common/textforms/core_io.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/threads/sync.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

//! A P2WPKH script of a key hash no wallet here owns.
CScript ForeignScript(uint8_t seed) { return CScript() << OP_0 << std::vector<unsigned char>(20, seed); }

// Gives the address text the RPC output should show for ForeignScript(seed), so the two helpers
// must be called with the same seed to match.
std::string ForeignAddress(uint8_t seed)
{
    CTxDestination dest;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one. The other value-returning helpers here follow
    // the same rule.
    EXPECT_TRUE(DestinationFromScript(ForeignScript(seed), dest));
    return FormatDestination(dest);
}

//! A coinbase of the block at `height` paying `script`.
CTransactionRef Coinbase(int height, const CScript& script, CAmount value)
{
    CMutableTransaction tx;
    CScript sig;
    // The height goes into the input script, so coinbases of different heights have different
    // txids even when they pay the same script.
    sig.PushNumber(height);
    // A default COutPoint is the null outpoint, and a single input with a null outpoint is what
    // makes a transaction a coinbase.
    tx.vin.emplace_back(COutPoint{}, sig << OP_0);
    tx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(tx));
}

//! The keys of the entries of an array, each as "category:vout".
std::vector<std::string> EntryKeys(const UniValue& entries)
{
    // The order of the entries is kept, so comparing the result checks both which entries exist
    // and how they are ordered. An output that is both sent and received shows up twice, as
    // "send:1" and "receive:1".
    std::vector<std::string> keys;
    for (const UniValue& entry : entries.element_values())
        keys.push_back(entry["category"].get_str() + ":" + entry["vout"].text());
    return keys;
}

// Fixture that pairs the suite's shared node with one wallet per test. The helpers build a
// transaction, store it with an explicit state and render it, so a test can pick any depth or
// conflict without the node ever seeing the transaction.
class History : public WalletRpcTest
{
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base class's static one and gtest calls only the hiding one, so
        // the base set-up has to be called explicitly, and before s_node is used.
        WalletRpcTest::SetUpTestSuite();
        // Enough blocks for coinbases of every maturity.
        s_node->Extend(112);
    }

    // gtest builds a new fixture object for each test, so transactions and labels are added to a
    // wallet set up for that test.
    History() { m_wallet = AddWallet("h"); }

    CWallet& W() { return *m_wallet; }
    static const CBlockIndex* Block(int height) { return s_node->Current().m_chain[height]; }
    static int TipHeight() { return s_node->Tip()->nHeight; }
    // The block hash is taken from the active chain, so the height must lie on it. The default
    // position is 1 because position 0 in a block is the coinbase; tests that add a coinbase pass
    // 0 themselves.
    static TxState Confirmed(int height, int pos = 1)
    {
        return TxStateConfirmed{Block(height)->GetBlockHash(), height, pos};
    }

    // The label, even an empty one, is stored with the new address. That is what separates a
    // receipt from change in the entries; see ChangeDest for an address without a label.
    CTxDestination NewDest(const std::string& label)
    {
        auto dest{W().NewReceiveDestination(OutputType::BECH32, label)};
        EXPECT_TRUE(dest);
        return *dest;
    }
    // A destination from the wallet's change side, given no label. Outputs paying it are left out
    // of the lists unless change is asked for.
    CTxDestination ChangeDest()
    {
        auto dest{W().NewChangeDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        return *dest;
    }
    // Stores the transaction directly with the given state. The result refers to the wallet's own
    // record rather than to a copy.
    const CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        CWalletTx* wtx{W().AddToWallet(tx, state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }
    //! A payment from outside into the wallet.
    const CWalletTx& Receive(const std::vector<std::pair<CScript, CAmount>>& outputs, const TxState& state,
                             uint8_t seed)
    {
        // The input spends an outpoint made from the seed. Receipts in one test use different
        // seeds, because two transactions spending the same outpoint would conflict with each
        // other and change the expected fields.
        return Add(TxSpending({ForeignOutpoint(seed)}, outputs), state);
    }
    // Takes the wallet mutex itself, so a test that already holds it calls WalletTxToJSON directly
    // instead.
    UniValue Describe(const CWalletTx& wtx)
    {
        LockGuard lock{W().m_wallet_mutex};
        UniValue entry{UniValue::JOBJ};
        WalletTxToJSON(W(), wtx, entry);
        return entry;
    }
    // Runs the entry builder alone, without the RPC layer. A label of nullopt means no filter,
    // while an empty string is a filter for the empty label. With the fixed false, entries come
    // without description fields such as txid and confirmations.
    UniValue Entries(const CWalletTx& wtx, int min_depth, const std::optional<std::string>& label,
                     bool include_change = false)
    {
        LockGuard lock{W().m_wallet_mutex};
        UniValue entries{UniValue::JARR};
        AppendTxListEntries(W(), wtx, min_depth, false, entries, label, include_change);
        return entries;
    }
    // Moves only the wallet's in-memory idea of the last processed block. Depths are counted from
    // it, so a stored transaction can be made older or younger without touching the node's chain.
    void SetLastBlock(int height)
    {
        LockGuard lock{W().m_wallet_mutex};
        W().SetLastBlockProcessedInMemory(height, Block(height)->GetBlockHash());
    }

    /** A wallet-funded spend of a 1.6 coin receipt: 1.0 to an outside
     *  address, 0.5 back to a change address, 0.1 fee. */
    const CWalletTx& SpendWithChange(uint8_t seed, const TxState& state)
    {
        // The funding has to be in the wallet before the spend, otherwise the input would not
        // count as the wallet's and there would be no send entry or fee. In satoshis: 160,000,000
        // in, 100,000,000 + 50,000,000 out, 10,000,000 left as fee.
        const CWalletTx& funding{
            Receive({{ScriptForDestination(NewDest("in")), 160'000'000}}, Confirmed(TipHeight() - 2), seed)};
        return Add(
            TxSpending({COutPoint{funding.GetHash(), 0}}, {{ForeignScript(seed), 100'000'000},
                                                           {ScriptForDestination(ChangeDest()), 50'000'000}}),
            state);
    }

    std::shared_ptr<CWallet> m_wallet;
};

// ---- description block --------------------------------------------------

TEST_F(History, DescriptionOfAConfirmedCoinbase)
{
    // Block tip - 4 is 5 deep, since depth counts the block itself: tip - (tip - 4) + 1 = 5.
    const int height{TipHeight() - 4};
    const CWalletTx& wtx{
        Add(Coinbase(height, ScriptForDestination(NewDest("")), 50 * COIN), Confirmed(height, 0))};
    const UniValue entry{Describe(wtx)};
    // The exact list also proves what is absent: a confirmed transaction has block fields and no
    // "trusted", and "generated" appears because this is a coinbase.
    EXPECT_EQ(entry.member_names(),
              (std::vector<std::string>{"confirmations", "generated", "blockhash", "blockheight",
                                        "blockindex", "blocktime", "txid", "wtxid", "alternate_wtxids",
                                        "walletconflicts", "mempoolconflicts", "time", "timereceived"}));
    EXPECT_EQ(entry["confirmations"].read_int<int>(), 5);
    EXPECT_TRUE(entry["generated"].read_bool());
    EXPECT_EQ(entry["blockhash"].get_str(), Block(height)->GetBlockHash().HexText());
    EXPECT_EQ(entry["blockheight"].read_int<int>(), height);
    EXPECT_EQ(entry["blockindex"].read_int<int>(), 0);
    EXPECT_EQ(entry["blocktime"].read_int<int64_t>(), int64_t{Block(height)->nTime});
    EXPECT_EQ(entry["txid"].get_str(), wtx.GetHash().HexText());
    EXPECT_EQ(entry["wtxid"].get_str(), wtx.GetWitnessHash().HexText());
    EXPECT_EQ(entry["alternate_wtxids"].to_json(), "[]");
}

TEST_F(History, UnconfirmedStatesGetTrustedAndNoBlockFields)
{
    struct Case
    {
        TxState state;
        int confirmations;
    };
    // A conflicted transaction has the negated depth of the block that conflicts with it: tip - 2
    // is 3 deep, giving -3. Both inactive states give 0, so abandonment cannot be told from this
    // field.
    const std::vector<Case> cases{
        {TxStateInactive{/*abandoned=*/true}, 0},
        {TxStateInactive{/*abandoned=*/false}, 0},
        {TxStateBlockConflicted{Block(TipHeight() - 2)->GetBlockHash(), TipHeight() - 2}, -3},
    };
    uint8_t seed{1};
    for (const Case& c : cases) {
        // The seed moves on with each case, because all three receipts live in the same wallet and
        // must not spend the same outpoint.
        const CWalletTx& wtx{Receive({{ScriptForDestination(NewDest("")), COIN}}, c.state, seed++)};
        const UniValue entry{Describe(wtx)};
        EXPECT_EQ(entry.member_names(),
                  (std::vector<std::string>{"confirmations", "trusted", "txid", "wtxid", "alternate_wtxids",
                                            "walletconflicts", "mempoolconflicts", "time", "timereceived"}));
        EXPECT_EQ(entry["confirmations"].read_int<int>(), c.confirmations);
        EXPECT_FALSE(entry["trusted"].read_bool());
    }
}

TEST_F(History, AlternateWitnessesInByteOrderAndTimesAndOptionalTexts)
{
    const CTransactionRef tx{TxSpending({ForeignOutpoint(3)}, {{ScriptForDestination(NewDest("")), COIN}})};
    Add(tx, TxStateInactive{});
    // Held to the end of the test: it covers the direct edits of mapWallet and the WalletTxToJSON
    // call below.
    LockGuard lock{W().m_wallet_mutex};
    CWalletTx& wtx{W().mapWallet.at(tx->GetHash())};
    // Two more witness forms of the same transaction.
    std::vector<Wtxid> others;
    for (uint8_t byte : {0x02, 0x03}) {
        CMutableTransaction variant{*tx};
        // A txid does not commit to witness data but a wtxid does, so each variant keeps the txid
        // of the stored transaction and gets a wtxid of its own.
        variant.vin[0].scriptWitness.stack = {{byte}};
        const CTransactionRef ref{MakeTransactionRef(std::move(variant))};
        wtx.m_txs.emplace(ref->GetWitnessHash(), ref);
        others.push_back(ref->GetWitnessHash());
    }
    // The wtxids are hashes, so the order of creation says nothing about their byte order. Sorting
    // gives the order the output must have.
    std::sort(others.begin(), others.end());
    // With no smart time set, "time" falls back to the received time, which is why both fields are
    // expected to be 1,700,000,000 below.
    wtx.m_time_smart = 0;
    wtx.m_time_received = 1'700'000'000;
    wtx.EditExtras().m_comment = "for rent";
    wtx.EditExtras().m_to = "landlord";
    wtx.EditExtras().m_replaced_by_txid = Txid::FromUint256(uint256::ONE);

    UniValue entry{UniValue::JOBJ};
    // A "time" member that is already there must be overwritten in place: it keeps its first
    // position in the expected names, and its value is no longer "stale".
    entry.append_pair("time", "stale");
    WalletTxToJSON(W(), wtx, entry);
    EXPECT_EQ(entry.member_names(),
              (std::vector<std::string>{"time", "confirmations", "trusted", "txid", "wtxid",
                                        "alternate_wtxids", "walletconflicts", "mempoolconflicts",
                                        "timereceived", "comment", "to", "replaced_by_txid"}));
    // Only the two added forms are listed; the wtxid of the wallet's main form is left out, having
    // its own "wtxid" field.
    EXPECT_EQ(entry["alternate_wtxids"].to_json(),
              "[\"" + others[0].HexText() + "\",\"" + others[1].HexText() + "\"]");
    EXPECT_EQ(entry["time"].read_int<int64_t>(), 1'700'000'000);
    EXPECT_EQ(entry["timereceived"].read_int<int64_t>(), 1'700'000'000);
    EXPECT_EQ(entry["comment"].get_str(), "for rent");
    EXPECT_EQ(entry["to"].get_str(), "landlord");
    EXPECT_EQ(entry["replaced_by_txid"].get_str(), uint256::ONE.HexText());
}

TEST_F(History, ABlockTheChainDoesNotKnowFailsTheCheckAfterTheBlockFields)
{
    // The height is on the chain but the hash is not, so the fields taken from the stored state
    // succeed and the block lookup fails.
    const CWalletTx& wtx{Receive({{ScriptForDestination(NewDest("")), COIN}},
                                 TxStateConfirmed{uint256::ONE, TipHeight() - 1, 2}, 4)};
    LockGuard lock{W().m_wallet_mutex};
    UniValue entry{UniValue::JOBJ};
    // Only the prefix is compared, which tells a failed internal check from an RPC error without
    // tying the test to the rest of the message.
    EXPECT_EQ(RpcOutcome([&] { WalletTxToJSON(W(), wtx, entry); }).substr(0, 6), "check:");
    // The entry is filled in place and not rolled back: the four fields that need no chain lookup
    // remain, and "blocktime", the first that needs one, is missing.
    EXPECT_EQ(entry.member_names(),
              (std::vector<std::string>{"confirmations", "blockhash", "blockheight", "blockindex"}));
}

TEST_F(History, ReplaceabilityOnlyUnderTheDeprecatedOption)
{
    const CWalletTx& confirmed{
        Receive({{ScriptForDestination(NewDest("")), COIN}}, Confirmed(TipHeight()), 9)};
    // Its input's sequence number signals replaceability.
    const CWalletTx& signalling{Receive({{ScriptForDestination(NewDest("")), COIN}}, TxStateInactive{}, 10)};
    CMutableTransaction final_tx{
        *TxSpending({ForeignOutpoint(11)}, {{ScriptForDestination(NewDest("")), COIN}})};
    // A final sequence number does not signal replaceability, so this transaction gives no answer
    // by itself, unlike the signalling one above.
    final_tx.vin[0].nSequence = CTxIn::SEQUENCE_FINAL;
    const CWalletTx& unconfirmed{Add(MakeTransactionRef(std::move(final_tx)), TxStateInactive{})};
    // Without the option the field is absent altogether, not "unknown".
    EXPECT_TRUE(Describe(unconfirmed).lookup_key("vip125-replaceable").is_null());
    // gArgs is global to the process. All three descriptions are taken while the option is forced,
    // and it is removed right after; if it stayed, the exact member lists in other tests would
    // gain a field.
    gArgs.ForceSetOption("-deprecatedrpc", "vip125");
    const UniValue confirmed_entry{Describe(confirmed)};
    const UniValue signalling_entry{Describe(signalling)};
    const UniValue unconfirmed_entry{Describe(unconfirmed)};
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("deprecatedrpc"); });
    // After "timereceived"; confirmed is never replaceable, and a
    // transaction outside the mempool that does not signal cannot be judged.
    EXPECT_EQ(confirmed_entry.member_names().back(), "vip125-replaceable");
    EXPECT_EQ(confirmed_entry["vip125-replaceable"].get_str(), "no");
    EXPECT_EQ(signalling_entry["vip125-replaceable"].get_str(), "yes");
    EXPECT_EQ(unconfirmed_entry["vip125-replaceable"].get_str(), "unknown");
}

// Help order is not output order: "replaced_by_txid" is documented next to "walletconflicts", yet
// the description writes it after "comment" and "to". The two orders are therefore pinned by
// separate tests.
TEST_F(History, DescriptionDocumentsTwentyFieldsInHelpOrder)
{
    std::vector<std::string> keys;
    for (const RPCResult& field : WalletTxDescriptionDoc())
        keys.push_back(field.m_key_name);
    EXPECT_EQ(keys, (std::vector<std::string>{"confirmations",
                                              "generated",
                                              "trusted",
                                              "blockhash",
                                              "blockheight",
                                              "blockindex",
                                              "blocktime",
                                              "txid",
                                              "wtxid",
                                              "alternate_wtxids",
                                              "walletconflicts",
                                              "replaced_by_txid",
                                              "replaces_txid",
                                              "mempoolconflicts",
                                              "to",
                                              "time",
                                              "timereceived",
                                              "comment",
                                              "vip125-replaceable",
                                              "parent_descs"}));
}

// ---- list entries -------------------------------------------------------

TEST_F(History, AWalletFundedPaymentGivesSendEntriesThenReceiveEntries)
{
    // 5 coins come in and 1 + 2 + 1 + 0 go out, so the fee is 1 coin, shown as -1.00000000.
    const CWalletTx& funding{
        Receive({{ScriptForDestination(NewDest("in")), 5 * COIN}}, Confirmed(TipHeight() - 3), 5)};
    const CTxDestination labelled{NewDest("rent")};
    const CWalletTx& wtx{Add(TxSpending({COutPoint{funding.GetHash(), 0}},
                                        {{ForeignScript(1), COIN},
                                         {ScriptForDestination(labelled), 2 * COIN},
                                         {ForeignScript(2), COIN},
                                         {CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}, 0}}),
                             Confirmed(TipHeight() - 1))};
    // The wallet funded the transaction, so each of its four outputs gives a send entry. Output 1
    // pays the wallet as well and so gives a receive entry too, after all the send entries.
    const UniValue entries{Entries(wtx, 0, std::nullopt)};
    EXPECT_EQ(EntryKeys(entries),
              (std::vector<std::string>{"send:0", "send:1", "send:2", "send:3", "receive:1"}));
    const UniValue& send{entries[1]};
    EXPECT_EQ(send.member_names(), (std::vector<std::string>{"address", "category", "amount", "label", "vout",
                                                             "fee", "abandoned"}));
    // Output 1 is listed from both sides: -2 as sent here, and +2 as received in the last entry.
    EXPECT_EQ(send["amount"].to_json(), "-2.00000000");
    EXPECT_EQ(send["label"].get_str(), "rent");
    // Every send entry carries the whole fee; the data carrier has no address.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(entries[i]["fee"].to_json(), "-1.00000000");
    EXPECT_EQ(entries[0]["address"].get_str(), ForeignAddress(1));
    // The label member is left out when the address has no entry in the address book, rather than
    // being written as an empty string.
    EXPECT_EQ(entries[0].lookup_key("label").is_null(), true);
    EXPECT_TRUE(entries[3].lookup_key("address").is_null());
    const UniValue& receive{entries[4]};
    EXPECT_EQ(receive.member_names(), (std::vector<std::string>{"address", "parent_descs", "category",
                                                                "amount", "label", "vout", "abandoned"}));
    EXPECT_EQ(receive["address"].get_str(), FormatDestination(labelled));
    EXPECT_EQ(receive["amount"].to_json(), "2.00000000");
    EXPECT_EQ(receive["parent_descs"].size(), 1u);

    // Under a label filter there are no send entries, and only that label.
    EXPECT_EQ(EntryKeys(Entries(wtx, 0, "rent")), (std::vector<std::string>{"receive:1"}));
    EXPECT_EQ(Entries(wtx, 0, "other").size(), 0u);
    // A depth below the minimum keeps the send entries only.
    EXPECT_EQ(EntryKeys(Entries(wtx, 3, std::nullopt)),
              (std::vector<std::string>{"send:0", "send:1", "send:2", "send:3"}));
}

TEST_F(History, ChangeOnlyWithIncludeChange)
{
    const CWalletTx& wtx{SpendWithChange(6, Confirmed(TipHeight()))};
    // Output 1 is the change, and both its send and its receive entry are dropped. With the flag
    // set below, both come back.
    EXPECT_EQ(EntryKeys(Entries(wtx, 0, std::nullopt)), (std::vector<std::string>{"send:0"}));
    EXPECT_EQ(EntryKeys(Entries(wtx, 0, std::nullopt, /*include_change=*/true)),
              (std::vector<std::string>{"send:0", "send:1", "receive:1"}));
}

TEST_F(History, AnEmptyLabelIsNoChangeAndAnAbandonedEntrySaysSo)
{
    const CWalletTx& wtx{
        Receive({{ScriptForDestination(NewDest("")), COIN}}, TxStateInactive{/*abandoned=*/true}, 7)};
    // A filter for the empty label must match an address stored with an empty label. If an empty
    // label were treated as no label, this receipt would count as change and vanish.
    const UniValue entries{Entries(wtx, 0, "")};
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["label"].get_str(), "");
    EXPECT_TRUE(entries[0]["abandoned"].read_bool());
    const CWalletTx& other{Receive({{ScriptForDestination(NewDest("")), COIN}}, Confirmed(TipHeight()), 8)};
    EXPECT_FALSE(Entries(other, 0, std::nullopt)[0]["abandoned"].read_bool());
}

TEST_F(History, CoinbaseCategoriesFollowTheDepth)
{
    // With the block at tip - 105, the highest case, height + 100 = tip - 5, is still on the
    // chain, as SetLastBlock needs.
    const int height{TipHeight() - 105};
    const CWalletTx& wtx{
        Add(Coinbase(height, ScriptForDestination(NewDest("")), 50 * COIN), Confirmed(height, 0))};
    struct Case
    {
        int last_height;
        std::string category;
    };
    // Depth = last - height + 1.
    const std::vector<Case> cases{
        {height + 100, "generate"}, {height + 99, "immature"}, {height, "immature"}};
    for (const Case& c : cases) {
        SetLastBlock(c.last_height);
        EXPECT_EQ(EntryKeys(Entries(wtx, 0, std::nullopt)), (std::vector<std::string>{c.category + ":0"}))
            << c.last_height;
    }
    // The last block goes back to the tip before the next part. An inactive coinbase is in no
    // active block, so it is an "orphan" rather than immature.
    SetLastBlock(TipHeight());
    const CWalletTx& orphan{
        Add(Coinbase(height + 1, ScriptForDestination(NewDest("")), 50 * COIN), TxStateInactive{})};
    EXPECT_EQ(EntryKeys(Entries(orphan, 0, std::nullopt)), (std::vector<std::string>{"orphan:0"}));
}

// ---- listtransactions ---------------------------------------------------

TEST_F(History, ListTransactionsWindowsRunOldestToNewest)
{
    EXPECT_EQ(Call("listtransactions", "[]").to_json(), "[]");
    std::vector<Txid> txids;
    for (uint8_t i = 0; i < 3; ++i) {
        txids.push_back(Receive({{ScriptForDestination(NewDest("")), COIN}}, Confirmed(TipHeight() - 3 + i),
                                static_cast<uint8_t>(20 + i))
                            .GetHash());
    }
    // Reduces a list to its txids in the order returned, so each case checks selection and order
    // together.
    const auto ids{[](const UniValue& list) {
        std::vector<std::string> result;
        for (const UniValue& entry : list.element_values())
            result.push_back(entry["txid"].get_str());
        return result;
    }};
    const std::string a{txids[0].HexText()}, b{txids[1].HexText()}, c{txids[2].HexText()};
    struct Case
    {
        std::string params;
        std::vector<std::string> txids;
    };
    // Count and skip work from the newest entry, but the result runs oldest first: with a, b, c,
    // count 2 and skip 1 drops c, takes b and a, and returns a, b. A skip of 3 or more leaves
    // nothing. The cases with 2147483647 need count plus skip to be handled without overflowing an
    // int.
    const std::vector<Case> cases{
        {"[]", {a, b, c}},
        {"[\"*\", 2, 1]", {a, b}},
        {"[null, 0]", {}},
        {"[\"*\", 5, 3]", {}},
        {"[\"*\", 2147483647, 1]", {a, b}},
        {"[\"*\", 2147483647, 2147483647]", {}},
        {"[\"*\", 1, 0, true]", {c}},
    };
    for (const Case& cs : cases)
        EXPECT_EQ(ids(Call("listtransactions", cs.params)), cs.txids) << cs.params;
}

TEST_F(History, ListTransactionsReversesTheEntriesOfOneTransaction)
{
    // The funding must be older than the spend, since the window is cut from a list that starts
    // with the newest transaction.
    const CWalletTx& funding{
        Receive({{ScriptForDestination(NewDest("in")), 5 * COIN}}, Confirmed(TipHeight() - 3), 30)};
    const CTxDestination mine{NewDest("mine")};
    Add(TxSpending({COutPoint{funding.GetHash(), 0}},
                   {{ScriptForDestination(mine), 2 * COIN}, {ForeignScript(3), COIN}}),
        Confirmed(TipHeight()));
    // Newest transaction: send 0, send 1, receive 0; then the funding's receive 0.
    EXPECT_EQ(EntryKeys(Call("listtransactions", "[\"*\", 3]")),
              (std::vector<std::string>{"receive:0", "send:1", "send:0"}));
    // A window boundary inside one transaction.
    EXPECT_EQ(EntryKeys(Call("listtransactions", "[\"*\", 2, 1]")),
              (std::vector<std::string>{"receive:0", "send:1"}));
    // Skipping the two send entries leaves receive:0 of the spend and receive:0 of the funding.
    // They look alike here because the keys carry no txid.
    EXPECT_EQ(EntryKeys(Call("listtransactions", "[\"*\", 10, 2]")),
              (std::vector<std::string>{"receive:0", "receive:0"}));
    // The label filter drops the send entries, including the one for the output that pays "mine".
    const UniValue labelled{Call("listtransactions", "[\"mine\"]")};
    EXPECT_EQ(EntryKeys(labelled), (std::vector<std::string>{"receive:0"}));
    EXPECT_EQ(labelled[0]["label"].get_str(), "mine");
}

TEST_F(History, ListTransactionsArgumentErrors)
{
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // These cases also fix the order of the checks: with count and skip both negative, the count
    // is reported. 2147483648 is one above the largest 32-bit int and fails in number conversion,
    // before any range check of the command. An empty label is refused here, although the entry
    // builder accepts it as a filter.
    const std::vector<Case> cases{
        {"[\"\"]", "error -8: Label argument must be a valid label name or \"*\"."},
        {"[\"*\", -1, -1]", "error -8: Negative count"},
        {"[\"*\", 1, -1]", "error -8: Negative from"},
        {"[\"*\", 2147483648]", "error -1: JSON integer out of range"},
        {"[\"*\", \"10\"]",
         "error -3: Wrong type passed:\n{\n    \"Position 2 (count)\": \"JSON value of type "
         "string is not of expected type number\"\n}"},
        {"[1]",
         "error -3: Wrong type passed:\n{\n    \"Position 1 (label)\": \"JSON value of type number is not "
         "of expected type string\"\n}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Outcome("listtransactions", c.params), c.outcome) << c.params;
}

TEST_F(History, ListTransactionsHelpDescription)
{
    const std::string help{WalletCommandHelp("listtransactions")};
    EXPECT_NE(
        help.find("For instance, a wallet transaction that pays three addresses \u2014 one wallet-owned and "
                  "two external \u2014 will produce \nfour entries."),
        std::string::npos);
}

// ---- gettransaction -----------------------------------------------------

TEST_F(History, GetTransactionOfAPaymentWithChange)
{
    // The wallet's balance changes by -1.6 + 0.5 = -1.1 coins. "amount" leaves out the fee of
    // -0.1, so it is -1.0, the sum paid outside.
    const CWalletTx& wtx{SpendWithChange(40, Confirmed(TipHeight()))};
    const UniValue result{Call("gettransaction", "[\"" + wtx.GetHash().HexText() + "\"]")};
    EXPECT_EQ(result["amount"].to_json(), "-1.00000000");
    EXPECT_EQ(result["fee"].to_json(), "-0.10000000");
    const std::vector<std::string> names{result.member_names()};
    EXPECT_EQ(names.front(), "amount");
    EXPECT_EQ(names[1], "fee");
    EXPECT_EQ(names[2], "confirmations");
    // The members from "confirmations" on are the common description, whose length depends on the
    // transaction, so the closing members are checked from the end.
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"details", "hex", "lastprocessedblock"}));
    EXPECT_EQ(EntryKeys(result["details"]), (std::vector<std::string>{"send:0"}));
    // No "label" here, because the outside address is not in the wallet's address book.
    EXPECT_EQ(result["details"][0].member_names(),
              (std::vector<std::string>{"address", "category", "amount", "vout", "fee", "abandoned"}));
    EXPECT_EQ(result["hex"].get_str(), TransactionToHex(*wtx.GetTx()));

    // Verbose: the change output alone says so; include_watchonly changes nothing.
    const UniValue verbose{Call("gettransaction", "[\"" + wtx.GetHash().HexText() + "\", false, true]")};
    const UniValue& vout{verbose["decoded"]["vout"]};
    ASSERT_EQ(vout.size(), 2u);
    EXPECT_TRUE(vout[0].lookup_key("ischange").is_null());
    EXPECT_TRUE(vout[1]["ischange"].read_bool());
    // The raw hex is already a member of the result itself, so the decoded object does not repeat
    // it.
    EXPECT_TRUE(verbose["decoded"].lookup_key("hex").is_null());
    EXPECT_EQ(Call("gettransaction", "[\"" + wtx.GetHash().HexText() + "\", true]").to_json(),
              result.to_json());
}

TEST_F(History, GetTransactionOfAReceiptAndOfAnImmatureCoinbase)
{
    const CWalletTx& receipt{
        Receive({{ScriptForDestination(NewDest("")), 3 * COIN}}, Confirmed(TipHeight()), 41)};
    const UniValue result{Call("gettransaction", "[\"" + receipt.GetHash().HexText() + "\"]")};
    EXPECT_EQ(result["amount"].to_json(), "3.00000000");
    // The wallet funded none of the inputs, so there is no fee to report and the member is absent
    // rather than zero.
    EXPECT_TRUE(result.lookup_key("fee").is_null());

    const int height{TipHeight() - 10};
    const CWalletTx& coinbase{
        Add(Coinbase(height, ScriptForDestination(NewDest("")), 50 * COIN), Confirmed(height, 0))};
    const UniValue immature{Call("gettransaction", "[\"" + coinbase.GetHash().HexText() + "\"]")};
    // At 11 deep the coinbase is not yet spendable and adds nothing to the total, while its detail
    // entry still shows the full 50 coins.
    EXPECT_EQ(immature["amount"].to_json(), "0.00000000");
    EXPECT_EQ(EntryKeys(immature["details"]), (std::vector<std::string>{"immature:0"}));
    EXPECT_EQ(immature["details"][0]["amount"].to_json(), "50.00000000");
}

TEST_F(History, GetTransactionErrors)
{
    const std::string unknown(64, 'a');
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // The first id is well formed but unknown to the wallet, so it passes parsing and fails in the
    // lookup. The last has the right length and one character that is not hexadecimal, so it
    // passes the length check and fails the next one.
    const std::vector<Case> cases{
        {"[\"" + unknown + "\"]", "error -5: Invalid or non-wallet transaction id"},
        {"[\"abc\"]", "error -8: txid must be of length 64 (not 3, for 'abc')"},
        {"[\"" + std::string(63, 'a') + "g\"]",
         "error -8: txid must be hexadecimal string (not <64 characters>)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Outcome("gettransaction", c.params), c.outcome) << c.params;
}

// ---- listsinceblock -----------------------------------------------------

TEST_F(History, ListSinceBlockOnTheWalletsChain)
{
    const int tip{TipHeight()};
    // Confirmed 1, 3 and 6 deep, and one unconfirmed.
    Receive({{ScriptForDestination(NewDest("")), COIN}}, Confirmed(tip), 50);
    Receive({{ScriptForDestination(NewDest("")), COIN}}, Confirmed(tip - 2), 51);
    Receive({{ScriptForDestination(NewDest("")), COIN}}, Confirmed(tip - 5), 52);
    Receive({{ScriptForDestination(NewDest("")), COIN}}, TxStateInactive{}, 53);
    // Depth identifies each receipt, since all four differ. The depths are sorted so that the test
    // does not depend on the order of the list.
    const auto confirmations{[&](const std::string& params) {
        const UniValue result{Call("listsinceblock", params)};
        std::vector<int> depths;
        for (const UniValue& entry : result["transactions"].element_values())
            depths.push_back(entry["confirmations"].read_int<int>());
        std::sort(depths.begin(), depths.end());
        return depths;
    }};
    EXPECT_EQ(confirmations("[]"), (std::vector<int>{0, 1, 3, 6}));
    EXPECT_EQ(confirmations("[\"\"]"), (std::vector<int>{0, 1, 3, 6}));
    // The given block itself is excluded: for the tip only the unconfirmed receipt is left, and
    // for tip - 5 the receipt in that block, 6 deep, is left out.
    EXPECT_EQ(confirmations("[\"" + Block(tip)->GetBlockHash().HexText() + "\"]"), (std::vector<int>{0}));
    EXPECT_EQ(confirmations("[\"" + Block(tip - 5)->GetBlockHash().HexText() + "\"]"),
              (std::vector<int>{0, 1, 3}));

    const UniValue all{Call("listsinceblock", "[]")};
    EXPECT_EQ(all.member_names(), (std::vector<std::string>{"transactions", "removed", "lastblock"}));
    EXPECT_EQ(all["removed"].to_json(), "[]");
    EXPECT_EQ(all["lastblock"].get_str(), Block(tip)->GetBlockHash().HexText());
    // "lastblock" is the block that is the given number deep: 6 means tip - 6 + 1 = tip - 5. A
    // number beyond the chain's length, as in the next call, ends at block 0 instead of failing.
    EXPECT_EQ(Call("listsinceblock", "[null, 6]")["lastblock"].get_str(),
              Block(tip - 5)->GetBlockHash().HexText());
    EXPECT_EQ(Call("listsinceblock", "[null, 100000]")["lastblock"].get_str(),
              Block(0)->GetBlockHash().HexText());
    // With the fourth argument false the "removed" member is left out, not returned as an empty
    // array.
    EXPECT_EQ(Call("listsinceblock", "[null, 1, false, false]").member_names(),
              (std::vector<std::string>{"transactions", "lastblock"}));
}

TEST_F(History, ListSinceBlockErrors)
{
    const std::string unknown(64, 'b');
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // The first case has two bad arguments, an unknown block and a count of 0, and shows that the
    // block is looked up first. The last shows that "*", which listtransactions takes as a
    // wildcard, is refused as a label filter here.
    const std::vector<Case> cases{
        {"[\"" + unknown + "\", 0]", "error -5: Block not found"},
        {"[\"xyz\"]", "error -8: blockhash must be of length 64 (not 3, for 'xyz')"},
        {"[null, 0]", "error -8: Invalid parameter"},
        {"[null, -3]", "error -8: Invalid parameter"},
        {"[null, 1, false, true, false, \"*\"]", "error -11: Invalid label name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Outcome("listsinceblock", c.params), c.outcome) << c.params;
}

TEST_F(History, ListSinceABlockOfALosingBranchListsItsTransactionsAsRemoved)
{
    // A side block at the tip's height: the first-seen tip stays active.
    const CBlockIndex* fork{Block(TipHeight() - 1)};
    // The address is created before the block is mined, so the wallet already knows the script the
    // side coinbase pays.
    const CScript script{ScriptForDestination(NewDest("side"))};
    const CBlockIndex* side{MineWith(*s_node, *fork, {}, script)};
    // Both must hold for the test to mean anything: the block was made, and it did not become the
    // active tip.
    ASSERT_NE(side, nullptr);
    ASSERT_NE(side, s_node->Tip());
    CBlock block;
    // The coinbase is read back from the node, because the "removed" list is built from the side
    // block's transactions and the wallet must hold the very same one.
    ASSERT_TRUE(s_node->Chain().findBlock(side->GetBlockHash(), interfaces::FoundBlock().data(block)));
    const CWalletTx& orphan{Add(block.vtx[0], TxStateInactive{})};
    Receive({{ScriptForDestination(NewDest("")), COIN}}, Confirmed(TipHeight() - 3), 60);

    // The fork point tip - 1 is 2 deep, so only depths below 2 are listed. The orphan at 0
    // qualifies and the receipt at tip - 3, 4 deep, does not. "removed" comes from walking the
    // side block back to the fork point.
    const UniValue result{Call("listsinceblock", "[\"" + side->GetBlockHash().HexText() + "\"]")};
    // Above the fork point: the orphaned coinbase (depth 0), not the older receipt.
    EXPECT_EQ(EntryKeys(result["transactions"]), (std::vector<std::string>{"orphan:0"}));
    ASSERT_EQ(result["removed"].size(), 1u);
    EXPECT_EQ(result["removed"][0]["txid"].get_str(), orphan.GetHash().HexText());
    EXPECT_EQ(result["removed"][0]["label"].get_str(), "side");
    // Under a label filter both arrays keep only that label.
    const UniValue other{
        Call("listsinceblock", "[\"" + side->GetBlockHash().HexText() + "\", 1, false, true, false, \"x\"]")};
    EXPECT_EQ(other["transactions"].size(), 0u);
    EXPECT_EQ(other["removed"].size(), 0u);
}

TEST_F(History, ListSinceABlockAboveTheWalletsLastBlock)
{
    // The node's tip moves on by a block that pays the wallet; the wallet
    // has not processed it yet.
    const int last{TipHeight()};
    const CBlockIndex* ahead{MineWith(*s_node, *s_node->Tip(), {}, ScriptForDestination(NewDest("ahead")))};
    ASSERT_EQ(ahead, s_node->Tip());
    CBlock block;
    ASSERT_TRUE(s_node->Chain().findBlock(ahead->GetBlockHash(), interfaces::FoundBlock().data(block)));
    const CWalletTx& coinbase{Add(block.vtx[0], TxStateInactive{})};
    // Puts the wallet at the old tip, one block behind the node, so the requested block lies above
    // everything the wallet has processed.
    SetLastBlock(last);

    const UniValue result{Call("listsinceblock", "[\"" + ahead->GetBlockHash().HexText() + "\"]")};
    // T = 1: only depth 0 is listed; the block above the wallet's last one
    // is walked for "removed"; "lastblock" is the wallet's own.
    EXPECT_EQ(EntryKeys(result["transactions"]), (std::vector<std::string>{"orphan:0"}));
    ASSERT_EQ(result["removed"].size(), 1u);
    EXPECT_EQ(result["removed"][0]["txid"].get_str(), coinbase.GetHash().HexText());
    EXPECT_EQ(result["lastblock"].get_str(), Block(last)->GetBlockHash().HexText());
}

// ---- received lists -----------------------------------------------------

TEST_F(History, ReceivedByAddressAndByLabel)
{
    const int tip{TipHeight()};
    // a1 and a2 share one label, so they stay two rows by address but merge into one row by label.
    const CTxDestination a1{NewDest("a")}, a2{NewDest("a")}, empty{NewDest("b")}, unlabelled{NewDest("")};
    const CTxDestination change{ChangeDest()};
    // a1 twice in one transaction, 3 deep; a2 10 deep; change and an
    // unconfirmed payment to unlabelled.
    const CWalletTx& twice{Receive({{ScriptForDestination(a1), COIN}, {ScriptForDestination(a1), 2 * COIN}},
                                   Confirmed(tip - 2), 70)};
    Receive({{ScriptForDestination(a2), 5 * COIN}}, Confirmed(tip - 9), 71);
    Receive({{ScriptForDestination(change), 7 * COIN}}, Confirmed(tip), 72);
    Receive({{ScriptForDestination(unlabelled), 4 * COIN}}, TxStateInactive{}, 73);
    // An address book entry for somebody else's address. It must not turn up as an empty receiving
    // address below.
    W().StoreAddressBookEntry(CTxDestination{WitnessV0KeyHash{uint160{}}}, "foreign", AddressPurpose::SEND);

    // Flattens each row to "address label amount confirmations", with no address part for rows by
    // label. An empty label leaves two spaces in a row, which explains the odd spacing in the
    // expected strings. The rows are sorted because the order by address is not fixed in advance.
    const auto rows{[&](const std::string& method, const std::string& params) {
        std::vector<std::string> result;
        const UniValue list{Call(method, params)};
        for (const UniValue& row : list.element_values()) {
            const UniValue& address{row.lookup_key("address")};
            result.push_back((address.is_null() ? "" : address.get_str() + " ") + row["label"].get_str() +
                             " " + row["amount"].to_json() + " " + row["confirmations"].text());
        }
        std::sort(result.begin(), result.end());
        return result;
    }};
    const std::string s1{FormatDestination(a1)}, s2{FormatDestination(a2)}, se{FormatDestination(empty)},
        su{FormatDestination(unlabelled)};
    const auto sorted{[](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }};
    EXPECT_EQ(rows("listreceivedbyaddress", "[]"), sorted({s1 + " a 3.00000000 3", s2 + " a 5.00000000 10"}));
    // A minimum depth of 0 lets the unconfirmed 4 coins in. The 7 coins paid to the change address
    // stay out at either depth.
    EXPECT_EQ(rows("listreceivedbyaddress", "[0]"),
              sorted({s1 + " a 3.00000000 3", s2 + " a 5.00000000 10", su + "  4.00000000 0"}));
    // Include empty adds the wallet's addresses only, not the send entry.
    const std::vector<std::string> with_empty{rows("listreceivedbyaddress", "[1, true]")};
    EXPECT_NE(std::find(with_empty.begin(), with_empty.end(), se + " b 0.00000000 0"), with_empty.end());
    // The minimum depth is 1 again, so the unconfirmed payment does not count and this address
    // appears as an empty one, with zero amount and zero confirmations.
    EXPECT_NE(std::find(with_empty.begin(), with_empty.end(), su + "  0.00000000 0"), with_empty.end());
    for (const std::string& row : with_empty)
        EXPECT_EQ(row.find("foreign"), std::string::npos);

    const UniValue filtered{Call("listreceivedbyaddress", "[1, false, false, \"" + s1 + "\"]")};
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].member_names(),
              (std::vector<std::string>{"address", "amount", "confirmations", "label", "txids"}));
    // One txid is recorded per matching output, so a transaction that pays the address twice is
    // listed twice.
    EXPECT_EQ(filtered[0]["txids"].to_json(),
              "[\"" + twice.GetHash().HexText() + "\",\"" + twice.GetHash().HexText() + "\"]");
    // An empty address filter acts as no filter, giving the same two rows as the plain call.
    EXPECT_EQ(Call("listreceivedbyaddress", "[1, false, false, \"\"]").size(), 2u);
    // Even when asked for by name and with empty rows included, a change address gives no row.
    EXPECT_EQ(Call("listreceivedbyaddress", "[1, true, false, \"" + FormatDestination(change) + "\"]").size(),
              0u);
    EXPECT_EQ(Outcome("listreceivedbyaddress", "[1, false, false, \"nonsense\"]"),
              "error -4: address_filter parameter was invalid");

    // The amounts of a1 and a2 add up to 3 + 5 = 8, and the confirmations are those of the
    // youngest receipt, the smaller of 3 and 10.
    EXPECT_EQ(rows("listreceivedbylabel", "[]"), (std::vector<std::string>{"a 8.00000000 3"}));
    const UniValue labels{Call("listreceivedbylabel", "[0, true]")};
    std::vector<std::string> names;
    for (const UniValue& row : labels.element_values())
        names.push_back(row["label"].get_str());
    // Byte order of the labels, the empty label first.
    EXPECT_EQ(names, (std::vector<std::string>{"", "a", "b"}));
    // Only the unconfirmed 4 coins. Had the change been counted under the empty label, this would
    // be 11.
    EXPECT_EQ(labels[0]["amount"].to_json(), "4.00000000");
}

TEST_F(History, ReceivedCoinbasesByMaturity)
{
    const int tip{TipHeight()};
    const CTxDestination dest{NewDest("mined")};
    // Three coinbases to one address: 50 coins at depth 11, immature; 25 coins at depth 106,
    // mature; 12 coins in no block. The amounts differ so that a sum tells which of them were
    // counted.
    Add(Coinbase(tip - 10, ScriptForDestination(dest), 50 * COIN), Confirmed(tip - 10, 0));
    Add(Coinbase(tip - 105, ScriptForDestination(dest), 25 * COIN), Confirmed(tip - 105, 0));
    Add(Coinbase(tip + 1, ScriptForDestination(dest), 12 * COIN), TxStateInactive{});
    // An empty list becomes "none", so that a missing row shows up as a mismatch instead of as an
    // access to a first row that is not there.
    const auto amount{[&](const std::string& params) {
        const UniValue rows{Call("listreceivedbyaddress", params)};
        return rows.empty() ? std::string{"none"} : rows[0]["amount"].to_json();
    }};
    EXPECT_EQ(amount("[]"), "25.00000000");
    // A negative minimum depth does not let in the orphaned coinbase, whose depth is 0.
    EXPECT_EQ(amount("[-5]"), "25.00000000");
    // Including immature coinbases gives 50 + 25 = 75. By label the same flag is the fourth
    // argument, as there is no address filter before it; with a minimum depth of 0 the total is
    // still 75 and not 87, so the orphan stays out there too.
    EXPECT_EQ(amount("[1, false, false, null, true]"), "75.00000000");
    EXPECT_EQ(Call("listreceivedbylabel", "[0, false, false, true]")[0]["amount"].to_json(), "75.00000000");
}

} // namespace
