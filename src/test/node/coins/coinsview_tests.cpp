#include <node/coins/coinscache.h>
#include <node/coins/coinsview.h>

#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

using namespace coins_test;

TEST(CoinTest, SpentExactlyWhenTheAmountIsMinusOne)
{
    EXPECT_FALSE(MakeCoin(0, 1).IsSpent());
    EXPECT_TRUE(Coin{}.IsSpent());
    Coin coin{MakeCoin(5, 7, true, 100)};
    EXPECT_GT(coin.DynamicMemoryUsage(), 0u);
    coin.Clear();
    EXPECT_TRUE(coin.IsSpent());
    EXPECT_EQ(coin.DynamicMemoryUsage(), 0u);
    EXPECT_EQ(coin.nHeight, 0u);
    EXPECT_FALSE(coin.IsCoinBase());
}

TEST(CoinTest, MemoryCountsOnlyTheScriptsHeapBuffer)
{
    EXPECT_EQ(MakeCoin(1, 1, false, 36).DynamicMemoryUsage(), 0u);
    Coin heap{MakeCoin(1, 1, false, 37)};
    heap.out.scriptPubKey.shrink_to_fit();
    ASSERT_EQ(heap.out.scriptPubKey.capacity(), 37u);
    EXPECT_EQ(heap.DynamicMemoryUsage(), 64u);
}

std::string RecordHex(const Coin& coin)
{
    DataStream s;
    s << coin;
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

TEST(CoinTest, RecordForm)
{
    // Height 1 coinbase: code 1 * 2 + 1; 5 * 10^9 pellions: the compact
    // amount 1 + (5 - 1) * 10 + 9 = 50; a raw 3-byte script: VARINT 3 + 6.
    const Coin coin{CTxOut{50 * COIN, CScript{} << OP_1 << OP_2 << OP_3}, 1, true};
    EXPECT_EQ(RecordHex(coin), "033209515253");
    Coin back;
    DataStream s;
    s << coin;
    s >> back;
    EXPECT_EQ(back, coin);

    // Heights up to the 31-bit limit and both flags survive.
    for (const uint32_t height : {0u, 127u, 128u, 500000u, 0x7fffffffu}) {
        for (const bool coinbase : {false, true}) {
            const Coin c{MakeCoin(123456789, height, coinbase, 40)};
            DataStream t;
            t << c;
            Coin r;
            t >> r;
            EXPECT_EQ(r, c) << height;
        }
    }
}

TEST(CoinTest, OversizedStoredScriptReadsAsOpReturn)
{
    const auto stored{[](size_t script_len) {
        DataStream s;
        PutVarInt<VarIntKind::Unsigned>(s, uint32_t{2});
        PutVarInt<VarIntKind::Unsigned>(s, uint64_t{1});
        PutVarInt<VarIntKind::Unsigned>(s, static_cast<uint32_t>(script_len + 6));
        const std::vector<std::byte> body(script_len, std::byte{0x51});
        s.write(body);
        s << uint8_t{0xee};
        return s;
    }};
    DataStream at_limit{stored(10000)};
    Coin c;
    at_limit >> c;
    EXPECT_EQ(c.out.scriptPubKey.size(), 10000u);
    EXPECT_EQ(at_limit.size(), 1u);
    DataStream over{stored(10001)};
    over >> c;
    EXPECT_EQ(c.out.scriptPubKey, CScript{} << OP_RETURN);
    // The stored bytes were skipped; the trailing byte is next.
    EXPECT_EQ(over.size(), 1u);
}

TEST(CoinsViewTest, EmptyViewHasNothingAndWalksTheCursor)
{
    CoinsViewEmpty& empty{CoinsViewEmpty::Instance()};
    EXPECT_EQ(&empty, &CoinsViewEmpty::Instance());
    EXPECT_FALSE(empty.HaveCoin(OutpointOf(1, 0)));
    EXPECT_FALSE(empty.GetCoin(OutpointOf(1, 0)));
    EXPECT_TRUE(empty.GetBestBlock().IsNull());
    EXPECT_EQ(empty.GetRecyclePool(), 0);
    EXPECT_EQ(empty.OpenCursor(), nullptr);
    EXPECT_TRUE(empty.GetCoinsByHeight(3).empty());

    CCoinsViewCache cache{&empty};
    cache.InsertCoin(OutpointOf(1, 0), MakeCoin(10, 1), false);
    cache.InsertCoin(OutpointOf(1, 1), MakeCoin(10, 1), false);
    cache.SetBestBlockHash(uint256::ONE);
    ASSERT_EQ(cache.DirtyCount(), 2u);
    cache.WriteBack();
    EXPECT_EQ(cache.DirtyCount(), 0u);
    EXPECT_EQ(cache.CachedCoinCount(), 2u);
    cache.SanityCheck();
    EXPECT_FALSE(empty.HaveCoin(OutpointOf(1, 0)));
}

TEST(CoinsViewTest, BackedViewForwardsAndRefusesNull)
{
    CoinsViewMap map;
    map.coins.emplace(OutpointOf(2, 0), MakeCoin(3, 4));
    map.best_block = uint256::ONE;
    map.recycle_pool = 77;
    CCoinsViewBacked backed{&map};
    EXPECT_TRUE(backed.HaveCoin(OutpointOf(2, 0)));
    EXPECT_EQ(backed.GetBestBlock(), uint256::ONE);
    EXPECT_EQ(backed.GetRecyclePool(), 77);
    EXPECT_EQ(backed.GetCoinsByHeight(4).size(), 1u);
    CoinsViewMap other;
    backed.SetBase(&other);
    EXPECT_FALSE(backed.HaveCoin(OutpointOf(2, 0)));
    EXPECT_DEATH(CCoinsViewBacked{nullptr}, "in_view");
}

TEST(CoinsViewDeathTest, ErrorCatcherRunsCallbacksLogsAndAborts)
{
    CoinsViewMap map;
    map.failing.insert(OutpointOf(9, 9));
    const auto run{[&] {
        LogCapture capture;
        GetGlobalLogger().PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
        CCoinsViewErrorCatcher catcher{&map};
        catcher.AddReadErrorCallback([] { std::fputs("first callback\n", stderr); });
        catcher.AddReadErrorCallback([] { std::fputs("second callback\n", stderr); });
        catcher.GetCoin(OutpointOf(9, 9));
    }};
    EXPECT_DEATH(run(),
                 "first callback\nsecond callback\n.*Error reading from database: simulated read failure");
}

/** A base whose write fails, to see the failure pass the catcher. */
class FailingWriteView : public CoinsViewMap
{
public:
    void BatchWrite(CoinsViewCacheCursor&, const uint256&) override { throw std::runtime_error("disk full"); }
};

TEST(CoinsViewTest, ErrorCatcherPassesOtherFailuresThrough)
{
    FailingWriteView failing;
    CCoinsViewErrorCatcher catcher{&failing};
    int called{0};
    catcher.AddReadErrorCallback([&] { ++called; });
    CCoinsViewCache cache{&catcher};
    cache.InsertCoin(OutpointOf(1, 0), MakeCoin(1, 1), false);
    cache.SetBestBlockHash(uint256::ONE);
    EXPECT_THROW(cache.Flush(), std::runtime_error);
    EXPECT_EQ(called, 0);
    // A failed flush leaves the map as it was.
    EXPECT_TRUE(cache.IsCoinCached(OutpointOf(1, 0)));
    // Reads that succeed pass through unchanged.
    failing.coins.emplace(OutpointOf(3, 1), MakeCoin(8, 2));
    EXPECT_EQ(catcher.GetCoin(OutpointOf(3, 1))->out.nValue, 8);
    EXPECT_EQ(catcher.PeekCoin(OutpointOf(3, 1))->out.nValue, 8);
}

} // namespace
