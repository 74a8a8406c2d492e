/*
 * Exercises the scan of the UTXO set: the cursor walk that counts coins and copies those whose
 * script is a needle, its progress figure, the process-wide reservation, and the expansion of JSON
 * scan objects into needles. The walk tests write coins to a temporary database, open a cursor on
 * it and pass in the count, progress, abort flag and result map that they then inspect. The
 * expansion tests go from descriptors to needles that remember their object and position, and from
 * such a position back to keys.
 */
#include <node/rpc/utxo_scan.h>

#include <common/script/descriptor.h>

#include <node/coins/coinscache.h>
#include <node/coins/txdb.h>
#include <test/fixtures/coins_test_util.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/log_capture.h>
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace coins_test;

// The first byte decides what the script is: 0x52 gives the spendable OP_2 OP_DROP OP_1, while
// 0x6a puts OP_RETURN in front and makes the output unspendable.
CScript Needle(unsigned char byte) { return CScript(std::vector<unsigned char>{byte, 0x75, 0x51}); }

struct ScanStore
{
    // Must stay declared before db, whose path is built from it. Members are destroyed in reverse
    // order, so the database closes before its directory goes.
    TempLogDir dir;
    CCoinsViewDB db{DBParams{.path = dir.Path() / "chainstate", .cache_size = 1 << 20, .obfuscate = true},
                    CoinsDBOptions{.recycle_mode = coindb::RECYCLE_MODE_INDEX}};

    void Write(const std::vector<std::pair<COutPoint, Coin>>& coins)
    {
        CCoinsViewCache cache{&db};
        // The unchecked insert lets unspendable scripts through to the database, which the first
        // walk test depends on.
        for (const auto& [outpoint, coin] : coins)
            cache.InsertDirtyCoinUnchecked(outpoint, Coin{coin});
        cache.SetBestBlockHash(HashOf(1));
        cache.Flush();
    }
};

Coin CoinWithScript(const CScript& script, uint32_t height = 5)
{
    return Coin{CTxOut{1000, script}, height, false};
}

TEST(UtxoScan, WalkCountsSpendableCoinsAndCopiesMatches)
{
    ScanStore store;
    CScript op_return{Needle(0x6a)};
    // One byte over the 10,000-byte script limit, which makes the output unspendable whatever it
    // contains.
    const CScript oversized{ScriptOfSize(10001)};
    store.Write({
        {OutpointOf(1, 0), CoinWithScript(Needle(0x52))},
        {OutpointOf(1, 1), CoinWithScript(Needle(0x53))},
        {OutpointOf(2, 0), CoinWithScript(Needle(0x52), 9)},
        {OutpointOf(3, 0), MakeCoin(7, 3)},
        {OutpointOf(4, 0), CoinWithScript(op_return)},
        {OutpointOf(4, 1), CoinWithScript(oversized)},
    });
    // The store holds the unspendable records (as an old database may); the
    // walk neither counts nor matches them.
    ASSERT_TRUE(store.db.GetCoin(OutpointOf(4, 0)));
    ASSERT_TRUE(store.db.GetCoin(OutpointOf(4, 1)));
    // The unspendable scripts are needles too, so a walk that merely left them out of the count
    // would still show up as extra matches.
    const ScanNeedles needles{{Needle(0x52), {0, 0}}, {op_return, {0, 0}}, {oversized, {0, 0}}};
    std::unique_ptr<CCoinsViewCursor> cursor{store.db.OpenCursor()};
    // Starting at -1 tells a value the walk wrote from one it never touched.
    int64_t count{-1};
    std::atomic<int> progress{-1};
    std::atomic<bool> abort{false};
    std::map<COutPoint, Coin> coins;
    EXPECT_TRUE(MatchUnspentScripts(*cursor, needles, {}, count, progress, abort, coins));
    // Three needle-style coins and the one from MakeCoin are counted; only the two with 0x52
    // match.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(progress, 100);
    ASSERT_EQ(coins.size(), 2U);
    EXPECT_EQ(coins.begin()->first, OutpointOf(1, 0));
    // The map is ordered by outpoint, so the second entry is transaction 2, and its height 9 shows
    // that its own coin was copied.
    EXPECT_EQ(std::next(coins.begin())->second.nHeight, 9U);
}

TEST(UtxoScan, AbortAndInterruptionComeEvery8192Records)
{
    ScanStore store;
    std::vector<std::pair<COutPoint, Coin>> many;
    // 20000 records hold two checks, at 8192 and 16384; a third would need 24576. Every coin
    // matches, so the size of the map tells how far a walk got.
    for (uint64_t i = 0; i < 20000; ++i)
        many.emplace_back(OutpointOf(i + 1, 0), CoinWithScript(Needle(0x52)));
    store.Write(many);
    const ScanNeedles needles{{Needle(0x52), {0, 0}}};

    std::unique_ptr<CCoinsViewCursor> cursor{store.db.OpenCursor()};
    int64_t count{0};
    std::atomic<int> progress{0};
    // Set before the walk starts, yet noticed only at the first check, after 8191 coins have been
    // copied.
    std::atomic<bool> abort{true};
    std::map<COutPoint, Coin> coins;
    int interruptions{0};
    EXPECT_FALSE(MatchUnspentScripts(
        *cursor, needles, [&] { ++interruptions; }, count, progress, abort, coins));
    // The record that met the check is not counted.
    EXPECT_EQ((std::tuple{count, coins.size(), interruptions}), (std::tuple{8191, size_t{8191}, 1}));
    EXPECT_GT(progress, 0);
    EXPECT_LT(progress, 100);

    // The first walk has moved its cursor on, so the second needs a new one to start from the
    // beginning.
    cursor = store.db.OpenCursor();
    abort = false;
    coins.clear();
    int calls{0};
    EXPECT_THROW(MatchUnspentScripts(
                     *cursor, needles,
                     [&] {
                         if (++calls == 2) throw std::runtime_error{"stopping"};
                     },
                     count, progress, abort, coins),
                 std::runtime_error);
    // The callback throws at record 16384, before that record is handled. The 16383 matches found
    // earlier stay in the caller's map.
    EXPECT_EQ(coins.size(), 2U * 8192 - 1);
}

TEST(UtxoScan, ProgressFollowsTheFirstTwoKeyBytes)
{
    struct Case
    {
        uint8_t b0, b1;
        int percent;
    };
    // The bytes form a big-endian number that is scaled by 100/65536 and rounded to the nearest
    // integer: 0xffff gives 99.998, so 100, and 0x0148 is 328, giving 0.5005, so 1.
    for (const Case c : {Case{0, 0, 0}, Case{0x80, 0, 50}, Case{0xff, 0xff, 100}, Case{0x40, 0x00, 25},
                         Case{0x01, 0x48, 1}}) {
        uint256 hash;
        hash.data()[0] = c.b0;
        hash.data()[1] = c.b1;
        EXPECT_EQ(ScanProgressAt(Txid::FromUint256(hash)), c.percent) << int{c.b0} << ' ' << int{c.b1};
    }
}

TEST(UtxoScan, OneSlotForTheWholeProcess)
{
    {
        CoinsViewScanReserver first;
        ASSERT_TRUE(first.reserve());
        // Any nonzero value would do; it shows below that progress is back at 0 once the scope has
        // ended.
        g_scan_progress = 42;
        CoinsViewScanReserver second;
        EXPECT_FALSE(second.reserve());
        EXPECT_TRUE(g_utxo_scan_running);
    }
    EXPECT_FALSE(g_utxo_scan_running);
    EXPECT_EQ(g_scan_progress, 0);
    CoinsViewScanReserver again;
    EXPECT_TRUE(again.reserve());
}

TEST(UtxoScan, ExpansionIsCappedAndAbortable)
{
    UniValue objects;
    ASSERT_TRUE(objects.parse_json(R"json(["raw(5175)", "raw(5275)", "raw(5175)"])json"));
    const std::atomic<bool> no_abort{false};
    const ExpandedScanObjects expanded{ExpandScanObjectsForScan(objects, 3, {}, no_abort)};
    EXPECT_FALSE(expanded.aborted);
    // Providers are kept per object, duplicates included, so that a needle's object number can
    // index them.
    EXPECT_EQ(expanded.providers.size(), 3U);
    // A script from two objects keeps the first one.
    EXPECT_EQ(expanded.needles, (ScanNeedles{{CScript(std::vector<unsigned char>{0x51, 0x75}), {0, 0}},
                                             {CScript(std::vector<unsigned char>{0x52, 0x75}), {1, 0}}}));
    // The cap counts scripts before duplicates are folded: these objects give only two different
    // scripts, but the third object still breaks a cap of 2.
    try {
        (void)ExpandScanObjectsForScan(objects, 2, {}, no_abort);
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].read_int<int>(), -8);
        EXPECT_EQ(error["message"].get_str(), "Scan objects expand to more than 2 scripts");
    }
    const std::atomic<bool> aborted{true};
    const ExpandedScanObjects stopped{ExpandScanObjectsForScan(objects, 3, {}, aborted)};
    EXPECT_TRUE(stopped.aborted);
    EXPECT_TRUE(stopped.needles.empty());
}

using UtxoScanKeys = test::KeyExpressionTest;

TEST_F(UtxoScanKeys, NeedlesKeepTheirPositionAndTheKeysAreDerivedAgainForAMatch)
{
    UniValue objects{UniValue::JARR};
    UniValue ranged{UniValue::JOBJ};
    ranged.set_member("desc", UniValue{"wpkh(" + std::string{test::VIP32_CHAIN_1[0].xpub} + "/*)"});
    ranged.set_member("range", JsonValue("[3,4]"));
    objects.append(UniValue{"raw(5175)"});
    objects.append(ranged);
    const std::atomic<bool> no_abort{false};
    ExpandedScanObjects expanded{ExpandScanObjectsForScan(objects, 10, {}, no_abort)};
    ASSERT_EQ(expanded.needles.size(), 3U);
    std::vector<int64_t> positions;
    for (const auto& [script, origin] : expanded.needles)
        if (origin.object == 1) positions.push_back(origin.position);
    // The needles are keyed by script, so their iteration order says nothing about positions.
    std::sort(positions.begin(), positions.end());
    // A position is the derivation index itself, not an offset into the range, which would give 0
    // and 1.
    EXPECT_EQ(positions, (std::vector<int64_t>{3, 4}));
    // Only the keys of the text are held, not what each position derived.
    EXPECT_TRUE(expanded.providers[1].pubkeys.empty());
    for (const auto& [script, origin] : expanded.needles) {
        if (origin.object != 1) continue;
        FlatSigningProvider& provider{expanded.providers[1]};
        // Fills the provider with the keys of this one position; without them the script could not
        // be inferred back to a descriptor with a key origin.
        DeriveScanObjectAt(expanded.objects[1], origin.position, provider);
        const std::string inferred{InferDescriptorFromScript(script, provider)->ToString()};
        // The origin of the derived key names its position.
        EXPECT_NE(inferred.find("/" + std::to_string(origin.position) + "]"), std::string::npos) << inferred;
        EXPECT_EQ(inferred.rfind("wpkh([", 0), 0U) << inferred;
    }
}

} // namespace
