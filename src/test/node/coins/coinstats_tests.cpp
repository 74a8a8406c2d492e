#include <node/coins/coinstats.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/hash.h>
#include <node/coins/txdb.h>
#include <node/kernel/validation_lock.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace {

class CoinStatsTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    std::unique_ptr<test_chainstate::Node> m_node;

    void SetUp() override
    {
        m_node = std::make_unique<test_chainstate::Node>(fs::path{m_dir.Path()} / "node", *m_params);
        ASSERT_EQ(std::get<0>(m_node->Load()), node::ChainstateLoadStatus::OK);
    }
    /** A database at the genesis block holding exactly `coins` and `pool`. */
    std::unique_ptr<CCoinsViewDB> Db(const std::vector<std::pair<COutPoint, Coin>>& coins, CAmount pool)
    {
        auto db{std::make_unique<CCoinsViewDB>(
            DBParams{.path = fs::path{m_dir.Path()} / ("db" + std::to_string(m_count++)),
                     .cache_size = 1 << 20},
            CoinsDBOptions{})};
        CCoinsViewCache cache{db.get()};
        for (const auto& [outpoint, coin] : coins)
            cache.InsertDirtyCoinUnchecked(outpoint, Coin{coin});
        cache.SetRecyclePool(pool);
        cache.SetBestBlockHash(m_params->GetConsensus().hashGenesisBlock);
        cache.Flush();
        return db;
    }
    kernel::CCoinsStats Stats(CCoinsViewDB& db, kernel::CoinStatsHashType type)
    {
        auto stats{kernel::ComputeUTXOStats(type, &db, *m_node->blockman)};
        EXPECT_TRUE(stats);
        return stats.value_or(kernel::CCoinsStats{});
    }
    int m_count{0};
};

Coin MakeCoin(CAmount value, CScript script, uint32_t height = 1)
{
    return Coin{CTxOut{value, script}, height, false};
}

TEST_F(CoinStatsTest, EmptySetAndThePoolRecord)
{
    using kernel::CoinStatsHashType;
    auto empty{Db({}, 0)};
    const kernel::CCoinsStats stats{Stats(*empty, CoinStatsHashType::HASH_SERIALIZED)};
    EXPECT_EQ(stats.coins_count, 0u);
    EXPECT_EQ(stats.total_amount, CAmount{0});
    EXPECT_EQ(stats.height, 0);
    EXPECT_EQ(stats.set_hash, HashWriter{}.GetHash());

    auto with_pool{Db({}, 1)};
    HashWriter record;
    record << std::string{"Vornalith/recycle-pool/v1"} << CAmount{1};
    EXPECT_EQ(Stats(*with_pool, CoinStatsHashType::HASH_SERIALIZED).set_hash, record.GetHash());
    EXPECT_EQ(Stats(*with_pool, CoinStatsHashType::MUHASH).set_hash,
              Stats(*empty, CoinStatsHashType::MUHASH).set_hash);
}

TEST_F(CoinStatsTest, UnspendableCoinsCountOnlyInTheSerializedHash)
{
    using kernel::CoinStatsHashType;
    const COutPoint a{coins_test::TxidOf(1), 5};
    const COutPoint b{coins_test::TxidOf(1), 2};
    const COutPoint burn{coins_test::TxidOf(2), 0};
    const Coin ca{MakeCoin(3 * COIN, CScript{} << OP_1)};
    const Coin cb{MakeCoin(2 * COIN, CScript{} << OP_2)};
    const Coin cburn{MakeCoin(COIN, CScript{} << OP_RETURN)};
    auto spendable{Db({{a, ca}, {b, cb}}, 0)};
    auto with_burn{Db({{a, ca}, {b, cb}, {burn, cburn}}, 0)};
    const auto s1{Stats(*spendable, CoinStatsHashType::MUHASH)};
    const auto s2{Stats(*with_burn, CoinStatsHashType::MUHASH)};
    EXPECT_EQ(s1.set_hash, s2.set_hash);
    EXPECT_EQ(s2.coins_count, 3u);
    EXPECT_EQ(s2.transaction_count, 1u);
    EXPECT_EQ(s2.output_count, 2u);
    EXPECT_EQ(s2.total_amount, 5 * COIN);
    EXPECT_EQ(s2.bogo_size, 2 * 51u);
    EXPECT_NE(Stats(*spendable, CoinStatsHashType::HASH_SERIALIZED).set_hash,
              Stats(*with_burn, CoinStatsHashType::HASH_SERIALIZED).set_hash);

    // The serialized hash feeds the coins by txid, then ascending index.
    HashWriter expected;
    for (const auto& [outpoint, coin] : {std::pair{b, cb}, std::pair{a, ca}}) {
        expected << outpoint << static_cast<uint32_t>(coin.nHeight * 2 + coin.fCoinBase) << coin.out.nValue
                 << coin.out.scriptPubKey;
    }
    EXPECT_EQ(Stats(*spendable, CoinStatsHashType::HASH_SERIALIZED).set_hash, expected.GetHash());

    // MuHash helpers: removing what was added gives the empty set back.
    MuHash3072 muhash;
    ApplyCoinToHash(muhash, a, ca);
    RemoveCoinFromHash(muhash, a, ca);
    uint256 digest;
    muhash.Digest(digest.data());
    EXPECT_EQ(digest, Stats(*Db({}, 0), CoinStatsHashType::MUHASH).set_hash);
}

TEST_F(CoinStatsTest, AmountOverflowLeavesTheTotalEmpty)
{
    // Three amounts of 4 * 10^18 pellions pass the signed 64-bit range.
    const CAmount big{4000000000000000000};
    auto db{Db({{COutPoint{coins_test::TxidOf(1), 0}, MakeCoin(big, CScript{} << OP_1)},
                {COutPoint{coins_test::TxidOf(2), 0}, MakeCoin(big, CScript{} << OP_1)},
                {COutPoint{coins_test::TxidOf(3), 0}, MakeCoin(big, CScript{} << OP_1)}},
               0)};
    const auto stats{Stats(*db, kernel::CoinStatsHashType::NONE)};
    EXPECT_FALSE(stats.total_amount.has_value());
    EXPECT_EQ(stats.output_count, 3u);
    EXPECT_EQ(stats.set_hash, uint256{});
}

TEST_F(CoinStatsTest, InterruptionPropagates)
{
    auto db{Db({{COutPoint{coins_test::TxidOf(1), 0}, MakeCoin(COIN, CScript{} << OP_1)}}, 0)};
    EXPECT_THROW(kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, db.get(), *m_node->blockman,
                                          [] { throw kernel::StopHashingException{}; }),
                 kernel::StopHashingException);
}

} // namespace
