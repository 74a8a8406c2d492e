#include <wallet/scriptpubkeyman/range_expansion.h>

#include <common/keys/key_io.h>
#include <test/fixtures/descriptor_managers.h>
#include <test/fixtures/expansion_thread_limit.h>
#include <test/fixtures/key_expressions.h>
#include <util/time/time.h>
#include <wallet/scriptpubkeyman/derivation_check.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;
using namespace std::chrono_literals;

namespace {

const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;

//! One record of a wallet file: its row id, key and value.
using Row = std::tuple<int64_t, std::vector<unsigned char>, std::vector<unsigned char>>;

//! Every record of a closed wallet file in row order, read with one cursor.
std::vector<Row> ReadRows(const std::filesystem::path& file)
{
    std::vector<Row> rows;
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << file;
        return rows;
    }
    sqlite3_stmt* stmt{nullptr};
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid, key, value FROM main ORDER BY rowid", -1, &stmt, nullptr),
              SQLITE_OK);
    const auto blob = [&](int column) {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
        return std::vector<unsigned char>(data, data + sqlite3_column_bytes(stmt, column));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int64(stmt, 0), blob(1), blob(2));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::vector<char> FileBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

//! Position pos expanded on this thread, as a walk on one thread does.
CachedExpansion Direct(const Descriptor& desc, const DescriptorCache& cache, int32_t pos)
{
    CachedExpansion expansion;
    FlatSigningProvider out;
    expansion.ok = desc.ExpandFromCache(pos, cache, expansion.scripts, out);
    if (!expansion.ok) expansion.scripts.clear();
    if (!expansion.ok) return expansion;
    for (const auto& [key_id, pubkey] : out.pubkeys)
        expansion.pubkeys.push_back(pubkey);
    return expansion;
}

//! The cache that position 0 of desc leaves (the parent keys it needs).
DescriptorCache FirstPositionCache(const Descriptor& desc, const SigningProvider& keys)
{
    DescriptorCache cache;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_TRUE(desc.Expand(0, keys, scripts, out, &cache));
    return cache;
}

/** A hardened-ranged descriptor's cache: one derived key per position in
 *  [0, end) but `missing`, which a cache alone then cannot expand. */
DescriptorCache CacheWithGap(const Descriptor& desc, const SigningProvider& keys, int32_t end, int32_t missing)
{
    DescriptorCache full;
    for (int32_t i = 0; i < end; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(desc.Expand(i, keys, scripts, out, &full));
    }
    DescriptorCache gapped;
    for (const auto& [key_exp, derived] : full.GetDerivedXpubs()) {
        for (const auto& [pos, xpub] : derived)
            if (static_cast<int32_t>(pos) != missing) gapped.CacheDerivedXpub(key_exp, pos, xpub);
    }
    return gapped;
}

class RangeExpansionTest : public WalletStorageTest
{
protected:
    void TearDown() override
    {
        SetExpansionThreadLimit(0);
        SetMockTime(0s);
    }

    /** A test wallet of its own at dir/name, for a run to be compared with
     *  another's file. */
    std::unique_ptr<TestWalletStorage> OwnStorage(const std::string& name)
    {
        auto storage = std::make_unique<TestWalletStorage>(m_dir.Path() / name / "wallet.dat");
        storage->m_flags = WALLET_FLAG_DESCRIPTORS;
        return storage;
    }
};

/** What a manager holds after a run: each script's position, its cache and
 *  the scripts it registered, in order. */
struct ManagerState
{
    std::vector<std::pair<CScript, std::optional<int32_t>>> positions;
    DescriptorCache cache;
    std::vector<std::set<CScript>> registered;
    int32_t cached_end{0};

    bool operator==(const ManagerState& other) const
    {
        return positions == other.positions && cached_end == other.cached_end &&
               registered == other.registered && cache.GetParentXpubs() == other.cache.GetParentXpubs() &&
               cache.GetDerivedXpubs() == other.cache.GetDerivedXpubs() &&
               cache.GetLastHardenedXpubs() == other.cache.GetLastHardenedXpubs();
    }
};

//! The scripts of positions [0, end) of desc, expanded from cache here.
std::vector<std::vector<CScript>> ScriptsByPosition(const Descriptor& desc, const DescriptorCache& cache,
                                                    int32_t end)
{
    std::vector<std::vector<CScript>> scripts;
    for (int32_t i = 0; i < end; ++i) {
        CachedExpansion expansion = Direct(desc, cache, i);
        EXPECT_TRUE(expansion.ok) << i;
        scripts.push_back(std::move(expansion.scripts));
    }
    return scripts;
}

//! The state of spkm, with the position it gives each of `scripts`.
ManagerState StateOf(const DescriptorScriptPubKeyMan& spkm, const TestWalletStorage& storage,
                     const std::vector<std::vector<CScript>>& scripts)
{
    ManagerState state;
    for (const std::vector<CScript>& at_position : scripts) {
        for (const CScript& script : at_position)
            state.positions.emplace_back(script, spkm.GetScriptIndex(script));
    }
    state.cache = spkm.GetWalletDescriptor().key_cache;
    state.registered = storage.m_registered;
    state.cached_end = spkm.CachedRangeEnd();
    return state;
}

} // namespace

TEST(RangeExpansionSplit, ThreadCountFollowsTheRangeAndTheBound)
{
    struct Case
    {
        int64_t count;
        unsigned hardware;
        unsigned threads;
    };
    const std::vector<Case> cases{
        {0, 15, 1},    {1, 15, 1},     {63, 15, 1},    {127, 15, 1},   {128, 15, 2},   {1000, 15, 15},
        {1000, 8, 8},  {1000, 1, 1},   {1000, 0, 1},   {959, 15, 14},  {960, 15, 15},  {100000, 15, 15},
        {-5, 15, 1},   {2147483647, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " on " << c.hardware);
        EXPECT_EQ(ExpansionThreadCount(c.count, c.hardware), c.threads);
    }
}

TEST(RangeExpansionSplit, SlicesAreConsecutiveAndDifferByAtMostOne)
{
    using Slices = std::vector<std::pair<int32_t, int32_t>>;
    struct Case
    {
        int32_t begin;
        int32_t end;
        unsigned threads;
        Slices slices;
    };
    const std::vector<Case> cases{
        {0, 10, 3, {{0, 4}, {4, 7}, {7, 10}}},
        {5, 12, 7, {{5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11}, {11, 12}}},
        {0, 3, 5, {{0, 1}, {1, 2}, {2, 3}}},
        {7, 7, 4, {}},
        {9, 4, 2, {}},
        {0, 1000, 1, {{0, 1000}}},
        {0, 1000, 0, {{0, 1000}}},
        {100, 1101, 4, {{100, 351}, {351, 601}, {601, 851}, {851, 1101}}},
        {2147483640, 2147483647, 2, {{2147483640, 2147483644}, {2147483644, 2147483647}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.begin << ", " << c.end << ") in " << c.threads);
        EXPECT_EQ(SliceRange(c.begin, c.end, c.threads), c.slices);
    }
}

TEST_F(RangeExpansionTest, WindowFromTheCacheEqualsTheWindowDerivedWithPrivateKeys)
{
    // A loaded window is expanded from the cached public keys alone: one
    // public child derivation per position (and a taproot tweak). Without a
    // cache, descriptors with hardened steps derive every position from the
    // private keys instead, another multiplication path: both give the same
    // scripts and keys, for single- and multi-key, ranged and hardened-ranged
    // descriptors.
    const std::string other_xprv = test::VIP32_CHAIN_2[0].xprv;
    const std::vector<std::string> texts{
        "wpkh(" + XPRV + "/84h/1h/0h/0/*)",
        "tr(" + XPRV + "/86h/1h/0h/1/*)",
        "sh(wpkh(" + XPRV + "/49h/1h/0h/0/*))",
        "pkh(" + XPRV + "/44h/1h/0h/1/*)",
        "wsh(multi(1," + XPRV + "/45h/0/*," + other_xprv + "/45h/1/*))",
        "wpkh(" + XPRV + "/0h/*h)",
    };
    constexpr int32_t WINDOW{300};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        const std::unique_ptr<Descriptor> desc = ParseOne(text, keys);
        ASSERT_TRUE(desc);
        // What a top-up leaves in the cache: the parents of the first
        // position, or every hardened position's own key.
        DescriptorCache cache;
        for (int32_t i = 0; i < WINDOW; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(desc->Expand(i, keys, scripts, out, &cache));
        }
        EXPECT_EQ(cache.GetDerivedXpubs().empty(), text.find("*h") == std::string::npos);
        for (int32_t i = 0; i < WINDOW; ++i) {
            std::vector<CScript> derived_scripts;
            FlatSigningProvider derived;
            ASSERT_TRUE(desc->Expand(i, keys, derived_scripts, derived)) << i;
            const CachedExpansion cached = Direct(*desc, cache, i);
            ASSERT_TRUE(cached.ok) << i;
            ASSERT_EQ(cached.scripts, derived_scripts) << i;
            std::vector<CPubKey> derived_keys;
            for (const auto& [key_id, pubkey] : derived.pubkeys)
                derived_keys.push_back(pubkey);
            ASSERT_EQ(cached.pubkeys, derived_keys) << i;
        }
    }
}

TEST_F(RangeExpansionTest, SlicedExpansionMatchesOnePositionAtATime)
{
    const std::string other_xpub = test::VIP32_CHAIN_2[0].xpub;
    const std::vector<std::string> texts{
        "wpkh(" + XPUB + "/0/*)",
        "tr(" + XPRV + "/86h/1h/0h/0/*)",
        "sh(wpkh(" + XPUB + "/1/*))",
        "wsh(multi(1," + XPUB + "/0/*," + other_xpub + "/0/*))",
    };
    // Ranges that split unevenly, or not at all, under each bound.
    const std::vector<std::pair<int32_t, int32_t>> ranges{{0, 1000}, {5, 1008}, {1, 130}, {17, 140}, {3, 3}};
    const std::vector<unsigned> limits{1, 3, 7, 16};
    for (const std::string& text : texts) {
        FlatSigningProvider keys;
        const std::unique_ptr<Descriptor> desc = ParseOne(text, keys);
        ASSERT_TRUE(desc);
        const DescriptorCache cache = FirstPositionCache(*desc, keys);
        for (const auto& [begin, end] : ranges) {
            std::vector<CachedExpansion> expected;
            for (int32_t i = begin; i < end; ++i)
                expected.push_back(Direct(*desc, cache, i));
            for (const unsigned limit : limits) {
                SCOPED_TRACE(testing::Message() << text << " [" << begin << ", " << end << ") bound " << limit);
                ThreadLimit bound(limit);
                const uint64_t started = ExpansionWorkersStarted();
                const std::vector<CachedExpansion> got = ExpandRangeFromCache(*desc, cache, begin, end);
                EXPECT_EQ(ExpansionWorkersStarted() - started, ExpansionThreadCount(end - begin, limit) - 1);
                ASSERT_EQ(got.size(), expected.size());
                for (size_t p = 0; p < got.size(); ++p) {
                    ASSERT_TRUE(got[p].ok) << begin + static_cast<int32_t>(p);
                    EXPECT_EQ(got[p].scripts, expected[p].scripts) << begin + static_cast<int32_t>(p);
                    EXPECT_EQ(got[p].pubkeys, expected[p].pubkeys) << begin + static_cast<int32_t>(p);
                }
            }
        }
    }
}

TEST_F(RangeExpansionTest, SmallRangesStayOnTheCallingThread)
{
    FlatSigningProvider no_keys;
    const std::unique_ptr<Descriptor> desc = ParseOne("wpkh(" + XPUB + "/0/*)", no_keys);
    ASSERT_TRUE(desc);
    const DescriptorCache cache = FirstPositionCache(*desc, EMPTY_SIGNING_PROVIDER);
    ThreadLimit bound(16);
    uint64_t started = ExpansionWorkersStarted();
    for (const int32_t count : {0, 1, 63, 64, 127}) {
        EXPECT_EQ(ExpandRangeFromCache(*desc, cache, 0, count).size(), static_cast<size_t>(count));
        EXPECT_EQ(ExpansionWorkersStarted(), started) << count;
    }
    // The first range long enough for two threads starts one.
    EXPECT_EQ(ExpandRangeFromCache(*desc, cache, 0, 128).size(), 128u);
    EXPECT_EQ(ExpansionWorkersStarted(), started + 1);

    // A manager's top-up of a few positions, and its load, stay here too.
    started = ExpansionWorkersStarted();
    FlatSigningProvider none;
    WalletDescriptor record = RecordOf("wpkh(" + XPUB + "/0/*)", none);
    DescriptorScriptPubKeyMan spkm(*m_storage, record, 100);
    ASSERT_TRUE(spkm.TopUpKeys());
    EXPECT_EQ(spkm.CachedRangeEnd(), 100);
    WalletDescriptor stored = spkm.GetWalletDescriptor();
    DescriptorScriptPubKeyMan loaded(*m_storage, spkm.GetManagerId(), stored, 100, {}, {});
    EXPECT_EQ(loaded.CachedRangeEnd(), 100);
    EXPECT_EQ(ExpansionWorkersStarted(), started);
    // A window of 1000 is expanded by several.
    ASSERT_TRUE(spkm.TopUpKeys(1000));
    EXPECT_GT(ExpansionWorkersStarted(), started);
}

TEST_F(RangeExpansionTest, ACheckOfTheCallingThreadEndsTheExpansionOnEveryThread)
{
    FlatSigningProvider no_keys;
    const std::unique_ptr<Descriptor> desc = ParseOne("wpkh(" + XPUB + "/0/*)", no_keys);
    ASSERT_TRUE(desc);
    const DescriptorCache cache = FirstPositionCache(*desc, EMPTY_SIGNING_PROVIDER);
    for (const unsigned limit : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "bound " << limit);
        ThreadLimit bound(limit);
        // A check that lets the work go on runs as the positions pass and
        // changes nothing of the results.
        int runs = 0;
        std::vector<CachedExpansion> checked;
        {
            const DerivationCheck check{[&] { ++runs; }};
            checked = ExpandRangeFromCache(*desc, cache, 0, 4000);
        }
        const int this_thread = 4000 / static_cast<int>(limit);
        EXPECT_GE(runs, this_thread / static_cast<int>(DERIVATION_CHECK_INTERVAL));
        const std::vector<CachedExpansion> plain = ExpandRangeFromCache(*desc, cache, 0, 4000);
        ASSERT_EQ(checked.size(), plain.size());
        for (size_t p = 0; p < plain.size(); ++p)
            EXPECT_EQ(checked[p].scripts, plain[p].scripts) << p;

        // One that throws ends the expansion: the workers are stopped and
        // joined before the exception reaches the caller.
        runs = 0;
        const DerivationCheck check{[&] {
            if (++runs == 2) throw std::runtime_error("stop");
        }};
        EXPECT_THROW(ExpandRangeFromCache(*desc, cache, 0, 4000), std::runtime_error);
        EXPECT_EQ(runs, 2);
    }
    // Without a check nothing runs, and a check ends with its object.
    int runs = 0;
    {
        const DerivationCheck check{[&] { ++runs; }};
    }
    EXPECT_EQ(ExpandRangeFromCache(*desc, cache, 0, 1000).size(), 1000u);
    EXPECT_EQ(runs, 0);
}

TEST_F(RangeExpansionTest, ACheckEndsATopUpPartWay)
{
    for (const unsigned limit : {1u, 4u}) {
        // The manager is left part way changed: the caller drops it or puts
        // it back (see DerivationCheck), so each bound takes a new one.
        FlatSigningProvider none;
        WalletDescriptor record = RecordOf("wpkh(" + XPUB + "/0/*)", none);
        DescriptorScriptPubKeyMan spkm(*m_storage, record, 100);
        ThreadLimit bound(limit);
        int runs = 0;
        const DerivationCheck check{[&] {
            if (++runs == 3) throw std::runtime_error("stop");
        }};
        EXPECT_THROW(spkm.TopUpKeys(5000), std::runtime_error) << limit;
        EXPECT_EQ(runs, 3);
        // Nothing of the window reached the wallet's script map.
        EXPECT_TRUE(m_storage->m_registered.empty()) << limit;
    }
}

TEST_F(RangeExpansionTest, PositionTheCacheCannotExpandFailsAloneAndInPlace)
{
    FlatSigningProvider keys;
    const std::unique_ptr<Descriptor> desc = ParseOne("wpkh(" + XPRV + "/0/*h)", keys);
    ASSERT_TRUE(desc);
    constexpr int32_t END{300};
    constexpr int32_t MISSING{150};
    const DescriptorCache cache = CacheWithGap(*desc, keys, END, MISSING);
    for (const unsigned limit : {1u, 2u, 5u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        const std::vector<CachedExpansion> got = ExpandRangeFromCache(*desc, cache, 0, END);
        ASSERT_EQ(got.size(), static_cast<size_t>(END));
        for (int32_t i = 0; i < END; ++i) {
            EXPECT_EQ(got[i].ok, i != MISSING) << i;
            EXPECT_EQ(got[i].scripts, Direct(*desc, cache, i).scripts) << i;
        }
    }
}

TEST_F(RangeExpansionTest, TopUpStoppingAtAFailingPositionMatchesOneThread)
{
    // Watch-only (no private keys) and hardened-ranged: the top-up derives
    // nothing itself, so it stops at the position the cache lacks.
    FlatSigningProvider keys;
    WalletDescriptor base = RecordOf("wpkh(" + XPRV + "/0/*h)", keys);
    constexpr int32_t END{300};
    constexpr int32_t MISSING{150};
    base.key_cache = CacheWithGap(*base.descriptor, keys, END, MISSING);
    const uint256 id = ComputeDescriptorId(*base.descriptor);

    std::vector<std::vector<CScript>> scripts;
    for (int32_t i = 0; i < END; ++i) {
        FlatSigningProvider out;
        ASSERT_TRUE(base.descriptor->Expand(i, keys, scripts.emplace_back(), out));
    }
    std::vector<ManagerState> states;
    std::vector<std::vector<Row>> files;
    for (const unsigned limit : {1u, 4u, 0u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        auto storage = OwnStorage("gap" + std::to_string(limit));
        WalletDescriptor record = base;
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(*storage, id, record, END,
                                                                DescriptorScriptPubKeyMan::KeyMap{},
                                                                DescriptorScriptPubKeyMan::CryptedKeyMap{});
        EXPECT_FALSE(spkm->TopUpKeys());
        EXPECT_EQ(spkm->CachedRangeEnd(), MISSING);
        EXPECT_EQ(spkm->GetWalletDescriptor().GetEnd(), 0);
        states.push_back(StateOf(*spkm, *storage, scripts));
        spkm.reset();
        storage->Release();
        files.push_back(ReadRows(storage->m_file));
    }
    for (size_t s = 1; s < states.size(); ++s) {
        EXPECT_TRUE(states[s] == states[0]) << s;
        EXPECT_EQ(files[s], files[0]) << s;
    }
    // Positions before the gap are known at their index, the rest not at all.
    for (const auto& [script, position] : states[0].positions) {
        if (position) {
            EXPECT_LT(*position, MISSING);
        }
    }
    // The empty stored window registered nothing at load; the failed
    // top-up registers nothing either.
    EXPECT_EQ(states[0].registered, std::vector<std::set<CScript>>{std::set<CScript>{}});

    // A stored window over the gap refuses to load, on one thread or many,
    // with the one-thread walk's error.
    WalletDescriptor stored(base.descriptor, base.created_at, 0, END, 0);
    stored.key_cache = base.key_cache;
    for (const unsigned limit : {1u, 4u, 0u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        WalletDescriptor record = stored;
        try {
            DescriptorScriptPubKeyMan loaded(*m_storage, id, record, END, {}, {});
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Unable to expand wallet descriptor from cache");
        }
    }
}

TEST_F(RangeExpansionTest, NewSeedManagersWriteTheSameFileOnOneThreadOrMany)
{
    // The eight managers of a new wallet, as its set-up makes them from one
    // seed in one transaction, with their default window.
    SetMockTime(1'700'000'000s);
    const CExtKey master = ParseExtKey(XPRV);
    constexpr int64_t TARGET{1000};
    const std::vector<OutputType> types{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                        OutputType::BECH32M};
    std::vector<std::vector<Row>> rows;
    std::vector<std::vector<char>> bytes;
    std::vector<std::vector<ManagerState>> states;
    std::vector<std::vector<ManagerState>> reloaded;
    std::vector<std::vector<std::vector<CScript>>> scripts;
    for (const unsigned limit : {1u, 3u, 0u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        auto storage = OwnStorage("seed" + std::to_string(limit));
        std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
        {
            WalletBatch batch(storage->Database());
            ASSERT_TRUE(batch.TxnBegin());
            for (const bool internal : {false, true}) {
                for (const OutputType type : types)
                    managers.push_back(DescriptorScriptPubKeyMan::GenerateNewSingleSig(*storage, batch, TARGET,
                                                                                       master, type, internal));
            }
            ASSERT_TRUE(batch.TxnCommit());
        }
        states.emplace_back();
        reloaded.emplace_back();
        for (size_t m = 0; m < managers.size(); ++m) {
            const auto& spkm = managers[m];
            const WalletDescriptor record = spkm->GetWalletDescriptor();
            ASSERT_EQ(spkm->CachedRangeEnd(), TARGET);
            // Each window's scripts, from the first run's cache.
            if (scripts.size() <= m) scripts.push_back(ScriptsByPosition(*record.descriptor, record.key_cache, TARGET));
            states.back().push_back(StateOf(*spkm, *storage, scripts[m]));
            // The manager as a loaded wallet makes it from its record.
            storage->m_registered.clear();
            WalletDescriptor copy = record;
            DescriptorScriptPubKeyMan loaded(*storage, spkm->GetManagerId(), copy, TARGET, {}, {});
            reloaded.back().push_back(StateOf(loaded, *storage, scripts[m]));
            storage->m_registered.clear();
        }
        managers.clear();
        storage->Release();
        rows.push_back(ReadRows(storage->m_file));
        bytes.push_back(FileBytes(storage->m_file));
    }
    ASSERT_FALSE(rows[0].empty());
    for (size_t s = 1; s < rows.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(rows[s], rows[0]);
        EXPECT_EQ(bytes[s], bytes[0]);
        ASSERT_EQ(states[s].size(), states[0].size());
        for (size_t m = 0; m < states[0].size(); ++m) {
            EXPECT_TRUE(states[s][m] == states[0][m]) << m;
            EXPECT_TRUE(reloaded[s][m] == reloaded[0][m]) << m;
        }
    }
    // Every script of every window is known at its own position.
    for (const ManagerState& state : states[0]) {
        ASSERT_FALSE(state.positions.empty());
        for (const auto& [script, position] : state.positions)
            EXPECT_TRUE(position.has_value());
        EXPECT_EQ(state.positions.back().second, std::optional<int32_t>{TARGET - 1});
    }
}

TEST_F(RangeExpansionTest, NewManagersWithPoolsExpandedTogetherEqualManagersThatFillTheirOwn)
{
    // The eight managers of one seed, each filling its pool as it is made,
    // against the same managers whose records are written first and whose
    // windows are expanded together afterwards: the same file, the same
    // scripts at the same positions, the same caches and registrations.
    SetMockTime(1'700'000'000s);
    const CExtKey master = ParseExtKey(XPRV);
    constexpr int64_t TARGET{1000};
    const std::vector<OutputType> types{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                        OutputType::BECH32M};
    struct Run
    {
        std::vector<Row> rows;
        std::vector<char> bytes;
        std::vector<ManagerState> states;
        std::vector<WalletDescriptor> records;
    };
    std::vector<std::vector<CScript>> no_scripts;
    std::vector<std::vector<std::vector<CScript>>> scripts;
    const auto run = [&](const std::string& name, bool together) {
        Run result;
        auto storage = OwnStorage(name);
        std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
        std::vector<WindowRequest> requests;
        {
            WalletBatch batch(storage->Database());
            EXPECT_TRUE(batch.TxnBegin());
            for (const bool internal : {false, true}) {
                for (const OutputType type : types) {
                    WindowRequest request;
                    managers.push_back(DescriptorScriptPubKeyMan::GenerateNewSingleSig(
                        *storage, batch, TARGET, master, type, internal, together ? &request : nullptr));
                    if (together) {
                        // Nothing past the records is derived yet.
                        EXPECT_EQ(managers.back()->CachedRangeEnd(), 0);
                        EXPECT_EQ(request.begin, 0);
                        EXPECT_EQ(request.end, TARGET);
                        requests.push_back(std::move(request));
                    }
                }
            }
            // The records are complete before any window is filed.
            EXPECT_TRUE(batch.TxnCommit());
        }
        if (together) {
            EXPECT_TRUE(storage->m_registered.empty());
            WindowExpansion expansion(std::move(requests));
            for (size_t m = 0; m < managers.size(); ++m) {
                std::unique_ptr<PreparedWindow> window = expansion.Take(m);
                EXPECT_TRUE(managers[m]->ApplyTopUpWindow(window.get())) << m;
                // A window is filed once: the manager has nothing left.
                EXPECT_FALSE(managers[m]->ApplyTopUpWindow(window.get())) << m;
                EXPECT_FALSE(managers[m]->HasTopUpWork()) << m;
            }
        }
        for (size_t m = 0; m < managers.size(); ++m) {
            const WalletDescriptor record = managers[m]->GetWalletDescriptor();
            if (scripts.size() <= m) scripts.push_back(ScriptsByPosition(*record.descriptor, record.key_cache, TARGET));
            result.records.push_back(record);
            result.states.push_back(StateOf(*managers[m], *storage, scripts[m]));
        }
        managers.clear();
        storage->Release();
        result.rows = ReadRows(storage->m_file);
        result.bytes = FileBytes(storage->m_file);
        return result;
    };
    const Run alone = run("alone", false);
    ASSERT_EQ(alone.states.size(), 8u);
    ASSERT_FALSE(alone.rows.empty());
    for (const unsigned limit : {1u, 3u, 0u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        const Run together = run("together" + std::to_string(limit), true);
        EXPECT_EQ(together.rows, alone.rows);
        EXPECT_EQ(together.bytes, alone.bytes);
        ASSERT_EQ(together.states.size(), alone.states.size());
        for (size_t m = 0; m < alone.states.size(); ++m) {
            SCOPED_TRACE(m);
            EXPECT_TRUE(together.states[m] == alone.states[m]);
            EXPECT_EQ(together.records[m].m_range_start, alone.records[m].m_range_start);
            EXPECT_EQ(together.records[m].GetEnd(), alone.records[m].GetEnd());
            EXPECT_EQ(together.records[m].m_next_index, alone.records[m].m_next_index);
            EXPECT_EQ(together.records[m].descriptor->ToString(), alone.records[m].descriptor->ToString());
        }
    }
    for (const ManagerState& state : alone.states) {
        EXPECT_EQ(state.cached_end, TARGET);
        // One registration of its whole window per manager, in the storage's
        // shared list.
        EXPECT_EQ(state.registered.size(), alone.states.size());
        for (const auto& [script, position] : state.positions)
            EXPECT_TRUE(position.has_value());
    }
}

TEST_F(RangeExpansionTest, ShortPoolsAndUnfitWindowsAreFilledByTheManagerItself)
{
    SetMockTime(1'700'000'000s);
    const CExtKey master = ParseExtKey(XPRV);
    auto storage = OwnStorage("short");
    WalletBatch batch(storage->Database());
    // A pool shorter than a thread's share is filled as the manager is made.
    WindowRequest request;
    request.end = 7;
    auto small = DescriptorScriptPubKeyMan::GenerateNewSingleSig(*storage, batch, MIN_POSITIONS_PER_THREAD - 1,
                                                                 master, OutputType::BECH32, false, &request);
    EXPECT_EQ(request.begin, request.end);
    EXPECT_EQ(small->CachedRangeEnd(), MIN_POSITIONS_PER_THREAD - 1);
    EXPECT_FALSE(small->HasTopUpWork());

    // A window that is not the one the manager has left, or that did not
    // expand cleanly, is refused and changes nothing.
    auto manager = DescriptorScriptPubKeyMan::GenerateNewSingleSig(*storage, batch, 200, master,
                                                                   OutputType::BECH32M, false, &request);
    ASSERT_EQ(request.begin, 0);
    ASSERT_EQ(request.end, 200);
    WindowRequest shorter = request;
    shorter.end = 199;
    WindowExpansion expansion({request, shorter});
    std::unique_ptr<PreparedWindow> full = expansion.Take(0);
    std::unique_ptr<PreparedWindow> partial = expansion.Take(1);
    ASSERT_TRUE(full && full->indexed);
    ASSERT_TRUE(partial && partial->indexed);
    EXPECT_FALSE(manager->ApplyTopUpWindow(nullptr));
    EXPECT_FALSE(manager->ApplyTopUpWindow(partial.get()));
    PreparedWindow unindexed = *full;
    unindexed.indexed = false;
    EXPECT_FALSE(manager->ApplyTopUpWindow(&unindexed));
    EXPECT_EQ(manager->CachedRangeEnd(), 0);
    EXPECT_TRUE(manager->HasTopUpWork());
    // The manager's own top-up then fills it as it always does.
    EXPECT_TRUE(manager->TopUpWithDB(batch));
    EXPECT_EQ(manager->CachedRangeEnd(), 200);
    // And the window, late, no longer fits.
    EXPECT_FALSE(manager->ApplyTopUpWindow(full.get()));

    // A window expanded ahead gives its cache to the first position of a
    // manager of the same descriptor only; another manager derives its own.
    auto second = OwnStorage("ahead");
    WalletBatch second_batch(second->Database());
    WindowRequest same_request;
    WindowRequest other_request;
    auto same = DescriptorScriptPubKeyMan::GenerateNewSingleSig(*second, second_batch, 200, master,
                                                                OutputType::BECH32M, false, &same_request, &request);
    auto other = DescriptorScriptPubKeyMan::GenerateNewSingleSig(*second, second_batch, 200, master,
                                                                 OutputType::BECH32M, true, &other_request, &request);
    auto third = OwnStorage("alone");
    WalletBatch third_batch(third->Database());
    WindowRequest alone_request;
    auto other_alone = DescriptorScriptPubKeyMan::GenerateNewSingleSig(*third, third_batch, 200, master,
                                                                       OutputType::BECH32M, true, &alone_request);
    const auto same_cache = [](const DescriptorCache& a, const DescriptorCache& b) {
        return a.GetParentXpubs() == b.GetParentXpubs() && a.GetDerivedXpubs() == b.GetDerivedXpubs() &&
               a.GetLastHardenedXpubs() == b.GetLastHardenedXpubs();
    };
    EXPECT_TRUE(same_cache(same_request.cache, manager->GetWalletDescriptor().key_cache));
    EXPECT_TRUE(same_cache(other_request.cache, other_alone->GetWalletDescriptor().key_cache));
    EXPECT_FALSE(same_cache(other_request.cache, same_request.cache));
    EXPECT_FALSE(other_request.cache.GetLastHardenedXpubs().empty());
}

namespace {

/** A real descriptor whose expansion from the cache raises at one position:
 *  on every thread, or only on threads other than the one that made it (a
 *  worker's failure that the calling thread does not share). */
class RaisingDescriptor final : public Descriptor
{
public:
    RaisingDescriptor(std::shared_ptr<Descriptor> inner, int raising_pos, bool workers_only)
        : m_inner{std::move(inner)}, m_raising_pos{raising_pos}, m_workers_only{workers_only}
    {}

    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                         FlatSigningProvider& out) const override
    {
        if (pos == m_raising_pos && (!m_workers_only || std::this_thread::get_id() != m_owner)) {
            // Part of the scripts written before the failure, as a partial
            // expansion would leave them.
            output_scripts.emplace_back();
            throw std::runtime_error("expansion raised at " + std::to_string(pos));
        }
        return m_inner->ExpandFromCache(pos, read_cache, output_scripts, out);
    }

    bool IsRange() const override { return m_inner->IsRange(); }
    bool IsSolvable() const override { return m_inner->IsSolvable(); }
    std::string ToString(bool compat_format) const override { return m_inner->ToString(compat_format); }
    std::string ToCanonicalString() const override { return m_inner->ToCanonicalString(); }
    bool IsSingleType() const override { return m_inner->IsSingleType(); }
    bool HasAllPrivateKeys(const SigningProvider& provider) const override
    {
        return m_inner->HasAllPrivateKeys(provider);
    }
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override
    {
        return m_inner->ToPrivateString(provider, out);
    }
    bool ToNormalizedString(const SigningProvider& provider, std::string& out,
                            const DescriptorCache* cache) const override
    {
        return m_inner->ToNormalizedString(provider, out, cache);
    }
    bool CanExpandPublicly() const override { return m_inner->CanExpandPublicly(); }
    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                FlatSigningProvider& out, DescriptorCache* write_cache) const override
    {
        return m_inner->Expand(pos, provider, output_scripts, out, write_cache);
    }
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const override
    {
        m_inner->ExpandPrivate(pos, provider, out);
    }
    void ExpandPrivate(std::span<const int> positions, const SigningProvider& provider,
                       FlatSigningProvider& out) const override
    {
        m_inner->ExpandPrivate(positions, provider, out);
    }
    std::optional<OutputType> GetOutputType() const override { return m_inner->GetOutputType(); }
    std::optional<int64_t> ScriptSize() const override { return m_inner->ScriptSize(); }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        return m_inner->MaxSatisfactionWeight(use_max_sig);
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return m_inner->MaxSatisfactionElems(); }
    void CollectPubKeys(std::set<CPubKey>& pubkeys, std::set<ExtPubKey>& ext_pubs) const override
    {
        m_inner->CollectPubKeys(pubkeys, ext_pubs);
    }
    bool ProducesScripts() const override { return m_inner->ProducesScripts(); }
    std::vector<std::string> CollectWarnings() const override { return m_inner->CollectWarnings(); }
    uint32_t MaxKeyExpressionIndex() const override { return m_inner->MaxKeyExpressionIndex(); }
    size_t KeyExpressionCount() const override { return m_inner->KeyExpressionCount(); }

private:
    const std::shared_ptr<Descriptor> m_inner;
    const int m_raising_pos;
    const bool m_workers_only;
    const std::thread::id m_owner{std::this_thread::get_id()};
};

} // namespace

TEST_F(RangeExpansionTest, RaisingPositionIsAFailedResultAndRaisesOnTheCallingThread)
{
    FlatSigningProvider keys;
    std::shared_ptr<Descriptor> inner{ParseOne("wpkh(" + XPUB + "/0/*)", keys)};
    ASSERT_TRUE(inner);
    const DescriptorCache cache = FirstPositionCache(*inner, keys);
    constexpr int32_t END{400};
    constexpr int32_t RAISING{333};
    const uint256 id = ComputeDescriptorId(*inner);

    // Wherever it runs, the raising position comes back as a failed result
    // with no scripts, the others as the one-thread walk gives them.
    const RaisingDescriptor always(inner, RAISING, /*workers_only=*/false);
    for (const unsigned limit : {1u, 4u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        const std::vector<CachedExpansion> got = ExpandRangeFromCache(always, cache, 0, END);
        ASSERT_EQ(got.size(), static_cast<size_t>(END));
        for (int32_t i = 0; i < END; ++i) {
            EXPECT_EQ(got[i].ok, i != RAISING) << i;
            EXPECT_EQ(got[i].scripts, i == RAISING ? std::vector<CScript>{} : Direct(*inner, cache, i).scripts)
                << i;
        }
    }

    const auto load = [&](std::shared_ptr<Descriptor> desc, const std::string& name) {
        WalletDescriptor record(std::move(desc), 1000, 0, END, 0);
        record.key_cache = cache;
        auto storage = OwnStorage(name);
        DescriptorScriptPubKeyMan spkm(*storage, id, record, END, {}, {});
        std::vector<std::vector<CScript>> scripts = ScriptsByPosition(*inner, cache, END);
        return StateOf(spkm, *storage, scripts);
    };

    // A window over a position that raises on every thread: the load raises
    // what the expansion raised, on one thread or many.
    for (const unsigned limit : {1u, 4u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        try {
            load(std::make_shared<RaisingDescriptor>(inner, RAISING, false), "raising" + std::to_string(limit));
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "expansion raised at 333");
        }
    }

    // A position that raised only on a worker is expanded again on the
    // calling thread: the load is the plain descriptor's, position for
    // position.
    ThreadLimit bound(4);
    const uint64_t started = ExpansionWorkersStarted();
    const ManagerState from_workers =
        load(std::make_shared<RaisingDescriptor>(inner, RAISING, true), "workers_only");
    EXPECT_GT(ExpansionWorkersStarted(), started);
    SetExpansionThreadLimit(1);
    const ManagerState plain = load(inner, "plain");
    EXPECT_TRUE(from_workers == plain);
    EXPECT_EQ(from_workers.cached_end, END);
    EXPECT_EQ(from_workers.positions.size(), static_cast<size_t>(END));
    for (const auto& [script, position] : from_workers.positions)
        EXPECT_TRUE(position.has_value());
}

namespace {

//! A window to expand with WindowExpansion, and whether every position of
//! it expands from its cache.
struct WindowCase
{
    std::string name;
    std::shared_ptr<Descriptor> desc;
    DescriptorCache cache;
    int32_t begin;
    int32_t end;
    bool complete;
};

std::vector<WindowCase> WindowCases()
{
    const std::string other_xpub = test::VIP32_CHAIN_2[0].xpub;
    std::vector<WindowCase> cases;
    const auto add = [&](const std::string& text, int32_t begin, int32_t end) {
        FlatSigningProvider keys;
        std::shared_ptr<Descriptor> desc{ParseOne(text, keys)};
        EXPECT_TRUE(desc) << text;
        DescriptorCache cache = FirstPositionCache(*desc, keys);
        cases.push_back(WindowCase{text, std::move(desc), std::move(cache), begin, end, true});
    };
    add("wpkh(" + XPUB + "/0/*)", 0, 1000);
    add("tr(" + XPRV + "/86h/1h/0h/0/*)", 0, 300);
    add("sh(wpkh(" + XPUB + "/1/*))", 5, 5);
    add("wsh(multi(1," + XPUB + "/0/*," + other_xpub + "/0/*))", 17, 140);
    add("pkh(" + XPUB + "/1/*)", 3, 4);
    // A window that ends at the largest index: its chunks are stepped
    // without passing it.
    add("wpkh(" + XPUB + "/2/*)", std::numeric_limits<int32_t>::max() - 999, std::numeric_limits<int32_t>::max());
    // A hardened range whose cache lacks one position.
    FlatSigningProvider keys;
    std::shared_ptr<Descriptor> gapped{ParseOne("wpkh(" + XPRV + "/0/*h)", keys)};
    EXPECT_TRUE(gapped);
    DescriptorCache cache = CacheWithGap(*gapped, keys, 300, 150);
    cases.push_back(WindowCase{"gapped", std::move(gapped), std::move(cache), 0, 300, false});
    return cases;
}

std::vector<WindowRequest> RequestsOf(const std::vector<WindowCase>& cases)
{
    std::vector<WindowRequest> requests;
    for (const WindowCase& c : cases)
        requests.push_back(WindowRequest{c.desc, c.cache, c.begin, c.end});
    return requests;
}

} // namespace

TEST_F(RangeExpansionTest, WindowsExpandedTogetherMatchEachPositionAlone)
{
    const std::vector<WindowCase> cases = WindowCases();
    int64_t total = 0;
    for (const WindowCase& c : cases)
        total += c.end - c.begin;
    for (const unsigned limit : {1u, 2u, 5u, 16u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        const uint64_t started = ExpansionWorkersStarted();
        WindowExpansion expansion{RequestsOf(cases)};
        EXPECT_EQ(ExpansionWorkersStarted() - started, ExpansionThreadCount(total, limit) - 1);
        ASSERT_EQ(expansion.Size(), cases.size());
        // Last first: each window is waited for by itself, whatever order
        // the chunks run in.
        for (size_t i = cases.size(); i-- > 0;) {
            const WindowCase& c = cases[i];
            SCOPED_TRACE(c.name);
            const std::unique_ptr<PreparedWindow> got = expansion.Take(i);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->begin, c.begin);
            EXPECT_EQ(got->end, c.end);
            EXPECT_EQ(got->indexed, c.complete);
            std::set<CScript> scripts;
            std::map<CScript, int32_t> script_index;
            std::map<CPubKey, int32_t> pubkey_index;
            for (int32_t pos = c.begin; pos < c.end; ++pos) {
                const CachedExpansion direct = Direct(*c.desc, c.cache, pos);
                if (!c.complete) {
                    // Left for the manager's own walk, position by position.
                    ASSERT_EQ(got->expansions.size(), static_cast<size_t>(c.end - c.begin));
                    const CachedExpansion& kept = got->expansions[pos - c.begin];
                    EXPECT_EQ(kept.ok, direct.ok) << pos;
                    EXPECT_EQ(kept.scripts, direct.scripts) << pos;
                    EXPECT_EQ(kept.pubkeys, direct.pubkeys) << pos;
                    continue;
                }
                ASSERT_TRUE(direct.ok) << pos;
                scripts.insert(direct.scripts.begin(), direct.scripts.end());
                for (const CScript& script : direct.scripts)
                    script_index.emplace(script, pos);
                for (const CPubKey& pubkey : direct.pubkeys)
                    pubkey_index.emplace(pubkey, pos);
            }
            if (c.complete) {
                EXPECT_TRUE(got->expansions.empty());
                EXPECT_EQ(got->scripts, scripts);
                EXPECT_EQ(got->script_index, script_index);
                EXPECT_EQ(got->pubkey_index, pubkey_index);
                EXPECT_EQ(got->script_index.size(), static_cast<size_t>(c.end - c.begin));
            } else {
                EXPECT_TRUE(got->script_index.empty());
                EXPECT_TRUE(got->pubkey_index.empty());
                EXPECT_TRUE(got->scripts.empty());
            }
            // A window is given once.
            EXPECT_EQ(expansion.Take(i), nullptr);
        }
        EXPECT_EQ(expansion.Take(cases.size()), nullptr);
    }
    // Destroyed with no window taken: the pending chunks are dropped and
    // every worker is joined.
    ThreadLimit bound(8);
    const uint64_t started = ExpansionWorkersStarted();
    {
        WindowExpansion untaken{RequestsOf(cases)};
    }
    EXPECT_EQ(ExpansionWorkersStarted() - started, 7u);
}

TEST_F(RangeExpansionTest, ManagerGivenAWindowEqualsManagerWalkingItsOwn)
{
    // A manager loaded with a window expanded ahead ends as one that expands
    // its window itself: same positions, registered scripts and cached end;
    // the same error where its cache cannot expand the window; a window of
    // another range is not used.
    const std::vector<WindowCase> cases = WindowCases();
    const auto load = [&](const WindowCase& c, const std::string& name, PreparedWindow* window,
                          std::string& error) {
        WalletDescriptor record(c.desc, 1000, c.begin, c.end, c.begin);
        record.key_cache = c.cache;
        auto storage = OwnStorage(name);
        const uint256 id = ComputeDescriptorId(*c.desc);
        std::vector<std::vector<CScript>> scripts;
        for (int32_t pos = c.begin; pos < c.end; ++pos)
            scripts.push_back(Direct(*c.desc, c.cache, pos).scripts);
        try {
            DescriptorScriptPubKeyMan spkm(*storage, id, record, c.end, {}, {}, window);
            return StateOf(spkm, *storage, scripts);
        } catch (const std::runtime_error& e) {
            error = e.what();
            return ManagerState{};
        }
    };
    ThreadLimit bound(4);
    for (size_t i = 0; i < cases.size(); ++i) {
        const WindowCase& c = cases[i];
        SCOPED_TRACE(c.name);
        WindowExpansion expansion{RequestsOf(cases)};
        std::unique_ptr<PreparedWindow> window = expansion.Take(i);
        ASSERT_TRUE(window);
        std::string own_error, window_error;
        const ManagerState own = load(c, "own" + std::to_string(i), nullptr, own_error);
        const ManagerState given = load(c, "given" + std::to_string(i), window.get(), window_error);
        EXPECT_TRUE(given == own);
        EXPECT_EQ(window_error, own_error);
        EXPECT_EQ(own_error.empty(), c.complete);
        if (c.complete) {
            // The window's end is the first position not derived.
            EXPECT_EQ(own.cached_end, c.end);
        } else {
            EXPECT_EQ(own_error, "Error: Unable to expand wallet descriptor from cache");
        }
    }
    // A window for another range is left alone: the manager walks its own.
    const WindowCase& first = cases.front();
    WindowExpansion expansion{RequestsOf(cases)};
    std::unique_ptr<PreparedWindow> window = expansion.Take(0);
    ASSERT_TRUE(window);
    WindowCase shorter = first;
    shorter.end = first.end - 10;
    std::string error;
    const ManagerState own = load(shorter, "shorter_own", nullptr, error);
    const ManagerState given = load(shorter, "shorter_given", window.get(), error);
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(given == own);
    EXPECT_EQ(given.cached_end, shorter.end);
    EXPECT_TRUE(window->indexed);
    EXPECT_EQ(window->script_index.size(), static_cast<size_t>(first.end - first.begin));
}

TEST_F(RangeExpansionTest, WindowPositionRaisingOnAWorkerIsExpandedAgainByTheManager)
{
    FlatSigningProvider keys;
    std::shared_ptr<Descriptor> inner{ParseOne("wpkh(" + XPUB + "/0/*)", keys)};
    ASSERT_TRUE(inner);
    const DescriptorCache cache = FirstPositionCache(*inner, keys);
    constexpr int32_t END{2000};
    constexpr int32_t RAISING{1999};
    const uint256 id = ComputeDescriptorId(*inner);
    const auto raising = std::make_shared<RaisingDescriptor>(inner, RAISING, /*workers_only=*/true);
    ThreadLimit bound(4);
    // The last chunk is the one most likely to be taken by a worker, but
    // the calling thread may take it: then the position simply expands.
    WindowExpansion expansion{{WindowRequest{raising, cache, 0, END}}};
    std::unique_ptr<PreparedWindow> window = expansion.Take(0);
    ASSERT_TRUE(window);
    std::vector<std::vector<CScript>> scripts = ScriptsByPosition(*inner, cache, END);
    WalletDescriptor record(raising, 1000, 0, END, 0);
    record.key_cache = cache;
    auto storage = OwnStorage("raising_window");
    DescriptorScriptPubKeyMan spkm(*storage, id, record, END, {}, {}, window.get());
    WalletDescriptor plain_record(inner, 1000, 0, END, 0);
    plain_record.key_cache = cache;
    auto plain_storage = OwnStorage("plain_window");
    DescriptorScriptPubKeyMan plain(*plain_storage, id, plain_record, END, {}, {});
    EXPECT_TRUE(StateOf(spkm, *storage, scripts) == StateOf(plain, *plain_storage, scripts));
    EXPECT_EQ(spkm.CachedRangeEnd(), END);
}
