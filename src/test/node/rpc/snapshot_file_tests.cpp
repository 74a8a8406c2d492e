#include <node/rpc/snapshot_file.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <node/coins/coinsview.h>
#include <node/coins/txdb.h>
#include <node/rpc/snapshot_rollback.h>
#include <node/validation/snapshot_file.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <util/base/check.h>
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<COutPoint, Coin>;
using Bytes = std::vector<uint8_t>;

/** A cursor over a list, in the list's order (which need not be key order). */
class ListCursor final : public CCoinsViewCursor
{
public:
    ListCursor(std::vector<Entry> entries, CAmount pool)
        : CCoinsViewCursor{uint256{}}, m_entries{std::move(entries)}, m_pool{pool}
    {}
    bool GetKey(COutPoint& key) const override
    {
        if (!Valid()) return false;
        key = m_entries[m_pos].first;
        return true;
    }
    bool GetValue(Coin& coin) const override
    {
        if (!Valid()) return false;
        coin = m_entries[m_pos].second;
        return true;
    }
    bool Valid() const override { return m_pos < m_entries.size(); }
    void Next() override { ++m_pos; }
    CAmount GetRecyclePool() const override { return m_pool; }

private:
    std::vector<Entry> m_entries;
    size_t m_pos{0};
    CAmount m_pool;
};

Txid TxidOf(uint8_t byte)
{
    uint256 hash;
    std::fill(hash.begin(), hash.end(), byte);
    return Txid::FromUint256(hash);
}

Coin CoinWith(CAmount value, CScript script, int height, bool coinbase)
{
    return Coin{CTxOut{value, std::move(script)}, static_cast<uint32_t>(height), coinbase};
}

Bytes Append(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes TxidBytes(uint8_t byte) { return Bytes(32, byte); }

class SnapshotWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_node = std::make_unique<test_chainstate::Node>(m_dir.Path() / "node", *m_params);
        ASSERT_EQ(std::get<0>(m_node->Load()), node::ChainstateLoadStatus::OK);
        m_base.nHeight = 7;
        m_base.m_chain_tx_count = 12;
        m_base_hash = TxidOf(0x5a).ToUint256();
        m_base.phashBlock = &m_base_hash;
    }

    /** Writes the snapshot of `entries` and returns the file's bytes after
     *  the header, checking the header on the way. */
    Bytes Write(
        std::vector<Entry> entries, CAmount pool = 0, UniValue* result = nullptr,
        const std::function<void()>& interruption = [] {})
    {
        kernel::CCoinsStats stats;
        stats.coins_count = entries.size();
        stats.set_hash = TxidOf(0x33).ToUint256();
        ListCursor cursor{std::move(entries), pool};
        const fs::path path{m_dir.Path() / "utxo.dat"};
        const fs::path temp{m_dir.Path() / "utxo.dat.incomplete"};
        fs::remove(temp);
        UniValue written{WriteUTXOSnapshot(m_node->Current(), &cursor, &stats, &m_base,
                                           AutoFile{fs::OpenFile(temp, "wb")}, path, temp, interruption)};
        if (result) *result = written;
        std::ifstream in{temp, std::ios::binary};
        const Bytes data{std::istreambuf_iterator<char>{in}, {}};
        EXPECT_GE(data.size(), 59u);
        const Bytes expected_header{
            Append(Append(Append(Bytes{'u', 't', 'x', 'o', 0xff, 3, 0},
                                 Bytes(m_params->MessageStart().begin(), m_params->MessageStart().end())),
                          Bytes(m_base_hash.begin(), m_base_hash.end())),
                   Bytes{})};
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 43), expected_header);
        uint64_t count{0};
        int64_t pool_read{0};
        for (int i = 0; i < 8; ++i)
            count |= uint64_t{data[43 + i]} << (8 * i);
        for (int i = 0; i < 8; ++i)
            pool_read |= int64_t{data[51 + i]} << (8 * i);
        EXPECT_EQ(count, stats.coins_count);
        EXPECT_EQ(pool_read, pool);
        return Bytes(data.begin() + 59, data.end());
    }

    TempLogDir m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    std::unique_ptr<test_chainstate::Node> m_node;
    CBlockIndex m_base;
    uint256 m_base_hash;
};

TEST_F(SnapshotWriterTest, EmptySetIsTheHeaderAlone)
{
    UniValue result;
    EXPECT_TRUE(Write({}, 0, &result).empty());
    EXPECT_EQ(result["coins_written"].read_int<uint64_t>(), 0u);
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"coins_written", "base_hash", "base_height",
                                                               "path", "txoutset_hash", "nchaintx"}));
    EXPECT_EQ(result["base_hash"].get_str(), m_base_hash.HexText());
    EXPECT_EQ(result["base_height"].read_int<int>(), 7);
    EXPECT_EQ(result["path"].get_str(), fs::PathToUtf8(m_dir.Path() / "utxo.dat"));
    EXPECT_EQ(result["txoutset_hash"].get_str(), TxidOf(0x33).ToUint256().HexText());
    EXPECT_EQ(result["nchaintx"].read_int<uint64_t>(), 12u);
}

TEST_F(SnapshotWriterTest, CoinEncodings)
{
    CScript p2pkh;
    p2pkh << OP_DUP << OP_HASH160 << std::vector<uint8_t>(20, 0xab) << OP_EQUALVERIFY << OP_CHECKSIG;
    const std::vector<uint8_t> raw_bytes(10, 0x51);
    const CScript raw(raw_bytes.begin(), raw_bytes.end());
    struct Case
    {
        const char* name;
        Coin coin;
        Bytes encoded;
    };
    const std::vector<Case> cases{
        // code 201 (height 100, coinbase), compact amount 9 (1 KZQ), key hash.
        {"coinbase key hash", CoinWith(100000000, p2pkh, 100, true),
         Append(Bytes{0x80, 0x49, 0x09, 0x00}, Bytes(20, 0xab))},
        {"ten raw bytes", CoinWith(1, raw, 0, false), Append(Bytes{0x00, 0x01, 0x10}, Bytes(10, 0x51))},
        {"empty script", CoinWith(0, CScript{}, 1, false), Bytes{0x02, 0x00, 0x06}},
    };
    for (const Case& c : cases) {
        const Bytes body{Write({{COutPoint{TxidOf(1), 0}, c.coin}})};
        EXPECT_EQ(body, Append(Append(TxidBytes(1), Bytes{0x01, 0x00}), c.encoded)) << c.name;
    }
}

TEST_F(SnapshotWriterTest, GroupsFollowTheCursor)
{
    const Coin coin{CoinWith(0, CScript{}, 1, false)};
    const Bytes record{0x02, 0x00, 0x06};
    // Outputs 0 and 1000 of one transaction share a group.
    EXPECT_EQ(Write({{COutPoint{TxidOf(1), 0}, coin}, {COutPoint{TxidOf(1), 1000}, coin}}),
              Append(Append(Append(TxidBytes(1), Bytes{0x02, 0x00}), record),
                     Append(Bytes{0xfd, 0xe8, 0x03}, record)));
    // Interleaved transactions give a group each time the id changes.
    const Bytes interleaved{Write(
        {{COutPoint{TxidOf(1), 0}, coin}, {COutPoint{TxidOf(2), 0}, coin}, {COutPoint{TxidOf(1), 1}, coin}})};
    Bytes expected;
    for (const auto& [id, n] : std::vector<std::pair<uint8_t, uint8_t>>{{1, 0}, {2, 0}, {1, 1}}) {
        expected = Append(Append(Append(expected, TxidBytes(id)), Bytes{0x01, n}), record);
    }
    EXPECT_EQ(interleaved, expected);
}

TEST_F(SnapshotWriterTest, PoolAndInterruptionPoints)
{
    std::vector<Entry> entries;
    for (uint32_t n = 0; n < 10001; ++n)
        entries.emplace_back(COutPoint{TxidOf(3), n}, CoinWith(1, CScript{}, 1, false));
    int calls{0};
    Write(entries, 2100000000000000, nullptr, [&] { ++calls; });
    // Before entries 0, 5000 and 10000.
    EXPECT_EQ(calls, 3);

    EXPECT_THROW(Write(entries, 0, nullptr,
                       [&] {
                           if (calls++ > 3) throw std::runtime_error{"stop"};
                       }),
                 std::runtime_error);
}

TEST_F(SnapshotWriterTest, CountMismatchIsAnInternalError)
{
    kernel::CCoinsStats stats;
    stats.coins_count = 2;
    ListCursor cursor{{{COutPoint{TxidOf(1), 0}, CoinWith(1, CScript{}, 1, false)}}, 0};
    const fs::path temp{m_dir.Path() / "x.incomplete"};
    try {
        WriteUTXOSnapshot(m_node->Current(), &cursor, &stats, &m_base, AutoFile{fs::OpenFile(temp, "wb")},
                          m_dir.Path() / "x", temp, [] {});
        FAIL() << "no error";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("written_coins_count == maybe_stats->coins_count"),
                  std::string::npos);
    }
}

TEST(RollbackDumpSlot, OneAtATime)
{
    {
        const RollbackDumpSlot first;
        try {
            const RollbackDumpSlot second;
            FAIL() << "a second slot was given";
        } catch (const UniValue& error) {
            EXPECT_EQ(error["code"].read_int<int>(), -8);
            EXPECT_EQ(error["message"].get_str(), "Another rollback dump is in progress");
        }
    }
    EXPECT_NO_THROW(RollbackDumpSlot{});
}

TEST(TemporaryUTXODirectory, OnlyMarkedDirectoriesAreReused)
{
    TempLogDir dir;
    const fs::path ours{dir.Path() / "temp_utxo_5"};
    PrepareTemporaryUTXODirectory(ours);
    EXPECT_TRUE(fs::is_regular_file(ours / TEMP_UTXO_MARKER));
    std::ofstream{ours / "000003.log"} << "stale";
    // A marked directory from an earlier run is taken as it is.
    EXPECT_NO_THROW(PrepareTemporaryUTXODirectory(ours));

    // An empty one is what a dump killed before its marker leaves: marked
    // and used. One holding anything else is someone else's.
    const fs::path left_empty{dir.Path() / "temp_utxo_9"};
    fs::create_directories(left_empty);
    EXPECT_NO_THROW(PrepareTemporaryUTXODirectory(left_empty));
    EXPECT_TRUE(fs::is_regular_file(left_empty / TEMP_UTXO_MARKER));
    const fs::path foreign{dir.Path() / "temp_utxo_6"};
    fs::create_directories(foreign);
    std::ofstream{foreign / "theirs"} << "x";
    const fs::path link{dir.Path() / "temp_utxo_7"};
    fs::create_directory_symlink(ours, link);
    const fs::path file{dir.Path() / "temp_utxo_8"};
    std::ofstream{file} << "x";
    for (const fs::path& refused : {foreign, link, file}) {
        try {
            PrepareTemporaryUTXODirectory(refused);
            FAIL() << fs::PathToUtf8(refused);
        } catch (const UniValue& error) {
            EXPECT_EQ(error["code"].read_int<int>(), -8);
            EXPECT_EQ(error["message"].get_str(),
                      fs::PathToUtf8(refused) + " exists and was not created by dumptxoutset");
        }
    }
    fs::remove(link);
    {
        TemporaryUTXODatabase cleaner{ours, PrepareTemporaryUTXODirectory(ours)};
    }
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(foreign));
}

// The folder is made only where its parent is (the dump's output is
// there): none is made through a path the node did not find, and the
// failure names the folder, the cause and the way out.
TEST(TemporaryUTXODirectory, AFolderThatCannotBeMadeIsNamed)
{
    TempLogDir dir;
    const fs::path folder{dir.Path() / "gone" / "temp_utxo_5"};
    try {
        PrepareTemporaryUTXODirectory(folder);
        FAIL() << "made";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].read_int<int>(), -1);
        EXPECT_EQ(error["message"].get_str(),
                  "Cannot make the folder " + fs::PathToUtf8(folder) +
                      " for the rollback's temporary database: No such file or directory (2). This folder is "
                      "made beside the dump's path: choose another path for the dump.");
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "gone"));
}

//! The files of a user's folder, by name, with their bytes.
std::map<std::string, std::string> FolderFiles(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator{folder}) {
        files[fs::PathToUtf8(entry.path().filename())] = ReadFileText(entry.path());
    }
    return files;
}

// The rollback's folder is held by its descriptor for the whole dump: when
// its name comes to lead elsewhere (the folder moved and a user's folder
// put under the name, or the folder above it replaced by a link), the
// database goes on in the rollback's own folder, and the cleanup empties
// that folder alone: every file of the user's stays as it was.
TEST(TemporaryUTXODirectory, AFolderPutUnderTheNameLosesNothing)
{
    const std::map<std::string, std::string> users_files{
        {"CURRENT", "MANIFEST-000002\n"}, {"LOG", "a log"},         {"000003.log", "a journal"},
        {"000005.ldb", "a table"},        {"MANIFEST-000002", "m"}, {"notes.txt", "my notes"}};
    const auto put_users_folder = [&](const fs::path& at) {
        fs::create_directories(at);
        for (const auto& [name, bytes] : users_files)
            std::ofstream{at / name} << bytes;
    };
    struct Case
    {
        const char* name;
        //! Makes the name lead elsewhere; returns where the rollback's own
        //! folder is now.
        std::function<fs::path(const fs::path& parent, const fs::path& folder)> swap;
        //! Where the user's folder is then.
        std::function<fs::path(const fs::path& parent)> users;
    };
    const std::vector<Case> cases{
        {"the folder moved and another put under its name",
         [&](const fs::path& parent, const fs::path& folder) {
             fs::rename(folder, parent / "node_moved");
             put_users_folder(folder);
             return parent / "node_moved";
         },
         [](const fs::path& parent) { return parent / "temp_utxo_141"; }},
        {"the folder above replaced by a link",
         [&](const fs::path& parent, const fs::path& folder) {
             fs::rename(parent, parent.string() + "_moved");
             put_users_folder(parent.string() + "_elsewhere/temp_utxo_141");
             fs::create_directory_symlink(parent.string() + "_elsewhere", parent);
             return fs::path{parent.string() + "_moved"} / folder.filename();
         },
         [](const fs::path& parent) { return fs::path{parent.string() + "_elsewhere"} / "temp_utxo_141"; }},
    };
    const uint256 best{TxidOf(0x44).ToUint256()};
    const std::vector<Entry> entries{
        {COutPoint{TxidOf(1), 0}, CoinWith(5000, CScript{} << OP_1, 3, true)},
        {COutPoint{TxidOf(2), 0}, CoinWith(1, CScript{} << OP_2, 4, false)},
    };
    for (const Case& c : cases) {
        TempLogDir dir;
        const fs::path parent{dir.Path() / "X"};
        fs::create_directories(parent);
        const fs::path folder{parent / "temp_utxo_141"};
        fs::path own;
        {
            TemporaryUTXODatabase cleaner{folder, PrepareTemporaryUTXODirectory(folder)};
            auto db{OpenTemporaryUTXODatabase(cleaner.DatabasePath(), /*in_memory=*/false)};
            ListCursor first{{entries[0]}, 0};
            CopyCoinsInto(first, *db, best, [] {});
            ASSERT_TRUE(fs::exists(folder / "CURRENT")) << c.name;
            own = c.swap(parent, folder);
            ListCursor second{{entries[1]}, 0};
            CopyCoinsInto(second, *db, best, [] {});
            EXPECT_TRUE(db->GetCoin(entries[0].first)) << c.name;
            EXPECT_TRUE(db->GetCoin(entries[1].first)) << c.name;
        }
        EXPECT_EQ(FolderFiles(c.users(parent)), users_files) << c.name;
        // The rollback's own folder, wherever it went, is emptied.
        EXPECT_EQ(FolderFiles(own), (std::map<std::string, std::string>{})) << c.name;
    }
}

TEST(RollbackCopy, CopiesEveryCoinAndRefusesADuplicate)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "temp_utxo_9"};
    const uint256 best{TxidOf(0x44).ToUint256()};
    const std::vector<Entry> entries{
        {COutPoint{TxidOf(1), 0}, CoinWith(5000, CScript{} << OP_1, 3, true)},
        {COutPoint{TxidOf(1), 7}, CoinWith(1, CScript{} << OP_2, 4, false)},
        {COutPoint{TxidOf(2), 0}, CoinWith(70000, CScript{} << OP_3 << OP_DROP << OP_1, 9, false)},
    };
    {
        auto db{OpenTemporaryUTXODatabase(path, /*in_memory=*/false)};
        ListCursor cursor{entries, 0};
        int interruptions{0};
        EXPECT_EQ(CopyCoinsInto(cursor, *db, best, [&] { ++interruptions; }), entries.size());
        EXPECT_EQ(interruptions, 3);
        EXPECT_EQ(db->GetBestBlock(), best);
        for (const auto& [outpoint, coin] : entries) {
            const std::optional<Coin> stored{db->GetCoin(outpoint)};
            ASSERT_TRUE(stored) << outpoint.n;
            EXPECT_EQ(stored->out, coin.out);
            EXPECT_EQ(stored->nHeight, coin.nHeight);
            EXPECT_EQ(stored->fCoinBase, coin.fCoinBase);
        }
    }
    // Opening again wipes the earlier copy.
    auto db{OpenTemporaryUTXODatabase(path, /*in_memory=*/false)};
    EXPECT_FALSE(db->GetCoin(entries[0].first));
    EXPECT_TRUE(db->GetBestBlock().IsNull());
    // A cursor that yields one outpoint twice is a logic error, and an
    // interruption ends the copy with the callback's exception.
    ListCursor twice{{entries[0], entries[0]}, 0};
    EXPECT_THROW(CopyCoinsInto(twice, *db, best, [] {}), std::logic_error);
    auto memory_db{OpenTemporaryUTXODatabase(dir.Path() / "temp_utxo_10", /*in_memory=*/true)};
    ListCursor interrupted{entries, 0};
    EXPECT_THROW(CopyCoinsInto(interrupted, *memory_db, best, [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.Path() / "temp_utxo_10"));
}

} // namespace
