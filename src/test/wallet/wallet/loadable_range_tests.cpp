#include <wallet/wallet/loadable_range.h>

#include <common/script/descriptor.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_loader.h>
#include <test/fixtures/wallet_object.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

constexpr int32_t INT32_TOP{std::numeric_limits<int32_t>::max()};
//! The bound for the default key pool target.
const int64_t LIMIT{MaxLoadablePositions(1000)};

WalletDescriptor Record(const std::string& text, int32_t start, int32_t end, int32_t next)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
    EXPECT_EQ(parsed.size(), 1u) << error;
    return WalletDescriptor{std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000, start, end, next};
}

// The bound is MAX_USED_POSITIONS used positions plus the widest window a
// wallet writes (or its key pool target, when wider); what each record asks
// for is counted in 64 bits, whatever its fields hold.
TEST(LoadableRange, RecordsWithinAndBeyondTheBound)
{
    SelectNetwork();
    test::EnsureSigningContext();
    const std::string ranged{"wpkh(" + WalletFile::SeedKeyText(3) + "/0/*)"};
    const std::string unranged{"wpkh(" + WalletFile::SeedKeyText(4) + ")"};
    constexpr int64_t USED{MAX_USED_POSITIONS};
    ASSERT_LT(LIMIT, INT32_TOP);
    const int32_t limit{static_cast<int32_t>(LIMIT)};
    // A key pool target wider than any written window widens the bound.
    const int64_t wide_pool{3 * MAX_WRITTEN_WINDOW};
    const int32_t wide_end{static_cast<int32_t>(USED + wide_pool)};
    // One beyond the largest index counts as that index: no overflow.
    EXPECT_EQ(MaxLoadablePositions(std::numeric_limits<int64_t>::max()), USED + int64_t{INT32_TOP});
    EXPECT_EQ(MaxLoadablePositions(-5), LIMIT);

    struct Case
    {
        std::string name;
        std::string text;
        int64_t start, end, next;
        int64_t keypool;
        int64_t positions;
        bool loadable;
    };
    const std::vector<Case> cases{
        {"range end 2^31-1", ranged, 0, INT32_TOP, 0, 1000, INT32_TOP, false},
        {"next index 2^31-1", ranged, 0, 1000, INT32_TOP, 1000, INT32_TOP, false},
        {"range end 50,000,000", ranged, 0, 50'000'000, 0, 1000, 50'000'000, false},
        {"the largest span accepted", ranged, 0, limit, 0, 1000, LIMIT, true},
        {"one position more", ranged, 0, limit + 1, 0, 1000, LIMIT + 1, false},
        {"the largest span from a later start", ranged, 5, limit + 5, limit + 5, 1000, LIMIT, true},
        {"next index at the bound", ranged, 0, 1000, limit, 1000, LIMIT, true},
        {"a few million used positions", ranged, 0, 5'001'000, 5'000'000, 1000, 5'001'000, true},
        {"all used positions and the widest refill", ranged, 0, USED + int64_t{MAX_CALL_POSITIONS}, USED,
         1000, USED + int64_t{MAX_CALL_POSITIONS}, true},
        {"all used positions and the widest import", ranged, 0, USED + MAX_RANGE_POSITIONS, USED, 1000,
         USED + MAX_RANGE_POSITIONS, true},
        {"a negative start widens the span", ranged, -1000, INT32_TOP, 0, 1000, int64_t{INT32_TOP} + 1000,
         false},
        {"the whole signed range", ranged, std::numeric_limits<int32_t>::min(), INT32_TOP, 0, 1000,
         (int64_t{1} << 32) - 1, false},
        {"end and next index below the start", ranged, 100, 10, 50, 1000, 0, true},
        {"an unranged descriptor keeps one item", unranged, 0, INT32_TOP, INT32_TOP, 1000, 1, true},
        {"the window of a wide key pool", ranged, 0, wide_end, 0, wide_pool, wide_end, true},
        {"the same without that key pool", ranged, 0, wide_end, 0, 1000, wide_end, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WalletDescriptor record{Record(c.text, static_cast<int32_t>(c.start),
                                             static_cast<int32_t>(c.end), static_cast<int32_t>(c.next))};
        EXPECT_EQ(PositionsToLoad(record), c.positions);
        EXPECT_EQ(IsLoadableRange(record, c.keypool), c.loadable);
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
    std::string Rows(const std::string& name)
    {
        return RunSqlite3(FilePath(name), "SELECT hex(key), hex(value) FROM main ORDER BY key;").output;
    }
};

// Records edited to ask for billions or tens of millions of positions are
// refused before anything is derived, with their own message: the wallet is
// not loaded, its file is left as it was, and another loaded wallet goes on.
// The same record with a realistic span loads.
TEST_F(LoadableRangeLoad, EditedRangesAreRefusedAndOthersLoad)
{
    auto other = Create("other");
    ASSERT_TRUE(other);
    auto created = Create("w");
    ASSERT_TRUE(created);
    const uint256 id = created->ActiveManagerFor(OutputType::BECH32, false)->GetManagerId();
    Unload(std::move(created));
    const StoredRecord original{Read("w", id)};
    ASSERT_EQ(original.start, 0);
    ASSERT_EQ(original.end, 1000);

    struct Case
    {
        std::string name;
        int32_t start, end, next;
        bool loads;
    };
    const std::vector<Case> cases{
        {"range end 2^31-1", 0, INT32_TOP, 0, false},
        {"next index 2^31-1", 0, 1000, INT32_TOP, false},
        {"range end 50,000,000", 0, 50'000'000, 0, false},
        {"one position beyond the bound", 0, static_cast<int32_t>(LIMIT) + 1, 0, false},
        {"start -1000, end 2^31-1", -1000, INT32_TOP, 0, false},
        // Derived from the cache at load, then topped up by the key pool.
        {"forty thousand used positions", 0, 40'000, 39'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredRecord edited{original};
        edited.start = c.start;
        edited.end = c.end;
        edited.next = c.next;
        Write("w", id, edited);
        const std::string rows_before{Rows("w")};
        LogCapture log;
        DatabaseStatus status;
        bilingual_str error;
        const auto start_time = std::chrono::steady_clock::now();
        std::shared_ptr<CWallet> loaded{Load("w", status, error)};
        const auto took = std::chrono::steady_clock::now() - start_time;
        if (c.loads) {
            ASSERT_TRUE(loaded) << error.untranslated;
            auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(loaded->ManagerById(id));
            ASSERT_NE(desc, nullptr);
            EXPECT_EQ(desc->GetWalletDescriptor().m_next_index, c.next);
            EXPECT_EQ(desc->CachedRangeEnd(), c.next + 1000);
            EXPECT_TRUE(loaded->NewReceiveDestination(OutputType::BECH32, ""));
            Unload(std::move(loaded));
            continue;
        }
        EXPECT_EQ(loaded, nullptr);
        EXPECT_EQ(status, DatabaseStatus::LoadFailed);
        EXPECT_EQ(error.untranslated,
                  "Wallet loading failed. Error loading " + FilePath("w") +
                      ": a descriptor's range or next index asks for more keys to be derived than any wallet "
                      "holds. The file is damaged or was edited; the wallet was not loaded.");
        const int64_t positions{std::max<int64_t>(c.end, c.next) - c.start};
        EXPECT_TRUE(HasLineContaining(
            log.Lines(), "[w] Error: descriptor " + id.HexText() + " asks for " + std::to_string(positions) +
                             " positions to be derived at load (range start " + std::to_string(c.start) +
                             ", end " + std::to_string(c.end) + ", next index " + std::to_string(c.next) +
                             "), more than the " + std::to_string(LIMIT) +
                             " a wallet ever stores; the record is damaged or was edited"));
        // Refused before its window was expanded, which would have taken
        // minutes or all the memory there is.
        EXPECT_LT(took, std::chrono::seconds{30});
        EXPECT_EQ(Rows("w"), rows_before);
        EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
        EXPECT_EQ(FindLoadedWallet(m_context, "other"), other);
        EXPECT_TRUE(other->NewReceiveDestination(OutputType::BECH32, ""));
    }
}

// Reading the windows ahead of a load leaves out a record beyond the bound,
// so that no expansion of it starts (at start-up that reading runs before
// the load): the load proper refuses it.
TEST_F(LoadableRangeLoad, WindowsReadAheadLeaveOutARefusedRecord)
{
    auto created = Create("w");
    ASSERT_TRUE(created);
    const size_t managers = created->ActiveManagers().size();
    const uint256 id = created->ActiveManagerFor(OutputType::BECH32M, true)->GetManagerId();
    Unload(std::move(created));
    {
        auto db = Open("w");
        ASSERT_TRUE(db);
        auto batch = db->NewBatch();
        EXPECT_EQ(WindowsAhead{*batch}.Count(), managers);
    }
    StoredRecord edited{Read("w", id)};
    edited.end = INT32_TOP;
    Write("w", id, edited);
    auto db = Open("w");
    ASSERT_TRUE(db);
    auto batch = db->NewBatch();
    EXPECT_EQ(WindowsAhead{*batch}.Count(), managers - 1);
}

} // namespace
