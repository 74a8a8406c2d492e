#include <wallet/wallet/loadable_range.h>

#include <common/keys/key_io.h>
#include <common/options/args.h>
#include <common/script/descriptor.h>
#include <test/fixtures/expansion_thread_limit.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_loader.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_storage.h>
#include <util/format/tinyformat.h>
#include <wallet/scriptpubkeyman/derivation_check.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/new_key_pools.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

constexpr int32_t INT32_TOP{std::numeric_limits<int32_t>::max()};
//! The bound for the default key pool target.
const int64_t LIMIT{MaxLoadablePositions(1000)};
//! What one record may ask for beside the seven other default key pools.
const int64_t ONE_RECORD_LIMIT{LIMIT - 7 * 1000};

WalletDescriptor Record(const std::string& text, int32_t start, int32_t end, int32_t next)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
    EXPECT_EQ(parsed.size(), 1u) << error;
    return WalletDescriptor{std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000, start, end, next};
}

std::string RangedText(uint8_t seed) { return "wpkh(" + WalletFile::SeedKeyText(seed) + "/0/*)"; }

// The bound is MAX_USED_POSITIONS used positions plus the widest window one
// refill or import writes plus the key pools of every active descriptor;
// the target counts up to MAX_KEYPOOL_TARGET, the largest -keypool.
TEST(LoadableRange, TheBoundAndTheLargestKeyPool)
{
    constexpr int64_t WINDOWS{MAX_USED_POSITIONS + MAX_WRITTEN_WINDOW};
    EXPECT_EQ(MAX_WRITTEN_WINDOW, 2'000'000);
    EXPECT_EQ(MAX_ACTIVE_DESCRIPTORS, 8);
    EXPECT_EQ(MAX_KEYPOOL_TARGET, 250'000);
    const std::vector<std::pair<int64_t, int64_t>> cases{
        {1000, WINDOWS + 8'000},
        {1, WINDOWS + 8},
        {0, WINDOWS},
        {-5, WINDOWS},
        {MAX_KEYPOOL_TARGET, WINDOWS + 2'000'000},
        {MAX_KEYPOOL_TARGET + 1, WINDOWS + 2'000'000},
        {std::numeric_limits<int64_t>::max(), WINDOWS + 2'000'000},
    };
    for (const auto& [keypool, bound] : cases)
        EXPECT_EQ(MaxLoadablePositions(keypool), bound) << keypool;
    EXPECT_EQ(LIMIT, 12'008'000);
}

// What one record has a load derive, counted in 64 bits whatever its fields
// hold: its window from the range start to the end and, for an active one,
// the top-up after it, which goes on from the window's end to the larger of
// the end and the next index plus the key pool: a range far from 0 costs its
// width, not its distance from 0.
TEST(LoadableRange, PositionsOfOneRecord)
{
    SelectNetwork();
    test::EnsureSigningContext();
    const std::string ranged{RangedText(3)};
    const std::string unranged{"wpkh(" + WalletFile::SeedKeyText(4) + ")"};
    constexpr int64_t TOP{INT32_TOP};
    struct Case
    {
        std::string name;
        std::string text;
        int64_t start, end, next;
        int64_t keypool;
        int64_t inactive, active;
    };
    const std::vector<Case> cases{
        {"a fresh key pool", ranged, 0, 1000, 0, 1000, 1000, 1000},
        {"a used window", ranged, 0, 40'000, 39'000, 1000, 40'000, 40'000},
        {"the next index ahead of the end", ranged, 0, 1000, 5000, 1000, 1000, 6000},
        {"range end 2^31-1", ranged, 0, INT32_TOP, 0, 1000, TOP, TOP},
        {"next index 2^31-1", ranged, 0, 1000, INT32_TOP, 1000, 1000, TOP},
        // 999 positions at the top of the index space: the top-up has
        // nothing to add past the largest index.
        {"positions 2^31-1000 to 2^31-2", ranged, TOP - 999, TOP, TOP, 1000, 999, 999},
        {"1,024 positions below 2^31-1", ranged, TOP - 1024, TOP, TOP - 1024, 1000, 1024, 1024},
        {"100 positions near 2^31, next index at the start", ranged, TOP - 1099, TOP - 999, TOP - 1099, 1000,
         100, 1000},
        {"100 positions just below 2^31-1, the top-up capped", ranged, TOP - 150, TOP - 50, TOP - 100, 1000,
         100, 150},
        // 100 positions at 1,000,000: the top-up goes on from the window's
        // end to the next index plus the pool.
        {"a short window far from 0", ranged, 1'000'000, 1'000'100, 1'000'100, 1000, 100, 1100},
        {"a window far from 0 with its next index at the start", ranged, 1'000'000, 1'000'100, 1'000'000,
         1000, 100, 1000},
        {"a negative start widens the window", ranged, -1000, INT32_TOP, 0, 1000, TOP + 1000, TOP + 1000},
        {"the whole signed range", ranged, std::numeric_limits<int32_t>::min(), INT32_TOP, 0, 1000,
         (int64_t{1} << 32) - 1, (int64_t{1} << 32) - 1},
        // Within the bound: only the load's check of the range (a record
        // the wallet never writes) keeps its top-up from deriving the
        // positions from -2^31 on.
        {"-2^31 in all three fields", ranged, std::numeric_limits<int32_t>::min(),
         std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1000, 0, 1000},
        // An empty window: the top-up starts at the range start.
        {"end and next index below the start", ranged, 100, 10, 50, 1000, 0, 950},
        {"end, next index and pool below the start", ranged, 5000, 10, 50, 1000, 0, 0},
        {"a negative next index", ranged, 0, 1000, -5000, 1000, 1000, 1000},
        {"a key pool to the largest index", ranged, 0, 1000, 5, std::numeric_limits<int64_t>::max(), 1000,
         TOP},
        {"a negative key pool counts as none", ranged, 0, 1000, 3000, -7, 1000, 3000},
        {"an unranged descriptor keeps one item", unranged, 0, INT32_TOP, INT32_TOP, 1000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletDescriptor record{Record(c.text, static_cast<int32_t>(c.start), static_cast<int32_t>(c.end),
                                       static_cast<int32_t>(c.next))};
        SettleLoadedRange(record);
        EXPECT_EQ(WindowPositions(record), c.inactive);
        EXPECT_EQ(PositionsToLoad(record, /*active=*/false, c.keypool), c.inactive);
        EXPECT_EQ(PositionsToLoad(record, /*active=*/true, c.keypool), c.active);
    }
}

// The bound holds for the whole file: records that each stay well within
// it may together ask for more, and are refused; the sum does not wrap.
// Records over the bound only with the key pool given name the smallest
// key pool target with which they load; records the wallet never writes,
// or more active ones than a wallet has, name none. One record the wallet
// never writes makes the file damaged, within the bound or beyond it.
TEST(LoadableRange, RecordsOfAFileSumUpToTheBound)
{
    SelectNetwork();
    test::EnsureSigningContext();
    struct Stored
    {
        int64_t start, end, next;
        bool active;
    };
    const Stored pool{0, 1000, 0, true};
    struct Case
    {
        std::string name;
        std::vector<Stored> records;
        int64_t total;
        bool loadable;
        std::optional<int64_t> loading_keypool{};
        //! A record the wallet never writes is among them.
        bool damaged{false};
    };
    const auto with = [&](std::vector<Stored> records, size_t pools) {
        records.insert(records.end(), pools, pool);
        return records;
    };
    const std::vector<Case> cases{
        {"a fresh wallet", with({}, 8), 8000, true},
        {"eight records of 11,999,999", std::vector<Stored>(8, Stored{0, 11'999'999, 0, true}), 95'999'992,
         false},
        {"two records of 6,500,000", with({{0, 6'500'000, 0, true}, {0, 6'500'000, 0, true}}, 6), 13'006'000,
         false},
        {"one record at the bound", with({{0, ONE_RECORD_LIMIT, 0, true}}, 7), LIMIT, true},
        // With a key pool of 1,001 the seven pools take seven positions more
        // and the bound grows by eight.
        {"one position more", with({{0, ONE_RECORD_LIMIT + 1, 0, true}}, 7), LIMIT + 1, false, 1001},
        {"the bound spread over many records",
         with(std::vector<Stored>(12, Stored{0, 1'000'000, 1'000'000 - 1000, true}), 0), 12'000'000, true},
        {"inactive windows count without a top-up",
         with(std::vector<Stored>(4, Stored{1'000'000, 4'000'000, 4'000'000, false}), 8), 12'008'000, true},
        {"the same records active",
         with(std::vector<Stored>(4, Stored{1'000'000, 4'000'000, 4'000'000, true}), 8), 4 * 3'001'000 + 8000,
         false},
        {"positions at the top, inactive", with({{INT32_TOP - 999, INT32_TOP, INT32_TOP, false}}, 8), 8999,
         true},
        {"positions at the top, active", with({{INT32_TOP - 999, INT32_TOP, INT32_TOP, true}}, 8), 8999,
         true},
        {"a next index far past the start", with({{0, 1000, 20'000'000, true}}, 7), 20'001'000 + 7000, false,
         std::nullopt, true},
        {"ten whole signed ranges",
         std::vector<Stored>(10, Stored{std::numeric_limits<int32_t>::min(), INT32_TOP, 0, false}),
         10 * ((int64_t{1} << 32) - 1), false, std::nullopt, true},
        // Eight key pools of 250,000 topped up 1,350,000 positions in: the
        // windows reach 1,600,000 whatever the key pool, and the bound does
        // at 100,000.
        {"eight windows written with a larger key pool",
         std::vector<Stored>(8, Stored{0, 1'600'000, 1'350'000, true}), 12'800'000, false, 100'000},
        // The same widths a million positions from 0 count the same: their
        // distance from 0 is never derived.
        {"eight such windows far from 0",
         std::vector<Stored>(8, Stored{1'000'000, 2'600'000, 2'350'000, true}), 12'800'000, false, 100'000},
        {"the same with a next index the wallet never writes",
         [] {
             std::vector<Stored> records(7, Stored{0, 1'600'000, 1'350'000, true});
             records.push_back({0, 1'600'000, -1, true});
             return records;
         }(),
         12'800'000, false, std::nullopt, true},
        {"a damaged record within the bound", with({{-1, 1000, 0, true}}, 7), 1001 + 7000, true, std::nullopt,
         true},
        {"nine active records", std::vector<Stored>(9, Stored{0, 1'500'000, 1'250'000, true}), 13'500'000,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WalletDescriptor> records;
        for (size_t i = 0; i < c.records.size(); ++i) {
            const Stored& r = c.records[i];
            records.push_back(Record(RangedText(static_cast<uint8_t>(10 + i)), static_cast<int32_t>(r.start),
                                     static_cast<int32_t>(r.end), static_cast<int32_t>(r.next)));
        }
        const auto count = [&](int64_t keypool) {
            LoadPositions positions{keypool};
            for (size_t i = 0; i < records.size(); ++i)
                positions.Add(uint256{static_cast<uint8_t>(i + 1)}, records[i], c.records[i].active);
            return positions;
        };
        const LoadPositions positions{count(1000)};
        EXPECT_EQ(positions.Total(), c.total);
        EXPECT_EQ(positions.Loadable(), c.loadable);
        // A damaged record decides the verdict, over the bound or not.
        EXPECT_EQ(positions.Verdict(), c.damaged    ? LoadVerdict::Damaged
                                       : c.loadable ? LoadVerdict::Loads
                                                    : LoadVerdict::OverTheBound);
        EXPECT_EQ(positions.DamagedText().empty(), !c.damaged);
        EXPECT_EQ(positions.LoadingKeypool(), c.loading_keypool);
        // The target named is the smallest with which the records load.
        if (c.loading_keypool) {
            EXPECT_TRUE(count(*c.loading_keypool).Loadable());
            EXPECT_FALSE(count(*c.loading_keypool - 1).Loadable());
        }
    }
}

// LoadingKeypool's search holds only while each step of the key pool target
// adds at most one position to each active record (the bound grows by one
// for each of MAX_ACTIVE_DESCRIPTORS): so it does for every range a wallet
// writes, at 0, far from it and at the top of the index space, its top-up
// going on from the window's end.
TEST(LoadableRange, EachStepOfTheKeyPoolAddsAtMostOnePositionToARecord)
{
    constexpr int32_t TOP{INT32_TOP};
    const std::vector<RecordRange> ranges{
        {true, 0, 1000, 0},
        {true, 0, 1000, 1001},
        {true, 0, 1'600'000, 1'350'000},
        {true, 1'000'000, 2'600'000, 2'350'000},
        {true, 20'000, 20'100, 20'000},
        {true, TOP - 1099, TOP - 999, TOP - 1099},
        {true, TOP - 150, TOP - 50, TOP - 100},
        {true, TOP - 1, TOP, TOP - 1},
        {true, TOP, TOP, TOP},
    };
    std::vector<int64_t> targets;
    for (int64_t t = 0; t <= 3000; ++t)
        targets.push_back(t);
    for (int64_t t = MAX_KEYPOOL_TARGET - 3000; t < MAX_KEYPOOL_TARGET; ++t)
        targets.push_back(t);
    for (const RecordRange& range : ranges) {
        SCOPED_TRACE(
            tinyformat::FormatToString("start %d end %d next %d", range.start, range.end, range.next));
        ASSERT_TRUE(IsSoundRecordRange(range));
        for (const int64_t t : targets) {
            const int64_t step{PositionsToLoad(range, /*active=*/true, t + 1) -
                               PositionsToLoad(range, /*active=*/true, t)};
            ASSERT_GE(step, 0) << t;
            ASSERT_LE(step, 1) << t;
            ASSERT_EQ(PositionsToLoad(range, /*active=*/false, t + 1),
                      PositionsToLoad(range, /*active=*/false, t))
                << t;
        }
    }
}

/** The text of a watch-only ranged descriptor over the seed's extended
 *  public key: one script a position, each derivable from the parent key
 *  alone. */
std::string WatchOnlyText(uint8_t seed)
{
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{seed}));
    return "wpkh(" + FormatExtPubKey(master.ToExtPubKey()) + "/0/*)";
}

/** The one script of `desc` at `pos`, expanded directly. */
CScript ScriptAt(const Descriptor& desc, int32_t pos)
{
    FlatSigningProvider none, out;
    std::vector<CScript> scripts;
    EXPECT_TRUE(desc.Expand(pos, none, scripts, out)) << pos;
    EXPECT_EQ(scripts.size(), 1u) << pos;
    return scripts.empty() ? CScript{} : scripts.front();
}

/** Checks that `manager` holds exactly the positions [start, end) of its
 *  one-script-a-position descriptor: the first index not derived is `end`,
 *  it holds one script for each position of the window and the window's
 *  first and last scripts at their positions, and none of the positions
 *  0, 500 and start - 1 below the window is its. */
void ExpectWindow(const DescriptorScriptPubKeyMan& manager, const Descriptor& desc, int64_t start,
                  int64_t end)
{
    EXPECT_EQ(manager.CachedRangeEnd(), end);
    EXPECT_EQ(static_cast<int64_t>(manager.ListScriptPubKeys().size()), end - start);
    EXPECT_EQ(manager.GetScriptIndex(ScriptAt(desc, static_cast<int32_t>(start))), start);
    EXPECT_EQ(manager.GetScriptIndex(ScriptAt(desc, static_cast<int32_t>(end - 1))), end - 1);
    for (const int64_t below : {int64_t{0}, int64_t{500}, start - 1}) {
        if (below < 0 || below >= start) continue;
        EXPECT_FALSE(manager.IsMine(ScriptAt(desc, static_cast<int32_t>(below)))) << below;
    }
}

// One descriptor's positions through its life, for a range at 0, ranges far
// from 0 and ranges just below the top of the index space, active and not,
// with the next index at the range start, in its middle and at its end: the
// import derives from the range start to the end its top-up leaves; a load
// of the record as it stands (its end not topped up, as an edited file or a
// short pool leaves it) derives its window and, when active, the top-up
// from the window's end; a payment to the first address of the range tops
// it up from there again; a re-import that widens the range down derives
// from the new start. At each step exactly the positions from the range
// start to the end are the manager's, none below, and the load's bound
// counts what the load derived. Derivation beyond a few thousand positions
// is stopped with an error, so that a top-up that wanders below the range
// fails at once instead of deriving for minutes.
TEST(LoadableRange, ADescriptorDerivesOnlyItsRangeAndTheBoundCountsWhatItDerives)
{
    SelectNetwork();
    test::EnsureSigningContext();
    ThreadLimit threads{1};
    TempLogDir dir;
    constexpr int64_t TARGET{100};
    constexpr int64_t WIDTH{101};
    constexpr int64_t TOP{INT32_TOP};
    const std::string text{WatchOnlyText(7)};
    const WalletDescriptor base{Record(text, 0, 0, 0)};
    const Descriptor& desc{*base.descriptor};
    const auto pool_end = [&](int64_t next) { return std::min(next + TARGET, TOP); };

    int row{0};
    for (const int64_t start : {int64_t{0}, int64_t{20'000}, int64_t{1'999'900}, TOP - 1100, TOP - 200}) {
        for (const int64_t next_offset : {int64_t{0}, int64_t{50}, WIDTH}) {
            for (const bool active : {false, true}) {
                const int64_t end{start + WIDTH};
                const int64_t next{start + next_offset};
                SCOPED_TRACE("range [" + std::to_string(start) + ", " + std::to_string(end) +
                             "), next index " + std::to_string(next) + (active ? ", active" : ", inactive"));
                TestWalletStorage storage{dir.Path() / ("w" + std::to_string(row++)) / "wallet.dat"};
                storage.m_flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS;
                const DerivationCheck budget{[runs = 0]() mutable {
                    if (++runs * int64_t{DERIVATION_CHECK_INTERVAL} > 20 * (WIDTH + TARGET))
                        throw std::runtime_error("derived far more positions than the range holds");
                }};
                try {
                    WalletDescriptor record{Record(text, static_cast<int32_t>(start),
                                                   static_cast<int32_t>(end), static_cast<int32_t>(next))};
                    // The import: a new manager topped up at once.
                    const auto imported{DescriptorScriptPubKeyMan::CreateFromDescriptor(
                        storage, record, TARGET, FlatSigningProvider{})};
                    ExpectWindow(*imported, desc, start, std::max(pool_end(next), end));

                    // The record as it stands, with the import's cache.
                    WalletDescriptor stored{record};
                    stored.key_cache = imported->GetWalletDescriptor().key_cache;
                    DescriptorScriptPubKeyMan loaded{storage, imported->GetManagerId(), stored, TARGET, {},
                                                     {}};
                    ExpectWindow(loaded, desc, start, end);
                    if (active) {
                        ASSERT_TRUE(loaded.TopUpKeys());
                    }
                    const int64_t loaded_end{active ? std::max(pool_end(next), end) : end};
                    ExpectWindow(loaded, desc, start, loaded_end);
                    EXPECT_EQ(PositionsToLoad(stored, active, TARGET), loaded_end - start);

                    // A payment to the first address of the range.
                    loaded.MarkUnusedAddresses(ScriptAt(desc, static_cast<int32_t>(start)));
                    const int64_t paid_next{std::max(next, start + 1)};
                    const int64_t paid_end{std::max(pool_end(paid_next), loaded_end)};
                    EXPECT_EQ(loaded.GetWalletDescriptor().m_next_index, paid_next);
                    ExpectWindow(loaded, desc, start, paid_end);

                    // The same descriptor again, its range widened down.
                    const int64_t wider{std::max<int64_t>(start - 50, 0)};
                    WalletDescriptor widened{Record(text, static_cast<int32_t>(wider),
                                                    static_cast<int32_t>(paid_end),
                                                    static_cast<int32_t>(paid_next))};
                    ASSERT_TRUE(loaded.ReplaceWalletDescriptor(widened, FlatSigningProvider{}));
                    ExpectWindow(loaded, desc, wider, paid_end);
                } catch (const std::runtime_error& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        }
    }
}

/** A stored descriptor record's fields, read and written as the wallet
 *  stores them. */
struct StoredRecord
{
    std::string text;
    int64_t created{0};
    int32_t next{0}, start{0}, end{0};
};

class LoadableRangeLoad : public LoaderTestBase<3>
{
protected:
    std::string FilePath(const std::string& name) const
    {
        return (WalletDir() / name / "wallet.dat").string();
    }

    std::unique_ptr<SQLiteDatabase> Open(const std::string& name)
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(WalletDir() / name, DatabaseOptions{}, status, error);
        EXPECT_TRUE(db) << error.untranslated;
        return db;
    }
    static DataStream Key(const uint256& id)
    {
        DataStream key;
        key << DBKeys::WALLETDESCRIPTOR << id;
        return key;
    }
    StoredRecord Read(const std::string& name, const uint256& id)
    {
        auto db = Open(name);
        DataStream value;
        StoredRecord record;
        if (!db) return record;
        EXPECT_TRUE(db->NewBatch()->ReadRaw(Key(id), value));
        value >> record.text >> record.created >> record.next >> record.start >> record.end;
        return record;
    }
    void Write(const std::string& name, const uint256& id, const StoredRecord& record)
    {
        auto db = Open(name);
        ASSERT_TRUE(db);
        DataStream value;
        value << record.text << record.created << record.next << record.start << record.end;
        ASSERT_TRUE(db->NewBatch()->WriteRaw(Key(id), std::move(value), /*overwrite=*/true));
    }
    std::shared_ptr<CWallet> Load(const std::string& name, DatabaseStatus& status, bilingual_str& error)
    {
        DatabaseOptions options;
        options.must_exist = true;
        std::vector<bilingual_str> warnings;
        return LoadWalletByName(m_context, name, std::nullopt, options, status, error, warnings);
    }
    //! Erases the record that makes the descriptor of `type` active.
    void MakeInactive(const std::string& name, OutputType type, bool internal)
    {
        auto db = Open(name);
        ASSERT_TRUE(db);
        DataStream key;
        key << (internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK) << static_cast<uint8_t>(type);
        ASSERT_TRUE(db->NewBatch()->DeleteRaw(std::move(key)));
    }
    std::string Rows(const std::string& name)
    {
        return RunSqlite3(FilePath(name), "SELECT hex(key), hex(value) FROM main ORDER BY key;").output;
    }
    std::filesystem::path SavedPath(const std::string& name) const { return WalletDir() / (name + ".saved"); }
    /** Creates wallet `name` (and hands it to `add`, when given) and unloads
     *  it, keeping a copy of its file as created (RestoreCreated puts it
     *  back); the ids of its eight active records, receiving first, each side
     *  in the default types' order. */
    std::vector<uint256> CreateSaved(const std::string& name, const std::function<void(CWallet&)>& add = {})
    {
        std::vector<uint256> ids;
        auto created = Create(name);
        if (!created) return ids;
        for (const bool internal : {false, true}) {
            for (const OutputType type : DEFAULT_OUTPUT_TYPES)
                ids.push_back(created->ActiveManagerFor(type, internal)->GetManagerId());
        }
        if (add) add(*created);
        Unload(std::move(created));
        std::filesystem::copy_file(FilePath(name), SavedPath(name),
                                   std::filesystem::copy_options::overwrite_existing);
        return ids;
    }
    void RestoreCreated(const std::string& name)
    {
        std::filesystem::copy_file(SavedPath(name), FilePath(name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    //! Rewrites the range of record `id`, the rest of it as stored.
    void EditRange(const std::string& name, const uint256& id, int32_t start, int32_t end, int32_t next)
    {
        StoredRecord record{Read(name, id)};
        record.start = start;
        record.end = end;
        record.next = next;
        Write(name, id, record);
    }
    //! A range for the record at `record` among CreateSaved's ids.
    struct Edit
    {
        size_t record;
        int32_t start, end, next;
    };
    //! The range [start, end) with next index `next` for all eight records.
    static std::vector<Edit> AllRecords(int32_t start, int32_t end, int32_t next)
    {
        std::vector<Edit> edits;
        for (size_t i = 0; i < 8; ++i)
            edits.push_back(Edit{i, start, end, next});
        return edits;
    }
    //! The file of `name` as created, with `edits` to the records `ids`.
    void RestoreEdited(const std::string& name, const std::vector<uint256>& ids,
                       const std::vector<Edit>& edits)
    {
        RestoreCreated(name);
        for (const Edit& e : edits)
            EditRange(name, ids.at(e.record), e.start, e.end, e.next);
    }
};

//! The position of the BECH32 receiving record among CreateSaved's ids.
constexpr size_t BECH32_RECEIVING{2};

// Records edited to ask for billions or tens of millions of positions, alone
// or together, are refused before anything is derived, with their own
// message: the wallet is not loaded, its file is left as it was, and another
// loaded wallet goes on. The same records with realistic spans load, also a
// window that ends at the largest index (read ahead on worker threads).
TEST_F(LoadableRangeLoad, EditedRangesAreRefusedAndOthersLoad)
{
    ThreadLimit threads{4};
    auto other = Create("other");
    ASSERT_TRUE(other);
    const std::vector<uint256> ids{CreateSaved("w")};
    ASSERT_EQ(ids.size(), 8u);
    ASSERT_EQ(DEFAULT_OUTPUT_TYPES[BECH32_RECEIVING], OutputType::BECH32);
    for (const uint256& id : ids) {
        const StoredRecord original{Read("w", id)};
        ASSERT_EQ(original.start, 0);
        ASSERT_EQ(original.end, 1000);
    }

    struct Case
    {
        std::string name;
        std::vector<Edit> edits;
        //! Positions the load derives in all; 0 for a wallet that loads.
        int64_t refused_total;
        //! What the record deriving the most asks for, when refused (of
        //! several that ask the same, the load names the first it reads).
        int64_t widest_positions;
        //! The BECH32 receiving record is made inactive first.
        bool inactive{false};
        //! For a wallet that loads: the first index its record leaves
        //! underived (its window's end, or its top-up's).
        int64_t cached_end{0};
        //! The key pool target the refusal names, for records that load
        //! with a larger one.
        std::optional<int64_t> loading_keypool{};
        //! The edited record holds a range the wallet never writes: refused
        //! as damaged, naming it, however many positions it asks for.
        bool damaged{false};
    };
    constexpr int64_t OTHERS{7 * 1000};
    const int32_t one_beyond{static_cast<int32_t>(ONE_RECORD_LIMIT + 1)};
    const std::vector<Case> cases{
        {"range end 2^31-1", {{BECH32_RECEIVING, 0, INT32_TOP, 0}}, INT32_TOP + OTHERS, INT32_TOP},
        // A next index past the end, and a start below 0: damaged, though
        // their count is far beyond the bound too.
        {"next index 2^31-1",
         {{BECH32_RECEIVING, 0, 1000, INT32_TOP}},
         INT32_TOP + OTHERS,
         INT32_TOP,
         false,
         0,
         std::nullopt,
         true},
        {"range end 50,000,000", {{BECH32_RECEIVING, 0, 50'000'000, 0}}, 50'000'000 + OTHERS, 50'000'000},
        // Within the bound with a key pool of 1,001 (or a file written so).
        {"one position beyond the bound",
         {{BECH32_RECEIVING, 0, one_beyond, 0}},
         one_beyond + OTHERS,
         one_beyond,
         false,
         0,
         1001},
        {"start -1000, end 2^31-1",
         {{BECH32_RECEIVING, -1000, INT32_TOP, 0}},
         int64_t{INT32_TOP} + 1000 + OTHERS,
         int64_t{INT32_TOP} + 1000,
         false,
         0,
         std::nullopt,
         true},
        // Each within the bound, together far beyond it.
        {"eight records of 11,999,999", AllRecords(0, 11'999'999, 0), 8 * 11'999'999, 11'999'999},
        // Eight windows a key pool of 100,000 may load.
        {"eight records of 1,600,000", AllRecords(0, 1'600'000, 0), 8 * 1'600'000, 1'600'000, false, 0,
         100'000},
        // Counted by their width, not their end: the same with that key pool.
        {"eight records of 1,600,000 far from 0", AllRecords(1'000'000, 2'600'000, 1'000'000), 8 * 1'600'000,
         1'600'000, false, 0, 100'000},
        {"two records of 6,500,000",
         {{0, 0, 6'500'000, 0}, {5, 0, 6'500'000, 0}},
         13'000'000 + 6 * 1000,
         6'500'000},
        // Derived from the cache at load, then topped up by the key pool.
        {"forty thousand used positions", {{BECH32_RECEIVING, 0, 40'000, 39'000}}, 0, 0, false, 40'000},
        // Windows at the top of the index space load like any other: the
        // top-up of an active one goes on from the window's end.
        {"positions at the top, active",
         {{BECH32_RECEIVING, INT32_TOP - 999, INT32_TOP, INT32_TOP}},
         0,
         0,
         false,
         INT32_TOP},
        {"1,024 positions below 2^31-1",
         {{BECH32_RECEIVING, INT32_TOP - 1024, INT32_TOP, INT32_TOP - 1024}},
         0,
         0,
         false,
         INT32_TOP},
        {"100 positions near 2^31, active",
         {{BECH32_RECEIVING, INT32_TOP - 1099, INT32_TOP - 999, INT32_TOP - 1099}},
         0,
         0,
         false,
         INT32_TOP - 99},
        {"positions at the top, inactive",
         {{BECH32_RECEIVING, INT32_TOP - 999, INT32_TOP, INT32_TOP}},
         0,
         0,
         true,
         INT32_TOP},
        {"100 positions far from 0, inactive",
         {{BECH32_RECEIVING, 20'000, 20'100, 20'000}},
         0,
         0,
         true,
         20'100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits the file as the wallet left it.
        RestoreEdited("w", ids, c.edits);
        if (c.inactive) MakeInactive("w", OutputType::BECH32, /*internal=*/false);
        const std::string rows_before{Rows("w")};
        LogCapture log;
        DatabaseStatus status;
        bilingual_str error;
        const auto start_time = std::chrono::steady_clock::now();
        std::shared_ptr<CWallet> loaded{Load("w", status, error)};
        const auto took = std::chrono::steady_clock::now() - start_time;
        if (c.refused_total == 0) {
            ASSERT_TRUE(loaded) << error.untranslated;
            const Edit& e = c.edits.front();
            auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(loaded->ManagerById(ids[e.record]));
            ASSERT_NE(desc, nullptr);
            EXPECT_EQ(desc->GetWalletDescriptor().m_next_index, e.next);
            // Only an active record is topped up after its window, and no
            // position below the range start is derived (one script a
            // position).
            EXPECT_EQ(desc->CachedRangeEnd(), c.cached_end);
            EXPECT_EQ(static_cast<int64_t>(desc->ListScriptPubKeys().size()), c.cached_end - e.start);
            EXPECT_EQ(loaded->IsActiveManager(desc), !c.inactive);
            Unload(std::move(loaded));
            continue;
        }
        EXPECT_EQ(loaded, nullptr);
        EXPECT_EQ(status, DatabaseStatus::LoadFailed);
        if (c.damaged) {
            const Edit& e{c.edits.front()};
            EXPECT_EQ(error.untranslated,
                      "Wallet loading failed. Error loading " + FilePath("w") + ": Wallet corrupted");
            EXPECT_TRUE(HasLineContaining(
                log.Lines(),
                tinyformat::FormatToString("[w] Error: descriptor %s has range start %d, end %d and "
                                           "next index %d, which the wallet never writes; the record "
                                           "is damaged or was edited",
                                           ids[e.record].HexText(), e.start, e.end, e.next)));
            // The bound's line is not logged: the damaged record decides.
            EXPECT_FALSE(HasLineContaining(log.Lines(), "positions to be derived at load"));
        } else {
            const std::string keypool{c.loading_keypool ? std::to_string(*c.loading_keypool) : ""};
            EXPECT_EQ(
                error.untranslated,
                "Wallet loading failed. Error loading " + FilePath("w") +
                    (c.loading_keypool
                         ? ": with -keypool=1000 its descriptors ask for more keys to be derived than a "
                           "wallet "
                           "with that key pool may load. The file was written with a larger key pool and "
                           "loads "
                           "with -keypool=" +
                               keypool + "; the wallet was not loaded."
                         : ": a descriptor's range or next index asks for more keys to be derived than any "
                           "wallet holds. The file is damaged or was edited; the wallet was not loaded."));
            // The records are read in key order, the id's bytes.
            const Edit& widest{
                *std::min_element(c.edits.begin(), c.edits.end(), [&](const Edit& a, const Edit& b) {
                    return std::memcmp(ids[a.record].data(), ids[b.record].data(), uint256::size()) < 0;
                })};
            EXPECT_TRUE(HasLineContaining(
                log.Lines(),
                "[w] Error: the 8 descriptors of this wallet ask for " + std::to_string(c.refused_total) +
                    " positions to be derived at load, more than the " + std::to_string(LIMIT) +
                    (c.loading_keypool ? " a wallet with -keypool=1000 may load; the records were written "
                                         "with a larger key pool and load with -keypool=" +
                                             keypool
                                       : std::string{" a wallet ever stores; the records are damaged or "
                                                     "were edited"}) +
                    " (the most, " + std::to_string(c.widest_positions) + ", for active descriptor " +
                    ids[widest.record].HexText() + ": range start " + std::to_string(widest.start) +
                    ", end " + std::to_string(widest.end) + ", next index " + std::to_string(widest.next) +
                    ")"));
        }
        // Refused before any window was expanded, which would have taken
        // minutes or all the memory there is.
        EXPECT_LT(took, std::chrono::seconds{30});
        EXPECT_EQ(Rows("w"), rows_before);
        EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
        EXPECT_EQ(FindLoadedWallet(m_context, "other"), other);
        EXPECT_TRUE(other->NewReceiveDestination(OutputType::BECH32, ""));
    }
}

// A file over the bound only because its key pool was larger than the
// load's names the key pool target the load used: as -keypool gives it and,
// for a -keypool below the smallest key pool, the 1 the load used instead,
// with why, so that a user who gave -keypool=0 is not told of -keypool=1
// unexplained. The log line names it the same way.
TEST_F(LoadableRangeLoad, ARefusalNamesTheKeyPoolTheLoadUsed)
{
    const std::vector<uint256> ids{CreateSaved("w")};
    ASSERT_EQ(ids.size(), 8u);
    // Eight windows a key pool of 100,000 may load.
    RestoreEdited("w", ids, AllRecords(0, 1'600'000, 0));
    const std::string smallest{"-keypool=1 (the smallest key pool; a lower -keypool counts as 1)"};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"1000", "-keypool=1000"}, {"2", "-keypool=2"}, {"1", smallest}, {"0", smallest}, {"-5", smallest},
    };
    for (const auto& [option, named] : cases) {
        SCOPED_TRACE("-keypool=" + option);
        gArgs.ForceSetOption("-keypool", option);
        LogCapture log;
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> loaded{Load("w", status, error)};
        gArgs.ForceSetOption("-keypool", "1000");
        EXPECT_EQ(loaded, nullptr);
        EXPECT_EQ(error.untranslated,
                  "Wallet loading failed. Error loading " + FilePath("w") + ": with " + named +
                      " its descriptors ask for more keys to be derived than a wallet with "
                      "that key pool may load. The file was written with a larger key pool "
                      "and loads with -keypool=100000; the wallet was not loaded.");
        EXPECT_TRUE(
            HasLineContaining(log.Lines(), " a wallet with " + named +
                                               " may load; the records were written with a larger key "
                                               "pool and load with -keypool=100000 (the most"));
        if (loaded) Unload(std::move(loaded));
    }
}

// A file that an import of a range far from 0 wrote before the window began
// at the range start, with the cache its import left: the import derived
// every position from 0 and cached each one's key (the last step is
// hardened, so each position has a cache entry), and stored the range
// [2000, 3000) with its next index at the start, as an import of [2000,
// 2100] with the default key pool did. Inactive or active, it loads with the
// same addresses inside the range and none below it, although the cache
// holds the keys of those; the first payment to the range's first address
// (in a block) tops the window up past its end, not below its start; and
// the file loads so again.
TEST_F(LoadableRangeLoad, AFileWrittenBeforeTheWindowStartedAtItsRangeLoadsTheSameRange)
{
    constexpr int32_t START{2000};
    constexpr int32_t END{3000};
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString("wpkh(" + WalletFile::SeedKeyText(9) + "/0/*h)", keys, error, false);
    ASSERT_EQ(parsed.size(), 1u) << error;
    const std::shared_ptr<Descriptor> desc{std::move(parsed.front())};
    const uint256 id{ComputeDescriptorId(*desc)};
    // What the import derived and cached: positions 0 to END - 1.
    DescriptorCache old_cache;
    std::vector<CScript> scripts_at;
    for (int32_t pos = 0; pos < END; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache derived;
        ASSERT_TRUE(desc->Expand(pos, keys, scripts, out, &derived)) << pos;
        ASSERT_EQ(scripts.size(), 1u);
        old_cache.MergeAndDiff(derived);
        scripts_at.push_back(scripts.front());
    }
    const std::set<CScript> range_scripts{scripts_at.begin() + START, scripts_at.end()};

    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        const std::string name{active ? "old_active" : "old_inactive"};
        Unload(Create(name, WALLET_FLAG_BLANK));
        {
            auto db = Open(name);
            ASSERT_TRUE(db);
            WalletBatch batch{*db};
            for (const auto& [key_id, key] : keys.keys)
                ASSERT_TRUE(batch.WriteDescriptorKey(id, key.DerivePubKey(), key.ExportDer()));
            ASSERT_TRUE(WriteDescriptorRecord(batch, id, WalletDescriptor{desc, 1000, START, END, START}));
            ASSERT_TRUE(batch.WriteDescriptorCache(id, old_cache));
            if (active) {
                ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(static_cast<uint8_t>(OutputType::BECH32), id,
                                                             /*internal=*/false));
            }
        }
        const auto expect_range = [&](const CWallet& w, int32_t end) {
            auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(w.ManagerById(id));
            ASSERT_NE(manager, nullptr);
            EXPECT_EQ(w.IsActiveManager(manager), active);
            EXPECT_EQ(manager->GetWalletDescriptor().m_range_start, START);
            EXPECT_EQ(manager->GetWalletDescriptor().GetEnd(), end);
            EXPECT_EQ(manager->CachedRangeEnd(), end);
            const auto held = manager->ListScriptPubKeys();
            EXPECT_EQ(held.size(), static_cast<size_t>(end - START));
            for (const CScript& script : range_scripts)
                EXPECT_TRUE(held.contains(script));
            for (const int32_t below : {0, 500, 1000, START - 1})
                EXPECT_FALSE(w.IsMine(scripts_at[below])) << below;
        };
        DatabaseStatus status;
        bilingual_str error_text;
        std::shared_ptr<CWallet> w{Load(name, status, error_text)};
        ASSERT_TRUE(w) << error_text.untranslated;
        expect_range(*w, END);

        // A payment to the first address of the range: a block's coinbase,
        // seen once the node has delivered its notifications.
        MineWith(Node(), *Node().Tip(), {}, scripts_at[START]);
        Node().SyncQueue();
        // The window goes on from its end to the next index plus the pool.
        expect_range(*w, START + 1 + 1000);
        Unload(std::move(w));

        w = Load(name, status, error_text);
        ASSERT_TRUE(w) << error_text.untranslated;
        expect_range(*w, START + 1 + 1000);
        Unload(std::move(w));
    }
}

// Every edge of a descriptor record's three stored numbers (next index,
// range start, range end: -2^31, -1, 0, 1, 2^31-2, 2^31-1) and their mixes,
// for an active record, an inactive one and an unranged one, in a real
// file: each loads, with its range as stored, or is refused with the other
// wallet going on and the file as it was: as damaged when its range is none
// the wallet writes (start below 0, end below the start, next index below
// the start or more than one past the end; for an unranged one, whose
// stored range does not count, a negative next index), whatever number of
// positions it asks for (a start at -2^31 asks for two billion); a range
// the wallet writes by the bound when it asks for more positions than a
// wallet holds (its window's width and, when active, what its top-up adds
// past the window's end). Besides the rows written out, every mix of the
// edges -2^31, -2^31+1, -1, 0, 1, 2^31-2 and 2^31-1 that is none the wallet
// writes is refused as damaged. None ends the process (-2^31 in all three
// fields tripped the top-up's check of its end).
TEST_F(LoadableRangeLoad, EveryEdgeOfAStoredRangeLoadsOrIsRefused)
{
    ThreadLimit threads{4};
    auto other = Create("other");
    ASSERT_TRUE(other);
    // An unranged descriptor beside the eight, imported.
    FlatSigningProvider single_keys;
    std::string parse_error;
    auto parsed = ParseDescriptorString("wpkh(" + WalletFile::SeedKeyText(4) + ")", single_keys, parse_error,
                                        /*require_checksum=*/false);
    ASSERT_EQ(parsed.size(), 1u) << parse_error;
    WalletDescriptor single{std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000, 0, 1, 0};
    const uint256 single_id{ComputeDescriptorId(*single.descriptor)};
    const std::vector<uint256> ids{CreateSaved("w", [&](CWallet& w) {
        EXPECT_TRUE(w.AddWalletDescriptor(single, single_keys, "", /*internal=*/false));
    })};
    ASSERT_EQ(ids.size(), 8u);

    constexpr int32_t MIN{std::numeric_limits<int32_t>::min()};
    constexpr int32_t TOP{INT32_TOP};
    enum class Outcome { Loads, Damaged, OverTheBound };
    enum class Kind { Active, Inactive, Unranged };
    using enum Outcome;
    using enum Kind;
    struct Case
    {
        Kind kind;
        int32_t start, end, next;
        Outcome outcome;
    };
    std::vector<Case> cases{
        // Counted, these ask for 1,000 positions (the top-up from the range
        // start up): within the bound, they are refused as damaged before
        // any manager is built, so no negative position is derived.
        {Active, MIN, MIN, MIN, Damaged},
        {Active, -1, -1, -1, Damaged},
        {Active, 0, 0, 0, Loads},
        {Active, 1, 1, 1, Loads},
        {Active, 0, 1, 1, Loads},
        // One past the end: a key pool target of 0 hands out the position
        // at the end before its top-up.
        {Active, 0, 1, 2, Loads},
        {Active, 0, 1000, 1001, Loads},
        {Active, 0, 1, 3, Damaged},
        {Active, 0, 1000, -1, Damaged},
        {Active, 0, 1000, MIN, Damaged},
        {Active, 1000, 2000, 999, Damaged},
        {Active, -1, 1000, 0, Damaged},
        {Active, 1, 0, 1, Damaged},
        {Active, 0, -1, 0, Damaged},
        {Active, 0, MIN, 0, Damaged},
        // Damaged whatever they ask for: counted, these are far beyond the
        // bound.
        {Active, MIN, 1000, 0, Damaged},
        {Active, MIN, TOP, 0, Damaged},
        {Active, MIN, -1, TOP, Damaged},
        {Active, 0, 1, TOP, Damaged},
        {Active, 0, TOP, 0, OverTheBound},
        {Active, 0, TOP - 1, TOP, OverTheBound},
        {Active, 1, TOP, TOP, OverTheBound},
        // At the top of the index space the top-up goes on from the
        // window's end and has at most one position to add below 2^31-1:
        // these load, and the one whose end lies below its start, within the
        // bound, is refused as damaged.
        {Active, TOP - 1, TOP, TOP - 1, Loads},
        {Active, TOP - 1, TOP - 1, TOP - 1, Loads},
        {Active, TOP, TOP, TOP, Loads},
        {Active, TOP, TOP - 1, TOP, Damaged},
        {Inactive, MIN, MIN, MIN, Damaged},
        {Inactive, -1, 0, 0, Damaged},
        {Inactive, 1, 1, 0, Damaged},
        {Inactive, 1000, 2000, 2002, Damaged},
        {Inactive, TOP, TOP - 1, TOP, Damaged},
        {Inactive, TOP - 1, TOP, TOP - 1, Loads},
        {Inactive, TOP - 1, TOP, TOP, Loads},
        {Inactive, TOP, TOP, TOP, Loads},
        {Inactive, 1000, 2000, 2001, Loads},
        {Inactive, MIN, -1, 0, Damaged},
        {Inactive, MIN, TOP, TOP, Damaged},
        {Inactive, 0, TOP, 0, OverTheBound},
        {Inactive, 1, TOP, TOP, OverTheBound},
        // The stored range of an unranged descriptor is settled to its one
        // position, and its next index kept as stored unless negative.
        {Unranged, 0, 1, 0, Loads},
        {Unranged, 0, 1, 1, Loads},
        {Unranged, 5, 9, 0, Loads},
        {Unranged, MIN, MIN, 1, Loads},
        {Unranged, 0, 1, 2, Loads},
        {Unranged, 0, 1, TOP, Loads},
        {Unranged, 0, 1, -1, Damaged},
        {Unranged, 0, 1, MIN, Damaged},
        {Unranged, TOP, TOP, MIN, Damaged},
    };
    // What the wallet's own writes leave in a ranged record: a start of 0 or
    // more, an end no earlier than it, a next index from the start up to one
    // past the end.
    const auto written = [](int64_t start, int64_t end, int64_t next) {
        return start >= 0 && end >= start && next >= start && next <= end + 1;
    };
    const auto listed = [&cases](Kind kind, int32_t start, int32_t end, int32_t next) {
        return std::any_of(cases.begin(), cases.end(), [&](const Case& c) {
            return c.kind == kind && c.start == start && c.end == end && c.next == next;
        });
    };
    constexpr std::array<int32_t, 7> EDGES{MIN, MIN + 1, -1, 0, 1, TOP - 1, TOP};
    for (const Kind kind : {Active, Inactive}) {
        for (const int32_t start : EDGES) {
            for (const int32_t end : EDGES) {
                for (const int32_t next : EDGES) {
                    if (!written(start, end, next) && !listed(kind, start, end, next))
                        cases.push_back({kind, start, end, next, Damaged});
                }
            }
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(tinyformat::FormatToString("%s start %d end %d next %d",
                                                c.kind == Active     ? "active"
                                                : c.kind == Inactive ? "inactive"
                                                                     : "unranged",
                                                c.start, c.end, c.next));
        RestoreCreated("w");
        const uint256& id{c.kind == Unranged ? single_id : ids[BECH32_RECEIVING]};
        if (c.kind == Inactive) MakeInactive("w", OutputType::BECH32, /*internal=*/false);
        EditRange("w", id, c.start, c.end, c.next);
        const std::string rows_before{Rows("w")};
        LogCapture log;
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> loaded{Load("w", status, error)};
        if (c.outcome != Loads && loaded) {
            ADD_FAILURE() << "loaded";
            // Unloaded, so that the rows after this one still load the file.
            Unload(std::move(loaded));
            continue;
        }
        if (c.outcome == Loads) {
            ASSERT_TRUE(loaded) << error.untranslated;
            auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(loaded->ManagerById(id));
            ASSERT_NE(desc, nullptr);
            const WalletDescriptor record{desc->GetWalletDescriptor()};
            EXPECT_EQ(record.m_next_index, c.next);
            EXPECT_EQ(record.m_range_start, c.kind == Unranged ? 0 : c.start);
            EXPECT_EQ(loaded->IsActiveManager(desc), c.kind == Active);
            // What is derived runs from the range start to the end the
            // load's top-up left, one script a position, none below it.
            EXPECT_EQ(desc->CachedRangeEnd(), record.GetEnd());
            EXPECT_EQ(static_cast<int64_t>(desc->ListScriptPubKeys().size()),
                      int64_t{record.GetEnd()} - record.m_range_start);
            Unload(std::move(loaded));
            continue;
        }
        EXPECT_EQ(status, DatabaseStatus::LoadFailed);
        if (c.outcome == Damaged) {
            EXPECT_EQ(error.untranslated,
                      "Wallet loading failed. Error loading " + FilePath("w") + ": Wallet corrupted");
            const bool unranged{c.kind == Unranged};
            EXPECT_TRUE(HasLineContaining(
                log.Lines(), tinyformat::FormatToString(
                                 "[w] Error: descriptor %s has range start %d, end %d and next "
                                 "index %d, which the wallet never writes; the record is "
                                 "damaged or was edited",
                                 id.HexText(), unranged ? 0 : c.start, unranged ? 1 : c.end, c.next)));
        } else {
            EXPECT_EQ(
                error.untranslated,
                "Wallet loading failed. Error loading " + FilePath("w") +
                    ": a descriptor's range or next index asks for more keys to be derived than any wallet "
                    "holds. The file is damaged or was edited; the wallet was not loaded.");
        }
        EXPECT_EQ(Rows("w"), rows_before);
        EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
        EXPECT_TRUE(other->NewReceiveDestination(OutputType::BECH32, ""));
    }
}

// Reading the windows ahead of a load (at start-up, by the file checks, long
// before the load counts) counts the whole file first: a file whose records
// together ask for more than the load's bound gets no window at all, also
// when each record alone stays well within it, and so does a file holding a
// record whose range the wallet never writes. Only reading is done here;
// nothing expands.
TEST_F(LoadableRangeLoad, WindowsAreReadAheadOnlyOfAFileTheLoadTakes)
{
    const std::vector<uint256> ids{CreateSaved("w")};
    ASSERT_EQ(ids.size(), 8u);
    struct Case
    {
        std::string name;
        std::vector<Edit> edits;
        int64_t keypool;
        size_t windows;
    };
    const std::vector<Case> cases{
        {"as created", {}, 1000, 8},
        {"one window to the largest index", {{BECH32_RECEIVING, 0, INT32_TOP, 0}}, 1000, 0},
        // About 700 megabytes of expansions before the first key is derived.
        {"eight windows of 1,600,000", AllRecords(0, 1'600'000, 0), 1000, 0},
        {"eight windows of 11,999,999", AllRecords(0, 11'999'999, 0), 1000, 0},
        // Short windows, but the top-up after the load is beyond the bound.
        {"a next index twenty million past the end", {{BECH32_RECEIVING, 0, 1000, 20'000'000}}, 1000, 0},
        // Written with a key pool of 250,000: the file loads with 100,000.
        {"windows written with a larger key pool", AllRecords(0, 1'600'000, 1'350'000), 1000, 0},
        {"the same with that key pool", AllRecords(0, 1'600'000, 1'350'000), 100'000, 8},
        // Their width counts, not their distance from 0.
        {"the same far from 0", AllRecords(1'000'000, 2'600'000, 2'350'000), 1000, 0},
        {"the same far from 0 with that key pool", AllRecords(1'000'000, 2'600'000, 2'350'000), 100'000, 8},
        // A record the wallet never writes: the load refuses the file as
        // damaged, so none of its windows is read, within the bound or not.
        {"a next index below the start", {{BECH32_RECEIVING, 1000, 2000, 0}}, 1000, 0},
        {"a negative start", {{BECH32_RECEIVING, -1000, 1000, 0}}, 1000, 0},
        {"-2^31 in all three fields",
         {{BECH32_RECEIVING, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
           std::numeric_limits<int32_t>::min()}},
         1000,
         0},
        {"a start at -2^31", {{BECH32_RECEIVING, std::numeric_limits<int32_t>::min(), 1000, 0}}, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreEdited("w", ids, c.edits);
        auto db = Open("w");
        ASSERT_TRUE(db);
        auto batch = db->NewBatch();
        const WindowsAhead ahead{*batch, c.keypool};
        EXPECT_EQ(ahead.Count(), c.windows);
        EXPECT_EQ(ahead.Positions().Verdict() == LoadVerdict::Loads, c.windows > 0);
    }
}

/** The error of a write the next load would refuse, for a file that would
 *  then ask for `total` positions. */
std::string WriteRefused(int64_t total)
{
    return "the wallet's descriptors would then ask its next load to derive " + std::to_string(total) +
           " keys, more than the " + std::to_string(LIMIT) +
           " a wallet may load, and the wallet file would no longer load; nothing was changed";
}

class LoadableRangeWrites : public LoadableRangeLoad
{
protected:
    //! A descriptor of the seed's own keys, ranged over [start, end).
    static std::pair<WalletDescriptor, FlatSigningProvider> Import(uint8_t seed, int32_t start, int32_t end)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptorString(RangedText(seed), keys, error, /*require_checksum=*/false);
        EXPECT_EQ(parsed.size(), 1u) << error;
        return {WalletDescriptor{std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000, start, end, start},
                std::move(keys)};
    }
    static size_t Managers(const CWallet& w)
    {
        LockGuard lock{w.m_wallet_mutex};
        return w.m_spk_managers.size();
    }
};

// The node never writes a file its own next load refuses: an import, a
// range-extending re-import and a refill that would put the file over the
// bound are refused before anything is derived or written, counted as the
// load counts (the descriptors in memory and the one changed, the key pools
// of the active ones included), and the file then loads again. The refused
// changes would derive some twelve million positions: each is checked
// before any derivation.
TEST_F(LoadableRangeWrites, AWriteTheNextLoadWouldRefuseIsRefused)
{
    auto w = Create("w");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->m_keypool_size, 1000);
    // The eight key pools, then an import of 2,000 positions.
    constexpr int64_t POOLS{8 * 1000};
    auto [first, first_keys] = Import(5, 0, 2000);
    ASSERT_TRUE(w->AddWalletDescriptor(first, first_keys, "", /*internal=*/false));
    const uint256 first_id{ComputeDescriptorId(*first.descriptor)};
    // What is left below the bound for one more record.
    const int64_t room{LIMIT - POOLS - 2000};
    ASSERT_LT(room, INT32_TOP);

    auto [next, next_keys] = Import(6, 0, static_cast<int32_t>(room));
    // At the bound the addition is allowed (checked only: it would derive
    // twelve million positions), counted with the wallet's descriptors.
    {
        const LoadPositions at_bound{CountPositionsAfter(
            *w, {RecordChange{ComputeDescriptorId(*next.descriptor), next.Range(), false, std::nullopt}})};
        EXPECT_EQ(at_bound.Total(), LIMIT);
        EXPECT_TRUE(at_bound.Loadable());
        EXPECT_TRUE(w->CheckDescriptorAddition(next));
    }
    const std::string rows_before{Rows("w")};
    const auto started = std::chrono::steady_clock::now();
    struct Refused
    {
        std::string name;
        std::function<util::Result<void>()> write;
        int64_t total;
    };
    std::vector<Refused> cases;
    // One position more than the room left.
    cases.push_back({"an import one position beyond", [&, &keys = next_keys]() -> util::Result<void> {
                         auto [beyond, unused] = Import(6, 0, static_cast<int32_t>(room + 1));
                         auto added{w->AddWalletDescriptor(beyond, keys, "", /*internal=*/false)};
                         if (!added) return util::Error{util::ResultErrorMessage(added)};
                         return {};
                     },
                     LIMIT + 1});
    // The first descriptor again, its range extended past the room.
    cases.push_back({"a range-extending re-import", [&, &keys = first_keys]() -> util::Result<void> {
                         auto [extended, unused] = Import(5, 0, static_cast<int32_t>(room + 2001));
                         auto added{w->AddWalletDescriptor(extended, keys, "", /*internal=*/false)};
                         if (!added) return util::Error{util::ResultErrorMessage(added)};
                         return {};
                     },
                     LIMIT + 1});
    // Every key pool refilled to the room: eight times it.
    cases.push_back({"a refill of every key pool", [&]() { return w->CheckRefill(static_cast<unsigned>(room)); },
                     8 * room + 2000});
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const util::Result<void> written{c.write()};
        ASSERT_FALSE(written);
        EXPECT_EQ(util::ResultErrorMessage(written).untranslated, WriteRefused(c.total));
        EXPECT_TRUE(HasLineContaining(log.Lines(), WriteRefused(c.total)));
        EXPECT_EQ(Rows("w"), rows_before);
        EXPECT_EQ(Managers(*w), 9u);
    }
    // A top-up asked for directly is refused the same way: nothing derived.
    {
        auto* receiving = dynamic_cast<DescriptorScriptPubKeyMan*>(w->ActiveManagerFor(OutputType::BECH32, false));
        ASSERT_NE(receiving, nullptr);
        EXPECT_FALSE(w->RefillKeyPool(static_cast<unsigned>(room + 1001)));
        EXPECT_EQ(receiving->CachedRangeEnd(), 1000);
        EXPECT_EQ(receiving->PublishedRange().end, 1000);
        EXPECT_EQ(Rows("w"), rows_before);
    }
    auto* first_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(w->ManagerById(first_id));
    ASSERT_NE(first_manager, nullptr);
    EXPECT_EQ(first_manager->PublishedRange().end, 2000);
    EXPECT_EQ(first_manager->CachedRangeEnd(), 2000);
    // Refused before any derivation, which would have taken minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{30});
    // A change within the bound goes on.
    EXPECT_TRUE(w->NewReceiveDestination(OutputType::BECH32, ""));
    Unload(std::move(w));

    // The file loads again, with what was written and nothing refused.
    DatabaseStatus status;
    bilingual_str error;
    auto loaded = Load("w", status, error);
    ASSERT_TRUE(loaded) << error.untranslated;
    EXPECT_EQ(Managers(*loaded), 9u);
    EXPECT_EQ(loaded->ManagerById(ComputeDescriptorId(*next.descriptor)), nullptr);
    auto* reloaded = dynamic_cast<DescriptorScriptPubKeyMan*>(loaded->ManagerById(first_id));
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->GetWalletDescriptor().GetEnd(), 2000);
    Unload(std::move(loaded));
}

// Made active, a record counts with its top-up: a window of 1000 positions
// whose next index lies twenty million positions on, inactive, would have
// the next load derive up to the next index plus the key pool once active.
// No write of the wallet leaves such a record (a top-up carries the end to
// the next index before it moves on), so a file holding one is refused at
// load as damaged. Held in memory (handed to the wallet the way its load
// hands over a record it read), its activation is refused before anything
// is written, and the file loads again.
TEST_F(LoadableRangeWrites, AnActivationTheNextLoadWouldRefuseIsRefused)
{
    const std::vector<uint256> ids{CreateSaved("w")};
    ASSERT_EQ(ids.size(), 8u);
    const uint256& receiving{ids[BECH32_RECEIVING]};
    MakeInactive("w", OutputType::BECH32, /*internal=*/false);
    const StoredRecord original{Read("w", receiving)};
    ASSERT_EQ(original.start, 0);
    ASSERT_EQ(original.end, 1000);
    EditRange("w", receiving, 0, 1000, 20'000'000);
    DatabaseStatus status;
    bilingual_str error;
    {
        const std::string rows_edited{Rows("w")};
        EXPECT_EQ(Load("w", status, error), nullptr);
        EXPECT_EQ(error.untranslated,
                  "Wallet loading failed. Error loading " + FilePath("w") + ": Wallet corrupted");
        EXPECT_EQ(Rows("w"), rows_edited);
    }

    RestoreCreated("w");
    auto w = Load("w", status, error);
    ASSERT_TRUE(w) << error.untranslated;
    ScriptPubKeyMan* const active{w->ActiveManagerFor(OutputType::BECH32, false)};
    ASSERT_NE(active, nullptr);
    ASSERT_EQ(active->GetManagerId(), receiving);
    // Another descriptor's record in that shape, its window derivable from
    // its cache (the parent key of its unhardened positions).
    auto [record, keys] = Import(5, 0, 1000);
    record.m_next_index = 20'000'000;
    {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(record.descriptor->Expand(0, keys, scripts, out, &record.key_cache));
    }
    const uint256 id{ComputeDescriptorId(*record.descriptor)};
    w->LoadDescriptorManager(id, record, {}, {});
    auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(w->ManagerById(id));
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->CachedRangeEnd(), 1000);
    ASSERT_FALSE(w->IsActiveManager(manager));
    const std::string rows_before{Rows("w")};
    // The seven other key pools, the window of the one it would replace (no
    // longer topped up), and the record from its range start on to its next
    // index plus the key pool.
    const std::string refused{WriteRefused(7 * 1000 + 1000 + 20'001'000)};
    WalletDescriptor desc{manager->GetWalletDescriptor()};
    const util::Result<void> checked{
        w->CheckDescriptorAddition(desc, CWallet::ActiveSlot{OutputType::BECH32, false})};
    ASSERT_FALSE(checked);
    EXPECT_EQ(util::ResultErrorMessage(checked).untranslated, refused);
    try {
        w->ActivateManager(id, OutputType::BECH32, /*internal=*/false);
        ADD_FAILURE() << "the activation was not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Error: " + refused);
    }
    EXPECT_FALSE(w->IsActiveManager(manager));
    EXPECT_EQ(w->ActiveManagerFor(OutputType::BECH32, false), active);
    EXPECT_EQ(Rows("w"), rows_before);
    Unload(std::move(w));
    auto loaded = Load("w", status, error);
    ASSERT_TRUE(loaded) << error.untranslated;
    EXPECT_EQ(loaded->ManagerById(id), nullptr);
    Unload(std::move(loaded));
}

} // namespace
