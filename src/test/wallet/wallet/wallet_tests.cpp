/*
 * Checks a wallet object's state in memory and, for the flags word and the best block, the bytes
 * it leaves in its database. Those stored values are read with the sqlite3 command line tool, so
 * the tests call Release on the wallet's file first and only then query it. Depth, maturity and
 * expiry are checked against a real regtest chain, with the wallet told by hand which block it
 * processed last. Broken preconditions are checked as death tests, which build their wallet inside
 * the dying statement.
 */
#include <wallet/wallet/wallet.h>

#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace wallet;
using namespace wallet_test;

namespace {

// Gives the stored value as upper-case hex, cut at the first newline. With no flags record the
// query prints nothing, so the result is an empty string and the caller's comparison fails.
std::string FlagsRecordValue(const std::filesystem::path& file)
{
    // The key is the type string alone: its length byte, then "flags".
    const CliResult r = RunSqlite3(file, "SELECT hex(value) FROM main WHERE hex(key) = '05666C616773';");
    EXPECT_TRUE(r.ok) << r.output;
    return r.output.substr(0, r.output.find('\n'));
}

TEST(WalletObject, DisplayNameAndLogPrefix)
{
    LogCapture capture;
    WalletFile unnamed;
    WalletFile named{"w1"};
    EXPECT_EQ(unnamed.Wallet().DisplayName(), "default wallet");
    EXPECT_EQ(named.Wallet().DisplayName(), "w1");
    unnamed.Wallet().WalletLogPrintf("hello %d\n", 7);
    named.Wallet().WalletLogPrintf("there\n");
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "[default wallet] hello 7"));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "[w1] there"));
}

TEST(WalletObject, InitialValues)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    // The largest possible time stands for "no birth time yet", so the first real time passed to
    // LowerBirthTime is lower and replaces it.
    EXPECT_EQ(w.GetBirthTime(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(w.GetWalletFlags(), 0u);
    EXPECT_TRUE(w.HasPrivateKeysEnabled());
    EXPECT_FALSE(w.HaveChain());
    EXPECT_EQ(w.m_tx_confirm_target, 6u);
    EXPECT_EQ(w.m_min_tx_fee, CFeeRate{1000});
    EXPECT_EQ(w.m_discard_fee, CFeeRate{10000});
    EXPECT_EQ(w.m_max_tx_fee, 10000000);
    EXPECT_EQ(w.m_keypool_size, 1000);
    EXPECT_EQ(w.m_address_type, OutputType::BECH32);
    // A wallet that was never attached writes no best block and expires nothing.
    {
        LockGuard lock{w.m_wallet_mutex};
        w.WriteBestBlock();
        EXPECT_FALSE(w.IsTxExpired(Txid{}));
        CTxIn in;
        in.prevout = COutPoint{Txid::FromUint256(uint256::ONE), 0};
        // An outpoint whose transaction the wallet doesn't hold gives 0 rather than an error.
        EXPECT_EQ(w.FindWalletOutput(in), 0);
    }
    EXPECT_EQ(CountRecords(file.Db(), "bestblock"), 0);
    EXPECT_EQ(CountRecords(file.Db(), "bestblock_nomerkle"), 0);
}

TEST(WalletObject, BirthTimeOnlyDecreases)
{
    WalletFile file;
    // 500 replaces the initial maximum; the later 600 is above it and is ignored.
    file.Wallet().LowerBirthTime(500);
    file.Wallet().LowerBirthTime(600);
    EXPECT_EQ(file.Wallet().GetBirthTime(), 500);
}

TEST(WalletObject, NextResubmitTimeWithinBounds)
{
    for (int i = 0; i < 50; ++i) {
        const auto before = NodeClock::now();
        const auto next = NextResubmitTime();
        const auto after = NodeClock::now();
        // The call reads the clock somewhere between the two samples, so the lower bound counts
        // from the earlier one and the upper bound from the later one. Swapping them could make a
        // correct result fail. The loop repeats the check because one draw says little about a
        // range.
        EXPECT_GE(next, before + std::chrono::hours{12});
        EXPECT_LT(next, after + std::chrono::hours{36});
    }
}

TEST(WalletFlags, InitLoadSetUnset)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    // Bits 34 (descriptors) and 33 (blank) are set. Setting avoid-reuse, bit 0, and clearing blank
    // then gives 0x400000001.
    EXPECT_EQ(w.GetWalletFlags(), 0x600000000u);
    EXPECT_TRUE(w.IsWalletFlagSet(WALLET_FLAG_BLANK));
    w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    {
        WalletBatch batch{w.Database()};
        w.ClearBlankFlag(batch);
    }
    EXPECT_EQ(w.GetWalletFlags(), 0x400000001u);

    // Bit 36 is never tolerated; an unknown low bit is kept.
    EXPECT_FALSE(w.LoadWalletFlags(w.GetWalletFlags() | (uint64_t{1} << 36)));
    // A refused load leaves the word in memory as it was.
    EXPECT_EQ(w.GetWalletFlags(), 0x400000001u);
    // Loading replaces the word in memory but writes nothing, which is why the record read below
    // still holds 0x400000001 and not this value.
    EXPECT_TRUE(w.LoadWalletFlags(0x400000008u));
    EXPECT_TRUE(w.IsWalletFlagSet(0x8));
    file.Release();
    // The stored word is the last one written, little-endian.
    EXPECT_EQ(FlagsRecordValue(file.File()), "0100000004000000");
}

TEST(WalletFlags, FailedWritesThrowAndKeepMemory)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    file.Db().fail_writes = true;
    try {
        w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "InitWalletFlags: writing wallet flags failed");
    }
    // A failed init must leave the word at zero, because InitWalletFlags asserts that on entry and
    // the retry below would otherwise abort.
    EXPECT_EQ(w.GetWalletFlags(), 0u);
    file.Db().fail_writes = false;
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    file.Db().fail_writes = true;
    try {
        w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetWalletFlagWithDB: writing wallet flags failed");
    }
    // Unlike init, setting and unsetting change memory before they write, so after the exception
    // memory and database disagree: the flag is on here and off in the record.
    EXPECT_TRUE(w.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    try {
        w.UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UnsetWalletFlagWithDB: writing wallet flags failed");
    }
    EXPECT_FALSE(w.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    file.Release();
    // Only the second init reached the database: 0x400000000 in little-endian byte order.
    EXPECT_EQ(FlagsRecordValue(file.File()), "0000000004000000");
}

TEST(WalletFlags, InitPreconditions)
{
    // Bit 40 lies in the upper half of the word, where every flag must be a known one. The pattern
    // is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            WalletFile file;
            file.Wallet().InitWalletFlags(uint64_t{1} << 40);
        },
        "\\(\\(flags & KNOWN_WALLET_FLAGS\\) >> 32\\) == \\(flags >> 32\\)");
    // The first call leaves the word non-zero, so the second one aborts.
    EXPECT_DEATH(
        {
            WalletFile file;
            file.Wallet().InitWalletFlags(WALLET_FLAG_BLANK);
            file.Wallet().InitWalletFlags(WALLET_FLAG_BLANK);
        },
        "m_wallet_flags == 0");
}

/** Depths on a real regtest chain whose tip is at height 201. */
class WalletDepth : public ::testing::TestWithParam<bool>
{
protected:
    // The last processed block has to be set before any depth is asked for, since depths count
    // back from it and the wallet asserts that it is known.
    WalletDepth()
    {
        CChainParams::RegTestOptions options;
        options.recycle = GetParam();
        m_node = std::make_unique<test_chainiface::InterfaceNode>(nullptr, false,
                                                                  CChainParams::MakeRegTest(options));
        m_node->Extend(201);
        m_file = std::make_unique<WalletFile>("", &m_node->Chain());
        const CBlockIndex* tip = m_node->Tip();
        Wallet().SetLastBlockProcessed(tip->nHeight, tip->GetBlockHash());
    }
    CWallet& Wallet() { return m_file->Wallet(); }
    /** A wallet transaction in `state`, stored in the wallet's map. */
    const CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        // A repeated txid would not be inserted and fails the expectation, so callers vary the
        // second argument of VariantTx. The reference returned is to the map's own entry, which
        // lets a test compare addresses with GetWalletTx.
        auto [it, inserted] = Wallet().mapWallet.try_emplace(tx->GetHash(), tx, state);
        EXPECT_TRUE(inserted);
        return it->second;
    }
    uint256 HashAt(int height) { return m_node->Chain().getBlockHash(height); }

    // Declared before the wallet file so that it is destroyed after it: the wallet keeps a pointer
    // to this node's chain.
    std::unique_ptr<test_chainiface::InterfaceNode> m_node;
    std::unique_ptr<WalletFile> m_file;
};

TEST_P(WalletDepth, DepthMaturityExpiry)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    ASSERT_EQ(w.GetLastBlockHeight(), 201);
    // Depth is tip height minus block height plus one: height 201 gives 1, height 151 gives 51,
    // height 2 gives 200 and height 1 gives 201. A conflict counts the same way but negative, so
    // one at the tip gives -1.
    const CWalletTx& at_tip = Add(VariantTx({{1}}, 1), TxStateConfirmed{HashAt(201), 201, 1});
    const CWalletTx& at_151 = Add(VariantTx({{1}}, 2), TxStateConfirmed{HashAt(151), 151, 1});
    const CWalletTx& depth_200 = Add(VariantTx({{1}}, 3), TxStateConfirmed{HashAt(2), 2, 1});
    const CWalletTx& depth_201 = Add(VariantTx({{1}}, 4), TxStateConfirmed{HashAt(1), 1, 1});
    const CWalletTx& conflicted = Add(VariantTx({{1}}, 5), TxStateBlockConflicted{HashAt(201), 201});
    const CWalletTx& mempool = Add(VariantTx({{1}}, 6), TxStateInMempool{});
    const CWalletTx& inactive = Add(VariantTx({{1}}, 7), TxStateInactive{});
    EXPECT_EQ(w.TxConfirmationDepth(at_tip), 1);
    EXPECT_EQ(w.TxConfirmationDepth(at_151), 51);
    EXPECT_EQ(w.TxConfirmationDepth(depth_200), 200);
    EXPECT_EQ(w.TxConfirmationDepth(depth_201), 201);
    EXPECT_EQ(w.TxConfirmationDepth(conflicted), -1);
    EXPECT_EQ(w.TxConfirmationDepth(mempool), 0);
    EXPECT_EQ(w.TxConfirmationDepth(inactive), 0);
    EXPECT_EQ(w.GetWalletTx(at_tip.GetHash()), &at_tip);
    EXPECT_EQ(w.GetWalletTx(Txid{}), nullptr);

    // Expiry: a lifetime of 200 blocks on the recycling network only.
    const bool recycle = GetParam();
    EXPECT_EQ(w.chain().getOutputExpiryBlocks(), recycle ? std::optional<int>{200} : std::nullopt);
    // An output expires once its depth exceeds the lifetime: 200 is still spendable, 201 is not.
    // Unconfirmed and conflicted transactions have no positive depth and don't expire.
    EXPECT_FALSE(w.IsTxExpired(depth_200.GetHash()));
    EXPECT_EQ(w.IsTxExpired(depth_201.GetHash()), recycle);
    EXPECT_FALSE(w.IsTxExpired(mempool.GetHash()));
    EXPECT_FALSE(w.IsTxExpired(conflicted.GetHash()));

    // Coinbases of the chain: depth 100 is immature with one block to go,
    // depth 101 mature; an inactive coinbase waits 101 blocks.
    const auto coinbase_at = [this](int height) {
        CBlock block;
        EXPECT_TRUE(m_node->Chain().findBlock(HashAt(height), interfaces::FoundBlock().data(block)));
        return block.vtx.at(0);
    };
    // Height 102 has depth 201 - 102 + 1 = 100, and 101 - 100 leaves one block to wait; height 101
    // has depth 101 and leaves none.
    const CWalletTx& cb_100 = Add(coinbase_at(102), TxStateConfirmed{HashAt(102), 102, 0});
    const CWalletTx& cb_101 = Add(coinbase_at(101), TxStateConfirmed{HashAt(101), 101, 0});
    const CWalletTx& cb_inactive = Add(coinbase_at(200), TxStateInactive{});
    EXPECT_TRUE(cb_100.IsCoinBase());
    EXPECT_EQ(w.TxConfirmationDepth(cb_100), 100);
    EXPECT_TRUE(w.IsImmatureCoinbaseTx(cb_100));
    EXPECT_EQ(w.TxBlocksToMaturity(cb_100), 1);
    EXPECT_FALSE(w.IsImmatureCoinbaseTx(cb_101));
    EXPECT_EQ(w.TxBlocksToMaturity(cb_101), 0);
    EXPECT_TRUE(w.IsImmatureCoinbaseTx(cb_inactive));
    EXPECT_EQ(w.TxBlocksToMaturity(cb_inactive), 101);
    EXPECT_EQ(w.TxBlocksToMaturity(at_tip), 0);
    EXPECT_FALSE(w.IsImmatureCoinbaseTx(at_tip));
}

TEST_P(WalletDepth, BestBlockRecordAndChainSync)
{
    CWallet& w = Wallet();
    w.WaitForChainSync();
    m_file->Release();
    // The key is the length byte 0x12 (18) followed by "bestblock_nomerkle".
    const CliResult r = RunSqlite3(m_file->File(), "SELECT hex(value) FROM main WHERE hex(key) = "
                                                   "'1262657374626C6F636B5F6E6F6D65726B6C65';");
    ASSERT_TRUE(r.ok) << r.output;
    // Version 70016, then a locator that starts at the tip.
    const std::string value = r.output.substr(0, r.output.find('\n'));
    // Eight hex digits of version, two for the locator's entry count and 64 for one hash. Being
    // strictly longer means that more follows the first hash.
    ASSERT_GT(value.size(), 8u + 2u + 64u);
    // 70016 is 0x11180, stored little-endian as 80 11 01 00.
    EXPECT_EQ(value.substr(0, 8), "80110100");
    const uint256 tip = m_node->Tip()->GetBlockHash();
    EXPECT_EQ(value.substr(10, 64), ToUpperAscii(BytesToHex(std::span{tip.data(), 32})));
}

// Runs the fixture's tests with false and with true; the value becomes the chain's recycle option.
INSTANTIATE_TEST_SUITE_P(Networks, WalletDepth, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Recycling" : "Plain"; });

TEST(WalletDepthChecks, NoProcessedBlockAsserts)
{
    // This wallet was never told of a processed block, so a confirmed transaction has no height to
    // be measured from.
    EXPECT_DEATH(
        {
            WalletFile file;
            const CWalletTx wtx(VariantTx({{1}}), TxStateConfirmed{uint256::ONE, 5, 0});
            file.Wallet().TxConfirmationDepth(wtx);
        },
        "m_last_block_processed_height >= 0");
    EXPECT_DEATH(
        {
            WalletFile file;
            file.Wallet().chain();
        },
        "m_chain");
}

TEST(WalletObject, UnloadSlotLeftConnectedIsABug)
{
    // Slots on NotifyUnload must be disconnected before the wallet is released; one still attached
    // trips the assertion.
    EXPECT_DEATH(
        {
            WalletFile file;
            file.Wallet().NotifyUnload.attach_slot([] {});
            file.Release();
        },
        "NotifyUnload.empty\\(\\)");
}

} // namespace
